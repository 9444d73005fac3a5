// The catalog document: its fetch parses the JSON on the IO worker, where the build lets the owner
// edit the document, trims the release's configuration to what a release may set, and requires
// "id" and "metafile"; the owner's thread reads the members once the load has succeeded.
#include "base/catalog.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "web/asynchttp.h"
#include "web/webget.h"

namespace {

// The object behind a catalog handle, one fetch plus flags. delta starts true, so the first URL
// built tries the delta form; Catalog_Reset sets it back to true.
struct CatalogStruct {
  ClassHeader header;
  ClassPrint print;
  void* fetch = nullptr;
  std::atomic<bool> delta{true};
  std::atomic<bool> skipped{false};
  // Called on the IO worker with the parsed dictionary before any filtering, so whatever the owner
  // adds still passes through the config filter.
  CallbackBase buildCallback{};
  CallbackBase errorCallback{};
};

// Checks that the handle carries kCatalogTag before treating it as a CatalogStruct.
CatalogStruct* Self(void* handle) {
  return Class_CheckTagAs<CatalogStruct>(handle, kCatalogTag, __FILE__, __LINE__);
}

// Mux entries may nest; deeper than this a document is not a sensible release.
constexpr int32_t kMaxRemoteDepth = 8;

bool IsStringItem(void* dictionary, void* item) {
  return Dictionary_ItemCompareType(dictionary, item, kDictionaryTypeString);
}

// Keyless items, such as list entries, yield "", so comparisons and log lines never receive a null
// key.
const char* KeyOf(void* dictionary, void* item) {
  const char* key = nullptr;
  Dictionary_ItemGetKeyPtr(dictionary, item, &key);
  return key != nullptr ? key : "";
}

// Dropped items go out as WARNING lines: on the debug log, and on the object's log chain so its
// owner (the repository) sees them among its own lines.
void Drop(void* catalog, const char* where, const char* key, int32_t* removed) {
  // Each drop is logged twice and counted in removed. With a null catalog, only the debug log line
  // is written.
  Log_Warning("Catalog config %s%s ignored", where, key);
  if (catalog != nullptr) Catalog_Log(catalog, "WARNING: Catalog config %s%s ignored", where, key);
  *removed += 1;
}

// Walks the items of a dictionary or list and removes each that keep(item) refuses.
template <typename Keep>
void RemoveUnless(void* dictionary, Keep keep) {
  // The next item is fetched before keep runs, so removing the current item does not break the
  // walk.
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;) {
    void* next = nullptr;
    bool hasNext = Dictionary_ItemGetNext(dictionary, item, &next);
    if (!keep(item)) Dictionary_Remove(dictionary, &item);
    item = next;
    more = hasNext;
  }
}

// Plain decimal integers within [minimum, maximum] only. The text itself is checked, since the
// repository reads the number from it: "3e2" or "300e-1" would read differently there.
bool IsIntegerWithin(void* dictionary, void* item, int64_t minimum, int64_t maximum) {
  // Only number items count, and their source text must be bare digits with an optional leading
  // "-". So "300" within 1..max passes, "3.0" and "3e2" fail on the non-digit, and "-5" reads as
  // -5 and fails a minimum of 1.
  if (!Dictionary_ItemCompareType(dictionary, item, kDictionaryTypeFloat64) &&
      !Dictionary_ItemCompareType(dictionary, item, kDictionaryTypeInt64)) {
    return false;
  }
  const char* text = nullptr;
  int32_t length = 0;
  if (!Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length) || text == nullptr) return false;
  std::string_view digits(text, static_cast<size_t>(length));
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // With at most 18 digits the value stays below 10^18, so the accumulation cannot overflow int64.
  if (digits.empty() || digits.size() > 18) return false;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  return value >= minimum && value <= maximum;
}

// Declared ahead because mux entries recurse back into list filtering.
bool FilterRemoteList(void* catalog, void* list, int32_t depth, int32_t* removed);

// The back end a remote entry would get, by the storage engine's rule: "file" and "filePiece"
// read local folders; "mux" groups further entries; every other word is an HTTP back end.
enum class RemoteKind { kLocalFolder, kMux, kHttp };

