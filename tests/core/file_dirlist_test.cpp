// Tests of DirectoryList: starting a listing (with and without a pattern), the current entry,
// settings and misuse, and tree walks over real temporary trees, checked against find: orders,
// flags, depths, patterns, hidden files, links never entered, callbacks that skip or stop, and a
// directory swapped for a link while the walk runs.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/str.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

using fstest::WriteWhole;

// One callback call: its depth (0 for entries directly in the root) and its path relative to the
// root.
struct Visit {
  int32_t depth;
  std::string path;  // relative to the root, directories with a trailing '/'
};

// What a walk reported, plus how the callback should act: which paths to refuse, and where to swap
// a directory for a link.
struct WalkRecord {
  std::string root;  // with a trailing '/'
  std::vector<Visit> visits;
  // Answers false for these relative paths.
  std::set<std::string> refuse;
  // Runs for this relative path before answering.
  std::string swapAt;
  std::string swapTo;
};

// Checks that each path starts with the root and that the list sits on the named entry, then
// records the visit. The name is the last component without the trailing '/': "a/b/c/" gives "c",
// and "abc", which has no '/', gives npos+1 = 0, the whole name.
bool RecordVisit(void* list, void* user, int32_t depth, const char* path) {
  auto* record = static_cast<WalkRecord*>(user);
  std::string full = path;
  EXPECT_EQ(full.compare(0, record->root.size(), record->root), 0) << full;
  std::string relative = full.substr(record->root.size());
  // The list is on the entry the callback is told about.
  char name[1024];
  DirectoryList_GetName(list, name, sizeof(name));
  std::string expectedName = relative;
  if (!expectedName.empty() && expectedName.back() == '/') expectedName.pop_back();
  expectedName = expectedName.substr(expectedName.find_last_of('/') + 1);
  EXPECT_EQ(name, expectedName);
  record->visits.push_back({depth, relative});
  // At swapAt the directory is renamed away and a link to swapTo is made under its name, between
  // its callback and the walk going into it. The trailing '/' is dropped first so that rename and
  // symlink see the plain path.
  if (relative == record->swapAt) {
    std::string target = record->root + relative;
    target.pop_back();
    EXPECT_EQ(rename(target.c_str(), (target + ".moved").c_str()), 0);
    EXPECT_EQ(symlink(record->swapTo.c_str(), target.c_str()), 0);
  }
  // Returns false for paths in refuse and true for all others.
  return record->refuse.count(relative) == 0;
}

// Returns everything the command prints on stdout, or an empty string if popen fails.
std::string RunText(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char block[4096];
  size_t got = 0;
  while ((got = fread(block, 1, sizeof(block), pipe)) > 0) output.append(block, got);
  pclose(pipe);
  return output;
}

// What find reports for the same walk: "depth path" with directories ending in '/'.
std::multiset<std::string> FindReport(const std::string& root, int32_t maxDepth, int32_t flags,
                                      const std::string& findNames) {
  // -mindepth 1 leaves out the root itself. The walk's depth 0 means entries in the root, which
  // find counts as depth 1, so find's limit is maxDepth + 1 and each parsed depth is lowered by
  // one.
  std::string command = "find '" + root + "' -mindepth 1";
  if (maxDepth >= 0) command += " -maxdepth " + std::to_string(maxDepth + 1);
  std::string directories = "-type d";
  // Anything that is not a directory counts as a file, links to directories included, and only
  // files are filtered by name.
  std::string files = "! -type d";
  if (!findNames.empty()) files += " \\( " + findNames + " \\)";
  // flags are the walk's file bit (1) and directory bit (2); with neither set, nothing is run and
  // the report is empty.
  if (flags == 0) return {};
  if (flags == 1) command += " " + files;
  if (flags == 2) command += " " + directories;
  if (flags == 3) command += " \\( " + directories + " -o \\( " + files + " \\) \\)";
  // Each line is find's depth, type letter and path below the root: "3 f a/b/deep.log" becomes "2
  // a/b/deep.log". Type 'd' gets a trailing '/'; a link's type letter is 'l', so dirlink stays
  // without one.
  command += " -printf '%d %y %P\\n'";
  std::multiset<std::string> report;
  for (const std::string& line : TestSplitLines(RunText(command))) {
    size_t first = line.find(' ');
    int depth = std::stoi(line.substr(0, first)) - 1;
    char type = line[first + 1];
    std::string path = line.substr(first + 3);
    if (type == 'd') path += "/";
    report.insert(std::to_string(depth) + " " + path);
  }
  return report;
}

