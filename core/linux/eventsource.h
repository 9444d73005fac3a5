// Readiness sources on descriptors, the platform's stand-in for dispatch sources: one epoll thread
// watches every registered descriptor and hands readiness to a work queue, where the source's
// handler runs. A source fires only while resumed, never runs its handler twice at once, and after
// a cancel runs its teardown handler exactly once, after a running handler has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace core {

class WorkQueue;

// Runs when the descriptor is ready. The result tells whether the handler took everything the
// descriptor had (it saw would-block, the end or an error); false keeps the source ready, so it
// fires again as soon as it is resumed and not running.
typedef bool (*EventSourceHandler)(void* context);
typedef void (*EventSourceTeardown)(void* context);

struct EventSource;
struct EventRegistration;

class EventReactor {
 public:
  // Starts the epoll thread; handlers run on queue, which must outlive the reactor.
  EventReactor(WorkQueue* queue, const char* threadName);
  // Stops the epoll thread. Every source must have been cancelled and torn down before.
  ~EventReactor();
  EventReactor(const EventReactor&) = delete;
  EventReactor& operator=(const EventReactor&) = delete;

  // Watches descriptor with a read source and, when onWrite is given, a write source; both start
  // suspended. False when the descriptor cannot be watched (nothing is then registered).
  bool Register(int32_t descriptor, void* context, EventSourceHandler onRead, EventSourceTeardown onReadTeardown,
                EventSourceHandler onWrite, EventSourceTeardown onWriteTeardown, EventSource** readSource,
                EventSource** writeSource);
  // A resumed source fires when its descriptor becomes ready, and at once when it was left ready.
  void Resume(EventSource* source);
  void Suspend(EventSource* source);
  // The source never fires again. Once every source of a descriptor is cancelled the descriptor is
  // no longer watched, so the owner may close it from the last teardown handler. The handle is
  // invalid after its teardown handler has run.
  void Cancel(EventSource* source);

 private:
  void Serve();
  EventRegistration* Find(uint64_t id);
  void Fire(EventRegistration* registration, uint32_t ready);
  void Dispatch(EventSource* source);
  void HandlerDone(EventSource* source, bool drained);
  static void Teardown(EventSource* source);
  static void RunHandler(void* reactor, void* source);
  static void RunTeardown(void* reactor, void* source);
  static void ReleaseRegistration(EventRegistration* registration);

  WorkQueue* queue_;
  int32_t epoll_ = -1;
  int32_t wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex registrationsMutex_;
  std::unordered_map<uint64_t, EventRegistration*> registrations_;
  uint64_t nextId_ = 1;  // 0 marks the wake-up descriptor
  std::string threadName_;
  std::thread thread_;
};

}  // namespace core
