// Tests of the duplex stream: the 1 MiB room of each side, full sides refusing more, taking and
// dropping bytes off the front, the lock pair as a transaction, and a producer and a consumer
// thread on each side at once.
#include "core/dupstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "tests/core/test-support.h"

namespace {

// Owns one duplex stream for a test: it is created on construction and released on destruction
// when creation gave a handle. Copying is deleted, so two owners never release the same handle.
class ScopedDuplex {
 public:
  ScopedDuplex() { DuplexStream_Create(&stream_); }
  ~ScopedDuplex() {
    if (stream_ != nullptr) DuplexStream_Release(&stream_);
  }
  ScopedDuplex(const ScopedDuplex&) = delete;
  ScopedDuplex& operator=(const ScopedDuplex&) = delete;
  DuplexStream get() const { return stream_; }

 private:
  DuplexStream stream_ = nullptr;
};

class DuplexStreamTest : public ::testing::Test {
 protected:
  // The core is initialised before every test, so it is ready before any stream is created.
  void SetUp() override { TestCore_Init(); }
};

// The operations of one side, so every case runs on both.
struct SideOperations {
  const char* name;
  bool (*lock)(DuplexStream);
  bool (*unlock)(DuplexStream);
  bool (*used)(DuplexStream, int32_t*);
  bool (*left)(DuplexStream, int32_t*);
  bool (*get)(DuplexStream, void*, int32_t, int32_t*);
  bool (*put)(DuplexStream, const void*, int32_t);
  bool (*transactionEnd)(DuplexStream, bool);
  bool (*transactionActive)(DuplexStream);
  bool (*getPointer)(DuplexStream, void**, int32_t*);
  bool (*releasePointer)(DuplexStream, void**);
  bool (*fill)(DuplexStream, DuplexStream);
  bool (*putFormat)(DuplexStream, const char*, ...);
};

// Index 0 is the read side and index 1 the write side; tests that touch one side directly read its
// counts through kSides[0] or kSides[1]. Each entry lists its functions in the field order of
// SideOperations.
const SideOperations kSides[] = {
    {"read", DuplexStream_ReadLock, DuplexStream_ReadUnlock, DuplexStream_ReadGetBufferUsed,
     DuplexStream_ReadGetBufferLeft, DuplexStream_ReadGet, DuplexStream_ReadPut, DuplexStream_ReadTransactionEnd,
     DuplexStream_ReadTransactionActive, DuplexStream_ReadGetPointer, DuplexStream_ReadReleasePointer,
     DuplexStream_ReadFill, DuplexStream_ReadPutFormat},
    {"write", DuplexStream_WriteLock, DuplexStream_WriteUnlock, DuplexStream_WriteGetBufferUsed,
     DuplexStream_WriteGetBufferLeft, DuplexStream_WriteGet, DuplexStream_WritePut, DuplexStream_WriteTransactionEnd,
     DuplexStream_WriteTransactionActive, DuplexStream_WriteGetPointer, DuplexStream_WriteReleasePointer,
     DuplexStream_WriteFill, DuplexStream_WritePutFormat},
};

int32_t Used(const SideOperations& side, DuplexStream stream) {
  // Seeded with -1 so that a failed query shows up in the expectation instead of a plausible
  // count.
  int32_t used = -1;
  side.used(stream, &used);
  return used;
}

int32_t Left(const SideOperations& side, DuplexStream stream) {
  int32_t left = -1;
  side.left(stream, &left);
  return left;
}

TEST_F(DuplexStreamTest, NewSidesAreEmptyWithOneMebibyteOfRoom) {
  ScopedDuplex duplex;
  for (const SideOperations& side : kSides) {
    SCOPED_TRACE(side.name);
    EXPECT_EQ(Used(side, duplex.get()), 0);
    // 1048576 bytes is 1 MiB of room on each side of a new stream.
    EXPECT_EQ(Left(side, duplex.get()), 1048576);
  }
  bool allowLock = false;
  EXPECT_TRUE(DuplexStream_GetAllowLock(duplex.get(), &allowLock));
  EXPECT_TRUE(allowLock);
}

TEST_F(DuplexStreamTest, AFullSideRefusesMore) {
  std::vector<uint8_t> block(1048576, 0x5A);
  for (const SideOperations& side : kSides) {
    SCOPED_TRACE(side.name);
    // A fresh duplex for each side, so the write-side run does not start with a full read side.
    ScopedDuplex duplex;
    EXPECT_TRUE(side.put(duplex.get(), block.data(), static_cast<int32_t>(block.size())));
    EXPECT_EQ(Used(side, duplex.get()), 1048576);
    EXPECT_EQ(Left(side, duplex.get()), 0);
    // Once full, both a one-byte put and a formatted put fail, and the used count stays unchanged.
    EXPECT_FALSE(side.put(duplex.get(), "x", 1));
    EXPECT_FALSE(side.putFormat(duplex.get(), "%d", 7));
    EXPECT_EQ(Used(side, duplex.get()), 1048576);
  }
}

TEST_F(DuplexStreamTest, PutsBeyondTheRoomAreCut) {
  std::vector<uint8_t> block(1048576 - 10, 1);
  ScopedDuplex duplex;
  // The read side is filled to 10 bytes short of its room. The 16-byte put that follows still
  // succeeds but keeps only "0123456789", leaving 0 room.
  ASSERT_TRUE(DuplexStream_ReadPut(duplex.get(), block.data(), static_cast<int32_t>(block.size())));
  EXPECT_TRUE(DuplexStream_ReadPut(duplex.get(), "0123456789abcdef", 16));
  EXPECT_EQ(Left(kSides[0], duplex.get()), 0);
  std::vector<uint8_t> all(1048576 + 100);
  int32_t count = 0;
  // The buffer is 100 bytes larger than the room, yet exactly 1048576 bytes come back, the last 10
  // of them the kept digits.
  EXPECT_TRUE(DuplexStream_ReadGet(duplex.get(), all.data(), static_cast<int32_t>(all.size()), &count));
  EXPECT_EQ(count, 1048576);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(all.data()) + block.size(), 10), "0123456789");
}

