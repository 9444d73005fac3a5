// Tests of RSA: every NIST PKCS #1 v1.5 signature-verification vector (and the malformed-encoding
// set), NIST and PKCS #1 signature generation byte for byte, PKCS #1 v1.5 and OAEP decryption
// vectors (SHA-1, SHA-256, SHA-384, SHA-512), signatures and ciphertexts exchanged with the openssl
// tool, the exact-encoding rule of verification against crafted blocks, the payload limits, key
// loading, MGF1, and the aborts on misuse.
#include "crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/hash.h"
#include "crypto/asymmetric.h"
#include "tests/core/test-support.h"
#include "tests/crypto/asym-test-support.h"

namespace {

using namespace asymtest;

// Every vector file used below is found under this folder inside the shared asymmetric test root.
const std::filesystem::path kRsaFolder = kAsymmetricRoot / "RSA";

// The DigestInfo prefixes of RFC 8017 section 9.2, note 1, written out here as the RFC lists them.
const std::map<std::string, std::string> kDigestInfoPrefixes = {
    {"MD5", "3020300c06082a864886f70d020505000410"},
    {"SHA1", "3021300906052b0e03021a05000414"},
    {"SHA224", "302d300d06096086480165030402040500041c"},
    {"SHA256", "3031300d060960864801650304020105000420"},
    {"SHA384", "3041300d060960864801650304020205000430"},
    {"SHA512", "3051300d060960864801650304020305000440"},
};

// Drops the hyphens and passes the rest through ciphertest::Upper. A vector's "SHA-256" and a
// literal "SHA-1" then find their keys "SHA256" and "SHA1" in kDigestInfoPrefixes.
std::string Plain(std::string name) {
  name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
  return ciphertest::Upper(name);
}

// The first operand is taken by value and the second is appended to that copy, so neither argument
// of the caller changes; the nested Concat chains below rely on this.
Bytes Concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Builds the T value of EMSA-PKCS1-v1_5: the algorithm's fixed prefix followed by the digest. The
// lookup uses map::at, so a name missing from the table throws std::out_of_range and fails the
// test instead of producing a short block.
Bytes DigestInfo(const std::string& algorithm, const Bytes& digest) {
  return Concat(BytesOfHex(kDigestInfoPrefixes.at(Plain(algorithm))), digest);
}

// Bits count from the most significant bit of byte 0. Bit 17 is byte 2 with mask 0x40, and bit 255
// is the lowest bit of a 32-byte digest's last byte. The index must lie inside the buffer, because
// operator[] does no bounds check.
Bytes Flipped(Bytes bytes, size_t bit) {
  bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  return bytes;
}

// A key freed at the end of the test, loadable from its numbers.
class Key {
 public:
  // The handle is created up front, so a default-constructed Key can be passed to the API as an
  // unloaded key, as the disabled-checking, modulus and misuse tests do.
  Key() { RSA_Create(&key_); }
  // e and n are loaded through RSA_SetPublicKeyPair. The private exponent is set only when d is
  // non-empty, so Key(n, e) gives a key that can only verify.
  Key(const Bytes& n, const Bytes& e, const Bytes& d = {}) : Key() {
    Number modulus(n), publicExponent(e);
    EXPECT_TRUE(RSA_SetPublicKeyPair(key_, publicExponent, modulus));
    if (!d.empty()) {
      Number privateExponent(d);
      RSA_SetPrivateExponentHandle(key_, privateExponent);
    }
  }
  // Releases the handle. Copying is deleted below, so two objects never delete the same handle.
  ~Key() { RSA_Delete(&key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // The implicit conversion lets a Key be passed straight to the C functions that take a void*
  // handle, including through the tuple copies in the openssl test.
  operator void*() const { return key_; }
  bool Verify(const Bytes& digest, const Bytes& signature, int32_t version = RSA_SIGNATURE_VERSION_PCS21) const {
    return RSA_Verify(key_, digest.data(), Size(digest), signature.data(), Size(signature), version);
  }
  // The default capacity is one byte above the largest modulus, because signing refuses an output
  // buffer of only k bytes. length starts at -1 and is clamped to 0, so a failed signature yields
  // an empty vector rather than a negative resize; on success the vector is cut to the k bytes
  // written.
  Bytes Sign(const Bytes& payload, int32_t capacity = kRSAMaximumModulusSize + 1) const {
    Bytes signature(capacity);
    int32_t length = -1;
    EXPECT_TRUE(RSA_Sign(key_, payload.data(), Size(payload), signature.data(), capacity, &length));
    signature.resize(std::max(length, 0));
    return signature;
  }

 private:
  void* key_ = nullptr;
};

// base^exponent mod n through the big integers alone, to craft blocks the RSA code never builds.
Bytes RawPower(const Bytes& base, const Bytes& exponent, const Bytes& n) {
  Number b(base), e(exponent), modulus(n), result;
  BigInt_ModuloPower(result, b, e, modulus);
  Bytes out(n.size() - (n[0] == 0 ? 1 : 0));
  // The output ends up exactly as long as the modulus in bytes, so each block has the full width k
  // that the tests compare against, for example 256 bytes for a 2048-bit modulus.
  out.resize(BigInt_ByteCount(modulus));
  EXPECT_TRUE(BigInt_ExportBinaryFixedSize(result, out.data(), Size(out)));
  return out;
}

// The modulus length k in bytes, as the big-integer code counts it. The tests derive payload
// sizes, padding counts and buffer capacities from it.
int32_t ModulusBytes(const Bytes& n) {
  Number modulus(n);
  return BigInt_ByteCount(modulus);
}

// RSAPrivateKey { 0, n, e, d }: all the loader reads (the CRT values are left out).
Bytes DerInteger(Bytes magnitude) {
  // DER INTEGERs are signed, so a zero byte goes in front when the top bit is set or the value is
  // empty. For example, a 256-byte modulus whose first byte is 0xC0 becomes 257 bytes.
  if (magnitude.empty() || (magnitude[0] & 0x80) != 0) magnitude.insert(magnitude.begin(), 0);
  Bytes element = {0x02};
  // Lengths below 128 take the short form. Anything longer uses 0x82 followed by two length bytes,
  // so the 257-byte magnitude above is written as 02 82 01 01.
  if (magnitude.size() < 0x80) {
    element.push_back(static_cast<uint8_t>(magnitude.size()));
  } else {
    element.push_back(0x82);
    element.push_back(static_cast<uint8_t>(magnitude.size() >> 8));
    element.push_back(static_cast<uint8_t>(magnitude.size()));
  }
  return Concat(element, magnitude);
}

// The fields are version 0, n, e, d in that order. The outer SEQUENCE is always written with the
// 0x82 two-byte length form.
Bytes RsaPrivateKeyDer(const Bytes& n, const Bytes& e, const Bytes& d) {
  Bytes contents = Concat(Concat(Concat(DerInteger({0}), DerInteger(n)), DerInteger(e)), DerInteger(d));
  return Concat({0x30, 0x82, static_cast<uint8_t>(contents.size() >> 8), static_cast<uint8_t>(contents.size())},
                contents);
}

class RSATest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// ---- NIST vectors --------------------------------------------------------------------------------

TEST_F(RSATest, NistSignatureVerificationVectors) {
  // The record count is asserted before the loop. A reader that drops records then fails here,
  // instead of the loop quietly checking fewer vectors.
  auto records = ReadCavp(kRsaFolder / "FIPS_186-2" / "SigVer15_186-3.rsp", "SHAAlg", {"n"});
  ASSERT_EQ(records.size(), 450u);
  int passing = 0;
  for (const CavpRecord& record : records) {
    SCOPED_TRACE(record.line);
    Key key(record.Get("n"), record.Get("e"));
    Bytes digest = Digest(record.Text("SHAAlg"), record.Get("Msg"));
    // The expectation follows the file's own verdict. The failing records check that bad
    // signatures are refused, and the passing ones check that good ones verify; 75 of the 450 are
    // expected to pass.
    EXPECT_EQ(key.Verify(digest, record.Get("S")), record.Passes()) << record.Text("Result");
    passing += record.Passes() ? 1 : 0;
  }
  EXPECT_EQ(passing, 75);
}

// Every signature here opens to a block with the hash moved or the separator missing; the
// block is checked first, so the refusal is the encoding's.
TEST_F(RSATest, NistMalformedEncodingVectors) {
  auto records = ReadCavp(kRsaFolder / "SigVer15EMTest.txt", "SHAAlg", {"n"});
  ASSERT_EQ(records.size(), 150u);
  for (const CavpRecord& record : records) {
    SCOPED_TRACE(record.line);
    std::string encodedName = record.Has("EM with hash moved") ? "EM with hash moved" : "EM with trailer wrong";
    ASSERT_TRUE(record.Has(encodedName));
    Bytes n = record.Get("n");
    // Raising S to e mod n with the bare big-integer code shows that each signature really opens
    // to the malformed block the file records, before Verify is asked about it.
    EXPECT_EQ(ToHex(RawPower(record.Get("S"), record.Get("e"), n)), ToHex(record.Get(encodedName)));
    Key key(n, record.Get("e"));
    Bytes digest = Digest(record.Text("SHAAlg"), record.Get("Msg"));
    EXPECT_FALSE(key.Verify(digest, record.Get("S")));
    // The file marks every one of these records as failing, which keeps this test consistent with
    // the verification test's verdicts.
    EXPECT_FALSE(record.Passes());
  }
}

TEST_F(RSATest, NistSignatureGenerationByteForByte) {
  // These keys carry d, so signing is exercised as well as verifying.
  auto records = ReadCavp(kRsaFolder / "FIPS_186-2" / "SigGen15_186-2.txt", "SHAAlg", {"n", "e", "d"});
  ASSERT_EQ(records.size(), 250u);
  for (const CavpRecord& record : records) {
    SCOPED_TRACE(record.line);
    Key key(record.Get("n"), record.Get("e"), record.Get("d"));
    Bytes digest = Digest(record.Text("SHAAlg"), record.Get("Msg"));
    // RSA_Sign takes an already-built payload and adds the 00 01 FF..FF 00 padding itself, so the
    // DigestInfo is prepended here. Because that padding is deterministic, the result must equal
    // the file's S byte for byte.
    Bytes signature = key.Sign(DigestInfo(record.Text("SHAAlg"), digest));
    EXPECT_EQ(ToHex(signature), ToHex(record.Get("S")));
    EXPECT_TRUE(key.Verify(digest, signature));
    // Flipping bit 17 changes the third byte of the digest, so the same signature must then be
    // refused.
    EXPECT_FALSE(key.Verify(Flipped(digest, 17), signature));
  }
}

// ---- PKCS #1 example files -----------------------------------------------------------------------

TEST_F(RSATest, Pkcs1SignatureExamples) {
  // Fifteen keys with 300 examples in all, every one hashed with SHA-1.
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15sign-vectors.txt");
  ASSERT_EQ(keys.size(), 15u);
  int examples = 0;
  for (const PkcsKey& vectors : keys) {
    Key key(vectors.n, vectors.e, vectors.d);
    for (const PkcsExample& example : vectors.examples) {
      SCOPED_TRACE(examples);
      Bytes digest = Digest("SHA-1", example.message);
      EXPECT_TRUE(key.Verify(digest, example.output));
      EXPECT_EQ(ToHex(key.Sign(DigestInfo("SHA-1", digest))), ToHex(example.output));
      // Bit 100 is the top-half bit 0x08 of byte 12 of the signature, so the representative
      // changes and the block no longer matches.
      EXPECT_FALSE(key.Verify(digest, Flipped(example.output, 100)));
      examples++;
    }
  }
  EXPECT_EQ(examples, 300);
}

TEST_F(RSATest, Pkcs1EncryptionExamplesDecrypt) {
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15crypt-vectors.txt");
  ASSERT_EQ(keys.size(), 15u);
  int examples = 0;
  for (const PkcsKey& vectors : keys) {
    Key key(vectors.n, vectors.e, vectors.d);
    for (const PkcsExample& example : vectors.examples) {
      SCOPED_TRACE(examples);
      // The buffer is sized for the largest modulus, so any key's message fits regardless of k.
      Bytes output(kRSAMaximumModulusSize);
      int32_t length = -1;
      // ASSERT stops the test at the first failed decryption, because output.resize(length) would
      // otherwise use a meaningless length.
      ASSERT_TRUE(RSA_PrivateKeyDecrypt(key, example.output.data(), Size(example.output), output.data(),
                                        Size(output), &length));
      output.resize(length);
      EXPECT_EQ(ToHex(output), ToHex(example.message));
      examples++;
    }
  }
  EXPECT_EQ(examples, 300);
}

// One OAEP vector file, the hash interface that decodes it, and that digest's length hLen.
struct OaepFile {
  std::filesystem::path path;
  const HashInterfaceStruct* hash;
  int32_t digestSize;
};

TEST_F(RSATest, OaepExamplesDecrypt) {
  const OaepFile files[] = {
      {kRsaFolder / "pkcs-1v2-1d2-vec" / "oaep-vect.txt", &SHA1_INTERFACE, 20},
      {kRsaFolder / "oaep-custom" / "oaep-sha256-sha256.txt", &SHA256_INTERFACE, 32},
      {kRsaFolder / "oaep-custom" / "oaep-sha384-sha384.txt", &SHA384_INTERFACE, 48},
      {kRsaFolder / "oaep-custom" / "oaep-sha512-sha512.txt", &SHA512_INTERFACE, 64},
  };
  for (const OaepFile& file : files) {
    SCOPED_TRACE(file.path.filename().string());
    auto keys = ReadPkcsVectors(file.path);
    ASSERT_EQ(keys.size(), 10u);
    int decrypted = 0, tooSmall = 0;
    for (const PkcsKey& vectors : keys) {
      void* oaep = nullptr;
      RSAES_OAEP_Create(&oaep);
      ASSERT_TRUE(RSAES_OAEP_SetHashInterface(oaep, file.hash));
      Bytes der = RsaPrivateKeyDer(vectors.n, vectors.e, vectors.d);
      ASSERT_TRUE(RSAES_OAEP_SetPrivateKey(oaep, der.data(), Size(der)));
      // RFC 8017 OAEP needs k >= 2*hLen + 2. A 1024-bit key (k = 128) fails this for SHA-512,
      // which needs 130, but passes for SHA-384, which needs 98. The expected outcome therefore
      // depends on both the key and the digest.
      bool fits = ModulusBytes(vectors.n) >= 2 * file.digestSize + 2;
      for (const PkcsExample& example : vectors.examples) {
        Bytes output(kRSAMaximumModulusSize);
        int32_t length = -1;
        bool result = RSAES_OAEP_PrivateKeyDecrypt(oaep, example.output.data(), Size(example.output), output.data(),
                                                   Size(output), &length);
        EXPECT_EQ(result, fits);
        if (fits) {
          output.resize(length);
          EXPECT_EQ(ToHex(output), ToHex(example.message));
          decrypted++;
        } else {
          // A refused decryption must report length 0, not a partial count.
          EXPECT_EQ(length, 0);
          tooSmall++;
        }
      }
      // Each key gets its own OAEP object, released before the next key is loaded.
      RSAES_OAEP_Delete(&oaep);
    }
    // Every example is counted one way or the other, 60 per file, and at least 48 of them must
    // actually decrypt.
    EXPECT_EQ(decrypted + tooSmall, 60);
    EXPECT_GE(decrypted, 48);
  }
}

// ---- the openssl tool ------------------------------------------------------------------------------

// A 2048-bit key made by openssl in its four DER forms, a SHA-256 digest with openssl's signature,
// and OAEP ciphertexts (SHA-1 and SHA-256) of one message. Made once per test process.
class OpenSslRsaFiles {
 public:
  // A function-local static: the key and files are made on the first call and shared by every
  // later caller in the process. C++ guarantees its initialization runs once, even across threads.
  static OpenSslRsaFiles& Get() {
    static OpenSslRsaFiles files;
    return files;
  }
  // Reports whether every command of the setup script succeeded. Callers check it before reading
  // any of the files.
  bool made() const { return made_; }
  std::string Path(const std::string& name) const { return directory_.File(name); }
  Bytes Read(const std::string& name) const { return ReadFile(Path(name)); }
  // openssl's verdict on a signature of ours over the digest, and its decryption of our ciphertext.
  bool OpenSslVerifies(const Bytes& signature) {
    // Writes the signature next to spki.der and digest.bin and asks openssl pkeyutl to verify it
    // against the SHA-256 digest. The success of Shell, with output discarded, is taken as
    // openssl's verdict.
    WriteFile(Path("ours.sig"), signature);
    return Shell("cd '" + directory_.path() +
                 "' && openssl pkeyutl -verify -pubin -inkey spki.der -keyform DER -pkeyopt digest:sha256 "
                 "-in digest.bin -sigfile ours.sig >/dev/null 2>&1");
  }
  Bytes OpenSslDecrypts(const Bytes& ciphertext) {
    WriteFile(Path("ours.bin"), ciphertext);
    // Uses pkeyutl's default padding, PKCS #1 v1.5, with key.pem. An empty result means openssl
    // refused the ciphertext.
    if (!Shell("cd '" + directory_.path() +
               "' && openssl pkeyutl -decrypt -inkey key.pem -in ours.bin -out ours.txt 2>/dev/null")) {
      return {};
    }
    return Read("ours.txt");
  }

 private:
  OpenSslRsaFiles() {
    // set -e stops the script at the first failing command, so made_ is true only when every file
    // below was written. The one key is saved as PEM, PKCS #1 DER, PKCS #8 DER,
    // SubjectPublicKeyInfo and RSAPublicKey DER. The first OAEP ciphertext uses openssl's default
    // OAEP settings, and the second names SHA-256 for both the digest and MGF1.
    made_ = Shell("set -e; cd '" + directory_.path() + "'\n" + R"(
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
openssl rsa -in key.pem -traditional -outform DER -out pkcs1.der 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out pkcs8.der
openssl rsa -in key.pem -pubout -outform DER -out spki.der 2>/dev/null
openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out rsapublickey.der 2>/dev/null
printf 'signed by openssl' | openssl dgst -sha256 -binary -out digest.bin
openssl pkeyutl -sign -inkey key.pem -pkeyopt digest:sha256 -in digest.bin -out openssl.sig
printf 'key material for OAEP' > message.txt
openssl pkeyutl -encrypt -pubin -inkey spki.der -keyform DER -pkeyopt rsa_padding_mode:oaep -in message.txt -out oaep-sha1.bin
openssl pkeyutl -encrypt -pubin -inkey spki.der -keyform DER -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in message.txt -out oaep-sha256.bin
)");
  }
  // The temporary directory lives as long as the singleton, so its files stay available to every
  // test in the process.
  TestTempDir directory_;
  bool made_ = false;
};

TEST_F(RSATest, SignaturesAndCiphertextsExchangedWithOpenSsl) {
  OpenSslRsaFiles& files = OpenSslRsaFiles::Get();
  // Stops at once if openssl could not build the files; every later step reads them.
  ASSERT_TRUE(files.made());
  Bytes digest = files.Read("digest.bin"), theirs = files.Read("openssl.sig");
  // Both private forms load the same key: their signatures are the same bytes.
  Key fromPkcs1, fromPkcs8, fromSpki, fromRsaPublicKey;
  // Each tuple copies the handle out of a Key through its void* conversion, so a load through key
  // fills the named Key. The private DER forms go to RSA_SetPrivateKey and the public ones to
  // RSA_SetPublicKey.
  for (auto [key, name, isPrivate] : {std::tuple<void*, const char*, bool>{fromPkcs1, "pkcs1.der", true},
                                      {fromPkcs8, "pkcs8.der", true},
                                      {fromSpki, "spki.der", false},
                                      {fromRsaPublicKey, "rsapublickey.der", false}}) {
    SCOPED_TRACE(name);
    Bytes der = files.Read(name);
    EXPECT_TRUE(isPrivate ? RSA_SetPrivateKey(key, der.data(), Size(der)) : RSA_SetPublicKey(key, der.data(), Size(der)));
    // The private-key flag must follow the form that was loaded: set for PKCS #1 and PKCS #8,
    // clear for both public forms.
    EXPECT_EQ(RSA_HasPrivateKey(key), isPrivate);
    EXPECT_TRUE(RSA_Verify(key, digest.data(), Size(digest), theirs.data(), Size(theirs), RSA_SIGNATURE_VERSION_PCS21));
  }
  Bytes ours = fromPkcs1.Sign(DigestInfo("SHA-256", digest));
  EXPECT_EQ(ToHex(ours), ToHex(theirs)) << "PKCS #1 v1.5 signatures are deterministic";
  EXPECT_EQ(ToHex(fromPkcs8.Sign(DigestInfo("SHA-256", digest))), ToHex(ours));
  EXPECT_TRUE(files.OpenSslVerifies(ours));
  // Bit 2000 is the top bit of byte 250 of the 256-byte signature.
  EXPECT_FALSE(files.OpenSslVerifies(Flipped(ours, 2000))) << "the openssl check is not vacuous";
  // Bit 255 is the last bit of the 32-byte digest, so openssl's signature must then be refused.
  EXPECT_FALSE(fromSpki.Verify(Flipped(digest, 255), theirs));

  // Our PKCS #1 v1.5 encryption, openssl's decryption; openssl's OAEP, our decryption.
  Bytes message = FromText("a session key, sixteen bytes or so");
  // 257 bytes, because the output capacity must exceed k = 256.
  Bytes ciphertext(257);
  int32_t length = 0;
  ASSERT_TRUE(RSA_PublicKeyEncrypt(fromSpki, message.data(), Size(message), ciphertext.data(), Size(ciphertext),
                                   &length));
  // Encryption writes exactly k bytes, so the buffer is then cut to 256.
  ASSERT_EQ(length, 256);
  ciphertext.resize(256);
  EXPECT_EQ(ToHex(files.OpenSslDecrypts(ciphertext)), ToHex(message));
  Bytes again(257);
  // The same message is encrypted again, to show the two ciphertexts differ.
  RSA_PublicKeyEncrypt(fromSpki, message.data(), Size(message), again.data(), Size(again), &length);
  again.resize(256);
  EXPECT_NE(again, ciphertext) << "the padding is random";

  Bytes pkcs8 = files.Read("pkcs8.der"), expected = files.Read("message.txt");
  // oaep-sha1.bin, made with openssl's default OAEP, is decoded with SHA1_INTERFACE;
  // oaep-sha256.bin is decoded with SHA256_INTERFACE.
  for (auto [file, hash] : {std::pair<const char*, const HashInterfaceStruct*>{"oaep-sha1.bin", &SHA1_INTERFACE},
                            {"oaep-sha256.bin", &SHA256_INTERFACE}}) {
    SCOPED_TRACE(file);
    void* oaep = nullptr;
    RSAES_OAEP_Create(&oaep);
    ASSERT_TRUE(RSAES_OAEP_SetHashInterface(oaep, hash));
    // The PKCS #8 DER file is loaded directly into the OAEP object.
    ASSERT_TRUE(RSAES_OAEP_SetPrivateKey(oaep, pkcs8.data(), Size(pkcs8)));
    Bytes encrypted = files.Read(file), output(256);
    ASSERT_TRUE(RSAES_OAEP_PrivateKeyDecrypt(oaep, encrypted.data(), Size(encrypted), output.data(), Size(output),
                                             &length));
    output.resize(length);
    EXPECT_EQ(ToHex(output), ToHex(expected));
    // The other digest does not decode it.
    RSAES_OAEP_SetHashInterface(oaep, hash == &SHA1_INTERFACE ? &SHA256_INTERFACE : &SHA1_INTERFACE);
    // Decoding under the other digest must fail on the same ciphertext.
    EXPECT_FALSE(RSAES_OAEP_PrivateKeyDecrypt(oaep, encrypted.data(), Size(encrypted), output.data(), 256, &length));
    RSAES_OAEP_Delete(&oaep);
  }
}

// ---- exact encodings -------------------------------------------------------------------------------

struct BlockCase {
  // label names the case in the trace. version chooses PCS21, where a DigestInfo is expected, or
  // PCS15, where the bare payload is compared. verifies is the expected result.
  const char* label;
  Bytes block;  // EM, signed with d as it stands
  int32_t version;
  bool verifies;
};

// 00 01 FF.. 00 payload in k bytes with the given count of FF bytes (the payload fills the rest).
Bytes Block(int32_t k, const Bytes& payload, uint8_t type = 0x01) {
  // The payload must be at most k - 3 bytes, because the FF count is k - 3 - payload size. With k
  // = 256 and a 51-byte SHA-256 DigestInfo (19-byte prefix plus 32-byte digest), there are 202 FF
  // bytes at indices 2 through 203.
  Bytes block = {0x00, type};
  block.insert(block.end(), static_cast<size_t>(k - 3) - payload.size(), 0xff);
  block.push_back(0x00);
  return Concat(block, payload);
}

TEST_F(RSATest, OnlyTheExactEncodingVerifies) {
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15sign-vectors.txt");
  const PkcsKey& vectors = keys.back();  // 2048 bits
  int32_t k = ModulusBytes(vectors.n);
  // The cases below are sized for k = 256; this assert fails fast if the last key is not 2048
  // bits.
  ASSERT_EQ(k, 256);
  Key key(vectors.n, vectors.e, vectors.d);
  Bytes digest = Digest("SHA-256", FromText("exact encoding"));
  Bytes info = DigestInfo("SHA-256", digest);
  // A 20-byte value cut from the SHA-256 digest, used as a digest of SHA-1's size.
  Bytes sha1Digest(digest.begin(), digest.begin() + 20);
  // Returns a copy with one byte replaced and leaves the given block as it is.
  auto replaced = [](Bytes bytes, size_t index, uint8_t value) {
    bytes[index] = value;
    return bytes;
  };
  // DigestInfo variations, each with its outer lengths consistent.
  Bytes withoutNull = Concat(BytesOfHex("302f300b0609608648016503040201" "0420"), digest);
  Bytes sha1Identifier = Concat(BytesOfHex("3031300d06052b0e03021a0500" "0000" "0420"), digest);
  Bytes freeIdentifier = Concat(BytesOfHex("3031300d060960864801650304020305000420"), digest);  // SHA-512's OID
  Bytes integerParameters = Concat(BytesOfHex("3032300e06096086480165030402010201000420"), digest);
  Bytes extraElement = Concat(Concat(BytesOfHex("3034300d060960864801650304020105000420"), digest), {0x05, 0x00});
  Bytes longLength = Concat(BytesOfHex("30813131300d060960864801650304020105000420"), digest);
  longLength.erase(longLength.begin() + 2);  // 30 81 31 ...: the same content with a long-form length
  Bytes trailing = Concat(info, {0x00});
  Bytes shortPadding = Block(k, info);
  shortPadding.erase(shortPadding.begin() + 2);  // one FF less, then a trailing byte
  shortPadding.push_back(0x00);
  // Each block is signed raw with d, so the verifier sees exactly that block. Only the signer's
  // block and the form without NULL parameters verify under PCS21, and only the bare digest
  // verifies under PCS15. Index 40, replaced in the FE case, lies inside the FF run.
  const BlockCase cases[] = {
      {"the signer's block", Block(k, info), RSA_SIGNATURE_VERSION_PCS21, true},
      {"parameters left out (RFC 8017 B.1)", Block(k, withoutNull), RSA_SIGNATURE_VERSION_PCS21, true},
      {"block type 02", Block(k, info, 0x02), RSA_SIGNATURE_VERSION_PCS21, false},
      {"first byte 01", replaced(Block(k, info), 0, 0x01), RSA_SIGNATURE_VERSION_PCS21, false},
      {"a padding byte FE", replaced(Block(k, info), 40, 0xfe), RSA_SIGNATURE_VERSION_PCS21, false},
      {"byte after the DigestInfo", shortPadding, RSA_SIGNATURE_VERSION_PCS21, false},
      {"trailing byte inside the payload", Block(k, trailing), RSA_SIGNATURE_VERSION_PCS21, false},
      {"SHA-1 identifier on a SHA-256 digest", Block(k, sha1Identifier), RSA_SIGNATURE_VERSION_PCS21, false},
      {"another algorithm's identifier", Block(k, freeIdentifier), RSA_SIGNATURE_VERSION_PCS21, false},
      {"parameters other than NULL", Block(k, integerParameters), RSA_SIGNATURE_VERSION_PCS21, false},
      {"an extra element", Block(k, extraElement), RSA_SIGNATURE_VERSION_PCS21, false},
      {"a long-form length", Block(k, longLength), RSA_SIGNATURE_VERSION_PCS21, false},
      {"the bare digest under PCS21", Block(k, digest), RSA_SIGNATURE_VERSION_PCS21, false},
      {"the bare digest under PCS15", Block(k, digest), RSA_SIGNATURE_VERSION_PCS15, true},
      {"a DigestInfo under PCS15", Block(k, info), RSA_SIGNATURE_VERSION_PCS15, false},
      {"a SHA-1 DigestInfo for a SHA-1 digest", Block(k, DigestInfo("SHA-1", sha1Digest)), RSA_SIGNATURE_VERSION_PCS21,
       false},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Every crafted block must be exactly k bytes, or RawPower would sign something other than the
    // intended block.
    ASSERT_EQ(Size(c.block), k);
    Bytes signature = RawPower(c.block, vectors.d, vectors.n);
    EXPECT_EQ(key.Verify(digest, signature, c.version), c.verifies);
  }
  // The SHA-1 case verifies for the digest it names.
  Bytes sha1Signature = RawPower(Block(k, DigestInfo("SHA-1", sha1Digest)), vectors.d, vectors.n);
  EXPECT_TRUE(key.Verify(sha1Digest, sha1Signature));
}

TEST_F(RSATest, EightPaddingBytesAtLeast) {
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15sign-vectors.txt");
  // The first key is 1024 bits, so k is 128.
  const PkcsKey& vectors = keys.front();  // 1024 bits
  int32_t k = ModulusBytes(vectors.n);
  Key key(vectors.n, vectors.e, vectors.d);
  for (int32_t padding : {8, 7, 1}) {
    SCOPED_TRACE(padding);
    Bytes payload = Digest("SHA-256", FromText("padding"));
    // Cutting or extending the payload to k - 3 - padding makes Block write exactly that many FF
    // bytes. With k = 128 and eight FF bytes, the payload is 117 bytes: the SHA-256 digest
    // followed by 0x5a filler.
    payload.resize(static_cast<size_t>(k - 3 - padding), 0x5a);
    Bytes signature = RawPower(Block(k, payload), vectors.d, vectors.n);
    // PCS15 compares the bare payload, so the three cases differ only in their count of FF bytes.
    // Eight verifies; seven and one must not.
    EXPECT_EQ(key.Verify(payload, signature, RSA_SIGNATURE_VERSION_PCS15), padding >= 8);
  }
}

TEST_F(RSATest, SignatureRepresentativesOutOfRangeFail) {
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15sign-vectors.txt");
  const PkcsKey& vectors = keys.front();
  const PkcsExample& example = vectors.examples.front();
  // A public-only key, since only verification is exercised here.
  Key key(vectors.n, vectors.e);
  Bytes digest = Digest("SHA-1", example.message);
  // The unmodified example verifies first, so each refusal below is caused by its own change.
  ASSERT_TRUE(key.Verify(digest, example.output));
  // s + n opens to the same block; s with a zero byte in front is longer than k.
  Number s(example.output), n(vectors.n);
  // s + n is congruent to s mod n and would open to the same block, so only a range check can
  // refuse it.
  BigInt_Add(s, s, n);
  EXPECT_FALSE(key.Verify(digest, s.ToBytes()));
  EXPECT_FALSE(key.Verify(digest, Concat({0x00}, example.output)));
  // The modulus itself is out of range as a signature.
  EXPECT_FALSE(key.Verify(digest, vectors.n));
  // A signature one byte shorter than k is refused.
  EXPECT_FALSE(key.Verify(digest, Bytes(example.output.begin(), example.output.end() - 1)));
  // An empty digest is refused even with a valid signature.
  EXPECT_FALSE(key.Verify(Bytes(), example.output));
  // A null signature of length 0 must be refused with false.
  EXPECT_FALSE(RSA_Verify(key, digest.data(), Size(digest), nullptr, 0, RSA_SIGNATURE_VERSION_PCS21));
}

TEST_F(RSATest, DisabledCheckingPassesEverything) {
  Key empty;
  Bytes digest(32, 7), noise(256, 0x3c);
  // With checking on, an unloaded key refuses a signature of noise.
  EXPECT_FALSE(empty.Verify(digest, noise));
  // Authenticate_SetEnabled takes no key, so turning it off makes RSA_Verify accept the noise both
  // for the unloaded key and for a loaded one.
  ASSERT_TRUE(Authenticate_SetEnabled(false));
  EXPECT_TRUE(empty.Verify(digest, noise));
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15sign-vectors.txt");
  Key key(keys.front().n, keys.front().e);
  EXPECT_TRUE(key.Verify(digest, noise));
  // Checking is turned back on, so the final assertion sees the noise refused again.
  ASSERT_TRUE(Authenticate_SetEnabled(true));
  EXPECT_FALSE(key.Verify(digest, noise));
}

// ---- payload limits --------------------------------------------------------------------------------

TEST_F(RSATest, SigningAndEncryptionTakeAtMostKMinus11Bytes) {
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15sign-vectors.txt");
  const PkcsKey& vectors = keys.front();
  int32_t k = ModulusBytes(vectors.n);
  Key key(vectors.n, vectors.e, vectors.d);
  Bytes output(kRSAMaximumModulusSize);
  // k - 11 is the largest payload accepted. k - 10 is just past it, k - 3 leaves no FF bytes, and
  // k leaves no room for the header. For k = 128 that is 117, 118, 125 and 128.
  for (int32_t length : {k - 11, k - 10, k - 3, k}) {
    SCOPED_TRACE(length);
    Bytes payload(length, 0x42);
    int32_t written = -1;
    bool fits = length <= k - 11;
    EXPECT_EQ(RSA_Sign(key, payload.data(), length, output.data(), k + 1, &written), fits);
    // written is k on success and 0 on refusal, for signing and encryption alike.
    EXPECT_EQ(written, fits ? k : 0);
    if (fits) {
      // A signed raw payload verifies under PCS15, showing that RSA_Sign adds only type-1 padding.
      EXPECT_TRUE(key.Verify(payload, Bytes(output.begin(), output.begin() + k), RSA_SIGNATURE_VERSION_PCS15));
    }
    EXPECT_EQ(RSA_PublicKeyEncrypt(key, payload.data(), length, output.data(), k + 1, &written), fits);
    EXPECT_EQ(written, fits ? k : 0);
  }
  // The output capacity must exceed k.
  Bytes payload(20, 0x42);
  int32_t written = -1;
  // A capacity of exactly k is refused both for signing and for encryption.
  EXPECT_FALSE(RSA_Sign(key, payload.data(), 20, output.data(), k, &written));
  EXPECT_FALSE(RSA_PublicKeyEncrypt(key, payload.data(), 20, output.data(), k, &written));
  // The buffer is filled with 0xee so that any write at index k would show up.
  std::fill(output.begin(), output.end(), 0xee);
  EXPECT_TRUE(RSA_Sign(key, payload.data(), 20, output.data(), k + 1, &written));
  EXPECT_EQ(written, k);
  EXPECT_EQ(output[k], 0xee) << "exactly k bytes are written";
  // An empty message encrypts (eleven bytes of padding and separator around nothing).
  EXPECT_TRUE(RSA_PublicKeyEncrypt(key, payload.data(), 0, output.data(), k + 1, &written));
  Bytes decrypted(k);
  // Decryption accepts a capacity of exactly k, unlike signing and encryption.
  ASSERT_TRUE(RSA_PrivateKeyDecrypt(key, output.data(), k, decrypted.data(), k, &written));
  EXPECT_EQ(written, 0);
}

// ---- keys ------------------------------------------------------------------------------------------

TEST_F(RSATest, UnusableModuliAreRefused) {
  // e is the hex value 010001, that is 65537.
  Number e("010001");
  const char* moduli[] = {"", "01", "02", "C0FFEE00", "FF00"};
  for (const char* hex : moduli) {
    SCOPED_TRACE(hex);
    Key key;
    // Braces keep this a variable. With parentheses, Number n(std::string(hex)) would be read as a
    // function declaration.
    Number n{std::string(hex)};
    // Each listed modulus is refused both by the pair setter and by RSA_SetModulusHandle, and the
    // key still refuses to verify.
    EXPECT_FALSE(RSA_SetPublicKeyPair(key, e, n));
    EXPECT_FALSE(RSA_SetModulusHandle(key, n));
    Bytes digest(20, 1), signature(4, 1);
    EXPECT_FALSE(key.Verify(digest, signature));
  }
  // 8,193 bits: past the 1,024-byte work area.
  Bytes huge(1025, 0xff);
  Number n(huge);
  Key key;
  EXPECT_FALSE(RSA_SetPublicKeyPair(key, e, n));
  // Cut to 1,024 bytes of FF, the largest size accepted.
  huge.resize(1024);
  Number largest(huge);
  EXPECT_TRUE(RSA_SetPublicKeyPair(key, e, largest));
}

TEST_F(RSATest, KeyLoadingAndFlags) {
  // A published key: PKCS #8, and its SubjectPublicKeyInfo.
  Bytes pkcs8 = ReadFile((kAsymmetricRoot / "DER_Serialization" / "unenc-rsa-pkcs8.der").string());
  Bytes spki = ReadFile((kAsymmetricRoot / "DER_Serialization" / "unenc-rsa-pkcs8.pub.der").string());
  Key key;
  ASSERT_TRUE(RSA_SetPrivateKey(key, pkcs8.data(), Size(pkcs8)));
  EXPECT_TRUE(RSA_HasPrivateKey(key));
  // theirs is signed by the PKCS #8 private key and is used below to show which key is currently
  // loaded.
  Bytes digest = Digest("SHA-256", FromText("published key")), theirs = key.Sign(DigestInfo("SHA-256", digest));
  // e and n alone leave the flag as it was; a public key in DER clears it.
  auto vectors = ReadPkcsVectors(kRsaFolder / "pkcs1v15sign-vectors.txt");
  Number e(vectors.front().e), n(vectors.front().n);
  EXPECT_TRUE(RSA_SetPublicKeyPair(key, e, n));
  EXPECT_TRUE(RSA_HasPrivateKey(key));
  EXPECT_TRUE(RSA_SetPublicKey(key, spki.data(), Size(spki)));
  EXPECT_FALSE(RSA_HasPrivateKey(key));
  // RSA_InitParams accepts an arbitrary string here and leaves the loaded key usable.
  EXPECT_TRUE(RSA_InitParams(key, "anything"));
  // The SubjectPublicKeyInfo key verifies the PKCS #8 key's signature, so the two files hold the
  // same key pair.
  EXPECT_TRUE(key.Verify(digest, theirs));

  const std::pair<const char*, Bytes> malformed[] = {
      {"empty SEQUENCE", BytesOfHex("3000")},
      {"modulus only", BytesOfHex("3005020100020103")},
      {"private exponent missing", BytesOfHex("300b02010002030100010203010001")},
      {"not DER", BytesOfHex("30ff")},
      {"OCTET STRING where n belongs", BytesOfHex("300e020100040301000102030100010201ff")},
  };
  // Each malformed encoding is refused by both loaders, and the fresh key is left without a
  // private part.
  for (const auto& [label, der] : malformed) {
    SCOPED_TRACE(label);
    Key target;
    EXPECT_FALSE(RSA_SetPrivateKey(target, der.data(), Size(der)));
    EXPECT_FALSE(RSA_HasPrivateKey(target));
    EXPECT_FALSE(RSA_SetPublicKey(target, der.data(), Size(der)));
  }
  // A failed load leaves the key it had.
  ASSERT_TRUE(RSA_SetPublicKey(key, spki.data(), Size(spki)));
  // Entry 2 is the encoding with the private exponent missing.
  EXPECT_FALSE(RSA_SetPrivateKey(key, malformed[2].second.data(), Size(malformed[2].second)));
  // The SubjectPublicKeyInfo key loaded just before still verifies after the refused load.
  EXPECT_TRUE(key.Verify(digest, theirs));
  // A null pointer with a non-zero length, and a zero length with a valid pointer, are both
  // refused.
  EXPECT_FALSE(RSA_SetPrivateKey(key, nullptr, 10));
  EXPECT_FALSE(RSA_SetPublicKey(key, spki.data(), 0));

  // A SubjectPublicKeyInfo whose BIT STRING holds a SubjectPublicKeyInfo, and so on: the nesting
  // is bounded, not followed until the stack runs out.
  Bytes nested = spki;
  // Each pass wraps the previous encoding in a new outer SEQUENCE, with the same header bytes and
  // a BIT STRING that starts with a zero unused-bits byte. Levels 0 to 2 (one to three wrappings)
  // load, and levels 3 to 5 are refused.
  for (int level = 0; level < 6; level++) {
    Bytes bits = Concat({0x00}, nested);
    Bytes bitString = Concat({0x03, 0x82, static_cast<uint8_t>(bits.size() >> 8), static_cast<uint8_t>(bits.size())},
                             bits);
    Bytes contents = Concat(BytesOfHex("300d06092a864886f70d0101010500"), bitString);
    nested = Concat({0x30, 0x82, static_cast<uint8_t>(contents.size() >> 8), static_cast<uint8_t>(contents.size())},
                    contents);
    Key target;
    EXPECT_EQ(RSA_SetPublicKey(target, nested.data(), Size(nested)), level + 1 <= 3) << level;
  }

  // After a reset the key has no private part, cannot verify the earlier signature, and cannot
  // sign.
  ASSERT_TRUE(RSA_Reset(key));
  EXPECT_FALSE(RSA_HasPrivateKey(key));
  EXPECT_FALSE(key.Verify(digest, theirs));
  int32_t written = 0;
  uint8_t output[300];
  EXPECT_FALSE(RSA_Sign(key, digest.data(), Size(digest), output, sizeof(output), &written));
}

// ---- raw decryption --------------------------------------------------------------------------------

TEST_F(RSATest, RawDecryptionUnpadsOnlyType2Blocks) {
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15crypt-vectors.txt");
  const PkcsKey& vectors = keys.front();
  int32_t k = ModulusBytes(vectors.n);
  Key key(vectors.n, vectors.e, vectors.d);
  // Block with type 0x02 fills the padding with FF, so the decoder is fed a block it did not
  // produce.
  Bytes padded = Block(k, FromText("payload"), 0x02);  // 00 02 FF.. 00 payload
  Bytes noSeparator(k, 0x33);
  noSeparator[0] = 0x00;
  noSeparator[1] = 0x02;
  Bytes type1 = Block(k, FromText("payload"), 0x01);
  // A type-2 block with a separator yields its payload. A type-2 block with no zero separator
  // still decrypts, with empty output. A type-1 block is returned whole, all k bytes including the
  // leading zero.
  const std::pair<Bytes, Bytes> cases[] = {
      {padded, FromText("payload")},
      {noSeparator, Bytes()},
      {type1, type1},
  };
  for (const auto& [block, expected] : cases) {
    // Raising the block to e gives a ciphertext whose private-key decryption is exactly that
    // block.
    Bytes ciphertext = RawPower(block, vectors.e, vectors.n);
    Bytes output(k);
    int32_t length = -1;
    ASSERT_TRUE(RSA_PrivateKeyDecrypt(key, ciphertext.data(), Size(ciphertext), output.data(), k, &length));
    output.resize(length);
    EXPECT_EQ(ToHex(output), ToHex(expected));
  }
  Bytes ciphertext = RawPower(padded, vectors.e, vectors.n);
  Bytes output(k);
  int32_t length = -1;
  // A ciphertext one byte shorter than k is refused.
  EXPECT_FALSE(RSA_PrivateKeyDecrypt(key, ciphertext.data(), k - 1, output.data(), k, &length));
  // An output capacity below k is refused, even though the payload is only seven bytes.
  EXPECT_FALSE(RSA_PrivateKeyDecrypt(key, ciphertext.data(), k, output.data(), k - 1, &length));
  Bytes oversized(kRSAMaximumModulusSize, 0);
  // An input of the largest modulus size, longer than k, is refused.
  EXPECT_FALSE(RSA_PrivateKeyDecrypt(key, oversized.data(), Size(oversized), output.data(), k, &length));
}

// ---- OAEP ------------------------------------------------------------------------------------------

// MGF1 written out with OpenSSL's digests: Hash(seed || counter) blocks.
Bytes ReferenceMgf1(const char* digestName, const Bytes& seed, size_t length) {
  Bytes mask;
  // The counter is written big-endian in four bytes after the seed. Digest blocks are appended
  // until the length is reached and then truncated: SHA-1 with length 21 hashes counters 0 and 1
  // (40 bytes) and keeps 21.
  for (uint32_t counter = 0; mask.size() < length; counter++) {
    Bytes input = Concat(seed, {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)});
    Bytes block = Digest(digestName, input);
    mask.insert(mask.end(), block.begin(), block.end());
  }
  mask.resize(length);
  return mask;
}

// EME-OAEP encoding (RFC 8017 7.1.1) with the empty label and the given seed and first byte.
Bytes OaepBlock(const char* digestName, int32_t k, const Bytes& message, const Bytes& seed, uint8_t first = 0) {
  // hLen is taken from the seed's length, so the seed must be exactly one digest long.
  size_t digestSize = seed.size();
  Bytes dataBlock = Digest(digestName, Bytes());
  // After the empty-label hash, zeros fill the block up to k - mLen - hLen - 2 bytes; the 01 and
  // the message then make it k - hLen - 1. For k = 256, SHA-1 and a 16-byte message, that is 198
  // zeros, a 235-byte block, and 1 + 20 + 235 = 256 in all.
  dataBlock.resize(static_cast<size_t>(k) - message.size() - digestSize - 2, 0);
  dataBlock.push_back(0x01);
  dataBlock = Concat(dataBlock, message);
  Bytes dataMask = ReferenceMgf1(digestName, seed, dataBlock.size());
  for (size_t index = 0; index < dataBlock.size(); index++) dataBlock[index] ^= dataMask[index];
  // The seed mask is derived from the already-masked data block, so the data block must be masked
  // first.
  Bytes seedMask = ReferenceMgf1(digestName, dataBlock, digestSize);
  Bytes maskedSeed = seed;
  for (size_t index = 0; index < digestSize; index++) maskedSeed[index] ^= seedMask[index];
  // first lets a test put a non-zero leading byte in front of the block.
  return Concat(Concat({first}, maskedSeed), dataBlock);
}

class OaepKey {
 public:
  // No hash interface is set here, so the object decodes with whatever it starts with; the
  // decoding test shows that SHA-1 blocks decode.
  explicit OaepKey(const PkcsKey& vectors) {
    RSAES_OAEP_Create(&oaep_);
    Bytes der = RsaPrivateKeyDer(vectors.n, vectors.e, vectors.d);
    EXPECT_TRUE(RSAES_OAEP_SetPrivateKey(oaep_, der.data(), Size(der)));
  }
  ~OaepKey() { RSAES_OAEP_Delete(&oaep_); }
  OaepKey(const OaepKey&) = delete;
  OaepKey& operator=(const OaepKey&) = delete;
  operator void*() const { return oaep_; }

