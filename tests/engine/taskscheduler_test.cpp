// Tests of the task scheduler: scripted cases for the scheduler limit, start modes, per-name limits,
// completion before start, arrival order, activation and the reset of a busy scheduler; then the
// item fields, the counts and misuse.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "engine/taskscheduler.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/thread-test-support.h"

namespace {

using interoptest::LogCapture;

// Runs a script of steps separated by ";" against one scheduler and gives the trace of what the
// callbacks and the starts reported, joined by ", ". Steps:
//   max N              scheduler limit          limit NAME N    name limit
//   add[@MODE] LABEL   add an item (the name is the label up to a '#')
//   ready LABEL        mark ready               complete LABEL  complete the item
//   start              start the next item ("-" when none starts)
//   reset              reset the scheduler      clock T         set the controlled clock (a
//                                                               ScopedFakeClock must be active)
class ScriptRunner {
 public:
  // The scheduler is created here and given this runner as the user pointer for both callbacks, so
  // "activate" and "deactivate" land in this runner's trace. The runner must stay alive while the
  // scheduler can still call back, which the destructor guarantees by releasing the scheduler.
  ScriptRunner() {
    TaskScheduler_Create(&scheduler_);
    TaskScheduler_SetActivateCallback(scheduler_, this, OnActivate);
    TaskScheduler_SetDeactivateCallback(scheduler_, this, OnDeactivate);
  }
  // Release takes the address of the handle. A copied runner would hold the same scheduler_ and
  // release it a second time, which is why copying is deleted below.
  ~ScriptRunner() { TaskScheduler_Release(&scheduler_); }
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Steps are split at ';' and then at whitespace, and >> skips leading blanks. For example, "max
  // 1; add a" gives the steps "max 1" and " add a", with verbs "max" and "add". trace_ is never
  // cleared, so calling Run twice on one runner returns both traces joined.
  std::string Run(const std::string& script) {
    std::stringstream steps(script);
    std::string step;
    while (std::getline(steps, step, ';')) {
      std::stringstream words(step);
      std::string verb, first, second;
      words >> verb >> first >> second;
      if (verb == "max") {
        TaskScheduler_SetMaxActive(scheduler_, std::stoi(first));
      } else if (verb == "limit") {
        // For "limit x 0", first is the name "x" and second is the limit "0".
        TaskScheduler_SetMaxActiveByName(scheduler_, first.c_str(), std::stoi(second));
      } else if (verb.rfind("add", 0) == 0) {
        // The mode follows "add@". For "add@-1", substr(4) is "-1", and for "add@1005" it is 1005.
        // A plain "add" (size 3) gets the default under-limits mode.
        int32_t mode = verb.size() > 4 ? std::stoi(verb.substr(4)) : kTaskSchedulerStartUnderLimits;
        TaskSchedulerItem item = nullptr;
        // "x#1" and "x#2" both get the name "x", so they share one name limit but keep distinct
        // labels. Without '#', find gives npos and the whole label is the name.
        std::string name = first.substr(0, first.find('#'));
        TaskScheduler_AddItemWithDelay(scheduler_, name.c_str(), mode, nullptr, nullptr, &item);
        // Two maps in opposite directions. Callbacks receive only the item handle and need labels_
        // to write its label. Later steps name an item by label and need items_ to find its
        // handle.
        labels_[item] = first;
        items_[first] = item;
        TaskScheduler_ItemSetStartCallback(scheduler_, item, this, OnStart);
        TaskScheduler_ItemSetCompleteCallback(scheduler_, item, this, OnComplete);
      } else if (verb == "ready") {
        // at() throws for a label that no earlier add step created.
        TaskScheduler_SetItemReady(scheduler_, items_.at(first));
      } else if (verb == "complete") {
        TaskScheduler_CompleteItem(scheduler_, items_.at(first), nullptr);
      } else if (verb == "start") {
        TaskSchedulerItem item = nullptr;
        // The start callback already writes "start LABEL", so only a refusal is noted here, as
        // "-". The EXPECT ties the boolean result to whether the out handle was filled.
        bool started = TaskScheduler_StartNextReadyItem(scheduler_, &item);
        if (!started) Note("-");
        EXPECT_EQ(started, item != nullptr);
      } else if (verb == "reset") {
        TaskScheduler_Reset(scheduler_);
      } else if (verb == "clock") {
        // Positive start modes are compared against this value. Per the cases, an item added with
        // @1005 is still held at clock 1005 and runs once the clock reads 1006.
        threadtest::g_fakeNow = std::stod(first);
      } else if (!verb.empty()) {
        ADD_FAILURE() << "unknown step " << step;
      }
    }
    return trace_;
  }

