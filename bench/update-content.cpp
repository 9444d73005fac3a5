// Makes the content of the update benchmark with the repository tests' generator: two versions of
// a sized tree published as the HTTP-piece remote serves them, for bench/update_bench.sh.
//
//   update-content <out folder> <total bytes> <file count> <piece length> [rewrite|edits]
//
// The shapes of version 2: "rewrite" (the default) rewrites one file in fifty with new bytes of the
// same length; "edits" makes 2 % of the bytes new through about 150 larger edits (overwrites,
// inserts, deletes, appends) and 200 small ones spread over the tree, so that every piece changes.
//
// Writes <out>/v1/tree, <out>/v2/tree (the files), <out>/v1/metafile.json, <out>/v2/metafile.json,
// <out>/pieces/<digest>.tarnpiece (both versions) and <out>/pieces/bench-v1/<digest>.tarndelta
// (the changed v2 pieces against v1), then prints "pieces <n> changed <n> deltas <n>".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "tests/base/repo-fixture.h"
#include "tests/support/repository-generator.h"

namespace {

constexpr uint32_t kSeed = 20261216;
// One file in fifty rewritten: 2 % of the bytes, spread over the tree.
constexpr int32_t kChangeEvery = 50;
constexpr int32_t kLargeEdits = 150;
constexpr int32_t kSmallEdits = 200;

// The tree and the metafile of a version, then its pieces; the files' own copies go once written.
void Publish(repotest::ContentVersion* version, const std::string& out) {
  repotest::WriteTree(*version, out + "/" + version->id.substr(6) + "/tree");
  webtest::WriteFileBytes(out + "/" + version->id.substr(6) + "/metafile.json", version->document.text);
  repogen::WritePieces(version->document, out + "/pieces");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: update-content <out folder> <total bytes> <file count> <piece length> [rewrite|edits]\n");
    return 2;
  }
  std::string shape = argc == 6 ? argv[5] : "rewrite";
  if (shape != "rewrite" && shape != "edits") return 2;
  std::string out = argv[1];
  int64_t totalBytes = std::atoll(argv[2]);
  auto fileCount = static_cast<int32_t>(std::atoi(argv[3]));
  auto pieceLength = static_cast<int32_t>(std::atoi(argv[4]));
  if (totalBytes <= 0 || fileCount <= 0 || pieceLength <= 0) return 2;

  repotest::ContentVersion v1 = repotest::MakeVersion(
      "bench-v1", repotest::GenerateSizedTree(kSeed, totalBytes, fileCount), pieceLength, false);
  Publish(&v1, out);
  std::vector<basetest::ContentFile> next =
      shape == "edits" ? repotest::EditSizedTree(v1.files, kSeed, kLargeEdits, kSmallEdits, totalBytes / 50)
                       : repotest::ChangeSizedTree(v1.files, kSeed, kChangeEvery);
  v1.files.clear();
  repotest::ContentVersion v2 = repotest::MakeVersion("bench-v2", std::move(next), pieceLength, false);
  Publish(&v2, out);
  v2.files.clear();
  size_t changed = repogen::ChangedPieces(v1.document, v2.document).size();
  int32_t deltas = repogen::WriteDeltas(v1.document, v1.id, v2.document, out + "/pieces", out + "/delta-scratch");
  printf("pieces %d changed %zu deltas %d\n", v2.document.pieceCount, changed, deltas);
  return 0;
}
