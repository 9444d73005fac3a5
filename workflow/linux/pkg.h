// The installer-package task type: runs the installer on a package with its machine-readable
// progress lines followed into the task's status, and keeps its output in a log file on request.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kPKGTag = 0x9c51d2a4;

// The setting of the application configuration that names the installer: a program taking the
// installer's "-pkg <package> -target <volume> -verboseR" command shape; empty (the default) runs
// the built-in adapter over dpkg(1), which prints the installer's progress and result lines.
constexpr const char* kPKGToolSetting = "installer.tool";

bool PKG_Create(void** out, void* task);
void* PKG_AddRef(void* handle);
int32_t PKG_Release(void** handle);

inline constexpr TaskInterface PKG_INTERFACE = {
    .TypeName = "PKG", .Create = PKG_Create, .AddRef = PKG_AddRef, .Release = PKG_Release};
