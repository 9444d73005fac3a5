// The workflow application's configuration and trust half: the configuration with its defaults,
// applying a configuration document, the application macros, the certificate and key stores the
// configuration declares, JWS checks against named stores and the verified loading of interop
// libraries.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "crypto/thumbprintstore.h"
#include "engine/workflowapp-internal.h"
#include "web/analytics.h"
#include "web/url.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest-share.h"
#include "web/webrequestpool.h"

using workflowapp::Self;

namespace {

// Buffer sizes in bytes, terminator included: expanded paths, decoded setting and macro values, an
// expanded hostname list, and store names (the user agent buffer too).
constexpr int32_t kPathSize = 1024;
constexpr int32_t kValueSize = 4096;
constexpr int32_t kHostListSize = 8192;
constexpr int32_t kStoreNameSize = 320;

// The settings that name certificate stores, thumbprints or keys.
constexpr const char* kTrustKeys[] = {"keyStores", "thumbprintStores", "certificateStores"};

// ---- Defaults ------------------------------------------------------------------------------------

enum class DefaultKind { kText, kBoolean, kInt32, kInt64, kFloat64 };

// One default setting. Only the field its kind selects is read: text for kText, number for the
// boolean and integer kinds (nonzero is true), and real for kFloat64.
struct ConfigDefault {
  const char* path;
  DefaultKind kind;
  const char* text;
  int64_t number;
  double real;
};

// The progress weights were single-precision numbers: kept as their exact widened values.
constexpr ConfigDefault kConfigDefaults[] = {
    {"localStorage", DefaultKind::kText, "{userAppData}Tarnwell{pathSlash}", 0, 0},
    {"requiresElevated", DefaultKind::kBoolean, nullptr, 0, 0},
    {"alias.limitSize", DefaultKind::kInt64, nullptr, 0x2000000, 0},
    {"catalog.limitSize", DefaultKind::kInt64, nullptr, 0x2000000, 0},
    {"metafile.limitSize", DefaultKind::kInt64, nullptr, 0x2000000, 0},
    {"storage.requests", DefaultKind::kInt32, nullptr, 8, 0},
    {"storage.deltaFormat", DefaultKind::kText, "{sourceInfoHash}/{targetDigest}.tarndelta", 0, 0},
    {"storage.pieceFormat", DefaultKind::kText, "{targetInfoHash}/{targetDigest}.tarnpiece", 0, 0},
    {"storage.partialExtension", DefaultKind::kText, ".tarnpartial", 0, 0},
    {"storage.fileCompletes", DefaultKind::kInt32, nullptr, 10, 0},
    {"storage.lockDirectory", DefaultKind::kText, "{moduleDirectory}_lock{pathSlash}", 0, 0},
    {"storage.deltaCacheSize", DefaultKind::kInt64, nullptr, 0x2000000, 0},
    {"storage.skipTimestamp", DefaultKind::kBoolean, nullptr, 0, 0},
    {"storage.skipAttributes", DefaultKind::kBoolean, nullptr, 0, 0},
    {"storage.selfUpdate", DefaultKind::kBoolean, nullptr, 0, 0},
    {"storage.systemBuffer", DefaultKind::kBoolean, nullptr, 1, 0},
    {"repository.copyWeight", DefaultKind::kFloat64, nullptr, 0, static_cast<double>(0.8f)},
    {"repository.applyWeight", DefaultKind::kFloat64, nullptr, 0, static_cast<double>(0.12f)},
    {"repository.cleanWeight", DefaultKind::kFloat64, nullptr, 0, static_cast<double>(0.08f)},
    {"tls1.versionMin", DefaultKind::kText, "1.0", 0, 0},
    {"alias.webGetCacheMinAge", DefaultKind::kInt32, nullptr, 60, 0},
    {"workflow.webGetCacheMinAge", DefaultKind::kInt32, nullptr, 60, 0},
    {"webGetPool.maxHosts", DefaultKind::kInt32, nullptr, 5, 0},
    {"webGetPool.maxHostConnections", DefaultKind::kInt32, nullptr, 6, 0},
};

// Writes one default at its dotted path through the setter that matches its kind.
void SetDefault(void* config, const ConfigDefault& entry) {
  switch (entry.kind) {
    case DefaultKind::kText:
      Dictionary_SetStringByPath(config, entry.path, entry.text);
      break;
    case DefaultKind::kBoolean:
      Dictionary_SetBooleanByPath(config, entry.path, entry.number != 0);
      break;
    case DefaultKind::kInt32:
      Dictionary_SetInt32ByPath(config, entry.path, static_cast<int32_t>(entry.number));
      break;
    case DefaultKind::kInt64:
      Dictionary_SetInt64ByPath(config, entry.path, entry.number);
      break;
    case DefaultKind::kFloat64: {
      // Written as the shortest text that reads back exactly: the dictionary's own number text keeps
      // six digits, which would turn the widened single-precision weight back into its decimal.
      char text[64] = "";
      // The end pointer stops one byte short, so the zero-filled buffer keeps its terminator. For
      // 0.8f widened (0.800000011920928955078125) the shortest exact text is 0.800000011920929,
      // where six digits would give 0.8.
      std::to_chars(text, text + sizeof(text) - 1, entry.real);
      // The number is set first so the item exists with a number type; its buffer is then replaced
      // by the exact text made above.
      Dictionary_SetFloat64ByPath(config, entry.path, entry.real);
      void* holder = nullptr;
      void* item = nullptr;
      if (Dictionary_ItemFindByPath(config, entry.path, &holder, &item) && item != nullptr)
        Dictionary_ItemSetBuffer(holder, item, text, static_cast<int32_t>(strlen(text)));
      break;
    }
  }
}

// The text of a scalar item, whatever its type; false for containers and null.
bool ItemText(void* dictionary, void* item, std::string* text) {
  const char* bytes = nullptr;
  int32_t length = 0;
  if (Dictionary_ItemIsContainer(dictionary, item) || Dictionary_ItemIsNull(dictionary, item) ||
      !Dictionary_ItemGetBufferPtr(dictionary, item, &bytes, &length) || bytes == nullptr)
    return false;
  // The buffer is taken with its length, so the text need not be terminated, and numbers or
  // booleans come out as their stored text.
  text->assign(bytes, static_cast<size_t>(length));
  return true;
}

// ---- Value changes ---------------------------------------------------------------------------------

std::string ConfigSender(WorkflowAppStruct* self) {
  // The config dictionary's instance id is the sender of "Config"/"OptionChanged", so observers
  // added with it see only this configuration's changes.
  char id[kInstanceIdSize] = "";
  Dictionary_GetInstanceId(self->config, id, sizeof(id));
  return id;
}

// Runs on every value change of the config dictionary. It handles keyed scalar items only and
// passes over containers and nulls. It always answers true, so this callback never refuses a
// change.
bool OnConfigValueChanged(void* dictionary, void* item, void* user, const char*, const char*, int32_t) {
  auto* self = static_cast<WorkflowAppStruct*>(user);
  const char* key = nullptr;
  std::string value;
  if (!Dictionary_ItemGetKeyPtr(dictionary, item, &key) || key == nullptr || !ItemText(dictionary, item, &value))
    return true;
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetStringByKey(info, "key", key);
  Dictionary_SetStringByKey(info, "value", value.c_str());
  // Each change is fired as a dictionary with "key" and "value" and released right after. The
  // value is the raw item text, not decoded.
  NotificationCenter_Fire("Config", "OptionChanged", ConfigSender(self).c_str(), info);
  Dictionary_Release(&info);
  if (self->configVerbose) Log_Debug("Config Changed - ['%js' = '%js']", key, value.c_str());
  return true;
}

// The observer side, which hands a changed option to the loaded interop libraries. A notification
// with no info, or with either string missing, is ignored with true; otherwise the dispatch's
// answer is returned.
bool OnOptionChanged(void*, const char*, const char*, const char*, void* info) {
  const char* key = nullptr;
  const char* value = nullptr;
  if (info == nullptr || !Dictionary_GetStringPtrByKey(info, "key", &key) || key == nullptr ||
      !Dictionary_GetStringPtrByKey(info, "value", &value) || value == nullptr)
    return true;
  return Interop_DispatchSetOption(key, value);
}

// Adds or removes the OptionChanged observer. Both branches use the same sender, self and
// function, so a removal matches what was added.
void ObserveOptionChanged(WorkflowAppStruct* self, bool observe) {
  std::string sender = ConfigSender(self);
  if (observe) {
    NotificationCenter_AddInstanceObserver("Config", "OptionChanged", sender.c_str(), self, OnOptionChanged);
  } else {
    NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged", sender.c_str(), self, OnOptionChanged);
  }
}

// ---- Reading the document --------------------------------------------------------------------------

std::string DecodedText(void* dictionary, void* item, int32_t size) {
  // Decodes a string item into a buffer of size bytes, so a value longer than size minus one is
  // cut. A non-string item gives empty text.
  const char* text = nullptr;
  if (!Dictionary_ItemGetStringPtr(dictionary, item, &text) || text == nullptr) return "";
  // Zero-filled, so the decoded text stays terminated even if the decode writes nothing.
  std::vector<char> decoded(static_cast<size_t>(size), '\0');
  StringUtf8_DecodeString(text, decoded.data(), size);
  return decoded.data();
}

// A lookup that tolerates null: a null parent or a missing child gives null, so calls can chain as
// they do in ApplyWebGet.
void* ChildByPath(void* dictionary, const char* path) {
  void* child = nullptr;
  return dictionary != nullptr && Dictionary_GetDictionaryByPath(dictionary, path, &child) ? child : nullptr;
}

void* ListByKey(void* dictionary, const char* key) {
  void* child = nullptr;
  return dictionary != nullptr && Dictionary_GetListByKey(dictionary, key, &child) ? child : nullptr;
}

// The path macro of a directory setting: slashes normalised to one trailing slash unless empty.
void SetDirectoryMacro(WorkflowAppStruct* self, const char* path, const char* macro) {
  char directory[kPathSize] = "";
  // A missing setting leaves the macro untouched. An empty one sets the macro to empty text, with
  // no slash fixing.
  if (!Dictionary_GetStringByPath(self->config, path, directory, sizeof(directory))) return;
  if (directory[0] != 0) Path_FixSlash(directory, sizeof(directory), true);
  WorkflowApp_AddMacro(macro, directory);
}

// Every scalar member of "macros" becomes an application macro; members that are containers, nulls
// or have empty keys are skipped.
void ApplyMacros(void* config) {
  void* macros = ChildByPath(config, "macros");
  if (macros == nullptr) return;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(macros, &item); item != nullptr;
       Dictionary_ItemGetNext(macros, item, &item)) {
    const char* key = nullptr;
    if (!Dictionary_ItemGetKeyPtr(macros, item, &key) || key == nullptr || key[0] == 0 ||
        Dictionary_ItemIsContainer(macros, item) || Dictionary_ItemIsNull(macros, item))
      continue;
    // Only the part after the last dot names the macro: a member keyed "group.name" sets macro
    // "name", and one keyed "name" also sets "name".
    const char* dot = strrchr(key, '.');
    WorkflowApp_AddMacro(dot != nullptr ? dot + 1 : key, DecodedText(macros, item, kValueSize).c_str());
  }
}

