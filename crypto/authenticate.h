// The process-wide authentication service: the certificate stores the system names ("app",
// "platform", "null" and those workflows register), the key stores of keyed signatures, and the
// checks of program and certificate files against a store. AuthenticateAsync runs one program
// check on a thread of its own and reports back on the owner's thread.
//
// Every check here honours the trust-checking switch (core/authenticate.h): while it is off each
// one answers true with a log line beginning "Skipping".
#pragma once

#include <cstdint>
#include <mutex>

#include "core/authenticate.h"
#include "core/core-class.h"

struct CertStoreInterfaceStruct;

namespace core {

// Built on first use, torn down by Shutdown (or at process exit). The tables lock themselves; the
// service's own lock only guards their replacement by Shutdown and a later rebuild.
class Authenticate {
 public:
  static Authenticate& Get();

  Authenticate(const Authenticate&) = delete;
  Authenticate& operator=(const Authenticate&) = delete;

  // Authenticate_Validate: the file's code signature against the store.
  bool Validate(CertStoreInterfaceStruct* store, const char* path) const;
  bool IsEnabled() const { return Authenticate_Enabled(); }
  // A new reference to the store of that name in the certificate-store table; an absent name logs
  // "Unable to find certificate store (%s)" and gives the registered null store.
  CertStoreInterfaceStruct* RetainTableCertStore(const char* name) const;
  // A new reference to the key store of that name; null when there is none.
  CertStoreInterfaceStruct* RetainKeyCertStore(const char* name) const;
  void ReleaseCertStore(CertStoreInterfaceStruct** store) const;

  // Borrowed handles (no reference added); rebuilt when a previous Shutdown removed them.
  void* CertStoreTable() const;
  void* KeyStoreTable() const;
  void* AppList() const;

  // Deletes both tables and releases the application list.
  void Shutdown();

 private:
  Authenticate();
  ~Authenticate();
  // Makes the tables and the built-in stores when they are absent; called with lock_ held.
  void EnsureTables() const;

  mutable std::recursive_mutex lock_;
  mutable void* certStoreTable_ = nullptr;  // CertStoreTable
  mutable void* keyStoreTable_ = nullptr;   // CertStoreTable
  mutable void* appList_ = nullptr;         // CertStoreList, registered as "app"
};

}  // namespace core

// ---------------------------------------------------------------------------------------------
// Service entries
// ---------------------------------------------------------------------------------------------

// Builds the service and lends the trust floor's checks to the core: the asynchronous program
// check slot and the data store reader of the string macros.
bool Authenticate_Init();
// Empties those slots, waits (at most 120000 ms) for the check threads still running and joins
// them, then deletes both tables and releases the application list.
bool Authenticate_Remove();

CertStoreInterfaceStruct* Authenticate_CertStoreGet(const char* name);
// Accepts a null or cleared handle.
bool Authenticate_CertStoreRelease(CertStoreInterfaceStruct** store);
void* Authenticate_GetCertStoreTableHandle();
void* Authenticate_GetKeyStoreTableHandle();
void* Authenticate_GetCertStoreAppListHandle();

// The program's code signature against the store. Checking off: "Skipping library
// authentication (%s)" and true. A failure logs "Library validation failed (%s)" (DEBUG).
bool Authenticate_Validate(CertStoreInterfaceStruct* store, const char* path);
// The same for the program open on descriptor (read through a duplicate; the caller keeps its
// own), so that what is checked is the file the caller goes on to use; path names it in messages.
bool Authenticate_ValidateDescriptor(CertStoreInterfaceStruct* store, int32_t descriptor, const char* path);
// A DER certificate file: trusted by the store (its only certificate, so the store decides).
bool Authenticate_ValidateX509(CertStoreInterfaceStruct* store, const char* path);
bool Authenticate_ValidateX509Memory(CertStoreInterfaceStruct* store, const void* bytes, int32_t length);
// The script entry: the named key store alone in a temporary list (a fresh null store when the
// name is absent, logged "Unable to find key store (%s)"), then Authenticate_ValidateX509.
bool Authenticate_ValidateX509Interop(const char* name, const char* path);

// ---------------------------------------------------------------------------------------------
// AuthenticateAsync
// ---------------------------------------------------------------------------------------------
//
// States: idle (0) -> Start -> started (1) -> Process, once the thread has finished (or at once
// when checking is off) -> idle, with the complete callback raised on the calling thread.
// A start whose thread cannot be created raises the completion (false) inside Start and stays idle.
//
// The check thread holds its own references to the object and to the store it checks against, and
// its own copies of the path and descriptor. Releasing the last outside reference while it runs
// returns at once: the completion is then never raised, and the thread frees the object when it
// drops its reference. Its thread handle is joined later by the next AuthenticateAsync call that
// finds it finished, or by Authenticate_Remove.

constexpr ClassTag kAuthenticateAsyncTag = 0x3D8A51C6;
constexpr int32_t kAuthenticateAsyncPathSize = 1024;
constexpr int32_t kAuthenticateAsyncStateIdle = 0;
constexpr int32_t kAuthenticateAsyncStateStarted = 1;

typedef bool (*AuthenticateAsyncStartFunction)(void* async, void* user);

bool AuthenticateAsync_Create(void** async);
void* AuthenticateAsync_AddRef(void* async);
int32_t AuthenticateAsync_Release(void** async);
bool AuthenticateAsync_GetInstanceId(void* async, char* buffer, int32_t capacity);

// Takes its own reference to the store, dropping the previous one; null leaves none.
bool AuthenticateAsync_SetCertStoreHandle(void* async, CertStoreInterfaceStruct* store);
// Copied, cut at kAuthenticateAsyncPathSize bytes; a null path is ignored.
bool AuthenticateAsync_SetSourcePath(void* async, const char* path);
bool AuthenticateAsync_GetSourcePath(void* async, char* text, int32_t capacity);
// The next start checks the file open on descriptor (a duplicate is kept) instead of opening the
// source path; -1 goes back to the path.
bool AuthenticateAsync_SetSourceDescriptor(void* async, int32_t descriptor);
// Recorded for the caller's use only; the check always reads the source path or descriptor.
bool AuthenticateAsync_SetSourceBuffer(void* async, const void* buffer, int32_t length);
bool AuthenticateAsync_GetSourceBuffer(void* async, const void** buffer, int32_t* length);
bool AuthenticateAsync_SetStartCallback(void* async, void* user, AuthenticateAsyncStartFunction function);
bool AuthenticateAsync_SetCompleteCallback(void* async, void* user, AuthenticateAsyncCompleteFunction function);

// False with "Already running" while a run is under way; false with the completion raised (false)
// when the thread cannot be created.
bool AuthenticateAsync_Start(void* async);
// Owner thread: raises the completion once the run's thread has finished; nothing while it runs.
bool AuthenticateAsync_Process(void* async);
int32_t AuthenticateAsync_GetState(void* async);

// Logging. Without a callback of its own the object's lines go to the log at DEBUG.
bool AuthenticateAsync_VerboseLog(void* async, int32_t level, const char* format, ...);
bool AuthenticateAsync_GetVerbose(void* async, bool* on);
CLASS_PRINT_DECLARE_FAMILY(AuthenticateAsync);

// The table lent to the core's slot by Authenticate_Init.
const AuthenticateAsyncInterface* AuthenticateAsync_GetInterface();
