// Workflow runs: documents served by nginx on loopback run through the workflow application and
// manager (the role tasks renamed, the macro "load", nested runs, a retry after a failed fetch,
// documents that are no workflow failing their run), the worker's argument vector, and the
// elevated path end to end through the wfrun program and a fake elevator.
#include "engine/workflowrun.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/platform-info.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/engine/standin-tasks.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"
#include "web/webrequestpool.h"

namespace {

using enginetest::Json;
using enginetest::ToJson;

// Elevation probe that reports "not elevated" and success. SetUp installs it, so every fixture
// test takes the non-elevated path whatever rights the test process really has.
bool NotElevated(bool* elevated) {
  *elevated = false;
  return true;
}
// Reports "elevated" and success. One test installs it in place of NotElevated to make the process
// look elevated.
bool Elevated(bool* elevated) {
  *elevated = true;
  return true;
}

// Every notification of the listed kinds, in delivery order.
struct Delivery {
  // Notification type as delivered. Only "WorkflowRun" and "WorkflowEvent" deliveries are stored.
  std::string type;
  std::string notification;
  // Instance id of the sender, or an empty string when the sender was null.
  std::string sender;
  // The info dictionary serialized by ToJson, so tests search it as text.
  std::string info;
};

// Observes notifications from construction to destruction and keeps three records: task
// completions, the first "load" document, and the WorkflowRun/WorkflowEvent deliveries. Copying is
// deleted because the observer is registered and removed under this object's address. Tests reset
// it per loop case with make_unique, so each case starts with empty records.
class RunRecorder {
 public:
  // Null type and notification are passed, and Record does all the filtering by kind itself.
  RunRecorder() { NotificationCenter_AddObserver(nullptr, nullptr, this, Record); }
  ~RunRecorder() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record); }
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // Linear scan that returns copies of the deliveries matching both type and notification, in
  // delivery order; the result is empty when none match.
  std::vector<Delivery> Of(const std::string& type, const std::string& notification) const {
    std::vector<Delivery> found;
    for (const Delivery& delivery : deliveries_)
      if (delivery.type == type && delivery.notification == notification) found.push_back(delivery);
    return found;
  }
  // "name:ok" or "name:failed" of every task completed, in order.
  std::string Completions() const {
    std::string text;
    // Joins entries with single spaces and no leading space. For example, "load:ok" then
    // "start:ok" gives "load:ok start:ok".
    for (const std::string& entry : completions_) text += (text.empty() ? "" : " ") + entry;
    return text;
  }
  // The workflow document as the run loaded it, taken when its "load" event started.
  std::string loadedDocument;
  // Instance id of the workflow whose document was captured in loadedDocument.
  std::string loadedWorkflow;

 private:
  // Returns true on every path. A task completion counts as failed when info is null or has no
  // "successful" key. It is recorded only if the sender converts to a valid task whose name can be
  // read.
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<RunRecorder*>(user);
    std::string kind = type;
    if (kind == "Task" && strcmp(notification, "Complete") == 0) {
      void* task = Class_ConvertFromInstanceId(sender);
      const char* name = nullptr;
      bool successful = false;
      if (info != nullptr) Dictionary_GetBooleanByKey(info, "successful", &successful);
      if (Task_ValidHandle(task) && Task_GetNamePtr(task, &name))
        self->completions_.push_back(std::string(name) + (successful ? ":ok" : ":failed"));
    }
    // Only the first "load" start is captured, because of the empty check. A later load, such as a
    // nested document's, does not overwrite it. Starts of other events leave it empty and
    // checking.
    if (kind == "WorkflowEvent" && strcmp(notification, "Start") == 0 && self->loadedDocument.empty()) {
      const char* name = nullptr;
      const char* workflowId = nullptr;
      Dictionary_GetStringPtrByKey(info, "name", &name);
      Dictionary_GetStringPtrByKey(info, "workflow", &workflowId);
      // The "workflow" key may be absent, so the conversion is skipped and the handle stays null.
      void* workflow = workflowId != nullptr ? Class_ConvertFromInstanceId(workflowId) : nullptr;
      void* document = nullptr;
      if (name != nullptr && strcmp(name, "load") == 0 && Workflow_ValidHandle(workflow) &&
          Workflow_GetDictionaryHandle(workflow, &document)) {
        // Serialized when the load event starts, so the text shows the document after the manager
        // has rewritten its role tasks.
        self->loadedDocument = ToJson(document);
        self->loadedWorkflow = workflowId;
      }
    }
    // Task notifications only feed completions_; just these two kinds are kept as deliveries.
    if (kind == "WorkflowRun" || kind == "WorkflowEvent")
      self->deliveries_.push_back({type, notification, sender != nullptr ? sender : "", ToJson(info)});
    return true;
  }

  std::vector<Delivery> deliveries_;
  std::vector<std::string> completions_;
};

