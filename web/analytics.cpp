// The analytics client. It has no thread: the service pump advances posts through libcurl's multi
// interface, and only the shut-down flush waits, for a bounded time.
#include "web/analytics.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <atomic>
#include <deque>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/linux/platform-info.h"
#include "core/memstream.h"
#include "core/meterrw.h"
#include "core/str.h"
#include "core/stream.h"
#include "core/time.h"
#include "core/yaml.h"
#include "web/webget.h"
#include "web/webrequest-share.h"

namespace {

constexpr char kDefaultEndPoint[] = "";

// One pending event. The queue owns the dictionary until it is released. inFlight marks the event
// as part of the batch the current post is sending, so it is neither batched again nor dropped
// when the queue is full.
struct QueuedEvent {
  void* dictionary = nullptr;
  bool inFlight = false;
};

// The whole client state, held once per process by g_analytics, created by Analytics_Init and
// reached through Self(); the header carries the class tag that SelfOf checks.
struct AnalyticsStruct {
  ClassHeader header;
  bool enabled = true;
  std::string endPoint = kDefaultEndPoint;
  std::string key;
  int32_t sendInterval = kAnalyticsDefaultSendInterval;
  // Time, on the Now() clock, at which Analytics_Process next posts even if the queue is short.
  double nextSendTime = 0;
  int32_t maxEvents = kAnalyticsDefaultMaxEvents;
  int32_t maxSendEvents = kAnalyticsDefaultMaxSendEvents;
  int32_t timeLimit = kAnalyticsDefaultTimeLimit;
  void* includeList = nullptr;
  void* excludeList = nullptr;
  char machineId[kAnalyticsTextSize] = "";
  char sessionId[kAnalyticsTextSize] = "";
  char crashAppId[kAnalyticsTextSize] = "";
  void* globalDictionary = nullptr;
  std::deque<QueuedEvent> queue;
  // The serialised batch of the current post. ReadBody and SeekBody serve it to libcurl from
  // readOffset, so it must stay unchanged until that transfer ends.
  std::string body;
  size_t readOffset = 0;
  curl_slist* headers = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool easyAdded = false;
  // Transfers still running in the multi handle, as curl_multi_perform reports them. Post sets it
  // to 1 when it adds the handle, so a second Post cannot start before the next perform.
  int running = 0;
  // Now() time before which an unforced Post waits after a failure.
  double retryTime = 0;
  int32_t errorCode = 0;
  int32_t errorCount = 0;
  int32_t eventsSent = 0;
  bool queueFullWarned = false;
  bool verbose = false;
  MeterRW meter = nullptr;
  curl_off_t metered[2] = {0, 0};  // bytes received and sent that the meter has counted
  // The pause mask last applied with curl_easy_pause, kept so MeterTransfer calls it only when the
  // mask changes.
  int paused = CURLPAUSE_CONT;
};

AnalyticsStruct* g_analytics = nullptr;
// Atomic so the hook can be set from another thread than the one pumping; null means the real
// clock.
std::atomic<double (*)()> g_clock{nullptr};

double Now() {
  auto clock = g_clock.load();
  return clock != nullptr ? clock() : Time_GetCurrent();
}

// Fails on the class tag when the handle is not an analytics client.
AnalyticsStruct* SelfOf(void* handle) {
  return Class_CheckTagAs<AnalyticsStruct>(handle, kAnalyticsTag, __FILE__, __LINE__);
}

// Stands for the client outside Analytics_Init .. Analytics_Remove: a cleared record, so a call then
// ends on the class tag ("Class mismatch pointer (...)") like any other misused handle.
ClassHeader g_removedAnalytics{};

// The process-wide client.
AnalyticsStruct* Self() {
  return SelfOf(g_analytics != nullptr ? static_cast<void*>(g_analytics) : &g_removedAnalytics);
}

bool Enabled(const AnalyticsStruct* self) {
  // Posting needs the flag, a key and an end point together. A null client simply gives false,
  // which lets Analytics_SendEvent and Analytics_IsEnabled run before Init.
  return self != nullptr && self->enabled && !self->key.empty() && !self->endPoint.empty();
}

// Releases every queued dictionary, in flight or not; a posted body is a separate serialised copy
// and is not touched.
void DropQueue(AnalyticsStruct* self) {
  for (QueuedEvent& event : self->queue) Dictionary_Release(&event.dictionary);
  self->queue.clear();
}

// libcurl read callback: copies as much of the body from readOffset as fits. The min covers an
// offset past the end, giving 0 bytes, which libcurl takes as the end of the upload. For example,
// a 100-byte body at offset 60 with a 64-byte buffer copies 40 bytes and leaves the offset at 100.
size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* self = static_cast<AnalyticsStruct*>(user);
  size_t wanted = size * count;
  size_t left = self->body.size() - std::min(self->readOffset, self->body.size());
  size_t copied = std::min(wanted, left);
  memcpy(buffer, self->body.data() + self->readOffset, copied);
  self->readOffset += copied;
  return copied;
}

// Lets libcurl rewind the upload, for instance to send the body again. The new offset is clamped
// to the body, so SEEK_END with -10 on a 100-byte body sets it to 90, and any offset past either
// end stops at 0 or 100.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* self = static_cast<AnalyticsStruct*>(user);
  curl_off_t base = 0;
  if (origin == SEEK_CUR) base = static_cast<curl_off_t>(self->readOffset);
  else if (origin == SEEK_END) base = static_cast<curl_off_t>(self->body.size());
  else if (origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
  curl_off_t position = std::clamp<curl_off_t>(base + offset, 0, static_cast<curl_off_t>(self->body.size()));
  self->readOffset = static_cast<size_t>(position);
  return CURL_SEEKFUNC_OK;
}

