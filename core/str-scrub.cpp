// Credentials in text: the one rule for names that carry secrets, and URLs shown without their user
// information and credential query values, for every log line, event and dump that holds a URL.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/str.h"

namespace {

// Where a URL inside a longer text (a command line, a log line, a list of mirrors) ends.
constexpr std::string_view kUrlEnd = " \t\r\n\"'<>";
// Where the authority ends, as libcurl ends it.
constexpr std::string_view kAuthorityEnd = "/\\?#";
// What may stand right before a scheme-relative reference ("//user:pw@host/"): the start of a
// word, a value or an item of a list. Anything else before "//" is a path ("/usr//lib").
constexpr std::string_view kReferenceStart = " \t\r\n\"'<>(=,;|[";
// The separators of query and fragment parameters.
constexpr std::string_view kParameterSeparators = "&;";
// Where the credentials of an "Authorization:" value written out in text end.
constexpr std::string_view kAuthorizationEnd = "\r\n\"'<>";
constexpr std::string_view kAuthorizationName = "authorization";

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// "auth" as a word of its own ("auth", "x-auth", "auth_code", "oauth_signature"): "authenticate" and
// "author" name switches and people, not secrets.
bool HoldsAuthWord(std::string_view lower) {
  for (size_t at = lower.find("auth"); at != std::string_view::npos; at = lower.find("auth", at + 1)) {
    size_t after = at + 4;
    if (after == lower.size() || !std::isalpha(static_cast<unsigned char>(lower[after]))) return true;
  }
  return false;
}

// The two words, side by side or joined by "_" or "-".
bool HoldsJoinedWords(std::string_view lower, std::string_view first, std::string_view second) {
  for (size_t at = lower.find(first); at != std::string_view::npos; at = lower.find(first, at + 1)) {
    size_t next = at + first.size();
    if (next < lower.size() && (lower[next] == '_' || lower[next] == '-')) next++;
    if (lower.substr(next, second.size()) == second) return true;
  }
  return false;
}

bool IsCredentialLower(std::string_view lower) {
  for (std::string_view exact : {"headers", "username", "privatekey", "pass", "pw"}) {
    if (lower == exact) return true;
  }
  // "authorization" and "cookie" also as parts, so "Proxy-Authorization" and "Set-Cookie" count.
  for (std::string_view part :
       {"password", "passwd", "pwd", "secret", "token", "credential", "authorization", "cookie"}) {
    if (lower.find(part) != std::string_view::npos) return true;
  }
  // API keys and session ids, however their words are joined ("apiKey", "api_key", "X-Api-Key",
  // "sessionId", "session_id"); "key" alone names a pair's name and "session" a time span.
  return HoldsJoinedWords(lower, "api", "key") || HoldsJoinedWords(lower, "session", "id") || HoldsAuthWord(lower);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A parameter's name as a server reads it, in lower case: "%74oken" and "Token" are "token".
std::string DecodedLowerName(std::string_view name) {
  std::string decoded;
  decoded.reserve(name.size());
  for (size_t at = 0; at < name.size(); at++) {
    int high = at + 2 < name.size() && name[at] == '%' ? HexValue(name[at + 1]) : -1;
    int low = high >= 0 ? HexValue(name[at + 2]) : -1;
    char c = name[at];
    if (low >= 0) {
      c = static_cast<char>(high * 16 + low);
      at += 2;
    }
    decoded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return decoded;
}

// A query names API keys as "key", "apikey", "api_key", and signed or session addresses carry
// "sig", "signature" or "session"; a dictionary's "key" is the name of a task's key/value pair, so
// only the query side takes this wider rule.
bool IsQueryCredential(std::string_view name) {
  std::string lower = DecodedLowerName(name);
  if (lower == "sig" || lower == "session") return true;
  return lower.find("key") != std::string::npos || lower.find("signature") != std::string::npos ||
         IsCredentialLower(lower);
}

// URLs nest (a query value or a path may hold another); past this depth the rest of a text is not
// shown at all, so that a hostile text of "a://a://..." costs neither the stack nor a secret.
constexpr int kMaxUrlDepth = 8;
constexpr std::string_view kCutText = "[...]";

void AppendScrubbedUrlsAt(std::string* out, std::string_view text, int depth);

// Where the authority of the next URL of the text starts (just past its "//"): after a scheme
// ("http://") or where a scheme-relative reference may start; npos when the text holds none.
size_t FindAuthority(std::string_view text) {
  for (size_t slashes = text.find("//"); slashes != std::string_view::npos; slashes = text.find("//", slashes + 1)) {
    if (slashes == 0 || text[slashes - 1] == ':' || kReferenceStart.find(text[slashes - 1]) != std::string_view::npos)
      return slashes + 2;
  }
  return std::string_view::npos;
}

// Where the URL whose authority starts at `authority` ends: at a blank or a quote, or where a second
// URL starts inside what would be its authority ("direct://,http://u:pw@proxy:3128",
// "http://h1:80;https://h2/"), which libcurl would otherwise read as one user information.
size_t UrlEnd(std::string_view text, size_t authority) {
  size_t end = std::min(text.find_first_of(kUrlEnd, authority), text.size());
  size_t authorityEnd = std::min(text.find_first_of(kAuthorityEnd, authority), end);
  if (authorityEnd == authority || authorityEnd + 1 >= end || text[authorityEnd] != '/' ||
      text[authorityEnd + 1] != '/')
    return end;
  char before = text[authorityEnd - 1];
  if (kReferenceStart.find(before) != std::string_view::npos) return authorityEnd;
  if (before != ':') return end;
  size_t colon = authorityEnd - 1;
  size_t scheme = colon;
  while (scheme > authority && IsSchemeChar(text[scheme - 1])) scheme--;
  while (scheme < colon && !std::isalpha(static_cast<unsigned char>(text[scheme]))) scheme++;
  return scheme < colon ? scheme : end;
}

// Query or fragment parameters without the credential ones; parameters that lose nothing are kept
// byte for byte, each with the separator it had. A fragment's parts without "=" are no parameters
// ("#section-4", "#http://...") and are only scrubbed for URLs.
void AppendScrubbedParameters(std::string* out, char leader, std::string_view parameters, int depth) {
  size_t start = out->size();
  *out += leader;
  bool removed = false;
  bool first = true;
  char separator = 0;
  for (;;) {
    size_t end = parameters.find_first_of(kParameterSeparators);
    std::string_view part = parameters.substr(0, end);
    size_t equals = part.find('=');
    bool credential = (leader == '?' || equals != std::string_view::npos) && IsQueryCredential(part.substr(0, equals));
    if (credential) {
      removed = true;
    } else {
      if (!first) *out += separator != 0 ? separator : '&';
      // A value may itself be a URL ("?next=http://user:pw@host/").
      AppendScrubbedUrlsAt(out, part, depth);
      first = false;
    }
    if (end == std::string_view::npos) break;
    separator = parameters[end];
    parameters.remove_prefix(end + 1);
  }
  // Nothing left of parameters that had something: no leader either.
  if (removed && first) out->resize(start);
}

// What follows a URL's authority: its path, query and fragment.
void AppendScrubbedPathAndQuery(std::string* out, std::string_view rest, int depth) {
  size_t fragment = rest.find('#');
  size_t question = rest.substr(0, fragment).find('?');
  AppendScrubbedUrlsAt(out, rest.substr(0, std::min(question, fragment)), depth);
  if (question != std::string_view::npos)
    AppendScrubbedParameters(out, '?', rest.substr(question + 1, fragment - std::min(fragment, question + 1)), depth);
  if (fragment != std::string_view::npos) AppendScrubbedParameters(out, '#', rest.substr(fragment + 1), depth);
}

// One URL from its authority to its end.
void AppendScrubbedUrl(std::string* out, std::string_view url, int depth) {
  size_t authorityEnd = std::min(url.find_first_of(kAuthorityEnd), url.size());
  std::string_view authority = url.substr(0, authorityEnd);
  size_t at = authority.rfind('@');
  *out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  AppendScrubbedPathAndQuery(out, url.substr(authorityEnd), depth);
}

void AppendScrubbedUrlsAt(std::string* out, std::string_view text, int depth) {
  for (size_t authority = FindAuthority(text); authority != std::string_view::npos; authority = FindAuthority(text)) {
    if (depth >= kMaxUrlDepth) {
      *out += kCutText;
      return;
    }
    size_t end = UrlEnd(text, authority);
    *out += text.substr(0, authority);
    AppendScrubbedUrl(out, text.substr(authority, end - authority), depth + 1);
    text.remove_prefix(end);
  }
  *out += text;
}

// Where the word "authorization" stands in any case. Every line of the log is searched for it, so
// the search skips ahead by the last byte of each window (Horspool) and folds case with a bit
// rather than through the locale: for a letter, c | 0x20 is the letter only for its two cases.
struct WordSkips {
  uint8_t skip[256];
};

constexpr WordSkips MakeAuthorizationSkips() {
  WordSkips table{};
  for (uint8_t& skip : table.skip) skip = static_cast<uint8_t>(kAuthorizationName.size());
  for (size_t index = 0; index + 1 < kAuthorizationName.size(); index++) {
    auto distance = static_cast<uint8_t>(kAuthorizationName.size() - 1 - index);
    table.skip[static_cast<uint8_t>(kAuthorizationName[index])] = distance;
    table.skip[static_cast<uint8_t>(kAuthorizationName[index] - 0x20)] = distance;
  }
  return table;
}

constexpr WordSkips kAuthorizationSkips = MakeAuthorizationSkips();

size_t FindAuthorizationName(std::string_view text, size_t from) {
  const size_t length = kAuthorizationName.size();
  for (size_t at = from; at + length <= text.size();) {
    char last = text[at + length - 1];
    if ((last | 0x20) == kAuthorizationName[length - 1]) {
      size_t index = 0;
      while (index + 1 < length && (text[at + index] | 0x20) == kAuthorizationName[index]) index++;
      if (index + 1 == length) return at;
    }
    at += kAuthorizationSkips.skip[static_cast<uint8_t>(last)];
  }
  return std::string_view::npos;
}

// "Authorization: Bearer T", "Proxy-Authorization: Basic T", "authorization=T" written out in a
// text: the scheme stays, its credentials go. Only a name followed by ":" or "=" counts, so
// "Authorization failed" stays as it is.
std::string MaskedAuthorizationValues(std::string_view text) {
  std::string masked;
  size_t copied = 0;
  for (size_t name = FindAuthorizationName(text, 0); name != std::string_view::npos;
       name = FindAuthorizationName(text, name + 1)) {
    size_t at = name + kAuthorizationName.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '"' || text[at] == '\'')) at++;
    if (at == text.size() || (text[at] != ':' && text[at] != '=')) continue;
    at++;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '"' || text[at] == '\'')) at++;
    size_t end = std::min(text.find_first_of(kAuthorizationEnd, at), text.size());
    size_t scheme = at;
    while (scheme < end && (std::isalnum(static_cast<unsigned char>(text[scheme])) || text[scheme] == '-')) scheme++;
    // A scheme word followed by its credentials keeps the word; a bare value goes whole.
    size_t credentials = scheme < end && scheme > at && text[scheme] == ' ' ? scheme + 1 : at;
    if (credentials == end) continue;
    masked += text.substr(copied, credentials - copied);
    masked += kStringHiddenValue;
    copied = end;
    name = end - 1;
  }
  if (copied == 0) return std::string(text);
  masked += text.substr(copied);
  return masked;
}

