// TWL.TextFileWriter: writing from the start of a file, the cut at close, a new file and its
// folders, calls without an open file, a second open, and the script methods.
#include "skin/textfilewriter.h"

#include <gtest/gtest.h>

#include <string>

#include "skin/_textfilewriter.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/skin/skin-test-support.h"

namespace {

using skintest::Call;

// Each test gets a fresh writer and its own temporary folder. TearDown releases the writer only if
// a test has not already done so.
class TextFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TextFileWriter_Create(&writer_)); }
  void TearDown() override {
    if (writer_ != nullptr) TextFileWriter_Release(&writer_);
  }

  interoptest::ScopedServices services_;
  TestTempDir temp_;
  void* writer_ = nullptr;
};

// Open keeps the contents, and Write overwrites from offset 0, giving "abc3456789". Close then
// cuts the file at the end of what was written, leaving only "abc".
TEST_F(TextFileWriterTest, AbcOverTenBytesLeavesThreeBytes) {
  std::string path = temp_.File("ten.txt");
  TestWriteFile(path, "0123456789");
  ASSERT_TRUE(TextFileWriter_Open(writer_, path.c_str()));
  EXPECT_EQ(TestReadFile(path), "0123456789") << "opening does not empty the file";
  int32_t written = 0;
  EXPECT_TRUE(TextFileWriter_Write(writer_, "abc", &written));
  EXPECT_EQ(written, 3);
  EXPECT_EQ(TestReadFile(path), "abc3456789") << "written from the start";
  EXPECT_TRUE(TextFileWriter_Close(writer_));
  EXPECT_EQ(TestReadFile(path), "abc");
}

// The missing folders are created by Open. The written count reports only the last write: 6 for
// "second", and 0 for an empty string.
TEST_F(TextFileWriterTest, AMissingFileIsCreatedWithItsFolders) {
  std::string path = temp_.File("new/folder/text.txt");
  ASSERT_TRUE(TextFileWriter_Open(writer_, path.c_str()));
  int32_t written = 0;
  TextFileWriter_Write(writer_, "first ", &written);
  TextFileWriter_Write(writer_, "second", &written);
  EXPECT_EQ(written, 6);
  TextFileWriter_Write(writer_, "", &written);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(TextFileWriter_Close(writer_));
  EXPECT_EQ(TestReadFile(path), "first second");
}

// Written starts at -1 so the test can see that a failed Write still sets it to 0. An empty path
// is refused by Open.
TEST_F(TextFileWriterTest, WithoutAnOpenFileNothingIsWritten) {
  int32_t written = -1;
  EXPECT_FALSE(TextFileWriter_Write(writer_, "lost", &written));
  EXPECT_EQ(written, 0);
  EXPECT_FALSE(TextFileWriter_Close(writer_));
  EXPECT_FALSE(TextFileWriter_Open(writer_, ""));
}

// Opening a second file applies the same cut as Close to the first, so "0123456789" with "ab"
// written becomes "ab".
TEST_F(TextFileWriterTest, ASecondOpenClosesTheFirstFileAsCloseDoes) {
  std::string first = temp_.File("first.txt");
  std::string second = temp_.File("second.txt");
  TestWriteFile(first, "0123456789");
  int32_t written = 0;
  ASSERT_TRUE(TextFileWriter_Open(writer_, first.c_str()));
  TextFileWriter_Write(writer_, "ab", &written);
  ASSERT_TRUE(TextFileWriter_Open(writer_, second.c_str()));
  TextFileWriter_Write(writer_, "cd", &written);
  TextFileWriter_Close(writer_);
  EXPECT_EQ(TestReadFile(first), "ab");
  EXPECT_EQ(TestReadFile(second), "cd");
}

TEST_F(TextFileWriterTest, ScriptMethodsByName) {
  std::string path = temp_.File("script.txt");
  TestWriteFile(path, "0123456789");
  struct Case {
    const char* label;
    std::string request;
    bool dispatched;
    const char* returnValue;
  };
  // The rows share one writer and run in order. A number as the write value is not dispatched, so
  // the file ends up holding only "abc".
  const Case cases[] = {
      {"write before open", R"({"method":"write","value":"x"})", true, "0"},
      {"close before open", R"({"method":"close"})", true, "false"},
      {"open", R"({"method":"open","path":")" + path + R"("})", true, "true"},
      {"write", R"({"method":"write","value":"abc"})", true, "3"},
      {"write a number", R"({"method":"write","value":3})", false, "0"},
      {"close", R"({"method":"close"})", true, "true"},
      {"open without its argument", R"({"method":"open"})", false, "false"},
      {"unknown method", R"({"method":"append"})", false, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    skintest::Answer answer = Call(TextFileWriter_Invoke, writer_, c.request);
    EXPECT_EQ(answer.dispatched, c.dispatched);
    EXPECT_EQ(answer.value, c.returnValue);
  }
  EXPECT_EQ(TestReadFile(path), "abc");
}

// The instance id must convert back to the very pointer that Create returned.
TEST_F(TextFileWriterTest, CreatedTracked) {
  char id[kInstanceIdSize] = "";
  TextFileWriter_GetInstanceId(writer_, id, sizeof(id));
  EXPECT_EQ(Class_ConvertFromInstanceId(id), writer_);
}

}  // namespace
