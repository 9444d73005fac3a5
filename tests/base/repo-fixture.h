// The shared fixture of the repository tests: two versions of a content tree from a seeded
// generator, published as repositories on a loopback server, and repositories driven through
// their phases on the calling (main) thread.
//
// What it builds, under one temporary root served by tests/base/servers/piece_server.py (faults by
// the first path segment: plain, fail500once, stallonce, cutonce, ignorerange, ...):
//   v1/tree/..., v2/tree/...           the content files (large, small, empty, text-like, links)
//   v1/metafile.json, v2/metafile.json metafiles with SHA1 piece digests, every file padded to a
//                                      piece boundary (so a change stays inside its own pieces)
//   pieces/<digest>.tarnpiece          every piece of both versions, padded, without header
//   pieces/<v1 id>/<digest>.tarndelta  for every v2 piece that differs from v1 at the same place: a
//                                      piece header (vcdiff + pad, source piece = the same place of
//                                      the same file, count 1) and one VCDIFF window made by xdelta3
//                                      (tests/support/repository-generator, the shared generator)
//   alias.json                         {"<name>": "<v1 or v2 id>"} (rewritten by Publish)
//   catalog/<id>/catalog.json          {"id", "metafile", "config": {"remote": ...}}
// The generator: files of 0 bytes, a few bytes, text-like lines and several pieces; a symbolic
// link; nested folders. v2 changes a few bytes in some files (one of them far shorter than a piece),
// grows one, drops one and adds one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/base/storage-test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/base/storagehttp-test-support.h"
#include "tests/core/test-support.h"

namespace repotest {

constexpr int32_t kPieceLength = 16384;
constexpr const char* kRepositoryName = "product";

struct ContentVersion {
  std::string id;
  std::vector<basetest::ContentFile> files;
  basetest::ContentDocument document;
};

// A tree of about a megabyte from the seed; the same seed always gives the same tree.
std::vector<basetest::ContentFile> GenerateTree(uint32_t seed);
// The next version of a tree: a few bytes changed in some files, one grown, one dropped, one added.
std::vector<basetest::ContentFile> NextTree(const std::vector<basetest::ContentFile>& tree, uint32_t seed);
ContentVersion MakeVersion(const std::string& id, std::vector<basetest::ContentFile> files);

// The benchmarks' trees at a size of their choosing, from the same kinds of files: about
// totalBytes in fileCount files (binary and text-like, sizes spread, in nested folders), one after
// the other without padding, so a piece holds many files and a file may cross pieces.
std::vector<basetest::ContentFile> GenerateSizedTree(uint32_t seed, int64_t totalBytes, int32_t fileCount);
// The next version of a sized tree: one file in every changeEvery rewritten with new bytes of the
// same length, so the changes are spread over the tree and the layout stays put.
std::vector<basetest::ContentFile> ChangeSizedTree(const std::vector<basetest::ContentFile>& tree, uint32_t seed,
                                                   int32_t changeEvery);
// The next version of a sized tree by edits instead: largeEdits overwrites, inserts, deletes and
// appends anywhere, of changedBytes in all, and smallEdits of up to 64 bytes at even steps through
// the stream; the layout moves, so that every piece of the new version differs from the old.
std::vector<basetest::ContentFile> EditSizedTree(const std::vector<basetest::ContentFile>& tree, uint32_t seed,
                                                 int32_t largeEdits, int32_t smallEdits, int64_t changedBytes);
ContentVersion MakeVersion(const std::string& id, std::vector<basetest::ContentFile> files, int32_t pieceLength,
                           bool padFiles);

// Files and links of a version written under folder (created).
void WriteTree(const ContentVersion& version, const std::string& folder);
// "diff -r" of two folders (links compared by target): true when equal; differences in *report.
bool TreesEqual(const std::string& a, const std::string& b, std::string* report = nullptr);
std::string Sha256File(const std::string& path);

// The floors a repository runs on: the HTTP storages' floors, the web cache and the notification
// center, with document signatures not required (the published documents carry none; their
// checks are the alias, catalog and metafile tests' business).
class RepoFloor {
 public:
  RepoFloor();
  ~RepoFloor();
  RepoFloor(const RepoFloor&) = delete;
  RepoFloor& operator=(const RepoFloor&) = delete;

