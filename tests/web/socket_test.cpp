// Sockets over the loopback: connections, data with time-outs, cancel and peeking, datagrams,
// select sets, descriptors above 1024, names and numbers; the machine's network identity keys.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "web/socket.h"

namespace {

// Copies the text into a 512-byte buffer and expands its braced keys in place through
// String_Expand, so a test can compare what a key like {MachineName} turns into; a key nobody
// handles comes back unchanged.
std::string Expand(const char* text) {
  char buffer[512];
  String_CopyLength(buffer, text, sizeof buffer);
  EXPECT_TRUE(String_Expand(buffer, sizeof buffer, nullptr, nullptr));
  return buffer;
}

// The name of the interface that carries this IPv4 address, from the system's own list.
std::string InterfaceOf(uint32_t address) {
  // Walks the system's interface list and keeps the last IPv4 entry whose address equals the given
  // one; an empty name means the list could not be read or no interface carries it.
  ifaddrs* list = nullptr;
  std::string name;
  if (getifaddrs(&list) != 0) return name;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, or of another family, cannot be cast to sockaddr_in, so they are
    // skipped before the comparison.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address) name = entry->ifa_name;
  }
  // The list from getifaddrs is freed on every path after it was read; the early return happens
  // only when nothing was allocated.
  freeifaddrs(list);
  return name;
}

// The keys exist only while the web floor is set up, so each test starts it and removes it again;
// OtherKeysAreNotHandled removes it early to see the keys vanish.
class SocketKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(Socket_Init());
  }
  void TearDown() override { Socket_Remove(); }
};

TEST_F(SocketKeysTest, MachineNameIsTheHostName) {
  char expected[256] = "";
  ASSERT_EQ(gethostname(expected, sizeof expected), 0);
  char name[120];
  ASSERT_TRUE(Socket_GetLocalMachineName(name, sizeof name));
  // The name buffer holds 120 bytes, so at most 119 characters plus the terminator come back; a
  // longer host name is compared by its first 119 characters.
  EXPECT_EQ(std::string(name), std::string(expected).substr(0, 119));
  EXPECT_EQ(Expand("{MachineName}"), std::string(expected).substr(0, 119));
  EXPECT_EQ(Expand("{machinename}"), Expand("{MachineName}")) << "keys without regard to case";
}

