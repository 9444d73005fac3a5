// File-piece storage through the storage engine: pieces put, read back and verified, tested for and
// erased with the directories they leave empty; configuration; piece names that would leave the
// root refused.
#include "base/storagefilepiece.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagefile.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "tests/base/piecestorage-test-support.h"
#include "tests/base/storage-test-support.h"
#include "tests/core/test-support.h"

namespace {

using piecetest::Completion;

// Four kilobytes per piece; the fixture's content is three pieces, the last 3096 bytes of data and
// 1000 of padding.
constexpr int32_t kPieceLength = 4096;

// Deterministic contents: byte k is (k * 131 + k / 7 + seed * 29) mod 256, so different seeds give
// different pieces and digests.
std::string Content(size_t length, int seed) {
  std::string bytes(length, '\0');
  for (size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>((k * 131 + k / 7 + seed * 29) & 0xff);
  return bytes;
}

// stat follows links, so a link here counts by its target.
bool Exists(const std::string& path) {
  struct stat record;
  return stat(path.c_str(), &record) == 0;
}

// -1 stands for a missing path, never a real size.
int64_t FileSize(const std::string& path) {
  struct stat record;
  return stat(path.c_str(), &record) == 0 ? static_cast<int64_t>(record.st_size) : -1;
}

// The set includes "." and ".." for any directory that opens; a missing directory gives an empty
// set.
std::set<std::string> Listing(const std::string& directory) {
  std::set<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
    closedir(dir);
  }
  return names;
}

// The storage environment is created once for the suite; each test gets its own folder,
// three-piece content under the id "content-1", and requests that TearDown releases.
class StorageFilePieceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { environment_ = new piecetest::StorageEnvironment(); }
  static void TearDownTestSuite() { delete environment_; }

  void SetUp() override {
    // 3 * 4096 - 1000 = 11288 bytes: pieces 0 and 1 are full, piece 2 holds 3096 bytes then 1000
    // of padding.
    content_ = Content(3 * kPieceLength - 1000, 1);
    metafile_ = piecetest::LoadMetaFile(piecetest::ContentDocument("content-1", content_, kPieceLength));
    ASSERT_NE(metafile_, nullptr);
    // The root is only named here, not created: the configuration tests depend on it not existing
    // yet.
    root_ = folder_.File("pieces");
  }
  void TearDown() override {
    for (void* request : requests_) StorageRequest_Release(&request);
    if (storage_ != nullptr) Storage_Release(&storage_);
    MetaFile_Release(&metafile_);
  }

  // Replaces any open storage; "pad" is the default flags value, and an empty pieceFormat is
  // passed on to the helper as it is.
  void* Storage(const std::string& flags = "pad", const std::string& pieceFormat = "") {
    if (storage_ != nullptr) Storage_Release(&storage_);
    storage_ = piecetest::MakeStorage("filePiece", root_, flags, pieceFormat);
    EXPECT_NE(storage_, nullptr);
    return storage_;
  }
  void* Request(int32_t index, void* metafile = nullptr) {
    // Recorded so TearDown releases it, even when a test stops early.
    requests_.push_back(piecetest::MakeRequest(metafile != nullptr ? metafile : metafile_, index));
    return requests_.back();
  }
  // A request holding piece index of the content, in padded form.
  void* Filled(int32_t index) {
    void* request = Request(index);
    piecetest::FillRequest(request, piecetest::PieceOf(content_, index, kPieceLength));
    return request;
  }
  std::string PiecePath(int32_t index) {
    // The default layout: root, id folder, then the SHA-1 of the padded piece in hex with
    // ".tarnpiece".
    return root_ + "/content-1/" + piecetest::Sha1Hex(piecetest::PieceOf(content_, index, kPieceLength)) +
           ".tarnpiece";
  }

  static piecetest::StorageEnvironment* environment_;
  TestTempDir folder_;
  std::string root_;
  std::string content_;
  void* metafile_ = nullptr;
  void* storage_ = nullptr;
  std::vector<void*> requests_;
};

