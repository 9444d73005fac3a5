// Tests of big integers: arithmetic against a table computed with Python's integers
// (tests/fixtures/bigint/make-cases.py), byte and hexadecimal forms, signs, the Montgomery and
// binary powers, random draws, the word kernels, and the aborts on misuse.
#include "crypto/bigint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "tests/core/test-support.h"
#include "tests/crypto/bigint-test-hook.h"

namespace {

// A number in test storage, the way the public-key code keeps its temporaries.
class Number {
 public:
  Number() { BigInt_Stack(&value_); }
  // Import failures are recorded as non-fatal expectations that show the offending text, so the
  // test goes on with whatever value the import left.
  explicit Number(const char* hex) : Number() { EXPECT_TRUE(BigInt_ImportHex(&value_, hex)) << hex; }
  // Unstacking releases the magnitude's storage; CreateDeleteAndStackStorage shows it leaves
  // Magnitude null.
  ~Number() { BigInt_Unstack(&value_); }
  // A copy would carry the same Magnitude pointer as the original, and both destructors would
  // unstack it, so copying is forbidden.
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;
  BigInt* get() { return &value_; }
  // The implicit conversion lets a Number be passed straight to any BigInt_* function, including
  // as the result argument.
  operator BigInt*() { return &value_; }

 private:
  BigInt value_;
};

// "0", or the magnitude's export with a '-' in front when negative: the table's form.
std::string Text(BigInt* number) {
  // The buffer holds about 1049 bytes of magnitude as two digits each, plus the terminator, which
  // is enough for every number these tests build.
  char hex[2100];
  // The export writes only the magnitude, in whole bytes and without a sign (HexExport shows
  // "-ABCDEF" exporting "ABCDEF"). The sign is therefore added back from BigInt_GetSign.
  EXPECT_TRUE(BigInt_ExportHex(number, hex, sizeof(hex)));
  // Zero exports as an empty string, but the table writes it as "0".
  if (hex[0] == 0) return "0";
  return (BigInt_GetSign(number) < 0 ? "-" : "") + std::string(hex);
}

std::vector<uint8_t> Bytes(BigInt* number) {
  // The buffer is pre-filled with 0xEE so unwritten bytes stand out. It is then trimmed to the
  // count the export reports, which is 0 for zero or for a failed export.
  std::vector<uint8_t> bytes(1100, 0xEE);
  int32_t written = -1;
  EXPECT_TRUE(BigInt_ExportBinary(number, bytes.data(), static_cast<int32_t>(bytes.size()), &written));
  bytes.resize(written);
  return bytes;
}

// Each pair of hex digits becomes one byte, so "0ABC" gives {0x0A, 0xBC}. A trailing odd digit is
// dropped, so callers pass even-length magnitudes.
std::vector<uint8_t> BytesOfHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t index = 0; index + 1 < hex.size(); index += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(index, 2), nullptr, 16)));
  }
  return bytes;
}

// BigIntDeathTest derives from this class, so the death tests also run TestCore_Init before each
// test.
class BigIntTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// ---- the table of Python results ---------------------------------------------------------------

// Checks a result against the table's text: magnitude by hexadecimal and by bytes, then the sign.
void ExpectValue(BigInt* result, const std::string& expected) {
  // The sign comes from a leading '-', and the magnitude is compared without it.
  bool negative = expected[0] == '-';
  std::string magnitude = negative ? expected.substr(1) : expected;
  // A zero result must be zero by every measure: IsZero, a sign of 0 and an empty byte export,
  // rather than only matching the text "0".
  if (magnitude == "0") {
    EXPECT_TRUE(BigInt_IsZero(result));
    EXPECT_EQ(BigInt_GetSign(result), 0);
    EXPECT_TRUE(Bytes(result).empty());
    return;
  }
  // Text restores the '-', so this compares sign and magnitude together. The table's even digit
  // count matches the export's whole-byte form.
  EXPECT_EQ(Text(result), expected);
  EXPECT_EQ(Bytes(result), BytesOfHex(magnitude));
  // The byte count is half the digit count: "0ABC" has 2 bytes.
  EXPECT_EQ(BigInt_ByteCount(result), static_cast<int32_t>(magnitude.size() / 2));
}

