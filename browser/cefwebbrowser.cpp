// Start-up and shut-down of the CEF engine for the host, in the browser process or in one of the
// engine's sub-processes, and the engine's slots of the browser facade.
#include "browser/cefwebbrowser.h"

#include <atomic>

#include "browser/cefapp.h"
#include "browser/cefbrowserview.h"
#include "browser/cefloader.h"
#include "browser/resourceloader.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/str.h"
#include "engine/workflowapp.h"

namespace {

constexpr int32_t kMacroSize = 120;
constexpr int32_t kSettingSize = 320;

// Atomic, so a replacement from another thread and the read at start-up do not race.
std::atomic<CEFSchemeHandlerRegistration> g_schemeRegistration{SchemeHandlerFactory_Register};

// The engine starts its sub-processes with a "type" switch, and the browser process has none.
bool IsSubprocess() { return CommandLine_IsFieldSet(nullptr, "type"); }

// Publishes the loaded library's version parts as workflow macros: three parts for the host
// version, the first part alone for the major version, and all four for the engine version.
void AddVersionMacros() {
  const CEFFunctions& cef = CEF();
  char text[kMacroSize];
  WorkflowApp_AddMacro("host", "CEF");
  String_Print(text, sizeof(text), "%d.%d.%d", cef.cef_version_info(0), cef.cef_version_info(1), cef.cef_version_info(2));
  WorkflowApp_AddMacro("hostVersion", text);
  String_Print(text, sizeof(text), "%d", cef.cef_version_info(0));
  WorkflowApp_AddMacro("hostMajorVersion", text);
  String_Print(text, sizeof(text), "%d.%d.%d.%d", cef.cef_version_info(0), cef.cef_version_info(1),
               cef.cef_version_info(2), cef.cef_version_info(3));
  WorkflowApp_AddMacro("hostEngineVersion", text);
}

// A configured text, macro-expanded; set on the engine string only when not empty.
bool SetExpandedSetting(const char* key, cef_string_t* out, char* expanded, int32_t size) {
  char raw[kSettingSize] = "";
  expanded[0] = 0;
  WorkflowApp_GetConfig(key, "", raw, sizeof(raw));
  WorkflowApp_ExpandString(raw, expanded, size);
  if (expanded[0] == 0) return false;
  CEFString_Set(out, expanded);
  return true;
}

// Fills the caller's zeroed settings; the strings set here must be freed with ClearSettings once
// initialisation is over.
void FillSettings(cef_settings_t* settings) {
  settings->size = sizeof(cef_settings_t);
  settings->no_sandbox = 0;
  bool flag = false;
  WorkflowApp_GetConfigBoolean("cef.offscreenRender", false, &flag);
  settings->windowless_rendering_enabled = flag;
  char userAgent[kSettingSize], cachePath[kSettingSize];
  bool hasUserAgent = SetExpandedSetting("cef.userAgent", &settings->user_agent, userAgent, sizeof(userAgent));
  bool hasCachePath = SetExpandedSetting("cef.cachePath", &settings->cache_path, cachePath, sizeof(cachePath));
  flag = false;
  WorkflowApp_GetConfigBoolean("cef.persistSessionCookies", false, &flag);
  settings->persist_session_cookies = flag;
  settings->log_severity = 99;
  CEFString_Set(&settings->accept_language_list, "zz");
  bool allowMultiple = false;
  WorkflowApp_GetConfigBoolean("allowMultiple", false, &allowMultiple);
  // Only warns; the configured cache path is still used.
  if (hasCachePath && allowMultiple) Log_Warning("Manually setting cache path is incompatible with multiple instances");
  if (hasUserAgent) Log_Debug("CEF UserAgent: %s", userAgent);
}

// Frees the three strings that FillSettings may have set.
void ClearSettings(cef_settings_t* settings) {
  CEFString_Clear(&settings->user_agent);
  CEFString_Clear(&settings->cache_path);
  CEFString_Clear(&settings->accept_language_list);
}

// Registration runs only when the configuration exists and holds a "cef" dictionary; otherwise it
// returns quietly. The registration receives the whole configuration, not just that entry.
void RegisterSchemeHandlers() {
  void* config = nullptr;
  DictionaryType type{};
  if (!WorkflowApp_GetConfigHandle(&config) || config == nullptr) return;
  if (!Dictionary_GetTypeByKey(config, "cef", &type) || type != kDictionaryTypeDictionary) return;
  CEFSchemeHandlerRegistration registration = g_schemeRegistration.load();
  if (registration == nullptr) {
    Log_Error("No scheme handler factory for CEF: skin requests go to the engine's network stack");
    return;
  }
  registration(config);
}

}  // namespace

