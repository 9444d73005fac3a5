// Tests of script interop: modules and the host override table, instances by id with their
// references, dispatch by the CRC-32 of the method name, callback records, the batches the pages
// receive, instances removed while walks are under way, and a real loadable module library.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/apigen.h"
#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/core/thread-test-support.h"

namespace {

using interoptest::LogCapture;
using interoptest::PumpUntil;
using interoptest::ScopedServices;
using threadtest::ScopedFakeClock;

// ---- a statically linked test module ------------------------------------------------------------

// One script object of the test module.
struct TestObject {
  // Class name joined to the module's running create count, so the third object made by any class,
  // say a "Counter", is "Counter-3". It keys ModuleRecord::live and is what ObjectRelease appends
  // to released.
  std::string name;
  void* requester = nullptr;
  // Raised by ObjectProcess on every pass that reaches this object; the pass tests read it to see
  // which instances a walk handled.
  int processCalls = 0;
  // The hash ApiGen_GetMethod reported for the last invoke, kept as the signed value the
  // dispatcher stores.
  int32_t lastMethodHash = 0;
  std::string lastMethod;
  // What its callbacks do besides counting (window closes, instances removed).
  std::function<void(TestObject*)> onProcess;
  // Copied from ModuleRecord::nextOnInvoke at creation; runs after the method is read and before
  // any method body, so it may close windows mid-call.
  std::function<void(TestObject*)> onInvoke;
  // Runs after the object has left live and before it is deleted, so a callback can still read the
  // object and may remove other instances from inside the release.
  std::function<void(TestObject*)> onRelease;
};

// What the module saw; reset for every test.
struct ModuleRecord {
  // Raised by ModuleLoad; ScopedModule's constructor leaves it at 1 once Interop_Add returns.
  int loads = 0;
  // Raised by ModuleUnload; ScopedModule's destructor pumps until it reaches 1.
  int unloads = 0;
  int creates = 0;
  // Each override in the order the host sent it; the first test compares it entry by entry with
  // the host table.
  std::vector<std::pair<std::string, void*>> overrides;
  // Configuration and later option pairs, in arrival order.
  std::vector<std::pair<std::string, std::string>> options;
  // Names in release order; the window tests compare it with the names they expect gone.
  std::vector<std::string> released;  // object names, in release order
  // Objects created and not yet released. Instances without a Release stay here, and
  // ScopedModule's destructor deletes what is left.
  std::map<std::string, TestObject*> live;
  // Set by a test before it creates objects.
  void* nextRequester = nullptr;
  // Copied into each object when it is created, so changing it afterwards affects only later
  // creations.
  std::function<void(TestObject*)> nextOnProcess;
  std::function<void(TestObject*)> nextOnInvoke;
  std::function<void(TestObject*)> nextOnRelease;
};

// The record the module callbacks write to, since those callbacks get no context of their own. The
// callbacks dereference it, so it must point at a live record whenever interop may call the
// module, and is nullptr between tests.
ModuleRecord* g_module = nullptr;

// Counts the host's load call; the module has nothing else to start.
bool ModuleLoad() {
  g_module->loads++;
  return true;
}
bool ModuleUnload() {
  g_module->unloads++;
  return true;
}
// Keeps the name and the function pointer so the tests can check order and values.
bool ModuleSetOverride(const char* name, void* function) {
  g_module->overrides.emplace_back(name, function);
  return true;
}
bool ModuleSetOption(const char* name, const char* value) {
  g_module->options.emplace_back(name, value);
  return true;
}

// Bookkeeping comes first and the object is deleted last, so onRelease sees a valid object already
// missing from live.
bool ObjectRelease(void** userContext) {
  auto* object = static_cast<TestObject*>(*userContext);
  g_module->released.push_back(object->name);
  g_module->live.erase(object->name);
  if (object->onRelease) object->onRelease(object);
  // The context is nulled after the delete, so interop holds no dangling object pointer.
  delete object;
  *userContext = nullptr;
  return true;
}

// Counts the call, then runs the per-object hook, which may remove instances, including this one's
// window.
bool ObjectProcess(void* userContext) {
  auto* object = static_cast<TestObject*>(userContext);
  object->processCalls++;
  if (object->onProcess) object->onProcess(object);
  return true;
}

// A generated-style dispatcher: method by hash, typed arguments, the result under "returnValue".
bool ObjectInvoke(void* userContext, void* request, void* reply) {
  // The context is the TestObject that ModuleCreateInstance handed back.
  auto* object = static_cast<TestObject*>(userContext);
  const char* method = nullptr;
  int32_t hash = 0;
  // A request without a usable method ends the call with false before any hook runs.
  if (!ApiGen_GetMethod(request, "TestObject", &method, &hash)) return false;
  object->lastMethod = method;
  object->lastMethodHash = hash;
  if (object->onInvoke) object->onInvoke(object);
  // crc32 of "add" over its 3 bytes, cast to int32_t because the dispatcher stores the hash
  // signed; a method matches by hash alone, not by comparing names.
  if (hash == static_cast<int32_t>(crc32(0, reinterpret_cast<const Bytef*>("add"), 3))) {
    int32_t a = 0;
    int32_t b = 0;
    // A missing or mistyped argument fails the call. kInvokeCases expects "Parameter missing
    // (TestObject.add::b)" or "Incorrect parameter type (TestObject.add::a)" in the log and an
    // empty reply.
    if (!ApiGen_GetInt32(request, "TestObject", method, "a", &a) ||
        !ApiGen_GetInt32(request, "TestObject", method, "b", &b))
      return false;
    // With a=2 and b=40 the reply is {"returnValue":42}.
    return Dictionary_SetInt32ByKey(reply, "returnValue", a + b);
  }
  // The same hash scheme for "echo" over its 4 bytes.
  if (hash == static_cast<int32_t>(crc32(0, reinterpret_cast<const Bytef*>("echo"), 4))) {
    const char* text = nullptr;
    // Echoes the text as given; the é case shows non-ASCII text comes back unchanged.
    if (!ApiGen_GetStringPtr(request, "TestObject", method, "text", &text)) return false;
    return Dictionary_SetStringByKey(reply, "returnValue", text);
  }
  // Any other method answers true, so "ping" gives {"returnValue":true}.
  return Dictionary_SetBooleanByKey(reply, "returnValue", true);
}

// Classes: "Counter" (every callback; the dispatcher names it), "Named" (the module writes the id
// "named-<n>"), "Unreleasable" (names itself, no Release), "Plain" (no Invoke).
bool ModuleCreateInstance(const char* className, char* id, int32_t idSize, void*, void*, InteropInvokeCallback* invoke,
                          InteropReleaseCallback* release, InteropProcessCallback* process, void** userContext) {
  std::string name = className;
  // An unknown class answers false; interop then logs "Unhandled create instance" and the create
  // fails.
  if (name != "Counter" && name != "Named" && name != "Unreleasable" && name != "Plain") return false;
  // The count is shared by every class, so "Named" then "Unreleasable" yields "Named-1" and
  // "Unreleasable-2".
  g_module->creates++;
  auto* object = new TestObject();
  object->name = name + "-" + std::to_string(g_module->creates);
  // The next* hooks are captured here, so a test arms them before its Create calls.
  object->onProcess = g_module->nextOnProcess;
  object->onInvoke = g_module->nextOnInvoke;
  object->onRelease = g_module->nextOnRelease;
  // These two classes write the id themselves into the host buffer, truncated to idSize, so their
  // instance id is the object name instead of a 32-digit generated id.
  if (name == "Named" || name == "Unreleasable") String_CopyLength(id, object->name.c_str(), idSize);
  *invoke = name == "Plain" ? nullptr : ObjectInvoke;
  *release = name == "Unreleasable" ? nullptr : ObjectRelease;
  *process = ObjectProcess;
  *userContext = object;
  // Registered under its name, so a test can find the object from the id of a Named instance.
  g_module->live[object->name] = object;
  return true;
}

// Interop with the test module registered, for one test.
class ScopedModule {
 public:
  // Constructor: the record is made current before Interop_Add, because registration already sends
  // overrides, options and the load call into it.
  ScopedModule() {
    // Must precede Interop_Add: ModuleSetOverride and ModuleLoad write to the record during that
    // call.
    g_module = &record_;
    module_ = Interop_Add("TestModule", ModuleLoad, ModuleUnload, ModuleCreateInstance, ModuleSetOverride,
                          ModuleSetOption);
  }
  // Unloads the module as the host would, before interop goes.
  ~ScopedModule() {
    // The host's removal, with no requester, takes every instance, so none keeps the module
    // loaded.
    Interop_RemoveInstancesActiveInRequester(nullptr);
    // Freeing the module leads to an unload that the next line waits for.
    Interop_FreeLibrary(module_);
    // The unload arrives through the pump, not inside FreeLibrary, so the destructor pumps until
    // ModuleUnload has run once.
    EXPECT_TRUE(PumpUntil([this] { return record_.unloads == 1; }));
    // Objects of instances without a Release are the module's to free.
    for (auto& [name, object] : record_.live) delete object;
    // Cleared last, after the unload, the final module callback.
    g_module = nullptr;
  }
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;
  ModuleRecord& record() { return record_; }
  InteropModule module() const { return module_; }

