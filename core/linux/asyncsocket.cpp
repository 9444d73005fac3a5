// Asynchronous sockets over the epoll reactor and the "com.tarnwell.asyncsocket" work queue.
//
// While a socket has a descriptor it has an event-source context: a read source (accepting or
// reading, suspended until the owner starts it) and, unless listening, a write source (the outcome
// of an outgoing connection, and room to send again after the peer stopped taking bytes). The
// context holds a reference on the socket; every running write attempt holds one on the context.
// Closing cancels both sources; the last teardown drops the sources' reference on the context, and
// the context's last reference closes the descriptor, so no descriptor number is reused while a
// pass or an attempt could still use it. A socket closed before it had sources (never listened or
// connected, a failed bind) closes its descriptor at once.
//
// States: closed (handle -1, no context) --Open--> open --Listen--> listening
//         open --Connect--> connecting --write source--> connected (or closed on failure)
//         accepted sockets start connected; any --Close, or a recorded error--> closed
#include "core/linux/asyncsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/critsection.h"
#include "core/linux/eventsource.h"
#include "core/linux/platform.h"
#include "core/linux/workqueue.h"

namespace {

constexpr const char* kSocketQueueLabel = "com.tarnwell.asyncsocket";
constexpr const char* kReadinessThreadName = "asyncsocket-epoll";
constexpr uint32_t kSocketContextTag = 0xF6AA9018;
// One read pass moves at most this many full buffers, and one accept pass takes at most this many
// connections, before the other sockets get a turn.
constexpr int32_t kReadsPerEvent = 64;
constexpr int32_t kAcceptsPerEvent = 64;

struct ProtocolEntry {
  int32_t protocol;
  int32_t type;
  int32_t number;
};

constexpr ProtocolEntry kProtocols[] = {
    {1, SOCK_STREAM, IPPROTO_TCP}, {2, SOCK_DGRAM, IPPROTO_UDP}, {3, SOCK_DGRAM, 3}, {4, SOCK_DGRAM, IPPROTO_ICMP},
    {5, SOCK_DGRAM, 0},           {6, SOCK_DGRAM, 0},           {10, SOCK_RAW, 0},
};

struct SocketBuffer {
  int32_t start;  // unsent bytes lie between start and end (write buffer only)
  int32_t end;
  int32_t capacity;
  uint8_t* data;
};

}  // namespace

struct SocketContext;

struct AsyncSocketStruct {
  ClassHeader header;
  MeterRW meter;
  std::atomic<int32_t> handle;
  uint32_t address;  // network byte order
  int32_t port;
  std::atomic<int32_t> lastError;
  std::atomic<int32_t> connected;
  std::atomic<int32_t> open;
  std::atomic<int32_t> listening;
  std::atomic<int32_t> reading;
  std::atomic<int32_t> writing;  // a write attempt is scheduled or running
  CallbackSync acceptCallback;
  CallbackSync readSizeCallback;
  CallbackSync readCallback;
  CallbackSync writeSizeCallback;
  CallbackSync writeCallback;
  CallbackSync closeCallback;
  CallbackSync connectCallback;
  CriticalSection lock;
  SocketContext* socketContext;
  // The owner asked to read or write again; seen by a pass or attempt that is about to stop.
  std::atomic<int32_t> readRequested;
  std::atomic<int32_t> writeRequested;
  std::atomic<int32_t> peerFinished;  // the peer ended its sending side
  std::atomic<int32_t> sendFinished;  // the owner shut our sending side down
  SocketBuffer readBuffer;
  SocketBuffer writeBuffer;
};

struct SocketContext {
  ClassHeader header;  // its reference count: the sources together, plus each running write attempt
  AsyncSocketStruct* socket;
  int32_t descriptor;
  std::atomic<int32_t> closing;
  std::atomic<int32_t> sourcesLeft;
  core::EventSource* readSource;
  std::atomic<int32_t> readActive;
  core::EventSource* writeSource;
  std::atomic<int32_t> writeSourceActive;
};

