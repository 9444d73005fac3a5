// The local web server against raw loopback sockets and curl: phases, keep-alive, response
// framing, the filter, timeouts, hostile sizes, half-closed clients, slow readers and load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/asyncsocket.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/thread.h"
#include "tests/core/test-support.h"
#include "web/webserver.h"

namespace {

using core::WebServer;
using core::WebServerConnection;

// Byte i is 'a' + i % 26, so Pattern(26) is the alphabet once. A shifted, lost or repeated range
// shows up as a mismatch, which a body of one letter would hide.
std::string Pattern(size_t size) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// ---- The owner: a few fixed routes ---------------------------------------------------------------

struct Exchange {
  // The response body chosen for this connection's current request.
  std::string body;
  // How many bytes of body have been written so far; write calls may take fewer than offered.
  size_t offset = 0;
  // Request body bytes collected by RequestBody, which /echo sends back.
  std::string received;
};

// Points every server callback at this object through the user pointer and listens on port 0, so
// the system picks a free port. With readBodies false no request-body callback is set, which
// UnreadBodyIsThe405AndTheConnectionGoesOn relies on for its 405.
class Owner {
 public:
  explicit Owner(bool useThread = true, bool readBodies = true) {
    WebServer_SetUseThread(&server, useThread);
    WebServer_SetListenPort(&server, 0);
    WebServer_SetConnectionResponseHeaderCallback(&server, this, ResponseHeader);
    WebServer_SetConnectionResponseBodyCallback(&server, this, ResponseBody);
    WebServer_SetConnectionCloseCallback(&server, this, Closed);
    WebServer_SetListenChangedCallback(&server, this, ListenChanged);
    if (readBodies) WebServer_SetConnectionRequestBodyCallback(&server, this, RequestBody);
  }
  // Stops the server, so no callback reaches a destroyed Owner.
  ~Owner() { WebServer_Stop(&server); }

  // Succeeds only when the server started and reports a nonzero active port, which is then stored
  // in port.
  bool Start() {
    if (!WebServer_Start(&server)) return false;
    WebServer_GetActiveListenPort(&server, &port);
    return port != 0;
  }

  WebServer server{nullptr};
  int32_t port = 0;
  // The counters are atomic because the close and listen callbacks can run on the server's thread
  // while the test thread reads them.
  std::atomic<int32_t> listenChanges{0};
  std::atomic<uint32_t> changedIP{0};
  std::atomic<int32_t> changedPort{0};
  std::atomic<int32_t> closes{0};

 private:
  static Owner* Self(void* user) { return static_cast<Owner*>(user); }

  // Routes by path. exchanges_[connection] creates the entry on first use. Routes whose body
  // ResponseBody must still write set a length and return true. The 404 sets length 0 and returns
  // false. /nocode returns false without setting a response, which the server answers as 500
  // "Response code not set".
  static bool ResponseHeader(WebServer* server, void* user, WebServerConnection* connection) {
    Exchange& exchange = Self(user)->exchanges_[connection];
    std::string path = WebServer_ConnectionGetFilenamePtr(server, connection);
    if (path == "/hello") {
      exchange.body = "hello world";
    } else if (path.rfind("/big/", 0) == 0) {
      // The size comes from the digits after "/big/"; std::stoul throws on a path with none.
      exchange.body = Pattern(std::stoul(path.substr(5)));
    } else if (path == "/echo") {
      // Sends back what RequestBody gathered; BodiesAreReadByLengthAndChunked shows the whole
      // request body is in by the time this runs.
      exchange.body = exchange.received;
    } else if (path == "/unknown") {
      exchange.body = "streamed until close";
      // Length -1 means unknown. The response then has no Content-Length and the connection closes
      // after the body, as UnknownLengthClosesAfterTheBody checks.
      WebServer_ConnectionSetResponse(server, connection, 200, -1);
      return true;
    } else if (path == "/nocode") {
      return false;
    } else if (path == "/closing") {
      exchange.body = "bye";
      // Marks the connection to close after this response, even with persistent connections on.
      WebServer_ConnectionSetClose(server, connection);
    } else {
      WebServer_ConnectionSetResponse(server, connection, 404, 0);
      return false;
    }
    // The route goes back in an X-Route header that KeepAliveUntilConnectionClose checks.
    WebServer_ConnectionSetResponseHeader(server, connection, "X-Route", "%s", path.c_str());
    WebServer_ConnectionSetResponse(server, connection, 200, static_cast<int64_t>(exchange.body.size()));
    return true;
  }

  // Writes at most room bytes from offset and advances by what the server took. It returns true
  // while bytes remain. Once all are sent it erases the Exchange and returns false, so the next
  // request on a keep-alive connection starts from an empty entry. A failed write also returns
  // false.
  static bool ResponseBody(WebServer* server, void* user, WebServerConnection* connection, int32_t room) {
    Exchange& exchange = Self(user)->exchanges_[connection];
    size_t left = exchange.body.size() - exchange.offset;
    int32_t written = 0;
    if (left > 0) {
      auto size = static_cast<int32_t>(std::min<size_t>(left, static_cast<size_t>(room)));
      if (!WebServer_ConnectionResponseWrite(server, connection, exchange.body.data() + exchange.offset, size,
                                             &written)) {
        return false;
      }
      exchange.offset += static_cast<size_t>(written);
    }
    if (exchange.offset < exchange.body.size()) return true;
    Self(user)->exchanges_.erase(connection);
    return false;
  }

