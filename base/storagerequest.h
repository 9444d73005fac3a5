// A storage request: a page-aligned buffer of one or more pieces of the content stream, the members
// that map it onto the content's files, and the transforms between a piece's stored and plain forms.
//
// States: reset (no members, flags = pad, content 0) → (StorageRequest_IndexAdd) pieces added →
// (StorageRequest_Alloc) buffer sized → filled by a back end → transformed (HeaderRemove, AESDecrypt,
// GZipInflate, VCDiffLoad/VCDiffInflate, PadInflate/PadDeflate) and verified → (StorageRequest_Reset)
// reset for the next use.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kStorageRequestTag = 0x2C7A51E9;

// The present form of a request's contents, and the stored form of a storage's pieces.
enum StorageFlags : int32_t {
  kStorageFlagPad = 1,
  kStorageFlagGZip = 2,
  kStorageFlagVCDiff = 4,
  kStorageFlagAES256 = 8,
};

// The four bytes a piece header starts with (the value 0x613b2b6e stored little-endian).
constexpr uint8_t kPieceSignatureVersion1[4] = {0x6e, 0x2b, 0x3b, 0x61};
constexpr int32_t kPieceHeaderLength = 6;
constexpr int32_t kPieceHeaderDeltaLength = 11;
// Room past the pieces for a header, a container's fields and decompression overshoot.
constexpr int32_t kStorageRequestSlack = 8192;

// Results of StorageRequest_AESDecrypt.
enum StorageRequestAESResult : int32_t {
  kStorageRequestAESOk = 0,
  kStorageRequestAESMalformed = 6,
  kStorageRequestAESDigestMismatch = 7,
  kStorageRequestAESWrongPassword = 8,
};
// Largest check block of an AES piece container.
constexpr int32_t kAESPieceCheckMaxLength = 320;

