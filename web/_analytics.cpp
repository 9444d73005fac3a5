// The script class TWL.Analytics: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the analytics client and answers under "returnValue".
#include "web/_analytics.h"

#include <cstdint>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "web/analytics.h"

namespace {

constexpr char kClassName[] = "Analytics";

// These values are matched against the hash that ApiGen_GetMethod gives; a method whose hash is
// not listed here is not served.
enum AnalyticsMethodHash : uint32_t {
  kSetEnabled = 0xc232500a,
  kSendEvent = 0xc38ded2b,
  kExtend = 0x3bb9492c,
};

}  // namespace

// The call answers false without writing a reply when the method cannot be read or its hash
// matches no case. A parameter that cannot be read gives a refused reply, and the client is not
// called.
bool Analytics_Invoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kSetEnabled: {
      bool enabled = false;
      if (!ApiGen_GetBoolean(request, kClassName, method, "enabled", &enabled)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Analytics_SetEnabled(enabled));
    }
    case kSendEvent: {
      const char* name = nullptr;
      const char* info = nullptr;
      // Both parameters must be read. The first one that fails refuses the call, before
      // Analytics_SendEventInterop is reached.
      if (!ApiGen_GetStringPtr(request, kClassName, method, "eventName", &name) ||
          !ApiGen_GetStringPtr(request, kClassName, method, "info", &info)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, Analytics_SendEventInterop(name, info));
    }
    case kExtend: {
      const char* info = nullptr;
      if (!ApiGen_GetStringPtr(request, kClassName, method, "info", &info)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Analytics_ExtendInterop(info));
    }
    default:
      return false;
  }
}
