// Tests of ECDSA: every NIST signature-verification vector on the five NIST prime curves and the
// published secp256k1 signatures, NIST signature generation with its fixed nonces, signatures of
// the openssl tool verified here and ours verified by the openssl tool on all eight curves, fresh
// nonces, the digest truncation, malformed and out-of-range signatures, public points that are not
// valid, key loading from DER, and the aborts on misuse.
#include "crypto/ecdsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/asymmetric.h"
#include "tests/core/test-support.h"
#include "tests/crypto/asym-test-support.h"

namespace {

using namespace asymtest;

// All the vector files of this file lie under this folder.
const std::filesystem::path kEcdsaFolder = kAsymmetricRoot / "ECDSA";

// A key freed at the end of the test.
class Key {
 public:
  // Every Key owns an ECDSA handle from construction. The identifier constructor also loads a
  // curve and records a refused load as a test failure.
  Key() { ECDSA_Create(&key_); }
  explicit Key(const char* identifier) : Key() { EXPECT_TRUE(ECDSA_InitParams(key_, identifier)); }
  ~Key() { ECDSA_Delete(&key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // The handle is untyped, and this conversion lets a Key be passed directly to each ECDSA_* call.
  void* get() const { return key_; }
  operator void*() const { return key_; }
  // The raw coordinates are wrapped in Numbers only for this call. The return value tells whether
  // the key accepted the point, which several tests depend on being false for invalid points.
  bool SetPublic(const Bytes& x, const Bytes& y) {
    Number qx(x), qy(y);
    return ECDSA_SetPublicKeyPair(key_, qx, qy);
  }
  bool Verify(const Bytes& digest, const Bytes& signature) const {
    return ECDSA_Verify(key_, digest.data(), Size(digest), signature.data(), Size(signature), 0);
  }
  // length starts at -1, and std::max clamps it to 0, so a failed ECDSA_Sign returns an empty
  // signature instead of resizing to a negative size.
  Bytes Sign(const Bytes& digest) const {
    Bytes signature(kECDSAMaximumSignatureSize);
    int32_t length = -1;
    EXPECT_TRUE(ECDSA_Sign(key_, digest.data(), Size(digest), signature.data(), Size(signature), &length));
    signature.resize(std::max(length, 0));
    return signature;
  }
  // The order n read from the key's curve handle; the pointer stays valid only while the key
  // lives.
  const BigInt* Order() const {
    EC* curve = nullptr;
    ECDSA_GetECHandle(key_, &curve);
    return EC_GetN(curve);
  }

 private:
  void* key_ = nullptr;
};

// The nonce every signature uses while it lives (the test-only hook of the big integers).
class FixedNonce {
 public:
  // The value is kept as a member because the hook takes it by pointer; the destructor removes the
  // hook with nullptr, so later signatures draw fresh nonces again.
  explicit FixedNonce(const Bytes& k) : value_(k) { BigInt_SetRandomNumberForTest(value_); }
  ~FixedNonce() { BigInt_SetRandomNumberForTest(nullptr); }
  FixedNonce(const FixedNonce&) = delete;
  FixedNonce& operator=(const FixedNonce&) = delete;

 private:
  Number value_;
};

// ---- DER made here, independently of the code under test -----------------------------------------

Bytes DerLength(size_t length) {
  if (length < 0x80) return {static_cast<uint8_t>(length)};
  if (length < 0x100) return {0x81, static_cast<uint8_t>(length)};
  return {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// Identifier byte, then the DER length, then the contents, concatenated in that order.
Bytes DerElement(uint8_t identifier, const Bytes& contents) {
  Bytes element = {identifier};
  Bytes length = DerLength(contents.size());
  element.insert(element.end(), length.begin(), length.end());
  element.insert(element.end(), contents.begin(), contents.end());
  return element;
}

// A non-negative INTEGER: minimal magnitude, a 00 in front when its top bit is set.
Bytes DerInteger(Bytes magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(magnitude.begin());
  // The loop above stripped the leading zeros down to one byte. An empty input becomes 00, so zero
  // encodes as 02 01 00.
  if (magnitude.empty()) magnitude.push_back(0);
  // For example, {0x80} becomes 00 80, so that it reads as +128 and not as a negative number.
  if ((magnitude[0] & 0x80) != 0) magnitude.insert(magnitude.begin(), 0);
  return DerElement(0x02, magnitude);
}

Bytes DerSequence(const std::vector<Bytes>& elements) {
  Bytes contents;
  for (const Bytes& element : elements) contents.insert(contents.end(), element.begin(), element.end());
  return DerElement(0x30, contents);
}

Bytes DerSignature(const Bytes& r, const Bytes& s) { return DerSequence({DerInteger(r), DerInteger(s)}); }

// ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING } (curve and point left out).
Bytes EcPrivateKey(const Bytes& d) { return DerSequence({DerInteger({1}), DerElement(0x04, d)}); }

// Bits are counted from the top bit of the first byte: bit 0 is 0x80 of byte 0, and bit 191 is
// 0x01 of byte 23.
Bytes Flipped(Bytes bytes, size_t bit) {
  bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  return bytes;
}

class ECDSATest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// ---- NIST and secp256k1 vectors --------------------------------------------------------------------

// The section "[P-256,SHA-384]": curve and digest.
std::pair<const CurveCase*, std::string> SectionParts(const std::string& section) {
  // With no comma the section names no curve-and-digest pair, and the nullptr makes callers skip
  // the record. CurveByNistName gives nullptr for curves outside the set, such as binary curves.
  size_t comma = section.find(',');
  if (comma == std::string::npos) return {nullptr, ""};
  // The digest name is the text after the comma; for example, "P-256,SHA-384" gives P-256 and
  // "SHA-384".
  return {CurveByNistName(section.substr(0, comma)), section.substr(comma + 1)};
}

TEST_F(ECDSATest, NistSignatureVerificationVectors) {
  auto records = ReadCavp(kEcdsaFolder / "FIPS_186-3" / "SigVer.rsp", "Msg");
  int checked = 0, passing = 0;
  for (const CavpRecord& record : records) {
    auto [curve, digestName] = SectionParts(record.section);
    if (curve == nullptr) continue;  // binary curves
    SCOPED_TRACE(record.section + " line " + std::to_string(record.line));
    Key key(curve->identifier);
    // The result is not asserted, so a refused point shows only as a failed verification, which
    // must still match the record's Result.
    key.SetPublic(record.Get("Qx"), record.Get("Qy"));
    Bytes digest = Digest(digestName, record.Get("Msg"));
    // The vectors give R and S as raw numbers, and they are wrapped in DER here because Verify
    // takes the DER form.
    Bytes signature = DerSignature(record.Get("R"), record.Get("S"));
    EXPECT_EQ(key.Verify(digest, signature), record.Passes()) << record.Text("Result");
    checked++;
    passing += record.Passes() ? 1 : 0;
  }
  EXPECT_EQ(checked, 375);
  // More than 50 of the 375 vectors must pass, so the expected outcomes are not all failures.
  EXPECT_GT(passing, 50);
}

TEST_F(ECDSATest, NistSignatureGenerationWithTheirNonces) {
  auto records = ReadCavp(kEcdsaFolder / "FIPS_186-3" / "SigGen.txt", "Msg");
  int checked = 0;
  for (const CavpRecord& record : records) {
    auto [curve, digestName] = SectionParts(record.section);
    if (curve == nullptr) continue;
    SCOPED_TRACE(record.section + " line " + std::to_string(record.line));
    Key key(curve->identifier);
    // d is wrapped in a minimal ECPrivateKey, because ECDSA_SetPrivateKey reads the DER structure
    // and not a bare scalar.
    Bytes privateKey = EcPrivateKey(record.Get("d"));
    ASSERT_TRUE(ECDSA_SetPrivateKey(key, privateKey.data(), Size(privateKey)));
    ASSERT_TRUE(ECDSA_HasPrivateKey(key));
    Bytes digest = Digest(digestName, record.Get("Msg"));
    Bytes signature;
    {
      // The block ends the fixed nonce before the verifications below, so only this one signature
      // uses the vector's k.
      FixedNonce nonce(record.Get("k"));
      signature = key.Sign(digest);
    }
    // With the vector's d and k the signature is fully determined, so it must match the published
    // R and S byte for byte; comparing hex makes a mismatch readable.
    EXPECT_EQ(ToHex(signature), ToHex(DerSignature(record.Get("R"), record.Get("S"))));
    // Loading the public point keeps the scalar but clears the flag.
    ASSERT_TRUE(key.SetPublic(record.Get("Qx"), record.Get("Qy")));
    EXPECT_FALSE(ECDSA_HasPrivateKey(key));
    EXPECT_TRUE(key.Verify(digest, signature));
    // Bit 3 lies in the first byte of the digest, well inside the bits that any curve reads.
    EXPECT_FALSE(key.Verify(Flipped(digest, 3), signature));
    checked++;
  }
  EXPECT_EQ(checked, 375);
}

TEST_F(ECDSATest, Secp256k1Vectors) {
  auto records = ReadCavp(kEcdsaFolder / "SECP256K1" / "SigGen.txt", "Msg");
  // All 1125 records must be present, and every section must name a curve, which the assert below
  // checks.
  ASSERT_EQ(records.size(), 1125u);
  for (size_t index = 0; index < records.size(); index++) {
    const CavpRecord& record = records[index];
    SCOPED_TRACE(record.section + " line " + std::to_string(record.line));
    auto [curve, digestName] = SectionParts(record.section);
    ASSERT_NE(curve, nullptr);
    Key key(curve->identifier);
    ASSERT_TRUE(key.SetPublic(record.Get("Qx"), record.Get("Qy")));
    Bytes digest = Digest(digestName, record.Get("Msg"));
    EXPECT_TRUE(key.Verify(digest, DerSignature(record.Get("R"), record.Get("S"))));
    // Every 45th record (0, 45, ..., 1080), 25 in all, also signs with a fresh nonce.
    if (index % 45 == 0) {
      // Sign with the published scalar and a fresh nonce.
      Bytes privateKey = EcPrivateKey(record.Get("d"));
      ASSERT_TRUE(ECDSA_SetPrivateKey(key, privateKey.data(), Size(privateKey)));
      Bytes ours = key.Sign(digest);
      EXPECT_TRUE(key.Verify(digest, ours));
      EXPECT_FALSE(key.Verify(Flipped(digest, 5), ours));
    }
  }
}

// ---- the openssl tool --------------------------------------------------------------------------

// A key made by OpenSSL in this process: its ECPrivateKey (with curve and point) and its
// SubjectPublicKeyInfo, both DER, and the key itself for OpenSSL's own signing and verifying.
struct OpenSslKey {
  // Holds the EVP_PKEY with its deleter; privateDer and publicDer stay empty when key generation
  // fails.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  Bytes privateDer, publicDer;
};

OpenSslKey MakeOpenSslKey(const CurveCase& curve) {
  OpenSslKey made;
  made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.opensslName));
  EXPECT_NE(made.key, nullptr);
  if (made.key == nullptr) return made;
  // i2d_PrivateKey is called twice: first with a null output to learn the size, then to write. A
  // copy of the data pointer is passed, because i2d advances the pointer it is given.
  made.privateDer.resize(i2d_PrivateKey(made.key.get(), nullptr));
  uint8_t* out = made.privateDer.data();
  i2d_PrivateKey(made.key.get(), &out);
  made.publicDer.resize(i2d_PUBKEY(made.key.get(), nullptr));
  out = made.publicDer.data();
  i2d_PUBKEY(made.key.get(), &out);
  return made;
}

Bytes OpenSslSign(EVP_PKEY* key, const Bytes& digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                      EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_sign_init(context.get()), 1);
  size_t length = 0;
  // The first call only reports the maximum size; the second writes, and length then holds the
  // actual size of the DER signature, which varies from one signature to the next.
  EXPECT_EQ(EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()), 1);
  Bytes signature(length);
  EXPECT_EQ(EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()), 1);
  signature.resize(length);
  return signature;
}

