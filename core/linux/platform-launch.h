// Starting external programs: a plain fork and exec, an elevated launch through the elevator, or,
// for a process running as root, a launch as the user at the console; the handle that follows a
// started program; opening files and URLs with their default handler; restarting the machine.
#pragma once

#include "core/linux/platform-info.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kPlatformProcessTag = 0x574A8EBC;

enum PlatformExecuteFlags : int32_t {
  kPlatformExecuteHideWindow = 0x01,  // accepted; programs here have no window to hide
  kPlatformExecuteElevated = 0x08,    // with administrator rights
  kPlatformExecuteAsInvoker = 0x10,   // plain fork and exec as the caller, also when that is root
};

// The process handle: a bare tag first, no class header.
struct PlatformProcessStruct {
  uint32_t tag;
  void* privilegedTask;      // the elevated launch's task, or null
  void* runningApplication;  // kept by process lookups; nothing is held on this platform
  int32_t processId;         // 0 when none was recorded
  int32_t exitStatus;        // the raw wait status once collected
  int32_t hasStatus;
  int32_t programDescriptor;  // kept open while an elevated program may still start from it; else -1
};

// Actions of a restart: the file systems are synced before the machine reboots.
struct PlatformRebootActions {
  void (*Sync)();
  int32_t (*Reboot)();  // 0 when the restart was accepted
};

// Starts path with the arguments (a command-line text split by the command-line field rules;
// the program receives each field as one argument, never read by a shell). Pipes may be null;
// each given one becomes the program's standard input, output or error. Path, arguments,
// working directory and process output are required. False (with errno) when the program
// could not be executed; on success *process is a new handle for Platform_ProcessDelete.
bool Platform_Execute(const char* path, const char* arguments, const char* workingDirectory, int32_t flags,
                      void* stdinPipe, void* stdoutPipe, void* stderrPipe, void** process);
// Platform_Execute with the arguments already apart: each element reaches the program as one
// argument, whatever blanks or quotes it holds.
bool Platform_ExecuteArgumentVector(const char* path, const std::vector<std::string>& arguments,
                                    const char* workingDirectory, int32_t flags, void* stdinPipe, void* stdoutPipe,
                                    void* stderrPipe, void** process);
// Platform_Execute for a program already open on descriptor (read access suffices), by every
// route: the file that runs is the one open on it, whatever path names by now (a check made
// through the descriptor holds for the launch). path is the program's first argument and names it
// in messages. The caller keeps its descriptor; a negative one fails with EBADF.
bool Platform_ExecuteDescriptor(int32_t descriptor, const char* path, const char* arguments,
                                const char* workingDirectory, int32_t flags, void* stdinPipe, void* stdoutPipe,
                                void* stderrPipe, void** process);
// Platform_ExecuteDescriptor with the arguments already apart, as Platform_ExecuteArgumentVector.
bool Platform_ExecuteDescriptorArgumentVector(int32_t descriptor, const char* path,
                                              const std::vector<std::string>& arguments,
                                              const char* workingDirectory, int32_t flags, void* stdinPipe,
                                              void* stdoutPipe, void* stderrPipe, void** process);
// Opens for reading (close-on-exec) the file Platform_Execute would run for path: resolved, and a
// name without '/' looked up in $PATH; file receives that path. False (errno set, descriptor -1)
// when it cannot be opened.
bool Platform_OpenProgram(const char* path, int32_t* descriptor, char* file, int32_t size);
// Hands the file, folder or URL to the desktop's opener as one argument. With arguments the
// path names a program, started with them. The started process is collected in the background
// when it ends (no zombie stays behind); its exit code is not reported.
bool Platform_ShellOpen(const char* path, const char* arguments);

int32_t Platform_ProcessGetId(void* process);
bool Platform_ProcessIsRunning(void* process);
bool Platform_ProcessIsIdle(void* process);
// False while the program runs; then its exit status (0-255), or minus the signal that ended it.
bool Platform_ProcessGetExitCode(void* process, int32_t* code);
// Frees the handle and clears it; the program is neither stopped nor waited for.
bool Platform_ProcessDelete(void** process);

bool Platform_EnablePrivilege(const char* name);
bool Platform_Reboot();
// Shortcuts are freedesktop desktop entries, "<name>.desktop" in location (made when missing;
// core/linux/platform-shortcut.cpp). False for a name that is not one file name, a program or
// arguments holding control characters, or a write that fails; removing only removes a file.
bool Platform_CreateShortcut(const char* path, const char* arguments, int32_t iconIndex, const char* location,
                             const char* name, const char* iconLocation, bool runAsAdmin);
bool Platform_RemoveShortcut(const char* location, const char* name);

// Appends each non-empty field of the command line; false when it has no fields.
bool CommandLineToMutableArray(const char* commandLine, std::vector<std::string>* array);

// Test settings. Each returns or restores as described; none is meant for production callers.
// The program Platform_ShellOpen hands paths and URLs to; null restores "xdg-open".
bool Platform_SetShellOpenProgram(const char* path);
// The restart's actions; null restores sync(2) and reboot(2).
bool Platform_SetRebootActions(const PlatformRebootActions* actions);
