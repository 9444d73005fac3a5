// Skin files from zip archives the tests build (with the zip tool and with libzip) and from
// folders: plain and raw reads, the gzip wrapper, names and their case, seeking, and names or
// links that would lead out of the skin.
#include "skin/skinfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "core/stream.h"
#include "tests/core/test-support.h"
#include "tests/skin/skin-test-support.h"

namespace {

using skintest::g_storeReleases;
using skintest::ReadWholeFileAsStore;
using skintest::ReleaseStore;

// Text that deflates well but not to nothing.
std::string PageText() {
  std::string text;
  for (int line = 0; line < 2000; ++line) text += "<p>Line " + std::to_string(line * 7919 % 1000) + " of the page</p>\n";
  return text;
}

// Bytes that do not compress (the zip tool stores what it cannot shrink anyway; -0 forces it).
std::string ImageBytes() {
  std::string bytes;
  // A fixed seed, so every run builds the same 3000 bytes and a failure can be repeated.
  uint32_t state = 12345;
  for (int index = 0; index < 3000; ++index) {
    state = state * 1103515245u + 12345u;
    // Only bits 16 to 23 of the state survive the cast to char; these bytes show no pattern that
    // deflate can use.
    bytes.push_back(static_cast<char>(state >> 16));
  }
  return bytes;
}

// Reads until the end, each call with a buffer of chunk bytes; the sizes of the calls in *calls.
std::string ReadAll(SkinFile file, int32_t chunk, std::vector<int32_t>* calls = nullptr) {
  std::string all;
  // One buffer is reused for every call, so each call can fill at most chunk bytes.
  std::vector<char> buffer(static_cast<size_t>(chunk));
  // The guard caps the loop at a million calls, so a reader that never reports the end fails the
  // comparison instead of hanging the test.
  for (int guard = 0; guard < 1000000; ++guard) {
    // Preset to -1 so that a final call which leaves got unset fails the check below.
    int32_t got = -1;
    bool more = SkinFile_Read(file, buffer.data(), chunk, &got);
    if (!more) {
      EXPECT_EQ(got, 0) << "the call reporting the end delivers nothing";
      break;
    }
    // Only calls that return true are recorded; the final call that reports the end is never in
    // *calls.
    if (calls != nullptr) calls->push_back(got);
    all.append(buffer.data(), static_cast<size_t>(got));
  }
  return all;
}

class SkinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test core is set up before the skin module, and the store reader is installed before any
    // test calls SkinFile_Attach, which reads an archive through it.
    TestCore_Init();
    SkinFile_Init();
    SkinFile_SetStoreReader(ReadWholeFileAsStore, ReleaseStore);
    page_ = PageText();
    image_ = ImageBytes();
  }
  void TearDown() override {
    // file_ is released before SkinFile_Remove, because Remove refuses to give the store back
    // while a file is still open (see StoreIsNotGivenBackUnderAnOpenFile).
    if (file_ != nullptr) SkinFile_Release(&file_);
    SkinFile_Remove();
    // The reader is cleared so that no test inherits the one set here.
    SkinFile_SetStoreReader(nullptr, nullptr);
  }

  // A skin archive made with the zip tool: a deflated page under a mixed-case name, a stored image
  // and a folder entry.
  std::string MakeZipSkin() {
    std::string source = temp_.File("source");
    TestWriteFile(source + "/Pages/Index.HTML", page_);
    TestWriteFile(source + "/images/logo.png", image_);
    std::string archive = temp_.File("skin.zip");
    // zip runs inside source, so entries are named relative to it (Pages/Index.HTML). -r also
    // records a Pages/ folder entry, and -9 deflates the page.
    EXPECT_EQ(TestRunProgram({"zip", "-q", "-9", "-r", archive, "Pages"}, source), 0);
    // The second run adds to the same archive, and -0 stores the image without compression.
    EXPECT_EQ(TestRunProgram({"zip", "-q", "-0", "-r", archive, "images"}, source), 0);
    return archive;
  }

  std::string MakeFolderSkin() {
    std::string folder = temp_.File("folder");
    TestWriteFile(folder + "/Pages/Index.HTML", page_);
    TestWriteFile(folder + "/images/logo.png", image_);
    return folder;
  }

  void Open(const char* name, bool raw = false) {
    ASSERT_TRUE(SkinFile_Create(&file_));
    // The raw flag is set before Open, because it decides how the entry is opened. An ASSERT
    // failure here returns only from this helper, and the calling test goes on.
    SkinFile_SetReadRaw(file_, raw);
    ASSERT_TRUE(SkinFile_Open(file_, name)) << name;
  }

  TestTempDir temp_;
  SkinFile file_ = nullptr;
  std::string page_;
  std::string image_;
};

