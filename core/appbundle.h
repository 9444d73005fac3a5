// Application and framework bundles (Name.app/Contents/Info.plist, Name.framework/Resources/
// Info.plist): recognising them and reading their information values.
#pragma once

#include <cstdint>

// True when the path's extension is ".app" or ".framework" (without regard to case) and the
// bundle's Info.plist exists. A null path aborts.
bool AppBundle_IsValid(const char* path);
// The bundle path, "Contents" (".framework": "Resources") and "Info.plist" joined with '/'.
bool AppBundle_GetInfoPlistPath(const char* path, char* out, int32_t capacity);
// Information values of a valid bundle, read from its executable (the file the platform opens
// for the bundle path) when that is an ELF file; false when the path is not a bundle or gives none.
bool AppBundle_GetInfoDictionary(const char* path, void* dictionary);
// One value, the key compared without regard to case; the output is emptied first.
bool AppBundle_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity);
