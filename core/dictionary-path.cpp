// Whole-tree operations on dictionaries: addressing items by dotted paths, creating the levels of
// a path, item paths, merge and sync, the document wrapper level, separated-list text and the
// operation table every dictionary carries.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/dictionary-internal.h"
#include "core/dictionary.h"
#include "core/str.h"

using namespace dictionary_internal;

namespace {

// Resolves dotted and bracketed paths to items by walking from a dictionary down through item
// children, and builds an item's path by climbing back up through each level's parent and holder.
// The typed ByPath getters select an item with Resolve and pass it to the item getters, while the
// setters first create the dictionaries named before the last '.' and then call the keyed setters
// there. Merge copies source items into a destination by key, and Sync does the same and then
// removes destination items the source lacks. The remaining functions convert between a dictionary
// and separated key/value text and fill the operation table. Dotted-key matching in Resolve
// depends on the dotted-key count that the item tracking keeps up to date.
constexpr size_t kMaxEnsureMemberLength = 319;
// Characters that end a path segment; Resolve searches for them from the second character, so a
// segment may itself begin with '[' or another separator.
constexpr std::string_view kPathSeparators = ".\\[]";
// Characters skipped after the split point before the rest of the path starts; '[' is absent, so a
// bracket stays at the front of the rest and forms the next segment.
constexpr std::string_view kPathRestSkip = ".\\]";

// The outcome of a path lookup: the dictionary that holds the selected item, and that item.
struct Selection {
  Dictionary* dictionary = nullptr;
  Item* item = nullptr;
};

// True for text read as a position inside brackets: an optional '-', a digit, then digits or dots,
// so "3", "-1" and "1.5" qualify (strtol later reads "1.5" as 1) while "-" and "x" do not. Empty
// text also qualifies, which makes "[]" select position 0.
bool IsPositionText(std::string_view text) {
  if (text.empty()) return true;
  size_t position = (text[0] == '-') ? 1 : 0;
  if (position >= text.size() || text[position] < '0' || text[position] > '9') return false;
  for (; position < text.size(); ++position)
    if ((text[position] < '0' || text[position] > '9') && text[position] != '.') return false;
  return true;
}

// Declared ahead because Descend and ResolveBracket recurse into it.
bool Resolve(Dictionary* self, std::string_view path, Selection* selection);

// A selected item either ends the path or must lead on into its child.
bool Descend(Dictionary* self, Item* item, std::string_view rest, bool hasRest, Selection* selection) {
  if (!hasRest) {
    selection->dictionary = self;
    selection->item = item;
    return true;
  }
  // A scalar item has no child to lead on into, so a path continuing past it fails here and the
  // caller moves on to its next candidate.
  return item->child != nullptr && Resolve(item->child, rest, selection);
}

// Handles a segment that starts with '['; content is the text after it, the closing ']' having
// been passed over by Resolve's split. Four forms are known: a position, key=value, "next" and
// "last-child"; any other content fails.
bool ResolveBracket(Dictionary* self, std::string_view content, std::string_view rest, bool hasRest,
                    Selection* selection) {
  bool caseSensitive = self->caseSensitive != 0;
  if (IsPositionText(content)) {
    std::string number(content);
    void* item = nullptr;
    // A negative position counts back from the last item, so "[-1]" selects the last one.
    if (!Dictionary_ItemFindByIndex(self, static_cast<int32_t>(strtol(number.c_str(), nullptr, 10)), nullptr, &item))
      return false;
    return Descend(self, static_cast<Item*>(item), rest, hasRest, selection);
  }
  size_t equals = content.find('=');
  // "[key=value]" filters this dictionary itself: it holds when some item has that key and a text
  // form equal to value, both compared in this dictionary's case mode.
  if (equals != std::string_view::npos) {
    // Only a child dictionary can be filtered, because success with no rest selects its holder
    // item in the parent.
    if (self->parent == nullptr || self->holder == nullptr) return false;
    std::string_view key = content.substr(0, equals);
    std::string_view value = content.substr(equals + 1);
    bool holds = false;
    for (Item* item = self->first; item != nullptr && !holds; item = item->next) {
      const char* text = nullptr;
      int32_t length = 0;
      holds = item->key != nullptr && TextsEqual(item->Key(), key, caseSensitive) && ItemTextForm(item, &text, &length) &&
              TextsEqual(std::string_view(text, static_cast<size_t>(length)), value, caseSensitive);
    }
    if (!holds) return false;
    if (!hasRest) {
      selection->dictionary = self->parent;
      selection->item = self->holder;
      return true;
    }
    // With more path, the filter passes through and the rest is resolved in this same dictionary,
    // so "[name=x].id" reads id from the child that contains name=x.
    return Resolve(self, rest, selection);
  }
  // The keyword compares ignoring case and selects the holder's next sibling in the parent
  // dictionary, from where any rest is resolved.
  if (TextsEqual(content, "next", false)) {
    if (self->parent == nullptr || self->holder == nullptr || self->holder->next == nullptr) return false;
    return Descend(self->parent, self->holder->next, rest, hasRest, selection);
  }
  if (TextsEqual(content, "last-child", false)) {
    if (self->last == nullptr) return false;
    return Descend(self, self->last, rest, hasRest, selection);
  }
  return false;
}

// Does the item's key, itself containing '.', begin the remaining path? Gives the rest after it.
bool MatchesDottedKey(const Item* item, std::string_view path, bool caseSensitive, std::string_view* rest,
                      bool* hasRest) {
  std::string_view key = item->Key();
  if (key.size() > path.size() || !TextsEqual(path.substr(0, key.size()), key, caseSensitive)) return false;
  if (key.size() == path.size()) {
    *rest = {};
    *hasRest = false;
    return true;
  }
  // A prefix match must end at a '.', so key "a.b" matches path "a.b.c" with rest "c" but does not
  // match "a.bc".
  if (path[key.size()] != '.') return false;
  *rest = path.substr(key.size() + 1);
  *hasRest = !rest->empty();
  return true;
}

// Resolves one segment at this level and recurses for the rest, trying every candidate item until
// one leads through the whole path, so duplicate keys are searched with backtracking. Example:
// "a[2].b" splits into segment "a" and rest "[2].b"; in a's child, "[2" becomes the segment and
// "b" the rest.
bool Resolve(Dictionary* self, std::string_view path, Selection* selection) {
  if (path.empty() || self->first == nullptr) return false;
  // A leading '.' or '#' marks a private key and is not kept in the stored key, so it is dropped
  // here while private keys are enabled.
  if (self->privateKeys && (path[0] == '.' || path[0] == '#')) path.remove_prefix(1);
  if (path.empty()) return false;

  size_t split = path.find_first_of(kPathSeparators, 1);
  std::string_view segment = path.substr(0, split);
  // Stored keys are cut to the maximum key length, so the segment is cut the same way before it is
  // compared.
  segment = CutKey(segment);
  std::string_view rest;
  bool hasRest = false;
  bool splitAtDot = false;
  if (split != std::string_view::npos) {
    splitAtDot = path[split] == '.';
    // A '[' opens the next segment and is kept; any other separator is passed over, together with
    // a following run of '.', '\' and ']'.
    size_t restStart = (path[split] == '[') ? split : split + 1;
    while (restStart < path.size() && kPathRestSkip.find(path[restStart]) != std::string_view::npos) ++restStart;
    rest = path.substr(restStart);
    hasRest = !rest.empty();
  }

  if (segment[0] == '[') return ResolveBracket(self, segment.substr(1), rest, hasRest, selection);

  bool caseSensitive = self->caseSensitive != 0;
  // Dotted keys are tried only when the segment ended at a '.' and this dictionary holds some;
  // otherwise the index lookup already covers every candidate.
  if (!splitAtDot || self->dottedKeyCount == 0) {
    // Only items with exactly this key can match: follow them through the index.
    for (Item* item = FindKey(self, segment, nullptr); item != nullptr; item = FindNextSameKey(self, item))
      if (Descend(self, item, rest, hasRest, selection)) return true;
    return false;
  }
  // Each item is tried first as an exact match for the segment, then as a dotted key matched
  // against the whole remaining path.
  for (Item* item = self->first; item != nullptr; item = item->next) {
    if (item->key == nullptr) continue;
    if (TextsEqual(item->Key(), segment, caseSensitive)) {
      if (Descend(self, item, rest, hasRest, selection)) return true;
      continue;
    }
    std::string_view dottedRest;
    bool dottedHasRest = false;
    if (MatchesDottedKey(item, path, caseSensitive, &dottedRest, &dottedHasRest) &&
        Descend(self, item, dottedRest, dottedHasRest, selection))
      return true;
  }
  return false;
}

bool Select(void* dictionary, const char* path, Selection* selection) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(path);
  return Resolve(self, path, selection);
}

