// What every Stream implementation repeats: its table slots over the typed public operations, the
// identity operations over its record, and the seek and span rules of streams over bounded data.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/core-class.h"
#include "core/core.h"
#include "core/str.h"
#include "core/stream.h"

// Adapts an implementation's public operation (its typed handle first) to a table slot (the
// untyped object first), so a table is written as { .Read = StreamSlot<MemoryStream_Read>, ... }.
template <auto Operation>
struct StreamSlotAdapter;

template <typename Handle, typename... Arguments, bool (*Operation)(Handle, Arguments...)>
struct StreamSlotAdapter<Operation> {
  static bool Call(void* object, Arguments... arguments) {
    return Operation(static_cast<Handle>(object), arguments...);
  }
};

template <auto Operation>
inline constexpr auto StreamSlot = &StreamSlotAdapter<Operation>::Call;

// The get-stream-handle operation over a checked record that embeds its Stream as `stream`.
template <typename Record>
bool StreamRecord_GetStreamHandle(Record* self, Stream** out) {
  Debug_CheckPointer(out);
  *out = &self->stream;
  return true;
}

// The get-instance-id operation over a checked record.
template <typename Record>
bool StreamRecord_GetInstanceId(Record* self, char* buffer, int32_t length) {
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->header.InstanceId, length);
  return true;
}

// Where a seek lands: origin 0 sets, 1 adds to the position, 2 moves to the end (offset ignored).
// False for any other origin; the caller applies its own bounds.
inline bool StreamSeekTarget(int64_t position, int64_t end, int64_t offset, int32_t origin, int64_t* target) {
  switch (origin) {
    case kStreamSeekStart:
      *target = offset;
      return true;
    case kStreamSeekCurrent:
      *target = position + offset;
      return true;
    case kStreamSeekEnd:
      *target = end;
      return true;
    default:
      return false;
  }
}

// Bytes a read or write may move: what is available there, held between 0 and the length asked.
inline int32_t StreamSpan(int64_t available, int32_t wanted) {
  return static_cast<int32_t>(std::clamp<int64_t>(available, 0, wanted < 0 ? 0 : wanted));
}