  // Appends whatever the read returned, which may be fewer than available bytes.
  static void RequestBody(WebServer* server, void* user, WebServerConnection* connection, int32_t available) {
    Exchange& exchange = Self(user)->exchanges_[connection];
    std::string chunk(static_cast<size_t>(available), '\0');
    int32_t read = 0;
    WebServer_ConnectionRequestRead(server, connection, chunk.data(), available, &read);
    exchange.received.append(chunk.data(), static_cast<size_t>(read));
  }

  // Drops the connection's state and counts the close; IdleTimeout expects exactly one.
  static void Closed(WebServer*, void* user, WebServerConnection* connection) {
    Self(user)->exchanges_.erase(connection);
    Self(user)->closes++;
  }

  // Keeps only the latest address and port, and counts the calls.
  static void ListenChanged(WebServer*, void* user, uint32_t ip, int32_t port) {
    Self(user)->changedIP = ip;
    Self(user)->changedPort = port;
    Self(user)->listenChanges++;
  }

  // Per-connection state keyed by the connection pointer; entries are removed when a body is done
  // or the connection closes.
  std::map<WebServerConnection*, Exchange> exchanges_;
};

// ---- A blocking loopback client ----------------------------------------------------------------

struct Response {
  // True once the whole body arrived: Content-Length bytes, or, without one, the server's close
  // rather than a receive timeout.
  bool complete = false;
  int32_t status = 0;
  std::string head;
  std::string body;

