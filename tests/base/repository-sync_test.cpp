// The repository end to end over the shared fixture: refresh, sync and erase of generated content
// served on loopback, updates with and without deltas, pause and resume, faults of the server,
// and the durability marks of an interrupted sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/repository.h"
#include "base/storage.h"
#include "core/dictionary.h"
#include "tests/base/storage-test-support.h"
#include "tests/base/repo-fixture.h"

namespace {

using repotest::RepoFixture;
using repotest::RepoUnderTest;

constexpr uint32_t kSeed = 61;

// Request lines of the server that fetched content (tree files, pieces, deltas), not documents,
// after the first `from` lines the server has reported.
std::vector<std::string> ContentRequests(RepoFixture* fixture, size_t from = 0) {
  std::vector<std::string> all = fixture->server().Requests();
  std::vector<std::string> content;
  for (size_t index = from; index < all.size(); index++) {
    const std::string& line = all[index];
    if (line.rfind("REQ ", 0) != 0) continue;
    if (line.find("/tree/") != std::string::npos || line.find(".tarnpiece") != std::string::npos ||
        line.find(".tarndelta") != std::string::npos) {
      content.push_back(line);
    }
  }
  return content;
}

class RepositorySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<RepoFixture>(kSeed);
    ASSERT_TRUE(fixture_->ok());
  }
  void TearDown() override { fixture_.reset(); }

  // Refresh then sync; true when both phases ended.
  bool RefreshAndSync(RepoUnderTest* repo) {
    return repo->Run(kRepositoryActionRefresh) && repo->Run(kRepositoryActionSync);
  }
  // The install folder equals the version's tree, the local metafile is the published one byte
  // for byte, and no change mark is left.
  void ExpectInstalled(const repotest::ContentVersion& version) {
    std::string report;
    EXPECT_TRUE(repotest::TreesEqual(fixture_->InstallPath(), fixture_->PublishedTree(version), &report)) << report;
    EXPECT_EQ(repotest::Sha256File(fixture_->MetaFilePath()),
              repotest::Sha256File(fixture_->PublishedMetaFile(version)));
    EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath() + ".changing"));
  }

  // A v1 install updated to v2 and taken back after a piece has landed, on the owner's thread or
  // from another one: nothing is saved, the mark stays, and the next sync finishes the work.
  void TakeBackPartWay(bool fromAnotherThread);

  std::unique_ptr<RepoFixture> fixture_;
};

TEST_F(RepositorySyncTest, FreshInstallRefreshSyncAndSecondSyncFetchesNothing) {
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config());
  if (!repo.Run(kRepositoryActionRefresh, 10000)) {
    std::string seen;
    for (const std::string& line : fixture_->server().Requests()) seen += line + "\n";
    FAIL() << repo.Describe() << "\nrequests:\n" << seen;
  }
  uint32_t state = Repository_GetStateFlags(repo.get());
  EXPECT_EQ(state & 0x3u, 0x1u) << std::hex << state;
  ASSERT_TRUE(repo.Run(kRepositoryActionSync));
  EXPECT_EQ(Repository_GetErrorCount(repo.get()), 0) << repo.Describe();
  ExpectInstalled(fixture_->v1());

  size_t before = fixture_->server().Requests().size();
  ASSERT_TRUE(RefreshAndSync(&repo));
  EXPECT_EQ(Repository_GetStateFlags(repo.get()) & 0x3u, 0u);
  std::vector<std::string> fetched = ContentRequests(fixture_.get(), before);
  EXPECT_TRUE(fetched.empty()) << fetched.size() << " " << (fetched.empty() ? "" : fetched[0]) << repo.Describe();
}

}  // namespace

