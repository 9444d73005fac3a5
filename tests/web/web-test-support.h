// Shared helpers of the web request tests: the web floor started for one test, local servers on
// loopback (the Python test server, plain or with TLS from a test CA, and nginx for static files),
// and a request driven to completion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/linux/ioworker.h"
#include "tests/core/test-support.h"

struct WebChallengeSlot;

namespace webtest {

// Starts the core, meters, asynchronous files, the test hooks and the web policy, with loopback
// on the allow-list; stops them again.
class WebFloor {
 public:
  WebFloor();
  ~WebFloor();
  WebFloor(const WebFloor&) = delete;
  WebFloor& operator=(const WebFloor&) = delete;
};

// The IO worker, which the host starts once, for the life of the scope: proving and parsing run
// there.
class IOWorkerScope {
 public:
  IOWorkerScope() { IOWorker_Init(); }
  ~IOWorkerScope() { IOWorker_Remove(); }
  IOWorkerScope(const IOWorkerScope&) = delete;
  IOWorkerScope& operator=(const IOWorkerScope&) = delete;
};

// A credential broker slot that answers every challenge at once with "alice" / "s3cret".
const WebChallengeSlot* AnsweringChallengeSlot();

// A port nobody listens on right now.
int FreeLoopbackPort();
// True once a TCP connection to the port succeeds (polled up to timeoutMs).
bool WaitForPort(int port, int timeoutMs);

// A test CA and a server certificate for 127.0.0.1 and localhost made with openssl in a folder.
struct TestCertificates {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool made = false;
};
TestCertificates MakeTestCertificates(const std::string& folder);

// tests/web/servers/http_server.py on a free loopback port, stopped with the object.
class PythonServer {
 public:
  explicit PythonServer(const TestCertificates* tls = nullptr);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<TestProgram> program_;
  int port_ = 0;
  bool tls_ = false;
};

// nginx serving the files of root (ranges on, keep-alive) on a free loopback port; the location
// "/noranges/" serves the same files with ranges switched off. Its own configuration and
// temporary files live in a private folder; it ends with the object (and after 600 s at most).
class NginxServer {
 public:
  explicit NginxServer(const std::string& root);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  TestTempDir prefix_;
  std::unique_ptr<TestProgram> program_;
  int port_ = 0;
};

// What a finished request left behind: its codes, body and response headers.
struct RequestResult {
  int32_t code = 0;
  int32_t error = 0;
  int32_t extended = 0;
  std::string body;
  std::string headers;
};
void CollectResult(void* request, RequestResult* result);

// A field of the echo server's JSON report ("" when absent).
std::string EchoField(const std::string& json, const std::string& name);

// The bytes of a file ("" when it cannot be read).
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// n bytes of the pattern the Python server sends (i % 251), from offset start.
std::string PatternBytes(size_t count, size_t start = 0);

}  // namespace webtest
