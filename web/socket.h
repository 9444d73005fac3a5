// Sockets: blocking IPv4 sockets (TCP, UDP, multicast, raw) as reference-counted objects with a
// Stream face, time-outs, cancellation, a peek buffer and a bandwidth meter; select sets, name
// resolution and address helpers; the machine's network identity offered to the macro expander.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/meterrw.h"
#include "core/scoped-generic.h"
#include "core/stream.h"

constexpr ClassTag kSocketTag = 0x9B2AA53B;
constexpr ClassTag kSocketSelectTag = 0xAF52C5FA;

// Protocol codes of Socket_Open (all IPv4).
enum SocketProtocol : int32_t {
  kSocketProtocolTCP = 1,
  kSocketProtocolUDP = 2,
  kSocketProtocolDatagram3 = 3,  // datagram socket of IP protocol 3
  kSocketProtocolICMP = 4,       // datagram ICMP ("ping" socket)
  kSocketProtocolDatagram = 5,   // datagram, the system's default protocol (UDP)
  kSocketProtocolMulticast = 6,  // datagram, the system's default protocol, used for groups
  kSocketProtocolRaw = 10,       // raw IP; the caller writes the IP header (needs CAP_NET_RAW)
};

constexpr int32_t kSocketDefaultTimeout = 300000;  // milliseconds, read and connect
constexpr int32_t kSocketDefaultListenQueue = 128;
// The last error of a wait that ran out of time.
constexpr int32_t kSocketErrorTimeout = 1460;
// How many descriptors the design of the select set was made for; sets take any descriptor.
constexpr int32_t kSocketSelectClassicLimit = 1024;
constexpr int32_t kSocketHostNameSize = 256;

// Filled by the name-resolution operations.
struct SocketHost {
  char name[kSocketHostNameSize];
  uint32_t address;  // network order, as it sits in memory
  int32_t port;
};

// ---------------------------------------------------------------------------------------------
// Life and state. A null handle aborts "Pointer is NULL", a wrong one "Class mismatch pointer".
// ---------------------------------------------------------------------------------------------

// A closed socket: read and connect time-outs 300000 ms, listen queue 128, blocking.
bool Socket_Create(void** socket);
void* Socket_AddRef(void* socket);
int32_t Socket_Release(void** socket);
bool Socket_GetInstanceId(void* socket, char* buffer, int32_t length);
// Refused ("Socket must be closed first!") while open; other codes log "Unknown socket protocol".
bool Socket_Open(void* socket, int32_t protocol);
bool Socket_Close(void* socket);
bool Socket_IsOpen(void* socket);
bool Socket_IsIncoming(void* socket);
// Safe from any thread: a waiting operation on the socket ends within one second.
bool Socket_Cancel(void* socket);
bool Socket_Shutdown(void* socket);
bool Socket_GetProtocol(void* socket, int32_t* protocol);
bool Socket_GetStreamHandle(void* socket, Stream** stream);
// The descriptor; false ("Socket must be opened first!") while closed.
bool Socket_GetLowLevelHandle(void* socket, int32_t* descriptor);
// The stream's last error: platform errors (errno + 100000) or kSocketErrorTimeout.
int32_t Socket_GetLastError(void* socket);

// ---------------------------------------------------------------------------------------------
// Options: the socket must be open; a failure records the system error.
// ---------------------------------------------------------------------------------------------

bool Socket_SetBlocking(void* socket, bool blocking);
bool Socket_SetReuse(void* socket, bool reuse);
// Nagle's algorithm on (true) or off (TCP_NODELAY).
bool Socket_SetNagel(void* socket, bool on);
// SO_OOBINLINE is set to the inverse of the flag.
bool Socket_SetOOB(void* socket, bool on);
bool Socket_SetLinger(void* socket, bool on, int32_t seconds);
bool Socket_SetSendBufferSize(void* socket, int32_t size);
bool Socket_GetSendBufferSize(void* socket, int32_t* size);
bool Socket_SetReceiveBufferSize(void* socket, int32_t size);
bool Socket_GetReceiveBufferSize(void* socket, int32_t* size);
bool Socket_MulticastSetInterface(void* socket, uint32_t address);
bool Socket_MulticastSetMaxHops(void* socket, int32_t count);
bool Socket_MulticastSetLoopback(void* socket, bool on);
bool Socket_MulticastAdd(void* socket, uint32_t interfaceAddress, uint32_t groupAddress);
bool Socket_MulticastRemove(void* socket, uint32_t interfaceAddress, uint32_t groupAddress);

