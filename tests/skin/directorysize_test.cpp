// TWL.DirectorySize: the allocated size of a generated tree against du, paths that give no walk,
// a second start during a walk, stop and a later start, release during a walk, script methods.
#include "skin/directorysize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "skin/_directorysize.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/skin/skin-test-support.h"

namespace {

using skintest::DispatchCase;
using skintest::Recorder;

// Fixture that gives each test one measurer. Its log lines go into lines_ and its notifications go
// to a recorder keyed by its instance id. TearDown releases whatever is still held and drains the
// engine.
class DirectorySizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If creation fails, measurer_ stays null and TearDown's guard skips the release.
    ASSERT_TRUE(DirectorySize_Create(&measurer_));
    // Registered before any Start, so messages logged by a refused or empty Start are already in
    // lines_ when Logged searches them.
    DirectorySize_SetLogCallback(measurer_, &lines_, TestCollectLogLine);
    // Keyed by the measurer's id, so only this object's notifications are recorded. Names() joins
    // them with spaces, as in "Start Complete".
    recorder_ = std::make_unique<Recorder>("DirectorySize", skintest::IdOf(measurer_));
  }
  void TearDown() override {
    // The order is recorder first, then the measurer, then Drain, which runs whatever work the
    // release left queued.
    recorder_.reset();
    // Null when a test released the measurer itself, because Release clears the handle.
    if (measurer_ != nullptr) DirectorySize_Release(&measurer_);
    enginetest::Drain();
  }

  // Files of several sizes over three levels, an empty folder and a sparse file, whose allocated
  // size is far below its length.
  std::string MakeTree() {
    // The tree lives in the fixture's temporary folder. Only files count: the empty folder and the
    // directories add nothing to either measure.
    std::string root = temp_.File("tree");
    TestWriteFile(root + "/one-byte.txt", "x");
    TestWriteFile(root + "/empty.txt", "");
    TestWriteFile(root + "/sub/five-thousand.bin", std::string(5000, 'b'));
    TestWriteFile(root + "/sub/deeper/seventy-thousand.bin", std::string(70000, 'c'));
    // Holds no file, so it puts no entry in du's list and nothing into either total.
    std::filesystem::create_directories(root + "/sub/nothing");
    // The file is created write-only with mode 0600. The open descriptor is checked on the next
    // line, but the test goes on either way.
    int sparse = open((root + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(sparse, 0);
    // One byte at offset 4 * 1024 * 1024 = 4194304 makes the length 4194305 while only the written
    // block is allocated. This is what makes allocated differ from apparent.
    EXPECT_EQ(pwrite(sparse, "z", 1, 4 * 1024 * 1024), 1);
    close(sparse);
    return root;
  }

  // True as soon as any collected line contains the piece as a substring.
  bool Logged(const std::string& piece) const {
    for (const std::string& line : lines_)
      if (line.find(piece) != std::string::npos) return true;
    return false;
  }

  // Counts are cumulative since the recorder was last cleared. A loop that starts one walk per
  // pass must therefore ask for 1, then 2, and so on.
  bool PumpUntilComplete(int count) {
    return interoptest::PumpUntil([&] { return recorder_->Count("Complete") >= count; });
  }

  // Builds the exact text that LastInfo is compared with. For example, (0, false) gives
  // {"size":0,"successful":false}. Key order and the missing spaces matter because the comparison
  // is a string compare.
  static std::string CompleteInfo(int64_t size, bool successful) {
    return "{\"size\":" + std::to_string(size) + ",\"successful\":" + (successful ? "true" : "false") + "}";
  }

  interoptest::ScopedServices services_;
  TestTempDir temp_;
  // Null until SetUp creates it, and null again after a test releases it.
  void* measurer_ = nullptr;
  // Cleared per case in the no-walk test, so Logged sees only that case's lines.
  std::vector<std::string> lines_;
  std::unique_ptr<Recorder> recorder_;
};

// du's own count of the space the tree's files take (directories left out, as the measure does),
// and the sum of their lengths.
void MeasureWithDu(const std::string& root, int64_t* allocated, int64_t* apparent) {
  // Paths separated by NUL bytes, the form that du's --files0-from reads.
  std::string list;
  *apparent = 0;
  // Walks every level below root. Each file's length is added to apparent as it is listed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Directories are skipped, so du totals only file blocks, matching a measure that counts files
    // only.
    if (entry.is_directory()) continue;
    list += entry.path().string() + '\0';
    *apparent += static_cast<int64_t>(entry.file_size());
  }
  // Written beside the tree rather than inside it, so the list file is neither walked nor
  // measured.
  std::string listFile = root + ".list";
  TestWriteFile(listFile, list);
  int status = -1;
  // -B1 reports bytes and -c adds a final total line.
  std::string output = TestRunProgramOutput({"du", "-B1", "-c", "--files0-from=" + listFile}, &status);
  ASSERT_EQ(status, 0) << output;
  // Searching back from size() - 2 skips the trailing newline and finds the newline that ends the
  // line before the last. In "4096\t/a\n8192\ttotal\n" that gives the total line.
  size_t lastLine = output.rfind('\n', output.size() - 2);
  // npos means du printed a single line, which is then taken whole. stoll below reads only the
  // leading digits, for example 8192 from "8192\ttotal\n".
  std::string total = output.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
  // Guards against taking a per-file line for the total.
  ASSERT_NE(total.find("total"), std::string::npos) << output;
  *allocated = std::stoll(total);
}

