// The task scheduler: items in arrival order, the ready and active counts, the scheduler limit and
// the per-name limits. An item remembers which limit it was counted against, so completing it
// gives the count back to the same place whatever limits changed in between.
//
// The next item to start is the oldest ready item that its start mode or its limit admits. Ready
// items that wait are indexed by arrival number: those under the limits per task name (all items of
// one name share one limit, so only the oldest of each name can be the answer), those with a start
// mode of their own in one set. A start then looks at one item per name instead of walking every
// queued item, so a long queue behind a full limit costs nothing per start. While no name has a
// limit of its own, every name shares the scheduler limit and the oldest of all of them is the
// answer: a set across names gives it without looking at each name.
#include "engine/taskscheduler.h"

#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/thread.h"

namespace {

struct TaskSchedulerNameLimit {
  uint32_t tag = kTaskSchedulerNameLimitTag;
  std::string name;
  int32_t activeCount = 0;
  int32_t maximum = kTaskSchedulerUnlimited;
};

}  // namespace

struct TaskSchedulerItemStruct;

namespace {

struct ArrivalOrder {
  bool operator()(const TaskSchedulerItemStruct* a, const TaskSchedulerItemStruct* b) const;
};

typedef std::set<TaskSchedulerItemStruct*, ArrivalOrder> WaitingSet;

}  // namespace

struct TaskSchedulerItemStruct {
  uint32_t tag = kTaskSchedulerItemTag;
  uint64_t arrival = 0;
  std::string name;
  void* parentTask = nullptr;  // not referenced
  void* macros = nullptr;      // owned copy, or null
  void* workflow = nullptr;    // not referenced
  int32_t startMode = kTaskSchedulerStartUnderLimits;
  double startTime = 0;
  double endTime = 0;
  CallbackBase startCallback{};
  CallbackBase completeCallback{};
  bool ready = false;
  bool active = false;
  bool waiting = false;  // in one of the waiting indexes
  // Where the start was counted: a name limit, the scheduler limit, or neither (exempt).
  TaskSchedulerNameLimit* countedLimit = nullptr;
  bool countedInScheduler = false;
  std::list<TaskSchedulerItemStruct>::iterator position;
};

struct TaskSchedulerStruct {
  ClassHeader header;
  int32_t activeCount;
  int32_t readyCount;
  int32_t limitedActiveCount;
  int32_t maximumActive;
  // std::list keeps every item and limit at its address until it is erased.
  std::list<TaskSchedulerNameLimit> nameLimits;
  std::list<TaskSchedulerItemStruct> items;
  uint64_t nextArrival;
  // Ready, not active: under the limits by name, and with a start mode of their own.
  std::map<std::string, WaitingSet> waitingByName;
  WaitingSet waitingUnderLimits;  // every item of waitingByName, across names
  WaitingSet waitingWithMode;
  // How many items of each name the scheduler holds, in any state.
  std::unordered_map<std::string, int32_t> itemNames;
  CallbackBase activateCallback;
  CallbackBase deactivateCallback;
};

