// The epoll reactor behind the readiness sources. Descriptors are registered once, edge-triggered,
// for everything their sources may wait for; what a source does with a report is decided here:
// each source keeps a ready flag that reports set and a dispatch clears, and is dispatched only
// while resumed and not running. A handler that stopped before taking everything leaves its source
// ready, so it runs again when resumed. No re-arming system call is needed per event.
//
// Events carry a registration id, not a pointer, so an event already taken from the kernel for a
// registration that was removed meanwhile finds nothing and is dropped.
#include "core/linux/eventsource.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/linux/workqueue.h"

namespace core {

struct EventSource {
  EventRegistration* registration;
  uint32_t events;  // EPOLLIN or EPOLLOUT
  EventSourceHandler handler;
  EventSourceTeardown teardown;
  bool present;
  bool active;     // resumed
  bool running;    // handler posted or running
  bool ready;      // reported ready and not yet dispatched, or left ready by its handler
  bool cancelled;
};

struct EventRegistration {
  std::mutex mutex;
  uint64_t id;
  int32_t descriptor;
  void* context;
  EventSource sources[2];  // read, write
  bool watched;            // in the epoll set and the id map
  // The id map while watched, each source until its teardown ran, each posted handler.
  std::atomic<int32_t> references;
};

namespace {

constexpr int32_t kEventsPerWait = 256;
constexpr uint32_t kAlwaysReported = EPOLLERR | EPOLLHUP;

bool IsDispatchable(const EventSource& source) {
  return source.present && source.active && source.ready && !source.running && !source.cancelled;
}

}  // namespace

EventReactor::EventReactor(WorkQueue* queue, const char* threadName) : queue_(queue), threadName_(threadName) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Debug_Assert(epoll_ != -1 && wake_ != -1, "Unable to create the event reactor (%d)", errno);
  struct epoll_event wakeEvent = {};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = 0;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wakeEvent);
  thread_ = std::thread(&EventReactor::Serve, this);
}

EventReactor::~EventReactor() {
  stopping_ = true;
  uint64_t one = 1;
  ssize_t written = write(wake_, &one, sizeof(one));
  (void)written;
  thread_.join();
  close(wake_);
  close(epoll_);
}

bool EventReactor::Register(int32_t descriptor, void* context, EventSourceHandler onRead,
                            EventSourceTeardown onReadTeardown, EventSourceHandler onWrite,
                            EventSourceTeardown onWriteTeardown, EventSource** readSource, EventSource** writeSource) {
  auto* registration = new EventRegistration();
  registration->descriptor = descriptor;
  registration->context = context;
  bool withWrite = onWrite != nullptr;
  registration->sources[0] = EventSource{registration, EPOLLIN, onRead, onReadTeardown, true, false, false, false, false};
  registration->sources[1] =
      EventSource{registration, EPOLLOUT, onWrite, onWriteTeardown, withWrite, false, false, false, false};
  registration->references = 1 + (withWrite ? 2 : 1);
  registration->watched = true;
  {
    std::lock_guard<std::mutex> hold(registrationsMutex_);
    registration->id = nextId_++;
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLET | (withWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    event.data.u64 = registration->id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) != 0) {
      delete registration;
      return false;
    }
    registrations_[registration->id] = registration;
  }
  *readSource = &registration->sources[0];
  if (writeSource != nullptr) *writeSource = withWrite ? &registration->sources[1] : nullptr;
  return true;
}

// Under the registration's lock.
void EventReactor::Dispatch(EventSource* source) {
  source->running = true;
  source->ready = false;
  source->registration->references.fetch_add(1);
  queue_->Post(RunHandler, this, source);
}

void EventReactor::Resume(EventSource* source) {
  EventRegistration* registration = source->registration;
  std::lock_guard<std::mutex> hold(registration->mutex);
  if (source->cancelled || source->active) return;
  source->active = true;
  if (IsDispatchable(*source)) Dispatch(source);
}

