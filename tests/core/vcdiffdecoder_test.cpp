// Tests of the VCDIFF window decoder: the integer reader, the documented edge windows, hostile
// windows whose sizes, addresses and counts point outside the delta, the source or the output,
// the source piece numbers, and the rule that a window is decoded once.
#include "core/vcdiffdecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcdiff-internal.h"
#include "tests/core/test-support.h"
#include "tests/core/vcdiff-test-support.h"

namespace {

// Opcodes of the default table.
constexpr char kRun = 0;
// Opcode 1 is ADD with size 0: the size follows as an integer in the instructions section.
constexpr char kAddExplicit = 1;
// ADD of size n is opcode 1 + n, so Add(0) is the explicit-size form and sizes 1..17 give opcodes
// 2..18; Add(2) is 3.
char Add(int32_t size) { return static_cast<char>(1 + size); }                 // sizes 0..17
// COPY opcodes start at 19 with 16 per mode: size 0 (explicit) at the block's start, then sizes
// 4..18; Copy(4, 0) is 20 and Copy(18, 8) is 19 + 128 + 15 = 162; only sizes 0 and 4..18 reach an
// opcode of their own size.
char Copy(int32_t size, int32_t mode) {                                         // sizes 0 and 4..18
  return static_cast<char>(19 + 16 * mode + (size == 0 ? 0 : size - 3));
}
// Takes ints so values above 127 can be written as plain numbers; each is narrowed to one byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// ---- Integers ---------------------------------------------------------------------------------

struct IntegerCase {
  const char* label;
  std::string bytes;
  // Chooses between VCDiffSection_ReadInteger64 and VCDiffSection_ReadInteger32 for the case.
  bool wide;  // 64-bit (10 bytes at most) instead of 32-bit (5 bytes)
  bool reads;
  uint64_t value;
};

// Values in base 128: 0x81 0x00 is 1*128 + 0 = 128; 0x90 as the first of five bytes puts 16 in
// bits 28 and up, which is 2^32, one past what 32 bits hold.
const IntegerCase kIntegerCases[] = {
    {"one byte", Bytes({0x05}), false, true, 5},
    {"two bytes", Bytes({0x81, 0x00}), false, true, 128},
    {"largest 32-bit in 5 bytes", Bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), false, true, 0xFFFFFFFF},
    {"2^32 does not fit 32 bits", Bytes({0x90, 0x80, 0x80, 0x80, 0x00}), false, false, 0},
    {"6 bytes for 32 bits", Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false, false, 0},
    {"leading zero groups within 5 bytes", Bytes({0x80, 0x80, 0x80, 0x80, 0x01}), false, true, 1},
    {"largest 64-bit in 10 bytes", Bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), true, true,
     UINT64_MAX},
    {"2^64 does not fit 64 bits", Bytes({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true, false, 0},
    {"11 bytes for 64 bits", std::string(10, '\x80') + '\x01', true, false, 0},
    {"cut after a continuation byte", Bytes({0x81}), true, false, 0},
    {"empty", "", false, false, 0},
};

TEST(VCDiffIntegerTest, Cases) {
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(c.label);
    // The section starts at position 0; on success the position must have moved past every byte of
    // the case, on failure it must stay at 0.
    VCDiffSection section = {reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size()), 0};
    uint64_t value = 99;
    bool reads = false;
    if (c.wide) {
      reads = VCDiffSection_ReadInteger64(&section, &value);
    } else {
      uint32_t narrow = 99;
      reads = VCDiffSection_ReadInteger32(&section, &narrow);
      value = narrow;
    }
    EXPECT_EQ(reads, c.reads);
    if (c.reads) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(section.position, c.bytes.size());
    } else {
      EXPECT_EQ(section.position, 0u) << "a failed read leaves the position";
    }
  }
}

