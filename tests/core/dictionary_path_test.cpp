// Tests of dictionary paths (positions, selectors, the dotted-key rule), creating levels by path,
// item paths, merge and sync with each flag, the wrapper level and separated-list text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "tests/core/test-support.h"

namespace {

// Each test gets an empty root dictionary, which is released after the test.
class DictionaryPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(Dictionary_Create(&root_));
  }
  void TearDown() override { Dictionary_Release(&root_); }

  // Text form of what a path selects, or "(none)".
  std::string At(void* dictionary, const char* path) {
    void* holder = nullptr;
    void* item = nullptr;
    // A failed lookup must leave both holder and item null.
    if (!Dictionary_ItemFindByPath(dictionary, path, &holder, &item)) {
      EXPECT_EQ(holder, nullptr);
      EXPECT_EQ(item, nullptr);
      return "(none)";
    }
    const char* text = nullptr;
    int32_t length = 0;
    // An item with no buffer is a container. A keyed one shows as its key in angle brackets, so
    // "list.[1].[last-child]" gives "<inner>"; a keyless list element shows as "<container>".
    if (!Dictionary_ItemGetBufferPtr(holder, item, &text, &length)) {
      const char* key = nullptr;
      return Dictionary_ItemGetKeyPtr(holder, item, &key) ? std::string("<") + key + ">" : "<container>";
    }
    return std::string(text, static_cast<size_t>(length));
  }

  // A compact text of a tree: {key:value,...} and [value,...].
  std::string Show(void* dictionary) {
    std::string out;
    void* item = nullptr;
    // Items are walked in stored order until GetNext returns false. A "key:" prefix is written
    // only for items that have a key, so list elements show bare values.
    for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
         more = Dictionary_ItemGetNext(dictionary, item, &item)) {
      if (!out.empty()) out += ",";
      const char* key = nullptr;
      if (Dictionary_ItemGetKeyPtr(dictionary, item, &key)) out += std::string(key) + ":";
      void* child = nullptr;
      DictionaryType type = kDictionaryTypeUnknown;
      Dictionary_ItemGetType(dictionary, item, &type);
      // Child containers print recursively, in brackets for lists and braces for dictionaries; for
      // example, "a:{b:{x:1}}".
      if (Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) {
        bool list = type == kDictionaryTypeList;
        out += (list ? "[" : "{") + Show(child) + (list ? "]" : "}");
      } else {
        const char* text = nullptr;
        int32_t length = 0;
        Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
        // A null buffer pointer is printed as empty text.
        out += std::string(text != nullptr ? text : "", static_cast<size_t>(length));
      }
    }
    return out;
  }

  void* root_ = nullptr;
};

// list: [{name: x, url: u}, {name: y, url: v, inner: {deep: 1}}], strings: [s0, s1], items: [a, b, {name: n}]
void BuildSample(void* root) {
  void* list = nullptr;
  Dictionary_AddList(root, "list", &list, nullptr);
  void* first = nullptr;
  // The list elements are keyless dictionaries, so they can only be reached by position, by [next]
  // or by a [name=...] selector.
  Dictionary_AddDictionary(list, nullptr, &first, nullptr);
  Dictionary_AddString(first, "name", "x", nullptr);
  Dictionary_AddString(first, "url", "u", nullptr);
  void* second = nullptr;
  Dictionary_AddDictionary(list, nullptr, &second, nullptr);
  Dictionary_AddString(second, "name", "y", nullptr);
  Dictionary_AddString(second, "url", "v", nullptr);
  void* inner = nullptr;
  Dictionary_AddDictionary(second, "inner", &inner, nullptr);
  Dictionary_AddInt32(inner, "deep", 1, nullptr);
  void* strings = nullptr;
  Dictionary_AddList(root, "strings", &strings, nullptr);
  Dictionary_AddString(strings, nullptr, "s0", nullptr);
  Dictionary_AddString(strings, nullptr, "s1", nullptr);
  void* items = nullptr;
  // items mixes two strings with a dictionary, so [-1] lands on a container and "[-1].name"
  // reaches into it.
  Dictionary_AddList(root, "items", &items, nullptr);
  Dictionary_AddString(items, nullptr, "a", nullptr);
  Dictionary_AddString(items, nullptr, "b", nullptr);
  void* third = nullptr;
  Dictionary_AddDictionary(items, nullptr, &third, nullptr);
  Dictionary_AddString(third, "name", "n", nullptr);
}

