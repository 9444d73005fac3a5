// The VCDIFF window decoder. Deltas come from a server, so every length, size and address a window
// gives is checked in 64-bit arithmetic against the delta, the source segment, the source buffer
// and the output before a byte moves: no window, however made, reads or writes outside them.
#include "core/vcdiffdecoder.h"

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/str.h"
#include "core/vcdiff-internal.h"
#include "core/vcdiffaddrcache.h"
#include "core/vcdiffcodetable.h"

namespace {

// The first bytes of RFC 3284's file header: a delta still in file form, with its header
// indicator, code table or application header, is not a window of ours.
constexpr uint8_t kFileMagic[3] = {0xD6, 0xC3, 0xC4};

// Decoder state. Init fills the header fields, the data and instructions sections and the address
// cache from the delta, and Decode consumes them into the caller's output. The delta and source
// pointers are borrowed from the caller. The code table and address cache are owned references,
// released by VCDiffDecoder_Delete.
struct VCDiffDecoderStruct {
  ClassHeader header;
  VCDiffSection delta;
  const uint8_t* sourceData;
  uint32_t sourceLength;
  void* codeTable;
  uint8_t windowIndicator;
  int16_t lastMode;
  // COPY addresses below this length read the source buffer, and addresses from it up read the
  // bytes this window has already produced. Decode refuses a segment longer than sourceLength.
  uint64_t sourceSegmentLength;
  uint64_t secondField;
  uint64_t thirdField;
  void* addressCache;
  VCDiffSection instructions;
  VCDiffSection data;
  uint32_t sourceWindowOffset;  // always 0: source addresses index the source buffer from its start
  // ForgetWindow does not clear these, so a window that names no pieces leaves the values from the
  // setters or from an earlier window in place.
  int32_t sourceWindowPieceIndex;
  int32_t sourceWindowPieceCount;
  bool windowReady;  // Init read a window that has not been decoded yet
  int32_t lastError;
  // Incremented by Decode as instructions run; a failed Decode keeps the counts of the
  // instructions it had already run.
  VCDiffDecoderCounts counts;
};

VCDiffDecoderStruct* VCDiffDecoder_Self(void* handle) {
  return Class_CheckTagAs<VCDiffDecoderStruct>(handle, kVCDiffDecoderTag, __FILE__, __LINE__);
}

// Records why the call failed and returns false, so each check can end its method with a single
// return Fail(...).
bool Fail(VCDiffDecoderStruct* self, VCDiffDecoderError error) {
  self->lastError = error;
  return false;
}

// A negative length, or a null pointer with bytes, is the caller's mistake and aborts. A null
// pointer with length 0 is accepted as an empty buffer.
void CheckBuffer(const void* data, int32_t length, const char* what) {
  if (length < 0 || (data == nullptr && length > 0)) Debug_Abort("Invalid %s buffer (%d)", what, length);
}

// Copies size bytes from output[from] to output[to] where from < to, byte by byte in effect: when
// the two overlap the copy repeats the bytes it is producing. The distance doubles with every
// step, so even a one-byte period needs only log2(size) block copies.
void CopyFromTarget(uint8_t* output, uint64_t from, uint64_t to, uint64_t size) {
  uint8_t* destination = output + to;
  // origin stays at from. After the first block, the output from `from` on repeats with period to
  // - from, so each block read from the start gives the bytes a byte-by-byte copy would. The block
  // also ends before its destination begins, as memcpy needs.
  const uint8_t* origin = output + from;
  while (size > 0) {
    // Example: from 10, to 11 and size 5 copy 1 byte (distance 1), then 2 bytes (distance 2), then
    // the last 2 (distance 4, but only 2 left).
    uint64_t chunk = std::min<uint64_t>(size, static_cast<uint64_t>(destination - origin));
    memcpy(destination, origin, chunk);
    destination += chunk;
    size -= chunk;
  }
}

// Reads the header fields after Win_Indicator, up to the section lengths and piece numbers.
struct WindowHeader {
  // Raw header values as read; Init checks each of them before any is stored in the decoder.
  uint64_t sourceSegmentLength = 0;
  uint64_t secondField = 0;
  uint64_t thirdField = 0;
  uint32_t deltaIndicator = 0;
  uint64_t dataLength = 0;
  uint32_t instructionsLength = 0;
  uint32_t addressesLength = 0;
  uint32_t pieceIndex = 0;
  uint32_t pieceCount = 0;
};

// Reads the four fields in order; && stops at the first one that is malformed or runs past the
// delta, leaving the rest at 0.
bool ReadLengths(VCDiffSection* cursor, WindowHeader* header) {
  return VCDiffSection_ReadInteger64(cursor, &header->sourceSegmentLength) &&
         VCDiffSection_ReadInteger64(cursor, &header->secondField) &&
         VCDiffSection_ReadInteger64(cursor, &header->thirdField) &&
         VCDiffSection_ReadInteger32(cursor, &header->deltaIndicator);
}

// The data length is read as 64 bits so Init can compare it with kVCDiffMaxDataLength before it is
// narrowed to 32 bits.
bool ReadSectionLengths(VCDiffSection* cursor, WindowHeader* header) {
  return VCDiffSection_ReadInteger64(cursor, &header->dataLength) &&
         VCDiffSection_ReadInteger32(cursor, &header->instructionsLength) &&
         VCDiffSection_ReadInteger32(cursor, &header->addressesLength);
}

// Puts the decoder in the state of having no window, so Decode fails with
// kVCDiffErrorNotInitialised until the next successful Init. The address cache is emptied so no
// address of an earlier window can be read. The delta, the source and the piece numbers are kept.
void ForgetWindow(VCDiffDecoderStruct* self) {
  self->windowReady = false;
  self->instructions = {};
  self->data = {};
  AddressCache_Reset(self->addressCache, nullptr, 0);
  self->counts = {};
  self->lastError = kVCDiffErrorNone;
}

}  // namespace

