// The CryptAsymmetric handle: binds RSA_INTERFACE or ECDSA_INTERFACE by name, object identifier or
// SubjectPublicKeyInfo, owns the key the table made, and forwards every operation to the table.
#include "crypto/asymmetric.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/str.h"
#include "crypto/asn1.h"
#include "crypto/ecdsa.h"

// One handle pairs a bound table with the key that table made. The table's Delete is the only
// thing that frees context, which is why the two pointers change together in ResetInterface and
// are read together in Delete.
struct CryptAsymmetricStruct {
  ClassHeader header;
  ClassPrint print;
  void* context;  // the key, made by the bound table; null until one is bound
  // Null until ResetInterface binds a table. IsRSA and IsECDSA compare this pointer's address with
  // RSA_INTERFACE and ECDSA_INTERFACE, so a copy of either table would match neither.
  const CryptAsymmetricInterfaceStruct* table;
};

namespace {

// InterfaceFromOid compares these as exact text, so the dotted form must match character for
// character.
constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";
constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";
// Buffer size for dotted object-identifier text. SetPublicKeyFromASN1 uses it for both the
// algorithm and the curve identifier.
constexpr int32_t kOidTextSize = 320;

// Every entry point resolves its handle here first, so a null or mistagged handle is caught before
// any field is read.
CryptAsymmetricStruct* CryptAsymmetric_Self(void* handle) {
  return Class_CheckTagAs<CryptAsymmetricStruct>(handle, kCryptAsymmetricTag, __FILE__, __LINE__);
}

// The bound table; forwarding before any binding is misuse.
const CryptAsymmetricInterfaceStruct* CryptAsymmetric_Bound(CryptAsymmetricStruct* self) {
  Debug_CheckPointer(self->table);
  return self->table;
}

// Destructor handed to Class_Create. It reinterprets the object slot as a CryptAsymmetric handle
// so that the public Delete does the work.
bool CryptAsymmetric_DeleteFunction(void** handle) {
  return CryptAsymmetric_Delete(reinterpret_cast<CryptAsymmetric*>(handle));
}

// Shared by the name and identifier lookups, so both report an unknown algorithm with the same
// ERROR line.
void LogUnsupported(const char* name) { Log_Error("Unsupported asymmetric cryptographic algorithm %s", name); }

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(CryptAsymmetric, CryptAsymmetric_Self, print, "CryptAsymmetric");

// Returns false without formatting anything when the level is not enabled for this handle.
bool CryptAsymmetric_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  if (!CryptAsymmetric_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

// Reports on only for the forced verbose level; any other level gives false.
bool CryptAsymmetric_GetVerbose(void* handle, bool* on) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Choosing a table
// ---------------------------------------------------------------------------------------------

bool CryptAsymmetric_InterfaceFromName(const char* name, const CryptAsymmetricInterfaceStruct** out) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  *out = nullptr;
  // RSA is tried before ECDSA, and the first table whose Name matches without regard to case is
  // chosen; "ecdsa" therefore selects ECDSA_INTERFACE.
  for (const CryptAsymmetricInterfaceStruct* table : {&RSA_INTERFACE, &ECDSA_INTERFACE}) {
    if (String_CompareWithoutCase(name, table->Name)) {
      *out = table;
      return true;
    }
  }
  LogUnsupported(name);
  return false;
}

bool CryptAsymmetric_InterfaceFromOid(const char* oid, const CryptAsymmetricInterfaceStruct** out) {
  Debug_CheckPointer(oid);
  Debug_CheckPointer(out);
  *out = nullptr;
  // std::string_view compares contents, not addresses, so an equal string held in any buffer
  // matches.
  if (std::string_view(oid) == kRsaEncryptionOid) {
    *out = &RSA_INTERFACE;
  } else if (std::string_view(oid) == kEcPublicKeyOid) {
    *out = &ECDSA_INTERFACE;
  } else {
    LogUnsupported(oid);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool CryptAsymmetric_Create(CryptAsymmetric* out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(CryptAsymmetricStruct, kCryptAsymmetricTag, CryptAsymmetric_DeleteFunction,
                            kClassCreateInstanceId);
  // Printing is set up against the new object. No table is bound yet, so every forwarding call
  // until ResetInterface is misuse.
  ClassPrint_Setup(&self->print, self, "CryptAsymmetric", __FILE__, __LINE__);
  *out = self;
  return true;
}

bool CryptAsymmetric_Delete(CryptAsymmetric* handle) {
  Debug_CheckPointer(handle);
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(*handle);
  // Both checks are needed: a handle that was never bound has neither a table nor a key, and a
  // failed Create leaves a bound table with a null key.
  if (self->table != nullptr && self->context != nullptr) self->table->Delete(&self->context);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

CryptAsymmetric CryptAsymmetric_AddRef(CryptAsymmetric handle) { return Class_AddRef(CryptAsymmetric_Self(handle)); }

int32_t CryptAsymmetric_Release(CryptAsymmetric* handle) {
  Debug_CheckPointer(handle);
  // The tag is checked here because Class_Release takes the raw slot and would not catch a
  // mistagged handle.
  CryptAsymmetric_Self(*handle);
  return Class_Release(handle);
}

bool CryptAsymmetric_GetInstanceId(CryptAsymmetric handle, char* buffer, int32_t length) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  Debug_CheckPointer(buffer);
  // Copies at most min(length, kInstanceIdSize) and returns true whatever was copied.
  String_CopyLength(buffer, self->header.InstanceId, std::min(length, kInstanceIdSize));
  return true;
}

bool CryptAsymmetric_ResetInterface(CryptAsymmetric handle, const CryptAsymmetricInterfaceStruct* table) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  Debug_CheckPointer(table);
  Debug_CheckPointer(table->Name);
  // Only these slots are required at bind time. InitParams, SetPublicKeyPair, Sign and Reset are
  // checked only when a call forwards to them.
  Debug_CheckPointer(table->Create);
  Debug_CheckPointer(table->Delete);
  Debug_CheckPointer(table->HasPrivateKey);
  Debug_CheckPointer(table->SetPrivateKey);
  Debug_CheckPointer(table->SetPublicKey);
  Debug_CheckPointer(table->PublicKeyEncrypt);
  Debug_CheckPointer(table->Verify);
  // The old key goes back to the table that made it.
  if (self->context != nullptr) self->table->Delete(&self->context);
  // Cleared whether or not a key existed, so a failing Create leaves the new table bound with a
  // null key, and this call returns that false.
  self->context = nullptr;
  self->table = table;
  return table->Create(&self->context);
}

bool CryptAsymmetric_IsRSA(CryptAsymmetric handle) { return CryptAsymmetric_Self(handle)->table == &RSA_INTERFACE; }

bool CryptAsymmetric_IsECDSA(CryptAsymmetric handle) {
  return CryptAsymmetric_Self(handle)->table == &ECDSA_INTERFACE;
}

bool CryptAsymmetric_GetCurveIdentifier(CryptAsymmetric handle, char* text, int32_t capacity) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  Debug_CheckPointer(text);
  // Empties the text first, so every false return after this point leaves an empty string whenever
  // capacity allows it.
  if (capacity > 0) text[0] = 0;
  EC* curve = nullptr;
  // Only an ECDSA-bound handle with a key and an EC handle reaches the name lookup; the checks
  // short-circuit in this order.
  if (self->table != &ECDSA_INTERFACE || self->context == nullptr || !ECDSA_GetECHandle(self->context, &curve) ||
      curve == nullptr)
    return false;
  const char* name = EC_GetCurveName(curve);
  if (name == nullptr || name[0] == 0) return false;
  // True only when String_CopyLength reports the whole name. For "1.2.840.10045.3.1.7" that is 19
  // characters; a shorter count gives false.
  return String_CopyLength(text, name, capacity) == static_cast<int32_t>(strlen(name));
}

// ---------------------------------------------------------------------------------------------
// Forwarding
// ---------------------------------------------------------------------------------------------

bool CryptAsymmetric_InitParams(CryptAsymmetric handle, const char* parameters) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  // Bound checks that a table exists before the slot is read. Each forwarding call below follows
  // the same two-step check.
  const CryptAsymmetricInterfaceStruct* table = CryptAsymmetric_Bound(self);
  Debug_CheckPointer(table->InitParams);
  return table->InitParams(self->context, parameters);
}

