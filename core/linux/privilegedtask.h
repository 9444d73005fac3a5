// A program started with administrator rights through the elevator (pkexec, or a fake in tests),
// talking to this process over one stream that carries its standard input and output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core-class.h"

constexpr ClassTag kPrivilegedTaskTag = 0x9E5F7C03;
// Error codes of a launch that never got to run the program.
constexpr int32_t kPrivilegedTaskErrorNoLaunchPath = -3221;
constexpr int32_t kPrivilegedTaskErrorNoProcessId = -60008;
// The elevator used when no other was set.
constexpr const char* kPrivilegedTaskDefaultElevator = "/usr/bin/pkexec";

bool PrivilegedTask_Create(void** task);
bool PrivilegedTask_Delete(void** task);
void* PrivilegedTask_AddRef(void* task);
int32_t PrivilegedTask_Release(void** task);
bool PrivilegedTask_GetInstanceId(void* task, char* buffer, int32_t size);

// Copies the arguments that follow the program.
bool PrivilegedTask_SetArguments(void* task, const std::vector<std::string>* arguments);
bool PrivilegedTask_SetLaunchPath(void* task, const char* path);
// A platform pipe that becomes the program's standard error (null: the elevator's own).
bool PrivilegedTask_SetStandardError(void* task, void* pipe);

// Runs the elevator as: elevator /bin/sh -c 'echo $$; exec "$@"' sh PROGRAM ARGUMENTS...
// The program path and every argument stay separate words that no shell reads, and the first
// line the shell prints is the process id of the program it becomes.
bool PrivilegedTask_Launch(void* task);

// The stream to and from the program (a socket descriptor; -1 before a launch).
int32_t PrivilegedTask_GetFile(void* task);
int32_t PrivilegedTask_GetPID(void* task);
bool PrivilegedTask_GetExitCode(void* task, int32_t* code);
// 0, or why the launch failed: a negative status above, or a platform error (errno + 100000).
bool PrivilegedTask_GetErrorCode(void* task, int32_t* code);
// Without waiting; once the program ended its exit code is stored (minus the signal number when a
// signal ended it) and the answer is false.
bool PrivilegedTask_IsRunning(void* task);

// Test setting: the elevator program; null restores the default.
bool PrivilegedTask_SetElevatorPath(const char* path);
