// Resizable bit set with an exact count of set bits. Whole-byte operations clear the bits of the
// last byte that lie beyond the total, so bytes, counts and text forms always agree.
#include "core/bitfield.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/core.h"
#include "core/str.h"

// Indexed by index % 8 and used by TestBit, Set and Clear. The range and word code build the same
// most-significant-first masks by shifting 0xFF, so changing the order here would make single-bit
// and range results disagree.
const uint8_t kMaskLookupTable[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

namespace {

// State behind a BitField handle. The header comes first because BitField_ValidHandle reads the
// tag by casting the handle to ClassHeader*. Invariants: byteLength is ceil(totalBits / 8), bits
// past totalBits in the last byte stay 0, and setCount equals the number of 1 bits in the buffer.
struct BitFieldStruct {
  ClassHeader header;
  ClassPrint print;
  uint8_t* bits;  // null while the size is 0
  // Also the size handed back to Memory_Free, so it must match what was allocated.
  int32_t byteLength;
  int32_t totalBits;
  // Single-bit and range operations adjust this as they go; whole-byte operations recount. Counts,
  // IsFull, IsEmpty and FindClearRun read it without scanning.
  int32_t setCount;
};

BitFieldStruct* BitField_Self(void* handle) {
  return Class_CheckTagAs<BitFieldStruct>(handle, kBitFieldTag, __FILE__, __LINE__);
}

// Returns the field to 0 bits. byteLength is passed to Memory_Free before being zeroed.
// SetTotalBits runs this before reallocating, and Delete runs it before destroying.
void FreeBits(BitFieldStruct* self) {
  if (self->bits != nullptr) Memory_Free(self->bits, self->byteLength);
  self->bits = nullptr;
  self->byteLength = 0;
  self->totalBits = 0;
  self->setCount = 0;
}

// The one bound check for single bits, and the check on the first bit of every non-empty range.
void CheckIndex(const BitFieldStruct* self, int32_t index) {
  if (index < 0 || index >= self->totalBits) Debug_Abort("Bit outside boundary %d >= %d", index, self->totalBits);
}

// Example: index 10 reads byte 1 under mask 0x20.
bool TestBit(const BitFieldStruct* self, int32_t index) {
  CheckIndex(self, index);
  return (self->bits[index / 8] & kMaskLookupTable[index % 8]) != 0;
}

// Example: total 13 gives remainder 5 and keep 0xF8, so the last three bits of byte 1 are cleared.
// Any operation that writes whole bytes can set these padding bits, and they would then leak into
// counts and text forms.
void ClearOverflowBits(BitFieldStruct* self) {
  int32_t remainder = self->totalBits % 8;
  if (remainder == 0 || self->bits == nullptr) return;
  uint8_t keep = static_cast<uint8_t>(0xFF << (8 - remainder));
  self->bits[self->byteLength - 1] &= keep;
}

// Full popcount of every byte. Callers clear the padding bits first so they are not counted.
void Recount(BitFieldStruct* self) {
  int32_t count = 0;
  for (int32_t index = 0; index < self->byteLength; ++index) count += std::popcount(self->bits[index]);
  self->setCount = count;
}

// The number of bits a range touches: min(count, total - start), never below 0. Worked out in 64
// bits so that a start far below 0 still reaches the bound check instead of overflowing.
int32_t RangeLength(const BitFieldStruct* self, int32_t start, int32_t count) {
  // Example: total 20, start 16, count 10 gives min(10, 4) = 4.
  int64_t length = std::min<int64_t>(count, static_cast<int64_t>(self->totalBits) - start);
  // A start at or past the total gives a negative length, clamped to 0.
  return static_cast<int32_t>(std::max<int64_t>(0, length));
}

// Ranges are walked a byte at a time: visit(byte, mask) sees each byte the bits [start, start +
// length) touch, with mask holding the range's bits in it; a false from visit stops the walk. The
// range's first bit goes through the single-bit bound check, so a start below 0 aborts as it
// would bit by bit.
template <typename Visit>
bool VisitRangeBytes(BitFieldStruct* self, int32_t start, int32_t length, Visit visit) {
  // An empty range returns before the bound check. A start at or past the total therefore does
  // nothing and tests true, and it does not abort.
  if (length <= 0) return true;
  // Because the length is capped at total - start, a valid first bit means the last bit is valid
  // too.
  CheckIndex(self, start);
  int64_t bit = start;
  int64_t end = bit + length;
  while (bit < end) {
    int64_t byteIndex = bit / 8;
    int32_t first = static_cast<int32_t>(bit % 8);
    int32_t stop = static_cast<int32_t>(std::min<int64_t>(end - byteIndex * 8, 8));
    // Example: bits 3..9 give mask 0x1F on byte 0 (first 3, stop 8), then 0xC0 on byte 1 (first 0,
    // stop 2).
    uint8_t mask = static_cast<uint8_t>((0xFF >> first) & (0xFF << (8 - stop)));
    if (!visit(self->bits[byteIndex], mask)) return false;
    // Moves on to the next byte boundary, or to the end when the range stops inside this byte.
    bit = byteIndex * 8 + stop;
  }
  return true;
}

// ceil(total / 64) without adding 63, which could overflow near the 32-bit limit. Example: 130
// bits give 3 words.
int32_t WordCount(const BitFieldStruct* self) { return self->totalBits / 64 + (self->totalBits % 64 != 0 ? 1 : 0); }

// The 64 bits from bit 64 x word on, the first of them in the most significant place: the buffer's
// bytes read big-endian, which keeps the field's own bit order. Bits past the total read as set,
// so a run of clear bits never reaches beyond the field.
uint64_t TakenWord(const BitFieldStruct* self, int32_t word) {
  int64_t firstByte = static_cast<int64_t>(word) * 8;
  // Only the last word can have fewer than 8 bytes, for example 2 bytes when the field has 10
  // bytes.
  int64_t available = std::min<int64_t>(8, self->byteLength - firstByte);
  uint64_t value = 0;
  if (available == 8) {
    memcpy(&value, self->bits + firstByte, sizeof(value));
    // The swap puts the word's first byte in the top 8 bits, so bit 0 of the word is its most
    // significant bit.
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  } else {
    // The partial last word is assembled from the top down. Its missing low bytes start as 0 and
    // are then forced to 1 below.
    for (int64_t offset = 0; offset < available; ++offset)
      value |= static_cast<uint64_t>(self->bits[firstByte + offset]) << (56 - 8 * offset);
  }
  int64_t validBits = static_cast<int64_t>(self->totalBits) - static_cast<int64_t>(word) * 64;
  // validBits is between 1 and 64 for any word below WordCount. Example: total 70, word 1 gives
  // validBits 6, so the low 58 bits are forced set.
  if (validBits < 64) value |= ~uint64_t{0} >> validBits;
  return value;
}

template <typename Operation>
bool CombineBytes(void* field, void* other, const char* mismatchFormat, Operation operation) {
  // Shared body of the three set operations. The new value of each byte depends on both inputs, so
  // the count is recomputed from scratch rather than adjusted.
  BitFieldStruct* self = BitField_Self(field);
  BitFieldStruct* source = BitField_Self(other);
  if (self->totalBits != source->totalBits) Debug_Abort(mismatchFormat, self->totalBits, source->totalBits);
  for (int32_t index = 0; index < self->byteLength; ++index)
    self->bits[index] = operation(self->bits[index], source->bits[index]);
  // Keeps the padding-bit rule whatever the operation returns for those bits.
  ClearOverflowBits(self);
  Recount(self);
  return true;
}

// Bit-by-bit linear scan, either upward from 0 or downward from total - 1. On a 0-bit field the
// loop never runs, and the result is -1 and false.
template <bool kWantSet, bool kFromEnd>
bool FindBit(void* field, int32_t* index) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(index);
  *index = -1;
  for (int32_t step = 0; step < self->totalBits; ++step) {
    int32_t bit = kFromEnd ? self->totalBits - 1 - step : step;
    if (TestBit(self, bit) == kWantSet) {
      *index = bit;
      return true;
    }
  }
  return false;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(BitField, BitField_Self, print, "BitField");

// ---- Life and size --------------------------------------------------------------------------

bool BitField_Create(void** field) {
  Debug_CheckPointer(field);
  // BitField_Delete is registered as the delete function for the created object.
  BitFieldStruct* self = Class_Create(BitFieldStruct, kBitFieldTag, BitField_Delete, kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "BitField", __FILE__, __LINE__);
  *field = self;
  return true;
}

// Frees the buffer, then zeroes the tag, so the struct no longer carries kBitFieldTag when
// Class_Destroy runs.
bool BitField_Delete(void** field) {
  Debug_CheckPointer(field);
  BitFieldStruct* self = BitField_Self(*field);
  FreeBits(self);
  self->header.Tag = 0;
  Class_Destroy(self);
  *field = nullptr;
  return true;
}

void* BitField_AddRef(void* field) { return Class_AddRef(static_cast<void*>(BitField_Self(field))); }

int32_t BitField_Release(void** field) {
  Debug_CheckPointer(field);
  // Only a non-null handle is tag-checked; a null one goes straight to Class_Release.
  if (*field != nullptr) BitField_Self(*field);
  return Class_Release(field);
}

bool BitField_GetInstanceId(void* field, char* buffer, int32_t size) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(buffer);
  // Copies at most kInstanceIdSize characters even when the caller's buffer is larger.
  String_CopyLength(buffer, self->header.InstanceId, std::min(size, kInstanceIdSize));
  return true;
}

bool BitField_ValidHandle(void* field) {
  // Reads the tag directly instead of going through BitField_Self, so a null or foreign handle
  // gives false.
  return field != nullptr && static_cast<ClassHeader*>(field)->Tag == kBitFieldTag;
}

bool BitField_SetTotalBits(void* field, int32_t total) {
  BitFieldStruct* self = BitField_Self(field);
  if (total < 0) return false;
  // The same size keeps the current bits.
  if (total == self->totalBits) return true;
  // Any other size discards the old bits; nothing is carried over.
  FreeBits(self);
  if (total == 0) return true;
  // (total + 7) / 8 without overflowing for totals near the 32-bit limit.
  int32_t bytes = total / 8 + (total % 8 != 0 ? 1 : 0);
  // Zeroed memory means every bit is clear, which matches the setCount of 0 that FreeBits left,
  // and the padding bits are clear as well. Example: total 13 allocates 2 bytes.
  self->bits = static_cast<uint8_t*>(Memory_AllocZero(bytes));
  self->byteLength = bytes;
  self->totalBits = total;
  return true;
}

bool BitField_Copy(void* field, void* source) {
  BitFieldStruct* self = BitField_Self(field);
  BitFieldStruct* from = BitField_Self(source);
  if (self == from) return true;
  // Different sizes reallocate the buffer. Equal sizes keep the old buffer, which the memcpy then
  // overwrites completely.
  BitField_SetTotalBits(self, from->totalBits);
  if (from->byteLength > 0) memcpy(self->bits, from->bits, static_cast<size_t>(from->byteLength));
  // Copied rather than recounted, because every byte, padding included, is now identical to the
  // source.
  self->setCount = from->setCount;
  return true;
}

// ---- Single bits and ranges -----------------------------------------------------------------

bool BitField_Set(void* field, int32_t index) {
  BitFieldStruct* self = BitField_Self(field);
  // Testing first does the bound check and keeps a bit that is already set from being counted
  // twice.
  if (TestBit(self, index)) return true;
  self->bits[index / 8] |= kMaskLookupTable[index % 8];
  ++self->setCount;
  return true;
}

bool BitField_Clear(void* field, int32_t index) {
  BitFieldStruct* self = BitField_Self(field);
  if (!TestBit(self, index)) return true;
  self->bits[index / 8] &= static_cast<uint8_t>(~kMaskLookupTable[index % 8]);
  --self->setCount;
  return true;
}

bool BitField_IsSet(void* field, int32_t index) { return TestBit(BitField_Self(field), index); }

bool BitField_IsClear(void* field, int32_t index) { return !TestBit(BitField_Self(field), index); }

// Tests a single index and never aborts, so callers can guard Set and Clear with it.
bool BitField_IsValidRange(void* field, int32_t index) {
  BitFieldStruct* self = BitField_Self(field);
  return index >= 0 && index < self->totalBits;
}

bool BitField_SetRange(void* field, int32_t start, int32_t count) {
  BitFieldStruct* self = BitField_Self(field);
  VisitRangeBytes(self, start, RangeLength(self, start, count), [self](uint8_t& byte, uint8_t mask) {
    // mask & ~byte holds the range bits that are still clear, so only bits that actually change
    // are counted. Example: mask 0xF0 over byte 0x30 adds 2.
    self->setCount += std::popcount(static_cast<uint8_t>(mask & ~byte));
    byte |= mask;
    return true;
  });
  return true;
}

bool BitField_ClearRange(void* field, int32_t start, int32_t count) {
  BitFieldStruct* self = BitField_Self(field);
  VisitRangeBytes(self, start, RangeLength(self, start, count), [self](uint8_t& byte, uint8_t mask) {
    // mask & byte holds the range bits that are still set, and only those are subtracted.
    self->setCount -= std::popcount(static_cast<uint8_t>(mask & byte));
    byte &= static_cast<uint8_t>(~mask);
    return true;
  });
  return true;
}

bool BitField_IsRangeSet(void* field, int32_t start, int32_t count) {
  BitFieldStruct* self = BitField_Self(field);
  // The walk stops at the first byte missing one of its range bits, and that stop becomes the
  // false result.
  return VisitRangeBytes(self, start, RangeLength(self, start, count),
                         [](uint8_t& byte, uint8_t mask) { return (byte & mask) == mask; });
}

bool BitField_IsRangeClear(void* field, int32_t start, int32_t count) {
  BitFieldStruct* self = BitField_Self(field);
  return VisitRangeBytes(self, start, RangeLength(self, start, count),
                         [](uint8_t& byte, uint8_t mask) { return (byte & mask) == 0; });
}

bool BitField_SetAll(void* field) {
  BitFieldStruct* self = BitField_Self(field);
  if (self->byteLength == 0) return true;
  // The memset also sets the padding bits, so they are cleared before the count is set straight to
  // the total.
  memset(self->bits, 0xFF, static_cast<size_t>(self->byteLength));
  ClearOverflowBits(self);
  self->setCount = self->totalBits;
  return true;
}

bool BitField_ClearAll(void* field) {
  BitFieldStruct* self = BitField_Self(field);
  if (self->byteLength == 0) return true;
  memset(self->bits, 0, static_cast<size_t>(self->byteLength));
  self->setCount = 0;
  return true;
}

bool BitField_Invert(void* field) {
  BitFieldStruct* self = BitField_Self(field);
  if (self->byteLength == 0) return true;
  // Inverting turns the padding bits on; they are cleared below, and the count becomes its
  // complement.
  for (int32_t index = 0; index < self->byteLength; ++index) self->bits[index] = static_cast<uint8_t>(~self->bits[index]);
  ClearOverflowBits(self);
  self->setCount = self->totalBits - self->setCount;
  return true;
}

// ---- Searches and counts --------------------------------------------------------------------

bool BitField_GetFirstSet(void* field, int32_t* index) { return FindBit<true, false>(field, index); }
bool BitField_GetFirstClear(void* field, int32_t* index) { return FindBit<false, false>(field, index); }
bool BitField_GetLastSet(void* field, int32_t* index) { return FindBit<true, true>(field, index); }
bool BitField_GetLastClear(void* field, int32_t* index) { return FindBit<false, true>(field, index); }

bool BitField_FindClearRun(void* field, int32_t count, int32_t* start) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(start);
  *start = -1;
  // A field with fewer clear bits than count cannot hold the run. This check also rejects every
  // request on a 0-bit field.
  if (count < 1 || count > self->totalBits - self->setCount) return false;
  int32_t runStart = 0;
  int32_t runLength = 0;
  int32_t words = WordCount(self);
  for (int32_t word = 0; word < words; ++word) {
    uint64_t taken = TakenWord(self, word);
    // A fully taken word ends any run carried over from the previous word.
    if (taken == ~uint64_t{0}) {
      runLength = 0;
      continue;
    }
    // Alternate between a stretch of clear bits (extending the run) and one of set bits (ending
    // it), each measured by counting leading zeros or ones from the current position.
    int32_t position = 0;
    while (position < 64) {
      uint64_t ahead = taken << position;
      // When only clear bits remain in the word, its remaining width is taken directly.
      int32_t clear = ahead == 0 ? 64 - position : std::countl_zero(ahead);
      if (clear > 0) {
        // A new run starts only when none is carried over, so a run that ended at the previous
        // word's last bit keeps its start.
        if (runLength == 0) runStart = word * 64 + position;
        // Checked before adding, so the start is returned as soon as enough bits are seen.
        // Example: count 5 with runLength 3 is met by any clear stretch of 2 or more.
        if (clear >= count - runLength) {
          *start = runStart;
          return true;
        }
        runLength += clear;
        position += clear;
        // The word ended on clear bits. runLength carries into the next word, so a run may span
        // words, while padding read as set keeps it from running past the total.
        if (position == 64) break;
        ahead = taken << position;
      }
      runLength = 0;
      // ahead begins with a set bit here, so countl_one is at least 1 and the loop always
      // advances.
      position += std::countl_one(ahead);
    }
  }
  return false;
}

