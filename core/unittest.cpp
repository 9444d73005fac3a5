// Fault-injection registry for tests: file errors by path pattern, fixed host resolutions and
// the retry pause of the file operations. Installed only by test harnesses.
#include "core/unittest.h"

#include <curl/curl.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/str.h"

namespace {

// One injected failure: the path pattern (matched with wildcards, without case), the error code
// handed back as it is, and whether it applies to writes or to reads.
struct FileError {
  std::string pattern;
  int32_t error;
  bool write;
};

// The registry. hostResolves is a raw curl list owned here and freed only by
// UnitTest_ResetHostResolves. retrySleeps is atomic so that pauses counted from several threads
// are not lost.
struct UnitTest {
  std::vector<FileError> fileErrors;
  curl_slist* hostResolves = nullptr;
  int32_t retryDelay = -1;  // -1: sleep what the caller asks
  std::atomic<int32_t> retrySleeps{0};
};

// Filled before the code under test runs and only read while it runs, so no lock.
UnitTest* g_unit_test = nullptr;

}  // namespace

bool UnitTest_Init() {
  // A second Init keeps the installed registry and reports failure rather than replacing it.
  if (g_unit_test != nullptr) return false;
  g_unit_test = new UnitTest();
  return true;
}

bool UnitTest_Remove() {
  if (g_unit_test == nullptr) return true;
  // The list must be freed before the delete, because the struct's destructor does not free a raw
  // curl_slist.
  UnitTest_ResetHostResolves();
  delete g_unit_test;
  g_unit_test = nullptr;
  return true;
}

bool UnitTest_AddFileError(const char* pattern, bool write, int32_t error) {
  Debug_CheckPointer(pattern);
  if (g_unit_test == nullptr) return false;
  g_unit_test->fileErrors.push_back(FileError{pattern, error, write});
  return true;
}

bool UnitTest_GetFileError(const char* path, bool write, int32_t* error) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(error);
  if (g_unit_test == nullptr) return false;
  // The first entry in insertion order wins. Entries for the other direction are skipped even when
  // their pattern matches.
  for (const FileError& entry : g_unit_test->fileErrors) {
    if (entry.write != write || !String_CompareWildcardWithoutCase(path, entry.pattern.c_str())) continue;
    *error = entry.error;
    return true;
  }
  return false;
}

bool UnitTest_ResetFileErrors() {
  if (g_unit_test == nullptr) return false;
  g_unit_test->fileErrors.clear();
  return true;
}

bool UnitTest_AddHostResolve(const char* first, const char* second) {
  Debug_CheckPointer(first);
  Debug_CheckPointer(second);
  if (g_unit_test == nullptr) return false;
  char entry[256];
  String_Print(entry, sizeof(entry), "%s:%s", first, second);
  // curl_slist_append copies the string, so the stack buffer may go out of scope afterwards.
  curl_slist* list = curl_slist_append(g_unit_test->hostResolves, entry);
  // On failure curl returns null and leaves the old list intact, so the stored head is kept.
  if (list == nullptr) return false;
  g_unit_test->hostResolves = list;
  return true;
}

curl_slist* UnitTest_GetHostResolveList() {
  return g_unit_test == nullptr ? nullptr : g_unit_test->hostResolves;
}

bool UnitTest_ResetHostResolves() {
  if (g_unit_test == nullptr) return true;
  curl_slist_free_all(g_unit_test->hostResolves);
  g_unit_test->hostResolves = nullptr;
  return true;
}

bool UnitTest_SetRetryDelay(int32_t milliseconds) {
  if (g_unit_test == nullptr) return false;
  g_unit_test->retryDelay = milliseconds;
  // Setting a delay restarts the count, so UnitTest_GetRetrySleepCount reports only the pauses
  // since this call.
  g_unit_test->retrySleeps = 0;
  return true;
}

int32_t UnitTest_GetRetrySleepCount() {
  return g_unit_test == nullptr ? 0 : g_unit_test->retrySleeps.load();
}

void UnitTest_RetrySleep(int32_t milliseconds) {
  if (g_unit_test != nullptr) {
    ++g_unit_test->retrySleeps;
    if (g_unit_test->retryDelay >= 0) milliseconds = g_unit_test->retryDelay;
  }
  if (milliseconds > 0) Platform_SleepMS(milliseconds);
}
