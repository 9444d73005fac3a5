// The skin interop module: the factory of the skin's script classes, and the skin task type handed
// to every workflow that asks the loaded libraries for their task types.
#include "skin/skininterop.h"

#include <cstring>

#include "core/core.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/workflow.h"
#include "skin/_directorysize.h"
#include "skin/_httprequest.h"
#include "skin/_skinapp.h"
#include "skin/_skinfileextract.h"
#include "skin/_skinwindow.h"
#include "skin/_textfilereader.h"
#include "skin/_textfilewriter.h"
#include "skin/directorysize.h"
#include "skin/httprequest.h"
#include "skin/skinapp.h"
#include "skin/skinfileextract.h"
#include "skin/skinfileextractt.h"
#include "skin/skinwindowscript.h"
#include "skin/textfilereader.h"
#include "skin/textfilewriter.h"

namespace {

// The notification type of the workflow messages observed here.
constexpr char kWorkflowType[] = "Workflow";

// The interop release shape over a module's counted release.
template <int32_t (*Release)(void**)>
bool ReleaseInstance(void** handle) {
  Release(handle);
  return true;
}

// The handle is ignored: calls go to the application through SkinApp_Invoke.
bool SkinApp_InvokeInstance(void*, void* request, void* reply) { return SkinApp_Invoke(request, reply); }

bool SkinWindow_ReleaseInstance(void** handle) {
  const SkinWindowScriptInterface* table = SkinWindowScript_GetInterface();
  // False, with nothing released, when the window script interface lacks a Release slot.
  if (!SkinWindowScript_HasSlot(reinterpret_cast<const void*>(table->Release), "Release")) return false;
  table->Release(handle);
  return true;
}

// A class whose every create makes an object of its own.
struct NewObjectClass {
  const char* name;
  bool (*create)(void** out);
  bool (*getInstanceId)(void* handle, char* buffer, int32_t size);
  InteropInvokeCallback invoke;
  InteropReleaseCallback release;
  InteropProcessCallback process;
};

// Matched by exact, case-sensitive name. Only SkinFileExtract and HttpRequest get a process
// callback; the other rows leave it null.
constexpr NewObjectClass kNewObjectClasses[] = {
    {"TWL.TextFileReader", TextFileReader_Create, TextFileReader_GetInstanceId, TextFileReader_Invoke,
     ReleaseInstance<TextFileReader_Release>, nullptr},
    {"TWL.TextFileWriter", TextFileWriter_Create, TextFileWriter_GetInstanceId, TextFileWriter_Invoke,
     ReleaseInstance<TextFileWriter_Release>, nullptr},
    {"TWL.SkinFileExtract", SkinFileExtract_Create, SkinFileExtract_GetInstanceId, SkinFileExtract_Invoke,
     ReleaseInstance<SkinFileExtract_Release>, SkinFileExtract_Process},
    {"TWL.HttpRequest", HttpRequest_Create, HttpRequest_GetInstanceId, HttpRequest_Invoke,
     ReleaseInstance<HttpRequest_Release>, HttpRequest_Process},
    {"TWL.DirectorySize", DirectorySize_Create, DirectorySize_GetInstanceId, DirectorySize_Invoke,
     ReleaseInstance<DirectorySize_Release>, nullptr},
};

bool CreateNewObject(const NewObjectClass& row, char* id, int32_t idSize, InteropInvokeCallback* invoke,
                     InteropReleaseCallback* release, InteropProcessCallback* process, void** handle) {
  void* object = nullptr;
  // A failed create, or one that yields null, returns false with the outputs still cleared.
  if (!row.create(&object) || object == nullptr) return false;
  // The id written is the new object's, overwriting whatever the caller put there.
  row.getInstanceId(object, id, idSize);
  *invoke = row.invoke;
  *release = row.release;
  *process = row.process;
  *handle = object;
  return true;
}

// No handle, release or process is set, so those stay cleared. The id handed out is the
// application's own instance id, and calls go through SkinApp_InvokeInstance.
bool CreateSkinApp(char* id, int32_t idSize, InteropInvokeCallback* invoke) {
  if (idSize <= 0 || !SkinApp_GetInstanceId(id, idSize)) {
    Log_Debug("Skin application has no instance to hand out (%s)", "TWL.SkinApp");
    return false;
  }
  *invoke = SkinApp_InvokeInstance;
  return true;
}

// The page's own window: the caller, once it has been checked to be a skin window.
bool CreateSkinWindow(void* caller, char* id, int32_t idSize, InteropInvokeCallback* invoke,
                      InteropReleaseCallback* release, void** handle) {
  void* window = SkinWindowScript_CheckWindow(caller);
  if (window == nullptr) {
    Log_Debug("Instance requester is not a type of %s", "TWL.SkinWindow");
    return false;
  }
  const SkinWindowScriptInterface* table = SkinWindowScript_GetInterface();
  // Both slots are needed: AddRef takes the reference below, and Release gives it back through
  // SkinWindow_ReleaseInstance.
  if (!SkinWindowScript_HasSlot(reinterpret_cast<const void*>(table->AddRef), "AddRef") ||
      !SkinWindowScript_HasSlot(reinterpret_cast<const void*>(table->Release), "Release"))
    return false;
  // A fresh id for every instance: an id the page sent must not name another page's instance.
  if (idSize > 0) id[0] = 0;
  *invoke = SkinWindow_Invoke;
  *release = SkinWindow_ReleaseInstance;
  *handle = table->AddRef(window);
  return true;
}

// The workflow the sender names, or null for an id of nothing or of another kind of object.
void* WorkflowOfSender(const char* sender) {
  // A null sender or an id that names no object yields null without logging; only an object that
  // is not a workflow is logged.
  void* object = sender != nullptr ? Class_ConvertFromInstanceId(sender) : nullptr;
  if (object == nullptr) return nullptr;
  if (!Workflow_ValidHandle(object)) {
    Log_Debug("Instance %s is not a type of %s", sender, "Workflow");
    return nullptr;
  }
  return object;
}

}  // namespace