TEST_F(SkinFileTest, DeflatedEntryReadsAsItsContents) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  Open("Pages/Index.HTML");
  EXPECT_FALSE(SkinFile_IsOpenedRaw(file_));
  int64_t size = 0;
  // Without raw, both the file size and the uncompressed size are the length of the page.
  ASSERT_TRUE(SkinFile_GetFilesize(file_, &size));
  EXPECT_EQ(size, static_cast<int64_t>(page_.size()));
  int64_t uncompressed = 0;
  ASSERT_TRUE(SkinFile_GetUncompressedSize(file_, &uncompressed));
  EXPECT_EQ(uncompressed, static_cast<int64_t>(page_.size()));
  EXPECT_EQ(ReadAll(file_, 1000), page_);
}

TEST_F(SkinFileTest, RawReadsOfADeflatedEntryFormOneGzipMember) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  Open("Pages/Index.HTML", true);
  EXPECT_TRUE(SkinFile_IsOpenedRaw(file_));
  int64_t size = 0, compressed = 0;
  ASSERT_TRUE(SkinFile_GetFilesize(file_, &size));
  ASSERT_TRUE(SkinFile_GetCompressedSize(file_, &compressed));
  // In raw mode the reported file size is the compressed size, and it counts the gzip wrapper.
  EXPECT_EQ(size, compressed);
  std::string member = ReadAll(file_, 1000);
  EXPECT_EQ(static_cast<int64_t>(member.size()), size);

  // The stored size without the wrapper, as the archive itself tells it.
  zip_t* archive = zip_open(temp_.File("skin.zip").c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(archive, nullptr);
  zip_stat_t stat;
  ASSERT_EQ(zip_stat(archive, "Pages/Index.HTML", 0, &stat), 0);
  zip_discard(archive);
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  // 18 bytes is the 10-byte gzip header plus the 8-byte trailer; everything between them is the
  // entry's deflate data, copied unchanged.
  EXPECT_EQ(static_cast<int64_t>(member.size()), static_cast<int64_t>(stat.comp_size) + 18);
  // This confirms the page really was deflated, so the raw path is exercised and not a stored
  // copy.
  EXPECT_LT(stat.comp_size, page_.size());

  std::string gz = temp_.File("page.gz");
  TestWriteFile(gz, member);
  // gzip -t checks the header, the CRC-32 and the size, and the decompressed output must equal the
  // page byte for byte.
  EXPECT_EQ(TestRunProgram({"gzip", "-t", gz}), 0);
  int status = -1;
  EXPECT_EQ(TestRunProgramOutput({"gzip", "-dc", gz}, &status), page_);
  EXPECT_EQ(status, 0);
}

TEST_F(SkinFileTest, FourByteBufferGetsTheHeaderOverThreeCalls) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  Open("Pages/Index.HTML", true);
  std::vector<int32_t> calls;
  std::string member = ReadAll(file_, 4, &calls);
  // At least six calls: three for the header, at least one for the data, and two for the trailer,
  // so the indexes below are valid.
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[0], 4);
  EXPECT_EQ(calls[1], 4);
  // The 10-byte header is delivered as 4, 4 and 2 bytes; the third call is not topped up with
  // deflate data from the same buffer.
  EXPECT_EQ(calls[2], 2);
  // These are the gzip magic bytes, the deflate method and no flags. Bytes 8 and 9, the extra
  // flags and the OS byte, are both zero.
  EXPECT_EQ(TestHex(member.substr(0, 4)), "1f8b0800");
  EXPECT_EQ(TestHex(member.substr(8, 2)), "0000");
  double modified = 0;
  ASSERT_TRUE(SkinFile_GetModifiedDateEncoded(file_, &modified));
  // Bytes 4 to 7 form the little-endian modification time. The top byte is widened to uint32_t
  // before the shift, so it never lands in the sign bit of an int.
  uint32_t stamp = static_cast<uint8_t>(member[4]) | static_cast<uint8_t>(member[5]) << 8 |
                   static_cast<uint8_t>(member[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(member[7])) << 24;
  // The header time is the encoded modified date with its fraction dropped.
  EXPECT_EQ(stamp, static_cast<uint32_t>(static_cast<int64_t>(modified)));
  // The trailer comes last, over two calls as well: CRC-32 and size.
  EXPECT_EQ(calls[calls.size() - 1], 4);
  EXPECT_EQ(calls[calls.size() - 2], 4);

  // The same member as read with a large buffer.
  SkinFile other = nullptr;
  ASSERT_TRUE(SkinFile_Create(&other));
  SkinFile_SetReadRaw(other, true);
  // The lower-case name reaches the same entry, and a 64 KiB buffer must yield the same member, so
  // splitting the reads into small calls changes no byte.
  ASSERT_TRUE(SkinFile_Open(other, "pages/index.html"));
  EXPECT_EQ(ReadAll(other, 65536), member);
  SkinFile_Release(&other);
  std::string gz = temp_.File("small.gz");
  TestWriteFile(gz, member);
  EXPECT_EQ(TestRunProgram({"gzip", "-t", gz}), 0);
}

