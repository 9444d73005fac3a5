// Generic and web credentials on the keyring store, keyed and matched as the keychain's generic
// and internet password items are: generic items by service (any account), web items by protocol,
// server, port and, when given, realm.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/linux/credential-store.h"
#include "core/linux/platform.h"
#include "core/str.h"

namespace {

// The server part of a host is cut to at most this many characters; for example "example.org:8080"
// gives the server "example.org" and the port 8080.
constexpr size_t kHostPartMaxLength = 119;
// The port used when the host has no colon.
constexpr int32_t kDefaultPort = 80;

// Guards g_store. The default store is the libsecret one with a null user, and
// Platform_SetCredentialStore swaps it.
std::mutex g_storeLock;
CredentialStore g_store = {&kLibsecretCredentialStoreVptr, nullptr};

// Returns a copy taken under the lock, so the store calls that follow run without holding it, and
// a concurrent swap only affects later calls.
CredentialStore CurrentStore() {
  std::lock_guard<std::mutex> hold(g_storeLock);
  return g_store;
}

// ---- Generic ----------------------------------------------------------------------------------

CredentialAttributes GenericAttributes(const char* target, const char* userName) {
  // A null user name is stored as an empty account, so the item still carries an "account"
  // attribute.
  return {{"service", target}, {"account", userName != nullptr ? userName : ""}};
}

// ---- Web --------------------------------------------------------------------------------------

// The four-character protocol codes of the access types 2 to 5.
constexpr const char* kProtocolCodes[] = {"http", "htps", "htpx", "htsx"};

struct WebKey {
  std::string server;
  int32_t port;
};

// Splits at the first colon. The port text is read by strtol with base 0, so "host:0x1F90" also
// gives 8080. Empty or non-numeric port text gives 0.
WebKey ParseHost(const char* host) {
  std::string_view text = host;
  size_t colon = text.find(':');
  WebKey key{std::string(text.substr(0, std::min(colon, kHostPartMaxLength))), kDefaultPort};
  if (colon != std::string_view::npos) {
    std::string port(text.substr(colon + 1));
    key.port = static_cast<int32_t>(strtol(port.c_str(), nullptr, 0));
  }
  return key;
}

// Never returns, which is why SearchType's switch needs no return after its default case.
[[noreturn]] void InvalidType(const char* function) {
  Debug_AssertText(false, "false", "%s: Invalid type parameter", function);
  abort();
}

// The access type whose protocol a search reads.
int32_t SearchType(int32_t accessType, const char* function) {
  // Maps type 0 to 2 ("http") and type 1 to 4 ("htpx"), and keeps types 2 to 5 as they are. A
  // search for type 0 therefore reads only http items, although setting type 0 writes both type 2
  // and type 3. Any other value aborts.
  switch (accessType) {
    case 0:
      return 2;
    case 1:
      return 4;
    case 2:
    case 3:
    case 4:
    case 5:
      return accessType;
    default:
      InvalidType(function);
  }
}

// The type must already be in 2..5, because it indexes kProtocolCodes at type - 2. The port is
// written in decimal. The realm is added only when given, so a null realm matches items of any
// realm.
CredentialAttributes WebQuery(int32_t type, const char* host, const char* realm) {
  WebKey key = ParseHost(host);
  CredentialAttributes query = {
      {"protocol", kProtocolCodes[type - 2]}, {"server", key.server}, {"port", std::to_string(key.port)}};
  if (realm != nullptr) query["realm"] = realm;
  return query;
}

// True only when Find answers 1. The function name is used only in the abort text.
bool FindWeb(int32_t accessType, const char* host, const char* realm, CredentialItem* item, const char* function) {
  Debug_CheckPointer(host);
  int32_t type = SearchType(accessType, function);
  CredentialStore store = CurrentStore();
  return store.vptr->Find(store.user, CredentialClass::kInternetPassword, WebQuery(type, host, realm), item) == 1;
}

// When the user name or the password is null, only the first matching item is removed. Otherwise
// every match is removed and one new item is stored under the server as its label.
bool SetWebOfType(int32_t type, const char* host, const char* realm, const char* userName, const char* password) {
  CredentialStore store = CurrentStore();
  CredentialAttributes query = WebQuery(type, host, realm);
  CredentialItem found;
  if (userName == nullptr || password == nullptr) {
    if (store.vptr->Find(store.user, CredentialClass::kInternetPassword, query, &found) != 1) return false;
    return store.vptr->Remove(store.user, CredentialClass::kInternetPassword, found.attributes);
  }
  // Every older item of the key goes first, so one item answers for it afterwards.
  while (store.vptr->Find(store.user, CredentialClass::kInternetPassword, query, &found) == 1)
    if (!store.vptr->Remove(store.user, CredentialClass::kInternetPassword, found.attributes)) break;
  // The stored item always carries a realm attribute, empty when none was given, so realm-less
  // queries still find it.
  CredentialAttributes attributes = WebQuery(type, host, nullptr);
  attributes["realm"] = realm != nullptr ? realm : "";
  attributes["account"] = userName;
  return store.vptr->Store(store.user, CredentialClass::kInternetPassword, attributes, attributes["server"].c_str(),
                           password);
}

// Clamps the length to INT32_MAX for the int32 parameter. It always returns true, so callers can
// return its result directly.
bool CopyOut(char* out, int32_t size, const std::string& text) {
  String_CopyLengthSafe(out, size, text.c_str(), static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)));
  return true;
}

}  // namespace

