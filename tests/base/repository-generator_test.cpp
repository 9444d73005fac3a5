// The shared repository generator's deltas: each one rebuilds its new piece, with its padding, from
// the old piece as the delta source reads it back (without padding, addressed from its start).
#include "tests/support/repository-generator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/vcdiffdecoder.h"
#include "tests/core/test-support.h"

namespace {

constexpr int32_t kPieceLength = 16384;
constexpr size_t kPieceHeaderLength = 11;

std::string Lines(int count) {
  std::string text;
  for (int line = 0; line < count; line++) text += "path = {alpha beta} value " + std::to_string(line) + "\n";
  return text;
}

repogen::ContentDocument Version(const std::string& id, const std::string& data) {
  std::vector<repogen::ContentFile> files = {repogen::FileEntry("etc/settings.txt", data)};
  repogen::PadToPieces(&files, kPieceLength);
  return repogen::BuildContent(files, kPieceLength, true, "SHA1", id);
}

// The new piece the delta at path makes from the old piece.
std::string Decode(const std::string& path, const std::string& oldPiece) {
  std::string delta = TestReadFile(path);
  if (delta.size() < kPieceHeaderLength) return "(no piece header)";
  delta.erase(0, kPieceHeaderLength);
  void* decoder = nullptr;
  VCDiffDecoder_Create(&decoder);
  VCDiffDecoder_SetDeltaBuffer(decoder, delta.data(), static_cast<int32_t>(delta.size()));
  VCDiffDecoder_SetSourceBuffer(decoder, oldPiece.data(), static_cast<int32_t>(oldPiece.size()));
  std::string output(kPieceLength, '\0');
  int32_t position = 0;
  bool decoded = VCDiffDecoder_Init(decoder) &&
                 VCDiffDecoder_Decode(decoder, output.data(), static_cast<int32_t>(output.size()), &position);
  VCDiffDecoder_Release(&decoder);
  if (!decoded) return "(does not decode)";
  output.resize(static_cast<size_t>(position));
  return output;
}

struct DeltaCase {
  const char* label;
  size_t changedAt;  // the byte of the short file version 2 changes
  int32_t deltas;
};

constexpr DeltaCase kDeltaCases[] = {
    // Most of the piece is padding: a delta copying it from the old piece would read past the old
    // data, which the delta source hands over without padding.
    {"a change inside a short file", 300, 1},
    // xdelta3 starts the window's source inside the old piece; the decoder addresses the old piece
    // from its start, so the window is re-based and still rebuilds the new piece.
    {"a change of the first byte", 0, 1},
};

TEST(RepositoryGenerator, DeltasRebuildTheirPiecesFromTheOldPieceWithoutPadding) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xdelta3")) << "xdelta3 is installed by scripts/install-deps.sh";
  for (const DeltaCase& c : kDeltaCases) {
    SCOPED_TRACE(c.label);
    TestTempDir folder;
    std::string oldData = Lines(40);
    std::string newData = oldData;
    newData[c.changedAt] ^= 0x20;
    repogen::ContentDocument previous = Version("one", oldData);
    repogen::ContentDocument next = Version("two", newData);
    ASSERT_EQ(repogen::ChangedPieces(previous, next), std::vector<int32_t>{0});
    EXPECT_EQ(repogen::WriteDeltas(previous, "one", next, folder.path() + "/pieces", folder.path() + "/scratch"),
              c.deltas);
    std::string newPiece = repogen::PieceBytes(next, 0, true);
    std::string path = folder.path() + "/pieces/one/" + repogen::HexDigest("SHA1", newPiece) + ".tarndelta";
    ASSERT_EQ(std::filesystem::exists(path), c.deltas == 1);
    if (c.deltas == 1) {
      // Compared whole, reported short: a piece is 16 KiB.
      std::string rebuilt = Decode(path, repogen::PieceBytes(previous, 0, false));
      EXPECT_TRUE(rebuilt == newPiece) << (rebuilt.size() < 64 ? rebuilt : "other bytes than the new piece");
    }
  }
}

}  // namespace
