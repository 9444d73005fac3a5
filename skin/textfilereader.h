// The script class TWL.TextFileReader: reads a file in chunks, one per step of the main event
// queue, and hands each chunk to the page as text; notifications come from the reader's id.
//
// States:
//   closed --Start, file opens--> reading (TextFileReader.Start, first step queued)
//   reading --Read: a chunk--> reading (TextFileReader.Read {"text"}, next step queued)
//   reading --Read: end of file or error--> closed (TextFileReader.Complete {"successful"})
//   closed --Start, empty name or no file--> closed (TextFileReader.Complete, unsuccessful)
// A chunk holds at most the buffer size less one bytes (room for its terminator), cut by bytes:
// a multi-byte character may span two chunks.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "skin/skin-classprint.h"

constexpr ClassTag kTextFileReaderTag = 0x7E47F11E;
constexpr int32_t kTextFileReaderNameSize = 1024;
constexpr int32_t kTextFileReaderDefaultBufferSize = 4096;
// The largest chunk buffer a page may ask for; each chunk travels to the page as one text.
constexpr int32_t kTextFileReaderMaxBufferSize = 16 * 1024 * 1024;

// Life. Created tracked; the last release removes queued steps and closes the file.
bool TextFileReader_Create(void** out);
bool TextFileReader_Delete(void** handle);
void* TextFileReader_AddRef(void* handle);
int32_t TextFileReader_Release(void** handle);
bool TextFileReader_GetInstanceId(void* handle, char* buffer, int32_t size);

// False (nothing changed) for a name that does not fit 1023 bytes.
bool TextFileReader_SetFileName(void* handle, const char* name);
bool TextFileReader_GetFileName(void* handle, char* buffer, int32_t size);
const char* TextFileReader_GetFileNamePtr(void* handle);
// False (the size kept) for 0 or less, or above the largest; takes effect at the next Start.
bool TextFileReader_SetBufferSize(void* handle, int32_t size);
int32_t TextFileReader_GetBufferSize(void* handle);
// The size at Start, and that size less the bytes read since.
int64_t TextFileReader_GetFileSize(void* handle);
int64_t TextFileReader_GetBytesLeft(void* handle);

// True when reading started (or is under way already); false when it completed at once.
bool TextFileReader_Start(void* handle);
// One step; false when the file is not open.
bool TextFileReader_Read(void* handle);
// Fires TextFileReader.Complete {"successful"}.
bool TextFileReader_RaiseComplete(void* handle, bool successful);

// Logging with class name "TextFileReader".
CLASS_PRINT_DECLARE_FAMILY(TextFileReader);
SKIN_CLASS_PRINT_DECLARE_EXTRAS(TextFileReader);
