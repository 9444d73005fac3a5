// The CertStoreLoad task type: fetches a certificate store description (a JSON Web Key Set, or a
// list of trusted certificate thumbprints) and registers it by name in the workflow's table of
// certificate stores, where later tasks of the workflow find it through their "store" argument.
//
// A store is trust: while trust checking is on, its document is taken only as a signature that
// verifies against the task's own stores, whatever the transport (TLS authenticates the server,
// not the keys it hands out).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kCertStoreLoadTag = 0x6B2E19D4;

// The store name keeps at most 319 characters.
constexpr int32_t kCertStoreLoadNameSize = 320;
constexpr const char* kCertStoreErrorLoad = "CertStore_Error_Load";

bool CertStoreLoad_Create(void** out, void* task);
void* CertStoreLoad_AddRef(void* module);
int32_t CertStoreLoad_Release(void** module);
bool CertStoreLoad_Delete(void** module);

extern const TaskInterface CertStoreLoad_INTERFACE;
