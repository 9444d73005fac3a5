// RFC 3284's address cache. Every address it gives out has been checked against here in 64-bit
// arithmetic, so the decoder only has to place it in the source or in the target it has written.
#include "core/vcdiffaddrcache.h"

#include <array>

#include "core/core.h"
#include "core/str.h"
#include "core/vcdiff-internal.h"

namespace {

// 3 same blocks of 256 slots each, so 768 slots indexed by address mod 768.
constexpr int32_t kSameCacheLength = kAddressCacheSameSize * 256;

// nearCache is a ring whose next write goes to nextSlot (0..3). sameCache holds one address per
// residue mod 768. addresses is the window's borrowed addresses section.
struct AddressCacheStruct {
  ClassHeader header;
  std::array<uint64_t, kAddressCacheNearSize> nearCache;
  int32_t nextSlot;
  std::array<uint64_t, kSameCacheLength> sameCache;
  VCDiffSection addresses;
};

AddressCacheStruct* AddressCache_Self(void* handle) {
  return Class_CheckTagAs<AddressCacheStruct>(handle, kAddressCacheTag, __FILE__, __LINE__);
}

// Example: address 1000 goes into the current near slot and into same slot 1000 % 768 = 232. With
// 4 slots, nextSlot wraps 3 → 0.
void Remember(AddressCacheStruct* self, uint64_t address) {
  self->nearCache[static_cast<size_t>(self->nextSlot)] = address;
  self->nextSlot = (self->nextSlot + 1) % kAddressCacheNearSize;
  self->sameCache[static_cast<size_t>(address % kSameCacheLength)] = address;
}

// The address a mode names before the check against here; false when the section runs out.
bool ReadAddress(AddressCacheStruct* self, uint64_t here, int32_t mode, uint64_t* address) {
  // Same modes read one byte that picks a slot inside that mode's block of 256. Mode 7 with byte 5
  // gives index 256 + 5 = 261, and a byte of at most 255 keeps the index below 768.
  if (mode >= kAddressCacheModeFirstSame) {
    uint8_t slot = 0;
    if (!VCDiffSection_ReadByte(&self->addresses, &slot)) return false;
    *address = self->sameCache[static_cast<size_t>((mode - kAddressCacheModeFirstSame) * 256 + slot)];
    return true;
  }
  uint64_t value = 0;
  if (!VCDiffSection_ReadInteger64(&self->addresses, &value)) return false;
  if (mode == kAddressCacheModeSelf) {
    *address = value;
  } else if (mode == kAddressCacheModeHere) {
    // Here mode counts backwards from here: here 100 and value 30 give 70.
    if (value > here) return false;  // would lie before the start of the address space
    *address = here - value;
  } else {
    // Near modes add the value to a remembered address; the check rejects sums that would wrap
    // past 2^64.
    uint64_t base = self->nearCache[static_cast<size_t>(mode - kAddressCacheModeFirstNear)];
    if (value > UINT64_MAX - base) return false;
    *address = base + value;
  }
  return true;
}

}  // namespace

bool AddressCache_Create(void** cache) {
  Debug_CheckPointer(cache);
  AddressCacheStruct* self =
      Class_Create(AddressCacheStruct, kAddressCacheTag, AddressCache_Delete, kClassCreateInstanceId);
  *cache = self;
  return true;
}

bool AddressCache_Delete(void** cache) {
  Debug_CheckPointer(cache);
  AddressCacheStruct* self = AddressCache_Self(*cache);
  Class_Destroy(self);
  *cache = nullptr;
  return true;
}

CLASS_REFCOUNT_DEFINE(AddressCache, void*, AddressCache_Self);

bool AddressCache_DefaultLastMode(void* cache, int32_t* mode) {
  AddressCache_Self(cache);
  Debug_CheckPointer(mode);
  *mode = kAddressCacheLastMode;
  return true;
}

bool AddressCache_Reset(void* cache, const void* section, int32_t length) {
  AddressCacheStruct* self = AddressCache_Self(cache);
  // An empty section may be null only when its length is 0; anything else aborts.
  if (length < 0 || (section == nullptr && length > 0)) Debug_Abort("Invalid address section (%d)", length);
  self->nearCache.fill(0);
  self->sameCache.fill(0);
  self->nextSlot = 0;
  self->addresses = {static_cast<const uint8_t*>(section), static_cast<uint32_t>(length), 0};
  return true;
}

bool AddressCache_Decode(void* cache, uint64_t here, int32_t mode, uint64_t* address) {
  AddressCacheStruct* self = AddressCache_Self(cache);
  Debug_CheckPointer(address);
  *address = 0;
  // Out-of-range modes are rejected before any byte is read, so the section position is unchanged.
  if (mode < 0 || mode > kAddressCacheLastMode) return false;
  uint64_t decoded = 0;
  // Self addresses are also bound by the check against here. A rejected address is not remembered,
  // but the bytes read for it stay consumed.
  if (!ReadAddress(self, here, mode, &decoded) || decoded >= here) return false;
  Remember(self, decoded);
  *address = decoded;
  return true;
}

bool AddressCache_Update(void* cache, uint64_t address) {
  // Records the address as given, with no check against here.
  Remember(AddressCache_Self(cache), address);
  return true;
}

bool AddressCache_GetRemaining(void* cache, int32_t* count) {
  AddressCacheStruct* self = AddressCache_Self(cache);
  Debug_CheckPointer(count);
  *count = static_cast<int32_t>(self->addresses.Remaining());
  return true;
}
