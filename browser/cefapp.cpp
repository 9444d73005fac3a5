// The engine's application object: one record per process holding the application structure and
// its browser-process and render-process handlers on one reference count.
#include "browser/cefapp.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cefloader.h"
#include "core/authenticate.h"
#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/asyncfile.h"
#include "core/linux/asyncsocket.h"
#include "core/linux/ioworker.h"
#include "core/str.h"
#include "engine/workflowapp.h"
#include "web/url.h"

// This name and script are registered in each renderer once WebKit starts. The script defines
// NativeInterop.createInstance, hasInstance, releaseInstance and invoke, each calling a native
// function of the same name; createInstance also passes window.instanceId first.
const char kCEFScriptInvokerExtensionName[] = "twl/scriptInvoker";
const char kCEFScriptInvokerExtensionCode[] =
    "var NativeInterop;if (!NativeInterop)   NativeInterop = {};(function() {   NativeInterop.createInstance = "
    "function(typeName, instanceId) {       native function createInstance();       return "
    "createInstance(window.instanceId, typeName, instanceId);   };   NativeInterop.hasInstance = "
    "function(instanceId) {       native function hasInstance();       return hasInstance(instanceId);   };   "
    "NativeInterop.releaseInstance = function(instanceId) {       native function releaseInstance();       return "
    "releaseInstance(instanceId);   };   NativeInterop.invoke = function(instanceId, methodBinding) {       native "
    "function invoke();       return invoke(instanceId, methodBinding);   };})();";

namespace {

// CEFApp_Self checks this tag on every callback before treating a pointer as the record.
constexpr ClassTag kCEFAppTag = 0xCEFA0140;
constexpr int32_t kProxyValueSize = 1024;
constexpr int32_t kProxySwitchSize = 4096;
constexpr int32_t kProxyMemberSize = 160;
constexpr int32_t kProxyHostSize = 120;
constexpr int32_t kProxySchemeSize = 32;
constexpr int32_t kChildFieldSize = 4096;

// The three engine structures live in one record. Each callback recovers the record by subtracting
// its structure's offset, and all three share header's single reference count.
struct CEFAppStruct {
  ClassHeader header;
  cef_app_t app;
  cef_browser_process_handler_t browserHandler;
  cef_render_process_handler_t renderHandler;
  // Numbers the debug file id of each launched child; fetch_add keeps the numbers distinct across
  // threads.
  std::atomic<int32_t> childLaunchCounter;
  // Set only once OnWebKitInitialized has started the I/O services, so CEFApp_Delete stops only
  // what was started.
  bool renderServices;
};

// The single record per process: CEFApp_Get creates it on first call, and CEFApp_Delete clears
// this pointer.
CEFAppStruct* g_cefapp = nullptr;
// These hooks are set through the CEFApp_Set functions below and stay null or empty until then;
// each callback checks its hook and falls back when it is missing.
std::atomic<CEFPassToChildFunction> g_passToChild{nullptr};
CEFSystemProxySource g_proxySource{};
std::atomic<CEFScriptInvokerFactory> g_scriptInvokerFactory{nullptr};
CEFRenderProcessBridge g_renderBridge{};

CEFAppStruct* CEFApp_Self(void* record) {
  return Class_CheckTagAs<CEFAppStruct>(record, kCEFAppTag, __FILE__, __LINE__);
}

// Each embedded structure leads back to its record by its offset inside it.
template <size_t Offset>
CEFAppStruct* RecordOf(cef_base_ref_counted_t* base) {
  // base is the first member of each engine structure, so subtracting Offset, such as
  // offsetof(CEFAppStruct, browserHandler), lands on the start of the record.
  return CEFApp_Self(reinterpret_cast<char*>(base) - Offset);
}

// Offset is a template argument rather than a capture because the lambdas must be capture-less to
// convert to the engine's C function pointers. Each structure forwards to the one record count, so
// a reference taken through any handler keeps the whole record alive. release returns 1 when
// Class_Release returns 0.
template <size_t Offset>
void FillBase(cef_base_ref_counted_t* base, size_t size) {
  base->size = size;
  base->add_ref = [](cef_base_ref_counted_t* self) { Class_AddRef(RecordOf<Offset>(self)); };
  base->release = [](cef_base_ref_counted_t* self) -> int {
    void* record = RecordOf<Offset>(self);
    return Class_Release(&record) == 0;
  };
  base->has_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return __atomic_load_n(&RecordOf<Offset>(self)->header.RefCount, __ATOMIC_ACQUIRE) == 1;
  };
  base->has_at_least_one_ref = nullptr;
}