// Stored settings. A queue of 0 means 128, and 128 is reported as 0.
bool Socket_SetListenQueue(void* socket, int32_t queue);
bool Socket_GetListenQueue(void* socket, int32_t* queue);
// Milliseconds; the third value is kept for callers and used by no operation.
bool Socket_SetTimeout(void* socket, int32_t readTimeout, int32_t connectTimeout, int32_t thirdTimeout);
bool Socket_GetTimeout(void* socket, int32_t* readTimeout, int32_t* connectTimeout, int32_t* thirdTimeout);

// ---------------------------------------------------------------------------------------------
// Connections and data. Addresses are IPv4 in network order; every count is cleared first.
// ---------------------------------------------------------------------------------------------

bool Socket_Bind(void* socket, uint32_t address, int32_t port);
bool Socket_Listen(void* socket);
// Waits (no time-out) until a connection comes or Socket_Cancel is called on the listener.
bool Socket_Accept(void* socket, void** incoming);
// Blocking sockets wait up to the connect time-out; non-blocking ones return once started.
bool Socket_Connect(void* socket, uint32_t address, int32_t port);
// Waits up to the read time-out for data; nothing is consumed.
bool Socket_Peek(void* socket, void* buffer, int32_t length, int32_t* count);
bool Socket_Read(void* socket, void* buffer, int32_t length, int32_t* count);
// One line without its trailing control characters (CR, LF); length excludes the terminator.
bool Socket_ReadLine(void* socket, char* buffer, int32_t size, int32_t* length);
// Sends once; a full send buffer is success with 0 bytes written.
bool Socket_Write(void* socket, const void* data, int32_t length, int32_t* count);
bool Socket_WriteLine(void* socket, const char* text, int32_t* count);
// Bytes the system holds for reading (the peek buffer is not counted).
bool Socket_ReadAvailable(void* socket, int32_t* count);
bool Socket_ReadWaiting(void* socket);
// Datagrams with the peer's address and port (either may be null).
bool Socket_ReadIP(void* socket, void* buffer, int32_t length, int32_t* count, uint32_t* address, int32_t* port);
bool Socket_PeekIP(void* socket, void* buffer, int32_t length, int32_t* count, uint32_t* address, int32_t* port);
bool Socket_WriteIP(void* socket, const void* data, int32_t length, uint32_t address, int32_t port,
                    int32_t* count);
bool Socket_MulticastRead(void* socket, void* buffer, int32_t length, int32_t* count, uint32_t* address,
                          int32_t* port);
bool Socket_MulticastWrite(void* socket, const void* data, int32_t length, uint32_t address, int32_t port,
                           int32_t* count);

// ---------------------------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------------------------

bool Socket_GetLocalIP(void* socket, uint32_t* address, int32_t* port);
bool Socket_GetRemoteIP(void* socket, uint32_t* address, int32_t* port);
// The stored address: local after bind, remote after connect, accept or a datagram read.
bool Socket_GetIP(void* socket, uint32_t* address, int32_t* port);
bool Socket_GetIPString(void* socket, char* buffer, int32_t size);

// ---------------------------------------------------------------------------------------------
// Selection: sets of descriptors of any number (waited on with poll).
// ---------------------------------------------------------------------------------------------

