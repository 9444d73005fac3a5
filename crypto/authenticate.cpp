// The authentication service: the named certificate and key stores, and the checks of program and
// certificate files against a store that the rest of the system asks before it trusts a file.
#include "crypto/authenticate.h"

#include <limits>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "crypto/certstore.h"
#include "crypto/codesignature.h"
#include "crypto/executable.h"
#include "crypto/pkcs7.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

// Joins the check threads that outlived their objects (authenticate-async.cpp); timeoutMs 0 only
// takes those already finished.
void AuthenticateAsync_ReapThreads(int32_t timeoutMs);

namespace {

// How long Authenticate_Remove waits for a check thread that is still running.
constexpr int32_t kAuthenticateShutdownTimeoutMs = 120000;

// A store made here: its interface with one reference, the store's own handle dropped.
template <typename Create, typename Interface, typename Release>
CertStoreInterfaceStruct* MakeStore(Create create, Interface interfaceOf, Release release) {
  // The interface is taken before the store's own handle is released. The one reference left is
  // therefore the interface's, and it passes to the caller, who must release it with
  // CertStoreInterface_Release.
  void* store = nullptr;
  create(&store);
  CertStoreInterfaceStruct* interface = interfaceOf(store);
  release(&store);
  return interface;
}

// Used for the table's built-in "null" entry and by Authenticate_ValidateX509Interop when a key
// store is missing; each call makes a new store.
CertStoreInterfaceStruct* MakeNullStore() {
  return MakeStore(CertStoreNull_Create, CertStoreNull_GetInterfaceHandle, CertStoreNull_Release);
}

// The whole file in memory; false when it cannot be opened, is empty or too large, or reads short.
bool ReadCertificateFile(const char* path, std::vector<uint8_t>* bytes) {
  void* file = nullptr;
  File_Create(&file);
  // Releases the file handle on every return path; the explicit File_Close calls close the file
  // before that happens.
  core::ScopedCoreHandle release(file);
  File_SetRetries(file, 1);
  // The file is opened for reading while still letting others read it; a failed open returns
  // false.
  if (!File_Open(file, path, FILE_READ | FILE_SHAREREAD)) return false;
  int64_t size = 0;
  File_GetFilesizeBytes(file, &size);
  // The upper bound keeps the size within the int32_t counts that File_Read and
  // ValidateCertificateBytes take. An empty file gives size 0 and is refused, as is any file over
  // 2147483647 bytes.
  if (size <= 0 || size > std::numeric_limits<int32_t>::max()) {
    Log_Error("Invalid size for file [%s] (%lld)", path, static_cast<long long>(size));
    File_Close(file);
    return false;
  }
  bytes->resize(static_cast<size_t>(size));
  int32_t total = 0;
  int32_t count = 0;
  // File_Read may return fewer bytes than asked, so reads repeat from the current offset. For
  // example, a 3000-byte file read as 2048 then 952 bytes ends with total 3000 and true, while a
  // stop after 2048 gives false.
  while (total < size && File_Read(file, bytes->data() + total, static_cast<int32_t>(size) - total, &count) &&
         count > 0) {
    total += count;
  }
  File_Close(file);
  return total == size;
}

// The certificate alone in a chain: the store trusts it, or nothing does.
bool ValidateCertificateBytes(CertStoreInterfaceStruct* store, const void* bytes, int32_t length) {
  X509Struct* certificate = nullptr;
  X509_Create(&certificate);
  // Until the move below, the certificate is owned here, so a parse failure must delete it.
  if (!X509_BuildFromBuffer(certificate, bytes, length)) {
    X509_Delete(&certificate);
    return false;
  }
  core::X509Chain chain;
  // Once moved, the chain owns the certificate and frees it with itself; first keeps the pointer
  // that verification starts from.
  X509Struct* first = certificate;
  X509Chain_Move(&chain, &certificate);
  // With no intermediates in the chain, trust depends only on whether the store vouches for this
  // one certificate.
  return chain.VerifyX509(first, store);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// core::Authenticate
// ---------------------------------------------------------------------------------------------

namespace core {

Authenticate& Authenticate::Get() {
  // Built once, on the first call, with C++ guaranteeing a single construction across threads;
  // destroyed at process exit, when the destructor runs Shutdown.
  static Authenticate service;
  return service;
}

Authenticate::Authenticate() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureTables();
}

Authenticate::~Authenticate() { Shutdown(); }

void Authenticate::EnsureTables() const {
  // certStoreTable_ stands for all three handles: Shutdown clears them together, so a null table
  // means every handle must be rebuilt.
  if (certStoreTable_ != nullptr) return;
  CertStoreTable_Create(&certStoreTable_);
  CertStoreTable_Create(&keyStoreTable_);
  // One platform store serves twice: as the sole member of the "app" list and as the "platform"
  // entry. The key-store table starts empty.
  CertStoreInterfaceStruct* platform =
      MakeStore(CertStorePlatform_Create, CertStorePlatform_GetInterfaceHandle, CertStorePlatform_Release);
  CertStoreInterfaceStruct* null = MakeNullStore();
  CertStoreList_Create(&appList_);
  CertStoreList_Add(appList_, platform);
  CertStoreInterfaceStruct* app = CertStoreList_GetInterfaceHandle(appList_);
  // Built-in entries are not removable: nothing registered later may stand in for them.
  CertStoreTable_Add(certStoreTable_, "app", false, app);
  CertStoreTable_Add(certStoreTable_, "platform", false, platform);
  CertStoreTable_Add(certStoreTable_, "null", false, null);
  // These drop only the local references; the stores stay reachable through the table and the
  // list.
  CertStoreInterface_Release(&app);
  CertStoreInterface_Release(&platform);
  CertStoreInterface_Release(&null);
}

void Authenticate::Shutdown() {
  void* certStoreTable = nullptr;
  void* keyStoreTable = nullptr;
  void* appList = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Swapping under the lock leaves the members null. A second Shutdown then does nothing, and
    // the next accessor builds fresh tables.
    std::swap(certStoreTable, certStoreTable_);
    std::swap(keyStoreTable, keyStoreTable_);
    std::swap(appList, appList_);
  }
  // Released outside the lock: a store's last release may take locks of its own.
  if (certStoreTable != nullptr) CertStoreTable_Release(&certStoreTable);
  if (keyStoreTable != nullptr) CertStoreTable_Release(&keyStoreTable);
  if (appList != nullptr) CertStoreList_Release(&appList);
}

bool Authenticate::Validate(CertStoreInterfaceStruct* store, const char* path) const {
  return Authenticate_Validate(store, path);
}

CertStoreInterfaceStruct* Authenticate::RetainTableCertStore(const char* name) const {
  Debug_CheckPointer(name);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureTables();
  CertStoreInterfaceStruct* store = nullptr;
  // The returned reference belongs to the caller, who gives it back through ReleaseCertStore or
  // Authenticate_CertStoreRelease.
  if (CertStoreTable_GetInterfaceHandle(certStoreTable_, name, &store)) return store;
  Log_Error("Unable to find certificate store (%s)", name);
  // Unknown names get the null store rather than a null pointer.
  CertStoreTable_GetInterfaceHandle(certStoreTable_, "null", &store);
  return store;
}

CertStoreInterfaceStruct* Authenticate::RetainKeyCertStore(const char* name) const {
  Debug_CheckPointer(name);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureTables();
  CertStoreInterfaceStruct* store = nullptr;
  // There is no fallback here: an absent key store returns null, and
  // Authenticate_ValidateX509Interop substitutes its own null store.
  CertStoreTable_GetInterfaceHandle(keyStoreTable_, name, &store);
  return store;
}

void Authenticate::ReleaseCertStore(CertStoreInterfaceStruct** store) const {
  // A null pointer, or a pointer to an already null handle, is ignored.
  if (store != nullptr && *store != nullptr) CertStoreInterface_Release(store);
}

void* Authenticate::CertStoreTable() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureTables();
  // The pointer is not retained: it stays valid only until the next Shutdown releases the table.
  return certStoreTable_;
}

