// The Plist object: reads and writes XML property lists through the XML object, mapping them onto a
// Dictionary with typed items (string, integer, real, true/false, array, dict), and looks values up
// by Dictionary path below the property list's lone unnamed root.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kPlistTag = 0x1E26AE39;

bool Plist_Create(void** handle);
void* Plist_AddRef(void* handle);
int32_t Plist_Release(void** handle);
bool Plist_Delete(void** handle);
bool Plist_GetInstanceId(void* handle, char* buffer, int32_t capacity);

// The Dictionary is borrowed: never referenced or released by the object.
bool Plist_SetDictionaryHandle(void* handle, void* dictionary);
// False when none is attached.
bool Plist_GetDictionaryHandle(void* handle, void** dictionary);
// Writer option handed to the XML writer: minify (default off).
bool Plist_SetMinify(void* handle, bool minify);
bool Plist_GetMinify(void* handle, bool* minify);
// Empties the attached Dictionary.
bool Plist_Reset(void* handle);

// Appends the file's top-level dict as one unnamed Dictionary item; an XML document without a
// plist element loads and adds nothing. False without a Dictionary, when the file is not read, or
// on an element outside the mapping (the items added so far remain).
bool Plist_Load(void* handle, const char* path);
// Writes the attached Dictionary (or the items of its lone unnamed root); an item no property list
// can hold (Null) fails the save before anything is written.
bool Plist_Save(void* handle, const char* path);

// Path accessors below the lone unnamed root (Dictionary path syntax); false without a Dictionary.
bool Plist_HasKey(void* handle, const char* path);
bool Plist_GetValue(void* handle, const char* path, char* buffer, int32_t capacity);
bool Plist_GetValueBoolean(void* handle, const char* path, bool* value);
bool Plist_GetValueInt64(void* handle, const char* path, int64_t* value);
bool Plist_GetValueFloat64(void* handle, const char* path, double* value);
// An existing item takes the type and value; otherwise the path is one plain top-level key.
bool Plist_SetValue(void* handle, const char* path, const char* text);
bool Plist_SetValueBoolean(void* handle, const char* path, bool value);
bool Plist_SetValueInt64(void* handle, const char* path, int64_t value);
bool Plist_SetValueFloat64(void* handle, const char* path, double value);

// Logging with class name "Plist".
CLASS_PRINT_DECLARE_FAMILY(Plist);
bool Plist_GetVerbose(void* handle);
