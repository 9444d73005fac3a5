// Crash reporting end to end: a child that writes through a null pointer leaves a minidump that
// `file` and lldb read, and the JSON list of events beside it; the reporter's arguments; the cases
// with no handler; a handler that cannot hang; and reports kept until they were sent.
#include "host/crashreport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "host/linux/breakpad.h"
#include "tests/core/nativeui-test-support.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"
#include "web/analytics.h"

// The function the crash tests fail in; the debugger's backtrace must name it.
extern "C" __attribute__((noinline)) void TarnwellCrashTest_WriteThroughNull(volatile int* target) {
  *target = 42;
}

namespace {

namespace fs = std::filesystem;

// Filled by PrepareChild; while it is still empty, fopen of the empty path fails and RecordLaunch
// reports that the launch failed. snprintf truncates longer paths to 1023 characters.
char g_argumentsFile[1024] = "";

// Records the reporter's arguments instead of starting it (the program here is the test binary).
bool RecordLaunch(const char*, const char* arguments, const char*) {
  // Opened with "w", so each launch replaces what an earlier launch wrote, and the file holds only
  // the last argument string.
  FILE* file = fopen(g_argumentsFile, "w");
  if (file == nullptr) return false;
  fputs(arguments, file);
  fclose(file);
  // Returning true tells the caller the launch went ahead, although nothing was started.
  return true;
}

// Makes text the process's command line, whether or not one was set before.
void SetCommandLine(const char* text) {
  // Arguments_Get is used only to learn whether a command line already exists. CommandLine_Remove
  // is called only then, so CommandLine_Init never runs on top of an earlier line.
  int32_t count = 0;
  char** vector = nullptr;
  if (Arguments_Get(&count, &vector) && vector != nullptr) CommandLine_Remove();
  CommandLine_Init(text);
}

// The child's crash-reporting set-up: the dump directory, analytics with one queued event and a
// shared property, and the command line of the crashed host.
void PrepareChild(const std::string& folder, const char* commandLine, const char* analyticsExtra = "") {
  // Both variables point at the test's folder. The dump and its list then land in that folder, as
  // the filename test shows for XDG_RUNTIME_DIR.
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  setenv("TMPDIR", folder.c_str(), 1);
  TestCore_Init();
  SetCommandLine(commandLine);
  Analytics_Init();
  // The endpoint is a loopback address, so nothing leaves the machine. analyticsExtra is appended
  // after the endPoint line, and its two-space indent puts it under the same "analytics:" key.
  std::string yaml = std::string("analytics:\n  key: k\n  endPoint: http://127.0.0.1:9/track/\n") + analyticsExtra;
  Analytics_LoadConfigFromString(yaml.c_str());
  // This queued event becomes the first entry of the list written at the crash. The list test
  // expects "Step" with i "1" ahead of the crash event.
  Analytics_SendEventInterop("Step", "{\"i\":\"1\"}");
  // The shared property is expected as "analytics.channel" on both the queued event and the crash
  // event.
  Analytics_ExtendInterop("{\"channel\":\"beta\"}");
  snprintf(g_argumentsFile, sizeof g_argumentsFile, "%s/reporter-arguments.txt", folder.c_str());
  // The hook is set last, so the reporter launch at crash time writes its arguments into
  // g_argumentsFile instead of starting a program.
  CrashReport_SetLaunchHook(RecordLaunch);
}

// Runs body in a child whose standard error goes to errorFile; its wait status.
int RunChild(const std::function<void()>& body, const std::string& errorFile) {
  // Flushing before the fork keeps output buffered in the parent from being written a second time
  // by the child.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    FILE* error = freopen(errorFile.c_str(), "w", stderr);
    (void)error;
    body();
    // _exit ends a child whose body returned without running atexit handlers or the test
    // framework's teardown. A body that returns therefore shows up as a normal exit with status 0.
    _exit(0);
  }
  int status = 0;
  // The raw wait status is returned; callers decode it with WIFSIGNALED/WTERMSIG or
  // WIFEXITED/WEXITSTATUS.
  waitpid(child, &status, 0);
  return status;
}

// Returns the names with the ending cut off, for example "abc.dmp" gives "abc". It looks at one
// level only, and a name equal to the ending itself is not counted. directory_iterator throws if
// the folder cannot be opened.
std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& ending) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      found.push_back(name.substr(0, name.size() - ending.size()));
  }
  return found;
}

// Only the tool's output is returned; its exit status is read into a local and dropped, so checks
// rest on what the tool printed.
std::string RunTool(const std::vector<std::string>& arguments) {
  int status = 0;
  return TestRunProgramOutput(arguments, &status);
}

