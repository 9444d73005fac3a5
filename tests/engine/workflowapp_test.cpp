// The workflow application: the service pump and its order, the status once a second and only on a
// change, graceful shutdown, task and workflow bookkeeping, log expiry, the task analytics event,
// restart requests and web request routing.
#include "engine/workflowapp.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/time.h"
#include "crypto/authenticate.h"
#include "engine/task.h"
#include "tests/engine/engine-test-support.h"
#include "web/analytics.h"
#include "web/webget.h"

namespace {

using enginetest::Drain;
using enginetest::Json;
using enginetest::ToJson;

// The time the application's thread clock reads through the hook set in SetUp; tests move it by
// assigning g_now.
double g_now = 100.0;
double FakeClock() { return g_now; }

// The floors below the application as the host starts them, and the application itself.
class AppTest : public ::testing::Test {
 protected:
  // The clock hook and g_now are set before any floor starts, so every read of the clock sees the
  // controlled time from the first call.
  void SetUp() override {
    Thread_SetClockHook(FakeClock);
    g_now = 100.0;
    Meter_Init();
    ASSERT_TRUE(WebGet_Init());
    // CommandLine is virtual, so WorkerAppTest can start the application with other arguments. The
    // call dispatches to the override because SetUp runs after construction has finished.
    ASSERT_TRUE(WorkflowApp_InitMinimal(CommandLine()));
  }
  void TearDown() override {
    // A test may already have removed the application itself, so removal happens only when it is
    // still initialized. The clock hook is cleared last.
    if (WorkflowApp_IsInitialized()) WorkflowApp_RemoveMinimal();
    Authenticate_Remove();
    WebGet_Remove();
    Meter_Remove();
    Drain();
    Thread_SetClockHook(nullptr);
  }
  virtual const char* CommandLine() { return "program"; }

  // Fires a notification with JSON info and drains at once, so every observer has run before the
  // caller checks anything.
  static void Fire(const char* type, const char* notification, const char* sender, const char* json) {
    Json info(json);
    NotificationCenter_Fire(type, notification, sender, info.get());
    Drain();
  }

  interoptest::ScopedServices services_;
};

// Every delivery of one notification, with its sender and info as JSON.
class Recorder {
 public:
  // Registers with this as the user pointer, so deliveries land in this object's vector until the
  // destructor removes the observer.
  Recorder(const char* type, const char* notification) : type_(type), notification_(notification) {
    NotificationCenter_AddObserver(type, notification, this, Record);
  }
  ~Recorder() { NotificationCenter_RemoveObserver(type_.c_str(), notification_.c_str(), this, Record); }
  struct Delivery {
    std::string sender;
    std::string info;
  };
  std::vector<Delivery> deliveries;

