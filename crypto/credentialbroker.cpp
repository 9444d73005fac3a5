// The credential challenge broker: one queue of credential requests, one prompt at a time, and the
// answers the user gave, reused for every request they fit.
#include "crypto/credentialbroker.h"

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/critsection.h"
#include "core/notification.h"
#include "core/str.h"

namespace {

constexpr char kRequestNotification[] = "Request";
constexpr char kPromptRequestNotification[] = "PromptRequest";
constexpr char kPromptResponseNotification[] = "PromptResponse";
constexpr char kResponseNotification[] = "Response";
constexpr char kVerboseName[] = "Challenge";

// Which members an answer must share with a request: kWeb compares filter, host, realm and type;
// kStorage compares only filter and host.
enum class Filter { kWeb, kStorage };

// A Dictionary owned by the broker.
class OwnedDictionary {
 public:
  // A copy of source (an empty dictionary for null).
  explicit OwnedDictionary(void* source) {
    Dictionary_Create(&dictionary_);
    if (source != nullptr) Dictionary_Merge(dictionary_, source, kDictionaryMergeOverwrite);
  }
  // A moved-from object holds null and releases nothing.
  ~OwnedDictionary() {
    if (dictionary_ != nullptr) Dictionary_Release(&dictionary_);
  }
  OwnedDictionary(OwnedDictionary&& other) noexcept : dictionary_(other.dictionary_) { other.dictionary_ = nullptr; }
  // The swap hands this object's old dictionary to other, whose destructor then releases it.
  OwnedDictionary& operator=(OwnedDictionary&& other) noexcept {
    std::swap(dictionary_, other.dictionary_);
    return *this;
  }
  OwnedDictionary(const OwnedDictionary&) = delete;
  OwnedDictionary& operator=(const OwnedDictionary&) = delete;
  void* get() const { return dictionary_; }