piecetest::StorageEnvironment* StorageFilePieceTest::environment_ = nullptr;

TEST_F(StorageFilePieceTest, PutWritesThePieceUnderTheDefaultName) {
  Storage();
  Completion put = piecetest::PutPiece(storage_, Filled(1));
  EXPECT_EQ(put.error, 0);
  // Exactly one completion per put.
  EXPECT_EQ(put.calls, 1);
  EXPECT_EQ(TestReadFile(PiecePath(1)), piecetest::PieceOf(content_, 1, kPieceLength));
}

TEST_F(StorageFilePieceTest, GetReadsThePieceBackVerified) {
  Storage();
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(2)).error, 0);
  void* request = Request(2);
  Completion get = piecetest::GetPiece(storage_, request);
  EXPECT_EQ(get.error, 0);
  // The completion's subject is the request itself.
  EXPECT_EQ(get.subject, request);
  EXPECT_EQ(piecetest::RequestBytes(request, kPieceLength), piecetest::PieceOf(content_, 2, kPieceLength));
}

TEST_F(StorageFilePieceTest, GetOfAChangedPieceFileFailsItsDigest) {
  Storage();
  // The name is piece 0's digest, but the bytes are from another seed, so the read succeeds and
  // the digest check fails.
  TestWriteFile(PiecePath(0), Content(kPieceLength, 9));
  EXPECT_EQ(piecetest::GetPiece(storage_, Request(0)).error, kStorageErrorHashFailure);
}

TEST_F(StorageFilePieceTest, GetOfAMissingPieceIsAnOSError) {
  Storage();
  Completion get = piecetest::GetPiece(storage_, Request(0));
  EXPECT_EQ(get.error, kStorageErrorOS);
  // The detail is the errno offset by kPlatformErrnoBase.
  EXPECT_EQ(get.detail, kPlatformErrnoBase + ENOENT);
}

TEST_F(StorageFilePieceTest, ExistsTellsWhichPiecesAreStored) {
  Storage();
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(0)).error, 0);
  EXPECT_EQ(piecetest::ExistsPiece(storage_, Request(0)).error, 0);
  EXPECT_EQ(piecetest::ExistsPiece(storage_, Request(1)).error, kStorageErrorNotFound);
}

TEST_F(StorageFilePieceTest, PutReplacingALongerFileLeavesNoOldTail) {
  Storage();
  // A file three pieces long already holds the name; after the put it must be exactly one piece
  // long, or the old tail would remain.
  TestWriteFile(PiecePath(1), std::string(3 * kPieceLength, 'x'));
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(1)).error, 0);
  EXPECT_EQ(FileSize(PiecePath(1)), kPieceLength);
  EXPECT_EQ(piecetest::GetPiece(storage_, Request(1)).error, 0);
}

TEST_F(StorageFilePieceTest, LastPieceIsStoredWithItsPaddingAndVerifies) {
  Storage("pad");
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(2)).error, 0);
  std::string stored = TestReadFile(PiecePath(2));
  EXPECT_EQ(stored.size(), static_cast<size_t>(kPieceLength));
  // The last 1000 bytes of the stored file are the piece's zero padding.
  EXPECT_EQ(stored.substr(kPieceLength - 1000), std::string(1000, '\0'));
  EXPECT_EQ(piecetest::GetPiece(storage_, Request(2)).error, 0);
}

TEST_F(StorageFilePieceTest, StorageWithoutPadKeepsOnlyTheData) {
  // Without "pad" the file holds only the 3096 data bytes, and a get must still hand back the full
  // padded piece.
  Storage("");
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(2)).error, 0);
  EXPECT_EQ(FileSize(PiecePath(2)), kPieceLength - 1000);
  void* request = Request(2);
  EXPECT_EQ(piecetest::GetPiece(storage_, request).error, 0);
  EXPECT_EQ(piecetest::RequestBytes(request, kPieceLength), piecetest::PieceOf(content_, 2, kPieceLength));
}

