// The page's HTTP request object against local servers on loopback (nginx for files with their
// times, the Python server for bodies, delays and credentials): refused starts, downloads with
// their partial and final files, the size limit, credentials, content requests through the pool,
// file names that do not fit or leave their folder, and the script dispatcher.
#include "skin/httprequest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/unittest.h"
#include "skin/_httprequest.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"
#include "web/proxy-resolver.h"
#include "web/webauthenticate.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace {

// Bounds both RunUntilComplete and the wait for a challenge.
constexpr int kWaitMs = 30000;
// Well above the 100-byte limit used in the size-limit test.
constexpr size_t kFileSize = 5000;
// The served file's time, stamped on the download: 2021-01-01 00:00:00 UTC.
constexpr double kServedTime = 1609459200;

// Keys missing from a Complete's info leave these fields at 0 or "".
struct Completion {
  int32_t httpCode = 0;
  std::string httpStatus;
  int32_t errorCode = 0;
  int32_t errorCodeEx = 0;
};

// Every HttpRequest notification the center delivered, in order.
struct Recorder {
  std::vector<std::string> names;
  std::vector<Completion> completions;
  std::vector<int32_t> headerCodes;
};

// Observer for Start, HeaderDone and Complete. Every name is appended, so names keeps the delivery
// order. The status text is read into a 128-byte buffer.
bool Record(void* user, const char*, const char* notification, const char*, void* info) {
  auto* recorder = static_cast<Recorder*>(user);
  recorder->names.push_back(notification);
  if (std::string(notification) == "Complete") {
    Completion completion;
    char status[128] = "";
    Dictionary_GetInt32ByKey(info, "httpCode", &completion.httpCode);
    Dictionary_GetStringByKey(info, "httpStatus", status, sizeof status);
    Dictionary_GetInt32ByKey(info, "errorCode", &completion.errorCode);
    Dictionary_GetInt32ByKey(info, "errorCodeEx", &completion.errorCodeEx);
    completion.httpStatus = status;
    recorder->completions.push_back(completion);
  } else if (std::string(notification) == "HeaderDone") {
    int32_t code = 0;
    Dictionary_GetInt32ByKey(info, "httpCode", &code);
    recorder->headerCodes.push_back(code);
  }
  return true;
}

// The content URL and pool the skin application would lend: every URL under contentUrl is content
// and goes to the web floor's request pool.
std::string g_contentUrl;
// Empty means GetDownloadFolder fails, so relative file names are refused.
std::string g_downloadFolder;
// Counts requests handed to the pool; the pool test expects 1, then 2.
int g_queued = 0;

bool IsContentUrl(const char* url) {
  return !g_contentUrl.empty() && std::string(url).rfind(g_contentUrl, 0) == 0;
}

bool QueueToPool(void* request) {
  g_queued++;
  return WebPool_RequestAdd(request);
}

bool GetDownloadFolder(char* out, int32_t size) {
  if (g_downloadFolder.empty()) return false;
  // Succeeds only when the length String_CopyLength returns equals the folder's whole length.
  return String_CopyLength(out, g_downloadFolder.c_str(), size) == static_cast<int32_t>(g_downloadFolder.size());
}

// ExpandString is left null.
constexpr HttpRequestSkinHooks kHooks = {.IsContentUrl = IsContentUrl,
                                         .QueueWebRequest = QueueToPool,
                                         .RemoveWebRequest = WebPool_RequestRemove,
                                         .ExpandString = nullptr,
                                         .GetDownloadFolder = GetDownloadFolder};

double ModifiedTime(const std::string& path) {
  // time starts at 0, and the error from Path_GetModifiedTime is not checked.
  double time = 0;
  PlatformErrorCode error = 0;
  Path_GetModifiedTime(path.c_str(), &time, &error);
  return time;
}

