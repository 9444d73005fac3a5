// URLs: cutting URL text into its parts by a few separator characters, comparing, repairing and
// joining URLs, query pairs, percent-coding, and the Url* expander keys. No state, no lock.
#include "web/url.h"

#include <libpsl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

// Row 0 is the fallback row. DefaultPortOf returns its port 0 for an unknown scheme, and
// URL_TranslatePort returns its empty scheme for an unknown port. Both scan from the top, so the
// first matching row wins. For example, "HTTP" gives 80 and 8080 gives "".
const URLPortString URL_PortStringTable[kURLPortStringCount] = {
    {0, ""}, {443, "https"}, {80, "http"}, {21, "ftp"}, {23, "telnet"}, {8000, "shout"}, {70, "gopher"},
};

namespace {

// The characters URL_Encode copies unescaped, besides ASCII letters and digits, when the caller
// passes no safe set. Because '/' and ':' are in it, "a b/c" becomes "a%20b/c".
constexpr char kDefaultSafe[] = "@*-_./:\\";
// With this set '/' and ':' are escaped as well, so "a/b c" becomes "a%2Fb%20c".
constexpr char kRfc3986Safe[] = "-_.~";
// Escapes use upper-case digits: byte 0xE9 becomes "%E9".
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
// A URL without a scheme whose port is in no row of the table still needs one to be usable; a
// URL without a scheme is an http URL, so that is the scheme it gets.
constexpr char kSchemeForUnknownPort[] = "http";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// Backslash counts as a path separator wherever separators are looked for.
bool IsSlash(char c) { return c == '/' || c == '\\'; }

// Gives -1 for a non-hex character, which makes URL_Decode copy a malformed escape such as "%G1"
// literally.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sizes are compared first because the library compare takes one length. Two empty views are equal
// without that call, so the null data of an absent scheme is never passed, and an absent scheme
// matches the table's empty row 0.
bool EqualWithoutCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || String_CompareLengthWithoutCase(a.data(), b.data(), static_cast<int32_t>(a.size())));
}

// Copies text into a caller's buffer, cut to its size and terminated; out may overlap text.
void Publish(std::string_view text, char* out, int32_t size) {
  // A non-positive size writes nothing, not even a terminator.
  if (size <= 0) return;
  if (text.empty()) {
    out[0] = 0;
    return;
  }
  // The count is capped for the int32 length parameter of the copy.
  auto count = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  String_CopyLengthSafe(out, size, text.data(), count);
}

// Publishes text when present, else the empty string; the result is the presence.
bool PublishPart(const char* begin, const char* end, char* out, int32_t size) {
  // Tells an absent part (false, "") from a present empty one (true, ""), as with a URL that has
  // no '?' and one that ends in a bare '?'.
  if (begin == nullptr) {
    Publish({}, out, size);
    return false;
  }
  Publish(std::string_view(begin, static_cast<size_t>(end - begin)), out, size);
  return true;
}

// Runs an in-place edit of the char* API on a std::string; the edits never lengthen the text.
bool EditString(std::string* text, bool (*edit)(char*)) {
  // The edit writes a new terminator inside the buffer. Resizing to strlen drops the tail behind
  // it; otherwise size() would still count the removed bytes.
  bool result = edit(text->data());
  text->resize(strlen(text->c_str()));
  return result;
}

// ---- locating parts --------------------------------------------------------------------------

struct HostStart {
  // The first character of the host text (user information skipped).
  const char* start;
  // Whether a "://" opened the host.
  bool scheme;
};

// Where the host text begins: after the scheme's "://" when the first of ':', '/', '?', '#' opens
// one, and after user information ending in '@' before any '/' or '\'.
HostStart FindHostStart(const char* url) {
  // With no scheme the host starts at url itself, as in "user@host/x".
  HostStart found{url, false};
  const char* stop = strpbrk(url, ":/?#");
  if (stop != nullptr && strncmp(stop, "://", 3) == 0) {
    found.start = stop + 3;
    found.scheme = true;
  }
  // An '@' counts only before any slash: "u:p@h/x" starts at "h/x", but in "h/p@x" the start stays
  // at "h".
  const char* user = strpbrk(found.start, "@/\\");
  if (user != nullptr && *user == '@') found.start = user + 1;
  return found;
}

// The host text up to the first of stops; a URL that begins with '/' has none.
std::string_view HostText(const char* url, const char* stops) {
  // Such a URL is a path only, and the empty view has null data.
  if (*url == '/') return {};
  const char* start = FindHostStart(url).start;
  return {start, strcspn(start, stops)};
}

// The text before the first "://"; a URL without one has no scheme (null data).
std::string_view SchemeText(const char* url) {
  // The first "://" anywhere ends the scheme. Callers test the null data to tell no scheme from an
  // empty one ("://h").
  const char* separator = strstr(url, "://");
  if (separator == nullptr) return {};
  return {url, static_cast<size_t>(separator - url)};
}

// Case is ignored, and any scheme not in the table yields row 0's port 0.
int32_t DefaultPortOf(std::string_view scheme) {
  for (const URLPortString& row : URL_PortStringTable) {
    if (EqualWithoutCase(scheme, row.scheme)) return row.port;
  }
  return URL_PortStringTable[0].port;
}

