// Copies one skin entry into a file or into memory, 16 KB per step from the main event queue so
// the user interface stays responsive; the script class TWL.SkinFileExtract is its face to pages.
//
// States (one step is SkinFileExtract_Process):
//   idle --Start / Reset--> started --Process ... entry read, or a failure--> idle with done set
// Notifications from the extractor's instance id: SkinFileExtract.Start when the entry is opened,
// SkinFileExtract.Complete {"successful"} when the run ends.
//
// Output goes only to the file named: its last component is never followed when it is a link,
// and only a regular file is written (a FIFO or a device is refused, so a step never blocks).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "skin/skin-classprint.h"

constexpr ClassTag kSkinFileExtractTag = 0x5E7AC11B;
// The entry name and the output file name, terminator included.
constexpr int32_t kSkinFileExtractNameSize = 1024;
// The most one step reads.
constexpr int32_t kSkinFileExtractPieceSize = 16384;

// Life. Created tracked, with verbose logging on; the last release cancels queued steps on the
// main event queue and closes everything.
bool SkinFileExtract_Create(void** out);
bool SkinFileExtract_Delete(void** handle);
void* SkinFileExtract_AddRef(void* handle);
int32_t SkinFileExtract_Release(void** handle);
bool SkinFileExtract_GetInstanceId(void* handle, char* buffer, int32_t size);

// Names: false (nothing changed) for a name that does not fit 1023 bytes, so a cut name never
// addresses another entry or file. An empty output file name extracts into memory.
bool SkinFileExtract_SetFilename(void* handle, const char* name);
bool SkinFileExtract_GetFilename(void* handle, char* buffer, int32_t size);
const char* SkinFileExtract_GetFilenamePtr(void* handle);
bool SkinFileExtract_SetOutputFilename(void* handle, const char* name);
bool SkinFileExtract_GetOutputFilename(void* handle, char* buffer, int32_t size);
const char* SkinFileExtract_GetOutputFilenamePtr(void* handle);

// Always true: the state becomes started; the steps follow from Process.
bool SkinFileExtract_Start(void* handle);
// One step (nothing unless started); queues the next one on the main event queue. Always true.
bool SkinFileExtract_Process(void* handle);
// Frees the buffer, clears done, ok, the fill count and both names, closes both files and sets
// the state to started; the caller then sets the names.
bool SkinFileExtract_Reset(void* handle);
bool SkinFileExtract_IsDone(void* handle);
bool SkinFileExtract_IsOk(void* handle);

// The memory buffer (the whole entry after an extraction into memory) and its size.
bool SkinFileExtract_GetBufferPtr(void* handle, const uint8_t** pointer, int32_t* size);
int32_t SkinFileExtract_GetBufferSize(void* handle);
// The bytes from offset, at most length of them, cut at the buffer's end; false (null, 0) for an
// offset outside the buffer or a count of 0 or less.
bool SkinFileExtract_GetBuffer(void* handle, int64_t offset, int32_t length, const uint8_t** pointer, int32_t* count);

// Logging with class name "SkinFileExtract".
CLASS_PRINT_DECLARE_FAMILY(SkinFileExtract);
SKIN_CLASS_PRINT_DECLARE_EXTRAS(SkinFileExtract);
