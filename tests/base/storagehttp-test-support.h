// Shared helpers of the HTTP storage tests: a content of files cut into SHA1-digested pieces (its
// metafile, its file tree and its piece files on disk), the piece server with faults of
// tests/base/servers, and storages driven to the completion of a request on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/base/storage-test-support.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"

namespace basetest {

// Files laid one after another, each followed by its padding, and cut into pieces of pieceLength
// bytes (digests over the padded stream).
struct HttpContent {
  std::string id = "c0ffee";
  int32_t pieceLength = 0;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  std::vector<int32_t> paddings;                           // zero bytes after each file
  std::string stream;

  HttpContent(int32_t pieceLength, std::vector<std::pair<std::string, std::string>> files,
              std::vector<int32_t> paddings = {});
  int32_t PieceCount() const;
  std::string Piece(int32_t index) const;
  // The digest's text form: lower-case hexadecimal SHA1.
  std::string DigestHex(int32_t index) const;
  std::string MetaFileText() const;
  // The files under root/tree, and every piece as root/pieces/<id>/<digest>.tarnpiece.
  void WriteTree(const std::string& folder) const;
  void WritePieces(const std::string& folder) const;
};

// tests/base/servers/piece_server.py serving root on a free loopback port.
class PieceServer {
 public:
  explicit PieceServer(const std::string& root);
  bool ok() const { return port_ > 0; }
  // "http://127.0.0.1:<port>/<mode>/<path>"
  std::string Url(const std::string& mode, const std::string& path) const;
  // The next output line that starts with prefix (other lines are kept in seen()); false after
  // timeoutMs without one.
  bool WaitFor(const std::string& prefix, int timeoutMs, std::string* line = nullptr);
  // Reads lines for a short while (the server reports before it answers, so what a finished
  // request caused is there already) and gives every request line seen so far.
  std::vector<std::string> Requests();

 private:
  std::unique_ptr<TestProgram> program_;
  std::vector<std::string> seen_;
  int port_ = 0;
};

// What a storage request's callback saw.
struct Completion {
  int calls = 0;
  int32_t error = -1;
  int32_t detail = -1;
};

// The floors an HTTP storage runs on: web floor, main event queue, IO worker, direct connections.
class HttpStorageFloor {
 public:
  HttpStorageFloor();
  ~HttpStorageFloor();
  HttpStorageFloor(const HttpStorageFloor&) = delete;
  HttpStorageFloor& operator=(const HttpStorageFloor&) = delete;

 private:
  webtest::WebFloor web_;
  std::unique_ptr<webtest::IOWorkerScope> worker_;
};

// A storage configured from text keys (with the application defaults of "storage."), its event
// queue the main queue and its log lines kept in logLines; null when configuration fails.
using ConfigKeys = std::vector<std::pair<std::string, std::string>>;
void* MakeStorage(const ConfigKeys& keys, std::vector<std::string>* logLines = nullptr);
// A request holding the given pieces of a metafile (LoadMetaFile of storage-test-support.h), its
// buffer allocated (null when it cannot be built).
void* MakeRequest(void* metafile, const std::vector<int32_t>& pieces);
// Starts a get and flushes the main queue until its callback ran; false after 30 s.
bool RunGet(void* storage, void* request, Completion* completion);
// The offset cache may be null.
bool StartGet(void* storage, void* request, Completion* completion, void* offsetCache = nullptr);
// Flushes the main queue until done() holds or 30 s pass.
bool FlushUntil(const std::function<bool()>& done, int timeoutMs = 30000);
// The first length bytes of the request buffer.
std::string RequestBytes(void* request, int32_t length);

}  // namespace basetest
