// The IO worker: one process-wide pool of background threads ("com.tarnwell.worker") that runs
// posted operations concurrently, in no guaranteed order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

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
// Posting before the first IOWorker_Init aborts "Pointer is NULL". While the pool does not run
// (from the start of IOWorker_Remove to the next IOWorker_Init) a post from outside the pool is
// refused: false, and the operation never runs; the pool's own operations still post the
// follow-ups that the removal drains.
bool IOWorker_Post(void* device, void* context, IOWorkerOperation* operation);
// Whether the pool runs (from IOWorker_Init to the start of IOWorker_Remove), for work that is
// only worth handing off when it does.
bool IOWorker_IsRunning();
// Nothing to do on this platform; called by service pumps.
bool IOWorker_Process();
// Not available on this platform: aborts "Not implemented".
bool IOWorker_AssociateDevice(void* device, void* context);
// Waits until every posted operation has finished, then stops the pool.
bool IOWorker_Remove();

// Work handed to the pool that its poster needs finished, or never started, before it goes on.
// Join runs it on the calling thread when no pool thread has started it yet, else waits until it
// has finished; Drop keeps it from ever starting, or waits as Join does when it already has. The
// pool's operation holds the job by a shared reference: one that finds the work taken or dropped
// calls nothing, so the work may refer to what its poster keeps only until Join or Drop returns.
class IOWorkerJob {
 public:
  explicit IOWorkerJob(std::function<void()> work) : work_(std::move(work)) {}
  IOWorkerJob(const IOWorkerJob&) = delete;
  IOWorkerJob& operator=(const IOWorkerJob&) = delete;

  // The job, posted with context (a pool must have been made); refused by a pool that no longer
  // runs, it waits for Join or Drop.
  static std::shared_ptr<IOWorkerJob> Post(void* context, std::function<void()> work);
  void Join();
  // True when the work ran (here or on a pool thread), false when it never will.
  bool Drop();

 private:
  enum class State : uint8_t { kPosted, kRunning, kDone, kDropped };
  static void RunPosted(void* context, IOWorkerOperation* operation);
  bool Take();
  void Run();

  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable finished_;
  State state_ = State::kPosted;  // guarded by mutex_
};
