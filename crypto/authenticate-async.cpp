// One program check on a thread of its own, reported back on the owner's thread.
//
// States: idle -> AuthenticateAsync_Start -> started -> AuthenticateAsync_Process once the thread
// has finished (at once when checking is off) -> idle, the complete callback raised there.
//
// The thread works on copies taken at the start (its own reference to the object and to the
// store, the path, a duplicate of the descriptor), so the owner may change the settings or drop
// its last reference while it runs without pulling anything from under it. Whoever drops the last
// reference frees the object; a thread handle left behind then goes to a list of threads to join,
// which later calls empty without ever blocking the owner.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/str.h"
#include "core/thread.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"

void AuthenticateAsync_ReapThreads(int32_t timeoutMs);

namespace {

struct AuthenticateAsyncStruct {
  ClassHeader header;
  ClassPrint print;
  Thread thread = nullptr;                      // the run's thread until Process joins it
  CertStoreInterfaceStruct* store = nullptr;    // one reference; null when none
  int32_t state = kAuthenticateAsyncStateIdle;
  bool sourceIsBuffer = false;
  char sourcePath[kAuthenticateAsyncPathSize];
  const void* sourceBuffer = nullptr;
  int32_t sourceLength = 0;
  int32_t descriptor = -1;                      // owned duplicate; -1 when the path is read
  std::atomic<bool> result{false};              // written by the thread, read after joining it
  CallbackBase startCallback;
  CallbackBase completeCallback;
  // The run's copies: set by Start before the thread exists, then used and released by the thread.
  CertStoreInterfaceStruct* runStore = nullptr;
  std::string runPath;
  int32_t runDescriptor = -1;
};

AuthenticateAsyncStruct* AuthenticateAsync_Self(void* handle) {
  return Class_CheckTagAs<AuthenticateAsyncStruct>(handle, kAuthenticateAsyncTag, __FILE__, __LINE__);
}

// Threads whose object went away before Process joined them, and the count of check threads
// still running their check (whose handles may be on their way to the list).
struct ThreadsToJoin {
  std::mutex lock;
  std::condition_variable ended;
  std::vector<Thread> threads;
  int32_t running = 0;
};

ThreadsToJoin& PendingThreads() {
  static ThreadsToJoin pending;
  return pending;
}

void AuthenticateAsync_LeaveThread(Thread thread) {
  ThreadsToJoin& pending = PendingThreads();
  std::lock_guard<std::mutex> hold(pending.lock);
  pending.threads.push_back(thread);
}

void CloseDescriptor(int32_t* descriptor) {
  if (*descriptor >= 0) close(*descriptor);
  *descriptor = -1;
}

// Never waits: it may run on the object's own thread, when that thread dropped the last reference.
bool AuthenticateAsync_Delete(void** handle) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(*handle);
  if (self->thread != nullptr) AuthenticateAsync_LeaveThread(self->thread);
  self->thread = nullptr;
  if (self->store != nullptr) CertStoreInterface_Release(&self->store);
  CloseDescriptor(&self->descriptor);
  CallbackBase_ResetReal(&self->startCallback);
  CallbackBase_ResetReal(&self->completeCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(AuthenticateAsync, AuthenticateAsync_Self, print, "AuthenticateAsync");

namespace {

void AuthenticateAsync_RaiseComplete(AuthenticateAsyncStruct* self, bool success) {
  void* user = nullptr;
  AuthenticateAsyncCompleteFunction function = nullptr;
  if (CallbackBase_Get(&self->completeCallback, &user, &function)) function(self, user, success);
}

bool AuthenticateAsync_Check(AuthenticateAsyncStruct* self) {
  if (!Authenticate_Enabled()) {
    AuthenticateAsync_Log(self, "Skipping authentication (%s)", self->runPath.c_str());
    return true;
  }
  // Without a store there is nothing to trust the signer: refused, never asked with null.
  if (self->runStore == nullptr) {
    AuthenticateAsync_Log(self, "No certificate store to authenticate against (%s)", self->runPath.c_str());
    return false;
  }
  if (self->runDescriptor >= 0)
    return Authenticate_ValidateDescriptor(self->runStore, self->runDescriptor, self->runPath.c_str());
  return Authenticate_Validate(self->runStore, self->runPath.c_str());
}

// Gives back what Start took for the run (the object's reference last: it may free the object).
void AuthenticateAsync_EndRun(AuthenticateAsyncStruct* self) {
  if (self->runStore != nullptr) CertStoreInterface_Release(&self->runStore);
  CloseDescriptor(&self->runDescriptor);
  void* handle = self;
  Class_Release(&handle);
}

int32_t AuthenticateAsync_Worker(void* user) {
  auto* self = static_cast<AuthenticateAsyncStruct*>(user);
  Thread_SetName(self->thread, "AuthenticateAsync");
  self->result.store(AuthenticateAsync_Check(self), std::memory_order_release);
  AuthenticateAsync_EndRun(self);
  ThreadsToJoin& pending = PendingThreads();
  std::lock_guard<std::mutex> hold(pending.lock);
  pending.running--;
  pending.ended.notify_all();
  return 0;
}

void AuthenticateAsync_CountRun(int32_t change) {
  ThreadsToJoin& pending = PendingThreads();
  std::lock_guard<std::mutex> hold(pending.lock);
  pending.running += change;
}

}  // namespace

void AuthenticateAsync_ReapThreads(int32_t timeoutMs) {
  ThreadsToJoin& pending = PendingThreads();
  std::vector<Thread> threads;
  {
    std::unique_lock<std::mutex> hold(pending.lock);
    // Waiting, the checks still running are let finish first, so that none outlives the service.
    if (timeoutMs > 0 &&
        !pending.ended.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return pending.running == 0; })) {
      Log_Debug("Timeout waiting on authenticate thread shutdown");
    }
    threads.swap(pending.threads);
  }
  std::vector<Thread> running;
  for (Thread thread : threads) {
    // The calling thread may be one of them (its object's last release ran on it): never itself.
    if (Thread_GetId(thread) == Thread_GetCurrentId() || !Thread_Join(timeoutMs, &thread)) {
      if (timeoutMs > 0) Log_Debug("Timeout waiting on authenticate thread shutdown");
      running.push_back(thread);
    }
  }
  std::lock_guard<std::mutex> hold(pending.lock);
  pending.threads.insert(pending.threads.end(), running.begin(), running.end());
}

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool AuthenticateAsync_Create(void** async) {
  Debug_CheckPointer(async);
  AuthenticateAsync_ReapThreads(0);
  auto* self = Class_Create(AuthenticateAsyncStruct, kAuthenticateAsyncTag, AuthenticateAsync_Delete,
                            kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "AuthenticateAsync", __FILE__, __LINE__);
  *async = self;
  return true;
}

