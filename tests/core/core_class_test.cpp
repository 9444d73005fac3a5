// Tests of the class base: tags and handle checks, reference counts, the instance-id registry,
// the per-object log record and the callback slots.
#include "core/core-class.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/linux/signal.h"
#include "tests/core/test-support.h"

namespace {

// Two distinct tags: Counted records carry the first, and bare headers carry the second to force
// mismatch aborts, whose text prints each tag as eight lowercase hex digits.
constexpr ClassTag kCountedTag = 0x5A17C0DE;
constexpr ClassTag kOtherTag = 0x0BADF00D;

// Counts delete-callback runs across threads; SetUp zeroes it before each fixture test.
std::atomic<int32_t> g_countedDeletes{0};

// ClassHeader comes first, and the id tests show the instance id sits at the very start of the
// record, so a Counted pointer is also the address of its id text. print holds the per-object log
// state, name is a std::string so a skipped destructor would leak, and tracked records whether
// creation registered the id.
struct Counted {
  ClassHeader header;
  ClassPrint print;
  std::string name;
  bool tracked;
};

// The abort-location test expects this value in the abort text, so it must keep naming the line of
// Counted_Self just below.
constexpr int32_t kCountedSelfLine = __LINE__ + 1;
// Checks the tag and returns the handle as Counted, aborting on null or on a different tag with
// this file and line.
Counted* Counted_Self(void* handle) { return Class_CheckTagAs<Counted>(handle, kCountedTag, __FILE__, __LINE__); }

// The delete callback untracks the id only when creation tracked it, destroys the record, clears
// the caller's handle and counts the delete.
bool Counted_Delete(void** handle) {
  Counted* self = Counted_Self(*handle);
  if (self->tracked) Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  ++g_countedDeletes;
  return true;
}

Counted* Counted_Create(uint32_t flags = kClassCreateTracked) {
  Counted* self = Class_Create(Counted, kCountedTag, Counted_Delete, flags);
  // tracked is true only when every bit of kClassCreateTracked is set in flags.
  self->tracked = (flags & kClassCreateTracked) == kClassCreateTracked;
  self->name = "a name long enough to live on the heap, so a missed destructor leaks";
  return self;
}

CLASS_PRINT_DECLARE_FAMILY(Counted);
// The Counted_ log and verbose calls used below act on the print field, reach it through
// Counted_Self, and start each line with "Counted".
CLASS_PRINT_DEFINE_FAMILY(Counted, Counted_Self, print, "Counted");

// An instance id in text form is exactly 32 lowercase hex digits.
bool IsInstanceIdText(const char* id) {
  if (std::strlen(id) != 32) return false;
  for (const char* cursor = id; *cursor != 0; ++cursor)
    if (!((*cursor >= '0' && *cursor <= '9') || (*cursor >= 'a' && *cursor <= 'f'))) return false;
  return true;
}

class ClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    g_countedDeletes = 0;
  }
};

// ---------------------------------------------------------------------------------------------
// Reference counts

TEST_F(ClassTest, AddRefOfNullReturnsNull) { EXPECT_EQ(Class_AddRef(static_cast<void*>(nullptr)), nullptr); }

// Create starts at one reference and AddRef returns the same pointer with one more. Release
// returns the count left and nulls the handle each time, and the delete callback runs only when
// the count reaches 0.
TEST_F(ClassTest, LastReleaseDeletesOnceAndEveryReleaseClearsTheHandle) {
  Counted* object = Counted_Create();
  EXPECT_EQ(object->header.RefCount, 1);
  Counted* second = Class_AddRef(object);
  EXPECT_EQ(second, object);
  EXPECT_EQ(object->header.RefCount, 2);

  EXPECT_EQ(Class_Release(&second), 1);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(g_countedDeletes, 0);

  EXPECT_EQ(Class_Release(&object), 0);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(g_countedDeletes, 1);
}

