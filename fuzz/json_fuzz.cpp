// libFuzzer target for the JSON reader and writer: any input loads or fails without reading
// outside it, the same whether the reader sees it whole or a few bytes at a time; whatever it
// leaves in the Dictionary saves as a document that loads again, in every writer form, and from
// then on a save and a load change nothing. Also the value callback's promises: each value's text
// is NUL-terminated and each path stays within its limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/dictionary.h"
#include "core/json.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

constexpr FuzzDocumentFunctions kJSONFunctions = {
    .Create = JSON_Create,
    .Release = JSON_Release,
    .SetDictionaryHandle = JSON_SetDictionaryHandle,
    .LoadBuffer = JSON_LoadBuffer,
    .GetLastError = JSON_GetLastError,
    .SaveBufferEstimate = JSON_SaveBufferEstimate,
    .SaveBuffer = JSON_SaveBuffer,
};

// A JSON object with its own Dictionary.
struct Document : FuzzDocument {
  Document() : FuzzDocument(kJSONFunctions) {}
};

bool CheckValue(void*, void*, const char* path, int32_t, const char* text, int32_t textLength, int64_t, int32_t,
                int32_t, int32_t*) {
  FuzzCheck(textLength >= 0 && text[textLength] == 0, "value text is NUL-terminated");
  FuzzCheck(strlen(path) <= static_cast<size_t>(kDocumentMaxPath), "value path within its limit");
  return true;
}

// A document of our own writer loads again without an error, and saving what it gave writes it
// again byte for byte.
void CheckReloads(const std::string& saved, const std::string& minified, const char* form) {
  Document reloaded;
  FuzzCheck(reloaded.Load(saved), form, saved);
  FuzzCheck(reloaded.LastError() == kJSONErrorNone, form, saved);
  std::string again;
  FuzzCheck(reloaded.Save(&again), "a reloaded document saves", saved);
  FuzzCheck(again == minified, "a second cycle changes nothing", saved);
}

// The same input through streams that show it a few bytes at a time, or one byte at a time, loads
// the same: same result, same error, same document saved.
void CheckChunkedLoads(const FuzzBytes& input, bool loaded, int32_t error, const std::string& saved, bool savedAny) {
  bool hasMark = FuzzHasByteOrderMark(std::string_view(input.data(), input.size()));
  for (int32_t window : {1, 7, 0}) {
    if (window == 0 && hasMark) continue;  // without look-ahead no mark is seen
    FuzzChunkStream chunks(input.data(), input.size(), window);
    Document document;
    bool chunkedLoaded = JSON_LoadStream(document.handle(), chunks.stream());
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

  // Callback mode, with no Dictionary.
  void* reader = nullptr;
  JSON_Create(&reader);
  JSON_SetValueCallback(reader, nullptr, CheckValue);
  JSON_LoadBuffer(reader, input.data(), input.length());
  JSON_Release(&reader);

  // A failed load keeps what it read; that is saved too.
  Document first;
  bool loaded = first.Load(input.data(), input.size());
  std::string minified;
  bool savedAny = first.Save(&minified);
  CheckChunkedLoads(input, loaded, first.LastError(), minified, savedAny);
  if (!savedAny) return 0;

  // Invalid bytes became U+FFFD on the first save; from the second load on nothing changes.
  Document second;
  FuzzCheck(second.Load(minified), "a saved document loads again", minified);
  FuzzCheck(second.LastError() == kJSONErrorNone, "a saved document loads without error", minified);
  std::string stable;
  FuzzCheck(second.Save(&stable), "a reloaded document saves", minified);
  FuzzCheck(stable == minified, "a second cycle changes nothing", minified);

  // The other writer forms load as the same document.
  std::string text;
  JSON_SetMinify(first.handle(), false);
  JSON_SetIndentWidth(first.handle(), static_cast<int32_t>(size % 5));
  if (first.Save(&text)) CheckReloads(text, minified, "an indented document loads again");
  JSON_SetMinify(first.handle(), true);
  JSON_SetScriptSafe(first.handle(), true);
  if (first.Save(&text)) {
    FuzzCheck(text.find("</") == std::string::npos && text.find('\'') == std::string::npos,
              "script-safe output holds no </ and no '", text);
    CheckReloads(text, minified, "a script-safe document loads again");
  }
  return 0;
}