// Set up in the constructor, so the queue, the center, the proxy list and the observers all exist
// before a derived SetUp starts servers. The hooks are installed before the object is created.
class HttpRequestTest : public ::testing::Test {
 protected:
  HttpRequestTest() {
    EventQueue_Init();
    NotificationCenter_Init();
    ProxyResolver_SetFixedList("direct://");
    for (const char* name : {"Start", "HeaderDone", "Complete"}) {
      NotificationCenter_AddObserver("HttpRequest", name, &recorder_, Record);
    }
    g_contentUrl.clear();
    g_downloadFolder.clear();
    g_queued = 0;
    HttpRequest_SetSkinHooks(&kHooks);
    HttpRequest_Create(&object_);
  }
  ~HttpRequestTest() override {
    // The object is released before the hooks and the pool are removed, and the pool is removed
    // before the center and the queue.
    if (object_ != nullptr) HttpRequest_Release(&object_);
    HttpRequest_SetSkinHooks(nullptr);
    WebAuthenticate_SetChallengeSlot(nullptr);
    WebPool_Remove();
    NotificationCenter_Remove();
    EventQueue_Remove();
    ProxyResolver_SetFixedList(nullptr);
  }

  // Steps the object and lets the main queue and the center run until `count` completions came.
  bool RunUntilComplete(size_t count) {
    // Each pass steps the object, flushes the main queue, delivers notifications and then waits 2
    // ms. It returns false once kWaitMs has passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (recorder_.completions.size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      HttpRequest_Process(object_);
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
      Thread_Wait(2);
    }
    return true;
  }

  // One whole transfer from start to Complete; the completion it ended with.
  Completion Fetch(const std::string& url) {
    HttpRequest_SetUrl(object_, url.c_str());
    // Completions are cumulative, so each call waits for exactly one more than it started with.
    size_t before = recorder_.completions.size();
    EXPECT_TRUE(HttpRequest_Start(object_));
    EXPECT_TRUE(RunUntilComplete(before + 1));
    // If nothing completed, it returns a default Completion with every field at 0 or empty.
    return recorder_.completions.empty() ? Completion{} : recorder_.completions.back();
  }

  std::string Body() {
    const void* data = nullptr;
    int32_t size = 0;
    // Asks for the whole body from offset 0. Returns "" when GetBody fails, for example when the
    // body went to a file and the size is 0.
    if (!HttpRequest_GetBody(object_, 0, static_cast<int32_t>(HttpRequest_GetBodySize(object_)), &data, &size)) {
      return "";
    }
    return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }

  // floor_ is constructed before the constructor body and destroyed after the destructor body, so
  // it spans all of the setup and teardown above.
  webtest::WebFloor floor_;
  Recorder recorder_;
  void* object_ = nullptr;
};

// nginx serving file.bin with a known time.
class HttpRequestFilesTest : public HttpRequestTest {
 protected:
  void SetUp() override {
    file_ = webtest::PatternBytes(kFileSize);
    webtest::WriteFileBytes(root_.File("file.bin"), file_);
    PlatformErrorCode error = 0;
    // Stamped with kServedTime, so the time on a finished download can be compared with it.
    ASSERT_TRUE(Path_SetModifiedTime(root_.File("file.bin").c_str(), kServedTime, &error));
    nginx_ = std::make_unique<webtest::NginxServer>(root_.path());
    // The test fails here if nginx cannot be started.
    ASSERT_TRUE(nginx_->ok()) << "nginx is needed";
  }

  TestTempDir root_;
  TestTempDir downloads_;
  std::string file_;
  std::unique_ptr<webtest::NginxServer> nginx_;
};

TEST_F(HttpRequestTest, StartWhileRunningAnswers400AndTheFirstGoesOn) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  // The 300 ms delay keeps the first transfer running when the second Start arrives.
  HttpRequest_SetUrl(object_, server.Url("/typed?delay=300&body=first").c_str());
  ASSERT_TRUE(HttpRequest_Start(object_));
  // The second Start returns true but completes at once with 400 and no status text. That is
  // completions[0]; the running transfer's 200 comes after it.
  EXPECT_TRUE(HttpRequest_Start(object_));
  ASSERT_TRUE(RunUntilComplete(2));
  EXPECT_EQ(recorder_.completions[0].httpCode, 400);
  EXPECT_EQ(recorder_.completions[0].errorCode, 0);
  EXPECT_EQ(recorder_.completions[0].httpStatus, "");
  EXPECT_EQ(recorder_.completions[1].httpCode, 200);
  EXPECT_EQ(recorder_.completions[1].errorCode, 0);
  EXPECT_EQ(recorder_.completions[1].httpStatus, "OK");
  EXPECT_EQ(Body(), "first");
  // One Start for the transfer that ran, HeaderDone with its code before its Complete.
  EXPECT_EQ(recorder_.names, (std::vector<std::string>{"Start", "Complete", "HeaderDone", "Complete"}));
  EXPECT_EQ(recorder_.headerCodes, std::vector<int32_t>{200});
}

