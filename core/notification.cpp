// The notification center: observer groups keyed by Type.Notification.Sender, synchronous delivery
// on the owner thread, a queue for delayed fires and fires from other threads, and the script side.
//
// Delivery never holds the center's lock while an observer runs, so observers may fire, add and
// remove observers freely. Removed observers are only marked dead; their memory (and that of an
// emptied group) is reclaimed by the flush at the end of an outermost NotificationCenter_Process
// pass, never while any delivery is on the stack, so a delivery can always step over them.
#include "core/notification.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hashtbl.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/critsection.h"
#include "core/linux/signal.h"
#include "core/str.h"
#include "core/thread.h"

namespace {

// Starting bucket count of both tables; growth is switched on for them at init, so this is not a
// limit.
constexpr int32_t kTableBuckets = 512;
// Key size of the interop table, whose keys are sender ids.
constexpr int32_t kInteropReferenceKeySize = 40;
// A pass spends at most this long on queued notifications (the single-precision 0.1).
constexpr double kPassBudgetSeconds = static_cast<double>(0.1f);

// Stands for every null part of a key and for the any-sender registration; table lookups and the
// sender check in DeliverFire ignore case, so "global" counts too.
constexpr const char* kGlobalSender = "Global";
// Only meaningful at registration: the observer joins the Global group, but at its front.
constexpr const char* kGlobalFirstSender = "GlobalFirst";
// The center's own type; its Process notification marks groups for the per-pass walk, its Interop
// notification carries retain and release notices that script observers skip.
constexpr const char* kCenterType = "NotificationCenter";
constexpr const char* kProcessNotification = "Process";
constexpr const char* kInteropNotification = "Interop";

// A removed observer only gets dead set; its node stays in the list until FlushRemovals, so a
// delivery holding an iterator to it can still step past it.
struct NotificationObserver {
  bool dead = false;
  void* user = nullptr;
  NotificationObserverCallback callback = nullptr;
};

// A list because inserting or erasing one node leaves every other iterator valid, which
// DeliverToGroup needs while observers add observers during its unlocked calls.
typedef std::list<NotificationObserver> ObserverList;

// The names are the full ones with null parts already replaced by Global, as used for Process
// deliveries and log lines.
struct NotificationGroup {
  NotificationName name{};
  ObserverList observers;
  // True only for NotificationCenter.Process groups; processPosition is meaningful only then.
  bool inProcessList = false;
  // Its place in the center's process list, so leaving it does not walk every other group.
  std::list<NotificationGroup*>::iterator processPosition;
};

// Due once now - queuedAt >= delay, both in seconds.
struct NotificationPendingFire {
  NotificationName name{};
  double queuedAt = 0;
  double delay = 0;
  void* info = nullptr;      // the center's own copy
  Signal signal = nullptr;   // set once delivered (fires from other threads)
};

// A list so entries can be spliced between the center's queue and a local one without copying and
// erased in place while a pass walks them.
typedef std::list<NotificationPendingFire> FireList;

// The key is kept so FlushRemovals can find the group's table member once its last observer is
// erased.
struct NotificationPendingRemoval {
  char key[kNotificationKeySize];
  NotificationGroup* group;
  ObserverList::iterator observer;
};

// Host override slots: they outlive the center, since a module's core sets them before any center.
std::atomic<NotificationCenterObserverFunction> GlobalNotificationCenterAddInstanceObserverOverride{nullptr};
// Each slot is loaded on every call it guards, so storing a function redirects all later calls to
// it and storing null returns them to the center.
std::atomic<NotificationCenterObserverFunction> GlobalNotificationCenterRemoveInstanceObserverOverride{nullptr};
std::atomic<NotificationCenterAssertInstanceFunction> GlobalNotificationCenterAssertInstanceOverride{nullptr};
std::atomic<NotificationCenterFireFunction> GlobalNotificationCenterFireOverride{nullptr};
std::atomic<NotificationCenterFireAfterDelayFunction> GlobalNotificationCenterFireAfterDelayOverride{nullptr};

}  // namespace

// One center per process, reached through GlobalNotificationCenter; every field below is guarded
// by lock.
struct NotificationCenterStruct {
  ClassHeader header;
  CriticalSection lock;
  // The thread that called NotificationCenter_Init: fires made on it are delivered at once, fires
  // from any other thread are queued for it.
  int32_t ownerThreadId;
  bool verbose;
  // Group pointers are stored as the table's int64 values.
  void* observerTable;   // NotificationKey -> NotificationGroup*
  // Counts start at 0 when NotificationCenter_AddInteropObserver registers the sender.
  void* interopTable;    // sender id -> count of script references
  // Holds delayed fires and cross-thread fires in the order they were queued.
  FireList fireQueue;
  // Filled by NotificationCenter_RemoveInstanceObserver, emptied by FlushRemovals.
  std::vector<NotificationPendingRemoval> removals;
  // Registration order; each pass walks it newest first.
  std::list<NotificationGroup*> processGroups;
  // Passes in which delivery left the queue longer than it was at the pass's start.
  int32_t growthCount;
  // Deliveries on the stack; removals are flushed only when none is.
  int32_t deliveryDepth;
};

