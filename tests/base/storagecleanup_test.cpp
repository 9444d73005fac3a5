// The storage cleanup through the storage engine, over a recording back end that erases real files
// under a temporary root (or holds its operations to count what is in flight): blank destinations,
// case-only renames, the in-flight bound, retries and ignores, the average, and old metafiles whose
// names reach outside the root, which must erase nothing there.
#include "base/storagecleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/storage.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/time.h"
#include "tests/base/catalog-test-support.h"
#include "tests/base/metafile-test-support.h"
#include "web/webget.h"

namespace {

using basetest::FlushUntil;
namespace fs = std::filesystem;

// The recording back end: its erase entries run on the IO worker and either finish at once (a file
// is unlinked at root + "/" + name, literally, so only the cleanup's own checks keep a name in) or
// are held until the test finishes them.
struct RecordingBackEnd {
  std::mutex lock;
  std::string root;
  bool hold = false;
  std::vector<StorageOperation*> held;
  size_t mostHeld = 0;
  std::vector<std::string> erasedFiles;
  std::vector<int32_t> erasedPieces;
  int failuresLeft = 0;  // erasures that fail with 964 / EACCES before any succeeds
};
RecordingBackEnd g_backEnd;

std::string NameOf(StorageOperation* operation) {
  char name[4096] = "";
  FileList_MemberGetName(Storage_OperationGetArgument1(operation),
                         reinterpret_cast<void*>(Storage_OperationGetArgument2(operation)), name, sizeof name);
  return name;
}

bool HoldOrFail(StorageOperation* operation) {
  std::lock_guard<std::mutex> guard(g_backEnd.lock);
  if (g_backEnd.failuresLeft > 0) {
    g_backEnd.failuresLeft--;
    Storage_OperationComplete(operation, kWebGetErrorOS, EACCES);
    return true;
  }
  if (!g_backEnd.hold) return false;
  g_backEnd.held.push_back(operation);
  g_backEnd.mostHeld = std::max(g_backEnd.mostHeld, g_backEnd.held.size());
  return true;
}

bool RecordingFileErase(void*, StorageOperation* operation) {
  if (HoldOrFail(operation)) return true;
  std::string name = NameOf(operation);
  int error = 0;
  if (unlink((g_backEnd.root + "/" + name).c_str()) != 0 && errno != ENOENT) error = errno;
  {
    std::lock_guard<std::mutex> guard(g_backEnd.lock);
    g_backEnd.erasedFiles.push_back(name);
  }
  return Storage_OperationComplete(operation, error != 0 ? kWebGetErrorOS : 0, error);
}

bool RecordingErase(void*, StorageOperation* operation) {
  if (HoldOrFail(operation)) return true;
  {
    std::lock_guard<std::mutex> guard(g_backEnd.lock);
    g_backEnd.erasedPieces.push_back(static_cast<int32_t>(Storage_OperationGetArgument2(operation)));
  }
  return Storage_OperationComplete(operation, 0, 0);
}

bool Unsupported(void*, StorageOperation* operation) { return Storage_OperationComplete(operation, 501, 0); }
bool CreateBackEnd(void** backEnd) {
  *backEnd = &g_backEnd;
  return true;
}
void* AddRefBackEnd(void* backEnd) { return backEnd; }
int32_t ReleaseBackEnd(void** backEnd) {
  *backEnd = nullptr;
  return 0;
}
bool SetLog(void*, void*, ClassPrintLogCallback) { return true; }
bool Configure(void*, void*, void*, void*, int32_t*) { return true; }
bool Quiet(void*, void*) { return true; }
bool Dump(void*, void*, void*) { return true; }

constexpr StorageInterface RecordingTable(const char* name) {
  return {.Name = name, .Create = CreateBackEnd, .AddRef = AddRefBackEnd, .Release = ReleaseBackEnd,
          .SetLogCallback = SetLog, .Configure = Configure, .Shutdown = Quiet, .SetActive = nullptr,
          .Dump = Dump, .Process = Quiet, .Exists = Unsupported, .Get = Unsupported, .Put = Unsupported,
          .Erase = RecordingErase, .FileErase = RecordingFileErase, .FileComplete = Unsupported};
}
constexpr StorageInterface kFileTable = RecordingTable("StorageRecording");
// Named as the file-piece back end: the cleanup works piece by piece on it.
constexpr StorageInterface kPieceTable = RecordingTable("StorageFilePiece");

// A metafile of the named files (size 0) and, when given, pieces of these digest seeds.
std::string Document(const std::vector<std::string>& names, const std::vector<int32_t>& pieceSeeds = {}) {
  std::string text = "{\"id\":\"content1\",\"files\":[";
  for (size_t i = 0; i < names.size(); i++) {
    text += (i ? "," : "") + std::string("{\"name\":\"") + names[i] + "\",\"size\":0}";
  }
  text += "]";
  if (!pieceSeeds.empty()) {
    text += ",\"pieces\":{\"size\":16,\"algorithm\":\"SHA1\",\"digests\":[";
    for (size_t i = 0; i < pieceSeeds.size(); i++) {
      text += (i ? ",\"" : "\"") + basetest::DigestBase64(20, pieceSeeds[i]) + "\"";
    }
    text += "]}";
  }
  return text + "}";
}

class StorageCleanupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { workers_ = new webtest::IOWorkerScope(); }
  static void TearDownTestSuite() { delete workers_; }
  void SetUp() override {
    EventQueue_Init();
    g_backEnd.root = root_.path() + "/root";
    g_backEnd.hold = false;
    g_backEnd.held.clear();
    g_backEnd.mostHeld = 0;
    g_backEnd.erasedFiles.clear();
    g_backEnd.erasedPieces.clear();
    g_backEnd.failuresLeft = 0;
    fs::create_directories(g_backEnd.root);
    TestLoggedLines().clear();
    ASSERT_TRUE(Storage_Create(&storage_));
    ASSERT_TRUE(StorageCleanup_Create(&cleanup_));
    StorageCleanup_SetLogCallback(cleanup_, nullptr, TestCollectLogLine);
    StorageCleanup_SetStorageHandle(cleanup_, storage_);
    UseTable(&kFileTable);
    ASSERT_TRUE(MetaFile_Create(&source_));
    ASSERT_TRUE(MetaFile_Create(&dest_));
  }
  void TearDown() override {
    ReleaseHeld();
    FlushUntil([this] { return StorageCleanup_GetItemsInFlight(cleanup_) == 0; });
    StorageCleanup_Release(&cleanup_);
    Storage_Release(&storage_);
    MetaFile_Release(&source_);
    MetaFile_Release(&dest_);
  }
  void UseTable(const StorageInterface* table) {
    Storage_SetInterface(storage_, table);
    Storage_SetIdentifier(storage_, g_backEnd.root.c_str());
  }
  static void LoadInto(void* metafile, const std::string& text) {
    int32_t code = -1;
    int32_t extended = -1;
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended))
        << text;
  }
  // Names the metafile's loader would refuse, added to a loaded list as a hostile document would
  // have them.
  static void AddRawNames(void* metafile, int32_t first, const std::vector<std::string>& names) {
    void* list = MetaFile_GetFileListHandle(metafile);
    for (size_t i = 0; i < names.size(); i++) {
      std::string element = "files\\" + std::to_string(first + static_cast<int32_t>(i));
      int32_t error = 0;
      FileList_MemberAddByValue(list, element.c_str(), kJSONTypeObject, "", 0, &error);
      FileList_MemberAddByValue(list, (element + "\\name").c_str(), kJSONTypeString, names[i].data(),
                                static_cast<int32_t>(names[i].size()), &error);
    }
    FileList_MemberFlush(list);
  }
  void MakeFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names) TestWriteFile(g_backEnd.root + "/" + name, "x");
  }
  std::set<std::string> FilesLeft() {
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(g_backEnd.root)) {
      if (entry.is_directory() && !entry.is_symlink()) continue;
      left.insert(entry.path().lexically_relative(g_backEnd.root).string());
    }
    return left;
  }
  void StartWith(void* dest) {
    StorageCleanup_SetSourceMetaFileHandle(cleanup_, source_);
    if (dest == nullptr) StorageCleanup_SetBlankDestMetaFileHandle(cleanup_);
    else StorageCleanup_SetDestMetaFileHandle(cleanup_, dest);
    ASSERT_TRUE(StorageCleanup_Start(cleanup_));
  }
  // Runs process steps and flushes until the cleanup is complete.
  bool RunToEnd() {
    return FlushUntil([this] {
      StorageCleanup_Process(cleanup_);
      return StorageCleanup_IsComplete(cleanup_);
    });
  }
  void ReleaseHeld() {
    std::vector<StorageOperation*> held;
    {
      std::lock_guard<std::mutex> guard(g_backEnd.lock);
      held.swap(g_backEnd.held);
    }
    for (StorageOperation* operation : held) Storage_OperationComplete(operation, 0, 0);
  }
  double Status(const char* key) {
    void* status = nullptr;
    Dictionary_Create(&status);
    StorageCleanup_Dump(cleanup_, status);
    double value = -99;
    int64_t number = 0;
    if (Dictionary_GetInt64ByKey(status, key, &number)) value = static_cast<double>(number);
    Dictionary_GetFloat64ByKey(status, key, &value);
    Dictionary_Release(&status);
    return value;
  }

  webtest::WebFloor floor_;
  TestTempDir root_;
  void* storage_ = nullptr;
  void* cleanup_ = nullptr;
  void* source_ = nullptr;
  void* dest_ = nullptr;
  static webtest::IOWorkerScope* workers_;
};

