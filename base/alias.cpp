// The alias document: its fetch parses the JSON on the IO worker, where the build picks out the
// string under the repository's name; everything else runs on the owner's thread.
#include "base/alias.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "web/asynchttp.h"
#include "web/webcache.h"
#include "web/webget.h"

namespace {

// The object behind an alias handle. The fetch does the HTTP load, key is the name to look up,
// value receives what the worker build finds, and skipped makes the object report complete and ok
// without any load.
struct AliasStruct {
  ClassHeader header;
  ClassPrint print;
  void* fetch = nullptr;
  // The web cache store named "alias", handed to the fetch at creation. It is released on delete
  // only if one was obtained.
  void* cacheStore = nullptr;
  // Set by Alias_SetKey and cut to kAliasKeySize - 1 characters. WorkerBuild reads it on the IO
  // worker, so it should not change while a load runs.
  char key[kAliasKeySize] = "";
  // Written by the build on the IO worker before the load is reported complete; read only once
  // the fetch says the load succeeded.
  char value[kAliasValueSize] = "";
  // Set by Alias_SkipLoad and cleared by Alias_Load. While set, Alias_GetValue answers empty, and
  // the completion and ok checks answer true.
  std::atomic<bool> skipped{false};
  CallbackBase errorCallback{};
};

AliasStruct* Self(void* handle) { return Class_CheckTagAs<AliasStruct>(handle, kAliasTag, __FILE__, __LINE__); }

// Runs on the IO worker as the fetch's build step. It looks inside the wrapping root for a string
// member named by key. With key "repo", {"repo":"abc"} leaves value "abc", while {"repo":5} or a
// document without "repo" logs "Alias (repo) not found" and fails the load as invalid content.
void WorkerBuild(void* fetch, void* user, int32_t* errorCode, int32_t* extendedCode) {
  AliasStruct* self = Self(user);
  void* document = nullptr;
  Dictionary_SkipRoot(AsyncHTTP_GetDictionaryHandle(fetch), &document);
  DictionaryType type = kDictionaryTypeUnknown;
  // Emptied before the lookup, so a value from an earlier load never survives a failed one.
  self->value[0] = 0;
  if (Dictionary_GetTypeByKey(document, self->key, &type) && type == kDictionaryTypeString &&
      Dictionary_GetStringByKey(document, self->key, self->value, kAliasValueSize)) {
    return;
  }
  // Emptied again on the failure path, whatever the lookup or copy left behind.
  self->value[0] = 0;
  Alias_Log(self, "Alias (%s) not found", self->key);
  *errorCode = kWebGetErrorInvalidContent;
  *extendedCode = 0;
}

// Passes each fetch error to the owner's callback with the alias as its handle. With no callback
// set, the fetch gives up.
int32_t FetchError(void*, void* user, int32_t errorCount, int32_t operation, int32_t code, int32_t extendedCode,
                   double* resumeTime) {
  AliasStruct* self = Self(user);
  void* callbackUser = nullptr;
  AliasErrorCallback function = nullptr;
  if (CallbackBase_Get(&self->errorCallback, &callbackUser, &function) && function != nullptr) {
    return function(self, callbackUser, errorCount, operation, code, extendedCode, resumeTime);
  }
  return kAsyncHTTPDecisionGiveUp;
}

// Order matters here. The reset stops any running load, then the callbacks and queue are detached
// so the fetch can no longer call into this object. Only then are the fetch, the cache store and
// the callback released and the object destroyed.
bool DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  AliasStruct* self = Self(*handle);
  Alias_Reset(self);
  AsyncHTTP_SetWorkerBuildCallback(self->fetch, nullptr, nullptr);
  AsyncHTTP_SetErrorCallback(self->fetch, nullptr, nullptr);
  AsyncHTTP_SetEventQueueHandle(self->fetch, nullptr);
  AsyncHTTP_Release(&self->fetch);
  if (self->cacheStore != nullptr) WebCacheStore_Release(&self->cacheStore);
  CallbackBase_ResetReal(&self->errorCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(Alias, Self, print, "Alias");
CLASS_REFCOUNT_DEFINE(Alias, void*, Self);

// True only at the forced verbose level, not at ordinary raised levels.
bool Alias_GetVerbose(void* alias) { return Self(alias)->print.VerboseLevel == kClassPrintVerboseForced; }

// Nothing is printed, and false is returned, when the print object does not enable this level.
bool Alias_VerboseLog(void* alias, int32_t level, const char* format, ...) {
  AliasStruct* self = Self(alias);
  if (!Alias_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Alias_VLogInt(void* alias, int32_t indent, const char* format, va_list arguments) {
  Debug_CheckPointer(format);
  return ClassPrint_VLog(&Self(alias)->print, indent, format, arguments);
}

// The user argument is ignored. Every line goes to the debug log at DEBUG.
bool Alias_LogInternal(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

// Wires one fetch to parse JSON, to use the "alias" cache store, and to call WorkerBuild and
// FetchError with this object as their user.
bool Alias_Create(void** alias) {
  Debug_CheckPointer(alias);
  *alias = nullptr;
  auto* self = Class_Create(AliasStruct, kAliasTag, DeleteObject, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "Alias", __FILE__, __LINE__);
  self->cacheStore = WebCache_GetStore("alias");
  AsyncHTTP_Create(&self->fetch);
  AsyncHTTP_SetParser(self->fetch, kAsyncHTTPParserJSON);
  AsyncHTTP_SetCacheStoreHandle(self->fetch, self->cacheStore);
  AsyncHTTP_SetWorkerBuildCallback(self->fetch, self, WorkerBuild);
  AsyncHTTP_SetErrorCallback(self->fetch, self, FetchError);
  *alias = self;
  return true;
}

bool Alias_Delete(void** alias) { return DeleteObject(alias); }

// A name longer than the key buffer is cut, not refused.
bool Alias_SetKey(void* alias, const char* name) {
  Debug_CheckPointer(name);
  String_CopyLength(Self(alias)->key, name, kAliasKeySize);
  return true;
}

// The skipped mark is cleared before starting, so an earlier skip no longer hides this load's
// result.
bool Alias_Load(void* alias, const char* url, bool authenticate) {
  AliasStruct* self = Self(alias);
  Debug_CheckPointer(url);
  self->skipped.store(false);
  return AsyncHTTP_Load(self->fetch, url, authenticate);
}

bool Alias_SkipLoad(void* alias) {
  Self(alias)->skipped.store(true);
  return true;
}

// After the fetch resets, the value is emptied only once the fetch is no longer alive.
bool Alias_Reset(void* alias) {
  AliasStruct* self = Self(alias);
  bool result = AsyncHTTP_Reset(self->fetch);
  // A build still running for the load just dropped may write the value again; it is only read
  // after a later load succeeded, which overwrites it first.
  if (!AsyncHTTP_IsAlive(self->fetch)) self->value[0] = 0;
  return result;
}

// Always returns true. A missing result is reported as an empty string, never as false.
bool Alias_GetValue(void* alias, char* buffer, int32_t size) {
  AliasStruct* self = Self(alias);
  Debug_CheckPointer(buffer);
  // The value counts only when all three hold: the object is not skipped, the fetch has finished,
  // and it succeeded. A failed load that left text in value still yields "".
  bool loaded = !self->skipped.load() && !AsyncHTTP_IsAlive(self->fetch) && AsyncHTTP_IsOk(self->fetch);
  String_CopyLength(buffer, loaded ? self->value : "", size);
  return true;
}

bool Alias_IsLoadSkipped(void* alias) { return Self(alias)->skipped.load(); }
// A skipped load counts as complete even though no fetch ran.
bool Alias_IsLoadComplete(void* alias) {
  AliasStruct* self = Self(alias);
  return self->skipped.load() || AsyncHTTP_IsLoadComplete(self->fetch);
}
// A skipped load counts as ok regardless of the fetch's last result.
bool Alias_IsOk(void* alias) {
  AliasStruct* self = Self(alias);
  return self->skipped.load() || AsyncHTTP_IsOk(self->fetch);
}
bool Alias_IsAlive(void* alias) { return AsyncHTTP_IsAlive(Self(alias)->fetch); }
// Reports the fetch's last error. A skipped mark does not hide it.
bool Alias_GetLastError(void* alias, int32_t* code, int32_t* extendedCode) {
  return AsyncHTTP_GetLastError(Self(alias)->fetch, code, extendedCode);
}
bool Alias_GetErrorCount(void* alias, int32_t* count) {
  Debug_CheckPointer(count);
  *count = AsyncHTTP_GetErrorCount(Self(alias)->fetch);
  return true;
}
bool Alias_GetResumeTime(void* alias, double* time) {
  Debug_CheckPointer(time);
  *time = AsyncHTTP_GetResumeTime(Self(alias)->fetch);
  return true;
}
bool Alias_GetLimitSize(void* alias, int32_t* bytes) {
  Debug_CheckPointer(bytes);
  *bytes = AsyncHTTP_GetLimitSize(Self(alias)->fetch);
  return true;
}
bool Alias_SetLimitSize(void* alias, int32_t bytes) { return AsyncHTTP_SetLimitSize(Self(alias)->fetch, bytes); }
EventQueue Alias_GetEventQueueHandle(void* alias) { return AsyncHTTP_GetEventQueueHandle(Self(alias)->fetch); }
bool Alias_SetEventQueueHandle(void* alias, EventQueue queue) {
  return AsyncHTTP_SetEventQueueHandle(Self(alias)->fetch, queue);
}
bool Alias_SetErrorCallback(void* alias, void* user, AliasErrorCallback function) {
  return CallbackBase_Set(&Self(alias)->errorCallback, false, user, function);
}
bool Alias_SetCertStoreHandle(void* alias, CertStoreInterfaceStruct* store) {
  return AsyncHTTP_SetCertStoreHandle(Self(alias)->fetch, store);
}
bool Alias_Dump(void* alias, void* dictionary) { return AsyncHTTP_Dump(Self(alias)->fetch, dictionary); }

MeterRW Alias_GetMeterRWHandle(void* alias) { return AsyncHTTP_GetMeterRWHandle(Self(alias)->fetch); }
bool Alias_GetOverallUsage(void* alias, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetOverallUsage(Self(alias)->fetch, read, write);
}
bool Alias_GetMaxBandwidth(void* alias, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetMaxBandwidth(Self(alias)->fetch, read, write);
}
bool Alias_GetCurrentBandwidth(void* alias, int64_t* read, int64_t* write) {
  return AsyncHTTP_GetCurrentBandwidth(Self(alias)->fetch, read, write);
}
bool Alias_GetLimitBandwidth(void* alias, int32_t* read, int32_t* write) {
  return AsyncHTTP_GetLimitBandwidth(Self(alias)->fetch, read, write);
}
bool Alias_SetLimitBandwidth(void* alias, int32_t readLimit, int32_t writeLimit) {
  return AsyncHTTP_SetLimitBandwidth(Self(alias)->fetch, readLimit, writeLimit);
}
