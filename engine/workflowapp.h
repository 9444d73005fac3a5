// The workflow application: the process-wide service object of the engine. It starts and stops the
// services below it, pumps them on every main-loop tick, publishes the bandwidth status, keeps
// which task runs in which workflow, carries graceful shutdown and restart requests, and holds the
// application configuration with its macros, certificate stores and verified interop loading.
//
// Life: absent -> running (WorkflowApp_InitMinimal) -> shutting down (first WorkflowApp.Shutdown)
// -> absent (WorkflowApp_RemoveMinimal). Shutting down never clears while the singleton lives.
// A query that needs the singleton and finds none aborts ("Pointer is NULL"), except those whose
// comment gives an answer without it. Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/meterrw.h"

struct CertStoreInterfaceStruct;

constexpr ClassTag kWorkflowAppTag = 0xA824B96A;
constexpr ClassTag kWorkflowAppInteropLoadTag = 0x7ED64F45;
constexpr const char* kWorkflowAppVersion = "7.1.46";
constexpr int32_t kWorkflowAppRestartPathSize = 1024;
constexpr int32_t kWorkflowAppRestartArgumentsSize = 4096;

// ---- Slots the higher engine modules fill before start-up ------------------------------------

// The notification end point (the link between the host and its elevated worker) and the workflow
// runs live in modules of their own. While a slot is empty the application has no end point, no
// run is counted as running and the pump skips the end point's turn.
struct WorkflowAppLinkInterface {
  bool (*EndPointCreate)(void** endPoint, bool worker);
  bool (*EndPointStart)(void* endPoint);
  bool (*EndPointStop)(void* endPoint);
  bool (*EndPointDelete)(void** endPoint);
  bool (*EndPointAddEndPoint)(void* endPoint, const char* url);
  // The worker's way to the host's URL: its switch "wfendpoint" names the descriptor to read it
  // from (commandLine null: the process's own), waiting at most timeoutMs.
  bool (*EndPointReadSwitchURL)(const char* commandLine, int32_t timeoutMs, char* out, int32_t size);
  bool (*EndPointGetInstanceId)(void* endPoint, char* buffer, int32_t capacity);
  bool (*EndPointProcess)();
  bool (*RunInit)();
  bool (*RunRemove)();
  bool (*RunSetEndPoint)(void* endPoint);
  int32_t (*RunGetRunningCount)();
};
// The copy is kept; null empties every slot.
bool WorkflowApp_SetLinkInterface(const WorkflowAppLinkInterface* table);

// Test hook: called with the name of each service just before the pump gives it its turn
// ("Status", "InteropLoads", "EventQueue", "IOWorker", "Meter", "WebCache", "NotificationCenter",
// "Interop", "NotificationEndPoint", "Analytics", "Disconnect"); null removes it.
typedef void (*WorkflowAppPumpProbe)(void* user, const char* service);
bool WorkflowApp_SetPumpProbe(void* user, WorkflowAppPumpProbe probe);
// Test hook: the wall clock (seconds since 1970) log expiry compares creation times with; null
// restores Time_GetCurrentEncoded.
bool WorkflowApp_SetWallClockHook(double (*clock)());

// ---- Life cycle -----------------------------------------------------------------------------

bool WorkflowApp_InitMinimal(const char* commandLine);
bool WorkflowApp_RemoveMinimal();
// The engine used as a library without the host: starts (and stops) every service below the
// application in the host's order, then the application itself.
bool WorkflowApp_Init(const char* name, uint32_t debugFlags);
bool WorkflowApp_Remove(int32_t* exitCode);
// Registers the core script classes' interop module under this program's file name (once).
bool WorkflowApp_InitInterop();
bool WorkflowApp_IsInitialized();
bool WorkflowApp_Process();
bool WorkflowApp_Wait(int32_t milliseconds);

// The host's own request handler pair (its skin request pool); both or neither.
typedef bool (*WorkflowAppWebRequestFunction)(void* request);
bool WorkflowApp_SetWebRequestHandler(WorkflowAppWebRequestFunction add, WorkflowAppWebRequestFunction remove);
bool WorkflowApp_WebRequestAdd(void* request);
bool WorkflowApp_WebRequestRemove(void* request);

// ---- Roles and state ------------------------------------------------------------------------