 private:
  // Owned here and pointed to by g_module for as long as the scope lives.
  ModuleRecord record_;
  // Null until Interop_Add returns a handle in the constructor.
  InteropModule module_ = nullptr;
};

// An empty id, or "undefined", asks interop to generate one. A known id adds a reference and
// returns that id; failure gives "".
std::string Create(const char* className, const char* id = "", void* requester = nullptr) {
  // kInteropIdSize bytes: interop or the module writes the final id back into this buffer.
  char buffer[kInteropIdSize] = "";
  String_CopyLength(buffer, id, sizeof(buffer));
  // Passes the buffer's full size so a module naming its own instance knows the room it has.
  if (!Interop_DispatchCreateInstance(className, buffer, sizeof(buffer), requester, nullptr, nullptr)) return "";
  return buffer;
}

// Reads JSON text into a new root; *value is the top-level value's dictionary.
void* LoadJSON(const char* text, void** value) {
  // The caller releases the returned root; *value belongs to it and is never released on its own.
  void* root = nullptr;
  Dictionary_Create(&root);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, root);
  // The JSON reader is released before the result is checked, so a failed parse still frees it.
  bool loaded = JSON_LoadBuffer(json, text, static_cast<int32_t>(strlen(text)));
  JSON_Release(&json);
  EXPECT_TRUE(loaded) << text;
  // Steps past the root to the top-level value the text describes.
  Dictionary_SkipRoot(root, value);
  return root;
}

// Reads the whole used part of the stream from offset 0, without disturbing the write position.
std::string StreamText(MemoryStream stream) {
  std::string text(static_cast<size_t>(MemoryStream_GetUsed(stream)), '\0');
  int32_t count = 0;
  MemoryStream_ReadAt(stream, 0, text.data(), static_cast<int32_t>(text.size()), &count);
  // Trimmed to what was actually read, in case the read returns less than GetUsed reported.
  text.resize(static_cast<size_t>(count));
  return text;
}

// ---- modules and overrides ----------------------------------------------------------------------

TEST(Interop, ModuleReceivesTheHostOverridesInTableOrderThenLoadsAndSeesTheConfiguration) {
  // The options are delivered during registration, so the configuration is set before ScopedModule
  // is built.
  ScopedServices services;
  void* config = nullptr;
  // Nested keys flatten to dotted paths and array items to [index], with every value as text:
  // "top.list[2]" carries "null" and "n" carries "2.5".
  void* root = LoadJSON(R"({"top": {"list": [1, true, null, "x"], "key": "v"}, "n": 2.5})", &config);
  // Must come before ScopedModule: the module reads the configuration while it is being added.
  Interop_SetConfigHandle(config);
  void* seen = nullptr;
  EXPECT_TRUE(Interop_GetConfigHandle(&seen));
  EXPECT_EQ(seen, config);
  ScopedModule module;
  // Cleared and released once the module is registered, since the options were already delivered
  // at load.
  Interop_SetConfigHandle(nullptr);
  Dictionary_Release(&root);

  // The host's override table in the order it is sent. The two nullptr entries are host-made
  // adapters whose addresses the test cannot know, so only their names and non-null values are
  // checked.
  const std::vector<std::pair<std::string, void*>> expected = {
      {"Debug_Print", nullptr},  // the host's adapter of the log (checked below)
      {"Debug_Flags", reinterpret_cast<void*>(Debug_Flags)},
      {"Class_ConvertFromInstanceId", reinterpret_cast<void*>(Class_ConvertFromInstanceId)},
      {"Class_ConvertToInstanceId", reinterpret_cast<void*>(Class_ConvertToInstanceId)},
      {"Class_TrackInstance", reinterpret_cast<void*>(Class_TrackInstance)},
      {"Class_UntrackInstance", reinterpret_cast<void*>(Class_UntrackInstance)},
      {"Authenticate_Enabled", reinterpret_cast<void*>(Authenticate_Enabled)},
      {"WebGet_Authorize", nullptr},  // the core's slot for the web floor (checked below)
      {"Dictionary_Create", reinterpret_cast<void*>(Dictionary_Create)},
      {"Dictionary_Delete", reinterpret_cast<void*>(Dictionary_Release)},
      {"Dictionary_Release", reinterpret_cast<void*>(Dictionary_Release)},
      {"NotificationCenter_AddInstanceObserver", reinterpret_cast<void*>(NotificationCenter_AddInstanceObserver)},
      {"NotificationCenter_RemoveInstanceObserver",
       reinterpret_cast<void*>(NotificationCenter_RemoveInstanceObserver)},
      {"NotificationCenter_AssertInstance", reinterpret_cast<void*>(NotificationCenter_AssertInstance)},
      {"NotificationCenter_Fire", reinterpret_cast<void*>(NotificationCenter_Fire)},
      {"NotificationCenter_FireAfterDelay", reinterpret_cast<void*>(NotificationCenter_FireAfterDelay)},
      {"NotificationCenter_FireWithJSON", reinterpret_cast<void*>(NotificationCenter_FireWithJSON)},
      {"NotificationCenter_FireWithJSONV", reinterpret_cast<void*>(NotificationCenter_FireWithJSONV)},
      {"NotificationCenter_FireAfterDelayWithJSON",
       reinterpret_cast<void*>(NotificationCenter_FireAfterDelayWithJSON)},
      {"NotificationCenter_FireAfterDelayWithJSONV",
       reinterpret_cast<void*>(NotificationCenter_FireAfterDelayWithJSONV)},
      {"Interop_GenerateInstanceId", reinterpret_cast<void*>(Interop_GenerateInstanceId)},
  };
  const auto& received = module.record().overrides;
  ASSERT_EQ(received.size(), expected.size());
  for (size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(expected[index].first);
    EXPECT_EQ(received[index].first, expected[index].first);
    // Only entries with a known address are compared by value.
    if (expected[index].second != nullptr) {
      EXPECT_EQ(received[index].second, expected[index].second);
    }
    // Every entry, adapter or not, must reach the module as a real function.
    EXPECT_NE(received[index].second, nullptr);
  }
  // Loaded exactly once, after the overrides above were sent.
  EXPECT_EQ(module.record().loads, 1);
  const std::vector<std::pair<std::string, std::string>> options = {
      {"top.list[0]", "1"}, {"top.list[1]", "true"}, {"top.list[2]", "null"},
      {"top.list[3]", "x"}, {"top.key", "v"},        {"n", "2.5"},
  };
  EXPECT_EQ(module.record().options, options);

  // Cleared so only the two later options are compared.
  module.record().options.clear();
  // Dispatch sends the option to every module; Interop_SetLibraryOption sends it to this one.
  EXPECT_TRUE(Interop_DispatchSetOption("changed.option", "on"));
  EXPECT_TRUE(Interop_SetLibraryOption(module.module(), "direct", "1"));
  EXPECT_EQ(module.record().options,
            (std::vector<std::pair<std::string, std::string>>{{"changed.option", "on"}, {"direct", "1"}}));
}

