// Sockets: blocking IPv4 sockets with time-outs, cancellation, a peek buffer and a meter; select
// sets; name resolution; the machine's network identity and its expander keys.
//
// States: created closed --Socket_Open--> open --Bind/Listen--> listening --Accept--> (a new
// incoming socket, connected) ; open --Connect--> connected ; any --Socket_Close or the last
// release--> closed. Every operation clears the stream's last error when it starts; a failing
// system call records errno + 100000, a wait that runs out of time records 1460.
//
// Waits use poll() rather than select(): an fd_set cannot hold a descriptor of 1024 or more, and
// the request pool runs with many descriptors open. The select sets keep their API over a sorted
// list of descriptors.
#include "web/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/stream-internal.h"
#include "core/str.h"
#include "web/url.h"

namespace {

// Caps the machine name that Socket_Init logs and that the MachineName expander key writes,
// whatever output size the caller offers.
constexpr int32_t kMachineNameSize = 120;
// Waits shorter than this are lengthened to it; longer ones are cut into slices of one second so a
// cancel flag set by another thread is seen in time.
constexpr int32_t kMinimumWaitMs = 15;
// A 2500 ms wait polls in slices of 1000, 1000 and 500 ms, and checks the cancel flag before each
// slice.
constexpr int32_t kWaitSliceMs = 1000;
// Pause between two attempts of a non-blocking accept; a connection ends it early.
constexpr int32_t kAcceptPauseMs = 10;
// The peek buffer grows in whole multiples of this: a 1500-byte peek gives a capacity of 2048, and
// a 1024-byte peek gives exactly 1024.
constexpr int32_t kPeekGranularity = 1024;
// Recorded when the peer closed a stream connection and nothing was read.
constexpr int32_t kSocketErrorClosed = kPlatformErrnoBase + ENOTCONN;

// The object behind every socket handle. Its stream points back at it, so code that holds only the
// Stream reaches Socket_Peek, Socket_Read and Socket_Write through the vtable below.
struct SocketStruct {
  ClassHeader header;
  // Its last error is the socket's error code: ClearError, RecordError and Socket_GetLastError all
  // go through it.
  Stream stream;
  // Made in Socket_Create and freed by the delete function. It is reset on every open, every
  // connect and every accepted socket, so usage counts from that point.
  MeterRW meter = nullptr;
  // -1 means closed. RequireOpen tests this, and Close sets it back.
  int descriptor = -1;
  // In milliseconds. Used by the waits of Peek, Read and ReadIP, and as the whole time budget of
  // ReadLine.
  int32_t readTimeout = kSocketDefaultTimeout;
  // Read only by the wait of a blocking connect.
  int32_t connectTimeout = kSocketDefaultTimeout;
  // Stored and returned by the time-out setters and getters; nothing else here reads it.
  int32_t thirdTimeout = 0;
  // The backlog handed to listen(); it takes effect at the next Socket_Listen.
  int32_t listenQueue = kSocketDefaultListenQueue;
  // One of the kSocketProtocol codes given to Socket_Open. It decides whether a zero-byte receive
  // means the peer's end (TCP) or an empty datagram.
  int32_t protocol = 0;
  // Set by a successful bind and by connect, and on accepted sockets to the peer. Every received
  // datagram sets it to its sender, so it holds whichever of these came last.
  uint32_t address = 0;  // network order
  int32_t port = 0;
  // It grows and never shrinks while the socket lives. Only its first peekHeld bytes are valid.
  std::vector<uint8_t> peekBuffer;  // its size is the capacity
  // Bytes taken from the system by Peek but not yet read. Read drains them before asking the
  // system, and Close drops them. While it is non-zero, a select set treats the socket as readable
  // without asking the system.
  int32_t peekHeld = 0;
  // Mirrors O_NONBLOCK on the descriptor. SetBlockingMode calls fcntl only when this flag differs
  // from the wanted mode, so the two must stay in step.
  bool blocking = true;
  // True only on sockets made by Socket_Accept.
  bool incoming = false;
  // Set by Socket_Cancel. It is cleared when a wait reports it, by Socket_Open, and when
  // Socket_Accept returns without a connection.
  bool cancel = false;  // written by other threads: only through __atomic builtins
};

// One select set. Its members are kept sorted so lookups can be binary searches.
struct SocketSelectStruct {
  ClassHeader header;
  std::vector<int> members;  // sorted, unique
  // Members that hold peeked bytes. While this is non-zero the set holds only such members, and a
  // wait answers them at once.
  int32_t peekedCount = 0;
};

// Checks the handle's class tag before the cast; file and line go to the check's report.
SocketStruct* Socket_Self(void* handle) {
  return Class_CheckTagAs<SocketStruct>(handle, kSocketTag, __FILE__, __LINE__);
}

// The same tag check for select-set handles.
SocketSelectStruct* SocketSelect_Self(void* handle) {
  return Class_CheckTagAs<SocketSelectStruct>(handle, kSocketSelectTag, __FILE__, __LINE__);
}

// Milliseconds on a clock that changes to the system time do not move, so deadlines survive clock
// adjustments. For example, 5 s and 250000000 ns gives 5250.
int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The recorded code is what Socket_GetLastError returns until the next operation clears it.
void RecordError(SocketStruct* self, int32_t code) { Stream_SetLastError(&self->stream, code); }
void RecordErrno(SocketStruct* self, int error) { RecordError(self, kPlatformErrnoBase + error); }
void ClearError(SocketStruct* self) { Stream_SetLastError(&self->stream, 0); }

// A null flag means no cancel source. The acquire load pairs with the release store in
// Socket_Cancel, which another thread may make.
bool CancelRequested(const bool* cancel) { return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE); }
void ClearCancel(SocketStruct* self) { __atomic_store_n(&self->cancel, false, __ATOMIC_RELEASE); }

// Records EBADF so that a closed socket reports a system-style code like any failing call.
bool RequireOpen(SocketStruct* self) {
  if (self->descriptor != -1) return true;
  Log_Print(kLogLevelDebug, "Socket must be opened first!");
  RecordErrno(self, EBADF);
  return false;
}

// Both names are compared because POSIX allows them to be different values.
bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The address is used as given, in network order; only the port is converted. The port is cut to
// 16 bits, so 65536 becomes 0.
sockaddr_in MakeAddress(uint32_t address, int32_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = address;
  result.sin_port = htons(static_cast<uint16_t>(port));
  return result;
}

// The error is cleared first, so a failing setsockopt leaves only its own errno recorded.
bool SetOption(SocketStruct* self, int level, int name, const void* value, socklen_t length) {
  ClearError(self);
  if (!RequireOpen(self)) return false;
  if (setsockopt(self->descriptor, level, name, value, length) == 0) return true;
  RecordErrno(self, errno);
  return false;
}

bool SetIntOption(SocketStruct* self, int level, int name, int value) {
  return SetOption(self, level, name, &value, sizeof value);
}

// The output is zeroed before any check, so every failure leaves 0 in it.
bool GetIntOption(SocketStruct* self, int level, int name, int32_t* value) {
  Debug_CheckPointer(value);
  *value = 0;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  int result = 0;
  socklen_t length = sizeof result;
  if (getsockopt(self->descriptor, level, name, &result, &length) != 0) {
    RecordErrno(self, errno);
    return false;
  }
  *value = result;
  return true;
}

