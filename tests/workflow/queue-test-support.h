// Helpers of the queue and progress tests: small task types that succeed, fail, hang or report a
// progress, a clock the tests move by hand, a workflow fixture whose built-in types come from the
// task library's table, and a recorder of every task's status notifications by task name.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "engine/tasktypelist.h"
#include "tests/core/interop-test-support.h"

namespace queuetest {

// Every start of a test type: the task's name and its "password" argument ("" without one).
struct Run {
  std::string name;
  std::string password;
};
std::vector<Run>& Runs();
// The names of Runs(), joined by blanks.
std::string RunNames();

// "Succeed" completes; "Fail" completes with "Test_Error_Failed"; "Hang" waits until it is
// cancelled or completed by the test; "Report" publishes its "at" as its progress, then completes
// unless "wait" is true.
extern const TaskInterface kSucceedType;
extern const TaskInterface kFailType;
extern const TaskInterface kHangType;
extern const TaskInterface kReportType;

// The clock behind Thread_GetTime while a fixture lives.
void SetClock(double seconds);
void AdvanceClock(double seconds);

// Each "Task"/"Status" as a copy of its info, under the name of the task that sent it.
class StatusRecorder {
 public:
  StatusRecorder();
  ~StatusRecorder();
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

  // The values of the key in the statuses of that task that hold it, in order.
  std::vector<double> Numbers(const std::string& task, const char* key) const;
  // The number under "progressBounds.<entry of that task name>.percent" of the task's last
  // status that has one; -2 when none has.
  double LastPublishedPercent(const std::string& task, const std::string& entryTask) const;
  int StatusCount(const std::string& task) const;
  std::string IdOf(const std::string& task) const;

 private:
  static bool OnStart(void* user, const char*, const char*, const char* sender, void* info);
  static bool OnStatus(void* user, const char*, const char*, const char* sender, void* info);
  std::map<std::string, std::string> names_;  // instance id -> task name
  std::vector<std::pair<std::string, std::shared_ptr<void>>> statuses_;
};

// What the continuation of a top-level run saw.
struct RunEnd {
  std::string result;
  bool ended = false;
};

class WorkflowFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Load(const char* json);
  // Runs the task to its end; the result of its event as JSON ("" when it never ended).
  std::string RunToEnd(const char* name);
  // Starts the task and delivers what is queued, without waiting for its end.
  void Start(const char* name);
  // Delivers queued work until the workflow is idle (bounded).
  bool RunUntilIdle();
  void* FindTask(const char* name);

  interoptest::ScopedServices services_;
  void* workflow_ = nullptr;
  void* application_ = nullptr;
  RunEnd end_;
};

}  // namespace queuetest
