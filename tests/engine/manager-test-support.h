// Shared fixture of the workflow manager's queue, availability, dependency and status tests: the
// manager with its queue module, workflows whose tasks never end by themselves (the tests end
// their events by hand), a clock moved by hand, a recording keep-awake inhibitor and a recorder
// of the manager's own notifications.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager-internal.h"
#include "engine/workflowmanager.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/engine-test-support.h"

namespace managertest {

using enginetest::Json;
using enginetest::kManualType;
using enginetest::ToJson;

inline std::string IdOf(void* workflow) {
  char id[kInstanceIdSize] = "";
  Workflow_GetInstanceId(workflow, id, sizeof(id));
  return id;
}

// Takes and releases of the keep-awake inhibitor, in order.
struct RecordingInhibitor {
  std::mutex lock;
  std::vector<std::string> events;
  int32_t held = -1;
  static int32_t Take(void* user, const char* what, const char*, const char*, const char*) {
    auto* self = static_cast<RecordingInhibitor*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->events.push_back(std::string("take ") + what);
    self->held = 70;
    return self->held;
  }
  static void Release(void* user, int32_t) {
    auto* self = static_cast<RecordingInhibitor*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->events.push_back("release");
    self->held = -1;
  }
  std::string Events() {
    std::lock_guard<std::mutex> hold(lock);
    std::string joined;
    for (const std::string& event : events) joined += (joined.empty() ? "" : ", ") + event;
    return joined;
  }
};
inline constexpr PlatformPowerInhibitorVptr kRecordingInhibitorVptr = {.Take = RecordingInhibitor::Take,
                                                                      .Release = RecordingInhibitor::Release};

// Every "WorkflowManager" notification, with its info as JSON, in delivery order.
struct ManagerRecorder {
  std::vector<std::pair<std::string, std::string>> deliveries;
  static bool Record(void* user, const char* type, const char* notification, const char*, void* info) {
    if (strcmp(type, "WorkflowManager") != 0) return true;
    static_cast<ManagerRecorder*>(user)->deliveries.emplace_back(notification, ToJson(info));
    return true;
  }
  int Count(const std::string& notification) const {
    int count = 0;
    for (const auto& [name, info] : deliveries) count += name == notification ? 1 : 0;
    return count;
  }
  std::string Last(const std::string& notification) const {
    for (auto it = deliveries.rbegin(); it != deliveries.rend(); ++it)
      if (it->first == notification) return it->second;
    return "";
  }
  std::string Names() const {
    std::string names;
    for (const auto& [name, info] : deliveries) names += (names.empty() ? "" : " ") + name;
    return names;
  }
};

// Every "Workflow"/"Status" info of one workflow, as JSON.
class WorkflowStatuses {
 public:
  explicit WorkflowStatuses(const std::string& workflowId) : id_(workflowId) {
    NotificationCenter_AddInstanceObserver("Workflow", "Status", id_.c_str(), this, Record);
  }
  ~WorkflowStatuses() { NotificationCenter_RemoveInstanceObserver("Workflow", "Status", id_.c_str(), this, Record); }
  WorkflowStatuses(const WorkflowStatuses&) = delete;
  WorkflowStatuses& operator=(const WorkflowStatuses&) = delete;
  std::vector<std::string> infos;

