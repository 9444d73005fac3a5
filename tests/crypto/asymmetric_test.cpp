// Tests of the CryptAsymmetric handle: choosing RSA or ECDSA by name and by object identifier,
// binding from a SubjectPublicKeyInfo (published keys, verified against signatures of the openssl
// tool) and the ways one is refused, forwarding, rebinding, reset, logging, and the aborts.
#include "crypto/asymmetric.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/asn1.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "tests/crypto/asym-test-support.h"

namespace {

using namespace asymtest;

const std::filesystem::path kDerFolder = kAsymmetricRoot / "DER_Serialization";

// Wraps a CryptAsymmetric created empty and released at scope end. The destructor skips the
// release when the pointer is null, so a handle that was never created or is already gone is not
// released twice.
class Handle {
 public:
  Handle() { CryptAsymmetric_Create(&handle_); }
  ~Handle() {
    if (handle_ != nullptr) CryptAsymmetric_Release(&handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // The conversion lets a Handle go straight into every CryptAsymmetric_* call that takes the
  // handle by value; address() serves the calls that take a pointer to it.
  operator CryptAsymmetric() const { return handle_; }
  CryptAsymmetric* address() { return &handle_; }

 private:
  CryptAsymmetric handle_ = nullptr;
};

// A decoded SubjectPublicKeyInfo; the bytes stay with the tree.
class Spki {
 public:
  // The DER bytes are moved into der_ before decoding and are kept for the object's lifetime. The
  // tree is declared to hold on to them, so der_ has to outlive root_.
  explicit Spki(Bytes der) : der_(std::move(der)) {
    ASN1_Create(&root_);
    // A decode failure leaves decoded_ false. The tests assert decoded() before calling node(), so
    // that a refusal is blamed on the key content and not on the ASN.1 input.
    decoded_ = ASN1_Decode(root_, der_.data(), Size(der_));
  }
  ~Spki() { ASN1_Release(&root_); }
  Spki(const Spki&) = delete;
  Spki& operator=(const Spki&) = delete;
  bool decoded() const { return decoded_; }
  // Element 0 of the root is the outer SubjectPublicKeyInfo SEQUENCE, the node that
  // CryptAsymmetric_SetPublicKeyFromASN1 takes.
  void* node() const { return ASN1_GetElement(root_, 0); }

 private:
  Bytes der_;
  void* root_ = nullptr;
  bool decoded_ = false;
};

// Every verification in these tests passes the same signature-version flag, ECDSA handles
// included. The result is true only when the handle accepts the signature over this digest.
bool Verify(CryptAsymmetric handle, const Bytes& digest, const Bytes& signature) {
  return CryptAsymmetric_Verify(handle, digest.data(), Size(digest), signature.data(), Size(signature),
                                RSA_SIGNATURE_VERSION_PCS21);
}

// An empty result means the vector file was missing or unreadable. That is flagged here, and the
// caller goes on with the empty bytes.
Bytes ReadDer(const char* name) {
  Bytes der = ReadFile((kDerFolder / name).string());
  EXPECT_FALSE(der.empty()) << name;
  return der;
}

// The shared vector that TestCollectLogLine appends to. SetUp clears it, and so does each refusal
// case, so that counts only see the lines of the current call.
std::vector<std::string>& g_lines = TestLoggedLines();

class CryptAsymmetricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    g_lines.clear();
  }
};

// ---- choosing a table ------------------------------------------------------------------------------

struct NameCase {
  const char* text;
  const CryptAsymmetricInterfaceStruct* table;
};

TEST_F(CryptAsymmetricTest, NamesInAnyLetterCase) {
  const NameCase cases[] = {
      {"RSA", &RSA_INTERFACE},   {"rsa", &RSA_INTERFACE},     {"rSa", &RSA_INTERFACE},
      {"ECDSA", &ECDSA_INTERFACE}, {"ecdsa", &ECDSA_INTERFACE}, {"EcDsA", &ECDSA_INTERFACE},
      {"DSA", nullptr},          {"RSA ", nullptr},           {"", nullptr},
      {"ECDSA-P256", nullptr},   {"1.2.840.113549.1.1.1", nullptr},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.text);
    fstest::LogCapture log;
    // The table starts out non-null, so the null expected for a refused name proves that the call
    // overwrote it and did not leave it as it was.
    const CryptAsymmetricInterfaceStruct* table = &RSA_INTERFACE;
    EXPECT_EQ(CryptAsymmetric_InterfaceFromName(c.text, &table), c.table != nullptr);
    EXPECT_EQ(table, c.table);
    // A refused name writes exactly one error line naming it. An accepted name writes nothing, so
    // both counts are 0.
    int expectedLines = c.table == nullptr ? 1 : 0;
    EXPECT_EQ(log.Count("Unsupported asymmetric cryptographic algorithm " + std::string(c.text)), expectedLines);
    EXPECT_EQ(log.Count("ERROR"), expectedLines);
  }
}