// Values on each side of a length step (127/128 from one byte to two, 16383/16384 from two to
// three) and the 32- and 64-bit maxima, read back with the 64-bit reader.
TEST(VCDiffIntegerTest, TestEncoderRoundTrips) {
  for (uint64_t value : std::vector<uint64_t>{0, 127, 128, 16383, 16384, 0xFFFFFFFF, UINT64_MAX}) {
    std::string bytes = VCDiffTest_Integer(value);
    VCDiffSection section = {reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0};
    uint64_t read = 0;
    ASSERT_TRUE(VCDiffSection_ReadInteger64(&section, &read));
    EXPECT_EQ(read, value);
  }
}

// ---- Windows ----------------------------------------------------------------------------------

struct WindowCase {
  const char* label;
  std::string delta;
  std::string source;
  // Size of the output buffer handed to the decoder; start is where in it decoding begins.
  int32_t capacity;
  int32_t start;
  // The last error after Init must equal this; when it is not none, the case stops there.
  int32_t initError;    // kVCDiffErrorNone: Init succeeds
  int32_t decodeError;  // kVCDiffErrorNone: Decode succeeds with output
  std::string output;
};

// Each test gets a new decoder; Init and Decode store the delta and source in members, so the
// pointers given to the decoder stay valid until the next call replaces them.
class VCDiffDecoderTest : public ::testing::Test {
 protected:
  // Bytes of kUntouched on each side of the output, so a write before the buffer or past the
  // capacity shows up as a changed guard byte.
  static constexpr size_t kGuard = 16;
  static constexpr char kUntouched = '\xEE';

  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(VCDiffDecoder_Create(&decoder_));
  }
  void TearDown() override { VCDiffDecoder_Release(&decoder_); }

  // Starts at -1, so a getter that writes nothing shows up as a mismatch with every expected
  // error.
  int32_t LastError() {
    int32_t error = -1;
    VCDiffDecoder_GetLastError(decoder_, &error);
    return error;
  }
  // Returns whether the window loaded; the error for a refusal is read afterwards with LastError.
  bool Init(const std::string& delta) {
    delta_ = delta;
    VCDiffDecoder_SetDeltaBuffer(decoder_, delta_.data(), static_cast<int32_t>(delta_.size()));
    return VCDiffDecoder_Init(decoder_);
  }
  // Decodes into a buffer of capacity bytes (plus guards on both sides that must stay untouched),
  // from start; the bytes produced in *produced.
  bool Decode(const std::string& source, int32_t capacity, int32_t start, std::string* produced) {
    source_ = source;
    VCDiffDecoder_SetSourceBuffer(decoder_, source_.data(), static_cast<int32_t>(source_.size()));
    // Layout: guard, capacity bytes, guard, all filled with 0xEE; the decoder sees only the middle
    // part.
    std::string buffer(kGuard + static_cast<size_t>(capacity) + kGuard, kUntouched);
    int32_t position = start;
    bool decoded = VCDiffDecoder_Decode(decoder_, buffer.data() + kGuard, capacity, &position);
    // Everything before the start must stay untouched; a negative start is clamped to 0 so substr
    // gets a valid length.
    EXPECT_EQ(buffer.substr(0, kGuard + static_cast<size_t>(std::max(start, 0))),
              std::string(kGuard + static_cast<size_t>(std::max(start, 0)), kUntouched))
        << "written before the start";
    EXPECT_EQ(buffer.substr(kGuard + static_cast<size_t>(capacity)), std::string(kGuard, kUntouched))
        << "written past the capacity";
    // A refusal must leave the position where it was, whatever bytes the window had already
    // described.
    if (!decoded) {
      EXPECT_EQ(position, start) << "a failed decode leaves the position";
    }
    if (decoded) {
      EXPECT_GE(position, start);
      EXPECT_LE(position, capacity);
      *produced = buffer.substr(kGuard + static_cast<size_t>(start), static_cast<size_t>(position - start));
      // Between the returned position and the capacity nothing may be written either, so a decoder
      // cannot write ahead and report less.
      EXPECT_EQ(buffer.substr(kGuard + static_cast<size_t>(position), static_cast<size_t>(capacity - position)),
                std::string(static_cast<size_t>(capacity - position), kUntouched))
          << "written past the bytes produced";
    }
    return decoded;
  }

  // For each case: Init must match initError, including kVCDiffErrorNone after a success; only a
  // loaded window is then decoded and checked against decodeError and, on success, the expected
  // output.
  void RunCases(const std::vector<WindowCase>& cases) {
    for (const WindowCase& c : cases) {
      SCOPED_TRACE(c.label);
      bool initialised = Init(c.delta);
      EXPECT_EQ(initialised, c.initError == kVCDiffErrorNone);
      EXPECT_EQ(LastError(), c.initError);
      if (!initialised) continue;
      std::string produced;
      bool decoded = Decode(c.source, c.capacity, c.start, &produced);
      EXPECT_EQ(decoded, c.decodeError == kVCDiffErrorNone);
      EXPECT_EQ(LastError(), c.decodeError);
      if (decoded) {
        EXPECT_EQ(TestHex(produced), TestHex(c.output));
      }
    }
  }

  void* decoder_ = nullptr;
  std::string delta_;
  std::string source_;
};


