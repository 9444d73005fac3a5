// Reading request heads and chunked bodies: where the head ends, what it says, and the hostile
// sizes and framings that are refused.
#include <gtest/gtest.h>

#include <string>

#include "core/dictionary.h"
#include "tests/core/test-support.h"
#include "web/webserver-request.h"

namespace {

// Builds a request head of exactly size bytes, terminator included. The fixed parts take 19 + 4
// bytes, so Head(8191) pads with 8168 'a's. A size below 23 would underflow the size_t
// subtraction.
std::string Head(int32_t size) {
  // "GET / HTTP/1.1\r\nX: " + padding + "\r\n\r\n" of exactly size bytes.
  std::string start = "GET / HTTP/1.1\r\nX: ";
  std::string end = "\r\n\r\n";
  return start + std::string(static_cast<size_t>(size) - start.size() - end.size(), 'a') + end;
}

// The cases pin the head limit. A block of 8191 bytes that ends in the blank line passes. Without
// a terminator, 8190 bytes still wait, but 8191 bytes are refused at once, because any terminator
// would push them over. 8189 bytes plus CR LF CR LF make 8193 and are refused. blockLength is
// nonzero only when the head is complete, and then counts through the blank line: 18 for the
// "rest" case.
TEST(WebServerScanHeader, Edges) {
  struct Case {
    const char* label;
    std::string data;
    int32_t scan;
    int32_t blockLength;
  };
  const Case kCases[] = {
      {"empty", "", kWebServerHeaderIncomplete, 0},
      {"partial", "GET / HTTP/1.1\r\n", kWebServerHeaderIncomplete, 0},
      {"complete with more behind", "GET / HTTP/1.1\r\n\r\nrest", kWebServerHeaderComplete, 18},
      {"8191 bytes pass", Head(8191), kWebServerHeaderComplete, 8191},
      {"8192 bytes fail", Head(8192), kWebServerHeaderTooLarge, 0},
      {"8190 bytes without terminator wait", std::string(8190, 'a'), kWebServerHeaderIncomplete, 0},
      {"8191 bytes without terminator fail", std::string(8191, 'a'), kWebServerHeaderTooLarge, 0},
      {"terminator right after the limit fails", std::string(8189, 'a') + "\r\n\r\n", kWebServerHeaderTooLarge, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Seeded with -5 so each case proves ScanHeader writes blockLength on every outcome, 0
    // included.
    int32_t blockLength = -5;
    EXPECT_EQ(WebServer_ScanHeader(c.data.data(), static_cast<int32_t>(c.data.size()), &blockLength), c.scan);
    EXPECT_EQ(blockLength, c.blockLength);
  }
}

// The header dictionary is case-insensitive, so a header sent as "User-Agent" is found under
// "user-agent".
class WebServerParseHead : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    Dictionary_Create(&headers);
    Dictionary_SetCaseSensitive(headers, false);
  }
  void TearDown() override { Dictionary_Release(&headers); }
  bool Parse(const std::string& block) {
    // Cleared before each parse so no header from an earlier case or call is still present.
    Dictionary_Reset(headers);
    return WebServer_ParseRequestHead(block.data(), static_cast<int32_t>(block.size()), headers, &head);
  }
  void* headers = nullptr;
  WebServerRequestHead head;
};