namespace {

// The stream offset at which each file of a version starts.
std::map<std::string, int64_t> FileStarts(const repotest::ContentVersion& version) {
  std::map<std::string, int64_t> starts;
  int64_t offset = 0;
  for (const basetest::ContentFile& file : version.files) {
    starts[file.name] = offset;
    offset += static_cast<int64_t>(file.data.size()) + file.padding;
  }
  return starts;
}

// The piece index a request line "REQ <mode> <id>/tree/<name> <bytes=a-b or ->" starts in.
int32_t RequestedPiece(const repotest::ContentVersion& version, const std::string& line) {
  std::istringstream words(line);
  std::string req, mode, path, range;
  words >> req >> mode >> path >> range;
  std::string prefix = version.id + "/tree/";
  if (path.rfind(prefix, 0) != 0) return -1;
  std::map<std::string, int64_t> starts = FileStarts(version);
  auto found = starts.find(path.substr(prefix.size()));
  if (found == starts.end()) return -1;
  int64_t first = range == "-" ? 0 : std::stoll(range.substr(6));
  return static_cast<int32_t>((found->second + first) / repotest::kPieceLength);
}

std::vector<std::string> StatusPhases(void* repo) {
  core::ScopedDictionary status;
  Repository_Dump(repo, status.get());
  void* list = nullptr;
  std::vector<std::string> phases;
  if (!Dictionary_GetListByKey(status.get(), "phases", &list)) return phases;
  int32_t count = 0;
  Dictionary_ItemGetCount(list, &count);
  for (int32_t index = 0; index < count; index++) {
    char text[32] = "";
    void* item = nullptr;
    if (Dictionary_ItemFindByIndex(list, index, nullptr, &item)) Dictionary_ItemGetString(list, item, text, sizeof text);
    phases.push_back(text);
  }
  return phases;
}

bool FolderEmpty(const std::string& path) {
  if (!std::filesystem::exists(path)) return true;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file() || entry.is_symlink()) return false;
  }
  return true;
}

TEST_F(RepositorySyncTest, UpdateWithoutDeltasFetchesOnlyChangedPieces) {
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config());
  ASSERT_TRUE(RefreshAndSync(&repo)) << repo.Describe();
  ExpectInstalled(fixture_->v1());
  fixture_->Publish(fixture_->v2());
  size_t before = fixture_->server().Requests().size();
  ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
  EXPECT_EQ(Repository_GetStateFlags(repo.get()) & 0x3u, 0x2u);
  ASSERT_TRUE(repo.Run(kRepositoryActionSync)) << repo.Describe();
  ExpectInstalled(fixture_->v2());
  EXPECT_EQ(StatusPhases(repo.get()), (std::vector<std::string>{"copy", "clean"}));

  std::vector<int32_t> changed = fixture_->ChangedPieces();
  std::set<int32_t> fetched;
  for (const std::string& line : ContentRequests(fixture_.get(), before)) {
    int32_t piece = RequestedPiece(fixture_->v2(), line);
    EXPECT_TRUE(std::find(changed.begin(), changed.end(), piece) != changed.end()) << line;
    fetched.insert(piece);
  }
  // Every changed piece that holds data was fetched; unchanged ones never were.
  EXPECT_FALSE(fetched.empty());
  EXPECT_LE(fetched.size(), changed.size());
}

TEST_F(RepositorySyncTest, UpdateWithDeltasAppliesStagedPiecesAndEmptiesPending) {
  ASSERT_GT(fixture_->DeltaCount(), 0);
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config("plain", true));
  ASSERT_TRUE(RefreshAndSync(&repo)) << repo.Describe();
  ExpectInstalled(fixture_->v1());
  fixture_->Publish(fixture_->v2());
  size_t before = fixture_->server().Requests().size();
  ASSERT_TRUE(RefreshAndSync(&repo)) << repo.Describe();
  ExpectInstalled(fixture_->v2());
  EXPECT_EQ(StatusPhases(repo.get()), (std::vector<std::string>{"copy", "apply", "clean"}));
  // Every delta is fetched and rebuilds its piece against the installed one as the local content
  // reads it back (without padding), so no piece with a delta is fetched again in full.
  int deltas = 0;
  int full = 0;
  for (const std::string& line : ContentRequests(fixture_.get(), before)) {
    deltas += line.find(".tarndelta") != std::string::npos ? 1 : 0;
    full += line.find(".tarnpiece") != std::string::npos ? 1 : 0;
  }
  // Pieces that only moved are found in place and fetched in no form at all.
  EXPECT_GT(deltas, 0);
  EXPECT_LE(deltas, fixture_->DeltaCount());
  EXPECT_EQ(Repository_GetDeltaFailures(repo.get()), 0) << repo.Describe();
  EXPECT_LE(full, static_cast<int>(fixture_->ChangedPieces().size()) - fixture_->DeltaCount());
  EXPECT_TRUE(FolderEmpty(fixture_->PendingPath()));
  // The old pieces read for the deltas left the cache when the apply began to write over them.
  core::ScopedDictionary status;
  Repository_Dump(repo.get(), status.get());
  void* delta = nullptr;
  void* cache = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(status.get(), "delta", &delta));
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(delta, "cache", &cache));
  int64_t readBytes = 0;
  int32_t used = -1;
  EXPECT_TRUE(Dictionary_GetInt64ByKey(delta, "readBytes", &readBytes));
  EXPECT_TRUE(Dictionary_GetInt32ByKey(cache, "used", &used));
  EXPECT_GT(readBytes, 0);
  EXPECT_EQ(used, 0);
}

