// Tests of the zip library's OS stream on File: open modes and their errors, reads to the end,
// seeking and telling, injected read and write errors, and the interface table.
#include "core/minizip-ng/mz_strm_os_core.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/unittest.h"
#include "tests/core/test-support.h"

namespace {

// Reads in binary mode so the checks see exactly the bytes the stream wrote.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the data is on disk once the statement ends.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class OsStreamTest : public ::testing::Test {
 protected:
  // Each test gets a fresh stream, which TearDown deletes through its address. TearDown also calls
  // UnitTest_Remove after every test, whether or not the test called UnitTest_Init.
  void SetUp() override {
    TestCore_Init();
    stream_ = mz_stream_os_create();
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    mz_stream_os_delete(&stream_);
    UnitTest_Remove();
  }
  void* stream_ = nullptr;
  TestTempDir directory_;
};

// A failed open leaves the stream closed, so is_open, read and write all return MZ_OPEN_ERROR. The
// error code from the failed open stays readable.
TEST_F(OsStreamTest, ReadingAMissingFileIsAnOpenErrorWithTheMissingFileCode) {
  EXPECT_EQ(mz_stream_os_open(stream_, directory_.File("missing.zip").c_str(), MZ_OPEN_MODE_READ), MZ_OPEN_ERROR);
  EXPECT_EQ(mz_stream_os_error(stream_), 100002);
  EXPECT_EQ(mz_stream_os_is_open(stream_), MZ_OPEN_ERROR);
  char buffer[4];
  EXPECT_EQ(mz_stream_os_read(stream_, buffer, sizeof(buffer)), MZ_OPEN_ERROR);
  EXPECT_EQ(mz_stream_os_write(stream_, buffer, sizeof(buffer)), MZ_OPEN_ERROR);
}

// CREATE replaces the old 11 bytes with the 3 written, and APPEND writes after what is already
// there. APPEND on a missing file fails without creating it.
TEST_F(OsStreamTest, CreateEmptiesAndAppendNeedsAnExistingFile) {
  std::string path = directory_.File("archive.zip");
  WriteAll(path, "old content");
  ASSERT_EQ(mz_stream_os_open(stream_, path.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE), MZ_OK);
  EXPECT_EQ(mz_stream_os_is_open(stream_), MZ_OK);
  EXPECT_EQ(mz_stream_os_write(stream_, "new", 3), 3);
  EXPECT_EQ(mz_stream_os_close(stream_), MZ_OK);
  EXPECT_EQ(ReadAll(path), "new");

  ASSERT_EQ(mz_stream_os_open(stream_, path.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_APPEND), MZ_OK);
  EXPECT_EQ(mz_stream_os_write(stream_, "+more", 5), 5);
  mz_stream_os_close(stream_);
  EXPECT_EQ(ReadAll(path), "new+more");

  std::string missing = directory_.File("none.zip");
  EXPECT_EQ(mz_stream_os_open(stream_, missing.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_APPEND), MZ_OPEN_ERROR);
  EXPECT_EQ(mz_stream_os_error(stream_), 100002);
  EXPECT_FALSE(std::ifstream(missing).good());
}

// Neither deep nor er exists before the open.
TEST_F(OsStreamTest, CreateMakesMissingParentFolders) {
  std::string path = directory_.File("deep/er/out.zip");
  ASSERT_EQ(mz_stream_os_open(stream_, path.c_str(), MZ_OPEN_MODE_READWRITE | MZ_OPEN_MODE_CREATE), MZ_OK);
  mz_stream_os_close(stream_);
  EXPECT_TRUE(std::ifstream(path).good());
}

// A null path, WRITE with neither CREATE nor APPEND, and a zero mode are all rejected.
TEST_F(OsStreamTest, ModesWithoutReadAppendOrCreateAreParameterErrors) {
  EXPECT_EQ(mz_stream_os_open(stream_, nullptr, MZ_OPEN_MODE_READ), MZ_PARAM_ERROR);
  EXPECT_EQ(mz_stream_os_open(stream_, directory_.File("a").c_str(), MZ_OPEN_MODE_WRITE), MZ_PARAM_ERROR);
  EXPECT_EQ(mz_stream_os_open(stream_, directory_.File("a").c_str(), 0), MZ_PARAM_ERROR);
}

