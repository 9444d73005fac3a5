// The storage engine: one place where a repository's content lives (files on disk, piece files,
// an HTTP file tree, pieces and deltas over HTTP), reached through a back-end table chosen by type.
//
// Every request (exists, get, put, erase a piece, erase a file, complete a file) becomes a chain
// of steps run one after another on the IO worker: back-end I/O, the transforms between a piece's
// stored and plain forms, digest verification, and the hand-back of the result on the owner's
// event queue. Every start operation reports through exactly one call of its callback.
//
// States: created → (Storage_Configure) configured → working → (Storage_Shutdown, once) shut down,
// open chains drain with 989/1 → (Storage_Reset) unconfigured, or deleted at the last release.
#pragma once

#include <cstdint>

#include "base/storagerequest.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/meterrw.h"

constexpr ClassTag kStorageTag = 0xe9acbc51;
constexpr ClassTag kStorageChallengeTag = 0xe309a329;
constexpr uint32_t kStorageFormatContextTag = 0x42049fba;

// Text capacities (characters plus the terminator).
constexpr int32_t kStorageIdentifierSize = 8192;
constexpr int32_t kStoragePasswordSize = 320;
constexpr int32_t kStorageTypeSize = 320;

// Codes handed to completion callbacks besides the WebGetError codes 959, 960, 962, 964, 979,
// 988 and 989 (see web/webget.h) and HTTP statuses of the HTTP back ends.
constexpr int32_t kStorageErrorNone = 0;
constexpr int32_t kStorageErrorNotFound = 404;
constexpr int32_t kStorageErrorNotSupported = 501;
constexpr int32_t kStorageErrorSizeLimit = 959;
constexpr int32_t kStorageErrorCompression = 960;
constexpr int32_t kStorageErrorUnderflow = 962;
constexpr int32_t kStorageErrorOS = 964;
constexpr int32_t kStorageErrorHashFailure = 979;
constexpr int32_t kStorageErrorVCDiff = 988;
constexpr int32_t kStorageErrorStorage = 989;
// Details of 989.
constexpr int32_t kStorageDetailShutdown = 1;
constexpr int32_t kStorageDetailPasswordCancelled = 9;

// Key length the engine asks of the AES piece container.
constexpr int32_t kStorageAESKeyBits = 256;

// One step of a request's chain; opaque, read through the Storage_Operation accessors below.
struct StorageOperation;

// (storage, user, subject, error, detail) on the thread of the storage's event queue. The subject
// is the StorageRequest for Exists, Get and Put, null for Erase, the file-list member for FileErase
// and FileComplete.
typedef void (*StorageCompleteCallback)(void* storage, void* user, void* subject, int32_t error, int32_t detail);
// (storage, user, operation) on the thread of the storage's event queue: fill the delta request of
// the operation's request (Storage_OperationGetArgument1) with the source pieces, then finish the
// operation, now or later, with Storage_OperationComplete.
typedef void (*StorageDeltaSourceCallback)(void* storage, void* user, StorageOperation* operation);

// The sixteen entries of a back end, in this order. Entries Exists to FileComplete complete their
// operation exactly once through Storage_OperationComplete, before they return or later from any
// thread. Every entry but SetActive must be present.
struct StorageInterface {
  const char* Name;
  bool (*Create)(void** backEnd);
  void* (*AddRef)(void* backEnd);
  int32_t (*Release)(void** backEnd);
  bool (*SetLogCallback)(void* backEnd, void* user, ClassPrintLogCallback callback);
  // Reads the back end's keys and sets the storage identifier; may set bit 1 of *flags (when
  // flags is not null) for a storage that holds nothing yet. False after logging
  // "Configuration dictionary missing %s".
  bool (*Configure)(void* backEnd, void* storage, void* appConfig, void* storageConfig, int32_t* flags);
  // Every operation the back end still holds is completed with 989, detail 1.
  bool (*Shutdown)(void* backEnd, void* storage);
  bool (*SetActive)(void* backEnd, void* storage, bool active);
  bool (*Dump)(void* backEnd, void* storage, void* dictionary);
  bool (*Process)(void* backEnd, void* storage);
  // Arguments: request, request member.
  bool (*Exists)(void* backEnd, StorageOperation* operation);
  bool (*Get)(void* backEnd, StorageOperation* operation);
  bool (*Put)(void* backEnd, StorageOperation* operation);
  // Arguments: metafile, piece index.
  bool (*Erase)(void* backEnd, StorageOperation* operation);
  // Arguments: file list, file-list member.
  bool (*FileErase)(void* backEnd, StorageOperation* operation);
  bool (*FileComplete)(void* backEnd, StorageOperation* operation);
};

// The four back ends; each is defined in its own module.
extern const StorageInterface StorageFile_INTERFACE;       // "StorageFile", type "file"
extern const StorageInterface StorageFilePiece_INTERFACE;  // "StorageFilePiece", type "filePiece"
extern const StorageInterface StorageHTTP_INTERFACE;       // "StorageHTTP", type "http"
extern const StorageInterface StorageHTTPPiece_INTERFACE;  // "StorageHTTPPiece", type "httpPiece"