// Each list entry is decoded and handed on as a comma list of hosts in its own right.
void ApplyHostnames(void* config) {
  void* list = ListByKey(config, "hostnameWhitelist");
  if (list == nullptr) return;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item))
    WorkflowApp_AddHostname(DecodedText(list, item, kValueSize).c_str());
}

// Each member of "keyStores" is a list of strings. Its joined length is asked first, then the
// joined text is read and added as a key store of that name.
void ApplyKeyStores(void* config) {
  void* stores = ChildByPath(config, "keyStores");
  if (stores == nullptr) return;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(stores, &item); item != nullptr;
       Dictionary_ItemGetNext(stores, item, &item)) {
    const char* name = nullptr;
    int32_t length = 0;
    if (!Dictionary_ItemGetKeyPtr(stores, item, &name) || name == nullptr ||
        !Dictionary_GetListStringLengthByKey(stores, name, &length))
      continue;
    // One byte more than the joined length, for the terminator.
    std::vector<char> joined(static_cast<size_t>(length) + 1, '\0');
    if (Dictionary_GetListStringByKey(stores, name, joined.data(), static_cast<int32_t>(joined.size())))
      WorkflowApp_KeyStoreAdd(name, joined.data());
  }
}

// Only dictionary members become stores, and they are added as not removable; any other member is
// skipped.
void ApplyThumbprintStores(void* config) {
  void* stores = ChildByPath(config, "thumbprintStores");
  if (stores == nullptr) return;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(stores, &item); item != nullptr;
       Dictionary_ItemGetNext(stores, item, &item)) {
    const char* name = nullptr;
    void* child = nullptr;
    if (Dictionary_ItemGetKeyPtr(stores, item, &name) && name != nullptr &&
        Dictionary_ItemCompareType(stores, item, kDictionaryTypeDictionary) &&
        Dictionary_ItemGetDictionaryHandle(stores, item, &child) && child != nullptr)
      WorkflowApp_CertStoreAdd(name, false, child);
  }
}

