// Tests of the file task types run through the engine in temporary folders: comparing, copying,
// moving, deleting, testing, truncating, hashing (against sha256sum and sha1sum) and
// authenticating files (a PE signed by osslsigncode, the same tampered, an unsigned ELF), missing
// arguments, and a large copy cancelled half-way.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "crypto/codesignature.h"
#include "crypto/pkcs7.h"
#include "engine/task.h"
#include "tests/core/fs-test-support.h"
#include "tests/crypto/chain-test-support.h"
#include "tests/crypto/pe-test-support.h"
#include "tests/workflow/filet-test-support.h"
#include "workflow/filet.h"

namespace {

using filettest::FiletTest;
using filettest::Outcome;
using filettest::Quote;
using fstest::ReadWhole;
using fstest::WriteWhole;

// The document of one "main" task of the type with the arguments (a JSON object's members), and
// recording sub-actions for every result name.
std::string Document(const std::string& type, const std::string& members) {
  // Each result name becomes a member that runs the "mark" action with the name as its text, so
  // the fixture records which result ran. For "exists" this appends , "exists": {"action": "mark",
  // "text": "exists"}.
  std::string marks;
  for (const char* name : {"equalTo", "notEqualTo", "exists", "missing", "valid", "notValid"})
    marks += std::string(", \"") + name + "\": {\"action\": \"mark\", \"text\": \"" + name + "\"}";
  // With no members the type is followed directly by the result members, so no stray comma
  // appears. Document("FileExists", "") gives {"main": {"type": "FileExists", "equalTo": {...},
  // ...}, "mark": {"type": "Mark"}}.
  return "{\"main\": {\"type\": \"" + type + "\"" + (members.empty() ? "" : ", " + members) + marks +
         "}, \"mark\": {\"type\": \"Mark\"}}";
}

// Joins the recorded marks with commas. An empty vector gives "", and {"equalTo"} gives "equalTo",
// which lets a whole expected result list be compared as one string.
std::string Marks(const std::vector<std::string>& marks) {
  std::string text;
  for (const std::string& mark : marks) text += (text.empty() ? "" : ",") + mark;
  return text;
}

bool IsWritable(const std::string& path) {
  struct stat status {};
  // Any write bit counts: owner, group or other, which is what the mask 0222 selects. A path that
  // stat cannot read counts as not writable.
  return stat(path.c_str(), &status) == 0 && (status.st_mode & 0222) != 0;
}

// ---------------------------------------------------------------------------------------------
// Missing and unusable arguments
// ---------------------------------------------------------------------------------------------

struct ArgumentCase {
  const char* type;
  const char* members;
  const char* error;
  // Compared with the log by exact line count, so a line logged twice fails the case as well.
  const char* logged;  // a line that must be logged ("" for none)
};

// The rows cover a missing first argument, a missing second argument, and offsets that are present
// but unusable (the text "ten" and -1). They also cover an unknown hash algorithm. The unusable
// rows log no checked line.
constexpr ArgumentCase kArgumentCases[] = {
    {"FileCompare", "", "Task_Error_MissingArg", "sourcePath argument not defined"},
    {"FileCompare", R"("sourcePath": "/a")", "Task_Error_MissingArg", "targetPath argument not defined"},
    {"FileCopy", R"("targetPath": "/b")", "Task_Error_MissingArg", "sourcePath argument not defined"},
    {"FileMove", "", "Task_Error_MissingArg", "sourcePath argument not defined"},
    {"FileDelete", "", "Task_Error_MissingArg", "path argument not defined"},
    {"FileExists", "", "Task_Error_MissingArg", "path argument not defined"},
    {"FileTruncate", "", "Task_Error_MissingArg", "path argument not defined"},
    {"FileTruncate", R"("path": "/tmp/x")", "Task_Error_MissingArg", "offset argument not defined"},
    {"FileTruncate", R"("path": "/tmp/x", "offset": "ten")", "Task_Error_InvalidArg", ""},
    {"FileTruncate", R"("path": "/tmp/x", "offset": -1)", "Task_Error_InvalidArg", ""},
    {"FileHash", "", "Task_Error_MissingArg", "path argument not defined"},
    {"FileHash", R"("path": "/tmp/x", "algorithm": "sha3")", "Task_Error_InvalidArg", ""},
    {"FileAuthenticate", "", "Task_Error_MissingArg", "path argument not defined"},
};

TEST_F(FiletTest, MissingOrUnusableArgumentsFailWithoutTouchingAnything) {
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.members);
    // A fresh capture per case keeps one case's logged lines out of the next case's counts.
    interoptest::LogCapture log;
    Outcome outcome = Run(Document(c.type, c.members));
    EXPECT_TRUE(outcome.completed);
    EXPECT_FALSE(outcome.successful);
    EXPECT_EQ(outcome.errors, c.error);
    // An empty logged string skips the log check, which is the case for the invalid-argument rows.
    if (c.logged[0] != 0) {
      EXPECT_EQ(log.Count(c.logged), 1);
    }
    EXPECT_EQ(Marks(marks_), "") << "no result sub-action runs";
    // No work thread ran: no result of a work was logged.
    EXPECT_EQ(log.Count("Actual digest"), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// FileCompare
// ---------------------------------------------------------------------------------------------

struct CompareCase {
  const char* label;
  // The difference between null and "" matters here: "" writes an empty file, while null writes
  // none, which is how the missing-file rows are built.
  const char* source;  // content, or null for no file
  const char* target;
  // Empty when the case fails, because an error runs no result sub-action.
  const char* mark;
  const char* error;
};

// Files of different sizes, such as "abcdef" against "abc", compare not equal. Two empty files
// compare equal. A missing file on either side is an error rather than notEqualTo.
constexpr CompareCase kCompareCases[] = {
    {"same bytes", "abcdef", "abcdef", "equalTo", ""},
    {"same size, other bytes", "abcdef", "abcdeX", "notEqualTo", ""},
    {"other size", "abcdef", "abc", "notEqualTo", ""},
    {"both empty", "", "", "equalTo", ""},
    {"target missing", "abc", nullptr, "", "Platform_Error_Missing"},
    {"source missing", nullptr, "abc", "", "Platform_Error_Missing"},
};

TEST_F(FiletTest, FileCompareTable) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(c.label);
    std::string source = File("compare/source.bin");
    std::string target = File("compare/target.bin");
    // Both files are removed first, so a file written by an earlier row cannot make a "missing"
    // row pass.
    unlink(source.c_str());
    unlink(target.c_str());
    if (c.source != nullptr) TestWriteFile(source, c.source);
    if (c.target != nullptr) TestWriteFile(target, c.target);
    Outcome outcome = Run(Document("FileCompare", "\"sourcePath\": " + Quote(source) + ", \"targetPath\": " + Quote(target)));
    EXPECT_EQ(outcome.errors, c.error);
    EXPECT_EQ(outcome.successful, c.error[0] == 0);
    EXPECT_EQ(Marks(marks_), c.mark);
    if (c.error[0] == 0) {
      // Progress is checked only for successful comparisons, since a failed run need not reach
      // 1.0.
      EXPECT_EQ(outcome.progress, 1.0);
    }
  }
}

