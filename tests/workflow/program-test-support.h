// Shared fixture of the process, disk-image and package task tests: the services, the workflow
// application (whose configuration names the tools), a fake clock, and one workflow holding the
// built-in types plus "Record", a step that notes its parent's status and ends as told.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/core/interop-test-support.h"
#include "tests/core/thread-test-support.h"

namespace procs69 {

// What one "Record" step saw: its own name and its parent's status as JSON.
struct RecordedStep {
  std::string name;
  std::string parentStatus;
};

class TaskTypeTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Merges the JSON object into the application configuration.
  void Configure(const std::string& json);
  // Loads the JSON object as the workflow's document.
  void Load(const std::string& json);
  // Runs the named task to its end (pumping the service loop, the fake clock moving 10 ms a pass);
  // false when it did not end within 20 s of real time.
  bool Run(const std::string& name);
  // Starts the named task without waiting for it.
  void Start(const std::string& name);
  // Pumps a number of passes.
  void Pump(int passes);
  // Pumps until done() holds (bounded as Run).
  bool PumpUntil(const std::function<bool()>& done);
  // What each task looked like when it completed (the last completion of that name wins).
  struct Ended {
    std::string status;  // JSON
    std::string errors;  // ids joined by blanks
    bool successful = false;
  };
  static std::map<std::string, Ended> ended_;

  interoptest::ScopedServices services_;
  threadtest::ScopedFakeClock clock_;
  void* workflow_ = nullptr;
  static std::vector<RecordedStep> steps_;
};

// Writes an executable file (mode 0755) at path.
void WriteScript(const std::string& path, const std::string& text);

// A JSON string literal of the text.
std::string Quote(const std::string& text);

}  // namespace procs69
