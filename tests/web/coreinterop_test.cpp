// The core interop module's class factory: pages creating "TWL.WebGet" or "TWL.Analytics" through
// script interop share the one policy object and the one analytics client, and calls reach them.
#include "web/coreinterop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/interop.h"
#include "core/memstream.h"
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

}  // namespace
