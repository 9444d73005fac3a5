// Tests of the dictionary value tree: insertion and lookup, keys and private keys, typed values,
// change callbacks with their paths, removal, the keyed, adding, ensuring and enumerating families.
#include "core/dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/test-support.h"

namespace {

// Every change callback appends one line: "<kind> <watcher> <path> <old>".
struct Recorder {
  // Every line this watcher received, in arrival order; tests compare it whole against an expected
  // list.
  std::vector<std::string> lines;
  std::string name;
  std::vector<std::string>* shared = nullptr;  // also records the order across watchers

  // Appends to this watcher's own list and, when shared is set, to the common list as well, so a
  // test with two watchers can check which of them was called first.
  void Add(const std::string& line) {
    lines.push_back(line);
    if (shared != nullptr) shared->push_back(line);
  }
};

// Matches the remove callback: the two leading pointers are ignored and user is the Recorder given
// to Watch. Lines look like "remove root l[0]", with the path as the dictionary reports it.
bool RecordRemove(void*, void*, void* user, const char* path) {
  auto* recorder = static_cast<Recorder*>(user);
  recorder->Add("remove " + recorder->name + " " + path);
  return true;
}

// A null old key is printed as "(none)", which is what a freshly added or keyless item reports, as
// in "key root s (none)" or "key root l[1] (none)".
bool RecordKey(void*, void*, void* user, const char* path, const char* oldKey) {
  auto* recorder = static_cast<Recorder*>(user);
  recorder->Add("key " + recorder->name + " " + path + " " + (oldKey != nullptr ? oldKey : "(none)"));
  return true;
}

// The old value is rebuilt from pointer and length rather than a terminator, and the length is
// always appended, so replacing "one" logs "value root s one/3" while a missing old value logs
// "(none)/0".
bool RecordValue(void*, void*, void* user, const char* path, const char* oldValue, int32_t oldLength) {
  auto* recorder = static_cast<Recorder*>(user);
  recorder->Add("value " + recorder->name + " " + path + " " +
                            (oldValue != nullptr ? std::string(oldValue, static_cast<size_t>(oldLength)) : "(none)") +
                            "/" + std::to_string(oldLength));
  return true;
}

class DictionaryTest : public ::testing::Test {
 protected:
  // ASSERT stops the test if creation fails; root_ then stays null and TearDown skips the release.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(Dictionary_Create(&root_));
  }
  // Release returns the references still left, so expecting 0 means no test may end holding an
  // extra reference to the root.
  void TearDown() override {
    // Recorders live on the test's stack: stop watching before the tree goes.
    for (void* dictionary : watched_) Watch(dictionary, nullptr);
    if (root_ != nullptr) {
      EXPECT_EQ(Dictionary_Release(&root_), 0);
    }
  }
  // A null recorder clears all three callbacks but leaves watched_ alone; a real recorder is
  // remembered so TearDown can detach it before the recorder's stack frame ends.
  void Watch(void* dictionary, Recorder* recorder) {
    if (recorder == nullptr) {
      Dictionary_SetItemRemoveCallback(dictionary, nullptr, nullptr);
      Dictionary_SetItemKeyChangeCallback(dictionary, nullptr, nullptr);
      Dictionary_SetItemValueChangeCallback(dictionary, nullptr, nullptr);
      return;
    }
    watched_.push_back(dictionary);
    Dictionary_SetItemRemoveCallback(dictionary, recorder, RecordRemove);
    Dictionary_SetItemKeyChangeCallback(dictionary, recorder, RecordKey);
    Dictionary_SetItemValueChangeCallback(dictionary, recorder, RecordValue);
  }
  // Returns "(none)" when the item has no buffer at all, which keeps that case apart from an empty
  // text "". The copy uses the reported length, not a terminator.
  std::string Text(void* dictionary, void* item) {
    const char* text = nullptr;
    int32_t length = 0;
    if (!Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length)) return "(none)";
    return std::string(text, static_cast<size_t>(length));
  }
  // Keyless items, such as list members added with a null key, come back as "(keyless)".
  std::string Key(void* dictionary, void* item) {
    const char* key = nullptr;
    return Dictionary_ItemGetKeyPtr(dictionary, item, &key) ? key : "(keyless)";
  }
  // -1 is left in place when the call does not write a count.
  int32_t Count(void* dictionary) {
    int32_t count = -1;
    Dictionary_ItemGetCount(dictionary, &count);
    return count;
  }
  void* root_ = nullptr;
  std::vector<void*> watched_;
};

