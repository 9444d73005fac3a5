// The repository object: its configuration (name, marks, remotes with mux entries and duplicate
// identifiers, the source choice), the action change path, the request pool, the error policy as
// one table under a fixed clock and a seeded generator, the system error classes, and the status
// dictionary's keys in order.
#include "base/repository.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/catalog.h"
#include "base/metafile.h"
#include "base/repository-internal.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/str.h"
#include "core/linux/platform.h"
#include "tests/base/metafile-test-support.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/web/web-test-support.h"
#include "web/webcache.h"
#include "web/webget.h"

namespace {

constexpr double kClockStart = 1000;
double gClock = kClockStart;
double TestClock() { return gClock; }

using enginetest::Json;

struct LastError {
  int32_t source = -2, index = -2, type = -2, code = -2, extended = -2;
  bool operator==(const LastError&) const = default;
};

LastError ReadLastError(void* repo) {
  LastError last;
  Repository_GetLastError(repo, &last.source, &last.index, &last.type, &last.code, &last.extended);
  return last;
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    floor_ = new webtest::WebFloor();
    EventQueue_Init();
    WebCache_Init();
    NotificationCenter_Init();
    gClock = kClockStart;
    Thread_SetClockHook(TestClock);
    ASSERT_TRUE(Repository_Create(&repo_));
    Repository_SetLogCallback(repo_, &lines_, TestCollectLogLine);
    Repository_SetRandomSeed(repo_, 7);
  }
  void TearDown() override {
    if (repo_ != nullptr) Repository_Release(&repo_);
    Thread_SetClockHook(nullptr);
    NotificationCenter_Remove();
    WebCache_Remove();
    delete floor_;
  }
  RepositoryStruct* Record() { return Repository_Self(repo_); }
  int Lines(const std::string& piece) const {
    int count = 0;
    for (const std::string& line : lines_) count += line.find(piece) != std::string::npos ? 1 : 0;
    return count;
  }

  webtest::WebFloor* floor_ = nullptr;
  void* repo_ = nullptr;
  std::vector<std::string> lines_;
};

// ---- Configuration ----------------------------------------------------------------------------

TEST_F(RepositoryTest, ConfigurationWithoutRepositoryRecordsConfigError) {
  Json config(R"({"metafile": "/tmp/x.json", "local": {"type": "file", "path": "/tmp"}})");
  EXPECT_FALSE(Repository_SetConfigDictionaryHandle(repo_, config.get()));
  EXPECT_EQ(ReadLastError(repo_), (LastError{9, -1, 5, 986, 0}));
  EXPECT_EQ(Repository_GetErrorCount(repo_), 1);
  EXPECT_EQ(Lines("Configuration dictionary missing repository"), 1);
  char name[kRepositoryNameSize] = "unchanged";
  Repository_GetName(repo_, name, sizeof name);
  EXPECT_STREQ(name, "");
}

