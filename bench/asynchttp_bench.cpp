// Document fetch beside libcurl and nlohmann::json in the same run, both served by nginx on
// loopback: one object loading a 100 KB JSON document again and again, 64 objects loading 4 KB
// documents at once (the pool allowed 64 connections to the host, as curl's multi handle opens),
// and the 100 KB load proven by an expected SHA-256 digest (the peer hashing with OpenSSL's EVP).
// Our parse runs on the IO worker while the main thread flushes its queue. Every row counts
// documents per second; each of our rows reports its time per document divided by its peer's
// ("vs_peer", lower is faster).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench-runtime.h"
#include "bench/nginx-fixture.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/linux/asyncfile.h"
#include "core/linux/ioworker.h"
#include "core/meter.h"
#include "core/thread.h"
#include "web/asynchttp.h"
#include "web/webget.h"
#include "web/webrequestpool.h"

namespace {

constexpr int kLargeItems = 475;  // about 100 KB of JSON
constexpr int kSmallItems = 19;   // about 4 KB
constexpr int kParallel = 64;

// A catalogue of the shapes a real document mixes: strings, integers, fractions, booleans, lists.
std::string CatalogueDocument(int items) {
  std::string text = "{\n  \"version\": 3,\n  \"generated\": \"2026-12-15T04:00:00Z\",\n  \"items\": [\n";
  for (int index = 0; index < items; ++index) {
    char entry[512];
    std::snprintf(entry, sizeof entry,
                  "    {\"id\": %d, \"name\": \"package-%05d\", \"version\": \"1.%d.%d\", \"size\": %d, "
                  "\"ratio\": %.4f, \"enabled\": %s, \"tags\": [\"core\", \"web\", \"t%d\"], "
                  "\"url\": \"https://downloads.example.com/packages/package-%05d.zip\"}%s\n",
                  index, index, index % 17, index % 5, 40000 + index * 37, index / 7.0,
                  index % 3 == 0 ? "true" : "false", index % 11, index, index + 1 < items ? "," : "");
    text += entry;
  }
  text += "  ]\n}\n";
  return text;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int index = 0; index < length; ++index) {
    std::snprintf(pair, sizeof pair, "%02x", digest[index]);
    hex += pair;
  }
  return hex;
}

// nginx serving large.json and small0.json … small63.json; the web floor and the IO worker.
class Fixture {
 public:
  Fixture() : server_("/tmp/tarnwell-asynchttp-bench-XXXXXX", 1024, "", " backlog=1024") {
    large_ = CatalogueDocument(kLargeItems);
    small_ = CatalogueDocument(kSmallItems);
    std::ofstream(server_.www() + "/large.json", std::ios::binary) << large_;
    for (int index = 0; index < kParallel; ++index) {
      std::ofstream(server_.www() + "/small" + std::to_string(index) + ".json", std::ios::binary) << small_;
    }
    largeDigest_ = Sha256Hex(large_);
    server_.Start();
    Meter_Init();
    AsyncFile_Init();
    WebGet_Init();
    WebGet_WhitelistAdd("127.0.0.1");
    WebPool_SetMaxHostConnectionCount(kParallel);
    IOWorker_Init();
    curl_global_init(CURL_GLOBAL_ALL);
  }
  ~Fixture() {
    WebPool_Remove();
    IOWorker_Remove();
    EventQueue_Flush(nullptr);
    WebGet_Remove();
    AsyncFile_Remove();
    Meter_Remove();
  }
  std::string Url(const std::string& name) const { return server_.Url(name); }
  std::string SmallUrl(int index) const { return Url("small" + std::to_string(index) + ".json"); }
  const std::string& large() const { return large_; }
  const std::string& small() const { return small_; }
  const std::string& largeDigest() const { return largeDigest_; }

 private:
  benchnginx::Server server_;
  std::string large_;
  std::string small_;
  std::string largeDigest_;
};

// Made on first use; removed before the runtime under it.
std::unique_ptr<Fixture> g_fixture;

Fixture& Shared() {
  if (!g_fixture) g_fixture = std::make_unique<Fixture>();
  return *g_fixture;
}

// Seconds per document of the last peer row, read by the row of ours that follows it.
double g_peerSecondsPerDocument = 0;

class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void Finish(benchmark::State& state, const Stopwatch& watch, int documentsPerIteration, bool peer) {
  int64_t documents = state.iterations() * documentsPerIteration;
  double secondsPerDocument = watch.Seconds() / static_cast<double>(documents);
  if (peer) {
    g_peerSecondsPerDocument = secondsPerDocument;
  } else if (g_peerSecondsPerDocument > 0) {
    state.counters["vs_peer"] = secondsPerDocument / g_peerSecondsPerDocument;
  }
  state.SetItemsProcessed(documents);
}

// The peer ---------------------------------------------------------------------------------------

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

CURL* PeerHandle(const std::string& url, std::string* body) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  return easy;
}

bool PeerHasItems(const nlohmann::json& document, int items) {
  auto found = document.find("items");
  return found != document.end() && found->size() == static_cast<size_t>(items);
}