TEST_F(BigIntTest, ArithmeticAgreesWithPython) {
  // Each row is an operation name followed by whitespace-separated hexadecimal operands and
  // expected results. Shift rows are the exception: their counts are decimal.
  std::ifstream table(TARNWELL_FIXTURES_DIR "/bigint/cases.txt");
  ASSERT_TRUE(table.is_open());
  std::string line;
  int32_t rows = 0;
  while (std::getline(table, line)) {
    // Blank lines and lines starting with '#' are comments in the table and are not counted as
    // rows.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string operation;
    std::vector<std::string> values;
    fields >> operation;
    for (std::string field; fields >> field;) values.push_back(field);
    // The trace names the operation and the row index, so a failing expectation can be found in
    // the table.
    SCOPED_TRACE(operation + " row " + std::to_string(rows));
    rows++;
    // The first operand is always a; result starts as a fresh zero.
    Number a(values[0].c_str()), result;
    if (operation == "add" || operation == "sub" || operation == "mul") {
      Number b(values[1].c_str());
      // The three plain binary operations share one row layout: a, b, expected.
      bool done = operation == "add"   ? BigInt_Add(result, a, b)
                  : operation == "sub" ? BigInt_Subtract(result, a, b)
                                       : BigInt_Multiply(result, a, b);
      ASSERT_TRUE(done);
      ExpectValue(result, values[2]);
    } else if (operation == "shl" || operation == "shr") {
      // The shift count is parsed as decimal, unlike the hexadecimal operands.
      int32_t bits = std::stoi(values[1]);
      ASSERT_TRUE(operation == "shl" ? BigInt_ShiftLeft(result, a, bits) : BigInt_ShiftRight(result, a, bits));
      ExpectValue(result, values[2]);
    } else if (operation == "mod") {
      Number m(values[1].c_str());
      ASSERT_TRUE(BigInt_Modulo(result, a, m));
      ExpectValue(result, values[2]);
    } else if (operation == "divmod") {
      // There is no division: the remainder must make a = quotient * m + remainder hold.
      Number m(values[1].c_str()), quotient(values[2].c_str()), product, sum;
      // The second operand is the modulus, the third the quotient Python reported, and the fourth
      // the expected remainder.
      ASSERT_TRUE(BigInt_Modulo(result, a, m));
      ExpectValue(result, values[3]);
      // The quotient is checked indirectly: quotient times m plus the remainder must rebuild a
      // exactly.
      ASSERT_TRUE(BigInt_Multiply(product, quotient, m));
      ASSERT_TRUE(BigInt_Add(sum, product, result));
      EXPECT_TRUE(BigInt_Equal(sum, a));
    } else if (operation == "modmul") {
      // Rows read a, b, m, expected: the reduced product of a and b.
      Number b(values[1].c_str()), m(values[2].c_str());
      ASSERT_TRUE(BigInt_ModuloMultiply(result, a, b, m));
      ExpectValue(result, values[3]);
    } else if (operation == "modsqr") {
      Number m(values[1].c_str());
      ASSERT_TRUE(BigInt_ModuloSquare(result, a, m));
      ExpectValue(result, values[2]);
    } else if (operation == "inv" || operation == "noinv") {
      Number m(values[1].c_str());
      if (operation == "noinv") {
        EXPECT_FALSE(BigInt_ModuloInverse(result, a, m));
        // A noinv row has no value to compare, so the loop moves straight to the next row; it was
        // already counted.
        continue;
      }
      ASSERT_TRUE(BigInt_ModuloInverse(result, a, m));
      ExpectValue(result, values[2]);
    } else if (operation == "pow" || operation == "montpow") {
      Number exponent(values[1].c_str()), m(values[2].c_str());
      if (operation == "pow") {
        ASSERT_TRUE(BigInt_ModuloPower(result, a, exponent, m));
      } else {
        // A fresh context is built for each row's modulus and destroyed before the row's result is
        // checked.
        BigIntMontgomery* context = nullptr;
        ASSERT_TRUE(BigInt_MontgomeryCreate(&context, m));
        ASSERT_TRUE(BigInt_MontgomeryPower(result, a, exponent, context));
        BigInt_MontgomeryDestroy(&context);
      }
      ExpectValue(result, values[3]);
    } else {
      // FAIL returns from the test at once, so one unknown operation stops the rest of the table.
      FAIL() << "unknown operation " << operation;
    }
  }
  // This guards against a truncated or misread table: more than 300 rows, noinv rows included,
  // must have run.
  EXPECT_GT(rows, 300);
}

