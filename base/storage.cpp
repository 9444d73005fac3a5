// The storage engine's object: configuration and back-end choice, accessors, control, status and
// the expansion of piece and delta names. The chains of steps live in storage-chain.cpp.
#include "base/storage.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storage-internal.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/time.h"

namespace {

// The words of a "flags" text and the bits they stand for.
struct FlagWord {
  // Word is matched against the configuration text without regard to case; bit is ORed into the
  // result.
  const char* word;
  int32_t bit;
};
constexpr FlagWord kFlagWords[] = {
    {"pad", kStorageFlagPad},
    {"gzip", kStorageFlagGZip},
    {"vcdiff", kStorageFlagVCDiff},
    {"aes256", kStorageFlagAES256},
};

// Splits the text at commas, trims whitespace around each word and ORs in the bit of each known
// word. Unknown or empty words add nothing, and repeated words set the same bit again. Example: "
// GZip , aes256,bogus" gives kStorageFlagGZip | kStorageFlagAES256.
int32_t ParseFlagWords(std::string_view text) {
  int32_t flags = 0;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view word = text.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop after this word. A
    // trailing comma, as in "pad,", also leaves empty text, so no empty word follows.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!word.empty() && isspace(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    // A string_view slice is not terminated, and the comparison takes a C string, so the word is
    // copied first.
    std::string owned(word);
    for (const FlagWord& known : kFlagWords) {
      if (String_CompareWithoutCase(owned.c_str(), known.word)) flags |= known.bit;
    }
  }
  return flags;
}

// Reads "flags" of a storage configuration; false after logging for a value of another type.
bool ReadFlags(void* storage, void* storageConfig, int32_t* flags) {
  *flags = 0;
  DictionaryType type = kDictionaryTypeUnknown;
  // A missing "flags" key is not an error: flags stay 0 and the read succeeds.
  if (!Dictionary_GetTypeByKey(storageConfig, "flags", &type)) return true;
  // Numbers are taken as a bit mask as they are. The floating value is cast toward zero, so 5.9
  // gives 5.
  if (type == kDictionaryTypeInt64) {
    int64_t value = 0;
    Dictionary_GetInt64ByKey(storageConfig, "flags", &value);
    *flags = static_cast<int32_t>(value);
  } else if (type == kDictionaryTypeFloat64) {
    double value = 0;
    Dictionary_GetFloat64ByKey(storageConfig, "flags", &value);
    *flags = static_cast<int32_t>(value);
  } else if (type == kDictionaryTypeString) {
    const char* text = nullptr;
    // A null string pointer is read as empty text, which gives no flags.
    Dictionary_GetStringPtrByKey(storageConfig, "flags", &text);
    *flags = ParseFlagWords(text != nullptr ? text : "");
  } else {
    // Any other type fails the configuration after logging the type's numeric code.
    Storage_Log(storage, "Configuration dictionary invalid flag type (%d)", static_cast<int32_t>(type));
    return false;
  }
  return true;
}

// Release goes through the current table, so this must run before storageInterface changes.
// backEnd is cleared in every case, so a second call does nothing.
void ReleaseBackEnd(StorageStruct* self) {
  if (self->backEnd != nullptr) self->storageInterface->Release(&self->backEnd);
  self->backEnd = nullptr;
}

// SetActive is left out because Storage_SetActive tests it for null before calling it; every other
// entry is called without a test.
void CheckInterface(const StorageInterface* table) {
  // Every entry but SetActive is required.
  Debug_CheckPointer(table->Name);
  Debug_CheckPointer(table->Create);
  Debug_CheckPointer(table->AddRef);
  Debug_CheckPointer(table->Release);
  Debug_CheckPointer(table->SetLogCallback);
  Debug_CheckPointer(table->Configure);
  Debug_CheckPointer(table->Shutdown);
  Debug_CheckPointer(table->Dump);
  Debug_CheckPointer(table->Process);
  Debug_CheckPointer(table->Exists);
  Debug_CheckPointer(table->Get);
  Debug_CheckPointer(table->Put);
  Debug_CheckPointer(table->Erase);
  Debug_CheckPointer(table->FileErase);
  Debug_CheckPointer(table->FileComplete);
}

