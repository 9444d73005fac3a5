// The skin web server against curl over loopback: skin content with ranges and gzip, missing files
// that cost no port, the peer-process filter with external paths, and the instances end point.
#include "skin/skinwebserver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/linux/asyncsocket.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/thread.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skinwebserverfilter.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/skin/skin-test-support.h"

extern char** environ;

namespace {

constexpr ClassTag kFakeWindowTag = 0x3A11D0E5;
constexpr ClassTag kFakeOtherTag = 0x3A11D0E6;

using FakeObject = interoptest::TrackedObject;

bool IsFakeWindow(void* object) { return static_cast<ClassHeader*>(object)->Tag == kFakeWindowTag; }
bool FakeExecuteScript(void*, const char*) { return true; }

// The one script class of the test module: every call answers "pong". Calls are counted, and so
// are creates and calls that reach it off the main thread.

std::string PageText() {
  std::string text;
  for (int line = 0; line < 2000; ++line) text += "<p>Line " + std::to_string(line) + " of the page</p>\n";
  return text;
}

std::string DataBytes() {
  std::string bytes;
  uint32_t state = 77;
  for (int index = 0; index < 40000; ++index) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(state >> 16));
  }
  return bytes;
}

class SkinWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Meter_Init();
    MIME_Init();
    AsyncSocket_Init();
    SkinFile_Init();
    SkinFile_SetStoreReader(skintest::ReadWholeFileAsStore, skintest::ReleaseStore);
    page_ = PageText();
    data_ = DataBytes();
    std::string source = temp_.File("source");
    TestWriteFile(source + "/page.html", page_);
    TestWriteFile(source + "/data.bin", data_);
    TestWriteFile(source + "/assets/x.png", "png bytes");
    std::string archive = temp_.File("skin.zip");
    ASSERT_EQ(TestRunProgram({"zip", "-q", "-0", "-r", archive, "data.bin", "assets"}, source), 0);
    ASSERT_EQ(TestRunProgram({"zip", "-q", "-9", archive, "page.html"}, source), 0);
    ASSERT_TRUE(SkinFile_Attach(archive.c_str()));
    SkinHandler_SetAccessLevel(0);
    Dictionary_Create(&externalPaths_);
    module_ = interoptest::AddEchoModule();
    ScriptInvokerWindowInterface windows{.IsWindow = IsFakeWindow,
                                         .ExecuteScript = reinterpret_cast<void*>(FakeExecuteScript)};
    ScriptInvoker_SetWindowInterface(&windows);
    window_ = interoptest::TrackedObject_Create(kFakeWindowTag);
    other_ = interoptest::TrackedObject_Create(kFakeOtherTag);
  }
  void TearDown() override {
    if (server_ != nullptr) SkinWebServer_Delete(&server_);
    Interop_RemoveInstancesActiveInRequester(nullptr);
    void* window = window_;
    void* other = other_;
    Class_Release(&window);
    Class_Release(&other);
    ScriptInvoker_SetWindowInterface(nullptr);
    Dictionary_Release(&externalPaths_);
    SkinFile_Remove();
    SkinFile_SetStoreReader(nullptr, nullptr);
    AsyncSocket_Remove();
    MIME_Remove();
    Meter_Remove();
  }

  void Start(int32_t depth, bool ownThread = false) {
    interoptest::Echo().calls = 0;
    interoptest::Echo().offMainThread = 0;
    ASSERT_TRUE(SkinWebServer_Create(&server_));
    ASSERT_TRUE(SkinWebServer_SetUseThread(server_, ownThread));
    SkinWebServer_SetEnableChildAccess(server_, depth);
    SkinWebServer_SetExternallyAccessiblePaths(server_, externalPaths_);
    ASSERT_TRUE(SkinWebServer_Start(server_));
    for (int pass = 0; pass < 200 && SkinWebServer_GetListenPort(server_) == 0; ++pass) {
      SkinWebServer_Process(server_);
      Thread_Wait(5);
    }
    ASSERT_NE(SkinWebServer_GetListenPort(server_), 0);
    base_ = SkinWebServer_GetAddressPath(server_);
  }

  // Runs the program as a child (no shell) while this thread processes the server; its exit
  // status, its standard output in *output.
  int Run(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::string outFile = temp_.File("stdout-" + std::to_string(++runs_));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return -1;
    int status = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > giveUp) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "child did not finish: " << arguments[0];
        return -1;
      }
      SkinWebServer_Process(server_);
      EventQueue_Flush(nullptr);
      Interop_Process();
      Thread_Wait(1);
    }
    if (output != nullptr) *output = TestReadFile(outFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // curl as a child of this process: the status code (or curl's failure as "curl N").
  std::string Curl(std::vector<std::string> arguments) {
    bool kept = std::find(arguments.begin(), arguments.end(), "-o") != arguments.end();
    if (!kept) arguments.insert(arguments.begin(), {"-o", "/dev/null"});
    arguments.insert(arguments.begin(), {"curl", "-sS", "-w", "%{http_code}"});
    std::string code;
    int exit = Run(arguments, &code);
    return exit == 0 ? code : "curl " + std::to_string(exit);
  }

  // The same from a grandchild: a shell started by this process runs curl.
  std::string CurlFromGrandchild(const std::string& path, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"sh", "-c", "curl \"$@\"; exit $?", "sh", "-sS", "-o", "/dev/null", "-w",
                                          "%{http_code}", "--path-as-is"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.push_back(base_ + path);
    std::string code;
    int exit = Run(arguments, &code);
    return exit == 0 ? code : "curl " + std::to_string(exit);
  }

  TestTempDir temp_;
  interoptest::ScopedServices services_;
  std::string page_;
  std::string data_;
  std::string base_;
  void* server_ = nullptr;
  void* externalPaths_ = nullptr;
  InteropModule module_ = nullptr;
  FakeObject* window_ = nullptr;
  FakeObject* other_ = nullptr;
  int runs_ = 0;
};

