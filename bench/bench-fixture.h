// The loop of the benchmarks that time one operation of a fixture built once per binary, and the
// quiet run of a peer tool that a benchmark measures against or prepares its input with.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

namespace benchfixture {

// Runs the operation once per iteration; a failed run ends the benchmark with an error, so a
// broken set-up never passes for a fast one.
template <typename Fixture>
void RunOperation(benchmark::State& state, Fixture& fixture, bool (Fixture::*operation)()) {
  for (auto _ : state) {
    bool result = (fixture.*operation)();
    benchmark::DoNotOptimize(result);
    if (!result) state.SkipWithError("operation failed");
  }
}

// Starts the program named first (looked up on PATH) without waiting for it; its standard output,
// and its standard error unless keepErrors, go to /dev/null. The child, or -1 when it did not start.
// posix_spawn rather than fork: the child shares the parent's memory until it runs the program,
// so a parent holding many bodies pays no page-table copy inside the peer's measured round.
inline pid_t StartQuietly(const std::vector<std::string>& arguments, bool keepErrors = false) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!keepErrors) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = -1;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// StartQuietly, then waits for the program: its exit status, or -1 when it did not start or did
// not exit normally.
inline int RunQuietly(const std::vector<std::string>& arguments, bool keepErrors = false) {
  pid_t child = StartQuietly(arguments, keepErrors);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program to its end with its standard output and error kept in *output: its exit status,
// or -1 when it did not start or did not exit normally.
inline int RunCapturing(const std::vector<std::string>& arguments, std::string* output) {
  output->clear();
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
  posix_spawn_file_actions_adddup2(&actions, channel[1], 2);
  pid_t child = -1;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(channel[1]);
  char chunk[4096];
  ssize_t count = 0;
  while ((count = read(channel[0], chunk, sizeof chunk)) != 0) {
    if (count > 0) output->append(chunk, static_cast<size_t>(count));
    if (count < 0 && errno != EINTR) break;
  }
  close(channel[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace benchfixture