TEST_F(RepositoryTest, ConfigurationMarksFollowMetafileKey) {
  struct Case {
    const char* label;
    const char* json;
    bool configured;
    bool save;
  };
  const Case cases[] = {
      {"with metafile", R"({"repository": "product", "metafile": "/tmp/m.json"})", true, true},
      {"without metafile", R"({"repository": "product"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* repo = nullptr;
    Repository_Create(&repo);
    Json config(c.json);
    EXPECT_TRUE(Repository_SetConfigDictionaryHandle(repo, config.get()));
    EXPECT_EQ(Repository_Self(repo)->localMetaFileConfigured, c.configured);
    EXPECT_EQ(Repository_Self(repo)->metafileSave, c.save);
    char name[kRepositoryNameSize];
    Repository_GetName(repo, name, sizeof name);
    EXPECT_STREQ(name, "product");
    char id[kRepositoryLocalIdSize] = "x";
    Repository_GetLocalId(repo, id, sizeof id);
    EXPECT_STREQ(id, "");
    Repository_Release(&repo);
  }
}

TEST_F(RepositoryTest, ConfigurationIsSynchronisedNotMerged) {
  Json first(R"({"repository": "a", "local": {"type": "file", "path": "/opt/product"}})");
  Json second(R"({"repository": "b"})");
  ASSERT_TRUE(Repository_SetConfigDictionaryHandle(repo_, first.get()));
  char path[256];
  EXPECT_TRUE(Repository_GetLocalPath(repo_, path, sizeof path));
  EXPECT_STREQ(path, "/opt/product");
  ASSERT_TRUE(Repository_SetConfigDictionaryHandle(repo_, second.get()));
  EXPECT_FALSE(Repository_GetLocalPath(repo_, path, sizeof path));
  EXPECT_STREQ(path, "");
  char name[kRepositoryNameSize];
  Repository_GetName(repo_, name, sizeof name);
  EXPECT_STREQ(name, "b");
}

TEST_F(RepositoryTest, LongNameIsCut) {
  std::string longName(1500, 'n');
  std::string text = "{\"repository\": \"" + longName + "\"}";
  Json config(text.c_str());
  ASSERT_TRUE(Repository_SetConfigDictionaryHandle(repo_, config.get()));
  char name[kRepositoryNameSize];
  Repository_GetName(repo_, name, sizeof name);
  EXPECT_EQ(std::string(name), longName.substr(0, kRepositoryNameSize - 1));
}

TEST_F(RepositoryTest, ApplicationConfigurationSetsMetafileLimit) {
  Json app(R"({"metafile": {"limitSize": 4096}})");
  Repository_SetConfigHandle(repo_, app.get());
  EXPECT_EQ(MetaFile_GetLimitSize(Record()->localMetaFile), 4096);
  EXPECT_EQ(MetaFile_GetLimitSize(Record()->remoteMetaFile), 4096);
  Repository_SetConfigHandle(repo_, nullptr);
  EXPECT_EQ(MetaFile_GetLimitSize(Record()->remoteMetaFile), 0);
}

// ---- Source choice ----------------------------------------------------------------------------

TEST(RepositoryChoice, LeastUsedRemote) {
  struct Case {
    const char* label;
    std::vector<RepositoryRemoteLoad> loads;
    int32_t chosen;
  };
  const Case cases[] = {
      {"fewest pending, then fewer errors", {{true, 3, 0}, {true, 1, 5}, {true, 1, 2}}, 2},
      {"fewest pending wins over errors", {{true, 2, 0}, {true, 1, 9}}, 1},
      {"full tie goes to the earlier", {{true, 1, 1}, {true, 1, 1}}, 0},
      {"disabled remotes are passed over", {{false, 0, 0}, {true, 4, 4}}, 1},
      {"none enabled", {{false, 0, 0}, {false, 1, 0}}, -1},
      {"no remotes", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Repository_ChooseLeastUsed(c.loads), c.chosen);
  }
}

TEST_F(RepositoryTest, NoEnabledRemoteFailsWithoutAborting) {
  void* storage = reinterpret_cast<void*>(1);
  Repository_GetLeastUsedMember(nullptr, repo_, &storage);
  EXPECT_EQ(storage, nullptr);
  EXPECT_EQ(Lines("Unable to find storage member"), 1);
}

// ---- Remotes ----------------------------------------------------------------------------------

// Remote storages of the file-piece kind in folders of a temporary directory.
class RepositoryRemoteTest : public RepositoryTest {
 protected:
  std::string Entry(const std::string& folder, const std::string& extra = "") {
    return "{\"type\": \"filePiece\", \"path\": \"" + root_.path() + "/" + folder +
           "\", \"pieceFormat\": \"{targetDigest}.piece\", \"systemBuffer\": true" + extra + "}";
  }
  // The remotes' folder names, in order.
  std::vector<std::string> Folders() {
    std::vector<std::string> folders;
    for (int32_t position = 0; position < Repository_RemoteGetCount(repo_); position++) {
      std::string identifier = Storage_GetIdentifierPtr(Repository_RemoteGetStorageHandle(repo_, position));
      while (!identifier.empty() && identifier.back() == '/') identifier.pop_back();
      folders.push_back(identifier.substr(identifier.rfind('/') + 1));
    }
    return folders;
  }
  void LoadLocalMetaFile() {
    basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(3, 16, false);
    int32_t code = 0;
    int32_t extended = 0;
    ASSERT_TRUE(MetaFile_LoadBuffer(Record()->localMetaFile, document.text.data(),
                                    static_cast<int32_t>(document.text.size()), &code, &extended));
  }

  TestTempDir root_;
};

TEST_F(RepositoryRemoteTest, MuxEntriesAreFlattenedInOrder) {
  std::string text = "{\"remote\": [{\"type\": \"MuX\", \"storages\": [" + Entry("a") +
                     ", {\"type\": \"mux\", \"storages\": [" + Entry("b") + "]}]}, " + Entry("c") + "]}";
  Json config(text.c_str());
  ASSERT_TRUE(Repository_ConfigRemotes(repo_, config.get(), ""));
  EXPECT_EQ(Folders(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Repository_RemoteGetEnabledCount(repo_), 3);
  // Every storage entry was given the local id (none here) as its source before it was configured.
  void* plain = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByPath(config.get(), "remote[1]", &plain));
  char source[16] = "unset";
  EXPECT_TRUE(Dictionary_GetStringByKey(plain, "source", source, sizeof source));
  EXPECT_STREQ(source, "");
}

TEST_F(RepositoryRemoteTest, SingleDictionaryIsOneRemote) {
  std::string text = "{\"remote\": " + Entry("only") + "}";
  Json config(text.c_str());
  ASSERT_TRUE(Repository_ConfigRemotes(repo_, config.get(), ""));
  EXPECT_EQ(Folders(), (std::vector<std::string>{"only"}));
}

TEST_F(RepositoryRemoteTest, DuplicateIdentifierIsIgnored) {
  std::string text = "{\"remote\": [" + Entry("a") + ", " + Entry("b") + ", {\"type\": \"mux\", \"storages\": [" +
                     Entry("A") + "]}]}";
  Json config(text.c_str());
  ASSERT_TRUE(Repository_ConfigRemotes(repo_, config.get(), ""));
  EXPECT_EQ(Folders(), (std::vector<std::string>{"a", "b"}));
  std::string line = "Connection (" + root_.path() + "/A/) ignored: storage connection already exists";
  EXPECT_EQ(Lines(line), 1) << line;
}

TEST_F(RepositoryRemoteTest, FailuresAndEmptyRemotes) {
  struct Case {
    const char* label;
    std::string remote;
    const char* line;
    int32_t remotes;
  };
  const Case cases[] = {
      {"no remote key", "", "No remote sources defined", 0},
      {"empty list", "\"remote\": []", "No remote sources defined", 0},
      {"mux without storages", "\"remote\": {\"type\": \"mux\"}", "Configuration dictionary missing storages", 0},
      {"first failure stops", "\"remote\": [" + Entry("a") + ", {\"type\": \"filePiece\"}, " + Entry("c") + "]",
       "Configuration dictionary missing", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* repo = nullptr;
    Repository_Create(&repo);
    std::vector<std::string> lines;
    Repository_SetLogCallback(repo, &lines, TestCollectLogLine);
    std::string text = "{" + c.remote + "}";
    Json config(text.c_str());
    EXPECT_FALSE(Repository_ConfigRemotes(repo, config.get(), ""));
    EXPECT_EQ(Repository_RemoteGetCount(repo), c.remotes);
    bool logged = false;
    for (const std::string& line : lines) logged = logged || line.find(c.line) != std::string::npos;
    EXPECT_TRUE(logged) << c.line;
    Repository_Release(&repo);
  }
}

TEST_F(RepositoryRemoteTest, DeltaFlagKeptOnlyWithDeltaSettingAndLocalId) {
  struct Case {
    const char* label;
    bool delta;
    bool localId;
    bool kept;
  };
  const Case cases[] = {
      {"delta on, local id", true, true, true},
      {"delta on, no local id", true, false, false},
      {"delta off, local id", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Repository_Release(&repo_);
    Repository_Create(&repo_);
    Repository_SetDelta(repo_, c.delta);
    LoadLocalMetaFile();
    char localId[kRepositoryLocalIdSize] = "";
    if (c.localId) Repository_GetLocalId(repo_, localId, sizeof localId);
    std::string text = "{\"remote\": [" + Entry("a", ", \"flags\": \"vcdiff, gzip\"") + "]}";
    Json config(text.c_str());
    ASSERT_TRUE(Repository_ConfigRemotes(repo_, config.get(), localId));
    int32_t flags = Storage_GetFlags(Repository_RemoteGetStorageHandle(repo_, 0));
    EXPECT_EQ((flags & kStorageFlagVCDiff) != 0, c.kept);
    EXPECT_EQ(flags & kStorageFlagGZip, kStorageFlagGZip);
    EXPECT_EQ(Repository_HasDeltaRemote(repo_), c.kept);
    void* entry = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByPath(config.get(), "remote[0]", &entry));
    char source[kRepositorySourceIdSize] = "";
    Dictionary_GetStringByKey(entry, "source", source, sizeof source);
    EXPECT_STREQ(source, localId);
  }
}

struct ExistsDone {
  int done = 0;
  static void Complete(void*, void* user, void*, int32_t, int32_t) { static_cast<ExistsDone*>(user)->done++; }
};

TEST_F(RepositoryRemoteTest, LeastUsedRemoteWeighsPendingThenErrors) {
  webtest::IOWorkerScope workers;
  std::string text = "{\"remote\": [" + Entry("a") + ", " + Entry("b") + ", " + Entry("c") + "]}";
  Json config(text.c_str());
  ASSERT_TRUE(Repository_ConfigRemotes(repo_, config.get(), ""));
  LoadLocalMetaFile();
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, Record()->localMetaFile);
  ASSERT_TRUE(StorageRequest_IndexAdd(request, 0));
  // Error counts 0, 5 and 2: each failed exists (no piece file) counts one.
  const int32_t errors[] = {0, 5, 2};
  for (int32_t position = 0; position < 3; position++) {
    void* storage = Repository_RemoteGetStorageHandle(repo_, position);
    ExistsDone seen;
    for (int32_t i = 0; i < errors[position]; i++) Storage_Exists(storage, request, &seen, ExistsDone::Complete);
    for (int round = 0; round < 2000 && seen.done < errors[position]; round++) {
      EventQueue_Flush(nullptr);
      Platform_SleepMS(2);
    }
    ASSERT_EQ(seen.done, errors[position]);
    EXPECT_EQ(Storage_GetErrorCount(storage), errors[position]);
  }
  // Pending requests 3, 1 and 1.
  const int32_t pending[] = {3, 1, 1};
  for (int32_t position = 0; position < 3; position++) {
    for (int32_t i = 0; i < pending[position]; i++)
      Storage_IncrementPendingRequests(Repository_RemoteGetStorageHandle(repo_, position));
  }
  void* chosen = nullptr;
  Repository_GetLeastUsedMember(nullptr, repo_, &chosen);
  EXPECT_EQ(chosen, Repository_RemoteGetStorageHandle(repo_, 2));
  // Disabled remotes are passed over; none left enabled fails without ending the process.
  EXPECT_TRUE(Repository_RemoteSetEnabled(repo_, 2));
  Repository_GetLeastUsedMember(nullptr, repo_, &chosen);
  EXPECT_EQ(chosen, Repository_RemoteGetStorageHandle(repo_, 1));
  EXPECT_TRUE(Repository_RemoteSetEnabled(repo_, 1));
  EXPECT_TRUE(Repository_RemoteSetEnabled(repo_, 0));
  EXPECT_FALSE(Repository_RemoteSetEnabled(repo_, 3));
  EXPECT_EQ(Repository_RemoteGetEnabledCount(repo_), 0);
  Repository_GetLeastUsedMember(nullptr, repo_, &chosen);
  EXPECT_EQ(chosen, nullptr);
  int32_t total = 0;
  Repository_GetPendingRequests(repo_, &total);
  EXPECT_EQ(total, 5);
  for (int32_t position = 0; position < 3; position++) {
    for (int32_t i = 0; i < pending[position]; i++)
      Storage_DecrementPendingRequests(Repository_RemoteGetStorageHandle(repo_, position));
  }
  StorageRequest_Release(&request);
}

// ---- Actions ----------------------------------------------------------------------------------

struct FlagChanges {
  std::vector<std::pair<uint32_t, uint32_t>> changes;
  static void Record(void*, void* user, uint32_t oldFlags, uint32_t newFlags) {
    static_cast<FlagChanges*>(user)->changes.emplace_back(oldFlags, newFlags);
  }
};

TEST_F(RepositoryTest, SameActionTwiceCallsBackOnce) {
  FlagChanges seen;
  Repository_SetActionFlagChangeCallback(repo_, &seen, FlagChanges::Record);
  EXPECT_TRUE(Repository_SetSync(repo_, true));
  EXPECT_TRUE(Repository_SetSync(repo_, true));
  EXPECT_TRUE(Repository_SetActive(repo_, true));
  EXPECT_TRUE(Repository_SetSync(repo_, false));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x0, 0x1}, {0x1, 0x5}, {0x5, 0x4}};
  EXPECT_EQ(seen.changes, expected);
  EXPECT_EQ(Repository_GetActionFlags(repo_), 0x4u);
  Repository_SetActionFlagChangeCallback(repo_, nullptr, nullptr);
}

