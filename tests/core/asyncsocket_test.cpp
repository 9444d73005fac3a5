// Tests of asynchronous sockets over loopback: listening, accepting, connecting, reading and writing
// through the owner's callbacks; would-block and in-progress conditions; a peer that half-closes
// and a peer that reads slowly; the read meter's grants; a thousand connections at once; and the
// descriptors of sockets closed before they listened or connected.
#include "core/linux/asyncsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"

namespace {

// Upper bound for every wait in the file. PlainClient also uses it as its receive and send
// timeout: 20000 / 1000 gives 20 seconds per call.
constexpr int32_t kGenerousWaitMs = 20000;
// Already in network byte order. The tests compare it directly with the addresses the socket layer
// reports, so those come back in network order too.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Checks the condition before it checks the deadline, so the condition runs at least once even
// with a zero timeout. It returns false on timeout instead of failing, so each caller chooses
// ASSERT, EXPECT or to ignore the result.
bool WaitUntil(const std::function<bool()>& condition, int32_t timeoutMs = kGenerousWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Platform_SleepMS(1);
  }
  return true;
}

std::string Pattern(size_t size, uint32_t seed) {
  std::string data(size, 0);
  // The index / 251 term stops the bytes from repeating every 256 positions, so a chunk that is
  // misplaced or sent twice shows up as a mismatch. For example, with seed 0, index 0 gives 0 but
  // index 256 gives (1792 + 1) & 0xFF = 1.
  for (size_t index = 0; index < size; ++index) data[index] = static_cast<char>((index * 7 + seed + index / 251) & 0xFF);
  return data;
}

// The owner of one connection: it takes what arrives (within its room), sends what it is given,
// optionally echoes, and counts what the socket told it. Every callback checks that no other
// callback of the same kind runs for this socket at the same time.
struct Peer {
  // Guards received, outgoing, given, room and responseComplete. The atomics below are polled by
  // the test thread without it.
  std::mutex mutex;
  std::string received;
  std::string outgoing;
  // Count of outgoing bytes already copied out by Write. outgoing is never trimmed, so the bytes
  // still to send are always outgoing.size() - given.
  size_t given = 0;
  // What ReadSize reports to the socket. The tests show that 0 stops reading and that a small
  // value caps each Read call.
  int32_t room = kAsyncSocketBufferSize;
  bool echo = false;
  bool responseComplete = true;  // drained counts only once the owner has handed over all it will send
  // The reference taken by Attach; nullptr before Attach.
  AsyncSocket socket = nullptr;
  // Counts Read calls with size 0, which the socket uses to signal that the peer finished sending.
  std::atomic<int32_t> endOfStream{0};
  std::atomic<int32_t> closes{0};
  // Stays -1 until the Connect callback runs, then becomes 1 or 0. Tests poll for it to leave -1.
  std::atomic<int32_t> connectResult{-1};
  std::atomic<int32_t> drained{0};
  // readsInside and writesInside count callbacks in progress. Any entry that finds one already
  // running bumps overlaps, which tests expect to stay 0.
  std::atomic<int32_t> readsInside{0};
  std::atomic<int32_t> writesInside{0};
  std::atomic<int32_t> overlaps{0};
  // Counts every Read call, including the end-of-stream one.
  std::atomic<int32_t> readCalls{0};

