// The task type "SkinFileExtract" run by the engine: arguments, output into a file or a directory,
// outputs that would lead elsewhere, failures, and a task released while its run goes on.
#include "skin/skinfileextractt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/dictionary.h"
#include "engine/task.h"
#include "skin/skinfile.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/skin/skin-test-support.h"

namespace {

using enginetest::SetArguments;

// Each byte is index * 131 mod 251, so the pattern repeats every 251 bytes and uses only the
// values 0 to 250.
std::string EntryBytes(int size) {
  std::string bytes;
  for (int index = 0; index < size; ++index) bytes.push_back(static_cast<char>(index * 131 % 251));
  return bytes;
}

class SkinFileExtractTaskTest : public ::testing::Test {
 protected:
  // Every test gets the same archive, with pages/blob.bin and x:.. zipped from a source folder. It
  // is attached before the task is made and given the SkinFileExtract interface.
  void SetUp() override {
    SkinFile_Init();
    SkinFile_SetStoreReader(skintest::ReadWholeFileAsStore, skintest::ReleaseStore);
    entry_ = EntryBytes(40000);
    std::string source = temp_.File("source");
    TestWriteFile(source + "/pages/blob.bin", entry_);
    TestWriteFile(source + "/x:..", "colon");
    archive_ = temp_.File("skin.zip");
    ASSERT_EQ(TestRunProgram({"zip", "-q", "-r", archive_, "pages", "x:.."}, source), 0);
    ASSERT_TRUE(SkinFile_Attach(archive_.c_str()));
    ASSERT_TRUE(Task_Create(&task_));
    Task_SetName(task_, "extract");
    ASSERT_TRUE(Task_SetInterface(task_, &SkinFileExtractTask_INTERFACE));
  }
  // The task is released unless a test already did so; queued events are drained before the skin
  // files go.
  void TearDown() override {
    if (task_ != nullptr) Task_Release(&task_);
    enginetest::Drain();
    SkinFile_Remove();
    SkinFile_SetStoreReader(nullptr, nullptr);
  }

  // Starts the task with the arguments and runs the service pump until it completes.
  void Run(const std::string& arguments) {
    SetArguments(task_, arguments.c_str());
    ASSERT_TRUE(Task_Start(task_));
    ASSERT_TRUE(interoptest::PumpUntil([&] { return Task_IsCompleted(task_); }));
  }

  // Reads successful from the completion dictionary; false when the key is absent, since the local
  // starts false.
  bool Successful() {
    void* result = nullptr;
    Task_GetCompleteDictionaryHandle(task_, &result);
    bool successful = false;
    Dictionary_GetBooleanByKey(result, "successful", &successful);
    return successful;
  }

  // The status value for key, cut to the 1023 characters that fit, and empty when nothing is
  // copied.
  std::string Status(const char* key) {
    void* status = nullptr;
    Task_GetStatusDictionaryHandle(task_, &status);
    char text[1024] = "";
    Dictionary_GetStringByKey(status, key, text, sizeof(text));
    return text;
  }

  interoptest::ScopedServices services_;
  TestTempDir temp_;
  std::string entry_;
  std::string archive_;
  void* task_ = nullptr;
};

// The interface record ties the type name to this type's create, add-ref and release functions.
TEST_F(SkinFileExtractTaskTest, TheRecordNamesTheType) {
  EXPECT_STREQ(SkinFileExtractTask_INTERFACE.TypeName, "SkinFileExtract");
  EXPECT_EQ(SkinFileExtractTask_INTERFACE.Create, SkinFileExtractTask_Create);
  EXPECT_EQ(SkinFileExtractTask_INTERFACE.AddRef, SkinFileExtractTask_AddRef);
  EXPECT_EQ(SkinFileExtractTask_INTERFACE.Release, SkinFileExtractTask_Release);
}

TEST_F(SkinFileExtractTaskTest, IntoANamedFile) {
  std::string output = temp_.File("out/blob.copy");
  Run(R"({"path":"pages/blob.bin","outputPath":")" + output + R"("})");
  EXPECT_TRUE(Successful());
  EXPECT_TRUE(TestReadFile(output) == entry_);
  // The status echoes both arguments as they were given.
  EXPECT_EQ(Status("path"), "pages/blob.bin");
  EXPECT_EQ(Status("outputPath"), output);
}

// An existing folder as outputPath takes the entry's last path part, blob.bin, and the status
// reports the joined path.
TEST_F(SkinFileExtractTaskTest, IntoAnExistingFolderUnderTheEntrysOwnName) {
  std::string folder = temp_.File("target");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  Run(R"({"path":"pages/blob.bin","outputPath":")" + folder + R"("})");
  EXPECT_TRUE(Successful());
  EXPECT_TRUE(TestReadFile(folder + "/blob.bin") == entry_);
  EXPECT_EQ(Status("outputPath"), folder + "/blob.bin");
}

struct ArgumentCase {
  const char* label;
  const char* arguments;
  const char* error;
  const char* logged;
};

// Each case leaves out one argument and expects its own error name and log line.
constexpr ArgumentCase kArgumentCases[] = {
    {"no path", R"({"outputPath":"/tmp/never"})", "Task_Error_MissingArg", "\"path\" argument not defined"},
    {"no outputPath", R"({"path":"pages/blob.bin"})", "Task_Error_MissingArg", "\"outputPath\" argument not defined"},
};

TEST_F(SkinFileExtractTaskTest, MissingArgumentsFailTheTask) {
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh task and its own capture, so Count sees only this run's line.
    if (task_ != nullptr) Task_Release(&task_);
    Task_Create(&task_);
    Task_SetInterface(task_, &SkinFileExtractTask_INTERFACE);
    interoptest::LogCapture log;
    Run(c.arguments);
    EXPECT_FALSE(Successful());
    EXPECT_TRUE(Task_HasError(task_, c.error));
    EXPECT_EQ(log.Count(c.logged), 1);
  }
}

