// libcurl's callbacks into a running request: response header lines, body data to memory or to the
// output file, upload data, debug events and the start of name resolution; file URLs are made to
// look like HTTP answers; completion raises the owner's done callback.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/mime.h"
#include "core/str.h"
#include "web/url.h"
#include "web/webget.h"
#include "web/webrequest-asyncfile.h"
#include "web/webrequest-internal.h"
#include "web/webrequest.h"

using webrequest::Self;
using webrequest::WebRequestStruct;

namespace {

// Capacities of the stack buffers that header names and values are copied into; the long size is
// used for headers that may list many members, such as X-ServedBy and Accept-Ranges.
constexpr int32_t kHeaderNameSize = 512;
constexpr int32_t kHeaderValueSize = 1024;
constexpr int32_t kLongHeaderValueSize = 8192;
// The most room an announced length makes ready for a body in memory before any of it arrives; a
// larger body grows from there as it comes, so a server's claim alone never reserves more.
constexpr int64_t kBodyReserveLimit = 32 * 1024 * 1024;

// Both separators count, so a folder given with either slash style is recognized as a folder.
bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool EndsWithSlash(const char* path) {
  size_t length = strlen(path);
  return length > 0 && IsSlash(path[length - 1]);
}

// Inclusive range 200 to 299; only such answers reach the output file or the fill-body callback,
// and every other body stays in memory.
bool Is2xx(int32_t code) { return code >= 200 && code <= 299; }

// The function pointer type is deduced from the out-parameter; callers make the call only when
// this returns true.
template <typename F>
bool GetCallback(const CallbackBase& slot, void** user, F* function) {
  return CallbackBase_Get(&slot, user, function);
}

// The header block as it may be logged: the values of headers whose names are credentials (by the
// one rule every scrubber keeps: "Authorization", "X-Auth-Token", "Private-Token", "Cookie", ...)
// replaced by a mask, and a relative reference ("Location: /next?token=...") without its credential
// parameters; absolute URLs are scrubbed with the rest of the block.
std::string MaskedHeaderBlock(std::string_view block) {
  // Example: "Authorization: Basic x\r\n" becomes "Authorization: " plus the mask plus "\r\n";
  // "Location: /next?token=x\r\n" keeps "Location: " and "\r\n" and has only its target scrubbed.
  std::string out;
  size_t position = 0;
  while (position < block.size()) {
    size_t end = block.find('\n', position);
    // The end is moved past the '\n', so each line keeps its own terminator; a last line without
    // one runs to the end of the block.
    end = end == std::string_view::npos ? block.size() : end + 1;
    std::string_view line = block.substr(position, end - position);
    position = end;
    size_t colon = line.find(':');
    // Lines without a colon, such as the status line and the blank line, are copied unchanged.
    if (colon == std::string_view::npos) {
      out.append(line);
      continue;
    }
    std::string name(line.substr(0, colon));
    // A masked line always ends with "\r\n", whatever terminator the original line had.
    if (String_IsCredentialName(name.c_str())) {
      out.append(line.substr(0, colon));
      out.append(": ");
      out.append(kStringHiddenValue);
      out.append("\r\n");
      continue;
    }
    // The min calls turn npos into the line length, so an empty value gives an empty view. For
    // "Location: /a\r\n", colon is 8, valueStart is 10, and valueEnd stops at the '\r'.
    size_t valueStart = std::min(line.find_first_not_of(" \t", colon + 1), line.size());
    size_t valueEnd = std::min(line.find_first_of("\r\n", valueStart), line.size());
    std::string_view value = line.substr(valueStart, valueEnd - valueStart);
    // Only a value that starts with a single '/' is treated as a relative target. A "//host"
    // reference and plain values are copied as they are.
    if (value.size() < 2 || value[0] != '/' || value[1] == '/') {
      out.append(line);
      continue;
    }
    // The name, colon and spaces are kept, then the scrubbed target, then whatever followed the
    // value, normally its terminator.
    out.append(line.substr(0, valueStart));
    String_AppendScrubbedRequestTarget(&out, value);
    out.append(line.substr(valueEnd));
  }
  return out;
}

// libcurl's cookie engine notes each cookie it stores with its value ("Added cookie n="v" for
// domain ..."); the value goes out of the log.
std::string MaskedCookieNote(std::string_view text) {
  std::string out(text);
  // Texts that never say "cookie " are returned unchanged.
  if (text.find("cookie ") == std::string_view::npos) return out;
  // Only the first quoted value is masked. For `Added cookie n="v" for domain h`, the text between
  // `="` and the next `"` is replaced. Without a closing quote the text stays as it was.
  size_t open = out.find("=\"");
  size_t close = open == std::string::npos ? std::string::npos : out.find('"', open + 2);
  if (close != std::string::npos) out.replace(open + 2, close - open - 2, kStringHiddenValue);
  return out;
}

// Header lines name URLs too (Location, Referer, a request line through a proxy), and libcurl's
// notes name the proxy it uses: those go to the log without their user information.
void LogHeaderBlock(WebRequestStruct* self, const char* which, std::string_view block) {
  std::string masked;
  std::string lines = MaskedHeaderBlock(block);
  std::string_view rest = lines;
  // A request line's target ("GET /path?access_token=... HTTP/1.1") is a URL without its authority.
  size_t method = rest.find(' ');
  size_t lineEnd = rest.find_first_of("\r\n");
  // This matches only when the first space comes before the line end and is followed by '/'. "GET
  // /a?t=1 HTTP/1.1" matches; "HTTP/1.1 200 OK" does not, because '2' follows its space.
  if (method != std::string_view::npos && method < lineEnd && rest.substr(method + 1, 1) == "/") {
    // The target ends at the next space, or at the line end when no version follows.
    size_t targetEnd = std::min(rest.find(' ', method + 1), lineEnd);
    masked += rest.substr(0, method + 1);
    String_AppendScrubbedRequestTarget(&masked, rest.substr(method + 1, targetEnd - method - 1));
    // The rest of the block resumes at the space before the version. The min call keeps this
    // within bounds when the block is a single unterminated line.
    rest.remove_prefix(std::min(targetEnd, rest.size()));
  }
  // The remainder, or the whole block when there is no request line, goes through the URL
  // scrubber.
  String_AppendScrubbedUrls(&masked, rest);
  WebRequest_Log(self, "---- Header %s Begin --", which);
  WebRequest_Log(self, "%.*s", static_cast<int>(masked.size()), masked.data());
  WebRequest_Log(self, "---- Header %s End --", which);
}

void LogResponseHeaders(WebRequestStruct* self) {
  // Response headers are logged from level 7. Request headers are logged from level 8, or whenever
  // printHeaders is set.
  if (!WebRequest_IsVerboseLevel(self, 7)) return;
  const char* block = nullptr;
  int32_t size = 0;
  webrequest::StreamBytes(self->responseHeaders, &block, &size);
  LogHeaderBlock(self, "Response", std::string_view(block, static_cast<size_t>(size)));
}

void LogRequestHeaders(WebRequestStruct* self) {
  if (!self->printHeaders && !WebRequest_IsVerboseLevel(self, 8)) return;
  const char* block = nullptr;
  int32_t size = 0;
  webrequest::StreamBytes(self->requestHeaders, &block, &size);
  LogHeaderBlock(self, "Request", std::string_view(block, static_cast<size_t>(size)));
}

// This searches the block collected so far by the header callback. It returns false when the name
// is absent.
bool ResponseHeader(WebRequestStruct* self, const char* name, char* value, int32_t capacity) {
  const char* block = nullptr;
  int32_t size = 0;
  webrequest::StreamBytes(self->responseHeaders, &block, &size);
  return WebGet_HeaderGetByName(block, size, name, value, capacity);
}

// A short write counts as failure. The header callback then returns 0, which makes libcurl abort
// the transfer.
bool AppendResponseHeader(WebRequestStruct* self, const char* text) {
  int32_t length = static_cast<int32_t>(strlen(text));
  int32_t count = 0;
  return MemoryStream_Write(self->responseHeaders, text, length, &count) && count == length;
}

// X-Cache "status from server, status ..." members, each with its serving cache.
void TrackXCache(WebRequestStruct* self, const char* value) {
  char host[kURLHostBufferSize] = "";
  // The host of the request's URL is the key under which each status and server pair is tracked.
  URL_ParseHost(WebRequest_GetUrlPtr(self), host, sizeof host);
  char servedBy[kLongHeaderValueSize] = "";
  ResponseHeader(self, "X-ServedBy", servedBy, sizeof servedBy);
  char member[kHeaderValueSize];
  // The loop stops at the first index that String_ListGetMember cannot supply. Example: "HIT from
  // c1" tracks (HIT, c1). "MISS, HIT" with X-ServedBy "a, b" tracks (MISS, a) and then (HIT, b).
  for (int32_t index = 0; String_ListGetMember(value, ',', true, index, member, sizeof member); ++index) {
    char status[kHeaderNameSize] = "";
    char word1[kHeaderNameSize] = "";
    char server[kHeaderNameSize] = "";
    String_ListGetMember(member, ' ', true, 0, status, sizeof status);
    String_ListGetMember(member, ' ', true, 1, word1, sizeof word1);
    if (String_CompareWithoutCase(word1, "from")) {
      String_ListGetMember(member, ' ', true, 2, server, sizeof server);
    } else if (!String_ListGetMember(servedBy, ',', true, index, server, sizeof server)) {
      String_CopyLength(server, "undefined", sizeof server);
    }
    // A member is tracked only when host, server and status are all non-empty.
    if (host[0] != 0 && server[0] != 0 && status[0] != 0) WebGet_XCacheTrack(host, server, status);
  }
}

// The HTTP answer a file URL stands for, written when libcurl's file protocol reports the size.
bool EmulateFileHeader(WebRequestStruct* self, const char* line, size_t length) {
  const char* path = nullptr;
  // A path of "/" or shorter names no file, so the request fails here.
  if (!URL_ParsePathPtr(self->url.c_str(), &path) || path == nullptr || strlen(path) <= 1) {
    WebRequest_Log(self, "Invalid file URL (%s)", self->displayUrl.c_str());
    return false;
  }
  char filePath[kWebRequestFileNameSize] = "";
  // The decoded path serves only to pick the MIME type from its name.
  URL_DecodeString(path, filePath, sizeof filePath);
  Path_FixSlash(filePath, sizeof filePath, false);
  char sizeText[24] = "";
  // The line is "Content-Length: N". A null name buffer makes WebGet_HeaderGet fetch only the
  // value; strtoull then reads it, and an empty value gives 0.
  WebGet_HeaderGet(line, static_cast<int32_t>(length), nullptr, 0, sizeText, sizeof sizeText);
  int64_t size = static_cast<int64_t>(strtoull(sizeText, nullptr, 0));
  int32_t code = 200;
  bool ranged = self->rangeStart > 0 || self->rangeEnd > 0;
  // Example with size 1000: rangeStart 1200 gives 416, and rangeStart 500 gives 206. rangeStart 0
  // with rangeEnd 99 is also ranged and gives 206.
  if (ranged) code = size < self->rangeStart ? 416 : 206;
  self->httpCodeOverride = code;
  String_Print(self->statusLine, sizeof self->statusLine, "HTTP/1.1 %d %s\r\n", code, WebGet_TranslateHTTPCode(code));
  const char* type = "application";
  const char* subtype = "octet-stream";
  // The octet-stream defaults are what MIME_Find is handed for this path.
  MIME_Find(filePath, &type, &subtype);
  char block[1024];
  String_Print(block, sizeof block, "%sServer: FileSystem\r\nConnection: Close\r\nContent-Type: %s/%s\r\n",
               self->statusLine, type, subtype);
  if (code == 206) {
    // Example with size 1000 and rangeStart 500: rangeEnd 0 gives last 999 and length 500;
    // rangeEnd 2000 gives last 999 and length 500; rangeEnd 599 gives last 599 and length 100.
    int64_t last = (self->rangeEnd < 1 || self->rangeEnd > size - 1) ? size - 1 : self->rangeEnd;
    int64_t bodyLength =
        self->rangeEnd < 1 ? size - self->rangeStart : std::min(size - 1, self->rangeEnd) - self->rangeStart + 1;
    String_PrintCat(block, sizeof block, "Content-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n",
                    static_cast<long long>(self->rangeStart), static_cast<long long>(last),
                    static_cast<long long>(size), static_cast<long long>(bodyLength));
  } else {
    // A whole answer keeps libcurl's own Content-Length line. It is copied first because the line
    // carries no terminating NUL.
    std::string received(line, length);
    String_CatLength(block, received.c_str(), sizeof block);
  }
  if (!AppendResponseHeader(self, block)) return false;
  // The emulated block counts as one line. The header callback then ends a file URL's headers once
  // its own count reaches 3.
  self->headerLineCount = 1;
  return true;
}

// Where the answer's body starts in the whole resource (0 unless it is a 206).
int64_t AnswerOffset(WebRequestStruct* self, int32_t code) {
  // Example: "Content-Range: bytes 500-999/1000" gives 500. If the range cannot be decoded, start
  // stays 0.
  if (code != 206) return 0;
  const char* block = nullptr;
  int32_t size = 0;
  webrequest::StreamBytes(self->responseHeaders, &block, &size);
  int64_t start = 0;
  int64_t end = 0;
  WebGet_HeaderDecodeContentRange(block, size, &start, &end);
  return start;
}

// The checks of an answer to a range request; false sets the error.
bool CheckRange(WebRequestStruct* self, int32_t code) {
  bool ranged = self->rangeStart > 0 || self->rangeEnd > 0;
  // Requests without a range, and codes other than 200, 206 and 416, pass untouched. A 416 always
  // fails below, because passed stays false.
  if (!ranged || (code != 200 && code != 206 && code != 416)) return true;
  bool passed = false;
  if (code == 200) {
    // A whole answer to a resume (no end asked) restarts the file from its first byte.
    passed = self->rangeEnd < 1 || self->rangeEnd - self->rangeStart + 1 == self->contentLength;
  } else if (code == 206) {
    const char* block = nullptr;
    int32_t size = 0;
    webrequest::StreamBytes(self->responseHeaders, &block, &size);
    int64_t start = 0;
    int64_t end = 0;
    // Example: a request for 500-599 passes with "bytes 500-599/1000" but fails with "bytes
    // 500-999/1000". An open-ended request checks only the start.
    passed = WebGet_HeaderDecodeContentRange(block, size, &start, &end) && start == self->rangeStart &&
             (self->rangeEnd < 1 || end == self->rangeEnd);
    // The output file is marked as offering byte ranges for any 206, whether or not the checks
    // pass.
    if (self->outputFile != nullptr) WebRequestAsyncFile_SetByteRangeAvailable(self->outputFile, true);
  }
  if (!passed)
    webrequest::SetErrorOnce(self, code == 200 ? kWebGetErrorRangeNotSupported : kWebGetErrorBadByteRange, 0);
  return passed;
}

// A body bound for memory gets its announced length (within the size limit) at once, so it is not
// copied again each time the stream outgrows its buffer.
void ReserveBody(WebRequestStruct* self, int32_t code) {
  // A HEAD answer announces the length of a body it never sends.
  if (self->outputFile != nullptr || !Is2xx(code) || self->contentLength <= 0 ||
      self->requestType == kWebGetRequestHead) {
    return;
  }
  void* user = nullptr;
  WebRequestFillBodyCallback fillBody = nullptr;
  // A fill-body callback takes the data itself, so no memory is set aside.
  if (GetCallback(self->fillBodyCallback, &user, &fillBody)) return;
  // Example: an announced length of 100 MiB reserves 32 MiB. With bodySizeLimit at 1 MiB, it
  // reserves 1 MiB.
  int64_t room = std::min(self->contentLength, kBodyReserveLimit);
  if (self->bodySizeLimit > 0) room = std::min(room, self->bodySizeLimit);
  // The body is only ever grown here. A buffer already as large as the room is left alone.
  if (MemoryStream_GetSize(self->body) < room) MemoryStream_Size(self->body, static_cast<int32_t>(room), true, false);
}

bool EndOfHeaders(WebRequestStruct* self) {
  MemoryStream_SetAutoGrow(self->requestHeaders, false);
  LogResponseHeaders(self);
  int32_t code = webrequest::CurrentHttpCode(self);
  // An interim answer (100 Continue) is followed by the real one.
  if (code >= 100 && code <= 199) return true;
  // A code of 0 through a proxy is taken from WebRequest_GetConnectCode instead.
  if (code == 0 && self->usedProxy[0] != 0) WebRequest_GetConnectCode(self, &code);
  bool replayed = false;
  // The cache sees the headers first. A 304 replays the stored answer and ends here with its
  // result, and a 407 drops the item. Any other code writes the block into the item and carries
  // on.
  bool cacheAccepted = webrequest::CacheHeadersDone(self, code, &replayed);
  if (replayed || !cacheAccepted) return cacheAccepted;
  curl_off_t length = -1;
  curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  char lengthText[24] = "";
  // libcurl reports -1 when it knows no length; the Content-Length header is then read directly.
  if (length == -1 && ResponseHeader(self, "Content-Length", lengthText, sizeof lengthText)) {
    length = strtoll(lengthText, nullptr, 0);
  }
  self->contentLength = length;
  void* user = nullptr;
  WebRequestHeaderDoneCallback headerDone = nullptr;
  // A refusal from the header-done callback aborts the transfer, because the header callback
  // returns 0.
  if (GetCallback(self->headerDoneCallback, &user, &headerDone) && !headerDone(self, user, code)) return false;
  if (!CheckRange(self, code)) return false;
  ReserveBody(self, code);
  char acceptRanges[kLongHeaderValueSize] = "";
  // Example: "Accept-Ranges: none" gives false. A missing header counts as byte ranges only for a
  // 206.
  bool rangesAvailable = ResponseHeader(self, "Accept-Ranges", acceptRanges, sizeof acceptRanges)
                             ? String_ContainsStringWithoutCase(acceptRanges, "bytes")
                             : code == 206;
  if (self->outputFile == nullptr) return true;
  const char* block = nullptr;
  int32_t size = 0;
  webrequest::StreamBytes(self->responseHeaders, &block, &size);
  // Ranges and the answer offset reach the file before the header block. The header block may name
  // the file from Content-Disposition, and CompleteOutputFileName then takes that bare name.
  WebRequestAsyncFile_SetByteRangeAvailable(self->outputFile, rangesAvailable);
  WebRequestAsyncFile_SetAnswerOffset(self->outputFile, AnswerOffset(self, code));
  WebRequestAsyncFile_SetHeaderPtr(self->outputFile, block, size);
  if (!webrequest::CompleteOutputFileName(self)) return false;
  // An empty 200 or 206 body may bring no body data at all. This empty push opens the file, so the
  // output still exists.
  if (self->contentLength == 0 && (code == 200 || code == 206)) {
    int32_t written = 0;
    return WebRequestAsyncFile_Push(self->outputFile, "", 0, &written);
  }
  return true;
}

// Cuts n to what the size limit still allows; true when it had to.
void ApplySizeLimit(WebRequestStruct* self, size_t* n) {
  // A limit of 0 or less means no limit. Example: limit 1000, 900 taken, 300 offered gives left
  // 100; the error is set and n becomes 100. The caller's short return then makes libcurl end the
  // transfer.
  if (self->bodySizeLimit <= 0) return;
  // File data leaves memory, so it is counted in fileBytesAccepted. Memory data is counted by the
  // stream's used size.
  int64_t taken = self->outputFile != nullptr ? self->fileBytesAccepted : MemoryStream_GetUsed(self->body);
  int64_t left = std::max<int64_t>(self->bodySizeLimit - taken, 0);
  if (left < static_cast<int64_t>(*n)) {
    webrequest::SetErrorOnce(self, kWebGetErrorSizeLimit, 0);
    *n = static_cast<size_t>(left);
  }
  if (self->outputFile != nullptr) self->fileBytesAccepted += static_cast<int64_t>(*n);
}

size_t WriteToMemory(WebRequestStruct* self, const char* data, size_t n, int32_t code) {
  // bodyTotal counts the offered bytes, including any the fill-body callback then refuses.
  self->bodyTotal += static_cast<int64_t>(n);
  void* user = nullptr;
  WebRequestFillBodyCallback fillBody = nullptr;
  if (Is2xx(code) && GetCallback(self->fillBodyCallback, &user, &fillBody)) {
    int32_t written = 0;
    if (!fillBody(self, user, data, static_cast<int32_t>(n), &written)) return 0;
    return static_cast<size_t>(written);
  }
  // A zero-byte write returns 0 without touching the stream.
  if (n == 0) return 0;
  int32_t count = 0;
  MemoryStream_Write(self->body, data, static_cast<int32_t>(n), &count);
  return static_cast<size_t>(count);
}

void LogResponseBody(WebRequestStruct* self, const char* data, size_t size) {
  if (!WebRequest_IsVerboseLevel(self, 9)) return;
  int32_t code = webrequest::CurrentHttpCode(self);
  bool known = code != 0;
  // Text or binary is decided on the first chunk, while bodyTotal is still 0. For a 2xx or unknown
  // code, that happens at level 10 and later chunks are shown only at level 11. A known error body
  // is shown in full from level 9.
  if (self->bodyTotal == 0 && (WebRequest_IsVerboseLevel(self, 10) || (known && !Is2xx(code)))) {
    char type[kHeaderValueSize] = "";
    // Any Content-Encoding marks the body as binary, even when its Content-Type is text.
    self->bodyIsText = !ResponseHeader(self, "Content-Encoding", type, sizeof type) &&
                       ResponseHeader(self, "Content-Type", type, sizeof type) && MIME_ContainsText(type);
  } else if (!WebRequest_IsVerboseLevel(self, 11) && (!known || Is2xx(code))) {
    return;
  }
  WebRequest_Log(self, "---- Response Body Chunk Size (%d) ----", static_cast<int32_t>(size));
  if (self->bodyIsText) {
    WebRequest_Log(self, "%.*s", static_cast<int>(size), data);
    WebRequest_Log(self, "---- Response Body Chunk End ----");
  } else {
    // The dump is labeled with bodyTotal, the offset of this chunk in the body.
    Log_PrintBinaryInt(self, WebRequest_Log, true, self->bodyTotal, data, static_cast<int32_t>(size));
  }
}

void ReportRemote(WebRequestStruct* self, bool read, size_t size) {
  // Localhost and file transfers are kept off the remote meter.
  if (self->isLocalhost || self->isFileUrl) return;
  if (read) {
    MeterRW_ReportRead(self->remoteMeter, static_cast<int32_t>(size));
  } else {
    MeterRW_ReportWrite(self->remoteMeter, static_cast<int32_t>(size));
  }
}

}  // namespace

