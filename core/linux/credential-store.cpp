// Keyring stores for the platform's credentials: libsecret's Secret Service (one schema per item
// class) and an in-memory store with the same matching rules.
#include "core/linux/credential-store.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/core.h"

// OPENSSL_cleanse overwrites the secret's bytes before clear(), because clear() alone only resets
// the length and would leave the plaintext in the string's buffer; an empty secret has nothing to
// overwrite.
void CredentialItem::Wipe() {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Every CredentialItem wipes its secret when destroyed, including the copies made by MemoryFind
// and the temporary in MemoryStoreItem.
CredentialItem::~CredentialItem() { Wipe(); }

namespace {

// ---- libsecret --------------------------------------------------------------------------------

const SecretSchema kGenericSchema = {
    "com.tarnwell.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Port is declared as an integer attribute, but it reaches libsecret as text through ToTable, like
// every other attribute.
const SecretSchema kInternetSchema = {
    "com.tarnwell.InternetPassword",
    SECRET_SCHEMA_NONE,
    {
        {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
        {"realm", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Any class other than kGenericPassword gets the internet schema.
const SecretSchema* SchemaOf(CredentialClass itemClass) {
  return itemClass == CredentialClass::kGenericPassword ? &kGenericSchema : &kInternetSchema;
}

// The table borrows the texts of attributes, which outlive it.
GHashTable* ToTable(const CredentialAttributes& attributes) {
  // No destroy functions are given, so g_hash_table_unref frees only the table and never the
  // borrowed strings.
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [name, value] : attributes)
    g_hash_table_insert(table, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  return table;
}

void LogKeyringError(const char* operation, GError* error) {
  Log_Debug("Keyring %s failed (%s)", operation, error != nullptr ? error->message : "unknown");
  if (error != nullptr) g_error_free(error);
}

// Returns -1 when the service reports an error, 0 when nothing matches or the first match has no
// loaded secret, and 1 when item is filled. The search flags load secrets with the results and
// unlock locked items.
int32_t LibsecretFind(void*, CredentialClass itemClass, const CredentialAttributes& query, CredentialItem* item) {
  GHashTable* table = ToTable(query);
  GError* error = nullptr;
  GList* found = secret_service_search_sync(
      nullptr, SchemaOf(itemClass), table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK), nullptr, &error);
  g_hash_table_unref(table);
  if (error != nullptr) {
    LogKeyringError("search", error);
    return -1;
  }
  int32_t result = 0;
  if (found != nullptr) {
    // Only the first match is used; if it has no secret the result is 0, even when later matches
    // exist.
    SecretItem* first = SECRET_ITEM(found->data);
    SecretValue* value = secret_item_get_secret(first);
    if (value != nullptr) {
      // Attributes are cleared only once a secret is in hand, so a result of 0 leaves item
      // untouched.
      item->attributes.clear();
      GHashTable* attributes = secret_item_get_attributes(first);
      GHashTableIter iterator;
      gpointer name = nullptr;
      gpointer text = nullptr;
      g_hash_table_iter_init(&iterator, attributes);
      while (g_hash_table_iter_next(&iterator, &name, &text))
        item->attributes[static_cast<const char*>(name)] = static_cast<const char*>(text);
      g_hash_table_unref(attributes);
      // libsecret stores the schema name as the extra attribute "xdg:schema"; dropping it makes
      // the returned map hold only the attributes the caller stored.
      item->attributes.erase("xdg:schema");
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // The length is passed explicitly, so the secret is copied byte for byte rather than up to
      // the first zero.
      item->secret.assign(bytes, length);
      secret_value_unref(value);
      result = 1;
    }
  }
  // Frees the list and drops the reference on each found item, whatever the result.
  g_list_free_full(found, g_object_unref);
  return result;
}

bool LibsecretStore(void*, CredentialClass itemClass, const CredentialAttributes& attributes, const char* label,
                    std::string_view secret) {
  GHashTable* table = ToTable(attributes);
  // The copy supplies a NUL-terminated string, which string_view does not guarantee; it is
  // cleansed right after the call.
  std::string text(secret);
  GError* error = nullptr;
  // Goes to the default collection; the label is the item's display name.
  gboolean stored = secret_password_storev_sync(SchemaOf(itemClass), table, SECRET_COLLECTION_DEFAULT, label,
                                                text.c_str(), nullptr, &error);
  OPENSSL_cleanse(text.data(), text.size());
  g_hash_table_unref(table);
  if (error != nullptr) LogKeyringError("store", error);
  return stored != FALSE;
}

bool LibsecretRemove(void*, CredentialClass itemClass, const CredentialAttributes& attributes) {
  GHashTable* table = ToTable(attributes);
  GError* error = nullptr;
  // Clears every item of this schema whose attributes match.
  gboolean removed = secret_password_clearv_sync(SchemaOf(itemClass), table, nullptr, &error);
  g_hash_table_unref(table);
  if (error != nullptr) LogKeyringError("remove", error);
  return removed != FALSE;
}

// ---- Memory -----------------------------------------------------------------------------------

bool Includes(const CredentialAttributes& attributes, const CredentialAttributes& query) {
  // True when each query pair exists in attributes with an equal value; an empty query matches
  // every item. Example: {service:a, account:b} includes {service:a} but not {service:x}.
  return std::all_of(query.begin(), query.end(), [&attributes](const auto& pair) {
    auto found = attributes.find(pair.first);
    return found != attributes.end() && found->second == pair.second;
  });
}

}  // namespace

struct CredentialMemoryStore {
  std::mutex lock;
  std::vector<std::pair<CredentialClass, CredentialItem>> items;  // in the order they were added
};

namespace {

CredentialMemoryStore* MemoryStore(void* user) {
  Debug_CheckPointer(user);
  return static_cast<CredentialMemoryStore*>(user);
}

// Returns the first match in insertion order, copying its attributes and secret.
int32_t MemoryFind(void* user, CredentialClass itemClass, const CredentialAttributes& query, CredentialItem* item) {
  CredentialMemoryStore* store = MemoryStore(user);
  std::lock_guard<std::mutex> hold(store->lock);
  for (const auto& [storedClass, stored] : store->items) {
    if (storedClass != itemClass || !Includes(stored.attributes, query)) continue;
    *item = stored;
    return 1;
  }
  return 0;
}

bool MemoryStoreItem(void* user, CredentialClass itemClass, const CredentialAttributes& attributes, const char*,
                     std::string_view secret) {
  CredentialMemoryStore* store = MemoryStore(user);
  std::lock_guard<std::mutex> hold(store->lock);
  for (auto& [storedClass, stored] : store->items) {
    // Replacement needs an exactly equal attribute map, whereas Find and Remove match subsets.
    // Storing {service:a} next to {service:a, account:b} therefore adds a second item. The label
    // is ignored.
    if (storedClass != itemClass || stored.attributes != attributes) continue;
    // The old bytes are wiped first, because assign may reuse the buffer and a shorter new secret
    // would leave the tail behind.
    stored.Wipe();
    stored.secret.assign(secret);
    return true;
  }
  CredentialItem item;
  item.attributes = attributes;
  item.secret.assign(secret);
  // The vector gets its own copy; the local item wipes its copy when it goes out of scope.
  store->items.emplace_back(itemClass, item);
  return true;
}

bool MemoryRemove(void* user, CredentialClass itemClass, const CredentialAttributes& attributes) {
  CredentialMemoryStore* store = MemoryStore(user);
  std::lock_guard<std::mutex> hold(store->lock);
  size_t before = store->items.size();
  // Removes every item of the class whose attributes include the given set; an empty set removes
  // the whole class. Returns true if at least one item went.
  std::erase_if(store->items, [&](const auto& entry) {
    return entry.first == itemClass && Includes(entry.second.attributes, attributes);
  });
  return store->items.size() != before;
}

}  // namespace

// The libsecret functions ignore the user pointer; the memory table needs a store from
// CredentialMemoryStore_Create.
const CredentialStoreVptr kLibsecretCredentialStoreVptr = {
    .Find = LibsecretFind,
    .Store = LibsecretStore,
    .Remove = LibsecretRemove,
};

const CredentialStoreVptr kMemoryCredentialStoreVptr = {
    .Find = MemoryFind,
    .Store = MemoryStoreItem,
    .Remove = MemoryRemove,
};

CredentialMemoryStore* CredentialMemoryStore_Create() { return new CredentialMemoryStore(); }

// A null handle or an already-null store is a no-op. Deleting destroys the items, which wipes each
// secret, and then nulls the caller's pointer.
void CredentialMemoryStore_Delete(CredentialMemoryStore** store) {
  if (store == nullptr || *store == nullptr) return;
  delete *store;
  *store = nullptr;
}

int32_t CredentialMemoryStore_Count(CredentialMemoryStore* store, CredentialClass itemClass) {
  Debug_CheckPointer(store);
  std::lock_guard<std::mutex> hold(store->lock);
  return static_cast<int32_t>(std::count_if(store->items.begin(), store->items.end(),
                                            [itemClass](const auto& entry) { return entry.first == itemClass; }));
}