TEST_F(CryptAsymmetricTest, ObjectIdentifiersExactly) {
  const NameCase cases[] = {
      {"1.2.840.113549.1.1.1", &RSA_INTERFACE},
      {"1.2.840.10045.2.1", &ECDSA_INTERFACE},
      {"1.2.840.113549.1.1.11", nullptr},  // sha256WithRSAEncryption: a signature algorithm
      {"1.2.840.10045.4.3.2", nullptr},    // ecdsa-with-SHA256
      {" 1.2.840.113549.1.1.1", nullptr},
      {"1.2.840.113549.1.1.1 ", nullptr},
      {"1.2.840.10045.2.1.0", nullptr},
      {"RSA", nullptr},
      {"1.2.840.10040.4.1", nullptr},  // DSA
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.text);
    fstest::LogCapture log;
    // Identifiers must match exactly: leading or trailing spaces, an extra arc, a
    // signature-algorithm identifier or a plain name are all refused, with the same logged line
    // naming the text.
    const CryptAsymmetricInterfaceStruct* table = &RSA_INTERFACE;
    EXPECT_EQ(CryptAsymmetric_InterfaceFromOid(c.text, &table), c.table != nullptr);
    EXPECT_EQ(table, c.table);
    EXPECT_EQ(log.Count("Unsupported asymmetric cryptographic algorithm " + std::string(c.text)),
              c.table == nullptr ? 1 : 0);
  }
}

// ---- SubjectPublicKeyInfo --------------------------------------------------------------------------

// Published keys with a signature of the openssl tool over a SHA-256 digest, made once.
class PublishedKeySignatures {
 public:
  // A function-local static, so the openssl commands run once per test process and their files
  // stay in directory_ for every later test.
  static PublishedKeySignatures& Get() {
    static PublishedKeySignatures signatures;
    return signatures;
  }
  bool made() const { return made_; }
  Bytes digest() const { return ReadFile(directory_.File("digest.bin")); }
  Bytes Read(const std::string& name) const { return ReadFile(directory_.File(name)); }

 private:
  PublishedKeySignatures() {
    std::string folder = kDerFolder.string();
    // With set -e, any failing openssl command ends the script with a nonzero status, so made_ is
    // false unless all five outputs were written. The prime239v1 key serves as a curve that is not
    // among the eight in Curves().
    made_ = Shell("set -e; cd '" + directory_.path() + "'\n" +
                  "printf 'published keys' | openssl dgst -sha256 -binary -out digest.bin\n"
                  "openssl pkeyutl -sign -inkey '" + folder + "/unenc-rsa-pkcs8.der' -keyform DER "
                  "-pkeyopt digest:sha256 -in digest.bin -out rsa.sig\n"
                  "openssl pkeyutl -sign -inkey '" + folder + "/ec_private_key.der' -keyform DER "
                  "-in digest.bin -out ec.sig\n"
                  "openssl ecparam -name prime239v1 -genkey -noout -out other.pem\n"
                  "openssl ec -in other.pem -pubout -outform DER -out other-curve.der 2>/dev/null\n");
  }
  TestTempDir directory_;
  bool made_ = false;
};

struct KeyPairCase {
  const char* label;
  const char* publicKey;
  const char* privateKey;
  const char* signature;
  bool rsa;
};