namespace webrequest {

bool CompleteOutputFileName(WebRequestStruct* self) {
  const char* url = WebRequest_GetUrlPtr(self);
  if (url == nullptr || url[0] == 0) return false;
  const char* ownName = nullptr;
  WebRequestAsyncFile_GetFileNamePtr(self->outputFile, &ownName);
  char urlName[kWebRequestFileNameSize] = "";
  char offered[kWebRequestFileNameSize] = "";
  // The URL's file name is sanitized before use. When parsing or sanitizing fails, urlName stays
  // empty.
  if (URL_ParseFilename(url, offered, sizeof offered)) {
    WebRequestAsyncFile_SanitizeFileName(offered, urlName, sizeof urlName);
  }
  // The file's own name is a bare name only while it came from "Content-Disposition".
  bool ownIsBare = ownName != nullptr && ownName[0] != 0 && strpbrk(ownName, "/\\") == nullptr;
  char completed[kWebRequestFileNameSize] = "";
  // A folder is completed with a name. Example: "dl/" with Content-Disposition "a.zip" gives
  // "dl/a.zip"; with no such name and URL ".../b.bin" it gives "dl/b.bin". With neither, the
  // result still ends in '/' and fails.
  if (self->outputFileName[0] != 0 && EndsWithSlash(self->outputFileName)) {
    String_CopyLength(completed, self->outputFileName, sizeof completed);
    String_CatLength(completed, ownIsBare ? ownName : urlName, sizeof completed);
    if (EndsWithSlash(completed)) {
      WebRequest_Log(self, "Invalid file name [%s][%s]", completed, self->displayUrl.c_str());
      return false;
    }
  } else if (self->outputFileName[0] == 0) {
    String_CopyLength(completed, ownIsBare ? ownName : urlName, sizeof completed);
    if (completed[0] == 0) {
      WebRequest_Log(self, "No file name set [%s]", self->displayUrl.c_str());
      return false;
    }
  } else {
    // A full path set by the owner is kept as it is.
    String_CopyLength(completed, self->outputFileName, sizeof completed);
  }
  // The completed name is stored back, so a later call takes the full-path branch and yields the
  // same name.
  String_CopyLength(self->outputFileName, completed, sizeof self->outputFileName);
  WebRequestAsyncFile_SetFileName(self->outputFile, completed);
  return true;
}

}  // namespace webrequest