// Eight threads each run 1000 AddRef and Release pairs; the creator's reference keeps the count at
// 1 or more, so no pair may delete, and only the final Release does.
TEST_F(ClassTest, CountsFromManyThreadsEndInOneDelete) {
  Counted* object = Counted_Create();
  std::vector<std::thread> threads;
  for (int index = 0; index < 8; ++index) {
    threads.emplace_back([object] {
      for (int round = 0; round < 1000; ++round) {
        Counted* reference = Class_AddRef(object);
        Class_Release(&reference);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(g_countedDeletes, 0);
  EXPECT_EQ(Class_Release(&object), 0);
  EXPECT_EQ(g_countedDeletes, 1);
}

TEST_F(ClassTest, DeleteCallbackCanBeReadAndReplaced) {
  Counted* object = Counted_Create();
  ClassDeleteFunction function = nullptr;
  EXPECT_TRUE(Class_GetDeleteCallback(object, &function));
  EXPECT_EQ(function, &Counted_Delete);
  static std::atomic<int32_t> replacedCalls{0};
  replacedCalls = 0;
  // The lambda is captureless so it converts to ClassDeleteFunction, which is why its counter is
  // static; it forwards to Counted_Delete so the record is still destroyed.
  EXPECT_TRUE(Class_SetDeleteCallback(object, [](void** handle) {
    ++replacedCalls;
    return Counted_Delete(handle);
  }));
  Class_Release(&object);
  EXPECT_EQ(replacedCalls, 1);
  EXPECT_EQ(g_countedDeletes, 1);
}

TEST_F(ClassTest, PlainRecordHasNoIdAndIsNotTracked) {
  // kClassCreatePlain leaves the id empty and registers nothing, so Counted_Delete must skip
  // untracking; the tag and delete callback are still set.
  Counted* object = Counted_Create(kClassCreatePlain);
  EXPECT_EQ(object->header.InstanceId[0], 0);
  EXPECT_EQ(object->header.Tag, kCountedTag);
  EXPECT_EQ(object->header.Delete, &Counted_Delete);
  Class_Release(&object);
  EXPECT_EQ(g_countedDeletes, 1);
}

// ---------------------------------------------------------------------------------------------
// Abort texts

TEST(ClassDeathTest, NullHandleAborts) {
  // Plain TEST suites do not use the fixture, so each calls TestCore_Init itself.
  TestCore_Init();
  EXPECT_DEATH(Counted_Self(nullptr), "Pointer is NULL");
  // Release aborts on a null handle pointer instead of returning a count.
  EXPECT_DEATH(Class_Release(static_cast<void**>(nullptr)), "Pointer is NULL");
}

TEST(ClassDeathTest, NullDeleteCallbackOutAborts) {
  TestCore_Init();
  Counted* object = Counted_Create();
  EXPECT_DEATH(Class_GetDeleteCallback(object, nullptr), "Pointer is NULL");
  Class_Release(&object);
}

TEST(ClassDeathTest, WrongTagAbortsWithBothTags) {
  TestCore_Init();
  ClassHeader other{};
  other.Tag = kOtherTag;
  // A bare ClassHeader with the other tag makes Counted_Self abort and name both tags.
  EXPECT_DEATH(Counted_Self(&other), "Class mismatch pointer \\(0x.*: expected 0x5a17c0de but was 0x0badf00d\\)");
  uint32_t bare[2] = {kOtherTag, 0};
  EXPECT_DEATH(Class_CheckBareTag(bare, kCountedTag, __FILE__, __LINE__),
               "Class mismatch pointer \\(0x.*: expected 0x5a17c0de but was 0x0badf00d\\)");
  // Class_CheckBareTag reads the first 32-bit word behind any pointer as the tag and returns the
  // pointer unchanged when it matches.
  EXPECT_EQ(Class_CheckBareTag(bare, kOtherTag, __FILE__, __LINE__), bare);
}

// An abort hook that prints the file and line the abort was raised from, so the death test can
// match the location.
void PrintAbortLocation(const char* file, int32_t line, const char* text) {
  std::fprintf(stderr, "%s:%d %s\n", file, line, text);
  std::fflush(stderr);
}

TEST(ClassDeathTest, AbortsReportTheModulesOwnLine) {
  TestCore_Init();
  ClassHeader other{};
  other.Tag = kOtherTag;
  std::string where = "core_class_test.cpp:" + std::to_string(kCountedSelfLine) + " ";
  // The hook is installed inside the child, and both the tag mismatch and the null check report
  // Counted_Self's own line in this file rather than a line in the class code.
  EXPECT_DEATH(
      {
        Debug_AbortOverride(PrintAbortLocation);
        Counted_Self(&other);
      },
      where + ".*Class mismatch pointer");
  EXPECT_DEATH(
      {
        Debug_AbortOverride(PrintAbortLocation);
        Counted_Self(nullptr);
      },
      where + ".*Pointer is NULL");
}

TEST(ClassDeathTest, AddRefAfterTheLastReleaseAborts) {
  TestCore_Init();
  ClassHeader dying{};
  std::strcpy(dying.InstanceId, "0123456789abcdef0123456789abcdef");
  dying.Tag = kCountedTag;
  dying.RefCount = 0;
  // AddRef increments first and aborts when the new count is not above 1, so a record already at 0
  // cannot gain a reference; the message ends with the id in brackets.
  EXPECT_DEATH(Class_AddRef(static_cast<void*>(&dying)),
               "Assertion failed \\(Platform_Increment\\(&self->RefCount\\) > 1\\) AddRef\\(\\) while the object is "
               "being destroyed \\[0123456789abcdef0123456789abcdef\\]");
}

TEST(ClassDeathTest, LastReleaseWithoutDeleteFunctionAborts) {
  TestCore_Init();
  ClassHeader orphan{};
  std::strcpy(orphan.InstanceId, "feedface");
  orphan.RefCount = 1;
  void* handle = &orphan;
  // A last Release with no delete callback aborts and prints the record's id, which here is short
  // and not one made by Create.
  EXPECT_DEATH(Class_Release(&handle),
               "Assertion failed \\(self->Delete != nullptr\\) Class delete function pointer is null \\[feedface\\]");
}

TEST(ClassDeathTest, SecondInitAborts) {
  TestCore_Init();
  // TestCore_Init has already set up the registry, so a second Class_Init aborts.
  EXPECT_DEATH(Class_Init(), "Assertion failed \\(g_tracker == nullptr\\) self already initialized");
}

TEST(ClassDeathTest, UntrackingAnUnknownIdAborts) {
  TestCore_Init();
  ClassHeader never{};
  std::strcpy(never.InstanceId, "00000000000000000000000000000000");
  // Untracking an id that was never registered aborts rather than being ignored.
  EXPECT_DEATH(Class_UntrackInstance(&never), "Unable to remove instance from class instance hash table");
}

// ---------------------------------------------------------------------------------------------
// Instance ids and the registry

TEST_F(ClassTest, IdIsFoundUntilTheObjectIsDeleted) {
  // A tracked object is found by its id until its delete untracks it. Converting to an id returns
  // the object's own address, since the id text starts the record, and a null id finds nothing.
  Counted* object = Counted_Create();
  std::string id = object->header.InstanceId;
  EXPECT_TRUE(IsInstanceIdText(id.c_str())) << id;
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), object);
  EXPECT_EQ(Class_ConvertToInstanceId(object), reinterpret_cast<const char*>(object));
  EXPECT_STREQ(Class_ConvertToInstanceId(object), id.c_str());
  Class_Release(&object);
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
  EXPECT_EQ(Class_ConvertFromInstanceId(nullptr), nullptr);
}

TEST_F(ClassTest, IdsDifferBetweenObjects) {
  Counted* first = Counted_Create();
  Counted* second = Counted_Create();
  EXPECT_STRNE(first->header.InstanceId, second->header.InstanceId);
  Class_Release(&first);
  Class_Release(&second);
  EXPECT_EQ(g_countedDeletes, 2);
}

// Tracking a second object under an existing id replaces the entry rather than failing.
TEST_F(ClassTest, TrackingTheSameIdAgainReplacesTheEntry) {
  Counted* first = Counted_Create();
  Counted* second = Counted_Create();
  std::string firstId = first->header.InstanceId;
  std::string secondId = second->header.InstanceId;

  std::strcpy(second->header.InstanceId, firstId.c_str());
  EXPECT_TRUE(Class_TrackInstance(second));
  EXPECT_EQ(Class_ConvertFromInstanceId(firstId.c_str()), second);

  // Give the second object its own id back so each delete finds its entry.
  std::strcpy(second->header.InstanceId, secondId.c_str());
  // Releasing first untracks firstId, removing the entry that now maps to second; secondId,
  // tracked when second was created, still finds it.
  Class_Release(&first);
  EXPECT_EQ(Class_ConvertFromInstanceId(firstId.c_str()), nullptr);
  EXPECT_EQ(Class_ConvertFromInstanceId(secondId.c_str()), second);
  Class_Release(&second);
}

// 16 objects are looked up by four threads while each thread creates and deletes its own object
// 200 times, so the registry changes under the lookups; any wrong answer counts as a miss. All 16
// + 4 × 200 objects must be deleted in the end.
TEST_F(ClassTest, LookupsFromManyThreadsSeeTrackedObjects) {
  std::vector<Counted*> objects;
  for (int index = 0; index < 16; ++index) objects.push_back(Counted_Create());
  std::atomic<int32_t> misses{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < 4; ++index) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        Counted* scratch = Counted_Create();
        for (Counted* object : objects)
          if (Class_ConvertFromInstanceId(object->header.InstanceId) != object) ++misses;
        Class_Release(&scratch);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(misses, 0);
  for (Counted*& object : objects) Class_Release(&object);
  EXPECT_EQ(g_countedDeletes, 16 + 4 * 200);
}

// Counted by the track override; a global because the override is a captureless lambda.
std::atomic<int32_t> g_overrideTracks{0};

// The overrides replace id lookup, id text, tracking and untracking. While they are set, Create
// calls the track override once and Counted_Delete's untrack goes to the override that returns
// true. Null restores each default, after which the registry finds a new object by id and nothing
// for an unknown one, and the track count stays 1.
TEST_F(ClassTest, OverridesReplaceAndNullRestoresTheDefaults) {
  static Counted* s_answer = nullptr;
  EXPECT_TRUE(Class_ConvertFromInstanceIdOverride([](const char*) -> void* { return s_answer; }));
  EXPECT_TRUE(Class_ConvertToInstanceIdOverride([](void*) -> const char* { return "host-id"; }));
  EXPECT_TRUE(Class_TrackInstanceOverride([](void*) {
    ++g_overrideTracks;
    return true;
  }));
  EXPECT_TRUE(Class_UntrackInstanceOverride([](void*) { return true; }));

  g_overrideTracks = 0;
  Counted* object = Counted_Create();
  // The lookup override reads s_answer only when called, so setting it after Create is enough.
  s_answer = object;
  EXPECT_EQ(g_overrideTracks, 1);
  EXPECT_EQ(Class_ConvertFromInstanceId("anything"), object);
  EXPECT_STREQ(Class_ConvertToInstanceId(object), "host-id");
  Class_Release(&object);

  Class_ConvertFromInstanceIdOverride(nullptr);
  Class_ConvertToInstanceIdOverride(nullptr);
  Class_TrackInstanceOverride(nullptr);
  Class_UntrackInstanceOverride(nullptr);
  Counted* plain = Counted_Create();
  EXPECT_EQ(Class_ConvertFromInstanceId(plain->header.InstanceId), plain);
  EXPECT_EQ(Class_ConvertFromInstanceId("anything"), nullptr);
  Class_Release(&plain);
  EXPECT_EQ(g_overrideTracks, 1);
}

// ---------------------------------------------------------------------------------------------
// The log record

struct CapturedLines {
  // Each formatted line the capture callback received, in order.
  std::vector<std::string> lines;
};

// A log callback that formats each line into 1024 bytes, cutting longer ones, and appends it to
// the CapturedLines passed as user.
bool CaptureLine(void* user, const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  static_cast<CapturedLines*>(user)->lines.emplace_back(line);
  return true;
}

// One text logged at an indent level, with the pieces expected after the line prefix.
struct LogCase {
  const char* label;
  const char* text;
  int32_t indent;
  std::vector<std::string> pieces;
};

// Every line starts with the class name, the first 8 characters of the id and " - ". A run of \r
// and \n is one break, empty pieces are dropped, an empty text still gives one empty line, and
// each indent level adds four spaces.
TEST_F(ClassTest, LogSplitsLinesAndIndents) {
  const LogCase cases[] = {
      {"breaks in runs count once", "a\r\n\r\nb\n", 0, {"a", "b"}},
      {"empty text is one empty line", "", 0, {""}},
      {"indent 2 is eight spaces", "x", 2, {"        x"}},
      {"remainder after the last break", "\nfirst\rsecond", 1, {"    first", "    second"}},
      {"only breaks give nothing", "\r\n\n", 0, {}},
  };
  Counted* object = Counted_Create();
  std::string prefix = std::string("Counted.") + std::string(object->header.InstanceId, 8) + " - ";
  CapturedLines captured;
  EXPECT_TRUE(Counted_SetLogCallback(object, &captured, CaptureLine));
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.label);
    captured.lines.clear();
    EXPECT_TRUE(Counted_LogTabbed(object, c.indent, "%s", c.text));
    std::vector<std::string> expected;
    for (const std::string& piece : c.pieces) expected.push_back(prefix + piece);
    EXPECT_EQ(captured.lines, expected);
  }
  Class_Release(&object);
}