namespace {

std::atomic<core::WorkQueue*> g_async_socket_dispatch_queue{nullptr};
std::atomic<core::EventReactor*> g_async_socket_reactor{nullptr};
std::atomic<int32_t> g_async_socket_pending_dispatchers{0};

enum class ContextKind { kListening, kConnecting, kConnected };

AsyncSocketStruct* AsyncSocket_Self(void* handle) {
  return Class_CheckTagAs<AsyncSocketStruct>(handle, kAsyncSocketTag, __FILE__, __LINE__);
}

core::EventReactor* Reactor() {
  core::EventReactor* reactor = g_async_socket_reactor.load();
  Debug_CheckPointer(reactor);
  return reactor;
}

bool AsyncSocket_DeleteFunction(void** handle) { return AsyncSocket_Delete(reinterpret_cast<AsyncSocket*>(handle)); }

void SetBlocking(int32_t descriptor, bool blocking) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1) return;
  fcntl(descriptor, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Blocking mode first, so a linger set by the owner is honoured by the close.
void CloseDescriptor(int32_t descriptor) {
  SetBlocking(descriptor, true);
  close(descriptor);
}

struct sockaddr_in MakeAddress(uint32_t address, int32_t port) {
  struct sockaddr_in result = {};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = address;
  result.sin_port = htons(static_cast<uint16_t>(port));
  return result;
}

// Would-block, in-progress, a closed descriptor and no error at all leave the socket as it is.
bool IsRealError(int32_t systemError) {
  return systemError != 0 && systemError != EBADF && systemError != EAGAIN && systemError != EWOULDBLOCK &&
         systemError != EINPROGRESS;
}

// After a failed platform call: a real error becomes the last error (the first one stays) and
// closes the socket. True when it was one.
bool RecordError(AsyncSocketStruct* self, int32_t systemError) {
  if (self->open.load() == 0 || !IsRealError(systemError)) return false;
  int32_t none = 0;
  self->lastError.compare_exchange_strong(none, kPlatformErrnoBase + systemError);
  AsyncSocket_Close(self);
  return true;
}

// ---- Owner callbacks ------------------------------------------------------------------------

int32_t AskReadSize(AsyncSocketStruct* self) {
  int32_t size = 0;
  CallbackSync_Call<AsyncSocketReadSizeCallback>(&self->readSizeCallback,
                                                 [&](void* user, AsyncSocketReadSizeCallback function) {
                                                   size = function(self, user);
                                                 });
  return std::clamp(size, 0, self->readBuffer.capacity);
}

void HandOverRead(AsyncSocketStruct* self, int32_t size) {
  CallbackSync_Call<AsyncSocketReadCallback>(&self->readCallback, [&](void* user, AsyncSocketReadCallback function) {
    function(self, user, self->readBuffer.data, size);
  });
}

// Fills the write buffer from the owner; the count it placed there.
int32_t FillFromOwner(AsyncSocketStruct* self) {
  int32_t size = 0;
  CallbackSync_Call<AsyncSocketWriteSizeCallback>(&self->writeSizeCallback,
                                                  [&](void* user, AsyncSocketWriteSizeCallback function) {
                                                    size = function(self, user);
                                                  });
  size = std::clamp(size, 0, self->writeBuffer.capacity);
  if (size == 0) return 0;
  int32_t placed = 0;
  CallbackSync_Call<AsyncSocketWriteCallback>(&self->writeCallback, [&](void* user, AsyncSocketWriteCallback function) {
    placed = function(self, user, self->writeBuffer.data, size);
  });
  return std::clamp(placed, 0, size);
}

void NotifyConnect(AsyncSocketStruct* self, bool connected) {
  CallbackSync_Call<AsyncSocketConnectCallback>(&self->connectCallback,
                                                [&](void* user, AsyncSocketConnectCallback function) {
                                                  function(self, user, connected);
                                                });
}

// ---- The event-source context -----------------------------------------------------------------

bool SocketContext_Delete(void** handle) {
  auto* context = static_cast<SocketContext*>(Class_CheckTag(*handle, kSocketContextTag, __FILE__, __LINE__));
  CloseDescriptor(context->descriptor);
  AsyncSocketStruct* socket = context->socket;
  Class_Destroy(context);
  *handle = nullptr;
  Class_Release(&socket);
  return true;
}

void SourceTornDown(SocketContext* context) {
  g_async_socket_pending_dispatchers.fetch_sub(1);
  if (context->sourcesLeft.fetch_sub(1) == 1) Class_Release(&context);
}

void OnReadTeardown(void* context) { SourceTornDown(static_cast<SocketContext*>(context)); }

void OnWriteTeardown(void* context) {
  auto* socketContext = static_cast<SocketContext*>(context);
  {
    core::ScopedCriticalSection hold(socketContext->socket->lock);
    socketContext->writeSourceActive = 0;
  }
  SourceTornDown(socketContext);
}

// On or off for the read source, when the flag really changes. A closing context is left alone:
// its sources are being cancelled.
void SwitchRead(AsyncSocketStruct* self, bool on) {
  core::ScopedCriticalSection hold(self->lock);
  SocketContext* context = self->socketContext;
  if (context == nullptr) return;
  int32_t expected = on ? 0 : 1;
  if (!context->readActive.compare_exchange_strong(expected, on ? 1 : 0)) return;
  if (context->closing.load() != 0) return;
  if (on) {
    Reactor()->Resume(context->readSource);
  } else {
    Reactor()->Suspend(context->readSource);
  }
}

// Watches for room to send again; the write source then schedules the next attempt.
void WatchWritable(AsyncSocketStruct* self, SocketContext* context) {
  core::ScopedCriticalSection hold(self->lock);
  if (self->socketContext != context || context->closing.load() != 0) return;
  if (context->writeSourceActive.exchange(1) == 0) Reactor()->Resume(context->writeSource);
}

void ScheduleWrite(AsyncSocketStruct* self);

// ---- Accepting and reading --------------------------------------------------------------------

void CreateEventSources(AsyncSocketStruct* self, ContextKind kind);

// False when a connection was refused or the platform failed: the listening socket was drained.
bool AcceptOne(AsyncSocketStruct* self, SocketContext* context) {
  self->lastError = 0;
  if (self->open.load() == 0) return false;
  struct sockaddr_in peer = {};
  socklen_t length = sizeof(peer);
  int32_t descriptor =
      accept4(context->descriptor, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (descriptor == -1) return false;
  // Broken pipes are kept from raising a signal by MSG_NOSIGNAL on every send.
  AsyncSocket accepted = nullptr;
  AsyncSocket_Create(&accepted);
  accepted->connected = 1;
  accepted->open = 1;
  accepted->handle = descriptor;
  accepted->address = peer.sin_addr.s_addr;
  accepted->port = ntohs(peer.sin_port);
  MeterRW_Reset(accepted->meter);
  CreateEventSources(accepted, ContextKind::kConnected);
  CallbackSync_Call<AsyncSocketAcceptCallback>(&self->acceptCallback,
                                               [&](void* user, AsyncSocketAcceptCallback function) {
                                                 function(self, user, accepted);
                                               });
  AsyncSocket_Release(&accepted);
  return true;
}

// Accepts what is waiting; true when nothing more was.
bool AcceptPass(AsyncSocketStruct* self, SocketContext* context) {
  for (int32_t round = 0; round < kAcceptsPerEvent; ++round) {
    if (!AcceptOne(self, context)) return true;
  }
  return false;
}

// The peer has ended its sending side: no more reading, the owner is told with a size of 0, and
// the socket closes once our own sending side is done too.
void PeerFinished(AsyncSocketStruct* self) {
  self->peerFinished = 1;
  SwitchRead(self, false);
  HandOverRead(self, 0);
  if (self->sendFinished.load() != 0) AsyncSocket_Close(self);
}

// The socket whose read pass runs on this thread, and whether its owner asked to write meanwhile:
// that write attempt runs here right after the pass instead of on another thread.
thread_local AsyncSocketStruct* t_readingSocket = nullptr;
thread_local bool t_writeDeferred = false;

void RunWriteAttempt(SocketContext* context);

// Reads while the owner has room, the meter grants bytes and the socket has data, at most a few
// buffers per pass. Reading stops (until the owner starts it again) only for want of room or
// credit; a socket that has simply been drained (it would block) stays watched. True when drained.
bool ReadPass(AsyncSocketStruct* self, SocketContext* context) {
  self->reading = 1;
  self->readRequested = 0;
  t_readingSocket = self;
  bool starved = false;
  bool drained = false;
  bool endOfStream = false;
  for (int32_t round = 0; round < kReadsPerEvent && !drained; ++round) {
    int32_t wanted = AskReadSize(self);
    int32_t size = wanted;
    if (size > 0) MeterRW_LimitRead(self->meter, &size);
    if (size <= 0) {
      MeterRW_ReportRead(self->meter, 0);
      starved = true;
      break;
    }
    ssize_t received = recv(context->descriptor, self->readBuffer.data, static_cast<size_t>(size), 0);
    if (received <= 0) {
      // 0: the peer has finished sending; below 0: would block (drained) or a real error.
      if (received == 0) {
        endOfStream = true;
      } else {
        RecordError(self, errno);
      }
      MeterRW_ReportRead(self->meter, 0);
      drained = true;
      break;
    }
    MeterRW_ReportRead(self->meter, static_cast<int32_t>(received));
    HandOverRead(self, static_cast<int32_t>(received));
    // Even a short read goes on: the end of the stream may wait right behind the bytes.
  }
  t_readingSocket = nullptr;
  self->reading = 0;
  if (t_writeDeferred) {
    t_writeDeferred = false;
    int32_t idle = 0;
    if (self->writing.compare_exchange_strong(idle, 1)) {
      Class_AddRef(context);
      RunWriteAttempt(context);
    }
  }
  if (endOfStream) {
    PeerFinished(self);
    return true;
  }
  if (!starved) return drained;
  SwitchRead(self, false);
  // The owner may have made room and asked again while this pass ran.
  if (self->readRequested.load() != 0 && self->peerFinished.load() == 0) SwitchRead(self, true);
  return false;
}

bool OnReadEvent(void* contextPointer) {
  auto* context = static_cast<SocketContext*>(contextPointer);
  AsyncSocketStruct* self = context->socket;
  if (context->descriptor != self->handle.load() || context->closing.load() != 0) return true;
  if (self->listening.load() != 0) return AcceptPass(self, context);
  if (self->connected.load() != 0) return ReadPass(self, context);
  return true;
}

// ---- Connecting and writing -----------------------------------------------------------------

// The outcome of an outgoing connection.
void FinishConnect(AsyncSocketStruct* self, SocketContext* context) {
  struct sockaddr_in peer = {};
  socklen_t length = sizeof(peer);
  bool connected = getpeername(context->descriptor, reinterpret_cast<struct sockaddr*>(&peer), &length) == 0;
  self->connected = connected ? 1 : 0;
  if (!connected) {
    int32_t pending = 0;
    socklen_t size = sizeof(pending);
    int32_t failure = errno;
    if (getsockopt(context->descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) failure = pending;
    RecordError(self, failure);
  }
  NotifyConnect(self, connected);
}

bool OnWriteEvent(void* contextPointer) {
  auto* context = static_cast<SocketContext*>(contextPointer);
  AsyncSocketStruct* self = context->socket;
  {
    // Each arming serves once; suspended first, so an attempt that blocks again can re-arm it.
    core::ScopedCriticalSection hold(self->lock);
    if (context->writeSourceActive.exchange(0) != 0 && context->closing.load() == 0) {
      Reactor()->Suspend(context->writeSource);
    }
  }
  if (context->descriptor != self->handle.load() || context->closing.load() != 0) return true;
  if (self->connected.load() == 0) {
    FinishConnect(self, context);
    return true;
  }
  self->writeRequested = 1;
  ScheduleWrite(self);
  return true;
}

// Sends while the owner has bytes and the peer takes them. True when the peer stopped taking
// them (would block, or took only part), so room is to be watched for.
bool SendPending(AsyncSocketStruct* self, SocketContext* context) {
  SocketBuffer& buffer = self->writeBuffer;
  while (self->connected.load() != 0) {
    int32_t size = buffer.end - buffer.start;
    if (size <= 0) {
      size = FillFromOwner(self);
      buffer.start = 0;
      buffer.end = size;
    }
    if (size <= 0) return false;
    MeterRW_LimitWrite(self->meter, &size);
    if (size <= 0) {
      MeterRW_ReportWrite(self->meter, 0);
      return false;
    }
    ssize_t sent = send(context->descriptor, buffer.data + buffer.start, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent < 0) {
      int32_t failure = errno;
      MeterRW_ReportWrite(self->meter, 0);
      if (failure == EAGAIN || failure == EWOULDBLOCK) return true;
      RecordError(self, failure);
      return false;
    }
    buffer.start += static_cast<int32_t>(sent);
    MeterRW_ReportWrite(self->meter, static_cast<int32_t>(sent));
    if (sent < size) return true;
  }
  return false;
}

// Runs with the writing flag taken and a reference on the context, which it drops.
void RunWriteAttempt(SocketContext* context) {
  AsyncSocketStruct* self = context->socket;
  for (;;) {
    self->writeRequested = 0;
    bool blocked = SendPending(self, context);
    self->writing = 0;
    if (blocked) {
      WatchWritable(self, context);
      break;
    }
    // The owner asked again while this attempt ran: go on unless another attempt took over.
    if (self->writeRequested.load() == 0) break;
    int32_t idle = 0;
    if (!self->writing.compare_exchange_strong(idle, 1)) break;
  }
  Class_Release(&context);
}

void WriteAttempt(void* contextPointer, void*) { RunWriteAttempt(static_cast<SocketContext*>(contextPointer)); }

void ScheduleWrite(AsyncSocketStruct* self) {
  if (t_readingSocket == self) {
    t_writeDeferred = true;
    return;
  }
  int32_t idle = 0;
  if (!self->writing.compare_exchange_strong(idle, 1)) return;
  SocketContext* context = nullptr;
  {
    core::ScopedCriticalSection hold(self->lock);
    context = self->socketContext;
    if (context == nullptr || context->closing.load() != 0) {
      self->writing = 0;
      return;
    }
    Class_AddRef(context);
  }
  g_async_socket_dispatch_queue.load()->Post(WriteAttempt, context, nullptr);
}

void CreateEventSources(AsyncSocketStruct* self, ContextKind kind) {
  Debug_AssertText(self->socketContext == nullptr, "self->socket_context == nullptr", "Dispatcher already created");
  bool listening = kind == ContextKind::kListening;
  SocketContext* context = Class_Create(SocketContext, kSocketContextTag, SocketContext_Delete, kClassCreatePlain);
  context->socket = Class_AddRef(self);
  context->descriptor = self->handle.load();
  context->sourcesLeft = listening ? 1 : 2;
  bool registered = Reactor()->Register(context->descriptor, context, OnReadEvent, OnReadTeardown,
                                        listening ? nullptr : OnWriteEvent, listening ? nullptr : OnWriteTeardown,
                                        &context->readSource, &context->writeSource);
  Debug_AssertText(registered, "socket_context->read_source != nullptr", "Unable to create read source");
  core::ScopedCriticalSection hold(self->lock);
  self->socketContext = context;
  g_async_socket_pending_dispatchers.fetch_add(1);
  if (listening) return;
  g_async_socket_pending_dispatchers.fetch_add(1);
  // An accepted socket is connected already: its write source waits until a send blocks.
  if (kind == ContextKind::kConnecting) {
    context->writeSourceActive = 1;
    Reactor()->Resume(context->writeSource);
  }
}

// Runs a platform call on the descriptor in blocking mode.
template <typename Call>
int32_t InBlockingMode(AsyncSocketStruct* self, Call call) {
  int32_t descriptor = self->handle.load();
  SetBlocking(descriptor, true);
  int32_t result = call(descriptor);
  int32_t failure = errno;
  SetBlocking(descriptor, false);
  errno = failure;
  return result;
}

// An option change: success clears the last error, failure records it.
bool OptionResult(AsyncSocketStruct* self, bool succeeded) {
  int32_t failure = errno;
  if (succeeded) {
    self->lastError = 0;
    return true;
  }
  RecordError(self, failure);
  return false;
}

template <typename Value>
bool SetOption(AsyncSocketStruct* self, int32_t level, int32_t name, const Value& value) {
  return setsockopt(self->handle.load(), level, name, &value, sizeof(value)) == 0;
}

bool QueryAddress(AsyncSocketStruct* self, uint32_t* address, int32_t* port, bool remote) {
  Debug_CheckPointer(address);
  Debug_CheckPointer(port);
  *address = 0;
  *port = 0;
  self->lastError = 0;
  struct sockaddr_in found = {};
  socklen_t length = sizeof(found);
  auto* raw = reinterpret_cast<struct sockaddr*>(&found);
  int32_t result = remote ? getpeername(self->handle.load(), raw, &length) : getsockname(self->handle.load(), raw, &length);
  if (result != 0) {
    RecordError(self, errno);
    return false;
  }
  *address = found.sin_addr.s_addr;
  *port = ntohs(found.sin_port);
  return true;
}

SocketBuffer MakeBuffer() {
  return SocketBuffer{0, 0, kAsyncSocketBufferSize, static_cast<uint8_t*>(Memory_Alloc(kAsyncSocketBufferSize))};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide
// ---------------------------------------------------------------------------------------------

bool AsyncSocket_Init() {
  Debug_Assert(g_async_socket_dispatch_queue == nullptr, "async_socket already initialized");
  auto* queue = new core::WorkQueue(kSocketQueueLabel);
  g_async_socket_reactor = new core::EventReactor(queue, kReadinessThreadName);
  g_async_socket_dispatch_queue = queue;
  return true;
}

bool AsyncSocket_Remove() {
  core::WorkQueue* queue = g_async_socket_dispatch_queue.load();
  if (queue == nullptr) return true;
  while (g_async_socket_pending_dispatchers.load() != 0) Platform_Yield();
  delete g_async_socket_reactor.exchange(nullptr);
  // Write attempts still queued finish against closed sockets before the threads stop.
  delete queue;
  g_async_socket_dispatch_queue = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------------------------

bool AsyncSocket_Create(AsyncSocket* out) {
  Debug_CheckPointer(out);
  AsyncSocketStruct* self = Class_Create(AsyncSocketStruct, kAsyncSocketTag, AsyncSocket_DeleteFunction, kClassCreateTracked);
  self->handle = -1;
  MeterRW_Create(&self->meter);
  CriticalSection_Create(&self->lock);
  self->readBuffer = MakeBuffer();
  self->writeBuffer = MakeBuffer();
  *out = self;
  return true;
}

bool AsyncSocket_Delete(AsyncSocket* handle) {
  Debug_CheckPointer(handle);
  AsyncSocketStruct* self = AsyncSocket_Self(*handle);
  for (CallbackSync* slot : {&self->acceptCallback, &self->readSizeCallback, &self->readCallback,
                             &self->writeSizeCallback, &self->writeCallback, &self->closeCallback,
                             &self->connectCallback}) {
    CallbackSync_ResetReal(slot, false);
  }
  // Released while still open without sources (never listened or connected): nothing else owns
  // the descriptor. A socket with sources cannot get here, since its context holds a reference.
  int32_t descriptor = self->handle.exchange(-1);
  if (descriptor != -1) CloseDescriptor(descriptor);
  CriticalSection_Delete(&self->lock);
  Memory_Free(self->readBuffer.data, self->readBuffer.capacity);
  Memory_Free(self->writeBuffer.data, self->writeBuffer.capacity);
  MeterRW_Delete(&self->meter);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

AsyncSocket AsyncSocket_AddRef(AsyncSocket socket) { return Class_AddRef(AsyncSocket_Self(socket)); }

int32_t AsyncSocket_Release(AsyncSocket* handle) {
  Debug_CheckPointer(handle);
  if (*handle != nullptr) AsyncSocket_Self(*handle);
  return Class_Release(handle);
}

bool AsyncSocket_GetInstanceId(AsyncSocket socket, char* buffer, int32_t length) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  Debug_CheckPointer(buffer);
  if (length > 0) memcpy(buffer, self->header.InstanceId, static_cast<size_t>(std::min(length, kInstanceIdSize)));
  return true;
}

bool AsyncSocket_SetAcceptCallback(AsyncSocket socket, void* user, AsyncSocketAcceptCallback function) {
  return CallbackSync_Set(&AsyncSocket_Self(socket)->acceptCallback, user, function);
}
bool AsyncSocket_SetReadSizeCallback(AsyncSocket socket, void* user, AsyncSocketReadSizeCallback function) {
  return CallbackSync_Set(&AsyncSocket_Self(socket)->readSizeCallback, user, function);
}
bool AsyncSocket_SetReadCallback(AsyncSocket socket, void* user, AsyncSocketReadCallback function) {
  return CallbackSync_Set(&AsyncSocket_Self(socket)->readCallback, user, function);
}
bool AsyncSocket_SetWriteSizeCallback(AsyncSocket socket, void* user, AsyncSocketWriteSizeCallback function) {
  return CallbackSync_Set(&AsyncSocket_Self(socket)->writeSizeCallback, user, function);
}
bool AsyncSocket_SetWriteCallback(AsyncSocket socket, void* user, AsyncSocketWriteCallback function) {
  return CallbackSync_Set(&AsyncSocket_Self(socket)->writeCallback, user, function);
}
bool AsyncSocket_SetCloseCallback(AsyncSocket socket, void* user, AsyncSocketCloseCallback function) {
  return CallbackSync_Set(&AsyncSocket_Self(socket)->closeCallback, user, function);
}
bool AsyncSocket_SetConnectCallback(AsyncSocket socket, void* user, AsyncSocketConnectCallback function) {
  return CallbackSync_Set(&AsyncSocket_Self(socket)->connectCallback, user, function);
}

// ---------------------------------------------------------------------------------------------
// Connection set-up
// ---------------------------------------------------------------------------------------------

bool AsyncSocket_Open(AsyncSocket socket, int32_t protocol) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  int32_t current = self->handle.load();
  Debug_AssertText(current == -1, "self->handle == INVALID_SOCKET", "Attempted to open an in-use socket (%d, %d)",
                   current, -1);
  self->lastError = 0;
  const ProtocolEntry* entry = std::find_if(std::begin(kProtocols), std::end(kProtocols),
                                            [protocol](const ProtocolEntry& candidate) { return candidate.protocol == protocol; });
  if (entry == std::end(kProtocols)) {
    Log_Debug("Unknown socket protocol '%d'", protocol);
    self->handle = -1;
    self->lastError = kPlatformErrnoBase + EINVAL;
    return false;
  }
  int32_t descriptor = ::socket(AF_INET, entry->type | SOCK_CLOEXEC, entry->number);
  if (descriptor == -1) return false;
  MeterRW_Reset(self->meter);
  self->listening = 0;
  self->reading = 0;
  self->writing = 0;
  self->peerFinished = 0;
  self->sendFinished = 0;
  self->writeBuffer.start = self->writeBuffer.end = 0;
  SetBlocking(descriptor, false);
  self->handle = descriptor;
  self->open = 1;
  return true;
}

bool AsyncSocket_Bind(AsyncSocket socket, const uint32_t* address, int32_t port) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  Debug_CheckPointer(address);
  self->lastError = 0;
  if (self->open.load() == 0) return false;
  struct sockaddr_in local = MakeAddress(*address, port);
  int32_t result = InBlockingMode(self, [&local](int32_t descriptor) {
    return bind(descriptor, reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
  });
  if (result != 0) {
    RecordError(self, errno);
    return false;
  }
  self->address = *address;
  self->port = port;
  return true;
}

bool AsyncSocket_Listen(AsyncSocket socket, int32_t backlog) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  self->lastError = 0;
  if (self->open.load() == 0) return false;
  self->listening = 1;
  int32_t result = InBlockingMode(self, [backlog](int32_t descriptor) { return listen(descriptor, backlog); });
  if (result != 0) {
    RecordError(self, errno);
    return false;
  }
  CreateEventSources(self, ContextKind::kListening);
  return true;
}

bool AsyncSocket_StartAccepting(AsyncSocket socket) {
  SwitchRead(AsyncSocket_Self(socket), true);
  return true;
}

bool AsyncSocket_Connect(AsyncSocket socket, const uint32_t* address, int32_t port) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  Debug_CheckPointer(address);
  self->lastError = 0;
  if (self->open.load() == 0) return false;
  MeterRW_Reset(self->meter);
  self->address = *address;
  self->port = port;
  struct sockaddr_in remote = MakeAddress(*address, port);
  if (connect(self->handle.load(), reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0 &&
      RecordError(self, errno)) {
    return false;
  }
  CreateEventSources(self, ContextKind::kConnecting);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Transfer and state
// ---------------------------------------------------------------------------------------------

bool AsyncSocket_StartReading(AsyncSocket socket) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  if (!AsyncSocket_IsConnected(self) || self->peerFinished.load() != 0) return true;
  self->readRequested = 1;
  SwitchRead(self, true);
  return true;
}

bool AsyncSocket_StartWriting(AsyncSocket socket) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  if (!AsyncSocket_IsConnected(self)) return true;
  self->writeRequested = 1;
  ScheduleWrite(self);
  return true;
}

bool AsyncSocket_Shutdown(AsyncSocket socket, int32_t how) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  int32_t result = InBlockingMode(self, [how](int32_t descriptor) { return shutdown(descriptor, how); });
  if (result != 0) {
    RecordError(self, errno);
    return false;
  }
  if (how == kAsyncSocketShutdownSend || how == kAsyncSocketShutdownBoth) {
    self->sendFinished = 1;
    if (self->peerFinished.load() != 0) AsyncSocket_Close(self);
  }
  return true;
}

bool AsyncSocket_Close(AsyncSocket socket) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  int32_t wasOpen = 1;
  if (!self->open.compare_exchange_strong(wasOpen, 0)) return true;
  int32_t descriptor = self->handle.exchange(-1);
  self->connected = 0;
  self->reading = 0;
  self->writing = 0;
  {
    core::ScopedCriticalSection hold(self->lock);
    SocketContext* context = self->socketContext;
    if (context != nullptr) {
      context->closing = 1;
      if (context->writeSource != nullptr) Reactor()->Cancel(context->writeSource);
      Reactor()->Cancel(context->readSource);
      self->socketContext = nullptr;
    } else if (descriptor != -1) {
      // Never listened or connected (a failed bind too): no teardown will close it.
      CloseDescriptor(descriptor);
    }
  }
  CallbackSync_Call<AsyncSocketCloseCallback>(&self->closeCallback, [&](void* user, AsyncSocketCloseCallback function) {
    function(self, user);
  });
  return true;
}

