// The read/write meter pair: two meters of the tree created, parented and deleted together.
#include "core/meterrw.h"

#include <algorithm>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"

// Pairs a read meter and a write meter that are created and deleted together and forwarded to by
// every pair operation, read first and then write. Each entry point first checks the handle's tag
// through MeterRW_Self. Operations that return a combined result join the two calls with &&, so a
// failure on the read meter skips the write meter. Queries go through BothMeters, which skips null
// outputs and always returns true.
struct MeterRWStruct {
  ClassHeader header;
  Meter read;
  Meter write;
};

namespace {

// Checks that the handle carries the pair's tag before treating it as the struct, passing this
// file and line for the report.
MeterRWStruct* MeterRW_Self(void* handle) {
  return Class_CheckTagAs<MeterRWStruct>(handle, kMeterRWTag, __FILE__, __LINE__);
}

// Adapts the generic void** delete signature that Class_Create takes to MeterRW_Delete.
bool MeterRW_DeleteFunction(void** handle) { return MeterRW_Delete(reinterpret_cast<MeterRW*>(handle)); }

// A pair query over both meters, each output optional.
template <typename Value>
bool BothMeters(MeterRW pair, Value* read, Value* write, bool (*query)(Meter, Value*)) {
  MeterRWStruct* self = MeterRW_Self(pair);
  // The query's own result is dropped, so the pair query reports true whatever either meter
  // returns.
  if (read != nullptr) query(self->read, read);
  if (write != nullptr) query(self->write, write);
  return true;
}

}  // namespace

bool MeterRW_Create(MeterRW* out) {
  Debug_CheckPointer(out);
  // Created tracked; MeterRW_Delete undoes this with Class_UntrackInstance before Class_Destroy.
  MeterRWStruct* self = Class_Create(MeterRWStruct, kMeterRWTag, MeterRW_DeleteFunction, kClassCreateTracked);
  // The results are not checked; both meters start parentless with no limit.
  Meter_Create(&self->read);
  Meter_Create(&self->write);
  *out = self;
  return true;
}

