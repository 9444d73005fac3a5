// The file storage in a temporary folder: partial names while a file is written, completion,
// empty files, links, the ignore file, directory collapse, attributes and times, and containment
// of hostile names and trees (a canary folder beside the root must never change).
#include "base/storagefile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "tests/base/storage-test-support.h"
#include "tests/core/test-support.h"

namespace fs = std::filesystem;

namespace {

using basetest::CompletionRecorder;
using basetest::ContentDocument;
using basetest::ContentFile;

// Piece length for every document in this file, kept small so a few hundred bytes span several
// pieces: 3 * 64 = 192 bytes make exactly pieces 0, 1 and 2.
constexpr int32_t kPiece = 64;

// Deterministic contents: byte k is (k * 17 + seed * 31 + 3) mod 256, so each seed gives different
// bytes that can be compared exactly on read-back; seed 1 starts 34, 51, 68.
std::string Pattern(size_t count, int seed) {
  std::string bytes(count, '\0');
  for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<char>((k * 17 + seed * 31 + 3) & 0xff);
  return bytes;
}

// Starts from the support helper's entry for name and data, then overrides the attributes, the
// modification time in seconds (fractions kept) and the link target; the defaults give zero
// attributes, zero time and no target.
ContentFile Entry(const std::string& name, const std::string& data, int32_t attributes = 0, double mtime = 0,
                  const std::string& link = "") {
  ContentFile file = basetest::FileEntry(name, data);
  file.attributes = attributes;
  file.mtime = mtime;
  file.link = link;
  return file;
}

using LogLines = basetest::LogLines;

// A listing of a tree with contents and link targets, to prove it unchanged.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keys are paths relative to the root, so listings of the same tree taken at different times
  // compare equal.
  std::map<std::string, std::string> listing;
  std::error_code error;
  // The error_code overloads keep a missing root from throwing: the iterator starts at its end and
  // the listing comes back empty.
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path& path = it->path();
    std::string key = fs::relative(path, root).string();
    // symlink_status looks at the entry itself, so a link is recorded with its target and never
    // followed; a link swapped for a file, or retargeted, shows as a change.
    if (fs::is_symlink(it->symlink_status())) {
      listing[key] = "link:" + fs::read_symlink(path).string();
    } else if (fs::is_regular_file(it->symlink_status())) {
      listing[key] = "file:" + TestReadFile(path.string());
    } else {
      listing[key] = "dir";
    }
  }
  return listing;
}

