// The script class TWL.HttpRequest: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the object and answers under "returnValue".
#include "skin/_httprequest.h"

#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "skin/httprequest.h"

namespace {

// The class name goes with every method and argument lookup in this file, together with the method
// name that ApiGen_GetMethod returns.
constexpr char kClassName[] = "HttpRequest";

// Each value is compared with the hash from ApiGen_GetMethod after the cast to unsigned. kStart
// has the same value as the Start entries of the other script classes because the names are equal.
// A hash missing here reaches the default case, which returns false and writes no answer.
enum HttpRequestMethodHash : uint32_t {
  kAbort = 0xfab5b424,
  kAppendPostData = 0x344c4112,
  kClearPostData = 0xd55f1a17,
  kGetAllowAuthentication = 0xafbc7455,
  kSetAllowAuthentication = 0x5aeaad14,
  kGetAllowProxy = 0xd1dd1be5,
  kSetAllowProxy = 0xa563d7a9,
  kGetBody = 0xddc80e63,
  kGetBodySize = 0x8fbe0d9c,
  kGetContentLength = 0x7159d72c,
  kGetCleanup = 0x76c6fec5,
  kSetCleanup = 0x5883df57,
  kGetFileName = 0x888494de,
  kGetFilePosition = 0x8f4f7d3a,
  kGetHeader = 0x863bae70,
  kGetHeaderValue = 0xcd37cc75,
  kGetHttpCode = 0xf5b4ad78,
  kGetHttpStatus = 0xabc0fba8,
  kGetLimitBodySize = 0x241f8322,
  kSetLimitBodySize = 0x1609f13b,
  kGetPartialFileName = 0x20cbfe6b,
  kGetResponseHeader = 0xbaefae82,
  kGetResponseHeaderValue = 0x06b02b5b,
  kGetTimeout = 0x3dcfbf8e,
  kSetTimeout = 0x138a9e1c,
  kGetType = 0x8abe52f8,
  kSetType = 0x192fea25,
  kGetUrl = 0x22c68beb,
  kSetUrl = 0xba81cb66,
  kGetUseCache = 0x563275b9,
  kSetUseCache = 0x481dc2f0,
  kHasResponseHeader = 0x335ddeca,
  kReset = 0x509dbf4d,
  kSetByteRange = 0x6121c348,
  kSetFileName = 0x96ab2397,
  kSetHeaderValue = 0xb2297f02,
  kSetLogging = 0x585e8974,
  kStart = 0x9f79558f,
  kWaitForRequest = 0xe131d273,
};

// Texts the object hands out through a buffer: headers up to the header size, the rest shorter.
constexpr int32_t kTextSize = kHttpRequestHeaderSize;

// The boolean is the method's own result. The returned true tells the dispatcher that the request
// was understood.
bool AnswerBoolean(void* reply, bool value) {
  Dictionary_SetBooleanByKey(reply, "returnValue", value);
  return true;
}

// Used when a required argument is missing or has the wrong type. The script still gets false
// under returnValue, but the dispatcher itself returns false.
bool Refuse(void* reply) {
  Dictionary_SetBooleanByKey(reply, "returnValue", false);
  return false;
}

bool AnswerText(void* reply, const char* text) {
  Dictionary_SetStringByKey(reply, "returnValue", text);
  return true;
}

// Stores an explicit null under returnValue. The added entry comes back through item and is not
// used further.
bool AnswerNull(void* reply) {
  void* item = nullptr;
  Dictionary_AddNull(reply, "returnValue", &item);
  return true;
}

// A text getter over a caller buffer (the buffer's size is the largest text it gives).
bool AnswerBuffered(void* reply, bool (*getter)(void*, char*, int32_t), void* object) {
  // The buffer starts as kTextSize zero bytes and c_str stops at the first zero, so the answer is
  // whatever the getter wrote. Because the getter's boolean result is not checked, a getter that
  // writes nothing answers an empty string.
  std::string buffer(kTextSize, '\0');
  getter(object, buffer.data(), kTextSize);
  return AnswerText(reply, buffer.c_str());
}

// Used for header lookups by name (getHeaderValue, getResponseHeaderValue). A missing "name"
// argument is refused before the getter runs; otherwise the value is read into a kTextSize buffer
// as in AnswerBuffered.
bool AnswerNamed(void* request, void* reply, const char* method, bool (*getter)(void*, const char*, char*, int32_t),
                 void* object) {
  const char* name = nullptr;
  if (!ApiGen_GetStringPtr(request, kClassName, method, "name", &name)) return Refuse(reply);
  std::string buffer(kTextSize, '\0');
  getter(object, name, buffer.data(), kTextSize);
  return AnswerText(reply, buffer.c_str());
}

// Shared by every boolean setter. Only the parameter name differs per method, and the setter's own
// result becomes the answer.
bool SetBoolean(void* request, void* reply, const char* method, const char* name, bool (*setter)(void*, bool),
                void* object) {
  bool value = false;
  if (!ApiGen_GetBoolean(request, kClassName, method, name, &value)) return Refuse(reply);
  return AnswerBoolean(reply, setter(object, value));
}

// postData arrives as Base64 text and is decoded into a temporary buffer before the object sees
// it. Bad Base64 is refused like a missing argument.
bool AppendPostData(void* object, void* request, void* reply, const char* method) {
  const char* text = nullptr;
  if (!ApiGen_GetStringPtr(request, kClassName, method, "postData", &text)) return Refuse(reply);
  ApiGen_Base64Buffer bytes = nullptr;
  int32_t length = 0;
  int32_t allocated = 0;
  if (!ApiGen_CreateBase64DecodedBuffer(text, &bytes, &length, &allocated)) {
    // The delete also runs on this path, so the decode's buffer and its allocated size are handed
    // back even when decoding fails.
    ApiGen_DeleteBase64DecodedBuffer(&bytes, &allocated);
    return Refuse(reply);
  }
  bool appended = HttpRequest_AppendPostData(object, bytes, length);
  // The decoded bytes are released as soon as the append returns, before the answer is written.
  ApiGen_DeleteBase64DecodedBuffer(&bytes, &allocated);
  return AnswerBoolean(reply, appended);
}

// There are three outcomes. A missing offset or length answers null and returns false. A range the
// object refuses answers null but returns true. Otherwise the bytes are answered as Base64, so the
// three bytes "abc" come back as "YWJj".
bool GetBody(void* object, void* request, void* reply, const char* method) {
  int64_t offset = 0;
  int32_t length = 0;
  if (!ApiGen_GetInt64(request, kClassName, method, "offset", &offset) ||
      !ApiGen_GetInt32(request, kClassName, method, "length", &length)) {
    AnswerNull(reply);
    return false;
  }
  const void* data = nullptr;
  int32_t size = 0;
  if (!HttpRequest_GetBody(object, offset, length, &data, &size)) return AnswerNull(reply);
  ApiGen_Base64Buffer text = nullptr;
  int32_t allocated = 0;
  // The encoder's result is not checked: if it leaves text null the answer is the empty string,
  // and the buffer is deleted either way.
  ApiGen_CreateBase64EncodedBuffer(data, size, &text, &allocated);
  AnswerText(reply, text != nullptr ? text : "");
  ApiGen_DeleteBase64EncodedBuffer(&text, &allocated);
  return true;
}

// Both bounds are read as 64-bit integers. A missing start or end is refused, and only the object
// decides whether the pair is valid.
bool SetByteRange(void* object, void* request, void* reply, const char* method) {
  int64_t start = 0;
  int64_t end = 0;
  if (!ApiGen_GetInt64(request, kClassName, method, "start", &start) ||
      !ApiGen_GetInt64(request, kClassName, method, "end", &end)) {
    return Refuse(reply);
  }
  return AnswerBoolean(reply, HttpRequest_SetByteRange(object, start, end));
}

// Both name and value are required; if either is missing the call is refused before the object is
// touched.
bool SetHeaderValue(void* object, void* request, void* reply, const char* method) {
  const char* name = nullptr;
  const char* value = nullptr;
  if (!ApiGen_GetStringPtr(request, kClassName, method, "name", &name) ||
      !ApiGen_GetStringPtr(request, kClassName, method, "value", &value)) {
    return Refuse(reply);
  }
  return AnswerBoolean(reply, HttpRequest_SetHeaderValue(object, name, value));
}

// Text setter shared by setUrl and setFileName; the parameter name is the only difference between
// them.
bool SetText(void* request, void* reply, const char* method, const char* name,
             bool (*setter)(void*, const char*), void* object) {
  const char* text = nullptr;
  if (!ApiGen_GetStringPtr(request, kClassName, method, name, &text)) return Refuse(reply);
  return AnswerBoolean(reply, setter(object, text));
}

// The 32-bit counterpart of SetBoolean, used by setTimeout and setType.
bool SetInt32(void* request, void* reply, const char* method, const char* name, bool (*setter)(void*, int32_t),
              void* object) {
  int32_t value = 0;
  if (!ApiGen_GetInt32(request, kClassName, method, name, &value)) return Refuse(reply);
  return AnswerBoolean(reply, setter(object, value));
}

bool AnswerInt64(void* reply, int64_t value) {
  Dictionary_SetInt64ByKey(reply, "returnValue", value);
  return true;
}

bool AnswerInt32(void* reply, int32_t value) {
  Dictionary_SetInt32ByKey(reply, "returnValue", value);
  return true;
}

}  // namespace

