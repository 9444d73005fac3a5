// The connection filter of the local web server: strikes on TCP source ports in four rotating
// rounds, with a block that lasts until a round change clears the port's newest mark.
#include "web/webserver-filter.h"

#include <mutex>
#include <shared_mutex>

#include "core/authenticate.h"
#include "core/time.h"

namespace core {

namespace {

class SharedLock final : public WebServerFilter::Mutex {
 public:
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }
  void lock_shared() override { mutex_.lock_shared(); }
  void unlock_shared() override { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// For a filter that only one thread ever calls.
class NoLock final : public WebServerFilter::Mutex {
 public:
  void lock() override {}
  void unlock() override {}
  void lock_shared() override {}
  void unlock_shared() override {}
};

}  // namespace

WebServerFilter::WebServerFilter(bool threadSafe)
    : nextTick_(Time_GetCurrent() + kDefaultRoundTime),
      lock_(threadSafe ? std::unique_ptr<Mutex>(new SharedLock()) : std::unique_ptr<Mutex>(new NoLock())) {}

WebServerFilter::~WebServerFilter() = default;

int32_t WebServerFilter::ValidateConnection(uint32_t, int32_t port, double now) {
  if (!Authenticate_Enabled()) return kWebServerFilterAccept;
  return ValidatePort(port, now) ? kWebServerFilterAccept : kWebServerFilterRefuse;
}

int32_t WebServerFilter::ValidatePath(const char*, int32_t result) { return result; }

bool WebServerFilter::AdjustPort(int32_t& port) {
  port -= kFirstTrackedPort;
  return port >= 0 && port < kTrackedPorts;
}

void WebServerFilter::Tick(double now) {
  if (now < nextTick_) return;
  double late = now - nextTick_;
  nextTick_ = now + roundTime_;
  // One round per round time that has passed since the change was due, the due one included.
  int32_t changed = 0;
  do {
    currentRound_ = (currentRound_ + 1) % kRounds;
    rounds_[currentRound_].reset();
    ++changed;
  } while (changed < kRounds && late >= static_cast<double>(changed) * roundTime_);
}

void WebServerFilter::SetRoundTime(int32_t seconds) {
  roundTime_ = seconds < 1 ? kDefaultRoundTime : seconds;
  double candidate = Time_GetCurrent() + roundTime_;
  if (candidate < nextTick_) nextTick_ = candidate;
}

bool WebServerFilter::ValidatePort(int32_t port, double now) {
  Tick(now);
  if (!AdjustPort(port)) return false;
  std::lock_guard<Mutex> hold(*lock_);
  bool markedNow = rounds_[currentRound_].test(static_cast<size_t>(port));
  if (blocked_.test(static_cast<size_t>(port)) && !markedNow) blocked_.reset(static_cast<size_t>(port));
  return !(blocked_.test(static_cast<size_t>(port)) && markedNow);
}

void WebServerFilter::BlockPort(int32_t port, double now, bool immediate) {
  Tick(now);
  if (!AdjustPort(port)) return;
  auto index = static_cast<size_t>(port);
  std::lock_guard<Mutex> hold(*lock_);
  // The round before the current one first, the current one last: a port is blocked only by a
  // strike that finds the newest round marked too.
  for (int32_t back = 1; back <= kRounds; ++back) {
    PortSet& round = rounds_[(currentRound_ + kRounds - back) % kRounds];
    if (round.test(index)) continue;
    round.set(index);
    if (!immediate) return;
  }
  blocked_.set(index);
}

bool WebServerFilter::GetBlockStateForTest(int32_t port, bool marks[kRounds]) {
  int32_t index = port;
  if (!AdjustPort(index)) return false;
  {
    std::shared_lock<Mutex> hold(*lock_);
    for (int32_t i = kRounds - 1; i >= 0; --i) {
      marks[i] = rounds_[(currentRound_ + i) % kRounds].test(static_cast<size_t>(index));
    }
  }
  return ValidatePort(port, nextTick_ - 1);
}

}  // namespace core