// The signature of the Debug_Print override.
typedef void (*PrintFunction)(const char* text, int32_t length);

TEST(Interop, HostPrintAndWebSlotFunctionsHandedToModules) {
  ScopedServices services;
  ScopedModule module;
  const auto& received = module.record().overrides;
  // Index 0 of the override table is the Debug_Print adapter.
  auto print = reinterpret_cast<PrintFunction>(received[0].second);
  // Index 7 of the same table is the WebGet_Authorize slot function.
  auto authorize = reinterpret_cast<InteropWebGetAuthorizeFunction>(received[7].second);
  LogCapture log;
  // 19 is the length of "line from a module\n"; the adapter passes the text to the host log, where
  // LogCapture sees it.
  print("line from a module\n", 19);
  EXPECT_EQ(log.Count("line from a module"), 1);

  // Until the web floor fills its slot, every URL is refused with a clear error.
  EXPECT_FALSE(authorize("https://example.invalid/"));
  EXPECT_EQ(log.Count("WebGet_Authorize is not available"), 1);
  Interop_SetWebGetAuthorizeSlot([](const char* url) { return strncmp(url, "https://", 8) == 0; }, nullptr);
  EXPECT_TRUE(authorize("https://example.invalid/"));
  EXPECT_FALSE(authorize("http://example.invalid/"));
  // Emptied again so later tests start with an empty slot.
  Interop_SetWebGetAuthorizeSlot(nullptr, nullptr);
}

TEST(Interop, ModuleWithMissingEntriesIsRefusedNamingEach) {
  // Interop_Add is called directly so the refused module never gets a ScopedModule.
  ScopedServices services;
  ModuleRecord record;
  // Set in case the refused module's load were called; record.loads proves it never is.
  g_module = &record;
  LogCapture log;
  // Unload and SetOverride are missing; each is logged on its own line and the module is refused
  // with nullptr.
  EXPECT_EQ(Interop_Add("Broken", ModuleLoad, nullptr, ModuleCreateInstance, nullptr, ModuleSetOption), nullptr);
  EXPECT_EQ(log.Count("Failed to load interop: Interop_SetOverride not found."), 1);
  EXPECT_EQ(log.Count("Failed to load interop: Interop_Unload not found."), 1);
  // CreateInstance is present, so no failure line names it.
  EXPECT_EQ(log.Count("Failed to load interop: Interop_CreateInstance not found."), 0);
  EXPECT_EQ(record.loads, 0);
  // Nothing was registered, so no module answers the create.
  EXPECT_EQ(Create("Counter"), "");
  g_module = nullptr;
}

// ---- module-side overrides ----------------------------------------------------------------------

uint32_t g_hostFlags = kDebugFlagDesktopFile;
// Stands for flags a host would report; it differs from the test's own flags.
uint32_t HostFlags() { return g_hostFlags; }
bool HostAuthenticate() { return false; }
int g_hostFires = 0;
// Counts the fires rerouted to it; the test expects exactly one.
bool HostFire(const char*, const char*, const char*, void*) {
  g_hostFires++;
  return true;
}
InteropWebGetAuthorizeFunction g_installedAuthorize = nullptr;
// The web floor's installer: it records the function it is asked to install.
bool InstallAuthorize(InteropWebGetAuthorizeFunction function) {
  g_installedAuthorize = function;
  return true;
}
bool HostAuthorize(const char*) { return true; }