// The application and manager as the host starts them, the stand-in task types and the run type,
// documents served from a folder by nginx on loopback, and a clock that the pump moves on a second
// per pass so that fetch retries come at once.
class WorkflowRunTest : public ::testing::Test {
 protected:
  // The IO workers, temp folder and nginx server are shared by every test of the suite. The server
  // is built on the folder, so the folder must exist first. TearDownTestSuite deletes them in
  // reverse order.
  static void SetUpTestSuite() {
    workers_ = new webtest::IOWorkerScope();
    folder_ = new TestTempDir();
    server_ = new webtest::NginxServer(folder_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
    delete workers_;
  }
  // The server is checked first so that no engine state is built when it failed. The link
  // interface is set before InitMinimal, and the WorkflowRun type is added to the task type list
  // only after init. The recorder comes last, so it sees only the test's own notifications.
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    // The setter returns the previous override, which TearDown reinstates. Tests that install
    // Elevated later are still restored to the state from before SetUp.
    savedElevation_ = Platform_SetIsElevatedOverride(NotElevated);
    WorkflowApp_SetLinkInterface(WorkflowRun_GetLinkInterface());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    TaskTypeList_Add(WorkflowApp_GetTaskTypeListHandle(), false, &WorkflowRun_INTERFACE);
    ASSERT_TRUE(WorkflowManager_Init());
    WorkflowManager_SetWillLoadCallback(this, WillLoad);
    // Each workflow is unloaded by the manager after it ends, without a call from the test.
    WorkflowManager_SetAutoUnload(true);
    types_ = std::make_unique<standin::ScopedTypes>();
    recorder_ = std::make_unique<RunRecorder>();
  }
  void TearDown() override {
    // The recorder is removed first, so nothing from teardown lands in its records; the rest is
    // undone roughly in reverse of SetUp.
    recorder_.reset();
    types_.reset();
    WorkflowManager_Remove();
    WorkflowApp_RemoveMinimal();
    WorkflowApp_SetLinkInterface(nullptr);
    WebPool_Remove();
    Platform_SetIsElevatedOverride(savedElevation_);
    enginetest::Drain();
  }
  // Accepts every document, so no load is held back by the manager's callback.
  static bool WillLoad(const char*, void*) { return true; }

  // Writes the content into the shared folder and returns the URL of "/name" on the server.
  // Writing the same name again replaces what later fetches get, which the retry test relies on.
  static std::string Serve(const std::string& name, const std::string& content) {
    TestWriteFile(folder_->File(name), content);
    return server_->Url("/" + name);
  }
  // Passes of the pump until done() holds; false after 30 s of real time.
  bool PumpUntil(const std::function<bool()>& done) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      clock_.Advance(1);
      WorkflowApp_Process();
      WorkflowManager_Process();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Adds the document with the given add keys and pumps until the top-level run has ended.
  bool RunToEnd(const std::string& url, const std::string& extra = "") {
    // extra must start with a comma. For example, extra `, "start": "install"` gives {"url":
    // "<url>", "authenticate": false, "start": "install"}.
    std::string add = R"({"url": ")" + url + R"(", "authenticate": false)" + extra + "}";
    EXPECT_TRUE(WorkflowManager_AddJSON(add.c_str(), this, Added));
    // Done as soon as any top-level "Complete" has been recorded; a failed add just pumps until
    // the 30 s limit.
    return PumpUntil([&] { return !Ended().empty(); });
  }
  static bool Added(void* user, void* result) {
    // Keeps every add callback result as JSON, so a test can check which workflow the manager
    // reported.
    static_cast<WorkflowRunTest*>(user)->added_.push_back(ToJson(result));
    return true;
  }
  // The "WorkflowRun"/"Complete" of top-level runs.
  std::vector<Delivery> Ended() const { return recorder_->Of("WorkflowRun", "Complete"); }

