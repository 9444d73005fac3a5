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

#include "bench/nginx-fixture.h"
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

using benchnginx::RunProgram;

// nginx serving kCount files of kSize bytes.
class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-webpool-bench-XXXXXX", 1024, "", " backlog=1024") {
    std::vector<char> block(kSize);
    for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
    for (int index = 0; index < kCount; ++index) {
      std::ofstream file(server_.www() + "/f" + std::to_string(index) + ".bin", std::ios::binary);
      file.write(block.data(), kSize);
    }
    server_.Start();
    Debug_Init(nullptr, "bench", 0);
    Thread_Init();
    EventQueue_Init();
    Meter_Init();
    AsyncFile_Init();
    WebGet_Init();
    WebGet_WhitelistAdd("127.0.0.1");
    WebPool_SetMaxHostConnectionCount(kParallel);
  }
  std::string Url(int index) const { return server_.Url("f" + std::to_string(index) + ".bin"); }
  const std::string& folder() const { return server_.folder(); }

 private:
  benchnginx::Server server_;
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