// Switches the descriptor's non-blocking mode only when it changes.
bool SetBlockingMode(SocketStruct* self, bool blocking) {
  if (self->blocking == blocking) return true;
  // The current flags are read first so that all status flags other than O_NONBLOCK are kept.
  int flags = fcntl(self->descriptor, F_GETFL);
  if (flags < 0 || fcntl(self->descriptor, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) {
    RecordErrno(self, errno);
    return false;
  }
  // The flag changes only after fcntl succeeds, so after a failure it still matches the
  // descriptor.
  self->blocking = blocking;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Waiting
// ---------------------------------------------------------------------------------------------

enum class WaitResult { kReady, kNothing, kFailed };

// Keeps the list ascending with no duplicates. Inserting 5 into [3,7] gives [3,5,7]; inserting 7
// again changes nothing.
void InsertSorted(std::vector<int>* members, int descriptor) {
  auto at = std::lower_bound(members->begin(), members->end(), descriptor);
  if (at == members->end() || *at != descriptor) members->insert(at, descriptor);
}

// Correct only because every member list is kept sorted by InsertSorted.
bool Contains(const std::vector<int>& members, int descriptor) {
  return std::binary_search(members.begin(), members.end(), descriptor);
}

// One wait over up to three descriptor lists (read, write, error; each may be null). Afterwards
// each list holds only its ready members; count is their total.
bool WaitDescriptors(const char* name, std::vector<int>* sets[3], const bool* cancel, int32_t timeoutMs,
                     int32_t* count) {
  *count = 0;
  // Used on cancel and when there is nothing to wait for: every set ends empty and the count stays
  // 0, which callers read as "nothing ready".
  auto clearAll = [sets] {
    for (int index = 0; index < 3; ++index) {
      if (sets[index] != nullptr) sets[index]->clear();
    }
  };
  // Index 0 is the read set, 1 the write set and 2 the error set. POLLPRI stands for select's
  // exceptional condition, which is urgent data.
  constexpr short kInterest[3] = {POLLIN, POLLOUT, POLLPRI};
  // What select would have reported in each set: hang-ups and errors make a descriptor readable
  // and writable; an invalid one is reported so the caller's next call fails on it.
  constexpr short kReady[3] = {POLLIN | POLLHUP | POLLERR | POLLNVAL, POLLOUT | POLLHUP | POLLERR | POLLNVAL,
                               POLLPRI | POLLERR | POLLNVAL};
  // Holds one pollfd per distinct descriptor. A descriptor in several sets gets their events ORed
  // together, so one in both the read and write sets asks for POLLIN|POLLOUT.
  std::vector<pollfd> descriptors;
  for (int index = 0; index < 3; ++index) {
    if (sets[index] == nullptr) continue;
    for (int descriptor : *sets[index]) {
      // A linear search over the entries built so far.
      auto found = std::find_if(descriptors.begin(), descriptors.end(),
                                [descriptor](const pollfd& entry) { return entry.fd == descriptor; });
      if (found == descriptors.end()) found = descriptors.insert(descriptors.end(), pollfd{descriptor, 0, 0});
      found->events = static_cast<short>(found->events | kInterest[index]);
    }
  }
  // With no descriptors at all, it returns at once with every set empty and does not sleep for the
  // time-out.
  if (descriptors.empty()) {
    clearAll();
    return true;
  }
  // The time-out is raised to at least kMinimumWaitMs. A time-out of 0 or a negative one still
  // waits up to 15 ms from now.
  const int64_t deadline = MonotonicMs() + std::max(timeoutMs, kMinimumWaitMs);
  for (;;) {
    // Checked before every slice. A cancelled wait empties every set and still returns true with a
    // count of 0.
    if (CancelRequested(cancel)) {
      clearAll();
      return true;
    }
    // Clamped at 0, so a deadline that has already passed polls once without blocking.
    int64_t remaining = std::max<int64_t>(deadline - MonotonicMs(), 0);
    // Each poll blocks for at most one slice, which bounds how late a cancel is seen.
    int ready = poll(descriptors.data(), descriptors.size(), static_cast<int>(std::min<int64_t>(remaining, kWaitSliceMs)));
    if (ready < 0) {
      // A signal restarts the poll against the same deadline, so signals do not lengthen the wait.
      if (errno == EINTR) continue;
      // Any other poll failure is logged and reported as false, and the sets are left as they were
      // given.
      char text[256] = "";
      Platform_GetErrorString(kPlatformErrnoBase + errno, text, sizeof text);
      Log_Error("Select failed [%s: %s]", name, text);
      return false;
    }
    // Nothing ready before the deadline only ends a slice. Once the deadline is reached, the code
    // falls through and the filtering below empties every set.
    if (ready == 0 && MonotonicMs() < deadline) continue;
    // Each list is filtered in place by its own ready mask. A descriptor ready for both reading
    // and writing counts twice in the total.
    for (int index = 0; index < 3; ++index) {
      if (sets[index] == nullptr) continue;
      std::vector<int>& members = *sets[index];
      std::erase_if(members, [&](int descriptor) {
        auto entry = std::find_if(descriptors.begin(), descriptors.end(),
                                  [descriptor](const pollfd& candidate) { return candidate.fd == descriptor; });
        // The entry is always found, because every member of every list was entered into the
        // pollfd list above.
        return (entry->revents & kReady[index]) == 0;
      });
      *count += static_cast<int32_t>(members.size());
    }
    return true;
  }
}

// Waits for one socket in the sets named; kFailed leaves the system error recorded.
WaitResult WaitForSocket(SocketStruct* self, const char* name, bool read, bool write, bool error,
                         int32_t timeoutMs, bool* inWrite = nullptr, bool* inError = nullptr) {
  // Builds one-element lists holding this socket, only for the sets asked for.
  std::vector<int> readSet, writeSet, errorSet;
  if (read) readSet.push_back(self->descriptor);
  if (write) writeSet.push_back(self->descriptor);
  if (error) errorSet.push_back(self->descriptor);
  // Sets that were not asked for stay null, so WaitDescriptors neither polls for them nor filters
  // them.
  std::vector<int>* sets[3] = {read ? &readSet : nullptr, write ? &writeSet : nullptr, error ? &errorSet : nullptr};
  int32_t count = 0;
  // The poll's errno is recorded here, which is what kFailed promises its callers.
  if (!WaitDescriptors(name, sets, &self->cancel, timeoutMs, &count)) {
    RecordErrno(self, errno);
    return WaitResult::kFailed;
  }
  // Reports which lists still hold the socket after the wait; Socket_Connect reads both.
  if (inWrite != nullptr) *inWrite = !writeSet.empty();
  if (inError != nullptr) *inError = !errorSet.empty();
  // kNothing covers both a time-out and a cancel; ReportNothing tells them apart.
  return count > 0 ? WaitResult::kReady : WaitResult::kNothing;
}

// After a wait that found nothing: a cancel is logged as such, anything else is a time-out.
void ReportNothing(SocketStruct* self, int32_t level, const char* cancelledText, const char* timeoutFormat,
                   int32_t timeoutMs) {
  // A cancel is only logged and records no error code; a time-out records kSocketErrorTimeout.
  if (__atomic_load_n(&self->cancel, __ATOMIC_ACQUIRE)) {
    Log_Print(level, "%s", cancelledText);
  } else {
    RecordError(self, kSocketErrorTimeout);
    Log_Print(level, timeoutFormat, timeoutMs);
  }
  // The flag is cleared in both cases, so one cancel ends a single wait.
  ClearCancel(self);
}

// Moves up to length bytes from the front of the peek buffer; the rest moves to the front.
int32_t TakePeeked(SocketStruct* self, uint8_t* buffer, int32_t length) {
  // With 10 bytes held and a length of 4, it copies 4, moves the remaining 6 to the front and
  // leaves 6 held.
  int32_t taken = std::min(length, self->peekHeld);
  // Takes nothing when nothing is held or the length is not positive.
  if (taken <= 0) return 0;
  memcpy(buffer, self->peekBuffer.data(), static_cast<size_t>(taken));
  memmove(self->peekBuffer.data(), self->peekBuffer.data() + taken, static_cast<size_t>(self->peekHeld - taken));
  self->peekHeld -= taken;
  return taken;
}

// Only TCP counts as a stream; every other protocol row is datagram or raw.
bool IsStream(const SocketStruct* self) { return self->protocol == kSocketProtocolTCP; }

// Run at the last release. It closes the descriptor and frees the meter, and it untracks the
// instance before destroying it, matching the tracked flag given at create.
bool Socket_DeleteFunction(void** handle) {
  Debug_CheckPointer(handle);
  SocketStruct* self = Socket_Self(*handle);
  Socket_Close(self);
  MeterRW_Delete(&self->meter);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool SocketSelect_DeleteFunction(void** handle) {
  Debug_CheckPointer(handle);
  SocketSelectStruct* self = SocketSelect_Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Maps a protocol code to the socket type and protocol number for socket(), and to the
// service-table name Socket_GetPortName asks for.
struct ProtocolRow {
  int32_t code;
  int type;
  int protocol;
  const char* serviceName;
};

// Searched linearly by code. Several codes share SOCK_DGRAM and differ only in protocol number or
// service name.
constexpr ProtocolRow kProtocols[] = {
    {kSocketProtocolTCP, SOCK_STREAM, IPPROTO_TCP, "tcp"},
    {kSocketProtocolUDP, SOCK_DGRAM, IPPROTO_UDP, "udp"},
    {kSocketProtocolDatagram3, SOCK_DGRAM, 3, "unk"},
    {kSocketProtocolICMP, SOCK_DGRAM, IPPROTO_ICMP, "unk"},
    {kSocketProtocolDatagram, SOCK_DGRAM, 0, "unk"},
    {kSocketProtocolMulticast, SOCK_DGRAM, 0, "multicast"},
    // Linux has no raw socket of protocol 0; IPPROTO_RAW sends packets whose IP header the caller
    // writes.
    {kSocketProtocolRaw, SOCK_RAW, IPPROTO_RAW, "unk"},
};

// Returns null for a code not in the table, which Socket_Open logs as an unknown protocol.
const ProtocolRow* FindProtocol(int32_t code) {
  auto found = std::find_if(std::begin(kProtocols), std::end(kProtocols),
                            [code](const ProtocolRow& row) { return row.code == code; });
  return found != std::end(kProtocols) ? found : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The machine's network identity
// ---------------------------------------------------------------------------------------------

struct IntranetAdapter {
  // True once getifaddrs succeeds, even if no interface qualifies. Callers return it as their
  // result, so success together with address 0 means no qualifying interface.
  bool listRead = false;
  uint32_t address = 0;  // network order
  // Stays all zero when no link-layer entry matches the chosen interface.
  uint8_t hardware[6] = {};
};

bool IsIntranetInterface(const ifaddrs* entry) {
  if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) return false;
  if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) return false;
  uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
  if (address == 0 || (ntohl(address) >> 24) == 127) return false;
  // ifa_broadaddr and ifa_dstaddr share one field: the broadcast address of a broadcast link,
  // the peer of a point-to-point one.
  const sockaddr* other = entry->ifa_ifu.ifu_broadaddr;
  if (other == nullptr || other->sa_family != AF_INET) return false;
  return reinterpret_cast<const sockaddr_in*>(other)->sin_addr.s_addr != 0;
}

// The last qualifying interface in the system's order, with the hardware address of its link.
IntranetAdapter FindIntranetAdapter() {
  IntranetAdapter adapter;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapter;
  adapter.listRead = true;
  const char* chosenName = nullptr;
  // Every qualifying entry overwrites the one before it, so the last one wins.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (!IsIntranetInterface(entry)) continue;
    adapter.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    chosenName = entry->ifa_name;
  }
  // The second pass finds the AF_PACKET entry with the same interface name, which carries the
  // link's hardware address.
  if (chosenName != nullptr) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
      if (strcmp(entry->ifa_name, chosenName) != 0) continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // Copies at most 6 bytes; a shorter link address leaves the rest zero.
      memcpy(adapter.hardware, link->sll_addr, std::min<size_t>(link->sll_halen, sizeof adapter.hardware));
      break;
    }
  }
  // chosenName points into the list, so the list can be freed only after the second pass.
  freeifaddrs(list);
  return adapter;
}

}  // namespace