  std::string Header(const std::string& name) const {
    std::string lowerHead = head;
    std::string lowerName = "\r\n" + name + ":";
    for (char& c : lowerHead) c = static_cast<char>(tolower(c));
    for (char& c : lowerName) c = static_cast<char>(tolower(c));
    size_t at = lowerHead.find(lowerName);
    if (at == std::string::npos) return "<none>";
    size_t start = head.find_first_not_of(' ', at + lowerName.size());
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

class Client {
 public:
  // A blocking loopback socket with receive and send timeouts. A server that stops talking makes
  // Read or WaitClosed return after timeoutSeconds instead of hanging the test.
  explicit Client(int32_t port, int32_t timeoutSeconds = 10) {
    descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{timeoutSeconds, 0};
    setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(descriptor_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // The client's own source port, the number the connection filter tracks.
  int32_t LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a send to a closed peer into an error instead of
  // SIGPIPE.
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = send(descriptor_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }
  // Ends only the sending side: the server sees end of input but can still send its answer.
  void HalfClose() { shutdown(descriptor_, SHUT_WR); }

  // One response: the head, then Content-Length bytes, or everything up to the close without one.
  Response Read() {
    // buffer_ outlives the call. Bytes received past one response, such as a pipelined second one,
    // are kept for the next Read.
    Response response;
    size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return response;
    }
    // The head keeps the CR LF of its last header line for Header; the head and the blank line are
    // both removed from the buffer.
    response.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    // status stays 0 when the first line does not begin "HTTP/1.1" and a number.
    sscanf(response.head.c_str(), "HTTP/1.1 %d", &response.status);
    std::string length = response.Header("Content-Length");
    // Without a length the body runs to the end of the stream; complete says whether that was a
    // close or only a timeout.
    if (length == "<none>") {
      while (Fill()) {
      }
      response.body.swap(buffer_);
      response.complete = closed_;
      return response;
    }
    size_t size = std::stoul(length);
    while (buffer_.size() < size) {
      // A close or timeout before size bytes leaves complete false and body empty.
      if (!Fill()) return response;
    }
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    response.complete = true;
    return response;
  }

  // True when the server closed the connection (end or reset) before the receive timeout; what it
  // sent meanwhile goes to *rest.
  bool WaitClosed(std::string* rest = nullptr) {
    // Reads and discards into buffer_ until Fill fails, i.e. until close, reset or the receive
    // timeout.
    while (Fill()) {
    }
    if (rest != nullptr) *rest = buffer_;
    return closed_;
  }

 private:
  // One recv of up to 64 KiB per call. On zero bytes (orderly close) or any error other than the
  // timeout's EAGAIN/EWOULDBLOCK, closed_ is set, so a reset counts as closed and a timeout does
  // not.
  bool Fill() {
    char chunk[65536];
    ssize_t received = recv(descriptor_, chunk, sizeof chunk, 0);
    if (received > 0) {
      buffer_.append(chunk, static_cast<size_t>(received));
      return true;
    }
    closed_ = received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return false;
  }

  int descriptor_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// extra must be whole header lines, each ending in CR LF; the final CR LF ends the head.
std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// ---- Fixture ---------------------------------------------------------------------------------

// Runs read on a thread of its own while this thread pumps the server's owner (its event queue and
// the server's passes) until the read has returned; the response read.
Response ReadWhilePumping(WebServer* server, const std::function<Response()>& read) {
  // The read runs on its own thread while this one pumps the event queue and the server for up to
  // 10000 passes of about 1 ms. If the read is still blocked after those passes, join waits for
  // the client's own timeout.
  std::atomic<bool> done{false};
  Response response;
  std::thread reader([&] {
    response = read();
    done = true;
  });
  for (int32_t pass = 0; pass < 10000 && !done.load(); ++pass) {
    EventQueue_Flush(nullptr);
    WebServer_Process(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  return response;
}

class WebServerTest : public ::testing::Test {
 protected:
  // Brings up the core pieces the server uses, one after another, before each test.
  void SetUp() override {
    TestCore_Init();
    Thread_Init();
    EventQueue_Init();
    Meter_Init();
    MIME_Init();
    AsyncSocket_Init();
  }
  void TearDown() override {
    AsyncSocket_Remove();
    MIME_Remove();
    Meter_Remove();
  }
};

// Only loopback may be listened on: any-address and other addresses are refused. Before start,
// GetActiveListenPort fails and writes 0 over the 7. After start, exactly one listen change
// reports loopback and the port the system chose.
TEST_F(WebServerTest, ListensOnLoopbackOnlyAndReportsPortZero) {
  Owner owner;
  EXPECT_FALSE(WebServer_SetListenIP(&owner.server, htonl(INADDR_ANY))) << "all interfaces are refused";
  EXPECT_FALSE(WebServer_SetListenIP(&owner.server, inet_addr("10.1.2.3")));
  EXPECT_FALSE(WebServer_IsRunning(&owner.server));
  int32_t port = 7;
  EXPECT_FALSE(WebServer_GetActiveListenPort(&owner.server, &port));
  EXPECT_EQ(port, 0);
  ASSERT_TRUE(owner.Start());
  EXPECT_TRUE(WebServer_IsRunning(&owner.server));
  uint32_t ip = 0;
  ASSERT_TRUE(WebServer_GetActiveListenIP(&owner.server, &ip));
  EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(owner.listenChanges.load(), 1);
  EXPECT_EQ(owner.changedIP.load(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(owner.changedPort.load(), owner.port) << "port 0 listens on a free port and tells which";
  EXPECT_GE(owner.port, 1024);
  // With the default useThread the server runs on a thread of its own, not the test's.
  EXPECT_FALSE(WebServer_IsOn(&owner.server, Thread_GetCurrentId())) << "it runs on its own thread";
  ASSERT_TRUE(WebServer_Stop(&owner.server));
  EXPECT_FALSE(WebServer_IsRunning(&owner.server));
}

// Codes without a text, here 0, 405 and 999, give an empty string, not null.
TEST_F(WebServerTest, ResponseCodeTable) {
  struct Case {
    int32_t code;
    const char* text;
  };
  constexpr Case kCases[] = {{0, ""}, {200, "OK"}, {302, "Moved Temporarily"}, {404, "Object Not Found"},
                             {405, ""}, {416, "Requested Range Not Satisfiable"}, {509, "Bandwidth Limit Exceeded"},
                             {999, ""}};
  for (const Case& c : kCases) EXPECT_STREQ(WebServer_TranslateResponseCode(c.code), c.text) << c.code;
}

// sized builds a head of exactly size bytes. The fixed part is 28 bytes plus the 4-byte
// terminator, so 8191 means 8159 padding bytes: the same edge as the ScanHeader cases.
TEST_F(WebServerTest, HeaderBlockLimitEdge) {
  Owner owner;
  ASSERT_TRUE(owner.Start());
  std::string request = Get("/hello", "X-Pad: ");
  auto sized = [&](size_t size) {
    std::string start = "GET /hello HTTP/1.1\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  {
    Client client(owner.port);
    ASSERT_TRUE(client.Send(sized(8191)));
    Response response = client.Read();
    EXPECT_EQ(response.status, 200) << "8191 bytes with the terminator pass";
    EXPECT_EQ(response.body, "hello world");
  }
  {
    Client client(owner.port);
    ASSERT_TRUE(client.Send(sized(8192)));
    std::string rest;
    // An oversized head gets no response at all: the connection closes with nothing sent.
    EXPECT_TRUE(client.WaitClosed(&rest)) << "8192 bytes end the connection";
    EXPECT_EQ(rest, "");
  }
  {
    // No line break at all: the connection ends once the limit is reached, without waiting for more.
    Client client(owner.port);
    // 8191 bytes with no line break are already at the limit, so the server closes without waiting
    // for more.
    ASSERT_TRUE(client.Send(std::string(8191, 'A')));
    std::string rest;
    EXPECT_TRUE(client.WaitClosed(&rest));
    EXPECT_EQ(rest, "");
  }
}

// With persistent connections, three requests share one connection. Each answer carries
// keep-alive, its length, ranges, the server name, the route and a GMT date.
TEST_F(WebServerTest, KeepAliveUntilConnectionClose) {
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  for (int32_t round = 0; round < 3; ++round) {
    ASSERT_TRUE(client.Send(Get("/hello")));
    Response response = client.Read();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello world");
    EXPECT_EQ(response.Header("connection"), "keep-alive");
    EXPECT_EQ(response.Header("Content-Length"), "11");
    EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(response.Header("Server"), "Dora-Der");
    EXPECT_EQ(response.Header("X-Route"), "/hello");
    EXPECT_NE(response.Header("Date").find(" GMT"), std::string::npos);
    // rfind at position 0 is a prefix test: the head must start with this status line.
    EXPECT_EQ(response.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the status line comes first";
  }
  // Any case of "close" ends keep-alive.
  ASSERT_TRUE(client.Send(Get("/hello", "Connection: CLOSE\r\n")));
  Response last = client.Read();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
}

// The owner's SetClose wins over keep-alive. The pipelined /hello sent behind /closing is dropped
// unanswered.
TEST_F(WebServerTest, OwnerClosesAPersistentConnectionAfterItsResponse) {
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  ASSERT_TRUE(client.Send(Get("/closing") + Get("/hello")));
  Response response = client.Read();
  EXPECT_EQ(response.body, "bye");
  EXPECT_EQ(response.Header("connection"), "close");
  std::string rest;
  EXPECT_TRUE(client.WaitClosed(&rest));
  EXPECT_EQ(rest, "") << "the pipelined second request is not answered";
}

// Every log line of the test, from any thread.
class WebServerLogLines {
 public:
  // Installs Capture as the log sink with all verbose flags on, and restores the saved flags and
  // the default sink on destruction. Current is a function-local static, so the static Capture can
  // reach the live instance; only one may exist at a time.
  WebServerLogLines() : savedFlags_(Debug_Flags()) {
    Current() = this;
    Debug_LogOverride(Capture);
    Debug_SetFlags(savedFlags_ | kDebugFlagExternalPrint | kDebugFlagAllVerbose);
  }
  ~WebServerLogLines() {
    Debug_SetFlags(savedFlags_);
    Debug_LogOverride(nullptr);
    Current() = nullptr;
  }
  std::string Text() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }

 private:
  static WebServerLogLines*& Current() {
    static WebServerLogLines* current = nullptr;
    return current;
  }
  static void Capture(const char* text, int32_t length) {
    WebServerLogLines* self = Current();
    // Lines arriving while no instance is set are dropped.
    if (self == nullptr) return;
    // Capture may be called from the server's thread, so text_ is only touched under lock_.
    std::lock_guard<std::mutex> guard(self->lock_);
    self->text_.append(text, static_cast<size_t>(length));
  }
  uint32_t savedFlags_;
  std::mutex lock_;
  std::string text_;
};

// Runs once shown and once hidden. Both runs must log the method. The path appears only when
// shown. When hidden, the header value never appears, but the header name still does, followed by
// "[hidden]".
TEST_F(WebServerTest, HiddenRequestsLogNeitherPathNorHeaderValues) {
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "hidden" : "shown");
    WebServerLogLines log;  // before the server, so it logs at every level
    Owner owner;
    WebServer_SetHideRequests(&owner.server, hide);
    ASSERT_TRUE(owner.Start());
    Client client(owner.port);
    ASSERT_TRUE(client.Send(Get("/secretpath", "X-Secret: s3cretvalue\r\nConnection: close\r\n")));
    EXPECT_EQ(client.Read().status, 404);
    // The close is awaited and the server stopped before the log is read, so all its lines are in.
    client.WaitClosed();
    WebServer_Stop(&owner.server);
    std::string text = log.Text();
    EXPECT_NE(text.find("Method [GET]"), std::string::npos) << "the request was logged";
    EXPECT_EQ(text.find("secretpath") != std::string::npos, !hide) << text;
    if (hide) {
      EXPECT_EQ(text.find("s3cretvalue"), std::string::npos) << text;
      EXPECT_NE(text.find("X-Secret: [hidden]"), std::string::npos) << "header names stay: " << text;
    }
  }
}

// Without persistent connections, each response says close and ends the connection; the pipelined
// second request is left unanswered.
TEST_F(WebServerTest, WithoutPersistentConnectionsEveryResponseCloses) {
  Owner owner;
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  ASSERT_TRUE(client.Send(Get("/hello") + Get("/hello")));
  Response response = client.Read();
  EXPECT_EQ(response.body, "hello world");
  EXPECT_EQ(response.Header("connection"), "close");
  std::string rest;
  EXPECT_TRUE(client.WaitClosed(&rest));
  EXPECT_EQ(rest, "") << "the pipelined second request is not answered";
}

TEST_F(WebServerTest, UnknownLengthClosesAfterTheBody) {
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  ASSERT_TRUE(client.Send(Get("/unknown")));
  Response response = client.Read();
  EXPECT_TRUE(response.complete) << "the body runs to the close";
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Length"), "<none>");
  EXPECT_EQ(response.Header("connection"), "close");
  EXPECT_EQ(response.body, "streamed until close");
}

// A header callback that returns false without setting a code is answered with 500 and the reason
// "Response code not set".
TEST_F(WebServerTest, CodeNotSetIs500) {
  Owner owner;
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  ASSERT_TRUE(client.Send(Get("/nocode")));
  Response response = client.Read();
  EXPECT_EQ(response.head.rfind("HTTP/1.1 500 Response code not set\r\n", 0), 0u) << response.head;
}

// A filter that refuses every connection when refuseConnections is set, else defers to the base
// check. Of all paths it lets only "/hello" through, handing back the result it was given.
class PathFilter : public core::WebServerFilter {
 public:
  PathFilter(bool refuseConnections) : WebServerFilter(true), refuseConnections_(refuseConnections) {}
  int32_t ValidateConnection(uint32_t ip, int32_t port, double now) override {
    return refuseConnections_ ? core::kWebServerFilterRefuse : WebServerFilter::ValidateConnection(ip, port, now);
  }
  int32_t ValidatePath(const char* path, int32_t result) override {
    return std::string(path) == "/hello" ? result : core::kWebServerFilterRefuse;
  }

 private:
  bool refuseConnections_;
};

TEST_F(WebServerTest, FilterRefusesPathsWith403) {
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  owner.server.set_filter(new PathFilter(false));
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  // The refused path gets 403 with an empty body, and the same keep-alive connection then answers
  // /hello.
  ASSERT_TRUE(client.Send(Get("/big/10") + Get("/hello")));
  Response refused = client.Read();
  EXPECT_EQ(refused.head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused.head;
  EXPECT_EQ(refused.Header("Content-Length"), "0");
  EXPECT_EQ(client.Read().body, "hello world") << "the connection goes on";
}

// A refused connection is closed with nothing sent. Its source port is struck at once: all four
// marks set and the block state false, as an immediate strike gives in the filter's own tests. The
// server is stopped before the filter is inspected.
TEST_F(WebServerTest, RefusedConnectionIsClosedAndItsPortBlocked) {
  Owner owner;
  auto* filter = new PathFilter(true);
  owner.server.set_filter(filter);
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  int32_t clientPort = client.LocalPort();
  client.Send(Get("/hello"));
  std::string rest;
  EXPECT_TRUE(client.WaitClosed(&rest));
  EXPECT_EQ(rest, "");
  WebServer_Stop(&owner.server);
  bool marks[4] = {};
  EXPECT_FALSE(filter->GetBlockStateForTest(clientPort, marks)) << "struck at once: blocked";
  for (bool mark : marks) EXPECT_TRUE(mark);
}

// No request-body callback: a POST with a body gets 405 with an empty reason. The 100000 body
// bytes are skipped exactly, so the pipelined GET behind them is read from its first byte.
TEST_F(WebServerTest, UnreadBodyIs405AndTheConnectionGoesOn) {
  Owner owner(true, false);
  WebServer_SetPersistentConnections(&owner.server, true);
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  std::string body = Pattern(100000);
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body + Get("/hello")));
  Response unread = client.Read();
  EXPECT_EQ(unread.status, 405);
  EXPECT_EQ(unread.head.rfind("HTTP/1.1 405 \r\n", 0), 0u) << "405 has no reason text";
  EXPECT_EQ(unread.Header("Content-Length"), "0");
  EXPECT_EQ(client.Read().body, "hello world") << "the body was skipped exactly";
}

TEST_F(WebServerTest, BodiesAreReadByLengthAndChunked) {
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  ASSERT_TRUE(owner.Start());
  Client client(owner.port);
  // The same 300000 bytes go once with Content-Length and once chunked. The chunked form uses
  // 70000-byte chunks (four full, one of 20000) with a hex size, an extension on each size line
  // and a trailer.
  std::string body = Pattern(300000);
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + body));
  EXPECT_EQ(client.Read().body, body);
  std::string chunked = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 70000) {
    std::string piece = body.substr(at, 70000);
    char size[16];
    snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + ";ext=1\r\n" + piece + "\r\n";
  }
  chunked += "0\r\nTrailer: x\r\n\r\n";
  ASSERT_TRUE(client.Send(chunked + Get("/hello")));
  EXPECT_EQ(client.Read().body, body);
  // The /hello answer proves the decoder stopped exactly at the end of the chunked body.
  EXPECT_EQ(client.Read().body, "hello world") << "the chunked body ended exactly";
}

// Each case uses a fresh client on one server whose chunked body limit is 1024. Hex "800" is 2048,
// over that limit. 18446744073709551616 is 2^64. Half-closed cases end the input, so a short body
// or head is seen as cut short. Status 0 means the connection closes with no response.
TEST_F(WebServerTest, HostileSizesEndTheConnection) {
  struct Case {
    const char* label;
    std::string request;
    bool halfClose;
    int32_t status;  // 0: closed without a response
  };
  const Case kCases[] = {
      {"Content-Length overflows", "POST /echo HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", false, 400},
      {"negative Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc", false, 400},
      {"differing Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false,
       400},
      {"Content-Length with chunked",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, 400},
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, 501},
      {"body shorter than its length", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, 400},
      {"chunked body over the limit", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n", false, 400},
      {"chunked body cut short", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", false, 400},
      {"endless chunk size line",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(4000, 'e'), false, 400},
      {"bare LF lines", "GET /hello HTTP/1.1\r\nHost: x\n\r\n\r\n", false, 400},
      {"malformed request line", "GET /hello\r\n\r\n", false, 400},
      {"head cut short", "GET /hello HTTP/1.1\r\nHost", true, 0},
  };
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  WebServer_SetChunkedBodyLimit(&owner.server, 1024);
  ASSERT_TRUE(owner.Start());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Client client(owner.port);
    ASSERT_TRUE(client.Send(c.request));
    if (c.halfClose) client.HalfClose();
    if (c.status != 0) {
      Response response = client.Read();
      EXPECT_EQ(response.status, c.status);
      // A refusal always closes, even with persistent connections on.
      EXPECT_EQ(response.Header("connection"), "close");
    }
    std::string rest;
    EXPECT_TRUE(client.WaitClosed(&rest));
    EXPECT_EQ(rest, "");
  }
}

// A client that has stopped sending still gets all 3,000,000 bytes, and only then the close, with
// and without keep-alive.
TEST_F(WebServerTest, HalfClosedClientGetsTheWholeResponse) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "keep-alive" : "close");
    Owner owner;
    WebServer_SetPersistentConnections(&owner.server, persistent);
    ASSERT_TRUE(owner.Start());
    Client client(owner.port);
    ASSERT_TRUE(client.Send(Get("/big/3000000")));
    client.HalfClose();
    Response response = client.Read();
    ASSERT_TRUE(response.complete);
    EXPECT_EQ(response.body.size(), 3000000u);
    EXPECT_TRUE(response.body == Pattern(3000000));
    EXPECT_TRUE(client.WaitClosed()) << "and then the server closes";
  }
}