// An identifier adds ".sub" after the id and null removes it again.
TEST_F(ClassTest, LogShowsIdentifierOrAddress) {
  Counted* object = Counted_Create();
  CapturedLines captured;
  Counted_SetLogCallback(object, &captured, CaptureLine);
  Counted_SetLogIdentifier(object, "sub");
  Counted_Log(object, "value %d", 42);
  Counted_SetLogIdentifier(object, nullptr);
  Counted_Log(object, "plain");
  ASSERT_EQ(captured.lines.size(), 2u);
  std::string id8(object->header.InstanceId, 8);
  EXPECT_EQ(captured.lines[0], "Counted." + id8 + ".sub - value 42");
  EXPECT_EQ(captured.lines[1], "Counted." + id8 + " - plain");

  void* user = nullptr;
  ClassPrintLogCallback callback = nullptr;
  EXPECT_TRUE(Counted_GetLogCallback(object, &user, &callback));
  EXPECT_EQ(user, &captured);
  EXPECT_EQ(callback, &CaptureLine);
  Class_Release(&object);

  Counted* anonymous = Counted_Create(kClassCreatePlain);
  CapturedLines anonymousLines;
  Counted_SetLogCallback(anonymous, &anonymousLines, CaptureLine);
  Counted_Log(anonymous, "no id");
  char expected[64];
  // A record made with kClassCreatePlain has no id, so its prefix shows the low 32 bits of its
  // address as eight hex digits.
  std::snprintf(expected, sizeof(expected), "Counted.%08x - no id",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(anonymous)));
  ASSERT_EQ(anonymousLines.lines.size(), 1u);
  EXPECT_EQ(anonymousLines.lines[0], expected);
  Class_Release(&anonymous);
}

