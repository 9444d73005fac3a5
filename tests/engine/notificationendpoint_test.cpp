// The host-worker link: two end points on 127.0.0.1 in this process and, through the endpoint_peer
// helper, in two processes; raw sockets for what a stranger may try; a Python reader of its own
// for the wire format; the worker's filter; keep-alive and the deadline on the test clock.
#include "engine/notificationendpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/asyncsocket.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-pipe.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/engine-test-support.h"

namespace {

using enginetest::ToJson;
// Log lines are kept whole, so they can be searched for secrets.
using LogLines = interoptest::LogCapture;

// ---- Notifications seen in this process ------------------------------------------------------------

struct Seen {
  std::string type;
  std::string notification;
  std::string sender;
  std::string info;
  bool remote = false;
};

class Recorder {
 public:
  // The center holds this pointer as its user data, so the object must keep one address for its
  // life; copying is deleted for that reason, which also suppresses the implicit move.
  Recorder() { NotificationCenter_AddObserver(nullptr, nullptr, this, Record); }
  ~Recorder() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // An empty sender matches any sender. Passing IdOf(endPoint) counts only the events that end
  // point fires about itself, since the tests find its NotificationEndPoint events under its own
  // id.
  int Count(const std::string& type, const std::string& notification, bool remote,
            const std::string& sender = "") const {
    int count = 0;
    for (const Seen& seen : seen_) {
      count += seen.type == type && seen.notification == notification && seen.remote == remote &&
                       (sender.empty() || seen.sender == sender)
                   ? 1
                   : 0;
    }
    return count;
  }
  // Matches are returned in the order they arrived, so index 0 is the first copy the center
  // delivered.
  std::vector<Seen> Of(const std::string& type, const std::string& notification, bool remote) const {
    std::vector<Seen> found;
    for (const Seen& seen : seen_)
      if (seen.type == type && seen.notification == notification && seen.remote == remote) found.push_back(seen);
    return found;
  }

 private:
  // The center calls this with the Recorder from the constructor as user. remote is set only when
  // the payload has an isRemote key that reads as a boolean and that boolean is true, so
  // {"isRemote": false} or a null payload count as local.
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    Seen seen{type, notification, sender, ToJson(info), false};
    bool remote = false;
    seen.remote = info != nullptr && Dictionary_GetBooleanByKey(info, "isRemote", &remote) && remote;
    static_cast<Recorder*>(user)->seen_.push_back(seen);
    return true;
  }

  std::vector<Seen> seen_;
};

// ---- A socket speaking plain HTTP to an end point --------------------------------------------------

class RawClient {
 public:
  // The connect runs while the socket is still blocking, so connected() is final once the
  // constructor returns. The socket is switched to non-blocking only afterwards, so Poll never
  // waits.
  explicit RawClient(int32_t port) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() {
    if (socket_ >= 0) close(socket_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
  }
  // The whole text must go out in one call or the test fails; MSG_NOSIGNAL keeps a peer that has
  // already closed from raising SIGPIPE in the test process.
  void Send(const std::string& text) {
    ASSERT_EQ(send(socket_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads until the socket has nothing more: reads of 4096, 4096 and 100 bytes followed by EAGAIN
  // leave 8292 bytes in received_ and closed_ false. A zero read (orderly close) or any other
  // error sets closed_.
  void Poll() {
    char buffer[4096];
    for (;;) {
      ssize_t count = recv(socket_, buffer, sizeof buffer, 0);
      if (count > 0) {
        received_.append(buffer, static_cast<size_t>(count));
        continue;
      }
      if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return;
    }
  }
  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }
  // Returns the head up to and including the last header's CRLF, without the blank line; it stays
  // empty until the whole head has arrived. Example: "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxyz" gives
  // "HTTP/1.1 200 OK\r\nA: b\r\n".
  std::string Head() const {
    size_t end = received_.find("\r\n\r\n");
    return end == std::string::npos ? "" : received_.substr(0, end + 2);
  }

 private:
  int socket_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// The token is the whole path. EndPoint-ID names this client "raw-client", which the
// stalled-reader test later finds in the log. Each extra header must end in its own CRLF; the
// final CRLF closes the head.
std::string GetRequest(const std::string& token, const std::string& extraHeaders = "") {
  return "GET /" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nEndPoint-ID: raw-client\r\n" + extraHeaders + "\r\n";
}

std::string TokenOf(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// rfind passes over the scheme's colon and finds the port's, and atoi stops at the slash, so the
// same URL gives 4567.
int32_t PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return atoi(url.c_str() + colon + 1);
}

std::string IdOf(void* endPoint) {
  char id[kInstanceIdSize] = "";
  NotificationEndPoint_GetInstanceId(endPoint, id, sizeof id);
  return id;
}

// Every call with newToken true in these tests yields a token different from the ones before it,
// which the token tests rely on.
std::string UrlOf(void* endPoint, bool newToken) {
  char url[kNotificationEndPointURLSize] = "";
  NotificationEndPoint_GetWebServerURL(endPoint, newToken, url, sizeof url);
  return url;
}

// ---- Fixture --------------------------------------------------------------------------------------

class NotificationEndPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Meter_Init();
    MIME_Init();
    AsyncSocket_Init();
  }
  void TearDown() override {
    // Each stored handle is passed to NotificationEndPoint_Delete by address, through a reference
    // into the vector.
    for (void*& endPoint : endPoints_) NotificationEndPoint_Delete(&endPoint);
    endPoints_.clear();
    // A keep-alive may still be queued for later: a few passes, not a drain.
    for (int pass = 0; pass < 5; ++pass) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
    // The services are removed in the reverse of SetUp's order.
    AsyncSocket_Remove();
    MIME_Remove();
    Meter_Remove();
  }

  // A failed create is only reported, and the handle is stored for TearDown either way, so the
  // test carries on to its other failures.
  void* Make(bool worker, bool elevated) {
    void* endPoint = nullptr;
    EXPECT_TRUE(NotificationEndPoint_Create(&endPoint));
    NotificationEndPoint_SetWorker(endPoint, worker);
    NotificationEndPoint_SetElevated(endPoint, elevated);
    endPoints_.push_back(endPoint);
    return endPoint;
  }
  // Running is reached asynchronously, so pumping is needed before IsRunning turns true.
  void* Started(bool worker, bool elevated) {
    void* endPoint = Make(worker, elevated);
    EXPECT_TRUE(NotificationEndPoint_Start(endPoint));
    EXPECT_TRUE(PumpUntil([&] { return NotificationEndPoint_IsRunning(endPoint); }));
    return endPoint;
  }

  // The main thread's service pump: queued events, the notification center, every end point.
  void Pump() {
    // Queued events first, then center delivery, then each end point's own work, so a fire queued
    // in this pass can reach the streams in the same pass.
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    for (void* endPoint : endPoints_) NotificationEndPoint_Process(endPoint);
  }
  // Pumps until done() holds; the ten-second limit only keeps a broken build from hanging.
  bool PumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
      // A false return means the limit passed first; callers wrap it in ASSERT or EXPECT.
      if (std::chrono::steady_clock::now() > giveUp) return false;
      Pump();
      // Each pass sleeps at least 200 microseconds, so at most 50000 passes fit in the default ten
      // seconds.
      usleep(200);
    }
    return true;
  }
  void CheckAllowList(bool elevated, int shutdownCopies, int refusals);
  void PumpFor(int milliseconds) {
    // The condition never holds, so this always pumps for the full time and throws the false
    // result away.
    PumpUntil([] { return false; }, milliseconds);
  }