// Each override is undone at the end by installing nullptr, which restores the core's own
// function.
TEST(Interop, LoadedCoreInstallsTheHostFunctionsItReroutes) {
  ScopedServices services;
  uint32_t ownFlags = Debug_Flags();
  bool ownAuthenticate = Authenticate_Enabled();
  // After the override, Debug_Flags itself answers with the host's flags.
  EXPECT_TRUE(Interop_SetOverride("Debug_Flags", reinterpret_cast<void*>(HostFlags)));
  EXPECT_EQ(Debug_Flags(), static_cast<uint32_t>(kDebugFlagDesktopFile));
  // Restored at once, because LogCapture below builds on the own flags.
  Interop_SetOverride("Debug_Flags", nullptr);  // the log captures below need the own flags
  EXPECT_EQ(Debug_Flags(), ownFlags);
  // The name matches whatever its case, as the all-lower-case form here and the upper-case one
  // below show.
  EXPECT_TRUE(Interop_SetOverride("authenticate_enabled", reinterpret_cast<void*>(HostAuthenticate)));
  EXPECT_FALSE(Authenticate_Enabled());
  EXPECT_TRUE(Interop_SetOverride("NOTIFICATIONCENTER_FIRE", reinterpret_cast<void*>(HostFire)));
  // The fire reaches HostFire instead of the local notification center.
  NotificationCenter_Fire("Task", "Complete", nullptr, nullptr);
  EXPECT_EQ(g_hostFires, 1);

  // Names that a loaded core keeps for itself install nothing.
  for (const char* name : {"Dictionary_Create", "Dictionary_Delete", "NotificationCenter_FireWithJSON",
                           "Interop_GenerateInstanceId", "Unknown"}) {
    // These names answer false and install nothing.
    SCOPED_TRACE(name);
    EXPECT_FALSE(Interop_SetOverride(name, reinterpret_cast<void*>(HostFire)));
  }

  // The web floor's installer lives in its slot: empty, the name is refused with a clear error.
  {
    LogCapture log;
    // With no installer in the slot the name is refused, and an error is logged.
    EXPECT_FALSE(Interop_SetOverride("WebGet_Authorize", reinterpret_cast<void*>(HostAuthorize)));
    EXPECT_EQ(log.Count("Unable to install the host's WebGet_Authorize"), 1);
  }
  // The installer goes in the slot's second argument; the first (the authorize function) stays
  // empty.
  Interop_SetWebGetAuthorizeSlot(nullptr, InstallAuthorize);
  // The host function is handed to the installer, not kept by interop.
  EXPECT_TRUE(Interop_SetOverride("WebGet_Authorize", reinterpret_cast<void*>(HostAuthorize)));
  EXPECT_EQ(g_installedAuthorize, HostAuthorize);
  Interop_SetWebGetAuthorizeSlot(nullptr, nullptr);

  // Installing nullptr puts back the core's own Authenticate_Enabled and NotificationCenter_Fire.
  for (const char* name : {"Authenticate_Enabled", "NotificationCenter_Fire"}) Interop_SetOverride(name, nullptr);
  EXPECT_EQ(Authenticate_Enabled(), ownAuthenticate);
}

// ---- instances ------------------------------------------------------------------------------------

TEST(Interop, InstancesByIdAndTheirReferences) {
  ScopedServices services;
  ScopedModule module;
  LogCapture log;
  std::string id = Create("Counter");
  // A generated id is 32 lower-case hex digits.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // "undefined" gets a generated id just as an empty id does.
  EXPECT_EQ(Create("Counter", "undefined").size(), 32u);
  EXPECT_EQ(module.record().creates, 2);

  // An existing id adds a reference and asks no module.
  EXPECT_EQ(Create("Counter", id.c_str()), id);
  // Naming an existing id added a reference without asking the module to create again.
  EXPECT_EQ(module.record().creates, 2);
  EXPECT_TRUE(Interop_DispatchHasInstance(id.c_str()));

  // Drops the count from 2 to 1; the instance stays.
  EXPECT_TRUE(Interop_DispatchReleaseInstance(id.c_str()));
  Interop_Process();
  EXPECT_TRUE(Interop_DispatchHasInstance(id.c_str()));
  EXPECT_TRUE(Interop_DispatchReleaseInstance(id.c_str()));
  // At zero references it still answers to its id until the next Interop_Process pass frees it.
  EXPECT_TRUE(Interop_DispatchHasInstance(id.c_str()));  // until the next pass
  EXPECT_EQ(module.record().released.size(), 0u);
  // The pass finds the instance unreferenced and calls the module's Release.
  Interop_Process();
  EXPECT_FALSE(Interop_DispatchHasInstance(id.c_str()));
  EXPECT_EQ(module.record().released, (std::vector<std::string>{"Counter-1"}));
  // A release of a freed id fails and logs the id as not found.
  EXPECT_FALSE(Interop_DispatchReleaseInstance(id.c_str()));
  EXPECT_EQ(log.Count("Unable to release instance. (" + id + " not found)"), 1);

  // No module answers the class, so the create fails with a log naming it.
  EXPECT_EQ(Create("NoSuchClass"), "");
  EXPECT_EQ(log.Count("Unhandled create instance (NoSuchClass:)"), 1);
}

TEST(Interop, ReleaseBelowZeroIsRefused) {
  ScopedServices services;
  ScopedModule module;
  // The fake clock keeps the pump from running a pass between the two releases.
  ScopedFakeClock clock;  // no pass runs in between
  std::string id = Create("Counter");
  EXPECT_TRUE(Interop_DispatchReleaseInstance(id.c_str()));
  // The count is already 0, so a second release is refused, not taken below zero.
  EXPECT_FALSE(Interop_DispatchReleaseInstance(id.c_str()));
  // One pass frees it, and Release runs exactly once.
  Interop_Process();
  EXPECT_FALSE(Interop_DispatchHasInstance(id.c_str()));
  EXPECT_EQ(module.record().released.size(), 1u);
}

TEST(Interop, ModuleNamedInstancesBindToTheRequesterOnlyWithARelease) {
  ScopedServices services;
  ScopedModule module;
  int window = 0;
  // The module's own id comes back instead of a generated one.
  EXPECT_EQ(Create("Named", "", &window), "Named-1");
  EXPECT_EQ(Create("Unreleasable", "", &window), "Unreleasable-2");
  EXPECT_EQ(Create("Counter", "", &window).size(), 32u);
  // "Unreleasable" has no Release, so it was never bound to the window; only Named-1 and the
  // Counter are.
  EXPECT_EQ(Interop_InstancesActiveInRequester(&window), 2);
  Interop_RemoveInstancesActiveInRequester(&window);
  EXPECT_FALSE(Interop_DispatchHasInstance("Named-1"));
  // The unbound instance survives the window's removal.
  EXPECT_TRUE(Interop_DispatchHasInstance("Unreleasable-2"));
  // The library is left with the one unbound instance.
  EXPECT_EQ(Interop_InstancesActiveInLibrary(module.module()), 1);
}

// An instance bound to one window is that window's alone: another window reaches it by no call,
// and naming its id in a create gives that window nothing of it (the module's new object is let
// go). The host, with no requester, still reaches it; unbound instances stay shared.
TEST(Interop, AWindowsInstancesAreThatWindowsAlone) {
  ScopedServices services;
  ScopedModule module;
  int window = 0;
  int other = 0;
  std::string owned = Create("Counter", "", &window);
  ASSERT_EQ(owned.size(), 32u);
  // The owning window reaches it; another window is told it does not exist.
  EXPECT_TRUE(Interop_DispatchHasInstanceForRequester(&window, owned.c_str()));
  EXPECT_FALSE(Interop_DispatchHasInstanceForRequester(&other, owned.c_str()));
  void* request = nullptr;
  void* root = LoadJSON(R"({"method":"bump"})", &request);
  void* reply = nullptr;
  Dictionary_Create(&reply);
  EXPECT_FALSE(Interop_DispatchInvokeForRequester(&other, owned.c_str(), request, reply));
  EXPECT_TRUE(Interop_DispatchInvokeForRequester(&window, owned.c_str(), request, reply));
  // Dispatch without a requester (the host) reaches window-bound instances too.
  EXPECT_TRUE(Interop_DispatchInvoke(owned.c_str(), request, reply));
  EXPECT_FALSE(Interop_DispatchReleaseInstanceForRequester(&other, owned.c_str()));
  size_t releasedBefore = module.record().released.size();
  // Another window naming the id gets "" back: the module is asked to create, and its new object
  // is released at once.
  EXPECT_EQ(Create("Counter", owned.c_str(), &other), "");
  EXPECT_EQ(module.record().released.size(), releasedBefore + 1) << "the module's new object is released";
  EXPECT_EQ(Interop_InstancesActiveInRequester(&other), 0);
  std::string shared = Create("Unreleasable", "", &window);
  // Unbound instances are shared: naming the id from another window returns it.
  EXPECT_EQ(Create("Unreleasable", shared.c_str(), &other), shared);
  EXPECT_TRUE(Interop_DispatchInvokeForRequester(&other, shared.c_str(), request, reply));
  Dictionary_Release(&reply);
  Dictionary_Release(&root);
}