namespace {

bool ArrivalOrder::operator()(const TaskSchedulerItemStruct* a, const TaskSchedulerItemStruct* b) const {
  return a->arrival < b->arrival;
}

TaskSchedulerStruct* TaskScheduler_Self(void* handle) {
  return Class_CheckTagAs<TaskSchedulerStruct>(handle, kTaskSchedulerTag, __FILE__, __LINE__);
}

TaskSchedulerItemStruct* Item_Self(TaskSchedulerItem item) {
  return static_cast<TaskSchedulerItemStruct*>(Class_CheckBareTag(item, kTaskSchedulerItemTag, __FILE__, __LINE__));
}

TaskSchedulerNameLimit* FindNameLimit(TaskSchedulerStruct* self, const std::string& name) {
  for (TaskSchedulerNameLimit& limit : self->nameLimits)
    if (limit.name == name) return &limit;
  return nullptr;
}

void CallSchedulerCallback(TaskSchedulerStruct* self, const CallbackBase& slot) {
  void* user = nullptr;
  TaskSchedulerCallback function = nullptr;
  if (CallbackBase_Get(&slot, &user, &function)) function(self, user);
}

bool SetCallback(CallbackBase* slot, void* user, void* function) {
  CallbackBase_ResetReal(slot);
  return function == nullptr || CallbackBase_SetReal(slot, false, user, function);
}

bool Below(int32_t count, int32_t maximum) { return maximum == kTaskSchedulerUnlimited || count < maximum; }

bool HasOwnStartMode(const TaskSchedulerItemStruct& item) {
  return item.startMode == kTaskSchedulerStartAtOnce || item.startMode > 0;
}

bool IsExempt(const TaskSchedulerItemStruct& item, double now) {
  return item.startMode == kTaskSchedulerStartAtOnce || (item.startMode > 0 && now > item.startMode);
}

// Whether the limit that an item of this name counts against has room.
bool LimitAdmits(TaskSchedulerStruct* self, const std::string& name) {
  if (TaskSchedulerNameLimit* limit = FindNameLimit(self, name)) return Below(limit->activeCount, limit->maximum);
  return Below(self->limitedActiveCount, self->maximumActive);
}

// Counts the start where it was admitted: nowhere for an exempt item, else its name limit or the
// scheduler limit.
void CountStart(TaskSchedulerStruct* self, TaskSchedulerItemStruct& item, double now) {
  if (IsExempt(item, now)) return;
  if (TaskSchedulerNameLimit* limit = FindNameLimit(self, item.name)) {
    limit->activeCount++;
    item.countedLimit = limit;
    return;
  }
  self->limitedActiveCount++;
  item.countedInScheduler = true;
}

void AddWaiting(TaskSchedulerStruct* self, TaskSchedulerItemStruct& item) {
  if (item.waiting || item.active) return;
  item.waiting = true;
  if (HasOwnStartMode(item)) {
    self->waitingWithMode.insert(&item);
  } else {
    self->waitingByName[item.name].insert(&item);
    self->waitingUnderLimits.insert(&item);
  }
}

void RemoveWaiting(TaskSchedulerStruct* self, TaskSchedulerItemStruct& item) {
  if (!item.waiting) return;
  item.waiting = false;
  if (HasOwnStartMode(item)) {
    self->waitingWithMode.erase(&item);
    return;
  }
  self->waitingUnderLimits.erase(&item);
  auto group = self->waitingByName.find(item.name);
  group->second.erase(&item);
  if (group->second.empty()) self->waitingByName.erase(group);
}

// The oldest waiting item that its start mode or its limit admits, or null.
TaskSchedulerItemStruct* OldestAdmitted(TaskSchedulerStruct* self, double now) {
  TaskSchedulerItemStruct* best = nullptr;
  auto older = [&best](TaskSchedulerItemStruct* item) { return best == nullptr || item->arrival < best->arrival; };
  for (TaskSchedulerItemStruct* item : self->waitingWithMode) {
    if (!older(item)) break;
    if (IsExempt(*item, now) || LimitAdmits(self, item->name)) {
      best = item;
      break;
    }
  }
  if (self->nameLimits.empty()) {
    if (!self->waitingUnderLimits.empty() && Below(self->limitedActiveCount, self->maximumActive)) {
      TaskSchedulerItemStruct* oldest = *self->waitingUnderLimits.begin();
      if (older(oldest)) best = oldest;
    }
    return best;
  }
  for (auto& [name, group] : self->waitingByName) {
    TaskSchedulerItemStruct* oldest = *group.begin();
    if (older(oldest) && LimitAdmits(self, name)) best = oldest;
  }
  return best;
}

void GiveBackCount(TaskSchedulerStruct* self, TaskSchedulerItemStruct& item) {
  if (item.countedLimit != nullptr) item.countedLimit->activeCount--;
  if (item.countedInScheduler) self->limitedActiveCount--;
  item.countedLimit = nullptr;
  item.countedInScheduler = false;
}

void FreeItem(TaskSchedulerStruct* self, TaskSchedulerItemStruct& item) {
  RemoveWaiting(self, item);
  if (item.active) Log_Warning("Scheduled task was not run %s", item.name.c_str());
  if (item.macros != nullptr) Dictionary_Release(&item.macros);
  CallbackBase_ResetReal(&item.startCallback);
  CallbackBase_ResetReal(&item.completeCallback);
  item.tag = 0;
  auto named = self->itemNames.find(item.name);
  if (--named->second == 0) self->itemNames.erase(named);
  self->items.erase(item.position);
}

bool TaskScheduler_Delete(void** handle) {
  TaskSchedulerStruct* self = TaskScheduler_Self(*handle);
  TaskScheduler_Reset(self);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool TaskScheduler_Create(void** out) {
  Debug_CheckPointer(out);
  TaskSchedulerStruct* self = Class_Create(TaskSchedulerStruct, kTaskSchedulerTag, TaskScheduler_Delete,
                                           kClassCreateTracked);
  self->maximumActive = kTaskSchedulerUnlimited;
  *out = self;
  return true;
}

void* TaskScheduler_AddRef(void* scheduler) { return Class_AddRef(TaskScheduler_Self(scheduler)); }

int32_t TaskScheduler_Release(void** scheduler) {
  Debug_CheckPointer(scheduler);
  return Class_Release(scheduler);
}

bool TaskScheduler_GetInstanceId(void* scheduler, char* buffer, int32_t capacity) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(buffer);
  return String_CopyLength(buffer, self->header.InstanceId, capacity) < capacity;
}

bool TaskScheduler_AddItem(void* scheduler, const char* name, void* parentTask, void* macros, TaskSchedulerItem* out) {
  return TaskScheduler_AddItemWithDelay(scheduler, name, kTaskSchedulerStartUnderLimits, parentTask, macros, out);
}

bool TaskScheduler_AddItemWithDelay(void* scheduler, const char* name, int32_t startMode, void* parentTask,
                                    void* macros, TaskSchedulerItem* out) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  *out = nullptr;
  TaskSchedulerItemStruct& item = self->items.emplace_back();
  item.position = std::prev(self->items.end());
  item.arrival = self->nextArrival++;
  item.name = name;
  self->itemNames[item.name]++;
  item.startMode = startMode;
  item.parentTask = parentTask;
  if (macros != nullptr) {
    Dictionary_Create(&item.macros);
    Dictionary_Merge(item.macros, macros, kDictionaryMergeOverwrite);
  }
  *out = &item;
  return true;
}