void* Authenticate::KeyStoreTable() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureTables();
  return keyStoreTable_;
}

void* Authenticate::AppList() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureTables();
  return appList_;
}

}  // namespace core

// ---------------------------------------------------------------------------------------------
// Service entries
// ---------------------------------------------------------------------------------------------

bool Authenticate_Init() {
  // Called for its side effect: it builds the tables and built-in stores now rather than on the
  // first lookup.
  core::Authenticate::Get().CertStoreTable();
  Authenticate_SetAsyncInterface(AuthenticateAsync_GetInterface());
  Executable_InitDataStoreReader();
  // Program files are checked through PKCS #7 signed data.
  PKCS7_InstallCodeSignatureVerifier();
  return true;
}

bool Authenticate_Remove() {
  // The slots are emptied first, so no new asynchronous check begins while the running threads are
  // awaited; the stores are torn down last.
  Authenticate_SetAsyncInterface(nullptr);
  Executable_RemoveDataStoreReader();
  CodeSignature_SetVerifier(nullptr);
  AuthenticateAsync_ReapThreads(kAuthenticateShutdownTimeoutMs);
  core::Authenticate::Get().Shutdown();
  return true;
}

CertStoreInterfaceStruct* Authenticate_CertStoreGet(const char* name) {
  return core::Authenticate::Get().RetainTableCertStore(name);
}