TEST_F(WebServerTest, SlowReaderDoesNotStallOthers) {
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  ASSERT_TRUE(owner.Start());
  Client slow(owner.port);
  // A 64 MiB body that is never read keeps that connection's buffers full; five other clients must
  // still be answered in full meanwhile.
  ASSERT_TRUE(slow.Send(Get("/big/67108864")));  // never read: its buffers stay full
  for (int32_t round = 0; round < 5; ++round) {
    Client other(owner.port);
    ASSERT_TRUE(other.Send(Get("/big/200000")));
    Response response = other.Read();
    EXPECT_EQ(response.body.size(), 200000u);
  }
}

// A one-second idle timeout closes a connection that never sends, and the close callback runs
// exactly once.
TEST_F(WebServerTest, IdleTimeout) {
  Owner owner;
  WebServer_SetTimeout(&owner.server, 1);
  ASSERT_TRUE(owner.Start());
  Client idle(owner.port);
  EXPECT_TRUE(idle.WaitClosed()) << "an idle connection is closed";
  EXPECT_EQ(owner.closes.load(), 1);
}

TEST_F(WebServerTest, NoIdleTimeoutWithZero) {
  Owner owner;
  // Zero turns the idle timeout off: a connection silent for 1.6 s is still served.
  WebServer_SetTimeout(&owner.server, 0);
  ASSERT_TRUE(owner.Start());
  Client idle(owner.port);
  // Longer than a one-second timeout would allow.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  ASSERT_TRUE(idle.Send(Get("/hello")));
  EXPECT_EQ(idle.Read().body, "hello world");
}

