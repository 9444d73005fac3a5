// Sockets: the module's start-up line and the machine's network identity (its intranet address,
// hardware address and name), offered to the macro expander as keys.
#pragma once

#include <cstdint>

// Logs "Intranet IP: %ipv4" and "Machine Name: %s" and installs Socket_ExpandKey in the core's
// expander table.
bool Socket_Init();
bool Socket_Remove();

// The host name, at most size - 1 bytes.
bool Socket_GetLocalMachineName(char* buffer, int32_t size);
// The IPv4 address (network order, as it sits in memory) of the last interface that is up, not a
// loopback, has an address outside 127.0.0.0/8 and a broadcast or peer address; 0 when none
// qualifies. False when the interface list cannot be read.
bool Socket_GetIntranetIP(uint32_t* address);
// The hardware address of that interface into a buffer of exactly 6 bytes (zeros when none).
bool Socket_GetMACAddress(uint8_t* address, int32_t size);

// Expander keys IntranetIP, MACAddress and MachineName (names without regard to case).
bool Socket_ExpandKey(void* user, const char* name, const char* argument, char* output, int32_t size);