// Every operation may write over one of its operands.
TEST_F(BigIntTest, ResultMayBeAnOperand) {
  const char* kA = "0123456789ABCDEF0123456789ABCDEF55";
  const char* kB = "FEDCBA9876543210FF";
  // The modulus must be odd because the inverse case needs one, and ModuloPower with an odd
  // modulus takes the Montgomery path.
  const char* kM = "F123456789ABCDEF1234567";  // odd
  struct Case {
    const char* label;
    // Every case has the same signature and ignores the operands it does not use, so all cases run
    // through one loop.
    bool (*run)(BigInt* target, BigInt* a, BigInt* b, BigInt* m);
  };
  const Case kCases[] = {
      {"add", [](BigInt* r, BigInt* a, BigInt* b, BigInt*) { return BigInt_Add(r, a, b); }},
      {"subtract", [](BigInt* r, BigInt* a, BigInt* b, BigInt*) { return BigInt_Subtract(r, a, b); }},
      {"multiply", [](BigInt* r, BigInt* a, BigInt* b, BigInt*) { return BigInt_Multiply(r, a, b); }},
      {"modulo", [](BigInt* r, BigInt* a, BigInt*, BigInt* m) { return BigInt_Modulo(r, a, m); }},
      {"square", [](BigInt* r, BigInt* a, BigInt*, BigInt* m) { return BigInt_ModuloSquare(r, a, m); }},
      {"product", [](BigInt* r, BigInt* a, BigInt* b, BigInt* m) { return BigInt_ModuloMultiply(r, a, b, m); }},
      {"power", [](BigInt* r, BigInt* a, BigInt* b, BigInt* m) { return BigInt_ModuloPower(r, a, b, m); }},
      {"inverse", [](BigInt* r, BigInt* a, BigInt*, BigInt* m) { return BigInt_ModuloInverse(r, a, m); }},
      {"shift", [](BigInt* r, BigInt* a, BigInt*, BigInt*) { return BigInt_ShiftLeft(r, a, 77); }},
  };
  // For each case the expected value is computed into an unrelated target first. The case then
  // runs again with the result written over a, and once more over b.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Number a(kA), b(kB), m(kM), expected;
    ASSERT_TRUE(c.run(expected, a, b, m));
    ASSERT_TRUE(c.run(a, a, b, m));
    EXPECT_EQ(Text(a), Text(expected));
    // The operands are fresh because a was overwritten. For cases that never read b, writing into
    // b2 only checks that the result may land in any argument.
    Number a2(kA), b2(kB), m2(kM);
    ASSERT_TRUE(c.run(b2, a2, b2, m2));
    EXPECT_EQ(Text(b2), Text(expected));
  }
}

// ---- signs -------------------------------------------------------------------------------------

TEST_F(BigIntTest, SignedAdditionAndSubtraction) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
    const char* difference;
  };
  // Results are in Text form: whole bytes with a leading '-'. For example, -5 - 3 = -8 is written
  // "-08".
  constexpr Case kCases[] = {
      {"5", "3", "08", "02"},      {"-5", "3", "-02", "-08"},  {"5", "-3", "02", "08"},
      {"-5", "-3", "-08", "-02"},  {"3", "-5", "-02", "08"},   {"-3", "5", "02", "-08"},
      {"5", "5", "0A", "0"},       {"-5", "-5", "-0A", "0"},   {"-5", "5", "0", "-0A"},
      {"0", "-7", "-07", "07"},    {"FFFFFFFF", "1", "0100000000", "FFFFFFFE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    Number a(c.a), b(c.b), sum, difference;
    ASSERT_TRUE(BigInt_Add(sum, a, b));
    ASSERT_TRUE(BigInt_Subtract(difference, a, b));
    EXPECT_EQ(Text(sum), c.sum);
    EXPECT_EQ(Text(difference), c.difference);
    // A zero result is never negative, so it equals a plain 0.
    Number zero;
    // A result equals a fresh zero exactly when its expected text is "0"; this holds for sums as
    // well as differences.
    EXPECT_EQ(BigInt_Equal(sum, zero), std::string(c.sum) == "0");
    EXPECT_EQ(BigInt_Equal(difference, zero), std::string(c.difference) == "0");
  }
}

TEST_F(BigIntTest, SignsOfProductsShiftsAndNegation) {
  // -3 * 5 = -15 gives "-0F", and (-3) * (-3) = 9 comes out positive.
  Number a("-3"), b("5"), product;
  ASSERT_TRUE(BigInt_Multiply(product, a, b));
  EXPECT_EQ(Text(product), "-0F");
  ASSERT_TRUE(BigInt_Multiply(product, a, a));
  EXPECT_EQ(Text(product), "09");
  Number shifted;
  ASSERT_TRUE(BigInt_ShiftLeft(shifted, a, 4));
  EXPECT_EQ(Text(shifted), "-30");
  // Shifts act on the magnitude and keep the sign: 3 >> 1 = 1, so -3 >> 1 is -1, not the floor
  // value -2.
  ASSERT_TRUE(BigInt_ShiftRight(shifted, a, 1));
  EXPECT_EQ(Text(shifted), "-01");
  // A negative shift count is refused rather than read as a shift the other way.
  EXPECT_FALSE(BigInt_ShiftLeft(shifted, a, -1));
  EXPECT_FALSE(BigInt_ShiftRight(shifted, a, -1));

  EXPECT_EQ(BigInt_GetSign(a), -1);
  EXPECT_EQ(BigInt_GetSign(b), 1);
  ASSERT_TRUE(BigInt_Negate(a));
  EXPECT_EQ(Text(a), "03");
  Number zero;
  // Negating zero still leaves sign 0, so the result equals a freshly stacked zero.
  ASSERT_TRUE(BigInt_Negate(zero));
  EXPECT_EQ(BigInt_GetSign(zero), 0);
  Number fresh;
  EXPECT_TRUE(BigInt_Equal(zero, fresh));

  // The word's 32 bits, never a negative value.
  Number word;
  // SetWord keeps all 32 bits of -1 as a positive magnitude, FFFFFFFF.
  ASSERT_TRUE(BigInt_SetWord(word, -1));
  EXPECT_EQ(Text(word), "FFFFFFFF");
  ASSERT_TRUE(BigInt_SetWord(word, 0));
  EXPECT_EQ(BigInt_BitCount(word), 0);
  EXPECT_EQ(BigInt_GetSign(word), 0);
}