  size_t ReceivedSize() {
    std::lock_guard<std::mutex> hold(mutex);
    return received.size();
  }
  std::string Received() {
    std::lock_guard<std::mutex> hold(mutex);
    return received;
  }
  void Send(const std::string& data) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      // The data has to be in outgoing before StartWriting, so the next WriteSize sees it as
      // pending.
      outgoing += data;
    }
    AsyncSocket_StartWriting(socket);
  }
  void SetRoom(int32_t bytes) {
    std::lock_guard<std::mutex> hold(mutex);
    room = bytes;
  }

  static int32_t ReadSize(AsyncSocket, void* user) {
    auto* self = static_cast<Peer*>(user);
    std::lock_guard<std::mutex> hold(self->mutex);
    // The socket treats this as the most it may pass to one Read call. SmallRoomIsHonouredPerPass
    // checks that limit.
    return self->room;
  }
  static bool Read(AsyncSocket socket, void* user, const void* data, int32_t size) {
    auto* self = static_cast<Peer*>(user);
    // fetch_add returns the previous value, so a nonzero result means another Read is running for
    // this socket.
    if (self->readsInside.fetch_add(1) != 0) ++self->overlaps;
    ++self->readCalls;
    if (size == 0) {
      ++self->endOfStream;
    } else {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->received.append(static_cast<const char*>(data), static_cast<size_t>(size));
      if (self->echo) self->outgoing.append(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    self->readsInside.fetch_sub(1);
    // Writing is restarted only after the echoed bytes are queued, and outside the mutex section
    // above.
    if (self->echo && size > 0) AsyncSocket_StartWriting(socket);
    return true;
  }
  static int32_t WriteSize(AsyncSocket, void* user) {
    auto* self = static_cast<Peer*>(user);
    // Only WriteSize takes part in the overlap check; Write does not.
    if (self->writesInside.fetch_add(1) != 0) ++self->overlaps;
    std::lock_guard<std::mutex> hold(self->mutex);
    // The number of bytes still pending, clamped to INT32_MAX for the callback's return type. For
    // example, with 3 MiB in outgoing and 1 MiB given, it reports 2097152.
    auto pending = static_cast<int32_t>(std::min<size_t>(self->outgoing.size() - self->given, INT32_MAX));
    // drained is set only when nothing is pending and the owner has declared the response
    // complete. The half-close test waits on it before shutting down the send side.
    if (pending == 0 && self->responseComplete) self->drained = 1;
    self->writesInside.fetch_sub(1);
    return pending;
  }
  static int32_t Write(AsyncSocket, void* user, void* buffer, int32_t capacity) {
    auto* self = static_cast<Peer*>(user);
    std::lock_guard<std::mutex> hold(self->mutex);
    // Copies at most capacity bytes, starting at given. If 10 bytes remain and capacity is larger,
    // only 10 are copied, and the returned count says so.
    size_t count = std::min<size_t>(self->outgoing.size() - self->given, static_cast<size_t>(capacity));
    memcpy(buffer, self->outgoing.data() + self->given, count);
    self->given += count;
    return static_cast<int32_t>(count);
  }
  static bool Close(AsyncSocket, void* user) {
    // Tests expect exactly one close per socket, even when AsyncSocket_Close is called again
    // afterwards.
    ++static_cast<Peer*>(user)->closes;
    return true;
  }
  static bool Connect(AsyncSocket, void* user, bool connected) {
    static_cast<Peer*>(user)->connectResult = connected ? 1 : 0;
    return true;
  }

  // Takes a reference on the socket and installs every callback.
  void Attach(AsyncSocket attached) {
    // The Peer registers this as user data. Every Peer in the file is heap-held through
    // unique_ptr, so that pointer stays valid while callbacks can run.
    socket = AsyncSocket_AddRef(attached);
    AsyncSocket_SetReadSizeCallback(socket, this, ReadSize);
    AsyncSocket_SetReadCallback(socket, this, Read);
    AsyncSocket_SetWriteSizeCallback(socket, this, WriteSize);
    AsyncSocket_SetWriteCallback(socket, this, Write);
    AsyncSocket_SetCloseCallback(socket, this, Close);
    AsyncSocket_SetConnectCallback(socket, this, Connect);
  }
  // Closes, waits for running callbacks (clearing a slot does), releases.
  void Detach() {
    if (socket == nullptr) return;
    AsyncSocket_Close(socket);
    AsyncSocket_SetReadSizeCallback(socket, nullptr, nullptr);
    AsyncSocket_SetReadCallback(socket, nullptr, nullptr);
    AsyncSocket_SetWriteSizeCallback(socket, nullptr, nullptr);
    AsyncSocket_SetWriteCallback(socket, nullptr, nullptr);
    AsyncSocket_SetCloseCallback(socket, nullptr, nullptr);
    AsyncSocket_SetConnectCallback(socket, nullptr, nullptr);
    AsyncSocket_Release(&socket);
  }
  ~Peer() { Detach(); }
};

// A listening socket on 127.0.0.1 and a port the system chose; every accepted connection gets a
// Peer, set up by configure before reading starts.
struct Server {
  AsyncSocket listener = nullptr;
  // Start fills this in from the bound address, because bind is given port 0 and the system picks
  // the port.
  int32_t port = 0;
  std::mutex mutex;
  // Kept in accept order, so PeerAt(0) is the first connection. unique_ptr keeps each Peer at a
  // fixed address while the vector grows.
  std::vector<std::unique_ptr<Peer>> peers;
  // Runs on the thread that accepts, before StartReading, so settings such as room or echo are in
  // place before the first Read.
  std::function<void(Peer&)> configure;
  // Incremented only after the peer is stored. A test that sees accepted == n can therefore fetch
  // PeerAt(n - 1) without getting nullptr.
  std::atomic<int32_t> accepted{0};

  bool Start(int32_t backlog = 128) {
    AsyncSocket_Create(&listener);
    // Short-circuits at the first failing step and returns false. The created listener is then
    // released by Stop.
    if (!AsyncSocket_Open(listener, kAsyncSocketTcp) || !AsyncSocket_SetReuse(listener, true) ||
        !AsyncSocket_Bind(listener, &kLoopback, 0) || !AsyncSocket_Listen(listener, backlog)) {
      return false;
    }
    uint32_t address = 0;
    // Reads back the port the system chose; the address itself is discarded.
    AsyncSocket_GetLocalIP(listener, &address, &port);
    AsyncSocket_SetAcceptCallback(listener, this, OnAccept);
    return AsyncSocket_StartAccepting(listener);
  }
  static bool OnAccept(AsyncSocket, void* user, AsyncSocket socket) {
    auto* self = static_cast<Server*>(user);
    auto peer = std::make_unique<Peer>();
    // Attach takes its own reference on the accepted socket.
    peer->Attach(socket);
    if (self->configure) self->configure(*peer);
    // Reading starts only after configure, so a room of 0 set there is already in effect.
    AsyncSocket_StartReading(socket);
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->peers.push_back(std::move(peer));
    }
    ++self->accepted;
    return true;
  }
  Peer* PeerAt(size_t index) {
    std::lock_guard<std::mutex> hold(mutex);
    // Returns nullptr while that connection has not been accepted yet.
    return index < peers.size() ? peers[index].get() : nullptr;
  }
  void Stop() {
    if (listener == nullptr) return;
    // The listener is closed and its accept slot cleared first, so a running OnAccept has finished
    // before the loop detaches peers.
    AsyncSocket_Close(listener);
    AsyncSocket_SetAcceptCallback(listener, nullptr, nullptr);
    AsyncSocket_Release(&listener);
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& peer : peers) peer->Detach();
    peers.clear();
  }
  ~Server() { Stop(); }
};