bool BitField_GetNonZeroBits(void* field, int32_t* count) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(count);
  *count = self->setCount;
  return true;
}

bool BitField_GetZeroBits(void* field, int32_t* count) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(count);
  *count = self->totalBits - self->setCount;
  return true;
}

bool BitField_GetTotalBits(void* field, int32_t* total) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(total);
  *total = self->totalBits;
  return true;
}

bool BitField_GetTotalBytes(void* field, int32_t* bytes) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(bytes);
  *bytes = self->byteLength;
  return true;
}

bool BitField_IsFull(void* field) {
  BitFieldStruct* self = BitField_Self(field);
  return self->setCount == self->totalBits;
}

bool BitField_IsEmpty(void* field) { return BitField_Self(field)->setCount == 0; }

bool BitField_GetPercentFull(void* field, double* percent) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(percent);
  // A 0-bit field reports 100 percent with false rather than dividing by zero.
  if (self->totalBits == 0) {
    *percent = 100.0;
    return false;
  }
  *percent = static_cast<double>(self->setCount) / static_cast<double>(self->totalBits) * 100.0;
  return true;
}

bool BitField_GetPercentEmpty(void* field, double* percent) {
  Debug_CheckPointer(percent);
  double full = 0;
  // A 0-bit field reports 100 for empty as well, with false.
  if (!BitField_GetPercentFull(field, &full)) {
    *percent = 100.0;
    return false;
  }
  *percent = 100.0 - full;
  return true;
}