TEST_F(HttpRequestTest, StartWithoutUrlAnswers400) {
  // With no URL, one NotificationCenter_Process call is enough to deliver the 400, without
  // stepping the object. The state is 0 afterwards.
  EXPECT_TRUE(HttpRequest_Start(object_));
  NotificationCenter_Process();
  ASSERT_EQ(recorder_.completions.size(), 1u);
  EXPECT_EQ(recorder_.completions[0].httpCode, 400);
  EXPECT_EQ(HttpRequest_GetState(object_), 0);
}

TEST_F(HttpRequestTest, AbortCompletesWith956) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  HttpRequest_SetUrl(object_, server.Url("/typed?delay=2000&body=late").c_str());
  ASSERT_TRUE(HttpRequest_Start(object_));
  // One step starts the transfer. The 2000 ms delay keeps it unfinished when Abort is called.
  HttpRequest_Process(object_);
  EXPECT_TRUE(HttpRequest_Abort(object_));
  NotificationCenter_Process();
  ASSERT_EQ(recorder_.completions.size(), 1u);
  // An aborted transfer has no HTTP code; the user-abort error is what tells it apart.
  EXPECT_EQ(recorder_.completions[0].httpCode, 0);
  EXPECT_EQ(recorder_.completions[0].errorCode, kWebGetErrorUserAbort);
  EXPECT_EQ(HttpRequest_GetState(object_), 0);
}

TEST_F(HttpRequestFilesTest, DownloadIsStampedAnd304KeepsFileAndTime) {
  std::string target = downloads_.File("copy.bin");
  ASSERT_TRUE(HttpRequest_SetFileName(object_, target.c_str()));
  EXPECT_EQ(HttpRequest_GetFileNamePtr(object_), target);
  // The partial name is the final name with ".partial" appended.
  EXPECT_EQ(HttpRequest_GetPartialFileNamePtr(object_), target + ".partial");
  Completion first = Fetch(nginx_->Url("/file.bin"));
  EXPECT_EQ(first.httpCode, 200);
  EXPECT_EQ(first.errorCode, 0);
  EXPECT_TRUE(webtest::ReadFileBytes(target) == file_);
  EXPECT_EQ(ModifiedTime(target), kServedTime);
  // After success, only the final file remains.
  EXPECT_FALSE(Path_Exists((target + ".partial").c_str()));

  Completion second = Fetch(nginx_->Url("/file.bin"));
  // The cache is on by default, so the repeated fetch gets 304 and the file and its time stay as
  // they were.
  EXPECT_EQ(second.httpCode, 304);
  EXPECT_EQ(second.errorCode, 0);
  EXPECT_TRUE(webtest::ReadFileBytes(target) == file_);
  EXPECT_EQ(ModifiedTime(target), kServedTime);

  // Without the cache the whole file comes again.
  HttpRequest_SetUseCache(object_, false);
  EXPECT_EQ(Fetch(nginx_->Url("/file.bin")).httpCode, 200);
  EXPECT_TRUE(webtest::ReadFileBytes(target) == file_);
}

