#include "host/hostapp.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/baseinterop.h"
#include "browser/linux/skinwindow-gtk.h"
#include "browser/skinwindow-script.h"
#include "browser/skinwindow.h"
#include "browser/webbrowser.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/process.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/linux/asyncfile.h"
#include "core/linux/apptrack.h"
#include "core/str.h"
#include "core/linux/asyncsocket.h"
#include "core/linux/ioworker.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/authenticate.h"
#include "crypto/authenticate.h"
#include "crypto/codesignature.h"
#include "crypto/executable.h"
#include "crypto/pkcs7.h"
#include "engine/workflowapp.h"
#include "engine/workflowinterop.h"
#include "engine/workflowmanager.h"
#include "engine/workflowrun.h"
#include "host/crashreport.h"
#include "host/hostbrowser.h"
#include "host/linux/hostloop.h"
#include "host/progressdlg.h"
#include "host/switches.h"
#include "skin/l10n.h"
#include "skin/scriptinvoker.h"
#include "skin/skininterop.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skinrequestpool.h"
#include "skin/skinwebserver.h"
#include "skin/skinwindowscript.h"
#include "skin/switches.h"
#include "web/coreinterop.h"
#include "web/socket.h"
#include "web/webauthenticate.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest-share.h"
#include "web/webserver.h"
#include "workflow/defaulttasks.h"

#ifndef TARNWELL_RELEASE_BUILD
#define TARNWELL_RELEASE_BUILD 0
#endif

namespace {

constexpr const char kHostLogName[] = "host.developer.log";
constexpr int32_t kPathSize = 1024;
constexpr int32_t kValueSize = 320;

// One service the host starts and, once started, stops again.
struct HostService {
  const char* name;
  bool (*start)();
  bool (*stop)();
};

std::vector<std::string> g_callLog;
std::vector<const HostService*> g_started;
HostRole g_role = kHostRoleInteractive;
uint32_t g_debugFlags = 0;
InteropModule g_workflowInteropModule = nullptr;
bool g_appRemoved = false;
// Set when start-up stopped on a fault, so that the process never exits 0 for it.
bool g_startFailed = false;

InteropModule AddModule(InteropLoadCallback init, InteropUnloadCallback remove, InteropCreateInstanceCallback create,
                        InteropSetOverrideCallback setOverride, InteropSetOptionCallback setOption);

bool Fail() {
  g_startFailed = true;
  return false;
}

bool Nothing() { return true; }

bool StartDebug() { return Debug_Init(kHostLogName, kWorkflowAppVersion, g_debugFlags); }
bool StopDebug() {
  Debug_Remove();
  return true;
}
bool StopThreadSignal() { return Thread_SetUnhandledSignal(nullptr); }
bool StartThreadSignal() { return Thread_SetUnhandledSignal(HostLoop_MainThreadSignal); }
bool StopChallengeBroker() { return WebAuthenticate_SetChallengeSlot(nullptr); }
bool StopThumbprintStore() { return WebRequestShare_SetThumbprintStoreSlot(nullptr); }
bool StopTrustFloor() { return CodeSignature_SetVerifier(nullptr); }
bool StartLinkTable() { return WorkflowApp_SetLinkInterface(WorkflowRun_GetLinkInterface()); }
bool StopLinkTable() { return WorkflowApp_SetLinkInterface(nullptr); }
bool StartWorkflowApp() {
  const char* commandLine = nullptr;
  CommandLine_Get(&commandLine);
  return WorkflowApp_InitMinimal(commandLine);
}
bool StartRequestPool() {
  return WorkflowApp_SetWebRequestHandler(SkinRequestPool_QueueWebRequest, SkinRequestPool_RemoveWebRequest);
}
bool StopRequestPool() { return WorkflowApp_SetWebRequestHandler(nullptr, nullptr); }
bool StartWorkflowInterop() {
  g_workflowInteropModule = AddModule(WorkflowInterop_Init, WorkflowInterop_Remove, WorkflowInterop_CreateInstance,
                                      WorkflowInterop_SetOverride, WorkflowInterop_SetOption);
  return g_workflowInteropModule != nullptr;
}
// The manager asks before it fetches a workflow document: only the skin's own content is let
// through, and it is answered by the skin request pool.
// A workflow document of the skin goes into the "workflow" web cache before the manager fetches
// it, so the fetch is answered from the cache without a round trip through the web server. The
// stored answer is the header text the skin handler gives, a blank line, then the body.
struct WorkflowPreload {
  char header[320] = "";
  int64_t length = 0;
};

bool Workflow_GetRequestHeader(void*, const char*, char*, int32_t) { return false; }

bool Workflow_SetResponse(void* context, const char* path, int32_t status, int64_t, int64_t length) {
  auto* preload = static_cast<WorkflowPreload*>(context);
  const char* type = "application";
  const char* subtype = "octet-stream";
  MIME_Find(path, &type, &subtype);
  snprintf(preload->header, sizeof preload->header, "HTTP/1.1 %d %s\r\nContent-Length: %lld\r\nContent-Type: %s/%s\r\n",
           status, WebServer_TranslateResponseCode(status), static_cast<long long>(length), type, subtype);
  preload->length = length;
  return status < 400;
}

bool Workflow_SetResponseHeader(void* context, const char* name, const char* value) {
  // The cache keeps the document for good: the skin's own freshness headers do not apply.
  if (strcasecmp(name, "Pragma") == 0 || strcasecmp(name, "Cache-Control") == 0 || strcasecmp(name, "Expires") == 0)
    return true;
  auto* preload = static_cast<WorkflowPreload*>(context);
  size_t used = strlen(preload->header);
  if (used < sizeof preload->header) {
    snprintf(preload->header + used, sizeof preload->header - used, "%s: %s\r\n", name, value);
  }
  return true;
}

constexpr SkinResponseCallbacks kWorkflowPreloadCallbacks = {Workflow_GetRequestHeader, Workflow_SetResponse,
                                                             Workflow_SetResponseHeader, nullptr};

// Stores the preloaded answer under url; false when any step fails (nothing half-written stays).
bool Workflow_StorePreload(const char* url, const WorkflowPreload& preload, SkinFile file) {
  std::string body(static_cast<size_t>(preload.length), '\0');
  int32_t got = 0;
  if (preload.length > 0 && (!SkinFile_Read(file, body.data(), static_cast<int32_t>(body.size()), &got) ||
                             got != static_cast<int32_t>(body.size())))
    return false;
  void* store = WebCache_GetStore("workflow");
  if (store == nullptr) return false;
  void* item = nullptr;
  bool stored = WebCacheStore_AddItem(store, url, &item) && item != nullptr;
  if (stored) {
    std::string head = std::string(preload.header) + "\r\n";
    int32_t written = 0;
    // Reading the headers sets the age from them (none here): the age that never expires goes after.
    stored = WebCacheItem_WriteHeaders(item, head.data(), static_cast<int32_t>(head.size()), &written) &&
             WebCacheItem_SetMaxAge(item, INT64_MAX) &&
             WebCacheItem_Write(item, body.data(), static_cast<int32_t>(body.size()), &written) &&
             WebCacheItem_Commit(item);
    if (!stored) WebCacheItem_DiscardAll(item);
  }
  if (item != nullptr) WebCacheItem_Release(&item);
  WebCacheStore_Release(&store);
  return stored;
}

}  // namespace