// House operations.
bool Storage_Create(void** storage);
bool Storage_Delete(void** storage);
void* Storage_AddRef(void* storage);
int32_t Storage_Release(void** storage);
bool Storage_GetInstanceId(void* storage, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(Storage);
bool Storage_GetVerbose(void* storage);
bool Storage_VerboseLog(void* storage, const char* format, ...);

// Plain accessors.
int32_t Storage_GetFlags(void* storage);
bool Storage_SetFlags(void* storage, int32_t flags);
bool Storage_GetIdentifier(void* storage, char* buffer, int32_t capacity);
// Valid until the identifier is set again (back ends set it once, at configuration).
const char* Storage_GetIdentifierPtr(void* storage);
bool Storage_SetIdentifier(void* storage, const char* identifier);
EventQueue Storage_GetEventQueueHandle(void* storage);
bool Storage_SetEventQueueHandle(void* storage, EventQueue queue);
void* Storage_GetTrafficControllerHandle(void* storage);
bool Storage_SetTrafficControllerHandle(void* storage, void* controller);
const StorageInterface* Storage_GetInterface(void* storage);
bool Storage_HasInterface(void* storage);
void* Storage_GetInterfaceHandle(void* storage);
MeterRW Storage_GetMeterRWHandle(void* storage);
bool Storage_GetOverallUsage(void* storage, int64_t* read, int64_t* write);
bool Storage_GetMaxBandwidth(void* storage, int64_t* read, int64_t* write);
bool Storage_GetCurrentBandwidth(void* storage, int64_t* read, int64_t* write);
bool Storage_GetLimitBandwidth(void* storage, int32_t* read, int32_t* write);
bool Storage_SetLimitBandwidth(void* storage, int32_t readLimit, int32_t writeLimit);
// The password is never written to the log or to a dump.
bool Storage_GetPassword(void* storage, char* buffer, int32_t capacity);
bool Storage_SetPassword(void* storage, const char* password);
double Storage_GetIOTime(void* storage);
bool Storage_SetIOTime(void* storage, double time);
int32_t Storage_GetErrorCount(void* storage);
int32_t Storage_DecrementErrorCount(void* storage);
int32_t Storage_GetPendingRequests(void* storage);
int32_t Storage_IncrementPendingRequests(void* storage);
int32_t Storage_DecrementPendingRequests(void* storage);
bool Storage_SetDeltaSourceCallback(void* storage, void* user, StorageDeltaSourceCallback callback);
bool Storage_IsShutdown(void* storage);

// Settings of a back end: the storage configuration's key, else "storage.<key>" of the
// application configuration (either dictionary may be null). False when neither has it.
bool Storage_ConfigGetString(void* appConfig, void* storageConfig, const char* key, char* out, int32_t size);
bool Storage_ConfigGetBoolean(void* appConfig, void* storageConfig, const char* key, bool* value);
bool Storage_ConfigGetInt32(void* appConfig, void* storageConfig, const char* key, int32_t* value);

// Configuration and control.
bool Storage_Configure(void* storage, void* appConfig, void* storageConfig, int32_t* flags);
// "file", "filePiece", "http", anything else httpPiece; without regard to case.
const StorageInterface* Storage_InterfaceFromName(const char* type);
// "none" (null), "file", "filePiece", "http", "httpPiece", "unknown".
const char* Storage_NameFromInterface(const StorageInterface* storageInterface);
bool Storage_SetInterface(void* storage, const StorageInterface* storageInterface);
bool Storage_Reset(void* storage);
bool Storage_Shutdown(void* storage);
bool Storage_SetActive(void* storage, bool active);
bool Storage_Process(void* storage);
bool Storage_Dump(void* storage, void* dictionary);

// Requests: each returns at once and reports through exactly one call of the callback.
bool Storage_Exists(void* storage, void* request, void* user, StorageCompleteCallback callback);
// offsetCache may be null.
bool Storage_Get(void* storage, void* request, void* offsetCache, void* user, StorageCompleteCallback callback);
// Reads the request's pieces and checks them against the metafile's digests, as Storage_Get does,
// without keeping them: where the storage holds plain files, the bytes are hashed as they are read
// and the request's buffer is left untouched (its contents are then undefined); elsewhere this is
// Storage_Get. kStorageErrorHashFailure for a piece that is short or differs.
bool Storage_Check(void* storage, void* request, void* user, StorageCompleteCallback callback);
bool Storage_Put(void* storage, void* request, void* user, StorageCompleteCallback callback);
bool Storage_Erase(void* storage, void* metafile, int32_t index, void* user, StorageCompleteCallback callback);
bool Storage_FileErase(void* storage, void* fileList, void* member, void* user, StorageCompleteCallback callback);
bool Storage_FileComplete(void* storage, void* fileList, void* member, void* user,
                          StorageCompleteCallback callback);

// Expands a piece or delta name: {SourceInfoHash}, {TargetInfoHash}, {TargetDigest}, {TargetIndex}
// (names without regard to case) after the standard expanders. sourceInfoHash may be null.
bool Storage_Format(void* storage, const char* format, void* targetMetaFile, int32_t targetIndex,
                    const char* sourceInfoHash, char* output, int32_t capacity);

// Steps. Back ends and the delta-source callback finish the step they were given, exactly once.
bool Storage_OperationComplete(StorageOperation* operation, int32_t error, int32_t detail);
void* Storage_OperationGetStorage(StorageOperation* operation);
// Request (Exists, Get, Put, delta source), metafile (Erase) or file list (FileErase, FileComplete).
void* Storage_OperationGetArgument1(StorageOperation* operation);
// Request member, piece index, file-list member, or offset cache (delta source; may be null).
intptr_t Storage_OperationGetArgument2(StorageOperation* operation);
void* Storage_OperationGetArgument3(StorageOperation* operation);
int32_t Storage_OperationGetError(StorageOperation* operation);
int32_t Storage_OperationGetDetail(StorageOperation* operation);