// The JSON list written beside the dump, parsed; released by the caller.
void* LoadList(const std::string& path, void** holder) {
  // The dictionary that receives the parsed JSON is created in the caller's holder. The returned
  // list points into it, so the list is valid only until the holder is released.
  Dictionary_Create(holder);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, *holder);
  bool loaded = JSON_LoadFile(json, path.c_str());
  // The JSON parser is released as soon as the file is loaded; the parsed data stays in the holder
  // dictionary.
  JSON_Release(&json);
  void* list = nullptr;
  // Returns nullptr both when the file does not parse and when it has no root container to step
  // into.
  if (!loaded || !Dictionary_SkipRootContainer(*holder, &list)) return nullptr;
  return list;
}

// key may be a dotted path such as "analytics.channel". A missing key gives "<missing>", which
// makes a failed EXPECT_EQ show the absence. Values are cut to 1023 characters.
std::string Text(void* dictionary, const char* key) {
  char text[1024] = "";
  if (!Dictionary_GetStringByPath(dictionary, key, text, sizeof text)) return "<missing>";
  return text;
}

// Keys come back in the dictionary's own item order, which the list test compares against a fixed
// sequence. A null key pointer is recorded as an empty string.
std::vector<std::string> Keys(void* dictionary) {
  std::vector<std::string> keys;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(dictionary, &item); item != nullptr; Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(dictionary, item, &key);
    keys.push_back(key != nullptr ? key : "");
  }
  return keys;
}