TEST_F(FiletTest, FileCompareCompletesADirectoryTargetWithTheSourceName) {
  TestWriteFile(File("a/same.txt"), "one");
  TestWriteFile(File("b/same.txt"), "one");
  Outcome outcome =
      Run(Document("FileCompare", "\"sourcePath\": " + Quote(File("a/same.txt")) + ", \"targetPath\": " + Quote(File("b/"))));
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  EXPECT_EQ(Marks(marks_), "equalTo");
}

// ---------------------------------------------------------------------------------------------
// FileCopy and FileMove
// ---------------------------------------------------------------------------------------------

TEST_F(FiletTest, FileCopyIntoADirectoryTargetKeepsTheName) {
  TestWriteFile(File("src/report.txt"), "report");
  Outcome outcome =
      Run(Document("FileCopy", "\"sourcePath\": " + Quote(File("src/report.txt")) + ", \"targetPath\": " + Quote(File("dst/deeper/"))));
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  EXPECT_EQ(ReadWhole(File("dst/deeper/report.txt")), "report");
  EXPECT_EQ(ReadWhole(File("src/report.txt")), "report") << "a copy leaves the source";
  EXPECT_EQ(outcome.progress, 1.0);
}

struct ReadOnlyCase {
  const char* label;
  // Pasted unquoted into the arguments, so "true" and "false" arrive as JSON booleans.
  const char* readOnly;   // the argument's JSON value, "" for none
  mode_t sourceMode;
  bool targetExistsReadOnly;
  // The expected result of IsWritable on the target after the copy.
  bool writableAfter;
};

