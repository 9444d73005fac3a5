// Information values of program files whatever their format, and the cache of the current
// module's values (the running application, or the module a host made current).
//
// Cache states (main thread):
//   empty                  --Executable_SetCurrentModuleAppPath-->  first   (cache is the first dictionary)
//   first                  --Executable_SetCurrentModuleAppPath-->  replaced (first kept aside, new cache)
//   replaced               --Executable_SetCurrentModuleAppPath-->  replaced (cache emptied and refilled)
//   replaced               --Executable_Shutdown-->                 first
//   first or replaced      --Executable_Remove-->                   empty
#include "core/executable.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "core/appbundle.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/elffile.h"
#include "core/file.h"
#include "core/linux/platform-paths.h"
#include "core/str.h"

namespace {

// Shared by the functions below. cache holds the values of currentPath. first is the dictionary
// filled the first time a module path was set. The two are the same pointer until the module
// changes, so code that releases them must check for the shared case.
struct ExecutableState {
  std::string currentPath;  // at most kPathMaxSize - 1 characters
  std::string firstPath;    // the path the first dictionary was filled from
  // Null until the first Executable_SetCurrentModuleAppPath, which is also the test every reader
  // uses for "cache exists".
  void* cache = nullptr;
  void* first = nullptr;
};

ExecutableState g_executable;

// Resolved, without trailing separator, cut like every path buffer of the system.
std::string Executable_NormalisePath(const char* path) {
  // Resolving into a kPathMaxSize buffer is what cuts the result to kPathMaxSize - 1 characters.
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  Path_FixSlash(resolved, sizeof(resolved), false);
  return resolved;
}

// The bundle the program runs from, else its executable file: a plain program's own values
// live in the executable, not in the folder it sits in.
std::string Executable_RunningApplicationPath() {
  char path[kPathMaxSize];
  // An empty module-app path is not offered to AppBundle_IsValid; it falls through to the
  // executable path.
  if (Platform_GetSpecialPath(kSpecialPathModuleAppPath, path, sizeof(path)) && path[0] != 0 &&
      AppBundle_IsValid(path))
    return path;
  if (Platform_GetSpecialPath(kSpecialPathModulePath, path, sizeof(path))) return path;
  // Neither special path is known: the caller gets "", and Executable_SetCurrentModuleAppPath then
  // leaves the cache empty.
  return std::string();
}

void Executable_ReleaseDictionary(void** dictionary) {
  if (*dictionary != nullptr) Dictionary_Release(dictionary);
  *dictionary = nullptr;
}

}  // namespace

bool Executable_Init() {
  // Once a cache exists this returns without touching the current module, even if a host has since
  // set another path.
  if (g_executable.cache != nullptr) return true;
  std::string path = Executable_RunningApplicationPath();
  return Executable_SetCurrentModuleAppPath(path.c_str());
}

bool Executable_Remove() {
  // When first and cache are one dictionary, it is released once, through cache.
  if (g_executable.first != g_executable.cache) Executable_ReleaseDictionary(&g_executable.first);
  Executable_ReleaseDictionary(&g_executable.cache);
  // In the shared case first still points at the dictionary just released through cache, so it is
  // cleared here.
  g_executable.first = nullptr;
  g_executable.currentPath.clear();
  g_executable.firstPath.clear();
  return true;
}

bool Executable_Shutdown() {
  // Acts only in the replaced state. Afterwards cache equals first again, so the next module
  // change creates a new second dictionary rather than resetting the first.
  if (g_executable.first != nullptr && g_executable.cache != g_executable.first) {
    Executable_ReleaseDictionary(&g_executable.cache);
    g_executable.cache = g_executable.first;
    g_executable.currentPath = g_executable.firstPath;
  }
  return true;
}

bool Executable_SetCurrentModuleAppPath(const char* path) {
  Debug_CheckPointer(path);
  g_executable.currentPath = Executable_NormalisePath(path);
  if (g_executable.cache == nullptr) {
    Dictionary_Create(&g_executable.cache);
    g_executable.first = g_executable.cache;
    g_executable.firstPath = g_executable.currentPath;
  } else if (g_executable.cache == g_executable.first) {
    // The first dictionary stays reachable through first; the cache moves to a new one.
    Dictionary_Create(&g_executable.cache);
  } else {
    // Already replaced, so the second dictionary is reused, keeping at most two alive.
    Dictionary_Reset(g_executable.cache);
  }
  // An empty path leaves the fresh dictionary empty, so every cached lookup then fails.
  if (!g_executable.currentPath.empty())
    Executable_GetInfoDictionary(g_executable.currentPath.c_str(), g_executable.cache);
  return true;
}

bool Executable_GetCurrentModuleAppPath(char* out, int32_t capacity) {
  Debug_CheckPointer(out);
  String_CopyLength(out, g_executable.currentPath.c_str(), capacity);
  return true;
}