TEST_F(HttpRequestFilesTest, BodyCutAtTheLimitDoesNotReplaceTheFileAndIsFetchedAgain) {
  struct LimitCase {
    const char* label;
    const char* before;  // the final file before the cut download; null for none
  };
  constexpr LimitCase kCases[] = {{"no final file yet", nullptr}, {"an older final file", "older"}};
  for (const LimitCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each case uses its own file name, so one case's leftover cannot affect the other.
    std::string target = downloads_.File(std::string("cut-") + (c.before != nullptr ? "old" : "new") + ".bin");
    if (c.before != nullptr) {
      webtest::WriteFileBytes(target, c.before);
      PlatformErrorCode error = 0;
      // Stamped a day (86400 s) before the served time, so both a replaced file and a changed time
      // would show.
      ASSERT_TRUE(Path_SetModifiedTime(target.c_str(), kServedTime - 86400, &error));
    }
    ASSERT_TRUE(HttpRequest_SetFileName(object_, target.c_str()));
    // 100 bytes against a 5000-byte body, so the transfer is cut.
    HttpRequest_SetLimitBodySize(object_, 100);
    Completion cut = Fetch(nginx_->Url("/file.bin"));
    EXPECT_EQ(cut.errorCode, kWebGetErrorSizeLimit);
    // The cut body is not left behind as a partial file.
    EXPECT_FALSE(Path_Exists((target + ".partial").c_str()));
    if (c.before != nullptr) {
      EXPECT_EQ(webtest::ReadFileBytes(target), c.before);
      EXPECT_EQ(ModifiedTime(target), kServedTime - 86400);
    } else {
      EXPECT_FALSE(Path_Exists(target.c_str()));
    }
    // The next start asks again and gets the whole file, not a 304 over a cut one.
    HttpRequest_SetLimitBodySize(object_, 0);
    Completion whole = Fetch(nginx_->Url("/file.bin"));
    EXPECT_EQ(whole.httpCode, 200);
    EXPECT_EQ(whole.errorCode, 0);
    EXPECT_TRUE(webtest::ReadFileBytes(target) == file_);
    EXPECT_EQ(ModifiedTime(target), kServedTime);
  }
}

TEST_F(HttpRequestFilesTest, AnErrorAnswerLeavesTheFileItHas) {
  std::string target = downloads_.File("kept.bin");
  webtest::WriteFileBytes(target, "earlier download");
  ASSERT_TRUE(HttpRequest_SetFileName(object_, target.c_str()));
  Completion missing = Fetch(nginx_->Url("/missing.bin"));
  // An HTTP error answer is not a transfer error, so errorCode stays 0 and the earlier file stays.
  EXPECT_EQ(missing.httpCode, 404);
  EXPECT_EQ(missing.errorCode, 0);
  EXPECT_EQ(webtest::ReadFileBytes(target), "earlier download");
  EXPECT_FALSE(Path_Exists((target + ".partial").c_str()));
}

// The body's last writes land when the transfer is joined; one that fails there fails the request
// with the disk's error and keeps the earlier file, on the page's own transfer and through the pool.
TEST_F(HttpRequestFilesTest, AFailedWriteFailsTheRequestAndLeavesTheFileItHas) {
  std::string target = downloads_.File("nospace.bin");
  // Runs once on the object's own transfer and once through the pool.
  for (bool throughPool : {false, true}) {
    SCOPED_TRACE(throughPool ? "content URL through the pool" : "own transfer");
    webtest::WriteFileBytes(target, "earlier download");
    ASSERT_TRUE(HttpRequest_SetFileName(object_, target.c_str()));
    // With the cache off, each pass sends a full request instead of a conditional one that might
    // answer 304 and write nothing.
    HttpRequest_SetUseCache(object_, false);
    if (throughPool) g_contentUrl = nginx_->Url("/");
    // Makes writes to the matching partial file fail with ENOSPC. The error is reset right after
    // the fetch so later writes succeed.
    UnitTest_AddFileError("*nospace.bin.partial", true, ENOSPC);
    Completion failed = Fetch(nginx_->Url("/file.bin"));
    UnitTest_ResetFileErrors();
    EXPECT_EQ(failed.errorCode, kWebGetErrorOS);
    EXPECT_EQ(webtest::ReadFileBytes(target), "earlier download");
    EXPECT_FALSE(Path_Exists((target + ".partial").c_str()));
  }
}

// A transfer that fails before a whole body arrived (here: nothing listens) keeps the earlier file.
TEST_F(HttpRequestFilesTest, AFailedTransferLeavesTheFileItHas) {
  std::string target = downloads_.File("kept.bin");
  webtest::WriteFileBytes(target, "earlier download");
  ASSERT_TRUE(HttpRequest_SetFileName(object_, target.c_str()));
  // A loopback port with nothing listening on it.
  const std::string closed = "http://127.0.0.1:" + std::to_string(webtest::FreeLoopbackPort()) + "/file.bin";
  Completion failed = Fetch(closed);
  EXPECT_NE(failed.errorCode, 0);
  EXPECT_EQ(webtest::ReadFileBytes(target), "earlier download");
  EXPECT_FALSE(Path_Exists((target + ".partial").c_str()));
}