// Without readOnly the target takes the source's mode: 0644 stays writable and 0444 becomes
// read-only. readOnly true forces read-only even from a 0644 source, and false clears it even from
// a 0444 source. A read-only target that already exists is still overwritten.
constexpr ReadOnlyCase kReadOnlyCases[] = {
    {"plain copy keeps the mode", "", 0644, false, true},
    {"read-only source copies read-only", "", 0444, false, false},
    {"readOnly true", "true", 0644, false, false},
    {"readOnly false clears it", "false", 0444, false, true},
    {"existing read-only target is replaced", "", 0644, true, true},
};

TEST_F(FiletTest, FileCopyReadOnlyTable) {
  for (const ReadOnlyCase& c : kReadOnlyCases) {
    SCOPED_TRACE(c.label);
    std::string source = File("ro/source.txt");
    std::string target = File("ro/target.txt");
    // Modes left by the previous row are reset first. Without the source chmod, writing "new" into
    // a 0444 source would fail.
    chmod(target.c_str(), 0644);
    unlink(target.c_str());
    chmod(source.c_str(), 0644);
    TestWriteFile(source, "new");
    // The mode is applied only after the content is written, so a 0444 row can still be filled.
    chmod(source.c_str(), c.sourceMode);
    if (c.targetExistsReadOnly) {
      TestWriteFile(target, "old contents");
      chmod(target.c_str(), 0444);
    }
    std::string members = "\"sourcePath\": " + Quote(source) + ", \"targetPath\": " + Quote(target);
    if (c.readOnly[0] != 0) members += std::string(", \"readOnly\": ") + c.readOnly;
    Outcome outcome = Run(Document("FileCopy", members));
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    EXPECT_EQ(ReadWhole(target), "new");
    EXPECT_EQ(IsWritable(target), c.writableAfter);
  }
}

struct MoveCase {
  const char* label;
  const char* type;
  // JSON text appended after targetPath, including its own leading comma.
  const char* extra;
  bool targetExists;
  bool sourceRemains;
};

// "move": false turns FileMove into a copy that leaves the source, while "move": true turns
// FileCopy into a move. With failIfNotDeleted the move still succeeds, because the source is gone
// afterwards.
constexpr MoveCase kMoveCases[] = {
    {"FileMove moves", "FileMove", "", false, false},
    {"FileMove replaces an existing target", "FileMove", "", true, false},
    {"FileCopy with move moves", "FileCopy", R"(, "move": true)", false, false},
    {"FileMove with move false copies", "FileMove", R"(, "move": false)", true, true},
    {"failIfNotDeleted with the source gone succeeds", "FileMove", R"(, "failIfNotDeleted": true)", false, false},
};

TEST_F(FiletTest, FileMoveTable) {
  for (const MoveCase& c : kMoveCases) {
    SCOPED_TRACE(c.label);
    std::string source = File("mv/source.txt");
    std::string target = File("mv/to/target.txt");
    TestWriteFile(source, "moving");
    unlink(target.c_str());
    if (c.targetExists) TestWriteFile(target, "old");
    Outcome outcome =
        Run(Document(c.type, "\"sourcePath\": " + Quote(source) + ", \"targetPath\": " + Quote(target) + c.extra));
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    EXPECT_EQ(ReadWhole(target), "moving");
    EXPECT_EQ(access(source.c_str(), F_OK) == 0, c.sourceRemains);
  }
}