bool OpenSslVerify(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                      EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_verify_init(context.get()), 1);
  // Only a return of 1 counts as a valid signature; 0 and negative errors both read as false.
  return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

std::string DigestNameFor(const CurveCase& curve) {
  std::string name = curve.opensslName;
  // SHA-512 for secp521r1, SHA-384 for secp384r1 and SHA-256 for the rest, so each curve is paired
  // with a digest at least as long as its order.
  return name == "secp521r1" ? "SHA-512" : (name == "secp384r1" ? "SHA-384" : "SHA-256");
}

// Both directions with OpenSSL's library, several signatures per curve.
TEST_F(ECDSATest, OpenSslSignaturesVerifyHereAndOursThere) {
  for (const CurveCase& curve : Curves()) {
    SCOPED_TRACE(curve.opensslName);
    OpenSslKey openssl = MakeOpenSslKey(curve);
    ASSERT_NE(openssl.key, nullptr);
    Key verifier, signer;
    // The verifier gets only the SubjectPublicKeyInfo, and the signer gets the ECPrivateKey, which
    // also carries the curve and the point.
    ASSERT_TRUE(ECDSA_SetPublicKeyFromASN1(verifier, openssl.publicDer.data(), Size(openssl.publicDer)));
    ASSERT_TRUE(ECDSA_SetPrivateKeyFromASN1(signer, openssl.privateDer.data(), Size(openssl.privateDer)));
    EC* curveHandle = nullptr;
    ASSERT_TRUE(ECDSA_GetECHandle(verifier, &curveHandle));
    // The curve is taken from the DER itself, and it must match the curve the key was generated
    // on.
    EXPECT_STREQ(EC_GetCurveName(curveHandle), curve.identifier);
    EXPECT_TRUE(ECDSA_HasPrivateKey(signer));
    EXPECT_FALSE(ECDSA_HasPrivateKey(verifier));
    for (int round = 0; round < 5; round++) {
      Bytes digest = Digest(DigestNameFor(curve), FromText("round " + std::to_string(round)));
      Bytes theirs = OpenSslSign(openssl.key.get(), digest);
      EXPECT_TRUE(verifier.Verify(digest, theirs));
      // The signer verifies too, because the ECPrivateKey also supplied its public point.
      EXPECT_TRUE(signer.Verify(digest, theirs));
      // Bits inside the order's length (a 192-bit curve reads 24 bytes of a SHA-256 digest).
      EXPECT_FALSE(verifier.Verify(Flipped(digest, 0), theirs));
      // Bit 191 is the last bit of byte 23, which even a 192-bit order still reads.
      EXPECT_FALSE(verifier.Verify(Flipped(digest, 191), theirs));
      Bytes ours = signer.Sign(digest);
      EXPECT_TRUE(OpenSslVerify(openssl.key.get(), digest, ours));
      EXPECT_FALSE(OpenSslVerify(openssl.key.get(), Flipped(digest, 5), ours));
      // Only secp521r1 signatures are long enough to need the 0x81 length form for the SEQUENCE.
      if (std::string(curve.opensslName) == "secp521r1") {
        // The P-521 SEQUENCE needs the long length form, which OpenSSL's strict DER check accepts.
        EXPECT_EQ(ours[1], 0x81);
      }
    }
  }
}

