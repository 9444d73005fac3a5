// The skin interop module registered as the host registers it: the class table, TWL.SkinWindow as
// the asking window (checked for its class), TWL.SkinApp and its dispatcher, and the skin task type
// handed to workflows.
#include "skin/skininterop.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "core/interop.h"
#include "core/notification.h"
#include "engine/workflow.h"
#include "skin/_skinapp.h"
#include "skin/skinapp.h"
#include "skin/skinfileextractt.h"
#include "tests/skin/fake-skinwindow.h"

namespace {

// Computes the zlib CRC-32 of a NUL-terminated name, seeded with 0, over strlen bytes so the
// terminator is left out. The dispatch test checks each listed hash against this value.
uint32_t Crc32(const char* text) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(strlen(text))));
}

// Text the fake data-store reader hands out. SetUp clears it, so each test starts with an empty
// store, and an empty store makes the reader report failure.
std::string g_dataStore;

// Reader hook installed through SkinApp_SetDataStoreReader. The outputs are zeroed first, so a
// false return leaves null and 0. On success it returns a new[] copy that includes the terminator,
// while length counts only the text: "store text" gives 10.
bool FakeStoreGet(const char*, char** buffer, int32_t* length) {
  *buffer = nullptr;
  *length = 0;
  if (g_dataStore.empty()) return false;
  *buffer = new char[g_dataStore.size() + 1];
  memcpy(*buffer, g_dataStore.c_str(), g_dataStore.size() + 1);
  *length = static_cast<int32_t>(g_dataStore.size());
  return true;
}
// Release hook paired with FakeStoreGet. It frees with delete[] to match the new[] in the get,
// then nulls the pointer and zeroes the length. delete[] on a null pointer does nothing, so
// releasing after a failed get is harmless.
bool FakeStoreRelease(const char*, char** buffer, int32_t* length) {
  delete[] * buffer;
  *buffer = nullptr;
  *length = 0;
  return true;
}

// Fits SkinApp_Invoke to the three-argument invoke shape the skintest helpers call, ignoring the
// first argument.
bool InvokeSkinApp(void*, void* request, void* reply) { return SkinApp_Invoke(request, reply); }

// Builds on the fake skin window fixture. Each test registers the Skin interop module and starts
// SkinApp, and TearDown undoes these steps in reverse order.
class SkinInteropTest : public skintest::SkinWindowFixture {
 protected:
  void SetUp() override {
    SkinWindowFixture::SetUp();
    // Registers the module under "Skin" with its five entry points. Every Create below goes
    // through this registration.
    module_ = Interop_Add("Skin", SkinInterop_Init, SkinInterop_Remove, SkinInterop_CreateInstance,
                          SkinInterop_SetOverride, SkinInterop_SetOption);
    ASSERT_NE(module_, nullptr);
    ASSERT_TRUE(SkinApp_Init());
    // The reader is installed after SkinApp_Init and cleared in TearDown before SkinApp_Remove, so
    // no hook is left pointing at this file's functions.
    SkinApp_SetDataStoreReader(FakeStoreGet, FakeStoreRelease);
    g_dataStore.clear();
  }
  // Instances are removed first, then the reader, then SkinApp, and the window fixture goes last.
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(nullptr);
    SkinApp_SetDataStoreReader(nullptr, nullptr);
    SkinApp_Remove();
    SkinWindowFixture::TearDown();
  }
  // Creates an instance of className for requester. wanted seeds the id buffer (empty by default),
  // and the dispatcher writes the chosen id back into it. A refusal returns the marker "<refused>"
  // for tests to compare against.
  std::string Create(const char* className, void* requester, const std::string& wanted = "") {
    char id[kInteropIdSize] = "";
    String_CopyLength(id, wanted.c_str(), sizeof id);
    if (!Interop_DispatchCreateInstance(className, id, sizeof id, requester, requester, nullptr)) return "<refused>";
    return id;
  }
  // Parses the request text, dispatches it to instance id as seen from requester, and returns the
  // reply's return-value text. The reply dictionary lives only for this call.
  std::string Invoke(void* requester, const std::string& id, const std::string& request) {
    interoptest::ScriptRequest parsed(request);
    void* reply = nullptr;
    Dictionary_Create(&reply);
    bool dispatched = Interop_DispatchInvokeForRequester(requester, id.c_str(), parsed.get(), reply);
    std::string value = interoptest::ReturnValueText(reply);
    Dictionary_Release(&reply);
    return (dispatched ? "" : "failed ") + value;
  }

  InteropModule module_ = nullptr;
};

// Both setters report success here, for an override with a null value and for an arbitrary option.
TEST_F(SkinInteropTest, EntryPointsAcceptAnything) {
  EXPECT_TRUE(SkinInterop_SetOverride("WebGet_Authorize", nullptr));
  EXPECT_TRUE(SkinInterop_SetOption("verbose", "1"));
}

