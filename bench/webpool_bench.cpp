// The request pool against curl in the same run, both served by nginx on loopback: downloads of
// 64 KiB (256 per round) and of 4 MiB (64 per round), the pool running them together with 64
// connections to the host into memory, curl with "--parallel --parallel-max 64" over the same URLs
// into /dev/null. Rounds of the two alternate; each row reports the pool's rate as a share of
// curl's ("vs_peer") and the CPU time per transfer and per MiB of both (the pool's is the whole
// process: main, poll and file threads).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/nginx-fixture.h"
#include "bench/transfer-measure.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"
#include "core/thread.h"
#include "web/webget.h"
#include "web/webrequest.h"
#include "web/webrequestpool.h"

namespace {

constexpr int kParallel = 64;

struct Case {
  int64_t size;
  int count;
};
constexpr Case kCases[] = {{64 * 1024, 256}, {4 * 1024 * 1024, 64}};

using benchnginx::RunProgram;

std::string FileName(int64_t size, int index) {
  return "f" + std::to_string(size) + "-" + std::to_string(index) + ".bin";
}

// nginx serving the files of every case.
class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-webpool-bench-XXXXXX", 1024, "", " backlog=1024") {
    for (const Case& c : kCases) {
      std::vector<char> block(static_cast<size_t>(c.size));
      for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
      for (int index = 0; index < c.count; ++index) {
        std::ofstream file(server_.www() + "/" + FileName(c.size, index), std::ios::binary);
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    server_.Start();
    benchnginx::StartWebClient();
    WebPool_SetMaxHostConnectionCount(kParallel);
  }
  std::string Url(int64_t size, int index) const { return server_.Url(FileName(size, index)); }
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
  int64_t size = 0;
};

void CountDone(void* request, void* user) {
  auto* batch = static_cast<Batch*>(user);
  batch->done++;
  int64_t size = 0;
  WebRequest_GetBodySize(request, &size);
  if (!WebRequest_IsOk(request) || size != batch->size) batch->failed++;
}

void BM_ParallelDownloads(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  Fixture& fixture = Shared();
  std::string configPath = fixture.folder() + "/curl-" + std::to_string(c.size) + ".conf";
  {
    std::ofstream config(configPath);
    for (int index = 0; index < c.count; ++index) {
      config << "url = \"" << fixture.Url(c.size, index) << "\"\noutput = \"/dev/null\"\n";
    }
  }
  std::vector<std::string> urls;
  for (int index = 0; index < c.count; ++index) urls.push_back(fixture.Url(c.size, index));
  auto pool = [&] {
    Batch batch;
    batch.size = c.size;
    std::vector<void*> requests(urls.size());
    for (size_t index = 0; index < urls.size(); ++index) {
      WebRequest_Create(&requests[index]);
      WebRequest_SetUrl(requests[index], urls[index].c_str());
      WebRequest_SetDoneCallback(requests[index], CountDone, &batch);
      WebPool_RequestAdd(requests[index]);
    }
    while (batch.done < c.count) {
      EventQueue_Flush(nullptr);
      if (batch.done < c.count) Thread_Wait(100);
    }
    for (void*& request : requests) WebRequest_Release(&request);
    if (batch.failed != 0) state.SkipWithError("downloads failed");
  };
  auto curl = [&] {
    if (RunProgram({"curl", "-s", "--parallel", "--parallel-max", std::to_string(kParallel), "--config",
                    configPath}) != 0) {
      state.SkipWithError("curl failed");
    }
  };
  benchtransfer::RunInterleaved(state, c.count, c.size, pool, curl);
}

BENCHMARK(BM_ParallelDownloads)
    ->Name("BM_ParallelDownloads_64KiB")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
BENCHMARK(BM_ParallelDownloads)
    ->Name("BM_ParallelDownloads_4MiB")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