// The same with the openssl tool: it signs here-generated digests with a key it reads from our
// files, and judges our signatures, on every curve.
TEST_F(ECDSATest, OpenSslToolAgreesOnEveryCurve) {
  TestTempDir directory;
  // The script builds up shell commands run once at the end. ": >" creates results.txt empty
  // before any line is appended to it.
  std::string script = "cd '" + directory.path() + "'; : > results.txt\n";
  std::vector<std::string> names;
  std::map<std::string, Bytes> digests, oursByName;
  // The signers stay alive until the tool's signatures have been checked against them after the
  // script runs.
  std::vector<std::unique_ptr<Key>> signers;
  for (const CurveCase& curve : Curves()) {
    std::string c = curve.opensslName;
    OpenSslKey openssl = MakeOpenSslKey(curve);
    ASSERT_NE(openssl.key, nullptr);
    WriteFile(directory.File(c + "-key.der"), openssl.privateDer);
    WriteFile(directory.File(c + "-spki.der"), openssl.publicDer);
    Bytes digest = Digest(DigestNameFor(curve), FromText("tool " + c));
    WriteFile(directory.File(c + "-digest.bin"), digest);
    auto signer = std::make_unique<Key>();
    ASSERT_TRUE(ECDSA_SetPrivateKeyFromASN1(*signer, openssl.privateDer.data(), Size(openssl.privateDer)));
    Bytes ours = signer->Sign(digest);
    WriteFile(directory.File(c + "-ours.sig"), ours);
    // A damaged signature of ours too, which the tool must refuse: its check is not vacuous.
    WriteFile(directory.File(c + "-damaged.sig"), Flipped(ours, ours.size() * 8 - 1));
    // The tool signs the raw digest file with the DER private key; its signature is read back and
    // verified here afterwards.
    script += "openssl pkeyutl -sign -inkey " + c + "-key.der -keyform DER -in " + c + "-digest.bin -out " + c +
              "-tool.sig\n";
    // Each verification appends "<curve>-<kind> 0" on success and "<curve>-<kind> 1" on failure,
    // with all output silenced, so the result file holds one line per check.
    for (const char* kind : {"ours", "damaged"}) {
      script += "if openssl pkeyutl -verify -pubin -inkey " + c + "-spki.der -keyform DER -in " + c +
                "-digest.bin -sigfile " + c + "-" + kind + ".sig >/dev/null 2>&1; then echo '" + c + "-" + kind +
                " 0' >> results.txt; else echo '" + c + "-" + kind + " 1' >> results.txt; fi\n";
    }
    names.push_back(c);
    digests[c] = digest;
    signers.push_back(std::move(signer));
  }
  // Nothing runs until this call, so every curve's files have to be written first.
  ASSERT_TRUE(Shell(script));
  std::map<std::string, int> results;
  std::ifstream input(directory.File("results.txt"));
  std::string name;
  int status = 0;
  while (input >> name >> status) results[name] = status;
  // names and signers share their indices, because both are appended in the same loop iteration.
  for (size_t index = 0; index < names.size(); index++) {
    const std::string& c = names[index];
    SCOPED_TRACE(c);
    // Exactly one result line per curve shows that the script reached that curve's verification.
    EXPECT_EQ(results.count(c + "-ours"), 1u);
    EXPECT_EQ(results[c + "-ours"], 0) << "the tool verifies our signature";
    EXPECT_EQ(results[c + "-damaged"], 1) << "the tool refuses a damaged one";
    Bytes theirs = ReadFile(directory.File(c + "-tool.sig"));
    ASSERT_FALSE(theirs.empty());
    EXPECT_TRUE(signers[index]->Verify(digests[c], theirs));
  }
}

