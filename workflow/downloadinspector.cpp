// The inspection of a download's source: one request whose answer headers decide whether the
// existing file is complete, can be continued with a byte range, or must be fetched again.
#include "workflow/downloadinspector.h"

#include <cstdlib>

#include "core/core.h"
#include "core/file.h"
#include "core/time.h"
#include "engine/task.h"
#include "engine/workflowapp.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "workflow/download.h"

namespace workflow {
namespace {

constexpr int32_t kHeaderValueSize = 320;

bool IsSuccess(int32_t code) { return code >= 200 && code <= 299; }

// "overwriteIfNewer" / "overwriteIfOlder" against the server's "Last-Modified".
bool TimesAskForRefetch(void* request, void* task, const char* path) {
  char modified[kHeaderValueSize] = "";
  double serverTime = 0;
  double fileTime = 0;
  PlatformErrorCode error = 0;
  if (!WebRequest_GetResponseHeaderValue(request, "Last-Modified", modified, sizeof modified) ||
      !Time_ParseStringEncoded(modified, &serverTime) || serverTime <= 0 ||
      !Path_GetModifiedTime(path, &fileTime, &error)) {
    return false;
  }
  bool newer = false;
  bool older = false;
  Task_GetBooleanArgument(task, "overwriteIfNewer", &newer);
  Task_GetBooleanArgument(task, "overwriteIfOlder", &older);
  if (newer && serverTime > fileTime) {
    Task_Log(task, "Remote is newer than local (%.0f > %.0f)", serverTime, fileTime);
    return true;
  }
  if (older && serverTime < fileTime) {
    Task_Log(task, "Remote is older than local (%.0f < %.0f)", serverTime, fileTime);
    return true;
  }
  return false;
}

// A successful answer ends the inspection at its headers: the verdict travels in the extended
// code beside the "inspected" code, and the transfer is stopped (no body is read). Removing the
// request from the pool is not allowed inside its own callback, so the pool ends it.
bool OnHeaderDone(void* request, void* download, int32_t httpCode) {
  if (!IsSuccess(httpCode)) return true;
  void* task = callbacks.GetTaskHandle(download);
  const char* path = callbacks.GetOutputPath(download);
  int64_t existing = callbacks.GetFileSize(download);
  int64_t size = ResponseContentSize(request);
  bool exists = Path_Exists(path);
  bool refetch = false;
  if (size < 0) {
    Task_Log(task, "Content length unknown detected");
    refetch = exists;
  } else {
    Task_Log(task, "Content length detected %lldB", static_cast<long long>(size));
    if (existing == 0) refetch = true;
    if (existing > size) {
      Task_Log(task, "Output file too large (%lld > %lld)", static_cast<long long>(existing),
               static_cast<long long>(size));
      refetch = true;
    }
  }
  if (exists && TimesAskForRefetch(request, task, path)) refetch = true;
  if (size >= 0 && existing != 0 && size != existing && !WebRequest_GetAllowResume(request)) refetch = true;
  WebRequest_SetReportError(request, false);
  WebRequest_SetErrorCode(request, kDownloadInspectedCode, refetch ? 1 : 0);
  return false;
}

void OnDone(void* request, void* download) {
  int32_t code = 0;
  int32_t refetch = 0;
  WebRequest_GetErrorCode(request, &code, &refetch);
  callbacks.InspectResult(download, code == kDownloadInspectedCode && refetch == 1);
}

}  // namespace

int64_t ResponseContentSize(void* request) {
  const char* headers = nullptr;
  int32_t size = 0;
  WebRequest_GetResponseHeaders(request, &headers, &size);
  int64_t start = 0;
  int64_t end = 0;
  if (headers != nullptr && size > 0 && WebGet_HeaderDecodeContentRange(headers, size, &start, &end) && end >= 0)
    return end + 1;
  char length[kHeaderValueSize] = "";
  if (WebRequest_GetResponseHeaderValue(request, "Content-Length", length, sizeof length) && length[0] != 0) {
    char* stop = nullptr;
    long long value = strtoll(length, &stop, 10);
    if (stop != length && value >= 0) return value;
  }
  return -1;
}

bool InspectSource(void* download, void** request, const char* url, bool allowResume, bool allowHead) {
  Debug_CheckPointer(request);
  if (*request == nullptr) {
    WebRequest_Create(request);
    WebRequest_SetUrl(*request, url);
    WebRequest_SetAllowResume(*request, allowResume);
    if (allowHead) WebRequest_SetType(*request, kWebGetRequestHead);
  }
  WebRequest_SetHeaderDoneCallback(*request, OnHeaderDone, download);
  WebRequest_SetDoneCallback(*request, OnDone, download);
  // The task's headers, cookies and time-out reach the inspection too; compression would hide the
  // size of the file itself.
  Task_RequestConfig(callbacks.GetTaskHandle(download), *request);
  WebRequest_SetReportError(*request, true);
  WebRequest_SetAllowCompressedContent(*request, false);
  WebRequest_SetAllowResume(*request, allowResume);
  return WorkflowApp_WebRequestAdd(*request);
}

}  // namespace workflow
