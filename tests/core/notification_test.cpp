// Tests of the notification center: delivery order and case rules, removal during delivery,
// fires from inside observers and from worker threads, queued and delayed delivery on a controlled
// clock, coalescing, the process channel, JSON fires, overrides and the script side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/thread-test-support.h"

namespace {

using interoptest::LogCapture;
using interoptest::PumpUntil;
using interoptest::ScopedServices;
using threadtest::ScopedFakeClock;

// One delivery as an observer saw it.
struct Delivery {
  // The observer's label, so Labels() can spell out the order in which the center called each
  // observer.
  std::string label;
  std::string type;
  std::string notification;
  std::string sender;
  std::string info;  // the info's "v" text, "-" without info
  // Thread_GetCurrentId() at delivery time, compared with Thread_GetMainId() to show which thread
  // ran the observer; callbacks that don't track the thread store 0.
  int32_t threadId = 0;
};

// Shared by all observers of one case, so their deliveries interleave in exactly the order the
// center made them.
struct Recorder {
  std::vector<Delivery> deliveries;
  // Joins labels with single blanks and no leading blank: deliveries labelled all and first2 give
  // "all first2", and no deliveries give "".
  std::string Labels() const {
    std::string text;
    for (const Delivery& delivery : deliveries) text += (text.empty() ? "" : " ") + delivery.label;
    return text;
  }
};

// An observer's user: where it records and the name it records under.
struct Observer {
  // Not owned; it must outlive every delivery made to this observer.
  Recorder* recorder;
  std::string label;
};

// Reads "v" as a string first; when that read fails it tries an int32, so a JSON number such as
// {"v": 7} comes out as "7". Any other value gives "?".
std::string InfoText(void* info) {
  if (info == nullptr) return "-";
  char text[64] = "";
  if (!Dictionary_GetStringByKey(info, "v", text, sizeof(text))) {
    int32_t number = 0;
    if (Dictionary_GetInt32ByKey(info, "v", &number)) return std::to_string(number);
    return "?";
  }
  return text;
}

// The common callback: resolves user to its Observer and appends one Delivery. The names are
// copied into std::string, so the entry does not depend on the center's buffers after the call.
bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
  auto* observer = static_cast<Observer*>(user);
  observer->recorder->deliveries.push_back(
      {observer->label, type, notification, sender, InfoText(info), Thread_GetCurrentId()});
  return true;
}

// A dictionary {"v": text}, released with the object.
class Info {
 public:
  // Creates the dictionary and sets "v". Fire calls only receive get(), so the object must live
  // until the fire returns; queued fires keep their own copy, as
  // DelayZeroIsDeliveredByTheProcessEventAlone shows.
  explicit Info(const char* value) {
    Dictionary_Create(&dictionary_);
    Dictionary_SetStringByKey(dictionary_, "v", value);
  }
  ~Info() { Dictionary_Release(&dictionary_); }
  // A copy would release the same dictionary twice.
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;
  // The raw dictionary handed to fire calls; ownership stays with this object.
  void* get() const { return dictionary_; }

 private:
  void* dictionary_ = nullptr;
};

// ---- order and case -----------------------------------------------------------------------------

struct OrderCase {
  const char* label;
  const char* sender;
  // Observer labels in the order the fire must reach them.
  const char* expected;
};

// Each case fires Task.Complete with its sender. The Global/Global observer comes first. Next come
// observers added through AddFirstObserver or with sender "GlobalFirst", the later-added first2
// before first1. Then any-sender observers run in add order, and then exact-sender observers in
// add order; the exact ones are reached only when the sender matches S1 without regard to case. A
// null sender is delivered as "Global", and "gLoBaL" behaves like it.
constexpr OrderCase kOrderCases[] = {
    {"exact sender", "S1", "all first2 first1 any1 any2 exact1 exact2"},
    {"exact sender in other case", "s1", "all first2 first1 any1 any2 exact1 exact2"},
    {"no sender", nullptr, "all first2 first1 any1 any2"},
    {"other sender", "S2", "all first2 first1 any1 any2"},
    {"sender Global in other case", "gLoBaL", "all first2 first1 any1 any2"},
};

TEST(NotificationCenter, DeliveryOrderFromAllToAnySenderToExactSender) {
  ScopedServices services;
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.label);
    Recorder recorder;
    // The registration order below differs from the expected order, which shows the center sorts
    // observers by group and not simply by when they were added.
    Observer exact1{&recorder, "exact1"}, any1{&recorder, "any1"}, all{&recorder, "all"}, any2{&recorder, "any2"};
    Observer first1{&recorder, "first1"}, first2{&recorder, "first2"}, exact2{&recorder, "exact2"};
    // Registered with type Task, notification Global and sender Global. It appears in no expected
    // list, so Global as a notification name inside one type does not widen the match.
    Observer typeWildcard{&recorder, "typeWildcard"};
    NotificationCenter_AddInstanceObserver("Task", "Complete", "S1", &exact1, Record);
    NotificationCenter_AddObserver("Task", "Complete", &any1, Record);
    // Global/Global sees every fire, whatever its type, notification or sender.
    NotificationCenter_AddObserver("Global", "Global", &all, Record);
    NotificationCenter_AddObserver("Task", "Complete", &any2, Record);
    NotificationCenter_AddFirstObserver("Task", "Complete", &first1, Record);
    // Sender "GlobalFirst" puts this observer in the same front group as AddFirstObserver.
    NotificationCenter_AddInstanceObserver("Task", "Complete", "GlobalFirst", &first2, Record);
    NotificationCenter_AddInstanceObserver("Task", "Complete", "S1", &exact2, Record);
    NotificationCenter_AddInstanceObserver("Task", "Global", "Global", &typeWildcard, Record);

    EXPECT_TRUE(NotificationCenter_Fire("Task", "Complete", c.sender, nullptr));
    EXPECT_EQ(recorder.Labels(), c.expected);
    for (const Delivery& delivery : recorder.deliveries) {
      // A null sender reaches observers as "Global"; a given sender comes through in its own case,
      // so "s1" stays "s1".
      EXPECT_EQ(delivery.sender, c.sender != nullptr ? c.sender : "Global");
      // A synchronous fire made on the main thread delivers on that thread.
      EXPECT_EQ(delivery.threadId, Thread_GetMainId());
    }

    // first2 was added with sender GlobalFirst but is taken out through the plain RemoveObserver,
    // the only removal that works for the front group (see
    // FirstObserverIsRemovedThroughGlobalOnly).
    for (Observer* observer : {&any1, &any2, &first1, &first2})
      NotificationCenter_RemoveObserver("Task", "Complete", observer, Record);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", "S1", &exact1, Record);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", "S1", &exact2, Record);
    NotificationCenter_RemoveObserver("Global", "Global", &all, Record);
    // typeWildcard was added as an instance observer with sender Global, and it is removed through
    // the any-sender call.
    NotificationCenter_RemoveObserver("Task", "Global", &typeWildcard, Record);
    // Process reclaims the removed entries before the next case registers new ones.
    NotificationCenter_Process();
  }
}