// Registered with Class_Create as the record's delete routine. It stops the I/O services in
// reverse order of start, only if they were started, and clears g_cefapp so the next CEFApp_Get
// builds a new record.
bool CEFApp_Delete(void** handle) {
  CEFAppStruct* self = CEFApp_Self(*handle);
  if (self->renderServices) {
    AsyncFile_Remove();
    AsyncSocket_Remove();
    IOWorker_Remove();
  }
  if (g_cefapp == self) g_cefapp = nullptr;
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// A missing key reads as false, since false is both the default passed in and the starting value.
bool ConfigBoolean(const char* key) {
  bool value = false;
  WorkflowApp_GetConfigBoolean(key, false, &value);
  return value;
}

// A null value appends a bare switch. Both strings are converted to cef_string_t and cleared after
// the call.
void AppendSwitch(cef_command_line_t* line, const char* name, const char* value) {
  cef_string_t nameText{}, valueText{};
  CEFString_Set(&nameText, name);
  if (value == nullptr) {
    line->append_switch(line, &nameText);
  } else {
    CEFString_Set(&valueText, value);
    line->append_switch_with_value(line, &nameText, &valueText);
    CEFString_Clear(&valueText);
  }
  CEFString_Clear(&nameText);
}

void AppendArgument(cef_command_line_t* line, const char* text) {
  cef_string_t argument{};
  CEFString_Set(&argument, text);
  line->append_argument(line, &argument);
  CEFString_Clear(&argument);
}

// Developer tools and trust checking both keep the engine's remote debugging port closed.
void DropRemoteDebugging(cef_command_line_t* line) {
  // Copies the switches out into a map, resets the line, then appends back only those copied
  // switches whose name passes the case-insensitive test. Arguments that are not switches are not
  // copied back.
  cef_string_map_t switches = CEF().cef_string_map_alloc();
  line->get_switches(line, switches);
  line->reset(line);
  size_t count = CEF().cef_string_map_size(switches);
  for (size_t i = 0; i < count; ++i) {
    cef_string_t key{}, value{};
    CEF().cef_string_map_key(switches, i, &key);
    CEF().cef_string_map_value(switches, i, &value);
    std::string name = CEFString_ToUtf8(&key);
    if (!String_CompareWithoutCase(name.c_str(), "remote-debugging-port"))
      line->append_switch_with_value(line, &key, &value);
    CEFString_Clear(&key);
    CEFString_Clear(&value);
  }
  CEF().cef_string_map_free(switches);
}

void AppendText(char* buffer, int32_t size, const char* text) { String_PrintCat(buffer, size, "%s", text); }

// The host's "proxy" switch: every member or none of them.
bool AddSwitchProxies(char* value, int32_t size) {
  char list[kProxySwitchSize] = "";
  if (!CommandLine_GetFieldByName(nullptr, "proxy", list, sizeof(list)) || list[0] == 0) return false;
  String_ReplaceChar(',', ';', list);
  std::string_view rest = list;
  bool any = false;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    // On the last member end is npos, which empties rest and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    char member[kProxyMemberSize] = "";
    String_CopyLength(member, std::string(piece).c_str(), sizeof(member));
    String_TrimWhitespace(member);
    if (member[0] == 0) continue;
    char host[kProxyHostSize] = "", scheme[kProxySchemeSize] = "";
    if (!URL_ParseHostWithPort(member, host, sizeof(host))) {
      value[0] = 0;
      return false;
    }
    URL_ParseProtocol(member, scheme, sizeof(scheme));
    if (any) AppendText(value, size, ";");
    if (scheme[0] != 0) String_PrintCat(value, size, "%s=%s", scheme, host);
    else AppendText(value, size, host);
    any = true;
  }
  return any;
}