// ---- nonces and digests --------------------------------------------------------------------------

// A key pair made by OpenSSL in this process: the scalar and the encoded public point.
std::pair<Bytes, Bytes> OpenSslKeyPair(const CurveCase& curve) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.opensslName),
                                                          EVP_PKEY_free);
  EXPECT_NE(key, nullptr);
  if (key == nullptr) return {};
  BIGNUM* secret = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &secret), 1);
  Bytes scalar(BN_num_bytes(secret));
  BN_bn2bin(secret, scalar.data());
  BN_clear_free(secret);
  // The same 133-byte buffer, large enough for the widest curve, trimmed to the real length after
  // the call.
  Bytes point(1 + 2 * 66);
  size_t length = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length),
            1);
  point.resize(length);
  return {scalar, point};
}

TEST_F(ECDSATest, EveryCurveSignsWithFreshNonces) {
  for (const CurveCase& curve : Curves()) {
    SCOPED_TRACE(curve.opensslName);
    auto [scalar, point] = OpenSslKeyPair(curve);
    Key key(curve.identifier);
    Bytes privateKey = EcPrivateKey(scalar);
    // The scalar alone is loaded; the public point follows later, after the signing.
    ASSERT_TRUE(ECDSA_SetPrivateKey(key, privateKey.data(), Size(privateKey)));
    Bytes digest = Digest("SHA-256", FromText(curve.opensslName));
    Bytes first = key.Sign(digest), second = key.Sign(digest);
    // Two signatures of one digest must differ, which shows that a fresh nonce is drawn each time.
    EXPECT_NE(first, second);
    {
      // With the test hook the nonce, and so the signature, repeats.
      FixedNonce nonce(BytesOfHex("0123456789ABCDEF"));
      EXPECT_EQ(key.Sign(digest), key.Sign(digest));
    }
    // The public point is loaded only now, so both earlier signatures are verified against
    // OpenSSL's point.
    ASSERT_TRUE(ECDSA_SetPublicKey(key, point.data(), Size(point)));
    EXPECT_TRUE(key.Verify(digest, first));
    EXPECT_TRUE(key.Verify(digest, second));
    EXPECT_FALSE(key.Verify(Flipped(digest, 9), first));
  }
}