// Strips leading and trailing ASCII whitespace; text made only of whitespace gives an empty view.
std::string_view Trim(std::string_view text) {
  const char* whitespace = " \t\r\n\f\v";
  size_t begin = text.find_first_not_of(whitespace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(whitespace);
  return text.substr(begin, end - begin + 1);
}

// Splits a set-by-path path into the dictionary that holds the key and the key.
bool PathTarget(void* dictionary, const char* path, void** target, std::string* key) {
  Debug_CheckPointer(path);
  // The path is read up to kMaxPathLength characters, and only '.' splits it: "a.b.c" ensures
  // dictionary "a.b" and sets key "c" there, while brackets stay part of the members.
  std::string copy(path, strnlen(path, kMaxPathLength));
  size_t lastDot = copy.rfind('.');
  if (lastDot == std::string::npos) {
    *target = Self(dictionary);
    *key = copy;
    return true;
  }
  *key = copy.substr(lastDot + 1);
  copy.resize(lastDot);
  return Dictionary_EnsureDictionaryByPath(dictionary, copy.c_str(), target);
}

// The typed getters by path: clear the output, select the item, apply the item getter.
template <typename T>
bool GetByPath(void* dictionary, const char* path, T* value, bool (*getter)(void*, void*, T*)) {
  Debug_CheckPointer(value);
  *value = T{};
  Selection selection;
  return Select(dictionary, path, &selection) && getter(selection.dictionary, selection.item, value);
}

// The setters by path: create the levels before the last '.', then the keyed setter there.
template <typename T>
bool SetByPath(void* dictionary, const char* path, T value, bool (*setter)(void*, const char*, T)) {
  void* target = nullptr;
  std::string key;
  return PathTarget(dictionary, path, &target, &key) && setter(target, key.c_str(), value);
}

void CopyOut(const std::string& text, char* buffer, int32_t capacity) { String_CopyLength(buffer, text.c_str(), capacity); }

}  // namespace

