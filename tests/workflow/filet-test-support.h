// Helpers of the file and directory task tests: a workflow with the built-in task types and two
// recording types ("Mark" notes that it ran, "Refuse" fails), run to its end on the main thread,
// with each task's outcome as its completion reported it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"

namespace filettest {

struct Outcome {
  bool completed = false;
  bool successful = false;
  std::string errors;  // the error ids, joined by blanks
  std::string status;  // the task's status as JSON when it completed
  double progress = -1;
};

class FiletTest : public ::testing::Test {
 public:
  // Filled while a run lasts: every "Mark" task that ran, as its "text" or, for a sub-action of a
  // listing, the listed entry's "path" from the parent's status; the progress values "main"
  // published, in order; the outcome of every completed task by name (the last of a name).
  std::vector<std::string> marks_;
  std::vector<double> progress_;
  std::map<std::string, Outcome> outcomes_;

 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the JSON document into a fresh workflow and runs its task "main" until the workflow is
  // idle; the outcome of "main".
  Outcome Run(const std::string& document);
  // The same, calling whileRunning with the task "main" on every pass of the pump until it answers
  // true.
  Outcome RunWith(const std::string& document, const std::function<bool(void* task)>& whileRunning);
  TestTempDir dir_;
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  interoptest::ScopedServices services_;
  void* workflow_ = nullptr;
};

// JSON text of a string value, quotes included.
std::string Quote(const std::string& text);

}  // namespace filettest