// "TWL.SkinWindow" gives the asking window, with a reference the instance holds until released.
TEST_F(SkinInteropTest, SkinWindowIsTheAskingWindow) {
  std::string id = Create("TWL.SkinWindow", window_);
  ASSERT_NE(id, "<refused>");
  EXPECT_NE(id, windowId_) << "each instance has an id of its own";
  // Two references: the fixture's own and the one the new instance holds.
  EXPECT_EQ(window_->header.RefCount, 2);
  skintest::Recorder recorder("SkinWindow", windowId_);
  EXPECT_EQ(Invoke(window_, id, R"({"method":"sendMessage","message":"from the page"})"), "true");
  EXPECT_EQ(recorder.Count("Message"), 1) << "the call reached the asking window";
  EXPECT_EQ(Invoke(window_, id, R"({"method":"getMinWidth"})"), "600");
  // Another page does not reach it.
  skintest::FakeSkinWindow* other = skintest::NewFakeSkinWindow();
  // The instance is registered for window_, so dispatching from another window fails and sets no
  // return value.
  EXPECT_EQ(Invoke(other, id, R"({"method":"getMinWidth"})"), "failed <none>");
  Interop_RemoveInstancesActiveInRequester(window_);
  // Removing window_'s instances gives back the instance's reference, leaving only the fixture's.
  EXPECT_EQ(window_->header.RefCount, 1);
  // Class_Release takes the address of a void*, so the typed pointer is copied into one first.
  void* release = other;
  Class_Release(&release);
}

// Decision: the requester is checked for its class before use; another class is refused, no abort.
TEST_F(SkinInteropTest, RequesterOfAnotherClassIsRefused) {
  // A dictionary is a live object of another class, so this refusal comes from the class check and
  // not only from a null check.
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  interoptest::LogCapture log;
  EXPECT_EQ(Create("TWL.SkinWindow", dictionary), "<refused>");
  EXPECT_EQ(Create("TWL.SkinWindow", nullptr), "<refused>");
  // Both refusals, for the dictionary and for null, log the same message, so it is counted twice.
  EXPECT_EQ(log.Count("Instance requester is not a type of TWL.SkinWindow"), 2);
  Dictionary_Release(&dictionary);
}

TEST_F(SkinInteropTest, ClassesOfTheTableAndNoOthers) {
  // Each class in the table yields a 32-character id that is registered for window_.
  for (const char* className : {"TWL.TextFileReader", "TWL.TextFileWriter", "TWL.SkinFileExtract", "TWL.HttpRequest",
                                "TWL.DirectorySize"}) {
    SCOPED_TRACE(className);
    std::string id = Create(className, window_);
    ASSERT_NE(id, "<refused>");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(Interop_DispatchHasInstanceForRequester(window_, id.c_str()));
  }
  // Names that differ by case, plural or prefix, plus the empty name, are all refused.
  for (const char* className : {"TWL.Repository", "TWL.skinApp", "SkinApp", "TWL.SkinWindows", ""}) {
    SCOPED_TRACE(className);
    EXPECT_EQ(Create(className, window_), "<refused>");
  }
  // Drops the five instances created above.
  Interop_RemoveInstancesActiveInRequester(window_);
}

TEST_F(SkinInteropTest, SkinAppIsTheApplicationsOwnInstance) {
  char appId[kInstanceIdSize] = "";
  // TWL.SkinApp gives back the application's existing id and does not make a new one.
  ASSERT_TRUE(SkinApp_GetInstanceId(appId, sizeof appId));
  EXPECT_EQ(Create("TWL.SkinApp", window_), appId);
  skintest::FakeSkinWindow* other = skintest::NewFakeSkinWindow();
  EXPECT_EQ(Create("TWL.SkinApp", other), appId) << "every page shares it";
  EXPECT_EQ(Invoke(other, appId, R"({"method":"isAttached"})"), "false");
  void* release = other;
  Class_Release(&release);
}

TEST_F(SkinInteropTest, SkinAppMethodsAreDispatchedByTheCrc32OfTheirNames) {
  struct Row {
    const char* name;
    uint32_t hash;
  };
  constexpr Row kRows[] = {
      {"getDataStore", 0x453a06f7},   {"openWindow", 0x4dcd3071},          {"localizeString", 0x6753b48f},
      {"expandString", 0xa0dcb2fd},   {"closeAllWindows", 0x84319ccf},     {"isMainWindow", 0xa0156c93},
      {"setRemoveLocalStorage", 0xb0e06f25}, {"getRemoveLocalStorage", 0xe9fd7972}, {"getLanguage", 0xc066a330},
      {"setLanguage", 0xde491479},    {"getCountry", 0xeffd037a},          {"setCountry", 0xc1b822e8},
      {"contentExists", 0xd4c8dbc8},  {"isAttached", 0xf3a5676b},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Crc32(row.name), row.hash);
    skintest::Answer answer = skintest::Call(InvokeSkinApp, nullptr, std::string(R"({"method":")") + row.name + "\"}");
    EXPECT_NE(answer.value, "<none>");
  }
}