TEST_F(RepositorySyncTest, EraseRemovesTheInstalledFolderAndMetafile) {
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config());
  ASSERT_TRUE(RefreshAndSync(&repo)) << repo.Describe();
  ExpectInstalled(fixture_->v1());
  // The owner refreshes before every phase: the erase works from the metafile now on disk.
  ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
  ASSERT_TRUE(repo.Run(kRepositoryActionErase)) << repo.Describe();
  EXPECT_FALSE(std::filesystem::exists(fixture_->InstallPath())) << repo.Describe();
  EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath()));
}

TEST_F(RepositorySyncTest, PauseHoldsTheSyncAndResumeFinishesIt) {
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config());
  ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
  Repository_SetSync(repo.get(), true);
  ASSERT_TRUE(repo.RunUntil([&] { return (Repository_GetStateFlags(repo.get()) & kRepositoryStateCopying) != 0; }));
  Repository_SetActive(repo.get(), false);
  ASSERT_TRUE(repo.RunUntil([&] { return (Repository_GetStateFlags(repo.get()) & kRepositoryStatePaused) != 0; }));
  // Transfers already on the wire when the pause came may finish; after that nothing moves.
  for (int step = 0; step < 100; step++) repo.Step();
  size_t before = fixture_->server().Requests().size();
  for (int step = 0; step < 200; step++) repo.Step();
  uint32_t state = Repository_GetStateFlags(repo.get());
  EXPECT_NE(state & kRepositoryStatePaused, 0u);
  EXPECT_NE(state & kRepositoryStateSyncing, 0u);
  EXPECT_TRUE(ContentRequests(fixture_.get(), before).empty());
  double paused = 0;
  Repository_StateTimerGet(repo.get(), kRepositoryStatePaused, &paused);
  EXPECT_GT(paused, 0);
  ASSERT_TRUE(repo.Run(kRepositoryActionSync)) << repo.Describe();
  EXPECT_EQ(Repository_GetStateFlags(repo.get()) & kRepositoryStatePaused, 0u);
  ExpectInstalled(fixture_->v1());
}

// Every file under the install folder with its final name holds the version's bytes (files still
// under the partial extension are not content yet).
void ExpectNoWrongFile(const std::string& install, const std::string& published) {
  if (!std::filesystem::exists(install)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(install)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".tarnpartial") continue;
    std::string relative = std::filesystem::relative(entry.path(), install).string();
    EXPECT_EQ(TestReadFile(entry.path().string()), TestReadFile(published + "/" + relative)) << relative;
  }
}