// A multiset, so the comparison ignores order but still counts duplicates; order is checked
// separately.
std::multiset<std::string> WalkReport(const std::vector<Visit>& visits) {
  std::multiset<std::string> report;
  for (const Visit& visit : visits) report.insert(std::to_string(visit.depth) + " " + visit.path);
  return report;
}

// True only for paths strictly below: "a/x.txt" is below "a/", but "a/" is not below itself.
bool IsBelow(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0;
}

// Returns the parent with its trailing '/': "a/b/c/" gives "a/b/", and a root-level name gives "".
std::string ParentOf(const std::string& path) {
  std::string trimmed = path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? "" : trimmed.substr(0, slash + 1);
}

class DirectoryListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    // root_ keeps its trailing separator, so root_ + name is a path and RecordVisit can cut off
    // the prefix.
    root_ = dir_.path() + "/tree/";
    outside_ = dir_.path() + "/outside";
    // tree/
    //   a/ (x.txt, .hidden, b/ (deep.log, c/ (leaf.TXT)))
    //   e/ (empty)
    //   abc, X.TXT, .dot, notes.md
    //   dirlink -> ../outside (a directory with secret.txt)
    //   filelink -> abc, dangling -> missing
    for (const char* directory : {"tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/e", "outside"}) {
      mkdir((dir_.path() + "/" + directory).c_str(), 0755);
    }
    for (const char* file : {"tree/a/x.txt", "tree/a/.hidden", "tree/a/b/deep.log", "tree/a/b/c/leaf.TXT",
                             "tree/abc", "tree/X.TXT", "tree/.dot", "tree/notes.md", "outside/secret.txt"}) {
      WriteWhole(dir_.path() + "/" + file, file);
    }
    // The link target is relative to tree/, so dirlink reaches the outside/ folder next to it.
    symlink("../outside", (root_ + "dirlink").c_str());
    symlink("abc", (root_ + "filelink").c_str());
    symlink("missing", (root_ + "dangling").c_str());
    ASSERT_TRUE(DirectoryList_Create(&list_));
  }
  // Release returns the number of references left; 0 means the test held the last one.
  void TearDown() override { EXPECT_EQ(DirectoryList_Release(&list_), 0); }

  // Sets the walk order, flags, depth limit and callback on the fixture's list, then walks root_
  // with the pattern. The callback fills the record during the walk.
  WalkRecord Walk(int32_t order, int32_t flags, int32_t maxDepth, const char* pattern, bool* result) {
    WalkRecord record;
    record.root = root_;
    EXPECT_TRUE(DirectoryList_SetWalkOrder(list_, order));
    DirectoryList_SetWalkFlags(list_, flags);
    DirectoryList_SetMaxDepth(list_, maxDepth);
    DirectoryList_SetWalkCallback(list_, &record, RecordVisit);
    *result = DirectoryList_Walk(list_, root_.c_str(), pattern);
    return record;
  }

  // Start puts the list on the first entry, and GetNext moves on until it fails. The names are
  // sorted so the result does not depend on listing order.
  std::vector<std::string> StartNames(bool withPattern, const std::string& path) {
    std::vector<std::string> names;
    if (!DirectoryList_Start(list_, withPattern, path.c_str())) return names;
    do {
      char name[1024];
      DirectoryList_GetName(list_, name, sizeof(name));
      names.push_back(name);
    } while (DirectoryList_GetNext(list_));
    std::sort(names.begin(), names.end());
    return names;
  }

  TestTempDir dir_;
  std::string root_;
  std::string outside_;
  void* list_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Listing one directory
