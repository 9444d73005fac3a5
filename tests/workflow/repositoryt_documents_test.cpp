// The repository task types as workflow documents run by the engine's test program wfrun, on the
// repository fixture: two seeded content versions, their metafiles and catalogs, served by the
// loopback piece server. What a run did is read from wfrun's lines (each task's end, observed
// notifications, queued analytics events), the installed tree and the server's request log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/base/repo-fixture.h"
#include "tests/core/test-support.h"
#include "workflow/repositoryt.h"

namespace {

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

int CountOf(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

std::string RunWfrun(const std::vector<std::string>& arguments, const std::string& outputFile) {
  pid_t child = fork();
  if (child == 0) {
    int descriptor = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(descriptor, 1);
    dup2(descriptor, 2);
    std::vector<char*> argv = {const_cast<char*>(TARNWELL_WFRUN)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(TARNWELL_WFRUN, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return TestReadFile(outputFile);
}

// The task's arguments besides the repository configuration, as JSON members.
struct DocumentRun {
  DocumentRun(std::string typeName, std::string taskMembers, std::string serverMode = "plain",
              std::vector<std::string> moreSwitches = {})
      : type(std::move(typeName)),
        members(std::move(taskMembers)),
        mode(std::move(serverMode)),
        switches(std::move(moreSwitches)) {}
  std::string type;
  std::string members;  // further members of the task (may be empty)
  std::string mode;     // the piece server's mode for the content
  std::vector<std::string> switches;
};

class RepositoryDocumentTest : public ::testing::Test {
 protected:
  // One line of wfrun's output, whole.
  static bool Has(const std::string& output, const std::string& line) {
    return Contains("\n" + output, "\n" + line + "\n");
  }

  // A document whose "start" task is the repository task, its check results naming Step tasks that
  // say which one ran.
  std::string Document(const DocumentRun& run) {
    std::string config = fixture_.Config(run.mode, false, run.members);
    std::string body = config.substr(1, config.size() - 2);
    std::string json = R"({"start": {"type": ")" + run.type + R"(", )" + body +
                       R"(, "install": "saidInstall", "update": "saidUpdate", "upToDate": "saidUpToDate"},
        "saidInstall": {"type": "Step", "text": "install"},
        "saidUpdate": {"type": "Step", "text": "update"},
        "saidUpToDate": {"type": "Step", "text": "upToDate"}})";
    std::string path = temp_.File("document" + std::to_string(++documents_) + ".json");
    TestWriteFile(path, json);
    return path;
  }

  std::string Execute(const DocumentRun& run) {
    std::vector<std::string> arguments = {"--url=" + Document(run),
                                          R"(--info={"start": "start", "authenticate": false})", "--insecure",
                                          "--timeout=90", "--observe=Repository.UpToDate,Repository.OutOfDate"};
    arguments.insert(arguments.end(), run.switches.begin(), run.switches.end());
    return RunWfrun(arguments, temp_.File("output.txt"));
  }

  // Content files fetched from the published trees since the last call.
  int TreeRequests() {
    int count = 0;
    for (const std::string& line : fixture_.server().Requests()) count += Contains(line, "/tree/") ? 1 : 0;
    int fresh = count - seenTreeRequests_;
    seenTreeRequests_ = count;
    return fresh;
  }

  bool InstalledEquals(const repotest::ContentVersion& version, std::string* report) {
    return repotest::TreesEqual(fixture_.InstallPath(), fixture_.PublishedTree(version), report);
  }

  repotest::RepoFixture fixture_{62};
  TestTempDir temp_;
  int documents_ = 0;
  int seenTreeRequests_ = 0;
};

TEST_F(RepositoryDocumentTest, CheckAnswersInstallThenUpToDateThenUpdate) {
  ASSERT_TRUE(fixture_.ok());
  std::string output = Execute(DocumentRun{"RepositoryCheck", ""});
  EXPECT_TRUE(Has(output, "task saidInstall Step ok text=install")) << output;
  EXPECT_TRUE(Has(output, "task start RepositoryCheck ok")) << output;
  EXPECT_TRUE(Has(output, R"(notify Repository.OutOfDate {"check":true})")) << output;
  EXPECT_EQ(TreeRequests(), 0) << "a check copies nothing";
  EXPECT_FALSE(std::filesystem::exists(fixture_.MetaFilePath()));

  output = Execute(DocumentRun{"RepositorySync", ""});
  ASSERT_TRUE(Has(output, "task start RepositorySync ok")) << output;

  output = Execute(DocumentRun{"RepositoryCheck", ""});
  EXPECT_TRUE(Has(output, "task saidUpToDate Step ok text=upToDate")) << output;
  EXPECT_TRUE(Has(output, R"(notify Repository.UpToDate {"check":true})")) << output;
  EXPECT_FALSE(Contains(output, "Repository.OutOfDate")) << output;

  fixture_.Publish(fixture_.v2());
  output = Execute(DocumentRun{"RepositoryCheck", ""});
  EXPECT_TRUE(Has(output, "task saidUpdate Step ok text=update")) << output;
  EXPECT_FALSE(Contains(output, "saidInstall")) << output;
  EXPECT_FALSE(Contains(output, "Repository.UpToDate")) << output;
}

TEST_F(RepositoryDocumentTest, SyncCopiesTheFilesByteExactlyAndAnUpToDateSyncCopiesNothing) {
  ASSERT_TRUE(fixture_.ok());
  std::string output = Execute(DocumentRun{"RepositorySync", ""});
  ASSERT_TRUE(Has(output, "task start RepositorySync ok")) << output;
  std::string report;
  EXPECT_TRUE(InstalledEquals(fixture_.v1(), &report)) << report;
  EXPECT_GT(TreeRequests(), 0);
  EXPECT_TRUE(Has(output, R"(notify Repository.UpToDate {"check":false})")) << output;

  output = Execute(DocumentRun{"RepositorySync", ""});
  EXPECT_TRUE(Has(output, "task start RepositorySync ok")) << output;
  EXPECT_EQ(TreeRequests(), 0) << "nothing to copy";
  EXPECT_FALSE(Contains(output, "Repository.UpToDate")) << output;
  EXPECT_TRUE(InstalledEquals(fixture_.v1(), &report)) << report;

  // The next version replaces the first one, files dropped and added included.
  fixture_.Publish(fixture_.v2());
  output = Execute(DocumentRun{"RepositorySync", ""});
  EXPECT_TRUE(Has(output, "task start RepositorySync ok")) << output;
  EXPECT_TRUE(InstalledEquals(fixture_.v2(), &report)) << report;
}

TEST_F(RepositoryDocumentTest, RepairSyncsAnUpToDateCopyAgainAndMendsIt) {
  ASSERT_TRUE(fixture_.ok());
  ASSERT_TRUE(Has(Execute(DocumentRun{"RepositorySync", ""}), "task start RepositorySync ok"));
  TreeRequests();
  // Damage the installed copy without its metafile knowing.
  std::string damaged = fixture_.InstallPath() + "/bin/medium.dat";
  std::string bytes = TestReadFile(damaged);
  bytes[100] = static_cast<char>(bytes[100] ^ 0x33);
  TestWriteFile(damaged, bytes);

  std::string output = Execute(DocumentRun{"RepositorySync", R"("repair": true)"});
  EXPECT_TRUE(Has(output, "task start RepositorySync ok")) << output;
  EXPECT_GT(TreeRequests(), 0) << "a repair syncs although the ids agree";
  std::string report;
  EXPECT_TRUE(InstalledEquals(fixture_.v1(), &report)) << report;
}

TEST_F(RepositoryDocumentTest, EraseRemovesTheInstalledContentAndItsMetaFile) {
  ASSERT_TRUE(fixture_.ok());
  ASSERT_TRUE(Has(Execute(DocumentRun{"RepositorySync", ""}), "task start RepositorySync ok"));
  ASSERT_TRUE(std::filesystem::exists(fixture_.MetaFilePath()));
  std::string output = Execute(DocumentRun{"RepositoryErase", ""});
  EXPECT_TRUE(Has(output, "task start RepositoryErase ok")) << output;
  EXPECT_FALSE(std::filesystem::exists(fixture_.MetaFilePath()));
  for (const basetest::ContentFile& file : fixture_.v1().files) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fixture_.InstallPath() + "/" + file.name)))
        << file.name;
  }
  output = Execute(DocumentRun{"RepositoryCheck", ""});
  EXPECT_TRUE(Has(output, "task saidInstall Step ok text=install")) << output;
}

