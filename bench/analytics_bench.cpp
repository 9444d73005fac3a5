// The analytics client beside libcurl and nlohmann::json in the same run: 10,000 events queued and
// flushed in batches of 100 to an end point on loopback (nginx answering every post with 204).
// The peer builds the same events as JSON objects and posts the same batches with one kept-alive
// easy handle. Both rows count events per second; ours also reports its time divided by the
// peer's ("vs_peer", lower is faster).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench-runtime.h"
#include "bench/nginx-fixture.h"
#include "core/dictionary.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"
#include "web/analytics.h"
#include "web/webget.h"

namespace {

constexpr int kEvents = 10000;
constexpr int kBatch = 100;
constexpr char kKey[] = "bench-api-key";
// The machine id is a SHA-1 in hexadecimal: the peer's stand-in has its length.
constexpr char kPeerMachine[] = "3f786850e387550fdab836ed7e6dc881de23001b";

// nginx taking posts at /collect with 204; the web floor and the analytics client.
class Fixture {
 public:
  Fixture()
      : server_("/tmp/tarnwell-analytics-bench-XXXXXX", 64, "", "", "    location = /collect { return 204; }\n") {
    server_.Start();
    Meter_Init();
    AsyncFile_Init();
    WebGet_Init();
    WebGet_WhitelistAdd("127.0.0.1");
    curl_global_init(CURL_GLOBAL_ALL);
    Analytics_Init();
    std::string yaml = "analytics:\n  key: " + std::string(kKey) + "\n  endPoint: \"" + EndPoint() +
                       "\"\n  maxEvents: " + std::to_string(kEvents) + "\n  maxSendEvents: " +
                       std::to_string(kBatch) + "\n  sendInterval: 3600\n";
    Analytics_LoadConfigFromString(yaml.c_str());
  }
  ~Fixture() {
    Analytics_SetEnabled(false);
    Analytics_Remove();
    WebGet_Remove();
    AsyncFile_Remove();
    Meter_Remove();
  }
  std::string EndPoint() const { return server_.Url("collect"); }

 private:
  benchnginx::Server server_;
};

// Made on first use; removed before the runtime under it.
std::unique_ptr<Fixture> g_fixture;

Fixture& Shared() {
  if (!g_fixture) g_fixture = std::make_unique<Fixture>();
  return *g_fixture;
}

double g_peerSeconds = 0;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

void BM_Events_CurlJson(benchmark::State& state) {
  Fixture& fixture = Shared();
  char session[kAnalyticsTextSize] = "";
  Analytics_GetSession(session, sizeof session);
  const std::string endPoint = fixture.EndPoint();
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, (std::string("X-Api-Key: ") + kKey).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, endPoint.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  std::string body;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::deque<nlohmann::json> queue;
    for (int index = 0; index < kEvents; ++index) {
      queue.push_back({{"event", "Step"}, {"machine", kPeerMachine}, {"session", session},
                       {"i", index}, {"kind", "bench"}, {"ok", true}});
    }
    bool failed = false;
    while (!queue.empty() && !failed) {
      nlohmann::json batch = nlohmann::json::array();
      for (int count = 0; count < kBatch && !queue.empty(); ++count) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      body = batch.dump();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      long status = 0;
      failed = curl_easy_perform(easy) != CURLE_OK ||
               curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 204;
    }
    if (failed) {
      state.SkipWithError("post failed");
      break;
    }
  }
  g_peerSeconds = SecondsSince(start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kEvents);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

void BM_Events_Analytics(benchmark::State& state) {
  Shared();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int index = 0; index < kEvents; ++index) {
      void* event = nullptr;
      Dictionary_Create(&event);
      Dictionary_SetInt32ByKey(event, "i", index);
      Dictionary_SetStringByKey(event, "kind", "bench");
      Dictionary_SetBooleanByKey(event, "ok", true);
      Analytics_SendEvent("Step", event);
      Dictionary_Release(&event);
    }
    if (Analytics_GetQueuedCount() != kEvents) {
      state.SkipWithError("events were dropped");
      break;
    }
    if (!Analytics_Flush() || Analytics_GetErrorCode() != 0) {
      state.SkipWithError("flush failed");
      break;
    }
  }
  double seconds = SecondsSince(start) / static_cast<double>(state.iterations());
  if (g_peerSeconds > 0) state.counters["vs_peer"] = seconds / g_peerSeconds;
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The peer runs first: our row reads its time.
BENCHMARK(BM_Events_CurlJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Events_Analytics)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksOnRuntime(argc, argv, "analytics-bench.log", [] { g_fixture.reset(); });
}
