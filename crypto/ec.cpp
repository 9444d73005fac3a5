// Elliptic curves: the eight named prime curves, their parameters as numbers, and point arithmetic
// on OpenSSL's group for the same curve. The parameters are our own published SEC 2 table; the
// group supplies formulas and constant-time multiplication that the affine method lacks.
#include "crypto/ec.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/str.h"
#include "crypto/asymmetric-internal.h"
#include "crypto/ec-internal.h"

struct EC {
  ClassTag Tag;
  char Name[kECCurveNameSize];  // the identifier the curve was selected by; empty when none
  BigInt P;
  BigInt A;  // kept as a value in 0 .. p - 1
  BigInt B;
  ECPoint G;
  BigInt N;
  // After EC_Create or EC_Reset this is 0. EC_DecompressPoint takes the exponent path only for 1
  // and sends every other value, 0 included, to BN_mod_sqrt.
  int32_t SquareRootMethod;  // 1 for p = 3 (mod 4), 2 for p = 5 (mod 8), 3 for p = 1 (mod 8)
  // Replaced by EC_InitParams and freed by EC_Reset. While it is null, EC_PointAdd and
  // EC_PointMultiply return false, unless an operand at infinity or a zero scalar answers first.
  EC_GROUP* Group;           // owned; null while the curve is empty
};