  interoptest::ScopedServices services_;
  webtest::WebFloor floor_;
  // The clock that PumpUntil advances. Like services_ and floor_, it lives from before SetUp to
  // after TearDown.
  threadtest::ScopedFakeClock clock_;
  PlatformIsElevatedFunction savedElevation_ = nullptr;
  std::unique_ptr<standin::ScopedTypes> types_;
  std::unique_ptr<RunRecorder> recorder_;
  std::vector<std::string> added_;
  static webtest::IOWorkerScope* workers_;
  static TestTempDir* folder_;
  static webtest::NginxServer* server_;
};

webtest::IOWorkerScope* WorkflowRunTest::workers_ = nullptr;
TestTempDir* WorkflowRunTest::folder_ = nullptr;
webtest::NginxServer* WorkflowRunTest::server_ = nullptr;

struct FormatCase {
  const char* file;
  const char* document;
};

// The same document in YAML and in JSON, with its own load, start, install and unload. Each run
// starts at "install", so the role renaming is checked through both parsers.
constexpr FormatCase kFormats[] = {
    {"product.yaml",
     "load:\n  type: Step\n  text: own load\nstart:\n  type: Step\n  text: old start\n"
     "install:\n  type: Step\n  text: \"installing {workflowUrl}\"\nunload:\n  type: Step\n  text: bye\n"},
    {"product.json",
     R"({"load": {"type": "Step", "text": "own load"}, "start": {"type": "Step", "text": "old start"},
         "install": {"type": "Step", "text": "installing {workflowUrl}"},
         "unload": {"type": "Step", "text": "bye"}})"},
};

TEST_F(WorkflowRunTest, ServedDocumentRunsWithItsRoleTasksRenamed) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.file);
    // Fresh records for each format, so the counts below cover only this format's run.
    recorder_ = std::make_unique<RunRecorder>();
    added_.clear();
    std::string url = Serve(c.file, c.document);
    ASSERT_TRUE(RunToEnd(url, R"(, "start": "install")"));

    // One run start, from a task named "global", seen by the manager's add callback.
    std::vector<Delivery> starts = recorder_->Of("WorkflowRun", "RunStart");
    ASSERT_EQ(starts.size(), 1u);
    // The run start names its workflow by instance id. The add callback's result must carry the
    // same id as its sender.
    Json start(starts[0].info.c_str());
    const char* workflowId = nullptr;
    ASSERT_TRUE(Dictionary_GetStringPtrByKey(start.get(), "workflow", &workflowId));
    // The run start's info carries the URL exactly as it was added.
    EXPECT_NE(starts[0].info.find(R"("url":")" + url), std::string::npos) << starts[0].info;
    ASSERT_EQ(added_.size(), 1u);
    EXPECT_NE(added_[0].find(std::string(R"("sender":")") + workflowId), std::string::npos) << added_[0];
    std::vector<Delivery> runs = recorder_->Of("WorkflowRun", "Run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].info.find(R"("successful":true)"), std::string::npos) << runs[0].info;
    EXPECT_EQ(runs[0].sender, starts[0].sender) << "both come from the run task";

    // The document as loaded: the macro "load" runs the old one as its completion, "start" is the
    // former "install" and the former "start" is set aside, all under one GUID.
    const std::string& document = recorder_->loadedDocument;
    // Captures the 32 lowercase hex digits after "load." on a Step key. That value is the GUID
    // that every set-aside role key must share.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(document, match, std::regex(R"re("load\.([0-9a-f]{32})":\{"type":"Step")re")))
        << document;
    std::string guid = match[1];
    // The new "load" is a macro that completes with the set-aside load and sets workflowUrl to the
    // served URL.
    EXPECT_NE(document.find(R"("load":{"type":"macro","complete":"load.)" + guid +
                            R"(","keyValuePairs":{"workflowUrl":")" + url + R"("}})"),
              std::string::npos)
        << document;
    EXPECT_NE(document.find(R"("start.)" + guid + R"(":{"type":"Step","text":"old start"})"), std::string::npos)
        << document;
    // "_name" keeps the task's former name; the macro text stays unexpanded in the document.
    EXPECT_NE(document.find(R"("start":{"type":"Step","text":"installing {workflowUrl}","_name":"install"})"),
              std::string::npos)
        << document;
    EXPECT_EQ(document.find(R"("install":)"), std::string::npos) << document;

    // Order traced: the set-aside load ends before the macro load that ran it, then start (the
    // former install), unload, and finally the run task "global".
    EXPECT_EQ(recorder_->Completions(), "load." + guid + ":ok load:ok start:ok unload:ok global:ok");
    std::vector<Delivery> ended = Ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].info.find(R"("successful":true)"), std::string::npos) << ended[0].info;
    // Once the top-level run ends, no run is counted as running.
    EXPECT_EQ(WorkflowRun_GetRunningCount(), 0);
  }
}