TEST_F(SkinFileTest, StoredEntryOpenedRawIsPlain) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  Open("images/logo.png", true);
  // A stored entry has no deflate stream to wrap, so asking for raw gives plain bytes and
  // IsOpenedRaw reports false.
  EXPECT_FALSE(SkinFile_IsOpenedRaw(file_));
  int64_t size = 0, compressed = 0;
  ASSERT_TRUE(SkinFile_GetFilesize(file_, &size));
  ASSERT_TRUE(SkinFile_GetCompressedSize(file_, &compressed));
  EXPECT_EQ(size, static_cast<int64_t>(image_.size()));
  // For a stored entry the compressed size equals the plain size.
  EXPECT_EQ(compressed, static_cast<int64_t>(image_.size()));
  EXPECT_EQ(ReadAll(file_, 4), image_);
}

TEST_F(SkinFileTest, ZipNamesMatchWithoutCaseAndKeepTheStoredName) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  for (const char* name : {"Pages/Index.HTML", "pages/index.html", "PAGES/INDEX.html"}) {
    SCOPED_TRACE(name);
    // Every spelling is found, and each one reports the name as stored in the archive, not as
    // asked for.
    EXPECT_TRUE(SkinFile_ContentExists(name));
    SkinFile file = nullptr;
    ASSERT_TRUE(SkinFile_Create(&file));
    ASSERT_TRUE(SkinFile_Open(file, name));
    EXPECT_STREQ(SkinFile_GetNamePtr(file), "Pages/Index.HTML");
    SkinFile_Release(&file);
  }
  // The match covers the whole name; a prefix of a stored name does not count.
  EXPECT_FALSE(SkinFile_ContentExists("Pages/Index.htm"));
  SkinFile file = nullptr;
  ASSERT_TRUE(SkinFile_Create(&file));
  EXPECT_FALSE(SkinFile_Open(file, "Pages/Missing.html"));
  // A failed Open leaves the handle closed and reusable, so the next Open on the same handle may
  // be tried.
  EXPECT_FALSE(SkinFile_IsOpen(file));
  // The Pages/ entry that zip -r recorded is not opened as a file.
  EXPECT_FALSE(SkinFile_Open(file, "Pages/")) << "a folder entry is not a file";
  EXPECT_FALSE(SkinFile_IsOpen(file));
  SkinFile_Release(&file);
}

bool KernelHasOpenat2() {
  struct open_how how = {};
  // O_PATH opens "/" without reading it, which is enough to learn whether the syscall exists.
  how.flags = O_PATH | O_CLOEXEC;
  // On a kernel without openat2 the syscall returns -1, and the test then expects the walk's
  // behaviour.
  long descriptor = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof(how));
  if (descriptor >= 0) close(static_cast<int>(descriptor));
  return descriptor >= 0;
}

// Folder skins are read through openat2 where the kernel has it and by walking components
// without following links where it has not; both ways are run.
class SkinFileFolderTest : public SkinFileTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SkinFileTest::SetUp();
    // The parameter true forces the component walk, and false leaves the openat2 path in use.
    SkinFile_SetComponentWalkForTest(GetParam());
  }
  void TearDown() override {
    // The default is restored before the base TearDown, so later suites run with the usual way of
    // opening.
    SkinFile_SetComponentWalkForTest(false);
    SkinFileTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(OpenWays, SkinFileFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The names become the suffixes of the parameterised test names.
                           return info.param ? std::string("ComponentWalk") : std::string("Openat2");
                         });

