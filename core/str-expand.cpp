// Macro expansion: {Name} and {Name:argument} replaced in place, innermost first, through the
// fixed chain of expanders and an optional one of the caller.
#include <atomic>

#include "core/core.h"
#include "core/str.h"

namespace {

// Positions filled by higher floors at start-up; read on any thread.
std::atomic<StringExpandCallback> g_floorExpanders[kStringExpanderCount];

bool IsFloorSlot(int32_t position) {
  return position == kStringExpanderUrlSlot || position == kStringExpanderSocketSlot;
}

}  // namespace

bool String_SetDefaultExpander(int32_t position, StringExpandCallback expander) {
  Debug_Assert(IsFloorSlot(position), "Expander position is not open to other modules");
  g_floorExpanders[position].store(expander);
  return true;
}

StringExpandCallback String_GetDefaultExpander(int32_t position) {
  if (position < 0 || position >= kStringExpanderCount) return nullptr;
  return g_floorExpanders[position].load();
}
