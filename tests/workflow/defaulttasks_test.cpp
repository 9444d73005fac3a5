// Tests of the built-in task table: the 73 types in order once the task library registers them,
// lookups through the engine's registry, script types beside them, and the clear failure of a
// type whose implementation is not there yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/tasktypelist.h"
#include "tests/core/interop-test-support.h"
#include "tests/engine/engine-test-support.h"
#include "workflow/defaulttasks.h"

namespace {

using enginetest::Drain;
using enginetest::SetArguments;
using enginetest::ToJson;
using interoptest::LogCapture;

// The 73 type names in the order of GlobalDefaultTaskInterfaces; the tests compare it with the
// table entry by entry and with the order in which the list reports removals.
const std::vector<std::string> kExpectedOrder = {
    "InteropLoad",      "InteropUnload",    "CertStoreLoad",     "Queue",          "Aggregate",
    "End",              "Error",            "Shutdown",          "Implode",        "Sleep",
    "Log",              "Notification",     "Status",            "StringContains", "StringCompare",
    "NumberCompare",    "VersionCompare",   "Singleton",         "Environment",    "EnvironmentGet",
    "EnvironmentSet",   "EnvironmentUnset", "Macro",             "PlistWrite",     "PlistRead",
    "FileCompare",      "FileCopy",         "FileMove",          "FileDelete",     "FileExists",
    "FileTruncate",     "FileHash",         "FileAuthenticate",  "DirectoryCreate", "DirectoryCopy",
    "DirectoryMove",    "DirectoryDelete",  "DirectoryExists",   "DirectoryList",  "DirectoryIsEmpty",
    "DirectoryIsWritable", "DiskSpaceCheck", "RepositoryCheck",  "RepositoryFileCheck", "RepositorySync",
    "RepositoryErase",  "Open",             "ProgramOpen",       "ProcessOpen",    "ProgramIsOpen",
    "ProcessIsOpen",    "ProgramClose",     "ProcessClose",      "ProcessList",    "Launch",
    "DMGMount",         "DMGUnmount",       "PKG",               "ShortcutCreate", "ShortcutDelete",
    "URLRedirect",      "URLRedirectMacro", "Unzip",             "Download",       "IniRead",
    "IniWrite",         "XMLRead",          "XMLWrite",          "JSONRead",       "JSONWrite",
    "Analytics",        "Progress",         "WorkflowRun",
};

// Collects the TypeName of each entry the list reports as removed, in the order the callbacks
// arrive, so a test can compare removal order with the table.
struct Removed {
  std::vector<std::string> names;
  // Plain function matching the list's remove callback; user is the Removed object passed with it
  // to TaskTypeList_SetRemoveCallback.
  static bool Record(void* user, const TaskInterface* record) {
    static_cast<Removed*>(user)->names.push_back(record->TypeName);
    return true;
  }
};

class DefaultTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is handed over before the list exists, so every test starts with the defaults
    // registered.
    ASSERT_TRUE(Workflow_RegisterDefaultTaskTypes());
    TaskTypeList_Create(&list_);
  }
  void TearDown() override {
    // The callback is cleared before the release because the Removed objects are test locals that
    // are already gone, and releasing the list could otherwise report removals into them.
    TaskTypeList_SetRemoveCallback(list_, nullptr, nullptr);
    TaskTypeList_Release(&list_);
    Drain();
  }

  interoptest::ScopedServices services_;
  void* list_ = nullptr;
};

TEST_F(DefaultTasksTest, TheRegistryFailsUntilTheTableIsHandedOver) {
  // Handing over a null table with count 0 leaves nothing to add, so AddDefaultTasks must fail
  // until the table is registered again.
  TaskTypeList_SetDefaultTaskInterfaces(nullptr, 0);
  EXPECT_FALSE(TaskTypeList_AddDefaultTasks(list_));
  ASSERT_TRUE(Workflow_RegisterDefaultTaskTypes());
  const TaskInterface* table = nullptr;
  int32_t count = 0;
  EXPECT_TRUE(TaskTypeList_GetDefaultTaskInterfaces(&table, &count));
  EXPECT_EQ(table, GlobalDefaultTaskInterfaces);
  EXPECT_EQ(count, 73);
  EXPECT_TRUE(TaskTypeList_AddDefaultTasks(list_));
}

TEST_F(DefaultTasksTest, SeventyThreeTypesInOrder) {
  ASSERT_EQ(kExpectedOrder.size(), 73u);
  for (size_t index = 0; index < kExpectedOrder.size(); ++index)
    EXPECT_EQ(GlobalDefaultTaskInterfaces[index].TypeName, kExpectedOrder[index]) << "position " << index;
  ASSERT_TRUE(TaskTypeList_AddDefaultTasks(list_));
  EXPECT_EQ(TaskTypeList_GetCount(list_), 73);
  Removed removed;
  TaskTypeList_SetRemoveCallback(list_, &removed, Removed::Record);
  // Reset empties the list and reports each removal, which exposes the order the list held them
  // in.
  TaskTypeList_Reset(list_);
  EXPECT_EQ(removed.names, kExpectedOrder) << "the list holds them in table order";
}