bool TaskScheduler_ItemSetWorkflowHandle(void* scheduler, TaskSchedulerItem item, void* workflow) {
  TaskScheduler_Self(scheduler);
  Item_Self(item)->workflow = workflow;
  return true;
}

bool TaskScheduler_ItemSetStartCallback(void* scheduler, TaskSchedulerItem item, void* user,
                                        TaskSchedulerItemStartCallback function) {
  TaskScheduler_Self(scheduler);
  return SetCallback(&Item_Self(item)->startCallback, user, reinterpret_cast<void*>(function));
}

bool TaskScheduler_ItemSetCompleteCallback(void* scheduler, TaskSchedulerItem item, void* user,
                                           TaskSchedulerItemCompleteCallback function) {
  TaskScheduler_Self(scheduler);
  return SetCallback(&Item_Self(item)->completeCallback, user, reinterpret_cast<void*>(function));
}

bool TaskScheduler_SetItemReady(void* scheduler, TaskSchedulerItem item) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Thread_AssertMainThread();
  record->ready = true;
  AddWaiting(self, *record);
  if (self->activeCount == 0 && self->readyCount == 0) CallSchedulerCallback(self, self->activateCallback);
  self->readyCount++;
  return true;
}

bool TaskScheduler_HasItem(void* scheduler, const char* name) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(name);
  return self->itemNames.count(name) != 0;
}

bool TaskScheduler_StartNextReadyItem(void* scheduler, TaskSchedulerItem* out) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(out);
  Thread_AssertMainThread();
  *out = nullptr;
  double now = Thread_GetTime();
  // Oldest first; an item its limit blocks does not hold back later items of other names.
  TaskSchedulerItemStruct* item = OldestAdmitted(self, now);
  if (item == nullptr) return false;
  CountStart(self, *item, now);
  RemoveWaiting(self, *item);
  self->readyCount--;
  item->active = true;
  item->startTime = now;
  // Counted before the callback, so a callback that completes the item leaves the counts whole.
  self->activeCount++;
  *out = item;
  void* user = nullptr;
  TaskSchedulerItemStartCallback function = nullptr;
  if (CallbackBase_Get(&item->startCallback, &user, &function)) function(self, item, user);
  return true;
}

bool TaskScheduler_CompleteItem(void* scheduler, TaskSchedulerItem item, void* result) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Thread_AssertMainThread();
  record->endTime = Thread_GetTime();
  if (record->ready) {
    if (record->active) {
      GiveBackCount(self, *record);
      self->activeCount--;
      record->active = false;
    } else {
      RemoveWaiting(self, *record);
      self->readyCount--;
    }
  }
  void* user = nullptr;
  TaskSchedulerItemCompleteCallback function = nullptr;
  if (CallbackBase_Get(&record->completeCallback, &user, &function)) function(self, record, user, result);
  if (self->activeCount == 0 && self->readyCount == 0) CallSchedulerCallback(self, self->deactivateCallback);
  FreeItem(self, *record);
  return true;
}

