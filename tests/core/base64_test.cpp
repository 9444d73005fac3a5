// Tests of Base32 and Base64: RFC 4648 vectors, the output limits, and agreement with basenc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/base32.h"
#include "core/base64.h"
#include "tests/core/base64-reference.h"
#include "tests/core/test-support.h"

namespace {

// Sizes the output with Base64_CalculateEncodeSize and fills it with '#', so any character the
// encoder does not write stays visible. The check on out[count] expects a NUL right after the
// text, so the calculated size includes room for a terminator. The returned string stops before
// that NUL.
std::string Encode64(const std::string& data) {
  int32_t size = 0;
  Base64_CalculateEncodeSize(static_cast<int32_t>(data.size()), &size);
  std::string out(size, '#');
  int32_t count = 0;
  EXPECT_TRUE(Base64_Encode(data.data(), static_cast<int32_t>(data.size()), out.data(), size, &count));
  EXPECT_EQ(out[count], 0);
  return out.substr(0, count);
}

// Works the same way as Encode64 but with a choice of alphabet, defaulting to Base32_Alphabet. It
// does not check for a terminator.
std::string Encode32(const std::string& data, const char* alphabet = Base32_Alphabet) {
  int32_t size = 0;
  Base32_CalculateEncodeSize(static_cast<int32_t>(data.size()), &size);
  std::string out(size, '#');
  int32_t count = 0;
  EXPECT_TRUE(Base32_Encode(data.data(), static_cast<int32_t>(data.size()), alphabet, out.data(), size, &count));
  return out.substr(0, count);
}

// The buffer is twice the data plus 8. That is more than the unpadded url form needs, which is
// about four characters for every three bytes, so a failure here comes from the encoder and not
// from a lack of room.
std::string UrlEncode(const std::string& data) {
  std::string out(data.size() * 2 + 8, '#');
  int32_t count = 0;
  EXPECT_TRUE(Base64_UrlEncode(data.data(), static_cast<int32_t>(data.size()), out.data(),
                               static_cast<int32_t>(out.size()), &count));
  return out.substr(0, count);
}

bool Decode(const std::string& text, std::string* data, bool url = false, int32_t size = 256) {
  std::string out(size, '\0');
  // The count starts at -1, so a decoder that never sets it yields an empty string instead of a
  // substring of the zero-filled buffer.
  int32_t count = -1;
  bool result = url ? Base64_UrlDecode(text.data(), static_cast<int32_t>(text.size()), out.data(), size, &count)
                    : Base64_Decode(text.data(), static_cast<int32_t>(text.size()), out.data(), size, &count);
  *data = out.substr(0, count < 0 ? 0 : count);
  return result;
}

// Base64_CalculateDecodeSize on the padded text must give the exact plain length, so padding is
// taken off the count. For example, "Zm8=" has four characters and gives 2, not 3.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"Man", "TWFu"}, {"M", "TQ=="}, {"Ma", "TWE="},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Encode64(plain), encoded);
    std::string decoded;
    EXPECT_TRUE(Decode(encoded, &decoded));
    EXPECT_EQ(decoded, plain);
    int32_t size = -1;
    Base64_CalculateDecodeSize(encoded, static_cast<int32_t>(strlen(encoded)), &size);
    EXPECT_EQ(size, static_cast<int32_t>(strlen(plain)));
  }
}

// Each vector is padded with '=' to eight characters. The Darwin alphabet gives a different,
// lower-case text for the same bytes.
TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "MY======"}, {"fo", "MZXQ===="}, {"foo", "MZXW6==="}, {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"}, {"hello", "NBSWY3DP"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Encode32(plain), encoded);
  }
  EXPECT_EQ(Encode32("hello", Base32_DarwinAlphabet), "d1kprv3g");
  int32_t size = 0;
  // Twenty bytes are 160 bits, which make 32 characters of 5 bits each. The size reported is one
  // more than that.
  EXPECT_TRUE(Base32_CalculateEncodeSize(20, &size));
  EXPECT_EQ(size, 33);
}

// Four characters for "Man" fit exactly, so the call succeeds without writing a terminator. Six
// bytes need eight characters, so a size of 6 keeps the first six ("TWFuTW") and fails. Base32
// "hello" needs eight characters, so a size of 5 stores five and fails.
TEST(Base64, OutputLimits) {
  char out[8];
  memset(out, '#', sizeof(out));
  int32_t count = -1;
  EXPECT_TRUE(Base64_Encode("Man", 3, out, 4, &count));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(out[4], '#') << "no room, no terminator";
  // A single character of room is less than one group, and nothing is counted.
  EXPECT_FALSE(Base64_Encode("Man", 3, out, 1, &count));
  EXPECT_EQ(count, 0);
  // A cut encoding is reported as a failure, with what was written.
  EXPECT_FALSE(Base64_Encode("ManMan", 6, out, 6, &count));
  EXPECT_EQ(count, 6);
  EXPECT_EQ(std::string(out, 6), "TWFuTW");
  EXPECT_FALSE(Base32_Encode("hello", 5, Base32_Alphabet, out, 5, &count));
  EXPECT_EQ(count, 5);
}

