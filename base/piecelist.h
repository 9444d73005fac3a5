// The piece list of a metafile: piece length, digest algorithm, the "hashPadding" flag and one
// digest per piece, with the arithmetic between stream offsets and piece indexes.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/hash.h"

constexpr ClassTag kPieceListTag = 0x6A1C93E4;

constexpr int32_t kPieceListDefaultLength = 4194304;
// Largest piece length a metafile may declare (256 MiB).
constexpr int32_t kPieceListMaxLength = 256 * 1024 * 1024;
constexpr int32_t kPieceListAlgorithmSize = 320;
constexpr int32_t kPieceListMaxDigestSize = 64;

bool PieceList_Create(void** list);
bool PieceList_Delete(void** list);
void* PieceList_AddRef(void* list);
int32_t PieceList_Release(void** list);
bool PieceList_GetInstanceId(void* list, char* text, int32_t capacity);

// The streaming fill from the metafile document's "pieces" values. A digest that does not decode
// to 1..64 bytes, or whose length differs from the first digest's, sets *errorCode to the JSON
// error "Build" (11) and returns false.
bool PieceList_MemberAddByValue(void* list, const char* path, int32_t type, const char* value, int32_t length,
                                int32_t* errorCode);
bool PieceList_MemberFlush(void* list);
// Frees the digests and restores the defaults (length 4194304, "SHA1", hashPadding true).
bool PieceList_Reset(void* list);

bool PieceList_GetPieceLength(void* list, int32_t* length);
bool PieceList_GetPieceTotal(void* list, int32_t* count);
bool PieceList_GetHashPadding(void* list, bool* flag);
bool PieceList_GetDigestLength(void* list, int32_t* length);
bool PieceList_GetAlgorithmName(void* list, char* text, int32_t capacity);
// False, with the hash layer's log line, for an algorithm the hash layer does not know.
bool PieceList_GetAlgorithm(void* list, const HashInterfaceStruct** hashInterface);

// Index must lie in [0, piece total); another index aborts.
bool PieceList_GetDigestByIndex(void* list, int32_t index, void* buffer, int32_t size);
bool PieceList_GetDigestStringByIndex(void* list, int32_t index, char* text, int32_t size);
// The lowest index whose digest equals the bytes; -1 and false when none.
bool PieceList_GetIndexByDigest(void* list, const void* digest, int32_t* index);
bool PieceList_CompareByIndex(void* list, int32_t index, const void* digest, int32_t length);

bool PieceList_GetStartOffset(void* list, int32_t index, int64_t* offset);
bool PieceList_GetEndOffset(void* list, int32_t index, int64_t* offset);
bool PieceList_GetOffsetByIndex(int32_t index, int32_t pieceLength, int64_t* offset);
bool PieceList_GetIndexByOffset(int64_t offset, int32_t pieceLength, int32_t* index);
// first = offset / L, last = (offset + length) / L; with clamp each is limited to the pieces that
// exist. Either output may be null. Callers pass length as the distance to the last byte.
bool PieceList_GetIndexRangeByOffset(void* list, int64_t offset, int64_t length, bool clamp, int32_t* first,
                                     int32_t* last);