bool RefuseLine(void* user, const char*, ...) {
  ++*static_cast<int32_t*>(user);
  return false;
}

// The callback refuses every line, yet both log calls return true and each line is still offered:
// two for the two-line text and one for "three".
TEST_F(ClassTest, LogSucceedsWhenTheCallbackRefusesALine) {
  Counted* object = Counted_Create();
  int32_t calls = 0;
  Counted_SetLogCallback(object, &calls, RefuseLine);
  EXPECT_TRUE(Counted_Log(object, "one\ntwo"));
  EXPECT_TRUE(Counted_LogTabbed(object, 1, "three"));
  EXPECT_EQ(calls, 3);
  Class_Release(&object);
}

// Lines caught by the debug log override; a global because the override is a captureless lambda.
std::vector<std::string> g_logOverrideLines;

// Without a callback a line goes to the debug log, and kDebugFlagExternalPrint lets the override
// receive it. Flags and override are restored before the checks, so a failing ASSERT cannot leave
// them set for later tests.
TEST_F(ClassTest, DefaultLogWritesADebugLine) {
  uint32_t flags = Debug_Flags();
  g_logOverrideLines.clear();
  Debug_LogOverride([](const char* text, int32_t length) { g_logOverrideLines.emplace_back(text, length); });
  Debug_SetFlags(flags | kDebugFlagExternalPrint);
  Counted* object = Counted_Create();
  Counted_Log(object, "through the log");
  Debug_SetFlags(flags);
  Debug_LogOverride(nullptr);
  std::string expected = std::string("Counted.") + std::string(object->header.InstanceId, 8) + " - through the log";
  ASSERT_EQ(g_logOverrideLines.size(), 1u);
  EXPECT_NE(g_logOverrideLines[0].find(expected), std::string::npos) << g_logOverrideLines[0];
  Class_Release(&object);
}