webtest::IOWorkerScope* StorageCleanupTest::workers_ = nullptr;

TEST_F(StorageCleanupTest, BlankDestinationErasesEveryFileOfTheOldContent) {
  std::vector<std::string> names = {"a.txt", "dir/b.bin", "dir/deeper/c", "unlisted-but-absent"};
  MakeFiles({"a.txt", "dir/b.bin", "dir/deeper/c", "not-ours.cfg"});
  LoadInto(source_, Document(names));
  StartWith(nullptr);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(FilesLeft(), (std::set<std::string>{"not-ours.cfg"}));
  int32_t total = 0;
  int32_t complete = 0;
  StorageCleanup_GetItemsTotal(cleanup_, &total);
  StorageCleanup_GetItemsComplete(cleanup_, &complete);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(complete, 4);
  EXPECT_EQ(Status("progress"), 1);
  EXPECT_EQ(Status("filesErased"), 4);
  EXPECT_FALSE(StorageCleanup_IsAlive(cleanup_));
}

// Names compare with case: the old "Read.me" goes, the new "read.me" and unchanged files stay.
TEST_F(StorageCleanupTest, CaseOnlyRenameEndsWithOnlyTheNewName) {
  MakeFiles({"Read.me", "read.me", "keep.txt", "Dir/x", "dir/x"});
  LoadInto(source_, Document({"Read.me", "keep.txt", "Dir/x"}));
  LoadInto(dest_, Document({"read.me", "keep.txt", "dir/x"}));
  StartWith(dest_);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(FilesLeft(), (std::set<std::string>{"read.me", "keep.txt", "dir/x"}));
  EXPECT_EQ(std::set<std::string>(g_backEnd.erasedFiles.begin(), g_backEnd.erasedFiles.end()),
            (std::set<std::string>{"Read.me", "Dir/x"}));
}