// The response body is not used; claiming every byte keeps libcurl from treating the write as an
// error.
size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

// Refuses to resolve a host the allow-list does not take. libcurl asks only before a fresh resolve,
// never for a reused connection or a cached address, so Post checks the end point as well.
int CheckHost(void*, void*, void* user) {
  // A non-zero return from the resolver-start callback makes libcurl abort the transfer; a URL
  // that cannot be read is refused as well.
  auto* self = static_cast<AnalyticsStruct*>(user);
  char* url = nullptr;
  if (curl_easy_getinfo(self->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return 1;
  return WebGet_Authorize(url) ? 0 : 1;
}

// Counts one direction's new bytes against the meter; false when it allows none of them now.
bool Meter(AnalyticsStruct* self, int direction, curl_off_t total) {
  // The xferinfo totals count from the start of the transfer, so subtracting what was already
  // metered leaves only the new bytes. For example, with a total of 5000 and 3000 metered, 2000
  // are offered. If the meter lowers that to 500, metered becomes 3500 and the transfer goes on;
  // if it lowers it to 0, that direction is paused.
  curl_off_t fresh = total - self->metered[direction];
  if (fresh <= 0) return true;
  // Capped so the count fits the meter's 32-bit argument.
  int32_t allowed = static_cast<int32_t>(std::min<curl_off_t>(fresh, INT32_MAX));
  if (direction == 0) {
    MeterRW_LimitRead(self->meter, &allowed);
    MeterRW_ReportRead(self->meter, allowed);
  } else {
    MeterRW_LimitWrite(self->meter, &allowed);
    MeterRW_ReportWrite(self->meter, allowed);
  }
  self->metered[direction] += allowed;
  return allowed > 0;
}

int MeterTransfer(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* self = static_cast<AnalyticsStruct*>(user);
  int paused = CURLPAUSE_CONT;
  // Direction 0 is received bytes and 1 is sent bytes; each direction is paused on its own.
  if (!Meter(self, 0, downloaded)) paused |= CURLPAUSE_RECV;
  if (!Meter(self, 1, uploaded)) paused |= CURLPAUSE_SEND;
  if (paused != self->paused) {
    self->paused = paused;
    curl_easy_pause(self->easy, paused);
  }
  // Returning 0 lets the transfer continue: the meter holds it back by pausing, never by aborting.
  return 0;
}

void ConfigureTransfer(AnalyticsStruct* self) {
  // The header list is rebuilt on each configuration because it carries the key; the previous list
  // is freed first.
  curl_slist_free_all(self->headers);
  self->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string keyHeader = "X-Api-Key: " + self->key;
  self->headers = curl_slist_append(self->headers, keyHeader.c_str());
  CURL* easy = self->easy;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, self->headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, self->endPoint.c_str());
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(easy, CURLOPT_READDATA, self);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, SeekBody);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, self);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardResponse);
  // The host check runs before each fresh resolve of the end point.
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, CheckHost);
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, self);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, MeterTransfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, self);
  // The key header must never reach another host: a redirect is an answer, not a new destination.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A stalled end point must not hold a post (or the exit) forever.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(self->timeLimit));
  // Stops libcurl from using signals for its timeouts, as it otherwise may in a multi-threaded
  // process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  WebRequestShare_OpenSocketsCloseOnExec(easy);
}

// True when any string item of the list matches the name as a wildcard pattern. A missing list
// matches nothing, and items that are not strings are skipped.
bool MatchesAny(void* list, const char* name) {
  if (list == nullptr) return false;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
    const char* pattern = nullptr;
    if (Dictionary_ItemGetStringPtr(list, item, &pattern) && pattern != nullptr &&
        String_CompareWildcardInt(name, pattern, 0, true)) {
      return true;
    }
  }
  return false;
}

// Creates the list on first use.
void AddPattern(void** list, const char* pattern) {
  if (*list == nullptr) Dictionary_Create(list);
  Dictionary_AddString(*list, nullptr, pattern, nullptr);
}

// Replaces the list with the strings found at the path. The old list is always released first, so
// a configuration without the path leaves no list at all; entries that are not strings are
// skipped.
void CopyPatterns(void* configuration, const char* path, void** list) {
  if (*list != nullptr) Dictionary_Release(list);
  void* holder = nullptr;
  void* found = nullptr;
  void* source = nullptr;
  if (!Dictionary_ItemFindByPath(configuration, path, &holder, &found) || found == nullptr ||
      !Dictionary_ItemGetDictionaryHandle(holder, found, &source) || source == nullptr) {
    return;
  }
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(source, &item); item != nullptr; Dictionary_ItemGetNext(source, item, &item)) {
    const char* pattern = nullptr;
    if (Dictionary_ItemGetStringPtr(source, item, &pattern) && pattern != nullptr) AddPattern(list, pattern);
  }
}

// Expands macros in place in the dictionary's strings.
bool ExpandMacros(void* dictionary) { return String_ExpandDictionary(dictionary, nullptr, nullptr); }

bool GlobalHasItems(AnalyticsStruct* self) {
  int32_t count = 0;
  Dictionary_ItemGetCount(self->globalDictionary, &count);
  return count > 0;
}

