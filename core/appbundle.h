// Application and framework bundles (Name.app/Contents/Info.plist, Name.framework/Resources/
// Info.plist): recognising them and reading their information values.
#pragma once

#include <cstdint>

// True when the path's extension is ".app" or ".framework" (without regard to case) and the
// bundle's Info.plist exists. A null path aborts.
bool AppBundle_IsValid(const char* path);
// The bundle path, "Contents" (".framework": "Resources") and "Info.plist" joined with '/'.
bool AppBundle_GetInfoPlistPath(const char* path, char* out, int32_t capacity);
// Information values of a bundle: from its executable (the file the platform opens for the bundle
// path) when that is an ELF file, else from its Info.plist ("FileVersion" from CFBundleVersion,
// "ProductVersion" from CFBundleShortVersionString or CFBundleVersion, "ProductName" from
// CFBundleName or CFBundleExecutable, "LegalCopyright" from NSHumanReadableCopyright or
// CFBundleGetInfoString, "CompanyName" from CFBundleCompanyName, then every Info.plist key).
// A path that is no bundle is taken as an executable inside one (MachOFile_GetAppBundlePath).
// False when no bundle is found or it gives no values.
bool AppBundle_GetInfoDictionary(const char* path, void* dictionary);
// One value, the key compared without regard to case; the output is emptied first.
bool AppBundle_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity);
// The bundle path, "Contents", "MacOS" and the bundle's "ProductName" (at most 119 characters)
// joined with '/'; false when the bundle has no product name.
bool AppBundle_GetMachOPath(const char* path, char* out, int32_t capacity);
// The bundle an executable belongs to: its folder, cut after ".app" when the folder contains
// ".app/Contents/MacOS" (found without regard to case).
bool MachOFile_GetAppBundlePath(const char* executablePath, char* out, int32_t capacity);
