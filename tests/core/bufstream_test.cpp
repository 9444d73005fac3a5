// Tests of the null stream, the stream view and the buffered stream: positions at their bounds,
// buffered reads and writes across buffer boundaries, base calls counted, and the abort texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bufstream.h"
#include "core/memstream.h"
#include "core/nullstream.h"
#include "core/streamview.h"
#include "tests/core/test-support.h"

namespace {

// ---- null stream ----

TEST(NullStream, CountsWhatIsWritten) {
  TestCore_Init();
  // Nothing is stored; the stream only keeps a position and a used count.
  NullStream null = nullptr;
  ASSERT_TRUE(NullStream_Create(&null));
  Stream* stream = nullptr;
  NullStream_GetStreamHandle(null, &stream);
  char data[32] = {};
  int32_t count = 0;
  EXPECT_TRUE(Stream_Write(stream, data, 10, &count));
  EXPECT_TRUE(Stream_Write(stream, data, 5, &count));
  // The count reports the last write alone, not the total.
  EXPECT_EQ(count, 5);
  EXPECT_EQ(NullStream_GetUsed(null), 15);
  int64_t position = 0;
  Stream_Tell(stream, &position);
  EXPECT_EQ(position, 15);
  // Origin 0 seeks from the start; the later seek with origin 2 lands on the end, 22.
  EXPECT_TRUE(NullStream_Seek(null, 0, 0));
  Stream_Write(stream, data, 4, &count);
  // Writing 4 bytes at position 0 leaves used at 15, the farthest byte written so far.
  EXPECT_EQ(NullStream_GetUsed(null), 15);
  Stream_Tell(stream, &position);
  EXPECT_EQ(position, 4);
  Stream_Write(stream, data, 18, &count);
  // 4 + 18 = 22 passes the old 15, so used moves up to 22.
  EXPECT_EQ(NullStream_GetUsed(null), 22);
  EXPECT_TRUE(NullStream_Seek(null, 0, 2));
  Stream_Tell(stream, &position);
  EXPECT_EQ(position, 22);
  memset(data, 'k', sizeof(data));
  // A read reports the full length as delivered but leaves the buffer untouched.
  EXPECT_TRUE(Stream_Read(stream, data, 8, &count));
  EXPECT_EQ(count, 8);
  EXPECT_EQ(data[0], 'k') << "the buffer is left alone";
  EXPECT_FALSE(Stream_CanPeek(stream));
  EXPECT_TRUE(Stream_Flush(stream));
  EXPECT_TRUE(Stream_IsOpen(stream));
  // Closing resets used to 0, yet the stream still accepts writes afterwards.
  EXPECT_TRUE(Stream_Close(stream));
  EXPECT_EQ(NullStream_GetUsed(null), 0);
  EXPECT_TRUE(Stream_Write(stream, data, 3, &count));
  EXPECT_EQ(NullStream_GetUsed(null), 3);
  NullStream_Delete(&null);
  EXPECT_EQ(null, nullptr);
}

// ---- stream view ----

TEST(StreamView, ReadingAtTheBounds) {
  TestCore_Init();
  StreamView view = nullptr;
  ASSERT_TRUE(StreamView_Create(&view));
  EXPECT_FALSE(StreamView_IsOpen(view));
  char source[] = "abcde";
  // The view reads "abcde" from source, with 5 readable bytes within a capacity of 5.
  StreamView_SetPointer(view, source, 5, 5);
  char buffer[16] = {};
  int32_t count = 0;
  // The peek does not advance the view, as the full read of five bytes from the start below shows.
  EXPECT_TRUE(StreamView_Peek(view, buffer, 2, &count));
  EXPECT_EQ(count, 2);
  // Asking for 8 with 5 left still succeeds, with the count showing the shortfall.
  EXPECT_TRUE(StreamView_Read(view, buffer, 8, &count));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  // At the end a read fails with a count of 0.
  EXPECT_FALSE(StreamView_Read(view, buffer, 8, &count));
  EXPECT_EQ(count, 0);
  StreamView_Delete(&view);
}

TEST(StreamView, WritingAtTheBounds) {
  TestCore_Init();
  StreamView view = nullptr;
  StreamView_Create(&view);
  Stream* stream = nullptr;
  StreamView_GetStreamHandle(view, &stream);
  char target[8] = "zzzzzzz";
  // No readable bytes yet and room for 4, so writes can extend the length up to 4.
  StreamView_SetPointer(view, target, 0, 4);
  int32_t count = 0;
  // Six bytes offered, four taken; a partial write still reports success.
  EXPECT_TRUE(Stream_Write(stream, "123456", 6, &count));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::string(target), "1234zzz") << "nothing beyond the capacity";
  EXPECT_FALSE(Stream_Write(stream, "7", 1, &count));
  EXPECT_EQ(count, 0);
  int64_t value = 0;
  StreamView_Tell(view, &value);
  EXPECT_EQ(value, 4);
  StreamView_Length(view, &value);
  EXPECT_EQ(value, 4);
  // A zero-length write is refused.
  EXPECT_FALSE(StreamView_Write(view, "x", 0, &count));
  struct SeekCase {
    int64_t offset;
    int32_t origin;
    bool result;
    int64_t position;
  };
  char two[2] = {'a', 'b'};
  StreamView_SetPointer(view, two, 2, 2);
  // On a 2-byte view: 3 from the start is past the end, so it is refused and the position stays at
  // 0. Origin 2 goes to the end, 2. -1 from current gives 1. -2 from current would give -1, so it
  // is refused. Origin 3 is refused without aborting, unlike NullStream_Seek in the death test.
  const SeekCase seeks[] = {{3, 0, false, 0}, {0, 2, true, 2}, {-1, 1, true, 1}, {-2, 1, false, 1}, {1, 3, false, 1}};
  for (const SeekCase& c : seeks) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(StreamView_Seek(view, c.offset, c.origin), c.result);
    StreamView_Tell(view, &value);
    EXPECT_EQ(value, c.position);
  }
  // A length beyond the capacity is held to the memory the caller owns.
  StreamView_SetPointer(view, two, 50, 2);
  StreamView_Length(view, &value);
  EXPECT_EQ(value, 2);
  // A null pointer leaves the view closed.
  StreamView_SetPointer(view, nullptr, 0, 0);
  EXPECT_FALSE(StreamView_IsOpen(view));
  StreamView_Delete(&view);
}

