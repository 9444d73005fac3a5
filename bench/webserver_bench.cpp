// The local web server as a stand-alone program for bench/webserver_bench.sh, which measures it
// against nginx with ab on loopback: "/small" answers a short body, "/large" 100 MB. It prints
// "PORT <n>" once it listens on 127.0.0.1 and serves until SIGINT or SIGTERM.
//   webserver_bench [--port N] [--small BYTES] [--large BYTES]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/asyncsocket.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/thread.h"
#include "web/webserver.h"

namespace {

using core::WebServer;
using core::WebServerConnection;

// Bodies are cut from this one pattern by offset modulo its size, so any body longer than 1 MiB
// repeats it from the start.
constexpr size_t kPatternSize = 1 << 20;

// One instance is handed as the user pointer to all three callbacks; offsets is the only state
// they share, keyed by connection.
struct Content {
  std::string pattern;
  int64_t smallSize = 13;
  int64_t largeSize = int64_t{100} << 20;
  // Bytes sent per connection of the response in progress (server thread only).
  std::unordered_map<WebServerConnection*, int64_t> offsets;
};

// Any negative size marks a path other than "/small" or "/large", which gets a 404 with an empty
// body. Otherwise the offset is reset to zero, and true is returned only when there is a body to
// send.
bool ResponseHeader(WebServer* server, void* user, WebServerConnection* connection) {
  auto* content = static_cast<Content*>(user);
  std::string path = WebServer_ConnectionGetFilenamePtr(server, connection);
  int64_t size = path == "/small" ? content->smallSize : path == "/large" ? content->largeSize : -2;
  if (size < 0) {
    WebServer_ConnectionSetResponse(server, connection, 404, 0);
    return false;
  }
  WebServer_ConnectionSetResponse(server, connection, 200, size);
  content->offsets[connection] = 0;
  return size > 0;
}

// Sends at most room bytes, in pieces that never cross the end of the pattern. Example: offset
// 1048570 with room 65536 gives at 1048570 and a piece of 6 bytes, and the next pass starts again
// at 0. Any path other than "/small" is treated as "/large", since the header callback has already
// answered others with 404.
bool ResponseBody(WebServer* server, void* user, WebServerConnection* connection, int32_t room) {
  auto* content = static_cast<Content*>(user);
  int64_t& offset = content->offsets[connection];
  std::string path = WebServer_ConnectionGetFilenamePtr(server, connection);
  int64_t size = path == "/small" ? content->smallSize : content->largeSize;
  while (room > 0 && offset < size) {
    size_t at = static_cast<size_t>(offset % static_cast<int64_t>(kPatternSize));
    int64_t piece = std::min<int64_t>({static_cast<int64_t>(room), size - offset, static_cast<int64_t>(kPatternSize - at)});
    int32_t written = 0;
    if (!WebServer_ConnectionResponseWrite(server, connection, content->pattern.data() + at,
                                           static_cast<int32_t>(piece), &written)) {
      return false;
    }
    // The connection took nothing, so true keeps the response open for a later call instead of
    // spinning here.
    if (written == 0) return true;
    offset += written;
    room -= written;
  }
  if (offset < size) return true;
  // The body is complete, so the entry goes before false ends the response.
  content->offsets.erase(connection);
  return false;
}

// Drops the offset of a connection that closes before its body was sent in full.
void Closed(WebServer*, void* user, WebServerConnection* connection) {
  static_cast<Content*>(user)->offsets.erase(connection);
}

}  // namespace

int main(int argc, char** argv) {
  Content content;
  int32_t port = 0;
  // Without --serve, the program only points to the script and exits with status 0.
  if (argc < 2 || strcmp(argv[1], "--serve") != 0) {
    printf("The web server is measured against nginx by bench/webserver_bench.sh.\n");
    return 0;
  }
  // Options are read as name and value pairs, and a trailing name without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--small") == 0) content.smallSize = atoll(argv[i + 1]);
    if (strcmp(argv[i], "--large") == 0) content.largeSize = atoll(argv[i + 1]);
  }
  // The same bytes as the files the script gives nginx: 'a'..'z' repeated.
  content.pattern.resize(kPatternSize);
  for (size_t i = 0; i < kPatternSize; ++i) content.pattern[i] = static_cast<char>('a' + i % 26);

  // The signals are blocked before Thread_Init and the server thread start, so every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Debug_Init(nullptr, "bench", 0);
  Thread_Init();
  EventQueue_Init();
  Meter_Init();
  MIME_Init();
  AsyncSocket_Init();
  {
    // The inner scope destroys the server before AsyncSocket_Remove runs.
    WebServer server(nullptr);
    WebServer_SetUseThread(&server, true);
    WebServer_SetListenPort(&server, port);
    WebServer_SetPersistentConnections(&server, true);
    WebServer_SetConnectionResponseHeaderCallback(&server, &content, ResponseHeader);
    WebServer_SetConnectionResponseBodyCallback(&server, &content, ResponseBody);
    WebServer_SetConnectionCloseCallback(&server, &content, Closed);
    // The port is read back after the start, so a requested port of 0 still prints the real one.
    if (!WebServer_Start(&server) || !WebServer_GetActiveListenPort(&server, &port)) {
      fprintf(stderr, "not listening\n");
      return 1;
    }
    printf("PORT %d\n", port);
    fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    WebServer_Stop(&server);
  }
  AsyncSocket_Remove();
  return 0;
}