// A VerboseLevel of -1 means not yet looked up and -2 means looked up and unset. SetVerbose(true)
// makes every level verbose, even the largest int32_t, and SetVerbose(false) returns to -1 so the
// next check looks the level up again.
TEST_F(ClassTest, VerboseLevelIsCachedAndForced) {
  Counted* object = Counted_Create();
  EXPECT_FALSE(Counted_IsVerboseLevel(object, 0));
  EXPECT_EQ(object->print.VerboseLevel, -2);  // looked up once, not listed
  EXPECT_TRUE(Counted_SetVerbose(object, true));
  EXPECT_TRUE(Counted_IsVerboseLevel(object, 0x7FFFFFFF));
  EXPECT_TRUE(Counted_SetVerbose(object, false));
  EXPECT_EQ(object->print.VerboseLevel, -1);
  EXPECT_FALSE(Counted_IsVerboseLevel(object, 0));
  EXPECT_EQ(object->print.VerboseLevel, -2);
  Class_Release(&object);
}

// ---------------------------------------------------------------------------------------------
// Classes

TEST_F(ClassTest, ScopedCoreHandleResetsThenReleases) {
  // The reset hook is captureless, so the event list it writes is static.
  static std::vector<std::string> s_events;
  s_events.clear();
  Counted* object = Counted_Create();
  {
    // hold takes over the creator's reference: Reset calls the hook with the count still 1 and
    // keeps the handle, and leaving the scope calls the hook again and then releases, deleting the
    // object.
    core::ScopedCoreHandle hold(object, [](void* handle) {
      s_events.push_back("reset " + std::to_string(static_cast<Counted*>(handle)->header.RefCount));
    });
    hold.Reset();
    EXPECT_EQ(hold.Get(), object);
    EXPECT_EQ(g_countedDeletes, 0);
  }
  EXPECT_EQ(s_events, (std::vector<std::string>{"reset 1", "reset 1"}));
  EXPECT_EQ(g_countedDeletes, 1);
}