// A failed post leaves its events queued for the next attempt, which waits longer after each failure.
void RecordFailure(AnalyticsStruct* self, int32_t errorCode) {
  // Clearing inFlight returns the whole batch to the queue, so the next SerializeBatch sends it
  // again.
  for (QueuedEvent& event : self->queue) event.inFlight = false;
  int32_t before = self->errorCount;
  // The wait doubles with each consecutive failure. The first failure retries at once, then the
  // waits are 15, 30 and 60 s, and so on up to 15 × 256 = 3840 s from the tenth failure on. The
  // wait is never longer than a positive send interval; for example, errorCount 3 gives 15 × 4 =
  // 60 s.
  double backOff = before == 0 ? 0 : 15.0 * static_cast<double>(1 << std::min(before - 1, 8));
  if (self->sendInterval > 0) backOff = std::min(backOff, static_cast<double>(self->sendInterval));
  self->retryTime = Now() + backOff;
  self->errorCode = errorCode;
  self->errorCount++;
  Log_PrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, "Analytics - post failed (%d), next attempt in %.0f s",
               self->errorCode, backOff);
}

// Reads a finished post; false when it failed.
bool CollectFinished(AnalyticsStruct* self) {
  int pending = 0;
  bool ok = true;
  // Drains every message libcurl has queued; messages for other handles, or not DONE, are skipped.
  while (CURLMsg* message = curl_multi_info_read(self->multi, &pending)) {
    if (message->msg != CURLMSG_DONE || message->easy_handle != self->easy) continue;
    long status = 0;
    bool haveStatus = curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    // Counts a post, not its events, whenever the server answered with any status, including an
    // error status.
    if (haveStatus && status != 0) self->eventsSent++;
    CURLcode result = message->data.result;
    // A zero status with CURLE_OK is not counted as a failure, but an answered status outside
    // 200..299 is.
    bool failed = result != CURLE_OK || !haveStatus || (status != 0 && (status < 200 || status > 299));
    // The handle leaves the multi handle either way, so Post can add it again.
    curl_multi_remove_handle(self->multi, self->easy);
    self->easyAdded = false;
    if (failed) {
      // Records the libcurl code when the transfer itself failed, and otherwise the HTTP status,
      // for example 503.
      RecordFailure(self, result != CURLE_OK ? static_cast<int32_t>(result) : static_cast<int32_t>(status));
      ok = false;
    } else {
      // Success resets the failure count, so the next failure retries at once, and lets a full
      // queue warn again.
      self->queueFullWarned = false;
      self->errorCode = 0;
      self->errorCount = 0;
      // Only the events of the sent batch leave the queue; events queued while the post ran stay.
      for (auto it = self->queue.begin(); it != self->queue.end();) {
        if (!it->inFlight) {
          ++it;
          continue;
        }
        Dictionary_Release(&it->dictionary);
        it = self->queue.erase(it);
      }
    }
  }
  return ok;
}

// True when an item anywhere in the tree is private: such an event is posted through a copy
// that leaves those items out.
bool HasPrivateItems(void* dictionary) {
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(dictionary, &item); item != nullptr; Dictionary_ItemGetNext(dictionary, item, &item)) {
    // One private item anywhere makes the copy necessary; containers are searched recursively.
    if (Dictionary_ItemGetPrivate(dictionary, item, nullptr)) return true;
    void* child = nullptr;
    if (Dictionary_ItemIsContainer(dictionary, item) && Dictionary_ItemGetDictionaryHandle(dictionary, item, &child) &&
        child != nullptr && HasPrivateItems(child)) {
      return true;
    }
  }
  return false;
}

// The event as it is posted: without its private items and with the global items under
// "analytics". The caller releases it.
void* PostedCopy(AnalyticsStruct* self, void* event) {
  void* copy = nullptr;
  Dictionary_Create(&copy);
  // The private items are left out while merging; the queued event itself keeps them.
  Dictionary_Merge(copy, event, kDictionaryMergeSkipPrivate);
  if (GlobalHasItems(self)) {
    void* analytics = nullptr;
    // An "analytics" dictionary the event already has is reused, and the global items are merged
    // into it with flags 0, unlike the overwrite used elsewhere.
    if (!Dictionary_GetDictionaryByKey(copy, "analytics", &analytics) || analytics == nullptr)
      Dictionary_AddDictionary(copy, "analytics", &analytics, nullptr);
    Dictionary_Merge(analytics, self->globalDictionary, 0);
    // Macros are expanded only in the copy, so the global items keep theirs for each later event.
    ExpandMacros(analytics);
  }
  return copy;
}

// Writes the next batch as a minified JSON array into the body and marks its events in flight.
// An event with nothing to leave out or add is written straight from the queue: copying every
// event only to write and free the copy cost more than the rest of the post. The stream starts at
// the last body's size, which batches of one size reuse.
void SerializeBatch(AnalyticsStruct* self) {
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetMinify(json, true);
  MemoryStream memory = nullptr;
  MemoryStream_Create(&memory);
  MemoryStream_SetAutoGrow(memory, true);
  if (!self->body.empty()) MemoryStream_Size(memory, static_cast<int32_t>(self->body.size()), false, false);
  Stream* stream = nullptr;
  MemoryStream_GetStreamHandle(memory, &stream);
  int32_t count = 0;
  Stream_Write(stream, "[", 1, &count);
  // Computed once per batch: with global items present, every event needs a copy to carry them.
  const bool global = GlobalHasItems(self);
  int32_t added = 0;
  int32_t written = 0;
  for (QueuedEvent& event : self->queue) {
    // added counts every event taken into the batch, including one dropped for its nesting, so at
    // most maxSendEvents events leave the queue per post.
    if (added >= self->maxSendEvents) break;
    if (event.inFlight) continue;
    void* copy = global || HasPrivateItems(event.dictionary) ? PostedCopy(self, event.dictionary) : nullptr;
    // Measured before the comma, so discarding a failed event also drops its comma and the array
    // stays valid. The next event then writes no comma if nothing was written yet.
    int32_t before = MemoryStream_GetUsed(memory);
    if (written > 0) Stream_Write(stream, ",", 1, &count);
    JSON_SetDictionaryHandle(json, copy != nullptr ? copy : event.dictionary);
    if (JSON_SaveObjectStream(json, stream)) {
      written++;
    } else {
      // Nesting the reader would refuse: this event leaves the queue with its batch unsent, so that
      // it cannot empty the body of every post after it.
      MemoryStream_DiscardEnd(memory, MemoryStream_GetUsed(memory) - before);
      Log_PrintInt(kLogLevelWarning, __FILE__, __LINE__, 0, "Analytics event not sent: it nests too deep");
    }
    if (copy != nullptr) Dictionary_Release(&copy);
    // Marked in flight even when dropped, so that a successful post removes it from the queue
    // along with its batch.
    event.inFlight = true;
    added++;
  }
  Stream_Write(stream, "]", 1, &count);
  JSON_SetDictionaryHandle(json, nullptr);
  JSON_Release(&json);
  void* bytes = nullptr;
  MemoryStream_GetPointer(memory, &bytes);
  // The bytes are copied into body, which must outlive the stream because libcurl reads it after
  // this function returns.
  self->body.assign(static_cast<const char*>(bytes), MemoryStream_GetUsed(memory));
  MemoryStream_ReleasePointer(memory, &bytes);
  MemoryStream_Release(&memory);
}

