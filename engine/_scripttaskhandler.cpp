// The script class TWL.ScriptTaskHandler: each method is found by the CRC-32 of its name, reads its
// type name and answers under "returnValue".
#include "engine/_scripttaskhandler.h"

#include <cstdint>

#include "core/apigen.h"
#include "engine/scripttaskhandler.h"

namespace {

constexpr char kClassName[] = "ScriptTaskHandler";

enum ScriptTaskHandlerMethodHash : uint32_t {
  kRegister = 0x5ff94014,
  kUnregister = 0x5d90e3e1,
};

}  // namespace

bool ScriptTaskHandler_Invoke(void*, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  auto operation = static_cast<uint32_t>(hash) == kRegister     ? ScriptTaskHandler_Register
                   : static_cast<uint32_t>(hash) == kUnregister ? ScriptTaskHandler_Unregister
                                                                : nullptr;
  if (operation == nullptr) return false;
  const char* name = nullptr;
  if (!ApiGen_GetStringPtr(request, kClassName, method, "name", &name)) return ApiGen_ReplyRefused(reply);
  return ApiGen_ReplyBoolean(reply, operation(name));
}
