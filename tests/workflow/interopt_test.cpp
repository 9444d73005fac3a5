// Tests of the InteropLoad and InteropUnload task types, run through the engine with a test library
// built twice (markers "A" and "B"): refused by the trust floor's real check while checking is on,
// loaded with its options while it is off, refused or loaded by a stand-in check that trusts exact
// bytes, the file swapped at its path after the check, both notifications on every outcome,
// missing arguments, and unloads of known and unknown libraries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/authenticate.h"
#include "core/interop.h"
#include "core/str.h"
#include "crypto/authenticate.h"
#include "engine/workflowapp.h"
#include "tests/core/test-support.h"
#include "tests/workflow/task-test-support.h"
#include "workflow/interopt.h"

namespace {

using tasktest::TaskRun;

// A signature check standing in for the trust floor's: it trusts exactly the bytes it is given,
// reads the file through the descriptor it is handed (as the real check does), and may put
// another file at the path right after reading, as an attacker racing the load would.
struct StandInCheck {
  // Stays -1 until SetSourceDescriptor hands one in. Start gives a false verdict while it is
  // negative, so a check started without a descriptor never trusts.
  int32_t descriptor = -1;
  // Set by SetSourcePath. When a swap is asked for, Start writes the other file as path + ".new"
  // beside it and renames that over this path.
  std::string path;
  // Both kept by SetCompleteCallback and handed back unchanged when Process reports the verdict.
  void* user = nullptr;
  AuthenticateAsyncCompleteFunction complete = nullptr;
  // Set by Start and cleared by the first Process after it. However often Process is pumped, each
  // Start leads to exactly one completion call.
  bool ran = false;
  bool verdict = false;
};

// Reached by the interface's lambdas through g_standIn, since a table of plain function pointers
// cannot carry captures. Each test fills it in before its run.
struct StandInSettings {
  std::string trustedBytes;
  std::string swapIn;  // empty: the file stays
  // Counts the calls to Start, so a test can tell whether any check ran at all. It stays 0 when
  // the file could not be opened.
  int starts = 0;
};
// Pointed at the fixture's settings in SetUp and cleared in TearDown. Start dereferences it
// without a test, so the interface may only run between the two.
StandInSettings* g_standIn = nullptr;

// Reads with pread from offset 0 in 64 KiB pieces until pread returns 0 or an error, so the
// descriptor's own file offset is neither used nor moved. A 150000-byte file takes reads of 65536,
// 65536 and 18928 bytes, then one that returns 0. An error ends the loop with whatever was read so
// far.
std::string ReadThrough(int32_t descriptor) {
  std::string content;
  char buffer[65536];
  for (off_t offset = 0;;) {
    ssize_t count = pread(descriptor, buffer, sizeof buffer, offset);
    if (count <= 0) return content;
    content.append(buffer, static_cast<size_t>(count));
    offset += count;
  }
}

StandInCheck* Check(void* handle) { return static_cast<StandInCheck*>(handle); }

// Every lambda is capture-free, so it converts to the plain function pointer its member holds. The
// verdict is decided in Start but delivered only from Process, as a later asynchronous completion.
// The certificate store members forward to the library's own functions.
constexpr AuthenticateAsyncInterface kStandInCheck = {
    .Create = [](void** check) { return (*check = new StandInCheck()), true; },
    .Delete = [](void** check) { return delete Check(*check), (*check = nullptr), true; },
    .SetCertStoreHandle = [](void*, void*) { return true; },
    .SetCompleteCallback =
        [](void* check, void* user, AuthenticateAsyncCompleteFunction function) {
          Check(check)->user = user;
          Check(check)->complete = function;
          return true;
        },
    .SetSourcePath = [](void* check, const char* path) { return (Check(check)->path = path), true; },
    .GetSourcePath = [](void* check, char* buffer, int32_t size) {
      // Succeeds only when String_CopyLength returns a non-negative count for the given buffer
      // size.
      return String_CopyLength(buffer, Check(check)->path.c_str(), size) >= 0;
    },
    .SetSourceDescriptor = [](void* check, int32_t descriptor) { return (Check(check)->descriptor = descriptor), true; },
    .Start =
        [](void* handle) {
          StandInCheck* check = Check(handle);
          g_standIn->starts++;
          // Trusted only if a descriptor was set and every byte read through it equals
          // trustedBytes. A single extra or differing byte gives false.
          check->verdict = check->descriptor >= 0 && ReadThrough(check->descriptor) == g_standIn->trustedBytes;
          check->ran = true;
          // The swap comes after the verdict is fixed. The bytes judged are the ones read through
          // the descriptor, while any later open of the path finds the other file.
          if (!g_standIn->swapIn.empty()) {
            // The copy is made beside the target and then renamed over it, so the path changes in
            // one step. A descriptor already open keeps referring to the file it was opened on.
            std::filesystem::path replacement = check->path + ".new";
            std::filesystem::copy_file(g_standIn->swapIn, replacement, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::rename(replacement, check->path);
          }
          return true;
        },
    .Process =
        [](void* handle) {
          StandInCheck* check = Check(handle);
          // A Process call with no pending Start, or a repeated one, reports nothing and returns
          // true.
          if (!check->ran) return true;
          check->ran = false;
          // The completion callback's result becomes Process's own result.
          return check->complete(check, check->user, check->verdict);
        },
    .CertStoreGet = [](const char* name) -> void* { return Authenticate_CertStoreGet(name); },
    .CertStoreRelease =
        [](void** store) { return Authenticate_CertStoreRelease(reinterpret_cast<CertStoreInterfaceStruct**>(store)); },
};

// Each test runs against a started workflow app, with checking turned on and fresh copies of both
// built modules in a temporary folder.
class InteropTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.started());
    // Checking is on unless a test turns it off. TearDown turns it back on so the next test starts
    // the same way.
    Authenticate_SetEnabled(true);
    libraryA_ = temp_.File("libA.so");
    libraryB_ = temp_.File("libB.so");
    // The modules are copied so a test may overwrite libraryA_ (the swap test does) without
    // touching the built files.
    std::filesystem::copy_file(TARNWELL_INTEROPT_MODULE_A, libraryA_);
    std::filesystem::copy_file(TARNWELL_INTEROPT_MODULE_B, libraryB_);
    // Must be set before any test installs kStandInCheck, because its Start reads the settings
    // through this pointer.
    g_standIn = &standIn_;
  }
  void TearDown() override {
    g_standIn = nullptr;
    Authenticate_SetEnabled(true);
  }
  void UseStandInCheck() { Authenticate_SetAsyncInterface(&kStandInCheck); }
  static std::string LoadArguments(const std::string& path, const std::string& more = "") {
    // The extra members are spliced in just before the closing brace, so they must begin with a
    // comma. LoadArguments("/t/libA.so", R"(, "timeout": 30)") gives {"name": "myLib", "path":
    // "/t/libA.so", "timeout": 30}.
    return R"({"name": "myLib", "path": ")" + path + "\"" + more + "}";
  }
  // The library's own report of its load or unload, or of an option, in the run's log.
  static int Reported(const TaskRun& run, const std::string& marker, const std::string& what) {
    // Counts log lines that contain the library's prefix and marker followed by what. With what
    // set to "option", every reported option matches.
    return run.Logged("InteroptModule " + marker + " " + what);
  }
  // Checks the last delivery of each notification for the outcome, the name and the path, and then
  // checks that each was delivered exactly once. The search is on compact JSON text, so keys and
  // values must appear without blanks.
  static void ExpectBothNotifications(const TaskRun& run, bool successful, const std::string& path) {
    const tasktest::Delivery* load = run.Last("Interop.Load");
    ASSERT_NE(load, nullptr);
    EXPECT_NE(load->info.find(std::string("\"successful\":") + (successful ? "true" : "false")), std::string::npos)
        << load->info;
    EXPECT_NE(load->info.find("\"name\":\"myLib\""), std::string::npos) << load->info;
    EXPECT_NE(load->info.find("\"path\":\"" + path + "\""), std::string::npos) << load->info;
    const tasktest::Delivery* handlers = run.Last("Workflow.RegisterTaskHandlers");
    ASSERT_NE(handlers, nullptr);
    EXPECT_NE(handlers->info.find("\"interop\":\"myLib\""), std::string::npos) << handlers->info;
    EXPECT_NE(handlers->info.find("\"canRemote\":false"), std::string::npos) << handlers->info;
    EXPECT_EQ(run.Count("Interop.Load"), 1);
    EXPECT_EQ(run.Count("Workflow.RegisterTaskHandlers"), 1);
  }

  interoptest::ScopedServices services_;
  tasktest::ScopedWorkflowApp app_;
  TestTempDir temp_;
  StandInSettings standIn_;
  std::string libraryA_;
  std::string libraryB_;
};

