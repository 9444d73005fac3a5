// The script class TWL.SkinFileExtract: each method is found by the CRC-32 of its name, reads its
// typed parameters, calls the extractor and answers under "returnValue".
#include "skin/_skinfileextract.h"

#include <cstdint>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "skin/skinfileextract.h"

namespace {

constexpr char kClassName[] = "SkinFileExtract";

// The numbers are only compared with the hash from ApiGen_GetMethod. A method missing here returns
// false without an answer.
enum SkinFileExtractMethodHash : uint32_t {
  kSetFilename = 0x36998ca9,
  kGetFilename = 0x28b63be0,
  kSetOutputFilename = 0x451167a3,
  kGetOutputFilename = 0x2148d911,
  kStart = 0x9f79558f,
  kGetBufferSize = 0xf1fa5807,
  kGetBuffer = 0xd913f643,
};

// Passes no out pointer for the added entry and returns true, so a null answer still counts as a
// handled call.
bool ReplyNull(void* reply) {
  Dictionary_AddNull(reply, "returnValue", nullptr);
  return true;
}

// The bytes at offset as standard Base64, or null outside the buffer.
bool ReplyBuffer(void* handle, void* reply, int64_t offset, int32_t length) {
  const uint8_t* bytes = nullptr;
  int32_t count = 0;
  // A failed read and a failed Base64 encoding both answer null, so the script cannot tell them
  // apart.
  if (!SkinFileExtract_GetBuffer(handle, offset, length, &bytes, &count)) return ReplyNull(reply);
  ApiGen_Base64Buffer text = nullptr;
  int32_t allocated = 0;
  if (!ApiGen_CreateBase64EncodedBuffer(bytes, count, &text, &allocated)) return ReplyNull(reply);
  Dictionary_SetStringByKey(reply, "returnValue", text);
  // The encoded buffer is deleted only after the answer has been stored.
  ApiGen_DeleteBase64EncodedBuffer(&text, &allocated);
  return true;
}

}  // namespace

bool SkinFileExtract_Invoke(void* handle, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  // Shared by both filename setters. Only one case runs per call, so it never carries a value
  // between them.
  const char* text = nullptr;
  switch (static_cast<uint32_t>(hash)) {
    case kSetFilename:
      if (!ApiGen_GetStringPtr(request, kClassName, method, "filename", &text)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, SkinFileExtract_SetFilename(handle, text));
    case kGetFilename:
      Dictionary_SetStringByKey(reply, "returnValue", SkinFileExtract_GetFilenamePtr(handle));
      return true;
    case kSetOutputFilename:
      if (!ApiGen_GetStringPtr(request, kClassName, method, "outputFilename", &text)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, SkinFileExtract_SetOutputFilename(handle, text));
    case kGetOutputFilename:
      Dictionary_SetStringByKey(reply, "returnValue", SkinFileExtract_GetOutputFilenamePtr(handle));
      return true;
    case kStart:
      return ApiGen_ReplyBoolean(reply, SkinFileExtract_Start(handle));
    case kGetBufferSize:
      Dictionary_SetInt32ByKey(reply, "returnValue", SkinFileExtract_GetBufferSize(handle));
      return true;
    case kGetBuffer: {
      int64_t offset = 0;
      int32_t length = 0;
      // offset is 64-bit and length is 32-bit. If either is missing the call is refused before any
      // read of the buffer.
      if (!ApiGen_GetInt64(request, kClassName, method, "offset", &offset) ||
          !ApiGen_GetInt32(request, kClassName, method, "length", &length)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ReplyBuffer(handle, reply, offset, length);
    }
    default:
      return false;
  }
}