 private:
  // Puts ", " only between entries, so the trace never starts with a separator.
  void Note(const std::string& text) { trace_ += (trace_.empty() ? "" : ", ") + text; }
  static bool OnActivate(void*, void* user) {
    static_cast<ScriptRunner*>(user)->Note("activate");
    return true;
  }
  static bool OnDeactivate(void*, void* user) {
    static_cast<ScriptRunner*>(user)->Note("deactivate");
    return true;
  }
  // labels_ is filled before the callbacks are set, so every item that can start already has a
  // label.
  static bool OnStart(void*, TaskSchedulerItem item, void* user) {
    auto* self = static_cast<ScriptRunner*>(user);
    self->Note("start " + self->labels_.at(item));
    return true;
  }
  static bool OnComplete(void*, TaskSchedulerItem item, void* user, void*) {
    auto* self = static_cast<ScriptRunner*>(user);
    self->Note("complete " + self->labels_.at(item));
    return true;
  }

  void* scheduler_ = nullptr;
  std::map<TaskSchedulerItem, std::string> labels_;
  std::map<std::string, TaskSchedulerItem> items_;
  std::string trace_;
};

// label names the case in SCOPED_TRACE output, script is what Run executes, and trace is the exact
// string Run must return.
struct ScriptCase {
  const char* label;
  const char* script;
  const char* trace;
};

// Each trace lists callback notes and "-" refusals in the order they occurred. In the first case,
// max 1 lets a take the only slot, so the second start gives "-". Completing a frees the slot, b
// starts, and once b completes with nothing left, "deactivate" follows. Per these cases,
// "activate" appears at the first ready of an idle scheduler rather than on add, and a reset
// scheduler activates again without a deactivate in between.
constexpr ScriptCase kScriptCases[] = {
    {"limit 1: the second item waits for the first",
     "max 1; add a; add b; ready a; ready b; start; start; complete a; start; start; complete b",
     "activate, start a, -, complete a, start b, -, complete b, deactivate"},
    {"start mode -1 starts beside an active item and gives nothing back",
     "max 1; add a; add@-1 r; add b; ready a; ready r; ready b; start; start; start; complete r; start; complete a; "
     "start; start",
     "activate, start a, start r, -, complete r, -, complete a, start b, -"},
    {"start mode -1 does not take the limit's place",
     "max 1; add@-1 r; add a; ready r; ready a; start; start; start",
     "activate, start r, start a, -"},
    {"unlimited by default", "add a; add b; add c; ready a; ready b; ready c; start; start; start; start",
     "activate, start a, start b, start c, -"},
    {"name limit 0 blocks that name and later names still start",
     "limit x 0; add x; add y; ready x; ready y; start; start",
     "activate, start y, -"},
    {"name limit -1 ignores the scheduler limit",
     "max 1; limit x -1; add a; add x#1; add x#2; ready a; ready x#1; ready x#2; start; start; start; start",
     "activate, start a, start x#1, start x#2, -"},
    {"name limit 1 beside the scheduler limit",
     "max 1; limit x 1; add x#1; add x#2; add a; ready x#1; ready x#2; ready a; start; start; start; complete x#1; "
     "start",
     "activate, start x#1, start a, -, complete x#1, start x#2"},
    {"name limits compare with case", "limit x 0; add X; ready X; start", "activate, start X"},
    {"complete before start: no start, ready count given back",
     "add a; add b; ready b; complete a; complete b", "activate, complete a, complete b, deactivate"},
    {"completing a never-ready item of an idle scheduler", "add a; complete a", "complete a, deactivate"},
    {"the oldest ready item first, whatever order they became ready",
     "max 1; add a; add b; add c; ready c; ready b; ready a; start; complete a; start; complete b; start",
     "activate, start a, complete a, start b, complete b, start c"},
    {"not ready items are skipped", "add a; add b; ready b; start; start", "activate, start b, -"},
    {"one activate while busy, no deactivate while an item is ready",
     "max 1; add a; add b; ready a; start; ready b; complete a; start; complete b",
     "activate, start a, complete a, start b, complete b, deactivate"},
    {"reset with running items does not stall the scheduler",
     "max 1; add a; add b; ready a; ready b; start; reset; add c; add d; ready c; ready d; start; start; complete c; "
     "start",
     "activate, start a, activate, start c, -, complete c, start d"},
    {"reset drops name limits", "limit x 0; add x; ready x; start; reset; add x#2; ready x#2; start",
     "activate, -, activate, start x#2"},
    {"a positive start mode waits for its time under the limits",
     "max 1; clock 1000; add a; add@1005 d; ready a; ready d; start; start; clock 1005; start; clock 1006; start",
     "activate, start a, -, -, start d"},
    {"a positive start mode starts under the limits before its time",
     "clock 1000; add@1005 d; ready d; start", "activate, start d"},
    {"a positive start mode counts against its name limit before its time",
     "clock 1000; limit x 1; add x#1; add@1005 x#2; ready x#1; ready x#2; start; start; clock 1006; start",
     "activate, start x#1, -, start x#2"},
    {"a name limit set after the items were queued holds at once",
     "add x#1; add x#2; ready x#1; ready x#2; limit x 1; start; start", "activate, start x#1, -"},
    {"the older limited item before a younger exempt one", "max 1; add a; add@-1 r; ready a; ready r; start; start",
     "activate, start a, start r"},
};

// Each case gets a fresh clock and runner, so items, limits, time and trace never carry over. The
// clock is declared first, so it is destroyed last and is still active when the runner releases
// its scheduler.
TEST(TaskScheduler, Scripts) {
  threadtest::StartThreadsAndQueues();
  for (const ScriptCase& c : kScriptCases) {
    SCOPED_TRACE(c.label);
    threadtest::ScopedFakeClock clock;
    ScriptRunner runner;
    EXPECT_EQ(runner.Run(c.script), c.trace);
  }
}

// The selection rule written as the plain walk: the oldest ready, inactive item that its start
// mode, its name limit or the scheduler limit admits. The scheduler must pick exactly the same.
class WalkModel {
 public:
  // Mirrors one scheduler item. countedName and countedScheduler record which count a start took,
  // so Complete gives back exactly that one. Exempt starts take neither.
  struct Item {
    int label;
    std::string name;
    int32_t mode;
    bool ready = false;
    bool active = false;
    std::string countedName;  // the name limit it was counted in, or ""
    bool countedScheduler = false;
  };