// With the real check on, the "Loading" line is logged before the refusal, so its count is 1
// although nothing loads.
TEST_F(InteropTaskTest, TheTrustFloorRefusesAnUnsignedLibraryWhileCheckingIsOn) {
  TaskRun run("InteropLoad", LoadArguments(libraryA_, R"(, "timeout": 30)"));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_FALSE(run.successful());
  EXPECT_EQ(run.errors(), std::vector<std::string>{kInteropErrorAuthenticate});
  EXPECT_EQ(Reported(run, "A", "load"), 0) << "a refused library is never loaded";
  EXPECT_EQ(Reported(run, "A", "option"), 0);
  EXPECT_EQ(run.Logged("Loading interop library (" + libraryA_ + ")"), 1);
  ExpectBothNotifications(run, false, libraryA_);
}

TEST_F(InteropTaskTest, LoadedWithItsOptionsWhileCheckingIsOff) {
  Authenticate_SetEnabled(false);
  // The macro makes "{count}" in the retries value expand to 7.
  WorkflowApp_AddMacro("count", "7");
  TaskRun run("InteropLoad",
              LoadArguments(libraryA_, R"(, "timeout": 30, "retries": "{count}", "fast": true, "list": [1])"));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_EQ(Reported(run, "A", "load"), 1);
  EXPECT_EQ(Reported(run, "A", "option myLib.timeout=30"), 1);
  EXPECT_EQ(Reported(run, "A", "option myLib.retries=7"), 1) << "values are expanded";
  EXPECT_EQ(Reported(run, "A", "option myLib.fast=true"), 1);
  // The task's own keys, and values without a text, are never options.
  for (const char* key : {"name", "path", "type", "list"})
    EXPECT_EQ(Reported(run, "A", std::string("option myLib.") + key + "="), 0) << key;
  ExpectBothNotifications(run, true, libraryA_);
}