// ---- buffered stream ----

// A memory stream base whose calls are counted through a wrapping table.
struct CountingBase {
  // The memory stream that holds the bytes; inner is its stream handle.
  MemoryStream memory = nullptr;
  Stream* inner = nullptr;
  // The wrapper handed to the buffered stream. Its object is this struct, and its table routes
  // each call through the counting functions.
  Stream stream{};
  std::vector<int32_t> reads;   // bytes delivered per read
  std::vector<int32_t> writes;  // bytes accepted per write
  std::vector<int32_t> peeks;
  // Counting_Write clips each write to what is left and spends the allowance. Example: at 5, an
  // 8-byte write passes 5 bytes and leaves 0, so the next write is refused.
  int32_t writeLimit = -1;  // accept at most this many bytes in total when >= 0
};

// Records the count the inner peek reported, failures included, so the lists also show end-of-data
// calls.
bool Counting_Peek(void* object, void* buffer, int32_t length, int32_t* count) {
  auto* base = static_cast<CountingBase*>(object);
  bool result = Stream_Peek(base->inner, buffer, length, count);
  base->peeks.push_back(*count);
  return result;
}
bool Counting_Read(void* object, void* buffer, int32_t length, int32_t* count) {
  auto* base = static_cast<CountingBase*>(object);
  bool result = Stream_Read(base->inner, buffer, length, count);
  // A read at the end records 0, which is why read lists end with a 0 entry.
  base->reads.push_back(*count);
  return result;
}
bool Counting_Write(void* object, const void* data, int32_t length, int32_t* count) {
  auto* base = static_cast<CountingBase*>(object);
  if (base->writeLimit >= 0) length = std::min(length, base->writeLimit);
  if (base->writeLimit >= 0) base->writeLimit -= length;
  // Once the allowance is spent, the inner stream is not called and the write fails.
  bool result = length > 0 && Stream_Write(base->inner, data, length, count);
  base->writes.push_back(*count);
  return result;
}
bool Counting_Seek(void* object, int64_t offset, int32_t origin) {
  return Stream_Seek(static_cast<CountingBase*>(object)->inner, offset, origin);
}
bool Counting_Tell(void* object, int64_t* position) {
  return Stream_Tell(static_cast<CountingBase*>(object)->inner, position);
}
bool Counting_Length(void* object, int64_t* length) {
  return Stream_Length(static_cast<CountingBase*>(object)->inner, length);
}
bool Counting_IsOpen(void* object) { return Stream_IsOpen(static_cast<CountingBase*>(object)->inner); }
bool Counting_Close(void* object) { return Stream_Close(static_cast<CountingBase*>(object)->inner); }