size_t WebRequest_CurlHeaderCallback(char* data, size_t size, size_t count, void* request) {
  WebRequestStruct* self = Self(request);
  size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts a new answer, as after a redirect or a 100 Continue. Its text is cut to
  // fit statusLine, and the body and headers are cleared, so only the last answer's data remains.
  if (line.substr(0, 6) == "HTTP/1") {
    size_t keep = std::min(n, static_cast<size_t>(kWebRequestStatusSize - 1));
    memcpy(self->statusLine, data, keep);
    self->statusLine[keep] = 0;
    MemoryStream_DiscardAll(self->body);
    MemoryStream_DiscardAll(self->responseHeaders);
    self->headerLineCount = 0;
  } else if (MemoryStream_GetUsed(self->body) > 0) {
    return n;
  } else if (self->statusLine[0] == 0) {
    // libcurl's file protocol sends header lines without a status line.
    if (self->outputFile != nullptr && !webrequest::CompleteOutputFileName(self)) return 0;
    // Only the file protocol's "Content-Length:" line triggers the emulated answer; other header
    // lines fall through to be recorded.
    if (n > 15 && String_CompareLengthWithoutCase(data, "Content-Length:", 15)) {
      return EmulateFileHeader(self, data, n) ? n : 0;
    }
  }
  char name[kHeaderNameSize] = "";
  char value[kHeaderValueSize] = "";
  // The copy gives the line a terminating NUL, needed both for parsing and for appending.
  std::string text(line);
  if (WebGet_HeaderGet(text.c_str(), static_cast<int32_t>(n), name, sizeof name, value, sizeof value) &&
      String_CompareWithoutCase(name, "X-Cache")) {
    TrackXCache(self, value);
  }
  if (!AppendResponseHeader(self, text.c_str())) return 0;
  self->headerLineCount++;
  bool blank = line == "\r\n" || line == "\n";
  // Headers end on a blank line, or for a file URL once three lines have been counted. Returning 0
  // on failure makes libcurl abort.
  if (!blank && !(self->isFileUrl && self->headerLineCount >= 3)) return n;
  return EndOfHeaders(self) ? n : 0;
}