TEST_F(HttpRequestFilesTest, EmptyFileNameSendsTheNextBodyToMemory) {
  std::string target = downloads_.File("first.bin");
  ASSERT_TRUE(HttpRequest_SetFileName(object_, target.c_str()));
  EXPECT_EQ(Fetch(nginx_->Url("/file.bin")).httpCode, 200);
  // A body written to a file is not kept in memory, so the body size is 0.
  EXPECT_EQ(HttpRequest_GetBodySize(object_), 0);
  EXPECT_EQ(Body(), "");
  // An empty name sends the next body back to memory.
  ASSERT_TRUE(HttpRequest_SetFileName(object_, ""));
  EXPECT_EQ(Fetch(nginx_->Url("/file.bin")).httpCode, 200);
  EXPECT_TRUE(Body() == file_);
}

TEST_F(HttpRequestFilesTest, ContentUrlGoesThroughThePool) {
  g_contentUrl = nginx_->Url("/");
  std::string target = downloads_.File("content.bin");
  ASSERT_TRUE(HttpRequest_SetFileName(object_, target.c_str()));
  Completion completion = Fetch(nginx_->Url("/file.bin"));
  // One queued request shows the content URL went through the pool.
  EXPECT_EQ(g_queued, 1);
  EXPECT_EQ(completion.httpCode, 200);
  EXPECT_EQ(completion.errorCode, 0);
  EXPECT_TRUE(webtest::ReadFileBytes(target) == file_);
  EXPECT_EQ(ModifiedTime(target), kServedTime);
  // The pool holds no request once the transfer has completed.
  EXPECT_EQ(core::WebPool::Get().GetRequestCount(), 0);
  // In memory too, and again without a start refused.
  ASSERT_TRUE(HttpRequest_SetFileName(object_, ""));
  EXPECT_EQ(Fetch(nginx_->Url("/file.bin")).httpCode, 200);
  EXPECT_EQ(g_queued, 2);
  EXPECT_TRUE(Body() == file_);
}

TEST_F(HttpRequestFilesTest, FileNameTooLongForItsPartialIsRefusedAndNothingIsTouched) {
  // A folder deep enough that the names below are near the partial file's limit.
  std::string folder = downloads_.path() + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The longest final name whose name plus ".partial" still fits the partial buffer with its NUL.
  size_t room = kHttpRequestPartialFileNameSize - 1 - strlen(kHttpRequestPartialExtension);
  ASSERT_GT(room, folder.size() + 2);
  // folder + "/" + (room - folder.size() - 1) characters gives a name of exactly room characters.
  std::string fits = folder + "/" + std::string(room - folder.size() - 1, 'f');
  // Adds 8 characters, so tooLong plus ".partial" exceeds the buffer.
  std::string tooLong = fits + ".bin.bak";
  // Where a partial name cut to its buffer would have put the final file: the neighbour that must stay.
  std::string cut = (tooLong + kHttpRequestPartialExtension).substr(0, kHttpRequestPartialFileNameSize - 1);
  std::string neighbour = cut.substr(0, cut.rfind('.'));
  // Guards the arithmetic above: the neighbour must be a different file from tooLong.
  ASSERT_NE(neighbour, tooLong);
  webtest::WriteFileBytes(neighbour, "neighbour");
  webtest::WriteFileBytes(tooLong, "keep");

  // Refused, and the file name is cleared to "", so the next fetch goes to memory and neither file
  // is touched.
  EXPECT_FALSE(HttpRequest_SetFileName(object_, tooLong.c_str()));
  EXPECT_STREQ(HttpRequest_GetFileNamePtr(object_), "");
  EXPECT_EQ(Fetch(nginx_->Url("/file.bin")).httpCode, 200);
  EXPECT_TRUE(Body() == file_);
  EXPECT_EQ(webtest::ReadFileBytes(tooLong), "keep");
  EXPECT_EQ(webtest::ReadFileBytes(neighbour), "neighbour");

  // The longest name that fits is used exactly.
  ASSERT_TRUE(HttpRequest_SetFileName(object_, fits.c_str()));
  // Accepted with no character lost.
  EXPECT_EQ(HttpRequest_GetFileNamePtr(object_), fits);
  EXPECT_EQ(HttpRequest_GetPartialFileNamePtr(object_), fits + ".partial");
  EXPECT_EQ(Fetch(nginx_->Url("/file.bin")).httpCode, 200);
  EXPECT_TRUE(webtest::ReadFileBytes(fits) == file_);
  EXPECT_EQ(webtest::ReadFileBytes(tooLong), "keep");
}