// Whether the application shuts down: only tasks under "unload" may then start sub-tasks. The
// setter is for tests and for engine modules that run without the singleton.
bool WorkflowApp_SetShuttingDown(bool shuttingDown);
bool WorkflowApp_IsShuttingDown();
// The role of the process: the elevated workflow worker (until start-up, whether the command line
// has the switch "wfworker") and the self-updater (false until set).
bool WorkflowApp_SetWorker(bool worker);
bool WorkflowApp_IsWorker();
bool WorkflowApp_SetSelfUpdate(bool selfUpdate);
bool WorkflowApp_IsSelfUpdate();
// True without the singleton.
bool WorkflowApp_IsDisconnected();
bool WorkflowApp_IsActive();
// At least one running task whose name is not "global".
bool WorkflowApp_IsBusy();
bool WorkflowApp_IsElevated();
bool WorkflowApp_GetInstanceId(char* buffer, int32_t capacity);
// The application's task-type list (searched after a workflow's own); null until one is set.
bool WorkflowApp_SetTaskTypeListHandle(void* list);
void* WorkflowApp_GetTaskTypeListHandle();
bool WorkflowApp_GetTaskTypeListHandle(void** list);
bool WorkflowApp_SetVerbose(bool verbose);
bool WorkflowApp_GetVerbose();
bool WorkflowApp_GetVerbose(bool* verbose);
bool WorkflowApp_GetStartTime(double* seconds);
bool WorkflowApp_GetRunningTime(double* seconds);
bool WorkflowApp_GetCurrentTime(double* seconds);

// ---- Task and workflow bookkeeping ----------------------------------------------------------

// By ids, from the Task.Start, WorkflowRun.Run and WorkflowEvent.Complete notifications.
bool WorkflowApp_IsTaskInWorkflow(const char* taskId, const char* workflowId, bool traverse);
bool WorkflowApp_IsWorkflowInWorkflow(const char* workflowId, const char* containerId);
bool WorkflowApp_IsWorkflowRemote(const char* workflowId);
bool WorkflowApp_GetRootWorkflow(const char* workflowId, char* buffer, int32_t capacity);
bool WorkflowApp_GetRemoteWorkflow(const char* workflowId, char* buffer, int32_t capacity);
bool WorkflowApp_PrintState();
// The workflow the task runs in; with traverse, the top-level one: the outermost workflow reached
// through the workflow-run tasks that started it, never the "Global" sender of the top-level run.
// False, and the buffer left as it was, when the task is unknown.
bool WorkflowApp_GetWorkflowByTaskId(const char* taskId, bool traverse, char* buffer, int32_t capacity);
// The workflow-handle forms the workflow object asks. Without the singleton only the workflow's own
// task list is known, so a nested lookup finds what a direct one finds.
bool WorkflowApp_IsTaskInWorkflow(void* workflow, const char* taskId, bool nested);
bool WorkflowApp_IsWorkflowInWorkflow(const char* workflowId, void* workflow);

// ---- Restart, removal and exit --------------------------------------------------------------

bool WorkflowApp_SetRestart(bool restart);
bool WorkflowApp_GetRestart(bool* restart);
bool WorkflowApp_SetRestartElevated(bool elevated);
bool WorkflowApp_GetRestartElevated(bool* elevated);
bool WorkflowApp_SetRestartPath(const char* path);
bool WorkflowApp_GetRestartPath(char* buffer, int32_t capacity);
bool WorkflowApp_SetRestartArguments(const char* text);
bool WorkflowApp_GetRestartArguments(char* buffer, int32_t capacity);
bool WorkflowApp_AppendRestartArguments(const char* text);
bool WorkflowApp_SetImplodePath(const char* path);
bool WorkflowApp_GetImplodePath(char* buffer, int32_t capacity);
bool WorkflowApp_Implode();
bool WorkflowApp_SetExitCode(int32_t code);
bool WorkflowApp_GetExitCode(int32_t* code);
// Whether product tasks keep the machine awake while they run (the manager's pump asks); on by
// default.
bool WorkflowApp_SetPreventSystemShutdown(bool prevent);
bool WorkflowApp_GetPreventSystemShutdown(bool* prevent);
bool WorkflowApp_SetSecurityEnabled(bool enabled);
bool WorkflowApp_GetSecurityEnabled(bool* enabled);

// ---- Command line and debugging (the process command line) ----------------------------------

bool WorkflowApp_GetCommandFieldCount(int32_t* count);
bool WorkflowApp_IsCommandFieldSet(const char* name);
bool WorkflowApp_GetCommandFieldByName(const char* name, char* buffer, int32_t capacity);
bool WorkflowApp_GetCommandField(int32_t index, char* buffer, int32_t capacity);
bool WorkflowApp_GetCommandLine(char* buffer, int32_t capacity);
bool WorkflowApp_GetDebugFilename(char* buffer, int32_t capacity);
bool WorkflowApp_GetDebugFlags(uint32_t* flags);
bool WorkflowApp_SetDebugLogging(const char* filename, uint32_t flags);
bool WorkflowApp_Log(const char* text);
bool WorkflowApp_ConvertToEntitizedString(const char* text, char* buffer, int32_t capacity);
bool WorkflowApp_ConvertFromEntitizedString(const char* text, char* buffer, int32_t capacity);
[[noreturn]] void WorkflowApp_Crash();

// ---- Meters, crash events, status -----------------------------------------------------------