// A store with a null vptr restores the libsecret default. The previous store is returned so the
// caller can put it back.
CredentialStore Platform_SetCredentialStore(CredentialStore store) {
  std::lock_guard<std::mutex> hold(g_storeLock);
  CredentialStore previous = g_store;
  g_store = store.vptr != nullptr ? store : CredentialStore{&kLibsecretCredentialStoreVptr, nullptr};
  return previous;
}

// Items are matched by service alone, whatever their account. A negative Find means failure.
// Passing both names null removes the item, and that answers false when nothing was found.
bool Platform_SetCredential(const char* target, const char* userName, const char* password) {
  Debug_CheckPointer(target);
  CredentialStore store = CurrentStore();
  CredentialItem found;
  int32_t search = store.vptr->Find(store.user, CredentialClass::kGenericPassword, {{"service", target}}, &found);
  if (search < 0) return false;
  bool remove = userName == nullptr && password == nullptr;
  if (search == 0) {
    if (remove) return false;
    Debug_CheckPointer(userName);
    Debug_CheckPointer(password);
    return store.vptr->Store(store.user, CredentialClass::kGenericPassword, GenericAttributes(target, userName), target,
                             password);
  }
  if (remove) return store.vptr->Remove(store.user, CredentialClass::kGenericPassword, found.attributes);
  // Only the password is required here. A null user name becomes an empty account.
  Debug_CheckPointer(password);
  // The changed item is stored before the old one goes, so a failure never loses the credential.
  CredentialAttributes changed = GenericAttributes(target, userName);
  if (!store.vptr->Store(store.user, CredentialClass::kGenericPassword, changed, target, password)) return false;
  // When the attributes are unchanged, Store wrote the same key, so removing the old attributes
  // would delete the item just stored.
  if (changed != found.attributes) store.vptr->Remove(store.user, CredentialClass::kGenericPassword, found.attributes);
  return true;
}

bool Platform_GetCredential(const char* target, char* userName, int32_t userNameSize, char* password,
                            int32_t passwordSize) {
  Debug_CheckPointer(target);
  Debug_CheckPointer(userName);
  Debug_CheckPointer(password);
  // Nothing is written into a zero-sized buffer. Past this check both outputs start empty, so a
  // false result leaves them empty until the find succeeds.
  if (userNameSize <= 0 || passwordSize <= 0) return false;
  userName[0] = 0;
  password[0] = 0;
  CredentialStore store = CurrentStore();
  CredentialItem found;
  if (store.vptr->Find(store.user, CredentialClass::kGenericPassword, {{"service", target}}, &found) != 1) return false;
  CopyOut(password, passwordSize, found.secret);
  auto account = found.attributes.find("account");
  if (account == found.attributes.end()) return false;
  return CopyOut(userName, userNameSize, account->second);
}

bool Platform_SetWebCredential(int32_t accessType, const char* host, const char* realm, const char* userName,
                               const char* password) {
  Debug_CheckPointer(host);
  // Types 0 and 1 write both the plain and the secure protocol (2 and 3, or 4 and 5). The call
  // succeeds if either write does.
  if (accessType == 0 || accessType == 1) {
    int32_t first = accessType == 0 ? 2 : 4;
    bool plain = SetWebOfType(first, host, realm, userName, password);
    bool secure = SetWebOfType(first + 1, host, realm, userName, password);
    return plain || secure;
  }
  if (accessType < 2 || accessType > 5) InvalidType("Platform_SetWebCredential");
  return SetWebOfType(accessType, host, realm, userName, password);
}

bool Platform_GetWebCredential(int32_t accessType, const char* host, const char* realm, char* userName,
                               int32_t userNameSize, char* password, int32_t passwordSize) {
  Debug_CheckPointer(userName);
  Debug_CheckPointer(password);
  if (userNameSize <= 0 || passwordSize <= 0) return false;
  userName[0] = 0;
  password[0] = 0;
  CredentialItem found;
  // The host is checked inside FindWeb. A found item with no account still succeeds, with an empty
  // user name.
  if (!FindWeb(accessType, host, realm, &found, "Platform_FindWebCredential")) return false;
  auto account = found.attributes.find("account");
  CopyOut(userName, userNameSize, account != found.attributes.end() ? account->second : std::string());
  CopyOut(password, passwordSize, found.secret);
  return true;
}

// The item pointer is optional. On a miss it receives a default-constructed item.
bool Platform_FindWebCredential(int32_t accessType, const char* host, const char* realm, CredentialItem* item) {
  CredentialItem found;
  bool result = FindWeb(accessType, host, realm, &found, "Platform_FindWebCredential");
  if (item != nullptr) *item = result ? found : CredentialItem();
  return result;
}