TEST_P(SkinFileFolderTest, FolderNamesFollowTheFileSystem) {
  std::string folder = MakeFolderSkin();
  ASSERT_TRUE(SkinFile_Attach(folder.c_str()));
  EXPECT_TRUE(SkinFile_ContentExists("Pages/Index.HTML"));
  // A folder skin uses the file system's own case, so on a case-sensitive file system the
  // lower-case spelling is not found.
  EXPECT_FALSE(SkinFile_ContentExists("pages/index.html"));
  Open("Pages/Index.HTML", true);
  EXPECT_FALSE(SkinFile_IsOpenedRaw(file_)) << "raw is never active for disk files";
  // For a folder skin the name is the full path on disk, not the name that was asked for.
  EXPECT_STREQ(SkinFile_GetNamePtr(file_), (folder + "/Pages/Index.HTML").c_str());
  int64_t size = 0;
  ASSERT_TRUE(SkinFile_GetFilesize(file_, &size));
  EXPECT_EQ(size, static_cast<int64_t>(page_.size()));
  int64_t compressed = 0;
  // A disk file has no compressed size, so the call fails.
  EXPECT_FALSE(SkinFile_GetCompressedSize(file_, &compressed));
  // 777 is an odd chunk size, so the final read is short.
  EXPECT_EQ(ReadAll(file_, 777), page_);
  SkinFile lower = nullptr;
  ASSERT_TRUE(SkinFile_Create(&lower));
  EXPECT_FALSE(SkinFile_Open(lower, "pages/index.html"));
  SkinFile_Release(&lower);
}

TEST_F(SkinFileTest, SecondAttachFailsAndRemoveGivesTheStoreBack) {
  std::string archive = MakeZipSkin();
  std::string folder = MakeFolderSkin();
  int releasesBefore = g_storeReleases;
  ASSERT_TRUE(SkinFile_Attach(archive.c_str()));
  EXPECT_TRUE(SkinFile_IsAttached());
  // A second attach fails whether it names another skin or the same archive again.
  EXPECT_FALSE(SkinFile_Attach(folder.c_str()));
  EXPECT_FALSE(SkinFile_Attach(archive.c_str()));
  EXPECT_TRUE(SkinFile_ContentExists("Pages/Index.HTML")) << "the first skin stays attached";
  SkinFile_Remove();
  // SkinFile_Remove gives the store back exactly once.
  EXPECT_EQ(g_storeReleases, releasesBefore + 1);
  EXPECT_FALSE(SkinFile_IsAttached());
  EXPECT_TRUE(SkinFile_Attach(folder.c_str()));
}

TEST_F(SkinFileTest, StoreIsNotGivenBackUnderAnOpenFile) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  Open("Pages/Index.HTML");
  int releasesBefore = g_storeReleases;
  // While a file is open, Remove refuses and keeps the store, because the open entry still reads
  // from it.
  EXPECT_FALSE(SkinFile_Remove());
  EXPECT_TRUE(SkinFile_IsAttached());
  EXPECT_EQ(g_storeReleases, releasesBefore);
  EXPECT_EQ(ReadAll(file_, 4096), page_) << "the store's bytes are still there";
  SkinFile_Close(file_);
  // Once the file is closed, the same Remove succeeds and gives the store back.
  EXPECT_TRUE(SkinFile_Remove());
  EXPECT_EQ(g_storeReleases, releasesBefore + 1);
}

TEST_F(SkinFileTest, AttachRefusesWhatHoldsNoSkin) {
  std::string notZip = temp_.File("notes.txt");
  TestWriteFile(notZip, "plain text, no archive");
  int releasesBefore = g_storeReleases;
  EXPECT_FALSE(SkinFile_Attach(notZip.c_str()));
  // The text file is read into a store, found to hold no archive, and given back.
  EXPECT_EQ(g_storeReleases, releasesBefore + 1) << "a refused store is given back";
  EXPECT_FALSE(SkinFile_Attach(temp_.File("missing").c_str()));
  SkinFile_SetStoreReader(nullptr, nullptr);
  // With the reader cleared, even a valid archive cannot be attached.
  EXPECT_FALSE(SkinFile_Attach(MakeZipSkin().c_str())) << "no store reader: fails closed";
  EXPECT_FALSE(SkinFile_IsAttached());
}