// Each test gets a temporary folder holding the install root and a sibling canary folder; TearDown
// compares the canary with its SetUp listing, so any test that writes, removes or relinks anything
// there fails.
class StorageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters because member names are appended to root_ directly in Exists,
    // Stat and the reads.
    root_ = dir_.File("install") + "/";
    canary_ = dir_.File("canary");
    fs::create_directories(canary_);
    TestWriteFile(canary_ + "/keep", "canary");
    // Taken after keep is written, so that file is part of the baseline every test must leave
    // alone.
    canaryBefore_ = Snapshot(canary_);
  }
  void TearDown() override {
    // The storage is released first, then every metafile Load recorded, and only then is the
    // canary compared.
    CloseStorage();
    for (void*& metafile : metafiles_) MetaFile_Release(&metafile);
    EXPECT_EQ(Snapshot(canary_), canaryBefore_);
  }

  // Replaces any open storage with a fresh file back end rooted at root_; settings shared by the
  // application go under "storage." paths and the back end's own under plain keys. Tests look for
  // partial files under the ".tarnpartial" extension set here. An empty ignore leaves the key
  // unset.
  void* OpenStorage(bool skipTimestamp = false, const std::string& ignore = "", bool systemBuffer = true) {
    CloseStorage();
    void* app = nullptr;
    Dictionary_Create(&app);
    Dictionary_SetStringByPath(app, "storage.partialExtension", ".tarnpartial");
    Dictionary_SetStringByPath(app, "storage.lockDirectory", "");
    Dictionary_SetBooleanByPath(app, "storage.systemBuffer", systemBuffer);
    Dictionary_SetBooleanByPath(app, "storage.skipTimestamp", skipTimestamp);
    Dictionary_SetBooleanByPath(app, "storage.skipAttributes", false);
    Dictionary_SetBooleanByPath(app, "storage.selfUpdate", false);
    void* config = nullptr;
    Dictionary_Create(&config);
    Dictionary_SetStringByKey(config, "type", "file");
    Dictionary_SetStringByKey(config, "path", root_.c_str());
    if (!ignore.empty()) Dictionary_SetStringByKey(config, "ignore", ignore.c_str());
    Storage_Create(&storage_);
    Storage_SetLogCallback(storage_, &log_, LogLines::Collect);
    int32_t flags = 0;
    // flags receives Configure's output and is not checked in this fixture.
    EXPECT_TRUE(Storage_Configure(storage_, app, config, &flags));
    // Verbose logging is applied only when verbose_ is set before the call, so tests that count
    // log lines set it first.
    if (verbose_) StorageFile_SetVerbose(Storage_GetInterfaceHandle(storage_), true);
    Dictionary_Release(&config);
    Dictionary_Release(&app);
    return storage_;
  }
  void CloseStorage() {
    if (storage_ != nullptr) Storage_Release(&storage_);
  }

  // Only a metafile that loads is recorded for TearDown; a null result is handed back unchanged.
  void* Load(const ContentDocument& document) {
    void* metafile = basetest::LoadMetaFile(document.text);
    if (metafile != nullptr) metafiles_.push_back(metafile);
    return metafile;
  }

  // Puts the pieces (in padded form) and returns the error handed back.
  int32_t Put(void* metafile, const ContentDocument& document, std::vector<int32_t> pieces) {
    // Builds a request naming each piece in the given order, allocates its buffer, fills it from
    // offset 0 with the padded bytes of those pieces and sets the content length to their total
    // before putting it.
    void* request = nullptr;
    StorageRequest_Create(&request);
    StorageRequest_SetMetaFileHandle(request, metafile);
    for (int32_t index : pieces) EXPECT_TRUE(StorageRequest_IndexAdd(request, index));
    StorageRequest_Alloc(request);
    std::string bytes;
    for (int32_t index : pieces) bytes += basetest::PieceBytes(document, index, true);
    uint8_t* buffer = nullptr;
    StorageRequest_GetPointerAt(request, 0, &buffer);
    memcpy(buffer, bytes.data(), bytes.size());
    StorageRequest_ReleasePointer(request, &buffer);
    StorageRequest_SetContentLength(request, static_cast<int32_t>(bytes.size()));
    CompletionRecorder recorder;
    Storage_Put(storage_, request, &recorder, CompletionRecorder::Callback);
    EXPECT_TRUE(recorder.WaitFor(1));
    StorageRequest_Release(&request);
    // -1 stands for no completion within the wait, so a put that never calls back cannot read as
    // success, which is 0.
    return recorder.Records().empty() ? -1 : recorder.Records()[0].error;
  }

  // Gets the pieces back and returns the error; *bytes gets the padded contents.
  int32_t Get(void* metafile, std::vector<int32_t> pieces, std::string* bytes) {
    // Same shape as Put but nothing is written into the buffer; the storage fills it and sets the
    // content length.
    void* request = nullptr;
    StorageRequest_Create(&request);
    StorageRequest_SetMetaFileHandle(request, metafile);
    for (int32_t index : pieces) EXPECT_TRUE(StorageRequest_IndexAdd(request, index));
    StorageRequest_Alloc(request);
    CompletionRecorder recorder;
    Storage_Get(storage_, request, nullptr, &recorder, CompletionRecorder::Callback);
    EXPECT_TRUE(recorder.WaitFor(1));
    uint8_t* buffer = nullptr;
    StorageRequest_GetPointerAt(request, 0, &buffer);
    // Only GetContentLength bytes are copied out, so a short read shows as a shorter string rather
    // than stale buffer bytes.
    bytes->assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(StorageRequest_GetContentLength(request)));
    StorageRequest_ReleasePointer(request, &buffer);
    StorageRequest_Release(&request);
    return recorder.Records().empty() ? -1 : recorder.Records()[0].error;
  }

  // Linear search of the metafile's file list by exact name; when no member matches it records a
  // test failure and returns null.
  void* Member(void* metafile, const std::string& name) {
    void* list = MetaFile_GetFileListHandle(metafile);
    void* member = nullptr;
    for (bool more = FileList_MemberGetFirst(list, &member); more; more = FileList_MemberGetNext(list, member, &member)) {
      char text[1024] = "";
      FileList_MemberGetName(list, member, text, sizeof text);
      if (name == text) return member;
    }
    ADD_FAILURE() << "no member " << name;
    return nullptr;
  }

  // Calls a file-level operation with the storage, file list and named member, waits for one
  // completion and returns the whole record so a caller can read its detail as well as its error;
  // {nullptr, -1, -1} stands for no callback.
  basetest::CompletionRecord Run(bool (*operation)(void*, void*, void*, void*, StorageCompleteCallback), void* metafile,
                                 const std::string& name) {
    CompletionRecorder recorder;
    operation(storage_, MetaFile_GetFileListHandle(metafile), Member(metafile, name), &recorder,
              CompletionRecorder::Callback);
    EXPECT_TRUE(recorder.WaitFor(1));
    return recorder.Records().empty() ? basetest::CompletionRecord{nullptr, -1, -1} : recorder.Records()[0];
  }
  // Checks the pieces in place with a request that is never given a buffer; the error handed back.
  int32_t Check(void* metafile, std::vector<int32_t> pieces) {
    void* request = nullptr;
    StorageRequest_Create(&request);
    StorageRequest_SetMetaFileHandle(request, metafile);
    for (int32_t index : pieces) EXPECT_TRUE(StorageRequest_IndexAdd(request, index));
    // Unlike Put and Get, no Alloc call is made, so the request reaches the check with no buffer
    // at all.
    CompletionRecorder recorder;
    Storage_Check(storage_, request, &recorder, CompletionRecorder::Callback);
    EXPECT_TRUE(recorder.WaitFor(1));
    // Checked after completion: the check must not have allocated into the request nor left it
    // reading digests.
    EXPECT_EQ(StorageRequest_AllocSize(request), 0);
    EXPECT_FALSE(StorageRequest_IsDigestRead(request)) << "the check left its mode behind";
    StorageRequest_Release(&request);
    return recorder.Records().empty() ? -1 : recorder.Records()[0].error;
  }
  // Complete and Erase keep only the error from Run.
  int32_t Complete(void* metafile, const std::string& name) { return Run(Storage_FileComplete, metafile, name).error; }
  int32_t Erase(void* metafile, const std::string& name) { return Run(Storage_FileErase, metafile, name).error; }

  // lstat, so a dangling link still counts as existing and a link is never followed to its target.
  bool Exists(const std::string& name) {
    struct stat status;
    return lstat((root_ + name).c_str(), &status) == 0;
  }
  // Also lstat, so link tests see the link's own mode and inode; on failure the name is reported
  // and a zeroed record returned.
  struct stat Stat(const std::string& name) {
    struct stat status {};
    EXPECT_EQ(lstat((root_ + name).c_str(), &status), 0) << name;
    return status;
  }

  basetest::StorageTestScope scope_;
  TestTempDir dir_;
  std::string root_;
  std::string canary_;
  std::map<std::string, std::string> canaryBefore_;
  void* storage_ = nullptr;
  // Read only by OpenStorage, so it must be set before a storage is opened.
  bool verbose_ = false;
  std::vector<void*> metafiles_;
  LogLines log_;
};