// The stream operations a socket offers to generic stream code. The slots left null (seek, tell,
// length, flush and the async calls) are operations a socket does not provide.
constexpr StreamVptr kGlobalSocketStreamVptr = {
    .Peek = StreamSlot<Socket_Peek>,
    .Write = StreamSlot<Socket_Write>,
    .WriteAsync = nullptr,
    .Read = StreamSlot<Socket_Read>,
    .ReadAsync = nullptr,
    .Seek = nullptr,
    .Flush = nullptr,
    .Tell = nullptr,
    .Length = nullptr,
    .IsOpen = StreamSlot<Socket_IsOpen>,
    .Close = StreamSlot<Socket_Close>,
};

// ---------------------------------------------------------------------------------------------
// Life and state
// ---------------------------------------------------------------------------------------------

bool Socket_Create(void** socket) {
  // The object starts closed (descriptor -1) and blocking, with its stream pointing back at it and
  // its own meter.
  Debug_CheckPointer(socket);
  SocketStruct* self = Class_Create(SocketStruct, kSocketTag, Socket_DeleteFunction, kClassCreateTracked);
  self->stream.object = self;
  self->stream.operations = &kGlobalSocketStreamVptr;
  MeterRW_Create(&self->meter);
  *socket = self;
  return true;
}

void* Socket_AddRef(void* socket) { return Class_AddRef(Socket_Self(socket)); }

// The tag check runs before the count is dropped.
int32_t Socket_Release(void** socket) {
  Debug_CheckPointer(socket);
  Socket_Self(*socket);
  return Class_Release(socket);
}

bool Socket_GetInstanceId(void* socket, char* buffer, int32_t length) {
  return StreamRecord_GetInstanceId(Socket_Self(socket), buffer, length);
}

// Opening a socket that is already open, or giving an unknown protocol, returns false with no
// error code recorded.
bool Socket_Open(void* socket, int32_t protocol) {
  SocketStruct* self = Socket_Self(socket);
  ClearError(self);
  if (self->descriptor != -1) {
    Log_Print(kLogLevelDebug, "Socket must be closed first!");
    return false;
  }
  const ProtocolRow* row = FindProtocol(protocol);
  if (row == nullptr) {
    Log_Print(kLogLevelDebug, "Unknown socket protocol '%d'", protocol);
    return false;
  }
  // SOCK_CLOEXEC keeps child processes started later from inheriting the descriptor.
  int descriptor = ::socket(AF_INET, row->type | SOCK_CLOEXEC, row->protocol);
  if (descriptor < 0) {
    RecordErrno(self, errno);
    return false;
  }
  // Writes pass MSG_NOSIGNAL, so a peer that went away gives EPIPE instead of a signal.
  self->descriptor = descriptor;
  self->blocking = true;
  self->incoming = false;
  self->protocol = protocol;
  ClearCancel(self);
  // Usage is counted from this open.
  MeterRW_Reset(self->meter);
  return true;
}

// Works on a closed socket too. It drops held peeked bytes and resets the mode flags, but keeps
// the stored address and port and leaves the cancel flag as it was.
bool Socket_Close(void* socket) {
  SocketStruct* self = Socket_Self(socket);
  if (self->descriptor != -1) close(self->descriptor);
  self->descriptor = -1;
  self->peekHeld = 0;
  self->incoming = false;
  self->blocking = true;
  return true;
}

bool Socket_IsOpen(void* socket) { return Socket_Self(socket)->descriptor != -1; }

bool Socket_IsIncoming(void* socket) { return Socket_Self(socket)->incoming; }

// May be called from another thread. A wait sees the flag at its next slice (within one second),
// and Accept sees it at its next turn. If nothing is waiting, the flag stays set and ends the next
// wait at once.
bool Socket_Cancel(void* socket) {
  __atomic_store_n(&Socket_Self(socket)->cancel, true, __ATOMIC_RELEASE);
  return true;
}

// Stops both directions; the descriptor stays open until Socket_Close.
bool Socket_Shutdown(void* socket) {
  SocketStruct* self = Socket_Self(socket);
  ClearError(self);
  if (!RequireOpen(self)) return false;
  if (shutdown(self->descriptor, SHUT_RDWR) == 0) return true;
  RecordErrno(self, errno);
  return false;
}

bool Socket_GetProtocol(void* socket, int32_t* protocol) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(protocol);
  *protocol = self->protocol;
  return true;
}

bool Socket_GetStreamHandle(void* socket, Stream** stream) {
  return StreamRecord_GetStreamHandle(Socket_Self(socket), stream);
}

// On a closed socket it writes -1 and returns false without recording an error.
bool Socket_GetLowLevelHandle(void* socket, int32_t* descriptor) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(descriptor);
  *descriptor = self->descriptor;
  if (self->descriptor != -1) return true;
  Log_Print(kLogLevelDebug, "Socket must be opened first!");
  return false;
}