// Nothing named by a hostile old metafile is erased outside the root: not through "..", not by an
// absolute name, not through a link in the root that leads out. Each is skipped with a WARNING.
TEST_F(StorageCleanupTest, HostileOldMetafileErasesNothingOutside) {
  std::string canary = root_.path() + "/canary";
  TestWriteFile(root_.path() + "/x", "canary");
  TestWriteFile(canary + "/x", "canary");
  TestWriteFile(canary + "/inner/y", "canary");
  MakeFiles({"ours", "inside/z"});
  fs::create_directory_symlink(canary, g_backEnd.root + "/link");
  fs::create_directory_symlink("inside", g_backEnd.root + "/innerlink");
  LoadInto(source_, Document({"ours"}));
  const std::vector<std::string> hostile = {"../x", "sub/../../x", canary + "/x", "link/x", "link/inner/y",
                                            "innerlink/z"};
  AddRawNames(source_, 1, hostile);
  StartWith(nullptr);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(TestReadFile(root_.path() + "/x"), "canary");
  EXPECT_EQ(TestReadFile(canary + "/x"), "canary");
  EXPECT_EQ(TestReadFile(canary + "/inner/y"), "canary");
  // A link that stays inside the root is followed: its file was the old content's.
  EXPECT_EQ(std::set<std::string>(g_backEnd.erasedFiles.begin(), g_backEnd.erasedFiles.end()),
            (std::set<std::string>{"ours", "innerlink/z"}));
  EXPECT_FALSE(fs::exists(g_backEnd.root + "/inside/z"));
  EXPECT_EQ(StorageCleanup_GetItemsRefused(cleanup_), 5);
  for (const char* name : {"../x", "sub/../../x", "link/x", "link/inner/y"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TestCountLoggedLines(std::string("WARNING: Cleanup skipped [") + name + "]"), 1);
  }
  int32_t complete = 0;
  StorageCleanup_GetItemsComplete(cleanup_, &complete);
  EXPECT_EQ(complete, 7);
  EXPECT_EQ(Status("filesErased"), 2);
}