struct CaseRuleCase {
  const char* label;
  const char* registeredType;
  const char* registeredNotification;
  const char* registeredSender;  // null: any sender
  const char* firedType;
  const char* firedNotification;
  const char* firedSender;
  // true: fire with FireAfterDelay(0) and deliver in one Process pass, which is where names are
  // cut to 35 characters.
  bool delayed;
  // Whether the observer must be called exactly once.
  bool called;
};

// A type of 40 characters: kept whole in the key of a synchronous fire, cut to 35 when queued.
constexpr const char* kLongType = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

// The long-type pair shows the length limit applies only to queued fires: the queued copy's type
// is cut to 35 characters and no longer matches the 40-character registration. A sender of
// "globalfirst" is an ordinary sender of its own, so a fire with a null sender (delivered as
// Global) does not reach it.
constexpr CaseRuleCase kCaseRuleCases[] = {
    {"names without regard to case", "task", "complete", nullptr, "Task", "Complete", "S", false, true},
    {"sender without regard to case", "Task", "Complete", "abc", "Task", "Complete", "ABC", false, true},
    {"queued names without regard to case", "TASK", "COMPLETE", nullptr, "task", "complete", "S", true, true},
    {"long type fired at once", kLongType, "Complete", nullptr, kLongType, "Complete", "S", false, true},
    {"long type fired after a delay is cut", kLongType, "Complete", nullptr, kLongType, "Complete", "S", true, false},
    {"GlobalFirst is case-sensitive: a sender of its own", "Task", "Complete", "globalfirst", "Task", "Complete",
     nullptr, false, false},
    {"other notification", "Task", "Complete", nullptr, "Task", "Start", "S", false, false},
};

TEST(NotificationCenter, CaseRulesAndNameLengths) {
  ScopedServices services;
  for (const CaseRuleCase& c : kCaseRuleCases) {
    SCOPED_TRACE(c.label);
    Recorder recorder;
    Observer observer{&recorder, "observer"};
    NotificationCenter_AddInstanceObserver(c.registeredType, c.registeredNotification, c.registeredSender, &observer,
                                           Record);
    // A delay of 0 still queues the fire; only the Process pass delivers it.
    if (c.delayed) {
      NotificationCenter_FireAfterDelay(c.firedType, c.firedNotification, c.firedSender, 0, nullptr);
      NotificationCenter_Process();
    } else {
      NotificationCenter_Fire(c.firedType, c.firedNotification, c.firedSender, nullptr);
    }
    ASSERT_EQ(recorder.deliveries.size(), c.called ? 1u : 0u);
    if (c.called) {
      // Every observer receives the names as fired (cut to 35 characters when queued).
      std::string type = c.delayed ? std::string(c.firedType).substr(0, 35) : c.firedType;
      EXPECT_EQ(recorder.deliveries[0].type, type);
      EXPECT_EQ(recorder.deliveries[0].notification, c.firedNotification);
      EXPECT_EQ(recorder.deliveries[0].sender, c.firedSender != nullptr ? c.firedSender : "Global");
    }
    // Removal uses the spelling that was registered, with a null sender for any-sender
    // registrations.
    NotificationCenter_RemoveInstanceObserver(c.registeredType, c.registeredNotification, c.registeredSender,
                                              &observer, Record);
    NotificationCenter_Process();
  }
}

// Removing with sender GlobalFirst reports success but leaves the front-group observer in place;
// only RemoveObserver (any sender) takes it out.
TEST(NotificationCenter, FirstObserverIsRemovedThroughGlobalOnly) {
  ScopedServices services;
  Recorder recorder;
  Observer first{&recorder, "first"};
  NotificationCenter_AddFirstObserver("Task", "Complete", &first, Record);
  // Returns true even though the next fire still reaches first.
  EXPECT_TRUE(NotificationCenter_RemoveInstanceObserver("Task", "Complete", "GlobalFirst", &first, Record));
  NotificationCenter_Fire("Task", "Complete", "S", nullptr);
  EXPECT_EQ(recorder.Labels(), "first");
  EXPECT_TRUE(NotificationCenter_RemoveObserver("Task", "Complete", &first, Record));
  NotificationCenter_Fire("Task", "Complete", "S", nullptr);
  EXPECT_EQ(recorder.Labels(), "first");
}

// Removal returns true whether or not a matching entry exists. Entries match on the user pointer
// as well as the callback.
TEST(NotificationCenter, RemovingAnUnknownObserverSucceeds) {
  ScopedServices services;
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  EXPECT_TRUE(NotificationCenter_RemoveObserver("Never", "Registered", &observer, Record));
  NotificationCenter_AddObserver("Task", "Complete", &observer, Record);
  // Same names and callback but a different user pointer (&recorder rather than &observer), so
  // nothing is removed.
  EXPECT_TRUE(NotificationCenter_RemoveObserver("Task", "Complete", &recorder, Record));
  NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
  EXPECT_EQ(recorder.Labels(), "observer");
}

// Duplicate registrations are kept as separate entries, and one RemoveObserver takes out only one
// of them.
TEST(NotificationCenter, SameObserverRegisteredTwiceIsCalledTwice) {
  ScopedServices services;
  Recorder recorder;
  Observer observer{&recorder, "twice"};
  NotificationCenter_AddObserver("Task", "Complete", &observer, Record);
  NotificationCenter_AddObserver("Task", "Complete", &observer, Record);
  NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
  EXPECT_EQ(recorder.Labels(), "twice twice");
  NotificationCenter_RemoveObserver("Task", "Complete", &observer, Record);
  NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
  // The third "twice" comes from the one registration left after a single removal.
  EXPECT_EQ(recorder.Labels(), "twice twice twice");
}

