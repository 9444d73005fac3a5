// Tests of the elliptic curves: the eight parameter sets against OpenSSL's built-in curves, SEC 1
// point encodings (uncompressed and compressed, on every curve), validation against the NIST PKV
// vectors and the edge cases (off the curve, at infinity, coordinates 0 or p), and addition and
// multiplication against the NIST key-pair vectors and keys that OpenSSL generates.
#include "crypto/ec.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "tests/core/test-support.h"
#include "tests/crypto/asym-test-support.h"

namespace {

using namespace asymtest;

// A curve loaded for the length of a test.
class Curve {
 public:
  // EC_Create runs whatever the identifier, so the destructor always has a handle to delete.
  // loaded_ only records whether EC_InitParams accepted the identifier, and each test asserts it
  // before relying on the parameters.
  explicit Curve(const char* identifier) {
    EC_Create(&curve_);
    loaded_ = EC_InitParams(curve_, identifier);
  }
  ~Curve() { EC_Delete(&curve_); }
  // Copying is deleted so that two wrappers can never both call EC_Delete on the same handle.
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
  EC* get() const { return curve_; }
  // The implicit conversion lets a Curve be passed straight to every EC_* and ECPoint_* call that
  // takes an EC*.
  operator EC*() const { return curve_; }
  bool loaded() const { return loaded_; }
  // This is the width of every fixed-size coordinate in the encodings below: 32 bytes for a
  // 256-bit p, and 66 for the 521-bit p, because 521 bits round up to 66 whole bytes.
  int32_t FieldBytes() const { return BigInt_ByteCount(EC_GetP(curve_)); }

