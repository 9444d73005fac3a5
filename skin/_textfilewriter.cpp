// The script class TWL.TextFileWriter: each method is found by the CRC-32 of its name, reads its
// typed parameters, calls the writer and answers under "returnValue".
#include "skin/_textfilewriter.h"

#include <cstdint>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "skin/textfilewriter.h"

namespace {

constexpr char kClassName[] = "TextFileWriter";

enum TextFileWriterMethodHash : uint32_t {
  kOpen = 0xa47083a4,
  kWrite = 0x7d6b7a5f,
  kClose = 0x130181c4,
};

}  // namespace

bool TextFileWriter_Invoke(void* handle, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  // This is declared before the switch because the unbraced Open case cannot hold an initialized
  // declaration, and Write reuses it for "value".
  const char* text = nullptr;
  switch (static_cast<uint32_t>(hash)) {
    case kOpen:
      if (!ApiGen_GetStringPtr(request, kClassName, method, "path", &text)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, TextFileWriter_Open(handle, text));
    case kWrite: {
      int32_t written = 0;
      // An unreadable "value" still puts 0 under "returnValue" yet fails the call, unlike Open,
      // which answers with a refusal.
      if (!ApiGen_GetStringPtr(request, kClassName, method, "value", &text)) {
        Dictionary_SetInt32ByKey(reply, "returnValue", 0);
        return false;
      }
      // The page sees only the count held in written, which stays 0 when the writer stores nothing
      // there.
      TextFileWriter_Write(handle, text, &written);
      Dictionary_SetInt32ByKey(reply, "returnValue", written);
      return true;
    }
    case kClose:
      Dictionary_SetBooleanByKey(reply, "returnValue", TextFileWriter_Close(handle));
      return true;
    default:
      return false;
  }
}