 private:
  static bool Record(void* user, const char*, const char*, const char* sender, void* info) {
    static_cast<Recorder*>(user)->deliveries.push_back({sender, ToJson(info)});
    return true;
  }
  std::string type_;
  std::string notification_;
};

// ---- The pump ------------------------------------------------------------------------------------

void RecordTurn(void* user, const char* service) { static_cast<std::vector<std::string>*>(user)->push_back(service); }

TEST_F(AppTest, PumpGivesEachServiceItsTurnInOrder) {
  std::vector<std::string> turns;
  // The probe records each service's name as Process gives it a turn, and is detached straight
  // after one pass.
  WorkflowApp_SetPumpProbe(&turns, RecordTurn);
  ASSERT_TRUE(WorkflowApp_Process());
  WorkflowApp_SetPumpProbe(nullptr, nullptr);
  // Eleven turns, with Status first and Disconnect last.
  const std::vector<std::string> expected = {"Status",   "InteropLoads", "EventQueue",           "IOWorker",
                                             "Meter",    "WebCache",     "NotificationCenter",   "Interop",
                                             "NotificationEndPoint", "Analytics", "Disconnect"};
  EXPECT_EQ(turns, expected);
}

TEST_F(AppTest, StatusIsFiredAtMostOnceASecondAndOnlyOnAChange) {
  Recorder status("WorkflowApp", "Status");
  // Any status fired by the first pass is discarded, so counting starts at zero.
  WorkflowApp_Process();
  Drain();
  status.deliveries.clear();

  struct Step {
    double at;
    int32_t remoteReadLimit;  // 0: unchanged (the meter's smallest limit is 1024)
    size_t firesSoFar;
  };
  // Trace: the change at 100.5 waits for the due check at 101.0, which fires. At 102.0 the check
  // is due but nothing has changed. The change at 102.5 is not fired, although 1.5 s have passed
  // since the last fire, because the second is counted from the last due check at 102.0; it fires
  // at 103.0.
  const Step steps[] = {
      {100.5, 4096, 0},  // changed, but the second has not passed
      {101.0, 0, 1},     // due: the change is published
      {101.5, 0, 1},
      {102.0, 0, 1},     // due, nothing changed
      {102.5, 8192, 1},
      {102.9, 0, 1},
      {103.0, 0, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    g_now = step.at;
    if (step.remoteReadLimit != 0) WorkflowApp_SetRemoteReadBandwidth(step.remoteReadLimit);
    WorkflowApp_Process();
    Drain();
    EXPECT_EQ(status.deliveries.size(), step.firesSoFar);
  }
  ASSERT_EQ(status.deliveries.size(), 2u);
  char id[kInstanceIdSize] = "";
  WorkflowApp_GetInstanceId(id, sizeof(id));
  // The sender of each status is the application's instance id.
  EXPECT_EQ(status.deliveries[0].sender, id);
  EXPECT_NE(status.deliveries[0].info.find("\"remoteReadBandwidth\":4096"), std::string::npos)
      << status.deliveries[0].info;
  EXPECT_NE(status.deliveries[1].info.find("\"remoteReadBandwidth\":8192"), std::string::npos);
}

// Dump writes eight values for local and then eight for remote, in a fixed order: sixteen keys in
// all.
TEST_F(AppTest, DumpWritesTheSixteenMeterValuesInOrder) {
  void* dump = nullptr;
  Dictionary_Create(&dump);
  WorkflowApp_Dump(dump);
  std::vector<std::string> keys;
  void* item = nullptr;
  // Items are read in the order they were added, so the comparison checks the order as well as the
  // names.
  for (Dictionary_ItemGetFirst(dump, &item); item != nullptr; Dictionary_ItemGetNext(dump, item, &item)) {
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(dump, item, &key);
    keys.emplace_back(key);
  }
  Dictionary_Release(&dump);
  std::vector<std::string> expected;
  for (const char* prefix : {"local", "remote"})
    for (const char* name : {"ReadBytes", "WriteBytes", "ReadSpeed", "WriteSpeed", "MaxReadSpeed", "MaxWriteSpeed",
                             "ReadBandwidth", "WriteBandwidth"})
      expected.push_back(std::string(prefix) + name);
  EXPECT_EQ(keys, expected);
}

TEST_F(AppTest, LimitNotificationsSetOnlyTheValuesTheyCarry) {
  WorkflowApp_SetLocalReadBandwidth(2048);
  WorkflowApp_SetLocalWriteBandwidth(3072);
  // LocalLimit carries only writeBandwidth, so the local read limit of 2048 set above must stay;
  // RemoteLimit carries and sets both.
  Fire("WorkflowApp", "LocalLimit", nullptr, R"({"writeBandwidth": 5120})");
  Fire("WorkflowApp", "RemoteLimit", nullptr, R"({"readBandwidth": 6144, "writeBandwidth": 7168})");
  int32_t limit = 0;
  WorkflowApp_GetLocalReadBandwidth(&limit);
  EXPECT_EQ(limit, 2048);
  WorkflowApp_GetLocalWriteBandwidth(&limit);
  EXPECT_EQ(limit, 5120);
  WorkflowApp_GetRemoteReadBandwidth(&limit);
  EXPECT_EQ(limit, 6144);
  WorkflowApp_GetRemoteWriteBandwidth(&limit);
  EXPECT_EQ(limit, 7168);
}

// ---- Shutdown ----------------------------------------------------------------------------------------

TEST_F(AppTest, ShutdownWaitsForTasksOtherThanGlobalThenForces) {
  Recorder shutdown("WorkflowApp", "Shutdown");
  // Both tasks belong to w1; the one named "Global" is not counted as keeping the application
  // busy.
  Fire("Task", "Start", "t-global", R"({"name": "Global", "workflow": "w1"})");
  Fire("Task", "Start", "t-download", R"({"name": "download", "workflow": "w1"})");
  EXPECT_TRUE(WorkflowApp_IsBusy());
  Fire("WorkflowApp", "Shutdown", "host", R"({"exitCode": 3})");
  EXPECT_TRUE(WorkflowApp_IsShuttingDown());
  // The exit code from the request's info is stored at once, before any shutdown is forced.
  EXPECT_EQ(Debug_ExitCode(), 3);
  // While the download task runs, further passes fire nothing beyond the request.
  for (int pass = 0; pass < 3; ++pass) {
    WorkflowApp_Process();
    Drain();
  }
  ASSERT_EQ(shutdown.deliveries.size(), 1u);  // only the request itself
  // Completing the download leaves only the global task running.
  Fire("Task", "Complete", "t-download", R"({})");
  EXPECT_FALSE(WorkflowApp_IsBusy());  // "global" alone does not count
  // The next pass sends the forced shutdown, with the original sender "host" and force set.
  WorkflowApp_Process();
  Drain();
  ASSERT_EQ(shutdown.deliveries.size(), 2u);
  EXPECT_EQ(shutdown.deliveries[1].sender, "host");
  EXPECT_NE(shutdown.deliveries[1].info.find("\"force\":true"), std::string::npos) << shutdown.deliveries[1].info;
  // Further passes must not send the forced request again.
  for (int pass = 0; pass < 3; ++pass) {
    WorkflowApp_Process();
    Drain();
  }
  EXPECT_EQ(shutdown.deliveries.size(), 2u);  // the forced request is fired once
  // The exit code is process state, so it is reset before later tests run.
  Debug_SetExitCode(0);
}

// Here the task is named "global" in lower case and is still ignored. The request has no sender,
// and the forced one is sent as "Global".
TEST_F(AppTest, ShutdownWithOnlyGlobalRunningIsForcedOnTheNextPass) {
  Recorder shutdown("WorkflowApp", "Shutdown");
  Fire("Task", "Start", "t-global", R"({"name": "global", "workflow": "w1"})");
  // No sender; the next pass of the notification center (the drain after the fire) forces it.
  Fire("WorkflowApp", "Shutdown", nullptr, R"({})");
  // The request itself and the forced one.
  ASSERT_EQ(shutdown.deliveries.size(), 2u);
  EXPECT_EQ(shutdown.deliveries[1].sender, "Global");
  EXPECT_NE(shutdown.deliveries[1].info.find("\"force\":true"), std::string::npos) << shutdown.deliveries[1].info;
}

TEST_F(AppTest, ShutdownWithForceIsNotRepeated) {
  Recorder shutdown("WorkflowApp", "Shutdown");
  // A request that already carries force gets no second, forced request.
  Fire("WorkflowApp", "Shutdown", "host", R"({"force": true})");
  WorkflowApp_Process();
  Drain();
  EXPECT_TRUE(WorkflowApp_IsShuttingDown());
  EXPECT_EQ(shutdown.deliveries.size(), 1u);
}

class WorkerAppTest : public AppTest {
 protected:
  // --wfworker makes the application run as a worker.
  const char* CommandLine() override { return "program --wfworker"; }
};

// A local request is logged as forwarded to the remote process, yet it still marks the application
// as shutting down.
TEST_F(WorkerAppTest, WorkerIgnoresALocalShutdownAndEveryOneAfterIt) {
  EXPECT_TRUE(WorkflowApp_IsWorker());
  Recorder shutdown("WorkflowApp", "Shutdown");
  interoptest::LogCapture log;
  Fire("WorkflowApp", "Shutdown", nullptr, R"({})");
  EXPECT_TRUE(WorkflowApp_IsShuttingDown());
  EXPECT_EQ(log.Count("Ignoring shutdown notification locally, forwarding to remote process"), 1);
  // Shutting down is set already: even a request meant for the worker is ignored now.
  Fire("WorkflowApp", "Shutdown", nullptr, R"({"canRemote": false, "exitCode": 9})");
  // The second request is ignored, so its exit code is never stored.
  EXPECT_NE(Debug_ExitCode(), 9);
  for (int pass = 0; pass < 2; ++pass) {
    WorkflowApp_Process();
    Drain();
  }
  EXPECT_EQ(shutdown.deliveries.size(), 2u);  // the two requests, nothing forced
}

TEST_F(WorkerAppTest, WorkerIgnoresAShutdownFromTheRemoteProcess) {
  interoptest::LogCapture log;
  // A request marked isRemote is logged and dropped.
  Fire("WorkflowApp", "Shutdown", nullptr, R"({"isRemote": true, "canRemote": false})");
  EXPECT_EQ(log.Count("Ignoring shutdown notification from remote process"), 1);
}

// ---- Bookkeeping --------------------------------------------------------------------------------------

// wTop runs task r1, which starts wMid; wMid runs r2, which starts wLow; wLow runs l1. Task g1 of
// "Global" starts wA, which runs a1.
class BookkeepingTest : public AppTest {
 protected:
  // Each Run notification follows the Start of the task it names, linking that task to the
  // workflow it starts.
  void SetUp() override {
    AppTest::SetUp();
    Fire("Task", "Start", "r1", R"({"name": "run", "workflow": "wTop"})");
    Fire("WorkflowRun", "Run", nullptr, R"({"task": "r1", "workflow": "wMid"})");
    Fire("Task", "Start", "r2", R"({"name": "run", "workflow": "wMid"})");
    Fire("WorkflowRun", "Run", nullptr, R"({"task": "r2", "workflow": "wLow"})");
    Fire("Task", "Start", "l1", R"({"name": "copy", "workflow": "wLow"})");
    Fire("Task", "Start", "g1", R"({"name": "run", "workflow": "Global"})");
    Fire("WorkflowRun", "Run", nullptr, R"({"task": "g1", "workflow": "wA"})");
    Fire("Task", "Start", "a1", R"({"name": "copy", "workflow": "wA"})");
  }
};

TEST_F(BookkeepingTest, WorkflowsNestTwoLevelsDeep) {
  // wLow sits two levels under wTop, through wMid. Names compare without regard to case, and a
  // workflow counts as being in itself.
  EXPECT_TRUE(WorkflowApp_IsWorkflowInWorkflow("wLow", "wTop"));
  EXPECT_TRUE(WorkflowApp_IsWorkflowInWorkflow("WLOW", "wlow"));
  EXPECT_TRUE(WorkflowApp_IsWorkflowInWorkflow("wMid", "wTop"));
  EXPECT_FALSE(WorkflowApp_IsWorkflowInWorkflow("wTop", "wLow"));
  EXPECT_FALSE(WorkflowApp_IsWorkflowInWorkflow("wOther", "wTop"));
  // wA hangs under Global, not under wTop.
  EXPECT_FALSE(WorkflowApp_IsWorkflowInWorkflow("wA", "wTop"));
}

TEST_F(BookkeepingTest, TasksAreFoundThroughTheWorkflowsThatStartedTheirs) {
  // The third argument widens the search from the task's own workflow to workflows started by
  // tasks of the given one: l1 reaches wTop only through r1, wMid, r2 and wLow.
  EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("l1", "wLow", false));
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("l1", "wTop", false));
  EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("l1", "wTop", true));
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("a1", "wTop", true));
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("unknown", "wTop", true));
}