bool Host_WorkflowManagerWillLoadCallback(const char* url, void*) {
  const char* content = SkinApp_GetContentUrl();
  if (url == nullptr || content == nullptr || content[0] == 0) return false;
  if (strncmp(url, content, strlen(content)) != 0) return false;
  WorkflowPreload preload;
  SkinFile file = nullptr;
  if (!SkinHandler_GetResponse(url, nullptr, true, &preload, &kWorkflowPreloadCallbacks, &file)) {
    if (file != nullptr) SkinFile_Delete(&file);
    return false;
  }
  if (file != nullptr) {
    if (preload.length <= INT32_MAX && !Workflow_StorePreload(url, preload, file)) {
      std::string shown = String_ScrubbedUrls(url);
      Log_Warning("Workflow document not pre-loaded (%s)", shown.c_str());
    }
    SkinFile_Close(file);
    SkinFile_Delete(&file);
  }
  return true;
}

namespace {

bool StartWorkflowManager() {
  if (!WorkflowManager_Init()) return false;
  return WorkflowManager_SetWillLoadCallback(nullptr, Host_WorkflowManagerWillLoadCallback);
}
// The skin application's content table: the loopback skin web server, the content handler and the
// in-process request pool.
bool StartContentTable() { return SkinApp_SetContentInterface(SkinWebServer_GetContentInterface()); }
bool StopContentTable() { return SkinApp_SetContentInterface(nullptr); }
// The skin application's way to the workflow application's restart request and data-store store.
bool StartSkinWorkflowTable() {
  SkinAppWorkflowAppInterface table = {};
  table.SetRestart = WorkflowApp_SetRestart;
  table.SetRestartElevated = WorkflowApp_SetRestartElevated;
  table.SetRestartPath = WorkflowApp_SetRestartPath;
  table.SetRestartArguments = WorkflowApp_SetRestartArguments;
  table.AppendRestartArguments = WorkflowApp_AppendRestartArguments;
  table.DataStoreGetCertStore = WorkflowApp_DataStoreGetCertStore;
  table.DataStoreReleaseCertStore = WorkflowApp_DataStoreReleaseCertStore;
  return SkinApp_SetWorkflowAppInterface(&table);
}
bool StopSkinWorkflowTable() { return SkinApp_SetWorkflowAppInterface(nullptr); }
// A console interrupt or termination request becomes an orderly shut-down of the skin application.
void ConsoleControl(int32_t) { SkinApp_SetShutdown(true); }
bool StartConsoleControl() { return Debug_ConsoleControlOverride(ConsoleControl); }
bool StopConsoleControl() { return Debug_ConsoleControlOverride(nullptr); }
bool StartMessageBoxes() { return NativeUI_MessageBoxOverride(L10N_MessageBoxOverride); }
bool StopMessageBoxes() { return NativeUI_MessageBoxOverride(nullptr); }
// A skin that is not a folder is the program's own skin store (or another program's, by "--skin").
bool StartSkinStoreReader() { return SkinFile_SetStoreReader(Executable_GetSkinStore, Executable_ReleaseSkinStore); }
bool StopSkinStoreReader() { return SkinFile_SetStoreReader(nullptr, nullptr); }
bool StopCrashReport() { return CrashReport_Remove(); }
// The core's certificate-store table slot: the trust floor's check objects and the stores they
// judge against, by name.
bool StartCertStoreTable() {
  return Authenticate_GetCertStoreTableHandle() != nullptr && Authenticate_SetAsyncInterface(AuthenticateAsync_GetInterface());
}
bool StopCertStoreTable() { return Authenticate_SetAsyncInterface(nullptr); }
// The skin floor's ways to the skin windows of the browser floor: the skin application's window
// table, the script class's window table and the platform window behind each skin window.
bool StartSkinWindowTable() { return SkinApp_SetWindowInterface(SkinWindow_GetAppInterface()); }
bool StopSkinWindowTable() { return SkinApp_SetWindowInterface(nullptr); }
bool StartSkinWindowScriptTable() { return SkinWindowScript_SetInterface(SkinWindow_GetScriptInterface()); }
bool StopSkinWindowScriptTable() { return SkinWindowScript_SetInterface(nullptr); }
bool StartSkinWindowNative() { return SkinWindow_SetNativeInterface(SkinWindowGtk_GetNativeInterface()); }
bool StopSkinWindowNative() { return SkinWindow_SetNativeInterface(nullptr); }
// The skin window module's own answer to the script invoker, for engines that bring none.
bool IsSkinWindow(void* object) { return SkinWindow_IsWindow(object); }
const ScriptInvokerWindowInterface kSkinWindowInvokerTable = {
    .IsWindow = IsSkinWindow,
    .ExecuteScript = reinterpret_cast<void*>(SkinWindow_ExecuteScript),
};
bool StartInvokerWindows() { return ScriptInvoker_SetWindowInterface(&kSkinWindowInvokerTable); }
bool StopInvokerWindows() { return ScriptInvoker_SetWindowInterface(nullptr); }
// The skin's configuration joins the workflow application's, so every key is readable there.
bool ConfigLoaded(void*, void* configDictionary) {
  WorkflowApp_LoadConfigFromDictionary(configDictionary, false);
  return true;
}
bool ListenChanged(void*) {
  const char* content = SkinApp_GetContentUrl();
  WorkflowApp_AddMacro("#contentUrl", content != nullptr ? content : "");
  return true;
}
bool StartSkinAppCallbacks() {
  return SkinApp_SetConfigLoadedCallback(nullptr, ConfigLoaded) &&
         SkinApp_WebServerSetListenChangedCallback(nullptr, ListenChanged);
}
bool StopSkinAppCallbacks() {
  SkinApp_SetConfigLoadedCallback(nullptr, nullptr);
  SkinApp_WebServerSetListenChangedCallback(nullptr, nullptr);
  return true;
}
// A script module, added for the program's own file name.
InteropModule AddModule(InteropLoadCallback init, InteropUnloadCallback remove, InteropCreateInstanceCallback create,
                        InteropSetOverrideCallback setOverride, InteropSetOptionCallback setOption) {
  char program[kPathSize] = "";
  Platform_GetModuleFilename(nullptr, program, sizeof(program));
  const char* name = nullptr;
  if (!Path_ParseFilenamePtr(program, &name)) name = "tarnwell-host";
  return Interop_Add(name, init, remove, create, setOverride, setOption);
}
bool StartBaseInterop() {
  return AddModule(BaseInterop_Init, BaseInterop_Remove, BaseInterop_CreateInstance, BaseInterop_SetOverride,
                   BaseInterop_SetOption) != nullptr;
}
bool StartSkinInterop() {
  return AddModule(SkinInterop_Init, SkinInterop_Remove, SkinInterop_CreateInstance, SkinInterop_SetOverride,
                   SkinInterop_SetOption) != nullptr;
}

// The order every role starts in; the stop order is its reverse.
const HostService kCoreServices[] = {
    {"Debug", StartDebug, StopDebug},
    // The native interface asserts that it starts on the main thread, which the thread module
    // names: the thread module goes before it.
    {"Thread", Thread_Init, Thread_Remove},
    {"NativeUI", NativeUI_Init, NativeUI_Remove},
    {"Platform", Platform_Init, Platform_Remove},
    {"Authenticate", Authenticate_Init, Authenticate_Remove},
    {"Meter", Meter_Init, Meter_Remove},
    {"NotificationCenter", NotificationCenter_Init, NotificationCenter_Remove},
    {"Socket", Socket_Init, Socket_Remove},
    {"WebGet", WebGet_Init, WebGet_Remove},
    {"EventQueue", EventQueue_Init, EventQueue_Remove},
    {"Interop", Interop_Init, Interop_Remove},
    {"ThreadSignal", StartThreadSignal, StopThreadSignal},
    // The lower floors' slots, filled for every role before any of them is used.
    {"ChallengeBroker", WebAuthenticate_UseChallengeBroker, StopChallengeBroker},
    {"ThumbprintStore", WebRequestShare_UseThumbprintStore, StopThumbprintStore},
    {"TrustFloor", PKCS7_InstallCodeSignatureVerifier, StopTrustFloor},
    {"CertStoreTable", StartCertStoreTable, StopCertStoreTable},
    {"DataStoreReader", Executable_InitDataStoreReader, Executable_RemoveDataStoreReader},
};
bool StopBrowser();
// An engine sub-process: the engine (CEF, the only one with sub-processes) runs it to its end.
bool StartBrowserChild() {
  // The engine records the sub-process's own code when it runs one; a sub-process it could not
  // run (no framework, a wrong version) fails.
  Debug_SetExitCode(1);
  if (Host_WebBrowserInit(true, false)) Log_Error("Host - the browser engine did not run a sub-process");
  return true;
}
const HostService kBrowserChildServices[] = {{"BrowserChild", StartBrowserChild, StopBrowser}};
const HostService kContentServices[] = {
    {"IOWorker", IOWorker_Init, IOWorker_Remove},
    {"AsyncFile", AsyncFile_Init, AsyncFile_Remove},
    {"AsyncSocket", AsyncSocket_Init, AsyncSocket_Remove},
    {"L10N", L10N_Init, L10N_Remove},
    // The reader before the skin: the skin gives the store's buffer back through the reader's
    // release function when it is removed, so the reader must still be there then.
    {"SkinStoreReader", StartSkinStoreReader, StopSkinStoreReader},
    {"SkinFile", SkinFile_Init, SkinFile_Remove},
    {"ConsoleControl", StartConsoleControl, StopConsoleControl},
    {"MessageBoxes", StartMessageBoxes, StopMessageBoxes},
    {"LinkTable", StartLinkTable, StopLinkTable},
    {"DefaultTaskTypes", Workflow_RegisterDefaultTaskTypes, Nothing},
    {"WorkflowApp", StartWorkflowApp, WorkflowApp_RemoveMinimal},
    {"RequestPool", StartRequestPool, StopRequestPool},
    {"CoreInterop", WorkflowApp_InitInterop, Nothing},
    {"WorkflowManager", StartWorkflowManager, WorkflowManager_Remove},
    {"SkinContentTable", StartContentTable, StopContentTable},
    {"SkinWorkflowTable", StartSkinWorkflowTable, StopSkinWorkflowTable},
    {"SkinWindowTable", StartSkinWindowTable, StopSkinWindowTable},
    {"SkinWindowScriptTable", StartSkinWindowScriptTable, StopSkinWindowScriptTable},
    {"SkinWindowNative", StartSkinWindowNative, StopSkinWindowNative},
    {"ScriptInvokerWindows", StartInvokerWindows, StopInvokerWindows},
    {"SkinApp", SkinApp_Init, SkinApp_Remove},
    {"SkinAppCallbacks", StartSkinAppCallbacks, StopSkinAppCallbacks},
};
// The script modules after the core's, in the order pages find their classes.
const HostService kModuleServices[] = {
    {"BaseInterop", StartBaseInterop, Nothing},
    {"WorkflowInterop", StartWorkflowInterop, Nothing},
    {"SkinInterop", StartSkinInterop, Nothing},
};
const HostService kCrashReportService = {"CrashReport", CrashReport_Init, StopCrashReport};

bool StartService(const HostService& service) {
  g_callLog.push_back(std::string("start ") + service.name);
  bool started = service.start();
  // Recorded even when it failed: a half-started service still gets its stop.
  g_started.push_back(&service);
  if (!started) Log_Error("Host - %s failed to start", service.name);
  return started;
}

template <size_t N>
bool StartServices(const HostService (&services)[N]) {
  for (const HostService& service : services) {
    if (!StartService(service)) return false;
  }
  return true;
}

void StopServices() {
  while (!g_started.empty()) {
    const HostService* service = g_started.back();
    g_started.pop_back();
    g_callLog.push_back(std::string("stop ") + service->name);
    service->stop();
  }
}

void WriteCallLog() {
  const char* path = getenv("TARNWELL_HOST_CALL_LOG");
  if (path == nullptr || path[0] == 0) return;
  FILE* file = fopen(path, "we");
  if (file == nullptr) return;
  for (const std::string& entry : g_callLog) fprintf(file, "%s\n", entry.c_str());
  fclose(file);
}

bool IsServiceStarted(const char* name) {
  for (const HostService* service : g_started) {
    if (strcmp(service->name, name) == 0) return true;
  }
  return false;
}

// Carries out a requested restart or self-removal while the workflow application still answers.
bool AppRemove() {
  if (g_appRemoved || !IsServiceStarted("WorkflowApp")) return true;
  g_appRemoved = true;
  bool restart = false;
  bool elevated = false;
  WorkflowApp_GetRestart(&restart);
  WorkflowApp_GetRestartElevated(&elevated);
  if (!restart && !elevated) WorkflowApp_ExpireLogs();
  int32_t code = 0;
  WorkflowApp_GetExitCode(&code);
  if (code == 0 && g_startFailed) {
    code = 1;
    WorkflowApp_SetExitCode(code);
  }
  if (code == 0) {
    Log_Info("Exit Code - %d", code);
  } else {
    Log_Error("Exit Code - %d", code);
  }
  char implode[kPathSize] = "";
  WorkflowApp_GetImplodePath(implode, sizeof(implode));
  if (implode[0] != 0) {
    Log_Info("Imploding %s", implode);
    Host_PlatformImplode(implode);
  }
  if (restart || elevated) {
    char path[kPathSize] = "";
    char arguments[kWorkflowAppRestartArgumentsSize] = "";
    char formed[kWorkflowAppRestartArgumentsSize + 16] = "";
    WorkflowApp_GetRestartPath(path, sizeof(path));
    WorkflowApp_GetRestartArguments(arguments, sizeof(arguments));
    Host_FormRestartArguments(arguments, elevated, formed, sizeof(formed));
    Log_Info("Restart as %s", elevated ? "elevated" : "invoker");
    Log_Print(kLogLevelDebug, "Restart executable - %s", path);
    Log_Print(kLogLevelDebug, "Restart arguments - %s", formed);
    if (!Host_PlatformRestart(path, formed, elevated ? 1 : 2)) Log_Error("Restart failed (%s)", path);
  }
  return true;
}

// Skin content over the loopback web server (the native engine, or external paths), or answered in
// process; the content URL is then allowed to the web client.
bool InitContent(bool useEmbedded, bool hasExternalPaths) {
  if (!useEmbedded || hasExternalPaths) {
    SkinHandler_SetAccessLevel(useEmbedded ? 4 : 0);
    if (!SkinApp_StartWebServer(true)) return false;
  } else {
    const char* content = SkinApp_GetContentUrl();
    WorkflowApp_AddMacro("#contentUrl", content != nullptr ? content : "");
  }
  const char* content = SkinApp_GetContentUrl();
  if (content == nullptr || content[0] == 0) return false;
  WorkflowApp_AddHostname(content);
  const char* devServer = SkinApp_GetDevServer();
  if (devServer != nullptr && devServer[0] != 0 && strncmp(devServer, content, strlen(devServer)) != 0)
    WorkflowApp_AddHostname(devServer);
  return true;
}

bool StartSelfUpdate() {
  ProgressDialog_Start("Host", "Host_SelfUpdating");
  Log_Info("Applying self-update");
  void* config = nullptr;
  char name[120] = "selfupdate.yaml";
  if (WorkflowApp_GetConfigHandle(&config) && config != nullptr) {
    char value[120] = "";
    if (Dictionary_GetStringByKey(config, "selfUpdateWorkflow", value, sizeof(value)) && value[0] != 0) {
      snprintf(name, sizeof(name), "%s", value);
    }
  }
  char text[8192] = "";
  char url[8192] = "";
  snprintf(text, sizeof(text), "{contentUrl}%s", name);
  WorkflowApp_ExpandString(text, url, sizeof(url));
  return WorkflowManager_Add(url, nullptr, nullptr);
}

// Whether a field of the command line is the switch: unlike the core's plain text search, text
// inside another switch's quoted value (a URL opened through the URL scheme) never counts.
bool IsSwitchField(const char* commandLine, const char* name) {
  int32_t count = 0;
  if (!CommandLine_GetFieldCount(commandLine, &count)) return false;
  for (int32_t index = 1; index < count; index++) {
    char field[kCommandLineSize] = "";
    char fieldName[kValueSize] = "";
    if (!CommandLine_GetField(commandLine, index, field, sizeof(field))) continue;
    if (strncmp(field, "--", 2) != 0) continue;
    if (CommandLine_GetFieldName(field, fieldName, sizeof(fieldName)) && strcasecmp(fieldName, name) == 0) return true;
  }
  return false;
}

}  // namespace