// By default duplicates are allowed: two adds under "a" give two items and a lookup by key returns
// the first one, "one". With duplicates off, the second add hands back the same item and
// overwrites its value with "two".
TEST_F(DictionaryTest, DuplicateKeysFollowTheSetting) {
  void* first = nullptr;
  void* second = nullptr;
  Dictionary_AddString(root_, "a", "one", &first);
  Dictionary_AddString(root_, "a", "two", &second);
  EXPECT_NE(first, second);
  EXPECT_EQ(Count(root_), 2);
  char buffer[16];
  ASSERT_TRUE(Dictionary_GetStringByKey(root_, "a", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "one");

  // Reset empties the root first, so the count of 1 below reflects only the adds that follow.
  Dictionary_Reset(root_);
  Dictionary_SetAllowDuplicates(root_, false);
  Dictionary_AddString(root_, "a", "one", &first);
  Dictionary_AddString(root_, "a", "two", &second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Count(root_), 1);
  Dictionary_GetStringByKey(root_, "a", buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "two");
}

// One private-key case: setKey is given to the setter, storedKey is the key the item is expected
// to hold, markedPrivate is its expected flag, and every key in findsWith must be accepted by
// ContainsKey.
struct PrivateCase {
  const char* label;
  bool privateKeys;
  const char* setKey;
  const char* storedKey;
  bool markedPrivate;
  std::vector<const char*> findsWith;
};

// With private keys on, a leading '.' or '#' is stripped from the stored key and the item is
// marked private, and lookups accept either prefix or none. A plain key stays public yet is still
// found through ".note". With the setting off, the dot is kept as part of the key.
TEST_F(DictionaryTest, PrivateKeys) {
  const PrivateCase cases[] = {
      {"dot prefix", true, ".note", "note", true, {".note", "#note", "note"}},
      {"hash prefix", true, "#note", "note", true, {".note", "#note", "note"}},
      {"plain key", true, "note", "note", false, {"note", ".note"}},
      {"setting off keeps the dot", false, ".note", ".note", false, {".note"}},
  };
  for (const PrivateCase& c : cases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(root_);
    Dictionary_SetPrivateKeys(root_, c.privateKeys);
    ASSERT_TRUE(Dictionary_SetStringByKey(root_, c.setKey, "v"));
    void* item = nullptr;
    Dictionary_ItemGetFirst(root_, &item);
    EXPECT_EQ(Key(root_, item), c.storedKey);
    EXPECT_EQ(Dictionary_ItemGetPrivate(root_, item, nullptr), c.markedPrivate);
    for (const char* key : c.findsWith) EXPECT_TRUE(Dictionary_ContainsKey(root_, key)) << key;
  }
  // The last case stored ".note" with the setting off; since "note" is then not found, a lookup
  // with the setting off does not strip or add a prefix.
  Dictionary_SetPrivateKeys(root_, false);
  EXPECT_FALSE(Dictionary_ContainsKey(root_, "note"));
}

// A 200-byte key with an 'x' at byte 150, past the cut, is stored as its first 119 bytes.
TEST_F(DictionaryTest, LongKeysAreCutLoggedAndFoundAgain) {
  std::string key(200, 'k');
  key[150] = 'x';
  ASSERT_TRUE(Dictionary_SetStringByKey(root_, key.c_str(), "v"));
  void* item = nullptr;
  Dictionary_ItemGetFirst(root_, &item);
  EXPECT_EQ(Key(root_, item), key.substr(0, 119));
  // The same long key reaches the same item rather than adding a second one.
  ASSERT_TRUE(Dictionary_SetStringByKey(root_, key.c_str(), "w"));
  EXPECT_EQ(Count(root_), 1);
  EXPECT_EQ(Text(root_, item), "w");
}

// storedLength is how many leading bytes of key the stored key is expected to keep.
struct KeyCutCase {
  const char* label;
  std::string key;
  size_t storedLength;
};

// A long key is cut where no character is split, so a key of valid UTF-8 stays valid UTF-8 and
// every writer puts it out as it is.
TEST_F(DictionaryTest, LongKeysAreCutOnCharacterBoundaries) {
  // Builds a key by repeating one encoded character count times.
  auto repeat = [](const std::string& unit, size_t count) {
    std::string text;
    for (size_t index = 0; index < count; ++index) text += unit;
    return text;
  };
  // Worked cuts at a 119-byte limit: 70 two-byte characters make 140 bytes and the 60th spans
  // bytes 118 to 119, so 59 whole characters, 118 bytes, stay; 45 three-byte characters keep 39,
  // 117 bytes; 35 four-byte characters keep 29, 116 bytes; 117 ASCII bytes plus one two-byte
  // character end exactly at 119, so only the trailing x goes. Bytes forming no character are cut
  // plainly at 119.
  const KeyCutCase cases[] = {
      {"two-byte characters, the 60th across the limit", repeat("\xC3\xA9", 70), 118},
      {"three-byte characters", repeat("\xE2\x82\xAC", 45), 117},
      {"four-byte characters", repeat("\xF0\x9F\x98\x80", 35), 116},
      {"ascii then a two-byte character ending at the limit", std::string(117, 'a') + "\xC3\xA9x", 119},
      {"bytes of no character are cut at the limit", std::string(130, '\xFF'), 119},
      {"surrogate bytes are no character", repeat("\xED\xA0\x80", 45), 119},
  };
  // Each case starts from an empty root, so ItemGetFirst reaches the one item the case made.
  for (const KeyCutCase& c : cases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(root_);
    ASSERT_TRUE(Dictionary_SetStringByKey(root_, c.key.c_str(), "v"));
    void* item = nullptr;
    Dictionary_ItemGetFirst(root_, &item);
    EXPECT_EQ(Key(root_, item), c.key.substr(0, c.storedLength));
    // Lookups cut the same way, so the long key finds its item; so does the path form.
    EXPECT_TRUE(Dictionary_ContainsKey(root_, c.key.c_str()));
    // Passing the key as a path must also cut it to the same stored key, or this lookup would
    // miss.
    const char* text = nullptr;
    EXPECT_TRUE(Dictionary_GetStringPtrByPath(root_, c.key.c_str(), &text));
    // Setting again under the full long key must reach the same item, leaving the count at 1.
    ASSERT_TRUE(Dictionary_SetStringByKey(root_, c.key.c_str(), "w"));
    EXPECT_EQ(Count(root_), 1);
  }
}

// expectedIndex is the zero-based position the found item must report.
struct FindCase {
  const char* label;
  const char* key;
  int32_t expectedIndex;  // -1: not found
};

// Three keyless items hold the values "x", "y" and "z". A key of the form "[n]" selects by
// position, with n read in base 0: "0x2" is 2 and non-numeric text reads as 0. A position past the
// end fails, and a plain key "x" matches no item even though one item's value is "x", because the
// items are keyless.
TEST_F(DictionaryTest, FindByKeyPositionForms) {
  for (const char* text : {"x", "y", "z"}) Dictionary_AddString(root_, nullptr, text, nullptr);
  const FindCase cases[] = {
      {"[1] selects the second member", "[1]", 1},
      {"[x] reads as zero", "[x]", 0},
      {"[0x2] reads in base 0", "[0x2]", 2},
      {"[5] runs off the end", "[5]", -1},
      {"a plain key never matches keyless items", "x", -1},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.label);
    void* item = nullptr;
    bool found = Dictionary_ItemFindByKey(root_, c.key, nullptr, &item);
    EXPECT_EQ(found, c.expectedIndex >= 0);
    if (found) {
      int32_t index = -1;
      Dictionary_ItemGetIndex(root_, item, &index);
      EXPECT_EQ(index, c.expectedIndex);
    }
  }
}

