// Tests of the directory task types run through the engine in temporary folders: creating,
// copying, moving and deleting trees (never through a link out of them), existence and emptiness,
// listings with their sub-actions, write access, free space against df, and the permission cases
// of both file and directory types in a workflow run by an unprivileged user.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/file.h"
#include "engine/task.h"
#include "tests/core/fs-test-support.h"
#include "tests/workflow/filet-test-support.h"

namespace {

using filettest::FiletTest;
using filettest::Outcome;
using filettest::Quote;
using fstest::ReadWhole;

// The main task gets eight outcome members, from exists to notEnough, and each runs the "mark"
// action with its own name as text. Marks(marks_) therefore shows which outcome fired. "entry" and
// "refuse" are defined for documents that name them.
std::string Document(const std::string& type, const std::string& members) {
  std::string marks;
  for (const char* name : {"exists", "missing", "empty", "notEmpty", "writable", "notWritable", "enough", "notEnough"})
    marks += std::string(", \"") + name + "\": {\"action\": \"mark\", \"text\": \"" + name + "\"}";
  // For example, Document("DirectoryExists", "\"path\": \"/x\"") gives {"main": {"type":
  // "DirectoryExists", "path": "/x", "exists": {...}, ...}, "mark": {...}, "entry": {...},
  // "refuse": {...}}.
  return "{\"main\": {\"type\": \"" + type + "\"" + (members.empty() ? "" : ", " + members) + marks +
         "}, \"mark\": {\"type\": \"Mark\"}, \"entry\": {\"type\": \"Mark\"}, \"refuse\": {\"type\": \"Refuse\"}}";
}

std::string Marks(const std::vector<std::string>& marks) {
  std::string text;
  // Marks are joined by a bare comma, so {"a", "b"} gives "a,b" and no marks give "".
  for (const std::string& mark : marks) text += (text.empty() ? "" : ",") + mark;
  return text;
}

bool Exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow a final link, so a link counts as existing even when its target is gone.
  return lstat(path.c_str(), &status) == 0;
}

// ---------------------------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------------------------

struct ArgumentCase {
  const char* type;
  const char* members;
  const char* logged;
};

// Where one argument is supplied, as sourcePath for DirectoryCopy or path for DiskSpaceCheck, the
// missing argument reported is the next one. DirectoryList's message quotes the argument name.
constexpr ArgumentCase kArgumentCases[] = {
    {"DirectoryCreate", "", "path argument not defined"},
    {"DirectoryCopy", R"("sourcePath": "/tmp")", "targetPath argument not defined"},
    {"DirectoryMove", "", "sourcePath argument not defined"},
    {"DirectoryDelete", "", "path argument not defined"},
    {"DirectoryExists", "", "path argument not defined"},
    {"DirectoryIsEmpty", "", "path argument not defined"},
    {"DiskSpaceCheck", R"("path": "/tmp/")", "requiredBytes argument not defined"},
    {"DirectoryList", "", "\"path\" argument not defined"},
    {"DirectoryIsWritable", "", "path argument not defined"},
};

TEST_F(FiletTest, DirectoryTypesWithoutTheirArguments) {
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(c.type);
    // A new capture for each case keeps the count to this run's lines.
    interoptest::LogCapture log;
    Outcome outcome = Run(Document(c.type, c.members));
    EXPECT_FALSE(outcome.successful);
    EXPECT_EQ(outcome.errors, "Task_Error_MissingArg");
    EXPECT_EQ(log.Count(c.logged), 1);
    // A missing argument fails the task before any outcome member runs.
    EXPECT_EQ(Marks(marks_), "");
  }
}

// ---------------------------------------------------------------------------------------------
// DirectoryCreate, DirectoryExists, DirectoryIsEmpty
// ---------------------------------------------------------------------------------------------