 private:
  static bool Record(void* user, const char*, const char*, const char*, void* info) {
    static_cast<WorkflowStatuses*>(user)->infos.push_back(ToJson(info));
    return true;
  }
  std::string id_;
};

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkflowApp_SetWorker(false);
    WorkflowApp_SetSelfUpdate(false);
    WorkflowApp_SetPreventSystemShutdown(true);
    savedElevation_ = Platform_SetIsElevatedOverride(NotElevated);
    PlatformPowerInhibitor inhibitor = {&kRecordingInhibitorVptr, &inhibitor_};
    Platform_SetPowerInhibitor(&inhibitor);
    ASSERT_TRUE(WorkflowManager_Init());
    WorkflowManager_SetWillLoadCallback(this, WillLoad);
    // Global workflows stay loaded after "start"; the tests drive their tasks by hand.
    WorkflowManager_SetFlowControl(false);
    NotificationCenter_AddObserver(nullptr, nullptr, &recorder_, ManagerRecorder::Record);
  }
  void TearDown() override {
    NotificationCenter_RemoveObserver(nullptr, nullptr, &recorder_, ManagerRecorder::Record);
    WorkflowManager_Remove();
    for (void*& workflow : workflows_)
      if (workflow != nullptr) Workflow_Release(&workflow);
    enginetest::Drain();
    Platform_PreventSystemSleep(false);
    Platform_SetPowerInhibitor(nullptr);
    Platform_SetIsElevatedOverride(savedElevation_);
    WorkflowApp_SetPreventSystemShutdown(true);
  }

  static bool NotElevated(bool* elevated) {
    *elevated = false;
    return true;
  }

  // A workflow defining the given tasks (of a type that never completes), loaded into the manager
  // with the given add arguments ("id", "priority", "dependencies").
  void* Load(std::vector<std::string> tasks, const std::string& arguments = "{}") {
    void* workflow = enginetest::CreateManualWorkflow(tasks, true);
    workflows_.push_back(workflow);
    // Added through the manager, so its add callback records the product, priority and
    // dependencies when the run starts, as for a document added by a page.
    std::string add = WithKey(arguments, "url", "https://content.test/product.json");
    size_t pendingBefore = WorkflowManager_GetState()->pendingAdds.size();
    EXPECT_TRUE(WorkflowManager_AddJSON(add.c_str(), this, Added));
    EXPECT_EQ(WorkflowManager_GetState()->pendingAdds.size(), pendingBefore + 1);
    std::string callbackId;
    for (const auto& [id, pending] : WorkflowManager_GetState()->pendingAdds)
      if (seenCallbacks_.insert(id).second) callbackId = id;
    std::string text = R"({"task": "run-task", "workflow": ")" + IdOf(workflow) +
                       R"(", "arguments": )" + WithKey(arguments, "callbackId", callbackId) + "}";
    Json info(text.c_str());
    NotificationCenter_Fire("WorkflowRun", "RunStart", "run-task", info.get());
    return workflow;
  }

  static std::string WithKey(const std::string& object, const std::string& key, const std::string& value) {
    std::string member = "\"" + key + "\": \"" + value + "\"";
    size_t open = object.find('{');
    bool empty = object.find_first_not_of(" \t\n", open + 1) == object.find('}', open);
    return "{" + member + (empty ? "" : ", ") + object.substr(open + 1);
  }
  static bool Added(void*, void*) { return true; }
  static bool WillLoad(const char*, void*) { return true; }

  // "WorkflowEvent"/"Start" and "Complete" as the workflow's scheduler fires them.
  void EventStart(void* workflow, const char* name) {
    std::string text = std::string(R"({"name": ")") + name + R"(", "workflow": ")" + IdOf(workflow) + R"("})";
    Json info(text.c_str());
    NotificationCenter_Fire("WorkflowEvent", "Start", IdOf(workflow).c_str(), info.get());
  }
  void EventComplete(void* workflow, const char* name, bool successful, const std::string& extra = "") {
    std::string text = std::string(R"({"name": ")") + name + R"(", "workflow": ")" + IdOf(workflow) +
                       R"(", "successful": )" + (successful ? "true" : "false") + extra + "}";
    Json info(text.c_str());
    NotificationCenter_Fire("WorkflowEvent", "Complete", IdOf(workflow).c_str(), info.get());
  }
  // An event that runs and ends at once.
  void RunEvent(void* workflow, const char* name, bool successful, const std::string& extra = "") {
    EventStart(workflow, name);
    EventComplete(workflow, name, successful, extra);
  }

  // One pass of the pump, a second after the last.
  void Pump() {
    clock_.Advance(1);
    WorkflowManager_Process();
  }

  std::string Table(void* table) { return ToJson(table); }
  std::string Active() { return Table(WorkflowManager_GetState()->activeTasks); }
  // A workflow's offered tasks as a JSON list; "-" while the entry is null or missing.
  std::string Available(void* workflow) { return ListText(WorkflowManager_GetState()->availability, IdOf(workflow)); }
  static std::string ListText(void* table, const std::string& key) {
    DictionaryType type = kDictionaryTypeUnknown;
    void* list = nullptr;
    if (!Dictionary_GetTypeByKey(table, key.c_str(), &type) || type != kDictionaryTypeList ||
        !Dictionary_GetListByKey(table, key.c_str(), &list) || list == nullptr)
      return "-";
    std::string text = "[";
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
      const char* name = nullptr;
      Dictionary_ItemGetStringPtr(list, item, &name);
      text += std::string(text.size() > 1 ? "," : "") + "\"" + (name != nullptr ? name : "") + "\"";
    }
    return text + "]";
  }
  std::string ActiveTask(void* workflow) {
    const char* task = nullptr;
    return Dictionary_GetStringPtrByKey(WorkflowManager_GetState()->activeTasks, IdOf(workflow).c_str(), &task)
               ? task
               : "";
  }
  // The workflow ids in queue order, as short names given by the test.
  std::string QueueOrder(void* queue, const std::vector<std::pair<void*, std::string>>& names) {
    std::string order;
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(queue, &item); item != nullptr; Dictionary_ItemGetNext(queue, item, &item)) {
      const char* key = nullptr;
      Dictionary_ItemGetKeyPtr(queue, item, &key);
      std::string name = "?";
      for (const auto& [workflow, shortName] : names)
        if (IdOf(workflow) == key) name = shortName;
      order += (order.empty() ? "" : " ") + name;
    }
    return order;
  }

  interoptest::ScopedServices services_;
  threadtest::ScopedFakeClock clock_;
  RecordingInhibitor inhibitor_;
  ManagerRecorder recorder_;
  PlatformIsElevatedFunction savedElevation_ = nullptr;
  std::vector<void*> workflows_;
  std::set<std::string> seenCallbacks_;
};

}  // namespace managertest
