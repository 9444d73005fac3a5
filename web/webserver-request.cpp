// Reading a client's request head and chunked body for the local web server, with every size
// bounded and every line ended by CR LF.
#include "web/webserver-request.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/str.h"
#include "web/webget.h"

namespace {

// The CR LF CR LF that ends a header block. WebServer_ScanHeader searches for it, and
// WebServer_ParseRequestHead requires it as the block's last four bytes.
constexpr std::string_view kHeaderTerminator = "\r\n\r\n";
// Feed refuses a sixteenth digit before adding it, so the largest chunk size it accepts is 16^15 -
// 1.
constexpr int32_t kMaxHexDigits = 15;  // 15 hex digits stay far inside 64 bits

// Allows letters, digits and the listed punctuation. Only the request method is checked with it.
bool IsTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The c != 0 test is needed because strchr also matches the terminating NUL of its set, so
  // without it a NUL byte would count as a token character.
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Only space and tab are blanks. CR and LF are never trimmed away.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a narrower view of the same bytes; nothing is copied.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualWithoutCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, so the length-bounded compare never runs past the shorter text.
  // Two empty views are equal without calling it.
  return a.size() == b.size() &&
         (a.empty() || String_CompareLengthWithoutCase(a.data(), b.data(), static_cast<int32_t>(a.size())));
}

// CR only before LF, LF only after CR, and no NUL: one line ending for everybody who reads the block.
bool LinesAreStrict(std::string_view block) {
  // "a\r\nb" passes. "a\nb" fails at the LF, and a block ending in a lone "\r" fails because
  // nothing follows the CR.
  for (size_t i = 0; i < block.size(); ++i) {
    char c = block[i];
    if (c == 0) return false;
    if (c == '\r' && (i + 1 >= block.size() || block[i + 1] != '\n')) return false;
    if (c == '\n' && (i == 0 || block[i - 1] != '\r')) return false;
  }
  return true;
}

