// Base64 and base64url (RFC 4648 sections 4 and 5) into caller-sized buffers, and the string
// macros that apply them.
#include "core/base64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/str.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0x80;
constexpr int32_t kMacroDataLimit = 4096;

constexpr auto kLookupTable = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (int index = 0; index < 64; index++) table[static_cast<uint8_t>(kAlphabet[index])] = static_cast<uint8_t>(index);
  table['='] = 0;
  return table;
}();

// The same without '=': a group found in it holds four data characters.
constexpr auto kDataLookup = [] {
  std::array<uint8_t, 256> table = kLookupTable;
  table['='] = kInvalid;
  return table;
}();

bool Valid(char c) { return kDecodeLookup[static_cast<uint8_t>(c)] != kInvalid; }

// The whole standard encoding of the data.
std::string EncodeToString(const void* data, int32_t length) {
  int32_t size = 0;
  Base64_CalculateEncodeSize(length, &size);
  std::string text(size, '\0');
  int32_t count = 0;
  Base64_Encode(data, length, text.data(), size, &count);
  text.resize(count);
  return text;
}

// Copies text into the caller's buffer under the encoders' rules: count = characters written, a
// terminator when there is room, true only when all of it was written.
bool PublishText(const std::string& text, char* output, int32_t size, int32_t* count) {
  auto written = static_cast<int32_t>(std::min<size_t>(text.size(), size > 0 ? size : 0));
  std::copy_n(text.data(), written, output);
  if (written < size) output[written] = 0;
  *count = written;
  return written == static_cast<int32_t>(text.size());
}

}  // namespace

const uint8_t kDecodeLookup[256] = {
#define ROW(base)                                                                                        \
  kLookupTable[base + 0], kLookupTable[base + 1], kLookupTable[base + 2], kLookupTable[base + 3],         \
      kLookupTable[base + 4], kLookupTable[base + 5], kLookupTable[base + 6], kLookupTable[base + 7],     \
      kLookupTable[base + 8], kLookupTable[base + 9], kLookupTable[base + 10], kLookupTable[base + 11],   \
      kLookupTable[base + 12], kLookupTable[base + 13], kLookupTable[base + 14], kLookupTable[base + 15]
    ROW(0),   ROW(16),  ROW(32),  ROW(48),  ROW(64),  ROW(80),  ROW(96),  ROW(112),
    ROW(128), ROW(144), ROW(160), ROW(176), ROW(192), ROW(208), ROW(224), ROW(240),
#undef ROW
};

bool Base64_Encode(const void* data, int32_t length, char* output, int32_t size, int32_t* count) {
  Debug_CheckPointer(data);
  Debug_CheckPointer(output);
  Debug_CheckPointer(count);
  const auto* bytes = static_cast<const uint8_t*>(data);
  int32_t written = 0;
  bool complete = true;
  // Whole groups with room for all four characters take the short path.
  int32_t offset = 0;
  for (; length - offset >= 3 && size - written >= 4; offset += 3) {
    uint32_t bits = (bytes[offset] << 16) | (bytes[offset + 1] << 8) | bytes[offset + 2];
    output[written] = kAlphabet[bits >> 18];
    output[written + 1] = kAlphabet[(bits >> 12) & 0x3F];
    output[written + 2] = kAlphabet[(bits >> 6) & 0x3F];
    output[written + 3] = kAlphabet[bits & 0x3F];
    written += 4;
  }
  for (; offset < length && complete; offset += 3) {
    if (size - written < 2) {
      complete = false;
      break;
    }
    int32_t groupBytes = std::min(length - offset, 3);
    uint32_t bits = bytes[offset] << 16;
    if (groupBytes > 1) bits |= bytes[offset + 1] << 8;
    if (groupBytes > 2) bits |= bytes[offset + 2];
    for (int32_t index = 0; index < 4; index++) {
      if (written >= size) {
        complete = false;
        break;
      }
      output[written++] = index <= groupBytes ? kAlphabet[(bits >> (18 - 6 * index)) & 0x3F] : '=';
    }
  }
  if (written < size) output[written] = 0;
  *count = written;
  return complete;
}

