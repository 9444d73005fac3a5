// Downloads into files through the page's HTTP request object (one object, its own multi handle,
// started and waited for as a page does) against `curl -o` of the same URLs into the same kind of
// files, both served by nginx on loopback in the same run, rounds alternating: 64 KiB files (50
// per round), 4 MiB files (8 per round) and 64 MiB files (2 per round). "vs_peer" is our rate as a
// share of curl's; the CPU time per transfer and per MiB of both is beside it. The object's move of
// a finished download flushes the file to disk before the file is stamped and the page told (the
// core's move writes through), which curl never does: the "_synced" rows let curl's round end with
// `sync` of its files, like for like.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/nginx-fixture.h"
#include "bench/transfer-measure.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/httprequest.h"
#include "web/proxy-resolver.h"
#include "web/webget.h"

namespace {

struct Case {
  const char* name;
  int64_t size;
  int count;
};
constexpr Case kCases[] = {
    {"medium.bin", 64 * 1024, 50}, {"big.bin", 4 * 1024 * 1024, 8}, {"huge.bin", 64 * 1024 * 1024, 2}};

using benchnginx::RunProgram;

// Completions seen by the benchmark's observer, with the last error.
int g_completions = 0;
int32_t g_lastError = 0;
int32_t g_lastCode = 0;

bool CountComplete(void*, const char*, const char*, const char*, void* info) {
  g_completions++;
  Dictionary_GetInt32ByKey(info, "errorCode", &g_lastError);
  Dictionary_GetInt32ByKey(info, "httpCode", &g_lastCode);
  return true;
}

class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-httprequest-bench-XXXXXX", 64, "  tcp_nopush on;\n", "") {
    std::vector<char> block(4 << 20);
    for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
    for (const Case& c : kCases) {
      std::ofstream file(server_.www() + "/" + c.name, std::ios::binary);
      for (int64_t written = 0; written < c.size; written += static_cast<int64_t>(block.size())) {
        file.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), c.size - written)));
      }
    }
    std::filesystem::create_directories(server_.folder() + "/ours");
    std::filesystem::create_directories(server_.folder() + "/curl");
    server_.Start();
    Debug_Init(nullptr, "bench", 0);
    Thread_Init();
    Meter_Init();
    AsyncFile_Init();
    EventQueue_Init();
    NotificationCenter_Init();
    NotificationCenter_AddObserver("HttpRequest", "Complete", nullptr, CountComplete);
    WebGet_Init();
    WebGet_WhitelistAdd("127.0.0.1");
    ProxyResolver_SetFixedList("direct://");
  }
  std::string Url(const char* name) const { return server_.Url(name); }
  std::string Output(const char* side, int index) const {
    return server_.folder() + "/" + side + "/file-" + std::to_string(index) + ".bin";
  }
  const std::string& folder() const { return server_.folder(); }

 private:
  benchnginx::Server server_;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_Downloads(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  Fixture& fixture = Shared();
  std::string url = fixture.Url(c.name);
  std::string configPath = fixture.folder() + "/curl-" + c.name + ".conf";
  {
    std::ofstream config(configPath);
    for (int index = 0; index < c.count; ++index) {
      config << "url = \"" << url << "\"\noutput = \"" << fixture.Output("curl", index) << "\"\n";
    }
  }
  void* request = nullptr;
  HttpRequest_Create(&request);
  // Every round fetches the whole files again, as curl does.
  HttpRequest_SetUseCache(request, false);
  auto ours = [&] {
    for (int index = 0; index < c.count; ++index) {
      int before = g_completions;
      HttpRequest_SetUrl(request, url.c_str());
      HttpRequest_SetFileName(request, fixture.Output("ours", index).c_str());
      HttpRequest_Start(request);
      HttpRequest_WaitForRequest(request);
      NotificationCenter_Process();
      std::error_code ignored;
      if (g_completions != before + 1 || g_lastError != 0 || g_lastCode != 200 ||
          std::filesystem::file_size(fixture.Output("ours", index), ignored) != static_cast<uintmax_t>(c.size)) {
        state.SkipWithError("download failed");
      }
    }
  };
  std::vector<std::string> syncCommand = {"sync"};
  for (int index = 0; index < c.count; ++index) syncCommand.push_back(fixture.Output("curl", index));
  bool peerSyncs = state.range(1) != 0;
  auto curl = [&] {
    if (RunProgram({"curl", "-s", "--config", configPath}) != 0) state.SkipWithError("curl failed");
    if (peerSyncs && RunProgram(syncCommand) != 0) state.SkipWithError("sync failed");
  };
  benchtransfer::RunInterleaved(state, c.count, c.size, ours, curl);
  HttpRequest_Release(&request);
}

void SideBySide(benchmark::internal::Benchmark* row) {
  row->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
}
BENCHMARK(BM_Downloads)->Name("BM_Downloads_64KiB")->Args({0, 0})->Apply(SideBySide);
BENCHMARK(BM_Downloads)->Name("BM_Downloads_4MiB")->Args({1, 0})->Apply(SideBySide);
BENCHMARK(BM_Downloads)->Name("BM_Downloads_64MiB")->Args({2, 0})->Apply(SideBySide);
BENCHMARK(BM_Downloads)->Name("BM_Downloads_64KiB_synced")->Args({0, 1})->Apply(SideBySide);
BENCHMARK(BM_Downloads)->Name("BM_Downloads_4MiB_synced")->Args({1, 1})->Apply(SideBySide);
BENCHMARK(BM_Downloads)->Name("BM_Downloads_64MiB_synced")->Args({2, 1})->Apply(SideBySide);

}  // namespace

BENCHMARK_MAIN();