struct PathCase {
  const char* path;
  const char* expected;
};

// Worked rows: "items[1]" and "items.[1]" both give "b". [-1] counts from the end, reaching the
// third element, and "[]" gives the first. A non-numeric or out-of-range index finds nothing.
// [next] moves from list[0] to list[1], whose name is y. [last-child] ignores case. A backslash
// works as a separator, and a leading "." or "#" is skipped. "list.name" fails because the list
// itself has no "name" key.
const PathCase kPathCases[] = {
    {"items.[1]", "b"},
    {"items[1]", "b"},
    {"items[-1]", "<container>"},
    {"items[-1].name", "n"},
    {"items[5]", "(none)"},
    {"items[]", "a"},
    {"items[x]", "(none)"},
    {"list.[0].[next]", "<container>"},
    {"list.[0].[next].name", "y"},
    {"list.[1].[last-child]", "<inner>"},
    {"list.[1].[LAST-CHILD].deep", "1"},
    {"list.[1].[next]", "(none)"},
    {"strings.[0].[next]", "(none)"},
    {"list.[1].[name=y].url", "v"},
    {"list.[0].[name=y].url", "(none)"},
    {"list.[1].[name=y]", "<container>"},
    {"[name=y]", "(none)"},
    {"list[1].inner.deep", "1"},
    {"list\\[1]\\inner\\deep", "1"},
    {".list[0].url", "u"},
    {"#list[0].url", "u"},
    {"list[0].missing", "(none)"},
    {"list.name", "(none)"},
    {"", "(none)"},
    {"nothing", "(none)"},
};

// A [key=value] step tests the item it follows: list[1] matches name=y and list[0] does not. At
// the root, with no item before it, the selector finds nothing.
TEST_F(DictionaryPathTest, Selection) {
  BuildSample(root_);
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(At(root_, c.path), c.expected);
    // ContainsPath has to agree with the lookup on every row, returning true exactly when At found
    // something.
    EXPECT_EQ(Dictionary_ContainsPath(root_, c.path), std::string(c.expected) != "(none)");
  }
}

TEST_F(DictionaryPathTest, KeyValueSelectorWithoutRestGivesTheHolder) {
  BuildSample(root_);
  void* holder = nullptr;
  void* item = nullptr;
  // With nothing after the selector, the result is the matching element itself and its holder is
  // the list, not the inner "name" item; here that is index 1.
  ASSERT_TRUE(Dictionary_ItemFindByPath(root_, "list.[1].[name=y]", &holder, &item));
  void* list = nullptr;
  Dictionary_GetListByKey(root_, "list", &list);
  EXPECT_EQ(holder, list);
  int32_t index = -1;
  Dictionary_ItemGetIndex(holder, item, &index);
  EXPECT_EQ(index, 1);
}

// "a.b" can mean either the key "a.b" or b inside a, and whichever item comes first in the root
// wins. With dictionary a added first the result is 1; with the key "a.b" added first it is 2.
TEST_F(DictionaryPathTest, DottedKeysCompeteInItemOrder) {
  void* a = nullptr;
  Dictionary_AddDictionary(root_, "a", &a, nullptr);
  Dictionary_AddInt32(a, "b", 1, nullptr);
  Dictionary_AddInt32(root_, "a.b", 2, nullptr);
  EXPECT_EQ(At(root_, "a.b"), "1");
  Dictionary_Reset(root_);
  Dictionary_AddInt32(root_, "a.b", 2, nullptr);
  Dictionary_AddDictionary(root_, "a", &a, nullptr);
  Dictionary_AddInt32(a, "b", 1, nullptr);
  EXPECT_EQ(At(root_, "a.b"), "2");

  void* cef = nullptr;
  // A dotted key can itself be a container and be followed further. "cef.enabledx" only shares a
  // prefix with it, so it matches nothing.
  Dictionary_AddDictionary(root_, "cef.enabled", &cef, nullptr);
  Dictionary_AddString(cef, "x", "inside", nullptr);
  EXPECT_EQ(At(root_, "cef.enabled"), "<cef.enabled>");
  EXPECT_EQ(At(root_, "cef.enabled.x"), "inside");
  EXPECT_EQ(At(root_, "cef.enabledx"), "(none)");
}