TEST_F(CryptAsymmetricTest, SubjectPublicKeyInfoBindsTheAlgorithm) {
  PublishedKeySignatures& signatures = PublishedKeySignatures::Get();
  ASSERT_TRUE(signatures.made());
  Bytes digest = signatures.digest();
  const KeyPairCase cases[] = {
      {"RSA", "unenc-rsa-pkcs8.pub.der", "unenc-rsa-pkcs8.der", "rsa.sig", true},
      {"ECDSA P-256", "ec_public_key.der", "ec_private_key.der", "ec.sig", false},
  };
  for (const KeyPairCase& c : cases) {
    SCOPED_TRACE(c.label);
    Spki spki(ReadDer(c.publicKey));
    ASSERT_TRUE(spki.decoded());
    Handle verifier;
    // Binding from the SPKI alone picks the table from the key's algorithm identifier. CanSign
    // stays false because only a public key is loaded.
    ASSERT_TRUE(CryptAsymmetric_SetPublicKeyFromASN1(verifier, spki.node()));
    EXPECT_EQ(CryptAsymmetric_IsRSA(verifier), c.rsa);
    EXPECT_EQ(CryptAsymmetric_IsECDSA(verifier), !c.rsa);
    EXPECT_FALSE(CryptAsymmetric_CanSign(verifier));
    Bytes theirs = signatures.Read(c.signature);
    EXPECT_TRUE(Verify(verifier, digest, theirs));
    // The reversed digest is the same length but a different value, so a verifier that ignored the
    // digest would fail this.
    EXPECT_FALSE(Verify(verifier, Bytes(digest.rbegin(), digest.rend()), theirs));

    // A signer bound by name, loaded with the private key, signs what the verifier accepts.
    Handle signer;
    const CryptAsymmetricInterfaceStruct* table = nullptr;
    ASSERT_TRUE(CryptAsymmetric_InterfaceFromName(c.rsa ? "rsa" : "ecdsa", &table));
    ASSERT_TRUE(CryptAsymmetric_ResetInterface(signer, table));
    // An RSA signer needs no parameters, so an empty string is passed. The ECDSA signer must be
    // told its curve by identifier before the private key is loaded.
    EXPECT_TRUE(CryptAsymmetric_InitParams(signer, c.rsa ? "" : "1.2.840.10045.3.1.7"));
    Bytes privateKey = ReadDer(c.privateKey);
    ASSERT_TRUE(CryptAsymmetric_SetPrivateKey(signer, privateKey.data(), Size(privateKey)));
    EXPECT_TRUE(CryptAsymmetric_CanSign(signer));
    // Only for RSA, a fixed prefix goes before the 32-byte digest. The openssl tool was told the
    // digest name and forms the same signed block itself, which is what makes the byte-for-byte
    // equality below possible. ECDSA signs the bare digest.
    Bytes payload = digest;
    if (c.rsa) payload.insert(payload.begin(), {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                                0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20});
    // One byte more than the largest modulus allowed, so the buffer is big enough for any
    // signature. It is then cut to the length written.
    Bytes ours(kRSAMaximumModulusSize + 1);
    int32_t length = 0;
    ASSERT_TRUE(CryptAsymmetric_Sign(signer, payload.data(), Size(payload), ours.data(), Size(ours), &length));
    ours.resize(length);
    EXPECT_TRUE(Verify(verifier, digest, ours));
    if (c.rsa) {
      EXPECT_EQ(ours, theirs) << "PKCS #1 v1.5 signatures are deterministic";
    }
  }
}

