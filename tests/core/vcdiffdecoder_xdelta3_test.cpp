// Cross-check of the VCDIFF decoder against xdelta3: deltas xdelta3 makes from random, text-like
// and run-heavy pieces, re-framed into the window form, decode byte for byte to the target; deltas
// using what the window form does not carry (secondary compression, checksums, file headers,
// several windows) are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcdiffdecoder.h"
#include "tests/core/test-support.h"
#include "tests/core/vcdiff-test-support.h"

namespace {

constexpr size_t kPieceLength = 1 << 20;

class VCDiffXdelta3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(VCDiffDecoder_Create(&decoder_));
  }
  void TearDown() override { VCDiffDecoder_Release(&decoder_); }

  // The RFC 3284 file xdelta3 writes for target against source with the given options.
  std::string Encode(const std::string& source, const std::string& target, std::vector<std::string> options) {
    TestWriteFile(folder_.File("source"), source);
    TestWriteFile(folder_.File("target"), target);
    std::vector<std::string> command = {"xdelta3", "-e", "-f"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"-s", folder_.File("source"), folder_.File("target"), folder_.File("delta")});
    EXPECT_EQ(TestRunProgram(command), 0) << "xdelta3 failed";
    return TestReadFile(folder_.File("delta"));
  }
  VCDiffTestFile Reframe(const std::string& file, const VCDiffTestReframeOptions& options = {}) {
    VCDiffTestFile reframed;
    std::string error;
    EXPECT_TRUE(VCDiffTest_Reframe(file, options, &reframed, &error)) << error;
    return reframed;
  }
  bool Init(const std::string& window) {
    VCDiffDecoder_SetDeltaBuffer(decoder_, window.data(), static_cast<int32_t>(window.size()));
    return VCDiffDecoder_Init(decoder_);
  }
  int32_t LastError() {
    int32_t error = -1;
    VCDiffDecoder_GetLastError(decoder_, &error);
    return error;
  }
  // Decodes one window against the part of the source its segment covers, as the caller holds
  // only the source pieces the window names.
  bool Decode(const VCDiffTestWindow& window, const std::string& source, int32_t capacity, std::string* target) {
    if (!Init(window.delta)) return false;
    std::string held = source.substr(window.sourcePosition, window.sourceLength);
    VCDiffDecoder_SetSourceBuffer(decoder_, held.data(), static_cast<int32_t>(held.size()));
    target->assign(static_cast<size_t>(capacity), '\0');
    int32_t position = 0;
    if (!VCDiffDecoder_Decode(decoder_, target->data(), capacity, &position)) return false;
    target->resize(static_cast<size_t>(position));
    return true;
  }

  TestTempDir folder_;
  void* decoder_ = nullptr;
};

struct PieceCase {
  const char* label;
  std::string source;
  std::string target;
  bool segmentInside;  // the target copies only from the second half of the source
};

std::vector<PieceCase> PieceCases() {
  std::string random = VCDiffTest_RandomBytes(kPieceLength, 1);
  std::string text = VCDiffTest_TextLike(kPieceLength, 2);
  std::string runs = VCDiffTest_WithRuns(kPieceLength, 3);
  std::string mixed = VCDiffTest_RandomBytes(kPieceLength / 2, 4) + VCDiffTest_TextLike(kPieceLength / 2, 5);
  return {
      {"random", random, VCDiffTest_Edit(random, 11), false},
      {"text-like", text, VCDiffTest_Edit(text, 12), false},
      {"long runs", runs, VCDiffTest_Edit(runs, 13), false},
      {"segment at a non-zero position", mixed, VCDiffTest_Edit(mixed.substr(kPieceLength / 2), 14) +
                                                   VCDiffTest_TextLike(4096, 15), true},
  };
}