bool WorkflowApp_GetLocalMeterRWHandle(MeterRW* meter);
bool WorkflowApp_GetRemoteMeterRWHandle(MeterRW* meter);
bool WorkflowApp_SetLocalReadBandwidth(int32_t limit);
bool WorkflowApp_SetLocalWriteBandwidth(int32_t limit);
bool WorkflowApp_SetRemoteReadBandwidth(int32_t limit);
bool WorkflowApp_SetRemoteWriteBandwidth(int32_t limit);
bool WorkflowApp_GetLocalReadBandwidth(int32_t* limit);
bool WorkflowApp_GetLocalWriteBandwidth(int32_t* limit);
bool WorkflowApp_GetRemoteReadBandwidth(int32_t* limit);
bool WorkflowApp_GetRemoteWriteBandwidth(int32_t* limit);
// The sixteen meter values of the status, in their order.
bool WorkflowApp_Dump(void* dictionary);
bool WorkflowApp_FillCrashEvent(const char* format, void* event, void* info);
bool WorkflowApp_SendCrashEvent(const char* format, void* info);
bool WorkflowApp_SendCrashEventInterop(const char* format, const char* infoJson);
bool WorkflowApp_ExpireLogs();
bool WorkflowApp_Add(const char* url);
bool WorkflowApp_AddRegistry();

// ---- Configuration --------------------------------------------------------------------------

bool WorkflowApp_GetConfigHandle(void** config);
bool WorkflowApp_GetConfig(const char* path, const char* defaultValue, char* buffer, int32_t capacity);
bool WorkflowApp_GetConfigBoolean(const char* path, bool defaultValue, bool* value);
// Settings that name certificate stores, thumbprints or keys ("keyStores", "thumbprintStores",
// "certificateStores") are taken only from a document that authenticated under the current trust
// rules: while trust checking is on, a document given with authenticated false has them dropped
// (logged) before anything of it is applied. A file is never taken as authenticated.
bool WorkflowApp_LoadConfigFromFile(const char* path);
bool WorkflowApp_LoadConfigFromDictionary(void* dictionary, bool authenticated);
// A configuration document signed as a JSON web signature: its payload is applied as authenticated
// when the signature verifies against the named certificate stores ("app" when empty); false, and
// nothing applied, otherwise.
bool WorkflowApp_LoadConfigFromJws(const char* signature, const char* storeNames);

// ---- Macros and expansion -------------------------------------------------------------------

bool WorkflowApp_AddMacro(const char* name, const char* value);
bool WorkflowApp_GetMacroDictionaryHandle(void** macros);
bool WorkflowApp_ExpandString(const char* text, char* buffer, int32_t capacity);
bool WorkflowApp_ExpandDictionary(void* dictionary);
// The application's resolver of {key} names, the last one a workflow asks.
bool WorkflowApp_ExpandKey(void* user, const char* name, const char* arguments, char* buffer, int32_t capacity);
bool WorkflowApp_AddHostname(const char* list);

// ---- Stores and signatures ------------------------------------------------------------------

bool WorkflowApp_KeyStoreAdd(const char* name, const char* keyText);
bool WorkflowApp_CertStoreAdd(const char* name, bool removable, void* dictionary);
bool WorkflowApp_KeyStoreRemove(const char* name);
bool WorkflowApp_CertStoreRemove(const char* name);
bool WorkflowApp_AppSetCertStores(void* names);
bool WorkflowApp_InteropSetCertStores(void* names);
bool WorkflowApp_DataStoreSetCertStores(void* names);
bool WorkflowApp_WebGetSetCertStores(void* names);
CertStoreInterfaceStruct* WorkflowApp_InteropGetCertStore();
CertStoreInterfaceStruct* WorkflowApp_DataStoreGetCertStore();
bool WorkflowApp_InteropReleaseCertStore(CertStoreInterfaceStruct** store);
bool WorkflowApp_DataStoreReleaseCertStore(CertStoreInterfaceStruct** store);
// The named stores (comma list; "app" when empty; an unknown name stands as an empty store, logged)
// are asked as one list, so one store's distrust of a certificate holds for all. A list hands out
// no key bytes, so each key store among them is also asked on its own for a keyed signature.
bool WorkflowApp_JwsVerifyCertStore(const char* signature, const char* storeNames);
bool WorkflowApp_JwsVerifyKeyStore(const char* signature, const char* storeNames);
bool WorkflowApp_JwsVerifyKey(const char* signature, const char* keyText);

// ---- Interop libraries ----------------------------------------------------------------------

// Opens the library once, checks its signature against the interop store through that descriptor
// and, when it passes, loads the very file that was checked (never the path again). Interop.Load
// reports the outcome. True once the check has started.
bool WorkflowApp_LoadInterop(const char* name, const char* path);
bool WorkflowApp_UnloadInterop(const char* name, const char* path);