 private:
  void* dictionary_ = nullptr;
};

// sender is copied into the entry, so the queue does not depend on the caller's string outliving
// the request.
struct WaitingRequest {
  std::string sender;
  OwnedDictionary request;
};

// Credentials the user gave for one filter, host and (for web) realm and type, reused for every
// request they fit.
struct StoredAnswer {
  OwnedDictionary answer;
  int32_t attempts = 0;  // prompt responses stored into it
};

struct ChallengeBroker {
  CriticalSection lock = nullptr;
  // True in worker mode, where no observers are registered and the broker never queues anything.
  bool worker = false;
  // Set while a PromptRequest is out, so at most one prompt is open at a time.
  bool promptOpen = false;
  std::deque<WaitingRequest> waiting;
  std::deque<StoredAnswer> answers;
};

// Set by Challenge_Init and cleared under the lock by Challenge_Remove; each entry point checks it
// for null before locking.
ChallengeBroker* g_challenge = nullptr;

bool Verbose() { return Log_IsVerboseLevel(kVerboseName, 1); }

// Texts of members that identify a request; credentials are never among them.
std::string TextOf(void* dictionary, const char* key) {
  const char* text = nullptr;
  int32_t length = 0;
  // A missing member, or one with a null pointer, gives an empty string, so two dictionaries
  // without "password" count as having the same password.
  if (dictionary == nullptr || !Dictionary_GetBufferPtrByKey(dictionary, key, &text, &length) || text == nullptr) {
    return std::string();
  }
  return std::string(text, static_cast<size_t>(length));
}

Filter FilterOf(void* dictionary) {
  const char* text = nullptr;
  if (dictionary == nullptr || !Dictionary_GetStringPtrByKey(dictionary, "filter", &text) || text == nullptr) {
    Debug_Abort("Dictionary missing filter key");
  }
  // Case is ignored here, so "WebGetProxy" selects kWeb; any other text aborts.
  if (String_CompareWithoutCase(text, "webgetserver") || String_CompareWithoutCase(text, "webgetproxy")) {
    return Filter::kWeb;
  }
  if (String_CompareWithoutCase(text, "storagedecrypt")) return Filter::kStorage;
  Debug_Abort("Unknown filter value (%s)", text);
}

// Unlike TextOf, a member missing from either side makes them unequal, so two requests without a
// realm never fit under a web filter. Texts are compared byte by byte with their stored lengths.
bool TextMemberEqual(void* first, void* second, const char* key) {
  const char* firstText = nullptr;
  const char* secondText = nullptr;
  int32_t firstLength = 0;
  int32_t secondLength = 0;
  if (!Dictionary_GetBufferPtrByKey(first, key, &firstText, &firstLength) || firstText == nullptr) return false;
  if (!Dictionary_GetBufferPtrByKey(second, key, &secondText, &secondLength) || secondText == nullptr) return false;
  return std::string_view(firstText, static_cast<size_t>(firstLength)) ==
         std::string_view(secondText, static_cast<size_t>(secondLength));
}

// As with texts, a type missing from either side means no fit.
bool Int32MemberEqual(void* first, void* second, const char* key) {
  int32_t firstValue = 0;
  int32_t secondValue = 0;
  return Dictionary_GetInt32ByKey(first, key, &firstValue) && Dictionary_GetInt32ByKey(second, key, &secondValue) &&
         firstValue == secondValue;
}

// Whether two dictionaries fit each other under the filter chosen by the first.
bool Matches(void* filterSource, void* other) {
  // The filter is chosen only from the first dictionary, yet the filter texts must then be equal
  // byte for byte: a request with "WebGetServer" passes FilterOf but does not fit an answer stored
  // with "webgetserver".
  const Filter filter = FilterOf(filterSource);
  if (!TextMemberEqual(filterSource, other, "filter") || !TextMemberEqual(filterSource, other, "host")) return false;
  if (filter == Filter::kStorage) return true;
  return TextMemberEqual(filterSource, other, "realm") && Int32MemberEqual(filterSource, other, "type");
}

// Returns the first stored answer that fits, in insertion order; the caller must hold the lock.
std::deque<StoredAnswer>::iterator FindAnswer(void* request) {
  for (auto answer = g_challenge->answers.begin(); answer != g_challenge->answers.end(); ++answer) {
    if (Matches(request, answer->answer.get())) return answer;
  }
  return g_challenge->answers.end();
}

// Lets a prompt response check whether anyone still waits for it.
bool HasWaitingRequestFor(void* answer) {
  for (const WaitingRequest& entry : g_challenge->waiting) {
    if (Matches(entry.request.get(), answer)) return true;
  }
  return false;
}

// Every waiting request the answer fits receives it, in arrival order, and leaves the queue.
void ResumeWithAnswer(void* answer) {
  int32_t answered = 0;
  // erase returns the following entry, so the iterator advances only when nothing was removed.
  for (auto entry = g_challenge->waiting.begin(); entry != g_challenge->waiting.end();) {
    if (!Matches(entry->request.get(), answer)) {
      ++entry;
      continue;
    }
    // Out of the queue first: the observer may post a new request for the same sender.
    WaitingRequest resumed = std::move(*entry);
    entry = g_challenge->waiting.erase(entry);
    NotificationCenter_Fire(kChallengeNotificationType, kResponseNotification, resumed.sender.c_str(), answer);
    answered++;
  }
  if (Verbose())
    Log_Debug("Challenge - Answered %d waiting request(s) for [%s]", answered, TextOf(answer, "host").c_str());
}

void PromptNextRequest() {
  if (g_challenge->promptOpen || g_challenge->waiting.empty()) return;
  g_challenge->promptOpen = true;
  WaitingRequest& first = g_challenge->waiting.front();
  auto answer = FindAnswer(first.request.get());
  // The attempt is the number of prompt responses already stored into the fitting answer: 0 for a
  // first prompt, 1 after the user answered once and was asked again.
  const int32_t attempt = answer != g_challenge->answers.end() ? answer->attempts : 0;
  // The count is written into the queued copy, which is the dictionary sent with the
  // PromptRequest.
  Dictionary_SetInt32ByKey(first.request.get(), "attempt", attempt);
  if (Verbose()) {
    Log_Debug("Challenge - Prompt for %s host [%s] realm [%s] attempt %d", first.sender.c_str(),
              TextOf(first.request.get(), "host").c_str(), TextOf(first.request.get(), "realm").c_str(), attempt);
  }
  // The front request stays queued while its prompt is out; it leaves only when a fitting answer
  // resumes it or its sender withdraws.
  NotificationCenter_FireAfterDelay(kChallengeNotificationType, kPromptRequestNotification, first.sender.c_str(), 0,
                                    first.request.get());
}

bool OnRequest(void*, const char*, const char*, const char* sender, void* info) {
  // Checked before the null test, so a request with an unknown filter aborts even when no broker
  // exists.
  FilterOf(info);
  if (g_challenge == nullptr) return false;
  core::ScopedCriticalSection hold(g_challenge->lock);
  if (Verbose()) {
    Log_Debug("Challenge - Request from %s filter [%s] host [%s] realm [%s]", sender, TextOf(info, "filter").c_str(),
              TextOf(info, "host").c_str(), TextOf(info, "realm").c_str());
  }
  // Queued before the stored answer is looked up, so ResumeWithAnswer answers this request
  // together with any earlier waiting ones that fit.
  g_challenge->waiting.push_back(WaitingRequest{sender != nullptr ? sender : "", OwnedDictionary(info)});
  auto answer = FindAnswer(info);
  if (answer != g_challenge->answers.end()) {
    bool invalid = false;
    Dictionary_GetBooleanByKey(answer->answer.get(), "invalid", &invalid);
    // The request carries the credentials last tried; equal ones mean the stored answer has
    // already failed.
    const bool sameCredentials = TextOf(answer->answer.get(), "username") == TextOf(info, "username") &&
                                 TextOf(answer->answer.get(), "password") == TextOf(info, "password");
    // The stored credentials are the ones that just failed, or the user said they do: ask again.
    if (!invalid && !sameCredentials) {
      // Observers receive a copy rather than the stored answer itself.
      OwnedDictionary delivered(answer->answer.get());
      ResumeWithAnswer(delivered.get());
    } else if (Verbose()) {
      Log_Debug("Challenge - Stored answer for [%s] not used (%s)", TextOf(info, "host").c_str(),
                invalid ? "invalid" : "already tried");
    }
  }
  // A request answered above has already left the queue; otherwise it waits, and is prompted at
  // once if no prompt is out.
  PromptNextRequest();
  return true;
}

bool OnPromptResponse(void*, const char*, const char*, const char*, void* info) {
  // Worker mode registers no observers, so reaching this in worker mode is a programming error.
  Debug_Assert(!g_challenge->worker, "Response called in worker environment");
  FilterOf(info);
  bool cancel = false;
  Dictionary_GetBooleanByKey(info, "cancel", &cancel);
  core::ScopedCriticalSection hold(g_challenge->lock);
  // Cleared before the check, so a dropped response still lets the next waiting request be
  // prompted.
  g_challenge->promptOpen = false;
  if (!HasWaitingRequestFor(info)) {
    // Its requester withdrew while the prompt was out: keeping these credentials would answer a
    // later request with something nobody was asked for.
    if (Verbose())
      Log_Debug("Challenge - Prompt response for [%s] dropped: no request waits for it", TextOf(info, "host").c_str());
    PromptNextRequest();
    return true;
  }
  auto answer = FindAnswer(info);
  if (answer != g_challenge->answers.end()) {
    // The reply updates the stored answer, and the invalid mark goes because the user has just
    // confirmed these credentials.
    Dictionary_Sync(answer->answer.get(), info, nullptr, nullptr);
    Dictionary_RemoveByKey(answer->answer.get(), "invalid");
  } else {
    // attempts starts at 0 and becomes 1 a few lines below.
    g_challenge->answers.push_back(StoredAnswer{OwnedDictionary(info), 0});
    answer = std::prev(g_challenge->answers.end());
  }
  // "isRemote" is never stored, and so it is never delivered with an answer.
  Dictionary_RemoveByKey(answer->answer.get(), "isRemote");
  answer->attempts++;
  if (Verbose()) {
    Log_Debug("Challenge - Prompt response for [%s] cancel %s attempt %d", TextOf(info, "host").c_str(),
              cancel ? "true" : "false", answer->attempts);
  }
  // Resuming may fire observers that add answers; the stored answer is found again afterwards.
  OwnedDictionary delivered(answer->answer.get());
  ResumeWithAnswer(delivered.get());
  // A cancelled reply still resumes the waiting requests, which receive its "cancel" member. The
  // answer is then looked up again through the copy, because the earlier iterator may no longer be
  // valid, and erased, so nothing stays stored.
  if (cancel) {
    auto cancelled = FindAnswer(delivered.get());
    if (cancelled != g_challenge->answers.end()) g_challenge->answers.erase(cancelled);
  }
  PromptNextRequest();
  return true;
}

}  // namespace