bool TaskScheduler_SetMaxActive(void* scheduler, int32_t maximum) {
  TaskScheduler_Self(scheduler)->maximumActive = maximum;
  return true;
}

bool TaskScheduler_GetMaxActive(void* scheduler, int32_t* maximum) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(maximum);
  *maximum = self->maximumActive;
  return true;
}

bool TaskScheduler_SetMaxActiveByName(void* scheduler, const char* name, int32_t maximum) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(name);
  TaskSchedulerNameLimit* limit = FindNameLimit(self, name);
  if (limit == nullptr) {
    limit = &self->nameLimits.emplace_back();
    limit->name = name;
  }
  limit->maximum = maximum;
  return true;
}

bool TaskScheduler_GetMaxActiveByName(void* scheduler, const char* name, int32_t* maximum) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(name);
  Debug_CheckPointer(maximum);
  TaskSchedulerNameLimit* limit = FindNameLimit(self, name);
  if (limit == nullptr) return false;
  *maximum = limit->maximum;
  return true;
}

bool TaskScheduler_GetItemCount(void* scheduler, int32_t* count) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(count);
  *count = static_cast<int32_t>(self->items.size());
  return true;
}

bool TaskScheduler_GetActiveCount(void* scheduler, int32_t* count) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  Debug_CheckPointer(count);
  *count = self->activeCount;
  return true;
}

bool TaskScheduler_SetActivateCallback(void* scheduler, void* user, TaskSchedulerCallback function) {
  return SetCallback(&TaskScheduler_Self(scheduler)->activateCallback, user, reinterpret_cast<void*>(function));
}

bool TaskScheduler_SetDeactivateCallback(void* scheduler, void* user, TaskSchedulerCallback function) {
  return SetCallback(&TaskScheduler_Self(scheduler)->deactivateCallback, user, reinterpret_cast<void*>(function));
}

bool TaskScheduler_ItemGetName(void* scheduler, TaskSchedulerItem item, char* buffer, int32_t capacity) {
  TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Debug_CheckPointer(buffer);
  return String_CopyLength(buffer, record->name.c_str(), capacity) < capacity;
}

bool TaskScheduler_ItemGetNamePtr(void* scheduler, TaskSchedulerItem item, const char** name) {
  TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Debug_CheckPointer(name);
  *name = record->name.c_str();
  return true;
}

bool TaskScheduler_ItemGetActive(void* scheduler, TaskSchedulerItem item, bool* active) {
  TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Debug_CheckPointer(active);
  *active = record->active;
  return true;
}

bool TaskScheduler_ItemGetStartTime(void* scheduler, TaskSchedulerItem item, double* seconds) {
  TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Debug_CheckPointer(seconds);
  *seconds = record->startTime;
  return true;
}

bool TaskScheduler_ItemGetEndTime(void* scheduler, TaskSchedulerItem item, double* seconds) {
  TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Debug_CheckPointer(seconds);
  *seconds = record->endTime;
  return true;
}

bool TaskScheduler_ItemGetParentTaskHandle(void* scheduler, TaskSchedulerItem item, void** parentTask) {
  TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Debug_CheckPointer(parentTask);
  *parentTask = record->parentTask;
  return record->parentTask != nullptr;
}

bool TaskScheduler_ItemGetWorkflowHandle(void* scheduler, TaskSchedulerItem item, void** workflow) {
  TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Debug_CheckPointer(workflow);
  *workflow = record->workflow;
  return record->workflow != nullptr;
}

bool TaskScheduler_ItemGetMacroDictionaryHandle(void* scheduler, TaskSchedulerItem item, void** macros) {
  TaskScheduler_Self(scheduler);
  TaskSchedulerItemStruct* record = Item_Self(item);
  Debug_CheckPointer(macros);
  *macros = record->macros;
  return record->macros != nullptr;
}

bool TaskScheduler_Reset(void* scheduler) {
  TaskSchedulerStruct* self = TaskScheduler_Self(scheduler);
  while (!self->items.empty()) FreeItem(self, self->items.front());
  self->waitingByName.clear();
  self->waitingUnderLimits.clear();
  self->waitingWithMode.clear();
  self->itemNames.clear();
  for (TaskSchedulerNameLimit& limit : self->nameLimits) limit.tag = 0;
  self->nameLimits.clear();
  // Counts of freed items would hold the limits for good and keep the scheduler from turning idle,
  // so the activate callback would never run again.
  self->readyCount = 0;
  self->activeCount = 0;
  self->limitedActiveCount = 0;
  return true;
}