HostRole Host_ChooseRole(const char* commandLine) {
  if (IsSwitchField(commandLine, kSwitchType)) return kHostRoleBrowserChild;
  if (IsSwitchField(commandLine, kSwitchCrashReport)) return kHostRoleCrashReporter;
  if (IsSwitchField(commandLine, "wfworker")) return kHostRoleWorker;
  if (IsSwitchField(commandLine, "wfselfupdate")) return kHostRoleSelfUpdater;
  return kHostRoleInteractive;
}

const char* Host_RoleName(HostRole role) {
  switch (role) {
    case kHostRoleBrowserChild: return "BrowserChildRole";
    case kHostRoleCrashReporter: return "CrashReporterRole";
    case kHostRoleWorker: return "WorkerRole";
    case kHostRoleSelfUpdater: return "SelfUpdaterRole";
    case kHostRoleInteractive: return "InteractiveRole";
  }
  return "InteractiveRole";
}

bool Host_DeveloperSwitchesHonoured() { return TARNWELL_RELEASE_BUILD == 0; }

bool Host_StageEnvironment(const char* environment, char* stage, int32_t size) {
  if (environment == nullptr || stage == nullptr || size <= 0) return false;
  stage[0] = 0;
  if (strcasecmp(environment, "production") == 0 || strcasecmp(environment, "prod") == 0 ||
      strcasecmp(environment, "live") == 0) {
    return true;
  }
  if (static_cast<int32_t>(strlen(environment)) >= size) return false;
  snprintf(stage, static_cast<size_t>(size), "%s", environment);
  return true;
}

