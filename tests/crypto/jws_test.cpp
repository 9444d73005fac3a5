// Tests of JSON web signatures: the published examples (RFC 7515 appendix A, RFC 7520 section 4),
// tokens made at test time by Python's standard library and by openssl, the key-kind rules that
// stop algorithm confusion, the certificate path ("kid", "x5c", "x5t", "x5t#S256"), claims under a
// controlled clock, the compact parser and the HS encoder.
#include "crypto/jws.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/hmac.h"
#include "core/json.h"
#include "crypto/asymmetric-internal.h"
#include "crypto/asymmetric.h"
#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"

namespace {

// ---- published examples --------------------------------------------------------------------

constexpr const char* kRfcPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
const std::string kA1 = std::string("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.") + kRfcPayload +
                        ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The A.1 key (base64url in the RFC), as standard Base64 for the key store.
constexpr const char* kA1Key =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ+EstJQLr/T+1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow==";
const std::string kA2 = std::string("eyJhbGciOiJSUzI1NiJ9.") + kRfcPayload +
                        ".cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuH"
                        "Im4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiu"
                        "B--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN93"
                        "83LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9Q"
                        "OYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
// The A.2 public key (n and e of the RFC) as a DER SubjectPublicKeyInfo.
constexpr const char* kA2Key =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd/wWJcyQoTbji9k0l8W26mPddxHmfHQp"
    "+Vaw+4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL+yRT+SFd2lZS+pCgNMsD1W/YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb/7OMg0LOL+bSf63kpa"
    "SHSXndS5z5rexMdbBYUsLA9e+KXBdQOS+UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6/I5IhlJH7aGhyxXFvUK"
    "+DWNmoudF8NAco9/h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQIDAQAB";
const std::string kA3 = std::string("eyJhbGciOiJFUzI1NiJ9.") + kRfcPayload +
                        ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQ"
                        "xfKTUJqPP3-Kg6NU1Q";
constexpr const char* kA3Key =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEXH8UTNG72bfocs3+257rn0s2ldbqkL"
    "JK2KRiMohYjlrQ==";
// A.4 signs the bytes "Payload", which are not JSON.
const std::string kA4 =
    "eyJhbGciOiJFUzUxMiJ9.UGF5bG9hZA."
    "AdwMgeerwtHoh-l192l60hp9wAHZFVJbLfD_UxMi70cwnZOYaRI1bKPWROc-mZZq"
    "wqT2SI-KGDKB34XO0aw_7XdtAG8GaSwFKdCAPZgoXD2YBJZCPEX3xKpRwcdOO8Kp"
    "EHwJjyqOgzDO7iKvU8vcnwNrmxYbSW9ERBXukOXolLzeO_Jn";
constexpr const char* kA4Key =
    "MIGbMBAGByqGSM49AgEGBSuBBAAjA4GGAAQB6SkFDxJPxrxVx9U5M2Xfne9KsMIssleY+TTrBOPGuuNwGlenkQ6dgb82MVno68sVXWNJ9L22"
    "zPipTFxZx6rBAaQANKZEDjdnUNI3H9G9wsjztx0vTuXqNDLIFcyjFWD+XZOH7HdLVYOGMOXLv1qMvgqR3QBkxpmaH25uZ/rd7eTIyPY=";
const std::string kA5 = std::string("eyJhbGciOiJub25lIn0.") + kRfcPayload + ".";

// RFC 7520: the Frodo payload (not JSON), signed with ES512 and HS256, both naming a "kid".
constexpr const char* kCookbookPayload =
    "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwg"
    "YW5kIGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hlcmUgeW91IG1pZ2h0IGJlIHN3ZXB0IG9m"
    "ZiB0by4";
const std::string kCookbookES512 =
    std::string("eyJhbGciOiJFUzUxMiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZXhhbXBsZSJ9.") + kCookbookPayload +
    ".AE_R_YZCChjn4791jSQCrdPZCNYqHXCTZH0-JZGYNlaAjP2kqaluUIIUnC9qvbu9Plon7KRTzoNEuT4Va2cmL1eJAQy3mtPBu_u_sDDyYjnA"
    "MDxXPn7XrT0lw-kvAD890jl8e2puQens_IEKBpHABlsbEPX6sFY8OcGDqoRuBomu9xQ2";
constexpr const char* kCookbookKid = "bilbo.baggins@hobbiton.example";
constexpr const char* kCookbookP521Key =
    "MIGbMBAGByqGSM49AgEGBSuBBAAjA4GGAAQAcpkss6wI7PPlxj3t7A1RqMH3nvL4L5Tzxze/XeeYZnHqxiX+gle70DlGRMqqOq+PJ6RYX7vK"
    "0PJFdiAIXlyPQq0B3KaUe86IvFeQSFrJdCc0K8NfiH2G1loIk3fiR+YLqlXk6FAeKtpXJKxR1pCQCAM+vBCsmZudf1zCUZ8/4eodlHU=";
const std::string kCookbookRS256 =
    std::string("eyJhbGciOiJSUzI1NiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZXhhbXBsZSJ9.") + kCookbookPayload +
    ".MRjdkly7_-oTPTS3AXP41iQIGKa80A0ZmTuV5MEaHoxnW2e5CZ5NlKtainoFmKZopdHM1O2U4mwzJdQx996ivp83xuglII7PNDi84wnB-BDk"
    "oBwA78185hX-Es4JIwmDLJK3lfWRa-XtL0RnltuYv746iYTh_qHRD68BNt1uSNCrUCTJDt5aAE6x8wW1Kt9eRo4QPocSadnHXFxnt8Is9Uzp"
    "ERV0ePPQdLuW3IS_de3xyIrDaLGdjluPxUAhb6L2aXic1U12podGU0KLUQSE_oI-ZnmKJ3F4uOZDnd6QZWJushZ41Axf_fcIe8u9ipH84ogo"
    "ree7vjbU5y18kDquDg";
// RSASSA-PSS is not among the algorithms this system accepts.
const std::string kCookbookPS384 =
    std::string("eyJhbGciOiJQUzM4NCIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZXhhbXBsZSJ9.") + kCookbookPayload +
    ".cu22eBqkYDKgIlTpzDXGvaFfz6WGoz7fUDcfT0kkOy42miAh2qyBzk1xEsnk2IpN6-tPid6VrklHkqsGqDqHCdP6O8TTB5dDDItllVo6_1OL"
    "PpcbUrhiUSMxbbXUvdvWXzg-UD8biiReQFlfz28zGWVsdiNAUf8ZnyPEgVFn442ZdNqiVJRmBqrYRXe8P_ijQ7p8Vdz0TTrxUeT3lm8d9shn"
    "r2lfJT8ImUjvAA2Xez2Mlp8cBE5awDzT0qI0n6uiP1aCN_2_jLAeQTlqRHtfa64QQSUmFAAjVKPbByi7xho0uTOcbH510a6GYmJUAfmWjwZ6"
    "oD4ifKo8DYM-X72Eaw";
constexpr const char* kCookbookRSAKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAn4EPtAOCc9AlkeQHPzHStgAbgs7bTZLwUBZdR8/KuKPEHLd4rHVTeT+O+XV2jRoj"
    "dNhxJWTDvNd7nqQ0VEiZQHz/AJmSCpMaJMRBSFKrKb2wqVwGU/NsYOYL+QtiWN2lbzcEe6XC0dApr5ydQLrHqkHHig3RBordaZ6Aj+oBHqFE"
    "HYpPe7Tpe+OfVfHd1E6cS6M1FZcD1NNLYD5lFHpPI9bTwJlsde3uhGqC0ZCuEHg8lhzwOHrtIQbS0FVbb9k3+tVTU4fg/3L/vniUFAKwuCLq"
    "KnS2BYwdq/mzSnbLY7h/qixoR7jig3//kRhuaxwUkRz5iaiQkqgc5gHdrNP5zwIDAQAB";
const std::string kCookbookHS256 =
    std::string("eyJhbGciOiJIUzI1NiIsImtpZCI6IjAxOGMwYWU1LTRkOWItNDcxYi1iZmQ2LWVlZjMxNGJjNzAzNyJ9.") +
    kCookbookPayload + ".s0h6KThzkfBBBkLspW1h84VsJZFTsPPqMDA7g1Md7p0";
constexpr const char* kCookbookHS256Key = "hJtXIZ2uSN5kbQfbtTNWbpdmhkV8FJG+Onbc6mxCcYg=";

// ---- helpers ---------------------------------------------------------------------------------

std::string FromBase64(const std::string& text) {
  int32_t size = 0;
  Base64_CalculateDecodeSize(text.c_str(), static_cast<int32_t>(text.size()), &size);
  std::string bytes(static_cast<size_t>(size) + 1, '\0');
  int32_t count = 0;
  EXPECT_TRUE(Base64_Decode(text.c_str(), static_cast<int32_t>(text.size()), bytes.data(), size + 1, &count));
  bytes.resize(static_cast<size_t>(count));
  return bytes;
}

std::string ToBase64(const std::string& bytes, bool url) {
  std::string text(bytes.size() * 2 + 8, '\0');
  int32_t count = 0;
  if (url) {
    Base64_UrlEncode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                     &count);
  } else {
    Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                  &count);
  }
  text.resize(static_cast<size_t>(count));
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The token with the first character of its signature replaced (still valid base64url).
std::string Forged(const std::string& token) {
  std::string forged = token;
  size_t at = forged.rfind('.') + 1;
  forged[at] = forged[at] == 'A' ? 'B' : 'A';
  return forged;
}