TEST_F(ClassTest, PrintableAndTrackableGetIds) {
  // Printable and Trackable receive 32-hex-digit ids on construction; a null name reads back as
  // empty, the verbose level reads -2 before any check, and SetVerbose(true) makes high levels
  // verbose.
  core::Printable parent("Parent");
  core::Printable child(nullptr, &parent);
  core::Trackable trackable;
  EXPECT_TRUE(IsInstanceIdText(parent.GetInstanceId()));
  EXPECT_TRUE(IsInstanceIdText(trackable.instanceId_));
  EXPECT_STRNE(parent.GetInstanceId(), child.GetInstanceId());
  EXPECT_STREQ(child.GetName(), "");
  EXPECT_EQ(parent.GetVerboseLevel(), -2);
  parent.SetVerbose(true);
  EXPECT_TRUE(parent.IsVerboseLevel(100));
}

// A child's lines go through its parent: each starts with the parent's prefix, then the child's
// name, id and identifier, and a two-line text gives two debug lines.
TEST_F(ClassTest, PrintableChildLinesGoThroughTheParent) {
  uint32_t flags = Debug_Flags();
  g_logOverrideLines.clear();
  Debug_LogOverride([](const char* text, int32_t length) { g_logOverrideLines.emplace_back(text, length); });
  Debug_SetFlags(flags | kDebugFlagExternalPrint);
  core::Printable parent("Parent");
  core::Printable child("Child", &parent);
  child.SetIdentifier("one");
  child.Log("first\nsecond");
  Debug_SetFlags(flags);
  Debug_LogOverride(nullptr);
  std::string head = std::string("Parent.") + std::string(parent.GetInstanceId(), 8) + " - Child." +
                     std::string(child.GetInstanceId(), 8) + ".one - ";
  ASSERT_EQ(g_logOverrideLines.size(), 2u);
  EXPECT_NE(g_logOverrideLines[0].find(head + "first"), std::string::npos) << g_logOverrideLines[0];
  EXPECT_NE(g_logOverrideLines[1].find(head + "second"), std::string::npos) << g_logOverrideLines[1];
}

// ---------------------------------------------------------------------------------------------
// Callback slots

bool CallbackOne(void*) { return true; }
bool CallbackTwo(void*) { return false; }
typedef bool (*TestCallback)(void*);