TEST_F(RepositoryTest, ShutdownOnceClearsActionsAndStopsStorages) {
  FlagChanges seen;
  Repository_SetActionFlagChangeCallback(repo_, &seen, FlagChanges::Record);
  Repository_SetRefresh(repo_, true);
  Repository_SetErase(repo_, true);
  Repository_SetActive(repo_, true);
  seen.changes.clear();
  EXPECT_TRUE(Repository_Shutdown(repo_));
  EXPECT_TRUE(Repository_Shutdown(repo_));
  EXPECT_EQ(Repository_GetActionFlags(repo_), 0x8u);
  ASSERT_EQ(seen.changes.size(), 1u);
  EXPECT_EQ(seen.changes[0], (std::pair<uint32_t, uint32_t>{0x1e, 0x8}));
  EXPECT_TRUE(Storage_IsShutdown(Record()->localStorage));
  EXPECT_TRUE(Storage_IsShutdown(Record()->pendingStorage));
  EXPECT_TRUE(Repository_IsShutdown(repo_));
  Repository_SetActive(repo_, true);
  Repository_SetActive(repo_, false);
  EXPECT_EQ(Repository_GetActionFlags(repo_) & 0x8u, 0x8u);
  Repository_SetActionFlagChangeCallback(repo_, nullptr, nullptr);
}