TEST_F(BigIntTest, CompareEqualCopyAndReset) {
  // Leading zero digits are ignored: "00FF" compares and tests equal to "FF".
  Number small("FF"), large("0100"), same("00FF");
  // Compare takes only non-negative values; AssertionsEndTheProcess shows that a negative on
  // either side aborts.
  EXPECT_LT(BigInt_Compare(small, large), 0);
  EXPECT_GT(BigInt_Compare(large, small), 0);
  EXPECT_EQ(BigInt_Compare(small, same), 0);
  EXPECT_TRUE(BigInt_Equal(small, same));
  Number negative("-FF");
  // Equal also compares signs, so FF and -FF differ.
  EXPECT_FALSE(BigInt_Equal(small, negative));

  Number copy;
  ASSERT_TRUE(BigInt_Copy(copy, negative));
  EXPECT_TRUE(BigInt_Equal(copy, negative));
  // Copying a number onto itself must keep its value, sign included.
  ASSERT_TRUE(BigInt_Copy(copy, copy));
  EXPECT_EQ(Text(copy), "-FF");
  ASSERT_TRUE(BigInt_Reset(copy));
  EXPECT_EQ(BigInt_GetSign(copy), 0);
  EXPECT_TRUE(BigInt_IsZero(copy));
}

// The number is grown to many words before a small word is set; leftover high words must not make
// it differ from a fresh 0x1234.
TEST_F(BigIntTest, GrownNumberEqualsFreshOne) {
  Number grown("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  Number factor("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  ASSERT_TRUE(BigInt_Multiply(grown, grown, factor));
  // Squaring in place makes the result alias both operands at once.
  ASSERT_TRUE(BigInt_Multiply(grown, grown, grown));
  ASSERT_TRUE(BigInt_SetWord(grown, 0x1234));
  Number fresh("1234");
  EXPECT_TRUE(BigInt_Equal(grown, fresh));
  // 0x1234 is binary 1 0010 0011 0100; its top set bit is bit 12, so it has 13 bits.
  EXPECT_EQ(BigInt_BitCount(grown), 13);
}

TEST_F(BigIntTest, BitsAndCounts) {
  // Only bits 0 and 63 are set, so the value has 64 bits in 8 bytes.
  Number value("8000000000000001");
  EXPECT_EQ(BigInt_BitCount(value), 64);
  EXPECT_EQ(BigInt_ByteCount(value), 8);
  EXPECT_TRUE(BigInt_IsBitSet(value, 0));
  EXPECT_FALSE(BigInt_IsBitSet(value, 1));
  EXPECT_TRUE(BigInt_IsBitSet(value, 63));
  // Bit positions past the top, including 100000, and negative positions read as unset instead of
  // failing.
  EXPECT_FALSE(BigInt_IsBitSet(value, 64));
  EXPECT_FALSE(BigInt_IsBitSet(value, 100000));
  EXPECT_FALSE(BigInt_IsBitSet(value, -1));
  Number negative("-05");
  // -5 has magnitude 101 in binary, so bit 2 is set.
  EXPECT_TRUE(BigInt_IsBitSet(negative, 2));  // the magnitude's bits
  Number shifted;
  // Shifting a 64-bit value right by 64 clears every bit.
  ASSERT_TRUE(BigInt_ShiftRight(shifted, value, 64));
  EXPECT_TRUE(BigInt_IsZero(shifted));
}

// ---- byte and hexadecimal forms ------------------------------------------------------------------

TEST_F(BigIntTest, BinaryImportAndExport) {
  // Leading zero bytes are dropped on import, so the value is 1: one bit, exported as the single
  // byte 01.
  const uint8_t kLeadingZeros[] = {0x00, 0x00, 0x01};
  Number value;
  ASSERT_TRUE(BigInt_ImportBinary(value, kLeadingZeros, 3));
  EXPECT_EQ(BigInt_BitCount(value), 1);
  EXPECT_EQ(Bytes(value), std::vector<uint8_t>({0x01}));
  uint8_t fixed[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // A fixed-size export pads on the left with zeros to exactly the requested width.
  ASSERT_TRUE(BigInt_ExportBinaryFixedSize(value, fixed, 4));
  EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 4), std::vector<uint8_t>({0, 0, 0, 1}));

  Number zero;
  uint8_t out[8] = {0xEE};
  int32_t written = -1;
  // Zero exports successfully as no bytes at all and leaves the buffer untouched.
  EXPECT_TRUE(BigInt_ExportBinary(zero, out, sizeof(out), &written));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(out[0], 0xEE);
  // A zero-length import yields zero.
  ASSERT_TRUE(BigInt_ImportBinary(value, kLeadingZeros, 0));
  EXPECT_TRUE(BigInt_IsZero(value));

  Number wide("0102030405");
  written = -1;
  // A 5-byte value does not fit in 4 bytes: the export fails and reports 0 bytes written.
  EXPECT_FALSE(BigInt_ExportBinary(wide, out, 4, &written));
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(BigInt_ExportBinary(wide, out, 5, &written));
  EXPECT_EQ(written, 5);
  uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // A fixed-size export that is too small fails without writing its first byte.
  EXPECT_FALSE(BigInt_ExportBinaryFixedSize(wide, small, 4));
  EXPECT_EQ(small[0], 0xEE);

  // A negative number exports its magnitude; importing bytes gives a non-negative number.
  Number negative("-ABCD");
  // The export ignores the sign, and a byte import always gives a positive value even over a
  // negative target.
  EXPECT_EQ(Bytes(negative), std::vector<uint8_t>({0xAB, 0xCD}));
  ASSERT_TRUE(BigInt_ImportBinary(negative, kLeadingZeros, 3));
  EXPECT_EQ(BigInt_GetSign(negative), 1);
}