void EventReactor::Suspend(EventSource* source) {
  EventRegistration* registration = source->registration;
  std::lock_guard<std::mutex> hold(registration->mutex);
  source->active = false;
}

void EventReactor::Cancel(EventSource* source) {
  EventRegistration* registration = source->registration;
  bool tearDownNow = false;
  bool unwatched = false;
  {
    std::lock_guard<std::mutex> hold(registration->mutex);
    if (source->cancelled) return;
    source->cancelled = true;
    source->active = false;
    tearDownNow = !source->running;
    bool anyLeft = false;
    for (const EventSource& other : registration->sources) anyLeft = anyLeft || (other.present && !other.cancelled);
    if (!anyLeft && registration->watched) {
      // Out of the epoll set before any teardown can close the descriptor.
      epoll_ctl(epoll_, EPOLL_CTL_DEL, registration->descriptor, nullptr);
      registration->watched = false;
      std::lock_guard<std::mutex> holdMap(registrationsMutex_);
      registrations_.erase(registration->id);
      unwatched = true;
    }
  }
  if (tearDownNow) queue_->Post(RunTeardown, this, source);
  if (unwatched) ReleaseRegistration(registration);
}

EventRegistration* EventReactor::Find(uint64_t id) {
  std::lock_guard<std::mutex> hold(registrationsMutex_);
  auto found = registrations_.find(id);
  if (found == registrations_.end()) return nullptr;
  found->second->references.fetch_add(1);
  return found->second;
}

void EventReactor::ReleaseRegistration(EventRegistration* registration) {
  if (registration->references.fetch_sub(1) == 1) delete registration;
}

void EventReactor::Serve() {
  Platform_ThreadSetDescription(nullptr, Platform_ThreadGetCurrentId(), threadName_.c_str());
  struct epoll_event events[kEventsPerWait];
  while (!stopping_) {
    int32_t count = epoll_wait(epoll_, events, kEventsPerWait, -1);
    if (count < 0) continue;  // interrupted
    for (int32_t index = 0; index < count; ++index) {
      if (events[index].data.u64 == 0) continue;  // the wake-up: the loop condition decides
      EventRegistration* registration = Find(events[index].data.u64);
      if (registration == nullptr) continue;
      Fire(registration, events[index].events);
      ReleaseRegistration(registration);
    }
  }
}

void EventReactor::Fire(EventRegistration* registration, uint32_t ready) {
  std::lock_guard<std::mutex> hold(registration->mutex);
  for (EventSource& source : registration->sources) {
    if (!source.present || source.cancelled || (ready & (source.events | kAlwaysReported)) == 0) continue;
    source.ready = true;
    if (IsDispatchable(source)) Dispatch(&source);
  }
}

void EventReactor::RunHandler(void* reactor, void* source) {
  auto* self = static_cast<EventReactor*>(reactor);
  auto* fired = static_cast<EventSource*>(source);
  bool drained = fired->handler(fired->registration->context);
  self->HandlerDone(fired, drained);
}

void EventReactor::HandlerDone(EventSource* source, bool drained) {
  EventRegistration* registration = source->registration;
  bool tearDown = false;
  {
    std::lock_guard<std::mutex> hold(registration->mutex);
    source->running = false;
    if (!drained) source->ready = true;
    tearDown = source->cancelled;
    // Dispatching again from here keeps the registration referenced through the next run.
    if (!tearDown && IsDispatchable(*source)) Dispatch(source);
  }
  if (tearDown) Teardown(source);
  ReleaseRegistration(registration);
}

void EventReactor::RunTeardown(void*, void* source) { Teardown(static_cast<EventSource*>(source)); }

void EventReactor::Teardown(EventSource* source) {
  EventRegistration* registration = source->registration;
  if (source->teardown != nullptr) source->teardown(registration->context);
  ReleaseRegistration(registration);
}

}  // namespace core