TEST_F(SkinWebServerTest, ListensOnLoopbackOnly) {
  Start(1);
  EXPECT_EQ(base_, "http://127.0.0.1:" + std::to_string(SkinWebServer_GetListenPort(server_)) + "/");
  // The same through the table the application reaches the server by.
  const SkinAppContentInterface* table = SkinWebServer_GetContentInterface();
  char address[kSkinWebServerAddressSize] = "";
  ASSERT_TRUE(table->WebServerGetAddressPath(server_, address, sizeof address));
  EXPECT_EQ(base_, address);
  EXPECT_TRUE(table->WebServerIsRunning(server_));
  EXPECT_EQ(table->WebServerGetFilterHandle(server_), SkinWebServer_GetFilterHandle(server_));
}

TEST_F(SkinWebServerTest, ServesByteRangesAndGzipBodies) {
  Start(1);
  std::string body = temp_.File("body");
  EXPECT_EQ(Curl({"-o", body, "-r", "100-20099", base_ + "data.bin"}), "206");
  EXPECT_TRUE(TestReadFile(body) == data_.substr(100, 20000)) << TestReadFile(body).size();
  EXPECT_EQ(Curl({"-o", body, base_ + "data.bin"}), "200");
  EXPECT_TRUE(TestReadFile(body) == data_) << TestReadFile(body).size();
  std::string head = temp_.File("head");
  EXPECT_EQ(Curl({"--compressed", "-D", head, "-o", body, base_ + "page.html"}), "200");
  EXPECT_TRUE(TestReadFile(body) == page_) << TestReadFile(body).size();
  EXPECT_NE(TestReadFile(head).find("Content-Encoding: gzip"), std::string::npos) << TestReadFile(head);
}

std::string g_dataStore;
bool DataStoreGet(const char*, char** buffer, int32_t* length) {
  *buffer = static_cast<char*>(malloc(g_dataStore.size() + 1));
  memcpy(*buffer, g_dataStore.c_str(), g_dataStore.size() + 1);
  *length = static_cast<int32_t>(g_dataStore.size());
  return true;
}
bool DataStoreRelease(const char*, char** buffer, int32_t* length) {
  free(*buffer);
  *buffer = nullptr;
  *length = 0;
  return true;
}

// The data store goes out from the buffer the handler hands over, in pieces, to this process's
// children; the same path reached through "assets/.." is the same answer.
TEST_F(SkinWebServerTest, ServesTheDataStore) {
  g_dataStore = "{\"user\":\"" + std::string(40000, 'n') + "\"}";
  SkinApp_SetDataStoreReader(DataStoreGet, DataStoreRelease);
  Start(1);
  std::string body = temp_.File("datastore");
  EXPECT_EQ(Curl({"-o", body, base_ + "datastore"}), "200");
  EXPECT_TRUE(TestReadFile(body) == g_dataStore) << TestReadFile(body).size();
  EXPECT_EQ(Curl({"-o", body, "--path-as-is", base_ + "assets/%2e%2e/datastore"}), "200");
  EXPECT_TRUE(TestReadFile(body) == g_dataStore) << TestReadFile(body).size();
  SkinApp_SetDataStoreReader(nullptr, nullptr);
}

