// Runs one task of a built-in type the way a workflow runs it: the type's record taken from the
// default table, the task bound to a workflow whose document holds a recording "Mark" task for
// every result sub-action, started, and the main thread pumped until the task has completed.
// What the run left (sub-actions in order, errors, status, log lines, result) stays readable.
#pragma once

#include <string>
#include <vector>

#include "tests/core/interop-test-support.h"

namespace docs68 {

// The result sub-action names of the comparison and document types.
extern const std::vector<std::string> kOutcomeNames;

class TaskRun {
 public:
  // arguments: JSON object text. With markOutcomes every outcome name the arguments do not give
  // is set to its Mark task ("mark-<name>"); without it only the arguments' own sub-actions run.
  TaskRun(const std::string& type, const std::string& arguments, bool markOutcomes = true);
  ~TaskRun();
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  // Starts the task and pumps until it completed; false when it did not within ten seconds.
  bool Run();

  // The outcome names whose Mark ran, in order, joined by ",".
  std::string marks() const;
  // Error ids joined by blanks.
  std::string errors() const;
  // The task's status as JSON, without its "errors" and "warnings" lists and its "progress".
  std::string status() const;
  bool successful() const;
  int Logged(const std::string& piece) const { return log_.Count(piece); }
  std::vector<std::string> log() const { return log_.Lines(); }
  void* task() const { return task_; }

 private:
  interoptest::LogCapture log_;
  void* workflow_ = nullptr;
  void* task_ = nullptr;
};

}  // namespace docs68
