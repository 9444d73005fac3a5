// Shared helpers of the engine tests: the services a task needs, a main-thread pump that runs
// until nothing is queued, JSON text into dictionaries and back, and a recorder of task
// notifications.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "tests/engine/json-text.h"
#include "tests/core/interop-test-support.h"

namespace enginetest {

// Delivers everything queued on the main thread: the Global queue and the notification center's
// queued fires, until a pass leaves nothing behind (bounded, so a broken build cannot hang).
inline void Drain() {
  for (int pass = 0; pass < 100; ++pass) {
    bool empty = EventQueue_Flush(nullptr);
    bool queued = NotificationCenter_Process();
    if (empty && !queued && EventQueue_Flush(nullptr)) return;
  }
  ADD_FAILURE() << "the main thread's queues did not drain";
}

// A dictionary parsed from JSON text; get() is the document's root object.
class Json {
 public:
  explicit Json(const char* text) {
    Dictionary_Create(&root_);
    void* json = nullptr;
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, root_);
    EXPECT_TRUE(JSON_LoadBuffer(json, text, static_cast<int32_t>(strlen(text)))) << text;
    JSON_Release(&json);
    Dictionary_SkipRoot(root_, &object_);
  }
  ~Json() { Dictionary_Release(&root_); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  void* get() const { return object_; }

 private:
  void* root_ = nullptr;
  void* object_ = nullptr;
};

// Every error id of the task, in order, joined by blanks.
inline std::string TaskErrorIds(void* task) {
  std::string ids;
  for (int32_t index = 0; index < Task_GetErrorCount(task); ++index) {
    const char* id = nullptr;
    Task_GetErrorPtr(task, index, &id);
    ids += (ids.empty() ? "" : " ") + std::string(id);
  }
  return ids;
}

// Merges the JSON object's keys into the task's arguments.
inline void SetArguments(void* task, const char* text) {
  Json arguments(text);
  void* dictionary = nullptr;
  Task_GetDictionaryHandle(task, &dictionary);
  Dictionary_Merge(dictionary, arguments.get(), kDictionaryMergeOverwrite);
}

inline std::string InstanceIdOf(void* task) {
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(task, id, sizeof(id));
  return id;
}

// Every "Task" notification of one sender, in delivery order, with its info as JSON.
class TaskRecorder {
 public:
  struct Delivery {
    std::string notification;
    std::string info;
  };

  explicit TaskRecorder(void* task) : sender_(InstanceIdOf(task)) {
    NotificationCenter_AddObserver(nullptr, nullptr, this, Record);
  }
  ~TaskRecorder() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record); }
  TaskRecorder(const TaskRecorder&) = delete;
  TaskRecorder& operator=(const TaskRecorder&) = delete;

  std::string Names() const {
    std::string names;
    for (const Delivery& delivery : deliveries_) names += (names.empty() ? "" : " ") + delivery.notification;
    return names;
  }
  int Count(const std::string& notification) const {
    int count = 0;
    for (const Delivery& delivery : deliveries_) count += delivery.notification == notification ? 1 : 0;
    return count;
  }
  // The info of the last delivery of that notification; "" when there was none.
  std::string LastInfo(const std::string& notification) const {
    for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it)
      if (it->notification == notification) return it->info;
    return "";
  }
  const std::vector<Delivery>& deliveries() const { return deliveries_; }

 private:
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<TaskRecorder*>(user);
    if (strcmp(type, "Task") == 0 && self->sender_ == sender)
      self->deliveries_.push_back({notification, ToJson(info)});
    return true;
  }

  std::string sender_;
  std::vector<Delivery> deliveries_;
};

// A type without an object: the tests drive the task themselves.
inline constexpr TaskInterface kManualType = {
    .TypeName = "Manual", .Create = nullptr, .AddRef = nullptr, .Release = nullptr};

// A new workflow whose document defines the given tasks, all of kManualType, with its global flag
// set as given; the caller releases it.
inline void* CreateManualWorkflow(const std::vector<std::string>& tasks, bool global) {
  void* workflow = nullptr;
  Workflow_Create(&workflow);
  Workflow_RegisterTaskHandler(workflow, &kManualType);
  void* document = nullptr;
  Dictionary_Create(&document);
  for (const std::string& name : tasks) {
    void* entry = nullptr;
    Dictionary_AddDictionary(document, name.c_str(), &entry, nullptr);
    Dictionary_SetStringByKey(entry, "type", "Manual");
  }
  Workflow_LoadDictionary(workflow, document, false);
  Dictionary_Release(&document);
  Workflow_SetGlobal(workflow, global);
  return workflow;
}

// The services, and one task typed "Manual" named "build", released at the end.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Task_Create(&task_));
    Task_SetName(task_, "build");
    Task_SetInterface(task_, &kManualType);
  }
  void TearDown() override {
    if (task_ != nullptr) Task_Release(&task_);
    Drain();
  }

  interoptest::ScopedServices services_;
  void* task_ = nullptr;
};

}  // namespace enginetest