// Missing files answered 404 leave the page's own keep-alive connection in service: five of
// them, then content and an instance probe, all over one connection.
TEST_F(SkinWebServerTest, MissingFilesCostNoPort) {
  Start(1);
  std::vector<std::string> arguments = {"curl", "-sS", "-w", "%{http_code} %{num_connects}\\n"};
  for (const char* path : {"favicon.ico", "a.map", "missing1.html", "missing2.html", "missing3.html", "data.bin"}) {
    arguments.insert(arguments.end(), {"-o", "/dev/null", base_ + path});
  }
  arguments.insert(arguments.end(), {"--next", "-sS", "-I", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n",
                                     base_ + "instances/00000000000000000000000000000000"});
  std::string output;
  ASSERT_EQ(Run(arguments, &output), 0);
  EXPECT_EQ(output, "404 1\n404 0\n404 0\n404 0\n404 0\n200 0\n404 0\n");
}

// Which answers strike the client's port: a missing file never does, a forbidden one does.
TEST_F(SkinWebServerTest, OnlyRefusalsOtherThanMissingFilesStrikeThePort) {
  Start(1);
  struct Case {
    const char* path;
    const char* status;
    bool struck;
  } cases[] = {{"favicon.ico", "404", false}, {"missing.html", "404", false}, {"app.json", "403", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string output;
    ASSERT_EQ(Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{local_port}", base_ + c.path}, &output), 0);
    ASSERT_EQ(output.substr(0, 4), std::string(c.status) + " ");
    int32_t port = std::stoi(output.substr(4));
    bool marks[core::WebServerFilter::kRounds] = {};
    auto* filter = static_cast<core::WebServerFilter*>(SkinWebServer_GetFilterHandle(server_));
    ASSERT_NE(filter, nullptr);
    filter->GetBlockStateForTest(port, marks);
    EXPECT_EQ(std::count(std::begin(marks), std::end(marks), true), c.struck ? 1 : 0);
  }
}

// A HEAD answer announces the entry's length without a body, and the connection stays usable.
TEST_F(SkinWebServerTest, HeadKeepsTheConnection) {
  Start(1);
  std::string output;
  ASSERT_EQ(Run({"curl", "-sS", "-I", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", base_ + "data.bin",
                 "--next", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{num_connects} %{size_download}\\n",
                 base_ + "data.bin"},
                &output),
            0);
  EXPECT_EQ(output, "200 1\n200 0 40000\n");
}

struct PathCase {
  const char* label;
  const char* request;
  bool valid;
  const char* canonical;
};

constexpr PathCase kPathCases[] = {
    {"plain", "/assets/x.png", true, "/assets/x.png"},
    {"dot segments", "/assets/../datastore", true, "/datastore"},
    {"encoded dot segments", "/assets/%2e%2e/datastore", true, "/datastore"},
    {"encoded slash", "/assets%2f..%2fdatastore", true, "/datastore"},
    {"trailing dot-dot", "/assets/x/..", true, "/assets/"},
    {"never above the root", "/../../datastore", true, "/datastore"},
    {"a macro mark is refused, never expanded", "/%23contentUrl", false, ""},
    {"other macro text stays text", "/%25appName%25.html", true, "/%appName%.html"},
    {"an encoded question mark", "/assets/x%3f/../../datastore", false, ""},
};

TEST(SkinWebServerPath, IsDecodedAndCanonical) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.label);
    char out[kSkinWebServerPathSize] = "unchanged";
    EXPECT_EQ(SkinWebServer_CanonicalPath(c.request, out, sizeof out), c.valid);
    if (c.valid) {
      EXPECT_STREQ(out, c.canonical);
    }
  }
}