// A plain blocking socket on the client side, with bounded waits.
class PlainClient {
 public:
  // receiveBuffer above 0 bounds the socket's receive buffer (set before connecting, so the window
  // it offers matches).
  explicit PlainClient(int32_t port, int32_t receiveBuffer = 0) {
    // SOCK_CLOEXEC keeps the descriptor out of any child process.
    descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    // With these timeouts, a stalled recv or send returns -1 after 20 seconds instead of blocking
    // forever, which ends the read loops below.
    struct timeval timeout = {kGenerousWaitMs / 1000, 0};
    setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // On failure connected_ stays false, but the descriptor is still open and is closed by the
    // destructor.
    connected_ = connect(descriptor_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~PlainClient() { Close(); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;
  bool connected() const { return connected_; }
  int32_t descriptor() const { return descriptor_; }
  bool SendAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // Loops over partial sends. MSG_NOSIGNAL makes a send to a closed peer return an error
      // instead of raising SIGPIPE.
      ssize_t sent = send(descriptor_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }
  // Reads until the peer closes, an error, or the timeout of one receive.
  std::string ReadToEnd() {
    // The caller cannot tell a clean end from an error or timeout; tests compare the returned size
    // with what they expect.
    std::string all;
    std::vector<char> buffer(65536);
    for (;;) {
      ssize_t got = recv(descriptor_, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      all.append(buffer.data(), static_cast<size_t>(got));
    }
    return all;
  }
  // Reads until size bytes arrived (or the peer closed, an error, the timeout of one receive).
  std::string ReadExactly(size_t size) {
    std::string all;
    std::vector<char> buffer(1 << 20);
    while (all.size() < size) {
      // Asks for no more than the remaining count, so it never consumes bytes beyond size.
      ssize_t got = recv(descriptor_, buffer.data(), std::min(buffer.size(), size - all.size()), 0);
      if (got <= 0) break;
      all.append(buffer.data(), static_cast<size_t>(got));
    }
    return all;
  }
  void Close() {
    if (descriptor_ != -1) close(descriptor_);
    // Resetting to -1 keeps the destructor from closing the descriptor a second time after an
    // explicit Close.
    descriptor_ = -1;
  }

 private:
  int32_t descriptor_ = -1;
  bool connected_ = false;
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: core, then meter, then sockets. TearDown removes them in reverse.
    TestCore_Init();
    Meter_Init();
    AsyncSocket_Init();
  }
  void TearDown() override {
    AsyncSocket_Remove();
    Meter_Remove();
  }
};

// A client socket connecting to 127.0.0.1:port through the asynchronous layer.
std::unique_ptr<Peer> ConnectClient(int32_t port) {
  // Attach takes its own reference, so releasing the creation reference leaves the Peer as the
  // only holder. The results of Open and Connect are not checked; tests wait on connectResult
  // instead.
  auto client = std::make_unique<Peer>();
  AsyncSocket socket = nullptr;
  AsyncSocket_Create(&socket);
  client->Attach(socket);
  AsyncSocket_Release(&socket);
  AsyncSocket_Open(client->socket, kAsyncSocketTcp);
  AsyncSocket_Connect(client->socket, &kLoopback, port);
  return client;
}

// A port on 127.0.0.1 where nobody listens (one the system just gave out and took back).
int32_t ClosedPort() {
  int32_t probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = kLoopback;
  // Binding with sin_port 0 lets the system pick a free port. getsockname reads it back and ntohs
  // converts it, and after close nothing listens there.
  bind(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(probe, reinterpret_cast<struct sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

TEST_F(AsyncSocketTest, ProtocolTable) {
  struct ProtocolCase {
    int32_t protocol;
    bool opens;
  };
  // Only the cases marked true open. Each rejected value must log one "Unknown socket protocol"
  // line, leave the socket closed and set the last error to EINVAL plus 100000.
  constexpr ProtocolCase kCases[] = {{1, true}, {2, true}, {0, false}, {7, false}, {9, false}, {11, false}};
  for (const ProtocolCase& c : kCases) {
    SCOPED_TRACE(c.protocol);
    fstest::LogCapture capture;
    AsyncSocket socket = nullptr;
    AsyncSocket_Create(&socket);
    EXPECT_EQ(AsyncSocket_Open(socket, c.protocol), c.opens);
    EXPECT_EQ(AsyncSocket_IsOpen(socket), c.opens);
    EXPECT_FALSE(AsyncSocket_IsConnected(socket));
    EXPECT_EQ(AsyncSocket_GetLastError(socket), c.opens ? 0 : 100000 + EINVAL);
    EXPECT_EQ(capture.Count("Unknown socket protocol '" + std::to_string(c.protocol) + "'"), c.opens ? 0 : 1);
    AsyncSocket_Close(socket);
    AsyncSocket_Release(&socket);
  }
}

TEST_F(AsyncSocketTest, ConnectExchangeAndAddresses) {
  Server server;
  // Every accepted peer echoes what it reads, so the client gets back the exact bytes it sent.
  server.configure = [](Peer& peer) { peer.echo = true; };
  ASSERT_TRUE(server.Start());
  std::unique_ptr<Peer> client = ConnectClient(server.port);
  EXPECT_EQ(AsyncSocket_GetLastError(client->socket), 0) << "a connection in progress is no error";
  ASSERT_TRUE(WaitUntil([&] { return client->connectResult.load() != -1; }));
  EXPECT_EQ(client->connectResult.load(), 1);
  EXPECT_TRUE(AsyncSocket_IsConnected(client->socket));
  AsyncSocket_StartReading(client->socket);
  std::string message = Pattern(100000, 1);
  client->Send(message);
  ASSERT_TRUE(WaitUntil([&] { return client->ReceivedSize() == message.size(); }));
  EXPECT_EQ(client->Received(), message);

  Peer* accepted = server.PeerAt(0);
  ASSERT_NE(accepted, nullptr);
  uint32_t address = 0;
  int32_t clientPort = 0;
  ASSERT_TRUE(AsyncSocket_GetLocalIP(client->socket, &address, &clientPort));
  uint32_t peerAddress = 0;
  int32_t peerPort = 0;
  ASSERT_TRUE(AsyncSocket_GetIP(accepted->socket, &peerAddress, &peerPort));
  EXPECT_EQ(peerAddress, kLoopback);
  // The port the accepted side sees for its peer is the client's own local port.
  EXPECT_EQ(peerPort, clientPort);
  ASSERT_TRUE(AsyncSocket_GetRemoteIP(client->socket, &address, &peerPort));
  EXPECT_EQ(address, kLoopback);
  EXPECT_EQ(peerPort, server.port);
  int64_t read = 0;
  int64_t written = 0;
  // Because of the echo, the accepted side both read and wrote exactly 100000 bytes.
  AsyncSocket_GetOverallUsage(accepted->socket, &read, &written);
  EXPECT_EQ(read, static_cast<int64_t>(message.size()));
  EXPECT_EQ(written, static_cast<int64_t>(message.size()));
  EXPECT_EQ(client->overlaps.load() + accepted->overlaps.load(), 0);
}

TEST_F(AsyncSocketTest, RefusedConnectionClosesWithItsError) {
  // Nothing listens on that port, so the connect is refused. Connect(false) arrives after the
  // close callback, and the last error is ECONNREFUSED plus 100000.
  std::unique_ptr<Peer> client = ConnectClient(ClosedPort());
  ASSERT_TRUE(WaitUntil([&] { return client->connectResult.load() != -1; }));
  EXPECT_EQ(client->connectResult.load(), 0);
  EXPECT_EQ(client->closes.load(), 1) << "the error closed the socket before the callback";
  EXPECT_EQ(AsyncSocket_GetLastError(client->socket), 100000 + ECONNREFUSED);
  EXPECT_FALSE(AsyncSocket_IsOpen(client->socket));
}

TEST_F(AsyncSocketTest, BindToAnAddressInUseClosesTheSocket) {
  Server server;
  ASSERT_TRUE(server.Start());
  AsyncSocket socket = nullptr;
  AsyncSocket_Create(&socket);
  ASSERT_TRUE(AsyncSocket_Open(socket, kAsyncSocketTcp));
  // The listener holds the address, so this bind fails. The failure closes the socket but keeps
  // the error until ClearLastError resets it to 0.
  EXPECT_FALSE(AsyncSocket_Bind(socket, &kLoopback, server.port));
  EXPECT_EQ(AsyncSocket_GetLastError(socket), 100000 + EADDRINUSE);
  EXPECT_FALSE(AsyncSocket_IsOpen(socket));
  EXPECT_TRUE(AsyncSocket_ClearLastError(socket));
  EXPECT_EQ(AsyncSocket_GetLastError(socket), 0);
  EXPECT_TRUE(AsyncSocket_Open(socket, kAsyncSocketTcp)) << "a closed socket may be opened again";
  AsyncSocket_Close(socket);
  AsyncSocket_Release(&socket);
}

// A socket that never listened or connected has no event sources to close its descriptor: closing
// it (or an error that closes it) must, and the object stays usable for the next open.
TEST_F(AsyncSocketTest, ClosingBeforeListeningOrConnectingReleasesTheDescriptor) {
  // The listener gives a port that is certainly busy, so the bind cases fail on purpose.
  Server server;
  ASSERT_TRUE(server.Start());
  struct CycleCase {
    const char* label;
    bool bindToBusyPort;  // the bind fails and its error closes the socket
    // When false, the socket is released while still open, or closed only by its bind error.
    bool closeBeforeRelease;
  };
  constexpr CycleCase kCases[] = {
      {"opened and closed", false, true},
      {"failed bind, then closed", true, true},
      {"failed bind, released", true, false},
      {"opened and released without a close", false, false},
  };
  constexpr int kCycles = 100;
  for (const CycleCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // reused lives through every cycle of a case and is opened and closed each time; fresh is
    // created and released every cycle.
    AsyncSocket reused = nullptr;
    AsyncSocket_Create(&reused);
    // Taken after reused is created, so only descriptors from the cycles themselves can change the
    // count.
    size_t before = TestOpenDescriptorCount();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      AsyncSocket fresh = nullptr;
      AsyncSocket_Create(&fresh);
      for (AsyncSocket socket : {reused, fresh}) {
        // Without a close, reopening reused would be an open on an in-use socket, which aborts
        // (see MisuseAborts). In those cases only fresh is cycled.
        if (!c.closeBeforeRelease && socket == reused) continue;
        ASSERT_TRUE(AsyncSocket_Open(socket, kAsyncSocketTcp)) << "cycle " << cycle;
        if (c.bindToBusyPort) {
          ASSERT_FALSE(AsyncSocket_Bind(socket, &kLoopback, server.port));
          EXPECT_EQ(AsyncSocket_GetLastError(socket), 100000 + EADDRINUSE);
          EXPECT_FALSE(AsyncSocket_IsOpen(socket));
        }
        if (c.closeBeforeRelease) {
          EXPECT_TRUE(AsyncSocket_Close(socket));
        }
      }
      AsyncSocket_Release(&fresh);
    }
    // A leak of even one descriptor per cycle would show as at least 100 extra.
    EXPECT_EQ(TestOpenDescriptorCount(), before) << "descriptors left open after " << kCycles << " cycles";

    // Opened again after all those closes, the same object listens and accepts.
    std::atomic<int32_t> accepted{0};
    ASSERT_TRUE(AsyncSocket_Open(reused, kAsyncSocketTcp));
    ASSERT_TRUE(AsyncSocket_Bind(reused, &kLoopback, 0));
    ASSERT_TRUE(AsyncSocket_Listen(reused, 4));
    // The lambda has no capture, so it converts to a plain callback. The counter reaches it
    // through the user pointer.
    AsyncSocket_SetAcceptCallback(reused, &accepted, [](AsyncSocket, void* user, AsyncSocket connection) {
      // Each accepted connection is closed at once; only the count matters here.
      AsyncSocket_Close(connection);
      ++*static_cast<std::atomic<int32_t>*>(user);
      return true;
    });
    AsyncSocket_StartAccepting(reused);
    uint32_t address = 0;
    int32_t port = 0;
    ASSERT_TRUE(AsyncSocket_GetLocalIP(reused, &address, &port));
    {
      PlainClient client(port);
      EXPECT_TRUE(client.connected());
      EXPECT_TRUE(WaitUntil([&] { return accepted.load() == 1; }));
    }
    // Close, then clear the slot, then release: the same order Server::Stop uses.
    AsyncSocket_Close(reused);
    AsyncSocket_SetAcceptCallback(reused, nullptr, nullptr);
    AsyncSocket_Release(&reused);
    // Sockets with sources give their descriptors back once the sources are torn down.
    EXPECT_TRUE(WaitUntil([&] { return TestOpenDescriptorCount() == before; }));
  }
}

TEST_F(AsyncSocketTest, OptionsNeedAnOpenSocket) {
  AsyncSocket socket = nullptr;
  AsyncSocket_Create(&socket);
  // Fails only because the socket is not open yet; the same call succeeds after Open.
  EXPECT_FALSE(AsyncSocket_SetNagel(socket, false));
  ASSERT_TRUE(AsyncSocket_Open(socket, kAsyncSocketTcp));
  EXPECT_TRUE(AsyncSocket_SetReuse(socket, true));
  EXPECT_TRUE(AsyncSocket_SetLinger(socket, true, 5));
  EXPECT_TRUE(AsyncSocket_SetKeepAlive(socket, true, 30));
  EXPECT_TRUE(AsyncSocket_SetKeepAlive(socket, false, 0));
  EXPECT_TRUE(AsyncSocket_SetNagel(socket, false));
  EXPECT_TRUE(AsyncSocket_SetNagel(socket, true));
  EXPECT_EQ(AsyncSocket_GetLastError(socket), 0);
  EXPECT_TRUE(AsyncSocket_Close(socket));
  // A second Close on an already closed socket still returns true.
  EXPECT_TRUE(AsyncSocket_Close(socket)) << "closing twice";
  // Options fail again once the socket is closed.
  EXPECT_FALSE(AsyncSocket_SetReuse(socket, true));
  AsyncSocket_Release(&socket);
}

TEST_F(AsyncSocketTest, ReadSizeZeroStopsReadingUntilRestarted) {
  Server server;
  // With room 0, the socket is expected to stop reading without ever calling Read.
  server.configure = [](Peer& peer) { peer.room = 0; };
  ASSERT_TRUE(server.Start());
  PlainClient client(server.port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));
  Peer* peer = server.PeerAt(0);
  ASSERT_TRUE(client.SendAll("waiting bytes"));
  // The pass that found no room reads nothing and stops reading.
  ASSERT_TRUE(WaitUntil([&] { return !AsyncSocket_IsReading(peer->socket); }));
  // Gives any further read pass time to show up before the counts are checked.
  Platform_SleepMS(50);
  EXPECT_EQ(peer->ReceivedSize(), 0u);
  EXPECT_EQ(peer->readCalls.load(), 0);
  int64_t read = -1;
  AsyncSocket_GetOverallUsage(peer->socket, &read, nullptr);
  // Nothing was consumed from the kernel, so the usage count stays at 0.
  EXPECT_EQ(read, 0);
  peer->SetRoom(kAsyncSocketBufferSize);
  AsyncSocket_StartReading(peer->socket);
  // "waiting bytes" is 13 bytes, all still waiting in the socket once reading restarts.
  ASSERT_TRUE(WaitUntil([&] { return peer->ReceivedSize() == 13; }));
  EXPECT_EQ(peer->Received(), "waiting bytes");
}

TEST_F(AsyncSocketTest, SmallRoomIsHonouredPerPass) {
  Server server;
  server.configure = [](Peer& peer) { peer.room = 7; };
  ASSERT_TRUE(server.Start());
  PlainClient client(server.port);
  std::string message = Pattern(5000, 4);
  ASSERT_TRUE(client.SendAll(message));
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));
  Peer* peer = server.PeerAt(0);
  ASSERT_TRUE(WaitUntil([&] { return peer->ReceivedSize() == message.size(); }));
  EXPECT_EQ(peer->Received(), message);
  // 5000 / 7 is 714 in integer division, so at least 714 Read calls must happen if none exceeds
  // the room of 7.
  EXPECT_GE(peer->readCalls.load(), 5000 / 7) << "never more than the room in one call";
}

// The peer ends its sending side after the request; the owner answers later, from another thread,
// and the socket closes once the owner has shut its own sending side down.
TEST_F(AsyncSocketTest, HalfClosedPeerStillGetsTheResponse) {
  Server server;
  // Keeps WriteSize from setting drained before the responder thread has queued the response.
  server.configure = [](Peer& peer) { peer.responseComplete = false; };
  ASSERT_TRUE(server.Start());
  PlainClient client(server.port);
  ASSERT_TRUE(client.SendAll("request"));
  // The client half-closes: the server reads the request and then end of stream, while the client
  // can still receive.
  ASSERT_EQ(shutdown(client.descriptor(), SHUT_WR), 0);
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));
  Peer* peer = server.PeerAt(0);
  ASSERT_TRUE(WaitUntil([&] { return peer->endOfStream.load() == 1; }));
  EXPECT_EQ(peer->Received(), "request");
  EXPECT_TRUE(AsyncSocket_IsConnected(peer->socket)) << "the sending side is still open";
  EXPECT_EQ(peer->closes.load(), 0);
  AsyncSocket_StartReading(peer->socket);  // does nothing: the peer has finished sending