namespace dictionary_internal {

// Builds the item's path as seen from ancestor, prepending each holder's segment while climbing
// parents until ancestor, the root, or a level without a holder. With ancestor null the path runs
// from the top and the result is always true; an ancestor never met gives false, with the path
// still built from the topmost level reached.
bool BuildItemPath(Dictionary* self, Item* item, Dictionary* ancestor, std::string* path) {
  path->clear();
  PrependSegment(path, item);
  Dictionary* level = self;
  while (level != ancestor && level->parent != nullptr && level->holder != nullptr) {
    PrependSegment(path, level->holder);
    level = level->parent;
  }
  return ancestor == nullptr || level == ancestor;
}

}  // namespace dictionary_internal

// ---------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------

bool Dictionary_ItemFindByPath(void* dictionary, const char* path, void** foundDictionary, void** item) {
  // Both outputs are optional and cleared first, so they read null after a failed lookup.
  if (foundDictionary != nullptr) *foundDictionary = nullptr;
  if (item != nullptr) *item = nullptr;
  Selection selection;
  if (!Select(dictionary, path, &selection)) return false;
  if (foundDictionary != nullptr) *foundDictionary = selection.dictionary;
  if (item != nullptr) *item = selection.item;
  return true;
}

bool Dictionary_ContainsPath(void* dictionary, const char* path) {
  Selection selection;
  return Select(dictionary, path, &selection);
}

bool Dictionary_GetStringByPath(void* dictionary, const char* path, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  Selection selection;
  return Select(dictionary, path, &selection) &&
         Dictionary_ItemGetString(selection.dictionary, selection.item, buffer, capacity);
}

bool Dictionary_GetStringPtrByPath(void* dictionary, const char* path, const char** text) {
  return GetByPath(dictionary, path, text, Dictionary_ItemGetStringPtr);
}