TEST_F(DuplexStreamTest, GetTakesBytesOffTheFrontAndANullBufferDropsThem) {
  for (const SideOperations& side : kSides) {
    SCOPED_TRACE(side.name);
    ScopedDuplex duplex;
    side.put(duplex.get(), "0123456789abcdefghij", 20);
    int32_t count = -1;
    // From 20 bytes, a null buffer drops "0123456789" and still reports 10. Taking 4 gives "abcd"
    // and leaves 6, and asking for 8 returns the 6 that are left.
    EXPECT_TRUE(side.get(duplex.get(), nullptr, 10, &count));
    EXPECT_EQ(count, 10);
    char taken[8] = {};
    EXPECT_TRUE(side.get(duplex.get(), taken, 4, &count));
    EXPECT_EQ(std::string(taken, 4), "abcd");
    EXPECT_EQ(Used(side, duplex.get()), 6);
    EXPECT_TRUE(side.get(duplex.get(), taken, 8, &count));
    EXPECT_EQ(count, 6);
    // A get on an empty side returns false and sets count to 0.
    EXPECT_FALSE(side.get(duplex.get(), taken, 8, &count)) << "nothing left";
    EXPECT_EQ(count, 0);
  }
}

TEST_F(DuplexStreamTest, SidesAreIndependent) {
  ScopedDuplex duplex;
  DuplexStream_ReadPut(duplex.get(), "request", 7);
  DuplexStream_WritePutFormat(duplex.get(), "HTTP/1.1 %d %s\r\n", 200, "OK");
  EXPECT_EQ(Used(kSides[0], duplex.get()), 7);
  // 17 is the length of "HTTP/1.1 200 OK\r\n"; the read side's 7 bytes are untouched by the write
  // side.
  EXPECT_EQ(Used(kSides[1], duplex.get()), 17);
  // Zero-filled, so the 17 bytes taken are followed by a terminator for EXPECT_STREQ.
  char line[32] = {};
  int32_t count = 0;
  DuplexStream_WriteGet(duplex.get(), line, sizeof(line), &count);
  EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(Used(kSides[0], duplex.get()), 7);
}

