// The padding ranges of a metafile's content stream (bytes that belong to no file's data and are
// zero when the stream is assembled), their index, and the parts of them inside a byte range.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kPaddingTag = 0x5B3E07C1;
constexpr ClassTag kPaddingIndexTag = 0x5B3E07C2;
constexpr ClassTag kPaddingIntersectTag = 0x5B3E07C3;

bool Padding_Create(void** list);
bool Padding_Delete(void** list);
void* Padding_AddRef(void* list);
int32_t Padding_Release(void** list);
bool Padding_GetInstanceId(void* list, char* text, int32_t capacity);

// The streaming fill from the document's "pad" values; never fails.
bool Padding_MemberAddByValue(void* list, const char* path, int32_t type, const char* value, int32_t length,
                              int32_t* errorCode);
bool Padding_MemberFlush(void* list);
bool Padding_Reset(void* list);

bool Padding_GetCount(void* list, int32_t* count);
bool Padding_MemberGetFirst(void* list, void** range);
bool Padding_MemberGetNext(void* list, void* range, void** next);
bool Padding_MemberGetOffset(void* list, void* range, int64_t* offset);
bool Padding_MemberGetSize(void* list, void* range, int32_t* size);

bool Padding_IndexCreate(void** index);
bool Padding_IndexDelete(void** index);
bool Padding_IndexReset(void* index);
// False for ranges out of ascending order, overlapping, with a negative offset or size, a size
// beyond 32 bits, or an end beyond 64 bits.
bool Padding_IndexMake(void* index, void* list);
// The range that holds the offset or, when none does, the first range after it.
bool Padding_IndexFindByOffset(void* index, int64_t offset, void** range);

bool PaddingIntersect_Create(void** intersect);
bool PaddingIntersect_Delete(void** intersect);
void* PaddingIntersect_AddRef(void* intersect);
int32_t PaddingIntersect_Release(void** intersect);
bool PaddingIntersect_GetInstanceId(void* intersect, char* text, int32_t capacity);
// Appends the parts of the indexed ranges inside [start, end] (end inclusive); always true.
bool PaddingIntersect_Build(void* intersect, void* list, void* index, int64_t start, int64_t end);
bool PaddingIntersect_Reset(void* intersect);
bool PaddingIntersect_GetTotalSize(void* intersect, int64_t* bytes);
bool PaddingIntersect_MemberGetFirst(void* intersect, void** part);
bool PaddingIntersect_MemberGetNext(void* intersect, void* part, void** next);
bool PaddingIntersect_MemberGetOffset(void* intersect, void* part, int64_t* offset);
bool PaddingIntersect_MemberGetSize(void* intersect, void* part, int32_t* size);
