// Skin content answered with HTTP semantics through a transport's callback table: one decision for
// every way pages, documents and scripts reach the skin.
#include "skin/skinhandler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/time.h"
#include "skin/skinapp.h"
#include "web/url.h"
#include "web/webget.h"

namespace {

// Process-wide state read by every request: the borrowed configuration for the OAuth target URLs,
// the access bits checked per answer, and the redirect path compared case-insensitively against
// each request's path once its one leading slash is gone.
struct GlobalSkinHandler {
  void* webServer = nullptr;  // borrowed from the application configuration
  int32_t accessLevel = 0;
  char redirectPath[kSkinHandlerRedirectPathSize] = "";
};

// A function-local static, built on first use, so every function here shares the one instance.
GlobalSkinHandler& Handler() {
  static GlobalSkinHandler handler;
  return handler;
}

constexpr int32_t kDateSize = 120;
constexpr int32_t kNumberSize = 64;

using core::ScopedDictionary;

// A skin file that is deleted unless handed to the caller.
class ScopedSkinFile {
 public:
  // Owns a skin file for the length of one answer, so every early return in AnswerSkinFile deletes
  // it and only take() lets it out.
  ScopedSkinFile() { SkinFile_Create(&file_); }
  ~ScopedSkinFile() {
    if (file_ != nullptr) SkinFile_Delete(&file_);
  }
  ScopedSkinFile(const ScopedSkinFile&) = delete;
  ScopedSkinFile& operator=(const ScopedSkinFile&) = delete;
  SkinFile get() const { return file_; }
  // Hands ownership to the caller; with file_ null the destructor then deletes nothing.
  SkinFile take() {
    SkinFile file = file_;
    file_ = nullptr;
    return file;
  }

