// Digests over OpenSSL (MD5 and the SHA family) and zlib (CRC-32): the algorithm tables, the
// reusable Hash object, one-shot digests and the digest macros.
#include "core/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <span>
#include <string>

#include "core/core-class.h"
#include "core/core.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

// Each tag is stored in its object's first field and passed to the class check in the matching
// _Self helper; it is compared as a whole value and carries no other meaning here.
constexpr ClassTag kHashTag = 0x6A1B4C37;
constexpr ClassTag kCrcStateTag = 0x43524332;
constexpr ClassTag kDigestStateTag = 0x53484131;

// ---------------------------------------------------------------------------------------------
// CRC-32 state
// ---------------------------------------------------------------------------------------------

struct CrcState {
  ClassTag tag;
  // The running CRC-32. It starts at 0, which CRC_Update takes as the start of a fresh checksum.
  uint32_t crc;
};

// Every CRC entry point goes through this, so a context of another kind reaches the tag check
// before any field is read.
CrcState* CrcState_Self(void* context) {
  return static_cast<CrcState*>(Class_CheckBareTag(context, kCrcStateTag, __FILE__, __LINE__));
}

// Creating the state cannot fail here. A new state already holds the empty checksum, so Reset is
// not needed before the first Process.
bool CrcState_Create(void** context) {
  Debug_CheckPointer(context);
  *context = new CrcState{kCrcStateTag, 0};
  return true;
}

bool CrcState_Delete(void** context) {
  Debug_CheckPointer(context);
  // A null state counts as already deleted, so deleting twice through the same pointer is
  // harmless.
  if (*context == nullptr) return true;
  delete CrcState_Self(*context);
  *context = nullptr;
  return true;
}

bool CrcState_Reset(void* context) {
  CrcState_Self(context)->crc = 0;
  return true;
}

// A negative length is refused. A length of 0 leaves the CRC unchanged through CRC_Update.
bool CrcState_Process(void* context, const void* bytes, int32_t length) {
  CrcState* self = CrcState_Self(context);
  if (length < 0) return false;
  self->crc = CRC_Update(self->crc, bytes, length);
  return true;
}