// Each case runs a fresh task against the same file and changes only the bytes the check trusts.
TEST_F(InteropTaskTest, AStandInCheckDecides) {
  UseStandInCheck();
  struct CheckCase {
    const char* label;
    bool trusted;
  };
  for (const CheckCase& c : {CheckCase{"trusted bytes", true}, CheckCase{"other bytes", false}}) {
    SCOPED_TRACE(c.label);
    // For the untrusted case the trusted text is short and differs from the file, so the
    // comparison in Start fails.
    standIn_.trustedBytes = c.trusted ? TestReadFile(libraryA_) : "some other library";
    TaskRun run("InteropLoad", LoadArguments(libraryA_));
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(run.successful(), c.trusted);
    EXPECT_EQ(Reported(run, "A", "load"), c.trusted ? 1 : 0);
    if (!c.trusted) {
      EXPECT_EQ(run.errors(), std::vector<std::string>{kInteropErrorAuthenticate});
    }
    ExpectBothNotifications(run, c.trusted, libraryA_);
  }
}

// The check runs once and reads A, then B is renamed over A's path. B's content at the path after
// the run, together with A's own load report, shows that the loader used the checked descriptor
// and did not reopen the path.
TEST_F(InteropTaskTest, TheLibraryLoadedIsTheOneCheckedWhenAnotherIsPutAtItsPath) {
  UseStandInCheck();
  standIn_.trustedBytes = TestReadFile(libraryA_);
  standIn_.swapIn = libraryB_;
  TaskRun run("InteropLoad", LoadArguments(libraryA_));
  ASSERT_TRUE(run.RunToEnd());
  ASSERT_EQ(standIn_.starts, 1);
  EXPECT_EQ(TestReadFile(libraryA_), TestReadFile(libraryB_)) << "the swap happened";
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_EQ(Reported(run, "A", "load"), 1);
  EXPECT_EQ(Reported(run, "B", "load"), 0);
}

TEST_F(InteropTaskTest, TwoLibrariesLoadedOneAfterTheOtherAreBothLoaded) {
  // Both are opened and loaded through a descriptor that is closed once loaded, so the second
  // is likely opened under the number the first had.
  Authenticate_SetEnabled(false);
  TaskRun first("InteropLoad", LoadArguments(libraryA_));
  ASSERT_TRUE(first.RunToEnd());
  TaskRun second("InteropLoad", LoadArguments(libraryB_));
  ASSERT_TRUE(second.RunToEnd());
  EXPECT_TRUE(first.successful());
  EXPECT_TRUE(second.successful());
  EXPECT_EQ(Reported(first, "A", "load"), 1);
  EXPECT_EQ(Reported(second, "B", "load"), 1) << "the second file is its own library";
}

// Checking is off, so the bytes reach the loader itself, which refuses them with the load error
// rather than the authenticate error.
TEST_F(InteropTaskTest, AFileThatIsNoLibraryFailsToLoad) {
  Authenticate_SetEnabled(false);
  std::string notLibrary = temp_.File("notlib.so");
  TestWriteFile(notLibrary, "not an ELF file");
  TaskRun run("InteropLoad", LoadArguments(notLibrary));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_EQ(run.errors(), std::vector<std::string>{kInteropErrorLoad});
  ExpectBothNotifications(run, false, notLibrary);
}

