// Bandwidth meters: a process-wide tree of byte counters that computes current and peak bandwidth
// once per interval and hands out per-second byte budgets where a limit is set on the path up.
//
// A transfer moves bytes in two steps: Meter_Limit with the size it wants (which may lower it to
// the budget left, or to 0), then Meter_Report with the size it really moved (which counts it and
// gives back the part of the grant it did not use).
#pragma once

#include <cstdint>

typedef struct MeterStruct* Meter;

constexpr uint32_t kMeterTag = 0x03DAA48F;

// The tree. Meter_Init comes after Thread_Init; every grant, report and tree change needs it.
bool Meter_Init();
// Deletes the root (its children live on, parentless) and the tree.
bool Meter_Remove();
// The root meter; aborts "Pointer is NULL" before Meter_Init.
Meter Meter_RootHandle();
// Once per second of the clock (Thread_GetTime): bandwidth of the finished interval, then credit
// accrual, for the meters linked under the root. The service pump calls it on the main thread.
bool Meter_Process();

// Life. A new meter has no parent and no limit (-1). Deleting detaches its children, which live
// on parentless, and detaches it from its parent.
bool Meter_Create(Meter* out);
bool Meter_Delete(Meter* handle);
Meter Meter_AddRef(Meter meter);
int32_t Meter_Release(Meter* handle);
// Copies the smaller of length and 36 bytes of the instance id.
bool Meter_GetInstanceId(Meter meter, char* buffer, int32_t length);
// Appends the meter as the last child of parent; a null parent detaches it.
bool Meter_SetParentHandle(Meter meter, Meter parent);

// Grant: true when a size above 0 may be moved. Where no limit applies the size is untouched and
// the result is true; a size of 0 or less gives false.
bool Meter_Limit(Meter meter, int32_t* size);
// Counts size on the meter and every meter above it; the unused rest of the last grant goes back.
bool Meter_Report(Meter meter, int32_t size);

// Current bandwidth from the bytes of the running interval, without lock; the final form takes
// at least a tenth of a second as elapsed time (the closing figure of a short transfer).
bool Meter_Update(Meter meter);
bool Meter_UpdateFinal(Meter meter);
// For the meter and every meter below it: usage and bandwidth figures 0, a new interval, and (not
// by the counters form) no limit.
bool Meter_Reset(Meter meter);
bool Meter_ResetCounters(Meter meter);

bool Meter_GetOverallUsage(Meter meter, int64_t* bytes);
bool Meter_GetCurrentBandwidth(Meter meter, int64_t* bytesPerSecond);
bool Meter_GetMaxBandwidth(Meter meter, int64_t* bytesPerSecond);
// The limit that applies: the smallest limit on the path up; 0 or less when none.
bool Meter_GetLimitBandwidth(Meter meter, int32_t* bytesPerSecond);
// A negative value removes the limit; 0 to 1023 become 1024, the smallest limit. A new limit
// starts with one second of credit.
bool Meter_SetLimitBandwidth(Meter meter, int32_t bytesPerSecond);
bool Meter_SetVerbose(Meter meter, bool on);
