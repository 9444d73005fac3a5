// ECDSA keys: loading from DER and from coordinates, signing with a fresh nonce and verifying, on the
// curve module's OpenSSL group. Verification refuses what a forger could slip through: a public point
// that is not a valid point of the curve, and r or s outside 1 .. n - 1.
#include "crypto/ecdsa.h"

#include <openssl/bn.h>

#include <cstring>
#include <memory>

#include "core/core.h"
#include "crypto/asn1.h"
#include "crypto/asymmetric-internal.h"
#include "crypto/asymmetric.h"
#include "crypto/ec-internal.h"

namespace {

constexpr int32_t kIdentifierBuffer = 320;
// Nonces that give r = 0 or s = 0 are drawn again; this many failures in a row mean the random
// source (or a fixed test nonce) cannot produce a signature.
constexpr int32_t kNonceDraws = 16;
constexpr int32_t kNonceExtraBits = 64;

struct ECDSAKey {
  ClassTag Tag;
  EC* Curve;  // owned; empty until parameters are set
  BigInt D;   // the private scalar; a public-key load clears the flag but keeps it
  ECPoint Q;
  bool HasPrivateKey;
};

ECDSAKey* ECDSA_Self(void* key, const char* file, int32_t line) {
  return static_cast<ECDSAKey*>(Class_CheckBareTag(key, kECDSATag, file, line));
}
#define ECDSA_Check(key) ECDSA_Self((key), __FILE__, __LINE__)

void Require(bool succeeded, const char* file, int32_t line) {
  if (!succeeded) Debug_AbortInt(file, line, "ECDSA arithmetic failed (out of memory)");
}
#define ECDSA_Require(succeeded) Require((succeeded), __FILE__, __LINE__)

struct MontgomeryDeleter {
  void operator()(BN_MONT_CTX* context) const { BN_MONT_CTX_free(context); }
};

bool InUnitRange(BigInt* value, const BigInt* modulus) {
  return BigInt_GetSign(value) > 0 && BigInt_Compare(value, modulus) < 0;
}

// e: the leftmost N bits of the digest, N being the bit length of n; a shorter digest whole.
void DigestToInteger(const BigInt* order, const void* digest, int32_t length, BigInt* e) {
  int32_t bits = BigInt_BitCount(order);
  int32_t orderBytes = (bits + 7) / 8;
  if (static_cast<int64_t>(length) * 8 > bits) {
    BigInt_ImportBinary(e, digest, orderBytes);
    if (bits % 8 != 0) BigInt_ShiftRight(e, e, 8 - bits % 8);
  } else {
    BigInt_ImportBinary(e, digest, length);
  }
}

// A named-curve identifier of at most 23 characters, set on the key's curve.
bool SetCurveFromNode(ECDSAKey* self, void* node) {
  char identifier[kIdentifierBuffer];
  if (!ASN1_ParseOid(node, identifier, sizeof(identifier))) return false;
  if (strlen(identifier) >= static_cast<size_t>(kECCurveNameSize)) return false;
  return EC_InitParams(self->Curve, identifier);
}

// A BIT STRING holding an encoded point: at least the unused-bits count and one byte, and a count
// of 0 (a point is whole bytes; any other count is refused).
bool ImportPointFromBitString(ECDSAKey* self, void* node) {
  if (ASN1_GetType(node) != ASN1_TYPE_BIT_STRING || ASN1_GetValueSize(node) < 2) return false;
  const uint8_t* contents = ASN1_GetValuePtr(node);
  if (contents[0] != 0) return false;
  return ECPoint_ImportBinary(&self->Q, self->Curve, contents + 1, ASN1_GetValueSize(node) - 1);
}

// Steps shared by both private-key loaders: version 1 and the scalar; the flag is the result.
bool LoadScalar(ECDSAKey* self, void* structure) {
  uint32_t version = 0;
  void* scalar = ASN1_GetElement(structure, 1);
  self->HasPrivateKey = ASN1_ParseInt32(ASN1_GetElement(structure, 0), &version) && version == 1 &&
                        ASN1_GetType(scalar) == ASN1_TYPE_OCTET_STRING &&
                        BigInt_ImportBinary(&self->D, ASN1_GetValuePtr(scalar), ASN1_GetValueSize(scalar));
  return self->HasPrivateKey;
}

// The first element of the signature must hold exactly two INTEGERs.
bool ParseSignature(const void* signature, int32_t length, BigInt* r, BigInt* s) {
  ScopedASN1Tree tree;
  if (!tree.Decode(signature, length)) return false;
  void* sequence = tree.First();
  if (ASN1_ElementCount(sequence) != 2) return false;
  return ASN1_ParseBigInt(ASN1_GetElement(sequence, 0), r) && ASN1_ParseBigInt(ASN1_GetElement(sequence, 1), s);
}

// 0x02, the length, a 0x00 when the top bit of the first byte is set, the minimal bytes.
int32_t WriteInteger(const BigInt* value, uint8_t* out) {
  int32_t length = BigInt_ByteCount(value);
  bool pad = BigInt_BitCount(value) % 8 == 0;
  int32_t position = 0;
  out[position++] = 0x02;
  out[position++] = static_cast<uint8_t>(length + (pad ? 1 : 0));
  if (pad) out[position++] = 0;
  int32_t written = 0;
  BigInt_ExportBinary(value, out + position, length, &written);
  return position + written;
}

// (r, s) for one nonce k; false when either came out 0 and another nonce is needed. Every step that
// touches k or d runs in constant time: the ladder for k*G, Fermat's inverse in Montgomery form,
// Montgomery products.
bool SignWithNonce(ECDSAKey* self, BigInt* k, BigInt* e, BigInt* r, BigInt* s) {
  const EC_GROUP* group = EC_GetGroup(self->Curve);
  const BigInt* order = EC_GetN(self->Curve);
  BN_CTX* context = EC_ScratchContext();
  BN_set_flags(k->Magnitude, BN_FLG_CONSTTIME);
  ECGroupPoint point = EC_NewGroupPoint(self->Curve);
  ECDSA_Require(EC_POINT_mul(group, point.get(), k->Magnitude, nullptr, nullptr, context) == 1);
  ECPoint R;
  ECPoint_Init(&R);
  EC_PointFromGroup(self->Curve, point.get(), &R);
  bool usable = !R.Infinity && !BigInt_IsZero(&R.X);
  if (usable) BigInt_Modulo(r, &R.X, order);
  ECPoint_Release(&R);
  if (!usable || BigInt_IsZero(r)) return false;

  std::unique_ptr<BN_MONT_CTX, MontgomeryDeleter> montgomery(BN_MONT_CTX_new());
  ECDSA_Require(montgomery != nullptr && BN_MONT_CTX_set(montgomery.get(), order->Magnitude, context) == 1);
  StackedNumber two, orderMinusTwo, kInverse, kInverseMontgomery, secret, secretMontgomery, product, sum;
  BigInt_SetWord(two, 2);
  BigInt_Subtract(orderMinusTwo, order, two);
  ECDSA_Require(BN_mod_exp_mont_consttime(kInverse.get()->Magnitude, k->Magnitude, orderMinusTwo.get()->Magnitude,
                                          order->Magnitude, context, montgomery.get()) == 1);
  // d * r: d in Montgomery form times r leaves the plain product.
  BigInt_Modulo(secret, &self->D, order);
  BN_set_flags(secret.get()->Magnitude, BN_FLG_CONSTTIME);
  ECDSA_Require(BN_to_montgomery(secretMontgomery.get()->Magnitude, secret.get()->Magnitude, montgomery.get(),
                                 context) == 1);
  ECDSA_Require(BN_mod_mul_montgomery(product.get()->Magnitude, secretMontgomery.get()->Magnitude, r->Magnitude,
                                      montgomery.get(), context) == 1);
  BigInt_Modulo(e, e, order);
  ECDSA_Require(BN_mod_add(sum.get()->Magnitude, e->Magnitude, product.get()->Magnitude, order->Magnitude,
                           context) == 1);
  ECDSA_Require(BN_to_montgomery(kInverseMontgomery.get()->Magnitude, kInverse.get()->Magnitude, montgomery.get(),
                                 context) == 1);
  ECDSA_Require(BN_mod_mul_montgomery(s->Magnitude, kInverseMontgomery.get()->Magnitude, sum.get()->Magnitude,
                                      montgomery.get(), context) == 1);
  s->Negative = false;
  return !BigInt_IsZero(s);
}

}  // namespace

