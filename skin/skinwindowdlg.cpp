// The skin window's dialogs: requests copied into records, run at once or queued for the worker
// thread, each answered by one SkinWindow.*Response notification from the window.
#include "skin/skinwindowdlg.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/critsection.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "skin/skinwindowscript.h"

namespace {

constexpr char kSkinWindowType[] = "SkinWindow";

// One dialog request, copied in full so that it does not depend on the caller's buffers once
// queued; magic is checked before the request runs, and kind selects the dialog.
struct SkinWindowDialogRequest {
  uint32_t magic = kSkinWindowDialogRequestMagic;
  int32_t kind = 0;
  char text[kSkinWindowDialogTextSize] = "";
  char caption[kSkinWindowDialogCaptionSize] = "";
  char startPath[kSkinWindowDialogPathSize] = "";
  char startFile[kSkinWindowDialogPathSize] = "";
  char fileTypeDesc[kSkinWindowDialogFileTypeSize] = "";
  char fileTypeExt[kSkinWindowDialogFileTypeSize] = "";
  int32_t type = 0;
};
using RequestPointer = std::unique_ptr<SkinWindowDialogRequest>;

// The dialog object behind the handles; queue and count are changed only while lock is held, and
// thread is started lazily by the first queued request.
struct SkinWindowDialogStruct {
  ClassHeader header;
  void* skinWindow = nullptr;
  // The window's id, read when a request runs: a request handed to the main thread may outlive
  // the dialog, and the window is found again (and checked) by its id.
  std::string skinWindowId;
  Thread thread = nullptr;
  CriticalSection lock = nullptr;
  std::deque<RequestPointer> queue;
  // Mirrors the queue's size so that SkinWindowDialog_GetQueuedCount can answer under the lock
  // without touching the deque.
  int32_t count = 0;
  bool useThread = false;
  bool useNativeHandle = true;
};

// One request the worker thread handed to the main thread, with what running it needs.
struct MainThreadRun {
  // Shared between the worker and the main thread: the worker keeps one owner to poll done, and
  // the heap holder handed through the event queue keeps the other, so the run survives if the
  // worker stops waiting.
  RequestPointer request;
  std::string windowId;
  bool useNativeHandle = true;
  std::atomic<bool> done{false};
};
using MainThreadRunPointer = std::shared_ptr<MainThreadRun>;

// Checks the class tag before any field is used, so a handle of another type is caught here rather
// than read as a dialog.
SkinWindowDialogStruct* SkinWindowDialog_Self(void* handle) {
  return Class_CheckTagAs<SkinWindowDialogStruct>(handle, kSkinWindowDialogTag, __FILE__, __LINE__);
}

bool SkinWindowDialog_DeleteFunction(void** handle) { return SkinWindowDialog_Delete(handle); }

// An empty id, meaning no window is attached, fires the notification with a null sender.
const char* SenderOrNull(const std::string& windowId) { return windowId.empty() ? nullptr : windowId.c_str(); }

// The window is looked up again by id on each run, so a window closed since the request was queued
// yields a null parent rather than a stale handle. Null also comes back when native handles are
// turned off or the interface table lacks GetNativeHandle.
NativeWindowHandle ParentOf(const std::string& windowId, bool useNativeHandle) {
  if (!useNativeHandle) return nullptr;
  void* window = SkinWindowScript_WindowFromId(windowId.c_str());
  const SkinWindowScriptInterface* table = SkinWindowScript_GetInterface();
  if (window == nullptr || !SkinWindowScript_HasSlot(reinterpret_cast<const void*>(table->GetNativeHandle),
                                                     "GetNativeHandle"))
    return nullptr;
  return table->GetNativeHandle(window);
}

void FireResponse(const std::string& windowId, const char* notification, void* info, bool delayed) {
  if (delayed) {
    NotificationCenter_FireAfterDelay(kSkinWindowType, notification, SenderOrNull(windowId), 0, info);
  } else {
    NotificationCenter_Fire(kSkinWindowType, notification, SenderOrNull(windowId), info);
  }
}

void RunMessageBox(const SkinWindowDialogRequest& request, NativeWindowHandle parent, const std::string& windowId) {
  NativeMessageBoxResult button =
      NativeWindow_MessageBox(parent, request.text, request.caption, SkinWindowDialog_MessageBoxStyle(request.type));
  core::ScopedDictionary info;
  Dictionary_SetBooleanByKey(info.get(), "successful", true);
  Dictionary_SetInt32ByKey(info.get(), "result", SkinWindowDialog_MessageBoxResult(button));
  FireResponse(windowId, "MessageBoxResponse", info.get(), true);
}

// The chooser edits directory and name in place; on success they are joined with one '/', e.g.
// "/home/a" and "b.txt" give "/home/a/b.txt", while an empty directory leaves just the name.
void RunOpenFile(const SkinWindowDialogRequest& request, NativeWindowHandle parent, const std::string& windowId) {
  char directory[kSkinWindowDialogPathSize] = "";
  char name[kSkinWindowDialogPathSize] = "";
  String_CopyLength(directory, request.startPath, sizeof(directory));
  String_CopyLength(name, request.startFile, sizeof(name));
  bool chosen = NativeChooser_GetLoadFilename(parent, request.text, directory, sizeof(directory), name, sizeof(name), 1,
                                              0, request.fileTypeDesc, request.fileTypeExt);
  char path[kSkinWindowDialogPathSize] = "";
  if (chosen) {
    String_CopyLength(path, directory, sizeof(path));
    size_t length = strlen(path);
    if (length > 0 && path[length - 1] != '/') String_CatLength(path, "/", sizeof(path));
    String_CatLength(path, name, sizeof(path));
  }
  core::ScopedDictionary info;
  // Success needs both a confirmed chooser and a non-empty joined path; otherwise path stays ""
  // and is still sent.
  Dictionary_SetBooleanByKey(info.get(), "successful", chosen && path[0] != 0);
  Dictionary_SetStringByKey(info.get(), "path", path);
  FireResponse(windowId, "BrowseForFileResponse", info.get(), false);
}

void RunChooseFolder(const SkinWindowDialogRequest& request, NativeWindowHandle parent, const std::string& windowId) {
  char path[kSkinWindowDialogPathSize] = "";
  bool chosen = NativeChooser_GetNewDirectory(parent, request.text, path, sizeof(path), request.startPath);
  // On cancel the buffer is emptied so that no partial text the chooser may have written reaches
  // the response.
  if (!chosen) path[0] = 0;
  core::ScopedDictionary info;
  Dictionary_SetBooleanByKey(info.get(), "successful", chosen && path[0] != 0);
  Dictionary_SetStringByKey(info.get(), "path", path);
  FireResponse(windowId, "BrowseForFolderResponse", info.get(), true);
}

void SkinWindow_RunInstance(const SkinWindowDialogRequest& request, const std::string& windowId,
                            bool useNativeHandle) {
  // Runs on the calling thread when no worker is used, or on the main thread when handed over; an
  // unknown kind fires no response.
  Debug_Assert(request.magic == kSkinWindowDialogRequestMagic, "Dialog request damaged");
  NativeWindowHandle parent = ParentOf(windowId, useNativeHandle);
  switch (request.kind) {
    case kSkinWindowDialogMessageBox:
      RunMessageBox(request, parent, windowId);
      break;
    case kSkinWindowDialogOpenFile:
      RunOpenFile(request, parent, windowId);
      break;
    case kSkinWindowDialogChooseFolder:
      RunChooseFolder(request, parent, windowId);
      break;
    default:
      break;
  }
}

// Called by the event queue on the main thread; it deletes the holder it was given, so each
// handed-over run is freed exactly here. The request is released before done is set, so the worker
// never sees done while the request is still alive.
void SkinWindowDialog_RunOnMainThread(void*, void* payload) {
  // The payload is a copy of the pointer to the worker's second owner of the run.
  MainThreadRunPointer* holder = nullptr;
  // The event queue stores the bytes of the holder pointer itself, so they are copied back into a
  // pointer rather than cast.
  memcpy(&holder, payload, sizeof(holder));
  MainThreadRun& run = **holder;
  SkinWindow_RunInstance(*run.request, run.windowId, run.useNativeHandle);
  run.request.reset();
  run.done = true;
  delete holder;
}

// Pops the oldest request under the lock and keeps count in step; null when nothing is queued.
RequestPointer SkinWindowDialog_TakeHead(SkinWindowDialogStruct* self) {
  core::ScopedCriticalSection hold(self->lock);
  if (self->queue.empty()) return nullptr;
  RequestPointer request = std::move(self->queue.front());
  self->queue.pop_front();
  self->count--;
  return request;
}

// Runs the request on the main thread and waits until it has run, or until the dialog is deleted
// (the main thread then still runs it: it needs nothing of the dialog).
void SkinWindowDialog_HandOver(SkinWindowDialogStruct* self, RequestPointer request) {
  auto run = std::make_shared<MainThreadRun>();
  run->request = std::move(request);
  run->windowId = self->skinWindowId;
  run->useNativeHandle = self->useNativeHandle;
  auto* holder = new MainThreadRunPointer(run);
  // Copies sizeof(holder) bytes from &holder, meaning the pointer value and not the shared pointer
  // object, into the event queue.
  EventQueue_Add(nullptr, nullptr, &holder, sizeof(holder), SkinWindowDialog_RunOnMainThread);
  // A dialog may stay open for minutes: the worker goes on ticking while it waits.
  while (!run->done && !Thread_WaitForExit(1)) Thread_Tick();
}

// Takes at most one request per pass, and HandOver blocks until it has run, so queued dialogs are
// shown one at a time in the order they were requested.
int32_t SkinWindowDialog_Thread(void* user) {
  auto* self = static_cast<SkinWindowDialogStruct*>(user);
  while (!Thread_WaitForExit(1)) {
    Thread_Tick();
    RequestPointer request = SkinWindowDialog_TakeHead(self);
    if (request != nullptr) SkinWindowDialog_HandOver(self, std::move(request));
  }
  return 0;
}

// Without a worker the request runs synchronously on the calling thread. With one, it is queued
// first and the thread is started only if none exists yet; a failed start leaves the request in
// the queue.
bool SkinWindow_ProcessInstance(SkinWindowDialogStruct* self, RequestPointer request) {
  if (!self->useThread) {
    SkinWindow_RunInstance(*request, self->skinWindowId, self->useNativeHandle);
    return true;
  }
  core::ScopedCriticalSection hold(self->lock);
  self->queue.push_back(std::move(request));
  self->count++;
  if (self->thread == nullptr && !Thread_Begin(&self->thread, self, SkinWindowDialog_Thread)) {
    Log_Error("Unable to start the dialog thread");
    return false;
  }
  return true;
}

RequestPointer NewRequest(int32_t kind) {
  auto request = std::make_unique<SkinWindowDialogRequest>();
  request->kind = kind;
  return request;
}

}  // namespace

