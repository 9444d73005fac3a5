// Metafile documents for the repository tests, benchmarks and fuzz seeds: small ones written out
// case by case, and large generated ones with thousands of files and pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace basetest {

// Base64 of count bytes of a pattern that differs by seed (so digests are told apart).
std::string DigestBase64(int32_t count, int32_t seed);
// "[d1, d2, ...]" of count digests of digestLength bytes each.
std::string DigestArray(int32_t count, int32_t digestLength);

// A generated document: files "dir<k>/file<n>.bin" of varied sizes (every 17th of size 0), pieces
// of pieceLength bytes covering the stream, SHA1 digests. With ranges the padding comes as "pad"
// ranges (every third file of non-zero size followed by one, the stream closed by a range of
// length 0); without, each padded file carries its own "pad".
struct GeneratedMetaFile {
  std::string text;
  int64_t streamLength = 0;
  int32_t pieceCount = 0;
  std::vector<int64_t> fileOffsets;  // per file, the stream offset the build must give it
  std::vector<int64_t> fileEnds;     // per file, one past its last byte of data and padding
};
GeneratedMetaFile GenerateMetaFile(int32_t files, int32_t pieceLength, bool ranges, int32_t minimumPieces = 0);

}  // namespace basetest