TEST_F(CryptAsymmetricTest, SubjectPublicKeyInfoRefusals) {
  PublishedKeySignatures& signatures = PublishedKeySignatures::Get();
  ASSERT_TRUE(signatures.made());
  Bytes ec = ReadDer("ec_public_key.der");
  Bytes rsa = ReadDer("rsa_public_key.der");
  // The unused-bits count is the first contents byte of the last element, the BIT STRING.
  Bytes ecUnusedBits = ec;
  // For this P-256 key, the file ends with the BIT STRING contents: one unused-bits byte followed
  // by the 65-byte uncompressed point. That byte is therefore 66 from the end.
  ecUnusedBits[ec.size() - 66] = 0x01;
  Bytes rsaUnusedBits = rsa;
  rsaUnusedBits[19 + 4] = 0x01;
  Bytes ecOctetString = ec;
  // Byte 23 is the tag of the key element, the BIT STRING after the 23 bytes of outer header and
  // algorithm identifier. Writing 0x04 makes it an OCTET STRING of the same length.
  ecOctetString[23] = 0x04;
  const std::pair<const char*, Bytes> cases[] = {
      {"DSA", ReadDer("dsa_public_key.der")},
      {"a curve outside the eight", signatures.Read("other-curve.der")},
      {"EC BIT STRING with 1 unused bit", ecUnusedBits},
      {"RSA BIT STRING with 1 unused bit", rsaUnusedBits},
      {"OCTET STRING for the key", ecOctetString},
      {"no key element", Bytes(ec.begin(), ec.begin() + 23)},
  };
  // Kept in the same order as cases. A null entry means the refusal is checked without checking
  // any particular logged line.
  const char* expectedLines[] = {"Unsupported public key algorithm 1.2.840.10040.4.1", nullptr,
                                 "Unsupported BIT STRING unused bits count (1)",
                                 "Unsupported BIT STRING unused bits count (1)", nullptr, nullptr};
  int index = 0;
  for (const auto& [label, der] : cases) {
    SCOPED_TRACE(label);
    Bytes bytes = der;
    if (std::string(label) == "no key element") {
      // The truncated key keeps the outer SEQUENCE header and the algorithm identifier: 23 bytes.
      // The outer length byte is rewritten to 23 - 2 = 21, so the SEQUENCE still decodes but holds
      // no key element.
      bytes[1] = static_cast<uint8_t>(bytes.size() - 2);
    }
    Spki spki(bytes);
    ASSERT_TRUE(spki.decoded());
    Handle handle;
    g_lines.clear();
    // Logging goes to this handle's collector, and verbose is turned on so that the refusal
    // reasons are written.
    CryptAsymmetric_SetLogCallback(handle, nullptr, TestCollectLogLine);
    CryptAsymmetric_SetVerbose(handle, true);
    EXPECT_FALSE(CryptAsymmetric_SetPublicKeyFromASN1(handle, spki.node()));
    if (expectedLines[index] != nullptr) {
      EXPECT_EQ(TestCountLoggedLines(expectedLines[index]), 1);
    }
    index++;
  }
  Handle handle;
  // A null node is refused with false rather than an abort.
  EXPECT_FALSE(CryptAsymmetric_SetPublicKeyFromASN1(handle, nullptr));
}

// ---- binding, forwarding, reset ----------------------------------------------------------------------

int g_deletes = 0;

// Counts each delete made through the copied table, then deletes the key exactly as RSA's own
// table would.
bool CountingDelete(void** context) {
  g_deletes++;
  return RSA_Delete(context);
}

TEST_F(CryptAsymmetricTest, RebindingDeletesThroughTheOldTable) {
  CryptAsymmetricInterfaceStruct counting = RSA_INTERFACE;
  counting.Delete = CountingDelete;
  g_deletes = 0;
  {
    Handle handle;
    // Reset on a handle with nothing bound succeeds.
    EXPECT_TRUE(CryptAsymmetric_Reset(handle)) << "nothing bound";
    ASSERT_TRUE(CryptAsymmetric_ResetInterface(handle, &counting));
    // IsRSA compares the bound table's address, so a copy with RSA's functions is not taken as
    // RSA.
    EXPECT_FALSE(CryptAsymmetric_IsRSA(handle)) << "a copy of the table is another table";
    ASSERT_TRUE(CryptAsymmetric_ResetInterface(handle, &ECDSA_INTERFACE));
    // Rebinding deletes the old key through the table it was made with: one call to
    // CountingDelete.
    EXPECT_EQ(g_deletes, 1);
    EXPECT_TRUE(CryptAsymmetric_IsECDSA(handle));
    ASSERT_TRUE(CryptAsymmetric_ResetInterface(handle, &counting));
    // Still one, because the key being dropped here was ECDSA's and went through ECDSA's delete.
    EXPECT_EQ(g_deletes, 1);
  }
  EXPECT_EQ(g_deletes, 2) << "the last release deletes the key through its table";
}