  // 3 << 20 is 3145728 bytes.
  std::string response = Pattern(3 << 20, 8);
  std::thread responder([&] {
    {
      std::lock_guard<std::mutex> hold(peer->mutex);
      peer->outgoing = response;
      peer->responseComplete = true;
    }
    AsyncSocket_StartWriting(peer->socket);
    if (WaitUntil([&] { return peer->drained.load() == 1; })) {
      // Runs only once drained shows that Write handed over every byte. The shutdown then gives
      // the client its end of stream, which ends ReadToEnd.
      AsyncSocket_Shutdown(peer->socket, kAsyncSocketShutdownSend);
    }
  });
  std::string got = client.ReadToEnd();
  responder.join();
  EXPECT_EQ(got.size(), response.size());
  EXPECT_TRUE(got == response);
  // Both directions are finished, so the socket reports exactly one close.
  ASSERT_TRUE(WaitUntil([&] { return peer->closes.load() == 1; }));
  EXPECT_FALSE(AsyncSocket_IsConnected(peer->socket));
  EXPECT_EQ(peer->endOfStream.load(), 1);
}

TEST_F(AsyncSocketTest, ShutdownFirstThenThePeerClosing) {
  Server server;
  ASSERT_TRUE(server.Start());
  PlainClient client(server.port);
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));
  Peer* peer = server.PeerAt(0);
  // Shutting down only the send side leaves the socket connected, so it can still receive from the
  // client.
  EXPECT_TRUE(AsyncSocket_Shutdown(peer->socket, kAsyncSocketShutdownSend));
  EXPECT_TRUE(AsyncSocket_IsConnected(peer->socket));
  // The client's recv returns 0, which ends ReadToEnd with nothing read.
  EXPECT_EQ(client.ReadToEnd(), "") << "the client sees the end of the stream";
  EXPECT_EQ(peer->closes.load(), 0);
  client.Close();
  // Only the client's own close leads to the close callback.
  ASSERT_TRUE(WaitUntil([&] { return peer->closes.load() == 1; }));
  EXPECT_FALSE(AsyncSocket_IsConnected(peer->socket));
  EXPECT_FALSE(AsyncSocket_IsOpen(peer->socket));
  EXPECT_TRUE(AsyncSocket_Close(peer->socket));
  EXPECT_EQ(peer->closes.load(), 1) << "a second close does nothing";
}

