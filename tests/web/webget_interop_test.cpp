// TWL.WebGet dispatch: every method by the CRC-32 of its name (computed by the shared request), with
// missing or mistyped parameters refused before the policy is called.
#include "web/_webget.h"

#include <gtest/gtest.h>

#include <string>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "tests/core/interop-test-support.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"

namespace {

using interoptest::ScriptRequest;

// One scripted call: the JSON request, whether WebGet_Invoke is expected to report it as
// dispatched, and the text ReturnValue should read back from the reply.
struct DispatchCase {
  const char* label;
  const char* request;
  bool dispatched;
  const char* returnValue;  // "true", "false", a string, or nullptr for no reply
};

// The cases run in order against one shared state. The "zone" macro added first is expanded by the
// third case, and rule r1 added in the fourth is gone again by "rule gone". Reordering them
// changes the expected results. A refused call can still write a reply: "redirect without url"
// expects an empty string, but an unknown method leaves no returnValue key at all.
constexpr DispatchCase kCases[] = {
    {"add macro", R"({"method":"redirectAddMacro","key":"zone","value":"eu"})", true, "true"},
    {"add macro without value", R"({"method":"redirectAddMacro","key":"zone"})", false, "false"},
    {"redirect expands macros", R"({"method":"redirect","flags":1,"url":"http://127.0.0.1/{zone}/a"})", true,
     "http://127.0.0.1/eu/a"},
    {"add rule", R"({"method":"redirectAdd","name":"r1","flags":0,"mutable":true,"pattern":"^http://old/(.*)$",
       "replacement":"http://127.0.0.1/$1","compileOptions":0,"subOptions":0})", true, "true"},
    {"rule applies", R"({"method":"redirect","flags":0,"url":"http://old/x"})", true, "http://127.0.0.1/x"},
    {"add rule without subOptions", R"({"method":"redirectAdd","name":"r2","flags":0,"mutable":true,
       "pattern":"a","replacement":"b","compileOptions":0})", false, "false"},
    {"add rule with a string flag", R"({"method":"redirectAdd","name":"r3","flags":"1","mutable":true,
       "pattern":"a","replacement":"b","compileOptions":0,"subOptions":0})", false, "false"},
    {"remove rule", R"({"method":"redirectRemove","name":"r1"})", true, "true"},
    {"rule gone", R"({"method":"redirect","flags":0,"url":"http://old/x"})", true, "http://old/x"},
    {"redirect without url", R"({"method":"redirect","flags":0})", false, ""},
    {"remove macro", R"({"method":"redirectRemoveMacro","key":"zone"})", true, "true"},
    {"authorize loopback", R"({"method":"authorize","url":"http://127.0.0.1/a"})", true, "true"},
    {"authorize foreign host", R"({"method":"authorize","url":"http://elsewhere.invalid/a"})", true, "false"},
    {"authorize without url", R"({"method":"authorize"})", false, "false"},
    {"clear all", R"({"method":"redirectClearAll"})", true, "true"},
    {"unknown method", R"({"method":"redirectEverything"})", false, nullptr},
};

std::string ReturnValue(void* reply) {
  DictionaryType type{};
  if (!Dictionary_GetTypeByKey(reply, "returnValue", &type)) return "<none>";
  bool flag = false;
  if (Dictionary_GetBooleanByKey(reply, "returnValue", &flag)) return flag ? "true" : "false";
  char text[512] = "";
  Dictionary_GetStringByKey(reply, "returnValue", text, sizeof text);
  return text;
}

TEST(WebGetInvoke, MethodsByHash) {
  webtest::WebFloor floor;
  // The event queue is started before the notification center, which announces macro changes.
  EventQueue_Init();
  NotificationCenter_Init();  // macro changes are announced
  for (const DispatchCase& c : kCases) {
    SCOPED_TRACE(c.label);
    ScriptRequest request(c.request);
    void* reply = nullptr;
    // Each case gets a fresh reply dictionary, released at the end of the iteration, so no
    // returnValue carries over from an earlier case.
    Dictionary_Create(&reply);
    EXPECT_EQ(WebGet_Invoke(nullptr, request.get(), reply), c.dispatched);
    EXPECT_EQ(ReturnValue(reply), c.returnValue != nullptr ? c.returnValue : "<none>");
    Dictionary_Release(&reply);
  }
  // Only the notification center is torn down here; the WebFloor object is released when it leaves
  // scope.
  NotificationCenter_Remove();
}

}  // namespace