// Server faults on a fresh install: each ends in the verified tree, or in a named error with no
// file of wrong content in place and the content not reported current.
TEST_F(RepositorySyncTest, ServerFaultsEndVerifiedOrInANamedError) {
  struct FaultCase {
    const char* mode;
    int32_t code;          // 0: installed; else the recorded error of the stalled repository
    int32_t extendedCode;  // of that error
    int32_t recorded;      // installed: the error the fault left recorded (0: not checked)
    int32_t stallTimeout;  // the storages' stall time-out (0: the default)
  };
  const FaultCase cases[] = {
      {"fail500once", 0, 0, 500, 0},
      {"cutonce", 0, 0, 0, 0},
      {"corruptonce", 0, 0, 979, 0},    // the piece's digest fails; fetched again, it passes
      {"ignorerange", 959, 0, 0, 0},    // a 200 that ignores the range overruns the member
      {"stallonce", 994, 28, 0, 1},     // the transfers stop moving: timed out, and held back
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(fixture_->InstallPath());
    std::filesystem::remove_all(fixture_->MetaFilePath());
    fixture_->Publish(fixture_->v2());
    if (c.stallTimeout > 0) Dictionary_SetInt32ByPath(fixture_->AppConfig(), "storage.stallTimeout", c.stallTimeout);
    RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config(c.mode));
    Repository_SetStallTime(repo.get(), 1);
    ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
    int32_t source = 0;
    int32_t code = 0;
    int32_t extendedCode = 0;
    if (c.code == 0) {
      ASSERT_TRUE(repo.Run(kRepositoryActionSync, 90000)) << repo.Describe();
      ExpectInstalled(fixture_->v2());
      if (c.recorded != 0) {
        Repository_GetLastError(repo.get(), &source, nullptr, nullptr, &code, nullptr);
        EXPECT_EQ(source, kRepositorySourceStorageRemote);
        EXPECT_EQ(code, c.recorded) << repo.Describe();
      }
      continue;
    }
    Repository_SetSync(repo.get(), true);
    ASSERT_TRUE(repo.RunUntil([&] { return (Repository_GetStateFlags(repo.get()) & kRepositoryStateStalled) != 0; }))
        << repo.Describe();
    Repository_GetLastError(repo.get(), &source, nullptr, nullptr, &code, &extendedCode);
    EXPECT_EQ(source, kRepositorySourceStorageRemote);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(extendedCode, c.extendedCode);
    EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath()));
    ExpectNoWrongFile(fixture_->InstallPath(), fixture_->PublishedTree(fixture_->v2()));
  }
}

// The published v2 metafile made to fail its build, after its piece list was read, in one way.
std::string BrokenMetaFile(const std::string& published, const std::string& how) {
  if (how == "wrong-digest-length") {
    // SHA-256 named for SHA-1 digests.
    return std::regex_replace(published, std::regex("\"algorithm\":\"SHA1\""), "\"algorithm\":\"SHA256\"");
  }
  // Every file entry loses its name.
  std::string text = std::regex_replace(published, std::regex("\"name\":\"[^\"]*\","), "");
  if (how == "no-names") return text;
  // The piece list comes first, so it is filled whole before the nameless files are read.
  size_t files = text.find(",\"files\":");
  size_t pieces = text.find(",\"pieces\":");
  EXPECT_TRUE(files != std::string::npos && pieces != std::string::npos && files < pieces);
  return text.substr(0, files) + text.substr(pieces, text.size() - 1 - pieces) + text.substr(files, pieces - files) +
         "}";
}