// Each of the four uses is replaced only when its list is present. An absent key keeps whatever
// stores that use already had.
void ApplyCertificateStores(void* config) {
  void* uses = ChildByPath(config, "certificateStores");
  if (uses == nullptr) return;
  if (void* names = ListByKey(uses, "app")) WorkflowApp_AppSetCertStores(names);
  if (void* names = ListByKey(uses, "interop")) WorkflowApp_InteropSetCertStores(names);
  if (void* names = ListByKey(uses, "webGet")) WorkflowApp_WebGetSetCertStores(names);
  if (void* names = ListByKey(uses, "dataStore")) WorkflowApp_DataStoreSetCertStores(names);
}

// The user agent and the redirect macros come from the merged configuration, so they are applied
// again on every load.
void ApplyWebGet(void* config, void* document) {
  void* webGet = ChildByPath(config, "webGet");
  char agent[kStoreNameSize] = "";
  if (webGet != nullptr && Dictionary_GetStringByKey(webGet, "userAgent", agent, sizeof(agent)))
    WebGet_SetUserAgent(agent);
  if (void* macros = ChildByPath(webGet, "macros")) WebGet_RedirectAddMacrosFromDictionary(macros);
  // Rules come from the given document only: those of earlier documents are in place already.
  if (void* redirect = ChildByPath(ChildByPath(document, "webGet"), "redirect"))
    WebGet_RedirectAddFromDictionary(redirect);
}

// Each pool limit is set only when the merged configuration holds it as a 32-bit integer.
void ApplyPool(void* config) {
  int32_t count = 0;
  if (Dictionary_GetInt32ByPath(config, "webGetPool.maxHosts", &count)) WebPool_SetMaxHostCount(count);
  if (Dictionary_GetInt32ByPath(config, "webGetPool.maxHostConnections", &count))
    WebPool_SetMaxHostConnectionCount(count);
}

void ApplyTls(void* config) {
  char version[32] = "";
  // An empty or missing version leaves the TLS minimum as it is.
  if (!Dictionary_GetStringByPath(config, "tls1.versionMin", version, sizeof(version)) || version[0] == 0) return;
  int32_t translated = TLS1_VersionTranslate(version);
  // A translation below 1 sets nothing.
  if (translated >= 1) TLS_VersionSetMin(translated);
}

// Gets the named store from the web cache and puts it in the kept slot, releasing whatever the
// slot held before.
void KeepCacheStore(void** kept, const char* name) {
  void* store = WebCache_AddStore(name);
  if (*kept != nullptr) WebCacheStore_Release(kept);
  *kept = store;
}

