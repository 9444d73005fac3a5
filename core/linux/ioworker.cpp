// The IO worker pool: the process-wide work queue "com.tarnwell.worker", with a count of posted
// operations not yet finished so shutdown can drain them.
#include "core/linux/ioworker.h"

#include <atomic>
#include <thread>

#include "core/core.h"
#include "core/linux/workqueue.h"

namespace {

constexpr const char* kWorkerQueueLabel = "com.tarnwell.worker";

std::atomic<core::WorkQueue*> g_io_worker{nullptr};
// Running: from IOWorker_Init to the start of IOWorker_Remove. A thread outside the pool posts only
// while it runs; the pool's own work posts its follow-ups until the removal has drained them.
std::atomic<bool> g_running{false};
// Set once the first pool has been made: posting before that is a misuse, after a removal a refusal.
std::atomic<bool> g_made{false};
// Posts from outside the pool between their look at g_running and their hand-off to the queue:
// the removal waits for them, so that no post reaches a queue that is draining to stop.
std::atomic<int32_t> g_outsidePosts{0};
// On the pool's threads, which run nothing but its operations.
thread_local bool t_poolThread = false;

void RunOperation(void* context, void* item) {
  t_poolThread = true;
  IOWorkerOperation* operation = static_cast<IOWorkerOperation*>(item);
  operation->Function(context, operation);
}

}  // namespace

bool IOWorker_Init() {
  Debug_Assert(g_io_worker == nullptr, "IOWorker already initialized");
  g_io_worker = new core::WorkQueue(kWorkerQueueLabel);
  g_made = true;
  g_running = true;
  return true;
}

bool IOWorker_Post(void* device, void* context, IOWorkerOperation* operation) {
  (void)device;
  Debug_CheckPointer(operation);
  if (t_poolThread) {
    // A follow-up of running work: the pool is there until the removal has drained it too.
    g_io_worker.load()->Post(RunOperation, context, operation);
    return true;
  }
  g_outsidePosts.fetch_add(1);
  bool running = g_running.load();
  if (running) g_io_worker.load()->Post(RunOperation, context, operation);
  g_outsidePosts.fetch_sub(1);
  if (!running && !g_made.load()) Debug_CheckPointer(g_io_worker.load());
  return running;
}

bool IOWorker_IsRunning() { return g_running.load(); }

bool IOWorker_Process() { return true; }

bool IOWorker_AssociateDevice(void* device, void* context) {
  (void)device;
  (void)context;
  Debug_Abort("Not implemented");
}

bool IOWorker_Remove() {
  core::WorkQueue* pool = g_io_worker.load();
  if (pool == nullptr) return true;
  // No longer running: posts from outside are refused from here, and those already past their look
  // are let finish, so that the drain below is the last that reaches the queue from outside.
  g_running = false;
  while (g_outsidePosts.load() != 0) std::this_thread::yield();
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
  // Refused while the pool is removed: no thread will take it, and Join runs it here.
  if (!IOWorker_Post(nullptr, context, &posted->operation)) delete posted;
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