// Both outputs are cleared first; a selected item without a text form, such as a container holding
// no value, fails.
bool Dictionary_GetBufferPtrByPath(void* dictionary, const char* path, const char** text, int32_t* length) {
  if (text != nullptr) *text = nullptr;
  if (length != nullptr) *length = 0;
  Selection selection;
  return Select(dictionary, path, &selection) &&
         Dictionary_ItemGetBufferPtr(selection.dictionary, selection.item, text, length);
}

bool Dictionary_GetInt32ByPath(void* dictionary, const char* path, int32_t* value) {
  return GetByPath(dictionary, path, value, Dictionary_ItemGetInt32);
}

bool Dictionary_GetInt64ByPath(void* dictionary, const char* path, int64_t* value) {
  return GetByPath(dictionary, path, value, Dictionary_ItemGetInt64);
}

bool Dictionary_GetFloat64ByPath(void* dictionary, const char* path, double* value) {
  return GetByPath(dictionary, path, value, Dictionary_ItemGetFloat64);
}

bool Dictionary_GetBooleanByPath(void* dictionary, const char* path, bool* value) {
  return GetByPath(dictionary, path, value, Dictionary_ItemGetBoolean);
}

// A path that selects a scalar item fails, as only List and Dictionary items carry a child.
bool Dictionary_GetDictionaryByPath(void* dictionary, const char* path, void** child) {
  Debug_CheckPointer(child);
  *child = nullptr;
  Selection selection;
  if (!Select(dictionary, path, &selection) || selection.item->child == nullptr) return false;
  *child = selection.item->child;
  return true;
}

bool Dictionary_SetStringByPath(void* dictionary, const char* path, const char* text) {
  return SetByPath(dictionary, path, text, Dictionary_SetStringByKey);
}

bool Dictionary_SetInt32ByPath(void* dictionary, const char* path, int32_t value) {
  return SetByPath(dictionary, path, value, Dictionary_SetInt32ByKey);
}

bool Dictionary_SetInt64ByPath(void* dictionary, const char* path, int64_t value) {
  return SetByPath(dictionary, path, value, Dictionary_SetInt64ByKey);
}

bool Dictionary_SetFloat64ByPath(void* dictionary, const char* path, double value) {
  return SetByPath(dictionary, path, value, Dictionary_SetFloat64ByKey);
}

bool Dictionary_SetBooleanByPath(void* dictionary, const char* path, bool value) {
  return SetByPath(dictionary, path, value, Dictionary_SetBooleanByKey);
}

// Walks the '.'-separated members from this dictionary, descending into an existing item's child
// or appending a Dictionary item where nothing matches, and returns the last level reached. An
// empty path gives this dictionary itself.
bool Dictionary_EnsureDictionaryByPath(void* dictionary, const char* path, void** child) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(path);
  Debug_CheckPointer(child);
  *child = nullptr;
  Dictionary* current = self;
  std::string_view remaining(path);
  if (remaining.empty()) {
    *child = self;
    return true;
  }
  for (;;) {
    size_t dot = remaining.find('.');
    // Each member is trimmed and then cut to kMaxEnsureMemberLength characters.
    std::string member(Trim(remaining.substr(0, dot)));
    if (member.size() > kMaxEnsureMemberLength) member.resize(kMaxEnsureMemberLength);
    void* next = nullptr;
    // A trailing '~' always appends a fresh Dictionary under the member without it, even when that
    // key exists; when the dictionary disallows duplicates the append hands back the existing item
    // instead, retyped to Dictionary.
    if (!member.empty() && member.back() == '~') {
      member.pop_back();
      Dictionary_AddDictionary(current, member.c_str(), &next, nullptr);
    } else {
      Selection selection;
      // Members are resolved as paths, so "items[2]" enters the third member of items, and a
      // member that selects a scalar leaves next null so the whole call fails. When nothing
      // matches, the member text itself becomes the new key.
      if (Resolve(current, member, &selection)) {
        next = selection.item->child;
      } else {
        Dictionary_AddDictionary(current, member.c_str(), &next, nullptr);
      }
    }
    if (next == nullptr) return false;
    current = static_cast<Dictionary*>(next);
    if (dot == std::string_view::npos) break;
    remaining.remove_prefix(dot + 1);
  }
  *child = current;
  return true;
}