TEST_F(BigIntTest, BinaryRoundTripsOfRandomBytes) {
  // The seeded generator makes every run draw the same bytes.
  std::mt19937 random(20);
  // The lengths sit on and around 4- and 8-byte word sizes, plus lengths of several hundred bytes.
  for (int32_t length : {1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 255, 256, 257, 512}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    bytes[0] |= 1;  // no leading zero, so the minimal form is the input
    Number value;
    ASSERT_TRUE(BigInt_ImportBinary(value, bytes.data(), length));
    EXPECT_EQ(Bytes(value), bytes);
    // Exporting into length + 3 bytes must give three zero bytes followed by the input.
    std::vector<uint8_t> padded(length + 3, 0xEE);
    ASSERT_TRUE(BigInt_ExportBinaryFixedSize(value, padded.data(), length + 3));
    std::vector<uint8_t> expected(length + 3, 0);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + 3);
    EXPECT_EQ(padded, expected);
    // The hexadecimal form of the same bytes, both ways.
    std::string hex;
    for (uint8_t byte : bytes) {
      char pair[3];
      // Two uppercase digits per byte match Text's form, since the first byte is nonzero.
      snprintf(pair, sizeof(pair), "%02X", byte);
      hex += pair;
    }
    EXPECT_EQ(Text(value), hex);
    Number fromHex(hex.c_str());
    EXPECT_TRUE(BigInt_Equal(fromHex, value));
  }
}

TEST_F(BigIntTest, HexImport) {
  struct Case {
    const char* text;
    bool result;
    const char* value;
    int32_t sign;
  };
  // Each case gives the text, whether the import succeeds, the exported text, and the sign.
  // Reading stops at the first character that is not a hex digit.
  constexpr Case kCases[] = {
      {"-1F", true, "-1F", -1},
      {"1G2", true, "01", 1},  // the run stops at G
      {"", false, "0", 0},
      {"-", true, "0", 0},
      {"abcdef", true, "ABCDEF", 1},
      {"000000000000000000000000001", true, "01", 1},
      {"123456789", true, "0123456789", 1},
      {"--5", true, "0", 0},  // a second '-' ends the run before any digit
      {"12 34", true, "12", 1},
      {"x12", true, "0", 0},
  };
  // Every case starts from 77, so a failed import can be seen to leave the value unchanged.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Number value("77");
    EXPECT_EQ(BigInt_ImportHex(value, c.text), c.result);
    if (!c.result) {
      EXPECT_EQ(Text(value), "77");  // unchanged
      continue;
    }
    EXPECT_EQ(Text(value), c.value);
    EXPECT_EQ(BigInt_GetSign(value), c.sign);
  }
  // "-" reads as a zero that keeps its sign: it is not a plain 0.
  Number minus("-"), zero;
  // The "-" import reports sign 0 and exports "0", yet Equal still tells it apart from a fresh
  // zero.
  EXPECT_FALSE(BigInt_Equal(minus, zero));
}

TEST_F(BigIntTest, HexExport) {
  Number value;
  // 2748 is 0xABC, which exports padded to whole bytes as "0ABC": four digits plus the terminator
  // need 5 chars.
  ASSERT_TRUE(BigInt_SetWord(value, 2748));
  char text[8];
  memset(text, '#', sizeof(text));
  // With room for only 4 chars the export fails and writes nothing.
  EXPECT_FALSE(BigInt_ExportHex(value, text, 4));
  EXPECT_EQ(text[0], '#');
  ASSERT_TRUE(BigInt_ExportHex(value, text, 5));
  EXPECT_STREQ(text, "0ABC");

  Number zero;
  // Zero needs only the terminator: a size of 0 fails, and a size of 1 gives "".
  EXPECT_FALSE(BigInt_ExportHex(zero, text, 0));
  ASSERT_TRUE(BigInt_ExportHex(zero, text, 1));
  EXPECT_STREQ(text, "");
  Number negative("-ABCDEF");
  // Six digits plus the terminator fit in exactly 7 chars; no '-' is written.
  ASSERT_TRUE(BigInt_ExportHex(negative, text, 7));
  EXPECT_STREQ(text, "ABCDEF");
}