// ---------------------------------------------------------------------------------------------

TEST_F(DirectoryListTest, StartListsTheDirectoryOrItsParentOrTheMatches) {
  using Names = std::vector<std::string>;
  // With a trailing separator the directory itself is listed; "e" is empty, so only its dot
  // entries appear.
  EXPECT_EQ(StartNames(false, root_ + "e/"), (Names{".", ".."}));
  // Without a trailing separator the last component is replaced by "*": the parent is listed.
  EXPECT_EQ(StartNames(false, root_ + "e"), (Names{".", "..", ".dot", "X.TXT", "a", "abc", "dangling", "dirlink",
                                                    "e", "filelink", "notes.md"}));
  char directory[1024];
  DirectoryList_GetDirectory(list_, directory, sizeof(directory));
  // The directory text keeps the path as given, "e" included, even though the parent was listed.
  EXPECT_STREQ(directory, (root_ + "e").c_str());
  // A pattern keeps its case-less wildcard; the directory text loses the pattern.
  EXPECT_EQ(StartNames(true, root_ + "*.txt"), (Names{"X.TXT"}));
  DirectoryList_GetDirectory(list_, directory, sizeof(directory));
  EXPECT_STREQ(directory, root_.c_str());
  // No match and a missing directory both make Start fail.
  EXPECT_TRUE(StartNames(true, root_ + "*.none").empty());
  EXPECT_TRUE(StartNames(false, root_ + "missing/").empty());
  // Stop empties the directory text.
  EXPECT_TRUE(DirectoryList_Stop(list_));
  DirectoryList_GetDirectory(list_, directory, sizeof(directory));
  EXPECT_STREQ(directory, "");
}

TEST_F(DirectoryListTest, TheFirstEntryIsThereRightAfterStartWithItsRecord) {
  // A 1000-byte file made read-only, with a modification time of 1500000000 seconds; UTIME_OMIT
  // leaves the access time alone.
  WriteWhole(root_ + "e/one", std::string(1000, 'x'));
  chmod((root_ + "e/one").c_str(), 0444);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
  utimensat(AT_FDCWD, (root_ + "e/one").c_str(), times, 0);
  // A pattern with no wildcard selects only that entry, and Start already holds it, so its record
  // can be read before any GetNext.
  ASSERT_TRUE(DirectoryList_Start(list_, true, (root_ + "e/one").c_str()));
  char name[64];
  DirectoryList_GetName(list_, name, sizeof(name));
  EXPECT_STREQ(name, "one");
  uint64_t size = 0;
  uint64_t allocated = 0;
  double modified = 0;
  EXPECT_TRUE(DirectoryList_GetSize(list_, &size));
  EXPECT_TRUE(DirectoryList_GetAllocatedSize(list_, &allocated));
  EXPECT_TRUE(DirectoryList_GetModifiedTime(list_, &modified));
  struct stat status;
  ASSERT_EQ(lstat((root_ + "e/one").c_str(), &status), 0);
  EXPECT_EQ(size, 1000u);
  // The allocated size is the file's 512-byte blocks as lstat counts them.
  EXPECT_EQ(allocated, static_cast<uint64_t>(status.st_blocks) * 512);
  EXPECT_EQ(modified, 1500000000.0);
  // The file is read-only because 0444 leaves no write bit.
  EXPECT_TRUE(DirectoryList_IsReadOnly(list_));
  EXPECT_FALSE(DirectoryList_IsDirectory(list_));
  EXPECT_FALSE(DirectoryList_IsHidden(list_));
  EXPECT_FALSE(DirectoryList_IsSystem(list_));
  EXPECT_FALSE(DirectoryList_IsDots(list_));
  // There was only one match, so there is no next entry.
  EXPECT_FALSE(DirectoryList_GetNext(list_));

  struct AttributeCase {
    const char* pattern;
    bool directory, link, hidden, dots;
  };
  // "a" is a directory, and ".dot" is hidden by its leading dot. "dirlink" is a link and not a
  // directory, because its own entry is described rather than its target.
  const AttributeCase cases[] = {
      {"a", true, false, false, false},     {".dot", false, false, true, false},
      {"dirlink", false, true, false, false},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(DirectoryList_Start(list_, true, (root_ + c.pattern).c_str()));
    EXPECT_EQ(DirectoryList_IsDirectory(list_), c.directory);
    EXPECT_EQ(DirectoryList_IsSymLink(list_), c.link);
    EXPECT_EQ(DirectoryList_IsHidden(list_), c.hidden);
    EXPECT_EQ(DirectoryList_IsDots(list_), c.dots);
  }
  // An empty directory lists exactly its two dot entries.
  int dots = 0;
  mkdir((root_ + "z").c_str(), 0755);
  ASSERT_TRUE(DirectoryList_Start(list_, false, (root_ + "z/").c_str()));
  do {
    EXPECT_TRUE(DirectoryList_IsDots(list_));
    // Dot entries count as directories and as hidden.
    EXPECT_TRUE(DirectoryList_IsDirectory(list_));
    EXPECT_TRUE(DirectoryList_IsHidden(list_));
    ++dots;
  } while (DirectoryList_GetNext(list_));
  EXPECT_EQ(dots, 2);
}