// Flush and both async entries are left null; every other entry goes through the counting
// functions.
constexpr StreamVptr kCountingVptr = {.Peek = Counting_Peek, .Write = Counting_Write, .WriteAsync = nullptr,
                                      .Read = Counting_Read, .ReadAsync = nullptr, .Seek = Counting_Seek,
                                      .Flush = nullptr, .Tell = Counting_Tell, .Length = Counting_Length,
                                      .IsOpen = Counting_IsOpen, .Close = Counting_Close};

class BufferedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    // Auto-grow lets writes through the buffered stream extend the memory stream.
    MemoryStream_Create(&base_.memory);
    MemoryStream_SetAutoGrow(base_.memory, true);
    MemoryStream_GetStreamHandle(base_.memory, &base_.inner);
    // base_ is a member, so the address given as the object stays valid for the whole test.
    base_.stream = Stream{&base_, &kCountingVptr, 0, nullptr};
    BufferedStream_Create(&buffered_);
    BufferedStream_SetBaseStreamHandle(buffered_, &base_.stream);
    BufferedStream_GetStreamHandle(buffered_, &stream_);
    // Log lines from the buffered stream are collected in lines_.
    BufferedStream_SetLogCallback(buffered_, &lines_, CollectLine);
  }
  void TearDown() override {
    // The buffered stream is deleted first, while the base it was given still exists.
    BufferedStream_Delete(&buffered_);
    MemoryStream_Delete(&base_.memory);
  }
  // Puts bytes straight into the memory stream, outside the counting table, so the lists record
  // only the buffered stream's traffic.
  void Fill(const std::string& bytes) {
    int32_t count = 0;
    MemoryStream_Put(base_.memory, bytes.data(), static_cast<int32_t>(bytes.size()), &count);
  }
  // Reads the used bytes by absolute offset 0, whatever the current position is.
  std::string BaseContents() {
    std::string bytes(MemoryStream_GetUsed(base_.memory), '\0');
    int32_t count = 0;
    MemoryStream_ReadAt(base_.memory, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &count);
    return bytes;
  }
  // Formats each line printf-style; vsnprintf cuts anything past 1023 characters.
  static bool CollectLine(void* user, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char line[1024];
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    static_cast<std::vector<std::string>*>(user)->push_back(line);
    return true;
  }
  CountingBase base_;
  BufferedStream buffered_ = nullptr;
  Stream* stream_ = nullptr;
  std::vector<std::string> lines_;
};

// Letters cycling through 23 values. 23 does not divide 4096 or any buffer size used here, so a
// shifted or repeated chunk shows up as a mismatch.
std::string Pattern(size_t length) {
  std::string data(length, '\0');
  for (size_t index = 0; index < length; index++) data[index] = static_cast<char>('a' + index % 23);
  return data;
}

TEST_F(BufferedStreamTest, ByteByByteReadThroughBuffer) {
  std::string data = Pattern(10000);
  Fill(data);
  // 10000 bytes through a 4096-byte buffer: two full base reads, then 10000 - 8192 = 1808, then a
  // 0 that ends the loop.
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  std::string collected;
  uint8_t byte = 0;
  int32_t count = 0;
  while (Stream_ReadChar(stream_, &byte, &count)) collected.push_back(static_cast<char>(byte));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(collected, data);
  EXPECT_EQ(base_.reads, (std::vector<int32_t>{4096, 4096, 1808, 0}));
  BufferedStream_SetVerbose(buffered_, true);
  bool verbose = false;
  BufferedStream_GetVerbose(buffered_, &verbose);
  EXPECT_TRUE(verbose);
  // Cleared so that only the lines logged by Close are searched.
  lines_.clear();
  BufferedStream_Close(buffered_);
  bool found = false;
  for (const std::string& line : lines_) found |= line.find("Read efficiency 99.96%") != std::string::npos;
  EXPECT_TRUE(found);
}