bool Host_ApplyEnvironment(const char* environment) {
  if (environment == nullptr || environment[0] == 0) return false;
  char stage[120] = "";
  if (!Host_StageEnvironment(environment, stage, sizeof(stage))) return false;
  WorkflowApp_AddMacro("BuildEnv", environment);
  WorkflowApp_AddMacro("StageEnv", stage);
  return true;
}

bool Host_FormRestartArguments(const char* arguments, bool elevated, char* out, int32_t size) {
  if (out == nullptr || size <= 0) return false;
  out[0] = 0;
  const char* text = arguments != nullptr ? arguments : "";
  // A field named "elevated" counts; a value or another switch that merely contains the word
  // does not.
  bool add = elevated && !IsSwitchField((std::string("host ") + text).c_str(), kSwitchElevated);
  int written = snprintf(out, static_cast<size_t>(size), add ? "%s --%s" : "%s", text, kSwitchElevated);
  if (written < 0 || written >= size) {
    out[0] = 0;
    return false;
  }
  return true;
}

bool Host_RunCrashReporterRole(const char* commandLine) {
  char crashId[kValueSize] = "";
  if (CommandLine_GetFieldByName(commandLine, kSwitchCrashId, crashId, sizeof(crashId)) && crashId[0] != 0) {
    char session[kValueSize] = "";
    CommandLine_GetFieldByName(commandLine, kSwitchCrashSession, session, sizeof(session));
    // Without a way to ask the user yet, only an explicit auto-send sends; otherwise the report
    // is deleted, never sent without consent.
    if (IsSwitchField(commandLine, kSwitchCrashAutoSend)) {
      CrashReport_SendDump(crashId, session);
    } else {
      CrashReport_DeleteDump(crashId);
    }
  } else {
    Log_Error("Crash report id not specified");
  }
  return false;
}