TEST_F(DirectorySizeTest, ATreeMeasuresWhatDuCountsAllocated) {
  std::string root = MakeTree();
  int64_t allocated = 0;
  int64_t apparent = 0;
  MeasureWithDu(root, &allocated, &apparent);
  // If the two sums were equal, a measure that added file lengths would also pass. The sparse file
  // rules that out.
  ASSERT_NE(allocated, apparent) << "the tree tells the two measures apart";
  DirectorySize_SetPath(measurer_, root.c_str());
  ASSERT_TRUE(DirectorySize_Start(measurer_));
  // Start is announced during the call; Complete only comes once the pump runs.
  EXPECT_EQ(recorder_->Names(), "Start");
  ASSERT_TRUE(PumpUntilComplete(1));
  EXPECT_EQ(recorder_->Names(), "Start Complete");
  // The reported size must equal du's allocated total, not the apparent sum.
  EXPECT_EQ(recorder_->LastInfo("Complete"), CompleteInfo(allocated, true));
}

TEST_F(DirectorySizeTest, APathWithTrailingSlashesIsTheSameTree) {
  std::string root = MakeTree();
  int64_t allocated = 0;
  int64_t apparent = 0;
  MeasureWithDu(root, &allocated, &apparent);
  // Two trailing slashes must give the same total as the bare path.
  DirectorySize_SetPath(measurer_, (root + "//").c_str());
  DirectorySize_Start(measurer_);
  ASSERT_TRUE(PumpUntilComplete(1));
  EXPECT_EQ(recorder_->LastInfo("Complete"), CompleteInfo(allocated, true));
}

struct NoWalkCase {
  const char* label;
  const char* path;  // relative to the temporary folder; "" is the empty path
  const char* logged;
  const char* names;  // notifications once the walk (if any) is over
};

// Empty and missing paths complete without a Start notification. A plain file is announced with
// Start first, so it is rejected only after the walk has begun.
constexpr NoWalkCase kNoWalkCases[] = {
    {"empty path", "", "Path is empty.", "Complete"},
    {"missing path", "missing/folder", "Directory  does not exist (", "Complete"},
    {"a plain file", "plain.txt", "Is not a directory (", "Start Complete"},
};

TEST_F(DirectorySizeTest, PathsThatHoldNoDirectoryCompleteWithNothing) {
  // 9000 bytes, yet the completion still reports size 0 because the path is not a directory.
  TestWriteFile(temp_.File("plain.txt"), std::string(9000, 'p'));
  for (const NoWalkCase& c : kNoWalkCases) {
    SCOPED_TRACE(c.label);
    // Clearing per case resets Names, the Complete count and the log, so PumpUntilComplete(1) and
    // Logged see this case alone.
    recorder_->Clear();
    lines_.clear();
    // An empty path stays empty instead of becoming the temporary folder itself.
    std::string path = c.path[0] == 0 ? "" : temp_.File(c.path);
    DirectorySize_SetPath(measurer_, path.c_str());
    // Start returns true even though no walk takes place.
    EXPECT_TRUE(DirectorySize_Start(measurer_));
    ASSERT_TRUE(PumpUntilComplete(1));
    EXPECT_EQ(recorder_->Names(), c.names);
    EXPECT_EQ(recorder_->LastInfo("Complete"), CompleteInfo(0, false));
    EXPECT_TRUE(Logged(c.logged));
  }
}

TEST_F(DirectorySizeTest, AnEmptyPathCompletesAtOnce) {
  // No path was ever set. The completion is recorded during Start itself, before any pump.
  EXPECT_TRUE(DirectorySize_Start(measurer_));
  EXPECT_EQ(recorder_->Names(), "Complete") << "without a pass of the pump";
  EXPECT_EQ(recorder_->LastInfo("Complete"), CompleteInfo(0, false));
}

