// libFuzzer target for the YAML reader and writer: any input loads or fails without reading
// outside it (aliases stay within their node limit), the same whether the reader sees it whole or
// a few bytes at a time; whatever it leaves in the Dictionary saves as block-style YAML that loads
// again without an error, and from then on a save and a load change nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dictionary.h"
#include "core/yaml.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

constexpr FuzzDocumentFunctions kYAMLFunctions = {
    .Create = YAML_Create,
    .Release = YAML_Release,
    .SetDictionaryHandle = YAML_SetDictionaryHandle,
    .LoadBuffer = YAML_LoadBuffer,
    .GetLastError = YAML_GetLastError,
    .SaveBufferEstimate = YAML_SaveBufferEstimate,
    .SaveBuffer = YAML_SaveBuffer,
};

// A YAML object with its own Dictionary.
struct Document : FuzzDocument {
  Document() : FuzzDocument(kYAMLFunctions) {}
};

// The same input through streams that show it a few bytes at a time, or one byte at a time, loads
// the same: same result, same error, same document saved.
void CheckChunkedLoads(const FuzzBytes& input, bool loaded, int32_t error, const std::string& saved, bool savedAny) {
  bool hasMark = FuzzHasByteOrderMark(std::string_view(input.data(), input.size()));
  for (int32_t window : {1, 7, 0}) {
    if (window == 0 && hasMark) continue;  // without look-ahead no mark is seen
    FuzzChunkStream chunks(input.data(), input.size(), window);
    Document document;
    bool chunkedLoaded = YAML_LoadStream(document.handle(), chunks.stream());
    FuzzCheck(chunkedLoaded == loaded && document.LastError() == error, "a chunked load ends as a whole one");
    std::string chunkedSaved;
    bool chunkedSavedAny = document.Save(&chunkedSaved);
    FuzzCheck(chunkedSavedAny == savedAny && chunkedSaved == saved, "a chunked load reads the same document",
              chunkedSaved);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  FuzzBytes input(data, size);

  // A failed load keeps what it read; that is saved too.
  Document first;
  bool loaded = first.Load(input.data(), input.size());
  std::string saved;
  bool savedAny = first.Save(&saved);
  CheckChunkedLoads(input, loaded, first.LastError(), saved, savedAny);
  if (!savedAny) return 0;

  Document second;
  FuzzCheck(second.Load(saved), "a saved document loads again", saved);
  FuzzCheck(second.LastError() == kYAMLErrorNone, "a saved document loads without error", saved);
  std::string stable;
  FuzzCheck(second.Save(&stable), "a reloaded document saves", saved);
  FuzzCheck(stable == saved, "a second cycle changes nothing", saved);
  return 0;
}
