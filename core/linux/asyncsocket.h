// Non-blocking IPv4 sockets driven by readiness events on the process-wide concurrent work queue
// "com.tarnwell.asyncsocket". The socket pulls data from its owner and pushes data to it through
// callbacks: before a read it asks how much the owner can take (read size), reads at most that, at
// most 32768 bytes and at most what the read meter grants, and hands the bytes over (read); to
// write it asks how much the owner has (write size), lets the owner fill its 32768-byte send buffer
// (write) and sends from there within the write meter's grant, going on while the owner has data
// and watching for room again when the peer does not keep up. A listening socket hands every
// accepted connection to the accept callback as a new socket.
//
// Half-close: when the peer ends its sending side the owner's read callback is called once with
// size 0, reading stops for good and the socket can still send. It closes when both sides are done,
// that is when the owner also shuts its sending side down (AsyncSocket_Shutdown with 1 or 2), or
// earlier on an error or AsyncSocket_Close.
//
// Callbacks run on the queue's threads. Read passes of one socket never overlap, nor do its write
// attempts, but a read pass and a write attempt may run at the same time; each callback slot has
// its own lock. Errors are platform error codes (errno + 100000); would-block and in-progress are
// not errors.
#pragma once

#include <cstdint>

#include "core/meterrw.h"

typedef struct AsyncSocketStruct* AsyncSocket;

constexpr uint32_t kAsyncSocketTag = 0x810F9A4F;
constexpr int32_t kAsyncSocketBufferSize = 32768;

// Protocols of AsyncSocket_Open (all IPv4): 1 TCP stream, 2 UDP datagram, 3 datagram with
// protocol 3, 4 ICMP datagram, 5 and 6 datagram, 10 raw; every other value is refused.
enum AsyncSocketProtocol : int32_t {
  kAsyncSocketTcp = 1,
  kAsyncSocketUdp = 2,
  kAsyncSocketIcmp = 4,
  kAsyncSocketRaw = 10,
};

// Ways of AsyncSocket_Shutdown.
enum AsyncSocketShutdown : int32_t {
  kAsyncSocketShutdownReceive = 0,
  kAsyncSocketShutdownSend = 1,
  kAsyncSocketShutdownBoth = 2,
};

// Accept: the new socket is released after the call; add a reference to keep it.
typedef bool (*AsyncSocketAcceptCallback)(AsyncSocket socket, void* user, AsyncSocket accepted);
// Bytes the owner can take now.
typedef int32_t (*AsyncSocketReadSizeCallback)(AsyncSocket socket, void* user);
// data is valid during the call only; size 0 once, when the peer has finished sending.
typedef bool (*AsyncSocketReadCallback)(AsyncSocket socket, void* user, const void* data, int32_t size);
// Bytes the owner has to send.
typedef int32_t (*AsyncSocketWriteSizeCallback)(AsyncSocket socket, void* user);
// Bytes the owner copied into buffer, at most capacity.
typedef int32_t (*AsyncSocketWriteCallback)(AsyncSocket socket, void* user, void* buffer, int32_t capacity);
typedef bool (*AsyncSocketCloseCallback)(AsyncSocket socket, void* user);
typedef bool (*AsyncSocketConnectCallback)(AsyncSocket socket, void* user, bool connected);

// Process-wide: the work queue and the readiness thread. Remove waits until every event source
// has been torn down.
bool AsyncSocket_Init();
bool AsyncSocket_Remove();

// Objects. Owners close a socket before releasing it: while it has event sources they hold a
// reference on it.
bool AsyncSocket_Create(AsyncSocket* out);
bool AsyncSocket_Delete(AsyncSocket* handle);
AsyncSocket AsyncSocket_AddRef(AsyncSocket socket);
int32_t AsyncSocket_Release(AsyncSocket* handle);
bool AsyncSocket_GetInstanceId(AsyncSocket socket, char* buffer, int32_t length);

// Callback slots (a null function clears the slot; clearing waits for a running call).
bool AsyncSocket_SetAcceptCallback(AsyncSocket socket, void* user, AsyncSocketAcceptCallback function);
bool AsyncSocket_SetReadSizeCallback(AsyncSocket socket, void* user, AsyncSocketReadSizeCallback function);
bool AsyncSocket_SetReadCallback(AsyncSocket socket, void* user, AsyncSocketReadCallback function);
bool AsyncSocket_SetWriteSizeCallback(AsyncSocket socket, void* user, AsyncSocketWriteSizeCallback function);
bool AsyncSocket_SetWriteCallback(AsyncSocket socket, void* user, AsyncSocketWriteCallback function);
bool AsyncSocket_SetCloseCallback(AsyncSocket socket, void* user, AsyncSocketCloseCallback function);
bool AsyncSocket_SetConnectCallback(AsyncSocket socket, void* user, AsyncSocketConnectCallback function);

// Connection set-up. Addresses are IPv4 in network byte order, ports in host byte order.
bool AsyncSocket_Open(AsyncSocket socket, int32_t protocol);
bool AsyncSocket_Bind(AsyncSocket socket, const uint32_t* address, int32_t port);
bool AsyncSocket_Listen(AsyncSocket socket, int32_t backlog);
bool AsyncSocket_StartAccepting(AsyncSocket socket);
// The outcome arrives through the connect callback.
bool AsyncSocket_Connect(AsyncSocket socket, const uint32_t* address, int32_t port);

// Transfer and state.
bool AsyncSocket_StartReading(AsyncSocket socket);
bool AsyncSocket_StartWriting(AsyncSocket socket);
bool AsyncSocket_Shutdown(AsyncSocket socket, int32_t how);
bool AsyncSocket_Close(AsyncSocket socket);
bool AsyncSocket_IsOpen(AsyncSocket socket);
bool AsyncSocket_IsConnected(AsyncSocket socket);
bool AsyncSocket_IsReading(AsyncSocket socket);
bool AsyncSocket_IsWriting(AsyncSocket socket);
bool AsyncSocket_GetIP(AsyncSocket socket, uint32_t* address, int32_t* port);
bool AsyncSocket_GetRemoteIP(AsyncSocket socket, uint32_t* address, int32_t* port);
bool AsyncSocket_GetLocalIP(AsyncSocket socket, uint32_t* address, int32_t* port);
int32_t AsyncSocket_GetLastError(AsyncSocket socket);
bool AsyncSocket_ClearLastError(AsyncSocket socket);

// Options of an open socket: success clears the last error, failure records it.
bool AsyncSocket_SetReuse(AsyncSocket socket, bool on);
bool AsyncSocket_SetLinger(AsyncSocket socket, bool on, uint16_t seconds);
bool AsyncSocket_SetKeepAlive(AsyncSocket socket, bool on, int32_t seconds);
// true uses the Nagle algorithm, false sends without delay.
bool AsyncSocket_SetNagel(AsyncSocket socket, bool on);

// Bandwidth: the socket's meter pair.
bool AsyncSocket_GetMeterRWHandle(AsyncSocket socket, MeterRW* out);
bool AsyncSocket_GetOverallUsage(AsyncSocket socket, int64_t* read, int64_t* write);
bool AsyncSocket_GetMaxBandwidth(AsyncSocket socket, int64_t* read, int64_t* write);
bool AsyncSocket_GetCurrentBandwidth(AsyncSocket socket, int64_t* read, int64_t* write);
bool AsyncSocket_GetLimitBandwidth(AsyncSocket socket, int32_t* read, int32_t* write);
bool AsyncSocket_SetLimitBandwidth(AsyncSocket socket, int32_t readLimit, int32_t writeLimit);