bool MeterRW_Delete(MeterRW* handle) {
  Debug_CheckPointer(handle);
  MeterRWStruct* self = MeterRW_Self(*handle);
  // Deleting a meter detaches it from its parent and its children, so neither meter remains linked
  // in the tree once the struct is freed.
  Meter_Delete(&self->read);
  Meter_Delete(&self->write);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

MeterRW MeterRW_AddRef(MeterRW pair) { return Class_AddRef(MeterRW_Self(pair)); }

int32_t MeterRW_Release(MeterRW* handle) {
  Debug_CheckPointer(handle);
  // The tag is checked only for a non-null handle, so a null handle goes straight to
  // Class_Release.
  if (*handle != nullptr) MeterRW_Self(*handle);
  return Class_Release(handle);
}

bool MeterRW_GetInstanceId(MeterRW pair, char* buffer, int32_t length) {
  MeterRWStruct* self = MeterRW_Self(pair);
  Debug_CheckPointer(buffer);
  // Copies the smaller of length and kInstanceIdSize bytes and adds no terminator; a length of 0
  // or less copies nothing.
  if (length > 0) memcpy(buffer, self->header.InstanceId, static_cast<size_t>(std::min(length, kInstanceIdSize)));
  return true;
}

bool MeterRW_Update(MeterRW pair) {
  MeterRWStruct* self = MeterRW_Self(pair);
  // When the read meter's update fails, && skips the write meter's update.
  return Meter_Update(self->read) && Meter_Update(self->write);
}

bool MeterRW_UpdateFinal(MeterRW pair) {
  MeterRWStruct* self = MeterRW_Self(pair);
  return Meter_UpdateFinal(self->read) && Meter_UpdateFinal(self->write);
}

bool MeterRW_Reset(MeterRW pair) {
  MeterRWStruct* self = MeterRW_Self(pair);
  return Meter_Reset(self->read) && Meter_Reset(self->write);
}

bool MeterRW_ResetCounters(MeterRW pair) {
  MeterRWStruct* self = MeterRW_Self(pair);
  return Meter_ResetCounters(self->read) && Meter_ResetCounters(self->write);
}

bool MeterRW_ReportRead(MeterRW pair, int32_t size) { return Meter_Report(MeterRW_Self(pair)->read, size); }
bool MeterRW_ReportWrite(MeterRW pair, int32_t size) { return Meter_Report(MeterRW_Self(pair)->write, size); }
// Meter_Limit may lower *size to the budget left on the read meter's path, or to 0.
bool MeterRW_LimitRead(MeterRW pair, int32_t* size) { return Meter_Limit(MeterRW_Self(pair)->read, size); }
bool MeterRW_LimitWrite(MeterRW pair, int32_t* size) { return Meter_Limit(MeterRW_Self(pair)->write, size); }

bool MeterRW_SetParentHandle(MeterRW pair, MeterRW parent) {
  MeterRWStruct* self = MeterRW_Self(pair);
  // A null parent gives null for both meters below, which detaches them.
  MeterRWStruct* above = parent != nullptr ? MeterRW_Self(parent) : nullptr;
  Meter_SetParentHandle(self->read, above != nullptr ? above->read : nullptr);
  Meter_SetParentHandle(self->write, above != nullptr ? above->write : nullptr);
  return true;
}

// Unlike MeterRW_SetParentHandle, this attaches the one meter under any meter, such as the root.
bool MeterRW_SetReadParentHandle(MeterRW pair, Meter parent) {
  return Meter_SetParentHandle(MeterRW_Self(pair)->read, parent);
}

bool MeterRW_SetWriteParentHandle(MeterRW pair, Meter parent) {
  return Meter_SetParentHandle(MeterRW_Self(pair)->write, parent);
}

bool MeterRW_GetReadMeterHandle(MeterRW pair, Meter* out) {
  Debug_CheckPointer(out);
  *out = MeterRW_Self(pair)->read;
  return true;
}

bool MeterRW_GetWriteMeterHandle(MeterRW pair, Meter* out) {
  Debug_CheckPointer(out);
  *out = MeterRW_Self(pair)->write;
  return true;
}

bool MeterRW_GetOverallUsage(MeterRW pair, int64_t* read, int64_t* write) {
  return BothMeters(pair, read, write, Meter_GetOverallUsage);
}

bool MeterRW_GetMaxBandwidth(MeterRW pair, int64_t* read, int64_t* write) {
  return BothMeters(pair, read, write, Meter_GetMaxBandwidth);
}

bool MeterRW_GetCurrentBandwidth(MeterRW pair, int64_t* read, int64_t* write) {
  return BothMeters(pair, read, write, Meter_GetCurrentBandwidth);
}

bool MeterRW_GetLimitBandwidth(MeterRW pair, int32_t* read, int32_t* write) {
  return BothMeters(pair, read, write, Meter_GetLimitBandwidth);
}

bool MeterRW_SetLimitBandwidth(MeterRW pair, int32_t readLimit, int32_t writeLimit) {
  MeterRWStruct* self = MeterRW_Self(pair);
  // The write limit is set only when setting the read limit succeeds.
  return Meter_SetLimitBandwidth(self->read, readLimit) && Meter_SetLimitBandwidth(self->write, writeLimit);
}

bool MeterRW_SetVerbose(MeterRW pair, bool on) {
  MeterRWStruct* self = MeterRW_Self(pair);
  return Meter_SetVerbose(self->read, on) && Meter_SetVerbose(self->write, on);
}

bool MeterRW_SetVerboseRead(MeterRW pair, bool on) { return Meter_SetVerbose(MeterRW_Self(pair)->read, on); }
bool MeterRW_SetVerboseWrite(MeterRW pair, bool on) { return Meter_SetVerbose(MeterRW_Self(pair)->write, on); }