 private:
  basetest::HttpStorageFloor storage_;
};

// The application configuration every repository test runs with: storage defaults, request pool
// and file completions.
extern const char* const kAppConfigJson;

class RepoFixture {
 public:
  explicit RepoFixture(uint32_t seed);
  ~RepoFixture();
  RepoFixture(const RepoFixture&) = delete;
  RepoFixture& operator=(const RepoFixture&) = delete;

  bool ok() const { return server_ != nullptr && server_->ok(); }
  const ContentVersion& v1() const { return v1_; }
  const ContentVersion& v2() const { return v2_; }
  const std::string& root() const { return root_.path(); }
  // Where a test installs: <work>/install, the local metafile <work>/state/metafile.json, staged
  // pieces in <work>/pending.
  const std::string& WorkPath() const { return work_.path(); }
  std::string InstallPath() const { return work_.path() + "/install"; }
  std::string MetaFilePath() const { return work_.path() + "/state/metafile.json"; }
  std::string PendingPath() const { return work_.path() + "/pending"; }
  std::string PublishedTree(const ContentVersion& version) const { return root() + "/" + version.id + "/tree"; }
  std::string PublishedMetaFile(const ContentVersion& version) const {
    return root() + "/" + version.id + "/metafile.json";
  }
  basetest::PieceServer& server() { return *server_; }
  // The address of a published file through a server mode ("plain", "fail500once", ...).
  std::string Url(const std::string& path, const std::string& mode = "plain") const;

  // Points the alias at a version.
  void Publish(const ContentVersion& version);

  // The repository's configuration as JSON: alias and catalog through the server, the local
  // storage in InstallPath, the metafile in MetaFilePath; the catalog's remote is an "http" tree
  // (mode given) or, with deltas, "httpPiece" pieces and deltas. extra is merged in (JSON members
  // without braces, may be empty).
  std::string Config(const std::string& mode = "plain", bool pieces = false, const std::string& extra = "") const;
  // kAppConfigJson as a dictionary.
  void* AppConfig() const { return appConfig_.get(); }

  // Deltas were made (xdelta3 present).
  int32_t DeltaCount() const { return deltaCount_; }
  // Pieces of v2 that differ from v1 at the same index.
  std::vector<int32_t> ChangedPieces() const;

 private:
  void WritePieces(const ContentVersion& version);
  void WriteDeltas();
  void WriteCatalog(const ContentVersion& version, const std::string& remote);

  RepoFloor floor_;
  TestTempDir root_;
  TestTempDir work_;
  ContentVersion v1_;
  ContentVersion v2_;
  std::unique_ptr<basetest::PieceServer> server_;
  enginetest::Json appConfig_{kAppConfigJson};
  int32_t deltaCount_ = 0;
};

// A repository configured for one test: application configuration, configuration, the main event
// queue, log lines kept. Released at the end of the scope.
class RepoUnderTest {
 public:
  RepoUnderTest(void* appConfig, const std::string& configJson);
  ~RepoUnderTest();
  RepoUnderTest(const RepoUnderTest&) = delete;
  RepoUnderTest& operator=(const RepoUnderTest&) = delete;
  void* get() const { return repo_; }
  const std::vector<std::string>& lines() const { return lines_; }
  int Lines(const std::string& piece) const;
  // The state and action flags and the last log lines, for failure messages.
  std::string Describe() const;
  // Requests the action (with active), then runs Repository_Process and the main queue until the
  // phase's state bit has come and gone; false after timeoutMs.
  bool Run(uint32_t action, int timeoutMs = 60000);
  // Runs Repository_Process and the main queue until done() holds; false after timeoutMs.
  template <typename Done>
  bool RunUntil(Done done, int timeoutMs = 60000);
  // One pass of the owner's loop: Repository_Process, the main queue, then a wait of at most 2 ms
  // that ends as soon as the repository or a completion wakes the thread.
  bool Step();

 private:
  void* repo_ = nullptr;
  std::vector<std::string> lines_;
};

template <typename Done>
bool RepoUnderTest::RunUntil(Done done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    Step();
    if (done()) return true;
  }
  return false;
}

}  // namespace repotest
