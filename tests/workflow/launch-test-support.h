// Running one task of a built-in type to its end through the engine, for the launch task tests:
// the type looked up in the default registry, the arguments from JSON text, the main thread's
// service pump run until the task completes, then its outcome.
#pragma once

#include <string>

namespace launchtest {

// The text as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

class TaskRun {
 public:
  // A task named "step" of the registered type, with the JSON object's keys as its arguments.
  TaskRun(const char* typeName, const std::string& argumentsJson);
  ~TaskRun();
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  void* task() const { return task_; }
  // Starts the task and pumps until it has completed; false when it did not within the limit.
  bool Run();
  bool Successful() const;
  // The error (or warning) ids joined by blanks.
  std::string Errors() const;
  std::string Warnings() const;
  // A status value as text ("(missing)" when absent; numbers without a fraction as integers).
  std::string Status(const char* key) const;

 private:
  void* list_ = nullptr;
  void* task_ = nullptr;
};

}  // namespace launchtest