// ---- changes during delivery ------------------------------------------------------------------

struct Remover {
  Recorder* recorder;
  std::string label;
  Observer* target;  // removed on the first call (itself when null)
  // Counts calls so that the removal happens only on the first one; later fires just record.
  int calls = 0;
};

// Records with an empty sender and threadId 0, since neither is checked for removers. On the first
// call it removes either itself (target null) or the target's Record registration.
bool RemoveOnFirstCall(void* user, const char* type, const char* notification, const char*, void*) {
  auto* remover = static_cast<Remover*>(user);
  remover->recorder->deliveries.push_back({remover->label, type, notification, "", "-", 0});
  if (remover->calls++ == 0) {
    if (remover->target == nullptr) {
      NotificationCenter_RemoveObserver(type, notification, remover, RemoveOnFirstCall);
    } else {
      NotificationCenter_RemoveObserver(type, notification, remover->target, Record);
    }
  }
  return true;
}

// On the first fire, self and removesNext both run, and next is skipped because it was removed
// before its turn. On the second fire self is gone, and removesNext records but removes nothing,
// since its calls count is already 1.
TEST(NotificationCenter, RemovalDuringDeliveryTakesEffectAtOnce) {
  ScopedServices services;
  Recorder recorder;
  Remover self{&recorder, "self", nullptr};
  Observer next{&recorder, "next"};
  Remover removesNext{&recorder, "removesNext", &next};
  Observer last{&recorder, "last"};
  NotificationCenter_AddObserver("Task", "Complete", &self, RemoveOnFirstCall);
  NotificationCenter_AddObserver("Task", "Complete", &removesNext, RemoveOnFirstCall);
  NotificationCenter_AddObserver("Task", "Complete", &next, Record);
  NotificationCenter_AddObserver("Task", "Complete", &last, Record);
  NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
  EXPECT_EQ(recorder.Labels(), "self removesNext last");
  NotificationCenter_Process();  // the flush reclaims both
  NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
  EXPECT_EQ(recorder.Labels(), "self removesNext last removesNext last");
}

// An observer that pumps the center (a modal loop) right after removing the observer behind it:
// the nested pass must not reclaim what the outer delivery still walks.
struct Pumper {
  Observer* target;
  // Only the first call removes and pumps; later calls just return.
  int calls = 0;
};

// Removes the observer right behind it, then runs a nested Process pass while the outer delivery
// is still on the stack.
bool RemoveNextAndPump(void* user, const char* type, const char* notification, const char*, void*) {
  auto* pumper = static_cast<Pumper*>(user);
  if (pumper->calls++ == 0) {
    NotificationCenter_RemoveObserver(type, notification, pumper->target, Record);
    NotificationCenter_Process();
  }
  return true;
}

// The queued fire is delivered from Process, and the pumper's nested Process runs inside that
// pass. The removed observer is skipped, after still runs, and the second Process outside any
// delivery is the point where reclaiming can happen. The last fire shows the list still works
// afterwards.
TEST(NotificationCenter, NestedPassInsideADeliveryKeepsRemovedObserversUntilTheOuterEnds) {
  ScopedServices services;
  Recorder recorder;
  Observer removed{&recorder, "removed"};
  Observer after{&recorder, "after"};
  Pumper pumper{&removed};
  // Added in this order so that removed sits right behind the pumper, with after behind it.
  NotificationCenter_AddObserver("Task", "Complete", &pumper, RemoveNextAndPump);
  NotificationCenter_AddObserver("Task", "Complete", &removed, Record);
  NotificationCenter_AddObserver("Task", "Complete", &after, Record);
  NotificationCenter_FireAfterDelay("Task", "Complete", nullptr, 0, nullptr);
  NotificationCenter_Process();
  EXPECT_EQ(recorder.Labels(), "after");
  NotificationCenter_Process();
  // The pumper now has calls > 0 and records nothing itself, so only after is added to the labels.
  NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
  EXPECT_EQ(recorder.Labels(), "after after");
}

struct Adder {
  Recorder* recorder;
  Observer* added;
  // true: add through AddFirstObserver; false: add through AddObserver.
  bool first;
  // Adds only once, so a later call never registers the observer again.
  bool done = false;
};

bool AddDuringDelivery(void* user, const char* type, const char* notification, const char*, void*) {
  auto* adder = static_cast<Adder*>(user);
  if (adder->done) return true;
  adder->done = true;
  if (adder->first) {
    NotificationCenter_AddFirstObserver(type, notification, adder->added, Record);
  } else {
    NotificationCenter_AddObserver(type, notification, adder->added, Record);
  }
  return true;
}

// Shows when an entry added during a walk is reached in that same fire. It is reached only when it
// is appended and another entry already follows the adder; an entry appended behind the last
// observer, or put in the front group, waits for the next fire.
TEST(NotificationCenter, ObserverAddedDuringDeliveryIsCalledOnlyWhenAppendedBehind) {
  ScopedServices services;
  struct AddCase {
    const char* label;
    bool first;
    bool adderIsLast;
    const char* expected;
  };
  // expected lists the labels of this one fire. added appears only in the first case; in the other
  // two only later is recorded.
  const AddCase cases[] = {
      {"appended behind a later observer", false, false, "later added"},
      {"appended while the adder is last", false, true, "later"},
      {"added as first", true, false, "later"},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder recorder;
    Observer added{&recorder, "added"};
    Observer later{&recorder, "later"};
    Adder adder{&recorder, &added, c.first};
    // adderIsLast puts later ahead of the adder.
    if (c.adderIsLast) NotificationCenter_AddObserver("Task", "Complete", &later, Record);
    NotificationCenter_AddObserver("Task", "Complete", &adder, AddDuringDelivery);
    if (!c.adderIsLast) NotificationCenter_AddObserver("Task", "Complete", &later, Record);
    NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
    EXPECT_EQ(recorder.Labels(), c.expected);
    // added is taken out with RemoveObserver even when it joined the front group, since that call
    // also removes first-group entries.
    NotificationCenter_RemoveObserver("Task", "Complete", &adder, AddDuringDelivery);
    NotificationCenter_RemoveObserver("Task", "Complete", &later, Record);
    NotificationCenter_RemoveObserver("Task", "Complete", &added, Record);
    NotificationCenter_Process();
  }
}