namespace {

// The SEC 2 (version 2) domain parameters, in the order identifiers are compared.
struct CurveParameters {
  // Matched against the caller's whole text, byte for byte; the first equal row wins.
  const char* Identifier;
  int32_t SquareRootMethod;
  // The OpenSSL curve number handed to EC_GROUP_new_by_curve_name; it must name the same curve as
  // this row's numbers.
  int OpenSslCurve;
  const char* P;
  const char* A;
  const char* B;
  const char* GX;
  const char* GY;
  const char* N;
};

// EC_InitParams scans this front to back. A new curve needs a row here with its identifier, root
// method and OpenSSL curve number.
constexpr CurveParameters kCurves[] = {
    {"1.3.132.0.31", 1, NID_secp192k1,  // secp192k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37", "0", "3",
     "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D", "9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D",
     "FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D"},
    {"1.2.840.10045.3.1.1", 1, NID_X9_62_prime192v1,  // secp192r1, P-192
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1", "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811", "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831"},
    {"1.3.132.0.32", 2, NID_secp224k1,  // secp224k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D", "0", "5",
     "A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C",
     "7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5",
     "010000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7"},
    {"1.3.132.0.33", 3, NID_secp224r1,  // secp224r1, P-224
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D"},
    {"1.3.132.0.10", 1, NID_secp256k1,  // secp256k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", "0", "7",
     "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
     "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"},
    {"1.2.840.10045.3.1.7", 1, NID_X9_62_prime256v1,  // secp256r1, P-256
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"},
    {"1.3.132.0.34", 1, NID_secp384r1,  // secp384r1, P-384
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973"},
    {"1.3.132.0.35", 1, NID_secp521r1,  // secp521r1, P-521
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D"
     "2C34F1EF451FD46B503F00",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C185"
     "6A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A2"
     "72C24088BE94769FD16650",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B889"
     "9C47AEBB6FB71E91386409"},
};

// Every entry point passes its curve through here before reading a field. The const_cast lets one
// checker serve the const getters and the mutating calls alike.
EC* EC_Self(const EC* curve, const char* file, int32_t line) {
  return static_cast<EC*>(Class_CheckBareTag(const_cast<EC*>(curve), kECTag, file, line));
}
// Expands at the call site, so __FILE__ and __LINE__ name the caller rather than EC_Self.
#define EC_Check(curve) EC_Self((curve), __FILE__, __LINE__)

// OpenSSL fails here only when it cannot allocate, which the core treats as fatal everywhere.
void Require(bool succeeded, const char* file, int32_t line) {
  if (!succeeded) Debug_AbortInt(file, line, "Elliptic curve arithmetic failed (out of memory)");
}
#define EC_Require(succeeded) Require((succeeded), __FILE__, __LINE__)

void CopyPoint(ECPoint* destination, const ECPoint* source) {
  // The early return lets EC_PointAdd write into the same point it received as an operand, without
  // copying a number onto itself.
  if (destination == source) return;
  BigInt_Copy(&destination->X, &source->X);
  BigInt_Copy(&destination->Y, &source->Y);
  destination->Infinity = source->Infinity;
}

void SetInfinity(ECPoint* point) {
  // Reset first zeroes X and Y, so each O made here carries x = y = 0 rather than stale
  // coordinates.
  ECPoint_Reset(point);
  point->Infinity = true;
}

// w = x^3 + a*x + b mod p, computed as ((x^2 mod p) + a) * x mod p, plus b, mod p.
void RightHandSide(const EC* curve, const BigInt* x, BigInt* w) {
  // Each step stays small: x^2 mod p is below p, adding a stays below 2p, the product is reduced,
  // and the final modulo absorbs b. Example with p = 7, a = 0, b = 3, x = 2: 4, then 4, then 8 mod
  // 7 = 1, then 4, so w = 4.
  BigInt_ModuloSquare(w, x, &curve->P);
  BigInt_Add(w, w, &curve->A);
  BigInt_ModuloMultiply(w, w, x, &curve->P);
  BigInt_Add(w, w, &curve->B);
  BigInt_Modulo(w, w, &curve->P);
}

bool InUnitRange(const BigInt* value, const BigInt* modulus) {
  // Zero and the modulus itself fall outside. With p = 7 only 1 .. 6 pass, and a negative value
  // fails on its sign.
  return BigInt_GetSign(value) > 0 && BigInt_Compare(value, modulus) < 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with ECDSA
// ---------------------------------------------------------------------------------------------

BN_CTX* EC_ScratchContext() {
  // thread_local gives each thread its own context. It is created on the thread's first call and
  // freed by BN_CTX_free when the thread ends, so two threads never share one.
  thread_local std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  // A failed BN_CTX_new leaves the pointer null for this thread, and every later call then stops
  // here.
  EC_Require(context != nullptr);
  return context.get();
}

const EC_GROUP* EC_GetGroup(const EC* curve) { return EC_Check(curve)->Group; }

ECGroupPoint EC_NewGroupPoint(const EC* curve) {
  const EC* self = EC_Check(curve);
  // An empty curve has no group to allocate from, so this is treated as misuse rather than as bad
  // input.
  Debug_CheckPointer(self->Group);
  ECGroupPoint point(EC_POINT_new(self->Group));
  EC_Require(point != nullptr);
  return point;
}

bool EC_PointToGroup(const EC* curve, const ECPoint* point, EC_POINT* out) {
  const EC* self = EC_Check(curve);
  Debug_CheckPointer(point);
  // OpenSSL reduces coordinates modulo p before its own curve check, so the range is ours to check.
  if (point->Infinity || !InUnitRange(&point->X, &self->P) || !InUnitRange(&point->Y, &self->P)) return false;
  // Reached only after the range checks, which already fail on an empty curve because p = 0 admits
  // no value. This check keeps a null group away from OpenSSL.
  if (self->Group == nullptr) return false;
  // Only the magnitudes are handed over. That is enough because the range checks above proved both
  // coordinates positive.
  if (EC_POINT_set_affine_coordinates(self->Group, out, point->X.Magnitude, point->Y.Magnitude,
                                      EC_ScratchContext()) != 1) {
    // Not on the curve: the refusal is our answer, not an error for whoever reads OpenSSL's queue.
    ERR_clear_error();
    return false;
  }
  return true;
}

void EC_PointFromGroup(const EC* curve, const EC_POINT* point, ECPoint* out) {
  const EC* self = EC_Check(curve);
  // O has no affine coordinates, so it must be caught before OpenSSL is asked for them.
  if (EC_POINT_is_at_infinity(self->Group, point) == 1) {
    SetInfinity(out);
    return;
  }
  // OpenSSL writes only the magnitudes, so the sign and infinity flags are set by hand below.
  // Otherwise a previous negative or O value in out would survive.
  EC_Require(EC_POINT_get_affine_coordinates(self->Group, point, out->X.Magnitude, out->Y.Magnitude,
                                             EC_ScratchContext()) == 1);
  out->X.Negative = false;
  out->Y.Negative = false;
  out->Infinity = false;
}

// ---------------------------------------------------------------------------------------------
// Points
// ---------------------------------------------------------------------------------------------

bool ECPoint_Init(ECPoint* point) {
  Debug_CheckPointer(point);
  BigInt_Stack(&point->X);
  BigInt_Stack(&point->Y);
  point->Infinity = false;
  return true;
}

bool ECPoint_Reset(ECPoint* point) {
  Debug_CheckPointer(point);
  BigInt_Reset(&point->X);
  BigInt_Reset(&point->Y);
  point->Infinity = false;
  return true;
}

bool ECPoint_Release(ECPoint* point) {
  Debug_CheckPointer(point);
  BigInt_Unstack(&point->X);
  BigInt_Unstack(&point->Y);
  point->Infinity = false;
  return true;
}

bool ECPoint_Equal(const ECPoint* first, const ECPoint* second) {
  Debug_CheckPointer(first);
  Debug_CheckPointer(second);
  // The X and Y of an O point mean nothing, so the flags decide alone. Two O points with different
  // leftover coordinates still compare equal.
  if (first->Infinity || second->Infinity) return first->Infinity == second->Infinity;
  return BigInt_Equal(&first->X, &second->X) && BigInt_Equal(&first->Y, &second->Y);
}

// ---------------------------------------------------------------------------------------------
// Curves
// ---------------------------------------------------------------------------------------------

bool EC_Create(EC** out) {
  Debug_CheckPointer(out);
  // Zeroed memory already gives an empty name, a null group and SquareRootMethod 0, the same state
  // EC_Reset produces.
  auto* curve = static_cast<EC*>(Memory_AllocZero(static_cast<int32_t>(sizeof(EC))));
  curve->Tag = kECTag;
  // These four numbers are undone by BigInt_Unstack in EC_Delete, in the same list. G pairs
  // ECPoint_Init with ECPoint_Release.
  for (BigInt* number : {&curve->P, &curve->A, &curve->B, &curve->N}) BigInt_Stack(number);
  ECPoint_Init(&curve->G);
  *out = curve;
  return true;
}

bool EC_Delete(EC** curve) {
  Debug_CheckPointer(curve);
  EC* self = EC_Check(*curve);
  EC_Reset(self);
  for (BigInt* number : {&self->P, &self->A, &self->B, &self->N}) BigInt_Unstack(number);
  ECPoint_Release(&self->G);
  // Clearing the tag before the memory is freed means the record no longer carries kECTag.
  self->Tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(EC)));
  *curve = nullptr;
  return true;
}

bool EC_Reset(EC* curve) {
  EC* self = EC_Check(curve);
  self->Name[0] = 0;
  for (BigInt* number : {&self->P, &self->A, &self->B, &self->N}) BigInt_Reset(number);
  ECPoint_Reset(&self->G);
  self->SquareRootMethod = 0;
  // EC_GROUP_free does nothing on null, so resetting an empty curve, or resetting twice, only
  // repeats the zeroing.
  EC_GROUP_free(self->Group);
  self->Group = nullptr;
  return true;
}

bool EC_InitParams(EC* curve, const char* identifier) {
  EC* self = EC_Check(curve);
  Debug_CheckPointer(identifier);
  // The name is written before any check. A refused identifier, whether too long or unknown, still
  // replaces the name, while the numbers and group keep their old values.
  String_CopyLength(self->Name, identifier, kECCurveNameSize);
  // Example: 23 characters go on to the table search; 24 or more return false, since
  // kECCurveNameSize holds 23 characters and the terminator.
  if (strlen(identifier) >= static_cast<size_t>(kECCurveNameSize)) return false;
  const CurveParameters* found = nullptr;
  for (const CurveParameters& parameters : kCurves) {
    // Whole-text comparison: a prefix, or a text with trailing characters, matches no row.
    if (std::string_view(parameters.Identifier) == identifier) {
      found = &parameters;
      break;
    }
  }
  if (found == nullptr) return false;
  // The new group is obtained before the old one is freed. A null result stops the process here,
  // so no path leaves Group freed but not replaced.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(found->OpenSslCurve);
  EC_Require(group != nullptr);
  EC_GROUP_free(self->Group);
  self->Group = group;
  self->SquareRootMethod = found->SquareRootMethod;
  // The chain stops at the first text that fails to import. The group and root method above are
  // already in place either way.
  bool loaded = BigInt_ImportHex(&self->P, found->P) && BigInt_ImportHex(&self->A, found->A) &&
                BigInt_ImportHex(&self->B, found->B) && BigInt_ImportHex(&self->G.X, found->GX) &&
                BigInt_ImportHex(&self->G.Y, found->GY) && BigInt_ImportHex(&self->N, found->N);
  // G comes from the table as a finite point, so its flag is cleared in case the point was O.
  self->G.Infinity = false;
  return loaded;
}

// Each getter returns a pointer into the record itself. A later EC_InitParams, EC_Reset or
// EC_Delete changes or invalidates what it points at.
const BigInt* EC_GetP(const EC* curve) { return &EC_Check(curve)->P; }
const BigInt* EC_GetA(const EC* curve) { return &EC_Check(curve)->A; }
const BigInt* EC_GetB(const EC* curve) { return &EC_Check(curve)->B; }
const BigInt* EC_GetN(const EC* curve) { return &EC_Check(curve)->N; }
const ECPoint* EC_GetG(const EC* curve) { return &EC_Check(curve)->G; }
const char* EC_GetCurveName(const EC* curve) { return EC_Check(curve)->Name; }

// ---------------------------------------------------------------------------------------------
// Encoded points, decompression, validation
// ---------------------------------------------------------------------------------------------

bool ECPoint_ImportBinary(ECPoint* point, const EC* curve, const void* bytes, int32_t length) {
  Debug_CheckPointer(point);
  const EC* self = EC_Check(curve);
  // Three bytes is the shortest uncompressed form: a prefix and two one-byte halves.
  if (length < 3) return false;
  Debug_CheckPointer(bytes);
  // Clearing first keeps an earlier infinity flag or coordinate out of the result.
  ECPoint_Reset(point);
  const auto* encoded = static_cast<const uint8_t*>(bytes);
  switch (encoded[0]) {
    case 0x04: {
      // The halves must be equal, so the total length is odd. For P-256, 65 bytes give half = 32,
      // while 64 bytes are refused.
      if (length % 2 == 0) return false;
      int32_t half = (length - 1) / 2;
      BigInt_ImportBinary(&point->X, encoded + 1, half);
      BigInt_ImportBinary(&point->Y, encoded + 1 + half, half);
      break;
    }
    case 0x02:
    case 0x03:
      // Everything after the prefix is x, with no length check against the curve. An x of p or
      // more is refused by the range check in EC_ValidatePoint.
      BigInt_ImportBinary(&point->X, encoded + 1, length - 1);
      // The prefix byte picks which of the two roots is kept: 0x03 asks for the odd one.
      if (!EC_DecompressPoint(self, point, encoded[0] == 0x03)) return false;
      break;
    default:
      // Hybrid forms (0x06, 0x07) and anything else are not SEC 1 public keys we accept.
      return false;
  }
  // Both forms end here. With SquareRootMethod 1 this is the step that rejects an x whose w has no
  // root, since the exponent path always yields some value.
  return EC_ValidatePoint(self, point);
}

bool EC_DecompressPoint(const EC* curve, ECPoint* point, bool odd) {
  const EC* self = EC_Check(curve);
  Debug_CheckPointer(point);
  StackedNumber w;
  RightHandSide(self, &point->X, w.get());
  if (self->SquareRootMethod == 1) {
    // p = 3 (mod 4): the root, when one exists, is w^((p + 1) / 4); validation tells whether it did.
    StackedNumber exponent, one;
    // Because p = 3 (mod 4), p + 1 is divisible by 4, so the shift by 2 divides exactly. For
    // example, p = 7 gives an exponent of 2.
    BigInt_SetWord(one.get(), 1);
    BigInt_Add(exponent.get(), &self->P, one.get());
    BigInt_ShiftRight(exponent.get(), exponent.get(), 2);
    BigIntMontgomery* context = nullptr;
    // The Montgomery context is built for p on every call and destroyed after the single power.
    if (!BigInt_MontgomeryCreate(&context, &self->P)) return false;
    // Example with p = 7 and w = 4: 4^2 = 16 = 2 (mod 7), and 2^2 = 4 confirms the root.
    BigInt_MontgomeryPower(&point->Y, w.get(), exponent.get(), context);
    BigInt_MontgomeryDestroy(&context);
  } else {
    // p = 5 (mod 8) and p = 1 (mod 8): OpenSSL's general square root (Atkin, Tonelli-Shanks).
    if (BN_mod_sqrt(point->Y.Magnitude, w.get()->Magnitude, self->P.Magnitude, EC_ScratchContext()) == nullptr) {
      // A missing root is an ordinary false result, so OpenSSL's error is removed from this
      // thread's queue.
      ERR_clear_error();
      // Y is cleared so no partial root is left in the point.
      BigInt_Reset(&point->Y);
      return false;
    }
    // BN_mod_sqrt wrote the magnitude only, so a sign flag from a previous value is cleared here.
    point->Y.Negative = false;
  }
  // p is odd, so p - y has the opposite parity to y. With p = 7 and y = 2, a request for odd gives
  // 5.
  if (BigInt_IsBitSet(&point->Y, 0) != odd) BigInt_Subtract(&point->Y, &self->P, &point->Y);
  point->Infinity = false;
  return true;
}

bool EC_ValidatePoint(const EC* curve, const ECPoint* point) {
  const EC* self = EC_Check(curve);
  Debug_CheckPointer(point);
  // These are the same bounds as in EC_PointToGroup, so a point accepted here can also be handed
  // to OpenSSL.
  if (point->Infinity || !InUnitRange(&point->X, &self->P) || !InUnitRange(&point->Y, &self->P)) return false;
  StackedNumber left, right;
  // Example with p = 7, a = 0, b = 3 and the point (2, 2): the left side is 4, the right side is 8
  // + 3 = 11 = 4, so the point is valid.
  BigInt_ModuloSquare(left.get(), &point->Y, &self->P);
  RightHandSide(self, &point->X, right.get());
  return BigInt_Equal(left.get(), right.get());
}

// ---------------------------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------------------------

bool EC_PointAdd(const EC* curve, ECPoint* result, const ECPoint* first, const ECPoint* second) {
  const EC* self = EC_Check(curve);
  Debug_CheckPointer(result);
  Debug_CheckPointer(first);
  Debug_CheckPointer(second);
  // O is the identity. second is tested first, so O + O copies first, which is O.
  if (second->Infinity) {
    CopyPoint(result, first);
    return true;
  }
  if (first->Infinity) {
    CopyPoint(result, second);
    return true;
  }
  if (self->Group == nullptr) return false;
  ECGroupPoint p = EC_NewGroupPoint(self), q = EC_NewGroupPoint(self), r = EC_NewGroupPoint(self);
  // result is written only at the end, so a refused operand leaves it untouched.
  if (!EC_PointToGroup(self, first, p.get()) || !EC_PointToGroup(self, second, q.get())) return false;
  // OpenSSL's addition covers doubling (P = Q) and P + (-P), which comes back as O through
  // EC_PointFromGroup.
  EC_Require(EC_POINT_add(self->Group, r.get(), p.get(), q.get(), EC_ScratchContext()) == 1);
  // Both operands were already copied into p and q, so writing result here is correct even when
  // result is first or second.
  EC_PointFromGroup(self, r.get(), result);
  return true;
}

bool EC_PointMultiply(const EC* curve, ECPoint* result, const ECPoint* point, const BigInt* scalar) {
  const EC* self = EC_Check(curve);
  Debug_CheckPointer(result);
  Debug_CheckPointer(point);
  // Zero times any point, and any multiple of O, is O; this answer needs no group.
  if (BigInt_IsZero(scalar) || point->Infinity) {
    SetInfinity(result);
    return true;
  }
  if (self->Group == nullptr) return false;
  ECGroupPoint p = EC_NewGroupPoint(self), r = EC_NewGroupPoint(self);
  // An off-curve or out-of-range P gives false with result untouched.
  if (!EC_PointToGroup(self, point, p.get())) return false;
  // The magnitude, in a copy marked secret: the scalar may be a private key or a nonce.
  StackedNumber k;
  // The work happens on a copy, so the caller's sign flag stays as it was while only the magnitude
  // is used.
  BigInt_Copy(k.get(), scalar);
  k.get()->Negative = false;
  // BN_FLG_CONSTTIME asks OpenSSL to take its constant-time paths for this number.
  BN_set_flags(k.get()->Magnitude, BN_FLG_CONSTTIME);
  BN_CTX* context = EC_ScratchContext();
  const EC_POINT* generator = EC_GROUP_get0_generator(self->Group);
  // EC_POINT_cmp returns 0 for equal points, so a P equal to the curve's base point takes the
  // generator route.
  if (EC_POINT_cmp(self->Group, p.get(), generator, context) == 0) {
    // The generator has precomputed tables in OpenSSL's group.
    EC_Require(EC_POINT_mul(self->Group, r.get(), k.get()->Magnitude, nullptr, nullptr, context) == 1);
  } else {
    EC_Require(EC_POINT_mul(self->Group, r.get(), nullptr, p.get(), k.get()->Magnitude, context) == 1);
  }
  // Results at infinity, such as when k is a multiple of n, come back with the infinity flag set.
  EC_PointFromGroup(self, r.get(), result);
  return true;
}