// The same three cases through the real file back end, configured on the root.
TEST_F(StorageCleanupTest, FileStorageEndToEnd) {
  void* appConfig = nullptr;
  void* storageConfig = nullptr;
  Dictionary_Create(&appConfig);
  Dictionary_Create(&storageConfig);
  Dictionary_SetStringByPath(appConfig, "storage.partialExtension", ".tarnpartial");
  Dictionary_SetStringByPath(appConfig, "storage.lockDirectory", "");
  for (const char* key : {"storage.systemBuffer"}) Dictionary_SetBooleanByPath(appConfig, key, true);
  for (const char* key : {"storage.skipTimestamp", "storage.skipAttributes", "storage.selfUpdate"}) {
    Dictionary_SetBooleanByPath(appConfig, key, false);
  }
  Dictionary_SetStringByKey(storageConfig, "type", "file");
  Dictionary_SetStringByKey(storageConfig, "path", g_backEnd.root.c_str());
  Storage_SetInterface(storage_, nullptr);
  ASSERT_TRUE(Storage_Configure(storage_, appConfig, storageConfig, nullptr));
  std::string canary = root_.path() + "/canary";
  TestWriteFile(root_.path() + "/x", "canary");
  TestWriteFile(canary + "/x", "canary");
  fs::create_directory_symlink(canary, g_backEnd.root + "/link");

  // A case-only rename: the old name goes, the new one stays.
  MakeFiles({"Read.me", "read.me", "keep/a.txt", "gone/b.txt"});
  LoadInto(source_, Document({"Read.me", "keep/a.txt", "gone/b.txt"}));
  LoadInto(dest_, Document({"read.me", "keep/a.txt"}));
  StartWith(dest_);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(FilesLeft(), (std::set<std::string>{"read.me", "keep/a.txt", "link"}));

  // A hostile old metafile, then a blank destination: everything of the old content goes, and
  // nothing outside the root.
  MetaFile_Release(&source_);
  MetaFile_Create(&source_);
  LoadInto(source_, Document({"read.me", "keep/a.txt"}));
  AddRawNames(source_, 2, {"../x", "link/x", canary + "/x"});
  StartWith(nullptr);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(FilesLeft(), (std::set<std::string>{"link"}));
  EXPECT_EQ(TestReadFile(root_.path() + "/x"), "canary");
  EXPECT_EQ(TestReadFile(canary + "/x"), "canary");
  EXPECT_EQ(StorageCleanup_GetItemsRefused(cleanup_), 3);
  Dictionary_Release(&storageConfig);
  Dictionary_Release(&appConfig);
}

