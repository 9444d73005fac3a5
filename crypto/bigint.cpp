// Big integers: sign-and-magnitude numbers whose magnitude is an OpenSSL BIGNUM, so the arithmetic
// under the public-key code is OpenSSL's, and exponentiation with secret exponents is constant-time.
#include "crypto/bigint.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/str.h"

// Tests link a definition (tests/crypto/bigint-test-hook.cpp); a shipped program has none, so this
// weak reference resolves to null there and every draw comes from the random source.
extern BigInt* GlobalRandomNumberForTest __attribute__((weak));

namespace {

// Upper bound on the draws BigInt_ModuloRandom makes before it gives up on getting a nonzero
// value.
constexpr int32_t kRandomDraws = 16;

// Checks the tag of a number before use; the macro below passes the call site's file and line to
// the check.
BigInt* BigInt_Self(const BigInt* number, const char* file, int32_t line) {
  return static_cast<BigInt*>(Class_CheckBareTag(const_cast<BigInt*>(number), kBigIntTag, file, line));
}
#define BigInt_Check(number) BigInt_Self((number), __FILE__, __LINE__)

const BigIntMontgomery* Montgomery_Self(const BigIntMontgomery* context, const char* file, int32_t line) {
  return static_cast<const BigIntMontgomery*>(
      Class_CheckBareTag(const_cast<BigIntMontgomery*>(context), kBigIntMontgomeryTag, file, line));
}
#define Montgomery_Check(context) Montgomery_Self((context), __FILE__, __LINE__)

// OpenSSL fails here only when it cannot allocate, which the core treats as fatal everywhere.
void Require(bool succeeded, const char* file, int32_t line) {
  if (!succeeded) Debug_AbortInt(file, line, "Big integer arithmetic failed (out of memory)");
}
#define BigInt_Require(succeeded) Require((succeeded), __FILE__, __LINE__)

// One scratch context per thread: numbers belong to their caller's thread.
BN_CTX* ThreadContext() {
  // Created lazily per thread and freed by the unique_ptr when the thread exits; every
  // ScratchFrame on that thread borrows it.
  thread_local std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  BigInt_Require(context != nullptr);
  return context.get();
}

// A BN_CTX frame: numbers taken from it are valid until the frame ends.
class ScratchFrame {
 public:
  // BN_CTX_start and BN_CTX_end bracket the frame, so every BIGNUM taken is handed back when the
  // frame leaves scope. Results must be copied out with Publish before then.
  ScratchFrame() : context_(ThreadContext()) { BN_CTX_start(context_); }
  ~ScratchFrame() { BN_CTX_end(context_); }
  ScratchFrame(const ScratchFrame&) = delete;
  ScratchFrame& operator=(const ScratchFrame&) = delete;
  BIGNUM* Take() {
    BIGNUM* number = BN_CTX_get(context_);
    BigInt_Require(number != nullptr);
    return number;
  }
  BN_CTX* Context() const { return context_; }

