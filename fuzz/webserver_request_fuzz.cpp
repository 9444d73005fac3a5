// libFuzzer target for what the local web server reads from a client: the end of the header block,
// the request head, and a chunked body fed in pieces of every size. Checks the size bounds the
// server relies on: a head below the limit, parts below their buffers, a decoded body within its
// limit and never more input consumed than given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dictionary.h"
#include "fuzz/fuzz-support.h"
#include "web/webserver-request.h"

namespace {

constexpr int64_t kBodyLimit = 4096;

// Feeds body in pieces of piece bytes with room bytes of output each time.
void Decode(std::string_view body, int32_t piece, int32_t room) {
  WebServerChunkedDecoder decoder(kBodyLimit);
  std::string out;
  size_t position = 0;
  int32_t stalls = 0;
  while (decoder.state() == WebServerChunkedDecoder::kMore && position < body.size() && stalls < 2) {
    FuzzBytes input(body.data() + position, std::min<size_t>(static_cast<size_t>(piece), body.size() - position));
    int32_t consumed = -1;
    size_t before = out.size();
    decoder.Feed(input.data(), input.length(), room, &out, &consumed);
    FuzzCheck(consumed >= 0 && consumed <= input.length(), "consumed outside the input");
    FuzzCheck(out.size() - before <= static_cast<size_t>(room), "more output than room");
    stalls = consumed == 0 ? stalls + 1 : 0;
    position += static_cast<size_t>(consumed);
  }
  FuzzCheck(decoder.decoded() <= kBodyLimit, "decoded past the limit");
  FuzzCheck(static_cast<int64_t>(out.size()) == decoder.decoded(), "decoded count differs from the output");
  if (decoder.state() == WebServerChunkedDecoder::kError) {
    FuzzCheck(decoder.reason()[0] != 0, "error without a reason");
  }
}

void ReadHead(std::string_view input, void* dictionary) {
  FuzzBytes data(input.data(), input.size());
  int32_t blockLength = -1;
  int32_t scan = WebServer_ScanHeader(data.data(), data.length(), &blockLength);
  if (scan != kWebServerHeaderComplete) {
    FuzzCheck(blockLength == 0, "block length without a complete block");
    FuzzCheck(scan == kWebServerHeaderIncomplete || input.size() >= kWebServerHeaderLimit - 1,
              "too large below the limit");
    return;
  }
  FuzzCheck(blockLength >= 4 && blockLength < kWebServerHeaderLimit, "block outside the limit");
  std::string_view block = input.substr(0, static_cast<size_t>(blockLength));
  FuzzCheck(block.substr(block.size() - 4) == "\r\n\r\n", "block without its terminator");
  FuzzBytes exact(block.data(), block.size());
  WebServerRequestHead head;
  Dictionary_Reset(dictionary);
  if (!WebServer_ParseRequestHead(exact.data(), exact.length(), dictionary, &head)) {
    FuzzCheck(head.status == 400 || head.status == 501, "refused without a status", block);
    return;
  }
  FuzzCheck(head.status == 0, "accepted with a status");
  FuzzCheck(!head.method.empty() && head.method.size() < kWebServerMethodSize, "method size");
  FuzzCheck(!head.url.empty() && head.url.size() < kWebServerURLSize, "URL size");
  FuzzCheck(head.version.size() < kWebServerVersionSize, "version size");
  FuzzCheck(head.contentLength >= -1, "negative Content-Length");
  FuzzCheck(!(head.chunked && head.contentLength >= 0), "both framings accepted");
  if (head.chunked) Decode(input.substr(block.size()), 7, 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 15) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static void* dictionary = [] {
    void* made = nullptr;
    Dictionary_Create(&made);
    Dictionary_SetCaseSensitive(made, false);
    return made;
  }();
  ReadHead(input, dictionary);
  // The whole input as a chunked body too, in pieces chosen by its first byte.
  if (!input.empty()) {
    int32_t piece = 1 + static_cast<uint8_t>(input[0]) % 64;
    Decode(input.substr(1), piece, 1 + piece % 7);
    Decode(input.substr(1), 1 << 16, 1 << 16);
  }
  return 0;
}