  // Host and worker linked as the worker's start-up links them: the worker adds the host's URL
  // once it listens.
  void Link(bool elevatedWorker) {
    // Only the host's URL is handed over; the host learns the worker from the worker's request,
    // which the handshake test checks. The wait ends only when both end points have fired
    // Connected under their own ids.
    host_ = Started(false, false);
    worker_ = Started(true, elevatedWorker);
    hostUrl_ = UrlOf(host_, true);
    ASSERT_TRUE(NotificationEndPoint_AddEndPoint(worker_, hostUrl_.c_str()));
    ASSERT_TRUE(PumpUntil([&] {
      return recorder_.Count("NotificationEndPoint", "Connected", false, IdOf(host_)) > 0 &&
             recorder_.Count("NotificationEndPoint", "Connected", false, IdOf(worker_)) > 0;
    }));
  }

  // Fires a notification and pumps until a marker fired after it has crossed both directions, so
  // whatever the first one caused has happened.
  void FireAndSettle(const char* type, const char* notification, const char* json) {
    // A null json goes through the plain fire with no payload at all, not an empty object.
    if (json != nullptr) {
      NotificationCenter_FireWithJSON(type, notification, nullptr, "%s", json);
    } else {
      NotificationCenter_Fire(type, notification, nullptr, nullptr);
    }
    // The marker is one an elevated worker takes too.
    int markers = recorder_.Count("Task", "Resume", true);
    NotificationCenter_FireWithJSON("Task", "Resume", nullptr, "%s", R"({"marker": true})");
    // Each local fire yields two remote copies, one per stream, and each stream delivers in order.
    // Once both copies of the marker are in, so are the earlier notification's. Example: four
    // marker copies before this call means waiting for six.
    ASSERT_TRUE(PumpUntil([&] { return recorder_.Count("Task", "Resume", true) == markers + 2; }));
  }

  interoptest::ScopedServices services_;
  Recorder recorder_;
  std::vector<void*> endPoints_;
  void* host_ = nullptr;
  void* worker_ = nullptr;
  std::string hostUrl_;
};

// ---- Link set-up ------------------------------------------------------------------------------------

TEST_F(NotificationEndPointTest, LinkComesUpInTheOrderOfTheHandshake) {
  LogLines log;
  Link(true);
  std::vector<std::string> changes;
  // Log sources name an end point by the first eight characters of its id, after
  // "NotificationEndPoint.".
  std::string host = IdOf(host_).substr(0, 8);
  std::string worker = IdOf(worker_).substr(0, 8);
  for (const std::string& line : log.Lines()) {
    size_t at = line.find("Connection Changed - ");
    if (at == std::string::npos) continue;
    // A change logged by neither end point is labelled "?", which makes the comparison below fail.
    std::string who = line.find("NotificationEndPoint." + host) != std::string::npos     ? "host"
                      : line.find("NotificationEndPoint." + worker) != std::string::npos ? "worker"
                                                                                         : "?";
    std::string direction = line.find("Outgoing") != std::string::npos ? "outgoing" : "incoming";
    // Any change other than "- Connected" gets " down", so a drop during set-up also breaks the
    // expected sequence.
    changes.push_back(who + " " + direction + (line.find("- Connected") != std::string::npos ? "" : " down"));
  }
  // The host answers the worker's request first; the worker trusts the host's process and reads
  // the answer before it lets the host's own request through; the host reads the worker's answer last.
  EXPECT_EQ(changes,
            (std::vector<std::string>{"host outgoing", "worker incoming", "worker outgoing", "host incoming"}));
  EXPECT_TRUE(NotificationEndPoint_IsConnected(host_));
  EXPECT_TRUE(NotificationEndPoint_IsConnected(worker_));
  EXPECT_EQ(recorder_.Count("NotificationEndPoint", "Running", false, IdOf(host_)), 1);
  EXPECT_EQ(recorder_.Count("NotificationEndPoint", "Disconnected", false), 0);
  EXPECT_TRUE(NotificationEndPoint_HasRemoteEndPoint(host_)) << "the host added the worker from EndPoint-URL";
  EXPECT_TRUE(NotificationEndPoint_HasRemoteEndPoint(worker_));
}