// Fires a different notification from inside the outer delivery, once.
struct InnerFirer {
  // Set on the first outer delivery, so the inner fire happens once.
  bool fired = false;
};

// Registered on Global/Global, so it sees both the outer Task fire and its own inner Other fire.
// The flag and the type check make it fire Other.Thing once, and only from the outer delivery.
bool FireInner(void* user, const char* type, const char*, const char*, void*) {
  auto* firer = static_cast<InnerFirer*>(user);
  if (firer->fired || strcmp(type, "Task") != 0) return true;
  firer->fired = true;
  // inner lives on this frame; the synchronous fire below finishes before it is released.
  Info inner("inner");
  NotificationCenter_Fire("Other", "Thing", "X", inner.get());
  return true;
}

TEST(NotificationCenter, FireInsideAnObserverLeavesTheOuterNamesAndInfoToTheRest) {
  ScopedServices services;
  // Covers both a synchronous fire and a queued one delivered by Process.
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "outer fire queued" : "outer fire synchronous");
    Recorder recorder;
    InnerFirer firer;
    Observer allLater{&recorder, "allLater"};
    Observer any{&recorder, "any"};
    Observer exact{&recorder, "exact"};
    NotificationCenter_AddObserver("Global", "Global", &firer, FireInner);
    NotificationCenter_AddObserver("Global", "Global", &allLater, Record);
    NotificationCenter_AddObserver("Task", "Complete", &any, Record);
    NotificationCenter_AddInstanceObserver("Task", "Complete", "S", &exact, Record);
    Info outer("outer");
    if (queued) {
      NotificationCenter_FireAfterDelay("Task", "Complete", "S", 0, outer.get());
      NotificationCenter_Process();
    } else {
      NotificationCenter_Fire("Task", "Complete", "S", outer.get());
    }
    // allLater appears twice: first for the inner fire, since firer runs just before it, then for
    // the outer one. any and exact then follow for the outer fire.
    ASSERT_EQ(recorder.Labels(), "allLater allLater any exact");
    // Index 0 is allLater's view of the inner fire.
    const Delivery& innerSeen = recorder.deliveries[0];
    EXPECT_EQ(innerSeen.type + "." + innerSeen.notification + "." + innerSeen.sender + ":" + innerSeen.info,
              "Other.Thing.X:inner");
    // Every later delivery must see the outer names, sender and info again, not the inner ones.
    for (size_t index = 1; index < recorder.deliveries.size(); ++index) {
      const Delivery& seen = recorder.deliveries[index];
      EXPECT_EQ(seen.type + "." + seen.notification + "." + seen.sender + ":" + seen.info, "Task.Complete.S:outer")
          << seen.label;
    }
    NotificationCenter_RemoveObserver("Global", "Global", &firer, FireInner);
    NotificationCenter_RemoveObserver("Global", "Global", &allLater, Record);
    NotificationCenter_RemoveObserver("Task", "Complete", &any, Record);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", "S", &exact, Record);
    NotificationCenter_Process();
  }
}

// ---- other threads ------------------------------------------------------------------------------

struct WorkerFire {
  // Set by the worker once its Fire has returned.
  std::atomic<bool> returned{false};
  // Set if the observer ran after the worker's Fire had already returned.
  std::atomic<bool> returnedBeforeDelivery{false};
  // Written by the worker before it fires, and read on the main thread only after the join.
  int32_t workerThreadId = 0;
};

// Global because the observer's user is its Observer; it is cleared after the join.
WorkerFire* g_workerFire = nullptr;

// Checks returned before recording, so a delivery made after Fire had returned would be flagged.
bool ObserveWorkerFire(void* user, const char* type, const char* notification, const char* sender, void* info) {
  if (g_workerFire != nullptr && g_workerFire->returned.load()) g_workerFire->returnedBeforeDelivery = true;
  return Record(user, type, notification, sender, info);
}

// Thread body: the Info lives on the worker's stack for the whole Fire call, which is expected to
// block until the main thread has delivered.
int32_t FireFromWorker(void* user) {
  auto* fire = static_cast<WorkerFire*>(user);
  fire->workerThreadId = Thread_GetCurrentId();
  Info info("from worker");
  // Fired from a worker, the call is handed to the main thread, and the worker waits here.
  NotificationCenter_Fire("Worker", "Done", "W1", info.get());
  fire->returned = true;
  return 0;
}

TEST(NotificationCenter, FireFromWorkerReturnsOnlyAfterMainThreadDelivery) {
  ScopedServices services;
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  NotificationCenter_AddObserver("Worker", "Done", &observer, ObserveWorkerFire);
  WorkerFire fire;
  g_workerFire = &fire;
  Thread worker = nullptr;
  ASSERT_TRUE(Thread_Begin(&worker, &fire, FireFromWorker));
  // The queued fire wakes the main thread; until the main thread delivers, the worker waits.
  EXPECT_TRUE(Thread_Wait(10000));
  // The main thread is woken but has not pumped yet, so the worker must still be blocked and
  // nothing delivered.
  EXPECT_FALSE(fire.returned.load());
  EXPECT_TRUE(recorder.deliveries.empty());
  // PumpUntil processes main-thread work until the worker reports that Fire has returned.
  EXPECT_TRUE(PumpUntil([&] { return fire.returned.load(); }));
  EXPECT_TRUE(Thread_Join(10000, &worker));
  g_workerFire = nullptr;
  ASSERT_EQ(recorder.deliveries.size(), 1u);
  // The observer ran while the worker was still inside Fire.
  EXPECT_FALSE(fire.returnedBeforeDelivery.load());
  const Delivery& seen = recorder.deliveries[0];
  EXPECT_EQ(seen.threadId, Thread_GetMainId());
  EXPECT_NE(seen.threadId, fire.workerThreadId);
  EXPECT_EQ(seen.sender + ":" + seen.info, "W1:from worker");
}