bool ECDSA_Create(void** key) {
  Debug_CheckPointer(key);
  auto* self = static_cast<ECDSAKey*>(Memory_AllocZero(static_cast<int32_t>(sizeof(ECDSAKey))));
  self->Tag = kECDSATag;
  EC_Create(&self->Curve);
  BigInt_Stack(&self->D);
  ECPoint_Init(&self->Q);
  *key = self;
  return true;
}

bool ECDSA_Delete(void** key) {
  Debug_CheckPointer(key);
  ECDSAKey* self = ECDSA_Check(*key);
  ECDSA_Reset(self);
  EC_Delete(&self->Curve);
  BigInt_Unstack(&self->D);
  ECPoint_Release(&self->Q);
  self->Tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(ECDSAKey)));
  *key = nullptr;
  return true;
}

bool ECDSA_InitParams(void* key, const char* identifier) { return EC_InitParams(ECDSA_Check(key)->Curve, identifier); }

bool ECDSA_HasPrivateKey(void* key) { return ECDSA_Check(key)->HasPrivateKey; }

bool ECDSA_SetPrivateKey(void* key, const void* der, int32_t length) {
  ECDSAKey* self = ECDSA_Check(key);
  self->HasPrivateKey = false;
  if (der == nullptr || length <= 0) return false;
  ScopedASN1Tree tree;
  if (!tree.Decode(der, length)) return false;
  return LoadScalar(self, tree.First());
}

