// The skin application: the process-wide owner of the skin's application configuration, the
// single-instance guard, the list of open skin windows, the content URL and the pages' data store.
//
// States (SkinAppState) and the function behind each edge:
//   NONE --SkinApp_Init--> INIT --SkinApp_StartWebServer--> STARTSERVER --server runs (SkinApp_Process)-->
//   WAITFORSTART --SkinApp_Start--> RUNNING --last window gone (SkinApp_Process)--> DONE;
//   INIT --SkinApp_Start(false)--> RUNNING; any --SkinApp_Remove--> NONE.
//
// Skin windows and the content services live in modules above or beside this one; they are reached
// through the tables below, which those modules fill at start-up. An empty slot is never taken as
// success: the operation fails and says which slot is missing. Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct CertStoreInterfaceStruct;

constexpr ClassTag kSkinAppTag = 0x5A1BA9B1;
constexpr ClassTag kSkinAppWindowNodeTag = 0x5A1BD0DE;

enum SkinAppState : int32_t {
  SKINAPP_STATE_NONE = 0,
  SKINAPP_STATE_INIT = 1,
  SKINAPP_STATE_STARTSERVER = 2,
  SKINAPP_STATE_WAITFORSTART = 3,
  SKINAPP_STATE_RUNNING = 4,
  SKINAPP_STATE_DONE = 5,
};

constexpr int32_t kSkinAppNameSize = 320;
constexpr int32_t kSkinAppContentUrlSize = 48;
constexpr int32_t kSkinAppContentUrlRandomBytes = 20;
constexpr int32_t kSkinAppLocalStoragePathSize = 1024;
constexpr int32_t kSkinAppDevServerSize = 8192;
constexpr int32_t kSkinAppWindowUrlQuerySize = 320;
constexpr int32_t kSkinAppRestartSwitchesSize = 120;
// The single-instance message: compact JSON of at most this many bytes (a terminator follows).
constexpr int32_t kSkinAppSingleInstanceMessageLimit = 4095;
constexpr int32_t kSkinAppWebServerStartSeconds = 30;
constexpr const char kSkinAppBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// ---- Tables the higher floors fill ----------------------------------------------------------

// Skin windows (the window module). A window handle is reference counted by its module.
struct SkinAppWindowInterface {
  bool (*Init)(const char* applicationName);
  bool (*Remove)();
  // Brings a window of an already running instance to the front; true when one was found.
  bool (*Locate)();
  bool (*Create)(void** window);
  bool (*LoadConfig)(void* window, void* config);
  bool (*GetInstanceId)(void* window, char* buffer, int32_t size);
  // False once the window has finished; the application then releases it.
  bool (*Process)(void* window);
  bool (*Close)(void* window);
  int32_t (*Release)(void** window);
};
// Copies the table; null empties every slot.
bool SkinApp_SetWindowInterface(const SkinAppWindowInterface* table);

typedef bool (*SkinAppListenChangedFunction)(void* user);

// The serving of skin content: the loopback web server, the content handler and the in-process
// request pool. Installed before SkinApp_Init, which creates the web server.
struct SkinAppContentInterface {
  bool (*WebServerCreate)(void** server);
  bool (*WebServerDelete)(void** server);
  bool (*WebServerStart)(void* server);
  bool (*WebServerStop)(void* server);
  bool (*WebServerProcess)(void* server);
  bool (*WebServerIsRunning)(void* server);
  bool (*WebServerIsOn)(void* server);
  bool (*WebServerGetUseThread)(void* server);
  bool (*WebServerSetUseThread)(void* server, bool useThread);
  bool (*WebServerSetEnableChildAccess)(void* server, int32_t depth);
  // "http://%ipv4:%d/" once the server listens; false before.
  bool (*WebServerGetAddressPath)(void* server, char* buffer, int32_t size);
  bool (*WebServerSetExternallyAccessiblePaths)(void* server, void* paths);
  bool (*WebServerResetListenPorts)(void* server);
  bool (*WebServerAddListenPort)(void* server, int32_t port);
  void* (*WebServerGetFilterHandle)(void* server);
  bool (*WebServerSetListenChangedCallback)(void* server, void* user, SkinAppListenChangedFunction function);
  bool (*HandlerSetSkinWebServerConfigHandle)(void* config);
  bool (*RequestPoolStart)();
  bool (*RequestPoolStop)();
};
bool SkinApp_SetContentInterface(const SkinAppContentInterface* table);

// The workflow application's restart request and data-store certificate store.
struct SkinAppWorkflowAppInterface {
  bool (*SetRestart)(bool restart);
  bool (*SetRestartElevated)(bool elevated);
  bool (*SetRestartPath)(const char* path);
  bool (*SetRestartArguments)(const char* text);
  bool (*AppendRestartArguments)(const char* text);
  // With a reference added; given back through DataStoreReleaseCertStore.
  CertStoreInterfaceStruct* (*DataStoreGetCertStore)();
  bool (*DataStoreReleaseCertStore)(CertStoreInterfaceStruct** store);
};
bool SkinApp_SetWorkflowAppInterface(const SkinAppWorkflowAppInterface* table);

// The reader of the program's embedded data store (default: the executable's own).
typedef bool (*SkinAppDataStoreGetFunction)(const char* path, char** buffer, int32_t* length);
typedef bool (*SkinAppDataStoreReleaseFunction)(const char* path, char** buffer, int32_t* length);
// Null restores the default pair.
bool SkinApp_SetDataStoreReader(SkinAppDataStoreGetFunction get, SkinAppDataStoreReleaseFunction release);

// ---- Life ------------------------------------------------------------------------------------