bool StorageRequest_Create(void** request);
bool StorageRequest_Delete(void** request);
void* StorageRequest_AddRef(void* request);
int32_t StorageRequest_Release(void** request);
bool StorageRequest_GetInstanceId(void* request, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(StorageRequest);
bool StorageRequest_GetVerbose(void* request);
bool StorageRequest_VerboseLog(void* request, const char* format, ...);

// Building.
bool StorageRequest_Reset(void* request);
// Adds the members of one piece. False, with a log line and the request as it was, for a piece the
// metafile cannot describe: no file at its start (without padding ranges), files and padding that
// do not fill it, a padding outside [0, 2147483647], or a request that would outgrow 32-bit offsets.
bool StorageRequest_IndexAdd(void* request, int32_t index);
bool StorageRequest_Alloc(void* request);
bool StorageRequest_Free(void* request);
// The buffers requests have let go of stay mapped for the next request that needs one, while all
// the buffers mapped so, in use or idle, are within kStorageRequestShelfBytes; this gives the idle
// ones back to the system, as a sync that has ended does.
constexpr int64_t kStorageRequestShelfBytes = int64_t{40} << 20;
bool StorageRequest_ReleaseIdleBuffers();
bool StorageRequest_SetMetaFileHandle(void* request, void* metafile);
void* StorageRequest_GetMetaFileHandle(void* request);
bool StorageRequest_SetDeltaRequestHandle(void* request, void* deltaRequest);
void* StorageRequest_GetDeltaRequestHandle(void* request);
// Called once, on the thread that does it, the next time the request lets go of its contents
// (StorageRequest_Free, StorageRequest_Reset, deletion); a later call replaces an unfired hook.
// A delta source learns this way when a read's old pieces are gone.
typedef void (*StorageRequestReleaseHook)(void* context);
bool StorageRequest_SetReleaseHook(void* request, StorageRequestReleaseHook hook, void* context);
bool StorageRequest_SetStorageHandle(void* request, void* storage);
void* StorageRequest_GetStorageHandle(void* request);

// Buffer access. Every pointer taken is released before reset, piece addition or deletion.
bool StorageRequest_GetPointerAt(void* request, int32_t offset, uint8_t** pointer);
bool StorageRequest_ReleasePointer(void* request, uint8_t** pointer);
int32_t StorageRequest_AllocSize(void* request);
int32_t StorageRequest_GetLength(void* request);
int32_t StorageRequest_GetContentLength(void* request);
// False (and unchanged) for a content length outside [0, capacity].
bool StorageRequest_SetContentLength(void* request, int32_t length);
bool StorageRequest_AddContentLength(void* request, int32_t amount);

// Members.
bool StorageRequest_MemberGetFirst(void* request, void** member);
bool StorageRequest_MemberGetNext(void* request, void* member, void** next);
void* StorageRequest_MemberGetFileListMemberHandle(void* request, void* member);
int64_t StorageRequest_MemberGetOffset(void* request, void* member);
int64_t StorageRequest_MemberGetFileOffset(void* request, void* member);
int32_t StorageRequest_MemberGetIndex(void* request, void* member);
int32_t StorageRequest_MemberGetUnpadBufferOffset(void* request, void* member);
int32_t StorageRequest_MemberGetBufferOffset(void* request, void* member);
int32_t StorageRequest_MemberGetLength(void* request, void* member);
int32_t StorageRequest_MemberGetPadding(void* request, void* member);
bool StorageRequest_MemberGetSkip(void* request, void* member);
bool StorageRequest_MemberSetSkip(void* request, void* member, bool skip);
bool StorageRequest_MemberIsIndexFirst(void* request, void* member);
bool StorageRequest_MemberIsIndexLast(void* request, void* member);
bool StorageRequest_MemberIsFileLast(void* request, void* member);
bool StorageRequest_MemberCompare(void* requestA, void* memberA, void* requestB, void* memberB);
bool StorageRequest_Compare(void* requestA, void* requestB);

// State kept for callers.
int32_t StorageRequest_GetIndexStart(void* request);
bool StorageRequest_SetIndexStart(void* request, int32_t index);
int32_t StorageRequest_GetState(void* request);
bool StorageRequest_SetState(void* request, int32_t state);
bool StorageRequest_GetComplete(void* request);
bool StorageRequest_SetComplete(void* request, bool complete);
bool StorageRequest_GetAllowVCDiff(void* request);
bool StorageRequest_SetAllowVCDiff(void* request, bool allow);
int32_t StorageRequest_GetErrorCount(void* request);
bool StorageRequest_SetErrorCount(void* request, int32_t count);
int32_t StorageRequest_IncrementErrorCount(void* request);
double StorageRequest_GetStartTime(void* request);
int32_t StorageRequest_GetFlags(void* request);
bool StorageRequest_HasFlag(void* request, int32_t flag);
bool StorageRequest_SetFlags(void* request, int32_t flags);

// Transforms.
// True when the contents began with a complete piece header, which is then stripped.
bool StorageRequest_HeaderRemove(void* request);
// 0, or 6 malformed container, 7 container digest mismatch, 8 wrong password.
int32_t StorageRequest_AESDecrypt(void* request, int32_t bits, const char* password, int32_t passwordLength);
// 0, or the zlib status (Z_BUF_ERROR also when the output would pass length + 8192 bytes).
int32_t StorageRequest_GZipInflate(void* request);
bool StorageRequest_VCDiffLoad(void* request, int32_t* sourceIndex, int32_t* sourceCount);
bool StorageRequest_VCDiffInflate(void* request);
bool StorageRequest_PadInflate(void* request);
bool StorageRequest_PadDeflate(void* request);
// Succeed only when the contents already have the layer: the system neither compresses nor encrypts.
bool StorageRequest_GZipDeflate(void* request);
bool StorageRequest_AESEncrypt(void* request, int32_t bits, const char* password);

// Checks every piece of the request, in its present pad form, against the digests of the piece
// list (hashed with the list's algorithm). False at the first piece that is short or differs,
// with its index in *failedIndex (-1 on success or when the algorithm is unknown).
bool StorageRequest_Verify(void* request, void* pieceList, int32_t* failedIndex);

// The same check made while the pieces are read, without keeping their bytes (a piece found in
// place needs nothing more): a back end that reads in parts hands each member's bytes, in member
// order, to DigestReadAdd and ends each member with DigestReadMemberEnd, which hashes the member's
// zero padding (when the list hashes padding) and, at a piece's last member, compares its digest.
// DigestReadEnd leaves the mode: true when every piece was read whole and matched, else false with
// the first piece that did not in *failedIndex. Begin is false (and the mode off) for a request
// without members or a list whose algorithm is unknown. Cancel (and Reset) leave the mode without a
// result: a check cut short by a read error must not answer for the next read into the buffer.
bool StorageRequest_DigestReadBegin(void* request, void* pieceList, bool hashPadding);
bool StorageRequest_DigestReadCancel(void* request);
bool StorageRequest_IsDigestRead(void* request);
bool StorageRequest_DigestReadAdd(void* request, const uint8_t* bytes, int32_t length);
bool StorageRequest_DigestReadMemberEnd(void* request, void* member);
bool StorageRequest_DigestReadEnd(void* request, int32_t* failedIndex);

// Derived keys are kept per (password, salt, iterations, length) so that pieces sharing a salt do
// not run PBKDF2 again; these count the derivations and empty the cache (tests and benchmarks).
int64_t StorageRequest_GetKeyDerivationCount();
bool StorageRequest_ClearKeyCache();
