// The engine that runs every network request of the process: one libcurl multi handle, one poll
// thread that sleeps until some transfer needs attention, and the processing of transfers (the
// callbacks, completion) on the main thread. Every public operation belongs to the main thread.
//
// A request passes the cache stage, the proxy stage and the transfer; a finished transfer follows
// a redirect (back to the cache stage), asks for credentials through the challenge broker, goes
// on through the next proxy after a network failure, or is completed.
// Owners learn of completion only through the request's done callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "web/socket.h"

typedef void CURLM;

namespace core {

class WebAuthenticate;

class WebPool {
 public:
  static constexpr int32_t kDefaultMaxHosts = 5;
  static constexpr int32_t kDefaultMaxConnectionsPerHost = 6;
  // Work per process event, so that the main thread is never held long.
  static constexpr int32_t kRequestsPerPass = 10;
  static constexpr int32_t kPerformStepsPerPass = 2;

  // The pool, made on first use and destroyed at process exit.
  static WebPool& Get();

  // Queues the request. False when it cannot be initialised (it keeps its error) or is in the pool.
  bool RequestAdd(void* request);
  // Takes the request out of the pool and resets its transfer.
  bool RequestRemove(void* request);
  bool SetMaxHosts(int32_t count);
  bool SetMaxConnectionsPerHost(int32_t count);
  // Stops the poll thread, drops pending process events and empties the queues.
  void Shutdown();
  // Posts the process event to the main event queue.
  void Signal();
  // One byte to the poll thread; true when it was written.
  bool WakeUpPoll();
  void Process();
  static void ProcessEvent(void* instance, void* payload);
  static bool ChallengeResponse(void* user, const char* type, const char* notification, const char* sender,
                                void* info);

  int32_t GetRequestCount() const { return requestCount_; }
  int32_t GetConnectionCount() const { return connectionCount_; }
  // Transfers the multi handle holds now (tests of when a queued request starts).
  int32_t GetRunningCount() const { return static_cast<int32_t>(running_.size()); }
  int32_t GetMaxHosts() const { return maxHosts_; }
  int32_t GetMaxConnectionsPerHost() const { return maxConnectionsPerHost_; }
  // The most transfers that were under way at once since the last call (tests of the limits).
  int32_t TakePeakConnectionCount();

  WebPool(const WebPool&) = delete;
  WebPool& operator=(const WebPool&) = delete;

 private:
  WebPool();
  ~WebPool();

  static int32_t PollThread(void* user);
  void PollLoop();
  bool StartPollThread();
  void StopPollThread();
  // Takes the mutex, waking the poll thread out of its poll when it holds it there.
  std::unique_lock<std::mutex> TakeMutex();
  // Takes the mutex once libcurl is the main thread's, waking the poll thread out of its poll when
  // it is not parked.
  std::unique_lock<std::mutex> LockFromMain();
  // Under the mutex: libcurl is the main thread's (no poll thread, or one parked for a pass that
  // has not ended, or one stopping).
  bool HandedOver() const;
  // Under the mutex: no transfer under way and no request in a stage, so no socket to watch.
  bool NothingToWatch() const;
  bool ServeCacheQueue(int32_t count);
  bool StartProxyQueue(int32_t count);
  void PerformStep(double now);
  void RequestProcess(void* request);
  void RequestCompleted(void* request);
  bool RequestAuthenticate(void* request, WebAuthenticate* authenticate);
  void ChallengeResponseServer(const char* sender, void* info);
  void RequestMaybeRaiseError(void* request);
  void AddRunning(void* request);
  void RemoveRunning(void* request);
  void CountConnections();
  static void DropNullSlots(std::vector<void*>* queue);

  int32_t maxHosts_ = kDefaultMaxHosts;
  int32_t maxConnectionsPerHost_ = kDefaultMaxConnectionsPerHost;
  bool limitsApplied_ = false;
  int32_t connectionCount_ = 0;
  int32_t peakConnectionCount_ = 0;
  int32_t requestCount_ = 0;
  CURLM* multi_ = nullptr;
  std::vector<void*> cacheQueue_;
  std::vector<void*> proxyQueue_;
  // Requests whose handles the multi handle holds, in the order they were added.
  std::vector<void*> running_;
  // Requests waiting for a credential answer, by the instance id of their authentication object.
  std::map<std::string, void*> challenged_;
  void* requestInCompletion_ = nullptr;
  // A pass is under way on the main thread; requests were queued by its callbacks meanwhile.
  bool inPass_ = false;
  bool queuedInPass_ = false;
  Thread pollThread_ = nullptr;
  ScopedSocket wakeSend_;
  ScopedSocket wakeReceive_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable handedOver_;
  std::condition_variable parked_;
  // The main thread's pass has ended (under mutex_).
  bool processed_ = true;
  // Requests wait in the cache or proxy stage: the poll thread comes back soon to try them again.
  bool stagesWaiting_ = false;
  // The poll thread waits for the main thread's pass and stays out of libcurl until it ends.
  bool pollParked_ = false;
  // Parked because no transfer is under way (no hand-over was posted for it).
  bool idleParked_ = false;
};

}  // namespace core

bool WebPool_Init();
bool WebPool_Remove();
bool WebPool_RequestAdd(void* request);
bool WebPool_RequestRemove(void* request);
bool WebPool_SetMaxHostCount(int32_t count);
bool WebPool_SetMaxHostConnectionCount(int32_t count);