TEST_F(StorageFileTest, ThreePieceFileStaysPartialUntilCompleted) {
  // 192 bytes at 64 per piece fill pieces 0, 1 and 2 exactly, so the stream holds no padding and
  // the file is complete only after the last put.
  ContentDocument document = basetest::BuildContent({Entry("big.bin", Pattern(3 * kPiece, 1), 0, 1700000000.25)}, kPiece);
  void* metafile = Load(document);
  OpenStorage();
  for (int32_t piece : {0, 1, 2}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(Put(metafile, document, {piece}), 0);
    EXPECT_TRUE(Exists("big.bin.tarnpartial"));
    EXPECT_FALSE(Exists("big.bin"));
  }
  // Until this call only the partial name exists, whichever pieces have arrived.
  EXPECT_EQ(Complete(metafile, "big.bin"), 0);
  EXPECT_FALSE(Exists("big.bin.tarnpartial"));
  EXPECT_EQ(TestReadFile(root_ + "big.bin"), Pattern(3 * kPiece, 1));
  std::string bytes;
  EXPECT_EQ(Get(metafile, {0, 1, 2}, &bytes), 0);
  EXPECT_EQ(bytes, document.stream);
}

// A check hashes the pieces as it reads them, member by member and with the zero padding the list
// hashes (or without it), and never needs a buffer: it agrees with a get on pieces in place, on a
// changed byte, a short file and a missing one, also for a request of several pieces.
TEST_F(StorageFileTest, CheckHashesPiecesInPlaceWithoutABuffer) {
  // Each case damages b/c.bin after all five pieces have been put and completed; the error is what
  // checks touching that file must return.
  struct Case {
    const char* name;
    const char* damage;  // "", "byte", "short", "missing": done to b/c.bin
    int32_t error;
  };
  const Case cases[] = {
      {"in place", "", 0},
      {"a changed byte", "byte", kStorageErrorHashFailure},
      {"a short file", "short", kStorageErrorUnderflow},
      {"a missing file", "missing", kStorageErrorOS},
  };
  // Every case runs with the padding hashed and not hashed, since the check must follow whichever
  // the list says.
  for (bool hashPadding : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hashPadding ? ", padding hashed" : ", padding not hashed"));
      // Each case starts from an empty root and a fresh document, metafile and storage.
      fs::remove_all(root_);
      // b/c.bin starts inside piece 1 and ends inside piece 3, after an empty file; d.bin has
      // padding of its own and the last file is padded to the end of the stream.
      ContentDocument document = basetest::BuildContent(
          {Entry("a.bin", Pattern(100, 5)), Entry("empty", ""), Entry("b/c.bin", Pattern(150, 6)),
           basetest::FileEntry("d.bin", Pattern(10, 7), 20), Entry("e.bin", Pattern(5, 8))},
          kPiece, hashPadding);
      void* metafile = Load(document);
      OpenStorage();
      // A five-piece put writes every member, and each is then completed so the checks read final
      // names.
      ASSERT_EQ(Put(metafile, document, {0, 1, 2, 3, 4}), 0);
      for (const char* name : {"a.bin", "empty", "b/c.bin", "d.bin", "e.bin"}) ASSERT_EQ(Complete(metafile, name), 0);
      std::string path = root_ + "b/c.bin";
      if (std::string(c.damage) == "byte") {
        std::string bytes = TestReadFile(path);
        // Byte 120 of c.bin sits at stream offset 100 + 120 = 220, inside piece 3 (bytes 192 to
        // 255), so only checks including piece 3 see the change.
        bytes[120] ^= 1;  // in piece 3
        TestWriteFile(path, bytes);
      } else if (std::string(c.damage) == "short") {
        // c.bin starts at offset 100, so cutting it to 140 bytes ends it at 240 while piece 3
        // needs it to 249; piece 2 (128 to 191) still lies wholly within the bytes kept.
        ASSERT_EQ(truncate(path.c_str(), 140), 0);
      } else if (std::string(c.damage) == "missing") {
        fs::remove(path);
      }
      bool damaged = c.error != 0;
      // Piece 0 is bytes 0 to 63 of a.bin and piece 4 starts at 256, after c.bin ends at 249, so
      // neither touches the damaged file and both pass whatever the damage.
      EXPECT_EQ(Check(metafile, {0}), 0);
      EXPECT_EQ(Check(metafile, {4}), 0);
      EXPECT_EQ(Check(metafile, {3}), c.error);
      // A check over several pieces reports the same error as piece 3 alone rather than passing
      // the intact ones.
      EXPECT_EQ(Check(metafile, {0, 1, 2, 3, 4}), c.error);
      std::string bytes;
      int32_t got = Get(metafile, {0, 1, 2, 3, 4}, &bytes);
      // Only success or failure is compared: a get on damaged data just has to fail too.
      EXPECT_EQ(got == 0, !damaged) << "a get agrees";
      if (!damaged) {
        std::string expected;
        // The expected bytes include padding only when the list hashes it, matching how the
        // document was built.
        for (int32_t index = 0; index < 5; ++index) expected += basetest::PieceBytes(document, index, hashPadding);
        EXPECT_EQ(bytes, expected);
      }
      // Closed each round so the next case opens a new storage after remove_all.
      CloseStorage();
    }
  }
}

