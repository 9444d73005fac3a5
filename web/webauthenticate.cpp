// Server and proxy authentication of a request: reads WWW-Authenticate or Proxy-Authenticate and
// asks the challenge broker for credentials through the slot the trust floor fills.
#include "web/webauthenticate.h"

#include <atomic>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "crypto/credentialbroker.h"
#include "web/webget.h"

namespace {

std::atomic<bool (*)(void*, void*)> g_challengeRequest{nullptr};
std::atomic<bool (*)(void*)> g_challengeInvalidate{nullptr};
std::atomic<bool (*)(const char*)> g_challengeCancel{nullptr};

// A null text becomes empty, and longer text keeps only its first kCredentialMaxLength bytes: a
// 600-byte password is stored as its first 511 bytes, which still fits the 512-byte challenge
// buffers.
std::string CutCredential(const char* text) {
  std::string value = text != nullptr ? text : "";
  if (value.size() > static_cast<size_t>(core::WebAuthenticate::kCredentialMaxLength)) {
    value.resize(core::WebAuthenticate::kCredentialMaxLength);
  }
  return value;
}

}  // namespace

// Each broker function is stored in its own atomic and read once per use, so a caller tests and
// calls the same copy. A null slot empties all three, and a slot whose RequestCancel is empty
// makes the destructor skip cancelling.
bool WebAuthenticate_SetChallengeSlot(const WebChallengeSlot* slot) {
  g_challengeRequest.store(slot != nullptr ? slot->Request : nullptr);
  g_challengeInvalidate.store(slot != nullptr ? slot->ResponseInvalidate : nullptr);
  g_challengeCancel.store(slot != nullptr ? slot->RequestCancel : nullptr);
  return true;
}

namespace {

// The broker answers later through "Challenge"/"Response" for the object's instance id.
bool BrokerRequest(void* authenticate, void* dictionary) {
  Debug_CheckPointer(authenticate);
  // The broker gets the instance id, not the pointer, for its later answer. The dictionary is
  // released by RaiseAuthenticate as soon as this returns.
  return Challenge_Request(dictionary, static_cast<core::WebAuthenticate*>(authenticate)->GetInstanceId());
}

}  // namespace

bool WebAuthenticate_UseChallengeBroker() {
  // A static slot lives past this call, so its address can be handed over even though only the
  // function pointers are read from it.
  static constexpr WebChallengeSlot kBrokerSlot = {.Request = BrokerRequest,
                                                   .ResponseInvalidate = Challenge_ResponseInvalidate,
                                                   .RequestCancel = Challenge_RequestCancel};
  return WebAuthenticate_SetChallengeSlot(&kBrokerSlot);
}