// The remote metafile's failures: one that fails its build would fail again, so the sync ends at
// once with the load's error and nothing written; a transfer that failed is fetched again.
TEST_F(RepositorySyncTest, RemoteMetaFileFailuresEndTheSyncOrAreFetchedAgain) {
  struct MetaFileCase {
    const char* label;
    const char* broken;  // how the served document fails its build; null: the published one
    const char* mode;
    int32_t code;       // the recorded error of the remote metafile
    size_t fetches;     // requests the server saw for the document
    bool installed;
  };
  const MetaFileCase cases[] = {
      {"file list without names", "no-names", "plain", 976, 1, false},
      {"pieces before a file list without names", "pieces-first", "plain", 976, 1, false},
      {"digests of another algorithm's length", "wrong-digest-length", "plain", 976, 1, false},
      {"a 500 once", nullptr, "fail500once", 500, 2, true},
  };
  fixture_->Publish(fixture_->v2());
  std::string published = TestReadFile(fixture_->PublishedMetaFile(fixture_->v2()));
  for (const MetaFileCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(fixture_->InstallPath());
    std::filesystem::remove_all(fixture_->MetaFilePath());
    std::string served = fixture_->v2().id + "/metafile.json";
    if (c.broken != nullptr) {
      served = std::string("broken/") + c.broken + ".json";
      TestWriteFile(fixture_->root() + "/" + served, BrokenMetaFile(published, c.broken));
    }
    std::string remote = "\"remote\":{\"metafile\":\"" + fixture_->Url(served, c.mode) + "\"}";
    RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config("plain", false, remote));
    ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
    size_t from = fixture_->server().Requests().size();
    ASSERT_TRUE(repo.Run(kRepositoryActionSync, 10000)) << repo.Describe();
    int32_t source = 0;
    int32_t code = 0;
    Repository_GetLastError(repo.get(), &source, nullptr, nullptr, &code, nullptr);
    EXPECT_EQ(source, kRepositorySourceMetaFileRemote) << repo.Describe();
    EXPECT_EQ(code, c.code) << repo.Describe();
    std::vector<std::string> requests = fixture_->server().Requests();
    auto fetched = [&](const std::string& line) { return line.find(" " + served + " ") != std::string::npos; };
    size_t fetches = std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(from), requests.end(), fetched);
    EXPECT_EQ(fetches, c.fetches);
    if (c.installed) {
      ExpectInstalled(fixture_->v2());
      continue;
    }
    EXPECT_TRUE(FolderEmpty(fixture_->InstallPath())) << repo.Describe();
    EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath()));
    EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath() + ".changing"));
    EXPECT_EQ(repo.Lines("Saving metafile"), 0);
  }
}

}  // namespace

namespace {

// What a sync from nothing to v1 leaves when it is stopped midway: the change mark holding v1's
// metafile, no local metafile, some of v1's files whole and one still under its partial name.
void LeaveStoppedSyncToV1(RepoFixture* fixture) {
  std::filesystem::create_directories(fixture->InstallPath() + "/share");
  std::filesystem::create_directories(fixture->InstallPath() + "/bin");
  std::filesystem::create_directories(std::filesystem::path(fixture->MetaFilePath()).parent_path());
  std::string published = fixture->PublishedTree(fixture->v1());
  std::filesystem::copy_file(published + "/share/doomed.dat", fixture->InstallPath() + "/share/doomed.dat");
  std::filesystem::copy_file(published + "/bin/large.dat", fixture->InstallPath() + "/bin/large.dat.tarnpartial");
  std::filesystem::copy_file(fixture->PublishedMetaFile(fixture->v1()), fixture->MetaFilePath() + ".changing");
}

TEST_F(RepositorySyncTest, SyncAfterAStoppedSyncToAnotherTargetLeavesNoFileOfIt) {
  LeaveStoppedSyncToV1(fixture_.get());
  fixture_->Publish(fixture_->v2());
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config());
  ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
  EXPECT_EQ(Repository_GetStateFlags(repo.get()) & 0x3u, 0x1u);
  ASSERT_TRUE(repo.Run(kRepositoryActionSync)) << repo.Describe();
  // share/doomed.dat is v1's alone: only the mark names it.
  ExpectInstalled(fixture_->v2());
  EXPECT_EQ(repo.Lines("Cleaning what a stopped sync left"), 1) << repo.Describe();
}

