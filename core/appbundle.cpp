// Application and framework bundles: a folder named Name.app or Name.framework that holds an
// Info.plist. Their information values come from the bundle's executable when it is an ELF file.
#include "core/appbundle.h"

#include <sys/stat.h>

#include <string>

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/elffile.h"
#include "core/file.h"
#include "core/str.h"

namespace {

constexpr const char* kInfoPlistName = "Info.plist";

// The bundle folder: '~' resolved, no trailing separator.
std::string AppBundle_Folder(const char* path) {
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  Path_FixSlash(resolved, sizeof(resolved), false);
  return resolved;
}

bool AppBundle_IsFramework(const char* folder) {
  const char* extension = nullptr;
  return Path_ParseExtensionPtr(folder, true, &extension) && extension != nullptr &&
         String_CompareWithoutCase(extension, ".framework");
}

bool AppBundle_HasBundleExtension(const char* folder) {
  const char* extension = nullptr;
  if (!Path_ParseExtensionPtr(folder, true, &extension) || extension == nullptr) return false;
  return String_CompareWithoutCase(extension, ".app") || String_CompareWithoutCase(extension, ".framework");
}

}  // namespace

bool AppBundle_GetInfoPlistPath(const char* path, char* out, int32_t capacity) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(out);
  if (capacity > 0) out[0] = 0;
  std::string folder = AppBundle_Folder(path);
  std::string plist = folder + (AppBundle_IsFramework(folder.c_str()) ? "/Resources/" : "/Contents/") + kInfoPlistName;
  return String_CopyLength(out, plist.c_str(), capacity) == static_cast<int32_t>(plist.size());
}

bool AppBundle_IsValid(const char* path) {
  Debug_CheckPointer(path);
  std::string folder = AppBundle_Folder(path);
  if (!AppBundle_HasBundleExtension(folder.c_str())) return false;
  char plist[kPathMaxSize];
  if (!AppBundle_GetInfoPlistPath(folder.c_str(), plist, sizeof(plist))) return false;
  struct stat record;
  return Path_Stat(plist, true, &record);
}

bool AppBundle_GetInfoDictionary(const char* path, void* dictionary) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(dictionary);
  if (!AppBundle_IsValid(path)) return false;
  // Opening a bundle's path opens its executable (the platform layer finds it from Info.plist),
  // so the values are read from the very file the bundle runs.
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  File_SetRetries(file, 1);
  if (!File_Open(file, path, FILE_READ | FILE_QUIETMISSING)) return false;
  Stream* stream = nullptr;
  bool filled = File_GetStreamHandle(file, &stream) && ELFFile_GetInfoDictionaryStream(stream, dictionary);
  File_Close(file);
  return filled;
}

bool AppBundle_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity) {
  return ELFFile_GetInfoValueWith(AppBundle_GetInfoDictionary, path, key, out, capacity);
}