TEST_F(WebServerParseHead, AcceptedHeads) {
  struct Case {
    const char* block;
    const char* method;
    const char* url;
    const char* version;
    int64_t contentLength;
    bool chunked;
  };
  // Without Content-Length the length is -1. Blanks around the value are ignored. Repeated equal
  // lengths are accepted. The Transfer-Encoding value matches in any case. INT64_MAX is still
  // accepted. A protocol word "X/" gives an empty version.
  const Case kCases[] = {
      {"GET /a/b.htm?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a/b.htm?x=1", "1.1", -1, false},
      {"POST /p HTTP/1.0\r\nContent-Length: 12\r\n\r\n", "POST", "/p", "1.0", 12, false},
      {"PUT /p HTTP/1.1\r\ncontent-length:   7  \r\n\r\n", "PUT", "/p", "1.1", 7, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", "POST", "/p", "1.1", 3, false},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", "POST", "/p", "1.1", -1, true},
      {"GET / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", "GET", "/", "1.1", INT64_MAX, false},
      {"GET / X/\r\n\r\n", "GET", "/", "", -1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.block);
    // On failure, the parser's reason is printed with the case.
    ASSERT_TRUE(Parse(c.block)) << head.reason;
    EXPECT_EQ(head.status, 0);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.url, c.url);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(head.contentLength, c.contentLength);
    EXPECT_EQ(head.chunked, c.chunked);
  }
  ASSERT_TRUE(Parse("GET / HTTP/1.1\r\nUser-Agent: probe/1\r\n\r\n"));
  const char* agent = nullptr;
  ASSERT_TRUE(Dictionary_GetStringPtrByKey(headers, "user-agent", &agent));
  EXPECT_STREQ(agent, "probe/1");
}

TEST_F(WebServerParseHead, RefusedHeads) {
  struct Case {
    const char* label;
    std::string block;
    int32_t status;
  };
  // Malformed framing gives 400, and an unknown transfer coding gives 501. The first length case
  // is INT64_MAX + 1, one past the largest accepted value.
  const Case kCases[] = {
      {"Content-Length overflows", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"Content-Length of many digits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"signed Content-Length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400},
      {"hex Content-Length", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 400},
      {"list Content-Length", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", 400},
      {"empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"differing Content-Length", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"Content-Length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two Transfer-Encoding lines",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"bare LF in a header", "GET / HTTP/1.1\r\nHost: x\n\r\n\r\n", 400},
      {"bare CR in a header", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", 400},
      {"NUL in a header", std::string("GET / HTTP/1.1\r\nHost: \0\r\n\r\n", 28), 400},
      {"two words", "GET /\r\n\r\n", 400},
      {"four words", "GET / HTTP/1.1 x\r\n\r\n", 400},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"protocol without slash", "GET / HTTP\r\n\r\n", 400},
      {"method with a separator", "GE(T / HTTP/1.1\r\n\r\n", 400},
      {"method of 80 bytes", std::string(80, 'G') + " / HTTP/1.1\r\n\r\n", 400},
      {"version of 80 bytes", "GET / HTTP/" + std::string(80, '1') + "\r\n\r\n", 400},
      {"tab in the URL", "GET /a\tb HTTP/1.1\r\n\r\n", 400},
      {"not terminated", "GET / HTTP/1.1\r\n", 400},
      {"8192 bytes", Head(8192), 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(Parse(c.block));
    EXPECT_EQ(head.status, c.status);
    // Every refusal sets a non-empty reason alongside its status.
    EXPECT_STRNE(head.reason, "");
  }
}

// Feeds the body in pieces of the given size with the given room for output each time.
int32_t Decode(WebServerChunkedDecoder* decoder, const std::string& body, int32_t piece, int32_t room,
               std::string* out, size_t* used) {
  // The loop ends when Feed leaves kMore, when the body is used up, or after three calls in a row
  // consume nothing, so a decoder that never advances cannot hang the test. *used tells how far
  // the decoder read, which may stop short of the end of body.
  size_t position = 0;
  int32_t state = WebServerChunkedDecoder::kMore;
  int32_t stalls = 0;
  while (state == WebServerChunkedDecoder::kMore && position < body.size() && stalls < 3) {
    // Each call sees at most piece bytes, so piece 1 splits the body at every byte boundary.
    auto length = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(piece), body.size() - position));
    int32_t consumed = 0;
    state = decoder->Feed(body.data() + position, length, room, out, &consumed);
    // Any progress resets the stall count; only consecutive empty feeds count.
    stalls = consumed == 0 ? stalls + 1 : 0;
    position += static_cast<size_t>(consumed);
  }
  *used = position;
  return state;
}

TEST(WebServerChunkedDecoder, DecodesInAnyPieces) {
  // Chunks of 5, 6 (with an extension) and hex "A " (10, trailing blank) make 21 bytes. The zero
  // chunk and one trailer line follow, then 4 bytes ("NEXT") that belong to whatever comes after
  // the body.
  const std::string body = "5\r\nhello\r\n6;name=value\r\n world\r\nA \r\n0123456789\r\n0\r\nTrailer: t\r\n\r\nNEXT";
  for (int32_t piece : {1, 2, 3, 7, 1000}) {
    // Room 1 makes Feed stop after every output byte, so chunk data is resumed mid-chunk
    // repeatedly.
    for (int32_t room : {1, 4, 1000}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << " room " << room);
      // Limit 1000, far above the 21 decoded bytes.
      WebServerChunkedDecoder decoder(1000);
      std::string out;
      size_t used = 0;
      EXPECT_EQ(Decode(&decoder, body, piece, room, &out, &used), WebServerChunkedDecoder::kDone);
      EXPECT_EQ(out, "hello world0123456789");
      EXPECT_EQ(used, body.size() - 4) << "the bytes after the body are left";
      EXPECT_EQ(decoder.decoded(), 21);
    }
  }
}