void AddProxySwitches(cef_command_line_t* line) {
  char value[kProxyValueSize] = "";
  bool entries = AddSwitchProxies(value, sizeof(value));
  char systemProxy[kProxyValueSize] = "";
  for (const char* scheme : {"http", "https"}) {
    if (g_proxySource.GetProxy == nullptr || !g_proxySource.GetProxy(scheme, systemProxy, sizeof(systemProxy)) ||
        systemProxy[0] == 0)
      continue;
    if (entries) AppendText(value, sizeof(value), ";");
    String_PrintCat(value, sizeof(value), "%s=%s", scheme, systemProxy);
    entries = true;
  }
  if (value[0] == 0) return;
  AppendSwitch(line, "--proxy-server", value);
  char bypass[kProxyValueSize] = "";
  if (g_proxySource.GetBypassList != nullptr && g_proxySource.GetBypassList(bypass, sizeof(bypass))) {
    String_ReplaceChar(',', ';', bypass);
    size_t length = std::char_traits<char>::length(bypass);
    if (length > 0 && bypass[length - 1] != ';') AppendText(bypass, sizeof(bypass), ";");
  }
  AppendText(bypass, sizeof(bypass), "localhost;127.0.0.1");
  AppendSwitch(line, "--proxy-bypass-list", bypass);
}

bool HasSwitch(cef_command_line_t* line, const char* name) {
  cef_string_t text{};
  CEFString_Set(&text, name);
  bool found = line->has_switch(line, &text) != 0;
  CEFString_Clear(&text);
  return found;
}

void CEFApp_OnBeforeCommandLineProcessing(cef_app_t* app, const cef_string_t* processType, cef_command_line_t* line) {
  // Called only for the tag check; its result is unused.
  CEFApp_Self(reinterpret_cast<char*>(app) - offsetof(CEFAppStruct, app));
  if (ConfigBoolean("enableDeveloperTools") || Authenticate_Enabled()) DropRemoteDebugging(line);
  // A null or empty process type marks the browser process, which alone gets the keychain, GPU and
  // shader-cache switches.
  if (processType == nullptr || processType->length == 0) {
    AppendSwitch(line, "--use-mock-keychain", nullptr);
    if (ConfigBoolean("cef.offscreenRender")) {
      AppendSwitch(line, "--disable-gpu", nullptr);
      AppendSwitch(line, "--disable-gpu-compositing", nullptr);
    }
    char cachePath[1024] = "";
    WorkflowApp_GetConfig("cef.cachePath", "", cachePath, sizeof(cachePath));
    if (cachePath[0] == 0) AppendSwitch(line, "--disable-gpu-shader-disk-cache", nullptr);
  }
  // Proxies are added only when this process was not started with a type field and the line has no
  // bypass list yet, so a line never receives two proxy sets.
  if (!CommandLine_IsFieldSet(nullptr, "type") && !HasSwitch(line, "--proxy-bypass-list")) AddProxySwitches(line);
  // The engine passes the line with a reference that this callback releases before returning.
  CEFObject_Release(line);
}

// Each getter adds a reference to the whole record before handing out the embedded handler, for
// the engine to release later.
cef_browser_process_handler_t* CEFApp_GetBrowserProcessHandler(cef_app_t* app) {
  CEFAppStruct* self = CEFApp_Self(reinterpret_cast<char*>(app) - offsetof(CEFAppStruct, app));
  Class_AddRef(self);
  return &self->browserHandler;
}

cef_render_process_handler_t* CEFApp_GetRenderProcessHandler(cef_app_t* app) {
  CEFAppStruct* self = CEFApp_Self(reinterpret_cast<char*>(app) - offsetof(CEFAppStruct, app));
  Class_AddRef(self);
  return &self->renderHandler;
}

void CEFApp_OnContextInitialized(cef_browser_process_handler_t*) {}

