// The password prompt of encrypted storages: a decrypt step that met a wrong password parks its
// operation in a challenge and asks the credential broker; the answer resumes or cancels it.
//
// Exactly one party completes a parked operation: the answer (on the notification center's
// thread) or Storage_Shutdown (on the owner's thread). Both first take the challenge out of one
// registry under its lock; only the one that found it goes on. The tried password goes only into
// the request dictionary and is never written to a log line.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/storage-internal.h"
#include "base/storage.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "crypto/credentialbroker.h"

namespace {

constexpr char kResponseNotification[] = "Response";

struct StorageChallengeStruct {
  ClassHeader header;
  StorageStruct* storage = nullptr;
  StorageOperation* operation = nullptr;
};

bool ChallengeDelete(void** handle) {
  auto* self = Class_CheckTagAs<StorageChallengeStruct>(*handle, kStorageChallengeTag, __FILE__, __LINE__);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Waiting challenges by instance id.
std::mutex g_registryLock;
std::map<std::string, StorageChallengeStruct*> g_registry;

StorageChallengeStruct* Claim(const char* id) {
  std::lock_guard<std::mutex> hold(g_registryLock);
  auto found = g_registry.find(id);
  if (found == g_registry.end()) return nullptr;
  StorageChallengeStruct* challenge = found->second;
  g_registry.erase(found);
  challenge->storage->pendingChallenges--;
  return challenge;
}

bool OnResponse(void* user, const char* type, const char* notification, const char* sender, void* info);

// Called by the party that claimed the challenge: stops observing and frees the record.
StorageOperation* Retire(StorageChallengeStruct* challenge) {
  NotificationCenter_RemoveInstanceObserver(kChallengeNotificationType, kResponseNotification,
                                            challenge->header.InstanceId, nullptr, OnResponse);
  StorageOperation* operation = challenge->operation;
  void* handle = challenge;
  Class_Release(&handle);
  return operation;
}

bool OnResponse(void* user, const char* type, const char* notification, const char* sender, void* info) {
  (void)user;
  (void)type;
  (void)notification;
  StorageChallengeStruct* challenge = Claim(sender);
  if (challenge == nullptr) return true;  // shutdown took it first
  StorageStruct* storage = challenge->storage;
  StorageOperation* operation = Retire(challenge);
  bool cancel = false;
  if (info != nullptr) Dictionary_GetBooleanByKey(info, "cancel", &cancel);
  if (cancel) {
    Storage_OperationComplete(operation, kStorageErrorStorage, kStorageDetailPasswordCancelled);
    return true;
  }
  const char* password = nullptr;
  if (info == nullptr || !Dictionary_GetStringPtrByKey(info, "password", &password)) password = "";
  Storage_SetPassword(storage, password);
  // The decrypt step runs anew with the answer; a wrong one prompts again.
  Storage_OperationRepost(operation);
  return true;
}

}  // namespace

void Storage_ChallengeStart(StorageStruct* storage, StorageOperation* operation, const std::string& tried) {
  StorageChallengeStruct* challenge = nullptr;
  {
    core::ScopedCriticalSection hold(storage->challengeLock);
    if (!storage->shutdown.load() && GlobalNotificationCenter != nullptr) {
      challenge = Class_Create(StorageChallengeStruct, kStorageChallengeTag, ChallengeDelete, kClassCreateTracked);
      challenge->storage = storage;
      challenge->operation = operation;
      NotificationCenter_AddInstanceObserver(kChallengeNotificationType, kResponseNotification,
                                             challenge->header.InstanceId, nullptr, OnResponse);
      std::lock_guard<std::mutex> registry(g_registryLock);
      g_registry.emplace(challenge->header.InstanceId, challenge);
      storage->pendingChallenges++;
    }
  }
  if (challenge == nullptr) {
    // Shut down, or nobody to ask: the wrong password stands.
    bool down = storage->shutdown.load();
    Storage_OperationComplete(operation, kStorageErrorStorage,
                              down ? kStorageDetailShutdown : kStorageRequestAESWrongPassword);
    return;
  }
  void* request = nullptr;
  Dictionary_Create(&request);
  Dictionary_SetStringByKey(request, "filter", "storagedecrypt");
  Dictionary_SetStringByKey(request, "host", storage->identifier.c_str());
  Dictionary_SetStringByKey(request, "password", tried.c_str());
  // The id is copied: once fired, the answer may retire the challenge at any moment.
  InstanceId id;
  memcpy(id, challenge->header.InstanceId, sizeof id);
  Challenge_Request(request, id);
  Dictionary_Release(&request);
}

void Storage_ChallengeShutdown(StorageStruct* storage) {
  std::vector<StorageChallengeStruct*> claimed;
  {
    std::lock_guard<std::mutex> hold(g_registryLock);
    for (auto entry = g_registry.begin(); entry != g_registry.end();) {
      if (entry->second->storage != storage) {
        ++entry;
        continue;
      }
      claimed.push_back(entry->second);
      storage->pendingChallenges--;
      entry = g_registry.erase(entry);
    }
  }
  for (StorageChallengeStruct* challenge : claimed) {
    StorageOperation* operation = Retire(challenge);
    Storage_OperationComplete(operation, kStorageErrorStorage, kStorageDetailShutdown);
  }
}
