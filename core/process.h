// Child processes: a Process launches one program and follows it to its end as a polled state
// machine, optionally checking the program's SHA-1 digest and code signature first, with Pipe
// objects as standard streams; it announces Process.Start, Process.Ready and Process.Complete.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kProcessTag = 0xd2245880;

// Text capacities, terminator included.
constexpr int32_t kProcessSHA1Size = 45;
constexpr int32_t kProcessPathSize = 1024;
constexpr int32_t kProcessArgumentsSize = 4096;
// How long a child runs before Process.Ready (or until it exits, when that is sooner).
constexpr double kProcessReadySeconds = 0.25;

enum ProcessState : int32_t {
  kProcessStateIdle = 0,
  kProcessStateHashing = 1,         // the SHA-1 check runs
  kProcessStateAuthenticating = 2,  // the code-signature check runs
  kProcessStateRunning = 3,
};

enum ProcessRights : int32_t {
  kProcessRightsUser = 0,
  kProcessRightsElevated = 1,
  kProcessRightsAsInvoker = 2,
};

struct ProcessRightsString {
  int32_t value;
  const char* name;
};
// (0 "User"), (1 "Elevated"), (2 "AsInvoker"), (2 "Invoker").
extern const ProcessRightsString Process_RightsStringTable[4];

// Life. The object does not end its child: releasing it while the child runs stops following it.
bool Process_Create(void** process);
void* Process_AddRef(void* process);
int32_t Process_Release(void** process);
bool Process_GetInstanceId(void* process, char* buffer, int32_t length);

// Settings (texts are cut to their capacities).
bool Process_SetApplicationName(void* process, const char* name);
bool Process_GetApplicationName(void* process, char* buffer, int32_t size);
bool Process_GetApplicationNamePtr(void* process, const char** name);
// A command-line text: split into the program's arguments by the command-line rules; no shell
// ever reads it.
bool Process_SetArguments(void* process, const char* arguments);
// The arguments already apart: each reaches the program as one argument, whatever blanks or quotes
// it holds. The argument text then shows them as a command line (for logs); setting a text again
// goes back to splitting it.
bool Process_SetArgumentVector(void* process, int32_t count, const char* const* arguments);
bool Process_GetArguments(void* process, char* buffer, int32_t size);
bool Process_GetArgumentsPtr(void* process, const char** arguments);
bool Process_SetWorkingDirectory(void* process, const char* directory);
bool Process_GetWorkingDirectory(void* process, char* buffer, int32_t size);
bool Process_GetWorkingDirectoryPtr(void* process, const char** directory);
// The expected SHA-1 in hexadecimal (any case); empty: no digest check.
bool Process_SetSHA1(void* process, const char* digest);
bool Process_GetSHA1(void* process, char* buffer, int32_t size);
bool Process_GetSHA1Ptr(void* process, const char** digest);
// The file whose digest is checked; empty: the program itself.
bool Process_SetSHA1Target(void* process, const char* path);
bool Process_GetSHA1Target(void* process, char* buffer, int32_t size);
bool Process_GetSHA1TargetPtr(void* process, const char** path);
// The file whose code signature must chain to the "app" store; empty: no signature check.
bool Process_SetAuthenticateTarget(void* process, const char* path);
bool Process_GetAuthenticateTarget(void* process, char* buffer, int32_t size);
bool Process_GetAuthenticateTargetPtr(void* process, const char** path);
bool Process_SetShowWindow(void* process, bool show);
bool Process_GetShowWindow(void* process, bool* show);
bool Process_SetElevationRights(void* process, int32_t rights);
bool Process_GetElevationRights(void* process, int32_t* rights);
// Replaces the certificate store of the signature check; false when no check is installed.
bool Process_SetCertStoreHandle(void* process, void* store);
// Value to name ("User" for an unknown value) and name to value (without case; 0 when unknown).
const char* Process_TranslateRights(int32_t rights);
int32_t Process_TranslateRightsString(const char* name);

// Standard streams in the script form: {"instanceId": the pipe's id}. The getters add the item only
// when a pipe is set. A setter with an id that names no pipe answers false; a missing or empty id
// lets go of the pipe held so far.
bool Process_GetStdin(void* process, void* dictionary);
bool Process_GetStdout(void* process, void* dictionary);
bool Process_GetStderr(void* process, void* dictionary);
bool Process_SetStdin(void* process, void* dictionary);
bool Process_SetStdout(void* process, void* dictionary);
bool Process_SetStderr(void* process, void* dictionary);

// Running. Launch fires Process.Start, then runs the configured checks and the launch; Process
// moves one step on. A check that fails at once completes inside Launch, which still answers true.
bool Process_Launch(void* process);
bool Process_Process(void* process);
bool Process_GetState(void* process, int32_t* state);
// The platform launch flags the rights and the show-window setting give: 8 for Elevated, 16 for
// AsInvoker, plus 1 when the window is not shown.
bool Process_GetLaunchFlags(void* process, int32_t* flags);
bool Process_GetId(void* process, int32_t* processId);
// False while no child is followed or its exit code cannot be read yet.
bool Process_GetExitCode(void* process, int32_t* code);
bool Process_GetRunningTime(void* process, double* seconds);
bool Process_GetShortApplicationName(void* process, char* buffer, int32_t size);
bool Process_Dump(void* process);

// Logging.
bool Process_VerboseLog(void* process, int32_t level, const char* format, ...);
bool Process_GetVerbose(void* process, bool* on);
CLASS_PRINT_DECLARE_FAMILY(Process);