bool SkinApp_Init();
// Reads "app.json" (preferred) or "app.yaml" from the attached skin and applies its start-up
// requirements; false refuses start-up (see the host).
bool SkinApp_LoadConfig(void* configHandle);
bool SkinApp_Start(bool startServer);
// Whether the skin application goes on.
bool SkinApp_Process();
bool SkinApp_ProcessWebServer();
bool SkinApp_Remove();
bool SkinApp_IsInit();
// The state is neither NONE nor DONE.
bool SkinApp_IsRunning();
int32_t SkinApp_GetState();
bool SkinApp_SetShutdown(bool shutdown);
bool SkinApp_GetInstanceId(char* buffer, int32_t size);

// ---- Configuration ---------------------------------------------------------------------------

// Called with the root of the loaded application configuration; the host merges it into the
// workflow application's configuration.
typedef bool (*SkinAppConfigLoadedFunction)(void* user, void* configDictionary);
bool SkinApp_SetConfigLoadedCallback(void* user, SkinAppConfigLoadedFunction function);
bool SkinApp_GetCEFEnabled();
// Whether the switch "cef" turns CEF on as "cef.enabled" does (the default). A release host turns it
// off: there the switch is a developer switch and has no effect.
bool SkinApp_SetCEFSwitchHonoured(bool honoured);
bool SkinApp_GetCEFNativeFallback(bool* fallback);
bool SkinApp_SetAllowMultipleInstancesEnabled(bool enabled);
bool SkinApp_SetAllowMultipleWindows(bool allow);

// ---- Single instance -------------------------------------------------------------------------

// Asked when another instance holds the mark: hands this start's command line to it.
typedef bool (*SkinAppInformRunningInstanceFunction)();
// True when this process may go on as the application's instance.
bool SkinApp_CheckForSingleInstance(SkinAppInformRunningInstanceFunction informRunningInstance);
// Sends {"args": [the texts of argsList]} to the running instance as compact JSON. A message longer
// than kSkinAppSingleInstanceMessageLimit bytes is refused whole (WARNING, false): a cut message
// would reach the running instance as broken JSON.
bool SkinApp_SendSingleInstanceMessage(void* argsList);
// The mark's data callback: a message that is whole UTF-8 and parses as a JSON object is fired as
// SkinApp.NewCommandLine; anything else is refused with a WARNING.
bool SkinApp_OnNewInstanceDataReceived(void* user, const void* data, int32_t length);

// ---- Windows ---------------------------------------------------------------------------------

bool SkinApp_OpenWindow(const char* configPath, char* windowId, int32_t size);
bool SkinApp_OpenWindowWithConfig(void* config, char* windowId, int32_t size);
bool SkinApp_OpenWindowWithUrl(const char* url, char* windowId, int32_t size);
bool SkinApp_IsMainWindow(const char* windowId);
typedef bool (*SkinAppEnumerateWindowFunction)(void* user, void* window);
bool SkinApp_EnumerateWindows(void* user, SkinAppEnumerateWindowFunction function);
int32_t SkinApp_GetWindowCount();
bool SkinApp_CloseAllWindows();
bool SkinApp_GetWindowUrl(void* windowConfig, const char* windowId, char* url, int32_t size);

// ---- Content ---------------------------------------------------------------------------------

const char* SkinApp_GetContentUrl();
bool SkinApp_IsContentUrl(const char* url);
const char* SkinApp_GetDevServer();
bool SkinApp_IsDevServer(const char* url);
bool SkinApp_ExpandKey(void* user, const char* name, const char* arguments, char* buffer, int32_t capacity);
bool SkinApp_ExpandString(const char* text, char* out, int32_t size);
bool SkinApp_LocalizeString(const char* text, char* out, int32_t size);
bool SkinApp_GetLanguage(char* out, int32_t size);
bool SkinApp_SetLanguage(const char* language);
bool SkinApp_GetCountry(char* out, int32_t size);
bool SkinApp_SetCountry(const char* country);

// ---- Web server ------------------------------------------------------------------------------

bool SkinApp_StartWebServer(bool wait);
bool SkinApp_StopWebServer();
bool SkinApp_WebServerSetUseThread(bool useThread);
bool SkinApp_WebServerSetEnableChildAccess(int32_t depth);
bool SkinApp_WebServerIsOn();
void* SkinApp_WebServerGetFilterHandle();
bool SkinApp_WebServerSetListenChangedCallback(void* user, SkinAppListenChangedFunction function);

// ---- Data store ------------------------------------------------------------------------------

bool SkinApp_ShouldAuthenticateDataStore();
// Decodes the data store as a JWS into json's dictionary, the claims "exp" and "nbf" checked.
bool SkinApp_AuthenticateDataStore(void* json, const char* data, int32_t length);
bool SkinApp_AuthenticateDataStoreWithKeyStore(void* json, const char* data, int32_t length, const char* keyStoreName);
// The data store for pages in a new zero-terminated buffer.
bool SkinApp_GetDataStore(char** buffer, int32_t* length);
bool SkinApp_ReleaseDataStore(char** buffer, int32_t* length);

// ---- Local storage ---------------------------------------------------------------------------

bool SkinApp_CreateLocalStorage();
bool SkinApp_RemoveLocalStorage();
bool SkinApp_SetRemoveLocalStorage(bool remove);
bool SkinApp_GetRemoveLocalStorage(bool* remove);

// ---- Handlers given to other modules ---------------------------------------------------------

bool SkinApp_Notification_OnWorkflowAppShutdown(void* user, const char* type, const char* notification,
                                                const char* sender, void* info);
bool SkinApp_L10NLoadCallback(void* user, const char* name, void* dictionary);
void SkinApp_EventQueue_CloseAllWindows(void* instance, void* payload);
