// Flat installer packages (xar archives): the table of contents must match its stored checksum,
// the checksum must carry a valid signature by a trusted certificate, and every file's archived
// data must match the checksum the table of contents records for it.
#pragma once

#include <cstdint>

#include "core/stream.h"

constexpr int32_t kPKGHeaderSize = 28;
constexpr uint32_t kPKGChecksumSHA1 = 1;
constexpr uint32_t kPKGChecksumMD5 = 2;

struct PKGHeader {
  uint16_t headerSize;
  uint16_t version;
  uint64_t tocCompressedLength;
  uint64_t tocLength;
  uint32_t checksumAlgorithm;
};

// The 28-byte header (big-endian fields, host order here); false when it does not read or the
// magic is not "xar!".
bool PKGFile_ReadHeader(Stream* stream, PKGHeader* header);
// True when the first 28 bytes read and begin with "xar!"; a directory is never valid.
bool PKGFile_IsValid(const char* path);
bool PKGFile_IsValidStream(Stream* stream);
// The node's "offset" and "size" values (0x hexadecimal, leading 0 octal, else decimal); false
// when either is missing or not a number.
bool PKGFile_GetTocSizeAndOffset(void* node, uint64_t* offset, uint64_t* size);
// The whole check: table-of-contents checksum, its signature through the signed-data verifier
// (crypto/codesignature.h), then every file's data. MD5 is refused for the table of contents.
bool PKGFile_Verify(void* store, const char* path);
bool PKGFile_VerifyStream(void* store, Stream* stream);
// Every file's archived checksum below the node, recursing into directories; heapOffset is the
// heap's position in the stream, prefix starts the paths in messages ("." at the top).
bool PKGFile_VerifyFileData(Stream* stream, void* node, uint64_t heapOffset, const char* prefix);
