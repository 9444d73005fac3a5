// The IO worker: one process-wide pool of background threads ("com.tarnwell.worker") that runs
// posted operations concurrently, in no guaranteed order.
#pragma once

#include <cstdint>

struct IOWorkerOperation;
typedef void (*IOWorkerFunction)(void* context, IOWorkerOperation* operation);

// Owned by the caller and kept alive until its function has run. Callers put their own data
// after these two fields (a struct whose first member is an IOWorkerOperation).
struct IOWorkerOperation {
  void* Reserved;
  IOWorkerFunction Function;
};

// Creates the pool; a second call aborts.
bool IOWorker_Init();
// Runs operation->Function(context, operation) on a pool thread; device is unused (pass null).
// Posting without a pool aborts "Pointer is NULL".
bool IOWorker_Post(void* device, void* context, IOWorkerOperation* operation);
// Whether the pool runs (between IOWorker_Init and IOWorker_Remove), for work that is only worth
// handing off when it does.
bool IOWorker_IsRunning();
// Nothing to do on this platform; called by service pumps.
bool IOWorker_Process();
// Not available on this platform: aborts "Not implemented".
bool IOWorker_AssociateDevice(void* device, void* context);
// Waits until every posted operation has finished, then stops the pool.
bool IOWorker_Remove();
