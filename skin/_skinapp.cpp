// The script class TWL.SkinApp: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the skin application and answers under "returnValue".
#include "skin/_skinapp.h"

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"

namespace {

constexpr char kClassName[] = "SkinApp";
// Texts in and out are at most this many bytes.
constexpr int32_t kTextSize = 8192;

// Matched against the hash from ApiGen_GetMethod after the cast to unsigned. An unknown hash ends
// in the default case with no answer.
enum SkinAppMethodHash : uint32_t {
  kGetDataStore = 0x453a06f7,
  kOpenWindow = 0x4dcd3071,
  kLocalizeString = 0x6753b48f,
  kExpandString = 0xa0dcb2fd,
  kCloseAllWindows = 0x84319ccf,
  kIsMainWindow = 0xa0156c93,
  kSetRemoveLocalStorage = 0xb0e06f25,
  kGetRemoveLocalStorage = 0xe9fd7972,
  kGetLanguage = 0xc066a330,
  kSetLanguage = 0xde491479,
  kGetCountry = 0xeffd037a,
  kSetCountry = 0xc1b822e8,
  kContentExists = 0xd4c8dbc8,
  kIsAttached = 0xf3a5676b,
};

// Signatures of the SkinApp and SkinFile functions reached by the shared helpers below: getters
// fill a buffer, converters map text into a buffer, and setters take one text.
typedef bool (*TextGetter)(char* out, int32_t size);
typedef bool (*TextConverter)(const char* text, char* out, int32_t size);
typedef bool (*TextSetter)(const char* text);

// The answer is the getter's text up to the first zero byte of the kTextSize buffer, so a getter
// that writes nothing answers an empty string.
bool AnswerText(void* reply, TextGetter getter) {
  std::string text(kTextSize, '\0');
  getter(text.data(), kTextSize);
  return ApiGen_ReplyString(reply, text.c_str());
}

// localizeString and expandString both read their input from the parameter "expand". A missing one
// is answered by ApiGen_ReplyStringRefused.
bool AnswerConverted(const ApiGenArguments& arguments, void* reply, TextConverter converter) {
  const char* expand = nullptr;
  if (!arguments.Text("expand", &expand)) return ApiGen_ReplyStringRefused(reply);
  std::string text(kTextSize, '\0');
  converter(expand, text.data(), kTextSize);
  return ApiGen_ReplyString(reply, text.c_str());
}

// Takes one text argument and gives one boolean answer; it serves setters and the checks
// isMainWindow and contentExists alike.
bool AnswerWithText(const ApiGenArguments& arguments, void* reply, const char* parameter, TextSetter setter) {
  const char* value = nullptr;
  if (!arguments.Text(parameter, &value)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, setter(value));
}

// The data store in standard Base64, or null when there is none or it does not verify.
bool GetDataStore(void* reply) {
  char* store = nullptr;
  int32_t length = 0;
  // When there is no store at all, the answer is null instead of an empty string.
  if (!SkinApp_GetDataStore(&store, &length)) return ApiGen_ReplyNull(reply);
  ApiGen_Base64Buffer encoded = nullptr;
  int32_t allocated = 0;
  bool made = ApiGen_CreateBase64EncodedBuffer(store, length, &encoded, &allocated);
  // The store is released right after encoding, whether or not encoding worked. Only the encoded
  // copy is used for the answer.
  SkinApp_ReleaseDataStore(&store, &length);
  bool answered = made ? ApiGen_ReplyString(reply, encoded) : ApiGen_ReplyNull(reply);
  ApiGen_DeleteBase64EncodedBuffer(&encoded, &allocated);
  return answered;
}

bool OpenWindow(const ApiGenArguments& arguments, void* reply) {
  const char* path = nullptr;
  if (!arguments.Text("windowConfigPath", &path)) return ApiGen_ReplyStringRefused(reply);
  // Starts empty, so if no window id is written the script gets an empty string.
  char windowId[kInstanceIdSize] = "";
  SkinApp_OpenWindow(path, windowId, sizeof(windowId));
  return ApiGen_ReplyString(reply, windowId);
}

bool SetRemoveLocalStorage(const ApiGenArguments& arguments, void* reply) {
  bool remove = false;
  if (!arguments.Flag("removeLocalStorage", &remove)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, SkinApp_SetRemoveLocalStorage(remove));
}

bool GetRemoveLocalStorage(void* reply) {
  bool remove = false;
  // The getter's result is not checked, so the default false is answered if it fills nothing.
  SkinApp_GetRemoveLocalStorage(&remove);
  return ApiGen_ReplyBoolean(reply, remove);
}

}  // namespace

bool SkinApp_Invoke(void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  // Binds the request, class and method once, so each helper reads arguments by parameter name
  // alone.
  ApiGenArguments arguments{request, kClassName, method};
  switch (static_cast<uint32_t>(hash)) {
    case kGetDataStore:
      return GetDataStore(reply);
    case kOpenWindow:
      return OpenWindow(arguments, reply);
    case kLocalizeString:
      return AnswerConverted(arguments, reply, SkinApp_LocalizeString);
    case kExpandString:
      return AnswerConverted(arguments, reply, SkinApp_ExpandString);
    case kCloseAllWindows:
      return ApiGen_ReplyBoolean(reply, SkinApp_CloseAllWindows());
    case kIsMainWindow:
      return AnswerWithText(arguments, reply, "instance", SkinApp_IsMainWindow);
    case kSetRemoveLocalStorage:
      return SetRemoveLocalStorage(arguments, reply);
    case kGetRemoveLocalStorage:
      return GetRemoveLocalStorage(reply);
    case kGetLanguage:
      return AnswerText(reply, SkinApp_GetLanguage);
    case kSetLanguage:
      return AnswerWithText(arguments, reply, "language", SkinApp_SetLanguage);
    case kGetCountry:
      return AnswerText(reply, SkinApp_GetCountry);
    case kSetCountry:
      return AnswerWithText(arguments, reply, "country", SkinApp_SetCountry);
    // contentExists and isAttached go to the skin file, not the skin application.
    case kContentExists:
      return AnswerWithText(arguments, reply, "path", SkinFile_ContentExists);
    case kIsAttached:
      return ApiGen_ReplyBoolean(reply, SkinFile_IsAttached());
    default:
      return false;
  }
}