TEST_P(SkinFileFolderTest, LinksInsideTheFolderStayUsable) {
  std::string folder = MakeFolderSkin();
  ASSERT_EQ(symlink("Pages/Index.HTML", (folder + "/start.html").c_str()), 0);
  ASSERT_TRUE(SkinFile_Attach(folder.c_str()));
  Open("Pages/Index.HTML");
  EXPECT_EQ(ReadAll(file_, 4096), page_);
  // The walk follows no link at all; openat2 follows those that stay inside (a kernel without
  // it gets the walk).
  bool followsInside = !GetParam() && KernelHasOpenat2();
  SkinFile linked = nullptr;
  ASSERT_TRUE(SkinFile_Create(&linked));
  // Open and ContentExists must agree on the link.
  EXPECT_EQ(SkinFile_Open(linked, "start.html"), followsInside);
  EXPECT_EQ(SkinFile_ContentExists("start.html"), followsInside);
  SkinFile_Release(&linked);
}

TEST_F(SkinFileTest, AttachFollowsALinkToTheSkin) {
  std::string folder = MakeFolderSkin();
  std::string link = temp_.File("current-skin");
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  // A link named at attach time is followed; the checks on links apply to names inside the skin.
  ASSERT_TRUE(SkinFile_Attach(link.c_str()));
  EXPECT_TRUE(SkinFile_ContentExists("images/logo.png"));
}

TEST_F(SkinFileTest, SeekInAZipEntry) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  Open("Pages/Index.HTML");
  char buffer[32];
  int32_t got = 0;
  ASSERT_TRUE(SkinFile_Read(file_, buffer, 20, &got));
  ASSERT_EQ(got, 20);
  // Behind the position: counted from the entry's start, not from where the reading stood.
  ASSERT_TRUE(SkinFile_Seek(file_, 5, kStreamSeekStart));
  ASSERT_TRUE(SkinFile_Read(file_, buffer, 10, &got));
  EXPECT_EQ(std::string(buffer, got), page_.substr(5, 10));
  // Ahead, across more than one discarded piece.
  ASSERT_TRUE(SkinFile_Seek(file_, 20000, kStreamSeekStart));
  ASSERT_TRUE(SkinFile_Read(file_, buffer, 10, &got));
  EXPECT_EQ(std::string(buffer, got), page_.substr(20000, 10));
  // Seeks from the current position or from the end are not supported on a zip entry and return
  // false.
  EXPECT_FALSE(SkinFile_Seek(file_, 1, kStreamSeekCurrent));
  EXPECT_FALSE(SkinFile_Seek(file_, 0, kStreamSeekEnd));
  // Beyond the end: the entry is passed to its end.
  EXPECT_TRUE(SkinFile_Seek(file_, 10000000, kStreamSeekStart));
  EXPECT_FALSE(SkinFile_Read(file_, buffer, 10, &got));
}

TEST_F(SkinFileTest, SeekInARawEntryCountsTheWrapper) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  Open("Pages/Index.HTML", true);
  std::string member = ReadAll(file_, 4096);
  // The offsets chosen are the start, a point inside the header, a point just past the 10-byte
  // header in the deflate data, and a point inside the trailer.
  for (int64_t offset : {int64_t{0}, int64_t{3}, int64_t{12}, static_cast<int64_t>(member.size()) - 5}) {
    SCOPED_TRACE(offset);
    ASSERT_TRUE(SkinFile_Seek(file_, offset, kStreamSeekStart));
    // Each seek counts from the start of the wrapped member, and reading on from there must give
    // the rest of it.
    EXPECT_EQ(ReadAll(file_, 7), member.substr(static_cast<size_t>(offset)));
  }
}