TEST_F(CryptAsymmetricTest, ForwardingAndReset) {
  Bytes privateKey = ReadDer("unenc-rsa-pkcs8.der");
  Handle handle;
  ASSERT_TRUE(CryptAsymmetric_ResetInterface(handle, &RSA_INTERFACE));
  ASSERT_TRUE(CryptAsymmetric_SetPrivateKey(handle, privateKey.data(), Size(privateKey)));
  EXPECT_TRUE(CryptAsymmetric_CanSign(handle));
  // Encryption through the handle, decryption with the same key through the RSA module.
  Bytes message = FromText("forwarded"), ciphertext(129), plain(128);
  int32_t length = 0;
  ASSERT_TRUE(CryptAsymmetric_PublicKeyEncrypt(handle, message.data(), Size(message), ciphertext.data(), 129,
                                               &length));
  EXPECT_EQ(length, 128);
  void* key = nullptr;
  RSA_Create(&key);
  ASSERT_TRUE(RSA_SetPrivateKey(key, privateKey.data(), Size(privateKey)));
  // A separate RSA context decrypts what the handle encrypted. This shows that the handle
  // forwarded the call to the RSA module with the same key.
  ASSERT_TRUE(RSA_PrivateKeyDecrypt(key, ciphertext.data(), 128, plain.data(), 128, &length));
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + length), message);
  RSA_Delete(&key);

  ASSERT_TRUE(CryptAsymmetric_Reset(handle));
  EXPECT_FALSE(CryptAsymmetric_CanSign(handle));
  // Reset drops the key but keeps the table, so verification now fails instead of aborting.
  EXPECT_TRUE(CryptAsymmetric_IsRSA(handle)) << "the binding stays";
  EXPECT_FALSE(CryptAsymmetric_Verify(handle, message.data(), Size(message), ciphertext.data(), 128,
                                      RSA_SIGNATURE_VERSION_PCS21));

  // ECDSA: no encryption; the key pair from two numbers.
  Handle ecdsa;
  ASSERT_TRUE(CryptAsymmetric_ResetInterface(ecdsa, &ECDSA_INTERFACE));
  // ECDSA offers no encryption, so the forwarded call returns false.
  EXPECT_FALSE(CryptAsymmetric_PublicKeyEncrypt(ecdsa, message.data(), Size(message), ciphertext.data(), 129,
                                                &length));
  ASSERT_TRUE(CryptAsymmetric_InitParams(ecdsa, "1.2.840.10045.3.1.7"));
  // This identifier is not one of the eight curves and is refused. The valid curve is then set
  // again so that the key calls below run against a known curve.
  EXPECT_FALSE(CryptAsymmetric_InitParams(ecdsa, "1.2.840.10045.3.1.8"));
  ASSERT_TRUE(CryptAsymmetric_InitParams(ecdsa, "1.2.840.10045.3.1.7"));
  Number x("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"),
      y("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
  // These coordinates form a point on the curve and are accepted. With x and y swapped the point
  // is not on the curve and is refused.
  EXPECT_TRUE(CryptAsymmetric_SetPublicKeyPair(ecdsa, x, y));
  EXPECT_FALSE(CryptAsymmetric_SetPublicKeyPair(ecdsa, y, x));
  // The same point in uncompressed form: the 0x04 byte, then x, then y, 65 bytes in all.
  Bytes point = BytesOfHex("046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4"
                           "A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
  EXPECT_TRUE(CryptAsymmetric_SetPublicKey(ecdsa, point.data(), Size(point)));
  ASSERT_TRUE(CryptAsymmetric_Reset(ecdsa));
  EXPECT_FALSE(CryptAsymmetric_SetPublicKey(ecdsa, point.data(), Size(point))) << "the curve went with the reset";
}

TEST_F(CryptAsymmetricTest, ReferencesAndLogging) {
  CryptAsymmetric handle = nullptr;
  ASSERT_TRUE(CryptAsymmetric_Create(&handle));
  char id[kInstanceIdSize] = {};
  // The identifier is 32 characters long, and its first 8 appear in each log line's prefix, as
  // checked below.
  ASSERT_TRUE(CryptAsymmetric_GetInstanceId(handle, id, sizeof(id)));
  EXPECT_EQ(strlen(id), 32u);
  EXPECT_EQ(CryptAsymmetric_AddRef(handle), handle);
  CryptAsymmetric second = handle;
  // AddRef raised the count to 2. Releasing through the copy leaves 1 and nulls only the copy, so
  // handle itself is still live.
  EXPECT_EQ(CryptAsymmetric_Release(&second), 1);
  EXPECT_EQ(second, nullptr);

  EXPECT_TRUE(CryptAsymmetric_SetLogCallback(handle, nullptr, TestCollectLogLine));
  CryptAsymmetric_SetLogIdentifier(handle, "certificate");
  EXPECT_TRUE(CryptAsymmetric_Log(handle, "key of %d bits", 2048));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("CryptAsymmetric." + std::string(id, 8) + ".certificate - key of 2048 bits"),
            std::string::npos)
      << g_lines[0];
  // With verbose off, VerboseLog writes nothing and returns false, leaving the collected lines at
  // one.
  EXPECT_FALSE(CryptAsymmetric_VerboseLog(handle, 1, "quiet"));
  bool on = true;
  CryptAsymmetric_GetVerbose(handle, &on);
  EXPECT_FALSE(on);
  CryptAsymmetric_SetVerbose(handle, true);
  CryptAsymmetric_GetVerbose(handle, &on);
  EXPECT_TRUE(on);
  EXPECT_TRUE(CryptAsymmetric_VerboseLog(handle, 1, "loud"));
  EXPECT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(CryptAsymmetric_Release(&handle), 0);
  EXPECT_EQ(handle, nullptr);
}

