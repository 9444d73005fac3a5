// The shared generator of published content repositories: metafiles, piece files and deltas (see
// repository-generator.h).
#include "tests/support/repository-generator.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/base64.h"
#include "core/hash.h"
#include "core/str.h"
#include "tests/core/vcdiff-test-support.h"

extern char** environ;

namespace repogen {

namespace {

constexpr const char* kXdelta = "/usr/bin/xdelta3";

std::string Base64(const std::string& bytes) {
  std::string text(bytes.size() * 2 + 8, '\0');
  int32_t written = 0;
  Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                &written);
  text.resize(static_cast<size_t>(written));
  return text;
}

std::string JsonText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs a program with its output thrown away; true when it exited 0.
bool RunQuietly(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the source of a delta for piece index of next lies in previous: the old piece that held
// the same byte of the same file, and the next one too when that byte has moved in the stream.
struct SourceRange {
  int32_t first = 0;
  int32_t count = 1;
};
SourceRange SourcePieces(const ContentDocument& previous, const ContentDocument& next, int32_t index) {
  auto found = previous.fileStarts.find(next.pieceFiles[static_cast<size_t>(index)]);
  int64_t newOffset = static_cast<int64_t>(index) * next.pieceLength;
  if (found == previous.fileStarts.end()) return {index, 1};
  int64_t oldOffset = found->second + next.pieceFileOffsets[static_cast<size_t>(index)];
  auto first = static_cast<int32_t>(oldOffset / previous.pieceLength);
  if (first >= previous.pieceCount) return {index, 1};
  if (oldOffset == newOffset || first + 1 >= previous.pieceCount) return {first, 1};
  return {first, 2};
}

}  // namespace

std::string Digest(const std::string& algorithm, const std::string& bytes) {
  const HashInterfaceStruct* hashInterface = nullptr;
  if (!Hash_InterfaceFromName(algorithm.c_str(), &hashInterface) || hashInterface == nullptr) return std::string();
  char digest[HASH_MAXSIZE];
  Hash_QuickDigest(hashInterface, bytes.data(), static_cast<int32_t>(bytes.size()), digest, sizeof digest);
  return std::string(digest, static_cast<size_t>(hashInterface->DigestSize));
}

std::string HexDigest(const std::string& algorithm, const std::string& bytes) {
  const HashInterfaceStruct* hashInterface = nullptr;
  if (!Hash_InterfaceFromName(algorithm.c_str(), &hashInterface) || hashInterface == nullptr) return std::string();
  char text[2 * HASH_MAXSIZE + 2] = "";
  Hash_QuickString(hashInterface, bytes.data(), static_cast<int32_t>(bytes.size()), text, sizeof text);
  return text;
}

void PadToPieces(std::vector<ContentFile>* files, int32_t pieceLength) {
  for (ContentFile& file : *files) {
    int64_t size = static_cast<int64_t>(file.data.size());
    file.padding = (pieceLength - size % pieceLength) % pieceLength;
  }
}

ContentDocument BuildContent(std::vector<ContentFile> files, int32_t pieceLength, bool hashPadding,
                             const std::string& algorithm, const std::string& id) {
  ContentDocument document;
  document.pieceLength = pieceLength;
  int64_t total = 0;
  for (const ContentFile& file : files) total += static_cast<int64_t>(file.data.size()) + file.padding;
  if (!files.empty() && total % pieceLength != 0) files.back().padding += pieceLength - total % pieceLength;
  std::string entries;
  for (const ContentFile& file : files) {
    if (!entries.empty()) entries += ",";
    entries += "{\"name\":" + JsonText(file.name) + ",\"size\":" + std::to_string(file.data.size());
    if (file.padding > 0) entries += ",\"pad\":" + std::to_string(file.padding);
    if (file.attributes != 0) entries += ",\"attr\":" + std::to_string(file.attributes);
    if (file.mtime != 0) {
      char number[64];
      String_Print(number, sizeof number, "%.6f", file.mtime);
      entries += ",\"mtime\":" + std::string(number);
    }
    if (!file.link.empty()) entries += ",\"link\":" + JsonText(file.link);
    entries += "}";
    int64_t start = static_cast<int64_t>(document.stream.size());
    document.fileStarts.emplace(file.name, start);
    int64_t length = static_cast<int64_t>(file.data.size()) + file.padding;
    // The pieces whose first byte lies in this file.
    for (int64_t piece = (start + pieceLength - 1) / pieceLength; piece * pieceLength < start + length; piece++) {
      document.pieceFiles.push_back(file.name);
      document.pieceFileOffsets.push_back(piece * pieceLength - start);
    }
    document.stream += file.data;
    document.padding.insert(document.padding.end(), file.data.size(), false);
    document.stream.append(static_cast<size_t>(file.padding), '\0');
    document.padding.insert(document.padding.end(), static_cast<size_t>(file.padding), true);
  }
  document.pieceCount = static_cast<int32_t>(document.stream.size() / pieceLength);
  document.pieceFiles.resize(static_cast<size_t>(document.pieceCount));
  document.pieceFileOffsets.resize(static_cast<size_t>(document.pieceCount));
  std::string digests;
  for (int32_t i = 0; i < document.pieceCount; i++) {
    if (i > 0) digests += ",";
    digests += "\"" + Base64(Digest(algorithm, PieceBytes(document, i, hashPadding))) + "\"";
  }
  document.text = "{\"id\":" + JsonText(id) + ",\"files\":[" + entries + "],\"pieces\":{\"size\":" +
                  std::to_string(pieceLength) + ",\"algorithm\":" + JsonText(algorithm) +
                  ",\"hashPadding\":" + (hashPadding ? "\"true\"" : "\"false\"") + ",\"digests\":[" + digests +
                  "]}}";
  return document;
}

std::string PieceBytes(const ContentDocument& document, int32_t index, bool padded) {
  size_t start = static_cast<size_t>(index) * document.pieceLength;
  std::string bytes;
  for (size_t k = start; k < start + document.pieceLength && k < document.stream.size(); k++) {
    if (padded || !document.padding[k]) bytes.push_back(document.stream[k]);
  }
  return bytes;
}

std::vector<int32_t> ChangedPieces(const ContentDocument& previous, const ContentDocument& next) {
  std::vector<int32_t> changed;
  for (int32_t index = 0; index < next.pieceCount; index++) {
    if (index >= previous.pieceCount || PieceBytes(previous, index, true) != PieceBytes(next, index, true)) {
      changed.push_back(index);
    }
  }
  return changed;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool WritePieces(const ContentDocument& document, const std::string& folder) {
  for (int32_t index = 0; index < document.pieceCount; index++) {
    std::string piece = PieceBytes(document, index, true);
    if (!WriteFile(folder + "/" + HexDigest("SHA1", piece) + ".tarnpiece", piece)) return false;
  }
  return true;
}

int32_t WriteDeltas(const ContentDocument& previous, const std::string& previousId, const ContentDocument& next,
                    const std::string& folder, const std::string& scratch) {
  if (access(kXdelta, X_OK) != 0) return 0;
  std::filesystem::create_directories(scratch);
  // The smallest source window xdelta3 takes (512 KiB) unless the source is larger: its default
  // (64 MiB) costs a fifth of a second of allocation per run.
  std::string sourceWindow = std::to_string(std::max(524288, 2 * previous.pieceLength));
  int32_t written = 0;
  for (int32_t index : ChangedPieces(previous, next)) {
    SourceRange source = SourcePieces(previous, next, index);
    if (source.first >= previous.pieceCount) continue;
    std::string target = PieceBytes(next, index, true);
    // The decoder's source is the old pieces as the local content reads them back: without padding.
    std::string sourceBytes;
    for (int32_t piece = source.first; piece < source.first + source.count; piece++)
      sourceBytes += PieceBytes(previous, piece, false);
    WriteFile(scratch + "/source", sourceBytes);
    WriteFile(scratch + "/target", target);
    if (!RunQuietly({kXdelta, "-e", "-f", "-A", "-S", "none", "-B", sourceWindow, "-s", scratch + "/source",
                     scratch + "/target", scratch + "/delta"})) {
      continue;
    }
    VCDiffTestFile file;
    std::string error;
    // The program's decoder reads source addresses from the start of the old piece; a window whose
    // source segment xdelta3 began further in is re-based onto the whole old piece.
    VCDiffTestReframeOptions options;
    options.rebaseSource = true;
    if (!VCDiffTest_Reframe(ReadFile(scratch + "/delta"), options, &file, &error) || file.windows.size() != 1) {
      continue;
    }
    std::string header = {'\x6e', '\x2b', '\x3b', '\x61', '\x00', '\x05'};
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((source.first >> shift) & 0xff);
    header += static_cast<char>(source.count);
    if (!WriteFile(folder + "/" + previousId + "/" + HexDigest("SHA1", target) + ".tarndelta",
                   header + file.windows[0].delta)) {
      continue;
    }
    written++;
  }
  return written;
}

}  // namespace repogen