// The path is copied out even when ancestor is not reached; the result tells whether it was.
bool Dictionary_ItemGetPath(void* dictionary, void* item, void* ancestor, char* buffer, int32_t capacity) {
  Dictionary* self = Self(dictionary);
  Item* target = ItemSelf(item);
  Dictionary* top = ancestor != nullptr ? Self(ancestor) : nullptr;
  Debug_CheckPointer(buffer);
  std::string path;
  bool reached = BuildItemPath(self, target, top, &path);
  CopyOut(path, buffer, capacity);
  return reached;
}

// Gives the last segment: the text after the last '.' or '\', or from the last '[' with the
// bracket kept, so "a.b[3]" gives "[3]" and "a.b" gives "b". A path with no separator is its own
// key, and the result is always true.
bool Dictionary_PathGetKey(const char* path, char* buffer, int32_t capacity) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  std::string_view text(path);
  size_t last = text.find_last_of(".\\[");
  if (last != std::string_view::npos) text = text.substr(text[last] == '[' ? last : last + 1);
  CopyOut(std::string(text), buffer, capacity);
  return true;
}

// Gives the text before the last '.', '\' or '[', so "a.b[3]" gives "a.b". A path with no
// separator fails with an empty buffer, and one whose last separator is its first character, such
// as "[3]", gives an empty parent and false.
bool Dictionary_PathGetParent(const char* path, char* buffer, int32_t capacity) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  std::string_view text(path);
  size_t last = text.find_last_of(".\\[");
  if (last == std::string_view::npos) return false;
  CopyOut(std::string(text.substr(0, last)), buffer, capacity);
  return last > 0;
}

// A separator in the first character does not count, so "[3]" and ".a" have no parent while "a[3]"
// does.
bool Dictionary_PathHasParent(const char* path) {
  Debug_CheckPointer(path);
  std::string_view text(path);
  return text.size() > 1 && text.find_first_of(".\\[", 1) != std::string_view::npos;
}

// Drops the first segment and the run of '.', ']' and '\' after it, so "a.b.c" gives "b.c"; '[' is
// not among these characters. A path with none of them is copied whole and gives false.
bool Dictionary_PathSkipRoot(const char* path, char* buffer, int32_t capacity) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  std::string_view text(path);
  size_t first = text.find_first_of(".]\\");
  if (first == std::string_view::npos) {
    CopyOut(std::string(text), buffer, capacity);
    return false;
  }
  size_t start = text.find_first_not_of(".]\\", first);
  CopyOut(start == std::string_view::npos ? std::string() : std::string(text.substr(start)), buffer, capacity);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Merge and sync
// ---------------------------------------------------------------------------------------------

namespace {

// Gives the destination item the source item's type, private mark and text (unchanged values
// run no callback).
void TakeValue(Dictionary* destination, Item* target, const Item* source) {
  // Setting the type first discards the destination's old value and child whenever the type
  // differs, so the buffer below lands on an item of the source's type.
  Dictionary_ItemSetType(destination, target, source->Type());
  Dictionary_ItemSetPrivate(destination, target, (source->flags & kPrivateFlag) != 0);
  const char* text = nullptr;
  int32_t length = 0;
  // A source with no text form leaves text null and length 0, which empties the destination's
  // value.
  ItemTextForm(source, &text, &length);
  Dictionary_ItemSetBuffer(destination, target, text, length);
}

// Finds the first destination item with the source item's stored key through
// Dictionary_ItemFindByKey, so the destination's case mode and private-key setting apply.
Item* FindByStoredKey(Dictionary* destination, const Item* source) {
  void* found = nullptr;
  Dictionary_ItemFindByKey(destination, source->key, nullptr, &found);
  return static_cast<Item*>(found);
}

// The successor is read before each merge, so the walk continues through the source list as it
// stood before the item was merged.
void MergeItems(Dictionary* destination, Dictionary* source, Item* from, uint32_t flags) {
  for (Item* item = from; item != nullptr;) {
    Item* next = item->next;
    Dictionary_MergeItem(destination, source, item, flags);
    item = next;
  }
}

}  // namespace

