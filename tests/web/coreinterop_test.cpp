// The core interop module's class factory: pages creating "TWL.WebGet" or "TWL.Analytics" through
// script interop share the one policy object and the one analytics client, and calls reach them.
#include "web/coreinterop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/interop.h"
#include "core/memstream.h"
#include "core/str.h"
#include "tests/core/interop-test-support.h"
#include "tests/web/web-test-support.h"
#include "web/analytics.h"
#include "web/webget.h"

namespace {

// A script call as a page sends it: the method and its arguments (interop adds the method's hash).
std::string Call(const std::string& method, const std::string& arguments) {
  return R"({"method":")" + method + R"(",)" + arguments + "}";
}

std::string Invoke(const char* id, const std::string& request) {
  MemoryStream reply = nullptr;
  MemoryStream_Create(&reply);
  MemoryStream_SetAutoGrow(reply, true);
  std::string text;
  if (Interop_DispatchInvokeJSON(id, request.c_str(), reply)) {
    void* bytes = nullptr;
    MemoryStream_GetPointer(reply, &bytes);
    text.assign(static_cast<const char*>(bytes), MemoryStream_GetUsed(reply));
    MemoryStream_ReleasePointer(reply, &bytes);
  }
  MemoryStream_Release(&reply);
  return text;
}

class CoreInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Analytics_Init());
    module_ = Interop_Add("Core", CoreInterop_Init, CoreInterop_Remove, CoreInterop_CreateInstance,
                          CoreInterop_SetOverride, CoreInterop_SetOption);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(nullptr);
    Analytics_SetEnabled(false);
    Analytics_Remove();
  }
  webtest::WebFloor floor_;
  interoptest::ScopedServices services_;
  InteropModule module_ = nullptr;
};

struct SharedCase {
  const char* className;
  bool (*instanceId)(char* buffer, int32_t capacity);
  const char* method;
  const char* arguments;
  const char* reply;  // a piece of the reply text
};

const SharedCase kSharedCases[] = {
    {"TWL.WebGet", WebGet_GetInstanceId, "authorize", R"("url":"http://127.0.0.1/doc.json")",
     R"("returnValue":true)"},
    {"TWL.WebGet", WebGet_GetInstanceId, "authorize", R"("url":"http://elsewhere.invalid/")",
     R"("returnValue":false)"},
    {"TWL.Analytics", Analytics_GetInstanceId, "setEnabled", R"("enabled":true)", R"("returnValue":true)"},
};

// Two pages creating the class get the object's own id, and a call goes to the shared object.
TEST_F(CoreInteropTest, PagesShareTheProcessWideObject) {
  int firstPage = 0;
  int secondPage = 0;
  for (const SharedCase& c : kSharedCases) {
    SCOPED_TRACE(std::string(c.className) + " " + c.arguments);
    char expected[kInteropIdSize] = "";
    ASSERT_TRUE(c.instanceId(expected, sizeof expected));
    ASSERT_NE(expected[0], 0);
    char first[kInteropIdSize] = "";
    char second[kInteropIdSize] = "";
    ASSERT_TRUE(Interop_DispatchCreateInstance(c.className, first, sizeof first, &firstPage, nullptr, nullptr));
    ASSERT_TRUE(Interop_DispatchCreateInstance(c.className, second, sizeof second, &secondPage, nullptr, nullptr));
    EXPECT_STREQ(first, expected);
    EXPECT_STREQ(second, expected);
    std::string reply = Invoke(first, Call(c.method, c.arguments));
    EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
    // Nothing of the shared object goes with a page.
    Interop_RemoveInstancesActiveInRequester(&firstPage);
    EXPECT_TRUE(Interop_DispatchHasInstance(expected));
  }
}