void ApplyCacheStores(WorkflowAppStruct* self) {
  int32_t minAge = 0;
  // The alias cache store is added only for a minimum age of at least one. With 0 or a missing
  // setting, any store kept earlier stays as it was.
  if (Dictionary_GetInt32ByPath(self->config, "alias.webGetCacheMinAge", &minAge) && minAge >= 1) {
    KeepCacheStore(&self->aliasCacheStore, "alias");
    WebCacheStore_SetMinAge(self->aliasCacheStore, minAge);
  }
  // The workflow store is always added. Its minimum age is applied for any value from zero up, so
  // 0 is accepted here but not for alias.
  KeepCacheStore(&self->workflowCacheStore, "workflow");
  if (Dictionary_GetInt32ByPath(self->config, "workflow.webGetCacheMinAge", &minAge) && minAge >= 0)
    WebCacheStore_SetMinAge(self->workflowCacheStore, minAge);
}

// A copy of the document without the trust settings, each one dropped logged.
void* WithoutTrustSettings(void* document) {
  // The copy is case-insensitive like the config, so a document key "KeyStores" is matched and
  // dropped too.
  void* copy = nullptr;
  Dictionary_Create(&copy);
  Dictionary_SetCaseSensitive(copy, false);
  Dictionary_Merge(copy, document, kDictionaryMergeOverwrite);
  for (const char* key : kTrustKeys) {
    // Loops so that every occurrence of the key is removed, with one warning each.
    while (Dictionary_ContainsKey(copy, key)) {
      Log_Warning("Ignoring %s of a configuration that did not authenticate", key);
      Dictionary_RemoveByKey(copy, key);
    }
  }
  return copy;
}

// ---- Store lists -------------------------------------------------------------------------------------

// A new list of the stores the list names, as an interface with one reference.
CertStoreInterfaceStruct* ListOfNamedStores(void* names) {
  // Each named store is added to a new list; entries that are not strings are skipped.
  void* list = nullptr;
  CertStoreList_Create(&list);
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(names, &item); item != nullptr; Dictionary_ItemGetNext(names, item, &item)) {
    const char* name = nullptr;
    if (!Dictionary_ItemGetStringPtr(names, item, &name) || name == nullptr) continue;
    CertStoreInterfaceStruct* store = Authenticate_CertStoreGet(name);
    CertStoreList_Add(list, store);
    Authenticate_CertStoreRelease(&store);
  }
  // The interface is taken before the list handle is released, and the caller owns that interface.
  CertStoreInterfaceStruct* interface = CertStoreList_GetInterfaceHandle(list);
  CertStoreList_Release(&list);
  return interface;
}

// The store already in the slot is released first. With null names, no new list is put in the
// slot.
void ReplaceStore(CertStoreInterfaceStruct** slot, void* names) {
  Authenticate_CertStoreRelease(slot);
  if (names != nullptr) *slot = ListOfNamedStores(names);
}

// The stores named in a comma list, each from the table with a reference (an empty store for an
// unknown name), or the "app" store for an empty list.
std::vector<CertStoreInterfaceStruct*> NamedStores(void* table, const char* storeNames) {
  std::vector<CertStoreInterfaceStruct*> stores;
  // Null or empty names fall back to the "app" store alone.
  if (storeNames == nullptr || storeNames[0] == 0) {
    stores.push_back(Authenticate_CertStoreGet("app"));
    return stores;
  }
  std::string names = storeNames;
  size_t start = 0;
  // Splits on commas without trimming: "a,b" gives "a" and "b", while "a," gives "a" and an empty
  // name, which finds no store.
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Names longer than 319 characters are cut to that length before the lookup.
    if (static_cast<int32_t>(name.size()) > kStoreNameSize - 1) name.resize(kStoreNameSize - 1);
    CertStoreInterfaceStruct* store = nullptr;
    // An unknown name is logged and stands in as an empty store, so the vector holds one entry per
    // name, in the order given.
    if (!CertStoreTable_GetInterfaceHandle(table, name.c_str(), &store) || store == nullptr) {
      Log_Error("Unable to find certificate store (%s)", name.c_str());
      void* empty = nullptr;
      CertStoreNull_Create(&empty);
      store = CertStoreNull_GetInterfaceHandle(empty);
      CertStoreNull_Release(&empty);
    }
    stores.push_back(store);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return stores;
}

// Releases every reference in the vector and then empties it.
void ReleaseStores(std::vector<CertStoreInterfaceStruct*>* stores) {
  for (CertStoreInterfaceStruct*& store : *stores) Authenticate_CertStoreRelease(&store);
  stores->clear();
}

// Verifies the signature against the store and loads its payload into a new dictionary (null when
// not wanted); the answer is the decode's.
bool DecodeJws(CertStoreInterfaceStruct* store, const char* signature, void** payload) {
  // The decoder fills a fresh root dictionary through a JSON reader bound to it.
  void* root = nullptr;
  Dictionary_Create(&root);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, root);
  // The signature's length comes from strlen, so it must be terminated text.
  bool verified = JWS_Decode(json, nullptr, store, signature, static_cast<int32_t>(strlen(signature)), true);
  JSON_Release(&json);
  // Only a verified decode hands the payload out, and the caller then owns the root; in every
  // other case the root is released here.
  if (verified && payload != nullptr) {
    *payload = root;
    return true;
  }
  Dictionary_Release(&root);
  return verified;
}

bool HasKey(CertStoreInterfaceStruct* store) {
  const uint8_t* key = nullptr;
  int32_t length = 0;
  return CertStoreInterface_GetKey(store, &key, &length) && key != nullptr && length > 0;
}

