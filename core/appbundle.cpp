// Application and framework bundles: a folder named Name.app or Name.framework that holds an
// Info.plist. Their information values come from the bundle's executable when it is an ELF file,
// else from the Info.plist as a macOS bundle keeps them.
#include "core/appbundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/elffile.h"
#include "core/file.h"
#include "core/plist.h"
#include "core/str.h"

namespace {

constexpr const char* kInfoPlistName = "Info.plist";

// The bundle folder: '~' resolved, no trailing separator.
std::string AppBundle_Folder(const char* path) {
  // Each path built below appends "/..." to this folder, so without the trailing separator removed
  // "Mail.app/" would give "Mail.app//Contents/Info.plist".
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  Path_FixSlash(resolved, sizeof(resolved), false);
  return resolved;
}

// Only the framework extension moves the Info.plist under Resources; any other extension, or none,
// is taken by AppBundle_GetInfoPlistPath as an application bundle.
bool AppBundle_IsFramework(const char* folder) {
  const char* extension = nullptr;
  return Path_ParseExtensionPtr(folder, true, &extension) && extension != nullptr &&
         String_CompareWithoutCase(extension, ".framework");
}

bool AppBundle_HasBundleExtension(const char* folder) {
  const char* extension = nullptr;
  // A folder with no extension is no bundle; the comparison ignores case, so "Tool.APP" counts.
  if (!Path_ParseExtensionPtr(folder, true, &extension) || extension == nullptr) return false;
  return String_CompareWithoutCase(extension, ".app") || String_CompareWithoutCase(extension, ".framework");
}

// Information values from the Info.plist: the mapped names first, then every key of the plist.
bool AppBundle_GetInfoPlistValues(const char* folder, void* dictionary) {
  char plistPath[kPathMaxSize];
  if (!AppBundle_GetInfoPlistPath(folder, plistPath, sizeof(plistPath))) return false;
  void* loaded = nullptr;
  Dictionary_Create(&loaded);
  core::ScopedCoreHandle releaseLoaded(loaded);
  void* plist = nullptr;
  Plist_Create(&plist);
  core::ScopedCoreHandle releasePlist(plist);
  // The plist parses into loaded; the scoped guards release both handles on every return below.
  Plist_SetDictionaryHandle(plist, loaded);
  void* root = nullptr;
  // Values come from the plist's root item, not from the loaded container; a file that fails to
  // load or gives no distinct root yields false, which AppBundle_GetInfoDictionary returns.
  if (!Plist_Load(plist, plistPath) || !Dictionary_SkipRoot(loaded, &root) || root == nullptr || root == loaded)
    return false;
  struct Mapping {
    const char* name;
    const char* first;
    const char* second;
  };
  // Each information name takes the first key when it holds a string, else the fallback; a plist
  // with only CFBundleVersion "12" sets both FileVersion and ProductVersion to "12".
  static constexpr Mapping kMappings[] = {
      {"FileVersion", "CFBundleVersion", nullptr},
      {"ProductVersion", "CFBundleShortVersionString", "CFBundleVersion"},
      {"ProductName", "CFBundleName", "CFBundleExecutable"},
      {"LegalCopyright", "NSHumanReadableCopyright", "CFBundleGetInfoString"},
      {"CompanyName", "CFBundleCompanyName", nullptr},
  };
  // The caller's dictionary is switched to case-insensitive keys before anything is stored in it.
  Dictionary_SetCaseSensitive(dictionary, false);
  for (const Mapping& mapping : kMappings) {
    const char* text = nullptr;
    if (Dictionary_GetStringPtrByKey(root, mapping.first, &text) ||
        (mapping.second != nullptr && Dictionary_GetStringPtrByKey(root, mapping.second, &text)))
      Dictionary_SetStringByKey(dictionary, mapping.name, text);
  }
  // The plist keys are merged in after the mapped names with overwrite, so under the
  // case-insensitive keys a plist key spelled like a mapped name would replace the mapped value.
  return Dictionary_Merge(dictionary, root, kDictionaryMergeOverwrite);
}

}  // namespace

