// Tests of archive reading and writing through the glue and libzip: archives made by zip and by
// Python listed and extracted byte for byte, UTF-8 and code page 437 names, an archive written
// through the glue checked by unzip, open and format errors, damaged data, and entries that would
// leave the target folder.
#include "core/minizip-ng/mz_zip_rw_core.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/minizip-ng/mz_os_core.h"
#include "tests/core/test-support.h"

namespace {

namespace fs = std::filesystem;

const std::string kArchiveScript = std::string(TARNWELL_FIXTURES_DIR) + "/zip/make_archive.py";

// Runs `python3 <script> <command> <archive> <more...>` and returns the program's exit status,
// which the tests require to be 0. Several commands can share one interpreter run when `more`
// carries them after "+" separators.
int MakeArchive(const std::string& command, const std::string& archive, const std::vector<std::string>& more = {}) {
  std::vector<std::string> arguments = {"python3", kArchiveScript, command, archive};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return TestRunProgram(arguments);
}

// Reads the whole file in binary mode, so archive bytes and extracted data are compared exactly as
// stored.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so nested names such as "bin/random.bin" can be written
// directly. Binary mode keeps the bytes unchanged, and an existing file is overwritten.
void WriteAll(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every regular file and link below root by its relative path, with its bytes (a link's target).
std::map<std::string, std::string> Tree(const fs::path& root) {
  // The std::map keeps keys sorted, so two trees compare equal whatever order the directory
  // iterator visits them in.
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // Lexically: fs::relative would resolve a link to its target's name.
    std::string name = entry.path().lexically_relative(root).string();
    // Links are tested before folders because is_directory follows links, so a link to a folder
    // would otherwise be recorded as a folder. The iterator does not descend into linked folders,
    // so their contents are not listed twice.
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      // Folders get a trailing "/" and an empty value, so an empty folder such as "hollow" must
      // also be present for two trees to compare equal.
      files[name + "/"] = "";
    } else {
      files[name] = ReadAll(entry.path());
    }
  }
  return files;
}

// Names and UTF-8 flags as the reader reports them, in archive order.
std::vector<std::string> ReaderListing(const std::string& archive) {
  // Yields one line per entry, such as "0\treadme.txt", in the same shape as the Python listing
  // file, so the two vectors compare directly.
  std::vector<std::string> lines;
  void* reader = mz_zip_reader_create();
  EXPECT_EQ(mz_zip_reader_open_file(reader, archive.c_str()), MZ_OK);
  // The loop stops at the first result other than MZ_OK, which is normally MZ_END_OF_LIST after
  // the last entry.
  for (int32_t result = mz_zip_reader_goto_first_entry(reader); result == MZ_OK;
       result = mz_zip_reader_goto_next_entry(reader)) {
    mz_zip_file* info = nullptr;
    EXPECT_EQ(mz_zip_reader_entry_get_info(reader, &info), MZ_OK);
    lines.push_back(std::string((info->flag & MZ_ZIP_FLAG_UTF8) != 0 ? "1" : "0") + "\t" + info->filename);
  }
  mz_zip_reader_delete(&reader);
  // Delete takes the pointer's address and clears it, which this check confirms.
  EXPECT_EQ(reader, nullptr);
  return lines;
}

// Text mode with getline drops each line's newline, matching the lines that ReaderListing builds.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Names and UTF-8 flags as Python's zipfile reads them.
std::vector<std::string> PythonListing(const std::string& archive, const TestTempDir& directory) {
  // Every call writes the same listing.txt in the test folder, so a later call overwrites an
  // earlier listing.
  std::string listing = directory.File("listing.txt");
  EXPECT_EQ(MakeArchive("list", archive, {listing}), 0);
  return ReadLines(listing);
}

// Returns the open error as is when the archive cannot be opened, and only then skips save_all.
// The reader is deleted on every path.
int32_t ExtractAll(const std::string& archive, const std::string& destination) {
  void* reader = mz_zip_reader_create();
  int32_t result = mz_zip_reader_open_file(reader, archive.c_str());
  if (result == MZ_OK) result = mz_zip_reader_save_all(reader, destination.c_str());
  mz_zip_reader_delete(&reader);
  return result;
}

// Each test gets a fresh fixture, so directory_ is a new temporary folder and TestCore_Init runs
// before the test body.
class MzZipTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  // A small tree: text, random bytes of several sizes (one empty), nested folders.
  void MakeTree(const fs::path& root) {
    // The fixed seed gives the same "random" bytes on every run, so failures can be reproduced.
    std::mt19937 random(1234);
    auto bytes = [&random](size_t count) {
      std::string data(count, '\0');
      // Each value from the generator is narrowed to a char, so every byte value can appear,
      // including zero.
      for (char& c : data) c = static_cast<char>(random());
      return data;
    };
    // 5000 'a' characters plus "\nend\n" make 5005 bytes. Other tests rely on this length when
    // they read the file back in chunks.
    WriteAll(root / "readme.txt", std::string(5000, 'a') + "\nend\n");
    WriteAll(root / "empty.dat", "");
    WriteAll(root / "bin/random.bin", bytes(70000));
    WriteAll(root / "bin/one.bin", bytes(1));
    WriteAll(root / "deep/er/still/leaf.json", "{\"leaf\": true}");
    // An empty folder, kept so the archives must carry folder entries as well as files.
    fs::create_directories(root / "hollow");
  }
  TestTempDir directory_;
};