 private:
  SkinFile file_ = nullptr;
};

// A status without a body range: start and length are both 0. The result is whatever SetResponse
// answers.
bool Answer(void* context, const SkinResponseCallbacks* callbacks, const char* path, int32_t status) {
  return callbacks->SetResponse(context, path, status, 0, 0);
}

// A range no byte of the entry satisfies: the size tells the client what it may ask for.
bool AnswerUnsatisfiable(void* context, const SkinResponseCallbacks* callbacks, const char* path, int64_t size) {
  char value[kNumberSize] = "";
  String_Print(value, sizeof value, "bytes */%lld", static_cast<long long>(size));
  callbacks->SetResponseHeader(context, "Content-Range", value);
  return Answer(context, callbacks, path, 416);
}

// Clears value first, so a transport that fails or has no such header leaves an empty string. True
// only for a header that is present and not empty.
bool RequestHeader(void* context, const SkinResponseCallbacks* callbacks, const char* name, char* value,
                   int32_t size) {
  value[0] = 0;
  return callbacks->GetRequestHeader(context, name, value, size) && value[0] != 0;
}

// The byte range [first, last] of an entry of size bytes (size > 0) that a decoded Range asks for;
// false when no byte of the entry is asked for.
bool ResolveRange(int64_t rangeStart, int64_t rangeEnd, int64_t size, int64_t* first, int64_t* last) {
  // A negative start is a suffix: with size 1000, start -200 gives [800, 999], and start -1500 is
  // clamped to [0, 999].
  if (rangeStart < 0) {
    *first = std::max<int64_t>(0, size + rangeStart);
    *last = size - 1;
    return true;
  }
  // A start at or past the end satisfies nothing. Otherwise an open end (-1) or an end past the
  // entry is cut to size - 1: with size 1000, "bytes=100-5000" gives [100, 999].
  if (rangeStart >= size) return false;
  *first = rangeStart;
  *last = rangeEnd < 0 || rangeEnd > size - 1 ? size - 1 : rangeEnd;
  return true;
}

// "bytes=-0" asks for the last zero bytes: the decoder reads it as "from 0 to the end", but no
// byte satisfies it.
bool IsEmptySuffix(const char* value, int64_t rangeStart) {
  // "bytes=-0" is true and "bytes=0-" is false: only the first non-space character after '='
  // decides.
  if (rangeStart != 0) return false;
  const char* equals = strchr(value, '=');
  if (equals == nullptr) return false;
  ++equals;
  while (*equals == ' ') ++equals;
  return *equals == '-';
}

// A lone "?" counts as no query, so the URL's own query is tried instead.
bool HasQueryText(const char* query) { return query != nullptr && query[0] != 0 && strcmp(query, "?") != 0; }

bool AnswerOAuthRedirect(const char* url, const char* query, void* context, const SkinResponseCallbacks* callbacks,
                         const char* path) {
  GlobalSkinHandler& handler = Handler();
  if (!SkinHandler_HasAccess(kSkinHandlerAccessSkinFiles)) return Answer(context, callbacks, path, 404);
  const char* effectiveQuery = query;
  // The explicit query wins; when it has no text, the query parsed from the URL is used.
  if (!HasQueryText(effectiveQuery) && !URL_ParseQueryPtr(url, &effectiveQuery)) effectiveQuery = nullptr;
  // Without a query there is nothing to report, so no notification fires.
  if (!HasQueryText(effectiveQuery)) return Answer(context, callbacks, path, 400);

  ScopedDictionary info;
  void* parameters = nullptr;
  void* item = nullptr;
  // The info sent is {"query": {...}, "successful", and "code" when there is one}; "successful"
  // means only that a "code" parameter is present.
  Dictionary_AddDictionary(info.get(), "query", &parameters, &item);
  URL_SplitQueryToDictionary(effectiveQuery, parameters);
  DictionaryType type{};
  bool successful = Dictionary_GetTypeByKey(parameters, "code", &type);
  Dictionary_SetBooleanByKey(info.get(), "successful", successful);
  // A failed sign-in has no code to hand over: the page tells the two apart by its presence too.
  if (successful) {
    char code[kSkinHandlerHeaderSize] = "";
    Dictionary_GetStringByKey(parameters, "code", code, sizeof code);
    Dictionary_SetStringByKey(info.get(), "code", code);
  }
  char instanceId[kInstanceIdSize] = "";
  SkinApp_GetInstanceId(instanceId, sizeof instanceId);
  // Fired with a delay of 0 to the application's instance, so observers run after this answer
  // rather than inside it.
  NotificationCenter_FireAfterDelay("SkinApp", "NewAuthCode", instanceId, 0, info.get());

  // 200 or 400 unless the configuration names a target URL for this outcome; then the expanded URL
  // goes out as Location with 302.
  int32_t status = successful ? 200 : 400;
  const char* targetKey = successful ? "oauth.successUrl" : "oauth.errorUrl";
  std::string target(kSkinHandlerRedirectPathSize, '\0');
  if (handler.webServer != nullptr &&
      Dictionary_GetStringByPath(handler.webServer, targetKey, target.data(), kSkinHandlerRedirectPathSize) &&
      target[0] != 0) {
    std::string expanded(kSkinHandlerRedirectPathSize, '\0');
    SkinApp_ExpandString(target.c_str(), expanded.data(), kSkinHandlerRedirectPathSize);
    callbacks->SetResponseHeader(context, "Location", expanded.c_str());
    status = 302;
  }
  return Answer(context, callbacks, path, status);
}

bool AnswerDataStore(void* context, const SkinResponseCallbacks* callbacks, const char* path) {
  // 404 unless access allows the data store, the transport can take its text, and the application
  // has a data store to give.
  if (!SkinHandler_HasAccess(kSkinHandlerAccessDataStore) || callbacks->PutDataStore == nullptr)
    return Answer(context, callbacks, path, 404);
  char* buffer = nullptr;
  int32_t length = 0;
  if (!SkinApp_GetDataStore(&buffer, &length)) return Answer(context, callbacks, path, 404);
  callbacks->SetResponseHeader(context, "Content-Type", "application/json; charset=utf-8");
  // A transport that wants no body (HEAD) gets none, and the buffer goes back at once.
  if (!callbacks->SetResponse(context, path, 200, 0, length)) {
    SkinApp_ReleaseDataStore(&buffer, &length);
    return false;
  }
  callbacks->PutDataStore(context, buffer, length);
  return true;
}

// Steps in order: access, request headers, open, size, conditional request, range, headers, then
// SetResponse. Each failure answers and returns, and the scoped file deletes the entry.
bool AnswerSkinFile(void* context, const SkinResponseCallbacks* callbacks, const char* path, bool acceptRaw,
                    SkinFile* skinFile) {
  if (!SkinHandler_HasAccess(kSkinHandlerAccessSkinFiles)) return Answer(context, callbacks, path, 404);
  ScopedSkinFile file;
  char value[kSkinHandlerHeaderSize] = "";
  bool ranged = RequestHeader(context, callbacks, "Range", value, sizeof value);
  int64_t rangeStart = 0;
  int64_t rangeEnd = -1;
  bool emptySuffix = false;
  // Raw reading is asked for only when there is no Range header, so a range never indexes a gzip
  // body.
  if (ranged) {
    // An undecodable Range is 416 without Content-Range, since the entry and its size are not
    // known yet.
    if (!WebGet_HeaderValueDecodeRange(value, &rangeStart, &rangeEnd)) return Answer(context, callbacks, path, 416);
    emptySuffix = IsEmptySuffix(value, rangeStart);
  } else if (acceptRaw && RequestHeader(context, callbacks, "Accept-Encoding", value, sizeof value)) {
    const char* found = nullptr;
    // The match ignores case and finds "gzip" anywhere in the header. It only asks for raw
    // reading; the check at IsOpenedRaw tells whether raw reading took effect.
    if (String_FindStringWithoutCase(value, "gzip", &found)) SkinFile_SetReadRaw(file.get(), true);
  }

  if (!SkinFile_Open(file.get(), path)) return Answer(context, callbacks, path, 404);
  int64_t size = 0;
  SkinFile_GetFilesize(file.get(), &size);
  // An empty entry, or one whose size is unknown, answers 200 before any range handling, so a
  // Range on it is never 416, and no file is handed out.
  if (size <= 0) return Answer(context, callbacks, path, 200);

  double modified = 0;
  // An unknown date becomes 0, which turns off both 304 and Last-Modified.
  if (!SkinFile_GetModifiedDateEncoded(file.get(), &modified)) modified = 0;
  // HTTP dates carry whole seconds.
  modified = std::floor(modified);
  if (RequestHeader(context, callbacks, "If-Modified-Since", value, sizeof value)) {
    double since = 0;
    // 304 only for a known date no later than the client's: modified 1000.7 becomes 1000, and
    // since 1000 gives 304. Without the floor, the fraction would make the entry look newer than
    // the Last-Modified sent earlier.
    if (Time_ParseStringEncoded(value, &since) && modified > 0 && modified <= since)
      return Answer(context, callbacks, path, 304);
  }

  int32_t status = 200;
  int64_t start = 0;
  int64_t length = size;
  if (ranged) {
    int64_t last = 0;
    if (emptySuffix || !ResolveRange(rangeStart, rangeEnd, size, &start, &last))
      return AnswerUnsatisfiable(context, callbacks, path, size);
    // Position 0 needs no seek; a failed seek is answered like a range no byte satisfies.
    if (start > 0 && !SkinFile_Seek(file.get(), start, 0)) return AnswerUnsatisfiable(context, callbacks, path, size);
    // With size 1000 and "bytes=100-199": start 100, last 199, length 100, and Content-Range
    // "bytes 100-199/1000".
    length = last - start + 1;
    char contentRange[3 * kNumberSize] = "";
    String_Print(contentRange, sizeof contentRange, "bytes %lld-%lld/%lld", static_cast<long long>(start),
                 static_cast<long long>(last), static_cast<long long>(size));
    callbacks->SetResponseHeader(context, "Content-Range", contentRange);
    status = 206;
  } else if (SkinFile_IsOpenedRaw(file.get())) {
    callbacks->SetResponseHeader(context, "Content-Encoding", "gzip");
  }

  char date[kDateSize] = "";
  if (modified > 0) {
    Time_EncodedString(kTimeStringRfc1123, date, sizeof date, modified);
    callbacks->SetResponseHeader(context, "Last-Modified", date);
  }
  // With no-cache and Expires set to now, clients ask again each time, which If-Modified-Since
  // then answers cheaply with 304.
  callbacks->SetResponseHeader(context, "Pragma", "no-cache");
  callbacks->SetResponseHeader(context, "Cache-Control", "no-cache");
  Time_EncodedString(kTimeStringRfc1123, date, sizeof date, Time_GetCurrentEncoded());
  callbacks->SetResponseHeader(context, "Expires", date);

  // start and length tell the transport what to read from the handed-out file. When no body is
  // wanted, the scoped file deletes it on return.
  bool wantsBody = callbacks->SetResponse(context, path, status, start, length);
  if (wantsBody) *skinFile = file.take();
  return wantsBody;
}

}  // namespace