// Five keyless Int32 items whose values equal their positions, 0 to 4.
TEST_F(DictionaryTest, FindByIndexWithAndWithoutStart) {
  std::vector<void*> items(5);
  for (int i = 0; i < 5; ++i) Dictionary_AddInt32(root_, nullptr, i, &items[i]);
  // index is passed to the find, startAt selects an item to count from, and expected is the
  // position of the item that must come back.
  struct {
    int32_t index;
    int startAt;  // -1: none
    int expected;  // -1: none
  } cases[] = {{0, -1, 0}, {4, -1, 4}, {5, -1, -1}, {-1, -1, 4}, {-5, -1, 0}, {-6, -1, -1},
               {2, 1, 3},  {-1, 1, 0}, {-2, 1, -1}, {0, 3, 3},   {1, 4, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " from " + std::to_string(c.startAt));
    void* item = nullptr;
    bool found = Dictionary_ItemFindByIndex(root_, c.index, c.startAt < 0 ? nullptr : items[c.startAt], &item);
    EXPECT_EQ(found, c.expected >= 0);
    // On failure the output is expected to be null, not left unchanged.
    EXPECT_EQ(item, c.expected >= 0 ? items[c.expected] : nullptr);
  }
}

// set fills key "v" in a fresh root. Each Ok flag is the expected return of that getter, and the
// value fields are what the getter must leave in its output, including 0 when it fails.
struct TypedCase {
  const char* label;
  void (*set)(void* dictionary);
  DictionaryType type;
  const char* text;
  bool int64Ok;
  int64_t int64Value;
  bool floatOk;
  double floatValue;
  bool booleanOk;
  bool stringOk;
};

