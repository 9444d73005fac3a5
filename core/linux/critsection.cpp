// Recursive critical sections and reader/writer shared mutexes over POSIX threads.
#include "core/linux/critsection.h"

#include <pthread.h>

#include "core/core-class.h"
#include "core/core.h"

// Backs a CriticalSection handle. The header's tag identifies the kind, and the mutex inside is
// made recursive when the section is created.
struct CriticalSectionStruct {
  ClassHeader header;  // only the tag is used
  pthread_mutex_t mutex;
};

// Backs a SharedMutex handle. The read/write lock gets default attributes, so the order between
// waiting readers and writers is the platform's default.
struct SharedMutexStruct {
  ClassHeader header;  // only the tag is used
  pthread_rwlock_t lock;
};

namespace {

// True only for a non-null object whose header carries the given tag. A handle of the other lock
// kind fails this check, which is how ValidHandle and DeleteLock tell the two kinds apart.
template <typename T>
bool HasTag(const T* object, ClassTag tag) {
  return object != nullptr && object->header.Tag == tag;
}

// Deletes a lock of the given kind; a null pointer, a null handle or an object of another kind
// is refused and left alone.
template <typename T, typename Destroy>
bool DeleteLock(T** handle, ClassTag tag, Destroy destroyPlatformLock) {
  if (handle == nullptr || !HasTag(*handle, tag)) return false;
  T* self = *handle;
  // The platform lock lives inside the object, so it is destroyed before Class_Destroy frees the
  // memory. Clearing *handle afterwards makes a second Delete on the same variable return false.
  destroyPlatformLock(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

bool CriticalSection_CreateInt(CriticalSection* out, const char* file, int32_t line) {
  if (out == nullptr) return false;
  CriticalSectionStruct* self = Class_CreateInt<CriticalSectionStruct>(kCriticalSectionTag, nullptr, kClassCreatePlain,
                                                                       file, line);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Recursive: a thread may lock again while it already holds the mutex, and the mutex is released
  // only after as many unlocks. For example, lock, lock, unlock still holds it.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&self->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  *out = self;
  return true;
}

bool CriticalSection_LockInt(CriticalSection handle, const char* file, int32_t line) {
  Class_CheckTag(handle, kCriticalSectionTag, file, line);
  return pthread_mutex_lock(&handle->mutex) == 0;
}

bool CriticalSection_UnlockInt(CriticalSection handle, const char* file, int32_t line) {
  Class_CheckTag(handle, kCriticalSectionTag, file, line);
  return pthread_mutex_unlock(&handle->mutex) == 0;
}

bool CriticalSection_Delete(CriticalSection* handle) {
  return DeleteLock(handle, kCriticalSectionTag,
                    [](CriticalSectionStruct* self) { pthread_mutex_destroy(&self->mutex); });
}

bool CriticalSection_ValidHandle(CriticalSection handle) { return HasTag(handle, kCriticalSectionTag); }

bool SharedMutex_CreateInt(SharedMutex* out, const char* file, int32_t line) {
  if (out == nullptr) return false;
  SharedMutexStruct* self = Class_CreateInt<SharedMutexStruct>(kSharedMutexTag, nullptr, kClassCreatePlain, file, line);
  pthread_rwlock_init(&self->lock, nullptr);
  *out = self;
  return true;
}

bool SharedMutex_LockInt(SharedMutex handle, const char* file, int32_t line) {
  Class_CheckTag(handle, kSharedMutexTag, file, line);
  return pthread_rwlock_wrlock(&handle->lock) == 0;
}

bool SharedMutex_UnlockInt(SharedMutex handle, const char* file, int32_t line) {
  Class_CheckTag(handle, kSharedMutexTag, file, line);
  // pthread_rwlock_unlock releases whichever mode the calling thread holds, so this and
  // UnlockSharedInt make the same call. Only the caller's pairing with LockInt or LockSharedInt
  // differs.
  return pthread_rwlock_unlock(&handle->lock) == 0;
}

bool SharedMutex_LockSharedInt(SharedMutex handle, const char* file, int32_t line) {
  Class_CheckTag(handle, kSharedMutexTag, file, line);
  return pthread_rwlock_rdlock(&handle->lock) == 0;
}

bool SharedMutex_UnlockSharedInt(SharedMutex handle, const char* file, int32_t line) {
  Class_CheckTag(handle, kSharedMutexTag, file, line);
  return pthread_rwlock_unlock(&handle->lock) == 0;
}

bool SharedMutex_Delete(SharedMutex* handle) {
  return DeleteLock(handle, kSharedMutexTag, [](SharedMutexStruct* self) { pthread_rwlock_destroy(&self->lock); });
}

bool SharedMutex_ValidHandle(SharedMutex handle) { return HasTag(handle, kSharedMutexTag); }
