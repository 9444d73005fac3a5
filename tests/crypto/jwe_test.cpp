// Tests of JSON web encryption: the RFC 7516 examples (A.1 RSA-OAEP with A256GCM, A.3 A128KW with
// A128CBC-HS256; A.2's RSA1_5 refused), exact algorithm names, tag lengths, tampered tags and
// padding, and the record's shape after success and after failure.
#include "crypto/jwe.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "crypto/cipher.h"
#include "tests/core/test-support.h"

namespace {

const std::string kA1 =
    "eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ."
    "OKOawDo13gRp2ojaHV7LFpZcgV7T6DVZKTyKOMTYUmKoTCVJRgckCL9kiMT03JGe"
    "ipsEdY3mx_etLbbWSrFr05kLzcSr4qKAq7YN7e9jwQRb23nfa6c9d-StnImGyFDb"
    "Sv04uVuxIp5Zms1gNxKKK2Da14B8S4rzVRltdYwam_lDp5XnZAYpQdb76FdIKLaV"
    "mqgfwX7XWRxv2322i-vDxRfqNzo_tETKzpVLzfiwQyeyPGLBIO56YJ7eObdv0je8"
    "1860ppamavo35UgoRdbYaBcoh9QcfylQr66oc6vFWXRcZ_ZT2LawVCWTIy3brGPi"
    "6UklfCpIMfIjf7iGdXKHzg."
    "48V1_ALb6US04U3b."
    "5eym8TW_c8SuK0ltJ3rpYIzOeDQz7TALvtu6UG9oMo4vpzs9tX_EFShS8iB7j6ji"
    "SdiwkIr3ajwQzaBtQD_A."
    "XFBoMYUZodetZdvTiFvSkQ";
// The A.1 private key (the RFC's JWK) as a PKCS #1 RSAPrivateKey.
constexpr const char* kA1Key =
    "MIIEowIBAAKCAQEAoahUIoWw0K0usKNuOR6H4wkf4oBUXHTxRvgb48E+BVvxkeDNjbC4he8rUWcJoZmds2h7M70imEVhRU5djINXtqllXI4D"
    "FqcI1DgjT9LewND8MW2Krf3Spsk/ZkoFnilakGygTwpZ3uesH+PFABNIUYpOiN15dsQRkgr0vEhxN92i2asbOenSZeyaxziK72UwxrrKoExv"
    "6kc5twXTq4h+QChLOln0/mtUZwfsRaMStPs6mS6XrgxnxbWhojf663tuEQueGC+FCMfra36C9knDFGzKsNa7LZK2djYgyD3JR/MB/4NUJW/T"
    "qOQtwHYbxevoJArm+L5StowjzGy+/bq6GwIDAQABAoIBAQCQt20iPoZsOSz8CkJJNhC16Vw222UqI7I/Mytcd4j7KTUXv6SkPFjj5Zjk1ZXk"
    "qe1oR5dLWPzYTfvnHGFYwdfK+Nh5w9P1+nBH8z2BXyf0euHZqdOlMP3cO3rbKlbfIOwnMGdOeti7WLBZGAEqsRhjjqoBkisDbEDCebZfu4ZH"
    "WGCGSoOnRWqPeRtILPVfJ8Kzr8t6EHC3EcjKHxGKnLjSnbiag4BuDFXDevFP++W3dRV7hY7cmQk7OWlR/4pNUjY+2Cb50BHFMS0T6J37g4mv"
    "SH4r5UWzdVKd1VMjOdLF/KuPwgsvowb9S/xgC7tUgtIHeU5bTzn7ioTcPOCtOODJAoGBANa+dl5OOnPi7HweT+ONqe2rXT1K8UEsuJrYv7WS"
    "NzIH9hLhVW1KAwb2kUPklsZG5JqBMy+yV66EgY0qyt2CEIGHTIMgBD0z417/4SNv9Xk0j1WX8y9JX3zZ9NyF6lheTAxbqFGBNIc29r4a5Tf6"
    "yq23wyMFG06444InkW8AugpdAoGBAMC29+ce4ZkFmbFiZgf75XvO4oYGdfUvJQRETiyLGRuGsmVXvR4vYA1QjgZlA3Wg2FU0jcf/BcsNWGGv"
    "Vxqxpw3sNNCdvHEVKHgQf4yiNaJmtDq79U/WlyFsSsHeIL8RSJjlq90ES/ShAUc5NkWrVAZ5g2SUyAH8E7NIOvFGR77XAoGAZK+YwE7diUh0"
    "qR1tR7w8WHtolDx3MZ/OTowiFvgfeQ3SiresXjm9gZ5KLhMXvo+uz+KUJWDxS5pFQ/M0evdo1dKiRTjVw/x4NyqyXPM5nULPkcpU827rnpZz"
    "AJKpdhWAgqrXGKAECQH0Xt4taznjnd/zVpAmZZq60WPMBMfKcuECgYAOrSB+AnUN0UZeIu9ARme4oQ3RRSawkHGSPJ1zePhlh0GIxEDLzrHS"
    "8cKPLBwyVhiDjKgLhhlr2E1VyyOoDcV6IvX2uTyDpCfb1O3RyPyqrIWnP280MFR8ICIlV4RI6MkNk9gd0djy/Vv6j5nZfm28vH5MJ6R/ujHJ"
    "4oNSopaOKwKBgFSDKTGGz3+O3U9cP8w1F3z4prEnoJzDgNc02l+2hpP/Lq2OkfPmVtRcVOwJVgMi1sm6qurdelRXe4UHdMun5VCuEpTsnQet"
    "YMGpzrFxjgDr/NnB6tBN3i+B67WZFLir5z6zJ7FFBZX1Hcm1c8co8/SRf18mmNeGq3S0o3+C/xTW";
constexpr const char* kA1Plaintext = "The true sign of intelligence is not knowledge but imagination.";

const std::string kA2 =
    "eyJhbGciOiJSU0ExXzUiLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0."
    "UGhIOguC7IuEvf_NPVaXsGMoLOmwvc1GyqlIKOK1nN94nHPoltGRhWhw7Zx0-kFm"
    "1NJn8LE9XShH59_i8J0PH5ZZyNfGy2xGdULU7sHNF6Gp2vPLgNZ__deLKxGHZ7Pc"
    "HALUzoOegEI-8E66jX2E4zyJKx-YxzZIItRzC5hlRirb6Y5Cl_p-ko3YvkkysZIF"
    "NPccxRU7qve1WYPxqbb2Yw8kZqa2rMWI5ng8OtvzlV7elprCbuPhcCdZ6XDP0_F8"
    "rkXds2vE4X-ncOIM8hAYHHi29NX0mcKiRaD0-D-ljQTP-cFPgwCp6X-nZZd9OHBv"
    "-B3oWh2TbqmScqXMR4gp_A."
    "AxY8DCtDaGlsbGljb3RoZQ."
    "KDlTtXchhZTGufMYmOYGS4HffxPSUrfmqCHXaI9wOGY."
    "9hH0vgRfYgPnAHOd8stkvw";

const std::string kA3Rest =
    ".6KB707dM9YTIgHtLvtgWQ8mKwboJW3of9locizkDTHzBC2IlrT1oOQ."
    "AxY8DCtDaGlsbGljb3RoZQ."
    "KDlTtXchhZTGufMYmOYGS4HffxPSUrfmqCHXaI9wOGY."
    "U0m_YmjN04DJvceFICbCVQ";
const std::string kA3 = "eyJhbGciOiJBMTI4S1ciLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0" + kA3Rest;
constexpr const char* kA3Key = "GawgguFyGrWKav7AX4VKUg";  // base64url
constexpr const char* kA3Plaintext = "Live long and prosper.";

std::string FromBase64(const std::string& text, bool url) {
  int32_t size = 0;
  Base64_CalculateDecodeSize(text.c_str(), static_cast<int32_t>(text.size()), &size);
  std::string bytes(static_cast<size_t>(size) + 1, '\0');
  int32_t count = 0;
  bool ok = url ? Base64_UrlDecode(text.c_str(), static_cast<int32_t>(text.size()), bytes.data(), size + 1, &count)
                : Base64_Decode(text.c_str(), static_cast<int32_t>(text.size()), bytes.data(), size + 1, &count);
  EXPECT_TRUE(ok);
  bytes.resize(static_cast<size_t>(count));
  return bytes;
}

std::string UrlEncode(const std::string& bytes) {
  std::string text(bytes.size() * 2 + 8, '\0');
  int32_t count = 0;
  Base64_UrlEncode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                   &count);
  text.resize(static_cast<size_t>(count));
  return text;
}