TEST_F(VCDiffXdelta3Test, DeltasDecodeByteExactly) {
  VCDiffDecoderCounts total = {};
  for (const PieceCase& c : PieceCases()) {
    SCOPED_TRACE(c.label);
    VCDiffTestFile file = Reframe(Encode(c.source, c.target, {"-S", "none", "-A"}));
    ASSERT_EQ(file.windows.size(), 1u);
    const VCDiffTestWindow& window = file.windows[0];
    EXPECT_EQ(window.deltaIndicator, 0u);
    EXPECT_TRUE(window.hasChecksum) << "xdelta3 writes a checksum unless told not to; the re-framer drops it";
    if (c.segmentInside) {
      EXPECT_GE(window.sourcePosition, kPieceLength / 2);
    }
    std::string decoded;
    const int32_t length = static_cast<int32_t>(c.target.size());
    ASSERT_TRUE(Decode(window, c.source, length, &decoded)) << "error " << LastError();
    EXPECT_TRUE(decoded == c.target) << "decoded " << decoded.size() << " bytes, not the target";
    VCDiffDecoderCounts counts = {};
    VCDiffDecoder_GetCounts(decoder_, &counts);
    total.adds += counts.adds;
    total.runs += counts.runs;
    total.copies += counts.copies;
    total.sourceCopies += counts.sourceCopies;
    for (int32_t mode = 0; mode < 9; ++mode) total.modes[mode] += counts.modes[mode];
    // One byte less room and the same window fails instead of cutting the target short.
    EXPECT_FALSE(Decode(window, c.source, length - 1, &decoded));
    EXPECT_EQ(LastError(), kVCDiffErrorCapacity);
  }
  std::string modes;
  for (int32_t mode = 0; mode < 9; ++mode) modes += " " + std::to_string(total.modes[mode]);
  printf("xdelta3 deltas: %lld ADD, %lld RUN, %lld COPY (%lld from the source); COPY by mode:%s\n",
         static_cast<long long>(total.adds), static_cast<long long>(total.runs), static_cast<long long>(total.copies),
         static_cast<long long>(total.sourceCopies), modes.c_str());
  EXPECT_GT(total.adds, 0);
  EXPECT_GT(total.runs, 0);
  EXPECT_GT(total.sourceCopies, 0);
  EXPECT_GT(total.copies - total.sourceCopies, 0) << "no COPY from the target";
  EXPECT_GT(total.modes[0], 0) << "self";
  EXPECT_GT(total.modes[1], 0) << "here";
  int64_t near = 0, same = 0;
  for (int32_t mode = 2; mode <= 5; ++mode) near += total.modes[mode];
  for (int32_t mode = 6; mode <= 8; ++mode) same += total.modes[mode];
  EXPECT_GT(near, 0) << "near";
  EXPECT_GT(same, 0) << "same";
}

TEST_F(VCDiffXdelta3Test, PieceNumbersWrittenIntoTheWindowAreRead) {
  std::string source = VCDiffTest_TextLike(kPieceLength, 21);
  std::string target = VCDiffTest_Edit(source, 22);
  VCDiffTestReframeOptions options;
  options.namePieces = true;
  options.pieceIndex = 12;
  options.pieceCount = 3;
  VCDiffTestFile file = Reframe(Encode(source, target, {"-S", "none", "-A"}), options);
  ASSERT_EQ(file.windows.size(), 1u);
  std::string decoded;
  ASSERT_TRUE(Decode(file.windows[0], source, static_cast<int32_t>(target.size()), &decoded));
  EXPECT_TRUE(decoded == target);
  int32_t index = 0, count = 0;
  VCDiffDecoder_GetSourceWindowPieceIndex(decoder_, &index);
  VCDiffDecoder_GetSourceWindowPieceCount(decoder_, &count);
  EXPECT_EQ(index, 12);
  EXPECT_EQ(count, 3);
}

// The program's window has no segment position: the decoder addresses the source buffer from its
// first byte. A window xdelta3 starts inside the source (the target only reuses the source's second
// half) decodes wrongly against the whole source as it is, and right once re-based.
TEST_F(VCDiffXdelta3Test, AWindowWhoseSegmentStartsInsideTheSourceIsRebasedOntoTheWholeSource) {
  std::string source = VCDiffTest_RandomBytes(kPieceLength, 51);
  std::string target = VCDiffTest_Edit(source.substr(kPieceLength / 2), 52);
  std::string file = Encode(source, target, {"-S", "none", "-A"});
  for (bool rebase : {false, true}) {
    SCOPED_TRACE(rebase ? "re-based" : "as xdelta3 wrote it");
    VCDiffTestReframeOptions options;
    options.rebaseSource = rebase;
    VCDiffTestFile reframed = Reframe(file, options);
    ASSERT_EQ(reframed.windows.size(), 1u);
    ASSERT_GT(reframed.windows[0].sourcePosition, 0u) << "xdelta3 started the segment at the source's start";
    ASSERT_TRUE(Init(reframed.windows[0].delta));
    VCDiffDecoder_SetSourceBuffer(decoder_, source.data(), static_cast<int32_t>(source.size()));
    std::string decoded(target.size(), '\0');
    int32_t position = 0;
    bool decodedOk = VCDiffDecoder_Decode(decoder_, decoded.data(), static_cast<int32_t>(decoded.size()), &position);
    EXPECT_EQ(decodedOk && decoded == target, rebase);
  }
}