// ---- modular operations ------------------------------------------------------------------------

TEST_F(BigIntTest, ModularEdgeCases) {
  Number three("3"), seven("7"), inverse;
  // 3 * 5 = 15 = 2 * 7 + 1, so the inverse of 3 modulo 7 is 5.
  ASSERT_TRUE(BigInt_ModuloInverse(inverse, three, seven));
  EXPECT_EQ(Text(inverse), "05");
  Number six("6"), nine("9");
  // gcd(6, 9) = 3, so 6 has no inverse modulo 9 and the call returns false.
  EXPECT_FALSE(BigInt_ModuloInverse(inverse, six, nine));
  Number zero;
  // A zero modulus makes the inverse return false, unlike the zero argument that aborts in
  // AssertionsEndTheProcess.
  EXPECT_FALSE(BigInt_ModuloInverse(inverse, three, zero));

  // The binary method gives 1 for a zero exponent before reducing anything, even for modulus 1 or 0.
  Number one("1"), power;
  for (BigInt* modulus : {seven.get(), one.get(), zero.get()}) {
    ASSERT_TRUE(BigInt_ModuloPower(power, three, zero, modulus));
    EXPECT_EQ(Text(power), "01");
  }
  // 3^3 = 27, and 27 mod 1 is 0.
  ASSERT_TRUE(BigInt_ModuloPower(power, three, three, one));
  EXPECT_TRUE(BigInt_IsZero(power));
  // A negative base with an even exponent squares away its sign.
  Number minusThree("-3"), two("2");
  // (-3)^2 = 9, and 9 mod 7 = 2.
  ASSERT_TRUE(BigInt_ModuloPower(power, minusThree, two, seven));
  EXPECT_EQ(Text(power), "02");
  // An even modulus takes the non-Montgomery path.
  Number ten("0A");
  ASSERT_TRUE(BigInt_ModuloPower(power, three, seven, ten));
  EXPECT_EQ(Text(power), "07");  // 2187 mod 10
}

TEST_F(BigIntTest, MontgomeryAndBinaryPowersAgreeFor2048BitModuli) {
  std::mt19937 random(7);
  for (int32_t round = 0; round < 4; round++) {
    std::vector<uint8_t> bytes(256);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    // Setting the top bit makes the modulus a full 2048 bits, and setting the low bit makes it
    // odd, as Montgomery requires.
    bytes[0] |= 0x80;
    bytes[255] |= 1;
    Number modulus, base, exponent, binary, montgomery;
    BigInt_ImportBinary(modulus, bytes.data(), 256);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    BigInt_ImportBinary(base, bytes.data(), 256);  // may exceed the modulus
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    BigInt_ImportBinary(exponent, bytes.data(), 256);
    BigIntMontgomery* context = nullptr;
    ASSERT_TRUE(BigInt_MontgomeryCreate(&context, modulus));
    // The context reports the modulus' 256 bytes.
    EXPECT_EQ(BigInt_MontgomeryGetModuloByteCount(context), 256);
    ASSERT_TRUE(BigInt_ModuloPower(binary, base, exponent, modulus));
    ASSERT_TRUE(BigInt_MontgomeryPower(montgomery, base, exponent, context));
    // The binary and Montgomery paths must reach the same value for the same base, exponent and
    // modulus.
    EXPECT_TRUE(BigInt_Equal(binary, montgomery));
    Number zero;
    // A zero exponent also gives 1 through Montgomery.
    ASSERT_TRUE(BigInt_MontgomeryPower(montgomery, base, zero, context));
    EXPECT_EQ(Text(montgomery), "01");
    BigInt_MontgomeryDestroy(&context);
    // Destroy sets the caller's pointer back to null.
    EXPECT_EQ(context, nullptr);
  }
}

TEST_F(BigIntTest, MontgomeryNeedsAnOddModulusAboveOne) {
  // 0, 1 and the even values 2 and 0x100 must all be refused.
  for (const char* modulus : {"0", "1", "2", "0100"}) {
    SCOPED_TRACE(modulus);
    Number m(modulus);
    // The context starts as a non-null pointer, so the test shows that a failed create sets it to
    // null.
    BigIntMontgomery* context = reinterpret_cast<BigIntMontgomery*>(&m);
    EXPECT_FALSE(BigInt_MontgomeryCreate(&context, m));
    EXPECT_EQ(context, nullptr);
  }
  Number three("3"), base("0A"), exponent("3"), result;
  BigIntMontgomery* context = nullptr;
  ASSERT_TRUE(BigInt_MontgomeryCreate(&context, three));
  // Modulus 3 fits in one byte.
  EXPECT_EQ(BigInt_MontgomeryGetModuloByteCount(context), 1);
  // 0x0A is 10, and 10^3 = 1000 = 333 * 3 + 1.
  ASSERT_TRUE(BigInt_MontgomeryPower(result, base, exponent, context));
  EXPECT_EQ(Text(result), "01");  // 1000 mod 3
  BigInt_MontgomeryDestroy(&context);
}