// The explicit port after the host's ':' (strtol base 0 honours "0x" and octal); 0 when there is
// none or it is not a positive int32.
int32_t ExplicitPort(const char* url) {
  // A '/'-led URL is a bare path and so has no port.
  if (*url == '/') return 0;
  const char* stop = strpbrk(FindHostStart(url).start, ":/\\");
  if (stop == nullptr || *stop != ':') return 0;
  // Base 0 reads "h:010" as 8 and "h:0x50" as 80. Text with no digits, as in "h:abc", gives 0.
  long value = strtol(stop + 1, nullptr, 0);
  if (value <= 0 || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

int32_t PortOf(const char* url) {
  int32_t explicitPort = ExplicitPort(url);
  if (explicitPort > 0) return explicitPort;
  return SchemeText(url).data() != nullptr ? DefaultPortOf(SchemeText(url)) : 0;
}

// The host as it names a machine, in lower case: no user information, port, path, query or
// fragment; an IPv6 literal keeps its brackets.
std::string MachineHost(const char* url) {
  std::string_view host = HostText(url, "/\\?#");
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string lower(host);
  // Only ASCII letters are lowered; other bytes are kept.
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower;
}

// An IPv6 literal, or a host whose last label is a number (no top-level domain is one): the
// dotted, shortened and hexadecimal IPv4 forms.
bool IsAddressLiteral(std::string_view host) {
  if (host.front() == '[') return true;
  size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  bool hexadecimal = last.size() > 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
  if (hexadecimal) last.remove_prefix(2);
  return !last.empty() && std::all_of(last.begin(), last.end(), [hexadecimal](char c) {
    return hexadecimal ? HexValue(c) >= 0 : IsAsciiDigit(c);
  });
}

// The public-suffix list: the system's copy when it is newer than the library's built-in one.
const psl_ctx_t* PublicSuffixList() {
  // Built on first use, once even with threads. The list is freed by the destructor at exit, and
  // psl_builtin is used when no newer list loads.
  struct Holder {
    psl_ctx_t* latest = psl_latest(nullptr);
    ~Holder() { psl_free(latest); }
  };
  static Holder holder;
  return holder.latest != nullptr ? holder.latest : psl_builtin();
}

std::string_view DomainText(const char* url) {
  std::string_view host = HostText(url, ":/\\");
  int32_t dots = 0;
  // Scans from the end; the second '.' found ends the search.
  for (size_t index = host.size(); index-- > 0;) {
    if (host[index] == '.' && ++dots == 2) return host.substr(index + 1);
  }
  return host;
}

// The path's first character, or null. A drive path ('/C:/x') starts at its letter unless the
// caller wants the separator that opens it.
const char* PathStart(const char* url, bool skipDriveSeparator) {
  const char* path = strpbrk(FindHostStart(url).start, "/\\?#");
  if (path == nullptr || *path == '?' || *path == '#') return nullptr;
  // path[1] is checked first, so path[2] is never read past the terminator.
  if (skipDriveSeparator && IsAsciiLetter(path[1]) && path[2] == ':') return path + 1;
  return path;
}

// The '?' is searched from the path when there is one, else from the URL's start. The result
// points at the '?'.
const char* QueryStart(const char* url) {
  const char* path = PathStart(url, true);
  return strchr(path != nullptr ? path : url, '?');
}

// The last segment of the path before '?' or '#', or null when it is empty.
const char* FilenameStart(const char* url) {
  const char* path = PathStart(url, true);
  if (path == nullptr) return nullptr;
  std::string_view region(path, strcspn(path, "?#"));
  size_t slash = region.find_last_of("/\\");
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  if (start == region.size()) return nullptr;
  return path + start;
}

// From the query's '?' to the URL's last '#' (or the end).
std::string_view QueryText(const char* url) {
  // Includes the '?': "?a=1#x" gives "?a=1".
  const char* query = QueryStart(url);
  if (query == nullptr) return {};
  const char* hash = strrchr(query, '#');
  return {query, hash != nullptr ? static_cast<size_t>(hash - query) : strlen(query)};
}

// ---- queries ---------------------------------------------------------------------------------

struct QueryPair {
  // The name as split, before any merging.
  std::string name;
  std::string value;
  // Tells "a" from "a=", so that only the latter is written back with '='.
  bool hasValue;
};

// A later pair whose name matches an earlier one, ignoring case, replaces its value in place,
// keeping the first position and spelling. "?a=1&b=2" then "?A=3" gives "?a=3&b=2". Always true,
// so splitting goes on.
bool MergePair(void* user, char* name, int32_t, char* value, int32_t) {
  auto* pairs = static_cast<std::vector<QueryPair>*>(user);
  for (QueryPair& pair : *pairs) {
    if (String_CompareWithoutCase(pair.name.c_str(), name)) {
      pair.value = value != nullptr ? value : "";
      pair.hasValue = value != nullptr;
      return true;
    }
  }
  pairs->push_back({name, value != nullptr ? value : "", value != nullptr});
  return true;
}

// '?' opens the text and '&' joins the pairs; values are not re-encoded. The result is empty when
// neither query holds a pair.
std::string CombineQueryText(const char* queryA, const char* queryB) {
  std::vector<QueryPair> pairs;
  URL_SplitQuery(queryA, &pairs, MergePair);
  URL_SplitQuery(queryB, &pairs, MergePair);
  std::string combined;
  for (const QueryPair& pair : pairs) {
    combined += combined.empty() ? '?' : '&';
    combined += pair.name;
    if (pair.hasValue) combined += "=" + pair.value;
  }
  return combined;
}

struct ParamSearch {
  // The name looked for, compared without case.
  const char* name;
  std::string value;
  // Set even for a match without '=', whose value is then empty.
  bool found;
};

// Returning false at the first match stops the split, so the first occurrence wins, unlike
// MergePair.
bool MatchParam(void* user, char* name, int32_t, char* value, int32_t) {
  auto* search = static_cast<ParamSearch*>(user);
  if (!String_CompareWithoutCase(name, search->name)) return true;
  search->found = true;
  search->value = value != nullptr ? value : "";
  return false;
}

// Decodes name and value in place in the split buffers, since decoding never lengthens. A pair
// without '=' becomes a null-typed item, and a false result there stops the split.
bool AddPairToDictionary(void* dictionary, char* name, int32_t nameSize, char* value, int32_t valueSize) {
  URL_DecodeString(name, name, nameSize);
  void* item = nullptr;
  Dictionary_Add(dictionary, name, &item);
  if (value == nullptr) return Dictionary_ItemSetType(dictionary, item, kDictionaryTypeNull);
  URL_DecodeString(value, value, valueSize);
  Dictionary_ItemSetType(dictionary, item, kDictionaryTypeString);
  Dictionary_ItemSetString(dictionary, item, value);
  return true;
}

// ---- repair ----------------------------------------------------------------------------------

// Dot segments and ';' parameters of the path. The path ends at the first '?' or '#': a query
// and a fragment are not paths, and resolving ".." inside a fragment would eat the path before it.
void ResolveDotSegments(std::string* url) {
  const char* path = PathStart(url->c_str(), true);
  if (path == nullptr) return;
  std::string_view text(*url);
  size_t pathOffset = static_cast<size_t>(path - url->c_str());
  size_t restOffset = std::min(text.find_first_of("?#", pathOffset), text.size());
  // Text from ';' up to the query or fragment is left out of the result, because only text from
  // restOffset is appended after the path: "/a;v=1/b?x" becomes "/a?x".
  size_t regionEnd = std::min(text.find(';', pathOffset), restOffset);
  std::string_view region = text.substr(pathOffset, regionEnd - pathOffset);
  // For a drive path "C:/x/../y" the root is the '/' after "C:", so ".." cannot remove the drive.
  size_t root = region.find('/');
  std::string resolved(text.substr(0, pathOffset));
  if (root == std::string_view::npos) {
    resolved += region;
  } else {
    // ".." never climbs above the path's first '/'.
    resolved += region.substr(0, root + 1);
    std::vector<std::string_view> kept;
    size_t position = root + 1;
    std::string_view last;
    // Only segments followed by '/' are resolved; the final segment is copied as it stands.
    while (true) {
      size_t slash = region.find('/', position);
      if (slash == std::string_view::npos) {
        last = region.substr(position);
        break;
      }
      std::string_view segment = region.substr(position, slash - position);
      if (segment == "..") {
        // A ".." with nothing kept is dropped: "/../a/" becomes "/a/".
        if (!kept.empty()) kept.pop_back();
      } else if (segment != ".") {
        kept.push_back(region.substr(position, slash + 1 - position));
      }
      position = slash + 1;
    }
    for (std::string_view segment : kept) resolved += segment;
    resolved += last;
  }
  resolved += text.substr(restOffset);
  *url = std::move(resolved);
}

// URL_FixPath into a string that would fit a buffer of capacity bytes.
bool FixPathInto(const char* url, bool plusForSpace, int32_t capacity, std::string* out) {
  // capacity is the caller's buffer size, terminator included.
  out->clear();
  if (capacity < 1) return false;
  // A one-byte buffer or an empty URL is success with empty output.
  if (capacity == 1 || *url == 0) return true;
  // In a file URL the slashes after "file:" belong to the path ("file:///C:/x", "file://server"),
  // so collapsing waits for the first character after them.
  bool fileUrl = URL_CompareProtocol(url, "file");
  bool collapsing = !fileUrl;
  bool collapsingEnded = false;
  bool colonWritten = false;
  // The copy ends once fewer than 3 bytes remain, so long input is cut without failing.
  for (const char* in = url; *in != 0 && capacity - static_cast<int32_t>(out->size()) >= 3; ++in) {
    char c = *in;
    // From a '?' on nothing is collapsed, so query values keep their slashes. collapsingEnded also
    // keeps a file URL from turning collapsing on later.
    if (c == '?') {
      collapsing = false;
      collapsingEnded = true;
    }
    if (fileUrl && !collapsingEnded && !collapsing && colonWritten && c != '/') collapsing = true;
    char lastWritten = out->empty() ? 0 : out->back();
    // Spaces are replaced everywhere, the query included.
    if (c == ' ') {
      if (plusForSpace) {
        *out += '+';
      } else {
        // "%20" needs three bytes plus the terminator; when they don't fit, the call fails with
        // the partial text in out.
        if (capacity - static_cast<int32_t>(out->size()) < 4) return false;
        *out += "%20";
      }
      continue;
    }
    if (collapsing && c == '\\') {
      if (lastWritten != '/') *out += '/';
      continue;
    }
    if (collapsing && c == '/' && IsSlash(in[1]) && lastWritten != ':') {
      *out += '/';
      ++in;
      continue;
    }
    *out += c;
    if (c == ':') colonWritten = true;
  }
  // This only shortens the text, so it stays within capacity.
  ResolveDotSegments(out);
  return true;
}

// Only space, CR and LF are trimmed, and text made only of them becomes empty.
void TrimUrlEnds(std::string* text) {
  constexpr std::string_view kTrimmed = " \r\n";
  size_t end = text->find_last_not_of(kTrimmed);
  if (end == std::string::npos) {
    text->clear();
    return;
  }
  text->erase(end + 1);
  text->erase(0, text->find_first_not_of(kTrimmed));
}

bool FixInto(const char* url, bool plusForSpace, std::string* out) {
  out->clear();
  // An empty URL and, ignoring case, "javascript:" and "mailto:" URLs are refused, leaving out
  // empty.
  if (*url == 0) return false;
  if (String_CompareBeginningWithoutCase(url, "javascript:") || String_CompareBeginningWithoutCase(url, "mailto:"))
    return false;
  std::string fixed;
  if (strstr(url, "://") == nullptr) {
    int32_t port = PortOf(url);
    const char* scheme = URL_TranslatePort(port > 0 ? port : 80);
    fixed = *scheme != 0 ? scheme : kSchemeForUnknownPort;
    fixed += "://";
  }
  std::string path;
  // The prefix's length is taken from the capacity, so the whole text fits a work buffer.
  if (!FixPathInto(url, plusForSpace, kURLWorkBufferSize - static_cast<int32_t>(fixed.size()), &path)) return false;
  fixed += path;
  // FixPathInto has already replaced every space, so only CR and LF are left to trim.
  TrimUrlEnds(&fixed);
  if (fixed.empty()) return false;
  *out = std::move(fixed);
  return true;
}

// kURLWorkBufferSize - 1 characters leave room for a work buffer's terminator.
void CutToWorkBuffer(std::string* text) {
  if (text->size() > static_cast<size_t>(kURLWorkBufferSize - 1)) text->resize(kURLWorkBufferSize - 1);
}

// From the last '#' on, '#' included; empty when there is none.
std::string FragmentOf(const std::string& url) {
  size_t hash = url.rfind('#');
  return hash == std::string::npos ? std::string() : url.substr(hash);
}

bool JoinQueryInto(std::string* url, const char* query) {
  std::string work;
  if (!FixInto(url->c_str(), false, &work)) return false;
  std::string ownQuery(QueryText(work.c_str()));
  std::string fragment = FragmentOf(work);
  EditString(&work, URL_RemoveQuery);
  EditString(&work, URL_RemoveFragment);
  work += CombineQueryText(ownQuery.c_str(), query);
  work += fragment;
  CutToWorkBuffer(&work);
  *url = std::move(work);
  return true;
}

// Text after the leading '?' characters of a query.
std::string_view QueryBody(std::string_view query) {
  size_t start = query.find_first_not_of('?');
  return start == std::string_view::npos ? std::string_view() : query.substr(start);
}

void CutAtLastHash(std::string* text) {
  size_t hash = text->rfind('#');
  if (hash != std::string::npos) text->erase(hash);
}

bool JoinInto(const char* base, const char* reference, std::string* out) {
  out->clear();
  std::string target;
  bool baseFixed = FixInto(base, false, &target);
  std::string relative;
  // The reference is fixed only as a path, so no scheme is added and a relative reference stays
  // relative.
  FixPathInto(reference, false, kURLWorkBufferSize, &relative);
  // An absolute reference is returned even when the base cannot be fixed.
  if (strstr(reference, "://") != nullptr) {
    *out = std::move(relative);
    return true;
  }
  if (!baseFixed) return false;

  std::string query(QueryBody(QueryText(target.c_str())));
  CutAtLastHash(&query);
  std::string baseFragment = FragmentOf(target);
  EditString(&target, URL_RemoveQuery);
  CutAtLastHash(&target);

  std::string referenceFragment = FragmentOf(relative);
  const char* referenceQuery = QueryStart(relative.c_str());
  std::string_view referenceBody = referenceQuery != nullptr ? QueryBody(referenceQuery) : std::string_view();
  // A body that starts with '#' came from "?#frag" and has no pairs to add.
  if (!referenceBody.empty() && referenceBody[0] != '#') {
    if (!query.empty()) query += '&';
    query += referenceBody;
    CutAtLastHash(&query);
  }
  EditString(&relative, URL_RemoveQuery);
  CutAtLastHash(&relative);

  if (!relative.empty()) {
    const char* path = PathStart(target.c_str(), false);
    if (IsSlash(relative[0])) {
      if (path != nullptr) target.erase(static_cast<size_t>(path - target.c_str()));
    } else if (path == nullptr) {
      // A base without a path ("http://h") has the root as its directory; without the '/' the
      // reference would run into the host name.
      target += '/';
    } else {
      EditString(&target, URL_RemoveFilename);
    }
    target += relative;
  }
  if (!query.empty()) JoinQueryInto(&target, query.c_str());
  // The reference's fragment wins; the base's is used only when the reference has none.
  target += !referenceFragment.empty() ? referenceFragment : baseFragment;
  CutToWorkBuffer(&target);
  // This last fix resolves the ".." a relative reference brought and collapses doubled slashes.
  return FixInto(target.c_str(), false, out);
}

// ---- encoding --------------------------------------------------------------------------------

bool EncodeInto(const char* text, int32_t length, char* out, int32_t size, bool encodeEveryQuestionMark,
                const char* safe) {
  // Returns true even when output was cut.
  if (size <= 0) return true;
  // Without encodeEveryQuestionMark the first '?' passes as a query start and later ones are
  // escaped: "a?b?c" becomes "a?b%3Fc".
  bool keepQuestionMark = !encodeEveryQuestionMark;
  int32_t written = 0;
  for (int32_t index = 0; index < length; ++index) {
    char c = text[index];
    // strchr also finds the terminator, so without the c != 0 test a NUL byte would count as safe.
    // With it, NUL becomes "%00".
    bool copied = IsAsciiLetter(c) || IsAsciiDigit(c) || (c != 0 && strchr(safe, c) != nullptr);
    if (!copied && c == '?' && keepQuestionMark) {
      keepQuestionMark = false;
      copied = true;
    }
    // A piece is written only with room for its terminator, so an escape never runs past the end.
    if (copied) {
      // The loop breaks rather than skips, so the rest of the text is dropped. An escape needs 3
      // bytes plus the terminator.
      if (size - written < 2) break;
      out[written++] = c;
    } else {
      if (size - written < 4) break;
      // The unsigned byte indexes the digit table correctly for bytes 0x80 and up: 0xC3 gives
      // "%C3".
      auto byte = static_cast<uint8_t>(c);
      out[written++] = '%';
      out[written++] = kUpperHexDigits[byte >> 4];
      out[written++] = kUpperHexDigits[byte & 0xF];
    }
  }
  out[written] = 0;
  return true;
}

// ---- expander --------------------------------------------------------------------------------

// The named part of url for UrlParse; unknown parts give the empty text.
std::string ParsePartText(std::string_view part, const char* url) {
  // Part names are compared without case.
  auto is = [part](std::string_view candidate) { return EqualWithoutCase(part, candidate); };
  const char* found = nullptr;
  // Every part copied here is a piece of url, so url's length plus one holds it.
  std::string text(strlen(url) + 1, '\0');
  auto copied = [&text](bool (*parse)(const char*, char*, int32_t), const char* from) {
    parse(from, text.data(), static_cast<int32_t>(text.size()));
    return std::string(text.c_str());
  };
  if (is("protocol")) return copied(URL_ParseProtocol, url);
  if (is("username")) return copied(URL_ParseUsername, url);
  if (is("password")) return copied(URL_ParsePassword, url);
  if (is("domain")) return copied(URL_ParseDomain, url);
  if (is("host")) return copied(URL_ParseHost, url);
  if (is("hostWithoutPort")) return copied(URL_ParseHostWithoutPort, url);
  if (is("path")) return copied(URL_ParsePath, url);
  // This part and queryWithFragment give the rest of the URL from where the part starts.
  if (is("pathWithQuery")) return URL_ParsePathPtr(url, &found) ? found : "";
  if (is("pathWithoutFilename")) return copied(URL_ParsePathWithoutFilename, url);
  if (is("filename")) return copied(URL_ParseFilename, url);
  if (is("queryWithFragment")) return URL_ParseQueryPtr(url, &found) ? found : "";
  if (is("query")) return copied(URL_ParseQuery, url);
  if (is("fragment")) return copied(URL_ParseFragment, url);
  // "0" when there is neither an explicit port nor a known scheme.
  if (is("port")) return std::to_string(PortOf(url));
  bool (*edit)(char*) = is("urlWithoutQuery")      ? URL_RemoveQuery
                        : is("urlWithoutFragment") ? URL_RemoveFragment
                        : is("urlWithoutFilename") ? URL_RemoveFilename
                                                   : nullptr;
  if (edit != nullptr) {
    std::string edited(url);
    EditString(&edited, edit);
    return edited;
  }
  if (part.size() > 6 && EqualWithoutCase(part.substr(0, 5), "query") && part[5] == '=') {
    ParamSearch search{nullptr, {}, false};
    std::string name(part.substr(6));
    // name lives to the end of this block, which covers the split.
    search.name = name.c_str();
    std::string query(QueryText(url));
    URL_SplitQuery(query.c_str(), &search, MatchParam);
    return search.value;
  }
  return {};
}

// Tells the keys this expander answers, so URL_ExpandKey can return false for any other key.
bool IsUrlKey(const char* name) {
  for (const char* key : {"UrlParse", "UrlDecode", "UrlEncode", "UrlQueryEncode", "UrlFix", "UrlJoin"}) {
    if (String_CompareWithoutCase(name, key)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locating parts
// ---------------------------------------------------------------------------------------------

bool URL_ParseHostPtr(const char* url, const char** host) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(host);
  HostStart found = FindHostStart(url);
  *host = *url == '/' ? url + strlen(url) : found.start;
  return found.scheme;
}

bool URL_ParseProtocol(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  std::string_view scheme = SchemeText(url);
  return PublishPart(scheme.data(), scheme.data() + scheme.size(), out, size);
}

bool URL_ParseUsername(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  const char* separator = strstr(url, "://");
  const char* start = separator != nullptr ? separator + 3 : url;
  const char* at = strpbrk(start, "@/");
  if (at == nullptr || *at != '@') return PublishPart(nullptr, nullptr, out, size);
  return PublishPart(start, start + strcspn(start, ":@/"), out, size);
}

bool URL_ParsePassword(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  const char* separator = strstr(url, "://");
  const char* start = separator != nullptr ? separator + 3 : url;
  const char* colon = strpbrk(start, ":@/");
  const char* at = colon != nullptr && *colon == ':' ? strpbrk(colon + 1, "@/") : nullptr;
  if (at == nullptr || *at != '@') return PublishPart(nullptr, nullptr, out, size);
  return PublishPart(colon + 1, at, out, size);
}

bool URL_ParseHost(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  std::string_view host = HostText(url, "/\\");
  Publish(host, out, size);
  return !host.empty();
}

bool URL_ParseHostWithoutPort(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  std::string_view host = HostText(url, ":/\\");
  Publish(host, out, size);
  return !host.empty();
}

bool URL_ParseHostWithPort(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  // The host is cut to the host buffer before the port is added.
  std::string host(HostText(url, ":/\\").substr(0, kURLHostBufferSize - 1));
  int32_t port = PortOf(url);
  if (!host.empty() && port > 0) host += ":" + std::to_string(port);
  Publish(host, out, size);
  return !host.empty();
}

bool URL_ParseHostPort(const char* url, int32_t* port) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(port);
  *port = ExplicitPort(url);
  return *port > 0;
}

bool URL_ParsePort(const char* url, int32_t* port) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(port);
  *port = PortOf(url);
  return *port > 0;
}

bool URL_ParseDomainPtr(const char* url, const char** domain) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(domain);
  // With no host the pointer is the terminator and the result false.
  std::string_view text = DomainText(url);
  *domain = text.empty() ? url + strlen(url) : text.data();
  return !text.empty();
}

bool URL_ParseDomain(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  std::string_view text = DomainText(url);
  Publish(text, out, size);
  return !text.empty();
}

bool URL_ParsePathPtr(const char* url, const char** path) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(path);
  *path = PathStart(url, true);
  return *path != nullptr;
}