// The host starts its elevated worker while the link may be up: no socket of the link may pass to it.
TEST_F(NotificationEndPointTest, LinkSocketsCloseOnExec) {
  Link(false);
  int sockets = 0;
  // Each descriptor of this process is resolved; sockets read as "socket:[...]". Entries that fail
  // to resolve, or that close before F_GETFD, are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind("socket:", 0) != 0) continue;
    int descriptor = std::stoi(entry.path().filename().string());
    int flags = fcntl(descriptor, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << descriptor << " " << target;
  }
  // Every socket in the process must carry close-on-exec, including those of the shared services,
  // so the count is only a lower bound.
  EXPECT_GE(sockets, 6) << "two listeners, two requests, two served streams";
}

TEST_F(NotificationEndPointTest, NotificationsCrossOnceAndNeverComeBack) {
  Link(false);
  // One copy per direction: the host's stream carries it to the worker, the worker's to the host.
  FireAndSettle("Test", "Plain", R"({"value": "x", "canLocal": true})");
  std::vector<Seen> copies = recorder_.Of("Test", "Plain", true);
  ASSERT_EQ(copies.size(), 2u);
  // The copy drops canLocal and gains isRemote: {"value": "x", "canLocal": true} arrives as
  // {"value":"x","isRemote":true}.
  for (const Seen& copy : copies) EXPECT_EQ(copy.info, R"({"value":"x","isRemote":true})");
  // The original fire is seen once, as local.
  EXPECT_EQ(recorder_.Count("Test", "Plain", false), 1);

  struct Case {
    const char* label;
    const char* json;
  };
  const Case kStaysLocal[] = {
      {"canRemote false", R"({"canRemote": false})"},
      {"already remote", R"({"isRemote": true})"},
  };
  for (const Case& c : kStaysLocal) {
    SCOPED_TRACE(c.label);
    int before = recorder_.Count("Test", "Kept", true);
    FireAndSettle("Test", "Kept", c.json);
    // A fire that already carries isRemote true is counted as remote by the Recorder itself, hence
    // the one expected copy in that case; canRemote false adds none.
    EXPECT_EQ(recorder_.Count("Test", "Kept", true), before + (strcmp(c.label, "already remote") == 0 ? 1 : 0))
        << "only the local fire itself is seen";
  }
  // A notification without a payload arrives with only the remote mark.
  FireAndSettle("Test", "Bare", nullptr);
  copies = recorder_.Of("Test", "Bare", true);
  ASSERT_EQ(copies.size(), 2u);
  // Both copies were counted above; only the first payload is compared.
  EXPECT_EQ(copies[0].info, R"({"isRemote":true})");
  // Nothing echoes: after more pumping the counts stay.
  PumpFor(100);
  // Still two after 100 more milliseconds of pumping.
  EXPECT_EQ(recorder_.Of("Test", "Plain", true).size(), 2u);
}

// The host fires every notification from the worker; an elevated worker only its nine.
void NotificationEndPointTest::CheckAllowList(bool elevated, int shutdownCopies, int refusals) {
  LogLines log;
  // Every log level is captured, so the refusal line can be counted.
  log.AllVerbose();
  Link(elevated);
  FireAndSettle("WorkflowApp", "Shutdown", R"({"exitCode": 3})");
  FireAndSettle("Workflow", "Cancel", R"({"workflow": "w1"})");
  FireAndSettle("task", "PAUSE", "{}");  // the list is compared without case
  // Without elevation both streams fire the shutdown (2 copies, 0 refusals). An elevated worker
  // refuses the host's copy and logs it once, while the host still fires the worker's copy (1
  // copy, 1 refusal).
  EXPECT_EQ(recorder_.Count("WorkflowApp", "Shutdown", true), shutdownCopies);
  // Cancel and the upper-case task PAUSE pass either way, so both streams deliver them.
  EXPECT_EQ(recorder_.Count("Workflow", "Cancel", true), 2);
  EXPECT_EQ(recorder_.Count("task", "PAUSE", true), 2);
  EXPECT_EQ(log.Count("Not allowed - WorkflowApp.Shutdown"), refusals);
}

TEST_F(NotificationEndPointTest, ElevatedWorkerDropsShutdown) { CheckAllowList(true, 1, 1); }

TEST_F(NotificationEndPointTest, WorkerWithoutElevationFiresShutdown) { CheckAllowList(false, 2, 0); }

// ---- Tokens ------------------------------------------------------------------------------------------

