// The Unzip task type: a worker module. OnStart reads the arguments on the main thread, the
// worker thread lists and extracts the matching entries through the zip glue, and the glue's
// callbacks come back to the main thread as queued events that move the progress, the meter and
// the status. The reader, the archive and the extracted files are touched only by the worker; the
// cancel flag is the one value the main thread writes for it.
#include "workflow/unzipt.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/meterrw.h"
#include "core/minizip-ng/mz_zip_rw_core.h"
#include "core/str.h"
#include "core/time.h"
#include "engine/task.h"
#include "engine/workertask.h"
#include "engine/workflowapp.h"

namespace {

// One entry's name and output path, handed from the worker to the main thread's log and status.
struct EntryNote {
  std::string name;
  std::string outputPath;
};

}  // namespace

struct Unzip {
  ClassHeader header;
  void* task;  // borrowed: the task owns this module
  void* worker = nullptr;
  MeterRW meter = nullptr;
  void* status = nullptr;  // the periodic status, merged into the task's
  int64_t doneBytes = 0;
  std::atomic<int64_t> totalBytes{0};  // written by the worker before extracting, read by events
  char archivePath[kUnzipPathSize] = "";
  char pattern[kUnzipPathSize] = "";
  char outputDirectory[kUnzipPathSize] = "";
  char password[kUnzipPasswordSize] = "";
  bool hasPassword = false;
  double nextEntryStatusTime = 0;
  double nextProgressStatusTime = 0;
  double fileProgress = 0;
  double overallProgress = 0;
  std::atomic<int32_t> cancel{0};
  // Worker side of the progress callback: where the current entry stood at the last report.
  int64_t lastPosition = 0;
  int64_t lastCompressed = 0;
  std::mutex entryLock;
  std::deque<EntryNote> entries;  // under entryLock
  bool abandoned = false;          // the worker outlived a join: queued events must do nothing
};