// A missing or non-string "type" counts as HTTP. The type words are compared without case, so
// "FILE" is a local folder.
RemoteKind KindOf(void* entry) {
  const char* type = nullptr;
  if (!Dictionary_GetStringPtrByKey(entry, "type", &type) || type == nullptr) return RemoteKind::kHttp;
  if (String_CompareWithoutCase(type, "file") || String_CompareWithoutCase(type, "filePiece")) {
    return RemoteKind::kLocalFolder;
  }
  if (String_CompareWithoutCase(type, "mux")) return RemoteKind::kMux;
  return RemoteKind::kHttp;
}

// One remote entry, filtered in place; false when the whole entry must go.
bool FilterRemoteEntry(void* catalog, void* entry, int32_t depth, int32_t* removed) {
  // Local-folder entries, and entries nested deeper than kMaxRemoteDepth, are refused whole. The
  // caller then removes them.
  RemoteKind kind = KindOf(entry);
  if (kind == RemoteKind::kLocalFolder || depth > kMaxRemoteDepth) return false;
  static constexpr std::string_view kHttpKeys[] = {"type", "flags", "url", "baseUrl", "pieceFormat", "deltaFormat"};
  RemoveUnless(entry, [&](void* item) {
    std::string_view key = KeyOf(entry, item);
    bool keep = false;
    // A mux keeps only a string "type" and a "storages" list. That list is filtered one level
    // deeper, and the mux stays even if the list ends up empty, because FilterRemoteList returns
    // true.
    if (kind == RemoteKind::kMux) {
      if (key == "type") keep = IsStringItem(entry, item);
      if (key == "storages" && Dictionary_ItemCompareType(entry, item, kDictionaryTypeList)) {
        void* list = nullptr;
        Dictionary_ItemGetDictionaryHandle(entry, item, &list);
        keep = FilterRemoteList(catalog, list, depth + 1, removed);
      }
    } else {
      // HTTP entries keep only the listed keys. Each kept key except "flags" must also hold a
      // string, so {"url":5} loses its url.
      for (std::string_view allowed : kHttpKeys) keep = keep || key == allowed;
      // The flags word may be a number or a list of words, as the storage reads it.
      if (keep && key != "flags") keep = IsStringItem(entry, item);
    }
    // Each refused key of an entry is logged as "remote.<key>".
    if (!keep) Drop(catalog, "remote.", KeyOf(entry, item), removed);
    return keep;
  });
  return true;
}

// Removes any list item that is not an object, or whose entry FilterRemoteEntry refuses. The drop
// names the entry's type, or "" when it has no string type. It always answers true, so the list
// itself is kept.
bool FilterRemoteList(void* catalog, void* list, int32_t depth, int32_t* removed) {
  RemoveUnless(list, [&](void* item) {
    void* entry = nullptr;
    bool keep = Dictionary_ItemCompareType(list, item, kDictionaryTypeDictionary) &&
                Dictionary_ItemGetDictionaryHandle(list, item, &entry) &&
                FilterRemoteEntry(catalog, entry, depth, removed);
    if (!keep) {
      const char* type = nullptr;
      if (entry == nullptr || !Dictionary_GetStringPtrByKey(entry, "type", &type) || type == nullptr) type = "";
      Drop(catalog, "remote entry of type ", type, removed);
    }
    return keep;
  });
  return true;
}

// "remote" may be a list of entries or a single entry, both at depth 1. Any other type is refused,
// and the caller drops the whole member.
bool KeepRemote(void* catalog, void* config, void* item, int32_t* removed) {
  void* child = nullptr;
  if (Dictionary_ItemCompareType(config, item, kDictionaryTypeList)) {
    Dictionary_ItemGetDictionaryHandle(config, item, &child);
    return FilterRemoteList(catalog, child, 1, removed);
  }
  if (!Dictionary_ItemCompareType(config, item, kDictionaryTypeDictionary)) return false;
  Dictionary_ItemGetDictionaryHandle(config, item, &child);
  return FilterRemoteEntry(catalog, child, 1, removed);
}