TEST_F(WorkflowRunTest, NestedWorkflowRunTaskRunsTheInnerDocument) {
  // The inner document uses {workflowUrl}, so its text depends on the URL the nested run set.
  std::string inner = Serve("inner.yaml", "start:\n  type: Step\n  text: \"inner {workflowUrl}\"\n"
                                          "unload:\n  type: Step\n");
  std::string outer = Serve("outer.json", R"({"start": {"type": "WorkflowRun", "url": ")" + inner +
                                              R"(", "authenticate": false}, "unload": {"type": "Step"}})");
  ASSERT_TRUE(RunToEnd(outer));
  // The inner document's tasks end before the outer "start" that ran it.
  EXPECT_EQ(recorder_->Completions(), "load:ok load:ok start:ok unload:ok start:ok unload:ok global:ok");
  // Two run starts, one per document, yet the check below finds a single "Complete", for the
  // top-level run.
  EXPECT_EQ(recorder_->Of("WorkflowRun", "RunStart").size(), 2u);
  std::vector<Delivery> ended = Ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].info.find(R"("successful":true)"), std::string::npos) << ended[0].info;
}

TEST_F(WorkflowRunTest, FailedFetchCanBeRetriedAndThenRuns) {
  // No file is served at this path yet, so the first fetch gets a 404.
  std::string url = server_->Url("/late.yaml");
  ASSERT_TRUE(WorkflowManager_AddJSON((R"({"url": ")" + url + R"(", "authenticate": false})").c_str(), this, Added));
  // Waits for the "Run" result rather than for the end, because a failed fetch does not end the
  // run.
  ASSERT_TRUE(PumpUntil([&] { return !recorder_->Of("WorkflowRun", "Run").empty(); }));
  std::vector<Delivery> runs = recorder_->Of("WorkflowRun", "Run");
  EXPECT_NE(runs[0].info.find(R"("successful":false)"), std::string::npos) << runs[0].info;
  // The failure names the run's request error and, inside it, the web error with the 404.
  EXPECT_NE(runs[0].info.find("WorkflowRun_Error_Request"), std::string::npos) << runs[0].info;
  EXPECT_NE(runs[0].info.find("WebGet_Error_404"), std::string::npos) << runs[0].info;
  Json start(recorder_->Of("WorkflowRun", "RunStart").at(0).info.c_str());
  const char* workflowId = nullptr;
  ASSERT_TRUE(Dictionary_GetStringPtrByKey(start.get(), "workflow", &workflowId));
  // Copied so the id can be used later as the sender of the Retry notification.
  std::string id = workflowId;
  void* workflow = Class_ConvertFromInstanceId(id.c_str());
  ASSERT_TRUE(Workflow_ValidHandle(workflow));
  void* status = nullptr;
  Workflow_GetStatusDictionaryHandle(workflow, &status);
  // The status shows the load has stopped and a retry is allowed.
  EXPECT_NE(ToJson(status).find(R"("isLoading":false,"canRetry":true)"), std::string::npos) << ToJson(status);
  EXPECT_TRUE(Ended().empty()) << "the run waits for a retry";
  EXPECT_EQ(recorder_->Completions(), "");

  // The document exists now, so the fetch that the Retry triggers succeeds.
  TestWriteFile(folder_->File("late.yaml"), "start:\n  type: Step\nunload:\n  type: Step\n");
  // Retry is sent with the workflow's id as sender and no info.
  NotificationCenter_Fire("Workflow", "Retry", id.c_str(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !Ended().empty(); }));
  EXPECT_EQ(recorder_->Of("WorkflowRun", "RunStart").size(), 1u) << "the same workflow again";
  // Only one set of completions: the failed attempt ran no task of the document.
  EXPECT_EQ(recorder_->Completions(), "load:ok start:ok unload:ok global:ok");
  EXPECT_NE(Ended()[0].info.find(R"("successful":true)"), std::string::npos) << Ended()[0].info;
}

struct NotAWorkflowCase {
  const char* label;
  const char* file;
  const char* content;
  // Inserted into the JSON without quotes, so it must read "true" or "false".
  const char* authenticate;
  // A substring that must appear in the "Run" info.
  const char* error;
};

