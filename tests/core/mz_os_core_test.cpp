// Tests of the zip library's platform layer on the core: entry-name conversion, random bytes,
// file and folder operations, the directory listing, dates and attributes, and the path helpers.
#include "core/minizip-ng/mz_os_core.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/core/test-support.h"

namespace {

class MzOsTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  // The std::ofstream is a temporary, so the file is flushed and closed at the end of the
  // statement, before the test looks at it.
  void Touch(const std::string& name, const std::string& data = "x") {
    std::ofstream(directory_.File(name), std::ios::binary) << data;
  }
  TestTempDir directory_;
};

// Turns a conversion result into a string so table rows can be compared with EXPECT_EQ. A null
// result becomes the text (null), which the rows for unsupported encodings expect.
std::string Converted(const char* text, int32_t encoding) {
  uint8_t* converted = mz_os_utf8_string_create(text, encoding);
  if (converted == nullptr) return "(null)";
  std::string result(reinterpret_cast<const char*>(converted));
  // Delete takes the pointer's address and must clear it, which the next line checks.
  mz_os_utf8_string_delete(&converted);
  EXPECT_EQ(converted, nullptr);
  return result;
}

struct NameCase {
  const char* label;
  const char* raw;
  int32_t encoding;
  const char* utf8;
};

// Expected values are written as UTF-8 bytes, and the labels name the characters for each code
// page 437 row. Only UTF-8 and code page 437 are accepted as encodings, so 932 and 1252 give null.
TEST(MzOsNames, Utf8NamesStayAndCodePage437NamesAreConverted) {
  const NameCase cases[] = {
      {"UTF-8 is taken unchanged", "caf\xC3\xA9/\xE6\x97\xA5.txt", MZ_ENCODING_UTF8, "caf\xC3\xA9/\xE6\x97\xA5.txt"},
      {"ASCII is ASCII either way", "plain/name.txt", MZ_ENCODING_CODEPAGE_437, "plain/name.txt"},
      {"C cedilla and u umlaut", "\x80\x81", MZ_ENCODING_CODEPAGE_437, "\xC3\x87\xC3\xBC"},
      {"sharp s and Omega", "\xE1\xEA", MZ_ENCODING_CODEPAGE_437, "\xC3\x9F\xCE\xA9"},
      {"box drawing and peseta", "\xB0\x9E", MZ_ENCODING_CODEPAGE_437, "\xE2\x96\x91\xE2\x82\xA7"},
      {"last byte is no-break space", "\xFF", MZ_ENCODING_CODEPAGE_437, "\xC2\xA0"},
      {"other code pages are not converted", "abc", 932, "(null)"},
      {"Windows-1252 is not a zip encoding here", "abc", 1252, "(null)"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Converted(c.raw, c.encoding), c.utf8);
  }
  // A null text yields null, and delete is also called through a null pointer-to-pointer.
  EXPECT_EQ(mz_os_utf8_string_create(nullptr, MZ_ENCODING_UTF8), nullptr);
  mz_os_utf8_string_delete(nullptr);
}

TEST(MzOsRandom, FillsTheWholeBufferWithFreshBytes) {
  uint8_t first[32] = {};
  uint8_t second[32] = {};
  EXPECT_EQ(mz_os_rand(first, sizeof(first)), 32);
  EXPECT_EQ(mz_os_rand(second, sizeof(second)), 32);
  EXPECT_FALSE(std::equal(std::begin(first), std::end(first), std::begin(second)));
  // 32 zero bytes from the system's generator would be a 2^-256 event.
  EXPECT_TRUE(std::any_of(std::begin(first), std::end(first), [](uint8_t byte) { return byte != 0; }));
  // A zero length and a null buffer both report 0 bytes filled.
  EXPECT_EQ(mz_os_rand(first, 0), 0);
  EXPECT_EQ(mz_os_rand(nullptr, 4), 0);
}