// Two pieces in one request, the first ending in padding: the second piece's data sit at its
// unpadded offset once the padding is taken out, and that is what its file must hold.
TEST_F(StorageFilePieceTest, UnpaddedPutOfTwoPiecesWritesEachPiecesOwnData) {
  // Piece 0 is a's 3000 bytes plus 1096 of padding and piece 1 is b whole.
  std::string a = Content(3000, 2);
  std::string b = Content(kPieceLength, 3);
  std::string padded = a + std::string(kPieceLength - 3000, '\0') + b;
  // The same bytes laid out as two files; the digests are those of a one-file document of them.
  std::string single = piecetest::ContentDocument("two", padded, kPieceLength);
  size_t digests = single.find("\"digests\"");
  std::string document = "{\"id\":\"two\",\"files\":[{\"name\":\"a\",\"size\":3000,\"pad\":1096},"
                         "{\"name\":\"b\",\"size\":4096}],"
                         "\"pieces\":{\"size\":4096,\"algorithm\":\"SHA1\",\"hashPadding\":\"true\"," +
                         single.substr(digests);
  void* metafile = piecetest::LoadMetaFile(document);
  ASSERT_NE(metafile, nullptr);
  Storage("");
  void* request = Request(0, metafile);
  ASSERT_TRUE(StorageRequest_IndexAdd(request, 1));
  ASSERT_TRUE(StorageRequest_Alloc(request));
  piecetest::FillRequest(request, padded);
  ASSERT_EQ(piecetest::PutPiece(storage_, request).error, 0);
  // Piece 1's file holds b alone, read from after the padding.
  EXPECT_EQ(TestReadFile(root_ + "/two/" + piecetest::Sha1Hex(b) + ".tarnpiece"), b);
  // Piece 0's file is named by the digest of the padded piece but holds only a's 3000 bytes.
  EXPECT_EQ(TestReadFile(root_ + "/two/" + piecetest::Sha1Hex(padded.substr(0, kPieceLength)) + ".tarnpiece"), a);
  void* second = Request(1, metafile);
  EXPECT_EQ(piecetest::GetPiece(storage_, second).error, 0);
  // Released here, before their metafile, and the list cleared so TearDown does not release them
  // again.
  for (void*& held : requests_) StorageRequest_Release(&held);
  requests_.clear();
  MetaFile_Release(&metafile);
}

// One piece over three files: one read of the piece file serves all three members.
TEST_F(StorageFilePieceTest, PieceOverThreeFilesIsReadOnce) {
  std::string bytes = Content(kPieceLength, 4);
  std::string single = piecetest::ContentDocument("three", bytes, kPieceLength);
  // 1000 + 2000 + 1096 = 4096, so the single piece spans all three files.
  std::string document = "{\"id\":\"three\",\"files\":[{\"name\":\"a\",\"size\":1000},{\"name\":\"b\",\"size\":2000},"
                         "{\"name\":\"c\",\"size\":1096}],\"pieces\":{\"size\":4096,\"algorithm\":\"SHA1\"," +
                         single.substr(single.find("\"digests\""));
  void* metafile = piecetest::LoadMetaFile(document);
  ASSERT_NE(metafile, nullptr);
  Storage();
  TestWriteFile(root_ + "/three/" + piecetest::Sha1Hex(bytes) + ".tarnpiece", bytes);
  void* request = Request(0, metafile);
  int32_t members = 0;
  void* member = nullptr;
  // The request must see three members before the read, otherwise a single read would prove
  // nothing.
  for (bool more = StorageRequest_MemberGetFirst(request, &member); more;
       more = StorageRequest_MemberGetNext(request, member, &member))
    members++;
  ASSERT_EQ(members, 3);
  EXPECT_EQ(piecetest::GetPiece(storage_, request).error, 0);
  EXPECT_EQ(piecetest::RequestBytes(request, kPieceLength), bytes);
  int64_t read = 0;
  int64_t written = 0;
  Storage_GetOverallUsage(storage_, &read, &written);
  // Read usage equals one piece length: the piece file was read once, not once per member.
  EXPECT_EQ(read, kPieceLength);
  for (void*& held : requests_) StorageRequest_Release(&held);
  requests_.clear();
  MetaFile_Release(&metafile);
}