TEST_F(BookkeepingTest, RootOfAWorkflowStartedUnderGlobalIsGlobal) {
  char root[kInstanceIdSize] = "";
  // A workflow started under Global has Global as its root. wLow, although nested under wTop,
  // gives itself.
  ASSERT_TRUE(WorkflowApp_GetRootWorkflow("wA", root, sizeof(root)));
  EXPECT_STREQ(root, "Global");
  ASSERT_TRUE(WorkflowApp_GetRootWorkflow("wTop", root, sizeof(root)));
  EXPECT_STREQ(root, "wTop");
  ASSERT_TRUE(WorkflowApp_GetRootWorkflow("wLow", root, sizeof(root)));
  EXPECT_STREQ(root, "wLow");
}

TEST_F(BookkeepingTest, RemoteWorkflowIsTheOneTheLastTaskStarted) {
  char remote[kInstanceIdSize] = "unchanged";
  // wTop's remote workflow is wMid, the one its task r1 started.
  ASSERT_TRUE(WorkflowApp_GetRemoteWorkflow("wTop", remote, sizeof(remote)));
  EXPECT_STREQ(remote, "wMid");
  EXPECT_TRUE(WorkflowApp_IsWorkflowRemote("wMid"));
  char untouched[kInstanceIdSize] = "unchanged";
  // wLow's task starts nothing, so the call fails and leaves the buffer as it was.
  EXPECT_FALSE(WorkflowApp_GetRemoteWorkflow("wLow", untouched, sizeof(untouched)));
  EXPECT_STREQ(untouched, "unchanged");
}

