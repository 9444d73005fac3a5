// The in-memory web cache: stores of whole answers by URL, their expiry and their saving to disk.
//
// Item states: writing (valid, not committed) -> committed (WebCacheItem_Commit) -> expired and
// removed (WebCacheStore_Expire); invalidated at any time (WebCacheItem_Invalidate), then removed
// at the next expiry pass. A committed item is emptied and rewritten when a validation brings a
// new answer.
#include "web/webcache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <string>

#include "core/core.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/linux/critsection.h"
#include "core/str.h"
#include "core/time.h"
#include "web/webget.h"

namespace {

// Seconds between two unforced expiry passes of one store.
constexpr double kExpiryInterval = 10;
constexpr int32_t kCacheControlSize = 320;
constexpr int32_t kMaxAgeSize = 64;
constexpr int32_t kSavePathSize = 1024;

struct WebCacheItemStruct {
  ClassHeader header;
  ClassPrint print;
  // Items are matched by the whole URL text; the CRC-32 only narrows the search, since two URLs
  // with one CRC-32 are easy to make and must never answer for each other.
  std::string url;
  uint32_t urlHash = 0;
  // Seconds from the answer's Cache-Control max-age. The store's minAge raises it when smaller,
  // and it is never lowered.
  int64_t maxAge = 0;
  int32_t directive = kWebCacheDirectiveNone;
  double commitTime = 0;
  double lastModifiedTime = 0;
  // Created on first write by AnswerStream. It holds the header block followed by the body, in the
  // order they are written.
  MemoryStream answer = nullptr;
  // Set once the answer is whole, by the writing request's thread, while waiters on other threads
  // look: released after the answer and its commit time, taken before either is read.
  std::atomic<bool> committed{false};
  // Cleared by WebCacheItem_Invalidate and never set again. Invalid items are skipped by every
  // lookup and dropped at the next expiry pass.
  bool valid = true;
};

struct WebCacheStoreStruct {
  ClassHeader header;
  ClassPrint print;
  char name[kWebCacheStoreNameSize] = "";
  int64_t minAge = 0;
  int32_t directive = kWebCacheDirectiveNone;
  // The time before which an unforced WebCacheStore_Expire returns at once.
  double nextExpiryTime = 0;
  CriticalSection lock = nullptr;
  std::list<WebCacheItemStruct*> items;  // referenced, in the order they were added
};

struct WebCacheRegistry {
  std::list<WebCacheStoreStruct*> stores;  // referenced
};

// Created by WebCache_Init and deleted by WebCache_Remove. The store list takes no lock of its
// own.
WebCacheRegistry* g_webcache = nullptr;
WebCacheClockFunction g_clock = nullptr;

// An installed clock replaces Time_GetCurrent for commit times and expiry, so tests can move time
// forward.
double Now() { return g_clock != nullptr ? g_clock() : Time_GetCurrent(); }

WebCacheItemStruct* ItemSelf(void* handle) {
  // The handle must carry the item tag before it is used as an item.
  return Class_CheckTagAs<WebCacheItemStruct>(handle, kWebCacheItemTag, __FILE__, __LINE__);
}

WebCacheStoreStruct* StoreSelf(void* handle) {
  return Class_CheckTagAs<WebCacheStoreStruct>(handle, kWebCacheStoreTag, __FILE__, __LINE__);
}

uint32_t UrlHash(const char* url) {
  unsigned char digest[4] = {};
  Hash_QuickDigest2(&CRC_INTERFACE, url, static_cast<int32_t>(strlen(url)), true, digest, sizeof digest);
  // The four digest bytes are packed most significant first: bytes 12 34 56 78 give 0x12345678.
  return (static_cast<uint32_t>(digest[0]) << 24) | (static_cast<uint32_t>(digest[1]) << 16) |
         (static_cast<uint32_t>(digest[2]) << 8) | digest[3];
}

bool ItemMatches(const WebCacheItemStruct* item, uint32_t hash, const char* url, bool committedOnly) {
  // The cheap checks run first, and the full string compare runs last, only on a hash match.
  return item->urlHash == hash && item->valid &&
         (!committedOnly || item->committed.load(std::memory_order_acquire)) && item->url == url;
}

// The caller holds the store's lock.
WebCacheItemStruct* FindLocked(WebCacheStoreStruct* store, const char* url, bool committedOnly) {
  uint32_t hash = UrlHash(url);
  for (WebCacheItemStruct* item : store->items) {
    // The list keeps the order in which items were added, so with duplicate URLs the earliest
    // matching item answers.
    if (ItemMatches(item, hash, url, committedOnly)) return item;
  }
  return nullptr;
}

// Takes the store's lock from its callers. The new item inherits the store's directive and log
// callback. The list adds its own reference, so the handle from creation passes to the caller.
WebCacheItemStruct* AddLocked(WebCacheStoreStruct* store, const char* url) {
  void* handle = nullptr;
  WebCacheItem_Create(&handle);
  WebCacheItemStruct* item = ItemSelf(handle);
  item->directive = store->directive;
  void* logUser = nullptr;
  ClassPrintLogCallback log = nullptr;
  if (WebCacheStore_GetLogCallback(store, &logUser, &log)) WebCacheItem_SetLogCallback(item, logUser, log);
  WebCacheItem_Seturl(item, url);
  store->items.push_back(Class_AddRef(item));
  return item;
}

MemoryStream AnswerStream(WebCacheItemStruct* item) {
  // Auto-grow lets headers and body of any length be appended without sizing the stream in
  // advance.
  if (item->answer == nullptr) {
    MemoryStream_Create(&item->answer);
    MemoryStream_SetAutoGrow(item->answer, true);
  }
  return item->answer;
}

class StoreLock {
 public:
  // The lock is held for the scope's lifetime and released on every return path.
  explicit StoreLock(WebCacheStoreStruct* store) : store_(store) { CriticalSection_Lock(store_->lock); }
  ~StoreLock() { CriticalSection_Unlock(store_->lock); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  WebCacheStoreStruct* store_;
};

bool CopyInstanceId(void* object, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  const char* id = Class_ConvertToInstanceId(object);
  if (id == nullptr) id = "";
  // Returns true only when the whole id fitted. An object without an id copies "" and succeeds.
  return String_CopyLength(buffer, id, capacity) == static_cast<int32_t>(strlen(id));
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(WebCacheItem, ItemSelf, print, "WebCacheItem");
CLASS_PRINT_DEFINE_FAMILY(WebCacheStore, StoreSelf, print, "WebCacheStore");

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------

bool WebCache_Init() {
  Debug_Assert(!g_webcache, "WebCache already initialized");
  g_webcache = new WebCacheRegistry();
  return true;
}

bool WebCache_Remove() {
  if (g_webcache == nullptr) return true;
  // Only the registry's references are released. Stores still referenced elsewhere live on, but
  // WebCache_GetStore no longer finds them.
  for (WebCacheStoreStruct*& store : g_webcache->stores) Class_Release(&store);
  delete g_webcache;
  g_webcache = nullptr;
  return true;
}

void* WebCache_AddStore(const char* name) {
  Debug_CheckPointer(g_webcache);
  Debug_CheckPointer(name);
  // Store names are unique ignoring case. An existing store is returned with the reference
  // WebCache_GetStore added, and a new one with its creation reference, while the list keeps its
  // own. Either way the caller owns one reference.
  void* found = WebCache_GetStore(name);
  if (found != nullptr) return found;
  void* store = nullptr;
  WebCacheStore_Create(&store);
  WebCacheStore_SetName(store, name);
  g_webcache->stores.push_back(Class_AddRef(StoreSelf(store)));
  return store;
}

void* WebCache_GetStore(const char* name) {
  Debug_CheckPointer(g_webcache);
  Debug_CheckPointer(name);
  for (WebCacheStoreStruct* store : g_webcache->stores) {
    if (String_CompareWithoutCase(store->name, name)) return Class_AddRef(store);
  }
  return nullptr;
}

bool WebCache_Expire(bool force) {
  // Returns false before WebCache_Init or after WebCache_Remove.
  if (g_webcache == nullptr) return false;
  for (WebCacheStoreStruct* store : g_webcache->stores) WebCacheStore_Expire(store, force);
  return true;
}

bool WebCache_SetClock(WebCacheClockFunction clock) {
  // Passing null returns to Time_GetCurrent.
  g_clock = clock;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Stores
// ---------------------------------------------------------------------------------------------

static bool WebCacheStore_Delete(void** handle) {
  Debug_CheckPointer(handle);
  WebCacheStoreStruct* self = StoreSelf(*handle);
  // Each item's list reference is released. Items still held by readers outlive their store.
  for (WebCacheItemStruct*& item : self->items) Class_Release(&item);
  CriticalSection_Delete(&self->lock);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool WebCacheStore_Create(void** out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(WebCacheStoreStruct, kWebCacheStoreTag, WebCacheStore_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "WebCacheStore", __FILE__, __LINE__);
  CriticalSection_Create(&self->lock);
  *out = self;
  return true;
}

void* WebCacheStore_AddRef(void* store) { return Class_AddRef(StoreSelf(store)); }

int32_t WebCacheStore_Release(void** handle) {
  Debug_CheckPointer(handle);
  StoreSelf(*handle);
  return Class_Release(handle);
}

bool WebCacheStore_GetInstanceId(void* store, char* buffer, int32_t capacity) {
  return CopyInstanceId(StoreSelf(store), buffer, capacity);
}

bool WebCacheStore_SetName(void* store, const char* name) {
  Debug_CheckPointer(name);
  String_CopyLength(StoreSelf(store)->name, name, kWebCacheStoreNameSize);
  return true;
}

bool WebCacheStore_GetName(void* store, char* buffer, int32_t capacity) {
  WebCacheStoreStruct* self = StoreSelf(store);
  Debug_CheckPointer(buffer);
  return String_CopyLength(buffer, self->name, capacity) == static_cast<int32_t>(strlen(self->name));
}

bool WebCacheStore_SetMinAge(void* store, int64_t seconds) {
  StoreSelf(store)->minAge = seconds;
  return true;
}

int64_t WebCacheStore_GetMinAge(void* store) { return StoreSelf(store)->minAge; }

bool WebCacheStore_SetDirective(void* store, int32_t directive) {
  StoreSelf(store)->directive = directive;
  return true;
}

int32_t WebCacheStore_GetDirective(void* store) { return StoreSelf(store)->directive; }

// Always adds a new item, even when the URL already has one. Lookups then answer with the earliest
// valid match.
bool WebCacheStore_AddItem(void* store, const char* url, void** item) {
  WebCacheStoreStruct* self = StoreSelf(store);
  Debug_CheckPointer(url);
  Debug_CheckPointer(item);
  StoreLock lock(self);
  *item = AddLocked(self, url);
  return true;
}

bool WebCacheStore_FindItem(void* store, const char* url, void** item) {
  WebCacheStoreStruct* self = StoreSelf(store);
  Debug_CheckPointer(url);
  Debug_CheckPointer(item);
  *item = nullptr;
  StoreLock lock(self);
  // Only committed, valid items count as hits. An item still being written is invisible here.
  WebCacheItemStruct* found = FindLocked(self, url, true);
  if (found == nullptr) return false;
  *item = Class_AddRef(found);
  return true;
}

bool WebCacheStore_GetItemCount(void* store, const char* url, int32_t* count) {
  WebCacheStoreStruct* self = StoreSelf(store);
  Debug_CheckPointer(url);
  Debug_CheckPointer(count);
  uint32_t hash = UrlHash(url);
  StoreLock lock(self);
  *count = static_cast<int32_t>(std::count_if(self->items.begin(), self->items.end(), [&](WebCacheItemStruct* item) {
    return ItemMatches(item, hash, url, true);
  }));
  return true;
}

bool WebCacheStore_WaitOne(void* store, const char* url, void** item) {
  WebCacheStoreStruct* self = StoreSelf(store);
  Debug_CheckPointer(url);
  Debug_CheckPointer(item);
  *item = nullptr;
  StoreLock lock(self);
  // Writing items match here too. With no match, the new item goes back with a reference, and
  // false tells the caller to fetch and write it. True means another request is still writing, so
  // the caller should wait and ask again. False with an existing item is a committed hit with a
  // reference. All three outcomes are decided under one lock, so two callers cannot both get the
  // writer role for the same URL.
  WebCacheItemStruct* found = FindLocked(self, url, false);
  if (found == nullptr) {
    *item = AddLocked(self, url);
    return false;
  }
  if (!found->committed.load(std::memory_order_acquire)) return true;
  *item = Class_AddRef(found);
  return false;
}

bool WebCacheStore_Lock(void* store) { return CriticalSection_Lock(StoreSelf(store)->lock); }

bool WebCacheStore_Unlock(void* store) { return CriticalSection_Unlock(StoreSelf(store)->lock); }

bool WebCacheStore_Expire(void* store, bool force) {
  WebCacheStoreStruct* self = StoreSelf(store);
  double now = Now();
  // Unforced passes run at most once per kExpiryInterval. The next time is set before the lock is
  // taken.
  if (!force && now < self->nextExpiryTime) return true;
  self->nextExpiryTime = now + kExpiryInterval;
  StoreLock lock(self);
  for (auto it = self->items.begin(); it != self->items.end();) {
    WebCacheItemStruct* item = *it;
    // The lifetime is the larger of the store's floor and the item's max-age. With minAge 60 and
    // maxAge 10, an item committed at 100 expires once now passes 160.
    double lifetime = static_cast<double>(std::max(self->minAge, item->maxAge));
    bool expired =
        !item->valid || (item->committed.load(std::memory_order_acquire) && now > item->commitTime + lifetime);
    if (!expired) {
      ++it;
      continue;
    }
    WebCacheItem_Log(item, "Expired");
    // The item is unlinked first, then the list's reference is released. A reader that still holds
    // the item keeps it alive.
    it = self->items.erase(it);
    Class_Release(&item);
  }
  return true;
}

bool WebCacheStore_Save(void* store, const char* directory) {
  WebCacheStoreStruct* self = StoreSelf(store);
  Debug_CheckPointer(directory);
  StoreLock lock(self);
  bool saved = true;
  // The save runs before the && test, so every item is attempted even after one fails.
  for (WebCacheItemStruct* item : self->items) saved = WebCacheItem_Save(item, directory) && saved;
  return saved;
}

// ---------------------------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------------------------

static bool WebCacheItem_Delete(void** handle) {
  Debug_CheckPointer(handle);
  WebCacheItemStruct* self = ItemSelf(*handle);
  if (self->answer != nullptr) MemoryStream_Release(&self->answer);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool WebCacheItem_Create(void** out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(WebCacheItemStruct, kWebCacheItemTag, WebCacheItem_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "WebCacheItem", __FILE__, __LINE__);
  *out = self;
  return true;
}

void* WebCacheItem_AddRef(void* item) { return Class_AddRef(ItemSelf(item)); }

int32_t WebCacheItem_Release(void** handle) {
  Debug_CheckPointer(handle);
  ItemSelf(*handle);
  return Class_Release(handle);
}

bool WebCacheItem_GetInstanceId(void* item, char* buffer, int32_t capacity) {
  return CopyInstanceId(ItemSelf(item), buffer, capacity);
}

bool WebCacheItem_Seturl(void* item, const char* url) {
  WebCacheItemStruct* self = ItemSelf(item);
  Debug_CheckPointer(url);
  self->url = url;
  self->urlHash = UrlHash(url);
  std::string shown = String_ScrubbedUrls(url);
  WebCacheItem_Log(self, "url - %s", shown.c_str());
  return true;
}

uint32_t WebCacheItem_GetUrlHash(void* item) { return ItemSelf(item)->urlHash; }

bool WebCacheItem_SetMaxAge(void* item, int64_t seconds) {
  ItemSelf(item)->maxAge = seconds;
  return true;
}

int64_t WebCacheItem_GetMaxAge(void* item) { return ItemSelf(item)->maxAge; }

bool WebCacheItem_SetDirective(void* item, int32_t directive) {
  ItemSelf(item)->directive = directive;
  return true;
}

int32_t WebCacheItem_GetDirective(void* item) { return ItemSelf(item)->directive; }

bool WebCacheItem_ShouldStore(void* item) { return ItemSelf(item)->directive != kWebCacheDirectiveNoStore; }

bool WebCacheItem_ShouldValidate(void* item) { return ItemSelf(item)->directive == kWebCacheDirectiveNoCache; }

bool WebCacheItem_WriteHeaders(void* item, const char* headers, int32_t length, int32_t* written) {
  WebCacheItemStruct* self = ItemSelf(item);
  Debug_CheckPointer(headers);
  Debug_CheckPointer(written);
  *written = 0;
  int64_t maxAge = 0;
  int32_t directive = kWebCacheDirectiveNone;
  char cacheControl[kCacheControlSize] = "";
  // max-age, no-cache and no-store are read from Cache-Control only when the header is present.
  // Otherwise the item keeps no age and no directive.
  if (WebGet_HeaderGetByName(headers, length, "Cache-Control", cacheControl, sizeof cacheControl)) {
    char maxAgeText[kMaxAgeSize] = "";
    if (WebGet_HeaderValueExtractParameter(cacheControl, "max-age", maxAgeText, sizeof maxAgeText)) {
      // Base 0 reads "0x" as hexadecimal and a leading 0 as octal. Text that is not a number gives
      // 0.
      maxAge = strtoll(maxAgeText, nullptr, 0);
    }
    // no-cache is tested first, so a header naming both no-cache and no-store ends as no-cache.
    if (String_ContainsStringWithoutCase(cacheControl, "no-cache")) {
      directive = kWebCacheDirectiveNoCache;
    } else if (String_ContainsStringWithoutCase(cacheControl, "no-store")) {
      directive = kWebCacheDirectiveNoStore;
    }
  }
  char pragma[kCacheControlSize] = "";
  if (WebGet_HeaderGetByName(headers, length, "Pragma", pragma, sizeof pragma) &&
      String_ContainsStringWithoutCase(pragma, "no-cache")) {
    directive = kWebCacheDirectiveNoCache;
  }
  self->maxAge = maxAge;
  self->directive = directive;
  // Age and directive are recorded even for no-store. Nothing is written then, and false tells the
  // caller not to cache.
  if (directive == kWebCacheDirectiveNoStore) return false;
  return MemoryStream_Write(AnswerStream(self), headers, length, written);
}

bool WebCacheItem_Write(void* item, const void* data, int32_t length, int32_t* written) {
  WebCacheItemStruct* self = ItemSelf(item);
  Debug_CheckPointer(written);
  return MemoryStream_Write(AnswerStream(self), data, length, written);
}

// Empties the answer so that a committed item can be rewritten after a validation brings a new
// answer.
bool WebCacheItem_DiscardAll(void* item) { return MemoryStream_DiscardAll(AnswerStream(ItemSelf(item))); }

bool WebCacheItem_Commit(void* item) {
  WebCacheItemStruct* self = ItemSelf(item);
  // The commit time is written before the release store, so a reader that sees committed also sees
  // that time.
  self->commitTime = Now();
  self->committed.store(true, std::memory_order_release);
  WebCacheItem_Log(self, "Committed");
  return true;
}

bool WebCacheItem_IsCommitted(void* item) { return ItemSelf(item)->committed.load(std::memory_order_acquire); }

bool WebCacheItem_IsValid(void* item) { return ItemSelf(item)->valid; }

bool WebCacheItem_IsWriting(void* item) {
  WebCacheItemStruct* self = ItemSelf(item);
  return self->valid && !self->committed.load(std::memory_order_acquire);
}

bool WebCacheItem_Invalidate(void* item) {
  WebCacheItemStruct* self = ItemSelf(item);
  self->valid = false;
  WebCacheItem_Log(self, "Invalid");
  return true;
}

bool WebCacheItem_GetMemoryStreamHandle(void* item, MemoryStream* stream) {
  Debug_CheckPointer(stream);
  *stream = ItemSelf(item)->answer;
  return *stream != nullptr;
}

bool WebCacheItem_SetLastModifiedTime(void* item, double time) {
  ItemSelf(item)->lastModifiedTime = time;
  return true;
}

double WebCacheItem_GetLastModifiedTime(void* item) { return ItemSelf(item)->lastModifiedTime; }

bool WebCacheItem_Save(void* item, const char* path) {
  WebCacheItemStruct* self = ItemSelf(item);
  Debug_CheckPointer(path);
  char target[kSavePathSize] = "";
  String_CopyLength(target, path, sizeof target);
  const char* name = nullptr;
  // A path that names a file is used as given. A directory gets a name made from the URL hash and
  // the item's address: "dir/0000abcd-00c0ffee.bin". An invalid item adds "-i", or "-ix" when it
  // was committed.
  if (!Path_ParseFilenamePtr(target, &name) || name == nullptr || name[0] == 0) {
    Path_FixSlash(target, sizeof target, true);
    const char* suffix = self->valid ? "" : (self->committed.load(std::memory_order_acquire) ? "-ix" : "-i");
    String_PrintCat(target, sizeof target, "%08x-%08x%s.bin", self->urlHash,
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self)), suffix);
  }
  void* file = nullptr;
  File_Create(&file);
  bool saved = File_Open(file, target, FILE_READ | FILE_WRITE | FILE_TRUNCATE | FILE_SHAREREAD);
  // Opening truncates, so an item without answer bytes leaves an empty file and still counts as
  // saved.
  if (saved && self->answer != nullptr && MemoryStream_GetUsed(self->answer) > 0) {
    void* bytes = nullptr;
    MemoryStream_GetPointer(self->answer, &bytes);
    int32_t used = MemoryStream_GetUsed(self->answer);
    int32_t count = 0;
    // A short write counts as a failure, like a failed write.
    saved = File_Write(file, bytes, used, &count) && count == used;
    MemoryStream_ReleasePointer(self->answer, &bytes);
  }
  if (!saved) WebCacheItem_Log(self, "Unable to save [%s]", target);
  File_Close(file);
  File_Release(&file);
  return saved;
}
