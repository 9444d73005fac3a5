// A dictionary as JSON text, for the engine tests and for the helper programs they start, which
// link no test framework.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace enginetest {

// The dictionary as compact JSON text; "-" for null.
inline std::string ToJson(void* dictionary) {
  if (dictionary == nullptr) return "-";
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  std::string text(1 << 16, '\0');
  int32_t length = 0;
  JSON_SaveBuffer(json, text.data(), static_cast<int32_t>(text.size()), &length);
  JSON_Release(&json);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace enginetest
