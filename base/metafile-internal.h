// What the metafile's lists share while the document streams in: the components of a value's
// path and the readings of a value's text (integers with automatic base, floats, "true"). Every
// value of a document with hundreds of thousands of files passes through here, so the path comes
// from the JSON reader's steps without being joined or split, known keys are told apart by word
// compares, and plain numbers are read without the C library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/document.h"
#include "core/json.h"

// Path components are kept to 63 characters.
constexpr size_t kMetaFileComponentMaximum = 63;

// The keys the metafile's lists know; any other component is kMetaFileKeyOther.
enum MetaFileKey : uint8_t {
  kMetaFileKeyOther,
  kMetaFileKeyFiles,
  kMetaFileKeyPieces,
  kMetaFileKeyPad,
  kMetaFileKeyId,
  kMetaFileKeyWriteAlign,
  kMetaFileKeyName,
  kMetaFileKeySize,
  kMetaFileKeyModifiedTime,  // "mtime"
  kMetaFileKeyAttributes,    // "attr"
  kMetaFileKeyLink,
  kMetaFileKeyOffset,
  kMetaFileKeyDigests,
  kMetaFileKeyAlgorithm,
  kMetaFileKeyHashPadding,
};

// The count bytes at text (2 to 8) as one little-endian word, with loads that overlap rather than
// a byte loop or a copy through memory.
template <size_t kCount>
inline uint64_t MetaFileValue_LoadWord(const char* text) {
  static_assert(kCount >= 2 && kCount <= 8, "two to eight bytes");
  if constexpr (kCount == 8) {
    uint64_t word;
    std::memcpy(&word, text, 8);
    return word;
  } else if constexpr (kCount >= 4) {
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, text, 4);
    std::memcpy(&high, text + kCount - 4, 4);
    return low | (static_cast<uint64_t>(high) << (8 * (kCount - 4)));
  } else {
    uint16_t low;
    uint16_t high;
    std::memcpy(&low, text, 2);
    std::memcpy(&high, text + kCount - 2, 2);
    return low | (static_cast<uint64_t>(high) << (8 * (kCount - 2)));
  }
}

// A known key's lower-case letters as a template argument, so that its words are constants.
template <size_t N>
struct MetaFileKeyText {
  char text[N];
  constexpr MetaFileKeyText(const char (&name)[N]) {  // NOLINT: implicit on purpose
    for (size_t i = 0; i < N; i++) text[i] = name[i];
  }
  constexpr uint64_t Word(size_t first, size_t count) const {
    uint64_t word = 0;
    for (size_t i = 0; i < count; i++) word |= static_cast<uint64_t>(static_cast<unsigned char>(text[first + i])) << (8 * i);
    return word;
  }
};

// Whether the bytes at text spell kName in any case (as many bytes as kName has letters). Every
// known key is letters only, and OR-ing 0x20 into a byte gives a lower-case letter only from that
// letter in either case, so a word compare folds case exactly.
template <MetaFileKeyText kName>
inline bool MetaFileValue_IsLetters(const char* text) {
  constexpr size_t kLength = sizeof(kName.text) - 1;
  static_assert(kLength >= 2 && kLength <= 16, "a known key fits two words");
  constexpr uint64_t kCaseBits = 0x2020202020202020ULL;
  if constexpr (kLength <= 8) {
    constexpr uint64_t kCase = kLength == 8 ? kCaseBits : kCaseBits & ((uint64_t{1} << (8 * kLength)) - 1);
    constexpr uint64_t kWord = kName.Word(0, kLength);
    return (MetaFileValue_LoadWord<kLength>(text) | kCase) == kWord;
  } else {
    // The tail word overlaps the head: both are whole words of letters.
    constexpr uint64_t kHead = kName.Word(0, 8);
    constexpr uint64_t kTail = kName.Word(kLength - 8, 8);
    return (MetaFileValue_LoadWord<8>(text) | kCaseBits) == kHead &&
           (MetaFileValue_LoadWord<8>(text + kLength - 8) | kCaseBits) == kTail;
  }
}