TEST_F(DuplexStreamTest, DiscardDropsFromTheFrontWhileDataRemains) {
  ScopedDuplex duplex;
  DuplexStream_ReadPut(duplex.get(), "abcdef", 6);
  // Discarding 4 of "abcdef" leaves "ef".
  EXPECT_TRUE(DuplexStream_ReadDiscard(duplex.get(), 4));
  char rest[4] = {};
  int32_t count = 0;
  DuplexStream_ReadGet(duplex.get(), rest, 2, &count);
  EXPECT_EQ(std::string(rest, 2), "ef");
  DuplexStream_ReadPut(duplex.get(), "xy", 2);
  // After "ef" is taken and "xy" put, a discard of 5 is cut to the 2 bytes present and empties the
  // side; the call returns false because nothing remains.
  EXPECT_FALSE(DuplexStream_ReadDiscard(duplex.get(), 5)) << "cut to what is there, nothing remains";
  EXPECT_EQ(Used(kSides[0], duplex.get()), 0);
}

TEST_F(DuplexStreamTest, LockedLookThenTake) {
  for (const SideOperations& side : kSides) {
    SCOPED_TRACE(side.name);
    ScopedDuplex duplex;
    // Models parsing a request under the lock. The pointer shows all 22 bytes, the blank line is
    // found after the 14 characters of "GET / HTTP/1.1", and headerLength = 14 + 4 = 18.
    side.put(duplex.get(), "GET / HTTP/1.1\r\n\r\nnext", 22);
    EXPECT_TRUE(side.lock(duplex.get()));
    EXPECT_TRUE(side.transactionActive(duplex.get()));
    void* pointer = nullptr;
    int32_t length = 0;
    EXPECT_TRUE(side.getPointer(duplex.get(), &pointer, &length));
    EXPECT_EQ(length, 22);
    const char* end = strstr(static_cast<const char*>(pointer), "\r\n\r\n");
    ASSERT_NE(end, nullptr);
    auto headerLength = static_cast<int32_t>(end - static_cast<const char*>(pointer) + 4);
    // Releasing the pointer sets the caller's variable to nullptr.
    EXPECT_TRUE(side.releasePointer(duplex.get(), &pointer));
    EXPECT_EQ(pointer, nullptr);
    int32_t count = 0;
    // Dropping the 18 header bytes leaves only "next", so 4 bytes remain after unlock.
    side.get(duplex.get(), nullptr, headerLength, &count);
    EXPECT_TRUE(side.unlock(duplex.get()));
    EXPECT_FALSE(side.transactionActive(duplex.get()));
    EXPECT_EQ(Used(side, duplex.get()), 4);
  }
}

TEST_F(DuplexStreamTest, RollBackDropsWhatTheTransactionAppended) {
  for (const SideOperations& side : kSides) {
    SCOPED_TRACE(side.name);
    ScopedDuplex duplex;
    side.put(duplex.get(), "kept", 4);
    // The lock opens a transaction; ending it with true drops "dropped" and brings the side back
    // to the 4 bytes of "kept".
    side.lock(duplex.get());
    side.put(duplex.get(), "dropped", 7);
    EXPECT_TRUE(side.transactionEnd(duplex.get(), true));
    EXPECT_EQ(Used(side, duplex.get()), 4);
    side.lock(duplex.get());
    side.put(duplex.get(), "more", 4);
    // Unlocking ends the transaction and keeps its appends, so "kept" and "more" give 8.
    side.unlock(duplex.get());  // no roll-back
    EXPECT_EQ(Used(side, duplex.get()), 8);
  }
}

TEST_F(DuplexStreamTest, FillMovesTheSameSideOfAnotherStream) {
  for (const SideOperations& side : kSides) {
    SCOPED_TRACE(side.name);
    ScopedDuplex target;
    ScopedDuplex source;
    side.put(target.get(), "ab", 2);
    side.put(source.get(), "cdef", 4);
    // Fill moves the source's bytes on the same side into the target: 2 + 4 = 6, and the source
    // side becomes empty.
    EXPECT_TRUE(side.fill(target.get(), source.get()));
    EXPECT_EQ(Used(side, target.get()), 6);
    EXPECT_EQ(Used(side, source.get()), 0);
    // The other entry is chosen by comparing addresses within kSides; the target's other side must
    // stay empty.
    const SideOperations& other = &side == &kSides[0] ? kSides[1] : kSides[0];
    EXPECT_EQ(Used(other, target.get()), 0);
  }
}