// A request whose method cannot be read returns false with nothing written to reply. Every other
// path ends in one of the answer helpers above.
bool HttpRequest_Invoke(void* object, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kAbort:
      return AnswerBoolean(reply, HttpRequest_Abort(object));
    case kAppendPostData:
      return AppendPostData(object, request, reply, method);
    case kClearPostData:
      // clearPostData has no function of its own: it replaces the post data with a null pointer
      // and zero length through HttpRequest_SetPostData.
      return AnswerBoolean(reply, HttpRequest_SetPostData(object, nullptr, 0));
    case kGetAllowAuthentication:
      return AnswerBoolean(reply, HttpRequest_GetAllowAuthentication(object));
    case kSetAllowAuthentication:
      return SetBoolean(request, reply, method, "allowAuthentication", HttpRequest_SetAllowAuthentication, object);
    case kGetAllowProxy:
      return AnswerBoolean(reply, HttpRequest_GetAllowProxy(object));
    case kSetAllowProxy:
      return SetBoolean(request, reply, method, "allowProxy", HttpRequest_SetAllowProxy, object);
    case kGetBody:
      return GetBody(object, request, reply, method);
    case kGetBodySize:
      return AnswerInt64(reply, HttpRequest_GetBodySize(object));
    case kGetContentLength:
      return AnswerInt64(reply, HttpRequest_GetContentLength(object));
    case kGetCleanup:
      return AnswerBoolean(reply, HttpRequest_GetCleanup(object));
    case kSetCleanup:
      return SetBoolean(request, reply, method, "cleanup", HttpRequest_SetCleanup, object);
    case kGetFileName:
      return AnswerText(reply, HttpRequest_GetFileNamePtr(object));
    // The getter's result is not checked, so a position it does not fill is answered as 0.
    case kGetFilePosition: {
      int64_t position = 0;
      HttpRequest_GetFilePosition(object, &position);
      return AnswerInt64(reply, position);
    }
    case kGetHeader:
      return AnswerBuffered(reply, HttpRequest_GetHeader, object);
    case kGetHeaderValue:
      return AnswerNamed(request, reply, method, HttpRequest_GetHeaderValue, object);
    case kGetHttpCode:
      return AnswerInt32(reply, HttpRequest_GetHttpCode(object));
    case kGetHttpStatus:
      return AnswerBuffered(reply, HttpRequest_GetHttpStatus, object);
    case kGetLimitBodySize:
      return AnswerInt64(reply, HttpRequest_GetLimitBodySize(object));
    // The only 64-bit setter, read inline instead of through a helper. A missing limitBodySize is
    // refused.
    case kSetLimitBodySize: {
      int64_t limit = 0;
      if (!ApiGen_GetInt64(request, kClassName, method, "limitBodySize", &limit)) return Refuse(reply);
      return AnswerBoolean(reply, HttpRequest_SetLimitBodySize(object, limit));
    }
    case kGetPartialFileName:
      return AnswerText(reply, HttpRequest_GetPartialFileNamePtr(object));
    case kGetResponseHeader:
      return AnswerBuffered(reply, HttpRequest_GetResponseHeader, object);
    case kGetResponseHeaderValue:
      return AnswerNamed(request, reply, method, HttpRequest_GetResponseHeaderValue, object);
    case kGetTimeout:
      return AnswerInt32(reply, HttpRequest_GetTimeout(object));
    case kSetTimeout:
      return SetInt32(request, reply, method, "timeout", HttpRequest_SetTimeout, object);
    case kGetType:
      return AnswerInt32(reply, HttpRequest_GetType(object));
    case kSetType:
      return SetInt32(request, reply, method, "type", HttpRequest_SetType, object);
    case kGetUrl:
      return AnswerText(reply, HttpRequest_GetUrlPtr(object));
    case kSetUrl:
      return SetText(request, reply, method, "url", HttpRequest_SetUrl, object);
    case kGetUseCache:
      return AnswerBoolean(reply, HttpRequest_GetUseCache(object));
    case kSetUseCache:
      return SetBoolean(request, reply, method, "useCache", HttpRequest_SetUseCache, object);
    // Only checks presence: the object answers whether the named header exists, and a missing name
    // is refused.
    case kHasResponseHeader: {
      const char* name = nullptr;
      if (!ApiGen_GetStringPtr(request, kClassName, method, "name", &name)) return Refuse(reply);
      return AnswerBoolean(reply, HttpRequest_HasResponseHeader(object, name));
    }
    case kReset:
      return AnswerBoolean(reply, HttpRequest_Reset(object));
    case kSetByteRange:
      return SetByteRange(object, request, reply, method);
    case kSetFileName:
      return SetText(request, reply, method, "fileName", HttpRequest_SetFileName, object);
    case kSetHeaderValue:
      return SetHeaderValue(object, request, reply, method);
    case kSetLogging:
      return SetBoolean(request, reply, method, "logging", HttpRequest_SetLogging, object);
    case kStart:
      return AnswerBoolean(reply, HttpRequest_Start(object));
    case kWaitForRequest:
      return AnswerBoolean(reply, HttpRequest_WaitForRequest(object));
    default:
      return false;
  }
}