TEST_F(StorageFilePieceTest, EraseRemovesThePieceAndCollapsesEmptiedDirectories) {
  Storage();
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(0)).error, 0);
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(1)).error, 0);
  std::vector<std::string> lines;
  Storage_SetLogCallback(storage_, &lines, TestCollectLogLine);
  Storage_SetVerbose(storage_, true);
  // Both the engine and the back end log verbosely, so erase and collapse lines are captured.
  StorageFilePiece_SetVerbose(Storage_GetInterfaceHandle(storage_), true);

  EXPECT_EQ(piecetest::ErasePiece(storage_, metafile_, 0).error, 0);
  EXPECT_FALSE(Exists(PiecePath(0)));
  EXPECT_TRUE(Exists(PiecePath(1)));
  // Piece 1 still lives in the id folder, so it stays.
  EXPECT_TRUE(Exists(root_ + "/content-1"));

  EXPECT_EQ(piecetest::ErasePiece(storage_, metafile_, 1).error, 0);
  // The last piece's erase empties the id folder and then the root, and both go; the temporary
  // folder above them stays.
  EXPECT_FALSE(Exists(root_ + "/content-1"));
  EXPECT_FALSE(Exists(root_)) << "the root goes with its last piece";
  EXPECT_TRUE(Exists(folder_.path()));
  int erases = 0;
  int collapses = 0;
  for (const std::string& line : lines) {
    // One erase line names piece 1's digest, and there are two collapse lines, for the id folder
    // and the root.
    erases += line.find("Erase (" + piecetest::Sha1Hex(piecetest::PieceOf(content_, 1, kPieceLength)) + ")") !=
              std::string::npos;
    collapses += line.find("Collapse Directory (") != std::string::npos;
  }
  EXPECT_EQ(erases, 1);
  EXPECT_EQ(collapses, 2);

  // Erasing again finds nothing and succeeds.
  EXPECT_EQ(piecetest::ErasePiece(storage_, metafile_, 1).error, 0);
}

TEST_F(StorageFilePieceTest, EraseOfAPieceWithoutDigestTouchesNothing) {
  Storage();
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(0)).error, 0);
  std::set<std::string> before = Listing(root_ + "/content-1");
  // -1 is below the first index, and 3 and 1000 are past the last of the three pieces, so none has
  // a digest; each erase succeeds and removes nothing.
  for (int32_t index : {-1, 3, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(piecetest::ErasePiece(storage_, metafile_, index).error, 0);
  }
  EXPECT_TRUE(Exists(PiecePath(0)));
  EXPECT_EQ(Listing(root_ + "/content-1"), before);
}

TEST_F(StorageFilePieceTest, FileEntriesAreNotSupportedOrHaveNothingToDo) {
  Storage();
  void* fileList = MetaFile_GetFileListHandle(metafile_);
  void* member = nullptr;
  ASSERT_TRUE(FileList_MemberGetFirst(fileList, &member));
  Completion erase;
  // File-level erase is not supported by piece storage, while file completion succeeds at once
  // with the member as subject.
  Storage_FileErase(storage_, fileList, member, &erase, piecetest::RecordCompletion);
  ASSERT_TRUE(piecetest::WaitFor(erase));
  EXPECT_EQ(erase.error, kStorageErrorNotSupported);
  Completion complete;
  Storage_FileComplete(storage_, fileList, member, &complete, piecetest::RecordCompletion);
  ASSERT_TRUE(piecetest::WaitFor(complete));
  EXPECT_EQ(complete.error, 0);
  EXPECT_EQ(complete.subject, member);
}

