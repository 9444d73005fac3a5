// The piece list of a metafile: filled from the document's "pieces" values while it streams in,
// then read-only; digests sit back to back in blocks, each digest one slice of a block.
#include "base/piecelist.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/metafile-internal.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/json.h"
#include "core/str.h"

namespace {

// Digests are kept in blocks of this many, so that a list of hundreds of thousands is never copied
// to grow, and blocks are small enough for the allocator to reuse from one load to the next.
constexpr int32_t kDigestsPerBlock = 2048;

struct PieceListStruct {
  ClassHeader header;
  int32_t digestLength = 0;
  int32_t pieceTotal = 0;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  // Where the next digest goes in the last block, and that block's end: equal (null at first)
  // when the next digest needs a new block.
  uint8_t* nextDigest = nullptr;
  uint8_t* blockEnd = nullptr;
  bool hashPadding = true;
  int64_t pieceLength = kPieceListDefaultLength;
  std::string algorithm = "SHA1";
};

PieceListStruct* Self(void* handle) {
  return Class_CheckTagAs<PieceListStruct>(handle, kPieceListTag, __FILE__, __LINE__);
}

void CheckIndex(PieceListStruct* self, int32_t index) {
  Debug_AssertText(index >= 0 && index < self->pieceTotal, "Index >= 0 && Index < PieceList->PieceTotal",
                   "Index out of bounds");
}

uint8_t* DigestAt(PieceListStruct* self, int32_t index) {
  return self->blocks[static_cast<size_t>(index / kDigestsPerBlock)].get() +
         static_cast<size_t>(index % kDigestsPerBlock) * static_cast<size_t>(self->digestLength);
}

void AddBlock(PieceListStruct* self) {
  size_t bytes = static_cast<size_t>(kDigestsPerBlock) * static_cast<size_t>(self->digestLength);
  self->blocks.emplace_back(new uint8_t[bytes]);
  self->nextDigest = self->blocks.back().get();
  self->blockEnd = self->nextDigest + bytes;
}

// Decoded straight into its slot: text of more bytes than the slot holds fails the decode, and
// fewer bytes fail the count, so only digests of the first one's length are taken.
bool DecodeDigest(PieceListStruct* self, const char* value, int32_t length, int32_t* errorCode) {
  int32_t count = 0;
  if (!Base64_Decode(value, length, self->nextDigest, self->digestLength, &count) || count != self->digestLength) {
    *errorCode = kJSONErrorBuild;
    return false;
  }
  self->nextDigest += self->digestLength;
  self->pieceTotal += 1;
  return true;
}

// The first digest, which sets the length every other one must have, and the first of every block.
[[gnu::noinline]] bool AddDigestInNewBlock(PieceListStruct* self, const char* value, int32_t length,
                                           int32_t* errorCode) {
  if (self->digestLength == 0) {
    uint8_t digest[kPieceListMaxDigestSize];
    int32_t count = 0;
    if (!Base64_Decode(value, length, digest, sizeof digest, &count) || count <= 0) {
      *errorCode = kJSONErrorBuild;
      return false;
    }
    self->digestLength = count;
    AddBlock(self);
    std::memcpy(self->nextDigest, digest, static_cast<size_t>(count));
    self->nextDigest += count;
    self->pieceTotal = 1;
    return true;
  }
  AddBlock(self);
  return DecodeDigest(self, value, length, errorCode);
}

bool AddDigest(PieceListStruct* self, const char* value, int32_t length, int32_t* errorCode) {
  if (self->nextDigest == self->blockEnd) return AddDigestInNewBlock(self, value, length, errorCode);
  return DecodeDigest(self, value, length, errorCode);
}

bool PieceList_DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  PieceListStruct* self = Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool PieceList_Create(void** list) {
  Debug_CheckPointer(list);
  *list = Class_Create(PieceListStruct, kPieceListTag, PieceList_DeleteObject, kClassCreateInstanceId);
  return true;
}

bool PieceList_Delete(void** list) { return PieceList_DeleteObject(list); }

CLASS_REFCOUNT_DEFINE(PieceList, void*, Self);

bool PieceList_MemberAddByValue(void* list, const char* path, int32_t, const char* value, int32_t length,
                                int32_t* errorCode) {
  Debug_CheckPointer(path);
  Self(list);
  return PieceList_MemberAddByComponents(list, MetaFileValue_SplitPath(path), value, length, errorCode);
}

bool PieceList_MemberAddByComponents(void* list, const MetaFilePath& split, const char* value, int32_t length,
                                     int32_t* errorCode) {
  // Per value of a large document: the handle is the caller's own list, checked where it came in.
  auto* self = static_cast<PieceListStruct*>(list);
  Debug_CheckPointer(value);
  if (split.count < 2) return true;
  MetaFileKey field = split.key[1];
  if (field == kMetaFileKeyDigests) {
    // The array's own report has no element component.
    if (split.count < 3) return true;
    return AddDigest(self, value, length, errorCode);
  }
  if (field == kMetaFileKeyAlgorithm) {
    self->algorithm.assign(value, std::min<size_t>(std::strlen(value), kPieceListAlgorithmSize - 1));
  } else if (field == kMetaFileKeyHashPadding) {
    self->hashPadding = MetaFileValue_IsTrue(value);
  } else if (field == kMetaFileKeySize) {
    self->pieceLength = MetaFileValue_ReadInt64(value, static_cast<size_t>(std::max(length, 0)));
  }
  return true;
}

bool PieceList_MemberFlush(void* list) {
  Self(list);
  return true;
}

bool PieceList_Reset(void* list) {
  PieceListStruct* self = Self(list);
  self->blocks = std::vector<std::unique_ptr<uint8_t[]>>();
  self->nextDigest = nullptr;
  self->blockEnd = nullptr;
  self->digestLength = 0;
  self->pieceTotal = 0;
  self->hashPadding = true;
  self->pieceLength = kPieceListDefaultLength;
  self->algorithm = "SHA1";
  return true;
}

bool PieceList_GetPieceLength(void* list, int32_t* length) {
  PieceListStruct* self = Self(list);
  Debug_CheckPointer(length);
  // A declared length outside 32 bits never passes the metafile's build; it reads as 0 here.
  *length = self->pieceLength >= INT32_MIN && self->pieceLength <= INT32_MAX ? static_cast<int32_t>(self->pieceLength)
                                                                            : 0;
  return true;
}

bool PieceList_GetPieceTotal(void* list, int32_t* count) {
  PieceListStruct* self = Self(list);
  Debug_CheckPointer(count);
  *count = self->pieceTotal;
  return true;
}

bool PieceList_GetHashPadding(void* list, bool* flag) {
  PieceListStruct* self = Self(list);
  Debug_CheckPointer(flag);
  *flag = self->hashPadding;
  return true;
}

bool PieceList_GetDigestLength(void* list, int32_t* length) {
  PieceListStruct* self = Self(list);
  Debug_CheckPointer(length);
  *length = self->digestLength;
  return true;
}

bool PieceList_GetAlgorithmName(void* list, char* text, int32_t capacity) {
  PieceListStruct* self = Self(list);
  String_CopyLength(text, self->algorithm.c_str(), capacity);
  return true;
}

bool PieceList_GetAlgorithm(void* list, const HashInterfaceStruct** hashInterface) {
  PieceListStruct* self = Self(list);
  Debug_CheckPointer(hashInterface);
  *hashInterface = nullptr;
  return Hash_InterfaceFromName(self->algorithm.c_str(), hashInterface) && *hashInterface != nullptr;
}

bool PieceList_GetDigestByIndex(void* list, int32_t index, void* buffer, int32_t size) {
  PieceListStruct* self = Self(list);
  CheckIndex(self, index);
  int32_t count = std::clamp(size, 0, self->digestLength);
  if (count > 0) std::memcpy(buffer, DigestAt(self, index), static_cast<size_t>(count));
  return true;
}

bool PieceList_GetDigestStringByIndex(void* list, int32_t index, char* text, int32_t size) {
  PieceListStruct* self = Self(list);
  CheckIndex(self, index);
  return Hash_ConvertDigestToString(DigestAt(self, index), self->digestLength, text, size);
}

bool PieceList_GetIndexByDigest(void* list, const void* digest, int32_t* index) {
  PieceListStruct* self = Self(list);
  Debug_CheckPointer(index);
  *index = -1;
  if (self->digestLength <= 0) return false;
  for (int32_t i = 0; i < self->pieceTotal; i++) {
    if (std::memcmp(DigestAt(self, i), digest, static_cast<size_t>(self->digestLength)) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

bool PieceList_CompareByIndex(void* list, int32_t index, const void* digest, int32_t length) {
  PieceListStruct* self = Self(list);
  if (length != self->digestLength) return false;
  CheckIndex(self, index);
  return std::memcmp(DigestAt(self, index), digest, static_cast<size_t>(length)) == 0;
}

bool PieceList_GetStartOffset(void* list, int32_t index, int64_t* offset) {
  PieceListStruct* self = Self(list);
  Debug_CheckPointer(offset);
  *offset = static_cast<int64_t>(index) * self->pieceLength;
  return true;
}

bool PieceList_GetEndOffset(void* list, int32_t index, int64_t* offset) {
  PieceListStruct* self = Self(list);
  Debug_CheckPointer(offset);
  *offset = (static_cast<int64_t>(index) + 1) * self->pieceLength - 1;
  return true;
}

bool PieceList_GetOffsetByIndex(int32_t index, int32_t pieceLength, int64_t* offset) {
  Debug_CheckPointer(offset);
  *offset = static_cast<int64_t>(index) * pieceLength;
  return true;
}

bool PieceList_GetIndexByOffset(int64_t offset, int32_t pieceLength, int32_t* index) {
  Debug_CheckPointer(index);
  *index = pieceLength <= 0 ? 0 : static_cast<int32_t>(offset / pieceLength);
  return true;
}

bool PieceList_GetIndexRangeByOffset(void* list, int64_t offset, int64_t length, bool clamp, int32_t* first,
                                     int32_t* last) {
  PieceListStruct* self = Self(list);
  int64_t pieceLength = self->pieceLength;
  int64_t firstIndex = pieceLength <= 0 ? 0 : offset / pieceLength;
  int64_t lastIndex = pieceLength <= 0 ? 0 : (offset + length) / pieceLength;
  if (clamp) {
    int64_t highest = std::max<int64_t>(self->pieceTotal - 1, 0);
    firstIndex = std::clamp<int64_t>(firstIndex, 0, highest);
    lastIndex = std::clamp<int64_t>(lastIndex, 0, highest);
  }
  if (first != nullptr) *first = static_cast<int32_t>(firstIndex);
  if (last != nullptr) *last = static_cast<int32_t>(lastIndex);
  return true;
}