TEST_F(FiletTest, FileCopyOfAMissingSourceFailsWithThePlatformError) {
  Outcome outcome = Run(Document("FileCopy", "\"sourcePath\": " + Quote(File("nothing.txt")) + ", \"targetPath\": " + Quote(File("out/"))));
  EXPECT_FALSE(outcome.successful);
  EXPECT_EQ(outcome.errors, "Platform_Error_Missing");
  // The failed copy must not leave an empty or partial file under the target folder.
  EXPECT_EQ(access(File("out/nothing.txt").c_str(), F_OK), -1);
}

// The copy is stopped at its next progress call: the task ends cancelled, with nothing else in its
// errors, and the target is not left half-written.
TEST_F(FiletTest, ACancelledLargeCopyEndsCancelledOnly) {
  std::string source = File("large.bin");
  {
    std::ofstream stream(source, std::ios::binary);
    // There are 256 blocks of 1 << 20 bytes, 256 MiB in all. Each block's first byte is set to its
    // index (0 to 255), so no two blocks are identical.
    std::string block(1 << 20, 'x');
    for (int megabyte = 0; megabyte < 256; ++megabyte) {
      block[0] = static_cast<char>(megabyte);
      stream << block;
    }
  }
  std::string target = File("copy/large.bin");
  bool cancelled = false;
  // The callback receives the task. It returns false while progress_ is still empty. Once
  // progress_ has an entry, it cancels the task, records whether Task_Cancel accepted the cancel,
  // and returns true.
  Outcome outcome = RunWith(
      Document("FileCopy", "\"sourcePath\": " + Quote(source) + ", \"targetPath\": " + Quote(target)),
      [&](void* task) {
        // Once the copy has reported progress, it is under way.
        if (progress_.empty()) return false;
        cancelled = Task_Cancel(task);
        return true;
      });
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(outcome.successful);
  EXPECT_EQ(outcome.errors, "Task_Error_Cancelled");
  EXPECT_EQ(access(target.c_str(), F_OK), -1) << "a cancelled copy leaves no target";
  // The last recorded progress stays below 1.0, which shows the copy was stopped before it
  // finished.
  EXPECT_LT(progress_.back(), 1.0);
}

// ---------------------------------------------------------------------------------------------
// FileDelete, FileExists, FileTruncate
// ---------------------------------------------------------------------------------------------

struct DeleteCase {
  const char* label;
  // JSON text appended after path, with its own leading comma.
  const char* extra;
  bool exists;
  // Applied only when exists is true; 0444 shows that a read-only file is still deleted.
  mode_t mode;
  const char* error;
};

// A missing file is not an error by default. With failIfMissing it fails with
// Platform_Error_AccessInvalid. In this environment waitForReboot still removes the file
// immediately.
constexpr DeleteCase kDeleteCases[] = {
    {"existing file", "", true, 0644, ""},
    {"read-only file", "", true, 0444, ""},
    {"on reboot deletes at once here", R"(, "waitForReboot": true)", true, 0644, ""},
    {"missing file is fine", "", false, 0, ""},
    {"missing file with failIfMissing", R"(, "failIfMissing": true)", false, 0, "Platform_Error_AccessInvalid"},
};

TEST_F(FiletTest, FileDeleteTable) {
  for (const DeleteCase& c : kDeleteCases) {
    SCOPED_TRACE(c.label);
    std::string path = File("del/file.txt");
    unlink(path.c_str());
    if (c.exists) {
      TestWriteFile(path, "gone soon");
      chmod(path.c_str(), c.mode);
    }
    interoptest::LogCapture log;
    Outcome outcome = Run(Document("FileDelete", "\"path\": " + Quote(path) + c.extra));
    EXPECT_EQ(outcome.errors, c.error);
    EXPECT_EQ(outcome.successful, c.error[0] == 0);
    // The file is absent after every row, including the failing row, where it never existed.
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    std::string reboot = std::string(c.extra).find("waitForReboot") != std::string::npos ? "on reboot " : "";
    // The logged line gains "on reboot " only for the waitForReboot row, for example "Erasing file
    // on reboot (<path>)". It is logged exactly once even when the file was missing.
    EXPECT_EQ(log.Count("Erasing file " + reboot + "(" + path + ")"), 1);
  }
}