// Walks one file through renaming over an existing target and then renaming from a missing source.
// A missing file reports size 0 rather than an error, and unlink and delete of a missing file both
// return MZ_OK.
TEST_F(MzOsTest, FilesExistRenameAndUnlink) {
  Touch("a.txt", "12345");
  std::string a = directory_.File("a.txt");
  std::string b = directory_.File("b.txt");
  EXPECT_EQ(mz_os_file_exists(a.c_str()), MZ_OK);
  EXPECT_EQ(mz_os_get_file_size(a.c_str()), 5);
  Touch("b.txt", "old");
  EXPECT_EQ(mz_os_rename(a.c_str(), b.c_str()), MZ_OK);  // an existing target is replaced
  EXPECT_EQ(mz_os_file_exists(a.c_str()), MZ_EXIST_ERROR);
  EXPECT_EQ(mz_os_get_file_size(b.c_str()), 5);
  EXPECT_EQ(mz_os_get_file_size(a.c_str()), 0);
  // The source is gone after the first rename, so this rename fails.
  EXPECT_EQ(mz_os_rename(a.c_str(), b.c_str()), MZ_INTERNAL_ERROR);
  EXPECT_EQ(mz_os_unlink(b.c_str()), MZ_OK);
  EXPECT_EQ(mz_os_unlink(b.c_str()), MZ_OK);  // missing counts as erased
  EXPECT_EQ(mz_os_delete(b.c_str()), MZ_OK);
  EXPECT_EQ(mz_os_file_exists(b.c_str()), MZ_EXIST_ERROR);
}

// mz_os_make_dir and mz_dir_make both create every missing folder on the path, three levels deep
// here. The link is given a relative target, and reading it back returns that same text, not a
// resolved path.
TEST_F(MzOsTest, FoldersAndLinks) {
  std::string nested = directory_.File("one/two/three");
  EXPECT_EQ(mz_os_make_dir(nested.c_str()), MZ_OK);
  EXPECT_EQ(mz_os_is_dir(nested.c_str()), MZ_OK);
  EXPECT_EQ(mz_dir_make(directory_.File("four/five").c_str()), MZ_OK);
  EXPECT_EQ(mz_dir_make(nullptr), MZ_PARAM_ERROR);
  Touch("file");
  EXPECT_EQ(mz_os_is_dir(directory_.File("file").c_str()), MZ_EXIST_ERROR);
  std::string link = directory_.File("link");
  // The link path comes first, then its target.
  EXPECT_EQ(mz_os_make_symlink(link.c_str(), "one/two"), MZ_OK);
  EXPECT_EQ(mz_os_is_symlink(link.c_str()), MZ_OK);
  EXPECT_EQ(mz_os_is_symlink(nested.c_str()), MZ_EXIST_ERROR);
  char target[64] = {};
  EXPECT_EQ(mz_os_read_symlink(link.c_str(), target, sizeof(target)), MZ_OK);
  EXPECT_STREQ(target, "one/two");
  // A regular file has no link target, so reading one fails.
  EXPECT_EQ(mz_os_read_symlink(directory_.File("file").c_str(), target, sizeof(target)), MZ_INTERNAL_ERROR);
}

