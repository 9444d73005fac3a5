// The stand-in engine's test controls, looked up in the loaded engine library by name.
#pragma once

#include <dlfcn.h>

#include "browser/cefloader.h"
#include "core/core.h"

// The control function of that name; a stand-in without it ends the test program.
template <typename Function>
Function Control(const char* name) {
  void* symbol = dlsym(CEFLoader_GetHandle(), name);
  if (symbol == nullptr) Debug_Abort("stand-in lacks %s", name);
  return reinterpret_cast<Function>(symbol);
}