TEST_F(HttpRequestTest, RelativeFileNamesStayInTheDownloadFolder) {
  TestTempDir folder;
  ASSERT_EQ(mkdir((folder.path() + "/sub").c_str(), 0700), 0);
  struct NameCase {
    const char* label;
    const char* name;
    const char* placed;  // under the folder; null when refused
  };
  // Backslashes become '/' and "." segments are dropped. Any ".." is refused, even one that stays
  // inside the folder. So is a name that is a folder or ends in a separator.
  constexpr NameCase kCases[] = {
      {"plain", "file.bin", "file.bin"},
      {"in a subfolder", "sub/file.bin", "sub/file.bin"},
      {"backslashes", "sub\\file.bin", "sub/file.bin"},
      {"dot segment", "./sub/./file.bin", "sub/file.bin"},
      {"parent", "../file.bin", nullptr},
      {"climbs after a folder", "sub/../../file.bin", nullptr},
      {"climbs with backslashes", "sub\\..\\..\\file.bin", nullptr},
      {"parent inside", "sub/../file.bin", nullptr},
      {"a folder", "sub", nullptr},
      {"trailing separator", "sub/", nullptr},
  };
  g_downloadFolder = folder.path();
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Reset before each case, so a refused name leaves "" to compare against.
    ASSERT_TRUE(HttpRequest_SetFileName(object_, ""));
    // Returns true exactly when the case has a placed name.
    EXPECT_EQ(HttpRequest_SetFileName(object_, c.name), c.placed != nullptr);
    EXPECT_EQ(HttpRequest_GetFileNamePtr(object_),
              c.placed != nullptr ? folder.path() + "/" + c.placed : std::string());
  }
  // Without a folder from the skin application no relative name is taken; absolute ones are.
  g_downloadFolder.clear();
  EXPECT_FALSE(HttpRequest_SetFileName(object_, "file.bin"));
  EXPECT_TRUE(HttpRequest_SetFileName(object_, folder.File("file.bin").c_str()));
}

TEST_F(HttpRequestTest, GetBodyTakesPartsOfTheBody) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  // The server sends 50 bytes; each case compares against PatternBytes(count, offset).
  ASSERT_EQ(Fetch(server.Url("/bytes?n=50")).httpCode, 200);
  ASSERT_EQ(HttpRequest_GetBodySize(object_), 50);
  struct BodyCase {
    const char* label;
    double offset;
    double length;
    bool present;
    size_t count;
  };
  // Offset 10 with length 100 is clipped to 50 - 10 = 40 bytes. An offset at the end, a negative
  // offset or a zero length each give a null returnValue.
  constexpr BodyCase kCases[] = {
      {"cut at the end", 10, 100, true, 40},   {"inside", 5, 10, true, 10},  {"whole", 0, 50, true, 50},
      {"offset at the end", 50, 10, false, 0}, {"negative", -1, 10, false, 0}, {"no length", 0, 0, false, 0},
  };
  for (const BodyCase& c : kCases) {
    SCOPED_TRACE(c.label);
    void* request = nullptr;
    void* reply = nullptr;
    Dictionary_Create(&request);
    Dictionary_Create(&reply);
    Dictionary_SetStringByKey(request, "method", "getBody");
    // The method name is passed together with its hash value.
    Dictionary_SetInt32ByKey(request, "methodHash", static_cast<int32_t>(0xddc80e63));
    Dictionary_SetFloat64ByKey(request, "offset", c.offset);
    Dictionary_SetFloat64ByKey(request, "length", c.length);
    EXPECT_TRUE(HttpRequest_Invoke(object_, request, reply));
    DictionaryType type = kDictionaryTypeNull;
    // A returnValue is present in every case, null when no bytes are returned.
    ASSERT_TRUE(Dictionary_GetTypeByKey(reply, "returnValue", &type));
    if (c.present) {
      char text[256] = "";
      ASSERT_TRUE(Dictionary_GetStringByKey(reply, "returnValue", text, sizeof text));
      ApiGen_Base64Buffer bytes = nullptr;
      int32_t length = 0;
      int32_t allocated = 0;
      // The bytes come back as base64 text and are decoded before comparing.
      ASSERT_TRUE(ApiGen_CreateBase64DecodedBuffer(text, &bytes, &length, &allocated));
      EXPECT_EQ(std::string(bytes, static_cast<size_t>(length)),
                webtest::PatternBytes(c.count, static_cast<size_t>(c.offset)));
      ApiGen_DeleteBase64DecodedBuffer(&bytes, &allocated);
    } else {
      EXPECT_EQ(type, kDictionaryTypeNull);
    }
    Dictionary_Release(&request);
    Dictionary_Release(&reply);
  }
}

