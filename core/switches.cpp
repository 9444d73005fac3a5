// The core's own command-line switches: the table a second instance filters out before it hands
// its command line to the running instance.
#include "core/switches.h"

#include <string_view>

#include "core/core.h"

bool ShouldRemoveCoreSwitch(const char* name) {
  static constexpr std::string_view kSwitchFilterTable[] = {
      kSwitchAppend,        kSwitchCmdLine,      kSwitchCommit,        kSwitchDebug,         kSwitchDebugFile,
      kSwitchDebugFileId,   kSwitchDebugDir,     kSwitchExternalPrint, kSwitchMemoryReport,  kSwitchMemoryTest,
      kSwitchMemoryTracking, kSwitchPerDay,      kSwitchPerProcess,    kSwitchPerThread,     kSwitchProxy,
      kSwitchProxyWpad,     kSwitchVerbose,      kSwitchWindow,
  };
  Debug_CheckPointer(name);
  for (std::string_view entry : kSwitchFilterTable) {
    if (entry == name) return true;
  }
  return false;
}