// A window with only the segment length and the three sections set; indicator and Delta_Indicator
// stay 0 and each section length is taken from its section's size.
VCDiffTestWindowFields Window(uint64_t segment, std::string data, std::string instructions, std::string addresses) {
  VCDiffTestWindowFields fields;
  fields.sourceSegmentLength = segment;
  fields.data = std::move(data);
  fields.instructions = std::move(instructions);
  fields.addresses = std::move(addresses);
  return fields;
}

std::string Build(VCDiffTestWindowFields fields) { return VCDiffTest_BuildWindow(fields); }

// Builds a valid window after the lambda alters fields of a copy, so a case can break exactly one
// thing in an otherwise sound window.
template <typename Change>
std::string Build(VCDiffTestWindowFields fields, Change change) {
  change(fields);
  return VCDiffTest_BuildWindow(fields);
}

// The edge windows the decoder's description names.
TEST_F(VCDiffDecoderTest, EdgeWindows) {
  // In the COPY case the segment is 4 bytes, so address 4 is the first target byte; copying 8
  // bytes from there after only "xy" was written repeats them, giving "xy" + "xyxyxyxy". In the
  // source case address 2 plus size 4 ends at 6, past the segment of 4.
  const std::vector<WindowCase> cases = {
      {"Delta_Indicator 1 is rejected", Build(Window(0, "", "", ""), [](auto& f) { f.deltaIndicator = 1; }), "", 16, 0,
       kVCDiffErrorCompressed, kVCDiffErrorNone, ""},
      {"an empty instructions section decodes to nothing", Build(Window(0, "", "", "")), "", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorNone, ""},
      {"opcode 0 with size 5 and byte 0x41 writes five 0x41", Build(Window(0, "", Bytes({kRun, 5, 0x41}), "")), "", 16,
       0, kVCDiffErrorNone, kVCDiffErrorNone, "AAAAA"},
      {"a COPY at the segment length after 2 bytes repeats them four times",
       Build(Window(4, "xy", std::string{Add(2), Copy(8, 0)}, VCDiffTest_Integer(4))), "SRCE", 16, 0,
       kVCDiffErrorNone, kVCDiffErrorNone, "xyxyxyxyxy"},
      {"a COPY from the source past its end fails",
       Build(Window(4, "", std::string{Copy(4, 0)}, VCDiffTest_Integer(2))), "SRCE", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorCopyBounds, ""},
      {"an ADD of more bytes than the data section holds fails", Build(Window(0, "ab", std::string{Add(3)}, "")), "",
       16, 0, kVCDiffErrorNone, kVCDiffErrorData, ""},
      {"a 64-bit integer of 11 bytes fails", std::string(1, '\0') + std::string(10, '\x80') + '\x01' + Bytes({0, 0, 0, 0, 0, 0, 0}),
       "", 16, 0, kVCDiffErrorHeader, kVCDiffErrorNone, ""},
  };
  RunCases(cases);
}