bool Executable_GetInfoDictionary(const char* path, void* dictionary) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(dictionary);
  if (path[0] == 0) return false;
  if (AppBundle_IsValid(path)) return AppBundle_GetInfoDictionary(path, dictionary);
  // A directory that is not a bundle has no values; any other path goes to the ELF reader, which
  // rejects other formats.
  if (Path_DirectoryExists(path)) return false;
  return ELFFile_GetInfoDictionary(path, dictionary);
}

bool Executable_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity) {
  Debug_CheckPointer(key);
  Debug_CheckPointer(out);
  // Emptied first, so every false return leaves an empty string.
  if (capacity > 0) out[0] = 0;
  std::string target;
  if (path != nullptr && path[0] != 0)
    target = Executable_NormalisePath(path);
  else
    target = g_executable.cache != nullptr ? g_executable.currentPath : Executable_RunningApplicationPath();
  // Comparison is on normalised paths, so "/opt/app/" and "/opt/app" both hit the cache when the
  // current path is "/opt/app".
  if (g_executable.cache != nullptr && target == g_executable.currentPath)
    return Dictionary_GetStringByKey(g_executable.cache, key, out, capacity);
  if (target.empty()) return false;
  // Paths other than the current module are read afresh on each call, with
  // Executable_GetInfoDictionary passed as the reader.
  return ELFFile_GetInfoValueWith(Executable_GetInfoDictionary, target.c_str(), key, out, capacity);
}

bool Executable_GetFileVersion(const char* path, char* out, int32_t capacity) {
  return Executable_GetInfoValue(path, kExecutableFileVersionKey, out, capacity);
}

bool Executable_GetProductVersion(const char* path, char* out, int32_t capacity) {
  return Executable_GetInfoValue(path, kExecutableProductVersionKey, out, capacity);
}

bool Executable_GetProductName(const char* path, char* out, int32_t capacity) {
  return Executable_GetInfoValue(path, kExecutableProductNameKey, out, capacity);
}

bool Executable_GetLegalCopyright(const char* path, char* out, int32_t capacity) {
  return Executable_GetInfoValue(path, kExecutableLegalCopyrightKey, out, capacity);
}

bool Executable_GetCompanyName(const char* path, char* out, int32_t capacity) {
  return Executable_GetInfoValue(path, kExecutableCompanyNameKey, out, capacity);
}

bool Executable_GetCommandLine(const char* path, char* out, int32_t capacity) {
  return Executable_GetInfoValue(path, kExecutableCommandLineKey, out, capacity);
}

namespace {
// Atomic with release/acquire, so a reader installed on one thread is fully visible to expansions
// on another.
std::atomic<ExecutableDataStoreReader> g_dataStoreReader{nullptr};
}  // namespace

bool Executable_SetDataStoreReader(ExecutableDataStoreReader reader) {
  g_dataStoreReader.store(reader, std::memory_order_release);
  return true;
}

bool Executable_ExpandKey(void* /*user*/, const char* name, const char* argument, char* output, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(output);
  static constexpr std::pair<const char*, const char*> kValueKeys[] = {
      {"FileVersion", kExecutableFileVersionKey},
      {"ProductVersion", kExecutableProductVersionKey},
      {"CompanyName", kExecutableCompanyNameKey},
      {"ProductName", kExecutableProductNameKey},
  };
  const char* key = nullptr;
  // Matching ignores case, so "productversion" maps to kExecutableProductVersionKey. The table
  // names differ, so at most one entry matches.
  for (const auto& [macroName, valueKey] : kValueKeys) {
    if (String_CompareWithoutCase(name, macroName)) key = valueKey;
  }
  if (key == nullptr && String_CompareBeginningWithoutCase(name, "Copyright")) key = kExecutableLegalCopyrightKey;
  if (key != nullptr) {
    // The lookup's result is ignored: a known name returns true with empty output when the file
    // lacks the value.
    Executable_GetInfoValue(argument, key, output, size);
    return true;
  }
  if (String_CompareWithoutCase(name, "DataStore") || String_CompareWithoutCase(name, "FileDataStore")) {
    if (size > 0) output[0] = 0;
    ExecutableDataStoreReader reader = g_dataStoreReader.load(std::memory_order_acquire);
    int32_t length = 0;
    // The block is text for the expander: it ends at the output's last byte.
    if (reader != nullptr && size > 0 && reader(argument, output, size - 1, &length)) {
      // A reported length outside 0..size-1 is clamped, so a length of 40 with size 16 still
      // terminates at output[15].
      output[std::clamp(length, 0, size - 1)] = 0;
    } else if (size > 0) {
      output[0] = 0;
    }
    return true;
  }
  // Any other name returns false without writing to the output.
  return false;
}