bool Base64_Decode(const char* text, int32_t length, void* output, int32_t size, int32_t* count) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(output);
  Debug_CheckPointer(count);
  *count = 0;
  if (size < 0) return false;
  if (length < 4 || size == 0) return length <= 0 || size == 0;
  auto* bytes = static_cast<uint8_t*>(output);
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  int32_t stored = 0;
  int32_t offset = 0;
  // Groups of four data characters that are not the last group and whose bytes fit take the
  // short path; anything else falls to the checks below. How many can is known before the loop,
  // which then counts groups alone (a digest of a piece list is decoded per piece).
  const int32_t shortGroups = std::min((length - 1) / 4, size / 3);
  for (int32_t group = 0; group < shortGroups; ++group, offset += 4, stored += 3) {
    uint32_t a = kDataLookup[in[offset]], b = kDataLookup[in[offset + 1]];
    uint32_t c = kDataLookup[in[offset + 2]], d = kDataLookup[in[offset + 3]];
    if ((a | b | c | d) & kInvalid) break;
    uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    bytes[stored] = static_cast<uint8_t>(bits >> 16);
    bytes[stored + 1] = static_cast<uint8_t>(bits >> 8);
    bytes[stored + 2] = static_cast<uint8_t>(bits);
  }
  *count = stored;
  if (length - offset < 4) return false;
  for (;; offset += 4) {
    const char* group = text + offset;
    // Padding may stand only in the last two places of a group.
    if (!Valid(group[0]) || !Valid(group[1]) || !Valid(group[2]) || group[0] == '=' || group[1] == '=') return false;
    int32_t groupBytes = 3;
    if (group[2] == '=') {
      if (group[3] != '=') return false;
      groupBytes = 1;
    } else {
      if (!Valid(group[3])) return false;
      if (group[3] == '=') groupBytes = 2;
    }
    uint32_t bits = (kDecodeLookup[static_cast<uint8_t>(group[0])] << 18) |
                    (kDecodeLookup[static_cast<uint8_t>(group[1])] << 12) |
                    (kDecodeLookup[static_cast<uint8_t>(group[2])] << 6) | kDecodeLookup[static_cast<uint8_t>(group[3])];
    int32_t fits = std::min(groupBytes, size - stored);
    for (int32_t index = 0; index < fits; index++) bytes[stored++] = static_cast<uint8_t>(bits >> (16 - 8 * index));
    *count = stored;
    // Bytes that found no room are a failure the caller must see, not a silent cut.
    if (fits < groupBytes) return false;
    if (groupBytes < 3) return true;
    int32_t remaining = length - offset - 4;
    if (remaining == 0) return true;
    if (stored == size) return false;
    if (remaining < 4) return false;
  }
}

bool Base64_UrlEncode(const void* data, int32_t length, char* output, int32_t size, int32_t* count) {
  Debug_CheckPointer(data);
  Debug_CheckPointer(output);
  Debug_CheckPointer(count);
  std::string text = EncodeToString(data, length);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return PublishText(text, output, size, count);
}

bool Base64_UrlDecode(const char* text, int32_t length, void* output, int32_t size, int32_t* count) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(output);
  Debug_CheckPointer(count);
  if (length < 0) length = 0;
  // No group of base64url text is ever one character long: refused before anything is touched.
  if (length % 4 == 1) return false;
  *count = 0;
  std::string standard(text, length);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  if (length % 4 == 2) standard += "==";
  if (length % 4 == 3) standard += "=";
  return Base64_Decode(standard.data(), static_cast<int32_t>(standard.size()), output, size, count);
}

bool Base64_CalculateEncodeSize(int32_t length, int32_t* size) {
  Debug_CheckPointer(size);
  *size = 4 * ((length + 2) / 3) + 1;
  return true;
}

bool Base64_CalculateDecodeSize(const char* text, int32_t length, int32_t* size) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(size);
  int32_t rounded = length + 2 < 0 ? 0 : ((length + 2) / 4) * 4;
  if (rounded == 0) {
    *size = 0;
  } else if (rounded == length) {
    *size = 3 * rounded / 4 - (text[length - 1] == '=') - (text[length - 2] == '=');
  } else {
    *size = 3 * rounded / 4 - (rounded - length);
  }
  return true;
}

bool Base64_ExpandKey(void* user, const char* name, const char* argument, char* output, int32_t size) {
  (void)user;
  Debug_CheckPointer(name);
  Debug_CheckPointer(output);
  if (argument == nullptr) return false;
  auto is = [name](const char* candidate) { return String_CompareWithoutCase(name, candidate); };
  auto argumentLength = static_cast<int32_t>(strlen(argument));
  int32_t count = 0;
  if (size <= 0) return is("FromBase64") || is("Base64Decode") || is("ToBase64") || is("Base64Encode") ||
                        is("Base64ToHex") || is("HexToBase64") || is("ToBase64Url") || is("Base64UrlEncode") ||
                        is("FromBase64Url") || is("Base64UrlDecode");
  if (is("FromBase64") || is("Base64Decode") || is("FromBase64Url") || is("Base64UrlDecode")) {
    bool url = is("FromBase64Url") || is("Base64UrlDecode");
    if (url) {
      Base64_UrlDecode(argument, argumentLength, output, size - 1, &count);
    } else {
      Base64_Decode(argument, argumentLength, output, size - 1, &count);
    }
    output[count] = 0;
    return true;
  }
  if (is("ToBase64") || is("Base64Encode")) {
    PublishText(EncodeToString(argument, argumentLength), output, size - 1, &count);
    output[count] = 0;
    return true;
  }
  if (is("ToBase64Url") || is("Base64UrlEncode")) {
    Base64_UrlEncode(argument, argumentLength, output, size - 1, &count);
    output[count] = 0;
    return true;
  }
  if (is("Base64ToHex")) {
    std::vector<uint8_t> data(kMacroDataLimit);
    Base64_Decode(argument, argumentLength, data.data(), kMacroDataLimit, &count);
    String_ConvertToHex(data.data(), count, false, output, size);
    return true;
  }
  if (is("HexToBase64")) {
    std::vector<uint8_t> data(kMacroDataLimit);
    String_ConvertFromHex(argument, data.data(), kMacroDataLimit, &count);
    PublishText(EncodeToString(data.data(), count), output, size - 1, &count);
    output[count] = 0;
    return true;
  }
  return false;
}