// Only the exact class names are answered, with every output cleared first.
TEST_F(CoreInteropTest, OtherNamesAreNotThisModules) {
  for (const char* name : {"twl.webget", "TWL.WebGet ", "TWL", ""}) {
    SCOPED_TRACE(name);
    char id[kInteropIdSize] = "";
    InteropInvokeCallback invoke = reinterpret_cast<InteropInvokeCallback>(1);
    InteropReleaseCallback release = reinterpret_cast<InteropReleaseCallback>(1);
    InteropProcessCallback process = reinterpret_cast<InteropProcessCallback>(1);
    void* handle = &id;
    EXPECT_FALSE(CoreInterop_CreateInstance(name, id, sizeof id, nullptr, nullptr, &invoke, &release, &process,
                                            &handle));
    EXPECT_EQ(invoke, nullptr);
    EXPECT_EQ(release, nullptr);
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(Interop_DispatchCreateInstance(name, id, sizeof id, nullptr, nullptr, nullptr));
  }
}

std::string CreateFor(const char* className, void* page, const char* id = "", void* context = nullptr) {
  char buffer[kInteropIdSize] = "";
  String_CopyLength(buffer, id, sizeof buffer);
  if (!Interop_DispatchCreateInstance(className, buffer, sizeof buffer, page, page, context)) return "<refused>";
  return buffer;
}

std::string InvokeFor(void* page, const std::string& id, const std::string& request) {
  MemoryStream reply = nullptr;
  MemoryStream_Create(&reply);
  MemoryStream_SetAutoGrow(reply, true);
  std::string text = "<refused>";
  if (Interop_DispatchInvokeJSONForRequester(page, id.c_str(), request.c_str(), reply)) {
    void* bytes = nullptr;
    MemoryStream_GetPointer(reply, &bytes);
    text.assign(static_cast<const char*>(bytes), MemoryStream_GetUsed(reply));
    MemoryStream_ReleasePointer(reply, &bytes);
  }
  MemoryStream_Release(&reply);
  return text;
}

bool IgnoreBatch(void*, const char*, const char*) { return true; }

// Each create of TWL.Process makes a process of its own, named by its own id.
TEST_F(CoreInteropTest, TwoProcessesHaveDifferentIds) {
  int page = 0;
  std::string first = CreateFor("TWL.Process", &page);
  std::string second = CreateFor("TWL.Process", &page);
  ASSERT_NE(first, "<refused>");
  ASSERT_NE(second, "<refused>");
  EXPECT_NE(first, second);
  EXPECT_NE(InvokeFor(&page, first, Call("setApplicationName", R"("applicationName":"/bin/true")")), "<refused>");
  EXPECT_NE(InvokeFor(&page, first, Call("getApplicationName", R"("x":0)")).find("/bin/true"), std::string::npos);
  EXPECT_NE(InvokeFor(&page, second, Call("getApplicationName", R"("x":0)")).find(R"("returnValue":"")"),
            std::string::npos);
}

// TWL.Platform and TWL.FileSystem have no object: nothing to release or pump, and a fresh id
// whatever the page sent.
TEST_F(CoreInteropTest, PlatformAndFileSystemNeedNoObject) {
  for (const char* name : {"TWL.Platform", "TWL.FileSystem"}) {
    SCOPED_TRACE(name);
    char id[kInteropIdSize] = "some-page-id";
    InteropInvokeCallback invoke = nullptr;
    InteropReleaseCallback release = reinterpret_cast<InteropReleaseCallback>(1);
    InteropProcessCallback process = reinterpret_cast<InteropProcessCallback>(1);
    void* handle = &id;
    ASSERT_TRUE(CoreInterop_CreateInstance(name, id, sizeof id, nullptr, nullptr, &invoke, &release, &process,
                                           &handle));
    EXPECT_NE(invoke, nullptr);
    EXPECT_EQ(release, nullptr);
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_STREQ(id, "");
  }
  int page = 0;
  std::string platform = CreateFor("TWL.Platform", &page);
  EXPECT_NE(InvokeFor(&page, platform, Call("getBitness", R"("x":0)")).find(R"("returnValue":64)"),
            std::string::npos);
  std::string files = CreateFor("TWL.FileSystem", &page);
  EXPECT_NE(InvokeFor(&page, files, Call("directoryExists", R"("path":"/")")).find(R"("returnValue":true)"),
            std::string::npos);
}

