// The request pool against curl in the same run, both served by nginx on loopback: 256 downloads
// of 64 KiB, the pool running them together with 64 connections to the host, curl with
// "--parallel --parallel-max 64" over the same URLs. Compare the items-per-second counters of the
// two rows; the pool's row also reports its rate as a share of curl's ("vs_curl").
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
#include "core/eventqueue.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"
#include "core/thread.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace {

constexpr int kCount = 256;
constexpr int kSize = 65536;
constexpr int kParallel = 64;

double g_curlRate = 0;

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

// nginx with its own configuration in a private folder serving kCount files of kSize bytes; it
// ends with the process (and after 900 s at most).
class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/tarnwell-webpool-bench-XXXXXX";
    folder_ = mkdtemp(pattern);
    std::filesystem::create_directories(folder_ + "/www");
    std::vector<char> block(kSize);
    for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
    for (int index = 0; index < kCount; ++index) {
      std::ofstream file(folder_ + "/www/f" + std::to_string(index) + ".bin", std::ios::binary);
      file.write(block.data(), kSize);
    }
    port_ = FreePort();
    std::ofstream config(folder_ + "/nginx.conf");
    config << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << folder_ << "/nginx.pid;\n"
           << "error_log " << folder_ << "/error.log;\nevents { worker_connections 1024; }\n"
           << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
           << "  client_body_temp_path " << folder_ << "/body;\n  proxy_temp_path " << folder_ << "/proxy;\n"
           << "  fastcgi_temp_path " << folder_ << "/fastcgi;\n  uwsgi_temp_path " << folder_ << "/uwsgi;\n"
           << "  scgi_temp_path " << folder_ << "/scgi;\n"
           << "  server { listen 127.0.0.1:" << port_ << " backlog=1024; root " << folder_ << "/www; }\n}\n";
    config.close();
    nginx_ = StartProgram({"timeout", "900", "/usr/sbin/nginx", "-p", folder_, "-c", folder_ + "/nginx.conf"});
    for (int attempt = 0; attempt < 500 && !PortOpen(port_); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Debug_Init(nullptr, "bench", 0);
    Thread_Init();
    EventQueue_Init();
    Meter_Init();
    AsyncFile_Init();
    WebGet_Init();
    WebGet_WhitelistAdd("127.0.0.1");
    WebPool_SetMaxHostConnectionCount(kParallel);
  }
  ~Fixture() {
    if (nginx_ > 0) {
      kill(nginx_, SIGTERM);
      waitpid(nginx_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string Url(int index) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/f" + std::to_string(index) + ".bin";
  }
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

struct Batch {
  int done = 0;
  int failed = 0;
};

void CountDone(void* request, void* user) {
  auto* batch = static_cast<Batch*>(user);
  batch->done++;
  int64_t size = 0;
  WebRequest_GetBodySize(request, &size);
  if (!WebRequest_IsOk(request) || size != kSize) batch->failed++;
}

void BM_ParallelDownloads_Curl(benchmark::State& state) {
  Fixture& fixture = Shared();
  std::string configPath = fixture.folder() + "/curl.conf";
  {
    std::ofstream config(configPath);
    for (int index = 0; index < kCount; ++index) {
      config << "url = \"" << fixture.Url(index) << "\"\noutput = \"/dev/null\"\n";
    }
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (RunProgram({"curl", "-s", "--parallel", "--parallel-max", std::to_string(kParallel), "--config",
                    configPath}) != 0) {
      state.SkipWithError("curl failed");
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_curlRate = static_cast<double>(state.iterations()) * kCount / seconds;
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * kCount * static_cast<int64_t>(kSize));
}

void BM_ParallelDownloads_WebPool(benchmark::State& state) {
  Fixture& fixture = Shared();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Batch batch;
    std::vector<void*> requests(kCount);
    for (int index = 0; index < kCount; ++index) {
      WebRequest_Create(&requests[index]);
      WebRequest_SetUrl(requests[index], fixture.Url(index).c_str());
      WebRequest_SetDoneCallback(requests[index], CountDone, &batch);
      WebPool_RequestAdd(requests[index]);
    }
    while (batch.done < kCount) {
      EventQueue_Flush(nullptr);
      if (batch.done < kCount) Thread_Wait(100);
    }
    for (void*& request : requests) WebRequest_Release(&request);
    if (batch.failed != 0) state.SkipWithError("downloads failed");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(state.iterations()) * kCount / seconds;
  if (g_curlRate > 0) state.counters["vs_curl"] = rate / g_curlRate;
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * kCount * static_cast<int64_t>(kSize));
}

BENCHMARK(BM_ParallelDownloads_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ParallelDownloads_WebPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