// The CRC state is never finished, unlike the digest states. GetDigest can be called again and
// more bytes processed afterwards.
bool CrcState_GetDigest(void* context, void* out, int32_t capacity) {
  Debug_CheckPointer(out);
  uint32_t crc = CrcState_Self(context)->crc;
  // The result is written most significant byte first. For example, a CRC of 0x12345678 becomes
  // the bytes 12 34 56 78, whatever the host byte order.
  const uint8_t bigEndian[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  // A capacity below 4 keeps only the leading bytes: capacity 2 gives 12 34. Capacity 0 writes
  // nothing but still returns true.
  if (capacity > 0) memcpy(out, bigEndian, static_cast<size_t>(std::min(capacity, 4)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// MD5 and SHA states over OpenSSL EVP. MD5 has a fixed algorithm; the SHA family picks its
// variant by digest size. A finished state accepts no more bytes until it is reset.
// ---------------------------------------------------------------------------------------------

struct DigestState {
  ClassTag tag;
  // The OpenSSL context, owned by this state and freed in DigestState_Delete.
  EVP_MD_CTX* context;
  // Null for a SHA state until ShaState_SetHashSize picks a variant; Begin fails while it is null.
  const EVP_MD* algorithm;
  // Bytes GetDigest needs; 0 until an algorithm is known.
  int32_t digestSize;
  // True between a successful EVP_DigestInit_ex and the next GetDigest. Process and GetDigest both
  // refuse while it is false.
  bool running;
};

DigestState* DigestState_Self(void* context) {
  return static_cast<DigestState*>(Class_CheckBareTag(context, kDigestStateTag, __FILE__, __LINE__));
}

bool DigestState_Begin(DigestState* self) {
  // Re-initialising the EVP context discards any bytes already fed, so Begin serves both as the
  // first start and as Reset.
  self->running = self->algorithm != nullptr && EVP_DigestInit_ex(self->context, self->algorithm, nullptr) == 1;
  return self->running;
}

bool DigestState_CreateWith(void** context, const EVP_MD* algorithm) {
  Debug_CheckPointer(context);
  DigestState* self = new DigestState{kDigestStateTag, EVP_MD_CTX_new(), algorithm, 0, false};
  // MD5 is known at creation, so it starts at once. A SHA state stays stopped, with digestSize 0,
  // until its size is set.
  if (algorithm != nullptr) {
    self->digestSize = EVP_MD_get_size(algorithm);
    DigestState_Begin(self);
  }
  *context = self;
  return true;
}

// Frees the EVP context before the wrapper, since the wrapper holds the only pointer to it.
bool DigestState_Delete(void** context) {
  Debug_CheckPointer(context);
  if (*context == nullptr) return true;
  DigestState* self = DigestState_Self(*context);
  EVP_MD_CTX_free(self->context);
  delete self;
  *context = nullptr;
  return true;
}

bool DigestState_Reset(void* context) { return DigestState_Begin(DigestState_Self(context)); }

bool DigestState_Process(void* context, const void* bytes, int32_t length) {
  DigestState* self = DigestState_Self(context);
  // This also rejects bytes after GetDigest, until Reset starts a new digest.
  if (length < 0 || !self->running) return false;
  return EVP_DigestUpdate(self->context, bytes, static_cast<size_t>(length)) == 1;
}

bool DigestState_GetDigest(void* context, void* out, int32_t capacity) {
  Debug_CheckPointer(out);
  DigestState* self = DigestState_Self(context);
  // The output must hold the whole digest, for example 32 bytes for SHA-256. A shorter buffer
  // fails and leaves the state running.
  if (!self->running || capacity < self->digestSize) return false;
  // Cleared before finalising, so even a failed finalisation needs a Reset before the state can be
  // used again.
  self->running = false;
  return EVP_DigestFinal_ex(self->context, static_cast<unsigned char*>(out), nullptr) == 1;
}

bool Md5State_Create(void** context) { return DigestState_CreateWith(context, EVP_md5()); }

bool ShaState_Create(void** context) { return DigestState_CreateWith(context, nullptr); }

// The size picks the variant: 20 gives SHA-1, 32 SHA-256, 48 SHA-384 and 64 SHA-512. Setting a
// size restarts the digest.
bool ShaState_SetHashSize(void* context, int32_t size) {
  DigestState* self = DigestState_Self(context);
  switch (size) {
    case 20: self->algorithm = EVP_sha1(); break;
    case 32: self->algorithm = EVP_sha256(); break;
    case 48: self->algorithm = EVP_sha384(); break;
    case 64: self->algorithm = EVP_sha512(); break;
    default: Debug_Abort("Invalid SHA hash size");
  }
  self->digestSize = size;
  return DigestState_Begin(self);
}

// ---------------------------------------------------------------------------------------------
// The Hash object
// ---------------------------------------------------------------------------------------------

struct Hash {
  ClassHeader header;
  // The state made by the current interface's Create, or null when no interface is set.
  void* state;
  const HashInterfaceStruct* hashInterface;
};

Hash* Hash_Self(void* handle) { return Class_CheckTagAs<Hash>(handle, kHashTag, __FILE__, __LINE__); }

// Clearing the interface first frees the algorithm state through that interface's own Delete,
// before the object itself is destroyed.
bool Hash_DeleteInt(void** handle) {
  Hash* self = Hash_Self(*handle);
  Hash_SetInterface(self, nullptr);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Called before Create, so an incomplete table is caught before any of its functions are called.
void Hash_CheckInterface(const HashInterfaceStruct* hashInterface) {
  Debug_CheckPointer(hashInterface->Name);
  Debug_AssertText(hashInterface->DigestSize != 0, "hash_interface->DigestSize != 0",
                   "%s: DigestSize must not be zero", "Hash_SetInterface");
  Debug_CheckPointer(hashInterface->Create);
  Debug_CheckPointer(hashInterface->Delete);
  Debug_CheckPointer(hashInterface->Reset);
  Debug_CheckPointer(hashInterface->Process);
  Debug_CheckPointer(hashInterface->GetDigest);
}

// Guards the HASH_MAXSIZE stack buffers in Hash_GetString and Hash_QuickString against a table
// that declares a larger digest.
void Hash_CheckDigestSize(const HashInterfaceStruct* hashInterface) {
  Debug_AssertText(HASH_MAXSIZE >= hashInterface->DigestSize, "HASH_MAXSIZE >= hash_interface->DigestSize",
                   "Max hash digest size is too small");
}

// A one-shot state: made, sized and always freed.
class QuickState {
 public:
  // Holds a state for one computation. The destructor frees it on every return path, including
  // early failures.
  explicit QuickState(const HashInterfaceStruct* hashInterface) : interface_(hashInterface) {
    Debug_CheckPointer(hashInterface);
    Debug_CheckPointer(hashInterface->Create);
    Debug_CheckPointer(hashInterface->Delete);
    Debug_CheckPointer(hashInterface->Process);
    Debug_CheckPointer(hashInterface->GetDigest);
    interface_->Create(&state_);
    // Same sizing step as Hash_SetInterface. For example, SHA256_INTERFACE passes 32, so the state
    // runs SHA-256.
    if (interface_->SetHashSize != nullptr) interface_->SetHashSize(state_, interface_->DigestSize);
  }
  ~QuickState() { interface_->Delete(&state_); }
  QuickState(const QuickState&) = delete;
  QuickState& operator=(const QuickState&) = delete;
  bool Process(const void* bytes, int32_t length) { return interface_->Process(state_, bytes, length); }
  bool GetDigest(void* out, int32_t capacity) { return interface_->GetDigest(state_, out, capacity); }

 private:
  const HashInterfaceStruct* interface_;
  void* state_ = nullptr;
};

struct NamedInterface {
  const char* name;
  const HashInterfaceStruct* hashInterface;
};

// The order matters: Hash_InterfaceFromDigestSize and Hash_ExpandKey take the first matching
// entry.
const NamedInterface kInterfacesByName[] = {
    {"CRC", &CRC_INTERFACE},       {"MD5", &MD5_INTERFACE},       {"SHA1", &SHA1_INTERFACE},
    {"SHA256", &SHA256_INTERFACE}, {"SHA384", &SHA384_INTERFACE}, {"SHA512", &SHA512_INTERFACE},
};

// Several identifiers can name the same algorithm. They are matched exactly, with case
// significant, by Hash_InterfaceFromOid.
const NamedInterface kInterfacesByOid[] = {
    {"1.3.6.1.4.1.11591.14.1", &CRC_INTERFACE},
    {"1.2.840.113549.1.1.4", &MD5_INTERFACE},
    {"1.3.14.3.2.3", &MD5_INTERFACE},
    {"1.2.840.113549.2.5", &MD5_INTERFACE},
    {"1.2.840.113549.1.1.5", &SHA1_INTERFACE},
    {"1.2.840.10040.4.3", &SHA1_INTERFACE},
    {"1.3.14.3.2.29", &SHA1_INTERFACE},
    {"1.3.14.3.2.26", &SHA1_INTERFACE},
    {"1.2.840.10045.4.1", &SHA1_INTERFACE},
    {"1.2.840.113549.1.1.11", &SHA256_INTERFACE},
    {"2.16.840.1.101.3.4.2.1", &SHA256_INTERFACE},
    {"1.2.840.10045.4.3.2", &SHA256_INTERFACE},
    {"1.2.840.113549.1.1.12", &SHA384_INTERFACE},
    {"2.16.840.1.101.3.4.2.2", &SHA384_INTERFACE},
    {"1.2.840.10045.4.3.3", &SHA384_INTERFACE},
    {"1.2.840.113549.1.1.13", &SHA512_INTERFACE},
    {"2.16.840.1.101.3.4.2.3", &SHA512_INTERFACE},
    {"1.2.840.10045.4.3.4", &SHA512_INTERFACE},
};

// The interface listed under text; an unknown text leaves out untouched and logs the failure.
bool Hash_FindInterface(std::span<const NamedInterface> table, const char* text, bool ignoreCase,
                        const HashInterfaceStruct** out) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  for (const NamedInterface& entry : table) {
    // With ignoreCase, "sha256" finds the SHA256 entry. Without it, only an exact match counts.
    if (ignoreCase ? String_CompareWithoutCase(text, entry.name) : strcmp(text, entry.name) == 0) {
      *out = entry.hashInterface;
      return true;
    }
  }
  Log_Error("Unsupported hash algorithm %s", text);
  return false;
}

}  // namespace

const HashInterfaceStruct CRC_INTERFACE = {
    .Name = "CRC",
    .DigestSize = 4,
    .Create = CrcState_Create,
    .Delete = CrcState_Delete,
    .SetHashSize = nullptr,
    .Reset = CrcState_Reset,
    .Process = CrcState_Process,
    .GetDigest = CrcState_GetDigest,
};

const HashInterfaceStruct MD5_INTERFACE = {
    .Name = "MD5",
    .DigestSize = 16,
    .Create = Md5State_Create,
    .Delete = DigestState_Delete,
    .SetHashSize = nullptr,
    .Reset = DigestState_Reset,
    .Process = DigestState_Process,
    .GetDigest = DigestState_GetDigest,
};

#define TARNWELL_SHA_INTERFACE(name, size)  \
  {                                         \
    .Name = name,                           \
    .DigestSize = size,                     \
    .Create = ShaState_Create,              \
    .Delete = DigestState_Delete,           \
    .SetHashSize = ShaState_SetHashSize,    \
    .Reset = DigestState_Reset,             \
    .Process = DigestState_Process,         \
    .GetDigest = DigestState_GetDigest,     \
  }

const HashInterfaceStruct SHA1_INTERFACE = TARNWELL_SHA_INTERFACE("SHA1", 20);
const HashInterfaceStruct SHA256_INTERFACE = TARNWELL_SHA_INTERFACE("SHA256", 32);
const HashInterfaceStruct SHA384_INTERFACE = TARNWELL_SHA_INTERFACE("SHA384", 48);
const HashInterfaceStruct SHA512_INTERFACE = TARNWELL_SHA_INTERFACE("SHA512", 64);

uint32_t CRC_Update(uint32_t crc, const void* bytes, int32_t length) {
  Debug_CheckPointer(bytes);
  // A non-positive length returns crc unchanged, so a zero-length update is a no-op.
  if (length <= 0) return crc;
  return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}

bool Hash_InterfaceFromName(const char* name, const HashInterfaceStruct** out) {
  return Hash_FindInterface(kInterfacesByName, name, true, out);
}

bool Hash_InterfaceFromOid(const char* oid, const HashInterfaceStruct** out) {
  return Hash_FindInterface(kInterfacesByOid, oid, false, out);
}

// Each table has a distinct size, so this is a one-to-one lookup: 4 gives CRC, 16 MD5, 20 SHA-1,
// and so on. Any other size logs the failure and leaves out untouched.
bool Hash_InterfaceFromDigestSize(int32_t size, const HashInterfaceStruct** out) {
  Debug_CheckPointer(out);
  for (const NamedInterface& entry : kInterfacesByName) {
    if (entry.hashInterface->DigestSize == size) {
      *out = entry.hashInterface;
      return true;
    }
  }
  Log_Error("Unsupported hash digest size %d", size);
  return false;
}

// The new object has no interface. Process, Reset and GetDigest fail until Hash_SetInterface gives
// it one.
bool Hash_Create(void** hash) {
  Debug_CheckPointer(hash);
  *hash = Class_Create(Hash, kHashTag, Hash_DeleteInt, kClassCreatePlain);
  return true;
}

bool Hash_Delete(void** hash) {
  Debug_CheckPointer(hash);
  return Hash_DeleteInt(hash);
}

CLASS_REFCOUNT_DEFINE(Hash, void*, Hash_Self);

bool Hash_SetInterface(void* hash, const HashInterfaceStruct* hashInterface) {
  Hash* self = Hash_Self(hash);
  // Setting the interface already in use keeps the state and only restarts it.
  if (hashInterface != nullptr && hashInterface == self->hashInterface) {
    Hash_Reset(self);
    return true;
  }
  // The old state is freed by the interface that created it, since states of different algorithms
  // have different layouts.
  if (self->hashInterface != nullptr) self->hashInterface->Delete(&self->state);
  self->state = nullptr;
  self->hashInterface = hashInterface;
  if (hashInterface == nullptr) return true;
  Hash_CheckInterface(hashInterface);
  hashInterface->Create(&self->state);
  // CRC and MD5 have no SetHashSize. For SHA tables the size comes from the table, so one SHA
  // state type serves all four variants.
  if (hashInterface->SetHashSize != nullptr) hashInterface->SetHashSize(self->state, hashInterface->DigestSize);
  return true;
}

bool Hash_GetInterface(void* hash, const HashInterfaceStruct** out) {
  Hash* self = Hash_Self(hash);
  Debug_CheckPointer(out);
  *out = self->hashInterface;
  return true;
}

// Returns 0 when no interface is set, which doubles as the "no algorithm" answer.
int32_t Hash_GetDigestSize(void* hash) {
  Hash* self = Hash_Self(hash);
  return self->hashInterface != nullptr ? self->hashInterface->DigestSize : 0;
}

bool Hash_Reset(void* hash) {
  Hash* self = Hash_Self(hash);
  return self->hashInterface != nullptr && self->hashInterface->Reset(self->state);
}

// processed stays untouched on failure, for example with no interface, a negative length, or a
// finished SHA or MD5 state.
bool Hash_Process(void* hash, const void* bytes, int32_t length, int32_t* processed) {
  Hash* self = Hash_Self(hash);
  Debug_CheckPointer(bytes);
  if (self->hashInterface == nullptr) return false;
  if (!self->hashInterface->Process(self->state, bytes, length)) return false;
  if (processed != nullptr) *processed = length;
  return true;
}

bool Hash_GetDigest(void* hash, void* out, int32_t capacity) {
  Hash* self = Hash_Self(hash);
  Debug_CheckPointer(out);
  return self->hashInterface != nullptr && self->hashInterface->GetDigest(self->state, out, capacity);
}

// For MD5 and SHA this finishes the digest, so a second call fails until Hash_Reset. CRC can be
// read repeatedly.
bool Hash_GetString(void* hash, char* text, int32_t capacity) {
  Hash* self = Hash_Self(hash);
  Debug_CheckPointer(text);
  // Clearing first leaves an empty string on every failure path that follows, as long as capacity
  // allows one byte.
  if (capacity > 0) text[0] = 0;
  if (self->hashInterface == nullptr) return false;
  Hash_CheckDigestSize(self->hashInterface);
  uint8_t digest[HASH_MAXSIZE];
  // The capacity passed is exactly DigestSize, which the digest states accept and the CRC state
  // fills completely.
  if (!self->hashInterface->GetDigest(self->state, digest, self->hashInterface->DigestSize)) return false;
  return Hash_ConvertDigestToString(digest, self->hashInterface->DigestSize, text, capacity);
}

bool Hash_QuickDigest(const HashInterfaceStruct* hashInterface, const void* bytes, int32_t length, void* digest,
                      int32_t capacity) {
  Debug_CheckPointer(bytes);
  Debug_CheckPointer(digest);
  // The caller's capacity goes straight to GetDigest: MD5 and SHA fail on a short buffer, while
  // CRC truncates.
  QuickState state(hashInterface);
  return state.Process(bytes, length) && state.GetDigest(digest, capacity);
}

bool Hash_QuickDigest2(const HashInterfaceStruct* hashInterface, const char* text, int32_t length,
                       bool caseSensitive, void* digest, int32_t capacity) {
  // Case-sensitive input is hashed as given, and its length check is left to Process.
  if (caseSensitive) return Hash_QuickDigest(hashInterface, text, length, digest, capacity);
  Debug_CheckPointer(text);
  Debug_CheckPointer(digest);
  QuickState state(hashInterface);
  // The state is built first so the destructor still runs. Non-positive lengths fail here without
  // a digest, unlike the case-sensitive path.
  if (length <= 0) return false;
  char upper[1024];
  bool processed = false;
  // Upper-cases through a fixed buffer in chunks of 1024 bytes. For example, 2500 bytes are fed as
  // 1024, 1024 and 452.
  for (int32_t offset = 0; offset < length; offset += static_cast<int32_t>(sizeof(upper))) {
    int32_t chunk = std::min(length - offset, static_cast<int32_t>(sizeof(upper)));
    for (int32_t index = 0; index < chunk; index++) {
      upper[index] = static_cast<char>(toupper(static_cast<unsigned char>(text[offset + index])));
    }
    processed = state.Process(upper, chunk);
  }
  return processed && state.GetDigest(digest, capacity);
}

bool Hash_QuickDigestUtf16(const HashInterfaceStruct* hashInterface, const char16_t* text, int32_t count,
                           bool caseSensitive, void* digest, int32_t capacity) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(digest);
  QuickState state(hashInterface);
  // Each UTF-16 unit is converted and hashed on its own, so the digest covers the UTF-8 bytes
  // produced unit by unit. A count of 0 yields the digest of empty input.
  for (int32_t index = 0; index < count; index++) {
    char utf8[8];
    int32_t written = 0;
    // A unit the converter rejects ends the whole digest with false.
    if (!CharUtf64_CopyToUtf8(text[index], utf8, sizeof(utf8), &written)) return false;
    if (!caseSensitive) {
      for (int32_t byte = 0; byte < written; byte++) {
        // toupper works byte by byte, so only bytes it maps change. Multi-byte sequences are
        // passed to it one byte at a time.
        utf8[byte] = static_cast<char>(toupper(static_cast<unsigned char>(utf8[byte])));
      }
    }
    if (!state.Process(utf8, written)) return false;
  }
  return state.GetDigest(digest, capacity);
}

bool Hash_QuickString(const HashInterfaceStruct* hashInterface, const void* bytes, int32_t length, char* text,
                      int32_t capacity) {
  Debug_CheckPointer(bytes);
  Debug_CheckPointer(text);
  QuickState state(hashInterface);
  Hash_CheckDigestSize(hashInterface);
  // A Process failure returns before text is cleared, leaving the caller's buffer as it was.
  if (!state.Process(bytes, length)) return false;
  if (capacity > 0) text[0] = 0;
  uint8_t digest[HASH_MAXSIZE];
  if (!state.GetDigest(digest, hashInterface->DigestSize)) return false;
  return Hash_ConvertDigestToString(digest, hashInterface->DigestSize, text, capacity);
}

// Needs 2*length+1 bytes to succeed: one 16-byte digest needs 33.
bool Hash_ConvertDigestToString(const void* digest, int32_t length, char* text, int32_t capacity) {
  Debug_CheckPointer(digest);
  Debug_CheckPointer(text);
  static constexpr char kDigits[] = "0123456789abcdef";
  const uint8_t* bytes = static_cast<const uint8_t*>(digest);
  int32_t index = 0;
  int32_t written = 0;
  // Writes a full pair only while room remains for two digits and the terminator. For a 2-byte
  // digest with capacity 5, capacity goes 5 to 3 to 1, and both bytes are written.
  for (; capacity >= 3 && index < length; index++, capacity -= 2) {
    text[written++] = kDigits[bytes[index] >> 4];
    text[written++] = kDigits[bytes[index] & 0xF];
  }
  // With exactly two bytes of room left, one more high digit is written. Capacity 4 with a 2-byte
  // digest gives three digits and the terminator, and returns false.
  bool partial = capacity >= 2 && index < length;
  if (partial) text[written++] = kDigits[bytes[index] >> 4];
  // Capacity 0 writes nothing, not even the terminator.
  if (capacity <= 0) return false;
  text[written] = 0;
  return !partial && index == length;
}

// Returns true when the key is recognised, even if out was not written. It returns false only for
// unknown names, or for "Hash" without an argument.
bool Hash_ExpandKey(void* /*user*/, const char* name, const char* argument, char* out, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  for (const NamedInterface& entry : kInterfacesByName) {
    // A name such as "sha1" matches one table entry and expands to the lower-case hexadecimal
    // digest of the argument's bytes, without its terminator.
    if (!String_CompareWithoutCase(name, entry.name)) continue;
    // A known algorithm with no argument still counts as handled, and out is left as it was.
    if (argument != nullptr) {
      Hash_QuickString(entry.hashInterface, argument, static_cast<int32_t>(strlen(argument)), out, size);
    }
    return true;
  }
  // The "Hash" form reads "algorithm,text". For example, "SHA256,abc" hashes "abc" with SHA-256.
  if (!String_CompareWithoutCase(name, "Hash") || argument == nullptr) return false;
  const char* comma = strchr(argument, ',');
  // Without a comma, the key is still accepted but nothing is written.
  if (comma == nullptr) return true;
  char algorithm[32];
  // The length given is one more than the name before the comma, capped at the size of the 32-byte
  // buffer.
  String_CopyLength(algorithm, argument, std::min(static_cast<int32_t>(comma - argument) + 1, 32));
  const HashInterfaceStruct* hashInterface = nullptr;
  // An unknown algorithm name is logged by the lookup and the key is still reported as handled.
  if (!Hash_InterfaceFromName(algorithm, &hashInterface)) return true;
  Hash_QuickString(hashInterface, comma + 1, static_cast<int32_t>(strlen(comma + 1)), out, size);
  return true;
}
