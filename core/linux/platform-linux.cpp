// Start and end of the platform layer on this system, and the file access lists this system does
// not have. Credentials, certificate trust and the keep-awake window keep their own state
// (platform-credentials, platform-trust, platform-power), so they work before Platform_Init too.
#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/platform.h"

namespace {

// Only the tag of the head is set; list stays null, as no access list can be made here.
struct PlatformSecurityStruct {
  ClassHeader header;
  void* list;
};

PlatformSecurityStruct* PlatformSecurity_Self(void* handle) {
  return Class_CheckTagAs<PlatformSecurityStruct>(handle, kPlatformSecurityTag, __FILE__, __LINE__);
}

}  // namespace

bool Platform_Init() { return Platform_CommonInit(); }

bool Platform_Remove() {
  // The end of the process's work ends the keep-awake window with it.
  Platform_PreventSystemSleep(false);
  return Platform_CommonRemove();
}

bool Platform_SecurityCreate(const char* accountName, void** handle) {
  Debug_CheckPointer(accountName);
  Debug_CheckPointer(handle);
  *handle = nullptr;
  // Creating the list is the first step, and it fails on a system without access lists.
  Log_Debug("File access lists are not supported (%s)", accountName);
  return false;
}

bool Platform_SecurityGetDescriptor(void* handle, void** list) {
  PlatformSecurityStruct* self = PlatformSecurity_Self(handle);
  Debug_CheckPointer(list);
  *list = self->list;
  return *list != nullptr;
}

bool Platform_SecurityDelete(void** handle) {
  Debug_CheckPointer(handle);
  PlatformSecurityStruct* self = PlatformSecurity_Self(*handle);
  self->header.Tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(PlatformSecurityStruct)));
  *handle = nullptr;
  return true;
}