bool SkinWindowDialog_Create(void** dialog) {
  Debug_CheckPointer(dialog);
  auto* self = Class_Create(SkinWindowDialogStruct, kSkinWindowDialogTag, SkinWindowDialog_DeleteFunction,
                            kClassCreateInstanceId);
  // The lock is made before the handle is returned, because every queued operation takes it.
  CriticalSection_Create(&self->lock);
  *dialog = self;
  return true;
}

void* SkinWindowDialog_AddRef(void* dialog) { return Class_AddRef(SkinWindowDialog_Self(dialog)); }

int32_t SkinWindowDialog_Release(void** dialog) {
  Debug_CheckPointer(dialog);
  SkinWindowDialog_Self(*dialog);
  return Class_Release(dialog);
}

bool SkinWindowDialog_Delete(void** dialog) {
  Debug_CheckPointer(dialog);
  SkinWindowDialogStruct* self = SkinWindowDialog_Self(*dialog);
  // The worker is signalled and joined before the queue and lock go, since TakeHead takes the
  // lock; requests still queued are dropped without any response.
  if (self->thread != nullptr) {
    Thread_SignalExit(Thread_GetId(self->thread));
    Thread_Join(-1, &self->thread);
  }
  self->queue.clear();
  CriticalSection_Delete(&self->lock);
  Class_Destroy(self);
  *dialog = nullptr;
  return true;
}