  // Items are appended, so vector order is age order. Start walks it from the oldest item.
  void Add(int label, const std::string& name, int32_t mode) {
    Item item;
    item.label = label;
    item.name = name;
    item.mode = mode;
    items_.push_back(item);
  }
  void Ready(int label) {
    Find(label)->ready = true;
    readyCount_++;
  }
  void SetMax(int32_t maximum) { maximum_ = maximum; }
  // operator[] creates the entry with an active count of 0 if the name had none. Changing an
  // existing limit keeps its active count, so a lowered limit only holds back later starts.
  void SetNameLimit(const std::string& name, int32_t maximum) { limits_[name].second = maximum; }
  // Returns the label of the started item, or -1. For example, with max 1 and limited_ already 1,
  // a mode-0 item fails 1 < 1 and the walk moves to the next item. A later item with mode -1 is
  // still taken.
  int Start(double now) {
    for (Item& item : items_) {
      if (!item.ready || item.active) continue;
      // Mode -1 is always exempt. A positive mode is exempt only once now is strictly past it:
      // mode 1005 at now 1005 still counts against limits, and at 1006 it does not.
      bool take = item.mode == -1 || (item.mode > 0 && now > item.mode);
      if (!take) {
        auto limit = limits_.find(item.name);
        // A name that has a limit entry is counted only there and never against the scheduler
        // limit. This is why name limit -1 lets items run past max 1.
        if (limit != limits_.end()) {
          // A name limit of -1 means unlimited and 0 blocks the name. Otherwise the name's active
          // count must be below its maximum.
          take = limit->second.second == -1 || limit->second.first < limit->second.second;
          if (take) {
            limit->second.first++;
            item.countedName = item.name;
          }
        } else {
          take = maximum_ == -1 || limited_ < maximum_;
          if (take) {
            limited_++;
            item.countedScheduler = true;
          }
        }
      }
      // A held-back item does not stop the walk, so a younger admissible item can still start.
      if (!take) continue;
      readyCount_--;
      item.active = true;
      activeCount_++;
      return item.label;
    }
    return -1;
  }
  // Only an item that started gives back the counts it took. A ready item that never started gives
  // back its ready count. The item is erased in every state, including never ready.
  void Complete(int label) {
    Item* item = Find(label);
    // active implies ready, since Start takes only ready items.
    if (item->ready && item->active) {
      if (!item->countedName.empty()) limits_[item->countedName].first--;
      if (item->countedScheduler) limited_--;
      activeCount_--;
    } else if (item->ready) {
      readyCount_--;
    }
    items_.erase(items_.begin() + (item - items_.data()));
  }
  // Items, name limits and counts are dropped, but maximum_ is kept across a reset.
  void Reset() {
    items_.clear();
    limits_.clear();
    readyCount_ = activeCount_ = limited_ = 0;
  }
  const std::vector<Item>& items() const { return items_; }
  int32_t activeCount() const { return activeCount_; }

