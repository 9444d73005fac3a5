// The "Download" task type: one URL into one file through the transfer pool, with inspection of an
// existing file, retries, pause, resume, skip and a live status. All of it runs on the main thread.
#include "workflow/download.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/meterrw.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflowapp.h"
#include "web/url.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "workflow/downloadinspector.h"

namespace {

// The notification types observed: "Task" ones are sent by the task, "Download" ones by this
// instance (see kObservers).
constexpr const char* kTaskType = "Task";
constexpr const char* kDownloadType = "Download";
// Task status texts ("outputPath") are kept to this many characters.
constexpr int32_t kStatusPathSize = 320;
// Buffer size for the Content-Encoding value and the HTTP status message.
constexpr int32_t kHeaderValueSize = 320;

// One download's state, created by Download_Create; Download_Delete is the destructor handed to
// Class_Create.
struct DownloadStruct {
  ClassHeader header;
  void* task = nullptr;
  char taskId[kInstanceIdSize] = "";
  // The transfer itself, always writing into partialPath; it is reused across retries and resumes.
  void* request = nullptr;
  // Checks an existing file before a resume. A pause can free it, and SendRequest hands its
  // address to InspectSource again.
  void* inspectionRequest = nullptr;
  // -1 while unknown; set from a 2xx answer's headers or from an inspection.
  int64_t totalSize = -1;
  int64_t existingSize = 0;
  char outputPath[kDownloadPathSize] = "";
  // outputPath plus kDownloadPartialExtension, in the same folder.
  std::string partialPath;
  // The file the existing size was measured from: the partial file, else the output file.
  std::string existingPath;
  // A negative count means unlimited retries; allowSkip forces -1.
  double maxRetries = 3;
  int32_t retryCount = 0;
  // When a pending retry may send, on Thread_GetTime's clock.
  double retryTime = 0;
  bool retryPending = false;
  // Ring buffers of the last kDownloadSpeedWindow remote speed samples, with running sums, for the
  // averages.
  int64_t readSamples[kDownloadSpeedWindow] = {};
  int64_t writeSamples[kDownloadSpeedWindow] = {};
  int64_t readSum = 0;
  int64_t writeSum = 0;
  int32_t readPosition = 0;
  int32_t writePosition = 0;
  // -1 marks a fresh window: the first update after it takes no sample, so averages start from the
  // second.
  int32_t sampleCount = -1;
  // Rebuilt on each update, synced into publishedStatus, then emptied.
  void* scratchStatus = nullptr;
  // Its item callbacks set statusChanged, so a Status notification goes out only when a synced
  // value really changed.
  void* publishedStatus = nullptr;
  double nextStatusTime = 0;
  // Start of the current active or paused stretch; activeTime and pauseTime hold the finished
  // stretches.
  double lastTime = 0;
  bool hasLastTime = false;
  double activeTime = 0;
  double pauseTime = 0;
  // Bytes on disk, as last read from the file position or set on placement.
  int64_t completeBytes = 0;
  char name[kDownloadPathSize] = "";
  bool allowSkip = false;
  bool allowHeadRequest = true;
  bool paused = false;
  bool skipped = false;
  bool inspected = false;
  // Cleared when the server refuses a byte range; each new attempt sets it again.
  bool rangeAllowed = true;
  bool statusChanged = false;
  // The inspection found the existing bytes unusable: they are fetched again whatever the sizes say.
  bool refetch = false;
  // The request's allow-resume setting as the task configured it (a refetch switches it off).
  bool configuredAllowResume = false;
  // Whether OnProcess is registered, so it is added once and removed once.
  bool observingProcess = false;
};

// Checks the handle's class tag before the cast.
DownloadStruct* Self(void* handle) {
  return Class_CheckTagAs<DownloadStruct>(handle, kDownloadTag, __FILE__, __LINE__);
}

// Aborts the program when called off the main thread.
void AssertMainThread() {
  int32_t main = Thread_GetMainId();
  int32_t current = Thread_GetCurrentId();
  if (main != current) Debug_AbortInt(__FILE__, __LINE__, "Thread assertion failed (%d vs. %d)", main, current);
}

bool Download_Delete(void** handle);
bool OnTaskStart(void* user, const char*, const char*, const char*, void*);
bool OnTaskComplete(void* user, const char*, const char*, const char*, void*);
bool OnPause(void* user, const char*, const char*, const char*, void*);
bool OnResume(void* user, const char*, const char*, const char*, void*);
bool OnSkip(void* user, const char*, const char*, const char*, void*);
bool OnStatus(void* user, const char*, const char*, const char*, void* info);
bool OnProcess(void* user, const char*, const char*, const char*, void*);

struct Observer {
  const char* type;
  const char* notification;
  bool ofTask;  // sender: the task, else the module
  NotificationObserverCallback callback;
};

// Download_Create adds and Download_Delete removes every entry with the same sender, so the two
// stay matched.
constexpr Observer kObservers[] = {
    {kTaskType, "Start", true, OnTaskStart},      {kTaskType, "Complete", true, OnTaskComplete},
    {kTaskType, "Pause", true, OnPause},          {kTaskType, "Resume", true, OnResume},
    {kTaskType, "Skip", true, OnSkip},            {kDownloadType, "Pause", false, OnPause},
    {kDownloadType, "Resume", false, OnResume},   {kDownloadType, "Skip", false, OnSkip},
    {kDownloadType, "Status", false, OnStatus},
};

const char* SenderOf(DownloadStruct* self, const Observer& observer) {
  return observer.ofTask ? self->taskId : self->header.InstanceId;
}

// Any removal, key change or value change in publishedStatus marks the status changed; the three
// callbacks share this.
bool OnPublishedRemoved(void*, void*, void* user, const char*) {
  Self(user)->statusChanged = true;
  return true;
}
bool OnPublishedKeyChanged(void*, void*, void* user, const char*, const char*) {
  Self(user)->statusChanged = true;
  return true;
}
bool OnPublishedValueChanged(void*, void*, void* user, const char*, const char*, int32_t) {
  Self(user)->statusChanged = true;
  return true;
}

// The partial file and the output file share their folder: a rename replaces the output in one
// step, and readers see the old file or the whole new one. No copy, no flush to disk (a transfer
// is not made durable either); the platform error on failure.
bool ReplaceFile(const char* from, const char* to, PlatformErrorCode* error) {
  *error = 0;
  if (Platform_MoveFile(nullptr, from, to, kPlatformMoveReplaceExisting)) return true;
  *error = Platform_GetLastError();
  return false;
}

// ---- Requests ----------------------------------------------------------------------------------

// Takes a request off the pool and frees it; a transfer still under way must find no callback
// into this module.
void DropRequest(void** request) {
  // Null handles are skipped. The pool removal comes first, so the pool stops driving the request
  // before its callbacks are cleared.
  if (*request == nullptr) return;
  WorkflowApp_WebRequestRemove(*request);
  WebRequest_SetHeaderDoneCallback(*request, nullptr, nullptr);
  WebRequest_SetDoneCallback(*request, nullptr, nullptr);
  WebRequest_Release(request);
}

// Stops the per-tick driving: the process observer goes and both requests leave the pool. The main
// request is reset but kept; the inspection request only leaves the pool. Download_Delete frees
// both.
void StopProcessing(DownloadStruct* self) {
  if (self->observingProcess) {
    NotificationCenter_RemoveProcessObserver(self->header.InstanceId, self, OnProcess);
    self->observingProcess = false;
  }
  if (self->request != nullptr) {
    WorkflowApp_WebRequestRemove(self->request);
    WebRequest_Reset(self->request, false);
  }
  if (self->inspectionRequest != nullptr) WorkflowApp_WebRequestRemove(self->inspectionRequest);
}

// On a 401 while the inspection is a HEAD request, reporting is switched off and the request ends
// with kDownloadInspectedCode, so OnRequestDone takes the inspected path rather than the error
// path. With inspected false, the next SendRequest inspects again with a GET for the same URL.
bool OnDownloadHeaderDone(void* request, void* user, int32_t httpCode) {
  DownloadStruct* self = Self(user);
  if (httpCode == 401 && self->inspectionRequest != nullptr &&
      WebRequest_GetType(self->inspectionRequest) == kWebGetRequestHead) {
    // The HEAD answer passed where the GET is refused: the next inspection asks with a GET.
    self->inspected = false;
    WebRequest_SetReportError(request, false);
    WebRequest_SetErrorCode(request, kDownloadInspectedCode, 0);
    WebRequest_SetUrl(self->inspectionRequest, WebRequest_GetUrlPtr(request));
    WebRequest_SetType(self->inspectionRequest, kWebGetRequestGet);
    return false;
  }
  // Only a successful answer describes the file; an error page's length is not its size.
  if (httpCode >= 200 && httpCode <= 299) self->totalSize = workflow::ResponseContentSize(request);
  return true;
}

// The existing bytes: a partial file left by an earlier transfer, else the output file itself.
void MeasureExisting(DownloadStruct* self) {
  uint64_t size = 0;
  if (Path_GetFileSize(self->partialPath.c_str(), &size) && size > 0) {
    self->existingPath = self->partialPath;
  } else {
    self->existingPath = self->outputPath;
    if (!Path_GetFileSize(self->outputPath, &size)) size = 0;
  }
  self->existingSize = static_cast<int64_t>(size);
}

// Continuing the output file itself: it becomes the partial file until the rest has arrived, so
// nobody reads it under its final name while it grows. False when it cannot be moved.
bool TakeOverExisting(DownloadStruct* self) {
  // Nothing to move when the bytes already sit in the partial file.
  if (self->existingPath == self->partialPath) return true;
  PlatformErrorCode error = 0;
  if (!ReplaceFile(self->outputPath, self->partialPath.c_str(), &error)) {
    Task_Log(self->task, "Unable to move %s aside [%d]", self->outputPath, error);
    return false;
  }
  self->existingPath = self->partialPath;
  return true;
}

// The request's error code and detail become the task's error, and the task completes.
void CompleteWithRequestError(DownloadStruct* self, void* request) {
  int32_t code = 0;
  int32_t detail = 0;
  WebRequest_GetErrorCode(request, &code, &detail);
  Task_AddErrorFromCode(self->task, code, detail);
  Task_Complete(self->task, nullptr);
}

// A transfer from byte 0. Marking it inspected keeps SendRequest from inspecting again, and the
// times restart.
void StartFreshTransfer(DownloadStruct* self) {
  self->inspected = true;
  self->existingSize = 0;
  self->activeTime = 0;
  self->pauseTime = 0;
}

// Starts the next attempt in this order. Nothing existing, or no range support, gives a whole-file
// transfer. An inspected existing file is continued from its size. An uninspected one is inspected
// first, and the transfer waits for that answer. Returns false only after the task was completed
// with the request's error.
bool SendRequest(DownloadStruct* self) {
  AssertMainThread();
  WorkflowApp_WebRequestRemove(self->request);
  WebRequest_Reset(self->request, true);
  WebRequest_SetOutputFileName(self->request, self->partialPath.c_str());
  // The range is cleared on every send, so a fresh transfer asks for the whole file even after an
  // earlier resume.
  WebRequest_SetByteRange(self->request, 0, 0);
  bool skipTimestamp = false;
  Task_GetBooleanArgument(self->task, "skipTimestamp", &skipTimestamp);
  WebRequest_SetSkipTimestamp(self->request, skipTimestamp);
  // Measured once per attempt; nothing on disk needs no inspection.
  if (!self->inspected) {
    MeasureExisting(self);
    if (self->existingSize == 0) self->inspected = true;
  }
  double now = Thread_GetTime();
  if (self->existingSize < 1) {
    StartFreshTransfer(self);
  } else if (!self->rangeAllowed) {
    Task_Log(self->task, "Resume not supported");
    StartFreshTransfer(self);
  } else if (self->inspected) {
    if (TakeOverExisting(self)) {
      Task_Log(self->task, "Resuming download from %lld", static_cast<long long>(self->existingSize));
      // An end of 0 leaves the range open.
      WebRequest_SetByteRange(self->request, self->existingSize, 0);
    } else {
      StartFreshTransfer(self);
    }
    // The time since lastTime was last set (the inspection wait) counts as pause time before the
    // active stretch restarts below.
    if (self->hasLastTime) self->pauseTime += now - self->lastTime;
  } else {
    // An earlier refetch switched resuming off for that answer only.
    WebRequest_SetAllowResume(self->request, self->configuredAllowResume);
    if (self->inspectionRequest != nullptr) {
      WorkflowApp_WebRequestRemove(self->inspectionRequest);
      WebRequest_Reset(self->inspectionRequest, true);
      WebRequest_SetType(self->inspectionRequest, kWebGetRequestGet);
    }
    Task_Log(self->task, "Checking content length");
    self->lastTime = now;
    self->hasLastTime = true;
    // The main request is not added to the pool here. Download_InspectResult marks it done with
    // the inspection's outcome, and OnRequestDone decides from there.
    if (!workflow::InspectSource(self, &self->inspectionRequest, WebRequest_GetUrlPtr(self->request),
                                 self->configuredAllowResume, self->allowHeadRequest)) {
      CompleteWithRequestError(self, self->inspectionRequest);
      return false;
    }
    return true;
  }
  self->lastTime = now;
  self->hasLastTime = true;
  Task_Log(self->task, "Saving to %s", self->outputPath);
  // A request the pool refuses completes the task with that request's error.
  if (!WorkflowApp_WebRequestAdd(self->request)) {
    CompleteWithRequestError(self, self->request);
    return false;
  }
  return true;
}

// ---- Status ------------------------------------------------------------------------------------

struct MeterFigures {
  int64_t readBytes = 0;
  int64_t writeBytes = 0;
  int64_t readSpeed = 0;
  int64_t writeSpeed = 0;
  int64_t maxReadSpeed = 0;
  int64_t maxWriteSpeed = 0;
};

// A missing meter yields all zeros; with final, MeterRW_UpdateFinal runs before the figures are
// read.
MeterFigures ReadMeter(MeterRW meter, bool final) {
  MeterFigures figures;
  if (meter == nullptr) return figures;
  if (final) MeterRW_UpdateFinal(meter);
  MeterRW_GetOverallUsage(meter, &figures.readBytes, &figures.writeBytes);
  MeterRW_GetCurrentBandwidth(meter, &figures.readSpeed, &figures.writeSpeed);
  MeterRW_GetMaxBandwidth(meter, &figures.maxReadSpeed, &figures.maxWriteSpeed);
  return figures;
}

// A pause starts a new speed window, so averages after a resume hold no samples from before it.
void ClearSpeedWindow(DownloadStruct* self) {
  self->sampleCount = -1;
  self->readSum = 0;
  self->writeSum = 0;
  self->readPosition = 0;
  self->writePosition = 0;
  std::fill(std::begin(self->readSamples), std::end(self->readSamples), 0);
  std::fill(std::begin(self->writeSamples), std::end(self->writeSamples), 0);
}

// Replaces the oldest sample and keeps the running sum. Example, window 4: ring 10,20,30,40 with
// sum 100 at position 0; sample 50 gives sum 140, ring 50,20,30,40 and position 1.
void AddSample(int64_t (&ring)[kDownloadSpeedWindow], int64_t* sum, int32_t* position, int64_t sample) {
  *sum += sample - ring[*position];
  ring[*position] = sample;
  *position = (*position + 1) % kDownloadSpeedWindow;
}

// Six keys per prefix: prefix "remote" gives remoteReadBytes, remoteWriteBytes, and so on.
void WriteMeterKeys(void* status, const char* prefix, const MeterFigures& figures) {
  struct Key {
    const char* suffix;
    int64_t value;
  };
  const Key keys[] = {{"ReadBytes", figures.readBytes},        {"WriteBytes", figures.writeBytes},
                      {"ReadSpeed", figures.readSpeed},        {"WriteSpeed", figures.writeSpeed},
                      {"MaxReadSpeed", figures.maxReadSpeed},  {"MaxWriteSpeed", figures.maxWriteSpeed}};
  for (const Key& key : keys) {
    std::string name = std::string(prefix) + key.suffix;
    Dictionary_SetInt64ByKey(status, name.c_str(), key.value);
  }
}

// Publishes the live status at most once a second unless final. The dictionary is built in
// scratchStatus and synced into publishedStatus. A real change fires a Status notification from
// this instance, which OnStatus turns into the task's status.
void UpdateStatus(DownloadStruct* self, bool final) {
  double now = Thread_GetTime();
  if (!final && now < self->nextStatusTime) return;
  MeterRW remote = nullptr;
  MeterRW local = nullptr;
  WebRequest_GetRemoteMeterRWHandle(self->request, &remote);
  WebRequest_GetLocalMeterRWHandle(self->request, &local);
  MeterFigures remoteFigures = ReadMeter(remote, final);
  MeterFigures localFigures = ReadMeter(local, final);
  int64_t position = 0;
  // The position stays readable only while the file is open: a closed file keeps the last count.
  if (!self->paused && WebRequest_GetFilePosition(self->request, &position)) self->completeBytes = position;
  double averageRead = -1;
  double averageWrite = -1;
  // Averages stay -1 while paused and on the first update of a window. Example: samples 100 and
  // 300 with sampleCount 2 average 200. The count stops at kDownloadSpeedWindow as old samples are
  // replaced.
  if (!self->paused) {
    int32_t previous = self->sampleCount;
    self->sampleCount = std::min(self->sampleCount + 1, kDownloadSpeedWindow);
    if (previous >= 0) {
      AddSample(self->readSamples, &self->readSum, &self->readPosition, remoteFigures.readSpeed);
      AddSample(self->writeSamples, &self->writeSum, &self->writePosition, remoteFigures.writeSpeed);
      averageRead = static_cast<double>(self->readSum) / self->sampleCount;
      averageWrite = static_cast<double>(self->writeSum) / self->sampleCount;
    }
  }
  int64_t total = self->totalSize;
  // A total of 0 shows nothing complete, and an unknown total (-1) gives remaining -1. Example:
  // total 1000 with 250 bytes on disk gives progress 0.25 and remaining 750; at an average of 250
  // bytes/s, remainingTime is 3.
  int64_t complete = total == 0 ? 0 : self->completeBytes;
  int64_t remaining = total > 0 ? total - complete : -1;
  double running = self->hasLastTime ? now - self->lastTime : 0;
  void* status = self->scratchStatus;
  Dictionary_SetStringByKey(status, "task", self->taskId);
  if (self->name[0] != 0) Dictionary_SetStringByKey(status, "name", self->name);
  Dictionary_SetBooleanByKey(status, "paused", self->paused);
  Dictionary_SetBooleanByKey(status, "active", !self->paused);
  Dictionary_SetBooleanByKey(status, "skipped", self->skipped);
  Dictionary_SetInt64ByKey(status, "totalBytes", total);
  Dictionary_SetInt64ByKey(status, "existingBytes", self->existingSize);
  // A zero total sets no progress key.
  if (total > 0) {
    Dictionary_SetFloat64ByKey(status, "progress", static_cast<double>(complete) / static_cast<double>(total));
  } else if (total < 0) {
    Dictionary_SetFloat64ByKey(status, "progress", -1);
  }
  Dictionary_SetInt64ByKey(status, "completeBytes", complete);
  Dictionary_SetInt64ByKey(status, "remainingBytes", remaining);
  // Pause and resume are offered only while a known number of bytes is still to come.
  Dictionary_SetBooleanByKey(status, "canPauseResume", remaining > 0);
  WriteMeterKeys(status, "remote", remoteFigures);
  Dictionary_SetFloat64ByKey(status, "remoteAvgReadSpeed", averageRead);
  Dictionary_SetFloat64ByKey(status, "remoteAvgWriteSpeed", averageWrite);
  Dictionary_SetFloat64ByKey(status, "remainingTime",
                             averageRead > 0 ? static_cast<double>(remaining) / averageRead : -1);
  WriteMeterKeys(status, "local", localFigures);
  Dictionary_SetBooleanByKey(status, "supportResume", true);
  Dictionary_SetBooleanByKey(status, "supportPause", true);
  Dictionary_SetBooleanByKey(status, "supportSkip", self->allowSkip);
  // The open stretch is added to activeTime or pauseTime, whichever state the download is in.
  Dictionary_SetFloat64ByKey(status, "activeTime", self->activeTime + (self->paused ? 0 : running));
  Dictionary_SetFloat64ByKey(status, "pauseTime", self->pauseTime + (self->paused ? running : 0));
  Dictionary_Sync(self->publishedStatus, status, nullptr, nullptr);
  if (self->statusChanged) {
    NotificationCenter_FireAfterDelay(kDownloadType, "Status", self->header.InstanceId, 0, self->publishedStatus);
    self->statusChanged = false;
  }
  self->nextStatusTime = now + 1;
  Dictionary_Reset(status);
}

// The last answer's headers, version, code and reason in the task's status.
void PublishResponse(DownloadStruct* self) {
  const char* headers = nullptr;
  int32_t size = 0;
  WebRequest_GetResponseHeaders(self->request, &headers, &size);
  // Nothing is published when the request has no response headers.
  if (headers == nullptr || size <= 0) return;
  void* status = nullptr;
  Dictionary_Create(&status);
  void* fields = nullptr;
  Dictionary_AddDictionary(status, "#responseHeaders", &fields, nullptr);
  WebGet_HeaderToDictionary(headers, size, fields, false);
  const char* line = nullptr;
  WebRequest_GetStatusPtr(self->request, &line);
  if (line != nullptr && line[0] != 0) {
    std::string_view text(line);
    // The version is the status line up to its first space: "HTTP/1.1 200 OK" gives "HTTP/1.1".
    Dictionary_SetStringByKey(status, "#responseVersion", std::string(text.substr(0, text.find(' '))).c_str());
    char message[kHeaderValueSize] = "";
    WebGet_HeaderGetHTTPStatus(line, static_cast<int32_t>(strlen(line)), message, sizeof message);
    Dictionary_SetStringByKey(status, "responseMessage", message);
  }
  int32_t code = 0;
  WebRequest_GetHttpCode(self->request, &code);
  Dictionary_SetInt64ByKey(status, "responseCode", code);
  Task_SetStatusWithDictionary(self->task, status);
  Dictionary_Release(&status);
}

// ---- The end -----------------------------------------------------------------------------------

// The last status goes into the task at once: a queued one would arrive after the task completed.
void PublishFinalStatus(DownloadStruct* self) {
  // final bypasses the one-second throttle.
  UpdateStatus(self, true);
  Task_SetStatusWithDictionary(self->task, self->publishedStatus);
}

// Ends the task with its output location and final status, both after success and when the retries
// ran out; errors still recorded stay on the task.
void Finish(DownloadStruct* self) {
  if (self->hasLastTime) self->activeTime += Thread_GetTime() - self->lastTime;
  self->hasLastTime = false;
  char path[kStatusPathSize] = "";
  // The path is cut to kStatusPathSize characters. When that leaves no file name, the request's
  // output file name is used instead.
  String_CopyLength(path, self->outputPath, sizeof path);
  const char* fileName = nullptr;
  if (!Path_ParseFilenamePtr(path, &fileName)) {
    const char* requestFile = nullptr;
    WebRequest_GetOutputFileNamePtr(self->request, &requestFile);
    String_CopyLength(path, requestFile != nullptr ? requestFile : "", sizeof path);
    Path_ParseFilenamePtr(path, &fileName);
  }
  char directory[kStatusPathSize] = "";
  Path_ParseDirectory(path, directory, sizeof directory);
  Task_SetStatusString(self->task, "outputPath", path);
  Task_SetStatusString(self->task, "outputFilename", fileName != nullptr ? fileName : "");
  Task_SetStatusString(self->task, "outputDirectory", directory);
  PublishFinalStatus(self);
  // The task completes before processing stops, after its final status is set.
  Task_Complete(self->task, nullptr);
  StopProcessing(self);
}

// Moves the finished partial file over the output file once its size is the announced one. A
// compressed answer's length is not the file's, so only plain answers are measured.
bool PlaceFile(DownloadStruct* self, int32_t* code, int32_t* detail) {
  *code = 0;
  *detail = 0;
  WebRequest_Reset(self->request, false);  // every write on disk before the file is measured
  uint64_t size = 0;
  // When the partial file is absent, an empty one is created so the move below has a file to
  // place.
  if (!Path_GetFileSize(self->partialPath.c_str(), &size)) {
    // An empty answer without a length may leave no file behind.
    void* file = nullptr;
    File_Create(&file);
    bool made = File_Open(file, self->partialPath.c_str(), FILE_WRITE) && File_Close(file);
    File_Release(&file);
    if (!made) {
      *code = kWebGetErrorOS;
      *detail = Platform_GetLastError();
      return false;
    }
  }
  char encoding[kHeaderValueSize] = "";
  bool encoded = WebRequest_GetResponseHeaderValue(self->request, "Content-Encoding", encoding, sizeof encoding) &&
                 encoding[0] != 0 && !String_CompareWithoutCase(encoding, "identity");
  int64_t have = static_cast<int64_t>(size);
  // Example: totalSize 1000 with 900 bytes on disk fails with kWebGetErrorUnderflow, and 1100
  // bytes fails with kWebGetErrorInvalidContent. An unknown size (-1) is never compared. False
  // leaves code and detail for RetryOrFail.
  if (self->totalSize >= 0 && !encoded && have != self->totalSize) {
    Task_Log(self->task, "Size mismatch (%lld != %lld)", static_cast<long long>(have),
             static_cast<long long>(self->totalSize));
    *code = have < self->totalSize ? kWebGetErrorUnderflow : kWebGetErrorInvalidContent;
    return false;
  }
  PlatformErrorCode error = 0;
  if (!ReplaceFile(self->partialPath.c_str(), self->outputPath, &error)) {
    Task_Log(self->task, "Unable to move %s into place [%d]", self->partialPath.c_str(), error);
    *code = kWebGetErrorOS;
    *detail = error;
    return false;
  }
  // completeBytes now matches the placed file, for the final status.
  self->completeBytes = have;
  return true;
}

// The error is recorded at once, so it stays on the task while a retry waits; OnProcess clears it
// when the retry starts. Example with maxRetries 3: failures at retryCount 0, 1 and 2 schedule
// retries, and the fourth finishes with the error.
void RetryOrFail(DownloadStruct* self, int32_t code, int32_t detail) {
  Task_AddErrorFromCode(self->task, code, detail);
  if (self->maxRetries < 0 || self->maxRetries > self->retryCount) {
    // The wait doubles from the second retry on: 0, then kDownloadRetryDelaySeconds, twice that,
    // four times that, until kDownloadRetryMaxDoublings doublings cap it.
    double wait = self->retryCount == 0
                      ? 0
                      : kDownloadRetryDelaySeconds *
                            std::ldexp(1.0, std::min(self->retryCount - 1, kDownloadRetryMaxDoublings));
    Task_Log(self->task, "Waiting for retry %.02fs (%d/%d)", wait, self->retryCount,
             static_cast<int32_t>(self->maxRetries));
    self->retryTime = Thread_GetTime() + wait;
    self->retryPending = true;
    self->retryCount++;
    return;
  }
  Finish(self);
}

// Sorts a finished request. A good answer is placed. A refused range is sent again without a
// range, and rangeAllowed false keeps this from repeating. The inspection's outcome either finds
// the file complete or starts the transfer. Anything else goes to RetryOrFail.
void OnRequestDone(DownloadStruct* self) {
  // The response is published before the outcome is sorted, so its headers and code reach the
  // status even on failure.
  PublishResponse(self);
  int32_t code = 0;
  int32_t detail = 0;
  WebRequest_GetErrorCode(self->request, &code, &detail);
  if (WebRequest_IsOk(self->request)) {
    if (PlaceFile(self, &code, &detail)) {
      Finish(self);
    } else {
      RetryOrFail(self, code, detail);
    }
    return;
  }
  if (code == kWebGetErrorRangeNotSupported && self->rangeAllowed) {
    Task_Log(self->task, "Partial resume not supported due to no range request support");
    self->rangeAllowed = false;
    SendRequest(self);
    return;
  }
  if (code == kDownloadInspectedCode) {
    // Example: 1000 bytes existing and 1000 announced finish without a transfer. A refetch also
    // zeroed existingSize, so the flag keeps a zero-length announcement from matching.
    if (self->existingSize == self->totalSize && !self->refetch) {
      Task_Log(self->task, "File already exists at %s", self->outputPath);
      int32_t placeCode = 0;
      int32_t placeDetail = 0;
      // A partial file found complete is moved into place like a finished transfer.
      if (self->existingPath == self->partialPath && !PlaceFile(self, &placeCode, &placeDetail)) {
        RetryOrFail(self, placeCode, placeDetail);
        return;
      }
      self->completeBytes = self->existingSize;
      Finish(self);
      return;
    }
    SendRequest(self);
    return;
  }
  // Without a transfer error code, the HTTP status becomes the error, for example a 404 answer.
  if (code == 0) WebRequest_GetHttpCode(self->request, &code);
  RetryOrFail(self, code, detail);
}

// ---- Notifications -----------------------------------------------------------------------------

bool OnProcess(void* user, const char*, const char*, const char*, void*) {
  DownloadStruct* self = Self(user);
  if (Task_IsCompleted(self->task)) return true;
  if (self->retryPending) {
    if (self->retryTime > Thread_GetTime()) {
      UpdateStatus(self, false);
      return true;
    }
    self->retryPending = false;
    self->rangeAllowed = true;
    self->skipped = false;
    self->inspected = false;
    self->refetch = false;
    Task_ClearErrors(self->task);
    // A failed send has already completed the task.
    if (!SendRequest(self)) return true;
  }
  if (!self->paused && WebRequest_IsDone(self->request)) {
    OnRequestDone(self);
    if (Task_IsCompleted(self->task)) return true;
  }
  UpdateStatus(self, false);
  return true;
}

// The URL's last path segment as a display name and, when the output path names no file, as the
// file name.
bool UrlFileName(const char* url, char* out, int32_t capacity) {
  char segment[kDownloadPathSize] = "";
  if (!URL_ParseFilename(url, segment, sizeof segment)) {
    out[0] = 0;
    return false;
  }
  return Download_DecodeFileName(segment, out, capacity);
}

// Returns true: the start notification was handled, and the task is complete with the error.
bool FailStart(DownloadStruct* self, const char* error) {
  Task_AddError(self->task, "%s", error);
  Task_Complete(self->task, nullptr);
  return true;
}

// Output path: an existing directory gets the URL's file name; otherwise the path names the file.
bool ResolveOutputPath(DownloadStruct* self, const char* url) {
  char path[kDownloadPathSize] = "";
  String_CopyLength(path, self->outputPath, sizeof path);
  bool hasName = false;
  if (Path_DirectoryExists(path)) {
    size_t length = strlen(path);
    while (length > 1 && (path[length - 1] == '/' || path[length - 1] == '\\')) path[--length] = 0;
    String_CatLength(path, "/", sizeof path);
  } else {
    const char* fileName = nullptr;
    hasName = Path_ParseFilenamePtr(path, &fileName);
  }
  if (!hasName) {
    char name[kDownloadPathSize] = "";
    char joined[kDownloadPathSize] = "";
    if (!UrlFileName(url, name, sizeof name) || !Path_JoinInside(path, name, joined, sizeof joined)) {
      Task_Log(self->task, "Filename not specified in output path or url");
      return false;
    }
    String_CopyLength(path, joined, sizeof path);
  }
  String_CopyLength(self->outputPath, path, sizeof self->outputPath);
  self->partialPath = std::string(path) + kDownloadPartialExtension;
  return true;
}

// A request from an earlier start is reset and reused. A new one gets its remote and local meters
// parented to the app's when the app is initialized, and gets the header callback.
void MakeRequest(DownloadStruct* self) {
  if (self->request != nullptr) {
    WorkflowApp_WebRequestRemove(self->request);
    WebRequest_Reset(self->request, true);
    return;
  }
  WebRequest_Create(&self->request);
  if (WorkflowApp_IsInitialized()) {
    MeterRW parent = nullptr;
    MeterRW meter = nullptr;
    WorkflowApp_GetRemoteMeterRWHandle(&parent);
    WebRequest_GetRemoteMeterRWHandle(self->request, &meter);
    MeterRW_SetParentHandle(meter, parent);
    WorkflowApp_GetLocalMeterRWHandle(&parent);
    WebRequest_GetLocalMeterRWHandle(self->request, &meter);
    MeterRW_SetParentHandle(meter, parent);
  }
  WebRequest_SetHeaderDoneCallback(self->request, OnDownloadHeaderDone, self);
}

// Validates the arguments, resolves the output path, configures the request and sends it. Every
// failure completes the task and still returns true.
bool OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  DownloadStruct* self = Self(user);
  AssertMainThread();
  void* task = self->task;
  bool hasUrl = Task_HasArgument(task, "url");
  bool hasOutput = Task_HasArgument(task, "outputPath");
  // Both missing arguments are logged before the single error.
  if (!hasUrl) Task_Log(task, "\"url\" argument not defined");
  if (!hasOutput) Task_Log(task, "\"outputPath\" argument not defined");
  if (!hasUrl || !hasOutput) return FailStart(self, "Task_Error_MissingArg");
  Task_SetProgress(task, 0);
  Task_SetProgress(task, -1);
  double number = 0;
  if (Task_GetNumberArgument(task, "maxRetries", &number)) self->maxRetries = number;
  bool flag = false;
  if (Task_HasArgument(task, "allowHeadRequest") && Task_GetBooleanArgument(task, "allowHeadRequest", &flag))
    self->allowHeadRequest = flag;
  Task_GetBooleanArgument(task, "allowSkip", &self->allowSkip);
  // With allowSkip, the retries become unlimited (-1), so a failing download ends only through a
  // skip or a later success.
  if (self->allowSkip && self->maxRetries >= 0) {
    self->maxRetries = -1;
    Task_Log(task, "Re-configuring for ability to skip download");
  }
  std::string url(kDownloadUrlSize, '\0');
  // A mirror's user and password may sit in the URL; the log gets it without them.
  if (!Task_GetStringArgument(task, "url", url.data(), kDownloadUrlSize)) {
    Task_Log(task, "Url is too long - truncated %s", String_ScrubbedUrls(url.c_str()).c_str());
    return FailStart(self, kTaskErrorInvalidArg);
  }
  // Shrinks the string to its C length so it holds no trailing NULs.
  url.resize(strlen(url.c_str()));
  Task_Log(task, "Request for url %s", String_ScrubbedUrls(url).c_str());
  if (!Task_GetStringArgument(task, "outputPath", self->outputPath, sizeof self->outputPath) ||
      self->outputPath[0] == 0 || !ResolveOutputPath(self, url.c_str())) {
    return FailStart(self, kTaskErrorInvalidArg);
  }
  MakeRequest(self);
  std::string fixed(kDownloadUrlSize, '\0');
  URL_FixPath(url.c_str(), false, fixed.data(), kDownloadUrlSize);
  WebRequest_SetUrl(self->request, fixed.c_str());
  WebRequest_SetType(self->request, kWebGetRequestGet);
  WebRequest_SetReportError(self->request, true);
  Task_RequestConfig(task, self->request);
  // Read after Task_RequestConfig so it reflects the task's configuration; SendRequest restores it
  // after a refetch.
  self->configuredAllowResume = WebRequest_GetAllowResume(self->request);
  if (Task_GetBooleanArgument(task, "skipTimestamp", &flag) && flag) Task_Log(task, "Server timestamps sync disabled");
  // The display name is the URL's decoded last segment, empty when there is none.
  UrlFileName(WebRequest_GetUrlPtr(self->request), self->name, sizeof self->name);
  self->retryPending = false;
  self->rangeAllowed = true;
  self->skipped = false;
  self->inspected = false;
  self->refetch = false;
  Task_ClearErrors(task);
  // The process observer is added only when the send succeeded, and only once.
  if (SendRequest(self) && !self->observingProcess) {
    NotificationCenter_AddProcessObserver(self->header.InstanceId, self, OnProcess);
    self->observingProcess = true;
  }
  return true;
}

