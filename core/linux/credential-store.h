// The keyring behind the platform's credentials: a small interface keyed like the keychain's item
// classes, the libsecret store the product uses, and an in-memory store for tests (no session bus
// there). Secrets only ever live in the keyring or in memory, never in a file of ours.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

enum class CredentialClass : int32_t {
  kGenericPassword,   // attributes: service, account
  kInternetPassword,  // attributes: protocol, server, port, realm, account
};

typedef std::map<std::string, std::string> CredentialAttributes;

// One item: its attributes and its secret; the secret is wiped when the record goes.
struct CredentialItem {
  CredentialAttributes attributes;
  std::string secret;
  CredentialItem() = default;
  CredentialItem(const CredentialItem&) = default;
  CredentialItem& operator=(const CredentialItem&) = default;
  ~CredentialItem();
  void Wipe();
};

struct CredentialStoreVptr {
  // The first item of the class whose attributes include every queried one: 1 found, 0 none,
  // -1 when the store could not be reached.
  int32_t (*Find)(void* user, CredentialClass itemClass, const CredentialAttributes& query, CredentialItem* item);
  // Adds an item, replacing one with exactly these attributes.
  bool (*Store)(void* user, CredentialClass itemClass, const CredentialAttributes& attributes, const char* label,
                std::string_view secret);
  // Removes every item that has all the given attributes; true when one went.
  bool (*Remove)(void* user, CredentialClass itemClass, const CredentialAttributes& attributes);
};

struct CredentialStore {
  const CredentialStoreVptr* vptr;
  void* user;
};

extern const CredentialStoreVptr kLibsecretCredentialStoreVptr;
extern const CredentialStoreVptr kMemoryCredentialStoreVptr;

// The store the Platform_*Credential operations use; null vptr restores libsecret. Returns the
// store held before.
CredentialStore Platform_SetCredentialStore(CredentialStore store);

// The in-memory store: user is a CredentialMemoryStore.
struct CredentialMemoryStore;
CredentialMemoryStore* CredentialMemoryStore_Create();
void CredentialMemoryStore_Delete(CredentialMemoryStore** store);
int32_t CredentialMemoryStore_Count(CredentialMemoryStore* store, CredentialClass itemClass);

// The search both web operations use: access types above 5 abort "Assertion failed (false)
// Platform_FindWebCredential: Invalid type parameter". item (may be null) receives the match.
bool Platform_FindWebCredential(int32_t accessType, const char* host, const char* realm, CredentialItem* item);