// Counts the find calls a list makes and keeps the last search text it passed.
struct CountingFind {
  int firsts = 0;
  int nexts = 0;
  int closes = 0;
  std::string search;
} g_counting;

// Each wrapper counts the call, then calls the platform function it replaces, so listing works as
// before.
bool CountingFirst(const char* search, PlatformFindStruct* find, void** handle) {
  g_counting.firsts++;
  g_counting.search = search;
  return Platform_FindFirstFile(search, find, handle);
}
bool CountingNext(void* handle, PlatformFindStruct* find) {
  g_counting.nexts++;
  return Platform_FindNextFile(handle, find);
}
bool CountingClose(void** handle) {
  g_counting.closes++;
  return Platform_FindClose(handle);
}

TEST_F(DirectoryListTest, ListingGoesThroughTheReplaceableFindFunctionsButWalksDoNot) {
  g_counting = CountingFind();
  DirectoryList_SetFindFirstFileCallback(list_, nullptr, CountingFirst);
  DirectoryList_SetFindNextFileCallback(list_, nullptr, CountingNext);
  DirectoryList_SetFindCloseCallback(list_, nullptr, CountingClose);
  // The search is the directory plus "*". Three next calls return "..", "c" and "deep.log", and a
  // fourth fails at the end, which makes four.
  EXPECT_EQ(StartNames(false, root_ + "a/b/"), (std::vector<std::string>{".", "..", "c", "deep.log"}));
  EXPECT_EQ(g_counting.firsts, 1);
  EXPECT_EQ(g_counting.search, root_ + "a/b/*");
  EXPECT_EQ(g_counting.nexts, 4);
  DirectoryList_Stop(list_);
  EXPECT_EQ(g_counting.closes, 2);  // the start's own stop and this one
  bool result = false;
  // A walk goes through other functions, so the first-file count stays at 1.
  WalkRecord record = Walk(1, 0xF, -1, nullptr, &result);
  EXPECT_TRUE(result);
  EXPECT_FALSE(record.visits.empty());
  EXPECT_EQ(g_counting.firsts, 1);
}