// The code table is filled with RFC 3284's defaults once here, and every window this decoder
// handles is decoded with it.
bool VCDiffDecoder_Create(void** decoder) {
  Debug_CheckPointer(decoder);
  VCDiffDecoderStruct* self =
      Class_Create(VCDiffDecoderStruct, kVCDiffDecoderTag, VCDiffDecoder_Delete, kClassCreateInstanceId);
  CodeTable_Create(&self->codeTable);
  CodeTable_InitDefault(self->codeTable);
  AddressCache_Create(&self->addressCache);
  int32_t lastMode = 0;
  AddressCache_DefaultLastMode(self->addressCache, &lastMode);
  self->lastMode = static_cast<int16_t>(lastMode);
  *decoder = self;
  return true;
}

// The code table and address cache references are released before the struct is destroyed, and the
// caller's handle is then cleared.
bool VCDiffDecoder_Delete(void** decoder) {
  Debug_CheckPointer(decoder);
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(*decoder);
  CodeTable_Release(&self->codeTable);
  AddressCache_Release(&self->addressCache);
  Class_Destroy(self);
  *decoder = nullptr;
  return true;
}

CLASS_REFCOUNT_DEFINE(VCDiffDecoder, void*, VCDiffDecoder_Self);

// Forgetting the window first keeps Decode from using sections that point into the previous delta
// buffer. The next Init reads the new buffer from offset 0.
bool VCDiffDecoder_SetDeltaBuffer(void* decoder, const void* data, int32_t length) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  CheckBuffer(data, length, "delta");
  ForgetWindow(self);
  self->delta = {static_cast<const uint8_t*>(data), static_cast<uint32_t>(length), 0};
  return true;
}

// Does not forget the window: the source is checked, against the window's source segment length,
// only when Decode runs.
bool VCDiffDecoder_SetSourceBuffer(void* decoder, const void* data, int32_t length) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  CheckBuffer(data, length, "source");
  self->sourceData = static_cast<const uint8_t*>(data);
  self->sourceLength = static_cast<uint32_t>(length);
  return true;
}

