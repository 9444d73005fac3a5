// Local servers and start-up for the web request tests.
#include "tests/web/web-test-support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"
#include "core/thread.h"
#include "core/unittest.h"
#include "web/webauthenticate.h"
#include "web/webget.h"
#include "web/webrequest.h"

namespace webtest {

namespace {

// Milliseconds allowed for a server to report or open its port; used by both the Python and the
// nginx start-ups.
constexpr int kServerStartMs = 15000;
// Passed straight into the argument vector as the Python server's --lifetime value, so it is kept
// as a string.
constexpr char kServerLifetime[] = "300";

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

WebFloor::WebFloor() {
  TestCore_Init();
  Thread_Init();
  Meter_Init();
  AsyncFile_Init();
  UnitTest_Init();
  WebGet_Init();
  WebGet_WhitelistAdd("127.0.0.1");
  WebGet_WhitelistAdd("localhost");
}

// Removes the layers in the reverse of the order the constructor started them.
WebFloor::~WebFloor() {
  WebGet_Remove();
  UnitTest_Remove();
  AsyncFile_Remove();
  Meter_Remove();
}

// The slot is a function-local constexpr, so every call returns the same address. Its Request
// callback treats the object as a core::WebAuthenticate, sets the fixed test credentials and
// returns true. Its other two callbacks stay null.
const WebChallengeSlot* AnsweringChallengeSlot() {
  static constexpr WebChallengeSlot kSlot = {.Request =
                                                 [](void* object, void*) {
                                                   static_cast<core::WebAuthenticate*>(object)->SetCredentials(
                                                       "alice", "s3cret");
                                                   return true;
                                                 },
                                             .ResponseInvalidate = nullptr,
                                             .RequestCancel = nullptr};
  return &kSlot;
}

// Binds a throwaway socket to port 0 so that the kernel assigns a port, then reads that port back
// with getsockname. Returns 0 if bind or getsockname fails. The port is free only at that moment,
// until some other socket binds it.
int FreeLoopbackPort() {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(probe);
  return port;
}

// Each attempt uses a fresh socket and sleeps 20 ms after a failed connect, so a timeout of 15000
// allows about 750 attempts. If timeoutMs is 0 or less, it returns false without trying.
bool WaitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs three openssl steps in folder: a self-signed CA, then a server key with a signing request,
// then that request signed by the CA using the extension file. The paths are filled in whatever
// happens, but made becomes true only if every step exits with 0.
TestCertificates MakeTestCertificates(const std::string& folder) {
  TestCertificates made;
  made.caFile = folder + "/ca.pem";
  made.certFile = folder + "/server.pem";
  made.keyFile = folder + "/server.key";
  std::string caKey = folder + "/ca.key";
  std::string request = folder + "/server.csr";
  std::string extensions = folder + "/server.ext";
  // Names both the IP and the host name, so the certificate matches either form of URL.
  WriteFileBytes(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       caKey, "-out", made.caFile, "-days", "2", "-subj", "/CN=Tarnwell Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.keyFile,
       "-out", request, "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", request, "-CA", made.caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
       made.certFile, "-days", "2", "-extfile", extensions},
  };
  for (const auto& step : steps) {
    if (TestRunProgram(step, folder) != 0) return made;
  }
  made.made = true;
  return made;
}

PythonServer::PythonServer(const TestCertificates* tls) {
  // Debian's interpreter (python3 of scripts/install-deps.sh), not whatever shim leads the PATH.
  std::vector<std::string> arguments = {"/usr/bin/python3", std::string(TARNWELL_WEB_SERVERS_DIR) + "/http_server.py",
                                        "--lifetime", kServerLifetime};
  // When certificates are given, the server gets --cert and --key, and tls_ switches Url to https.
  if (tls != nullptr) {
    arguments.insert(arguments.end(), {"--cert", tls->certFile, "--key", tls->keyFile});
    tls_ = true;
  }
  program_ = std::make_unique<TestProgram>(arguments);
  std::string line;
  // The server must print "PORT <n>" as its first line; for example, "PORT 40123" sets port_ to
  // 40123. If no such line arrives in time, port_ stays 0 and ok() is false.
  if (program_->ReadLine(&line, kServerStartMs) && line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
}

std::string PythonServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

NginxServer::NginxServer(const std::string& root) {
  int port = FreeLoopbackPort();
  std::ostringstream config;
  // With daemon and master_process off, nginx runs in the foreground as a single process under
  // TestProgram. Every pid, log and temporary path points into prefix_.
  config << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << prefix_.path() << "/nginx.pid;\n"
         << "error_log " << prefix_.path() << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n  keepalive_timeout 60;\n"
         << "  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << prefix_.path() << "/body;\n"
         << "  proxy_temp_path " << prefix_.path() << "/proxy;\n"
         << "  fastcgi_temp_path " << prefix_.path() << "/fastcgi;\n"
         << "  uwsgi_temp_path " << prefix_.path() << "/uwsgi;\n"
         << "  scgi_temp_path " << prefix_.path() << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n"
         << "    location /noranges/ { alias " << root << "/; max_ranges 0; }\n  }\n}\n";
  std::string configPath = prefix_.File("nginx.conf");
  WriteFileBytes(configPath, config.str());
  // The timeout wrapper ends nginx after 600 s even if the object is never destroyed.
  program_ = std::make_unique<TestProgram>(
      std::vector<std::string>{"timeout", "600", "/usr/sbin/nginx", "-p", prefix_.path(), "-c", configPath});
  // port_ is set only once a connection succeeds, so ok() reports whether nginx really listens.
  if (WaitForPort(port, kServerStartMs)) port_ = port;
}

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Copies the codes, the body and the response headers into strings that result owns. The size
// variable is reused for both reads.
void CollectResult(void* request, RequestResult* result) {
  WebRequest_GetHttpCode(request, &result->code);
  WebRequest_GetErrorCode(request, &result->error, &result->extended);
  const void* body = nullptr;
  int32_t size = 0;
  WebRequest_GetBodyPtr(request, &body, &size);
  result->body.assign(static_cast<const char*>(body), static_cast<size_t>(size));
  const char* headers = nullptr;
  WebRequest_GetResponseHeaders(request, &headers, &size);
  result->headers.assign(headers, static_cast<size_t>(size));
}

// Matches `"name": "text"` or `"name": digits` with exactly one space after the colon. Group 2
// holds a quoted value and group 3 a number; for example, `"length": 42` yields "42". The name is
// placed into the pattern as is.
std::string EchoField(const std::string& json, const std::string& name) {
  std::smatch match;
  std::regex pattern("\"" + name + "\": (\"([^\"]*)\"|([0-9]+))");
  if (!std::regex_search(json, match, pattern)) return "";
  return match[2].matched ? match[2].str() : match[3].str();
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Truncates any existing file, and a failed write is not reported.
void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

// Byte i is (start + i) % 251, so start 250 gives 250, 0, 1, and so on. The pattern repeats every
// 251 bytes, so a slice from offset start matches bytes read from that same offset.
std::string PatternBytes(size_t count, size_t start) {
  std::string bytes(count, '\0');
  for (size_t index = 0; index < count; ++index) bytes[index] = static_cast<char>((start + index) % 251);
  return bytes;
}

}  // namespace webtest
