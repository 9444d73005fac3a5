// One command run through /bin/sh with its standard output and error, then an end mark and its exit
// status, captured through a named pipe, polled from the caller's loop (the way system tools run).
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kShellRunTag = 0x5e11a7c3;
// Written after the command's output, followed by its exit status in decimal and a line feed.
constexpr const char* kShellRunEndMark = "**EOP**";
// Bytes taken from the pipe per read.
constexpr int32_t kShellRunReadSize = 4028;

enum ShellRunState : int32_t {
  kShellRunIdle = 0,
  kShellRunRunning = 1,
  kShellRunEnded = 2,   // the end mark and the command's status were read
  kShellRunFailed = 3,  // the shell could not run, or ended without writing the end mark
};

bool ShellRun_Create(void** run);
void* ShellRun_AddRef(void* run);
int32_t ShellRun_Release(void** run);

// Settings for the next start: Process rights (0 user, 1 elevated, 2 as invoker), the working
// directory (empty: the current one) and the shell ("/bin/sh" unless a test names another).
bool ShellRun_SetElevationRights(void* run, int32_t rights);
bool ShellRun_SetWorkingDirectory(void* run, const char* directory);
bool ShellRun_SetShell(void* run, const char* path);

// Starts command (a shell command whose values the caller quoted with String_ShellQuote) as
// "( <command> ) >'<pipe>' 2>&1; echo '**EOP**'$? >'<pipe>'" in a fresh pipe. A run under way is let
// go first. False (state failed) when the pipe or the shell cannot be started, or when the line
// does not fit a command line.
bool ShellRun_Start(void* run, const char* command);
// The whole line handed to the shell by the last start.
bool ShellRun_GetLinePtr(void* run, const char** line);
// The Process that runs the shell (for its id and log); null before the first start.
bool ShellRun_GetProcessHandle(void* run, void** process);

// One polling step: follows the shell and takes what the pipe holds. The run ends only once the
// shell has exited, so a command that prints the end mark itself cannot end it early.
bool ShellRun_Process(void* run, int32_t* state);
bool ShellRun_GetState(void* run, int32_t* state);
// What the command wrote so far (without the end mark once ended); valid until the next start.
bool ShellRun_GetOutputPtr(void* run, const char** text, int32_t* length);
// The command's exit status read after the end mark; false unless the run ended.
bool ShellRun_GetExitCode(void* run, int32_t* code);
// The shell's own end: whether it ran, and its exit code; false while it runs.
bool ShellRun_GetShellResult(void* run, bool* successful, int32_t* code);
