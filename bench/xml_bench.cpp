// Speed of the XML reader beside libxml2: parsing a 10 MB document of records (attributes,
// nested elements, text with references) into a tree: a Dictionary here, libxml2's document
// from xmlReadMemory there. Each tree is torn down inside the timing.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <random>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/xml.h"

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

// Built on the first call and kept in a function-local static; later calls see a non-empty string
// and return it as is. The fixed seed 11 makes every run's document byte-identical, so timings can
// be compared across runs.
const std::string& Document() {
  static std::string text;
  if (!text.empty()) return text;
  std::mt19937 random(11);
  // The extra 4096 bytes leave room for the overshoot: the loop stops only after the text passes
  // 10 MB, and the closing tag follows after that.
  text.reserve(static_cast<size_t>(10 * kMegabyte + 4096));
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<records>\n";
  // The size is tested before each record is added, so the text ends at most one record longer
  // than 10 MB and never shorter.
  for (int64_t record = 0; static_cast<int64_t>(text.size()) < 10 * kMegabyte; ++record) {
    text += "  <record id=\"" + std::to_string(record) + "\" type=\"" + (random() % 2 ? "file" : "folder") +
            "\">\n    <name>item " + std::to_string(random() % 100000) +
            "</name>\n    <path>/usr/share/tarnwell/data/file" +
            std::to_string(record) + ".bin</path>\n    <size>" + std::to_string(random()) +
            "</size>\n    <tags><tag>alpha</tag><tag>beta</tag><tag>gamma</tag></tags>\n"
            "    <note lang=\"fr\">caf&#233; &amp; &quot;quoted&quot; &lt;text&gt;</note>\n"
            "    <hash algorithm=\"sha1\">da39a3ee5e6b4b0d3255bfef95601890afd80709</hash>\n  </record>\n";
  }
  text += "</records>\n";
  return text;
}

// Throughput counts the whole document once per iteration. The MB counter reports the document's
// size, for example about 10.0 for the generated text.
void SetBytes(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB"] = static_cast<double>(bytes) / kMegabyte;
}

// One reader and one Dictionary serve every iteration. Dictionary_Reset inside the loop empties
// the tree, so each pass starts from nothing and its teardown is timed, as xmlFreeDoc is on the
// libxml2 side.
void BM_Parse_XMLDictionary(benchmark::State& state) {
  const std::string& text = Document();
  void* xml = nullptr;
  void* dictionary = nullptr;
  XML_Create(&xml);
  Dictionary_Create(&dictionary);
  XML_SetDictionaryHandle(xml, dictionary);
  for (auto _ : state) {
    bool loaded = XML_LoadBuffer(xml, text.data(), static_cast<int32_t>(text.size()));
    benchmark::DoNotOptimize(loaded);
    Dictionary_Reset(dictionary);
  }
  XML_Release(&xml);
  Dictionary_Release(&dictionary);
  SetBytes(state, static_cast<int64_t>(text.size()));
}

void BM_Parse_Libxml2(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), "records.xml", nullptr, 0);
    benchmark::DoNotOptimize(document);
    xmlFreeDoc(document);
  }
  SetBytes(state, static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_Parse_XMLDictionary)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Parse_Libxml2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Debug_Init and xmlInitParser run after the benchmark flags are read and before any benchmark
// starts. Debug_Remove's result becomes the process exit status.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Debug_Init(nullptr, "bench", 0);
  xmlInitParser();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xmlCleanupParser();
  return Debug_Remove();
}
