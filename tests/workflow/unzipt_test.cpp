// Tests of the Unzip task type, run as workflow events through the engine on archives made by zip
// and by Python's zipfile: whole archives and patterns, open and extraction errors (missing,
// truncated and damaged archives, wrong passwords), cancel in the middle of an entry, and archives
// whose entries would land outside the output folder, checked against a canary folder.
#include "workflow/unzipt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/task.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/workflow/task-test-support.h"

namespace {

namespace fs = std::filesystem;
using tasktest::TaskRun;

const std::string kArchiveScript = std::string(TARNWELL_FIXTURES_DIR) + "/zip/make_archive.py";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(count, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// Every file, folder and link below root by relative path, with its bytes (a link: its target).
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // Lexically: fs::relative would resolve a link to its target's name.
    std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      files[name + "/"] = "";
    } else {
      files[name] = ReadAll(entry.path());
    }
  }
  return files;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

// A JSON string literal of a path (the paths of these tests hold no quote or backslash).
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Arguments(const std::string& archive, const std::string& output, const std::string& more = "") {
  return "{\"path\": " + Quoted(archive) + ", \"outputDirectory\": " + Quoted(output) + more + "}";
}

class UnzipTaskTest : public ::testing::Test {
 protected:
  // Python's zipfile writes each archive from its entries given as name=text or name->target (a
  // link); one interpreter writes them all.
  void PythonArchives(const std::vector<std::pair<std::string, std::vector<std::string>>>& archives) {
    std::vector<std::string> arguments = {"python3", kArchiveScript};
    for (const auto& [archive, specs] : archives) {
      if (arguments.size() > 2) arguments.push_back("+");
      arguments.push_back("entries");
      arguments.push_back(archive);
      arguments.insert(arguments.end(), specs.begin(), specs.end());
    }
    ASSERT_EQ(TestRunProgram(arguments), 0);
  }
  // A small tree zipped by zip: text, random bytes (one file empty), nested and empty folders.
  fs::path ZipTree(const std::string& archive, const std::vector<std::string>& options = {}) {
    fs::path tree = directory_.File("tree");
    WriteAll(tree / "readme.txt", std::string(5000, 'a') + "\nend\n");
    WriteAll(tree / "empty.dat", "");
    WriteAll(tree / "bin/random.bin", RandomBytes(300000, 1));
    WriteAll(tree / "bin/one.bin", "1");
    WriteAll(tree / "deep/er/leaf.json", "{\"leaf\": true}");
    fs::create_directories(tree / "hollow");
    std::vector<std::string> arguments = {"zip", "-q", "-r"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {archive, "."});
    EXPECT_EQ(TestRunProgram(arguments, tree.string()), 0);
    return tree;
  }

  interoptest::ScopedServices services_;
  tasktest::ScopedWorkflowApp app_;
  TestTempDir directory_;
};

TEST_F(UnzipTaskTest, EveryEntryOfAZipArchiveArrivesWhole) {
  std::string archive = directory_.File("tree.zip");
  fs::path tree = ZipTree(archive);
  std::string out = directory_.File("out");
  TaskRun run("Unzip", Arguments(archive, out, ", \"verbose\": true"));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_EQ(Tree(out), Tree(tree));
  EXPECT_EQ(run.Logged("Start - " + archive + " -> " + out), 1);
  EXPECT_EQ(run.Logged("Extracting "), 9) << "one line per entry";
  EXPECT_EQ(run.Logged("Extracting bin/random.bin -> " + out + "/bin/random.bin"), 1);
  // The status ends at 1 and has carried an entry and the meter's speeds on the way.
  EXPECT_NE(run.status().find("\"progress\":1"), std::string::npos) << run.status();
  for (const char* key : {"\"pathInZip\"", "\"outputPath\"", "\"localReadSpeed\"", "\"localWriteSpeed\""})
    EXPECT_NE(run.status().find(key), std::string::npos) << key << " in " << run.status();
}

TEST_F(UnzipTaskTest, EveryEntryOfAPythonArchiveArrivesAsPythonExtractsIt) {
  std::string archive = directory_.File("python.zip");
  std::string python = directory_.File("python");
  ASSERT_EQ(TestRunProgram({"python3", kArchiveScript, "entries", archive, "a.txt=alpha", "dir/b.txt=beta",
                            "dir/sub/c.txt=gamma", "dir/link->b.txt", "+", "extract", archive, python}),
            0);
  std::string out = directory_.File("out");
  TaskRun run("Unzip", Arguments(archive, out));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  std::map<std::string, std::string> extracted = Tree(out);
  EXPECT_EQ(extracted["dir/link"], "-> b.txt") << "links are made as links";
  extracted.erase("dir/link");
  std::map<std::string, std::string> expected = Tree(python);
  expected.erase("dir/link");  // Python writes the link's target as a file
  EXPECT_EQ(extracted, expected);
}

