// Runs one task of a built-in type the way a workflow runs it: the type's record taken from the
// default table, the task bound to a workflow whose document holds a recording "Mark" task for
// every result sub-action, started, and the main thread pumped until the task has completed.
// What the run left (sub-actions in order, errors, status, log lines, result) stays readable.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/web/web-test-support.h"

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

  // Starts the task and pumps until it completed; false when it did not within ten seconds. The
  // pass function, when given, runs after every pass (a test moves its clock there).
  bool Run(const std::function<void()>& pass = nullptr);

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

// The services of a task run, and a temporary folder for its documents.
class DocumentTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_.path() + "/" + name; }
  interoptest::ScopedServices services_;
  TestTempDir folder_;
};

// The same with the web floor and the Python test server on loopback, for documents fetched from
// a URL or a file URL.
class WebDocumentTest : public DocumentTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { ASSERT_TRUE(server_->ok()); }
  // The pool's poll thread waits for the main queue, which goes with the test's services.
  void TearDown() override;
  // Runs the task, moving the clock on to each retry of its document request as it is announced.
  bool RunWithRetries(TaskRun& run);
  // A URL whose answer is the body with the content type.
  std::string TypedUrl(const std::string& type, const std::string& body) const;

  webtest::WebFloor floor_;
  threadtest::ScopedFakeClock clock_;
  static webtest::IOWorkerScope* workers_;
  static webtest::PythonServer* server_;
};

// Runs python3 with the script and its arguments; its standard output, and false in *ok when it
// did not exit with 0.
std::string Python(const std::string& script, const std::vector<std::string>& arguments, bool* ok);


}  // namespace docs68