// The context of one name expansion.
struct StorageFormatContext {
  // Holds kStorageFormatContextTag, which ExpandFormat checks on the user pointer before it reads
  // the other fields.
  uint32_t tag;
  const char* sourceInfoHash;
  void* targetMetaFile;
  // Piece index in the target metafile. Only TargetDigest checks it against the piece total.
  int32_t targetIndex;
};

// Expander for String_Expand. It writes the value of one named placeholder into output and returns
// true. It returns false for an unknown name, or when the needed input is missing, such as
// TargetInfoHash with no target metafile or SourceInfoHash given as null.
bool ExpandFormat(void* user, const char* name, const char* argument, char* output, int32_t size) {
  (void)argument;
  auto* context = static_cast<StorageFormatContext*>(Class_CheckBareTag(user, kStorageFormatContextTag, __FILE__,
                                                                        __LINE__));
  if (String_CompareWithoutCase(name, "SourceInfoHash")) {
    if (context->sourceInfoHash == nullptr) return false;
    String_CopyLength(output, context->sourceInfoHash, size);
    return true;
  }
  if (String_CompareWithoutCase(name, "TargetInfoHash")) {
    if (context->targetMetaFile == nullptr) return false;
    return MetaFile_GetId(context->targetMetaFile, output, size);
  }
  if (String_CompareWithoutCase(name, "TargetDigest")) {
    if (context->targetMetaFile == nullptr) return false;
    void* pieceList = MetaFile_GetPieceListHandle(context->targetMetaFile);
    int32_t total = 0;
    if (pieceList == nullptr || !PieceList_GetPieceTotal(pieceList, &total)) return false;
    // Indices outside 0..total-1 fail before they reach the piece list. With 10 pieces, index 10
    // or -1 fails.
    if (context->targetIndex < 0 || context->targetIndex >= total) return false;
    return PieceList_GetDigestStringByIndex(pieceList, context->targetIndex, output, size);
  }
  if (String_CompareWithoutCase(name, "TargetIndex")) {
    // TargetIndex needs no metafile: index 7 expands to "7", and a negative index is printed as it
    // is.
    String_Print(output, size, "%d", context->targetIndex);
    return true;
  }
  return false;
}

}  // namespace

// Checks the handle's class tag against kStorageTag before the cast. Every function below that
// takes a storage handle goes through it.
StorageStruct* Storage_Self(void* handle) {
  return Class_CheckTagAs<StorageStruct>(handle, kStorageTag, __FILE__, __LINE__);
}

CLASS_PRINT_DEFINE_FAMILY(Storage, Storage_Self, print, "Storage");
// Supplies the Storage_AddRef and Storage_Release declared in the header. The last release ends in
// Storage_Delete, which Storage_Create registers with Class_Create.
CLASS_REFCOUNT_DEFINE(Storage, void*, Storage_Self);

bool Storage_GetVerbose(void* storage) { return Storage_IsVerboseLevel(storage, 1); }