// Certificate trust is asked of the stores as one list (so one store's distrust holds for all). A
// list hands out no key bytes, so a keyed signature could never verify through it: a key store,
// which never distrusts, is also asked on its own.
bool DecodeJwsWithStores(const std::vector<CertStoreInterfaceStruct*>& stores, const char* signature,
                         void** payload) {
  // All the stores go into one temporary list, whose interface is used for the first try and then
  // released.
  void* list = nullptr;
  CertStoreList_Create(&list);
  for (CertStoreInterfaceStruct* store : stores) CertStoreList_Add(list, store);
  CertStoreInterfaceStruct* listStore = CertStoreList_GetInterfaceHandle(list);
  CertStoreList_Release(&list);
  bool verified = DecodeJws(listStore, signature, payload);
  CertStoreInterface_Release(&listStore);
  // Falls back to each store with key bytes in order and stops at the first that verifies. Stores
  // without a key are not tried again on their own.
  for (CertStoreInterfaceStruct* store : stores) {
    if (verified) break;
    if (HasKey(store)) verified = DecodeJws(store, signature, payload);
  }
  return verified;
}

// Takes the named stores from the given table (certificate or key stores), tries them, and
// releases every reference whatever the answer.
bool VerifyNamed(void* table, const char* signature, const char* storeNames, void** payload) {
  std::vector<CertStoreInterfaceStruct*> stores = NamedStores(table, storeNames);
  bool verified = DecodeJwsWithStores(stores, signature, payload);
  ReleaseStores(&stores);
  return verified;
}

// Builds a key store from its text form, or returns null when the text does not decode. The
// creation handle is released once the interface is taken.
CertStoreInterfaceStruct* KeyStoreFromText(const char* keyText) {
  void* store = nullptr;
  CertStoreKey_Create(&store);
  CertStoreInterfaceStruct* interface = nullptr;
  if (CertStoreKey_Decode(store, keyText)) interface = CertStoreKey_GetInterfaceHandle(store);
  CertStoreKey_Release(&store);
  return interface;
}

// ---- Interop loads ------------------------------------------------------------------------------------

bool OnInteropChecked(void*, void* user, bool authenticated) {
  // Completes the signature check of one interop load. It is also called directly, with false,
  // when the check could not start.
  auto* load = static_cast<WorkflowAppInteropLoad*>(user);
  bool loaded = false;
  if (authenticated) {
    // The library is loaded through the descriptor that was checked, not by opening the path
    // again.
    loaded = Interop_LoadLibraryDescriptor(load->path.c_str(), load->descriptor) != nullptr;
  } else {
    Log_Error("Interop library did not authenticate (%s)", load->path.c_str());
  }
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetBooleanByKey(info, "successful", loaded);
  Dictionary_SetStringByKey(info, "name", load->name.c_str());
  Dictionary_SetStringByKey(info, "path", load->path.c_str());
  WorkflowAppStruct* self = workflowapp::Instance();
  // "Interop"/"Load" is fired whether or not the load succeeded, carrying successful, name and
  // path. With no application instance the sender is null.
  NotificationCenter_Fire("Interop", "Load", self != nullptr ? self->header.InstanceId : nullptr, info);
  Dictionary_Release(&info);
  // The descriptor is closed and set to -1 so the destructor does not close it again. The finished
  // flag lets ProcessInteropLoads erase the load on a later pass.
  if (load->descriptor >= 0) close(load->descriptor);
  load->descriptor = -1;
  load->finished = true;
  return true;
}

}  // namespace

// Ends a load whether or not its check completed. When the async table exists, a check still held
// is deleted through it, and a descriptor still open is closed.
WorkflowAppInteropLoad::~WorkflowAppInteropLoad() {
  const AuthenticateAsyncInterface* table = Authenticate_GetAsyncInterface();
  if (check != nullptr && table != nullptr) table->Delete(&check);
  if (descriptor >= 0) close(descriptor);
  tag = 0;
}

namespace workflowapp {

// Defaults are written before the value-change callback is installed, so they fire no
// OptionChanged notifications; only later merges and sets do.
bool ConfigCreate(WorkflowAppStruct* self) {
  Dictionary_Create(&self->config);
  Dictionary_SetCaseSensitive(self->config, false);
  for (const ConfigDefault& entry : kConfigDefaults) SetDefault(self->config, entry);
  Dictionary_SetItemValueChangeCallback(self->config, self, OnConfigValueChanged);
  // Macro names match regardless of case, and duplicates are refused, so "Name" and "name" are one
  // macro.
  Dictionary_Create(&self->macros);
  Dictionary_SetCaseSensitive(self->macros, false);
  Dictionary_SetAllowDuplicates(self->macros, false);
  Interop_SetConfigHandle(self->config);
  return true;
}

// Undoes ConfigCreate. The observer is removed first because its sender id is read from the
// config, which must still exist at that point.
bool ConfigRemove(WorkflowAppStruct* self) {
  ObserveOptionChanged(self, false);
  Interop_SetConfigHandle(nullptr);
  Dictionary_SetItemValueChangeCallback(self->macros, nullptr, nullptr);
  Dictionary_Release(&self->macros);
  Dictionary_SetItemValueChangeCallback(self->config, nullptr, nullptr);
  Dictionary_Release(&self->config);
  return true;
}

// Advances each pending check one step. When it reaches a finished load it erases it and returns
// at once, so at most one load is removed per call.
bool ProcessInteropLoads(WorkflowAppStruct* self) {
  const AuthenticateAsyncInterface* table = Authenticate_GetAsyncInterface();
  for (auto load = self->interopLoads.begin(); load != self->interopLoads.end(); ++load) {
    if ((*load)->finished) {
      // Erasing destroys the load, and its destructor deletes the check. Returning right away
      // keeps the loop off the erased iterator.
      self->interopLoads.erase(load);
      return true;
    }
    if (table != nullptr && (*load)->check != nullptr) table->Process((*load)->check);
  }
  return true;
}

bool FreeInteropLoads(WorkflowAppStruct* self) {
  // Clearing destroys every load, pending or finished, through its destructor.
  self->interopLoads.clear();
  return true;
}

}  // namespace workflowapp