// Returns true while a post is running or waiting to retry. It returns false when there is nothing
// to send, the client cannot post, or the previous or new post failed; Analytics_Flush stops on
// false.
bool Post(AnalyticsStruct* self, bool forced) {
  // A transfer that is finished but not yet collected (easyAdded) is let through even with an
  // empty queue, so its result is read.
  if (!Enabled(self) || (self->queue.empty() && !self->easyAdded)) return false;
  // One transfer at a time: the body is in use until the transfer ends.
  if (self->running > 0) return true;
  if (!forced && Now() < self->retryTime) return true;
  // The previous post's result is read before the next batch is built: on success its events leave
  // the queue, and on failure they return to it.
  if (!CollectFinished(self)) return false;
  if (self->queue.empty()) return false;
  // libcurl asks the host check only when it starts a resolve: a post that reuses a live connection
  // or a cached address would reach a host the allow-list now refuses. So every post is checked here.
  if (!WebGet_Authorize(self->endPoint.c_str())) {
    RecordFailure(self, CURLE_COULDNT_RESOLVE_HOST);  // what libcurl reports when the host check refuses
    return false;
  }
  SerializeBatch(self);
  // ReadBody starts from here; a stale offset would send a cut-off body.
  self->readOffset = 0;
  if (self->verbose) {
    Log_PrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, "Analytics - Sending events: %s", self->body.c_str());
  }
  // The handle must leave the multi handle before it is added again; CollectFinished has usually
  // removed it already.
  if (self->easyAdded) curl_multi_remove_handle(self->multi, self->easy);
  // Giving the size lets libcurl send a Content-Length rather than a chunked upload.
  curl_easy_setopt(self->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(self->body.size()));
  const char* agent = WebGet_GetUserAgent();
  if (agent != nullptr && agent[0] != 0) curl_easy_setopt(self->easy, CURLOPT_USERAGENT, agent);
  // The transfer totals start again from zero for the new transfer, so the metered counts must
  // too.
  self->metered[0] = self->metered[1] = 0;
  self->paused = CURLPAUSE_CONT;
  curl_multi_add_handle(self->multi, self->easy);
  self->easyAdded = true;
  self->running = 1;
  return true;
}

// Frees everything the client holds: queued events, curl handles, the header list, the pattern
// lists, the global items and the meter. The easy handle leaves the multi handle before either is
// cleaned up.
bool Analytics_DeleteObject(void** handle) {
  Debug_CheckPointer(handle);
  AnalyticsStruct* self = SelfOf(*handle);
  DropQueue(self);
  if (self->easyAdded) curl_multi_remove_handle(self->multi, self->easy);
  curl_easy_cleanup(self->easy);
  curl_multi_cleanup(self->multi);
  curl_slist_free_all(self->headers);
  if (self->includeList != nullptr) Dictionary_Release(&self->includeList);
  if (self->excludeList != nullptr) Dictionary_Release(&self->excludeList);
  Dictionary_Release(&self->globalDictionary);
  MeterRW_Delete(&self->meter);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

// Task arguments and notification payloads may hold request headers, cookies, passwords and signed
// URLs; none of it leaves the machine, reaches a page or a log.
bool Analytics_ScrubCredentials(void* dictionary) {
  if (dictionary == nullptr) return false;
  void* next = nullptr;
  // The next item is fetched before the current one may be removed, so the loop still has its
  // successor after Dictionary_Remove.
  for (void* item = (Dictionary_ItemGetFirst(dictionary, &next), next); item != nullptr; item = next) {
    Dictionary_ItemGetNext(dictionary, item, &next);
    const char* key = nullptr;
    if (Dictionary_ItemGetKeyPtr(dictionary, item, &key) && String_IsCredentialName(key))
      Dictionary_Remove(dictionary, &item);
  }
  // A task's "key" and "value" pair names its value in a text: a credential's name hides the value.
  const char* named = nullptr;
  // A task whose "key" is a name that String_IsCredentialName accepts loses its "value" item,
  // while "key" itself stays.
  if (Dictionary_GetStringPtrByKey(dictionary, "key", &named) && named != nullptr && String_IsCredentialName(named))
    Dictionary_RemoveByKey(dictionary, "value");
  void* item = nullptr;
  // This second pass sees the dictionary after the removals. Containers are scrubbed recursively
  // and skip the string check.
  for (Dictionary_ItemGetFirst(dictionary, &item); item != nullptr; Dictionary_ItemGetNext(dictionary, item, &item)) {
    void* child = nullptr;
    if (Dictionary_ItemIsContainer(dictionary, item) && Dictionary_ItemGetDictionaryHandle(dictionary, item, &child) &&
        child != nullptr) {
      Analytics_ScrubCredentials(child);
      continue;
    }
    const char* text = nullptr;
    if (Dictionary_ItemCompareType(dictionary, item, kDictionaryTypeString) &&
        Dictionary_ItemGetStringPtr(dictionary, item, &text) && text != nullptr && String_MayHoldCredentials(text)) {
      std::string scrubbed = String_ScrubbedUrls(text);
      // Only a string that actually changed is written back.
      if (scrubbed != text) Dictionary_ItemSetString(dictionary, item, scrubbed.c_str());
    }
  }
  return true;
}

// For a credential name it answers an empty buffer and false, so the caller never receives the
// text; other text is copied with its URLs scrubbed. A capacity of 0 or less returns false before
// anything is written.
bool Analytics_ScrubText(const char* name, const char* text, char* buffer, int32_t capacity) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  buffer[0] = 0;
  if (String_IsCredentialName(name)) return false;
  return String_ScrubUrls(text, buffer, capacity);
}

