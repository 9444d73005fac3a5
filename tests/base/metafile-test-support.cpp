// Metafile documents for the repository tests, benchmarks and fuzz seeds.
#include "tests/base/metafile-test-support.h"

#include <algorithm>

#include "core/base64.h"

namespace basetest {

// The bytes follow (seed * 131 + i * 7) & 0xFF, so digests of one length still differ by seed;
// seed 1 gives bytes 131, 138, 145 and so on.
std::string DigestBase64(int32_t count, int32_t seed) {
  std::string bytes;
  for (int32_t i = 0; i < count; i++) bytes.push_back(static_cast<char>((seed * 131 + i * 7) & 0xFF));
  // Base64 takes at most 4 characters per 3 bytes, so count * 2 + 8 is always room enough; the
  // text is then cut to the length the encoder wrote.
  std::string text(static_cast<size_t>(count) * 2 + 8, '\0');
  int32_t written = 0;
  Base64_Encode(bytes.data(), count, text.data(), static_cast<int32_t>(text.size()), &written);
  text.resize(static_cast<size_t>(written));
  return text;
}

std::string DigestArray(int32_t count, int32_t digestLength) {
  std::string text = "[";
  for (int32_t i = 0; i < count; i++) {
    if (i > 0) text += ",";
    text += "\"" + DigestBase64(digestLength, i) + "\"";
  }
  return text + "]";
}

GeneratedMetaFile GenerateMetaFile(int32_t files, int32_t pieceLength, bool ranges, int32_t minimumPieces) {
  GeneratedMetaFile result;
  std::string fileText;
  std::string padText;
  fileText.reserve(static_cast<size_t>(files) * 80);
  int64_t offset = 0;
  for (int32_t n = 0; n < files; n++) {
    // Every 17th file (n = 0, 17, 34, ...) is empty, and the rest are 1 to 50000 bytes; n = 1
    // gives 1 + 7919 = 7920.
    int64_t size = n % 17 == 0 ? 0 : 1 + (static_cast<int64_t>(n) * 7919) % 50000;
    // Only non-empty files whose n is divisible by 3 are padded, by 1 to 4095 bytes; n = 3 gets
    // 23758 bytes of data and 4 of padding.
    int64_t padding = size > 0 && n % 3 == 0 ? 1 + n % 4095 : 0;
    if (n > 0) fileText += ",";
    fileText += "{\"name\":\"dir" + std::to_string(n / 1000) + "/file" + std::to_string(n) +
                ".bin\",\"size\":" + std::to_string(size) + ",\"mtime\":1700000000.5,\"attr\":0";
    if (padding > 0 && !ranges) fileText += ",\"pad\":" + std::to_string(padding);
    fileText += "}";
    if (padding > 0 && ranges) {
      if (!padText.empty()) padText += ",";
      // The range starts at offset + size, the file's end of data, so both padding forms describe
      // the same stream.
      padText += "{\"offset\":" + std::to_string(offset + size) + ",\"size\":" + std::to_string(padding) + "}";
    }
    result.fileOffsets.push_back(offset);
    offset += size + padding;
    result.fileEnds.push_back(offset);
  }
  if (ranges) {
    if (!padText.empty()) padText += ",";
    padText += "{\"offset\":" + std::to_string(offset) + ",\"size\":0}";
  }
  result.streamLength = offset;
  // The piece count is the stream length rounded up: 10000 bytes at 4096 gives 3. It is raised to
  // minimumPieces when that is more.
  result.pieceCount = std::max<int32_t>(minimumPieces, static_cast<int32_t>((offset + pieceLength - 1) / pieceLength));
  result.text.reserve(fileText.size() + padText.size() + static_cast<size_t>(result.pieceCount) * 32 + 256);
  result.text = "{\"id\":\"generated-" + std::to_string(files) + "\",\"files\":[" + fileText + "]";
  if (ranges) result.text += ",\"pad\":[" + padText + "]";
  result.text += ",\"pieces\":{\"size\":" + std::to_string(pieceLength) +
                 ",\"algorithm\":\"SHA1\",\"hashPadding\":\"true\",\"digests\":" +
                 DigestArray(result.pieceCount, 20) + "}}";
  return result;
}

}  // namespace basetest
