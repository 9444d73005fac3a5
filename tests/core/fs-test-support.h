// Helpers of the file-system tests: captured log lines, a child process that runs as an
// unprivileged user, reading or writing whole files, and environment variables set for a scope.
#pragma once

#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/core.h"

namespace fstest {

inline std::vector<std::string>* g_lines = nullptr;

inline void CaptureLine(const char* text, int32_t length) {
  if (g_lines != nullptr) g_lines->emplace_back(text, static_cast<size_t>(length));
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : savedFlags_(Debug_Flags()) {
    g_lines = &lines_;
    Debug_LogOverride(CaptureLine);
    Debug_SetFlags(savedFlags_ | kDebugFlagExternalPrint);
  }
  ~LogCapture() {
    Debug_SetFlags(savedFlags_);
    Debug_LogOverride(nullptr);
    g_lines = nullptr;
  }
  int Count(const std::string& piece) const {
    int count = 0;
    for (const std::string& line : lines_) count += line.find(piece) != std::string::npos ? 1 : 0;
    return count;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  uint32_t savedFlags_;
  std::vector<std::string> lines_;
};

// Runs body in a forked child as user and group 65534 (nobody) when this process is root, as the
// current user otherwise; returns the child's exit code (body's result), 250+ when it could not run.
inline int RunUnprivileged(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      _exit(250);
    }
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 251;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 252;
}

// Runs body in a forked child with the same user; returns its exit code.
inline int RunInChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 251;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 252;
}

inline void WriteWhole(const std::string& path, const std::string& content) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << content;
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Sets an environment variable (null: removes it) for the life of the object, then puts the old
// value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    hadValue_ = old != nullptr;
    if (hadValue_) oldValue_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (hadValue_) {
      setenv(name_.c_str(), oldValue_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string oldValue_;
  bool hadValue_ = false;
};

inline std::string Pattern(size_t size) {
  std::string text(size, 0);
  for (size_t index = 0; index < size; ++index) text[index] = static_cast<char>((index * 131 + index / 4096) & 0xFF);
  return text;
}

}  // namespace fstest
