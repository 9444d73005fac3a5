// Tests of the repository task types. The module shape runs in process (a missing argument, a
// result without its sub-action, late notifications, deletes while the worker waits or works);
// check, sync and erase run as workflow documents through the engine's test program wfrun on the
// repository fixture's two content versions served on loopback.
#include "workflow/repositoryt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/asyncfile.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workertask.h"
#include "tests/base/repo-fixture.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/web/web-test-support.h"
#include "tests/workflow/task-test-support.h"
#include "workflow/defaulttasks.h"

namespace {

using tasktest::TaskRun;

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

TEST(RepositoryTaskRegistration, TheLibraryTableHoldsTheFourRepositoryTypes) {
  const TaskInterface* expected[] = {&RepositoryCheck_INTERFACE, &RepositorySync_INTERFACE, &RepositoryErase_INTERFACE,
                                     &RepositoryFileCheck_INTERFACE};
  for (const TaskInterface* record : expected) {
    SCOPED_TRACE(record->TypeName);
    int found = 0;
    for (const TaskInterface& entry : GlobalDefaultTaskInterfaces) {
      if (std::string(entry.TypeName) != record->TypeName) continue;
      EXPECT_EQ(entry.Create, record->Create);
      EXPECT_EQ(entry.Release, record->Release);
      ++found;
    }
    EXPECT_EQ(found, 1);
  }
  EXPECT_EQ(RepositoryCheck_INTERFACE.Create, RepositoryErase_INTERFACE.Create) << "one module for three names";
}

// ---- The module shape, in process -------------------------------------------------------------

class RepositoryTaskShapeTest : public ::testing::Test {
 protected:
  RepositoryTaskShapeTest() { AsyncFile_Init(); }
  ~RepositoryTaskShapeTest() override {
    WorkerTask_SetJoinTimeout(0);
    AsyncFile_Remove();
  }

  // A configuration whose alias is asked of a loopback port nobody listens on: the refresh keeps
  // failing and retrying, so the worker is busy until told to stop.
  std::string BusyConfig() const {
    return R"("repository": "product", "alias": "http://127.0.0.1:)" + std::to_string(port_) +
           R"(/alias.json", "local": {"type": "file", "path": ")" + temp_.File("install") + R"("})";
  }

  interoptest::ScopedServices services_;
  webtest::IOWorkerScope ioWorker_;
  tasktest::ScopedWorkflowApp app_;
  TestTempDir temp_;
  int port_ = webtest::FreeLoopbackPort();
};