// 50 threads each send 20 requests on one keep-alive connection, 1000 in all. Where request +
// index is a multiple of 4 they ask for /big/5000, so large and small answers interleave. Every
// answer must be a 200 with the right body.
TEST_F(WebServerTest, ThousandKeepAliveRequestsFromFiftyClients) {
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  ASSERT_TRUE(owner.Start());
  constexpr int32_t kClients = 50;
  constexpr int32_t kRequests = 20;
  std::atomic<int32_t> answered{0};
  std::atomic<int32_t> wrong{0};
  std::vector<std::thread> clients;
  for (int32_t index = 0; index < kClients; ++index) {
    clients.emplace_back([&, index] {
      Client client(owner.port);
      for (int32_t request = 0; request < kRequests; ++request) {
        std::string path = (request + index) % 4 == 0 ? "/big/5000" : "/hello";
        if (!client.Send(Get(path))) break;
        Response response = client.Read();
        bool right = response.status == 200 && response.body == (path == "/hello" ? "hello world" : Pattern(5000));
        (right ? answered : wrong)++;
      }
    });
  }
  for (std::thread& thread : clients) thread.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(wrong.load(), 0);
}

// With useThread false, Start only prepares. The first Process on this thread listens, and the
// server stays on this thread, so the read must run while ReadWhilePumping drives it.
TEST_F(WebServerTest, RunsOnTheOwnersThreadWhenPumped) {
  Owner owner(false);
  ASSERT_TRUE(WebServer_Start(&owner.server));
  EXPECT_FALSE(WebServer_IsRunning(&owner.server)) << "not listening before its first pass";
  EXPECT_TRUE(WebServer_IsOn(&owner.server, Thread_GetCurrentId()));
  WebServer_Process(&owner.server);  // the first pass listens
  ASSERT_TRUE(WebServer_GetActiveListenPort(&owner.server, &owner.port));
  Response response = ReadWhilePumping(&owner.server, [&] {
    Client connection(owner.port);
    connection.Send(Get("/big/100000"));
    return connection.Read();
  });
  EXPECT_EQ(response.body, Pattern(100000));
}