bool Dictionary_Merge(void* destination, void* source, uint32_t flags) {
  Dictionary* from = Self(source);
  return Dictionary_MergeAt(destination, from, from->first, flags);
}

// A null start item merges the source from its first item.
bool Dictionary_MergeAt(void* destination, void* source, void* sourceStartItem, uint32_t flags) {
  Dictionary* into = Self(destination);
  Dictionary* from = Self(source);
  MergeItems(into, from, sourceStartItem != nullptr ? ItemSelf(sourceStartItem) : from->first, flags);
  return true;
}

// Private source items are skipped only with kDictionaryMergeSkipPrivate and only while the source
// has private keys enabled. A keyed item merges into the first destination item with its key,
// replacing that value only with kDictionaryMergeOverwrite; a keyless item, or a key not found,
// becomes a new item at the end, or at the front with kDictionaryMergeFront.
bool Dictionary_MergeItem(void* destination, void* source, void* sourceItem, uint32_t flags) {
  Dictionary* into = Self(destination);
  Dictionary* from = Self(source);
  Item* item = ItemSelf(sourceItem);
  if ((flags & kDictionaryMergeSkipPrivate) && Dictionary_ItemGetPrivate(from, item, nullptr)) return true;
  Item* target = item->key != nullptr ? FindByStoredKey(into, item) : nullptr;
  if (target != nullptr) {
    if (flags & kDictionaryMergeOverwrite) TakeValue(into, target, item);
  } else {
    Item* after = (flags & kDictionaryMergeFront) ? nullptr : into->last;
    target = InsertItem(into, after, item->key, item->keyLength);
    TakeValue(into, target, item);
  }
  // Containers merge recursively only when both sides have a child, so a kept scalar destination
  // item stops the descent. A destination List is emptied first unless kDictionaryMergeKeepLists
  // is given, so its members are replaced rather than added to.
  if (item->child != nullptr && target->child != nullptr) {
    if (!(flags & kDictionaryMergeKeepLists) && target->Type() == kDictionaryTypeList) Dictionary_Reset(target->child);
    MergeItems(target->child, item->child, item->child->first, flags);
  }
  return true;
}

// Copies the source into the destination, then removes destination items with no counterpart in
// the source, so the destination ends up mirroring it. The filter limits only what is copied;
// RemoveMissing runs without it.
bool Dictionary_Sync(void* destination, void* source, void* user, DictionarySyncFilterCallback filter) {
  Dictionary* from = Self(source);
  Self(destination);
  if (from->first != nullptr) Dictionary_SyncAt(destination, source, from->first, user, filter);
  return Dictionary_RemoveMissing(destination, source);
}

// Matches each source item from the start item on to a destination item and copies its type and
// value. Keyed items match by key; a keyless item takes the destination item after the one matched
// last, or, for the first handled item, the destination item at the same position. An unmatched
// item is appended.
bool Dictionary_SyncAt(void* destination, void* source, void* sourceStartItem, void* user,
                       DictionarySyncFilterCallback filter) {
  Dictionary* into = Self(destination);
  Dictionary* from = Self(source);
  Item* item = sourceStartItem != nullptr ? ItemSelf(sourceStartItem) : from->first;
  // The position starts at the start item's place and advances for every source item, filtered or
  // not, so it stays equal to that item's position.
  int32_t runningIndex = item != nullptr ? ItemPosition(item) : 0;
  Item* previousHandled = nullptr;
  for (; item != nullptr; item = item->next, ++runningIndex) {
    // A filter returning false leaves the item uncopied and does not move previousHandled.
    if (filter != nullptr && !filter(into, user, from, item)) continue;
    Item* target = nullptr;
    if (item->key != nullptr) {
      target = FindByStoredKey(into, item);
    } else if (previousHandled != nullptr) {
      target = previousHandled->next;
    } else {
      void* found = nullptr;
      Dictionary_ItemFindByIndex(into, runningIndex, nullptr, &found);
      target = static_cast<Item*>(found);
    }
    if (target == nullptr) target = InsertItem(into, into->last, item->key, item->keyLength);
    TakeValue(into, target, item);
    // Children are synced in full, including the removal of their missing items, with the same
    // filter and user value.
    if (item->child != nullptr && target->child != nullptr) Dictionary_Sync(target->child, item->child, user, filter);
    previousHandled = target;
  }
  return true;
}