TEST_F(RepositoryTest, TranslateSource) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "Alias"},         {2, "Catalog"},       {3, "MetaFileLocal"},  {4, "MetaFileRemote"}, {5, "StorageLocal"},
      {6, "StorageRemote"}, {7, "StorageDelta"},  {8, "StoragePending"}, {9, "Config"},         {0, "Alias"},
      {10, "Alias"},        {-1, "Alias"},
  };
  for (const auto& [source, name] : cases) EXPECT_STREQ(Repository_TranslateSource(source), name) << source;
}

// ---- Request pool -----------------------------------------------------------------------------

TEST_F(RepositoryTest, RequestPoolLendsAndHoldsBackFailedRequests) {
  ASSERT_TRUE(Repository_RequestListResize(repo_, 2));
  EXPECT_EQ(Repository_RequestGetCount(repo_), 2);
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  ASSERT_TRUE(Repository_RequestAcquire(nullptr, repo_, &first));
  ASSERT_TRUE(Repository_RequestAcquire(nullptr, repo_, &second));
  EXPECT_NE(first, second);
  EXPECT_NE(StorageRequest_GetDeltaRequestHandle(first), nullptr);
  EXPECT_FALSE(Repository_RequestAcquire(nullptr, repo_, &third));
  EXPECT_EQ(third, nullptr);

  // One error: lent again at once. Two errors: held back 15 to 29 seconds.
  StorageRequest_SetErrorCount(first, 1);
  StorageRequest_SetErrorCount(second, 2);
  void* held = second;
  Repository_RequestRelease(nullptr, repo_, &second);
  EXPECT_EQ(second, nullptr);
  void* returned = first;
  Repository_RequestRelease(nullptr, repo_, &first);
  ASSERT_TRUE(Repository_RequestAcquire(nullptr, repo_, &third));
  EXPECT_EQ(third, returned);
  void* fourth = nullptr;
  EXPECT_FALSE(Repository_RequestAcquire(nullptr, repo_, &fourth));
  gClock = kClockStart + 14.9;
  EXPECT_FALSE(Repository_RequestAcquire(nullptr, repo_, &fourth));
  gClock = kClockStart + 29;
  ASSERT_TRUE(Repository_RequestAcquire(nullptr, repo_, &fourth));
  EXPECT_EQ(fourth, held);

  // Shrinking removes from the head; growing marks every request free.
  Repository_RequestListResize(repo_, 1);
  EXPECT_EQ(Repository_RequestGetCount(repo_), 1);
  void* last = nullptr;
  ASSERT_TRUE(Repository_RequestAcquire(nullptr, repo_, &last));
  EXPECT_EQ(last, held);
  Repository_RequestListResize(repo_, 0);
  EXPECT_EQ(Repository_RequestGetCount(repo_), 0);
}

TEST_F(RepositoryTest, ReleasingForeignRequestAborts) {
  void* foreign = nullptr;
  StorageRequest_Create(&foreign);
  void* handle = foreign;
  EXPECT_DEATH(Repository_RequestRelease(nullptr, repo_, &handle), "Unable to release storage request");
  StorageRequest_Release(&foreign);
}

// ---- Error policy -----------------------------------------------------------------------------

struct PolicyCase {
  const char* label;
  int32_t source;
  int32_t type;
  int32_t code;
  int32_t extended;
  int32_t count;
  int32_t response;
  double minDelay;
  double maxDelay;
};