constexpr skintest::DispatchCase kSkinAppCases[] = {
    {"getDataStore without a store is null", R"({"method":"getDataStore"})", true, "null"},
    {"setRemoveLocalStorage", R"({"method":"setRemoveLocalStorage","removeLocalStorage":true})", true, "true"},
    {"getRemoveLocalStorage", R"({"method":"getRemoveLocalStorage"})", true, "true"},
    {"setRemoveLocalStorage without its argument", R"({"method":"setRemoveLocalStorage"})", false, "false"},
    {"setRemoveLocalStorage with a text", R"({"method":"setRemoveLocalStorage","removeLocalStorage":"no"})", false,
     "false"},
    {"expandString", R"({"method":"expandString","expand":"plain"})", true, R"("plain")"},
    {"expandString without expand", R"({"method":"expandString"})", false, R"("")"},
    {"isMainWindow without windows", R"({"method":"isMainWindow","instance":"abc"})", true, "false"},
    {"isMainWindow without instance", R"({"method":"isMainWindow"})", false, "false"},
    {"contentExists without a skin", R"({"method":"contentExists","path":"main.json"})", true, "false"},
    {"contentExists without path", R"({"method":"contentExists"})", false, "false"},
    {"openWindow without a skin", R"({"method":"openWindow","windowConfigPath":"main.json"})", true, R"("")"},
    {"openWindow without its argument", R"({"method":"openWindow"})", false, R"("")"},
    {"closeAllWindows", R"({"method":"closeAllWindows"})", true, "true"},
    {"unknown method", R"({"method":"getDataStores"})", false, "<none>"},
};

TEST_F(SkinInteropTest, SkinAppDispatchTable) {
  skintest::ExpectDispatches(InvokeSkinApp, nullptr, kSkinAppCases);
}

// The ten bytes of "store text" encode as 16 base64 characters ending in two padding signs, and
// the reply wraps them as a quoted string.
TEST_F(SkinInteropTest, DataStoreIsGivenInBase64) {
  g_dataStore = "store text";
  skintest::Answer answer = skintest::Call(InvokeSkinApp, nullptr, R"({"method":"getDataStore"})");
  EXPECT_TRUE(answer.dispatched);
  EXPECT_EQ(answer.value, R"("c3RvcmUgdGV4dA==")");
}

// Workflows asking the libraries for task types get the skin's; an id of another object is ignored.
TEST_F(SkinInteropTest, WorkflowsGetTheSkinTaskType) {
  // FindTaskHandler fails before RegisterCustomTasks, succeeds after it with the SkinFileExtract
  // record, and fails again after UnregisterCustomTasks.
  void* workflow = nullptr;
  ASSERT_TRUE(Workflow_Create(&workflow));
  char workflowId[kInstanceIdSize] = "";
  ASSERT_TRUE(Workflow_GetInstanceId(workflow, workflowId, sizeof workflowId));
  const TaskInterface* record = nullptr;
  EXPECT_FALSE(Workflow_FindTaskHandler(workflow, "SkinFileExtract", &record));
  ASSERT_TRUE(Workflow_RegisterCustomTasks(workflow));
  EXPECT_TRUE(Workflow_FindTaskHandler(workflow, "SkinFileExtract", &record));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Create, SkinFileExtractTask_INTERFACE.Create);
  // The skin window's id is not a workflow's: nothing happens, nothing aborts.
  NotificationCenter_Fire("Workflow", "RegisterTaskHandlers", windowId_.c_str(), nullptr);
  NotificationCenter_Fire("Workflow", "RegisterTaskHandlers", "no such id", nullptr);
  ASSERT_TRUE(Workflow_UnregisterCustomTasks(workflow));
  EXPECT_FALSE(Workflow_FindTaskHandler(workflow, "SkinFileExtract", &record));
  Workflow_Release(&workflow);
}

// Interop_Remove also removes the Skin module. After Interop_Init restarts the registry without
// it, a new workflow's custom tasks include no SkinFileExtract.
TEST_F(SkinInteropTest, RemoveStopsObserving) {
  Interop_Remove();  // removes the module (SkinInterop_Remove)
  ASSERT_TRUE(Interop_Init());
  void* workflow = nullptr;
  ASSERT_TRUE(Workflow_Create(&workflow));
  Workflow_RegisterCustomTasks(workflow);
  const TaskInterface* record = nullptr;
  EXPECT_FALSE(Workflow_FindTaskHandler(workflow, "SkinFileExtract", &record));
  Workflow_Release(&workflow);
}

}  // namespace