TEST_F(HttpRequestTest, DispatcherAnswersSettersAndRefusesMissingArguments) {
  struct CallCase {
    const char* label;
    const char* method;
    uint32_t hash;
    const char* argument;  // a string argument "url" when set
    bool result;
  };
  constexpr CallCase kCases[] = {
      {"setUrl with its argument", "setUrl", 0xba81cb66, "http://127.0.0.1:1/x", true},
      {"setUrl without it", "setUrl", 0xba81cb66, nullptr, false},
      {"start without url argument needed", "clearPostData", 0xd55f1a17, nullptr, true},
  };
  for (const CallCase& c : kCases) {
    SCOPED_TRACE(c.label);
    void* request = nullptr;
    void* reply = nullptr;
    Dictionary_Create(&request);
    Dictionary_Create(&reply);
    Dictionary_SetStringByKey(request, "method", c.method);
    Dictionary_SetInt32ByKey(request, "methodHash", static_cast<int32_t>(c.hash));
    if (c.argument != nullptr) Dictionary_SetStringByKey(request, "url", c.argument);
    EXPECT_EQ(HttpRequest_Invoke(object_, request, reply), c.result);
    // Preset to the opposite value, so a reply with no boolean cannot pass by accident.
    bool value = !c.result;
    ASSERT_TRUE(Dictionary_GetBooleanByKey(reply, "returnValue", &value));
    EXPECT_EQ(value, c.result);
    Dictionary_Release(&request);
    Dictionary_Release(&reply);
  }
  // The first case's URL remains, because the failed setUrl did not clear it.
  EXPECT_STREQ(HttpRequest_GetUrlPtr(object_), "http://127.0.0.1:1/x");
}

// A broker that remembers which authentication object asked and answers later (or never).
std::string g_challengedId;

// Records which authentication object asked and returns true without giving credentials. The
// request then waits for a Challenge Response notification to that id.
constexpr WebChallengeSlot kLaterSlot = {.Request =
                                             [](void* object, void*) {
                                               g_challengedId =
                                                   static_cast<core::WebAuthenticate*>(object)->GetInstanceId();
                                               return true;
                                             },
                                         .ResponseInvalidate = nullptr,
                                         .RequestCancel = nullptr};

TEST_F(HttpRequestTest, Unauthorized401WithAndWithoutAllowAuthentication) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  // The answering slot supplies credentials for the allowed case.
  WebAuthenticate_SetChallengeSlot(webtest::AnsweringChallengeSlot());
  // Refused: the 401 ends the request with 972 without asking anyone.
  HttpRequest_SetAllowAuthentication(object_, false);
  // With authentication off, the 401 ends the request with the cancel error.
  Completion refused = Fetch(server.Url("/basic"));
  EXPECT_EQ(refused.httpCode, 401);
  EXPECT_EQ(refused.errorCode, kWebGetErrorAuthRequestCancel);
  // Allowed: the broker's credentials are used and the server answers.
  HttpRequest_SetAllowAuthentication(object_, true);
  Completion allowed = Fetch(server.Url("/basic"));
  EXPECT_EQ(allowed.httpCode, 200);
  EXPECT_EQ(allowed.errorCode, 0);
  // The server echoes the path it served, showing the retried request reached it.
  EXPECT_EQ(webtest::EchoField(Body(), "path"), "/basic");
}