constexpr int32_t kGet = 1, kPut = 3, kDelete = 4;
constexpr int32_t kRequeue = 3, kRetry = 4, kIgnore = 5;
constexpr int32_t Sys(int error) { return 100000 + error; }

const PolicyCase kPolicyCases[] = {
    // Prompts and authentication refusals wait 30 to 44 seconds, from any source.
    {"network 58", 6, kGet, 994, 58, 0, kRequeue, 30, 44},
    {"auth cancel on alias", 1, kGet, 972, 0, 0, kRequeue, 30, 44},
    {"password prompt cancelled", 5, kGet, 989, 9, 0, kRequeue, 30, 44},
    {"storage shut down is not a prompt", 6, kGet, 989, 1, 0, kRequeue, 0, 0},
    // Local metafile.
    {"local metafile locked", 3, kGet, 964, Sys(EBUSY), 0, kRequeue, 5, 5},
    {"local metafile missing", 3, kGet, 964, Sys(ENOENT), 0, kIgnore, 0, 0},
    {"local metafile other get", 3, kGet, 404, 0, 0, kIgnore, 0, 0},
    {"local metafile delete", 3, kDelete, 964, Sys(EACCES), 3, kRetry, 5, 5},
    {"local metafile delete not OS", 3, kDelete, 989, 0, 0, kIgnore, 0, 0},
    // Local storage.
    {"local compression", 5, kGet, 960, 0, 1, kRequeue, 15, 29},
    {"local write full", 5, kPut, 964, Sys(ENOSPC), 0, kRetry, 5, 5},
    {"local read quota", 5, kGet, 964, Sys(EDQUOT), 0, kRetry, 5, 5},
    {"local read busy text", 5, kGet, 964, Sys(ETXTBSY), 0, kRetry, 5, 5},
    {"local read missing", 5, kGet, 964, Sys(ENOENT), 0, kIgnore, 0, 0},
    {"local read not a directory", 5, kGet, 964, ENOTDIR, 0, kIgnore, 0, 0},
    {"local write missing", 5, kPut, 964, Sys(ENOENT), 0, kRetry, 5, 5},
    {"local read underflow", 5, kGet, 962, 0, 0, kIgnore, 0, 0},
    {"local read digest", 5, kGet, 979, 0, 0, kIgnore, 0, 0},
    {"local write digest", 5, kPut, 979, 0, 0, kRetry, 5, 5},
    {"local read denied", 5, kGet, 964, Sys(EACCES), 0, kRetry, 5, 5},
    // Delta source.
    {"delta delete", 7, kDelete, 964, Sys(EACCES), 0, kRetry, 5, 5},
    {"delta get", 7, kGet, 988, 0, 2, kRequeue, 30, 44},
    // Pending storage.
    {"pending read", 8, kGet, 964, Sys(ENOSPC), 0, kIgnore, 0, 0},
    {"pending write full is not done", 8, kPut, 964, Sys(ENOSPC), 0, kRetry, 5, 5},
    {"pending write quota is not done", 8, kPut, 964, EDQUOT, 0, kRetry, 5, 5},
    {"pending write locked is not done", 8, kPut, 964, Sys(EAGAIN), 0, kRetry, 5, 5},
    {"pending erase full", 8, kDelete, 964, Sys(ENOSPC), 0, kIgnore, 0, 0},
    {"pending erase busy", 8, kDelete, 964, Sys(EBUSY), 0, kIgnore, 0, 0},
    {"pending write underflow", 8, kPut, 962, 0, 0, kRetry, 5, 5},
    // Everything else is given back after the retry delay.
    {"remote first", 6, kGet, 950, 0, 0, kRequeue, 0, 0},
    {"remote second", 6, kGet, 950, 0, 1, kRequeue, 15, 29},
    {"remote third", 6, kGet, 950, 0, 2, kRequeue, 30, 44},
    {"remote fourth", 6, kGet, 950, 0, 3, kRequeue, 60, 74},
    {"remote eighth", 6, kGet, 950, 0, 7, kRequeue, 60, 74},
    {"catalog", 2, kGet, 404, 0, 1, kRequeue, 15, 29},
    {"remote metafile", 4, kGet, 979, 0, 0, kRequeue, 0, 0},
    {"config", 9, 5, 986, 0, 0, kRequeue, 0, 0},
};

TEST_F(RepositoryTest, PolicyTable) {
  for (const PolicyCase& c : kPolicyCases) {
    SCOPED_TRACE(c.label);
    // Several seeds, so that the jitter walks its range.
    for (uint32_t seed = 1; seed <= 20; seed++) {
      Repository_SetRandomSeed(repo_, seed);
      int32_t errorsBefore = Repository_GetErrorCount(repo_);
      LastError lastBefore = ReadLastError(repo_);
      double resume = -1;
      int32_t response = Repository_Error(repo_, c.source, 12, c.count, c.type, c.code, c.extended, &resume);
      ASSERT_EQ(response, c.response) << "seed " << seed;
      double delay = resume - kClockStart;
      EXPECT_GE(delay, c.minDelay);
      EXPECT_LE(delay, c.maxDelay);
      EXPECT_EQ(delay, static_cast<double>(static_cast<int32_t>(delay))) << "whole seconds";
      if (response == kIgnore) {
        EXPECT_EQ(Repository_GetErrorCount(repo_), errorsBefore);
        EXPECT_EQ(ReadLastError(repo_), lastBefore);
      } else {
        EXPECT_EQ(Repository_GetErrorCount(repo_), errorsBefore + 1);
        EXPECT_EQ(ReadLastError(repo_), (LastError{c.source, 12, c.type, c.code, c.extended}));
      }
    }
  }
}