TEST_F(DictionaryPathTest, MoveOnToTheNextItemOfTheSameKey) {
  Dictionary_AddString(root_, "a", "scalar", nullptr);
  void* second = nullptr;
  Dictionary_AddDictionary(root_, "a", &second, nullptr);
  Dictionary_AddString(second, "y", "not here", nullptr);
  void* third = nullptr;
  Dictionary_AddDictionary(root_, "a", &third, nullptr);
  Dictionary_AddString(third, "x", "found", nullptr);
  // Three items share the key "a", and the step tries each in turn until one leads on. The scalar
  // and the dictionary without x are passed over, and x is found in the third.
  EXPECT_EQ(At(root_, "a.x"), "found");
  // The same with enough items for the lookup index.
  for (int i = 0; i < 40; ++i) Dictionary_AddInt32(root_, ("filler" + std::to_string(i)).c_str(), i, nullptr);
  EXPECT_EQ(At(root_, "a.x"), "found");
  EXPECT_EQ(At(root_, "filler39"), "39");
}

// Thirty nested levels give a path of well over 200 characters, as the ASSERT checks, and the
// lookup has to follow every step.
TEST_F(DictionaryPathTest, LongPathsAreFollowedToTheEnd) {
  void* level = root_;
  std::string path;
  for (int i = 0; i < 30; ++i) {
    std::string key = "level" + std::to_string(i);
    // Passing &level as the output moves level down to the newly added child on each round.
    Dictionary_AddDictionary(level, key.c_str(), &level, nullptr);
    path += key + ".";
  }
  Dictionary_AddString(level, "leaf", "end", nullptr);
  path += "leaf";
  ASSERT_GT(path.size(), 200u);
  EXPECT_EQ(At(root_, path.c_str()), "end");
}