// The file cannot be opened, so no check starts (starts stays 0). The refusal still carries the
// authenticate error, and both notifications still go out.
TEST_F(InteropTaskTest, AMissingFileIsRefusedWithoutACheck) {
  UseStandInCheck();
  std::string missing = temp_.File("absent.so");
  TaskRun run("InteropLoad", LoadArguments(missing));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_EQ(standIn_.starts, 0);
  EXPECT_EQ(run.errors(), std::vector<std::string>{kInteropErrorAuthenticate});
  EXPECT_EQ(run.Logged("Unable to open interop library (" + missing + ")"), 1);
  ExpectBothNotifications(run, false, missing);
}

// With no check interface installed, the load is refused with the authenticate error even though
// checking is off.
TEST_F(InteropTaskTest, WithoutAnInstalledCheckNothingLoads) {
  Authenticate_SetAsyncInterface(nullptr);
  Authenticate_SetEnabled(false);
  TaskRun run("InteropLoad", LoadArguments(libraryA_));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_EQ(run.errors(), std::vector<std::string>{kInteropErrorAuthenticate});
  EXPECT_EQ(Reported(run, "A", "load"), 0);
  ExpectBothNotifications(run, false, libraryA_);
}

struct MissingCase {
  const char* type;
  const char* arguments;
  const char* logged;
};

// In the empty case only the name is reported missing, which shows that name is checked before
// path. Both task types log the same messages.
constexpr MissingCase kMissingCases[] = {
    {"InteropLoad", R"({"path": "/x.so"})", "\"name\" argument not defined"},
    {"InteropLoad", R"({"name": "myLib"})", "\"path\" argument not defined"},
    {"InteropLoad", R"({})", "\"name\" argument not defined"},
    {"InteropUnload", R"({"path": "/x.so"})", "\"name\" argument not defined"},
    {"InteropUnload", R"({"name": "myLib"})", "\"path\" argument not defined"},
};

TEST_F(InteropTaskTest, MissingArguments) {
  for (const MissingCase& c : kMissingCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.arguments);
    TaskRun run(c.type, c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(run.errors(), std::vector<std::string>{"Task_Error_MissingArg"});
    EXPECT_EQ(run.Logged(c.logged), 1);
    // A missing argument ends the task before either interop notification is sent.
    EXPECT_EQ(run.Count("Interop.Load") + run.Count("Interop.Unload"), 0);
  }
}

TEST_F(InteropTaskTest, UnloadingAnUnknownLibraryFailsAfterItsTypesWereTakenAway) {
  // LoadArguments supplies both the name and the path the unload needs, for a file that was never
  // loaded.
  TaskRun run("InteropUnload", LoadArguments(temp_.File("never-loaded.so")));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_EQ(run.errors(), std::vector<std::string>{kInteropErrorUnload});
  int unregistered = -1;
  int unloaded = -1;
  // Only the first delivery of each name is recorded, so the order check compares first
  // occurrences.
  for (size_t index = 0; index < run.deliveries().size(); ++index) {
    const tasktest::Delivery& delivery = run.deliveries()[index];
    if (delivery.name == "Workflow.UnregisterTaskHandlers" && unregistered < 0) {
      unregistered = static_cast<int>(index);
      EXPECT_NE(delivery.info.find("\"interop\":\"myLib\""), std::string::npos) << delivery.info;
      EXPECT_NE(delivery.info.find("\"canRemote\":false"), std::string::npos) << delivery.info;
    }
    if (delivery.name == "Interop.Unload" && unloaded < 0) {
      unloaded = static_cast<int>(index);
      EXPECT_NE(delivery.info.find("\"successful\":false"), std::string::npos) << delivery.info;
    }
  }
  ASSERT_GE(unregistered, 0);
  ASSERT_GE(unloaded, 0);
  // The handlers are unregistered before the failed unload is announced.
  EXPECT_LT(unregistered, unloaded);
}

TEST_F(InteropTaskTest, ALoadedLibraryIsUnloaded) {
  Authenticate_SetEnabled(false);
  TaskRun load("InteropLoad", LoadArguments(libraryA_));
  ASSERT_TRUE(load.RunToEnd());
  ASSERT_TRUE(load.successful());
  TaskRun unload("InteropUnload", LoadArguments(libraryA_));
  ASSERT_TRUE(unload.RunToEnd());
  EXPECT_TRUE(unload.successful()) << unload.result();
  const tasktest::Delivery* unloaded = unload.Last("Interop.Unload");
  ASSERT_NE(unloaded, nullptr);
  EXPECT_NE(unloaded->info.find("\"successful\":true"), std::string::npos) << unloaded->info;
  // The interop layer finishes the unload on a later pass, on a thread of its own.
  EXPECT_TRUE(unload.PumpUntil([&] {
    Interop_Process();
    return Reported(unload, "A", "unload") == 1;
  }));
}

}  // namespace