// Fetches with one kept-alive easy handle and parses; with a digest, proves the body first.
void RunPeerLarge(benchmark::State& state, bool withDigest) {
  Fixture& fixture = Shared();
  std::string body;
  CURL* easy = PeerHandle(fixture.Url("large.json"), &body);
  Stopwatch watch;
  for (auto _ : state) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("curl failed");
      break;
    }
    if (withDigest && Sha256Hex(body) != fixture.largeDigest()) {
      state.SkipWithError("digest mismatch");
      break;
    }
    nlohmann::json document = nlohmann::json::parse(body);
    if (!PeerHasItems(document, kLargeItems)) {
      state.SkipWithError("document incomplete");
      break;
    }
  }
  Finish(state, watch, 1, true);
  curl_easy_cleanup(easy);
}

void BM_LargeDocument_Curl(benchmark::State& state) { RunPeerLarge(state, false); }
void BM_LargeDocumentDigest_Curl(benchmark::State& state) { RunPeerLarge(state, true); }

void BM_ParallelDocuments_CurlMulti(benchmark::State& state) {
  Fixture& fixture = Shared();
  std::vector<std::string> bodies(kParallel);
  std::vector<CURL*> handles;
  for (int index = 0; index < kParallel; ++index) handles.push_back(PeerHandle(fixture.SmallUrl(index), &bodies[index]));
  CURLM* multi = curl_multi_init();
  Stopwatch watch;
  for (auto _ : state) {
    for (int index = 0; index < kParallel; ++index) {
      bodies[index].clear();
      curl_multi_add_handle(multi, handles[index]);
    }
    int running = kParallel;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int pending = 0;
    int failed = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
      if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) failed++;
    }
    for (CURL* easy : handles) curl_multi_remove_handle(multi, easy);
    for (const std::string& body : bodies) {
      nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
      if (!PeerHasItems(document, kSmallItems)) failed++;
    }
    if (failed != 0) {
      state.SkipWithError("downloads failed");
      break;
    }
  }
  Finish(state, watch, kParallel, true);
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

// Ours -------------------------------------------------------------------------------------------

// Runs the main thread's queue, where the request pool and the completions run, until every
// object has finished its load.
void WaitLoaded(const std::vector<void*>& fetches) {
  for (;;) {
    EventQueue_Flush(nullptr);
    bool done = true;
    for (void* fetch : fetches) done = done && AsyncHTTP_IsLoadComplete(fetch) && !AsyncHTTP_IsAlive(fetch);
    if (done) return;
    Thread_Wait(100);
  }
}

bool HasItems(void* fetch, int items) {
  void* root = nullptr;
  void* dictionary = AsyncHTTP_GetDictionaryHandle(fetch);
  if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
  void* list = nullptr;
  int32_t count = 0;
  return Dictionary_GetListByKey(root, "items", &list) && list != nullptr && Dictionary_ItemGetCount(list, &count) &&
         count == items;
}

void RunOursLarge(benchmark::State& state, bool withDigest) {
  Fixture& fixture = Shared();
  const std::string url = fixture.Url("large.json");
  void* fetch = nullptr;
  AsyncHTTP_Create(&fetch);
  AsyncHTTP_SetParser(fetch, kAsyncHTTPParserJSON);
  const std::vector<void*> fetches{fetch};
  Stopwatch watch;
  for (auto _ : state) {
    AsyncHTTP_Reset(fetch);
    // A reset keeps the expected digest; setting it again is the caller's per-load cost.
    if (withDigest) AsyncHTTP_SetDigest(fetch, fixture.largeDigest().c_str());
    AsyncHTTP_Load(fetch, url.c_str(), false);
    WaitLoaded(fetches);
    if (!AsyncHTTP_IsOk(fetch) || !HasItems(fetch, kLargeItems)) {
      state.SkipWithError("load failed");
      break;
    }
  }
  Finish(state, watch, 1, false);
  AsyncHTTP_Release(&fetch);
}

void BM_LargeDocument_AsyncHTTP(benchmark::State& state) { RunOursLarge(state, false); }
void BM_LargeDocumentDigest_AsyncHTTP(benchmark::State& state) { RunOursLarge(state, true); }

void BM_ParallelDocuments_AsyncHTTP(benchmark::State& state) {
  Fixture& fixture = Shared();
  std::vector<std::string> urls;
  std::vector<void*> fetches(kParallel);
  for (int index = 0; index < kParallel; ++index) {
    urls.push_back(fixture.SmallUrl(index));
    AsyncHTTP_Create(&fetches[index]);
    AsyncHTTP_SetParser(fetches[index], kAsyncHTTPParserJSON);
  }
  Stopwatch watch;
  for (auto _ : state) {
    for (int index = 0; index < kParallel; ++index) {
      AsyncHTTP_Reset(fetches[index]);
      AsyncHTTP_Load(fetches[index], urls[index].c_str(), false);
    }
    WaitLoaded(fetches);
    int failed = 0;
    for (void* fetch : fetches) {
      if (!AsyncHTTP_IsOk(fetch) || !HasItems(fetch, kSmallItems)) failed++;
    }
    if (failed != 0) {
      state.SkipWithError("loads failed");
      break;
    }
  }
  Finish(state, watch, kParallel, false);
  for (void*& fetch : fetches) AsyncHTTP_Release(&fetch);
}

// Each peer row runs right before the row of ours that reads its time.
BENCHMARK(BM_LargeDocument_Curl)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LargeDocument_AsyncHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ParallelDocuments_CurlMulti)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ParallelDocuments_AsyncHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LargeDocumentDigest_Curl)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LargeDocumentDigest_AsyncHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksOnRuntime(argc, argv, "asynchttp-bench.log", [] { g_fixture.reset(); });
}