// A root that does not exist erases nothing (a link could be made where it should be).
TEST_F(StorageCleanupTest, MissingRootErasesNothing) {
  Storage_SetIdentifier(storage_, (root_.path() + "/absent").c_str());
  LoadInto(source_, Document({"a", "b/c"}));
  StartWith(nullptr);
  ASSERT_TRUE(RunToEnd());
  EXPECT_TRUE(g_backEnd.erasedFiles.empty());
  EXPECT_EQ(StorageCleanup_GetItemsRefused(cleanup_), 2);
}

TEST_F(StorageCleanupTest, AtMostMaximumPlusOneInFlight) {
  int runs = 0;
  for (int32_t maximum : {0, 1, 10}) {
    SCOPED_TRACE(maximum);
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) names.push_back("f" + std::to_string(i));
    LoadInto(source_, Document(names));
    g_backEnd.hold = true;
    g_backEnd.mostHeld = 0;
    StorageCleanup_SetInFlightMax(cleanup_, maximum);
    StartWith(nullptr);
    size_t mostSeen = 0;
    ASSERT_TRUE(FlushUntil([&] {
      StorageCleanup_Process(cleanup_);
      mostSeen = std::max(mostSeen, static_cast<size_t>(StorageCleanup_GetItemsInFlight(cleanup_)));
      // Let the held erasures reach the back end before one is finished.
      std::lock_guard<std::mutex> guard(g_backEnd.lock);
      if (g_backEnd.held.size() == static_cast<size_t>(StorageCleanup_GetItemsInFlight(cleanup_)) &&
          !g_backEnd.held.empty()) {
        Storage_OperationComplete(g_backEnd.held.front(), 0, 0);
        g_backEnd.held.erase(g_backEnd.held.begin());
      }
      return StorageCleanup_IsComplete(cleanup_);
    }));
    EXPECT_EQ(mostSeen, static_cast<size_t>(maximum) + 1);
    EXPECT_EQ(g_backEnd.mostHeld, static_cast<size_t>(maximum) + 1);
    runs++;
    EXPECT_EQ(Status("filesErased"), 40 * runs);
  }
}

// A source without items is complete on the first process step.
TEST_F(StorageCleanupTest, EmptySourceCompletesAtOnce) {
  StorageCleanup_SetBlankSourceMetaFileHandle(cleanup_);
  StorageCleanup_SetDestMetaFileHandle(cleanup_, dest_);
  ASSERT_TRUE(StorageCleanup_Start(cleanup_));
  EXPECT_TRUE(StorageCleanup_IsAlive(cleanup_));
  StorageCleanup_Process(cleanup_);
  EXPECT_TRUE(StorageCleanup_IsComplete(cleanup_));
  EXPECT_EQ(Status("progress"), 0);
}