TEST_F(DirectoryListTest, StackedListsLifeAndSettings) {
  ASSERT_LE(DirectoryList_SizeOf(), kDirectoryListStackSize);
  // A stacked list lives in caller memory of at least SizeOf bytes with the given alignment. The
  // 0xAB fill means nothing can rely on the memory starting zeroed.
  alignas(kDirectoryListStackAlign) uint8_t memory[kDirectoryListStackSize];
  memset(memory, 0xAB, sizeof(memory));
  ASSERT_TRUE(DirectoryList_Stack(memory));
  char id[64] = "unchanged";
  DirectoryList_GetInstanceId(memory, id, sizeof(id));
  EXPECT_STREQ(id, "");
  // The defaults: both orders are taken, others refused.
  EXPECT_FALSE(DirectoryList_SetWalkOrder(memory, 3));
  EXPECT_FALSE(DirectoryList_SetWalkOrder(memory, 0));
  EXPECT_TRUE(DirectoryList_SetWalkOrder(memory, 2));
  EXPECT_TRUE(DirectoryList_SetDirectory(memory, "/some/where"));
  char directory[8];
  DirectoryList_GetDirectory(memory, directory, sizeof(directory));
  // An 8-byte output holds seven characters and the terminator, so "/some/where" comes back as
  // "/some/w".
  EXPECT_STREQ(directory, "/some/w");
  EXPECT_TRUE(DirectoryList_Start(memory, false, (root_ + "a/").c_str()));
  EXPECT_TRUE(DirectoryList_Unstack(memory));

  // AddRef returns the same list. Release then reports one reference left and nulls the caller's
  // pointer.
  void* second = DirectoryList_AddRef(list_);
  EXPECT_EQ(second, list_);
  EXPECT_EQ(DirectoryList_Release(&second), 1);
  EXPECT_EQ(second, nullptr);
}