bool Authenticate_CertStoreRelease(CertStoreInterfaceStruct** store) {
  core::Authenticate::Get().ReleaseCertStore(store);
  return true;
}

void* Authenticate_GetCertStoreTableHandle() { return core::Authenticate::Get().CertStoreTable(); }

void* Authenticate_GetKeyStoreTableHandle() { return core::Authenticate::Get().KeyStoreTable(); }

void* Authenticate_GetCertStoreAppListHandle() { return core::Authenticate::Get().AppList(); }

bool Authenticate_Validate(CertStoreInterfaceStruct* store, const char* path) {
  Debug_CheckPointer(path);
  // With checking off, the file is not read at all and the call answers true.
  if (!Authenticate_Enabled()) {
    Log_Debug("Skipping library authentication (%s)", path);
    return true;
  }
  if (Executable_Authenticate(store, path)) return true;
  Log_Debug("Library validation failed (%s)", path);
  return false;
}

bool Authenticate_ValidateDescriptor(CertStoreInterfaceStruct* store, int32_t descriptor, const char* path) {
  Debug_CheckPointer(path);
  if (!Authenticate_Enabled()) {
    Log_Debug("Skipping library authentication (%s)", path);
    return true;
  }
  if (Executable_AuthenticateDescriptor(store, descriptor, path)) return true;
  Log_Debug("Library validation failed (%s)", path);
  return false;
}

bool Authenticate_ValidateX509(CertStoreInterfaceStruct* store, const char* path) {
  Debug_CheckPointer(path);
  if (!Authenticate_Enabled()) {
    Log_Debug("Skipping certificate authentication (%s)", path);
    return true;
  }
  std::vector<uint8_t> bytes;
  // A read failure and a verification failure both end in the same log line and false.
  if (ReadCertificateFile(path, &bytes) &&
      ValidateCertificateBytes(store, bytes.data(), static_cast<int32_t>(bytes.size()))) {
    return true;
  }
  Log_Debug("Ceritificate file validation (%s) failed", path);
  return false;
}

bool Authenticate_ValidateX509Memory(CertStoreInterfaceStruct* store, const void* bytes, int32_t length) {
  if (!Authenticate_Enabled()) {
    Log_Debug("Skipping certificate in-memory authentication");
    return true;
  }
  // A null buffer, or a length of zero or less, is refused without parsing.
  if (bytes != nullptr && length > 0 && ValidateCertificateBytes(store, bytes, length)) return true;
  Log_Debug("Certificate memory validation (0x%p) failed", bytes);
  return false;
}

bool Authenticate_ValidateX509Interop(const char* name, const char* path) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(path);
  CertStoreInterfaceStruct* store = core::Authenticate::Get().RetainKeyCertStore(name);
  // Without the named key store, the check runs against a fresh null store; the certificate-store
  // table is not consulted.
  if (store == nullptr) {
    Log_Debug("Unable to find key store (%s)", name);
    store = MakeNullStore();
  }
  // The key store becomes the only member of a temporary list, and the list's interface is what
  // Authenticate_ValidateX509 checks against.
  void* list = nullptr;
  CertStoreList_Create(&list);
  CertStoreList_Add(list, store);
  CertStoreInterfaceStruct* listInterface = CertStoreList_GetInterfaceHandle(list);
  bool valid = Authenticate_ValidateX509(listInterface, path);
  // Releases run in reverse of creation: the list interface, the list, then this function's own
  // store reference.
  CertStoreInterface_Release(&listInterface);
  CertStoreList_Release(&list);
  CertStoreInterface_Release(&store);
  return valid;
}