// Piece-name formats that would put a piece file outside the root: every entry refuses them, and
// nothing is created, read or removed outside the root.
TEST_F(StorageFilePieceTest, NamesLeavingTheRootAreRefused) {
  // Each format climbs out through parent components, with forward slashes or backslashes, or
  // holds a dot component.
  const char* formats[] = {
      "../{targetDigest}.tarnpiece",
      "{targetInfoHash}/../../{targetDigest}",
      "..\\..\\{targetDigest}",
      "{targetInfoHash}\\..\\..\\outside\\{targetDigest}",
      "a/../..",
      "{targetInfoHash}/./{targetDigest}",
  };
  // A file beside the root that no entry may read, change or remove.
  TestWriteFile(folder_.File("keep/victim"), "victim");
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    Storage("pad", format);
    std::set<std::string> before = Listing(folder_.path());
    Completion put = piecetest::PutPiece(storage_, Filled(0));
    EXPECT_EQ(put.error, kStorageErrorOS);
    // The refusal is an OS error whose detail is EXDEV.
    EXPECT_EQ(put.detail, kPlatformErrnoBase + EXDEV);
    Completion get = piecetest::GetPiece(storage_, Request(0));
    EXPECT_EQ(get.error, kStorageErrorOS);
    EXPECT_EQ(piecetest::ExistsPiece(storage_, Request(0)).error, kStorageErrorOS);
    EXPECT_EQ(piecetest::ErasePiece(storage_, metafile_, 0).error, kStorageErrorOS);
    EXPECT_EQ(Listing(folder_.path()), before);
    // The parent of the temporary folder must not gain the "outside" directory one format names.
    EXPECT_EQ(Listing(folder_.File("..")).count("outside"), 0u);
  }
  EXPECT_EQ(TestReadFile(folder_.File("keep/victim")), "victim");
}

// Links planted under the root, the metafile-id folder leading to a folder outside or the piece
// file to a file outside: every entry refuses them with the containment error, through openat2
// and through the component walk alike, and nothing outside the root is written or removed.
TEST_F(StorageFilePieceTest, LinksUnderTheRootAreRefused) {
  struct LinkCase {
    const char* label;
    // Either the id folder is a link to the outside folder, or the piece file's name inside a real
    // id folder is a link to a file outside.
    bool linkedFolder;  // else the piece file is the link
    bool componentWalk;
  };
  constexpr LinkCase kCases[] = {
      {"linked id folder, openat2", true, false},
      {"linked id folder, component walk", true, true},
      {"linked piece file, openat2", false, false},
      {"linked piece file, component walk", false, true},
  };
  const std::string outside = folder_.File("outside");
  const std::string pieceName = piecetest::Sha1Hex(piecetest::PieceOf(content_, 0, kPieceLength)) + ".tarnpiece";
  for (const LinkCase& c : kCases) {
    SCOPED_TRACE(c.label);
    basetest::ComponentWalk walk(c.componentWalk);
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(outside);
    TestWriteFile(outside + "/" + pieceName, "victim");
    std::filesystem::create_directories(root_);
    std::string link = c.linkedFolder ? root_ + "/content-1" : PiecePath(0);
    std::string target = c.linkedFolder ? outside : outside + "/" + pieceName;
    // The id folder is always made first; for the folder case it is then removed and replaced by
    // the link.
    std::filesystem::create_directories(root_ + "/content-1");
    if (c.linkedFolder) std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    Storage();

    Completion put = piecetest::PutPiece(storage_, Filled(0));
    EXPECT_EQ(put.error, kStorageErrorOS);
    EXPECT_EQ(put.detail, kPlatformErrnoBase + EXDEV);
    Completion get = piecetest::GetPiece(storage_, Request(0));
    EXPECT_EQ(get.error, kStorageErrorOS);
    EXPECT_EQ(get.detail, kPlatformErrnoBase + EXDEV);
    Completion exists = piecetest::ExistsPiece(storage_, Request(0));
    EXPECT_EQ(exists.error, kStorageErrorOS);
    EXPECT_EQ(exists.detail, kPlatformErrnoBase + EXDEV);
    Completion erase = piecetest::ErasePiece(storage_, metafile_, 0);
    EXPECT_EQ(erase.error, kStorageErrorOS);
    EXPECT_EQ(erase.detail, kPlatformErrnoBase + EXDEV);

    // The outside folder still holds only the victim file, with its contents.
    EXPECT_EQ(Listing(outside), (std::set<std::string>{".", "..", pieceName}));
    EXPECT_EQ(TestReadFile(outside + "/" + pieceName), "victim");
    // The planted link is not removed by the refused erase.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

// The walk that stands in for openat2 keeps every ordinary entry working: put, exists, get and
// erase with the directories it empties.
TEST_F(StorageFilePieceTest, ComponentWalkRoundTrips) {
  basetest::ComponentWalk walk(true);
  Storage();
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(0)).error, 0);
  EXPECT_EQ(TestReadFile(PiecePath(0)), piecetest::PieceOf(content_, 0, kPieceLength));
  EXPECT_EQ(piecetest::ExistsPiece(storage_, Request(0)).error, 0);
  EXPECT_EQ(piecetest::ExistsPiece(storage_, Request(1)).error, kStorageErrorNotFound);
  void* request = Request(0);
  EXPECT_EQ(piecetest::GetPiece(storage_, request).error, 0);
  EXPECT_EQ(piecetest::RequestBytes(request, kPieceLength), piecetest::PieceOf(content_, 0, kPieceLength));
  EXPECT_EQ(piecetest::ErasePiece(storage_, metafile_, 0).error, 0);
  EXPECT_FALSE(Exists(PiecePath(0)));
  // The root goes once the erase empties it, as with openat2.
  EXPECT_FALSE(Exists(root_)) << "the root goes with its last piece";
}