// A JSON object with its own Dictionary.
class JsonDocument {
 public:
  JsonDocument() {
    JSON_Create(&json_);
    Dictionary_Create(&dictionary_);
    JSON_SetDictionaryHandle(json_, dictionary_);
  }
  ~JsonDocument() {
    JSON_Release(&json_);
    Dictionary_Release(&dictionary_);
  }
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  void* json() const { return json_; }
  int32_t LastError() const {
    int32_t code = -1;
    JSON_GetLastError(json_, &code);
    return code;
  }
  void* Root() const {
    void* root = nullptr;
    Dictionary_SkipRoot(dictionary_, &root);
    return root != nullptr ? root : dictionary_;
  }
  bool Decode(CertStoreInterfaceStruct* store, const std::string& token, void* claims = nullptr,
              bool verify = true) {
    JSON_SetLastError(json_, kJSONErrorNone);
    return JWS_Decode(json_, claims, store, token.data(), static_cast<int32_t>(token.size()), verify);
  }

 private:
  void* json_ = nullptr;
  void* dictionary_ = nullptr;
};

// A key store holding the given key bytes (standard Base64).
class KeyStore {
 public:
  explicit KeyStore(const std::string& base64Key) {
    CertStoreKey_Create(&store_);
    EXPECT_TRUE(CertStoreKey_Decode(store_, base64Key.c_str()));
    interface_ = CertStoreKey_GetInterfaceHandle(store_);
  }
  ~KeyStore() {
    CertStoreInterface_Release(&interface_);
    CertStoreKey_Release(&store_);
  }
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;
  CertStoreInterfaceStruct* get() const { return interface_; }

 private:
  void* store_ = nullptr;
  CertStoreInterfaceStruct* interface_ = nullptr;
};

// A public key from DER SubjectPublicKeyInfo bytes; one reference for the caller.
CryptAsymmetric PublicKey(const std::string& der) {
  ScopedASN1Tree tree;
  EXPECT_TRUE(tree.Decode(der.data(), static_cast<int32_t>(der.size())));
  CryptAsymmetric key = nullptr;
  CryptAsymmetric_Create(&key);
  EXPECT_TRUE(CryptAsymmetric_SetPublicKeyFromASN1(key, tree.First()));
  return key;
}

