// A plain Base64 decoder written straight from Base64_Decode's contract, one group and one byte at
// a time, for the tests and the fuzzer to hold the fast decoder against byte for byte.
#pragma once

#include <cstdint>
#include <string_view>

// Same arguments and results as Base64_Decode: true when the whole text decoded into the output;
// false for malformed text and for bytes that found no room; *count = the bytes stored, and no
// byte stored past them.
inline bool Base64_ReferenceDecode(const char* text, int32_t length, uint8_t* output, int32_t size,
                                   int32_t* count) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  *count = 0;
  if (size < 0) return false;
  if (length <= 0) return true;
  // Nothing can be stored, so nothing is looked at.
  if (size == 0) return true;
  std::string_view all(text, static_cast<size_t>(length));
  int32_t stored = 0;
  for (size_t offset = 0;; offset += 4) {
    if (all.size() - offset < 4) return false;
    std::string_view group = all.substr(offset, 4);
    size_t values[4];
    for (int index = 0; index < 4; ++index) values[index] = kAlphabet.find(group[index]);
    auto data = [&values](int index) { return values[index] != std::string_view::npos; };
    // '=' stands only at the end of a group, as the last one or the last two characters.
    int32_t groupBytes = 0;
    if (!data(0) || !data(1)) return false;
    if (group[2] == '=' && group[3] == '=') {
      groupBytes = 1;
    } else if (data(2) && group[3] == '=') {
      groupBytes = 2;
    } else if (data(2) && data(3)) {
      groupBytes = 3;
    } else {
      return false;
    }
    uint32_t bits = 0;
    for (int index = 0; index < 4; ++index) bits = bits << 6 | (data(index) ? static_cast<uint32_t>(values[index]) : 0);
    for (int32_t index = 0; index < groupBytes; ++index) {
      if (stored == size) return false;
      output[stored++] = static_cast<uint8_t>(bits >> (16 - 8 * index));
      *count = stored;
    }
    // A padded group ends the text: what follows it is not read.
    if (groupBytes < 3) return true;
    if (offset + 4 == all.size()) return true;
    if (stored == size) return false;
  }
}