TEST_F(ECDSATest, LongDigestsUseTheirLeftmostBits) {
  // SHA-512 on P-256: the first 32 bytes.
  Key key("1.2.840.10045.3.1.7");
  // OpenSSL's key for the curve at index 5, whose identifier matches the P-256 key above.
  auto [p256Scalar, p256Point] = OpenSslKeyPair(Curves()[5]);
  Bytes p256 = EcPrivateKey(p256Scalar);
  ASSERT_TRUE(ECDSA_SetPrivateKey(key, p256.data(), Size(p256)));
  ASSERT_TRUE(ECDSA_SetPublicKey(key, p256Point.data(), Size(p256Point)));
  Bytes digest = Digest("SHA-512", FromText("long digest"));
  Bytes signature = key.Sign(digest);
  // The first 32 bytes alone verify the same signature, so only those bytes count.
  EXPECT_TRUE(key.Verify(Bytes(digest.begin(), digest.begin() + 32), signature));
  // Bit 300 lies in byte 37, past the 32 bytes that P-256 reads.
  EXPECT_TRUE(key.Verify(Flipped(digest, 300), signature)) << "bits after the first 256 do not count";
  // Bit 255 is the last bit of byte 31, still inside the bits that are read.
  EXPECT_FALSE(key.Verify(Flipped(digest, 255), signature));

  // P-521 (N = 521): a 66-byte digest is shifted right by 7 bits; 65 bytes are used whole.
  Key big("1.3.132.0.35");
  auto [p521Scalar, p521Point] = OpenSslKeyPair(Curves()[7]);
  Bytes p521 = EcPrivateKey(p521Scalar);
  ASSERT_TRUE(ECDSA_SetPrivateKey(big, p521.data(), Size(p521)));
  ASSERT_TRUE(ECDSA_SetPublicKey(big, p521Point.data(), Size(p521Point)));
  Bytes wide = Digest("SHA-512", FromText("wide"));
  Bytes tail = Digest("SHA-256", FromText("tail"));
  // Two more bytes make the SHA-512 digest 66 bytes long, the width of a P-521 field.
  wide.push_back(tail[0]);
  wide.push_back(tail[1]);
  // 66 bytes are 528 bits. With the top bit cleared the value is below 2^527, and after the 7-bit
  // shift it is below 2^520, which fits in 65 bytes.
  wide[0] &= 0x7f;  // so that the shifted value fits in 65 bytes
  Bytes wideSignature = big.Sign(wide);
  Number shifted(wide);
  // The reduction is modelled here independently: shifting right by 528 - 521 = 7 bits gives the
  // value that the signer must have used.
  BigInt_ShiftRight(shifted, shifted, 7);
  Bytes narrow(65);
  ASSERT_TRUE(BigInt_ExportBinaryFixedSize(shifted, narrow.data(), 65));
  EXPECT_TRUE(big.Verify(narrow, wideSignature));
  // Bit 527 is the lowest bit of the last byte, and the 7-bit shift drops it.
  EXPECT_TRUE(big.Verify(Flipped(wide, 66 * 8 - 1), wideSignature)) << "the last 7 bits are shifted out";
  // Bit 520 is the top bit of the last byte, which becomes bit 0 after the shift and so still
  // counts.
  EXPECT_FALSE(big.Verify(Flipped(wide, 66 * 8 - 8), wideSignature));
}

// ---- malformed and out-of-range signatures ---------------------------------------------------------

struct SignatureCase {
  const char* label;
  Bytes signature;
  bool verifies;
};

