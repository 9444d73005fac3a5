// The script class TWL.Repository: its one method is found by the CRC-32 of its name, reads its
// Boolean parameter and changes the repository's active action (which the owner's thread reads
// atomically on its next step).
#include "base/_repository.h"

#include <cstdint>

#include "base/repository.h"
#include "core/apigen.h"

namespace {

constexpr char kClassName[] = "Repository";

enum RepositoryMethodHash : uint32_t {
  kSetActive = 0x527be9ce,
};

}  // namespace

bool Repository_ReleaseInstance(void** repo) {
  Repository_Release(repo);
  return true;
}

bool Repository_Invoke(void* repo, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kSetActive: {
      bool active = false;
      if (!ApiGen_GetBoolean(request, kClassName, method, "active", &active)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Repository_SetActive(repo, active));
    }
    default:
      return false;
  }
}