std::string HeaderValue(void* header, const char* key) {
  void* root = nullptr;
  Dictionary_SkipRoot(header, &root);
  const char* text = nullptr;
  if (!Dictionary_GetStringPtrByKey(root != nullptr ? root : header, key, &text) || text == nullptr) return "";
  return text;
}

class JWETest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  void TearDown() override { JWS_DeserializeFree(&parsed_); }
  bool Parse(const std::string& text) {
    JWS_DeserializeFree(&parsed_);
    return JWS_DeserializeAlloc(text.data(), static_cast<int32_t>(text.size()), &parsed_);
  }
  bool Decrypt(const std::string& key) {
    return JWS_JWEDecrypt(&parsed_, key.data(), static_cast<int32_t>(key.size()));
  }
  // Still a JWE with every member as parsed.
  void ExpectUntouched() {
    EXPECT_TRUE(JWS_IsJWE(parsed_.header));
    EXPECT_FALSE(HeaderValue(parsed_.header, "alg").empty());
    EXPECT_FALSE(parsed_.ciphertext.empty());
    EXPECT_FALSE(parsed_.tag.empty());
    EXPECT_FALSE(parsed_.third.empty());
  }
  JWSParsed parsed_;
};

TEST_F(JWETest, Rfc7516A3DecryptsAndBecomesAJWS) {
  ASSERT_TRUE(Parse(kA3));
  EXPECT_TRUE(JWS_IsJWE(parsed_.header));
  EXPECT_EQ(parsed_.encodedHeader, "eyJhbGciOiJBMTI4S1ciLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0");
  ASSERT_TRUE(Decrypt(FromBase64(kA3Key, true)));
  EXPECT_EQ(parsed_.second, kA3Plaintext);
  EXPECT_EQ(parsed_.payloadLength, static_cast<int32_t>(strlen(kA3Plaintext)));
  EXPECT_EQ(parsed_.second.c_str()[parsed_.second.size()], '\0');
  EXPECT_EQ(HeaderValue(parsed_.header, "alg"), "");
  EXPECT_EQ(HeaderValue(parsed_.header, "enc"), "");
  EXPECT_FALSE(JWS_IsJWE(parsed_.header));
  EXPECT_TRUE(parsed_.ciphertext.empty());
  EXPECT_TRUE(parsed_.tag.empty());
  EXPECT_TRUE(parsed_.third.empty());
}

