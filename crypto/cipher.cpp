// Symmetric ciphers over OpenSSL's EVP layer: AES in ECB, CBC and GCM mode, RC4 (from OpenSSL's
// legacy provider), the CryptSymmetric handle that binds either table, and RFC 3394 key wrap.
#include "crypto/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/str.h"

// The object behind a CryptSymmetric handle. The context is created by the bound table and is only
// ever freed through that same table.
struct CryptSymmetricStruct {
  ClassHeader header;
  void* context;  // made by the bound table; null until one is bound
  // Set only by CryptSymmetric_Reset. Every data call reaches the algorithm through this pointer
  // via CryptSymmetric_Bound.
  const CryptSymmetricInterfaceStruct* table;
};

// KeyWrapInitialValue falls back to this, so a wrap and an unwrap that both omit the initial value
// agree.
const uint8_t kDefaultIV[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

namespace {

// A key-wrap semiblock, half an AES block. Each AES call in the key wrap runs on A (8 bytes)
// followed by one 8-byte key block R[i].
constexpr int32_t kKeyWrapBlock = 8;

// ---------------------------------------------------------------------------------------------
// Algorithms, fetched once: an implicit fetch on every key would cost more than a short message.
// ---------------------------------------------------------------------------------------------

struct AesAlgorithms {
  // Rows follow AesMode (ECB 0, CBC 1, GCM 2) and columns the key size. An entry stays null if
  // OpenSSL could not fetch that cipher, and the key call then fails.
  EVP_CIPHER* byMode[3][3];  // [mode][key size 16, 24, 32]
};

const AesAlgorithms& AesAlgorithms_Get() {
  // A function-local static is filled once on first use, thread-safe under C++11. It is never
  // freed, so the pointers stay valid for the life of the process.
  static const AesAlgorithms algorithms = [] {
    static const char* const kNames[3][3] = {
        {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
        {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
        {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"},
    };
    AesAlgorithms fetched = {};
    for (int mode = 0; mode < 3; mode++) {
      for (int size = 0; size < 3; size++) fetched.byMode[mode][size] = EVP_CIPHER_fetch(nullptr, kNames[mode][size], nullptr);
    }
    return fetched;
  }();
  return algorithms;
}

const EVP_CIPHER* AesAlgorithm(int32_t mode, int32_t keyLength) {
  // Maps a key length to a column. For example, 24 bytes with CBC gives byMode[1][1], AES-192-CBC;
  // any other length returns null. The mode is used as a row unchecked, because AES_SetMode keeps
  // it within 0 to 2.
  int size = 0;
  switch (keyLength) {
    case 16: size = 0; break;
    case 24: size = 1; break;
    case 32: size = 2; break;
    default: return nullptr;
  }
  return AesAlgorithms_Get().byMode[mode][size];
}

// OpenSSL 3 keeps RC4 in its legacy provider. It is loaded into a library context of our own, so
// the process's default set of providers stays exactly as it was.
const EVP_CIPHER* Rc4Algorithm() {
  // Built once. A failure is stored as null, so later calls return null without retrying and every
  // RC4 key call then fails.
  static const EVP_CIPHER* algorithm = [] {
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    if (library == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
    if (OSSL_PROVIDER_load(library, "legacy") == nullptr) {
      OSSL_LIB_CTX_free(library);
      return static_cast<EVP_CIPHER*>(nullptr);
    }
    // On success the library context is kept, because the fetched cipher comes from the provider
    // loaded into it.
    return EVP_CIPHER_fetch(library, "RC4", nullptr);
  }();
  return algorithm;
}

// ---------------------------------------------------------------------------------------------
// AES context
// ---------------------------------------------------------------------------------------------

struct AesContext {
  ClassTag tag;
  int32_t mode;       // for the next key
  int32_t keyedMode;  // the mode the cipher was built for
  bool keyed;         // false before a key, after a final call and after a failed key call
  bool encrypting;
  // Allocated by AES_Create and reused across keys; each key call resets it.
  EVP_CIPHER_CTX* cipher;
};

AesContext* AesContext_Self(void* context) {
  return static_cast<AesContext*>(Class_CheckBareTag(context, kAesContextTag, __FILE__, __LINE__));
}

// Shared by both key calls. keyed is cleared first, so any failure below leaves a context that
// refuses data, rather than one still running the previous key.
bool AesContext_SetKey(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength,
                       bool encrypt) {
  AesContext* self = AesContext_Self(context);
  self->keyed = false;
  const EVP_CIPHER* algorithm = AesAlgorithm(self->mode, keyLength);
  if (key == nullptr || algorithm == nullptr) return false;
  // CBC without an IV starts from sixteen zero bytes, while ECB passes no IV at all.
  static const uint8_t kZeroIv[AES_BLOCKSIZE] = {};
  const void* ivBytes = nullptr;
  bool ivGiven = iv != nullptr && ivLength > 0;
  switch (self->mode) {
    case kAesModeCbc:
      // Sixteen bytes are read from the IV; a shorter one would be read past its end.
      if (ivGiven && ivLength < AES_BLOCKSIZE) return false;
      ivBytes = ivGiven ? iv : kZeroIv;
      break;
    case kAesModeGcm:
      // GCM has no fallback IV. Whatever positive length is given goes to OpenSSL before the IV
      // bytes themselves.
      if (!ivGiven) return false;
      ivBytes = iv;
      break;
    default:
      break;
  }
  // Drops any earlier key and message state, so the context can be keyed again, also in another
  // mode or direction.
  EVP_CIPHER_CTX_reset(self->cipher);
  int direction = encrypt ? 1 : 0;
  // Initialization has two stages. First the cipher and direction are set with no key, so the GCM
  // IV length or the padding setting can be applied before the second call supplies the key and
  // IV.
  if (EVP_CipherInit_ex(self->cipher, algorithm, nullptr, nullptr, nullptr, direction) != 1) return false;
  if (self->mode == kAesModeGcm) {
    if (EVP_CIPHER_CTX_ctrl(self->cipher, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1) return false;
  } else {
    // ECB and CBC run without padding, so EVP neither appends nor strips a block, and the output
    // length equals the input length.
    EVP_CIPHER_CTX_set_padding(self->cipher, 0);
  }
  if (EVP_CipherInit_ex(self->cipher, nullptr, nullptr, static_cast<const unsigned char*>(key),
                        static_cast<const unsigned char*>(ivBytes), direction) != 1) {
    return false;
  }
  // Recorded only after every step succeeded. A later AES_SetMode changes mode but not keyedMode,
  // so the running message keeps its mode.
  self->keyedMode = self->mode;
  self->encrypting = encrypt;
  self->keyed = true;
  return true;
}

// Both data calls end here. A length that is not a multiple of 16 is logged and refused in every
// mode, GCM included. After that, a negative length, a missing key or a call in the wrong
// direction fails without logging.
bool AesContext_Update(void* context, bool encrypt, const void* additionalData, int32_t additionalLength,
                       void* buffer, int32_t length) {
  AesContext* self = AesContext_Self(context);
  Debug_CheckPointer(buffer);
  if (length % AES_BLOCKSIZE != 0) {
    Log_Error("Length must be a multiple of AES_BLOCKSIZE");
    return false;
  }
  if (length < 0 || !self->keyed || self->encrypting != encrypt) return false;
  int processed = 0;
  // Additional data goes to EVP with a null output, which GCM takes as authenticated-only input.
  // In ECB or CBC, a non-empty additional buffer fails the call.
  if (additionalData != nullptr && additionalLength > 0) {
    if (self->keyedMode != kAesModeGcm) return false;
    if (EVP_CipherUpdate(self->cipher, nullptr, &processed, static_cast<const unsigned char*>(additionalData),
                         additionalLength) != 1) {
      return false;
    }
  }
  // Reset here because the additional-data call above wrote its own count into processed.
  processed = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (EVP_CipherUpdate(self->cipher, bytes, &processed, bytes, length) != 1) return false;
  // Anything short of the full length counts as failure; for example, 32 bytes in must give 32
  // bytes out.
  return processed == length;
}

// Final calls exist for GCM only, in the direction the key was set for.
bool AesContext_FinalReady(AesContext* self, bool encrypt, int32_t length) {
  // A negative length is refused here, before keyed is cleared, so the context stays usable after
  // such a call.
  return self->keyed && self->keyedMode == kAesModeGcm && self->encrypting == encrypt && length >= 0;
}

// The rest of the message, in place. The message ends here whatever the outcome, so the context
// needs a new key afterwards.
bool AesContext_FinalUpdate(AesContext* self, void* buffer, int32_t length, int* processed) {
  // Cleared before anything else, so even a failing update or tag check ends the message. Every
  // later data call then fails until a new key is set.
  self->keyed = false;
  *processed = 0;
  // An empty remainder skips EVP and the pointer check, so the buffer is not touched; processed
  // stays 0, which matches the length.
  if (length == 0) return true;
  Debug_CheckPointer(buffer);
  auto* bytes = static_cast<unsigned char*>(buffer);
  return EVP_CipherUpdate(self->cipher, bytes, processed, bytes, length) == 1;
}

// ---------------------------------------------------------------------------------------------
// RC4 context
// ---------------------------------------------------------------------------------------------

struct Rc4Context {
  ClassTag tag;
  bool keyed;
  EVP_CIPHER_CTX* cipher;  // holds the permutation and both indices
};

Rc4Context* Rc4Context_Self(void* context) {
  return static_cast<Rc4Context*>(Class_CheckBareTag(context, kRc4ContextTag, __FILE__, __LINE__));
}

bool Rc4Context_SetKey(void* context, const void* key, int32_t keyLength) {
  Rc4Context* self = Rc4Context_Self(context);
  Debug_CheckPointer(key);
  // A null key or a length above 256 aborts instead of returning false. Only an empty or negative
  // length gives false.
  if (keyLength > RC4_MAXKEYSIZE) Debug_Abort("Key length too long (%d > %d)", keyLength, RC4_MAXKEYSIZE);
  self->keyed = false;
  // An empty key would give a keystream anyone can reproduce.
  if (keyLength <= 0) return false;
  const EVP_CIPHER* algorithm = Rc4Algorithm();
  if (algorithm == nullptr) return false;
  EVP_CIPHER_CTX_reset(self->cipher);
  // The direction is always encrypt, because RC4 XORs the same keystream either way. The key
  // length is set between choosing the cipher and passing the key, so the key is taken at
  // keyLength bytes.
  if (EVP_CipherInit_ex(self->cipher, algorithm, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_set_key_length(self->cipher, keyLength) != 1 ||
      EVP_CipherInit_ex(self->cipher, nullptr, nullptr, static_cast<const unsigned char*>(key), nullptr, 1) != 1) {
    return false;
  }
  self->keyed = true;
  return true;
}

// Both directions are the same XOR with the keystream, which runs on across calls.
bool Rc4Context_Apply(void* context, void* buffer, int32_t length) {
  Rc4Context* self = Rc4Context_Self(context);
  Debug_CheckPointer(buffer);
  if (!self->keyed || length < 0) return false;
  // Zero bytes need no keystream and succeed without calling OpenSSL.
  if (length == 0) return true;
  auto* bytes = static_cast<unsigned char*>(buffer);
  int processed = 0;
  // The keystream position lives in the EVP context, so a later call continues where this one
  // stopped. For example, two 5-byte calls equal one 10-byte call.
  return EVP_EncryptUpdate(self->cipher, bytes, &processed, bytes, length) == 1 && processed == length;
}

// ---------------------------------------------------------------------------------------------
// CryptSymmetric
// ---------------------------------------------------------------------------------------------

CryptSymmetricStruct* CryptSymmetric_Self(void* handle) {
  return Class_CheckTagAs<CryptSymmetricStruct>(handle, kCryptSymmetricTag, __FILE__, __LINE__);
}

// Every data call goes through this. A handle that was never Reset has no table, so it fails the
// pointer check here instead of calling through null.
const CryptSymmetricInterfaceStruct* CryptSymmetric_Bound(CryptSymmetricStruct* self) {
  Debug_CheckPointer(self->table);
  return self->table;
}

// The deleter handed to Class_Create. It treats the generic slot as a CryptSymmetric handle and
// runs CryptSymmetric_Delete, which frees the bound context as well.
bool CryptSymmetric_DeleteFunction(void** handle) { return CryptSymmetric_Delete(reinterpret_cast<CryptSymmetric*>(handle)); }

// ---------------------------------------------------------------------------------------------
// Key wrap helpers
// ---------------------------------------------------------------------------------------------

// An AES context freed on every path.
class ScopedAes {
 public:
  // If AES_Create fails, context_ stays null. Callers test get() before use, and AES_Delete
  // accepts a null context.
  ScopedAes() { AES_Create(&context_); }
  ~ScopedAes() { AES_Delete(&context_); }
  // Not copyable, so one context is never freed twice.
  ScopedAes(const ScopedAes&) = delete;
  ScopedAes& operator=(const ScopedAes&) = delete;
  void* get() const { return context_; }

 private:
  void* context_ = nullptr;
};

// Wipes a buffer when it goes out of scope.
template <size_t Size>
struct WipedBytes {
  // Zeroed at construction. OPENSSL_cleanse on destruction is not optimised away, so A and the
  // current key block leave no copy on the stack on any return path.
  uint8_t bytes[Size] = {};
  ~WipedBytes() { OPENSSL_cleanse(bytes, Size); }
};

// XORs step into the first eight bytes (A) big-endian, lowest byte last. Step 12 changes only
// block[7], by 0x0C; step 0x0102 changes block[6] by 0x01 and block[7] by 0x02.
void XorStep(uint8_t* block, uint64_t step) {
  for (int index = 7; index >= 0; index--) {
    block[index] ^= static_cast<uint8_t>(step);
    step >>= 8;
  }
}

const uint8_t* KeyWrapInitialValue(const void* initialValue, int32_t initialValueLength) {
  // A non-null value with length 0 also falls back to the default. Only 8 bytes are ever read, and
  // KeyWrapLengthsValid has already required at least that many.
  if (initialValue == nullptr || initialValueLength == 0) return kDefaultIV;
  return static_cast<const uint8_t*>(initialValue);
}

// The RFC's lengths: whole 8-byte blocks, at least two of them (fewer leave nothing to
// authenticate: an empty wrapped key would unwrap from the initial value alone).
bool KeyWrapLengthsValid(int32_t dataLength, int32_t initialValueLength) {
  // For example, 16 or 24 passes while 8 or 20 fails. An initial value length that is negative or
  // from 1 to 7 also fails; 0 selects the default.
  if (dataLength < 2 * kKeyWrapBlock || dataLength % kKeyWrapBlock != 0) return false;
  return initialValueLength == 0 || initialValueLength >= kKeyWrapBlock;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AES
// ---------------------------------------------------------------------------------------------

bool AES_Create(void** context) {
  // *context is nulled first, so on failure the caller holds null, which AES_Delete accepts. A new
  // context starts in ECB mode and unkeyed.
  Debug_CheckPointer(context);
  *context = nullptr;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  if (cipher == nullptr) return false;
  *context = new AesContext{kAesContextTag, kAesModeEcb, kAesModeEcb, false, false, cipher};
  return true;
}

bool AES_Delete(void** context) {
  Debug_CheckPointer(context);
  // Null is accepted, so deleting twice through the same slot does nothing the second time.
  if (*context == nullptr) return true;
  AesContext* self = AesContext_Self(*context);
  // OpenSSL wipes the key schedule and IV as it frees its context.
  EVP_CIPHER_CTX_free(self->cipher);
  // The record itself, tag included, is wiped before it is freed.
  OPENSSL_cleanse(self, sizeof(*self));
  delete self;
  *context = nullptr;
  return true;
}

bool AES_SetMode(void* context, int32_t mode) {
  AesContext* self = AesContext_Self(context);
  // The unsigned cast turns negatives into huge values, so -1 and 3 both fail the same comparison
  // and the old mode stays.
  if (static_cast<uint32_t>(mode) > kAesModeGcm) return false;
  self->mode = mode;
  return true;
}

bool AES_SetEncryptKey(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength) {
  return AesContext_SetKey(context, key, keyLength, iv, ivLength, true);
}

bool AES_SetDecryptKey(void* context, const void* key, int32_t keyLength, const void* iv, int32_t ivLength) {
  return AesContext_SetKey(context, key, keyLength, iv, ivLength, false);
}

bool AES_Encrypt(void* context, const void* additionalData, int32_t additionalLength, void* buffer, int32_t length) {
  return AesContext_Update(context, true, additionalData, additionalLength, buffer, length);
}

bool AES_Decrypt(void* context, const void* additionalData, int32_t additionalLength, void* buffer, int32_t length) {
  return AesContext_Update(context, false, additionalData, additionalLength, buffer, length);
}

bool AES_EncryptFinal(void* context, void* buffer, int32_t length, void* tag, int32_t tagLength) {
  AesContext* self = AesContext_Self(context);
  // Encryption may cut the tag to any length from 1 to 16; decryption accepts only 16.
  if (tag == nullptr || tagLength <= 0 || tagLength > AES_GCM_TAGSIZE) return false;
  if (!AesContext_FinalReady(self, true, length)) return false;
  int processed = 0;
  if (!AesContext_FinalUpdate(self, buffer, length, &processed)) return false;
  // GCM's final step emits no bytes, so this buffer only receives EVP's empty output.
  unsigned char rest[AES_BLOCKSIZE];
  int restLength = 0;
  if (EVP_EncryptFinal_ex(self->cipher, rest, &restLength) != 1) return false;
  // The tag can only be read after the final call, so this order is required.
  if (EVP_CIPHER_CTX_ctrl(self->cipher, EVP_CTRL_GCM_GET_TAG, tagLength, tag) != 1) return false;
  return processed == length;
}

bool AES_DecryptFinal(void* context, void* buffer, int32_t length, const void* tag, int32_t tagLength) {
  AesContext* self = AesContext_Self(context);
  // Only full 16-byte tags are checked, so a truncated tag is never accepted.
  if (tag == nullptr || tagLength != AES_GCM_TAGSIZE) return false;
  if (!AesContext_FinalReady(self, false, length)) return false;
  int processed = 0;
  // A failed update does not return at once; it flows into the same wipe below.
  bool deciphered = AesContext_FinalUpdate(self, buffer, length, &processed);
  // OpenSSL compares the computed tag with this one in constant time (CRYPTO_memcmp).
  unsigned char rest[AES_BLOCKSIZE];
  int restLength = 0;
  // The expected tag must be set before EVP_DecryptFinal_ex, which compares it and fails on a
  // mismatch.
  bool authentic = deciphered &&
                   EVP_CIPHER_CTX_ctrl(self->cipher, EVP_CTRL_GCM_SET_TAG, tagLength, const_cast<void*>(tag)) == 1 &&
                   EVP_DecryptFinal_ex(self->cipher, rest, &restLength) == 1;
  if (!authentic) {
    // Unauthenticated plaintext is never handed back.
    if (length > 0 && buffer != nullptr) OPENSSL_cleanse(buffer, static_cast<size_t>(length));
    return false;
  }
  return processed == length;
}

// All nine operations are filled. CryptSymmetric_Reset checks every slot except the two final
// calls, which their wrappers check when called.
const CryptSymmetricInterfaceStruct AES_INTERFACE = {
    .Name = "AES",
    .BlockSize = AES_BLOCKSIZE,
    .Create = AES_Create,
    .Delete = AES_Delete,
    .SetMode = AES_SetMode,
    .SetEncryptKey = AES_SetEncryptKey,
    .SetDecryptKey = AES_SetDecryptKey,
    .Encrypt = AES_Encrypt,
    .EncryptFinal = AES_EncryptFinal,
    .Decrypt = AES_Decrypt,
    .DecryptFinal = AES_DecryptFinal,
};

// ---------------------------------------------------------------------------------------------
// RC4
// ---------------------------------------------------------------------------------------------

bool RC4_Create(void** context) {
  Debug_CheckPointer(context);
  *context = nullptr;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  if (cipher == nullptr) return false;
  *context = new Rc4Context{kRc4ContextTag, false, cipher};
  return true;
}

bool RC4_Delete(void** context) {
  Debug_CheckPointer(context);
  if (*context == nullptr) return true;
  Rc4Context* self = Rc4Context_Self(*context);
  // OpenSSL wipes the permutation as it frees its context.
  EVP_CIPHER_CTX_free(self->cipher);
  OPENSSL_cleanse(self, sizeof(*self));
  delete self;
  *context = nullptr;
  return true;
}

bool RC4_SetMode(void* context, int32_t mode) {
  Rc4Context_Self(context);
  // The call validates the context's tag only. RC4 has no modes, so only 0 succeeds.
  return mode == 0;
}

bool RC4_SetEncryptKey(void* context, const void* key, int32_t keyLength, const void*, int32_t) {
  return Rc4Context_SetKey(context, key, keyLength);
}

bool RC4_SetDecryptKey(void* context, const void* key, int32_t keyLength, const void*, int32_t) {
  return Rc4Context_SetKey(context, key, keyLength);
}

bool RC4_Encrypt(void* context, const void*, int32_t, void* buffer, int32_t length) {
  return Rc4Context_Apply(context, buffer, length);
}

bool RC4_Decrypt(void* context, const void*, int32_t, void* buffer, int32_t length) {
  return Rc4Context_Apply(context, buffer, length);
}

// Final calls just continue the keystream. There is no end-of-message state and the tag arguments
// are ignored, so the context keeps working afterwards.
bool RC4_EncryptFinal(void* context, void* buffer, int32_t length, void*, int32_t) {
  return Rc4Context_Apply(context, buffer, length);
}

bool RC4_DecryptFinal(void* context, void* buffer, int32_t length, const void*, int32_t) {
  return Rc4Context_Apply(context, buffer, length);
}

// BlockSize 0 marks a stream cipher, whose data calls accept any length rather than whole blocks.
const CryptSymmetricInterfaceStruct RC4_INTERFACE = {
    .Name = "RC4",
    .BlockSize = 0,
    .Create = RC4_Create,
    .Delete = RC4_Delete,
    .SetMode = RC4_SetMode,
    .SetEncryptKey = RC4_SetEncryptKey,
    .SetDecryptKey = RC4_SetDecryptKey,
    .Encrypt = RC4_Encrypt,
    .EncryptFinal = RC4_EncryptFinal,
    .Decrypt = RC4_Decrypt,
    .DecryptFinal = RC4_DecryptFinal,
};

// ---------------------------------------------------------------------------------------------
// CryptSymmetric
// ---------------------------------------------------------------------------------------------

bool CryptSymmetric_Create(CryptSymmetric* out) {
  Debug_CheckPointer(out);
  *out = Class_Create(CryptSymmetricStruct, kCryptSymmetricTag, CryptSymmetric_DeleteFunction,
                      kClassCreateInstanceId);
  return true;
}

bool CryptSymmetric_Delete(CryptSymmetric* handle) {
  Debug_CheckPointer(handle);
  CryptSymmetricStruct* self = CryptSymmetric_Self(*handle);
  // The context is freed through the table that made it. A handle that was never Reset has nothing
  // to free.
  if (self->table != nullptr && self->context != nullptr) self->table->Delete(&self->context);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

CryptSymmetric CryptSymmetric_AddRef(CryptSymmetric cipher) { return Class_AddRef(CryptSymmetric_Self(cipher)); }

int32_t CryptSymmetric_Release(CryptSymmetric* handle) {
  Debug_CheckPointer(handle);
  // Called only for its tag check before the count is dropped.
  CryptSymmetric_Self(*handle);
  return Class_Release(handle);
}

bool CryptSymmetric_GetInstanceId(CryptSymmetric cipher, char* buffer, int32_t length) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  Debug_CheckPointer(buffer);
  // At most kInstanceIdSize bytes are copied, even when the caller's buffer is larger.
  String_CopyLength(buffer, self->header.InstanceId, std::min(length, kInstanceIdSize));
  return true;
}

bool CryptSymmetric_Reset(CryptSymmetric cipher, const CryptSymmetricInterfaceStruct* table) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  // EncryptFinal and DecryptFinal are not required here; the final-call wrappers check them when
  // they are used.
  Debug_CheckPointer(table);
  Debug_CheckPointer(table->Name);
  Debug_CheckPointer(table->Create);
  Debug_CheckPointer(table->Delete);
  Debug_CheckPointer(table->SetMode);
  Debug_CheckPointer(table->SetEncryptKey);
  Debug_CheckPointer(table->SetDecryptKey);
  Debug_CheckPointer(table->Encrypt);
  Debug_CheckPointer(table->Decrypt);
  // The old context goes back to the table that made it.
  if (self->context != nullptr) self->table->Delete(&self->context);
  // Left null if Create fails, so a later Delete or Reset skips the freeing step.
  self->context = nullptr;
  self->table = table;
  // On failure the new table stays bound with a null context, and the caller gets false.
  return table->Create(&self->context);
}

// Each wrapper from here checks the handle's tag, requires a bound table and the needed slot, and
// passes the context straight to that operation.
bool CryptSymmetric_SetMode(CryptSymmetric cipher, int32_t mode) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  const CryptSymmetricInterfaceStruct* table = CryptSymmetric_Bound(self);
  Debug_CheckPointer(table->SetMode);
  return table->SetMode(self->context, mode);
}

bool CryptSymmetric_SetEncryptKey(CryptSymmetric cipher, const void* key, int32_t keyLength, const void* iv,
                                  int32_t ivLength) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  const CryptSymmetricInterfaceStruct* table = CryptSymmetric_Bound(self);
  Debug_CheckPointer(table->SetEncryptKey);
  return table->SetEncryptKey(self->context, key, keyLength, iv, ivLength);
}

bool CryptSymmetric_SetDecryptKey(CryptSymmetric cipher, const void* key, int32_t keyLength, const void* iv,
                                  int32_t ivLength) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  const CryptSymmetricInterfaceStruct* table = CryptSymmetric_Bound(self);
  Debug_CheckPointer(table->SetDecryptKey);
  return table->SetDecryptKey(self->context, key, keyLength, iv, ivLength);
}

bool CryptSymmetric_Encrypt(CryptSymmetric cipher, const void* additionalData, int32_t additionalLength,
                            void* buffer, int32_t length) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  const CryptSymmetricInterfaceStruct* table = CryptSymmetric_Bound(self);
  Debug_CheckPointer(table->Encrypt);
  return table->Encrypt(self->context, additionalData, additionalLength, buffer, length);
}

bool CryptSymmetric_Decrypt(CryptSymmetric cipher, const void* additionalData, int32_t additionalLength,
                            void* buffer, int32_t length) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  const CryptSymmetricInterfaceStruct* table = CryptSymmetric_Bound(self);
  Debug_CheckPointer(table->Decrypt);
  return table->Decrypt(self->context, additionalData, additionalLength, buffer, length);
}

bool CryptSymmetric_EncryptFinal(CryptSymmetric cipher, void* buffer, int32_t length, void* tag, int32_t tagLength) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  const CryptSymmetricInterfaceStruct* table = CryptSymmetric_Bound(self);
  Debug_CheckPointer(table->EncryptFinal);
  return table->EncryptFinal(self->context, buffer, length, tag, tagLength);
}

bool CryptSymmetric_DecryptFinal(CryptSymmetric cipher, void* buffer, int32_t length, const void* tag,
                                 int32_t tagLength) {
  CryptSymmetricStruct* self = CryptSymmetric_Self(cipher);
  const CryptSymmetricInterfaceStruct* table = CryptSymmetric_Bound(self);
  Debug_CheckPointer(table->DecryptFinal);
  return table->DecryptFinal(self->context, buffer, length, tag, tagLength);
}

// ---------------------------------------------------------------------------------------------
// Key wrap (RFC 3394, section 2.2)
// ---------------------------------------------------------------------------------------------

bool AesKeyWrap(const void* plaintext, int32_t plaintextLength, const void* keyEncryptionKey, int32_t keyLength,
                const void* initialValue, int32_t initialValueLength, void* output, int32_t capacity) {
  if (!KeyWrapLengthsValid(plaintextLength, initialValueLength)) return false;
  // Widened to 64 bits so that plaintextLength + 8 cannot overflow near INT32_MAX. For example, a
  // 32-byte key needs 40 bytes of output.
  if (static_cast<int64_t>(capacity) < static_cast<int64_t>(plaintextLength) + kKeyWrapBlock) return false;
  Debug_CheckPointer(plaintext);
  Debug_CheckPointer(output);
  ScopedAes aes;
  // The key-encryption key goes through ECB, so it must be 16, 24 or 32 bytes like any AES key
  // here.
  if (aes.get() == nullptr || !AES_SetMode(aes.get(), kAesModeEcb) ||
      !AES_SetEncryptKey(aes.get(), keyEncryptionKey, keyLength, nullptr, 0)) {
    return false;
  }
  auto* out = static_cast<uint8_t*>(output);
  int32_t blocks = plaintextLength / kKeyWrapBlock;
  // The running 16-byte AES input: bytes 0 to 7 are A and bytes 8 to 15 the current R[i].
  WipedBytes<AES_BLOCKSIZE> block;  // A || R[i]
  memcpy(block.bytes, KeyWrapInitialValue(initialValue, initialValueLength), kKeyWrapBlock);
  // The key is copied to output + 8 and wrapped there in place. memmove also handles plaintext
  // that overlaps the output.
  memmove(out + kKeyWrapBlock, plaintext, static_cast<size_t>(plaintextLength));
  uint64_t step = 0;
  // Six passes over every block, j from 0 to 5, so the step counts from 1 to 6n. A 16-byte key (n
  // = 2) takes 12 steps.
  for (int32_t round = 0; round <= 5; round++) {
    for (int32_t index = 1; index <= blocks; index++) {
      uint8_t* keyBlock = out + index * kKeyWrapBlock;
      memcpy(block.bytes + kKeyWrapBlock, keyBlock, kKeyWrapBlock);
      // One ECB block: A || R[i] goes in and B comes out. The top half of B, XORed with the step,
      // becomes the new A, and the bottom half becomes the new R[i].
      if (!AES_Encrypt(aes.get(), nullptr, 0, block.bytes, AES_BLOCKSIZE)) {
        // A failure wipes the partly wrapped output rather than leaving key bytes in it.
        OPENSSL_cleanse(out, static_cast<size_t>(plaintextLength + kKeyWrapBlock));
        return false;
      }
      XorStep(block.bytes, ++step);
      memcpy(keyBlock, block.bytes + kKeyWrapBlock, kKeyWrapBlock);
    }
  }
  // After the last step A holds the integrity block, which becomes the first 8 output bytes.
  memcpy(out, block.bytes, kKeyWrapBlock);
  return true;
}

bool AesKeyUnwrap(const void* wrapped, int32_t wrappedLength, const void* keyEncryptionKey, int32_t keyLength,
                  const void* initialValue, int32_t initialValueLength, void* output, int32_t capacity) {
  // Lengths under one block are refused before subtracting. The rest must leave at least two key
  // blocks, so wrapped input is 24 bytes or more, in multiples of 8.
  if (wrappedLength < kKeyWrapBlock || !KeyWrapLengthsValid(wrappedLength - kKeyWrapBlock, initialValueLength)) {
    return false;
  }
  if (capacity < wrappedLength - kKeyWrapBlock) return false;
  Debug_CheckPointer(wrapped);
  Debug_CheckPointer(output);
  ScopedAes aes;
  if (aes.get() == nullptr || !AES_SetMode(aes.get(), kAesModeEcb) ||
      !AES_SetDecryptKey(aes.get(), keyEncryptionKey, keyLength, nullptr, 0)) {
    return false;
  }
  auto* out = static_cast<uint8_t*>(output);
  const auto* in = static_cast<const uint8_t*>(wrapped);
  // The first block is A and the others are key blocks; for example, 40 bytes in gives blocks = 4
  // and 32 key bytes out.
  int32_t blocks = wrappedLength / kKeyWrapBlock - 1;
  size_t keyBytes = static_cast<size_t>(blocks) * kKeyWrapBlock;
  WipedBytes<AES_BLOCKSIZE> block;  // A || R[i]
  memcpy(block.bytes, in, kKeyWrapBlock);
  // The key blocks are moved to the output and unwrapped there in place; memmove allows the
  // buffers to overlap.
  memmove(out, in + kKeyWrapBlock, keyBytes);
  // Runs the wrap backwards, j from 5 down to 0 and i from n down to 1. The step t = n*j + i
  // therefore counts down from 6n to 1, for example 12, 11 … 1 for n = 2.
  for (int32_t round = 5; round >= 0; round--) {
    for (int32_t index = blocks; index >= 1; index--) {
      // R[i] sits at output + (i - 1) * 8, because A is not stored in the output here, unlike in
      // AesKeyWrap.
      uint8_t* keyBlock = out + (index - 1) * kKeyWrapBlock;
      // A is XORed with t before decryption, undoing the XOR the wrap applied after encryption.
      XorStep(block.bytes, static_cast<uint64_t>(blocks) * round + index);
      memcpy(block.bytes + kKeyWrapBlock, keyBlock, kKeyWrapBlock);
      if (!AES_Decrypt(aes.get(), nullptr, 0, block.bytes, AES_BLOCKSIZE)) {
        OPENSSL_cleanse(out, keyBytes);
        return false;
      }
      memcpy(keyBlock, block.bytes + kKeyWrapBlock, kKeyWrapBlock);
    }
  }
  // The integrity block plays the part of a MAC: compared in constant time, and a key that fails
  // it is not left behind for the caller.
  if (CRYPTO_memcmp(block.bytes, KeyWrapInitialValue(initialValue, initialValueLength), kKeyWrapBlock) != 0) {
    OPENSSL_cleanse(out, keyBytes);
    return false;
  }
  return true;
}