// Windows whose numbers point outside what the decoder holds: every one is refused before a byte
// moves outside the delta, the source segment or the output.
TEST_F(VCDiffDecoderTest, HostileWindowsAreRefused) {
  const std::string run5 = Bytes({kRun, 5, 'R'});
  // Contrasts to trace: a data length of 2^31 fails as too long while 2^31-1 only fails for
  // running past the delta; a RUN of 2^32-1 still reads as a size and fails on capacity, while
  // 2^32 is not a 32-bit size; an ADD of 2^31 fails on capacity although the data section holds 2
  // bytes; a checksum's 4 bytes are not counted by the section lengths, so they are left over at
  // the end; a segment of 4 bounds source COPYs even when the source buffer holds 8 bytes.
  const std::vector<WindowCase> cases = {
      {"empty delta", "", "", 16, 0, kVCDiffErrorHeader, kVCDiffErrorNone, ""},
      {"header cut after the segment length", Bytes({0, 4}), "", 16, 0, kVCDiffErrorHeader, kVCDiffErrorNone, ""},
      {"Delta_Indicator beyond 32 bits", Build(Window(0, "", "", ""), [](auto& f) { f.deltaIndicator = 1ull << 32; }),
       "", 16, 0, kVCDiffErrorHeader, kVCDiffErrorNone, ""},
      {"an RFC 3284 file instead of a window", Bytes({0xD6, 0xC3, 0xC4, 0x00, 0x04, 0x01, 0x41}) + Build(Window(0, "", run5, "")),
       "", 16, 0, kVCDiffErrorFileForm, kVCDiffErrorNone, ""},
      {"data section over 2^31-1",
       Build(Window(0, "", "", ""), [](auto& f) { f.dataLength = 2147483648ull; }), "", 16, 0,
       kVCDiffErrorDataLength, kVCDiffErrorNone, ""},
      {"data section longer than the delta",
       Build(Window(0, "abc", "", ""), [](auto& f) { f.dataLength = 2147483647ull; }), "", 16, 0,
       kVCDiffErrorSectionBounds, kVCDiffErrorNone, ""},
      {"instructions section one byte past the delta",
       Build(Window(0, "", run5, ""), [](auto& f) { f.instructionsLength = 4; }), "", 16, 0,
       kVCDiffErrorSectionBounds, kVCDiffErrorNone, ""},
      {"addresses section of 2^32-1 bytes",
       Build(Window(0, "", run5, ""), [](auto& f) { f.addressesLength = 0xFFFFFFFFull; }), "", 16, 0,
       kVCDiffErrorSectionBounds, kVCDiffErrorNone, ""},
      {"bytes after the addresses section (a second window)",
       Build(Window(0, "", run5, ""), [&run5](auto& f) { f.trailing = Build(Window(0, "", run5, "")); }), "", 16, 0,
       kVCDiffErrorTrailingBytes, kVCDiffErrorNone, ""},
      {"a checksum where RFC 3284 puts it",
       Build(Window(0, "", run5, ""), [](auto& f) { f.indicator = 0x04; f.betweenHeaderAndData = "\x01\x02\x03\x04"; }),
       "", 16, 0, kVCDiffErrorTrailingBytes, kVCDiffErrorNone, ""},
      {"source piece index and count past 32-bit piece numbers",
       Build(Window(0, "", "", ""), [](auto& f) { f.indicator = 0x08; f.pieceIndex = 0x7FFFFFFF; f.pieceCount = 1; }),
       "", 16, 0, kVCDiffErrorSourcePieces, kVCDiffErrorNone, ""},
      {"source piece index 2^32-1",
       Build(Window(0, "", "", ""), [](auto& f) { f.indicator = 0x08; f.pieceIndex = 0xFFFFFFFF; f.pieceCount = 0; }),
       "", 16, 0, kVCDiffErrorSourcePieces, kVCDiffErrorNone, ""},
      {"source segment longer than the source held", Build(Window(100, "", "", "")), "SRCE", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorSourceSegment, ""},
      {"source segment of 2^64-1", Build(Window(UINT64_MAX, "", run5, "")), "SRCE", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorSourceSegment, ""},
      {"a source COPY crossing the segment end, inside the source buffer",
       Build(Window(4, "", std::string{Copy(4, 0)}, VCDiffTest_Integer(2))), "SRCEXTRA", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorCopyBounds, ""},
      {"a target COPY of bytes not written yet",
       Build(Window(4, "", std::string{Copy(4, 0)}, VCDiffTest_Integer(4))), "SRCE", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorAddress, ""},
      {"a target COPY far beyond here",
       Build(Window(4, "ab", std::string{Add(2), Copy(4, 0)}, VCDiffTest_Integer(1ull << 40))), "SRCE", 16, 0,
       kVCDiffErrorNone, kVCDiffErrorAddress, ""},
      {"an empty same-cache slot pointing at here", Build(Window(0, "", std::string{Copy(4, 6)}, Bytes({0}))), "", 16, 0,
       kVCDiffErrorNone, kVCDiffErrorAddress, ""},
      {"a COPY without its address", Build(Window(4, "", std::string{Copy(4, 0)}, "")), "SRCE", 16, 0,
       kVCDiffErrorNone, kVCDiffErrorAddress, ""},
      {"a RUN of 2^32-1 bytes", Build(Window(0, "", std::string{kRun} + VCDiffTest_Integer(0xFFFFFFFF) + "R", "")), "",
       16, 0, kVCDiffErrorNone, kVCDiffErrorCapacity, ""},
      {"a size of 2^32", Build(Window(0, "", std::string{kRun} + VCDiffTest_Integer(1ull << 32) + "R", "")), "", 16,
       0, kVCDiffErrorNone, kVCDiffErrorInstruction, ""},
      {"a RUN one byte past the capacity", Build(Window(0, "", run5, "")), "", 4, 0, kVCDiffErrorNone,
       kVCDiffErrorCapacity, ""},
      {"a RUN filling the capacity exactly", Build(Window(0, "", run5, "")), "", 5, 0, kVCDiffErrorNone,
       kVCDiffErrorNone, "RRRRR"},
      {"a RUN past the capacity from a later start", Build(Window(0, "", run5, "")), "", 8, 4, kVCDiffErrorNone,
       kVCDiffErrorCapacity, ""},
      {"a RUN without its byte", Build(Window(0, "", Bytes({kRun, 5}), "")), "", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorInstruction, ""},
      {"a size cut short", Build(Window(0, "", Bytes({kAddExplicit, 0x85}), "")), "", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorInstruction, ""},
      {"an ADD of 2^31 bytes", Build(Window(0, "ab", std::string{kAddExplicit} + VCDiffTest_Integer(1ull << 31), "")),
       "", 16, 0, kVCDiffErrorNone, kVCDiffErrorCapacity, ""},
      {"data bytes left over", Build(Window(0, "abc", std::string{Add(2)}, "")), "", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorUnusedBytes, ""},
      {"address bytes left over", Build(Window(0, "", run5, VCDiffTest_Integer(7))), "", 16, 0, kVCDiffErrorNone,
       kVCDiffErrorUnusedBytes, ""},
      {"a start past the capacity", Build(Window(0, "", "", "")), "", 4, 5, kVCDiffErrorNone, kVCDiffErrorPosition, ""},
  };
  RunCases(cases);
}

