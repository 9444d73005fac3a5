// Log-in prompts of the browser engine answered through the credential challenge broker. Prompts
// arrive on the engine's IO thread, answers on the main thread; one lock guards the pending map.
#include "browser/cefauth.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cefloader.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "crypto/credentialbroker.h"

namespace {

// Sent by the challenge broker once per prompt; its sender is the prompt id, which is how
// OnResponse finds the parked prompt.
constexpr char kResponseNotification[] = "Response";
// Fixed buffer sizes, each including the terminator, for the prompt id, the "host:port" text, the
// realm and each answered credential.
constexpr int32_t kPromptIdSize = 37;
constexpr int32_t kHostSize = 256;
constexpr int32_t kRealmSize = 120;
constexpr int32_t kCredentialSize = 1024;

// One parked engine prompt; browserId lets CancelWhere pick out the prompts of a single browser.
struct PendingPrompt {
  int32_t browserId;
  cef_auth_callback_t* callback;  // one reference held
};

// Guards g_authCredentials, which the IO thread fills in GetAuthCredentials while the main thread
// empties it in OnResponse and CancelWhere.
std::mutex g_lock;
// Created on first use, dropped when every prompt is cancelled.
std::unique_ptr<std::map<std::string, PendingPrompt>> g_authCredentials;

// Declared ahead because StopObserving must name OnResponse to remove the observer it registered.
bool OnResponse(void* user, const char* type, const char* notification, const char* sender, void* info);

// Called both on an answer and on a cancellation, so the observer added for a prompt id is removed
// whichever way the prompt ends.
void StopObserving(const char* promptId) {
  NotificationCenter_RemoveInstanceObserver(kChallengeNotificationType, kResponseNotification, promptId, nullptr,
                                            OnResponse);
}

// Finding and erasing happen under one lock, so only one of OnResponse and CancelWhere gets the
// prompt and its callback reference; the other sees it gone.
bool TakePrompt(const char* promptId, PendingPrompt* out) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_authCredentials == nullptr) return false;
  auto found = g_authCredentials->find(promptId);
  if (found == g_authCredentials->end()) return false;
  *out = found->second;
  g_authCredentials->erase(found);
  return true;
}

bool ReadCredential(void* info, const char* key, char* out, int32_t size) {
  // Cleared first so a failed or missing read leaves an empty string rather than stale bytes.
  out[0] = 0;
  return info != nullptr && Dictionary_ContainsKey(info, key) && Dictionary_GetStringByKey(info, key, out, size);
}

// The engine's callback is called outside the lock: it may run engine work of its own.
bool OnResponse(void*, const char*, const char*, const char* sender, void* info) {
  // Unregistered before the lookup, so even an answer for a prompt already cancelled stops being
  // observed.
  StopObserving(sender);
  PendingPrompt prompt{};
  // Already answered or cancelled: its callback was finished and released there.
  if (!TakePrompt(sender, &prompt)) return true;
  bool cancel = false;
  // An absent "cancel" key leaves cancel false.
  if (info != nullptr) Dictionary_GetBooleanByKey(info, "cancel", &cancel);
  char username[kCredentialSize], password[kCredentialSize];
  bool hasUsername = ReadCredential(info, "username", username, sizeof(username));
  bool hasPassword = ReadCredential(info, "password", password, sizeof(password));
  // A missing credential counts as a cancel; an answer with a username but no password cancels the
  // prompt.
  if (cancel || !hasUsername || !hasPassword) {
    prompt.callback->cancel(prompt.callback);
  } else {
    cef_string_t usernameText{}, passwordText{};
    CEFString_Set(&usernameText, username);
    CEFString_Set(&passwordText, password);
    prompt.callback->cont(prompt.callback, &usernameText, &passwordText);
    CEFString_Clear(&usernameText);
    CEFString_Clear(&passwordText);
  }
  // Drops the reference GetAuthCredentials took when it parked the prompt.
  CEFObject_Release(prompt.callback);
  return true;
}

// Cancels the prompts the filter picks; the broker forgets their requests too, so no answer given
// later is stored for a prompt nobody waits for.
int32_t CancelWhere(bool everyBrowser, int32_t browserId) {
  // Picked under the lock and finished after it, so broker calls and engine callbacks never run
  // while the lock is held.
  std::vector<std::pair<std::string, PendingPrompt>> cancelled;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_authCredentials == nullptr) return 0;
    for (auto entry = g_authCredentials->begin(); entry != g_authCredentials->end();) {
      if (everyBrowser || entry->second.browserId == browserId) {
        cancelled.emplace_back(entry->first, entry->second);
        entry = g_authCredentials->erase(entry);
      } else {
        ++entry;
      }
    }
    // Dropping the whole map marks the stop; the next GetAuthCredentials creates a fresh one.
    if (everyBrowser) g_authCredentials.reset();
  }
  for (auto& [promptId, prompt] : cancelled) {
    StopObserving(promptId.c_str());
    Challenge_RequestCancel(promptId.c_str());
    prompt.callback->cancel(prompt.callback);
    CEFObject_Release(prompt.callback);
  }
  return static_cast<int32_t>(cancelled.size());
}

}  // namespace

bool GetAuthCredentials(int32_t browserId, bool isProxy, const char* host, int32_t port, const char* realm,
                        cef_auth_callback_t* callback) {
  // Aborts when called off the engine's IO thread.
  Debug_AssertText(CEF().cef_currently_on(TID_IO), "cef_currently_on(TID_IO)", "Must be called on the IO thread");
  Debug_CheckPointer(callback);
  void* request = nullptr;
  Dictionary_Create(&request);
  char hostText[kHostSize], realmText[kRealmSize];
  // Host "example.org" and port 8080 give "example.org:8080"; a null host gives ":8080".
  String_Print(hostText, sizeof(hostText), "%s:%d", host != nullptr ? host : "", port);
  String_CopyLength(realmText, realm != nullptr ? realm : "", sizeof(realmText));
  // Filter and type tell the broker whether a proxy or a server asks.
  Dictionary_SetStringByKey(request, "filter", isProxy ? "webgetproxy" : "webgetserver");
  Dictionary_SetInt32ByKey(request, "type", isProxy ? 1 : 0);
  Dictionary_SetStringByKey(request, "host", hostText);
  Dictionary_SetStringByKey(request, "realm", realmText);

  char promptId[kPromptIdSize];
  String_Guid(promptId, sizeof(promptId), true);
  // The reference is held by the map entry until OnResponse or CancelWhere releases it.
  callback->base.add_ref(&callback->base);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_authCredentials == nullptr) g_authCredentials = std::make_unique<std::map<std::string, PendingPrompt>>();
    (*g_authCredentials)[promptId] = PendingPrompt{browserId, callback};
  }
  // The prompt is parked and observed before the request goes out, so an answer that arrives at
  // once finds both.
  NotificationCenter_AddInstanceObserver(kChallengeNotificationType, kResponseNotification, promptId, nullptr,
                                         OnResponse);
  Challenge_Request(request, promptId);
  Dictionary_Release(&request);
  // Always true: the engine keeps waiting until the parked callback is continued or cancelled.
  return true;
}

int32_t CancelAuthCredentialsOfBrowser(int32_t browserId) { return CancelWhere(false, browserId); }

bool CancelAllAuthCredentials() {
  // The browser id is ignored when every browser is chosen.
  CancelWhere(true, kCEFAuthNoBrowser);
  return true;
}

// Zero before the first prompt and after CancelAllAuthCredentials.
int32_t GetPendingAuthCredentialsCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_authCredentials != nullptr ? static_cast<int32_t>(g_authCredentials->size()) : 0;
}
