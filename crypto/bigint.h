// Arbitrary-precision integers in sign-and-magnitude form under RSA, elliptic curves, ASN.1
// integers, serial numbers and web keys. The magnitude lives in an OpenSSL BIGNUM, the sign beside it.
//
// Numbers are plain records with a class tag and no reference count, owned by one holder: either
// their own allocation (BigInt_Create / BigInt_Delete) or caller storage (BigInt_Stack /
// BigInt_Unstack, typically a local variable). Every function checks its number arguments and ends
// the process with "Pointer is NULL" or "Class mismatch pointer (...)" on misuse. Results go to the
// first argument, which may be the same number as an operand. Functions return true unless noted.
//
// Signs follow the sign-and-magnitude rules: a sum or difference that is zero is never negative;
// a product is negative when exactly one operand is and a shift keeps the sign of its operand, even
// when the magnitude comes out zero; BigInt_ImportHex keeps the '-' it read ("-" alone is a negative
// zero). BigInt_Equal compares sign and value, so such a zero differs from a plain 0.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct bignum_st;
struct bn_mont_ctx_st;

constexpr ClassTag kBigIntTag = 0x1ca4d8e2;
constexpr ClassTag kBigIntMontgomeryTag = 0xd64069cf;

struct BigInt {
  ClassTag Tag;
  bignum_st* Magnitude;  // never negative itself; made by Create/Stack, wiped and freed by Delete/Unstack
  bool Negative;
};

// A modulus prepared for repeated exponentiation (an RSA key keeps one); read-only once built.
struct BigIntMontgomery {
  ClassTag Tag;
  int32_t BitLengthPlusOne;  // k: R = 2^k
  BigInt Modulus;
  bn_mont_ctx_st* Context;
};

// Life and plain access.
bool BigInt_Create(BigInt** out);
// Wipes and frees the number and clears *number.
bool BigInt_Delete(BigInt** number);
// Initialises a zero number in caller storage of BigInt_SizeOf() bytes; BigInt_Unstack wipes and
// frees what it holds and leaves the storage untagged.
bool BigInt_Stack(BigInt* number);
bool BigInt_Unstack(BigInt* number);
int32_t BigInt_SizeOf();
// Value 0, not negative.
bool BigInt_Reset(BigInt* number);
bool BigInt_Copy(BigInt* destination, const BigInt* source);
// The word's 32 bits as a non-negative value (-1 gives 0xFFFFFFFF).
bool BigInt_SetWord(BigInt* number, int32_t word);
// -1 when negative, 0 for zero (whatever its sign), 1 when positive.
int32_t BigInt_GetSign(const BigInt* number);
bool BigInt_IsZero(const BigInt* number);
// Flips the sign of a non-zero value; a zero is left as it is.
bool BigInt_Negate(BigInt* number);
// A bit of the magnitude; false for a negative index or one beyond the value.
bool BigInt_IsBitSet(const BigInt* number, int32_t bit);
int32_t BigInt_BitCount(const BigInt* number);
int32_t BigInt_ByteCount(const BigInt* number);
// The sign of |a| - |b|; both must be non-negative, else the process ends.
int32_t BigInt_Compare(const BigInt* a, const BigInt* b);
// Same sign and same value.
bool BigInt_Equal(const BigInt* a, const BigInt* b);

// Arithmetic.
bool BigInt_Add(BigInt* result, const BigInt* a, const BigInt* b);
bool BigInt_Subtract(BigInt* result, const BigInt* a, const BigInt* b);
bool BigInt_Multiply(BigInt* result, const BigInt* a, const BigInt* b);
// |a| shifted, sign of a; false for a negative bit count.
bool BigInt_ShiftLeft(BigInt* result, const BigInt* a, int32_t bits);
bool BigInt_ShiftRight(BigInt* result, const BigInt* a, int32_t bits);
// a mod |m| for a >= 0; a zero modulus or a negative a ends the process.
bool BigInt_Modulo(BigInt* result, const BigInt* a, const BigInt* m);
bool BigInt_ModuloSquare(BigInt* result, const BigInt* a, const BigInt* m);
// A negative product ends the process, as its reduction would.
bool BigInt_ModuloMultiply(BigInt* result, const BigInt* a, const BigInt* b, const BigInt* m);
// base^exponent mod m; an exponent of 0 gives 1. Odd moduli run in constant time with respect to
// the exponent (it may be a private key).
bool BigInt_ModuloPower(BigInt* result, const BigInt* base, const BigInt* exponent, const BigInt* m);
// a^-1 mod m. A zero a ends the process; false when a and m are not coprime (no inverse exists).
bool BigInt_ModuloInverse(BigInt* result, const BigInt* a, const BigInt* m);
// A random value in 1 .. m - 1 from the platform's random source; false when 16 draws all gave 0.
bool BigInt_ModuloRandom(BigInt* result, const BigInt* m);

// Montgomery exponentiation. Creating fails (false, no context) unless the modulus is odd and
// greater than 1. Powers run in constant time with respect to the exponent.
bool BigInt_MontgomeryCreate(BigIntMontgomery** out, const BigInt* modulus);
bool BigInt_MontgomeryDestroy(BigIntMontgomery** context);
// (bit length of the modulus + 7) / 8.
int32_t BigInt_MontgomeryGetModuloByteCount(const BigIntMontgomery* context);
// base^exponent mod m for base >= 0 (a negative base ends the process); an exponent of 0 gives 1.
bool BigInt_MontgomeryPower(BigInt* result, const BigInt* base, const BigInt* exponent,
                            const BigIntMontgomery* context);

// Conversion.
// Unsigned big-endian magnitude, not negative; length 0 gives 0. A null byte pointer ends the process.
bool BigInt_ImportBinary(BigInt* number, const void* bytes, int32_t length);
// The minimal big-endian bytes of the magnitude (none for zero); false, with 0 written, when the
// capacity is below the byte count.
bool BigInt_ExportBinary(const BigInt* number, void* buffer, int32_t capacity, int32_t* written);
// Right-aligned in exactly size bytes, zero-filled in front; false (nothing written) when they don't fit.
bool BigInt_ExportBinaryFixedSize(const BigInt* number, void* buffer, int32_t size);
// An optional '-', then the longest run of hexadecimal digits; anything after the run is ignored.
// False for an empty text; no digits at all give 0 with the sign as read.
bool BigInt_ImportHex(BigInt* number, const char* text);
// Upper-case digits, two per byte of the minimal big-endian magnitude, terminated; zero gives "".
// False, nothing written, when the capacity is below two characters per byte plus the terminator.
bool BigInt_ExportHex(const BigInt* number, char* buffer, int32_t capacity);

// Fixes the value BigInt_ModuloRandom returns (a null number restores random draws); the number is
// not copied and must outlive its use. Defined only in test builds (tests/crypto/bigint-test-hook.cpp):
// a fixed ECDSA nonce reveals the private key, so a shipped program that calls it does not link.
bool BigInt_SetRandomNumberForTest(BigInt* number);

// Word kernels on unsigned 64-bit words, least significant first; out must not overlap the inputs.
// out receives the 2n-word product of two n-word numbers, or the 2n-word square.
void BigUIntLowMultiply(uint64_t* out, const uint64_t* a, const uint64_t* b, int32_t n);
void BigUIntLowSquare(uint64_t* out, const uint64_t* a, int32_t n);