bool Host_CheckSelfUpdateSwitches(const char* commandLine) {
  if (IsSwitchField(commandLine, "wfselfupdate") && IsSwitchField(commandLine, "wfworker")) {
    Log_Error("Misconfigured self-update process");
    return false;
  }
  return true;
}

namespace {

// The start-up window: its configuration expanded, local storage made, the window opened, and the
// pages told which window it is.
bool OpenStartupWindow() {
  void* config = nullptr;
  char name[8192] = "";
  char path[8192] = "";
  WorkflowApp_GetConfigHandle(&config);
  if (config == nullptr || !Dictionary_GetStringByKey(config, "startupWindowConfig", name, sizeof(name))) return false;
  WorkflowApp_ExpandString(name, path, sizeof(path));
  SkinApp_CreateLocalStorage();
  char windowId[kInstanceIdSize] = "";
  if (!SkinApp_OpenWindow(path, windowId, sizeof(windowId))) {
    Log_Error("Host - unable to open the start-up window (%s)", path);
    return false;
  }
  char appId[kInstanceIdSize] = "";
  SkinApp_GetInstanceId(appId, sizeof(appId));
  core::ScopedDictionary info;
  Dictionary_SetStringByKey(info.get(), "skinWindow", windowId);
  NotificationCenter_FireAfterDelay("SkinApp", "OpenWindow", appId, 0, info.get());
  return true;
}

// A URL-scheme open of this start: the pages hear of it as a new command line, after the window.
void AnnounceOpenUrl() {
  char url[kCommandLineSize] = "";
  if (!CommandLine_GetFieldByName(nullptr, kSwitchOpen, url, sizeof(url)) || url[0] == 0) return;
  std::string shown = String_ScrubbedUrls(url);
  Log_Info("Open Application Url: %s", shown.c_str());
  char appId[kInstanceIdSize] = "";
  SkinApp_GetInstanceId(appId, sizeof(appId));
  core::ScopedDictionary info;
  void* item = nullptr;
  void* list = nullptr;
  Dictionary_EnsureList(info.get(), "args", &item, &list);
  std::string field = std::string("--") + kSwitchOpen + "=" + url;
  Dictionary_AddString(list, nullptr, field.c_str(), nullptr);
  NotificationCenter_FireAfterDelay("SkinApp", "NewCommandLine", appId, 0, info.get());
}

bool StartPlatform() {
  if (!HostLoop_Init(Host_Process, SkinApp_IsInit)) return false;
  HostLoop_HandleTermination(Host_IsRunning, Host_Shutdown);
  SkinApp_WebServerSetEnableChildAccess(1);
  return true;
}
bool StopPlatform() { return HostLoop_Remove(); }
const HostService kPlatformService = {"HostLoop", StartPlatform, StopPlatform};

bool g_useEmbedded = false;
bool g_nativeFallback = false;
bool StartBrowser() { return Host_WebBrowserInit(g_useEmbedded, g_nativeFallback); }
// The pages' script objects go before the engine that showed the pages.
bool StopBrowser() {
  Interop_RemoveInstancesActiveInRequester(nullptr);
  WebBrowser_Remove();
  return HostBrowser_RemoveEmbeddedEngineSlots();
}
const HostService kBrowserService = {"Browser", StartBrowser, StopBrowser};

bool StartInteractive(bool devEmbedded, bool devTools) {
  // A second start hands its switches to the first and ends here, without a failure.
  if (!SkinApp_CheckForSingleInstance(Host_PostCommandLineParams)) return false;
  if (!StartService(kPlatformService)) return Fail();
  g_useEmbedded = devEmbedded || SkinApp_GetCEFEnabled();
  void* config = nullptr;
  WorkflowApp_GetConfigHandle(&config);
  void* externalPaths = nullptr;
  bool hasExternalPaths = config != nullptr && Dictionary_GetDictionaryByPath(config, "webServer.externalPaths", &externalPaths) &&
                          externalPaths != nullptr;
  if (!InitContent(g_useEmbedded, hasExternalPaths)) return Fail();
  g_nativeFallback = false;
  SkinApp_GetCEFNativeFallback(&g_nativeFallback);
  if (devTools && config != nullptr) Dictionary_SetBooleanByKey(config, "enableDeveloperTools", true);
  if (!StartService(kBrowserService)) return Fail();
  if (!StartService(kCrashReportService)) return Fail();
  if (!OpenStartupWindow()) return Fail();
  AnnounceOpenUrl();
  return SkinApp_Start(false) || Fail();
}

}  // namespace

