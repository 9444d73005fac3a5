// Credentials in text: the one rule for names that carry secrets, and URLs shown without their user
// information and credential query values, for every log line, event and dump that holds a URL.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <string_view>

#include "core/str.h"

namespace {

// Where a URL inside a longer text (a command line, a log line, a list of mirrors) ends.
constexpr std::string_view kUrlEnd = " \t\r\n\"'<>";
// Where the authority ends, as libcurl ends it.
constexpr std::string_view kAuthorityEnd = "/\\?#";

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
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

bool IsCredentialLower(std::string_view lower) {
  for (std::string_view exact : {"headers", "cookies", "username", "authorization", "privatekey", "pass", "pw"}) {
    if (lower == exact) return true;
  }
  for (std::string_view part : {"password", "passwd", "pwd", "secret", "token", "credential"}) {
    if (lower.find(part) != std::string_view::npos) return true;
  }
  // API keys and session ids, however their words are joined ("apiKey", "api_key", "X-Api-Key",
  // "sessionId", "session_id"); "key" alone names a pair's name and "session" a time span.
  std::string joined;
  std::copy_if(lower.begin(), lower.end(), std::back_inserter(joined), [](char c) { return c != '_' && c != '-'; });
  for (std::string_view part : {"apikey", "sessionid"}) {
    if (joined.find(part) != std::string::npos) return true;
  }
  return HoldsAuthWord(lower);
}

// A query names API keys as "key", "apikey", "api_key"; a dictionary's "key" is the name of a
// task's key/value pair, so only the query side takes this wider rule.
bool IsQueryCredential(std::string_view name) {
  std::string lower = Lower(name);
  return lower.find("key") != std::string::npos || IsCredentialLower(lower);
}

// URLs nest (a query value or a path may hold another); past this depth the rest of a text is not
// shown at all, so that a hostile text of "a://a://..." costs neither the stack nor a secret.
constexpr int kMaxUrlDepth = 8;
constexpr std::string_view kCutText = "[...]";

void AppendScrubbedUrlsAt(std::string* out, std::string_view text, int depth);
void AppendScrubbedPathAndQuery(std::string* out, std::string_view rest, int depth);

// The query without its credential values; a query that loses nothing is kept byte for byte.
void AppendScrubbedQuery(std::string* out, std::string_view query, int depth) {
  std::string kept;
  bool removed = false;
  bool first = true;
  for (;;) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (IsQueryCredential(part.substr(0, part.find('=')))) {
      removed = true;
    } else {
      if (!first) kept += '&';
      // A value may itself be a URL ("?next=http://user:pw@host/").
      AppendScrubbedUrlsAt(&kept, part, depth);
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (removed && kept.empty()) return;
  *out += '?';
  *out += kept;
}

// One URL from its authority to its end.
void AppendScrubbedUrl(std::string* out, std::string_view url, int depth) {
  size_t authorityEnd = std::min(url.find_first_of(kAuthorityEnd), url.size());
  std::string_view authority = url.substr(0, authorityEnd);
  size_t at = authority.rfind('@');
  *out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  AppendScrubbedPathAndQuery(out, url.substr(authorityEnd), depth);
}

// What follows a URL's authority: its path, query and fragment.
void AppendScrubbedPathAndQuery(std::string* out, std::string_view rest, int depth) {
  size_t question = rest.find('?');
  size_t fragment = rest.find('#');
  if (question != std::string_view::npos && fragment != std::string_view::npos && fragment < question)
    question = std::string_view::npos;
  AppendScrubbedUrlsAt(out, rest.substr(0, question), depth);
  if (question == std::string_view::npos) return;
  rest.remove_prefix(question + 1);
  fragment = rest.find('#');
  AppendScrubbedQuery(out, rest.substr(0, fragment), depth);
  if (fragment != std::string_view::npos) *out += rest.substr(fragment);
}

void AppendScrubbedUrlsAt(std::string* out, std::string_view text, int depth) {
  for (size_t separator = text.find("://"); separator != std::string_view::npos; separator = text.find("://")) {
    if (depth >= kMaxUrlDepth) {
      *out += kCutText;
      return;
    }
    size_t authority = separator + 3;
    size_t end = std::min(text.find_first_of(kUrlEnd, authority), text.size());
    *out += text.substr(0, authority);
    AppendScrubbedUrl(out, text.substr(authority, end - authority), depth + 1);
    text.remove_prefix(end);
  }
  *out += text;
}

}  // namespace

bool String_IsCredentialName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  return IsCredentialLower(Lower(name));
}

void String_AppendScrubbedUrls(std::string* out, std::string_view text) { AppendScrubbedUrlsAt(out, text, 0); }

std::string String_ScrubbedUrls(std::string_view text) {
  std::string scrubbed;
  AppendScrubbedUrlsAt(&scrubbed, text, 0);
  return scrubbed;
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