 private:
  // Linear search by label. Returns nullptr when the label is absent.
  Item* Find(int label) {
    for (Item& item : items_)
      if (item.label == label) return &item;
    return nullptr;
  }

  std::vector<Item> items_;
  // Both numbers are kept per name: how many started items were counted there, and the maximum (-1
  // for unlimited).
  std::map<std::string, std::pair<int32_t, int32_t>> limits_;  // name -> (active, maximum)
  // -1 means unlimited, which is the starting state.
  int32_t maximum_ = -1;
  // Counts active items that took a scheduler-limit slot. Exempt and name-counted starts are
  // excluded.
  int32_t limited_ = 0;
  int32_t readyCount_ = 0;
  int32_t activeCount_ = 0;
};

// Drives the scheduler and WalkModel through the same random operations and fails at the first
// step where their choice or counts differ. The fixed seed makes every run repeat the same
// sequence.
TEST(TaskScheduler, PicksWhatThePlainWalkPicks) {
  threadtest::StartThreadsAndQueues();
  threadtest::ScopedFakeClock clock;
  std::mt19937 random(20240611);
  const char* const kNames[] = {"a", "b", "c", "d"};
  int starts = 0;
  int refusals = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    void* scheduler = nullptr;
    TaskScheduler_Create(&scheduler);
    WalkModel model;
    std::map<int, TaskSchedulerItem> handles;
    std::map<TaskSchedulerItem, int> labels;
    int nextLabel = 0;
    // Each round starts at 1000, so the positive modes 1000..1019 begin in the future. As the
    // clock moves up by 3, they pass, one by one, the point where they stop counting.
    threadtest::g_fakeNow = 1000;
    for (int step = 0; step < 150; ++step) {
      // The split is 25% add, 25% ready, 25% start, 15% complete, 4% scheduler limit, 3% name
      // limit, 2% clock tick, and 1% reset.
      int choice = static_cast<int>(random() % 100);
      if (choice < 25) {
        std::string name = kNames[random() % 4];
        int32_t modeChoice = static_cast<int32_t>(random() % 10);
        // modeChoice 0–5 gives mode 0 (60%), 6–7 gives -1 (20%), and 8–9 gives a positive mode
        // from 1000 to 1019.
        int32_t mode = modeChoice < 6 ? 0 : modeChoice < 8 ? -1 : 1000 + static_cast<int32_t>(random() % 20);
        TaskSchedulerItem item = nullptr;
        TaskScheduler_AddItemWithDelay(scheduler, name.c_str(), mode, nullptr, nullptr, &item);
        model.Add(nextLabel, name, mode);
        handles[nextLabel] = item;
        labels[item] = nextLabel++;
      } else if (choice < 50) {
        // Readies at most one item. The walk skips ready items and passes over each unready one
        // with probability 1/2, so a step may ready none. Only model items change, not the vector,
        // so iterating it is sound until the break.
        for (const WalkModel::Item& item : model.items()) {
          if (item.ready || random() % 2 == 0) continue;
          TaskScheduler_SetItemReady(scheduler, handles[item.label]);
          model.Ready(item.label);
          break;
        }
      } else if (choice < 75) {
        TaskSchedulerItem started = nullptr;
        TaskScheduler_StartNextReadyItem(scheduler, &started);
        int expected = model.Start(threadtest::g_fakeNow);
        // A refusal on either side is mapped to -1, so a started item and a refusal can never
        // compare equal.
        ASSERT_EQ(started != nullptr ? labels[started] : -1, expected) << "step " << step;
        (expected >= 0 ? starts : refusals)++;
      } else if (choice < 90) {
        // continue also skips the count checks for this step.
        if (model.items().empty()) continue;
        // The completed item may be in any state: never ready, ready, or active.
        int label = model.items()[random() % model.items().size()].label;
        TaskScheduler_CompleteItem(scheduler, handles[label], nullptr);
        model.Complete(label);
      } else if (choice < 94) {
        // A limit from -1 (unlimited) to 2, which includes 0.
        int32_t maximum = static_cast<int32_t>(random() % 4) - 1;
        TaskScheduler_SetMaxActive(scheduler, maximum);
        model.SetMax(maximum);
      } else if (choice < 97) {
        std::string name = kNames[random() % 4];
        int32_t maximum = static_cast<int32_t>(random() % 4) - 1;
        TaskScheduler_SetMaxActiveByName(scheduler, name.c_str(), maximum);
        model.SetNameLimit(name, maximum);
      } else if (choice < 99) {
        threadtest::g_fakeNow = threadtest::g_fakeNow + 3;
      } else {
        TaskScheduler_Reset(scheduler);
        model.Reset();
      }
      // Checked after every step. The item count includes items that are not ready, so completing
      // an unready item must also remove it.
      int32_t active = -1;
      TaskScheduler_GetActiveCount(scheduler, &active);
      ASSERT_EQ(active, model.activeCount()) << "step " << step;
      int32_t count = -1;
      TaskScheduler_GetItemCount(scheduler, &count);
      ASSERT_EQ(count, static_cast<int32_t>(model.items().size())) << "step " << step;
    }
    TaskScheduler_Release(&scheduler);
  }
  // The rounds reach both answers often, so the comparison means something.
  EXPECT_GT(starts, 1000);
  EXPECT_GT(refusals, 1000);
}

