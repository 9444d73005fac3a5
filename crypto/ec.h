// Elliptic curves: the domain parameters of one named prime curve y^2 = x^3 + ax + b over GF(p),
// and the point arithmetic of ECDSA (reading, decompressing, validating, adding, multiplying).
//
// The eight built-in curves are selected by their object identifier text. Their parameters are
// kept as numbers (EC_GetP and the others), and the arithmetic runs on OpenSSL's group for the same
// named curve: audited formulas, constant-time scalar multiplication, precomputed generator tables.
//
// Points are affine (x, y) with a flag for the point at infinity O. A point that takes part in
// arithmetic must be valid: on the curve, not O unless the operation says so, coordinates in
// 1 .. p - 1. Misuse (null or mistagged curve, null point) ends the process; bad input gives false.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "crypto/bigint.h"

constexpr ClassTag kECTag = 0x7d400fbf;
// Longest identifier text a curve accepts (its name field holds 24 bytes with the terminator).
constexpr int32_t kECCurveNameSize = 24;

// An affine point. Infinity set means O, and then X and Y mean nothing.
struct ECPoint {
  BigInt X;
  BigInt Y;
  bool Infinity;
};

struct EC;

// Points: Init creates both numbers (zero) with the flag clear; Reset sets x = y = 0 and clears the
// flag; Release frees the numbers.
bool ECPoint_Init(ECPoint* point);
bool ECPoint_Reset(ECPoint* point);
bool ECPoint_Release(ECPoint* point);
// Two points at infinity are equal; one at infinity and one not are not; else x and y decide.
bool ECPoint_Equal(const ECPoint* first, const ECPoint* second);

// An empty curve (all numbers zero, no name) / reset, free every number, free the record.
bool EC_Create(EC** out);
bool EC_Delete(EC** curve);
// Empties the name and zeroes p, a, b, G and n.
bool EC_Reset(EC* curve);
// Loads one of the eight curves by object identifier: "1.3.132.0.31" (secp192k1),
// "1.2.840.10045.3.1.1" (P-192), "1.3.132.0.32" (secp224k1), "1.3.132.0.33" (P-224),
// "1.3.132.0.10" (secp256k1), "1.2.840.10045.3.1.7" (P-256), "1.3.132.0.34" (P-384) and
// "1.3.132.0.35" (P-521). The identifier becomes the curve name (cut to 23 characters); false for
// one of 24 characters or more and for any other text, which leave the parameters as they were.
bool EC_InitParams(EC* curve, const char* identifier);

// The curve's own numbers, base point and name (borrowed; valid while the curve is unchanged).
const BigInt* EC_GetP(const EC* curve);
const BigInt* EC_GetA(const EC* curve);
const BigInt* EC_GetB(const EC* curve);
const BigInt* EC_GetN(const EC* curve);
const ECPoint* EC_GetG(const EC* curve);
const char* EC_GetCurveName(const EC* curve);

// Reads a SEC 1 encoding: 0x04 || x || y (odd length, the halves equal) or 0x02 / 0x03 || x (y
// recovered, odd for 0x03). Fewer than 3 bytes, any other first byte and a point that fails
// EC_ValidatePoint give false.
bool ECPoint_ImportBinary(ECPoint* point, const EC* curve, const void* bytes, int32_t length);
// Computes y from the point's x, with the parity the odd flag asks for. On curves with
// p = 3 (mod 4) y = w^((p + 1) / 4) for w = x^3 + ax + b, and the result is true (validation tells
// whether w had a root); on the others a general square root, false when w has none.
bool EC_DecompressPoint(const EC* curve, ECPoint* point, bool odd);
// True when the point is not O, x and y lie in 1 .. p - 1 and y^2 = x^3 + ax + b (mod p).
bool EC_ValidatePoint(const EC* curve, const ECPoint* point);
// R = P + Q. An operand at infinity gives a copy of the other; two finite operands must both be
// valid points (false otherwise, R untouched). R may be the same point as P or Q.
bool EC_PointAdd(const EC* curve, ECPoint* result, const ECPoint* first, const ECPoint* second);
// R = k * P for the magnitude of k (k >= n works modulo n). A zero scalar or P at infinity gives O;
// otherwise P must be a valid point (false otherwise, R untouched). Constant time in k.
bool EC_PointMultiply(const EC* curve, ECPoint* result, const ECPoint* point, const BigInt* scalar);