TEST_F(AsyncSocketTest, PeerClosingIsToldAndSendingFailsAfterwards) {
  Server server;
  ASSERT_TRUE(server.Start());
  std::unique_ptr<Peer> client = ConnectClient(server.port);
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));
  Peer* peer = server.PeerAt(0);
  // Detach closes the client socket, so the accepted side first sees end of stream.
  client->Detach();
  ASSERT_TRUE(WaitUntil([&] { return peer->endOfStream.load() == 1; }));
  // The peer is gone for good: sending finds that out and closes with the error.
  for (int round = 0; round < 100 && peer->closes.load() == 0; ++round) {
    peer->Send(Pattern(65536, round));
    WaitUntil([&] { return !AsyncSocket_IsWriting(peer->socket); });
  }
  ASSERT_TRUE(WaitUntil([&] { return peer->closes.load() == 1; }));
  int32_t error = AsyncSocket_GetLastError(peer->socket);
  // Either error is accepted, depending on which one the kernel reports first for the closed peer.
  EXPECT_TRUE(error == 100000 + EPIPE || error == 100000 + ECONNRESET) << error;
}

// The client does not read at first: the server's sends would block and the rest of the response
// waits in the socket until there is room again, without the owner starting the writing again.
TEST_F(AsyncSocketTest, SlowReaderGetsALargeResponseWhole) {
  // The sender's socket is never bounded, while the client's receive buffer is set to 65536 below.
  Server server;
  // More than the socket buffers hold: the sender's grow to a few MiB, the client's is kept small.
  std::string response = Pattern(16 << 20, 3);
  server.configure = [&response](Peer& peer) {
    std::lock_guard<std::mutex> hold(peer.mutex);
    peer.outgoing = response;
  };
  ASSERT_TRUE(server.Start());
  PlainClient client(server.port, 65536);
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));
  Peer* peer = server.PeerAt(0);
  AsyncSocket_StartWriting(peer->socket);
  // Wait until the socket stopped taking bytes: the write count stands still below the total.
  int64_t written = -1;
  // written and previous start at different values, so the first poll cannot succeed.
  int64_t previous = -2;
  ASSERT_TRUE(WaitUntil([&] {
    previous = written;
    AsyncSocket_GetOverallUsage(peer->socket, nullptr, &written);
    Platform_SleepMS(20);
    // Succeeds when two samples taken 20 ms apart are equal and nonzero, meaning the socket
    // stopped taking bytes.
    return written == previous && written > 0;
  }));
  EXPECT_LT(written, static_cast<int64_t>(response.size()));
  EXPECT_TRUE(AsyncSocket_IsConnected(peer->socket));
  EXPECT_EQ(AsyncSocket_GetLastError(peer->socket), 0) << "would-block is no error";
  // Now read, slowly at first.
  std::string got;
  std::vector<char> buffer(1000);
  // Twenty reads of up to 1000 bytes, with 2 ms pauses, free space a little at a time.
  for (int round = 0; round < 20; ++round) {
    ssize_t piece = recv(client.descriptor(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(piece, 0);
    got.append(buffer.data(), static_cast<size_t>(piece));
    Platform_SleepMS(2);
  }
  // The rest arrives only if the socket resumes writing by itself once there is room again.
  got += client.ReadExactly(response.size() - got.size());
  EXPECT_EQ(got.size(), response.size());
  EXPECT_TRUE(got == response) << "in order, nothing lost or repeated";
  EXPECT_EQ(peer->overlaps.load(), 0);
}

TEST_F(AsyncSocketTest, ReadMeterGrantsAtMostItsCredit) {
  // The layers are removed and initialised again under the fake clock, so meter time moves only
  // through clock.Advance.
  AsyncSocket_Remove();
  Meter_Remove();
  threadtest::ScopedFakeClock clock;
  Meter_Init();
  AsyncSocket_Init();
  Server server;
  server.configure = [](Peer& peer) {
    MeterRW meter = nullptr;
    AsyncSocket_GetMeterRWHandle(peer.socket, &meter);
    MeterRW_SetReadParentHandle(meter, Meter_RootHandle());
    // Sets a read limit of 1024 and passes -1 for the write limit.
    AsyncSocket_SetLimitBandwidth(peer.socket, 1024, -1);
  };
  ASSERT_TRUE(server.Start());
  PlainClient client(server.port);
  ASSERT_TRUE(client.SendAll(Pattern(10000, 6)));
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));
  Peer* peer = server.PeerAt(0);
  int32_t readLimit = 0;
  AsyncSocket_GetLimitBandwidth(peer->socket, &readLimit, nullptr);
  EXPECT_EQ(readLimit, 1024);
  // Both conditions must hold: the full 1024 bytes arrived and reading has stopped.
  ASSERT_TRUE(WaitUntil([&] { return peer->ReceivedSize() == 1024 && !AsyncSocket_IsReading(peer->socket); }));
  Platform_SleepMS(50);
  EXPECT_EQ(peer->ReceivedSize(), 1024u) << "reading stopped when the credit ran out";
  clock.Advance(5.0);
  Meter_Process();  // credit capped at 1075
  // Reading has to be restarted once new credit exists.
  AsyncSocket_StartReading(peer->socket);
  ASSERT_TRUE(WaitUntil([&] { return peer->ReceivedSize() == 1024 + 1075; }));
  Platform_SleepMS(50);
  EXPECT_EQ(peer->ReceivedSize(), 1024u + 1075u);
  server.Stop();
}