TEST_F(ClassTest, CallbackSetGetReset) {
  CallbackBase slot{};
  void* user = reinterpret_cast<void*>(0x1234);
  TestCallback function = nullptr;
  // Get on an empty slot returns false and nulls the function out.
  EXPECT_FALSE(CallbackBase_Get(&slot, &user, &function));
  EXPECT_EQ(function, nullptr);

  int target = 0;
  EXPECT_TRUE(CallbackBase_Set(&slot, false, &target, CallbackOne));
  EXPECT_TRUE(CallbackBase_Get(&slot, &user, &function));
  EXPECT_EQ(user, &target);
  EXPECT_EQ(function, &CallbackOne);
  // GetReal accepts null outs and then only reports whether the slot is set.
  EXPECT_TRUE(CallbackBase_GetReal(&slot, nullptr, nullptr));

  EXPECT_TRUE(CallbackBase_Set(&slot, false, &target, CallbackTwo));  // replacing without a reference is allowed
  EXPECT_TRUE(CallbackBase_Get(&slot, nullptr, &function));
  EXPECT_EQ(function, &CallbackTwo);

  // ResetReal clears both the user and the function pointers.
  EXPECT_TRUE(CallbackBase_ResetReal(&slot));
  EXPECT_FALSE(CallbackBase_Get(&slot, &user, &function));
  EXPECT_EQ(slot.UserPtr, nullptr);
  EXPECT_EQ(slot.Function, nullptr);
}

TEST_F(ClassTest, CallbackWithRetainHoldsAReferenceUntilReset) {
  Counted* object = Counted_Create();
  CallbackBase slot{};
  // With retain, Set takes a reference on the user object, so the count rises to 2, and marks the
  // stored user with a reference bit that GetReal strips again.
  EXPECT_TRUE(CallbackBase_Set(&slot, true, object, CallbackOne));
  EXPECT_EQ(object->header.RefCount, 2);
  void* user = nullptr;
  EXPECT_TRUE(CallbackBase_GetReal(&slot, &user, nullptr));
  EXPECT_EQ(user, object);  // without the reference bit

  Counted* mine = object;
  Class_Release(&mine);
  EXPECT_EQ(g_countedDeletes, 0);  // the slot still holds it
  // Dropping the slot's reference is what finally deletes the object.
  CallbackBase_ResetReal(&slot);
  EXPECT_EQ(g_countedDeletes, 1);
}

TEST(CallbackDeathTest, SettingAHeldSlotAgainAborts) {
  TestCore_Init();
  Counted* object = Counted_Create();
  CallbackBase slot{};
  CallbackBase_Set(&slot, true, object, CallbackOne);
  // A slot holding a retained user cannot be set again; the parent resets the slot and releases
  // the object afterwards.
  EXPECT_DEATH(CallbackBase_Set(&slot, true, object, CallbackTwo),
               "Assertion failed \\(!WasUserPtrRefCounted \\|\\| CallbackPointers->UserPtr == NULL\\) Callback "
               "already registered");
  CallbackBase_ResetReal(&slot);
  Class_Release(&object);
}

TEST(CallbackDeathTest, OddUserAndUnalignedSlotAbort) {
  TestCore_Init();
  CallbackBase slot{};
  // User pointers must be even, since the low bit marks a held reference.
  EXPECT_DEATH(CallbackBase_SetReal(&slot, false, reinterpret_cast<void*>(0x1001), nullptr),
               "Assertion failed \\(\\(\\(intptr_t\\)UserPtr & 1\\) == 0\\) Unaligned user pointer");
  alignas(16) char buffer[48] = {};
  CallbackBase* unaligned = reinterpret_cast<CallbackBase*>(buffer + 8);
  // The slot must sit on a CALLBACK_ALIGN_BYTES boundary, and the test relies on buffer + 8 being
  // off it.
  EXPECT_DEATH(CallbackBase_CheckStruct(unaligned),
               "Assertion failed \\(\\(\\(intptr_t\\)CallbackPointers & \\(CALLBACK_ALIGN_BYTES - 1\\)\\) == 0\\) "
               "Unaligned value");
}