// In the target COPY case the segment is 4 and "ab" has been written, so here is 6 and mode 1 with
// 2 gives address 4, the first byte written at start 5; copying 4 from there yields "abab".
// Indicator 0xF7 sets every bit but 0x08, 0x04 among them, and still reads no checksum.
TEST_F(VCDiffDecoderTest, WellFormedWindows) {
  const std::vector<WindowCase> cases = {
      {"ADD, RUN and a source COPY",
       Build(Window(8, "hi", std::string{Add(2)} + Bytes({kRun, 3, '-'}) + std::string{Copy(4, 0)},
                    VCDiffTest_Integer(4))),
       "SRCEtail", 16, 0, kVCDiffErrorNone, kVCDiffErrorNone, "hi---tail"},
      {"a target COPY counts from the start position",
       Build(Window(4, "ab", std::string{Add(2), Copy(4, 1)}, VCDiffTest_Integer(2))), "SRCE", 12, 5,
       kVCDiffErrorNone, kVCDiffErrorNone, "ababab"},
      {"the paired opcode ADD 1 then COPY 4 mode 0",
       Build(Window(4, "z", std::string(1, static_cast<char>(163)), VCDiffTest_Integer(0))), "SRCE", 16, 0,
       kVCDiffErrorNone, kVCDiffErrorNone, "zSRCE"},
      {"Win_Indicator bits other than 0x08 are ignored",
       Build(Window(0, "", Bytes({kRun, 2, 'q'}), ""), [](auto& f) { f.indicator = 0xF7; }), "", 4, 0,
       kVCDiffErrorNone, kVCDiffErrorNone, "qq"},
      {"a source COPY ending exactly at the segment end",
       Build(Window(4, "", std::string{Copy(0, 0)} + VCDiffTest_Integer(3), VCDiffTest_Integer(1))), "SRCE", 8, 0,
       kVCDiffErrorNone, kVCDiffErrorNone, "RCE"},
  };
  RunCases(cases);
}