// A list, an empty object and plain YAML text fail as invalid content. Truncated JSON fails to
// parse, and a valid but unsigned document added with authenticate true also reports Json_Error.
constexpr NotAWorkflowCase kNotAWorkflow[] = {
    {"a JSON list", "list.json", "[1, 2]", "false", "WebGet_Error_InvalidContent"},
    {"an empty JSON object", "empty.json", "{}", "false", "WebGet_Error_InvalidContent"},
    {"YAML text", "text.yaml", "just some words\n", "false", "WebGet_Error_InvalidContent"},
    {"broken JSON", "broken.json", "{\"start\": ", "false", "Json_Error"},
    {"unsigned JSON that must be authenticated", "plain.json", R"({"start": {"type": "Step"}})", "true",
     "Json_Error"},
};

// The document is not run as an empty workflow: the run fails with the error and ends only as
// cancelled, never as a success.
TEST_F(WorkflowRunTest, DocumentThatIsNoWorkflowFailsItsRun) {
  for (const NotAWorkflowCase& c : kNotAWorkflow) {
    SCOPED_TRACE(c.label);
    recorder_ = std::make_unique<RunRecorder>();
    std::string url = Serve(c.file, c.content);
    // For example, {"url": "<url>", "authenticate": true} for the last case.
    std::string add = R"({"url": ")" + url + R"(", "authenticate": )" + c.authenticate + "}";
    ASSERT_TRUE(WorkflowManager_AddJSON(add.c_str(), this, Added));
    ASSERT_TRUE(PumpUntil([&] { return !recorder_->Of("WorkflowRun", "Run").empty(); }));
    std::string run = recorder_->Of("WorkflowRun", "Run")[0].info;
    EXPECT_NE(run.find(R"("successful":false)"), std::string::npos) << run;
    EXPECT_NE(run.find("WorkflowRun_Error_Request"), std::string::npos) << run;
    EXPECT_NE(run.find(c.error), std::string::npos) << run;
    Json start(recorder_->Of("WorkflowRun", "RunStart").at(0).info.c_str());
    const char* taskId = nullptr;
    ASSERT_TRUE(Dictionary_GetStringPtrByKey(start.get(), "task", &taskId));
    // A failed run waits, as in the retry test. Cancelling the run task, whose id comes from
    // RunStart, is what makes it end.
    Task_Cancel(Class_ConvertFromInstanceId(taskId));
    ASSERT_TRUE(PumpUntil([&] { return !Ended().empty(); }));
    EXPECT_EQ(recorder_->Completions(), "global:failed") << "no task of the document ran";
    EXPECT_NE(Ended()[0].info.find(R"("successful":false)"), std::string::npos) << Ended()[0].info;
    EXPECT_NE(Ended()[0].info.find("WorkflowRun_Error_Request"), std::string::npos) << Ended()[0].info;
  }
}

TEST_F(WorkflowRunTest, RunWithoutUrlFailsWithMissingArgument) {
  // A Start fired directly, with an id but no URL.
  NotificationCenter_FireWithJSON("WorkflowRun", "Start", nullptr, "%s", R"({"id": "p"})");
  ASSERT_TRUE(PumpUntil([&] { return !Ended().empty(); }));
  EXPECT_NE(Ended()[0].info.find("Task_Error_MissingArg"), std::string::npos) << Ended()[0].info;
  // The failed run leaves nothing counted as running.
  EXPECT_EQ(WorkflowRun_GetRunningCount(), 0);
}

TEST_F(WorkflowRunTest, ElevatedDocumentInAnElevatedProcessRunsHere) {
  // Installed after SetUp's override; TearDown still restores the one saved before it.
  Platform_SetIsElevatedOverride(Elevated);
  std::string url = Serve("here.yaml", "start:\n  type: Step\nunload:\n  type: Step\n");
  interoptest::LogCapture log;
  ASSERT_TRUE(RunToEnd(url, R"(, "elevated": true)"));
  EXPECT_EQ(recorder_->Completions(), "load:ok start:ok unload:ok global:ok");
  // An elevated document in a process that is already elevated runs in place, so nothing is
  // launched.
  EXPECT_EQ(log.Count("Launching as elevated"), 0);
}