bool Storage_VerboseLog(void* storage, const char* format, ...) {
  StorageStruct* self = Storage_Self(storage);
  // Below verbose level 1 nothing is formatted and the result is false.
  if (!Storage_GetVerbose(storage)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Storage_Delete(void** storage) {
  Debug_CheckPointer(storage);
  StorageStruct* self = Storage_Self(*storage);
  // The back end must be released while storageInterface still points at its table, because
  // ReleaseBackEnd calls Release through it.
  ReleaseBackEnd(self);
  self->storageInterface = nullptr;
  // Hand-backs hold a reference, so none can still be queued here; this drops stray ones only.
  EventQueue_RemoveInstance(self->eventQueue, self);
  // Drops the delta-source callback and its user pointer, so no request can reach it once the
  // record is gone.
  CallbackBase_ResetReal(&self->deltaSource);
  if (self->meter != nullptr) MeterRW_Release(&self->meter);
  CriticalSection_Delete(&self->stateLock);
  CriticalSection_Delete(&self->challengeLock);
  // Untracking pairs with kClassCreateTracked in Storage_Create and must come before the memory is
  // destroyed.
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *storage = nullptr;
  return true;
}

bool Storage_Create(void** storage) {
  Debug_CheckPointer(storage);
  *storage = nullptr;
  // The record starts with no back end, event queue or identifier. Storage_Configure or
  // Storage_SetInterface supplies the back end.
  StorageStruct* self = Class_Create(StorageStruct, kStorageTag, Storage_Delete, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "Storage", __FILE__, __LINE__);
  CriticalSection_Create(&self->stateLock);
  CriticalSection_Create(&self->challengeLock);
  MeterRW_Create(&self->meter);
  // IO time starts at the creation time rather than at 0.
  self->ioTime = Time_GetCurrent();
  *storage = self;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------------------------

int32_t Storage_GetFlags(void* storage) { return Storage_Self(storage)->flags; }

bool Storage_SetFlags(void* storage, int32_t flags) {
  Storage_Self(storage)->flags = flags;
  return true;
}

bool Storage_GetIdentifier(void* storage, char* buffer, int32_t capacity) {
  StorageStruct* self = Storage_Self(storage);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  // True only when String_CopyLength reports as many characters as the identifier holds. A copy
  // cut short by a small capacity gives false, even though the buffer was written.
  return String_CopyLength(buffer, self->identifier.c_str(), capacity) ==
         static_cast<int32_t>(self->identifier.size());
}

const char* Storage_GetIdentifierPtr(void* storage) { return Storage_Self(storage)->identifier.c_str(); }

bool Storage_SetIdentifier(void* storage, const char* identifier) {
  StorageStruct* self = Storage_Self(storage);
  Debug_CheckPointer(identifier);
  // Keeps at most kStorageIdentifierSize - 1 = 8191 characters, so the identifier always fits a
  // buffer of kStorageIdentifierSize. strnlen stops there even when the input has no terminator
  // within that range.
  self->identifier.assign(identifier, strnlen(identifier, kStorageIdentifierSize - 1));
  return true;
}

EventQueue Storage_GetEventQueueHandle(void* storage) { return Storage_Self(storage)->eventQueue; }

bool Storage_SetEventQueueHandle(void* storage, EventQueue queue) {
  Storage_Self(storage)->eventQueue = queue;
  return true;
}

void* Storage_GetTrafficControllerHandle(void* storage) { return Storage_Self(storage)->trafficController; }

bool Storage_SetTrafficControllerHandle(void* storage, void* controller) {
  Storage_Self(storage)->trafficController = controller;
  return true;
}

const StorageInterface* Storage_GetInterface(void* storage) { return Storage_Self(storage)->storageInterface; }
bool Storage_HasInterface(void* storage) { return Storage_Self(storage)->storageInterface != nullptr; }
void* Storage_GetInterfaceHandle(void* storage) { return Storage_Self(storage)->backEnd; }
MeterRW Storage_GetMeterRWHandle(void* storage) { return Storage_Self(storage)->meter; }

bool Storage_GetOverallUsage(void* storage, int64_t* read, int64_t* write) {
  return MeterRW_GetOverallUsage(Storage_Self(storage)->meter, read, write);
}
bool Storage_GetMaxBandwidth(void* storage, int64_t* read, int64_t* write) {
  return MeterRW_GetMaxBandwidth(Storage_Self(storage)->meter, read, write);
}
bool Storage_GetCurrentBandwidth(void* storage, int64_t* read, int64_t* write) {
  return MeterRW_GetCurrentBandwidth(Storage_Self(storage)->meter, read, write);
}
bool Storage_GetLimitBandwidth(void* storage, int32_t* read, int32_t* write) {
  return MeterRW_GetLimitBandwidth(Storage_Self(storage)->meter, read, write);
}
bool Storage_SetLimitBandwidth(void* storage, int32_t readLimit, int32_t writeLimit) {
  return MeterRW_SetLimitBandwidth(Storage_Self(storage)->meter, readLimit, writeLimit);
}

bool Storage_GetPassword(void* storage, char* buffer, int32_t capacity) {
  StorageStruct* self = Storage_Self(storage);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  // Read under stateLock, since Storage_SetPassword may replace the string from another thread
  // during the copy.
  core::ScopedCriticalSection hold(self->stateLock);
  return String_CopyLength(buffer, self->password.c_str(), capacity) == static_cast<int32_t>(self->password.size());
}

bool Storage_SetPassword(void* storage, const char* password) {
  StorageStruct* self = Storage_Self(storage);
  core::ScopedCriticalSection hold(self->stateLock);
  // A null password clears it. A longer one is cut to kStoragePasswordSize - 1 = 319 characters.
  self->password.assign(password != nullptr ? password : "",
                        password != nullptr ? strnlen(password, kStoragePasswordSize - 1) : 0);
  return true;
}

double Storage_GetIOTime(void* storage) {
  StorageStruct* self = Storage_Self(storage);
  core::ScopedCriticalSection hold(self->stateLock);
  return self->ioTime;
}

bool Storage_SetIOTime(void* storage, double time) {
  StorageStruct* self = Storage_Self(storage);
  core::ScopedCriticalSection hold(self->stateLock);
  self->ioTime = time;
  return true;
}

int32_t Storage_GetErrorCount(void* storage) { return Storage_Self(storage)->errorCount.load(); }
// Returns the new value: with 3 errors counted this returns 2. The count is atomic, so worker
// threads need no lock.
int32_t Storage_DecrementErrorCount(void* storage) { return --Storage_Self(storage)->errorCount; }
int32_t Storage_GetPendingRequests(void* storage) { return Storage_Self(storage)->pendingRequests.load(); }
int32_t Storage_IncrementPendingRequests(void* storage) { return ++Storage_Self(storage)->pendingRequests; }
// With one request pending this returns 0, the value a caller can test to see that the storage has
// gone idle.
int32_t Storage_DecrementPendingRequests(void* storage) { return --Storage_Self(storage)->pendingRequests; }

bool Storage_SetDeltaSourceCallback(void* storage, void* user, StorageDeltaSourceCallback callback) {
  StorageStruct* self = Storage_Self(storage);
  // A null callback clears any earlier one instead of storing a null function.
  if (callback == nullptr) return CallbackBase_ResetReal(&self->deltaSource);
  return CallbackBase_Set(&self->deltaSource, false, user, callback);
}

bool Storage_IsShutdown(void* storage) { return Storage_Self(storage)->shutdown.load(); }

// ---------------------------------------------------------------------------------------------
// Configuration and control
// ---------------------------------------------------------------------------------------------

bool Storage_ConfigGetString(void* appConfig, void* storageConfig, const char* key, char* out, int32_t size) {
  // The storage configuration's key wins. The application configuration is read only when that
  // lookup fails or storageConfig is null.
  if (storageConfig != nullptr && Dictionary_GetStringByKey(storageConfig, key, out, size)) return true;
  std::string path = std::string("storage.") + key;
  return appConfig != nullptr && Dictionary_GetStringByPath(appConfig, path.c_str(), out, size);
}

bool Storage_ConfigGetBoolean(void* appConfig, void* storageConfig, const char* key, bool* value) {
  if (storageConfig != nullptr && Dictionary_GetBooleanByKey(storageConfig, key, value)) return true;
  std::string path = std::string("storage.") + key;
  return appConfig != nullptr && Dictionary_GetBooleanByPath(appConfig, path.c_str(), value);
}

bool Storage_ConfigGetInt32(void* appConfig, void* storageConfig, const char* key, int32_t* value) {
  if (storageConfig != nullptr && Dictionary_GetInt32ByKey(storageConfig, key, value)) return true;
  std::string path = std::string("storage.") + key;
  return appConfig != nullptr && Dictionary_GetInt32ByPath(appConfig, path.c_str(), value);
}

const StorageInterface* Storage_InterfaceFromName(const char* type) {
  Debug_CheckPointer(type);
  if (String_CompareWithoutCase(type, "file")) return &StorageFile_INTERFACE;
  if (String_CompareWithoutCase(type, "filePiece")) return &StorageFilePiece_INTERFACE;
  if (String_CompareWithoutCase(type, "http")) return &StorageHTTP_INTERFACE;
  // Any unrecognised type selects httpPiece, so "ftp" or an empty type gives
  // StorageHTTPPiece_INTERFACE.
  return &StorageHTTPPiece_INTERFACE;
}

const char* Storage_NameFromInterface(const StorageInterface* storageInterface) {
  if (storageInterface == nullptr) return "none";
  if (storageInterface == &StorageFile_INTERFACE) return "file";
  if (storageInterface == &StorageFilePiece_INTERFACE) return "filePiece";
  if (storageInterface == &StorageHTTP_INTERFACE) return "http";
  if (storageInterface == &StorageHTTPPiece_INTERFACE) return "httpPiece";
  return "unknown";
}

bool Storage_SetInterface(void* storage, const StorageInterface* storageInterface) {
  StorageStruct* self = Storage_Self(storage);
  // Setting the table already in use keeps the existing back end and its state.
  if (self->storageInterface == storageInterface) return true;
  if (storageInterface != nullptr) CheckInterface(storageInterface);
  // The old back end is released before the new table is installed, so at most one back end exists
  // at a time. With a null table the storage is left with none.
  ReleaseBackEnd(self);
  self->storageInterface = storageInterface;
  if (storageInterface == nullptr) return true;
  storageInterface->Create(&self->backEnd);
  // Routes the back end's log through Storage_Log with this storage as its user.
  storageInterface->SetLogCallback(self->backEnd, self, Storage_Log);
  return true;
}

bool Storage_Configure(void* storage, void* appConfig, void* storageConfig, int32_t* flags) {
  StorageStruct* self = Storage_Self(storage);
  Debug_CheckPointer(storageConfig);
  char type[kStorageTypeSize] = "";
  // The type is read only from the storage configuration, never from "storage.type" of the
  // application configuration.
  if (!Dictionary_GetStringByKey(storageConfig, "type", type, sizeof type)) {
    Storage_Log(self, "Configuration dictionary missing %s", "type");
    return false;
  }
  int32_t storageFlags = 0;
  if (!ReadFlags(self, storageConfig, &storageFlags)) return false;
  // Plain file trees keep the content stream's padding implicitly and take nothing else.
  if (String_CompareWithoutCase(type, "file") || String_CompareWithoutCase(type, "http")) {
    // Any flags given are overwritten. For example, "gzip,aes256" on type "file" still ends as
    // kStorageFlagPad alone.
    storageFlags = kStorageFlagPad;
  }
  self->flags = storageFlags;
  for (char* c = type; *c != 0; c++) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  Storage_SetInterface(self, Storage_InterfaceFromName(type));
  // The result is the back end's. The interface and flags stay set even when it returns false.
  return self->storageInterface->Configure(self->backEnd, self, appConfig, storageConfig, flags);
}

bool Storage_Reset(void* storage) {
  StorageStruct* self = Storage_Self(storage);
  Storage_SetInterface(self, nullptr);
  // The shutdown flag is not cleared here. After a reset, Storage_Shutdown returns at once and
  // Storage_SetActive does nothing.
  Storage_SetPassword(self, "");
  // Events queued for this storage are the hand-backs and delta-source steps of open chains; each
  // holds a reference and must run so that every callback is called once, so none is removed.
  return true;
}

bool Storage_Shutdown(void* storage) {
  StorageStruct* self = Storage_Self(storage);
  bool expected = false;
  {
    // Under the challenge lock, so that no decrypt step can park a new challenge after the drain.
    core::ScopedCriticalSection hold(self->challengeLock);
    // Only the first call moves shutdown from false to true. Later calls return true without
    // touching the back end or the challenges.
    if (!self->shutdown.compare_exchange_strong(expected, true)) return true;
  }
  // The back end completes what it holds with 989/1 first. The waiting password challenges are
  // drained after it.
  if (self->storageInterface != nullptr) self->storageInterface->Shutdown(self->backEnd, self);
  Storage_ChallengeShutdown(self);
  return true;
}

bool Storage_SetActive(void* storage, bool active) {
  StorageStruct* self = Storage_Self(storage);
  // Ignored after shutdown or with no back end. SetActive is the one optional table entry, hence
  // the null test.
  if (self->shutdown.load() || self->storageInterface == nullptr) return true;
  if (self->storageInterface->SetActive != nullptr) self->storageInterface->SetActive(self->backEnd, self, active);
  return true;
}

bool Storage_Process(void* storage) {
  StorageStruct* self = Storage_Self(storage);
  if (self->storageInterface != nullptr) self->storageInterface->Process(self->backEnd, self);
  return true;
}

bool Storage_Dump(void* storage, void* dictionary) {
  StorageStruct* self = Storage_Self(storage);
  Debug_CheckPointer(dictionary);
  Dictionary_SetStringByKey(dictionary, "type", Storage_NameFromInterface(self->storageInterface));
  Dictionary_SetStringByKey(dictionary, "id", self->header.InstanceId);
  Dictionary_SetInt32ByKey(dictionary, "errorCount", self->errorCount.load());
  Dictionary_SetInt32ByKey(dictionary, "pendingRequests", self->pendingRequests.load());
  int64_t read = 0;
  int64_t write = 0;
  // Meter values are written before the back end's Dump, which adds its own keys afterwards.
  MeterRW_GetOverallUsage(self->meter, &read, &write);
  Dictionary_SetInt64ByKey(dictionary, "readBytes", read);
  Dictionary_SetInt64ByKey(dictionary, "writeBytes", write);
  // Reset between readings, so a getter that fails writes 0 rather than the previous reading.
  read = write = 0;
  MeterRW_GetMaxBandwidth(self->meter, &read, &write);
  Dictionary_SetInt64ByKey(dictionary, "maxReadSpeed", read);
  Dictionary_SetInt64ByKey(dictionary, "maxWriteSpeed", write);
  read = write = 0;
  MeterRW_GetCurrentBandwidth(self->meter, &read, &write);
  Dictionary_SetInt64ByKey(dictionary, "readSpeed", read);
  Dictionary_SetInt64ByKey(dictionary, "writeSpeed", write);
  if (self->storageInterface != nullptr) self->storageInterface->Dump(self->backEnd, self, dictionary);
  return true;
}

bool Storage_Format(void* storage, const char* format, void* targetMetaFile, int32_t targetIndex,
                    const char* sourceInfoHash, char* output, int32_t capacity) {
  // Only checks the handle: the storage itself takes no part in the expansion.
  Storage_Self(storage);
  Debug_CheckPointer(format);
  Debug_CheckPointer(output);
  if (capacity <= 0) return false;
  // The format is copied into output and expanded in place. A copy shorter than the format, cut to
  // fit capacity, fails before any expansion.
  if (String_CopyLength(output, format, capacity) != static_cast<int32_t>(strlen(format))) return false;
  // The context lives on the stack and is used only during String_Expand. The tag lets
  // ExpandFormat reject any other user pointer.
  StorageFormatContext context = {kStorageFormatContextTag, sourceInfoHash, targetMetaFile, targetIndex};
  return String_Expand(output, capacity, &context, ExpandFormat);
}
