// What the metafile's lists share while the document streams in: the components of a value's
// path and the readings of a value's text (integers with automatic base, floats, "true").
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "core/str.h"

// Path components are kept to 63 characters.
constexpr int32_t kMetaFileComponentSize = 64;

// Component depth of a value's path, cut to 63 characters; false (and empty) when the path has
// fewer components.
inline bool MetaFileValue_Component(const char* path, int32_t depth, char (&component)[kMetaFileComponentSize]) {
  component[0] = 0;
  return JSON_GetKeyByDepth(path, depth, component, kMetaFileComponentSize);
}

// Decimal, "0x" hexadecimal or leading-"0" octal; reading stops at the first character that does
// not fit, and text without digits reads as 0. Out-of-range text reads as the nearest limit.
inline int64_t MetaFileValue_ReadInt64(const char* text) {
  return static_cast<int64_t>(strtoll(text, nullptr, 0));
}

inline double MetaFileValue_ReadFloat64(const char* text) { return strtod(text, nullptr); }

inline bool MetaFileValue_IsTrue(const char* text) { return String_CompareWithoutCase(text, "true"); }