// ---- Set operations -------------------------------------------------------------------------

bool BitField_Combine(void* field, void* other) {
  return CombineBytes(field, other, "Bit mismatch on combine (%d != %d)",
                      [](uint8_t mine, uint8_t theirs) { return static_cast<uint8_t>(mine | theirs); });
}

bool BitField_And(void* field, void* other) {
  return CombineBytes(field, other, "Bit mismatch on and (%d != %d)",
                      [](uint8_t mine, uint8_t theirs) { return static_cast<uint8_t>(mine & theirs); });
}

bool BitField_Except(void* field, void* other) {
  return CombineBytes(field, other, "Bit mismatch on except (%d != %d)",
                      [](uint8_t mine, uint8_t theirs) { return static_cast<uint8_t>(mine & ~theirs); });
}

// ---- Buffers and text -----------------------------------------------------------------------

bool BitField_BufferRead(void* field, const void* data, int32_t length) {
  BitFieldStruct* self = BitField_Self(field);
  // The length must equal byteLength; this call never resizes the field.
  if (length != self->byteLength) return false;
  if (length == 0) return true;
  Debug_CheckPointer(data);
  memcpy(self->bits, data, static_cast<size_t>(length));
  // Outside bytes may have padding bits set, so they are cleared before recounting.
  ClearOverflowBits(self);
  Recount(self);
  return true;
}