bool ECDSA_SetPublicKey(void* key, const void* bytes, int32_t length) {
  ECDSAKey* self = ECDSA_Check(key);
  self->HasPrivateKey = false;
  if (bytes == nullptr) return false;
  return ECPoint_ImportBinary(&self->Q, self->Curve, bytes, length);
}

bool ECDSA_SetPublicKeyPair(void* key, const BigInt* x, const BigInt* y) {
  ECDSAKey* self = ECDSA_Check(key);
  self->HasPrivateKey = false;
  BigInt_Copy(&self->Q.X, x);
  BigInt_Copy(&self->Q.Y, y);
  self->Q.Infinity = false;
  return EC_ValidatePoint(self->Curve, &self->Q);
}

bool ECDSA_PublicKeyEncrypt(void* key, const void*, int32_t, void*, int32_t, int32_t* outLength) {
  ECDSA_Check(key);
  if (outLength != nullptr) *outLength = 0;
  return false;
}

bool ECDSA_Sign(void* key, const void* digest, int32_t length, void* output, int32_t capacity, int32_t* outLength) {
  ECDSAKey* self = ECDSA_Check(key);
  Debug_CheckPointer(digest);
  Debug_CheckPointer(outLength);
  *outLength = 0;
  if (length < 0) return false;
  const BigInt* order = EC_GetN(self->Curve);
  StackedNumber e, k, r, s;
  DigestToInteger(order, digest, length, e);
  int32_t orderBytes = BigInt_ByteCount(order);
  // The longest signature after the SEQUENCE's identifier and first length byte.
  int32_t longest = 2 * orderBytes + 6;
  if (longest > 127) longest = 2 * orderBytes + 7;
  Debug_AssertText(longest < 256, "Length < 256", "Pre-calculated ASN.1 signature length is too large for EC: %d",
                   longest);
  Debug_AssertText(capacity >= longest + 2, "MaxSignatureSize >= Length + 2", "Signature buffer is too small");
  Debug_CheckPointer(output);
  // The nonce is drawn below n * 2^64 and reduced modulo n: uniform to within 2^-64 (FIPS 186-4,
  // B.5.1). A draw below n alone reduces only up to 31 spare bits, a bias of up to 2^-23 on P-521,
  // and biased nonces leak the private key over enough signatures.
  StackedNumber range;
  BigInt_ShiftLeft(range, order, kNonceExtraBits);
  bool made = false;
  for (int32_t draw = 0; draw < kNonceDraws && !made; draw++) {
    if (!BigInt_ModuloRandom(k, range)) return false;
    BigInt_Modulo(k, k, order);
    made = !BigInt_IsZero(k) && SignWithNonce(self, k, e, r, s);
  }
  if (!made) return false;
  auto* out = static_cast<uint8_t*>(output);
  uint8_t body[256];  // the body is at most the longest length, asserted below 256
  int32_t bodyLength = WriteInteger(r, body);
  bodyLength += WriteInteger(s, body + bodyLength);
  int32_t position = 0;
  out[position++] = 0x30;
  // DER's length form follows the actual length (only P-521 can reach the long form).
  if (bodyLength >= 128) out[position++] = 0x81;
  out[position++] = static_cast<uint8_t>(bodyLength);
  memcpy(out + position, body, static_cast<size_t>(bodyLength));
  *outLength = position + bodyLength;
  return true;
}

