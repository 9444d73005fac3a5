// Tests of the memory stream: growth and sizing, reads and writes at their bounds, queue use,
// borrowed pointers, locking, transactions and the abort texts.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/memstream.h"
#include "tests/core/test-support.h"

namespace {

// Each test gets a fresh stream from SetUp, and TearDown deletes it, so a test only has to free
// the extra streams it creates itself.
class MemoryStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(MemoryStream_Create(&stream_));
  }
  void TearDown() override {
    if (stream_ != nullptr) MemoryStream_Delete(&stream_);
  }
  // Reads the whole used region with ReadAt from offset 0, so the current position is left alone;
  // the tests check Position right after calling this.
  std::string Contents() {
    std::string bytes(MemoryStream_GetUsed(stream_), '\0');
    int32_t count = 0;
    MemoryStream_ReadAt(stream_, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &count);
    return bytes;
  }
  // Starts at -1, so a Tell that fails to set the value shows up as -1 rather than as a valid
  // position.
  int64_t Position() {
    int64_t position = -1;
    MemoryStream_Tell(stream_, &position);
    return position;
  }
  MemoryStream stream_ = nullptr;
};

TEST_F(MemoryStreamTest, NewStreamAndAutoGrow) {
  // A new stream holds no buffer, so it reports closed with nothing used.
  EXPECT_FALSE(MemoryStream_IsOpen(stream_));
  EXPECT_EQ(MemoryStream_GetUsed(stream_), 0);
  int32_t count = -1;
  // Without auto-grow there is no buffer to write into, so the write fails and still sets count to
  // 0.
  EXPECT_FALSE(MemoryStream_Write(stream_, "hello", 5, &count));
  EXPECT_EQ(count, 0);
  MemoryStream_SetAutoGrow(stream_, true);
  bool on = false;
  MemoryStream_GetAutoGrow(stream_, &on);
  EXPECT_TRUE(on);
  // The first grown write allocates 4096 bytes even for 5 bytes of data, and that makes the stream
  // open.
  EXPECT_TRUE(MemoryStream_Write(stream_, "hello", 5, &count));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(MemoryStream_GetSize(stream_), 4096);
  EXPECT_EQ(MemoryStream_GetCapacity(stream_), 4096);
  EXPECT_TRUE(MemoryStream_IsOpen(stream_));
  EXPECT_FALSE(MemoryStream_Write(stream_, "x", 0, &count)) << "a length of 0";
}

// Each step is applied to the same stream in order, so the expected capacity depends on the steps
// before it.
TEST_F(MemoryStreamTest, SizingTable) {
  struct Step {
    int32_t maxCapacity;
    int32_t size;
    int32_t capacity;
    int32_t resultSize;
  };
  // Growing from 1000 to 2000 gives a capacity of 3000. The later, smaller sizes keep that
  // capacity while the size follows the request.
  const Step steps[] = {{0, 1000, 1000, 1000}, {0, 2000, 3000, 2000}, {0, 2500, 3000, 2500}, {0, 100, 3000, 100}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    MemoryStream_SetMaxCapacity(stream_, step.maxCapacity);
    EXPECT_TRUE(MemoryStream_Size(stream_, step.size, true, false));
    EXPECT_EQ(MemoryStream_GetCapacity(stream_), step.capacity);
    EXPECT_EQ(MemoryStream_GetSize(stream_), step.resultSize);
  }
  MemoryStream capped = nullptr;
  MemoryStream_Create(&capped);
  MemoryStream_Size(capped, 1000, true, false);
  // With a maximum of 2500, a request for 2000 that would otherwise get 3000 (as in step two) is
  // held to 2500.
  MemoryStream_SetMaxCapacity(capped, 2500);
  MemoryStream_Size(capped, 2000, true, false);
  EXPECT_EQ(MemoryStream_GetCapacity(capped), 2500);
  EXPECT_EQ(MemoryStream_GetSize(capped), 2000);
  // Sizing to 0 frees the buffer, so the stream reports closed with capacity 0.
  MemoryStream_Size(capped, 0, true, false);
  EXPECT_FALSE(MemoryStream_IsOpen(capped));
  EXPECT_EQ(MemoryStream_GetCapacity(capped), 0);
  MemoryStream_Delete(&capped);
}

