// The thread pool behind every concurrent work queue of the platform layer: one deque under one
// mutex, a count of unfinished work so owners can drain it before they stop.
//
// Waking a sleeping thread costs far more than the short handlers a busy socket server runs, so
// wake-ups are kept few: a thread that runs out of work looks for more for a few microseconds
// before it sleeps (at most two threads at a time do), a post wakes a thread only when the queue
// was empty, and a thread that takes work and sees more behind it wakes the next one.
#include "core/linux/workqueue.h"

#include <algorithm>
#include <chrono>

#include "core/linux/platform.h"

namespace core {

namespace {

constexpr unsigned kMinimumThreads = 4;
constexpr unsigned kMaximumThreads = 16;
constexpr int32_t kMaximumSpinners = 2;
constexpr auto kSpinTime = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

WorkQueue::WorkQueue(const char* label) : label_(label) {
  unsigned count = std::clamp(std::thread::hardware_concurrency(), kMinimumThreads, kMaximumThreads);
  threads_.reserve(count);
  for (unsigned index = 0; index < count; ++index) threads_.emplace_back(&WorkQueue::Serve, this);
}

WorkQueue::~WorkQueue() {
  WaitIdle();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  workAvailable_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkQueue::Post(WorkFunction function, void* context, void* item) {
  int32_t waiting = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++unfinished_;
    queue_.push_back(Work{function, context, item});
    waiting = queued_.fetch_add(1, std::memory_order_release) + 1;
  }
  // Only the first piece of work wakes a thread (unless a spinning thread takes it); whoever takes
  // a piece and sees more wakes the next one, so a busy producer does not pay for every wake-up.
  if (waiting == 1 && spinners_.load(std::memory_order_acquire) == 0) workAvailable_.notify_one();
}

void WorkQueue::WaitIdle() {
  std::unique_lock<std::mutex> hold(mutex_);
  idle_.wait(hold, [this] { return unfinished_ == 0; });
}

// Looks for work without the lock for a short while; true when some arrived.
bool WorkQueue::SpinForWork() {
  if (spinners_.fetch_add(1, std::memory_order_acq_rel) >= kMaximumSpinners) {
    spinners_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  bool found = false;
  for (int32_t round = 0; !found; ++round) {
    found = queued_.load(std::memory_order_acquire) > 0;
    if ((round & 63) == 63 && std::chrono::steady_clock::now() > deadline) break;
    CpuRelax();
  }
  spinners_.fetch_sub(1, std::memory_order_acq_rel);
  return found;
}

void WorkQueue::Serve() {
  Platform_ThreadSetDescription(nullptr, Platform_ThreadGetCurrentId(), label_.c_str());
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      hold.unlock();
      SpinForWork();
      hold.lock();
    }
    // A post that saw a spinner did not wake anyone: a spinner that gave up re-checks before it
    // sleeps, under the lock the post took.
    workAvailable_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    Work work = queue_.front();
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    bool more = !queue_.empty();
    hold.unlock();
    if (more) workAvailable_.notify_one();
    work.function(work.context, work.item);
    hold.lock();
    if (--unfinished_ == 0) idle_.notify_all();
  }
}

}  // namespace core
