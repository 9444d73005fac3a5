// Loopback sockets through the asynchronous layer against plain blocking sockets with threads:
// one-way throughput of one connection (32 KiB per send and receive on both sides), and the
// request/response rate of 64 connections at once (64-byte messages; the same 64 blocking client
// threads drive both servers: an asynchronous echo server, and one blocking thread per connection).
// Each run also reports the processor time of the whole process per round trip (clients included),
// which a machine shared with other work changes far less than the rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/asyncsocket.h"
#include "core/meter.h"

namespace {

// 256 MiB per iteration, sent as 8192 chunks of 32 KiB.
constexpr int64_t kStreamBytes = int64_t{256} << 20;
constexpr int32_t kChunk = 32768;
constexpr int32_t kConnections = 64;
constexpr int32_t kMessage = 64;
// Each iteration makes 64 × 2000 = 128,000 round trips in all.
constexpr int32_t kRoundTrips = 2000;  // per connection and iteration
// Already in network byte order, so it goes straight into sin_addr and into AsyncSocket_Bind.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

void StartCore() {
  // The static initializer runs only on the first call, so the two asynchronous benchmarks start
  // the core layers once between them.
  static bool started = [] {
    Debug_Init(nullptr, "bench", 0);
    Meter_Init();
    AsyncSocket_Init();
    return true;
  }();
  (void)started;
}

// Turns off Nagle's algorithm, so a 64-byte message goes out at once and does not wait for the
// previous one to be acknowledged.
void NoDelay(int descriptor) {
  int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// A plain listening socket on 127.0.0.1 and a port the system chose.
int Listen(int* port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = kLoopback;
  bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  listen(listener, 1024);
  socklen_t length = sizeof(address);
  // Binding to port 0 lets the system choose the port; getsockname reads back the port it chose.
  getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return listener;
}

int ConnectTo(int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = kLoopback;
  address.sin_port = htons(static_cast<uint16_t>(port));
  connect(descriptor, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  NoDelay(descriptor);
  return descriptor;
}

bool SendAll(int descriptor, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; partial sends
    // are resumed from where they stopped.
    ssize_t sent = send(descriptor, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int descriptor, char* data, size_t size) {
  while (size > 0) {
    ssize_t got = recv(descriptor, data, size, 0);
    // A return of 0 means the peer closed the connection, which counts as a failure, like an
    // error.
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

double ProcessSeconds() {
  struct timespec now = {};
  // Processor time of every thread in the process, which includes client, server and worker
  // threads.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void ReportProcessorTime(benchmark::State& state, double startSeconds) {
  double roundTrips = static_cast<double>(state.iterations()) * kConnections * kRoundTrips;
  // Divides by every round trip of the run, e.g. 2 s of processor time over 10 iterations
  // (1,280,000 round trips) gives about 1.56 µs.
  state.counters["cpu_us_per_round_trip"] = (ProcessSeconds() - startSeconds) * 1e6 / roundTrips;
}

// ---- One-way throughput ---------------------------------------------------------------------

// Both ends of one asynchronous connection: the accepted side sends, the connecting side counts.
struct AsyncStream {
  AsyncSocket listener = nullptr;
  AsyncSocket sender = nullptr;
  AsyncSocket receiver = nullptr;
  // Atomic because the benchmark thread sets it while the write callbacks read and lower it.
  std::atomic<int64_t> toSend{0};
  std::mutex mutex;
  std::condition_variable done;
  int64_t received = 0;
  // Cumulative: received is never reset, so each iteration moves the target forward instead.
  int64_t target = 0;
  char block[kChunk] = {};

  // Makes the accepted end the sender, keeps a reference to it, and wakes Open, which waits for
  // sender to be set.
  static bool OnAccept(AsyncSocket, void* user, AsyncSocket accepted) {
    auto* self = static_cast<AsyncStream*>(user);
    AsyncSocket_SetNagel(accepted, false);
    AsyncSocket_SetWriteSizeCallback(accepted, self, WriteSize);
    AsyncSocket_SetWriteCallback(accepted, self, Write);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->sender = AsyncSocket_AddRef(accepted);
    self->done.notify_all();
    return true;
  }
  static int32_t WriteSize(AsyncSocket, void* user) {
    auto* self = static_cast<AsyncStream*>(user);
    // At most one chunk of what remains; it drops to 0 once the quota is spent.
    return static_cast<int32_t>(std::min<int64_t>(self->toSend.load(), kChunk));
  }
  static int32_t Write(AsyncSocket, void* user, void* buffer, int32_t capacity) {
    auto* self = static_cast<AsyncStream*>(user);
    memcpy(buffer, self->block, static_cast<size_t>(capacity));
    self->toSend -= capacity;
    return capacity;
  }
  static int32_t ReadSize(AsyncSocket, void*) { return kChunk; }
  // Only the byte count matters; the received data is ignored.
  static bool Read(AsyncSocket, void* user, const void*, int32_t size) {
    auto* self = static_cast<AsyncStream*>(user);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->received += size;
    if (self->received >= self->target) self->done.notify_all();
    return true;
  }

  // The listener is accepting before the receiver connects, and the callbacks are set before the
  // connection exists, so no event can go unhandled.
  void Open() {
    AsyncSocket_Create(&listener);
    AsyncSocket_Open(listener, kAsyncSocketTcp);
    AsyncSocket_Bind(listener, &kLoopback, 0);
    AsyncSocket_Listen(listener, 16);
    uint32_t address = 0;
    int32_t port = 0;
    // The bind used port 0, so the chosen port is read back for the connect.
    AsyncSocket_GetLocalIP(listener, &address, &port);
    AsyncSocket_SetAcceptCallback(listener, this, OnAccept);
    AsyncSocket_StartAccepting(listener);
    AsyncSocket_Create(&receiver);
    AsyncSocket_SetReadSizeCallback(receiver, this, ReadSize);
    AsyncSocket_SetReadCallback(receiver, this, Read);
    AsyncSocket_Open(receiver, kAsyncSocketTcp);
    AsyncSocket_SetNagel(receiver, false);
    AsyncSocket_Connect(receiver, &kLoopback, port);
    std::unique_lock<std::mutex> hold(mutex);
    done.wait(hold, [this] { return sender != nullptr; });
    while (!AsyncSocket_IsConnected(receiver)) std::this_thread::yield();
    AsyncSocket_StartReading(receiver);
  }
  void Close() {
    // Each of the three sockets is closed before its reference is released.
    for (AsyncSocket* socket : {&sender, &receiver, &listener}) {
      AsyncSocket_Close(*socket);
      AsyncSocket_Release(socket);
    }
  }
};

void BM_AsyncSocketStream(benchmark::State& state) {
  StartCore();
  AsyncStream stream;
  stream.Open();
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(stream.mutex);
      // Set before toSend, so a Read that fires once writing starts compares against the new
      // target.
      stream.target = stream.received + kStreamBytes;
    }
    stream.toSend = kStreamBytes;
    AsyncSocket_StartWriting(stream.sender);
    std::unique_lock<std::mutex> hold(stream.mutex);
    stream.done.wait(hold, [&stream] { return stream.received >= stream.target; });
  }
  stream.Close();
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void BM_BlockingSocketStream(benchmark::State& state) {
  int port = 0;
  int listener = Listen(&port);
  int receiver = ConnectTo(port);
  int sender = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  NoDelay(sender);
  std::vector<char> block(kChunk);
  for (auto _ : state) {
    // A new sending thread per iteration, so its creation cost is inside the measured time.
    std::thread sending([&] {
      for (int64_t sent = 0; sent < kStreamBytes; sent += kChunk) SendAll(sender, block.data(), kChunk);
    });
    std::vector<char> buffer(kChunk);
    for (int64_t got = 0; got < kStreamBytes;) {
      ssize_t piece = recv(receiver, buffer.data(), kChunk, 0);
      // Stops on an error or a closed peer, so the iteration can end short of the full stream.
      if (piece <= 0) break;
      got += piece;
    }
    sending.join();
  }
  close(sender);
  close(receiver);
  close(listener);
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

// ---- Request and response, 64 connections -----------------------------------------------------

// One connection of the asynchronous echo server.
struct EchoConnection {
  AsyncSocket socket = nullptr;
  std::mutex mutex;
  // Bytes read but not yet echoed; the read and write callbacks share it under mutex.
  std::string pending;

  static int32_t ReadSize(AsyncSocket, void*) { return kChunk; }
  static bool Read(AsyncSocket socket, void* user, const void* data, int32_t size) {
    auto* self = static_cast<EchoConnection*>(user);
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->pending.append(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    // Writing is started only when data arrived, so WriteSize then has something to offer.
    if (size > 0) AsyncSocket_StartWriting(socket);
    return true;
  }
  static int32_t WriteSize(AsyncSocket, void* user) {
    auto* self = static_cast<EchoConnection*>(user);
    std::lock_guard<std::mutex> hold(self->mutex);
    return static_cast<int32_t>(self->pending.size());
  }
  static int32_t Write(AsyncSocket, void* user, void* buffer, int32_t capacity) {
    auto* self = static_cast<EchoConnection*>(user);
    std::lock_guard<std::mutex> hold(self->mutex);
    // Copies up to capacity; bytes that do not fit stay at the front of pending for the next
    // write.
    auto count = static_cast<int32_t>(std::min<size_t>(self->pending.size(), static_cast<size_t>(capacity)));
    memcpy(buffer, self->pending.data(), static_cast<size_t>(count));
    self->pending.erase(0, static_cast<size_t>(count));
    return count;
  }
};

struct AsyncEchoServer {
  AsyncSocket listener = nullptr;
  int32_t port = 0;
  std::mutex mutex;
  std::vector<EchoConnection*> connections;

  static bool OnAccept(AsyncSocket, void* user, AsyncSocket accepted) {
    auto* self = static_cast<AsyncEchoServer*>(user);
    // The server owns each connection through its list and deletes it in Close.
    auto* connection = new EchoConnection();
    connection->socket = AsyncSocket_AddRef(accepted);
    AsyncSocket_SetNagel(accepted, false);
    AsyncSocket_SetReadSizeCallback(accepted, connection, EchoConnection::ReadSize);
    AsyncSocket_SetReadCallback(accepted, connection, EchoConnection::Read);
    AsyncSocket_SetWriteSizeCallback(accepted, connection, EchoConnection::WriteSize);
    AsyncSocket_SetWriteCallback(accepted, connection, EchoConnection::Write);
    AsyncSocket_StartReading(accepted);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->connections.push_back(connection);
    return true;
  }
  void Open() {
    AsyncSocket_Create(&listener);
    AsyncSocket_Open(listener, kAsyncSocketTcp);
    AsyncSocket_Bind(listener, &kLoopback, 0);
    // The large backlog holds all 64 client connects, which run back to back while accepts happen
    // asynchronously.
    AsyncSocket_Listen(listener, 1024);
    uint32_t address = 0;
    AsyncSocket_GetLocalIP(listener, &address, &port);
    AsyncSocket_SetAcceptCallback(listener, this, OnAccept);
    AsyncSocket_StartAccepting(listener);
  }
  void Close() {
    // The listener goes first, so no new connection arrives while the list is taken apart.
    AsyncSocket_Close(listener);
    AsyncSocket_Release(&listener);
    for (EchoConnection* connection : connections) {
      AsyncSocket_Close(connection->socket);
      // The callbacks are cleared before the reference is dropped and the connection deleted, so
      // the socket no longer holds it as its user pointer.
      AsyncSocket_SetReadCallback(connection->socket, nullptr, nullptr);
      AsyncSocket_SetWriteCallback(connection->socket, nullptr, nullptr);
      AsyncSocket_SetReadSizeCallback(connection->socket, nullptr, nullptr);
      AsyncSocket_SetWriteSizeCallback(connection->socket, nullptr, nullptr);
      AsyncSocket_Release(&connection->socket);
      delete connection;
    }
    connections.clear();
  }
};

// The 64 clients: each thread sends a request and waits for its answer, kRoundTrips times.
bool RunClients(const std::vector<int>& clients) {
  std::atomic<int32_t> failures{0};
  std::vector<std::thread> threads;
  for (int descriptor : clients) {
    threads.emplace_back([descriptor, &failures] {
      char request[kMessage];
      char response[kMessage];
      memset(request, 'q', sizeof(request));
      for (int32_t round = 0; round < kRoundTrips; ++round) {
        // The first byte carries the round number modulo 256, so an echo from another round fails
        // the check; only that byte is compared.
        request[0] = static_cast<char>(round);
        if (!SendAll(descriptor, request, kMessage) || !ReceiveAll(descriptor, response, kMessage) ||
            response[0] != request[0]) {
          // A failed thread stops its own rounds; the others run on to the end.
          ++failures;
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failures == 0;
}

void BM_AsyncSocketRequestResponse(benchmark::State& state) {
  StartCore();
  AsyncEchoServer server;
  server.Open();
  std::vector<int> clients;
  // All 64 connections exist before the timer starts and are reused by every iteration.
  for (int32_t index = 0; index < kConnections; ++index) clients.push_back(ConnectTo(server.port));
  // Processor time is taken after setup, so the connects are not counted.
  double startSeconds = ProcessSeconds();
  for (auto _ : state) {
    if (!RunClients(clients)) state.SkipWithError("a round trip failed");
  }
  ReportProcessorTime(state, startSeconds);
  for (int descriptor : clients) close(descriptor);
  server.Close();
  state.SetItemsProcessed(state.iterations() * kConnections * kRoundTrips);
}

void BM_BlockingSocketRequestResponse(benchmark::State& state) {
  int port = 0;
  int listener = Listen(&port);
  std::vector<int> clients;
  std::vector<std::thread> servers;
  for (int32_t index = 0; index < kConnections; ++index) {
    clients.push_back(ConnectTo(port));
    // Each connection is accepted right after its connect, so the accepted socket pairs with that
    // client.
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    NoDelay(accepted);
    // One thread per connection echoes until the client goes away.
    servers.emplace_back([accepted] {
      char buffer[kChunk];
      for (;;) {
        ssize_t got = recv(accepted, buffer, sizeof(buffer), 0);
        // recv returns 0 when the client closes, which ends this thread.
        if (got <= 0 || !SendAll(accepted, buffer, static_cast<size_t>(got))) break;
      }
      close(accepted);
    });
  }
  double startSeconds = ProcessSeconds();
  for (auto _ : state) {
    if (!RunClients(clients)) state.SkipWithError("a round trip failed");
  }
  ReportProcessorTime(state, startSeconds);
  // Closing the clients ends each server thread, so the joins below return.
  for (int descriptor : clients) close(descriptor);
  for (std::thread& thread : servers) thread.join();
  close(listener);
  state.SetItemsProcessed(state.iterations() * kConnections * kRoundTrips);
}

}  // namespace

// Each blocking row runs just before its asynchronous counterpart.
BENCHMARK(BM_BlockingSocketStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AsyncSocketStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BlockingSocketRequestResponse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AsyncSocketRequestResponse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