TEST_F(MzZipTest, ArchiveMadeByZipIsListedAndExtractedByteForByte) {
  fs::path tree = directory_.File("tree");
  MakeTree(tree);
  std::string archive = directory_.File("tree.zip");
  // The second argument is the folder zip runs in, so "." stores names relative to the tree.
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-r", archive, "."}, tree.string()), 0);
  std::vector<std::string> listing = ReaderListing(archive);
  EXPECT_EQ(listing, PythonListing(archive, directory_));
  // The 10 entries are: readme.txt, empty.dat, bin/, bin/random.bin, bin/one.bin, deep/, deep/er/,
  // deep/er/still/, deep/er/still/leaf.json and hollow/.
  EXPECT_EQ(listing.size(), 10u);

  std::string ours = directory_.File("ours");
  ASSERT_EQ(ExtractAll(archive, ours), MZ_OK);
  // Equality covers the empty file, the 70000-byte file and the empty folder, checked byte for
  // byte.
  EXPECT_EQ(Tree(ours), Tree(tree));
  std::string theirs = directory_.File("unzipped");
  ASSERT_EQ(TestRunProgram({"unzip", "-q", archive, "-d", theirs}), 0);
  EXPECT_EQ(Tree(ours), Tree(theirs));
  // Dates come back as stored: libzip reads the two-second DOS time, unzip the exact one.
  auto difference =
      fs::last_write_time(fs::path(ours) / "readme.txt") - fs::last_write_time(fs::path(theirs) / "readme.txt");
  EXPECT_LE(std::chrono::abs(difference), std::chrono::seconds(2));
}

TEST_F(MzZipTest, Utf8FlaggedAndCodePage437NamesBothArriveAsUtf8) {
  std::string archive = directory_.File("names.zip");
  std::string listingFile = directory_.File("listing.txt");
  std::string python = directory_.File("python");
  // A single interpreter run builds the archive, writes Python's listing to listingFile, and
  // extracts with Python into the python folder, with the three commands separated by "+".
  ASSERT_EQ(MakeArchive("names", archive, {"+", "list", archive, listingFile, "+", "extract", archive, python}), 0);
  std::vector<std::string> listing = ReaderListing(archive);
  // The first two names are stored with the UTF-8 flag and the rest without it. Each is still
  // expected here as UTF-8 text, so unflagged names are converted on reading.
  const std::vector<std::string> expected = {
      "1\tcafé/naïve.txt", "1\t日本語.txt",         "0\tplain.txt",
      "0\tÇava.txt",       "0\tstraße/Ω-omega.txt", "0\t£½░.bin",
  };
  EXPECT_EQ(listing, expected);
  EXPECT_EQ(listing, ReadLines(listingFile));

  std::string ours = directory_.File("ours");
  ASSERT_EQ(ExtractAll(archive, ours), MZ_OK);
  std::map<std::string, std::string> extracted = Tree(ours);
  EXPECT_EQ(extracted, Tree(python));
  // The converted name becomes a real nested path: a folder "straße" holding "Ω-omega.txt".
  EXPECT_EQ(extracted.count("straße/Ω-omega.txt"), 1u);
}

