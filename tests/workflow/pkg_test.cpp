// The installer-package task driven through a workflow with a fake installer that records the
// words /bin/sh handed it and prints an installer transcript: progress and phase lines reach the
// task's status, a failed transcript fails the task, and the log file follows "logOnlyErrors".
#include "workflow/linux/pkg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/workflow/program-test-support.h"

namespace {

using procs69::Quote;

constexpr const char* kSuccessTranscript =
    "installer: Package name is Product\n"
    "installer:PHASE:Preparing for installation\n"
    "installer:%12\n"
    "installer:phase:Validating packages\n"
    "installer:%42.5\n"
    "installer: The installer was successful.\n";

constexpr const char* kFailedTranscript =
    "installer: Package name is Product\n"
    "installer:PHASE:Preparing for installation\n"
    "installer: Error - the package is damaged\n"
    "installer: The install failed.\n";

class PackageTaskTest : public procs69::TaskTypeTest {
 protected:
  void SetUp() override {
    procs69::TaskTypeTest::SetUp();
    // The fake installer lives in the test folder, and Configure points the task type's installer
    // tool at it. Tests that reconfigure it afterwards override this.
    installer_ = folder_.File("installer");
    Configure(R"({"installer": {"tool": )" + Quote(installer_) + "}}");
    // The package name contains a space, so each word check also shows the path arrives as one
    // word.
    package_ = folder_.File("Product 1.2.pkg");
  }
  // The fake prints the transcript and exits with the status.
  void Installer(const std::string& transcript, int status) {
    TestWriteFile(folder_.File("transcript"), transcript);
    // The script writes each argument it receives as "[word]" on its own line into "words". It
    // then prints the transcript file and exits with the given status, so tests can check the
    // exact argument list and drive success or failure.
    procs69::WriteScript(installer_, "#!/bin/sh\n"
                                     "for word in \"$@\"; do printf '[%s]\\n' \"$word\"; done > " +
                                         folder_.File("words") + "\ncat " + folder_.File("transcript") +
                                         "\nexit " + std::to_string(status) + "\n");
  }

  TestTempDir folder_;
  std::string installer_;
  std::string package_;
};

TEST_F(PackageTaskTest, ProgressAndPhaseFollowTheTranscript) {
  Installer(kSuccessTranscript, 0);
  Load(R"({"install": {"type": "PKG", "path": )" + Quote(package_) + "}}");
  interoptest::LogCapture log;
  ASSERT_TRUE(Run("install"));
  EXPECT_TRUE(ended_["install"].successful) << ended_["install"].errors;
  const std::string& status = ended_["install"].status;
  // An "installer:%42.5" line is read as a percentage and divided by 100, giving progress 0.425.
  // The last phase line sets the status text whether it starts with "PHASE:" or "phase:".
  EXPECT_NE(status.find(R"("progress":0.425)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("status":"Validating packages")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("exitCode":0)"), std::string::npos) << status;
  // With no "target", the installer is given "/" after -target. The fixed words -pkg, the package,
  // -target, the target and -verboseR always come first.
  EXPECT_EQ(TestReadFile(folder_.File("words")), "[-pkg]\n[" + package_ + "]\n[-target]\n[/]\n[-verboseR]\n");
  EXPECT_EQ(log.Count("Installer " + package_ + " -> /"), 1);
  EXPECT_EQ(log.Count("Installed (0)"), 1);
}

TEST_F(PackageTaskTest, FurtherArgumentsAndTheTargetAreWordsOfTheirOwn) {
  Installer(kSuccessTranscript, 0);
  Load(R"({"install": {"type": "PKG", "path": )" + Quote(package_) +
       R"(, "target": "/Volumes/Other Disk", "arguments": ["-allowUntrusted", "$(id) it's"]}})");
  ASSERT_TRUE(Run("install"));
  EXPECT_TRUE(ended_["install"].successful) << ended_["install"].errors;
  // Extra arguments follow the fixed words. Spaces, $(...) and quotes each pass through as one
  // literal word, not expanded by the shell.
  EXPECT_EQ(TestReadFile(folder_.File("words")), "[-pkg]\n[" + package_ +
                                                     "]\n[-target]\n[/Volumes/Other Disk]\n[-verboseR]\n"
                                                     "[-allowUntrusted]\n[$(id) it's]\n");
}

struct FailureCase {
  const char* label;
  const char* transcript;
  int status;
  const char* extra;  // more arguments of the task
  const char* errors;
};

// A failed transcript fails the task even when the installer exits with 0. Without a map, the
// error is Launch_Error_UnknownCode. errorOutputMap matches text in the transcript, and errorMap
// keys on the exit code as a string.
const FailureCase kFailureCases[] = {
    {"failed transcript and status", kFailedTranscript, 1, "", "Launch_Error_UnknownCode"},
    {"failed transcript with status 0", kFailedTranscript, 0, "", "Launch_Error_UnknownCode"},
    {"mapped output", kFailedTranscript, 1, R"(, "errorOutputMap": {"package is damaged": "PKG_Error_Damaged"})",
     "PKG_Error_Damaged"},
    {"mapped code", kFailedTranscript, 1, R"(, "errorMap": {"1": "PKG_Error_Failed"})", "PKG_Error_Failed"},
};

TEST_F(PackageTaskTest, AFailedTranscriptFailsTheTask) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.label);
    // Each case rewrites the fake installer and reloads the workflow, so no case sees the previous
    // case's script or task.
    Installer(c.transcript, c.status);
    Load(R"({"install": {"type": "PKG", "path": )" + Quote(package_) + c.extra + "}}");
    ASSERT_TRUE(Run("install"));
    EXPECT_FALSE(ended_["install"].successful);
    EXPECT_EQ(ended_["install"].errors, c.errors);
  }
}

