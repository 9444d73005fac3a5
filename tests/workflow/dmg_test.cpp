// Disk-image task types driven through a workflow with a fake disk-image tool that records the
// words /bin/sh handed it and prints hdiutil's transcripts: the attach line word for word, the
// mount point from the target or the image's digest, the exit status after the end mark through
// "errorMap", the "mounted" step followed by a forced eject, failures kept through that eject, and
// hostile image paths and targets.
#include "workflow/linux/dmg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/hash.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/workflow/program-test-support.h"

namespace {

using procs69::Quote;

// Each test drives the disk-image types through a workflow whose diskImage tool is a shell script
// in a temporary folder.
class DiskImageTaskTest : public procs69::TaskTypeTest {
 protected:
  void SetUp() override {
    procs69::TaskTypeTest::SetUp();
    tool_ = folder_.File("hdiutil");
    // The script appends "---" and each of its words as "[word]" to the calls file; for attach it
    // prints a device line ending in its fourth word, the mount point after "-mountpoint", and
    // exits with the number in attach-status, or 0 when that file is absent.
    procs69::WriteScript(tool_, "#!/bin/sh\n"
                                "{ echo ---; for word in \"$@\"; do printf '[%s]\\n' \"$word\"; done; } >> " +
                                    folder_.File("calls") +
                                    "\n"
                                    "case $1 in\n"
                                    "attach) echo \"/dev/disk4   Apple_HFS   $4\"\n"
                                    "  exit $(cat " +
                                    folder_.File("attach-status") +
                                    " 2>/dev/null || echo 0) ;;\n"
                                    "eject) echo '\"disk4\" ejected.' ;;\n"
                                    "esac\n");
    volumes_ = folder_.File("Volumes");
    // Points the task types at the fake tool and at a Volumes folder inside the temporary folder,
    // so no real volume is touched.
    Configure(R"({"diskImage": {"tool": )" + Quote(tool_) + R"(, "volumesDirectory": )" + Quote(volumes_) + "}}");
    // The blank in the image name checks that the path stays one word on its way to the tool.
    image_ = folder_.File("my image.dmg");
  }
  // The words of each call of the tool, a call's words joined as "[word]" lines.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    // No calls file means the tool never ran, giving an empty list.
    if (!std::filesystem::exists(folder_.File("calls"))) return calls;
    std::string text = TestReadFile(folder_.File("calls"));
    size_t at = 0;
    // Splits on each "---" line; "---\n[attach]\n[x]\n---\n[eject]\n" gives "[attach]\n[x]\n" and
    // "[eject]\n", the last part running to the end of the file.
    while ((at = text.find("---\n", at)) != std::string::npos) {
      size_t next = text.find("---\n", at + 4);
      calls.push_back(text.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4));
      at = at + 4;
    }
    return calls;
  }
  static std::string Words(std::initializer_list<std::string> words) {
    std::string joined;
    // {"eject", "p"} becomes "[eject]\n[p]\n", the shape Calls() returns for one call.
    for (const std::string& word : words) joined += "[" + word + "]\n";
    return joined;
  }

  TestTempDir folder_;
  std::string tool_;
  std::string volumes_;
  std::string image_;
};

TEST_F(DiskImageTaskTest, TheAttachLineReachesTheToolWordForWord) {
  Load(R"({"mount": {"type": "DMGMount", "path": )" + Quote(image_) + R"(, "target": "Product"}})");
  interoptest::LogCapture log;
  ASSERT_TRUE(Run("mount"));
  EXPECT_TRUE(ended_["mount"].successful) << ended_["mount"].errors;
  // With a target the mount point is the target under the volumes folder, with a trailing slash.
  std::string mountPoint = volumes_ + "/Product/";
  EXPECT_EQ(log.Count("Hdiutil args - '" + tool_ + "' attach '" + image_ + "' -mountpoint '" + mountPoint +
                      "' -nobrowse"),
            1);
  EXPECT_EQ(log.Count("Hdiutil mounting - " + mountPoint), 1);
  EXPECT_EQ(log.Count("Hdiutil mount exitcode 0"), 1);
  EXPECT_EQ(Calls(), std::vector<std::string>{Words({"attach", image_, "-mountpoint", mountPoint, "-nobrowse"})});
}

