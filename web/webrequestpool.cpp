// The request pool: libcurl's multi interface driven on the main thread, with a poll thread that
// sleeps on the transfers' sockets (curl_multi_poll, so descriptors of any number) and on one end
// of a socket pair through which the main thread wakes it.
//
// Hand-off: the poll thread holds the mutex while it computes its wait and sleeps; it releases it
// only while it waits for the main thread to finish a processing pass, or, with no transfer under
// way, while it waits parked for the next one. The main thread wakes it (one byte) when it is not
// parked before taking the mutex, so libcurl is never used by both threads at once.
#include "web/webrequestpool.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "web/url.h"
#include "web/webauthenticate.h"
#include "web/webget.h"
#include "web/webrequest-cache.h"
#include "web/webrequest-internal.h"
#include "web/webrequest.h"

namespace {

constexpr int32_t kDefaultWaitMs = 1000;
constexpr int32_t kShortWaitMs = 100;
// While requests wait in the cache or proxy stage nothing wakes the poll thread for them; it looks
// again this often (the pause the easy runner makes between its own looks).
constexpr int32_t kStageRetryMs = 10;
constexpr int32_t kWakeReadSize = 20;
constexpr int32_t kThreadJoinMs = 10000;
constexpr int32_t kCredentialSize = 512;
constexpr char kChallengeType[] = "Challenge";
constexpr char kChallengeResponse[] = "Response";

bool Contains(const std::vector<void*>& queue, void* request) {
  return std::find(queue.begin(), queue.end(), request) != queue.end();
}

bool NullSlot(std::vector<void*>* queue, void* request) {
  auto found = std::find(queue->begin(), queue->end(), request);
  if (found == queue->end()) return false;
  *found = nullptr;
  return true;
}

std::string HostKey(void* request) {
  char host[kURLHostBufferSize] = "";
  URL_ParseHost(WebRequest_GetUrlPtr(request), host, sizeof host);
  return host;
}

}  // namespace

