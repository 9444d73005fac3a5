// A read meter and a write meter owned together: the bandwidth pair of every metered object
// (asynchronous files and sockets, transfers). Each operation applies to both meters unless named.
#pragma once

#include <cstdint>

#include "core/meter.h"

typedef struct MeterRWStruct* MeterRW;

constexpr uint32_t kMeterRWTag = 0x1FC9F960;

bool MeterRW_Create(MeterRW* out);
// Detaches both meters from their parents, deletes them and frees the pair.
bool MeterRW_Delete(MeterRW* handle);
MeterRW MeterRW_AddRef(MeterRW pair);
int32_t MeterRW_Release(MeterRW* handle);
bool MeterRW_GetInstanceId(MeterRW pair, char* buffer, int32_t length);

bool MeterRW_Update(MeterRW pair);
bool MeterRW_UpdateFinal(MeterRW pair);
bool MeterRW_Reset(MeterRW pair);
bool MeterRW_ResetCounters(MeterRW pair);

bool MeterRW_ReportRead(MeterRW pair, int32_t size);
bool MeterRW_ReportWrite(MeterRW pair, int32_t size);
bool MeterRW_LimitRead(MeterRW pair, int32_t* size);
bool MeterRW_LimitWrite(MeterRW pair, int32_t* size);

// Read meter under the parent's read meter, write meter under its write meter; null detaches both.
bool MeterRW_SetParentHandle(MeterRW pair, MeterRW parent);
// One meter under any meter (how pairs are hung under the root).
bool MeterRW_SetReadParentHandle(MeterRW pair, Meter parent);
bool MeterRW_SetWriteParentHandle(MeterRW pair, Meter parent);
bool MeterRW_GetReadMeterHandle(MeterRW pair, Meter* out);
bool MeterRW_GetWriteMeterHandle(MeterRW pair, Meter* out);

// Either output may be null and is then skipped.
bool MeterRW_GetOverallUsage(MeterRW pair, int64_t* read, int64_t* write);
bool MeterRW_GetMaxBandwidth(MeterRW pair, int64_t* read, int64_t* write);
bool MeterRW_GetCurrentBandwidth(MeterRW pair, int64_t* read, int64_t* write);
bool MeterRW_GetLimitBandwidth(MeterRW pair, int32_t* read, int32_t* write);
bool MeterRW_SetLimitBandwidth(MeterRW pair, int32_t readLimit, int32_t writeLimit);

bool MeterRW_SetVerbose(MeterRW pair, bool on);
bool MeterRW_SetVerboseRead(MeterRW pair, bool on);
bool MeterRW_SetVerboseWrite(MeterRW pair, bool on);