// Dumps a scrubbed copy: private items are skipped while copying and credentials are then removed,
// leaving the caller's dictionary as it was. Without a callback given, the dictionary's own log
// callback is used.
bool Analytics_DumpScrubbed(void* dictionary, void* user, DictionaryLogCallback function) {
  if (dictionary == nullptr) return false;
  if (function == nullptr) Dictionary_GetLogCallback(dictionary, &user, &function);
  core::ScopedDictionary copy;
  Dictionary_Merge(copy.get(), dictionary, kDictionaryMergeOverwrite | kDictionaryMergeSkipPrivate);
  Analytics_ScrubCredentials(copy.get());
  if (function != nullptr) Dictionary_SetLogCallback(copy.get(), user, function);
  return Dictionary_Dump(copy.get());
}

bool Analytics_Init() {
  // A second call returns at once and keeps the first client.
  if (g_analytics != nullptr) return true;
  auto* self = Class_Create(AnalyticsStruct, kAnalyticsTag, Analytics_DeleteObject, kClassCreateInstanceId);
  // The first scheduled post comes one send interval after start.
  self->nextSendTime = Now() + self->sendInterval;
  Dictionary_Create(&self->globalDictionary);
  MeterRW_Create(&self->meter);
  // Hashed here rather than by the {SHA1:...} macro: when a key inside cannot be expanded the macro
  // leaves its text as it is, and the disk's serial number would leave the machine in the clear.
  char machine[kAnalyticsTextSize] = "{Lower:{MACAddress}{DiskSerial:{SystemDirectory}}}";
  String_Expand(machine, sizeof machine, nullptr, nullptr);
  const HashInterfaceStruct* sha1 = nullptr;
  Hash_InterfaceFromName("SHA1", &sha1);
  // The same expanded text always gives the same machine id, while the session id below is a fresh
  // GUID on each Init.
  Hash_QuickString(sha1, machine, static_cast<int32_t>(std::strlen(machine)), self->machineId, sizeof self->machineId);
  String_Guid(self->sessionId, sizeof self->sessionId, false);
  Log_PrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, "Machine Id: %s", self->machineId);
  Log_PrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, "Session Id: %s", self->sessionId);
  curl_global_init(CURL_GLOBAL_ALL);
  self->multi = curl_multi_init();
  self->easy = curl_easy_init();
  self->verbose = Log_IsVerboseLevel("Analytics", 1);
  // Published last, so Self() keeps failing on the tag until the client is complete.
  g_analytics = self;
  return true;
}

// Flushes for up to timeLimit seconds, then destroys the client, returning whether every queued
// event was delivered.
bool Analytics_Remove() {
  AnalyticsStruct* self = Self();
  Analytics_Flush();
  bool delivered = self->queue.empty();
  if (!delivered) {
    Log_PrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, "Failed to send %d analytics events (%d)",
                 static_cast<int32_t>(self->queue.size()), self->errorCode);
  }
  void* handle = self;
  // Cleared before the release, so any call during or after deletion reaches the cleared record
  // and fails on the tag.
  g_analytics = nullptr;
  Class_Release(&handle);
  return delivered;
}

// Only the keys present change the client: a configuration with just analytics.key leaves the end
// point and limits as they were. The include and exclude lists are the exception, because they are
// always replaced.
bool Analytics_LoadConfigFromDictionary(void* configuration) {
  AnalyticsStruct* self = Self();
  bool flag = true;
  // Goes through Analytics_SetEnabled so that disabling also drops the queue.
  if (Dictionary_GetBooleanByPath(configuration, "analytics.enabled", &flag)) Analytics_SetEnabled(flag);
  char text[8192] = "";
  if (Dictionary_GetStringByPath(configuration, "analytics.endPoint", text, sizeof text)) self->endPoint = text;
  // The key is read into at most kAnalyticsTextSize bytes of the larger buffer.
  if (Dictionary_GetStringByPath(configuration, "analytics.key", text, kAnalyticsTextSize)) self->key = text;
  int32_t number = 0;
  // Counts below 1 are raised to 1, so a zero or negative maxEvents still keeps one event.
  if (Dictionary_GetInt32ByPath(configuration, "analytics.maxEvents", &number)) self->maxEvents = std::max(number, 1);
  if (Dictionary_GetInt32ByPath(configuration, "analytics.maxSendEvents", &number))
    self->maxSendEvents = std::max(number, 1);
  if (Dictionary_GetInt32ByPath(configuration, "analytics.sendInterval", &number)) {
    self->sendInterval = number;
    // A new interval restarts the wait from now.
    self->nextSendTime = Now() + number;
  }
  CopyPatterns(configuration, "analytics.excludeEvents", &self->excludeList);
  CopyPatterns(configuration, "analytics.includeEvents", &self->includeList);
  // Added after CopyPatterns, which would otherwise discard them along with the old list.
  if (Dictionary_GetBooleanByPath(configuration, "analytics.crashDump", &flag) && !flag)
    AddPattern(&self->excludeList, "crashDump");
  if (Dictionary_GetBooleanByPath(configuration, "analytics.sendWebGetXCache", &flag) && !flag)
    AddPattern(&self->excludeList, "webGetXCache");
  // Applied last, because the headers and URL carry the key and end point just read.
  ConfigureTransfer(self);
  return true;
}

