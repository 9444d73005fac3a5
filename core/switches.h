// Names of the command-line switches that the core itself reads (logging, memory, proxy).
#pragma once

constexpr const char kSwitchAppend[] = "append";
constexpr const char kSwitchCmdLine[] = "cmdline";
constexpr const char kSwitchCommit[] = "commit";
constexpr const char kSwitchDebug[] = "debug";
constexpr const char kSwitchDebugFile[] = "debugfile";
constexpr const char kSwitchDebugFileId[] = "debugfileid";
constexpr const char kSwitchDebugDir[] = "debugdir";
constexpr const char kSwitchExternalPrint[] = "externalprint";
constexpr const char kSwitchMemoryReport[] = "memoryreport";
constexpr const char kSwitchMemoryTest[] = "memorytest";
constexpr const char kSwitchMemoryTracking[] = "memorytracking";
constexpr const char kSwitchPerDay[] = "perday";
constexpr const char kSwitchPerProcess[] = "perprocess";
constexpr const char kSwitchPerThread[] = "perthread";
constexpr const char kSwitchProxy[] = "proxy";
constexpr const char kSwitchProxyWpad[] = "proxy-wpad";
constexpr const char kSwitchVerbose[] = "verbose";
constexpr const char kSwitchWindow[] = "window";
// Read by the core but not dropped when a command line is handed to a running instance.
constexpr const char kSwitchMemoryCrt[] = "memorycrt";

// Whether a switch is one of the core's own (exact, case-sensitive name), which a second instance
// drops before it hands its command line to the running one.
bool ShouldRemoveCoreSwitch(const char* name);