TEST_F(RepositoryTest, SeededJitterRepeatsAndCoversItsRange) {
  auto delays = [this](uint32_t seed) {
    Repository_SetRandomSeed(repo_, seed);
    std::vector<double> values;
    for (int i = 0; i < 200; i++) values.push_back(Repository_RetryDelay(repo_, 1));
    return values;
  };
  std::vector<double> first = delays(42);
  EXPECT_EQ(delays(42), first);
  EXPECT_NE(delays(43), first);
  std::vector<bool> seen(15, false);
  for (double value : first) {
    ASSERT_GE(value, 15);
    ASSERT_LE(value, 29);
    seen[static_cast<int>(value) - 15] = true;
  }
  for (int offset = 0; offset < 15; offset++) EXPECT_TRUE(seen[offset]) << offset;
  EXPECT_EQ(Repository_RetryDelay(repo_, 0), 0);
  EXPECT_EQ(Repository_RetryDelay(repo_, -3), 0);
}

TEST_F(RepositoryTest, RemoteFailingThreeTimesLogsCountsAndDelays) {
  const double expected[][2] = {{0, 0}, {15, 29}, {30, 44}};
  for (int32_t count = 0; count < 3; count++) {
    double resume = 0;
    EXPECT_EQ(Repository_Error(repo_, 6, 4, count, kGet, 950, 0, &resume), kRequeue);
    EXPECT_GE(resume - kClockStart, expected[count][0]);
    EXPECT_LE(resume - kClockStart, expected[count][1]);
    char line[256];
    String_Print(line, sizeof line,
                 "Error: Source(6) Index(4) Count(%d) Type (1) Code(950) CodeEx(0) Response(3) Retry(%.2f)", count + 1,
                 resume - kClockStart);
    EXPECT_EQ(Lines(line), 1) << line;
  }
  EXPECT_EQ(Repository_GetErrorCount(repo_), 3);
}

TEST_F(RepositoryTest, IgnoredErrorLogsOnlyWhenVerbose) {
  double resume = 0;
  EXPECT_EQ(Repository_Error(repo_, 5, 2, 0, kGet, 964, Sys(ENOENT), &resume), kIgnore);
  EXPECT_EQ(resume, kClockStart);
  EXPECT_EQ(Lines("Ignore Error"), 0);
  Repository_SetVerbose(repo_, true);
  EXPECT_EQ(Repository_Error(repo_, 5, 2, 1, kGet, 964, Sys(ENOENT), &resume), kIgnore);
  EXPECT_EQ(Lines("Ignore Error: Source(5) Index(2) Count(2) Type (1) Code(964) CodeEx(100002) Response(5) "
                  "Retry(0.00)"),
            1);
  EXPECT_EQ(Repository_GetErrorCount(repo_), 0);
}

TEST_F(RepositoryTest, CopyErrorsMapSourcesAndAddExtras) {
  void* request = nullptr;
  StorageRequest_Create(&request);
  struct Case {
    const char* label;
    int32_t copySource;
    int32_t type;
    int32_t code;
    int32_t extended;
    bool allowDelta;
    int32_t response;
    double minDelay;
    double maxDelay;
    int32_t recordedSource;  // 0: nothing recorded
    bool deltaDisabled;
  };
  const Case cases[] = {
      {"remote failure, no delta", 0, kGet, 950, 0, false, kRequeue, 0, 0, 6, false},
      {"remote back-off", 0, kGet, 994, 28, true, kRequeue, 60, 74, 6, false},
      {"delta fetch failed", 0, kGet, 988, 0, true, kRequeue, 0, 0, 6, true},
      {"delta base failed", 3, kGet, 964, Sys(EIO), true, kRequeue, 0, 0, 7, true},
      {"local read missing is written off", 1, kGet, 964, Sys(ENOENT), true, kIgnore, 0, 0, 0, false},
      {"local write full keeps its delta", 1, kPut, 964, Sys(ENOSPC), true, kRetry, 5, 5, 5, false},
      {"pending read is written off", 2, kGet, 979, 0, false, kIgnore, 0, 0, 0, false},
      {"pending write full is retried", 2, kPut, 964, Sys(ENOSPC), false, kRetry, 5, 5, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StorageRequest_SetAllowVCDiff(request, c.allowDelta);
    int32_t failuresBefore = Repository_GetDeltaFailures(repo_);
    int32_t errorsBefore = Repository_GetErrorCount(repo_);
    double resume = -1;
    int32_t response = Repository_CopyErrorCallback(nullptr, repo_, request, c.copySource, 9, 0, c.type, c.code,
                                                    c.extended, &resume);
    EXPECT_EQ(response, c.response);
    EXPECT_GE(resume - kClockStart, c.minDelay);
    EXPECT_LE(resume - kClockStart, c.maxDelay);
    EXPECT_EQ(Repository_GetErrorCount(repo_), errorsBefore + (c.recordedSource != 0 ? 1 : 0));
    if (c.recordedSource != 0) {
      EXPECT_EQ(ReadLastError(repo_).source, c.recordedSource);
    }
    EXPECT_EQ(Repository_GetDeltaFailures(repo_), failuresBefore + (c.deltaDisabled ? 1 : 0));
    EXPECT_EQ(StorageRequest_GetAllowVCDiff(request), c.allowDelta && !c.deltaDisabled);
  }
  EXPECT_EQ(Lines("Disabling vcdiff (9)"), 2);
  // A file completion (no request) keeps the policy's answer.
  double resume = 0;
  EXPECT_EQ(Repository_CopyErrorCallback(nullptr, repo_, nullptr, 2, -1, 0, kPut, 964, Sys(EDQUOT), &resume), kRetry);
  StorageRequest_Release(&request);
}

TEST_F(RepositoryTest, IgnoredStorageFailureIsWrittenOffTheStorage) {
  webtest::IOWorkerScope workers;
  TestTempDir root;
  std::string text = "{\"type\": \"filePiece\", \"path\": \"" + root.path() +
                     "\", \"pieceFormat\": \"{targetDigest}.piece\", \"systemBuffer\": true}";
  Json local(text.c_str());
  ASSERT_TRUE(Storage_Configure(Record()->localStorage, nullptr, local.get(), nullptr));
  basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(2, 16, false);
  int32_t code = 0, extended = 0;
  ASSERT_TRUE(MetaFile_LoadBuffer(Record()->localMetaFile, document.text.data(),
                                  static_cast<int32_t>(document.text.size()), &code, &extended));
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, Record()->localMetaFile);
  ASSERT_TRUE(StorageRequest_IndexAdd(request, 0));
  struct Done {
    int count = 0;
    static void Complete(void*, void* user, void*, int32_t, int32_t) { static_cast<Done*>(user)->count++; }
  } done;
  Storage_Exists(Record()->localStorage, request, &done, Done::Complete);
  for (int round = 0; round < 2000 && done.count == 0; round++) {
    EventQueue_Flush(nullptr);
    Platform_SleepMS(2);
  }
  ASSERT_EQ(Storage_GetErrorCount(Record()->localStorage), 1);
  double resume = 0;
  EXPECT_EQ(Repository_CopyErrorCallback(nullptr, repo_, request, 1, 0, 0, kGet, 964, Sys(ENOENT), &resume), kIgnore);
  EXPECT_EQ(Storage_GetErrorCount(Record()->localStorage), 0);
  EXPECT_EQ(Repository_GetErrorCount(repo_), 0);
  StorageRequest_Release(&request);
}

