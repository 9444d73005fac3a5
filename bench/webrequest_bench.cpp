// Web request transfers through the single-request runner (WebRequest_Perform) against curl in the
// same run, both served by nginx on loopback: 1,000 small sequential requests on one kept-alive
// connection, sequential downloads of 64 KiB (200 per round) and 4 MiB (16 per round) into memory
// (curl into /dev/null), rounds of the two alternating; and a 1 GiB download into a file. The
// side-by-side rows report our rate as a share of curl's ("vs_peer") and the CPU time per transfer
// and per MiB of both.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/nginx-fixture.h"
#include "bench/transfer-measure.h"
#include "core/core.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"
#include "core/thread.h"
#include "web/webget.h"
#include "web/webrequest.h"

namespace {

constexpr int64_t kLargeSize = 1LL << 30;

struct Case {
  const char* name;
  int64_t size;
  int count;
};
constexpr Case kCases[] = {{"small.bin", 512, 1000}, {"medium.bin", 64 * 1024, 200}, {"big.bin", 4 * 1024 * 1024, 16}};

using benchnginx::RunProgram;

// nginx serving the large file and one file per case.
class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-webrequest-bench-XXXXXX", 64, "  tcp_nopush on;\n", "") {
    std::vector<char> block(4 << 20);
    for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
    {
      std::ofstream large(server_.www() + "/large.bin", std::ios::binary);
      for (int64_t written = 0; written < kLargeSize; written += static_cast<int64_t>(block.size())) {
        large.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      for (const Case& c : kCases) {
        std::ofstream file(server_.www() + "/" + c.name, std::ios::binary);
        file.write(block.data(), static_cast<std::streamsize>(c.size));
      }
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

// One request object per transfer, as every client of the runner makes them; curl gets the same
// URLs in one run, so it keeps one connection for all of them, as the runner's share does.
void BM_SequentialRequests(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  Fixture& fixture = Shared();
  std::string url = fixture.Url(c.name);
  std::string configPath = fixture.folder() + "/curl-" + c.name + ".conf";
  {
    std::ofstream config(configPath);
    for (int index = 0; index < c.count; ++index) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  auto ours = [&] {
    for (int index = 0; index < c.count; ++index) {
      void* request = nullptr;
      WebRequest_Create(&request);
      WebRequest_SetUrl(request, url.c_str());
      int64_t size = 0;
      if (!WebRequest_Perform(request) || !WebRequest_GetBodySize(request, &size) || size != c.size) {
        state.SkipWithError("request failed");
      }
      WebRequest_Release(&request);
    }
  };
  auto curl = [&] {
    if (RunProgram({"curl", "-s", "--config", configPath}) != 0) state.SkipWithError("curl failed");
  };
  benchtransfer::RunInterleaved(state, c.count, c.size, ours, curl);
}

// Rounds alternate with curl's; the row's time is ours.
void SideBySide(benchmark::internal::Benchmark* row) {
  row->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
}
BENCHMARK(BM_SequentialRequests)->Name("BM_SmallRequests")->Arg(0)->Apply(SideBySide);
BENCHMARK(BM_SequentialRequests)->Name("BM_Sequential_64KiB")->Arg(1)->Apply(SideBySide);
BENCHMARK(BM_SequentialRequests)->Name("BM_Sequential_4MiB")->Arg(2)->Apply(SideBySide);
BENCHMARK(BM_LargeDownload_WebRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LargeDownload_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