TEST_F(MzZipTest, ArchiveWrittenThroughTheGluePassesUnzipAndComesBackWhole) {
  fs::path tree = directory_.File("tree");
  MakeTree(tree);
  // A non-ASCII name and a relative link are added. Tree records the link as "-> readme.txt", so
  // the round trip must recreate a link, not a copy of the file.
  WriteAll(tree / "naïve ünïcode.txt", "accents");
  fs::create_symlink("readme.txt", tree / "link-to-readme");
  std::string archive = directory_.File("out/written.zip");
  void* writer = mz_zip_writer_create();
  ASSERT_EQ(mz_zip_writer_open_file(writer, archive.c_str(), 0, 0), MZ_OK);
  // The later comparisons with Tree(tree) require entry names relative to tree, with the link
  // stored as a link.
  ASSERT_EQ(mz_zip_writer_add_path(writer, tree.c_str(), tree.c_str(), 1), MZ_OK);
  ASSERT_EQ(mz_zip_writer_close(writer), MZ_OK);
  mz_zip_writer_delete(&writer);

  // `unzip -t` tests every entry's data against its CRC, and exits with 0 only when all of them
  // pass.
  EXPECT_EQ(TestRunProgram({"unzip", "-tq", archive}), 0);
  // Nothing is left beside the archive but the archive.
  EXPECT_EQ(Tree(directory_.File("out")).size(), 1u);
  std::vector<std::string> listing = PythonListing(archive, directory_);
  // Python sees the UTF-8 flag on the non-ASCII name that the writer stored.
  EXPECT_NE(std::find(listing.begin(), listing.end(), "1\tnaïve ünïcode.txt"), listing.end());

  std::string back = directory_.File("back");
  ASSERT_EQ(ExtractAll(archive, back), MZ_OK);
  EXPECT_EQ(Tree(back), Tree(tree));
  std::string unzipped = directory_.File("unzipped");
  ASSERT_EQ(TestRunProgram({"unzip", "-q", archive, "-d", unzipped}), 0);
  EXPECT_EQ(Tree(unzipped), Tree(tree));
}

TEST_F(MzZipTest, AppendingKeepsTheEntriesAlreadyThere) {
  WriteAll(directory_.File("first.txt"), "first");
  WriteAll(directory_.File("second.txt"), "second");
  std::string archive = directory_.File("grow.zip");
  // The first pass creates the archive and the second reopens it with the final argument 1. The
  // listing afterwards must hold both names, in the order they were added.
  for (const char* name : {"first.txt", "second.txt"}) {
    void* writer = mz_zip_writer_create();
    ASSERT_EQ(mz_zip_writer_open_file(writer, archive.c_str(), 0, 1), MZ_OK);
    ASSERT_EQ(mz_zip_writer_add_file(writer, directory_.File(name).c_str(), name), MZ_OK);
    ASSERT_EQ(mz_zip_writer_close(writer), MZ_OK);
    mz_zip_writer_delete(&writer);
  }
  // Plain ASCII names are written without the UTF-8 flag.
  EXPECT_EQ(ReaderListing(archive), (std::vector<std::string>{"0\tfirst.txt", "0\tsecond.txt"}));
  EXPECT_EQ(TestRunProgram({"unzip", "-tq", archive}), 0);
}

TEST_F(MzZipTest, MissingFileIsAnOpenErrorAndOtherFilesAFormatError) {
  void* reader = mz_zip_reader_create();
  // One reader is reused across both failures. A failed open leaves it with no entries, so
  // goto_first_entry reports the end of the list instead of failing some other way.
  EXPECT_EQ(mz_zip_reader_open_file(reader, directory_.File("missing.zip").c_str()), MZ_OPEN_ERROR);
  EXPECT_EQ(mz_zip_reader_get_stream_error(reader), 100002);
  EXPECT_EQ(mz_zip_reader_goto_first_entry(reader), MZ_END_OF_LIST);
  WriteAll(directory_.File("text.zip"), "this is no archive");
  // Bytes that exist but are not an archive give a format error rather than an open error.
  EXPECT_EQ(mz_zip_reader_open_file(reader, directory_.File("text.zip").c_str()), MZ_FORMAT_ERROR);
  mz_zip_reader_delete(&reader);
}