bool MayHoldAuthorization(std::string_view text) {
  return FindAuthorizationName(text, 0) != std::string_view::npos;
}

void AppendScrubbedText(std::string* out, std::string_view text) {
  if (!MayHoldAuthorization(text)) {
    AppendScrubbedUrlsAt(out, text, 0);
    return;
  }
  std::string masked = MaskedAuthorizationValues(text);
  AppendScrubbedUrlsAt(out, masked, 0);
}

}  // namespace

bool String_IsCredentialName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  return IsCredentialLower(Lower(name));
}

void String_AppendScrubbedUrls(std::string* out, std::string_view text) { AppendScrubbedText(out, text); }

std::string String_ScrubbedUrls(std::string_view text) {
  std::string scrubbed;
  scrubbed.reserve(text.size());
  AppendScrubbedText(&scrubbed, text);
  return scrubbed;
}

bool String_MayHoldCredentials(std::string_view text) {
  return text.find("//") != std::string_view::npos || MayHoldAuthorization(text);
}

void String_AppendScrubbedRequestTarget(std::string* out, std::string_view target) {
  AppendScrubbedPathAndQuery(out, target, 0);
}

bool String_ScrubUrls(const char* text, char* buffer, int32_t size) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  std::string scrubbed;
  String_AppendScrubbedUrls(&scrubbed, text);
  if (static_cast<int32_t>(scrubbed.size()) >= size) {
    buffer[0] = 0;
    return false;
  }
  String_CopyLength(buffer, scrubbed.c_str(), size);
  return true;
}