TEST_F(DuplexStreamTest, ResetEmptiesBothSidesAndKeepsSettings) {
  ScopedDuplex duplex;
  DuplexStream_ReadPut(duplex.get(), "abc", 3);
  DuplexStream_WritePut(duplex.get(), "defg", 4);
  MemoryStream read = nullptr;
  ASSERT_TRUE(DuplexStream_GetReadMemoryStreamHandle(duplex.get(), &read));
  // Capacity is read after the puts, so the check after Reset shows that the buffer is kept rather
  // than shrunk.
  int32_t capacity = MemoryStream_GetCapacity(read);
  EXPECT_GT(capacity, 0);
  // Reset empties both sides but keeps the 1 MiB limit and auto-grow; the two sides use different
  // memory streams.
  EXPECT_TRUE(DuplexStream_Reset(duplex.get()));
  EXPECT_EQ(Used(kSides[0], duplex.get()), 0);
  EXPECT_EQ(Used(kSides[1], duplex.get()), 0);
  EXPECT_EQ(MemoryStream_GetCapacity(read), capacity) << "the buffer stays";
  EXPECT_EQ(Left(kSides[0], duplex.get()), 1048576) << "the maximum stays";
  bool grows = false;
  MemoryStream_GetAutoGrow(read, &grows);
  EXPECT_TRUE(grows);
  MemoryStream write = nullptr;
  ASSERT_TRUE(DuplexStream_GetWriteMemoryStreamHandle(duplex.get(), &write));
  EXPECT_NE(write, read);
}

TEST_F(DuplexStreamTest, AllowLockAppliesToBothSides) {
  ScopedDuplex duplex;
  EXPECT_TRUE(DuplexStream_SetAllowLock(duplex.get(), false));
  // Seeded true, so reading false proves the getter wrote it; the write side's memory stream shows
  // the same setting.
  bool on = true;
  DuplexStream_GetAllowLock(duplex.get(), &on);
  EXPECT_FALSE(on);
  MemoryStream write = nullptr;
  DuplexStream_GetWriteMemoryStreamHandle(duplex.get(), &write);
  MemoryStream_GetAllowLock(write, &on);
  EXPECT_FALSE(on);
}

TEST_F(DuplexStreamTest, InstanceIdIsCopiedUpToItsLength) {
  ScopedDuplex duplex;
  char id[40];
  // Filled with 'x' and no terminator, so strlen of 32 shows that the call wrote a NUL after 32
  // characters within the 40 bytes.
  memset(id, 'x', sizeof(id));
  DuplexStream_GetInstanceId(duplex.get(), id, sizeof(id));
  EXPECT_EQ(strlen(id), 32u);
  char shortId[8];
  memset(shortId, 'x', sizeof(shortId));
  // With a length of 4, exactly the first 4 characters of the same id are written, and byte 4
  // keeps its 'x'.
  DuplexStream_GetInstanceId(duplex.get(), shortId, 4);
  EXPECT_EQ(std::string(shortId, 4), std::string(id, 4));
  EXPECT_EQ(shortId[4], 'x') << "nothing beyond the length is written";
}