int32_t Socket_GetLastError(void* socket) { return Stream_GetLastError(&Socket_Self(socket)->stream); }

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

bool Socket_SetBlocking(void* socket, bool blocking) {
  SocketStruct* self = Socket_Self(socket);
  ClearError(self);
  if (!RequireOpen(self)) return false;
  return SetBlockingMode(self, blocking);
}

// Sets both options; if the first one fails, the second is not tried.
bool Socket_SetReuse(void* socket, bool reuse) {
  SocketStruct* self = Socket_Self(socket);
  return SetIntOption(self, SOL_SOCKET, SO_REUSEADDR, reuse ? 1 : 0) &&
         SetIntOption(self, SOL_SOCKET, SO_REUSEPORT, reuse ? 1 : 0);
}

// Passing true clears TCP_NODELAY, which lets Nagle's algorithm coalesce small writes.
bool Socket_SetNagel(void* socket, bool on) {
  return SetIntOption(Socket_Self(socket), IPPROTO_TCP, TCP_NODELAY, on ? 0 : 1);
}

bool Socket_SetOOB(void* socket, bool on) {
  return SetIntOption(Socket_Self(socket), SOL_SOCKET, SO_OOBINLINE, on ? 0 : 1);
}

// With on set and 0 seconds, closing discards unsent data and resets the connection, as SO_LINGER
// defines.
bool Socket_SetLinger(void* socket, bool on, int32_t seconds) {
  linger value{};
  value.l_onoff = static_cast<uint16_t>(on ? 1 : 0);
  value.l_linger = static_cast<uint16_t>(seconds);
  return SetOption(Socket_Self(socket), SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

// Linux doubles the value it is given, so after setting 8192 the getter reports 16384.
bool Socket_SetSendBufferSize(void* socket, int32_t size) {
  return SetIntOption(Socket_Self(socket), SOL_SOCKET, SO_SNDBUF, size);
}

bool Socket_GetSendBufferSize(void* socket, int32_t* size) {
  return GetIntOption(Socket_Self(socket), SOL_SOCKET, SO_SNDBUF, size);
}

bool Socket_SetReceiveBufferSize(void* socket, int32_t size) {
  return SetIntOption(Socket_Self(socket), SOL_SOCKET, SO_RCVBUF, size);
}

bool Socket_GetReceiveBufferSize(void* socket, int32_t* size) {
  return GetIntOption(Socket_Self(socket), SOL_SOCKET, SO_RCVBUF, size);
}

// The address is in network order and picks the interface that outgoing multicast datagrams leave
// by.
bool Socket_MulticastSetInterface(void* socket, uint32_t address) {
  in_addr value{};
  value.s_addr = address;
  return SetOption(Socket_Self(socket), IPPROTO_IP, IP_MULTICAST_IF, &value, sizeof value);
}

// The time-to-live of outgoing multicast datagrams, that is, how many routers they may cross.
bool Socket_MulticastSetMaxHops(void* socket, int32_t count) {
  return SetIntOption(Socket_Self(socket), IPPROTO_IP, IP_MULTICAST_TTL, count);
}

bool Socket_MulticastSetLoopback(void* socket, bool on) {
  return SetIntOption(Socket_Self(socket), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

// Both the group and the interface address are in network order.
static bool Socket_Membership(void* socket, int option, uint32_t interfaceAddress, uint32_t groupAddress) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = groupAddress;
  request.imr_interface.s_addr = interfaceAddress;
  return SetOption(Socket_Self(socket), IPPROTO_IP, option, &request, sizeof request);
}

bool Socket_MulticastAdd(void* socket, uint32_t interfaceAddress, uint32_t groupAddress) {
  return Socket_Membership(socket, IP_ADD_MEMBERSHIP, interfaceAddress, groupAddress);
}

bool Socket_MulticastRemove(void* socket, uint32_t interfaceAddress, uint32_t groupAddress) {
  return Socket_Membership(socket, IP_DROP_MEMBERSHIP, interfaceAddress, groupAddress);
}

bool Socket_SetListenQueue(void* socket, int32_t queue) {
  // 0 selects the default backlog. The value takes effect at the next Socket_Listen.
  Socket_Self(socket)->listenQueue = queue != 0 ? queue : kSocketDefaultListenQueue;
  return true;
}

// The default reads back as 0, so the default value set explicitly also reads back as 0.
bool Socket_GetListenQueue(void* socket, int32_t* queue) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(queue);
  *queue = self->listenQueue != kSocketDefaultListenQueue ? self->listenQueue : 0;
  return true;
}

// No range check is made. The waits raise anything under 15 ms to 15 ms, and the read time-out is
// also ReadLine's total budget.
bool Socket_SetTimeout(void* socket, int32_t readTimeout, int32_t connectTimeout, int32_t thirdTimeout) {
  SocketStruct* self = Socket_Self(socket);
  self->readTimeout = readTimeout;
  self->connectTimeout = connectTimeout;
  self->thirdTimeout = thirdTimeout;
  return true;
}

bool Socket_GetTimeout(void* socket, int32_t* readTimeout, int32_t* connectTimeout, int32_t* thirdTimeout) {
  SocketStruct* self = Socket_Self(socket);
  if (readTimeout != nullptr) *readTimeout = self->readTimeout;
  if (connectTimeout != nullptr) *connectTimeout = self->connectTimeout;
  if (thirdTimeout != nullptr) *thirdTimeout = self->thirdTimeout;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

bool Socket_Bind(void* socket, uint32_t address, int32_t port) {
  // The address and port are stored only when bind succeeds. With port 0 the system picks a port
  // but the stored port stays 0; Socket_GetLocalIP reports the real one.
  SocketStruct* self = Socket_Self(socket);
  ClearError(self);
  if (!RequireOpen(self)) return false;
  sockaddr_in local = MakeAddress(address, port);
  if (bind(self->descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    RecordErrno(self, errno);
    return false;
  }
  self->address = address;
  self->port = port;
  return true;
}

bool Socket_Listen(void* socket) {
  SocketStruct* self = Socket_Self(socket);
  ClearError(self);
  if (!RequireOpen(self)) return false;
  // Uses the backlog stored at the time of this call.
  if (listen(self->descriptor, self->listenQueue) == 0) return true;
  RecordErrno(self, errno);
  return false;
}

// The listener runs non-blocking here and pauses up to 10 ms between attempts, so the cancel flag
// is checked between tries. Its original mode is restored on every way out.
bool Socket_Accept(void* socket, void** incoming) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(incoming);
  *incoming = nullptr;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  const bool wasBlocking = self->blocking;
  if (!SetBlockingMode(self, false)) return false;
  for (;;) {
    // A cancel is logged but records no error code; the flag is cleared on the way out.
    if (__atomic_load_n(&self->cancel, __ATOMIC_ACQUIRE)) {
      Log_Print(kLogLevelDebug, "Socket accept cancelled");
      break;
    }
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    // SOCK_CLOEXEC keeps child processes from inheriting the new connection.
    int descriptor = accept4(self->descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (descriptor >= 0) {
      // The listener's own mode is restored before the new socket is built.
      SetBlockingMode(self, wasBlocking);
      void* created = nullptr;
      Socket_Create(&created);
      SocketStruct* accepted = Socket_Self(created);
      accepted->descriptor = descriptor;  // accept4 without SOCK_NONBLOCK: a blocking descriptor
      // The accepted socket takes the listener's protocol, so its zero-byte reads are read as the
      // peer's end.
      accepted->protocol = self->protocol;
      accepted->address = peer.sin_addr.s_addr;
      // The peer's port is stored in host order; its address stays in network order.
      accepted->port = ntohs(peer.sin_port);
      accepted->incoming = true;
      MeterRW_Reset(accepted->meter);
      *incoming = accepted;
      return true;
    }
    int error = errno;
    if (IsWouldBlock(error)) {
      pollfd listener{self->descriptor, POLLIN, 0};
      // Returns early when a connection arrives. The result is not needed, since accept4 is simply
      // tried again either way.
      poll(&listener, 1, kAcceptPauseMs);
      continue;
    }
    // A connection reset while it waited in the queue, or a signal, is no reason to stop listening.
    if (error == EINTR || error == ECONNABORTED) continue;
    // Any other accept error is recorded and ends the loop.
    RecordErrno(self, error);
    break;
  }
  SetBlockingMode(self, wasBlocking);
  ClearCancel(self);
  return false;
}

// The meter is reset before connecting. A blocking socket is switched to non-blocking so that the
// wait can keep to connectTimeout and see a cancel.
bool Socket_Connect(void* socket, uint32_t address, int32_t port) {
  SocketStruct* self = Socket_Self(socket);
  ClearError(self);
  if (!RequireOpen(self)) return false;
  MeterRW_Reset(self->meter);
  const bool wasBlocking = self->blocking;
  if (!SetBlockingMode(self, false)) return false;
  sockaddr_in peer = MakeAddress(address, port);
  // EINPROGRESS is how a non-blocking connect reports that it has started.
  if (connect(self->descriptor, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS) {
    RecordErrno(self, errno);
    SetBlockingMode(self, wasBlocking);
    return false;
  }
  // A non-blocking caller gets true as soon as the connect has started, with the target already
  // stored; that caller waits for the socket to become writable itself.
  if (!wasBlocking) {
    self->address = address;
    self->port = port;
    return true;
  }
  bool writable = false;
  bool failed = false;
  // Waits on both the write and the error lists, so either a completed connection or a failure
  // ends the wait.
  WaitResult waited =
      WaitForSocket(self, "Connect", false, true, true, self->connectTimeout, &writable, &failed);
  // Blocking mode is restored before the outcome is examined, so every later path leaves the
  // socket blocking.
  SetBlockingMode(self, true);
  if (waited == WaitResult::kFailed) return false;
  if (waited == WaitResult::kNothing) {
    ReportNothing(self, kLogLevelError, "Socket connect cancelled", "Socket connect timeout (%d)",
                  self->connectTimeout);
    return false;
  }
  // A refused connection shows as writable, so the socket's own error decides.
  int pending = 0;
  socklen_t length = sizeof pending;
  // If getsockopt itself fails, its errno stands in for the connection's error.
  if (getsockopt(self->descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
  // Any socket error, an error-set report, or a missing write report fails the connect.
  // ECONNREFUSED is recorded when there is no specific error.
  if (pending != 0 || failed || !writable) {
    RecordErrno(self, pending != 0 ? pending : ECONNREFUSED);
    return false;
  }
  self->address = address;
  self->port = port;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------------------------

bool Socket_Peek(void* socket, void* buffer, int32_t length, int32_t* count) {
  // Bytes peeked stay in the buffer for the next Read. Each call answers from the start of the
  // buffer, older held bytes included, up to length.
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(count);
  *count = 0;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  // A non-positive length returns true with a count of 0, without touching the socket.
  if (length <= 0) return true;
  Debug_CheckPointer(buffer);
  auto answer = [&] {
    *count = std::min(length, self->peekHeld);
    if (*count > 0) memcpy(buffer, self->peekBuffer.data(), static_cast<size_t>(*count));
  };
  // When enough bytes are already held, the call answers without any system call.
  if (self->peekHeld >= length) {
    answer();
    return true;
  }
  // Rounds up to whole granules: 1500 becomes 2048 and 1024 stays 1024.
  size_t capacity = (static_cast<size_t>(length) + kPeekGranularity - 1) / kPeekGranularity * kPeekGranularity;
  if (self->peekBuffer.size() < capacity) self->peekBuffer.resize(capacity);
  // With bytes already held, only what is waiting is added: a reader looking for the end of a line
  // that it already holds must not sit out the whole read time-out.
  if (self->blocking && self->peekHeld == 0) {
    // If the wait ends without data, by time-out or cancel, the call answers zero bytes and still
    // returns true, with no time-out recorded.
    WaitResult waited = WaitForSocket(self, "Read", true, false, false, self->readTimeout);
    if (waited != WaitResult::kReady) {
      ClearCancel(self);
      answer();
      return true;
    }
  }
  // MSG_DONTWAIT keeps this from blocking even on a blocking socket. It fills all the free room
  // after the held bytes, which may be more than length; the answer copies at most length.
  ssize_t received = recv(self->descriptor, self->peekBuffer.data() + self->peekHeld,
                          self->peekBuffer.size() - static_cast<size_t>(self->peekHeld), MSG_DONTWAIT);
  bool ok = true;
  if (received > 0) {
    self->peekHeld += static_cast<int32_t>(received);
  } else if (received == 0 && IsStream(self)) {
    // The peer's end counts once the bytes held before it are gone.
    if (self->peekHeld == 0) {
      RecordError(self, kSocketErrorClosed);
      ok = false;
    }
  } else if (received < 0 && !IsWouldBlock(errno)) {
    RecordErrno(self, errno);
    ok = false;
  }
  // Copies the first min(length, held) bytes, old and new together.
  answer();
  return ok;
}

// The order is: the meter may shrink the length, then held peeked bytes are drained, then an
// empty-handed blocking read waits, and only then does it ask the system.
bool Socket_Read(void* socket, void* buffer, int32_t length, int32_t* count) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(count);
  *count = 0;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  if (length <= 0) return true;
  Debug_CheckPointer(buffer);
  // The meter may shrink the length to the bandwidth allowance. If that leaves 0, the call returns
  // true with no data.
  MeterRW_LimitRead(self->meter, &length);
  if (length <= 0) return true;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  int32_t taken = TakePeeked(self, bytes, length);
  // A request met entirely from held bytes makes no system call.
  if (taken == length) {
    MeterRW_ReportRead(self->meter, taken);
    *count = taken;
    return true;
  }
  // Bytes already in hand are answered at once with whatever else is waiting; only an empty-handed
  // read waits for the peer.
  if (self->blocking && taken == 0) {
    WaitResult waited = WaitForSocket(self, "Read", true, false, false, self->readTimeout);
    if (waited == WaitResult::kFailed) return false;
    if (waited == WaitResult::kNothing) {
      ReportNothing(self, kLogLevelDebug, "Socket Read cancelled", "Socket Read timeout (%d)", self->readTimeout);
      return false;
    }
  }
  // When peeked bytes were taken, recv does not wait and adds only what is already waiting.
  // Otherwise it is an ordinary recv, made after the wait.
  ssize_t received = recv(self->descriptor, bytes + taken, static_cast<size_t>(length - taken),
                          taken > 0 ? MSG_DONTWAIT : 0);
  // errno is captured before the meter call below can change it.
  int error = received < 0 ? errno : 0;
  int32_t total = taken + static_cast<int32_t>(std::max<ssize_t>(received, 0));
  // Any bytes count as success, and the recv's own error is then dropped. For example, with 3
  // bytes held and recv giving EAGAIN, the call answers 3 and returns true.
  if (total > 0) {
    MeterRW_ReportRead(self->meter, total);
    *count = total;
    return true;
  }
  // A non-blocking socket with nothing waiting returns true with a count of 0 and no error.
  if (received < 0 && IsWouldBlock(error)) return true;
  if (received == 0) {
    // An empty datagram is data; on a stream it is the peer's end.
    if (!IsStream(self)) return true;
    RecordError(self, kSocketErrorClosed);
    return false;
  }
  RecordErrno(self, error);
  return false;
}

// Reads through Peek so that it never consumes bytes past the line feed. The whole call is bounded
// by readTimeout, measured from its start. For example, "OK\r\n" peeks 4 bytes, reads 4, then
// strips the ending, answering "OK" with a length of 2.
bool Socket_ReadLine(void* socket, char* buffer, int32_t size, int32_t* length) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  *length = 0;
  if (size > 0) buffer[0] = 0;
  const int64_t started = MonotonicMs();
  int32_t filled = 0;
  for (;;) {
    // One byte stays free for the terminator.
    int32_t room = size - 1 - filled;
    // A full buffer with no line feed returns false. The partial line has been consumed and is
    // left terminated in the buffer.
    if (room <= 0) {
      buffer[std::max(size - 1, 0)] = 0;
      return false;
    }
    int32_t peeked = 0;
    // The peek may answer bytes it already held from an earlier call, so nothing is lost between
    // passes.
    if (!Socket_Peek(self, buffer + filled, room, &peeked)) return false;
    const char* lineFeed = static_cast<const char*>(memchr(buffer + filled, '\n', static_cast<size_t>(peeked)));
    // Reads up to and including the line feed, or everything peeked when there is none.
    int32_t wanted = lineFeed != nullptr ? static_cast<int32_t>(lineFeed - (buffer + filled)) + 1 : peeked;
    int32_t read = 0;
    // With nothing peeked, no read is made and the loop goes on until the time budget runs out.
    if (wanted > 0 && !Socket_Read(self, buffer + filled, wanted, &read)) return false;
    filled += read;
    // A short read, for example one cut by the meter, goes round again. Every trailing byte below
    // 32 is stripped, so a line that ends in a tab loses the tab too.
    if (lineFeed != nullptr && read == wanted) {
      while (filled > 0 && static_cast<unsigned char>(buffer[filled - 1]) < 32) --filled;
      buffer[filled] = 0;
      *length = filled;
      return true;
    }
    buffer[filled] = 0;
    // Checked after each pass, whose peek may itself have waited up to readTimeout.
    if (MonotonicMs() - started >= self->readTimeout) return false;
  }
}

// Makes one send, which may write only part of the data; count says how much, and the caller sends
// the rest. Would-block and ENOBUFS return true with a count of 0.
bool Socket_Write(void* socket, const void* data, int32_t length, int32_t* count) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(count);
  *count = 0;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  if (length <= 0) return true;
  Debug_CheckPointer(data);
  MeterRW_LimitWrite(self->meter, &length);
  if (length <= 0) return true;
  ssize_t sent = send(self->descriptor, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (sent < 0) {
    if (IsWouldBlock(errno) || errno == ENOBUFS) return true;
    RecordErrno(self, errno);
    return false;
  }
  MeterRW_ReportWrite(self->meter, static_cast<int32_t>(sent));
  *count = static_cast<int32_t>(sent);
  return true;
}

// Sends the text exactly as given; no line ending is added.
bool Socket_WriteLine(void* socket, const char* text, int32_t* count) {
  Debug_CheckPointer(text);
  return Socket_Write(socket, text, static_cast<int32_t>(strlen(text)), count);
}

// Bytes in the system's receive queue, not counting bytes already peeked. On a UDP socket, Linux
// reports the size of the next datagram.
bool Socket_ReadAvailable(void* socket, int32_t* count) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(count);
  *count = 0;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  int available = 0;
  if (ioctl(self->descriptor, FIONREAD, &available) != 0) {
    RecordErrno(self, errno);
    return false;
  }
  *count = available;
  return true;
}

bool Socket_ReadWaiting(void* socket) {
  int32_t available = 0;
  return Socket_ReadAvailable(socket, &available) && available > 0;
}

// ReadIP and PeekIP: one datagram, with its sender stored on the socket and answered.
static bool Socket_ReceiveDatagram(void* socket, void* buffer, int32_t length, int32_t* count, uint32_t* address,
                                   int32_t* port, bool peek) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(count);
  *count = 0;
  if (address != nullptr) *address = 0;
  if (port != nullptr) *port = 0;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  if (length <= 0) return true;
  Debug_CheckPointer(buffer);
  // A peek is neither limited by the meter nor counted, since the same bytes are read again later.
  if (!peek) {
    MeterRW_LimitRead(self->meter, &length);
    if (length <= 0) return true;
  }
  if (self->blocking) {
    WaitResult waited = WaitForSocket(self, "ReadIP", true, false, false, self->readTimeout);
    if (waited == WaitResult::kFailed) return false;
    if (waited == WaitResult::kNothing) {
      ReportNothing(self, kLogLevelDebug, "Socket ReadIP cancelled", "Socket ReadIP timeout (%d)",
                    self->readTimeout);
      return false;
    }
  }
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  ssize_t received = recvfrom(self->descriptor, buffer, static_cast<size_t>(length), peek ? MSG_PEEK : 0,
                              reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (received < 0) {
    int error = errno;
    // For a read, ECONNRESET counts as nothing received and returns true; for a peek it is
    // recorded.
    if (IsWouldBlock(error) || (!peek && error == ECONNRESET)) return true;
    RecordErrno(self, error);
    return false;
  }
  self->address = sender.sin_addr.s_addr;
  self->port = ntohs(sender.sin_port);
  if (address != nullptr) *address = self->address;
  if (port != nullptr) *port = self->port;
  if (!peek) MeterRW_ReportRead(self->meter, static_cast<int32_t>(received));
  *count = static_cast<int32_t>(received);
  return true;
}

bool Socket_ReadIP(void* socket, void* buffer, int32_t length, int32_t* count, uint32_t* address, int32_t* port) {
  return Socket_ReceiveDatagram(socket, buffer, length, count, address, port, false);
}

bool Socket_PeekIP(void* socket, void* buffer, int32_t length, int32_t* count, uint32_t* address, int32_t* port) {
  return Socket_ReceiveDatagram(socket, buffer, length, count, address, port, true);
}

// A length of 0 sends an empty datagram; a negative length sends nothing and returns true.
bool Socket_WriteIP(void* socket, const void* data, int32_t length, uint32_t address, int32_t port,
                    int32_t* count) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(count);
  *count = 0;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  if (length < 0) return true;
  if (length > 0) Debug_CheckPointer(data);
  sockaddr_in target = MakeAddress(address, port);
  ssize_t sent = sendto(self->descriptor, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&target), sizeof target);
  if (sent < 0) {
    if (IsWouldBlock(errno)) return true;
    RecordErrno(self, errno);
    return false;
  }
  MeterRW_ReportWrite(self->meter, static_cast<int32_t>(sent));
  *count = static_cast<int32_t>(sent);
  return true;
}

// The same as Socket_ReadIP; group membership and time-to-live are set by the calls above.
bool Socket_MulticastRead(void* socket, void* buffer, int32_t length, int32_t* count, uint32_t* address,
                          int32_t* port) {
  return Socket_ReadIP(socket, buffer, length, count, address, port);
}

bool Socket_MulticastWrite(void* socket, const void* data, int32_t length, uint32_t address, int32_t port,
                           int32_t* count) {
  return Socket_WriteIP(socket, data, length, address, port, count);
}

// ---------------------------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------------------------

static bool Socket_SystemAddress(void* socket, uint32_t* address, int32_t* port, bool remote) {
  // Asks the system (getpeername or getsockname), unlike Socket_GetIP, which answers the stored
  // values. The port comes back in host order.
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(address);
  *address = 0;
  if (port != nullptr) *port = 0;
  ClearError(self);
  if (!RequireOpen(self)) return false;
  sockaddr_in found{};
  socklen_t length = sizeof found;
  int result = remote ? getpeername(self->descriptor, reinterpret_cast<sockaddr*>(&found), &length)
                      : getsockname(self->descriptor, reinterpret_cast<sockaddr*>(&found), &length);
  if (result != 0) {
    RecordErrno(self, errno);
    return false;
  }
  *address = found.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(found.sin_port);
  return true;
}

bool Socket_GetLocalIP(void* socket, uint32_t* address, int32_t* port) {
  return Socket_SystemAddress(socket, address, port, false);
}

bool Socket_GetRemoteIP(void* socket, uint32_t* address, int32_t* port) {
  return Socket_SystemAddress(socket, address, port, true);
}

// Makes no system call and works on a closed socket. It answers whatever was stored last by bind,
// connect, accept or a received datagram.
bool Socket_GetIP(void* socket, uint32_t* address, int32_t* port) {
  SocketStruct* self = Socket_Self(socket);
  if (address != nullptr) *address = self->address;
  if (port != nullptr) *port = self->port;
  return true;
}

// Formats the stored address, not one asked of the system.
bool Socket_GetIPString(void* socket, char* buffer, int32_t size) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(buffer);
  return String_ConvertFromIP(self->address, 0, buffer, size);
}

// ---------------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------------

bool SocketSelect_Create(void** set) {
  // The instance-id flag gives the header the id that SocketSelect_GetInstanceId copies.
  Debug_CheckPointer(set);
  *set = Class_Create(SocketSelectStruct, kSocketSelectTag, SocketSelect_DeleteFunction, kClassCreateInstanceId);
  return true;
}

void* SocketSelect_AddRef(void* set) { return Class_AddRef(SocketSelect_Self(set)); }

int32_t SocketSelect_Release(void** set) {
  Debug_CheckPointer(set);
  SocketSelect_Self(*set);
  return Class_Release(set);
}

bool SocketSelect_GetInstanceId(void* set, char* buffer, int32_t length) {
  SocketSelectStruct* self = SocketSelect_Self(set);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->header.InstanceId, length);
  return true;
}

// The soft descriptor limit, raised to at least kSocketSelectClassicLimit. An unlimited or
// unreadable limit gives INT32_MAX; a soft limit of 65536 gives 65536.
int32_t SocketSelect_GetMaxSockets() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT32_MAX;
  return static_cast<int32_t>(
      std::clamp<rlim_t>(limit.rlim_cur, kSocketSelectClassicLimit, static_cast<rlim_t>(INT32_MAX)));
}

