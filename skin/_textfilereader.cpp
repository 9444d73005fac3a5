// The script class TWL.TextFileReader: each method is found by the CRC-32 of its name, reads its
// typed parameters, calls the reader and answers under "returnValue".
#include "skin/_textfilereader.h"

#include <cstdint>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "skin/textfilereader.h"

namespace {

constexpr char kClassName[] = "TextFileReader";

enum TextFileReaderMethodHash : uint32_t {
  kGetFileName = 0x888494de,
  kSetFileName = 0x96ab2397,
  kGetBufferSize = 0xf1fa5807,
  kSetBufferSize = 0x8544944b,
  kGetFileSize = 0x2167ceb2,
  kGetBytesLeft = 0xbf389ace,
  kStart = 0x9f79558f,
};

}  // namespace

bool TextFileReader_Invoke(void* handle, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  // The int32 hash is cast to uint32_t so it can match the enum values; a method not found for
  // kClassName fails the call before anything is written to the reply.
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kGetFileName:
      Dictionary_SetStringByKey(reply, "returnValue", TextFileReader_GetFileNamePtr(handle));
      return true;
    case kSetFileName: {
      const char* name = nullptr;
      // When "fileName" cannot be read as a string, the reader is never touched and the refusal
      // becomes the answer.
      if (!ApiGen_GetStringPtr(request, kClassName, method, "fileName", &name)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, TextFileReader_SetFileName(handle, name));
    }
    case kGetBufferSize:
      Dictionary_SetInt32ByKey(reply, "returnValue", TextFileReader_GetBufferSize(handle));
      return true;
    case kSetBufferSize: {
      int32_t size = 0;
      // Likewise, an unreadable "bufferSize" leaves the reader's buffer size unchanged and answers
      // with a refusal.
      if (!ApiGen_GetInt32(request, kClassName, method, "bufferSize", &size)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, TextFileReader_SetBufferSize(handle, size));
    }
    case kGetFileSize:
      // File size and bytes left are answered as 64-bit integers, while buffer size goes out as
      // 32-bit.
      Dictionary_SetInt64ByKey(reply, "returnValue", TextFileReader_GetFileSize(handle));
      return true;
    case kGetBytesLeft:
      Dictionary_SetInt64ByKey(reply, "returnValue", TextFileReader_GetBytesLeft(handle));
      return true;
    case kStart:
      return ApiGen_ReplyBoolean(reply, TextFileReader_Start(handle));
    // A hash with no case here fails the call, and nothing is written to the reply.
    default:
      return false;
  }
}