TEST_F(StorageFileTest, SinglePieceFilesCompleteAtOnceWithTimeAndAttributes) {
  // 20 + 30 = 50 bytes fit in piece 0, so one put carries both files whole and each is written
  // under its final name with no partial stage.
  ContentDocument document = basetest::BuildContent(
      {Entry("a.txt", Pattern(20, 2), 0x04, 1700000000.123456), Entry("dir/b.txt", Pattern(30, 3), 0x01, 1600000000.5)},
      kPiece);
  void* metafile = Load(document);
  OpenStorage();
  EXPECT_EQ(Put(metafile, document, {0}), 0);
  EXPECT_EQ(TestReadFile(root_ + "a.txt"), Pattern(20, 2));
  EXPECT_EQ(TestReadFile(root_ + "dir/b.txt"), Pattern(30, 3));
  EXPECT_FALSE(Exists("a.txt.tarnpartial"));
  struct stat a = Stat("a.txt");
  // The expectations pair a.txt's attributes with owner execute and write bits and b.txt's with no
  // write or execute bits for anyone.
  EXPECT_NE(a.st_mode & S_IXUSR, 0u);
  EXPECT_NE(a.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(a.st_mtim.tv_sec, 1700000000);
  EXPECT_NEAR(a.st_mtim.tv_nsec, 123456000, 1000);  // the nearest double of the text
  struct stat b = Stat("dir/b.txt");
  EXPECT_EQ(b.st_mode & 0222, 0u);
  EXPECT_EQ(b.st_mode & 0111, 0u);
  // 1600000000.5 has an exact double, so the nanoseconds match exactly, unlike a.txt's time.
  EXPECT_EQ(b.st_mtim.tv_nsec, 500000000);
  // A new back end completes the right files without touching them: the fractional time matches.
  OpenStorage();
  // A file already matching its entry is left alone: an unchanged change time and inode show no
  // rewrite, rename or mode change happened.
  EXPECT_EQ(Complete(metafile, "a.txt"), 0);
  EXPECT_EQ(Complete(metafile, "dir/b.txt"), 0);
  struct stat again = Stat("a.txt");
  EXPECT_EQ(again.st_ctim.tv_sec, a.st_ctim.tv_sec);
  EXPECT_EQ(again.st_ctim.tv_nsec, a.st_ctim.tv_nsec);
  EXPECT_EQ(again.st_ino, a.st_ino);
  // A file whose time differs is put right, unless timestamps are skipped.
  struct timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
  utimensat(AT_FDCWD, (root_ + "a.txt").c_str(), old, AT_SYMLINK_NOFOLLOW);
  // With timestamps skipped, completion leaves the wrong time in place.
  OpenStorage(true);
  EXPECT_EQ(Complete(metafile, "a.txt"), 0);
  EXPECT_EQ(Stat("a.txt").st_mtim.tv_sec, 1000);
  // With timestamps honoured again, the same completion restores the entry's time.
  OpenStorage();
  EXPECT_EQ(Complete(metafile, "a.txt"), 0);
  EXPECT_EQ(Stat("a.txt").st_mtim.tv_sec, 1700000000);
}

TEST_F(StorageFileTest, EmptyFilesAndMissingFiles) {
  // Nothing is ever put: the empty file needs no data and the other member's data never arrives.
  ContentDocument document =
      basetest::BuildContent({Entry("empty", ""), Entry("sub/missing.bin", Pattern(40, 4))}, kPiece);
  void* metafile = Load(document);
  // Verbose before opening so the skip message below is logged.
  verbose_ = true;
  OpenStorage();
  // A zero-length member is created by completion alone, without any put.
  EXPECT_EQ(Complete(metafile, "empty"), 0);
  EXPECT_TRUE(Exists("empty"));
  EXPECT_EQ(Stat("empty").st_size, 0);
  // A member whose data was never written is not created, and completion still reports success
  // with one log line.
  EXPECT_EQ(Complete(metafile, "sub/missing.bin"), 0);
  EXPECT_FALSE(Exists("sub/missing.bin"));
  EXPECT_EQ(log_.Count("Skipping File Complete (sub/missing.bin)"), 1);
}

TEST_F(StorageFileTest, Links) {
  // Every entry except target.txt carries a link target; "dl" points at a directory-style target,
  // and "same", "plain" and "adir" meet names already present on disk.
  ContentDocument document = basetest::BuildContent(
      {Entry("target.txt", Pattern(10, 5)), Entry("l", "", 0x08, 0, "target.txt"), Entry("dl", "", 0x08, 0, "sub/"),
       Entry("same", "", 0x08, 0, "target.txt"), Entry("plain", "", 0x08, 0, "target.txt"),
       Entry("adir", "", 0x08, 0, "target.txt")},
      kPiece);
  void* metafile = Load(document);
  // Before the storage runs: a directory tree where "adir" goes, a link at "same" already pointing
  // at the right target, and a regular file at "plain".
  fs::create_directories(root_ + "adir/inside");
  TestWriteFile(root_ + "adir/inside/x", "x");
  fs::create_symlink("target.txt", root_ + "same");
  TestWriteFile(root_ + "plain", "was a file");
  ino_t sameInode = Stat("same").st_ino;
  OpenStorage();
  // Piece 0 holds target.txt's ten bytes; the link entries carry no data.
  ASSERT_EQ(Put(metafile, document, {0}), 0);
  EXPECT_EQ(Complete(metafile, "l"), 0);
  EXPECT_EQ(fs::read_symlink(root_ + "l").string(), "target.txt");
  EXPECT_EQ(Complete(metafile, "dl"), 0);
  EXPECT_EQ(fs::read_symlink(root_ + "dl").string(), "sub/");
  EXPECT_EQ(Complete(metafile, "same"), 0);
  // The existing link with the right target is kept, not recreated: its inode is unchanged.
  EXPECT_EQ(Stat("same").st_ino, sameInode);
  EXPECT_EQ(Complete(metafile, "plain"), 0);
  // A regular file at the link's name is replaced by the link.
  EXPECT_TRUE(S_ISLNK(Stat("plain").st_mode));
  // A link never erases a directory tree that holds its name.
  basetest::CompletionRecord record = Run(Storage_FileComplete, metafile, "adir");
  EXPECT_EQ(record.error, kStorageErrorOS);
  // The OS error's detail is the errno, EISDIR here, and the file inside the tree survives.
  EXPECT_EQ(record.detail, EISDIR);
  EXPECT_EQ(TestReadFile(root_ + "adir/inside/x"), "x");
  // Erasing a link removes the link only.
  EXPECT_EQ(Erase(metafile, "l"), 0);
  EXPECT_FALSE(Exists("l"));
  EXPECT_TRUE(Exists("target.txt"));
}

TEST_F(StorageFileTest, IgnoreFileAndDirectoryCollapse) {
  ContentDocument document = basetest::BuildContent(
      {Entry("keep.txt", Pattern(5, 6)), Entry("a/b/c.txt", Pattern(7, 7)), Entry("gone.txt", Pattern(3, 8))}, kPiece);
  void* metafile = Load(document);
  std::string ignore = dir_.File("ignore.json");
  // The JSON array mixes a name with a number; keep.txt is the only name and the file it protects.
  TestWriteFile(ignore, "[\"keep.txt\", 12]");
  verbose_ = true;
  OpenStorage(false, ignore);
  ASSERT_EQ(Put(metafile, document, {0}), 0);
  // An ignored file is reported erased but left on disk.
  EXPECT_EQ(Erase(metafile, "keep.txt"), 0);
  EXPECT_TRUE(Exists("keep.txt"));
  EXPECT_EQ(Erase(metafile, "a/b/c.txt"), 0);
  // Erasing the only file under a/b empties a/b and then a, and both are collapsed; the root stays
  // because keep.txt is still in it.
  EXPECT_FALSE(Exists("a"));
  EXPECT_TRUE(fs::exists(root_));
  // At least two collapse lines, one for each emptied directory.
  EXPECT_GE(log_.Count("Collapse directory"), 2);
  EXPECT_EQ(Erase(metafile, "gone.txt"), 0);
  EXPECT_EQ(Erase(metafile, "gone.txt"), 0);  // a missing file is no failure
  // An ignore file that is not JSON logs once and ignores nothing: the last file takes the root.
  TestWriteFile(ignore, "not json");
  // A new storage reads the now unparsable ignore file; log_ collects lines from both storages,
  // yet the parse message must appear once.
  OpenStorage(false, ignore);
  EXPECT_EQ(Erase(metafile, "keep.txt"), 0);
  // keep.txt was the last file left, so erasing it empties the root and the root is collapsed too.
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(log_.Count("Unable to parse ignore file"), 1);
}

// A write stopped midway leaves the partial name; erasing the member removes it too, or it would
// stay in the content's folder for ever (no metafile names it).
TEST_F(StorageFileTest, EraseRemovesThePartialFileToo) {
  // 128 bytes make two pieces; putting only piece 0 leaves the file under its partial name.
  ContentDocument document = basetest::BuildContent({Entry("big.bin", Pattern(2 * kPiece, 9))}, kPiece);
  void* metafile = Load(document);
  OpenStorage();
  ASSERT_EQ(Put(metafile, document, {0}), 0);
  ASSERT_TRUE(Exists("big.bin.tarnpartial"));
  EXPECT_EQ(Erase(metafile, "big.bin"), 0);
  EXPECT_FALSE(Exists("big.bin.tarnpartial"));
  EXPECT_FALSE(Exists("big.bin"));
}

TEST_F(StorageFileTest, NamesDifferingInCaseAreTwoFiles) {
  ContentDocument document =
      basetest::BuildContent({Entry("Read.me", Pattern(9, 10)), Entry("read.ME", Pattern(11, 11))}, kPiece);
  void* metafile = Load(document);
  // The third argument turns the system buffer off.
  OpenStorage(false, "", false);  // also with the page-cache hint
  // Both files fit in piece 0 and must land as two distinct files whose contents match their own
  // names.
  ASSERT_EQ(Put(metafile, document, {0}), 0);
  EXPECT_EQ(TestReadFile(root_ + "Read.me"), Pattern(9, 10));
  EXPECT_EQ(TestReadFile(root_ + "read.ME"), Pattern(11, 11));
  std::string bytes;
  EXPECT_EQ(Get(metafile, {0}, &bytes), 0);
  // One get reads both back in list order, equal to the whole stream.
  EXPECT_EQ(bytes, document.stream);
}

// ---- Containment ----

// Directories opened below the root by relative name, through openat2 and through the component
// walk that stands in for it: a "." or ".." component or a leading "/" is refused before anything
// is made, even where the callers' own name checks would have stopped it first, and an empty
// component names the same directory as none.
TEST_F(StorageFileTest, DirectoriesBeneathTheRootByRelativeName) {
  // One case per relative name handed to the directory open: whether to create, what exists first,
  // and the errno expected or the directory it must open.
  struct BeneathCase {
    const char* label;
    const char* relative;
    bool create;
    std::vector<std::string> existing;  // directories made below the root first
    int error;                          // 0: opens
    const char* opened;                 // the directory it opens, relative to the root
  };
  const BeneathCase cases[] = {
      {"parents after a new directory", "new/../../escaped", true, {}, EXDEV, nullptr},
      {"dot then parents after a new directory", "a/./../../x", true, {}, EXDEV, nullptr},
      {"parents after an existing directory", "a/../../escaped", true, {"a"}, EXDEV, nullptr},
      {"parent back into the root", "new/../inside", true, {}, EXDEV, nullptr},
      {"parent alone", "..", true, {}, EXDEV, nullptr},
      {"dot alone", ".", true, {}, EXDEV, nullptr},
      {"dot in an existing path", "a/./b", false, {"a/b"}, EXDEV, nullptr},
      {"leading slash", "/escaped", true, {}, EXDEV, nullptr},
      {"empty component made", "a//b", true, {}, 0, "a/b"},
      {"empty component existing", "a//b", false, {"a/b"}, 0, "a/b"},
      {"last slash made", "a/b/", true, {}, 0, "a/b"},
      {"the root itself", "", false, {}, 0, ""},
      {"missing without create", "a/b", false, {}, ENOENT, nullptr},
  };
  // Lists the whole temporary folder minus every entry whose relative path begins with "install",
  // the prefix test rfind(…, 0) == 0; what remains is the canary and anything made beside the
  // root.
  auto outsideTheRoot = [&] {
    std::map<std::string, std::string> listing = Snapshot(dir_.path());
    std::erase_if(listing, [](const auto& entry) { return entry.first.rfind("install", 0) == 0; });
    return listing;
  };
  // Every case runs twice, and the ComponentWalk object below switches the open to the component
  // walk for the second pass only.
  for (bool componentWalk : {false, true}) {
    for (const BeneathCase& c : cases) {
      SCOPED_TRACE(c.label);
      SCOPED_TRACE(componentWalk ? "component walk" : "openat2");
      basetest::ComponentWalk walk(componentWalk);
      fs::remove_all(root_);
      fs::create_directories(root_);
      for (const std::string& made : c.existing) fs::create_directories(root_ + made);
      // Both sides are listed first, so a refused name that made a directory inside the root or a
      // file beside it is caught.
      std::map<std::string, std::string> insideBefore = Snapshot(root_);
      std::map<std::string, std::string> outsideBefore = outsideTheRoot();
      int error = 0;
      int fd = StorageFile_OpenDirectoryBeneath(root_.c_str(), c.relative, c.create, &error);
      EXPECT_EQ(outsideTheRoot(), outsideBefore);
      if (c.error != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(Snapshot(root_), insideBefore) << "a refused name made something";
        // Closes a descriptor the failed expectation above let through, so it does not leak into
        // later cases.
        if (fd >= 0) close(fd);
        continue;
      }
      EXPECT_GE(fd, 0) << "errno " << error;
      if (fd < 0) continue;
      struct stat opened {};
      struct stat expected {};
      EXPECT_EQ(fstat(fd, &opened), 0);
      // Inode and device are compared rather than names, so the descriptor must be the very
      // directory expected; an empty "opened" means root_ itself.
      EXPECT_EQ(stat((root_ + c.opened).c_str(), &expected), 0);
      EXPECT_EQ(opened.st_ino, expected.st_ino);
      EXPECT_EQ(opened.st_dev, expected.st_dev);
      close(fd);
    }
  }
  // Refused before the root itself is made.
  fs::remove_all(root_);
  int error = 0;
  EXPECT_EQ(StorageFile_OpenDirectoryBeneath(root_.c_str(), "new/../../escaped", true, &error), -1);
  EXPECT_EQ(error, EXDEV);
  EXPECT_FALSE(fs::exists(root_));
}

// A set of entries, links made on disk beforehand, and whether the entries are written and
// completed or only erased.
struct HostileCase {
  const char* label;
  std::vector<ContentFile> files;
  // Made before the storage runs, relative to the root ("->" marks a link: "name->target").
  std::vector<std::string> preexisting;
  bool write = true;  // false: the files are only erased
};

TEST_F(StorageFileTest, HostileNamesAndTreesStayInsideTheRoot) {
  // Absolute path of the canary, used as a link target and inside entry names.
  const std::string canaryTarget = canary_;
  const HostileCase cases[] = {
      {"parent name", {Entry("../canary/x", "evil")}, {}},
      {"absolute name", {Entry(canaryTarget + "/x", "evil")}, {}},
      {"parent inside the name", {Entry("a/../../canary/x", "evil")}, {}},
      {"backslash", {Entry("..\\canary\\x", "evil")}, {}},
      {"link entry then a write through it", {Entry("l", "", 0x08, 0, canaryTarget), Entry("l/x", "evil")}, {}},
      {"link entry to the root directory",
       {Entry("r", "", 0x08, 0, "/"), Entry("r" + canaryTarget + "/x", "evil")},
       {}},
      {"relative link entry out of the root", {Entry("up", "", 0x28, 0, "../canary/"), Entry("up/keep", "evil")}, {}},
      {"link already in the install folder", {Entry("sub/x", "evil")}, {"sub->" + canaryTarget}},
      {"link already at the file's own name", {Entry("keep", "evil")}, {"keep->" + canaryTarget + "/keep"}},
      {"link already at the partial name", {Entry("keep", "evil")}, {"keep.tarnpartial->" + canaryTarget + "/keep"}},
      {"erase through a link already in the install folder", {Entry("sub/keep", "evil")}, {"sub->" + canaryTarget},
       false},
  };
  // Every case through openat2 and through the component walk that stands in for it.
  for (bool componentWalk : {false, true}) {
    for (const HostileCase& c : cases) {
      SCOPED_TRACE(c.label);
      SCOPED_TRACE(componentWalk ? "component walk" : "openat2");
      // For this iteration, openat2 or the component walk, as the outer loop's flag says.
      basetest::ComponentWalk walk(componentWalk);
      fs::remove_all(root_);
      fs::create_directories(root_);
      for (const std::string& made : c.preexisting) {
        size_t arrow = made.find("->");
        // "name->target": the target is everything after the arrow, the link path everything
        // before it.
        fs::create_symlink(made.substr(arrow + 2), root_ + made.substr(0, arrow));
      }
      ContentDocument document = basetest::BuildContent(c.files, kPiece);
      // The second argument lets loading fail quietly; a metafile that refuses a name leaves the
      // case nothing to run.
      void* metafile = basetest::LoadMetaFile(document.text, false);
      if (metafile == nullptr) continue;  // the metafile itself refuses the name
      metafiles_.push_back(metafile);
      OpenStorage();
      if (c.write) {
        // Results are not checked: a refusal and a success are both acceptable, as long as the
        // canary is unchanged.
        Put(metafile, document, {0});
        for (const ContentFile& file : c.files) Complete(metafile, file.name);
        EXPECT_EQ(Snapshot(canary_), canaryBefore_) << "after writing";
      }
      // Erase runs in every case, and is the only step for the case that does not write.
      for (const ContentFile& file : c.files) Erase(metafile, file.name);
      EXPECT_EQ(Snapshot(canary_), canaryBefore_) << "after erasing";
    }
  }
}

}  // namespace
