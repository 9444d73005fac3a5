// Plumbing shared by the store kinds of the certificate-store module: every store is a class
// object whose interface's AddRef and Release slots count references on the object itself.
#pragma once

#include <cstdint>

#include "crypto/certstore.h"

namespace core {
class X509Chain;
}

// Makes the store's interface with AddRef and Release slots on the store's class header.
CertStoreInterfaceStruct* CertStore_CreateOwnedInterface(void* store);
// Empties and frees the interface a store made with CertStore_CreateOwnedInterface.
void CertStore_DeleteOwnedInterface(CertStoreInterfaceStruct** interface);
// A new reference to the store, then its interface (the GetInterfaceHandle of every kind).
CertStoreInterfaceStruct* CertStore_RetainInterface(void* store, CertStoreInterfaceStruct* interface);
// The instance id into a caller buffer (the GetInstanceId of every kind).
bool CertStore_CopyInstanceId(const ClassHeader* header, char* buffer, int32_t capacity);
// The JWS header's "x5c" array (standard Base64 of DER certificates) as a chain, in the order
// given; any entry that is not a certificate fails the whole array and leaves the chain empty.
bool CertStore_ChainFromHeader(void* header, core::X509Chain* chain);