bool SocketSelect_Create(void** set);
void* SocketSelect_AddRef(void* set);
int32_t SocketSelect_Release(void** set);
bool SocketSelect_GetInstanceId(void* set, char* buffer, int32_t length);
// The number of descriptors a set can hold: this process's open-file limit (at least 1024).
int32_t SocketSelect_GetMaxSockets();
bool SocketSelect_Clear(void* set);
bool SocketSelect_Copy(void* set, void* other);
// A closed socket is refused. Sockets with peeked data take precedence: the first empties the
// set, and while one is a member, sockets without peeked data are not added.
bool SocketSelect_Add(void* set, void* socket);
bool SocketSelect_AddLowLevelHandle(void* set, int32_t descriptor);
bool SocketSelect_Remove(void* set, void* socket);
bool SocketSelect_IsSet(void* set, void* socket);
bool SocketSelect_IsSetLowLevelHandle(void* set, int32_t descriptor);
// Each set may be null; afterwards a set holds only its ready members. A read set with peeked
// members answers at once. cancel (may be null) is looked at once a second.
bool SocketSelect_Wait(void* readSet, void* writeSet, void* errorSet, const bool* cancel, int32_t timeoutMs,
                       int32_t* count);

// ---------------------------------------------------------------------------------------------
// Names and numbers
// ---------------------------------------------------------------------------------------------

// The host name, at most size - 1 bytes.
bool Socket_GetLocalMachineName(char* buffer, int32_t size);
// An empty name is the local machine; numeric names are taken as they are.
bool Socket_GetMachineByName(SocketHost* host, const char* name);
bool Socket_GetMachineByURL(SocketHost* host, const char* url);
bool Socket_GetMachineByIP(SocketHost* host, uint32_t address);
bool Socket_GetRemoteMachine(void* socket, SocketHost* host);
bool Socket_IsInNet(const char* address, const char* network, const char* mask);
bool Socket_GetPortName(int32_t protocol, int32_t port, char* buffer, int32_t size);
uint16_t Socket_ConvertNetworkToHost16(uint16_t value);
uint16_t Socket_ConvertHostToNetwork16(uint16_t value);
uint32_t Socket_ConvertNetworkToHost32(uint32_t value);
uint32_t Socket_ConvertHostToNetwork32(uint32_t value);
uint64_t Socket_ConvertNetworkToHost64(uint64_t value);
uint64_t Socket_ConvertHostToNetwork64(uint64_t value);
// An address as a host-order number (comparable, countable) and back.
uint32_t Socket_IPToEval(uint32_t address);
uint32_t Socket_EvalToIP(uint32_t value);
// The IPv4 address (network order, as it sits in memory) of the last interface that is up, not a
// loopback, has an address outside 127.0.0.0/8 and a broadcast or peer address; 0 when none
// qualifies. False when the interface list cannot be read.
bool Socket_GetIntranetIP(uint32_t* address);
// The hardware address of that interface into a buffer of exactly 6 bytes (zeros when none).
bool Socket_GetMACAddress(uint8_t* address, int32_t size);
// Expander keys IntranetIP, MACAddress and MachineName (names without regard to case).
bool Socket_ExpandKey(void* user, const char* name, const char* argument, char* output, int32_t size);

// ---------------------------------------------------------------------------------------------
// Metering (the socket's read/write meter pair)
// ---------------------------------------------------------------------------------------------

bool Socket_GetOverallUsage(void* socket, int64_t* read, int64_t* write);
bool Socket_GetMaxBandwidth(void* socket, int64_t* read, int64_t* write);
bool Socket_GetCurrentBandwidth(void* socket, int64_t* read, int64_t* write);
bool Socket_GetLimitBandwidth(void* socket, int32_t* read, int32_t* write);
bool Socket_SetLimitBandwidth(void* socket, int32_t readLimit, int32_t writeLimit);
bool Socket_GetMeterRWHandle(void* socket, MeterRW* meter);

// The Stream table of sockets.
extern const StreamVptr kGlobalSocketStreamVptr;

// ---------------------------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------------------------

// Logs "Intranet IP: %ipv4" and "Machine Name: %s" and installs Socket_ExpandKey in the core's
// expander table.
bool Socket_Init();
bool Socket_Remove();

namespace core {
namespace internal {

struct ScopedSocketTraits {
  static int InvalidValue() { return -1; }
  static void Free(int descriptor);
};

}  // namespace internal

typedef ScopedGeneric<internal::ScopedSocketTraits> ScopedSocket;

class Socket {
 public:
  // A connected pair of local stream sockets (close-on-exec), one descriptor to each holder.
  static bool CreateSocketPair(ScopedSocket* first, ScopedSocket* second);
};

}  // namespace core