// A plain test outside the fixture, with only the services scoped. The second init runs in the
// death test's child, so the parent holds one init for Remove to undo.
TEST(WorkflowRunDeathTest, SecondInitAborts) {
  interoptest::ScopedServices services;
  ASSERT_TRUE(WorkflowRun_Init());
  EXPECT_DEATH(WorkflowRun_Init(), "WorkflowRun already initialized");
  WorkflowRun_Remove();
}

// ---- The worker's argument vector ------------------------------------------------------------------

bool ExpandTestMacro(void* user, char* buffer, int32_t capacity) {
  // Replaces only the first "{m}" with the string passed as user; for example, "--name={m} next"
  // with "x y; z" gives "--name=x y; z next".
  std::string text = buffer;
  size_t at = text.find("{m}");
  if (at != std::string::npos) text.replace(at, 3, static_cast<const char*>(user));
  // Copied back with the buffer's capacity as the limit; the callback returns true in every case.
  String_CopyLength(buffer, text.c_str(), capacity);
  return true;
}

struct ArgumentCase {
  const char* label;
  const char* arguments;
  const char* macro;
  const char* ownCommandLine;
  bool accepted;
  // Arguments expected before the worker switches; the test appends the switches and, for two
  // labels, host switches.
  std::vector<std::string> expected;  // before the worker switches
};

// In every accepted case these follow the document's own arguments.
const std::vector<std::string> kWorkerSwitches = {"--debugfileid=elevated", "--wfworker", "--wfendpoint=0"};

// Quotes group words and shell syntax stays literal text split on blanks. Macro values may hold
// blanks but not a quote that changes the grouping. The end point and worker switches belong to
// the host in any letter case, even inside a value. The host's skin, debug and verbose switches
// are copied unless the arguments give their own skin.
const ArgumentCase kArgumentCases[] = {
    {"quotes, a command substitution and a semicolon stay plain arguments",
     R"(--note="a b" $(touch /tmp/x) ; y)", "", "host", true, {"--note=a b", "$(touch", "/tmp/x)", ";", "y"}},
    {"a quoted field is one argument", R"("$(rm -rf /); echo" 'b c')", "", "host", true, {"$(rm -rf /); echo", "b c"}},
    {"a macro value with blanks stays in its argument", "--name={m} next", "x y; z", "host", true,
     {"--name=x y; z", "next"}},
    {"a macro value that would close its quotes is refused", "--name={m}", R"(a" --wfendpoint=9 "b)", "host", false,
     {}},
    {"a macro value that would split the worker's reading is refused", "--name={m}", R"(x" "y)", "host", false, {}},
    {"the end point switch is the host's", "--wfendpoint=5", "", "host", false, {}},
    {"the worker switch is the host's, also inside a value", R"(--x="a --WFWORKER")", "", "host", false, {}},
    {"the host's skin, debug and verbose switches follow", "", "",
     R"(host --skin="/opt/my skin" --debug --verbose=3)", true, {}},
    {"a skin of the arguments stands", "--skin=/mine", "", R"(host --skin=/theirs --verbose)", true, {"--skin=/mine"}},
};

TEST(WorkflowRunArguments, OneElementPerArgumentAndNoValueAddsOne) {
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(c.label);
    // Seeded with a stale entry, so both paths must replace the vector: empty on refusal and
    // without it on acceptance.
    std::vector<std::string> out = {"stale"};
    std::string refusal;
    // The macro text is passed as the untyped user value, hence the cast.
    bool accepted = WorkflowRun_BuildWorkerArguments(c.arguments, c.ownCommandLine, const_cast<char*>(c.macro),
                                                     ExpandTestMacro, &out, &refusal);
    ASSERT_EQ(accepted, c.accepted) << refusal;
    if (!accepted) {
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(refusal.empty());
      continue;
    }
    std::vector<std::string> expected = c.expected;
    expected.insert(expected.end(), kWorkerSwitches.begin(), kWorkerSwitches.end());
    // The host's three switches come after the worker switches.
    if (std::string(c.label).find("follow") != std::string::npos)
      expected.insert(expected.end(), {"--skin=/opt/my skin", "--debug", "--verbose=3"});
    // The arguments' own skin replaces the host's "/theirs", but the host's verbose switch is
    // still copied.
    if (std::string(c.label).find("skin of the arguments") != std::string::npos) expected.push_back("--verbose");
    EXPECT_EQ(out, expected);
  }
}

// ---- The elevated path, end to end -------------------------------------------------------------------