size_t WebRequest_CurlWriteCallback(char* data, size_t size, size_t count, void* request) {
  WebRequestStruct* self = Self(request);
  size_t n = size * count;
  // The limit is applied before logging, so only bytes that will be kept are logged.
  ApplySizeLimit(self, &n);
  LogResponseBody(self, data, n);
  return WriteToMemory(self, data, n, webrequest::CurrentHttpCode(self));
}

size_t WebRequest_CurlWriteFileCallback(char* data, size_t size, size_t count, void* request) {
  WebRequestStruct* self = Self(request);
  size_t offered = size * count;
  int32_t code = webrequest::CurrentHttpCode(self);
  // Error bodies stay in memory, where the owner can read them.
  if (!Is2xx(code)) return WebRequest_CurlWriteCallback(data, size, count, request);
  size_t n = offered;
  ApplySizeLimit(self, &n);
  void* user = nullptr;
  WebRequestFillBodyCallback fillBody = nullptr;
  // With a fill-body callback, file-bound data goes to the callback instead of the file. bodyTotal
  // then counts the bytes left after the limit.
  if (GetCallback(self->fillBodyCallback, &user, &fillBody)) {
    self->bodyTotal += static_cast<int64_t>(n);
    int32_t written = 0;
    if (!fillBody(self, user, data, static_cast<int32_t>(n), &written)) return 0;
    return static_cast<size_t>(written);
  }
  int64_t read = 0;
  int64_t written = 0;
  MeterRW_GetOverallUsage(self->localMeter, &read, &written);
  if (read == 0 && written == 0) MeterRW_ResetCounters(self->localMeter);
  int32_t pushed = 0;
  // A failed push aborts the transfer. The meter and bodyTotal count the pushed bytes. The return
  // is the possibly cut n, and a cut n ends the transfer.
  if (!WebRequestAsyncFile_Push(self->outputFile, data, static_cast<int32_t>(n), &pushed)) return 0;
  MeterRW_ReportWrite(self->localMeter, pushed);
  self->bodyTotal += pushed;
  return n;
}