// Which known key a component is, ignoring ASCII case.
[[gnu::always_inline]] inline MetaFileKey MetaFileValue_KeyOf(std::string_view component) {
  const char* text = component.data();
  switch (component.size()) {
    case 2: return MetaFileValue_IsLetters<"id">(text) ? kMetaFileKeyId : kMetaFileKeyOther;
    case 3: return MetaFileValue_IsLetters<"pad">(text) ? kMetaFileKeyPad : kMetaFileKeyOther;
    case 4:
      if (MetaFileValue_IsLetters<"name">(text)) return kMetaFileKeyName;
      if (MetaFileValue_IsLetters<"size">(text)) return kMetaFileKeySize;
      if (MetaFileValue_IsLetters<"attr">(text)) return kMetaFileKeyAttributes;
      if (MetaFileValue_IsLetters<"link">(text)) return kMetaFileKeyLink;
      return kMetaFileKeyOther;
    case 5:
      if (MetaFileValue_IsLetters<"files">(text)) return kMetaFileKeyFiles;
      if (MetaFileValue_IsLetters<"mtime">(text)) return kMetaFileKeyModifiedTime;
      return kMetaFileKeyOther;
    case 6:
      if (MetaFileValue_IsLetters<"pieces">(text)) return kMetaFileKeyPieces;
      if (MetaFileValue_IsLetters<"offset">(text)) return kMetaFileKeyOffset;
      return kMetaFileKeyOther;
    case 7: return MetaFileValue_IsLetters<"digests">(text) ? kMetaFileKeyDigests : kMetaFileKeyOther;
    case 9: return MetaFileValue_IsLetters<"algorithm">(text) ? kMetaFileKeyAlgorithm : kMetaFileKeyOther;
    case 10: return MetaFileValue_IsLetters<"writealign">(text) ? kMetaFileKeyWriteAlign : kMetaFileKeyOther;
    case 11: return MetaFileValue_IsLetters<"hashpadding">(text) ? kMetaFileKeyHashPadding : kMetaFileKeyOther;
    default: return kMetaFileKeyOther;
  }
}

// The first three components of a value's path (list, element or field, field or element); count
// is how many the path has, at most 3. A path without separators is one component. A component
// that is an array element's position has it in position (its text is then empty, which no key
// equals); a component read from text has position -1. key tells the known keys apart.
struct MetaFilePath {
  std::string_view component[3];
  int64_t position[3] = {-1, -1, -1};
  MetaFileKey key[3] = {kMetaFileKeyOther, kMetaFileKeyOther, kMetaFileKeyOther};
  int32_t count = 0;
};

// Back to a path of no components, field by field: assigning a fresh MetaFilePath goes through a
// temporary whose wide copy stalls on the narrow stores just made to it, once per value.
inline void MetaFileValue_ClearPath(MetaFilePath* split) {
  for (int32_t component = 0; component < 3; ++component) {
    split->component[component] = {};
    split->position[component] = -1;
    split->key[component] = kMetaFileKeyOther;
  }
  split->count = 0;
}

inline MetaFilePath MetaFileValue_SplitPath(const char* path) {
  MetaFilePath split;
  const char* start = path;
  for (const char* at = path;; ++at) {
    if (*at != kDocumentPathSeparator && *at != 0) continue;
    std::string_view component(start, static_cast<size_t>(at - start));
    split.component[split.count] = component.substr(0, kMetaFileComponentMaximum);
    split.key[split.count] = MetaFileValue_KeyOf(split.component[split.count]);
    split.count++;
    if (*at == 0 || split.count == 3) break;
    start = at + 1;
  }
  return split;
}

// The path last taken from the reader's steps, kept for the next value, whose outer steps are
// this one's.
struct MetaFileStepPath {
  MetaFilePath path;
  int32_t depth = -1;  // -1 when the path cannot be reused (none yet, or split byte by byte)
};

// The same components from the JSON reader's steps, as splitting the joined path would give them:
// a key holding the separator gives several components, and a NUL byte in a key ends the path.
// Called for every value of a document in turn, it reuses from last what it made of the outer
// steps (the containers around a value are the last value's own, or the last value itself) and
// reads only the innermost step; last holds the result until the next call.
const MetaFilePath& MetaFileValue_PathFromSteps(const JSONStep* steps, int32_t depth, bool sameOuter,
                                                MetaFileStepPath* last);