TEST(Interop, ProcessRunsEveryInstanceOncePerPass) {
  ScopedServices services;
  ScopedModule module;
  // Five instances that one pass handles together with the real clock.
  for (int index = 0; index < 5; ++index) Create("Counter");
  Interop_Process();
  Interop_Process();
  // Two passes, so each object was processed exactly twice.
  for (const auto& [name, object] : module.record().live) EXPECT_EQ(object->processCalls, 2) << name;
}

// ---- dispatch -------------------------------------------------------------------------------------

struct HashCase {
  const char* label;
  std::string method;
  // Names longer than the cap are hashed on their first 119 bytes only, as the last row shows.
  size_t hashedLength;  // bytes of the name the hash covers
};

TEST(Interop, DispatchByTheCrcOfTheMethodName) {
  ScopedServices services;
  ScopedModule module;
  std::string id = Create("Counter");
  // The only live object, since one instance was created.
  TestObject* object = module.record().live.begin()->second;
  const HashCase cases[] = {
      {"add", "add", 3},
      {"addObserver", "addObserver", 11},
      {"fireAfterDelay", "fireAfterDelay", 14},
      {"name of 130 characters is hashed on 119", std::string(130, 'm'), 119},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.label);
    void* request = nullptr;
    void* reply = nullptr;
    Dictionary_Create(&request);
    Dictionary_Create(&reply);
    // a and b go in as Float64, as JSON numbers arrive; the "add" row reads them through
    // ApiGen_GetInt32.
    Dictionary_SetStringByKey(request, "method", c.method.c_str());
    Dictionary_SetFloat64ByKey(request, "a", 1);
    Dictionary_SetFloat64ByKey(request, "b", 2);
    // Every row dispatches: "add" adds, the others fall through to the default true.
    EXPECT_TRUE(Interop_DispatchInvoke(id.c_str(), request, reply));
    uint32_t expected = crc32(0, reinterpret_cast<const Bytef*>(c.method.data()), static_cast<uInt>(c.hashedLength));
    EXPECT_EQ(object->lastMethodHash, static_cast<int32_t>(expected));
    int32_t stored = 0;
    // The dispatcher leaves the computed hash in the request, where it can be read after the call.
    EXPECT_TRUE(Dictionary_GetInt32ByKey(request, "methodHash", &stored));
    EXPECT_EQ(stored, static_cast<int32_t>(expected));
    Dictionary_Release(&request);
    Dictionary_Release(&reply);
  }
}

struct InvokeCase {
  const char* label;
  // Chooses the id the row targets; "unknown" uses "no-such-id".
  const char* idKind;  // "counter", "plain" or "unknown"
  const char* request;
  bool result;
  // Compared as parsed JSON, so key order and escaping do not matter.
  const char* reply;  // JSON text of the reply, "" for an empty stream
  const char* logged;
};

// Each row gives the request text, the expected result, the reply and a log piece that must appear
// exactly once.
constexpr InvokeCase kInvokeCases[] = {
    {"typed arguments", "counter", R"({"method": "add", "a": 2, "b": 40})", true, R"({"returnValue":42})", nullptr},
    {"string argument", "counter", R"({"method": "echo", "text": "h\u00e9llo"})", true,
     R"({"returnValue":"h\u00e9llo"})", nullptr},
    {"missing argument", "counter", R"({"method": "add", "a": 2})", false, "",
     "Parameter missing (TestObject.add::b)"},
    {"number given as text", "counter", R"({"method": "add", "a": "2", "b": 3})", false, "",
     "Incorrect parameter type (TestObject.add::a)"},
    {"other method", "counter", R"({"method": "ping"})", true, R"({"returnValue":true})", nullptr},
    {"text that is not JSON", "counter", R"({"method": )", false, "", "Invoker unable to parse method string as json"},
    {"unknown id", "unknown", R"({"method": "add"})", false, "", "Unable to dispatch invoke. (no-such-id not found) (add)"},
    {"instance without invoke", "plain", R"({"method": "add"})", false, "", "does not contain invoke callback. (add)"},
};

// One stream is reused for every row, to show each dispatch empties it first.
TEST(Interop, DispatchInvokeJSONWritesTheReplyObject) {
  ScopedServices services;
  ScopedModule module;
  std::string counter = Create("Counter");
  std::string plain = Create("Plain");
  MemoryStream reply = nullptr;
  // Autogrow lets replies of any length fit.
  MemoryStream_Create(&reply);
  MemoryStream_SetAutoGrow(reply, true);
  for (const InvokeCase& c : kInvokeCases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    int32_t written = 0;
    // Stale bytes before every row; failing rows must still leave the stream empty, and successful
    // rows must parse.
    MemoryStream_Write(reply, "stale", 5, &written);
    std::string id = strcmp(c.idKind, "counter") == 0 ? counter : strcmp(c.idKind, "plain") == 0 ? plain : "no-such-id";
    EXPECT_EQ(Interop_DispatchInvokeJSON(id.c_str(), c.request, reply), c.result);
    // The entire used part of the stream, read from offset 0.
    std::string text = StreamText(reply);
    if (c.reply[0] == 0) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(c.reply));
    }
    if (c.logged != nullptr) {
      // Exactly one matching line; the capture is fresh for each row.
      EXPECT_EQ(log.Count(c.logged), 1);
    }
  }
  MemoryStream_Release(&reply);
}

// ---- callback records and batches ------------------------------------------------------------------

