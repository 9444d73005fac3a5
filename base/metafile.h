// The metafile: the JSON document that lists a repository's content files in stream order, with
// their padding and the pieces' digests, loaded straight into its lists and indexed on the IO worker.
//
// States: empty (created or reset) → (MetaFile_Load) loading → parsed and built on the IO worker
// → load complete, ok or failed (a failed load leaves the lists empty); MetaFile_Save is a second
// asynchronous operation of the fetch object; MetaFile_Reset (also run by every MetaFile_Load)
// returns to empty.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/meterrw.h"

struct CertStoreInterfaceStruct;

constexpr ClassTag kMetaFileTag = 0x3D8E61B7;
// The id is kept in a buffer of this size: longer ids are cut to 133 characters.
constexpr int32_t kMetaFileIdSize = 134;

// Error callback: (metafile, user, error count, operation, code, extended code, in/out resume time)
// → the fetch's decision (5 gives up and leaves count and resume time as they are).
typedef int32_t (*MetaFileErrorCallback)(void* metafile, void* user, int32_t errorCount, int32_t operation,
                                         int32_t errorCode, int32_t extendedCode, double* resumeTime);

// The last reference must not go while a load or save runs (the fetch calls back into the object).
bool MetaFile_Create(void** metafile);
bool MetaFile_Delete(void** metafile);
void* MetaFile_AddRef(void* metafile);
int32_t MetaFile_Release(void** metafile);
bool MetaFile_GetInstanceId(void* metafile, char* text, int32_t capacity);

CLASS_PRINT_DECLARE_FAMILY(MetaFile);
bool MetaFile_GetVerbose(void* metafile);
bool MetaFile_VerboseLog(void* metafile, int32_t level, const char* format, ...);

// Resets the metafile, then starts loading a file, http or https URL; false while a load or save
// is still running.
bool MetaFile_Load(void* metafile, const char* url, bool authenticate);
// Writes the loaded bytes (kept with MetaFile_SetKeepOriginal) to a local file, with the digest
// under the algorithm of MetaFile_SetHashAlgorithm.
bool MetaFile_Save(void* metafile, const char* path);
// The bytes of the last document loaded (kept with MetaFile_SetKeepOriginal); false and null when
// there are none. They stay valid until the next load or reset.
bool MetaFile_GetOriginal(void* metafile, const void** bytes, int32_t* size);
// While a load runs, cancels it: its completion is dropped and its own thread empties the lists.
bool MetaFile_Reset(void* metafile);
// Resets the metafile and reads a document already in memory on the calling thread (a large one's
// ranges and pieces beside it on an IO worker, when the pool runs), through the same value dispatch
// and build as a load, without the fetch object (whose state it leaves alone).
// The codes a load would record: 987 with the JSON error, 976 for a failed build; false and empty
// lists on failure. Not while a load or save is running.
bool MetaFile_LoadBuffer(void* metafile, const void* bytes, int32_t length, int32_t* code, int32_t* extendedCode);
// Test hooks: documents from size bytes on are read in two parts, the first reader waiting until
// the second has looked for its start, or reading the second's part itself when no worker has
// started it (a negative size restores the default, without the wait); with late, the second
// reader looks for its start only once the first has read its own part, as when the first passes
// it before a busy pool has started the second; how many loads so far kept the ranges and pieces
// the second reader read.
bool MetaFile_SetPartsMinimumSizeForTest(int32_t size);
bool MetaFile_SetPartsLateTailForTest(bool late);
int32_t MetaFile_GetPartsReadForTest();
// Where the document of the last load stopped reading: line and column from 1 (the column in
// bytes). False, with both 0, when the document read without an error.
bool MetaFile_GetLastErrorPosition(void* metafile, int32_t* line, int32_t* column);
// True when the last load succeeded or only found no local file.
bool MetaFile_IsOkLocal(void* metafile);

bool MetaFile_GetId(void* metafile, char* buffer, int32_t size);
// Whether an id may become part of a path: letters, digits, "-", "_" and ".", not "." or "..".
// The empty id (none given) is accepted.
bool MetaFile_IsSafeId(const char* id);
bool MetaFile_GetWriteAlign(void* metafile, bool* flag);
bool MetaFile_GetReportError(void* metafile);
bool MetaFile_SetReportError(void* metafile, bool report);

void* MetaFile_GetFileListHandle(void* metafile);
void* MetaFile_GetFileListIndexHandle(void* metafile);
void* MetaFile_GetPieceListHandle(void* metafile);
void* MetaFile_GetPaddingIndexHandle(void* metafile);
// The padding list only when the document had padding ranges; else null and false.
bool MetaFile_GetPaddingHandle(void* metafile, void** padding);
// Index must lie in [0, piece count of the last build); another index aborts.
bool MetaFile_GetUnpaddedPieceLength(void* metafile, int32_t index, int32_t* length);
bool MetaFile_Dump(void* metafile, void* dictionary);

// Passed to the fetch object.
bool MetaFile_IsAlive(void* metafile);
bool MetaFile_IsOk(void* metafile);
bool MetaFile_IsLoadComplete(void* metafile);
bool MetaFile_IsSaveComplete(void* metafile);
bool MetaFile_GetLastError(void* metafile, int32_t* code, int32_t* extendedCode);
int32_t MetaFile_GetErrorCount(void* metafile);
double MetaFile_GetResumeTime(void* metafile);
int32_t MetaFile_GetLimitSize(void* metafile);
bool MetaFile_SetLimitSize(void* metafile, int32_t bytes);
EventQueue MetaFile_GetEventQueueHandle(void* metafile);
bool MetaFile_SetEventQueueHandle(void* metafile, EventQueue queue);
bool MetaFile_SetErrorCallback(void* metafile, void* user, MetaFileErrorCallback function);
bool MetaFile_SetCertStoreHandle(void* metafile, CertStoreInterfaceStruct* store);
bool MetaFile_GetKeepOriginal(void* metafile);
bool MetaFile_SetKeepOriginal(void* metafile, bool keep);
bool MetaFile_GetHashAlgorithm(void* metafile, char* buffer, int32_t capacity);
bool MetaFile_SetHashAlgorithm(void* metafile, const char* name);
bool MetaFile_GetDigest(void* metafile, char* buffer, int32_t capacity);
bool MetaFile_SetDigest(void* metafile, const char* hexadecimal);
MeterRW MetaFile_GetMeterRWHandle(void* metafile);
bool MetaFile_GetOverallUsage(void* metafile, int64_t* read, int64_t* write);
bool MetaFile_GetMaxBandwidth(void* metafile, int64_t* read, int64_t* write);
bool MetaFile_GetCurrentBandwidth(void* metafile, int64_t* read, int64_t* write);
bool MetaFile_GetLimitBandwidth(void* metafile, int32_t* read, int32_t* write);
bool MetaFile_SetLimitBandwidth(void* metafile, int32_t readLimit, int32_t writeLimit);
