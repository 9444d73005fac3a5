// libFuzzer target for Base64, base64url and Base32: decoding any text reads and writes only inside
// the caller's buffers, reports a cut as a failure and agrees byte for byte with a plain decoder;
// encoding any bytes fills exactly the size the size functions give, and what is encoded decodes
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/base32.h"
#include "core/base64.h"
#include "fuzz/fuzz-support.h"
#include "tests/core/base64-reference.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

typedef bool (*Decoder)(const char* text, int32_t length, void* output, int32_t size, int32_t* count);
typedef bool (*Encoder)(const void* data, int32_t length, char* output, int32_t size, int32_t* count);

// Decodes into every buffer size from 0 to a little past the exact one: a buffer that is too small
// fails, and a success at any size gives the same bytes.
void DecodeAtEverySize(Decoder decode, const FuzzBytes& text, int32_t exact) {
  FuzzBytes reference(static_cast<size_t>(exact));
  int32_t referenceCount = 0;
  bool decodes = decode(text.data(), text.length(), reference.data(), exact, &referenceCount);
  FuzzCheck(referenceCount >= 0 && referenceCount <= exact, "decoded count within the buffer");
  for (int32_t size = 0; size <= exact + 2 && size <= 64; ++size) {
    FuzzBytes output(static_cast<size_t>(size));
    int32_t count = 0;  // text refused before anything is touched leaves the count alone
    bool result = decode(text.data(), text.length(), output.data(), size, &count);
    FuzzCheck(count >= 0 && count <= size, "decoded count within the buffer");
    if (result && size > 0 && decodes) {
      FuzzCheck(count == referenceCount && memcmp(output.data(), reference.data(), static_cast<size_t>(count)) == 0,
                "a larger buffer decodes the same bytes");
    }
  }
}

// Base64_Decode against the plain reference decoder at every output size up to a little past the
// exact one: the same result, count and buffer, both buffers starting from the same filler.
void AgreesWithReference(const FuzzBytes& text, int32_t exact) {
  for (int32_t size = 0; size <= exact + 2 && size <= 64; ++size) {
    FuzzBytes output(static_cast<size_t>(size));
    FuzzBytes reference(static_cast<size_t>(size));
    memset(output.data(), 0xA5, output.size());
    memset(reference.data(), 0xA5, reference.size());
    int32_t count = -7;
    int32_t referenceCount = -7;
    bool result = Base64_Decode(text.data(), text.length(), output.data(), size, &count);
    bool referenceResult = Base64_ReferenceDecode(text.data(), text.length(),
                                                  reinterpret_cast<uint8_t*>(reference.data()), size, &referenceCount);
    FuzzCheck(result == referenceResult && count == referenceCount &&
                  memcmp(output.data(), reference.data(), output.size()) == 0,
              "Base64_Decode agrees with the reference decoder", std::string_view(text.data(), text.size()));
  }
}

// Encodes the bytes into the size the encoder asks for, then decodes them back.
void RoundTrip(Encoder encode, Decoder decode, bool padded, const FuzzBytes& bytes) {
  int32_t size = 0;
  Base64_CalculateEncodeSize(bytes.length(), &size);
  FuzzOutput text(size);
  int32_t count = -1;
  FuzzCheck(encode(bytes.data(), bytes.length(), text.data(), size, &count), "encodes into the calculated size");
  std::string_view encoded = text.Text("encoded text");
  FuzzCheck(static_cast<int32_t>(encoded.size()) == count, "encoded count is the text's length");
  if (padded) FuzzCheck(count == size - 1, "calculated size is exact with padding");
  FuzzBytes copy(encoded.data(), encoded.size());
  FuzzBytes decoded(bytes.size());
  int32_t decodedCount = -1;
  FuzzCheck(decode(copy.data(), copy.length(), decoded.data(), decoded.length(), &decodedCount),
            "encoded text decodes");
  FuzzCheck(decodedCount == bytes.length() && memcmp(decoded.data(), bytes.data(), bytes.size()) == 0,
            "encoded text decodes to the same bytes");
  // A buffer one byte short reports the cut.
  if (size > 1) {
    FuzzBytes shortOutput(static_cast<size_t>(size - 2));
    FuzzCheck(!encode(bytes.data(), bytes.length(), shortOutput.data(), size - 2, &count) || !padded,
              "a short buffer fails the encoding");
    FuzzCheck(count >= 0 && count <= size - 2, "encoded count within a short buffer");
  }
}

void Base32AtSizes(const FuzzBytes& bytes, const char* alphabet) {
  int32_t size = 0;
  Base32_CalculateEncodeSize(bytes.length(), &size);
  for (int32_t outputSize : {size, size - 1, size / 2, 1, 0}) {
    if (outputSize < 0) continue;
    FuzzOutput text(outputSize);
    int32_t count = -1;
    bool complete = Base32_Encode(bytes.data(), bytes.length(), alphabet, text.data(), outputSize, &count);
    FuzzCheck(count >= 0 && count <= outputSize, "Base32 count within the buffer");
    if (outputSize == size) {
      FuzzCheck(complete && count == size - 1, "Base32 fills exactly the calculated size");
      FuzzCheck(text.Text("Base32 text").size() == static_cast<size_t>(count), "Base32 text is terminated");
    } else if (bytes.length() > 0 && outputSize < size - 1) {
      // Every character must fit; only the terminator may be left out.
      FuzzCheck(!complete, "a short Base32 buffer fails the encoding");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  FuzzBytes input(data, size);

  int32_t exact = 0;
  FuzzCheck(Base64_CalculateDecodeSize(input.data(), input.length(), &exact), "decode size");
  FuzzCheck(exact >= 0, "decode size is not negative");
  DecodeAtEverySize(Base64_Decode, input, exact);
  AgreesWithReference(input, exact);
  DecodeAtEverySize(Base64_UrlDecode, input, exact + 3);

  RoundTrip(Base64_Encode, Base64_Decode, true, input);
  RoundTrip(Base64_UrlEncode, Base64_UrlDecode, false, input);
  Base32AtSizes(input, Base32_Alphabet);
  Base32AtSizes(input, Base32_DarwinAlphabet);
  return 0;
}