// One crashed child shared by the tests that read what it left.
class CrashedChild : public ::testing::Test {
 protected:
  // Runs once for the suite: a single child crashes, and every TEST_F in the suite reads the
  // status, dump and list that child left.
  static void SetUpTestSuite() {
    // Held by pointer because the folder must live from SetUpTestSuite until TearDownTestSuite,
    // across all the tests.
    folder_ = new TestTempDir();
    std::string folder = folder_->path();
    status_ = RunChild(
        [folder] {
          // The skin value contains a space and the verbose value has no quotes. The reporter test
          // expects both to come back quoted.
          PrepareChild(folder, "host_tests --skin=\"main skin\" --verbose=3");
          // Exit status 3 marks set-up that failed before the crash. The first test prints this
          // status together with the child's standard error.
          if (!CrashReport_Init() || !Breakpad_IsInstalled()) _exit(3);
          TarnwellCrashTest_WriteThroughNull(nullptr);
        },
        folder + "/stderr.txt");
    std::vector<std::string> dumps = FilesEndingWith(folder, ".dmp");
    // id_ is set only when exactly one dump exists. Otherwise it stays empty, and each reading
    // test stops at its ASSERT_FALSE(id_.empty()).
    if (dumps.size() == 1) id_ = dumps[0];
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  // Builds folder/id plus extension, for example ".dmp" or ".json", for the dump and the list that
  // share the crash id.
  std::string Path(const std::string& extension) const { return folder_->path() + "/" + id_ + extension; }

  static TestTempDir* folder_;
  static int status_;
  static std::string id_;
};

TestTempDir* CrashedChild::folder_ = nullptr;
int CrashedChild::status_ = 0;
std::string CrashedChild::id_;

TEST_F(CrashedChild, EndsWithItsSignalAndLeavesDumpAndList) {
  // On failure the child's captured standard error is printed, to show why it did not die by a
  // signal.
  ASSERT_TRUE(WIFSIGNALED(status_)) << "status " << status_ << "\n" << TestReadFile(folder_->path() + "/stderr.txt");
  EXPECT_EQ(WTERMSIG(status_), SIGSEGV);
  // 36 characters is the length of a UUID written with hyphens, the form the crash id takes.
  ASSERT_EQ(id_.size(), 36u);
  EXPECT_TRUE(fs::exists(Path(".json")));
  // Index 14 is the UUID's version digit, and '4' marks a random UUID.
  EXPECT_EQ(id_[14], '4');
  // Both carry the crashed stack: readable by their owner only, even in a shared folder.
  for (const char* extension : {".dmp", ".json"}) {
    SCOPED_TRACE(extension);
    // The permissions must be exactly owner read and write (0600), with no group or other bits.
    EXPECT_EQ(fs::status(Path(extension)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(CrashedChild, FileRecognisesTheMinidump) {
  ASSERT_FALSE(id_.empty());
  // With -b, file prints only its description without the file name, and the description must
  // identify a minidump.
  EXPECT_NE(RunTool({"file", "-b", Path(".dmp")}).find("Mini DuMP crash report"), std::string::npos);
}

TEST_F(CrashedChild, LldbNamesTheCrashingFunction) {
  ASSERT_FALSE(id_.empty());
  // lldb loads the dump as a core file in batch mode and prints a backtrace, with each "-o"
  // command run in turn.
  std::string output = RunTool({"lldb-15", "--batch", "-o", "target create --core " + Path(".dmp"), "-o", "bt"});
  // The innermost frame is the function that crashed, found through the module's build id.
  size_t frame = output.find("frame #0:");
  // The output is attached to each failed check, to show what lldb printed when a frame cannot be
  // found.
  ASSERT_NE(frame, std::string::npos) << output;
  // Only frame #0's line is checked, so names that appear in other frames cannot satisfy the
  // checks. If no newline follows, find returns npos and substr takes the rest of the output.
  std::string line = output.substr(frame, output.find('\n', frame) - frame);
  // The match looks for the text "host_tests`" in frame #0's line, where the crashing function is
  // given with its module.
  EXPECT_NE(line.find("host_tests`"), std::string::npos) << output;
  EXPECT_NE(line.find("TarnwellCrashTest_WriteThroughNull"), std::string::npos) << output;
  // Searching the whole output confirms that the unwind reaches the suite set-up that called the
  // crashing function.
  EXPECT_NE(output.find("SetUpTestSuite"), std::string::npos) << "the stack unwinds past the crash\n" << output;
  EXPECT_NE(output.find("SIGSEGV"), std::string::npos) << output;
}

TEST_F(CrashedChild, ListHoldsQueuedEventsThenTheCrashEvent) {
  ASSERT_FALSE(id_.empty());
  void* holder = nullptr;
  void* list = LoadList(Path(".json"), &holder);
  ASSERT_NE(list, nullptr);
  int32_t count = 0;
  Dictionary_ItemGetCount(list, &count);
  // Exactly two entries are expected: the one event queued in PrepareChild, then the crash event.
  ASSERT_EQ(count, 2);
  void* queued = nullptr;
  void* crash = nullptr;
  Dictionary_GetDictionaryByIndex(list, 0, &queued);
  Dictionary_GetDictionaryByIndex(list, 1, &crash);
  EXPECT_EQ(Text(queued, "event"), "Step");
  EXPECT_EQ(Text(queued, "i"), "1");
  EXPECT_EQ(Text(queued, "analytics.channel"), "beta");
  EXPECT_EQ(Keys(crash), (std::vector<std::string>{"event", "format", "session", "appVersion", "appId", "os",
                                                   "osVersion", "analytics", "minidump"}));
  EXPECT_EQ(Text(crash, "event"), "CrashDump");
  EXPECT_EQ(Text(crash, "format"), "Native");
  // The crash event must carry the same session as the event queued before it.
  EXPECT_EQ(Text(crash, "session"), Text(queued, "session"));
  EXPECT_EQ(Text(crash, "appVersion"), "7.1.46");
  EXPECT_EQ(Text(crash, "appId"), "twl_linux64_zentra");
  EXPECT_EQ(Text(crash, "analytics.channel"), "beta");
  // Releasing the holder also frees the list and the entries taken from it.
  Dictionary_Release(&holder);
}

TEST_F(CrashedChild, MinidumpTravelsAsBase64OfTheFile) {
  ASSERT_FALSE(id_.empty());
  void* holder = nullptr;
  void* list = LoadList(Path(".json"), &holder);
  ASSERT_NE(list, nullptr);
  void* crash = nullptr;
  Dictionary_GetDictionaryByIndex(list, 1, &crash);
  const char* encoded = nullptr;
  ASSERT_TRUE(Dictionary_GetStringPtrByKey(crash, "minidump", &encoded));
  std::string dump = TestReadFile(Path(".dmp"));
  // A real minidump is well over 1000 bytes, so this guards against comparing against a stub or
  // empty file.
  ASSERT_GT(dump.size(), 1000u);
  // The buffer is the file's size plus 16 bytes of slack for the decoder. length then gives the
  // number of bytes actually decoded, and the resize trims the buffer to them.
  std::string decoded(dump.size() + 16, '\0');
  int32_t length = 0;
  ASSERT_TRUE(Base64_Decode(encoded, static_cast<int32_t>(strlen(encoded)), decoded.data(),
                            static_cast<int32_t>(decoded.size()), &length));
  decoded.resize(static_cast<size_t>(length));
  // The decoded field must equal the dump file byte for byte.
  EXPECT_EQ(decoded, dump);
  Dictionary_Release(&holder);
}

TEST_F(CrashedChild, ReporterGetsTheSwitchesOfTheCrashedProcess) {
  ASSERT_FALSE(id_.empty());
  void* holder = nullptr;
  void* list = LoadList(Path(".json"), &holder);
  ASSERT_NE(list, nullptr);
  void* crash = nullptr;
  Dictionary_GetDictionaryByIndex(list, 1, &crash);
  // Built from the crash id and the crash event's session. The switches of the crashed process
  // follow, with verbose's value quoted to "3".
  std::string expected = "--crashreport --crashid=\"" + id_ + "\" --crashsession=\"" + Text(crash, "session") +
                         "\" --skin=\"main skin\" --verbose=\"3\" --debugfileid=crash";
  std::string arguments = TestReadFile(folder_->path() + "/reporter-arguments.txt");
  // Only a prefix is compared, so anything the reporter receives after --debugfileid=crash is not
  // checked.
  EXPECT_EQ(arguments.substr(0, expected.size()), expected);
  Dictionary_Release(&holder);
}

TEST_F(CrashedChild, DumpNeverCarriesTheEnvironment) {
  ASSERT_FALSE(id_.empty());
  std::string dump = TestReadFile(Path(".dmp"));
  // The child set this variable; its value must not appear in what leaves the machine.
  EXPECT_EQ(dump.find("XDG_RUNTIME_DIR="), std::string::npos);
  // Nor any variable the process started with: those lie at the top of the main thread's stack.
  std::string environment = TestReadFile("/proc/self/environ");
  // Counts the entries that were searched for. The later EXPECT_GT makes sure the loop tested at
  // least one.
  int checked = 0;
  for (size_t start = 0; start < environment.size();) {
    size_t end = environment.find('\0', start);
    // The last entry may lack a trailing NUL; it then runs to the end of the text.
    if (end == std::string::npos) end = environment.size();
    std::string entry = environment.substr(start, end - start);
    // Entries shorter than 8 bytes are skipped, since such short strings could turn up by chance
    // among a dump's bytes.
    if (entry.size() >= 8) {
      checked++;
      EXPECT_EQ(dump.find(entry), std::string::npos) << entry;
    }
    // Steps past the NUL to the next entry. After the last entry, start goes past the end and the
    // loop stops.
    start = end + 1;
  }
  EXPECT_GT(checked, 0);
}

// ---- No handler -------------------------------------------------------------------------------

struct NoHandlerCase {
  const char* label;
  // Appended under "analytics:" by PrepareChild, so each line keeps the two-space indent.
  const char* analytics;  // more analytics configuration
};

// Each case configures analytics so that no CrashDump event could be sent.
constexpr NoHandlerCase kNoHandlerCases[] = {
    {"analytics disabled", "  enabled: false\n"},
    {"CrashDump filtered out", "  crashDump: false\n"},
    {"CrashDump excluded by pattern", "  excludeEvents: ['Crash*']\n"},
};

TEST(CrashReportInit, WithoutCrashEventsNoHandlerAndTrue) {
  for (const NoHandlerCase& c : kNoHandlerCases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own folder and child, so no case sees what another left.
    TestTempDir folder;
    int status = RunChild(
        [&] {
          PrepareChild(folder.path(), "host_tests", c.analytics);
          bool result = CrashReport_Init();
          // The braces zero-fill the struct before sigaction reads the current SIGSEGV disposition
          // into it.
          struct sigaction current {};
          sigaction(SIGSEGV, nullptr, &current);
          // Status 0 only when Init still returned true, the handler is not installed and SIGSEGV
          // keeps its default action; 4 otherwise.
          _exit(result && !Breakpad_IsInstalled() && current.sa_handler == SIG_DFL ? 0 : 4);
        },
        folder.File("stderr.txt"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(CrashReportInit, WithADebuggerAttachedNoHandlerAndTrue) {
  TestTempDir folder;
  // The pipe holds the child until the parent has attached. The child's CrashReport_Init therefore
  // runs with a tracer already present.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(ready[1]);
    char go = 0;
    // Status 5 marks a child whose read got no byte, so it never reached the initialisation.
    if (read(ready[0], &go, 1) != 1) _exit(5);
    PrepareChild(folder.path(), "host_tests");
    bool result = CrashReport_Init();
    struct sigaction current {};
    sigaction(SIGSEGV, nullptr, &current);
    _exit(result && !Breakpad_IsInstalled() && current.sa_handler == SIG_DFL ? 0 : 4);
  }
  // The parent keeps only the write end; the child closed its copy of that end before waiting.
  close(ready[0]);
  // Seizing does not stop the child: it only makes this process its debugger.
  ASSERT_EQ(ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0) << strerror(errno);
  // This byte releases the child only after PTRACE_SEIZE has succeeded.
  ASSERT_EQ(write(ready[1], "g", 1), 1);
  close(ready[1]);
  int status = 0;
  // Under a tracer, every signal the child receives first stops it and is reported through
  // waitpid. The loop ends at the first status that is not a stop.
  for (;;) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFSTOPPED(status)) break;
    // The stop's signal is passed back with PTRACE_CONT, so the child goes on as if untraced until
    // it exits.
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(WSTOPSIG(status))));
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CrashReportInit, HandlerIsRemovedAgain) {
  TestTempDir folder;
  int status = RunChild(
      [&] {
        PrepareChild(folder.path(), "host_tests");
        // Status 4 marks a failed installation. Status 6, used afterwards, marks a removal that
        // left the handler or the SIGSEGV disposition in place.
        if (!CrashReport_Init() || !Breakpad_IsInstalled()) _exit(4);
        CrashReport_Remove();
        struct sigaction current {};
        sigaction(SIGSEGV, nullptr, &current);
        _exit(!Breakpad_IsInstalled() && current.sa_handler == SIG_DFL ? 0 : 6);
      },
      folder.File("stderr.txt"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A callback that accepts every report regardless of its arguments.
bool AcceptAll(void*, const char*, const char*, bool) { return true; }

TEST(CrashHandler, InitRefusesWhatItCannotUse) {
  // static so the context's address stays valid for as long as Breakpad_Init could keep it.
  static int32_t context = 1;
  struct InitCase {
    const char* label;
    const char* directory;
    BreakpadCallback callback;
  };
  // Declared before the cases because the third case stores only its c_str() pointer, which must
  // outlive the loop.
  const std::string tooLong(2000, 'd');
  const InitCase kCases[] = {
      {"no directory", nullptr, AcceptAll},
      {"empty directory", "", AcceptAll},
      {"directory longer than a path", tooLong.c_str(), AcceptAll},
      {"no callback", "/tmp", nullptr},
  };
  for (const InitCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each invalid argument must make Init fail and leave no handler installed.
    EXPECT_FALSE(Breakpad_Init(&context, c.directory, c.callback));
    EXPECT_FALSE(Breakpad_IsInstalled());
  }
}

// ---- A handler that cannot hang -----------------------------------------------------------------

bool CallbackThatNeverReturns(void*, const char*, const char*, bool) {
  // pause only returns when a signal is handled, so this callback can be ended only by a signal
  // that stops the process.
  for (;;) pause();
}

TEST(CrashHandler, AlarmEndsAStuckCallbackWithTheCrashSignal) {
  TestTempDir folder;
  int status = RunChild(
      [&] {
        static int32_t context = 1;
        // A one-second alarm is the only way out of the stuck callback. The test requires the exit
        // to still carry SIGSEGV, not the alarm's signal.
        Breakpad_SetAlarmSeconds(1);
        if (!Breakpad_Init(&context, folder.path().c_str(), CallbackThatNeverReturns)) _exit(4);
        TarnwellCrashTest_WriteThroughNull(nullptr);
      },
      folder.File("stderr.txt"));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The dump must exist even though the callback never returned.
  EXPECT_EQ(FilesEndingWith(folder.path(), ".dmp").size(), 1u);
}

TEST(CrashHandler, CrashInsideTheCallbackStillEndsWithTheFirstSignal) {
  TestTempDir folder;
  int status = RunChild(
      [&] {
        static int32_t context = 1;
        if (!Breakpad_Init(&context, folder.path().c_str(), [](void*, const char*, const char*, bool) -> bool {
              // abort raises a second signal inside the callback, yet the child must still end
              // with the first signal, SIGSEGV.
              abort();
            }))
          _exit(4);
        TarnwellCrashTest_WriteThroughNull(nullptr);
      },
      folder.File("stderr.txt"));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(FilesEndingWith(folder.path(), ".dmp").size(), 1u);
}

struct SignalCase {
  const char* label;
  int signalNumber;
  // Code that raises the case's signal in the child.
  std::function<void()> crash;
};

TEST(CrashHandler, EverySignalLeavesADumpAndEndsWithItself) {
  const SignalCase kCases[] = {
      {"abort", SIGABRT, [] { abort(); }},
      {"trap", SIGTRAP, [] { asm volatile("int3"); }},
      {"illegal instruction", SIGILL, [] { __builtin_trap(); }},
      {"bus error sent", SIGBUS, [] { raise(SIGBUS); }},
      {"floating point error sent", SIGFPE, [] { raise(SIGFPE); }},
  };
  for (const SignalCase& c : kCases) {
    SCOPED_TRACE(c.label);
    TestTempDir folder;
    int status = RunChild(
        [&] {
          static int32_t context = 1;
          if (!Breakpad_Init(&context, folder.path().c_str(), [](void*, const char*, const char*, bool) { return true; }))
            _exit(4);
          c.crash();
          // Status 7 means the crash code returned and the process went on, instead of ending with
          // its own signal.
          _exit(7);
        },
        folder.File("stderr.txt"));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signalNumber);
    EXPECT_EQ(FilesEndingWith(folder.path(), ".dmp").size(), 1u);
  }
}

// Deep enough to run into the guard page below the stack; the handler then needs its own stack.
extern "C" __attribute__((noinline)) int TarnwellCrashTest_Recurse(int depth) {
  // The volatile frame of 1 KiB forces every call to take real stack space. Reading frame[0] after
  // the call keeps the recursion from becoming a loop.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return frame[0];  // never reached: 8 MiB of stack hold fewer frames
  return TarnwellCrashTest_Recurse(depth + 1) + frame[0];
}

TEST(CrashHandler, StackOverflowIsHandledOnTheAlternateStack) {
  TestTempDir folder;
  int status = RunChild(
      [&] {
        static int32_t context = 1;
        if (!Breakpad_Init(&context, folder.path().c_str(), [](void*, const char*, const char*, bool) { return true; }))
          _exit(4);
        // Recursion runs until the stack overflows; the handler must still write a dump and end
        // the child with SIGSEGV.
        TarnwellCrashTest_Recurse(0);
        _exit(7);
      },
      folder.File("stderr.txt"));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(FilesEndingWith(folder.path(), ".dmp").size(), 1u);
}

TEST(CrashHandler, CrashOnAnotherThreadIsReportedOnce) {
  TestTempDir folder;
  int status = RunChild(
      [&] {
        static int32_t context = 1;
        if (!Breakpad_Init(&context, folder.path().c_str(),
                           [](void*, const char*, const char*, bool written) { return written; }))
          _exit(4);
        // The crash happens on a worker thread while the main thread waits in join. Exactly one
        // dump must come of it.
        std::thread worker([] { TarnwellCrashTest_WriteThroughNull(nullptr); });
        worker.join();
        _exit(7);
      },
      folder.File("stderr.txt"));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(FilesEndingWith(folder.path(), ".dmp").size(), 1u);
}

TEST(CrashReportCallback, LockHeldElsewhereSkipsTheReportInsteadOfWaiting) {
  TestTempDir folder;
  int status = RunChild(
      [&] {
        PrepareChild(folder.path(), "host_tests");
        if (!CrashReport_Init()) _exit(4);
        // static so the capture-less thread lambda can reach it. The atomic makes the worker's
        // store visible to the main thread's polling.
        static std::atomic<bool> held{false};
        // This thread takes the report lock and never releases it, so the crash callback finds the
        // lock taken.
        std::thread holder([] {
          CrashReport_HoldLockForTest(true);
          held = true;
          for (;;) pause();
        });
        // Detached so the main thread can crash while the holder stays parked in pause.
        holder.detach();
        while (!held) usleep(1000);
        // The crash comes only after held is set, so the lock is known to be taken.
        TarnwellCrashTest_WriteThroughNull(nullptr);
      },
      folder.File("stderr.txt"));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The dump itself is still written. The list and the reporter launch, which both need the lock,
  // are skipped, and the skip is reported on standard error.
  EXPECT_EQ(FilesEndingWith(folder.path(), ".dmp").size(), 1u);
  EXPECT_TRUE(FilesEndingWith(folder.path(), ".json").empty());
  EXPECT_FALSE(fs::exists(folder.File("reporter-arguments.txt")));
  EXPECT_NE(TestReadFile(folder.File("stderr.txt")).find("Crash report skipped"), std::string::npos);
}

// ---- Sending ------------------------------------------------------------------------------------

class CrashReportSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each variable's old value, or its absence, is saved before it is pointed at the test folder.
    // TearDown then restores set and unset variables alike.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      setenv(name, folder_.path().c_str(), 1);
    }
    ASSERT_TRUE(Analytics_Init());
    Analytics_SetTimeLimit(10);
    TestWriteFile(folder_.File("report-1.dmp"), "MDMP dump bytes");
    TestWriteFile(folder_.File("report-1.json"),
                  R"([{"event":"Step","i":"1"},{"event":"CrashDump","format":"Native","minidump":"TURNUA=="}])");
  }
  void TearDown() override {
    // Analytics is disabled before it is removed, so nothing queued by a test is sent during
    // teardown.
    Analytics_SetEnabled(false);
    Analytics_Remove();
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  void Configure(const std::string& endPoint) {
    // The endpoint is quoted in the YAML because the URLs carry "?", "=" and a log path.
    std::string yaml = "analytics:\n  key: k\n  endPoint: \"" + endPoint + "\"\n";
    ASSERT_TRUE(Analytics_LoadConfigFromString(yaml.c_str()));
  }

  webtest::WebFloor floor_;
  TestTempDir folder_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(CrashReportSend, UnsentReportStaysForTheNextStart) {
  // The endpoint is a free loopback port with nothing listening on it, so the send fails.
  Configure("http://127.0.0.1:" + std::to_string(webtest::FreeLoopbackPort()) + "/track/");
  // A failed send leaves both files in place for a later start.
  EXPECT_FALSE(CrashReport_SendDump("report-1", "session-1"));
  EXPECT_TRUE(fs::exists(folder_.File("report-1.dmp")));
  EXPECT_TRUE(fs::exists(folder_.File("report-1.json")));
  // Nothing of it waits in the queue to go out later beside the kept files.
  EXPECT_EQ(Analytics_GetQueuedCount(), 0);
}

TEST_F(CrashReportSend, SentReportIsDeleted) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  std::string log = folder_.File("posts.log");
  // The server writes what it received to the log named in the query. The log has one line per
  // post, which reads "2 k" for a two-entry list sent with key k.
  Configure(server.Url("/track/?log=" + log));
  EXPECT_TRUE(CrashReport_SendDump("report-1", "session-1"));
  EXPECT_FALSE(fs::exists(folder_.File("report-1.dmp")));
  EXPECT_FALSE(fs::exists(folder_.File("report-1.json")));
  EXPECT_EQ(TestReadFile(log), "2 k\n");
}

TEST_F(CrashReportSend, UnreadableListIsDeletedWithItsDump) {
  // A list that cannot be parsed can never be sent, so both it and its dump are removed even
  // though the send fails.
  TestWriteFile(folder_.File("report-1.json"), "not json [");
  Configure("http://127.0.0.1:" + std::to_string(webtest::FreeLoopbackPort()) + "/track/");
  EXPECT_FALSE(CrashReport_SendDump("report-1", "session-1"));
  EXPECT_FALSE(fs::exists(folder_.File("report-1.dmp")));
  EXPECT_FALSE(fs::exists(folder_.File("report-1.json")));
}

// Two names in crash-id form, which SendPendingDumps treats as pending reports.
constexpr char kPendingA[] = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr char kPendingB[] = "0a1b2c3d-0000-4000-8000-00000000000b";

TEST_F(CrashReportSend, PendingReportsAreSentAtTheNextChance) {
  for (const char* id : {kPendingA, kPendingB}) {
    // Each pending report needs both files; each list holds one event.
    TestWriteFile(folder_.File(std::string(id) + ".dmp"), "MDMP");
    TestWriteFile(folder_.File(std::string(id) + ".json"),
                  std::string(R"([{"event":"CrashDump","session":"s-)") + id + R"("}])");
  }
  TestWriteFile(folder_.File("notes.json"), R"([{"event":"CrashDump"}])");  // not a crash id
  TestWriteFile(folder_.File("0a1b2c3d-0000-4000-8000-00000000000c.json"), R"([{"event":"CrashDump"}])");  // no dump

  Configure("http://127.0.0.1:" + std::to_string(webtest::FreeLoopbackPort()) + "/track/");
  // With nothing listening, no report is sent and every file stays.
  EXPECT_EQ(CrashReport_SendPendingDumps(), 0);
  EXPECT_TRUE(fs::exists(folder_.File(std::string(kPendingA) + ".json")));

  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  std::string log = folder_.File("posts.log");
  Configure(server.Url("/track/?log=" + log));
  // Once a server answers, both pending reports are sent. The file that is not named like a crash
  // id and the list without a dump are left as they were.
  EXPECT_EQ(CrashReport_SendPendingDumps(), 2);
  for (const char* id : {kPendingA, kPendingB}) {
    EXPECT_FALSE(fs::exists(folder_.File(std::string(id) + ".dmp")));
    EXPECT_FALSE(fs::exists(folder_.File(std::string(id) + ".json")));
  }
  EXPECT_TRUE(fs::exists(folder_.File("notes.json")));
  EXPECT_TRUE(fs::exists(folder_.File("0a1b2c3d-0000-4000-8000-00000000000c.json")));
  // One line for each pending report, each for a one-event list. Both lines are the same, so the
  // order of sending does not matter.
  EXPECT_EQ(TestReadFile(log), "1 k\n1 k\n");
}

// The crash-reporter role: the user's answer (or "crashautosend") decides between send and delete.
struct ReporterCase {
  const char* label;
  const char* switches;
  // The fake alert consumes these responses in order, one for each alert it shows.
  std::vector<int32_t> answers;  // alert responses: 1000 the first button (Yes), 1001 the second (No)
  // How many alerts the reporter must show.
  int32_t alerts;
  // Whether the dump and the list are still there after the reporter has run.
  bool filesRemain;
  // The exact log the server must leave; empty means nothing was posted.
  const char* posts;
};

class CrashReporterRole : public nativeuitest::NativeUIFixture {
 protected:
  void SetUp() override {
    NativeUIFixture::SetUp();
    const char* text = nullptr;
    // Saves the current command line and whether one exists at all. TearDown can then restore
    // either state.
    CommandLine_Get(&text);
    savedCommandLine_ = text != nullptr ? text : "";
    int32_t count = 0;
    char** vector = nullptr;
    hadCommandLine_ = Arguments_Get(&count, &vector) && vector != nullptr;
    // An empty saved value makes TearDown unset the variable rather than set it.
    savedTemp_ = getenv("XDG_RUNTIME_DIR") != nullptr ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    ASSERT_TRUE(Analytics_Init());
  }
  void TearDown() override {
    Analytics_SetEnabled(false);
    Analytics_Remove();
    // A line is always set again first; when none existed before, it is then removed, so the
    // process ends without one.
    SetCommandLine(savedCommandLine_.c_str());
    if (!hadCommandLine_) CommandLine_Remove();
    if (savedTemp_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", savedTemp_.c_str(), 1);
    }
    NativeUIFixture::TearDown();
  }
  webtest::WebFloor floor_;
  TestTempDir folder_;
  std::string savedCommandLine_;
  bool hadCommandLine_ = false;
  std::string savedTemp_;
};

TEST_F(CrashReporterRole, AnswerOrAutoSendDecides) {
  const ReporterCase kCases[] = {
      {"sent without asking", " --crashautosend", {}, 0, false, "2 k\n"},
      {"the user says yes", "", {1000}, 1, false, "2 k\n"},
      {"the user says no", "", {1001}, 1, false, ""},
  };
  // One server serves all cases; each case tells them apart by the log file named in its endpoint.
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  for (const ReporterCase& c : kCases) {
    SCOPED_TRACE(c.label);
    nativeuitest::Fake().alerts.clear();
    // Responses are replaced each case, so no answer is left over for a later case.
    nativeuitest::Fake().alertResponses.assign(c.answers.begin(), c.answers.end());
    // The log is named after the case's index in kCases, and it is created empty so that a case
    // with no post reads "" instead of a missing file.
    std::string log = folder_.File(std::string("posts-") + std::to_string(&c - kCases) + ".log");
    TestWriteFile(log, "");
    std::string yaml = "analytics:\n  key: k\n  endPoint: \"" + server.Url("/track/?log=" + log) + "\"\n";
    ASSERT_TRUE(Analytics_LoadConfigFromString(yaml.c_str()));
    // The report is written again for each case, because the case before deleted it.
    TestWriteFile(folder_.File("report-1.dmp"), "MDMP");
    TestWriteFile(folder_.File("report-1.json"), R"([{"event":"Step"},{"event":"CrashDump"}])");
    // c.switches starts with a space when it is not empty, so it can be appended directly.
    std::string commandLine =
        std::string("host --crashreport --crashid=\"report-1\" --crashsession=\"s-1\"") + c.switches;
    SetCommandLine(commandLine.c_str());
    EXPECT_TRUE(CrashReport_IsReporting());
    // The reporter returns true in all three cases, whether it sends the report or deletes it.
    EXPECT_TRUE(CrashReport_RunReporter());
    EXPECT_EQ(static_cast<int32_t>(nativeuitest::Fake().alerts.size()), c.alerts);
    EXPECT_EQ(fs::exists(folder_.File("report-1.dmp")), c.filesRemain);
    EXPECT_EQ(fs::exists(folder_.File("report-1.json")), c.filesRemain);
    EXPECT_EQ(TestReadFile(log), c.posts);
  }
}

TEST_F(CrashReporterRole, WithoutACrashIdNothingHappens) {
  SetCommandLine("host --crashreport");
  // --crashreport without --crashid makes the reporter return false and show no alert.
  EXPECT_FALSE(CrashReport_RunReporter());
  EXPECT_TRUE(nativeuitest::Fake().alerts.empty());
}

TEST(CrashReportFilename, DirectorySlashIdExtension) {
  TestTempDir folder;
  const char* saved = getenv("XDG_RUNTIME_DIR");
  std::string savedValue = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  char path[kCrashReportPathSize];
  // The filename joins XDG_RUNTIME_DIR, the id and the extension with a "/" before the id.
  ASSERT_TRUE(CrashReport_BuildFilename("abc", ".dmp", path, sizeof path));
  EXPECT_EQ(std::string(path), folder.path() + "/abc.dmp");
  // An 8-byte buffer cannot hold the path, so the call fails and leaves path as an empty string.
  EXPECT_FALSE(CrashReport_BuildFilename("abc", ".dmp", path, 8));
  EXPECT_STREQ(path, "");
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace

namespace {

TEST(CrashReportCallbackDeathTest, MissingIdOrContextAborts) {
  TestCore_Init();
  static int32_t context = 1;
  // Each EXPECT_DEATH runs its call in a child process. That process must die with "Pointer is
  // NULL" on its standard error, here for a null context and then for a null id.
  EXPECT_DEATH(CrashReport_ExceptionCallback(nullptr, "/tmp", "id", true), "Pointer is NULL");
  EXPECT_DEATH(CrashReport_ExceptionCallback(&context, "/tmp", nullptr, true), "Pointer is NULL");
}

}  // namespace