// ---- Configuration ---------------------------------------------------------------------------------------

bool WorkflowApp_GetConfigHandle(void** config) {
  Debug_CheckPointer(config);
  *config = Self()->config;
  return true;
}

// Returns false only when there is no instance or no configuration. A missing setting, or one that
// is a container, copies the default (empty text for null) and still returns true.
bool WorkflowApp_GetConfig(const char* path, const char* defaultValue, char* buffer, int32_t capacity) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  WorkflowAppStruct* self = workflowapp::Instance();
  if (self == nullptr || self->config == nullptr) return false;
  void* holder = nullptr;
  void* item = nullptr;
  std::string text;
  if (Dictionary_ItemFindByPath(self->config, path, &holder, &item) && item != nullptr &&
      ItemText(holder, item, &text)) {
    // The stored text is decoded into the buffer and cut to capacity.
    StringUtf8_DecodeString(text.c_str(), buffer, capacity);
  } else if (capacity > 0) {
    String_CopyLength(buffer, defaultValue != nullptr ? defaultValue : "", capacity);
  }
  return true;
}

// The value starts at the default, so it stays there when there is no instance. The setting's
// text, empty when missing, is decoded with that same default.
bool WorkflowApp_GetConfigBoolean(const char* path, bool defaultValue, bool* value) {
  Debug_CheckPointer(value);
  *value = defaultValue;
  char text[64] = "";
  if (!WorkflowApp_GetConfig(path, "", text, sizeof(text))) return false;
  String_DecodeBoolean(text, value, defaultValue);
  return true;
}

bool WorkflowApp_LoadConfigFromFile(const char* path) {
  Debug_CheckPointer(path);
  char expanded[kPathSize] = "";
  // The path is expanded with the application macros first.
  WorkflowApp_ExpandString(path, expanded, sizeof(expanded));
  void* root = nullptr;
  Dictionary_Create(&root);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, root);
  // The file is opened only to learn whether it can be read; the reader then loads it by path.
  int descriptor = open(expanded, O_RDONLY | O_CLOEXEC);
  bool opened = descriptor >= 0;
  if (opened) close(descriptor);
  bool loaded = opened && JSON_LoadFile(json, expanded);
  JSON_Release(&json);
  void* document = nullptr;
  // Whenever the file opened, the document under the root wrapper is applied as unauthenticated,
  // so its trust settings are dropped while authentication is enabled.
  if (opened && Dictionary_SkipRoot(root, &document) && document != nullptr)
    WorkflowApp_LoadConfigFromDictionary(document, false);
  Dictionary_Release(&root);
  // True only when the file opened and the reader loaded it.
  return opened && loaded;
}

// Merges a document into the configuration and reapplies every derived setting. If the document
// did not authenticate and authentication is enabled, a copy without keyStores, thumbprintStores
// and certificateStores is merged instead.
bool WorkflowApp_LoadConfigFromDictionary(void* dictionary, bool authenticated) {
  Debug_CheckPointer(dictionary);
  WorkflowAppStruct* self = Self();
  void* document = dictionary;
  void* filtered = nullptr;
  if (!authenticated && Authenticate_Enabled()) document = filtered = WithoutTrustSettings(dictionary);

  // The observer is off during the merge, so merged values still reach other OptionChanged
  // listeners but are not dispatched to interop libraries here. Removing it before adding also
  // keeps one registration across repeated loads.
  ObserveOptionChanged(self, false);
  Dictionary_Merge(self->config, document, kDictionaryMergeOverwrite);
  ObserveOptionChanged(self, true);

  // Derived settings are read back from the merged configuration, so values from earlier loads
  // stay in force. #localStorage is set before analytics reads its settings.
  ApplyMacros(self->config);
  SetDirectoryMacro(self, "localStorage", "#localStorage");
  Analytics_LoadConfigFromDictionary(self->config);
  SetDirectoryMacro(self, "storage.lockDirectory", "#lockDirectory");
  ApplyHostnames(self->config);
  ApplyKeyStores(self->config);
  ApplyThumbprintStores(self->config);
  ApplyCertificateStores(self->config);
  // Redirect rules come from the document just merged (the filtered copy when unauthenticated), so
  // each load adds only its own rules.
  ApplyWebGet(self->config, document);
  ApplyPool(self->config);
  ApplyTls(self->config);
  ApplyCacheStores(self);
  // Only the filtered copy is released; the caller keeps ownership of the dictionary it passed in.
  if (filtered != nullptr) Dictionary_Release(&filtered);
  return true;
}

// Verifies the signature against the named certificate stores ("app" when none are named). The
// payload is applied as authenticated, so any trust settings in it are kept.
bool WorkflowApp_LoadConfigFromJws(const char* signature, const char* storeNames) {
  Debug_CheckPointer(signature);
  void* root = nullptr;
  if (!VerifyNamed(Authenticate_GetCertStoreTableHandle(), signature, storeNames, &root)) {
    Log_Error("Configuration signature did not verify");
    return false;
  }
  void* document = nullptr;
  // The payload root is released whether or not its document applied.
  bool applied = Dictionary_SkipRoot(root, &document) && document != nullptr &&
                 WorkflowApp_LoadConfigFromDictionary(document, true);
  Dictionary_Release(&root);
  return applied;
}

