// What the three VCDIFF modules (decoder, code table, address cache) share: a read cursor over one
// section of a delta window and RFC 3284's variable-length integers read through it.
#pragma once

#include <cstdint>

#include "core/vcdiffcodetable.h"

// A borrowed run of bytes and how far it has been read. The position never passes the length.
struct VCDiffSection {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t position = 0;

  uint32_t Remaining() const { return length - position; }
};

// The longest encodings RFC 3284 integers may have here: 7 bits per byte, so 5 bytes carry 32 bits
// and 10 bytes carry 64.
constexpr int32_t kVCDiffInteger32Bytes = 5;
constexpr int32_t kVCDiffInteger64Bytes = 10;

// Reads one big-endian base-128 integer (high bit set on every byte but the last). Fails, leaving
// the position where it was, when the encoding is longer than maxBytes, runs past the section, or
// holds a value above maxValue (a 5-byte encoding can carry 35 bits, a 10-byte one 70).
inline bool VCDiffSection_ReadInteger(VCDiffSection* section, int32_t maxBytes, uint64_t maxValue, uint64_t* value) {
  uint64_t result = 0;
  uint32_t position = section->position;
  for (int32_t count = 0; count < maxBytes; ++count) {
    if (position >= section->length) return false;
    uint8_t byte = section->data[position++];
    if (result > (maxValue >> 7)) return false;
    result = (result << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      if (result > maxValue) return false;
      section->position = position;
      *value = result;
      return true;
    }
  }
  return false;
}

inline bool VCDiffSection_ReadInteger32(VCDiffSection* section, uint32_t* value) {
  uint64_t wide = 0;
  if (!VCDiffSection_ReadInteger(section, kVCDiffInteger32Bytes, UINT32_MAX, &wide)) return false;
  *value = static_cast<uint32_t>(wide);
  return true;
}

inline bool VCDiffSection_ReadInteger64(VCDiffSection* section, uint64_t* value) {
  return VCDiffSection_ReadInteger(section, kVCDiffInteger64Bytes, UINT64_MAX, value);
}

inline bool VCDiffSection_ReadByte(VCDiffSection* section, uint8_t* value) {
  if (section->position >= section->length) return false;
  *value = section->data[section->position++];
  return true;
}

// The decoder reads the table once per window instead of asking entry by entry: 256 opcodes of
// two instructions each, opcode-major.
const CodeTableInstruction* CodeTable_GetEntries(void* table, int32_t* count);
