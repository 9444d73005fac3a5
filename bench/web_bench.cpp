// Web policy costs per call: reading a response header block of 20 headers (into a Dictionary, one
// header by name, the status line) and rewriting a URL through 100 redirect rules.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "web/webget.h"

namespace {

// The static runs both initializations once. WebGet_Init runs only if Debug_Init returned true.
void StartPolicy() {
  static bool started = Debug_Init(nullptr, "bench", 0) && WebGet_Init();
  (void)started;
}

// A status line, 20 headers of typical sizes (a cookie among them) and the final blank line.
const std::string& Response() {
  // A static string, built once and shared by the three header benchmarks.
  static const std::string response =
      "HTTP/1.1 206 Partial Content\r\n"
      "Date: Wed, 15 Nov 1995 06:25:24 GMT\r\n"
      "Server: Apache/2.4.57 (Debian)\r\n"
      "Last-Modified: Wed, 15 Nov 1995 04:58:08 GMT\r\n"
      "ETag: \"2b5f-5ff4d3a9c1e80\"\r\n"
      "Accept-Ranges: bytes\r\n"
      "Content-Length: 26012\r\n"
      "Content-Range: bytes 21010-47021/47022\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Cache-Control: public, max-age=3600\r\n"
      "Expires: Wed, 15 Nov 1995 07:25:24 GMT\r\n"
      "Vary: Accept-Encoding\r\n"
      "X-Cache: HIT from edge-1, MISS from shield-2\r\n"
      "X-Cache-Hits: 3\r\n"
      "Age: 120\r\n"
      "Via: 1.1 varnish\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Set-Cookie: session=a3fWa; Path=/; Secure; HttpOnly\r\n"
      "Connection: keep-alive\r\n"
      "X-Request-Id: 8c1d2e7f-54a2-4b8e-9a7c-3f2b1e0d9c88\r\n"
      "\r\n";
  return response;
}

void BM_HeaderToDictionary(benchmark::State& state) {
  StartPolicy();
  const std::string& response = Response();
  void* dictionary = nullptr;
  // One dictionary is reused for every call. Resetting it after each parse means every parse fills
  // an empty dictionary, and that reset is timed too.
  Dictionary_Create(&dictionary);
  for (auto _ : state) {
    WebGet_HeaderToDictionary(response.data(), static_cast<int32_t>(response.size()), dictionary, true);
    benchmark::DoNotOptimize(dictionary);
    Dictionary_Reset(dictionary);
  }
  Dictionary_Release(&dictionary);
}
BENCHMARK(BM_HeaderToDictionary);

// The header sought is the last of the twenty, so each lookup scans past the other nineteen. It is
// asked for in lower case while the block spells it in mixed case.
void BM_HeaderGetByNameLast(benchmark::State& state) {
  StartPolicy();
  const std::string& response = Response();
  char value[128];
  for (auto _ : state) {
    bool found =
        WebGet_HeaderGetByName(response.data(), static_cast<int32_t>(response.size()), "x-request-id", value, sizeof value);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_HeaderGetByNameLast);

void BM_HeaderStatusAndRange(benchmark::State& state) {
  StartPolicy();
  const std::string& response = Response();
  const auto length = static_cast<int32_t>(response.size());
  char status[64];
  for (auto _ : state) {
    // All outputs are reset every iteration, so no result carries over between calls.
    int32_t code = 0;
    double version = 0;
    int64_t start = 0;
    int64_t end = 0;
    WebGet_HeaderGetHTTPCode(response.data(), length, &code);
    WebGet_HeaderGetHTTPVersion(response.data(), length, &version);
    WebGet_HeaderGetHTTPStatus(response.data(), length, status, sizeof status);
    WebGet_HeaderDecodeContentRange(response.data(), length, &start, &end);
    // Summing the outputs into one value keeps all four calls live.
    benchmark::DoNotOptimize(code + version + static_cast<double>(start + end));
  }
}
BENCHMARK(BM_HeaderStatusAndRange);

// 100 rules, one per mirror host; the URL matches rule 50, so every call runs all of them and
// rewrites once.
void AddHundredRules() {
  // Clearing first prevents rules left from another run from adding to the hundred.
  WebGet_RedirectClearAll();
  for (int index = 0; index < 100; ++index) {
    std::string name = "rule" + std::to_string(index);
    std::string pattern = "^https?://host" + std::to_string(index) + "\\.example\\.com/(.*)$";
    std::string replacement = "https://mirror" + std::to_string(index) + ".example.net/$1";
    WebGet_RedirectAdd(name.c_str(), 0, true, pattern.c_str(), replacement.c_str(), 0, 0);
  }
}

void BM_Redirect100Rules(benchmark::State& state) {
  StartPolicy();
  AddHundredRules();
  const std::string url = "https://host50.example.com/downloads/product/1.2.3/package.zip?arch=x64";
  // The buffer has room for the rewritten URL, which is no shorter than the original.
  std::vector<char> buffer(8192);
  const uint32_t flags = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    // WebGet_Redirect rewrites the buffer in place. Without this copy, later calls would see the
    // already rewritten mirror URL, which none of the patterns match.
    String_CopyLength(buffer.data(), url.c_str(), static_cast<int32_t>(buffer.size()));
    bool rewritten = WebGet_Redirect(flags, buffer.data(), static_cast<int32_t>(buffer.size()));
    benchmark::DoNotOptimize(rewritten);
  }
  // Clearing the rules afterwards leaves no rules behind for any later benchmark.
  WebGet_RedirectClearAll();
}
// 0: rules only; 1 ("Expand"): with the macro passes before and after.
BENCHMARK(BM_Redirect100Rules)->Arg(0)->Arg(kWebGetRedirectExpand);

}  // namespace

BENCHMARK_MAIN();