// A sync slot pairs a callback with a lock made on the first Set. A null function clears the pair
// but keeps the lock, a later Set reuses it and ResetReal frees it. Call hands the user and
// function to the given lambda only while a callback is set and returns false otherwise.
TEST_F(ClassTest, CallbackSyncKeepsOrDropsItsLock) {
  CallbackSync sync{};
  EXPECT_TRUE(CallbackSync_ResetReal(&sync, false));  // nothing set yet: nothing happens
  EXPECT_EQ(sync.Lock, nullptr);

  int target = 0;
  EXPECT_TRUE(CallbackSync_Set(&sync, &target, CallbackOne));
  ASSERT_NE(sync.Lock, nullptr);
  EXPECT_TRUE(CriticalSection_ValidHandle(sync.Lock));
  CriticalSection lock = sync.Lock;

  int calls = 0;
  EXPECT_TRUE(CallbackSync_Call<TestCallback>(&sync, [&](void* user, TestCallback function) {
    EXPECT_EQ(user, &target);
    EXPECT_TRUE(function(user));
    ++calls;
  }));
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(CallbackSync_SetReal(&sync, &target, nullptr));  // clears, keeps the lock
  EXPECT_FALSE(CallbackBase_GetReal(&sync.Callback, nullptr, nullptr));
  EXPECT_EQ(sync.Lock, lock);
  EXPECT_FALSE(CallbackSync_Call<TestCallback>(&sync, [&](void*, TestCallback) { ++calls; }));
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(CallbackSync_Set(&sync, &target, CallbackTwo));
  EXPECT_EQ(sync.Lock, lock);  // reused
  EXPECT_TRUE(CallbackSync_ResetReal(&sync, false));
  EXPECT_EQ(sync.Lock, nullptr);
  EXPECT_FALSE(CallbackBase_GetReal(&sync.Callback, nullptr, nullptr));
}

TEST_F(ClassTest, CallbackSyncReplaceWaitsForARunningCall) {
  CallbackSync sync{};
  int target = 0;
  CallbackSync_Set(&sync, &target, CallbackOne);
  Signal inCall = nullptr;
  Signal finishCall = nullptr;
  Signal_Create(&inCall);
  Signal_Create(&finishCall);
  std::atomic<bool> callFinished{false};
  std::atomic<bool> finishedWhenReplaced{false};

  // The caller stays inside Call until finishCall is signalled; the replacer starts only after
  // inCall, so a callback is running when it calls Set.
  std::thread caller([&] {
    CallbackSync_Call<TestCallback>(&sync, [&](void*, TestCallback) {
      Signal_Set(inCall, true);
      bool signaled = false;
      Signal_Wait(finishCall, &signaled, -1);
      callFinished = true;
    });
  });
  bool signaled = false;
  Signal_Wait(inCall, &signaled, -1);
  std::thread replacer([&] {
    CallbackSync_Set(&sync, &target, CallbackTwo);
    // Read right after Set returns, so true shows Set waited for the running call to end.
    finishedWhenReplaced = callFinished.load();
  });
  Platform_SleepMS(50);  // give the replacer the chance to run ahead if it could
  Signal_Set(finishCall, true);
  caller.join();
  replacer.join();
  EXPECT_TRUE(finishedWhenReplaced);
  TestCallback function = nullptr;
  CallbackBase_Get(&sync.Callback, nullptr, &function);
  EXPECT_EQ(function, &CallbackTwo);
  CallbackSync_ResetReal(&sync, false);
  Signal_Delete(&inCall);
  Signal_Delete(&finishCall);
}

TEST_F(ClassTest, RacingWritersLeaveAWholePair) {
  // Two writers replace the pair over and over: whatever is left must be one writer's pair,
  // never one writer's user with the other's function.
  CallbackBase slot{};
  int firstUser = 0;
  int secondUser = 0;
  std::atomic<bool> stop{false};
  std::thread first([&] {
    while (!stop) CallbackBase_Set(&slot, false, &firstUser, CallbackOne);
  });
  std::thread second([&] {
    while (!stop) CallbackBase_Set(&slot, false, &secondUser, CallbackTwo);
  });
  while (!CallbackBase_GetReal(&slot, nullptr, nullptr)) Platform_Yield();
  // Reads keep running while both writers race, so reads happen during writes; only the pair left
  // at the end is checked.
  for (int round = 0; round < 20000; ++round) CallbackBase_GetReal(&slot, nullptr, nullptr);
  stop = true;
  first.join();
  second.join();
  void* user = nullptr;
  TestCallback function = nullptr;
  ASSERT_TRUE(CallbackBase_Get(&slot, &user, &function));
  // The user must belong to the function left in the slot: firstUser with CallbackOne, otherwise
  // secondUser.
  EXPECT_EQ(user, function == &CallbackOne ? static_cast<void*>(&firstUser) : static_cast<void*>(&secondUser));
}

}  // namespace