// Every failed listen attempt gives its socket back: a server retrying a port that someone else
// holds does not run out of descriptors.
TEST_F(WebServerTest, FailedListenAttemptsLeaveNoDescriptorOpen) {
  // A listening socket on a system-chosen loopback port holds that port. The server is then told
  // to listen on the same port, so every attempt it makes fails.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<struct sockaddr*>(&address), &length), 0);

  Owner owner(false);
  WebServer_SetListenPort(&owner.server, ntohs(address.sin_port));
  WebServer_SetListenAttemptWait(&owner.server, -1);  // a new attempt on every pass
  ASSERT_TRUE(WebServer_Start(&owner.server));
  // The descriptor count is taken after one pass, so only the next 100 failed attempts are
  // compared against it.
  WebServer_Process(&owner.server);
  size_t before = TestOpenDescriptorCount();
  for (int pass = 0; pass < 100; ++pass) WebServer_Process(&owner.server);
  EXPECT_FALSE(WebServer_IsRunning(&owner.server)) << "the port is taken";
  EXPECT_EQ(TestOpenDescriptorCount(), before);
  WebServer_Stop(&owner.server);
  close(holder);
}

// curl as an independent client; run directly, never through a shell.
class WebServerCurlTest : public WebServerTest {
 protected:
  // Uses the loopback address and the port the test's Owner got.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Reads a whole file as bytes; a missing file reads as empty.
  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  int32_t port = 0;
  TestTempDir folder;
};

