// Tests of the generic stream calls over memory streams, null streams and hand-made tables.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/memstream.h"
#include "core/nullstream.h"
#include "core/stream.h"
#include "tests/core/test-support.h"

namespace {

// A memory stream holding the given bytes, positioned at the start.
class MemoryFixture {
 public:
  // TestCore_Init runs before any stream call. Auto-grow lets the first write extend the memory
  // stream to hold all the given bytes, and an empty string skips the write. The seek back to 0
  // puts the position at the first byte, so tests read what was written instead of starting
  // wherever the write stopped.
  explicit MemoryFixture(const std::string& bytes = "") {
    TestCore_Init();
    MemoryStream_Create(&memory_);
    MemoryStream_SetAutoGrow(memory_, true);
    int32_t count = 0;
    if (!bytes.empty()) MemoryStream_Write(memory_, bytes.data(), static_cast<int32_t>(bytes.size()), &count);
    MemoryStream_Seek(memory_, 0, kStreamSeekStart);
    MemoryStream_GetStreamHandle(memory_, &stream_);
  }
  // Only the memory stream is deleted; the Stream handle taken from it is not released on its own.
  ~MemoryFixture() { MemoryStream_Delete(&memory_); }
  Stream* stream() { return stream_; }
  MemoryStream memory() { return memory_; }
  // Reads GetUsed bytes from absolute offset 0 rather than through the Stream handle, so the
  // result covers every byte written so far. The string is sized first so that ReadAt can fill it
  // in place.
  std::string Contents() {
    std::string bytes(MemoryStream_GetUsed(memory_), '\0');
    int32_t count = 0;
    MemoryStream_ReadAt(memory_, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &count);
    return bytes;
  }