namespace {

constexpr const char* kDefaultPattern = "*";
constexpr int32_t kUnzipVerboseLevel = 1;
constexpr double kStatusInterval = 1.0;
// What the glue's progress callback answers to stop the extraction.
constexpr int32_t kAbortExtraction = MZ_INTERNAL_ERROR;

std::atomic<UnzipProgressHook> g_progressHook{nullptr};

// One progress report: the entry's bytes written so far and its size, and what was written and
// read from the archive since the previous report (so the meter sees amounts, not positions).
struct ProgressEvent {
  int64_t position;
  int64_t size;
  int64_t written;
  int64_t read;
};

Unzip* Unzip_Self(void* handle) { return Class_CheckTagAs<Unzip>(handle, kUnzipTag, __FILE__, __LINE__); }

bool Unzip_DeleteFunction(void** handle) { return Unzip_Delete(handle); }

// The meter counts 32-bit amounts.
void ReportToMeter(MeterRW meter, int64_t read, int64_t written) {
  for (; read > 0; read -= INT32_MAX) MeterRW_ReportRead(meter, static_cast<int32_t>(std::min<int64_t>(read, INT32_MAX)));
  for (; written > 0; written -= INT32_MAX)
    MeterRW_ReportWrite(meter, static_cast<int32_t>(std::min<int64_t>(written, INT32_MAX)));
}

// ---- Main thread: events from the worker ---------------------------------------------------

void Unzip_EventQueue_Entry(void* instance, void*) {
  Unzip* self = Unzip_Self(instance);
  if (self->abandoned) return;
  std::deque<EntryNote> notes;
  {
    std::lock_guard<std::mutex> hold(self->entryLock);
    notes.swap(self->entries);
  }
  for (const EntryNote& note : notes)
    Task_VerboseLog(self->task, kUnzipVerboseLevel, "Extracting %s -> %s", note.name.c_str(), note.outputPath.c_str());
  double now = Time_GetCurrent();
  if (notes.empty() || now < self->nextEntryStatusTime) return;
  self->nextEntryStatusTime = now + kStatusInterval;
  Task_SetStatusString(self->task, "pathInZip", notes.back().name.c_str());
  Task_SetStatusString(self->task, "outputPath", notes.back().outputPath.c_str());
}

void Unzip_EventQueue_Progress(void* instance, void* payload) {
  Unzip* self = Unzip_Self(instance);
  if (self->abandoned) return;
  ProgressEvent event;
  memcpy(&event, payload, sizeof(event));
  if (event.size > 0) self->fileProgress = static_cast<double>(event.position) / static_cast<double>(event.size);
  if (event.position == event.size) self->doneBytes += event.size;
  int64_t total = self->totalBytes.load();
  if (total > 0) self->overallProgress = static_cast<double>(self->doneBytes) / static_cast<double>(total);
  Task_VerboseLog(self->task, kUnzipVerboseLevel, "Progress - File %02f Overall %.02f", self->fileProgress,
                  self->overallProgress);
  ReportToMeter(self->meter, event.read, event.written);
  double now = Time_GetCurrent();
  if (now < self->nextProgressStatusTime) return;
  self->nextProgressStatusTime = now + kStatusInterval;
  if (self->doneBytes == total) MeterRW_UpdateFinal(self->meter);
  int64_t readSpeed = 0;
  int64_t writeSpeed = 0;
  MeterRW_GetCurrentBandwidth(self->meter, &readSpeed, &writeSpeed);
  Dictionary_SetInt64ByKey(self->status, "localReadSpeed", readSpeed);
  Dictionary_SetInt64ByKey(self->status, "localWriteSpeed", writeSpeed);
  Dictionary_SetFloat64ByKey(self->status, "progress", self->overallProgress);
  Task_SetStatusWithDictionary(self->task, self->status);
}

// ---- Worker thread ---------------------------------------------------------------------------

int32_t Unzip_Thread_OnEntry(void*, void* user, mz_zip_file* info, const char* path) {
  Unzip* self = static_cast<Unzip*>(user);
  self->lastPosition = 0;
  self->lastCompressed = 0;
  {
    std::lock_guard<std::mutex> hold(self->entryLock);
    self->entries.push_back({info->filename, path});
  }
  EventQueue_Add(nullptr, self, nullptr, 0, Unzip_EventQueue_Entry);
  return MZ_OK;
}

// The archive bytes read for the entry so far: from its compressed stream while it is being read,
// its whole compressed size once it is complete.
int64_t CompressedSoFar(Unzip* self, void* reader, const mz_zip_file* info, int64_t position) {
  if (position >= info->uncompressed_size) return info->compressed_size;
  void* zip = nullptr;
  void* stream = nullptr;
  int64_t totalIn = 0;
  if (mz_zip_reader_get_zip_handle(reader, &zip) == MZ_OK && mz_zip_entry_get_compress_stream(zip, &stream) == MZ_OK &&
      mz_stream_get_prop_int64(stream, MZ_STREAM_PROP_TOTAL_IN, &totalIn) == MZ_OK)
    return totalIn;
  return self->lastCompressed;
}

int32_t Unzip_Thread_OnProgress(void* reader, void* user, mz_zip_file* info, int64_t position) {
  Unzip* self = static_cast<Unzip*>(user);
  UnzipProgressHook hook = g_progressHook.load();
  if (hook != nullptr) hook(position, info->uncompressed_size);
  if (self->cancel.load() != 0) return kAbortExtraction;
  if (position <= 0) return MZ_OK;
  int64_t compressed = CompressedSoFar(self, reader, info, position);
  ProgressEvent event = {position, info->uncompressed_size, std::max<int64_t>(position - self->lastPosition, 0),
                         std::max<int64_t>(compressed - self->lastCompressed, 0)};
  self->lastPosition = position;
  self->lastCompressed = compressed;
  EventQueue_Add(nullptr, self, &event, sizeof(event), Unzip_EventQueue_Progress);
  return MZ_OK;
}

// The size of every matching entry, so the overall progress has its whole. False when the walk
// ended on anything but the end of the list.
bool SumEntrySizes(void* reader, int64_t* total) {
  *total = 0;
  int32_t result = mz_zip_reader_goto_first_entry(reader);
  for (; result == MZ_OK; result = mz_zip_reader_goto_next_entry(reader)) {
    mz_zip_file* info = nullptr;
    if (mz_zip_reader_entry_get_info(reader, &info) != MZ_OK) return false;
    *total += info->uncompressed_size;
  }
  return result == MZ_END_OF_LIST;
}

bool Unzip_Thread_OnWork(void* worker, void* user) {
  Unzip* self = Unzip_Self(user);
  void* reader = mz_zip_reader_create();
  mz_zip_reader_set_encoding(reader, MZ_ENCODING_UTF8);
  mz_zip_reader_set_pattern(reader, self->pattern, 1);
  mz_zip_reader_set_progress_cb(reader, self, Unzip_Thread_OnProgress);
  mz_zip_reader_set_entry_cb(reader, self, Unzip_Thread_OnEntry);
  if (self->hasPassword) mz_zip_reader_set_password(reader, self->password);
  if (mz_zip_reader_open_file(reader, self->archivePath) != MZ_OK) {
    WorkerTask_SetError(worker, "%s", kUnzipErrorOpen);
    mz_zip_reader_delete(&reader);
    return true;
  }
  int64_t total = 0;
  if (!SumEntrySizes(reader, &total)) {
    mz_zip_reader_close(reader);
    WorkerTask_SetError(worker, "%s", kUnzipErrorExtract);
    mz_zip_reader_delete(&reader);
    return true;
  }
  self->totalBytes.store(total);
  int32_t result = mz_zip_reader_save_all(reader, self->outputDirectory);
  mz_zip_reader_close(reader);
  if (result != MZ_OK) WorkerTask_SetError(worker, "%s", kUnzipErrorExtract);
  mz_zip_reader_delete(&reader);
  return true;
}

// ---- Main thread: the worker's start, cancel and completion -------------------------------

// A required argument that is present but does not fit its buffer is unusable.
bool ReadArgument(void* worker, void* task, const char* name, char* buffer, int32_t capacity) {
  if (Task_GetStringArgument(task, name, buffer, capacity)) return true;
  Task_Log(task, "%s argument too long", name);
  WorkerTask_SetError(worker, "%s", kTaskErrorInvalidArg);
  return false;
}

bool Unzip_OnStart(void* worker, void* user) {
  Unzip* self = Unzip_Self(user);
  if (!WorkerTask_RequireArgument(worker, "path") || !WorkerTask_RequireArgument(worker, "outputDirectory"))
    return false;
  Task_SetProgress(self->task, 0);
  Task_SetProgress(self->task, -1);
  if (!ReadArgument(worker, self->task, "path", self->archivePath, sizeof(self->archivePath)) ||
      !ReadArgument(worker, self->task, "outputDirectory", self->outputDirectory, sizeof(self->outputDirectory)))
    return false;
  if (Task_HasArgument(self->task, "pathInZip")) {
    if (!ReadArgument(worker, self->task, "pathInZip", self->pattern, sizeof(self->pattern))) return false;
  } else {
    String_CopyLength(self->pattern, kDefaultPattern, sizeof(self->pattern));
  }
  self->hasPassword = Task_HasArgument(self->task, "password");
  if (self->hasPassword && !ReadArgument(worker, self->task, "password", self->password, sizeof(self->password)))
    return false;
  Task_Log(self->task, "Start - %s -> %s", self->archivePath, self->outputDirectory);
  self->totalBytes.store(0);
  return true;
}

bool Unzip_OnCancel(void*, void* user) {
  Unzip* self = Unzip_Self(user);
  Task_AddError(self->task, "%s", kTaskErrorCancelled);
  int32_t expected = 0;
  self->cancel.compare_exchange_strong(expected, 1);
  return true;
}

bool Unzip_OnComplete(void* worker, void* user) {
  Unzip* self = Unzip_Self(user);
  if (!Task_IsCancelled(self->task)) {
    char error[kWorkerTaskErrorSize];
    if (WorkerTask_GetError(worker, error, sizeof(error))) {
      Task_AddError(self->task, "%s", error);
    } else {
      Task_SetProgress(self->task, 1);
    }
  }
  return Task_Complete(self->task, nullptr);
}

}  // namespace

