// Base32 encoding with the RFC 4648 bit layout and padding, in any 32-character alphabet.
#include "core/base32.h"

#include "core/core.h"

const char Base32_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const char Base32_DarwinAlphabet[] = "0123456789_bcdfghjklmnpqrstvwxyz";

namespace {

// Characters a final group of 1-4 bytes yields before its padding.
constexpr int32_t kCharactersOfTail[5] = {0, 2, 4, 5, 7};

}  // namespace

bool Base32_Encode(const void* data, int32_t length, const char* alphabet, char* output, int32_t size,
                   int32_t* count) {
  Debug_CheckPointer(data);
  Debug_CheckPointer(alphabet);
  Debug_CheckPointer(output);
  Debug_CheckPointer(count);
  const auto* bytes = static_cast<const uint8_t*>(data);
  int32_t written = 0;
  bool complete = true;
  // Each 5-byte group becomes 8 characters; a shorter final group is zero-filled into the 40-bit
  // value.
  for (int32_t offset = 0; offset < length; offset += 5) {
    // A group starts only when there is room for two characters, the fewest any group writes.
    if (size - written < 2) {
      complete = false;
      break;
    }
    int32_t groupBytes = length - offset < 5 ? length - offset : 5;
    uint64_t bits = 0;
    for (int32_t index = 0; index < 5; index++) {
      bits = (bits << 8) | (index < groupBytes ? bytes[offset + index] : 0);
    }
    // For a partial group, 2 bytes hold 16 bits, so 4 characters (20 bits) and then 4 '='; a full
    // group takes all 8.
    int32_t characters = kCharactersOfTail[groupBytes == 5 ? 0 : groupBytes];
    if (groupBytes == 5) characters = 8;
    for (int32_t index = 0; index < 8; index++) {
      if (written >= size) {
        complete = false;
        break;
      }
      // Index 0 takes bits 39-35, so a shift of 35 - 5 * index walks the 40-bit value from the
      // top.
      output[written++] = index < characters ? alphabet[(bits >> (35 - 5 * index)) & 0x1F] : '=';
    }
  }
  // A terminator is written only when room is left, so an exactly filled output is not terminated.
  if (written < size) output[written] = 0;
  *count = written;
  return complete;
}

bool Base32_CalculateEncodeSize(int32_t length, int32_t* size) {
  Debug_CheckPointer(size);
  *size = 8 * ((length + 4) / 5) + 1;
  return true;
}
