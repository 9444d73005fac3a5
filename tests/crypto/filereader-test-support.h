// Helpers of the program-file and package reader tests: files as bytes, programs run with their
// output captured (no shell), log lines collected, and a signed-data verifier double that checks
// the digest the readers hand over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/hash.h"
#include "crypto/codesignature.h"
#include "tests/core/test-support.h"

namespace readertest {

inline void WriteBytes(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs a program (no shell) and gives its standard output; the exit status in *status.
inline std::string RunCapture(const std::vector<std::string>& arguments, int* status) {
  return TestRunProgramOutput(arguments, status);
}

// Collects the log lines written while it lives (the readers log on the calling thread): the core
// is restarted with its log going to the capture, and restarted plainly afterwards.
class LogLines {
 public:
  LogLines() {
    Current() = this;
    Debug_Remove();
    Debug_LogOverride(Capture);
    Debug_Init(directory_.File("capture.log").c_str(), "test", kDebugFlagExternalPrint);
  }
  ~LogLines() {
    Debug_Remove();
    Debug_LogOverride(nullptr);
    Current() = nullptr;
    TestCore_Init();
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  int Count(const std::string& piece) const {
    int count = 0;
    for (const std::string& line : lines_) count += line.find(piece) != std::string::npos ? 1 : 0;
    return count;
  }
  std::string All() const {
    std::string all;
    for (const std::string& line : lines_) all += line;
    return all;
  }

 private:
  static LogLines*& Current() {
    static LogLines* current = nullptr;
    return current;
  }
  static void Capture(const char* text, int32_t length) {
    if (Current() != nullptr) Current()->lines_.emplace_back(text, static_cast<size_t>(length));
  }
  TestTempDir directory_;
  std::vector<std::string> lines_;
};

// The digest of what a reader feeds through its hash callback.
inline std::string DigestThrough(CodeSignatureHashFunction hashContent, void* user,
                                 const HashInterfaceStruct* algorithm, bool* fed) {
  void* hash = nullptr;
  Hash_Create(&hash);
  Hash_SetInterface(hash, algorithm);
  *fed = hashContent(user, hash);
  std::string digest(static_cast<size_t>(algorithm->DigestSize), '\0');
  Hash_GetDigest(hash, digest.data(), static_cast<int32_t>(digest.size()));
  Hash_Release(&hash);
  return digest;
}

// A UDIF disk image: the bytes, then the 512-byte "koly" trailer naming the code-signature area by
// its offset (at 0x128) and length field (at 0x130, of which only the low 32 bits count).
inline std::string DiskImage(const std::string& bytes, uint64_t areaOffset, uint64_t areaLengthField) {
  std::string trailer(512, '\0');
  trailer.replace(0, 4, "koly");
  auto putBig64 = [&](size_t at, uint64_t value) {
    for (int index = 0; index < 8; index++) trailer[at + index] = static_cast<char>(value >> (56 - 8 * index));
  };
  putBig64(0x128, areaOffset);
  putBig64(0x130, areaLengthField);
  return bytes + trailer;
}

// Installs a verifier table for the life of the object; the functions are the test's own.
class ScopedVerifier {
 public:
  explicit ScopedVerifier(const CodeSignatureVerifier* verifier) { CodeSignature_SetVerifier(verifier); }
  ~ScopedVerifier() { CodeSignature_SetVerifier(nullptr); }
  ScopedVerifier(const ScopedVerifier&) = delete;
  ScopedVerifier& operator=(const ScopedVerifier&) = delete;
};

}  // namespace readertest