TEST_F(SkinWebServerTest, ExternalPathsJudgeTheServedPath) {
  Dictionary_SetStringByKey(externalPaths_, "assets", "assets/*");
  skin::SkinWebServerFilter filter(false, 1, externalPaths_);
  struct Case {
    const char* path;
    bool admitted;
  } cases[] = {{"/assets", true},
               {"/assets/x.png", true},
               {"/assets/", true},
               {"/page.html", false},
               {"/assetsx", false},
               {"/assets/../datastore", false},
               {"/assets/%2e%2e/datastore", false},
               {"/assets%2f..%2fdatastore", false},
               {"/assets/x%3f/../../datastore", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(filter.ValidatePath(c.path, kSkinWebServerFilterExternalOnly) != 0, c.admitted);
    EXPECT_NE(filter.ValidatePath(c.path, core::kWebServerFilterAccept), 0);
  }
}

TEST_F(SkinWebServerTest, ChildAccessFollowsTheAncestorDepth) {
  Start(1);
  EXPECT_EQ(Curl({base_ + "assets/x.png"}), "200");
  // Without external paths a process further away is refused before any request is read: the
  // connection closes unanswered, seen by curl as an empty reply (52) or, when its request was
  // already there unread, as a reset (56).
  auto refused = [](const std::string& result) { return result == "curl 52" || result == "curl 56"; };
  std::string far = CurlFromGrandchild("assets/x.png");
  EXPECT_TRUE(refused(far)) << far;
  SkinWebServer_Delete(&server_);
  Start(2);
  EXPECT_EQ(CurlFromGrandchild("assets/x.png"), "200");
  SkinWebServer_Delete(&server_);
  Start(0);
  std::string unshared = Curl({base_ + "assets/x.png"});
  EXPECT_TRUE(refused(unshared)) << unshared;
}

TEST_F(SkinWebServerTest, OtherProcessesReachOnlyExternalPaths) {
  Dictionary_SetStringByKey(externalPaths_, "assets", "assets/*");
  Start(1);
  EXPECT_EQ(CurlFromGrandchild("assets/x.png"), "200");
  EXPECT_EQ(CurlFromGrandchild("assets"), "404");  // admitted; the skin has no such entry
  EXPECT_EQ(CurlFromGrandchild("page.html"), "403");
  EXPECT_EQ(CurlFromGrandchild("assets/../datastore"), "403");
  EXPECT_EQ(CurlFromGrandchild("assets/%2e%2e/datastore"), "403");
  EXPECT_EQ(CurlFromGrandchild("assets/%2E%2E/page.html"), "403");
  // This process's own child reaches everything.
  EXPECT_EQ(Curl({base_ + "page.html"}), "200");
}

// A process that this one did not start (curl orphaned by setsid, so its parent is no longer in
// this process's line) is refused however deep the walk, unless the path is external.
TEST_F(SkinWebServerTest, NonDescendantsReachOnlyExternalPaths) {
  Dictionary_SetStringByKey(externalPaths_, "assets", "assets/*");
  Start(8);
  struct Case {
    const char* path;
    const char* status;
  } cases[] = {{"assets/x.png", "200"}, {"page.html", "403"}, {"assets/%2e%2e/page.html", "403"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string result = temp_.File(std::string("orphan-") + std::to_string(++runs_));
    ASSERT_EQ(Run({"setsid", "-f", "sh", "-c", "curl \"$@\" > \"$0.part\"; mv \"$0.part\" \"$0\"", result, "-sS", "-o",
                   "/dev/null", "-w", "%{http_code}", "--path-as-is", base_ + c.path}),
              0);
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(result.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < giveUp) {
      SkinWebServer_Process(server_);
      Thread_Wait(1);
    }
    EXPECT_EQ(TestReadFile(result), c.status);
  }
}

TEST_F(SkinWebServerTest, InstancesEndPoint) {
  Start(1);
  const std::string instances = base_ + "instances/";
  std::string windowId = window_->header.InstanceId;
  EXPECT_EQ(Curl({"-X", "POST", "--data-binary", R"({"typename":"TWL.Echo"})", instances}), "400");
  EXPECT_EQ(Curl({"-X", "POST", "--data-binary", "not json", instances}), "400");
  EXPECT_EQ(Curl({"-X", "POST", "--data-binary", R"({"typename":"TWL.None","window":")" + windowId + "\"}",
                  instances}),
            "400");
  std::string body = temp_.File("created");
  ASSERT_EQ(Curl({"-o", body, "--data-binary", R"({"typename":"TWL.Echo","window":")" + windowId + "\"}",
                  instances}),
            "201");
  std::string id = TestReadFile(body);
  ASSERT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(Curl({"-I", instances + id}), "200");
  EXPECT_EQ(Curl({"-I", instances + "00000000000000000000000000000000"}), "404");
  EXPECT_EQ(Curl({"-o", body, "--data-binary", R"({"method":"ping","args":[]})", instances + id}), "200");
  EXPECT_NE(TestReadFile(body).find("\"returnValue\""), std::string::npos) << TestReadFile(body);
  EXPECT_NE(TestReadFile(body).find("pong"), std::string::npos) << TestReadFile(body);
  EXPECT_EQ(Curl({"-X", "DELETE", instances + "00000000000000000000000000000000"}), "400");
  EXPECT_EQ(Curl({"-X", "DELETE", instances + id}), "200");
  EXPECT_EQ(Curl({"-I", instances + id}), "404");
}

