// The "Download" task type: fetches one URL into one file. An existing file is inspected first
// (complete already, continued with a byte range, or fetched again); failed transfers are retried
// with a growing wait; the task can be paused, resumed and skipped and publishes a live status.
//
// States, and the function behind each edge:
//   created      --Download_Create-->                                   idle
//   idle         --"Task"/"Start": OnTaskStart, SendRequest-->          inspecting | transferring
//   inspecting   --Download_InspectResult (request marked done)-->      transferring | done
//   transferring --ProcessStep: success, file verified and moved-->     done
//   transferring --ProcessStep: failure, retries left-->                waiting for retry
//   waiting      --ProcessStep: retry time reached, SendRequest-->      inspecting | transferring
//   any running  --Pause-->  paused  --Resume, SendRequest-->           inspecting | transferring
//   any running  --Skip-->   done (successful)
// The body is written to "<output>.tarnpartial" and moved over the output file only once its size
// matches the announced total, so the output name never holds a half-written file.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kDownloadTag = 0x7D0A6C31;
constexpr int32_t kDownloadUrlSize = 8192;
constexpr int32_t kDownloadPathSize = 1024;
constexpr const char* kDownloadPartialExtension = ".tarnpartial";
// The error code that marks a request which ended because its inspection is finished.
constexpr int32_t kDownloadInspectedCode = 991;
// Retries wait 15 s, doubling up to 2^8 times; the first retry goes at once.
constexpr double kDownloadRetryDelaySeconds = 15;
constexpr int32_t kDownloadRetryMaxDoublings = 8;
constexpr int32_t kDownloadSpeedWindow = 12;

bool Download_Create(void** out, void* task);
void* Download_AddRef(void* download);
int32_t Download_Release(void** download);
extern const TaskInterface Download_INTERFACE;

// What the inspector sees of a download.
const char* Download_GetOutputPath(void* download);
int64_t Download_GetFileSize(void* download);
void* Download_GetTaskHandle(void* download);
// The inspection's verdict: refetch drops the existing bytes. Marks the download request done.
bool Download_InspectResult(void* download, bool refetch);

// A file name offered by a URL's last path segment, percent-decoded; false (and empty) when it is
// empty, holds "/", "\" or NUL, or is "." or "..".
bool Download_DecodeFileName(const char* segment, char* out, int32_t capacity);
