// Signals over a POSIX mutex and a condition variable on the monotonic clock; the state word is
// changed with the platform compare-and-swap so Signal_Get reads it without the mutex.
#include "core/linux/signal.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "core/core.h"
#include "core/linux/platform.h"

struct SignalStruct {
  volatile int32_t state;  // 0 reset, 1 set
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  uint8_t autoReset;
};

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

timespec DeadlineAfter(int32_t timeoutMs) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t nanoseconds = now.tv_nsec + static_cast<int64_t>(timeoutMs % 1000) * 1000000;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + timeoutMs / 1000 + nanoseconds / kNanosecondsPerSecond;
  deadline.tv_nsec = nanoseconds % kNanosecondsPerSecond;
  return deadline;
}

bool IsAutoReset(const SignalStruct* self) { return __atomic_load_n(&self->autoReset, __ATOMIC_ACQUIRE) != 0; }

// Called with the mutex held: an auto-reset signal is taken (reset) by the test that sees it set.
bool TakeSignal(SignalStruct* self) {
  if (IsAutoReset(self)) return Platform_CAS(&self->state, 0, 1) == 1;
  return Platform_CAS(&self->state, 0, 0) == 1;
}

}  // namespace

bool Signal_Create(Signal* out) {
  Debug_CheckPointer(out);
  SignalStruct* self = static_cast<SignalStruct*>(Memory_AllocZero(sizeof(SignalStruct)));
  pthread_mutex_init(&self->mutex, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&self->condition, &attributes);
  pthread_condattr_destroy(&attributes);
  *out = self;
  return true;
}

bool Signal_Delete(Signal* handle) {
  Debug_CheckPointer(handle);
  SignalStruct* self = *handle;
  Debug_CheckPointer(self);
  pthread_cond_destroy(&self->condition);
  pthread_mutex_destroy(&self->mutex);
  Memory_Free(self, sizeof(SignalStruct));
  *handle = nullptr;
  return true;
}

bool Signal_SetInt(Signal signal, bool set, const char* file, int32_t line) {
  if (signal == nullptr) Debug_AbortInt(file, line, "Pointer is NULL");
  pthread_mutex_lock(&signal->mutex);
  int32_t wanted = set ? 1 : 0;
  int32_t previous = Platform_CAS(&signal->state, wanted, 1 - wanted);
  if (set && previous == 0) {
    if (IsAutoReset(signal))
      pthread_cond_signal(&signal->condition);
    else
      pthread_cond_broadcast(&signal->condition);
  }
  pthread_mutex_unlock(&signal->mutex);
  return true;
}

bool Signal_Get(Signal signal, bool* set) {
  Debug_CheckPointer(signal);
  Debug_CheckPointer(set);
  *set = Platform_CAS(&signal->state, 0, 0) == 1;
  return true;
}

bool Signal_WaitInt(Signal signal, bool* signaled, int32_t timeoutMs, const char* file, int32_t line) {
  if (signal == nullptr) Debug_AbortInt(file, line, "Pointer is NULL");
  bool taken = false;
  bool result = true;
  pthread_mutex_lock(&signal->mutex);
  taken = TakeSignal(signal);
  if (!taken && timeoutMs < 0) {
    while (!taken) {
      pthread_cond_wait(&signal->condition, &signal->mutex);
      taken = TakeSignal(signal);
    }
  } else if (!taken && timeoutMs > 0) {
    timespec deadline = DeadlineAfter(timeoutMs);
    while (!taken) {
      int status = pthread_cond_timedwait(&signal->condition, &signal->mutex, &deadline);
      // A timed-out waiter may have swallowed the wake meant for it: test once more, so a set
      // auto-reset signal is never left untaken while others sleep on.
      taken = TakeSignal(signal);
      if (status == ETIMEDOUT) break;
      if (status != 0 && !taken) {
        result = false;
        break;
      }
    }
  }
  pthread_mutex_unlock(&signal->mutex);
  if (signaled != nullptr) *signaled = taken;
  return result;
}

bool Signal_SetAutoReset(Signal signal, bool autoReset) {
  Debug_CheckPointer(signal);
  __atomic_store_n(&signal->autoReset, autoReset ? 1 : 0, __ATOMIC_RELEASE);
  return true;
}

bool Signal_GetAutoReset(Signal signal, bool* autoReset) {
  Debug_CheckPointer(signal);
  Debug_CheckPointer(autoReset);
  *autoReset = IsAutoReset(signal);
  return true;
}
