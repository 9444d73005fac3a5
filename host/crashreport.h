// Crash reporting: a crashed host leaves a minidump and a JSON list of analytics events beside it,
// and starts a copy of itself in the crash-reporter role, which sends the list as a "CrashDump"
// event and deletes both files once they were sent.
#pragma once

#include <cstdint>

constexpr int32_t kCrashReportPathSize = 1024;
constexpr const char kCrashReportAppVersion[] = "7.1.46";
// Formatted with the word size, then macro-expanded.
constexpr const char kCrashReportAppIdFormat[] = "twl_{SystemShortName}%s_zentra";
constexpr int32_t kCrashReportAppIdSize = 320;

// Installs the crash handler unless a debugger is attached or analytics would not send a
// "CrashDump" event (then true with no handler). False when the handler could not be installed.
bool CrashReport_Init();
bool CrashReport_Remove();
// True when this process is the crash reporter (the switch "crashreport" is set).
bool CrashReport_IsReporting();

// Sends the report of crashId under the crashed process's session. The dump and its list are
// deleted only when the events were delivered: a report that could not be sent is kept (false)
// for a later start to send.
bool CrashReport_SendDump(const char* crashId, const char* session);
bool CrashReport_DeleteDump(const char* crashId);
// The dump directory, a slash, the id and the extension (".dmp", ".json"); false when it does not
// fit in size bytes.
bool CrashReport_BuildFilename(const char* crashId, const char* extension, char* path, int32_t size);

// Runs in the crashed process after the dump was written: writes the ".json" list and starts the
// reporter. A missing id or context aborts.
bool CrashReport_ExceptionCallback(void* context, const char* dumpDirectory, const char* minidumpId, bool succeeded);

// Sends the reports an earlier reporter could not send: every "<id>.json" of the dump directory
// whose id has the handler's form and whose ".dmp" is still there, each under the session its
// crash event names. Only reports the user agreed to send are ever kept, so none is asked about
// again. The number sent.
int32_t CrashReport_SendPendingDumps();

// The crash-reporter role: with "crashautosend", or a yes to "Crash_Message", sends the report of
// "crashid" (and then the reports still pending); otherwise deletes it. False when the command
// line names no crash.
bool CrashReport_RunReporter();

// Test hooks. The launcher of the reporter (null: Platform_Execute); and holding the report's lock
// as a thread that crashed inside crash reporting would.
typedef bool (*CrashReportLaunchFunction)(const char* path, const char* arguments, const char* directory);
bool CrashReport_SetLaunchHook(CrashReportLaunchFunction function);
bool CrashReport_HoldLockForTest(bool hold);
