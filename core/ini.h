// The Ini object: reads INI text (8-bit or UTF-16 in either byte order, with or without a mark)
// into a two-level Dictionary (top-level keys, then one Dictionary per [section]) and writes such a
// Dictionary back in the encoding it was given or found.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/stream.h"

constexpr ClassTag kIniTag = 0x438B69F6;
// The writer's line ending unless Ini_SetLineEnding gives another.
constexpr const char* kDefaultLineEnding = "\r\n";
// Longest line the reader holds, in bytes of UTF-8.
constexpr int32_t kIniMaxLineLength = 8191;

bool Ini_Create(void** handle);
void* Ini_AddRef(void* handle);
int32_t Ini_Release(void** handle);
// Empties the attached Dictionary, then frees the object.
bool Ini_Delete(void** handle);
bool Ini_GetInstanceId(void* handle, char* buffer, int32_t capacity);
// Empties the attached Dictionary.
bool Ini_Reset(void* handle);

// The Dictionary is borrowed: never referenced or released by the object.
bool Ini_SetDictionaryHandle(void* handle, void* dictionary);
bool Ini_GetDictionaryHandle(void* handle, void** dictionary);
// The text must outlive the object.
bool Ini_SetLineEnding(void* handle, const char* lineEnding);
// 0 (8-bit), STREAM_UTF16LE, STREAM_UTF16BE (no mark), STREAM_BOM_UTF8, STREAM_BOM_UTF16LE,
// STREAM_BOM_UTF16BE (with that mark); a load sets what the input had.
bool Ini_SetBOM(void* handle, int32_t encoding);
bool Ini_GetBOM(void* handle, int32_t* encoding);

// Loading appends to the attached Dictionary (sections already there are reused). A failed load
// keeps the lines read before the failure.
bool Ini_LoadFile(void* handle, const char* path);
bool Ini_LoadStream(void* handle, Stream* stream);
// Saving refuses, before anything is written, a Dictionary whose text would not read back: a key
// or section name holding '=' (keys), ']' (sections), a line break, a leading ';' or '[', an escape
// sequence, or a line longer than the reader takes. Blanks around '=' are part of the key and the
// value, so a file of "key = value" lines is written back as it was read.
bool Ini_SaveFile(void* handle, const char* path);
bool Ini_SaveStream(void* handle, Stream* stream);

// Dumps the attached Dictionary through this object's log.
bool Ini_Dump(void* handle);

// Logging with class name "Ini".
CLASS_PRINT_DECLARE_FAMILY(Ini);
bool Ini_VerboseLog(void* handle, int32_t level, const char* format, ...);
bool Ini_GetVerbose(void* handle);
