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

#include "bench/nginx-fixture.h"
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

using benchnginx::RunProgram;

// nginx serving a large and a small file.
class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-webrequest-bench-XXXXXX", 64, "  tcp_nopush on;\n", "") {
    std::vector<char> block(1 << 20);
    for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
    {
      std::ofstream large(server_.www() + "/large.bin", std::ios::binary);
      for (int64_t written = 0; written < kLargeSize; written += static_cast<int64_t>(block.size())) {
        large.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      std::ofstream small(server_.www() + "/small.bin", std::ios::binary);
      small.write(block.data(), kSmallSize);
    }
    server_.Start();
    Debug_Init(nullptr, "bench", 0);
    Thread_Init();
    Meter_Init();
    AsyncFile_Init();
    WebGet_Init();
    WebGet_WhitelistAdd("127.0.0.1");
  }
  std::string Url(const char* name) const { return server_.Url(name); }
  std::string Output() const { return server_.folder() + "/download.bin"; }
  const std::string& folder() const { return server_.folder(); }

 private:
  benchnginx::Server server_;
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
