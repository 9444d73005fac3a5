// URL parsing speed: scheme, host, port, path, query and fragment of 10,000 generated URLs with
// the URL functions, against libcurl's URL API as the baseline.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "web/url.h"

namespace {

// Each iteration of every benchmark parses all 10,000 URLs.
constexpr int kUrlCount = 10000;
// sizeof minus one excludes the terminating NUL, leaving 62 characters to pick from.
constexpr char kAlphanumeric[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

void StartCore() {
  static bool started = Debug_Init(nullptr, "bench", 0);
  (void)started;
}

// Realistic URLs that both parsers accept: optional user information, names or addresses, ports,
// paths of a few segments, queries and fragments.
std::vector<std::string> GenerateUrls() {
  // The fixed seed yields the same URLs on every run, so both parsers always get identical input.
  std::mt19937 random(42);
  // below(limit) returns a uniform value in [0, limit - 1]. Every caller passes a positive limit.
  auto below = [&random](uint32_t limit) { return std::uniform_int_distribution<uint32_t>(0, limit - 1)(random); };
  auto word = [&](uint32_t maxLength) {
    std::string text;
    // Words are 1 to maxLength characters long. For example, word(8) yields 1 to 8 characters.
    uint32_t length = 1 + below(maxLength);
    for (uint32_t index = 0; index < length; ++index) text += kAlphanumeric[below(sizeof kAlphanumeric - 1)];
    return text;
  };
  static const char* const kSchemes[] = {"http", "https", "ftp"};
  static const char* const kTopLevel[] = {"com", "org", "net", "de", "io"};
  std::vector<std::string> urls;
  urls.reserve(kUrlCount);
  for (int count = 0; count < kUrlCount; ++count) {
    std::string url = std::string(kSchemes[below(3)]) + "://";
    // About one URL in ten gets user:password@ information.
    if (below(10) == 0) url += word(8) + ":" + word(8) + "@";
    // About one host in eight is a dotted quad, with each number from 0 to 255. The rest are names
    // with 0 to 2 extra labels before the final label and top-level part.
    if (below(8) == 0) {
      url += std::to_string(below(256)) + "." + std::to_string(below(256)) + "." + std::to_string(below(256)) + "." +
             std::to_string(below(256));
    } else {
      for (uint32_t label = below(3); label > 0; --label) url += word(10) + ".";
      url += word(12) + "." + kTopLevel[below(5)];
    }
    // A quarter of the URLs get a port from 1 to 65535.
    if (below(4) == 0) url += ":" + std::to_string(1 + below(65535));
    // There are 0 to 4 path segments. The line after adds either a file name (one time in three)
    // or "/", so every URL has a non-empty path.
    for (uint32_t segment = below(5); segment > 0; --segment) url += "/" + word(12);
    url += below(3) == 0 ? "/" + word(8) + ".html" : "/";
    // Half the URLs get a query of 1 to 5 key=value pairs.
    if (below(2) == 0) {
      url += "?" + word(6) + "=" + word(10);
      for (uint32_t pair = below(4); pair > 0; --pair) url += "&" + word(6) + "=" + word(10);
    }
    if (below(4) == 0) url += "#" + word(10);
    urls.push_back(std::move(url));
  }
  return urls;
}

// Built on first use, which is before any timed loop, and shared by all three benchmarks.
const std::vector<std::string>& Urls() {
  static const std::vector<std::string> urls = GenerateUrls();
  return urls;
}

void BM_UrlParts(benchmark::State& state) {
  StartCore();
  const std::vector<std::string>& urls = Urls();
  // Generated parts stay well below these sizes. The longest path is five 13-character segments
  // plus a file name, far under 512 bytes.
  char scheme[64];
  char host[kURLHostBufferSize];
  char path[512];
  char query[512];
  char fragment[128];
  for (auto _ : state) {
    for (const std::string& url : urls) {
      const char* text = url.c_str();
      int32_t port = 0;
      URL_ParseProtocol(text, scheme, sizeof scheme);
      URL_ParseHostWithoutPort(text, host, sizeof host);
      URL_ParsePort(text, &port);
      URL_ParsePath(text, path, sizeof path);
      URL_ParseQuery(text, query, sizeof query);
      URL_ParseFragment(text, fragment, sizeof fragment);
      // Together these keep the port and the written buffers live, so the parse calls are not
      // removed.
      benchmark::DoNotOptimize(port);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
}

// libcurl allocates each part it returns, so freeing is part of the timed cost. A part the URL
// lacks returns an error and allocates nothing, so only successful gets are freed.
void GetAndFree(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, 0) == CURLUE_OK) {
    benchmark::DoNotOptimize(text);
    curl_free(text);
  }
}

void GetCurlParts(CURLU* handle, const std::string& url, int64_t* refused) {
  // A refused URL skips all six part reads. A nonzero refused counter therefore means less work
  // was timed for libcurl.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    ++*refused;
    return;
  }
  GetAndFree(handle, CURLUPART_SCHEME);
  GetAndFree(handle, CURLUPART_HOST);
  GetAndFree(handle, CURLUPART_PORT);
  GetAndFree(handle, CURLUPART_PATH);
  GetAndFree(handle, CURLUPART_QUERY);
  GetAndFree(handle, CURLUPART_FRAGMENT);
}

// A fresh handle per URL.
void BM_CurlUrlApi(benchmark::State& state) {
  const std::vector<std::string>& urls = Urls();
  int64_t refused = 0;
  for (auto _ : state) {
    for (const std::string& url : urls) {
      // Allocating and cleaning up a handle for every URL puts that cost inside the timing.
      CURLU* handle = curl_url();
      GetCurlParts(handle, url, &refused);
      curl_url_cleanup(handle);
    }
  }
  // The counter is summed over all iterations, not per iteration.
  state.counters["refused"] = static_cast<double>(refused);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
}

// One handle for all URLs: libcurl's cheapest way to parse many.
void BM_CurlUrlApiReusedHandle(benchmark::State& state) {
  const std::vector<std::string>& urls = Urls();
  int64_t refused = 0;
  // Each curl_url_set on this single handle replaces the previous URL.
  CURLU* handle = curl_url();
  for (auto _ : state) {
    for (const std::string& url : urls) GetCurlParts(handle, url, &refused);
  }
  curl_url_cleanup(handle);
  state.counters["refused"] = static_cast<double>(refused);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
}

}  // namespace

BENCHMARK(BM_UrlParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUrlApi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUrlApiReusedHandle)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