// A page's objects are its own: another page reaches them by no id, not even by creating an
// instance with that id (it gets one of its own); the shared classes stay shared; the host reaches all.
TEST_F(CoreInteropTest, AnotherPageCannotReachAPagesObjects) {
  int pageA = 0;
  int pageB = 0;
  const std::string getName = Call("getApplicationName", R"("x":0)");
  for (const char* className : {"TWL.Process", "TWL.Pipe", "TWL.HashFile"}) {
    SCOPED_TRACE(className);
    std::string owned = CreateFor(className, &pageA);
    ASSERT_NE(owned, "<refused>");
    EXPECT_FALSE(Interop_DispatchHasInstanceForRequester(&pageB, owned.c_str()));
    EXPECT_EQ(InvokeFor(&pageB, owned, getName), "<refused>");
    EXPECT_FALSE(Interop_DispatchReleaseInstanceForRequester(&pageB, owned.c_str()));
    std::string taken = CreateFor(className, &pageB, owned.c_str());
    EXPECT_NE(taken, "<refused>");
    EXPECT_NE(taken, owned) << "a new object of page B's own";
    for (const char* objectless : {"TWL.Platform", "TWL.FileSystem"}) {
      std::string other = CreateFor(objectless, &pageB, owned.c_str());
      EXPECT_NE(other, owned) << objectless;
    }
    EXPECT_TRUE(Interop_DispatchHasInstanceForRequester(&pageA, owned.c_str()));
    EXPECT_TRUE(Interop_DispatchHasInstance(owned.c_str()));
    // Page A's object goes with page A; page B's stays.
    Interop_RemoveInstancesActiveInRequester(&pageA);
    EXPECT_FALSE(Interop_DispatchHasInstance(owned.c_str()));
    EXPECT_TRUE(Interop_DispatchHasInstanceForRequester(&pageB, taken.c_str()));
  }
  char shared[kInteropIdSize] = "";
  ASSERT_TRUE(WebGet_GetInstanceId(shared, sizeof shared));
  EXPECT_EQ(CreateFor("TWL.WebGet", &pageA), shared);
  EXPECT_NE(InvokeFor(&pageB, shared, Call("authorize", R"("url":"http://127.0.0.1/")")), "<refused>");
}

// The page's execute callback backs every TWL.NotificationCenter instance of the page; each
// release gives back one hold, and the last removes it. Without an execute function there is no
// page to deliver to, and the class is refused.
TEST_F(CoreInteropTest, NotificationCentersShareThePagesCallback) {
  int page = 0;
  EXPECT_EQ(CreateFor("TWL.NotificationCenter", &page), "<refused>");
  auto execute = reinterpret_cast<void*>(IgnoreBatch);
  std::string first = CreateFor("TWL.NotificationCenter", &page, "", execute);
  std::string second = CreateFor("TWL.NotificationCenter", &page, "", execute);
  ASSERT_NE(first, "<refused>");
  ASSERT_NE(second, "<refused>");
  EXPECT_NE(first, second);
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 1);
  ASSERT_TRUE(Interop_DispatchReleaseInstanceForRequester(&page, first.c_str()));
  Interop_Process();
  EXPECT_FALSE(Interop_DispatchHasInstance(first.c_str()));
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 1) << "the second instance still holds the page's callback";
  EXPECT_NE(InvokeFor(&page, second, Call("fire", R"("type":"T","notification":"N","sender":"s","info":"{}")")),
            "<refused>");
  ASSERT_TRUE(Interop_DispatchReleaseInstanceForRequester(&page, second.c_str()));
  Interop_Process();
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 0);
}

}  // namespace
