// libFuzzer target for Dictionary paths: the first line of the input is a path (dotted keys,
// positions [n], selectors [key=value], [next], [last-child]), the rest a JSON document for the
// tree (a fixed tree when there is none). Lookups and path texts stay inside the caller's buffers;
// setters build whatever levels a path names; the tree they leave saves as JSON that loads again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/dictionary.h"
#include "core/json.h"
#include "fuzz/fuzz-support.h"

namespace {

// Documents and paths together stay under 64 KiB.
constexpr size_t kMaxInput = 64 * 1024;
// The fallback tree holds nested objects, an array reached by position, a list of objects whose
// name keys selectors can match, a null, a key starting with a dot and a plain string.
constexpr std::string_view kFixedTree =
    R"({"a":{"b":[1,{"c":"x","d":true}],"e":2.5},"list":[{"name":"one","v":1},{"name":"two","v":2}],)"
    R"("n":null,".p":"private","s":"text"})";

// Owns a JSON handle bound to its own root dictionary, so loading a document fills that root; top
// is the root's skipped container when there is one, otherwise the root.
struct Tree {
  explicit Tree(std::string_view document) {
    JSON_Create(&json);
    Dictionary_Create(&root);
    JSON_SetDictionaryHandle(json, root);
    // An empty document or one that fails to load gives the fixed tree, so every input has a tree
    // to search.
    if (document.empty() || !JSON_LoadBuffer(json, document.data(), static_cast<int32_t>(document.size()))) {
      JSON_LoadBuffer(json, kFixedTree.data(), static_cast<int32_t>(kFixedTree.size()));
    }
    Dictionary_SkipRootContainer(root, &top);
    if (top == nullptr) top = root;
  }
  // The JSON handle is released before the dictionary it was bound to.
  ~Tree() {
    JSON_Release(&json);
    Dictionary_Release(&root);
  }
  // Copies are deleted because the destructor releases both handles; a copy would release them
  // twice.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Saves into a buffer of exactly the estimated size, and that save must succeed; an empty string
  // means the estimate itself failed.
  std::string Save() {
    int32_t estimate = 0;
    if (!JSON_SaveBufferEstimate(json, &estimate)) return {};
    FuzzBytes buffer(static_cast<size_t>(estimate));
    int32_t length = 0;
    FuzzCheck(JSON_SaveBuffer(json, buffer.data(), buffer.length(), &length), "tree saves");
    return std::string(buffer.data(), static_cast<size_t>(length));
  }

  void* json = nullptr;
  void* root = nullptr;
  void* top = nullptr;
};

// Runs every lookup on one path; it is called with both top and root, so the path resolves from
// each starting point.
void CheckLookups(void* top, const char* path) {
  void* found = nullptr;
  void* item = nullptr;
  if (Dictionary_ItemFindByPath(top, path, &found, &item)) {
    FuzzCheck(found != nullptr && item != nullptr, "a found path gives its dictionary and item");
    for (int32_t size : kFuzzOutputSizes) {
      FuzzOutput itemPath(size);
      Dictionary_ItemGetPath(found, item, top, itemPath.data(), size);
      itemPath.Text("Dictionary_ItemGetPath");
    }
  }
  // The item stays null unless the find set it, so contains must be true exactly when the find
  // gave an item.
  FuzzCheck(Dictionary_ContainsPath(top, path) == (item != nullptr), "contains agrees with find");
  for (int32_t size : kFuzzOutputSizes) {
    FuzzOutput text(size);
    Dictionary_GetStringByPath(top, path, text.data(), size);
    text.Text("Dictionary_GetStringByPath");
  }
  const char* text = nullptr;
  int32_t length = 0;
  // A value's text must have a NUL right after its reported length.
  if (Dictionary_GetBufferPtrByPath(top, path, &text, &length) && text != nullptr) {
    FuzzCheck(length >= 0 && text[length] == 0, "value text is terminated after its length");
  }
  Dictionary_GetStringPtrByPath(top, path, &text);
  // The typed getters run on any path and their results go unchecked; they only need to stay
  // inside their outputs.
  int32_t number32 = 0;
  int64_t number64 = 0;
  double real = 0;
  bool flag = false;
  void* child = nullptr;
  Dictionary_GetInt32ByPath(top, path, &number32);
  Dictionary_GetInt64ByPath(top, path, &number64);
  Dictionary_GetFloat64ByPath(top, path, &real);
  Dictionary_GetBooleanByPath(top, path, &flag);
  Dictionary_GetDictionaryByPath(top, path, &child);
}

// Path texts are split without any tree: the key, the parent and the rest after the root, each at
// every output size.
void CheckPathTexts(const char* path) {
  for (int32_t size : kFuzzOutputSizes) {
    FuzzOutput key(size);
    Dictionary_PathGetKey(path, key.data(), size);
    key.Text("Dictionary_PathGetKey");
    FuzzOutput parent(size);
    Dictionary_PathGetParent(path, parent.data(), size);
    parent.Text("Dictionary_PathGetParent");
    FuzzOutput rest(size);
    Dictionary_PathSkipRoot(path, rest.data(), size);
    rest.Text("Dictionary_PathSkipRoot");
  }
  Dictionary_PathHasParent(path);
}

// Setters on a tree of its own; what they build must still save as JSON that loads again.
void CheckSetters(std::string_view document, const char* path) {
  // The same path is set five times in a row, each time to a different type; the last call turns
  // it into a dictionary, so levels and type changes both get built.
  Tree tree(document);
  Dictionary_SetStringByPath(tree.top, path, "value");
  Dictionary_SetInt64ByPath(tree.top, path, -7);
  Dictionary_SetBooleanByPath(tree.top, path, true);
  Dictionary_SetFloat64ByPath(tree.top, path, 0.5);
  void* child = nullptr;
  Dictionary_EnsureDictionaryByPath(tree.top, path, &child);
  std::string saved = tree.Save();
  if (saved.empty()) return;
  // Built from an empty document, this tree starts out as the fixed tree, and the saved text is
  // then loaded into it.
  Tree reloaded(std::string_view{});
  FuzzCheck(JSON_LoadBuffer(reloaded.json, saved.data(), static_cast<int32_t>(saved.size())),
            "a tree built by paths loads again", saved);
  // A second save must be byte-identical, so the saved text is a fixed point of load and save.
  FuzzCheck(reloaded.Save() == saved, "a tree built by paths saves the same again", saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view pathText = input;
  std::string_view document;
  // Without a newline, the whole input is the path and the document stays empty, which selects the
  // fixed tree.
  FuzzSplit(input, '\n', &pathText, &document);
  FuzzText path(pathText);
  Tree tree(document);
  CheckLookups(tree.top, path.c_str());
  CheckLookups(tree.root, path.c_str());
  CheckPathTexts(path.c_str());
  CheckSetters(document, path.c_str());
  return 0;
}