TEST_F(SkinFileTest, ReadsThroughTheStreamHandle) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  Open("images/logo.png");
  Stream* stream = nullptr;
  ASSERT_TRUE(SkinFile_GetStreamHandle(file_, &stream));
  EXPECT_TRUE(Stream_IsOpen(stream));
  // The stream is read-only, and its length is the entry's plain size.
  EXPECT_FALSE(Stream_CanWrite(stream));
  int64_t length = 0;
  ASSERT_TRUE(Stream_Length(stream, &length));
  EXPECT_EQ(length, static_cast<int64_t>(image_.size()));
  std::string all;
  char buffer[500];
  int32_t got = 0;
  while (Stream_Read(stream, buffer, sizeof(buffer), &got)) all.append(buffer, static_cast<size_t>(got));
  EXPECT_EQ(all, image_);
  EXPECT_TRUE(Stream_Close(stream));
  // Closing the stream closes the skin file that owns it.
  EXPECT_FALSE(SkinFile_IsOpen(file_));
  // Opened again after closing.
  ASSERT_TRUE(SkinFile_Open(file_, "images/logo.png"));
  EXPECT_EQ(ReadAll(file_, 1024), image_);
}

// Names that would leave the skin, refused from a zip skin and from a folder skin alike.
constexpr const char* kHostileNames[] = {
    "../secret.txt", "../../etc/passwd", "/etc/passwd", "Pages/../../secret.txt", "..", "Pages/..",
    "Pages\\Index.HTML", "..\\secret.txt", "", "Pages/../Pages/Index.HTML",
};

TEST_F(SkinFileTest, HostileNamesAreRefusedInAZip) {
  // Entries stored under hostile names (libzip writes what it is given) and one ordinary entry.
  std::string archive = temp_.File("hostile.zip");
  // libzip stores names exactly as given, so the archive really holds entries with these names.
  zip_t* writer = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  ASSERT_NE(writer, nullptr);
  const char* secret = "leaked";
  for (const char* name : {"../secret.txt", "/etc/passwd", "Pages\\Index.HTML", "Pages/../../secret.txt",
                           "Pages/Index.HTML"}) {
    // The last argument 0 tells libzip not to free the buffer; it points at a string literal.
    zip_source_t* source = zip_source_buffer(writer, secret, strlen(secret), 0);
    ASSERT_GE(zip_file_add(writer, name, source, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(writer), 0);
  ASSERT_TRUE(SkinFile_Attach(archive.c_str()));
  for (const char* name : kHostileNames) {
    SCOPED_TRACE(std::string("name \"") + name + "\"");
    // Each name is refused by the name check and by both lookups, even where the archive has an
    // entry with exactly that name.
    EXPECT_FALSE(SkinFile_IsNameSafe(name));
    EXPECT_FALSE(SkinFile_ContentExists(name));
    SkinFile file = nullptr;
    ASSERT_TRUE(SkinFile_Create(&file));
    EXPECT_FALSE(SkinFile_Open(file, name));
    EXPECT_FALSE(SkinFile_IsOpen(file));
    SkinFile_Release(&file);
  }
  // The hostile entries are not reached under a harmless spelling either.
  for (const char* name : {"secret.txt", "etc/passwd", "Pages/Index.HTML\\"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SkinFile_ContentExists(name));
  }
  // The ordinary entry is still found, so the refusals above are not a sign of a broken archive.
  EXPECT_TRUE(SkinFile_ContentExists("Pages/Index.HTML"));
}

TEST_P(SkinFileFolderTest, HostileNamesAreRefusedInAFolder) {
  std::string folder = MakeFolderSkin();
  // secret.txt sits next to the skin folder, so ../secret.txt would reach it if names were
  // followed as given.
  TestWriteFile(temp_.File("secret.txt"), "leaked");
  ASSERT_TRUE(SkinFile_Attach(folder.c_str()));
  for (const char* name : kHostileNames) {
    SCOPED_TRACE(std::string("name \"") + name + "\"");
    EXPECT_FALSE(SkinFile_ContentExists(name));
    SkinFile file = nullptr;
    ASSERT_TRUE(SkinFile_Create(&file));
    EXPECT_FALSE(SkinFile_Open(file, name));
    SkinFile_Release(&file);
  }
}

TEST_P(SkinFileFolderTest, FolderLinksNeverLeadOut) {
  std::string folder = MakeFolderSkin();
  std::string outside = temp_.File("outside");
  TestWriteFile(outside + "/secret.txt", "leaked");
  // Links are made to the outside folder by an absolute path, by a relative path that climbs, and
  // straight to the file.
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/out").c_str()), 0);                          // absolute folder link
  ASSERT_EQ(symlink("../outside", (folder + "/up").c_str()), 0);                               // relative, climbing
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (folder + "/leak.txt").c_str()), 0);  // file link
  ASSERT_EQ(symlink("../../outside/secret.txt", (folder + "/Pages/deep.txt").c_str()), 0);
  // A link through /proc/self/root is covered as well.
  ASSERT_EQ(symlink("/proc/self/root/etc/hostname", (folder + "/magic.txt").c_str()), 0);
  ASSERT_TRUE(SkinFile_Attach(folder.c_str()));
  for (const char* name : {"out/secret.txt", "up/secret.txt", "leak.txt", "Pages/deep.txt", "magic.txt"}) {
    SCOPED_TRACE(name);
    // These names pass the name check; only following the link on disk would lead out, and both
    // ways of opening refuse that.
    EXPECT_TRUE(SkinFile_IsNameSafe(name));
    EXPECT_FALSE(SkinFile_ContentExists(name));
    SkinFile file = nullptr;
    ASSERT_TRUE(SkinFile_Create(&file));
    EXPECT_FALSE(SkinFile_Open(file, name));
    SkinFile_Release(&file);
  }
}