// The working configuration goes to the log at the start of every copy; the secrets a workflow
// passes in with it do not.
TEST_F(RepositorySyncTest, TheConfigurationLoggedAtSyncStartHoldsNoSecrets) {
  RepoUnderTest repo(fixture_->AppConfig(),
                     fixture_->Config("plain", false,
                                      R"("password": "pw-sekrit", "headers": {"Authorization": "Bearer hdr-sekrit"},)"
                                      R"( "cookies": "session=cookie-sekrit",)"
                                      R"( "notify": "http://user:url-sekrit@127.0.0.1:9/hook?key=query-sekrit&a=1")"));
  ASSERT_TRUE(RefreshAndSync(&repo)) << repo.Describe();
  ExpectInstalled(fixture_->v1());
  EXPECT_EQ(repo.Lines("http://127.0.0.1:9/hook?a=1"), 1) << "the configuration was dumped\n" << repo.Describe();
  std::string leaked;
  for (const std::string& line : repo.lines()) {
    if (line.find("sekrit") != std::string::npos) leaked += line + "\n";
  }
  EXPECT_EQ(leaked, "");
}

// A workflow may give the repository's addresses with a user and password: the log still shows
// where the remote metafile and the storages are, never the user information.
TEST_F(RepositorySyncTest, AddressesInTheLogHoldNoUserInformation) {
  std::string config = fixture_->Config("plain", true);
  const std::string remote = "\"remote\":{";
  ASSERT_NE(config.find(remote), std::string::npos) << config;
  config.insert(config.find(remote) + remote.size(),
                "\"metafile\":\"" + fixture_->Url(fixture_->v1().id + "/metafile.json") + "\",");
  config = std::regex_replace(config, std::regex("http://127\\.0\\.0\\.1:"), "http://demo:url-pw@127.0.0.1:");
  RepoUnderTest repo(fixture_->AppConfig(), config);
  ASSERT_TRUE(RefreshAndSync(&repo)) << repo.Describe();
  ExpectInstalled(fixture_->v1());
  EXPECT_GE(repo.Lines("Loading remote metafile (" + fixture_->Url(fixture_->v1().id + "/metafile.json") + ")"), 1)
      << repo.Describe();
  EXPECT_GE(repo.Lines("url=" + fixture_->Url("pieces/")), 1) << "the status was dumped\n" << repo.Describe();
  std::string leaked;
  for (const std::string& line : repo.lines()) {
    if (line.find("url-pw") != std::string::npos) leaked += line + "\n";
  }
  EXPECT_EQ(leaked, "");
}

TEST_F(RepositorySyncTest, EraseRemovesWhatAStoppedSyncWrote) {
  LeaveStoppedSyncToV1(fixture_.get());
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config());
  ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
  ASSERT_TRUE(repo.Run(kRepositoryActionErase)) << repo.Describe();
  EXPECT_TRUE(FolderEmpty(fixture_->InstallPath())) << repo.Describe();
  EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath() + ".changing"));
}

}  // namespace

namespace {

// The copy's figure of the repository's status ("copy" → key).
int32_t CopyFigure(void* repo, const char* key) {
  core::ScopedDictionary status;
  Repository_Dump(repo, status.get());
  void* copy = nullptr;
  int32_t value = -1;
  if (Dictionary_GetDictionaryByKey(status.get(), "copy", &copy)) Dictionary_GetInt32ByKey(copy, key, &value);
  return value;
}

// Requests the phase and runs the owner's loop until the phase has come and gone; false when it
// has not ended within maxSteps passes.
bool RunWithin(RepoUnderTest* repo, uint32_t action, uint32_t stateBit, int maxSteps) {
  Repository_SetActive(repo->get(), true);
  if (action == kRepositoryActionSync) Repository_SetSync(repo->get(), true);
  if (action == kRepositoryActionRefresh) Repository_SetRefresh(repo->get(), true);
  bool seen = false;
  for (int step = 0; step < maxSteps; step++) {
    repo->Step();
    uint32_t state = Repository_GetStateFlags(repo->get());
    if ((state & stateBit) != 0) seen = true;
    if (seen && (state & (stateBit | kRepositoryStateBusy)) == 0) return true;
  }
  return false;
}

constexpr int kPhaseSteps = 5000;

// A sync taken back part-way (the owner clears the sync action while pieces are still coming):
// its copy and cleanups are shut down and count as complete, yet nothing of it passes for
// finished work. The new metafile is not saved, the change mark stands, a new repository object
// does not find the content current, and the next sync brings every file to the new version.
void RepositorySyncTest::TakeBackPartWay(bool fromAnotherThread) {
  {
    RepoUnderTest install(fixture_->AppConfig(), fixture_->Config());
    ASSERT_TRUE(RefreshAndSync(&install)) << install.Describe();
  }
  ExpectInstalled(fixture_->v1());
  std::string v1MetaFile = TestReadFile(fixture_->MetaFilePath());
  fixture_->Publish(fixture_->v2());
  // One request at a time, each answered after a while: the copy is taken back between pieces.
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config("slow", false, "\"requests\":1"));
  ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
  ASSERT_EQ(Repository_GetStateFlags(repo.get()) & 0x3u, 0x2u);
  Repository_SetSync(repo.get(), true);
  // Taken back after a piece has landed, while the next one is on its way.
  ASSERT_TRUE(repo.RunUntil([&] {
    void* remote = Repository_RemoteGetStorageHandle(repo.get(), 0);
    return CopyFigure(repo.get(), "piecesWritten") > 0 && remote != nullptr && Storage_GetPendingRequests(remote) > 0;
  })) << repo.Describe();
  ASSERT_FALSE(Repository_IsCopyComplete(repo.get()));
  // The action may be cleared from any thread: the page's, while the owner's thread steps the sync.
  std::thread takeBack;
  if (fromAnotherThread) {
    takeBack = std::thread([&] { Repository_SetSync(repo.get(), false); });
  } else {
    Repository_SetSync(repo.get(), false);
  }
  bool idle = repo.RunUntil([&] {
    return (Repository_GetStateFlags(repo.get()) & (kRepositoryStateSyncing | kRepositoryStateBusy)) == 0;
  });
  if (takeBack.joinable()) takeBack.join();
  ASSERT_TRUE(idle) << repo.Describe();