TEST_F(BigIntTest, RandomValuesStayInRange) {
  Number two("2"), result;
  // Below modulus 2 the only nonzero value is 1, and every draw gives 01, so zero is never
  // returned.
  for (int32_t draw = 0; draw < 20; draw++) {
    ASSERT_TRUE(BigInt_ModuloRandom(result, two));
    EXPECT_EQ(Text(result), "01");
  }
  // Modulo 1 every draw is 0: after 16 of them there is no value.
  Number one("1");
  // Modulo 1 no nonzero value exists, so the draw reports failure instead of looping.
  EXPECT_FALSE(BigInt_ModuloRandom(result, one));
  Number modulus("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  std::vector<std::string> seen;
  // Eight draws below a 256-bit modulus must be positive, below the modulus, and all distinct.
  for (int32_t draw = 0; draw < 8; draw++) {
    ASSERT_TRUE(BigInt_ModuloRandom(result, modulus));
    EXPECT_LT(BigInt_Compare(result, modulus), 0);
    EXPECT_EQ(BigInt_GetSign(result), 1);
    seen.push_back(Text(result));
  }
  std::sort(seen.begin(), seen.end());
  // On the sorted list, unique removes nothing only when no two draws are equal.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_F(BigIntTest, TestHookFixesTheRandomValue) {
  Number fixed("0123456789"), small("07"), large("FFFFFFFFFFFFFFFFFFFFFFFF"), result;
  // The hook keeps the pointer itself, as the global comparison shows, so fixed must outlive its
  // use.
  ASSERT_TRUE(BigInt_SetRandomNumberForTest(fixed));
  EXPECT_EQ(GlobalRandomNumberForTest, fixed.get());
  // The fixed number is returned unchanged for both moduli, even though it exceeds the modulus 7.
  for (BigInt* modulus : {small.get(), large.get()}) {
    ASSERT_TRUE(BigInt_ModuloRandom(result, modulus));
    EXPECT_TRUE(BigInt_Equal(result, fixed));
  }
  // Clearing the hook restores random draws, which again fall below the modulus.
  ASSERT_TRUE(BigInt_SetRandomNumberForTest(nullptr));
  ASSERT_TRUE(BigInt_ModuloRandom(result, small));
  EXPECT_LT(BigInt_Compare(result, small), 0);
}

// ---- life ------------------------------------------------------------------------------------------

TEST_F(BigIntTest, CreateDeleteAndStackStorage) {
  BigInt* number = nullptr;
  // A heap number starts as a non-negative zero, and Delete sets the caller's pointer to null.
  ASSERT_TRUE(BigInt_Create(&number));
  ASSERT_NE(number, nullptr);
  EXPECT_TRUE(BigInt_IsZero(number));
  EXPECT_FALSE(number->Negative);
  ASSERT_TRUE(BigInt_ImportHex(number, "-1234"));
  EXPECT_TRUE(number->Negative);
  ASSERT_TRUE(BigInt_Delete(&number));
  EXPECT_EQ(number, nullptr);

  // SizeOf matches the struct's size, so callers can reserve storage for stacking.
  EXPECT_EQ(BigInt_SizeOf(), static_cast<int32_t>(sizeof(BigInt)));
  // Aligned raw storage is stacked in place, which stamps kBigIntTag; unstacking later leaves
  // Magnitude null.
  alignas(BigInt) unsigned char storage[sizeof(BigInt)];
  auto* stacked = reinterpret_cast<BigInt*>(storage);
  ASSERT_TRUE(BigInt_Stack(stacked));
  EXPECT_EQ(stacked->Tag, kBigIntTag);
  ASSERT_TRUE(BigInt_SetWord(stacked, 99));
  ASSERT_TRUE(BigInt_Unstack(stacked));
  EXPECT_EQ(stacked->Magnitude, nullptr);
}

// ---- word kernels ------------------------------------------------------------------------------------

Number* NumberOfWords(const std::vector<uint64_t>& words) {
  // The words are least significant first. Emitting the last word first, each as eight big-endian
  // bytes, builds the big-endian byte string that the import expects.
  std::vector<uint8_t> bytes;
  for (size_t index = words.size(); index-- > 0;) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(words[index] >> shift));
  }
  // The caller owns the returned Number; the test holds each one in a unique_ptr.
  auto* number = new Number();
  BigInt_ImportBinary(*number, bytes.data(), static_cast<int32_t>(bytes.size()));
  return number;
}

