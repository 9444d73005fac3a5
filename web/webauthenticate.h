// The authentication state of one request towards one party, the server (401) or the proxy (407):
// host, realm, the schemes the party asked for and the credentials the user gave. Challenges are
// turned into credential requests for the challenge broker, which the trust floor installs.
#pragma once

#include <cstdint>
#include <string>

#include "core/core-class.h"

// The credential challenge broker, installed by the trust floor at start-up. Request receives the
// authentication object (found again later by its instance id) and the request dictionary
// {"filter", "type", "host", "realm", "username", "password"}; it may answer at once by calling
// SetCredentials on the object, or later through the "Challenge"/"Response" notification.
// While the slot is empty nobody can answer: no credentials are ever given.
// RequestCancel (may be empty) withdraws the object's waiting requests when it goes away, so an
// answer typed after its transfer ended or timed out is not kept for anyone.
struct WebChallengeSlot {
  bool (*Request)(void* authenticate, void* dictionary);
  bool (*ResponseInvalidate)(void* dictionary);
  bool (*RequestCancel)(const char* sender);
};

// Installs (or with null empties) the broker slot.
bool WebAuthenticate_SetChallengeSlot(const WebChallengeSlot* slot);
// Installs the trust floor's credential challenge broker in the slot (start-up of the host).
bool WebAuthenticate_UseChallengeBroker();

namespace core {

class WebAuthenticate : public Trackable {
 public:
  enum Flags : uint32_t {
    kProxy = 1u << 12,
    kSchemeBasic = 1u << 13,
    kSchemeDigest = 1u << 14,
    kSchemeNTLM = 1u << 15,
    kSchemeNegotiate = 1u << 16,
  };
  static constexpr int32_t kCredentialMaxLength = 511;
  static constexpr int32_t kChallengeValueSize = 512;

  explicit WebAuthenticate(bool isProxy);
  ~WebAuthenticate();
  WebAuthenticate(const WebAuthenticate&) = delete;
  WebAuthenticate& operator=(const WebAuthenticate&) = delete;

  const char* GetInstanceId() const { return instanceId_; }
  void SetIsProxy(bool isProxy);
  bool GetIsProxy() const { return (flags_ & kProxy) != 0; }
  uint32_t GetFlags() const { return flags_; }
  void SetRequestType(int32_t type) { requestType_ = type; }
  int32_t GetRequestType() const { return requestType_; }
  // A host other than the current one (ignoring case) resets the state first.
  void SetHost(const char* host);
  const char* GetHost() const { return host_.c_str(); }
  const char* GetRealm() const { return realm_.c_str(); }
  const char* GetUsername() const { return username_.c_str(); }
  const char* GetPassword() const { return password_.c_str(); }
  bool HasCredentials() const { return !username_.empty() && !password_.empty(); }
  // Each cut to 511 characters.
  void SetCredentials(const char* username, const char* password);

  // Reads the party's challenge from the response header block and raises the credential request:
  // 0, 981 (no challenge header), 982 (unknown scheme) or 972 (no broker to ask).
  int32_t Authenticate(const char* headers, int32_t length);
  int32_t AuthBasic(const char* parameters);
  int32_t AuthDigest(const char* parameters);
  int32_t AuthNTLM();
  int32_t AuthNegotiate();
  int32_t AuthWithRealm(const char* parameters);
  int32_t AuthWithoutRealm();
  // Sends the credential request; 972 when no broker is installed.
  int32_t RaiseAuthenticate();
  // Tells the broker that the stored credentials for this host and realm failed.
  bool InvalidateCredentials();
  // Empties the password.
  void Clear();
  // Empties request type, host, realm and password; user name and flags stay.
  void Reset();

 private:
  void* BuildRequestDictionary(bool withCredentials) const;

  uint32_t flags_ = 0;
  int32_t requestType_ = 0;
  std::string host_;
  std::string realm_;
  std::string username_;
  std::string password_;
};

}  // namespace core
