// The IO worker pool: the process-wide work queue "com.tarnwell.worker", with a count of posted
// operations not yet finished so shutdown can drain them.
#include "core/linux/ioworker.h"

#include <atomic>

#include "core/core.h"
#include "core/linux/workqueue.h"

namespace {

constexpr const char* kWorkerQueueLabel = "com.tarnwell.worker";

std::atomic<core::WorkQueue*> g_io_worker{nullptr};

void RunOperation(void* context, void* item) {
  IOWorkerOperation* operation = static_cast<IOWorkerOperation*>(item);
  operation->Function(context, operation);
}

}  // namespace

bool IOWorker_Init() {
  Debug_Assert(g_io_worker == nullptr, "IOWorker already initialized");
  g_io_worker = new core::WorkQueue(kWorkerQueueLabel);
  return true;
}

bool IOWorker_Post(void* device, void* context, IOWorkerOperation* operation) {
  (void)device;
  core::WorkQueue* pool = g_io_worker.load();
  Debug_CheckPointer(pool);
  Debug_CheckPointer(operation);
  pool->Post(RunOperation, context, operation);
  return true;
}

bool IOWorker_IsRunning() { return g_io_worker.load() != nullptr; }

bool IOWorker_Process() { return true; }

bool IOWorker_AssociateDevice(void* device, void* context) {
  (void)device;
  (void)context;
  Debug_Abort("Not implemented");
}

bool IOWorker_Remove() {
  core::WorkQueue* pool = g_io_worker.load();
  if (pool == nullptr) return true;
  // Operations may post follow-ups while they run; the queue drains those as well before it stops.
  delete pool;
  g_io_worker = nullptr;
  return true;
}

namespace {

struct PostedJob {
  IOWorkerOperation operation;
  std::shared_ptr<IOWorkerJob> job;
};

}  // namespace

std::shared_ptr<IOWorkerJob> IOWorkerJob::Post(void* context, std::function<void()> work) {
  auto job = std::make_shared<IOWorkerJob>(std::move(work));
  auto* posted = new PostedJob{{nullptr, RunPosted}, job};
  IOWorker_Post(nullptr, context, &posted->operation);
  return job;
}

void IOWorkerJob::RunPosted(void*, IOWorkerOperation* operation) {
  std::unique_ptr<PostedJob> posted(reinterpret_cast<PostedJob*>(operation));
  if (posted->job->Take()) posted->job->Run();
}

bool IOWorkerJob::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (state_ != State::kPosted) return false;
  state_ = State::kRunning;
  return true;
}

void IOWorkerJob::Run() {
  work_();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    state_ = State::kDone;
  }
  finished_.notify_all();
}

void IOWorkerJob::Join() {
  if (Take()) {
    Run();
    return;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  finished_.wait(hold, [this] { return state_ != State::kRunning; });
}

bool IOWorkerJob::Drop() {
  std::unique_lock<std::mutex> hold(mutex_);
  if (state_ == State::kPosted) state_ = State::kDropped;
  finished_.wait(hold, [this] { return state_ != State::kRunning; });
  return state_ == State::kDone;
}