// Walks the destination from its last item back, keeping keyed items whose key the source has and
// keyless items that pair with a source item. The first keyless item met pairs with the source
// item at its own position, and each later one with the item before the last pairing, so pairs
// shift back together. Walking backwards means a removal never moves a position still to be looked
// up.
bool Dictionary_RemoveMissing(void* destination, void* source) {
  Dictionary* into = Self(destination);
  Dictionary* from = Self(source);
  int32_t position = into->count - 1;
  Item* sourceFound = nullptr;
  for (Item* item = into->last; item != nullptr; --position) {
    Item* previous = item->previous;
    bool keep;
    if (item->key != nullptr) {
      keep = FindByStoredKey(from, item) != nullptr;
    } else {
      // Example: with three keyless destination items and two in the source, the item at position
      // 2 finds no source item and is removed, position 1 pairs with source position 1, and
      // position 0 pairs with that item's predecessor.
      Item* candidate = nullptr;
      if (sourceFound != nullptr) {
        candidate = sourceFound->previous;
      } else {
        void* found = nullptr;
        Dictionary_ItemFindByIndex(from, position, nullptr, &found);
        candidate = static_cast<Item*>(found);
      }
      keep = candidate != nullptr;
      if (keep) sourceFound = candidate;
    }
    if (!keep) {
      void* doomed = item;
      Dictionary_Remove(into, &doomed);
    }
    item = previous;
  }
  return true;
}

// Uses the source as a list of key names: the text forms of its items, such as the values of
// keyless String members, make up the keep set. Destination items whose key is outside that set
// are removed, compared byte for byte whatever the case mode, and keyless destination items always
// stay.
bool Dictionary_RemoveMissingKeys(void* destination, void* source) {
  Dictionary* into = Self(destination);
  Dictionary* from = Self(source);
  // The set holds views into the source items' texts, so the source must not change while the set
  // is in use.
  std::unordered_set<std::string_view> keep;
  for (Item* item = from->first; item != nullptr; item = item->next) {
    const char* text = nullptr;
    int32_t length = 0;
    if (ItemTextForm(item, &text, &length)) keep.insert(std::string_view(text, static_cast<size_t>(length)));
  }
  // The successor is read before a removal frees the item.
  for (Item* item = into->first; item != nullptr;) {
    Item* next = item->next;
    if (item->key != nullptr && keep.find(item->Key()) == keep.end()) {
      void* doomed = item;
      Dictionary_Remove(into, &doomed);
    }
    item = next;
  }
  return true;
}

namespace {

// Looks through a document wrapper: a root dictionary whose single item is keyless and a
// Dictionary, or with listsToo a List, is replaced by that item's child. In every other case the
// dictionary itself is returned, and the result is always true.
bool SkipWrapper(void* dictionary, void** result, bool listsToo) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(result);
  *result = self;
  Item* only = self->first;
  // The count test comes before reading the key, so an empty root never reads through a null first
  // item.
  if (self->parent != nullptr || self->count != 1 || only->key != nullptr) return true;
  if (only->Type() == kDictionaryTypeDictionary || (listsToo && only->Type() == kDictionaryTypeList))
    *result = only->child;
  return true;
}

}  // namespace

bool Dictionary_SkipRoot(void* dictionary, void** result) { return SkipWrapper(dictionary, result, false); }

bool Dictionary_SkipRootContainer(void* dictionary, void** result) { return SkipWrapper(dictionary, result, true); }

// ---------------------------------------------------------------------------------------------
// Separated-list text
// ---------------------------------------------------------------------------------------------

