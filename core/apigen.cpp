// Argument readers of the generated script dispatchers and the Base64 buffers of byte arguments.
// A reader that fails has already logged why, so a dispatcher only answers false.
#include "core/apigen.h"

#include <cstring>

#include "core/base64.h"
#include "core/core.h"
#include "core/str.h"

namespace {

// The item of a typed parameter, or null after the log line.
void* TypedParam(void* request, const char* className, const char* method, const char* name, DictionaryType type) {
  void* item = nullptr;
  if (!ApiGen_GetParam(request, className, method, name, type, &item)) return nullptr;
  return item;
}

// Does nothing for a null pointer, a null buffer or a zero size. Otherwise it frees with the
// recorded size and clears both, so deleting twice is harmless.
void FreeBuffer(ApiGen_Base64Buffer* buffer, int32_t* allocatedSize) {
  if (buffer == nullptr || allocatedSize == nullptr || *buffer == nullptr || *allocatedSize == 0) return;
  Memory_Free(*buffer, *allocatedSize);
  *buffer = nullptr;
  *allocatedSize = 0;
}

}  // namespace

// On success, *method is the request's "method" string and *methodHash its "methodHash" int32.
// Both start cleared, but *method is already set when only the hash is missing, so the error path
// can still name it.
bool ApiGen_GetMethod(void* request, const char* className, const char** method, int32_t* methodHash) {
  Debug_CheckPointer(className);
  Debug_CheckPointer(method);
  Debug_CheckPointer(methodHash);
  *method = nullptr;
  *methodHash = 0;
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(request, "method", nullptr, &item)) {
    Log_Error("Class invoker unable to find method (%s)", className);
    return false;
  }
  const char* text = nullptr;
  if (!Dictionary_ItemGetStringPtr(request, item, &text)) {
    Log_Error("Method type is not a string (%s)", className);
    return false;
  }
  *method = text;
  if (!Dictionary_GetInt32ByKey(request, "methodHash", methodHash)) {
    Log_Error("Method lookup hash not found (%s.%s)", className, text);
    return false;
  }
  return true;
}

// The refused replies store a neutral returnValue (false, an empty string or int32 0) and return
// false. The others store the value and return true, so a dispatcher can return the reply call's
// result directly.
bool ApiGen_ReplyRefused(void* reply) {
  Dictionary_SetBooleanByKey(reply, "returnValue", false);
  return false;
}

bool ApiGen_ReplyBoolean(void* reply, bool value) {
  Dictionary_SetBooleanByKey(reply, "returnValue", value);
  return true;
}

// A null text is stored as the empty string, so the reply always holds a string.
bool ApiGen_ReplyString(void* reply, const char* text) {
  Dictionary_SetStringByKey(reply, "returnValue", text != nullptr ? text : "");
  return true;
}

bool ApiGen_ReplyStringRefused(void* reply) {
  Dictionary_SetStringByKey(reply, "returnValue", "");
  return false;
}

bool ApiGen_ReplyInt32(void* reply, int32_t value) {
  Dictionary_SetInt32ByKey(reply, "returnValue", value);
  return true;
}

bool ApiGen_ReplyInt64(void* reply, int64_t value) {
  Dictionary_SetInt64ByKey(reply, "returnValue", value);
  return true;
}

bool ApiGen_ReplyFloat64(void* reply, double value) {
  Dictionary_SetFloat64ByKey(reply, "returnValue", value);
  return true;
}

// Writes int32 0 whatever the method's number type, int64 or float64 included.
bool ApiGen_ReplyNumberRefused(void* reply) {
  Dictionary_SetInt32ByKey(reply, "returnValue", 0);
  return false;
}

// Removes any returnValue written earlier before adding the null one.
bool ApiGen_ReplyNull(void* reply) {
  Dictionary_RemoveByKey(reply, "returnValue");
  Dictionary_AddNull(reply, "returnValue", nullptr);
  return true;
}

// *item is cleared first and set only after both the key lookup and the type comparison pass. Each
// failure logs the class, method and parameter name.
bool ApiGen_GetParam(void* request, const char* className, const char* method, const char* name,
                     DictionaryType type, void** item) {
  Debug_CheckPointer(item);
  Debug_CheckPointer(name);
  *item = nullptr;
  void* found = nullptr;
  if (!Dictionary_ItemFindByKey(request, name, nullptr, &found)) {
    Log_Error("Parameter missing (%s.%s::%s)", className, method, name);
    return false;
  }
  if (!Dictionary_ItemCompareType(request, found, type)) {
    Log_Error("Incorrect parameter type (%s.%s::%s)", className, method, name);
    return false;
  }
  *item = found;
  return true;
}

bool ApiGen_GetBoolean(void* request, const char* className, const char* method, const char* name, bool* value) {
  Debug_CheckPointer(value);
  *value = false;
  void* item = TypedParam(request, className, method, name, kDictionaryTypeBoolean);
  return item != nullptr && Dictionary_ItemGetBoolean(request, item, value);
}

// Integer parameters are checked against kDictionaryTypeFloat64, as Int64 and Float64 are, and
// only then read out at the requested width.
bool ApiGen_GetInt32(void* request, const char* className, const char* method, const char* name, int32_t* value) {
  Debug_CheckPointer(value);
  *value = 0;
  void* item = TypedParam(request, className, method, name, kDictionaryTypeFloat64);
  return item != nullptr && Dictionary_ItemGetInt32(request, item, value);
}