TEST_F(RepositoryTaskShapeTest, AFileCheckWithoutItsArgumentsEndsAtStartWithoutAThread) {
  struct Case {
    const char* label;
    const char* arguments;
    const char* logged;
  };
  const Case cases[] = {
      {"no metafile", R"({"path": "/tmp"})", "metafile argument not defined"},
      {"no path", R"({"metafile": "/tmp/m.json"})", "path argument not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TaskRun run("RepositoryFileCheck", c.arguments);
    ASSERT_TRUE(run.Start());
    // Task.Start is delivered by the notification center alone: a worker thread's completion would
    // need the Global queue as well, so a task that has ended here never had one.
    ASSERT_TRUE(run.PumpUntil([&] { return run.CountFromTask("Task.Start") == 1; }));
    void* task = run.task();
    bool completedAtStart = task == nullptr || Task_IsCompleted(task);
    EXPECT_TRUE(completedAtStart);
    ASSERT_TRUE(run.PumpUntil([&] { return run.ended(); }));
    EXPECT_EQ(Joined(run.errors()), "Task_Error_MissingArg");
    EXPECT_EQ(run.Logged(c.logged), 1);
  }
}

TEST_F(RepositoryTaskShapeTest, ARefusedConfigurationFailsTheTaskWithTheConfigSource) {
  for (const char* type : {"RepositoryCheck", "RepositorySync", "RepositoryErase"}) {
    SCOPED_TRACE(type);
    TaskRun run(type, R"({"alias": "http://127.0.0.1:1/a.json"})");
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_FALSE(run.successful());
    EXPECT_EQ(Joined(run.errors()), "Repository_ErrorSource_Config");
    EXPECT_EQ(run.Count("Repository.Shutdown"), 1);
  }
}

// Once the task has ended, its observers are still there until the delete: what they receive then
// changes nothing and breaks nothing.
TEST_F(RepositoryTaskShapeTest, NotificationsAfterTheEndAreHarmless) {
  TaskRun run("RepositorySync", "{}");
  ASSERT_TRUE(run.Start());
  void* task = nullptr;
  ASSERT_TRUE(run.PumpUntil([&] { return (task = run.task()) != nullptr; }));
  // The workflow lets go of the task at its end: the test holds it for the notifications after.
  Task_AddRef(task);
  struct Held {
    void* task;
    ~Held() { Task_Release(&task); }
  } held{task};
  ASSERT_TRUE(run.PumpUntil([&] { return run.ended(); }));
  ASSERT_TRUE(Task_ValidHandle(task));
  std::string repositoryId;
  for (const tasktest::Delivery& delivery : run.deliveries())
    if (delivery.name == "Repository.Shutdown") repositoryId = delivery.sender;
  ASSERT_FALSE(repositoryId.empty());
  std::string taskId = run.taskId();
  enginetest::Json status(R"({"progress": 0.5, "status": "late"})");
  for (const char* name : {"Pause", "Resume", "Error"}) NotificationCenter_Fire("Task", name, taskId.c_str(), nullptr);
  for (const char* name : {"Pause", "Resume"})
    NotificationCenter_Fire("Repository", name, repositoryId.c_str(), nullptr);
  NotificationCenter_Fire("Repository", "Status", repositoryId.c_str(), status.get());
  run.Pump(5);
  void* statusDictionary = nullptr;
  Task_GetStatusDictionaryHandle(task, &statusDictionary);
  EXPECT_FALSE(Contains(enginetest::ToJson(statusDictionary), "late")) << "a completed task records no status";
  EXPECT_EQ(Joined(run.errors()), "Repository_ErrorSource_Config");
}

// A task outside any workflow, so the test decides when it goes.
class LooseTask {
 public:
  LooseTask(const TaskInterface* type, const std::string& arguments)
      : document_(("{\"t\": " + arguments + "}").c_str()) {
    Task_Create(&task_);
    EXPECT_TRUE(Task_LoadFromDictionary(task_, document_.get(), "t"));
    Task_SetInterface(task_, type);
  }
  ~LooseTask() {
    if (task_ != nullptr) Task_Release(&task_);
  }
  void* get() const { return task_; }
  void Release() { Task_Release(&task_); }

 private:
  enginetest::Json document_;
  void* task_ = nullptr;
};

bool RecordSender(void* user, const char*, const char*, const char* sender, void*) {
  static_cast<std::vector<std::string>*>(user)->push_back(sender);
  return true;
}

// The worker waits for the main thread's configuration; the main thread deletes the task before it
// ever runs that request. The wait must end on the delete, or the delete's join waits for a thread
// that waits for it.
TEST_F(RepositoryTaskShapeTest, DeletingWhileTheWorkerWaitsForItsConfigurationJoinsAtOnce) {
  interoptest::LogCapture log;
  WorkerTask_SetJoinTimeout(20000);
  LooseTask task(&RepositorySync_INTERFACE, "{" + BusyConfig() + "}");
  ASSERT_TRUE(Task_Start(task.get()));
  // Task.Start only: the worker starts and posts its request, which the Global queue never runs.
  NotificationCenter_Process();
  ASSERT_FALSE(Task_IsCompleted(task.get()));
  task.Release();
  EXPECT_EQ(WorkerTask_GetAbandonedThreadCount(), 0);
  EXPECT_EQ(log.Count("did not stop within"), 0);
  enginetest::Drain();
}

TEST_F(RepositoryTaskShapeTest, DeletingATaskMidWorkJoinsItsWorker) {
  interoptest::LogCapture log;
  WorkerTask_SetJoinTimeout(20000);
  std::vector<std::string> shutdowns;
  NotificationCenter_AddObserver("Repository", "Shutdown", &shutdowns, RecordSender);
  std::vector<std::string> statuses;
  NotificationCenter_AddObserver("Repository", "Status", &statuses, RecordSender);
  {
    LooseTask task(&RepositorySync_INTERFACE, "{" + BusyConfig() + ", \"stallTime\": 1000}");
    ASSERT_TRUE(Task_Start(task.get()));
    // Working: configured, started and publishing its status.
    ASSERT_TRUE(interoptest::PumpUntil([&] { return !statuses.empty(); }));
    ASSERT_FALSE(Task_IsCompleted(task.get()));
    task.Release();
  }
  EXPECT_EQ(WorkerTask_GetAbandonedThreadCount(), 0);
  EXPECT_EQ(log.Count("did not stop within"), 0);
  enginetest::Drain();
  EXPECT_EQ(shutdowns.size(), 1u) << "the thread ran to its end before the delete returned";
  NotificationCenter_RemoveObserver("Repository", "Shutdown", &shutdowns, RecordSender);
  NotificationCenter_RemoveObserver("Repository", "Status", &statuses, RecordSender);
}

// ---- RepositoryFileCheck cases -----------------------------------------------------------------

struct FileCheckCase {
  const char* label;
  const char* files;      // the metafile's "files" members, or a whole text when it starts with '!'
  const char* arguments;  // besides "metafile" and "path"
  const char* said;       // the result sub-action that ran, or null
  const char* errors;
  const char* logged;  // a piece of a log line, or null
};

// On disk: a.txt "abc" and b.bin of 5 bytes, both modified at 1700000000 (plus a fraction).
constexpr FileCheckCase kFileCheckCases[] = {
    {"all match",
     R"({"name": "a.txt", "size": 3, "mtime": 1700000000}, {"name": "b.bin", "size": 5, "mtime": 1700000000})", "",
     "valid", "", nullptr},
    {"a missing file is not valid",
     R"({"name": "a.txt", "size": 3, "mtime": 1700000000}, {"name": "gone", "size": 1, "mtime": 1})", "", "notValid",
     "", "File does not exist - "},
    {"a size that differs", R"({"name": "b.bin", "size": 6, "mtime": 1700000000})", "", "notValid", "",
     "File size does not match - "},
    {"a time that differs", R"({"name": "a.txt", "size": 3, "mtime": 1700000001})", "", "notValid", "",
     "File modified time does not match - "},
    {"times not compared", R"({"name": "a.txt", "size": 3, "mtime": 5}, {"name": "b.bin", "size": 5})",
     R"(, "timestamp": false)", "valid", "", nullptr},
    {"no mtime to compare", R"({"name": "a.txt", "size": 3})", "", nullptr, "RepositoryFileCheck_Error_MetaFile",
     "Invalid metafile format (missing mtime)"},
    {"an entry without a size", R"({"name": "a.txt"})", "", nullptr, "RepositoryFileCheck_Error_MetaFile",
     "Invalid metafile format (missing name or size)"},
    {"a size given as text", R"({"name": "a.txt", "size": "3"})", "", nullptr, "RepositoryFileCheck_Error_MetaFile",
     "Invalid metafile format (missing name or size)"},
    {"a link compared by its text", R"({"name": "l", "size": 0, "link": "a.txt"})", "", "valid", "", nullptr},
    {"a link elsewhere", R"({"name": "l", "size": 0, "link": "b.bin"})", "", "notValid", "", "Link does not match - "},
    {"an empty list", "", "", nullptr, "RepositoryFileCheck_Error_MetaFile", nullptr},
    {"no list at all", "!{\"id\": \"x\"}", "", nullptr, "RepositoryFileCheck_Error_MetaFile", nullptr},
    {"not JSON", "!{\"files\": [", "", nullptr, "Json_Error_", nullptr},
    {"no metafile on disk", "!", "", nullptr, "RepositoryFileCheck_Error_MetaFile", nullptr},
    {"the result without its sub-action completes at once", R"({"name": "a.txt", "size": 3, "mtime": 1700000000})", "",
     nullptr, "", nullptr},
};

class RepositoryFileCheckTest : public RepositoryTaskShapeTest {
 protected:
  RepositoryFileCheckTest() { Authenticate_SetEnabled(false); }
  ~RepositoryFileCheckTest() override { Authenticate_SetEnabled(true); }
};

TEST_F(RepositoryFileCheckTest, Cases) {
  std::string content = temp_.File("content");
  std::filesystem::create_directories(content);
  TestWriteFile(content + "/a.txt", "abc");
  TestWriteFile(content + "/b.bin", "12345");
  ASSERT_EQ(symlink("a.txt", (content + "/l").c_str()), 0);
  for (const char* name : {"a.txt", "b.bin"}) {
    struct utimbuf times = {1700000000, 1700000000};
    ASSERT_EQ(utime((content + "/" + name).c_str(), &times), 0);
  }
  for (const FileCheckCase& c : kFileCheckCases) {
    SCOPED_TRACE(c.label);
    std::string metafile = temp_.File("metafile.json");
    std::filesystem::remove(metafile);
    if (c.files[0] == '!') {
      if (c.files[1] != 0) TestWriteFile(metafile, c.files + 1);
    } else {
      TestWriteFile(metafile, std::string(R"({"id": "c", "files": [)") + c.files + "]}");
    }
    // A case that succeeds without naming its result runs with no result sub-actions at all.
    bool withSubActions = c.said != nullptr || c.errors[0] != 0;
    std::string arguments = R"({"metafile": ")" + metafile + R"(", "path": ")" + content + R"(/")" +
                            (withSubActions ? R"(, "valid": "saidValid", "notValid": "saidNotValid")" : "") +
                            c.arguments + "}";
    TaskRun run("RepositoryFileCheck", arguments,
                R"({"saidValid": {"type": "Log", "message": "said-valid"},
                    "saidNotValid": {"type": "Log", "message": "said-notValid"}})");
    ASSERT_TRUE(run.RunToEnd());
    std::string errors = Joined(run.errors());
    EXPECT_TRUE(std::string(c.errors).empty() ? errors.empty() : Contains(errors, c.errors)) << errors;
    EXPECT_EQ(run.successful(), std::string(c.errors).empty());
    EXPECT_EQ(run.Logged("said-valid"), c.said != nullptr && std::string(c.said) == "valid" ? 1 : 0);
    EXPECT_EQ(run.Logged("said-notValid"), c.said != nullptr && std::string(c.said) == "notValid" ? 1 : 0);
    if (c.logged != nullptr) {
      EXPECT_EQ(run.Logged(c.logged), 1);
    }
    if (std::string(c.errors).empty()) {
      EXPECT_TRUE(Contains(run.status(), R"("progress":1)")) << run.status();
    }
  }
}

}  // namespace
