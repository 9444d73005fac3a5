// The repository end to end over the shared fixture: refresh, sync and erase of generated content
// served on loopback, updates with and without deltas, pause and resume, faults of the server,
// and the durability marks of an interrupted sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/repository.h"
#include "core/dictionary.h"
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

  std::unique_ptr<RepoFixture> fixture_;
};

TEST_F(RepositorySyncTest, FreshInstallRefreshSyncAndSecondSyncFetchesNothing) {
  RepoUnderTest repo(fixture_->AppConfig(), fixture_->Config());
  if (!repo.Run(kRepositoryActionRefresh, 10000)) {
    for (auto& l : fixture_->server().Requests()) printf("%s\n", l.c_str());
    FAIL() << repo.Describe();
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