TEST_F(SocketKeysTest, IntranetAddressAndItsHardwareAddress) {
  // Seeded with 1, and the hardware bytes with ones, so the test can tell that the calls wrote
  // their outputs, including the all-zero answer when no interface qualifies.
  uint32_t address = 1;
  ASSERT_TRUE(Socket_GetIntranetIP(&address));
  char dotted[32];
  String_Print(dotted, sizeof dotted, "%ipv4", &address);
  EXPECT_EQ(Expand("{IntranetIP}"), dotted);
  uint8_t hardware[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_TRUE(Socket_GetMACAddress(hardware, sizeof hardware));
  char mac[32];
  String_Print(mac, sizeof mac, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", hardware[0], hardware[1], hardware[2], hardware[3],
               hardware[4], hardware[5]);
  EXPECT_EQ(Expand("{MACAddress}"), mac);
  if (address == 0) {
    EXPECT_STREQ(mac, "00:00:00:00:00:00") << "no interface qualifies: zeros";
    return;
  }
  // The first octet of the host-order address is 127 for the whole loopback range, so a shift by
  // 24 isolates it.
  EXPECT_NE(ntohl(address) >> 24, 127u) << "never a loopback address";
  std::string interface = InterfaceOf(address);
  ASSERT_FALSE(interface.empty());
  // The kernel publishes each interface's hardware address as lower-case colon-separated hex;
  // upper-casing it matches the %.2X spelling built above.
  std::ifstream file("/sys/class/net/" + interface + "/address");
  std::string expected;
  std::getline(file, expected);
  std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
  EXPECT_EQ(std::string(mac), expected);
  // A four-byte buffer is refused, which shows the call insists on room for all six bytes.
  EXPECT_FALSE(Socket_GetMACAddress(hardware, 4)) << "the buffer is exactly six bytes";
}

TEST_F(SocketKeysTest, OtherKeysAreNotHandled) {
  char output[16] = "x";
  // The expander entry is called directly with a key it does not know and must decline it, leaving
  // the expansion to return the braces untouched.
  EXPECT_FALSE(Socket_ExpandKey(nullptr, "Hostname", nullptr, output, sizeof output));
  EXPECT_EQ(Expand("{Hostname}"), "{Hostname}");
  Socket_Remove();
  EXPECT_EQ(Expand("{MachineName}"), "{MachineName}") << "without the web floor the key is not known";
}

// ---------------------------------------------------------------------------------------------
// Socket objects
// ---------------------------------------------------------------------------------------------

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// Errors from the system come back through Socket_GetLastError as this base plus the errno value,
// so the tests compare against kErrno + EBADF and the like.
constexpr int32_t kErrno = kPlatformErrnoBase;

// One reference on a socket, released at the end of the scope.
class SocketHandle {
 public:
  // Creates a fresh socket object, still closed; Socket_Open must follow before it carries a
  // descriptor.
  SocketHandle() { Socket_Create(&socket_); }
  // Takes over a reference made elsewhere, such as the socket handed out by Socket_Accept, so it
  // is released exactly once by this holder.
  explicit SocketHandle(void* adopted) : socket_(adopted) {}
  ~SocketHandle() {
    if (socket_ != nullptr) Socket_Release(&socket_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  void* get() const { return socket_; }
  // Answers -1 when the socket is closed, because Socket_GetLowLevelHandle then fails and sets the
  // value to -1.
  int descriptor() const {
    int32_t value = -1;
    Socket_GetLowLevelHandle(socket_, &value);
    return value;
  }

 private:
  void* socket_ = nullptr;
};

class SelectHandle {
 public:
  SelectHandle() { SocketSelect_Create(&set_); }
  ~SelectHandle() { SocketSelect_Release(&set_); }
  SelectHandle(const SelectHandle&) = delete;
  SelectHandle& operator=(const SelectHandle&) = delete;
  void* get() const { return set_; }

 private:
  void* set_ = nullptr;
};

// A TCP listener on 127.0.0.1 with a port chosen by the system.
int32_t OpenListener(void* listener, int32_t queue = 0) {
  // Reuse is set before the bind so a port left in a waiting state by an earlier run does not make
  // the bind fail.
  EXPECT_TRUE(Socket_Open(listener, kSocketProtocolTCP));
  EXPECT_TRUE(Socket_SetReuse(listener, true));
  // Port 0 lets the system pick a free port; Socket_GetLocalIP reads back which one it chose.
  EXPECT_TRUE(Socket_Bind(listener, kLoopback, 0));
  // A queue of 0 asks for the default length, as ListenQueueZeroMeansTheDefault shows;
  // ConnectTimesOutAndCanBeCancelled passes 1 to fill it quickly.
  Socket_SetListenQueue(listener, queue);
  EXPECT_TRUE(Socket_Listen(listener));
  uint32_t address = 0;
  int32_t port = 0;
  EXPECT_TRUE(Socket_GetLocalIP(listener, &address, &port));
  EXPECT_EQ(address, kLoopback);
  return port;
}

// A connected client and the server's end of the same connection.
struct Connection {
  SocketHandle listener;
  SocketHandle client;
  // Held by pointer because the server's socket only exists once Socket_Accept has returned it.
  std::unique_ptr<SocketHandle> server;
  int32_t port = 0;
};

void Connect(Connection* connection) {
  connection->port = OpenListener(connection->listener.get());
  ASSERT_TRUE(Socket_Open(connection->client.get(), kSocketProtocolTCP));
  // On the loopback the connect completes against the listen queue, so it can finish before
  // anything is accepted, and the accept below does not block.
  ASSERT_TRUE(Socket_Connect(connection->client.get(), kLoopback, connection->port));
  void* incoming = nullptr;
  ASSERT_TRUE(Socket_Accept(connection->listener.get(), &incoming));
  ASSERT_NE(incoming, nullptr);
  connection->server = std::make_unique<SocketHandle>(incoming);
}

void WriteAll(void* socket, std::string_view text) {
  int32_t count = 0;
  ASSERT_TRUE(Socket_Write(socket, text.data(), static_cast<int32_t>(text.size()), &count));
  // A blocking write is expected to take the whole text at once; a short count fails the test here
  // rather than later in a read.
  ASSERT_EQ(count, static_cast<int32_t>(text.size()));
}

// Reads until length bytes came or a read fails.
std::string ReadExactly(void* socket, int32_t length) {
  std::string result;
  char buffer[256];
  while (static_cast<int32_t>(result.size()) < length) {
    int32_t count = 0;
    // Asks for no more than the buffer holds and no more than still missing; for 300 bytes that is
    // 256 and then 44.
    int32_t wanted = std::min<int32_t>(sizeof buffer, length - static_cast<int32_t>(result.size()));
    // A failed read ends the loop and returns what came so far, so the caller's comparison shows
    // the partial text.
    if (!Socket_Read(socket, buffer, wanted, &count)) break;
    result.append(buffer, static_cast<size_t>(count));
  }
  return result;
}

int IntOption(int descriptor, int level, int name) {
  // Stays -1 when getsockopt fails, which the EXPECT_EQ above the return also reports.
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(descriptor, level, name, &value, &length), 0);
  return value;
}

// Sets the flag of a socket from another thread after a short pause; joined by the destructor.
class CancelLater {
 public:
  explicit CancelLater(void* socket)
      : thread_([socket] {
          // The pause lets the blocking call on the test's thread start waiting before the cancel
          // arrives, so the cancel ends a wait rather than landing before it.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          Socket_Cancel(socket);
        }) {}
  // Joining in the destructor means a block scope around the blocking call ends only after the
  // cancel has run, so the checks after the scope see its effect.
  ~CancelLater() { thread_.join(); }
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

 private:
  std::thread thread_;
};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

TEST_F(SocketTest, CreatedClosedWithTheDefaults) {
  SocketHandle socket;
  EXPECT_FALSE(Socket_IsOpen(socket.get()));
  EXPECT_FALSE(Socket_IsIncoming(socket.get()));
  // Seeded with values the defaults differ from, so each output is known to have been written.
  int32_t readTimeout = 0, connectTimeout = 0, thirdTimeout = -1;
  Socket_GetTimeout(socket.get(), &readTimeout, &connectTimeout, &thirdTimeout);
  EXPECT_EQ(readTimeout, 300000);
  EXPECT_EQ(connectTimeout, 300000);
  EXPECT_EQ(thirdTimeout, 0);
  Socket_SetTimeout(socket.get(), 1, 2, 3);
  Socket_GetTimeout(socket.get(), &readTimeout, &connectTimeout, &thirdTimeout);
  // Set to 1, 2 and 3, the getter's outputs must come back in the same order: 1·100 + 2·10 + 3 =
  // 123; any swap gives another number.
  EXPECT_EQ(readTimeout * 100 + connectTimeout * 10 + thirdTimeout, 123);
  fstest::LogCapture log;
  int32_t descriptor = 5;
  // Asking a closed socket for its descriptor fails, writes -1 and logs a debug line once.
  EXPECT_FALSE(Socket_GetLowLevelHandle(socket.get(), &descriptor));
  EXPECT_EQ(descriptor, -1);
  EXPECT_EQ(log.Count("DEBUG - Socket must be opened first!"), 1);
  int32_t count = 7;
  char buffer[4];
  // Reading a closed socket fails with a zero count and records EBADF, the same as the system
  // gives for a bad descriptor.
  EXPECT_FALSE(Socket_Read(socket.get(), buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Socket_GetLastError(socket.get()), kErrno + EBADF);
  MeterRW meter = nullptr;
  // The meter exists from creation on, before any open.
  Socket_GetMeterRWHandle(socket.get(), &meter);
  EXPECT_NE(meter, nullptr);
}

TEST_F(SocketTest, ListenQueueZeroMeansTheDefault) {
  struct Case {
    int32_t set;
    int32_t reported;
  };
  // Setting 128 reads back as 0, the same as setting 0, while other values such as 5 and 1 read
  // back as set.
  constexpr Case kCases[] = {{0, 0}, {128, 0}, {5, 5}, {1, 1}};
  SocketHandle socket;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.set);
    int32_t queue = -1;
    Socket_SetListenQueue(socket.get(), c.set);
    Socket_GetListenQueue(socket.get(), &queue);
    EXPECT_EQ(queue, c.reported);
  }
}

TEST_F(SocketTest, OpenMakesTheSocketOfTheProtocol) {
  struct Case {
    int32_t protocol;
    int type;
    int systemProtocol;
  };
  constexpr Case kCases[] = {
      {kSocketProtocolTCP, SOCK_STREAM, IPPROTO_TCP},
      {kSocketProtocolUDP, SOCK_DGRAM, IPPROTO_UDP},
      {kSocketProtocolDatagram, SOCK_DGRAM, IPPROTO_UDP},
      {kSocketProtocolMulticast, SOCK_DGRAM, IPPROTO_UDP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.protocol);
    SocketHandle socket;
    ASSERT_TRUE(Socket_Open(socket.get(), c.protocol));
    int32_t protocol = 0;
    Socket_GetProtocol(socket.get(), &protocol);
    EXPECT_EQ(protocol, c.protocol);
    int descriptor = socket.descriptor();
    EXPECT_EQ(IntOption(descriptor, SOL_SOCKET, SO_TYPE), c.type);
    EXPECT_EQ(IntOption(descriptor, SOL_SOCKET, SO_PROTOCOL), c.systemProtocol);
    EXPECT_EQ(IntOption(descriptor, SOL_SOCKET, SO_DOMAIN), AF_INET);
    // Close-on-exec is set on the new descriptor, so a program started with exec does not inherit
    // it.
    EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << "launched programs inherit no socket";
    fstest::LogCapture log;
    // Opening a socket that is already open fails and logs, leaving the first descriptor in place.
    EXPECT_FALSE(Socket_Open(socket.get(), c.protocol));
    EXPECT_EQ(log.Count("DEBUG - Socket must be closed first!"), 1);
    EXPECT_TRUE(Socket_Close(socket.get()));
    EXPECT_FALSE(Socket_IsOpen(socket.get()));
    // Nothing opens a descriptor between the close and this check, so -1 shows the number is no
    // longer in use.
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1) << "closing closes the descriptor";
  }
}

TEST_F(SocketTest, UnknownProtocolsAreRefused) {
  // Values beside the known protocol constants, and a negative one, are each refused with a log
  // line naming the number.
  for (int32_t protocol : {0, 7, 9, 11, -1}) {
    SCOPED_TRACE(protocol);
    SocketHandle socket;
    fstest::LogCapture log;
    EXPECT_FALSE(Socket_Open(socket.get(), protocol));
    EXPECT_FALSE(Socket_IsOpen(socket.get()));
    EXPECT_EQ(log.Count("DEBUG - Unknown socket protocol '" + std::to_string(protocol) + "'"), 1);
  }
}

