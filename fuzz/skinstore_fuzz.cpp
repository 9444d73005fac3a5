// libFuzzer target for the skin store reader: any region is deciphered or refused without reading
// outside it, and nothing but an archive the tag proves comes back.
//
// The first input byte chooses a mode. Even: the rest is the region, decoded as it is. Odd: the
// rest after two more bytes is an archive, written as a store and read back, whole or with one
// bit flipped at the place those two bytes choose; a whole store must give the archive back and a
// changed one must be refused, since the tag covers every byte from the marker to the tag.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "crypto/cipher.h"
#include "crypto/executable.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

bool Decode(const FuzzBytes& region, std::string_view* archive, char** buffer, int32_t* length) {
  *buffer = nullptr;
  *length = -1;
  bool found = Executable_DecodeSkinStore(reinterpret_cast<const uint8_t*>(region.data()),
                                          static_cast<int64_t>(region.size()), buffer, length);
  if (!found) {
    FuzzCheck(*buffer == nullptr && *length == 0, "a refused store leaves the outputs cleared");
    return false;
  }
  FuzzCheck(*buffer != nullptr && *length >= 0, "a found store has a buffer");
  FuzzCheck(static_cast<size_t>(*length) + kSkinStoreHeaderSize + AES_GCM_TAGSIZE <= region.size(),
            "the archive and its header and tag lie in the region");
  std::string_view bytes(region.data(), region.size());
  FuzzCheck(bytes.find(std::string_view(kSkinStoreMarker, kSkinStoreMarkerSize)) != std::string_view::npos,
            "a found store has its marker");
  *archive = std::string_view(*buffer, static_cast<size_t>(*length));
  return true;
}

void Release(char** buffer, int32_t* length) {
  Executable_ReleaseSkinStore(nullptr, buffer, length);
  FuzzCheck(*buffer == nullptr && *length == 0, "release clears the pair");
}

void RoundTrip(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t place = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
  std::string_view archive(reinterpret_cast<const char*>(data + 2), size - 2);
  char* store = nullptr;
  int32_t storeLength = 0;
  FuzzCheck(Executable_EncodeSkinStore(archive.data(), static_cast<int32_t>(archive.size()), &store, &storeLength),
            "any archive can be written");
  FuzzBytes region(store, static_cast<size_t>(storeLength));
  Executable_ReleaseSkinStore(nullptr, &store, &storeLength);
  // Place 0xffff leaves the store whole; any other flips one bit somewhere in it.
  const bool changed = place != 0xffff;
  if (changed) region.data()[(place >> 3) % region.size()] ^= static_cast<char>(1 << (place & 7));
  char* buffer = nullptr;
  int32_t length = 0;
  std::string_view decoded;
  bool found = Decode(region, &decoded, &buffer, &length);
  if (changed) {
    FuzzCheck(!found, "a changed store is refused");
  } else {
    FuzzCheck(found && decoded == archive, "a whole store gives its archive back", decoded);
  }
  Release(&buffer, &length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  if ((data[0] & 1) != 0) {
    RoundTrip(data + 1, size - 1);
    return 0;
  }
  FuzzBytes region(data + 1, size - 1);
  char* buffer = nullptr;
  int32_t length = 0;
  std::string_view archive;
  Decode(region, &archive, &buffer, &length);
  Release(&buffer, &length);
  return 0;
}
