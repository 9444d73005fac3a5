// The script class TWL.TextFileWriter: a page writes text into a file from its start; closing
// cuts the file there, so the file ends with exactly what was written.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kTextFileWriterTag = 0x7E47F12E;

// Life. Created tracked; the last release closes the file (without cutting it).
bool TextFileWriter_Create(void** out);
bool TextFileWriter_Delete(void** handle);
void* TextFileWriter_AddRef(void* handle);
int32_t TextFileWriter_Release(void** handle);
bool TextFileWriter_GetInstanceId(void* handle, char* buffer, int32_t size);

// Opens the path for writing at its start: created when missing, not emptied. A file still open
// is closed first as Close does.
bool TextFileWriter_Open(void* handle, const char* path);
// Writes the text's bytes (no terminator) at the position; false (0 written) when not open.
bool TextFileWriter_Write(void* handle, const char* text, int32_t* written);
// Cuts the file at the position and closes it; false when nothing is open.
bool TextFileWriter_Close(void* handle);