// TestRunProgram returns curl's exit code; -o writes the body and -D the response head to files in
// the temporary folder.
TEST_F(WebServerCurlTest, Requests) {
  Owner owner;
  WebServer_SetPersistentConnections(&owner.server, true);
  ASSERT_TRUE(owner.Start());
  port = owner.port;
  std::string out = folder.File("out");
  std::string head = folder.File("head");
  ASSERT_EQ(TestRunProgram({"curl", "-sS", "--http1.1", "-o", out, "-D", head, Url("/big/1000000")}), 0);
  EXPECT_TRUE(ReadFile(out) == Pattern(1000000));
  EXPECT_NE(ReadFile(head).find("Content-Length: 1000000"), std::string::npos);

  // Two URLs in one run share the keep-alive connection; both bodies arrive in order.
  ASSERT_EQ(TestRunProgram({"curl", "-sS", "-o", out, Url("/hello"), "-o", folder.File("second"), Url("/big/26")}), 0);
  EXPECT_EQ(ReadFile(out), "hello world");
  EXPECT_EQ(ReadFile(folder.File("second")), Pattern(26));

  // A posted file comes back, as a length and chunked.
  std::string upload = folder.File("upload");
  std::ofstream(upload, std::ios::binary) << Pattern(200000);
  // --data-binary sends the file with a Content-Length; the same upload with a Transfer-Encoding:
  // chunked header is sent chunked, and both must echo back unchanged.
  ASSERT_EQ(TestRunProgram({"curl", "-sS", "-o", out, "--data-binary", "@" + upload, Url("/echo")}), 0);
  EXPECT_TRUE(ReadFile(out) == Pattern(200000));
  ASSERT_EQ(TestRunProgram({"curl", "-sS", "-o", out, "-H", "Transfer-Encoding: chunked", "--data-binary",
                            "@" + upload, Url("/echo")}),
            0);
  EXPECT_TRUE(ReadFile(out) == Pattern(200000));

  // Unknown length, Connection: close and a code that was never set.
  ASSERT_EQ(TestRunProgram({"curl", "-sS", "-o", out, "-H", "Connection: close", Url("/unknown")}), 0);
  EXPECT_EQ(ReadFile(out), "streamed until close");
  ASSERT_EQ(TestRunProgram({"curl", "-sS", "-o", out, "-D", head, Url("/nocode")}), 0);
  EXPECT_EQ(ReadFile(head).rfind("HTTP/1.1 500 Response code not set", 0), 0u);
  // The header edge as curl sends it: only Host besides the padding (its other headers removed).
  auto padded = [&](size_t size) {
    // fixed is the head curl sends once User-Agent and Accept are removed: request line, Host with
    // port, an empty X-Pad line and the terminator. The padding makes the whole head exactly size
    // bytes.
    std::string fixed = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: \r\n\r\n";
    return "X-Pad: " + std::string(size - fixed.size(), 'p');
  };
  ASSERT_EQ(TestRunProgram({"curl", "-sS", "-o", out, "-H", "User-Agent:", "-H", "Accept:", "-H", padded(8191),
                            Url("/hello")}),
            0);
  EXPECT_EQ(ReadFile(out), "hello world");
  // At 8192 bytes the server closes without a reply, so curl exits with an error.
  EXPECT_NE(TestRunProgram({"curl", "-sS", "-o", out, "-H", "User-Agent:", "-H", "Accept:", "-H", padded(8192),
                            Url("/hello")}),
            0)
      << "8192 bytes get no reply";
  // -f turns a 404 into curl's exit code 22.
  EXPECT_EQ(TestRunProgram({"curl", "-sS", "-f", "-o", out, Url("/missing")}), 22);
}

// ---- Answers off the server's thread ---------------------------------------------------------

// An owner whose callbacks accept any thread: it answers "/<text>" with the text, after the owner
// thread's turn for "/main/<text>" and after a resume for "/later/<text>" ("/now/<text>" resumes
// at once, before its callback returns). Each answer notes the thread it was made on.
class ThreadedOwner {
 public:
  // Persistent connections, with answers allowed on the socket threads; the request-header
  // callback can still send single requests back to the server's thread.
  explicit ThreadedOwner(bool useThread) {
    WebServer_SetUseThread(&server, useThread);
    WebServer_SetListenPort(&server, 0);
    WebServer_SetPersistentConnections(&server, true);
    WebServer_SetAnswerOnSocketThreads(&server, true);
    WebServer_SetConnectionRequestHeaderCallback(&server, this, RequestHeader);
    WebServer_SetConnectionResponseHeaderCallback(&server, this, ResponseHeader);
    WebServer_SetConnectionResponseBodyCallback(&server, this, ResponseBody);
  }
  ~ThreadedOwner() { WebServer_Stop(&server); }

  WebServer server{nullptr};
  int32_t port = 0;
  // Guards answeredOn, headerCalls and deferred, which callbacks on any thread and the test thread
  // all touch.
  std::mutex lock;
  // The thread each path was answered on.
  std::map<std::string, int32_t> answeredOn;  // path -> thread id
  // How many times the response-header callback ran for each path; a deferred path is counted
  // again when resumed.
  std::map<std::string, int32_t> headerCalls;
  // The last connection deferred by a "/later/" request, for the test to resume.
  WebServerConnection* deferred = nullptr;

 private:
  static ThreadedOwner* Self(void* user) { return static_cast<ThreadedOwner*>(user); }

  // Paths under "/main/" are marked to be answered on the server's thread; all others may be
  // answered on whichever socket thread has them.
  static void RequestHeader(WebServer* server, void*, WebServerConnection* connection) {
    if (std::string(WebServer_ConnectionGetFilenamePtr(server, connection)).rfind("/main/", 0) == 0)
      WebServer_ConnectionAnswerOnServerThread(server, connection);
  }

  // The lock is held throughout. On the first call, "/later/" defers and records the connection,
  // while "/now/" defers and resumes at once. Any other call answers directly: it notes the
  // current thread, sets the length, writes the text and returns false.
  static bool ResponseHeader(WebServer* server, void* user, WebServerConnection* connection) {
    ThreadedOwner* self = Self(user);
    std::string path = WebServer_ConnectionGetFilenamePtr(server, connection);
    std::lock_guard<std::mutex> hold(self->lock);
    if (self->headerCalls[path]++ == 0) {
      if (path.rfind("/later/", 0) == 0) {
        EXPECT_TRUE(WebServer_ConnectionDefer(server, connection));
        self->deferred = connection;
        return true;  // ignored while deferred
      }
      if (path.rfind("/now/", 0) == 0) {
        EXPECT_TRUE(WebServer_ConnectionDefer(server, connection));
        WebServer_ConnectionResume(server, connection);
        return true;
      }
    }
    self->answeredOn[path] = Thread_GetCurrentId();
    // The answer is the text after the last slash: "/main/kept" answers "kept".
    std::string text = path.substr(path.rfind('/') + 1);
    WebServer_ConnectionSetResponse(server, connection, 200, static_cast<int64_t>(text.size()));
    int32_t written = 0;
    WebServer_ConnectionResponseWrite(server, connection, text.data(), static_cast<int32_t>(text.size()), &written);
    return false;
  }