// Parses YAML into a temporary dictionary and applies it only when parsing succeeds; the result is
// the parse's success. A single root container is stepped into so the paths start at "analytics".
bool Analytics_LoadConfigFromString(const char* yaml) {
  void* dictionary = nullptr;
  void* reader = nullptr;
  Dictionary_Create(&dictionary);
  YAML_Create(&reader);
  YAML_SetDictionaryHandle(reader, dictionary);
  bool parsed = YAML_LoadBuffer(reader, yaml, static_cast<int32_t>(strlen(yaml)));
  if (parsed) {
    void* root = nullptr;
    if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
    Analytics_LoadConfigFromDictionary(root);
  }
  YAML_Release(&reader);
  Dictionary_Release(&dictionary);
  return parsed;
}

// Reads g_analytics directly, so asking before Init answers false instead of failing on the tag.
bool Analytics_IsEnabled() { return Enabled(g_analytics); }

bool Analytics_IsActive() {
  AnalyticsStruct* self = Self();
  return self->running > 0 || !self->queue.empty();
}

bool Analytics_SetEnabled(bool enabled) {
  AnalyticsStruct* self = Self();
  self->enabled = enabled;
  // Disabling discards the queued events; they are never sent.
  if (!enabled) DropQueue(self);
  return true;
}

// The include list overrides the exclude list: a name matching both is sent, and so is a name
// matching neither.
bool Analytics_EventFilter(const char* name) {
  AnalyticsStruct* self = Self();
  if (MatchesAny(self->includeList, name)) return true;
  return !MatchesAny(self->excludeList, name);
}

// Builds the queued event from "event", "machine", "session" and the caller's items, which
// overwrite those three on a clash. The caller's dictionary is merged in, not kept.
bool Analytics_SendEvent(const char* name, void* dictionary) {
  // Uses g_analytics rather than Self(): with no client, Enabled is false and the event is dropped
  // quietly.
  AnalyticsStruct* self = g_analytics;
  if (!Enabled(self) || !Analytics_EventFilter(name)) return false;
  void* event = nullptr;
  Dictionary_Create(&event);
  Dictionary_SetStringByKey(event, "event", name);
  Dictionary_SetStringByKey(event, "machine", self->machineId);
  Dictionary_SetStringByKey(event, "session", self->sessionId);
  if (dictionary != nullptr) Dictionary_Merge(event, dictionary, kDictionaryMergeOverwrite);
  void* arguments = nullptr;
  // Credentials are scrubbed only under "arguments". An "analytics" dictionary there is moved into
  // the event's own "analytics", with its macros expanded.
  if (Dictionary_GetDictionaryByKey(event, "arguments", &arguments) && arguments != nullptr) {
    Analytics_ScrubCredentials(arguments);
    void* inner = nullptr;
    if (Dictionary_GetDictionaryByKey(arguments, "analytics", &inner) && inner != nullptr) {
      void* analytics = nullptr;
      if (!Dictionary_GetDictionaryByKey(event, "analytics", &analytics) || analytics == nullptr)
        Dictionary_AddDictionary(event, "analytics", &analytics, nullptr);
      Dictionary_Merge(analytics, inner, kDictionaryMergeOverwrite);
      ExpandMacros(analytics);
      Dictionary_RemoveByKey(arguments, "analytics");
    }
  }
  // At maxEvents the oldest event not in flight makes room. When every queued event is in flight,
  // none is dropped and the new one is still appended. The warning is logged once until a post
  // succeeds.
  if (static_cast<int32_t>(self->queue.size()) >= self->maxEvents) {
    if (!self->queueFullWarned) {
      Log_PrintInt(kLogLevelWarning, __FILE__, __LINE__, 0, "Analytics event count exceeds max size (%d)",
                   self->maxEvents);
      self->queueFullWarned = true;
    }
    auto oldest = std::find_if(self->queue.begin(), self->queue.end(),
                               [](const QueuedEvent& queued) { return !queued.inFlight; });
    if (oldest != self->queue.end()) {
      Dictionary_Release(&oldest->dictionary);
      self->queue.erase(oldest);
    }
  }
  self->queue.push_back(QueuedEvent{event, false});
  return true;
}

// True only when the text parses and the event is queued.
bool Analytics_SendEventInterop(const char* name, const char* text) {
  void* dictionary = nullptr;
  void* json = nullptr;
  Dictionary_Create(&dictionary);
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  bool parsed = JSON_LoadBuffer(json, text, static_cast<int32_t>(strlen(text)));
  bool sent = false;
  if (parsed) {
    void* root = nullptr;
    if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
    sent = Analytics_SendEvent(name, root);
  }
  JSON_Release(&json);
  Dictionary_Release(&dictionary);
  return parsed && sent;
}