TEST_F(MemoryStreamTest, SizingKeepsOrDropsData) {
  MemoryStream_SetAutoGrow(stream_, true);
  int32_t count = 0;
  MemoryStream_Write(stream_, "abcdefgh", 8, &count);
  // With the third argument true, the first 5 bytes survive, and the position of 8 is cut back to
  // the new end at 5.
  MemoryStream_Size(stream_, 5, true, false);
  EXPECT_EQ(Contents(), "abcde");
  EXPECT_EQ(Position(), 5);
  MemoryStream_Size(stream_, 10000, true, true);
  EXPECT_EQ(Contents(), "abcde") << "a forced new buffer keeps the data";
  EXPECT_EQ(Position(), 5);
  // With the third argument false, the data go, and used and position both drop to 0.
  MemoryStream_Size(stream_, 10, false, false);
  EXPECT_EQ(MemoryStream_GetUsed(stream_), 0);
  EXPECT_EQ(Position(), 0);
}

TEST_F(MemoryStreamTest, AutoGrowStopsAtMaximum) {
  MemoryStream_SetAutoGrow(stream_, true);
  // 30 puts of 50000 would be 1,500,000 bytes. The maximum of 0x100000 lets through 20 whole
  // chunks and then part of the 21st, so the total equals the maximum exactly.
  MemoryStream_SetMaxCapacity(stream_, 0x100000);
  std::vector<char> chunk(50000, 'q');
  int32_t total = 0;
  for (int round = 0; round < 30; round++) {
    int32_t count = 0;
    MemoryStream_Put(stream_, chunk.data(), static_cast<int32_t>(chunk.size()), &count);
    total += count;
  }
  EXPECT_EQ(total, 0x100000);
  EXPECT_EQ(MemoryStream_GetUsed(stream_), 0x100000);
  EXPECT_EQ(MemoryStream_GetCapacity(stream_), 0x100000);
  EXPECT_EQ(MemoryStream_GetAvailableCapacity(stream_), 0);
  int32_t count = -1;
  // Once full, a further put fails and reports 0 bytes.
  EXPECT_FALSE(MemoryStream_Put(stream_, "x", 1, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(MemoryStreamTest, PutWriteSeekReadBounds) {
  MemoryStream_SetAutoGrow(stream_, true);
  int32_t count = 0;
  // Put appends at the end of the used data, but Write works at the position, so the two calls
  // that follow overwrite from offset 0.
  MemoryStream_Put(stream_, "hello", 5, &count);
  EXPECT_EQ(Position(), 0) << "Put keeps the position";
  MemoryStream_Write(stream_, "HE", 2, &count);
  EXPECT_EQ(Contents(), "HEllo");
  EXPECT_EQ(MemoryStream_GetUsed(stream_), 5);
  // Starting at position 2, the write overwrites three bytes and extends the used length from 5 to
  // 7.
  MemoryStream_Write(stream_, "LLO!!", 5, &count);
  EXPECT_EQ(Contents(), "HELLO!!");
  struct SeekCase {
    int64_t offset;
    int32_t origin;
    bool result;
    int64_t position;
  };
  // Each case starts from the position left by the one before. Origin 0 counts from the start, 1
  // from the current position, 2 from the end. A failed seek leaves the position as it was, and an
  // unknown origin (5) fails.
  const SeekCase seeks[] = {{10, 0, false, 7}, {99, 2, true, 7}, {0, 0, true, 0}, {-1, 1, false, 0},
                            {3, 1, true, 3},   {7, 0, true, 7},  {1, 1, false, 7}, {0, 5, false, 7}};
  for (const SeekCase& c : seeks) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(MemoryStream_Seek(stream_, c.offset, c.origin), c.result);
    EXPECT_EQ(Position(), c.position);
  }
  char buffer[16] = {};
  EXPECT_FALSE(MemoryStream_Read(stream_, buffer, 4, &count)) << "at the end";
  EXPECT_EQ(count, 0);
  MemoryStream_Seek(stream_, 5, 0);
  // Peek copies only the 2 bytes between position 5 and the end, and it does not move the
  // position.
  EXPECT_TRUE(MemoryStream_Peek(stream_, buffer, 10, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Position(), 5);
  EXPECT_TRUE(MemoryStream_Read(stream_, buffer, 10, &count));
  EXPECT_EQ(std::string(buffer, count), "!!");
  EXPECT_EQ(Position(), 7);
  EXPECT_TRUE(MemoryStream_ReadAt(stream_, 1, buffer, 3, &count));
  EXPECT_EQ(std::string(buffer, count), "ELL");
  // Offset 7 equals the used length, so there is nothing to read there, and a negative offset is
  // refused too.
  EXPECT_FALSE(MemoryStream_ReadAt(stream_, 7, buffer, 3, &count));
  EXPECT_FALSE(MemoryStream_ReadAt(stream_, -1, buffer, 3, &count));
  int64_t length = 0;
  EXPECT_TRUE(MemoryStream_Length(stream_, &length));
  EXPECT_EQ(length, 7);
}

TEST_F(MemoryStreamTest, QueueUse) {
  MemoryStream_SetAutoGrow(stream_, true);
  int32_t count = 0;
  MemoryStream_Put(stream_, "abcdef", 6, &count);
  // A null buffer makes Get drop the bytes from the front without copying them.
  EXPECT_TRUE(MemoryStream_Get(stream_, nullptr, 3, &count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Contents(), "def");
  char buffer[8] = {};
  EXPECT_TRUE(MemoryStream_Get(stream_, buffer, 2, &count));
  EXPECT_EQ(std::string(buffer, count), "de");
  EXPECT_EQ(Contents(), "f");
  // Asking for more than is held returns just the 1 byte left. The next Get on the empty stream
  // fails.
  EXPECT_TRUE(MemoryStream_Get(stream_, buffer, 10, &count));
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(MemoryStream_Get(stream_, buffer, 10, &count));
  MemoryStream_Put(stream_, "0123456789", 10, &count);
  // Origin 2 puts the position at the end (10), so the DiscardBegin below has a position to cut
  // back.
  MemoryStream_Seek(stream_, 0, 2);
  EXPECT_TRUE(MemoryStream_DiscardBegin(stream_, 4));
  EXPECT_EQ(Contents(), "456789");
  EXPECT_EQ(Position(), 6) << "position cut to the new used length";
  MemoryStream_DiscardEnd(stream_, 2);
  EXPECT_EQ(Contents(), "4567");
  // Discarding more than is held empties the stream and returns false. DiscardEnd with too much
  // returns true in the same case, as checked just below.
  EXPECT_FALSE(MemoryStream_DiscardBegin(stream_, 100)) << "more than is held: everything goes";
  EXPECT_EQ(MemoryStream_GetUsed(stream_), 0);
  MemoryStream_Put(stream_, "xy", 2, &count);
  EXPECT_TRUE(MemoryStream_DiscardEnd(stream_, 100));
  EXPECT_EQ(MemoryStream_GetUsed(stream_), 0);
  EXPECT_EQ(Position(), 0);
  MemoryStream_Put(stream_, "xy", 2, &count);
  // DiscardAll empties the data but keeps the buffer, so the stream stays open.
  MemoryStream_DiscardAll(stream_);
  EXPECT_EQ(MemoryStream_GetUsed(stream_), 0);
  EXPECT_TRUE(MemoryStream_IsOpen(stream_));
}

TEST_F(MemoryStreamTest, PointersAndClaim) {
  MemoryStream_Size(stream_, 16, false, false);
  void* available = nullptr;
  // The available pointer points just past the used bytes. Data copied there count only once Claim
  // marks them as used.
  ASSERT_TRUE(MemoryStream_GetAvailablePointer(stream_, &available));
  memcpy(available, "abc", 3);
  EXPECT_TRUE(MemoryStream_Claim(stream_, 3));
  EXPECT_TRUE(MemoryStream_ReleasePointer(stream_, &available));
  EXPECT_EQ(available, nullptr);
  // The first release set the pointer to null, so releasing it a second time fails.
  EXPECT_FALSE(MemoryStream_ReleasePointer(stream_, &available));
  EXPECT_EQ(Contents(), "abc");
  // 3 bytes used in a size of 16 leaves 13 free, so claiming 14 fails and changes nothing.
  EXPECT_FALSE(MemoryStream_Claim(stream_, 14)) << "beyond the size";
  EXPECT_EQ(MemoryStream_GetUsed(stream_), 3);
  EXPECT_EQ(MemoryStream_GetAvailable(stream_), 13);
  void* pointer = nullptr;
  // Offset 16 is the size itself, so there is no byte there; the output is set to null.
  EXPECT_FALSE(MemoryStream_GetPointerAt(stream_, 16, &pointer));
  EXPECT_EQ(pointer, nullptr);
  ASSERT_TRUE(MemoryStream_GetPointer(stream_, &pointer));
  EXPECT_EQ(memcmp(pointer, "abc", 3), 0);
  MemoryStream_ReleasePointer(stream_, &pointer);
  // Close is only allowed here because every pointer taken above has been released; AbortTexts
  // shows what happens otherwise.
  MemoryStream_Close(stream_);
  EXPECT_FALSE(MemoryStream_IsOpen(stream_));
  EXPECT_FALSE(MemoryStream_GetPointer(stream_, &pointer));
}

TEST_F(MemoryStreamTest, LogAppendsTerminatedText) {
  MemoryStream_Size(stream_, 16, false, false);
  // Log writes a zero byte after the text but leaves it out of the used count; the byte at offset
  // 2 checks that.
  EXPECT_TRUE(MemoryStream_Log(stream_, "%d", 42));
  EXPECT_EQ(Contents(), "42");
  void* pointer = nullptr;
  MemoryStream_GetPointer(stream_, &pointer);
  EXPECT_EQ(static_cast<char*>(pointer)[2], 0);
  MemoryStream_ReleasePointer(stream_, &pointer);
  EXPECT_TRUE(MemoryStream_Log(stream_, "%s", ""));
  // The text is too long for 16 bytes without auto-grow, so nothing of it is written.
  EXPECT_FALSE(MemoryStream_Log(stream_, "%s", "this does not fit at all")) << "no auto-grow";
  EXPECT_EQ(Contents(), "42");
  MemoryStream_SetAutoGrow(stream_, true);
  EXPECT_TRUE(MemoryStream_Log(stream_, "-%s", "this fits once grown"));
  EXPECT_EQ(Contents(), "42-this fits once grown");
}

TEST_F(MemoryStreamTest, Fill) {
  MemoryStream source = nullptr;
  MemoryStream_Create(&source);
  MemoryStream_SetAutoGrow(source, true);
  int32_t count = 0;
  MemoryStream_Put(source, "abcdef", 6, &count);
  MemoryStream_SetAutoGrow(stream_, true);
  MemoryStream_SetMaxCapacity(stream_, 4);
  // Fill moves only as much as the maximum of 4 allows, and takes those bytes off the front of the
  // source.
  EXPECT_TRUE(MemoryStream_Fill(stream_, source));
  EXPECT_EQ(Contents(), "abcd");
  EXPECT_EQ(MemoryStream_GetUsed(source), 2);
  EXPECT_FALSE(MemoryStream_Fill(stream_, source)) << "maximum reached";
  EXPECT_EQ(MemoryStream_GetUsed(source), 2) << "source untouched";
  MemoryStream empty = nullptr;
  MemoryStream_Create(&empty);
  // Empties the destination so that room is not what decides the result. Filling from an empty
  // source still returns true.
  MemoryStream_Get(stream_, nullptr, 4, &count);
  EXPECT_TRUE(MemoryStream_Fill(stream_, empty));
  MemoryStream_Delete(&empty);
  MemoryStream_Delete(&source);
}

// Takes at most 2 bytes per call and reports that count, so a mover that calls it once moves just
// 2.
bool AcceptTwo(void* user, const void* data, int32_t length, int32_t* count) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), std::min(length, 2));
  *count = std::min(length, 2);
  return true;
}

// Copies from the start of the text each time and returns false once nothing can be delivered.
bool DeliverText(void* user, void* buffer, int32_t length, int32_t* count) {
  auto* text = static_cast<std::string*>(user);
  *count = std::min<int32_t>(length, static_cast<int32_t>(text->size()));
  memcpy(buffer, text->data(), *count);
  return *count > 0;
}

TEST_F(MemoryStreamTest, CallbackMovers) {
  MemoryStream_Size(stream_, 8, false, false);
  std::string input = "0123456789";
  int32_t count = 0;
  // The stream is 8 bytes and does not grow, so only 8 of the 10 offered bytes are taken.
  EXPECT_TRUE(MemoryStream_WriteFromReadCallback(stream_, &input, DeliverText, &count));
  EXPECT_EQ(count, 8);
  EXPECT_EQ(Contents(), "01234567");
  std::string output;
  // The bytes the callback accepts are removed from the stream; the 6 it left behind stay.
  EXPECT_TRUE(MemoryStream_ReadToWriteCallback(stream_, &output, AcceptTwo, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(output, "01");
  EXPECT_EQ(Contents(), "234567");
  MemoryStream_DiscardAll(stream_);
  EXPECT_TRUE(MemoryStream_ReadToWriteCallback(stream_, &output, AcceptTwo, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(output, "01") << "no data, no call";
}

TEST_F(MemoryStreamTest, TransactionsHoldTheLock) {
  MemoryStream_SetAutoGrow(stream_, true);
  MemoryStream_SetAllowLock(stream_, true);
  bool on = false;
  MemoryStream_GetAllowLock(stream_, &on);
  EXPECT_TRUE(on);
  int32_t count = 0;
  MemoryStream_Put(stream_, "keep", 4, &count);
  // Starting a transaction takes the stream's lock, which SetAllowLock enabled, until
  // TransactionEnd.
  ASSERT_TRUE(MemoryStream_TransactionStart(stream_));
  EXPECT_TRUE(MemoryStream_TransactionActive(stream_));
  std::thread other([this] {
    int32_t written = 0;
    // This put blocks on the lock held by the transaction and runs only after TransactionEnd.
    MemoryStream_Put(stream_, "|other", 6, &written);
  });
  MemoryStream_Put(stream_, "+drop", 5, &count);
  EXPECT_EQ(Contents(), "keep+drop") << "the other thread waits for the transaction";
  // Passing true drops what was written since the transaction started (+drop), and only then does
  // the other thread's put land.
  EXPECT_TRUE(MemoryStream_TransactionEnd(stream_, true));
  other.join();
  EXPECT_EQ(Contents(), "keep|other");
  EXPECT_FALSE(MemoryStream_TransactionActive(stream_));
}

TEST_F(MemoryStreamTest, StreamHandleAndIdentity) {
  Stream* handle = nullptr;
  ASSERT_TRUE(MemoryStream_GetStreamHandle(stream_, &handle));
  // The generic handle wraps this same stream object. Its capability checks show that peeking is
  // offered but flushing and async writes are not.
  EXPECT_EQ(handle->object, stream_);
  EXPECT_TRUE(Stream_CanPeek(handle));
  EXPECT_FALSE(Stream_CanFlush(handle));
  EXPECT_FALSE(Stream_CanWriteAsync(handle));
  char id[40] = {};
  // The 40-byte buffer has room for the 32-character id plus its terminator.
  EXPECT_TRUE(MemoryStream_GetInstanceId(stream_, id, sizeof(id)));
  EXPECT_EQ(strlen(id), 32u);
  MemoryStream extra = MemoryStream_AddRef(stream_);
  // AddRef returns the same stream. Release returns the 1 reference still held by the fixture and
  // sets the local handle to null.
  EXPECT_EQ(MemoryStream_Release(&extra), 1);
  EXPECT_EQ(extra, nullptr);
}

using MemoryStreamDeathTest = MemoryStreamTest;

TEST_F(MemoryStreamDeathTest, AbortTexts) {
  void* pointer = nullptr;
  MemoryStream_Size(stream_, 16, false, false);
  // Holding this pointer keeps the buffer's reference count at 1, and every death check up to the
  // release below depends on that.
  MemoryStream_GetPointer(stream_, &pointer);
  EXPECT_DEATH(MemoryStream_Close(stream_),
               "Assertion failed \\(self->ref_count == 0\\) Reference to buffer not released before being reset \\[1\\]");
  EXPECT_DEATH(MemoryStream_Size(stream_, 100000, true, false), "Reference to buffer not released");
  // 17 bytes past the start lies outside the 16-byte buffer.
  void* outside = static_cast<char*>(pointer) + 17;
  EXPECT_DEATH(MemoryStream_ReleasePointer(stream_, &outside), "Invalid pointer");
  MemoryStream_ReleasePointer(stream_, &pointer);
  MemoryStream_TransactionStart(stream_);
  // A second start while one is active aborts, and so does a second end once it has finished.
  EXPECT_DEATH(MemoryStream_TransactionStart(stream_),
               "Assertion failed \\(self->transaction_start == -1\\) Buffer already in transaction");
  MemoryStream_TransactionEnd(stream_, false);
  EXPECT_DEATH(MemoryStream_TransactionEnd(stream_, false),
               "Assertion failed \\(self->transaction_start != -1\\) Buffer not in transaction");
  EXPECT_DEATH(MemoryStream_GetUsed(nullptr), "Pointer is NULL");
  int dummy[16] = {};
  // An int array is not a stream object, so the class check aborts.
  EXPECT_DEATH(MemoryStream_GetUsed(reinterpret_cast<MemoryStream>(dummy)), "Class mismatch pointer");
}

}  // namespace
