// Runs a task of the task library the way a workflow document runs it: the built-in types handed
// to the engine, a workflow holding the task (and whatever its sub-actions name), the task started
// as a workflow event and the main thread's queues pumped until the event's end. What the run saw
// (its result, errors, status, every notification delivered and every log line) stays readable.
//
// The caller provides the services (interoptest::ScopedServices in its fixture); tasks that need
// the workflow application (restart, implode, shutdown bookkeeping) also want a
// tasktest::ScopedWorkflowApp. Controlled clocks stay with the test (Thread_SetClockHook): the
// helper never moves the engine's clock, and bounds a broken run on the wall clock only. A run
// captures the log while it lives, so a test keeps no LogCapture of its own beside it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/tasktypelist.h"
#include "tests/core/interop-test-support.h"

namespace tasktest {

// One notification delivered while the run lived.
struct Delivery {
  std::string type;
  std::string notification;
  std::string name;    // "Type.Notification"
  std::string sender;  // an instance id, or "Global"
  std::string info;    // the info as JSON; "-" without one
};

class TaskRun {
 public:
  // A whole workflow document (JSON object text) whose entry `start` is run.
  struct Document {
    std::string json;
    std::string start;
  };

  // The document's entry "task" is {"type": type} with the arguments (JSON object text) merged in;
  // `others` (JSON object text) adds further entries, such as the tasks sub-actions name.
  TaskRun(const std::string& type, const std::string& arguments, const std::string& others = "{}");
  explicit TaskRun(const Document& document);
  // A run still going is cancelled and pumped briefly before the workflow goes.
  ~TaskRun();
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  // A further type the document may use (a test's own helper type).
  void AddType(const TaskInterface* record);
  // Queues the event; the workflow starts the task on the next pass.
  bool Start();
  // One pass of the service pump per count: WorkflowApp_Process when the application runs, else
  // the Global queue and the notification center.
  void Pump(int passes = 1);
  // Pumps until done() holds; false after `limit` of wall-clock time without it.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Start, then pump until the event has ended.
  bool RunToEnd();

  bool ended() const { return ended_; }
  // The started task while it runs (null before the first pass and after its end).
  void* task() const;
  void* workflow() const { return workflow_; }

  // The event's result record as JSON, and its parts.
  const std::string& result() const { return result_; }
  bool successful() const { return successful_; }
  bool cancelled() const { return cancelled_; }
  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The started task's status as JSON, as last seen while the task lived ("" before it started).
  const std::string& status() const { return status_; }

  const std::vector<Delivery>& deliveries() const { return deliveries_; }
  int Count(const std::string& name) const;
  // The last delivery of that name, or null.
  const Delivery* Last(const std::string& name) const;
  // Deliveries of that name from the started task.
  int CountFromTask(const std::string& name) const;
  std::string taskId() const { return taskId_; }

  std::vector<std::string> log() const { return log_.Lines(); }
  // How many log lines hold the piece.
  int Logged(const std::string& piece) const { return log_.Count(piece); }

 private:
  void Load(void* document);
  static bool OnEnd(void* workflow, void* user, void* result);
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info);

  interoptest::LogCapture log_;
  void* workflow_ = nullptr;
  std::string start_;
  std::string taskId_;
  bool started_ = false;
  bool ended_ = false;
  std::string result_;
  bool successful_ = false;
  bool cancelled_ = false;
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
  std::string status_;
  std::vector<Delivery> deliveries_;
};

// The floors below the workflow application and the application itself, as the host starts them;
// removed again in reverse order.
class ScopedWorkflowApp {
 public:
  ScopedWorkflowApp();
  ~ScopedWorkflowApp();
  ScopedWorkflowApp(const ScopedWorkflowApp&) = delete;
  ScopedWorkflowApp& operator=(const ScopedWorkflowApp&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

}  // namespace tasktest