namespace core {

WebAuthenticate::WebAuthenticate(bool isProxy) {
  SetIsProxy(isProxy);
  // Tracking lets a later "Challenge"/"Response" answer, addressed by instance id, find this
  // object again.
  Class_TrackInstance(this);
}

WebAuthenticate::~WebAuthenticate() {
  auto cancel = g_challengeCancel.load();
  // Waiting requests are withdrawn while the id is still tracked, before Class_UntrackInstance
  // removes it.
  if (cancel != nullptr) cancel(instanceId_);
  Class_UntrackInstance(this);
}

void WebAuthenticate::SetIsProxy(bool isProxy) {
  if (isProxy) {
    flags_ |= kProxy;
  } else {
    flags_ &= ~static_cast<uint32_t>(kProxy);
  }
}

void WebAuthenticate::SetHost(const char* host) {
  Debug_CheckPointer(host);
  // Only a change of host clears realm, password and request type. Repeated challenges from the
  // same host, in any letter case, keep them. The first call meets an empty host_ and resets state
  // that is already empty.
  if (!String_CompareWithoutCase(host_.c_str(), host)) Reset();
  host_ = host;
}

void WebAuthenticate::SetCredentials(const char* username, const char* password) {
  username_ = CutCredential(username);
  password_ = CutCredential(password);
}

int32_t WebAuthenticate::Authenticate(const char* headers, int32_t length) {
  Debug_CheckPointer(headers);
  const char* name = GetIsProxy() ? "Proxy-Authenticate" : "WWW-Authenticate";
  char value[kChallengeValueSize] = "";
  if (!WebGet_HeaderGetByName(headers, length, name, value, sizeof value)) return kWebGetErrorAuthHeaderNotFound;
  // The parameters follow the scheme word and its blank.
  size_t valueLength = strlen(value);
  // The prefixes are tested in this order, and the offsets skip the scheme word and one blank:
  // "Basic realm=x" gives the parameters "realm=x". A bare "Basic" gives "".
  if (String_CompareBeginningWithoutCase(value, "Basic")) return AuthBasic(valueLength >= 6 ? value + 6 : "");
  if (String_CompareBeginningWithoutCase(value, "Digest")) return AuthDigest(valueLength >= 7 ? value + 7 : "");
  if (String_CompareBeginningWithoutCase(value, "NTLM")) return AuthNTLM();
  if (String_CompareBeginningWithoutCase(value, "Negotiate")) return AuthNegotiate();
  return kWebGetErrorAuthNotSupported;
}

int32_t WebAuthenticate::AuthBasic(const char* parameters) {
  // Scheme bits are OR-ed in and nothing here clears them, so an object that met both Basic and
  // Digest challenges carries both bits.
  flags_ |= kSchemeBasic;
  return AuthWithRealm(parameters);
}

int32_t WebAuthenticate::AuthDigest(const char* parameters) {
  flags_ |= kSchemeDigest;
  return AuthWithRealm(parameters);
}

int32_t WebAuthenticate::AuthNTLM() {
  flags_ |= kSchemeNTLM;
  return AuthWithoutRealm();
}

int32_t WebAuthenticate::AuthNegotiate() {
  flags_ |= kSchemeNegotiate;
  return AuthWithoutRealm();
}

int32_t WebAuthenticate::AuthWithRealm(const char* parameters) {
  Debug_CheckPointer(parameters);
  char realm[kChallengeValueSize] = "";
  // The return value is ignored, so a challenge without a realm leaves realm_ empty.
  WebGet_HeaderValueExtractParameter(parameters, "realm", realm, sizeof realm);
  realm_ = realm;
  return RaiseAuthenticate();
}

int32_t WebAuthenticate::AuthWithoutRealm() {
  realm_.clear();
  return RaiseAuthenticate();
}

void* WebAuthenticate::BuildRequestDictionary(bool withCredentials) const {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // The filter and type tell the broker which party asks: "webgetproxy" and 1 for a proxy,
  // "webgetserver" and 0 for a server.
  Dictionary_SetStringByKey(dictionary, "filter", GetIsProxy() ? "webgetproxy" : "webgetserver");
  Dictionary_SetInt32ByKey(dictionary, "type", GetIsProxy() ? 1 : 0);
  Dictionary_SetStringByKey(dictionary, "host", host_.c_str());
  Dictionary_SetStringByKey(dictionary, "realm", realm_.c_str());
  if (withCredentials) {
    Dictionary_SetStringByKey(dictionary, "username", username_.c_str());
    Dictionary_SetStringByKey(dictionary, "password", password_.c_str());
  }
  return dictionary;
}

int32_t WebAuthenticate::RaiseAuthenticate() {
  auto request = g_challengeRequest.load();
  if (request == nullptr) {
    // Fail closed: without a broker nobody can give credentials, so the 401 or 407 stands.
    Log_Warning("No credential broker for [%s] realm [%s]", host_.c_str(), realm_.c_str());
    return kWebGetErrorAuthRequestCancel;
  }
  void* dictionary = BuildRequestDictionary(true);
  bool raised = request(this, dictionary);
  Dictionary_Release(&dictionary);
  // A result of 0 means the broker took the request. The credentials themselves arrive later
  // through SetCredentials, either at once or after a notification.
  return raised ? 0 : kWebGetErrorAuthRequestCancel;
}

bool WebAuthenticate::InvalidateCredentials() {
  auto invalidate = g_challengeInvalidate.load();
  if (invalidate == nullptr) return false;
  // Host, realm and party name the failed credentials, so the current user name and password are
  // left out.
  void* dictionary = BuildRequestDictionary(false);
  bool done = invalidate(dictionary);
  Dictionary_Release(&dictionary);
  return done;
}

// Only the password is emptied, so HasCredentials turns false while the user name and host remain.
void WebAuthenticate::Clear() { password_.clear(); }

void WebAuthenticate::Reset() {
  requestType_ = 0;
  host_.clear();
  realm_.clear();
  password_.clear();
}

}  // namespace core