// Pieces on a piece back end: a piece the new content has anywhere is kept.
TEST_F(StorageCleanupTest, PiecesFoundAnywhereInTheNewContentAreKept) {
  UseTable(&kPieceTable);
  LoadInto(source_, Document({}, {10, 11, 12, 13}));
  LoadInto(dest_, Document({}, {12, 20}));
  StartWith(dest_);
  ASSERT_TRUE(RunToEnd());
  std::vector<int32_t> erased = g_backEnd.erasedPieces;
  std::sort(erased.begin(), erased.end());
  EXPECT_EQ(erased, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(Status("itemsComplete"), 4);
}

// The same through the real file-piece back end: piece files named from the old metafile's id and
// digests go, the kept piece and files that are not pieces stay.
TEST_F(StorageCleanupTest, FilePieceStorageErasesOnlyOldPieceFiles) {
  void* appConfig = nullptr;
  void* storageConfig = nullptr;
  Dictionary_Create(&appConfig);
  Dictionary_Create(&storageConfig);
  Dictionary_SetStringByKey(storageConfig, "type", "filePiece");
  Dictionary_SetStringByKey(storageConfig, "path", g_backEnd.root.c_str());
  Dictionary_SetStringByKey(storageConfig, "pieceFormat", "{targetInfoHash}/{targetDigest}.tarnpiece");
  Dictionary_SetBooleanByKey(storageConfig, "systemBuffer", true);
  Storage_SetInterface(storage_, nullptr);
  ASSERT_TRUE(Storage_Configure(storage_, appConfig, storageConfig, nullptr));
  LoadInto(source_, Document({}, {10, 11, 12}));
  LoadInto(dest_, Document({}, {11}));
  std::vector<std::string> pieces;
  for (int32_t index = 0; index < 3; index++) {
    char name[512] = "";
    ASSERT_TRUE(Storage_Format(storage_, "{targetInfoHash}/{targetDigest}.tarnpiece", source_, index, nullptr, name,
                               sizeof name));
    pieces.push_back(name);
  }
  MakeFiles({pieces[0], pieces[1], pieces[2], "content1/notes.txt"});
  StartWith(dest_);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(FilesLeft(), (std::set<std::string>{pieces[1], "content1/notes.txt"}));
  EXPECT_EQ(Status("filesErased"), 2);
  Dictionary_Release(&storageConfig);
  Dictionary_Release(&appConfig);
}

struct Failure {
  int32_t errorCount;
  int32_t index;
  int32_t error;
  int32_t detail;
};

// Fails twice (retried at once), then the callback ignores it: complete and erased, error count 2.
TEST_F(StorageCleanupTest, FailuresAreRetriedUntilIgnored) {
  MakeFiles({"stuck"});
  LoadInto(source_, Document({"stuck"}));
  g_backEnd.failuresLeft = 3;
  std::vector<Failure> seen;
  StorageCleanup_SetErrorCallback(cleanup_, &seen,
                                  [](void* cleanup, void* user, int32_t errorCount, int32_t index, int32_t error,
                                     int32_t detail, double* resume) -> int32_t {
                                    EXPECT_NE(cleanup, nullptr);
                                    auto* failures = static_cast<std::vector<Failure>*>(user);
                                    failures->push_back({errorCount, index, error, detail});
                                    *resume = 0;
                                    return failures->size() < 3 ? kStorageCleanupResponseRetry
                                                                : kStorageCleanupResponseIgnore;
                                  });
  StartWith(nullptr);
  ASSERT_TRUE(RunToEnd());
  ASSERT_EQ(seen.size(), 3u);
  for (int32_t i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].errorCount, i);
    EXPECT_EQ(seen[i].index, 0);
    EXPECT_EQ(seen[i].error, kWebGetErrorOS);
    EXPECT_EQ(seen[i].detail, EACCES);
  }
  EXPECT_EQ(Status("filesErased"), 1);
  EXPECT_EQ(Status("itemsComplete"), 1);
  // Ignored, so the file is still there.
  EXPECT_EQ(FilesLeft(), (std::set<std::string>{"stuck"}));
}

// A retry at a later time goes through the event queue; one that comes due after a shutdown is
// dropped instead of sent.
TEST_F(StorageCleanupTest, DelayedRetriesAndShutdown) {
  MakeFiles({"later"});
  LoadInto(source_, Document({"later"}));
  g_backEnd.failuresLeft = 1;
  StorageCleanup_SetErrorCallback(cleanup_, nullptr,
                                  [](void*, void*, int32_t, int32_t, int32_t, int32_t, double* resume) -> int32_t {
                                    *resume = Time_GetCurrent() + 0.05;
                                    return kStorageCleanupResponseRequeue;
                                  });
  StartWith(nullptr);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(g_backEnd.erasedFiles, std::vector<std::string>{"later"});
  // Again, shut down while the retry waits.
  MakeFiles({"later"});
  g_backEnd.erasedFiles.clear();
  g_backEnd.failuresLeft = 1;
  StartWith(nullptr);
  ASSERT_TRUE(FlushUntil([this] {
    StorageCleanup_Process(cleanup_);
    std::lock_guard<std::mutex> guard(g_backEnd.lock);
    return g_backEnd.failuresLeft == 0;
  }));
  StorageCleanup_Shutdown(cleanup_);
  ASSERT_TRUE(FlushUntil([this] { return StorageCleanup_GetItemsInFlight(cleanup_) == 0; }));
  EXPECT_TRUE(g_backEnd.erasedFiles.empty());
  EXPECT_FALSE(StorageCleanup_IsComplete(cleanup_));
  EXPECT_FALSE(StorageCleanup_IsAlive(cleanup_));
  EXPECT_EQ(FilesLeft(), (std::set<std::string>{"later"}));
}

