// Event objects: a signal is set or reset, with manual or automatic reset, and threads wait on it
// with a timeout (timed waits run on the monotonic clock, so a step of the wall clock changes nothing).
#pragma once

#include <cstdint>

typedef struct SignalStruct* Signal;

// A new signal is reset and manual-reset. A null out-pointer aborts "Pointer is NULL".
bool Signal_Create(Signal* out);
// Destroys the signal and clears the handle; a null pointer or handle aborts "Pointer is NULL".
bool Signal_Delete(Signal* handle);
// Sets (true) or resets (false). Only a change from reset to set wakes waiters: one waiter of an
// auto-reset signal, all waiters of a manual-reset signal.
bool Signal_SetInt(Signal signal, bool set, const char* file, int32_t line);
bool Signal_Get(Signal signal, bool* set);
// Waits up to timeoutMs (negative: without limit, 0: only tests). *signaled tells whether the
// signal was taken; an auto-reset signal is reset by the wait that takes it. True when the
// signal was taken or the time ran out, false on any other platform error.
bool Signal_WaitInt(Signal signal, bool* signaled, int32_t timeoutMs, const char* file, int32_t line);
bool Signal_SetAutoReset(Signal signal, bool autoReset);
bool Signal_GetAutoReset(Signal signal, bool* autoReset);

#define Signal_Set(signal, set) Signal_SetInt((signal), (set), __FILE__, __LINE__)
#define Signal_Wait(signal, signaled, timeoutMs) Signal_WaitInt((signal), (signaled), (timeoutMs), __FILE__, __LINE__)
