// The local web server's connection filter: whether a new connection may proceed and whether a
// request path may be answered. Its own rule strikes the peer's TCP source port in four rotating
// rounds; a port struck in every round is blocked until a round change clears its newest mark.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>

namespace core {

// Answers of ValidateConnection, kept with the connection and handed back to ValidatePath.
enum WebServerFilterResult : int32_t {
  kWebServerFilterRefuse = 0,
  kWebServerFilterAccept = 1,
  kWebServerFilterUndecided = 3,
};

class WebServerFilter {
 public:
  // The lock of the strike tables: a real shared mutex for a filter used from several threads, one
  // whose operations do nothing otherwise.
  class Mutex {
   public:
    virtual ~Mutex() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual void lock_shared() = 0;
    virtual void unlock_shared() = 0;
  };

  static constexpr int32_t kFirstTrackedPort = 1024;
  static constexpr int32_t kTrackedPorts = 65536 - kFirstTrackedPort;
  static constexpr int32_t kRounds = 4;
  static constexpr int32_t kDefaultRoundTime = 60;

  explicit WebServerFilter(bool threadSafe);
  virtual ~WebServerFilter();
  WebServerFilter(const WebServerFilter&) = delete;
  WebServerFilter& operator=(const WebServerFilter&) = delete;

  // 0 refuse, 3 ask again later, anything else accept. Accepts everything while trust checking is
  // switched off; otherwise the port rule decides.
  virtual int32_t ValidateConnection(uint32_t ip, int32_t port, double now);
  // The connection's result, unchanged.
  virtual int32_t ValidatePath(const char* path, int32_t result);

  // False for an untracked port (below 1024) and for a blocked port still marked in the newest
  // round; a blocked port whose newest mark has been cleared is released here.
  bool ValidatePort(int32_t port, double now);
  // One strike fills the next empty round (newest last); a strike that finds every round marked,
  // or an immediate one, marks all four rounds and blocks the port.
  void BlockPort(int32_t port, double now, bool immediate);
  // Below 1 second means the default of 60.
  void SetRoundTime(int32_t seconds);
  // Moves to the next round once per round time passed (at most all four at once).
  void Tick(double now);
  // The bit index of a port in place; true when the port is tracked.
  static bool AdjustPort(int32_t& port);
  // marks[i] = the port's mark in round (current + i) mod 4; then the answer of ValidatePort at a
  // time that cannot change the round. False for an untracked port.
  bool GetBlockStateForTest(int32_t port, bool marks[kRounds]);
  double GetNextTick() const { return nextTick_; }
  int32_t GetRoundTime() const { return roundTime_; }

 private:
  using PortSet = std::bitset<kTrackedPorts>;

  PortSet blocked_;
  PortSet rounds_[kRounds];
  int32_t currentRound_ = 0;
  int32_t roundTime_ = kDefaultRoundTime;
  double nextTick_ = 0;
  std::unique_ptr<Mutex> lock_;
};

}  // namespace core