// Walks one scheduler through the count getters and lookups. HasItem finds items that are not
// ready yet and compares names with case.
TEST(TaskScheduler, CountsAndLookups) {
  threadtest::StartThreadsAndQueues();
  void* scheduler = nullptr;
  TaskScheduler_Create(&scheduler);
  int32_t value = 0;
  TaskScheduler_GetMaxActive(scheduler, &value);
  EXPECT_EQ(value, kTaskSchedulerUnlimited);
  TaskSchedulerItem load = nullptr;
  TaskSchedulerItem unload = nullptr;
  TaskScheduler_AddItem(scheduler, "load", nullptr, nullptr, &load);
  TaskScheduler_AddItem(scheduler, "unload", nullptr, nullptr, &unload);
  EXPECT_TRUE(TaskScheduler_HasItem(scheduler, "unload")) << "found while not ready";
  EXPECT_FALSE(TaskScheduler_HasItem(scheduler, "Unload"));
  TaskScheduler_GetItemCount(scheduler, &value);
  EXPECT_EQ(value, 2);
  TaskScheduler_SetItemReady(scheduler, load);
  TaskSchedulerItem started = nullptr;
  TaskScheduler_StartNextReadyItem(scheduler, &started);
  // Only load was made ready, so it is the one that starts.
  EXPECT_EQ(started, load);
  TaskScheduler_GetActiveCount(scheduler, &value);
  EXPECT_EQ(value, 1);
  bool active = false;
  TaskScheduler_ItemGetActive(scheduler, load, &active);
  EXPECT_TRUE(active);
  // Completion removes the item, so both the active count and the item count drop by one.
  TaskScheduler_CompleteItem(scheduler, load, nullptr);
  TaskScheduler_GetActiveCount(scheduler, &value);
  EXPECT_EQ(value, 0);
  TaskScheduler_GetItemCount(scheduler, &value);
  EXPECT_EQ(value, 1);

  // Returns false for a name that has no limit yet.
  EXPECT_FALSE(TaskScheduler_GetMaxActiveByName(scheduler, "copy", &value));
  TaskScheduler_SetMaxActiveByName(scheduler, "copy", 2);
  // A second set for the same name replaces the first, so 3 is read back, not 2.
  TaskScheduler_SetMaxActiveByName(scheduler, "copy", 3);
  EXPECT_TRUE(TaskScheduler_GetMaxActiveByName(scheduler, "copy", &value));
  EXPECT_EQ(value, 3);
  TaskScheduler_Release(&scheduler);
  // Release clears the caller's handle.
  EXPECT_EQ(scheduler, nullptr);
}

