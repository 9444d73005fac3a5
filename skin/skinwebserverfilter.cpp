// The skin web server's connection filter: the peer's process is found through its socket, and
// ancestors are walked up to the configured depth to see whether it was started by this process.
#include "skin/skinwebserverfilter.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/platform-process.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "web/url.h"

namespace {

constexpr int32_t kPatternSize = 320;

struct PathMatch {
  const char* path;
  bool matched = false;
};

bool MatchesPattern(const char* path, const char* configured) {
  char pattern[kPatternSize] = "";
  SkinApp_ExpandString(configured, pattern, sizeof pattern);
  if (pattern[0] == 0) return false;
  // A pattern without a leading slash is written relative to the content URL.
  if (pattern[0] != '/' && path[0] == '/') ++path;
  if (String_CompareWildcard(path, pattern)) return true;
  size_t length = strlen(pattern);
  if (length >= 2 && strcmp(pattern + length - 2, "/*") == 0) {
    pattern[length - 2] = 0;
    return strcmp(path, pattern) == 0;
  }
  return false;
}

bool MatchOne(void* user, const char*, const char* configured) {
  auto* match = static_cast<PathMatch*>(user);
  if (MatchesPattern(match->path, configured)) {
    match->matched = true;
    return false;
  }
  return true;
}

bool HasExternalPaths(void* paths) {
  bool any = false;
  if (paths != nullptr) {
    Dictionary_EnumerateKeyString(paths, &any, [](void* user, const char*, const char* text) {
      if (text[0] != 0) *static_cast<bool*>(user) = true;
      return text[0] == 0;
    });
  }
  return any;
}

}  // namespace

bool SkinWebServer_CanonicalPath(const char* requestPath, char* out, int32_t size) {
  Debug_CheckPointer(requestPath);
  Debug_CheckPointer(out);
  if (size <= 0) return false;
  out[0] = 0;
  // Decoding never lengthens a text, so a buffer of the request's own length holds all of it.
  int32_t length = static_cast<int32_t>(strlen(requestPath));
  std::string decoded(static_cast<size_t>(length) + 1, '\0');
  URL_Decode(requestPath, length, decoded.data(), length + 1);
  decoded.resize(strlen(decoded.c_str()));
  // A decoded '?' or '#' is part of the name, never a query the canonical form may cut away.
  if (decoded.find_first_of("?#") != std::string::npos) return false;
  // A last "." or ".." segment is resolved like any other.
  std::string_view tail(decoded);
  if (tail == "." || tail == ".." || tail.ends_with("/.") || tail.ends_with("/..")) decoded += '/';
  if (static_cast<int32_t>(decoded.size()) >= size) return false;
  String_CopyLength(out, decoded.c_str(), size);
  URL_FixRelativePath(out, size);
  return true;
}

namespace skin {

SkinWebServerFilter::SkinWebServerFilter(bool threadSafe, int32_t childAccessDepth, void* externalPaths)
    : core::WebServerFilter(threadSafe), childAccessDepth_(childAccessDepth), externalPaths_(externalPaths) {}

SkinWebServerFilter::~SkinWebServerFilter() = default;

int32_t SkinWebServerFilter::ValidateConnection(uint32_t ip, int32_t port, double now) {
  int32_t base = core::WebServerFilter::ValidateConnection(ip, port, now);
  if (base != core::kWebServerFilterAccept || ip != htonl(INADDR_LOOPBACK)) return core::kWebServerFilterRefuse;
  int32_t peer = 0;
  if (Platform_GetSocketPID(&ip, static_cast<uint16_t>(port), &peer)) {
    int32_t self = static_cast<int32_t>(getpid());
    if (peer == self) return core::kWebServerFilterAccept;
    int32_t responsible = Platform_GetResponsibleProcessId(self);
    int32_t ancestor = peer;
    for (int32_t level = 0; level < childAccessDepth_ && ancestor > 1; ++level) {
      ancestor = Platform_GetParentProcessId(ancestor);
      if (ancestor == responsible) return core::kWebServerFilterAccept;
    }
  }
  return HasExternalPaths(externalPaths_) ? kSkinWebServerFilterExternalOnly : core::kWebServerFilterRefuse;
}

int32_t SkinWebServerFilter::ValidatePath(const char* path, int32_t result) {
  if (result == core::kWebServerFilterAccept) return result;
  if (result != kSkinWebServerFilterExternalOnly) return core::kWebServerFilterRefuse;
  return IsExternalPath(path) ? result : core::kWebServerFilterRefuse;
}

bool SkinWebServerFilter::IsExternalPath(const char* path) const {
  Debug_CheckPointer(path);
  if (externalPaths_ == nullptr) return false;
  char canonical[kSkinWebServerPathSize] = "";
  if (!SkinWebServer_CanonicalPath(path, canonical, sizeof canonical)) return false;
  PathMatch match{canonical};
  Dictionary_EnumerateKeyString(externalPaths_, &match, MatchOne);
  return match.matched;
}

}  // namespace skin