bool BitField_BufferWrite(void* field, void* out, int32_t length) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_AssertText(length == self->byteLength, "length == self->byte_length", "Buffer length mismatch (%d != %d)",
                   length, self->byteLength);
  if (length > 0) {
    Debug_CheckPointer(out);
    memcpy(out, self->bits, static_cast<size_t>(length));
  }
  return true;
}

bool BitField_ToHexStringLength(void* field, int32_t* size) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(size);
  *size = 2 * self->byteLength + 1;
  return true;
}

bool BitField_ToHexString(void* field, char* out, int32_t size) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(out);
  static const uint8_t kNothing = 0;
  // A 0-byte field has no buffer, so a valid address is passed together with length 0.
  return String_ConvertToHex(self->bits != nullptr ? self->bits : &kNothing, self->byteLength, false, out, size);
}

bool BitField_FromHexString(void* field, const char* text) {
  Debug_CheckPointer(text);
  return BitField_FromHexStringLength(field, text, static_cast<int32_t>(strlen(text)));
}

bool BitField_FromHexStringLength(void* field, const char* text, int32_t length) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(text);
  // The decoder terminates its output; decoding into a copy keeps that zero off the byte that
  // follows a short text.
  std::vector<uint8_t> decoded(static_cast<size_t>(self->byteLength) + 1);
  int32_t count = 0;
  // The decoder is offered only byteLength bytes; the extra slot is for its terminator. Only the
  // count decoded bytes overwrite the field, so a short text leaves later bytes as they were, and
  // the result can be false with some bytes already replaced.
  bool whole = String_ConvertFromHexLength(text, length, decoded.data(), self->byteLength, &count);
  if (count > 0) memcpy(self->bits, decoded.data(), static_cast<size_t>(count));
  ClearOverflowBits(self);
  Recount(self);
  return whole;
}