TEST_F(FiletTest, FileExistsTable) {
  TestWriteFile(File("there.txt"), "x");
  // A symbolic link to a target that does not exist is still expected to count as existing. The
  // fixture's folder itself is also expected to count as existing.
  symlink("nowhere", File("dangling").c_str());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {File("there.txt"), "exists"}, {File("absent.txt"), "missing"}, {File("dangling"), "exists"}, {dir_.path(), "exists"}};
  for (const auto& [path, mark] : cases) {
    SCOPED_TRACE(path);
    interoptest::LogCapture log;
    Outcome outcome = Run(Document("FileExists", "\"path\": " + Quote(path)));
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    EXPECT_EQ(Marks(marks_), mark);
    // The log wording follows the mark: "File exists" for exists and "File is missing" for
    // missing.
    EXPECT_EQ(log.Count(mark == "exists" ? "File exists" : "File is missing"), 1);
  }
}

struct TruncateCase {
  const char* label;
  // Raw JSON text, so both a number (3) and a quoted string ("\"5\"") can be given.
  const char* offset;
  bool exists;
  const char* error;
  const char* after;  // null: no file afterwards
  // The expected text may hold NUL bytes, so its length is stored. std::string(c.after) alone
  // would stop at the first NUL, for example turning "0123456789\0\0" into 10 bytes instead of 12.
  size_t afterLength;
};

// The file always starts as the ten bytes "0123456789". Offset 3 keeps "012", and offset 12 grows
// the file by two zero bytes. Offset "5" given as text is accepted like the number 5.
constexpr TruncateCase kTruncateCases[] = {
    {"cut", "3", true, "", "012", 3},
    {"cut to nothing", "0", true, "", "", 0},
    {"offset as text", "\"5\"", true, "", "01234", 5},
    {"past the end grows with zeros", "12", true, "", "0123456789\0\0", 12},
    {"missing file", "3", false, "Platform_Error_Missing", nullptr, 0},
};

TEST_F(FiletTest, FileTruncateTable) {
  for (const TruncateCase& c : kTruncateCases) {
    SCOPED_TRACE(c.label);
    std::string path = File("cut/file.bin");
    unlink(path.c_str());
    if (c.exists) TestWriteFile(path, "0123456789");
    // The offset is pasted unquoted, so the case controls whether it is a JSON number or a JSON
    // string.
    Outcome outcome = Run(Document("FileTruncate", "\"path\": " + Quote(path) + ", \"offset\": " + c.offset));
    EXPECT_EQ(outcome.errors, c.error);
    if (c.after == nullptr) {
      EXPECT_EQ(access(path.c_str(), F_OK), -1) << "a missing file is not created";
      continue;
    }
    // Built with the stored length so trailing NULs are part of the comparison.
    EXPECT_EQ(ReadWhole(path), std::string(c.after, c.afterLength));
  }
}

TEST_F(FiletTest, FileTruncateRefusesANonNumericOffsetAndLeavesTheFile) {
  TestWriteFile(File("keep.bin"), "keep me");
  // Unlike "\"5\"", a string that is not a number is refused before the file is touched.
  Outcome outcome = Run(Document("FileTruncate", "\"path\": " + Quote(File("keep.bin")) + ", \"offset\": \"abc\""));
  EXPECT_EQ(outcome.errors, "Task_Error_InvalidArg");
  EXPECT_EQ(ReadWhole(File("keep.bin")), "keep me");
}

// ---------------------------------------------------------------------------------------------
// FileHash
// ---------------------------------------------------------------------------------------------

std::string ToolDigest(const char* tool, const std::string& path) {
  int status = -1;
  // The tool prints the hex digest followed by a blank and the path. Everything before the first
  // blank is the digest.
  std::string output = TestRunProgramOutput({tool, path}, &status);
  EXPECT_EQ(status, 0) << tool;
  return output.substr(0, output.find(' '));
}