bool Challenge_Init(bool workerMode) {
  // A second Init keeps the first broker and its mode; workerMode is ignored.
  if (g_challenge != nullptr) return true;
  auto* broker = new ChallengeBroker();
  CriticalSection_Create(&broker->lock);
  broker->worker = workerMode;
  g_challenge = broker;
  if (!workerMode) {
    NotificationCenter_AddObserver(kChallengeNotificationType, kRequestNotification, nullptr, OnRequest);
    NotificationCenter_AddObserver(kChallengeNotificationType, kPromptResponseNotification, nullptr, OnPromptResponse);
  }
  return true;
}

bool Challenge_Remove() {
  if (g_challenge == nullptr) return false;
  // Worker mode added no observers, so there are none to remove.
  if (!g_challenge->worker) {
    NotificationCenter_RemoveObserver(kChallengeNotificationType, kRequestNotification, nullptr, OnRequest);
    NotificationCenter_RemoveObserver(kChallengeNotificationType, kPromptResponseNotification, nullptr,
                                      OnPromptResponse);
  }
  ChallengeBroker* broker = g_challenge;
  {
    core::ScopedCriticalSection hold(broker->lock);
    // The observers are removed first, so no new request or prompt response arrives while the
    // lists are cleared.
    g_challenge = nullptr;
    broker->waiting.clear();
    broker->answers.clear();
  }
  CriticalSection_Delete(&broker->lock);
  delete broker;
  return true;
}

