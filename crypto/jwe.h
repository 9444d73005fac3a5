// JSON web encryption (compact serialization): decrypts a parsed JWE in place into the shape of a
// parsed JWS whose payload is the plaintext. Key management A128KW/A192KW/A256KW, RSA-OAEP and
// RSA-OAEP-256; content encryption A128GCM/A192GCM/A256GCM and A128CBC-HS256/A192CBC-HS384/
// A256CBC-HS512. Algorithm names are compared exactly.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/jws.h"

// key: the AES key-encryption key (KW) or the RSA private key as DER (PKCS #1 or PKCS #8).
// Every failure answers false and leaves the record's JWE members as they were.
bool JWS_JWEDecrypt(JWSParsed* parsed, const void* key, int32_t keyLength);
// The additional authenticated data: the encoded header text, then "." and the additional data
// text when the record has one.
bool JWS_JWEGetAADAlloc(const JWSParsed* parsed, std::string* aad);
