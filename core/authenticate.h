// The authentication service: the process-wide switch for every signature and trust check, read
// by the lowest layers, and the slot through which the trust floor lends its asynchronous
// code-signature check of a file to core operations that must check a program before running it.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Trust-checking switch
// ---------------------------------------------------------------------------------------------

// Answers in place of the flag while installed (an interop library gets the host's answer this way).
typedef bool (*AuthenticateEnabledFunction)();

// Checking is on when the process starts.
bool Authenticate_SetEnabled(bool enabled);
// Installs the override; null removes it.
bool Authenticate_EnabledOverride(AuthenticateEnabledFunction function);
bool Authenticate_Enabled();

// ---------------------------------------------------------------------------------------------
// Asynchronous code-signature check (installed by the trust floor)
// ---------------------------------------------------------------------------------------------

// Raised once per run, on the thread that calls Process, with the run's outcome.
typedef bool (*AuthenticateAsyncCompleteFunction)(void* authenticator, void* user, bool success);

// The operations of one check object. Certificate stores are reference-counted handles of the
// trust floor; "app" names the store that a program launched by the host must chain to.
struct AuthenticateAsyncInterface {
  bool (*Create)(void** authenticator);
  // Drops the caller's reference and clears the handle. Never waits: a running check thread
  // holds its own references and frees the object when it ends.
  bool (*Delete)(void** authenticator);
  // Takes its own reference to store (null clears).
  bool (*SetCertStoreHandle)(void* authenticator, void* store);
  bool (*SetCompleteCallback)(void* authenticator, void* user, AuthenticateAsyncCompleteFunction function);
  bool (*SetSourcePath)(void* authenticator, const char* path);
  bool (*GetSourcePath)(void* authenticator, char* buffer, int32_t size);
  // The file to check is the one open on descriptor (read with pread; the caller keeps it open
  // until completion), so what was checked is what the caller goes on to use; the source path only
  // names it. -1 checks the file at the source path.
  bool (*SetSourceDescriptor)(void* authenticator, int32_t descriptor);
  // Starts the check on a thread (with checking switched off: succeeds on the next Process
  // without checking). False when no run could start; completion was then raised with false,
  // unless a run was already under way.
  bool (*Start)(void* authenticator);
  // Raises the completion once the thread has finished; nothing while it runs.
  bool (*Process)(void* authenticator);
  // A new reference to the store registered under name (the null store for an unknown name).
  void* (*CertStoreGet)(const char* name);
  bool (*CertStoreRelease)(void** store);
};

// Installs the check (null empties the slot). The table must outlive every object made with it.
bool Authenticate_SetAsyncInterface(const AuthenticateAsyncInterface* table);
// The installed table, or null: callers must then refuse whatever needed the check while checking
// is switched on.
const AuthenticateAsyncInterface* Authenticate_GetAsyncInterface();