TEST_F(ECDSATest, OnlyWellFormedInRangeSignaturesVerify) {
  // A published P-256 signature, then variations of it.
  auto records = ReadCavp(kEcdsaFolder / "FIPS_186-3" / "SigGen.txt", "Msg");
  const CavpRecord* record = nullptr;
  // The first P-256 record with SHA-256 is the base of every variation below.
  for (const CavpRecord& candidate : records) {
    if (candidate.section == "P-256,SHA-256") {
      record = &candidate;
      break;
    }
  }
  ASSERT_NE(record, nullptr);
  Key key("1.2.840.10045.3.1.7");
  ASSERT_TRUE(key.SetPublic(record->Get("Qx"), record->Get("Qy")));
  Bytes digest = Digest("SHA-256", record->Get("Msg"));
  Bytes r = record->Get("R"), s = record->Get("S");
  Number n;
  BigInt_Copy(n, key.Order());
  // value + n has the same residue modulo n, so only a range check on r or s can refuse it.
  auto plus = [&n](const Bytes& value) {
    Number sum(value);
    BigInt_Add(sum, sum, n);
    return sum.ToBytes();
  };
  // n - value; applied to s it gives the second valid s for the same r.
  auto minusFromOrder = [&n](const Bytes& value) {
    Number difference(value);
    BigInt_Subtract(difference, n, difference);
    return difference.ToBytes();
  };
  Bytes valid = DerSignature(r, s);
  // A whole INTEGER is appended after the SEQUENCE ends, and the table expects verification to
  // ignore it.
  Bytes trailingElement = valid;
  Bytes extra = DerInteger({1});
  trailingElement.insert(trailingElement.end(), extra.begin(), extra.end());
  const SignatureCase cases[] = {
      {"the published signature", valid, true},
      {"(r, n - s): the other valid s", DerSignature(r, minusFromOrder(s)), true},
      {"an element after the SEQUENCE is not read", trailingElement, true},
      {"r = 0", DerSignature({0}, s), false},
      {"s = 0", DerSignature(r, {0}), false},
      {"r = n", DerSignature(n.ToBytes(), s), false},
      {"s = n", DerSignature(r, n.ToBytes()), false},
      {"r + n, the same residue", DerSignature(plus(r), s), false},
      {"s + n, the same residue", DerSignature(r, plus(s)), false},
      {"r and s swapped", DerSignature(s, r), false},
      {"three INTEGERs", DerSequence({DerInteger(r), DerInteger(s), DerInteger({1})}), false},
      {"one INTEGER", DerSequence({DerInteger(r)}), false},
      {"OCTET STRINGs", DerSequence({DerElement(0x04, r), DerElement(0x04, s)}), false},
      {"a bare INTEGER", DerInteger(r), false},
      {"cut short", Bytes(valid.begin(), valid.end() - 1), false},
      {"a byte flipped in s", Flipped(valid, valid.size() * 8 - 1), false},
  };
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(key.Verify(digest, c.signature), c.verifies);
  }
  // A null signature and a zero length with a valid buffer must both fail instead of being read.
  EXPECT_FALSE(ECDSA_Verify(key, digest.data(), Size(digest), nullptr, 0, 0));
  EXPECT_FALSE(ECDSA_Verify(key, digest.data(), Size(digest), valid.data(), 0, 0));
}

// The same point with its y written as y + p passes a check that reduces first; here the public
// key is refused and verification fails, while the proper encoding of the point verifies.
TEST_F(ECDSATest, PublicPointsMustBeValidBeforeAnyVerification) {
  auto records = ReadCavp(kEcdsaFolder / "FIPS_186-3" / "SigGen.txt", "Msg");
  for (const char* section : {"P-256,SHA-256", "P-384,SHA-384", "P-521,SHA-512"}) {
    SCOPED_TRACE(section);
    const CavpRecord* record = nullptr;
    for (const CavpRecord& candidate : records) {
      if (candidate.section == section) {
        record = &candidate;
        break;
      }
    }
    ASSERT_NE(record, nullptr);
    // Both the curve and the digest are taken from the section text, as in the vector tests.
    const CurveCase* curve = SectionParts(section).first;
    Key key(curve->identifier);
    Bytes digest = Digest(SectionParts(section).second, record->Get("Msg"));
    Bytes signature = DerSignature(record->Get("R"), record->Get("S"));
    ASSERT_TRUE(key.SetPublic(record->Get("Qx"), record->Get("Qy")));
    // The unmodified point verifies first, so the failures below come only from the altered y.
    ASSERT_TRUE(key.Verify(digest, signature));

    EC* curveHandle = nullptr;
    ECDSA_GetECHandle(key, &curveHandle);
    Number y(record->Get("Qy"));
    // y + p is the same residue as y, so it only passes a check that reduces first.
    BigInt_Add(y, y, EC_GetP(curveHandle));
    EXPECT_FALSE(key.SetPublic(record->Get("Qx"), y.ToBytes()));
    // After the refused load the key cannot verify the signature that it verified a moment before.
    EXPECT_FALSE(key.Verify(digest, signature));
    // Off the curve altogether.
    Number shifted(record->Get("Qy")), one("01");
    BigInt_Add(shifted, shifted, one);
    EXPECT_FALSE(key.SetPublic(record->Get("Qx"), shifted.ToBytes()));
    // The key was never given a scalar, so the flag must still be false after the refused load.
    EXPECT_FALSE(ECDSA_HasPrivateKey(key));
    EXPECT_FALSE(key.Verify(digest, signature));
  }
}

// ---- keys ----------------------------------------------------------------------------------------

TEST_F(ECDSATest, PublishedDerKeysLoad) {
  Bytes privateKey = ReadFile((kAsymmetricRoot / "DER_Serialization" / "ec_private_key.der").string());
  Bytes publicKey = ReadFile((kAsymmetricRoot / "DER_Serialization" / "ec_public_key.der").string());
  ASSERT_FALSE(privateKey.empty());
  Key signer, verifier;
  ASSERT_TRUE(ECDSA_SetPrivateKeyFromASN1(signer, privateKey.data(), Size(privateKey)));
  ASSERT_TRUE(ECDSA_SetPublicKeyFromASN1(verifier, publicKey.data(), Size(publicKey)));
  Bytes digest = Digest("SHA-256", FromText("published key"));
  Bytes signature = signer.Sign(digest);
  EXPECT_TRUE(verifier.Verify(digest, signature));

  // The bare scalar loads into a key whose curve was set first.
  Key plain("1.2.840.10045.3.1.7");
  // The full ECPrivateKey DER is passed to the plain loader, which needs the curve set beforehand.
  ASSERT_TRUE(ECDSA_SetPrivateKey(plain, privateKey.data(), Size(privateKey)));
  EXPECT_TRUE(ECDSA_HasPrivateKey(plain));
  // Its point was not read: signing works, verifying needs the public point.
  Bytes plainSignature = plain.Sign(digest);
  EXPECT_TRUE(verifier.Verify(digest, plainSignature));
  // The key holds no public point, so it cannot verify its own signature.
  EXPECT_FALSE(plain.Verify(digest, plainSignature));
}