// No average below 20 finished items; from 20 on there is one, and a remaining time with it.
TEST_F(StorageCleanupTest, NoAverageBelowTwentySamples) {
  std::vector<std::string> names;
  for (int i = 0; i < 19; i++) names.push_back("s" + std::to_string(i));
  LoadInto(source_, Document(names));
  StartWith(nullptr);
  ASSERT_TRUE(RunToEnd());
  double average = -5;
  double remaining = -5;
  EXPECT_FALSE(StorageCleanup_GetItemAverageTime(cleanup_, &average));
  EXPECT_EQ(average, 0);
  EXPECT_FALSE(StorageCleanup_GetRemainingTime(cleanup_, &remaining));
  EXPECT_EQ(remaining, -1);
  EXPECT_EQ(Status("remainingTime"), -1);
  // One more run of one item: the counters and samples keep counting across starts.
  LoadInto(source_, Document({"s19"}));
  StartWith(nullptr);
  ASSERT_TRUE(RunToEnd());
  EXPECT_TRUE(StorageCleanup_GetItemAverageTime(cleanup_, &average));
  EXPECT_GE(average, 0);
  EXPECT_TRUE(StorageCleanup_GetRemainingTime(cleanup_, &remaining));
  EXPECT_EQ(Status("filesErased"), 20);
}

struct AverageCase {
  const char* label;
  int32_t count;
  bool result;
  double average;
};

TEST(StorageCleanupAverage, SampleRule) {
  // Slot i holds i + 1 seconds; 25 of the first 100 are huge and 25 are tiny.
  double ring[kStorageCleanupSampleSlots];
  for (int32_t i = 0; i < kStorageCleanupSampleSlots; i++) ring[i] = i < 25 ? 0.001 : i >= 75 ? 1000.0 : 2.0;
  const AverageCase cases[] = {
      {"19 samples give none", 19, false, 0},
      {"20 samples: the plain mean of 20 tiny or middle ones", 20, true, 0.001},
      {"69 samples: still the plain mean", 69, true, (25 * 0.001 + 44 * 2.0) / 69},
      {"100 samples: the 25 shortest and longest left out", 100, true, 2.0},
      {"more than 100: the ring's 100", 250, true, 2.0},
  };
  for (const AverageCase& c : cases) {
    SCOPED_TRACE(c.label);
    double average = -1;
    EXPECT_EQ(StorageCleanup_AverageOfSamples(ring, c.count, &average), c.result);
    EXPECT_DOUBLE_EQ(average, c.average);
  }
}

TEST(StorageCleanupDeathTest, StartWhileStartedAborts) {
  webtest::WebFloor floor;
  EventQueue_Init();
  void* cleanup = nullptr;
  void* storage = nullptr;
  StorageCleanup_Create(&cleanup);
  Storage_Create(&storage);
  Storage_SetInterface(storage, &kFileTable);
  StorageCleanup_SetStorageHandle(cleanup, storage);
  StorageCleanup_SetBlankSourceMetaFileHandle(cleanup);
  StorageCleanup_SetBlankDestMetaFileHandle(cleanup);
  StorageCleanup_Start(cleanup);
  EXPECT_DEATH(StorageCleanup_Start(cleanup), "Cleanup already running");
  EXPECT_DEATH(StorageCleanup_Process(nullptr), "Pointer is NULL");
  StorageCleanup_Release(&cleanup);
  Storage_Release(&storage);
}

}  // namespace