// The JSON text is built from format and the arguments by JSON_LoadStringV. The result reports the
// parse only, not whether the event was queued.
bool Analytics_SendEventWithJSON(const char* name, const char* format, ...) {
  void* dictionary = nullptr;
  void* json = nullptr;
  Dictionary_Create(&dictionary);
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  va_list arguments;
  va_start(arguments, format);
  bool parsed = JSON_LoadStringV(json, format, arguments);
  va_end(arguments);
  if (parsed) {
    void* root = nullptr;
    if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
    Analytics_SendEvent(name, root);
  }
  JSON_Release(&json);
  Dictionary_Release(&dictionary);
  return parsed;
}

// Each container child with a string "event" item becomes one event named by it. The "event" item
// is removed from the caller's dictionary before sending, and other children are skipped.
bool Analytics_SendEventMultiple(void* dictionary) {
  void* root = nullptr;
  if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(root, &item); item != nullptr; Dictionary_ItemGetNext(root, item, &item)) {
    void* child = nullptr;
    if (!Dictionary_ItemIsContainer(root, item) || !Dictionary_ItemGetDictionaryHandle(root, item, &child) ||
        child == nullptr) {
      continue;
    }
    char name[kAnalyticsTextSize] = "";
    void* nameItem = nullptr;
    if (!Dictionary_ItemFindByKey(child, "event", nullptr, &nameItem) || nameItem == nullptr ||
        !Dictionary_ItemCompareType(child, nameItem, kDictionaryTypeString) ||
        !Dictionary_GetStringByKey(child, "event", name, sizeof name)) {
      continue;
    }
    Dictionary_RemoveByKey(child, "event");
    Analytics_SendEvent(name, child);
  }
  return true;
}

// Expects host → cache → verb → integer count, and queues one "WebGetXCache" event per count. For
// example, {"h": {"c": {"GET": 3}}} gives host "h", from "c", verb "GET" and value 3.
bool Analytics_SendEventXCache(void* statistics) {
  void* host = nullptr;
  for (Dictionary_ItemGetFirst(statistics, &host); host != nullptr; Dictionary_ItemGetNext(statistics, host, &host)) {
    const char* hostName = nullptr;
    void* caches = nullptr;
    if (!Dictionary_ItemGetKeyPtr(statistics, host, &hostName) || hostName == nullptr ||
        !Dictionary_ItemIsContainer(statistics, host) ||
        !Dictionary_ItemGetDictionaryHandle(statistics, host, &caches) || caches == nullptr) {
      continue;
    }
    void* cache = nullptr;
    for (Dictionary_ItemGetFirst(caches, &cache); cache != nullptr; Dictionary_ItemGetNext(caches, cache, &cache)) {
      const char* cacheName = nullptr;
      void* verbs = nullptr;
      if (!Dictionary_ItemGetKeyPtr(caches, cache, &cacheName) || cacheName == nullptr ||
          !Dictionary_ItemIsContainer(caches, cache) || !Dictionary_ItemGetDictionaryHandle(caches, cache, &verbs) ||
          verbs == nullptr) {
        continue;
      }
      void* verb = nullptr;
      for (Dictionary_ItemGetFirst(verbs, &verb); verb != nullptr; Dictionary_ItemGetNext(verbs, verb, &verb)) {
        const char* verbName = nullptr;
        int32_t count = 0;
        if (!Dictionary_ItemGetKeyPtr(verbs, verb, &verbName) || verbName == nullptr ||
            !Dictionary_ItemGetInt32(verbs, verb, &count)) {
          continue;
        }
        void* event = nullptr;
        Dictionary_Create(&event);
        Dictionary_SetStringByKey(event, "host", hostName);
        Dictionary_SetStringByKey(event, "from", cacheName);
        Dictionary_SetStringByKey(event, "verb", verbName);
        Dictionary_SetInt32ByKey(event, "value", count);
        Analytics_SendEvent("WebGetXCache", event);
        // Analytics_SendEvent merges the items into its own dictionary, so the temporary is
        // released here.
        Dictionary_Release(&event);
      }
    }
  }
  return true;
}

bool Analytics_Extend(void* dictionary) {
  AnalyticsStruct* self = Self();
  void* root = nullptr;
  if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
  // Global items overwrite earlier ones with the same key. They are added to each event as it is
  // posted or dumped, never to the queued dictionaries.
  Dictionary_Merge(self->globalDictionary, root, kDictionaryMergeOverwrite);
  return true;
}

bool Analytics_ExtendInterop(const char* text) {
  void* dictionary = nullptr;
  void* json = nullptr;
  Dictionary_Create(&dictionary);
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  bool parsed = JSON_LoadBuffer(json, text, static_cast<int32_t>(strlen(text)));
  // Analytics_Extend steps into a single root container itself.
  if (parsed) Analytics_Extend(dictionary);
  JSON_Release(&json);
  Dictionary_Release(&dictionary);
  return parsed;
}

// The handle stays owned by the client, and changes made through it affect later posts.
bool Analytics_GetGlobalDictionaryHandle(void** dictionary) {
  *dictionary = Self()->globalDictionary;
  return true;
}

bool Analytics_SetSession(const char* session) {
  // Copied within kAnalyticsTextSize; later events carry the new id, while events already queued
  // keep the old one.
  String_CopyLength(Self()->sessionId, session, kAnalyticsTextSize);
  return true;
}

bool Analytics_GetSession(char* buffer, int32_t capacity) {
  String_CopyLength(buffer, Self()->sessionId, capacity);
  return true;
}