struct ReadCase {
  const char* label;
  int32_t bufferSize;
  std::vector<int32_t> chunks;  // lengths asked in turn
};

TEST_F(BufferedStreamTest, ReadsAcrossBufferBoundaries) {
  std::string data = Pattern(1000);
  // Chunks sum to 463, 432 and 54, leaving 537, 568 and 946 bytes for the final read.
  const ReadCase cases[] = {
      {"chunks smaller than the buffer", 64, {10, 60, 1, 63, 64, 65, 200}},
      {"chunks larger than the buffer", 16, {100, 17, 15, 300}},
      {"odd sizes", 7, {3, 11, 7, 7, 1, 29}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Empties the base and refills it, so each case reads from byte 0 with its own buffer size.
    MemoryStream_DiscardAll(base_.memory);
    Fill(data);
    BufferedStream_SetReadBufferSize(buffered_, c.bufferSize);
    size_t offset = 0;
    for (int32_t chunk : c.chunks) {
      std::vector<char> buffer(chunk);
      int32_t count = 0;
      EXPECT_TRUE(Stream_Read(stream_, buffer.data(), chunk, &count));
      ASSERT_EQ(count, chunk);
      EXPECT_EQ(std::string(buffer.data(), chunk), data.substr(offset, chunk));
      offset += chunk;
      int64_t position = 0;
      Stream_Tell(stream_, &position);
      // The logical position follows the bytes handed out, not how far the base has been read
      // ahead.
      EXPECT_EQ(position, static_cast<int64_t>(offset));
    }
    // The rest, then a read at the end that reports the partial count.
    std::vector<char> rest(data.size());
    int32_t count = 0;
    EXPECT_FALSE(Stream_Read(stream_, rest.data(), static_cast<int32_t>(rest.size()), &count));
    EXPECT_EQ(static_cast<size_t>(count), data.size() - offset);
    EXPECT_EQ(std::string(rest.data(), count), data.substr(offset));
  }
}

TEST_F(BufferedStreamTest, PeekCombinesBufferAndBase) {
  Fill("0123456789");
  // A 4-byte buffer: reading 2 brings in "0123", leaving "23" held.
  BufferedStream_SetReadBufferSize(buffered_, 4);
  char buffer[8] = {};
  int32_t count = 0;
  Stream_Read(stream_, buffer, 2, &count);
  EXPECT_TRUE(Stream_Peek(stream_, buffer, 6, &count));
  EXPECT_EQ(count, 6);
  EXPECT_EQ(std::string(buffer, 6), "234567");
  // The peek joins the held "23" with a single 4-byte peek of the base, "4567", without reading
  // it.
  EXPECT_EQ(base_.peeks, (std::vector<int32_t>{4}));
  EXPECT_TRUE(Stream_Read(stream_, buffer, 2, &count));
  EXPECT_EQ(std::string(buffer, 2), "23") << "peeking moved nothing";
}

// A base without Peek: the buffered stream reads ahead into its own buffer and keeps the bytes
// unread, so a peek still shows what comes next.
constexpr StreamVptr kCountingNoPeekVptr = {.Peek = nullptr, .Write = Counting_Write, .WriteAsync = nullptr,
                                            .Read = Counting_Read, .ReadAsync = nullptr, .Seek = Counting_Seek,
                                            .Flush = nullptr, .Tell = Counting_Tell, .Length = Counting_Length,
                                            .IsOpen = Counting_IsOpen, .Close = Counting_Close};

struct PeekWithoutBasePeekCase {
  const char* label;
  int32_t bufferSize;
  int32_t readFirst;  // bytes read before the peek
  int32_t peekLength;
  bool result;
  const char* peeked;
  std::vector<int32_t> baseReads;  // bytes delivered per base read, all calls
};

TEST_F(BufferedStreamTest, PeekWithoutBasePeekReadsAhead) {
  // Example for the third case: reading 6 fills the 8-byte buffer with "01234567" and leaves "67".
  // A 5-byte peek moves those to the front, and the base then gives "89" and a final 0, so the
  // peek succeeds with only 4 bytes. With no read buffer the peek fails and the base is never
  // read.
  const PeekWithoutBasePeekCase cases[] = {
      {"fresh buffer", 8, 0, 4, true, "0123", {8}},
      {"held bytes cover the peek", 8, 2, 4, true, "2345", {8}},
      {"held bytes move to the front for the rest", 8, 6, 5, true, "6789", {8, 2, 0}},
      {"more than the buffer holds", 4, 1, 6, true, "1234", {4, 1}},
      {"at the end", 4, 10, 3, false, "", {4, 4, 2, 0}},
      {"no read buffer", 0, 0, 3, false, "", {}},
  };
  // The base's table is swapped for one without Peek for all cases.
  base_.stream.operations = &kCountingNoPeekVptr;
  for (const PeekWithoutBasePeekCase& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream_DiscardAll(base_.memory);
    Fill("0123456789");
    base_.reads.clear();
    BufferedStream_SetReadBufferSize(buffered_, c.bufferSize);
    char buffer[16] = {};
    int32_t count = 0;
    if (c.readFirst > 0) Stream_Read(stream_, buffer, c.readFirst, &count);
    // Preset to -1, and clamped to 0 when the peeked string is built.
    count = -1;
    EXPECT_EQ(Stream_Peek(stream_, buffer, c.peekLength, &count), c.result);
    EXPECT_EQ(std::string(buffer, std::max(count, 0)), c.peeked);
    EXPECT_EQ(base_.reads, c.baseReads);
    int64_t position = -1;
    Stream_Tell(stream_, &position);
    // The logical position is still whatever the first read consumed, at most the 10 bytes stored.
    EXPECT_EQ(position, std::min(c.readFirst, 10)) << "peeking moved nothing";
    // What was peeked is what the next read delivers.
    char again[16] = {};
    // Asks for exactly the peeked count, so the two must match.
    Stream_Read(stream_, again, count, &count);
    EXPECT_EQ(std::string(again, std::max(count, 0)), c.peeked);
  }
}

// Through a new buffer the mark is peeked from the base directly when it can peek, and read ahead
// into the buffer when it cannot; either way it is consumed through the buffer.
TEST_F(BufferedStreamTest, ByteOrderMarkThroughNewBuffer) {
  struct Case {
    const char* label;
    const StreamVptr* base;
    std::vector<int32_t> peeks;
  };
  // With Peek, the base sees one 4-byte peek; without it, none.
  const Case cases[] = {{"base with Peek", &kCountingVptr, {4}}, {"base without Peek", &kCountingNoPeekVptr, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base_.stream.operations = c.base;
    base_.peeks.clear();
    base_.reads.clear();
    MemoryStream_DiscardAll(base_.memory);
    Fill("\xEF\xBB\xBF{}");
    BufferedStream_SetReadBufferSize(buffered_, 4096);
    int32_t encoding = 0;
    int32_t markLength = 0;
    // The first three bytes must be reported as the UTF-8 mark, with a length of 3.
    EXPECT_TRUE(Stream_ReadBOM(stream_, &encoding, &markLength));
    EXPECT_EQ(encoding, STREAM_BOM_UTF8);
    EXPECT_EQ(markLength, 3);
    char buffer[4] = {};
    int32_t count = 0;
    EXPECT_TRUE(Stream_Read(stream_, buffer, 2, &count));
    EXPECT_EQ(std::string(buffer, 2), "{}");
    EXPECT_EQ(base_.peeks, c.peeks);
    // One 5-byte base read covers both the mark and the text.
    EXPECT_EQ(base_.reads, (std::vector<int32_t>{5})) << "one base read serves the mark and the text";
  }
}

TEST_F(BufferedStreamTest, WritesAcrossBufferBoundaries) {
  std::string data = Pattern(10000);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  int32_t count = 0;
  // The two full 4096-byte buffers reach the base during the write; the last 1808 bytes wait for
  // the flush.
  EXPECT_TRUE(Stream_Write(stream_, data.data(), 10000, &count));
  EXPECT_EQ(count, 10000);
  EXPECT_EQ(base_.writes, (std::vector<int32_t>{4096, 4096}));
  EXPECT_TRUE(Stream_Flush(stream_));
  EXPECT_EQ(base_.writes, (std::vector<int32_t>{4096, 4096, 1808}));
  EXPECT_EQ(BaseContents(), data);
  int64_t position = 0;
  Stream_Tell(stream_, &position);
  EXPECT_EQ(position, 10000);
  // A flush with nothing pending returns false.
  EXPECT_FALSE(Stream_Flush(stream_)) << "nothing pending";

  // Many small pieces of odd sizes.
  MemoryStream_DiscardAll(base_.memory);
  // Pieces of 1 to 30 bytes, 465 in all, through a 10-byte buffer, so most pieces cross a buffer
  // boundary.
  BufferedStream_SetWriteBufferSize(buffered_, 10);
  std::string pieces;
  for (int32_t piece = 1; piece <= 30; piece++) {
    std::string text = Pattern(piece);
    pieces += text;
    EXPECT_TRUE(Stream_Write(stream_, text.data(), piece, &count));
  }
  Stream_Flush(stream_);
  EXPECT_EQ(BaseContents(), pieces);
}

TEST_F(BufferedStreamTest, TellBeforeAndAfterFlush) {
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  std::string data = Pattern(100);
  int32_t count = 0;
  Stream_Write(stream_, data.data(), 100, &count);
  int64_t position = 0;
  EXPECT_TRUE(Stream_Tell(stream_, &position));
  // Tell includes bytes still sitting in the write buffer.
  EXPECT_EQ(position, 100);
  Stream_Flush(stream_);
  EXPECT_TRUE(Stream_Tell(stream_, &position));
  EXPECT_EQ(position, 100);
}

TEST_F(BufferedStreamTest, WriteWithoutBufferFails) {
  int32_t count = -1;
  // No write buffer size has been set, so the write fails with a count of 0 and nothing reaches
  // the base.
  EXPECT_FALSE(Stream_Write(stream_, "abc", 3, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(BaseContents(), "");
}

TEST_F(BufferedStreamTest, FailedFlushReportsAndKeepsBytes) {
  BufferedStream_SetWriteBufferSize(buffered_, 8);
  base_.writeLimit = 5;
  int32_t count = -1;
  // The 8-byte buffer takes "01234567", and the flush passes only 5 before the base refuses. The
  // count reports the 8 the buffer took; bytes 8 onward were never taken.
  EXPECT_FALSE(Stream_Write(stream_, "0123456789ABCDEF", 16, &count));
  EXPECT_EQ(count, 8) << "what the buffer took before the failure";
  EXPECT_EQ(BaseContents(), "01234");
  base_.writeLimit = -1;
  // With the limit lifted, the 3 bytes still held are delivered.
  EXPECT_TRUE(Stream_Flush(stream_));
  EXPECT_EQ(BaseContents(), "01234567") << "the bytes the base refused are delivered later";
}

TEST_F(BufferedStreamTest, DeleteWithoutFlushLosesBytes) {
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  int32_t count = 0;
  Stream_Write(stream_, "pending", 7, &count);
  // The 7 pending bytes are never written to the base.
  BufferedStream_Delete(&buffered_);
  EXPECT_EQ(BaseContents(), "");
  // A new handle so that TearDown has one to delete.
  BufferedStream_Create(&buffered_);
}

TEST_F(BufferedStreamTest, WriteAfterReadsRepositionsTheBase) {
  Fill("0123456789");
  BufferedStream_SetReadBufferSize(buffered_, 8);
  BufferedStream_SetWriteBufferSize(buffered_, 8);
  char buffer[4] = {};
  int32_t count = 0;
  // Reading 3 with an 8-byte buffer reads the base ahead to 8. The write must still land at
  // logical position 3, overwriting "34" with "ab".
  Stream_Read(stream_, buffer, 3, &count);
  EXPECT_TRUE(Stream_Write(stream_, "ab", 2, &count));
  Stream_Flush(stream_);
  EXPECT_EQ(BaseContents(), "012ab56789");
}

TEST_F(BufferedStreamTest, SeeksInsideAndOutsideTheBuffers) {
  Fill(Pattern(100));
  BufferedStream_SetReadBufferSize(buffered_, 16);
  char buffer[8] = {};
  int32_t count = 0;
  Stream_Read(stream_, buffer, 4, &count);
  // After a 4-byte read fills 16 bytes, position 2 lies inside the buffer.
  EXPECT_TRUE(Stream_Seek(stream_, 2, kStreamSeekStart));
  Stream_Read(stream_, buffer, 2, &count);
  EXPECT_EQ(std::string(buffer, 2), Pattern(100).substr(2, 2));
  // From logical position 4, +5 reaches 9.
  EXPECT_TRUE(Stream_Seek(stream_, 5, kStreamSeekCurrent));
  Stream_Read(stream_, buffer, 1, &count);
  EXPECT_EQ(buffer[0], Pattern(100)[9]);
  EXPECT_TRUE(Stream_Seek(stream_, 50, kStreamSeekStart)) << "beyond the buffer: the base moves";
  Stream_Read(stream_, buffer, 3, &count);
  EXPECT_EQ(std::string(buffer, 3), Pattern(100).substr(50, 3));
  int64_t position = 0;
  Stream_Tell(stream_, &position);
  EXPECT_EQ(position, 53);
  // Origin 9 is refused.
  EXPECT_FALSE(Stream_Seek(stream_, 0, 9));
  int64_t length = 0;
  EXPECT_TRUE(Stream_Length(stream_, &length));
  EXPECT_EQ(length, 100);
  EXPECT_TRUE(Stream_IsOpen(stream_));
}

struct RelativeSeekCase {
  const char* label;
  int32_t readFirst;  // bytes read before the seek
  int64_t offset;
  bool result;
  int64_t position;  // logical position afterwards
};

TEST_F(BufferedStreamTest, RelativeSeeksInsideTheReadBufferLeaveTheBaseAlone) {
  // A base that cannot seek: only moves the buffer can serve succeed.
  static constexpr StreamVptr kNoSeekVptr = {
      .Peek = Counting_Peek, .Write = Counting_Write, .WriteAsync = nullptr, .Read = Counting_Read,
      .ReadAsync = nullptr, .Seek = nullptr, .Flush = nullptr, .Tell = Counting_Tell, .Length = Counting_Length,
      .IsOpen = Counting_IsOpen, .Close = Counting_Close};
  // Only seeks the read buffer can serve succeed with this table.
  base_.stream.operations = &kNoSeekVptr;
  Fill(Pattern(100));
  BufferedStream_SetReadBufferSize(buffered_, 16);
  // After reading 4 of the 16 buffered bytes, 12 are left ahead, so +12 reaches 16. +13 needs the
  // base, fails, and the position stays at 4.
  const RelativeSeekCase cases[] = {
      {"no move on a fresh stream", 0, 0, true, 0},
      {"back to the start of the buffer", 4, -4, true, 0},
      {"to the end of the buffered data", 4, 12, true, 16},
      {"beyond the buffered data fails and keeps the position", 4, 13, false, 4},
  };
  for (const RelativeSeekCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case rewinds the memory stream directly and sets the buffer size again before reading.
    MemoryStream_Seek(base_.memory, 0, kStreamSeekStart);
    BufferedStream_SetReadBufferSize(buffered_, 16);
    char buffer[16] = {};
    int32_t count = 0;
    if (c.readFirst > 0) {
      ASSERT_TRUE(Stream_Read(stream_, buffer, c.readFirst, &count));
    }
    EXPECT_EQ(Stream_Seek(stream_, c.offset, kStreamSeekCurrent), c.result);
    int64_t position = -1;
    EXPECT_TRUE(Stream_Tell(stream_, &position));
    EXPECT_EQ(position, c.position);
  }
}

TEST(BufferedStreamDeathTest, HandleChecks) {
  TestCore_Init();
  NullStream null = nullptr;
  NullStream_Create(&null);
  BufferedStream buffered = nullptr;
  BufferedStream_Create(&buffered);
  // The two kinds carry different tags, so one passed as the other is caught.
  EXPECT_DEATH(BufferedStream_Flush(reinterpret_cast<BufferedStream>(null)), "Class mismatch pointer");
  EXPECT_DEATH(NullStream_GetUsed(reinterpret_cast<NullStream>(buffered)), "Class mismatch pointer");
  EXPECT_DEATH(BufferedStream_Flush(nullptr), "Pointer is NULL");
  // NullStream aborts on origin 3, where a stream view only returns false.
  EXPECT_DEATH(NullStream_Seek(null, 0, 3), "Invalid seek origin \\(3\\)");
  StreamView view = nullptr;
  StreamView_Create(&view);
  EXPECT_DEATH(StreamView_IsOpen(reinterpret_cast<StreamView>(null)), "Class mismatch pointer");
  int32_t count = 0;
  // A null destination buffer is caught by the pointer check.
  EXPECT_DEATH(StreamView_Read(view, nullptr, 1, &count), "Pointer is NULL");
  StreamView_Delete(&view);
  BufferedStream_Delete(&buffered);
  NullStream_Delete(&null);
}

}  // namespace
