// Speed of the YAML object beside libyaml and yaml-cpp: parsing a 10 MB workflow-like document
// into a tree and writing the tree back out.
//   ours:     YAML_LoadBuffer into a Dictionary; YAML_SaveBuffer out of it.
//   libyaml:  its event parser (yaml_parser_parse) building a small tree of std::string and
//             std::vector nodes; its event emitter writing that tree back.
//   yaml-cpp: YAML::Load into a YAML::Node; YAML::Emitter over the node.
#include <benchmark/benchmark.h>
#include <yaml.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/yaml.h"

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

// A sequence of records like the system's workflow documents: keys, short and long plain
// strings (one folded over two lines), single- and double-quoted strings with escapes and
// non-ASCII text, integers, decimals, Booleans, nulls, comments, flow and block sequences and
// nested mappings.
const std::string& DocumentOfSize(int64_t bytes) {
  // One document is cached per requested size. cache[bytes] inserts an empty string on first use,
  // which the code below then fills. Every parser and writer asking for the same size shares that
  // one text.
  static std::map<int64_t, std::string> cache;
  std::string& text = cache[bytes];
  if (!text.empty()) return text;
  // Seed 7 fixes every random field, so a given size always produces the same bytes.
  std::mt19937 random(7);
  text.reserve(static_cast<size_t>(bytes + 4096));
  text += "# generated workflow records\nrecords:\n";
  // The size is tested before each record, so the text overshoots by at most one record. With
  // Arg(10) the target is 10 * 1048576 = 10485760 bytes.
  for (int64_t record = 0; static_cast<int64_t>(text.size()) < bytes; ++record) {
    text += "  - id: " + std::to_string(record) + "\n";
    text += "    name: item " + std::to_string(random() % 100000) + "\n";
    // The C++ escapes leave doubled backslashes in the text, which YAML's double-quoted style
    // reads back as single backslashes.
    text += "    path: \"C:\\\\Program Files\\\\Tarnwell\\\\data\\\\file" + std::to_string(record) + ".bin\"\n";
    text += "    size: " + std::to_string(random()) + "\n";
    text += "    ratio: 0." + std::to_string(random() % 1000) + "\n";
    text += std::string("    enabled: ") + (random() % 2 ? "true" : "false") + "\n";
    text += "    parent: null\n";
    // The two escaped bytes are non-ASCII text. The doubled single quote is YAML's escape for one
    // quote inside a single-quoted string.
    text += "    title: 'caf\xc3\xa9 \"quoted\" it''s'\n";
    text += "    note: \"line\\nbreak \\u00e9\"  # a comment\n";
    // The more deeply indented next line continues this plain scalar, which the reader folds into
    // one line joined by a space.
    text += "    description: a longer plain text that describes the step\n";
    text += "      and goes on over a second line\n";
    text += "    tags: [alpha, beta, gamma]\n";
    text += "    hashes:\n";
    text += "      sha1: da39a3ee5e6b4b0d3255bfef95601890afd80709\n";
    text += "      crc: " + std::to_string(random() % 4294967296ULL) + "\n";
    text += "    points:\n      - 1.5\n      - -2.25\n      - 42\n";
  }
  return text;
}

void SetBytes(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB"] = static_cast<double>(bytes) / kMegabyte;
}

// ---------------------------------------------------------------------------------------------
// Ours
// ---------------------------------------------------------------------------------------------

struct YAMLWithDictionary {
  void* yaml = nullptr;
  void* dictionary = nullptr;
  // The constructor links the YAML object to the Dictionary it loads into and saves from. The
  // destructor releases the YAML object before its Dictionary, and copying is deleted so neither
  // handle is released twice.
  YAMLWithDictionary() {
    YAML_Create(&yaml);
    Dictionary_Create(&dictionary);
    YAML_SetDictionaryHandle(yaml, dictionary);
  }
  ~YAMLWithDictionary() {
    YAML_Release(&yaml);
    Dictionary_Release(&dictionary);
  }
  YAMLWithDictionary(const YAMLWithDictionary&) = delete;
  YAMLWithDictionary& operator=(const YAMLWithDictionary&) = delete;
};

// The pair is created outside the timing; only the load and the reset run per pass. A failed load
// marks the run as an error while the loop continues.
void BM_Parse_Dictionary(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  YAMLWithDictionary tree;
  for (auto _ : state) {
    bool loaded = YAML_LoadBuffer(tree.yaml, text.data(), static_cast<int32_t>(text.size()));
    if (!loaded) state.SkipWithError("load failed");
    // The tree is torn down inside the timing, as the others' trees are at the end of each loop.
    Dictionary_Reset(tree.dictionary);
  }
  SetBytes(state, static_cast<int64_t>(text.size()));
}