TEST(DirectoryListDeathTest, MisuseAborts) {
  TestCore_Init();
  // A null list, a list call on a File object, and null pointers for a walk root or a size output
  // each abort with the core's message.
  EXPECT_DEATH(DirectoryList_GetNext(nullptr), "Pointer is NULL");
  void* dictionaryLike = nullptr;
  ASSERT_TRUE(File_Create(&dictionaryLike));
  EXPECT_DEATH(DirectoryList_Stop(dictionaryLike), "Class mismatch pointer");
  File_Release(&dictionaryLike);
  void* list = nullptr;
  ASSERT_TRUE(DirectoryList_Create(&list));
  EXPECT_DEATH(DirectoryList_Walk(list, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(DirectoryList_GetSize(list, nullptr), "Pointer is NULL");
  DirectoryList_Release(&list);
}

// ---------------------------------------------------------------------------------------------
// Walks against find
// ---------------------------------------------------------------------------------------------

struct WalkCase {
  const char* label;
  // 1 reports a directory before its contents, 2 after them.
  int32_t order;
  // Bit 1 reports files and bit 2 directories. 0xF sets higher bits as well; only flags & 3 is
  // passed to find.
  int32_t flags;
  int32_t maxDepth;
  const char* pattern;    // null: every file
  const char* findNames;  // the same selection as find tests
};

// Depth 0 reports the root's entries, directories among them, without entering any. "a*;*.txt" is
// two patterns split by ';' and matched without case; it selects abc, X.TXT, a/x.txt and leaf.TXT,
// while directories are reported whether they match or not. ".*" selects ".dot" and "a/.hidden".
constexpr WalkCase kWalkCases[] = {
    {"everything, directory first", 1, 0xF, -1, nullptr, ""},
    {"everything, contents first", 2, 0xF, -1, nullptr, ""},
    {"files only: directories entered, not reported", 1, 0x1, -1, nullptr, ""},
    {"directories only", 1, 0x2, -1, nullptr, ""},
    {"depth 0: root's subdirectories reported, not entered", 1, 0xF, 0, nullptr, ""},
    {"depth 1", 2, 0x3, 1, nullptr, ""},
    {"patterns select files, case-less, not directories", 1, 0xF, -1, "a*;*.txt", "-iname 'a*' -o -iname '*.txt'"},
    {"hidden files by pattern", 1, 0x1, -1, ".*", "-iname '.*'"},
    {"no flags reports nothing", 1, 0x0, -1, nullptr, ""},
};

TEST_F(DirectoryListTest, WalksReportWhatFindReports) {
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(c.label);
    bool result = false;
    WalkRecord record = Walk(c.order, c.flags, c.maxDepth, c.pattern, &result);
    EXPECT_TRUE(result);
    // find must report every entry the walk reports, with the same depth and trailing '/', and no
    // others.
    EXPECT_EQ(WalkReport(record.visits), FindReport(root_, c.maxDepth, c.flags & 3, c.findNames));
    // Nothing of what the link to a directory points at is walked.
    for (const Visit& visit : record.visits) EXPECT_EQ(visit.path.find("dirlink/"), std::string::npos);
    // Order within the walk: a directory's subdirectories (with their subtrees) come before its
    // files, and the directory itself before (order 1) or after (order 2) everything below it.
    for (size_t index = 0; index < record.visits.size(); ++index) {
      const std::string& path = record.visits[index].path;
      for (size_t other = 0; other < record.visits.size(); ++other) {
        const std::string& second = record.visits[other].path;
        // A directory comes before everything under it in order 1 and after it in order 2.
        if (path.back() == '/' && IsBelow(second, path)) {
          EXPECT_EQ(index < other, c.order == 1) << path << " / " << second;
        }
        bool samePlace = ParentOf(path) == ParentOf(second);
        // A file comes after every subdirectory of its own folder.
        if (samePlace && path.back() != '/' && second.back() == '/') {
          EXPECT_GT(index, other) << path;
        }
      }
    }
  }
}

// Links are reported once at depth 0 without a trailing '/', whatever they point to and even if
// they point nowhere.
TEST_F(DirectoryListTest, LinksAreReportedAsFilesAndNeverEntered) {
  bool result = false;
  WalkRecord record = Walk(1, 0xF, -1, nullptr, &result);
  EXPECT_TRUE(result);
  std::multiset<std::string> report = WalkReport(record.visits);
  EXPECT_EQ(report.count("0 dirlink"), 1u);
  EXPECT_EQ(report.count("0 dirlink/"), 0u);
  EXPECT_EQ(report.count("0 dangling"), 1u);
  EXPECT_EQ(report.count("0 filelink"), 1u);
}

TEST_F(DirectoryListTest, CallbacksThatRefuse) {
  bool result = false;
  // Order 1: a refused directory is not entered.
  {
    WalkRecord record;
    record.root = root_;
    // Refusing "a/" keeps the walk out of it, yet the walk goes on: "abc" is still reported.
    record.refuse = {"a/"};
    DirectoryList_SetWalkCallback(list_, &record, RecordVisit);
    EXPECT_TRUE(DirectoryList_Walk(list_, root_.c_str(), nullptr));
    for (const Visit& visit : record.visits) EXPECT_FALSE(IsBelow(visit.path, "a/")) << visit.path;
    EXPECT_EQ(WalkReport(record.visits).count("0 abc"), 1u);
  }
  // Order 2: the subtree was walked before the directory's callback answers.
  {
    // In order 2 a directory's callback comes after its contents, so refusing it cannot keep
    // "a/b/c/leaf.TXT" from being reported.
    DirectoryList_SetWalkOrder(list_, 2);
    WalkRecord record;
    record.root = root_;
    record.refuse = {"a/"};
    DirectoryList_SetWalkCallback(list_, &record, RecordVisit);
    EXPECT_TRUE(DirectoryList_Walk(list_, root_.c_str(), nullptr));
    EXPECT_EQ(WalkReport(record.visits).count("3 a/b/c/leaf.TXT"), 1u);
  }
  // A file's false: the rest of its directory is still reported, the walk is false, and nothing
  // more of the parents is visited.
  {
    DirectoryList_SetWalkOrder(list_, 1);
    mkdir((root_ + "e/f").c_str(), 0755);
    // Three more files in c, so the refused file has siblings on both sides.
    for (const char* name : {"1", "2", "3"}) WriteWhole(root_ + "a/b/c/" + name, name);
    WalkRecord record;
    record.root = root_;
    record.refuse = {"a/b/c/2"};
    DirectoryList_SetWalkCallback(list_, &record, RecordVisit);
    result = DirectoryList_Walk(list_, root_.c_str(), nullptr);
    // Refusing "a/b/c/2" makes the walk return false. Every file of c is still reported, but
    // "a/b/deep.log", "a/x.txt" and the root's "abc", which would come after c, are not.
    EXPECT_FALSE(result);
    std::multiset<std::string> report = WalkReport(record.visits);
    for (const char* name : {"3 a/b/c/1", "3 a/b/c/2", "3 a/b/c/3", "3 a/b/c/leaf.TXT"}) {
      EXPECT_EQ(report.count(name), 1u) << name;
    }
    EXPECT_EQ(report.count("2 a/b/deep.log"), 0u);
    EXPECT_EQ(report.count("1 a/x.txt"), 0u);
    EXPECT_EQ(report.count("0 abc"), 0u);
    // A parent's order-2 callback that refuses the failed directory hides the failure.
    DirectoryList_SetWalkOrder(list_, 2);
    WalkRecord hidden;
    hidden.root = root_;
    hidden.refuse = {"a/b/c/2", "a/b/c/"};
    DirectoryList_SetWalkCallback(list_, &hidden, RecordVisit);
    // Once c's own callback refuses it, the walk is true again and goes on to the root's files.
    EXPECT_TRUE(DirectoryList_Walk(list_, root_.c_str(), nullptr));
    EXPECT_EQ(WalkReport(hidden.visits).count("0 abc"), 1u);
  }
}

TEST_F(DirectoryListTest, MissingRootsAndRootLinksGiveTrueWithoutCalls) {
  // A missing root, a root that is a link to a directory (with or without '/'), and a file given
  // as a directory all give true with no calls.
  for (std::string root : {dir_.path() + "/missing/", root_ + "dirlink/", root_ + "dirlink", root_ + "abc/"}) {
    SCOPED_TRACE(root);
    WalkRecord record;
    record.root = root;
    DirectoryList_SetWalkCallback(list_, &record, RecordVisit);
    EXPECT_TRUE(DirectoryList_Walk(list_, root.c_str(), nullptr));
    EXPECT_TRUE(record.visits.empty());
  }
}

TEST_F(DirectoryListTest, ADirectorySwappedForALinkWhileTheWalkRunsIsNotFollowed) {
  // The callback moves a/ away and puts a link to outside/ in its place before the walk enters.
  WalkRecord record;
  record.root = root_;
  record.swapAt = "a/";
  record.swapTo = outside_;
  DirectoryList_SetWalkCallback(list_, &record, RecordVisit);
  EXPECT_TRUE(DirectoryList_Walk(list_, root_.c_str(), nullptr));
  // Nothing below "a/" may be visited: neither the link's target "secret.txt" nor the contents of
  // the moved directory.
  for (const Visit& visit : record.visits) {
    EXPECT_EQ(visit.path.find("secret"), std::string::npos) << visit.path;
    EXPECT_FALSE(IsBelow(visit.path, "a/")) << visit.path;
  }
}

struct StatusCheck {
  int checked = 0;
};

// The record of the walk's list describes the entry the callback is told about.
bool CheckEntryStatus(void* list, void* user, int32_t, const char* path) {
  std::string full = path;
  // Directory paths arrive with a trailing '/', which is dropped for lstat.
  if (full.back() == '/') full.pop_back();
  struct stat status;
  EXPECT_EQ(lstat(full.c_str(), &status), 0) << full;
  uint64_t size = 0;
  uint64_t allocated = 0;
  double modified = 0;
  DirectoryList_GetSize(list, &size);
  DirectoryList_GetAllocatedSize(list, &allocated);
  DirectoryList_GetModifiedTime(list, &modified);
  EXPECT_EQ(size, static_cast<uint64_t>(status.st_size)) << full;
  EXPECT_EQ(allocated, static_cast<uint64_t>(status.st_blocks) * 512) << full;
  // Only whole seconds are compared, so the list's time must have no fractional part.
  EXPECT_EQ(modified, static_cast<double>(status.st_mtim.tv_sec)) << full;
  // A link is never read-only here; any other entry is read-only when it has no write bit at all.
  EXPECT_EQ(DirectoryList_IsReadOnly(list), !S_ISLNK(status.st_mode) && (status.st_mode & 0222) == 0) << full;
  EXPECT_EQ(DirectoryList_IsSymLink(list), S_ISLNK(status.st_mode)) << full;
  EXPECT_EQ(DirectoryList_IsDirectory(list), S_ISDIR(status.st_mode)) << full;
  static_cast<StatusCheck*>(user)->checked++;
  return true;
}

TEST_F(DirectoryListTest, WalkCallbacksReadEachEntrysOwnStatus) {
  // 70000 bytes take many blocks, x.txt becomes read-only, and c gets a set modification time.
  WriteWhole(root_ + "a/b/big", std::string(70000, 'b'));
  chmod((root_ + "a/x.txt").c_str(), 0444);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  utimensat(AT_FDCWD, (root_ + "a/b/c").c_str(), times, 0);
  StatusCheck check;
  DirectoryList_SetWalkCallback(list_, &check, CheckEntryStatus);
  EXPECT_TRUE(DirectoryList_Walk(list_, root_.c_str(), nullptr));
  // Each entry is checked once: 9 in the root, 3 in a, 3 in b (with "big") and 1 in c make 16.
  // Links are not entered and e is empty.
  EXPECT_EQ(check.checked, 16);
}

bool CollectLog(void* user, const char* format, ...) {
  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  // Formats the message into a 2048-byte line and keeps it.
  String_VPrint(line, sizeof(line), format, arguments);
  va_end(arguments);
  static_cast<std::vector<std::string>*>(user)->push_back(line);
  return true;
}

TEST_F(DirectoryListTest, VerboseWalksLogRootDirectoriesAndFiles) {
  std::vector<std::string> lines;
  DirectoryList_SetLogCallback(list_, &lines, CollectLog);
  // Without verbose, nothing is logged.
  DirectoryList_Walk(list_, (root_ + "a/b").c_str(), nullptr);
  EXPECT_TRUE(lines.empty());
  DirectoryList_SetVerbose(list_, true);
  EXPECT_TRUE(DirectoryList_GetVerbose(list_));
  DirectoryList_Walk(list_, (root_ + "a/b").c_str(), nullptr);
  auto logged = [&lines](const std::string& piece) {
    return std::count_if(lines.begin(), lines.end(),
                         [&piece](const std::string& line) { return line.find(piece) != std::string::npos; });
  };
  // The root, passed without '/', is logged with one; each directory and file is logged exactly
  // once with its full path.
  EXPECT_EQ(logged("Root - " + root_ + "a/b/"), 1);
  EXPECT_EQ(logged("Directory - " + root_ + "a/b/c/"), 1);
  EXPECT_EQ(logged("File - " + root_ + "a/b/c/leaf.TXT"), 1);
  EXPECT_EQ(logged("File - " + root_ + "a/b/deep.log"), 1);
}

}  // namespace