TEST_F(DirectorySizeTest, ASecondStartDuringAWalkIsIgnored) {
  DirectorySize_SetPath(measurer_, MakeTree().c_str());
  DirectorySize_Start(measurer_);
  // The walk's completion waits on the main queue until the pump runs, so it is still in progress.
  EXPECT_TRUE(DirectorySize_Start(measurer_));
  // The refusal is only logged: Start still returns true and no second Start is announced.
  EXPECT_TRUE(Logged("Trying to start an already in progress instance"));
  ASSERT_TRUE(PumpUntilComplete(1));
  // Runs any remaining queued work, so a second completion would show up in Names.
  enginetest::Drain();
  EXPECT_EQ(recorder_->Names(), "Start Complete");
}

// Stop raises the cancel flag for good: the stopped walk announces nothing, and a walk started
// later ends at once with nothing counted, however large the tree.
TEST_F(DirectorySizeTest, AfterStopAStartCompletesEmptyAndUnsuccessful) {
  DirectorySize_SetPath(measurer_, MakeTree().c_str());
  DirectorySize_Start(measurer_);
  // Stop is called while the walk is still in progress.
  EXPECT_TRUE(DirectorySize_Stop(measurer_));
  enginetest::Drain();
  EXPECT_EQ(recorder_->Names(), "Start") << "a stopped walk has no completion";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    // Each later Start is announced and completes on the pump, but with nothing counted.
    EXPECT_TRUE(DirectorySize_Start(measurer_));
    ASSERT_TRUE(PumpUntilComplete(run));
    EXPECT_EQ(recorder_->LastInfo("Complete"), CompleteInfo(0, false));
    // The flag is up already: this stop neither joins nor drops anything.
    EXPECT_TRUE(DirectorySize_Stop(measurer_));
  }
  // One Start from the stopped walk, then Start Complete for each of the two later runs.
  EXPECT_EQ(recorder_->Names(), "Start Start Complete Start Complete");
}

TEST_F(DirectorySizeTest, StopWithoutAWalkDoesNothing) {
  // With no walk running, Stop leaves the later walk able to measure the tree.
  EXPECT_TRUE(DirectorySize_Stop(measurer_));
  DirectorySize_SetPath(measurer_, MakeTree().c_str());
  DirectorySize_Start(measurer_);
  ASSERT_TRUE(PumpUntilComplete(1));
  EXPECT_NE(recorder_->LastInfo("Complete"), CompleteInfo(0, false)) << "the flag was not raised";
}

TEST_F(DirectorySizeTest, ReleasingDuringAWalkWaitsForItAndAnnouncesNothing) {
  DirectorySize_SetPath(measurer_, MakeTree().c_str());
  DirectorySize_Start(measurer_);
  // Released while the walk is still in progress.
  DirectorySize_Release(&measurer_);
  // Release clears the caller's handle, which also lets TearDown skip its own release.
  EXPECT_EQ(measurer_, nullptr);
  enginetest::Drain();
  // Even after draining, the released walk has produced no Complete.
  EXPECT_EQ(recorder_->Names(), "Start");
}

TEST_F(DirectorySizeTest, APathThatDoesNotFitIsRefusedNotCut) {
  DirectorySize_SetPath(measurer_, "/kept");
  // A path of kDirectorySizePathSize characters needs one byte more than the buffer holds for its
  // NUL, so SetPath refuses it.
  EXPECT_FALSE(DirectorySize_SetPath(measurer_, std::string(kDirectorySizePathSize, 'd').c_str()));
  // The refused path leaves the earlier one in place rather than a truncated copy.
  EXPECT_STREQ(DirectorySize_GetPathPtr(measurer_), "/kept");
}

// Rows run in order against the one measurer, so getPath reads back what setPath set. setPath with
// its argument missing, or with a list instead of a string, returns false.
constexpr DispatchCase kDispatchCases[] = {
    {"set the path", R"({"method":"setPath","path":"/nowhere/at/all"})", true, "true"},
    {"read it back", R"({"method":"getPath"})", true, "\"/nowhere/at/all\""},
    {"start", R"({"method":"start"})", true, "true"},
    {"stop", R"({"method":"stop"})", true, "true"},
    {"set without its argument", R"({"method":"setPath"})", false, "false"},
    {"set with a list", R"({"method":"setPath","path":[1]})", false, "false"},
    {"unknown method", R"({"method":"measure"})", false, "<none>"},
};

TEST_F(DirectorySizeTest, ScriptMethodsByName) {
  skintest::ExpectDispatches(DirectorySize_Invoke, measurer_, kDispatchCases);
  EXPECT_EQ(recorder_->LastInfo("Complete"), CompleteInfo(0, false)) << "the start found no such path";
}

}  // namespace