namespace core {

WebPool& WebPool::Get() {
  static WebPool instance;
  return instance;
}

WebPool::WebPool() {
  curl_global_init(CURL_GLOBAL_ALL);
  multi_ = curl_multi_init();
}

WebPool::~WebPool() {
  StopPollThread();
  for (void* request : running_) curl_multi_remove_handle(multi_, WebRequest_GetCurlHandle(request));
  curl_multi_cleanup(multi_);
  curl_global_cleanup();
}

std::unique_lock<std::mutex> WebPool::TakeMutex() {
  std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
  if (!hold.owns_lock()) {
    WakeUpPoll();
    hold.lock();
  }
  return hold;
}

std::unique_lock<std::mutex> WebPool::LockFromMain() {
  // A poll thread parked already (for a pass handed over, or for want of transfers) is not woken:
  // woken, it would only hand over again at once, pass after pass, with nothing to do.
  std::unique_lock<std::mutex> hold = TakeMutex();
  // The poll thread may still be on its way out of an earlier hand-over (parked, but for a pass
  // that has ended): libcurl is the main thread's only once the poll thread waits for the next one.
  parked_.wait(hold, [this] {
    if (HandedOver()) return true;
    WakeUpPoll();
    return false;
  });
  return hold;
}

bool WebPool::HandedOver() const { return pollThread_ == nullptr || (pollParked_ && !processed_) || stop_; }

bool WebPool::NothingToWatch() const { return running_.empty() && cacheQueue_.empty() && proxyQueue_.empty(); }

bool WebPool::WakeUpPoll() {
  if (!wakeSend_.is_valid()) return false;
  const char byte = 1;
  return send(wakeSend_.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

void WebPool::Signal() { EventQueue_AddProcess(nullptr, this, ProcessEvent); }

void WebPool::ProcessEvent(void* instance, void*) {
  Thread_AssertMainThread();
  static_cast<WebPool*>(instance)->Process();
}

bool WebPool::StartPollThread() {
  if (pollThread_ != nullptr) return true;
  stop_ = false;
  processed_ = true;
  if (!Socket::CreateSocketPair(&wakeSend_, &wakeReceive_)) {
    Log_Warning("Web pool polls without a wake socket");
  }
  return Thread_Begin(&pollThread_, this, PollThread);
}

void WebPool::StopPollThread() {
  if (pollThread_ == nullptr) return;
  // The stop is asked for before the mutex is taken: a poll thread that cannot hand over (the main
  // queue is gone) only waits for it.
  stop_ = true;
  WakeUpPoll();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    processed_ = true;
  }
  handedOver_.notify_all();
  parked_.notify_all();
  Thread_Join(kThreadJoinMs, &pollThread_);
  wakeSend_.reset();
  wakeReceive_.reset();
}

int32_t WebPool::PollThread(void* user) {
  static_cast<WebPool*>(user)->PollLoop();
  return 0;
}

void WebPool::PollLoop() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stop_) {
    int32_t defaultWait = wakeReceive_.is_valid() ? kDefaultWaitMs : kShortWaitMs;
    if (stagesWaiting_) defaultWait = std::min(defaultWait, kStageRetryMs);
    long due = -1;
    int32_t wait = defaultWait;
    if (curl_multi_timeout(multi_, &due) != CURLM_OK) {
      wait = kShortWaitMs;
    } else if (due >= 0) {
      wait = static_cast<int32_t>(std::min<long>(due, defaultWait));
    }
    // No transfer under way and no request in a stage: there is no socket to watch. The thread
    // waits parked, so that the main thread's pass that starts the next transfer takes libcurl
    // at once instead of waking it out of its poll first; it hands over when the wait runs out,
    // as after a poll that saw nothing.
    if (NothingToWatch() && GlobalEventQueue != nullptr) {
      processed_ = false;
      pollParked_ = true;
      idleParked_ = true;
      parked_.notify_all();
      bool passEnded = handedOver_.wait_for(hold, std::chrono::milliseconds(defaultWait),
                                            [this] { return processed_ || stop_; });
      pollParked_ = false;
      idleParked_ = false;
      if (passEnded) continue;
      wait = 0;
    }
    if (wait > 0) {
      curl_waitfd wake = {wakeReceive_.is_valid() ? wakeReceive_.get() : -1, CURL_WAIT_POLLIN, 0};
      int ready = 0;
      if (curl_multi_poll(multi_, &wake, wake.fd >= 0 ? 1 : 0, wait, &ready) != CURLM_OK) {
        poll(nullptr, 0, kShortWaitMs);
      }
      if ((wake.revents & CURL_WAIT_POLLIN) != 0) {
        char bytes[kWakeReadSize];
        (void)!recv(wakeReceive_.get(), bytes, sizeof bytes, MSG_DONTWAIT);
      }
    }
    if (stop_) break;
    // Between the main queue's removal and the pool's own end at exit there is nobody to hand
    // over to; the loop only waits for the stop.
    if (GlobalEventQueue == nullptr) {
      handedOver_.wait_for(hold, std::chrono::milliseconds(kShortWaitMs), [this] { return stop_.load(); });
      continue;
    }
    processed_ = false;
    pollParked_ = true;
    EventQueue_AddProcess(nullptr, this, ProcessEvent);
    parked_.notify_all();
    handedOver_.wait(hold, [this] { return processed_ || stop_; });
    pollParked_ = false;
    idleParked_ = false;
  }
}