// The listing includes . and .., and once it is exhausted it keeps returning null. Names are
// sorted before comparing because the order in which a directory is read is not fixed.
TEST_F(MzOsTest, ListingYieldsEveryNameThenNullTwice) {
  for (const char* name : {"a.txt", "b.bin", "c"}) Touch(name);
  void* dir = mz_os_open_dir(directory_.path().c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  for (struct dirent* entry = mz_os_read_dir(dir); entry != nullptr; entry = mz_os_read_dir(dir))
    names.emplace_back(entry->d_name);
  EXPECT_EQ(mz_os_read_dir(dir), nullptr);
  EXPECT_EQ(mz_os_close_dir(dir), MZ_OK);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt", "b.bin", "c"}));
  EXPECT_EQ(mz_os_open_dir(directory_.File("missing").c_str()), nullptr);
  EXPECT_EQ(mz_os_read_dir(nullptr), nullptr);
  EXPECT_EQ(mz_os_close_dir(nullptr), MZ_PARAM_ERROR);
}

// The three times are set one minute apart so each output can be told from the others. Only
// modified and accessed are read back, and stat confirms that the modified time reached the file
// on disk.
TEST_F(MzOsTest, DatesReadBackAsWritten) {
  Touch("dated");
  std::string path = directory_.File("dated");
  const time_t when = 1234567890;
  ASSERT_EQ(mz_os_set_file_date(path.c_str(), when, when - 60, when - 120), MZ_OK);
  time_t modified = 0;
  time_t accessed = 0;
  time_t created = 0;
  ASSERT_EQ(mz_os_get_file_date(path.c_str(), &modified, &accessed, &created), MZ_OK);
  EXPECT_EQ(modified, when);
  EXPECT_EQ(accessed, when - 60);
  struct stat status = {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, when);
  EXPECT_EQ(mz_os_get_file_date(directory_.File("missing").c_str(), &modified, nullptr, nullptr), MZ_INTERNAL_ERROR);
  struct tm fields = {};
  // tm_year counts from 1900, so 2009 reads as 109. The hour 23 matches the UTC time given in the
  // comment.
  ASSERT_EQ(mz_zip_time_t_to_tm(when, &fields), MZ_OK);
  EXPECT_EQ(fields.tm_year, 109);  // 2009-02-13 23:31:30 UTC
  EXPECT_EQ(fields.tm_hour, 23);
}

// chmod sets 0644, yet the reported mode is 0100666: the regular-file type plus read and write for
// everyone. Setting 0100444 clears every write bit on disk and reads back as 0100444, and the
// folder reports 040777.
TEST_F(MzOsTest, AttributesFollowTheCoresFlags) {
  Touch("plain");
  std::string path = directory_.File("plain");
  chmod(path.c_str(), 0644);
  uint32_t mode = 0;
  ASSERT_EQ(mz_os_get_file_attribs(path.c_str(), &mode), MZ_OK);
  EXPECT_EQ(mode, 0100666u);
  ASSERT_EQ(mz_os_set_file_attribs(path.c_str(), 0100444), MZ_OK);
  struct stat status = {};
  stat(path.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0222, 0u);
  ASSERT_EQ(mz_os_get_file_attribs(path.c_str(), &mode), MZ_OK);
  EXPECT_EQ(mode, 0100444u);
  ASSERT_EQ(mz_os_get_file_attribs(directory_.path().c_str(), &mode), MZ_OK);
  EXPECT_EQ(mode, 040777u);
  EXPECT_EQ(mz_os_get_file_attribs(directory_.File("missing").c_str(), &mode), MZ_INTERNAL_ERROR);
}

struct AttributeCase {
  uint32_t posix;
  uint32_t win32;
  uint32_t backToPosix;
};

// The Windows values are the standard attribute flags: 0x80 normal, 0x01 read-only, 0x10 directory
// and 0x400 reparse point. A round trip keeps the file type but not the exact permissions. For
// example, 0100644 becomes 0x80 and comes back as 0100666, while 0100444 becomes 0x81 and returns
// unchanged.
TEST(MzOsAttributes, ConversionsBetweenPosixAndWindows) {
  const AttributeCase cases[] = {
      {0100644, 0x80, 0100666},  {0100444, 0x81, 0100444}, {0100555, 0x80, 0100666},
      {040755, 0x10, 040777},    {0120777, 0x400, 0120666}, {0100000, 0x80, 0100666},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.posix);
    uint32_t win32 = 0;
    uint32_t posix = 0;
    EXPECT_EQ(mz_zip_attrib_posix_to_win32(c.posix, &win32), MZ_OK);
    EXPECT_EQ(win32, c.win32);
    EXPECT_EQ(mz_zip_attrib_win32_to_posix(win32, &posix), MZ_OK);
    EXPECT_EQ(posix, c.backToPosix);
  }
}

// HOME points at the temp folder only for the first call and is restored right after it, before
// any check. The second call shows that "." parts and doubled slashes are dropped, and an output
// size of zero is a parameter error.
TEST_F(MzOsTest, ResolveExpandsTheHomeFolder) {
  std::string savedHome = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", directory_.path().c_str(), 1);
  char out[1024];
  EXPECT_EQ(mz_path_resolve("~/a.zip", out, sizeof(out)), MZ_OK);
  setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(std::string(out), directory_.path() + "/a.zip");
  EXPECT_EQ(mz_path_resolve("dir/./sub//x.zip", out, sizeof(out)), MZ_OK);
  EXPECT_STREQ(out, "dir/sub/x.zip");
  EXPECT_EQ(mz_path_resolve("a", out, 0), MZ_PARAM_ERROR);
}

// One table row: the edit runs in place on a copy of path, and both its result and the text left
// behind are checked.
struct EditCase {
  const char* label;
  int32_t (*edit)(char*);
  const char* path;
  int32_t result;
  const char* after;
};