// An allow-list of top-level config keys with their accepted types and ranges. "requests": 0 is
// refused because its minimum is 1, while "deltaCacheSize": 0 is kept.
bool KeepTopLevel(void* catalog, void* config, void* item, int32_t* removed) {
  std::string_view key = KeyOf(config, item);
  if (key == "remote") return KeepRemote(catalog, config, item, removed);
  if (key == "mask") return IsStringItem(config, item);
  if (key == "autoMask") return Dictionary_ItemCompareType(config, item, kDictionaryTypeBoolean);
  if (key == "requests") return IsIntegerWithin(config, item, 1, kCatalogMaxRequests);
  if (key == "fileCompletes") return IsIntegerWithin(config, item, 1, kCatalogMaxFileCompletes);
  if (key == "deltaCacheSize") return IsIntegerWithin(config, item, 0, kCatalogMaxDeltaCacheSize);
  return false;
}

void RunBuildCallback(CatalogStruct* self, void* dictionary) {
  void* user = nullptr;
  CatalogBuildCallback function = nullptr;
  if (CallbackBase_Get(&self->buildCallback, &user, &function) && function != nullptr) function(self, user, dictionary);
}

// Runs on the IO worker. The order is: the owner's build callback first, then every "config"
// member is filtered or removed, then "id" and "metafile" must both be strings. With "id" but no
// "metafile" it logs "Catalog missing metafile"; with neither it names "id". Either way the load
// fails as invalid content.
void WorkerBuild(void* fetch, void* user, int32_t* errorCode, int32_t* extendedCode) {
  CatalogStruct* self = Self(user);
  void* parsed = AsyncHTTP_GetDictionaryHandle(fetch);
  RunBuildCallback(self, parsed);
  void* document = nullptr;
  Dictionary_SkipRoot(parsed, &document);
  // Every "config" member, should the document repeat it, so that none escapes the filter.
  int32_t removed = 0;
  RemoveUnless(document, [&](void* item) {
    if (std::string_view(KeyOf(document, item)) != "config") return true;
    void* config = nullptr;
    if (Dictionary_ItemCompareType(document, item, kDictionaryTypeDictionary) &&
        Dictionary_ItemGetDictionaryHandle(document, item, &config)) {
      Catalog_FilterConfig(self, config);
      return true;
    }
    // A "config" that is not an object is removed from the document entirely, with a warning.
    Drop(self, "", "(not an object)", &removed);
    return false;
  });
  DictionaryType type = kDictionaryTypeUnknown;
  bool hasId = Dictionary_GetTypeByKey(document, "id", &type) && type == kDictionaryTypeString;
  bool hasMetaFile = Dictionary_GetTypeByKey(document, "metafile", &type) && type == kDictionaryTypeString;
  if (hasId && hasMetaFile) return;
  Catalog_Log(self, "Catalog missing %s", hasId ? "metafile" : "id");
  *errorCode = kWebGetErrorInvalidContent;
  *extendedCode = 0;
}

// Passes each fetch error to the owner's callback with the catalog as its handle. With no callback
// set, the fetch gives up.
int32_t FetchError(void*, void* user, int32_t errorCount, int32_t operation, int32_t code, int32_t extendedCode,
                   double* resumeTime) {
  CatalogStruct* self = Self(user);
  void* callbackUser = nullptr;
  CatalogErrorCallback function = nullptr;
  if (CallbackBase_Get(&self->errorCallback, &callbackUser, &function) && function != nullptr) {
    return function(self, callbackUser, errorCount, operation, code, extendedCode, resumeTime);
  }
  return kAsyncHTTPDecisionGiveUp;
}