// Checks what an item carries: name, handles, a private copy of the macro dictionary, and
// start/end times.
TEST(TaskScheduler, ItemFields) {
  threadtest::StartThreadsAndQueues();
  threadtest::ScopedFakeClock clock;
  void* scheduler = nullptr;
  TaskScheduler_Create(&scheduler);
  void* macros = nullptr;
  Dictionary_Create(&macros);
  Dictionary_SetStringByKey(macros, "product", "tarnwell");
  int parent = 0;
  int workflow = 0;
  TaskSchedulerItem item = nullptr;
  TaskScheduler_AddItem(scheduler, "install", &parent, macros, &item);
  Dictionary_SetStringByKey(macros, "product", "changed");  // the item keeps its own copy
  TaskScheduler_ItemSetWorkflowHandle(scheduler, item, &workflow);

  char name[4] = "";
  // A 4-byte buffer holds three characters and the terminator, so "install" comes back as "ins"
  // and the call reports the cut by returning false.
  EXPECT_FALSE(TaskScheduler_ItemGetName(scheduler, item, name, sizeof(name))) << "cut";
  EXPECT_STREQ(name, "ins");
  const char* namePtr = nullptr;
  TaskScheduler_ItemGetNamePtr(scheduler, item, &namePtr);
  EXPECT_STREQ(namePtr, "install");
  void* handle = nullptr;
  EXPECT_TRUE(TaskScheduler_ItemGetParentTaskHandle(scheduler, item, &handle));
  EXPECT_EQ(handle, &parent);
  EXPECT_TRUE(TaskScheduler_ItemGetWorkflowHandle(scheduler, item, &handle));
  EXPECT_EQ(handle, &workflow);
  void* copy = nullptr;
  ASSERT_TRUE(TaskScheduler_ItemGetMacroDictionaryHandle(scheduler, item, &copy));
  // The item's dictionary is a different handle from the one passed in. That is why the change
  // made after AddItem does not show in it.
  EXPECT_NE(copy, macros);
  char product[16] = "";
  Dictionary_GetStringByKey(copy, "product", product, sizeof(product));
  EXPECT_STREQ(product, "tarnwell");
  Dictionary_Release(&macros);

  TaskSchedulerItem bare = nullptr;
  TaskScheduler_AddItem(scheduler, "bare", nullptr, nullptr, &bare);
  // Without macros the getter returns false and also sets the out value to null; copy was non-null
  // before this call.
  EXPECT_FALSE(TaskScheduler_ItemGetMacroDictionaryHandle(scheduler, bare, &copy));
  EXPECT_EQ(copy, nullptr);
  EXPECT_FALSE(TaskScheduler_ItemGetParentTaskHandle(scheduler, bare, &handle));

  // Both times start at -1, so if the complete callback never ran, the checks fail visibly. The
  // times are read inside the callback, while the item still exists.
  struct Times {
    double start = -1;
    double end = -1;
    static bool OnComplete(void* scheduler, TaskSchedulerItem item, void* user, void*) {
      auto* times = static_cast<Times*>(user);
      TaskScheduler_ItemGetStartTime(scheduler, item, &times->start);
      TaskScheduler_ItemGetEndTime(scheduler, item, &times->end);
      return true;
    }
  } times;
  TaskScheduler_ItemSetCompleteCallback(scheduler, item, &times, Times::OnComplete);
  TaskScheduler_SetItemReady(scheduler, item);
  // The fake clock reads 1000 here, so the start is taken at 1001 by StartNextReadyItem. Four
  // seconds later, CompleteItem sets the end time to 1005. The time the item became ready does not
  // matter.
  clock.Advance(1);
  TaskSchedulerItem started = nullptr;
  TaskScheduler_StartNextReadyItem(scheduler, &started);
  clock.Advance(4);
  TaskScheduler_CompleteItem(scheduler, item, nullptr);
  EXPECT_DOUBLE_EQ(times.start, 1001);
  EXPECT_DOUBLE_EQ(times.end, 1005);
  TaskScheduler_Release(&scheduler);
}

