// The Unzip task type: extracts the entries of a zip archive that match a pattern into a folder,
// on a worker thread, with progress, local read and write speeds and cancel.
//
// Nothing is written outside the output folder and no file is left under its name unless it was
// extracted whole and verified; the zip glue's extraction (mz_zip_reader_save_all) holds those
// rules, and every refusal fails the task with "Unzip_Error_Extract".
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kUnzipTag = 0x2B7D43A9;

// Text capacities of the arguments, terminator included; a longer argument is unusable.
constexpr int32_t kUnzipPathSize = 1024;
constexpr int32_t kUnzipPasswordSize = 120;

constexpr const char* kUnzipErrorOpen = "Unzip_Error_Open";
constexpr const char* kUnzipErrorExtract = "Unzip_Error_Extract";

bool Unzip_Create(void** out, void* task);
void* Unzip_AddRef(void* module);
int32_t Unzip_Release(void** module);
bool Unzip_Delete(void** module);

extern const TaskInterface Unzip_INTERFACE;

// Test hook: called on the worker thread at every progress report of the extraction, before the
// cancel flag is read, with the entry's bytes written so far and its size. Null removes it.
typedef void (*UnzipProgressHook)(int64_t position, int64_t size);
bool Unzip_SetProgressHook(UnzipProgressHook hook);