TEST_F(DiskImageTaskTest, WithoutTargetTheMountPointIsTheDigestOfThePath) {
  Load(R"({"mount": {"type": "DMGMount", "path": )" + Quote(image_) + "}}");
  ASSERT_TRUE(Run("mount"));
  // 40 hex characters of SHA-1 plus the terminating null.
  char digest[41] = "";
  Hash_QuickString(&SHA1_INTERFACE, image_.c_str(), static_cast<int32_t>(image_.size()), digest, sizeof(digest));
  ASSERT_EQ(strlen(digest), 40u);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0], Words({"attach", image_, "-mountpoint", volumes_ + "/" + digest + "/", "-nobrowse"}));
}

struct ExitCase {
  const char* label;
  const char* errorMap;  // the argument's JSON, or null
  const char* error;
};

// A map that leaves the code out still fails the attach: the image is not attached.
constexpr ExitCase kExitCases[] = {
    {"default id", nullptr, "DiskImage_Error_Mount"},
    {"mapped", R"({"3": "DiskImage_Error_Corrupt"})", "DiskImage_Error_Corrupt"},
    {"map without the code", R"({"4": "DiskImage_Error_Corrupt"})", "DiskImage_Error_Mount"},
};

TEST_F(DiskImageTaskTest, TheStatusAfterTheMarkGoesThroughErrorMap) {
  // Written once for all cases; the fake tool still prints its device line before exiting with 3,
  // which the task logs as output.
  TestWriteFile(folder_.File("attach-status"), "3");
  for (const ExitCase& c : kExitCases) {
    SCOPED_TRACE(c.label);
    std::string map = c.errorMap != nullptr ? std::string(R"(, "errorMap": )") + c.errorMap : "";
    Load(R"({"mount": {"type": "DMGMount", "path": )" + Quote(image_) + map + "}}");
    interoptest::LogCapture log;
    ASSERT_TRUE(Run("mount"));
    EXPECT_EQ(log.Count("Hdiutil mount exitcode 3"), 1);
    EXPECT_EQ(log.Count("Hdiutil output: /dev/disk4"), 1);
    EXPECT_EQ(ended_["mount"].errors, c.error);
    EXPECT_FALSE(ended_["mount"].successful);
  }
}

TEST_F(DiskImageTaskTest, MountedRunsTheStepThenEjectsWithForce) {
  // "mounted" names the step to run while the image is attached; the eject that follows names the
  // image path, not the mount point.
  Load(R"({"mount": {"type": "DMGMount", "path": )" + Quote(image_) +
       R"(, "target": "Product", "mounted": "inside"}, "inside": {"type": "Record"}})");
  ASSERT_TRUE(Run("mount"));
  EXPECT_TRUE(ended_["mount"].successful) << ended_["mount"].errors;
  ASSERT_EQ(steps_.size(), 1u);
  EXPECT_EQ(steps_[0].name, "inside");
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         Words({"attach", image_, "-mountpoint", volumes_ + "/Product/", "-nobrowse"}),
                         Words({"eject", image_, "-force"}),
                     }));
}

struct KeptFailureCase {
  const char* label;
  const char* attachStatus;
  const char* step;
  const char* errors;
};

// One case fails at the attach, the other in the mounted step; in both the task's errors stay
// those of the failure and the eject still runs as the second call.
constexpr KeptFailureCase kKeptFailureCases[] = {
    {"failed attach", "3", R"({"type": "Record"})", "DiskImage_Error_Mount"},
    {"failed step", "0", R"({"type": "Record", "fail": true})", "Record_Error_Failed"},
};