// A store whose JWS answer is decided by a function of the header: it returns a key (one
// reference for the caller) or null for "not trusted".
class DecidingStore {
 public:
  using Decide = std::function<CryptAsymmetric(void* header)>;
  explicit DecidingStore(Decide decide) : decide_(std::move(decide)) {
    CertStoreInterface_Create(&interface_);
    CertStoreInterface_SetAddRefCallback(interface_, this, [](CertStoreInterfaceStruct*, void*) { return true; });
    CertStoreInterface_SetReleaseCallback(interface_, this, [](CertStoreInterfaceStruct** handle, void*) {
      *handle = nullptr;
      return true;
    });
    CertStoreInterface_SetX509IsTrustedCallback(
        interface_, this, [](CertStoreInterfaceStruct*, void*, X509Struct*, bool* distrust) {
          *distrust = false;
          return false;
        });
    CertStoreInterface_SetX509IsTrustedJWSCallback(
        interface_, this,
        [](CertStoreInterfaceStruct*, void* user, void* header, CryptAsymmetric* key, bool* distrust) {
          auto* self = static_cast<DecidingStore*>(user);
          self->asked++;
          *distrust = false;
          *key = self->decide_(header);
          return *key != nullptr || self->trustWithoutKey;
        });
  }
  ~DecidingStore() { CertStoreInterface_Delete(&interface_); }
  DecidingStore(const DecidingStore&) = delete;
  DecidingStore& operator=(const DecidingStore&) = delete;
  CertStoreInterfaceStruct* get() const { return interface_; }
  int asked = 0;
  bool trustWithoutKey = false;

 private:
  Decide decide_;
  CertStoreInterfaceStruct* interface_ = nullptr;
};

std::string HeaderString(void* header, const char* key) {
  void* root = nullptr;
  Dictionary_SkipRoot(header, &root);
  const char* text = nullptr;
  if (!Dictionary_GetStringPtrByKey(root != nullptr ? root : header, key, &text) || text == nullptr) return "";
  return text;
}

// The clock the claim validators read during a test.
double g_now = 0;
double TestClock() { return g_now; }

class JWSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    Authenticate_EnabledOverride(nullptr);
    Authenticate_SetEnabled(true);
    JWSClaims_SetClockHook(TestClock);
  }
  void TearDown() override {
    JWSClaims_SetClockHook(nullptr);
    Authenticate_EnabledOverride(nullptr);
    Authenticate_SetEnabled(true);
  }
};

// ---- algorithm table ---------------------------------------------------------------------------

TEST_F(JWSTest, AlgorithmTable) {
  struct Case {
    const char* name;
    int32_t id;
    const HashInterfaceStruct* hashInterface;
    const char* curve;
  };
  const Case cases[] = {
      {"HS256", 1, &SHA256_INTERFACE, nullptr}, {"hs384", 2, &SHA384_INTERFACE, nullptr},
      {"Hs512", 3, &SHA512_INTERFACE, nullptr}, {"RS256", 4, &SHA256_INTERFACE, nullptr},
      {"RS384", 5, &SHA384_INTERFACE, nullptr}, {"rs512", 6, &SHA512_INTERFACE, nullptr},
      {"ES256", 7, &SHA256_INTERFACE, "1.2.840.10045.3.1.7"}, {"ES384", 8, &SHA384_INTERFACE, "1.3.132.0.34"},
      {"es512", 9, &SHA512_INTERFACE, "1.3.132.0.35"}, {"none", 0, nullptr, nullptr},
      {"PS256", 0, nullptr, nullptr}, {"HS256 ", 0, nullptr, nullptr}, {"", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JWS_TranslateAlgorithmString(c.name), c.id);
    EXPECT_EQ(JWS_GetHashInterface(c.id), c.hashInterface);
    EXPECT_STREQ(JWS_TranslateAlgorithmOid(c.id), c.curve);
    EXPECT_EQ(JWS_IsHS(c.id), c.id >= 1 && c.id <= 3);
    EXPECT_EQ(JWS_IsRS(c.id), c.id >= 4 && c.id <= 6);
    EXPECT_EQ(JWS_IsES(c.id), c.id >= 7 && c.id <= 9);
  }
  EXPECT_STREQ(JWS_TranslateAlgorithm(8), "ES384");
  EXPECT_STREQ(JWS_TranslateAlgorithm(10), "Unknown");
  EXPECT_STREQ(JWS_TranslateAlgorithm(-1), "Unknown");
  EXPECT_EQ(JWS_GetAlgorithmRS(&SHA384_INTERFACE), kJWSAlgorithmRS384);
  EXPECT_EQ(JWS_GetAlgorithmES(&SHA512_INTERFACE), kJWSAlgorithmES512);
  EXPECT_EQ(JWS_GetAlgorithmES(&SHA1_INTERFACE), kJWSAlgorithmUnknown);
}

// ---- published examples --------------------------------------------------------------------

struct ExampleCase {
  const char* label;
  const std::string* token;
  const char* key;
  bool payloadIsJSON;
};

TEST_F(JWSTest, Rfc7515AppendixAExamplesVerify) {
  const ExampleCase cases[] = {
      {"A.1 HS256", &kA1, kA1Key, true},
      {"A.2 RS256", &kA2, kA2Key, true},
      {"A.3 ES256", &kA3, kA3Key, true},
      {"A.4 ES512", &kA4, kA4Key, false},
  };
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(c.label);
    KeyStore store(c.key);
    JsonDocument document;
    EXPECT_EQ(document.Decode(store.get(), *c.token), c.payloadIsJSON);
    // A.4's signature verifies; only its payload ("Payload") fails to load as JSON.
    EXPECT_NE(document.LastError(), kJSONErrorAuthenticate);
    EXPECT_NE(document.LastError(), kJSONErrorDecodeSignature);
    if (c.payloadIsJSON) {
      const char* issuer = nullptr;
      EXPECT_TRUE(Dictionary_GetStringPtrByKey(document.Root(), "iss", &issuer));
      EXPECT_STREQ(issuer, "joe");
    }
    JsonDocument forged;
    EXPECT_FALSE(forged.Decode(store.get(), Forged(*c.token)));
    EXPECT_EQ(forged.LastError(), kJSONErrorAuthenticate);
  }
}