struct KeyCase {
  const char* label;
  Bytes der;
};

// Each case first loads a valid key, so the refused load must also clear the private-key flag that
// the valid load set.
TEST_F(ECDSATest, MalformedPrivateKeysAreRefused) {
  Bytes scalar = BytesOfHex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
  const KeyCase cases[] = {
      {"version 0", DerSequence({DerInteger({0}), DerElement(0x04, scalar)})},
      {"version 2", DerSequence({DerInteger({2}), DerElement(0x04, scalar)})},
      {"scalar as INTEGER", DerSequence({DerInteger({1}), DerInteger(scalar)})},
      {"no scalar", DerSequence({DerInteger({1})})},
      {"not DER", BytesOfHex("3003020101ff")},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.label);
    Key key("1.2.840.10045.3.1.7");
    Bytes good = EcPrivateKey(scalar);
    ASSERT_TRUE(ECDSA_SetPrivateKey(key, good.data(), Size(good)));
    EXPECT_FALSE(ECDSA_SetPrivateKey(key, c.der.data(), Size(c.der)));
    EXPECT_FALSE(ECDSA_HasPrivateKey(key));
    EXPECT_FALSE(ECDSA_SetPrivateKeyFromASN1(key, c.der.data(), Size(c.der)));
  }
  Key key("1.2.840.10045.3.1.7");
  // The remaining cases are a null buffer with a length, a zero length, and a negative length,
  // each of which must be refused.
  EXPECT_FALSE(ECDSA_SetPrivateKey(key, nullptr, 10));
  EXPECT_FALSE(ECDSA_SetPrivateKey(key, scalar.data(), 0));
  EXPECT_FALSE(ECDSA_SetPrivateKeyFromASN1(key, scalar.data(), -1));
  EXPECT_FALSE(ECDSA_SetPublicKeyFromASN1(key, nullptr, 0));
}

// Rewrites the unused-bits count of the key's BIT STRING (its 0x03 identifier is found from the end).
Bytes WithUnusedBits(Bytes der, size_t pointLength, uint8_t count) {
  // size - pointLength - 1 is the byte just before the point, the unused-bits count of a BIT
  // STRING that ends the DER; the EXPECT checks that it holds 0 before it is overwritten.
  size_t position = der.size() - pointLength - 1;
  EXPECT_EQ(der[position], 0x00);
  der[position] = count;
  return der;
}

TEST_F(ECDSATest, KeysFromAsn1NeedAKnownCurveAndWholeBytes) {
  OpenSslKey openssl = MakeOpenSslKey(Curves()[5]);
  Bytes spki = openssl.publicDer;
  Bytes privateKey = openssl.privateDer;
  Key key;
  // WithUnusedBits changes a copy, so the length of spki still matches. A count of 1 makes the key
  // not a whole number of bytes, and it must be refused.
  EXPECT_FALSE(ECDSA_SetPublicKeyFromASN1(key, WithUnusedBits(spki, 65, 1).data(), Size(spki)));
  Bytes sec1 = privateKey;
  // This relies on the ECPrivateKey likewise ending in the 65-byte point, which the EXPECT inside
  // the helper checks.
  EXPECT_FALSE(ECDSA_SetPrivateKeyFromASN1(key, WithUnusedBits(sec1, 65, 2).data(), Size(sec1)));
  // The unmodified SubjectPublicKeyInfo still loads, so the refusals above came from the
  // unused-bits count alone.
  EXPECT_TRUE(ECDSA_SetPublicKeyFromASN1(key, spki.data(), Size(spki)));

  // A curve outside the eight: prime239v1.
  TestTempDir directory;
  // The openssl tool makes a key on prime239v1, so that both loaders see a well-formed DER naming
  // a curve they do not support.
  ASSERT_TRUE(Shell("cd '" + directory.path() +
                    "' && openssl ecparam -name prime239v1 -genkey -noout -outform DER -out key.der && "
                    "openssl ec -inform DER -in key.der -pubout -outform DER -out spki.der 2>/dev/null"));
  Bytes otherSpki = ReadFile(directory.File("spki.der")), otherKey = ReadFile(directory.File("key.der"));
  EXPECT_FALSE(ECDSA_SetPublicKeyFromASN1(key, otherSpki.data(), Size(otherSpki)));
  EXPECT_FALSE(ECDSA_SetPrivateKeyFromASN1(key, otherKey.data(), Size(otherKey)));
}