bool SkinHandler_GetResponse(const char* url, const char* query, bool acceptRaw, void* context,
                             const SkinResponseCallbacks* callbacks, SkinFile* skinFile) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(callbacks);
  Debug_CheckPointer(skinFile);
  *skinFile = nullptr;
  char encoded[kSkinHandlerPathSize] = "";
  URL_ParsePath(url, encoded, sizeof encoded);
  char decoded[kSkinHandlerPathSize] = "";
  URL_DecodeString(encoded, decoded, sizeof decoded);
  // After decoding, an empty path or a lone "/" names no entry.
  if (strlen(decoded) <= 1) return Answer(context, callbacks, decoded, 404);
  const char* path = decoded[0] == '/' ? decoded + 1 : decoded;

  // The application's configuration files are refused whatever the access level, matched
  // case-insensitively on the exact path.
  if (String_CompareWithoutCase(path, "app.json") || String_CompareWithoutCase(path, "app.yaml"))
    return Answer(context, callbacks, path, 403);
  const GlobalSkinHandler& handler = Handler();
  // The redirect path is checked before the data store and skin files, so it takes precedence over
  // an entry of the same name.
  if (handler.redirectPath[0] != 0 && String_CompareWithoutCase(handler.redirectPath, path))
    return AnswerOAuthRedirect(url, query, context, callbacks, path);
  // A prefix match ignoring case: "datastore", "DataStore.json" and "datastore/x" all reach the
  // data store.
  if (String_CompareLengthWithoutCase(path, "datastore", 9)) return AnswerDataStore(context, callbacks, path);
  return AnswerSkinFile(context, callbacks, path, acceptRaw, skinFile);
}