// Ids that could climb out of the root never get as far as a storage: the metafile refuses them.
TEST_F(StorageFilePieceTest, HostileIdsAreRefusedByTheMetaFile) {
  // Parent components, a slash, backslashes or a leading slash in the id; each metafile load must
  // fail.
  for (const char* id : {"..", "../etc", "a/b", "a\\\\b", "/abs"}) {
    SCOPED_TRACE(id);
    void* hostile = piecetest::LoadMetaFile(piecetest::ContentDocument(id, content_, kPieceLength));
    EXPECT_EQ(hostile, nullptr);
    if (hostile != nullptr) MetaFile_Release(&hostile);
  }
}

TEST_F(StorageFilePieceTest, ConfigurationNamesTheFirstMissingSetting) {
  struct ConfigCase {
    const char* label;
    bool pieceFormat;
    bool systemBuffer;
    bool path;
    const char* missing;
  };
  // The check order is pieceFormat, systemBuffer, path, so with nothing set the first one named is
  // pieceFormat.
  const ConfigCase cases[] = {
      {"no piece format", false, true, true, "pieceFormat"},
      {"no system buffer", true, false, true, "systemBuffer"},
      {"no path", true, true, false, "path"},
      {"nothing", false, false, false, "pieceFormat"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.label);
    core::ScopedDictionary appConfig;
    core::ScopedDictionary storageConfig;
    Dictionary_SetStringByKey(storageConfig.get(), "type", "filePiece");
    // The piece format is set in the application config, the other two in the storage's own.
    if (c.pieceFormat) Dictionary_SetStringByPath(appConfig.get(), "storage.pieceFormat", "{targetDigest}");
    if (c.systemBuffer) Dictionary_SetBooleanByKey(storageConfig.get(), "systemBuffer", true);
    if (c.path) Dictionary_SetStringByKey(storageConfig.get(), "path", root_.c_str());
    void* storage = nullptr;
    Storage_Create(&storage);
    std::vector<std::string> lines;
    Storage_SetLogCallback(storage, &lines, TestCollectLogLine);
    EXPECT_FALSE(Storage_Configure(storage, appConfig.get(), storageConfig.get(), nullptr));
    ASSERT_FALSE(lines.empty());
    // The last log line names the missing setting.
    EXPECT_NE(lines.back().find(std::string("Configuration dictionary missing ") + c.missing), std::string::npos)
        << lines.back();
    Storage_Release(&storage);
  }
}