bool AsyncSocket_IsOpen(AsyncSocket socket) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  return self->open.load() != 0 && self->handle.load() != -1;
}

bool AsyncSocket_IsConnected(AsyncSocket socket) {
  return AsyncSocket_Self(socket)->connected.load() != 0 && AsyncSocket_IsOpen(socket);
}

bool AsyncSocket_IsReading(AsyncSocket socket) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  core::ScopedCriticalSection hold(self->lock);
  return self->socketContext != nullptr && self->reading.load() != 0;
}

bool AsyncSocket_IsWriting(AsyncSocket socket) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  core::ScopedCriticalSection hold(self->lock);
  return self->socketContext != nullptr && self->writing.load() != 0;
}

bool AsyncSocket_GetIP(AsyncSocket socket, uint32_t* address, int32_t* port) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  Debug_CheckPointer(address);
  Debug_CheckPointer(port);
  if (!AsyncSocket_IsOpen(self)) return false;
  *address = self->address;
  *port = self->port;
  return true;
}

bool AsyncSocket_GetRemoteIP(AsyncSocket socket, uint32_t* address, int32_t* port) {
  return QueryAddress(AsyncSocket_Self(socket), address, port, true);
}

bool AsyncSocket_GetLocalIP(AsyncSocket socket, uint32_t* address, int32_t* port) {
  return QueryAddress(AsyncSocket_Self(socket), address, port, false);
}

