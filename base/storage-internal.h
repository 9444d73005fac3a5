// The storage engine's record and its chain steps, shared by the engine's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/storage.h"
#include "core/core-class.h"
#include "core/linux/ioworker.h"

// The work of one step; it finishes the step with Storage_OperationComplete, now or later.
typedef void (*StorageStepFunction)(struct StorageStruct* storage, StorageOperation* operation);

struct StorageStruct {
  ClassHeader header;
  ClassPrint print;
  const StorageInterface* storageInterface = nullptr;
  CriticalSection stateLock = nullptr;      // password and IO time
  CriticalSection challengeLock = nullptr;  // pending-challenge count and the shutdown hand-over
  void* trafficController = nullptr;
  void* backEnd = nullptr;
  EventQueue eventQueue = nullptr;
  MeterRW meter = nullptr;
  int32_t pendingChallenges = 0;  // guarded by the challenge registry's lock
  int32_t flags = 0;
  std::atomic<int32_t> errorCount{0};
  std::atomic<int32_t> pendingRequests{0};
  std::string identifier;
  std::string password;
  CallbackBase deltaSource{};
  double ioTime = 0;
  std::atomic<bool> shutdown{false};
};

struct StorageOperation {
  IOWorkerOperation worker;  // posted to the IO worker; runs Storage_OperationRun
  StorageStruct* storage;    // one reference, released when the step is freed
  int32_t final;
  StorageStepFunction step;
  void* argument1;
  intptr_t argument2;
  void* argument3;
  int32_t error;
  int32_t detail;
  StorageOperation* next;
};

StorageStruct* Storage_Self(void* handle);

// Chains (storage-chain.cpp).
StorageOperation* Storage_OperationAdd(StorageStruct* storage, int32_t final, StorageOperation* chain,
                                       void* argument1, intptr_t argument2, void* argument3,
                                       StorageStepFunction step);
// Raises the pending-request count and posts the head with its own storage reference.
void Storage_OperationStart(StorageStruct* storage, StorageOperation* chain);
// Appends the transform steps that bring the request from its present form to the target form.
// offsetCache (may be null) goes to the delta-source step.
StorageOperation* Storage_OperationAddFlags(StorageStruct* storage, StorageOperation* chain, int32_t target,
                                            void* request, void* offsetCache);
// Runs one step on an IO-worker thread: a step that is not final completes at once with 989/1
// after shutdown, or with the error an earlier step left.
void Storage_OperationRun(StorageOperation* operation);
void Storage_ThreadStart(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadComplete(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadExistsRequest(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadGetRequest(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadPutRequest(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadErase(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadFileErase(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadFileComplete(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadCachePut(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadAssignFlags(StorageStruct* storage, StorageOperation* operation);
void Storage_ThreadVerify(StorageStruct* storage, StorageOperation* operation);

// The password challenge (storage-challenge.cpp).
// Asks for a password for the operation's decrypt step; the step stays open until the answer.
void Storage_ChallengeStart(StorageStruct* storage, StorageOperation* operation, const std::string& tried);
// Completes every challenge of the storage still waiting with 989, detail 1.
void Storage_ChallengeShutdown(StorageStruct* storage);
// Posts an open step to the IO worker again (the step kept its posting reference).
void Storage_OperationRepost(StorageOperation* operation);
