// Text written by a page into a file: one File opened for writing with one retry.
#include "skin/textfilewriter.h"

#include <climits>
#include <cstring>

#include "core/core.h"
#include "core/file.h"
#include "core/str.h"

namespace {

// One retry for a file that is being replaced at that moment.
constexpr int32_t kOpenAttempts = 2;

}  // namespace

// One File is opened, written and closed again for each path the page opens.
struct TextFileWriterStruct {
  ClassHeader header;
  void* file = nullptr;
};

namespace {

TextFileWriterStruct* TextFileWriter_Self(void* handle) {
  return Class_CheckTagAs<TextFileWriterStruct>(handle, kTextFileWriterTag, __FILE__, __LINE__);
}

bool TextFileWriter_DeleteFunction(void** handle) { return TextFileWriter_Delete(handle); }

}  // namespace

bool TextFileWriter_Create(void** out) {
  Debug_CheckPointer(out);
  auto* self =
      Class_Create(TextFileWriterStruct, kTextFileWriterTag, TextFileWriter_DeleteFunction, kClassCreateTracked);
  File_Create(&self->file);
  File_SetRetries(self->file, kOpenAttempts);
  *out = self;
  return true;
}

// The last release closes the file without File_Truncate, so bytes past the written position stay.
bool TextFileWriter_Delete(void** handle) {
  Debug_CheckPointer(handle);
  TextFileWriterStruct* self = TextFileWriter_Self(*handle);
  if (File_IsOpen(self->file)) File_Close(self->file);
  File_Release(&self->file);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

CLASS_REFCOUNT_DEFINE(TextFileWriter, void*, TextFileWriter_Self);

bool TextFileWriter_Open(void* handle, const char* path) {
  TextFileWriterStruct* self = TextFileWriter_Self(handle);
  Debug_CheckPointer(path);
  // Reopening goes through Close, so the previous file is cut at its position before the new path
  // opens.
  if (File_IsOpen(self->file)) TextFileWriter_Close(self);
  return File_Open(self->file, path, FILE_WRITE);
}

bool TextFileWriter_Write(void* handle, const char* text, int32_t* written) {
  TextFileWriterStruct* self = TextFileWriter_Self(handle);
  Debug_CheckPointer(text);
  Debug_CheckPointer(written);
  *written = 0;
  if (!File_IsOpen(self->file)) return false;
  size_t length = strlen(text);
  // File_Write takes an int32_t length, so longer text is refused rather than cut short.
  if (length > static_cast<size_t>(INT32_MAX)) return false;
  // Empty text succeeds with 0 written and no call to File_Write.
  if (length == 0) return true;
  return File_Write(self->file, text, static_cast<int32_t>(length), written);
}

bool TextFileWriter_Close(void* handle) {
  TextFileWriterStruct* self = TextFileWriter_Self(handle);
  if (!File_IsOpen(self->file)) return false;
  // The close runs even when the cut fails, so the file never stays open; true needs both steps to
  // succeed.
  bool cut = File_Truncate(self->file);
  bool closed = File_Close(self->file);
  return cut && closed;
}