bool Host_WebBrowserInit(bool useEmbedded, bool nativeFallback) {
  HostBrowserEngine native = {};
  bool hasNative = HostBrowser_GetNativeEngine(&native);
  HostBrowserEngine engine = native;
  char library[kPathSize] = "";
  bool embedded = false;
  if (useEmbedded) {
    HostBrowserEngine cef = {};
    HostBrowser_GetEmbeddedEngine(&cef);
    HostBrowser_InstallEmbeddedEngineSlots();
    // The framework is looked for beside the program (or inside its application bundle).
    char appDirectory[kPathSize] = "";
    Platform_GetSpecialPath(kSpecialPathModuleAppDirectory, appDirectory, sizeof(appDirectory));
    const WebBrowserInterface* chosen = nullptr;
    if (!CEFWebBrowser_SelectInterface(appDirectory, nativeFallback, hasNative ? native.table : nullptr, &chosen,
                                       library, sizeof(library))) {
      return false;
    }
    embedded = chosen == cef.table;
    if (embedded) engine = cef;
  }
  if (engine.table == nullptr) {
    Log_Error("Native webview failed to load");
    return false;
  }
  Log_Info("Host - browser engine %s", engine.name != nullptr ? engine.name : "");
  ScriptInvoker_SetWindowInterface(engine.invokerWindows != nullptr ? engine.invokerWindows : &kSkinWindowInvokerTable);
  if (!WebBrowser_Init(engine.table, library)) return false;
  return !embedded || HostBrowser_EmbeddedEngineStarted();
}

bool Host_PostCommandLineParams() {
  char forwarded[kCommandLineSize] = "";
  if (!Switches_ForwardCommandLine(nullptr, kSwitchForwardSecondInstance, 0, forwarded, sizeof(forwarded))) return true;
  core::ScopedDictionary args;
  int32_t count = 0;
  CommandLine_GetFieldCount(forwarded, &count);
  for (int32_t index = 0; index < count; index++) {
    char field[kCommandLineSize] = "";
    if (CommandLine_GetField(forwarded, index, field, sizeof(field)) && field[0] != 0)
      Dictionary_AddString(args.get(), nullptr, field, nullptr);
  }
  if (count > 0) SkinApp_SendSingleInstanceMessage(args.get());
  return true;
}

