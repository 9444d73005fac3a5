// Directories the system uses by role (home, application data, logs, temporary and pipe
// directories, the running program's own location), by number or by a named operation.
#pragma once

#include <cstdint>

// Special path numbers; their names are the macro keys that select them.
enum SpecialPathType : int32_t {
  kSpecialPathUserStartMenu = 1,
  kSpecialPathCommonStartMenu = 2,
  kSpecialPathProgramFiles = 3,
  kSpecialPathProgramFiles64 = 4,
  kSpecialPathUserHome = 5,
  kSpecialPathUserDocuments = 6,
  kSpecialPathUserDesktop = 7,
  kSpecialPathCommonDesktop = 8,
  kSpecialPathUserAppData = 9,
  kSpecialPathUserAppDataRoaming = 10,
  kSpecialPathCommonAppData = 11,
  kSpecialPathTemp = 12,
  kSpecialPathAdminTemp = 13,
  kSpecialPathSystemDirectory = 14,
  kSpecialPathSystemDrive = 15,
  kSpecialPathModulePath = 16,
  kSpecialPathModuleDirectory = 17,
  kSpecialPathModuleAppPath = 18,
  kSpecialPathModuleAppDirectory = 19,
  kSpecialPathModuleDllPath = 20,
  kSpecialPathModuleDllDirectory = 21,
  kSpecialPathPipePath = 22,
  kSpecialPathWorkingDirectory = 23,
  kSpecialPathUserDownloads = 24,
  kSpecialPathUserAppDataLow = 25,
};

// Answers Platform_GetAppLogDirectory.
typedef bool (*PlatformAppLogDirectoryFunction)(char* buffer, int32_t size);

// Empties the buffer and fills it with the directory of that type; false when the system has
// none (a null buffer also gives false). An unknown type aborts.
bool Platform_GetSpecialPath(int32_t type, char* buffer, int32_t size);
// Home of the console user (or of the current user when nobody is at the console), with '/'.
bool Platform_GetUserHome(char* buffer, int32_t size);
// The current user's temporary directory ($XDG_RUNTIME_DIR, else $TMPDIR, else /tmp).
bool Platform_GetTempDirectory(char* buffer, int32_t size);
bool Platform_GetPipeDirectory(char* buffer, int32_t size);
// The temporary directory of the user with that id; -1 is the current user.
bool Platform_GetTempDirectoryInt(int32_t userId, char* buffer, int32_t size);
bool Platform_GetPlatformDirectory(char* buffer, int32_t size);
bool Platform_GetSystemDirectory(char* buffer, int32_t size);
bool Platform_GetSystemDrive(char* buffer, int32_t size);
bool Platform_GetCurrentDirectory(char* buffer, int32_t size);
bool Platform_SetCurrentDirectory(const char* path);
bool Platform_GetLongPath(const char* path, char* buffer, int32_t size);

// The kernel's link to the running program's file. It opens the file this process runs even after
// an update has replaced or removed it, when the name the link gives ends in " (deleted)".
constexpr const char* kPlatformProgramFileLink = "/proc/self/exe";

// A null module is the main executable; Platform_GetModuleHandle(null) the image holding the core.
bool Platform_GetModuleFilename(void* module, char* buffer, int32_t size);
bool Platform_GetModuleDirectory(void* module, char* buffer, int32_t size);
// The application bundle folder ("Name.app") the executable lives in, without '/'; false when
// the executable is not inside one.
bool Platform_GetMainBundlePath(char* buffer, int32_t size);

bool Platform_GetAppLogDirectory(char* buffer, int32_t size);
// Stores function when it is not null; returns the function held before.
PlatformAppLogDirectoryFunction Platform_SetAppLogDirectoryOverride(PlatformAppLogDirectoryFunction function);
bool Platform_GetAppLogDirectoryBase(char* buffer, int32_t size);
bool Platform_GetModuleLogDirectory(void* module, char* buffer, int32_t size);

// The user of logind's active session at the console; false when nobody is logged in there.
bool Platform_GetConsoleUserId(uint32_t* userId);

// Test hook: the logind seat file whose ACTIVE_UID names the console user.
bool Platform_SetConsoleSeatFile(const char* path);