bool VCDiffDecoder_Init(void* decoder) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  ForgetWindow(self);
  // The local cursor always starts at offset 0 of the delta, so calling Init twice reads the same
  // window again.
  VCDiffSection cursor = {self->delta.data, self->delta.length, 0};
  if (cursor.length >= sizeof(kFileMagic) && memcmp(cursor.data, kFileMagic, sizeof(kFileMagic)) == 0)
    return Fail(self, kVCDiffErrorFileForm);

  uint8_t windowIndicator = 0;
  WindowHeader header;
  if (!VCDiffSection_ReadByte(&cursor, &windowIndicator) || !ReadLengths(&cursor, &header))
    return Fail(self, kVCDiffErrorHeader);
  if (header.deltaIndicator != 0) return Fail(self, kVCDiffErrorCompressed);
  if (!ReadSectionLengths(&cursor, &header)) return Fail(self, kVCDiffErrorHeader);
  // Bounding the data length here keeps the narrowing cast when the data section is stored, and
  // the section sums below, in range.
  if (header.dataLength > kVCDiffMaxDataLength) return Fail(self, kVCDiffErrorDataLength);
  bool namesPieces = (windowIndicator & kVCDiffWindowSourcePieces) != 0;
  if (namesPieces) {
    if (!VCDiffSection_ReadInteger32(&cursor, &header.pieceIndex) ||
        !VCDiffSection_ReadInteger32(&cursor, &header.pieceCount))
      return Fail(self, kVCDiffErrorHeader);
    // The caller adds the count to the index and walks the pieces in 32-bit signed numbers.
    if (static_cast<uint64_t>(header.pieceIndex) + header.pieceCount > INT32_MAX)
      return Fail(self, kVCDiffErrorSourcePieces);
  }

  // Sections in order data, instructions, addresses; the sums cannot overflow 64 bits.
  uint64_t dataStart = cursor.position;
  // Example: a header ending at offset 12 with lengths 5, 7 and 3 gives data at [12, 17),
  // instructions at [17, 24) and addresses at [24, 27). A delta of exactly 27 bytes passes both
  // checks below.
  uint64_t instructionsStart = dataStart + header.dataLength;
  uint64_t addressesStart = instructionsStart + header.instructionsLength;
  uint64_t end = addressesStart + header.addressesLength;
  if (end > cursor.length) return Fail(self, kVCDiffErrorSectionBounds);
  // One window per piece: anything after it would be dropped unseen.
  if (end < cursor.length) return Fail(self, kVCDiffErrorTrailingBytes);

  // Nothing is stored until every check has passed. A failing Init leaves windowReady false from
  // ForgetWindow, and the header fields of the earlier window remain until an Init succeeds.
  self->windowIndicator = windowIndicator;
  self->sourceSegmentLength = header.sourceSegmentLength;
  self->secondField = header.secondField;
  self->thirdField = header.thirdField;
  self->data = {cursor.data + dataStart, static_cast<uint32_t>(header.dataLength), 0};
  self->instructions = {cursor.data + instructionsStart, header.instructionsLength, 0};
  // end is at most the delta length, which came from a non-negative int32, so the addresses length
  // fits the int32 this call takes.
  AddressCache_Reset(self->addressCache, cursor.data + addressesStart, static_cast<int32_t>(header.addressesLength));
  if (namesPieces) {
    self->sourceWindowPieceIndex = static_cast<int32_t>(header.pieceIndex);
    self->sourceWindowPieceCount = static_cast<int32_t>(header.pieceCount);
  }
  // Moves the position to the end of the window, which the trailing-bytes check has made the end
  // of the buffer.
  self->delta.position = static_cast<uint32_t>(end);
  self->windowReady = true;
  return true;
}

