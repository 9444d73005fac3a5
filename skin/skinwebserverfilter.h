// Who may talk to the skin web server: this process and its descendants for every path, any other
// loopback process only for the configured external paths. Paths are judged as they will be served.
#pragma once

#include <cstdint>

#include "web/webserver-filter.h"

// The connection may reach only the externally accessible paths.
constexpr int32_t kSkinWebServerFilterExternalOnly = 2;
// Request paths are kept to this many bytes, terminator included.
constexpr int32_t kSkinWebServerPathSize = 1024;

// The path the server answers for a request's file name: percent-decoded once, then with "." and
// ".." segments resolved. Macros are never expanded: a page must not reach through a request path
// what the skin would have to name itself. False (and "") when it does not fit.
bool SkinWebServer_CanonicalPath(const char* requestPath, char* out, int32_t size);

namespace skin {

class SkinWebServerFilter : public core::WebServerFilter {
 public:
  // externalPaths: the borrowed "webServer.externalPaths" dictionary (null: none).
  SkinWebServerFilter(bool threadSafe, int32_t childAccessDepth, void* externalPaths);
  ~SkinWebServerFilter() override;

  int32_t ValidateConnection(uint32_t ip, int32_t port, double now) override;
  int32_t ValidatePath(const char* path, int32_t result) override;

  // Whether the canonical form of path matches one of the external paths.
  bool IsExternalPath(const char* path) const;

 private:
  int32_t childAccessDepth_;
  void* externalPaths_;
};

}  // namespace skin
