// The repository tests' fixture: seeded content versions published on a loopback server, and a
// repository driven through its phases on the main thread (see repo-fixture.h).
#include "tests/base/repo-fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/repository.h"
#include "core/authenticate.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/engine/engine-test-support.h"
#include "web/webcache.h"

namespace repotest {

namespace {

std::string RandomBytes(std::mt19937* random, size_t length) {
  std::string bytes(length, '\0');
  // One generator draw per byte, keeping its low 8 bits, so a given seed always yields the same
  // bytes.
  for (char& c : bytes) c = static_cast<char>((*random)() & 0xff);
  return bytes;
}

// Lines of words, as configuration and script files look.
std::string RandomText(std::mt19937* random, size_t lines) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "set", "value", "=", "{", "}", "path", "0x1f"};
  std::string text;
  for (size_t line = 0; line < lines; line++) {
    // Each line has 1 to 8 words from the table, separated by spaces and ended by a newline.
    int words = 1 + static_cast<int>((*random)() % 8);
    for (int word = 0; word < words; word++) {
      text += kWords[(*random)() % (sizeof kWords / sizeof kWords[0])];
      text += word + 1 < words ? " " : "\n";
    }
  }
  return text;
}

basetest::ContentFile Link(const std::string& name, const std::string& target) {
  basetest::ContentFile file;
  file.name = name;
  // Bit 0x08 is what WriteTree tests to create a symlink to link instead of writing data.
  file.attributes = 0x08;
  file.link = target;
  return file;
}

void MakeParent(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
}

// Writes a file, making its folders first.
void WriteFile(const std::string& path, const std::string& bytes) {
  MakeParent(path);
  webtest::WriteFileBytes(path, bytes);
}

}  // namespace

std::vector<basetest::ContentFile> GenerateTree(uint32_t seed) {
  // Sizes are given in whole pieces plus an odd remainder, so files straddle piece boundaries.
  // Entry order is fixed: NextTree inserts before the last entry, the "current" link.
  std::mt19937 random(seed);
  std::vector<basetest::ContentFile> files;
  files.push_back(basetest::FileEntry("bin/large.dat", RandomBytes(&random, 6 * kPieceLength + 1234)));
  files.push_back(basetest::FileEntry("bin/medium.dat", RandomBytes(&random, 2 * kPieceLength + 77)));
  files.push_back(basetest::FileEntry("empty.txt", ""));
  for (int index = 0; index < 6; index++) {
    files.push_back(basetest::FileEntry("etc/conf" + std::to_string(index) + ".txt",
                                        RandomText(&random, 5 + random() % 200)));
  }
  files.push_back(basetest::FileEntry("lib/deep/nested/small.bin", RandomBytes(&random, 1 + random() % 64)));
  files.push_back(basetest::FileEntry("lib/deep/empty.bin", ""));
  files.push_back(basetest::FileEntry("share/doomed.dat", RandomBytes(&random, kPieceLength + 5)));
  files.push_back(Link("current", "bin/large.dat"));
  return files;
}

std::vector<basetest::ContentFile> NextTree(const std::vector<basetest::ContentFile>& tree, uint32_t seed) {
  // The seed is offset by one, so the edits do not reuse the draws that produced the first tree.
  std::mt19937 random(seed + 1);
  std::vector<basetest::ContentFile> next;
  // Each file is copied by value, so the edits below leave the input tree untouched.
  for (basetest::ContentFile file : tree) {
    if (file.name == "share/doomed.dat") continue;
    if (file.name == "bin/large.dat") {
      // A few bytes inside the second and fifth pieces.
      for (int64_t offset : {int64_t{kPieceLength} + 100, int64_t{4} * kPieceLength + 9}) file.data[offset] ^= 0x5a;
    }
    if (file.name == "etc/conf2.txt") file.data += RandomText(&random, 3);
    // A small file changed in place: most of its piece is padding, which its delta may copy.
    if (file.name == "etc/conf4.txt") file.data[file.data.size() / 2] ^= 0x20;
    // Growing by exactly one piece length adds pieces to this file; because files are padded to
    // whole pieces, later files keep their piece alignment.
    if (file.name == "bin/medium.dat") file.data += RandomBytes(&random, kPieceLength);
    next.push_back(file);
  }
  // Inserted before the last entry, so the "current" link stays at the end; this needs a non-empty
  // tree.
  next.insert(next.end() - 1, basetest::FileEntry("share/new.dat", RandomBytes(&random, 3000)));
  return next;
}

