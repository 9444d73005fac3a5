// What the request pool's shape costs for small files, against curl in the same run: 1,000 files
// of 64 KiB fetched one after another from nginx on loopback into files (a partial file renamed
// into place), curl with one config of the 1,000 URLs and outputs.
//   HandOff_PollThread: a bare libcurl multi handle driven as the pool drives it, and nothing more:
//     the main thread starts each transfer at once and the poll thread, parked while nothing is
//     under way, then selects on its sockets, hands each pass over to the main thread and waits
//     for it; the main thread performs. No request object, cache, task or notification: the floor
//     of that hand-off on this machine.
//   HandOff_OneThread: the same transfers driven by one thread that polls and performs, as curl is.
//   Pool_Requests: the pool itself, one WebRequest per file written to its output file.
// The gap between the first two is what the poll thread's hand-over costs per file; the gap between
// the first and the third is what the request layer adds on top of it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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

constexpr int64_t kFileSize = 64 * 1024;
constexpr int kFileCount = 1000;

using benchnginx::RunProgram;

class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-handoff-bench-XXXXXX", 64, "  tcp_nopush on;\n", "") {
    std::vector<char> block(kFileSize + kFileCount);
    for (size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>(index % 251);
    std::filesystem::create_directories(server_.www());
    std::filesystem::create_directories(OursFolder());
    std::filesystem::create_directories(PeerFolder());
    for (int index = 0; index < kFileCount; ++index) {
      std::ofstream(server_.www() + "/" + Name(index), std::ios::binary)
          .write(block.data() + index, static_cast<std::streamsize>(kFileSize));
    }
    server_.Start();
    std::ofstream config(Config());
    for (int index = 0; index < kFileCount; ++index) {
      config << "url = \"" << Url(index) << "\"\noutput = \"" << PeerFolder() << "/" << Name(index) << "\"\n";
    }
    curl_global_init(CURL_GLOBAL_ALL);
    benchnginx::StartWebClient();
  }
  static std::string Name(int index) { return "f" + std::to_string(index) + ".bin"; }
  std::string Url(int index) const { return server_.Url(Name(index)); }
  std::string OursFolder() const { return server_.folder() + "/ours"; }
  std::string PeerFolder() const { return server_.folder() + "/peer"; }
  std::string Config() const { return server_.folder() + "/curl.conf"; }

 private:
  benchnginx::Server server_;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void EmptyFolder(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
}

// One file being written: created at the first bytes under its partial name.
struct Output {
  std::string path;
  std::string partial;
  int descriptor = -1;
  int64_t written = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* output = static_cast<Output*>(user);
  if (output->descriptor < 0) output->descriptor = open(output->partial.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (output->descriptor < 0) return 0;
  ssize_t moved = write(output->descriptor, data, size * count);
  if (moved > 0) output->written += moved;
  return moved < 0 ? 0 : static_cast<size_t>(moved);
}

bool Place(Output* output) {
  if (output->descriptor < 0) return false;
  close(output->descriptor);
  return output->written == kFileSize && rename(output->partial.c_str(), output->path.c_str()) == 0;
}

// A libcurl multi handle with the pool's hand-off: the poll thread waits on the sockets, then posts
// a pass to the main thread and waits until the main thread has performed it.
class HandOff {
 public:
  explicit HandOff(bool pollThread) : multi_(curl_multi_init()) {
    if (!pollThread) return;
    socketpair(AF_UNIX, SOCK_STREAM, 0, wake_);
    poller_ = std::thread([this] { Poll(); });
  }
  ~HandOff() {
    if (poller_.joinable()) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
      }
      Wake();
      handedOver_.notify_all();
      poller_.join();
      close(wake_[0]);
      close(wake_[1]);
    }
    curl_multi_cleanup(multi_);
  }

  // Fetches one URL into its output; true when libcurl reported success.
  bool Fetch(CURL* easy) {
    bool done = false;
    CURLcode result = CURLE_OK;
    auto perform = [&] {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        result = message->data.result;
        curl_multi_remove_handle(multi_, easy);
        done = true;
      }
      return running;
    };
    if (!poller_.joinable()) {
      curl_multi_add_handle(multi_, easy);
      while (!done) {
        perform();
        if (!done) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
      return result == CURLE_OK;
    }
    // The pass that adds the transfer starts it at once; the parked poll thread then watches it.
    {
      std::lock_guard<std::mutex> hold(mutex_);
      curl_multi_add_handle(multi_, easy);
      perform();
      watching_ = !done;
    }
    handedOver_.notify_all();
    while (!done) {
      {
        std::unique_lock<std::mutex> wait(passMutex_);
        passPosted_.wait(wait, [this] { return pass_; });
        pass_ = false;
      }
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (perform() > 0 && !done) perform();
        watching_ = !done;
        processed_ = true;
      }
      handedOver_.notify_all();
    }
    return result == CURLE_OK;
  }

 private:
  void Wake() {
    char byte = 1;
    (void)!write(wake_[0], &byte, 1);
  }

  // With no transfer under way there is nothing to watch: the poll thread waits parked until the
  // main thread has started one.
  void Poll() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
      handedOver_.wait(hold, [this] { return stop_ || (watching_ && processed_); });
      if (stop_) break;
      long timeout = -1;
      curl_multi_timeout(multi_, &timeout);
      if (timeout != 0) {
        fd_set reads, writes, errors;
        FD_ZERO(&reads);
        FD_ZERO(&writes);
        FD_ZERO(&errors);
        int highest = -1;
        curl_multi_fdset(multi_, &reads, &writes, &errors, &highest);
        FD_SET(wake_[1], &reads);
        highest = std::max(highest, wake_[1]);
        long wait = timeout < 0 ? 1000 : timeout;
        timeval limit{wait / 1000, (wait % 1000) * 1000};
        hold.unlock();
        select(highest + 1, &reads, &writes, &errors, &limit);
        hold.lock();
        if (FD_ISSET(wake_[1], &reads)) {
          char bytes[20];
          (void)!read(wake_[1], bytes, sizeof(bytes));
        }
        if (stop_) break;
      }
      processed_ = false;
      {
        std::lock_guard<std::mutex> post(passMutex_);
        pass_ = true;
      }
      passPosted_.notify_one();
    }
  }

  CURLM* multi_;
  int wake_[2] = {-1, -1};
  std::thread poller_;
  std::mutex mutex_;
  std::condition_variable handedOver_;
  bool processed_ = true;
  bool watching_ = false;
  bool stop_ = false;
  // The main thread's queue, reduced to the one event it is posted.
  std::mutex passMutex_;
  std::condition_variable passPosted_;
  bool pass_ = false;
};