std::string StatusValue(const std::string& statusJson, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  size_t at = statusJson.find(marker);
  // "<absent>" tells a missing key apart from a key whose value is the empty string.
  if (at == std::string::npos) return "<absent>";
  at += marker.size();
  // Returns the text between the opening quote and the next quote. For {"expectedDigest":""} with
  // key expectedDigest this gives "".
  return statusJson.substr(at, statusJson.find('"', at) - at);
}

TEST_F(FiletTest, FileHashEqualsTheSystemTools) {
  std::string path = File("hash/data.bin");
  std::string content;
  // 300000 bytes of index * 7 + index / 251, truncated to a char, so the content varies along the
  // file rather than repeating one byte.
  for (int index = 0; index < 300000; ++index) content += static_cast<char>(index * 7 + index / 251);
  TestWriteFile(path, content);
  // "SHA512" in capitals is expected to work. An empty algorithm omits the argument and is
  // expected to match sha1sum, which is the default algorithm.
  const std::vector<std::pair<std::string, const char*>> cases = {{"sha256", "sha256sum"}, {"SHA512", "sha512sum"},
                                                                  {"", "sha1sum"}, {"md5", "md5sum"}};
  for (const auto& [algorithm, tool] : cases) {
    SCOPED_TRACE(tool);
    std::string members = "\"path\": " + Quote(path);
    if (!algorithm.empty()) members += ", \"algorithm\": " + Quote(algorithm);
    Outcome outcome = Run(Document("FileHash", members));
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    EXPECT_EQ(StatusValue(outcome.status, "actualDigest"), ToolDigest(tool, path));
    // Without an expectedDigest argument the status still carries the key, with an empty value,
    // not "<absent>".
    EXPECT_EQ(StatusValue(outcome.status, "expectedDigest"), "");
    EXPECT_EQ(Marks(marks_), "") << "without an expected digest no result runs";
    EXPECT_EQ(outcome.progress, 1.0);
  }
}

TEST_F(FiletTest, FileHashExpectedDigestTable) {
  std::string path = File("hash/data.txt");
  TestWriteFile(path, "the quick brown fox");
  std::string digest = ToolDigest("sha256sum", path);
  std::string upper = digest;
  // An upper-case copy of the digest must still compare equal, which shows the comparison ignores
  // letter case.
  for (char& letter : upper) letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  std::string other = digest;
  // The first character is flipped between '0' and another digit, so this copy always differs from
  // the real digest.
  other[0] = other[0] == '0' ? '1' : '0';
  const std::vector<std::pair<std::string, std::string>> cases = {{digest, "equalTo"}, {upper, "equalTo"}, {other, "notEqualTo"}};
  for (const auto& [expected, mark] : cases) {
    SCOPED_TRACE(expected);
    Outcome outcome = Run(Document("FileHash", "\"path\": " + Quote(path) + ", \"algorithm\": \"sha256\", \"expectedDigest\": " + Quote(expected)));
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    EXPECT_EQ(Marks(marks_), mark);
    EXPECT_EQ(StatusValue(outcome.status, "expectedDigest"), expected);
  }
}

TEST_F(FiletTest, FileHashOfAnEmptyFileAndOfAMissingOne) {
  TestWriteFile(File("empty.bin"), "");
  Outcome outcome = Run(Document("FileHash", "\"path\": " + Quote(File("empty.bin")) + ", \"algorithm\": \"sha256\""));
  EXPECT_TRUE(outcome.successful) << outcome.errors;
  EXPECT_EQ(StatusValue(outcome.status, "actualDigest"), ToolDigest("sha256sum", File("empty.bin")));
  EXPECT_EQ(outcome.progress, 1.0);
  ASSERT_FALSE(progress_.empty());
  // Even an empty file, with no bytes to hash, reports 0.0 first and ends at 1.0.
  EXPECT_EQ(progress_.front(), 0.0) << "the start sets progress 0";

  // No algorithm is given, so the default is used, and the missing file is an error rather than an
  // empty digest.
  outcome = Run(Document("FileHash", "\"path\": " + Quote(File("absent.bin"))));
  EXPECT_FALSE(outcome.successful);
  EXPECT_EQ(outcome.errors, "Platform_Error_Missing");
}