// Whether a component names a key, ignoring ASCII case; key is given in any case.
inline bool MetaFileValue_Is(std::string_view component, std::string_view key) {
  if (component.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    unsigned char a = static_cast<unsigned char>(component[i]);
    unsigned char b = static_cast<unsigned char>(key[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// The digits from at on appended to *digits (wrapping harmlessly on a long run, which the caller
// counts); returns where they end. While eight bytes remain that are all digits they are taken at
// once: a byte is a digit when its high nibble is 3 and stays 3 with 6 added (a sum that carries
// out of a byte only does so from one whose high nibble is F), and the eight are joined in pairs,
// then fours, then all, by three multiplies. The rest goes one byte at a time, a byte below '0'
// wrapping above 9.
inline size_t MetaFileValue_AddDigits(const char* text, size_t at, size_t length, uint64_t* digits) {
  constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
  uint64_t value = *digits;
  while (length - at >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, text + at, 8);
    uint64_t nibbles = (word & kHighNibbles) | (((word + 0x0606060606060606ULL) & kHighNibbles) >> 4);
    if (nibbles != 0x3333333333333333ULL) break;
    word &= 0x0F0F0F0F0F0F0F0FULL;                               // the first digit in the lowest byte
    word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FFULL;    // pairs
    word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFFULL;  // fours
    value = value * 100000000 + ((word * 10000 + (word >> 32)) & 0xFFFFFFFFULL);
    at += 8;
  }
  for (; at < length; ++at) {
    uint64_t digit = static_cast<unsigned char>(text[at]) - uint64_t{'0'};
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  *digits = value;
  return at;
}

// Decimal, "0x" hexadecimal or leading-"0" octal; reading stops at the first character that does
// not fit, and text without digits reads as 0. Out-of-range text reads as the nearest limit.
// Plain decimal text of up to 18 digits (nearly every value, and always in range) is read here;
// the rest goes to strtoll, which gives the rules above. text is NUL-terminated after length bytes.
inline int64_t MetaFileValue_ReadInt64(const char* text, size_t length) {
  bool negative = length > 0 && text[0] == '-';
  size_t first = negative ? 1 : 0;
  // A leading 0 is octal (a lone "0" reads the same either way).
  if (length > first && length - first <= 18 && (text[first] != '0' || length - first == 1)) {
    uint64_t value = 0;
    if (MetaFileValue_AddDigits(text, first, length, &value) == length) {
      return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    }
  }
  return static_cast<int64_t>(strtoll(text, nullptr, 0));
}

inline int64_t MetaFileValue_ReadInt64(const char* text) { return MetaFileValue_ReadInt64(text, std::strlen(text)); }

// The same for a component, which is not NUL-terminated; plain decimal element indexes (nearly
// every one) are read without a copy.
inline int64_t MetaFileValue_ReadInt64(std::string_view component) {
  if (!component.empty() && component.size() <= 18 && component[0] != '0') {
    uint64_t value = 0;
    if (MetaFileValue_AddDigits(component.data(), 0, component.size(), &value) == component.size()) {
      return static_cast<int64_t>(value);
    }
  }
  std::string text(component);
  return MetaFileValue_ReadInt64(text.c_str());
}

// The element number a component gives: an array position as it is, a key read as an integer.
inline int64_t MetaFileValue_ElementIndex(const MetaFilePath& path, int32_t component) {
  if (path.position[component] >= 0) return path.position[component];
  return MetaFileValue_ReadInt64(path.component[component]);
}

// As strtod reads it. Plain decimal text of at most 15 digits without an exponent (the common
// value) is read here: its digits are an integer below 2^53 and the divisor a power of ten up to
// 10^15, both exact doubles, so the one division rounds exactly as strtod does. The rest goes to
// strtod. text is NUL-terminated after length bytes.
inline double MetaFileValue_ReadFloat64(const char* text, size_t length) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  bool negative = length > 0 && text[0] == '-';
  size_t at = negative ? 1 : 0;
  if (at < length && text[at] >= '0' && text[at] <= '9') {
    // Unsigned, so that a long run wraps harmlessly before the count sends it to strtod.
    uint64_t digits = 0;
    size_t integerStart = at;
    at = MetaFileValue_AddDigits(text, at, length, &digits);
    size_t count = at - integerStart;
    size_t fraction = 0;
    if (at < length && text[at] == '.') {
      size_t fractionStart = ++at;
      at = MetaFileValue_AddDigits(text, at, length, &digits);
      fraction = at - fractionStart;
    }
    if (at == length && count + fraction <= 15) {
      double value = static_cast<double>(digits) / kPowersOfTen[fraction];
      return negative ? -value : value;
    }
  }
  return strtod(text, nullptr);
}

inline bool MetaFileValue_IsTrue(const char* text) { return MetaFileValue_Is(text, "true"); }

// One indexed padding range: its first byte, one past its last, and the range in the padding list.
struct PaddingIndexEntry {
  int64_t offset;
  int64_t end;
  void* range;
};

// The indexed ranges in stream order (their offsets and ends ascend; none overlaps another), for
// the build's walks that visit them in order; empty until Padding_IndexMake.
std::span<const PaddingIndexEntry> Padding_IndexGetEntries(void* index);

// The lists' streaming fills with the path already split, for the metafile's dispatch, which has
// split it to choose the list; the public MemberAddByValue functions check the handle, split and
// call these. They do not check the handle's tag: it is one the caller holds as its own.
bool FileList_MemberAddByComponents(void* list, const MetaFilePath& path, const char* value, int32_t length);
bool Padding_MemberAddByComponents(void* list, const MetaFilePath& path, const char* value, int32_t length);
bool PieceList_MemberAddByComponents(void* list, const MetaFilePath& path, const char* value, int32_t length,
                                     int32_t* errorCode);

// A member still filling is flushed before the lists are indexed while the document still streams
// in; should more of the same list follow, it fills again under the same element number, as if
// never flushed. Suspend gives that number (-1 when no member was filling), Resume takes it back.
int64_t FileList_MemberSuspend(void* list);
void FileList_MemberResume(void* list, int64_t elementIndex);
int64_t Padding_MemberSuspend(void* list);
void Padding_MemberResume(void* list, int64_t elementIndex);