// Piece numbers set on the decoder stand while a window has no 0x08 bit; a window that has it
// replaces them.
TEST_F(VCDiffDecoderTest, WindowPieceNumbersOverrideThoseOfThePieceHeader) {
  VCDiffDecoder_SetSourceWindowPieceIndex(decoder_, 7);
  VCDiffDecoder_SetSourceWindowPieceCount(decoder_, 2);
  ASSERT_TRUE(Init(Build(Window(0, "", "", ""))));
  int32_t index = 0, count = 0;
  VCDiffDecoder_GetSourceWindowPieceIndex(decoder_, &index);
  VCDiffDecoder_GetSourceWindowPieceCount(decoder_, &count);
  EXPECT_EQ(index, 7);
  EXPECT_EQ(count, 2);

  ASSERT_TRUE(Init(Build(Window(0, "", "", ""), [](auto& f) {
    f.indicator = 0x08;
    f.pieceIndex = 12;
    f.pieceCount = 3;
  })));
  VCDiffDecoder_GetSourceWindowPieceIndex(decoder_, &index);
  VCDiffDecoder_GetSourceWindowPieceCount(decoder_, &count);
  EXPECT_EQ(index, 12);  // the source pieces are 12, 13 and 14
  EXPECT_EQ(count, 3);
}

// A decode consumes the loaded window: a second decode and a decode after a refused Init both
// report not initialised.
TEST_F(VCDiffDecoderTest, AWindowIsDecodedOnceAndOnlyAfterInit) {
  std::string produced;
  EXPECT_FALSE(Decode("", 8, 0, &produced));
  EXPECT_EQ(LastError(), kVCDiffErrorNotInitialised);

  ASSERT_TRUE(Init(Build(Window(0, "", Bytes({kRun, 3, 'k'}), ""))));
  ASSERT_TRUE(Decode("", 8, 0, &produced));
  EXPECT_EQ(produced, "kkk");
  EXPECT_FALSE(Decode("", 8, 0, &produced));
  EXPECT_EQ(LastError(), kVCDiffErrorNotInitialised);

  // A window that fails to load leaves nothing to decode, not the window before it.
  ASSERT_TRUE(Init(Build(Window(0, "", Bytes({kRun, 3, 'k'}), ""))));
  // Delta_Indicator 2 makes this Init fail, which must drop the window loaded just before.
  EXPECT_FALSE(Init(Build(Window(0, "", "", ""), [](auto& f) { f.deltaIndicator = 2; })));
  EXPECT_FALSE(Decode("", 8, 0, &produced));
  EXPECT_EQ(LastError(), kVCDiffErrorNotInitialised);
}

