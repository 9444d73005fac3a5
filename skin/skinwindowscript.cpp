// The table of skin-window operations the window module above fills, the class check of windows
// handed to this floor, and the page callbacks that wait for the answers of a window's dialogs.
#include "skin/skinwindowscript.h"

#include <deque>
#include <list>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/notification.h"

namespace {

constexpr char kSkinWindowType[] = "SkinWindow";

SkinWindowScriptInterface g_table = {};

// The callbacks waiting for one kind of response of one window, oldest first. One observer serves
// the whole queue, so one response reaches exactly one callback: two dialogs of a kind open at once
// (message boxes answer after a delay) must not both take the first answer.
struct PromptQueue {
  std::string windowId;
  std::string response;
  std::deque<InteropCallback> callbacks;
};

// A list keeps every queue at its address while the notification center holds it as the user.
std::list<PromptQueue>& Queues() {
  static std::list<PromptQueue> queues;
  return queues;
}

std::list<PromptQueue>::iterator FindQueue(const void* user) {
  std::list<PromptQueue>& queues = Queues();
  for (auto queue = queues.begin(); queue != queues.end(); ++queue) {
    if (&*queue == user) return queue;
  }
  return queues.end();
}

void StopObserving(PromptQueue& queue) {
  NotificationCenter_RemoveInstanceObserver(kSkinWindowType, queue.response.c_str(), queue.windowId.c_str(), &queue,
                                            SkinWindow_Notification_PromptResponse);
}

void RaisePromptCallback(InteropCallback callback, const char* sender, void* info) {
  void* payload = nullptr;
  Dictionary_Create(&payload);
  Dictionary_SetStringByKey(payload, "callbackId", Interop_GetCallbackId(callback));
  Dictionary_SetStringByKey(payload, "type", kSkinWindowType);
  Dictionary_SetStringByKey(payload, "sender", sender != nullptr ? sender : "");
  void* answer = nullptr;
  Dictionary_AddDictionary(payload, "info", &answer, nullptr);
  if (info != nullptr) Dictionary_Merge(answer, info, kDictionaryMergeOverwrite);
  Interop_RaiseCallback(callback, payload);
  Dictionary_Release(&payload);
}

}  // namespace

bool SkinWindowScript_SetInterface(const SkinWindowScriptInterface* table) {
  g_table = table != nullptr ? *table : SkinWindowScriptInterface{};
  return true;
}

const SkinWindowScriptInterface* SkinWindowScript_GetInterface() { return &g_table; }

bool SkinWindowScript_HasSlot(const void* slot, const char* name) {
  if (slot != nullptr) return true;
  Log_Error("Skin window script table has no %s installed", name);
  return false;
}

void* SkinWindowScript_CheckWindow(void* object) {
  if (object == nullptr) return nullptr;
  if (!SkinWindowScript_HasSlot(reinterpret_cast<const void*>(g_table.IsWindow), "IsWindow")) return nullptr;
  if (!g_table.IsWindow(object)) {
    Log_Debug("Object is not a skin window (%p)", object);
    return nullptr;
  }
  return object;
}

void* SkinWindowScript_WindowFromId(const char* id) {
  if (id == nullptr || id[0] == 0) return nullptr;
  void* object = Class_ConvertFromInstanceId(id);
  if (object == nullptr) {
    Log_Debug("No object has the id %s", id);
    return nullptr;
  }
  return SkinWindowScript_CheckWindow(object);
}

bool SkinWindowScript_AddPromptCallback(void* window, const char* response, const char* callbackId) {
  Debug_CheckPointer(window);
  Debug_CheckPointer(response);
  Debug_CheckPointer(callbackId);
  const char* windowId = Class_ConvertToInstanceId(window);
  InteropCallback callback = nullptr;
  Interop_AddCallback(callbackId, nullptr, Interop_Execute, &callback);
  for (PromptQueue& queue : Queues()) {
    if (queue.windowId == windowId && queue.response == response) {
      queue.callbacks.push_back(callback);
      return true;
    }
  }
  PromptQueue& queue = Queues().emplace_back();
  queue.windowId = windowId;
  queue.response = response;
  queue.callbacks.push_back(callback);
  return NotificationCenter_AddInstanceObserver(kSkinWindowType, response, windowId, &queue,
                                                SkinWindow_Notification_PromptResponse);
}

bool SkinWindow_Notification_PromptResponse(void* user, const char*, const char*, const char* sender, void* info) {
  auto queue = FindQueue(user);
  if (queue == Queues().end() || queue->callbacks.empty()) return true;
  InteropCallback callback = queue->callbacks.front();
  queue->callbacks.pop_front();
  if (queue->callbacks.empty()) {
    StopObserving(*queue);
    Queues().erase(queue);
  }
  RaisePromptCallback(callback, sender, info);
  Interop_ReleaseCallback(&callback);
  return true;
}

int32_t SkinWindowScript_GetPendingPromptCount() {
  size_t count = 0;
  for (const PromptQueue& queue : Queues()) count += queue.callbacks.size();
  return static_cast<int32_t>(count);
}

bool SkinWindowScript_RemovePromptCallbacks() {
  for (PromptQueue& queue : Queues()) {
    StopObserving(queue);
    for (InteropCallback& callback : queue.callbacks) Interop_ReleaseCallback(&callback);
  }
  Queues().clear();
  return true;
}