// Tags each child's command line with a debug file id numbered per launch; for example, counter 3
// and type gpu-process give "--debugfileid=cef.03.gpu-process". It then copies over the host
// switches approved by g_passToChild.
void CEFApp_OnBeforeChildProcessLaunch(cef_browser_process_handler_t* handler, cef_command_line_t* line) {
  CEFAppStruct* self = CEFApp_Self(reinterpret_cast<char*>(handler) - offsetof(CEFAppStruct, browserHandler));
  bool sandboxed = !CommandLine_IsFieldSet(nullptr, "no-sandbox");
  int32_t counter = self->childLaunchCounter.fetch_add(1);
  char text[kChildFieldSize] = "";
  String_Print(text, sizeof(text), "--%s=cef.%02d", "debugfileid", counter);
  cef_string_t typeName{};
  CEFString_Set(&typeName, "type");
  // The type switch value is taken over as a std::string; it is empty when the line has no type
  // switch.
  std::string type = CEFString_TakeUserFree(line->get_switch_value(line, &typeName));
  CEFString_Clear(&typeName);
  if (!type.empty()) String_PrintCat(text, sizeof(text), ".%s", type.c_str());
  AppendArgument(line, text);

  CEFPassToChildFunction filter = g_passToChild.load();
  if (filter == nullptr) {
    // The missing-filter error is logged once per process; exchange makes that hold across
    // threads.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) Log_Error("No switch filter for engine sub-processes: host switches are not passed");
  }
  int32_t count = 0;
  CommandLine_GetFieldCount(nullptr, &count);
  // Field 0 is skipped. Only fields that start with "--" and yield a name are offered to the
  // filter, which is also told whether the sandbox is on, meaning no no-sandbox field was given.
  for (int32_t index = 1; index < count && filter != nullptr; ++index) {
    char field[kChildFieldSize] = "", name[kChildFieldSize] = "";
    if (!CommandLine_GetField(nullptr, index, field, sizeof(field))) continue;
    if (field[0] != '-' || field[1] != '-' || !CommandLine_GetFieldName(field, name, sizeof(name))) continue;
    if (filter(name, sandboxed)) AppendArgument(line, field);
  }
  CEFObject_Release(line);
}

void CEFApp_OnWebKitInitialized(cef_render_process_handler_t* handler) {
  CEFAppStruct* self = CEFApp_Self(reinterpret_cast<char*>(handler) - offsetof(CEFAppStruct, renderHandler));
  // In a multi-process renderer the I/O services start once, and renderServices blocks a second
  // start. Single-process mode never starts them here.
  if (!CommandLine_IsFieldSet(nullptr, "single-process") && !self->renderServices) {
    IOWorker_Init();
    AsyncSocket_Init();
    AsyncFile_Init();
    self->renderServices = true;
  }
  CEFScriptInvokerFactory factory = g_scriptInvokerFactory.load();
  void* invoker = factory != nullptr ? factory() : nullptr;
  bool registered = false;
  if (invoker != nullptr) {
    cef_string_t name{}, code{};
    CEFString_Set(&name, kCEFScriptInvokerExtensionName);
    CEFString_Set(&code, kCEFScriptInvokerExtensionCode);
    cef_base_ref_counted_t* base = static_cast<cef_base_ref_counted_t*>(invoker);
    base->add_ref(base);  // the engine's reference; ours is dropped below
    registered = CEF().cef_register_extension(&name, &code, invoker) != 0;
    // The factory's reference is dropped whether or not registration succeeded.
    base->release(base);
    CEFString_Clear(&name);
    CEFString_Clear(&code);
  }
  if (!registered) Log_Error("Failed to register cef script invoker");
  usleep(100 * 1000);  // give the renderer's start-up a moment before pages run, as the bridge expects
}

// The renderer's browser and message entries belong to the script bridge; until it is installed
// nothing is handled.
void CEFApp_OnBrowserCreated(cef_render_process_handler_t*, cef_browser_t* browser, void*) {
  // When the bridge has an entry, the browser's reference passes to it; otherwise it is released
  // here.
  if (g_renderBridge.OnBrowserCreated != nullptr) return g_renderBridge.OnBrowserCreated(browser);
  CEFObject_Release(browser);
}

// Without a bridge it releases all three engine objects and returns 0, meaning the message was not
// handled.
int CEFApp_OnRenderProcessMessageReceived(cef_render_process_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                                          cef_process_id_t source, cef_process_message_t* message) {
  if (g_renderBridge.OnProcessMessageReceived != nullptr)
    return g_renderBridge.OnProcessMessageReceived(browser, frame, source, message);
  CEFObject_Release(browser);
  CEFObject_Release(frame);
  CEFObject_Release(message);
  return 0;
}

}  // namespace

