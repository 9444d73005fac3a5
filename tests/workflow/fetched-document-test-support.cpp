// A task type that records its runs, and the document-serving fixture of the fetching task tests.
#include "tests/workflow/fetched-document-test-support.h"

#include <cctype>
#include <cstdio>

#include "crypto/authenticate.h"
#include "core/authenticate.h"
#include "core/notification.h"
#include "engine/task.h"
#include "tests/engine/engine-test-support.h"
#include "web/webrequestpool.h"

namespace misc71test {

namespace {

// The instance id is copied at creation, so the observer can be removed with the same id when the
// object is released.
struct RecordObject {
  void* task = nullptr;
  char taskId[kInstanceIdSize] = "";
};

// When the task starts, its name and its arguments as JSON are appended to Records(). Any error is
// added before Task_Complete, so the completion carries it, and the task ends within this
// callback.
bool OnRecordStart(void* user, const char*, const char*, const char*, void*) {
  auto* self = static_cast<RecordObject*>(user);
  const char* name = nullptr;
  Task_GetNamePtr(self->task, &name);
  void* arguments = nullptr;
  Task_GetDictionaryHandle(self->task, &arguments);
  Records().push_back({name != nullptr ? name : "", enginetest::ToJson(arguments)});
  bool fail = false;
  if (Task_GetBooleanArgument(self->task, "fail", &fail) && fail) Task_AddError(self->task, "%s", "Record_Error_Failed");
  Task_Complete(self->task, nullptr);
  return true;
}

// The object listens for "Start" only on its own task's instance id, so starts of other tasks
// never reach it.
bool CreateRecord(void** out, void* task) {
  auto* self = new RecordObject();
  self->task = task;
  Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, OnRecordStart);
  *out = self;
  return true;
}

int32_t ReleaseRecord(void** handle) {
  auto* self = static_cast<RecordObject*>(*handle);
  // The observer is removed with the same id, object and callback it was added with, before the
  // object is deleted, so no later "Start" reaches freed memory.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, OnRecordStart);
  delete self;
  *handle = nullptr;
  return 0;
}

}  // namespace

std::vector<Recorded>& Records() {
  // The vector is a function-local static shared by the whole process. SetUp clears it before each
  // test.
  static std::vector<Recorded> records;
  return records;
}

std::string RecordNames() {
  std::string names;
  // A blank goes between names only, so ["a", "b"] gives "a b" and an empty list gives "".
  for (const Recorded& record : Records()) names += (names.empty() ? "" : " ") + record.name;
  return names;
}

const TaskInterface kRecordType = {.TypeName = "Record", .Create = CreateRecord, .AddRef = nullptr,
                                   .Release = ReleaseRecord};

std::string Encode(const std::string& text) {
  std::string encoded;
  for (unsigned char c : text) {
    // Letters, digits and "-", "_" and "." pass through unchanged. Every other byte becomes "%XX"
    // in uppercase hex, so "a b/" turns into "a%20b%2F".
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      encoded.push_back(static_cast<char>(c));
    } else {
      // Four chars are enough for "%", two hex digits and the terminating NUL. The byte is read as
      // unsigned char, so values of 0x80 and above print as two digits, such as "%C3".
      char escape[4];
      snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

webtest::IOWorkerScope* DocumentFetchTest::workers_ = nullptr;
webtest::PythonServer* DocumentFetchTest::server_ = nullptr;

void DocumentFetchTest::SetUpTestSuite() {
  workers_ = new webtest::IOWorkerScope();
  server_ = new webtest::PythonServer();
}

void DocumentFetchTest::TearDownTestSuite() {
  WebPool_Remove();
  delete server_;
  delete workers_;
}

void DocumentFetchTest::SetUp() {
  ASSERT_TRUE(server_->ok());
  Records().clear();
  // Any override is cleared first, so the explicit enable below is the setting that applies.
  Authenticate_EnabledOverride(nullptr);
  Authenticate_SetEnabled(true);
  // The signer's key is registered under the "docs" store for this test and unregistered in
  // TearDown.
  signer_.Register("docs");
}

void DocumentFetchTest::TearDown() {
  // The pool's poll thread waits for the main queue, which goes with the test's services.
  WebPool_Remove();
  signer_.Unregister();
  Authenticate_Remove();
}

std::string DocumentFetchTest::DocumentUrl(const std::string& body, const std::string& type) {
  return server_->Url("/typed?type=" + Encode(type) + "&body=" + Encode(body));
}

bool DocumentFetchTest::RunToEnd(tasktest::TaskRun& run) {
  if (!run.Start()) return false;
  // The retry announcements already logged are counted first. Each new one seen while pumping
  // moves the fake clock on by 61 seconds, so the announced retry falls due without real waiting.
  int retries = run.Logged("Waiting for retry");
  bool ended = run.PumpUntil(
      [&] {
        if (run.Logged("Waiting for retry") != retries) {
          retries = run.Logged("Waiting for retry");
          clock_.Advance(61);
        }
        return run.ended();
      },
      std::chrono::milliseconds(20000));
  EXPECT_TRUE(ended) << "the task did not end";
  return ended;
}

}  // namespace misc71test