bool CryptAsymmetric_CanSign(CryptAsymmetric handle) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  const CryptAsymmetricInterfaceStruct* table = CryptAsymmetric_Bound(self);
  Debug_CheckPointer(table->HasPrivateKey);
  // Signing is possible exactly when the table reports a private key in the context.
  return table->HasPrivateKey(self->context);
}

bool CryptAsymmetric_SetPrivateKey(CryptAsymmetric handle, const void* der, int32_t length) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  const CryptAsymmetricInterfaceStruct* table = CryptAsymmetric_Bound(self);
  Debug_CheckPointer(table->SetPrivateKey);
  return table->SetPrivateKey(self->context, der, length);
}

bool CryptAsymmetric_SetPublicKey(CryptAsymmetric handle, const void* bytes, int32_t length) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  const CryptAsymmetricInterfaceStruct* table = CryptAsymmetric_Bound(self);
  Debug_CheckPointer(table->SetPublicKey);
  return table->SetPublicKey(self->context, bytes, length);
}

bool CryptAsymmetric_SetPublicKeyPair(CryptAsymmetric handle, const BigInt* first, const BigInt* second) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  const CryptAsymmetricInterfaceStruct* table = CryptAsymmetric_Bound(self);
  Debug_CheckPointer(table->SetPublicKeyPair);
  return table->SetPublicKeyPair(self->context, first, second);
}

