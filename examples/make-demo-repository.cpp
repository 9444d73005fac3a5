// Makes the demo product's content repository at build time, as an HTTP-piece server publishes it:
// two content versions (version 2 is the content folder, version 1 is made from it by the edits
// below), their metafiles, every piece of both, and the deltas that turn version 1's pieces into
// version 2's; and the demo skin with the metafiles' digests filled in.
//
//   make-demo-repository <content folder> <skin source folder> <repository out> <skin out> <default install>
//
// The repository folder, served as it is (the demo serves it with nginx):
//   v1/metafile.json, v2/metafile.json    ids "tarnwell-demo-1" and "tarnwell-demo-2"
//   pieces/<SHA1>.tarnpiece               every piece of both versions
//   pieces/tarnwell-demo-1/<SHA1>.tarndelta  version 2's changed pieces against version 1's
// The skin's text files may hold "@DEMO_METAFILE_DIGEST_1@", "@DEMO_METAFILE_DIGEST_2@" and
// "@DEMO_DEFAULT_INSTALL@"; each metafile is proven by its digest, so the demo needs no signing key.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "tests/support/repository-generator.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kPieceLength = 16384;
constexpr const char* kPieceAlgorithm = "SHA1";
constexpr const char* kVersionIds[] = {"tarnwell-demo-1", "tarnwell-demo-2"};
// The file back end's attribute bit for an executable file.
constexpr int32_t kAttributeExecutable = 0x04;

// Version 1 as it differed from the content folder: a file version 2 added, one it removed, a
// greeting of its own and a few wrong entries in the table that version 2 put right.
constexpr const char* kAddedInVersion2 = "share/tarnwell-demo/whatsnew.txt";
constexpr const char* kRemovedInVersion2 = "share/tarnwell-demo/retired.txt";
constexpr const char* kRetiredText = "Version 1 kept this note; version 2 removed it.\n";
constexpr const char* kGreeting = "share/tarnwell-demo/greeting.txt";
constexpr const char* kGreetingVersion1 =
    "Hello from version 1 of the Tarnwell demo product. Every byte of this file came through the repository.\n";
constexpr const char* kTable = "share/tarnwell-demo/data/numbers.csv";
// Where in the table version 1's wrong digits were: inside its second piece.
constexpr size_t kWrongDigitsAt = kPieceLength + 512;
constexpr size_t kWrongDigitsLength = 48;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every regular file of the tree, by name, so the same tree always gives the same metafile.
std::vector<repogen::ContentFile> ReadTree(const fs::path& root) {
  std::vector<repogen::ContentFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    repogen::ContentFile file =
        repogen::FileEntry(fs::relative(entry.path(), root).generic_string(), ReadBytes(entry.path()));
    struct stat status = {};
    if (stat(entry.path().c_str(), &status) == 0 && (status.st_mode & S_IXUSR) != 0)
      file.attributes = kAttributeExecutable;
    files.push_back(std::move(file));
  }
  return files;
}

void SortByName(std::vector<repogen::ContentFile>* files) {
  std::sort(files->begin(), files->end(),
            [](const repogen::ContentFile& a, const repogen::ContentFile& b) { return a.name < b.name; });
}

std::vector<repogen::ContentFile> Version1Of(std::vector<repogen::ContentFile> files) {
  std::erase_if(files, [](const repogen::ContentFile& file) { return file.name == kAddedInVersion2; });
  files.push_back(repogen::FileEntry(kRemovedInVersion2, kRetiredText));
  for (repogen::ContentFile& file : files) {
    if (file.name == kGreeting) file.data = kGreetingVersion1;
    if (file.name != kTable) continue;
    size_t end = std::min(file.data.size(), kWrongDigitsAt + kWrongDigitsLength);
    for (size_t at = kWrongDigitsAt; at < end; at++) {
      char& c = file.data[at];
      if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 1) % 10);
    }
  }
  SortByName(&files);
  return files;
}

// The repository's own reader must take the document, or the demo would fail only at run time.
bool MetaFileLoads(const std::string& text) {
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  bool loaded = MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended);
  if (!loaded) fprintf(stderr, "make-demo-repository: the metafile does not load (%d/%d)\n", code, extended);
  MetaFile_Release(&metafile);
  return loaded;
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

bool CopySkin(const fs::path& source, const fs::path& out, const std::vector<std::pair<std::string, std::string>>& fills) {
  fs::remove_all(out);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = ReadBytes(entry.path());
    for (const auto& [from, to] : fills) ReplaceAll(&bytes, from, to);
    if (!repogen::WriteFile((out / fs::relative(entry.path(), source)).string(), bytes)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s <content> <skin source> <repository out> <skin out> <default install>\n", argv[0]);
    return 2;
  }
  const fs::path content = argv[1];
  const fs::path skinSource = argv[2];
  const fs::path repository = fs::absolute(argv[3]);
  const fs::path skinOut = argv[4];
  const fs::path defaultInstall = fs::absolute(argv[5]);

  std::vector<repogen::ContentFile> version2 = ReadTree(content);
  if (version2.empty()) {
    fprintf(stderr, "make-demo-repository: no files under %s\n", content.c_str());
    return 1;
  }
  SortByName(&version2);
  std::vector<repogen::ContentFile> version1 = Version1Of(version2);

  // Made afresh, so no piece or delta of an earlier content stays published.
  fs::remove_all(repository);
  const std::string pieces = (repository / "pieces").string();
  std::vector<repogen::ContentDocument> documents;
  std::vector<std::pair<std::string, std::string>> fills;
  for (size_t version = 0; version < 2; version++) {
    std::vector<repogen::ContentFile> files = version == 0 ? version1 : version2;
    // Every file starts on a piece boundary, so a change stays inside the file's own pieces.
    repogen::PadToPieces(&files, kPieceLength);
    repogen::ContentDocument document =
        repogen::BuildContent(files, kPieceLength, true, kPieceAlgorithm, kVersionIds[version]);
    if (!MetaFileLoads(document.text)) return 1;
    std::string metafile = (repository / ("v" + std::to_string(version + 1)) / "metafile.json").string();
    if (!repogen::WriteFile(metafile, document.text) || !repogen::WritePieces(document, pieces)) return 1;
    fills.emplace_back("@DEMO_METAFILE_DIGEST_" + std::to_string(version + 1) + "@",
                       repogen::HexDigest("SHA256", document.text));
    documents.push_back(std::move(document));
  }
  int32_t deltas = repogen::WriteDeltas(documents[0], kVersionIds[0], documents[1], pieces,
                                        (repository.parent_path() / "demo-repository-scratch").string());
  fs::remove_all(repository.parent_path() / "demo-repository-scratch");
  size_t changed = repogen::ChangedPieces(documents[0], documents[1]).size();
  if (deltas == 0) {
    fprintf(stderr, "make-demo-repository: no delta was made (is xdelta3 installed?)\n");
    return 1;
  }

  fills.emplace_back("@DEMO_DEFAULT_INSTALL@", defaultInstall.string());
  if (!CopySkin(skinSource, skinOut, fills)) return 1;
  printf("demo repository: version 1 (%d pieces), version 2 (%d pieces, %zu changed, %d deltas) in %s; skin in %s\n",
         documents[0].pieceCount, documents[1].pieceCount, changed, deltas, repository.c_str(), skinOut.c_str());
  return 0;
}