bool SocketSelect_Clear(void* set) {
  SocketSelectStruct* self = SocketSelect_Self(set);
  self->members.clear();
  self->peekedCount = 0;
  return true;
}

// The peeked count is copied as well, so a copy of a peeked set stays in peeked mode.
bool SocketSelect_Copy(void* set, void* other) {
  SocketSelectStruct* self = SocketSelect_Self(set);
  SocketSelectStruct* source = SocketSelect_Self(other);
  self->members = source->members;
  self->peekedCount = source->peekedCount;
  return true;
}

// A closed socket is refused. The first member with peeked bytes drops all plain members, because
// a wait will answer the peeked ones without asking the system. After that, plain sockets are
// refused. For example, adding A (no peek), then B (peeked), gives [B]; adding C (no peek) then
// returns false.
bool SocketSelect_Add(void* set, void* socket) {
  SocketSelectStruct* self = SocketSelect_Self(set);
  SocketStruct* member = Socket_Self(socket);
  if (member->descriptor == -1) return false;
  if (member->peekHeld > 0) {
    if (self->peekedCount == 0) self->members.clear();
    if (!Contains(self->members, member->descriptor)) {
      InsertSorted(&self->members, member->descriptor);
      ++self->peekedCount;
    }
    return true;
  }
  if (self->peekedCount > 0) return false;
  InsertSorted(&self->members, member->descriptor);
  return true;
}

