// libFuzzer target for the VCDIFF window decoder: whatever the window, the source and the output
// room, the decoder reads only inside the delta and source buffers, writes only between the start
// position and the capacity, and a window that decodes into some room decodes to the same bytes
// into more room.
//
// Input: source length (2 bytes, little-endian), output capacity (2 bytes), start position (1
// byte), then the source bytes and the window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/vcdiffdecoder.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kHeaderLength = 5;
constexpr uint8_t kUntouched = 0xA7;

struct Decoded {
  bool ok = false;
  int32_t position = 0;
  FuzzBytes output;
  explicit Decoded(size_t capacity) : output(capacity) {}
};

// Runs Init and Decode on fresh copies of the buffers, each of its exact size on the heap.
void Decode(void* decoder, const FuzzBytes& delta, const FuzzBytes& source, int32_t start, Decoded* result) {
  memset(result->output.data(), kUntouched, result->output.size());
  VCDiffDecoder_SetSourceWindowPieceIndex(decoder, 1);
  VCDiffDecoder_SetSourceWindowPieceCount(decoder, 2);
  VCDiffDecoder_SetDeltaBuffer(decoder, delta.data(), delta.length());
  if (!VCDiffDecoder_Init(decoder)) {
    int32_t index = -1, count = -1;
    VCDiffDecoder_GetSourceWindowPieceIndex(decoder, &index);
    VCDiffDecoder_GetSourceWindowPieceCount(decoder, &count);
    FuzzCheck(index == 1 && count == 2, "a refused window leaves the piece numbers");
    return;
  }
  int32_t index = -1, count = -1;
  VCDiffDecoder_GetSourceWindowPieceIndex(decoder, &index);
  VCDiffDecoder_GetSourceWindowPieceCount(decoder, &count);
  FuzzCheck(index >= 0 && count >= 0 && static_cast<int64_t>(index) + count <= INT32_MAX,
            "piece numbers stay within 32-bit signed arithmetic");
  VCDiffDecoder_SetSourceBuffer(decoder, source.data(), source.length());
  result->position = start;
  result->ok = VCDiffDecoder_Decode(decoder, result->output.data(), result->output.length(), &result->position);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(result->output.data());
  if (!result->ok) {
    FuzzCheck(result->position == start, "a failed decode leaves the position");
    for (int32_t at = 0; at < start; ++at) FuzzCheck(bytes[at] == kUntouched, "written before the start");
    return;
  }
  FuzzCheck(result->position >= start && result->position <= result->output.length(), "position inside the output");
  for (int32_t at = 0; at < start; ++at) FuzzCheck(bytes[at] == kUntouched, "written before the start");
  for (int32_t at = result->position; at < result->output.length(); ++at)
    FuzzCheck(bytes[at] == kUntouched, "written past the bytes produced");
  // The window is consumed: decoding it again needs a new Init.
  int32_t again = start;
  FuzzCheck(!VCDiffDecoder_Decode(decoder, result->output.data(), result->output.length(), &again),
            "a window decodes once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderLength) return 0;
  size_t sourceLength = std::min<size_t>(data[0] | (data[1] << 8), size - kHeaderLength);
  int32_t capacity = data[2] | (data[3] << 8);
  int32_t start = std::min<int32_t>(data[4], capacity);
  FuzzBytes source(data + kHeaderLength, sourceLength);
  FuzzBytes delta(data + kHeaderLength + sourceLength, size - kHeaderLength - sourceLength);

  void* decoder = nullptr;
  VCDiffDecoder_Create(&decoder);
  Decoded first(static_cast<size_t>(capacity));
  Decode(decoder, delta, source, start, &first);
  if (first.ok) {
    Decoded roomier(static_cast<size_t>(capacity) + 64);
    Decode(decoder, delta, source, start, &roomier);
    FuzzCheck(roomier.ok && roomier.position == first.position, "more room decodes the same length");
    FuzzCheck(memcmp(roomier.output.data() + start, first.output.data() + start,
                     static_cast<size_t>(first.position - start)) == 0,
              "more room decodes the same bytes");
  }
  VCDiffDecoder_Release(&decoder);
  return 0;
}