bool Host_Init(const char* skinPath, uint32_t debugFlags) {
  const char* commandLine = nullptr;
  CommandLine_Get(&commandLine);
  if (commandLine == nullptr) commandLine = "";
  uint32_t flags = 0;
  Debug_BuildInitFlags(&flags, commandLine);
  flags |= debugFlags;
  g_role = Host_ChooseRole(commandLine);
  if (g_role == kHostRoleBrowserChild && !IsSwitchField(commandLine, kSwitchNoSandbox)) {
    flags = (flags & ~0x2u) | 0x10u;  // a sandboxed sub-process writes no log file
  }
  g_debugFlags = flags;
  if (!StartServices(kCoreServices)) return Fail();
  Log_Info("Tarnwell Host %s (release build: %s, role %s)", kWorkflowAppVersion,
           Host_DeveloperSwitchesHonoured() ? "no" : "yes", Host_RoleName(g_role));

  char program[kPathSize] = "";
  Platform_GetModuleFilename(nullptr, program, sizeof(program));
  // The program's own skin store is read through the kernel's link to its file, not by the name
  // the link gives: an update that replaced the file since the start leaves a name that no longer
  // opens it.
  char skin[kPathSize] = "";
  snprintf(skin, sizeof(skin), "%s", skinPath != nullptr && skinPath[0] != 0 ? skinPath : kPlatformProgramFileLink);

  if (Host_DeveloperSwitchesHonoured() && IsSwitchField(commandLine, kSwitchDisableSecurity)) {
    Log_Info("Developer switch: security disabled");
  }
  if (g_role == kHostRoleBrowserChild) {
    // The engine runs the sub-process to its end inside its start; the process then ends with
    // the sub-process's exit code, without a loop.
    StartServices(kBrowserChildServices);
    return false;
  }
  if (!StartServices(kContentServices)) return Fail();
  if (Host_DeveloperSwitchesHonoured() && IsSwitchField(commandLine, kSwitchDisableSecurity)) {
    WorkflowApp_SetSecurityEnabled(false);
  }

  char environment[120] = "";
  if (Executable_GetInfoValue(program, "Environment", environment, sizeof(environment)) && environment[0] != 0) {
    Host_ApplyEnvironment(environment);
  }
  if (g_role == kHostRoleWorker) SkinApp_SetAllowMultipleInstancesEnabled(false);

  // Restart arguments: every switch a restarted host keeps, as written.
  int32_t count = 0;
  CommandLine_GetFieldCount(commandLine, &count);
  for (int32_t index = 1; index < count; index++) {
    char field[kCommandLineSize] = "";
    char name[kValueSize] = "";
    if (!CommandLine_GetField(commandLine, index, field, sizeof(field))) continue;
    if (!CommandLine_GetFieldName(field, name, sizeof(name)) || name[0] == 0) continue;
    if (ShouldPassToChildRestart(name)) WorkflowApp_AppendRestartArguments(field);
  }

  bool attached = SkinFile_Attach(skin);
  if (!attached) {
    char value[kPathSize] = "";
    char resolved[kPathSize] = "";
    if (CommandLine_GetFieldByName(commandLine, kSwitchSkin, value, sizeof(value)) && value[0] != 0 &&
        Path_Resolve(value, resolved, sizeof(resolved))) {
      if (!Path_IsDirectory(resolved) && Executable_IsValid(resolved)) Executable_SetCurrentModuleAppPath(resolved);
      if (resolved[0] != 0) attached = SkinFile_Attach(resolved);
    }
  }
  if (!attached) {
    Log_Error("Failed to load the embedded skin resources");
    g_startFailed = true;
    AppRemove();
    return false;
  }
  void* config = nullptr;
  WorkflowApp_GetConfigHandle(&config);
  // In a release build the developer switch "cef" is ignored by the skin's configuration too.
  SkinApp_SetCEFSwitchHonoured(Host_DeveloperSwitchesHonoured());
  bool loaded = SkinApp_LoadConfig(config);
  bool isElevated = false;
  if (IsSwitchField(commandLine, kSwitchElevated) && Platform_IsElevated(&isElevated) && !isElevated) {
    Log_Error("Failed to restart this application with elevated privileges");
    g_startFailed = true;
    AppRemove();
    return false;
  }
  if (!loaded) {
    // A restart the configuration asked for is no failure; anything else is.
    bool restart = false;
    WorkflowApp_GetRestart(&restart);
    if (!restart) g_startFailed = true;
    AppRemove();
    return false;
  }
  StartServices(kModuleServices);

  bool devEmbedded = Host_DeveloperSwitchesHonoured() && IsSwitchField(commandLine, kSwitchCef);
  bool devTools = Host_DeveloperSwitchesHonoured() && IsSwitchField(commandLine, kSwitchDevTools);
  switch (g_role) {
    case kHostRoleCrashReporter:
      return Host_RunCrashReporterRole(commandLine);
    case kHostRoleWorker:
    case kHostRoleSelfUpdater:
      // A both-roles process stops before it starts any content service.
      if (!Host_CheckSelfUpdateSwitches(commandLine)) return Fail();
      if (!StartService(kCrashReportService)) return Fail();
      if (!InitContent(true, false)) return Fail();
      if (g_role == kHostRoleSelfUpdater && !StartSelfUpdate()) return Fail();
      return SkinApp_Start(false) || Fail();
    case kHostRoleInteractive:
      return StartInteractive(devEmbedded, devTools);
    case kHostRoleBrowserChild:
      break;
  }
  return Fail();
}