bool Unzip_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  Unzip* self = Class_Create(Unzip, kUnzipTag, Unzip_DeleteFunction, kClassCreateTracked);
  self->task = task;
  MeterRW_Create(&self->meter);
  MeterRW local = nullptr;
  if (WorkflowApp_GetLocalMeterRWHandle(&local) && local != nullptr) MeterRW_SetParentHandle(self->meter, local);
  Dictionary_Create(&self->status);
  WorkerTask_Create(&self->worker);
  WorkerTask_SetTaskHandle(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, Unzip_OnStart);
  WorkerTask_SetRunCallback(self->worker, self, Unzip_Thread_OnWork);
  WorkerTask_SetCancelCallback(self->worker, self, Unzip_OnCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, Unzip_OnComplete);
  *out = self;
  return true;
}

void* Unzip_AddRef(void* module) { return Class_AddRef(Unzip_Self(module)); }

int32_t Unzip_Release(void** module) {
  Debug_CheckPointer(module);
  Unzip_Self(*module);
  return Class_Release(module);
}

bool Unzip_Delete(void** module) {
  Unzip* self = Unzip_Self(*module);
  // A task deleted mid-extraction stops it at the next piece rather than waiting for the end.
  int32_t expected = 0;
  self->cancel.compare_exchange_strong(expected, 1);
  if (!WorkerTask_Join(self->worker)) {
    // The work still runs and uses this record: it stays, inert, for the rest of the process.
    self->abandoned = true;
    WorkerTask_Delete(&self->worker);
    Class_UntrackInstance(self);
    *module = nullptr;
    return true;
  }
  WorkerTask_Delete(&self->worker);
  EventQueue_RemoveInstance(nullptr, self);
  MeterRW_Delete(&self->meter);
  Dictionary_Release(&self->status);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *module = nullptr;
  return true;
}

constexpr TaskInterface Unzip_INTERFACE = {
    .TypeName = "Unzip", .Create = Unzip_Create, .AddRef = Unzip_AddRef, .Release = Unzip_Release};

bool Unzip_SetProgressHook(UnzipProgressHook hook) {
  g_progressHook.store(hook);
  return true;
}