TEST_F(BigIntTest, WordKernelsAgreeWithMultiply) {
  std::mt19937_64 random(3);
  // The kernels multiply or square n-word operands into 2n words; each result is checked against
  // BigInt_Multiply.
  for (int32_t n : {1, 2, 3, 4, 8, 17, 32, 64}) {
    SCOPED_TRACE(n);
    std::vector<uint64_t> a(n), b(n);
    for (int32_t index = 0; index < n; index++) {
      a[index] = random();
      b[index] = random();
    }
    a[n - 1] = ~0ULL;  // all-ones words push every column carry to its limit
    b[0] = ~0ULL;
    std::vector<uint64_t> product(2 * n), square(2 * n);
    BigUIntLowMultiply(product.data(), a.data(), b.data(), n);
    BigUIntLowSquare(square.data(), a.data(), n);
    std::unique_ptr<Number> first(NumberOfWords(a)), second(NumberOfWords(b)), kernelProduct(NumberOfWords(product)),
        kernelSquare(NumberOfWords(square));
    Number expectedProduct, expectedSquare;
    BigInt_Multiply(expectedProduct, *first, *second);
    BigInt_Multiply(expectedSquare, *first, *first);
    EXPECT_TRUE(BigInt_Equal(*kernelProduct, expectedProduct));
    EXPECT_TRUE(BigInt_Equal(*kernelSquare, expectedSquare));
  }
  // Four all-ones words are 2^256 - 1.
  std::vector<uint64_t> ones(4, ~0ULL), out(8);
  BigUIntLowSquare(out.data(), ones.data(), 4);
  // (2^256 - 1)^2 = 2^512 - 2^257 + 1
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[4], ~0ULL - 1);
  EXPECT_EQ(out[7], ~0ULL);
}

// ---- misuse --------------------------------------------------------------------------------------

class BigIntDeathTest : public BigIntTest {};

TEST_F(BigIntDeathTest, MisuseAborts) {
  Number negative("-5"), positive("5"), zero, result;
  // These misuse cases abort with the library's message instead of returning false.
  EXPECT_DEATH(BigInt_Reset(nullptr), "Pointer is NULL");
  EXPECT_DEATH(BigInt_Add(result, nullptr, positive), "Pointer is NULL");
  void* dictionary = nullptr;
  // A dictionary object passed as a BigInt fails the class tag check.
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(BigInt_Add(result, static_cast<BigInt*>(dictionary), positive), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
  // A zero-initialized BigInt was never stacked, so its tag does not match.
  BigInt unstacked{};
  EXPECT_DEATH(BigInt_BitCount(&unstacked), "Class mismatch pointer");
  // A null byte or text pointer aborts, even with a length of 0.
  EXPECT_DEATH(BigInt_ImportBinary(result, nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(BigInt_ImportHex(result, nullptr), "Pointer is NULL");
  BigInt* none = nullptr;
  // Deleting through a pointer that is already null aborts.
  EXPECT_DEATH(BigInt_Delete(&none), "Pointer is NULL");
}

// The messages are regular expressions, so the parentheses in each assertion text are escaped.
TEST_F(BigIntDeathTest, AssertionsEndTheProcess) {
  Number negative("-5"), positive("5"), zero, result;
  EXPECT_DEATH(BigInt_Compare(negative, positive),
               "Assertion failed \\(!a->Negative && !b->Negative\\) Arguments for comparison must not be negative!");
  EXPECT_DEATH(BigInt_Compare(positive, negative), "Arguments for comparison must not be negative!");
  // A zero modulus is an assertion here, while the inverse returns false for one.
  EXPECT_DEATH(BigInt_Modulo(result, positive, zero), "Assertion failed \\(!BigInt_IsZero\\(d\\)\\) Modulo must not be zero!");
  EXPECT_DEATH(BigInt_Modulo(result, negative, positive),
               "Assertion failed \\(!m->Negative\\) Argument must be zero or positive!");
  EXPECT_DEATH(BigInt_ModuloMultiply(result, negative, positive, positive), "Argument must be zero or positive!");
  EXPECT_DEATH(BigInt_ModuloSquare(result, positive, zero), "Modulo must not be zero!");
  EXPECT_DEATH(BigInt_ModuloPower(result, negative, positive, positive), "Argument must be zero or positive!");
  // A zero modulus aborts the random draw, whereas modulus 1 only returns false.
  EXPECT_DEATH(BigInt_ModuloRandom(result, zero), "Modulo must not be zero!");
  // A zero argument to the inverse aborts; a zero modulus does not.
  EXPECT_DEATH(BigInt_ModuloInverse(result, zero, positive),
               "Assertion failed \\(!BigInt_IsZero\\(Argument\\)\\) Argument must not be zero!");
  Number seven("7");
  BigIntMontgomery* context = nullptr;
  ASSERT_TRUE(BigInt_MontgomeryCreate(&context, seven));
  EXPECT_DEATH(BigInt_MontgomeryPower(result, negative, positive, context), "Argument must be zero or positive!");
  // A BigInt passed as the Montgomery context fails that type's class check.
  EXPECT_DEATH(BigInt_MontgomeryPower(result, positive, positive, reinterpret_cast<BigIntMontgomery*>(result.get())),
               "Class mismatch pointer");
  BigInt_MontgomeryDestroy(&context);
}

}  // namespace