TEST_F(ECDSATest, PublicKeyLoadsClearTheFlagAndResetEmpties) {
  OpenSslKey openssl = MakeOpenSslKey(Curves()[6]);
  Bytes privateKey = openssl.privateDer;
  Bytes spki = openssl.publicDer;
  Key key;
  ASSERT_TRUE(ECDSA_SetPrivateKeyFromASN1(key, privateKey.data(), Size(privateKey)));
  ASSERT_TRUE(ECDSA_HasPrivateKey(key));
  // The point of the SubjectPublicKeyInfo, from its last 97 bytes.
  Bytes point(spki.end() - 97, spki.end());
  ASSERT_TRUE(ECDSA_SetPublicKey(key, point.data(), Size(point)));
  EXPECT_FALSE(ECDSA_HasPrivateKey(key));
  // The scalar stays: the key still signs.
  Bytes digest = Digest("SHA-384", FromText("flag"));
  // Signing still works after the flag is cleared, because the scalar itself stays in the key.
  EXPECT_TRUE(key.Verify(digest, key.Sign(digest)));
  ASSERT_TRUE(ECDSA_SetPrivateKeyFromASN1(key, privateKey.data(), Size(privateKey)));
  // Loading a SubjectPublicKeyInfo clears the flag just as loading a raw point does.
  EXPECT_TRUE(ECDSA_SetPublicKeyFromASN1(key, spki.data(), Size(spki)));
  EXPECT_FALSE(ECDSA_HasPrivateKey(key));

  ASSERT_TRUE(ECDSA_Reset(key));
  EC* curve = nullptr;
  ECDSA_GetECHandle(key, &curve);
  EXPECT_STREQ(EC_GetCurveName(curve), "");
  EXPECT_TRUE(BigInt_IsZero(EC_GetN(curve)));
  // After the reset the key has no curve, so even a valid point cannot be loaded.
  EXPECT_FALSE(ECDSA_SetPublicKey(key, point.data(), Size(point)));
}

TEST_F(ECDSATest, EncryptionIsNotSupported) {
  Key key("1.2.840.10045.3.1.7");
  uint8_t output[64];
  // length starts at 99 so that the check below shows the call zeroed it.
  int32_t length = 99;
  EXPECT_FALSE(ECDSA_PublicKeyEncrypt(key, "abc", 3, output, sizeof(output), &length));
  EXPECT_EQ(length, 0);
  // The interface table's Verify entry must be this very function.
  EXPECT_EQ(ECDSA_INTERFACE.Verify, &ECDSA_Verify);
  EXPECT_STREQ(ECDSA_INTERFACE.Name, "ECDSA");
}

// The fixed nonce is for tests alone: the library only refers to it weakly and never defines it,
// so a shipped program, which does not link the test hook, draws every nonce at random.
TEST_F(ECDSATest, LibraryDoesNotDefineTheFixedNonce) {
  TestTempDir directory;
  // In nm's listing a lowercase w marks a weak symbol with no definition, so every line that names
  // the hook must carry it, and at least one such line must exist.
  std::string library = std::string(TARNWELL_BINARY_DIR) + "/crypto/libcrypto.a";
  ASSERT_TRUE(Shell("nm '" + library + "' > '" + directory.File("symbols.txt") + "' 2>/dev/null"));
  std::ifstream input(directory.File("symbols.txt"));
  std::string line;
  int references = 0;
  while (std::getline(input, line)) {
    if (line.find("GlobalRandomNumberForTest") == std::string::npos) continue;
    references++;
    EXPECT_NE(line.find(" w "), std::string::npos) << line;
  }
  EXPECT_GT(references, 0);
}

// ---- misuse --------------------------------------------------------------------------------------

class ECDSADeathTest : public ECDSATest {};

TEST_F(ECDSADeathTest, MisuseAborts) {
  Bytes digest(32, 1);
  uint8_t output[kECDSAMaximumSignatureSize];
  int32_t length = 0;
  Key key("1.2.840.10045.3.1.7");
  Bytes privateKey = EcPrivateKey(digest);
  // The 32 bytes of value 1 serve both as the digest and as the scalar of the key.
  ASSERT_TRUE(ECDSA_SetPrivateKey(key, privateKey.data(), Size(privateKey)));
  // P-256: the longest signature is 2 + 2 * 32 + 6 = 72 bytes.
  EXPECT_DEATH(ECDSA_Sign(key, digest.data(), 32, output, 71, &length),
               "Assertion failed \\(MaxSignatureSize >= Length \\+ 2\\) Signature buffer is too small");
  // 72 bytes, exactly the longest P-256 signature, must be enough for signing to succeed.
  EXPECT_TRUE(ECDSA_Sign(key, digest.data(), 32, output, 72, &length));
  // A null output-length pointer must abort and not be written through.
  EXPECT_DEATH(ECDSA_Sign(key, digest.data(), 32, output, sizeof(output), nullptr), "Pointer is NULL");
  Number number;
  // A Number's handle passed as a key must be caught by the class check.
  EXPECT_DEATH(ECDSA_HasPrivateKey(number.get()), "Class mismatch pointer");
  // A key whose curve was never set reduces modulo a zero order.
  Key empty;
  // The 8 bytes of the output buffer are passed as a signature; the abort comes from the empty
  // curve's zero order, as the comment above says.
  EXPECT_DEATH(ECDSA_Verify(empty, digest.data(), 32, output, 8, 0), "Modulo must not be zero!");
}

}  // namespace