TEST(Interop, CallbackRecordsLiveUntilAPassFindsThemUnreferenced) {
  ScopedServices services;
  InteropCallback named = nullptr;
  InteropCallback generated = nullptr;
  int user = 0;
  // A page-chosen id; the record starts with one reference.
  EXPECT_TRUE(Interop_AddCallback("Page-Callback-1", &user, nullptr, &named));
  // No id asks interop to generate a 32-character one.
  EXPECT_TRUE(Interop_AddCallback(nullptr, &user, nullptr, &generated));
  EXPECT_EQ(strlen(Interop_GetCallbackId(generated)), 32u);
  InteropCallback found = nullptr;
  // The lookup ignores case: "page-callback-1" finds "Page-Callback-1".
  EXPECT_TRUE(Interop_GetCallbackById("page-callback-1", &found));
  EXPECT_EQ(found, named);
  void* foundUser = nullptr;
  Interop_GetCallbackUserPtr(found, &foundUser);
  EXPECT_EQ(foundUser, &user);
  // The record has no function, so raising it answers false.
  EXPECT_FALSE(Interop_RaiseCallback(named, nullptr));  // no function

  // Two references now; the release below returns the 1 left and nulls the handle.
  InteropCallback extra = Interop_AddRefCallback(named);
  EXPECT_EQ(Interop_ReleaseCallback(&extra), 1);
  EXPECT_EQ(extra, nullptr);
  InteropCallback last = named;
  // Down to 0, yet the record stays findable until a pass.
  EXPECT_EQ(Interop_ReleaseCallback(&last), 0);
  EXPECT_TRUE(Interop_GetCallbackById("Page-Callback-1", &found));
  // The pass removes unreferenced records, and a later lookup fails with found nulled.
  Interop_Process();
  EXPECT_FALSE(Interop_GetCallbackById("Page-Callback-1", &found));
  EXPECT_EQ(found, nullptr);
  // The generated record still holds its reference, so it survives the pass.
  EXPECT_TRUE(Interop_GetCallbackById(Interop_GetCallbackId(generated), &found));
  Interop_ReleaseCallback(&generated);
}

// One receiver of execute batches; onBatch lets a test act during delivery.
struct Page {
  std::vector<std::string> batches;
  std::vector<size_t> lengths;  // strlen of what arrived, to see the NUL
  std::vector<std::string> ids;
  std::function<void()> onBatch;
};

// Records each batch with the id it arrived under, then runs the page's hook.
bool ReceiveBatch(void* user, const char* id, const char* batch) {
  auto* page = static_cast<Page*>(user);
  page->batches.emplace_back(batch);
  page->ids.emplace_back(id);
  if (page->onBatch) page->onBatch();
  return true;
}

// A call with the key "#private"; the batch test expects it to appear as "private".
void* MakeCall(int number, const char* text) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  Dictionary_SetInt32ByKey(dictionary, "n", number);
  Dictionary_SetStringByKey(dictionary, "text", text);
  Dictionary_SetInt32ByKey(dictionary, "#private", 9);
  return dictionary;
}

TEST(Interop, CallbacksReachEveryPageAsOneJSONArrayPerPass) {
  ScopedServices services;
  Page first;
  Page second;
  InteropExecuteCallback firstRecord = nullptr;
  InteropExecuteCallback secondRecord = nullptr;
  InteropExecuteCallback again = nullptr;
  Interop_AddExecuteCallback(&firstRecord, &first, ReceiveBatch);
  Interop_AddExecuteCallback(&secondRecord, &second, ReceiveBatch);
  // The same page and function give back the existing record with one more hold, so the count
  // stays 2.
  Interop_AddExecuteCallback(&again, &first, ReceiveBatch);
  EXPECT_EQ(again, firstRecord);
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 2);

  for (int number = 1; number <= 3; ++number) {
    void* call = MakeCall(number, "plain");
    // Execute only queues the call; nothing is delivered until a pass.
    Interop_Execute(nullptr, call);
    Dictionary_Release(&call);
  }
  // Checked before any pass: the three calls wait in the queue.
  EXPECT_TRUE(first.batches.empty());
  ASSERT_TRUE(PumpUntil([&] { return !first.batches.empty(); }));
  ASSERT_EQ(first.batches.size(), 1u);
  // Every page gets the same text: all queued calls in order, as one JSON array.
  EXPECT_EQ(second.batches, first.batches);
  // Compares the id text received with the text at the record handle's address.
  EXPECT_EQ(first.ids[0], reinterpret_cast<const char*>(firstRecord));
  EXPECT_EQ(second.ids[0], reinterpret_cast<const char*>(secondRecord));
  EXPECT_EQ(first.batches[0],
            R"([{"n":1,"text":"plain","private":9},{"n":2,"text":"plain","private":9},)"
            R"({"n":3,"text":"plain","private":9}])");
  nlohmann::json parsed = nlohmann::json::parse(first.batches[0]);
  EXPECT_EQ(parsed.size(), 3u);

  // A page removed by another page's callback during delivery is not called.
  void* secondHandle = secondRecord;
  // While the first page receives, it removes the second page, so the second gets nothing this
  // pass.
  first.onBatch = [&] { Interop_RemoveExecuteCallback(&secondHandle); };
  void* call = MakeCall(4, "plain");
  Interop_Execute(nullptr, call);
  Dictionary_Release(&call);
  Interop_Process();
  // The first page got the new batch, the removed one did not.
  EXPECT_EQ(first.batches.size(), 2u);
  EXPECT_EQ(second.batches.size(), 1u);
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 1);

  // The first page was added twice: its first removal gives back one hold and leaves it registered.
  void* firstHandle = firstRecord;
  first.onBatch = nullptr;
  // The first page was added twice; this removal gives back one hold and nulls the handle, but the
  // page stays registered.
  Interop_RemoveExecuteCallback(&firstHandle);
  EXPECT_EQ(firstHandle, nullptr);
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 1);
  // Calls are consumed even when no page is registered.
  firstHandle = again;
  // The second removal drops the last hold and unregisters the page.
  Interop_RemoveExecuteCallback(&firstHandle);
  EXPECT_EQ(firstHandle, nullptr);
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 0);
  call = MakeCall(5, "plain");
  // Queued with no page registered; the pass below consumes it.
  Interop_Execute(nullptr, call);
  Dictionary_Release(&call);
  Interop_Process();
  Interop_AddExecuteCallback(&firstRecord, &first, ReceiveBatch);
  Interop_Process();
  // Re-adding the page brought no old call back: still two batches.
  EXPECT_EQ(first.batches.size(), 2u);
}

// Payload texts that try to end the string or the script element a page evaluates the batch in.
constexpr const char* kHostilePayloads[] = {
    "it's",
    "say \"hi\"",
    "back\\slash",
    "line\xe2\x80\xa8separator",
    "paragraph\xe2\x80\xa9separator",
    "</script><script>alert(1)</script>",
    "'); alert(1); ('",
    "\"]); alert(1); ([\"",
    "tab\tnew\nline\x01",
};

