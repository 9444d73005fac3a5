// A sync killed anywhere: a child process (tests/base/helpers/repository_child.cpp) runs the sync
// and kills itself with SIGKILL at seeded moments (a content write, a rename, a cleanup erase, a
// sync of the change mark or of the saved metafile, a truncation), whether it went from nothing or
// from v1, to v1 or to v2, over file trees or over pieces and deltas. The sync run again to v2
// must then end with exactly the v2 tree (diff -r, no partial file, no file of v1 alone), the v2
// metafile and no change mark; an erase run instead must leave nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/repository.h"
#include "tests/base/repo-fixture.h"

namespace {

using repotest::RepoFixture;

constexpr uint32_t kSeed = 61;
constexpr int kMoments = 20;
constexpr int kEraseMoments = 6;
constexpr std::array<const char*, 5> kKinds = {"write", "rename", "unlink", "sync", "truncate"};

// What one run of the child did.
struct ChildRun {
  bool finished = false;  // exit code 0: both phases ended
  bool killed = false;    // ended by SIGKILL
  std::array<int, kKinds.size()> counts = {};
  std::string output;
};

// Where a scenario starts, which version the interrupted run goes to, and over what remote.
struct Scenario {
  const char* label;
  bool fromV1;
  bool toV1;    // the interrupted run goes to v1, the rerun to v2
  bool pieces;  // pieces and deltas instead of file trees
};

constexpr Scenario kScenarios[] = {
    {"nothing to v2", false, false, false},
    {"v1 to v2", true, false, false},
    {"nothing to v1, then v2", false, true, false},
    {"v1 to v2 with deltas", true, false, true},
    {"nothing to v1 with pieces, then v2", false, true, true},
};

class RepositoryKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<RepoFixture>(kSeed);
    ASSERT_TRUE(fixture_->ok());
    TestWriteFile(files_.File("app.json"), repotest::kAppConfigJson);
  }

  std::string Install() const { return fixture_->InstallPath(); }
  std::string StateFolder() const { return fixture_->WorkPath() + "/state"; }

  ChildRun Run(const Scenario& scenario, const std::string& phase, const std::string& kind = "", int at = 0,
               bool after = false) {
    TestWriteFile(files_.File("config.json"), fixture_->Config("plain", scenario.pieces));
    std::vector<std::string> arguments = {TARNWELL_REPOSITORY_CHILD, fixture_->WorkPath(), files_.File("app.json"),
                                          files_.File("config.json"), phase};
    if (!kind.empty()) {
      arguments.insert(arguments.end(), {kind, std::to_string(at), after ? "after" : "before"});
    }
    ChildRun run;
    int status = TestRunProgramWaitStatus(arguments, {}, &run.output);
    run.finished = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.killed = status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::istringstream lines(run.output);
    std::string word, name;
    int count = 0;
    while (lines >> word) {
      if (word != "COUNT" || !(lines >> name >> count)) continue;
      for (size_t kindIndex = 0; kindIndex < kKinds.size(); kindIndex++) {
        if (name == kKinds[kindIndex]) run.counts[kindIndex] = count;
      }
    }
    return run;
  }

  // Empties the work folder, then puts the saved v1 install back when the scenario starts there.
  void Restore(bool fromV1) {
    std::filesystem::remove_all(fixture_->WorkPath());
    std::filesystem::create_directories(fixture_->WorkPath());
    if (!fromV1) return;
    const auto options = std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;
    std::filesystem::copy(saved_.File("install"), Install(), options);
    std::filesystem::copy(saved_.File("state"), StateFolder(), options);
  }

  // Installs v1 once, from nothing, and keeps a copy of the result.
  void SaveV1() {
    Restore(false);
    fixture_->Publish(fixture_->v1());
    ChildRun run = Run(kScenarios[0], "sync");
    ASSERT_TRUE(run.finished) << run.output;
    const auto options = std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;
    std::filesystem::copy(Install(), saved_.File("install"), options);
    std::filesystem::copy(StateFolder(), saved_.File("state"), options);
  }

  // The interrupted run's target published, the run killed at the nth call of the kind.
  void RunKilled(const Scenario& scenario, const std::string& kind, int at, bool after) {
    Restore(scenario.fromV1);
    fixture_->Publish(scenario.toV1 ? fixture_->v1() : fixture_->v2());
    ChildRun killed = Run(scenario, "sync", kind, at, after);
    EXPECT_TRUE(killed.killed) << "not killed: " << killed.output;
  }

  void ExpectV2(const Scenario& scenario) {
    std::string report;
    EXPECT_TRUE(repotest::TreesEqual(Install(), fixture_->PublishedTree(fixture_->v2()), &report)) << report;
    EXPECT_EQ(repotest::Sha256File(fixture_->MetaFilePath()),
              repotest::Sha256File(fixture_->PublishedMetaFile(fixture_->v2())));
    EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath() + ".changing"));
    if (scenario.pieces && std::filesystem::exists(fixture_->PendingPath())) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture_->PendingPath())) {
        EXPECT_FALSE(entry.is_regular_file()) << "left staged: " << entry.path();
      }
    }
  }

  // Calls of every kind that an uninterrupted run of the scenario's interrupted part makes.
  std::array<int, kKinds.size()> CountCalls(const Scenario& scenario) {
    Restore(scenario.fromV1);
    fixture_->Publish(scenario.toV1 ? fixture_->v1() : fixture_->v2());
    ChildRun run = Run(scenario, "sync");
    EXPECT_TRUE(run.finished) << scenario.label << ": " << run.output;
    return run.counts;
  }

  // A seeded moment of a scenario: a kind the run uses, one of its calls, before or after it.
  struct Moment {
    size_t scenario;
    size_t kind;
    int at;
    bool after;
  };
  std::vector<Moment> Moments(std::mt19937* random, int total, const std::vector<size_t>& scenarios,
                              const std::vector<std::array<int, kKinds.size()>>& counts) {
    std::vector<Moment> moments;
    while (static_cast<int>(moments.size()) < total) {
      size_t scenario = scenarios[(*random)() % scenarios.size()];
      size_t kind = (*random)() % kKinds.size();
      int calls = counts[scenario][kind];
      if (calls == 0) continue;
      moments.push_back({scenario, kind, 1 + static_cast<int>((*random)() % calls), ((*random)() & 1) != 0});
    }
    return moments;
  }

  std::unique_ptr<RepoFixture> fixture_;
  TestTempDir files_;
  TestTempDir saved_;
};