// ---- misuse ----------------------------------------------------------------------------------------

class CryptAsymmetricDeathTest : public CryptAsymmetricTest {};

TEST_F(CryptAsymmetricDeathTest, MisuseAborts) {
  Handle unbound;
  Bytes digest(32, 1);
  // Verify on a handle with no table aborts on the null table.
  EXPECT_DEATH(CryptAsymmetric_Verify(unbound, digest.data(), 32, digest.data(), 32, 2), "Pointer is NULL");
  CryptAsymmetricInterfaceStruct incomplete = RSA_INTERFACE;
  incomplete.Verify = nullptr;
  // Verify is a required slot: binding a table without it aborts at binding time, not at call
  // time.
  EXPECT_DEATH(CryptAsymmetric_ResetInterface(unbound, &incomplete), "Pointer is NULL");
  // Optional slots may be empty at binding; calling one aborts.
  CryptAsymmetricInterfaceStruct partial = RSA_INTERFACE;
  partial.Sign = nullptr;
  partial.InitParams = nullptr;
  partial.SetPublicKeyPair = nullptr;
  partial.Reset = nullptr;
  Handle handle;
  ASSERT_TRUE(CryptAsymmetric_ResetInterface(handle, &partial));
  uint8_t output[300];
  int32_t length = 0;
  EXPECT_DEATH(CryptAsymmetric_Sign(handle, digest.data(), 32, output, sizeof(output), &length), "Pointer is NULL");
  EXPECT_DEATH(CryptAsymmetric_Reset(handle), "Pointer is NULL");
  EXPECT_DEATH(CryptAsymmetric_InterfaceFromName("RSA", nullptr), "Pointer is NULL");
  Number number;
  // A pointer to a BigInt rather than to a CryptAsymmetric object fails the class check and
  // aborts.
  EXPECT_DEATH(CryptAsymmetric_IsRSA(reinterpret_cast<CryptAsymmetric>(number.get())), "Class mismatch pointer");
}

}  // namespace