TEST(MzOsPaths, FileNameEdits) {
  const EditCase cases[] = {
      {"remove file name", mz_path_remove_filename, "dir/sub/file.zip", MZ_OK, "dir/sub/"},
      {"no file name to remove", mz_path_remove_filename, "dir/", MZ_INTERNAL_ERROR, "dir/"},
      {"remove extension", mz_path_remove_extension, "dir/file.tar.gz", MZ_OK, "dir/file.tar"},
      {"no extension", mz_path_remove_extension, "dir.d/file", MZ_INTERNAL_ERROR, "dir.d/file"},
      {"remove trailing slashes", mz_path_remove_slash, "dir//", MZ_OK, "dir"},
      {"backslashes count", mz_path_remove_slash, "dir\\", MZ_OK, "dir"},
  };
  // A failing edit leaves the path as it was, as the rows with no file name and no extension show.
  // The dot in dir.d is not taken as an extension.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.label);
    char path[64];
    // Copies the literal into a writable buffer because each edit rewrites its argument in place.
    snprintf(path, sizeof(path), "%s", c.path);
    EXPECT_EQ(c.edit(path), c.result);
    EXPECT_STREQ(path, c.after);
  }
  EXPECT_EQ(mz_path_remove_filename(nullptr), MZ_PARAM_ERROR);
  EXPECT_EQ(mz_path_remove_extension(nullptr), MZ_PARAM_ERROR);
  const char* name = nullptr;
  // name is set to the part after the last slash. A path ending in a slash has no name and reports
  // MZ_EXIST_ERROR.
  EXPECT_EQ(mz_path_get_filename("dir/file.zip", &name), MZ_OK);
  EXPECT_STREQ(name, "file.zip");
  EXPECT_EQ(mz_path_get_filename("dir/", &name), MZ_EXIST_ERROR);
  EXPECT_EQ(mz_path_get_filename(nullptr, &name), MZ_PARAM_ERROR);
}

// mz_path_combine puts one slash between the parts unless the base is empty. mz_path_append_slash
// adds nothing when a slash is already last.
TEST(MzOsPaths, TextHelpers) {
  char path[16] = "dir";
  EXPECT_EQ(mz_path_combine(path, "file", sizeof(path)), MZ_OK);
  EXPECT_STREQ(path, "dir/file");
  path[0] = 0;
  EXPECT_EQ(mz_path_combine(path, "file", sizeof(path)), MZ_OK);
  EXPECT_STREQ(path, "file");
  snprintf(path, sizeof(path), "dir/");
  EXPECT_EQ(mz_path_append_slash(path, sizeof(path), '/'), MZ_OK);
  EXPECT_STREQ(path, "dir/");
  // With abc in a 5-byte buffer, appending the slash reports MZ_BUF_ERROR.
  char tight[5] = "abc";
  EXPECT_EQ(mz_path_append_slash(tight, sizeof(tight), '/'), MZ_BUF_ERROR);
  EXPECT_EQ(mz_path_has_slash("dir/"), MZ_OK);
  EXPECT_EQ(mz_path_has_slash("dir"), MZ_EXIST_ERROR);
  // Every backslash becomes the given slash character.
  snprintf(path, sizeof(path), "a\\b/c");
  EXPECT_EQ(mz_path_convert_slashes(path, '/'), MZ_OK);
  EXPECT_STREQ(path, "a/b/c");
}

struct WildcardCase {
  const char* path;
  const char* wildcard;
  uint8_t ignoreCase;
  int32_t result;
};

// The rows show that a slash in the pattern matches either slash kind in the path, and that a star
// may cross folder separators, so a*c.zip matches a/b/c.zip. Case matters unless ignoreCase is 1.
// Without a star the whole path must match, neither shorter nor longer.
TEST(MzOsPaths, WildcardComparison) {
  const WildcardCase cases[] = {
      {"dir/file.txt", "*.txt", 0, MZ_OK},       {"dir/file.txt", "dir\\*", 0, MZ_OK},
      {"dir/FILE.TXT", "*.txt", 0, MZ_EXIST_ERROR}, {"dir/FILE.TXT", "*.txt", 1, MZ_OK},
      {"abc", "abc*", 0, MZ_OK},                 {"abc", "abcd", 0, MZ_EXIST_ERROR},
      {"abcd", "abc", 0, MZ_EXIST_ERROR},        {"a/b/c.zip", "a*c.zip", 0, MZ_OK},
  };
  for (const WildcardCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " ~ " + c.wildcard);
    EXPECT_EQ(mz_path_compare_wc(c.path, c.wildcard, c.ignoreCase), c.result);
  }
}

// Two back-to-back readings may be equal, so only a decrease fails.
TEST(MzOsTime, MillisecondsDoNotGoBack) {
  uint64_t first = mz_os_ms_time();
  uint64_t second = mz_os_ms_time();
  EXPECT_GE(second, first);
}

}  // namespace