TEST_F(JWETest, Rfc7516A1Decrypts) {
  ASSERT_TRUE(Parse(kA1));
  ASSERT_TRUE(Decrypt(FromBase64(kA1Key, false)));
  EXPECT_EQ(parsed_.second, kA1Plaintext);
}

TEST_F(JWETest, Rfc7516A2IsRefused) {
  ASSERT_TRUE(Parse(kA2));
  EXPECT_FALSE(Decrypt(FromBase64(kA1Key, false)));
  ExpectUntouched();
}

TEST_F(JWETest, RefusedInputs) {
  struct Case {
    const char* label;
    std::string text;
    std::string key;
  };
  const std::string kwKey = FromBase64(kA3Key, true);
  std::string badTag = kA3;
  badTag[badTag.size() - 3] = badTag[badTag.size() - 3] == 'C' ? 'D' : 'C';
  std::string badGcmTag = kA1;
  badGcmTag[badGcmTag.size() - 3] = badGcmTag[badGcmTag.size() - 3] == 'k' ? 'j' : 'k';
  std::string wrongKey = kwKey;
  wrongKey[0] ^= 1;
  const Case cases[] = {
      {"lower-case alg", UrlEncode(R"({"alg":"a128kw","enc":"A128CBC-HS256"})") + kA3Rest, kwKey},
      {"lower-case enc", UrlEncode(R"({"alg":"A128KW","enc":"a128cbc-hs256"})") + kA3Rest, kwKey},
      {"16-byte tag for A256CBC-HS512", UrlEncode(R"({"alg":"A128KW","enc":"A256CBC-HS512"})") + kA3Rest, kwKey},
      {"unknown enc", UrlEncode(R"({"alg":"A128KW","enc":"A128CTR"})") + kA3Rest, kwKey},
      {"dir is not offered", UrlEncode(R"({"alg":"dir","enc":"A128CBC-HS256"})") + kA3Rest, kwKey},
      {"tampered CBC tag", badTag, kwKey},
      {"tampered GCM tag", badGcmTag, FromBase64(kA1Key, false)},
      {"wrong key-encryption key", kA3, wrongKey},
      {"header changed (AAD)", UrlEncode(R"({"enc":"A128CBC-HS256","alg":"A128KW"})") + kA3Rest, kwKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(Parse(c.text));
    EXPECT_FALSE(Decrypt(c.key));
    ExpectUntouched();
  }
}

TEST_F(JWETest, AJWSIsNoJWE) {
  const std::string jws = "eyJhbGciOiJIUzI1NiJ9.e30.c2ln";
  ASSERT_TRUE(Parse(jws));
  EXPECT_FALSE(Decrypt("0123456789abcdef"));
  EXPECT_EQ(parsed_.second, "{}");
}

// A CBC JWE made here from its parts, with a valid tag over whatever plaintext blocks it holds,
// so only the padding decides.
std::string MakeCbcJWE(const std::string& blocks, const std::string& contentKey, const std::string& kwKey,
                       const std::string& additionalData = "") {
  const std::string header = UrlEncode(R"({"alg":"A128KW","enc":"A128CBC-HS256"})");
  const std::string iv = "0123456789abcdef";
  std::string ciphertext = blocks;
  CryptSymmetric cipher = nullptr;
  CryptSymmetric_Create(&cipher);
  EXPECT_TRUE(CryptSymmetric_Reset(cipher, &AES_INTERFACE));
  EXPECT_TRUE(CryptSymmetric_SetMode(cipher, kAesModeCbc));
  EXPECT_TRUE(CryptSymmetric_SetEncryptKey(cipher, contentKey.data() + 16, 16, iv.data(), 16));
  EXPECT_TRUE(CryptSymmetric_Encrypt(cipher, nullptr, 0, ciphertext.data(), static_cast<int32_t>(ciphertext.size())));
  CryptSymmetric_Release(&cipher);
  std::string aad = header + (additionalData.empty() ? "" : "." + additionalData);
  std::string input = aad + iv + ciphertext;
  uint64_t bits = static_cast<uint64_t>(aad.size()) * 8;
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((bits >> shift) & 0xFF));
  uint8_t mac[32] = {};
  HMAC_QuickDigest(&SHA256_INTERFACE, input.data(), static_cast<int32_t>(input.size()), contentKey.data(), 16, mac,
                   sizeof(mac));
  std::string wrapped(contentKey.size() + 8, '\0');
  EXPECT_TRUE(AesKeyWrap(contentKey.data(), static_cast<int32_t>(contentKey.size()), kwKey.data(),
                         static_cast<int32_t>(kwKey.size()), nullptr, 0, wrapped.data(),
                         static_cast<int32_t>(wrapped.size())));
  return header + "." + UrlEncode(wrapped) + "." + UrlEncode(iv) + "." +
         (additionalData.empty() ? "" : additionalData + ".") + UrlEncode(ciphertext) + "." +
         UrlEncode(std::string(reinterpret_cast<char*>(mac), 16));
}