TEST_F(NotificationEndPointTest, TokenIsSpentByItsFirstRequest) {
  void* host = Started(false, false);
  std::string url = UrlOf(host, true);
  int32_t port = PortOf(url);
  std::string token = TokenOf(url);
  // Minted tokens are eleven characters long.
  ASSERT_EQ(token.size(), 11u);

  RawClient first(port);
  ASSERT_TRUE(first.connected());
  first.Send(GetRequest(token));
  ASSERT_TRUE(PumpUntil([&] {
    first.Poll();
    return !first.Head().empty();
  }));
  std::string head = first.Head();
  // A good token gets a streaming answer: chunked, no Content-Length, with this process's id and
  // the host's instance id in the head.
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("EndPoint-PID: " + std::to_string(getpid()) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("EndPoint-ID: " + IdOf(host) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;

  struct Case {
    const char* label;
    std::string token;
  };
  // A second token is minted and withdrawn at once through its whole URL, so it has existed but
  // must no longer open a stream.
  std::string withdrawn = UrlOf(host, true);
  ASSERT_TRUE(NotificationEndPoint_RemoveWebServerURL(host, withdrawn.c_str()));
  const Case kRefused[] = {
      {"token used once already", token},
      {"token never handed out", "abcdefghijk"},
      {"token withdrawn", TokenOf(withdrawn)},
      {"token with a longer tail", token + "x"},
  };
  // Each case uses a fresh connection, because a refusal closes it.
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.label);
    RawClient again(port);
    ASSERT_TRUE(again.connected());
    // The remote named in a refused request must not be contacted.
    again.Send(GetRequest(c.token, "EndPoint-URL: http://127.0.0.1:9/abcdefghijk\r\n"));
    ASSERT_TRUE(PumpUntil([&] {
      again.Poll();
      return again.closed();
    }));
    EXPECT_EQ(again.received().substr(0, 22), "HTTP/1.1 403 Forbidden") << again.received();
    EXPECT_NE(again.received().find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(again.received().find("EndPoint-"), std::string::npos) << "nothing about the end point";
    // The answer ends at the blank line after its head, so no body follows.
    EXPECT_EQ(again.received().substr(again.received().size() - 4), "\r\n\r\n") << "no body";
    // A refused request's EndPoint-URL header must not add that URL as a remote.
    EXPECT_FALSE(NotificationEndPoint_HasRemoteEndPoint(host));
  }
  // A URL without a slash has no token, so nothing is removed and false comes back.
  EXPECT_FALSE(NotificationEndPoint_RemoveWebServerURL(host, "no-slash"));
}

TEST_F(NotificationEndPointTest, NoLogLineShowsAToken) {
  LogLines log;
  log.AllVerbose();
  Link(true);
  RawClient reuse(PortOf(hostUrl_));
  // The spent token is sent once more, so the refusal path's logging is searched as well.
  reuse.Send(GetRequest(TokenOf(hostUrl_)));
  ASSERT_TRUE(PumpUntil([&] {
    reuse.Poll();
    return reuse.closed();
  }));
  FireAndSettle("Workflow", "Cancel", R"({"workflow": "w1"})");
  std::vector<std::string> lines = log.Lines();
  ASSERT_GT(lines.size(), 50u) << "verbose logging was on";
  // This proves the request logging ran and printed its URL masked.
  EXPECT_GT(log.Count("URL [hidden]"), 0) << "the web server's request logging ran";
  // Matches any loopback address and port followed by a slash and a letter or non-zero digit,
  // which would catch a token printed with its URL.
  std::regex urlWithPath(R"(127\.0\.0\.1:[0-9]+/[A-Za-z1-9])");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(TokenOf(hostUrl_)), std::string::npos) << line;
    EXPECT_FALSE(std::regex_search(line, urlWithPath)) << line;
    EXPECT_EQ(line.find("EndPoint-URL: http"), std::string::npos) << line;
  }
}