bool AppBundle_GetInfoPlistPath(const char* path, char* out, int32_t capacity) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(out);
  // The output is emptied first, so a caller that ignores false never reads stale text.
  if (capacity > 0) out[0] = 0;
  std::string folder = AppBundle_Folder(path);
  // "Lib.framework" gives "Lib.framework/Resources/Info.plist"; "Mail.app" gives
  // "Mail.app/Contents/Info.plist".
  std::string plist = folder + (AppBundle_IsFramework(folder.c_str()) ? "/Resources/" : "/Contents/") + kInfoPlistName;
  // The copied count equals the full length only when the whole path fit, so too small a capacity
  // gives false.
  return String_CopyLength(out, plist.c_str(), capacity) == static_cast<int32_t>(plist.size());
}

bool AppBundle_IsValid(const char* path) {
  Debug_CheckPointer(path);
  std::string folder = AppBundle_Folder(path);
  // The extension is checked before the disk is touched; the Info.plist must then exist.
  if (!AppBundle_HasBundleExtension(folder.c_str())) return false;
  char plist[kPathMaxSize];
  if (!AppBundle_GetInfoPlistPath(folder.c_str(), plist, sizeof(plist))) return false;
  struct stat record;
  return Path_Stat(plist, true, &record);
}

bool AppBundle_GetInfoDictionary(const char* path, void* dictionary) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(dictionary);
  char bundle[kPathMaxSize];
  // A path that is no bundle is retried as an executable inside one; the strcmp stops a result
  // equal to the path, which would only repeat the failed check.
  if (!AppBundle_IsValid(path)) {
    // An executable inside a bundle reads the bundle's values.
    if (!MachOFile_GetAppBundlePath(path, bundle, sizeof(bundle)) || strcmp(bundle, path) == 0 ||
        !AppBundle_IsValid(bundle))
      return false;
    path = bundle;
  }
  // Opening a bundle's path opens its executable (the platform layer finds it from Info.plist),
  // so the values are read from the very file the bundle runs.
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  File_SetRetries(file, 1);
  // An executable that cannot be opened still leaves the Info.plist values.
  if (!File_Open(file, path, FILE_READ | FILE_QUIETMISSING)) return AppBundle_GetInfoPlistValues(path, dictionary);
  Stream* stream = nullptr;
  bool filled = File_GetStreamHandle(file, &stream) && ELFFile_GetInfoDictionaryStream(stream, dictionary);
  File_Close(file);
  // When the stream is not read as an ELF file, the Info.plist is the fallback; the file is closed
  // before it.
  return filled || AppBundle_GetInfoPlistValues(path, dictionary);
}

bool AppBundle_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity) {
  return ELFFile_GetInfoValueWith(AppBundle_GetInfoDictionary, path, key, out, capacity);
}

bool AppBundle_GetMachOPath(const char* path, char* out, int32_t capacity) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(out);
  if (capacity > 0) out[0] = 0;
  // The name comes from "ProductName", which from an Info.plist is CFBundleName or else
  // CFBundleExecutable; an empty name gives false.
  char productName[120];
  if (!AppBundle_GetInfoValue(path, "ProductName", productName, sizeof(productName)) || productName[0] == 0)
    return false;
  // "Mail.app" with ProductName "Mail" gives "Mail.app/Contents/MacOS/Mail"; Contents/MacOS is
  // used for every bundle kind.
  std::string executable = AppBundle_Folder(path) + "/Contents/MacOS/" + productName;
  return String_CopyLength(out, executable.c_str(), capacity) == static_cast<int32_t>(executable.size());
}

bool MachOFile_GetAppBundlePath(const char* executablePath, char* out, int32_t capacity) {
  Debug_CheckPointer(executablePath);
  Debug_CheckPointer(out);
  if (capacity > 0) out[0] = 0;
  char folder[kPathMaxSize];
  // Only the folder part of the executable path is searched.
  if (!Path_ParseDirectory(executablePath, folder, sizeof(folder))) return false;
  Path_FixSlash(folder, sizeof(folder), false);
  std::string path = folder;
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char letter) { return static_cast<char>(tolower(static_cast<unsigned char>(letter))); });
  // The search runs on a lowered copy so "Foo.APP/Contents/MacOS" matches, while the cut applies
  // to the original, keeping its case; found + 4 keeps through ".app", so
  // "/A/Foo.app/Contents/MacOS" becomes "/A/Foo.app".
  size_t found = lower.find(".app/contents/macos");
  if (found != std::string::npos) path.resize(found + 4);
  // A folder without the pattern is returned whole with true; AppBundle_GetInfoDictionary then
  // relies on AppBundle_IsValid to reject it.
  return String_CopyLength(out, path.c_str(), capacity) == static_cast<int32_t>(path.size());
}