// A source shorter than the segment the window declares (the caller holds fewer pieces than the
// delta was made against) fails before anything is copied.
TEST_F(VCDiffXdelta3Test, ASourceShorterThanTheSegmentFails) {
  std::string source = VCDiffTest_RandomBytes(kPieceLength, 31);
  std::string target = VCDiffTest_Edit(source, 32);
  VCDiffTestFile file = Reframe(Encode(source, target, {"-S", "none", "-A"}));
  ASSERT_EQ(file.windows.size(), 1u);
  VCDiffTestWindow window = file.windows[0];
  window.sourceLength -= 1;  // hand the decoder one byte less than the segment
  std::string decoded;
  EXPECT_FALSE(Decode(window, source, static_cast<int32_t>(target.size()), &decoded));
  EXPECT_EQ(LastError(), kVCDiffErrorSourceSegment);
}

TEST_F(VCDiffXdelta3Test, SecondaryCompressionIsRefused) {
  std::string source = VCDiffTest_TextLike(kPieceLength, 41);
  std::string target = VCDiffTest_TextLike(kPieceLength, 42);  // unrelated text: a large ADD section
  for (const char* compressor : {"djw", "fgk", "lzma"}) {
    SCOPED_TRACE(compressor);
    VCDiffTestFile file = Reframe(Encode(source, target, {"-S", compressor, "-A"}));
    ASSERT_EQ(file.windows.size(), 1u);
    ASSERT_NE(file.windows[0].deltaIndicator, 0u) << "xdelta3 left every section uncompressed";
    EXPECT_FALSE(Init(file.windows[0].delta));
    EXPECT_EQ(LastError(), kVCDiffErrorCompressed);
  }
}

TEST_F(VCDiffXdelta3Test, AChecksumLeftInTheWindowIsRefused) {
  std::string source = VCDiffTest_TextLike(kPieceLength, 51);
  std::string target = VCDiffTest_Edit(source, 52);
  VCDiffTestReframeOptions options;
  options.keepChecksum = true;
  VCDiffTestFile file = Reframe(Encode(source, target, {"-S", "none", "-A"}), options);
  ASSERT_EQ(file.windows.size(), 1u);
  ASSERT_TRUE(file.windows[0].hasChecksum);
  EXPECT_FALSE(Init(file.windows[0].delta));
  EXPECT_EQ(LastError(), kVCDiffErrorTrailingBytes);
}

TEST_F(VCDiffXdelta3Test, RfcFilesAreRefused) {
  std::string source = VCDiffTest_TextLike(64 * 1024, 61);
  std::string target = VCDiffTest_Edit(source, 62);
  // With an application header (xdelta3's default), without one, and with secondary compression.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-S", "none"}, {"-S", "none", "-A"}, {"-S", "djw", "-A"}}) {
    SCOPED_TRACE(options.size());
    EXPECT_FALSE(Init(Encode(source, target, options)));
    EXPECT_EQ(LastError(), kVCDiffErrorFileForm);
  }
  // A file carrying its own code table (VCD_CODETABLE), which xdelta3 never writes.
  std::string customTable = std::string("\xD6\xC3\xC4\x00\x02", 5) + VCDiffTest_Integer(3) + "abc";
  EXPECT_FALSE(Init(customTable));
  EXPECT_EQ(LastError(), kVCDiffErrorFileForm);
  VCDiffTestFile ignored;
  std::string error;
  EXPECT_FALSE(VCDiffTest_Reframe(customTable, {}, &ignored, &error));
  EXPECT_EQ(error, "custom code table");
}

TEST_F(VCDiffXdelta3Test, WindowsAfterTheFirstAreRefused) {
  std::string source = VCDiffTest_TextLike(256 * 1024, 71);
  std::string target = VCDiffTest_Edit(source, 72);
  VCDiffTestFile file = Reframe(Encode(source, target, {"-S", "none", "-A", "-W", "65536"}));
  ASSERT_GT(file.windows.size(), 1u);
  // Each window alone decodes (the first one to its target bytes) ...
  std::string decoded;
  ASSERT_TRUE(Decode(file.windows[0], source, 65536, &decoded));
  EXPECT_TRUE(decoded == target.substr(0, decoded.size()));
  // ... but two in one delta are not taken for one.
  EXPECT_FALSE(Init(file.windows[0].delta + file.windows[1].delta));
  EXPECT_EQ(LastError(), kVCDiffErrorTrailingBytes);
}

}  // namespace