TEST_F(SocketTest, OptionsReachTheSystem) {
  SocketHandle socket;
  // Every option call on a closed socket fails and records EBADF, as this first one shows.
  EXPECT_FALSE(Socket_SetNagel(socket.get(), false)) << "closed";
  EXPECT_EQ(Socket_GetLastError(socket.get()), kErrno + EBADF);
  ASSERT_TRUE(Socket_Open(socket.get(), kSocketProtocolTCP));
  int descriptor = socket.descriptor();
  // The flag is inverted toward the system: turning Nagle off sets TCP_NODELAY to 1, turning it on
  // clears it.
  ASSERT_TRUE(Socket_SetNagel(socket.get(), false));
  EXPECT_EQ(IntOption(descriptor, IPPROTO_TCP, TCP_NODELAY), 1);
  ASSERT_TRUE(Socket_SetNagel(socket.get(), true));
  EXPECT_EQ(IntOption(descriptor, IPPROTO_TCP, TCP_NODELAY), 0);
  // Also inverted: false here turns SO_OOBINLINE on, so urgent data arrives inline with the rest.
  ASSERT_TRUE(Socket_SetOOB(socket.get(), false));
  EXPECT_EQ(IntOption(descriptor, SOL_SOCKET, SO_OOBINLINE), 1);
  // One call sets both address and port reuse.
  ASSERT_TRUE(Socket_SetReuse(socket.get(), true));
  EXPECT_EQ(IntOption(descriptor, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOption(descriptor, SOL_SOCKET, SO_REUSEPORT), 1);
  ASSERT_TRUE(Socket_SetLinger(socket.get(), true, 5));
  linger value{};
  socklen_t length = sizeof value;
  ASSERT_EQ(getsockopt(descriptor, SOL_SOCKET, SO_LINGER, &value, &length), 0);
  EXPECT_EQ(value.l_onoff, 1);
  EXPECT_EQ(value.l_linger, 5);
  ASSERT_TRUE(Socket_SetReceiveBufferSize(socket.get(), 8192));
  int32_t size = 0;
  ASSERT_TRUE(Socket_GetReceiveBufferSize(socket.get(), &size));
  EXPECT_EQ(size, IntOption(descriptor, SOL_SOCKET, SO_RCVBUF));
  // Linux reports back twice the requested receive size, so only a lower bound against the request
  // is checked, and an exact match against what the system reports.
  EXPECT_GE(size, 8192);
  ASSERT_TRUE(Socket_SetSendBufferSize(socket.get(), 8192));
  ASSERT_TRUE(Socket_GetSendBufferSize(socket.get(), &size));
  EXPECT_EQ(size, IntOption(descriptor, SOL_SOCKET, SO_SNDBUF));
  // A newly opened socket blocks; the two calls below switch O_NONBLOCK on and off again.
  EXPECT_EQ(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(Socket_SetBlocking(socket.get(), false));
  EXPECT_NE(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(Socket_SetBlocking(socket.get(), true));
  EXPECT_EQ(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
  // A multicast hop count above 255 does not fit the system's time-to-live, so setsockopt refuses
  // it with EINVAL and the call passes that on.
  EXPECT_FALSE(Socket_MulticastSetMaxHops(socket.get(), 1000)) << "a value the system refuses fails";
  EXPECT_EQ(Socket_GetLastError(socket.get()), kErrno + EINVAL);
}

TEST_F(SocketTest, ConnectSendAndReceive) {
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(&connection));
  void* client = connection.client.get();
  void* server = connection.server->get();
  EXPECT_TRUE(Socket_IsIncoming(server));
  EXPECT_FALSE(Socket_IsIncoming(client));
  uint32_t address = 0;
  int32_t port = 0;
  // On the client this is the address and port it connected to.
  Socket_GetIP(client, &address, &port);
  EXPECT_EQ(address, kLoopback);
  EXPECT_EQ(port, connection.port);
  char text[32];
  Socket_GetIPString(client, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  uint32_t clientAddress = 0;
  int32_t clientPort = 0;
  ASSERT_TRUE(Socket_GetLocalIP(client, &clientAddress, &clientPort));
  // On the accepted socket the same getter answers the client's end, matching the client's local
  // port.
  Socket_GetIP(server, &address, &port);
  EXPECT_EQ(port, clientPort) << "an accepted socket stores its peer";
  ASSERT_TRUE(Socket_GetRemoteIP(server, &address, &port));
  EXPECT_EQ(port, clientPort);

  ASSERT_NO_FATAL_FAILURE(WriteAll(client, "hello"));
  int32_t count = 0;
  ASSERT_TRUE(Socket_WriteLine(client, " world", &count));
  // WriteLine counts only the text given; the meter below also shows 5 + 6 = 11 bytes written, so
  // the terminator is not metered.
  EXPECT_EQ(count, 6) << "without the terminator";
  // Exactly 11 bytes are read, so whatever terminator WriteLine appended stays unread on the
  // server side.
  EXPECT_EQ(ReadExactly(server, 11), "hello world");
  int64_t read = 0, written = 0;
  Socket_GetOverallUsage(client, nullptr, &written);
  Socket_GetOverallUsage(server, &read, nullptr);
  EXPECT_EQ(written, 11);
  EXPECT_EQ(read, 11);

  ASSERT_NO_FATAL_FAILURE(WriteAll(server, "xyz"));
  int32_t available = 0;
  // Up to 200 polls 5 ms apart give the three bytes about a second to cross the loopback before
  // the count is judged.
  for (int attempt = 0; attempt < 200 && available < 3; ++attempt) {
    Socket_ReadAvailable(client, &available);
    if (available < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(available, 3);
  EXPECT_TRUE(Socket_ReadWaiting(client));
  EXPECT_EQ(ReadExactly(client, 3), "xyz");
  EXPECT_FALSE(Socket_ReadWaiting(client));

  // After the client shuts down, the server's read ends without data and records ENOTCONN.
  ASSERT_TRUE(Socket_Shutdown(client));
  char buffer[8];
  EXPECT_FALSE(Socket_Read(server, buffer, sizeof buffer, &count)) << "the peer's end";
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Socket_GetLastError(server), kErrno + ENOTCONN);
}

TEST_F(SocketTest, TheStreamFaceReadsAndWrites) {
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(&connection));
  Stream* clientStream = nullptr;
  Stream* serverStream = nullptr;
  Socket_GetStreamHandle(connection.client.get(), &clientStream);
  Socket_GetStreamHandle(connection.server->get(), &serverStream);
  // The stream face of a socket can peek, read and write but cannot seek, tell, measure, flush or
  // write asynchronously.
  EXPECT_TRUE(Stream_CanPeek(clientStream) && Stream_CanRead(clientStream) && Stream_CanWrite(clientStream));
  EXPECT_FALSE(Stream_CanSeek(clientStream) || Stream_CanTell(clientStream) || Stream_CanLength(clientStream) ||
               Stream_CanFlush(clientStream) || Stream_CanWriteAsync(clientStream));
  int32_t count = 0;
  // A 32-bit value goes out as four bytes and is read back equal on the other end.
  EXPECT_TRUE(Stream_WriteUInt32(clientStream, 0x01020304, &count));
  EXPECT_EQ(count, 4);
  uint32_t value = 0;
  EXPECT_TRUE(Stream_ReadUInt32(serverStream, &value, &count));
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_TRUE(Stream_IsOpen(clientStream));
  // Closing through the stream closes the socket itself.
  EXPECT_TRUE(Stream_Close(clientStream));
  EXPECT_FALSE(Socket_IsOpen(connection.client.get()));
}

TEST_F(SocketTest, ReadTimesOutWithError1460) {
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(&connection));
  void* server = connection.server->get();
  // The read time-out is the first of the three values; 200 here, with nothing sent, makes the
  // read below wait and then give up.
  Socket_SetTimeout(server, 200, 300000, 0);
  fstest::LogCapture log;
  char buffer[8];
  int32_t count = 5;
  EXPECT_FALSE(Socket_Read(server, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0);
  // A time-out records its own error code rather than an errno-based one, and logs the time-out it
  // used.
  EXPECT_EQ(Socket_GetLastError(server), kSocketErrorTimeout);
  EXPECT_EQ(log.Count("DEBUG - Socket Read timeout (200)"), 1);
  ASSERT_NO_FATAL_FAILURE(WriteAll(connection.client.get(), "a"));
  EXPECT_EQ(ReadExactly(server, 1), "a") << "the next operation starts without the old error";
  // The next successful read cleared the time-out error.
  EXPECT_EQ(Socket_GetLastError(server), 0);
}

TEST_F(SocketTest, CancelEndsAReadWithoutAnError) {
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(&connection));
  void* server = connection.server->get();
  // The 20000 read time-out lies far beyond CancelLater's 100 ms pause, so only the cancel can end
  // this read.
  Socket_SetTimeout(server, 20000, 300000, 0);
  fstest::LogCapture log;
  char buffer[8];
  int32_t count = 0;
  {
    CancelLater cancel(server);
    EXPECT_FALSE(Socket_Read(server, buffer, sizeof buffer, &count));
  }
  // A cancelled read fails without recording an error and logs a cancel rather than a time-out.
  EXPECT_EQ(Socket_GetLastError(server), 0);
  EXPECT_EQ(log.Count("DEBUG - Socket Read cancelled"), 1);
  EXPECT_EQ(log.Count("Socket Read timeout"), 0);
  ASSERT_NO_FATAL_FAILURE(WriteAll(connection.client.get(), "b"));
  EXPECT_EQ(ReadExactly(server, 1), "b") << "the flag was cleared when the wait ended";
}

TEST_F(SocketTest, PeekKeepsWhatItSawForTheNextRead) {
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(&connection));
  void* client = connection.client.get();
  void* server = connection.server->get();
  // The long time-out lets the first peek wait until the four bytes have arrived.
  Socket_SetTimeout(server, 5000, 300000, 0);
  ASSERT_NO_FATAL_FAILURE(WriteAll(client, "abcd"));
  char buffer[16] = {};
  int32_t count = 0;
  // Asks for 10 bytes while only "abcd" was sent, so the peek returns the four that are there.
  ASSERT_TRUE(Socket_Peek(server, buffer, 10, &count));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "abcd");
  ASSERT_TRUE(Socket_Peek(server, buffer, 2, &count));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "ab") << "served from the peek buffer";
  int32_t available = -1;
  Socket_ReadAvailable(server, &available);
  // Zero available while four bytes are held shows the peeked bytes were taken off the system's
  // queue into the socket's own buffer.
  EXPECT_EQ(available, 0) << "the peek buffer is not counted";
  ASSERT_NO_FATAL_FAILURE(WriteAll(client, "efg"));
  // The read returns the held bytes first; "efg" may or may not have arrived yet, so only at least
  // four are required and the rest is read after.
  ASSERT_TRUE(Socket_Read(server, buffer, 10, &count));
  ASSERT_GE(count, 4);
  std::string received(buffer, static_cast<size_t>(count));
  EXPECT_EQ(received.substr(0, 4), "abcd");
  received += ReadExactly(server, 7 - count);
  EXPECT_EQ(received, "abcdefg");
}