bool BitField_ToBase64StringLength(void* field, int32_t* size) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(size);
  return Base64_CalculateEncodeSize(self->byteLength, size);
}

bool BitField_ToBase64String(void* field, char* out, int32_t size) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(out);
  int32_t needed = 0;
  Base64_CalculateEncodeSize(self->byteLength, &needed);
  // A buffer that is too small is refused before anything is written, so out stays untouched.
  if (size < needed) return false;
  // The empty string is the encoding of a 0-byte field.
  out[0] = 0;
  if (self->byteLength == 0) return true;
  int32_t written = 0;
  if (Base64_Encode(self->bits, self->byteLength, out, size, &written)) return true;
  if (BitField_IsVerboseLevel(self, 1))
    BitField_Log(self, "Error: Unable to encode bitfield (%d / %d / %d)", self->byteLength, needed, written);
  return false;
}

bool BitField_FromBase64String(void* field, const char* text) {
  Debug_CheckPointer(text);
  return BitField_FromBase64StringLength(field, text, static_cast<int32_t>(strlen(text)));
}

bool BitField_FromBase64StringLength(void* field, const char* text, int32_t length) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(text);
  int32_t bufferSize = 0;
  // Sized from the text rather than from the field. A text of another length still decodes fully
  // and is then refused by BufferRead's exact-length check, which leaves the field unchanged.
  Base64_CalculateDecodeSize(text, length, &bufferSize);
  // At least one byte, so data() points at storage even for empty text.
  std::vector<uint8_t> decoded(static_cast<size_t>(std::max(bufferSize, 1)));
  int32_t decodedLength = 0;
  if (!Base64_Decode(text, length, decoded.data(), bufferSize, &decodedLength)) {
    if (BitField_IsVerboseLevel(self, 1))
      BitField_Log(self, "Error: Unable to decode bitfield (%d / %d)", bufferSize, decodedLength);
    return false;
  }
  if (!BitField_BufferRead(self, decoded.data(), decodedLength)) {
    if (BitField_IsVerboseLevel(self, 1)) BitField_Log(self, "Error: Unable to read bitfield");
    return false;
  }
  return true;
}

bool BitField_Dump(void* field, const char* label) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(label);
  // Sized as in BitField_ToHexStringLength.
  std::string hex(static_cast<size_t>(2 * self->byteLength + 1), '\0');
  BitField_ToHexString(self, hex.data(), static_cast<int32_t>(hex.size()));
  // Building from c_str() drops the string's trailing zero.
  return Log_PrintString((std::string(label) + ":" + hex.c_str()).c_str());
}

bool BitField_DumpBase64(void* field, const char* label) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(label);
  int32_t size = 0;
  BitField_ToBase64StringLength(self, &size);
  std::string text(static_cast<size_t>(size), '\0');
  // The size requested above is exactly what the encoder needs, so the size check in
  // BitField_ToBase64String passes.
  BitField_ToBase64String(self, text.data(), size);
  // The label is padded to 20 columns so dumps of several fields line up.
  std::string line(label);
  if (line.size() < 20) line.resize(20, ' ');
  return Log_PrintString((line + ":" + text.c_str()).c_str());
}

bool BitField_GetVerbose(void* field, bool* on) {
  BitFieldStruct* self = BitField_Self(field);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}