 private:
  EC* curve_ = nullptr;
  bool loaded_ = false;
};

// Owns one ECPoint for the length of a test. ECPoint_Init in the constructor pairs with
// ECPoint_Release in the destructor, and copying is deleted so that a point is released once.
class Point {
 public:
  Point() { ECPoint_Init(&point_); }
  // Delegating to the default constructor initialises point_ before Set writes into it.
  Point(const char* xHex, const char* yHex) : Point() { Set(BytesOfHex(xHex), BytesOfHex(yHex)); }
  ~Point() { ECPoint_Release(&point_); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ECPoint* get() { return &point_; }
  operator ECPoint*() { return &point_; }
  // Imports both big-endian coordinates and clears Infinity, with no check that the point lies on
  // any curve. The tests depend on this to build points that the code under test must refuse.
  void Set(const Bytes& x, const Bytes& y) {
    BigInt_ImportBinary(&point_.X, x.data(), Size(x));
    BigInt_ImportBinary(&point_.Y, y.data(), Size(y));
    point_.Infinity = false;
  }
  // Copies both coordinates and the Infinity flag, so a test can start from a curve's G and then
  // damage exactly one field of it.
  void CopyFrom(const ECPoint* other) {
    BigInt_Copy(&point_.X, &other->X);
    BigInt_Copy(&point_.Y, &other->Y);
    point_.Infinity = other->Infinity;
  }

 private:
  ECPoint point_;
};

// Left-pads the number with zero bytes to exactly size bytes; for example, a 31-byte x on a
// 32-byte field gets one leading 00. A failed export is reported through EXPECT_TRUE, and the
// buffer is still returned so that the test goes on.
Bytes Fixed(const BigInt* number, int32_t size) {
  Bytes bytes(size);
  EXPECT_TRUE(BigInt_ExportBinaryFixedSize(number, bytes.data(), size));
  return bytes;
}

// SEC 1 uncompressed form, 0x04 then X then Y, each padded to the field width: 1 + 2 * 32 = 65
// bytes on a 32-byte field.
Bytes Uncompressed(const Curve& curve, const ECPoint* point) {
  Bytes encoded = {0x04};
  for (const BigInt* coordinate : {&point->X, &point->Y}) {
    Bytes bytes = Fixed(coordinate, curve.FieldBytes());
    encoded.insert(encoded.end(), bytes.begin(), bytes.end());
  }
  return encoded;
}

// SEC 1 compressed form: the prefix carries y's parity (0x02 for even y, 0x03 for odd y), followed
// by X alone, for 33 bytes on a 32-byte field.
Bytes Compressed(const Curve& curve, const ECPoint* point) {
  Bytes encoded = {static_cast<uint8_t>(BigInt_IsBitSet(&point->Y, 0) ? 0x03 : 0x02)};
  Bytes x = Fixed(&point->X, curve.FieldBytes());
  encoded.insert(encoded.end(), x.begin(), x.end());
  return encoded;
}

// -P = (x, p - y).
void Negate(const Curve& curve, const ECPoint* point, ECPoint* out) {
  BigInt_Copy(&out->X, &point->X);
  // For y in 1..p-1 the result p - y stays in the same range. Infinity is set false explicitly
  // because out may be a reused point that still carries the flag.
  BigInt_Subtract(&out->Y, EC_GetP(curve), &point->Y);
  out->Infinity = false;
}

// Compares the BIGNUM magnitude inside our BigInt with OpenSSL's number; BN_cmp returns 0 only
// when the two values are equal.
bool SameNumber(const BigInt* ours, const BIGNUM* theirs) { return BN_cmp(ours->Magnitude, theirs) == 0; }

// TestCore_Init runs before every test of this fixture and of the death-test fixture derived from
// it.
class ECTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// ---- parameters ------------------------------------------------------------------------------------

TEST_F(ECTest, ParametersAreOpenSslsNamedCurves) {
  // Each of the curves is loaded by identifier and compared field by field with OpenSSL's built-in
  // group for the same nid: p, a, b, the affine generator and the order.
  for (const CurveCase& c : Curves()) {
    SCOPED_TRACE(c.opensslName);
    Curve curve(c.identifier);
    ASSERT_TRUE(curve.loaded());
    // The name that EC_GetCurveName reports is the identifier string itself, not a common name.
    EXPECT_STREQ(EC_GetCurveName(curve), c.identifier);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(c.nid), EC_GROUP_free);
    ASSERT_NE(group, nullptr);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    // Passing a null BN_CTX lets OpenSSL allocate a temporary context of its own.
    ASSERT_EQ(EC_GROUP_get_curve(group.get(), p, a, b, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x, y, nullptr), 1);
    EXPECT_TRUE(SameNumber(EC_GetP(curve), p));
    EXPECT_TRUE(SameNumber(EC_GetA(curve), a));
    EXPECT_TRUE(SameNumber(EC_GetB(curve), b));
    EXPECT_TRUE(SameNumber(&EC_GetG(curve)->X, x));
    EXPECT_TRUE(SameNumber(&EC_GetG(curve)->Y, y));
    EXPECT_FALSE(EC_GetG(curve)->Infinity);
    EXPECT_TRUE(SameNumber(EC_GetN(curve), EC_GROUP_get0_order(group.get())));
    for (BIGNUM* number : {p, a, b, x, y}) BN_free(number);
  }
}

// nameAfter is what EC_GetCurveName reads once the load has been refused, which need not be the
// empty string.
struct IdentifierCase {
  const char* label;
  const char* identifier;
  const char* nameAfter;
};

TEST_F(ECTest, InitParamsRefusesEverythingElse) {
  // The last two cases show that the stored name is kept to 23 characters even on refusal: the
  // 24-character "1.2.840.10045.3.1.700000" is read back as "1.2.840.10045.3.1.70000". The empty
  // case leaves an empty name.
  const IdentifierCase cases[] = {
      {"empty", "", ""},
      {"the key algorithm, not a curve", "1.2.840.10045.2.1", "1.2.840.10045.2.1"},
      {"trailing space", "1.2.840.10045.3.1.7 ", "1.2.840.10045.3.1.7 "},
      {"leading space", " 1.3.132.0.34", " 1.3.132.0.34"},
      {"a curve's common name", "P-256", "P-256"},
      {"one arc more", "1.3.132.0.35.1", "1.3.132.0.35.1"},
      {"prime239v1, not built in", "1.2.840.10045.3.1.4", "1.2.840.10045.3.1.4"},
      {"23 characters", "1.2.840.10045.3.1.70000", "1.2.840.10045.3.1.70000"},
      {"24 characters, cut in the name", "1.2.840.10045.3.1.700000", "1.2.840.10045.3.1.70000"},
  };
  for (const IdentifierCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh, successfully loaded curve, so the refusal of one case cannot
    // leak into the next.
    Curve curve("1.2.840.10045.3.1.7");
    ASSERT_TRUE(curve.loaded());
    Number p256;
    // A snapshot of p taken before the refused load, to prove afterwards that the parameters were
    // not touched.
    BigInt_Copy(p256, EC_GetP(curve));
    EXPECT_FALSE(EC_InitParams(curve, c.identifier));
    // The name is overwritten even though EC_InitParams returned false, while p, a, b and G keep
    // their earlier values.
    EXPECT_STREQ(EC_GetCurveName(curve), c.nameAfter);
    // The parameters loaded before stay as they were.
    EXPECT_TRUE(BigInt_Equal(EC_GetP(curve), p256));
    // G still validating shows that a, b and p are still consistent with each other, and not just
    // p on its own.
    EXPECT_TRUE(EC_ValidatePoint(curve, EC_GetG(curve)));
  }
}

TEST_F(ECTest, LoadingAnotherCurveOverwritesAndResetEmpties) {
  Curve curve("1.3.132.0.31");
  ASSERT_TRUE(EC_InitParams(curve, "1.3.132.0.35"));
  // 521 bits proves that the second load replaced the first curve's parameters instead of leaving
  // them in place.
  EXPECT_EQ(BigInt_BitCount(EC_GetP(curve)), 521);
  EXPECT_TRUE(EC_ValidatePoint(curve, EC_GetG(curve)));
  Point g;
  // G is copied before the reset because the curve's own G reads zero afterwards, as the checks
  // below show.
  g.CopyFrom(EC_GetG(curve));
  ASSERT_TRUE(EC_Reset(curve));
  EXPECT_STREQ(EC_GetCurveName(curve), "");
  for (const BigInt* number : {EC_GetP(curve), EC_GetA(curve), EC_GetB(curve), EC_GetN(curve)}) {
    EXPECT_TRUE(BigInt_IsZero(number));
  }
  EXPECT_TRUE(BigInt_IsZero(&EC_GetG(curve)->X));
  // After the reset G is the all-zero affine point, not the point at infinity.
  EXPECT_FALSE(EC_GetG(curve)->Infinity);
  // Nothing validates on an empty curve, and nothing is computed on it.
  EXPECT_FALSE(EC_ValidatePoint(curve, g));
  Point result;
  EXPECT_FALSE(EC_PointAdd(curve, result, g, g));
  Number two("02");
  // Multiplication by 2 on the emptied curve must fail just as addition does.
  EXPECT_FALSE(EC_PointMultiply(curve, result, g, two));
}

// ---- encodings -------------------------------------------------------------------------------------

TEST_F(ECTest, GeneratorsImportInBothForms) {
  for (const CurveCase& c : Curves()) {
    SCOPED_TRACE(c.opensslName);
    Curve curve(c.identifier);
    // The point returned is the curve's own G; it is only read here, never modified.
    const ECPoint* g = EC_GetG(curve);
    Point imported;
    Bytes uncompressed = Uncompressed(curve, g);
    ASSERT_TRUE(ECPoint_ImportBinary(imported, curve, uncompressed.data(), Size(uncompressed)));
    EXPECT_TRUE(ECPoint_Equal(imported, g));
    Bytes damaged = uncompressed;
    // Flipping y's lowest bit changes y by one, which moves the point off the curve, so the import
    // has to refuse it.
    damaged.back() ^= 0x01;
    EXPECT_FALSE(ECPoint_ImportBinary(imported, curve, damaged.data(), Size(damaged)));

    Bytes compressed = Compressed(curve, g);
    Point decompressed;
    ASSERT_TRUE(ECPoint_ImportBinary(decompressed, curve, compressed.data(), Size(compressed)));
    EXPECT_TRUE(ECPoint_Equal(decompressed, g));
    // The other parity prefix names -G.
    compressed[0] ^= 0x01;
    Point negative, expected;
    ASSERT_TRUE(ECPoint_ImportBinary(negative, curve, compressed.data(), Size(compressed)));
    // The expected point -G is built independently as (x, p - y) to compare with what the flipped
    // prefix decodes to.
    Negate(curve, g, expected);
    EXPECT_TRUE(ECPoint_Equal(negative, expected));
  }
}

TEST_F(ECTest, CompressedPointsDecodeAsOpenSslEncodedThem) {
  // Maps the CURVE text of each record to an identifier; .at throws on any curve name the file
  // should not contain.
  const std::map<std::string, const char*> identifiers = {{"SECP256R1", "1.2.840.10045.3.1.7"},
                                                          {"SECP256K1", "1.3.132.0.10"}};
  auto records = ReadCavp(kAsymmetricRoot / "EC" / "compressed_points.txt", "COUNT");
  // The file must hold exactly four records, so a parser that silently drops records is caught.
  ASSERT_EQ(records.size(), 4u);
  for (const CavpRecord& record : records) {
    SCOPED_TRACE(record.line);
    Curve curve(identifiers.at(record.Text("CURVE")));
    Bytes encoded = record.Get("POINT");
    Point point, expected;
    // The expected coordinates come straight from the file, independently of the decoder under
    // test.
    expected.Set(record.Get("X"), record.Get("Y"));
    ASSERT_TRUE(ECPoint_ImportBinary(point, curve, encoded.data(), Size(encoded)));
    EXPECT_TRUE(ECPoint_Equal(point, expected));
  }
}

struct EncodingCase {
  const char* label;
  std::string hex;
};

TEST_F(ECTest, MalformedEncodingsAreRefused) {
  Curve curve("1.2.840.10045.3.1.7");
  Bytes g = Uncompressed(curve, EC_GetG(curve));
  std::string gHex = ToHex(g);
  // The hex of G's encoding is 130 characters: "04", then 64 for x, then 64 for y, so x starts at
  // offset 2 and y at offset 66.
  std::string xHex = gHex.substr(2, 64), yHex = gHex.substr(66, 64);
  // p as exactly 64 hex digits, ready to be spliced in as an out-of-range coordinate.
  std::string pHex = Number(Fixed(EC_GetP(curve), 32)).Hex();
  std::string zero(64, '0');
  // Covers wrong lengths (64 and 66 bytes instead of 65), prefixes other than 02, 03 and 04
  // (including the hybrid forms 06 and 07), and coordinates equal to 0 or p in both forms.
  const EncodingCase cases[] = {
      {"two bytes", "0400"},
      {"uncompressed of even length", gHex.substr(0, gHex.size() - 2)},
      {"uncompressed with one byte more", gHex + "00"},
      {"first byte 0x05", "05" + gHex.substr(2)},
      {"first byte 0x00", "00" + gHex.substr(2)},
      {"hybrid form 0x06", "06" + gHex.substr(2)},
      {"hybrid form 0x07", "07" + gHex.substr(2)},
      {"x is 0", "04" + zero + yHex},
      {"y is 0", "04" + xHex + zero},
      {"x is p", "04" + pHex + yHex},
      {"y is p", "04" + xHex + pHex},
      {"compressed x is p", "02" + pHex},
      {"compressed x is 0", "03" + zero},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = BytesOfHex(c.hex);
    Point point;
    EXPECT_FALSE(ECPoint_ImportBinary(point, curve, bytes.data(), Size(bytes)));
  }
  Point point;
  // A valid buffer passed with length 0 must be refused without reading it.
  EXPECT_FALSE(ECPoint_ImportBinary(point, curve, g.data(), 0));
}

TEST_F(ECTest, CompressedXWithoutSquareRootIsRefusedOnEveryCurve) {
  for (const CurveCase& c : Curves()) {
    SCOPED_TRACE(c.opensslName);
    Curve curve(c.identifier);
    // About half of all x have no point: walk x = 1, 2, ... until x^3 + ax + b is a non-residue
    // (OpenSSL's Legendre symbol decides, independently of the code under test).
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    BIGNUM* w = BN_new();
    int found = 0;
    // rhs is built in Horner form, ((x^2 + a) * x + b) mod p, which equals x^3 + ax + b. A
    // Kronecker symbol of -1 means that no y exists. The bound of 64 keeps found small enough to
    // fit the single last byte.
    for (int x = 1; x < 64 && found == 0; x++) {
      BN_set_word(w, static_cast<BN_ULONG>(x));
      BIGNUM* rhs = BN_new();
      BN_mod_sqr(rhs, w, EC_GetP(curve)->Magnitude, context.get());
      BN_mod_add(rhs, rhs, EC_GetA(curve)->Magnitude, EC_GetP(curve)->Magnitude, context.get());
      BN_mod_mul(rhs, rhs, w, EC_GetP(curve)->Magnitude, context.get());
      BN_mod_add(rhs, rhs, EC_GetB(curve)->Magnitude, EC_GetP(curve)->Magnitude, context.get());
      if (BN_kronecker(rhs, EC_GetP(curve)->Magnitude, context.get()) == -1) found = x;
      BN_free(rhs);
    }
    BN_free(w);
    ASSERT_NE(found, 0);
    // All zero bytes except the last one, which makes x equal to found in big-endian order. For
    // example, found = 5 on a 32-byte field gives 02, then 31 zero bytes, then 05.
    Bytes encoded(1 + curve.FieldBytes(), 0);
    encoded[0] = 0x02;
    encoded.back() = static_cast<uint8_t>(found);
    Point point;
    EXPECT_FALSE(ECPoint_ImportBinary(point, curve, encoded.data(), Size(encoded)));
    encoded[0] = 0x03;
    // Both parities must be refused, because when no square root exists there is no y of either
    // parity.
    EXPECT_FALSE(ECPoint_ImportBinary(point, curve, encoded.data(), Size(encoded)));
  }
}

// ---- validation ------------------------------------------------------------------------------------

TEST_F(ECTest, ValidationEdgeCases) {
  for (const CurveCase& c : Curves()) {
    SCOPED_TRACE(c.opensslName);
    Curve curve(c.identifier);
    const ECPoint* g = EC_GetG(curve);
    // G validating first makes each later refusal due only to the single field changed after it.
    EXPECT_TRUE(EC_ValidatePoint(curve, g));
    Point point;
    // The point at infinity is not a public key.
    point.CopyFrom(g);
    // The coordinates are still G's, so only the flag can cause the refusal.
    point.get()->Infinity = true;
    EXPECT_FALSE(EC_ValidatePoint(curve, point));
    // Off the curve: y + 1.
    point.CopyFrom(g);
    Number one("01");
    // y + 1 with x unchanged cannot satisfy the curve equation for the same x.
    BigInt_Add(&point.get()->Y, &point.get()->Y, one);
    EXPECT_FALSE(EC_ValidatePoint(curve, point));
    // Coordinates 0 and p, and x + p (the same residue, out of range).
    for (int coordinate = 0; coordinate < 2; coordinate++) {
      point.CopyFrom(g);
      // Pass 0 damages X and pass 1 damages Y; the other coordinate stays G's.
      BigInt* target = coordinate == 0 ? &point.get()->X : &point.get()->Y;
      BigInt_Reset(target);
      EXPECT_FALSE(EC_ValidatePoint(curve, point));
      BigInt_Copy(target, EC_GetP(curve));
      EXPECT_FALSE(EC_ValidatePoint(curve, point));
      // The point is copied from G again because target was left holding p by the step before.
      point.CopyFrom(g);
      target = coordinate == 0 ? &point.get()->X : &point.get()->Y;
      // x + p (or y + p) is congruent to the original coordinate modulo p, so only a range check
      // can refuse it.
      BigInt_Add(target, target, EC_GetP(curve));
      EXPECT_FALSE(EC_ValidatePoint(curve, point));
    }
    // A negative coordinate.
    point.CopyFrom(g);
    // -y is a different residue from y, and it lies outside the range of valid coordinates.
    BigInt_Negate(&point.get()->Y);
    EXPECT_FALSE(EC_ValidatePoint(curve, point));
  }
}

TEST_F(ECTest, PublicKeyValidationVectors) {
  // Records are split on "Qx", the first field of each PKV entry.
  auto records = ReadCavp(kAsymmetricRoot / "ECDSA" / "FIPS_186-3" / "PKV.rsp", "Qx");
  int checked = 0, passing = 0;
  for (const CavpRecord& record : records) {
    const CurveCase* c = CurveByNistName(record.section);
    if (c == nullptr) continue;  // binary curves
    SCOPED_TRACE(record.line);
    Curve curve(c->identifier);
    Point q;
    q.Set(record.Get("Qx"), record.Get("Qy"));
    // The Result text is streamed on failure, so the vector's own verdict shows next to the
    // mismatch.
    EXPECT_EQ(EC_ValidatePoint(curve, q), record.Passes()) << record.Text("Result");
    // The same through the encoding, which validates too (coordinates cut or padded to the field).
    Bytes x = record.Get("Qx"), y = record.Get("Qy");
    // Uncompressed writes each coordinate at exactly FieldBytes, so vectors whose raw coordinates
    // are wider than the field cannot be encoded and are checked only directly.
    if (Size(x) <= curve.FieldBytes() && Size(y) <= curve.FieldBytes()) {
      Bytes encoded = Uncompressed(curve, q);
      Point imported;
      EXPECT_EQ(ECPoint_ImportBinary(imported, curve, encoded.data(), Size(encoded)), record.Passes());
    }
    checked++;
    passing += record.Passes() ? 1 : 0;
  }
  // 60 prime-curve vectors, 20 of them valid; a changed count means that the reader or the file
  // differs.
  EXPECT_EQ(checked, 60);
  EXPECT_EQ(passing, 20);
}

// ---- arithmetic ------------------------------------------------------------------------------------

TEST_F(ECTest, GroupLawEdgeCases) {
  for (const CurveCase& c : Curves()) {
    SCOPED_TRACE(c.opensslName);
    Curve curve(c.identifier);
    const ECPoint* g = EC_GetG(curve);
    const BigInt* n = EC_GetN(curve);
    // The default-constructed Number serves as the scalar zero.
    Number one("01"), two("02"), three("03"), zero;
    Point result, other, minusG, infinity;
    Negate(curve, g, minusG);
    // Only the flag is set; the coordinates keep whatever ECPoint_Init left, and the arithmetic
    // must ignore them.
    infinity.get()->Infinity = true;

    // n is the group order, so n * G is the point at infinity.
    ASSERT_TRUE(EC_PointMultiply(curve, result, g, n));
    EXPECT_TRUE(result.get()->Infinity) << "n * G";
    Number nMinusOne, nPlusOne;
    // n - 1 and n + 1 check that scalars wrap modulo n: (n - 1)G = -G and (n + 1)G = G.
    BigInt_Subtract(nMinusOne, n, one);
    BigInt_Add(nPlusOne, n, one);
    ASSERT_TRUE(EC_PointMultiply(curve, result, g, nMinusOne));
    EXPECT_TRUE(ECPoint_Equal(result, minusG)) << "(n - 1) * G";
    ASSERT_TRUE(EC_PointMultiply(curve, result, g, nPlusOne));
    EXPECT_TRUE(ECPoint_Equal(result, g)) << "(n + 1) * G";
    ASSERT_TRUE(EC_PointMultiply(curve, result, g, one));
    EXPECT_TRUE(ECPoint_Equal(result, g));
    ASSERT_TRUE(EC_PointMultiply(curve, result, g, zero));
    EXPECT_TRUE(result.get()->Infinity) << "0 * G";
    ASSERT_TRUE(EC_PointMultiply(curve, result, infinity, three));
    EXPECT_TRUE(result.get()->Infinity) << "3 * O";

    // 2G by multiplication and by addition (doubling) agree; 3G = 2G + G = G + 2G.
    Point doubled, added, tripled;
    ASSERT_TRUE(EC_PointMultiply(curve, doubled, g, two));
    ASSERT_TRUE(EC_PointAdd(curve, added, g, g));
    EXPECT_TRUE(ECPoint_Equal(doubled, added));
    // The doubled point must also lie on the curve, not merely agree with the other route.
    EXPECT_TRUE(EC_ValidatePoint(curve, doubled));
    ASSERT_TRUE(EC_PointMultiply(curve, tripled, g, three));
    ASSERT_TRUE(EC_PointAdd(curve, result, doubled, g));
    EXPECT_TRUE(ECPoint_Equal(result, tripled));
    ASSERT_TRUE(EC_PointAdd(curve, result, g, doubled));
    EXPECT_TRUE(ECPoint_Equal(result, tripled));

    // P + (-P) = O; P + O = P; O + P = P; O + O = O.
    ASSERT_TRUE(EC_PointAdd(curve, result, g, minusG));
    EXPECT_TRUE(result.get()->Infinity);
    ASSERT_TRUE(EC_PointAdd(curve, result, g, infinity));
    EXPECT_TRUE(ECPoint_Equal(result, g));
    ASSERT_TRUE(EC_PointAdd(curve, result, infinity, g));
    EXPECT_TRUE(ECPoint_Equal(result, g));
    ASSERT_TRUE(EC_PointAdd(curve, result, infinity, infinity));
    EXPECT_TRUE(result.get()->Infinity);

    // Multiplying a point other than G: 3 * (2G) = 6G = 2 * (3G).
    Point six, sixAgain;
    ASSERT_TRUE(EC_PointMultiply(curve, six, doubled, three));
    ASSERT_TRUE(EC_PointMultiply(curve, sixAgain, tripled, two));
    EXPECT_TRUE(ECPoint_Equal(six, sixAgain));
    // 6G differing from 3G guards against a multiply that ignores its scalar and returns the same
    // point every time.
    EXPECT_FALSE(ECPoint_Equal(six, tripled));
  }
}

TEST_F(ECTest, PointsOffTheCurveTakeNoPartInArithmetic) {
  Curve curve("1.2.840.10045.3.1.7");
  const ECPoint* g = EC_GetG(curve);
  Point offCurve, result, untouched;
  offCurve.CopyFrom(g);
  Number one("01"), five("05");
  // G with y + 1 is off the curve but has an ordinary x.
  BigInt_Add(&offCurve.get()->Y, &offCurve.get()->Y, one);
  ASSERT_TRUE(EC_PointMultiply(curve, result, g, five));
  // A snapshot of 5G: each refused operation below must leave result exactly as it was.
  untouched.CopyFrom(result);
  EXPECT_FALSE(EC_PointAdd(curve, result, g, offCurve));
  EXPECT_FALSE(EC_PointAdd(curve, result, offCurve, g));
  EXPECT_FALSE(EC_PointMultiply(curve, result, offCurve, five));
  EXPECT_TRUE(ECPoint_Equal(result, untouched));
  // A point flagged as O is O, whatever its coordinates say.
  offCurve.get()->Infinity = true;
  // Because the flag is set, the operation is G + O, which must succeed and give G even though the
  // stored coordinates are off the curve.
  ASSERT_TRUE(EC_PointAdd(curve, result, g, offCurve));
  EXPECT_TRUE(ECPoint_Equal(result, g));
}

TEST_F(ECTest, ResultMayBeAnOperand) {
  Curve curve("1.3.132.0.34");
  Point point, expected;
  point.CopyFrom(EC_GetG(curve));
  Number two("02"), four("04");
  ASSERT_TRUE(EC_PointMultiply(curve, expected, EC_GetG(curve), four));
  // The output aliases both inputs, giving G + G = 2G. The multiply then aliases its input, giving
  // 2 * 2G = 4G, which must equal 4G computed into a separate point.
  ASSERT_TRUE(EC_PointAdd(curve, point, point, point));
  ASSERT_TRUE(EC_PointMultiply(curve, point, point, two));
  EXPECT_TRUE(ECPoint_Equal(point, expected));
}

// rfind with a start position of 0 only tests for a prefix: sections whose heading starts with
// "B." are excluded from the key-pair records.
bool IsKeyPairSection(const std::string& heading) { return heading.rfind("B.", 0) != 0; }

TEST_F(ECTest, NistKeyPairsAreScalarTimesGenerator) {
  // Records are split on "d", and the predicate filters the sections before any record is built.
  auto records = ReadCavp(kAsymmetricRoot / "ECDSA" / "FIPS_186-3" / "KeyPair.rsp", "d", {}, IsKeyPairSection);
  int checked = 0;
  for (const CavpRecord& record : records) {
    const CurveCase* c = CurveByNistName(record.section);
    if (c == nullptr) continue;
    SCOPED_TRACE(record.line);
    Curve curve(c->identifier);
    Number d(record.Get("d"));
    Point q, expected;
    expected.Set(record.Get("Qx"), record.Get("Qy"));
    ASSERT_TRUE(EC_PointMultiply(curve, q, EC_GetG(curve), d));
    EXPECT_TRUE(ECPoint_Equal(q, expected));
    checked++;
  }
  // 50 prime-curve key pairs must be checked; a smaller count would mean that sections were
  // skipped.
  EXPECT_EQ(checked, 50);
}

TEST_F(ECTest, SecondKoblitzVectorsAreScalarTimesGenerator) {
  auto records = ReadCavp(kAsymmetricRoot / "ECDSA" / "SECP256K1" / "SigGen.txt", "Msg");
  ASSERT_FALSE(records.empty());
  Curve curve("1.3.132.0.10");
  // Only every 25th record (0, 25, 50, ...) is checked, which still spans the whole file.
  for (size_t index = 0; index < records.size(); index += 25) {
    const CavpRecord& record = records[index];
    SCOPED_TRACE(record.line);
    Number d(record.Get("d"));
    Point q, expected;
    expected.Set(record.Get("Qx"), record.Get("Qy"));
    ASSERT_TRUE(EC_PointMultiply(curve, q, EC_GetG(curve), d));
    EXPECT_TRUE(ECPoint_Equal(q, expected));
  }
}

// OpenSSL's key generation is the reference for the curves without published key pairs.
TEST_F(ECTest, OpenSslKeyPairsOnEveryCurve) {
  for (const CurveCase& c : Curves()) {
    SCOPED_TRACE(c.opensslName);
    Curve curve(c.identifier);
    // Three fresh OpenSSL keys per curve, so a single lucky scalar cannot pass the test.
    for (int round = 0; round < 3; round++) {
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.opensslName),
                                                              EVP_PKEY_free);
      ASSERT_NE(key, nullptr);
      BIGNUM* secret = nullptr;
      ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &secret), 1);
      // 1 + 2 * 66 = 133 bytes is the uncompressed size for the widest 66-byte field, so it holds
      // the public point of every curve.
      Bytes encoded(1 + 2 * 66);
      size_t length = 0;
      ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(),
                                                &length),
                1);
      // The buffer is trimmed to the encoding's real length, for example 65 bytes on a 32-byte
      // field, before it is decoded.
      encoded.resize(length);
      Number d;
      // The secret is copied into the Number's own BIGNUM; BN_clear_free then wipes and frees
      // OpenSSL's copy.
      BN_copy(d.get()->Magnitude, secret);
      BN_clear_free(secret);
      Point expected, q, compressedPoint;
      // Decoding OpenSSL's encoding also runs our validation of the point, so expected is known to
      // lie on the curve.
      ASSERT_TRUE(ECPoint_ImportBinary(expected, curve, encoded.data(), Size(encoded)));
      ASSERT_TRUE(EC_PointMultiply(curve, q, EC_GetG(curve), d));
      EXPECT_TRUE(ECPoint_Equal(q, expected));
      // Re-encoding our result in compressed form and decoding it checks decompression on random
      // points of every curve, not only on G.
      Bytes compressed = Compressed(curve, q);
      ASSERT_TRUE(ECPoint_ImportBinary(compressedPoint, curve, compressed.data(), Size(compressed)));
      EXPECT_TRUE(ECPoint_Equal(compressedPoint, q));
    }
  }
}

// ---- misuse ----------------------------------------------------------------------------------------

class ECDeathTest : public ECTest {};

TEST_F(ECDeathTest, MisuseAborts) {
  Point point;
  // A null curve handle must abort with the pointer check instead of being dereferenced.
  EXPECT_DEATH(EC_InitParams(nullptr, "1.3.132.0.34"), "Pointer is NULL");
  Number number;
  // A Number's handle passed where an EC is expected must be caught by the class check.
  EXPECT_DEATH(EC_GetP(reinterpret_cast<EC*>(number.get())), "Class mismatch pointer");
  Curve curve("1.3.132.0.34");
  EXPECT_DEATH(EC_PointAdd(curve, nullptr, point, point), "Pointer is NULL");
  // Decompression on a curve without parameters reduces modulo a zero prime.
  EC* empty = nullptr;
  // EC_Create without EC_InitParams leaves every parameter at zero, including p.
  EC_Create(&empty);
  Bytes compressed = {0x02, 0x01, 0x02, 0x03};
  EXPECT_DEATH(ECPoint_ImportBinary(point, empty, compressed.data(), Size(compressed)), "Modulo must not be zero!");
  EC_Delete(&empty);
}

}  // namespace