TEST_F(BookkeepingTest, ATaskNamingAWorkflowRunTaskBelongsToThatTasksWorkflow) {
  // In the worker a WorkflowRun task's id names the workflow it runs.
  Fire("Task", "Start", "x1", R"({"name": "copy", "workflow": "r1"})");
  // x1's workflow is the task id r1, so x1 counts as directly in wTop, r1's workflow.
  EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("x1", "wTop", false));
}

TEST_F(BookkeepingTest, CompletedWorkflowsAreForgotten) {
  // An "unload" completion forgets everything about wLow: its tasks, its remote flag and its
  // parent link.
  Fire("WorkflowEvent", "Complete", nullptr, R"({"name": "unload", "workflow": "wLow"})");
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("l1", "wLow", false));
  EXPECT_FALSE(WorkflowApp_IsWorkflowRemote("wLow"));
  EXPECT_FALSE(WorkflowApp_IsWorkflowInWorkflow("wLow", "wTop"));
  // Another event name keeps the parent link.
  Fire("WorkflowEvent", "Complete", nullptr, R"({"name": "start", "workflow": "wMid"})");
  // A "start" completion drops wMid's tasks but keeps its remote flag.
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("r2", "wMid", false));
  EXPECT_TRUE(WorkflowApp_IsWorkflowRemote("wMid"));
}