bool URL_ParsePath(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  const char* path = PathStart(url, true);
  return PublishPart(path, path != nullptr ? path + strcspn(path, "?#") : nullptr, out, size);
}

bool URL_ParsePathWithoutFilename(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  // The path without its query: a '/' inside "?next=/a" is no directory.
  const char* path = PathStart(url, true);
  if (path == nullptr) return PublishPart(nullptr, nullptr, out, size);
  std::string_view region(path, strcspn(path, "?#"));
  size_t slash = region.find_last_of("/\\");
  return PublishPart(path, path + (slash == std::string_view::npos ? 0 : slash + 1), out, size);
}

bool URL_ParseFilenamePtr(const char* url, const char** filename) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(filename);
  *filename = FilenameStart(url);
  return *filename != nullptr;
}

bool URL_ParseFilename(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  const char* start = FilenameStart(url);
  if (start == nullptr) return PublishPart(nullptr, nullptr, out, size);
  std::string filename(start);
  // The copy still holds the query and fragment: "b.html?x#y" becomes "b.html#y", then "b.html".
  EditString(&filename, URL_RemoveQuery);
  CutAtLastHash(&filename);
  Publish(filename, out, size);
  return true;
}

bool URL_ParseQueryPtr(const char* url, const char** query) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(query);
  *query = QueryStart(url);
  return *query != nullptr;
}