// Plain decimal digits within 64 bits; no sign, no blanks, no base prefix.
bool ParseDecimal(std::string_view text, int64_t* value) {
  // An empty value is not a number, so a Content-Length header with nothing after the colon is
  // refused.
  if (text.empty()) return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int64_t digit = c - '0';
    // Checks before multiplying. With result 922337203685477580, digit 7 still fits and gives
    // INT64_MAX, while digit 8 is refused because (INT64_MAX - 8) / 10 is 922337203685477579.
    if (result > (INT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Stores the status and log reason and returns false, so each refusal is a single return. Only the
// pointer is kept, so the reason must be a string that outlives head.
bool Refuse(WebServerRequestHead* head, int32_t status, const char* reason) {
  head->status = status;
  head->reason = reason;
  return false;
}

// Needs exactly two spaces. "GET /a HTTP/1.1" gives method "GET", url "/a" and version "1.1". A
// third space, or fewer than two, refuses the line.
bool ParseRequestLine(std::string_view line, WebServerRequestHead* head) {
  size_t first = line.find(' ');
  // When the first space is missing, second stays npos, so the next test covers both missing
  // spaces.
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return Refuse(head, 400, "Malformed request line");
  }
  std::string_view method = line.substr(0, first);
  std::string_view url = line.substr(first + 1, second - first - 1);
  std::string_view protocol = line.substr(second + 1);
  // Only the slash is required; the protocol name before it is not checked.
  size_t slash = protocol.find('/');
  if (method.empty() || url.empty() || slash == std::string_view::npos) {
    return Refuse(head, 400, "Malformed request line");
  }
  if (!std::all_of(method.begin(), method.end(), IsTokenCharacter)) return Refuse(head, 400, "Malformed method");
  std::string_view version = protocol.substr(slash + 1);
  // Each limit is a field size that counts a terminator, so the part must be strictly shorter. A
  // 79-byte method passes and an 80-byte one is refused.
  if (method.size() >= kWebServerMethodSize || url.size() >= kWebServerURLSize ||
      version.size() >= kWebServerVersionSize) {
    return Refuse(head, 400, "Request line part too long");
  }
  // Tab is below 0x20, so a tab anywhere in the request line is refused as well.
  auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (std::any_of(line.begin(), line.end(), isControl)) return Refuse(head, 400, "Control character in request line");
  // Fields are written only after every check, so a refused head keeps the empty strings it was
  // reset to.
  head->method.assign(method);
  head->url.assign(url);
  head->version.assign(version);
  return true;
}

// Content-Length and Transfer-Encoding: the two headers that say where the body ends.
bool ParseFraming(std::string_view name, std::string_view value, WebServerRequestHead* head, bool* sawEncoding) {
  // Names match without case. The value has already been trimmed of blanks, so "Content-Length:
  // 12 " gives 12.
  if (EqualWithoutCase(name, "Content-Length")) {
    int64_t length = 0;
    if (!ParseDecimal(value, &length)) return Refuse(head, 400, "Bad Content-Length");
    // -1 means none seen yet. A repeated header with the same value is accepted; a different value
    // is refused.
    if (head->contentLength >= 0 && head->contentLength != length) return Refuse(head, 400, "Conflicting Content-Length");
    head->contentLength = length;
    return true;
  }
  if (EqualWithoutCase(name, "Transfer-Encoding")) {
    // Only one Transfer-Encoding line is allowed, and its whole value must be "chunked" in any
    // case. A list such as "gzip, chunked" gets 501.
    if (*sawEncoding) return Refuse(head, 400, "Repeated Transfer-Encoding");
    *sawEncoding = true;
    if (!EqualWithoutCase(value, "chunked")) return Refuse(head, 501, "Unsupported Transfer-Encoding");
    head->chunked = true;
  }
  // Every other header passes here untouched; the dictionary receives all of them later.
  return true;
}

}  // namespace

int32_t WebServer_ScanHeader(const char* data, int32_t length, int32_t* blockLength) {
  Debug_CheckPointer(blockLength);
  *blockLength = 0;
  // With no bytes yet the result is incomplete, and data is not looked at.
  if (length <= 0) return kWebServerHeaderIncomplete;
  Debug_CheckPointer(data);
  // Only a block that ends below the limit counts; a longer run without a terminator can never
  // become a valid request, so the client is not given room to send more.
  auto window = static_cast<size_t>(std::min(length, kWebServerHeaderLimit - 1));
  // The window is min(length, 8191), so any terminator found leaves a block of at most 8191 bytes.
  // That matches ParseRequestHead's length < limit rule.
  std::string_view view(data, window);
  size_t end = view.find(kHeaderTerminator);
  if (end != std::string_view::npos) {
    *blockLength = static_cast<int32_t>(end + kHeaderTerminator.size());
    return kWebServerHeaderComplete;
  }
  // With 8191 or more bytes and no terminator the result is too large. With 8190 bytes it is still
  // incomplete.
  return length >= kWebServerHeaderLimit - 1 ? kWebServerHeaderTooLarge : kWebServerHeaderIncomplete;
}

bool WebServer_ParseRequestHead(const char* block, int32_t length, void* dictionary, WebServerRequestHead* head) {
  Debug_CheckPointer(block);
  Debug_CheckPointer(dictionary);
  Debug_CheckPointer(head);
  *head = WebServerRequestHead();
  // Head was reset just before, so status stays 0 only when every check below passes.
  if (length <= 0 || length >= kWebServerHeaderLimit) return Refuse(head, 400, "Header too large");
  std::string_view view(block, static_cast<size_t>(length));
  if (view.size() < kHeaderTerminator.size() || view.substr(view.size() - kHeaderTerminator.size()) != kHeaderTerminator) {
    return Refuse(head, 400, "Header block not terminated");
  }
  if (!LinesAreStrict(view)) return Refuse(head, 400, "Bad line ending");
  // Always found, because the block was just shown to end in CR LF CR LF.
  size_t lineEnd = view.find("\r\n");
  if (!ParseRequestLine(view.substr(0, lineEnd), head)) return false;
  bool sawEncoding = false;
  size_t position = lineEnd + 2;
  // Every find succeeds: line endings are strict and the block ends in the terminator.
  while (position < view.size()) {
    size_t end = view.find("\r\n", position);
    std::string_view line = view.substr(position, end - position);
    position = end + 2;
    // The empty line is the second half of the terminator.
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A line without a colon is skipped here, but it still goes into the dictionary below.
    if (colon == std::string_view::npos) continue;
    if (!ParseFraming(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)), head, &sawEncoding)) return false;
  }
  // Checked after the loop, so the combination is refused whichever header comes first.
  if (head->chunked && head->contentLength >= 0) return Refuse(head, 400, "Content-Length with Transfer-Encoding");
  // The dictionary is filled only after the head is accepted, so a refused head leaves it as the
  // caller passed it.
  WebGet_HeaderToDictionary(block, length, dictionary, true);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Chunked bodies