struct PatternCase {
  const char* label;
  const char* pattern;
  std::vector<std::string> files;  // the regular files extracted
  const char* errors;
};

TEST_F(UnzipTaskTest, PatternsPickEntriesWithoutRegardToCase) {
  std::string archive = directory_.File("tree.zip");
  ZipTree(archive);
  const PatternCase cases[] = {
      {"a folder's entries", "bin/*", {"bin/one.bin", "bin/random.bin"}, ""},
      {"case is ignored", "*.TXT", {"readme.txt"}, ""},
      {"one name", "deep/er/leaf.json", {"deep/er/leaf.json"}, ""},
      {"a pattern matching nothing", "nothing*", {}, "Unzip_Error_Extract"},
  };
  for (size_t index = 0; index < std::size(cases); ++index) {
    const PatternCase& c = cases[index];
    SCOPED_TRACE(c.label);
    std::string out = directory_.File("out" + std::to_string(index));
    TaskRun run("Unzip", Arguments(archive, out, std::string(", \"pathInZip\": ") + Quoted(c.pattern)));
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(Joined(run.errors()), c.errors);
    std::vector<std::string> files;
    for (const auto& [name, bytes] : Tree(out))
      if (name.back() != '/') files.push_back(name);
    EXPECT_EQ(files, c.files);
  }
}

struct FailureCase {
  const char* label;
  const char* archive;   // made by the test below
  const char* password;  // null: no "password" argument
  const char* errors;
};

// Every failure leaves the output folder with no file under an entry's name and no temporary one.
TEST_F(UnzipTaskTest, OpenAndExtractFailures) {
  std::string secret = RandomBytes(200000, 2);
  WriteAll(directory_.File("src/secret.bin"), secret);
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-P", "right horse", directory_.File("secret.zip"), "secret.bin"},
                           directory_.File("src")), 0);
  std::string payload(300000, 'Q');
  WriteAll(directory_.File("src/stored.txt"), payload);
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-0", directory_.File("damaged.zip"), "stored.txt"}, directory_.File("src")),
            0);
  std::string bytes = ReadAll(directory_.File("damaged.zip"));
  WriteAll(directory_.File("truncated.zip"), bytes.substr(0, bytes.size() / 2));
  size_t data = bytes.find(payload);
  ASSERT_NE(data, std::string::npos);
  bytes[data + 250000] = 'R';  // late in the entry: most of it is written before the CRC fails
  WriteAll(directory_.File("damaged.zip"), bytes);
  WriteAll(directory_.File("text.zip"), "this is no archive");

  const FailureCase cases[] = {
      {"missing archive", "missing.zip", nullptr, "Unzip_Error_Open"},
      {"not an archive", "text.zip", nullptr, "Unzip_Error_Open"},
      {"truncated archive", "truncated.zip", nullptr, "Unzip_Error_Open"},
      {"damaged entry", "damaged.zip", nullptr, "Unzip_Error_Extract"},
      {"wrong password", "secret.zip", "wrong horse", "Unzip_Error_Extract"},
      {"no password", "secret.zip", nullptr, "Unzip_Error_Extract"},
  };
  for (size_t index = 0; index < std::size(cases); ++index) {
    const FailureCase& c = cases[index];
    SCOPED_TRACE(c.label);
    std::string out = directory_.File("out" + std::to_string(index));
    WriteAll(out + "/before.txt", "before");
    std::string more = c.password != nullptr ? std::string(", \"password\": ") + Quoted(c.password) : "";
    TaskRun run("Unzip", Arguments(directory_.File(c.archive), out, more));
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_FALSE(run.successful());
    EXPECT_EQ(Joined(run.errors()), c.errors);
    EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"before.txt", "before"}}));
  }

  std::string out = directory_.File("right");
  TaskRun run("Unzip", Arguments(directory_.File("secret.zip"), out, ", \"password\": \"right horse\""));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_TRUE(run.successful()) << run.result();
  EXPECT_EQ(ReadAll(out + "/secret.bin"), secret);
}

struct MissingCase {
  const char* label;
  const char* arguments;
  const char* logged;
};

TEST_F(UnzipTaskTest, MissingArgumentsFailWithoutAThread) {
  const MissingCase cases[] = {
      {"no path", R"({"outputDirectory": "/nowhere"})", "path argument not defined"},
      {"no output folder", R"({"path": "/nowhere.zip"})", "outputDirectory argument not defined"},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.label);
    TaskRun run("Unzip", c.arguments);
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(Joined(run.errors()), "Task_Error_MissingArg");
    EXPECT_EQ(run.Logged(c.logged), 1);
  }
}

struct EscapeCase {
  const char* label;
  std::vector<std::string> entries;  // "{canary}" stands for the canary folder's path
};

