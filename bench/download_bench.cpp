// The Download task against curl in the same run, both served by nginx-light on loopback and both
// writing real files: one 1 GiB file, and 1,000 files of 64 KiB one after another (curl: one
// process with a config of the 1,000 URLs and outputs, reusing its connection). The task runs as
// the engine runs it: created, typed, started, driven by the service pump until it completes.
// "vs_peer" is the task's rate as a share of curl's; output files are removed before every round.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/nginx-fixture.h"
#include "bench/transfer-measure.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/linux/asyncfile.h"
#include "core/linux/ioworker.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workflowapp.h"
#include "web/proxy-resolver.h"
#include "web/webget.h"
#include "web/webrequestpool.h"
#include "workflow/download.h"

namespace {

constexpr int64_t kLargeSize = int64_t{1} << 30;
constexpr int64_t kSmallSize = 64 * 1024;
constexpr int kSmallCount = 1000;

using benchnginx::RunProgram;

class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-download-bench-XXXXXX", 64, "  tcp_nopush on;\n", "") {
    std::vector<char> block(4 << 20);
    for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
    {
      std::ofstream large(server_.www() + "/large.bin", std::ios::binary);
      for (int64_t written = 0; written < kLargeSize; written += static_cast<int64_t>(block.size()))
        large.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::filesystem::create_directories(server_.www() + "/small");
    std::filesystem::create_directories(OursFolder());
    std::filesystem::create_directories(PeerFolder());
    for (int index = 0; index < kSmallCount; ++index) {
      std::ofstream(server_.www() + "/small/f" + std::to_string(index) + ".bin", std::ios::binary)
          .write(block.data() + index, static_cast<std::streamsize>(kSmallSize));
    }
    server_.Start();
    // The URLs name the port, which is chosen when the server starts.
    std::ofstream config(SmallConfig());
    for (int index = 0; index < kSmallCount; ++index) {
      std::string name = "f" + std::to_string(index) + ".bin";
      config << "url = \"" << server_.Url("small/" + name) << "\"\noutput = \"" << PeerFolder() << "/" << name
             << "\"\n";
    }
    Debug_Init(nullptr, "bench", 0);
    Thread_Init();
    EventQueue_Init();
    Meter_Init();
    AsyncFile_Init();
    IOWorker_Init();
    NotificationCenter_Init();
    Interop_Init();
    WebGet_Init();
    WebGet_WhitelistAdd("127.0.0.1");
    ProxyResolver_SetFixedList("direct://");
    WorkflowApp_InitMinimal("bench");
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::string OursFolder() const { return server_.folder() + "/ours"; }
  std::string PeerFolder() const { return server_.folder() + "/peer"; }
  std::string SmallConfig() const { return server_.folder() + "/curl-small.conf"; }

 private:
  benchnginx::Server server_;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

bool Quiet(void*, const char*, ...) { return true; }

void EmptyFolder(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
}

// One Download task from start to completion, pumped as the host's service pump would.
bool RunDownload(const std::string& url, const std::string& outputPath) {
  void* task = nullptr;
  Task_Create(&task);
  Task_SetName(task, "download");
  Task_SetLogCallback(task, nullptr, Quiet);
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  Dictionary_SetStringByKey(arguments, "url", url.c_str());
  Dictionary_SetStringByKey(arguments, "outputPath", outputPath.c_str());
  Task_SetInterface(task, &Download_INTERFACE);
  Task_Start(task);
  while (!Task_IsCompleted(task)) {
    EventQueue_Flush(nullptr);
    WorkflowApp_Process();
    if (!Task_IsCompleted(task)) Thread_Wait(1);
  }
  bool ok = Task_GetErrorCount(task) == 0;
  Task_Release(&task);
  EventQueue_Flush(nullptr);
  WorkflowApp_Process();
  return ok;
}

void BM_DownloadTask_1GiB_vs_Curl(benchmark::State& state) {
  Fixture& fixture = Shared();
  std::string ours = fixture.OursFolder() + "/large.bin";
  std::string peer = fixture.PeerFolder() + "/large.bin";
  auto task = [&] {
    std::filesystem::remove(ours);
    if (!RunDownload(fixture.Url("large.bin"), ours) || std::filesystem::file_size(ours) != kLargeSize)
      state.SkipWithError("download failed");
  };
  auto curl = [&] {
    std::filesystem::remove(peer);
    if (RunProgram({"curl", "-s", "-o", peer, fixture.Url("large.bin")}) != 0) state.SkipWithError("curl failed");
  };
  benchtransfer::RunInterleaved(state, 1, kLargeSize, task, curl);
}
BENCHMARK(BM_DownloadTask_1GiB_vs_Curl)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_DownloadTask_1000x64KiB_vs_Curl(benchmark::State& state) {
  Fixture& fixture = Shared();
  auto task = [&] {
    EmptyFolder(fixture.OursFolder());
    for (int index = 0; index < kSmallCount; ++index) {
      std::string name = "f" + std::to_string(index) + ".bin";
      if (!RunDownload(fixture.Url("small/" + name), fixture.OursFolder() + "/" + name)) {
        state.SkipWithError("download failed");
        return;
      }
    }
  };
  auto curl = [&] {
    EmptyFolder(fixture.PeerFolder());
    if (RunProgram({"curl", "-s", "--config", fixture.SmallConfig()}) != 0) state.SkipWithError("curl failed");
  };
  benchtransfer::RunInterleaved(state, kSmallCount, kSmallSize, task, curl);
}
BENCHMARK(BM_DownloadTask_1000x64KiB_vs_Curl)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
