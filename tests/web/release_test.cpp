// The delete, release and remove entries of the web floor: a null handle pointer, a pointer to a
// null handle and a missing argument abort with "Pointer is NULL" before anything is read through
// them, and a release of another class's object aborts with "Class mismatch pointer".
#include <gtest/gtest.h>

#include "core/dictionary.h"
#include "core/thread.h"
#include "tests/core/test-support.h"
#include "web/analytics.h"
#include "web/asynchttp.h"
#include "web/socket.h"
#include "web/url.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequest-asyncfile.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace {

struct MisuseCase {
  const char* label;
  void (*call)();
};

// Each call runs in the death test's child, so objects it makes never outlive it.
void* Null() { return nullptr; }

void* NewSocketSelect() {
  void* set = nullptr;
  SocketSelect_Create(&set);
  return set;
}

void* NewSocket() {
  void* socket = nullptr;
  Socket_Create(&socket);
  return socket;
}

const MisuseCase kNullCases[] = {
    {"WebRequest_Delete, null handle pointer", [] { WebRequest_Delete(nullptr); }},
    {"WebRequest_Delete, null handle", [] { void* handle = Null(); WebRequest_Delete(&handle); }},
    {"WebRequest_Release, null handle pointer", [] { WebRequest_Release(nullptr); }},
    {"WebRequest_Release, null handle", [] { void* handle = Null(); WebRequest_Release(&handle); }},
    {"WebRequestAsyncFile_Delete, null handle pointer", [] { WebRequestAsyncFile_Delete(nullptr); }},
    {"WebRequestAsyncFile_Delete, null handle", [] { void* handle = Null(); WebRequestAsyncFile_Delete(&handle); }},
    {"WebRequestAsyncFile_Release, null handle pointer", [] { WebRequestAsyncFile_Release(nullptr); }},
    {"WebRequestAsyncFile_Release, null handle", [] { void* handle = Null(); WebRequestAsyncFile_Release(&handle); }},
    {"AsyncHTTP_Release, null handle pointer", [] { AsyncHTTP_Release(nullptr); }},
    {"AsyncHTTP_Release, null handle", [] { void* handle = Null(); AsyncHTTP_Release(&handle); }},
    {"WebCacheStore_Release, null handle pointer", [] { WebCacheStore_Release(nullptr); }},
    {"WebCacheStore_Release, null handle", [] { void* handle = Null(); WebCacheStore_Release(&handle); }},
    {"WebCacheItem_Release, null handle pointer", [] { WebCacheItem_Release(nullptr); }},
    {"WebCacheItem_Release, null handle", [] { void* handle = Null(); WebCacheItem_Release(&handle); }},
    {"Socket_Release, null handle pointer", [] { Socket_Release(nullptr); }},
    {"Socket_Release, null handle", [] { void* handle = Null(); Socket_Release(&handle); }},
    {"SocketSelect_Release, null handle pointer", [] { SocketSelect_Release(nullptr); }},
    {"SocketSelect_Release, null handle", [] { void* handle = Null(); SocketSelect_Release(&handle); }},
    {"SocketSelect_Remove, null set", [] { SocketSelect_Remove(nullptr, NewSocket()); }},
    {"SocketSelect_Remove, null socket", [] { SocketSelect_Remove(NewSocketSelect(), nullptr); }},
    {"WebPool_RequestRemove, null request",
     [] {
       Thread_Init();  // the pool's entries belong to the main thread
       WebPool_RequestRemove(nullptr);
     }},
    {"URL_RemoveQuery, null text", [] { URL_RemoveQuery(nullptr); }},
    {"URL_RemoveFragment, null text", [] { URL_RemoveFragment(nullptr); }},
    {"URL_RemoveFilename, null text", [] { URL_RemoveFilename(nullptr); }},
    {"URL_RemoveProtocol, null text", [] { URL_RemoveProtocol(nullptr); }},
    {"WebGet_HeaderRemove, null text", [] { WebGet_HeaderRemove(nullptr); }},
    {"WebGet_RedirectRemove, null name", [] { WebGet_RedirectRemove(nullptr); }},
    {"WebGet_RedirectRemoveMacro, null name", [] { WebGet_RedirectRemoveMacro(nullptr); }},
    {"WebGet_Remove without the policy object", [] { WebGet_Remove(); }},
};

TEST(WebReleaseDeathTest, NullHandlesAndArgumentsAbort) {
  TestCore_Init();
  for (const MisuseCase& c : kNullCases) {
    SCOPED_TRACE(c.label);
    EXPECT_DEATH(c.call(), "Pointer is NULL");
  }
}

// A dictionary handed to a release entry of another class; the analytics client, outside its life,
// is a cleared record whose tag fails the same check.
void* NewDictionary() {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  return dictionary;
}

const MisuseCase kForeignCases[] = {
    {"WebRequest_Release", [] { void* handle = NewDictionary(); WebRequest_Release(&handle); }},
    {"WebRequestAsyncFile_Release", [] { void* handle = NewDictionary(); WebRequestAsyncFile_Release(&handle); }},
    {"AsyncHTTP_Release", [] { void* handle = NewDictionary(); AsyncHTTP_Release(&handle); }},
    {"WebCacheStore_Release", [] { void* handle = NewDictionary(); WebCacheStore_Release(&handle); }},
    {"Socket_Release", [] { void* handle = NewDictionary(); Socket_Release(&handle); }},
    {"Analytics_Remove without the client", [] { Analytics_Remove(); }},
};

TEST(WebReleaseDeathTest, ForeignObjectsAbort) {
  TestCore_Init();
  for (const MisuseCase& c : kForeignCases) {
    SCOPED_TRACE(c.label);
    EXPECT_DEATH(c.call(), "Class mismatch pointer");
  }
}

}  // namespace