bool WebPool::RequestAdd(void* request) {
  Thread_AssertMainThread();
  if (WebRequest_GetCurlHandle(request) == nullptr) return false;
  if (!StartPollThread()) return false;
  // The queues are read by the poll thread when it chooses how to wait: they change under the
  // mutex.
  std::unique_lock<std::mutex> hold = TakeMutex();
  if (Contains(cacheQueue_, request) || Contains(proxyQueue_, request) || Contains(running_, request)) return false;
  for (const auto& entry : challenged_) {
    if (entry.second == request) return false;
  }
  // Being queued again from its own done callback: the completion must not reset it afterwards.
  if (requestInCompletion_ == request) requestInCompletion_ = nullptr;
  // The pool holds the request while it is in any of its stages.
  WebRequest_AddRef(request);
  cacheQueue_.push_back(request);
  requestCount_++;
  // libcurl is not touched here. Queued by a callback of the pass under way (the successor of a
  // finished transfer), it starts in a pass that follows at once on this thread, with the poll
  // thread still parked: a hand-over to the poll thread and back would cost two thread wake-ups,
  // each waiting for a processor on a busy machine. A poll thread parked for want of transfers
  // lets the main thread have its pass at once; otherwise it is woken to hand over for one, and
  // nobody waits for it.
  if (inPass_) {
    queuedInPass_ = true;
  } else if (pollParked_ && idleParked_ && !processed_) {
    Signal();
  } else {
    WakeUpPoll();
  }
  return true;
}

bool WebPool::RequestRemove(void* request) {
  Thread_AssertMainThread();
  if (WebRequest_IsDone(request)) {
    if (requestInCompletion_ == request) requestInCompletion_ = nullptr;
    return true;
  }
  bool held = NullSlot(&proxyQueue_, request) || NullSlot(&cacheQueue_, request);
  bool challenged = false;
  for (auto entry = challenged_.begin(); entry != challenged_.end(); ++entry) {
    if (entry->second != request) continue;
    challenged_.erase(entry);
    challenged = true;
    break;
  }
  held = held || challenged;
  // Only the multi handle is shared with the poll thread (the lists are the main thread's own), so
  // the poll thread is woken and parked only for a request whose transfer is under way.
  if (Contains(running_, request)) {
    std::unique_lock<std::mutex> hold = LockFromMain();
    curl_multi_remove_handle(multi_, WebRequest_GetCurlHandle(request));
    RemoveRunning(request);
    held = true;
  }
  WebRequest_Reset(request, false);
  WebAuthenticate* server = nullptr;
  WebAuthenticate* proxy = nullptr;
  WebRequest_GetAuthenticate(request, &server, &proxy);
  for (WebAuthenticate* authenticate : {server, proxy}) {
    if (authenticate != nullptr && GlobalNotificationCenter != nullptr) {
      NotificationCenter_RemoveInstanceObserver(kChallengeType, kChallengeResponse, authenticate->GetInstanceId(),
                                                this, ChallengeResponse);
    }
  }
  if (held) {
    requestCount_ = std::max(requestCount_ - 1, 0);
    WebRequest_Release(&request);
  }
  return true;
}

bool WebPool::SetMaxHosts(int32_t count) {
  Thread_AssertMainThread();
  if (count <= 0) return false;
  std::unique_lock<std::mutex> hold = LockFromMain();
  maxHosts_ = count;
  limitsApplied_ = true;
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(maxHosts_) * maxConnectionsPerHost_);
  return true;
}

bool WebPool::SetMaxConnectionsPerHost(int32_t count) {
  Thread_AssertMainThread();
  if (count <= 0) return false;
  std::unique_lock<std::mutex> hold = LockFromMain();
  maxConnectionsPerHost_ = count;
  limitsApplied_ = true;
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(count));
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(maxHosts_) * count);
  return true;
}

void WebPool::Shutdown() {
  StopPollThread();
  // After the main queue's removal there is no queue left to hold the pool's events.
  if (GlobalEventQueue != nullptr) EventQueue_RemoveInstance(nullptr, this);
  std::vector<void*> held;
  for (std::vector<void*>* queue : {&cacheQueue_, &proxyQueue_}) {
    for (void* request : *queue) {
      if (request != nullptr) held.push_back(request);
    }
    queue->clear();
  }
  for (void* request : running_) {
    curl_multi_remove_handle(multi_, WebRequest_GetCurlHandle(request));
    held.push_back(request);
  }
  running_.clear();
  for (const auto& entry : challenged_) held.push_back(entry.second);
  challenged_.clear();
  for (void* request : held) WebRequest_Release(&request);
  stagesWaiting_ = false;
  requestCount_ = 0;
  connectionCount_ = 0;
}