ContentVersion MakeVersion(const std::string& id, std::vector<basetest::ContentFile> files) {
  // The default form uses kPieceLength and pads every file.
  return MakeVersion(id, std::move(files), kPieceLength, true);
}

ContentVersion MakeVersion(const std::string& id, std::vector<basetest::ContentFile> files, int32_t pieceLength,
                           bool padFiles) {
  // Every file ends on a piece boundary, so a change stays inside the file's own pieces.
  if (padFiles) repogen::PadToPieces(&files, pieceLength);
  ContentVersion version;
  version.id = id;
  // The document is built before files is moved into the version below; swapping these two steps
  // would build it from an empty vector.
  version.document = basetest::BuildContent(files, pieceLength, true, "SHA1", id);
  version.files = std::move(files);
  return version;
}

std::vector<basetest::ContentFile> GenerateSizedTree(uint32_t seed, int64_t totalBytes, int32_t fileCount) {
  std::mt19937 random(seed);
  // Sizes first (a few large files among many small ones), then scaled to the total asked for.
  std::vector<double> weights;
  double weightSum = 0;
  for (int32_t index = 0; index < fileCount; index++) {
    // Every 97th file (index 0, 97, 194, …) weighs 40; the others weigh between 0.2 and about 2.2,
    // giving a few large files among many small ones.
    double weight = index % 97 == 0 ? 40.0 : 0.2 + static_cast<double>(random() % 1000) / 500.0;
    weights.push_back(weight);
    weightSum += weight;
  }
  std::vector<basetest::ContentFile> files;
  for (int32_t index = 0; index < fileCount; index++) {
    // Each size is the file's share of totalBytes, truncated, so the sizes can fall short of the
    // total by up to one byte per file. An empty tree never divides by weightSum.
    auto size = static_cast<size_t>(static_cast<double>(totalBytes) * weights[static_cast<size_t>(index)] / weightSum);
    std::string name = "d" + std::to_string(index % 7) + "/s" + std::to_string(index % 13) + "/f" +
                       std::to_string(index) + (index % 5 == 0 ? ".txt" : ".bin");
    // Text files draw about one line per 24 bytes, then resize trims them or pads them with
    // newlines to the exact size.
    std::string data = index % 5 == 0 ? RandomText(&random, size / 24 + 1) : RandomBytes(&random, size);
    data.resize(size, '\n');
    files.push_back(basetest::FileEntry(name, std::move(data)));
  }
  return files;
}

std::vector<basetest::ContentFile> ChangeSizedTree(const std::vector<basetest::ContentFile>& tree, uint32_t seed,
                                                   int32_t changeEvery) {
  std::mt19937 random(seed + 1);
  // Files 0, changeEvery, 2·changeEvery, … get fresh bytes of the same length, so sizes and piece
  // layout are unchanged; changeEvery must be at least 1.
  std::vector<basetest::ContentFile> next = tree;
  for (size_t index = 0; index < next.size(); index += static_cast<size_t>(changeEvery)) {
    next[index].data = RandomBytes(&random, next[index].data.size());
  }
  return next;
}