int32_t AsyncSocket_GetLastError(AsyncSocket socket) { return AsyncSocket_Self(socket)->lastError.load(); }

bool AsyncSocket_ClearLastError(AsyncSocket socket) {
  AsyncSocket_Self(socket)->lastError = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

bool AsyncSocket_SetReuse(AsyncSocket socket, bool on) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  int32_t value = on ? 1 : 0;
  return OptionResult(self, SetOption(self, SOL_SOCKET, SO_REUSEADDR, value) &&
                                SetOption(self, SOL_SOCKET, SO_REUSEPORT, value));
}

bool AsyncSocket_SetLinger(AsyncSocket socket, bool on, uint16_t seconds) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  struct linger value = {on ? 1 : 0, seconds};
  return OptionResult(self, SetOption(self, SOL_SOCKET, SO_LINGER, value));
}

bool AsyncSocket_SetKeepAlive(AsyncSocket socket, bool on, int32_t seconds) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  int32_t value = on ? 1 : 0;
  // This platform refuses an idle time below one second, which only matters while keep-alive is on.
  bool succeeded = SetOption(self, SOL_SOCKET, SO_KEEPALIVE, value) &&
                   (seconds <= 0 || SetOption(self, IPPROTO_TCP, TCP_KEEPIDLE, seconds));
  return OptionResult(self, succeeded);
}