bool SkinInterop_Init() {
  // A null sender observes these notifications from every workflow.
  NotificationCenter_AddObserver(kWorkflowType, "RegisterTaskHandlers", nullptr,
                                 SkinInterop_Notification_OnRegisterTaskHandler);
  NotificationCenter_AddObserver(kWorkflowType, "UnregisterTaskHandlers", nullptr,
                                 SkinInterop_Notification_OnUnregisterTaskHandler);
  return true;
}

bool SkinInterop_Remove() {
  NotificationCenter_RemoveObserver(kWorkflowType, "RegisterTaskHandlers", nullptr,
                                    SkinInterop_Notification_OnRegisterTaskHandler);
  NotificationCenter_RemoveObserver(kWorkflowType, "UnregisterTaskHandlers", nullptr,
                                    SkinInterop_Notification_OnUnregisterTaskHandler);
  // Besides undoing Init, drops the prompt callbacks the window script holds.
  SkinWindowScript_RemovePromptCallbacks();
  return true;
}

// Overrides and options are accepted and ignored.
bool SkinInterop_SetOverride(const char*, void*) { return true; }
bool SkinInterop_SetOption(const char*, const char*) { return true; }

bool SkinInterop_CreateInstance(const char* className, char* id, int32_t idSize, void* caller, void*,
                                InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** handle) {
  Debug_CheckPointer(className);
  Debug_CheckPointer(id);
  // Cleared first, so every failing path returns false with no stale outputs.
  Interop_ClearCreateOutputs(invoke, release, process, handle);
  // The application and the window are checked first, then the table; an unknown class name
  // returns false.
  if (std::strcmp(className, "TWL.SkinApp") == 0) return CreateSkinApp(id, idSize, invoke);
  if (std::strcmp(className, "TWL.SkinWindow") == 0) return CreateSkinWindow(caller, id, idSize, invoke, release, handle);
  for (const NewObjectClass& row : kNewObjectClasses) {
    if (std::strcmp(className, row.name) == 0) return CreateNewObject(row, id, idSize, invoke, release, process, handle);
  }
  return false;
}

bool SkinInterop_Notification_OnRegisterTaskHandler(void*, const char*, const char*, const char* sender, void*) {
  void* workflow = WorkflowOfSender(sender);
  // Senders that are not workflows are ignored and still report true; every workflow gets the same
  // shared interface record.
  if (workflow == nullptr) return true;
  return Workflow_RegisterTaskHandler(workflow, &SkinFileExtractTask_INTERFACE);
}

bool SkinInterop_Notification_OnUnregisterTaskHandler(void*, const char*, const char*, const char* sender, void*) {
  void* workflow = WorkflowOfSender(sender);
  if (workflow == nullptr) return true;
  return Workflow_UnregisterTaskHandler(workflow, &SkinFileExtractTask_INTERFACE);
}
