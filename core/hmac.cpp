// HMAC over OpenSSL's EVP_MAC and PBKDF2-HMAC-SHA1 over PKCS5_PBKDF2_HMAC, behind the HMAC object,
// the one-shot functions and the HMAC macros.
#include "core/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <string>

#include "core/core-class.h"
#include "core/core.h"
#include "core/str.h"

namespace {

// Tag that HMAC_Self checks on every handle before treating it as an Hmac.
constexpr ClassTag kHmacTag = 0x484D4143;

// The algorithms that have an HMAC form, with their OpenSSL digest names.
struct HmacParameters {
  const HashInterfaceStruct* hashInterface;
  const char* digestName;
  int32_t resultLength;
};

// Each entry ties a hash interface to the digest name passed to EVP_MAC_init and to the exact tag
// length that HMAC_GetDigest requires. An interface not listed here, null included, makes
// HMAC_SetHashInterface fail.
const HmacParameters kHmacParameters[] = {
    {&MD5_INTERFACE, "MD5", 16},       {&SHA256_INTERFACE, "SHA256", 32}, {&SHA512_INTERFACE, "SHA512", 64},
    {&SHA384_INTERFACE, "SHA384", 48}, {&SHA1_INTERFACE, "SHA1", 20},
};

// Matches by interface address, so only the listed interface objects are found. Returns null when
// none matches.
const HmacParameters* HmacParameters_Find(const HashInterfaceStruct* hashInterface) {
  for (const HmacParameters& parameters : kHmacParameters) {
    if (parameters.hashInterface == hashInterface) return &parameters;
  }
  return nullptr;
}

// One fetched HMAC algorithm for the process; fetching per object would dominate short messages.
EVP_MAC* HMAC_Algorithm() {
  // A function-local static is initialized once, and thread-safely since C++11. A failed fetch
  // stays null for the whole process, and HMAC_SetKey then returns false on each call.
  static EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return algorithm;
}

struct Hmac {
  ClassHeader header;
  EVP_MAC_CTX* context;  // null when no computation runs
  // Null until HMAC_SetHashInterface succeeds. HMAC_SetKey refuses to start without it, and
  // HMAC_GetDigest reads resultLength from it.
  const HmacParameters* parameters;
};

Hmac* HMAC_Self(void* handle) { return Class_CheckTagAs<Hmac>(handle, kHmacTag, __FILE__, __LINE__); }

// EVP_MAC_CTX_free accepts null, so this can end a computation whether or not one is running.
void HMAC_Discard(Hmac* self) {
  EVP_MAC_CTX_free(self->context);
  self->context = nullptr;
}

bool HMAC_DeleteInt(void** handle) {
  Hmac* self = HMAC_Self(*handle);
  HMAC_Discard(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// A temporary object, always deleted.
class ScopedHmac {
 public:
  // Owns one Hmac for the span of a one-shot call, so it is deleted however early the && chains
  // below stop.
  ScopedHmac() { HMAC_Create(&handle_); }
  ~ScopedHmac() { HMAC_Delete(&handle_); }
  ScopedHmac(const ScopedHmac&) = delete;
  ScopedHmac& operator=(const ScopedHmac&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

}  // namespace

bool HMAC_Create(void** hmac) {
  Debug_CheckPointer(hmac);
  *hmac = Class_Create(Hmac, kHmacTag, HMAC_DeleteInt, kClassCreatePlain);
  return true;
}

bool HMAC_Delete(void** hmac) {
  Debug_CheckPointer(hmac);
  return HMAC_DeleteInt(hmac);
}

CLASS_REFCOUNT_DEFINE(HMAC, void*, HMAC_Self);

// The running computation is discarded before the lookup. Even a failed call therefore ends it,
// while the earlier algorithm stays chosen.
bool HMAC_SetHashInterface(void* hmac, const HashInterfaceStruct* hashInterface) {
  Hmac* self = HMAC_Self(hmac);
  HMAC_Discard(self);
  const HmacParameters* parameters = HmacParameters_Find(hashInterface);
  if (parameters == nullptr) return false;
  self->parameters = parameters;
  return true;
}

bool HMAC_SetKey(void* hmac, const void* key, int32_t keyLength) {
  Hmac* self = HMAC_Self(hmac);
  if (self->parameters == nullptr || keyLength < 0) return false;
  // Rekeying ends any running computation, so the next tag covers only bytes processed after this
  // call.
  HMAC_Discard(self);
  EVP_MAC* algorithm = HMAC_Algorithm();
  if (algorithm == nullptr) return false;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(algorithm);
  if (context == nullptr) return false;
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(self->parameters->digestName), 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kEmptyKey[1] = {0};
  const unsigned char* keyBytes = keyLength > 0 ? static_cast<const unsigned char*>(key) : kEmptyKey;
  if (keyLength > 0) Debug_CheckPointer(key);
  // The digest name travels as a parameter, so one fetched HMAC algorithm serves every row of the
  // table. On failure the new context is freed and self->context stays null.
  if (EVP_MAC_init(context, keyBytes, static_cast<size_t>(keyLength), parameters) != 1) {
    EVP_MAC_CTX_free(context);
    return false;
  }
  self->context = context;
  return true;
}

bool HMAC_Process(void* hmac, const void* bytes, int32_t length) {
  Hmac* self = HMAC_Self(hmac);
  if (self->context == nullptr || length < 0) return false;
  // An empty chunk changes nothing, so bytes may be null when length is zero.
  if (length == 0) return true;
  Debug_CheckPointer(bytes);
  return EVP_MAC_update(self->context, static_cast<const unsigned char*>(bytes), static_cast<size_t>(length)) == 1;
}

bool HMAC_GetDigest(void* hmac, void* out, int32_t capacity) {
  Hmac* self = HMAC_Self(hmac);
  Debug_CheckPointer(out);
  // Capacity is checked before finalizing, so a buffer that is too small leaves the computation
  // running for another try.
  if (self->context == nullptr || capacity < self->parameters->resultLength) return false;
  size_t written = 0;
  bool finished = EVP_MAC_final(self->context, static_cast<unsigned char*>(out), &written,
                                static_cast<size_t>(capacity)) == 1;
  // The context is freed whether or not finalizing succeeded, so a new digest needs HMAC_SetKey
  // first. Success also requires exactly resultLength bytes, for example 32 for SHA256.
  HMAC_Discard(self);
  return finished && written == static_cast<size_t>(self->parameters->resultLength);
}

bool HMAC_GetString(void* hmac, char* text, int32_t capacity) {
  Hmac* self = HMAC_Self(hmac);
  Debug_CheckPointer(text);
  // Large enough for any tag in the table; only the first resultLength bytes are converted to
  // text.
  uint8_t tag[HASH_MAXSIZE];
  if (!HMAC_GetDigest(self, tag, sizeof(tag))) return false;
  return Hash_ConvertDigestToString(tag, self->parameters->resultLength, text, capacity);
}

// A null interface fails the lookup, so the computation is discarded, the algorithm is kept, and
// the result is false.
bool HMAC_Reset(void* hmac) { return HMAC_SetHashInterface(hmac, nullptr); }

bool HMAC_QuickDigest(const HashInterfaceStruct* hashInterface, const void* bytes, int32_t length, const void* key,
                      int32_t keyLength, void* out, int32_t capacity) {
  ScopedHmac hmac;
  // Each step runs only if the previous one returned true, so the first failure becomes the
  // result.
  return HMAC_SetHashInterface(hmac.get(), hashInterface) && HMAC_SetKey(hmac.get(), key, keyLength) &&
         HMAC_Process(hmac.get(), bytes, length) && HMAC_GetDigest(hmac.get(), out, capacity);
}

bool HMAC_QuickString(const HashInterfaceStruct* hashInterface, const void* bytes, int32_t length, const void* key,
                      int32_t keyLength, char* text, int32_t capacity) {
  ScopedHmac hmac;
  return HMAC_SetHashInterface(hmac.get(), hashInterface) && HMAC_SetKey(hmac.get(), key, keyLength) &&
         HMAC_Process(hmac.get(), bytes, length) && HMAC_GetString(hmac.get(), text, capacity);
}

bool HMACSHA1_DeriveKey(const void* password, int32_t passwordLength, const void* salt, int32_t saltLength,
                        int32_t iterations, void* key, uint16_t keyLength) {
  Debug_CheckPointer(password);
  Debug_CheckPointer(salt);
  Debug_CheckPointer(key);
  // keyLength is a uint16_t, so at most 65535 bytes can be derived per call.
  if (passwordLength < 0 || saltLength < 0 || iterations < 1) return false;
  return PKCS5_PBKDF2_HMAC_SHA1(static_cast<const char*>(password), passwordLength,
                                static_cast<const unsigned char*>(salt), saltLength, iterations, keyLength,
                                static_cast<unsigned char*>(key)) == 1;
}

bool HMAC_ExpandKey(void* /*user*/, const char* name, const char* argument, char* out, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  // False means the name is not this expander's: it must start with HMAC, case ignored.
  if (argument == nullptr || !String_CompareLengthWithoutCase(name, "HMAC", 4)) return false;
  std::string algorithm;
  const char* rest = argument;
  // A name of six or more characters carries the algorithm after "HMAC", so "HMACSHA1" gives
  // "SHA1" and the argument is key,text. A bare "HMAC" takes the algorithm from before the
  // argument's first comma, as in "SHA256,secret,hello".
  if (strlen(name) >= 6) {
    algorithm = name + 4;
  } else {
    const char* comma = strchr(argument, ',');
    // Once the name is recognized, an argument missing its parts or naming an unknown algorithm
    // still returns true, without writing to out.
    if (comma == nullptr) return true;
    algorithm.assign(argument, static_cast<size_t>(std::min<ptrdiff_t>(comma - argument, 31)));
    rest = comma + 1;
  }
  const HashInterfaceStruct* hashInterface = nullptr;
  if (!Hash_InterfaceFromName(algorithm.c_str(), &hashInterface)) return true;
  // The key runs up to the next comma and the message is everything after it. For "secret,a,b" the
  // key is "secret" and the message is "a,b", so a key cannot contain a comma.
  const char* comma = strchr(rest, ',');
  if (comma == nullptr) return true;
  const char* message = comma + 1;
  HMAC_QuickString(hashInterface, message, static_cast<int32_t>(strlen(message)), rest,
                   static_cast<int32_t>(comma - rest), out, size);
  return true;
}