size_t WebRequest_CurlReadCallback(char* buffer, size_t size, size_t count, void* request) {
  WebRequestStruct* self = Self(request);
  // uploadPosition advances with each call. Example: a 100-byte body read into a 64-byte buffer
  // yields 64, then 36, then 0, which libcurl takes as the end of the upload.
  size_t left = self->requestBody.size() - static_cast<size_t>(self->uploadPosition);
  size_t n = std::min(size * count, left);
  if (n > 0) memcpy(buffer, self->requestBody.data() + self->uploadPosition, n);
  self->uploadPosition += static_cast<int32_t>(n);
  return n;
}

int WebRequest_CurlDebugCallback(CURL*, int type, char* data, size_t size, void* request) {
  WebRequestStruct* self = Self(request);
  switch (type) {
    case CURLINFO_TEXT:
      if (WebRequest_IsVerboseLevel(self, 0)) {
        // Cookie values are masked first, then URLs in the note are scrubbed.
        std::string text = String_ScrubbedUrls(MaskedCookieNote(std::string_view(data, size)));
        WebRequest_Log(self, "%.*s", static_cast<int>(text.size()), text.data());
      }
      break;
    case CURLINFO_HEADER_IN:
      ReportRemote(self, true, size);
      break;
    case CURLINFO_HEADER_OUT: {
      ReportRemote(self, false, size);
      int32_t written = 0;
      // Each outgoing header chunk is appended, and the whole block so far is logged again.
      MemoryStream_Write(self->requestHeaders, data, static_cast<int32_t>(size), &written);
      MemoryStream_SetAutoGrow(self->requestHeaders, false);
      LogRequestHeaders(self);
      break;
    }
    case CURLINFO_DATA_IN:
      ReportRemote(self, true, size);
      // For file URLs, the bytes read from disk also count on the local meter.
      if (self->isFileUrl) MeterRW_ReportRead(self->localMeter, static_cast<int32_t>(size));
      break;
    case CURLINFO_DATA_OUT:
      ReportRemote(self, false, size);
      // Request bodies may hold credentials or personal data: only their size is logged.
      if (WebRequest_IsVerboseLevel(self, 8)) {
        WebRequest_Log(self, "---- POST Data Size (%d) ----", static_cast<int32_t>(size));
      }
      break;
    default:
      break;
  }
  // libcurl requires a debug callback to return 0.
  return 0;
}

