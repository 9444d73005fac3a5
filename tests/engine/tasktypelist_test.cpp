// Tests of the task-type registry: lookups without regard to case, the 39-character name cut,
// equal and differing records, script flags, removals and the remove callback, and the default
// table slot that the task library fills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "engine/tasktypelist.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"

namespace {

using interoptest::LogCapture;

// Stub functions whose addresses tell records apart. Two records with the same name differ only in
// which Create they carry.
bool CreateA(void**, void*) { return true; }
bool CreateB(void**, void*) { return true; }
int32_t ReleaseA(void**) { return 0; }

constexpr TaskInterface kFileCopy = {.TypeName = "FileCopy", .Create = CreateA, .AddRef = nullptr, .Release = ReleaseA};
// Same name as kFileCopy but a different Create, so it is not equal to kFileCopy and gets its own
// entry.
constexpr TaskInterface kFileCopyOther = {
    .TypeName = "FileCopy", .Create = CreateB, .AddRef = nullptr, .Release = ReleaseA};
constexpr TaskInterface kSleep = {.TypeName = "Sleep", .Create = CreateA, .AddRef = nullptr, .Release = ReleaseA};
constexpr TaskInterface kLog = {.TypeName = "Log", .Create = CreateB, .AddRef = nullptr, .Release = ReleaseA};
// Table order is Sleep, Log, FileCopy. The default tests check both this order and its reverse.
constexpr TaskInterface kTestDefaults[] = {kSleep, kLog, kFileCopy};

// The names of the list's entries in order, found through what each name finds.
std::string Names(void* list, const std::vector<const char*>& candidates) {
  std::string names;
  for (const char* name : candidates) {
    const TaskInterface* record = nullptr;
    // Candidates that are not found are left out. The string follows candidate order and prints
    // each record's stored name, not the spelling that was looked up.
    if (TaskTypeList_Find(list, name, &record)) names += (names.empty() ? "" : " ") + std::string(record->TypeName);
  }
  return names;
}

class TaskTypeListTest : public ::testing::Test {
 protected:
  // Saves the default table in place now, so TearDown can restore it after a test replaces it.
  void SetUp() override {
    TestCore_Init();
    TaskTypeList_GetDefaultTaskInterfaces(&savedTable_, &savedCount_);
    ASSERT_TRUE(TaskTypeList_Create(&list_));
  }
  // The list is released before the table is restored, which happens whatever the test did.
  void TearDown() override {
    TaskTypeList_Release(&list_);
    TaskTypeList_SetDefaultTaskInterfaces(savedTable_, savedCount_);
  }