// Completion from anywhere stops processing; the instance stays until released.
bool OnTaskComplete(void* user, const char*, const char*, const char*, void*) {
  StopProcessing(Self(user));
  return true;
}

// Ignored when already paused, completed or never started. The active stretch closes and a paused
// one opens. The inspection request is freed, the transfer is reset, and the paused state is
// published at once.
bool OnPause(void* user, const char*, const char*, const char*, void*) {
  DownloadStruct* self = Self(user);
  AssertMainThread();
  if (self->paused || Task_IsCompleted(self->task) || self->request == nullptr) return true;
  self->paused = true;
  // A pending retry would otherwise start the transfer again behind the pause.
  self->retryPending = false;
  ClearSpeedWindow(self);
  double now = Thread_GetTime();
  if (self->hasLastTime) self->activeTime += now - self->lastTime;
  self->lastTime = now;
  self->hasLastTime = true;
  DropRequest(&self->inspectionRequest);
  WorkflowApp_WebRequestRemove(self->request);
  WebRequest_Reset(self->request, false);
  UpdateStatus(self, true);
  return true;
}

// Clears the attempt's flags so SendRequest measures the file again and re-inspects it; a failed
// send completes the task itself.
bool OnResume(void* user, const char*, const char*, const char*, void*) {
  DownloadStruct* self = Self(user);
  if (!self->paused || Task_IsCompleted(self->task)) return true;
  self->paused = false;
  self->skipped = false;
  self->inspected = false;
  self->refetch = false;
  self->rangeAllowed = true;
  self->retryPending = false;
  Task_ClearErrors(self->task);
  SendRequest(self);
  return true;
}

