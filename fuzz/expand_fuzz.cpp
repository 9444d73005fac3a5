// libFuzzer target for macro expansion: any text through String_Expand with the fixed chain of
// the core's expanders and a harmless caller expander, and through the Dictionary form. Results
// stay inside the caller's buffer; a failed expansion leaves the text as it was.
//
// Platform keys read the file system and the environment (special folders, disk serials and free
// space, program information of any path, environment variables); none may change anything. The
// target runs in a sandbox: home, the XDG folders and the temporary folder all point into an empty
// folder of its own, which must still be empty after every input. (The working directory stays:
// the fuzzer writes its corpus relative to it.)
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/dictionary.h"
#include "core/str.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = kStringExpandBufferSize - 1;

std::string g_sandbox;

void RemoveSandbox() {
  if (!g_sandbox.empty()) rmdir(g_sandbox.c_str());
}

void MakeSandbox() {
  char pattern[] = "/tmp/tarnwell-fuzz-expand-XXXXXX";
  FuzzCheck(mkdtemp(pattern) != nullptr, "sandbox folder made");
  g_sandbox = pattern;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR", "TMPDIR"}) {
    setenv(name, g_sandbox.c_str(), 1);
  }
  atexit(RemoveSandbox);
}

void CheckSandboxEmpty(const char* input) {
  DIR* folder = opendir(g_sandbox.c_str());
  FuzzCheck(folder != nullptr, "sandbox folder still there", input);
  int32_t entries = 0;
  while (dirent* entry = readdir(folder)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++entries;
  }
  closedir(folder);
  FuzzCheck(entries == 0, "expansion created nothing in the sandbox", input);
}

// The caller's keys: one that copies its argument, one that leaves a brace open for the text after
// it, one that names itself (the depth bound must end it) and one that fills the whole output.
bool CallerExpander(void* user, const char* name, const char* argument, char* output, int32_t size) {
  ++*static_cast<int32_t*>(user);
  if (String_CompareWithoutCase(name, "FuzzEcho")) {
    String_CopyLength(output, argument != nullptr ? argument : "", size);
    return true;
  }
  if (String_CompareWithoutCase(name, "FuzzOpen")) {
    String_CopyLength(output, "{", size);
    return true;
  }
  if (String_CompareWithoutCase(name, "FuzzSelf")) {
    String_CopyLength(output, "{FuzzSelf}", size);
    return true;
  }
  if (String_CompareWithoutCase(name, "FuzzFill") && size > 0) {
    memset(output, 'f', static_cast<size_t>(size - 1));
    output[size - 1] = 0;
    return true;
  }
  return false;
}

void CheckExpand(const char* text, int32_t size) {
  FuzzBytes buffer(static_cast<size_t>(size));
  String_CopyLength(buffer.data(), text, size);
  std::string before(buffer.data());
  int32_t calls = 0;
  bool expanded = String_Expand(buffer.data(), size, &calls, CallerExpander);
  FuzzCheck(memchr(buffer.data(), 0, static_cast<size_t>(size)) != nullptr, "expanded text terminated", text);
  // With the full working size only a failed step can make the expansion false, and then the text
  // is as it was.
  if (!expanded && size == kStringExpandBufferSize) {
    FuzzCheck(before == buffer.data(), "a failed expansion leaves the text", text);
  }
}

void CheckDictionary(const char* text) {
  void* root = nullptr;
  Dictionary_Create(&root);
  void* list = nullptr;
  void* item = nullptr;
  Dictionary_AddString(root, "value", text, &item);
  Dictionary_Add(root, "list", &item);
  Dictionary_ItemSetType(root, item, kDictionaryTypeList);
  Dictionary_ItemGetDictionaryHandle(root, item, &list);
  Dictionary_AddString(list, nullptr, text, &item);
  int32_t calls = 0;
  String_ExpandDictionaryFiltered(root, "list*", &calls, CallerExpander);
  String_ExpandDictionary(root, &calls, CallerExpander);
  Dictionary_Release(&root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeSandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  FuzzText text(data, size);
  CheckExpand(text.c_str(), kStringExpandBufferSize);
  CheckExpand(text.c_str(), static_cast<int32_t>(strlen(text.c_str()) + 1));
  CheckExpand(text.c_str(), 16);
  CheckDictionary(text.c_str());
  CheckSandboxEmpty(text.c_str());
  return 0;
}