bool URL_ParseQuery(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  std::string_view query = QueryText(url);
  // The '?' is included, so a bare "?" is present and gives "?".
  return PublishPart(query.data(), query.data() + query.size(), out, size);
}

bool URL_ParseQueryParam(const char* url, const char* name, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  // The first pair named like name, ignoring case, gives the value, not decoded. A name without
  // '=' gives "" and true.
  ParamSearch search{name, {}, false};
  std::string query(QueryText(url));
  URL_SplitQuery(query.c_str(), &search, MatchParam);
  Publish(search.value, out, size);
  return search.found;
}

bool URL_ParseFragmentPtr(const char* url, const char** fragment) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(fragment);
  *fragment = strrchr(url, '#');
  return *fragment != nullptr;
}

bool URL_ParseFragment(const char* url, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  const char* fragment = strrchr(url, '#');
  return PublishPart(fragment, fragment != nullptr ? fragment + strlen(fragment) : nullptr, out, size);
}

// ---------------------------------------------------------------------------------------------
// Predicates and comparisons
// ---------------------------------------------------------------------------------------------

bool URL_IsLocalhost(const char* url) {
  Debug_CheckPointer(url);
  char host[kURLHostBufferSize];
  URL_ParseHostWithoutPort(url, host, sizeof host);
  return strcmp(host, "127.0.0.1") == 0 || String_CompareWithoutCase(host, "localhost");
}

