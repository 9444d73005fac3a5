// Web request transfers against curl in the same run, both served by nginx on loopback: a 1 GiB
// download into a file, and 1,000 small sequential requests on one kept-alive connection. The
// counters give bytes or requests per second; compare the WebRequest rows with the curl rows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"
#include "core/thread.h"
#include "web/webget.h"
#include "web/webrequest.h"

namespace {

constexpr int64_t kLargeSize = 1LL << 30;
constexpr int kSmallCount = 1000;
constexpr int kSmallSize = 512;

pid_t StartProgram(const std::vector<std::string>& arguments) {
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

int RunProgram(const std::vector<std::string>& arguments) {
  pid_t child = StartProgram(arguments);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FreePort() {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

bool PortOpen(int port) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return open;
}

// nginx with its own configuration in a private folder, serving the files of that folder's "www";
// it ends with the process (and after 900 s at most).
class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/tarnwell-webrequest-bench-XXXXXX";
    folder_ = mkdtemp(pattern);
    std::filesystem::create_directories(folder_ + "/www");
    std::vector<char> block(1 << 20);
    for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
    {
      std::ofstream large(folder_ + "/www/large.bin", std::ios::binary);
      for (int64_t written = 0; written < kLargeSize; written += static_cast<int64_t>(block.size())) {
        large.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      std::ofstream small(folder_ + "/www/small.bin", std::ios::binary);
      small.write(block.data(), kSmallSize);
    }
    port_ = FreePort();
    std::ofstream config(folder_ + "/nginx.conf");
    config << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << folder_ << "/nginx.pid;\n"
           << "error_log " << folder_ << "/error.log;\nevents { worker_connections 64; }\n"
           << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
           << "  client_body_temp_path " << folder_ << "/body;\n  proxy_temp_path " << folder_ << "/proxy;\n"
           << "  fastcgi_temp_path " << folder_ << "/fastcgi;\n  uwsgi_temp_path " << folder_ << "/uwsgi;\n"
           << "  scgi_temp_path " << folder_ << "/scgi;\n"
           << "  server { listen 127.0.0.1:" << port_ << "; root " << folder_ << "/www; }\n}\n";
    config.close();
    nginx_ = StartProgram({"timeout", "900", "/usr/sbin/nginx", "-p", folder_, "-c", folder_ + "/nginx.conf"});
    for (int attempt = 0; attempt < 500 && !PortOpen(port_); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Debug_Init(nullptr, "bench", 0);
    Thread_Init();
    Meter_Init();
    AsyncFile_Init();
    WebGet_Init();
    WebGet_WhitelistAdd("127.0.0.1");
  }
  ~Fixture() {
    if (nginx_ > 0) {
      kill(nginx_, SIGTERM);
      waitpid(nginx_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string Url(const char* name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  std::string Output() const { return folder_ + "/download.bin"; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  int port_ = 0;
  pid_t nginx_ = -1;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_LargeDownload_WebRequest(benchmark::State& state) {
  Fixture& fixture = Shared();
  for (auto _ : state) {
    void* request = nullptr;
    WebRequest_Create(&request);
    WebRequest_SetUrl(request, fixture.Url("large.bin").c_str());
    WebRequest_SetOutputFileName(request, fixture.Output().c_str());
    bool ok = WebRequest_Perform(request);
    int64_t size = 0;
    WebRequest_GetBodySize(request, &size);
    WebRequest_Release(&request);
    if (!ok || size != kLargeSize) state.SkipWithError("download failed");
    state.PauseTiming();
    std::filesystem::remove(fixture.Output());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kLargeSize);
}

void BM_LargeDownload_Curl(benchmark::State& state) {
  Fixture& fixture = Shared();
  for (auto _ : state) {
    if (RunProgram({"curl", "-s", "-o", fixture.Output(), fixture.Url("large.bin")}) != 0) {
      state.SkipWithError("curl failed");
    }
    state.PauseTiming();
    std::filesystem::remove(fixture.Output());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kLargeSize);
}

void BM_SmallRequests_WebRequest(benchmark::State& state) {
  Fixture& fixture = Shared();
  std::string url = fixture.Url("small.bin");
  for (auto _ : state) {
    for (int index = 0; index < kSmallCount; ++index) {
      void* request = nullptr;
      WebRequest_Create(&request);
      WebRequest_SetUrl(request, url.c_str());
      if (!WebRequest_Perform(request)) state.SkipWithError("request failed");
      WebRequest_Release(&request);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
}

void BM_SmallRequests_Curl(benchmark::State& state) {
  Fixture& fixture = Shared();
  // One curl run with the same 1,000 URLs: it keeps one connection for all of them.
  std::string configPath = fixture.folder() + "/curl-small.conf";
  {
    std::ofstream config(configPath);
    for (int index = 0; index < kSmallCount; ++index) {
      config << "url = \"" << fixture.Url("small.bin") << "\"\noutput = \"/dev/null\"\n";
    }
  }
  for (auto _ : state) {
    if (RunProgram({"curl", "-s", "--config", configPath}) != 0) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
}

BENCHMARK(BM_LargeDownload_WebRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LargeDownload_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SmallRequests_WebRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SmallRequests_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
