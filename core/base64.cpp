// Base64 and base64url (RFC 4648 sections 4 and 5) into caller-sized buffers, and the string
// macros that apply them.
#include "core/base64.h"

#include <algorithm>
#include <array>
#include <bit>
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

// A group of four characters decodes to one 32-bit word laid out as it is stored: its three bytes
// in output order at the word's first three addresses, then a byte of flags saying how the group
// ends, so that a group costs four lookups ORed together, one test of the flags and one store.
constexpr uint32_t GroupWord(uint32_t first, uint32_t second, uint32_t third, uint32_t flags) {
  if constexpr (std::endian::native == std::endian::little) return first | second << 8 | third << 16 | flags << 24;
  return first << 24 | second << 16 | third << 8 | flags;
}

uint32_t GroupFlags(uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) return word >> 24;
  return word & 0xFF;
}

constexpr uint32_t kPaddedThird = 0x01;
constexpr uint32_t kPaddedFourth = 0x02;
constexpr uint32_t kRefused = 0x80;
constexpr uint32_t kFlagsMask = GroupWord(0, 0, 0, 0xFF);

// For each place in a group, each character's share of the group's word: a data character's six
// bits where they land in the bytes; '=' a padding flag in the third or fourth place and the
// refusal in the first two; any other character the refusal everywhere.
constexpr auto kGroupLookup = [] {
  std::array<std::array<uint32_t, 256>, 4> tables{};
  for (int place = 0; place < 4; place++) {
    for (int character = 0; character < 256; character++) {
      uint32_t bits = static_cast<uint32_t>(kLookupTable[character]) << (18 - 6 * place);
      uint32_t word = GroupWord(bits >> 16, (bits >> 8) & 0xFF, bits & 0xFF, 0);
      if (character == '=') {
        word = GroupWord(0, 0, 0, place == 2 ? kPaddedThird : place == 3 ? kPaddedFourth : kRefused);
      } else if (kLookupTable[character] == kInvalid) {
        word = GroupWord(0, 0, 0, kRefused);
      }
      tables[place][character] = word;
    }
  }
  return tables;
}();

uint32_t DecodeGroup(const uint8_t* group) {
  return kGroupLookup[0][group[0]] | kGroupLookup[1][group[1]] | kGroupLookup[2][group[2]] |
         kGroupLookup[3][group[3]];
}

// The bytes a group holds, by its flags: '=' in the fourth place leaves two, in the last two places
// one; '=' in the third place alone, or any refused character, makes it no group at all (0).
constexpr auto kBytesByFlags = [] {
  std::array<uint8_t, 256> bytes{};
  bytes[0] = 3;
  bytes[kPaddedFourth] = 2;
  bytes[kPaddedThird | kPaddedFourth] = 1;
  return bytes;
}();

int32_t GroupBytes(uint32_t word) { return kBytesByFlags[GroupFlags(word)]; }

uint8_t GroupByte(uint32_t word, int index) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<uint8_t>(word >> (8 * index));
  return static_cast<uint8_t>(word >> (24 - 8 * index));
}

// The first bytes of a group's word, where only that many are the caller's to write.
void StoreGroupBytes(uint8_t* output, uint32_t word, int32_t bytes) {
  if (bytes > 1) {
    std::memcpy(output, &word, 2);
    if (bytes > 2) output[2] = GroupByte(word, 2);
  } else if (bytes > 0) {
    output[0] = GroupByte(word, 0);
  }
}

// Decodes the groups in [*in, end), each of four data characters, while they are: true when all
// were, else *in and *out stop at a group that holds a flag (or the pair around it), nothing of it
// stored. Two groups at a time, after a lone first one when their number is odd: both are found
// whole before either is stored, so the first one's word is stored at once, its spare fourth byte
// landing where the second group's first byte goes.
bool DecodeDataGroups(const uint8_t** in, uint8_t** out, const uint8_t* end) {
  const uint8_t* from = *in;
  uint8_t* to = *out;
  if ((end - from) % 8 != 0) {
    uint32_t word = DecodeGroup(from);
    if (word & kFlagsMask) return false;
    StoreGroupBytes(to, word, 3);
    from += 4;
    to += 3;
  }
  for (; from != end; from += 8, to += 6) {
    uint32_t first = DecodeGroup(from);
    uint32_t second = DecodeGroup(from + 4);
    if ((first | second) & kFlagsMask) break;
    std::memcpy(to, &first, 4);
    StoreGroupBytes(to + 3, second, 3);
  }
  *in = from;
  *out = to;
  return from == end;
}

// Decodes one group at a time from in, a group boundary of the text that ends at textEnd, into out
// inside the output [bytes, bytes + size), deciding every case the short path leaves: a refused
// character or misplaced '=', a cut text, an output that runs out. *count follows the bytes stored.
bool DecodeGroupByGroup(const uint8_t* in, const uint8_t* textEnd, uint8_t* bytes, uint8_t* out, int32_t size,
                        int32_t* count) {
  auto stored = static_cast<int32_t>(out - bytes);
  *count = stored;
  for (;; in += 4) {
    if (textEnd - in < 4) return false;
    uint32_t word = DecodeGroup(in);
    int32_t groupBytes = GroupBytes(word);
    if (groupBytes == 0) return false;
    int32_t fits = std::min(groupBytes, size - stored);
    StoreGroupBytes(bytes + stored, word, fits);
    stored += fits;
    *count = stored;
    // Bytes that found no room are a failure the caller must see, not a silent cut.
    if (fits < groupBytes) return false;
    // Padding ends the text: what follows it is not read.
    if (groupBytes < 3) return true;
    if (textEnd - in == 4) return true;
    if (stored == size) return false;
  }
}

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
  auto* const bytes = static_cast<uint8_t*>(output);
  const auto* const textBytes = reinterpret_cast<const uint8_t*>(text);
  // The common text: whole groups, with room for the bytes of all those before the last and for at
  // least one more (so an empty output never comes here). The groups before the last then need no
  // check but their own characters; the last one is taken here when it is well formed and fits,
  // and anything else goes on group by group from where this stopped, exactly as if that loop had
  // taken the whole text.
  if (length >= 4 && length % 4 == 0 && 3 * (length / 4 - 1) < size) {
    const uint8_t* const last = textBytes + length - 4;
    const uint8_t* in = textBytes;
    uint8_t* out = bytes;
    if (DecodeDataGroups(&in, &out, last)) {
      uint32_t word = DecodeGroup(last);
      int32_t groupBytes = GroupBytes(word);
      int32_t total = static_cast<int32_t>(out - bytes) + groupBytes;
      if (groupBytes != 0 && total <= size) {
        StoreGroupBytes(out, word, groupBytes);
        *count = total;
        return true;
      }
    }
    return DecodeGroupByGroup(in, last + 4, bytes, out, size, count);
  }
  *count = 0;
  if (size < 0) return false;
  if (length < 4 || size == 0) return length <= 0 || size == 0;
  return DecodeGroupByGroup(textBytes, textBytes + length, bytes, bytes, size, count);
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
