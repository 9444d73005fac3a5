// The browser engine's exported functions, resolved by name from the framework library at load
// time into one table; every CEF module of the host calls the engine through CEF().
#pragma once

#include <cstdint>
#include <string>

#include "browser/engine-standin/cef-api.h"

struct CEFFunctions {
#define CEF_API_POINTER(result, name, arguments) result(*name) arguments;
  CEF_API_FUNCTIONS(CEF_API_POINTER)
  CEF_API_V8_FUNCTIONS(CEF_API_POINTER)
#undef CEF_API_POINTER
};

// Opens the library at path and resolves every function; false (nothing kept, the reason logged
// at DEBUG) when the file cannot be opened or a function is missing. Loading again is a no-op.
bool CEFLoader_Load(const char* path);
// For an engine sub-process: takes the functions from a framework already loaded into the process,
// else loads it from path.
bool CEFLoader_LoadForSubprocess(const char* path);
bool CEFLoader_IsLoaded();
// The library's handle (for resolving further symbols), null when not loaded.
void* CEFLoader_GetHandle();
// Forgets the table (the library stays mapped: the engine's threads may still be in it).
bool CEFLoader_Unload();
// The table; aborts "CEF library not loaded" when nothing is loaded.
const CEFFunctions& CEF();

// UTF-8 in and out of engine strings.
void CEFString_Set(cef_string_t* out, const char* text);
void CEFString_Clear(cef_string_t* text);
std::string CEFString_ToUtf8(const cef_string_t* text);
// Sets one header of an engine response from UTF-8 texts (replacing one of that name).
void CEFResponse_SetHeader(cef_response_t* response, const char* name, const char* value);
// Converts and frees a string the engine allocated for the caller.
std::string CEFString_TakeUserFree(cef_string_userfree_t text);
// Releases any engine object (its first member is the reference-counting base).
template <typename T>
inline void CEFObject_Release(T* object) {
  if (object != nullptr)
    reinterpret_cast<cef_base_ref_counted_t*>(object)->release(reinterpret_cast<cef_base_ref_counted_t*>(object));
}