struct LogCase {
  const char* label;
  bool succeed;
  const char* onlyErrors;  // the argument's JSON, or null
  bool written;
};

// The log file is skipped only when logOnlyErrors is true and the install succeeded. A missing or
// false setting always writes it.
constexpr LogCase kLogCases[] = {
    {"success", true, nullptr, true},
    {"success, only errors", true, "true", false},
    {"failure, only errors", false, "true", true},
    {"success, only errors false", true, "false", true},
};

TEST_F(PackageTaskTest, TheLogFileFollowsLogOnlyErrors) {
  for (const LogCase& c : kLogCases) {
    SCOPED_TRACE(c.label);
    std::string logFile = folder_.File("install.log");
    // The log file is removed first, so an earlier case's file cannot satisfy this case's
    // existence check.
    std::filesystem::remove(logFile);
    Installer(c.succeed ? kSuccessTranscript : kFailedTranscript, c.succeed ? 0 : 1);
    std::string onlyErrors = c.onlyErrors != nullptr ? std::string(R"(, "logOnlyErrors": )") + c.onlyErrors : "";
    Load(R"({"install": {"type": "PKG", "path": )" + Quote(package_) + R"(, "logFilename": )" + Quote(logFile) +
         onlyErrors + "}}");
    ASSERT_TRUE(Run("install"));
    EXPECT_EQ(ended_["install"].successful, c.succeed);
    ASSERT_EQ(std::filesystem::exists(logFile), c.written);
    if (c.written) {
      // The log file holds exactly the installer's transcript output.
      EXPECT_EQ(TestReadFile(logFile), c.succeed ? kSuccessTranscript : kFailedTranscript);
    }
  }
}

TEST_F(PackageTaskTest, WithoutPathTheTaskFails) {
  Installer(kSuccessTranscript, 0);
  Load(R"({"install": {"type": "PKG"}})");
  ASSERT_TRUE(Run("install"));
  EXPECT_EQ(ended_["install"].errors, "Task_Error_MissingArg");
  // No "words" file means the installer was never launched once the path was found missing.
  EXPECT_FALSE(std::filesystem::exists(folder_.File("words")));
}

TEST_F(PackageTaskTest, AnInstallerThatIsNotThereFails) {
  Configure(R"({"installer": {"tool": "/nonexistent/installer"}})");
  Load(R"({"install": {"type": "PKG", "path": )" + Quote(package_) + "}}");
  ASSERT_TRUE(Run("install"));
  EXPECT_FALSE(ended_["install"].successful);
  EXPECT_EQ(ended_["install"].errors, "Launch_Error_UnknownCode") << "the shell reports 127, no success text";
}

}  // namespace