bool AsyncSocket_SetNagel(AsyncSocket socket, bool on) {
  AsyncSocketStruct* self = AsyncSocket_Self(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  int32_t noDelay = on ? 0 : 1;
  return OptionResult(self, SetOption(self, IPPROTO_TCP, TCP_NODELAY, noDelay));
}

// ---------------------------------------------------------------------------------------------
// Bandwidth
// ---------------------------------------------------------------------------------------------

bool AsyncSocket_GetMeterRWHandle(AsyncSocket socket, MeterRW* out) {
  Debug_CheckPointer(out);
  *out = AsyncSocket_Self(socket)->meter;
  return *out != nullptr;
}

bool AsyncSocket_GetOverallUsage(AsyncSocket socket, int64_t* read, int64_t* write) {
  return MeterRW_GetOverallUsage(AsyncSocket_Self(socket)->meter, read, write);
}

bool AsyncSocket_GetMaxBandwidth(AsyncSocket socket, int64_t* read, int64_t* write) {
  return MeterRW_GetMaxBandwidth(AsyncSocket_Self(socket)->meter, read, write);
}

bool AsyncSocket_GetCurrentBandwidth(AsyncSocket socket, int64_t* read, int64_t* write) {
  return MeterRW_GetCurrentBandwidth(AsyncSocket_Self(socket)->meter, read, write);
}

bool AsyncSocket_GetLimitBandwidth(AsyncSocket socket, int32_t* read, int32_t* write) {
  return MeterRW_GetLimitBandwidth(AsyncSocket_Self(socket)->meter, read, write);
}

bool AsyncSocket_SetLimitBandwidth(AsyncSocket socket, int32_t readLimit, int32_t writeLimit) {
  return MeterRW_SetLimitBandwidth(AsyncSocket_Self(socket)->meter, readLimit, writeLimit);
}