bool SkinHandler_SetAccessLevel(int32_t level) {
  Handler().accessLevel = level;
  return true;
}

int32_t SkinHandler_GetAccessLevel() { return Handler().accessLevel; }

// For example, level 0x4 allows skin files, while the data store answers 404.
bool SkinHandler_HasAccess(int32_t bit) {
  int32_t level = Handler().accessLevel;
  return level == 0 || (level & bit) != 0;
}

bool SkinHandler_SetSkinWebServerConfigHandle(void* webServer) {
  GlobalSkinHandler& handler = Handler();
  handler.webServer = webServer;
  // Cleared first, so a null handle or a missing "oauth.redirectUrl" leaves no redirect path
  // behind.
  handler.redirectPath[0] = 0;
  if (webServer == nullptr) return true;
  std::string configured(kSkinHandlerRedirectPathSize, '\0');
  if (!Dictionary_GetStringByPath(webServer, "oauth.redirectUrl", configured.data(), kSkinHandlerRedirectPathSize) ||
      configured[0] == 0)
    return true;
  std::string expanded(kSkinHandlerRedirectPathSize, '\0');
  SkinApp_ExpandString(configured.c_str(), expanded.data(), kSkinHandlerRedirectPathSize);
  // A full URL keeps only its path; a bare path is taken as it stands.
  std::string path(kSkinHandlerRedirectPathSize, '\0');
  if (strstr(expanded.c_str(), "://") == nullptr ||
      !URL_ParsePath(expanded.c_str(), path.data(), kSkinHandlerRedirectPathSize))
    String_CopyLength(path.data(), expanded.c_str(), kSkinHandlerRedirectPathSize);
  // Trims the nul padding so the string's size is the text's length before it is searched.
  path.resize(strlen(path.c_str()));
  size_t cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.resize(cut);
  const char* bare = path.c_str();
  while (*bare == '/') ++bare;
  String_CopyLength(handler.redirectPath, bare, sizeof handler.redirectPath);
  if (handler.redirectPath[0] != 0)
    Dictionary_SetStringByPath(webServer, "externalPaths.#accessiblePath", handler.redirectPath);
  return true;
}

const char* SkinHandler_GetRedirectPathPtr() { return Handler().redirectPath; }