 private:
  MemoryStream memory_ = nullptr;
  Stream* stream_ = nullptr;
};

// A read-only stream that hands out at most a few bytes per read and counts the calls.
struct TrickleSource {
  // perRead caps how many bytes one call may return. asked records the length of every read
  // request, so a test can check how a caller splits its reads.
  explicit TrickleSource(std::string bytes, size_t start = 0, int32_t limit = 3)
      : data(std::move(bytes)), offset(start), perRead(limit) {}
  std::string data;
  size_t offset = 0;
  int32_t perRead = 3;
  std::vector<int32_t> asked;
};

// Returns min(requested, perRead, bytes left). With "abcdefgh" and perRead 3, successive calls
// give 3, 3 and 2 bytes, then 0. A call that delivers nothing returns false, and that is how the
// end of data reaches the caller.
bool Trickle_Read(void* object, void* buffer, int32_t length, int32_t* count) {
  auto* source = static_cast<TrickleSource*>(object);
  source->asked.push_back(length);
  int32_t available = static_cast<int32_t>(source->data.size() - source->offset);
  *count = std::min({length, source->perRead, available});
  memcpy(buffer, source->data.data() + source->offset, *count);
  source->offset += *count;
  return *count > 0;
}

// Only Read is filled in. Every other slot is null, so the generic calls see a stream that cannot
// write, peek, seek, tell, flush or close, as MissingWriteSlot checks.
constexpr StreamVptr kTrickleVptr = {.Peek = nullptr, .Write = nullptr, .WriteAsync = nullptr,
                                     .Read = Trickle_Read, .ReadAsync = nullptr, .Seek = nullptr,
                                     .Flush = nullptr, .Tell = nullptr, .Length = nullptr,
                                     .IsOpen = nullptr, .Close = nullptr};

// With only a Read slot, the capability checks follow the table. Failing calls still write their
// outputs: count and position are preset to 7 and 9 to prove they are reset to 0 rather than left
// alone.
TEST(Stream, MissingWriteSlot) {
  TrickleSource source{"abc"};
  Stream stream{&source, &kTrickleVptr, 0, nullptr};
  EXPECT_FALSE(Stream_CanWrite(&stream));
  EXPECT_TRUE(Stream_CanRead(&stream));
  EXPECT_FALSE(Stream_CanPeek(&stream));
  int32_t count = 7;
  EXPECT_FALSE(Stream_Write(&stream, "x", 1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Stream_WriteChar(&stream, 'x', &count));
  EXPECT_FALSE(Stream_WriteInt32(&stream, 5, &count));
  EXPECT_FALSE(Stream_WriteString(&stream, "abc", &count));
  int64_t position = 9;
  EXPECT_FALSE(Stream_Tell(&stream, &position));
  EXPECT_EQ(position, 0);
  EXPECT_FALSE(Stream_Seek(&stream, 0, 0));
  EXPECT_FALSE(Stream_Flush(&stream));
  EXPECT_FALSE(Stream_Close(&stream));
}

// Values are packed back to back. Their byte offsets are 0 for the char, 1 for the int16, 3 for
// the uint16, 5 for the int32, 9 for the uint32, 13 for the int64 and 21 for the uint64, and the
// three string bytes follow.
TEST(Stream, TypedValuesAreLittleEndian) {
  MemoryFixture fixture;
  Stream* stream = fixture.stream();
  int32_t count = 0;
  EXPECT_TRUE(Stream_WriteChar(stream, 0xAB, &count));
  EXPECT_TRUE(Stream_WriteInt16(stream, -2, &count));
  // count reports only the bytes written by the last call, here 2 for an int16.
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(Stream_WriteUInt16(stream, 0x1234, &count));
  EXPECT_TRUE(Stream_WriteInt32(stream, -100000, &count));
  EXPECT_TRUE(Stream_WriteUInt32(stream, 0xDEADBEEF, &count));
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(Stream_WriteInt64(stream, INT64_MIN + 1, &count));
  EXPECT_TRUE(Stream_WriteUInt64(stream, 0x0102030405060708ULL, &count));
  EXPECT_EQ(count, 8);
  EXPECT_TRUE(Stream_WriteString(stream, "end", &count));
  EXPECT_EQ(count, 3);
  std::string bytes = fixture.Contents();
  // The uint16 0x1234 at offset 3 must appear low byte first.
  EXPECT_EQ(bytes.substr(3, 2), std::string("\x34\x12"));
  EXPECT_EQ(bytes.substr(9, 4), std::string("\xEF\xBE\xAD\xDE"));
  EXPECT_EQ(bytes.substr(21, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01"));
  // Reading starts over from the first byte; without the seek the reads would begin after the
  // string.
  ASSERT_TRUE(Stream_Seek(stream, 0, kStreamSeekStart));
  uint8_t byte = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  EXPECT_TRUE(Stream_ReadChar(stream, &byte, &count));
  EXPECT_TRUE(Stream_ReadInt16(stream, &i16, &count));
  EXPECT_TRUE(Stream_ReadUInt16(stream, &u16, &count));
  EXPECT_TRUE(Stream_ReadInt32(stream, &i32, &count));
  EXPECT_TRUE(Stream_ReadUInt32(stream, &u32, &count));
  EXPECT_TRUE(Stream_ReadInt64(stream, &i64, &count));
  EXPECT_TRUE(Stream_ReadUInt64(stream, &u64, &count));
  EXPECT_EQ(byte, 0xAB);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i32, -100000);
  EXPECT_EQ(u32, 0xDEADBEEF);
  EXPECT_EQ(i64, INT64_MIN + 1);
  EXPECT_EQ(u64, 0x0102030405060708ULL);
}

// Three bytes cannot make an int32. The read fails, yet count still reports the 3 bytes it did
// get.
TEST(Stream, ShortTypedReads) {
  MemoryFixture fixture("\x01\x02\x03");
  int32_t value = 0;
  int32_t count = 0;
  EXPECT_FALSE(Stream_ReadInt32(fixture.stream(), &value, &count));
  EXPECT_EQ(count, 3);
  // A source delivering a few bytes per read still yields whole values.
  TrickleSource source{std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0, 3};
  // Reads arrive in pieces of 3, 3 and 2, so the typed read must keep asking until it holds all 8
  // bytes.
  Stream trickle{&source, &kTrickleVptr, 0, nullptr};
  uint64_t wide = 0;
  EXPECT_TRUE(Stream_ReadUInt64(&trickle, &wide, &count));
  EXPECT_EQ(wide, 0x0102030405060708ULL);
  EXPECT_EQ(count, 8);
}

// result is the return value of ReadBOM, encoding and markLength are its outputs, and
// positionAfter is where Tell must find the stream afterwards.
struct BomCase {
  const char* label;
  std::string bytes;
  bool result;
  int32_t encoding;
  int32_t markLength;
  int64_t positionAfter;
};

// A recognised mark makes ReadBOM return true and leaves the stream just past the mark. Without a
// mark it returns false and the stream is back at 0, yet a zero byte can still give a guessed
// UTF-16 order: "\x00\x7B" gives big-endian, and so do two zero bytes. Text with no zero byte, a
// single byte, or nothing at all gives encoding 0.
TEST(Stream, ReadBOM) {
  const BomCase cases[] = {
      {"utf-8 mark", "\xEF\xBB\xBF\x7B", true, STREAM_BOM_UTF8, 3, 3},
      {"utf-8 mark alone", "\xEF\xBB\xBF", true, STREAM_BOM_UTF8, 3, 3},
      {"utf-16le mark", "\xFF\xFE\x7B\x00", true, STREAM_BOM_UTF16LE, 2, 2},
      {"utf-16be mark", "\xFE\xFF\x00\x7B", true, STREAM_BOM_UTF16BE, 2, 2},
      {"utf-16le guess", std::string("\x7B\x00\x22\x00", 4), false, STREAM_UTF16LE, 0, 0},
      {"utf-16be guess", std::string("\x00\x7B", 2), false, STREAM_UTF16BE, 0, 0},
      {"two zero bytes", std::string("\x00\x00", 2), false, STREAM_UTF16BE, 0, 0},
      {"plain text", "{}", false, 0, 0, 0},
      {"one byte", "{", false, 0, 0, 0},
      {"empty", "", false, 0, 0, 0},
  };
  for (const BomCase& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryFixture fixture(c.bytes);
    // Preset to -1 so each case proves that both outputs are written, including the 0 for no mark.
    int32_t encoding = -1;
    int32_t markLength = -1;
    EXPECT_EQ(Stream_ReadBOM(fixture.stream(), &encoding, &markLength), c.result);
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(markLength, c.markLength);
    int64_t position = -1;
    Stream_Tell(fixture.stream(), &position);
    EXPECT_EQ(position, c.positionAfter);
  }
  // Once the mark is consumed, the next read returns the first text byte, 0x7B.
  MemoryFixture text("\xEF\xBB\xBF\x7B");
  int32_t encoding = 0;
  int32_t markLength = 0;
  ASSERT_TRUE(Stream_ReadBOM(text.stream(), &encoding, &markLength));
  uint8_t next = 0;
  int32_t count = 0;
  EXPECT_TRUE(Stream_ReadChar(text.stream(), &next, &count));
  EXPECT_EQ(next, 0x7B);

  // ReadBOM on a null stream returns false and sets encoding to 0.
  NullStream null = nullptr;
  NullStream_Create(&null);
  Stream* nullHandle = nullptr;
  NullStream_GetStreamHandle(null, &nullHandle);
  EXPECT_FALSE(Stream_ReadBOM(nullHandle, &encoding, &markLength));
  EXPECT_EQ(encoding, 0);
  NullStream_Delete(&null);
}

// Mark encodings write their mark and succeed. The plain UTF-16 encodings succeed while writing
// nothing. Encoding 0 and an unknown value fail, with count 0 and an empty stream.
TEST(Stream, WriteBOM) {
  struct Case {
    int32_t encoding;
    bool result;
    std::string bytes;
  };
  const Case cases[] = {
      {STREAM_BOM_UTF8, true, "\xEF\xBB\xBF"}, {STREAM_BOM_UTF16LE, true, "\xFF\xFE"},
      {STREAM_BOM_UTF16BE, true, "\xFE\xFF"}, {STREAM_UTF16LE, true, ""}, {STREAM_UTF16BE, true, ""},
      {0, false, ""}, {12345, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    MemoryFixture fixture;
    int32_t count = -1;
    EXPECT_EQ(Stream_WriteBOM(fixture.stream(), c.encoding, &count), c.result);
    EXPECT_EQ(count, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(fixture.Contents(), c.bytes);
  }
  // A stream without a Write slot cannot take a mark.
  TrickleSource source{"abc"};
  Stream readOnly{&source, &kTrickleVptr, 0, nullptr};
  int32_t count = 0;
  EXPECT_FALSE(Stream_WriteBOM(&readOnly, STREAM_BOM_UTF8, &count));
}

TEST(Stream, WritePrintGoesStraightIntoTheStream) {
  MemoryFixture fixture;
  // Each call formats printf-style and appends, so the second output follows the first in the
  // stream.
  EXPECT_TRUE(Stream_WritePrint(fixture.stream(), "%s=%d;", "answer", 42));
  EXPECT_TRUE(Stream_WritePrint(fixture.stream(), "[%5d|%-3s|%x]", 7, "ab", 255));
  EXPECT_EQ(fixture.Contents(), "answer=42;[    7|ab |ff]");
}

TEST(Stream, Copy) {
  std::string data(10000, '\0');
  // Byte index times 7, cut to a char, repeats only every 256 bytes because 7 is odd. A dropped or
  // reordered chunk therefore shows up in the comparison.
  for (size_t index = 0; index < data.size(); index++) data[index] = static_cast<char>(index * 7);
  MemoryFixture source(data);
  MemoryFixture destination;
  EXPECT_TRUE(Stream_Copy(destination.stream(), source.stream()));
  EXPECT_EQ(destination.Contents(), data);

  MemoryFixture empty;
  MemoryFixture untouched;
  // Copying from an empty source succeeds and writes nothing.
  EXPECT_TRUE(Stream_Copy(untouched.stream(), empty.stream()));
  EXPECT_EQ(MemoryStream_GetUsed(untouched.memory()), 0);

  // A destination that takes only part of a chunk fails the copy.
  MemoryFixture again(data);
  MemoryFixture small;
  // With auto-grow off and the size set to 100, the destination takes only 100 of the 10000 bytes.
  // The copy fails after filling those 100.
  MemoryStream_SetAutoGrow(small.memory(), false);
  MemoryStream_Size(small.memory(), 100, false, false);
  EXPECT_FALSE(Stream_Copy(small.stream(), again.stream()));
  EXPECT_EQ(MemoryStream_GetUsed(small.memory()), 100);
}

TEST(Stream, CopyLength) {
  std::string data(20000, 'x');
  // The trickle limit of 1 << 20 never binds, so the recorded requests show the chunking of
  // CopyLength itself: 20000 bytes are asked for as 16384 and then 3616.
  TrickleSource source{data, 0, 1 << 20};
  Stream reader{&source, &kTrickleVptr, 0, nullptr};
  MemoryFixture destination;
  EXPECT_TRUE(Stream_CopyLength(destination.stream(), &reader, 20000));
  EXPECT_EQ(source.asked, (std::vector<int32_t>{16384, 3616}));
  EXPECT_EQ(MemoryStream_GetUsed(destination.memory()), 20000);

  // Short reads are not errors: the loop goes on with the rest.
  TrickleSource trickle{"abcdefgh", 0, 3};
  // Reads of 3, 3 and 2 bytes still add up to the 8 asked for.
  Stream slow{&trickle, &kTrickleVptr, 0, nullptr};
  MemoryFixture collected;
  EXPECT_TRUE(Stream_CopyLength(collected.stream(), &slow, 8));
  EXPECT_EQ(collected.Contents(), "abcdefgh");

  MemoryFixture shortSource("abc");
  MemoryFixture target;
  // Asking for 5 bytes from a 3-byte source fails, and target is reused for the next case.
  EXPECT_FALSE(Stream_CopyLength(target.stream(), shortSource.stream(), 5)) << "the source ran out";
  MemoryFixture zero("abc");
  // A length of 0 fails rather than copying nothing.
  EXPECT_FALSE(Stream_CopyLength(target.stream(), zero.stream(), 0));
}

TEST(Stream, LastError) {
  // The object is null; no call in this test reaches the Read slot.
  Stream stream{nullptr, &kTrickleVptr, 0, nullptr};
  // SetLastError keeps the first error: setting 7 while 5 is stored returns false and leaves 5.
  // Setting 0 is accepted and clears the error. A stored -3 is accepted too, yet HasError is false
  // for it, so not every nonzero value counts as an error.
  EXPECT_TRUE(Stream_SetLastError(&stream, 5));
  EXPECT_FALSE(Stream_SetLastError(&stream, 7));
  EXPECT_EQ(Stream_GetLastError(&stream), 5);
  EXPECT_TRUE(Stream_HasError(&stream));
  EXPECT_TRUE(Stream_SetLastError(&stream, 0));
  EXPECT_EQ(Stream_GetLastError(&stream), 0);
  EXPECT_TRUE(Stream_SetLastError(&stream, -3));
  EXPECT_EQ(Stream_GetLastError(&stream), -3);
  EXPECT_FALSE(Stream_HasError(&stream));
  Stream base{nullptr, &kTrickleVptr, 0, nullptr};
  // SetBaseStreamHandle stores the handle in the baseStream field.
  EXPECT_TRUE(Stream_SetBaseStreamHandle(&stream, &base));
  EXPECT_EQ(stream.baseStream, &base);
}

// Each null argument aborts with a "Pointer is NULL" message. Stream_Length aborts on its null
// output even though the table has no Length slot, so the argument check comes before the slot
// check.
TEST(StreamDeathTest, NullPointersAbort) {
  TestCore_Init();
  int32_t count = 0;
  char buffer[4];
  EXPECT_DEATH(Stream_Read(nullptr, buffer, 4, &count), "Pointer is NULL");
  Stream stream{nullptr, &kTrickleVptr, 0, nullptr};
  EXPECT_DEATH(Stream_Read(&stream, buffer, 4, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Stream_Read(&stream, nullptr, 4, &count), "Pointer is NULL");
  int64_t position = 0;
  EXPECT_DEATH(Stream_Tell(nullptr, &position), "Pointer is NULL");
  EXPECT_DEATH(Stream_Length(&stream, nullptr), "Pointer is NULL");
}

}  // namespace