std::vector<basetest::ContentFile> EditSizedTree(const std::vector<basetest::ContentFile>& tree, uint32_t seed,
                                                 int32_t largeEdits, int32_t smallEdits, int64_t changedBytes) {
  // Seed offset 2 keeps this stream apart from GenerateSizedTree and ChangeSizedTree with the same
  // seed.
  std::mt19937 random(seed + 2);
  std::vector<basetest::ContentFile> next = tree;
  int64_t totalBytes = 0;
  for (const basetest::ContentFile& file : next) totalBytes += static_cast<int64_t>(file.data.size());
  // With no files or no bytes, the copy is returned unedited.
  if (totalBytes == 0 || next.empty()) return next;
  // The file holding a byte of the stream as version 1 lays it out; edits made in front of it may
  // have moved its bytes since, which only spreads the edits further.
  auto fileAt = [&](int64_t offset) {
    for (size_t index = 0; index < next.size(); index++) {
      if (offset < static_cast<int64_t>(tree[index].data.size())) return index;
      offset -= static_cast<int64_t>(tree[index].data.size());
    }
    return next.size() - 1;
  };
  auto edit = [&](std::string* data, size_t length) {
    // The position is uniform within the data; empty data uses position 0, where overwrite and
    // delete change nothing.
    size_t at = data->empty() ? 0 : random() % data->size();
    // Overwrite and delete clamp length to the bytes after the position; insert and append always
    // grow the file by length.
    switch (random() % 4) {
      case 0:  // overwrite
        length = std::min(length, data->size() - at);
        data->replace(at, length, RandomBytes(&random, length));
        break;
      case 1:  // insert
        data->insert(at, RandomBytes(&random, length));
        break;
      case 2:  // delete
        data->erase(at, std::min(length, data->size() - at));
        break;
      default:  // append
        data->append(RandomBytes(&random, length));
        break;
    }
  };
  // The large edits anywhere, their lengths around the mean that makes up the changed bytes.
  int64_t meanLength = largeEdits > 0 ? std::max<int64_t>(1, changedBytes / largeEdits) : 0;
  // Lengths run from meanLength/2 to meanLength/2+meanLength-1. Example: 10000 changed bytes over
  // 4 edits gives mean 2500 and lengths 1250..3749. meanLength is at least 1 whenever this loop
  // runs, so the modulo never divides by zero.
  for (int32_t count = 0; count < largeEdits; count++) {
    size_t index = fileAt(static_cast<int64_t>(random() % static_cast<uint64_t>(totalBytes)));
    edit(&next[index].data, static_cast<size_t>(meanLength / 2 + static_cast<int64_t>(random() % meanLength)));
  }
  // The small ones at even steps through the stream, so that every piece gets some.
  for (int32_t count = 0; count < smallEdits; count++) {
    // Offsets sit at the midpoints of smallEdits equal slices. Example: 1000 bytes and 4 edits
    // give 125, 375, 625, 875. Each edit spans 1 to 64 bytes.
    int64_t offset = (2 * static_cast<int64_t>(count) + 1) * totalBytes / (2 * static_cast<int64_t>(smallEdits));
    edit(&next[fileAt(offset)].data, 1 + random() % 64);
  }
  return next;
}

void WriteTree(const ContentVersion& version, const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (const basetest::ContentFile& file : version.files) {
    std::string path = folder + "/" + file.name;
    MakeParent(path);
    if ((file.attributes & 0x08) != 0) {
      // symlink fails when the path already exists, so the folder must not already hold the link.
      // ASSERT returns from WriteTree, leaving later files unwritten.
      ASSERT_EQ(symlink(file.link.c_str(), path.c_str()), 0) << path;
    } else {
      WriteFile(path, file.data);
    }
  }
}

bool TreesEqual(const std::string& a, const std::string& b, std::string* report) {
  int status = -1;
  // --no-dereference compares links as links rather than their targets; status stays -1, and so
  // counts as different, unless the run sets it.
  std::string output = TestRunProgramOutput({"/usr/bin/diff", "-r", "--no-dereference", a, b}, &status);
  if (report != nullptr) *report = output;
  return status == 0;
}

std::string Sha256File(const std::string& path) {
  std::string bytes = TestReadFile(path);
  const HashInterfaceStruct* sha256 = nullptr;
  Hash_InterfaceFromName("SHA256", &sha256);
  char text[128] = "";
  // The 128-byte buffer holds the text form of a 32-byte digest with room to spare.
  Hash_QuickString(sha256, bytes.data(), static_cast<int32_t>(bytes.size()), text, sizeof text);
  return text;
}

// ---- The published repositories --------------------------------------------------------------

RepoFloor::RepoFloor() {
  // Authentication is switched off for the tests and turned back on by the destructor, which
  // removes the services in reverse order.
  Authenticate_SetEnabled(false);
  WebCache_Init();
  NotificationCenter_Init();
}

RepoFloor::~RepoFloor() {
  NotificationCenter_Remove();
  WebCache_Remove();
  Authenticate_SetEnabled(true);
}