// bytes is what must be stored even when result is false, because a failed decode keeps the groups
// it finished before stopping.
struct DecodeCase {
  const char* text;
  bool result;
  const char* bytes;
};

// "TQ==TWFu" succeeds with only "M", because a padded group ends the text. "TWFu TWFu" and "TWFuT"
// fail but keep "Man" from the whole group before the bad one. "=AAA" and "A=AA" fail because the
// first two characters of a group must be data.
TEST(Base64, DecodeCases) {
  const DecodeCase cases[] = {
      {"TQ==", true, "M"},      {"TWE=", true, "Ma"},  {"TWFu", true, "Man"},    {"TW=", false, ""},
      {"TW=u", false, ""},      {"TQ==TWFu", true, "M"}, {"TW Fu", false, ""},  {"TWFu TWFu", false, "Man"},
      {"TWFuT", false, "Man"},  {"", true, ""},        {"=AAA", false, ""},      {"A=AA", false, ""},
      {"TWFu\nTWFu", false, "Man"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string decoded;
    EXPECT_EQ(Decode(c.text, &decoded), c.result);
    EXPECT_EQ(decoded, c.bytes);
  }
  std::string cut;
  // "TWFu" decodes to three bytes but only two fit, so the call stores "Ma" and still reports
  // failure.
  EXPECT_FALSE(Decode("TWFu", &cut, false, 2)) << "bytes that found no room are not success";
  EXPECT_EQ(cut, "Ma");
  int32_t count = -1;
  char out[4];
  // A negative output size fails and reports nothing stored.
  EXPECT_FALSE(Base64_Decode("TWFu", 4, out, -1, &count));
  EXPECT_EQ(count, 0);
}

// 0xFB 0xFF encodes to "-_8" with no padding. The decoder accepts the text with or without the
// '='. "abcde" has a length of 1 modulo 4 and is rejected.
TEST(Base64, UrlForm) {
  EXPECT_EQ(UrlEncode("\xFB\xFF"), "-_8");
  std::string decoded;
  EXPECT_TRUE(Decode("-_8", &decoded, true));
  EXPECT_EQ(decoded, "\xFB\xFF");
  EXPECT_TRUE(Decode("-_8=", &decoded, true));
  EXPECT_EQ(decoded, "\xFB\xFF");
  EXPECT_FALSE(Decode("abcde", &decoded, true));
  // Exactly sized for the unpadded text, without room for padding.
  char out[4];
  int32_t count = 0;
  // Four bytes hold the three characters plus the terminator that EXPECT_STREQ relies on.
  EXPECT_TRUE(Base64_UrlEncode("\xFB\xFF", 2, out, 4, &count));
  EXPECT_STREQ(out, "-_8");
  int32_t size = -1;
  // For unpadded text, each leftover pair of characters counts as one byte and each leftover three
  // as two. So "TWE" gives 2, and "TWFuTW" gives 3 + 1 = 4.
  Base64_CalculateDecodeSize("TWE", 3, &size);
  EXPECT_EQ(size, 2);
  Base64_CalculateDecodeSize("", 0, &size);
  EXPECT_EQ(size, 0);
  Base64_CalculateDecodeSize("TWFuTW", 6, &size);
  EXPECT_EQ(size, 4);
}

// The names show that Base64_ExpandKey matches them without regard to case. Its result is a C
// string in out. "?" "?>" is split so that the three characters are not read as a trigraph.
TEST(Base64, Macros) {
  char out[64];
  struct Case {
    const char* name;
    const char* argument;
    const char* result;
  };
  const Case cases[] = {
      {"Base64ToHex", "AAE=", "0001"},      {"ToBase64Url", "?" "?>", "Pz8-"}, {"tobase64", "Man", "TWFu"},
      {"Base64Encode", "M", "TQ=="},        {"FromBase64", "TWFu", "Man"},  {"base64decode", "TWE=", "Ma"},
      {"HexToBase64", "4d616e", "TWFu"},    {"FromBase64Url", "Pz8-", "?" "?>"}, {"Base64UrlDecode", "-_8", "\xFB\xFF"},
      {"Base64UrlEncode", "\xFB\xFF", "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out[0] = 0;
    EXPECT_TRUE(Base64_ExpandKey(nullptr, c.name, c.argument, out, sizeof(out)));
    EXPECT_STREQ(out, c.result);
  }
  // A missing argument and a name the function does not know both give false.
  EXPECT_FALSE(Base64_ExpandKey(nullptr, "ToBase64", nullptr, out, sizeof(out)));
  EXPECT_FALSE(Base64_ExpandKey(nullptr, "Other", "x", out, sizeof(out)));
  // A size of 3 cuts the result to two characters plus a terminator, and the call still returns
  // true.
  EXPECT_TRUE(Base64_ExpandKey(nullptr, "FromBase64", "TWFu", out, 3));
  EXPECT_STREQ(out, "Ma");
  EXPECT_TRUE(Base64_ExpandKey(nullptr, "ToBase64", "Man", out, 3));
  EXPECT_STREQ(out, "TW");
}

// Runs basenc on a file and returns its output without line breaks.
std::string Basenc(const char* option, const std::string& path) {
  // The --wrap=0 option keeps basenc from adding line breaks, so its output compares directly with
  // the encoders' single-line text.
  std::string command = std::string("basenc --wrap=0 ") + option + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
  // pclose returns basenc's exit status, so 0 means the command ran and succeeded.
  EXPECT_EQ(pclose(pipe), 0);
  return output;
}

// The fixed seed makes the random data the same on every run. The lengths cover each remainder
// modulo 3 and also longer buffers.
TEST(Base64, AgreesWithBasenc) {
  TestTempDir dir;
  std::mt19937 random(1234);
  for (size_t length : {1u, 2u, 3u, 4u, 5u, 31u, 256u, 1000u}) {
    SCOPED_TRACE(length);
    std::string data(length, '\0');
    for (char& byte : data) byte = static_cast<char>(random());
    std::string path = dir.File("data.bin");
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::string standard = Basenc("--base64", path);
    EXPECT_EQ(Encode64(data), standard);
    std::string url = Basenc("--base64url", path);
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(UrlEncode(data), url);
    EXPECT_EQ(Encode32(data), Basenc("--base32", path));
    std::string decoded;
    // The output is sized to exactly the decoded length, so both decoders must succeed without
    // spare room.
    EXPECT_TRUE(Decode(standard, &decoded, false, static_cast<int32_t>(length)));
    EXPECT_EQ(decoded, data);
    EXPECT_TRUE(Decode(url, &decoded, true, static_cast<int32_t>(length)));
    EXPECT_EQ(decoded, data);
    int32_t size = -1;
    // The size calculated from the unpadded url text must equal the original length.
    Base64_CalculateDecodeSize(url.data(), static_cast<int32_t>(url.size()), &size);
    EXPECT_EQ(size, static_cast<int32_t>(length));
  }
}

// Decodes the text with Base64_Decode and with the reference into buffers of the given size that
// have guard bytes behind them, both starting from the same filler, and compares the results, the
// counts and every byte of the buffers. The text sits in a block of its exact length.
testing::AssertionResult DecodesAsReference(std::string_view text, int32_t size) {
  // Eight guard bytes after the output let a write past size show up as a difference between the
  // buffers. Both buffers start as the same 0xA5 filler, so bytes that neither decoder touches
  // still compare equal.
  constexpr size_t kGuard = 8;
  constexpr uint8_t kFiller = 0xA5;
  std::vector<char> exact(text.begin(), text.end());
  // An empty vector may have no storage, so the empty text is passed as "".
  const char* input = exact.empty() ? "" : exact.data();
  auto length = static_cast<int32_t>(text.size());
  // A negative size still gets the guard bytes, which catch any write at all.
  std::vector<uint8_t> fast(static_cast<size_t>(std::max(size, 0)) + kGuard, kFiller);
  std::vector<uint8_t> reference = fast;
  // Both counts start at -7, so a decoder that leaves the count unset matches only if the other
  // one leaves it unset too.
  int32_t fastCount = -7;
  int32_t referenceCount = -7;
  bool fastResult = Base64_Decode(input, length, fast.data(), size, &fastCount);
  bool referenceResult = Base64_ReferenceDecode(input, length, reference.data(), size, &referenceCount);
  if (fastResult == referenceResult && fastCount == referenceCount && fast == reference) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "text [" << text << "] size " << size << ": result " << fastResult
                                     << " count " << fastCount << ", the reference gives result " << referenceResult
                                     << " count " << referenceCount
                                     << (fast == reference ? "" : "; the buffers differ");
}

// Every output size from none (and a negative one) to a little past the decoded length.
testing::AssertionResult DecodesAsReferenceAtEverySize(std::string_view text) {
  // The sizes run up to three bytes per four characters plus 3. For an 8-character text, that is 6
  // + 3 = 9, so the sizes go from -1 through 9 and take in 0, every short size, the exact size and
  // a few past it.
  auto sizes = static_cast<int32_t>(text.size() / 4 * 3 + 3);
  for (int32_t size = -1; size <= sizes; ++size) {
    testing::AssertionResult same = DecodesAsReference(text, size);
    if (!same) return same;
  }
  return testing::AssertionSuccess();
}

TEST(Base64, DecodeAgreesWithReference) {
  // Decoded lengths that end in each padding, a piece digest (20 bytes, one '='), and longer ones
  // that run through many whole groups.
  std::mt19937 random(2024);
  std::vector<std::string> encodings;
  for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 20u, 21u, 22u, 47u, 48u}) {
    std::string data(length, '\0');
    for (char& byte : data) byte = static_cast<char>(random());
    encodings.push_back(Encode64(data));
  }
  // A 20-byte text of all 0xFF encodes mostly to the alphabet's last character, '/'.
  encodings.push_back(Encode64(std::string(20, '\xFF')));
  // Characters that are not data in every place: padding, bytes outside the alphabet, the url
  // alphabet's own two, a NUL and bytes with the top bit set.
  const char replacements[] = {'=', '!', ' ', '\n', '-', '_', '\0', '\x80', '\xFF', '@', '[', '`', '{', '.'};
  const char* suffixes[] = {"=", "==", "A", "AAAA", "QQ==", "!", "TWFu"};
  for (const std::string& encoded : encodings) {
    SCOPED_TRACE(encoded);
    EXPECT_TRUE(DecodesAsReferenceAtEverySize(encoded));
    // Every proper prefix of the text is tested, which gives lengths in each remainder modulo 4
    // and cuts through the padding.
    for (size_t cut = 0; cut < encoded.size(); ++cut) {
      EXPECT_TRUE(DecodesAsReferenceAtEverySize(std::string_view(encoded).substr(0, cut)));
    }
    for (size_t position = 0; position < encoded.size(); ++position) {
      for (char replacement : replacements) {
        std::string changed = encoded;
        changed[position] = replacement;
        EXPECT_TRUE(DecodesAsReferenceAtEverySize(changed));
      }
    }
    for (const char* suffix : suffixes) EXPECT_TRUE(DecodesAsReferenceAtEverySize(encoded + suffix));
    // find returns npos when there is no '=', and substr then keeps the whole text.
    std::string unpadded = encoded.substr(0, encoded.find('='));
    EXPECT_TRUE(DecodesAsReferenceAtEverySize(unpadded));
  }
  // Short random texts mostly of the alphabet with '=' and a few strangers.
  const std::string_view characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/====!\n";
  for (int round = 0; round < 3000; ++round) {
    // random() % 41 gives lengths from 0 to 40.
    std::string text(random() % 41, '\0');
    for (char& character : text) character = characters[random() % characters.size()];
    EXPECT_TRUE(DecodesAsReferenceAtEverySize(text));
  }
  // A negative length is an empty text.
  uint8_t fast[4] = {};
  uint8_t reference[4] = {};
  int32_t fastCount = -7;
  int32_t referenceCount = -7;
  // Only the results and the counts are compared here, not the buffers.
  EXPECT_EQ(Base64_Decode("TWFu", -4, fast, 4, &fastCount),
            Base64_ReferenceDecode("TWFu", -4, reference, 4, &referenceCount));
  EXPECT_EQ(fastCount, referenceCount);
}