// Runs wfrun with its standard output and error in one file; the exit code and that text.
struct ProgramRun {
  // Stays -1 when the child did not exit normally, for example when it was killed by a signal.
  int exitCode = -1;
  std::string output;
};

// Forks, sends the child's standard output and error into one truncated file, and execs
// TARNWELL_WFRUN with its own path as argv[0]. If exec fails, the child exits with 127. The parent
// waits and reads the file only after the child has ended.
ProgramRun RunWfrun(const std::vector<std::string>& arguments, const std::string& outputFile) {
  ProgramRun run;
  pid_t child = fork();
  if (child == 0) {
    int descriptor = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(descriptor, 1);
    dup2(descriptor, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TARNWELL_WFRUN));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(TARNWELL_WFRUN, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = TestReadFile(outputFile);
  return run;
}

class WfrunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake elevator sets WFRUN_ELEVATED=1 and execs its arguments, so the "elevated" worker
    // runs as an ordinary child carrying that variable. It is made executable below.
    TestWriteFile(elevator_, "#!/bin/sh\nWFRUN_ELEVATED=1 exec \"$@\"\n");
    chmod(elevator_.c_str(), 0755);
  }
  std::string Document(const std::string& name, const std::string& content) {
    TestWriteFile(temp_.File(name), content);
    return temp_.File(name);
  }
  // Every run passes --elevated=0, the fake elevator and a 40 second timeout, then any extra
  // switches. All runs share one output file, which is truncated each time.
  ProgramRun Run(const std::string& path, const std::string& info, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"--url=" + path, "--info=" + info, "--elevated=0",
                                          "--elevator=" + elevator_, "--timeout=40"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return RunWfrun(arguments, temp_.File("output.txt"));
  }
  static bool Has(const ProgramRun& run, const std::string& line) {
    // Matches whole lines only. The leading newline lets the first line match, and the line must
    // be followed by a newline.
    return ("\n" + run.output).find("\n" + line + "\n") != std::string::npos;
  }

  TestTempDir temp_;
  // Declared after temp_, so the folder exists when the path is built; the name contains a space.
  std::string elevator_ = temp_.File("fake elevator");
};

TEST_F(WfrunTest, RunsADocumentHereAndPrintsEveryTask) {
  // There is no load task, so the output's "task load macro ok" comes from the macro load the run
  // adds.
  std::string path = Document("here.yaml", "install:\n  type: Step\n  text: \"from {workflowUrl}\"\n"
                                           "unload:\n  type: Step\n  text: bye\n");
  ProgramRun run = Run(path, R"({"start": "install", "authenticate": false})");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(Has(run, "task load macro ok")) << run.output;
  EXPECT_TRUE(Has(run, "task start Step ok text=from file://" + path)) << run.output;
  EXPECT_TRUE(Has(run, "task unload Step ok text=bye")) << run.output;
  EXPECT_TRUE(Has(run, "run ok exit=0")) << run.output;
  EXPECT_EQ(run.output.find("worker-"), std::string::npos) << "no worker for a document run here";
}

// The program's own count at its exit (the tracking back end, which lists what is left): a run
// gives back every block it took, whether it ended with its unload or the program ended with its
// workflow still loaded, as an interactive host ends.
TEST_F(WfrunTest, EveryBlockIsGivenBackAtTheExit) {
  struct ExitCase {
    const char* label;
    std::vector<std::string> switches;
    const char* runLine;
  };
  const ExitCase cases[] = {
      {"one Log task, then the unload", {}, "run ok exit=0"},
      {"the workflow still loaded at the exit", {"--end-after=start"}, "run loaded"},
  };
  std::string path = Document("log.yaml", "start:\n  type: Log\n  message: hello\n");
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The log path is given with --log and --memorytracking, so the tracking count written at exit
    // can be read from it.
    std::string log = temp_.File("wfrun.log");
    std::vector<std::string> switches = {"--log=" + log, "--memorytracking"};
    switches.insert(switches.end(), c.switches.begin(), c.switches.end());
    // "--end-after=start" ends the program after start with the workflow still loaded, which is
    // reported as "run loaded".
    ProgramRun run = Run(path, R"({"authenticate": false})", switches);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(Has(run, "task start Log ok")) << run.output;
    EXPECT_TRUE(Has(run, c.runLine)) << run.output;
    std::string text = TestReadFile(log);
    EXPECT_NE(text.find("Maximum memory in use"), std::string::npos) << "the count at the exit ran:\n" << text;
    EXPECT_EQ(text.find("Not all memory was free'd"), std::string::npos) << text;
  }
}