// ---------------------------------------------------------------------------------------------
// FileAuthenticate
// ---------------------------------------------------------------------------------------------

class FileAuthenticateTest : public FiletTest {
 protected:
  // The PE programs are built once for the whole suite and kept in a static pointer that
  // TearDownTestSuite frees. A build failure is carried in the failure string and reported by each
  // test's SetUp.
  static void SetUpTestSuite() { programs_ = new petest::PEFixtures(petest::BuildFixtures()); }
  static void TearDownTestSuite() {
    delete programs_;
    programs_ = nullptr;
  }
  // The order matters. The fixtures are checked first, then the code-signature verifier is
  // installed, the root certificate is trusted in store_, and store_ is added to the store table
  // under "filetroot". TearDown undoes these steps in reverse.
  void SetUp() override {
    FiletTest::SetUp();
    ASSERT_TRUE(programs_->failure.empty()) << programs_->failure;
    ASSERT_TRUE(PKCS7_InstallCodeSignatureVerifier());
    store_.TrustDer(programs_->rootDer);
    ASSERT_TRUE(CertStoreTable_Add(Authenticate_GetCertStoreTableHandle(), "filetroot", true, store_.interface()));
  }
  void TearDown() override {
    CertStoreTable_Remove(Authenticate_GetCertStoreTableHandle(), "filetroot");
    CodeSignature_SetVerifier(nullptr);
    FiletTest::TearDown();
  }
  // Authentication results are expected as the valid or notValid marks on a successful run, never
  // as task errors. The store name defaults to "filetroot".
  std::string Authenticate(const std::string& path, const char* store = "filetroot") {
    Outcome outcome = Run(Document("FileAuthenticate", "\"path\": " + Quote(path) + ", \"store\": " + Quote(store)));
    EXPECT_TRUE(outcome.successful) << outcome.errors;
    return Marks(marks_);
  }

  static petest::PEFixtures* programs_;
  // Holds the trusted root for the whole test. It is registered by name in SetUp and removed in
  // TearDown.
  TableStore store_;
};

petest::PEFixtures* FileAuthenticateTest::programs_ = nullptr;

TEST_F(FileAuthenticateTest, SignedProgramsAndTheirForgeries) {
  std::string signedCopy = File("signed.exe");
  TestWriteFile(signedCopy, TestReadFile(programs_->chainSignedProgram));
  EXPECT_EQ(Authenticate(signedCopy), "valid");
  // The same signed file is checked against the store named "null" instead of "filetroot".
  EXPECT_EQ(Authenticate(signedCopy, "null"), "notValid") << "a store that trusts nothing";

  // One byte of the code changed after signing: the image digest no longer matches.
  std::string tampered = TestReadFile(programs_->chainSignedProgram);
  size_t code = tampered.find("This program");
  ASSERT_NE(code, std::string::npos);
  // XOR with 0x20 flips one bit of the byte, so 'T' becomes 't' and the byte changes while the
  // file keeps its size.
  tampered[code] ^= 0x20;
  TestWriteFile(File("tampered.exe"), tampered);
  EXPECT_EQ(Authenticate(File("tampered.exe")), "notValid");

  TestWriteFile(File("unsigned.exe"), TestReadFile(programs_->unsignedProgram));
  EXPECT_EQ(Authenticate(File("unsigned.exe")), "notValid");

  // An ELF program carries no signature scheme: never valid.
  TestWriteFile(File("program.elf"), TestReadFile("/proc/self/exe"));
  EXPECT_EQ(Authenticate(File("program.elf")), "notValid");
  // A missing file also yields notValid on a successful run, not an error.
  EXPECT_EQ(Authenticate(File("absent.exe")), "notValid");
}

}  // namespace