TEST_F(SocketTest, PeekOfASilentConnectionAnswersWhatItHolds) {
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(&connection));
  void* server = connection.server->get();
  // A short 100 read time-out with nothing more coming: the second peek must still succeed with
  // the one byte already held instead of failing when the wait runs out.
  Socket_SetTimeout(server, 100, 300000, 0);
  ASSERT_NO_FATAL_FAILURE(WriteAll(connection.client.get(), "z"));
  char buffer[8];
  int32_t count = 0;
  ASSERT_TRUE(Socket_Peek(server, buffer, 1, &count));
  ASSERT_TRUE(Socket_Peek(server, buffer, 8, &count));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "z");
}

TEST_F(SocketTest, ReadLineCases) {
  struct Case {
    const char* label;
    std::vector<std::string> sends;
    int32_t size;
    bool closeAfter;
    // Each case uses its own connection, so leftover bytes never reach the next case.
    std::vector<std::string> lines;  // the lines read in order
    bool lastFails;                  // one more ReadLine then fails
  };
  const Case kCases[] = {
      {"carriage return and line feed", {"abc\r\n"}, 64, false, {"abc"}, false},
      {"empty line", {"\n"}, 64, false, {""}, false},
      {"two lines in one send", {"one\ntwo\r\n"}, 64, false, {"one", "two"}, false},
      {"a line in two sends", {"ab", "c\r\n"}, 64, false, {"abc"}, false},
      {"exactly fills the buffer", {"abc\n"}, 5, false, {"abc"}, false},
      {"longer than the buffer", {"abcdef\n"}, 4, false, {}, true},
      {"closed before the line feed", {"abc"}, 64, true, {}, true},
      {"lines held when the peer closes", {"one\ntwo\r\n"}, 64, true, {"one", "two"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(Connect(&connection));
    void* server = connection.server->get();
    // Two seconds let the line wait for pieces sent 20 ms apart, as in "a line in two sends",
    // without hanging a failed case for long.
    Socket_SetTimeout(server, 2000, 300000, 0);
    std::thread writer([&] {
      for (const std::string& piece : c.sends) {
        WriteAll(connection.client.get(), piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Shutting the client's side ends the stream, so a line without a line feed cannot complete
      // and the held lines are still returned first.
      if (c.closeAfter) Socket_Shutdown(connection.client.get());
    });
    for (const std::string& expected : c.lines) {
      char line[64];
      int32_t length = -1;
      // The buffer is 64 bytes but c.size bounds the call; a line with its terminator must fit
      // that size, as the cases "exactly fills" at 5 and "longer than" at 4 show.
      EXPECT_TRUE(Socket_ReadLine(server, line, c.size, &length));
      EXPECT_EQ(std::string(line), expected);
      EXPECT_EQ(length, static_cast<int32_t>(expected.size()));
    }
    if (c.lastFails) {
      char line[64];
      int32_t length = -1;
      EXPECT_FALSE(Socket_ReadLine(server, line, c.size, &length));
      // A failed line read reports zero length and leaves a terminated string inside the size
      // given.
      EXPECT_EQ(length, 0);
      EXPECT_LT(strlen(line), static_cast<size_t>(c.size)) << "terminated inside the buffer";
    }
    // Joined per case so the writer never outlives the connection it writes to.
    writer.join();
  }
}

TEST_F(SocketTest, AWriteThatMeetsAFullBufferWritesNothing) {
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(&connection));
  void* client = connection.client.get();
  // Small buffers on both ends make the loopback fill up after few writes.
  Socket_SetSendBufferSize(client, 4096);
  Socket_SetReceiveBufferSize(connection.server->get(), 4096);
  ASSERT_TRUE(Socket_SetBlocking(client, false));
  std::string chunk(65536, 'w');
  bool sawZero = false;
  for (int attempt = 0; attempt < 10000 && !sawZero; ++attempt) {
    int32_t count = -1;
    // In non-blocking mode a write into a full buffer still succeeds, but reports zero bytes
    // taken.
    ASSERT_TRUE(Socket_Write(client, chunk.data(), static_cast<int32_t>(chunk.size()), &count));
    sawZero = count == 0;
  }
  EXPECT_TRUE(sawZero);
  // A full buffer is not recorded as an error.
  EXPECT_EQ(Socket_GetLastError(client), 0);
}

TEST_F(SocketTest, ARefusedConnectionFailsWithTheSystemError) {
  SocketHandle placeholder;
  ASSERT_TRUE(Socket_Open(placeholder.get(), kSocketProtocolTCP));
  ASSERT_TRUE(Socket_Bind(placeholder.get(), kLoopback, 0));
  uint32_t address = 0;
  int32_t port = 0;
  ASSERT_TRUE(Socket_GetLocalIP(placeholder.get(), &address, &port));
  // Closing after the bind frees a port the system just handed out, so a connect to it meets no
  // listener and is refused.
  Socket_Close(placeholder.get());  // the port is free and nothing listens there
  SocketHandle client;
  ASSERT_TRUE(Socket_Open(client.get(), kSocketProtocolTCP));
  // The connect time-out is the second value; 5000 is far more than a refusal on the loopback
  // needs.
  Socket_SetTimeout(client.get(), 300000, 5000, 0);
  EXPECT_FALSE(Socket_Connect(client.get(), kLoopback, port));
  EXPECT_EQ(Socket_GetLastError(client.get()), kErrno + ECONNREFUSED);
  EXPECT_EQ(fcntl(client.descriptor(), F_GETFL) & O_NONBLOCK, 0) << "blocking again";
}

TEST_F(SocketTest, ConnectTimesOutAndCanBeCancelled) {
  // A listener whose queue is full drops new connection requests, so a connect waits.
  SocketHandle listener;
  int32_t port = OpenListener(listener.get(), 1);
  // The clients are kept alive so their pending connections keep occupying the listener's queue.
  std::vector<std::unique_ptr<SocketHandle>> clients;
  fstest::LogCapture log;
  bool timedOut = false;
  // Up to eight connects are tried until one does not complete; with a queue of 1, Linux drops
  // further requests instead of refusing them, so that connect waits out its 300 time-out.
  for (int attempt = 0; attempt < 8 && !timedOut; ++attempt) {
    clients.push_back(std::make_unique<SocketHandle>());
    void* client = clients.back()->get();
    ASSERT_TRUE(Socket_Open(client, kSocketProtocolTCP));
    Socket_SetTimeout(client, 300000, 300, 0);
    if (!Socket_Connect(client, kLoopback, port)) {
      EXPECT_EQ(Socket_GetLastError(client), kSocketErrorTimeout);
      timedOut = true;
    }
  }
  ASSERT_TRUE(timedOut);
  // The loop stops at the first time-out, so the log line appears exactly once.
  EXPECT_EQ(log.Count("ERROR - Socket connect timeout (300)"), 1);
  SocketHandle waiting;
  ASSERT_TRUE(Socket_Open(waiting.get(), kSocketProtocolTCP));
  // A 20000 connect time-out against the still full queue means only the cancel ends this connect.
  Socket_SetTimeout(waiting.get(), 300000, 20000, 0);
  {
    CancelLater cancel(waiting.get());
    EXPECT_FALSE(Socket_Connect(waiting.get(), kLoopback, port));
  }
  EXPECT_EQ(Socket_GetLastError(waiting.get()), 0);
  EXPECT_EQ(log.Count("ERROR - Socket connect cancelled"), 1);
}

TEST_F(SocketTest, ANonBlockingConnectReturnsAtOnce) {
  SocketHandle listener;
  int32_t port = OpenListener(listener.get());
  SocketHandle client;
  ASSERT_TRUE(Socket_Open(client.get(), kSocketProtocolTCP));
  ASSERT_TRUE(Socket_SetBlocking(client.get(), false));
  // A non-blocking connect succeeds at once while the handshake goes on, and leaves the descriptor
  // non-blocking.
  ASSERT_TRUE(Socket_Connect(client.get(), kLoopback, port));
  EXPECT_NE(fcntl(client.descriptor(), F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
  SelectHandle writable;
  ASSERT_TRUE(SocketSelect_Add(writable.get(), client.get()));
  int32_t count = 0;
  // Passed as the second set, the socket is watched for writability, which a finished connect
  // brings; 5000 bounds the wait.
  ASSERT_TRUE(SocketSelect_Wait(nullptr, writable.get(), nullptr, nullptr, 5000, &count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(SocketSelect_IsSet(writable.get(), client.get()));
}

TEST_F(SocketTest, AcceptWaitsUntilCancelled) {
  SocketHandle listener;
  OpenListener(listener.get());
  fstest::LogCapture log;
  // Seeded with a non-null value so the check below sees the failed accept write nullptr.
  void* incoming = reinterpret_cast<void*>(1);
  {
    CancelLater cancel(listener.get());
    EXPECT_FALSE(Socket_Accept(listener.get(), &incoming));
  }
  EXPECT_EQ(incoming, nullptr);
  EXPECT_EQ(log.Count("DEBUG - Socket accept cancelled"), 1);
  EXPECT_EQ(fcntl(listener.descriptor(), F_GETFL) & O_NONBLOCK, 0) << "the listener's mode is restored";
}

TEST_F(SocketTest, DatagramsCarryTheirSender) {
  SocketHandle receiver, sender;
  ASSERT_TRUE(Socket_Open(receiver.get(), kSocketProtocolUDP));
  ASSERT_TRUE(Socket_Bind(receiver.get(), kLoopback, 0));
  uint32_t address = 0;
  int32_t port = 0;
  ASSERT_TRUE(Socket_GetLocalIP(receiver.get(), &address, &port));
  ASSERT_TRUE(Socket_Open(sender.get(), kSocketProtocolUDP));
  ASSERT_TRUE(Socket_Bind(sender.get(), kLoopback, 0));
  int32_t senderPort = 0;
  ASSERT_TRUE(Socket_GetLocalIP(sender.get(), &address, &senderPort));
  int32_t count = 0;
  // Sends four bytes to the receiver's port; the sender's own bound port is what the receiver
  // should report as source.
  ASSERT_TRUE(Socket_WriteIP(sender.get(), "ping", 4, kLoopback, port, &count));
  EXPECT_EQ(count, 4);
  Socket_SetTimeout(receiver.get(), 2000, 300000, 0);
  char buffer[16];
  uint32_t from = 0;
  int32_t fromPort = 0;
  // The peek reports the sender's port without taking the datagram off the queue.
  ASSERT_TRUE(Socket_PeekIP(receiver.get(), buffer, sizeof buffer, &count, &from, &fromPort));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "ping");
  EXPECT_EQ(fromPort, senderPort);
  int64_t read = -1;
  Socket_GetOverallUsage(receiver.get(), &read, nullptr);
  EXPECT_EQ(read, 0) << "a peek is not metered";
  ASSERT_TRUE(Socket_ReadIP(receiver.get(), buffer, sizeof buffer, &count, &from, &fromPort));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "ping") << "the peek left the datagram in place";
  EXPECT_EQ(from, kLoopback);
  EXPECT_EQ(fromPort, senderPort);
  // After a ReadIP the socket also remembers the sender as its peer.
  Socket_GetIP(receiver.get(), &from, &fromPort);
  EXPECT_EQ(fromPort, senderPort) << "the sender is stored";
  Socket_GetOverallUsage(receiver.get(), &read, nullptr);
  EXPECT_EQ(read, 4);

  // With nothing queued, a 100 wait times out with the time-out error and logs it.
  Socket_SetTimeout(receiver.get(), 100, 300000, 0);
  fstest::LogCapture log;
  EXPECT_FALSE(Socket_ReadIP(receiver.get(), buffer, sizeof buffer, &count, &from, &fromPort));
  EXPECT_EQ(Socket_GetLastError(receiver.get()), kSocketErrorTimeout);
  EXPECT_EQ(log.Count("DEBUG - Socket ReadIP timeout (100)"), 1);
  ASSERT_TRUE(Socket_SetBlocking(receiver.get(), false));
  // Non-blocking, an empty queue is not a failure: the read succeeds with a zero count.
  EXPECT_TRUE(Socket_ReadIP(receiver.get(), buffer, sizeof buffer, &count, &from, &fromPort));
  EXPECT_EQ(count, 0) << "nothing waiting without blocking";
}

TEST_F(SocketTest, MulticastOnTheLoopback) {
  uint32_t group = 0;
  ASSERT_EQ(inet_pton(AF_INET, "239.255.77.31", &group), 1);
  SocketHandle receiver, sender;
  ASSERT_TRUE(Socket_Open(receiver.get(), kSocketProtocolMulticast));
  ASSERT_TRUE(Socket_SetReuse(receiver.get(), true));
  // Bound to any address on a system-chosen port so datagrams sent to the group reach it once it
  // has joined.
  ASSERT_TRUE(Socket_Bind(receiver.get(), htonl(INADDR_ANY), 0));
  uint32_t address = 0;
  int32_t port = 0;
  ASSERT_TRUE(Socket_GetLocalIP(receiver.get(), &address, &port));
  // Joins the group on the loopback interface, the same interface the sender below sends through.
  ASSERT_TRUE(Socket_MulticastAdd(receiver.get(), kLoopback, group));
  ASSERT_TRUE(Socket_Open(sender.get(), kSocketProtocolMulticast));
  ASSERT_TRUE(Socket_MulticastSetInterface(sender.get(), kLoopback));
  // Loopback delivery must be on, or the sending host would not receive its own multicast.
  ASSERT_TRUE(Socket_MulticastSetLoopback(sender.get(), true));
  // One hop keeps the datagram on the local link; the system's time-to-live shows 1.
  ASSERT_TRUE(Socket_MulticastSetMaxHops(sender.get(), 1));
  EXPECT_EQ(IntOption(sender.descriptor(), IPPROTO_IP, IP_MULTICAST_TTL), 1);
  int32_t count = 0;
  ASSERT_TRUE(Socket_MulticastWrite(sender.get(), "group", 5, group, port, &count));
  EXPECT_EQ(count, 5);
  Socket_SetTimeout(receiver.get(), 2000, 300000, 0);
  char buffer[16];
  ASSERT_TRUE(Socket_MulticastRead(receiver.get(), buffer, sizeof buffer, &count, nullptr, nullptr));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "group");
  EXPECT_TRUE(Socket_MulticastRemove(receiver.get(), kLoopback, group));
  // Leaving a group the socket no longer belongs to fails, with EADDRNOTAVAIL from the system.
  EXPECT_FALSE(Socket_MulticastRemove(receiver.get(), kLoopback, group)) << "no longer a member";
  EXPECT_EQ(Socket_GetLastError(receiver.get()), kErrno + EADDRNOTAVAIL);
}

bool HasRawSocketCapability() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test; the rest after "CapEff:" is the effective capability
    // mask in hex, and the CAP_NET_RAW bit says whether raw sockets may be opened.
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> CAP_NET_RAW) & 1;
  }
  return false;
}

// Without the capability (a child that gave up root) opening a raw socket is refused with the
// system's error, and nothing is left open.
TEST(SocketDeathTest, RawSocketsAreRefusedWithoutTheCapability) {
  // Runs in a child process, so dropping the user id does not affect the rest of the run; exit 2
  // means the id could not be dropped, 1 means the open did not fail with EPERM.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) std::_Exit(2);
        TestCore_Init();
        SocketHandle raw;
        bool opened = Socket_Open(raw.get(), kSocketProtocolRaw);
        std::_Exit(!opened && Socket_GetLastError(raw.get()) == kErrno + EPERM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketTest, RawSocketsSendAPacketWithTheirOwnHeader) {
  SocketHandle receiver, raw;
  // Without root and the raw capability, only the refusal can be checked.
  if (geteuid() != 0 || !HasRawSocketCapability()) {
    // This process cannot open one: the refusal is what there is to see.
    EXPECT_FALSE(Socket_Open(raw.get(), kSocketProtocolRaw));
    EXPECT_EQ(Socket_GetLastError(raw.get()), kErrno + EPERM);
    return;
  }
  ASSERT_TRUE(Socket_Open(receiver.get(), kSocketProtocolUDP));
  ASSERT_TRUE(Socket_Bind(receiver.get(), kLoopback, 0));
  uint32_t address = 0;
  int32_t port = 0;
  ASSERT_TRUE(Socket_GetLocalIP(receiver.get(), &address, &port));
  ASSERT_TRUE(Socket_Open(raw.get(), kSocketProtocolRaw));
  EXPECT_EQ(IntOption(raw.descriptor(), SOL_SOCKET, SO_TYPE), SOCK_RAW);
  // IPv4 header (the system fills length, checksum and identification) and a UDP header without
  // checksum, from the made-up source port 4321.
  const std::string payload = "raw!";
  // 20 bytes of IPv4 header, 8 of UDP header and the four payload bytes, all zero unless set
  // below.
  std::vector<uint8_t> packet(20 + 8 + payload.size(), 0);
  // 0x45 is IPv4 with a header of five 32-bit words, the 20 bytes laid out here.
  packet[0] = 0x45;
  // Byte 8 is the time-to-live and byte 9 the carried protocol; bytes 12 and 16 take source and
  // destination, both the loopback in network order.
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  memcpy(&packet[12], &kLoopback, 4);
  memcpy(&packet[16], &kLoopback, 4);
  uint16_t sourcePort = htons(4321), targetPort = htons(static_cast<uint16_t>(port));
  // The UDP length covers its 8-byte header plus the payload: 8 + 4 = 12; the checksum bytes stay
  // zero, which IPv4 accepts as no checksum.
  uint16_t udpLength = htons(static_cast<uint16_t>(8 + payload.size()));
  memcpy(&packet[20], &sourcePort, 2);
  memcpy(&packet[22], &targetPort, 2);
  memcpy(&packet[24], &udpLength, 2);
  memcpy(&packet[28], payload.data(), payload.size());
  int32_t count = 0;
  // The destination is already in the header, so port 0 is passed; the receiver then sees the
  // made-up source port.
  ASSERT_TRUE(Socket_WriteIP(raw.get(), packet.data(), static_cast<int32_t>(packet.size()), kLoopback, 0, &count));
  EXPECT_EQ(count, static_cast<int32_t>(packet.size()));
  Socket_SetTimeout(receiver.get(), 2000, 300000, 0);
  char buffer[16];
  int32_t fromPort = 0;
  ASSERT_TRUE(Socket_ReadIP(receiver.get(), buffer, sizeof buffer, &count, nullptr, &fromPort));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), payload);
  EXPECT_EQ(fromPort, 4321);
}