bool SkinWindowDialog_GetInstanceId(void* dialog, char* buffer, int32_t size) {
  SkinWindowDialogStruct* self = SkinWindowDialog_Self(dialog);
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  // Copies at most min(size, kInstanceIdSize) bytes, so a short buffer receives a truncated id.
  String_CopyLength(buffer, self->header.InstanceId, size < kInstanceIdSize ? size : kInstanceIdSize);
  return true;
}

bool SkinWindowDialog_SetUseThread(void* dialog, bool useThread) {
  SkinWindowDialog_Self(dialog)->useThread = useThread;
  return true;
}

bool SkinWindowDialog_SetUseNativeHandle(void* dialog, bool useNativeHandle) {
  SkinWindowDialog_Self(dialog)->useNativeHandle = useNativeHandle;
  return true;
}

bool SkinWindowDialog_SetSkinWindowHandle(void* dialog, void* window) {
  SkinWindowDialogStruct* self = SkinWindowDialog_Self(dialog);
  // The old window is cleared first, so a refused handle leaves the dialog with no window rather
  // than the previous one, and null simply detaches.
  self->skinWindow = nullptr;
  self->skinWindowId.clear();
  if (window == nullptr) return true;
  if (SkinWindowScript_CheckWindow(window) == nullptr) {
    Log_Error("Dialog refused a handle that is not a skin window");
    return false;
  }
  self->skinWindow = window;
  // The id is kept alongside the pointer because requests run later look the window up by id, not
  // through this pointer.
  self->skinWindowId = Class_ConvertToInstanceId(window);
  return true;
}

