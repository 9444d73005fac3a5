// Helpers of the aggregate, macro, analytics and URL redirect task tests: a task type that records
// the arguments each run of it was given, and a fixture that serves documents from the loopback
// Python server to tasks that fetch them, with authentication on and a trusted signing key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tasktypelist.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/task-signing-test-support.h"
#include "tests/web/web-test-support.h"
#include "tests/workflow/task-test-support.h"

namespace misc71test {

// Every start of a "Record" task: its name and its arguments as JSON. "Record" completes at once,
// failing with "Record_Error_Failed" when its "fail" argument is true.
struct Recorded {
  std::string name;
  std::string arguments;
};
std::vector<Recorded>& Records();
// The names of Records(), joined by blanks.
std::string RecordNames();
extern const TaskInterface kRecordType;

// Percent-encodes a query value.
std::string Encode(const std::string& text);
bool Contains(const std::string& text, const std::string& piece);

// The web floor, the IO worker and the Python server for the suite; authentication on, the store
// "docs" trusting the signer's key, and a controlled clock that jumps to each announced retry.
class DocumentFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A URL whose answer is the body with that content type.
  static std::string DocumentUrl(const std::string& body, const std::string& type = "application/json");
  // Starts the run and pumps until it ends, moving the clock on to every retry it announces.
  bool RunToEnd(tasktest::TaskRun& run);

  interoptest::ScopedServices services_;
  webtest::WebFloor floor_;
  threadtest::ScopedFakeClock clock_;
  enginetest::TestSigner signer_{"misc71-key"};
  static webtest::IOWorkerScope* workers_;
  static webtest::PythonServer* server_;
};

}  // namespace misc71test