TEST_F(RepositoryKillTest, SyncKilledAnywhereThenRunAgainEndsWithTheTarget) {
  ASSERT_GT(fixture_->DeltaCount(), 0);
  SaveV1();
  std::vector<std::array<int, kKinds.size()>> counts;
  std::vector<size_t> all;
  for (size_t index = 0; index < std::size(kScenarios); index++) {
    counts.push_back(CountCalls(kScenarios[index]));
    all.push_back(index);
  }
  std::mt19937 random(kSeed);
  int killedAt[kKinds.size()] = {};
  for (const Moment& moment : Moments(&random, kMoments, all, counts)) {
    const Scenario& scenario = kScenarios[moment.scenario];
    SCOPED_TRACE(std::string(scenario.label) + ", killed " + (moment.after ? "after" : "before") + " " +
                 kKinds[moment.kind] + " " + std::to_string(moment.at));
    RunKilled(scenario, kKinds[moment.kind], moment.at, moment.after);
    killedAt[moment.kind]++;
    fixture_->Publish(fixture_->v2());
    ChildRun rerun = Run(scenario, "sync");
    ASSERT_TRUE(rerun.finished) << rerun.output;
    ExpectV2(scenario);
  }
  // The moments reach every kind of call a sync makes.
  for (size_t kind = 0; kind < kKinds.size(); kind++) EXPECT_GT(killedAt[kind], 0) << kKinds[kind];
}

TEST_F(RepositoryKillTest, SyncKilledAnywhereThenEraseLeavesNothing) {
  SaveV1();
  std::vector<std::array<int, kKinds.size()>> counts;
  // From nothing and from v1, over file trees.
  for (size_t index = 0; index < 3; index++) counts.push_back(CountCalls(kScenarios[index]));
  std::mt19937 random(kSeed + 1);
  for (const Moment& moment : Moments(&random, kEraseMoments, {0, 1, 2}, counts)) {
    const Scenario& scenario = kScenarios[moment.scenario];
    SCOPED_TRACE(std::string(scenario.label) + ", killed " + (moment.after ? "after" : "before") + " " +
                 kKinds[moment.kind] + " " + std::to_string(moment.at));
    RunKilled(scenario, kKinds[moment.kind], moment.at, moment.after);
    ChildRun erase = Run(scenario, "erase");
    ASSERT_TRUE(erase.finished) << erase.output;
    bool empty = true;
    if (std::filesystem::exists(Install())) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(Install())) {
        empty = empty && entry.is_directory();
        EXPECT_TRUE(entry.is_directory()) << "left behind: " << entry.path();
      }
    }
    EXPECT_TRUE(empty);
    EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath()));
    EXPECT_FALSE(std::filesystem::exists(fixture_->MetaFilePath() + ".changing"));
  }
}

}  // namespace