// Loads the library, using the sub-process loader in a sub-process, checks its API hash, fills the
// settings, then runs the process's role.
bool CEFWebBrowser_Init(const char* frameworkPath) {
  cef_main_args_t mainArgs{};
  int32_t argc = 0;
  char** argv = nullptr;
  Arguments_Get(&argc, &argv);
  mainArgs.argc = argc;
  mainArgs.argv = argv;
  bool subprocess = IsSubprocess();
  bool loaded = subprocess ? CEFLoader_LoadForSubprocess(frameworkPath) : CEFLoader_Load(frameworkPath != nullptr ? frameworkPath : "");
  if (!loaded) {
    Log_Error("Failed to load CEF library");
    return false;
  }
  const CEFFunctions& cef = CEF();
  // A hash mismatch is only logged, and start-up goes on.
  if (!String_CompareWithoutCase(cef.cef_api_hash(0), kCEFRequiredApiHash))
    Log_Error("CEF library is incompatible with required one");
  Log_Info("CEF %s", kCEFRequiredVersionText);
  // The macros are added only in the browser process.
  if (!subprocess) AddVersionMacros();

  cef_settings_t settings{};
  FillSettings(&settings);
  // The reference taken here is given back on every return; the engine adopts the ones passed.
  cef_app_t* app = CEFApp_Get();
  // The reference held by this function for its own use, released before returning.
  app->base.add_ref(&app->base);
  bool result = false;
  // One reference is handed over with the app to cef_execute_process.
  app->base.add_ref(&app->base);
  // The engine answers -1 in the browser process. Any other value means a sub-process has run to
  // its end; its code becomes the exit code, and Init answers false.
  int exitCode = cef.cef_execute_process(&mainArgs, app, nullptr);
  if (exitCode != -1) {
    Debug_SetExitCode(exitCode);
    Log_Error("Exit Code - %d (CEF)", exitCode);
  } else {
    // A further reference is handed over to cef_initialize.
    app->base.add_ref(&app->base);
    if (!cef.cef_initialize(&mainArgs, &settings, app, nullptr)) {
      Log_Error("Failed to initialize CEF");
    } else {
      // Scheme handlers are registered only once the engine is up.
      RegisterSchemeHandlers();
      result = true;
    }
  }
  // The settings strings are freed on every path.
  ClearSettings(&settings);
  app->base.release(&app->base);
  return result;
}

// Answers true at once when the library was never loaded. Scheme factories are cleared in every
// process, but only the browser process shuts the engine down.
bool CEFWebBrowser_Remove() {
  if (!CEFLoader_IsLoaded()) return true;
  CEF().cef_clear_scheme_handler_factories();
  SchemeHandlerFactory_Remove();
  if (!IsSubprocess()) CEF().cef_shutdown();
  return true;
}

// Blocks in the engine's loop until QuitMessagePump is called.
bool CEFWebBrowser_RunMessagePump() {
  CEF().cef_run_message_loop();
  return true;
}

bool CEFWebBrowser_QuitMessagePump() {
  CEF().cef_quit_message_loop();
  return true;
}

// A null registration is accepted; RegisterSchemeHandlers then logs and skips registration.
bool CEFWebBrowser_SetSchemeHandlerRegistration(CEFSchemeHandlerRegistration registration) {
  g_schemeRegistration = registration;
  return true;
}