int WebRequest_CurlResolverStartCallback(void*, void*, void* request) {
  WebRequestStruct* self = Self(request);
  char* url = nullptr;
  // A non-zero return stops the name resolution. The current effective URL must pass
  // WebGet_Authorize; otherwise the request ends with a validation error.
  if (curl_easy_getinfo(self->curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return 1;
  if (!WebGet_Authorize(url)) {
    webrequest::SetErrorOnce(self, kWebGetErrorValidation, 0);
    return 1;
  }
  // Both meters start from zero for the connection about to be made.
  MeterRW_ResetCounters(self->remoteMeter);
  MeterRW_ResetCounters(self->localMeter);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Completion and local answers
// ---------------------------------------------------------------------------------------------

bool WebRequest_SetIsDone(void* request) {
  WebRequestStruct* self = Self(request);
  // Only the first call completes the request; later calls just return true.
  if (self->done) return true;
  self->done = true;
  // The cache item is committed or invalidated before the owner's done callback runs.
  webrequest::CacheCompleted(self);
  MemoryStream_SetMaxCapacity(self->body, MemoryStream_GetUsed(self->body));
  void* user = nullptr;
  WebRequestDoneCallback done = nullptr;
  if (GetCallback(self->doneCallback, &user, &done)) done(self, user);
  return true;
}

// Used for answers not produced by libcurl: httpCodeOverride holds their code, and only a 206
// offers byte ranges and a non-zero offset.
bool WebRequest_RaiseHeaderDone(void* request) {
  WebRequestStruct* self = Self(request);
  if (self->outputFile != nullptr) {
    WebRequestAsyncFile_SetByteRangeAvailable(self->outputFile, self->httpCodeOverride == 206);
    WebRequestAsyncFile_SetAnswerOffset(self->outputFile, AnswerOffset(self, self->httpCodeOverride));
  }
  void* user = nullptr;
  WebRequestHeaderDoneCallback headerDone = nullptr;
  if (GetCallback(self->headerDoneCallback, &user, &headerDone)) headerDone(self, user, self->httpCodeOverride);
  return true;
}

// Locally produced body data goes through the same write callbacks as libcurl's. A negative size
// is refused. The file name is completed only while still empty. Success means every byte was
// taken.
bool WebRequest_PushBody(void* request, const void* data, int32_t size) {
  WebRequestStruct* self = Self(request);
  if (size < 0) return false;
  if (size > 0) Debug_CheckPointer(data);
  auto* bytes = static_cast<char*>(const_cast<void*>(data));
  if (self->outputFile != nullptr) {
    const char* name = nullptr;
    WebRequestAsyncFile_GetFileNamePtr(self->outputFile, &name);
    if ((name == nullptr || name[0] == 0) && !webrequest::CompleteOutputFileName(self)) return false;
    return WebRequest_CurlWriteFileCallback(bytes, 1, static_cast<size_t>(size), request) == static_cast<size_t>(size);
  }
  return WebRequest_CurlWriteCallback(bytes, 1, static_cast<size_t>(size), request) == static_cast<size_t>(size);
}