// Position trace: reading 4 bytes gives 4, seeking +2 from the current position gives 6, and
// seeking -3 from the end of 10 bytes gives 7. Reading three bytes reaches 10, and the next read
// returns 0. Origin 3 fails and leaves the position at 10, and a seek before the start fails with
// its own error code.
TEST_F(OsStreamTest, ReadsEndWithZeroAndSeekingFollowsTheOrigins) {
  std::string path = directory_.File("data.bin");
  WriteAll(path, "0123456789");
  ASSERT_EQ(mz_stream_os_open(stream_, path.c_str(), MZ_OPEN_MODE_READ), MZ_OK);
  char buffer[16] = {};
  EXPECT_EQ(mz_stream_os_read(stream_, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(mz_stream_os_tell(stream_), 4);
  EXPECT_EQ(mz_stream_os_seek(stream_, 2, MZ_SEEK_CUR), MZ_OK);
  EXPECT_EQ(mz_stream_os_tell(stream_), 6);
  EXPECT_EQ(mz_stream_os_seek(stream_, -3, MZ_SEEK_END), MZ_OK);
  EXPECT_EQ(mz_stream_os_read(stream_, buffer, sizeof(buffer)), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(mz_stream_os_read(stream_, buffer, sizeof(buffer)), 0);  // the end is no error
  EXPECT_EQ(mz_stream_os_seek(stream_, 1, 3), MZ_SEEK_ERROR);
  EXPECT_EQ(mz_stream_os_tell(stream_), 10);  // untouched
  EXPECT_EQ(mz_stream_os_seek(stream_, -20, MZ_SEEK_SET), MZ_SEEK_ERROR);
  EXPECT_EQ(mz_stream_os_error(stream_), 100022);
  EXPECT_EQ(mz_stream_os_seek(stream_, 1, MZ_SEEK_SET), MZ_OK);
  EXPECT_EQ(mz_stream_os_read(stream_, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "12");
  EXPECT_EQ(mz_stream_os_close(stream_), MZ_OK);
  // A closed stream has no position to report.
  EXPECT_EQ(mz_stream_os_tell(stream_), MZ_TELL_ERROR);
}

// Errors are injected by name pattern, with a star covering the folder. Here the rule added with
// false makes the read fail and the one added with true makes the write fail, while both opens
// succeed. Each failure's code becomes the stream error.
TEST_F(OsStreamTest, InjectedErrorsAreKeptAsTheStreamError) {
  ASSERT_TRUE(UnitTest_Init());
  ASSERT_TRUE(UnitTest_AddFileError("*/broken.zip", false, 100005));
  ASSERT_TRUE(UnitTest_AddFileError("*/full.zip", true, 100028));
  std::string broken = directory_.File("broken.zip");
  WriteAll(broken, "data");
  ASSERT_EQ(mz_stream_os_open(stream_, broken.c_str(), MZ_OPEN_MODE_READ), MZ_OK);
  char buffer[4];
  EXPECT_EQ(mz_stream_os_read(stream_, buffer, sizeof(buffer)), MZ_READ_ERROR);
  EXPECT_EQ(mz_stream_os_error(stream_), 100005);
  mz_stream_os_close(stream_);
  ASSERT_EQ(mz_stream_os_open(stream_, directory_.File("full.zip").c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE),
            MZ_OK);
  EXPECT_EQ(mz_stream_os_write(stream_, "abc", 3), MZ_WRITE_ERROR);
  EXPECT_EQ(mz_stream_os_error(stream_), 100028);
}

// Checks every slot of the shared table, that create fills in the stream header with this table
// and no base stream, and that destroy clears the caller's pointer.
TEST(OsStreamInterface, TableHoldsTheOperationsInSlotOrder) {
  const mz_stream_vtbl* table = mz_stream_os_get_interface();
  ASSERT_EQ(table, &mz_stream_os_vtbl);
  EXPECT_EQ(table->open, &mz_stream_os_open);
  EXPECT_EQ(table->is_open, &mz_stream_os_is_open);
  EXPECT_EQ(table->read, &mz_stream_os_read);
  EXPECT_EQ(table->write, &mz_stream_os_write);
  EXPECT_EQ(table->tell, &mz_stream_os_tell);
  EXPECT_EQ(table->seek, &mz_stream_os_seek);
  EXPECT_EQ(table->close, &mz_stream_os_close);
  EXPECT_EQ(table->error, &mz_stream_os_error);
  EXPECT_EQ(table->create, &mz_stream_os_create);
  EXPECT_EQ(table->destroy, &mz_stream_os_delete);
  EXPECT_EQ(table->get_prop_int64, nullptr);
  EXPECT_EQ(table->set_prop_int64, nullptr);
  void* stream = table->create();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(static_cast<mz_stream*>(stream)->vtbl, table);
  EXPECT_EQ(static_cast<mz_stream*>(stream)->base, nullptr);
  table->destroy(&stream);
  EXPECT_EQ(stream, nullptr);
  mz_stream_os_delete(&stream);  // a cleared pointer is fine
}

}  // namespace