TEST_F(RepositoryTest, InvalidCopySourceAborts) {
  double resume = 0;
  EXPECT_DEATH(Repository_CopyErrorCallback(nullptr, repo_, nullptr, 4, 0, 0, kGet, 950, 0, &resume),
               "Invalid error source \\(4\\)");
}

TEST_F(RepositoryTest, CleanupErrorsAreDeletes) {
  double resume = 0;
  EXPECT_EQ(Repository_CleanupErrorCallback(nullptr, repo_, 0, 7, 964, Sys(EACCES), &resume), kRetry);
  EXPECT_EQ(ReadLastError(repo_), (LastError{5, 7, kDelete, 964, Sys(EACCES)}));
  EXPECT_EQ(Repository_CleanupPendingErrorCallback(nullptr, repo_, 0, 3, 964, Sys(ENOSPC), &resume), kIgnore);
  EXPECT_EQ(Repository_CleanupPendingErrorCallback(nullptr, repo_, 1, 3, 964, Sys(EIO), &resume), kRetry);
  EXPECT_EQ(ReadLastError(repo_), (LastError{8, 3, kDelete, 964, Sys(EIO)}));
}

TEST_F(RepositoryTest, MissingDeltaCatalogFallsBackWithoutRecording) {
  void* catalog = Record()->catalog;
  double resume = 0;
  Catalog_SetDelta(catalog, true);
  EXPECT_EQ(Repository_CatalogError(catalog, repo_, 0, kGet, 404, 0, &resume), kIgnore);
  EXPECT_FALSE(Catalog_GetDelta(catalog));
  EXPECT_EQ(Repository_GetErrorCount(repo_), 0);
  // Without the delta flag a 404 is an ordinary catalog failure.
  EXPECT_EQ(Repository_CatalogError(catalog, repo_, 1, kGet, 404, 0, &resume), kRequeue);
  EXPECT_EQ(ReadLastError(repo_), (LastError{2, -1, kGet, 404, 0}));
  EXPECT_GE(resume - kClockStart, 15);
  EXPECT_LE(resume - kClockStart, 29);
  // Code 972 on the alias: recorded, loaded again 30 to 44 s later.
  EXPECT_EQ(Repository_AliasError(Record()->alias, repo_, 0, kGet, 972, 0, &resume), kRequeue);
  EXPECT_GE(resume - kClockStart, 30);
  EXPECT_LE(resume - kClockStart, 44);
  EXPECT_EQ(ReadLastError(repo_).source, 1);
}

TEST(RepositoryErrorClasses, LinuxErrors) {
  struct Case {
    int error;
    bool missing;
    bool locked;
    bool full;
  };
  const Case cases[] = {
      {ENOENT, true, false, false}, {ENOTDIR, true, false, false}, {EBUSY, false, true, false},
      {ETXTBSY, false, true, false}, {EAGAIN, false, true, false}, {ENOSPC, false, false, true},
      {EDQUOT, false, false, true}, {EACCES, false, false, false}, {EIO, false, false, false},
      {0, false, false, false},
  };
  for (const Case& c : cases) {
    for (int32_t form : {c.error, c.error == 0 ? 0 : 100000 + c.error}) {
      SCOPED_TRACE(form);
      EXPECT_EQ(Repository_ErrorMissing(form), c.missing);
      EXPECT_EQ(Repository_ErrorLocked(form), c.locked);
      EXPECT_EQ(Repository_ErrorNotEnoughSpace(form), c.full);
    }
  }
}

// ---- Timers and status ------------------------------------------------------------------------