bool ApiGen_GetInt64(void* request, const char* className, const char* method, const char* name, int64_t* value) {
  Debug_CheckPointer(value);
  *value = 0;
  void* item = TypedParam(request, className, method, name, kDictionaryTypeFloat64);
  return item != nullptr && Dictionary_ItemGetInt64(request, item, value);
}

bool ApiGen_GetFloat64(void* request, const char* className, const char* method, const char* name, double* value) {
  Debug_CheckPointer(value);
  *value = 0;
  void* item = TypedParam(request, className, method, name, kDictionaryTypeFloat64);
  return item != nullptr && Dictionary_ItemGetFloat64(request, item, value);
}

// The first byte is cleared only when size is positive, so a failed read then leaves an empty
// string in the buffer.
bool ApiGen_GetString(void* request, const char* className, const char* method, const char* name, char* buffer,
                      int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  void* item = TypedParam(request, className, method, name, kDictionaryTypeString);
  return item != nullptr && Dictionary_ItemGetString(request, item, buffer, size);
}

bool ApiGen_GetStringPtr(void* request, const char* className, const char* method, const char* name,
                         const char** value) {
  Debug_CheckPointer(value);
  *value = nullptr;
  void* item = TypedParam(request, className, method, name, kDictionaryTypeString);
  return item != nullptr && Dictionary_ItemGetStringPtr(request, item, value);
}

// values must hold at least names.size() entries. All are cleared first, then read in order up to
// the first failure, so with names {"a", "b"} and b missing, values[0] is set, values[1] stays
// null and the result is false.
bool ApiGen_GetStringPtrs(void* request, const char* className, const char* method,
                          std::initializer_list<const char*> names, const char** values) {
  Debug_CheckPointer(values);
  for (size_t index = 0; index < names.size(); ++index) values[index] = nullptr;
  size_t index = 0;
  for (const char* name : names) {
    if (!ApiGen_GetStringPtr(request, className, method, name, &values[index++])) return false;
  }
  return true;
}

// A list parameter comes back as a dictionary handle, read the same way as a nested dictionary.
bool ApiGen_GetList(void* request, const char* className, const char* method, const char* name, void** list) {
  Debug_CheckPointer(list);
  void* item = TypedParam(request, className, method, name, kDictionaryTypeList);
  return item != nullptr && Dictionary_ItemGetDictionaryHandle(request, item, list);
}

bool ApiGen_GetDictionary(void* request, const char* className, const char* method, const char* name,
                          void** dictionary) {
  Debug_CheckPointer(dictionary);
  *dictionary = nullptr;
  void* item = TypedParam(request, className, method, name, kDictionaryTypeDictionary);
  return item != nullptr && Dictionary_ItemGetDictionaryHandle(request, item, dictionary);
}

// The buffer is allocated and NUL-terminated whatever the decoder answers, so the caller must
// delete it with ApiGen_DeleteBase64DecodedBuffer even on false.
bool ApiGen_CreateBase64DecodedBuffer(const char* text, ApiGen_Base64Buffer* buffer, int32_t* decodedLength,
                                      int32_t* allocatedSize) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(decodedLength);
  Debug_CheckPointer(allocatedSize);
  *decodedLength = 0;
  auto length = static_cast<int32_t>(strlen(text));
  int32_t size = 0;
  // If the computed decode size is 3, then 4 bytes are allocated, the decoder may fill 3, and the
  // NUL lands at index decodedLength, at most 3.
  Base64_CalculateDecodeSize(text, length, &size);
  *allocatedSize = size + 1;
  *buffer = static_cast<char*>(Memory_Alloc(*allocatedSize));
  // The decoder gets one byte less than allocated, so the NUL always has its place.
  bool result = Base64_Decode(text, length, *buffer, *allocatedSize - 1, decodedLength);
  (*buffer)[*decodedLength] = 0;
  return result;
}

bool ApiGen_CreateBase64EncodedBuffer(const void* bytes, int32_t length, ApiGen_Base64Buffer* buffer,
                                      int32_t* allocatedSize) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(allocatedSize);
  *buffer = nullptr;
  *allocatedSize = 0;
  // A null bytes pointer answers false with a null buffer and zero size, which the delete call
  // then skips.
  if (bytes == nullptr) return false;
  int32_t size = 0;
  // Ten bytes beyond the computed encode size are allocated, and the whole allocation is offered
  // to the encoder; the NUL goes right after the bytes it reports written.
  Base64_CalculateEncodeSize(length, &size);
  *allocatedSize = size + 10;
  *buffer = static_cast<char*>(Memory_Alloc(*allocatedSize));
  int32_t written = 0;
  bool result = Base64_Encode(bytes, length, *buffer, *allocatedSize, &written);
  (*buffer)[written] = 0;
  return result;
}

// Both deletes share FreeBuffer, so either accepts a buffer from either create and always answers
// true.
bool ApiGen_DeleteBase64DecodedBuffer(ApiGen_Base64Buffer* buffer, int32_t* allocatedSize) {
  FreeBuffer(buffer, allocatedSize);
  return true;
}

bool ApiGen_DeleteBase64EncodedBuffer(ApiGen_Base64Buffer* buffer, int32_t* allocatedSize) {
  FreeBuffer(buffer, allocatedSize);
  return true;
}
