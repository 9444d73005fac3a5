// The in-memory web cache: a process-wide registry of named stores, each a locked list of whole
// HTTP answers (header block and body) by URL, so repeated and concurrent fetches of one URL go to
// the network once.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/memstream.h"

constexpr uint32_t kWebCacheItemTag = 0xEC775D82;
constexpr uint32_t kWebCacheStoreTag = 0x2479C904;
constexpr int32_t kWebCacheStoreNameSize = 120;

enum WebCacheDirective : int32_t {
  kWebCacheDirectiveNone = 0,
  kWebCacheDirectiveNoCache = 1,  // validate with the server before use
  kWebCacheDirectiveNoStore = 2,  // never kept
};

// Registry.
bool WebCache_Init();
bool WebCache_Remove();
void* WebCache_AddStore(const char* name);
void* WebCache_GetStore(const char* name);
bool WebCache_Expire(bool force);
// The clock the cache reads (seconds); null restores Time_GetCurrent. Tests drive expiry with it.
typedef double (*WebCacheClockFunction)();
bool WebCache_SetClock(WebCacheClockFunction clock);

// Stores.
bool WebCacheStore_Create(void** out);
void* WebCacheStore_AddRef(void* store);
int32_t WebCacheStore_Release(void** handle);
bool WebCacheStore_GetInstanceId(void* store, char* buffer, int32_t capacity);
bool WebCacheStore_SetName(void* store, const char* name);
bool WebCacheStore_GetName(void* store, char* buffer, int32_t capacity);
bool WebCacheStore_SetMinAge(void* store, int64_t seconds);
int64_t WebCacheStore_GetMinAge(void* store);
bool WebCacheStore_SetDirective(void* store, int32_t directive);
int32_t WebCacheStore_GetDirective(void* store);
bool WebCacheStore_AddItem(void* store, const char* url, void** item);
// The first valid, committed item of the URL, referenced.
bool WebCacheStore_FindItem(void* store, const char* url, void** item);
bool WebCacheStore_GetItemCount(void* store, const char* url, int32_t* count);
// True means: wait, another transfer is filling this URL (item null). Otherwise the item is the
// committed answer or a new item for the caller to fill.
bool WebCacheStore_WaitOne(void* store, const char* url, void** item);
bool WebCacheStore_Lock(void* store);
bool WebCacheStore_Unlock(void* store);
bool WebCacheStore_Expire(void* store, bool force);
bool WebCacheStore_Save(void* store, const char* directory);
CLASS_PRINT_DECLARE_FAMILY(WebCacheStore);

// Items.
bool WebCacheItem_Create(void** out);
void* WebCacheItem_AddRef(void* item);
int32_t WebCacheItem_Release(void** handle);
bool WebCacheItem_GetInstanceId(void* item, char* buffer, int32_t capacity);
bool WebCacheItem_Seturl(void* item, const char* url);
uint32_t WebCacheItem_GetUrlHash(void* item);
bool WebCacheItem_SetMaxAge(void* item, int64_t seconds);
int64_t WebCacheItem_GetMaxAge(void* item);
bool WebCacheItem_SetDirective(void* item, int32_t directive);
int32_t WebCacheItem_GetDirective(void* item);
bool WebCacheItem_ShouldStore(void* item);
bool WebCacheItem_ShouldValidate(void* item);
// Reads the caching headers of the block and stores it; false when the answer must not be kept.
bool WebCacheItem_WriteHeaders(void* item, const char* headers, int32_t length, int32_t* written);
bool WebCacheItem_Write(void* item, const void* data, int32_t length, int32_t* written);
bool WebCacheItem_DiscardAll(void* item);
bool WebCacheItem_Commit(void* item);
bool WebCacheItem_IsCommitted(void* item);
bool WebCacheItem_IsValid(void* item);
bool WebCacheItem_IsWriting(void* item);
bool WebCacheItem_Invalidate(void* item);
bool WebCacheItem_GetMemoryStreamHandle(void* item, MemoryStream* stream);
bool WebCacheItem_SetLastModifiedTime(void* item, double time);
double WebCacheItem_GetLastModifiedTime(void* item);
bool WebCacheItem_Save(void* item, const char* path);
CLASS_PRINT_DECLARE_FAMILY(WebCacheItem);