TEST_F(DefaultTasksTest, LookupsIgnoreCaseAndEveryDefaultIsBuiltIn) {
  TaskTypeList_AddDefaultTasks(list_);
  for (const std::string& name : kExpectedOrder) {
    SCOPED_TRACE(name);
    std::string lower = name;
    // The cast to unsigned char keeps tolower defined for bytes above 127; "FileCopy" becomes
    // "filecopy", which must still find the record named "FileCopy".
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const TaskInterface* record = nullptr;
    ASSERT_TRUE(TaskTypeList_Find(list_, lower.c_str(), &record));
    EXPECT_EQ(record->TypeName, name);
    EXPECT_FALSE(TaskTypeList_IsScriptTask(list_, name.c_str()));
  }
}

TEST_F(DefaultTasksTest, ScriptTypesLiveBesideTheDefaults) {
  TaskTypeList_AddDefaultTasks(list_);
  // The script record borrows Create and Release from the first default entry, so it has working
  // functions under a name the table does not use.
  const TaskInterface script = {.TypeName = "InstallDriver",
                                .Create = GlobalDefaultTaskInterfaces[0].Create,
                                .AddRef = nullptr,
                                .Release = GlobalDefaultTaskInterfaces[0].Release};
  TaskTypeList_Add(list_, true, &script);
  // The lookup is lowercase while the record says "InstallDriver", so the script check ignores
  // case as well.
  EXPECT_TRUE(TaskTypeList_IsScriptTask(list_, "installdriver"));
  Removed removed;
  TaskTypeList_SetRemoveCallback(list_, &removed, Removed::Record);
  // Only the 73 defaults go, from the last table entry back to the first; the script type stays,
  // leaving a count of 1.
  ASSERT_TRUE(TaskTypeList_RemoveDefaultTasks(list_));
  EXPECT_EQ(removed.names.size(), 73u) << "the callback runs once per removed entry";
  EXPECT_EQ(removed.names.front(), "WorkflowRun") << "reverse table order";
  EXPECT_EQ(TaskTypeList_GetCount(list_), 1);
  const TaskInterface* record = nullptr;
  EXPECT_TRUE(TaskTypeList_Find(list_, "InstallDriver", &record));
  EXPECT_FALSE(TaskTypeList_Find(list_, "FileCopy", &record));
}

struct UnavailableCase {
  const char* type;
  const char* arguments;
};

// All three cases expect the same failure, so neither form of ignoreError turns the missing
// implementation into a successful result.
constexpr UnavailableCase kUnavailableCases[] = {
    {"FileCopy", R"({})"},
    {"DMGMount", R"({"ignoreError": true})"},
    {"ShortcutCreate", R"({"ignoreError": ["Task_Error_TypeNotAvailable"]})"},
};

TEST_F(DefaultTasksTest, AnUnimplementedTypeFailsItsTaskClearly) {
  TaskTypeList_AddDefaultTasks(list_);
  for (const UnavailableCase& c : kUnavailableCases) {
    SCOPED_TRACE(c.type);
    void* task = nullptr;
    Task_Create(&task);
    Task_SetName(task, "step");
    SetArguments(task, c.arguments);
    const TaskInterface* record = nullptr;
    ASSERT_TRUE(TaskTypeList_Find(list_, c.type, &record));
    ASSERT_TRUE(Task_SetInterface(task, record));
    // The capture starts before Start so the lines written while the queued Start is handled are
    // counted.
    LogCapture log;
    Task_Start(task);
    EXPECT_FALSE(Task_IsCompleted(task)) << "the type works from the queued Start";
    Drain();
    EXPECT_TRUE(Task_IsCompleted(task));
    EXPECT_EQ(log.Count(std::string("Task type not available yet (") + c.type + ")"), 1);
    EXPECT_EQ(log.Count("Error - Task_Error_TypeNotAvailable"), 1);
    void* result = nullptr;
    Task_GetCompleteDictionaryHandle(task, &result);
    bool successful = true;
    Dictionary_GetBooleanByKey(result, "successful", &successful);
    EXPECT_FALSE(successful) << ToJson(result);
    Task_Release(&task);
  }
}

TEST_F(DefaultTasksTest, TheTypeObjectStopsObservingWithItsTask) {
  TaskTypeList_AddDefaultTasks(list_);
  const TaskInterface* record = nullptr;
  TaskTypeList_Find(list_, "Sleep", &record);
  void* task = nullptr;
  Task_Create(&task);
  Task_SetInterface(task, record);
  void* object = nullptr;
  EXPECT_TRUE(Task_GetInterfaceHandle(task, &object));
  // The task's instance id is taken while the task lives, so after the release and drain the test
  // can check that nothing resolves it any more.
  std::string id = enginetest::InstanceIdOf(task);
  Task_Start(task);
  Task_Release(&task);  // before the queued Start arrives
  Drain();              // the Start for the dead task reaches no type object
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

}  // namespace