bool SkinWindowDialog_MessageBox(void* dialog, const char* text, const char* caption, int32_t type) {
  SkinWindowDialogStruct* self = SkinWindowDialog_Self(dialog);
  Debug_CheckPointer(text);
  Debug_CheckPointer(caption);
  RequestPointer request = NewRequest(kSkinWindowDialogMessageBox);
  String_CopyLength(request->text, text, sizeof(request->text));
  String_CopyLength(request->caption, caption, sizeof(request->caption));
  request->type = type;
  // The result of queuing is ignored here: the caller's answer comes only as the response
  // notification, and this always returns true.
  SkinWindow_ProcessInstance(self, std::move(request));
  return true;
}

bool SkinWindowDialog_BrowseForFile(void* dialog, const char* text, const char* fileTypeDesc, const char* fileTypeExt,
                                    const char* startPath, const char* startFile) {
  SkinWindowDialogStruct* self = SkinWindowDialog_Self(dialog);
  Debug_CheckPointer(text);
  Debug_CheckPointer(fileTypeDesc);
  Debug_CheckPointer(fileTypeExt);
  Debug_CheckPointer(startPath);
  Debug_CheckPointer(startFile);
  RequestPointer request = NewRequest(kSkinWindowDialogOpenFile);
  String_CopyLength(request->text, text, sizeof(request->text));
  String_CopyLength(request->fileTypeDesc, fileTypeDesc, sizeof(request->fileTypeDesc));
  String_CopyLength(request->fileTypeExt, fileTypeExt, sizeof(request->fileTypeExt));
  String_CopyLength(request->startPath, startPath, sizeof(request->startPath));
  String_CopyLength(request->startFile, startFile, sizeof(request->startFile));
  SkinWindow_ProcessInstance(self, std::move(request));
  return true;
}

bool SkinWindowDialog_BrowseForFolder(void* dialog, const char* text, const char* startPath) {
  SkinWindowDialogStruct* self = SkinWindowDialog_Self(dialog);
  Debug_CheckPointer(text);
  Debug_CheckPointer(startPath);
  RequestPointer request = NewRequest(kSkinWindowDialogChooseFolder);
  String_CopyLength(request->text, text, sizeof(request->text));
  String_CopyLength(request->startPath, startPath, sizeof(request->startPath));
  SkinWindow_ProcessInstance(self, std::move(request));
  return true;
}

int32_t SkinWindowDialog_GetQueuedCount(void* dialog) {
  SkinWindowDialogStruct* self = SkinWindowDialog_Self(dialog);
  core::ScopedCriticalSection hold(self->lock);
  return self->count;
}

// Buttons: Ok takes precedence, giving OkCancel if Cancel is also set and plain Ok otherwise.
// Without Ok, Yes|No|Cancel gives YesNoCancel and Yes|No gives YesNo; any other mix falls back to
// Ok. Icons are chosen in the order question, warning, error, so the first flag set wins.
uint32_t SkinWindowDialog_MessageBoxStyle(int32_t type) {
  uint32_t buttons = kNativeMessageBoxOk;
  constexpr int32_t kYesNo = kSkinWindowDialogYes | kSkinWindowDialogNo;
  if ((type & kSkinWindowDialogOk) != 0) {
    if ((type & kSkinWindowDialogCancel) != 0) buttons = kNativeMessageBoxOkCancel;
  } else if ((type & (kYesNo | kSkinWindowDialogCancel)) == (kYesNo | kSkinWindowDialogCancel)) {
    buttons = kNativeMessageBoxYesNoCancel;
  } else if ((type & kYesNo) == kYesNo) {
    buttons = kNativeMessageBoxYesNo;
  }
  uint32_t icon = 0;
  if ((type & kSkinWindowDialogQuestionIcon) != 0) {
    icon = 0x20;
  } else if ((type & kSkinWindowDialogWarningIcon) != 0) {
    icon = kNativeMessageBoxIconWarning;
  } else if ((type & kSkinWindowDialogErrorIcon) != 0) {
    icon = kNativeMessageBoxIconCritical;
  }
  return buttons | icon;
}

// Maps the native button back to the skin's flag values; any result not listed, such as a closed
// box, reports 0.
int32_t SkinWindowDialog_MessageBoxResult(int32_t button) {
  switch (button) {
    case kNativeMessageBoxResultOk:
      return kSkinWindowDialogOk;
    case kNativeMessageBoxResultCancel:
      return kSkinWindowDialogCancel;
    case kNativeMessageBoxResultYes:
      return kSkinWindowDialogYes;
    case kNativeMessageBoxResultNo:
      return kSkinWindowDialogNo;
    default:
      return 0;
  }
}