// ---------------------------------------------------------------------------------------------
// Select sets
// ---------------------------------------------------------------------------------------------

TEST_F(SocketTest, SelectWaitsForTheReadyMembers) {
  Connection busy, idle;
  ASSERT_NO_FATAL_FAILURE(Connect(&busy));
  ASSERT_NO_FATAL_FAILURE(Connect(&idle));
  // A copy is taken before the first wait, because a wait drops the members that are not ready.
  SelectHandle readable, copy;
  SocketHandle closed;
  // A socket that was never opened cannot join a set.
  EXPECT_FALSE(SocketSelect_Add(readable.get(), closed.get())) << "a closed socket is refused";
  ASSERT_TRUE(SocketSelect_Add(readable.get(), busy.server->get()));
  ASSERT_TRUE(SocketSelect_Add(readable.get(), idle.server->get()));
  ASSERT_TRUE(SocketSelect_Copy(copy.get(), readable.get()));
  int32_t count = -1;
  // Nothing was sent yet, so a 50 wait ends with no ready member and empties the set.
  ASSERT_TRUE(SocketSelect_Wait(readable.get(), nullptr, nullptr, nullptr, 50, &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(SocketSelect_IsSet(readable.get(), busy.server->get())) << "not ready members are dropped";
  ASSERT_NO_FATAL_FAILURE(WriteAll(busy.client.get(), "x"));
  // Only the busy connection has data, so the copy keeps it and drops the idle one.
  ASSERT_TRUE(SocketSelect_Wait(copy.get(), nullptr, nullptr, nullptr, 5000, &count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(SocketSelect_IsSet(copy.get(), busy.server->get()));
  EXPECT_FALSE(SocketSelect_IsSet(copy.get(), idle.server->get()));
  EXPECT_TRUE(SocketSelect_Remove(copy.get(), busy.server->get()));
  EXPECT_FALSE(SocketSelect_IsSet(copy.get(), busy.server->get()));
  // With no set at all the wait returns at once despite the long time-out.
  ASSERT_TRUE(SocketSelect_Wait(nullptr, nullptr, nullptr, nullptr, 300000, &count)) << "no sets: at once";
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(SocketSelect_Add(readable.get(), idle.server->get()));
  bool cancel = true;
  // A cancel flag already true ends the wait at once with nothing ready, again emptying the set.
  ASSERT_TRUE(SocketSelect_Wait(readable.get(), nullptr, nullptr, &cancel, 300000, &count)) << "cancelled: at once";
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(SocketSelect_IsSet(readable.get(), idle.server->get()));
  EXPECT_GE(SocketSelect_GetMaxSockets(), 1024);
}

TEST_F(SocketTest, SelectPrefersSocketsWithPeekedData) {
  Connection peeked, idle;
  ASSERT_NO_FATAL_FAILURE(Connect(&peeked));
  ASSERT_NO_FATAL_FAILURE(Connect(&idle));
  ASSERT_NO_FATAL_FAILURE(WriteAll(peeked.client.get(), "p"));
  char buffer[4];
  int32_t count = 0;
  Socket_SetTimeout(peeked.server->get(), 5000, 300000, 0);
  // Peeking one byte moves it into the socket's own buffer, which the set treats as ready data.
  ASSERT_TRUE(Socket_Peek(peeked.server->get(), buffer, 1, &count));
  ASSERT_EQ(count, 1);
  SelectHandle readable;
  ASSERT_TRUE(SocketSelect_Add(readable.get(), idle.server->get()));
  // Adding a socket holding peeked data clears the members added before it, so idle is gone.
  ASSERT_TRUE(SocketSelect_Add(readable.get(), peeked.server->get()));
  EXPECT_FALSE(SocketSelect_IsSet(readable.get(), idle.server->get())) << "emptied by the first peeked socket";
  // Once a peeked socket is in the set, further sockets are refused.
  EXPECT_FALSE(SocketSelect_Add(readable.get(), idle.server->get()));
  ASSERT_TRUE(SocketSelect_Wait(readable.get(), nullptr, nullptr, nullptr, 300000, &count));
  // Returns at once with a count of 1 despite the 300000 time-out.
  EXPECT_EQ(count, 1) << "peeked data is ready without asking the system";
  EXPECT_TRUE(SocketSelect_IsSet(readable.get(), peeked.server->get()));
}

// ---------------------------------------------------------------------------------------------
// Descriptors above the classic select limit
// ---------------------------------------------------------------------------------------------

// Raises the open-file limit and fills the descriptors below `floor`, so the next ones opened lie
// above it; undone by the destructor.
class HighDescriptors {
 public:
  explicit HighDescriptors(int floor) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit raised = saved_;
    // Root (as in CI) may raise the hard limit too.
    const rlim_t wanted = static_cast<rlim_t>(floor) * 2;
    // Only root may raise the hard limit, and only when it is finite and below the wish.
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < wanted && geteuid() == 0) raised.rlim_max = wanted;
    raised.rlim_cur = std::min<rlim_t>(raised.rlim_max, wanted);
    // At least 64 descriptors above the floor must remain usable; for 1100 the limit must reach
    // 1164, or the helper gives up without filling.
    if (raised.rlim_cur < static_cast<rlim_t>(floor) + 64 || setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    raised_ = true;
    for (;;) {
      // Opening until a descriptor at or above the floor appears occupies every lower number, so
      // the next descriptor the system hands out, always the lowest free one, lies above the
      // floor.
      int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (filler < 0) return;
      fillers_.push_back(filler);
      if (filler >= floor) break;
    }
    ready_ = true;
  }
  ~HighDescriptors() {
    // Closing the fillers frees the low numbers again but leaves descriptors opened meanwhile
    // where they are.
    for (int filler : fillers_) close(filler);
    if (raised_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  HighDescriptors(const HighDescriptors&) = delete;
  HighDescriptors& operator=(const HighDescriptors&) = delete;
  bool ready() const { return ready_; }

 private:
  rlimit saved_{};
  bool raised_ = false;
  bool ready_ = false;
  std::vector<int> fillers_;
};

TEST_F(SocketTest, DescriptorsAbove1024Work) {
  Connection connection;
  core::ScopedSocket first, second;
  {
    // Everything created inside this scope gets descriptors above 1100; afterwards the fillers
    // close and the limit returns to its saved value.
    HighDescriptors high(1100);
    ASSERT_TRUE(high.ready()) << "the open-file limit could not be raised above 1164";
    ASSERT_NO_FATAL_FAILURE(Connect(&connection));
    ASSERT_TRUE(core::Socket::CreateSocketPair(&first, &second));
  }
  void* server = connection.server->get();
  ASSERT_GE(connection.server->descriptor(), 1024);
  ASSERT_GE(connection.client.descriptor(), 1024);
  ASSERT_GE(first.get(), 1024);
  Socket_SetTimeout(server, 100, 300000, 0);
  char buffer[8];
  int32_t count = 0;
  // A read that waits on a descriptor above the classic 1024 select limit must still time out
  // properly.
  EXPECT_FALSE(Socket_Read(server, buffer, sizeof buffer, &count));
  EXPECT_EQ(Socket_GetLastError(server), kSocketErrorTimeout) << "the wait ran and timed out";
  SelectHandle readable;
  ASSERT_TRUE(SocketSelect_Add(readable.get(), server));
  // A plain descriptor joins the set alongside the socket object.
  ASSERT_TRUE(SocketSelect_AddLowLevelHandle(readable.get(), second.get()));
  ASSERT_NO_FATAL_FAILURE(WriteAll(connection.client.get(), "high"));
  ASSERT_EQ(write(first.get(), "w", 1), 1);
  count = 0;
  // The set loses not-ready members on each wait, so every attempt waits on a fresh copy until
  // both are ready, for at most ten tries of 2000 each.
  for (int attempt = 0; attempt < 10 && count < 2; ++attempt) {
    SelectHandle again;
    SocketSelect_Copy(again.get(), readable.get());
    ASSERT_TRUE(SocketSelect_Wait(again.get(), nullptr, nullptr, nullptr, 2000, &count));
  }
  EXPECT_EQ(count, 2);
  Socket_SetTimeout(server, 2000, 300000, 0);
  EXPECT_EQ(ReadExactly(server, 4), "high");
}

// ---------------------------------------------------------------------------------------------
// Socket pairs and their holders
// ---------------------------------------------------------------------------------------------

TEST_F(SocketTest, ASocketPairIsConnectedAndOwned) {
  int firstDescriptor = -1;
  {
    core::ScopedSocket first, second;
    ASSERT_TRUE(core::Socket::CreateSocketPair(&first, &second));
    ASSERT_TRUE(first.is_valid() && second.is_valid());
    // Both ends of a pair are close-on-exec.
    EXPECT_NE(fcntl(first.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(second.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(first.get(), "wake", 4), 4);
    char buffer[8] = {};
    ASSERT_EQ(read(second.get(), buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "wake");
    ASSERT_EQ(write(second.get(), "up", 2), 2) << "both ways";
    ASSERT_EQ(read(first.get(), buffer, sizeof buffer), 2);
    firstDescriptor = first.get();
    // Releasing hands the descriptor out and leaves the holder empty, so only the new holder will
    // close it.
    int released = second.release();
    EXPECT_FALSE(second.is_valid());
    core::ScopedSocket adopted(released);
    adopted.reset();
    EXPECT_EQ(fcntl(released, F_GETFD), -1) << "reset closes";
  }
  // Leaving the scope closed the first end through its holder.
  EXPECT_EQ(fcntl(firstDescriptor, F_GETFD), -1) << "the holder closed its descriptor";
}

TEST(SocketDeathTest, SelfResetOfAHolderAborts) {
  TestCore_Init();
  auto resetToItself = [] {
    core::ScopedSocket first, second;
    core::Socket::CreateSocketPair(&first, &second);
    // Resetting a holder to the descriptor it already owns trips the assertion instead of closing
    // the value it would then keep.
    first.reset(first.get());
  };
  EXPECT_DEATH(resetToItself(),
      "Assertion failed \\(data_ == Traits::InvalidValue\\(\\) \\|\\| data_ != value\\) Self-reset is not allowed");
}

TEST(SocketDeathTest, MisuseAborts) {
  TestCore_Init();
  EXPECT_DEATH(Socket_Open(nullptr, kSocketProtocolTCP), "Pointer is NULL");
  void* set = nullptr;
  SocketSelect_Create(&set);
  // A select set passed where a socket belongs, and a socket where a set belongs, both abort on
  // the class check.
  EXPECT_DEATH(Socket_Open(set, kSocketProtocolTCP), "Class mismatch pointer");
  SocketHandle socket;
  EXPECT_DEATH(SocketSelect_Clear(socket.get()), "Class mismatch pointer");
  // The death test ran in a child process, so the set still exists here and is released.
  SocketSelect_Release(&set);
}

// ---------------------------------------------------------------------------------------------
// Names and numbers
// ---------------------------------------------------------------------------------------------

TEST_F(SocketTest, MachinesByNameUrlAndAddress) {
  SocketHost host{};
  // A dotted address resolves to itself, and the name kept is the text given.
  ASSERT_TRUE(Socket_GetMachineByName(&host, "127.0.0.1"));
  EXPECT_EQ(host.address, kLoopback);
  EXPECT_STREQ(host.name, "127.0.0.1");
  ASSERT_TRUE(Socket_GetMachineByName(&host, "localhost"));
  EXPECT_EQ(host.address, kLoopback);
  // The .invalid domain never resolves; the failure also zeroes the address.
  EXPECT_FALSE(Socket_GetMachineByName(&host, "no-such-host.invalid"));
  EXPECT_EQ(host.address, 0u);
  char machine[256] = "";
  gethostname(machine, sizeof machine - 1);
  // An empty name stands for the local machine, so its name must be the system's host name.
  Socket_GetMachineByName(&host, "");
  EXPECT_STREQ(host.name, machine) << "an empty name is the local machine";

  // The port comes from the URL; without one it follows from the scheme, 443 for https.
  ASSERT_TRUE(Socket_GetMachineByURL(&host, "http://127.0.0.1:8080/path"));
  EXPECT_EQ(host.address, kLoopback);
  EXPECT_EQ(host.port, 8080);
  ASSERT_TRUE(Socket_GetMachineByURL(&host, "https://localhost/"));
  EXPECT_EQ(host.address, kLoopback);
  EXPECT_EQ(host.port, 443);

  ASSERT_TRUE(Socket_GetMachineByIP(&host, kLoopback));
  EXPECT_GT(strlen(host.name), 0u);
  EXPECT_EQ(host.address, kLoopback);

  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(&connection));
  // The remote machine of a connected client is the listener's address and port.
  ASSERT_TRUE(Socket_GetRemoteMachine(connection.client.get(), &host));
  EXPECT_EQ(host.address, kLoopback);
  EXPECT_EQ(host.port, connection.port);
}

TEST_F(SocketTest, IsInNetCases) {
  struct Case {
    const char* address;
    const char* network;
    const char* mask;
    bool inside;
  };
  // An address is inside when it and the network agree on all bits the mask keeps: a zero mask
  // keeps none and takes every address, while text that does not parse as an address on either
  // side answers false.
  constexpr Case kCases[] = {
      {"10.1.2.3", "10.1.0.0", "255.255.0.0", true},
      {"10.2.2.3", "10.1.0.0", "255.255.0.0", false},
      {"10.1.2.3", "10.1.2.3", "255.255.255.255", true},
      {"192.168.1.9", "0.0.0.0", "0.0.0.0", true},
      {"10.1.2", "10.1.0.0", "255.255.0.0", false},
      {"not an address", "10.1.0.0", "255.255.0.0", false},
      {"10.1.2.3", "10.1.x.0", "255.255.0.0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.network + " " + c.mask);
    EXPECT_EQ(Socket_IsInNet(c.address, c.network, c.mask), c.inside);
  }
}

TEST_F(SocketTest, PortNames) {
  char name[32] = "x";
  // Port names come from the system's service table for the protocol's name.
  EXPECT_TRUE(Socket_GetPortName(kSocketProtocolTCP, 443, name, sizeof name));
  EXPECT_STREQ(name, "https");
  EXPECT_TRUE(Socket_GetPortName(kSocketProtocolTCP, 80, name, sizeof name));
  EXPECT_STREQ(name, "http");
  // The raw protocol has no service table, so the lookup fails and leaves an empty name.
  EXPECT_FALSE(Socket_GetPortName(kSocketProtocolRaw, 443, name, sizeof name)) << "no service table for \"unk\"";
  EXPECT_STREQ(name, "");
  // Port 0 has no name.
  EXPECT_FALSE(Socket_GetPortName(kSocketProtocolUDP, 0, name, sizeof name));
}

TEST_F(SocketTest, ByteOrderConversions) {
  EXPECT_EQ(Socket_ConvertHostToNetwork16(0x1234), htons(0x1234));
  EXPECT_EQ(Socket_ConvertNetworkToHost16(htons(0x1234)), 0x1234);
  EXPECT_EQ(Socket_ConvertHostToNetwork32(0x12345678u), htonl(0x12345678u));
  EXPECT_EQ(Socket_ConvertNetworkToHost32(htonl(0x12345678u)), 0x12345678u);
  uint64_t value = 0x0102030405060708ull;
  uint8_t bytes[8];
  uint64_t network = Socket_ConvertHostToNetwork64(value);
  memcpy(bytes, &network, sizeof bytes);
  // The 64-bit conversion puts the most significant byte first in memory, whatever the host's byte
  // order.
  EXPECT_EQ(TestHex(std::string_view(reinterpret_cast<char*>(bytes), 8)), "0102030405060708");
  EXPECT_EQ(Socket_ConvertNetworkToHost64(network), value);
  uint32_t address = 0;
  ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &address), 1);
  EXPECT_EQ(Socket_IPToEval(address), 0x0A010203u);
  EXPECT_EQ(Socket_EvalToIP(0x0A010203u), address);
}

}  // namespace