bool URL_IsDynamic(const char* url) {
  Debug_CheckPointer(url);
  std::string_view beforeFragment(url, strcspn(url, "#"));
  return beforeFragment.find_first_of("?&=") != std::string_view::npos;
}

bool URL_IsRelative(const char* url) {
  Debug_CheckPointer(url);
  const char* separator = strstr(url, "://");
  if (separator == nullptr) return true;
  const char* question = strchr(url, '?');
  return question != nullptr && question < separator;
}

bool URL_IsDefaultPort(const char* url) {
  Debug_CheckPointer(url);
  int32_t explicitPort = ExplicitPort(url);
  // No explicit port means the default is used.
  if (explicitPort == 0) return true;
  std::string_view scheme = SchemeText(url);
  int32_t defaultPort = scheme.data() != nullptr ? DefaultPortOf(scheme) : 0;
  return defaultPort != 0 && explicitPort == defaultPort;
}

bool URL_CompareProtocol(const char* url, const char* scheme) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(scheme);
  auto length = static_cast<int32_t>(strlen(scheme));
  return String_CompareLengthWithoutCase(url, scheme, length) && strncmp(url + length, "://", 3) == 0;
}

bool URL_CompareHosts(const char* url1, const char* url2) {
  Debug_CheckPointer(url1);
  Debug_CheckPointer(url2);
  return EqualWithoutCase(HostText(url1, "/\\"), HostText(url2, "/\\"));
}

