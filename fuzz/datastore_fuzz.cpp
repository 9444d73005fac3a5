// libFuzzer target for the data store decoder: any region decodes or is refused without reading
// outside it, and what it yields is what the header promises: the text behind the text marker, the
// stored payload, or exactly the declared inflated length, always followed by a NUL.
//
// The first input byte chooses a mode; the rest is the region. In the CRC-mending mode the target
// writes the right CRC into the first binary header before decoding, so the fuzzer gets past the
// CRC check to the length and inflate paths instead of stopping there on almost every input.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "crypto/executable.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

uint32_t BigEndian32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// The binary header the region holds at its first marker, as far as the region holds it.
struct Header {
  bool complete = false;
  char version = 0;
  uint32_t payloadLength = 0;
  uint32_t inflatedLength = 0;
  size_t crcOffset = 0;     // from the marker
  size_t reservedLength = 0;
};

Header ReadHeader(std::string_view fromMarker) {
  Header header;
  const auto* bytes = reinterpret_cast<const uint8_t*>(fromMarker.data());
  if (fromMarker.size() < 12) return header;
  header.version = static_cast<char>(bytes[5]);
  header.reservedLength = static_cast<size_t>((bytes[6] << 8) | bytes[7]) * 1024;
  header.payloadLength = BigEndian32(bytes + 8);
  header.crcOffset = 12;
  if (header.version == '3') {
    if (fromMarker.size() < 16) return header;
    header.inflatedLength = BigEndian32(bytes + 12);
    header.crcOffset = 16;
  }
  header.complete = fromMarker.size() >= header.crcOffset + 4;
  return header;
}

// Writes the CRC the decoder expects into the first binary header, when its reserved area fits.
void MendCrc(char* region, size_t size) {
  std::string_view bytes(region, size);
  if (bytes.find(kDataStoreTextMarker) != std::string_view::npos) return;
  size_t at = bytes.find(kDataStoreMarker);
  if (at == std::string_view::npos) return;
  Header header = ReadHeader(bytes.substr(at));
  size_t areaOffset = at + header.crcOffset + 4;
  if (!header.complete || header.reservedLength > size - areaOffset) return;
  auto* start = reinterpret_cast<uint8_t*>(region + at);
  static constexpr uint8_t kZeros[4] = {};
  uLong crc = crc32(0, start, static_cast<uInt>(header.crcOffset));
  crc = crc32(crc, kZeros, 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(region + areaOffset), static_cast<uInt>(header.reservedLength));
  for (int index = 0; index < 4; index++) start[header.crcOffset + index] = static_cast<uint8_t>(crc >> (24 - 8 * index));
}

void CheckResult(std::string_view region, bool found, const char* buffer, int32_t length) {
  if (!found) {
    FuzzCheck(buffer == nullptr && length == 0, "a refused store leaves the outputs cleared");
    return;
  }
  FuzzCheck(buffer != nullptr && length >= 0, "a found store has a buffer");
  FuzzCheck(buffer[length] == 0, "a NUL follows the payload");
  std::string_view payload(buffer, static_cast<size_t>(length));

  size_t text = region.find(kDataStoreTextMarker);
  if (text != std::string_view::npos) {
    std::string_view expected = region.substr(text + strlen(kDataStoreTextMarker), kDataStoreTextLimit);
    expected = expected.substr(0, expected.find('\0'));
    FuzzCheck(payload == expected, "the text form is the text behind its marker", payload);
    return;
  }
  size_t at = region.find(kDataStoreMarker);
  FuzzCheck(at != std::string_view::npos, "a binary store has its marker");
  Header header = ReadHeader(region.substr(at));
  FuzzCheck(header.complete, "a binary store has its whole header");
  FuzzCheck(header.version == '1' || header.version == '2' || header.version == '3', "only versions 1 to 3");
  FuzzCheck(header.payloadLength <= header.reservedLength, "the payload fits the capacity");
  FuzzCheck(at + header.crcOffset + 4 + header.reservedLength <= region.size(), "the reserved area lies in the region");
  if (header.version == '3' && header.inflatedLength != 0) {
    FuzzCheck(static_cast<uint32_t>(length) == header.inflatedLength, "inflated to exactly the declared length");
  } else {
    FuzzCheck(payload == region.substr(at + header.crcOffset + 4, header.payloadLength), "the stored payload as it is");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const bool mendCrc = (data[0] & 1) != 0;
  FuzzBytes region(data + 1, size - 1);
  if (mendCrc) MendCrc(region.data(), region.size());
  char* buffer = nullptr;
  int32_t length = -1;
  bool found = Executable_DecodeDataStore(reinterpret_cast<const uint8_t*>(region.data()), region.length(), &buffer,
                                          &length);
  CheckResult(std::string_view(region.data(), region.size()), found, buffer, length);
  Executable_ReleaseDataStore(nullptr, &buffer, &length);
  FuzzCheck(buffer == nullptr && length == 0, "release clears the pair");
  return 0;
}