// Set...ByPath creates the "n" level on the way. A getter fails on an item of the wrong type, so
// asking for a boolean from the int64 item returns false.
TEST_F(DictionaryPathTest, TypedGettersByPath) {
  Dictionary_SetInt64ByPath(root_, "n.i", 1234567890123LL);
  Dictionary_SetFloat64ByPath(root_, "n.f", 0.25);
  Dictionary_SetBooleanByPath(root_, "n.b", true);
  Dictionary_SetInt32ByPath(root_, "n.s", -3);
  int64_t wide = 0;
  EXPECT_TRUE(Dictionary_GetInt64ByPath(root_, "n.i", &wide));
  EXPECT_EQ(wide, 1234567890123LL);
  int32_t narrow = 0;
  EXPECT_TRUE(Dictionary_GetInt32ByPath(root_, "n.s", &narrow));
  EXPECT_EQ(narrow, -3);
  double real = 0;
  EXPECT_TRUE(Dictionary_GetFloat64ByPath(root_, "n.f", &real));
  EXPECT_EQ(real, 0.25);
  bool flag = false;
  EXPECT_TRUE(Dictionary_GetBooleanByPath(root_, "n.b", &flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(Dictionary_GetBooleanByPath(root_, "n.i", &flag));
  // The buffer starts non-empty, so the check shows that a miss clears it to an empty string.
  char buffer[8] = "x";
  EXPECT_FALSE(Dictionary_GetStringByPath(root_, "n.missing", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  void* child = nullptr;
  EXPECT_TRUE(Dictionary_GetDictionaryByPath(root_, "n", &child));
  // A dictionary getter on a scalar returns false and sets its output back to null.
  EXPECT_FALSE(Dictionary_GetDictionaryByPath(root_, "n.i", &child));
  EXPECT_EQ(child, nullptr);
}

TEST_F(DictionaryPathTest, SettingByPathCreatesLevels) {
  ASSERT_TRUE(Dictionary_SetStringByPath(root_, "a.b.x", "1"));
  EXPECT_EQ(Show(root_), "a:{b:{x:1}}");
  ASSERT_TRUE(Dictionary_SetStringByPath(root_, "a.b.x", "2"));
  EXPECT_EQ(Show(root_), "a:{b:{x:2}}");
  // A "~" after a step name adds a new "b" dictionary each time instead of reusing the existing
  // one, which leaves three "b" entries.
  ASSERT_TRUE(Dictionary_SetStringByPath(root_, "a.b~.x", "3"));
  ASSERT_TRUE(Dictionary_SetStringByPath(root_, "a.b~.x", "4"));
  EXPECT_EQ(Show(root_), "a:{b:{x:2},b:{x:3},b:{x:4}}");
  // The stored keys are "c" and " d ", as the lookup that follows shows.
  ASSERT_TRUE(Dictionary_SetStringByPath(root_, " c . d ", "5"));
  EXPECT_EQ(At(root_, "c. d "), "5");  // the key part is not trimmed

  Dictionary_Reset(root_);
  Dictionary_SetStringByKey(root_, "a", "scalar");
  // A scalar in the way stops levels from being created, so the call fails and the tree is
  // unchanged.
  EXPECT_FALSE(Dictionary_SetStringByPath(root_, "a.b", "x"));
  EXPECT_EQ(Show(root_), "a:scalar");

  void* child = nullptr;
  // An empty path names the starting dictionary itself.
  ASSERT_TRUE(Dictionary_EnsureDictionaryByPath(root_, "", &child));
  EXPECT_EQ(child, root_);
}

TEST_F(DictionaryPathTest, ItemPaths) {
  BuildSample(root_);
  void* items = nullptr;
  Dictionary_GetListByKey(root_, "items", &items);
  void* third = nullptr;
  Dictionary_GetDictionaryByIndex(items, 2, &third);
  void* name = nullptr;
  Dictionary_ItemFindByKey(third, "name", nullptr, &name);
  char path[64];
  // The path runs from the outermost dictionary when the ancestor is null, and relative to the
  // given ancestor otherwise.
  EXPECT_TRUE(Dictionary_ItemGetPath(third, name, nullptr, path, sizeof(path)));
  EXPECT_STREQ(path, "items[2].name");
  EXPECT_TRUE(Dictionary_ItemGetPath(third, name, items, path, sizeof(path)));
  EXPECT_STREQ(path, "[2].name");
  void* other = nullptr;
  Dictionary_Create(&other);
  // With a dictionary that is not an ancestor, the call returns false but still writes the full
  // path.
  EXPECT_FALSE(Dictionary_ItemGetPath(third, name, other, path, sizeof(path)));
  EXPECT_STREQ(path, "items[2].name");
  Dictionary_Release(&other);
  // A 6-byte buffer holds five characters plus the terminator, and the call still returns true.
  EXPECT_TRUE(Dictionary_ItemGetPath(third, name, nullptr, path, 6));
  EXPECT_STREQ(path, "items");
}

struct PathTextCase {
  const char* path;
  const char* key;
  const char* parent;
  bool hasParentResult;
  bool hasParent;
  const char* skipRoot;
  bool skipRootResult;
};

// Worked rows: "a.b.c" has key c and parent "a.b", and skipping the root leaves "b.c". In "a[2]"
// the index is the key, and skipping the root leaves empty text but still returns true. "plain"
// has no parent, and SkipRoot returns false yet copies it unchanged. ".x" has no parent, but
// SkipRoot returns true. In "a].b" the stray "]" stays part of the first key.
const PathTextCase kPathTextCases[] = {
    {"a.b.c", "c", "a.b", true, true, "b.c", true},
    {"a[2]", "[2]", "a", true, true, "", true},
    {"a\\b", "b", "a", true, true, "b", true},
    {"plain", "plain", "", false, false, "plain", false},
    {".x", "x", "", false, false, "x", true},
    {"a].b", "b", "a]", true, true, "b", true},
};

TEST_F(DictionaryPathTest, PathTexts) {
  for (const PathTextCase& c : kPathTextCases) {
    SCOPED_TRACE(c.path);
    char buffer[32];
    // One buffer is reused, and each call overwrites it before it is checked.
    Dictionary_PathGetKey(c.path, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, c.key);
    EXPECT_EQ(Dictionary_PathGetParent(c.path, buffer, sizeof(buffer)), c.hasParentResult);
    EXPECT_STREQ(buffer, c.parent);
    EXPECT_EQ(Dictionary_PathHasParent(c.path), c.hasParent);
    EXPECT_EQ(Dictionary_PathSkipRoot(c.path, buffer, sizeof(buffer)), c.skipRootResult);
    EXPECT_STREQ(buffer, c.skipRoot);
  }
}

struct MergeCase {
  const char* label;
  uint32_t flags;
  const char* expected;
};

// Destination {l:[3], k:old, p:keep, .q:dq}; source {l:[1,2], k:new, n:added, .s:secret}.
const MergeCase kMergeCases[] = {
    {"no flags keeps values, replaces lists", 0, "l:[1,2],k:old,p:keep,q:dq,n:added,s:secret"},
    {"overwrite", kDictionaryMergeOverwrite, "l:[1,2],k:new,p:keep,q:dq,n:added,s:secret"},
    {"overwrite and keep lists", kDictionaryMergeOverwrite | kDictionaryMergeKeepLists,
     "l:[3,1,2],k:new,p:keep,q:dq,n:added,s:secret"},
    {"front", kDictionaryMergeFront, "s:secret,n:added,l:[2,1],k:old,p:keep,q:dq"},
    {"skip private", kDictionaryMergeSkipPrivate, "l:[1,2],k:old,p:keep,q:dq,n:added"},
};

// With no flags, existing scalars are kept, new keys are appended in source order, and a list
// present on both sides is replaced by the source list. Overwrite takes the source scalars
// instead. Adding KeepLists appends the source elements after the existing ones, giving [3,1,2].
TEST_F(DictionaryPathTest, MergeFlags) {
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.label);
    void* destination = nullptr;
    void* source = nullptr;
    Dictionary_Create(&destination);
    Dictionary_Create(&source);
    void* list = nullptr;
    Dictionary_AddList(destination, "l", &list, nullptr);
    Dictionary_AddInt32(list, nullptr, 3, nullptr);
    Dictionary_SetStringByKey(destination, "k", "old");
    Dictionary_SetStringByKey(destination, "p", "keep");
    Dictionary_SetStringByKey(destination, ".q", "dq");
    Dictionary_AddList(source, "l", &list, nullptr);
    Dictionary_AddInt32(list, nullptr, 1, nullptr);
    Dictionary_AddInt32(list, nullptr, 2, nullptr);
    Dictionary_SetStringByKey(source, "k", "new");
    Dictionary_SetStringByKey(source, "n", "added");
    Dictionary_SetStringByKey(source, ".s", "secret");
    // With Front, each new item goes to the front, so the new items end up reversed (s, n) and so
    // does the list ([2,1]). A key written with a leading "." is stored without the dot and marked
    // private; SkipPrivate leaves out the source's private s.
    EXPECT_TRUE(Dictionary_Merge(destination, source, c.flags));
    EXPECT_EQ(Show(destination), c.expected);
    Dictionary_Release(&destination);
    Dictionary_Release(&source);
  }
}

TEST_F(DictionaryPathTest, MergeKeepsTypesPrivateMarksAndNestedKeys) {
  void* source = nullptr;
  Dictionary_Create(&source);
  Dictionary_SetStringByPath(source, "a.x", "1");
  Dictionary_SetBooleanByPath(source, "a.flag", true);
  Dictionary_SetStringByKey(source, ".hidden", "h");
  Dictionary_SetStringByPath(root_, "a.y", "2");
  Dictionary_SetInt32ByPath(root_, "a.flag", 5);
  // The nested x is added after y, and flag takes the source's boolean type, not only its value.
  // The private mark on "hidden" comes across with it.
  Dictionary_Merge(root_, source, kDictionaryMergeOverwrite);
  EXPECT_EQ(Show(root_), "a:{y:2,flag:true,x:1},hidden:h");
  DictionaryType type = kDictionaryTypeUnknown;
  void* a = nullptr;
  Dictionary_GetDictionaryByKey(root_, "a", &a);
  Dictionary_GetTypeByKey(a, "flag", &type);
  EXPECT_EQ(type, kDictionaryTypeBoolean);
  void* hidden = nullptr;
  Dictionary_ItemFindByKey(root_, "hidden", nullptr, &hidden);
  EXPECT_TRUE(Dictionary_ItemGetPrivate(root_, hidden, nullptr));

  // From a start item on.
  void* later = nullptr;
  void* destination = nullptr;
  Dictionary_Create(&destination);
  Dictionary_ItemFindByKey(source, "hidden", nullptr, &later);
  // MergeAt starts at the given source item, so "a", which comes before "hidden", is not merged.
  Dictionary_MergeAt(destination, source, later, 0);
  EXPECT_EQ(Show(destination), "hidden:h");
  Dictionary_Release(&destination);
  Dictionary_Release(&source);
}

struct SyncRecorder {
  int values = 0;
  int removes = 0;
};

// Both callbacks only count their calls and return true.
bool CountValue(void*, void*, void* user, const char*, const char*, int32_t) {
  ++static_cast<SyncRecorder*>(user)->values;
  return true;
}

bool CountRemove(void*, void*, void* user, const char*) {
  ++static_cast<SyncRecorder*>(user)->removes;
  return true;
}

TEST_F(DictionaryPathTest, SyncMakesTheDestinationEqual) {
  void* source = nullptr;
  Dictionary_Create(&source);
  Dictionary_SetInt32ByKey(source, "a", 1);
  Dictionary_SetInt32ByKey(root_, "a", 2);
  Dictionary_SetInt32ByKey(root_, "b", 3);
  SyncRecorder recorder;
  Dictionary_SetItemValueChangeCallback(root_, &recorder, CountValue);
  Dictionary_SetItemRemoveCallback(root_, &recorder, CountRemove);
  // Sync changes a from 2 to 1, which is one value callback, and removes b, which the source
  // lacks, which is one remove callback.
  EXPECT_TRUE(Dictionary_Sync(root_, source, nullptr, nullptr));
  EXPECT_EQ(Show(root_), "a:1");
  EXPECT_EQ(recorder.values, 1);
  EXPECT_EQ(recorder.removes, 1);
  // A second sync changes nothing and runs no callback.
  EXPECT_TRUE(Dictionary_Sync(root_, source, nullptr, nullptr));
  EXPECT_EQ(recorder.values, 1);
  EXPECT_EQ(recorder.removes, 1);
  // Clearing the callbacks means nothing calls into the local recorder after the test body ends.
  Dictionary_SetItemValueChangeCallback(root_, nullptr, nullptr);
  Dictionary_SetItemRemoveCallback(root_, nullptr, nullptr);
  Dictionary_Release(&source);
}

// The filter returns false for a source item keyed "b", and that item then never reaches the
// destination.
bool SkipKeyB(void* destination, void*, void* source, void* item) {
  (void)destination;
  const char* key = nullptr;
  return !(Dictionary_ItemGetKeyPtr(source, item, &key) && std::string(key) == "b");
}

TEST_F(DictionaryPathTest, SyncListsNestedTreesAndFilter) {
  void* source = nullptr;
  Dictionary_Create(&source);
  Dictionary_SetStringByPath(source, "d.x", "1");
  void* list = nullptr;
  Dictionary_AddList(source, "l", &list, nullptr);
  for (const char* text : {"p", "q", "r"}) Dictionary_AddString(list, nullptr, text, nullptr);
  Dictionary_SetStringByKey(source, "b", "filtered");

  Dictionary_SetStringByPath(root_, "d.x", "0");
  Dictionary_SetStringByPath(root_, "d.y", "gone");
  void* target = nullptr;
  Dictionary_AddList(root_, "l", &target, nullptr);
  for (const char* text : {"p", "z", "s", "t", "u"}) Dictionary_AddString(target, nullptr, text, nullptr);
  // d.x takes the source value, d.y is removed, and list l ends up exactly as p,q,r, dropping
  // z,s,t,u. The filtered b is not added.
  EXPECT_TRUE(Dictionary_Sync(root_, source, nullptr, SkipKeyB));
  EXPECT_EQ(Show(root_), "d:{x:1},l:[p,q,r]");
  Dictionary_Release(&source);
}

TEST_F(DictionaryPathTest, RemoveMissingKeysUsesSourceValues) {
  for (const char* key : {"a", "b", "c"}) Dictionary_SetStringByKey(root_, key, "v");
  Dictionary_AddString(root_, nullptr, "keyless", nullptr);
  void* names = nullptr;
  Dictionary_Create(&names);
  Dictionary_AddString(names, nullptr, "c", nullptr);
  Dictionary_AddString(names, nullptr, "a", nullptr);
  // Keyed items whose key is not among the values of names are removed, whatever order those
  // values are in. The keyless item stays.
  Dictionary_RemoveMissingKeys(root_, names);
  EXPECT_EQ(Show(root_), "a:v,c:v,keyless");
  Dictionary_Release(&names);
}

TEST_F(DictionaryPathTest, SkipRoot) {
  void* result = nullptr;
  void* child = nullptr;
  Dictionary_AddDictionary(root_, nullptr, &child, nullptr);
  // A root holding only one keyless dictionary is skipped down to that child, while a root with
  // two items is returned as it is.
  Dictionary_SkipRoot(root_, &result);
  EXPECT_EQ(result, child);
  Dictionary_AddString(root_, nullptr, "second", nullptr);
  Dictionary_SkipRoot(root_, &result);
  EXPECT_EQ(result, root_);
  Dictionary_Reset(root_);
  Dictionary_AddList(root_, nullptr, &child, nullptr);
  // A lone list is not skipped by SkipRoot, but it is skipped by SkipRootContainer.
  Dictionary_SkipRoot(root_, &result);
  EXPECT_EQ(result, root_);
  Dictionary_SkipRootContainer(root_, &result);
  EXPECT_EQ(result, child);
}

struct SeparatedCase {
  const char* label;
  const char* text;
  char keySeparator;
  char itemSeparator;
  const char* tree;
  const char* written;
};

// Worked rows: an item with no key separator gets the value true and is written back as the bare
// key. Empty items and repeated separators are skipped, and a key separator of 0 gives a keyless
// list. Values keep their spaces, and the written text puts the item separator after every item.
const SeparatedCase kSeparatedCases[] = {
    {"header parameters", "text/html; charset=utf-8", '=', ';', "text/html:true,charset:utf-8",
     "text/html;charset=utf-8;"},
    {"runs of separators count as one", ";;a==1;;;b=2 ;", '=', ';', "a:1,b:2 ", "a=1;b=2 ;"},
    {"keyless list", "x,y,,z", 0, ',', "x,y,z", "x,y,z,"},
    {"value kept untrimmed", "k= v ", '=', ';', "k: v ", "k= v ;"},
};

TEST_F(DictionaryPathTest, SeparatedListText) {
  for (const SeparatedCase& c : kSeparatedCases) {
    SCOPED_TRACE(c.label);
    Dictionary_Reset(root_);
    EXPECT_TRUE(Dictionary_ConvertFromString(root_, c.text, static_cast<int32_t>(strlen(c.text)), c.keySeparator,
                                             c.itemSeparator));
    EXPECT_EQ(Show(root_), c.tree);
    char buffer[64];
    EXPECT_TRUE(Dictionary_ConvertToString(root_, buffer, sizeof(buffer), c.keySeparator, c.itemSeparator));
    EXPECT_STREQ(buffer, c.written);
  }
  // After the loop the root holds "k" with " v ", whose text "k= v ;" needs 7 bytes. A 5-byte
  // buffer makes the call fail, yet it still holds the first four characters.
  char small[5];
  EXPECT_FALSE(Dictionary_ConvertToString(root_, small, sizeof(small), '=', ';'));
  EXPECT_STREQ(small, "k= v");
  // Only the given length is read.
  Dictionary_Reset(root_);
  // A length of 3 covers only "a;b", so "c" is never read.
  Dictionary_ConvertFromString(root_, "a;b;c", 3, 0, ';');
  EXPECT_EQ(Show(root_), "a,b");
}

TEST_F(DictionaryPathTest, OperationTableReachesEveryOperation) {
  // Calls through the table act on the same dictionary. The loop reads DictionaryVtbl as an array
  // of pointer slots and requires every slot to be filled.
  const DictionaryVtbl* table = Dictionary_GetVtbl(root_);
  void* item = nullptr;
  table->AddString(root_, "k", "v", &item);
  char buffer[8];
  EXPECT_TRUE(table->GetStringByPath(root_, "k", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "v");
  const void* const* slots = reinterpret_cast<const void* const*>(table);
  for (size_t slot = 0; slot < sizeof(DictionaryVtbl) / sizeof(void*); ++slot) EXPECT_NE(slots[slot], nullptr) << slot;
}

}  // namespace