TEST_P(SkinFileFolderTest, FolderEntryThatIsNoFileIsNotOpened) {
  std::string folder = MakeFolderSkin();
  // A FIFO in the skin folder: opening it for reading would wait for a writer.
  ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0600), 0);
  ASSERT_TRUE(SkinFile_Attach(folder.c_str()));
  SkinFile file = nullptr;
  ASSERT_TRUE(SkinFile_Create(&file));
  EXPECT_FALSE(SkinFile_Open(file, "pipe")) << "a pipe would block the reader";
  // A folder is refused as well; only regular files are opened.
  EXPECT_FALSE(SkinFile_Open(file, "Pages"));
  SkinFile_Release(&file);
}

TEST_F(SkinFileTest, LogLinesCarryTheEntryName) {
  ASSERT_TRUE(SkinFile_Attach(MakeZipSkin().c_str()));
  std::vector<std::string> lines;
  ASSERT_TRUE(SkinFile_Create(&file_));
  SkinFile_SetLogCallback(file_, &lines, TestCollectLogLine);
  SkinFile_SetVerbose(file_, true);
  ASSERT_TRUE(SkinFile_Open(file_, "pages/index.html"));
  // A 1 MiB buffer reads the whole page in one call, so the log shows a single Read line with the
  // full size.
  ReadAll(file_, 1 << 20);
  bool verbose = false;
  ASSERT_TRUE(SkinFile_GetVerbose(file_, &verbose));
  EXPECT_TRUE(verbose);
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_NE(all.find("Opening from zip"), std::string::npos) << all;
  // Once open, the entry's stored name identifies the lines.
  EXPECT_NE(all.find("Pages/Index.HTML - Read complete (0)"), std::string::npos) << all;
  EXPECT_NE(all.find("Read (" + std::to_string(page_.size()) + ")"), std::string::npos) << all;
  EXPECT_NE(all.find("Read complete (0)"), std::string::npos) << all;
  SkinFile_Close(file_);
  EXPECT_FALSE(SkinFile_Open(file_, "pages/missing.html"));
  // A failed open logs the name as it was requested, since no stored name was found.
  EXPECT_NE(lines.back().find("Cannot locate (pages/missing.html"), std::string::npos) << lines.back();
}

TEST_F(SkinFileTest, NothingAttachedOpensNothing) {
  ASSERT_TRUE(SkinFile_Create(&file_));
  // With no skin attached, lookups fail and nothing aborts.
  EXPECT_FALSE(SkinFile_Open(file_, "Pages/Index.HTML"));
  EXPECT_FALSE(SkinFile_ContentExists("Pages/Index.HTML"));
}

using SkinFileDeathTest = SkinFileTest;

TEST_F(SkinFileDeathTest, OpeningAnOpenFileAborts) {
  ASSERT_TRUE(SkinFile_Attach(MakeFolderSkin().c_str()));
  Open("images/logo.png");
  // The parentheses are escaped because the expected message is matched as a regular expression.
  EXPECT_DEATH(SkinFile_Open(file_, "images/logo.png"), "Assertion failed \\(SkinFile->ContentHandle == NULL\\) Already open");
}

TEST_F(SkinFileDeathTest, WrongHandleAborts) {
  EXPECT_DEATH(SkinFile_IsOpen(nullptr), "Pointer is NULL");
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  // A handle of another class is caught by the class check, not used as a skin file.
  EXPECT_DEATH(SkinFile_IsOpen(static_cast<SkinFile>(dictionary)), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
}

}  // namespace
