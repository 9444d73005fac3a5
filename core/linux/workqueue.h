// Concurrent work queues: a fixed pool of named threads serving one shared queue. The IO worker,
// asynchronous files and asynchronous sockets each run their work on one of these. New work wakes
// the thread that went idle last: its caches and its allocator's free blocks are still warm from
// the work it just did, where a thread woken in turn would meet them cold after every other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core {

// A posted piece of work: function(context, item) on one of the pool's threads.
typedef void (*WorkFunction)(void* context, void* item);

class WorkQueue {
 public:
  // Starts the pool: one thread per processor, at least 4 and at most 16, each named label.
  explicit WorkQueue(const char* label);
  // Waits for everything posted (also what running work posts meanwhile), then stops the pool.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Work runs concurrently and in no guaranteed order, also two pieces posted one after the other.
  void Post(WorkFunction function, void* context, void* item);
  // Blocks until every piece posted so far, and whatever it posts in turn, has returned.
  void WaitIdle();

 private:
  struct Work {
    WorkFunction function;
    void* context;
    void* item;
  };
  // One thread's wake-up. Owned by the queue and outliving every thread, so that a poster may
  // wake it after letting go of the mutex.
  struct Waiter {
    std::condition_variable wake;
    bool woken = false;
  };
  void Serve(Waiter* self);

  std::string label_;
  std::mutex mutex_;
  std::vector<Waiter*> waiting_;  // idle threads, the most recently idle last; guarded by mutex_
  std::condition_variable idle_;
  std::deque<Work> queue_;
  // Declared before the threads: destroyed only after they have been joined.
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::vector<std::thread> threads_;
  int32_t unfinished_ = 0;  // posted and not yet returned; guarded by mutex_
  bool stopping_ = false;
};

}  // namespace core
