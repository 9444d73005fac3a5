// The skin's switch filter: the switches that choose how this process shows its skin make no
// sense to a running instance, which chose already.
#include "skin/switches.h"

#include <string_view>

#include "core/core.h"

bool ShouldRemoveSkinSwitch(const char* name) {
  static constexpr std::string_view kSwitchFilterTable[] = {kSwitchCef, kSwitchDevServer};
  Debug_CheckPointer(name);
  for (std::string_view entry : kSwitchFilterTable) {
    if (entry == name) return true;
  }
  return false;
}