void* AuthenticateAsync_AddRef(void* async) { return Class_AddRef(AuthenticateAsync_Self(async)); }

int32_t AuthenticateAsync_Release(void** async) {
  Debug_CheckPointer(async);
  AuthenticateAsync_Self(*async);
  return Class_Release(async);
}

bool AuthenticateAsync_GetInstanceId(void* async, char* buffer, int32_t capacity) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  String_CopyLength(buffer, self->header.InstanceId, capacity);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

bool AuthenticateAsync_SetCertStoreHandle(void* async, CertStoreInterfaceStruct* store) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  CertStoreInterfaceStruct* previous = self->store;
  self->store = store != nullptr ? CertStoreInterface_AddRef(store) : nullptr;
  if (previous != nullptr) CertStoreInterface_Release(&previous);
  return true;
}

bool AuthenticateAsync_SetSourcePath(void* async, const char* path) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  if (path == nullptr) return true;
  String_CopyLength(self->sourcePath, path, sizeof(self->sourcePath));
  return true;
}

bool AuthenticateAsync_GetSourcePath(void* async, char* text, int32_t capacity) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  Debug_CheckPointer(text);
  if (capacity <= 0) return false;
  String_CopyLength(text, self->sourcePath, capacity);
  return true;
}

bool AuthenticateAsync_SetSourceDescriptor(void* async, int32_t descriptor) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  CloseDescriptor(&self->descriptor);
  if (descriptor < 0) return true;
  self->descriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  return self->descriptor >= 0;
}

bool AuthenticateAsync_SetSourceBuffer(void* async, const void* buffer, int32_t length) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  self->sourceIsBuffer = true;
  self->sourceBuffer = buffer;
  self->sourceLength = length;
  return true;
}

bool AuthenticateAsync_GetSourceBuffer(void* async, const void** buffer, int32_t* length) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  *buffer = self->sourceBuffer;
  *length = self->sourceLength;
  return self->sourceIsBuffer;
}

bool AuthenticateAsync_SetStartCallback(void* async, void* user, AuthenticateAsyncStartFunction function) {
  return CallbackBase_Set(&AuthenticateAsync_Self(async)->startCallback, false, user, function);
}

bool AuthenticateAsync_SetCompleteCallback(void* async, void* user, AuthenticateAsyncCompleteFunction function) {
  return CallbackBase_Set(&AuthenticateAsync_Self(async)->completeCallback, false, user, function);
}

// ---------------------------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------------------------