// Entries that would land outside the output folder fail the task before anything is written,
// and the canary folder beside it is left exactly as it was.
TEST_F(UnzipTaskTest, ZipSlipArchivesAreRefusedAndTheCanaryIsUnchanged) {
  std::string canary = directory_.File("canary");
  WriteAll(canary + "/keep.txt", "canary");
  const std::map<std::string, std::string> canaryBefore = Tree(canary);
  const EscapeCase cases[] = {
      {"parent segment", {"fine.txt=ok", "../canary/x=bad"}},
      {"parent segment below a folder", {"a/../../canary/x=bad"}},
      {"backslash parent segments", {"a\\..\\..\\canary\\x=bad"}},
      {"absolute name", {"{canary}/x=bad"}},
      {"link out, then a write through it", {"out->{canary}", "out/x=bad"}},
      {"link climbing out, then a write through it", {"sub/up->../../canary", "sub/up/x=bad"}},
      {"link inside, then a write through it", {"sub/ok.txt=ok", "in->sub", "in/x=bad"}},
      {"links that climb out together", {"sub/d/ok.txt=ok", "here->sub/d", "up->here/../../..", "fine.txt=ok"}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> archives;
  for (size_t index = 0; index < std::size(cases); ++index) {
    std::vector<std::string> entries;
    for (std::string entry : cases[index].entries) {
      size_t at = entry.find("{canary}");
      if (at != std::string::npos) entry.replace(at, 8, canary);
      entries.push_back(entry);
    }
    archives.emplace_back(directory_.File("slip" + std::to_string(index) + ".zip"), entries);
  }
  PythonArchives(archives);
  for (size_t index = 0; index < std::size(cases); ++index) {
    const EscapeCase& c = cases[index];
    SCOPED_TRACE(c.label);
    const std::string& archive = archives[index].first;
    std::string out = directory_.File("work" + std::to_string(index) + "/out");
    TaskRun run("Unzip", Arguments(archive, out));
    ASSERT_TRUE(run.RunToEnd());
    EXPECT_EQ(Joined(run.errors()), "Unzip_Error_Extract");
    EXPECT_EQ(Tree(canary), canaryBefore);
    EXPECT_TRUE(Tree(out).empty()) << "refused before anything was written";
    EXPECT_EQ(Tree(directory_.File("work" + std::to_string(index))).count("canary/"), 0u);
  }
}

// A link left in the output folder beforehand is not followed either.
TEST_F(UnzipTaskTest, ALinkAlreadyInTheOutputFolderIsNotWrittenThrough) {
  std::string canary = directory_.File("canary");
  WriteAll(canary + "/keep.txt", "canary");
  std::string out = directory_.File("out");
  fs::create_directories(out);
  fs::create_symlink(canary, out + "/docs");
  std::string archive = directory_.File("docs.zip");
  PythonArchives({{archive, {"docs/keep.txt=overwritten", "docs/new.txt=bad"}}});
  TaskRun run("Unzip", Arguments(archive, out));
  ASSERT_TRUE(run.RunToEnd());
  EXPECT_EQ(Joined(run.errors()), "Unzip_Error_Extract");
  EXPECT_EQ(Tree(canary), (std::map<std::string, std::string>{{"keep.txt", "canary"}}));
}

// ---- Cancel in the middle of an entry ---------------------------------------------------------

std::atomic<bool> g_midEntry{false};
std::atomic<bool> g_release{false};

// Holds the worker inside the first entry, part written, until the test has cancelled.
void HoldInsideTheEntry(int64_t position, int64_t size) {
  if (position <= 0 || position >= size || g_midEntry.exchange(true)) return;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_release.load() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(UnzipTaskTest, CancelInTheMiddleOfAnEntryStopsWithOnlyTheCancelError) {
  WriteAll(directory_.File("src/large.bin"), RandomBytes(8 << 20, 3));
  WriteAll(directory_.File("src/later.txt"), "later");
  std::string archive = directory_.File("large.zip");
  ASSERT_EQ(TestRunProgram({"zip", "-q", "-1", archive, "large.bin", "later.txt"}, directory_.File("src")), 0);
  g_midEntry = false;
  g_release = false;
  Unzip_SetProgressHook(HoldInsideTheEntry);
  std::string out = directory_.File("out");
  TaskRun run("Unzip", Arguments(archive, out));
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.PumpUntil([] { return g_midEntry.load(); }));
  void* task = run.task();
  ASSERT_NE(task, nullptr);
  Task_Cancel(task);
  // The cancel flag is set together with the task's cancel error.
  bool cancelSeen = run.PumpUntil([&run, task] { return run.ended() || Task_HasError(task, "Task_Error_Cancelled"); });
  g_release = true;
  EXPECT_TRUE(cancelSeen);
  EXPECT_TRUE(run.PumpUntil([&run] { return run.ended(); }));
  Unzip_SetProgressHook(nullptr);
  EXPECT_TRUE(run.cancelled()) << run.result();
  EXPECT_EQ(Joined(run.errors()), "Task_Error_Cancelled");
  EXPECT_TRUE(Tree(out).empty()) << "neither the cut entry nor its temporary file remains";
}

}  // namespace
