// Chunked reading of a text file for pages: each step reads one chunk on the main thread and
// queues the next, so a large file never holds the user interface up.
#include "skin/textfilereader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"

namespace {

// Every notification of a reader is fired under this type, with the reader's instance id as the
// sender, so a page observes one reader by its id.
constexpr char kNotificationType[] = "TextFileReader";
// One retry for a file that is being replaced at that moment.
constexpr int32_t kOpenAttempts = 2;

}  // namespace

// The file is open only while a read is under way; fileSize is taken once at Start and bytesRead
// grows by each chunk, so GetBytesLeft counts down from that size.
struct TextFileReaderStruct {
  ClassHeader header;
  ClassPrint print;
  void* file = nullptr;
  char fileName[kTextFileReaderNameSize] = "";
  std::vector<char> chunk;  // allocated at Start; the steps read into it, whatever the size set since
  int32_t bufferSize = kTextFileReaderDefaultBufferSize;
  int64_t bytesRead = 0;
  int64_t fileSize = 0;
};

namespace {

// Checks the handle's tag against kTextFileReaderTag and returns it as the reader's record.
TextFileReaderStruct* TextFileReader_Self(void* handle) {
  return Class_CheckTagAs<TextFileReaderStruct>(handle, kTextFileReaderTag, __FILE__, __LINE__);
}

bool TextFileReader_DeleteFunction(void** handle) { return TextFileReader_Delete(handle); }

// The event queue hands the reader back as the instance, so each queued step runs exactly one
// Read.
void ReadEvent(void* instance, void*) { TextFileReader_Read(instance); }

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(TextFileReader, TextFileReader_Self, print, "TextFileReader");
SKIN_CLASS_PRINT_DEFINE_EXTRAS(TextFileReader, TextFileReader_Self, print);

bool TextFileReader_Create(void** out) {
  Debug_CheckPointer(out);
  auto* self =
      Class_Create(TextFileReaderStruct, kTextFileReaderTag, TextFileReader_DeleteFunction, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "TextFileReader", __FILE__, __LINE__);
  // One File serves every Start of this reader, so the retry count is set once here.
  File_Create(&self->file);
  File_SetRetries(self->file, kOpenAttempts);
  *out = self;
  return true;
}

bool TextFileReader_Delete(void** handle) {
  Debug_CheckPointer(handle);
  TextFileReaderStruct* self = TextFileReader_Self(*handle);
  // Queued steps name this record; they are removed before it is destroyed so that no ReadEvent
  // runs on freed memory.
  EventQueue_RemoveInstance(nullptr, self);
  if (File_IsOpen(self->file)) File_Close(self->file);
  File_Release(&self->file);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

CLASS_REFCOUNT_DEFINE(TextFileReader, void*, TextFileReader_Self);

bool TextFileReader_SetFileName(void* handle, const char* name) {
  TextFileReaderStruct* self = TextFileReader_Self(handle);
  Debug_CheckPointer(name);
  // The name needs room for its terminator: 1023 bytes fit and 1024 are refused, with the old name
  // kept.
  if (strlen(name) >= sizeof(self->fileName)) return false;
  String_CopyLength(self->fileName, name, sizeof(self->fileName));
  return true;
}

bool TextFileReader_GetFileName(void* handle, char* buffer, int32_t size) {
  TextFileReaderStruct* self = TextFileReader_Self(handle);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->fileName, size);
  return true;
}

const char* TextFileReader_GetFileNamePtr(void* handle) { return TextFileReader_Self(handle)->fileName; }

bool TextFileReader_SetBufferSize(void* handle, int32_t size) {
  TextFileReaderStruct* self = TextFileReader_Self(handle);
  if (size <= 0 || size > kTextFileReaderMaxBufferSize) return false;
  self->bufferSize = size;
  return true;
}

int32_t TextFileReader_GetBufferSize(void* handle) { return TextFileReader_Self(handle)->bufferSize; }

int64_t TextFileReader_GetFileSize(void* handle) { return TextFileReader_Self(handle)->fileSize; }

int64_t TextFileReader_GetBytesLeft(void* handle) {
  TextFileReaderStruct* self = TextFileReader_Self(handle);
  return self->fileSize - self->bytesRead;
}

bool TextFileReader_RaiseComplete(void* handle, bool successful) {
  TextFileReaderStruct* self = TextFileReader_Self(handle);
  return NotificationCenter_FireWithJSON(kNotificationType, "Complete", self->header.InstanceId, "{\"successful\":%s}",
                                         successful ? "true" : "false");
}

bool TextFileReader_Start(void* handle) {
  TextFileReaderStruct* self = TextFileReader_Self(handle);
  // A second Start during a read neither restarts nor rewinds; the current read goes on.
  if (File_IsOpen(self->file)) {
    TextFileReader_Log(self, "Trying to start an already open file (%s).", self->fileName);
    return true;
  }
  if (self->fileName[0] == 0) {
    TextFileReader_Log(self, "Filename is empty.");
    // Complete is fired even though Start never was, so a page waiting for Complete always hears
    // back.
    TextFileReader_RaiseComplete(self, false);
    return false;
  }
  if (!File_Open(self->file, self->fileName, FILE_READ | FILE_SHAREREAD)) {
    TextFileReader_RaiseComplete(self, false);
    return false;
  }
  // A buffer of one byte would leave no room for any text beside the terminator.
  self->chunk.assign(static_cast<size_t>(std::max(self->bufferSize, 2)), 0);
  self->bytesRead = 0;
  File_GetFilesizeBytes(self->file, &self->fileSize);
  NotificationCenter_FireWithJSON(kNotificationType, "Start", self->header.InstanceId, nullptr);
  // The first chunk is read in a later step, never inside Start, so observers get Start before any
  // Read.
  EventQueue_AddProcess(nullptr, self, ReadEvent);
  return true;
}

bool TextFileReader_Read(void* handle) {
  TextFileReaderStruct* self = TextFileReader_Self(handle);
  if (!File_IsOpen(self->file)) return false;
  // Observers of the notifications may drop the last other reference.
  core::ScopedCoreHandle keepAlive(Class_AddRef(self));
  int32_t got = 0;
  // One byte is held back for the terminator: with the default 4096 a step reads at most 4095
  // bytes and writes 0 at index got.
  if (File_Read(self->file, self->chunk.data(), static_cast<int32_t>(self->chunk.size()) - 1, &got)) {
    self->chunk[static_cast<size_t>(got)] = 0;
    self->bytesRead += got;
    void* info = nullptr;
    Dictionary_Create(&info);
    Dictionary_SetStringByKey(info, "text", self->chunk.data());
    NotificationCenter_Fire(kNotificationType, "Read", self->header.InstanceId, info);
    Dictionary_Release(&info);
    // Observers of Read run before this check, so the next step is queued only while the file is
    // still open.
    if (File_IsOpen(self->file)) EventQueue_AddProcess(nullptr, self, ReadEvent);
    return true;
  }
  // A failed read with error 0 is taken as the end of the file and reported as successful; only a
  // positive error is logged.
  int32_t error = File_GetLastError(self->file);
  if (error > 0) TextFileReader_Log(self, "Failed to read from text file (%s) (%d).", self->fileName, error);
  File_Close(self->file);
  // The file is closed before Complete fires, so an observer of Complete may call Start again and
  // it opens afresh.
  TextFileReader_RaiseComplete(self, error == 0);
  return true;
}