// ---- Macros and expansion ---------------------------------------------------------------------------------

bool WorkflowApp_AddMacro(const char* name, const char* value) {
  // A null value is stored as empty text.
  Debug_CheckPointer(name);
  WorkflowAppStruct* self = Self();
  Dictionary_SetStringByKey(self->macros, name, value != nullptr ? value : "");
  return true;
}

bool WorkflowApp_GetMacroDictionaryHandle(void** macros) {
  Debug_CheckPointer(macros);
  WorkflowAppStruct* self = workflowapp::Instance();
  *macros = self != nullptr ? self->macros : nullptr;
  return true;
}

bool WorkflowApp_ExpandString(const char* text, char* buffer, int32_t capacity) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(buffer);
  // Copying is skipped when expanding in place; otherwise the text is cut to capacity before
  // expansion.
  if (text != buffer) String_CopyLength(buffer, text, capacity);
  return String_Expand(buffer, capacity, nullptr, WorkflowApp_ExpandKey);
}

bool WorkflowApp_ExpandDictionary(void* dictionary) {
  return String_ExpandDictionary(dictionary, nullptr, WorkflowApp_ExpandKey);
}

// Answers AppVersion even with no instance and RestartArguments from the instance. Any other name
// is looked up in the case-insensitive macros, and an unknown name answers false.
bool WorkflowApp_ExpandKey(void*, const char* name, const char*, char* buffer, int32_t capacity) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  if (String_CompareWithoutCase(name, "AppVersion")) {
    String_CopyLength(buffer, kWorkflowAppVersion, capacity);
    return true;
  }
  WorkflowAppStruct* self = workflowapp::Instance();
  if (self == nullptr) return false;
  if (String_CompareWithoutCase(name, "RestartArguments")) {
    String_CopyLength(buffer, self->restartArguments.c_str(), capacity);
    return true;
  }
  const char* value = nullptr;
  if (!Dictionary_GetStringPtrByKey(self->macros, name, &value) || value == nullptr) return false;
  String_CopyLength(buffer, value, capacity);
  return true;
}

bool WorkflowApp_AddHostname(const char* list) {
  Debug_CheckPointer(list);
  // Expanded into 8192 bytes, so a longer result is cut.
  std::vector<char> expanded(kHostListSize, '\0');
  WorkflowApp_ExpandString(list, expanded.data(), kHostListSize);
  std::string text = expanded.data();
  size_t start = 0;
  // Splits on commas: "a,,b" tries "a" and "b" and skips the empty middle entry. A member is
  // whitelisted only when its parsed host is non-empty.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string member = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char host[256] = "";
    if (!member.empty() && URL_ParseHostWithoutPort(member.c_str(), host, sizeof(host)) && host[0] != 0)
      WebGet_WhitelistAdd(host);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// ---- Stores -------------------------------------------------------------------------------------------------

bool WorkflowApp_KeyStoreAdd(const char* name, const char* keyText) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(keyText);
  // Key text that does not decode adds nothing and answers false.
  CertStoreInterfaceStruct* store = KeyStoreFromText(keyText);
  if (store == nullptr) return false;
  // Key stores from the configuration enter the key store table as removable.
  CertStoreTable_Add(Authenticate_GetKeyStoreTableHandle(), name, true, store);
  CertStoreInterface_Release(&store);
  return true;
}

// Builds a thumbprint store from the dictionary and adds it to the certificate store table only
// when the dictionary was taken as trusted; the answer says which happened.
bool WorkflowApp_CertStoreAdd(const char* name, bool removable, void* dictionary) {
  Debug_CheckPointer(name);
  core::CertStoreThumbprint* thumbprints = nullptr;
  CertStoreThumbprint_Create(&thumbprints);
  bool trusted = CertStoreThumbprint_TrustDictionary(thumbprints, dictionary);
  if (trusted) {
    CertStoreInterfaceStruct* store = CertStoreThumbprint_GetInterfaceHandle(thumbprints);
    CertStoreTable_Add(Authenticate_GetCertStoreTableHandle(), name, removable, store);
    CertStoreInterface_Release(&store);
  }
  CertStoreThumbprint_Release(&thumbprints);
  return trusted;
}

bool WorkflowApp_KeyStoreRemove(const char* name) {
  return CertStoreTable_Remove(Authenticate_GetKeyStoreTableHandle(), name);
}

bool WorkflowApp_CertStoreRemove(const char* name) {
  return CertStoreTable_Remove(Authenticate_GetCertStoreTableHandle(), name);
}

bool WorkflowApp_AppSetCertStores(void* names) {
  // Rebuilds the shared app store list from the names; null names leave it as it is.
  if (names == nullptr) return true;
  void* list = Authenticate_GetCertStoreAppListHandle();
  // The list is emptied first, so the new names replace the old ones rather than adding to them.
  CertStoreList_Reset(list);
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(names, &item); item != nullptr; Dictionary_ItemGetNext(names, item, &item)) {
    const char* name = nullptr;
    if (!Dictionary_ItemGetStringPtr(names, item, &name) || name == nullptr) continue;
    CertStoreInterfaceStruct* store = Authenticate_CertStoreGet(name);
    CertStoreList_Add(list, store);
    Authenticate_CertStoreRelease(&store);
  }
  return true;
}