bool SocketSelect_AddLowLevelHandle(void* set, int32_t descriptor) {
  SocketSelectStruct* self = SocketSelect_Self(set);
  // A raw descriptor never carries peeked bytes, so it is refused while the set is in peeked mode.
  if (descriptor < 0 || self->peekedCount > 0) return false;
  InsertSorted(&self->members, descriptor);
  return true;
}

bool SocketSelect_Remove(void* set, void* socket) {
  SocketSelectStruct* self = SocketSelect_Self(set);
  SocketStruct* member = Socket_Self(socket);
  auto at = std::lower_bound(self->members.begin(), self->members.end(), member->descriptor);
  if (at == self->members.end() || *at != member->descriptor) return false;
  self->members.erase(at);
  // Lowers the count only when the removed socket still holds peeked bytes.
  if (member->peekHeld > 0 && self->peekedCount > 0) --self->peekedCount;
  return true;
}

bool SocketSelect_IsSet(void* set, void* socket) {
  SocketSelectStruct* self = SocketSelect_Self(set);
  SocketStruct* member = Socket_Self(socket);
  // After a wait, this tells whether the socket was ready. A closed socket is never reported as
  // set.
  return member->descriptor != -1 && Contains(self->members, member->descriptor);
}

bool SocketSelect_IsSetLowLevelHandle(void* set, int32_t descriptor) {
  return Contains(SocketSelect_Self(set)->members, descriptor);
}