bool AuthenticateAsync_Start(void* async) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  if (self->thread != nullptr || self->state != kAuthenticateAsyncStateIdle) {
    AuthenticateAsync_Log(self, "Already running");
    return false;
  }
  core::ScopedCoreHandle hold(AuthenticateAsync_AddRef(self));
  void* user = nullptr;
  AuthenticateAsyncStartFunction startFunction = nullptr;
  if (CallbackBase_Get(&self->startCallback, &user, &startFunction)) startFunction(self, user);

  if (!Authenticate_Enabled()) {
    AuthenticateAsync_Log(self, "Skipping authentication (%s)", self->sourcePath);
    self->result.store(true);
    self->state = kAuthenticateAsyncStateStarted;
    return true;
  }
  self->result.store(false);
  self->runStore = self->store != nullptr ? CertStoreInterface_AddRef(self->store) : nullptr;
  self->runPath = self->sourcePath;
  self->runDescriptor = self->descriptor >= 0 ? fcntl(self->descriptor, F_DUPFD_CLOEXEC, 0) : -1;
  AuthenticateAsync_AddRef(self);  // the thread's own, dropped by AuthenticateAsync_EndRun
  if (self->descriptor >= 0 && self->runDescriptor < 0) {
    AuthenticateAsync_Log(self, "Unable to duplicate the descriptor of (%s)", self->sourcePath);
  } else {
    AuthenticateAsync_CountRun(1);
    if (Thread_Begin(&self->thread, self, AuthenticateAsync_Worker)) {
      self->state = kAuthenticateAsyncStateStarted;
      return true;
    }
    AuthenticateAsync_CountRun(-1);
    AuthenticateAsync_Log(self, "Unable to create authentication process thread");
  }
  AuthenticateAsync_EndRun(self);
  AuthenticateAsync_RaiseComplete(self, false);
  return false;
}

bool AuthenticateAsync_Process(void* async) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  AuthenticateAsync_ReapThreads(0);
  if (self->state == kAuthenticateAsyncStateIdle) return true;
  if (self->state != kAuthenticateAsyncStateStarted) {
    AuthenticateAsync_Log(self, "Unknown state (%d)", self->state);
    return true;
  }
  if (self->thread != nullptr && !Thread_Join(0, &self->thread)) return true;
  // The owner may start again or let go of the object from its completion.
  core::ScopedCoreHandle hold(AuthenticateAsync_AddRef(self));
  self->state = kAuthenticateAsyncStateIdle;
  AuthenticateAsync_RaiseComplete(self, self->result.load(std::memory_order_acquire));
  return true;
}

int32_t AuthenticateAsync_GetState(void* async) { return AuthenticateAsync_Self(async)->state; }

// ---------------------------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------------------------

bool AuthenticateAsync_VerboseLog(void* async, int32_t level, const char* format, ...) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  if (!AuthenticateAsync_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool AuthenticateAsync_GetVerbose(void* async, bool* on) {
  AuthenticateAsyncStruct* self = AuthenticateAsync_Self(async);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The core's slot
// ---------------------------------------------------------------------------------------------

namespace {

bool Slot_Delete(void** async) {
  Debug_CheckPointer(async);
  if (*async != nullptr) AuthenticateAsync_Release(async);
  return true;
}

bool Slot_SetCertStoreHandle(void* async, void* store) {
  return AuthenticateAsync_SetCertStoreHandle(async, static_cast<CertStoreInterfaceStruct*>(store));
}

void* Slot_CertStoreGet(const char* name) { return Authenticate_CertStoreGet(name); }

bool Slot_CertStoreRelease(void** store) {
  return Authenticate_CertStoreRelease(reinterpret_cast<CertStoreInterfaceStruct**>(store));
}

constexpr AuthenticateAsyncInterface kAuthenticateAsyncInterface = {
    .Create = AuthenticateAsync_Create,
    .Delete = Slot_Delete,
    .SetCertStoreHandle = Slot_SetCertStoreHandle,
    .SetCompleteCallback = AuthenticateAsync_SetCompleteCallback,
    .SetSourcePath = AuthenticateAsync_SetSourcePath,
    .GetSourcePath = AuthenticateAsync_GetSourcePath,
    .SetSourceDescriptor = AuthenticateAsync_SetSourceDescriptor,
    .Start = AuthenticateAsync_Start,
    .Process = AuthenticateAsync_Process,
    .CertStoreGet = Slot_CertStoreGet,
    .CertStoreRelease = Slot_CertStoreRelease,
};

}  // namespace

const AuthenticateAsyncInterface* AuthenticateAsync_GetInterface() { return &kAuthenticateAsyncInterface; }