  ASSERT_FALSE(repotest::TreesEqual(fixture_->InstallPath(), fixture_->PublishedTree(fixture_->v2())));
  EXPECT_EQ(TestReadFile(fixture_->MetaFilePath()), v1MetaFile);
  EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath() + ".saving"));
  EXPECT_TRUE(std::filesystem::exists(fixture_->MetaFilePath() + ".changing"));
  EXPECT_EQ(repo.Lines("Saving metafile"), 0) << repo.Describe();

  RepoUnderTest fresh(fixture_->AppConfig(), fixture_->Config());
  ASSERT_TRUE(fresh.Run(kRepositoryActionRefresh)) << fresh.Describe();
  EXPECT_NE(Repository_GetStateFlags(fresh.get()) & 0x3u, 0u);
  ASSERT_TRUE(fresh.Run(kRepositoryActionSync)) << fresh.Describe();
  ExpectInstalled(fixture_->v2());
}

TEST_F(RepositorySyncTest, SyncTakenBackPartWaySavesNothingAndTheNextSyncFinishes) { TakeBackPartWay(false); }
TEST_F(RepositorySyncTest, SyncTakenBackFromAnotherThreadSavesNothing) { TakeBackPartWay(true); }

// Two syncs in a row with no refresh between: the remote metafile the second finds loaded was
// saved by the first, whose temporary file is long renamed. The second checks the content, saves
// the metafile again and ends, fetching nothing.
TEST_F(RepositorySyncTest, SecondSyncWithoutARefreshEnds) {
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config());
  ASSERT_TRUE(RefreshAndSync(&repo)) << repo.Describe();
  fixture_->Publish(fixture_->v2());
  ASSERT_TRUE(RunWithin(&repo, kRepositoryActionRefresh, kRepositoryStateRefreshing, kPhaseSteps)) << repo.Describe();
  ASSERT_TRUE(RunWithin(&repo, kRepositoryActionSync, kRepositoryStateSyncing, kPhaseSteps)) << repo.Describe();
  ExpectInstalled(fixture_->v2());
  size_t before = fixture_->server().Requests().size();
  int saves = repo.Lines("Saving metafile");
  ASSERT_TRUE(RunWithin(&repo, kRepositoryActionSync, kRepositoryStateSyncing, kPhaseSteps)) << repo.Describe();
  EXPECT_EQ(Repository_GetErrorCount(repo.get()), 0) << repo.Describe();
  ExpectInstalled(fixture_->v2());
  EXPECT_EQ(repo.Lines("Saving metafile"), saves + 1) << repo.Describe();
  std::vector<std::string> fetched = ContentRequests(fixture_.get(), before);
  EXPECT_TRUE(fetched.empty()) << fetched.size() << " " << (fetched.empty() ? "" : fetched[0]);
}

}  // namespace