// Notable cases: an Int32 setter stores type Int64; Float64 2.5 reads as integer 2; 1e20 is kept
// as text "1e+20" and reads as integer 1; a Boolean reads as neither a number nor a string, while
// the String "true" is no Boolean; an empty String still reads as a string.
const TypedCase kTypedCases[] = {
    {"Int64 -5", [](void* d) { Dictionary_SetInt64ByKey(d, "v", -5); }, kDictionaryTypeInt64, "-5", true, -5, true,
     -5.0, false, false},
    {"Int32 stored as Int64", [](void* d) { Dictionary_SetInt32ByKey(d, "v", -7); }, kDictionaryTypeInt64, "-7", true,
     -7, true, -7.0, false, false},
    {"Float64 2.5", [](void* d) { Dictionary_SetFloat64ByKey(d, "v", 2.5); }, kDictionaryTypeFloat64, "2.5", true, 2,
     true, 2.5, false, false},
    {"Float64 1e20 reads as integer 1", [](void* d) { Dictionary_SetFloat64ByKey(d, "v", 1e20); },
     kDictionaryTypeFloat64, "1e+20", true, 1, true, 1e20, false, false},
    {"Boolean true", [](void* d) { Dictionary_SetBooleanByKey(d, "v", true); }, kDictionaryTypeBoolean, "true", false,
     0, false, 0, true, false},
    {"String true is no Boolean", [](void* d) { Dictionary_SetStringByKey(d, "v", "true"); }, kDictionaryTypeString,
     "true", false, 0, false, 0, false, true},
    {"Null", [](void* d) { Dictionary_AddNull(d, "v", nullptr); }, kDictionaryTypeNull, "null", false, 0, false, 0,
     false, false},
    {"empty String", [](void* d) { Dictionary_SetStringByKey(d, "v", ""); }, kDictionaryTypeString, "", false, 0, false,
     0, false, true},
    {"Int64 without text reads as 0", [](void* d) {
       // EnsureKey makes an item with no text, then the type alone is set, so the item has no
       // buffer and reads as integer and float 0.
       void* item = nullptr;
       Dictionary_EnsureKey(d, "v", &item);
       Dictionary_ItemSetType(d, item, kDictionaryTypeInt64);
     },
     kDictionaryTypeInt64, "(none)", true, 0, true, 0, false, false},
    {"hex text through base 0", [](void* d) {
       // Text is placed directly on an Int64 item; the type stays Int64 and reading in base 0
       // turns "0x1F" into 31.
       void* item = nullptr;
       Dictionary_AddInt64(d, "v", 0, &item);
       Dictionary_ItemSetString(d, item, "0x1F");
     },
     kDictionaryTypeInt64, "0x1F", true, 31, true, 31, false, false},
};

// The outputs start at 99 so a getter that fails must still write the expected 0, as the Boolean
// and String cases show.
TEST_F(DictionaryTest, TypedValues) {
  for (const TypedCase& c : kTypedCases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(root_);
    c.set(root_);
    DictionaryType type = kDictionaryTypeUnknown;
    ASSERT_TRUE(Dictionary_GetTypeByKey(root_, "v", &type));
    EXPECT_EQ(type, c.type);
    const char* text = nullptr;
    int32_t length = 0;
    bool hasText = Dictionary_GetBufferPtrByKey(root_, "v", &text, &length);
    EXPECT_EQ(hasText ? std::string(text, static_cast<size_t>(length)) : "(none)", c.text);
    int64_t int64Value = 99;
    EXPECT_EQ(Dictionary_GetInt64ByKey(root_, "v", &int64Value), c.int64Ok);
    EXPECT_EQ(int64Value, c.int64Value);
    double floatValue = 99;
    EXPECT_EQ(Dictionary_GetFloat64ByKey(root_, "v", &floatValue), c.floatOk);
    EXPECT_DOUBLE_EQ(floatValue, c.floatValue);
    bool booleanValue = false;
    EXPECT_EQ(Dictionary_GetBooleanByKey(root_, "v", &booleanValue), c.booleanOk);
    // An 8-byte buffer seeded with "x" holds every string value these cases produce.
    char buffer[8] = "x";
    EXPECT_EQ(Dictionary_GetStringByKey(root_, "v", buffer, sizeof(buffer)), c.stringOk);
  }
}

// Setting a value equal to the current one, such as "one" over "one" or false over false, produces
// no line; the expected list below is the complete sequence of lines recorded for all the calls
// above.
TEST_F(DictionaryTest, ValueChangeCallbacksRunOnlyForRealChanges) {
  Recorder recorder{{}, "root"};
  Watch(root_, &recorder);
  void* item = nullptr;
  Dictionary_AddString(root_, "s", "one", &item);
  Dictionary_ItemSetString(root_, item, "one");
  Dictionary_ItemSetString(root_, item, "two");
  Dictionary_ItemSetString(root_, item, "");
  void* flag = nullptr;
  Dictionary_AddBoolean(root_, "b", false, &flag);
  Dictionary_ItemSetBoolean(root_, flag, false);
  Dictionary_ItemSetBoolean(root_, flag, true);
  Dictionary_ItemSetBoolean(root_, flag, false);
  Dictionary_ItemSetNull(root_, item);
  std::vector<std::string> expected = {
      "key root s (none)",  "value root s (none)/0", "value root s one/3", "key root b (none)",
      "value root b false/5", "value root b true/4",
  };
  EXPECT_EQ(recorder.lines, expected);
  EXPECT_EQ(Text(root_, item), "");
}