TEST_F(RepositoryTest, StateTimersAccumulateWhileRunning) {
  RepositoryStruct* self = Record();
  Repository_StateTimersUpdate(self, kRepositoryStateBusy | kRepositoryStateSyncing, kClockStart);
  gClock = kClockStart + 3;
  Repository_StateTimersUpdate(self, kRepositoryStateBusy, gClock);
  gClock = kClockStart + 5;
  double seconds = 0;
  Repository_StateTimerGet(repo_, kRepositoryStateSyncing, &seconds);
  EXPECT_EQ(seconds, 3);
  Repository_StateTimerGet(repo_, kRepositoryStateBusy, &seconds);
  EXPECT_EQ(seconds, 5);
  Repository_Reset(repo_);
  gClock = kClockStart + 6;
  Repository_StateTimerGet(repo_, kRepositoryStateSyncing, &seconds);
  EXPECT_EQ(seconds, 0);
  Repository_StateTimerGet(repo_, kRepositoryStateBusy, &seconds);
  EXPECT_EQ(seconds, 1);
}

TEST_F(RepositoryTest, StateTimerBeyondRangeAborts) {
  double seconds = 0;
  EXPECT_DEATH(Repository_StateTimerGet(repo_, 0x80000000u, &seconds),
               "Assertion failed \\(TimeIndex < REPOSITORY_STATEFLAG_MAXBITS\\) Index exceeds state range");
}

TEST_F(RepositoryTest, ResetClearsErrors) {
  double resume = 0;
  Repository_Error(repo_, 6, 1, 0, kGet, 950, 0, &resume);
  ASSERT_EQ(Repository_GetErrorCount(repo_), 1);
  Repository_Reset(repo_);
  EXPECT_EQ(Repository_GetErrorCount(repo_), 0);
  EXPECT_EQ(ReadLastError(repo_), (LastError{0, 0, 0, 0, 0}));
  EXPECT_EQ(Record()->eraseResumeTime, kClockStart);
}

std::vector<std::string> Keys(void* dictionary) {
  std::vector<std::string> keys;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(dictionary, item, &key);
    keys.emplace_back(key != nullptr ? key : "");
  }
  return keys;
}

TEST_F(RepositoryTest, StatusKeysInOrder) {
  Json config(R"({"repository": "product"})");
  Repository_SetConfigDictionaryHandle(repo_, config.get());
  Repository_RequestListResize(repo_, 2);
  void* status = nullptr;
  Dictionary_Create(&status);
  ASSERT_TRUE(Repository_Dump(repo_, status));
  const std::vector<std::string> expected = {
      "name", "actionFlags", "stateFlags", "localId", "remoteId", "deltaFailures", "pendingRequests",
      "localMetaFileLoadTime", "remoteMetaFileLoadTime", "aliasLoadTime", "catalogLoadTime", "localCleanTime",
      "pendingCleanTime", "refreshTime", "syncTime", "eraseTime", "stallTime", "aliveTime", "pauseTime", "phases",
      "errorCount", "lastErrorSource", "lastErrorIndex", "lastErrorType", "lastErrorCode", "lastErrorCodeEx",
      "localReadBytes", "localWriteBytes", "localReadSpeed", "localWriteSpeed", "localMaxReadSpeed",
      "localMaxWriteSpeed", "remoteReadBytes", "remoteWriteBytes", "remoteReadSpeed", "remoteWriteSpeed",
      "remoteMaxReadSpeed", "remoteMaxWriteSpeed", "piecesTotal", "piecesSkipped", "piecesWritten", "piecesMasked",
      "piecesComplete", "pieceAverageTime", "localMetaFile", "remoteMetaFile", "alias", "catalog", "delta", "copy",
      "apply", "cleanup", "cleanupLocal", "cleanupPending", "local", "remote", "pending", "requests",
  };
  EXPECT_EQ(Keys(status), expected);
  char name[64];
  Dictionary_GetStringByKey(status, "name", name, sizeof name);
  EXPECT_STREQ(name, "product");
  void* requests = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(status, "requests", &requests));
  int32_t count = 0;
  Dictionary_ItemGetCount(requests, &count);
  EXPECT_EQ(count, 2);
  void* request = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByIndex(requests, 0, &request));
  EXPECT_EQ(Keys(request), (std::vector<std::string>{"active", "resumeTime", "index", "state", "allowVCDiff"}));
  void* cleanup = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(status, "cleanup", &cleanup));
  EXPECT_EQ(Keys(cleanup), (std::vector<std::string>{"remainingTime", "progress"}));
  Dictionary_Release(&status);
}

TEST_F(RepositoryTest, PhasesFollowMarks) {
  struct Case {
    bool apply;
    bool cleanup;
    const char* phases;
  };
  const Case cases[] = {
      {false, true, "copy,clean"}, {true, true, "copy,apply,clean"}, {false, false, "copy"}, {true, false, "copy,apply"}};
  for (const Case& c : cases) {
    Record()->apply = c.apply;
    Record()->cleanup = c.cleanup;
    void* status = nullptr;
    Dictionary_Create(&status);
    Repository_Dump(repo_, status);
    void* phases = nullptr;
    ASSERT_TRUE(Dictionary_GetListByKey(status, "phases", &phases));
    std::string joined;
    int32_t count = 0;
    Dictionary_ItemGetCount(phases, &count);
    for (int32_t i = 0; i < count; i++) {
      void* item = nullptr;
      Dictionary_ItemFindByIndex(phases, i, nullptr, &item);
      char text[16];
      Dictionary_ItemGetString(phases, item, text, sizeof text);
      joined += (i > 0 ? "," : "") + std::string(text);
    }
    EXPECT_EQ(joined, c.phases);
    Dictionary_Release(&status);
  }
}

}  // namespace
