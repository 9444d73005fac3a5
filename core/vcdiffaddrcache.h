// The address cache of VCDIFF COPY instructions (RFC 3284 section 5.3): a near cache of the last
// four addresses and a same cache of 768 addresses by value, over a window's addresses section.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kAddressCacheTag = 0x7A41C2B9;

constexpr int32_t kAddressCacheNearSize = 4;
constexpr int32_t kAddressCacheSameSize = 3;
// Modes: 0 self, 1 here, 2..5 near, 6..8 same.
constexpr int32_t kAddressCacheModeSelf = 0;
constexpr int32_t kAddressCacheModeHere = 1;
constexpr int32_t kAddressCacheModeFirstNear = 2;
constexpr int32_t kAddressCacheModeFirstSame = kAddressCacheModeFirstNear + kAddressCacheNearSize;
constexpr int32_t kAddressCacheLastMode = kAddressCacheModeFirstSame + kAddressCacheSameSize - 1;

// Life cycle: a new cache has RFC 3284's sizes, zeroed caches and an empty addresses section.
bool AddressCache_Create(void** cache);
bool AddressCache_Delete(void** cache);
void* AddressCache_AddRef(void* cache);
int32_t AddressCache_Release(void** cache);
bool AddressCache_GetInstanceId(void* cache, char* text, int32_t capacity);

// The highest address mode: 8.
bool AddressCache_DefaultLastMode(void* cache, int32_t* mode);
// Starts a window: caches zeroed, next near slot 0, the addresses section (borrowed) unread.
bool AddressCache_Reset(void* cache, const void* section, int32_t length);
// Decodes the address of a COPY at here (its position in the source-and-target address space)
// and records it in the caches. False, with *address 0, for a mode beyond 8, a read past the
// section, and for every address that is not below here (RFC 3284: a COPY only refers to bytes
// that come before it).
bool AddressCache_Decode(void* cache, uint64_t here, int32_t mode, uint64_t* address);
// Records an address: near[next slot], then the slot moves on; same[address mod 768].
bool AddressCache_Update(void* cache, uint64_t address);
// How many bytes of the addresses section are still unread.
bool AddressCache_GetRemaining(void* cache, int32_t* count);