// The watcher on b sees a path relative to b, "list[1].c", and the root watcher sees
// "a.b.list[1].c": dictionary keys are joined by dots and list members appear as a bracketed
// position. The shared list shows the inner watcher is called before the outer one.
TEST_F(DictionaryTest, CallbacksRiseWithFullPathsInnerFirst) {
  Recorder rootRecorder{{}, "root"};
  Recorder middleRecorder{{}, "middle"};
  void* a = nullptr;
  void* b = nullptr;
  void* list = nullptr;
  Dictionary_AddDictionary(root_, "a", &a, nullptr);
  Dictionary_AddDictionary(a, "b", &b, nullptr);
  Dictionary_AddList(b, "list", &list, nullptr);
  void* member = nullptr;
  // A first, unused member puts the watched member at position 1, so the path shows "[1]".
  Dictionary_AddDictionary(list, nullptr, nullptr, nullptr);
  Dictionary_AddDictionary(list, nullptr, &member, nullptr);
  void* leaf = nullptr;
  Dictionary_AddString(member, "c", "old", &leaf);
  std::vector<std::string> order;
  rootRecorder.shared = &order;
  middleRecorder.shared = &order;
  Watch(root_, &rootRecorder);
  Watch(b, &middleRecorder);
  Dictionary_ItemSetString(member, leaf, "new");
  EXPECT_EQ(order, (std::vector<std::string>{"value middle list[1].c old/3", "value root a.b.list[1].c old/3"}));
}

// Removing the first of three list members reports the removal at l[0], then a key change for each
// later member, now at l[0] and l[1], with "(none)" as old key because list members are keyless.
TEST_F(DictionaryTest, RemovingAListMemberAnnouncesLaterPositionsToRootWatchers) {
  void* list = nullptr;
  Dictionary_AddList(root_, "l", &list, nullptr);
  std::vector<void*> members(3);
  for (int i = 0; i < 3; ++i) Dictionary_AddInt32(list, nullptr, i, &members[i]);
  Recorder recorder{{}, "root"};
  Watch(root_, &recorder);
  // Remove clears the caller's item pointer.
  Dictionary_Remove(list, &members[0]);
  EXPECT_EQ(members[0], nullptr);
  std::vector<std::string> expected = {"remove root l[0]", "key root l[0] (none)", "key root l[1] (none)"};
  EXPECT_EQ(recorder.lines, expected);

  // A watcher on the inner list alone sees no position changes.
  recorder.lines.clear();
  // Only the root's key callback is cleared; the list gets its own watcher below.
  Dictionary_SetItemKeyChangeCallback(root_, nullptr, nullptr);
  Recorder inner{{}, "list"};
  Watch(list, &inner);
  // Inserting at the front shifts every member, yet the watcher on the list itself is expected to
  // receive no line at all.
  Dictionary_Insert(list, nullptr, nullptr, nullptr);
  EXPECT_TRUE(inner.lines.empty());
}

// Removing a container reports each item inside before the container: the deepest items first and,
// within a level, the last first, so o.i.y, o.i, o.x and finally o.
TEST_F(DictionaryTest, RemovingAContainerRunsInnerRemovalsDeepestAndLastFirst) {
  void* outer = nullptr;
  void* outerItem = nullptr;
  Dictionary_AddDictionary(root_, "o", &outer, &outerItem);
  Dictionary_AddString(outer, "x", "1", nullptr);
  void* inner = nullptr;
  Dictionary_AddDictionary(outer, "i", &inner, nullptr);
  Dictionary_AddString(inner, "y", "2", nullptr);
  Recorder recorder{{}, "root"};
  Watch(root_, &recorder);
  Dictionary_Remove(root_, &outerItem);
  std::vector<std::string> expected = {"remove root o.i.y", "remove root o.i", "remove root o.x", "remove root o"};
  EXPECT_EQ(recorder.lines, expected);
  EXPECT_EQ(Count(root_), 0);
}

// EnsureList on an existing list item returns the same child list with its member. Changing the
// item's type to String releases that child: the handle lookup then fails and clears the output.
// GetParent gives the owning dictionary and the item holding the child; the root has no parent.
TEST_F(DictionaryTest, SetTypeFreesTheChildAndKeepsSameTypeMembers) {
  void* item = nullptr;
  void* child = nullptr;
  Dictionary_EnsureList(root_, "l", &item, &child);
  Dictionary_AddString(child, nullptr, "m", nullptr);
  void* again = nullptr;
  Dictionary_EnsureList(root_, "l", &item, &again);
  EXPECT_EQ(again, child);
  EXPECT_EQ(Count(again), 1);
  Dictionary_ItemSetType(root_, item, kDictionaryTypeString);
  EXPECT_FALSE(Dictionary_ItemGetDictionaryHandle(root_, item, &child));
  EXPECT_EQ(child, nullptr);
  void* parent = nullptr;
  void* holder = nullptr;
  Dictionary_EnsureDictionary(root_, "d", &item, &child);
  EXPECT_TRUE(Dictionary_GetParent(child, &parent, &holder));
  EXPECT_EQ(parent, root_);
  EXPECT_EQ(holder, item);
  EXPECT_FALSE(Dictionary_GetParent(root_, &parent, &holder));
}