void HandOffRound(benchmark::State& state, bool pollThread) {
  Fixture& fixture = Shared();
  EmptyFolder(fixture.OursFolder());
  HandOff handOff(pollThread);
  CURL* easy = curl_easy_init();
  for (int index = 0; index < kFileCount; ++index) {
    Output output;
    output.path = fixture.OursFolder() + "/" + Fixture::Name(index);
    output.partial = output.path + ".partial";
    std::string url = fixture.Url(index);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &output);
    if (!handOff.Fetch(easy) || !Place(&output)) {
      state.SkipWithError("download failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
}

void PoolRound(benchmark::State& state) {
  Fixture& fixture = Shared();
  EmptyFolder(fixture.OursFolder());
  for (int index = 0; index < kFileCount; ++index) {
    void* request = nullptr;
    WebRequest_Create(&request);
    std::string url = fixture.Url(index);
    std::string path = fixture.OursFolder() + "/" + Fixture::Name(index);
    WebRequest_SetUrl(request, url.c_str());
    WebRequest_SetOutputFileName(request, path.c_str());
    bool done = false;
    WebRequest_SetDoneCallback(request, [](void*, void* user) { *static_cast<bool*>(user) = true; }, &done);
    WebPool_RequestAdd(request);
    while (!done) {
      EventQueue_Flush(nullptr);
      if (!done) Thread_Wait(100);
    }
    bool ok = WebRequest_IsOk(request);
    WebRequest_Release(&request);
    if (!ok || std::filesystem::file_size(path) != static_cast<uintmax_t>(kFileSize)) {
      state.SkipWithError("download failed");
      break;
    }
  }
}

void Side(benchmark::State& state, const std::function<void()>& ours) {
  Fixture& fixture = Shared();
  auto curl = [&] {
    EmptyFolder(fixture.PeerFolder());
    if (RunProgram({"curl", "-s", "--config", fixture.Config()}) != 0) state.SkipWithError("curl failed");
  };
  benchtransfer::RunInterleaved(state, kFileCount, kFileSize, ours, curl);
}

void BM_HandOff_PollThread(benchmark::State& state) {
  Side(state, [&] { HandOffRound(state, true); });
}
void BM_HandOff_OneThread(benchmark::State& state) {
  Side(state, [&] { HandOffRound(state, false); });
}
void BM_Pool_Requests(benchmark::State& state) {
  Side(state, [&] { PoolRound(state); });
}

void SideBySide(benchmark::internal::Benchmark* row) {
  row->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
}
BENCHMARK(BM_HandOff_PollThread)->Apply(SideBySide);
BENCHMARK(BM_HandOff_OneThread)->Apply(SideBySide);
BENCHMARK(BM_Pool_Requests)->Apply(SideBySide);

}  // namespace

BENCHMARK_MAIN();
