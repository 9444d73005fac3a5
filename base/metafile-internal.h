// What the metafile's lists share while the document streams in: the components of a value's
// path and the readings of a value's text (integers with automatic base, floats, "true"). Every
// value of a document with hundreds of thousands of files passes through here, so the path is
// split once, in place, and names are compared without copies.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/document.h"

// Path components are kept to 63 characters.
constexpr size_t kMetaFileComponentMaximum = 63;

// The first three components of a value's path (list, element or field, field or element); count
// is how many the path has, at most 3. A path without separators is one component.
struct MetaFilePath {
  std::string_view component[3];
  int32_t count = 0;
};

inline MetaFilePath MetaFileValue_SplitPath(const char* path) {
  MetaFilePath split;
  const char* start = path;
  for (const char* at = path;; ++at) {
    if (*at != kDocumentPathSeparator && *at != 0) continue;
    std::string_view component(start, static_cast<size_t>(at - start));
    split.component[split.count++] = component.substr(0, kMetaFileComponentMaximum);
    if (*at == 0 || split.count == 3) break;
    start = at + 1;
  }
  return split;
}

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

// Decimal, "0x" hexadecimal or leading-"0" octal; reading stops at the first character that does
// not fit, and text without digits reads as 0. Out-of-range text reads as the nearest limit.
inline int64_t MetaFileValue_ReadInt64(const char* text) {
  return static_cast<int64_t>(strtoll(text, nullptr, 0));
}

// The same for a component, which is not NUL-terminated; plain decimal element indexes (nearly
// every one) are read without a copy.
inline int64_t MetaFileValue_ReadInt64(std::string_view component) {
  if (!component.empty() && component.size() <= 18 && component[0] != '0') {
    int64_t value = 0;
    size_t i = 0;
    for (; i < component.size() && component[i] >= '0' && component[i] <= '9'; i++) value = value * 10 + (component[i] - '0');
    if (i == component.size()) return value;
  }
  std::string text(component);
  return MetaFileValue_ReadInt64(text.c_str());
}

inline double MetaFileValue_ReadFloat64(const char* text) { return strtod(text, nullptr); }

inline bool MetaFileValue_IsTrue(const char* text) { return MetaFileValue_Is(text, "true"); }

// The lists' streaming fills with the path already split, for the metafile's dispatch, which has
// split it to choose the list; the public MemberAddByValue functions split and call these.
bool FileList_MemberAddByComponents(void* list, const MetaFilePath& path, const char* value, int32_t length);
bool Padding_MemberAddByComponents(void* list, const MetaFilePath& path, const char* value);
bool PieceList_MemberAddByComponents(void* list, const MetaFilePath& path, const char* value, int32_t length,
                                     int32_t* errorCode);