TEST(Base64DeathTest, NullPointersAbort) {
  TestCore_Init();
  int32_t count = 0;
  char out[8];
  // Each null pointer makes the call abort with "Pointer is NULL", whether it is the input, the
  // count or the Base32 alphabet.
  EXPECT_DEATH(Base64_Encode(nullptr, 3, out, 8, &count), "Pointer is NULL");
  EXPECT_DEATH(Base64_Decode("TWFu", 4, out, 8, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Base32_Encode("a", 1, nullptr, out, 8, &count), "Pointer is NULL");
}

}  // namespace

// The lengths 1, 5 and 9 are each 1 modulo 4. Such texts fail before the count is written, so it
// keeps its 77. A valid four-character text sets the count to 3.
TEST(Base64Url, LengthOfOneModuloFourLeavesTheCountAlone) {
  for (const char* text : {"A", "QUJDR", "QUJDRA-_9"}) {
    SCOPED_TRACE(text);
    char out[16];
    int32_t count = 77;
    EXPECT_FALSE(Base64_UrlDecode(text, static_cast<int32_t>(strlen(text)), out, sizeof out, &count));
    EXPECT_EQ(count, 77);
  }
  char out[16];
  int32_t count = 77;
  EXPECT_TRUE(Base64_UrlDecode("QUJD", 4, out, sizeof out, &count));
  EXPECT_EQ(count, 3);
}
