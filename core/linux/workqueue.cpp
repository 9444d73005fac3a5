// The thread pool behind every concurrent work queue of the platform layer: one deque under one
// mutex, a count of unfinished work so owners can drain it before they stop.
#include "core/linux/workqueue.h"

#include <algorithm>

#include "core/linux/platform.h"

namespace core {

namespace {

constexpr unsigned kMinimumThreads = 4;
constexpr unsigned kMaximumThreads = 16;

}  // namespace

WorkQueue::WorkQueue(const char* label) : label_(label) {
  unsigned count = std::clamp(std::thread::hardware_concurrency(), kMinimumThreads, kMaximumThreads);
  waiters_.reserve(count);
  threads_.reserve(count);
  for (unsigned index = 0; index < count; ++index) {
    waiters_.push_back(std::make_unique<Waiter>());
    threads_.emplace_back(&WorkQueue::Serve, this, waiters_.back().get());
  }
}

WorkQueue::~WorkQueue() {
  WaitIdle();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    for (Waiter* waiter : waiting_) {
      waiter->woken = true;
      waiter->wake.notify_one();
    }
    waiting_.clear();
  }
  for (std::thread& thread : threads_) thread.join();
}

void WorkQueue::Post(WorkFunction function, void* context, void* item) {
  Waiter* waiter = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++unfinished_;
    queue_.push_back(Work{function, context, item});
    if (waiting_.empty()) return;  // every thread is busy: the first to finish takes it
    waiter = waiting_.back();
    waiting_.pop_back();
    waiter->woken = true;
  }
  // Woken after the mutex is let go: woken under it, the thread would first block on the mutex
  // the poster still holds, and the poster would pay for a second wake-up when it lets go.
  waiter->wake.notify_one();
}

void WorkQueue::WaitIdle() {
  std::unique_lock<std::mutex> hold(mutex_);
  idle_.wait(hold, [this] { return unfinished_ == 0; });
}

void WorkQueue::Serve(Waiter* self) {
  Platform_ThreadSetDescription(nullptr, Platform_ThreadGetCurrentId(), label_.c_str());
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Work already queued is taken before the thread counts as idle; whoever wakes it takes it
    // off the idle list.
    while (!stopping_ && queue_.empty()) {
      self->woken = false;
      waiting_.push_back(self);
      self->wake.wait(hold, [self] { return self->woken; });
    }
    if (queue_.empty()) return;  // stopping and nothing left
    Work work = queue_.front();
    queue_.pop_front();
    hold.unlock();
    work.function(work.context, work.item);
    hold.lock();
    if (--unfinished_ == 0) idle_.notify_all();
  }
}

}  // namespace core