bool ECDSA_Verify(void* key, const void* digest, int32_t length, const void* signature, int32_t signatureLength,
                  int32_t) {
  ECDSAKey* self = ECDSA_Check(key);
  Debug_CheckPointer(digest);
  if (length < 0) return false;
  const BigInt* order = EC_GetN(self->Curve);
  StackedNumber e, r, s, w, u1, u2, x;
  DigestToInteger(order, digest, length, e);
  BigInt_Modulo(e, e, order);
  if (signature == nullptr || signatureLength <= 0) return false;
  if (!ParseSignature(signature, signatureLength, r, s)) return false;
  if (!InUnitRange(r, order) || !InUnitRange(s, order)) return false;
  ECGroupPoint publicPoint = EC_NewGroupPoint(self->Curve), sum = EC_NewGroupPoint(self->Curve);
  if (!EC_PointToGroup(self->Curve, &self->Q, publicPoint.get())) return false;
  if (!BigInt_ModuloInverse(w, s, order)) return false;
  BigInt_ModuloMultiply(u1, e, w, order);
  BigInt_ModuloMultiply(u2, r, w, order);
  // u1*G + u2*Q in one pass, on the generator's precomputed table.
  const EC_GROUP* group = EC_GetGroup(self->Curve);
  BN_CTX* context = EC_ScratchContext();
  ECDSA_Require(EC_POINT_mul(group, sum.get(), u1.get()->Magnitude, publicPoint.get(), u2.get()->Magnitude,
                             context) == 1);
  if (EC_POINT_is_at_infinity(group, sum.get()) == 1) return false;
  ECDSA_Require(EC_POINT_get_affine_coordinates(group, sum.get(), x.get()->Magnitude, nullptr, context) == 1);
  BigInt_Modulo(x, x, order);
  return BigInt_Equal(x, r);
}

bool ECDSA_Reset(void* key) {
  ECDSAKey* self = ECDSA_Check(key);
  EC_Reset(self->Curve);
  BigInt_Reset(&self->D);
  ECPoint_Reset(&self->Q);
  self->HasPrivateKey = false;
  return true;
}

bool ECDSA_SetPrivateKeyFromASN1(void* key, const void* der, int32_t length) {
  ECDSAKey* self = ECDSA_Check(key);
  self->HasPrivateKey = false;
  if (der == nullptr || length <= 0) return false;
  ScopedASN1Tree tree;
  if (!tree.Decode(der, length)) return false;
  void* structure = tree.First();
  if (!LoadScalar(self, structure)) return false;
  void* parameters = ASN1_GetElement(structure, 2);
  void* publicKey = ASN1_GetElement(structure, 3);
  return SetCurveFromNode(self, ASN1_GetElement(parameters, 0)) &&
         ImportPointFromBitString(self, ASN1_GetElement(publicKey, 0));
}

bool ECDSA_SetPublicKeyFromASN1(void* key, const void* der, int32_t length) {
  ECDSAKey* self = ECDSA_Check(key);
  self->HasPrivateKey = false;
  if (der == nullptr || length <= 0) return false;
  ScopedASN1Tree tree;
  if (!tree.Decode(der, length)) return false;
  void* information = tree.First();
  void* algorithm = ASN1_GetElement(information, 0);
  return SetCurveFromNode(self, ASN1_GetElement(algorithm, 1)) &&
         ImportPointFromBitString(self, ASN1_GetElement(information, 1));
}

bool ECDSA_GetECHandle(void* key, EC** out) {
  ECDSAKey* self = ECDSA_Check(key);
  Debug_CheckPointer(out);
  *out = self->Curve;
  return true;
}

const CryptAsymmetricInterfaceStruct ECDSA_INTERFACE = {
    .Name = "ECDSA",
    .Create = ECDSA_Create,
    .Delete = ECDSA_Delete,
    .InitParams = ECDSA_InitParams,
    .HasPrivateKey = ECDSA_HasPrivateKey,
    .SetPrivateKey = ECDSA_SetPrivateKey,
    .SetPublicKey = ECDSA_SetPublicKey,
    .SetPublicKeyPair = ECDSA_SetPublicKeyPair,
    .PublicKeyEncrypt = ECDSA_PublicKeyEncrypt,
    .Sign = ECDSA_Sign,
    .Verify = ECDSA_Verify,
    .Reset = ECDSA_Reset,
};
