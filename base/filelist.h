// The file list of a metafile: the content's files in stream order, filled while the document
// streams in, and its index by name and by stream offset.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kFileListTag = 0x4F17A2D5;
constexpr ClassTag kFileListIndexTag = 0x4F17A2D6;

// Presence bits of a member's fields.
enum FileListField : uint32_t {
  kFileListFieldName = 0x01,
  kFileListFieldLink = 0x02,
  kFileListFieldModifiedTime = 0x04,
  kFileListFieldAttributes = 0x08,
  kFileListFieldPadding = 0x10,
  kFileListFieldSize = 0x20,
  kFileListFieldOffset = 0x40,
};

// Fewest slots of the index's name table; a list of more files gets twice as many as files.
constexpr size_t kFileListNameBuckets = 512;

bool FileList_Create(void** list);
bool FileList_Delete(void** list);
void* FileList_AddRef(void* list);
int32_t FileList_Release(void** list);
bool FileList_GetInstanceId(void* list, char* text, int32_t capacity);

// The streaming fill from the document's "files" values; never fails.
bool FileList_MemberAddByValue(void* list, const char* path, int32_t type, const char* value, int32_t length,
                               int32_t* errorCode);
bool FileList_MemberFlush(void* list);
bool FileList_Reset(void* list);

bool FileList_GetCount(void* list, int32_t* count);
bool FileList_MemberGetFirst(void* list, void** member);
bool FileList_MemberGetNext(void* list, void* member, void** next);
// Getters of an absent field fail and leave the output untouched.
bool FileList_MemberGetName(void* list, void* member, char* buffer, int32_t size);
bool FileList_MemberGetLink(void* list, void* member, char* buffer, int32_t size);
bool FileList_MemberGetSize(void* list, void* member, int64_t* size);
bool FileList_MemberGetPadding(void* list, void* member, int64_t* padding);
bool FileList_MemberGetOffset(void* list, void* member, int64_t* offset);
bool FileList_MemberGetModifiedTime(void* list, void* member, double* time);
bool FileList_MemberGetAttributes(void* list, void* member, int32_t* attributes);

// Whether a name may be used as a path inside the content: not empty, relative, without "." or
// ".." components, backslashes or NUL bytes.
bool FileList_IsSafeName(const char* name, int32_t length);

bool FileList_IndexCreate(void** index);
bool FileList_IndexDelete(void** index);
bool FileList_IndexReset(void* index);
// Builds the index over the list, giving every member its stream offset and padding (from the
// padding ranges when padding is given, else from each member's own "pad"). False, with the index
// reset, for a member without a safe name, a negative size or padding, a file of non-zero size
// with no padding range at or after its start, or a stream longer than 64 bits.
bool FileList_IndexMake(void* index, void* list, void* padding, void* paddingIndex);
bool FileList_IndexFindByName(void* index, const char* name, void** member, int64_t* offset);
// The member whose bytes (data and padding) hold the stream offset, and its offset.
bool FileList_IndexFindByOffset(void* index, int64_t offset, void** member, int64_t* memberOffset);
bool FileList_IndexGetTotalLength(void* index, int64_t* bytes);
bool FileList_IndexGetTotalPadding(void* index, int64_t* bytes);