void WebPool::DropNullSlots(std::vector<void*>* queue) {
  queue->erase(std::remove(queue->begin(), queue->end(), nullptr), queue->end());
}

void WebPool::AddRunning(void* request) {
  curl_multi_add_handle(multi_, WebRequest_GetCurlHandle(request));
  running_.push_back(request);
}

void WebPool::RemoveRunning(void* request) {
  running_.erase(std::remove(running_.begin(), running_.end(), request), running_.end());
}

// The cache answers what it holds; the rest goes on to the proxy stage. A request whose URL another
// transfer is filling keeps its slot and is asked again on a later pass. True when requests were
// left for want of this pass's share while others moved on (requests that only wait for a fill
// are not asked again at once).
bool WebPool::ServeCacheQueue(int32_t count) {
  bool moved = false;
  // By index: a done callback raised from here may queue requests (this one too) at the end.
  for (size_t index = 0; index < cacheQueue_.size(); index++) {
    void* request = cacheQueue_[index];
    if (request == nullptr) continue;
    if (count == 0) return moved;
    count--;
    // Out of its slot while the cache answers, so that its done callback may queue it again.
    cacheQueue_[index] = nullptr;
    requestInCompletion_ = request;
    bool wait = false;
    bool answered = WebRequest_LoadFromCache(request, &wait);
    if (wait) {
      cacheQueue_[index] = request;
      requestInCompletion_ = nullptr;
      continue;
    }
    // Answered, or failed while replaying: either way the done callback has run, and may have
    // reset the request (no longer done) and queued it again.
    moved = true;
    if (answered || WebRequest_IsDone(request) || requestInCompletion_ != request) {
      RequestCompleted(request);
      continue;
    }
    requestInCompletion_ = nullptr;
    proxyQueue_.push_back(request);
  }
  return false;
}

// Requests whose proxy is known start their transfer; the others wait for discovery to end.
bool WebPool::StartProxyQueue(int32_t count) {
  bool started = false;
  for (void*& slot : proxyQueue_) {
    if (count <= 0) break;
    if (slot == nullptr || WebRequest_ShouldWaitForProxy(slot)) continue;
    count--;
    AddRunning(slot);
    slot = nullptr;
    started = true;
  }
  DropNullSlots(&proxyQueue_);
  return started;
}

// Transfers under way: per host no more than its connection limit, overall no more than the total
// limit, once the limits were set; the rest wait in libcurl for a free connection.
void WebPool::CountConnections() {
  int32_t count = static_cast<int32_t>(running_.size());
  if (limitsApplied_) {
    std::map<std::string, int32_t> perHost;
    for (void* request : running_) perHost[HostKey(request)]++;
    count = 0;
    for (const auto& entry : perHost) count += std::min(entry.second, maxConnectionsPerHost_);
    count = std::min(count, maxHosts_ * maxConnectionsPerHost_);
  }
  connectionCount_ = count;
  peakConnectionCount_ = std::max(peakConnectionCount_, count);
}

int32_t WebPool::TakePeakConnectionCount() {
  int32_t peak = peakConnectionCount_;
  peakConnectionCount_ = connectionCount_;
  return peak;
}

void WebPool::PerformStep(double now) {
  int running = 0;
  curl_multi_perform(multi_, &running);
  requestCount_ = static_cast<int32_t>(cacheQueue_.size() + running_.size() + proxyQueue_.size());
  CountConnections();
  WebRequest_SetSiblingCount(connectionCount_, now);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* curl = message->easy_handle;
    CURLcode result = message->data.result;
    void* request = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &request);
    curl_multi_remove_handle(multi_, curl);
    if (request == nullptr || !Contains(running_, request)) continue;
    RemoveRunning(request);
    webrequest::FinishTransfer(webrequest::Self(request), result);
    RequestProcess(request);
  }
}