// The tree is loaded once outside the timing, and each pass writes it out again into a buffer
// sized by the estimate.
void BM_Write_Dictionary(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  YAMLWithDictionary tree;
  YAML_LoadBuffer(tree.yaml, text.data(), static_cast<int32_t>(text.size()));
  int32_t estimate = 0;
  // The estimate is taken once for the whole tree. It also serves as the byte count reported at
  // the end, in place of any pass's written length.
  YAML_SaveBufferEstimate(tree.yaml, &estimate);
  std::string output;
  for (auto _ : state) {
    // Sized once per pass, as the others size their output.
    output.resize(static_cast<size_t>(estimate));
    int32_t length = 0;
    bool saved = YAML_SaveBuffer(tree.yaml, output.data(), static_cast<int32_t>(output.size()), &length);
    if (!saved) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(output.data());
    // clear followed by shrink_to_fit asks the string to give its storage back. The next pass's
    // resize then allocates and zero-fills again, keeping allocation inside the timing as the
    // fresh string and fresh emitter do for the other libraries.
    output.clear();
    output.shrink_to_fit();
  }
  SetBytes(state, estimate);
}

// ---------------------------------------------------------------------------------------------
// libyaml
// ---------------------------------------------------------------------------------------------

struct TreeNode {
  // Scalars use text; sequences and mappings use items.
  enum class Kind : uint8_t { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  bool quoted = false;
  std::string text;              // a scalar's text
  // A mapping's items alternate key and value. For example, "a: 1" gives two scalar items, "a"
  // then "1".
  std::vector<TreeNode> items;   // sequence entries; mapping keys and values in turn
};

// The event parser's events folded into a tree (the document has no aliases).
bool ParseWithLibyaml(const std::string& text, TreeNode* root) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // open is a stack of containers still receiving items. Its bottom is root, made a sequence so
  // that the document's top-level mapping lands as root's one item.
  std::vector<TreeNode*> open;
  root->items.clear();
  root->kind = TreeNode::Kind::kSequence;
  open.push_back(root);
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t event;
    // On a parse error the loop leaves before yaml_event_delete, and whatever was built so far
    // stays in root.
    if (!yaml_parser_parse(&parser, &event)) {
      ok = false;
      break;
    }
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        TreeNode& node = open.back()->items.emplace_back();
        node.text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        // Every style other than plain (single, double, literal, folded) counts as quoted. The
        // writer uses this to let libyaml choose the style.
        node.quoted = event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE;
        break;
      }
      // An alias becomes an empty scalar item, so mapping keys and values keep alternating.
      case YAML_ALIAS_EVENT:
        open.back()->items.emplace_back();
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        TreeNode& node = open.back()->items.emplace_back();
        node.kind = event.type == YAML_SEQUENCE_START_EVENT ? TreeNode::Kind::kSequence : TreeNode::Kind::kMapping;
        // The pointer stays valid while the node is open, because only the innermost container's
        // items grow. The parent's vector cannot reallocate until this node has been popped.
        open.push_back(&node);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open.pop_back();
        break;
      // Stream start, document start and document end fall to default and add nothing.
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    // Each event is freed once handled; scalar text has already been copied into its node.
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return ok;
}

// Output callback for libyaml. It appends each chunk to the std::string passed as data, and
// returning 1 reports the write as successful.
int WriteToString(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Works recursively: a scalar is one event, and a container is its start event, each child in
// order, then its end event. Anchors and tags are null with the implicit flags set, so none are
// written.
bool EmitNode(yaml_emitter_t* emitter, const TreeNode& node) {
  yaml_event_t event;
  if (node.kind == TreeNode::Kind::kScalar) {
    yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                 reinterpret_cast<yaml_char_t*>(const_cast<char*>(node.text.data())),
                                 static_cast<int>(node.text.size()), 1, 1,
                                 node.quoted ? YAML_ANY_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE);
    return yaml_emitter_emit(emitter, &event) != 0;
  }
  if (node.kind == TreeNode::Kind::kSequence) {
    yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
  } else {
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
  }
  // The first failed emit stops the walk, and false propagates up through every level.
  if (!yaml_emitter_emit(emitter, &event)) return false;
  for (const TreeNode& item : node.items) {
    if (!EmitNode(emitter, item)) return false;
  }
  if (node.kind == TreeNode::Kind::kSequence) {
    yaml_sequence_end_event_initialize(&event);
  } else {
    yaml_mapping_end_event_initialize(&event);
  }
  return yaml_emitter_emit(emitter, &event) != 0;
}

