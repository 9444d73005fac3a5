// Locks of the core: a recursive critical section (the lock of nearly every object) and a
// reader/writer shared mutex (the log, the meter tree).
#pragma once

#include <cstdint>

typedef struct CriticalSectionStruct* CriticalSection;
typedef struct SharedMutexStruct* SharedMutex;

constexpr uint32_t kCriticalSectionTag = 0xFF945DBC;
constexpr uint32_t kSharedMutexTag = 0xB9FF5864;

// Critical sections: recursive; unlocks must match locks. The file and line serve diagnostics only.
bool CriticalSection_CreateInt(CriticalSection* out, const char* file, int32_t line);
bool CriticalSection_LockInt(CriticalSection handle, const char* file, int32_t line);
bool CriticalSection_UnlockInt(CriticalSection handle, const char* file, int32_t line);
// False (and nothing touched) for a null pointer, a null handle or an object of another kind.
bool CriticalSection_Delete(CriticalSection* handle);
bool CriticalSection_ValidHandle(CriticalSection handle);

// Shared mutexes: many readers or one writer.
bool SharedMutex_CreateInt(SharedMutex* out, const char* file, int32_t line);
bool SharedMutex_LockInt(SharedMutex handle, const char* file, int32_t line);
bool SharedMutex_UnlockInt(SharedMutex handle, const char* file, int32_t line);
bool SharedMutex_LockSharedInt(SharedMutex handle, const char* file, int32_t line);
bool SharedMutex_UnlockSharedInt(SharedMutex handle, const char* file, int32_t line);
bool SharedMutex_Delete(SharedMutex* handle);
bool SharedMutex_ValidHandle(SharedMutex handle);

#define CriticalSection_Create(out) CriticalSection_CreateInt((out), __FILE__, __LINE__)
#define CriticalSection_Lock(handle) CriticalSection_LockInt((handle), __FILE__, __LINE__)
#define CriticalSection_Unlock(handle) CriticalSection_UnlockInt((handle), __FILE__, __LINE__)
#define SharedMutex_Create(out) SharedMutex_CreateInt((out), __FILE__, __LINE__)
#define SharedMutex_Lock(handle) SharedMutex_LockInt((handle), __FILE__, __LINE__)
#define SharedMutex_Unlock(handle) SharedMutex_UnlockInt((handle), __FILE__, __LINE__)
#define SharedMutex_LockShared(handle) SharedMutex_LockSharedInt((handle), __FILE__, __LINE__)
#define SharedMutex_UnlockShared(handle) SharedMutex_UnlockSharedInt((handle), __FILE__, __LINE__)

namespace core {

// Holds a critical section for the scope: `core::ScopedCriticalSection hold(self->lock);`
class ScopedCriticalSection {
 public:
  explicit ScopedCriticalSection(CriticalSection lock) : lock_(lock) { CriticalSection_Lock(lock_); }
  ~ScopedCriticalSection() { CriticalSection_Unlock(lock_); }
  ScopedCriticalSection(const ScopedCriticalSection&) = delete;
  ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;

 private:
  CriticalSection lock_;
};

// Holds a shared mutex exclusively (writer) for the scope.
class ScopedExclusiveLock {
 public:
  explicit ScopedExclusiveLock(SharedMutex lock) : lock_(lock) { SharedMutex_Lock(lock_); }
  ~ScopedExclusiveLock() { SharedMutex_Unlock(lock_); }
  ScopedExclusiveLock(const ScopedExclusiveLock&) = delete;
  ScopedExclusiveLock& operator=(const ScopedExclusiveLock&) = delete;

 private:
  SharedMutex lock_;
};

// Holds a shared mutex shared (reader) for the scope.
class ScopedSharedLock {
 public:
  explicit ScopedSharedLock(SharedMutex lock) : lock_(lock) { SharedMutex_LockShared(lock_); }
  ~ScopedSharedLock() { SharedMutex_UnlockShared(lock_); }
  ScopedSharedLock(const ScopedSharedLock&) = delete;
  ScopedSharedLock& operator=(const ScopedSharedLock&) = delete;

 private:
  SharedMutex lock_;
};

}  // namespace core