bool Host_RunMessagePump() {
  if (g_role == kHostRoleInteractive) {
    // The engine's loop and the host loop share the thread's default main context: an engine
    // whose pump returns at once (or has none) leaves the host loop to run it.
    WebBrowser_RunMessagePump();
    HostLoop_Run();
    return true;
  }
  if (g_role != kHostRoleWorker && g_role != kHostRoleSelfUpdater) return false;
  bool wasActive = false;
  for (;;) {
    if (g_role == kHostRoleSelfUpdater) {
      bool active = WorkflowApp_IsActive();
      if (active) wasActive = true;
      if (wasActive && !active) break;
    } else if (WorkflowApp_IsDisconnected()) {
      break;
    }
    SkinApp_ProcessWebServer();
    WorkflowApp_Process();
    WorkflowApp_Wait(1);
  }
  return true;
}

bool Host_GetExitCode(int32_t* code) {
  if (code == nullptr) Debug_Assert(false, "Pointer is NULL");
  *code = 1;
  // An engine sub-process ends with the code the engine gave it.
  if (g_role == kHostRoleBrowserChild && IsServiceStarted("BrowserChild")) {
    *code = Debug_ExitCode();
    return true;
  }
  if (!IsServiceStarted("WorkflowApp")) return true;
  WorkflowApp_GetExitCode(code);
  if (*code == 0 && g_startFailed) *code = 1;
  return true;
}

bool Host_Remove() {
  if (IsServiceStarted("EventQueue")) {
    while (!EventQueue_Flush(nullptr)) {
    }
  }
  if (g_role != kHostRoleBrowserChild) AppRemove();
  StopServices();
  WriteCallLog();
  return true;
}

bool Host_IsRunning() { return SkinApp_IsRunning(); }

bool Host_Shutdown() {
  SkinApp_SetShutdown(true);
  return true;
}

bool Host_Process() {
  Platform_SingletonReadData();
  WorkflowApp_Process();
  WorkflowManager_Process();
  if (SkinApp_Process()) return true;
  WebBrowser_QuitMessagePump();
  return false;
}

bool Host_PlatformRestart(const char* path, const char* arguments, int32_t mode) {
  void* process = nullptr;
  if (path == nullptr || path[0] == 0 || !Process_Create(&process)) return false;
  Process_SetApplicationName(process, path);
  Process_SetArguments(process, arguments != nullptr ? arguments : "");
  Process_SetShowWindow(process, true);
  Process_SetElevationRights(process, (mode & 1) != 0 ? 1 : 2);
  bool launched = Process_Launch(process);
  Process_Release(&process);
  return launched;
}

bool Host_PlatformImplode(const char* path) {
  // Only the program's own file goes: a path that names anything else is refused.
  char program[kPathSize] = "";
  Platform_GetModuleFilename(nullptr, program, sizeof(program));
  if (path == nullptr || program[0] == 0 || strcmp(path, program) != 0) {
    Log_Error("Implode refused: %s is not this program", path != nullptr ? path : "");
    return false;
  }
  return unlink(path) == 0;
}

bool Host_FormOpenSwitch(const char* url, char* out, int32_t size) {
  if (out == nullptr || size <= 0) return false;
  out[0] = 0;
  if (url == nullptr) return false;
  // Every byte that could end the value or start another field travels percent-encoded, so the
  // URL stays one value whatever it holds.
  std::string field = std::string("--") + kSwitchOpen + "=";
  static const char kHex[] = "0123456789ABCDEF";
  for (const char* at = url; *at != 0; at++) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte <= 0x20 || byte >= 0x7F || strchr("\"'\\`$%", byte) != nullptr) {
      field += '%';
      field += kHex[byte >> 4];
      field += kHex[byte & 15];
    } else {
      field += static_cast<char>(byte);
    }
  }
  if (static_cast<int32_t>(field.size()) >= size) return false;
  memcpy(out, field.c_str(), field.size() + 1);
  return true;
}

bool Host_PrepareArguments(int32_t argc, char** argv, std::vector<std::string>* out) {
  out->clear();
  bool opened = false;
  for (int32_t index = 0; index < argc; index++) {
    std::string argument = argv[index] != nullptr ? argv[index] : "";
    std::string url;
    std::string prefix = std::string("--") + kSwitchOpen + "=";
    if (index > 0 && argument.rfind("--", 0) != 0 && argument.find(':') != std::string::npos) {
      url = argument;  // a URL handed over by the desktop's scheme handler
    } else if (index > 0 && strncasecmp(argument.c_str(), prefix.c_str(), prefix.size()) == 0) {
      url = argument.substr(prefix.size());
    } else {
      out->push_back(argument);
      continue;
    }
    if (opened) continue;  // one URL per start
    char field[kCommandLineSize] = "";
    if (!Host_FormOpenSwitch(url.c_str(), field, sizeof(field))) continue;
    out->push_back(field);
    opened = true;
  }
  return true;
}

HostArguments::HostArguments(int argc, char** argv) {
  Host_PrepareArguments(argc, argv, &prepared_);
  for (std::string& argument : prepared_) pointers_.push_back(argument.data());
  pointers_.push_back(nullptr);
  Arguments_Init(static_cast<int32_t>(prepared_.size()), pointers_.data());
  Executable_Init();
}

HostArguments::~HostArguments() {
  Executable_Remove();
  Arguments_Remove();
}

int Host_Main(int argc, char** argv) {
  HostArguments arguments(argc, argv);
  int32_t code = 0;
  if (Host_Init("", 0)) Host_RunMessagePump();
  Host_GetExitCode(&code);
  Host_Remove();
  return code;
}

HostRole Host_GetRole() { return g_role; }

const std::vector<std::string>& Host_GetCallLog() { return g_callLog; }
