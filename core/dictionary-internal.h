// Records of the dictionary value tree, shared by the tree operations and the path, merge and
// sync operations. Nothing outside core/dictionary*.cpp includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"

namespace dictionary_internal {

constexpr uint8_t kTypeMask = 0x07;
constexpr uint8_t kPrivateFlag = 0x40;
constexpr uint8_t kBooleanFlag = 0x80;
// Paths handed to change callbacks and built by Dictionary_ItemGetPath stop at this length.
constexpr size_t kMaxPathLength = 4095;

struct Dictionary;

// Keys and values this short (with their NUL) live inside the item, so a typical item costs one
// allocation instead of three; longer texts get buffers of their own.
constexpr int32_t kInlineTextSize = 24;

struct Item {
  uint32_t tag;
  uint8_t flags;
  int32_t keyLength;
  char* key;  // null: keyless; else keyInline or a buffer of its own
  int32_t valueLength;
  char* value;  // null: no text; else valueInline or a buffer of its own
  Dictionary* child;
  Item* next;
  Item* previous;
  char keyInline[kInlineTextSize];
  char valueInline[kInlineTextSize];

  DictionaryType Type() const { return static_cast<DictionaryType>(flags & kTypeMask); }
  std::string_view Key() const { return std::string_view(key, static_cast<size_t>(keyLength)); }
};

// A lookup index from key to the first item of that key (in item order) and the number of items
// with it. Built on demand for dictionaries with many items and kept in step with every insert,
// remove and rename, so lookups stay exactly the linear walk's first match.
struct KeyIndexSlot {
  Item* first;  // null: empty slot
  uint32_t hash;
  int32_t count;
};

struct KeyIndex {
  std::vector<KeyIndexSlot> slots;  // power-of-two size, linear probing
  int32_t used = 0;
  bool caseSensitive = true;
};

struct Dictionary {
  ClassHeader header;
  const DictionaryVtbl* vtbl;
  ClassPrint print;
  uint8_t caseSensitive;
  uint8_t privateKeys;
  uint8_t allowDuplicates;
  Dictionary* parent;
  Item* holder;
  Item* first;
  Item* last;
  int32_t count;
  // Number of items whose key contains '.', so path lookups know when the dotted-key rule can
  // match something the index would not show.
  int32_t dottedKeyCount;
  CallbackBase removeCallback;
  CallbackBase keyChangeCallback;
  CallbackBase valueChangeCallback;
  std::unique_ptr<KeyIndex> index;
};

// Handle checks: a fast inline test, the shared abort path on failure.
inline Dictionary* Self(void* handle) {
  auto* self = static_cast<Dictionary*>(handle);
  if (self == nullptr || self->header.Tag != kDictionaryTag) Class_CheckTag(handle, kDictionaryTag, __FILE__, __LINE__);
  return self;
}

inline Item* ItemSelf(void* handle) {
  auto* item = static_cast<Item*>(handle);
  if (item == nullptr || item->tag != kDictionaryItemTag)
    Class_CheckBareTag(handle, kDictionaryItemTag, __FILE__, __LINE__);
  return item;
}

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

inline bool TextsEqual(std::string_view a, std::string_view b, bool caseSensitive) {
  if (a.size() != b.size()) return false;
  if (caseSensitive) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// A key as it is stored and compared: at most kDictionaryMaxKeyLength bytes, cut where no
// character is split, so a long key of valid UTF-8 stays valid UTF-8.
std::string_view CutKey(std::string_view key);
// The key form lookups compare: without the private prefix, and cut as stored keys are cut.
std::string_view LookupKey(const Dictionary* self, const char* key);

// The first item with that key (no position forms), from the start item or the first.
Item* FindKey(Dictionary* self, std::string_view key, Item* start);
// The next item after `after` with the same key as `after` (in the dictionary's case mode).
Item* FindNextSameKey(Dictionary* self, Item* after);
// The item's text form as Dictionary_ItemGetBufferPtr gives it; false when there is none.
bool ItemTextForm(const Item* item, const char** text, int32_t* length);
// The item's position counted from 0.
int32_t ItemPosition(const Item* item);
// Appends a new item of type Unknown after `after` (null: at the front), honouring allowDuplicates.
Item* InsertItem(Dictionary* self, Item* after, const char* key, int32_t keyLength);
// The item's path relative to the ancestor (null: the root); true when the ancestor was reached.
bool BuildItemPath(Dictionary* self, Item* item, Dictionary* ancestor, std::string* path);
// Puts one holder segment in front of a path, as paths are joined.
void PrependSegment(std::string* path, const Item* item);

}  // namespace dictionary_internal
