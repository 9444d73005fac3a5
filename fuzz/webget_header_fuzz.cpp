// libFuzzer target for HTTP header text: any block, handed over with its length and no terminator,
// is read without touching a byte past it; blocks go to a Dictionary and back; the value parsers
// and the editing functions take any text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/dictionary.h"
#include "web/webget.h"

namespace {

constexpr const char* kNames[] = {"Content-Range", "Content-Type", "Set-Cookie", "Range", "WWW-Authenticate", "X"};

void ReadBlock(const char* block, int32_t length) {
  char name[64];
  char value[256];
  int32_t code = 0;
  double version = 0;
  int64_t start = 0;
  int64_t end = 0;
  WebGet_HeaderGetHTTPCode(block, length, &code);
  WebGet_HeaderGetHTTPVersion(block, length, &version);
  WebGet_HeaderGetHTTPStatus(block, length, value, sizeof value);
  WebGet_HeaderDecodeContentRange(block, length, &start, &end);
  for (const char* header : kNames) {
    const char* line = nullptr;
    WebGet_HeaderFind(block, length, header, &line);
    WebGet_HeaderGetByName(block, length, header, value, sizeof value);
  }
  // Every line, as the transfer engine walks them.
  const char* line = block;
  do {
    const auto rest = static_cast<int32_t>(block + length - line);
    WebGet_HeaderGet(line, rest, name, sizeof name, value, sizeof value);
    if (!WebGet_HeaderEnum(line, rest, &line)) break;
  } while (line < block + length);
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  WebGet_HeaderToDictionary(block, length, dictionary, true);
  std::unique_ptr<char[]> written(new char[4096]);
  WebGet_HeaderFromDictionary(dictionary, written.get(), 4096);
  Dictionary_Release(&dictionary);
}

void ReadValue(const char* text) {
  char name[16];
  char value[64];
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = 0;
  WebGet_HeaderValueDecodeContentRange(text, &start, &end, &total);
  WebGet_HeaderValueDecodeRange(text, &start, &end);
  const char* cursor = text;
  while (WebGet_HeaderValueExtractNextParameter(&cursor, name, sizeof name, value, sizeof value)) {
  }
  WebGet_HeaderValueFindParameter(text, "charset", value, sizeof value);
  WebGet_HeaderValueExtractParameter(text, "realm", value, sizeof value);
  WebGet_HeaderValueExtractParameter(text, "max-age", value, 4);
}

void EditBlock(const char* text, size_t size) {
  constexpr size_t kCapacity = 2048;
  if (size >= kCapacity) return;
  char block[kCapacity];
  memcpy(block, text, size + 1);
  WebGet_HeaderSet(block, kCapacity, "Content-Range", "bytes 0-1/2", true);
  WebGet_HeaderSet(block, kCapacity, "X", "1", false);
  const char* line = nullptr;
  if (WebGet_HeaderFind(block, static_cast<int32_t>(strlen(block)), "Set-Cookie", &line)) {
    WebGet_HeaderRemove(block + (line - block));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // Exactly size bytes on the heap: a read past them is a fault the sanitizer reports.
  std::unique_ptr<char[]> block(new char[size > 0 ? size : 1]);
  memcpy(block.get(), data, size);
  ReadBlock(block.get(), static_cast<int32_t>(size));
  std::string text(reinterpret_cast<const char*>(data), size);
  ReadValue(text.c_str());
  EditBlock(text.c_str(), strlen(text.c_str()));
  return 0;
}