  // Never writes anything: every body is written whole in ResponseHeader.
  static bool ResponseBody(WebServer*, void*, WebServerConnection*, int32_t) { return false; }
};

// Once a connection is open, a server pumped by its owner answers the next requests on the socket
// threads, with nobody pumping it; a request the owner keeps for its thread waits for the pump.
TEST_F(WebServerTest, SocketThreadsAnswerOpenConnectionsWithoutTheOwner) {
  // The owner pumps its own server. The first request needs ReadWhilePumping. The next three are
  // read with no pump running, so socket threads must answer them. "/main/kept" needs the pump
  // again and must be answered on this thread.
  ThreadedOwner owner(false);
  ASSERT_TRUE(WebServer_Start(&owner.server));
  WebServer_Process(&owner.server);
  ASSERT_TRUE(WebServer_GetActiveListenPort(&owner.server, &owner.port));
  int32_t ownerThread = Thread_GetCurrentId();
  Client client(owner.port);
  // The answer read on a thread of its own while this one pumps the owner's queue.
  auto readWhilePumping = [&] { return ReadWhilePumping(&owner.server, [&] { return client.Read(); }); };
  ASSERT_TRUE(client.Send(Get("/first")));
  // Opening is the owner thread's: the first request needs the pump.
  ASSERT_EQ(readWhilePumping().body, "first");
  for (const char* text : {"second", "third", "fourth"}) {
    ASSERT_TRUE(client.Send(Get(std::string("/") + text)));
    EXPECT_EQ(client.Read().body, text);  // no pump runs meanwhile
  }
  ASSERT_TRUE(client.Send(Get("/main/kept")));
  EXPECT_EQ(readWhilePumping().body, "kept");
  // The maps are read under the lock the callbacks write them under.
  std::lock_guard<std::mutex> hold(owner.lock);
  for (const char* path : {"/second", "/third", "/fourth"}) EXPECT_NE(owner.answeredOn[path], ownerThread) << path;
  EXPECT_EQ(owner.answeredOn["/main/kept"], ownerThread);
}

// Many keep-alive clients answered side by side on the socket threads, every answer its own.
TEST_F(WebServerTest, SocketThreadsAnswerManyClientsRight) {
  // 20 clients × 50 requests, each with its own path, so answeredOn must end with 1000 entries,
  // one per answer.
  ThreadedOwner owner(true);
  ASSERT_TRUE(WebServer_Start(&owner.server));
  ASSERT_TRUE(WebServer_GetActiveListenPort(&owner.server, &owner.port));
  constexpr int32_t kClients = 20;
  constexpr int32_t kRequests = 50;
  std::atomic<int32_t> wrong{0};
  std::vector<std::thread> clients;
  for (int32_t index = 0; index < kClients; ++index) {
    clients.emplace_back([&, index] {
      Client client(owner.port);
      for (int32_t request = 0; request < kRequests; ++request) {
        std::string text = "c" + std::to_string(index) + "r" + std::to_string(request);
        if (!client.Send(Get("/" + text)) || client.Read().body != text) wrong++;
      }
    });
  }
  for (std::thread& thread : clients) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard<std::mutex> hold(owner.lock);
  EXPECT_EQ(owner.answeredOn.size(), static_cast<size_t>(kClients * kRequests));
}

// A deferred answer goes out once resumed, whether the resume comes later from another thread or
// at once from inside the callback; the connection then serves its next request.
TEST_F(WebServerTest, DeferredAnswersGoOutWhenResumed) {
  ThreadedOwner owner(true);
  ASSERT_TRUE(WebServer_Start(&owner.server));
  ASSERT_TRUE(WebServer_GetActiveListenPort(&owner.server, &owner.port));
  Client client(owner.port);
  ASSERT_TRUE(client.Send(Get("/later/late")));
  WebServerConnection* deferred = nullptr;
  // Polls for up to about 10 s, under the lock, for the callback to record the deferred
  // connection.
  for (int32_t pass = 0; pass < 10000 && deferred == nullptr; ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> hold(owner.lock);
    deferred = owner.deferred;
  }
  ASSERT_NE(deferred, nullptr);
  // Resumed from the test thread, outside any callback.
  ASSERT_TRUE(WebServer_ConnectionResume(&owner.server, deferred));
  EXPECT_EQ(client.Read().body, "late");
  ASSERT_TRUE(client.Send(Get("/now/soon")));
  EXPECT_EQ(client.Read().body, "soon");
  ASSERT_TRUE(client.Send(Get("/after")));
  EXPECT_EQ(client.Read().body, "after");
  std::lock_guard<std::mutex> hold(owner.lock);
  // Each deferred path was handled twice, once deferring and once answering; an ordinary path only
  // once.
  EXPECT_EQ(owner.headerCalls["/later/late"], 2);
  EXPECT_EQ(owner.headerCalls["/now/soon"], 2);
  EXPECT_EQ(owner.headerCalls["/after"], 1);
}

// A null server pointer makes the setter abort with "Pointer is NULL". Outside a fixture, the core
// is set up here.
TEST(WebServerDeathTest, NullServerAborts) {
  TestCore_Init();
  EXPECT_DEATH(WebServer_SetTimeout(nullptr, 1), "Pointer is NULL");
}

}  // namespace