bool Analytics_SetCrashAppId(const char* id) {
  AnalyticsStruct* self = Self();
  // A null id leaves the current one as it is.
  if (id != nullptr) String_CopyLength(self->crashAppId, id, kAnalyticsTextSize);
  return true;
}

// Fills the target directly instead of queueing an event. The extra items and the global items are
// merged without their private items, and the globals go under "analytics".
bool Analytics_FillCrashEvent(const char* format, const char* appVersion, void* target, void* extra) {
  AnalyticsStruct* self = Self();
  Dictionary_SetStringByKey(target, "event", "CrashDump");
  Dictionary_SetStringByKey(target, "format", format);
  Dictionary_SetStringByKey(target, "session", self->sessionId);
  Dictionary_SetStringByKey(target, "appVersion", appVersion);
  Dictionary_SetStringByKey(target, "appId", self->crashAppId);
  char text[kAnalyticsTextSize] = "";
  // A failed query writes an empty string, so the reused buffer cannot carry the name into
  // "osVersion".
  if (!Platform_GetName(text, sizeof text)) text[0] = 0;
  Dictionary_SetStringByKey(target, "os", text);
  if (!Platform_GetVersion(text, sizeof text)) text[0] = 0;
  Dictionary_SetStringByKey(target, "osVersion", text);
  if (extra != nullptr) Dictionary_Merge(target, extra, kDictionaryMergeOverwrite | kDictionaryMergeSkipPrivate);
  if (GlobalHasItems(self)) {
    void* analytics = nullptr;
    if (!Dictionary_GetDictionaryByKey(target, "analytics", &analytics) || analytics == nullptr)
      Dictionary_AddDictionary(target, "analytics", &analytics, nullptr);
    Dictionary_Merge(analytics, self->globalDictionary, kDictionaryMergeOverwrite | kDictionaryMergeSkipPrivate);
  }
  return true;
}

// Appends a copy of every queued event in queue order, with the global items under "analytics".
// Unlike a posted copy, the globals overwrite and their macros are not expanded.
bool Analytics_Dump(void* list) {
  AnalyticsStruct* self = Self();
  for (const QueuedEvent& event : self->queue) {
    void* copy = nullptr;
    Dictionary_AddDictionary(list, nullptr, &copy, nullptr);
    Dictionary_Merge(copy, event.dictionary, kDictionaryMergeSkipPrivate);
    if (GlobalHasItems(self)) {
      void* analytics = nullptr;
      if (!Dictionary_GetDictionaryByKey(copy, "analytics", &analytics) || analytics == nullptr)
        Dictionary_AddDictionary(copy, "analytics", &analytics, nullptr);
      Dictionary_Merge(analytics, self->globalDictionary, kDictionaryMergeOverwrite);
    }
  }
  return true;
}

// Posts when the interval has passed or a full batch is queued, and the next deadline moves on
// even if Post did nothing. curl_multi_perform then advances the transfer and updates running,
// which Post checks.
bool Analytics_Process() {
  AnalyticsStruct* self = Self();
  double now = Now();
  if (now >= self->nextSendTime || static_cast<int32_t>(self->queue.size()) >= self->maxSendEvents) {
    Post(self, false);
    self->nextSendTime = now + self->sendInterval;
  }
  curl_multi_perform(self->multi, &self->running);
  return true;
}

bool Analytics_Flush() {
  AnalyticsStruct* self = Self();
  // Bounded by the real clock: a test clock standing still must not make the flush endless.
  double deadline = Time_GetCurrent() + self->timeLimit;
  while (Time_GetCurrent() < deadline) {
    // Forced posts ignore the back-off. False from Post means nothing to send or a failure, and
    // the flush ends by reporting whether the queue is empty.
    if (!Post(self, true)) return self->queue.empty();
    curl_multi_perform(self->multi, &self->running);
    if (self->running == 0 && self->queue.empty()) return true;
    // Waits for socket activity only while a transfer runs.
    if (self->running > 0) curl_multi_poll(self->multi, nullptr, 0, 100, nullptr);
  }
  Log_PrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, "Analytics - flush gave up after %d s", self->timeLimit);
  return self->queue.empty();
}

bool Analytics_GetInstanceId(char* buffer, int32_t capacity) {
  // Copies at most kInstanceIdSize bytes, however large the caller's buffer is.
  String_CopyLength(buffer, Self()->header.InstanceId, std::min(capacity, kInstanceIdSize));
  return true;
}

// The handles stay owned by the client.
void* Analytics_GetCurlHandle() { return Self()->easy; }
MeterRW Analytics_GetRemoteMeterRWHandle() { return Self()->meter; }

int32_t Analytics_GetErrorCode() { return Self()->errorCode; }
int32_t Analytics_GetErrorCount() { return Self()->errorCount; }
int32_t Analytics_GetEventsSent() { return Self()->eventsSent; }
int32_t Analytics_GetQueuedCount() { return static_cast<int32_t>(Self()->queue.size()); }
double Analytics_GetRetryTime() { return Self()->retryTime; }

bool Analytics_SetTimeLimit(int32_t seconds) {
  AnalyticsStruct* self = Self();
  // At least 1 second. It applies at once to the easy handle and also bounds the next flush.
  self->timeLimit = std::max(seconds, 1);
  curl_easy_setopt(self->easy, CURLOPT_TIMEOUT, static_cast<long>(self->timeLimit));
  return true;
}

// Now(), and with it the send and retry schedule, follows the hook; null restores the real clock.
// The flush deadline never uses it.
bool Analytics_SetClockHook(double (*clock)()) {
  g_clock.store(clock);
  return true;
}
