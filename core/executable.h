// Questions about a program file without knowing its format: its information values (file and
// product version, names, copyright, command line), with a cache for the current module.
#pragma once

#include <cstdint>

// Keys of the information values every format reader fills.
constexpr const char* kExecutableFileVersionKey = "FileVersion";
constexpr const char* kExecutableProductVersionKey = "ProductVersion";
constexpr const char* kExecutableProductNameKey = "ProductName";
constexpr const char* kExecutableLegalCopyrightKey = "LegalCopyright";
constexpr const char* kExecutableCompanyNameKey = "CompanyName";
constexpr const char* kExecutableCommandLineKey = "CommandLine";

// Creates the cache (once) and makes the running application the current module: its bundle
// when it runs from one, else its executable file. A second call does nothing.
bool Executable_Init();
// Releases the cache and forgets the first information dictionary.
bool Executable_Remove();
// Makes the first information dictionary current again when a later module path replaced it.
bool Executable_Shutdown();
// Records the path (resolved, without trailing separator) and refills the cache from it; the
// first dictionary is kept aside the first time the module changes.
bool Executable_SetCurrentModuleAppPath(const char* path);
bool Executable_GetCurrentModuleAppPath(char* out, int32_t capacity);

// Fills the dictionary with the file's information values: a bundle through AppBundle, an ELF
// file from its ".version.json" section; false for any other file, a directory or a missing path.
bool Executable_GetInfoDictionary(const char* path, void* dictionary);
// One information value; a null or empty path means the current module (the running application
// before Executable_Init). The output is emptied first; false when the file has no such value.
bool Executable_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity);

bool Executable_GetFileVersion(const char* path, char* out, int32_t capacity);
bool Executable_GetProductVersion(const char* path, char* out, int32_t capacity);
bool Executable_GetProductName(const char* path, char* out, int32_t capacity);
bool Executable_GetLegalCopyright(const char* path, char* out, int32_t capacity);
bool Executable_GetCompanyName(const char* path, char* out, int32_t capacity);
bool Executable_GetCommandLine(const char* path, char* out, int32_t capacity);

// Reads the data block stored in a program file (null path: the running application) into data,
// at most size bytes; false when it has none. Installed by the floor that reads data stores.
typedef bool (*ExecutableDataStoreReader)(const char* path, void* data, int32_t size, int32_t* length);
bool Executable_SetDataStoreReader(ExecutableDataStoreReader reader);

// Expander keys FileVersion, ProductVersion, CompanyName, ProductName, Copyright* (the legal
// copyright) and DataStore/FileDataStore, of the program named by the argument (none: the running
// application). Names without regard to case; a known name is handled even when its value is empty.
bool Executable_ExpandKey(void* user, const char* name, const char* argument, char* output, int32_t size);