bool Challenge_Request(void* request, const char* sender) {
  Debug_CheckPointer(request);
  Debug_CheckPointer(sender);
  return NotificationCenter_FireAfterDelay(kChallengeNotificationType, kRequestNotification, sender, 0, request);
}

bool Challenge_RequestCancel(const char* sender) {
  Debug_CheckPointer(sender);
  if (g_challenge == nullptr) return false;
  core::ScopedCriticalSection hold(g_challenge->lock);
  const size_t before = g_challenge->waiting.size();
  // Senders are compared exactly. A prompt already out stays open; when its reply comes back,
  // OnPromptResponse finds no request for it and drops it.
  std::erase_if(g_challenge->waiting, [sender](const WaitingRequest& entry) { return entry.sender == sender; });
  const size_t withdrawn = before - g_challenge->waiting.size();
  if (Verbose() && withdrawn > 0)
    Log_Debug("Challenge - Withdrew %d request(s) of %s", static_cast<int32_t>(withdrawn), sender);
  return withdrawn > 0;
}

bool Challenge_ResponseFind(void* request, void* out) {
  Debug_CheckPointer(request);
  Debug_CheckPointer(out);
  if (g_challenge == nullptr) return false;
  Debug_Assert(!g_challenge->worker, "Unable to find response in worker process");
  core::ScopedCriticalSection hold(g_challenge->lock);
  // Clears promptOpen without prompting the next waiting request; that happens on the next request
  // or prompt response.
  g_challenge->promptOpen = false;
  auto answer = FindAnswer(request);
  if (answer == g_challenge->answers.end()) return false;
  return Dictionary_Merge(out, answer->answer.get(), kDictionaryMergeOverwrite);
}

bool Challenge_ResponseLast(const char* filterName, void* out) {
  Debug_CheckPointer(filterName);
  Debug_CheckPointer(out);
  if (g_challenge == nullptr) return false;
  Debug_Assert(!g_challenge->worker, "Unable to find last response in worker process");
  core::ScopedCriticalSection hold(g_challenge->lock);
  g_challenge->promptOpen = false;
  for (const StoredAnswer& answer : g_challenge->answers) {
    // An exact, case-sensitive comparison, unlike FilterOf; the first match in insertion order is
    // returned.
    if (TextOf(answer.answer.get(), "filter") == filterName) {
      return Dictionary_Merge(out, answer.answer.get(), kDictionaryMergeOverwrite);
    }
  }
  return false;
}

bool Challenge_ResponseInvalidate(void* request) {
  Debug_CheckPointer(request);
  if (g_challenge == nullptr) return false;
  core::ScopedCriticalSection hold(g_challenge->lock);
  g_challenge->promptOpen = false;
  auto answer = FindAnswer(request);
  if (answer == g_challenge->answers.end()) return false;
  if (Verbose()) Log_Debug("Challenge - Stored answer for [%s] invalidated", TextOf(request, "host").c_str());
  // OnRequest then skips this answer and prompts again; the next prompt response that fits removes
  // the mark.
  return Dictionary_SetBooleanByKey(answer->answer.get(), "invalid", true);
}

int32_t Challenge_GetWaitingCount() {
  if (g_challenge == nullptr) return 0;
  core::ScopedCriticalSection hold(g_challenge->lock);
  return static_cast<int32_t>(g_challenge->waiting.size());
}

int32_t Challenge_GetStoredCount() {
  if (g_challenge == nullptr) return 0;
  core::ScopedCriticalSection hold(g_challenge->lock);
  return static_cast<int32_t>(g_challenge->answers.size());
}
