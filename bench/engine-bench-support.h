// Pieces shared by the engine benchmarks: a log sink that drops every line, and a task type that
// completes its task as soon as it starts, so a run measures the engine rather than the tasks.
#pragma once

#include <cstdint>
#include <string>

#include "core/notification.h"
#include "engine/task.h"

namespace benchengine {

// The engine, not the log file, is measured: workflow and task lines go nowhere.
inline bool Silent(void*, const char*, ...) { return true; }

// A task type that completes its task as soon as it starts.
struct StepObject {
  void* task;
  std::string id;
};

inline bool OnStepStart(void* user, const char*, const char*, const char*, void*) {
  Task_Complete(static_cast<StepObject*>(user)->task, nullptr);
  return true;
}

inline bool CreateStep(void** typeObject, void* task) {
  char id[kInstanceIdSize] = "";
  Task_GetInstanceId(task, id, sizeof(id));
  auto* object = new StepObject{task, id};
  NotificationCenter_AddInstanceObserver("Task", "Start", object->id.c_str(), object, OnStepStart);
  *typeObject = object;
  return true;
}

inline int32_t ReleaseStep(void** typeObject) {
  auto* object = static_cast<StepObject*>(*typeObject);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", object->id.c_str(), object, OnStepStart);
  delete object;
  *typeObject = nullptr;
  return 0;
}

inline constexpr TaskInterface kStepType = {"Step", CreateStep, nullptr, ReleaseStep};

}  // namespace benchengine