// A server on its own thread hands instance requests to the main thread, which this test's loop
// runs (as the application's main loop does), and sends the answers back: create, call, probe and
// release all work, every interop step on the main thread. Skin files need no main thread.
TEST_F(SkinWebServerTest, InstancesFromTheServersOwnThreadRunOnTheMainThread) {
  Start(1, true);
  const std::string instances = base_ + "instances/";
  std::string windowId = window_->header.InstanceId;
  std::string body = temp_.File("created");
  ASSERT_EQ(Curl({"-o", body, "--data-binary", R"({"typename":"TWL.Echo","window":")" + windowId + "\"}",
                  instances}),
            "201");
  std::string id = TestReadFile(body);
  ASSERT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(Curl({"-I", instances + id}), "200");
  std::string output;
  // Two calls and a probe over one keep-alive connection.
  ASSERT_EQ(Run({"curl", "-sS", "-w", "%{http_code} %{num_connects}\\n", "--data-binary",
                 R"({"method":"ping","args":[]})", instances + id, "--next", "-sS", "-w",
                 "%{http_code} %{num_connects}\\n", "--data-binary", R"({"method":"ping","args":[]})", instances + id,
                 "--next", "-sS", "-I", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n",
                 base_ + "assets/x.png"},
                &output),
            0);
  EXPECT_EQ(std::count(output.begin(), output.end(), 'g'), 2) << output;  // "pong" twice
  EXPECT_NE(output.find("200 1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("200 0\n200 0\n"), std::string::npos) << output;
  EXPECT_EQ(Curl({"-X", "DELETE", instances + id}), "200");
  EXPECT_EQ(Curl({"-I", instances + id}), "404");
  EXPECT_EQ(Curl({"-X", "DELETE", instances + id}), "400");
  EXPECT_EQ(interoptest::Echo().calls.load(), 2);
  EXPECT_EQ(interoptest::Echo().offMainThread.load(), 0);
  EXPECT_EQ(Interop_InstancesActiveInRequester(window_), 0);
}

// A request waiting for the main thread when its server stops is dropped there: the main thread
// never carries out a call whose connection has gone.
TEST_F(SkinWebServerTest, AQueuedInstanceRequestOfAStoppedServerIsDropped) {
  Start(1, true);
  std::string body = temp_.File("created");
  ASSERT_EQ(Curl({"-o", body, "--data-binary",
                  R"({"typename":"TWL.Echo","window":")" + std::string(window_->header.InstanceId) + "\"}",
                  base_ + "instances/"}),
            "201");
  std::string id = TestReadFile(body);
  // A call sent while nothing runs the main thread's queue.
  const char* argv[] = {"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "--data-binary", "{\"method\":\"ping\"}",
                        nullptr, nullptr};
  std::string url = base_ + "instances/" + id;
  argv[8] = url.c_str();
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int spawned = posix_spawnp(&child, "curl", &quiet, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  // The queued request holds a reference on the invoker beside the server's own.
  void* invoker = SkinWebServer_GetScriptInvoker(server_);
  ASSERT_NE(invoker, nullptr);
  auto* header = static_cast<ClassHeader*>(invoker);
  for (int pass = 0; pass < 10000 && __atomic_load_n(&header->RefCount, __ATOMIC_ACQUIRE) < 2; ++pass) Thread_Wait(1);
  ASSERT_EQ(__atomic_load_n(&header->RefCount, __ATOMIC_ACQUIRE), 2);
  SkinWebServer_Delete(&server_);
  EventQueue_Flush(nullptr);
  EXPECT_EQ(interoptest::Echo().calls.load(), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_NE(WEXITSTATUS(status), 0);  // the connection closed without an answer
}

// An id that names a tracked object other than a skin window is refused, never dereferenced as one.
TEST_F(SkinWebServerTest, CreateWithANonWindowIdIsRefused) {
  Start(1);
  interoptest::LogCapture log;
  std::string otherId = other_->header.InstanceId;
  EXPECT_EQ(Curl({"--data-binary", R"({"typename":"TWL.Echo","window":")" + otherId + "\"}", base_ + "instances/"}),
            "400");
  EXPECT_EQ(log.Count("WARNING"), 1);
  EXPECT_GE(log.Count("not a window"), 1);
  EXPECT_EQ(Interop_InstancesActiveInRequester(other_), 0);
}

}  // namespace

namespace {

// The invoker alone: which window a create binds to, and what each refusal says.
TEST_F(SkinWebServerTest, ScriptInvokerResolvesWindows) {
  void* invoker = nullptr;
  ASSERT_TRUE(ScriptInvoker_Create(&invoker));
  std::vector<std::string> lines;
  ScriptInvoker_SetLogCallback(invoker, &lines, TestCollectLogLine);
  struct Case {
    const char* label;
    std::string window;
    std::string ownWindow;
    bool created;
    const char* error;
  } cases[] = {
      {"a skin window", window_->header.InstanceId, "", true, ""},
      {"the invoker's own window when none is named", "", window_->header.InstanceId, true, ""},
      {"an object that is not a window", other_->header.InstanceId, "", false, "not a window"},
      {"an id that names nothing", "0123456789abcdef0123456789abcdef", "", false, "window not found"},
      {"no id at all", "", "", false, "window not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lines.clear();
    ScriptInvoker_SetWindowInstanceId(invoker, c.ownWindow.c_str());
    char id[kInstanceIdSize] = "";
    EXPECT_EQ(ScriptInvoker_CreateInstance(invoker, c.window.c_str(), "TWL.Echo", id, sizeof id), c.created);
    EXPECT_NE(std::string(ScriptInvoker_GetErrorString(invoker)).find(c.error), std::string::npos);
    EXPECT_EQ(lines.size(), c.created ? 0u : 1u);
    if (c.created) {
      EXPECT_TRUE(ScriptInvoker_HasInstance(invoker, id));
      EXPECT_TRUE(ScriptInvoker_ReleaseInstance(invoker, id));
    }
  }
  ScriptInvoker_SetWindowInterface(nullptr);
  char id[kInstanceIdSize] = "";
  EXPECT_FALSE(ScriptInvoker_CreateInstance(invoker, window_->header.InstanceId, "TWL.Echo", id, sizeof id));
  EXPECT_NE(std::string(ScriptInvoker_GetErrorString(invoker)).find("no window interface"), std::string::npos);
  EXPECT_EQ(ScriptInvoker_Release(&invoker), 0);
  EXPECT_EQ(invoker, nullptr);
}

// A page of another origin loaded in a window must not reach script objects: a browser names the
// page in "Origin", and only the skin's own origin passes. Clients that send none (curl) pass as
// before; the connection filter has judged them.
TEST_F(SkinWebServerTest, InstancesRefuseOtherOrigins) {
  Start(1);
  const std::string instances = base_ + "instances/";
  const std::string create = R"({"typename":"TWL.Echo","window":")" + std::string(window_->header.InstanceId) + "\"}";
  std::string own = base_.substr(0, base_.size() - 1);
  struct OriginCase {
    std::string origin;
    const char* status;
  };
  const OriginCase cases[] = {
      {"http://foreign.example", "403"},
      {"null", "403"},
      {"https://127.0.0.1:" + std::to_string(SkinWebServer_GetListenPort(server_)), "403"},
      {"http://127.0.0.1:1", "403"},
      {own, "201"},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.origin);
    int32_t before = Interop_InstancesActiveInRequester(window_);
    EXPECT_EQ(Curl({"-H", "Origin: " + c.origin, "--data-binary", create, instances}), c.status);
    EXPECT_EQ(Interop_InstancesActiveInRequester(window_), before + (std::string(c.status) == "201" ? 1 : 0));
  }
  // A call and a release from another origin are refused as well.
  std::string body = temp_.File("created");
  ASSERT_EQ(Curl({"-o", body, "--data-binary", create, instances}), "201");
  std::string id = TestReadFile(body);
  EXPECT_EQ(Curl({"-H", "Origin: http://foreign.example", "--data-binary", R"({"method":"ping"})", instances + id}),
            "403");
  EXPECT_EQ(Curl({"-H", "Origin: http://foreign.example", "-X", "DELETE", instances + id}), "403");
  EXPECT_EQ(Curl({"-I", instances + id}), "200");
}

}  // namespace