 private:
  BN_CTX* context_;
};

void Initialise(BigInt* number) {
  // The tag is what BigInt_Check tests, so a number is usable only after Initialise; the magnitude
  // starts at zero.
  number->Tag = kBigIntTag;
  number->Magnitude = BN_new();
  BigInt_Require(number->Magnitude != nullptr);
  number->Negative = false;
}

void Release(BigInt* number) {
  // BN_clear_free wipes the digits before freeing them; clearing the tag means later checks on
  // this struct no longer match kBigIntTag.
  BN_clear_free(number->Magnitude);
  number->Magnitude = nullptr;
  number->Negative = false;
  number->Tag = 0;
}

// Stores a magnitude (which must not be negative) and a sign into a number.
void Publish(BigInt* number, const BIGNUM* magnitude, bool negative) {
  // The copy is skipped when the magnitude is already the number's own. Because results are built
  // in scratch, a number that was also an input can receive the result.
  if (number->Magnitude != magnitude) BigInt_Require(BN_copy(number->Magnitude, magnitude) != nullptr);
  number->Negative = negative;
}

void SetOne(BigInt* number) {
  BigInt_Require(BN_one(number->Magnitude) == 1);
  number->Negative = false;
}

// The checks of the reduction that every modular operation ends in.
void CheckReduction(const BigInt* modulus, bool valueNegative) {
  Debug_AssertText(!BN_is_zero(modulus->Magnitude), "!BigInt_IsZero(d)", "Modulo must not be zero!");
  Debug_AssertText(!valueNegative, "!m->Negative", "Argument must be zero or positive!");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life and plain access
// ---------------------------------------------------------------------------------------------

bool BigInt_Create(BigInt** out) {
  Debug_CheckPointer(out);
  // The struct is zeroed before Initialise fills in the tag, magnitude and sign.
  auto* number = static_cast<BigInt*>(Memory_AllocZero(static_cast<int32_t>(sizeof(BigInt))));
  Initialise(number);
  *out = number;
  return true;
}

bool BigInt_Delete(BigInt** number) {
  Debug_CheckPointer(number);
  BigInt* self = BigInt_Check(*number);
  Release(self);
  Memory_Free(self, static_cast<int32_t>(sizeof(BigInt)));
  *number = nullptr;
  return true;
}

// For a BigInt whose storage the caller provides. It pairs with BigInt_Unstack, which frees the
// magnitude but not the struct.
bool BigInt_Stack(BigInt* number) {
  Debug_CheckPointer(number);
  Initialise(number);
  return true;
}

bool BigInt_Unstack(BigInt* number) {
  Release(BigInt_Check(number));
  return true;
}

int32_t BigInt_SizeOf() { return static_cast<int32_t>(sizeof(BigInt)); }

bool BigInt_Reset(BigInt* number) {
  BigInt* self = BigInt_Check(number);
  BN_zero(self->Magnitude);
  self->Negative = false;
  return true;
}

bool BigInt_Copy(BigInt* destination, const BigInt* source) {
  BigInt* target = BigInt_Check(destination);
  const BigInt* from = BigInt_Check(source);
  // Copying a number onto itself does nothing.
  if (target != from) Publish(target, from->Magnitude, from->Negative);
  return true;
}

bool BigInt_SetWord(BigInt* number, int32_t word) {
  BigInt* self = BigInt_Check(number);
  // The word is taken as unsigned and the sign cleared, so -1 is stored as 4294967295.
  BigInt_Require(BN_set_word(self->Magnitude, static_cast<uint32_t>(word)) == 1);
  self->Negative = false;
  return true;
}

int32_t BigInt_GetSign(const BigInt* number) {
  const BigInt* self = BigInt_Check(number);
  // Zero reports sign 0 whatever the Negative flag holds.
  if (BN_is_zero(self->Magnitude)) return 0;
  return self->Negative ? -1 : 1;
}

bool BigInt_IsZero(const BigInt* number) { return BN_is_zero(BigInt_Check(number)->Magnitude) == 1; }

bool BigInt_Negate(BigInt* number) {
  BigInt* self = BigInt_Check(number);
  // Zero stays non-negative; only a nonzero magnitude flips its sign.
  if (!BN_is_zero(self->Magnitude)) self->Negative = !self->Negative;
  return true;
}

bool BigInt_IsBitSet(const BigInt* number, int32_t bit) {
  const BigInt* self = BigInt_Check(number);
  // A negative bit index answers false; bits at or above the bit count read as clear.
  return bit >= 0 && BN_is_bit_set(self->Magnitude, bit) == 1;
}

int32_t BigInt_BitCount(const BigInt* number) { return BN_num_bits(BigInt_Check(number)->Magnitude); }

// Rounds up: 256 has 9 bits and needs 2 bytes, while zero has 0 bits and 0 bytes.
int32_t BigInt_ByteCount(const BigInt* number) { return (BigInt_BitCount(number) + 7) / 8; }

int32_t BigInt_Compare(const BigInt* first, const BigInt* second) {
  const BigInt* a = BigInt_Check(first);
  const BigInt* b = BigInt_Check(second);
  // Only magnitudes are compared, hence the assertion; the result is negative, zero or positive,
  // as BN_ucmp gives it.
  Debug_Assert(!a->Negative && !b->Negative, "Arguments for comparison must not be negative!");
  return BN_ucmp(a->Magnitude, b->Magnitude);
}

bool BigInt_Equal(const BigInt* first, const BigInt* second) {
  const BigInt* a = BigInt_Check(first);
  const BigInt* b = BigInt_Check(second);
  // Both sign and magnitude must match.
  return a->Negative == b->Negative && BN_ucmp(a->Magnitude, b->Magnitude) == 0;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------------------------

namespace {

// a + (negate ? -b : b) on sign and magnitude. Equal signs add magnitudes; different signs subtract
// the smaller magnitude from the larger and take the sign of the larger; zero is never negative.
void AddSigned(BigInt* result, const BigInt* a, const BigInt* b, bool negateB) {
  bool aNegative = a->Negative;
  // Subtraction flips b's sign here, so a - b runs as a + (-b). For example, 5 - 8 becomes 5 +
  // (-8): the signs differ and 8 is larger, so 5 is subtracted from 8 and the sign of -8 is taken,
  // giving -3.
  bool bNegative = b->Negative != negateB;
  ScratchFrame frame;
  // The sum goes to scratch rather than to result, so result may be the same number as a or b.
  BIGNUM* sum = frame.Take();
  bool negative = false;
  if (aNegative == bNegative) {
    BigInt_Require(BN_uadd(sum, a->Magnitude, b->Magnitude) == 1);
    negative = aNegative;
  } else if (BN_ucmp(a->Magnitude, b->Magnitude) >= 0) {
    BigInt_Require(BN_usub(sum, a->Magnitude, b->Magnitude) == 1);
    negative = aNegative;
  } else {
    BigInt_Require(BN_usub(sum, b->Magnitude, a->Magnitude) == 1);
    negative = bNegative;
  }
  // The zero test keeps a result such as 5 - 5 from being stored as a negative zero.
  Publish(result, sum, negative && !BN_is_zero(sum));
}

// The reduction r = a mod |m| of a non-negative magnitude.
void Reduce(BIGNUM* result, const BIGNUM* value, const BIGNUM* modulus, BN_CTX* context) {
  // BN_nnmod gives a remainder in [0, |m|), so 17 mod 5 is 2; clearing the sign afterwards keeps
  // the stored magnitude unsigned.
  BigInt_Require(BN_nnmod(result, value, modulus, context) == 1);
  BN_set_negative(result, 0);
}

}  // namespace

bool BigInt_Add(BigInt* result, const BigInt* a, const BigInt* b) {
  AddSigned(BigInt_Check(result), BigInt_Check(a), BigInt_Check(b), false);
  return true;
}

bool BigInt_Subtract(BigInt* result, const BigInt* a, const BigInt* b) {
  AddSigned(BigInt_Check(result), BigInt_Check(a), BigInt_Check(b), true);
  return true;
}

bool BigInt_Multiply(BigInt* result, const BigInt* first, const BigInt* second) {
  BigInt* r = BigInt_Check(result);
  const BigInt* a = BigInt_Check(first);
  const BigInt* b = BigInt_Check(second);
  // The sign is the exclusive-or of the operands' signs; the magnitudes multiply as unsigned
  // values.
  bool negative = a->Negative != b->Negative;
  ScratchFrame frame;
  BIGNUM* product = frame.Take();
  BigInt_Require(BN_mul(product, a->Magnitude, b->Magnitude, frame.Context()) == 1);
  Publish(r, product, negative);
  return true;
}

bool BigInt_ShiftLeft(BigInt* result, const BigInt* a, int32_t bits) {
  BigInt* r = BigInt_Check(result);
  const BigInt* value = BigInt_Check(a);
  if (bits < 0) return false;
  bool negative = value->Negative;
  // BN_lshift accepts the same BIGNUM as source and target, so result may be a; a negative count
  // was refused above, before anything was written.
  BigInt_Require(BN_lshift(r->Magnitude, value->Magnitude, bits) == 1);
  r->Negative = negative;
  return true;
}

bool BigInt_ShiftRight(BigInt* result, const BigInt* a, int32_t bits) {
  BigInt* r = BigInt_Check(result);
  const BigInt* value = BigInt_Check(a);
  if (bits < 0) return false;
  bool negative = value->Negative;
  // The sign is carried over unchanged and only the magnitude is shifted, so -7 shifted right by 1
  // gives -3.
  BigInt_Require(BN_rshift(r->Magnitude, value->Magnitude, bits) == 1);
  r->Negative = negative;
  return true;
}

bool BigInt_Modulo(BigInt* result, const BigInt* a, const BigInt* m) {
  BigInt* r = BigInt_Check(result);
  const BigInt* value = BigInt_Check(a);
  const BigInt* modulus = BigInt_Check(m);
  // Only the modulus's magnitude is used, so its sign is ignored: 17 mod -5 still gives 2.
  CheckReduction(modulus, value->Negative);
  ScratchFrame frame;
  BIGNUM* remainder = frame.Take();
  Reduce(remainder, value->Magnitude, modulus->Magnitude, frame.Context());
  Publish(r, remainder, false);
  return true;
}

bool BigInt_ModuloSquare(BigInt* result, const BigInt* a, const BigInt* m) {
  BigInt* r = BigInt_Check(result);
  const BigInt* value = BigInt_Check(a);
  const BigInt* modulus = BigInt_Check(m);
  // A square is never negative, so only the modulus is checked; (-3) squared mod 7 gives 9 mod 7 =
  // 2.
  CheckReduction(modulus, false);
  ScratchFrame frame;
  BIGNUM* square = frame.Take();
  BigInt_Require(BN_sqr(square, value->Magnitude, frame.Context()) == 1);
  Reduce(square, square, modulus->Magnitude, frame.Context());
  Publish(r, square, false);
  return true;
}

bool BigInt_ModuloMultiply(BigInt* result, const BigInt* first, const BigInt* second, const BigInt* m) {
  BigInt* r = BigInt_Check(result);
  const BigInt* a = BigInt_Check(first);
  const BigInt* b = BigInt_Check(second);
  const BigInt* modulus = BigInt_Check(m);
  // A product of operands with different signs would be negative, which the reduction refuses.
  CheckReduction(modulus, a->Negative != b->Negative);
  ScratchFrame frame;
  BIGNUM* product = frame.Take();
  BigInt_Require(BN_mod_mul(product, a->Magnitude, b->Magnitude, modulus->Magnitude, frame.Context()) == 1);
  BN_set_negative(product, 0);
  Publish(r, product, false);
  return true;
}

bool BigInt_ModuloPower(BigInt* result, const BigInt* base, const BigInt* exponent, const BigInt* m) {
  BigInt* r = BigInt_Check(result);
  const BigInt* b = BigInt_Check(base);
  const BigInt* e = BigInt_Check(exponent);
  const BigInt* modulus = BigInt_Check(m);
  // The binary method starts from 1 and reduces only the products, so no bits leave 1 as it is.
  if (BN_is_zero(e->Magnitude)) {
    SetOne(r);
    return true;
  }
  // The first product is 1 * base: negative, and refused by its reduction, when the base is
  // negative and bit 0 is set. Any later factor is a square.
  CheckReduction(modulus, b->Negative && BN_is_odd(e->Magnitude));
  ScratchFrame frame;
  BIGNUM* power = frame.Take();
  // Only magnitudes enter the exponentiation. The exponent's sign is ignored, and with an even
  // exponent a negative base gives the same result as its magnitude: (-3)^2 mod 7 equals 3^2 mod 7
  // = 2.
  if (BN_is_odd(modulus->Magnitude)) {
    BigInt_Require(BN_mod_exp_mont_consttime(power, b->Magnitude, e->Magnitude, modulus->Magnitude, frame.Context(),
                                             nullptr) == 1);
  } else {
    // OpenSSL's constant-time ladder needs an odd modulus; even moduli never carry a private key.
    BigInt_Require(BN_mod_exp(power, b->Magnitude, e->Magnitude, modulus->Magnitude, frame.Context()) == 1);
  }
  Publish(r, power, false);
  return true;
}

bool BigInt_ModuloInverse(BigInt* result, const BigInt* a, const BigInt* m) {
  BigInt* r = BigInt_Check(result);
  const BigInt* value = BigInt_Check(a);
  const BigInt* modulus = BigInt_Check(m);
  Debug_AssertText(!BN_is_zero(value->Magnitude), "!BigInt_IsZero(Argument)", "Argument must not be zero!");
  ScratchFrame frame;
  BIGNUM* signedValue = frame.Take();
  BIGNUM* inverse = frame.Take();
  BigInt_Require(BN_copy(signedValue, value->Magnitude) != nullptr);
  // The sign is carried into the OpenSSL value, so a negative argument is inverted as such. For
  // example, -3 modulo 7 acts as 4, whose inverse is 2, since 4 × 2 = 8 ≡ 1.
  BN_set_negative(signedValue, value->Negative ? 1 : 0);
  // Returns false for a zero modulus or when no inverse exists, such as 2 modulo 4; result is then
  // left untouched.
  if (BN_is_zero(modulus->Magnitude) || BN_mod_inverse(inverse, signedValue, modulus->Magnitude, frame.Context()) == nullptr) {
    return false;
  }
  Publish(r, inverse, false);
  return true;
}

bool BigInt_ModuloRandom(BigInt* result, const BigInt* m) {
  BigInt* r = BigInt_Check(result);
  const BigInt* modulus = BigInt_Check(m);
  // The address test handles the weak reference: without a linked definition the address is null
  // and the variable must not be read. A test value that is set is copied as is, with no range
  // check.
  if (&GlobalRandomNumberForTest != nullptr && GlobalRandomNumberForTest != nullptr) {
    return BigInt_Copy(r, GlobalRandomNumberForTest);
  }
  CheckReduction(modulus, false);
  // As many random 32-bit limbs as the modulus has, reduced modulo it.
  int32_t byteCount = (BN_num_bits(modulus->Magnitude) + 31) / 32 * 4;
  std::vector<uint8_t> bytes(byteCount);
  ScratchFrame frame;
  BIGNUM* drawn = frame.Take();
  bool found = false;
  // A draw that reduces to zero is retried, up to kRandomDraws times; a failed fill of random
  // bytes ends the loop at once.
  for (int32_t draw = 0; draw < kRandomDraws && !found; draw++) {
    if (!Memory_CryptFill(bytes.data(), byteCount)) break;
    BigInt_Require(BN_bin2bn(bytes.data(), byteCount, drawn) != nullptr);
    Reduce(drawn, drawn, modulus->Magnitude, frame.Context());
    found = !BN_is_zero(drawn);
  }
  // The raw random bytes and the scratch copy are wiped, so the drawn value survives the call only
  // in result.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  Publish(r, drawn, false);
  BN_clear(drawn);
  // Returns false when no nonzero value was found; result is written either way.
  return found;
}

// ---------------------------------------------------------------------------------------------
// Montgomery exponentiation
// ---------------------------------------------------------------------------------------------

bool BigInt_MontgomeryCreate(BigIntMontgomery** out, const BigInt* modulus) {
  Debug_CheckPointer(out);
  *out = nullptr;
  const BigInt* m = BigInt_Check(modulus);
  // Montgomery form needs an odd modulus above 1, so even moduli and 1 are refused, with *out left
  // null.
  if (!BN_is_odd(m->Magnitude) || BN_is_one(m->Magnitude)) return false;
  auto* context = static_cast<BigIntMontgomery*>(Memory_AllocZero(static_cast<int32_t>(sizeof(BigIntMontgomery))));
  context->Tag = kBigIntMontgomeryTag;
  // A 2048-bit modulus gives 2049.
  context->BitLengthPlusOne = BN_num_bits(m->Magnitude) + 1;
  Initialise(&context->Modulus);
  // The context keeps its own copy of the modulus, so the caller's number may change or be freed
  // afterwards.
  Publish(&context->Modulus, m->Magnitude, false);
  context->Context = BN_MONT_CTX_new();
  BigInt_Require(context->Context != nullptr);
  // The Montgomery constants are computed once here and reused by every BigInt_MontgomeryPower
  // call on this context.
  BigInt_Require(BN_MONT_CTX_set(context->Context, context->Modulus.Magnitude, ThreadContext()) == 1);
  *out = context;
  return true;
}

bool BigInt_MontgomeryDestroy(BigIntMontgomery** context) {
  Debug_CheckPointer(context);
  auto* self = const_cast<BigIntMontgomery*>(Montgomery_Check(*context));
  BN_MONT_CTX_free(self->Context);
  Release(&self->Modulus);
  self->Tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(BigIntMontgomery)));
  *context = nullptr;
  return true;
}

int32_t BigInt_MontgomeryGetModuloByteCount(const BigIntMontgomery* context) {
  // Rounds up, so a 2047-bit modulus and a 2048-bit modulus both give 256 bytes.
  return (BN_num_bits(Montgomery_Check(context)->Modulus.Magnitude) + 7) / 8;
}

bool BigInt_MontgomeryPower(BigInt* result, const BigInt* base, const BigInt* exponent,
                            const BigIntMontgomery* context) {
  BigInt* r = BigInt_Check(result);
  const BigInt* b = BigInt_Check(base);
  const BigInt* e = BigInt_Check(exponent);
  const BigIntMontgomery* self = Montgomery_Check(context);
  // The base enters the Montgomery domain through a reduction, which refuses a negative value.
  CheckReduction(&self->Modulus, b->Negative);
  ScratchFrame frame;
  BIGNUM* power = frame.Take();
  // Uses the precomputed constants instead of rebuilding them on each call; only the exponent's
  // magnitude is used.
  BigInt_Require(BN_mod_exp_mont_consttime(power, b->Magnitude, e->Magnitude, self->Modulus.Magnitude,
                                           frame.Context(), self->Context) == 1);
  Publish(r, power, false);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------------------------

bool BigInt_ImportBinary(BigInt* number, const void* bytes, int32_t length) {
  BigInt* self = BigInt_Check(number);
  Debug_CheckPointer(bytes);
  if (length < 0) return false;
  // Reads big-endian unsigned bytes: 01 00 gives 256, and length 0 gives zero.
  BigInt_Require(BN_bin2bn(static_cast<const uint8_t*>(bytes), length, self->Magnitude) != nullptr);
  self->Negative = false;
  return true;
}

bool BigInt_ExportBinary(const BigInt* number, void* buffer, int32_t capacity, int32_t* written) {
  const BigInt* self = BigInt_Check(number);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(written);
  *written = 0;
  // Writes the minimal big-endian form, so zero writes no bytes; a capacity below the byte count
  // gives false with *written left at 0.
  int32_t byteCount = BN_num_bytes(self->Magnitude);
  if (capacity < byteCount) return false;
  *written = BN_bn2bin(self->Magnitude, static_cast<uint8_t*>(buffer));
  return true;
}

bool BigInt_ExportBinaryFixedSize(const BigInt* number, void* buffer, int32_t size) {
  const BigInt* self = BigInt_Check(number);
  Debug_CheckPointer(buffer);
  if (size < BN_num_bytes(self->Magnitude)) return false;
  // Leading bytes are zero-filled, so 0x0102 in size 4 gives 00 00 01 02; a value longer than size
  // is refused.
  return BN_bn2binpad(self->Magnitude, static_cast<uint8_t*>(buffer), size) == size;
}

bool BigInt_ImportHex(BigInt* number, const char* text) {
  BigInt* self = BigInt_Check(number);
  Debug_CheckPointer(text);
  // An empty string is refused; otherwise a single leading '-' sets the sign.
  if (text[0] == 0) return false;
  bool negative = text[0] == '-';
  const char* digits = negative ? text + 1 : text;
  // Only the leading run of hex digits counts and reading stops at the first other character, so
  // "12zz" reads as 0x12 = 18 and "-1f" as -31.
  size_t runLength = strspn(digits, "0123456789abcdefABCDEF");
  if (runLength == 0) {
    BN_zero(self->Magnitude);
  } else {
    // BN_hex2bn reads a terminated run, and would take a second '-' as its own sign.
    std::string run(digits, runLength);
    BIGNUM* magnitude = self->Magnitude;
    // BN_hex2bn reuses the existing magnitude and returns how many characters it read, which must
    // be the whole run.
    BigInt_Require(BN_hex2bn(&magnitude, run.c_str()) == static_cast<int>(runLength));
  }
  self->Negative = negative;
  return true;
}

bool BigInt_ExportHex(const BigInt* number, char* buffer, int32_t capacity) {
  const BigInt* self = BigInt_Check(number);
  Debug_CheckPointer(buffer);
  int32_t byteCount = BN_num_bytes(self->Magnitude);
  // Needs room for two hex characters per byte plus the terminator, so a 3-byte value needs
  // capacity 7; no sign is written. The 64-bit product keeps a large byte count from overflowing.
  if (capacity < 2 * static_cast<int64_t>(byteCount) + 1) return false;
  // At least one byte is allocated so that data() is usable even for zero, which exports as an
  // empty string.
  std::vector<uint8_t> bytes(std::max(byteCount, 1));
  BN_bn2bin(self->Magnitude, bytes.data());
  if (byteCount == 0) {
    buffer[0] = 0;
    return true;
  }
  return String_ConvertToHex(bytes.data(), byteCount, false, buffer, capacity);
}

// ---------------------------------------------------------------------------------------------
// Word kernels
// ---------------------------------------------------------------------------------------------

namespace {

// A 128-bit unsigned type, a GCC and Clang extension, that holds a full 64 × 64-bit product.
typedef unsigned __int128 DoubleWord;

// A three-word column accumulator for product scanning.
struct ColumnSum {
  uint64_t low = 0, middle = 0, high = 0;
  // Adds the product's low half into low, then its high half plus that carry into middle. A carry
  // out of middle goes to high, so a column can absorb many products without losing bits.
  void Add(DoubleWord product) {
    DoubleWord sum = static_cast<DoubleWord>(low) + static_cast<uint64_t>(product);
    low = static_cast<uint64_t>(sum);
    sum = static_cast<DoubleWord>(middle) + static_cast<uint64_t>(product >> 64) + static_cast<uint64_t>(sum >> 64);
    middle = static_cast<uint64_t>(sum);
    high += static_cast<uint64_t>(sum >> 64);
  }
  // Returns the finished low word and moves the accumulator down 64 bits; what remains is the
  // carry into the next column.
  uint64_t Shift() {
    uint64_t word = low;
    low = middle;
    middle = high;
    high = 0;
    return word;
  }
};

}  // namespace

// Uses product scanning: out, which needs 2n words, gets word k as the sum of every a[i] × b[k -
// i] plus the carry. For n = 2 the columns are a0b0, then a0b1 + a1b0, then a1b1, then the final
// carry word.
void BigUIntLowMultiply(uint64_t* out, const uint64_t* a, const uint64_t* b, int32_t n) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(a);
  Debug_CheckPointer(b);
  ColumnSum column;
  for (int32_t k = 0; k < 2 * n - 1; k++) {
    // The bounds keep both i and k - i within 0 to n - 1.
    for (int32_t i = std::max(0, k - n + 1); i <= std::min(k, n - 1); i++) {
      column.Add(static_cast<DoubleWord>(a[i]) * b[k - i]);
    }
    out[k] = column.Shift();
  }
  // The top word is only the carry left after the last column; when n is 0 nothing is written.
  if (n > 0) out[2 * n - 1] = column.Shift();
}

// Uses the same scanning as BigUIntLowMultiply with b equal to a, so out again needs 2n words.
void BigUIntLowSquare(uint64_t* out, const uint64_t* a, int32_t n) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(a);
  ColumnSum column;
  for (int32_t k = 0; k < 2 * n - 1; k++) {
    // Each product off the diagonal occurs twice in the column.
    for (int32_t i = std::max(0, k - n + 1); i < k - i; i++) {
      DoubleWord product = static_cast<DoubleWord>(a[i]) * a[k - i];
      column.Add(product);
      column.Add(product);
    }
    if (k % 2 == 0) column.Add(static_cast<DoubleWord>(a[k / 2]) * a[k / 2]);
    out[k] = column.Shift();
  }
  if (n > 0) out[2 * n - 1] = column.Shift();
}