bool VCDiffDecoder_Decode(void* decoder, void* output, int32_t capacity, int32_t* position) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  Debug_CheckPointer(position);
  CheckBuffer(output, capacity, "output");
  // windowReady is cleared before any other check, so each window is decoded at most once, even
  // when Decode fails.
  if (!self->windowReady) return Fail(self, kVCDiffErrorNotInitialised);
  self->windowReady = false;
  if (*position < 0 || *position > capacity) return Fail(self, kVCDiffErrorPosition);
  // A segment longer than the source pieces held would make here and every address after it lie.
  if (self->sourceSegmentLength > self->sourceLength) return Fail(self, kVCDiffErrorSourceSegment);

  int32_t tableSize = 0;
  // Entries come in pairs, two per opcode. With an empty table tableSize is 0, and every opcode is
  // rejected below.
  const CodeTableInstruction* entries = CodeTable_GetEntries(self->codeTable, &tableSize);
  uint8_t* out = static_cast<uint8_t*>(output);
  const uint8_t* source = self->sourceData + self->sourceWindowOffset;
  const uint64_t segment = self->sourceSegmentLength;
  const uint64_t limit = static_cast<uint64_t>(capacity);
  const uint64_t start = static_cast<uint64_t>(*position);
  // at is the absolute output index of the next byte. It stays within [start, capacity] because
  // each instruction is checked against limit - at before it writes, which also keeps that
  // subtraction from wrapping.
  uint64_t at = start;
  // Working copies of the sections; they are stored back only when the whole window decodes.
  VCDiffSection instructions = self->instructions;
  VCDiffSection data = self->data;
  VCDiffDecoderCounts& counts = self->counts;

  while (instructions.position < instructions.length) {
    uint8_t opcode = instructions.data[instructions.position++];
    if (opcode >= tableSize) return Fail(self, kVCDiffErrorInstruction);
    for (int32_t which = 0; which < 2; ++which) {
      const CodeTableInstruction& instruction = entries[2 * opcode + which];
      if (instruction.type == kCodeTableNoop) continue;
      if (instruction.size < 0) return Fail(self, kVCDiffErrorInstruction);
      uint64_t size = static_cast<uint64_t>(instruction.size);
      // A table size of 0 means an explicit size follows in the instructions section, after the
      // opcode and after any explicit size of the first half.
      if (size == 0) {
        uint32_t explicitSize = 0;
        if (!VCDiffSection_ReadInteger32(&instructions, &explicitSize)) return Fail(self, kVCDiffErrorInstruction);
        size = explicitSize;
      }
      // Example: capacity 100, at 95 and size 6 fail, since only 5 bytes are left.
      if (size > limit - at) return Fail(self, kVCDiffErrorCapacity);
      switch (instruction.type) {
        case kCodeTableAdd:
          if (size > data.Remaining()) return Fail(self, kVCDiffErrorData);
          if (size > 0) memcpy(out + at, data.data + data.position, size);
          data.position += static_cast<uint32_t>(size);
          ++counts.adds;
          break;
        case kCodeTableRun: {
          uint8_t byte = 0;
          // The RUN byte is taken from the instructions section, not from the data section.
          if (!VCDiffSection_ReadByte(&instructions, &byte)) return Fail(self, kVCDiffErrorInstruction);
          if (size > 0) memset(out + at, byte, size);
          ++counts.runs;
          break;
        }
        case kCodeTableCopy: {
          // here joins the source segment and this window's output into one address space.
          // Example: segment 1000, start 40 and at 50 give here 1010. Address 1003 then reads
          // output byte 43, and address 990 reads source byte 990.
          uint64_t here = segment + (at - start);
          uint64_t address = 0;
          if (!AddressCache_Decode(self->addressCache, here, instruction.mode, &address))
            return Fail(self, kVCDiffErrorAddress);
          ++counts.copies;
          ++counts.modes[instruction.mode];
          if (address < segment) {
            // A source copy must end inside the segment. Address 990 with size 11 in a 1000-byte
            // segment fails rather than running on into target bytes.
            if (size > segment - address) return Fail(self, kVCDiffErrorCopyBounds);
            if (size > 0) memcpy(out + at, source + address, size);
            ++counts.sourceCopies;
          } else {
            // address < here, so the first byte copied was written before this instruction.
            CopyFromTarget(out, start + (address - segment), at, size);
          }
          break;
        }
        default:
          return Fail(self, kVCDiffErrorInstructionType);
      }
      at += size;
    }
  }
  int32_t addressesLeft = 0;
  AddressCache_GetRemaining(self->addressCache, &addressesLeft);
  // Every data byte and every address must be used up; leftovers mean the window's sections and
  // its instructions disagree.
  if (data.Remaining() != 0 || addressesLeft != 0) return Fail(self, kVCDiffErrorUnusedBytes);
  // Only a complete window updates the stored sections and *position.
  self->instructions = instructions;
  self->data = data;
  *position = static_cast<int32_t>(at);
  return true;
}

bool VCDiffDecoder_SetSourceWindowPieceIndex(void* decoder, int32_t index) {
  VCDiffDecoder_Self(decoder)->sourceWindowPieceIndex = index;
  return true;
}

bool VCDiffDecoder_GetSourceWindowPieceIndex(void* decoder, int32_t* index) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  Debug_CheckPointer(index);
  *index = self->sourceWindowPieceIndex;
  return true;
}

bool VCDiffDecoder_SetSourceWindowPieceCount(void* decoder, int32_t count) {
  VCDiffDecoder_Self(decoder)->sourceWindowPieceCount = count;
  return true;
}

bool VCDiffDecoder_GetSourceWindowPieceCount(void* decoder, int32_t* count) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  Debug_CheckPointer(count);
  *count = self->sourceWindowPieceCount;
  return true;
}

// The value from the last Init that got past all its checks.
bool VCDiffDecoder_GetSourceSegmentLength(void* decoder, uint64_t* length) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  Debug_CheckPointer(length);
  *length = self->sourceSegmentLength;
  return true;
}

// kVCDiffErrorNone after ForgetWindow (Init, SetDeltaBuffer); otherwise the error of the last
// failing Init or Decode.
bool VCDiffDecoder_GetLastError(void* decoder, int32_t* error) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  Debug_CheckPointer(error);
  *error = self->lastError;
  return true;
}

bool VCDiffDecoder_GetCounts(void* decoder, VCDiffDecoderCounts* counts) {
  VCDiffDecoderStruct* self = VCDiffDecoder_Self(decoder);
  Debug_CheckPointer(counts);
  *counts = self->counts;
  return true;
}