// Rewrites each set in place to its ready members, as select does. Any set may be null, and one
// set object may be passed in several positions.
bool SocketSelect_Wait(void* readSet, void* writeSet, void* errorSet, const bool* cancel, int32_t timeoutMs,
                       int32_t* count) {
  Debug_CheckPointer(count);
  *count = 0;
  SocketSelectStruct* selects[3] = {readSet != nullptr ? SocketSelect_Self(readSet) : nullptr,
                                    writeSet != nullptr ? SocketSelect_Self(writeSet) : nullptr,
                                    errorSet != nullptr ? SocketSelect_Self(errorSet) : nullptr};
  // Peeked data is already readable: the system would not report it, so those members answer now.
  if (selects[0] != nullptr && selects[0]->peekedCount > 0) {
    // The write and error sets are emptied, and the read set keeps its peeked members as the
    // answer. No system call is made and no time is spent waiting.
    for (int index = 1; index < 3; ++index) {
      if (selects[index] != nullptr && selects[index] != selects[0]) SocketSelect_Clear(selects[index]);
    }
    *count = static_cast<int32_t>(selects[0]->members.size());
    return true;
  }
  std::vector<int>* sets[3] = {};
  for (int index = 0; index < 3; ++index) {
    if (selects[index] == nullptr) continue;
    sets[index] = &selects[index]->members;
    // The peeked count is reset for every set passed, since afterwards the members are just what
    // the system reported.
    selects[index]->peekedCount = 0;
  }
  return WaitDescriptors("Wait", sets, cancel, timeoutMs, count);
}

// ---------------------------------------------------------------------------------------------
// Names and numbers
// ---------------------------------------------------------------------------------------------

bool Socket_GetLocalMachineName(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  char name[256] = "";
  // The last byte of the zeroed array is never written, so even a truncated name stays terminated.
  if (gethostname(name, sizeof name - 1) != 0) {
    buffer[0] = 0;
    return false;
  }
  String_CopyLength(buffer, name, size);
  return true;
}

// An empty name means this machine. A dotted quad is parsed without a lookup; any other name takes
// the first IPv4 result of getaddrinfo. The name is kept as given, and the port stays 0.
bool Socket_GetMachineByName(SocketHost* host, const char* name) {
  Debug_CheckPointer(host);
  Debug_CheckPointer(name);
  *host = SocketHost{};
  char localName[kSocketHostNameSize] = "";
  if (name[0] == 0) {
    if (!Socket_GetLocalMachineName(localName, sizeof localName)) return false;
    name = localName;
  }
  String_CopyLength(host->name, name, sizeof host->name);
  char numeric[INET_ADDRSTRLEN] = "";
  in_addr parsed{};
  if (inet_pton(AF_INET, name, &parsed) == 1) {
    inet_ntop(AF_INET, &parsed, numeric, sizeof numeric);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int status = getaddrinfo(name, nullptr, &hints, &results);
    if (status != 0 || results == nullptr) {
      Log_Print(kLogLevelDebug, "Unable to resolve '%s' [%s]", name, gai_strerror(status));
      return false;
    }
    // Only the first result is used; any other addresses of the host are ignored.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(results->ai_addr)->sin_addr, numeric, sizeof numeric);
    freeaddrinfo(results);
  }
  // The address goes back through its text form into the host record, and that conversion's result
  // is the return value.
  return String_ConvertToIP(numeric, &host->address, nullptr);
}

bool Socket_GetMachineByURL(SocketHost* host, const char* url) {
  Debug_CheckPointer(host);
  Debug_CheckPointer(url);
  char name[kURLHostBufferSize] = "";
  // The host name is parsed without its port; the port is parsed separately below.
  URL_ParseHostWithoutPort(url, name, sizeof name);
  if (!Socket_GetMachineByName(host, name)) return false;
  int32_t port = 0;
  URL_ParsePort(url, &port);
  host->port = port;
  return true;
}

// A reverse lookup. NI_NAMEREQD makes a missing name a failure instead of numeric text. The
// address is kept exactly as given.
bool Socket_GetMachineByIP(SocketHost* host, uint32_t address) {
  Debug_CheckPointer(host);
  *host = SocketHost{};
  sockaddr_in target = MakeAddress(address, 0);
  char name[NI_MAXHOST] = "";
  int status = getnameinfo(reinterpret_cast<sockaddr*>(&target), sizeof target, name, sizeof name, nullptr, 0,
                           NI_NAMEREQD);
  if (status != 0) {
    Log_Print(kLogLevelDebug, "Unable to resolve %ipv4 [%s]", &address, gai_strerror(status));
    return false;
  }
  String_CopyLength(host->name, name, sizeof host->name);
  host->address = address;
  return true;
}

