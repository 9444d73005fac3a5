// The engine's task object: one record holding the engine's task structure, the two callbacks and
// the caller's area, on one atomic reference count.
#include "browser/cefwebbrowsertask.h"

#include <atomic>
#include <cstddef>
#include <memory>

#include "browser/cefloader.h"
#include "core/core-class.h"
#include "core/core.h"

namespace {

constexpr ClassTag kCEFWebBrowserTaskTag = 0xCEF7A541;
// The area is preceded by a pointer back to its record; this keeps the area 16-byte aligned.
constexpr size_t kAreaHeader = 16;

// One class count covers both the engine's and the caller's references. execute and destroy are
// atomic because the run on the UI thread and the last release may happen on different threads.
// storage holds the back pointer followed by the caller's area.
struct CEFWebBrowserTask {
  ClassHeader header;
  cef_task_t task;
  std::atomic<WebBrowserTaskExecuteFunction> execute{nullptr};
  std::atomic<WebBrowserTaskDestroyFunction> destroy{nullptr};
  int32_t allocationSize = 0;
  std::unique_ptr<std::byte[]> storage;
  void* userArea = nullptr;
};

CEFWebBrowserTask* CEFWebBrowserTask_Self(void* record) {
  return Class_CheckTagAs<CEFWebBrowserTask>(record, kCEFWebBrowserTaskTag, __FILE__, __LINE__);
}

// Reads the record pointer stored 16 bytes before the area, then checks its tag.
CEFWebBrowserTask* RecordOfArea(void* userArea) {
  Debug_CheckPointer(userArea);
  void* record = *reinterpret_cast<void**>(static_cast<std::byte*>(userArea) - kAreaHeader);
  return CEFWebBrowserTask_Self(record);
}

// Recovers the record from the base of the embedded task struct.
CEFWebBrowserTask* RecordOfTask(cef_base_ref_counted_t* base) {
  return CEFWebBrowserTask_Self(reinterpret_cast<char*>(base) - offsetof(CEFWebBrowserTask, task));
}

// The exchange makes destroy run at most once, and never after a run has cleared it.
bool CEFWebBrowserTask_Delete(void** handle) {
  CEFWebBrowserTask* self = CEFWebBrowserTask_Self(*handle);
  WebBrowserTaskDestroyFunction destroy = self->destroy.exchange(nullptr);
  if (destroy != nullptr) destroy(self->userArea, self->userArea);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Called by the engine on the UI thread; execute receives the area as both of its arguments.
void CEFWebBrowserTask_TaskExecute(cef_task_t* task) {
  CEFWebBrowserTask* self = RecordOfTask(&task->base);
  // A task that ran owes its area nothing more: only a task that never ran is destroyed.
  self->destroy = nullptr;
  WebBrowserTaskExecuteFunction execute = self->execute.load();
  if (execute != nullptr) execute(self->userArea, self->userArea);
}

// Maps add_ref and release onto the record's class count; release answers 1 once the record is
// gone.
void FillBase(cef_base_ref_counted_t* base) {
  base->size = sizeof(cef_task_t);
  base->add_ref = [](cef_base_ref_counted_t* self) { Class_AddRef(RecordOfTask(self)); };
  base->release = [](cef_base_ref_counted_t* self) -> int {
    void* record = RecordOfTask(self);
    return Class_Release(&record) == 0;
  };
  base->has_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return __atomic_load_n(&RecordOfTask(self)->header.RefCount, __ATOMIC_ACQUIRE) == 1;
  };
  base->has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return __atomic_load_n(&RecordOfTask(self)->header.RefCount, __ATOMIC_ACQUIRE) >= 1;
  };
}

constexpr WebBrowserTaskInterface kCEFWebBrowserTaskInterface = {
    .CreateWithSize = CEFWebBrowserTask_CreateWithSize,
    .Post = CEFWebBrowserTask_Post,
    .AddRef = CEFWebBrowserTask_AddRef,
    .Release = CEFWebBrowserTask_Release,
};

}  // namespace

bool CEFWebBrowserTask_GetInterface(const WebBrowserTaskInterface** out) {
  Debug_CheckPointer(out);
  *out = &kCEFWebBrowserTaskInterface;
  return true;
}

// A negative size fails and leaves the area null, while size 0 still gives a valid area. The
// record starts with one reference, the caller's, reached through the area pointer.
bool CEFWebBrowserTask_CreateWithSize(void** userArea, int32_t size, WebBrowserTaskExecuteFunction execute,
                                      WebBrowserTaskDestroyFunction destroy) {
  Debug_CheckPointer(userArea);
  *userArea = nullptr;
  if (size < 0) return false;
  CEFWebBrowserTask* self = Class_Create(CEFWebBrowserTask, kCEFWebBrowserTaskTag, CEFWebBrowserTask_Delete,
                                         kClassCreatePlain);
  FillBase(&self->task.base);
  self->task.execute = CEFWebBrowserTask_TaskExecute;
  self->execute = execute;
  self->destroy = destroy;
  self->allocationSize = size + 127;
  // For size 24: 16 header bytes, 24 area bytes and 1 more, 41 bytes in all.
  self->storage = std::make_unique<std::byte[]>(kAreaHeader + static_cast<size_t>(size) + 1);  // zeroed
  *reinterpret_cast<void**>(self->storage.get()) = self;
  self->userArea = self->storage.get() + kAreaHeader;
  *userArea = self->userArea;
  return true;
}

// Posts to the engine's UI thread; true when the engine accepted the task.
bool CEFWebBrowserTask_Post(void* userArea) {
  CEFWebBrowserTask* self = RecordOfArea(userArea);
  return CEF().cef_post_task(TID_UI, &self->task) != 0;
}

bool CEFWebBrowserTask_AddRef(void* userArea) {
  Class_AddRef(RecordOfArea(userArea));
  return true;
}

// The caller's pointer is cleared before the release, which may delete the record and the area
// with it.
bool CEFWebBrowserTask_Release(void** userArea) {
  Debug_CheckPointer(userArea);
  void* record = RecordOfArea(*userArea);
  *userArea = nullptr;
  Class_Release(&record);
  return true;
}
