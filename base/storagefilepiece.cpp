// The file-piece back end: one file per piece under a root directory.
#include "base/storagefilepiece.h"

#include <cstdarg>

#include "core/core.h"
#include "core/str.h"

namespace {

struct StorageFilePieceStruct {
  ClassHeader header;
  ClassPrint print;
};

StorageFilePieceStruct* Self(void* handle) {
  return Class_CheckTagAs<StorageFilePieceStruct>(handle, kStorageFilePieceTag, __FILE__, __LINE__);
}

bool NotImplemented(StorageOperation* operation) {
  return Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageFile, Self, print, "StorageFilePiece");
CLASS_REFCOUNT_DEFINE(StorageFile, void*, Self);

bool StorageFilePiece_GetVerbose(void* backEnd) { return StorageFilePiece_IsVerboseLevel(backEnd, 1); }

bool StorageFilePiece_VerboseLog(void* backEnd, const char* format, ...) {
  StorageFilePieceStruct* self = Self(backEnd);
  if (!StorageFilePiece_GetVerbose(backEnd)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool StorageFilePiece_Delete(void** backEnd) {
  Debug_CheckPointer(backEnd);
  Class_Destroy(Self(*backEnd));
  *backEnd = nullptr;
  return true;
}

bool StorageFilePiece_Create(void** backEnd) {
  Debug_CheckPointer(backEnd);
  StorageFilePieceStruct* self = Class_Create(StorageFilePieceStruct, kStorageFilePieceTag, StorageFilePiece_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageFilePiece", __FILE__, __LINE__);
  *backEnd = self;
  return true;
}

bool StorageFilePiece_Configure(void* backEnd, void*, void*, void*, int32_t*) {
  StorageFilePiece_Log(backEnd, "Configuration dictionary missing %s", "path");
  return false;
}
bool StorageFilePiece_Shutdown(void* backEnd, void*) { Self(backEnd); return true; }
bool StorageFilePiece_SetActive(void* backEnd, void*, bool) { Self(backEnd); return true; }
bool StorageFilePiece_Process(void* backEnd, void*) { Self(backEnd); return true; }
bool StorageFilePiece_Dump(void* backEnd, void*, void*) { Self(backEnd); return true; }
bool StorageFilePiece_Exists(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFilePiece_Get(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFilePiece_Put(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFilePiece_Erase(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFilePiece_FileErase(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFilePiece_FileComplete(void*, StorageOperation* operation) { return NotImplemented(operation); }

const StorageInterface StorageFilePiece_INTERFACE = {
    .Name = "StorageFilePiece",
    .Create = StorageFilePiece_Create,
    .AddRef = StorageFilePiece_AddRef,
    .Release = StorageFilePiece_Release,
    .SetLogCallback = StorageFilePiece_SetLogCallback,
    .Configure = StorageFilePiece_Configure,
    .Shutdown = StorageFilePiece_Shutdown,
    .SetActive = StorageFilePiece_SetActive,
    .Dump = StorageFilePiece_Dump,
    .Process = StorageFilePiece_Process,
    .Exists = StorageFilePiece_Exists,
    .Get = StorageFilePiece_Get,
    .Put = StorageFilePiece_Put,
    .Erase = StorageFilePiece_Erase,
    .FileErase = StorageFilePiece_FileErase,
    .FileComplete = StorageFilePiece_FileComplete,
};