TEST_F(WfrunTest, ElevatedDocumentRunsInTheWorkerWithItsArgumentsApart) {
  std::string pwned = temp_.File("pwned");
  // The inner Step sets exit code 7, which must come back through the worker as the program's exit
  // code.
  std::string inner = Document("inner.yaml", "install:\n  type: Step\n  text: \"{greeting} {outer}\"\n"
                                             "  exitCode: 7\nunload:\n  type: Step\n");
  // The outer document runs here and hands its inner one, which needs rights, to the worker.
  std::string outer = Document(
      "outer.json",
      R"({"load": {"type": "macro", "key": "outer", "value": "from outside"},
          "start": {"type": "WorkflowRun", "url": "file://)" + inner +
          R"(", "elevated": true, "authenticate": false, "start": "install", "macros": {"greeting": "hi"},
                    "arguments": "--note=\"a b\" $(touch )" + pwned + R"() ; `id` 'c d'"},
          "install": {"type": "Step", "progressId": "p1", "progressTaskName": "Installing"},
          "unload": {"type": "Step"}})");
  ProgramRun run = Run(outer, R"({"authenticate": false})");
  // 7 comes from the inner Step inside the worker.
  EXPECT_EQ(run.exitCode, 7) << run.output;
  EXPECT_TRUE(Has(run, R"x(worker-argv ["--note=a b","$(touch",")x" + pwned +
                           R"x()",";","`id`","c d","--debugfileid=elevated","--wfworker","--wfendpoint=0"])x"))
      << run.output;
  // The file was never created, so the command substitution ran nowhere.
  EXPECT_FALSE(std::filesystem::exists(pwned));
  // The vector does not start with an http URL.
  EXPECT_EQ(run.output.find("worker-argv [\"http"), std::string::npos);
  std::smatch forward;
  // Everything after "worker-start " is the info handed to the worker.
  ASSERT_TRUE(std::regex_search(run.output, forward, std::regex("worker-start (.*)"))) << run.output;
  std::string info = forward[1];
  EXPECT_NE(info.find(R"("_progress":{"install":{"progressId":"p1","progressTaskName":"Installing"}})"),
            std::string::npos)
      << info;
  // The macros are merged: the outer load's macro first, then the task's own.
  EXPECT_NE(info.find(R"("_macros":{"outer":"from outside","greeting":"hi"})"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("_remote":{"type":"WorkflowRun","url":"file://)" + inner), std::string::npos) << info;
  EXPECT_EQ(info.find("workflowUrl"), std::string::npos) << "the worker sets its own: " << info;
  // In the worker: the macros reached its tasks, and its exit code came back with its completion.
  EXPECT_TRUE(Has(run, "task start Step ok text=hi from outside")) << run.output;
  EXPECT_TRUE(Has(run, "task start WorkflowRun ok")) << run.output;
  EXPECT_TRUE(Has(run, "run ok exit=7")) << run.output;
}

TEST_F(WfrunTest, CancelReachesTheWorkerAcrossTheLink) {
  std::string path = Document("wait.yaml", "install:\n  type: Step\n  wait: true\nunload:\n  type: Step\n");
  ProgramRun run = Run(path, R"({"start": "install", "authenticate": false, "elevated": true})",
                       {"--cancel-on=start"});
  EXPECT_TRUE(Has(run, "task start Step failed errors=Task_Error_Cancelled")) << run.output;
  EXPECT_TRUE(Has(run, "task unload Step ok")) << "the worker unloads: " << run.output;
  EXPECT_TRUE(Has(run, "run failed exit=0 errors=Task_Error_Cancelled")) << run.output;
}

TEST_F(WfrunTest, RefusedWorkerArgumentsFailTheLaunch) {
  std::string path = Document("refused.yaml", "start:\n  type: Step\nunload:\n  type: Step\n");
  ProgramRun run = Run(path, R"({"authenticate": false, "elevated": true, "arguments": "--wfendpoint=3"})");
  // The end point switch is the host's, so the arguments are refused, the launch fails and no
  // worker-argv line is printed.
  EXPECT_TRUE(Has(run, "run failed exit=0 errors=Launch_Error_RunElevated")) << run.output;
  EXPECT_EQ(run.output.find("worker-argv"), std::string::npos) << run.output;
}

}  // namespace