bool URL_CompareHostsWithoutPort(const char* url1, const char* url2) {
  Debug_CheckPointer(url1);
  Debug_CheckPointer(url2);
  return EqualWithoutCase(HostText(url1, ":/\\"), HostText(url2, ":/\\"));
}

bool URL_CompareDomains(const char* url1, const char* url2) {
  Debug_CheckPointer(url1);
  Debug_CheckPointer(url2);
  char domain1[kURLHostBufferSize];
  char domain2[kURLHostBufferSize];
  // Only the last two labels count, so "x.co.uk" and "y.co.uk" compare equal. Domains longer than
  // the buffer are cut.
  URL_ParseDomain(url1, domain1, sizeof domain1);
  URL_ParseDomain(url2, domain2, sizeof domain2);
  return String_CompareWithoutCase(domain1, domain2);
}

// Unlike URL_CompareDomains, this uses the public-suffix list: "a.example.co.uk" matches
// "b.example.co.uk", but "x.co.uk" differs from "y.co.uk". An empty host never matches, and
// address literals must be equal.
bool URL_CompareRegistrableDomains(const char* url1, const char* url2) {
  Debug_CheckPointer(url1);
  Debug_CheckPointer(url2);
  std::string host1 = MachineHost(url1);
  std::string host2 = MachineHost(url2);
  if (host1.empty() || host2.empty()) return false;
  if (IsAddressLiteral(host1) || IsAddressLiteral(host2)) return host1 == host2;
  const psl_ctx_t* list = PublicSuffixList();
  const char* domain1 = list != nullptr ? psl_registrable_domain(list, host1.c_str()) : nullptr;
  const char* domain2 = list != nullptr ? psl_registrable_domain(list, host2.c_str()) : nullptr;
  // A host that is a public suffix itself, or a single label, is its own owner.
  if (domain1 == nullptr || domain2 == nullptr) return host1 == host2;
  return strcmp(domain1, domain2) == 0;
}