bool Dictionary_ConvertFromString(void* dictionary, const char* text, int32_t length, char keySeparator,
                                  char itemSeparator) {
  // Appends one item per entry of text split at itemSeparator; runs of separators make no empty
  // entries, and a negative length reads up to the terminator. Example with '=' and ';':
  // "a=1;;b;c==2" gives String a "1", Boolean b true and String c "2".
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(text);
  std::string_view all(text, length < 0 ? strlen(text) : static_cast<size_t>(length));
  size_t position = 0;
  while (position < all.size()) {
    while (position < all.size() && all[position] == itemSeparator) ++position;
    if (position >= all.size()) break;
    size_t end = all.find(itemSeparator, position);
    if (end == std::string_view::npos) end = all.size();
    std::string_view entry = all.substr(position, end - position);
    position = end;
    // Without a key separator each entry becomes a keyless String, untrimmed.
    if (keySeparator == 0) {
      Item* item = InsertItem(self, self->last, nullptr, 0);
      Dictionary_ItemSetType(self, item, kDictionaryTypeString);
      Dictionary_ItemSetBuffer(self, item, entry.data(), static_cast<int32_t>(entry.size()));
      continue;
    }
    // Leading spaces are trimmed from the entry but trailing ones stay; an entry of spaces only
    // becomes a keyless true Boolean, as the emptied view carries no key.
    size_t keyStart = entry.find_first_not_of(' ');
    entry = (keyStart == std::string_view::npos) ? std::string_view() : entry.substr(keyStart);
    size_t separator = entry.find(keySeparator);
    if (separator == std::string_view::npos) {
      Item* item = InsertItem(self, self->last, entry.data(), static_cast<int32_t>(entry.size()));
      Dictionary_ItemSetType(self, item, kDictionaryTypeBoolean);
      Dictionary_ItemSetBoolean(self, item, true);
      continue;
    }
    size_t valueStart = separator;
    while (valueStart < entry.size() && entry[valueStart] == keySeparator) ++valueStart;
    // The key ends at the first key separator, and the value starts after the whole run of them;
    // with duplicates disallowed a repeated key updates the existing item.
    Item* item = InsertItem(self, self->last, entry.data(), static_cast<int32_t>(separator));
    Dictionary_ItemSetType(self, item, kDictionaryTypeString);
    Dictionary_ItemSetBuffer(self, item, entry.data() + valueStart, static_cast<int32_t>(entry.size() - valueStart));
  }
  return true;
}

// Writes a String item as key, keySeparator and value, and a keyed Boolean as its key alone
// whatever its value; other types add nothing but the separator. Every item except a keyless
// Boolean is followed by itemSeparator, so a:"1" and b:true give "a=1;b;".
bool Dictionary_ConvertToString(void* dictionary, char* buffer, int32_t capacity, char keySeparator,
                                char itemSeparator) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(buffer);
  std::string text;
  for (Item* item = self->first; item != nullptr; item = item->next) {
    DictionaryType type = item->Type();
    if (type == kDictionaryTypeString) {
      if (item->key != nullptr) {
        text.append(item->Key());
        if (keySeparator != 0) text.push_back(keySeparator);
      }
      if (item->value != nullptr) text.append(item->value, static_cast<size_t>(item->valueLength));
    } else if (type == kDictionaryTypeBoolean && item->key != nullptr) {
      text.append(item->Key());
    }
    if (!(type == kDictionaryTypeBoolean && item->key == nullptr) && itemSeparator != 0) text.push_back(itemSeparator);
  }
  CopyOut(text, buffer, capacity);
  // True only when the whole text fit, its length being below capacity.
  return static_cast<int64_t>(text.size()) < capacity;
}

// ---------------------------------------------------------------------------------------------
// Operation table
// ---------------------------------------------------------------------------------------------

#define DICTIONARY_VTBL_INIT_SLOT(name) .name = Dictionary_##name,
// Fills each slot named by DICTIONARY_VTBL_SLOTS with the Dictionary_ function of the same name.
const DictionaryVtbl kDictionaryVtbl = {DICTIONARY_VTBL_SLOTS(DICTIONARY_VTBL_INIT_SLOT)};
#undef DICTIONARY_VTBL_INIT_SLOT
// Stops the build when the table's type no longer has exactly this many pointer-sized slots.
static_assert(sizeof(DictionaryVtbl) == 126 * sizeof(void*), "the operation table has 126 slots");

// Returns the table the dictionary was created with; NewChild gives children the same one.
const DictionaryVtbl* Dictionary_GetVtbl(void* dictionary) { return Self(dictionary)->vtbl; }
