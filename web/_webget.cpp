// The script class TWL.WebGet: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the web policy and answers under "returnValue".
#include "web/_webget.h"

#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "web/webget.h"

namespace {

// The class name given to each parameter read, so the reader can report which "WebGet" method
// lacked a parameter.
constexpr char kClassName[] = "WebGet";
// Capacity of the buffer that WebGet_RedirectInterop writes the rewritten URL into.
constexpr int32_t kRedirectBufferSize = 8192;

enum WebGetMethodHash : uint32_t {
  kRedirectAddMacro = 0x077907eb,
  kRedirectAdd = 0x173b777a,
  kRedirectClearAll = 0x8df35bcb,
  kRedirectRemove = 0xb54ee323,
  kAuthorize = 0xc07b1b3d,
  kRedirect = 0xc30c9e2b,
  kRedirectRemoveMacro = 0xce53a872,
};

// Writes the boolean as the return value and returns the same value, so Answer(reply, false) both
// answers false and reports the call as failed.
bool Answer(void* reply, bool value) {
  Dictionary_SetBooleanByKey(reply, "returnValue", value);
  return value;
}

// A call whose parameters all read answers the function's result; one that did not answers false.
bool AnswerCall(void* reply, bool parametersRead, bool (*call)()) {
  // Parameters that did not read answer the refusal, and the function is not called.
  if (!parametersRead) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, call());
}

}  // namespace

// The first argument is ignored: every method acts on process-wide state through the free WebGet_
// functions.
bool WebGet_Invoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  // Shared by several cases below; each case reads only the parameters its method names.
  const char* key = nullptr;
  const char* value = nullptr;
  const char* text = nullptr;
  int32_t flags = 0;
  switch (static_cast<uint32_t>(hash)) {
    case kRedirectAddMacro: {
      bool read = ApiGen_GetStringPtr(request, kClassName, method, "key", &key) &&
                  ApiGen_GetStringPtr(request, kClassName, method, "value", &value);
      if (!read) return Answer(reply, false);
      Dictionary_SetBooleanByKey(reply, "returnValue", WebGet_RedirectAddMacro(key, value));
      return true;
    }
    case kRedirectAdd: {
      const char* pattern = nullptr;
      const char* replacement = nullptr;
      bool isMutable = false;
      int32_t compileOptions = 0;
      int32_t substituteOptions = 0;
      // Parameters are read in order and the && chain stops at the first one missing; the outputs
      // are then not used because the case answers false.
      bool read = ApiGen_GetStringPtr(request, kClassName, method, "name", &key) &&
                  ApiGen_GetInt32(request, kClassName, method, "flags", &flags) &&
                  ApiGen_GetBoolean(request, kClassName, method, "mutable", &isMutable) &&
                  ApiGen_GetStringPtr(request, kClassName, method, "pattern", &pattern) &&
                  ApiGen_GetStringPtr(request, kClassName, method, "replacement", &replacement) &&
                  ApiGen_GetInt32(request, kClassName, method, "compileOptions", &compileOptions) &&
                  ApiGen_GetInt32(request, kClassName, method, "subOptions", &substituteOptions);
      if (!read) return Answer(reply, false);
      // The signed integers read from the script are reinterpreted as unsigned bit sets, so a
      // flags value of -1 becomes 0xffffffff.
      Dictionary_SetBooleanByKey(reply, "returnValue",
                                 WebGet_RedirectAdd(key, static_cast<uint32_t>(flags), isMutable, pattern, replacement,
                                                    static_cast<uint32_t>(compileOptions),
                                                    static_cast<uint32_t>(substituteOptions)));
      return true;
    }
    case kRedirectClearAll:
      // ClearAll takes no parameters, so the read flag is passed as true and only the function's
      // result is answered.
      return AnswerCall(reply, true, WebGet_RedirectClearAll);
    case kRedirectRemove:
      if (!ApiGen_GetStringPtr(request, kClassName, method, "name", &key)) return Answer(reply, false);
      Dictionary_SetBooleanByKey(reply, "returnValue", WebGet_RedirectRemove(key));
      return true;
    case kAuthorize:
      if (!ApiGen_GetStringPtr(request, kClassName, method, "url", &text)) return Answer(reply, false);
      Dictionary_SetBooleanByKey(reply, "returnValue", WebGet_Authorize(text));
      return true;
    case kRedirect: {
      if (!ApiGen_GetInt32(request, kClassName, method, "flags", &flags) ||
          !ApiGen_GetStringPtr(request, kClassName, method, "url", &text)) {
        // A missing "flags" or "url" still leaves a string answer, an empty one, while the call
        // itself reports failure.
        Dictionary_SetStringByKey(reply, "returnValue", "");
        return false;
      }
      // Zero-filled so that c_str ends where the written URL ends; a URL the interop function does
      // not write answers an empty string.
      std::string buffer(kRedirectBufferSize, '\0');
      WebGet_RedirectInterop(static_cast<uint32_t>(flags), text, buffer.data(), kRedirectBufferSize);
      Dictionary_SetStringByKey(reply, "returnValue", buffer.c_str());
      return true;
    }
    case kRedirectRemoveMacro:
      if (!ApiGen_GetStringPtr(request, kClassName, method, "key", &key)) return Answer(reply, false);
      Dictionary_SetBooleanByKey(reply, "returnValue", WebGet_RedirectRemoveMacro(key));
      return true;
    // Unknown hashes leave the reply untouched and report failure.
    default:
      return false;
  }
}