 private:
  void* oaep_ = nullptr;
};

TEST_F(RSATest, OaepDecodingRules) {
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs-1v2-1d2-vec" / "oaep-vect.txt");
  // The last key is 2048 bits, so k is 256.
  const PkcsKey& vectors = keys.back();  // 2048 bits
  int32_t k = ModulusBytes(vectors.n);
  OaepKey oaep(vectors);
  Bytes message = FromText("sixteen byte key");
  Bytes output(k);
  int32_t length = -1;

  // Blocks whose second byte happens to be 02 (the masked seed's first byte) decode like any other.
  int found = 0;
  // Seeds derived from the attempt counter are tried until three blocks have 02 at byte 1, which
  // happens for roughly one seed in 256. The search is capped at 5000 attempts.
  for (uint32_t attempt = 0; attempt < 5000 && found < 3; attempt++) {
    Bytes seed = Digest("SHA-1", Concat(FromText("seed"), {static_cast<uint8_t>(attempt), static_cast<uint8_t>(attempt >> 8)}));
    Bytes block = OaepBlock("SHA-1", k, message, seed);
    if (block[1] != 0x02) continue;
    found++;
    Bytes ciphertext = RawPower(block, vectors.e, vectors.n);
    ASSERT_TRUE(RSAES_OAEP_PrivateKeyDecrypt(oaep, ciphertext.data(), k, output.data(), k, &length));
    EXPECT_EQ(ToHex(Bytes(output.begin(), output.begin() + length)), ToHex(message));
  }
  // All three such blocks must have been found and decoded.
  EXPECT_EQ(found, 3);

  Bytes seed = Digest("SHA-1", FromText("fixed seed"));
  // A first byte other than 0 fails with nothing written: every check decides together, so the
  // answer does not tell which one failed.
  Bytes ciphertext = RawPower(OaepBlock("SHA-1", k, message, seed, 0x01), vectors.e, vectors.n);
  // length is reset to -1, so the check for 0 proves the function wrote it.
  length = -1;
  EXPECT_FALSE(RSAES_OAEP_PrivateKeyDecrypt(oaep, ciphertext.data(), k, output.data(), k, &length));
  EXPECT_EQ(length, 0);
  // A wrong label hash fails with nothing written.
  Bytes good = OaepBlock("SHA-1", k, message, seed);
  Bytes goodCiphertext = RawPower(good, vectors.e, vectors.n);
  // Bit 240 is the top bit of byte 30. With SHA-1, bytes 21 to 40 of the block hold the masked
  // label hash, so the flip lands there.
  Bytes tampered = RawPower(Flipped(good, 8 * 30), vectors.e, vectors.n);
  length = -1;
  EXPECT_FALSE(RSAES_OAEP_PrivateKeyDecrypt(oaep, tampered.data(), k, output.data(), k, &length));
  EXPECT_EQ(length, 0);
  // One byte short: false, and the capacity's worth written.
  length = -1;
  // A capacity one byte short of the message fails, yet reports the capacity's worth as written.
  EXPECT_FALSE(RSAES_OAEP_PrivateKeyDecrypt(oaep, goodCiphertext.data(), k, output.data(), Size(message) - 1, &length));
  EXPECT_EQ(length, Size(message) - 1);
  // A capacity of exactly the message length succeeds.
  EXPECT_TRUE(RSAES_OAEP_PrivateKeyDecrypt(oaep, goodCiphertext.data(), k, output.data(), Size(message), &length));
  EXPECT_EQ(length, Size(message));
  // Shorter than k.
  EXPECT_FALSE(RSAES_OAEP_PrivateKeyDecrypt(oaep, goodCiphertext.data(), k - 1, output.data(), k, &length));

  // MD5 is not an OAEP digest here: refused, and SHA-1 stays.
  EXPECT_FALSE(RSAES_OAEP_SetHashInterface(oaep, &MD5_INTERFACE));
  // A CRC interface is refused as an OAEP digest as well.
  EXPECT_FALSE(RSAES_OAEP_SetHashInterface(oaep, &CRC_INTERFACE));
  // After both refusals, the same object still decodes the SHA-1 ciphertext.
  EXPECT_TRUE(RSAES_OAEP_PrivateKeyDecrypt(oaep, goodCiphertext.data(), k, output.data(), k, &length));
}

TEST_F(RSATest, Mgf1MatchesItsDefinition) {
  Bytes seed = FromText("mask seed");
  uint8_t untouched = 0xab;
  // A length of 0 returns true and leaves the output byte untouched.
  EXPECT_TRUE(MGF1(&SHA1_INTERFACE, seed.data(), Size(seed), &untouched, 0));
  EXPECT_EQ(untouched, 0xab);
  const std::pair<const HashInterfaceStruct*, const char*> tables[] = {
      {&SHA1_INTERFACE, "SHA-1"}, {&SHA256_INTERFACE, "SHA-256"}, {&SHA384_INTERFACE, "SHA-384"},
      {&SHA512_INTERFACE, "SHA-512"}};
  for (const auto& [table, name] : tables) {
    // The lengths sit around the 20-byte SHA-1 and 64-byte SHA-512 digest sizes, so 21 and 65 need
    // a further block.
    for (int32_t length : {1, 20, 21, 64, 65, 200}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(length));
      // One extra 0xcd byte past the length shows that MGF1 writes exactly length bytes.
      Bytes mask(length + 1, 0xcd);
      ASSERT_TRUE(MGF1(table, seed.data(), Size(seed), mask.data(), length));
      EXPECT_EQ(mask.back(), 0xcd);
      mask.pop_back();
      EXPECT_EQ(ToHex(mask), ToHex(ReferenceMgf1(name, seed, static_cast<size_t>(length))));
    }
  }
}

// ---- misuse ----------------------------------------------------------------------------------------

class RSADeathTest : public RSATest {};

// Google Test runs suites whose names end in DeathTest before the others.
TEST_F(RSADeathTest, MisuseAborts) {
  auto keys = ReadPkcsVectors(kRsaFolder / "pkcs1v15sign-vectors.txt");
  Key key(keys.front().n, keys.front().e, keys.front().d);
  Bytes digest(1024, 1), signature(128, 1);
  // A 1024-byte digest trips the assertion. The expected message is a regular expression, so its
  // parentheses are escaped.
  EXPECT_DEATH(RSA_Verify(key, digest.data(), 1024, signature.data(), 128, RSA_SIGNATURE_VERSION_PCS21),
               "Assertion failed \\(digest_size < countof\\(block\\)\\) RSA digest overflow");
  // 1023 bytes pass the assertion, and verification returns false instead of aborting.
  EXPECT_FALSE(RSA_Verify(key, digest.data(), 1023, signature.data(), 128, RSA_SIGNATURE_VERSION_PCS21));
  Key empty;
  uint8_t output[300];
  int32_t length = 0;
  // Encrypting with an unloaded key aborts rather than returning false.
  EXPECT_DEATH(RSA_PublicKeyEncrypt(empty, digest.data(), 16, output, sizeof(output), &length),
               "RSA key is not loaded");
  void* oaep = nullptr;
  RSAES_OAEP_Create(&oaep);
  // A null length pointer aborts decryption.
  EXPECT_DEATH(RSAES_OAEP_PrivateKeyDecrypt(oaep, signature.data(), 128, output, sizeof(output), nullptr),
               "Pointer is NULL");
  RSAES_OAEP_Delete(&oaep);
  // A null output aborts MGF1 even with length 0, whereas a non-null output with length 0 returned
  // true above.
  EXPECT_DEATH(MGF1(&SHA1_INTERFACE, digest.data(), 4, nullptr, 0), "Pointer is NULL");
  Number number;
  // Passing a Number handle where an RSA key is expected aborts with a class mismatch.
  EXPECT_DEATH(RSA_Verify(number.get(), digest.data(), 20, signature.data(), 128, 2), "Class mismatch pointer");
}

}  // namespace