TEST_F(JWETest, CbcPaddingRules) {
  const std::string contentKey = "0123456789ABCDEFfedcba9876543210";
  const std::string kwKey = "kkkkkkkkkkkkkkkk";
  struct Case {
    const char* label;
    std::string blocks;
    bool accepted;
    std::string plaintext;
  };
  const Case cases[] = {
      {"pad 2", std::string("fourteen bytes") + "\x02\x02", true, "fourteen bytes"},
      {"whole block of pad 16", std::string(16, 'a') + std::string(16, '\x10'), true, std::string(16, 'a')},
      {"last byte 0", std::string(15, 'a') + std::string(1, '\0'), false, ""},
      {"last byte 17", std::string(15, 'a') + "\x11", false, ""},
      {"pad bytes differ", std::string(13, 'a') + "\x01\x03\x03", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(Parse(MakeCbcJWE(c.blocks, contentKey, kwKey)));
    EXPECT_EQ(Decrypt(kwKey), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(parsed_.second, c.plaintext);
    } else {
      ExpectUntouched();
    }
  }
}

TEST_F(JWETest, AdditionalDataTextIsAuthenticated) {
  const std::string contentKey = "0123456789ABCDEFfedcba9876543210";
  const std::string kwKey = "kkkkkkkkkkkkkkkk";
  std::string text = MakeCbcJWE(std::string("fourteen bytes") + "\x02\x02", contentKey, kwKey, "ZXh0cmE");
  ASSERT_TRUE(Parse(text));
  EXPECT_EQ(parsed_.additionalDataText, "ZXh0cmE");
  std::string aad;
  JWS_JWEGetAADAlloc(&parsed_, &aad);
  EXPECT_EQ(aad, parsed_.encodedHeader + ".ZXh0cmE");
  EXPECT_TRUE(Decrypt(kwKey));
  EXPECT_TRUE(parsed_.additionalDataText.empty());
  // The same with the additional data changed.
  size_t at = text.find("ZXh0cmE");
  text.replace(at, 7, "ZXh0cmF");
  ASSERT_TRUE(Parse(text));
  EXPECT_FALSE(Decrypt(kwKey));
}

}  // namespace
