// The host's switch tables: which of its own command-line switches travel to a running instance,
// to the browser engine's sub-processes, to a restarted host and to the crash reporter.
#pragma once

#include <cstdint>

constexpr const char kSwitchType[] = "type";
constexpr const char kSwitchNoSandbox[] = "no-sandbox";
constexpr const char kSwitchCrashReport[] = "crashreport";
constexpr const char kSwitchCrashId[] = "crashid";
constexpr const char kSwitchCrashSession[] = "crashsession";
constexpr const char kSwitchCrashAutoSend[] = "crashautosend";
constexpr const char kSwitchElevated[] = "elevated";
constexpr const char kSwitchSkin[] = "skin";
constexpr const char kSwitchSkinServer[] = "skinserver";
constexpr const char kSwitchDevTools[] = "devtools";
constexpr const char kSwitchDisableSecurity[] = "disablesecurity";
constexpr const char kSwitchIE[] = "ie";
constexpr const char kSwitchOpen[] = "open";

// Each takes a switch name without hyphens and value and compares it exactly (case matters);
// a null name aborts "Pointer is NULL".
// True for the host's own switches that a second instance drops.
bool ShouldRemoveHostSwitch(const char* name);
// True for the logging and memory switches a browser-engine sub-process inherits; a sandboxed
// one never gets "debugdir" or "debugfile", since it cannot choose where its log goes.
bool ShouldPassToChild(const char* name, bool sandboxed);
// False for the switches a restarted host must not keep: its log-file id and its worker and
// self-update roles.
bool ShouldPassToChildRestart(const char* name);

// Where a command line is forwarded to.
enum SwitchForward : int32_t {
  kSwitchForwardSecondInstance = 1,  // to the running instance: every switch no floor filters out
  kSwitchForwardBrowserChild = 2,    // to an engine sub-process, sandboxed unless "no-sandbox" is set
  kSwitchForwardRestart = 3,         // to the restarted host
};

// Extra switches of a restart.
enum SwitchRestartFlags : uint32_t {
  kSwitchRestartElevated = 0x1,    // adds "--elevated" when it is missing
  kSwitchRestartSelfUpdate = 0x2,  // appends "--debugfileid=selfupdate --wfselfupdate"
};

// The fields of commandLine (null: the process's own) that travel under the rule, each as it is
// written and in order, joined by one blank, into out. Only switch fields travel; the program path
// never does. restartFlags apply only to kSwitchForwardRestart. False, with out empty, when the
// result does not fit in size bytes (nothing is cut) or the rule is unknown.
bool Switches_ForwardCommandLine(const char* commandLine, int32_t rule, uint32_t restartFlags, char* out,
                                 int32_t size);

// The state of a crashed process the reporter's switches are formed from. Texts may be null.
struct SwitchCrashReporterState {
  const char* crashId;
  const char* crashSession;
  bool autoSend;
  const char* skin;     // the "skin" switch's value, when it had one
  const char* verbose;  // the "verbose" switch's value, when it had one
  uint32_t debugFlags;  // the debug flag word (0x2 "debug", 0x40000 "debugfile", 0x1 "window")
};

// The crash reporter's arguments: "--crashreport --crashid="id" --crashsession="session"", then
// "--crashautosend", "--skin="…"", "--verbose="…"" when set, "--debugfileid=crash", then "--debug",
// "--debugfile", "--window" by the debug flags. A value holding a double quote, a backslash or a
// line break is refused (false), since the reporter would read it back as something else. False,
// with out empty, when the text does not fit.
bool Switches_BuildCrashReporterArguments(const SwitchCrashReporterState* state, char* out, int32_t size);
