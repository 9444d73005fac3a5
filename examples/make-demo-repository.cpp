// Makes the demo product's content repository at build time: the content tree copied as the file
// back end reads it, a metafile over it, and the demo skin with the repository's place filled in.
//
//   make-demo-repository <content folder> <skin source folder> <repository out> <skin out> <default install>
//
// The skin's text files may hold "@DEMO_REPOSITORY@", "@DEMO_METAFILE_DIGEST@" and
// "@DEMO_DEFAULT_INSTALL@"; the metafile is proven by its digest, so the demo needs no signing key.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "core/base64.h"
#include "core/hash.h"
#include "core/str.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kPieceLength = 16384;
constexpr const char* kPieceAlgorithm = "SHA1";
constexpr const char* kMetaFileId = "tarnwell-demo-1";
// The file back end's attribute bit for an executable file.
constexpr int32_t kAttributeExecutable = 0x04;

struct ContentFile {
  std::string name;
  std::string data;
  int32_t attributes = 0;
  int64_t padding = 0;
};

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string JsonText(const std::string& text) {
  std::string quoted = "\"";
  String_AppendJsonEscaped(&quoted, text.data(), static_cast<int32_t>(text.size()), false);
  return quoted + "\"";
}

std::string Digest(const char* algorithm, const std::string& bytes) {
  const HashInterfaceStruct* hash = nullptr;
  if (!Hash_InterfaceFromName(algorithm, &hash) || hash == nullptr) return {};
  char digest[HASH_MAXSIZE];
  Hash_QuickDigest(hash, bytes.data(), static_cast<int32_t>(bytes.size()), digest, sizeof digest);
  return std::string(digest, static_cast<size_t>(hash->DigestSize));
}

std::string Base64(const std::string& bytes) {
  std::string text(bytes.size() * 2 + 8, '\0');
  int32_t written = 0;
  Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                &written);
  text.resize(static_cast<size_t>(written));
  return text;
}

std::string HexDigest(const char* algorithm, const std::string& bytes) {
  const HashInterfaceStruct* hash = nullptr;
  if (!Hash_InterfaceFromName(algorithm, &hash) || hash == nullptr) return {};
  char text[2 * HASH_MAXSIZE + 2] = "";
  Hash_QuickString(hash, bytes.data(), static_cast<int32_t>(bytes.size()), text, sizeof text);
  return text;
}

// Every regular file of the tree, by name, so the same tree always gives the same metafile.
std::vector<ContentFile> ReadTree(const fs::path& root) {
  std::vector<ContentFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ContentFile file;
    file.name = fs::relative(entry.path(), root).generic_string();
    file.data = ReadBytes(entry.path());
    struct stat status = {};
    if (stat(entry.path().c_str(), &status) == 0 && (status.st_mode & S_IXUSR) != 0)
      file.attributes = kAttributeExecutable;
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const ContentFile& a, const ContentFile& b) { return a.name < b.name; });
  return files;
}

// The metafile: the files in order as one stream, the last one padded to a whole piece, and the
// digest of every piece with its padding.
std::string MetaFileText(std::vector<ContentFile>* files) {
  int64_t total = 0;
  for (const ContentFile& file : *files) total += static_cast<int64_t>(file.data.size());
  if (!files->empty() && total % kPieceLength != 0) files->back().padding = kPieceLength - total % kPieceLength;
  std::string stream;
  std::string entries;
  for (const ContentFile& file : *files) {
    if (!entries.empty()) entries += ",";
    entries += "{\"name\":" + JsonText(file.name) + ",\"size\":" + std::to_string(file.data.size());
    if (file.padding > 0) entries += ",\"pad\":" + std::to_string(file.padding);
    if (file.attributes != 0) entries += ",\"attr\":" + std::to_string(file.attributes);
    entries += "}";
    stream += file.data;
    stream.append(static_cast<size_t>(file.padding), '\0');
  }
  std::string digests;
  for (size_t offset = 0; offset < stream.size(); offset += kPieceLength) {
    if (!digests.empty()) digests += ",";
    digests += "\"" + Base64(Digest(kPieceAlgorithm, stream.substr(offset, kPieceLength))) + "\"";
  }
  return "{\"id\":" + JsonText(kMetaFileId) + ",\"files\":[" + entries + "],\"pieces\":{\"size\":" +
         std::to_string(kPieceLength) + ",\"algorithm\":" + JsonText(kPieceAlgorithm) +
         ",\"hashPadding\":\"true\",\"digests\":[" + digests + "]}}";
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
    if (!WriteBytes(out / fs::relative(entry.path(), source), bytes)) return false;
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

  std::vector<ContentFile> files = ReadTree(content);
  if (files.empty()) {
    fprintf(stderr, "make-demo-repository: no files under %s\n", content.c_str());
    return 1;
  }
  std::string metafile = MetaFileText(&files);
  if (!MetaFileLoads(metafile)) return 1;

  // The tree is what the file back end copies from; it is made afresh so no stale file stays.
  fs::remove_all(repository);
  for (const ContentFile& file : files) {
    fs::path target = repository / "tree" / file.name;
    if (!WriteBytes(target, file.data)) return 1;
    if ((file.attributes & kAttributeExecutable) != 0) fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  }
  if (!WriteBytes(repository / "metafile.json", metafile)) return 1;

  std::vector<std::pair<std::string, std::string>> fills = {
      {"@DEMO_REPOSITORY@", repository.string()},
      {"@DEMO_METAFILE_DIGEST@", HexDigest("SHA256", metafile)},
      {"@DEMO_DEFAULT_INSTALL@", defaultInstall.string()},
  };
  if (!CopySkin(skinSource, skinOut, fills)) return 1;
  printf("demo repository: %zu files in %s, skin in %s\n", files.size(), repository.c_str(), skinOut.c_str());
  return 0;
}