// The same piece format that MakeStorage sets, so piece paths agree between the two helpers.
const char* const kAppConfigJson = R"({"storage": {
  "partialExtension": ".tarnpartial", "lockDirectory": "", "systemBuffer": true, "skipTimestamp": true,
  "skipAttributes": false, "selfUpdate": false,
  "pieceFormat": "{targetInfoHash}/{targetDigest}.tarnpiece", "deltaFormat": "{sourceInfoHash}/{targetDigest}.tarndelta",
  "requests": 8, "fileCompletes": 4, "deltaCacheSize": 4194304}})";

RepoFixture::RepoFixture(uint32_t seed) {
  // v2 is derived from v1's files, so the difference between the versions is exactly what NextTree
  // changes.
  v1_ = MakeVersion("v1-" + std::to_string(seed), GenerateTree(seed));
  v2_ = MakeVersion("v2-" + std::to_string(seed), NextTree(v1_.files, seed));
  for (const ContentVersion* version : {&v1_, &v2_}) {
    WriteTree(*version, PublishedTree(*version));
    WriteFile(PublishedMetaFile(*version), version->document.text);
    WritePieces(*version);
  }
  // Deltas need both versions' pieces on disk, so they are written after the loop.
  WriteDeltas();
  // The server starts only after every file exists. Catalogs come after it because Url asks the
  // server for its address.
  server_ = std::make_unique<basetest::PieceServer>(root());
  for (const ContentVersion* version : {&v1_, &v2_}) {
    WriteCatalog(*version, "{\"type\":\"http\",\"url\":\"" + Url(version->id + "/tree/") + "\"}");
  }
  // The alias starts at v1; a test moves it to v2 by calling Publish again.
  Publish(v1_);
}

// Resetting in the body stops the server before any member, including the work folder, is
// destroyed.
RepoFixture::~RepoFixture() { server_.reset(); }

std::string RepoFixture::Url(const std::string& path, const std::string& mode) const {
  // The server takes mode first and path second, the reverse of this method's parameters.
  return server_->Url(mode, path);
}

void RepoFixture::WritePieces(const ContentVersion& version) {
  // ASSERT in a void method returns early and marks the test failed.
  ASSERT_TRUE(repogen::WritePieces(version.document, root() + "/pieces"));
}

std::vector<int32_t> RepoFixture::ChangedPieces() const { return repogen::ChangedPieces(v1_.document, v2_.document); }

void RepoFixture::WriteDeltas() {
  // The returned delta count is kept; scratch files go under the fixture's work folder.
  deltaCount_ = repogen::WriteDeltas(v1_.document, v1_.id, v2_.document, root() + "/pieces",
                                     work_.path() + "/delta-scratch");
}

void RepoFixture::WriteCatalog(const ContentVersion& version, const std::string& remote) {
  // remote is inserted as raw JSON, so the caller must pass a complete JSON value.
  WriteFile(root() + "/catalog/" + version.id + "/catalog.json",
                          "{\"id\":\"" + version.id + "\",\"metafile\":\"" + Url(version.id + "/metafile.json") +
                              "\",\"config\":{\"remote\":" + remote + "}}");
}

void RepoFixture::Publish(const ContentVersion& version) {
  // alias.json maps the repository name to one version id; a later call overwrites it.
  WriteFile(root() + "/alias.json",
                          std::string("{\"") + kRepositoryName + "\":\"" + version.id + "\"}");
}

std::string RepoFixture::Config(const std::string& mode, bool pieces, const std::string& extra) const {
  // The base configuration: where the metafile is kept, the alias and catalog URLs, and the local
  // file install.
  std::string config = std::string("{\"repository\":\"") + kRepositoryName + "\",\"metafile\":\"" + MetaFilePath() +
                       "\",\"alias\":\"" + Url("alias.json") + "\",\"catalog\":\"" + Url("catalog") +
                       "\",\"local\":{\"type\":\"file\",\"path\":\"" + InstallPath() + "\"}";
  // With pieces, a pending piece store and an HTTP piece remote are added in the given mode. In
  // "plain" mode without pieces, no remote is written, so the catalog's remote applies.
  if (pieces) {
    config += ",\"pending\":{\"type\":\"filePiece\",\"path\":\"" + PendingPath() + "\"}";
    config += ",\"remote\":{\"type\":\"httpPiece\",\"flags\":5,\"url\":\"" + Url("pieces/", mode) + "\"}";
  } else if (mode != "plain") {
    // The repository's own remote wins over the catalog's: the v2 tree through the fault mode.
    config += ",\"remote\":{\"type\":\"http\",\"url\":\"" + Url(v2_.id + "/tree/", mode) + "\"}";
  }
  // extra is appended as raw members after a comma, for example "\"key\":value".
  if (!extra.empty()) config += "," + extra;
  return config + "}";
}