TEST_F(FiletTest, DirectoryCreateTable) {
  // A regular file at "blocker" makes creating a directory below it fail.
  TestWriteFile(File("blocker"), "a file");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {File("new/with/parents"), ""}, {File("new/with/parents"), ""}, {dir_.path() + "/", ""},
      {File("blocker/below"), "Platform_Error_Unknown"}};
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    Outcome outcome = Run(Document("DirectoryCreate", "\"path\": " + Quote(path)));
    if (error.empty()) {
      EXPECT_TRUE(outcome.successful) << outcome.errors;
      EXPECT_TRUE(Path_DirectoryExists(path.c_str()));
    } else {
      EXPECT_FALSE(outcome.successful);
      // Only the "Platform_Error_" prefix is checked, not the exact error id.
      EXPECT_EQ(outcome.errors.rfind("Platform_Error_", 0), 0u) << outcome.errors;
    }
  }
}

TEST_F(FiletTest, DirectoryExistsAndIsEmptyTables) {
  TestWriteFile(File("full/file.txt"), "x");
  // A folder whose only entry is a dot file still counts as not empty.
  TestWriteFile(File("hiddenonly/.dot"), "x");
  mkdir(File("empty").c_str(), 0755);
  // The link points at a directory and must count as an existing directory. A regular file counts
  // as missing.
  symlink(File("full").c_str(), File("link-to-full").c_str());
  struct Case {
    std::string type;
    std::string path;
    std::string extra;
    std::string mark;
    std::string error;
  };
  // For an absent path, DirectoryIsEmpty reports empty unless failIfMissing is set. With it set,
  // the run fails and no mark is made.
  const std::vector<Case> cases = {
      {"DirectoryExists", File("full"), "", "exists", ""},
      {"DirectoryExists", File("link-to-full"), "", "exists", ""},
      {"DirectoryExists", File("full/file.txt"), "", "missing", ""},
      {"DirectoryExists", File("absent"), "", "missing", ""},
      {"DirectoryIsEmpty", File("empty"), "", "empty", ""},
      {"DirectoryIsEmpty", File("full"), "", "notEmpty", ""},
      {"DirectoryIsEmpty", File("hiddenonly"), "", "notEmpty", ""},
      {"DirectoryIsEmpty", File("absent"), "", "empty", ""},
      {"DirectoryIsEmpty", File("absent"), ", \"failIfMissing\": true", "", "Platform_Error_AccessInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path + c.extra);
    Outcome outcome = Run(Document(c.type, "\"path\": " + Quote(c.path) + c.extra));
    EXPECT_EQ(outcome.errors, c.error);
    EXPECT_EQ(Marks(marks_), c.mark);
  }
}

// ---------------------------------------------------------------------------------------------
// DirectoryCopy, DirectoryMove, DirectoryDelete
// ---------------------------------------------------------------------------------------------

void MakeTree(const std::string& root) {
  // The tree has a top file, a file two levels down, a hidden file and a relative link to top.txt.
  // The copy checks use each of them.
  TestWriteFile(root + "/top.txt", "top");
  TestWriteFile(root + "/a/b/deep.txt", "deep");
  TestWriteFile(root + "/.hidden", "hidden");
  symlink("top.txt", (root + "/rel-link").c_str());
}

TEST_F(FiletTest, DirectoryCopyTable) {
  MakeTree(File("src"));
  struct Case {
    const char* label;
    const char* extra;
    bool deep;
    const char* topAfter;  // "top.txt" of a target that held "mine"
  };
  // Each target starts with top.txt holding "mine". Only with overwrite false does that content
  // survive the copy.
  const std::vector<Case> cases = {
      {"defaults recurse and overwrite", "", true, "top"},
      {"recurse false stays flat", R"(, "recurse": false)", false, "top"},
      {"overwrite false keeps target files", R"(, "overwrite": false)", true, "mine"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case copies into a new target folder, numbered by round.
    std::string target = File("dst" + std::to_string(round++));
    TestWriteFile(target + "/top.txt", "mine");
    Outcome outcome = Run(Document("DirectoryCopy", "\"sourcePath\": " + Quote(File("src")) + ", \"targetPath\": " + Quote(target) + c.extra));
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    EXPECT_EQ(ReadWhole(target + "/top.txt"), c.topAfter);
    EXPECT_EQ(ReadWhole(target + "/.hidden"), "hidden");
    EXPECT_EQ(Exists(target + "/a/b/deep.txt"), c.deep);
    // The relative link is copied as a link, not as the file it points to.
    EXPECT_TRUE(Path_IsSymLink((target + "/rel-link").c_str()));
  }
  // The whole tree as diff sees it.
  std::string whole = File("whole");
  ASSERT_TRUE(Run(Document("DirectoryCopy", "\"sourcePath\": " + Quote(File("src")) + ", \"targetPath\": " + Quote(whole))).successful);
  // diff -r with --no-dereference exits 0 only when both trees match, links included, and compares
  // links as links.
  EXPECT_EQ(TestRunProgram({"diff", "-r", "--no-dereference", File("src"), whole}), 0);
}

TEST_F(FiletTest, DirectoryCopyFailuresAndLinks) {
  // A missing source is an error, and the target folder is not created.
  Outcome outcome = Run(Document("DirectoryCopy", "\"sourcePath\": " + Quote(File("absent")) + ", \"targetPath\": " + Quote(File("t"))));
  EXPECT_FALSE(outcome.successful);
  EXPECT_EQ(outcome.errors, "Platform_Error_Missing") << "no source is no success";
  EXPECT_FALSE(Exists(File("t")));

  // A link in the target where the source has a directory is not followed out of the tree.
  TestWriteFile(File("src/sub/inner.txt"), "inner");
  mkdir(File("outside").c_str(), 0755);
  mkdir(File("dst").c_str(), 0755);
  // The target's "sub" is a link to a folder outside the tree, where the source has a real
  // directory. The copy must leave "outside" empty, and "dst/sub/inner.txt" must hold the copied
  // file.
  symlink(File("outside").c_str(), File("dst/sub").c_str());
  outcome = Run(Document("DirectoryCopy", "\"sourcePath\": " + Quote(File("src")) + ", \"targetPath\": " + Quote(File("dst"))));
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  EXPECT_FALSE(Exists(File("outside/inner.txt")));
  EXPECT_EQ(ReadWhole(File("dst/sub/inner.txt")), "inner");
}

TEST_F(FiletTest, DirectoryMoveTable) {
  MakeTree(File("from"));
  interoptest::LogCapture log;
  Outcome outcome = Run(Document("DirectoryMove", "\"sourcePath\": " + Quote(File("from")) + ", \"targetPath\": " + Quote(File("to"))));
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  EXPECT_FALSE(Exists(File("from")));
  EXPECT_EQ(ReadWhole(File("to/a/b/deep.txt")), "deep");
  // A plain move into a new name logs no warning.
  EXPECT_EQ(log.Count("WARNING"), 0);

  // Onto an existing directory: success, both left as they were, and a warning naming both.
  TestWriteFile(File("newer/top.txt"), "newer");
  // The target already exists, so the move succeeds without moving anything and logs one warning.
  outcome = Run(Document("DirectoryMove", "\"sourcePath\": " + Quote(File("newer")) + ", \"targetPath\": " + Quote(File("to"))));
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  EXPECT_EQ(ReadWhole(File("newer/top.txt")), "newer");
  EXPECT_EQ(ReadWhole(File("to/top.txt")), "top");
  EXPECT_EQ(log.Count("Target directory already exists"), 1);
  int warnings = 0;
  // Only WARNING lines that name both the source and the target are counted.
  for (const std::string& line : log.Lines())
    if (line.find("WARNING") != std::string::npos && line.find(File("newer")) != std::string::npos &&
        line.find(File("to")) != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1);

  outcome = Run(Document("DirectoryMove", "\"sourcePath\": " + Quote(File("absent")) + ", \"targetPath\": " + Quote(File("to2"))));
  EXPECT_FALSE(outcome.successful);
  EXPECT_EQ(outcome.errors, "Platform_Error_Missing");
}

TEST_F(FiletTest, DirectoryDeleteTable) {
  struct Case {
    const char* label;
    const char* extra;
    bool make;
    bool goneAfter;
    const char* error;
  };
  // A missing path counts as gone and succeeds unless failIfMissing is set. With onlyIfEmpty, a
  // full tree is kept and the not-empty line is logged.
  const std::vector<Case> cases = {
      {"tree", "", true, true, ""},
      {"onlyIfEmpty on a full tree keeps it", R"(, "onlyIfEmpty": true)", true, false, ""},
      {"missing", "", false, true, ""},
      {"missing with failIfMissing", R"(, "failIfMissing": true)", false, true, "Platform_Error_AccessInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string root = File("tree");
    if (c.make) {
      MakeTree(root);
      // The read-only file deep in the tree must not stop the first case from deleting the whole
      // tree.
      chmod((root + "/a/b/deep.txt").c_str(), 0444);
    }
    interoptest::LogCapture log;
    Outcome outcome = Run(Document("DirectoryDelete", "\"path\": " + Quote(root) + c.extra));
    EXPECT_EQ(outcome.errors, c.error);
    EXPECT_EQ(!Exists(root), c.goneAfter);
    if (!c.goneAfter) {
      EXPECT_EQ(log.Count("Directory is not empty"), 1);
    }
    // The tree is removed between cases, because the onlyIfEmpty case leaves it in place.
    TestRunProgram({"rm", "-rf", root});
  }
  // onlyIfEmpty on an empty directory deletes it.
  mkdir(File("bare").c_str(), 0755);
  EXPECT_TRUE(Run(Document("DirectoryDelete", "\"path\": " + Quote(File("bare")) + ", \"onlyIfEmpty\": true")).successful);
  EXPECT_FALSE(Exists(File("bare")));
}

TEST_F(FiletTest, DirectoryDeleteNeverFollowsALinkOutOfTheTree) {
  TestWriteFile(File("outside/keep.txt"), "keep");
  TestWriteFile(File("tree/file.txt"), "x");
  // One link sits inside the tree and one is the root of the second delete. Both point at
  // "outside", whose file must survive.
  symlink(File("outside").c_str(), File("tree/link").c_str());
  symlink(File("outside").c_str(), File("root-link").c_str());
  EXPECT_TRUE(Run(Document("DirectoryDelete", "\"path\": " + Quote(File("tree")))).successful);
  EXPECT_FALSE(Exists(File("tree")));
  EXPECT_TRUE(Run(Document("DirectoryDelete", "\"path\": " + Quote(File("root-link")))).successful);
  EXPECT_FALSE(Exists(File("root-link"))) << "the link itself goes";
  EXPECT_EQ(ReadWhole(File("outside/keep.txt")), "keep");
}

// ---------------------------------------------------------------------------------------------
// DirectoryList
// ---------------------------------------------------------------------------------------------

struct ListCase {
  const char* label;
  const char* path;  // relative to the listing folder
  const char* extra;
  const char* marks;
};

// Directories are marked with a trailing slash and shown here as "D:". A path naming a file
// without a wildcard lists that file's whole directory. b.log is read-only and is left out only
// with skipReadOnly.
constexpr ListCase kListCases[] = {
    {"files and directories, hidden left out", "/", "", "D:sub/,F:a.txt,F:b.log"},
    {"hidden too", "/", R"(, "skipHidden": false)", "F:.secret,D:sub/,F:a.txt,F:b.log"},
    {"pattern", "/*.txt", "", "F:a.txt"},
    {"read-only left out", "/", R"(, "skipReadOnly": true)", "D:sub/,F:a.txt"},
    {"a name without pattern lists its directory", "/a.txt", "", "D:sub/,F:a.txt,F:b.log"},
};

TEST_F(FiletTest, DirectoryListTable) {
  std::string folder = File("list");
  TestWriteFile(folder + "/a.txt", "a");
  TestWriteFile(folder + "/b.log", "bb");
  TestWriteFile(folder + "/.secret", "s");
  TestWriteFile(folder + "/sub/inner.txt", "not listed: subdirectories are not entered");
  // Making b.log read-only gives skipReadOnly an entry to leave out.
  chmod((folder + "/b.log").c_str(), 0444);
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.label);
    // forEachFile is given as an object with an action and an extra "kind" member, while
    // forEachDirectory is a plain action name. Both run a Mark task, whose text is the listed
    // path.
    std::string document = "{\"main\": {\"type\": \"DirectoryList\", \"path\": " + Quote(folder + c.path) + c.extra +
                           ", \"forEachFile\": {\"action\": \"entry\", \"kind\": \"F\"}, \"forEachDirectory\": \"dir\"}," +
                           " \"entry\": {\"type\": \"Mark\"}, \"dir\": {\"type\": \"Mark\"}}";
    Outcome outcome = Run(document);
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    // The marks are the listed paths; the enumerator's order is the directory's, so compare sorted.
    std::vector<std::string> seen;
    for (const std::string& path : marks_) {
      ASSERT_EQ(path.rfind(folder + "/", 0), 0u) << path;
      std::string name = path.substr(folder.size() + 1);
      // A listed path ending in "/" is a directory and gets "D:"; any other path gets "F:".
      seen.push_back((name.back() == '/' ? "D:" : "F:") + name);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected;
    std::string wanted = c.marks;
    // The expected list is split at commas. For the last piece find returns npos, and
    // substr(start, npos - start) takes the rest. For example, "F:a.txt" yields a single element.
    for (size_t start = 0; start < wanted.size();) {
      size_t comma = wanted.find(',', start);
      expected.push_back(wanted.substr(start, comma - start));
      start = comma == std::string::npos ? wanted.size() : comma + 1;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    // The status reports the listed directory with a trailing slash.
    EXPECT_NE(outcome.status.find("\"directory\":" + Quote(folder + "/")), std::string::npos) << outcome.status;
  }
}

TEST_F(FiletTest, DirectoryListEntryStatusAndStops) {
  std::string folder = File("one");
  TestWriteFile(folder + "/only.txt", "12345");
  Outcome outcome = Run("{\"main\": {\"type\": \"DirectoryList\", \"path\": " + Quote(folder + "/") + "}}");
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  // These are the status members one entry must carry. The times are only checked to be present.
  for (const char* piece : {"\"name\":\"only.txt\"", "\"size\":5", "\"hidden\":false", "\"readOnly\":false",
                            "\"symLink\":false", "\"modifiedTime\":", "\"creationTime\":"}) {
    EXPECT_NE(outcome.status.find(piece), std::string::npos) << piece << " in " << outcome.status;
  }
  EXPECT_NE(outcome.status.find("\"path\":" + Quote(folder + "/only.txt")), std::string::npos);

  // A missing directory: no error, no sub-action.
  outcome = Run("{\"main\": {\"type\": \"DirectoryList\", \"path\": " + Quote(File("absent/")) +
                ", \"forEachFile\": \"entry\"}, \"entry\": {\"type\": \"Mark\"}}");
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  // A missing folder lists nothing and is not an error.
  EXPECT_TRUE(marks_.empty());

  // A sub-action that fails stops the listing after its entry, with its result.
  std::string many = File("many");
  for (int index = 0; index < 5; ++index) TestWriteFile(many + "/f" + std::to_string(index), "x");
  outcome = Run("{\"main\": {\"type\": \"DirectoryList\", \"path\": " + Quote(many + "/") +
                ", \"forEachFile\": \"refuse\"}, \"refuse\": {\"type\": \"Refuse\"}}");
  EXPECT_FALSE(outcome.successful);
  int refused = 0;
  // Five files are listed, but the failing "refuse" runs only once, so the listing stops after its
  // first entry.
  for (const auto& [name, entry] : outcomes_) refused += name == "refuse" ? 1 : 0;
  EXPECT_EQ(refused, 1);
}

// Thousands of entries whose sub-actions end at once are taken in a loop, not by nesting.
TEST_F(FiletTest, DirectoryListOfALargeDirectory) {
  std::string folder = File("large");
  mkdir(folder.c_str(), 0755);
  // There are 3000 empty files, and every one of them must get its Mark.
  for (int index = 0; index < 3000; ++index) TestWriteFile(folder + "/n" + std::to_string(index), "");
  Outcome outcome = Run("{\"main\": {\"type\": \"DirectoryList\", \"path\": " + Quote(folder + "/") +
                        ", \"forEachFile\": \"entry\"}, \"entry\": {\"type\": \"Mark\"}}");
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  EXPECT_EQ(marks_.size(), 3000u);
}

// ---------------------------------------------------------------------------------------------
// DirectoryIsWritable
// ---------------------------------------------------------------------------------------------

TEST_F(FiletTest, DirectoryIsWritableTable) {
  mkdir(File("w1").c_str(), 0755);
  mkdir(File("w2").c_str(), 0755);
  std::string absent = File("not/there");
  struct Case {
    std::string label;
    std::string path;  // JSON value
    std::string extra;
    std::string mark;
    double progress;
  };
  // Progress is the share of paths checked and passed when the task stops. In the second case only
  // the first of three passes, giving 1/3, and a single missing path without recurse gives 0.
  const std::vector<Case> cases = {
      {"one writable", Quote(File("w1")), "", "writable", 1.0},
      {"list of writable", "[" + Quote(File("w1")) + ", " + Quote(File("w2")) + "]", "", "writable", 1.0},
      {"second of three fails", "[" + Quote(File("w1")) + ", " + Quote(absent) + ", " + Quote(File("w2")) + "]", "",
       "notWritable", 1.0 / 3.0},
      {"missing walks up with recurse", Quote(absent), ", \"recurse\": true", "writable", 1.0},
      {"missing without recurse", Quote(absent), "", "notWritable", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    interoptest::LogCapture log;
    Outcome outcome = Run(Document("DirectoryIsWritable", "\"path\": " + c.path + c.extra));
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    EXPECT_EQ(Marks(marks_), c.mark);
    EXPECT_NEAR(outcome.progress, c.progress, 1e-9);
    // Only the case that fails on its second path checks the log count. It shows the check stopped
    // there instead of going on to the third path.
    if (c.label == "second of three fails") {
      EXPECT_EQ(log.Count("Checking if directory is writable"), 2) << "stops at the first failure";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// DiskSpaceCheck
// ---------------------------------------------------------------------------------------------

uint64_t DfAvailable(const std::string& path) {
  int status = -1;
  // "df -B1 --output=avail" prints a header line and then the available bytes. The number is read
  // after the first newline, and stoull skips the leading blanks.
  std::string output = TestRunProgramOutput({"df", "-B1", "--output=avail", path}, &status);
  EXPECT_EQ(status, 0);
  return std::stoull(output.substr(output.find('\n') + 1));
}

uint64_t LoggedFreeBytes(const interoptest::LogCapture& log) {
  for (const std::string& line : log.Lines()) {
    size_t at = line.find("Free bytes (");
    // "Free bytes (" is 12 characters long, so at + 12 points just past the parenthesis. stoull
    // reads the digits there and stops at the first non-digit.
    if (at != std::string::npos) return std::stoull(line.substr(at + 12));
  }
  ADD_FAILURE() << "no free bytes logged";
  return 0;
}

TEST_F(FiletTest, DiskSpaceCheckAgainstDf) {
  std::string folder = dir_.path() + "/";
  interoptest::LogCapture log;
  uint64_t before = DfAvailable(folder);
  Outcome outcome = Run(Document("DiskSpaceCheck", "\"path\": " + Quote(folder) + ", \"requiredBytes\": 1024"));
  uint64_t after = DfAvailable(folder);
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  EXPECT_EQ(Marks(marks_), "enough");
  uint64_t logged = LoggedFreeBytes(log);
  // Other writers may change the volume between the readings: the task's figure lies between df's
  // two, give or take a little.
  uint64_t slack = 64ull << 20;
  EXPECT_GE(logged + slack, std::min(before, after));
  EXPECT_LE(logged, std::max(before, after) + slack);
}

TEST_F(FiletTest, DiskSpaceCheckTable) {
  // /proc has no free bytes (df shows 0), so the boundary is exact there.
  ASSERT_EQ(DfAvailable("/proc"), 0u);
  struct Case {
    std::string members;
    std::string mark;
    std::string error;
  };
  // A non-numeric requiredBytes and a missing path both end in "enough". A value far beyond any
  // volume ends in "notEnough". The directory given without its trailing slash is the only failing
  // case, with no mark. Every case logs the check line once.
  const std::vector<Case> cases = {
      {"\"path\": \"/proc/\", \"requiredBytes\": 0", "enough", ""},
      {"\"path\": \"/proc/\", \"requiredBytes\": 1", "notEnough", ""},
      {"\"path\": \"/proc/\", \"requiredBytes\": \"lots\"", "enough", ""},
      {"\"path\": " + Quote(dir_.path() + "/") + ", \"requiredBytes\": 1000000000000000000000000000", "notEnough", ""},
      {"\"path\": " + Quote(dir_.path()) + ", \"requiredBytes\": 1", "", "Platform_Error_100022"},
      {"\"requiredBytes\": 1", "enough", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    interoptest::LogCapture log;
    Outcome outcome = Run(Document("DiskSpaceCheck", c.members));
    EXPECT_EQ(outcome.errors, c.error);
    EXPECT_EQ(Marks(marks_), c.mark);
    EXPECT_EQ(log.Count("Checking free disk space ("), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Permissions, in a workflow run by an unprivileged user
// ---------------------------------------------------------------------------------------------

// Runs the document in the wfrun program, as nobody when this process is root (so permissions
// apply as they do for a user), and gives its report lines.
std::string RunUnprivileged(const std::string& documentPath) {
  std::vector<std::string> arguments;
  // As root, setpriv switches to nobody and nogroup and clears the extra groups, so the permission
  // bits are enforced against the run.
  if (geteuid() == 0) arguments = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  arguments.push_back(TARNWELL_WFRUN);
  arguments.push_back("--url=" + documentPath);
  // The run uses no authentication, no elevation and a 60-second timeout.
  arguments.push_back(R"(--info={"authenticate": false})");
  arguments.push_back("--elevated=0");
  arguments.push_back("--timeout=60");
  int status = -1;
  // The exit status is not checked. The test relies only on the report lines in the output.
  std::string output = TestRunProgramOutput(arguments, &status);
  return output;
}

TEST_F(FiletTest, PermissionCasesAsAnUnprivilegedUser) {
  // Everyone may enter the test folder; "locked" may be read but not written.
  chmod(dir_.path().c_str(), 0755);
  std::string locked = File("locked");
  TestWriteFile(locked + "/file.txt", "locked file");
  TestWriteFile(locked + "/tree/inner.txt", "inner");
  TestWriteFile(File("open/source.txt"), "source");
  TestWriteFile(File("open/secret.txt"), "secret");
  TestWriteFile(File("open/fixed.txt"), "fixed");
  mkdir(File("open/out").c_str(), 0777);
  chmod(File("open").c_str(), 0777);
  chmod(File("open/source.txt").c_str(), 0644);
  // secret.txt is made unreadable for the hash and compare steps, and fixed.txt read-only for the
  // truncate step. "locked" is closed last, after its files are written, so the setup itself can
  // still write there.
  chmod(File("open/secret.txt").c_str(), 0000);
  chmod(File("open/fixed.txt").c_str(), 0444);
  chmod((locked + "/tree").c_str(), 0755);
  chmod(locked.c_str(), 0555);
  // Each task runs the next one whatever its outcome.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"FileCopy", "\"sourcePath\": " + Quote(File("open/source.txt")) + ", \"targetPath\": " + Quote(locked + "/")},
      {"FileMove", "\"sourcePath\": " + Quote(locked + "/file.txt") + ", \"targetPath\": " + Quote(File("open/out/")) +
                       ", \"failIfNotDeleted\": true"},
      {"FileDelete", "\"path\": " + Quote(locked + "/file.txt")},
      {"FileTruncate", "\"path\": " + Quote(File("open/fixed.txt")) + ", \"offset\": 1"},
      {"FileHash", "\"path\": " + Quote(File("open/secret.txt"))},
      {"FileCompare", "\"sourcePath\": " + Quote(File("open/secret.txt")) + ", \"targetPath\": " + Quote(File("open/source.txt"))},
      {"DirectoryCreate", "\"path\": " + Quote(locked + "/new")},
      {"DirectoryCopy", "\"sourcePath\": " + Quote(File("open/out")) + ", \"targetPath\": " + Quote(locked + "/copy")},
      {"DirectoryDelete", "\"path\": " + Quote(locked + "/tree")},
      {"DirectoryIsWritable", "\"path\": " + Quote(locked) + ", \"writable\": \"yes\", \"notWritable\": \"no\""},
      {"DirectoryIsWritable", "\"path\": " + Quote(File("open")) + ", \"writable\": \"yes\", \"notWritable\": \"no\""},
  };
  std::string document = "{";
  for (size_t index = 0; index < steps.size(); ++index) {
    // The first task is "start", which the run begins with, and each later task is "stepN". Every
    // task except the last names the next one as its "complete" action, whatever its own outcome.
    std::string name = index == 0 ? "start" : "step" + std::to_string(index);
    document += Quote(name) + ": {\"type\": " + Quote(steps[index].first) + ", " + steps[index].second;
    if (index + 1 < steps.size()) document += ", \"complete\": " + Quote("step" + std::to_string(index + 1));
    document += "}, ";
  }
  // "yes" and "no" are the Step tasks that the two DirectoryIsWritable steps run for writable and
  // notWritable.
  document += "\"yes\": {\"type\": \"Step\", \"text\": \"writable\"}, \"no\": {\"type\": \"Step\", \"text\": \"notWritable\"}}";
  std::string documentPath = File("permissions.json");
  TestWriteFile(documentPath, document);
  // The document has to be readable by the unprivileged user.
  chmod(documentPath.c_str(), 0644);

  std::string report = RunUnprivileged(documentPath);
  // Each task's line: "task <name> <type> ok|failed errors=<ids>" (its outcome also counts the
  // sub-action it ran on completion, so only the errors are the task's own).
  const std::vector<std::string> denied = {"start FileCopy",       "step1 FileMove",      "step2 FileDelete",
                                           "step3 FileTruncate",   "step4 FileHash",      "step5 FileCompare",
                                           "step6 DirectoryCreate", "step7 DirectoryCopy", "step8 DirectoryDelete"};
  for (const std::string& task : denied) {
    size_t at = report.find("task " + task + " ");
    ASSERT_NE(at, std::string::npos) << task << "\n" << report;
    // The line runs from "task <name>" up to the next newline. A line that was not found stops the
    // test at the assertion above.
    std::string line = report.substr(at, report.find('\n', at) - at);
    EXPECT_NE(line.find(" errors=Platform_Error_AccessDenied"), std::string::npos) << line;
    // A comma would mean the report lists more than one error for that task.
    EXPECT_EQ(line.find(','), std::string::npos) << "one error only: " << line;
  }
  // The locked folder must lead to "no" and the open folder to "yes".
  EXPECT_NE(report.find("task no Step ok text=notWritable\n"), std::string::npos) << report;
  EXPECT_NE(report.find("task yes Step ok text=writable\n"), std::string::npos) << report;
  // Nothing was changed where the user may not write.
  EXPECT_EQ(ReadWhole(locked + "/file.txt"), "locked file");
  EXPECT_EQ(ReadWhole(locked + "/tree/inner.txt"), "inner");
  EXPECT_EQ(ReadWhole(File("open/fixed.txt")), "fixed");
  EXPECT_FALSE(Exists(locked + "/source.txt"));
  EXPECT_FALSE(Exists(locked + "/new"));
  EXPECT_FALSE(Exists(File("open/out/file.txt")));
  // "locked" is made writable again so the temporary folder can be removed after the test.
  chmod(locked.c_str(), 0755);
}

}  // namespace