// A long COPY of target bytes with short periods is the same as the byte-by-byte copy RFC 3284
// describes.
TEST_F(VCDiffDecoderTest, OverlappingTargetCopiesRepeatTheirPeriod) {
  // Each seed of period bytes is added, then one COPY at address 0 (the first target byte, as the
  // segment is empty) copies 100003 bytes; that is not a multiple of any of the periods but 1, so
  // the copy ends partway through a repetition.
  for (int32_t period : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(period);
    std::string seed = VCDiffTest_RandomBytes(static_cast<size_t>(period), static_cast<uint32_t>(period));
    const int32_t copyLength = 100003;
    std::string instructions = std::string{kAddExplicit} + VCDiffTest_Integer(static_cast<uint64_t>(period)) +
                               std::string{Copy(0, 0)} + VCDiffTest_Integer(copyLength);
    ASSERT_TRUE(Init(Build(Window(0, seed, instructions, VCDiffTest_Integer(0)))));
    std::string produced;
    ASSERT_TRUE(Decode("", period + copyLength, 0, &produced));
    std::string expected = seed;
    // Builds the expected output byte by byte: byte period + i is a copy of byte i, which may
    // itself have just been copied.
    for (int32_t index = 0; index < copyLength; ++index) expected.push_back(expected[static_cast<size_t>(index)]);
    EXPECT_EQ(produced, expected);
  }
}

// Segment "SRCEtail": the mode 0 COPY at 4 reads "tail" from the source; after 9 bytes here is 17,
// so mode 1 with 9 gives 8, the first target byte, "hi--"; the mode 6 byte 4 finds 4 in the same
// cache, "tail" again, so two of the three COPYs read the source.
TEST_F(VCDiffDecoderTest, CountsInstructionsAndModes) {
  std::string instructions = std::string{Add(2)} + Bytes({kRun, 3, '-'}) + std::string{Copy(4, 0)} +
                             std::string{Copy(4, 1)} + std::string{Copy(4, 6)};
  std::string addresses = VCDiffTest_Integer(4) + VCDiffTest_Integer(9) + Bytes({4});
  ASSERT_TRUE(Init(Build(Window(8, "hi", instructions, addresses))));
  std::string produced;
  ASSERT_TRUE(Decode("SRCEtail", 32, 0, &produced));
  EXPECT_EQ(produced, "hi---tailhi--tail");
  VCDiffDecoderCounts counts = {};
  VCDiffDecoder_GetCounts(decoder_, &counts);
  EXPECT_EQ(counts.adds, 1);
  EXPECT_EQ(counts.runs, 1);
  EXPECT_EQ(counts.copies, 3);
  EXPECT_EQ(counts.sourceCopies, 2);
  EXPECT_EQ(counts.modes[0], 1);
  EXPECT_EQ(counts.modes[1], 1);
  EXPECT_EQ(counts.modes[6], 1);
}

// A null delta with a nonzero size, a negative source size and an int array passed as a decoder
// each abort with the message given.
TEST(VCDiffDecoderDeathTest, MisuseAborts) {
  TestCore_Init();
  void* decoder = nullptr;
  VCDiffDecoder_Create(&decoder);
  EXPECT_DEATH(VCDiffDecoder_SetDeltaBuffer(decoder, nullptr, 4), "Invalid delta buffer");
  EXPECT_DEATH(VCDiffDecoder_SetSourceBuffer(decoder, "abc", -1), "Invalid source buffer");
  int32_t notADecoder[32] = {};
  EXPECT_DEATH(VCDiffDecoder_Init(notADecoder), "Class mismatch pointer");
  VCDiffDecoder_Release(&decoder);
}

}  // namespace
