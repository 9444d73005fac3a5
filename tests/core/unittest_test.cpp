// Tests of the fault-injection registry: file errors, host resolves and retry pauses.
#include "core/unittest.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/core/test-support.h"

namespace {

// The fixture initialises the test core before each test and calls UnitTest_Remove after each one,
// so entries, delays and sleep counts from one test do not reach the next. The first test shows
// that Remove returns true even when nothing was installed.
class UnitTestRegistry : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  void TearDown() override { UnitTest_Remove(); }
};

// Before UnitTest_Init, a lookup reports no match and leaves its output untouched, and the adders
// and the retry-delay setter return false. Remove and ResetHostResolves still return true, while
// ResetFileErrors returns false.
TEST_F(UnitTestRegistry, NothingInstalledFindsNothing) {
  int32_t error = 77;
  EXPECT_FALSE(UnitTest_GetFileError("/any/path", false, &error));
  EXPECT_EQ(error, 77);
  EXPECT_EQ(UnitTest_GetHostResolveList(), nullptr);
  EXPECT_FALSE(UnitTest_AddFileError("*", false, 5));
  EXPECT_FALSE(UnitTest_ResetFileErrors());
  EXPECT_FALSE(UnitTest_AddHostResolve("a:80", "127.0.0.1"));
  EXPECT_TRUE(UnitTest_Remove());
  EXPECT_TRUE(UnitTest_ResetHostResolves());
  EXPECT_FALSE(UnitTest_SetRetryDelay(0));
}

TEST_F(UnitTestRegistry, FirstMatchingEntryOfTheDirectionWins) {
  ASSERT_TRUE(UnitTest_Init());
  ASSERT_TRUE(UnitTest_AddFileError("*/DATA/*.bin", true, 100028));
  ASSERT_TRUE(UnitTest_AddFileError("*/data/*", false, 100005));
  ASSERT_TRUE(UnitTest_AddFileError("*.bin", false, 100013));
  int32_t error = 0;
  ASSERT_TRUE(UnitTest_GetFileError("/tmp/data/x.bin", false, &error));
  EXPECT_EQ(error, 100005);
  ASSERT_TRUE(UnitTest_GetFileError("/tmp/data/x.bin", true, &error));
  EXPECT_EQ(error, 100028);
  ASSERT_TRUE(UnitTest_GetFileError("/tmp/other/y.BIN", false, &error));
  EXPECT_EQ(error, 100013);
  error = 1;
  // No write entry matches a path outside "data", so the lookup fails and the output keeps its old
  // value of 1.
  EXPECT_FALSE(UnitTest_GetFileError("/tmp/other/y.bin", true, &error));
  EXPECT_EQ(error, 1);
  ASSERT_TRUE(UnitTest_ResetFileErrors());
  EXPECT_FALSE(UnitTest_GetFileError("/tmp/data/x.bin", false, &error));
}

TEST_F(UnitTestRegistry, SecondInitFailsAndKeepsEntries) {
  ASSERT_TRUE(UnitTest_Init());
  ASSERT_TRUE(UnitTest_AddFileError("*", false, 100005));
  // A second Init fails but does not clear the registry, so the entry added before it still
  // answers the lookup.
  EXPECT_FALSE(UnitTest_Init());
  int32_t error = 0;
  EXPECT_TRUE(UnitTest_GetFileError("/x", false, &error));
  EXPECT_EQ(error, 100005);
}

TEST_F(UnitTestRegistry, HostResolvesJoinWithColonAndAreCut) {
  ASSERT_TRUE(UnitTest_Init());
  EXPECT_EQ(UnitTest_GetHostResolveList(), nullptr);
  ASSERT_TRUE(UnitTest_AddHostResolve("example.com:443", "127.0.0.1"));
  ASSERT_TRUE(UnitTest_AddHostResolve(std::string(300, 'h').c_str(), "10.0.0.1"));
  curl_slist* list = UnitTest_GetHostResolveList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "example.com:443:127.0.0.1");
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(std::string(list->next->data), std::string(255, 'h'));
  EXPECT_TRUE(UnitTest_ResetHostResolves());
  EXPECT_EQ(UnitTest_GetHostResolveList(), nullptr);
}

TEST_F(UnitTestRegistry, RetryPausesAreCountedAndShortened) {
  // A pause taken before Init is not counted.
  UnitTest_RetrySleep(0);
  EXPECT_EQ(UnitTest_GetRetrySleepCount(), 0);
  ASSERT_TRUE(UnitTest_Init());
  ASSERT_TRUE(UnitTest_SetRetryDelay(0));
  UnitTest_RetrySleep(1000);
  UnitTest_RetrySleep(1000);
  EXPECT_EQ(UnitTest_GetRetrySleepCount(), 2);
  // Remove clears the sleep count along with the registry.
  ASSERT_TRUE(UnitTest_Remove());
  EXPECT_EQ(UnitTest_GetRetrySleepCount(), 0);
}

}  // namespace