TEST_F(AsyncSocketTest, AThousandConnectionsAtOnce) {
  constexpr int32_t kConnections = 1000;
  struct rlimit limit = {};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Each connection uses two descriptors in this process, the client and the accepted one, so 2 *
  // 1000 + 200 = 2200 including a margin.
  rlim_t needed = 2 * kConnections + 200;
  if (limit.rlim_cur < needed) {
    // The soft limit can be raised only as far as the hard limit. The following getrlimit reads
    // back what actually took effect.
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, needed) << "the descriptor limit cannot be raised far enough";
  Server server;
  server.configure = [](Peer& peer) { peer.echo = true; };
  // A backlog of 1000 lets every connect wait in the queue at the same time.
  ASSERT_TRUE(server.Start(kConnections));
  std::vector<std::unique_ptr<Peer>> clients;
  // All 1000 connects are started before any result is awaited.
  for (int32_t index = 0; index < kConnections; ++index) clients.push_back(ConnectClient(server.port));
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(clients.begin(), clients.end(), [](auto& client) { return client->connectResult.load() != -1; });
  }));
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == kConnections; }));
  int32_t refused = 0;
  for (int32_t index = 0; index < kConnections; ++index) {
    if (clients[index]->connectResult.load() != 1) ++refused;
    AsyncSocket_StartReading(clients[index]->socket);
    clients[index]->Send("ping " + std::to_string(index));
  }
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(WaitUntil([&] {
    for (int32_t index = 0; index < kConnections; ++index) {
      // The echo of "ping N" comes back to client N only, so each size must match its own message.
      if (clients[index]->ReceivedSize() != ("ping " + std::to_string(index)).size()) return false;
    }
    return true;
  }));
  for (int32_t index = 0; index < kConnections; ++index) {
    EXPECT_EQ(clients[index]->Received(), "ping " + std::to_string(index));
  }
  clients.clear();
  server.Stop();
}