bool Socket_GetRemoteMachine(void* socket, SocketHost* host) {
  Debug_CheckPointer(host);
  uint32_t address = 0;
  int32_t port = 0;
  // The peer is taken from the system, not from the stored address.
  if (!Socket_GetRemoteIP(socket, &address, &port)) return false;
  if (!Socket_GetMachineByIP(host, address)) return false;
  host->port = port;
  return true;
}

bool Socket_IsInNet(const char* address, const char* network, const char* mask) {
  Debug_CheckPointer(address);
  Debug_CheckPointer(network);
  Debug_CheckPointer(mask);
  in_addr parsedAddress{}, parsedNetwork{}, parsedMask{};
  if (inet_pton(AF_INET, address, &parsedAddress) != 1) return false;
  if (inet_pton(AF_INET, network, &parsedNetwork) != 1 || inet_pton(AF_INET, mask, &parsedMask) != 1) return false;
  return (parsedAddress.s_addr & parsedMask.s_addr) == parsedNetwork.s_addr;
}

bool Socket_GetPortName(int32_t protocol, int32_t port, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  // Codes outside the TCP-to-multicast range ask the service table under "unk".
  const ProtocolRow* row = protocol >= kSocketProtocolTCP && protocol <= kSocketProtocolMulticast
                               ? FindProtocol(protocol)
                               : nullptr;
  const char* protocolName = row != nullptr ? row->serviceName : "unk";
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // The reentrant form writes into local storage, so concurrent callers do not share a static
  // result.
  if (getservbyport_r(htons(static_cast<uint16_t>(port)), protocolName, &entry, scratch, sizeof scratch, &found) ==
          0 &&
      found != nullptr) {
    String_CopyLength(buffer, found->s_name, size);
    return true;
  }
  // Fallback names for the two web ports when the service table has no entry for them.
  if (protocol == kSocketProtocolTCP && (port == 443 || port == 80)) {
    String_CopyLength(buffer, port == 443 ? "https" : "http", size);
    return true;
  }
  return false;
}

// Byte-swaps on a little-endian host and is the identity on a big-endian one; for example, 0x1234
// becomes 0x3412. Each host-to-network call reuses the same swap, since swapping twice restores
// the value.
uint16_t Socket_ConvertNetworkToHost16(uint16_t value) {
  return std::endian::native == std::endian::little ? __builtin_bswap16(value) : value;
}
uint16_t Socket_ConvertHostToNetwork16(uint16_t value) { return Socket_ConvertNetworkToHost16(value); }
uint32_t Socket_ConvertNetworkToHost32(uint32_t value) {
  return std::endian::native == std::endian::little ? __builtin_bswap32(value) : value;
}
uint32_t Socket_ConvertHostToNetwork32(uint32_t value) { return Socket_ConvertNetworkToHost32(value); }
uint64_t Socket_ConvertNetworkToHost64(uint64_t value) {
  return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
}
uint64_t Socket_ConvertHostToNetwork64(uint64_t value) { return Socket_ConvertNetworkToHost64(value); }

uint32_t Socket_IPToEval(uint32_t address) { return Socket_ConvertNetworkToHost32(address); }
uint32_t Socket_EvalToIP(uint32_t value) { return Socket_ConvertHostToNetwork32(value); }

// Returns true with address 0 when the list was read but no interface qualified.
bool Socket_GetIntranetIP(uint32_t* address) {
  Debug_CheckPointer(address);
  IntranetAdapter adapter = FindIntranetAdapter();
  *address = adapter.address;
  return adapter.listRead;
}

bool Socket_GetMACAddress(uint8_t* address, int32_t size) {
  Debug_CheckPointer(address);
  // Accepts only a 6-byte buffer. It writes zeros when no hardware address was found.
  if (size != 6) return false;
  IntranetAdapter adapter = FindIntranetAdapter();
  memcpy(address, adapter.hardware, 6);
  return adapter.listRead;
}

// Matches names without regard to case, and returns true for all three known keys. IntranetIP
// writes nothing when the list cannot be read, and MACAddress prints zeros when no hardware
// address was found. Every other name returns false.
bool Socket_ExpandKey(void* /*user*/, const char* name, const char* /*argument*/, char* output, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(output);
  if (String_CompareWithoutCase(name, "IntranetIP")) {
    IntranetAdapter adapter = FindIntranetAdapter();
    if (adapter.listRead) String_Print(output, size, "%ipv4", &adapter.address);
    return true;
  }
  if (String_CompareWithoutCase(name, "MACAddress")) {
    IntranetAdapter adapter = FindIntranetAdapter();
    const uint8_t* hardware = adapter.hardware;
    String_Print(output, size, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", hardware[0], hardware[1], hardware[2], hardware[3],
                 hardware[4], hardware[5]);
    return true;
  }
  if (String_CompareWithoutCase(name, "MachineName")) {
    // The output is capped at kMachineNameSize whatever size the caller offers.
    Socket_GetLocalMachineName(output, std::min(size, kMachineNameSize));
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Metering
// ---------------------------------------------------------------------------------------------

bool Socket_GetOverallUsage(void* socket, int64_t* read, int64_t* write) {
  // The metering calls only pass through to the socket's own meter pair.
  return MeterRW_GetOverallUsage(Socket_Self(socket)->meter, read, write);
}

bool Socket_GetMaxBandwidth(void* socket, int64_t* read, int64_t* write) {
  return MeterRW_GetMaxBandwidth(Socket_Self(socket)->meter, read, write);
}

bool Socket_GetCurrentBandwidth(void* socket, int64_t* read, int64_t* write) {
  return MeterRW_GetCurrentBandwidth(Socket_Self(socket)->meter, read, write);
}

bool Socket_GetLimitBandwidth(void* socket, int32_t* read, int32_t* write) {
  return MeterRW_GetLimitBandwidth(Socket_Self(socket)->meter, read, write);
}

bool Socket_SetLimitBandwidth(void* socket, int32_t readLimit, int32_t writeLimit) {
  return MeterRW_SetLimitBandwidth(Socket_Self(socket)->meter, readLimit, writeLimit);
}

bool Socket_GetMeterRWHandle(void* socket, MeterRW* meter) {
  SocketStruct* self = Socket_Self(socket);
  Debug_CheckPointer(meter);
  *meter = self->meter;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------------------------

bool Socket_Init() {
  // Logs the machine's identity once and registers the expander in its slot; Socket_Remove takes
  // it out again.
  uint32_t address = 0;
  Socket_GetIntranetIP(&address);
  char machineName[kMachineNameSize] = "";
  Socket_GetLocalMachineName(machineName, sizeof machineName);
  Log_Info("Intranet IP: %ipv4", &address);
  Log_Info("Machine Name: %s", machineName);
  String_SetDefaultExpander(kStringExpanderSocketSlot, Socket_ExpandKey);
  return true;
}

bool Socket_Remove() {
  String_SetDefaultExpander(kStringExpanderSocketSlot, nullptr);
  return true;
}

namespace core {

// Runs when a ScopedSocket gives up its descriptor.
void internal::ScopedSocketTraits::Free(int descriptor) { close(descriptor); }

bool Socket::CreateSocketPair(ScopedSocket* first, ScopedSocket* second) {
  Debug_CheckPointer(first);
  Debug_CheckPointer(second);
  int descriptors[2] = {-1, -1};
  // A connected pair of Unix stream sockets, both close-on-exec. On failure both outputs are left
  // untouched.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors) != 0) {
    char text[256] = "";
    Platform_GetErrorString(kPlatformErrnoBase + errno, text, sizeof text);
    Log_Error("Unable to create socket pair [%s]", text);
    return false;
  }
  first->reset(descriptors[0]);
  second->reset(descriptors[1]);
  return true;
}

}  // namespace core