bool CryptAsymmetric_PublicKeyEncrypt(CryptAsymmetric handle, const void* data, int32_t length, void* output,
                                      int32_t capacity, int32_t* outLength) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  const CryptAsymmetricInterfaceStruct* table = CryptAsymmetric_Bound(self);
  Debug_CheckPointer(table->PublicKeyEncrypt);
  return table->PublicKeyEncrypt(self->context, data, length, output, capacity, outLength);
}

bool CryptAsymmetric_Sign(CryptAsymmetric handle, const void* digest, int32_t length, void* output, int32_t capacity,
                          int32_t* outLength) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  const CryptAsymmetricInterfaceStruct* table = CryptAsymmetric_Bound(self);
  Debug_CheckPointer(table->Sign);
  return table->Sign(self->context, digest, length, output, capacity, outLength);
}

bool CryptAsymmetric_Verify(CryptAsymmetric handle, const void* digest, int32_t length, const void* signature,
                            int32_t signatureLength, int32_t version) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  const CryptAsymmetricInterfaceStruct* table = CryptAsymmetric_Bound(self);
  Debug_CheckPointer(table->Verify);
  // version is passed through unchanged; only the table interprets it.
  return table->Verify(self->context, digest, length, signature, signatureLength, version);
}

bool CryptAsymmetric_Reset(CryptAsymmetric handle) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  // With no table bound there is nothing to reset, and the call counts as success.
  if (self->table == nullptr) return true;
  Debug_CheckPointer(self->table->Reset);
  return self->table->Reset(self->context);
}

// ---------------------------------------------------------------------------------------------
// SubjectPublicKeyInfo
// ---------------------------------------------------------------------------------------------

bool CryptAsymmetric_SetPublicKeyFromASN1(CryptAsymmetric handle, void* node) {
  CryptAsymmetricStruct* self = CryptAsymmetric_Self(handle);
  // Element 0 is the AlgorithmIdentifier. Its own element 0 is the algorithm identifier, and its
  // element 1 holds the parameters.
  void* algorithm = ASN1_GetElement(node, 0);
  char oid[kOidTextSize];
  if (!ASN1_ParseOid(ASN1_GetElement(algorithm, 0), oid, sizeof(oid))) return false;
  const CryptAsymmetricInterfaceStruct* table = nullptr;
  if (!CryptAsymmetric_InterfaceFromOid(oid, &table)) {
    CryptAsymmetric_VerboseLog(self, 1, "Unsupported public key algorithm %s", oid);
    return false;
  }
  // Binding happens before the curve and key are checked. Any earlier key is already deleted at
  // this point, and a later failure leaves this table bound with an empty key. The result of
  // ResetInterface is not examined.
  CryptAsymmetric_ResetInterface(self, table);
  if (table == &ECDSA_INTERFACE) {
    char curve[kOidTextSize];
    // For ECDSA the parameters element must itself be an object identifier naming the curve, and
    // it is handed to the table's InitParams.
    if (!ASN1_ParseOid(ASN1_GetElement(algorithm, 1), curve, sizeof(curve))) return false;
    if (!CryptAsymmetric_InitParams(self, curve)) return false;
  }
  void* key = ASN1_GetElement(node, 1);
  // The BIT STRING needs at least one content byte, because that first byte holds its count of
  // unused bits.
  if (ASN1_GetType(key) != ASN1_TYPE_BIT_STRING || ASN1_GetValueSize(key) < 1) return false;
  const uint8_t* contents = ASN1_GetValuePtr(key);
  // Only a count of zero is accepted, meaning the key occupies whole bytes.
  if (contents[0] != 0) {
    CryptAsymmetric_VerboseLog(self, 1, "Unsupported BIT STRING unused bits count (%d)", contents[0]);
    return false;
  }
  // The key is the bytes after the count. For example, 66 content bytes starting with 0 pass 65
  // bytes, starting at contents + 1, to SetPublicKey.
  return CryptAsymmetric_SetPublicKey(self, contents + 1, ASN1_GetValueSize(key) - 1);
}
