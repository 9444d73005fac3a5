// The readers through which every generated script dispatcher takes its method and typed
// arguments out of an interop request, and the Base64 buffers that carry bytes across to scripts.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/dictionary.h"

// A heap buffer made by one of the create operations, always followed by a NUL byte; freed by
// the matching delete operation with the allocated size it was given.
typedef char* ApiGen_Base64Buffer;

// The method text (borrowed from the request) and the 32-bit hash the dispatch stored under
// "methodHash". Failures are logged at ERROR with the class name; null class or outs abort.
bool ApiGen_GetMethod(void* request, const char* className, const char** method, int32_t* methodHash);

// The first item of that name, when it has the type; logs "Parameter missing (...)" or
// "Incorrect parameter type (...)" as class.method::parameter otherwise.
bool ApiGen_GetParam(void* request, const char* className, const char* method, const char* name,
                     DictionaryType type, void** item);

// Typed readers: clear the out value (all but ApiGen_GetList), then read through ApiGen_GetParam.
// Numbers must be Float64 items (as the JSON reader makes them); a number in quotes is refused.
bool ApiGen_GetBoolean(void* request, const char* className, const char* method, const char* name, bool* value);
bool ApiGen_GetInt32(void* request, const char* className, const char* method, const char* name, int32_t* value);
bool ApiGen_GetInt64(void* request, const char* className, const char* method, const char* name, int64_t* value);
bool ApiGen_GetFloat64(void* request, const char* className, const char* method, const char* name, double* value);
bool ApiGen_GetString(void* request, const char* className, const char* method, const char* name, char* buffer,
                      int32_t size);
bool ApiGen_GetStringPtr(void* request, const char* className, const char* method, const char* name,
                         const char** value);
// The named string parameters in order into values (one per name); false at the first that is
// missing or mistyped (logged by the reader), the rest left null.
bool ApiGen_GetStringPtrs(void* request, const char* className, const char* method,
                          std::initializer_list<const char*> names, const char** values);
// One script call's argument reader: the class and method of the request are given once, so each
// argument a dispatcher reads is one line.
struct ApiGenArguments {
  void* request;
  const char* className;
  const char* method;
  bool Text(const char* name, const char** value) const {
    return ApiGen_GetStringPtr(request, className, method, name, value);
  }
  bool Texts(std::initializer_list<const char*> names, const char** values) const {
    return ApiGen_GetStringPtrs(request, className, method, names, values);
  }
  bool Flag(const char* name, bool* value) const { return ApiGen_GetBoolean(request, className, method, name, value); }
  bool Int32(const char* name, int32_t* value) const { return ApiGen_GetInt32(request, className, method, name, value); }
  bool Float64(const char* name, double* value) const {
    return ApiGen_GetFloat64(request, className, method, name, value);
  }
};
bool ApiGen_GetList(void* request, const char* className, const char* method, const char* name, void** list);
bool ApiGen_GetDictionary(void* request, const char* className, const char* method, const char* name,
                          void** dictionary);

// The answers of a dispatcher under "returnValue". A call whose parameters did not read answers
// false and is not made (the result false goes back to the invoker); a made call answers its
// boolean result (the result true: the call was made).
bool ApiGen_ReplyRefused(void* reply);
bool ApiGen_ReplyBoolean(void* reply, bool value);
// The same for the other result types: a made call answers true with its value; a refused one
// answers false with the empty text or 0.
bool ApiGen_ReplyString(void* reply, const char* text);
bool ApiGen_ReplyStringRefused(void* reply);
bool ApiGen_ReplyInt32(void* reply, int32_t value);
bool ApiGen_ReplyInt64(void* reply, int64_t value);
bool ApiGen_ReplyFloat64(void* reply, double value);
bool ApiGen_ReplyNumberRefused(void* reply);
// A null "returnValue" (an object the call has not got); true.
bool ApiGen_ReplyNull(void* reply);

// Decodes Base64 text into a new NUL-terminated buffer; the decoder's result.
bool ApiGen_CreateBase64DecodedBuffer(const char* text, ApiGen_Base64Buffer* buffer, int32_t* decodedLength,
                                      int32_t* allocatedSize);
// Encodes bytes as Base64 text in a new NUL-terminated buffer; false (null buffer, size 0) for null bytes.
bool ApiGen_CreateBase64EncodedBuffer(const void* bytes, int32_t length, ApiGen_Base64Buffer* buffer,
                                      int32_t* allocatedSize);
// Free the buffer with its recorded size and clear both; harmless on a cleared pair. Always true.
bool ApiGen_DeleteBase64DecodedBuffer(ApiGen_Base64Buffer* buffer, int32_t* allocatedSize);
bool ApiGen_DeleteBase64EncodedBuffer(ApiGen_Base64Buffer* buffer, int32_t* allocatedSize);