void WebPool::Process() {
  Thread_AssertMainThread();
  double now = Time_GetCurrent();
  { std::unique_lock<std::mutex> hold = LockFromMain(); }
  inPass_ = true;
  queuedInPass_ = false;
  bool moreToServe = ServeCacheQueue(kRequestsPerPass);
  StartProxyQueue(kRequestsPerPass);
  DropNullSlots(&cacheQueue_);
  DropNullSlots(&proxyQueue_);
  for (int32_t step = 0; step < kPerformStepsPerPass; step++) {
    PerformStep(now);
    if (running_.empty()) break;
  }
  inPass_ = false;
  // More work than one pass's share goes on in another pass soon, as when a request started.
  if (StartProxyQueue(kRequestsPerPass) || moreToServe || queuedInPass_) {
    Signal();
    return;
  }
  bool wake = true;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stagesWaiting_ = !cacheQueue_.empty() || !proxyQueue_.empty();
    // Nothing left to watch: the parked poll thread stays parked for the pass that starts the next
    // transfer, rather than being woken only to park again.
    if (pollParked_ && !stop_ && NothingToWatch()) {
      idleParked_ = true;
      wake = false;
    } else {
      processed_ = true;
    }
  }
  if (wake) handedOver_.notify_all();
}

// A finished transfer: redirected (the new URL starts again at the cache stage), waiting for
// credentials, through the next proxy after a network failure, or completed.
void WebPool::RequestProcess(void* request) {
  if (WebRequest_RedirectMaybe(request)) {
    // The new entry holds the request for the pool; the old one is let go.
    if (RequestAdd(request)) {
      requestCount_ = std::max(requestCount_ - 1, 0);
      WebRequest_Release(&request);
      return;
    }
    // Held elsewhere, it cannot follow: the redirect answer must not pass for the result.
    WebRequest_SetErrorCode(request, kWebGetErrorNetwork, 0);
  }
  WebAuthenticate* authenticate = WebRequest_AuthenticateMaybe(request);
  if (authenticate != nullptr && RequestAuthenticate(request, authenticate)) return;
  if (webrequest::NextProxyMaybe(webrequest::Self(request))) {
    AddRunning(request);
    return;
  }
  RequestMaybeRaiseError(request);
  requestInCompletion_ = request;
  WebRequest_SetIsDone(request);
  RequestCompleted(request);
}

// After the done callback: a request neither taken out nor queued again by it is reset (its output
// written out), and the pool lets go of it.
void WebPool::RequestCompleted(void* request) {
  if (requestInCompletion_ == request) {
    WebRequest_Reset(request, false);
    requestInCompletion_ = nullptr;
  }
  requestCount_ = std::max(requestCount_ - 1, 0);
  WebRequest_Release(&request);
}

// True while the request waits for credentials (or runs again with credentials given at once).
bool WebPool::RequestAuthenticate(void* request, WebAuthenticate* authenticate) {
  const char* id = authenticate->GetInstanceId();
  bool observing = GlobalNotificationCenter != nullptr &&
                   NotificationCenter_AddInstanceObserver(kChallengeType, kChallengeResponse, id, this,
                                                          ChallengeResponse);
  const char* headers = nullptr;
  int32_t size = 0;
  WebRequest_GetResponseHeaders(request, &headers, &size);
  bool wasAnswered = authenticate->HasCredentials();
  int32_t result = authenticate->Authenticate(headers, size);
  if (result == 0 && authenticate->HasCredentials() && !wasAnswered) {
    // The broker answered at once.
    if (observing) NotificationCenter_RemoveInstanceObserver(kChallengeType, kChallengeResponse, id, this, ChallengeResponse);
    WebRequest_SetCredentials(request, authenticate->GetUsername(), authenticate->GetPassword());
    webrequest::ClearForNextAttempt(webrequest::Self(request));
    AddRunning(request);
    return true;
  }
  if (result == 0 && observing) {
    challenged_[id] = request;
    return true;
  }
  if (observing) NotificationCenter_RemoveInstanceObserver(kChallengeType, kChallengeResponse, id, this, ChallengeResponse);
  return false;
}