// Services are started by hand instead of through ScopedServices, so the center can be removed
// while a worker waits on it.
TEST(NotificationCenter, RemovingTheCenterReleasesAWaitingWorker) {
  threadtest::StartThreadsAndQueues();
  threadtest::DrainMainWakeUps();
  NotificationCenter_Init();
  WorkerFire fire;
  Thread worker = nullptr;
  ASSERT_TRUE(Thread_Begin(&worker, &fire, FireFromWorker));
  EXPECT_TRUE(Thread_Wait(10000));
  EXPECT_FALSE(fire.returned.load());
  // Removing the center must let the blocked Fire return; otherwise the join below would time out.
  NotificationCenter_Remove();
  EXPECT_TRUE(Thread_Join(10000, &worker));
  EXPECT_TRUE(fire.returned.load());
  // Drops the leftover queued event and wake-ups, so later tests start from an empty queue.
  EventQueue_Flush(nullptr);
  threadtest::DrainMainWakeUps();
}

// ---- queued delivery ----------------------------------------------------------------------------

TEST(NotificationCenter, DelayZeroIsDeliveredByTheProcessEventAlone) {
  // A zero delay queues a process event; flushing the event queue alone delivers it, without
  // calling NotificationCenter_Process.
  ScopedServices services;
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  NotificationCenter_AddObserver("Task", "Complete", &observer, Record);
  Info info("copied");
  NotificationCenter_FireAfterDelay("Task", "Complete", "S", 0, info.get());
  // Changing the caller's dictionary after the fire must not reach the queued copy.
  Dictionary_SetStringByKey(info.get(), "v", "changed after the fire");
  // Queued even with delay 0, so nothing has been delivered yet.
  EXPECT_TRUE(recorder.deliveries.empty());
  EventQueue_Flush(nullptr);
  ASSERT_EQ(recorder.deliveries.size(), 1u);
  EXPECT_EQ(recorder.deliveries[0].info, "copied");
}

// With the fake clock, the 500 ms fire stays queued until the clock reaches 0.5 s. Process returns
// true while queued entries remain and false once the queue is empty.
TEST(NotificationCenter, DelayedFireWaitsForThePassAfterItsDelay) {
  ScopedServices services;
  ScopedFakeClock clock;
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  NotificationCenter_AddObserver("Task", "Complete", &observer, Record);
  // Queued ahead of "now", yet "now" goes first because its delay is already over.
  NotificationCenter_FireAfterDelay("Task", "Complete", "late", 500, nullptr);
  NotificationCenter_FireAfterDelay("Task", "Complete", "now", 0, nullptr);
  EXPECT_TRUE(NotificationCenter_Process());  // "now" delivered, "late" keeps its place
  ASSERT_EQ(recorder.deliveries.size(), 1u);
  EXPECT_EQ(recorder.deliveries[0].sender, "now");
  // 0.499 s is one millisecond short, so "late" keeps waiting.
  clock.Advance(0.499);
  EXPECT_TRUE(NotificationCenter_Process());
  EXPECT_EQ(recorder.deliveries.size(), 1u);
  // Reaching exactly 0.5 s is enough to deliver "late".
  clock.Advance(0.001);
  EXPECT_FALSE(NotificationCenter_Process());
  ASSERT_EQ(recorder.deliveries.size(), 2u);
  EXPECT_EQ(recorder.deliveries[1].sender, "late");
}

// When a fire with the same type, notification and sender is already queued,
// UpdateOrFireAfterDelay replaces its info instead of queueing again. A different sender gets an
// entry of its own.
TEST(NotificationCenter, UpdateOrFireCoalescesQueuedFires) {
  ScopedServices services;
  ScopedFakeClock clock;
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  NotificationCenter_AddObserver("Task", "Progress", &observer, Record);
  for (const char* value : {"1", "2", "3"}) {
    Info info(value);
    // Each call returns true; S ends up queued once, with info "3".
    EXPECT_TRUE(NotificationCenter_UpdateOrFireAfterDelay("Task", "Progress", "S", 100, info.get()));
  }
  Info other("other sender");
  NotificationCenter_UpdateOrFireAfterDelay("Task", "Progress", "T", 100, other.get());
  // 0.1 s matches the 100 ms delay.
  clock.Advance(0.1);
  NotificationCenter_Process();
  ASSERT_EQ(recorder.deliveries.size(), 2u);
  EXPECT_EQ(recorder.deliveries[0].sender + ":" + recorder.deliveries[0].info, "S:3");
  EXPECT_EQ(recorder.deliveries[1].sender + ":" + recorder.deliveries[1].info, "T:other sender");

  // An update without info makes the queued fire go out without info.
  Info first("first");
  NotificationCenter_UpdateOrFireAfterDelay("Task", "Progress", "S", 0, first.get());
  NotificationCenter_UpdateOrFireAfterDelay("Task", "Progress", "S", 0, nullptr);
  NotificationCenter_Process();
  ASSERT_EQ(recorder.deliveries.size(), 3u);
  EXPECT_EQ(recorder.deliveries[2].info, "-");
}

// Each delivery advances the fake clock by 0.2 s, past the pass's budget, so each Process delivers
// one of the three queued fires.
TEST(NotificationCenter, BudgetRunsOutAndTheRestFollowsOnTheNextPass) {
  ScopedServices services;
  ScopedFakeClock clock;
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  NotificationCenter_AddObserver("Slow", "Step", &observer, Record);
  // Each delivery moves the clock past the budget of the pass.
  struct Advancer {
    ScopedFakeClock* clock;
  } advancer{&clock};
  // Registered after observer, so each delivery is recorded before the clock jumps.
  NotificationCenter_AddObserver(
      "Slow", "Step", &advancer, [](void* user, const char*, const char*, const char*, void*) {
        static_cast<Advancer*>(user)->clock->Advance(0.2);
        return true;
      });
  // Null sender and delay 0: all three fires are due at once.
  for (int index = 0; index < 3; ++index) NotificationCenter_FireAfterDelay("Slow", "Step", nullptr, 0, nullptr);
  EXPECT_TRUE(NotificationCenter_Process());
  EXPECT_EQ(recorder.deliveries.size(), 1u);
  EXPECT_TRUE(NotificationCenter_Process());
  EXPECT_EQ(recorder.deliveries.size(), 2u);
  // The third pass empties the queue and returns false.
  EXPECT_FALSE(NotificationCenter_Process());
  EXPECT_EQ(recorder.deliveries.size(), 3u);

}

// Queues two more notifications on each of its first calls, so the queue grows during a pass.
struct Grower {
  Recorder* recorder;
  // How many more calls will still queue two fires; it counts down past zero.
  int remaining;
};

