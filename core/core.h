// Process-wide debug state of the core: the debug flag word, aborts, the exit code, and the
// log (levelled, time-stamped lines to a console and a log file), with hex and bit dumps.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/core-memory.h"

// Log levels; any other value prints without a level prefix.
enum LogLevel : int32_t {
  kLogLevelError = 0,
  kLogLevelWarning = 1,
  kLogLevelInfo = 2,
  kLogLevelDebug = 3,
};

// Bits of the debug flag word.
enum DebugFlags : uint32_t {
  kDebugFlagConsole = 0x1,
  kDebugFlagLogFile = 0x2,
  kDebugFlagAllVerbose = 0x4,
  kDebugFlagAppend = 0x8,
  kDebugFlagCommandLine = 0x10,
  kDebugFlagErrorCopy = 0x40,
  kDebugFlagPerDay = 0x80,
  kDebugFlagPerThread = 0x100,
  kDebugFlagPerProcess = 0x200,
  kDebugFlagMemoryReport = 0x400,
  kDebugFlagExternalPrint = 0x800,
  kDebugFlagMemoryTest = 0x4000,
  kDebugFlagCommit = 0x10000,
  kDebugFlagMemoryTracking = 0x20000,
  kDebugFlagDesktopFile = 0x40000,
  kDebugFlagMemoryCrt = 0x80000,
};

// Print sinks (the simpler form of the print engine's sink).
typedef bool (*StringPrintCallback)(void* user, const char* data, int32_t length, int32_t* written);
typedef bool (*DebugLineCallback)(void* user, const char* format, ...);

typedef uint32_t (*DebugFlagsOverrideFunction)();
typedef void (*DebugLogOverrideFunction)(const char* text, int32_t length);
typedef void (*DebugAbortOverrideFunction)(const char* file, int32_t line, const char* text);
typedef void (*DebugConsoleControlFunction)(int32_t signalNumber);
typedef void (*DebugPrintFunction)(const char* text, int32_t length);

// Flags and identity.
uint32_t Debug_Flags();
bool Debug_SetFlags(uint32_t flags);
int32_t Debug_ExitCode();
bool Debug_SetExitCode(int32_t code);
uint32_t Debug_MainThreadId();
uint32_t Debug_ProcessId();
bool Debug_GetRevision(char* out, int32_t size);
bool Debug_IsBigEndian();
bool Debug_IsInitialized();

// Overrides.
bool Debug_FlagsOverride(DebugFlagsOverrideFunction function);
bool Debug_LogOverride(DebugLogOverrideFunction function);
bool Debug_AbortOverride(DebugAbortOverrideFunction function);
bool Debug_ConsoleControlOverride(DebugConsoleControlFunction function);
bool Debug_PrintCallback(DebugPrintFunction function);

// Aborts: never return.
[[noreturn]] void Debug_AbortInt(const char* file, int32_t line, const char* format, ...);

// Start and stop of the core.
bool Debug_BuildInitFlags(uint32_t* flags, const char* commandLine);
bool Debug_Init(const char* logName, const char* version, uint32_t flags);
int32_t Debug_Remove();
bool Debug_Fork(const char* commandLine);
bool Log_Fork(const char* commandLine);

// Log levels.
bool Log_SetLevel(int32_t level);
int32_t Log_Level();
const char* Log_TranslateLevel(int32_t level);
int32_t Log_TranslateLevelString(const char* name);
bool Log_IsEnabled();

// Writing.
bool Log_PrintInt(int32_t level, const char* file, int32_t line, int32_t indent, const char* format, ...);
bool Log_VPrintInt(int32_t level, const char* file, int32_t line, int32_t indent, bool timeStamp,
                   const char* format, va_list arguments);
bool Log_PrintString(const char* text);
bool Log_PrintFormat(const char* format, ...);
bool Log_WriteString(const char* text, int32_t length, bool errorCopy, bool timeStamp, bool locked);
bool Log_WriteCallback(void* user, const char* text, int32_t length, int32_t* written);
bool Log_WriteConsole(const char* text, int32_t length);
bool Log_WriteFile(const char* text, int32_t length, bool errorCopy);
bool Debug_GenericPrintCallback(void* user, const char* format, ...);
bool Log_PrintBinary(bool showText, const void* data, int32_t size);
bool Log_PrintBinaryInt(void* user, DebugLineCallback lineFunction, bool showText, int64_t startOffset,
                        const void* data, int32_t size);
bool Log_PrintBits(uint32_t value, int32_t bitCount);
bool Log_PrintBitsInt(void* user, DebugLineCallback lineFunction, uint32_t value, int32_t bitCount);

// File and verbose list.
bool Log_SetFilename(const char* path);
bool Log_GetFilename(char* out, int32_t size);
bool Log_GetVerboseLevel(const char* name, int32_t* level);
bool Log_IsVerboseLevel(const char* name, int32_t level);

// The path a log line of the calling thread goes to (the per-day, per-process and per-thread
// parts applied); an error copy names the ".err" file instead.
bool Log_GetTargetFilename(bool errorCopy, char* out, int32_t size);

#define Debug_Abort(...) Debug_AbortInt(__FILE__, __LINE__, __VA_ARGS__)

// "Assertion failed (<condition>) <message>" through the abort.
#define Debug_AssertText(condition, conditionText, ...)                                  \
  do {                                                                                    \
    if (!(condition)) Debug_AbortInt(__FILE__, __LINE__, "Assertion failed (" conditionText ") " __VA_ARGS__); \
  } while (0)
#define Debug_Assert(condition, ...) Debug_AssertText(condition, #condition, __VA_ARGS__)

// Null handles and required pointers abort with the caller's location.
#define Debug_CheckPointer(pointer)                                               \
  do {                                                                            \
    if ((pointer) == nullptr) Debug_AbortInt(__FILE__, __LINE__, "Pointer is NULL"); \
  } while (0)

#define Log_Print(level, ...) Log_PrintInt(level, __FILE__, __LINE__, 0, __VA_ARGS__)
#define Log_Error(...) Log_PrintInt(kLogLevelError, __FILE__, __LINE__, 0, __VA_ARGS__)
#define Log_Warning(...) Log_PrintInt(kLogLevelWarning, __FILE__, __LINE__, 0, __VA_ARGS__)
#define Log_Info(...) Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, __VA_ARGS__)
#define Log_Debug(...) Log_PrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, __VA_ARGS__)