TEST_F(AsyncSocketTest, RemoveWaitsForEveryTeardown) {
  Server server;
  ASSERT_TRUE(server.Start());
  std::unique_ptr<Peer> client = ConnectClient(server.port);
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));
  // Dropping the client detaches it before the server stops, so both sides are torn down before
  // Remove.
  client.reset();
  server.Stop();
  // Remove succeeds once every socket is gone, and Init works again afterwards. The fixture's
  // TearDown then removes it once more.
  EXPECT_TRUE(AsyncSocket_Remove());
  EXPECT_TRUE(AsyncSocket_Init());
}

TEST(AsyncSocketDeathTest, MisuseAborts) {
  TestCore_Init();
  // Calling Init twice must abort with the already-initialised assertion. It runs in the death
  // test's child process, so the parent is not yet initialised.
  EXPECT_DEATH(
      {
        AsyncSocket_Init();
        AsyncSocket_Init();
      },
      "Assertion failed \\(g_async_socket_dispatch_queue == nullptr\\) async_socket already initialized");
  Meter_Init();
  AsyncSocket_Init();
  AsyncSocket socket = nullptr;
  AsyncSocket_Create(&socket);
  // Each misuse below, such as a null pointer, opening a socket twice or passing an object of
  // another class, must abort with its own message.
  EXPECT_DEATH(AsyncSocket_Bind(socket, nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(AsyncSocket_IsOpen(nullptr), "Pointer is NULL");
  ASSERT_TRUE(AsyncSocket_Open(socket, kAsyncSocketTcp));
  EXPECT_DEATH(AsyncSocket_Open(socket, kAsyncSocketTcp),
               "Assertion failed \\(self->handle == INVALID_SOCKET\\) Attempted to open an in-use socket \\([0-9]+, -1\\)");
  Meter meter = nullptr;
  Meter_Create(&meter);
  // A Meter handle passed where an AsyncSocket is expected fails the class check.
  EXPECT_DEATH(AsyncSocket_StartReading(reinterpret_cast<AsyncSocket>(meter)), "Class mismatch pointer");
  Meter_Release(&meter);
  AsyncSocket_Close(socket);
  AsyncSocket_Release(&socket);
  AsyncSocket_Remove();
  Meter_Remove();
}

}  // namespace