// The reset comes first, then the callbacks and event queue are detached, so the fetch cannot
// reach this object while it is being released and destroyed.
bool DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  CatalogStruct* self = Self(*handle);
  AsyncHTTP_Reset(self->fetch);
  AsyncHTTP_SetWorkerBuildCallback(self->fetch, nullptr, nullptr);
  AsyncHTTP_SetErrorCallback(self->fetch, nullptr, nullptr);
  AsyncHTTP_SetEventQueueHandle(self->fetch, nullptr);
  AsyncHTTP_Release(&self->fetch);
  CallbackBase_ResetReal(&self->buildCallback);
  CallbackBase_ResetReal(&self->errorCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// The parsed document, inside its wrapping root, only when the last load succeeded.
void* LoadedDocument(CatalogStruct* self) {
  if (AsyncHTTP_IsAlive(self->fetch) || !AsyncHTTP_IsOk(self->fetch)) return nullptr;
  void* document = nullptr;
  Dictionary_SkipRoot(AsyncHTTP_GetDictionaryHandle(self->fetch), &document);
  return document;
}

// If size allows, the buffer is emptied first, so a false answer leaves it "". The answer is false
// while loading, after a failure, or when the member is not a string.
bool CopyMember(CatalogStruct* self, const char* key, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  void* document = LoadedDocument(self);
  if (document == nullptr) return false;
  const char* text = nullptr;
  if (!Dictionary_GetStringPtrByKey(document, key, &text) || text == nullptr) return false;
  String_CopyLength(buffer, text, size);
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(Catalog, Self, print, "Catalog");
CLASS_REFCOUNT_DEFINE(Catalog, void*, Self);

// True only at the forced verbose level.
bool Catalog_GetVerbose(void* catalog) { return Self(catalog)->print.VerboseLevel == kClassPrintVerboseForced; }

// Nothing is printed, and false is returned, when the level is not enabled.
bool Catalog_VerboseLog(void* catalog, int32_t level, const char* format, ...) {
  CatalogStruct* self = Self(catalog);
  if (!Catalog_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Catalog_VLogInt(void* catalog, int32_t indent, const char* format, va_list arguments) {
  Debug_CheckPointer(format);
  return ClassPrint_VLog(&Self(catalog)->print, indent, format, arguments);
}

// The user argument is ignored. Every line goes to the debug log at DEBUG.
bool Catalog_LogInternal(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

// Unlike the alias fetch, this one is given no cache store.
bool Catalog_Create(void** catalog) {
  Debug_CheckPointer(catalog);
  *catalog = nullptr;
  auto* self = Class_Create(CatalogStruct, kCatalogTag, DeleteObject, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "Catalog", __FILE__, __LINE__);
  AsyncHTTP_Create(&self->fetch);
  AsyncHTTP_SetParser(self->fetch, kAsyncHTTPParserJSON);
  AsyncHTTP_SetWorkerBuildCallback(self->fetch, self, WorkerBuild);
  AsyncHTTP_SetErrorCallback(self->fetch, self, FetchError);
  *catalog = self;
  return true;
}

bool Catalog_Delete(void** catalog) { return DeleteObject(catalog); }

// Clears the skipped mark before the fetch starts, so this load's result is no longer hidden.
bool Catalog_Load(void* catalog, const char* url, bool authenticate) {
  CatalogStruct* self = Self(catalog);
  Debug_CheckPointer(url);
  self->skipped.store(false);
  return AsyncHTTP_Load(self->fetch, url, authenticate);
}

bool Catalog_SkipLoad(void* catalog) {
  Self(catalog)->skipped.store(true);
  return true;
}

// Puts delta back to true, so the next URL built tries the delta form again.
bool Catalog_Reset(void* catalog) {
  CatalogStruct* self = Self(catalog);
  self->delta.store(true);
  return AsyncHTTP_Reset(self->fetch);
}

bool Catalog_GetDelta(void* catalog) { return Self(catalog)->delta.load(); }
bool Catalog_SetDelta(void* catalog, bool delta) {
  Self(catalog)->delta.store(delta);
  return true;
}
bool Catalog_SetReportError(void* catalog, bool report) {
  return AsyncHTTP_SetReportError(Self(catalog)->fetch, report);
}
bool Catalog_GetReportError(void* catalog) { return AsyncHTTP_GetReportError(Self(catalog)->fetch); }
bool Catalog_SetBuildCallback(void* catalog, void* user, CatalogBuildCallback function) {
  return CallbackBase_Set(&Self(catalog)->buildCallback, false, user, function);
}

bool Catalog_BuildUrl(void* catalog, const char* base, const char* remoteId, const char* localId, char* url,
                      int32_t size, bool* delta) {
  CatalogStruct* self = Self(catalog);
  Debug_CheckPointer(base);
  Debug_CheckPointer(url);
  Debug_CheckPointer(delta);
  if (size > 0) url[0] = 0;
  *delta = false;
  std::string address = base;
  if (String_CompareEndingWithoutCase(base, ".json")) {
    // True only when the whole address fit, judged by the copied length.
    return String_CopyLength(url, address.c_str(), size) == static_cast<int32_t>(address.size());
  }
  // Without a ".json" base, a remote id is required.
  if (remoteId == nullptr || remoteId[0] == 0) return false;
  if (address.empty() || address.back() != '/') address += '/';
  address += remoteId;
  if (self->delta.load() && localId != nullptr && localId[0] != 0 && !String_CompareWithoutCase(localId, remoteId)) {
    address += '/';
    address += localId;
    *delta = true;
  }
  address += "/catalog.json";
  // If the address does not fit, the url is emptied and delta cleared, so a cut address is never
  // used.
  if (String_CopyLength(url, address.c_str(), size) == static_cast<int32_t>(address.size())) return true;
  if (size > 0) url[0] = 0;
  *delta = false;
  return false;
}

// Stores the delta decision the URL was built with. Errors are reported only for full catalog
// loads, and the URL is logged scrubbed at DEBUG.
bool Catalog_LoadFromBase(void* catalog, const char* base, const char* remoteId, const char* localId,
                          bool authenticate) {
  CatalogStruct* self = Self(catalog);
  char url[8192];
  bool delta = false;
  if (!Catalog_BuildUrl(self, base, remoteId, localId, url, sizeof url, &delta)) return false;
  self->delta.store(delta);
  AsyncHTTP_SetReportError(self->fetch, !delta);
  if (Catalog_IsVerboseLevel(self, kLogLevelDebug)) {
    std::string shown = String_ScrubbedUrls(url);
    Catalog_VerboseLog(self, kLogLevelDebug, "Loading catalog (%s)", shown.c_str());
  }
  return Catalog_Load(self, url, authenticate);
}

// True only for a missing document (404, or an OS error that the platform calls missing) while
// delta was on. Delta is then cleared, so the next LoadFromBase builds the full catalog URL.
bool Catalog_FallBackFromDelta(void* catalog, int32_t errorCode, int32_t extendedCode) {
  CatalogStruct* self = Self(catalog);
  bool missing = errorCode == 404 || (errorCode == kWebGetErrorOS && Platform_ErrorMissing(extendedCode));
  if (!missing || !self->delta.load()) return false;
  self->delta.store(false);
  Catalog_Log(self, "Delta catalog not found, using the full catalog");
  return true;
}

// Hands out the whole parsed dictionary including its wrapping root, unlike the member readers,
// and only after a successful load.
bool Catalog_GetDataDictionary(void* catalog, void** dictionary) {
  CatalogStruct* self = Self(catalog);
  Debug_CheckPointer(dictionary);
  *dictionary = nullptr;
  if (LoadedDocument(self) == nullptr) return false;
  *dictionary = AsyncHTTP_GetDictionaryHandle(self->fetch);
  return true;
}

bool Catalog_GetId(void* catalog, char* buffer, int32_t size) { return CopyMember(Self(catalog), "id", buffer, size); }
bool Catalog_GetMetaFile(void* catalog, char* buffer, int32_t size) {
  return CopyMember(Self(catalog), "metafile", buffer, size);
}

// False while loading, after a failure, or when the document has no object "config".
bool Catalog_GetConfigHandle(void* catalog, void** dictionary) {
  CatalogStruct* self = Self(catalog);
  Debug_CheckPointer(dictionary);
  *dictionary = nullptr;
  void* document = LoadedDocument(self);
  return document != nullptr && Dictionary_GetDictionaryByKey(document, "config", dictionary);
}

// The catalog may be null. Then only the tag check is skipped and drops go to the debug log alone.
// The count includes nested remote drops. {"mask":"x","requests":0,"foo":1} loses "requests" and
// "foo" and returns 2.
int32_t Catalog_FilterConfig(void* catalog, void* config) {
  if (catalog != nullptr) Self(catalog);
  int32_t removed = 0;
  RemoveUnless(config, [&](void* item) {
    bool keep = KeepTopLevel(catalog, config, item, &removed);
    if (!keep) Drop(catalog, "", KeyOf(config, item), &removed);
    return keep;
  });
  return removed;
}

bool Catalog_IsLoadSkipped(void* catalog) { return Self(catalog)->skipped.load(); }
bool Catalog_IsLoadComplete(void* catalog) {
  CatalogStruct* self = Self(catalog);
  return self->skipped.load() || AsyncHTTP_IsLoadComplete(self->fetch);
}
bool Catalog_IsOk(void* catalog) {
  CatalogStruct* self = Self(catalog);
  return self->skipped.load() || AsyncHTTP_IsOk(self->fetch);
}
bool Catalog_IsAlive(void* catalog) { return AsyncHTTP_IsAlive(Self(catalog)->fetch); }
// Reads the last error each time. A catalog that never failed has whatever code the fetch reports
// as no error.
bool Catalog_IsMissing(void* catalog) {
  int32_t code = 0;
  int32_t extendedCode = 0;
  AsyncHTTP_GetLastError(Self(catalog)->fetch, &code, &extendedCode);
  return code == 404 || (code == kWebGetErrorOS && Platform_ErrorMissing(extendedCode));
}
bool Catalog_GetLastError(void* catalog, int32_t* code, int32_t* extendedCode) {
  return AsyncHTTP_GetLastError(Self(catalog)->fetch, code, extendedCode);
}
bool Catalog_GetErrorCount(void* catalog, int32_t* count) {
  Debug_CheckPointer(count);
  *count = AsyncHTTP_GetErrorCount(Self(catalog)->fetch);
  return true;
}
bool Catalog_GetResumeTime(void* catalog, double* time) {
  Debug_CheckPointer(time);
  *time = AsyncHTTP_GetResumeTime(Self(catalog)->fetch);
  return true;
}
bool Catalog_GetLimitSize(void* catalog, int32_t* bytes) {
  Debug_CheckPointer(bytes);
  *bytes = AsyncHTTP_GetLimitSize(Self(catalog)->fetch);
  return true;
}
// The size limit belongs to the fetch. This object keeps no copy of it.
bool Catalog_SetLimitSize(void* catalog, int32_t bytes) { return AsyncHTTP_SetLimitSize(Self(catalog)->fetch, bytes); }
EventQueue Catalog_GetEventQueueHandle(void* catalog) { return AsyncHTTP_GetEventQueueHandle(Self(catalog)->fetch); }
bool Catalog_SetEventQueueHandle(void* catalog, EventQueue queue) {
  return AsyncHTTP_SetEventQueueHandle(Self(catalog)->fetch, queue);
}
bool Catalog_SetErrorCallback(void* catalog, void* user, CatalogErrorCallback function) {
  return CallbackBase_Set(&Self(catalog)->errorCallback, false, user, function);
}
bool Catalog_SetCertStoreHandle(void* catalog, CertStoreInterfaceStruct* store) {
  return AsyncHTTP_SetCertStoreHandle(Self(catalog)->fetch, store);
}
bool Catalog_Dump(void* catalog, void* dictionary) { return AsyncHTTP_Dump(Self(catalog)->fetch, dictionary); }

// The meter and bandwidth calls pass straight through to the fetch.
MeterRW Catalog_GetMeterRWHandle(void* catalog) { return AsyncHTTP_GetMeterRWHandle(Self(catalog)->fetch); }
bool Catalog_GetOverallUsage(void* catalog, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetOverallUsage(Self(catalog)->fetch, read, write);
}
bool Catalog_GetMaxBandwidth(void* catalog, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetMaxBandwidth(Self(catalog)->fetch, read, write);
}
bool Catalog_GetCurrentBandwidth(void* catalog, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetCurrentBandwidth(Self(catalog)->fetch, read, write);
}
bool Catalog_GetLimitBandwidth(void* catalog, int32_t* read, int32_t* write) {
  return AsyncHTTP_GetLimitBandwidth(Self(catalog)->fetch, read, write);
}
bool Catalog_SetLimitBandwidth(void* catalog, int32_t readLimit, int32_t writeLimit) {
  return AsyncHTTP_SetLimitBandwidth(Self(catalog)->fetch, readLimit, writeLimit);
}
