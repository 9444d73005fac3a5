// Helpers of the cipher tests: hexadecimal text, the published test-vector files (NIST CAVP
// response files and the RFC vector files in the same KEY = value layout), and running the
// openssl command for an independent ciphertext.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ciphertest {

typedef std::vector<uint8_t> Bytes;

// Where Debian's python3-cryptography-vectors puts the published vectors.
inline const std::filesystem::path kVectorRoot = "/usr/lib/python3/dist-packages/cryptography_vectors";

inline Bytes FromHex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex text: " + text);
  Bytes bytes(text.size() / 2);
  for (size_t index = 0; index < bytes.size(); index++) {
    bytes[index] = static_cast<uint8_t>(std::stoul(text.substr(index * 2, 2), nullptr, 16));
  }
  return bytes;
}

inline std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

inline Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bytes that differ from position to position and from one call to the next seed.
inline Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

// One test case of a vector file: its fields by upper-cased name, the section it stands in
// ("ENCRYPT", "DECRYPT" or empty), whether it is marked FAIL, and where it starts.
struct VectorRecord {
  std::string section;
  std::map<std::string, std::string> fields;
  bool fail = false;
  int line = 0;

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  Bytes Get(const std::string& name) const {
    auto found = fields.find(name);
    if (found == fields.end()) throw std::out_of_range("no field " + name);
    return FromHex(found->second);
  }
  std::string Text(const std::string& name) const { return fields.at(name); }
};

inline std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

inline std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Every record of a file; a record begins at its COUNT line.
inline std::vector<VectorRecord> ReadVectorFile(const std::filesystem::path& path) {
  std::ifstream input(path);
  if (!input) throw std::runtime_error("cannot read " + path.string());
  std::vector<VectorRecord> records;
  std::string section;
  std::string line;
  int number = 0;
  while (std::getline(input, line)) {
    number++;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Bare section names; parameter headers such as [Keylen = 128] repeat what the records say.
      if (line.find('=') == std::string::npos) section = Upper(line.substr(1, line.size() - 2));
      continue;
    }
    if (line == "FAIL") {
      if (!records.empty()) records.back().fail = true;
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = Upper(Trim(line.substr(0, equals)));
    std::string value = Trim(line.substr(equals + 1));
    if (name == "COUNT") {
      records.emplace_back();
      records.back().section = section;
      records.back().line = number;
    }
    if (!records.empty()) records.back().fields[name] = value;
  }
  return records;
}

// The files of a folder whose names pass the filter, sorted, so failures name a stable order.
template <typename Filter>
std::vector<std::filesystem::path> VectorFiles(const std::filesystem::path& folder, Filter filter) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file() && filter(entry.path().filename().string())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream output(path, std::ios::binary | std::ios::trunc);
  output.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// Runs openssl with the arguments (no shell), its output to a file; the exit status.
inline int RunOpenssl(const std::vector<std::string>& arguments, const std::string& errorPath) {
  std::vector<std::string> all = {"openssl"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  int spawned = posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ciphertest