namespace {

// Init, Remove and both pump slots are this file's functions.
constexpr WebBrowserInterface kCEFWebBrowserInterface = {
    .Embed = CEFWebBrowser_Embed,
    .CheckEmbed = CEFWebBrowser_CheckEmbed,
    .Unembed = CEFWebBrowser_Unembed,
    .Navigate = CEFWebBrowser_Navigate,
    .NotifyMoveOrResizeStarted = CEFWebBrowser_NotifyMoveOrResizeStarted,
    .Hide = CEFWebBrowser_Hide,
    .Show = CEFWebBrowser_Show,
    .SetSize = CEFWebBrowser_SetSize,
    .SetDPI = CEFWebBrowser_SetDPI,
    .WasHidden = CEFWebBrowser_WasHidden,
    .Invalidate = CEFWebBrowser_Invalidate,
    .SetMouseCursorChangeEnabled = CEFWebBrowser_SetMouseCursorChangeEnabled,
    .IsMouseCursorChangeEnabled = CEFWebBrowser_IsMouseCursorChangeEnabled,
    .SetCursor = CEFWebBrowser_SetCursor,
    .SimulateFocus = CEFWebBrowser_SimulateFocus,
    .SimulateCaptureLost = CEFWebBrowser_SimulateCaptureLost,
    .SimulateKeyDown = CEFWebBrowser_SimulateKeyDown,
    .SimulateKeyUp = CEFWebBrowser_SimulateKeyUp,
    .SimulateCharacter = CEFWebBrowser_SimulateCharacter,
    .SimulateMouseMove = CEFWebBrowser_SimulateMouseMove,
    .SimulateMouseDown = CEFWebBrowser_SimulateMouseDown,
    .SimulateMouseUp = CEFWebBrowser_SimulateMouseUp,
    .SimulateMouseWheel = CEFWebBrowser_SimulateMouseWheel,
    .SimulateUndo = CEFWebBrowser_SimulateUndo,
    .SimulateRedo = CEFWebBrowser_SimulateRedo,
    .SimulateCut = CEFWebBrowser_SimulateCut,
    .SimulateCopy = CEFWebBrowser_SimulateCopy,
    .SimulatePaste = CEFWebBrowser_SimulatePaste,
    .SimulateSelectAll = CEFWebBrowser_SimulateSelectAll,
    .ExecuteScript = CEFWebBrowser_ExecuteScript,
    .SetViewChangeCallback = CEFWebBrowser_SetViewChangeCallback,
    .Create = CEFWebBrowser_Create,
    .Release = CEFWebBrowser_Release,
    .RunMessagePump = CEFWebBrowser_RunMessagePump,
    .QuitMessagePump = CEFWebBrowser_QuitMessagePump,
    .Init = CEFWebBrowser_Init,
    .Remove = CEFWebBrowser_Remove,
};

}  // namespace

// Always hands out the same static table.
bool CEFWebBrowser_GetInterface(const WebBrowserInterface** out) {
  Debug_CheckPointer(out);
  *out = &kCEFWebBrowserInterface;
  return true;
}

bool CEFWebBrowser_SelectInterface(const char* appDirectory, bool nativeFallback,
                                   const WebBrowserInterface* nativeInterface, const WebBrowserInterface** chosen,
                                   char* libraryPath, int32_t size) {
  Debug_CheckPointer(appDirectory);
  Debug_CheckPointer(chosen);
  *chosen = nullptr;
  if (size > 0) libraryPath[0] = 0;
  char folder[1024] = "";
  std::string_view directory = appDirectory;
  String_Print(folder, sizeof(folder), "%s%s%s", appDirectory,
               directory.empty() || directory.back() == '/' ? "" : "/", kCEFFrameworkFolder);
  int32_t major = 0, minor = 0, patch = 0, build = 0;
  char version[kMacroSize] = "";
  bool takeCef = true;
  // An unreadable or empty version leaves major at 0, so takeCef stays true.
  if (Executable_GetProductVersion(folder, version, sizeof(version)) && version[0] != 0) {
    String_DecodeVersion(version, &major, &minor, &patch, &build);
    takeCef = major == 0 || (major == kCEFRequiredMajor && minor == kCEFRequiredMinor);
  }
  char library[1024] = "";
  String_Print(library, sizeof(library), "%s/%s", folder, kCEFFrameworkLibrary);
  // Even a matching version needs the library file to exist.
  if (takeCef && Path_Exists(library)) {
    CEFWebBrowser_GetInterface(chosen);
    String_CopyLength(libraryPath, library, size);
    return true;
  }
  if (!nativeFallback) {
    Log_Error("Wrong CEF version (%d.%d.%d / %d.%d.%d)", major, minor, patch, kCEFRequiredMajor, kCEFRequiredMinor,
              kCEFRequiredPatch);
    return false;
  }
  if (nativeInterface == nullptr) {
    Log_Error("Native webview failed to load");
    return false;
  }
  *chosen = nativeInterface;
  return true;
}