// Every copy fails (the remote answers 404), so the repository stalls; past "stallTimeout" the
// task fails. The stall's analytics event carries none of the secrets the arguments hold.
// The content cannot be marked as changing (a folder stands where the mark goes): the sync stops
// before it writes anything, and the task says so instead of succeeding.
TEST_F(RepositoryDocumentTest, ASyncThatCannotMarkTheContentFailsTheTask) {
  ASSERT_TRUE(fixture_.ok());
  std::filesystem::create_directories(fixture_.MetaFilePath() + ".changing");
  std::string output = Execute(DocumentRun{"RepositorySync", ""});
  EXPECT_TRUE(Contains(output, "task start RepositorySync failed errors=")) << output;
  EXPECT_TRUE(Contains(output, "Repository_ErrorSource_MetaFileLocal")) << output;
  EXPECT_FALSE(std::filesystem::exists(fixture_.MetaFilePath())) << output;
}

TEST_F(RepositoryDocumentTest, AStallPastTheStallTimeoutFailsTheSyncAndItsEventCarriesNoSecrets) {
  ASSERT_TRUE(fixture_.ok());
  std::string remote = fixture_.Url(fixture_.v2().id + "/tree/", "missing") + "?access_token=tok-sekrit&x=";
  DocumentRun run{"RepositorySync", R"("remote": {"type": "http", "url": ")" + remote +
                                        R"("}, "stallTime": 1, "stallTimeout": 1, "password": "pw-sekrit",
              "headers": {"Authorization": "Bearer hdr-sekrit"}, "cookies": "session=cookie-sekrit",
              "notify": "http://user:url-sekrit@127.0.0.1:9/hook")"};
  run.switches = {"--analytics",
                  R"(--config={"analytics": {"enabled": true, "key": "k", "endPoint": "http://127.0.0.1:1/track"}})"};
  std::string output = Execute(run);
  EXPECT_TRUE(Contains(output, "task start RepositorySync failed errors=")) << output;
  EXPECT_TRUE(Contains(output, kRepositorySyncErrorStallTimeout)) << output;
  EXPECT_TRUE(Contains(output, "Repository_ErrorSource_StorageRemote")) << output;
  ASSERT_TRUE(Contains(output, R"("event":"RepositorySyncStalled")")) << output;
  // Neither the task's own event nor the connection errors its requests report; a URL keeps all
  // but its user information.
  EXPECT_FALSE(Contains(output, "sekrit")) << output;
  EXPECT_TRUE(Contains(output, R"("notify":"http://127.0.0.1:9/hook")")) << output;
}

// Cancelled as soon as it starts, on a slow server: by default the repository stops at once and
// the copy stays partial; with "allowPartial" false the sync runs to its end and the task still
// ends cancelled.
TEST_F(RepositoryDocumentTest, ACancelStopsTheSyncUnlessAllowPartialIsFalse) {
  ASSERT_TRUE(fixture_.ok());
  struct Case {
    const char* label;
    const char* members;
    bool complete;
  };
  const Case cases[] = {
      {"allowPartial false finishes", R"("allowPartial": false)", true},
      {"allowPartial true stops", R"("allowPartial": true)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(fixture_.InstallPath());
    std::filesystem::remove(fixture_.MetaFilePath());
    std::string remote = fixture_.Url(fixture_.v1().id + "/tree/", "slow");
    DocumentRun run{"RepositorySync",
                    std::string(c.members) + R"(, "remote": {"type": "http", "url": ")" + remote + R"("})",
                    "plain",
                    {"--cancel-on=start"}};
    std::string output = Execute(run);
    EXPECT_TRUE(Has(output, "task start RepositorySync failed errors=Task_Error_Cancelled")) << output;
    std::string report;
    EXPECT_EQ(InstalledEquals(fixture_.v1(), &report), c.complete) << report << output;
    EXPECT_EQ(std::filesystem::exists(fixture_.MetaFilePath()), c.complete) << output;
  }
}

TEST_F(RepositoryDocumentTest, AFileCheckOfASyncedCopyIsValidUntilAFileChanges) {
  ASSERT_TRUE(fixture_.ok());
  ASSERT_TRUE(Has(Execute(DocumentRun{"RepositorySync", ""}), "task start RepositorySync ok"));
  std::string path = temp_.File("check.json");
  auto check = [&] {
    TestWriteFile(path, R"({"start": {"type": "RepositoryFileCheck", "metafile": ")" + fixture_.MetaFilePath() +
                            R"(", "path": ")" + fixture_.InstallPath() + R"(/", "timestamp": false,
                              "valid": "saidValid", "notValid": "saidNotValid"},
                            "saidValid": {"type": "Step", "text": "valid"},
                            "saidNotValid": {"type": "Step", "text": "notValid"}})");
    return RunWfrun(
        {"--url=" + path, R"(--info={"start": "start", "authenticate": false})", "--insecure", "--timeout=60"},
        temp_.File("check.txt"));
  };
  std::string output = check();
  EXPECT_TRUE(Has(output, "task saidValid Step ok text=valid")) << output;
  TestWriteFile(fixture_.InstallPath() + "/etc/conf1.txt", "shorter");
  output = check();
  EXPECT_TRUE(Has(output, "task saidNotValid Step ok text=notValid")) << output;
  EXPECT_TRUE(Has(output, "task start RepositoryFileCheck ok")) << output;
  EXPECT_EQ(CountOf(output, "saidValid"), 0) << output;
}

}  // namespace