// ---- Log expiry --------------------------------------------------------------------------------------

double g_wallOffset = 0;
// Adds g_wallOffset seconds to the real current time; the cases use 86400 for one day.
double ShiftedWallClock() { return Time_GetCurrentEncoded() + g_wallOffset; }

class LogExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug flags read as 0 until the core is up: the expiry's flag test needs it.
    TestCore_Init();
    // A fresh directory per run, named with the process id and a random number.
    directory_ = std::filesystem::temp_directory_path() /
                 ("tarnwell-logs-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    std::filesystem::create_directories(directory_);
    char previous[1024] = "";
    Log_GetFilename(previous, sizeof(previous));
    previousLog_ = previous;
    previousFlags_ = Debug_Flags();
    // In the expiring cases app.log and app-1.log are removed while other.log and app-2.txt
    // remain, so only files sharing the log's stem and extension are candidates.
    for (const char* name : {"app.log", "app-1.log", "other.log", "app-2.txt"}) std::ofstream(directory_ / name) << "x";
    Log_SetFilename((directory_ / "app.log").c_str());
    WorkflowApp_SetWallClockHook(ShiftedWallClock);
  }
  void TearDown() override {
    WorkflowApp_SetWallClockHook(nullptr);
    g_wallOffset = 0;
    Debug_SetFlags(previousFlags_);
    Log_SetFilename(previousLog_.c_str());
    CommandLine_Init("");
    CommandLine_Remove();
    std::filesystem::remove_all(directory_);
  }
  // Sets the command line, debug flags and clock offset for one expiry call, then restores the
  // flags and removes the command line, so no case leaks into the next.
  void Run(const char* commandLine, uint32_t flags, double offset) {
    CommandLine_Init(commandLine);
    Debug_SetFlags(flags);
    g_wallOffset = offset;
    WorkflowApp_ExpireLogs();
    Debug_SetFlags(previousFlags_);
    CommandLine_Remove();
  }
  // Sorted, because the order of directory_iterator is unspecified.
  std::vector<std::string> Left() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path directory_;
  std::string previousLog_;
  uint32_t previousFlags_ = 0;
};