TEST(WebServerChunkedDecoder, RefusedBodies) {
  struct Case {
    const char* label;
    std::string body;
    int64_t limit;
  };
  // "401" is hex 1025, and "200" + "201" add to 512 + 513 = 1025; both exceed 1024 by one. Sixteen
  // hex digits are refused even though their value is 1. The long size line is refused with a 1
  // MiB limit, so its length, not the body limit, trips it.
  const Case kCases[] = {
      {"over the limit in one chunk", "401\r\n", 1024},
      {"over the limit over two chunks", "200\r\n" + std::string(512, 'x') + "\r\n201\r\n", 1024},
      {"size not hex", "zz\r\n", 1024},
      {"no size", "\r\n", 1024},
      {"size with junk", "5 x\r\nhello\r\n", 1024},
      {"size of 16 hex digits", "0000000000000001\r\n", 1024},
      {"size line too long", "1;" + std::string(2000, 'e') + "\r\n", 1 << 20},
      {"bare LF after size", "5\nhello\r\n", 1024},
      {"data not followed by CR LF", "5\r\nhelloXY0\r\n\r\n", 1024},
      {"trailers too large", "0\r\n" + std::string(9000, 't') + "\r\n\r\n", 1024},
      {"bare LF in trailers", "0\r\nT: v\n\r\n", 1024},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each body is fed both byte by byte and in one piece; the verdict must not depend on the
    // split.
    for (int32_t piece : {1, 5000}) {
      WebServerChunkedDecoder decoder(c.limit);
      std::string out;
      size_t used = 0;
      EXPECT_EQ(Decode(&decoder, c.body, piece, 4096, &out, &used), WebServerChunkedDecoder::kError);
      EXPECT_STRNE(decoder.reason(), "");
      // Even a refused body never counts more decoded bytes than the limit.
      EXPECT_LE(decoder.decoded(), c.limit);
    }
  }
}

TEST(WebServerChunkedDecoder, ExactlyTheLimitPasses) {
  // Hex "a" is exactly 10 bytes against a limit of 10: the limit itself is allowed.
  WebServerChunkedDecoder decoder(10);
  std::string out;
  size_t used = 0;
  EXPECT_EQ(Decode(&decoder, "a\r\n0123456789\r\n0\r\n\r\n", 3, 100, &out, &used), WebServerChunkedDecoder::kDone);
  EXPECT_EQ(out, "0123456789");
}

}  // namespace