// A child created after the root's settings changed reports both settings as off and matches keys
// without regard to case.
TEST_F(DictionaryTest, ChildrenInheritSettingsWhenMade) {
  Dictionary_SetCaseSensitive(root_, false);
  Dictionary_SetAllowDuplicates(root_, false);
  void* child = nullptr;
  Dictionary_AddDictionary(root_, "c", &child, nullptr);
  bool flag = true;
  Dictionary_GetCaseSensitive(child, &flag);
  EXPECT_FALSE(flag);
  Dictionary_GetAllowDuplicates(child, &flag);
  EXPECT_FALSE(flag);
  Dictionary_SetStringByKey(child, "Key", "v");
  EXPECT_TRUE(Dictionary_ContainsKey(child, "KEY"));
}

// On an empty root, index 3 appends keyless items until that position exists, giving 4 items and
// returning the last. -4 then resolves to the first of the four without growing the root, while -5
// fails.
TEST_F(DictionaryTest, EnsureIndexAppendsKeylessItems) {
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_EnsureIndex(root_, 3, &item));
  EXPECT_EQ(Count(root_), 4);
  void* last = nullptr;
  Dictionary_ItemGetLast(root_, &last);
  EXPECT_EQ(item, last);
  EXPECT_TRUE(Dictionary_EnsureIndex(root_, -4, &item));
  EXPECT_EQ(Count(root_), 4);
  EXPECT_FALSE(Dictionary_EnsureIndex(root_, -5, &item));
}

// Returns true when the existing item's key sorts below the new key; InsertSorted places the new
// item before the first item for which this holds, or at the end if none does.
bool ReverseOrder(void* dictionary, void* item, const char* key, void*) {
  const char* itemKey = nullptr;
  Dictionary_ItemGetKeyPtr(dictionary, item, &itemKey);
  return std::string(itemKey) < key;
}

// Trace: b alone; d goes before b; a matches nothing and goes last, giving d b a; c first matches
// b and goes before it, so the final order is d c b a.
TEST_F(DictionaryTest, InsertSortedPlacesBeforeTheFirstMatch) {
  for (const char* key : {"b", "d", "a", "c"}) {
    void* item = nullptr;
    Dictionary_InsertSorted(root_, key, &item, nullptr, ReverseOrder);
  }
  std::string order;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(root_, &item); more; more = Dictionary_ItemGetNext(root_, item, &item))
    order += Key(root_, item);
  EXPECT_EQ(order, "dcba");
}

// The list-string family joins only String members: "ab" and "cd" give "abcd", length 4, and a
// 4-byte buffer keeps "abc" plus the terminator. A plain String item counts as a one-member list,
// so "s" reports its own length 4 and one enumerated value.
TEST_F(DictionaryTest, ListStringAndEnumerations) {
  void* list = nullptr;
  Dictionary_AddList(root_, "l", &list, nullptr);
  Dictionary_AddString(list, nullptr, "ab", nullptr);
  Dictionary_AddInt32(list, nullptr, 7, nullptr);
  Dictionary_AddString(list, nullptr, "cd", nullptr);
  Dictionary_AddFloat64(list, nullptr, 2.9, nullptr);
  Dictionary_AddString(root_, "s", "text", nullptr);
  char buffer[4];
  EXPECT_TRUE(Dictionary_GetListStringByKey(root_, "l", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "abc");
  int32_t length = 0;
  EXPECT_TRUE(Dictionary_GetListStringLengthByKey(root_, "l", &length));
  EXPECT_EQ(length, 4);
  EXPECT_TRUE(Dictionary_GetListStringLengthByKey(root_, "s", &length));
  EXPECT_EQ(length, 4);

  std::vector<std::string> seen;
  auto collect = [](void* user, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
    return true;
  };
  EXPECT_EQ(Dictionary_EnumerateListString(root_, "l", &seen, collect), 2);
  EXPECT_EQ(Dictionary_EnumerateListString(root_, "s", &seen, collect), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "cd", "text"}));
  std::vector<int32_t> numbers;
  auto collectNumber = [](void* user, int32_t value) {
    static_cast<std::vector<int32_t>*>(user)->push_back(value);
    return true;
  };
  // Int32 enumeration takes the Int32 7 and the Float64 2.9, read as 2, and skips the two strings.
  EXPECT_EQ(Dictionary_EnumerateListInt32(root_, "l", &numbers, collectNumber), 2);
  EXPECT_EQ(numbers, (std::vector<int32_t>{7, 2}));
  // The callback returns true on its first call and false on its second; the result is 1 though it
  // ran twice, so the call that stops the walk is not counted.
  auto stopAtSecond = [](void* user, const char*, int32_t) { return ++*static_cast<int*>(user) < 2; };
  int calls = 0;
  EXPECT_EQ(Dictionary_EnumerateListBuffer(root_, "l", &calls, stopAtSecond), 1);
  EXPECT_EQ(calls, 2);
  auto keys = [](void* user, const char* key) {
    static_cast<std::vector<std::string>*>(user)->push_back(key);
    return true;
  };
  seen.clear();
  // Key enumeration lists the root's own keys, not those inside the list.
  EXPECT_EQ(Dictionary_EnumerateKey(root_, &seen, keys), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"l", "s"}));
}

