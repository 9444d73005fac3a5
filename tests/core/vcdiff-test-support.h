// Deltas for the VCDIFF decoder's tests, fuzz seeds and benchmark: windows built field by field,
// and RFC 3284 files (as xdelta3 writes them) re-framed into the program's window form, the way a
// server-side tool has to write them. Only the standard library and the core are used, so the
// benchmark can link this file too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// RFC 3284's integer encoding: base 128, big-endian, the high bit on every byte but the last.
std::string VCDiffTest_Integer(uint64_t value);

// A window of the program's form, field by field; a length left unset is the section's size.
struct VCDiffTestWindowFields {
  uint8_t indicator = 0;
  uint64_t sourceSegmentLength = 0;
  uint64_t secondField = 0;
  uint64_t thirdField = 0;
  uint64_t deltaIndicator = 0;
  std::string data;
  std::string instructions;
  std::string addresses;
  uint32_t pieceIndex = 0;  // written when indicator has 0x08
  uint32_t pieceCount = 0;
  std::optional<uint64_t> dataLength;
  std::optional<uint64_t> instructionsLength;
  std::optional<uint64_t> addressesLength;
  std::string betweenHeaderAndData;  // bytes a careless writer puts there (an RFC checksum)
  std::string trailing;              // bytes after the addresses section
};
std::string VCDiffTest_BuildWindow(const VCDiffTestWindowFields& fields);

// One RFC 3284 window re-framed: the program-form bytes and what the RFC header said.
struct VCDiffTestWindow {
  std::string delta;
  uint8_t rfcIndicator = 0;
  uint64_t sourcePosition = 0;  // where the source segment starts in the source file
  uint64_t sourceLength = 0;
  uint64_t targetLength = 0;
  uint32_t deltaIndicator = 0;
  bool hasChecksum = false;
};

struct VCDiffTestFile {
  uint8_t headerIndicator = 0;
  std::vector<VCDiffTestWindow> windows;
};

struct VCDiffTestReframeOptions {
  bool namePieces = false;  // write Win_Indicator 0x08 with these
  uint32_t pieceIndex = 0;
  uint32_t pieceCount = 0;
  // Leave an RFC checksum where RFC 3284 puts it (after the section lengths) instead of dropping it.
  bool keepChecksum = false;
  // The program's window has no source segment position (its addresses start at the source
  // buffer's first byte): a window whose segment starts later is rewritten with the segment
  // widened to start at 0 and every COPY given its absolute address (mode 0), as a server-side
  // tool must do with xdelta3's windows. Off, the position is carried into the second field.
  bool rebaseSource = false;
};

// Parses an RFC 3284 file and re-frames each window: RUN bytes move from the data section into the
// instructions section after their opcode and size, the header takes the program's field list
// (source segment length, position, target length, Delta_Indicator, section lengths). Windows
// with secondary compression keep their sections as they are. False with a reason for a file it
// cannot take apart (a custom code table, a window copying from an earlier target, a cut file).
bool VCDiffTest_Reframe(std::string_view file, const VCDiffTestReframeOptions& options, VCDiffTestFile* out,
                        std::string* error);

// Deterministic pieces: random bytes, text-like lines, and text with long runs of one byte.
std::string VCDiffTest_RandomBytes(size_t length, uint32_t seed);
std::string VCDiffTest_TextLike(size_t length, uint32_t seed);
std::string VCDiffTest_WithRuns(size_t length, uint32_t seed);
// A new version of a piece: some spans replaced, some inserted, some dropped, some runs added.
std::string VCDiffTest_Edit(const std::string& original, uint32_t seed);