// Records under the label "grow", then, while remaining allows, queues two more Grow.More fires
// from inside the delivery.
bool QueueTwoMore(void* user, const char* type, const char* notification, const char* sender, void* info) {
  auto* grower = static_cast<Grower*>(user);
  grower->recorder->deliveries.push_back({"grow", type, notification, sender, InfoText(info), 0});
  // Post-decrement: only the calls that see remaining 2 and 1 queue more, giving 1 + 2 + 2 = 5
  // More deliveries in all.
  if (grower->remaining-- > 0) {
    NotificationCenter_FireAfterDelay("Grow", "More", nullptr, 0, nullptr);
    NotificationCenter_FireAfterDelay("Grow", "More", nullptr, 0, nullptr);
  }
  return true;
}

TEST(NotificationCenter, QueueGrowingDuringAPassIsCaughtUpWithinBoundedWork) {
  ScopedServices services;
  ScopedFakeClock clock;
  // Captures log lines so the warning can be counted.
  LogCapture log;
  // The warning is checked with verbose output on; verbose is switched off again at the end.
  NotificationCenter_SetVerbose(true);
  Recorder recorder;
  Grower grower{&recorder, 2};
  Observer late{&recorder, "late"};
  NotificationCenter_AddObserver("Grow", "More", &grower, QueueTwoMore);
  NotificationCenter_AddObserver("Grow", "Late", &late, Record);
  // Late is queued first with 500 ms and stays at the head until the clock moves.
  NotificationCenter_FireAfterDelay("Grow", "Late", nullptr, 500, nullptr);
  NotificationCenter_FireAfterDelay("Grow", "More", nullptr, 0, nullptr);
  // The first delivery grows the queue by one more than it took: the catch-up walks two entries
  // from the head (the late one keeps its place) and delivers the second one in the same pass.
  EXPECT_TRUE(NotificationCenter_Process());
  EXPECT_EQ(recorder.Labels(), "grow grow");
  EXPECT_EQ(log.Count("Detected increase of notification center queue while raising notifications may result in "
                      "unresponsive application"),
            1);
  // The second pass delivers the three still queued (one from the first call and two from the
  // second), and none of them queue more.
  EXPECT_TRUE(NotificationCenter_Process());
  EXPECT_EQ(recorder.Labels(), "grow grow grow grow grow");
  clock.Advance(0.5);
  // After 0.5 s only Late is left; delivering it empties the queue, so Process returns false.
  EXPECT_FALSE(NotificationCenter_Process());
  EXPECT_EQ(recorder.Labels(), "grow grow grow grow grow late");
  NotificationCenter_SetVerbose(false);
}

// ---- process channel ------------------------------------------------------------------------------

TEST(NotificationCenter, ProcessObserversRunOnEveryPassNewestGroupFirst) {
  // Process observers are called on every Process pass, not by a fire. Each gets type
  // NotificationCenter, notification Process and its registered sender, without info, and the
  // newest registration comes first.
  ScopedServices services;
  Recorder recorder;
  Observer older{&recorder, "older"};
  Observer newer{&recorder, "newer"};
  Observer anySender{&recorder, "anySender"};
  NotificationCenter_AddProcessObserver("P1", &older, Record);
  NotificationCenter_AddProcessObserver("P2", &newer, Record);
  // A null sender here is delivered as "" rather than "Global".
  NotificationCenter_AddProcessObserver(nullptr, &anySender, Record);
  NotificationCenter_Process();
  NotificationCenter_Process();
  EXPECT_EQ(recorder.Labels(), "anySender newer older anySender newer older");
  EXPECT_EQ(recorder.deliveries[0].sender, "");
  EXPECT_EQ(recorder.deliveries[1].type + "." + recorder.deliveries[1].notification + "." +
                recorder.deliveries[1].sender + ":" + recorder.deliveries[1].info,
            "NotificationCenter.Process.P2:-");
  // Removing P2 leaves anySender and older, still newest first.
  NotificationCenter_RemoveProcessObserver("P2", &newer, Record);
  NotificationCenter_Process();
  NotificationCenter_Process();
  EXPECT_EQ(recorder.Labels(), "anySender newer older anySender newer older anySender older anySender older");
}

// ---- JSON fires -----------------------------------------------------------------------------------

TEST(NotificationCenter, JSONFiresParseTheirInfo) {
  ScopedServices services;
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  NotificationCenter_AddObserver("Task", "Complete", &observer, Record);
  struct JSONCase {
    const char* label;
    const char* text;
    bool result;
    const char* info;  // null: nothing delivered
    int firstVariant;  // a formatted empty text is the JSON reader's own case, not tested here
  };
  // Malformed JSON or empty text returns false and delivers nothing. The empty-text case starts at
  // variant 1 and so skips the formatted form.
  const JSONCase cases[] = {
      {"object", "{\"v\": \"parsed\"}", true, "parsed", 0},
      {"number", "{\"v\": 7}", true, "7", 0},
      {"not JSON", "{\"v\": ", false, nullptr, 0},
      {"empty text", "", false, nullptr, 1},
  };
  for (const JSONCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Variant 0 is the printf-style FireWithJSON, 1 is FireInterop with the raw text, and 2 is the
    // queued interop form delivered by Process.
    for (int variant = c.firstVariant; variant < 3; ++variant) {
      // Each variant starts from an empty record, so the size check counts only its own delivery.
      recorder.deliveries.clear();
      bool result = false;
      if (variant == 0) result = NotificationCenter_FireWithJSON("Task", "Complete", nullptr, "%s", c.text);
      if (variant == 1) result = NotificationCenter_FireInterop("Task", "Complete", nullptr, c.text);
      if (variant == 2) {
        result = NotificationCenter_FireAfterDelayInterop("Task", "Complete", nullptr, 0, c.text);
        NotificationCenter_Process();
      }
      EXPECT_EQ(result, c.result) << variant;
      ASSERT_EQ(recorder.deliveries.size(), c.info != nullptr ? 1u : 0u) << variant;
      if (c.info != nullptr) {
        EXPECT_EQ(recorder.deliveries[0].info, c.info);
      }
    }
  }
  recorder.deliveries.clear();
  // A null format is accepted and fires without info, recorded as "-".
  EXPECT_TRUE(NotificationCenter_FireWithJSON("Task", "Complete", nullptr, nullptr));
  // The delayed JSON form formats its arguments too: %d with 12 gives {"v": 12}.
  EXPECT_TRUE(NotificationCenter_FireAfterDelayWithJSON("Task", "Complete", nullptr, 0, "{\"v\": %d}", 12));
  NotificationCenter_Process();
  EXPECT_EQ(recorder.Labels(), "observer observer");
  EXPECT_EQ(recorder.deliveries[0].info + " " + recorder.deliveries[1].info, "- 12");
}