// Resetting with one started item a and one unready item b calls neither a complete callback nor
// deactivate. Only the started item is reported in the log.
TEST(TaskScheduler, ResetWarnsAboutStartedItemsAndCallsNoCallback) {
  threadtest::StartThreadsAndQueues();
  ScriptRunner runner;
  threadtest::ScopedFakeClock clock;
  LogCapture log;
  EXPECT_EQ(runner.Run("add a; add b; ready a; start; reset"), "activate, start a");
  EXPECT_EQ(log.Count("Scheduled task was not run a"), 1);
  EXPECT_EQ(log.Count("Scheduled task was not run b"), 0);
}

// Each EXPECT_DEATH runs in a child process, so the parent's scheduler and dictionary are still
// valid for the releases at the end. A dictionary handle passed as a scheduler or as an item fails
// the class check.
TEST(TaskSchedulerDeathTest, MisuseAborts) {
  threadtest::StartThreadsAndQueues();
  void* scheduler = nullptr;
  TaskScheduler_Create(&scheduler);
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  TaskSchedulerItem item = nullptr;
  EXPECT_DEATH(TaskScheduler_AddItem(nullptr, "a", nullptr, nullptr, &item), "Pointer is NULL");
  EXPECT_DEATH(TaskScheduler_AddItem(dictionary, "a", nullptr, nullptr, &item), "Class mismatch pointer");
  EXPECT_DEATH(TaskScheduler_SetItemReady(scheduler, nullptr), "Pointer is NULL");
  EXPECT_DEATH(TaskScheduler_SetItemReady(scheduler, reinterpret_cast<TaskSchedulerItem>(dictionary)),
               "Class mismatch pointer");
  EXPECT_DEATH(TaskScheduler_StartNextReadyItem(scheduler, nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
  TaskScheduler_Release(&scheduler);
}

}  // namespace