bool EmitWithLibyaml(const TreeNode& root, std::string* output) {
  yaml_emitter_t emitter;
  yaml_emitter_initialize(&emitter);
  yaml_emitter_set_output(&emitter, WriteToString, output);
  // Unicode output is turned on so that non-ASCII text is written as it is rather than escaped.
  yaml_emitter_set_unicode(&emitter, 1);
  yaml_event_t event;
  yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
  // The ok && chains skip every later emit once one fails, but the emitter is still deleted at the
  // end.
  bool ok = yaml_emitter_emit(&emitter, &event) != 0;
  // The root holds the document's one top-level node.
  for (const TreeNode& node : root.items) {
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    ok = ok && yaml_emitter_emit(&emitter, &event) != 0;
    ok = ok && EmitNode(&emitter, node);
    yaml_document_end_event_initialize(&event, 1);
    ok = ok && yaml_emitter_emit(&emitter, &event) != 0;
  }
  yaml_stream_end_event_initialize(&event);
  ok = ok && yaml_emitter_emit(&emitter, &event) != 0;
  yaml_emitter_delete(&emitter);
  return ok;
}

void BM_Parse_Libyaml(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  for (auto _ : state) {
    // root is local to the loop, so each pass both builds and destroys a tree inside the timing.
    TreeNode root;
    if (!ParseWithLibyaml(text, &root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root.items.data());
  }
  SetBytes(state, static_cast<int64_t>(text.size()));
}

// The event parser alone, without a tree: the floor under any tree built from it.
void BM_Parse_LibyamlEventsOnly(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    int64_t events = 0;
    // events counts every event, stream end included. DoNotOptimize on it keeps the parse loop
    // from being removed.
    for (bool done = false; !done; ++events) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("parse failed");
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  SetBytes(state, static_cast<int64_t>(text.size()));
}

// The input is parsed once, outside the timing. Each pass emits into a fresh string, so that
// string's growth is timed.
void BM_Write_Libyaml(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  TreeNode root;
  ParseWithLibyaml(text, &root);
  size_t written = 0;
  for (auto _ : state) {
    std::string output;
    if (!EmitWithLibyaml(root, &output)) state.SkipWithError("emit failed");
    written = output.size();
    benchmark::DoNotOptimize(output.data());
  }
  // written is the last pass's output length, so throughput counts emitted bytes rather than the
  // input's size.
  SetBytes(state, static_cast<int64_t>(written));
}

// ---------------------------------------------------------------------------------------------
// yaml-cpp
// ---------------------------------------------------------------------------------------------

void BM_Parse_YamlCpp(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  for (auto _ : state) {
    // The Node is built and destroyed in every pass.
    YAML::Node node = YAML::Load(text);
    benchmark::DoNotOptimize(node);
  }
  SetBytes(state, static_cast<int64_t>(text.size()));
}

void BM_Write_YamlCpp(benchmark::State& state) {
  const std::string& text = DocumentOfSize(state.range(0) * kMegabyte);
  YAML::Node node = YAML::Load(text);
  size_t written = 0;
  for (auto _ : state) {
    // A new emitter each pass holds the whole output in memory, and size() is that output's
    // length.
    YAML::Emitter emitter;
    emitter << node;
    written = emitter.size();
    benchmark::DoNotOptimize(emitter.c_str());
  }
  SetBytes(state, static_cast<int64_t>(written));
}

// Expands after "->" in each registration to a 10 MB argument, millisecond units and at least 2
// seconds of timing per benchmark.
#define YAML_SIZES Arg(10)->Unit(benchmark::kMillisecond)->MinTime(2.0)

BENCHMARK(BM_Parse_Dictionary)->YAML_SIZES;
BENCHMARK(BM_Parse_Libyaml)->YAML_SIZES;
BENCHMARK(BM_Parse_LibyamlEventsOnly)->YAML_SIZES;
BENCHMARK(BM_Parse_YamlCpp)->YAML_SIZES;
BENCHMARK(BM_Write_Dictionary)->YAML_SIZES;
BENCHMARK(BM_Write_Libyaml)->YAML_SIZES;
BENCHMARK(BM_Write_YamlCpp)->YAML_SIZES;

}  // namespace

// Core switches may follow the benchmark flags, for example "--memorycrt" to measure with the
// plain allocator instead of the default guarded one.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string switches;
  // benchmark::Initialize has already removed its own flags from argv. Whatever remains is joined
  // with spaces for Debug_BuildInitFlags.
  for (int index = 1; index < argc; ++index) switches += std::string(argv[index]) + " ";
  uint32_t flags = 0;
  Debug_BuildInitFlags(&flags, switches.c_str());
  // The log goes to a fixed folder under the system temporary directory, created if missing.
  std::filesystem::path logDirectory = std::filesystem::temp_directory_path() / "tarnwell-bench";
  std::filesystem::create_directories(logDirectory);
  Debug_Init((logDirectory / "yaml.log").string().c_str(), "bench", flags);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Debug_Remove();
}