TEST_F(DictionaryTest, ManyItemsKeepFirstMatchOrderThroughRenamesAndRemovals) {
  // Enough items for the lookup index; duplicates, renames and removals must keep first-match order.
  std::vector<void*> items;
  // Keys k0 to k49 repeat four times with value i, so the first item for "kN" holds N and the next
  // ones hold N+50, N+100 and N+150.
  for (int i = 0; i < 200; ++i) {
    void* item = nullptr;
    Dictionary_AddInt32(root_, ("k" + std::to_string(i % 50)).c_str(), i, &item);
    items.push_back(item);
  }
  auto firstValue = [&](const char* key) {
    int32_t value = -1;
    Dictionary_GetInt32ByKey(root_, key, &value);
    return value;
  };
  EXPECT_EQ(firstValue("k7"), 7);
  Dictionary_Remove(root_, &items[7]);
  EXPECT_EQ(firstValue("k7"), 57);
  // items[150] held k0; renamed to k8 it sits after items[8], which stays first.
  Dictionary_ItemSetKey(root_, items[150], "k8");  // later than the first k8: no change
  EXPECT_EQ(firstValue("k8"), 8);
  Dictionary_ItemSetKey(root_, items[3], "k8");  // earlier: becomes the first
  EXPECT_EQ(firstValue("k8"), 3);
  // items[3] now holds k8, so the first k3 left is items[53].
  EXPECT_EQ(firstValue("k3"), 53);
  void* front = nullptr;
  // With no anchor item the new k9 goes before all others, which is why it beats items[9] and
  // reads -9.
  Dictionary_Insert(root_, nullptr, "k9", &front);
  Dictionary_ItemSetType(root_, front, kDictionaryTypeInt64);
  Dictionary_ItemSetInt32(root_, front, -9);
  EXPECT_EQ(firstValue("k9"), -9);
  void* middle = nullptr;
  Dictionary_Insert(root_, items[100], "k10", &middle);  // after items[100]: the earlier k10 stays first
  EXPECT_EQ(firstValue("k10"), 10);
  Dictionary_SetCaseSensitive(root_, false);
  EXPECT_EQ(firstValue("K10"), 10);
  // Dropping the key of items[10] makes items[60] the first k10, ahead of items[110] and the k10
  // inserted after items[100].
  Dictionary_ItemSetKey(root_, items[10], nullptr);
  EXPECT_EQ(firstValue("k10"), 60);
}