TEST_F(LogExpiryTest, Cases) {
  struct Case {
    const char* label;
    const char* commandLine;
    uint32_t flags;
    double offset;
    std::vector<std::string> left;
  };
  const std::vector<std::string> all = {"app-1.log", "app-2.txt", "app.log", "other.log"};
  const std::vector<std::string> expired = {"app-2.txt", "other.log"};
  // The cases share one directory, so the one that deletes files comes last. A file goes once its
  // age exceeds maxdays days plus one second: with 0 days an offset of 2 goes and 0 stays; with
  // 0x1 days 86400 stays. Both the 0x80 flag (0x81 has it, 0x1 does not) and maxdays are required.
  const Case cases[] = {
      {"without the 0x80 flag nothing goes", "program --maxdays=0", 0x1, 100000, all},
      {"without maxdays nothing goes", "program", 0x81, 100000, all},
      {"created within the last second stays", "program --maxdays=0", 0x81, 0, all},
      {"one day in hexadecimal: just inside", "program --maxdays=0x1", 0x81, 86400, all},
      {"maxdays 0: more than a second old goes", "program --maxdays=0", 0x81, 2, expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Run(c.commandLine, c.flags, c.offset);
    EXPECT_EQ(Left(), c.left);
  }
}

TEST_F(LogExpiryTest, OneDayInOctalGoesAfterADayAndASecond) {
  // "01" reads as octal 1; 86402 exceeds 86400 + 1, so the candidates go.
  Run("program --maxdays=01", 0x81, 86402);
  EXPECT_EQ(Left(), (std::vector<std::string>{"app-2.txt", "other.log"}));
}

// ---- Task analytics --------------------------------------------------------------------------------

inline constexpr TaskInterface kCopyType = {.TypeName = "Copy", .Create = nullptr, .AddRef = nullptr, .Release = nullptr};

TEST_F(AppTest, TaskAnalyticsLeaveCredentialsOut) {
  Json config(R"({"analytics": {"key": "k", "endPoint": "http://127.0.0.1:9/track"}})");
  WorkflowApp_LoadConfigFromDictionary(config.get(), true);
  Analytics_SetEnabled(true);
  void* task = nullptr;
  ASSERT_TRUE(Task_Create(&task));
  Task_SetName(task, "fetch");
  Task_SetInterface(task, &kCopyType);
  enginetest::SetArguments(task, R"({
      "url": "https://example.test/file?token=abc&size=1&apiKey=2",
      "headers": {"Authorization": "Bearer x"},
      "cookies": "session=1",
      "credentials": {"user": "alice", "password": "s3cret"},
      "secret": "private value",
      "kept": "visible"})");
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  void* secret = nullptr;
  Dictionary_ItemFindByKey(arguments, "secret", nullptr, &secret);
  // The "secret" item is marked private, and the test expects its value absent from the queued
  // events.
  Dictionary_ItemSetPrivate(arguments, secret, true);
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(task, &status);
  // The status dictionary holds a header string and a link with an access token; these must be
  // scrubbed too.
  Json statusValues(R"({"headers": "Cookie: a=b", "link": "https://example.test/?accessToken=z&page=2"})");
  Dictionary_Merge(status, statusValues.get(), kDictionaryMergeOverwrite);

  // The sender is the task's instance id, so the application finds the local task object.
  Fire("Task", "Complete", enginetest::InstanceIdOf(task).c_str(), R"({})");
  void* queued = nullptr;
  Dictionary_Create(&queued);
  Analytics_Dump(queued);
  std::string events = ToJson(queued);
  Dictionary_Release(&queued);
  Task_Release(&task);
  Analytics_SetEnabled(false);

  EXPECT_NE(events.find("\"taskName\":\"fetch\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"event\":\"Copy\""), std::string::npos) << events;
  EXPECT_NE(events.find("visible"), std::string::npos) << events;
  // Ordinary query parameters survive, while token and apiKey are dropped from the same URL.
  EXPECT_NE(events.find("size=1"), std::string::npos) << events;
  EXPECT_NE(events.find("page=2"), std::string::npos) << events;
  // Even the key names headers, cookies and credentials must be absent, not just their values.
  for (const char* leaked : {"Bearer", "session=1", "alice", "s3cret", "private value", "token=abc", "apiKey=2",
                             "Cookie: a=b", "accessToken", "credentials", "headers", "cookies"}) {
    EXPECT_EQ(events.find(leaked), std::string::npos) << leaked << " in " << events;
  }
}

TEST_F(AppTest, RemoteOrUnknownTaskCompletionsSendNothing) {
  Json config(R"({"analytics": {"key": "k", "endPoint": "http://127.0.0.1:9/track"}})");
  WorkflowApp_LoadConfigFromDictionary(config.get(), true);
  Analytics_SetEnabled(true);
  // "nobody" names no task object in this process, so its completion queues no event.
  Fire("Task", "Start", "nobody", R"({"name": "x", "workflow": "w"})");
  Fire("Task", "Complete", "nobody", R"({})");
  EXPECT_EQ(Analytics_GetQueuedCount(), 0);
  Analytics_SetEnabled(false);
}

// ---- Restart and routing -------------------------------------------------------------------------------

TEST_F(AppTest, RestartArgumentsJoinWithOneSpace) {
  char text[kWorkflowAppRestartArgumentsSize] = "";
  WorkflowApp_AppendRestartArguments("--a");
  WorkflowApp_GetRestartArguments(text, sizeof(text));
  EXPECT_STREQ(text, "--a");
  // Each appended argument is joined to the earlier ones with a single space.
  WorkflowApp_AppendRestartArguments("--b=1");
  WorkflowApp_GetRestartArguments(text, sizeof(text));
  EXPECT_STREQ(text, "--a --b=1");
  std::string longPath(2000, 'p');
  WorkflowApp_SetRestartPath(longPath.c_str());
  // The buffer is ten bytes larger than kWorkflowAppRestartPathSize, so the cut to 1023 characters
  // comes from the setter, not the getter.
  char path[kWorkflowAppRestartPathSize + 10] = "";
  WorkflowApp_GetRestartPath(path, sizeof(path));
  EXPECT_EQ(strlen(path), 1023u);
  char expanded[64] = "";
  // The RestartArguments macro expands to the same joined string.
  WorkflowApp_ExpandString("{RestartArguments}", expanded, sizeof(expanded));
  EXPECT_STREQ(expanded, "--a --b=1");
}

// Counts the calls made into HostTakes.
int g_hostAdds = 0;
bool HostTakes(void*) {
  ++g_hostAdds;
  return true;
}

TEST_F(AppTest, WebRequestHandlerNeedsBothFunctions) {
  // A handler with one null function is refused.
  EXPECT_FALSE(WorkflowApp_SetWebRequestHandler(HostTakes, nullptr));
  EXPECT_TRUE(WorkflowApp_SetWebRequestHandler(HostTakes, HostTakes));
  g_hostAdds = 0;
  int request = 0;
  // Adding a request with a handler installed makes exactly one call into the host.
  EXPECT_TRUE(WorkflowApp_WebRequestAdd(&request));
  EXPECT_EQ(g_hostAdds, 1);
  // Passing two nulls is accepted and clears the handler.
  EXPECT_TRUE(WorkflowApp_SetWebRequestHandler(nullptr, nullptr));
}

TEST_F(AppTest, RemovalClearsTheSingleton) {
  EXPECT_FALSE(WorkflowApp_IsDisconnected());
  // After removal the state queries read as not initialized, disconnected and not shutting down,
  // and TearDown skips a second removal.
  ASSERT_TRUE(WorkflowApp_RemoveMinimal());
  EXPECT_FALSE(WorkflowApp_IsInitialized());
  EXPECT_TRUE(WorkflowApp_IsDisconnected());
  EXPECT_FALSE(WorkflowApp_IsShuttingDown());
}

TEST(WorkflowAppDeathTest, QueriesWithoutTheSingletonAbort) {
  // No fixture runs here, so the singleton was never created and the query aborts in the death
  // test's child process.
  EXPECT_DEATH(WorkflowApp_IsWorkflowRemote("w"), "Pointer is NULL");
}

}  // namespace