// A socket thread appends what arrives (within the room) and takes what is to be sent, while the
// server thread takes requests and appends responses under the locks, as a connection runs.
TEST_F(DuplexStreamTest, ProducerAndConsumerThreads) {
  ScopedDuplex duplex;
  // 20000 messages of 64 bytes are 1,280,000 bytes each way, more than the 1 MiB room, so each
  // side must be drained while it is being filled.
  constexpr int32_t kMessages = 20000;
  constexpr int32_t kMessageSize = 64;
  // Shared by both threads; either one setting it ends both loops.
  std::atomic<bool> failed{false};

  std::thread socketThread([&] {
    int32_t sent = 0;
    int32_t received = 0;
    std::vector<char> message(kMessageSize);
    std::vector<char> response(kMessageSize);
    // Runs until every request is sent and every response received, or until a failure.
    while ((sent < kMessages || received < kMessages) && !failed) {
      int32_t left = 0;
      DuplexStream_ReadGetBufferLeft(duplex.get(), &left);
      // Puts only when a whole message fits, so a refused put means failure; each message is
      // filled with 'a' + sent % 26.
      if (sent < kMessages && left >= kMessageSize) {
        memset(message.data(), 'a' + sent % 26, message.size());
        if (!DuplexStream_ReadPut(duplex.get(), message.data(), kMessageSize)) failed = true;
        ++sent;
      }
      int32_t pending = 0;
      DuplexStream_WriteGetBufferUsed(duplex.get(), &pending);
      // Takes a response only once a whole one is present, under the write lock so it does not
      // interleave with the server's locked put. Its first byte must be the uppercase of the
      // matching request.
      if (pending >= kMessageSize) {
        DuplexStream_WriteLock(duplex.get());
        int32_t count = 0;
        DuplexStream_WriteGet(duplex.get(), response.data(), kMessageSize, &count);
        DuplexStream_WriteUnlock(duplex.get());
        if (count != kMessageSize || response[0] != 'A' + received % 26) failed = true;
        ++received;
      }
    }
  });

  std::thread serverThread([&] {
    int32_t answered = 0;
    std::vector<char> response(kMessageSize);
    while (answered < kMessages && !failed) {
      // Only this thread appends responses, so room seen here stays until the put below.
      int32_t room = 0;
      DuplexStream_WriteGetBufferLeft(duplex.get(), &room);
      // Without room for a whole response, the thread yields instead of taking a request it could
      // not answer.
      if (room < kMessageSize) {
        std::this_thread::yield();
        continue;
      }
      // Under the read lock the thread looks at the front, copies the first byte, releases the
      // pointer and drops exactly one message, so the look and the drop act as one step.
      DuplexStream_ReadLock(duplex.get());
      void* pointer = nullptr;
      int32_t length = 0;
      DuplexStream_ReadGetPointer(duplex.get(), &pointer, &length);
      // first stays 0 while fewer than 64 bytes are present; requests hold only letters, so 0
      // means nothing has arrived yet.
      char first = length >= kMessageSize ? *static_cast<char*>(pointer) : 0;
      DuplexStream_ReadReleasePointer(duplex.get(), &pointer);
      if (length >= kMessageSize) DuplexStream_ReadDiscard(duplex.get(), kMessageSize);
      DuplexStream_ReadUnlock(duplex.get());
      if (first == 0) {
        std::this_thread::yield();
        continue;
      }
      // Requests must arrive in order: the nth answered one carries 'a' + n % 26.
      if (first != 'a' + answered % 26) failed = true;
      // The response repeats the request's letter in uppercase, so 'c' gives 'C'.
      memset(response.data(), first - 'a' + 'A', response.size());
      DuplexStream_WriteLock(duplex.get());
      bool put = DuplexStream_WritePut(duplex.get(), response.data(), kMessageSize);
      DuplexStream_WriteUnlock(duplex.get());
      if (!put) failed = true;
      ++answered;
    }
  });
  socketThread.join();
  serverThread.join();
  EXPECT_FALSE(failed);
  // After both joins, each side is empty: every request was consumed and every response taken.
  EXPECT_EQ(Used(kSides[0], duplex.get()), 0);
  EXPECT_EQ(Used(kSides[1], duplex.get()), 0);
}

TEST(DuplexStreamDeathTest, MisuseAborts) {
  TestCore_Init();
  DuplexStream duplex = nullptr;
  DuplexStream_Create(&duplex);
  // Each death statement runs in a child process, so the double lock leaves the parent's duplex
  // unlocked for the release at the end.
  EXPECT_DEATH(
      {
        DuplexStream_ReadLock(duplex);
        DuplexStream_ReadLock(duplex);
      },
      "Buffer already in transaction");
  EXPECT_DEATH(DuplexStream_ReadPut(nullptr, "x", 1), "Pointer is NULL");
  MemoryStream memory = nullptr;
  MemoryStream_Create(&memory);
  // A memory stream handle passed as a duplex stream must abort with the class-mismatch message.
  EXPECT_DEATH(DuplexStream_WritePut(reinterpret_cast<DuplexStream>(memory), "x", 1), "Class mismatch pointer");
  MemoryStream_Release(&memory);
  DuplexStream_Release(&duplex);
}

}  // namespace