TEST_F(HttpRequestTest, WrongCredentialsFromTheBrokerEndTheRequest) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  static constexpr WebChallengeSlot kWrongSlot = {.Request =
                                                      [](void* object, void*) {
                                                        static_cast<core::WebAuthenticate*>(object)->SetCredentials(
                                                            "alice", "wrong");
                                                        return true;
                                                      },
                                                  .ResponseInvalidate = nullptr,
                                                  .RequestCancel = nullptr};
  // The broker answers at once with a wrong password.
  WebAuthenticate_SetChallengeSlot(&kWrongSlot);
  Completion completion = Fetch(server.Url("/basic"));
  // The 401 ends the request without a transfer error, and the object is left idle.
  EXPECT_EQ(completion.httpCode, 401);
  EXPECT_EQ(completion.errorCode, 0);
  EXPECT_EQ(HttpRequest_GetState(object_), 0);
}

TEST_F(HttpRequestTest, CredentialsAnsweredLaterThroughTheNotification) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  WebAuthenticate_SetChallengeSlot(&kLaterSlot);
  struct AnswerCase {
    const char* label;
    const char* answer;
    int32_t code;
    int32_t error;
  };
  // A filter given as "WebGetServer" is still accepted. A response without a password then ends
  // the same way as a cancel.
  constexpr AnswerCase kCases[] = {
      {"credentials", R"({"filter": "webgetserver", "username": "alice", "password": "s3cret"})", 200, 0},
      {"cancelled", R"({"filter": "webgetserver", "cancel": true})", 401, kWebGetErrorAuthRequestCancel},
      {"no password", R"({"filter": "WebGetServer", "username": "alice"})", 401, kWebGetErrorAuthRequestCancel},
  };
  for (const AnswerCase& c : kCases) {
    SCOPED_TRACE(c.label);
    g_challengedId.clear();
    size_t before = recorder_.completions.size();
    HttpRequest_SetUrl(object_, server.Url("/basic").c_str());
    ASSERT_TRUE(HttpRequest_Start(object_));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Only steps the object until the broker has been asked.
    while (g_challengedId.empty() && std::chrono::steady_clock::now() < deadline) {
      HttpRequest_Process(object_);
      Thread_Wait(2);
    }
    ASSERT_FALSE(g_challengedId.empty());
    // Waiting for the answer the request is idle and completes nothing; another filter is ignored.
    EXPECT_EQ(HttpRequest_GetState(object_), 0);
    // A response with a different filter is delivered but does not end the request.
    NotificationCenter_FireWithJSON("Challenge", "Response", g_challengedId.c_str(), "%s",
                                    R"({"filter": "other", "username": "a", "password": "b"})");
    NotificationCenter_Process();
    EXPECT_EQ(recorder_.completions.size(), before);
    NotificationCenter_FireWithJSON("Challenge", "Response", g_challengedId.c_str(), "%s", c.answer);
    ASSERT_TRUE(RunUntilComplete(before + 1));
    EXPECT_EQ(recorder_.completions.back().httpCode, c.code);
    EXPECT_EQ(recorder_.completions.back().errorCode, c.error);
  }
}

TEST_F(HttpRequestFilesTest, CleanupDeletesTheDownloadWithTheObject) {
  std::string target = downloads_.File("cleaned.bin");
  ASSERT_TRUE(HttpRequest_SetFileName(object_, target.c_str()));
  EXPECT_EQ(Fetch(nginx_->Url("/file.bin")).httpCode, 200);
  ASSERT_TRUE(Path_Exists(target.c_str()));
  // With cleanup on, releasing the object deletes its downloaded file.
  HttpRequest_SetCleanup(object_, true);
  HttpRequest_Release(&object_);
  EXPECT_EQ(object_, nullptr);
  EXPECT_FALSE(Path_Exists(target.c_str()));
}

TEST_F(HttpRequestTest, VerboseFollowsItsSwitch) {
  // Verbose starts out off.
  EXPECT_FALSE(HttpRequest_GetVerbose(object_));
  HttpRequest_SetVerbose(object_, true);
  EXPECT_TRUE(HttpRequest_GetVerbose(object_));
  HttpRequest_SetVerbose(object_, false);
  EXPECT_FALSE(HttpRequest_GetVerbose(object_));
}

TEST(HttpRequestDeathTest, WrongTagAborts) {
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  // Passing a dictionary where an HttpRequest is expected fails the class check and aborts with
  // this message.
  EXPECT_DEATH(HttpRequest_Start(dictionary), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
}

}  // namespace