  void* list_ = nullptr;
  const TaskInterface* savedTable_ = nullptr;
  int32_t savedCount_ = 0;
};

// Add copies both the record and its name, so changing the caller's buffer afterwards does not
// affect lookups. Find hands out the entry's own record, not the caller's.
TEST_F(TaskTypeListTest, FindIgnoresCaseAndHandsOutTheEntrysCopy) {
  TaskInterface onStack = kFileCopy;
  char name[] = "FileCopy";
  onStack.TypeName = name;
  EXPECT_TRUE(TaskTypeList_Add(list_, false, &onStack));
  name[0] = 'X';  // the registry kept its own copy
  for (const char* lookup : {"FileCopy", "filecopy", "FILECOPY", "fILEcOPY"}) {
    SCOPED_TRACE(lookup);
    const TaskInterface* record = nullptr;
    ASSERT_TRUE(TaskTypeList_Find(list_, lookup, &record));
    EXPECT_STREQ(record->TypeName, "FileCopy");
    EXPECT_NE(record, &onStack);
    EXPECT_EQ(record->Create, CreateA);
    EXPECT_EQ(record->Release, ReleaseA);
  }
  // record starts non-null to show that a failed Find resets it to null. A prefix of a stored name
  // does not match.
  const TaskInterface* record = &kSleep;
  EXPECT_FALSE(TaskTypeList_Find(list_, "FileCop", &record));
  EXPECT_EQ(record, nullptr);
}

// A stored name keeps only its first 39 characters. A second Add and a Remove with the same long
// record both match the cut entry.
TEST_F(TaskTypeListTest, NamesAreCutTo39Characters) {
  const std::string longName = "ThisTypeNameIsMuchLongerThanThirtyNineCharacters";
  const std::string cut = longName.substr(0, 39);
  TaskInterface record = kFileCopy;
  record.TypeName = longName.c_str();
  TaskTypeList_Add(list_, false, &record);
  const TaskInterface* found = nullptr;
  EXPECT_FALSE(TaskTypeList_Find(list_, longName.c_str(), &found)) << "the full name was not kept";
  ASSERT_TRUE(TaskTypeList_Find(list_, cut.c_str(), &found));
  EXPECT_EQ(std::string(found->TypeName), cut);
  TaskTypeList_Add(list_, false, &record);
  EXPECT_EQ(TaskTypeList_GetCount(list_), 1) << "the same long record is equal to its cut entry";
  EXPECT_TRUE(TaskTypeList_Remove(list_, &record));
  EXPECT_EQ(TaskTypeList_GetCount(list_), 0);

  std::string exactly39(39, 'x');
  record.TypeName = exactly39.c_str();
  TaskTypeList_Add(list_, false, &record);
  // A name of exactly 39 characters is kept whole and found by its full length.
  EXPECT_TRUE(TaskTypeList_Find(list_, exactly39.c_str(), &found));
}

// An equal record, even one whose name differs only in case, is added once. A record with other
// functions under the same name becomes a second entry. Find and IsScriptTask answer from the
// first entry, and removing by name takes that first entry, which exposes the second.
TEST_F(TaskTypeListTest, EqualRecordsOnceAndTheFirstOfANameWins) {
  TaskTypeList_Add(list_, false, &kFileCopy);
  TaskTypeList_Add(list_, false, &kFileCopy);
  EXPECT_EQ(TaskTypeList_GetCount(list_), 1);
  TaskInterface otherCase = kFileCopy;
  otherCase.TypeName = "FILECOPY";
  TaskTypeList_Add(list_, false, &otherCase);
  EXPECT_EQ(TaskTypeList_GetCount(list_), 1) << "names compare without case in equality too";
  TaskTypeList_Add(list_, true, &kFileCopyOther);
  EXPECT_EQ(TaskTypeList_GetCount(list_), 2);
  const TaskInterface* found = nullptr;
  TaskTypeList_Find(list_, "FileCopy", &found);
  EXPECT_EQ(found->Create, CreateA);
  EXPECT_FALSE(TaskTypeList_IsScriptTask(list_, "FileCopy")) << "the first entry's flag";
  EXPECT_TRUE(TaskTypeList_RemoveByName(list_, "filecopy"));
  TaskTypeList_Find(list_, "FileCopy", &found);
  EXPECT_EQ(found->Create, CreateB);
  EXPECT_TRUE(TaskTypeList_IsScriptTask(list_, "FileCopy"));
}

// IsScriptTask is false only for a registered non-script name, matched without case. An unknown
// name counts as a script task.
TEST_F(TaskTypeListTest, ScriptFlags) {
  TaskTypeList_Add(list_, false, &kSleep);
  TaskInterface script = kLog;
  script.TypeName = "MyScriptTask";
  TaskTypeList_Add(list_, true, &script);
  EXPECT_TRUE(TaskTypeList_IsScriptTask(list_, "NotRegistered"));
  EXPECT_FALSE(TaskTypeList_IsScriptTask(list_, "sleep"));
  EXPECT_TRUE(TaskTypeList_IsScriptTask(list_, "myscripttask"));
}

// Remove needs a fully equal record: the same name with other functions does not match. A second
// removal finds nothing.
TEST_F(TaskTypeListTest, RemovalsAnswerFalseWithoutAnEntry) {
  TaskTypeList_Add(list_, false, &kFileCopy);
  EXPECT_FALSE(TaskTypeList_Remove(list_, &kFileCopyOther)) << "same name, other functions";
  EXPECT_FALSE(TaskTypeList_RemoveByName(list_, "Sleep"));
  EXPECT_TRUE(TaskTypeList_Remove(list_, &kFileCopy));
  EXPECT_FALSE(TaskTypeList_Remove(list_, &kFileCopy));
}

// The callback records each removed name and whether Find still returns that exact entry during
// the call. stillFound is ANDed, so one miss keeps it false.
struct RemoveLog {
  void* list = nullptr;
  std::vector<std::string> removed;
  bool stillFound = true;
  static bool OnRemove(void* user, const TaskInterface* record) {
    auto* log = static_cast<RemoveLog*>(user);
    log->removed.push_back(record->TypeName);
    const TaskInterface* found = nullptr;
    log->stillFound = log->stillFound && TaskTypeList_Find(log->list, record->TypeName, &found) && found == record;
    return true;
  }
};

// After "Log" is removed, the list is Sleep, FileCopy, and the re-added Log goes to the end. Reset
// then removes from the head in that order.
TEST_F(TaskTypeListTest, RemoveCallbackOnceBeforeTheEntryGoes) {
  RemoveLog log;
  log.list = list_;
  TaskTypeList_SetRemoveCallback(list_, &log, RemoveLog::OnRemove);
  for (const TaskInterface& record : kTestDefaults) TaskTypeList_Add(list_, false, &record);
  TaskTypeList_RemoveByName(list_, "Log");
  EXPECT_EQ(log.removed, std::vector<std::string>({"Log"}));
  EXPECT_TRUE(log.stillFound) << "the callback sees the entry while it exists";
  TaskTypeList_Add(list_, false, &kLog);
  TaskTypeList_Reset(list_);
  EXPECT_EQ(log.removed, std::vector<std::string>({"Log", "Sleep", "FileCopy", "Log"})) << "head first";
  EXPECT_TRUE(log.stillFound);
  EXPECT_EQ(TaskTypeList_GetCount(list_), 0);
  // log lives only inside the test body and TearDown releases the list after it is gone, so the
  // callback is cleared here first.
  TaskTypeList_SetRemoveCallback(list_, nullptr, nullptr);
}

// Uses its own list so that Release itself, with the callback set, can be observed. Entries come
// out in the order they were added.
TEST_F(TaskTypeListTest, ReleaseRemovesEveryEntryThroughTheCallback) {
  RemoveLog log;
  void* list = nullptr;
  TaskTypeList_Create(&list);
  log.list = list;
  TaskTypeList_SetRemoveCallback(list, &log, RemoveLog::OnRemove);
  TaskTypeList_Add(list, false, &kSleep);
  TaskTypeList_Add(list, false, &kLog);
  TaskTypeList_Release(&list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(log.removed, std::vector<std::string>({"Sleep", "Log"}));
}

// With no table handed over, both default calls return false, each logs the message once, and
// nothing is added.
TEST_F(TaskTypeListTest, DefaultsFailClosedUntilTheTableIsHandedOver) {
  TaskTypeList_SetDefaultTaskInterfaces(nullptr, 0);
  LogCapture log;
  EXPECT_FALSE(TaskTypeList_AddDefaultTasks(list_));
  EXPECT_FALSE(TaskTypeList_RemoveDefaultTasks(list_));
  EXPECT_EQ(log.Count("Default task types are not available"), 2);
  EXPECT_EQ(TaskTypeList_GetCount(list_), 0);
}

// Defaults are appended after the existing entry, in table order, as non-script entries.
// RemoveDefaultTasks goes in reverse table order and matches whole records. That leaves Before,
// Between and the other FileCopy entry: 6 entries minus 3 is 3.
TEST_F(TaskTypeListTest, DefaultsInTableOrderAndRemovedByRecord) {
  TaskTypeList_SetDefaultTaskInterfaces(kTestDefaults, 3);
  TaskInterface before = kFileCopyOther;
  before.TypeName = "Before";
  TaskTypeList_Add(list_, true, &before);
  ASSERT_TRUE(TaskTypeList_AddDefaultTasks(list_));
  EXPECT_EQ(TaskTypeList_GetCount(list_), 4);
  EXPECT_EQ(Names(list_, {"Before", "Sleep", "Log", "FileCopy"}), "Before Sleep Log FileCopy");
  EXPECT_FALSE(TaskTypeList_IsScriptTask(list_, "Sleep"));
  TaskInterface script = kFileCopyOther;
  script.TypeName = "Between";
  TaskTypeList_Add(list_, true, &script);
  TaskTypeList_Add(list_, true, &kFileCopyOther);  // same name as a default, other functions

  RemoveLog log;
  log.list = list_;
  TaskTypeList_SetRemoveCallback(list_, &log, RemoveLog::OnRemove);
  ASSERT_TRUE(TaskTypeList_RemoveDefaultTasks(list_));
  EXPECT_EQ(log.removed, std::vector<std::string>({"FileCopy", "Log", "Sleep"})) << "reverse table order";
  EXPECT_EQ(TaskTypeList_GetCount(list_), 3);
  const TaskInterface* found = nullptr;
  ASSERT_TRUE(TaskTypeList_Find(list_, "FileCopy", &found));
  EXPECT_EQ(found->Create, CreateB) << "the script entry of the same name stays";
  EXPECT_TRUE(TaskTypeList_Find(list_, "Between", &found));
  EXPECT_TRUE(TaskTypeList_Find(list_, "Before", &found));
  // Cleared before the local log goes out of scope, because TearDown's release would otherwise
  // call into it.
  TaskTypeList_SetRemoveCallback(list_, nullptr, nullptr);
}

// A null list, a dictionary passed as a list, a null record, a record with no TypeName, and null
// names each abort in their own child process.
TEST(TaskTypeListDeathTest, MisuseAborts) {
  TestCore_Init();
  void* list = nullptr;
  TaskTypeList_Create(&list);
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  const TaskInterface* found = nullptr;
  TaskInterface unnamed = kSleep;
  unnamed.TypeName = nullptr;
  EXPECT_DEATH(TaskTypeList_Add(nullptr, false, &kSleep), "Pointer is NULL");
  EXPECT_DEATH(TaskTypeList_Add(dictionary, false, &kSleep), "Class mismatch pointer");
  EXPECT_DEATH(TaskTypeList_Add(list, false, nullptr), "Pointer is NULL");
  EXPECT_DEATH(TaskTypeList_Add(list, false, &unnamed), "Pointer is NULL");
  EXPECT_DEATH(TaskTypeList_Find(list, nullptr, &found), "Pointer is NULL");
  EXPECT_DEATH(TaskTypeList_RemoveByName(list, nullptr), "Pointer is NULL");
  EXPECT_DEATH(TaskTypeList_Remove(list, nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
  TaskTypeList_Release(&list);
}

}  // namespace