TEST_F(MzZipTest, DamagedDataIsACrcError) {
  std::string payload(4000, 'Q');
  WriteAll(directory_.File("src/stored.txt"), payload);
  std::string archive = directory_.File("stored.zip");
  // The -0 option stores the data uncompressed, so the 4000 'Q' characters appear verbatim in the
  // archive and find() locates the data itself.
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-0", archive, "stored.txt"}, directory_.File("src")), 0);
  std::string bytes = ReadAll(archive);
  size_t data = bytes.find(payload);
  ASSERT_NE(data, std::string::npos);
  // Changing one data byte leaves the headers intact but makes the stored CRC disagree with the
  // data.
  bytes[data + 100] = 'R';
  WriteAll(archive, bytes);
  // The mismatch is only seen while the data is read, so extraction reports MZ_CRC_ERROR.
  EXPECT_EQ(ExtractAll(archive, directory_.File("out")), MZ_CRC_ERROR);
}

struct EscapeCase {
  const char* label;
  // Each entry string is either "name=contents" for a file or "name->target" for a link, as the
  // make_archive.py fixture reads them.
  std::vector<std::string> entries;
};

TEST_F(MzZipTest, EntriesLeavingTheTargetFolderAreRefused) {
  const EscapeCase cases[] = {
      {"parent segment", {"fine.txt=ok", "../escaped.txt=bad"}},
      {"parent segment deeper", {"a/b/../../../escaped.txt=bad"}},
      {"backslash parent segment", {"a\\..\\..\\escaped.txt=bad"}},
      {"absolute name", {"/tmp/escaped-absolute.txt=bad"}},
      {"drive letter", {"C:/escaped.txt=bad"}},
      {"link to an absolute place", {"up->/tmp", "up/escaped.txt=bad"}},
      {"link climbing out", {"sub/up->../..", "sub/up/escaped.txt=bad"}},
      {"link climbing out alone", {"sub/up->../../escaped.txt"}},
      {"links climbing out together", {"sub/d/x=ok", "here->sub/d", "up->here/../..", "up/escaped.txt=bad"}},
      {"link through a link then out", {"sub/d/x=ok", "here->sub/d", "sub/up->../here/..", "fine.txt=ok"}},
  };
  // One interpreter writes every archive.
  std::vector<std::string> arguments;
  // Builds one argument list for all cases. Case 0 gives "entries", escape0.zip, "fine.txt=ok" and
  // "../escaped.txt=bad", and each later case starts with "+".
  for (size_t index = 0; index < std::size(cases); ++index) {
    if (index > 0) arguments.push_back("+");
    arguments.push_back("entries");
    arguments.push_back(directory_.File("escape" + std::to_string(index) + ".zip"));
    arguments.insert(arguments.end(), cases[index].entries.begin(), cases[index].entries.end());
  }
  // The first two arguments become MakeArchive's command and archive, and everything after them is
  // passed through as extra commands.
  ASSERT_EQ(MakeArchive(arguments[0], arguments[1], std::vector<std::string>(arguments.begin() + 2, arguments.end())), 0);
  for (size_t index = 0; index < std::size(cases); ++index) {
    SCOPED_TRACE(cases[index].label);
    TestTempDir work;
    std::string target = work.File("inside/target");
    // Whole archives are refused with MZ_PARAM_ERROR, including those whose other entries are
    // harmless, such as "fine.txt=ok".
    EXPECT_EQ(ExtractAll(directory_.File("escape" + std::to_string(index) + ".zip"), target), MZ_PARAM_ERROR);
    EXPECT_FALSE(fs::exists(work.File("inside/escaped.txt")));
    EXPECT_FALSE(fs::exists(work.File("escaped.txt")));
    // Covers the cases where "up" is a link: no file may appear below it, whatever it points to.
    EXPECT_FALSE(fs::exists(target + "/up/escaped.txt"));
  }
  // The absolute-name and "up->/tmp" cases would write under /tmp, outside every work folder, so
  // /tmp is checked once after all cases.
  EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/escaped-absolute.txt"));
}

TEST_F(MzZipTest, LinksThatStayInsideAreMade) {
  std::string archive = directory_.File("links.zip");
  ASSERT_EQ(MakeArchive("entries", archive,
                        {"sub/data.txt=payload", "inside->sub", "sub/back->../sub/data.txt", "sub/beside->data.txt"}),
            0);
  std::string target = directory_.File("target");
  ASSERT_EQ(ExtractAll(archive, target), MZ_OK);
  // The link keeps its relative target text "sub"; it is not rewritten to an absolute path.
  EXPECT_EQ(fs::read_symlink(target + "/inside"), "sub");
  EXPECT_EQ(ReadAll(target + "/inside/data.txt"), "payload");
  // "../sub/data.txt" leaves sub and comes straight back into it, so it stays inside the target
  // and is made.
  EXPECT_EQ(ReadAll(target + "/sub/back"), "payload");
  EXPECT_EQ(ReadAll(target + "/sub/beside"), "payload");
}