TEST_F(JWSTest, Rfc7520SignaturesVerifyThroughTheKidPath) {
  struct Case {
    const char* label;
    const std::string* token;
    const char* key;
    bool verifies;
  };
  const Case cases[] = {
      {"4.1 RS256", &kCookbookRS256, kCookbookRSAKey, true},
      {"4.2 PS384 (not offered)", &kCookbookPS384, kCookbookRSAKey, false},
      {"4.3 ES512", &kCookbookES512, kCookbookP521Key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string seenKid;
    DecidingStore store([&](void* header) -> CryptAsymmetric {
      seenKid = HeaderString(header, "kid");
      return seenKid == kCookbookKid ? PublicKey(FromBase64(c.key)) : nullptr;
    });
    // The payload is text, not JSON: a verified document fails only at the load.
    JsonDocument document;
    EXPECT_FALSE(document.Decode(store.get(), *c.token));
    EXPECT_EQ(document.LastError() == kJSONErrorAuthenticate, !c.verifies);
    EXPECT_NE(document.LastError(), kJSONErrorDecodeSignature);
    if (c.verifies) {
      EXPECT_EQ(seenKid, kCookbookKid);
      JsonDocument forged;
      EXPECT_FALSE(forged.Decode(store.get(), Forged(*c.token)));
      EXPECT_EQ(forged.LastError(), kJSONErrorAuthenticate);
    }
  }
}

// A "kid" sends the document down the certificate path; a key store answers no there, and a
// certificate's public key is never an HMAC secret, so this HS256 document is refused.
TEST_F(JWSTest, Rfc7520HS256WithKidIsRefusedByAKeyStore) {
  KeyStore store(kCookbookHS256Key);
  JsonDocument document;
  EXPECT_FALSE(document.Decode(store.get(), kCookbookHS256));
  EXPECT_EQ(document.LastError(), kJSONErrorAuthenticate);
  // The same signature is right under that key: the refusal is the path's, not the bytes'.
  std::string input = kCookbookHS256.substr(0, kCookbookHS256.rfind('.'));
  std::string key = FromBase64(kCookbookHS256Key);
  uint8_t digest[32] = {};
  ASSERT_TRUE(HMAC_QuickDigest(&SHA256_INTERFACE, input.data(), static_cast<int32_t>(input.size()), key.data(),
                               static_cast<int32_t>(key.size()), digest, sizeof(digest)));
  EXPECT_EQ(ToBase64(std::string(reinterpret_cast<char*>(digest), sizeof(digest)), true),
            kCookbookHS256.substr(kCookbookHS256.rfind('.') + 1));
}

// ---- refusals ----------------------------------------------------------------------------------

std::string MakeHSToken(const std::string& headerJSON, const std::string& payloadJSON, const std::string& key,
                        const HashInterfaceStruct* hashInterface) {
  std::string input = ToBase64(headerJSON, true) + "." + ToBase64(payloadJSON, true);
  uint8_t digest[64] = {};
  HMAC_QuickDigest(hashInterface, input.data(), static_cast<int32_t>(input.size()), key.data(),
                   static_cast<int32_t>(key.size()), digest, sizeof(digest));
  return input + "." + ToBase64(std::string(reinterpret_cast<char*>(digest), hashInterface->DigestSize), true);
}

TEST_F(JWSTest, HS256KeyedWithThePublicKeyIsRefused) {
  // The classic confusion: the verifier's public key bytes used as the HMAC secret.
  const char* publicKeys[] = {kA2Key, kA3Key};
  for (const char* publicKey : publicKeys) {
    SCOPED_TRACE(publicKey);
    KeyStore store(publicKey);
    std::string token = MakeHSToken(R"({"alg":"HS256"})", R"({"iss":"mallory"})", FromBase64(publicKey),
                                    &SHA256_INTERFACE);
    JsonDocument document;
    EXPECT_FALSE(document.Decode(store.get(), token));
    EXPECT_EQ(document.LastError(), kJSONErrorAuthenticate);
  }
}

TEST_F(JWSTest, HS256WithKidAndAPublicKeyFromTheStoreIsRefused) {
  DecidingStore store([](void*) { return PublicKey(FromBase64(kA2Key)); });
  std::string token = MakeHSToken(R"({"alg":"HS256","kid":"k"})", R"({"iss":"mallory"})", FromBase64(kA2Key),
                                  &SHA256_INTERFACE);
  JsonDocument document;
  EXPECT_FALSE(document.Decode(store.get(), token));
  EXPECT_EQ(document.LastError(), kJSONErrorAuthenticate);
  EXPECT_EQ(store.asked, 1);
}

TEST_F(JWSTest, AlgNoneIsRefused) {
  KeyStore store(kA1Key);
  const std::string tokens[] = {
      kA5,
      ToBase64(R"({"alg":"None"})", true) + "." + kRfcPayload + ".",
      ToBase64(R"({"alg":"none"})", true) + "." + kRfcPayload + ".c2ln",
      ToBase64(R"({"typ":"JWT"})", true) + "." + kRfcPayload + ".c2ln",
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    JsonDocument document;
    EXPECT_FALSE(document.Decode(store.get(), token));
    EXPECT_EQ(document.LastError(), kJSONErrorAuthenticate);
  }
}

TEST_F(JWSTest, KeyOfAnotherFamilyOrCurveIsRefused) {
  struct Case {
    const char* label;
    const std::string* token;
    const char* algorithm;
    const char* key;
  };
  const Case cases[] = {
      {"ES256 with an RSA key", &kA3, "ES256", kA2Key},
      {"RS256 with an EC key", &kA2, "RS256", kA3Key},
      {"ES512 with a P-256 key", &kA4, "ES512", kA3Key},
      {"ES256 with a P-521 key", &kA3, "ES256", kA4Key},
      {"RS256 with an HMAC secret", &kA2, "RS256", kA1Key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KeyStore store(c.key);
    JsonDocument document;
    EXPECT_FALSE(document.Decode(store.get(), *c.token));
    EXPECT_EQ(document.LastError(), kJSONErrorAuthenticate);
    // The same through the certificate path, where the store hands out that key for a "kid"
    // (the HMAC secret is no public key, so that store has none to give).
    DecidingStore keyed([&c](void*) -> CryptAsymmetric {
      std::string der = FromBase64(c.key);
      return c.key != kA1Key ? PublicKey(der) : nullptr;
    });
    std::string withKid = ToBase64(std::string(R"({"alg":")") + c.algorithm + R"(","kid":"k"})", true) +
                          c.token->substr(c.token->find('.'));
    JsonDocument viaKid;
    EXPECT_FALSE(viaKid.Decode(keyed.get(), withKid));
    EXPECT_EQ(viaKid.LastError(), kJSONErrorAuthenticate);
  }
}

TEST_F(JWSTest, MalformedTextFailsWithDecodeSignature) {
  KeyStore store(kA1Key);
  const std::string tokens[] = {
      "",
      "eyJhbGciOiJIUzI1NiJ9",
      "eyJhbGciOiJIUzI1NiJ9." + std::string(kRfcPayload),  // one separator
      "!!!." + std::string(kRfcPayload) + ".c2ln",
      ToBase64("{not json", true) + "." + kRfcPayload + ".c2ln",
      "eyJhbGciOiJIUzI1NiJ9.*." + std::string("c2ln"),
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    JsonDocument document;
    EXPECT_FALSE(document.Decode(store.get(), token));
    EXPECT_EQ(document.LastError(), kJSONErrorDecodeSignature);
  }
}

TEST_F(JWSTest, HS256SignatureOf31BytesFailsWithAuthenticate) {
  KeyStore store(kA1Key);
  std::string token = kA1.substr(0, kA1.rfind('.') + 1) + ToBase64(std::string(31, 'x'), true);
  JsonDocument document;
  EXPECT_FALSE(document.Decode(store.get(), token));
  EXPECT_EQ(document.LastError(), kJSONErrorAuthenticate);
}

TEST_F(JWSTest, AlgorithmNameIsMatchedWithoutCase) {
  std::string key = FromBase64(kA1Key);
  KeyStore store(kA1Key);
  JsonDocument document;
  EXPECT_TRUE(document.Decode(store.get(), MakeHSToken(R"({"alg":"hs256"})", R"({"a":1})", key, &SHA256_INTERFACE)));
}

TEST_F(JWSTest, WithoutVerificationAForgedDocumentLoadsAndClaimsAreNotRun) {
  void* claims = nullptr;
  JWSClaims_Create(&claims);
  JWSClaims_Add(claims, nullptr, JWSClaim_Exp);
  g_now = 2000000000;  // long after the example's "exp"
  KeyStore store(kA1Key);
  JsonDocument document;
  EXPECT_TRUE(document.Decode(store.get(), Forged(kA1), claims, false));
  EXPECT_TRUE(Dictionary_ContainsKey(document.Root(), "iss"));
  JWSClaims_Release(&claims);
}

TEST_F(JWSTest, TrustWithoutKeyPassesOnlyWithCheckingOff) {
  DecidingStore store([](void*) -> CryptAsymmetric { return nullptr; });
  store.trustWithoutKey = true;
  std::string token = ToBase64(R"({"alg":"RS256","kid":"k"})", true) + "." + kRfcPayload + ".c2ln";
  JsonDocument checked;
  EXPECT_FALSE(checked.Decode(store.get(), token));
  EXPECT_EQ(checked.LastError(), kJSONErrorAuthenticate);
  Authenticate_EnabledOverride([] { return false; });
  JsonDocument unchecked;
  EXPECT_TRUE(unchecked.Decode(store.get(), token));
}

// ---- claims ------------------------------------------------------------------------------------

TEST_F(JWSTest, ClaimsUnderAControlledClock) {
  struct Case {
    const char* label;
    const char* payload;
    bool missingAllowed;
    double now;
    bool accepted;
  };
  const Case cases[] = {
      {"exp one second ahead", R"({"exp":1500000001})", false, 1500000000, true},
      {"exp equal to now", R"({"exp":1500000000})", false, 1500000000, false},
      {"exp passed", R"({"exp":1499999999})", false, 1500000000, false},
      {"nbf equal to now", R"({"nbf":1500000000,"exp":1600000000})", false, 1500000000, true},
      {"nbf one second ahead", R"({"nbf":1500000001,"exp":1600000000})", false, 1500000000, false},
      {"no exp, missing allowed", R"({"nbf":1})", true, 1500000000, true},
      {"no exp, missing not allowed", R"({"nbf":1})", false, 1500000000, false},
      {"exp as text", R"({"exp":"1600000000"})", true, 1500000000, false},
  };
  std::string key = FromBase64(kA1Key);
  KeyStore store(kA1Key);
  static int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* claims = nullptr;
    JWSClaims_Create(&claims);
    JWSClaims_Add(claims, c.missingAllowed ? &marker : nullptr, JWSClaim_Exp);
    JWSClaims_Add(claims, &marker, JWSClaim_Nbf);
    g_now = c.now;
    JsonDocument document;
    EXPECT_EQ(document.Decode(store.get(), MakeHSToken(R"({"alg":"HS256"})", c.payload, key, &SHA256_INTERFACE),
                              claims),
              c.accepted);
    int32_t count = 0;
    Dictionary_ItemGetCount(document.Root(), &count);
    // A refused document leaves nothing behind.
    if (!c.accepted) {
      EXPECT_EQ(count, 0);
    }
    JWSClaims_Release(&claims);
  }
}

TEST_F(JWSTest, Rfc7515A1ExpiresAtItsOwnExp) {
  KeyStore store(kA1Key);
  void* claims = nullptr;
  JWSClaims_Create(&claims);
  JWSClaims_Add(claims, nullptr, JWSClaim_Exp);
  g_now = 1300819379;
  JsonDocument before;
  EXPECT_TRUE(before.Decode(store.get(), kA1, claims));
  g_now = 1300819380;
  JsonDocument at;
  EXPECT_FALSE(at.Decode(store.get(), kA1, claims));
  JWSClaims_Release(&claims);
}

TEST(JWSClaimsDeathTest, WrongTagAborts) {
  TestCore_Init();
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(JWSClaims_Add(dictionary, nullptr, JWSClaim_Exp), "Class mismatch pointer");
  EXPECT_DEATH(JWSClaims_Validate(nullptr, dictionary), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

// ---- parser and encoder ------------------------------------------------------------------------

TEST_F(JWSTest, DeserializeRecordsTheSegments) {
  JWSParsed parsed;
  ASSERT_TRUE(JWS_DeserializeAlloc(kA1.data(), static_cast<int32_t>(kA1.size()), &parsed));
  EXPECT_EQ(HeaderString(parsed.header, "alg"), "HS256");
  EXPECT_EQ(parsed.payloadLength, 70);
  EXPECT_EQ(parsed.second.substr(0, 12), "{\"iss\":\"joe\"");
  EXPECT_EQ(parsed.third.size(), 32u);
  EXPECT_EQ(parsed.signatureTextLength, 43);
  EXPECT_EQ(parsed.third.c_str()[parsed.third.size()], '\0');
  EXPECT_FALSE(JWS_IsJWE(parsed.header));
  EXPECT_TRUE(JWS_DeserializeFree(&parsed));
  EXPECT_EQ(parsed.header, nullptr);
  EXPECT_TRUE(parsed.second.empty());
}

TEST_F(JWSTest, KeyEncodeRoundTripsAndFitsItsEstimate) {
  const int32_t ids[] = {kJWSAlgorithmHS256, kJWSAlgorithmHS384, kJWSAlgorithmHS512};
  std::string key = "a secret of some length";
  std::string storeKey = ToBase64(key, false);
  for (int32_t id : ids) {
    SCOPED_TRACE(JWS_TranslateAlgorithm(id));
    JsonDocument payload;
    ASSERT_TRUE(JSON_LoadBuffer(payload.json(), R"({"name":"value","n":5})", 22));
    void* extra = nullptr;
    Dictionary_Create(&extra);
    Dictionary_SetStringByKey(extra, "typ", "JWT");
    int32_t estimate = 0;
    EXPECT_TRUE(JWS_KeyEncodeEstimate(payload.json(), extra, id, &estimate));
    std::vector<char> text(static_cast<size_t>(estimate) + 1);
    EXPECT_TRUE(JWS_KeyEncode(payload.json(), extra, id, key.data(), static_cast<int32_t>(key.size()), text.data(),
                              static_cast<int32_t>(text.size())));
    std::string token(text.data());
    EXPECT_LE(static_cast<int32_t>(token.size()), estimate);
    KeyStore store(storeKey);
    JsonDocument decoded;
    EXPECT_TRUE(decoded.Decode(store.get(), token));
    const char* name = nullptr;
    EXPECT_TRUE(Dictionary_GetStringPtrByKey(decoded.Root(), "name", &name));
    EXPECT_STREQ(name, "value");
    JWSParsed parsed;
    ASSERT_TRUE(JWS_DeserializeAlloc(token.data(), static_cast<int32_t>(token.size()), &parsed));
    EXPECT_EQ(HeaderString(parsed.header, "typ"), "JWT");
    EXPECT_EQ(HeaderString(parsed.header, "alg"), JWS_TranslateAlgorithm(id));
    JWS_DeserializeFree(&parsed);
    // A short buffer cuts the text but still answers true.
    char small[10] = {};
    EXPECT_TRUE(JWS_KeyEncode(payload.json(), extra, id, key.data(), 4, small, sizeof(small)));
    EXPECT_EQ(std::string(small), token.substr(0, 9));
    Dictionary_Release(&extra);
  }
  // Public-key ids are not signed here: no text rather than a token without a real signature.
  JsonDocument payload;
  ASSERT_TRUE(JSON_LoadBuffer(payload.json(), "{}", 2));
  char text[200] = "unchanged";
  EXPECT_TRUE(JWS_KeyEncode(payload.json(), nullptr, kJWSAlgorithmRS256, key.data(), 4, text, sizeof(text)));
  EXPECT_STREQ(text, "");
}

// ---- tokens made by other tools ------------------------------------------------------------

// Writes the files the tools need and runs them; every token is made outside this code base.
class ForeignTokens {
 public:
  ForeignTokens() {
    ok_ = Make();
  }
  bool ok() const { return ok_; }
  std::string Token(const std::string& name) const { return Trim(ReadFile(dir_.File(name + ".jws"))); }
  std::string File(const std::string& name) const { return ReadFile(dir_.File(name)); }

 private:
  static std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  bool Openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"openssl"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    int status = TestRunProgram(all, dir_.path());
    if (status != 0) ADD_FAILURE() << "openssl " << arguments[0] << " failed";
    return status == 0;
  }
  bool Python(const std::string& mode) {
    int status = TestRunProgram({"python3", "tokens.py", mode}, dir_.path());
    if (status != 0) ADD_FAILURE() << "python3 tokens.py " << mode << " failed";
    return status == 0;
  }
  bool Make() {
    std::ofstream(dir_.File("tokens.py")) << kScript;
    bool made = Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa.pem"}) &&
                Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec256.pem"}) &&
                Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", "ec384.pem"}) &&
                Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", "ec521.pem"}) &&
                Openssl({"req", "-x509", "-new", "-key", "ec256.pem", "-subj", "/CN=Tarnwell JWS Signer/O=Tarnwell",
                         "-days", "30", "-outform", "DER", "-out", "signer.der"});
    for (const char* key : {"rsa", "ec256", "ec384", "ec521"}) {
      made = made && Openssl({"pkey", "-in", std::string(key) + ".pem", "-pubout", "-outform", "DER", "-out",
                              std::string(key) + ".pub.der"});
    }
    made = made && Python("inputs");
    const char* signatures[][3] = {{"rs256", "rsa", "-sha256"}, {"rs384", "rsa", "-sha384"},
                                   {"rs512", "rsa", "-sha512"}, {"es256", "ec256", "-sha256"},
                                   {"es384", "ec384", "-sha384"}, {"x5c", "ec256", "-sha256"},
                                   {"es256p521", "ec521", "-sha256"}};
    for (const auto& signature : signatures) {
      made = made && Openssl({"dgst", signature[2], "-sign", std::string(signature[1]) + ".pem", "-out",
                              std::string(signature[0]) + ".sig", std::string(signature[0]) + ".input"});
    }
    return made && Python("assemble");
  }

  // HS tokens from hmac/hashlib/base64; for the openssl signatures, the signing inputs first and
  // then the tokens (ECDSA's DER turned into R || S).
  static constexpr const char* kScript = R"PY(
import base64, hashlib, hmac, json, sys
def b64u(data): return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
payload = b64u(json.dumps({"iss": "python", "n": 7}).encode())
def header(alg, **extra):
    fields = {"alg": alg}
    fields.update(extra)
    return b64u(json.dumps(fields).encode())
def x5c_header():
    der = open("signer.der", "rb").read()
    return header("ES256", x5c=[base64.b64encode(der).decode()],
                  **{"x5t": b64u(hashlib.sha1(der).digest()), "x5t#S256": b64u(hashlib.sha256(der).digest())})
openssl_cases = {"rs256": header("RS256"), "rs384": header("RS384"), "rs512": header("RS512"),
                 "es256": header("ES256"), "es384": header("ES384"), "x5c": x5c_header(),
                 "es256p521": header("ES256")}
sizes = {"es256": 32, "es384": 48, "x5c": 32, "es256p521": 66}
def der_to_raw(der, size):
    def read_int(at):
        assert der[at] == 2
        length = der[at + 1]
        value = der[at + 2:at + 2 + length]
        return int.from_bytes(value, "big"), at + 2 + length
    at = 3 if der[1] == 0x81 else 2
    r, at = read_int(at)
    s, at = read_int(at)
    return r.to_bytes(size, "big") + s.to_bytes(size, "big")
if sys.argv[1] == "inputs":
    for name, head in openssl_cases.items():
        open(name + ".input", "w").write(head + "." + payload)
    secret = b"a shared secret for the HS tokens"
    open("hs.key", "wb").write(secret)
    for alg, digest in (("HS256", hashlib.sha256), ("HS384", hashlib.sha384), ("HS512", hashlib.sha512)):
        signing_input = header(alg) + "." + payload
        tag = hmac.new(secret, signing_input.encode(), digest).digest()
        open(alg.lower() + ".jws", "w").write(signing_input + "." + b64u(tag))
    open("x5t", "w").write(json.dumps({"x5t": b64u(hashlib.sha1(open("signer.der", "rb").read()).digest())}))
else:
    for name, head in openssl_cases.items():
        signature = open(name + ".sig", "rb").read()
        if name in sizes:
            signature = der_to_raw(signature, sizes[name])
        open(name + ".jws", "w").write(head + "." + payload + "." + b64u(signature))
    der = open("signer.der", "rb").read()
    open("x5t256.txt", "w").write(b64u(hashlib.sha256(der).digest()))
)PY";

  TestTempDir dir_;
  bool ok_ = false;
};

const ForeignTokens& Foreign() {
  static ForeignTokens tokens;
  return tokens;
}

TEST_F(JWSTest, PythonHSTokensVerify) {
  ASSERT_TRUE(Foreign().ok());
  KeyStore store(ToBase64(Foreign().File("hs.key"), false));
  for (const char* name : {"hs256", "hs384", "hs512"}) {
    SCOPED_TRACE(name);
    JsonDocument document;
    EXPECT_TRUE(document.Decode(store.get(), Foreign().Token(name)));
    const char* issuer = nullptr;
    EXPECT_TRUE(Dictionary_GetStringPtrByKey(document.Root(), "iss", &issuer));
    EXPECT_STREQ(issuer, "python");
    JsonDocument forged;
    EXPECT_FALSE(forged.Decode(store.get(), Forged(Foreign().Token(name))));
  }
}

TEST_F(JWSTest, OpensslSignaturesVerify) {
  ASSERT_TRUE(Foreign().ok());
  struct Case {
    const char* token;
    const char* key;
  };
  const Case cases[] = {{"rs256", "rsa"}, {"rs384", "rsa"}, {"rs512", "rsa"}, {"es256", "ec256"},
                        {"es384", "ec384"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    KeyStore store(ToBase64(Foreign().File(std::string(c.key) + ".pub.der"), false));
    JsonDocument document;
    EXPECT_TRUE(document.Decode(store.get(), Foreign().Token(c.token)));
    JsonDocument forged;
    EXPECT_FALSE(forged.Decode(store.get(), Forged(Foreign().Token(c.token))));
    EXPECT_EQ(forged.LastError(), kJSONErrorAuthenticate);
  }
  // A SHA-256 digest signed with a P-521 key under "ES256": a sound signature, but ES256 names
  // P-256, so the key's curve refuses it.
  KeyStore p521(ToBase64(Foreign().File("ec521.pub.der"), false));
  JsonDocument onP521;
  EXPECT_FALSE(onP521.Decode(p521.get(), Foreign().Token("es256p521")));
  EXPECT_EQ(onP521.LastError(), kJSONErrorAuthenticate);
  // ES384 checked with the P-256 key: a key of another curve.
  KeyStore wrongCurve(ToBase64(Foreign().File("ec256.pub.der"), false));
  JsonDocument document;
  EXPECT_FALSE(document.Decode(wrongCurve.get(), Foreign().Token("es384")));
}

// The store of the x5c tests: trusts exactly one certificate, found by its thumbprints or in the
// header's "x5c" list.
CryptAsymmetric KeyOfTrustedCertificate(void* header, X509Struct* trusted, bool useList) {
  bool match = false;
  if (useList) {
    std::vector<X509Struct*> list;
    if (JWS_HeaderX509ListFromX5C(header, &list) && !list.empty()) match = X509_Compare(list.front(), trusted);
    JWS_X509ListRelease(&list);
  } else {
    match = JWS_HeaderMatchesThumbprint(header, trusted);
  }
  if (!match) return nullptr;
  CryptAsymmetric key = nullptr;
  X509_GetCryptAsymmetricHandle(trusted, &key);
  return key != nullptr ? CryptAsymmetric_AddRef(key) : nullptr;
}

TEST_F(JWSTest, X5cAndThumbprintPaths) {
  ASSERT_TRUE(Foreign().ok());
  std::string der = Foreign().File("signer.der");
  X509Struct* trusted = nullptr;
  X509_Create(&trusted);
  ASSERT_TRUE(X509_BuildFromBuffer(trusted, der.data(), static_cast<int32_t>(der.size())));
  std::string token = Foreign().Token("x5c");

  for (bool useList : {true, false}) {
    SCOPED_TRACE(useList ? "x5c list" : "thumbprints");
    DecidingStore store([&](void* header) { return KeyOfTrustedCertificate(header, trusted, useList); });
    JsonDocument document;
    EXPECT_TRUE(document.Decode(store.get(), token));
    EXPECT_EQ(store.asked, 1);
    JsonDocument forged;
    EXPECT_FALSE(forged.Decode(store.get(), Forged(token)));
  }

  JWSParsed parsed;
  ASSERT_TRUE(JWS_DeserializeAlloc(token.data(), static_cast<int32_t>(token.size()), &parsed));
  char thumbprint[100] = {};
  EXPECT_TRUE(JWS_HeaderBase64ThumbprintFromX5C(parsed.header, &SHA256_INTERFACE, thumbprint, sizeof(thumbprint)));
  EXPECT_EQ(std::string(thumbprint), Foreign().File("x5t256.txt"));
  std::vector<X509Struct*> list;
  EXPECT_TRUE(JWS_HeaderX509ListFromX5C(parsed.header, &list));
  EXPECT_EQ(list.size(), 1u);
  JWS_X509ListRelease(&list);
  EXPECT_TRUE(list.empty());

  // A wrong "x5t" (the SHA-256 value under the SHA-1 name) does not match.
  void* root = nullptr;
  Dictionary_SkipRoot(parsed.header, &root);
  Dictionary_SetStringByKey(root != nullptr ? root : parsed.header, "x5t", thumbprint);
  EXPECT_FALSE(JWS_HeaderMatchesThumbprint(parsed.header, trusted));
  JWS_DeserializeFree(&parsed);

  // No "x5c": no list and no thumbprint.
  JWSParsed plain;
  ASSERT_TRUE(JWS_DeserializeAlloc(kA1.data(), static_cast<int32_t>(kA1.size()), &plain));
  EXPECT_FALSE(JWS_HeaderX509ListFromX5C(plain.header, &list));
  EXPECT_FALSE(JWS_HeaderBase64ThumbprintFromX5C(plain.header, &SHA256_INTERFACE, thumbprint, sizeof(thumbprint)));
  EXPECT_FALSE(JWS_HeaderMatchesThumbprint(plain.header, trusted));
  JWS_DeserializeFree(&plain);
  X509_Release(&trusted);
}

// "x5c" into a chain: entries in order, the first bad entry stops the walk with the entries before
// it kept, an empty list adds nothing and succeeds, no list fails.
TEST_F(JWSTest, X5cIntoChain) {
  ASSERT_TRUE(ChainCertificates::Get().made());
  auto base64Of = [](const std::string& name) {
    std::vector<uint8_t> der = ChainCertificates::Get().Der(name);
    return ToBase64(std::string(der.begin(), der.end()), false);
  };
  struct Case {
    const char* label;
    std::vector<std::string> entries;  // certificate names; "!" puts the rest in as it stands
    bool result;
    std::vector<std::string> chained;
  };
  const Case cases[] = {
      {"leaf to root in order", {"leaf", "inter", "root"}, true, {"leaf", "inter", "root"}},
      {"order kept as given", {"root", "leaf"}, true, {"root", "leaf"}},
      {"empty list", {}, true, {}},
      {"bad Base64 stops after the first", {"leaf", "!not*base64", "root"}, false, {"leaf"}},
      {"Base64 that is no certificate", {"inter", "!TWFu", "root"}, false, {"inter"}},
      {"first entry bad", {"!", "root"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* header = nullptr;
    Dictionary_Create(&header);
    void* list = nullptr;
    Dictionary_AddList(header, "x5c", &list, nullptr);
    for (const std::string& entry : c.entries) {
      const std::string text = entry[0] == '!' ? entry.substr(1) : base64Of(entry);
      Dictionary_AddString(list, nullptr, text.c_str(), nullptr);
    }
    core::X509Chain* chain = nullptr;
    ASSERT_TRUE(X509Chain_Create(&chain));
    EXPECT_EQ(JWS_HeaderX509ChainHandleFromX5C(header, chain), c.result);
    ASSERT_EQ(chain->Count(), c.chained.size());
    for (size_t index = 0; index < c.chained.size(); index++) {
      std::vector<uint8_t> der = ChainCertificates::Get().Der(c.chained[index]);
      const uint8_t* bytes = nullptr;
      int32_t length = 0;
      ASSERT_TRUE(X509_GetASN1(chain->At(index), &bytes, &length));
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), der) << "entry " << index;
    }
    X509Chain_Delete(&chain);
    Dictionary_Release(&header);
  }
  // No "x5c" at all, and a header below a lone unnamed root.
  core::X509Chain chain;
  JWSParsed plain;
  ASSERT_TRUE(JWS_DeserializeAlloc(kA1.data(), static_cast<int32_t>(kA1.size()), &plain));
  EXPECT_FALSE(JWS_HeaderX509ChainHandleFromX5C(plain.header, &chain));
  EXPECT_EQ(chain.Count(), 0u);
  JWS_DeserializeFree(&plain);
  ASSERT_TRUE(Foreign().ok());
  std::string token = Foreign().Token("x5c");
  JWSParsed parsed;
  ASSERT_TRUE(JWS_DeserializeAlloc(token.data(), static_cast<int32_t>(token.size()), &parsed));
  EXPECT_TRUE(JWS_HeaderX509ChainHandleFromX5C(parsed.header, &chain));
  ASSERT_EQ(chain.Count(), 1u);
  std::string signer = Foreign().File("signer.der");
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  ASSERT_TRUE(X509_GetASN1(chain.At(0), &bytes, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)), signer);
  JWS_DeserializeFree(&parsed);
}

// A key store that holds a certificate gives no HMAC secret either.
TEST_F(JWSTest, CertificateBytesAreNeverAnHmacSecret) {
  ASSERT_TRUE(Foreign().ok());
  std::string der = Foreign().File("signer.der");
  KeyStore store(ToBase64(der, false));
  std::string token = MakeHSToken(R"({"alg":"HS256"})", R"({"iss":"mallory"})", der, &SHA256_INTERFACE);
  JsonDocument document;
  EXPECT_FALSE(document.Decode(store.get(), token));
  EXPECT_EQ(document.LastError(), kJSONErrorAuthenticate);
}

}  // namespace