bool WebPool::ChallengeResponse(void* user, const char*, const char*, const char* sender, void* info) {
  auto* self = static_cast<WebPool*>(user);
  NotificationCenter_RemoveInstanceObserver(kChallengeType, kChallengeResponse, sender, user, ChallengeResponse);
  char filter[64] = "";
  if (info != nullptr) Dictionary_GetStringByKey(info, "filter", filter, sizeof filter);
  if (String_CompareWithoutCase(filter, "webgetserver") || String_CompareWithoutCase(filter, "webgetproxy")) {
    self->ChallengeResponseServer(sender, info);
  }
  return true;
}

void WebPool::ChallengeResponseServer(const char* sender, void* info) {
  auto found = challenged_.find(sender != nullptr ? sender : "");
  if (found == challenged_.end()) return;
  void* request = found->second;
  challenged_.erase(found);
  WebAuthenticate* server = nullptr;
  WebAuthenticate* proxy = nullptr;
  WebRequest_GetAuthenticate(request, &server, &proxy);
  WebAuthenticate* authenticate =
      server != nullptr && String_Compare(server->GetInstanceId(), sender) ? server : proxy;
  bool cancel = false;
  char username[kCredentialSize] = "";
  char password[kCredentialSize] = "";
  Dictionary_GetBooleanByKey(info, "cancel", &cancel);
  bool complete = Dictionary_GetStringByKey(info, "username", username, sizeof username) &&
                  Dictionary_GetStringByKey(info, "password", password, sizeof password);
  if (cancel || !complete || authenticate == nullptr) {
    WebRequest_SetErrorCode(request, kWebGetErrorAuthRequestCancel, 0);
    RequestMaybeRaiseError(request);
    WebRequest_SetIsDone(request);
    requestCount_ = std::max(requestCount_ - 1, 0);
    WebRequest_Release(&request);
    return;
  }
  authenticate->SetCredentials(username, password);
  WebRequest_SetCredentials(request, username, password);
  webrequest::ClearForNextAttempt(webrequest::Self(request));
  std::unique_lock<std::mutex> hold = LockFromMain();
  AddRunning(request);
  requestCount_++;
  // A poll thread parked for want of transfers hands over no pass of its own.
  Signal();
}

void WebPool::RequestMaybeRaiseError(void* request) {
  int32_t code = 0;
  int32_t extended = 0;
  WebRequest_GetErrorCode(request, &code, &extended);
  if (code == 0) return;
  CURL* curl = WebRequest_GetCurlHandle(request);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port);
  const char* url = WebRequest_GetDisplayUrlPtr(request);
  bool report = WebRequest_GetReportError(request);
  if (report) {
    Log_Error("WebGet error '%s' (%s:%d): (%d) (%d) (%s)", url, ip != nullptr ? ip : "", static_cast<int>(port), code,
              extended, WebGet_TranslateError(code));
  }
  if (GlobalNotificationCenter == nullptr) return;
  void* details = nullptr;
  Dictionary_Create(&details);
  Dictionary_SetStringByKey(details, "url", url);
  Dictionary_SetStringByKey(details, "remoteIp", ip != nullptr ? ip : "");
  Dictionary_SetInt64ByKey(details, "remotePort", port);
  Dictionary_SetInt64ByKey(details, "errorCode", code);
  Dictionary_SetInt64ByKey(details, "errorCodeEx", extended);
  Dictionary_SetBooleanByKey(details, "reportError", report);
  NotificationCenter_FireAfterDelay("WebGetConnection", "Error", Class_ConvertToInstanceId(request), 0, details);
  Dictionary_Release(&details);
}

}  // namespace core

bool WebPool_Init() {
  core::WebPool::Get();
  return true;
}

bool WebPool_Remove() {
  core::WebPool::Get().Shutdown();
  return true;
}

bool WebPool_RequestAdd(void* request) { return core::WebPool::Get().RequestAdd(request); }

bool WebPool_RequestRemove(void* request) {
  core::WebPool::Get().RequestRemove(request);
  return true;
}

bool WebPool_SetMaxHostCount(int32_t count) { return core::WebPool::Get().SetMaxHosts(count); }

bool WebPool_SetMaxHostConnectionCount(int32_t count) {
  return core::WebPool::Get().SetMaxConnectionsPerHost(count);
}
