// The file back end: content files on disk under one root, written in place and completed.
#include "base/storagefile.h"

#include <cstdarg>

#include "core/core.h"
#include "core/str.h"

namespace {

struct StorageFileStruct {
  ClassHeader header;
  ClassPrint print;
};

StorageFileStruct* Self(void* handle) {
  return Class_CheckTagAs<StorageFileStruct>(handle, kStorageFileTag, __FILE__, __LINE__);
}

bool NotImplemented(StorageOperation* operation) {
  return Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(StorageFile, Self, print, "StorageFile");
CLASS_REFCOUNT_DEFINE(StorageFile, void*, Self);

bool StorageFile_GetVerbose(void* backEnd) { return StorageFile_IsVerboseLevel(backEnd, 1); }

bool StorageFile_VerboseLog(void* backEnd, const char* format, ...) {
  StorageFileStruct* self = Self(backEnd);
  if (!StorageFile_GetVerbose(backEnd)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool StorageFile_Delete(void** backEnd) {
  Debug_CheckPointer(backEnd);
  Class_Destroy(Self(*backEnd));
  *backEnd = nullptr;
  return true;
}

bool StorageFile_Create(void** backEnd) {
  Debug_CheckPointer(backEnd);
  StorageFileStruct* self = Class_Create(StorageFileStruct, kStorageFileTag, StorageFile_Delete, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "StorageFile", __FILE__, __LINE__);
  *backEnd = self;
  return true;
}

bool StorageFile_Configure(void* backEnd, void*, void*, void*, int32_t*) {
  StorageFile_Log(backEnd, "Configuration dictionary missing %s", "path");
  return false;
}
bool StorageFile_Shutdown(void* backEnd, void*) { Self(backEnd); return true; }
bool StorageFile_SetActive(void* backEnd, void*, bool) { Self(backEnd); return true; }
bool StorageFile_Process(void* backEnd, void*) { Self(backEnd); return true; }
bool StorageFile_Dump(void* backEnd, void*, void*) { Self(backEnd); return true; }
bool StorageFile_Exists(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFile_Get(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFile_Put(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFile_Erase(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFile_FileErase(void*, StorageOperation* operation) { return NotImplemented(operation); }
bool StorageFile_FileComplete(void*, StorageOperation* operation) { return NotImplemented(operation); }

const StorageInterface StorageFile_INTERFACE = {
    .Name = "StorageFile",
    .Create = StorageFile_Create,
    .AddRef = StorageFile_AddRef,
    .Release = StorageFile_Release,
    .SetLogCallback = StorageFile_SetLogCallback,
    .Configure = StorageFile_Configure,
    .Shutdown = StorageFile_Shutdown,
    .SetActive = StorageFile_SetActive,
    .Dump = StorageFile_Dump,
    .Process = StorageFile_Process,
    .Exists = StorageFile_Exists,
    .Get = StorageFile_Get,
    .Put = StorageFile_Put,
    .Erase = StorageFile_Erase,
    .FileErase = StorageFile_FileErase,
    .FileComplete = StorageFile_FileComplete,
};
