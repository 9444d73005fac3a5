// The machine's network identity: intranet address, hardware address and name, and their keys.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "core/core.h"
#include "core/str.h"
#include "tests/core/test-support.h"
#include "web/socket.h"

namespace {

std::string Expand(const char* text) {
  char buffer[512];
  String_CopyLength(buffer, text, sizeof buffer);
  EXPECT_TRUE(String_Expand(buffer, sizeof buffer, nullptr, nullptr));
  return buffer;
}

// The name of the interface that carries this IPv4 address, from the system's own list.
std::string InterfaceOf(uint32_t address) {
  ifaddrs* list = nullptr;
  std::string name;
  if (getifaddrs(&list) != 0) return name;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address) name = entry->ifa_name;
  }
  freeifaddrs(list);
  return name;
}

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
  EXPECT_EQ(std::string(name), std::string(expected).substr(0, 119));
  EXPECT_EQ(Expand("{MachineName}"), std::string(expected).substr(0, 119));
  EXPECT_EQ(Expand("{machinename}"), Expand("{MachineName}")) << "keys without regard to case";
}

TEST_F(SocketKeysTest, IntranetAddressAndItsHardwareAddress) {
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
  EXPECT_NE(ntohl(address) >> 24, 127u) << "never a loopback address";
  std::string interface = InterfaceOf(address);
  ASSERT_FALSE(interface.empty());
  std::ifstream file("/sys/class/net/" + interface + "/address");
  std::string expected;
  std::getline(file, expected);
  std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
  EXPECT_EQ(std::string(mac), expected);
  EXPECT_FALSE(Socket_GetMACAddress(hardware, 4)) << "the buffer is exactly six bytes";
}

TEST_F(SocketKeysTest, OtherKeysAreNotHandled) {
  char output[16] = "x";
  EXPECT_FALSE(Socket_ExpandKey(nullptr, "Hostname", nullptr, output, sizeof output));
  EXPECT_EQ(Expand("{Hostname}"), "{Hostname}");
  Socket_Remove();
  EXPECT_EQ(Expand("{MachineName}"), "{MachineName}") << "without the web floor the key is not known";
}

}  // namespace
