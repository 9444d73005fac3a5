// The script class TWL.NotificationCenter: each method is found by the CRC-32 of its name, reads its
// typed parameters, calls the notification center's script side and answers under "returnValue".
#include "web/_notification.h"

#include <cstdint>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/notification.h"

namespace {

constexpr char kClassName[] = "NotificationCenter";

// Hash values for the eight served methods. Each paired method (add and remove, addRef and
// release) shares one case below.
enum NotificationCenterMethodHash : uint32_t {
  kAddObserver = 0x2465756e,
  kRemoveObserver = 0x562fa096,
  kAddInstanceObserver = 0xa0a986bb,
  kRemoveInstanceObserver = 0x580d3f03,
  kFire = 0x58de09cf,
  kFireAfterDelay = 0x9936d42f,
  kAddRefInteropReference = 0x9bef5c22,
  kReleaseInteropReference = 0x534c5815,
};

}  // namespace

// The call answers false with no reply when the method cannot be read or its hash is unknown. Any
// missing string parameter refuses the call before the notification center is called.
bool NotificationCenter_Invoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kAddObserver:
    case kRemoveObserver: {
      // v is filled in the order the names are listed, so v[0] is type, v[1] is notification and
      // v[2] is callbackId.
      const char* v[3] = {};
      if (!ApiGen_GetStringPtrs(request, kClassName, method, {"type", "notification", "callbackId"}, v))
        return ApiGen_ReplyRefused(reply);
      // The shared case compares the hash again to tell add from remove; both take the same three
      // strings.
      bool done = static_cast<uint32_t>(hash) == kAddObserver
                      ? NotificationCenter_AddObserverInterop(v[0], v[1], v[2])
                      : NotificationCenter_RemoveObserverInterop(v[0], v[1], v[2]);
      return ApiGen_ReplyBoolean(reply, done);
    }
    case kAddInstanceObserver:
    case kRemoveInstanceObserver: {
      const char* v[4] = {};
      // Instance observers also need sender, which sits between notification and callbackId, so v
      // has four slots.
      if (!ApiGen_GetStringPtrs(request, kClassName, method, {"type", "notification", "sender", "callbackId"}, v)) {
        return ApiGen_ReplyRefused(reply);
      }
      bool done = static_cast<uint32_t>(hash) == kAddInstanceObserver
                      ? NotificationCenter_AddInstanceObserverInterop(v[0], v[1], v[2], v[3])
                      : NotificationCenter_RemoveInstanceObserverInterop(v[0], v[1], v[2], v[3]);
      return ApiGen_ReplyBoolean(reply, done);
    }
    case kFire: {
      const char* v[4] = {};
      // Fire's fourth string is info, not a callback id.
      if (!ApiGen_GetStringPtrs(request, kClassName, method, {"type", "notification", "sender", "info"}, v))
        return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, NotificationCenter_FireInterop(v[0], v[1], v[2], v[3]));
    }
    case kFireAfterDelay: {
      const char* v[3] = {};
      int32_t delay = 0;
      const char* info = nullptr;
      // Three readers are chained, and the first that fails refuses the call. delay is read as a
      // 32-bit integer between the three strings and info.
      if (!ApiGen_GetStringPtrs(request, kClassName, method, {"type", "notification", "sender"}, v) ||
          !ApiGen_GetInt32(request, kClassName, method, "delay", &delay) ||
          !ApiGen_GetStringPtr(request, kClassName, method, "info", &info)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, NotificationCenter_FireAfterDelayInterop(v[0], v[1], v[2], delay, info));
    }
    case kAddRefInteropReference:
    case kReleaseInteropReference: {
      const char* v[1] = {};
      // Both reference calls take only the instance id, so v has a single slot.
      if (!ApiGen_GetStringPtrs(request, kClassName, method, {"instanceId"}, v)) return ApiGen_ReplyRefused(reply);
      bool done = static_cast<uint32_t>(hash) == kAddRefInteropReference
                      ? NotificationCenter_AddRefInteropReference(v[0])
                      : NotificationCenter_ReleaseInteropReference(v[0]);
      return ApiGen_ReplyBoolean(reply, done);
    }
    default:
      return false;
  }
}