TEST_F(StorageFilePieceTest, ConfigurationSetsTheRootAndTellsAnEmptyStorage) {
  struct FlagsCase {
    const char* label;
    bool makeFile;
    int32_t expected;
  };
  // The missing-root case runs first, before the second case writes a file under the root.
  const FlagsCase cases[] = {{"missing root", false, 1}, {"root with a piece", true, 0}};
  for (const FlagsCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.makeFile) TestWriteFile(root_ + "/x/y.tarnpiece", "x");
    core::ScopedDictionary appConfig;
    core::ScopedDictionary storageConfig;
    // The type is matched regardless of case.
    Dictionary_SetStringByKey(storageConfig.get(), "type", "FILEPIECE");
    Dictionary_SetStringByKey(storageConfig.get(), "path", root_.c_str());
    Dictionary_SetStringByKey(storageConfig.get(), "pieceFormat", "{targetDigest}.p");
    Dictionary_SetBooleanByKey(storageConfig.get(), "systemBuffer", false);
    void* storage = nullptr;
    Storage_Create(&storage);
    int32_t flags = 0;
    ASSERT_TRUE(Storage_Configure(storage, appConfig.get(), storageConfig.get(), &flags));
    // Bit 1 of the flags is set when the root does not exist and clear once a piece file is under
    // it.
    EXPECT_EQ(flags & 1, c.expected);
    // The identifier is the path with a slash appended.
    EXPECT_STREQ(Storage_GetIdentifierPtr(storage), (root_ + "/").c_str());
    core::ScopedDictionary dump;
    Storage_Dump(storage, dump.get());
    int32_t extra = -1;
    char text[kPathMaxSize] = "";
    EXPECT_TRUE(Dictionary_GetInt32ByKey(dump.get(), "extraFileFlags", &extra));
    EXPECT_EQ(extra, 0x100);
    EXPECT_TRUE(Dictionary_GetStringByKey(dump.get(), "outputPath", text, sizeof(text)));
    EXPECT_EQ(std::string(text), root_ + "/");
    EXPECT_TRUE(Dictionary_GetStringByKey(dump.get(), "pieceFormat", text, sizeof(text)));
    EXPECT_STREQ(text, "{targetDigest}.p");
    Storage_Release(&storage);
  }
}

TEST_F(StorageFilePieceTest, UncachedStorageStillRoundTrips) {
  core::ScopedDictionary appConfig;
  core::ScopedDictionary storageConfig;
  Dictionary_SetStringByKey(storageConfig.get(), "type", "filePiece");
  Dictionary_SetStringByKey(storageConfig.get(), "path", root_.c_str());
  Dictionary_SetStringByKey(storageConfig.get(), "flags", "pad");
  // The piece format and the system-buffer setting come from the application config here.
  Dictionary_SetStringByPath(appConfig.get(), "storage.pieceFormat", "{targetInfoHash}/{targetDigest}.tarnpiece");
  Dictionary_SetBooleanByPath(appConfig.get(), "storage.systemBuffer", false);
  Storage_Create(&storage_);
  ASSERT_TRUE(Storage_Configure(storage_, appConfig.get(), storageConfig.get(), nullptr));
  ASSERT_EQ(piecetest::PutPiece(storage_, Filled(1)).error, 0);
  void* request = Request(1);
  EXPECT_EQ(piecetest::GetPiece(storage_, request).error, 0);
  EXPECT_EQ(piecetest::RequestBytes(request, kPieceLength), piecetest::PieceOf(content_, 1, kPieceLength));
}

// Passing a dictionary handle to StorageFilePiece_Process must abort with the class-mismatch
// message.
TEST(StorageFilePieceDeathTest, WrongTagAborts) {
  TestCore_Init();
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  EXPECT_DEATH(StorageFilePiece_Process(dictionary, nullptr), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
}

}  // namespace