int32_t URL_TranslatePortString(const char* scheme) {
  Debug_CheckPointer(scheme);
  // "HTTPS" gives 443 and an unknown scheme 0.
  return DefaultPortOf(scheme);
}

const char* URL_TranslatePort(int32_t port) {
  for (const URLPortString& row : URL_PortStringTable) {
    if (row.port == port) return row.scheme;
  }
  // Port 0 and unknown ports give the empty scheme of row 0.
  return URL_PortStringTable[0].scheme;
}

// ---------------------------------------------------------------------------------------------
// Editing
// ---------------------------------------------------------------------------------------------

bool URL_RemoveQuery(char* url) {
  Debug_CheckPointer(url);
  const char* found = QueryStart(url);
  if (found == nullptr) return false;
  char* query = url + (found - url);
  const char* hash = strrchr(query, '#');
  if (hash != nullptr) {
    memmove(query, hash, strlen(hash) + 1);
  } else {
    *query = 0;
  }
  return true;
}

bool URL_RemoveFragment(char* url) {
  Debug_CheckPointer(url);
  char* hash = strrchr(url, '#');
  // Cuts at the last '#'.
  if (hash == nullptr) return false;
  *hash = 0;
  return true;
}

bool URL_RemoveFilename(char* url) {
  Debug_CheckPointer(url);
  const char* found = FilenameStart(url);
  if (found == nullptr) return false;
  char* filename = url + (found - url);
  const char* rest = filename + strcspn(filename, "?#");
  memmove(filename, rest, strlen(rest) + 1);
  return true;
}

bool URL_RemoveProtocol(char* url) {
  Debug_CheckPointer(url);
  const char* separator = strstr(url, "://");
  if (separator != nullptr) memmove(url, separator + 3, strlen(separator + 3) + 1);
  return true;
}

bool URL_FixRelativePath(char* url, int32_t size) {
  Debug_CheckPointer(url);
  if (size < 1) return false;
  // strnlen keeps the read within size bytes. Only dot segments and ';' parameters are treated;
  // slashes are not collapsed.
  std::string text(url, strnlen(url, static_cast<size_t>(size)));
  ResolveDotSegments(&text);
  Publish(text, url, size);
  return true;
}

bool URL_FixPath(const char* url, bool plusForSpace, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  std::string fixed;
  // On failure out still receives the partial text.
  bool result = FixPathInto(url, plusForSpace, size, &fixed);
  Publish(fixed, out, size);
  return result;
}

bool URL_Fix(const char* url, bool plusForSpace, char* out, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(out);
  std::string fixed;
  bool result = FixInto(url, plusForSpace, &fixed);
  Publish(fixed, out, size);
  return result;
}

bool URL_Join(const char* base, const char* reference, char* out, int32_t size) {
  Debug_CheckPointer(base);
  Debug_CheckPointer(reference);
  Debug_CheckPointer(out);
  std::string joined;
  // On failure out receives the empty text.
  bool result = JoinInto(base, reference, &joined);
  Publish(joined, out, size);
  return result;
}

bool URL_JoinQuery(char* url, int32_t size, const char* query) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(query);
  std::string text(url);
  // On failure url is left unchanged.
  if (!JoinQueryInto(&text, query)) return false;
  Publish(text, url, size);
  return true;
}

bool URL_AppendQuery(char* url, int32_t size, const char* text) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(text);
  std::string fixed;
  if (!FixInto(url, false, &fixed)) return false;
  if (*text != 0) {
    if (*text == '&') ++text;
    if (*text != '?') fixed += '?';
    fixed += text;
  }
  Publish(fixed, url, size);
  return true;
}

bool URL_CombineQueries(const char* queryA, const char* queryB, char* out, int32_t size) {
  Debug_CheckPointer(queryA);
  Debug_CheckPointer(queryB);
  Debug_CheckPointer(out);
  // Always true; the output is empty when neither query holds a pair.
  Publish(CombineQueryText(queryA, queryB), out, size);
  return true;
}

bool URL_SplitQuery(const char* query, void* user, URLSplitQueryCallback callback) {
  Debug_CheckPointer(query);
  Debug_CheckPointer(callback);
  // Both buffers are reused for each pair. Callbacks may edit them in place within the size they
  // are given, and longer names and values are cut.
  std::vector<char> name(kURLWorkBufferSize);
  std::vector<char> value(kURLWorkBufferSize);
  const char* cursor = query;
  while (true) {
    // Spaces, '&' and '?' between pairs are skipped, which also drops a query's leading '?'.
    cursor += strspn(cursor, " &?");
    std::string_view pair(cursor, strcspn(cursor, "&"));
    size_t equals = pair.find('=');
    std::string_view nameText = pair.substr(0, equals);
    // An empty name ends the split, so in "a=1&=2&b=3" the pair b is never reported.
    if (nameText.empty()) return true;
    Publish(nameText, name.data(), kURLWorkBufferSize);
    bool hasValue = equals != std::string_view::npos;
    if (hasValue) {
      std::string_view valueText = pair.substr(equals + 1);
      // Leading '=' and spaces of a value are skipped: "a==1" and "a= 1" both give "1".
      valueText.remove_prefix(std::min(valueText.size(), valueText.find_first_not_of("= ")));
      Publish(valueText, value.data(), kURLWorkBufferSize);
      // Only the value is cut at a '#'; a name keeps it.
      char* hash = strrchr(value.data(), '#');
      if (hash != nullptr) *hash = 0;
    }
    // A false from the callback stops the split and becomes the result.
    if (!callback(user, name.data(), kURLWorkBufferSize, hasValue ? value.data() : nullptr,
                  hasValue ? kURLWorkBufferSize : 0))
      return false;
    cursor += pair.size();
  }
}