// ---- A repository under test ---------------------------------------------------------------

RepoUnderTest::RepoUnderTest(void* appConfig, const std::string& configJson) {
  Repository_Create(&repo_);
  // Log lines go to lines_ and the random seed is fixed, so runs repeat exactly.
  Repository_SetLogCallback(repo_, &lines_, TestCollectLogLine);
  Repository_SetRandomSeed(repo_, 11);
  Repository_SetConfigHandle(repo_, appConfig);
  enginetest::Json config(configJson.c_str());
  // The JSON text is appended to the failure message so the rejected configuration is visible.
  EXPECT_TRUE(Repository_SetConfigDictionaryHandle(repo_, config.get())) << configJson;
  Repository_SetEventQueueHandle(repo_, GlobalEventQueue);
  // The global queue and the current thread id make the repository process on the test thread,
  // driven by Step and RunUntil.
  Repository_SetThreadId(repo_, Thread_GetCurrentId());
}

RepoUnderTest::~RepoUnderTest() {
  Repository_Shutdown(repo_);
  // Waits up to 10000 ms for shutdown before releasing; afterwards, the queue is flushed up to 100
  // times, stopping as soon as Flush returns true.
  RunUntil([this] { return Repository_IsShutdown(repo_); }, 10000);
  Repository_Release(&repo_);
  for (int pass = 0; pass < 100 && !EventQueue_Flush(GlobalEventQueue); pass++) {
  }
}

int RepoUnderTest::Lines(const std::string& piece) const {
  int count = 0;
  // Each line is counted once, however often the substring occurs in it.
  for (const std::string& line : lines_) count += line.find(piece) != std::string::npos ? 1 : 0;
  return count;
}

std::string RepoUnderTest::Describe() const {
  char text[64];
  // State and action flags come first, in hexadecimal.
  snprintf(text, sizeof text, "state 0x%x actions 0x%x\n", Repository_GetStateFlags(repo_),
           Repository_GetActionFlags(repo_));
  std::string description = text;
  // Lines of the parts, not the dumped status dictionary.
  for (const std::string& line : lines_) {
    if (line.find("Dictionary.") == std::string::npos) description += line + "\n";
  }
  return description;
}

bool RepoUnderTest::Step() {
  // One processing pass, then a flush of the queue, then a short wait; the method always returns
  // true.
  Repository_Process(repo_);
  EventQueue_Flush(GlobalEventQueue);
  Thread_Wait(2);
  return true;
}

bool RepoUnderTest::Run(uint32_t action, int timeoutMs) {
  // Any action other than sync or refresh is treated as erase.
  uint32_t bit = action == kRepositoryActionSync      ? kRepositoryStateSyncing
                 : action == kRepositoryActionRefresh ? kRepositoryStateRefreshing
                                                      : kRepositoryStateErasing;
  Repository_SetActive(repo_, true);
  if (action == kRepositoryActionSync) Repository_SetSync(repo_, true);
  if (action == kRepositoryActionRefresh) Repository_SetRefresh(repo_, true);
  if (action == kRepositoryActionErase) Repository_SetErase(repo_, true);
  bool seen = false;
  return RunUntil(
      [&] {
        uint32_t state = Repository_GetStateFlags(repo_);
        if ((state & bit) != 0) seen = true;
        // The bit must be seen set before its clearing counts, so a run ends only after the action
        // has started and then cleared both its bit and busy. Example sequence: 0 → waiting, bit →
        // seen, busy → waiting, 0 → done.
        return seen && (state & (bit | kRepositoryStateBusy)) == 0;
      },
      timeoutMs);
}

}  // namespace repotest