TEST_F(DictionaryTest, ManyItemsKeepTheSecondOfAPairWhenTheFirstGoes) {
  // With the lookup index in use, a key held by exactly two items must still be found through
  // the second after the first is removed or renamed.
  for (int i = 0; i < 20; ++i) Dictionary_AddInt32(root_, ("f" + std::to_string(i)).c_str(), i, nullptr);
  // Each case adds a fresh pair; the rename case leaves its first item under "other", and the
  // remove case leaves nothing behind.
  struct {
    const char* label;
    bool rename;
  } cases[] = {{"remove", false}, {"rename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    void* first = nullptr;
    void* second = nullptr;
    Dictionary_AddInt32(root_, "pair", 1, &first);
    Dictionary_AddInt32(root_, "pair", 2, &second);
    int32_t value = 0;
    ASSERT_TRUE(Dictionary_GetInt32ByKey(root_, "pair", &value));
    EXPECT_EQ(value, 1);
    if (c.rename) {
      Dictionary_ItemSetKey(root_, first, "other");
    } else {
      Dictionary_Remove(root_, &first);
    }
    void* found = nullptr;
    EXPECT_TRUE(Dictionary_ItemFindByKey(root_, "pair", nullptr, &found));
    EXPECT_EQ(found, second);
    EXPECT_TRUE(Dictionary_ContainsPath(root_, "pair"));
    // After both holders are gone the key must be absent, while the filler keys are still found.
    Dictionary_Remove(root_, &second);
    EXPECT_FALSE(Dictionary_ContainsKey(root_, "pair"));
    EXPECT_TRUE(Dictionary_ContainsKey(root_, "f19"));
  }
}

// The text and key given here point into the item's own storage. For "abcdef", offset 2 and length
// 3 fewer gives "cde"; the value callback must still report the whole old text, and the key
// shortened by one byte must report the old full key.
TEST_F(DictionaryTest, AnItemGivenPartOfItsOwnTextKeepsThatPart) {
  Recorder recorder{{}, "root"};
  Watch(root_, &recorder);
  struct {
    const char* label;
    std::string text;
  } cases[] = {{"short text", "abcdef"}, {"long text", std::string(40, 'x') + "tail"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    recorder.lines.clear();
    void* item = nullptr;
    Dictionary_AddString(root_, c.text.c_str(), c.text.c_str(), &item);
    const char* own = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetBufferPtr(root_, item, &own, &length);
    Dictionary_ItemSetBuffer(root_, item, own + 2, length - 3);
    EXPECT_EQ(Text(root_, item), c.text.substr(2, c.text.size() - 3));
    EXPECT_EQ(recorder.lines.back(), "value root " + c.text + " " + c.text + "/" + std::to_string(c.text.size()));
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(root_, item, &key);
    Dictionary_ItemSetKey(root_, item, key + 1);
    EXPECT_EQ(Key(root_, item), c.text.substr(1));
    EXPECT_EQ(recorder.lines.back(), "key root " + c.text.substr(1) + " " + c.text);
  }
}

// g_logLines counts lines passed to CountLog and g_lastLog keeps the last one, formatted into a
// 512-byte line by vsnprintf.
int g_logLines = 0;
std::string g_lastLog;
bool CountLog(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char line[512];
  vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  g_lastLog = line;
  ++g_logLines;
  return true;
}

// Dump is expected to write three lines: "name", the list and its one member; the private
// ".hidden" item is left out. The member added as Int32 appears as "=3 (Int64)".
TEST_F(DictionaryTest, DumpSkipsPrivateItemsAndDescends) {
  Dictionary_SetStringByKey(root_, "name", "x");
  Dictionary_SetStringByKey(root_, ".hidden", "y");
  void* child = nullptr;
  Dictionary_AddList(root_, "l", &child, nullptr);
  Dictionary_AddInt32(child, nullptr, 3, nullptr);
  Dictionary_SetLogCallback(root_, nullptr, CountLog);
  g_logLines = 0;
  Dictionary_Dump(root_);
  EXPECT_EQ(g_logLines, 3);
  EXPECT_NE(g_lastLog.find("=3 (Int64)"), std::string::npos) << g_lastLog;
  // A type number outside the known types translates to "Unknown".
  EXPECT_STREQ(Dictionary_TranslateType(9), "Unknown");
  EXPECT_STREQ(Dictionary_TranslateType(kDictionaryTypeFloat64), "Float64");
}

TEST_F(DictionaryTest, VerboseSwitch) {
  EXPECT_FALSE(Dictionary_GetVerbose(root_));
  Dictionary_SetVerbose(root_, true);
  EXPECT_TRUE(Dictionary_GetVerbose(root_));
  Dictionary_SetLogCallback(root_, nullptr, CountLog);
  g_logLines = 0;
  // With verbose on, one VerboseLog call reaches the log callback exactly once.
  Dictionary_VerboseLog(root_, 3, "seen %d", 1);
  EXPECT_EQ(g_logLines, 1);
  Dictionary_SetVerbose(root_, false);
  EXPECT_FALSE(Dictionary_GetVerbose(root_));
}

// AddRef returns the same pointer; Release on a copy returns the count left, 1, and clears that
// copy, so TearDown still releases the last reference.
TEST_F(DictionaryTest, ReferenceCountingAndTable) {
  EXPECT_EQ(Dictionary_AddRef(root_), root_);
  void* second = root_;
  EXPECT_EQ(Dictionary_Release(&second), 1);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Dictionary_GetVtbl(root_), &kDictionaryVtbl);
  EXPECT_EQ(kDictionaryVtbl.GetParent, &Dictionary_GetParent);
  EXPECT_EQ(kDictionaryVtbl.GetDictionaryByPath, &Dictionary_GetDictionaryByPath);
  // The id buffer is seeded with "x" to show the call writes an empty string.
  char id[40] = "x";
  Dictionary_GetInstanceId(root_, id, sizeof(id));
  EXPECT_STREQ(id, "");
  EXPECT_GE(Dictionary_SizeOf(), 64);
}

// A null dictionary, a null output, a null string value or a null compare callback each abort with
// "Pointer is NULL". A zero-filled block that Create never made, passed as a dictionary or as an
// item, aborts with "Class mismatch pointer".
TEST(DictionaryDeathTest, MisuseAborts) {
  TestCore_Init();
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  int32_t count = 0;
  EXPECT_DEATH(Dictionary_ItemGetCount(nullptr, &count), "Pointer is NULL");
  EXPECT_DEATH(Dictionary_ItemGetCount(dictionary, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Dictionary_AddString(dictionary, "k", nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Dictionary_InsertSorted(dictionary, "k", nullptr, nullptr, nullptr), "Pointer is NULL");
  uint32_t bogus[64] = {};
  EXPECT_DEATH(Dictionary_ItemGetCount(bogus, &count), "Class mismatch pointer");
  EXPECT_DEATH(Dictionary_ItemIsNull(dictionary, bogus), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
}

}  // namespace
