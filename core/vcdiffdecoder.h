// Decoder of one VCDIFF window in the program's own window form (RFC 3284's instructions, default
// code table and address cache, with a reduced header and RUN bytes in the instructions section),
// decoded against a source buffer holding the old pieces the window names.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kVCDiffDecoderTag = 0x3E96D0F4;

// Win_Indicator bit: the source piece index and count follow the section lengths.
constexpr uint8_t kVCDiffWindowSourcePieces = 0x08;
// The longest data section a window may declare.
constexpr uint64_t kVCDiffMaxDataLength = 2147483647;

// Why the last VCDiffDecoder_Init or VCDiffDecoder_Decode failed.
enum VCDiffDecoderError : int32_t {
  kVCDiffErrorNone = 0,
  kVCDiffErrorHeader = 1,             // a header field is missing or malformed
  kVCDiffErrorFileForm = 2,           // the delta is a whole RFC 3284 file ("VCD" magic), not a window
  kVCDiffErrorCompressed = 3,         // Delta_Indicator is not 0 (secondary compression)
  kVCDiffErrorDataLength = 4,         // data section length over 2147483647
  kVCDiffErrorSourcePieces = 5,       // source piece index and count beyond 32-bit piece numbers
  kVCDiffErrorSectionBounds = 6,      // a section ends past the delta buffer
  kVCDiffErrorTrailingBytes = 7,      // bytes after the addresses section (a second window, a checksum)
  kVCDiffErrorNotInitialised = 8,     // Decode without a window read by Init (or decoded already)
  kVCDiffErrorSourceSegment = 9,      // the source segment is longer than the source buffer
  kVCDiffErrorInstruction = 10,       // an opcode, size or RUN byte runs past the instructions section
  kVCDiffErrorInstructionType = 11,   // an instruction type outside 0..3
  kVCDiffErrorData = 12,              // an ADD needs more bytes than the data section holds
  kVCDiffErrorAddress = 13,           // a COPY address is malformed, runs out or is not below here
  kVCDiffErrorCopyBounds = 14,        // a COPY reaches past the source segment
  kVCDiffErrorCapacity = 15,          // the output would pass the capacity
  kVCDiffErrorUnusedBytes = 16,       // data or addresses left over when the instructions end
  kVCDiffErrorPosition = 17,          // the start position lies outside the output
};

// What the last decoded window was made of; reset by every VCDiffDecoder_Init.
struct VCDiffDecoderCounts {
  int64_t adds;
  int64_t runs;
  int64_t copies;
  int64_t sourceCopies;  // copies from the source buffer (the others come from the target)
  int64_t modes[9];      // copies by address mode
};

// Life cycle (creation builds the default code table and an address cache of RFC 3284's sizes).
bool VCDiffDecoder_Create(void** decoder);
bool VCDiffDecoder_Delete(void** decoder);
void* VCDiffDecoder_AddRef(void* decoder);
int32_t VCDiffDecoder_Release(void** decoder);
bool VCDiffDecoder_GetInstanceId(void* decoder, char* text, int32_t capacity);

// The window to decode and the source to decode it against; both borrowed, both must stay valid
// until VCDiffDecoder_Decode returns. Setting the delta forgets the window read before.
bool VCDiffDecoder_SetDeltaBuffer(void* decoder, const void* data, int32_t length);
bool VCDiffDecoder_SetSourceBuffer(void* decoder, const void* data, int32_t length);

// Reads the window header and locates the sections. False for a malformed window; the window
// is then not decoded.
bool VCDiffDecoder_Init(void* decoder);
// Decodes the window read by VCDiffDecoder_Init into output[*position, capacity), advancing
// *position past the bytes produced. A window is decoded once. On failure *position is left as it
// was, nothing outside [*position, capacity) of the output is written and nothing outside the
// delta and source buffers is read.
bool VCDiffDecoder_Decode(void* decoder, void* output, int32_t capacity, int32_t* position);

// The source pieces the delta is decoded against: set from the piece header, replaced by the
// window's own when it names them.
bool VCDiffDecoder_SetSourceWindowPieceIndex(void* decoder, int32_t index);
bool VCDiffDecoder_GetSourceWindowPieceIndex(void* decoder, int32_t* index);
bool VCDiffDecoder_SetSourceWindowPieceCount(void* decoder, int32_t count);
bool VCDiffDecoder_GetSourceWindowPieceCount(void* decoder, int32_t* count);

// The header fields of the window read last (for diagnostics and tests).
bool VCDiffDecoder_GetSourceSegmentLength(void* decoder, uint64_t* length);
bool VCDiffDecoder_GetLastError(void* decoder, int32_t* error);
bool VCDiffDecoder_GetCounts(void* decoder, VCDiffDecoderCounts* counts);
