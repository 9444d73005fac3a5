// First version of the back end: every entry present, every request answered 501 until the
// transfers follow.
#include "base/storagehttp.h"

#include "core/core.h"
#include "core/str.h"

namespace {

struct Backend {
  ClassHeader header;
  ClassPrint print;
};

Backend* Self(void* handle) { return Class_CheckTagAs<Backend>(handle, kStorageHTTPTag, __FILE__, __LINE__); }

bool NotSupported(StorageOperation* operation) {
  return Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageHTTP, Self, print, "StorageHTTP");
CLASS_REFCOUNT_DEFINE(StorageHTTP, void*, Self);

bool StorageHTTP_Delete(void** backEnd) {
  Debug_CheckPointer(backEnd);
  Class_Destroy(Self(*backEnd));
  *backEnd = nullptr;
  return true;
}

bool StorageHTTP_Create(void** backEnd) {
  Debug_CheckPointer(backEnd);
  auto* self = Class_Create(Backend, kStorageHTTPTag, StorageHTTP_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageHTTP", __FILE__, __LINE__);
  *backEnd = self;
  return true;
}

bool StorageHTTP_Configure(void* backEnd, void*, void*, void*, int32_t*) {
  Self(backEnd);
  return false;
}
bool StorageHTTP_Shutdown(void* backEnd, void*) { return Self(backEnd) != nullptr; }
bool StorageHTTP_SetActive(void* backEnd, void*, bool) { return Self(backEnd) != nullptr; }
bool StorageHTTP_Dump(void* backEnd, void*, void*) { return Self(backEnd) != nullptr; }
bool StorageHTTP_Process(void* backEnd, void*) { return Self(backEnd) != nullptr; }
bool StorageHTTP_Exists(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTP_Get(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTP_Put(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTP_Erase(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTP_FileErase(void*, StorageOperation* operation) { return NotSupported(operation); }
bool StorageHTTP_FileComplete(void*, StorageOperation* operation) { return NotSupported(operation); }

constexpr StorageInterface StorageHTTP_INTERFACE = {
    .Name = "StorageHTTP",
    .Create = StorageHTTP_Create,
    .AddRef = StorageHTTP_AddRef,
    .Release = StorageHTTP_Release,
    .SetLogCallback = StorageHTTP_SetLogCallback,
    .Configure = StorageHTTP_Configure,
    .Shutdown = StorageHTTP_Shutdown,
    .SetActive = StorageHTTP_SetActive,
    .Dump = StorageHTTP_Dump,
    .Process = StorageHTTP_Process,
    .Exists = StorageHTTP_Exists,
    .Get = StorageHTTP_Get,
    .Put = StorageHTTP_Put,
    .Erase = StorageHTTP_Erase,
    .FileErase = StorageHTTP_FileErase,
    .FileComplete = StorageHTTP_FileComplete,
};