bool WorkflowApp_InteropSetCertStores(void* names) {
  ReplaceStore(&Self()->interopStore, names);
  return true;
}

bool WorkflowApp_DataStoreSetCertStores(void* names) {
  ReplaceStore(&Self()->dataStoreStore, names);
  return true;
}

bool WorkflowApp_WebGetSetCertStores(void* names) {
  // With no names, web requests get the "null" store rather than keeping the previous default.
  CertStoreInterfaceStruct* store = names != nullptr ? ListOfNamedStores(names) : Authenticate_CertStoreGet("null");
  // The answer is whether the default was taken; the local reference is released either way.
  bool set = WebGet_CertStoreSetDefaultHandle(store);
  Authenticate_CertStoreRelease(&store);
  return set;
}

// Each call adds a reference, which the caller gives back through
// WorkflowApp_InteropReleaseCertStore.
CertStoreInterfaceStruct* WorkflowApp_InteropGetCertStore() { return CertStoreInterface_AddRef(Self()->interopStore); }

CertStoreInterfaceStruct* WorkflowApp_DataStoreGetCertStore() {
  return CertStoreInterface_AddRef(Self()->dataStoreStore);
}

bool WorkflowApp_InteropReleaseCertStore(CertStoreInterfaceStruct** store) { return Authenticate_CertStoreRelease(store); }

bool WorkflowApp_DataStoreReleaseCertStore(CertStoreInterfaceStruct** store) {
  return Authenticate_CertStoreRelease(store);
}

bool WorkflowApp_JwsVerifyCertStore(const char* signature, const char* storeNames) {
  Debug_CheckPointer(signature);
  // Checks only, keeping no payload; an empty name list means the "app" store.
  return VerifyNamed(Authenticate_GetCertStoreTableHandle(), signature, storeNames, nullptr);
}

bool WorkflowApp_JwsVerifyKeyStore(const char* signature, const char* storeNames) {
  Debug_CheckPointer(signature);
  return VerifyNamed(Authenticate_GetKeyStoreTableHandle(), signature, storeNames, nullptr);
}

// Verifies against one key given as text. Text that does not decode answers false before any
// check.
bool WorkflowApp_JwsVerifyKey(const char* signature, const char* keyText) {
  Debug_CheckPointer(signature);
  Debug_CheckPointer(keyText);
  std::vector<CertStoreInterfaceStruct*> stores;
  if (CertStoreInterfaceStruct* key = KeyStoreFromText(keyText)) stores.push_back(key);
  if (stores.empty()) return false;
  bool verified = DecodeJwsWithStores(stores, signature, nullptr);
  ReleaseStores(&stores);
  return verified;
}

// ---- Interop libraries -------------------------------------------------------------------------------------

bool WorkflowApp_LoadInterop(const char* name, const char* path) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(path);
  WorkflowAppStruct* self = Self();
  char version[120] = "";
  // The file version is read by path, only for the log line.
  Executable_GetFileVersion(path, version, sizeof(version));
  Log_Info("Loading interop library (%s) (v%s)", path, version);

  auto load = std::make_unique<WorkflowAppInteropLoad>();
  // The name and path are cut to 119 and 1023 characters.
  load->name = std::string(name).substr(0, 119);
  load->path = std::string(path).substr(0, 1023);
  const AuthenticateAsyncInterface* table = Authenticate_GetAsyncInterface();
  // One descriptor from the check to the load: a file put at the path after the check is never
  // the one loaded.
  load->descriptor = open(load->path.c_str(), O_RDONLY | O_CLOEXEC);
  // Without a check table or an open descriptor, the load fails at once. OnInteropChecked still
  // fires an unsuccessful "Interop"/"Load", and the load is destroyed on return.
  if (table == nullptr || load->descriptor < 0) {
    Log_Error(table == nullptr ? "Unable to check interop library (%s): no signature check installed"
                               : "Unable to open interop library (%s)",
              load->path.c_str());
    OnInteropChecked(nullptr, load.get(), false);
    return false;
  }
  table->Create(&load->check);
  table->SetSourcePath(load->check, load->path.c_str());
  // The check reads the same descriptor the load will use, and reports to OnInteropChecked with
  // the load as its user.
  table->SetSourceDescriptor(load->check, load->descriptor);
  table->SetCompleteCallback(load->check, load.get(), OnInteropChecked);
  // The interop stores, set from certificateStores.interop, decide whether the library
  // authenticates.
  table->SetCertStoreHandle(load->check, self->interopStore);
  // The list owns the load before Start runs, so a completion that comes during Start still has a
  // live load. Its address stays fixed because the list holds it by unique pointer.
  WorkflowAppInteropLoad* started = load.get();
  self->interopLoads.push_back(std::move(load));
  table->Start(started->check);
  return true;
}

bool WorkflowApp_UnloadInterop(const char* name, const char* path) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(path);
  // Frees the library by its path. The call always answers true; success travels in the
  // "Interop"/"Unload" notification.
  bool freed = Interop_FreeLibraryByName(path);
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetBooleanByKey(info, "successful", freed);
  Dictionary_SetStringByKey(info, "name", name);
  Dictionary_SetStringByKey(info, "path", path);
  NotificationCenter_Fire("Interop", "Unload", Self()->header.InstanceId, info);
  Dictionary_Release(&info);
  return true;
}