// Stored atomically, so a child launch on another thread sees either the old filter or the new
// one.
bool CEFApp_SetPassToChildFilter(CEFPassToChildFunction filter) {
  g_passToChild = filter;
  return true;
}

bool CEFApp_SetSystemProxySource(const CEFSystemProxySource* source) {
  // A null source resets to an empty one, whose null function pointers make AddProxySwitches skip
  // system proxies and the system bypass list.
  g_proxySource = source != nullptr ? *source : CEFSystemProxySource{};
  return true;
}

bool CEFApp_SetScriptInvokerFactory(CEFScriptInvokerFactory factory) {
  g_scriptInvokerFactory = factory;
  return true;
}

bool CEFApp_SetRenderProcessBridge(const CEFRenderProcessBridge* bridge) {
  // A null bridge resets to an empty one, so the renderer callbacks go back to releasing what they
  // receive.
  g_renderBridge = bridge != nullptr ? *bridge : CEFRenderProcessBridge{};
  return true;
}

// On the first call this creates the record, fills the three function tables and stores it in
// g_cefapp. Later calls return the same app until CEFApp_Delete clears the pointer.
cef_app_t* CEFApp_Get() {
  if (g_cefapp == nullptr) {
    CEFAppStruct* self = Class_Create(CEFAppStruct, kCEFAppTag, CEFApp_Delete, kClassCreatePlain);
    // Each FillBase instance gets its own structure's offset, so its reference-count callbacks
    // find the record.
    FillBase<offsetof(CEFAppStruct, app)>(&self->app.base, sizeof(cef_app_t));
    self->app.on_before_command_line_processing = CEFApp_OnBeforeCommandLineProcessing;
    self->app.get_browser_process_handler = CEFApp_GetBrowserProcessHandler;
    self->app.get_render_process_handler = CEFApp_GetRenderProcessHandler;
    FillBase<offsetof(CEFAppStruct, browserHandler)>(&self->browserHandler.base, sizeof(cef_browser_process_handler_t));
    self->browserHandler.on_context_initialized = CEFApp_OnContextInitialized;
    self->browserHandler.on_before_child_process_launch = CEFApp_OnBeforeChildProcessLaunch;
    FillBase<offsetof(CEFAppStruct, renderHandler)>(&self->renderHandler.base, sizeof(cef_render_process_handler_t));
    self->renderHandler.on_web_kit_initialized = CEFApp_OnWebKitInitialized;
    self->renderHandler.on_browser_created = CEFApp_OnBrowserCreated;
    self->renderHandler.on_process_message_received = CEFApp_OnRenderProcessMessageReceived;
    g_cefapp = self;
  }
  return &g_cefapp->app;
}

int32_t CEFApp_GetRefCount() {
  // Returns 0 before the first CEFApp_Get and after the record has been deleted.
  return g_cefapp != nullptr ? __atomic_load_n(&g_cefapp->header.RefCount, __ATOMIC_ACQUIRE) : 0;
}

cef_window_info_t* CEFApp_InitWindowInfo(void* parentView, int32_t width, int32_t height, int32_t childType,
                                         const char* name) {
  // The caller owns the result and frees it with CEFApp_DisposeWindowInfo, which clears the name
  // string first.
  cef_window_info_t* info = new cef_window_info_t{};
  CEFString_Set(&info->window_name, name);
  info->bounds = cef_rect_t{0, 0, width, height};
  // Offscreen children are hidden and render without a window. A parent view is set for every
  // child type except kCEFChildTypeNone.
  if (childType == kCEFChildTypeOffscreen) {
    info->hidden = 1;
    info->windowless_rendering_enabled = 1;
  }
  if (childType != kCEFChildTypeNone) info->parent_view = parentView;
  return info;
}

void CEFApp_DisposeWindowInfo(cef_window_info_t** info) {
  // A null handle or null info does nothing, and *info is set to null afterwards, so a second call
  // does nothing either.
  if (info == nullptr || *info == nullptr) return;
  CEFString_Clear(&(*info)->window_name);
  delete *info;
  *info = nullptr;
}