// ---------------------------------------------------------------------------------------------

int32_t WebServerChunkedDecoder::Fail(const char* reason) {
  // Once in kError, the Feed loop no longer runs, so every later call consumes nothing and returns
  // kError.
  reason_ = reason;
  state_ = kError;
  return state_;
}

int32_t WebServerChunkedDecoder::Feed(const char* data, int32_t length, int32_t outRoom, std::string* out,
                                      int32_t* consumed) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(consumed);
  *consumed = 0;
  // Bytes appended to out during this call. Together with outRoom it caps the appended amount.
  int32_t produced = 0;
  int32_t position = 0;
  // On failure, consumed counts the input up to and including the byte that failed.
  auto fail = [&](const char* reason) {
    *consumed = position;
    return Fail(reason);
  };
  // The loop stops once the last trailer line sets kDone, so any bytes after it stay unconsumed.
  while (state_ == kMore && position < length) {
    if (phase_ == kData) {
      // Takes the smallest of three bounds: with 10 bytes left in the chunk, 4 bytes of input and
      // room for 100, take is 4.
      int64_t take = std::min<int64_t>({chunkLeft_, length - position, outRoom - produced});
      if (take <= 0) break;  // out of room: the caller comes back
      out->append(data + position, static_cast<size_t>(take));
      position += static_cast<int32_t>(take);
      produced += static_cast<int32_t>(take);
      chunkLeft_ -= take;
      decoded_ += take;
      if (chunkLeft_ == 0) phase_ = kDataEnd;
      continue;
    }
    // The other phases read lines: collect up to the LF, bounded.
    char c = data[position++];
    if (c != '\n') {
      line_.push_back(c);
      int32_t limit = phase_ == kTrailer ? kWebServerTrailerLimit : kWebServerChunkLineLimit;
      // The CR counts toward the limit. After a chunk's data only a single CR may come before the
      // LF.
      if (static_cast<int32_t>(line_.size()) > limit || (phase_ == kDataEnd && line_.size() > 1)) {
        return fail("Chunk line too long");
      }
      continue;
    }
    // The line must end in CR with no other CR in it. "5\r" passes; "5\r\r" fails.
    if (line_.empty() || line_.back() != '\r' || line_.find('\r') != line_.size() - 1) {
      return fail("Bad chunk line ending");
    }
    line_.pop_back();
    std::string_view line(line_);
    if (phase_ == kDataEnd) {
      phase_ = kSizeLine;  // the line was empty: the CR LF after the data
    } else if (phase_ == kTrailer) {
      // Each trailer line counts with its CR LF, so the final empty line adds 2.
      trailerBytes_ += static_cast<int32_t>(line.size()) + 2;
      if (trailerBytes_ > kWebServerTrailerLimit) return fail("Trailers too large");
      if (line.empty()) state_ = kDone;
    } else {
      // A size line is hex digits, optional blanks, then an optional ';' extension. "1A;x=y" gives
      // 26.
      size_t digits = 0;
      int64_t size = 0;
      while (digits < line.size() && isxdigit(static_cast<unsigned char>(line[digits]))) {
        if (static_cast<int32_t>(digits) >= kMaxHexDigits) return fail("Chunk size too large");
        char d = line[digits];
        // The | 0x20 lowercases 'A' to 'F' so one formula covers both cases.
        size = size * 16 + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
        ++digits;
      }
      std::string_view rest = Trim(line.substr(digits));
      if (digits == 0 || (!rest.empty() && rest.front() != ';')) return fail("Bad chunk size");
      // Written as a subtraction so it cannot overflow. With a limit of 100 and 90 bytes decoded,
      // a chunk of 11 is refused.
      if (size > maxBody_ - decoded_) return fail("Chunked body too large");
      chunkLeft_ = size;
      // A zero-size chunk ends the data and begins the trailers.
      phase_ = size == 0 ? kTrailer : kData;
    }
    line_.clear();
  }
  *consumed = position;
  return state_;
}