TEST_F(SkinFileExtractTaskTest, AMissingEntryFailsWithAccessInvalid) {
  std::string output = temp_.File("never.bin");
  Run(R"({"path":"pages/missing.bin","outputPath":")" + output + R"("})");
  EXPECT_FALSE(Successful());
  EXPECT_TRUE(Task_HasError(task_, "Platform_Error_AccessInvalid"));
  // No output is created for an entry that is not there.
  EXPECT_NE(access(output.c_str(), F_OK), 0);
}

// The output stays where the task names it: a link at that place is not followed, and an entry's
// name cannot pick a folder of its own.
TEST_F(SkinFileExtractTaskTest, TheOutputIsNeverReachedThroughALink) {
  std::string elsewhere = temp_.File("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  TestWriteFile(elsewhere + "/blob.bin", "precious");
  std::string linkToFolder = temp_.File("link-to-folder");
  std::string linkToFile = temp_.File("link-to-file");
  ASSERT_EQ(symlink(elsewhere.c_str(), linkToFolder.c_str()), 0);
  ASSERT_EQ(symlink((elsewhere + "/blob.bin").c_str(), linkToFile.c_str()), 0);
  // A link to a folder and a link to a file are each refused with AccessInvalid, on a fresh task
  // each time.
  for (const std::string& output : {linkToFolder, linkToFile}) {
    SCOPED_TRACE(output);
    if (task_ != nullptr) Task_Release(&task_);
    Task_Create(&task_);
    Task_SetInterface(task_, &SkinFileExtractTask_INTERFACE);
    Run(R"({"path":"pages/blob.bin","outputPath":")" + output + R"("})");
    EXPECT_FALSE(Successful());
    EXPECT_TRUE(Task_HasError(task_, "Platform_Error_AccessInvalid"));
  }
  // Neither refusal wrote through a link: the file behind both links keeps its text.
  EXPECT_EQ(TestReadFile(elsewhere + "/blob.bin"), "precious");
}

TEST_F(SkinFileExtractTaskTest, AnEntryNameThatLeavesTheFolderIsRefused) {
  std::string parent = temp_.File("parent");
  std::string folder = parent + "/target";
  ASSERT_EQ(TestRunProgram({"mkdir", "-p", folder}), 0);
  interoptest::LogCapture log;
  // The log names this entry as having no file name to extract under, and the task fails with
  // InvalidArg.
  Run(R"({"path":"x:..","outputPath":")" + folder + R"("})");
  EXPECT_FALSE(Successful());
  EXPECT_TRUE(Task_HasError(task_, "Task_Error_InvalidArg"));
  EXPECT_EQ(log.Count("Entry has no file name to extract under (x:..)"), 1);
  int status = -1;
  // find lists every regular file under parent, not just under target, so an empty list with
  // status 0 shows nothing was written beside the folder either.
  EXPECT_EQ(TestRunProgramOutput({"find", parent, "-type", "f"}, &status), "");
  EXPECT_EQ(status, 0);
}

TEST_F(SkinFileExtractTaskTest, AnOutputPathTooLongIsRefusedNotCut) {
  // An output path over 1100 characters long is refused with InvalidArg rather than cut to fit.
  std::string output = temp_.File(std::string(1100, 'o'));
  Run(R"({"path":"pages/blob.bin","outputPath":")" + output + R"("})");
  EXPECT_FALSE(Successful());
  EXPECT_TRUE(Task_HasError(task_, "Task_Error_InvalidArg"));
}

TEST_F(SkinFileExtractTaskTest, ATaskReleasedDuringItsRunStopsIt) {
  std::string output = temp_.File("partial.bin");
  SetArguments(task_, (R"({"path":"pages/blob.bin","outputPath":")" + output + R"("})").c_str());
  void* typeObject = nullptr;
  // The interface object's id is taken before the start, so its release can be checked once the
  // task is gone.
  ASSERT_TRUE(Task_GetInterfaceHandle(task_, &typeObject));
  std::string typeId = skintest::IdOf(typeObject);
  Task_Start(task_);
  // Passes of the pump until the run has begun: the output holds its first piece.
  ASSERT_TRUE(interoptest::PumpUntil([&] { return !TestReadFile(output).empty(); }));
  // The run must still be going when the task is released.
  ASSERT_FALSE(Task_IsCompleted(task_));
  Task_Release(&task_);
  // After the release, the type object's id no longer converts to an object.
  EXPECT_EQ(Class_ConvertFromInstanceId(typeId.c_str()), nullptr);
  // Further passes reach neither the released type object nor its extractor.
  for (int pass = 0; pass < 10; ++pass) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
  // The output stays shorter than the entry, so no piece was written after the release.
  EXPECT_LT(TestReadFile(output).size(), entry_.size());
}

}  // namespace