bool URL_SplitQueryToDictionary(const char* query, void* dictionary) {
  Debug_CheckPointer(query);
  Debug_CheckPointer(dictionary);
  // Names and values are percent-decoded before they are stored.
  return URL_SplitQuery(query, dictionary, AddPairToDictionary);
}

// ---------------------------------------------------------------------------------------------
// Encoding and addresses
// ---------------------------------------------------------------------------------------------

bool URL_Encode(const char* text, int32_t length, char* out, int32_t size, bool encodeEveryQuestionMark,
                const char* safe) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  // length bytes are read, NULs included.
  return EncodeInto(text, length, out, size, encodeEveryQuestionMark, safe != nullptr ? safe : kDefaultSafe);
}

bool URL_EncodeString(const char* text, char* out, int32_t size) {
  Debug_CheckPointer(text);
  // Every '?' is escaped: "a b?c" becomes "a%20b%3Fc".
  return URL_Encode(text, static_cast<int32_t>(strlen(text)), out, size, true, nullptr);
}

bool URL_EncodeUri(const char* text, char* out, int32_t size) {
  Debug_CheckPointer(text);
  // The first '?' is kept: "/p?a b" becomes "/p?a%20b".
  return URL_Encode(text, static_cast<int32_t>(strlen(text)), out, size, false, nullptr);
}

bool URL_EncodeRFC3986(const char* text, char* out, int32_t size) {
  Debug_CheckPointer(text);
  return URL_Encode(text, static_cast<int32_t>(strlen(text)), out, size, true, kRfc3986Safe);
}

bool URL_Decode(const char* text, int32_t length, char* out, int32_t size) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  if (size <= 0) return true;
  // Decoding never lengthens the text, so writing behind the reading position is safe in place.
  int32_t written = 0;
  for (int32_t index = 0; index < length && written < size - 1; ++index) {
    // Both digits must lie within length: "%41%2" becomes "A%2". '+' is never turned into a space.
    int high = text[index] == '%' && index + 2 < length ? HexValue(text[index + 1]) : -1;
    int low = high >= 0 ? HexValue(text[index + 2]) : -1;
    if (low >= 0) {
      out[written++] = static_cast<char>(high * 16 + low);
      index += 2;
    } else {
      out[written++] = text[index];
    }
  }
  out[written] = 0;
  return true;
}

bool URL_DecodeString(const char* text, char* out, int32_t size) {
  Debug_CheckPointer(text);
  return URL_Decode(text, static_cast<int32_t>(strlen(text)), out, size);
}

bool URL_ConvertToIP(const char* url, uint32_t* address, uint16_t* port) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(address);
  Debug_CheckPointer(port);
  *address = 0;
  *port = 0;
  const char* host = nullptr;
  // False unless the URL has "://". The host text, port included, runs up to the first slash.
  if (!URL_ParseHostPtr(url, &host)) return false;
  char hostText[kURLHostBufferSize];
  Publish(std::string_view(host, strcspn(host, "/\\")), hostText, sizeof hostText);
  return String_ConvertToIP(hostText, address, port);
}

bool URL_ConvertFromIP(uint32_t address, uint16_t port, const char* scheme, char* out, int32_t size) {
  Debug_CheckPointer(out);
  std::string text;
  if (scheme != nullptr) text = std::string(scheme) + "://";
  char dotted[32];
  String_ConvertFromIP(address, port, dotted, sizeof dotted);
  text += dotted;
  // A trailing '/' always follows the address.
  text += '/';
  Publish(text, out, size);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Expander
// ---------------------------------------------------------------------------------------------

bool URL_ExpandKey(void* user, const char* name, const char* argument, char* output, int32_t size) {
  (void)user;
  Debug_CheckPointer(name);
  Debug_CheckPointer(output);
  // For a null argument or a key this expander does not own, the result is false and output
  // untouched. Otherwise the result is true, even for a malformed argument.
  if (argument == nullptr || !IsUrlKey(name)) return false;
  auto is = [name](const char* key) { return String_CompareWithoutCase(name, key); };
  // Cleared first, so an argument without ',' expands to "".
  if (size > 0) output[0] = 0;
  auto length = static_cast<int32_t>(strlen(argument));
  const char* comma = strchr(argument, ',');
  if (is("UrlParse")) {
    // The URL is everything after the first ',', so it may hold commas itself.
    if (comma != nullptr) {
      std::string_view part(argument, static_cast<size_t>(comma - argument));
      Publish(ParsePartText(part, comma + 1), output, size);
    }
  } else if (is("UrlDecode")) {
    URL_Decode(argument, length, output, size);
  } else if (is("UrlEncode")) {
    URL_Encode(argument, length, output, size, true, nullptr);
  } else if (is("UrlQueryEncode")) {
    URL_Encode(argument, length, output, size, true, kRfc3986Safe);
  } else if (is("UrlFix")) {
    URL_Fix(argument, false, output, size);
  } else if (is("UrlJoin")) {
    if (comma != nullptr) {
      std::string base(argument, static_cast<size_t>(comma - argument));
      URL_Join(base.c_str(), comma + 1, output, size);
    }
  }
  return true;
}