// All nine payloads go out in one pass as one array.
TEST(Interop, BatchTextIsSafeToEvaluateInsideAScript) {
  ScopedServices services;
  Page page;
  InteropExecuteCallback record = nullptr;
  Interop_AddExecuteCallback(&record, &page, ReceiveBatch);
  for (const char* payload : kHostilePayloads) {
    void* call = MakeCall(0, payload);
    // Each payload is also used as a key, so keys are escaped the same way.
    Dictionary_SetStringByKey(call, payload, "as a key");
    Interop_Execute(nullptr, call);
    Dictionary_Release(&call);
  }
  Interop_Process();
  ASSERT_EQ(page.batches.size(), 1u);
  const std::string& batch = page.batches[0];
  // No single quote survives raw, so the batch cannot end a quoted string.
  EXPECT_EQ(batch.find('\''), std::string::npos);
  // No "</", so the text cannot close a script element.
  EXPECT_EQ(batch.find("</"), std::string::npos);
  // U+2028 and U+2029 are escaped, since a script reads them as line ends inside a string literal.
  EXPECT_EQ(batch.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(batch.find("\xe2\x80\xa9"), std::string::npos);
  // Tab, newline and \x01 arrive escaped, never as raw bytes below 0x20.
  for (char character : batch) EXPECT_GE(static_cast<unsigned char>(character), 0x20) << "raw control byte";
  // A strict reader gets every payload back unchanged, as value and as key.
  nlohmann::json parsed = nlohmann::json::parse(batch);
  // One element per Execute call: nine.
  ASSERT_EQ(parsed.size(), std::size(kHostilePayloads));
  for (size_t index = 0; index < std::size(kHostilePayloads); ++index) {
    SCOPED_TRACE(kHostilePayloads[index]);
    EXPECT_EQ(parsed[index]["text"], kHostilePayloads[index]);
    EXPECT_EQ(parsed[index][kHostilePayloads[index]], "as a key");
  }
}

// ---- instances removed while walks are under way ---------------------------------------------------

// Each Process call moves the controlled clock past the pass budget, so a pass handles one
// instance and leaves the walk's saved position on the next. Every instance has a window of its own.
TEST(Interop, WindowClosedBetweenPassesMovesTheSavedPositionOn) {
  // Each process hook moves the fake clock 0.2 on, ending the pass after one instance.
  ScopedServices services;
  ScopedModule module;
  ScopedFakeClock clock;
  constexpr int kCount = 6;
  int windows[kCount] = {};
  std::vector<std::string> order;
  // Armed before the creates, so all six carry it.
  module.record().nextOnProcess = [&](TestObject* object) {
    order.push_back(object->name);
    clock.Advance(0.2);
  };
  // Maps each object name to its window, so a test can close the window of whatever instance the
  // walk reached.
  std::map<std::string, int*> windowOf;
  for (int index = 0; index < kCount; ++index) {
    Create("Counter", "", &windows[index]);
    windowOf["Counter-" + std::to_string(index + 1)] = &windows[index];
  }
  // One round learns the table order; the next pass handles the first again and saves the second.
  for (int pass = 0; pass <= kCount; ++pass) Interop_Process();
  ASSERT_EQ(order.size(), static_cast<size_t>(kCount + 1));
  ASSERT_EQ(order[kCount], order[0]);
  // The saved position stands on the removed instance; only its object is released.
  Interop_RemoveInstancesActiveInRequester(windowOf[order[1]]);
  EXPECT_EQ(module.record().released, (std::vector<std::string>{order[1]}));
  // The walk moves on to order[2] instead of stopping at the removed entry.
  Interop_Process();
  EXPECT_EQ(order.back(), order[2]);
  // Closing the window of the instance the saved position stands on at the end of the table.
  for (int pass = 3; pass < kCount - 1; ++pass) Interop_Process();
  EXPECT_EQ(order.back(), order[kCount - 2]);
  // Removing that last entry must send the next pass back to the start.
  Interop_RemoveInstancesActiveInRequester(windowOf[order[kCount - 1]]);
  Interop_Process();
  // The walk wraps around to order[0].
  EXPECT_EQ(order.back(), order[0]);
  EXPECT_EQ(module.record().released.size(), 2u);
}

TEST(Interop, WindowClosedByAnInstancesOwnProcessCallback) {
  ScopedServices services;
  ScopedModule module;
  int window = 0;
  int otherWindow = 0;
  int closes = 0;
  // Only the five instances on window get this hook; the first call closes their window, taking
  // all five, including the one running.
  module.record().nextOnProcess = [&](TestObject*) {
    if (closes++ == 0) Interop_RemoveInstancesActiveInRequester(&window);
  };
  for (int index = 0; index < 5; ++index) Create("Counter", "", &window);
  // Disarmed so the other window's three instances never close anything.
  module.record().nextOnProcess = nullptr;
  for (int index = 0; index < 3; ++index) Create("Counter", "", &otherWindow);
  Interop_Process();
  // One hook call: none of the removed instances was processed after the removal.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(module.record().released.size(), 5u);
  EXPECT_EQ(Interop_InstancesActiveInRequester(&window), 0);
  // A second pass, so each survivor has been processed at least once.
  Interop_Process();
  for (const auto& [name, object] : module.record().live) EXPECT_GE(object->processCalls, 1) << name;
  EXPECT_EQ(module.record().live.size(), 3u);
}

TEST(Interop, ReleaseCallbackThatRemovesFurtherInstances) {
  ScopedServices services;
  ScopedModule module;
  int window = 0;
  int otherWindow = 0;
  // Closing one window closes the other from inside a Release callback.
  bool cascaded = false;
  // Only the first release cascades; the flag stops re-entry when the next releases run this hook.
  module.record().nextOnRelease = [&](TestObject*) {
    if (cascaded) return;
    cascaded = true;
    Interop_RemoveInstancesActiveInRequester(&otherWindow);
  };
  // Only these four carry the hook.
  for (int index = 0; index < 4; ++index) Create("Counter", "", &window);
  module.record().nextOnRelease = nullptr;
  for (int index = 0; index < 4; ++index) Create("Counter", "", &otherWindow);
  // The cascade removes the other window from inside a Release callback; all eight go in this one
  // call.
  Interop_RemoveInstancesActiveInRequester(&window);
  EXPECT_EQ(module.record().released.size(), 8u);
  EXPECT_TRUE(module.record().live.empty());
  // A pass afterwards runs over the emptied tables.
  Interop_Process();
}

TEST(Interop, InvokeThatClosesItsOwnWindowFinishesAfterReturning) {
  ScopedServices services;
  ScopedModule module;
  int window = 0;
  // Closes its own window in the middle of its invoke.
  module.record().nextOnInvoke = [&](TestObject* object) {
    Interop_RemoveInstancesActiveInRequester(&window);
    // The other instance is gone; this one is released only once its call is over.
    EXPECT_EQ(g_module->released.size(), 1u);
    // The invoking object is not released while its call runs.
    EXPECT_EQ(std::count(g_module->released.begin(), g_module->released.end(), object->name), 0);
    // The object is still valid to write to.
    object->lastMethod += " (window closed)";
  };
  std::string id = Create("Counter", "", &window);
  Create("Counter", "", &window);
  MemoryStream reply = nullptr;
  MemoryStream_Create(&reply);
  MemoryStream_SetAutoGrow(reply, true);
  // The call finishes; the add still runs after the hook and answers true.
  EXPECT_TRUE(Interop_DispatchInvokeJSON(id.c_str(), R"({"method": "add", "a": 1, "b": 1})", reply));
  MemoryStream_Release(&reply);
  // Once the dispatch returns, the deferred instance is released too.
  EXPECT_EQ(module.record().released.size(), 2u);
  EXPECT_FALSE(Interop_DispatchHasInstance(id.c_str()));
}

TEST(Interop, HostShutdownRemovesEveryInstance) {
  ScopedServices services;
  ScopedModule module;
  int window = 0;
  Create("Counter", "", &window);
  Create("Counter");
  Create("Unreleasable");
  LogCapture log;
  // The host's removal takes every instance and answers false here.
  EXPECT_FALSE(Interop_RemoveInstancesActiveInRequester(nullptr));
  // The unreleasable object stays in live; ScopedModule's destructor deletes it.
  EXPECT_EQ(module.record().released.size(), 2u);  // the third has no Release
  // Only the instance bound to a window is logged as forcibly removed.
  EXPECT_EQ(log.Count("forcibly removed"), 1);      // only the one bound to a window
  EXPECT_EQ(Interop_InstancesActiveInLibrary(module.module()), 0);
}

// ---- a loadable module library -------------------------------------------------------------------

bool LibraryMapped(const char* path) {
  // RTLD_NOLOAD returns a handle only if the library is already mapped, and never loads it; the
  // dlclose drops the reference this dlopen added.
  void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(Interop, LibraryLoadedTwiceUnloadsOnItsOwnThreadAfterTwoFreesAndItsInstances) {
  ScopedServices services;
  LogCapture log;
  const char* path = TARNWELL_INTEROP_TEST_MODULE;
  InteropModule first = Interop_LoadLibrary(path);
  ASSERT_NE(first, nullptr);
  // A second load of the same path returns the same module, and the load line appears once.
  EXPECT_EQ(Interop_LoadLibrary(path), first);
  EXPECT_EQ(log.Count("TestInteropModule load"), 1);
  // Opened with NOLOAD to reach the library's own counter without loading a second copy.
  void* peek = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(peek, nullptr);
  auto overrideCount = reinterpret_cast<int32_t (*)()>(dlsym(peek, "TestInteropModule_OverrideCount"));
  ASSERT_NE(overrideCount, nullptr);
  // The library counts the overrides it received: one table's worth.
  EXPECT_EQ(overrideCount(), kInteropHostOverrideCount);  // once: the second load opened nothing
  dlclose(peek);

  std::string id = Create("TestLibraryObject");
  ASSERT_EQ(id.size(), 32u);
  // Two frees for two loads, one by path and one by handle.
  EXPECT_TRUE(Interop_FreeLibraryByName(path));
  EXPECT_TRUE(Interop_FreeLibrary(first));
  // An unknown path frees nothing and answers false.
  EXPECT_FALSE(Interop_FreeLibraryByName("/no/such/library.so"));
  // Its instance keeps it loaded, however many passes run.
  for (int pass = 0; pass < 3; ++pass) Interop_Process();
  // Its live instance keeps the library mapped after both frees.
  EXPECT_TRUE(LibraryMapped(path));
  EXPECT_EQ(log.Count("TestInteropModule unload"), 0);
  EXPECT_EQ(Interop_InstancesActiveInLibrary(first), 1);

  // The last reference goes, so a pass frees the instance and the unload follows.
  EXPECT_TRUE(Interop_DispatchReleaseInstance(id.c_str()));
  // The unload runs on a thread of its own, so the test pumps until the library is no longer
  // mapped.
  EXPECT_TRUE(PumpUntil([&] { return !LibraryMapped(path); }));
  // The release and unload lines come through the host's Debug_Print, which the library kept.
  EXPECT_EQ(log.Count("TestInteropModule release"), 1);
  EXPECT_EQ(log.Count("TestInteropModule unload"), 1);
  // The module is gone, so nothing answers its class.
  EXPECT_EQ(Create("TestLibraryObject"), "");  // the module is gone
}

TEST(Interop, LibraryLackingAnExportIsRefusedAndUnloaded) {
  ScopedServices services;
  LogCapture log;
  const char* path = TARNWELL_INTEROP_TEST_MODULE_INCOMPLETE;
  // A library lacking an export is refused, and the log names Interop_Unload as missing.
  EXPECT_EQ(Interop_LoadLibrary(path), nullptr);
  EXPECT_EQ(log.Count("Failed to load interop: Interop_Unload not found."), 1);
  EXPECT_EQ(log.Count(std::string("Failed to load interop (") + path + ")"), 1);
  // It was refused before Interop_Load ran.
  EXPECT_EQ(log.Count("TestInteropModule load"), 0);
  // The refused library is unmapped again.
  EXPECT_FALSE(LibraryMapped(path));

  // A path that does not open is logged with that path.
  EXPECT_EQ(Interop_LoadLibrary("/no/such/interop.so"), nullptr);
  EXPECT_EQ(log.Count("Failed to load interop (/no/such/interop.so)"), 1);
}

// ---- misuse ---------------------------------------------------------------------------------------

void RunOnOtherThread(void (*body)()) {
  // Joins at once, so the body has finished (or the process has died) before the call returns.
  std::thread other(body);
  other.join();
}

TEST(InteropDeathTest, MainThreadOperationsAbortElsewhere) {
  ScopedServices services;
  // The parentheses are escaped because EXPECT_DEATH reads the text as a regular expression.
  const char* text = "Assertion failed \\(Thread_GetMainId\\(\\) == Thread_GetCurrentId\\(\\)\\) Function not on main thread";
  EXPECT_DEATH(RunOnOtherThread([] { Interop_Process(); }), text);
  EXPECT_DEATH(RunOnOtherThread([] { Interop_ProcessEvent(nullptr, nullptr); }), text);
  EXPECT_DEATH(RunOnOtherThread([] { Interop_Execute(nullptr, nullptr); }), text);
  EXPECT_DEATH(RunOnOtherThread([] {
                 char id[kInteropIdSize] = "";
                 Interop_DispatchCreateInstance("Counter", id, sizeof(id), nullptr, nullptr, nullptr);
               }),
               text);
  EXPECT_DEATH(RunOnOtherThread([] { Interop_DispatchReleaseInstance("x"); }), text);
}

TEST(InteropDeathTest, WrongHandlesAbort) {
  ScopedServices services;
  // An int where a module handle belongs; the expected message shows its value, 0x1234, read where
  // the class tag should be.
  int notAModule = 0x1234;
  EXPECT_DEATH(Interop_FreeLibrary(reinterpret_cast<InteropModule>(&notAModule)),
               "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0x645de094 but was 0x00001234\\)");
  // Null handles abort with "Pointer is NULL".
  EXPECT_DEATH(Interop_FreeLibrary(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Interop_GetCallbackId(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Interop_AddCallback("x", nullptr, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Interop_GetVerbose(nullptr), "Pointer is NULL");
  // With interop removed, asking for the execute-callback count aborts with "Pointer is NULL".
  Interop_Remove();
  EXPECT_DEATH(Interop_GetExecuteCallbackCount(), "Pointer is NULL");
  // Started again so the ScopedServices destructor can remove interop as usual.
  Interop_Init();
}

}  // namespace
