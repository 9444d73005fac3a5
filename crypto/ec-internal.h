// What ECDSA shares with the curve module: the OpenSSL group behind a curve, and the conversion of
// points between the affine records of crypto/ec.h and OpenSSL's points.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

#include "crypto/ec.h"

struct ECPointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
typedef std::unique_ptr<EC_POINT, ECPointDeleter> ECGroupPoint;

// One scratch context per thread: curves and keys belong to their caller's thread.
BN_CTX* EC_ScratchContext();

// The curve's group; null while the curve is empty.
const EC_GROUP* EC_GetGroup(const EC* curve);
// A new point of the curve's group (the curve must have parameters).
ECGroupPoint EC_NewGroupPoint(const EC* curve);
// Validates the point as EC_ValidatePoint does and, when valid, writes it into out.
bool EC_PointToGroup(const EC* curve, const ECPoint* point, EC_POINT* out);
// The affine form of a group point (O when it is at infinity).
void EC_PointFromGroup(const EC* curve, const EC_POINT* point, ECPoint* out);