// Set by NotificationCenter_Init and cleared by NotificationCenter_Remove; Center_Self checks its
// tag on each use.
NotificationCenterStruct* GlobalNotificationCenter = nullptr;

namespace {

NotificationCenterStruct* Center_Self() {
  return Class_CheckTagAs<NotificationCenterStruct>(GlobalNotificationCenter, kNotificationCenterTag, __FILE__,
                                                    __LINE__);
}

// Null becomes an empty name, not Global; the copy is bounded by the field size.
void CopyName(char (&field)[kNotificationNameSize], const char* text) {
  String_CopyLength(field, text != nullptr ? text : "", kNotificationNameSize);
}

void SetNames(NotificationName* name, const char* type, const char* notification, const char* sender) {
  CopyName(name->Type, type);
  CopyName(name->Notification, notification);
  CopyName(name->Sender, sender);
}

// "%s.%s.%s" of the full names, a null part written as "Global", cut to the key size. Three
// lookups per fire: written straight into the caller's buffer.
void PrintKey(char (&key)[kNotificationKeySize], const char* type, const char* notification, const char* sender) {
  // used counts the bytes written; each part is clamped to the room left before the terminator, so
  // a long type can crowd out the later parts. Example: type "Task", notification null, sender
  // "42" gives "Task.Global.42".
  size_t used = 0;
  auto append = [&](const char* text) {
    size_t length = strnlen(text, kNotificationKeySize);
    // used never exceeds kNotificationKeySize - 1, so this subtraction cannot wrap.
    length = std::min(length, static_cast<size_t>(kNotificationKeySize - 1) - used);
    memcpy(key + used, text, length);
    used += length;
  };
  append(type != nullptr ? type : kGlobalSender);
  append(".");
  append(notification != nullptr ? notification : kGlobalSender);
  append(".");
  append(sender != nullptr ? sender : kGlobalSender);
  key[used] = 0;
}

// Null when no group has been registered under the key; the lookup ignores case.
NotificationGroup* FindGroup(NotificationCenterStruct* self, const char* key) {
  int64_t value = 0;
  if (!HashTable_GetValue(self->observerTable, key, &value)) return nullptr;
  return reinterpret_cast<NotificationGroup*>(value);
}

// The main thread's queue exists only between EventQueue_Init and EventQueue_Remove.
bool OwnerQueueReady(int32_t threadId) { return threadId != Thread_GetMainId() || GlobalEventQueue != nullptr; }

// Asks the owner thread's event queue for one NotificationCenter_ProcessEvent call; when the owner
// is the main thread and its queue is gone nothing is posted, and the fire waits for a later pass.
void PostProcessEvent(NotificationCenterStruct* self) {
  if (OwnerQueueReady(self->ownerThreadId))
    EventQueue_AddProcessByThreadId(self->ownerThreadId, self, NotificationCenter_ProcessEvent);
}

// Counts nesting on the center so that only the outermost NotificationCenter_Process flushes
// removals.
class DeliveryScope {
 public:
  explicit DeliveryScope(NotificationCenterStruct* self) : self_(self) { ++self_->deliveryDepth; }
  ~DeliveryScope() { --self_->deliveryDepth; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  NotificationCenterStruct* self_;
};

// The lock is held on entry and on return, and released around every observer. Each observer gets
// the names of this fire, so a fire from inside an observer cannot change what the remaining
// observers of this one receive.
void DeliverToGroup(NotificationCenterStruct* self, NotificationGroup* group, const char* type,
                    const char* notification, const char* sender, void* info) {
  DeliveryScope scope(self);
  ObserverList& observers = group->observers;
  // next is taken before the callback runs, and nothing is erased during a delivery, so next stays
  // valid whatever the callback adds or marks dead.
  for (auto next = observers.begin(); next != observers.end();) {
    auto current = next++;
    // Observers removed before or during this walk are passed over.
    if (current->dead || current->callback == nullptr) continue;
    // Read while the lock is still held, before it is dropped for the call.
    void* user = current->user;
    NotificationObserverCallback callback = current->callback;
    CriticalSection_Unlock(self->lock);
    callback(user, type, notification, sender, info);
    CriticalSection_Lock(self->lock);
  }
}

// All-notifications observers first, then any-sender observers, then those of the exact sender.
void DeliverFire(NotificationCenterStruct* self, const char* type, const char* notification, const char* sender,
                 void* info) {
  if (self->verbose) Log_Debug("NotificationCenter - Fire event - %s.%s - %s", type, notification, sender);
  DeliveryScope scope(self);
  char key[kNotificationKeySize];
  // First the observers of every notification, the Global.Global.Global group.
  PrintKey(key, kGlobalSender, kGlobalSender, kGlobalSender);
  if (NotificationGroup* group = FindGroup(self, key)) DeliverToGroup(self, group, type, notification, sender, info);
  // Then those of this type and notification from any sender. Example: Task.Done fired by "42"
  // looks up Global.Global.Global, Task.Done.Global and Task.Done.42.
  PrintKey(key, type, notification, kGlobalSender);
  if (NotificationGroup* group = FindGroup(self, key)) DeliverToGroup(self, group, type, notification, sender, info);
  // A fire from Global has no exact-sender group apart from the any-sender one, which would
  // otherwise be delivered twice.
  if (String_CompareWithoutCase(sender, kGlobalSender)) return;
  PrintKey(key, type, notification, sender);
  if (NotificationGroup* group = FindGroup(self, key)) DeliverToGroup(self, group, type, notification, sender, info);
}

// The entry owns its info copy, so it alone releases it.
void ReleaseEntry(NotificationPendingFire& entry) {
  if (entry.info != nullptr) Dictionary_Release(&entry.info);
}

// Delivers the entry when it is due at now and takes it off its list. Lock held.
void HandlePendingFire(NotificationCenterStruct* self, FireList& list, FireList::iterator entry, double now) {
  // Not due: left in its list untouched. Example: queued at 10.0 with delay 0.25, it is delivered
  // by the first pass whose now is 10.25 or later.
  if (now - entry->queuedAt < entry->delay) return;
  // Runs with the lock held; DeliverFire releases it only around each observer.
  DeliverFire(self, entry->name.Type, entry->name.Notification, entry->name.Sender, entry->info);
  // Wakes the thread blocked in NotificationCenter_Fire only after every observer has returned.
  if (entry->signal != nullptr) Signal_Set(entry->signal, true);
  ReleaseEntry(*entry);
  // The list is the one the caller walks, never another, so erasing here keeps the caller's next
  // iterator valid.
  list.erase(entry);
}

// The center's own copy of the caller's info.
void* CopyInfo(void* info) {
  // The pending entry gets its own dictionary, so the caller may release its info as soon as the
  // fire call returns.
  if (info == nullptr) return nullptr;
  void* copy = nullptr;
  Dictionary_Create(&copy);
  Dictionary_Merge(copy, info, kDictionaryMergeOverwrite);
  return copy;
}

// The delay arrives in milliseconds and is kept in seconds: 250 becomes 0.25.
NotificationPendingFire MakePendingFire(const char* type, const char* notification, const char* sender,
                                        int32_t delay, void* info, Signal signal) {
  NotificationPendingFire entry;
  SetNames(&entry.name, type, notification, sender);
  entry.queuedAt = Thread_GetTime();
  entry.delay = delay / 1000.0;
  entry.info = CopyInfo(info);
  entry.signal = signal;
  return entry;
}

// A due-now fire asks the owner thread for a pass; a delayed one waits for the pump.
void QueueFire(NotificationCenterStruct* self, NotificationPendingFire entry, int32_t delay) {
  {
    // Only the push needs the lock; posting the event happens outside it.
    core::ScopedCriticalSection hold(self->lock);
    self->fireQueue.push_back(entry);
  }
  // A delayed entry posts nothing and is looked at only by a pass run for some other reason.
  if (delay == 0) PostProcessEvent(self);
}

// Lock held; never inside a delivery, which may still be walking the observers.
void FlushRemovals(NotificationCenterStruct* self) {
  // Runs only when no delivery is on the stack, so no walk can still hold an iterator to an erased
  // observer.
  for (NotificationPendingRemoval& removal : self->removals) {
    NotificationGroup* group = removal.group;
    group->observers.erase(removal.observer);
    // Dead observers still count in empty(), so a group is deleted only with the removal of its
    // last observer.
    if (!group->observers.empty()) continue;
    // Constant-time thanks to the stored position.
    if (group->inProcessList) self->processGroups.erase(group->processPosition);
    void* member = nullptr;
    // A group in a removal always has its table member under that key; a missing one is fatal.
    if (!HashTable_MemberFindByKey(self->observerTable, removal.key, &member))
      Debug_Abort("Failed to find notification key (%s)", removal.key);
    HashTable_MemberRemove(self->observerTable, &member);
    delete group;
  }
  self->removals.clear();
}

// Handles up to limit entries from the head of the center's queue; those not yet due keep their place.
void CatchUp(NotificationCenterStruct* self, size_t limit, double now) {
  // The head entries are detached into batch so fires queued while observers run land on the
  // center's queue, not in this walk.
  FireList batch;
  auto end = self->fireQueue.begin();
  std::advance(end, std::min(limit, self->fireQueue.size()));
  batch.splice(batch.end(), self->fireQueue, self->fireQueue.begin(), end);
  for (auto next = batch.begin(); next != batch.end();) {
    auto current = next++;
    HandlePendingFire(self, batch, current, now);
  }
  // What is left goes back at the head, ahead of anything queued meanwhile, so queue order is
  // kept.
  self->fireQueue.splice(self->fireQueue.begin(), batch);
}

// Parses the JSON text the load function reads and hands the parsed value (or null when there
// is no text) to fire. The read result.
template <typename Load, typename Fire>
bool WithJSONInfo(bool hasText, Load load, Fire fire) {
  // No text: the fire goes out with null info and counts as success.
  if (!hasText) {
    fire(nullptr);
    return true;
  }
  void* dictionary = nullptr;
  // The parser fills this dictionary, which outlives the parser itself.
  Dictionary_Create(&dictionary);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  bool result = load(json);
  JSON_Release(&json);
  if (result) {
    void* info = nullptr;
    // The fire gets the value Dictionary_SkipRoot finds below the parsed root, not the root
    // itself.
    Dictionary_SkipRoot(dictionary, &info);
    // A failed parse fires nothing and answers false.
    fire(info);
  }
  // The info is valid only during the fire call; queued fires took their own copy by then.
  Dictionary_Release(&dictionary);
  return result;
}

// Queued rather than delivered at once, so the notice reaches observers on the next pass and never
// inside the caller's own call; the caller's copy is released right away.
bool FireAddRefNotification(const char* senderId, bool addRef) {
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetBooleanByKey(info, "addRef", addRef);
  NotificationCenter_FireAfterDelay(kCenterType, kInteropNotification, senderId, 0, info);
  Dictionary_Release(&info);
  return true;
}

// The observer every script registration installs; user is the page's callback record.
bool ScriptObserverCallback(void* user, const char* type, const char* notification, const char* sender,
                            void* info) {
  // Script observers never pass on the center's own retain and release notices.
  if (strcmp(type, kCenterType) == 0 && strcmp(notification, kInteropNotification) == 0) return true;
  NotificationCenterStruct* self = Center_Self();
  auto record = static_cast<InteropCallback>(user);
  void* callbackInfo = nullptr;
  Dictionary_Create(&callbackInfo);
  Dictionary_SetStringByKey(callbackInfo, "type", type);
  Dictionary_SetStringByKey(callbackInfo, "notification", notification);
  Dictionary_SetStringByKey(callbackInfo, "sender", sender);
  Dictionary_SetStringByKey(callbackInfo, "callbackId", Interop_GetCallbackId(record));
  // Only senders registered through NotificationCenter_AddInteropObserver are counted.
  if (HashTable_ContainsKey(self->interopTable, sender)) {
    Dictionary_SetBooleanByKey(callbackInfo, "retained", true);
    // One reference for every page that will receive the call; each page drops its own.
    int32_t pages = Interop_GetExecuteCallbackCount();
    // Example: with three pages a sender at count 0 goes to 3, and only the first step queues the
    // addRef notice.
    for (int32_t page = 0; page < pages; ++page) NotificationCenter_AddRefInteropReference(sender);
  }
  void* child = nullptr;
  // An info member is always present, empty when the fire had none.
  Dictionary_AddDictionary(callbackInfo, "info", &child, nullptr);
  if (info != nullptr) Dictionary_Merge(child, info, kDictionaryMergeOverwrite);
  Interop_RaiseCallback(record, callbackInfo);
  // Released after the raise returns, with the center lock not held, since DeliverToGroup dropped
  // it for this call.
  Dictionary_Release(&callbackInfo);
  if (self->verbose)
    Log_Debug("NotificationCenter - Trigger interop observer - %s.%s - %s - %s [0x%p]", type, notification, sender,
              Interop_GetCallbackId(record), user);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------

bool NotificationCenter_Init() {
  // A second init keeps the existing center and still answers true.
  if (GlobalNotificationCenter != nullptr) return true;
  NotificationCenterStruct* self =
      Class_Create(NotificationCenterStruct, kNotificationCenterTag, nullptr, kClassCreateInstanceId);
  CriticalSection_Create(&self->lock);
  // The owner is whichever thread runs init.
  self->ownerThreadId = Thread_GetCurrentId();
  self->verbose = Log_IsVerboseLevel("NotificationCenter", 1);
  // Both tables hash and compare keys without case, so "Task.Done.Global" and "task.done.global"
  // share one group.
  HashTable_Create(&self->observerTable, kNotificationKeySize, kTableBuckets);
  HashTable_Create(&self->interopTable, kInteropReferenceKeySize, kTableBuckets);
  for (void* table : {self->observerTable, self->interopTable}) {
    HashTable_SetValueCallback(table, nullptr, HashTable_StringValueWithoutCase);
    HashTable_SetCompareCallback(table, nullptr, HashTable_StringCompareWithoutCase);
    // Every live task and workflow observes under its own sender; thousands of them at once must
    // not lengthen every lookup.
    HashTable_SetGrowth(table, true);
  }
  // Published only once fully set up.
  GlobalNotificationCenter = self;
  return true;
}

bool NotificationCenter_Remove() {
  if (GlobalNotificationCenter == nullptr) return true;
  NotificationCenterStruct* self = Center_Self();
  if (self->verbose && self->growthCount > 0)
    Log_Warning("Detected increase of notification center queue while raising notifications %d times",
                self->growthCount);
  // Held across the teardown so no other thread queues or registers halfway through.
  CriticalSection_Lock(self->lock);
  // Erases dead observers and emptied groups first, so the walk below meets only live observers.
  FlushRemovals(self);
  // Drops any process event already posted for this center.
  if (OwnerQueueReady(self->ownerThreadId)) EventQueue_RemoveInstanceByThreadId(self->ownerThreadId, self);
  // Pending fires are dropped undelivered; only their info is released.
  for (NotificationPendingFire& entry : self->fireQueue) {
    if (self->verbose)
      Log_Debug("NotificationCenter - Skipping pending fire - %s.%s - %s", entry.name.Type, entry.name.Notification,
                entry.name.Sender);
    ReleaseEntry(entry);
    // A thread still waiting in a cross-thread fire is released rather than left blocked forever.
    if (entry.signal != nullptr) Signal_Set(entry.signal, true);
  }
  self->fireQueue.clear();
  // The groups themselves are deleted through the table walk below.
  self->processGroups.clear();
  void* member = nullptr;
  for (bool more = HashTable_MemberGetFirst(self->observerTable, &member); more;
       more = HashTable_MemberGetNext(self->observerTable, member, &member)) {
    int64_t value = 0;
    HashTable_MemberGetValue(self->observerTable, member, &value);
    auto* group = reinterpret_cast<NotificationGroup*>(value);
    // One log line for every observer still registered.
    for (size_t remaining = group->observers.size(); remaining > 0; --remaining)
      Log_Debug("NotificationCenter - Callback not removed %s.%s - %s", group->name.Type, group->name.Notification,
                group->name.Sender);
    delete group;
  }
  HashTable_Delete(&self->observerTable);
  HashTable_Delete(&self->interopTable);
  // Unlocked before deletion, and the global cleared before the struct is destroyed.
  CriticalSection_Unlock(self->lock);
  CriticalSection_Delete(&self->lock);
  GlobalNotificationCenter = nullptr;
  Class_Destroy(self);
  return true;
}

bool NotificationCenter_SetVerbose(bool verbose) {
  Center_Self()->verbose = verbose;
  return true;
}

bool NotificationCenter_Process() {
  NotificationCenterStruct* self = Center_Self();
  // now is taken once; every due check in this pass uses it.
  double now = Thread_GetTime();
  core::ScopedCriticalSection hold(self->lock);
  bool budgetRanOut = false;
  {
    // Keeps any nested NotificationCenter_Process, run from an observer, from flushing removals
    // under this pass.
    DeliveryScope scope(self);
    FireList local;
    // The whole queue moves to local, so fires queued by observers during the pass wait for a
    // later pass.
    local.splice(local.end(), self->fireQueue);
    size_t queuedAtStart = local.size();
    // Checked after each handled entry, so one slow observer can overshoot the deadline; the rest
    // wait.
    double deadline = now + kPassBudgetSeconds;
    for (auto next = local.begin(); next != local.end();) {
      auto current = next++;
      HandlePendingFire(self, local, current, now);
      if (Thread_GetTime() > deadline) {
        budgetRanOut = true;
        break;
      }
    }
    if (!local.empty()) {
      // Leftovers first, then whatever observers queued, so queue order holds.
      local.splice(local.end(), self->fireQueue);
      self->fireQueue.swap(local);
      // Example: 3 queued at the start, one delivered, its observers queued 4: 6 are queued now,
      // more than 3, and CatchUp looks at the first 2 * (6 - 3) = 6.
      size_t queued = self->fireQueue.size();
      if (queued > queuedAtStart) {
        if (self->verbose && self->growthCount == 0)
          Log_Warning("Detected increase of notification center queue while raising notifications may result in "
                      "unresponsive application");
        self->growthCount++;
        CatchUp(self, 2 * (queued - queuedAtStart), now);
      }
      // Only a pass cut short posts another; leftovers merely not yet due wait.
      if (budgetRanOut) PostProcessEvent(self);
    }
    // Most recently registered process groups first; a copy, since observers may register more.
    std::vector<NotificationGroup*> processGroups(self->processGroups.rbegin(), self->processGroups.rend());
    for (NotificationGroup* group : processGroups)
      DeliverToGroup(self, group, group->name.Type, group->name.Notification, group->name.Sender, nullptr);
  }
  // Only the outermost pass frees removed observers.
  if (self->deliveryDepth == 0) FlushRemovals(self);
  // True while anything is still queued.
  return !self->fireQueue.empty();
}

// The event-queue entry point that PostProcessEvent posts; only the main thread may run it.
void NotificationCenter_ProcessEvent(void*, void*) {
  Thread_AssertMainThread();
  NotificationCenter_Process();
}

// ---------------------------------------------------------------------------------------------
// Observers
// ---------------------------------------------------------------------------------------------

bool NotificationCenter_AddInstanceObserver(const char* type, const char* notification, const char* sender,
                                            void* user, NotificationObserverCallback callback) {
  // An override, when set, takes the whole call; the center's table is not touched.
  NotificationCenterStruct* self = Center_Self();
  if (NotificationCenterObserverFunction function = GlobalNotificationCenterAddInstanceObserverOverride.load())
    return function(type, notification, sender, user, callback);
  // GlobalFirst is resolved here only; removal has no such mapping, so an observer added first is
  // removed under Global.
  bool first = sender != nullptr && strcmp(sender, kGlobalFirstSender) == 0;
  const char* resolved = first ? kGlobalSender : sender;
  core::ScopedCriticalSection hold(self->lock);
  char key[kNotificationKeySize];
  // A null type or notification becomes Global in the key.
  PrintKey(key, type, notification, resolved);
  NotificationGroup* group = FindGroup(self, key);
  if (group == nullptr) {
    // A group is created on the first observer of its key and lives until its last observer is
    // flushed.
    group = new NotificationGroup();
    SetNames(&group->name, type != nullptr ? type : kGlobalSender,
             notification != nullptr ? notification : kGlobalSender, resolved);
    HashTable_Add(self->observerTable, key, reinterpret_cast<int64_t>(group));
    // Process groups join the tail of the process list, so a pass reaches them newest first.
    if (strcmp(group->name.Type, kCenterType) == 0 && strcmp(group->name.Notification, kProcessNotification) == 0) {
      group->inProcessList = true;
      group->processPosition = self->processGroups.insert(self->processGroups.end(), group);
    }
  }
  if (self->verbose)
    Log_Debug("NotificationCenter - Add observer - %s.%s - %s [0x%p]", group->name.Type, group->name.Notification,
              resolved != nullptr ? resolved : "", user);
  NotificationObserver observer;
  observer.user = user;
  observer.callback = callback;
  // Duplicates are kept: the same user and callback added twice are delivered twice.
  if (first) {
    group->observers.push_front(observer);
  } else {
    group->observers.push_back(observer);
  }
  // Always true.
  return true;
}

bool NotificationCenter_AddObserver(const char* type, const char* notification, void* user,
                                    NotificationObserverCallback callback) {
  return NotificationCenter_AddInstanceObserver(type, notification, kGlobalSender, user, callback);
}

bool NotificationCenter_AddFirstObserver(const char* type, const char* notification, void* user,
                                         NotificationObserverCallback callback) {
  return NotificationCenter_AddInstanceObserver(type, notification, kGlobalFirstSender, user, callback);
}

bool NotificationCenter_RemoveInstanceObserver(const char* type, const char* notification, const char* sender,
                                               void* user, NotificationObserverCallback callback) {
  NotificationCenterStruct* self = Center_Self();
  if (NotificationCenterObserverFunction function = GlobalNotificationCenterRemoveInstanceObserverOverride.load())
    return function(type, notification, sender, user, callback);
  core::ScopedCriticalSection hold(self->lock);
  NotificationPendingRemoval removal;
  // A null sender forms the Global key.
  PrintKey(removal.key, type, notification, sender);
  NotificationGroup* group = FindGroup(self, removal.key);
  // No such group is not an error: still true.
  if (group == nullptr) return true;
  for (auto observer = group->observers.begin(); observer != group->observers.end(); ++observer) {
    // Only live entries with both the same callback and the same user match.
    if (observer->dead || observer->callback != callback || observer->user != user) continue;
    // Marked, not erased: a delivery may be walking this list right now.
    observer->dead = true;
    removal.group = group;
    removal.observer = observer;
    self->removals.push_back(removal);
    if (self->verbose)
      Log_Debug("NotificationCenter - Remove observer - %s.%s - %s [0x%p]", group->name.Type,
                group->name.Notification, group->name.Sender, observer->user);
    // One removal per call, matching one registration.
    break;
  }
  return true;
}

bool NotificationCenter_RemoveObserver(const char* type, const char* notification, void* user,
                                       NotificationObserverCallback callback) {
  return NotificationCenter_RemoveInstanceObserver(type, notification, kGlobalSender, user, callback);
}

// The sender is part of the key only; each pass walks every process group, whatever its sender.
bool NotificationCenter_AddProcessObserver(const char* sender, void* user, NotificationObserverCallback callback) {
  return NotificationCenter_AddInstanceObserver(kCenterType, kProcessNotification, sender, user, callback);
}

bool NotificationCenter_RemoveProcessObserver(const char* sender, void* user, NotificationObserverCallback callback) {
  return NotificationCenter_RemoveInstanceObserver(kCenterType, kProcessNotification, sender, user, callback);
}

// The sender starts at count 0; the observer hears NotificationCenter.Interop from that sender,
// the notices the retain counts queue.
bool NotificationCenter_AddInteropObserver(const char* sender, void* user, NotificationObserverCallback callback) {
  NotificationCenterStruct* self = Center_Self();
  Debug_CheckPointer(sender);
  HashTable_Add(self->interopTable, sender, 0);
  return NotificationCenter_AddInstanceObserver(kCenterType, kInteropNotification, sender, user, callback);
}

// Warns when references are still held, then forgets the count, after which adding or releasing a
// reference for this sender answers false.
bool NotificationCenter_RemoveInteropObserver(const char* sender, void* user, NotificationObserverCallback callback) {
  NotificationCenterStruct* self = Center_Self();
  Debug_CheckPointer(sender);
  int64_t count = 0;
  if (HashTable_GetValue(self->interopTable, sender, &count)) {
    if (self->verbose && count != 0)
      Log_Warning("NotificationCenter - Retain interop %s has %d references\n", sender, static_cast<int32_t>(count));
    HashTable_Remove(self->interopTable, sender);
  }
  return NotificationCenter_RemoveInstanceObserver(kCenterType, kInteropNotification, sender, user, callback);
}

// Always true.
bool NotificationCenter_AssertInstance(void*) { return true; }

// ---------------------------------------------------------------------------------------------
// Firing
// ---------------------------------------------------------------------------------------------

bool NotificationCenter_Fire(const char* type, const char* notification, const char* sender, void* info) {
  // The override is checked after the center lookup, unlike in NotificationCenter_FireAfterDelay.
  NotificationCenterStruct* self = Center_Self();
  if (NotificationCenterFireFunction function = GlobalNotificationCenterFireOverride.load())
    return function(type, notification, sender, info);
  const char* resolved = sender != nullptr ? sender : kGlobalSender;
  // On the owner thread delivery happens now, before this call returns.
  if (Thread_GetCurrentId() == self->ownerThreadId) {
    core::ScopedCriticalSection hold(self->lock);
    DeliverFire(self, type, notification, resolved, info);
    return true;
  }
  // From any other thread the fire is queued and this thread blocks on the signal until a pass
  // delivers it or NotificationCenter_Remove drops it.
  Signal delivered = nullptr;
  Signal_Create(&delivered);
  QueueFire(self, MakePendingFire(type, notification, resolved, 0, info, delivered), 0);
  bool signaled = false;
  Signal_Wait(delivered, &signaled, -1);
  Signal_Delete(&delivered);
  // True whether delivered or dropped.
  return true;
}

// Always queued, even on the owner thread: a 0 delay is delivered by the next pass, not inside
// this call.
bool NotificationCenter_FireAfterDelay(const char* type, const char* notification, const char* sender,
                                       int32_t delay, void* info) {
  if (NotificationCenterFireAfterDelayFunction function = GlobalNotificationCenterFireAfterDelayOverride.load())
    return function(type, notification, sender, delay, info);
  NotificationCenterStruct* self = Center_Self();
  const char* resolved = sender != nullptr ? sender : kGlobalSender;
  QueueFire(self, MakePendingFire(type, notification, resolved, delay, info, nullptr), delay);
  return true;
}

bool NotificationCenter_UpdateOrFireAfterDelay(const char* type, const char* notification, const char* sender,
                                               int32_t delay, void* info) {
  // No override is consulted here.
  NotificationCenterStruct* self = GlobalNotificationCenter;
  Debug_CheckPointer(self);
  Debug_CheckPointer(sender);
  NotificationName name;
  SetNames(&name, type, notification, sender);
  {
    core::ScopedCriticalSection hold(self->lock);
    // The first queued entry with the same three names is updated in place; its time and delay
    // stay, so it fires when it was already due to.
    for (NotificationPendingFire& entry : self->fireQueue) {
      if (!String_Compare(entry.name.Type, name.Type) || !String_Compare(entry.name.Notification, name.Notification) ||
          !String_Compare(entry.name.Sender, name.Sender))
        continue;
      // Null info strips the entry's info but keeps the entry.
      if (info == nullptr) {
        ReleaseEntry(entry);
      } else if (entry.info != nullptr) {
        // The old info is replaced, not merged with the new.
        Dictionary_Reset(entry.info);
        Dictionary_Merge(entry.info, info, kDictionaryMergeOverwrite);
      } else {
        entry.info = CopyInfo(info);
      }
      // Updating posts no event.
      return true;
    }
    // Queued under the same hold, so two updaters cannot both queue a new one.
    self->fireQueue.push_back(MakePendingFire(type, notification, sender, delay, info, nullptr));
  }
  if (delay == 0) PostProcessEvent(self);
  return true;
}

// The text is built from format and arguments; a null format fires without info, a failed parse
// fires nothing and answers false.
bool NotificationCenter_FireWithJSONV(const char* type, const char* notification, const char* sender,
                                      const char* format, va_list arguments) {
  return WithJSONInfo(
      format != nullptr, [&](void* json) { return JSON_LoadStringV(json, format, arguments); },
      [&](void* info) { NotificationCenter_Fire(type, notification, sender, info); });
}

bool NotificationCenter_FireWithJSON(const char* type, const char* notification, const char* sender,
                                     const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The va_list is ended only after the parse has used it.
  bool result = NotificationCenter_FireWithJSONV(type, notification, sender, format, arguments);
  va_end(arguments);
  return result;
}

bool NotificationCenter_FireAfterDelayWithJSONV(const char* type, const char* notification, const char* sender,
                                                int32_t delay, const char* format, va_list arguments) {
  return WithJSONInfo(
      format != nullptr, [&](void* json) { return JSON_LoadStringV(json, format, arguments); },
      [&](void* info) { NotificationCenter_FireAfterDelay(type, notification, sender, delay, info); });
}

bool NotificationCenter_FireAfterDelayWithJSON(const char* type, const char* notification, const char* sender,
                                               int32_t delay, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = NotificationCenter_FireAfterDelayWithJSONV(type, notification, sender, delay, format, arguments);
  va_end(arguments);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Script side
// ---------------------------------------------------------------------------------------------

bool NotificationCenter_FireInterop(const char* type, const char* notification, const char* sender,
                                    const char* infoText) {
  // The caller's JSON text is parsed whole; same results as NotificationCenter_FireWithJSONV.
  return WithJSONInfo(
      infoText != nullptr,
      [&](void* json) { return JSON_LoadBuffer(json, infoText, static_cast<int32_t>(strlen(infoText))); },
      [&](void* info) { NotificationCenter_Fire(type, notification, sender, info); });
}

bool NotificationCenter_FireAfterDelayInterop(const char* type, const char* notification, const char* sender,
                                              int32_t delay, const char* infoText) {
  return WithJSONInfo(
      infoText != nullptr,
      [&](void* json) { return JSON_LoadBuffer(json, infoText, static_cast<int32_t>(strlen(infoText))); },
      [&](void* info) { NotificationCenter_FireAfterDelay(type, notification, sender, delay, info); });
}

// The record registered under callbackId becomes the observer's user, paired with
// ScriptObserverCallback; removal matches on that pair.
bool NotificationCenter_AddInstanceObserverInterop(const char* type, const char* notification, const char* sender,
                                                   const char* callbackId) {
  NotificationCenterStruct* self = Center_Self();
  InteropCallback record = nullptr;
  Interop_AddCallback(callbackId, self, Interop_Execute, &record);
  return NotificationCenter_AddInstanceObserver(type, notification, sender, record, ScriptObserverCallback);
}

bool NotificationCenter_AddObserverInterop(const char* type, const char* notification, const char* callbackId) {
  return NotificationCenter_AddInstanceObserverInterop(type, notification, kGlobalSender, callbackId);
}

bool NotificationCenter_RemoveInstanceObserverInterop(const char* type, const char* notification,
                                                      const char* sender, const char* callbackId) {
  NotificationCenterStruct* self = Center_Self();
  core::ScopedCriticalSection hold(self->lock);
  InteropCallback record = nullptr;
  // An unknown callback id answers false and removes nothing.
  if (!Interop_GetCallbackById(callbackId, &record)) return false;
  bool result = NotificationCenter_RemoveInstanceObserver(type, notification, sender, record, ScriptObserverCallback);
  // Gives back the record the lookup returned.
  Interop_ReleaseCallback(&record);
  return result;
}

bool NotificationCenter_RemoveObserverInterop(const char* type, const char* notification, const char* callbackId) {
  return NotificationCenter_RemoveInstanceObserverInterop(type, notification, kGlobalSender, callbackId);
}

// A null or unregistered sender answers false.
bool NotificationCenter_AddRefInteropReference(const char* senderId) {
  NotificationCenterStruct* self = Center_Self();
  void* member = nullptr;
  if (senderId == nullptr || !HashTable_MemberFindByKey(self->interopTable, senderId, &member)) return false;
  int64_t count = 0;
  HashTable_MemberGetValue(self->interopTable, member, &count);
  // Only the step from 0 to 1 queues an addRef notice; further references count silently.
  if (count == 0) FireAddRefNotification(senderId, true);
  HashTable_MemberSetValue(self->interopTable, member, count + 1);
  return true;
}

bool NotificationCenter_ReleaseInteropReference(const char* senderId) {
  NotificationCenterStruct* self = Center_Self();
  Debug_CheckPointer(senderId);
  void* member = nullptr;
  if (!HashTable_MemberFindByKey(self->interopTable, senderId, &member)) return false;
  int64_t count = 0;
  HashTable_MemberGetValue(self->interopTable, member, &count);
  // Example: 1 becomes 0 and queues the release notice; 0 becomes -1, which queues nothing and is
  // only logged in verbose mode.
  count -= 1;
  HashTable_MemberSetValue(self->interopTable, member, count);
  if (self->verbose && count < 0)
    Log_Warning("NotificationCenter - Retain interop %s has %d negative references\n", senderId,
                static_cast<int32_t>(count));
  if (count == 0) FireAddRefNotification(senderId, false);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Host override slots
// ---------------------------------------------------------------------------------------------

bool NotificationCenter_AddInstanceObserverOverride(NotificationCenterObserverFunction function) {
  // Read on each add, so this redirects every later registration.
  GlobalNotificationCenterAddInstanceObserverOverride.store(function);
  return true;
}

bool NotificationCenter_RemoveInstanceObserverOverride(NotificationCenterObserverFunction function) {
  GlobalNotificationCenterRemoveInstanceObserverOverride.store(function);
  return true;
}

bool NotificationCenter_AssertInstanceOverride(NotificationCenterAssertInstanceFunction function) {
  // Stored for the module's sake; nothing in the center asks it.
  GlobalNotificationCenterAssertInstanceOverride.store(function);
  return true;
}

// Read on each fire; null returns firing to the center.
bool NotificationCenter_FireOverride(NotificationCenterFireFunction function) {
  GlobalNotificationCenterFireOverride.store(function);
  return true;
}

// Checked in NotificationCenter_FireAfterDelay before the center is looked up.
bool NotificationCenter_FireAfterDelayOverride(NotificationCenterFireAfterDelayFunction function) {
  GlobalNotificationCenterFireAfterDelayOverride.store(function);
  return true;
}