// ---- overrides ------------------------------------------------------------------------------------

struct OverrideRecord {
  int calls = 0;
  // The last call's arguments rendered as one text, so each check compares a single string.
  std::string arguments;
};
// Global because the override slots are plain functions with no user pointer; it is reset at the
// start of the test.
OverrideRecord g_override;

// Fire slot: records its arguments and returns false, and Fire is expected to pass that false
// back.
bool RecordingFire(const char* type, const char* notification, const char* sender, void* info) {
  g_override.calls++;
  g_override.arguments = std::string(type) + "." + notification + "." + (sender != nullptr ? sender : "(null)") +
                         (info != nullptr ? ":info" : ":-");
  return false;
}

bool RecordingFireAfterDelay(const char* type, const char* notification, const char* sender, int32_t delay,
                             void*) {
  g_override.calls++;
  g_override.arguments = std::string(type) + "." + notification + "." + sender + "@" + std::to_string(delay);
  return false;
}

// Serves both the add and the remove instance-observer slots, recording type and sender;
// AddObserver reaches it with sender "Global".
bool RecordingObserverSlot(const char* type, const char*, const char* sender, void*, NotificationObserverCallback) {
  g_override.calls++;
  g_override.arguments = std::string(type) + "." + (sender != nullptr ? sender : "(null)");
  return false;
}

TEST(NotificationCenter, OverrideSlotsReceiveTheCallsUnchanged) {
  ScopedServices services;
  g_override = OverrideRecord();
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  NotificationCenter_FireOverride(RecordingFire);
  NotificationCenter_FireAfterDelayOverride(RecordingFireAfterDelay);
  NotificationCenter_AddInstanceObserverOverride(RecordingObserverSlot);
  NotificationCenter_RemoveInstanceObserverOverride(RecordingObserverSlot);

  // Fire returns the slot's false, and a null sender reaches the slot as null, not as Global.
  EXPECT_FALSE(NotificationCenter_Fire("Task", "Complete", nullptr, nullptr));
  EXPECT_EQ(g_override.arguments, "Task.Complete.(null):-");
  // FireWithJSON returns true even though the Fire slot returns false, and the slot receives
  // parsed info.
  EXPECT_TRUE(NotificationCenter_FireWithJSON("Task", "Complete", "S", "{\"v\": 1}"));
  EXPECT_EQ(g_override.arguments, "Task.Complete.S:info");
  EXPECT_FALSE(NotificationCenter_FireAfterDelay("Task", "Complete", "S", 250, nullptr));
  EXPECT_EQ(g_override.arguments, "Task.Complete.S@250");
  // AddObserver goes through the instance slot with sender Global and returns the slot's false.
  EXPECT_FALSE(NotificationCenter_AddObserver("Task", "Complete", &observer, Record));
  EXPECT_EQ(g_override.arguments, "Task.Global");
  EXPECT_FALSE(NotificationCenter_RemoveInstanceObserver("Task", "Complete", "S", &observer, Record));
  EXPECT_EQ(g_override.arguments, "Task.S");
  // Five slot calls, one for each call above.
  EXPECT_EQ(g_override.calls, 5);

  // The delayed-fire slot is asked before the center is looked at.
  NotificationCenter_Remove();
  EXPECT_FALSE(NotificationCenter_FireAfterDelay("Task", "Late", "S", 0, nullptr));
  EXPECT_EQ(g_override.arguments, "Task.Late.S@0");
  // Recreates the center while the slots are still set; they are cleared next.
  NotificationCenter_Init();

  // Clearing each slot with null hands the calls back to the center itself.
  NotificationCenter_FireOverride(nullptr);
  NotificationCenter_FireAfterDelayOverride(nullptr);
  NotificationCenter_AddInstanceObserverOverride(nullptr);
  NotificationCenter_RemoveInstanceObserverOverride(nullptr);
  NotificationCenter_AddObserver("Task", "Complete", &observer, Record);
  NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
  EXPECT_EQ(recorder.Labels(), "observer");
  // The delayed fire made after Remove was the sixth slot call; nothing after the slots were
  // cleared reached them.
  EXPECT_EQ(g_override.calls, 6);
}

// ---- interop references and script observers -----------------------------------------------------

TEST(NotificationCenter, InteropReferencesAnnounceFirstAndLastOnlyAfterTheCalls) {
  // AddRef and Release for a name registered through AddInteropObserver succeed, matching the name
  // without regard to case. The observer hears nothing until Process runs; then it gets addRef
  // true for the first reference and false for the last, with nothing for the counts in between.
  ScopedServices services;
  Recorder recorder;
  Observer observer{&recorder, "observer"};
  struct AddRefRecord {
    std::vector<std::string> seen;
  } addRefs;
  // The interop observer reads the boolean addRef from the info.
  NotificationCenter_AddInteropObserver("Task1", &addRefs, [](void* user, const char*, const char*, const char*,
                                                              void* info) {
    bool addRef = false;
    Dictionary_GetBooleanByKey(info, "addRef", &addRef);
    static_cast<AddRefRecord*>(user)->seen.push_back(addRef ? "true" : "false");
    return true;
  });
  EXPECT_TRUE(NotificationCenter_AddRefInteropReference("Task1"));
  // "task1" counts toward the same Task1 references.
  EXPECT_TRUE(NotificationCenter_AddRefInteropReference("task1"));
  EXPECT_TRUE(addRefs.seen.empty());
  EXPECT_TRUE(NotificationCenter_ReleaseInteropReference("Task1"));
  EXPECT_TRUE(NotificationCenter_ReleaseInteropReference("Task1"));
  EXPECT_TRUE(addRefs.seen.empty());
  NotificationCenter_Process();
  EXPECT_EQ(addRefs.seen, (std::vector<std::string>{"true", "false"}));

  // A name with no interop observer returns false for both calls.
  EXPECT_FALSE(NotificationCenter_AddRefInteropReference("Unregistered"));
  EXPECT_FALSE(NotificationCenter_ReleaseInteropReference("Unregistered"));
}

