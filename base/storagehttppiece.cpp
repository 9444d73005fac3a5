// First version of the back end: every entry present, every request answered 501 until the
// transfers follow.
#include "base/storagehttppiece.h"

#include "core/core.h"
#include "core/str.h"

namespace {

struct Backend {
  ClassHeader header;
  ClassPrint print;
};

Backend* Self(void* handle) { return Class_CheckTagAs<Backend>(handle, kStorageHTTPPieceTag, __FILE__, __LINE__); }

bool NotSupported(StorageOperation* operation) {
  return Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageHTTPPiece, Self, print, "StorageHTTPPiece");
CLASS_REFCOUNT_DEFINE(StorageHTTPPiece, void*, Self);

bool StorageHTTPPiece_Delete(void** backEnd) {
  Debug_CheckPointer(backEnd);
  Class_Destroy(Self(*backEnd));
  *backEnd = nullptr;
  return true;
}

bool StorageHTTPPiece_Create(void** backEnd) {
  Debug_CheckPointer(backEnd);
  auto* self = Class_Create(Backend, kStorageHTTPPieceTag, StorageHTTPPiece_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageHTTPPiece", __FILE__, __LINE__);
  *backEnd = self;
  return true;
}

bool StorageHTTPPiece_Configure(void* backEnd, void*, void*, void*, int32_t*) {
  Self(backEnd);
  return false;
}
bool StorageHTTPPiece_Shutdown(void* backEnd, void*) { return Self(backEnd) != nullptr; }
bool StorageHTTPPiece_SetActive(void* backEnd, void*, bool) { return Self(backEnd) != nullptr; }
bool StorageHTTPPiece_Dump(void* backEnd, void*, void*) { return Self(backEnd) != nullptr; }
bool StorageHTTPPiece_Process(void* backEnd, void*) { return Self(backEnd) != nullptr; }
bool StorageHTTPPiece_Exists(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTPPiece_Get(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTPPiece_Put(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTPPiece_Erase(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTPPiece_FileErase(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTPPiece_FileComplete(void*, StorageOperation* operation) { return NotSupported(operation); }

constexpr StorageInterface StorageHTTPPiece_INTERFACE = {
    .Name = "StorageHTTPPiece",
    .Create = StorageHTTPPiece_Create,
    .AddRef = StorageHTTPPiece_AddRef,
    .Release = StorageHTTPPiece_Release,
    .SetLogCallback = StorageHTTPPiece_SetLogCallback,
    .Configure = StorageHTTPPiece_Configure,
    .Shutdown = StorageHTTPPiece_Shutdown,
    .SetActive = StorageHTTPPiece_SetActive,
    .Dump = StorageHTTPPiece_Dump,
    .Process = StorageHTTPPiece_Process,
    .Exists = StorageHTTPPiece_Exists,
    .Get = StorageHTTPPiece_Get,
    .Put = StorageHTTPPiece_Put,
    .Erase = StorageHTTPPiece_Erase,
    .FileErase = StorageHTTPPiece_FileErase,
    .FileComplete = StorageHTTPPiece_FileComplete,
};
