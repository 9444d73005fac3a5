// What the local web server reads from a client before handing a request to its owner: the end of
// the header block, the request line and framing headers, and a chunked request body. Every size is
// bounded, so no client can make the server hold more than the limits below.
#pragma once

#include <cstdint>
#include <string>

// A header block, its CR LF CR LF included, must stay below this many bytes.
constexpr int32_t kWebServerHeaderLimit = 8192;
constexpr int32_t kWebServerMethodSize = 80;
constexpr int32_t kWebServerVersionSize = 80;
constexpr int32_t kWebServerURLSize = 8192;
// A chunk-size line (extensions included) and the trailer block of a chunked body.
constexpr int32_t kWebServerChunkLineLimit = 1024;
constexpr int32_t kWebServerTrailerLimit = 8192;

enum WebServerHeaderScan : int32_t {
  kWebServerHeaderIncomplete = 0,  // no terminator yet, and there is still room for one
  kWebServerHeaderComplete = 1,
  kWebServerHeaderTooLarge = 2,  // no terminator within the limit
};

// Looks for the first CR LF CR LF within the limit; *blockLength is the block with the terminator.
int32_t WebServer_ScanHeader(const char* data, int32_t length, int32_t* blockLength);

// The parts of a request head. status is 0 for a request to serve; otherwise the code to answer
// before closing (400 for a malformed or contradictory head, 501 for an unknown transfer coding).
struct WebServerRequestHead {
  int32_t status = 0;
  const char* reason = "";  // why a head was refused, for the log
  std::string method;
  std::string url;
  std::string version;        // after the '/' of the protocol token
  int64_t contentLength = -1;  // -1 = no Content-Length
  bool chunked = false;
};

// Parses a complete header block (as WebServer_ScanHeader found it) into head and the dictionary
// (request line words as its first, keyless item, then one item per header line). Every line must
// end in CR LF; a bare CR or LF, a NUL, a request line that is not three words with a protocol
// token holding '/', over-long parts, a Content-Length that is not plain decimal digits within 64
// bits, differing Content-Length values, or Content-Length together with Transfer-Encoding refuse
// the request.
bool WebServer_ParseRequestHead(const char* block, int32_t length, void* dictionary, WebServerRequestHead* head);

// Decodes a chunked request body incrementally. Bytes are fed as they arrive; decoded bytes are
// appended to out. The body's decoded total is bounded by the limit given at construction.
class WebServerChunkedDecoder {
 public:
  enum State : int32_t { kMore = 0, kDone = 1, kError = 2 };

  explicit WebServerChunkedDecoder(int64_t maxBody) : maxBody_(maxBody) {}

  // Consumes bytes from data (at most length) and appends at most outRoom decoded bytes to out;
  // *consumed says how many input bytes were used. The state after the call: kDone once the last
  // chunk and its trailers have been read (bytes after them are not consumed), kError for a
  // malformed body or one over the limit (reason() says which).
  int32_t Feed(const char* data, int32_t length, int32_t outRoom, std::string* out, int32_t* consumed);
  int32_t state() const { return state_; }
  const char* reason() const { return reason_; }
  int64_t decoded() const { return decoded_; }

 private:
  enum Phase : int32_t { kSizeLine, kData, kDataEnd, kTrailer };
  int32_t Fail(const char* reason);

  int64_t maxBody_;
  int64_t decoded_ = 0;
  int64_t chunkLeft_ = 0;
  int32_t phase_ = kSizeLine;
  int32_t state_ = kMore;
  int32_t trailerBytes_ = 0;
  std::string line_;
  const char* reason_ = "";
};