// Verbose links log the payloads they carry, but never the credentials and headers inside them.
TEST_F(NotificationEndPointTest, LoggedPayloadsLeaveCredentialsOut) {
  LogLines log;
  log.AllVerbose();
  Link(true);
  FireAndSettle("Workflow", "Cancel",
                R"({"workflow": "w1", "password": "hunter2-secret",
                    "answer": {"headers": {"Authorization": "Bearer header-secret"}, "cookies": "cookie-secret"},
                    "url": "https://example.test/a?token=query-secret&keep=1"})");
  // The payload must still appear in the log; the secrets are cut from it, not the whole payload
  // dropped.
  EXPECT_GT(log.Count("event - Workflow.Cancel"), 0) << "the payload was logged";
  EXPECT_GT(log.Count("w1"), 0) << "the rest of the payload stays";
  for (const std::string& line : log.Lines()) {
    // Each of the four marker strings sits in one spot: a plain field, a nested header, a cookie
    // field and a query parameter.
    for (const char* secret : {"hunter2-secret", "header-secret", "cookie-secret", "query-secret"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// ---- The worker's filter ---------------------------------------------------------------------

TEST_F(NotificationEndPointTest, WorkerAnswersNothingToAnUntrustedProcess) {
  void* worker = Started(true, false);
  std::string url = UrlOf(worker, true);
  RawClient stranger(PortOf(url));
  ASSERT_TRUE(stranger.connected());
  stranger.Send(GetRequest(TokenOf(url)));
  // Held for a second while nobody trusts this process, then closed without a byte of answer.
  ASSERT_TRUE(PumpUntil([&] {
    stranger.Poll();
    return stranger.closed();
  }));
  // Not one byte, not even a status line.
  EXPECT_EQ(stranger.received(), "");

  // The token was never looked at: once this process is trusted, it still opens the stream.
  ASSERT_TRUE(NotificationEndPoint_TrustPid(worker, getpid()));
  RawClient trusted(PortOf(url));
  trusted.Send(GetRequest(TokenOf(url)));
  ASSERT_TRUE(PumpUntil([&] {
    trusted.Poll();
    return !trusted.Head().empty();
  }));
  EXPECT_EQ(trusted.Head().substr(0, 15), "HTTP/1.1 200 OK");
  // Unlike the host, the worker's answer carries no EndPoint-PID header.
  EXPECT_EQ(trusted.Head().find("EndPoint-PID"), std::string::npos) << "the worker does not name its process";
  EXPECT_NE(trusted.Head().find("EndPoint-ID: " + IdOf(worker)), std::string::npos);
}

// Stands in for the socket-owner lookup: it ignores its first two arguments, reports g_owner as
// the owner, and fails when g_owner is zero or less.
int32_t g_owner = 0;
bool FakeOwner(uint32_t, int32_t, int32_t* processId) {
  *processId = g_owner;
  return g_owner > 0;
}

// All steps share one filter and run in order, so the wait state carries from step to step; 0
// refuses, 1 accepts, 3 keeps waiting. The wait is per process, not per port: pid 77 starts
// waiting at 10.0 on port 40000, is still waiting at 10.9 on 40001, is refused at 11.1 on 40002,
// and waits anew at 12.0.
TEST(NotificationEndPointFilter, Decisions) {
  TestCore_Init();
  workflow::NotificationEndPointFilter filter;
  filter.SetSocketOwnerFunction(FakeOwner);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  struct Step {
    const char* label;
    uint32_t ip;
    int32_t port;
    int32_t owner;
    double now;
    int32_t trust;  // process trusted before the step; 0 for none
    int32_t expected;
  };
  const Step kSteps[] = {
      {"another address", inet_addr("127.0.0.2"), 40000, 77, 10.0, 0, 0},
      {"untracked port", loopback, 80, 77, 10.0, 0, 0},
      {"no process holds the socket", loopback, 40000, 0, 10.0, 0, 0},
      {"a new process waits", loopback, 40000, 77, 10.0, 0, 3},
      {"still waiting within its second", loopback, 40001, 77, 10.9, 0, 3},
      {"refused once its second has passed", loopback, 40002, 77, 11.1, 0, 0},
      {"after the refusal it waits anew", loopback, 40003, 77, 12.0, 0, 3},
      {"trusted: accepted", loopback, 40004, 77, 12.1, 77, 1},
      {"another process still waits", loopback, 40005, 78, 12.2, 0, 3},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.label);
    g_owner = step.owner;
    // Trust is granted before the step is validated, so the 12.1 step is accepted.
    if (step.trust != 0) filter.TrustPid(step.trust);
    EXPECT_EQ(filter.ValidateConnection(step.ip, step.port, step.now), step.expected);
  }
  filter.UntrustPid(77);
  g_owner = 77;
  // After UntrustPid the same process is back to waiting, as a new one would be.
  EXPECT_EQ(filter.ValidateConnection(loopback, 40006, 13.0), 3) << "an untrusted process waits again";
  // The worker filter accepts any path, so the token is never what decides at this layer.
  EXPECT_EQ(filter.ValidatePath("/anything", 1), 1);
}

// A real loopback connection, with no owner function set, so the filter looks up the owner itself.
TEST(NotificationEndPointFilter, FindsTheProcessHoldingARealSocket) {
  TestCore_Init();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  length = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  workflow::NotificationEndPointFilter filter;
  filter.TrustPid(getpid());
  // The address goes in network order and the client's local port in host order, as in the
  // fake-owner test; 1 means the lookup found this process holding the client socket.
  EXPECT_EQ(filter.ValidateConnection(htonl(INADDR_LOOPBACK), ntohs(local.sin_port), 1.0), 1);
  close(client);
  close(listener);
}

// ---- Keep-alive and the deadline, on the test clock -----------------------------------------------

TEST_F(NotificationEndPointTest, KeepAliveHoldsTheLinkAndSilenceEndsIt) {
  // From here on time advances only through clock.Advance, while PumpUntil keeps its real-time
  // limit.
  threadtest::ScopedFakeClock clock;
  LogLines log;
  Link(false);
  // Five keep-alive periods, 40 seconds in all: each keep-alive frame renews the peer's deadline.
  for (int period = 0; period < 5; ++period) {
    SCOPED_TRACE(period);
    int ticks = recorder_.Count("NotificationEndPoint", "KeepAlive", false, IdOf(host_));
    // Each step advances exactly one keep-alive period, so exactly one tick falls due.
    clock.Advance(kNotificationEndPointKeepAliveMs / 1000.0);
    ASSERT_TRUE(PumpUntil(
        [&] { return recorder_.Count("NotificationEndPoint", "KeepAlive", false, IdOf(host_)) == ticks + 1; }));
    FireAndSettle("Test", "Tick", nullptr);  // travels behind the keep-alive frames
  }
  EXPECT_EQ(recorder_.Count("NotificationEndPoint", "Disconnected", false), 0);
  EXPECT_EQ(recorder_.Count("NotificationEndPoint", "KeepAlive", true), 0) << "keep-alive frames are never fired";
  // Five periods yield exactly five host keep-alive events, so only one timer chain is running.
  EXPECT_EQ(recorder_.Count("NotificationEndPoint", "KeepAlive", false, IdOf(host_)), 5) << "one chain only";

  // 17 seconds without a frame: the next keep-alive tick finds both deadlines passed.
  clock.Advance(17);
  ASSERT_TRUE(PumpUntil([&] {
    return recorder_.Count("NotificationEndPoint", "Disconnected", false, IdOf(host_)) == 1 &&
           recorder_.Count("NotificationEndPoint", "Disconnected", false, IdOf(worker_)) == 1;
  }));
  // One timeout for each end point's incoming stream.
  EXPECT_EQ(log.Count("- Incoming - Timeout"), 2);
  EXPECT_FALSE(NotificationEndPoint_HasRemoteEndPoint(host_)) << "a silent stream is dropped";
}

TEST_F(NotificationEndPointTest, PeerThatNeverAnswersIsDroppedAtItsDeadline) {
  threadtest::ScopedFakeClock clock;
  LogLines log;
  void* endPoint = Started(false, false);
  // A socket that takes connections (the kernel's backlog) and never answers.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The backlog completes the connect with no accept, so the end point waits for an answer that
  // never comes.
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/abcdefghijk";
  ASSERT_TRUE(NotificationEndPoint_AddEndPoint(endPoint, url.c_str()));
  // Fifty real milliseconds with the test clock unmoved, so the deadline cannot pass yet.
  PumpFor(50);
  EXPECT_TRUE(NotificationEndPoint_HasRemoteEndPoint(endPoint)) << "still waiting within its deadline";
  // One second past the deadline is enough for the next pass to drop the peer.
  clock.Advance(kNotificationEndPointDeadline + 1);
  EXPECT_TRUE(PumpUntil([&] { return !NotificationEndPoint_HasRemoteEndPoint(endPoint); }));
  EXPECT_EQ(log.Count("- Incoming - Timeout"), 1);
  close(silent);
}

TEST_F(NotificationEndPointTest, StreamToAPeerThatStopsReadingEnds) {
  void* host = Started(false, false);
  std::string url = UrlOf(host, true);
  RawClient reader(PortOf(url));
  reader.Send(GetRequest(TokenOf(url)));
  ASSERT_TRUE(PumpUntil([&] {
    reader.Poll();
    return !reader.Head().empty();
  }));
  // Capture starts only after the head has arrived, so only lines from the stalled phase are
  // counted.
  LogLines log;
  // 48 MiB of frames while the reader reads nothing.
  void* info = nullptr;
  Dictionary_Create(&info);
  // 768 frames of a 64 KiB blob make 48 MiB; the loop stops at the first frame after the stall is
  // logged.
  Dictionary_SetStringByKey(info, "blob", std::string(64 * 1024, 'b').c_str());
  for (int frame = 0; frame < 768 && log.Count("Peer stopped reading") == 0; ++frame) {
    NotificationCenter_Fire("Test", "Big", nullptr, info);
    Pump();
  }
  Dictionary_Release(&info);
  // The stall is logged once, under the name from the client's EndPoint-ID header.
  EXPECT_EQ(log.Count("Peer stopped reading - raw-client"), 1);
  // The stream ends: the reader gets what the socket had taken, then the close; the frames held
  // back are dropped with the connection.
  ASSERT_TRUE(PumpUntil(
      [&] {
        reader.Poll();
        return reader.closed();
      },
      30000));
  // Less than 32 MiB arrives, two thirds of the 48 MiB that could have been fired.
  EXPECT_LT(reader.received().size(), 32u * 1024 * 1024);
  reader.Close();
  // Only after the reader's side closes does the host report the link down.
  EXPECT_TRUE(PumpUntil([&] { return !NotificationEndPoint_IsConnected(host); }));
}

// ---- Adding remotes and reading the worker's switch ------------------------------------------------

TEST_F(NotificationEndPointTest, OnlyLoopbackEndPointURLsAreAdded) {
  void* endPoint = Started(false, false);
  struct Case {
    const char* url;
    bool added;
  };
  const Case kCases[] = {
      {"http://10.0.0.1:80/abcdefghijk", false},   {"http://localhost:80/abcdefghijk", false},
      {"https://127.0.0.1:80/abcdefghijk", false}, {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:80/abcdefghijkl", false}, {"http://127.0.0.1:80/abc-def", false},
      {"http://127.0.0.1:0/abc", false},           {"http://127.0.0.1:80/abc", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(NotificationEndPoint_AddEndPoint(endPoint, c.url), c.added);
  }
  EXPECT_TRUE(NotificationEndPoint_AddEndPoint(endPoint, "http://127.0.0.1:80/other")) << "same peer, no change";
  EXPECT_TRUE(NotificationEndPoint_HasRemoteEndPoint(endPoint));
  NotificationEndPoint_RemoveEndPoint(endPoint, "HTTP://127.0.0.1:80/ABC");
  EXPECT_FALSE(NotificationEndPoint_HasRemoteEndPoint(endPoint));
}

TEST(NotificationEndPointSwitch, TakesADescriptorNeverAURL) {
  TestCore_Init();
  int ends[2];
  // The descriptor number itself goes on the command line, while the URL line sits in the pipe.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const char kLine[] = "http://127.0.0.1:4567/abcDEF12345\n";
  ASSERT_EQ(write(ends[1], kLine, sizeof kLine - 1), static_cast<ssize_t>(sizeof kLine - 1));
  // The buffer starts as "x", so the later check can show that a failed read empties it.
  char url[kNotificationEndPointURLSize] = "x";
  std::string commandLine = "prog --wfworker --wfendpoint=" + std::to_string(ends[0]);
  // The trailing newline is removed from the URL.
  EXPECT_TRUE(NotificationEndPoint_ReadSwitchURL(commandLine.c_str(), 1000, url, sizeof url));
  EXPECT_STREQ(url, "http://127.0.0.1:4567/abcDEF12345");
  // Nothing more arrives: a bounded wait, then false.
  EXPECT_FALSE(NotificationEndPoint_ReadSwitchURL(commandLine.c_str(), 20, url, sizeof url));
  // A failed read leaves an empty string, not the earlier URL.
  EXPECT_STREQ(url, "");
  const char kJunk[] = "rm -rf /\n";
  ASSERT_EQ(write(ends[1], kJunk, sizeof kJunk - 1), static_cast<ssize_t>(sizeof kJunk - 1));
  // A line that is not an end point URL is refused.
  EXPECT_FALSE(NotificationEndPoint_ReadSwitchURL(commandLine.c_str(), 1000, url, sizeof url));
  for (const char* refused :
       {"prog --wfendpoint=http://127.0.0.1:4567/abcDEF12345", "prog --wfendpoint=fd3", "prog --wfendpoint=", "prog"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(NotificationEndPoint_ReadSwitchURL(refused, 20, url, sizeof url));
  }
  close(ends[0]);
  close(ends[1]);
}

// ---- The wire, read by an outsider -------------------------------------------------------------------

class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments) : program_(arguments) {}
  // Pumps while waiting; the lines read so far.
  bool WaitFor(const std::function<bool()>& pump, const std::string& prefix) {
    // A fixed 15-second real-time limit for each wait.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < giveUp) {
      std::string line;
      // Lines that do not match are kept as well, so lines() holds everything read so far and the
      // next wait picks up after the match.
      if (program_.ReadLine(&line, 5)) {
        lines_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return true;
      }
      // The end points are pumped between reads, so the host keeps serving while the reader waits.
      pump();
    }
    return false;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  TestProgram program_;
  std::vector<std::string> lines_;
};

TEST_F(NotificationEndPointTest, OutsideReaderDeciphersTheStream) {
  threadtest::ScopedFakeClock clock;  // no keep-alive frame comes between the test's frames
  void* host = Started(false, false);
  std::string url = UrlOf(host, true);
  Program reader({"/usr/bin/python3", TARNWELL_ENDPOINT_READER, std::to_string(PortOf(url)), TokenOf(url), "3"});
  auto pump = [this] {
    Pump();
    return true;
  };
  // The reader reports the head's EndPoint-ID line, so the stream is open before anything is
  // fired.
  ASSERT_TRUE(reader.WaitFor(pump, "header EndPoint-ID")) << testing::PrintToString(reader.lines());
  ASSERT_TRUE(PumpUntil([&] { return NotificationEndPoint_IsConnected(host); }));
  // The payload mixes non-ASCII text, a number and the canLocal flag that must not appear on the
  // wire.
  NotificationCenter_FireWithJSON("Test", "First", "sender-1", "%s", R"({"text": "grüße", "canLocal": true, "n": 5})");
  NotificationCenter_Fire("Test", "Skipped", nullptr, nullptr);
  NotificationCenter_FireWithJSON("Test", "Local", nullptr, "%s", R"({"canRemote": false})");
  // Ignored by the reader: "Skipped" is the second frame.
  ASSERT_TRUE(reader.WaitFor(pump, "frame"));
  ASSERT_TRUE(reader.WaitFor(pump, "length"));
  ASSERT_TRUE(reader.WaitFor(pump, "frame"));
  ASSERT_TRUE(reader.WaitFor(pump, "length"));
  // This is fired only after the reader has reported two frames, so it is the third frame on the
  // wire.
  NotificationCenter_Fire("Test", "Third", nullptr, nullptr);
  ASSERT_TRUE(reader.WaitFor(pump, "frame"));
  ASSERT_TRUE(reader.WaitFor(pump, "length"));
  std::vector<std::string> lines = reader.lines();
  ASSERT_GE(lines.size(), 4u);
  // The reader's first two lines are fixed: its own start line, then the HTTP status.
  EXPECT_EQ(lines[0], "rc4 ok");
  EXPECT_EQ(lines[1], "status 200");
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_NE(all.find("header EndPoint-PID: " + std::to_string(getpid()) + "\n"), std::string::npos) << all;
  EXPECT_NE(all.find("header Transfer-Encoding: chunked\n"), std::string::npos) << all;
  std::vector<std::string> frames;
  std::vector<std::string> raws;
  std::vector<std::string> lengths;
  for (const std::string& line : lines) {
    if (line.rfind("frame ", 0) == 0) frames.push_back(line.substr(6));
    if (line.rfind("raw ", 0) == 0) raws.push_back(line.substr(4));
    if (line.rfind("length ", 0) == 0) lengths.push_back(line.substr(7));
  }
  ASSERT_EQ(frames.size(), 3u) << all;
  ASSERT_EQ(raws.size(), 3u) << all;
  // Each document exactly: the keys in their fixed order, the counter from 0, no "canLocal", no
  // "arguments" without a payload, the frame that stayed local skipped.
  const char* const kDocuments[] = {
      R"({"id":"0","type":"Test","notification":"First","sender":"sender-1","arguments":{"text":"gr\u00FC\u00DFe","n":5}})",
      R"({"id":"1","type":"Test","notification":"Skipped","sender":"Global"})",
      R"({"id":"2","type":"Test","notification":"Third","sender":"Global"})",
  };
  for (size_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(raws[index], kDocuments[index]);
    // The chunk length counts the enciphered bytes, as many as the document's.
    EXPECT_EQ(frames[index].substr(0, frames[index].find(' ')), std::to_string(raws[index].size()));
    EXPECT_EQ(lengths[index], std::to_string(raws[index].size()));
  }
  // The reader's decoded frame turns the escapes back into the original UTF-8 text.
  EXPECT_NE(frames[0].find(R"("text":"grüße")"), std::string::npos) << "the text survives the trip: " << frames[0];

  // A second reader with the same token: 403 and the connection closes, nothing else.
  Program again({"/usr/bin/python3", TARNWELL_ENDPOINT_READER, std::to_string(PortOf(url)), TokenOf(url), "1"});
  // The spent token gets nothing but a status and the end of the stream.
  ASSERT_TRUE(again.WaitFor(pump, "eof"));
  EXPECT_EQ(again.lines()[1], "status 403");
}

// ---- Two processes -------------------------------------------------------------------------------------

std::string ReadAvailable(void* pipe, std::string* pending) {
  char buffer[4096];
  int32_t count = 0;
  while (Platform_PipeRead(pipe, buffer, sizeof buffer, &count) && count > 0)
    pending->append(buffer, static_cast<size_t>(count));
  size_t end = pending->rfind('\n');
  if (end == std::string::npos) return "";
  std::string lines = pending->substr(0, end + 1);
  pending->erase(0, end + 1);
  return lines;
}

TEST_F(NotificationEndPointTest, WorkerInAnotherProcessGetsItsURLThroughADescriptor) {
  void* host = Started(false, false);
  void* input = nullptr;
  void* output = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&input, "", 0, 0));
  ASSERT_TRUE(Platform_PipeOpen(&output, "", 0, kPlatformPipeInbound));
  char url[kNotificationEndPointURLSize] = "";
  // The URL, with its freshly minted token, goes into the child's input pipe and is copied into
  // url for the checks below.
  ASSERT_TRUE(NotificationEndPoint_WriteWebServerURL(host, input, url, sizeof url));
  std::string token = TokenOf(url);
  ASSERT_EQ(token.size(), 11u);
  void* process = nullptr;
  // The switch names descriptor 0, the peer's standard input, where the input pipe is passed; the
  // URL never appears in the arguments.
  ASSERT_TRUE(Platform_Execute(TARNWELL_ENDPOINT_PEER, "--wfworker --wfendpoint=0 --elevated=1", "",
                               kPlatformExecuteAsInvoker, input, output, nullptr, &process));
  int32_t pid = Platform_ProcessGetId(process);
  std::string pending;
  std::string said;
  // said keeps growing across waits, so each wait also finds text that arrived earlier.
  auto until = [&](const std::string& text) {
    return PumpUntil(
        [&] {
          said += ReadAvailable(output, &pending);
          return said.find(text) != std::string::npos;
        },
        15000);
  };
  // The peer prints "connected" once its link is up.
  ASSERT_TRUE(until("connected\n")) << said;
  ASSERT_TRUE(PumpUntil([&] { return recorder_.Count("NotificationEndPoint", "Connected", false, IdOf(host)) > 0; }));

  // Every local user can read a command line: the token is not on it, nor any URL.
  std::string commandLine = TestReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_FALSE(commandLine.empty());
  EXPECT_EQ(commandLine.find(token), std::string::npos);
  EXPECT_EQ(commandLine.find("http"), std::string::npos);

  // Host to worker: the elevated worker drops the shutdown, fires the cancel and answers it.
  NotificationCenter_FireWithJSON("WorkflowApp", "Shutdown", nullptr, "%s", "{}");
  NotificationCenter_FireWithJSON("Workflow", "Cancel", nullptr, "%s", R"({"value": "v1"})");
  ASSERT_TRUE(until("fired Workflow.Cancel")) << said;
  // The peer prints each fire it sees with its payload, including the isRemote mark added on
  // arrival.
  EXPECT_NE(said.find(R"(fired Workflow.Cancel {"value":"v1","isRemote":true})"), std::string::npos) << said;
  // The elevated peer never fires the shutdown, so it never prints it.
  EXPECT_EQ(said.find("WorkflowApp.Shutdown"), std::string::npos) << said;
  // Worker to host.
  ASSERT_TRUE(PumpUntil([&] { return recorder_.Count("Task", "Progress", true) > 0; }));
  // The peer answers the cancel with a Task.Progress that echoes the value back to the host.
  EXPECT_EQ(recorder_.Of("Task", "Progress", true)[0].info, R"({"echo":"v1","isRemote":true})");

  // The worker dies mid-stream: the host sees the link go.
  kill(pid, SIGKILL);
  EXPECT_TRUE(
      PumpUntil([&] { return recorder_.Count("NotificationEndPoint", "Disconnected", false, IdOf(host)) == 1; }));
  int32_t code = 0;
  PumpUntil([&] { return Platform_ProcessGetExitCode(process, &code); });
  // A process killed by a signal reports the negated signal number as its exit code.
  EXPECT_EQ(code, -SIGKILL);
  Platform_ProcessDelete(&process);
  Platform_PipeClose(&input);
  Platform_PipeClose(&output);
}

}  // namespace