// Errors are cleared so the task completes without them, with skipped true in the final status.
bool OnSkip(void* user, const char*, const char*, const char*, void*) {
  DownloadStruct* self = Self(user);
  if (Task_IsCompleted(self->task)) return true;
  self->skipped = true;
  Task_ClearErrors(self->task);
  PublishFinalStatus(self);
  Task_Complete(self->task, nullptr);
  StopProcessing(self);
  return true;
}

// Receives the Status notification that UpdateStatus fires and copies the dictionary into the
// task's status.
bool OnStatus(void* user, const char*, const char*, const char*, void* info) {
  DownloadStruct* self = Self(user);
  if (info != nullptr) Task_SetStatusWithDictionary(self->task, info);
  return true;
}

// Undoes Download_Create: observers are removed with the same senders, requests and status
// dictionaries are freed, and the instance is untracked and destroyed before the handle is nulled.
bool Download_Delete(void** handle) {
  DownloadStruct* self = Self(*handle);
  for (const Observer& observer : kObservers)
    NotificationCenter_RemoveInstanceObserver(observer.type, observer.notification, SenderOf(self, observer), self,
                                              observer.callback);
  if (self->observingProcess) NotificationCenter_RemoveProcessObserver(self->header.InstanceId, self, OnProcess);
  DropRequest(&self->inspectionRequest);
  DropRequest(&self->request);
  Dictionary_Release(&self->scratchStatus);
  Dictionary_Release(&self->publishedStatus);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

namespace workflow {
const DownloadCallbacks callbacks = {
    .GetOutputPath = Download_GetOutputPath,
    .GetFileSize = Download_GetFileSize,
    .GetTaskHandle = Download_GetTaskHandle,
    .InspectResult = Download_InspectResult,
};
}  // namespace workflow

const TaskInterface Download_INTERFACE = {
    .TypeName = "Download",
    .Create = Download_Create,
    .AddRef = Download_AddRef,
    .Release = Download_Release,
};

// Both status dictionaries and every observer are set up here; the request is made only when the
// task starts.
bool Download_Create(void** out, void* task) {
  Debug_CheckPointer(out);
  *out = nullptr;
  DownloadStruct* self = Class_Create(DownloadStruct, kDownloadTag, Download_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, sizeof self->taskId);
  Dictionary_Create(&self->scratchStatus);
  Dictionary_Create(&self->publishedStatus);
  Dictionary_SetItemRemoveCallback(self->publishedStatus, self, OnPublishedRemoved);
  Dictionary_SetItemKeyChangeCallback(self->publishedStatus, self, OnPublishedKeyChanged);
  Dictionary_SetItemValueChangeCallback(self->publishedStatus, self, OnPublishedValueChanged);
  for (const Observer& observer : kObservers)
    NotificationCenter_AddInstanceObserver(observer.type, observer.notification, SenderOf(self, observer), self,
                                           observer.callback);
  *out = self;
  return true;
}

void* Download_AddRef(void* download) { return Class_AddRef(Self(download)); }

// Self checks the tag before the reference is dropped.
int32_t Download_Release(void** download) {
  Debug_CheckPointer(download);
  Self(*download);
  return Class_Release(download);
}

// Returns existingPath once an attempt has measured the disk, and the output path before that.
const char* Download_GetOutputPath(void* download) {
  DownloadStruct* self = Self(download);
  return self->existingPath.empty() ? self->outputPath : self->existingPath.c_str();
}

int64_t Download_GetFileSize(void* download) { return Self(download)->existingSize; }

void* Download_GetTaskHandle(void* download) { return Self(download)->task; }

// Ends the main request with the inspection's outcome: total size, error code and reporting
// setting are copied onto it, and it is marked done so OnProcess passes it to OnRequestDone.
// refetch discards the existing bytes: resuming is off for the next answer and existingSize
// becomes 0.
bool Download_InspectResult(void* download, bool refetch) {
  DownloadStruct* self = Self(download);
  void* inspection = self->inspectionRequest;
  if (refetch) {
    WebRequest_SetAllowResume(self->request, false);
    self->existingSize = 0;
    self->refetch = true;
  }
  self->totalSize = workflow::ResponseContentSize(inspection);
  int32_t code = 0;
  int32_t detail = 0;
  WebRequest_GetErrorCode(inspection, &code, &detail);
  int32_t httpCode = 0;
  WebRequest_GetHttpCode(inspection, &httpCode);
  WebRequest_SetReportError(self->request, WebRequest_GetReportError(inspection));
  WebRequest_SetErrorCode(self->request, code, detail);
  // A refused inspection names its HTTP status as the download's failure.
  if (code == 0) WebRequest_SetHttpCode(self->request, httpCode);
  WebRequest_SetIsDone(self->request);
  self->inspected = true;
  return true;
}

// Accepts one plain file name. Example: "my%20file.txt" gives "my file.txt", while "a%2Fb" decodes
// to a separator and is refused. Empty names, ".", "..", and names of capacity characters or more
// are refused too.
bool Download_DecodeFileName(const char* segment, char* out, int32_t capacity) {
  Debug_CheckPointer(segment);
  Debug_CheckPointer(out);
  if (capacity <= 0) return false;
  out[0] = 0;
  // A NUL in the decoded text would cut it short silently: refused before decoding.
  for (const char* at = strchr(segment, '%'); at != nullptr; at = strchr(at + 1, '%')) {
    if (at[1] == '0' && at[2] == '0') return false;
  }
  // strlen + 1 is enough, since decoding never makes the text longer.
  std::string decoded(strlen(segment) + 1, '\0');
  URL_DecodeString(segment, decoded.data(), static_cast<int32_t>(decoded.size()));
  decoded.resize(strlen(decoded.c_str()));
  if (decoded.empty() || decoded == "." || decoded == ".." || decoded.find_first_of("/\\") != std::string::npos ||
      static_cast<int32_t>(decoded.size()) >= capacity) {
    return false;
  }
  String_CopyLength(out, decoded.c_str(), capacity);
  return true;
}
