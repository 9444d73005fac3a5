// The IO worker pool: a fixed set of threads serving one shared queue ("com.tarnwell.worker"),
// with a count of posted operations not yet finished so shutdown can drain them.
#include "core/linux/ioworker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"

namespace {

constexpr const char* kWorkerQueueLabel = "com.tarnwell.worker";
constexpr unsigned kMinimumThreads = 4;
constexpr unsigned kMaximumThreads = 16;

struct PostedOperation {
  void* context;
  IOWorkerOperation* operation;
};

struct IOWorkerPool {
  std::mutex mutex;
  std::condition_variable workAvailable;
  std::condition_variable drained;
  std::deque<PostedOperation> queue;
  std::vector<std::thread> threads;
  int32_t unfinished = 0;  // posted and not yet returned; guarded by mutex
  bool stopping = false;
};

std::atomic<IOWorkerPool*> g_io_worker{nullptr};

void WorkerLoop(IOWorkerPool* pool) {
  Platform_ThreadSetDescription(nullptr, Platform_ThreadGetCurrentId(), kWorkerQueueLabel);
  std::unique_lock<std::mutex> hold(pool->mutex);
  for (;;) {
    pool->workAvailable.wait(hold, [pool] { return pool->stopping || !pool->queue.empty(); });
    if (pool->queue.empty()) return;  // stopping and nothing left
    PostedOperation posted = pool->queue.front();
    pool->queue.pop_front();
    hold.unlock();
    posted.operation->Function(posted.context, posted.operation);
    hold.lock();
    if (--pool->unfinished == 0) pool->drained.notify_all();
  }
}

}  // namespace

bool IOWorker_Init() {
  Debug_Assert(g_io_worker == nullptr, "IOWorker already initialized");
  IOWorkerPool* pool = new IOWorkerPool();
  unsigned count = std::clamp(std::thread::hardware_concurrency(), kMinimumThreads, kMaximumThreads);
  pool->threads.reserve(count);
  for (unsigned index = 0; index < count; ++index) pool->threads.emplace_back(WorkerLoop, pool);
  g_io_worker = pool;
  return true;
}

bool IOWorker_Post(void* device, void* context, IOWorkerOperation* operation) {
  (void)device;
  IOWorkerPool* pool = g_io_worker.load();
  Debug_CheckPointer(pool);
  Debug_CheckPointer(operation);
  {
    std::lock_guard<std::mutex> hold(pool->mutex);
    ++pool->unfinished;
    pool->queue.push_back(PostedOperation{context, operation});
  }
  pool->workAvailable.notify_one();
  return true;
}

bool IOWorker_Process() { return true; }

bool IOWorker_AssociateDevice(void* device, void* context) {
  (void)device;
  (void)context;
  Debug_Abort("Not implemented");
}

bool IOWorker_Remove() {
  IOWorkerPool* pool = g_io_worker.load();
  if (pool == nullptr) return true;
  {
    // Operations may post follow-ups while they run; those are drained as well.
    std::unique_lock<std::mutex> hold(pool->mutex);
    pool->drained.wait(hold, [pool] { return pool->unfinished == 0; });
    pool->stopping = true;
  }
  pool->workAvailable.notify_all();
  for (std::thread& thread : pool->threads) thread.join();
  g_io_worker = nullptr;
  delete pool;
  return true;
}