// A page: every batch text it received.
struct Page {
  // Batches in arrival order; every batch text is a JSON array.
  std::vector<std::string> batches;
};

// Execute callback: stores each batch text it is handed.
bool ReceiveBatch(void* user, const char*, const char* batch) {
  static_cast<Page*>(user)->batches.emplace_back(batch);
  return true;
}

TEST(NotificationCenter, ScriptObserversReceiveQueuedCallbacks) {
  ScopedServices services;
  Page first;
  Page second;
  InteropExecuteCallback firstPage = nullptr;
  InteropExecuteCallback secondPage = nullptr;
  // Two execute callbacks stand for two pages, and each batch goes to both.
  Interop_AddExecuteCallback(&firstPage, &first, ReceiveBatch);
  Interop_AddExecuteCallback(&secondPage, &second, ReceiveBatch);

  // Script observers are named by callback id: one for any sender, one for exact sender Task7, and
  // one on the NotificationCenter/Interop channel.
  EXPECT_TRUE(NotificationCenter_AddObserverInterop("Task", "Complete", "cb-any"));
  EXPECT_TRUE(NotificationCenter_AddInstanceObserverInterop("Task", "Complete", "Task7", "cb-exact"));
  EXPECT_TRUE(NotificationCenter_AddObserverInterop("NotificationCenter", "Interop", "cb-interop"));
  Recorder recorder;
  Observer retainer{&recorder, "retainer"};
  // A native interop observer on Task7, used to see reference announcements.
  NotificationCenter_AddInteropObserver("Task7", &retainer, Record);

  Info info("payload");
  NotificationCenter_Fire("Task", "Complete", "Task7", info.get());
  NotificationCenter_Fire("Task", "Complete", "Other", nullptr);
  // Script deliveries are queued and are not made during Fire.
  EXPECT_TRUE(first.batches.empty());
  ASSERT_TRUE(PumpUntil([&] { return !first.batches.empty(); }));
  // One more pass of each; the size check below then confirms the two fires went out as one batch.
  NotificationCenter_Process();
  Interop_Process();
  ASSERT_EQ(first.batches.size(), 1u);
  EXPECT_EQ(second.batches, first.batches);

  // Three items: cb-any and cb-exact for the Task7 fire, then cb-any for the Other fire.
  nlohmann::json batch = nlohmann::json::parse(first.batches[0]);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], nlohmann::json::parse(R"({"type":"Task","notification":"Complete","sender":"Task7",
      "callbackId":"cb-any","retained":true,"info":{"v":"payload"}})"));
  EXPECT_EQ(batch[1]["callbackId"], "cb-exact");
  // retained is set only on Task7 items, where an interop observer exists; the Other item has no
  // retained key, and its null info becomes {}.
  EXPECT_EQ(batch[1]["retained"], true);
  EXPECT_EQ(batch[2], nlohmann::json::parse(R"({"type":"Task","notification":"Complete","sender":"Other",
      "callbackId":"cb-any","info":{}})"));
  // The items keep their order: type, notification, sender, callbackId, retained, info.
  EXPECT_EQ(first.batches[0].find("{\"type\":\"Task\",\"notification\":\"Complete\",\"sender\":\"Task7\","
                                  "\"callbackId\":\"cb-any\",\"retained\":true,\"info\":{"),
            1u);

  // Two deliveries to two pages took four references: one {"addRef": true} went to native
  // observers, none to the script observer of the channel.
  EXPECT_EQ(recorder.Labels(), "retainer");
  // Four releases balance the four references; the last one makes the second retainer call once
  // Process runs.
  for (int release = 0; release < 4; ++release) NotificationCenter_ReleaseInteropReference("Task7");
  NotificationCenter_Process();
  Interop_Process();
  EXPECT_EQ(recorder.Labels(), "retainer retainer");
  // cb-interop on the NotificationCenter/Interop channel never received a batch.
  EXPECT_EQ(first.batches.size(), 1u);

  // An unknown callback id returns false, while "CB-ANY" matches cb-any without regard to case.
  EXPECT_FALSE(NotificationCenter_RemoveObserverInterop("Task", "Complete", "no-such-callback"));
  EXPECT_TRUE(NotificationCenter_RemoveObserverInterop("Task", "Complete", "CB-ANY"));
  EXPECT_TRUE(NotificationCenter_RemoveInstanceObserverInterop("Task", "Complete", "Task7", "cb-exact"));
  NotificationCenter_Fire("Task", "Complete", "Task7", nullptr);
  NotificationCenter_Process();
  Interop_Process();
  // With both Task script observers removed, the fire queues no batch.
  EXPECT_EQ(first.batches.size(), 1u);
  NotificationCenter_RemoveObserverInterop("NotificationCenter", "Interop", "cb-interop");
  NotificationCenter_RemoveInteropObserver("Task7", &retainer, Record);
}

// ---- misuse ---------------------------------------------------------------------------------------

TEST(NotificationCenterDeathTest, MisuseAborts) {
  ScopedServices services;
  // A null name aborts with the pointer check.
  EXPECT_DEATH(NotificationCenter_ReleaseInteropReference(nullptr), "Pointer is NULL");
  // ProcessEvent called off the main thread aborts with the main-thread assertion.
  EXPECT_DEATH(
      {
        std::thread other([] { NotificationCenter_ProcessEvent(nullptr, nullptr); });
        other.join();
      },
      "Assertion failed \\(Thread_GetMainId\\(\\) == Thread_GetCurrentId\\(\\)\\) Function not on main thread");
  // Overwriting the center's class tag makes the next Fire fail the class check, which prints the
  // expected tag and the one found.
  EXPECT_DEATH(
      {
        reinterpret_cast<ClassHeader*>(GlobalNotificationCenter)->Tag = 0x12345678;
        NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
      },
      "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0xe53a5cac but was 0x12345678\\)");
  // A fire after Remove aborts with the null-pointer message.
  EXPECT_DEATH(
      {
        NotificationCenter_Remove();
        NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
      },
      "Pointer is NULL");
}

}  // namespace
