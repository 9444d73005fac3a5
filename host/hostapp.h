// The program's start-up, roles and shut-down. Host_Init starts every service in a fixed order and
// records each start; Host_Remove stops exactly the started ones in reverse. The lower floors'
// empty slots (credential broker, thumbprint store, trust floor, data-store reader, link table,
// task types, request pool, script modules) are filled here for every role. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum HostRole : int32_t {
  kHostRoleBrowserChild = 0,   // switch "type": the browser engine's sub-process
  kHostRoleCrashReporter = 1,  // switch "crashreport": reports and exits
  kHostRoleWorker = 2,         // switch "wfworker": headless, linked to the host
  kHostRoleSelfUpdater = 3,    // switch "wfselfupdate": headless, runs the self-update workflow
  kHostRoleInteractive = 4,    // none of the above
};

// The role a command line asks for, in the order the table above gives.
HostRole Host_ChooseRole(const char* commandLine);
const char* Host_RoleName(HostRole role);

// True in a build made without TARNWELL_RELEASE: only there do "disablesecurity", "cef" and
// "devtools" take effect. An ELF has no platform signature to decide this by.
bool Host_DeveloperSwitchesHonoured();

// The stage name an "Environment" value gives: the value itself, or empty for "production",
// "prod" and "live" in any case. False when it does not fit.
bool Host_StageEnvironment(const char* environment, char* stage, int32_t size);
// Sets the macros "BuildEnv" and "StageEnv" from a non-empty "Environment" value.
bool Host_ApplyEnvironment(const char* environment);

// The arguments of a restart: for an elevated restart " --elevated" is appended unless a field
// named "elevated" is already there. False when the result does not fit (out is then empty).
bool Host_FormRestartArguments(const char* arguments, bool elevated, char* out, int32_t size);

// The crash reporter's role: sends or deletes the named report; without "crashid" logs
// "Crash report id not specified". Always false: the reporter runs no message loop.
bool Host_RunCrashReporterRole(const char* commandLine);
// False, logging "Misconfigured self-update process", when a self-updater also has "wfworker".
bool Host_CheckSelfUpdateSwitches(const char* commandLine);

// The interactive role's engine: the embedded engine when asked for and present, else (or as its
// fallback) the native one. False, logged, when there is none to use.
bool Host_WebBrowserInit(bool useEmbedded, bool nativeFallback);
// A second start's message to the running instance: every switch no floor filters out. True.
bool Host_PostCommandLineParams();
// Starts the program again (mode 1 elevated, 2 as the invoker); true when it was launched.
bool Host_PlatformRestart(const char* path, const char* arguments, int32_t mode);
// Removes the program's own file; any other path is refused.
bool Host_PlatformImplode(const char* path);

// A URL opened through the desktop's URL scheme as the one switch "--open=<url>": quotes,
// backslashes, blanks and other bytes that could end the value are percent-encoded, so the URL
// never adds or changes a switch. False when it does not fit.
bool Host_FormOpenSwitch(const char* url, char* out, int32_t size);
// The program's arguments as the host reads them: a URL argument (the scheme handler's) and an
// "--open=" argument become the one formed open switch; only the first URL counts.
bool Host_PrepareArguments(int32_t argc, char** argv, std::vector<std::string>* out);
// The prepared arguments handed to the argument reader and the executable's data store for as long
// as the object lives (the reader keeps pointers into it).
class HostArguments {
 public:
  HostArguments(int argc, char** argv);
  ~HostArguments();
  HostArguments(const HostArguments&) = delete;
  HostArguments& operator=(const HostArguments&) = delete;

 private:
  std::vector<std::string> prepared_;
  std::vector<char*> pointers_;
};
// The whole program: arguments, start-up, loop, shut-down; the process exit code.
int Host_Main(int argc, char** argv);

// Life of the program.
bool Host_Init(const char* skinPath, uint32_t debugFlags);
bool Host_RunMessagePump();
bool Host_GetExitCode(int32_t* code);
bool Host_Remove();
bool Host_IsRunning();
bool Host_Shutdown();
bool Host_Process();
HostRole Host_GetRole();

// Every service start and stop so far, in order, as "start <name>" and "stop <name>". When the
// environment variable TARNWELL_HOST_CALL_LOG names a file, Host_Remove writes the log there, one
// entry a line, so that a test can read a real process's order.
const std::vector<std::string>& Host_GetCallLog();

// The workflow manager asks before it fetches a document: one of the skin's (under the content
// URL) is put into the "workflow" web cache, never expiring, and true is answered; any other URL,
// or a skin entry that cannot be answered, is false.
bool Host_WorkflowManagerWillLoadCallback(const char* url, void* user);