TEST_F(DiskImageTaskTest, AFailureIsKeptThroughTheEject) {
  for (const KeptFailureCase& c : kKeptFailureCases) {
    SCOPED_TRACE(c.label);
    // The calls file is cleared per case so the count of two covers only this run.
    std::filesystem::remove(folder_.File("calls"));
    TestWriteFile(folder_.File("attach-status"), c.attachStatus);
    Load(R"({"mount": {"type": "DMGMount", "path": )" + Quote(image_) +
         R"(, "target": "Product", "mounted": "inside"}, "inside": )" + c.step + "}");
    ASSERT_TRUE(Run("mount"));
    EXPECT_FALSE(ended_["mount"].successful);
    EXPECT_EQ(ended_["mount"].errors, c.errors);
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[1], Words({"eject", image_, "-force"})) << "the image is ejected all the same";
  }
}

TEST_F(DiskImageTaskTest, UnmountEjectsWithForce) {
  Load(R"({"unmount": {"type": "DMGUnmount", "path": )" + Quote(volumes_ + "/Product") + "}}");
  ASSERT_TRUE(Run("unmount"));
  EXPECT_TRUE(ended_["unmount"].successful) << ended_["unmount"].errors;
  // The path reaches the eject exactly as given, without the trailing slash a mount point gets.
  EXPECT_EQ(Calls(), std::vector<std::string>{Words({"eject", volumes_ + "/Product", "-force"})});
}

TEST_F(DiskImageTaskTest, HostileImagePathsReachTheToolAsOneWord) {
  // Names built from quotes, command substitution, backticks and shell separators; each must reach
  // the tool as a single word, and none may create the pwned file.
  const std::string paths[] = {
      folder_.File("it's.dmg"),
      folder_.File("say \"hi\".dmg"),
      folder_.File("$(touch " + folder_.File("pwned") + ").dmg"),
      folder_.File("`touch " + folder_.File("pwned") + "`;&|.dmg"),
      folder_.File("'; touch " + folder_.File("pwned") + "; '.dmg"),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::filesystem::remove(folder_.File("calls"));
    Load(R"({"mount": {"type": "DMGMount", "path": )" + Quote(path) + R"(, "target": "Product"}})");
    ASSERT_TRUE(Run("mount"));
    EXPECT_TRUE(ended_["mount"].successful) << ended_["mount"].errors;
    EXPECT_EQ(Calls(), std::vector<std::string>{Words({"attach", path, "-mountpoint", volumes_ + "/Product/",
                                                        "-nobrowse"})});
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.File("pwned")));
}

TEST_F(DiskImageTaskTest, ATargetThatLeavesTheVolumesFolderIsRefused) {
  // Besides ".." forms, "a/b", "/abs", "." and even "x..y" are refused before any mount point is
  // built.
  for (const char* target : {"..", "../../etc", "a/b", "/abs", ".", "x..y"}) {
    SCOPED_TRACE(target);
    Load(R"({"mount": {"type": "DMGMount", "path": )" + Quote(image_) + R"(, "target": )" + Quote(target) + "}}");
    ASSERT_TRUE(Run("mount"));
    EXPECT_EQ(ended_["mount"].errors, "Task_Error_InvalidArg");
  }
  // The calls file is kept across the loop, so an empty list shows that no target ran the tool.
  EXPECT_TRUE(Calls().empty()) << "the tool never ran";
}

TEST_F(DiskImageTaskTest, WithoutPathTheTaskFails) {
  Load(R"({"mount": {"type": "DMGMount", "mounted": "inside"}, "inside": {"type": "Record"}})");
  ASSERT_TRUE(Run("mount"));
  // Without a path the task fails with a missing argument and its mounted step never runs.
  EXPECT_EQ(ended_["mount"].errors, "Task_Error_MissingArg");
  EXPECT_TRUE(steps_.empty());
}

}  // namespace