// An entry below a link of the archive would be written wherever the link leads: the archive is
// refused before anything is written, even when the link stays inside.
TEST_F(MzZipTest, NoEntryIsWrittenThroughALink) {
  std::string archive = directory_.File("through.zip");
  // The entry "inside/more.txt" lies below the archive's own link "inside", which points to "sub"
  // inside the target.
  ASSERT_EQ(MakeArchive("entries", archive, {"sub/data.txt=payload", "inside->sub", "inside/more.txt=more"}), 0);
  std::string target = directory_.File("target");
  EXPECT_EQ(ExtractAll(archive, target), MZ_PARAM_ERROR);
  EXPECT_FALSE(fs::exists(target)) << "refused before anything was made";
}

// Files reach their names only whole: nothing but what was there before is left after a failure.
TEST_F(MzZipTest, AFailedEntryLeavesNoFileBehind) {
  // 200000 bytes, damaged at offset 150000, so the error is found only after much of the file has
  // already been read.
  std::string payload(200000, 'Q');
  WriteAll(directory_.File("src/big.txt"), payload);
  std::string archive = directory_.File("big.zip");
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-0", archive, "big.txt"}, directory_.File("src")), 0);
  std::string bytes = ReadAll(archive);
  size_t data = bytes.find(payload);
  ASSERT_NE(data, std::string::npos);
  bytes[data + 150000] = 'R';
  WriteAll(archive, bytes);
  std::string target = directory_.File("target");
  // A file already in the target must survive. The final Tree check shows that neither big.txt nor
  // any partial file is left.
  WriteAll(target + "/keep.txt", "kept");
  EXPECT_EQ(ExtractAll(archive, target), MZ_CRC_ERROR);
  EXPECT_EQ(Tree(target), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
}

TEST_F(MzZipTest, ALinkAlreadyInTheTargetFolderCannotCarryFilesOut) {
  std::string archive = directory_.File("through.zip");
  ASSERT_EQ(MakeArchive("entries", archive, {"out/escaped.txt=bad"}), 0);
  std::string target = directory_.File("target");
  fs::create_directories(directory_.File("elsewhere"));
  fs::create_directories(target);
  // A link made beforehand in the target points to a sibling folder outside it. The entry
  // "out/escaped.txt" would pass through this link.
  fs::create_symlink(directory_.File("elsewhere"), target + "/out");
  EXPECT_EQ(ExtractAll(archive, target), MZ_PARAM_ERROR);
  EXPECT_FALSE(fs::exists(directory_.File("elsewhere/escaped.txt")));
}

TEST_F(MzZipTest, SavingOneEntryWritesWhereTheCallerSays) {
  std::string archive = directory_.File("one.zip");
  ASSERT_EQ(MakeArchive("entries", archive, {"dir/a.txt=alpha", "link->/etc/passwd"}), 0);
  void* reader = mz_zip_reader_create();
  ASSERT_EQ(mz_zip_reader_open_file(reader, archive.c_str()), MZ_OK);
  ASSERT_EQ(mz_zip_reader_goto_first_entry(reader), MZ_OK);
  EXPECT_EQ(mz_zip_reader_entry_is_dir(reader), MZ_EXIST_ERROR);
  std::string out = directory_.File("picked/alpha.txt");
  // The file is written under the caller's path instead of its entry name, and the missing
  // "picked" folder is created.
  ASSERT_EQ(mz_zip_reader_entry_save_file(reader, out.c_str()), MZ_OK);
  EXPECT_EQ(ReadAll(out), "alpha");
  ASSERT_EQ(mz_zip_reader_goto_next_entry(reader), MZ_OK);
  EXPECT_EQ(mz_zip_reader_entry_is_symlink(reader), MZ_OK);
  // Even with an explicit destination, a link entry cannot be saved as a file, and no link is made
  // there.
  EXPECT_EQ(mz_zip_reader_entry_save_file(reader, directory_.File("picked/link").c_str()), MZ_PARAM_ERROR);
  EXPECT_FALSE(fs::is_symlink(directory_.File("picked/link")));
  // The end of the list stays put: moving on again gives MZ_END_OF_LIST again.
  EXPECT_EQ(mz_zip_reader_goto_next_entry(reader), MZ_END_OF_LIST);
  EXPECT_EQ(mz_zip_reader_goto_next_entry(reader), MZ_END_OF_LIST);
  mz_zip_file* info = nullptr;
  // Past the end there is no current entry, so the query fails and leaves info untouched.
  EXPECT_EQ(mz_zip_reader_entry_get_info(reader, &info), MZ_PARAM_ERROR);
  EXPECT_EQ(info, nullptr);
  mz_zip_reader_delete(&reader);
}

// ---- Archives held in memory, entries found by name and read plain or raw ----------------------

TEST_F(MzZipTest, ArchiveInMemoryFindsEntriesByNameWithOrWithoutCase) {
  MakeTree(directory_.File("tree"));
  std::string archive = directory_.File("tree.zip");
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-r", archive, "."}, directory_.File("tree")), 0);
  std::string bytes = ReadAll(archive);
  void* reader = mz_zip_reader_create();
  // The size is passed as int32_t, which limits a buffer archive to what that type holds.
  ASSERT_EQ(mz_zip_reader_open_buffer(reader, reinterpret_cast<uint8_t*>(bytes.data()),
                                      static_cast<int32_t>(bytes.size()), 1), MZ_OK);
  bytes.assign(bytes.size(), '\0');  // the reader keeps its own copy
  // With the last argument 0, case must match; with 1 the entry is found, and the info reports its
  // stored lowercase name.
  EXPECT_EQ(mz_zip_reader_locate_entry(reader, "BIN/Random.BIN", 0), MZ_END_OF_LIST);
  ASSERT_EQ(mz_zip_reader_locate_entry(reader, "BIN/Random.BIN", 1), MZ_OK);
  mz_zip_file* info = nullptr;
  ASSERT_EQ(mz_zip_reader_entry_get_info(reader, &info), MZ_OK);
  EXPECT_STREQ(info->filename, "bin/random.bin");
  // A backslash is not taken as a folder separator, even when case is ignored.
  EXPECT_EQ(mz_zip_reader_locate_entry(reader, "bin\\random.bin", 1), MZ_END_OF_LIST);
  ASSERT_EQ(mz_zip_reader_locate_entry(reader, "readme.txt", 0), MZ_OK);
  ASSERT_EQ(mz_zip_reader_entry_open(reader), MZ_OK);
  std::string contents;
  char buffer[333];
  // Reads 333 bytes at a time: the 5005-byte readme takes fifteen full reads (4995 bytes), then
  // one of 10 bytes, then 0.
  for (int32_t got = 0; (got = mz_zip_reader_entry_read(reader, buffer, sizeof(buffer))) > 0;)
    contents.append(buffer, static_cast<size_t>(got));
  EXPECT_EQ(contents, ReadAll(directory_.File("tree/readme.txt")));
  EXPECT_EQ(mz_zip_reader_entry_read(reader, buffer, sizeof(buffer)), 0) << "the end stays the end";
  // The result does not matter: whether or not another entry follows, moving on must close the
  // open entry.
  mz_zip_reader_goto_next_entry(reader);
  EXPECT_NE(mz_zip_reader_entry_is_open(reader), MZ_OK) << "moving on closes the entry";
  mz_zip_reader_delete(&reader);

  std::string text = "this is no archive";
  reader = mz_zip_reader_create();
  EXPECT_EQ(mz_zip_reader_open_buffer(reader, reinterpret_cast<uint8_t*>(text.data()),
                                      static_cast<int32_t>(text.size()), 0), MZ_FORMAT_ERROR);
  mz_zip_reader_delete(&reader);
}

TEST_F(MzZipTest, RawReadsGiveTheStoredBytes) {
  std::string text;
  // Five hundred lines cycling through 17 short texts compress very well, so `zip -9` deflates the
  // file.
  for (int line = 0; line < 500; ++line) text += "line " + std::to_string(line % 17) + "\n";
  WriteAll(directory_.File("src/page.txt"), text);
  std::string archive = directory_.File("page.zip");
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-9", archive, "page.txt"}, directory_.File("src")), 0);
  std::string bytes = ReadAll(archive);
  void* reader = mz_zip_reader_create();
  ASSERT_EQ(mz_zip_reader_open_buffer(reader, reinterpret_cast<uint8_t*>(bytes.data()),
                                      static_cast<int32_t>(bytes.size()), 0), MZ_OK);
  ASSERT_EQ(mz_zip_reader_locate_entry(reader, "page.txt", 0), MZ_OK);
  mz_zip_file* info = nullptr;
  ASSERT_EQ(mz_zip_reader_entry_get_info(reader, &info), MZ_OK);
  // Method 8 is deflate in the ZIP format, so raw bytes will differ from the text.
  EXPECT_EQ(info->compression_method, 8);
  // Raw mode is set before the entry is opened, so reads return the compressed bytes unchanged.
  mz_zip_reader_set_raw(reader, 1);
  uint8_t raw = 0;
  ASSERT_EQ(mz_zip_reader_get_raw(reader, &raw), MZ_OK);
  EXPECT_EQ(raw, 1);
  ASSERT_EQ(mz_zip_reader_entry_open(reader), MZ_OK);
  std::string stored;
  char buffer[100];
  for (int32_t got = 0; (got = mz_zip_reader_entry_read(reader, buffer, sizeof(buffer))) > 0;)
    stored.append(buffer, static_cast<size_t>(got));
  // The raw stream is exactly as long as the compressed size recorded for the entry.
  EXPECT_EQ(static_cast<int64_t>(stored.size()), info->compressed_size);
  // The stored bytes are the archive's own, found where the zip tool put them.
  EXPECT_NE(bytes.find(stored), std::string::npos);
  EXPECT_LT(stored.size(), text.size());
  mz_zip_reader_delete(&reader);
}

TEST_F(MzZipTest, DamagedDataInMemoryIsACrcError) {
  std::string payload(4000, 'Q');
  WriteAll(directory_.File("src/stored.txt"), payload);
  std::string archive = directory_.File("stored.zip");
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-0", archive, "stored.txt"}, directory_.File("src")), 0);
  std::string bytes = ReadAll(archive);
  size_t data = bytes.find(payload);
  ASSERT_NE(data, std::string::npos);
  // The damage is made only in memory; the file on disk stays intact.
  bytes[data + 100] = 'R';
  void* reader = mz_zip_reader_create();
  ASSERT_EQ(mz_zip_reader_open_buffer(reader, reinterpret_cast<uint8_t*>(bytes.data()),
                                      static_cast<int32_t>(bytes.size()), 0), MZ_OK);
  ASSERT_EQ(mz_zip_reader_locate_entry(reader, "stored.txt", 0), MZ_OK);
  ASSERT_EQ(mz_zip_reader_entry_open(reader), MZ_OK);
  char buffer[1024];
  int32_t got = 0;
  // Reads until the result is no longer positive. The last result is the error itself, reported
  // during reading rather than at open.
  while ((got = mz_zip_reader_entry_read(reader, buffer, sizeof(buffer))) > 0) {
  }
  EXPECT_EQ(got, MZ_CRC_ERROR);
  mz_zip_reader_delete(&reader);
}

TEST_F(MzZipTest, EncipheredEntriesAreNeverHandedOut) {
  std::string archive = directory_.File("secret.zip");
  // The encrypted entry is written with libzip directly, with AES-256 and a password.
  zip_t* writer = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  ASSERT_NE(writer, nullptr);
  const char* secret = "secret text secret text secret text";
  // The final 0 tells libzip not to free the buffer, which is a string literal.
  zip_source_t* source = zip_source_buffer(writer, secret, strlen(secret), 0);
  zip_int64_t index = zip_file_add(writer, "secret.txt", source, 0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_file_set_encryption(writer, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "password"), 0);
  ASSERT_EQ(zip_close(writer), 0);
  std::string bytes = ReadAll(archive);
  void* reader = mz_zip_reader_create();
  ASSERT_EQ(mz_zip_reader_open_buffer(reader, reinterpret_cast<uint8_t*>(bytes.data()),
                                      static_cast<int32_t>(bytes.size()), 0), MZ_OK);
  ASSERT_EQ(mz_zip_reader_locate_entry(reader, "secret.txt", 0), MZ_OK);
  // Both plain and raw opening are refused, so raw mode cannot be used to fetch encrypted bytes,
  // and the entry stays closed either way.
  for (uint8_t raw : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(raw);
    mz_zip_reader_set_raw(reader, raw);
    EXPECT_EQ(mz_zip_reader_entry_open(reader), MZ_PARAM_ERROR);
    EXPECT_NE(mz_zip_reader_entry_is_open(reader), MZ_OK);
  }
  mz_zip_reader_delete(&reader);
}

}  // namespace
