// The crash handler: catches the fatal signals on an alternate stack, writes a minidump named by a
// fresh id into the dump directory, hands the id to the host's callback and then lets the signal
// take its default course, so the process still ends as the signal says.
#pragma once

#include <cstdint>

// The host's callback, given the context first. Runs inside the signal handler of the crashed
// thread, bounded by the handler's alarm.
typedef bool (*BreakpadCallback)(void* context, const char* dumpDirectory, const char* minidumpId, bool succeeded);

// The signals handled: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP.
constexpr int32_t kBreakpadSignalCount = 6;
extern const int32_t kBreakpadSignals[kBreakpadSignalCount];
// Seconds the handler may take from the signal to its end before the process is ended with the
// crash's own signal regardless.
constexpr uint32_t kBreakpadDefaultAlarmSeconds = 30;
constexpr int32_t kBreakpadIdSize = 37;  // 8-4-4-4-12 lower-case hexadecimal and a terminator

// Installs the handler in place of a previous one (which is removed). False, installing nothing,
// when the directory or callback is missing, the memory for a dump cannot be reserved, or the
// processor is not x86-64 (the only register record the writer knows).
bool Breakpad_Init(void* context, const char* dumpDirectory, BreakpadCallback callback);
// Restores the signal dispositions found at installation and frees the handler.
bool Breakpad_Remove();
// True while a handler is installed.
bool Breakpad_IsInstalled();
// The function the handler calls after writing the dump: calls the host callback with the context
// first and answers whether it returned true.
bool ExceptionCallback(const char* dumpDirectory, const char* minidumpId, void* context, bool succeeded);

// Test hook: the alarm's bound (0 restores the default).
bool Breakpad_SetAlarmSeconds(uint32_t seconds);
