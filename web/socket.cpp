// Sockets: the machine's network identity and its expander keys.
#include "web/socket.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/core.h"
#include "core/str.h"

namespace {

constexpr int32_t kMachineNameSize = 120;

struct IntranetAdapter {
  bool listRead = false;
  uint32_t address = 0;  // network order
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
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (!IsIntranetInterface(entry)) continue;
    adapter.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    chosenName = entry->ifa_name;
  }
  if (chosenName != nullptr) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
      if (strcmp(entry->ifa_name, chosenName) != 0) continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      memcpy(adapter.hardware, link->sll_addr, std::min<size_t>(link->sll_halen, sizeof adapter.hardware));
      break;
    }
  }
  freeifaddrs(list);
  return adapter;
}

}  // namespace

bool Socket_Init() {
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

bool Socket_GetLocalMachineName(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) {
    buffer[0] = 0;
    return false;
  }
  String_CopyLength(buffer, name, size);
  return true;
}

bool Socket_GetIntranetIP(uint32_t* address) {
  Debug_CheckPointer(address);
  IntranetAdapter adapter = FindIntranetAdapter();
  *address = adapter.address;
  return adapter.listRead;
}

bool Socket_GetMACAddress(uint8_t* address, int32_t size) {
  Debug_CheckPointer(address);
  if (size != 6) return false;
  IntranetAdapter adapter = FindIntranetAdapter();
  memcpy(address, adapter.hardware, 6);
  return adapter.listRead;
}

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
    Socket_GetLocalMachineName(output, std::min(size, kMachineNameSize));
    return true;
  }
  return false;
}
