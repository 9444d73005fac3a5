// The dictionary value tree: items, their keys, types and text values, the settings, the change
// callbacks that rise to the root, typed accessors, enumerations and logging.
#include "core/dictionary.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/dictionary-internal.h"
#include "core/str.h"
#include "core/strw.h"

using namespace dictionary_internal;

// Keeps each dictionary as a doubly linked list of items, where an item carries an optional key, a
// type with flag bits, a text value held inline when short, and for List and Dictionary a child
// dictionary that points back to its parent and holder item. Every insertion, rename and removal
// keeps the item count, the dotted-key count and, once the first lookup in a dictionary of twelve
// or more items builds it, a hashed key index in step. Key, value and removal changes go through
// Bubble to the callbacks of the changed dictionary and then of each ancestor, with a path growing
// toward the root. The typed item, keyed, adding and ensuring accessors, the enumerations and the
// logging sit on top of these internals. The names in this table are indexed by DictionaryType,
// which Dictionary_TranslateType relies on.
const char* const Dictionary_TypeStringTable[8] = {"Unknown", "Null",   "Boolean", "Int64",
                                                   "Float64", "String", "List",    "Dictionary"};

namespace {

// Below this many items a walk beats building an index.
constexpr int32_t kIndexThreshold = 12;

// ---------------------------------------------------------------------------------------------
// Text storage
// ---------------------------------------------------------------------------------------------

// Stores a text in the item's inline area when it fits, else in a buffer of its own.
char* StoreText(char* inlineArea, const void* bytes, int32_t length) {
  // A length below kInlineTextSize uses the inline area, and longer texts get length + 1 heap
  // bytes. Either way the text ends in a terminator, and null bytes give a zero-filled text.
  // Writing the inline area overwrites any text held there, so callers detach the old text first.
  char* text = length < kInlineTextSize ? inlineArea : static_cast<char*>(Memory_Alloc(length + 1));
  if (bytes != nullptr) {
    // The bytes may be part of the very text this replaces (an item given its own text).
    memmove(text, bytes, static_cast<size_t>(length));
  } else {
    memset(text, 0, static_cast<size_t>(length));
  }
  text[length] = 0;
  return text;
}

// Frees only heap texts, with the same length + 1 size they were allocated with, so length must be
// the one stored with the text.
void FreeText(const char* inlineArea, char* text, int32_t length) {
  if (text != nullptr && text != inlineArea) Memory_Free(text, length + 1);
}

// Keeps a text taken off an item alive until it goes out of scope, so callbacks can see it
// after the item's new text is stored (an inline text is saved first, as the new one reuses it).
class DetachedText {
 public:
  // An inline old text is copied into saved_ because the next StoreText writes over the inline
  // area; a heap text is only held, and the destructor frees it.
  DetachedText(const char* inlineArea, char* text, int32_t length)
      : inlineArea_(inlineArea), text_(text), length_(length) {
    if (text != nullptr && text == inlineArea) {
      memcpy(saved_, text, static_cast<size_t>(length) + 1);
      text_ = saved_;
    }
  }
  // saved_ needs no freeing, and a null text reaches FreeText, which ignores it.
  ~DetachedText() {
    if (text_ != saved_) FreeText(inlineArea_, text_, length_);
  }
  DetachedText(const DetachedText&) = delete;
  DetachedText& operator=(const DetachedText&) = delete;
  const char* text() const { return text_; }
  int32_t length() const { return length_; }

 private:
  const char* inlineArea_;
  char* text_;
  int32_t length_;
  char saved_[kInlineTextSize];
};

// ---------------------------------------------------------------------------------------------
// Key index
// ---------------------------------------------------------------------------------------------

uint32_t KeyHash(std::string_view key, bool caseSensitive) {
  // Hashes the key by xor and multiply per byte, lowercasing ASCII first when case is ignored so
  // keys equal in that mode hash alike; the closing xor-shift folds high bits into the low bits
  // the slot mask keeps.
  uint32_t hash = 0x811C9DC5;
  if (caseSensitive) {
    for (char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * 0x01000193;
  } else {
    for (char c : key) hash = (hash ^ static_cast<uint8_t>(AsciiLower(c))) * 0x01000193;
  }
  return hash ^ (hash >> 15);
}

// Slot counts are powers of two, 32 and then doubled, so hash & mask gives a slot.
size_t IndexMask(const KeyIndex& index) { return index.slots.size() - 1; }

// Probes linearly from the hash's home slot until an empty slot; the table is kept at most half
// full, so an empty slot always ends the probe. The hash is compared before the key text, which is
// read from the slot's first item.
KeyIndexSlot* IndexFind(KeyIndex& index, std::string_view key, uint32_t hash) {
  size_t mask = IndexMask(index);
  for (size_t position = hash & mask;; position = (position + 1) & mask) {
    KeyIndexSlot& slot = index.slots[position];
    if (slot.first == nullptr) return nullptr;
    if (slot.hash == hash && TextsEqual(slot.first->Key(), key, index.caseSensitive)) return &slot;
  }
}

// Puts an entry in the first empty slot from its home; the caller counts it in used.
void IndexPlace(KeyIndex& index, const KeyIndexSlot& entry) {
  size_t mask = IndexMask(index);
  size_t position = entry.hash & mask;
  while (index.slots[position].first != nullptr) position = (position + 1) & mask;
  index.slots[position] = entry;
}

// Doubles the table, or gives an empty one 32 slots, and places every entry again, since home
// slots depend on the mask.
void IndexGrow(KeyIndex& index) {
  std::vector<KeyIndexSlot> old;
  old.swap(index.slots);
  index.slots.assign(old.empty() ? 32 : old.size() * 2, KeyIndexSlot{nullptr, 0, 0});
  for (const KeyIndexSlot& entry : old)
    if (entry.first != nullptr) IndexPlace(index, entry);
}

// Scans the probe run after the hole: an entry moves into the hole when its home lies outside the
// cyclic range after the hole up to its own slot, and its old slot becomes the new hole. The scan
// ends at the first empty slot, which stays untouched.
void IndexErase(KeyIndex& index, KeyIndexSlot* slot) {
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  size_t mask = IndexMask(index);
  size_t hole = static_cast<size_t>(slot - index.slots.data());
  size_t position = hole;
  for (;;) {
    position = (position + 1) & mask;
    KeyIndexSlot& candidate = index.slots[position];
    if (candidate.first == nullptr) break;
    size_t home = candidate.hash & mask;
    // Example with mask 31: for hole 5, a candidate at 6 with home 6 stays, since a probe from 6
    // never reaches 5, while one with home 4 moves into 5. For hole 31 and a wrapped position 0, a
    // home above 0 moves.
    bool movable = (hole <= position) ? (home <= hole || home > position) : (home <= hole && home > position);
    if (movable) {
      index.slots[hole] = candidate;
      hole = position;
    }
  }
  index.slots[hole] = KeyIndexSlot{nullptr, 0, 0};
  --index.used;
}

// Records a keyed item; `first` says the item precedes every other item of its key.
void IndexAdd(KeyIndex& index, Item* item, bool knownFirst, bool knownLast) {
  // A key already present raises its count, and first is replaced when the item is known to lead
  // or, with its place unknown, when the current first is found after it. A new key takes a fresh
  // slot, growing the table beforehand to keep it at most half full.
  uint32_t hash = KeyHash(item->Key(), index.caseSensitive);
  if (KeyIndexSlot* slot = IndexFind(index, item->Key(), hash)) {
    ++slot->count;
    if (knownFirst) {
      slot->first = item;
    } else if (!knownLast) {
      // Order unknown: the item comes first when the current first lies after it.
      for (Item* walk = item->next; walk != nullptr; walk = walk->next) {
        if (walk == slot->first) {
          slot->first = item;
          break;
        }
      }
    }
    return;
  }
  if ((index.used + 1) * 2 > static_cast<int32_t>(index.slots.size())) IndexGrow(index);
  IndexPlace(index, KeyIndexSlot{item, hash, 1});
  ++index.used;
}

// Sizes the table at 32 or the next power of two reaching twice the item count, then adds keyed
// items in list order, each as the known last, so every slot's first is the earliest item with its
// key.
void IndexBuild(Dictionary* self) {
  self->index = std::make_unique<KeyIndex>();
  KeyIndex& index = *self->index;
  index.caseSensitive = self->caseSensitive != 0;
  size_t size = 32;
  while (size < static_cast<size_t>(self->count) * 2) size *= 2;
  index.slots.assign(size, KeyIndexSlot{nullptr, 0, 0});
  for (Item* item = self->first; item != nullptr; item = item->next)
    if (item->key != nullptr) IndexAdd(index, item, false, true);
}

// Keeps the index and the dotted-key count in step with a keyed item entering the list.
void TrackLinkedKey(Dictionary* self, Item* item) {
  // The dotted-key count lets Resolve skip its slow walk when no key contains '.', and passing
  // whether the item is now first or last lets IndexAdd update the slot without walking.
  if (item->key == nullptr) return;
  if (memchr(item->key, '.', static_cast<size_t>(item->keyLength)) != nullptr) ++self->dottedKeyCount;
  if (self->index) IndexAdd(*self->index, item, item == self->first, item == self->last);
}

// The same for a keyed item leaving the list (called while it is still linked).
void TrackUnlinkedKey(Dictionary* self, Item* item) {
  if (item->key == nullptr) return;
  // With no dotted key left there is nothing to search for (tearing down a tree comes here per item).
  if (self->dottedKeyCount > 0 && memchr(item->key, '.', static_cast<size_t>(item->keyLength)) != nullptr)
    --self->dottedKeyCount;
  if (!self->index) return;
  KeyIndex& index = *self->index;
  KeyIndexSlot* slot = IndexFind(index, item->Key(), KeyHash(item->Key(), index.caseSensitive));
  if (slot == nullptr) return;
  // The last item with the key frees its slot.
  if (slot->count == 1) {
    IndexErase(index, slot);
    return;
  }
  // Find the successor while the count still says the key has one.
  if (slot->first == item) slot->first = FindNextSameKey(self, item);
  --slot->count;
}

// A new item has neither a predecessor nor the first place, which tells an unlinked item apart
// from the first one of the list.
bool IsLinked(const Dictionary* self, const Item* item) {
  return item->previous != nullptr || self->first == item;
}

// ---------------------------------------------------------------------------------------------
// Change callbacks
// ---------------------------------------------------------------------------------------------

// Asked on every insert, value change and removal, so it reads the function words directly (as
// CallbackBase_GetReal does) instead of making a call per level.
bool AnyCallback(Dictionary* self, CallbackBase Dictionary::*slot) {
  for (Dictionary* level = self; level != nullptr; level = level->parent)
    if (__atomic_load_n(&(level->*slot).Function, __ATOMIC_ACQUIRE) != nullptr) return true;
  return false;
}

// Runs the callback of one kind on the dictionary of the change, then on every ancestor with the
// holder in place of the item and the path growing at the front.
template <typename Function, typename Invoke>
void Bubble(Dictionary* self, Item* item, CallbackBase Dictionary::*slot, Invoke invoke) {
  // Skips building the path when no level up to the root has a callback of this kind. Example: a
  // change to item b in the child held by key a of the root calls the child's callback with b and
  // path "b", then the root's with item a and path "a.b".
  if (!AnyCallback(self, slot)) return;
  std::string path;
  PrependSegment(&path, item);
  Dictionary* level = self;
  Item* changed = item;
  for (;;) {
    void* user = nullptr;
    Function function = nullptr;
    if (CallbackBase_Get(&(level->*slot), &user, &function)) invoke(function, level, changed, user, path.c_str());
    // A level without a parent or holder is the top of the tree and ends the climb.
    if (level->parent == nullptr || level->holder == nullptr) break;
    changed = level->holder;
    level = level->parent;
    PrependSegment(&path, changed);
  }
}

Dictionary* RootOf(Dictionary* self) {
  while (self->parent != nullptr) self = self->parent;
  return self;
}

// True for the child of a List item, whose members appear in paths by position.
bool IsListMember(const Dictionary* self) {
  return self->holder != nullptr && self->holder->Type() == kDictionaryTypeList;
}

// List positions moved: tell the root's key-change watchers about each item from `from` on.
void AnnouncePositions(Dictionary* self, Item* from) {
  // A list member's path segment is "[n]", so an insert or removal changes the path of every later
  // member; each is reported with a null old key. Only the root's key-change callback is checked
  // before doing so.
  if (from == nullptr || !IsListMember(self) || !Dictionary_HasKeyChangeBubble(self)) return;
  for (Item* item = from; item != nullptr; item = item->next) Dictionary_ItemKeyChangeBubble(self, item, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

Item* NewItem() {
  // Zeroed memory gives an item with no key, value, child or links, and the tag is then set.
  auto* item = static_cast<Item*>(Memory_AllocZero(static_cast<int32_t>(sizeof(Item))));
  item->tag = kDictionaryItemTag;
  return item;
}

void FreeItem(Item* item) {
  // The tag is cleared before the memory is freed, so the record no longer carries it.
  item->tag = 0;
  Memory_Free(item, static_cast<int32_t>(sizeof(Item)));
}

void RemoveItem(Dictionary* self, Item* item);

// The index is dropped first so each removal skips index upkeep, and removing from the end leaves
// no later item to move, so no position changes are announced.
void ResetItems(Dictionary* self) {
  self->index.reset();
  while (self->last != nullptr) RemoveItem(self, self->last);
}

// Empties the child, running its removal callbacks, before the object itself is destroyed.
void DestroyChild(Dictionary* child) {
  ResetItems(child);
  Class_Destroy(child);
}

// A child takes the parent's instance id, operation table and three settings as they stand at
// creation; later setting changes on the parent do not reach it. Logging is set up only when the
// parent has a log identifier.
Dictionary* NewChild(Dictionary* parent, Item* holder) {
  Dictionary* child = Class_Create(Dictionary, kDictionaryTag, nullptr, kClassCreatePlain);
  memcpy(child->header.InstanceId, parent->header.InstanceId, sizeof(child->header.InstanceId));
  child->vtbl = &kDictionaryVtbl;
  child->caseSensitive = parent->caseSensitive;
  child->privateKeys = parent->privateKeys;
  child->allowDuplicates = parent->allowDuplicates;
  child->parent = parent;
  child->holder = holder;
  if (parent->print.Identifier != nullptr) {
    ClassPrint_Setup(&child->print, child, "Dictionary", __FILE__, __LINE__);
    ClassPrint_SetLogIdentifier(&child->print, parent->print.Identifier);
  }
  return child;
}

// Key storage without callbacks or index upkeep: the caller does those.
void StoreKey(Item* item, const char* key, int32_t length) {
  item->key = StoreText(item->keyInline, key, length);
  item->keyLength = length;
}

// Only a linked item was counted in the index and dotted-key count, so only then is it untracked;
// no key-change callback runs.
void ClearKeyQuietly(Dictionary* self, Item* item) {
  if (item->key == nullptr) return;
  if (IsLinked(self, item)) TrackUnlinkedKey(self, item);
  FreeText(item->keyInline, item->key, item->keyLength);
  item->key = nullptr;
  item->keyLength = 0;
}

// Always frees the value and destroys any child, then writes the type bits while keeping the other
// flag bits; a List or Dictionary gets a new empty child.
void SetTypeBits(Dictionary* self, Item* item, DictionaryType type) {
  FreeText(item->valueInline, item->value, item->valueLength);
  item->value = nullptr;
  item->valueLength = 0;
  if (item->child != nullptr) {
    Dictionary* child = item->child;
    item->child = nullptr;
    DestroyChild(child);
  }
  item->flags = static_cast<uint8_t>((item->flags & ~kTypeMask) | (static_cast<uint8_t>(type) & kTypeMask));
  if (type == kDictionaryTypeList || type == kDictionaryTypeDictionary) item->child = NewChild(self, item);
}

// The child is emptied first, so descendants' removal callbacks run before the item's, and the
// item's own callback runs while it is still linked and keyed so its path can be built. The key is
// cleared before unlinking because untracking needs the item linked; after unlinking and freeing,
// the items that followed are announced at their new positions.
void RemoveItem(Dictionary* self, Item* item) {
  Item* next = item->next;
  if (item->child != nullptr) ResetItems(item->child);
  Dictionary_ItemRemoveBubble(self, item);
  ClearKeyQuietly(self, item);
  FreeText(item->valueInline, item->value, item->valueLength);
  item->value = nullptr;
  item->valueLength = 0;
  if (item->child != nullptr) {
    Dictionary* child = item->child;
    item->child = nullptr;
    DestroyChild(child);
  }
  (item->previous != nullptr ? item->previous->next : self->first) = item->next;
  (item->next != nullptr ? item->next->previous : self->last) = item->previous;
  --self->count;
  FreeItem(item);
  AnnouncePositions(self, next);
}

// A null after links the item at the front. Tracking runs once the links are set, so
// TrackLinkedKey can tell whether the item is first or last.
void LinkAfter(Dictionary* self, Item* after, Item* item) {
  item->previous = after;
  item->next = (after != nullptr) ? after->next : self->first;
  (item->next != nullptr ? item->next->previous : self->last) = item;
  (after != nullptr ? after->next : self->first) = item;
  ++self->count;
  TrackLinkedKey(self, item);
}

// Renaming (see Dictionary_ItemSetKeyLength); also used for new items before they are linked.
void SetKeyInternal(Dictionary* self, Item* item, const char* key, int32_t length) {
  // With private keys on, a leading '.' or '#' marks the item private and is not stored, and any
  // other key clears the mark; "#id" stores "id" with the mark set.
  if (key != nullptr && length > 0 && self->privateKeys && (key[0] == '.' || key[0] == '#')) {
    item->flags |= kPrivateFlag;
    ++key;
    --length;
  } else {
    item->flags &= static_cast<uint8_t>(~kPrivateFlag);
  }
  // An overlong key is logged and cut with CutKey rather than rejected.
  if (key != nullptr && length > kDictionaryMaxKeyLength) {
    std::string whole(key, static_cast<size_t>(length));
    Log_Error("Key exceeds maximum length %s (%d > %d)", whole.c_str(), length, kDictionaryMaxKeyLength);
    length = static_cast<int32_t>(CutKey(whole).size());
  }
  // The old key is untracked and detached before the new one is stored, so the index never holds a
  // freed key and the callback still gets the old text; the detached copy lives until this
  // function returns.
  bool linked = IsLinked(self, item);
  if (linked && item->key != nullptr) TrackUnlinkedKey(self, item);
  DetachedText oldKey(item->keyInline, item->key, item->keyLength);
  item->key = nullptr;
  item->keyLength = 0;
  // A null key leaves the item keyless and runs no key-change callback.
  if (key == nullptr) return;
  StoreKey(item, key, length);
  if (linked) TrackLinkedKey(self, item);
  // For a new item InsertItem calls this before linking, so the callback gets a null old key and
  // an item not yet in the list.
  Dictionary_ItemKeyChangeBubble(self, item, oldKey.text());
}

// strtoll with base 0 reads hexadecimal after 0x and octal after a leading 0, so "010" gives 8 and
// "2.5" gives 2; null text gives 0.
int64_t ParseInt64(const char* text) { return text != nullptr ? strtoll(text, nullptr, 0) : 0; }

bool IsNumeric(const Item* item) {
  return item->Type() == kDictionaryTypeInt64 || item->Type() == kDictionaryTypeFloat64;
}

// The item a keyed getter reads: the first with the key.
Item* KeyedItem(Dictionary* self, const char* key) {
  void* item = nullptr;
  Dictionary_ItemFindByKey(self, key, nullptr, &item);
  return static_cast<Item*>(item);
}

// Finds the first item with the key or appends one, then sets the type, so an existing item of
// another type loses its value and child.
Item* EnsureTyped(Dictionary* self, const char* key, DictionaryType type) {
  void* item = nullptr;
  Dictionary_EnsureKey(self, key, &item);
  Dictionary_ItemSetType(self, item, type);
  return static_cast<Item*>(item);
}

// Appends, unless duplicates are disallowed and the key exists, in which case the existing item is
// retyped.
Item* AppendTyped(Dictionary* self, const char* key, DictionaryType type) {
  void* item = nullptr;
  Dictionary_Append(self, key, &item);
  Dictionary_ItemSetType(self, item, type);
  return static_cast<Item*>(item);
}

// 24 bytes hold any int64 in decimal. The text is stored whatever the item's type through
// Dictionary_ItemSetBuffer, so a Null item keeps nothing and a Boolean item reads only the first
// character.
void SetNumberText(Dictionary* self, Item* item, int64_t value) {
  char text[24];
  auto result = std::to_chars(text, text + sizeof(text), value);
  Dictionary_ItemSetBuffer(self, item, text, static_cast<int32_t>(result.ptr - text));
}

template <typename T>
void ClearOut(T* out) {
  if (out != nullptr) *out = T{};
}

// The keyed getters: clear the output, find the first item with the key, apply the item getter.
template <typename T>
bool GetByKey(void* dictionary, const char* key, T* value, bool (*getter)(void*, void*, T*)) {
  Debug_CheckPointer(value);
  *value = T{};
  Item* item = KeyedItem(Self(dictionary), key);
  return item != nullptr && getter(dictionary, item, value);
}

// Hands out a container item and its child through the optional out-pointers.
bool GiveContainer(Item* made, void** item, void** child) {
  // The child is null for an item that is not a container.
  if (child != nullptr) *child = made->child;
  if (item != nullptr) *item = made;
  return true;
}

// The item getters' common start: check both handles and the output, and clear it.
template <typename T>
Item* GetterTarget(void* dictionary, void* item, T* out) {
  Self(dictionary);
  Item* target = ItemSelf(item);
  Debug_CheckPointer(out);
  *out = T{};
  return target;
}

// A String item with no stored value reads as the empty text.
const char* ValueText(const Item* item) { return item->value != nullptr ? item->value : ""; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Internal helpers shared with the path, merge and sync operations
// ---------------------------------------------------------------------------------------------

namespace dictionary_internal {

// Cuts to the byte length StringUtf8_CutLength allows for kDictionaryMaxKeyLength.
std::string_view CutKey(std::string_view key) {
  return key.substr(0, static_cast<size_t>(StringUtf8_CutLength(key.data(), static_cast<int32_t>(key.size()),
                                                                 kDictionaryMaxKeyLength)));
}

std::string_view LookupKey(const Dictionary* self, const char* key) {
  // Mirrors SetKeyInternal, which stores private keys without the marker.
  if (self->privateKeys && (key[0] == '.' || key[0] == '#')) ++key;
  // Stored keys are cut to the maximum; a long lookup key is compared in the same cut form.
  return CutKey(key);
}

// A search from the start of a dictionary with kIndexThreshold or more items goes through the key
// index, building it when absent or built for the other case mode, and gives the slot's first
// item. Smaller dictionaries and searches from a later item walk the list.
Item* FindKey(Dictionary* self, std::string_view key, Item* start) {
  bool caseSensitive = self->caseSensitive != 0;
  if (start == nullptr || start == self->first) {
    if (self->count >= kIndexThreshold) {
      if (!self->index || self->index->caseSensitive != caseSensitive) IndexBuild(self);
      KeyIndexSlot* slot = IndexFind(*self->index, key, KeyHash(key, caseSensitive));
      return slot != nullptr ? slot->first : nullptr;
    }
    start = self->first;
  }
  for (Item* item = start; item != nullptr; item = item->next)
    if (item->key != nullptr && TextsEqual(item->Key(), key, caseSensitive)) return item;
  return nullptr;
}

// Gives the next item after the given one with an equal key in the current case mode; Resolve uses
// it to try duplicates in order and TrackUnlinkedKey to find a slot's new first item.
Item* FindNextSameKey(Dictionary* self, Item* after) {
  bool caseSensitive = self->caseSensitive != 0;
  if (self->index && self->index->caseSensitive == caseSensitive) {
    KeyIndexSlot* slot = IndexFind(*self->index, after->Key(), KeyHash(after->Key(), caseSensitive));
    // A key held by a single item has no successor: skip the walk.
    if (slot != nullptr && slot->count == 1 && slot->first == after) return nullptr;
  }
  for (Item* item = after->next; item != nullptr; item = item->next)
    if (item->key != nullptr && TextsEqual(item->Key(), after->Key(), caseSensitive)) return item;
  return nullptr;
}

// Gives the text an item reads as: "null" for Null, "true" or "false" for Boolean, and the value
// or empty text for String. Other types have a text form only while they hold a value, so a
// container without one gives false. The text points into the item or at a literal.
bool ItemTextForm(const Item* item, const char** text, int32_t* length) {
  switch (item->Type()) {
    case kDictionaryTypeNull:
      *text = "null";
      *length = 4;
      return true;
    case kDictionaryTypeBoolean:
      *text = (item->flags & kBooleanFlag) ? "true" : "false";
      *length = (item->flags & kBooleanFlag) ? 4 : 5;
      return true;
    case kDictionaryTypeString:
      *text = ValueText(item);
      *length = item->valueLength;
      return true;
    default:
      if (item->value == nullptr) return false;
      *text = item->value;
      *length = item->valueLength;
      return true;
  }
}

// Counts predecessors, so it walks to the front; the first item is 0.
int32_t ItemPosition(const Item* item) {
  int32_t position = 0;
  for (const Item* walk = item->previous; walk != nullptr; walk = walk->previous) ++position;
  return position;
}

// With duplicates disallowed an existing item with the key is returned unchanged and left where it
// is. A new item gets its key before linking so LinkAfter indexes it, and the items after it are
// then announced at their shifted positions.
Item* InsertItem(Dictionary* self, Item* after, const char* key, int32_t keyLength) {
  if (key != nullptr && !self->allowDuplicates) {
    void* existing = nullptr;
    // Dictionary_ItemFindByKey needs a terminated key, while key may be a slice of a longer text.
    std::string terminated(key, static_cast<size_t>(keyLength));
    if (Dictionary_ItemFindByKey(self, terminated.c_str(), nullptr, &existing)) return static_cast<Item*>(existing);
  }
  Item* item = NewItem();
  if (key != nullptr) SetKeyInternal(self, item, key, keyLength);
  LinkAfter(self, after, item);
  AnnouncePositions(self, item->next);
  return item;
}

// Prepends the item's segment: its key, or "[n]" with its position when keyless. A '.' joins it to
// the rest unless that starts with '[', so key a before "b" gives "a.b" and before "[2]" gives
// "a[2]". The path is cut to kMaxPathLength, dropping its end.
void PrependSegment(std::string* path, const Item* item) {
  char segment[kDictionaryMaxKeyLength + 16];
  size_t length;
  if (item->key != nullptr) {
    length = std::min<size_t>(static_cast<size_t>(item->keyLength), kDictionaryMaxKeyLength);
    memcpy(segment, item->key, length);
  } else {
    length = static_cast<size_t>(snprintf(segment, sizeof(segment), "[%d]", ItemPosition(item)));
  }
  if (!path->empty() && (*path)[0] != '[') path->insert(path->begin(), '.');
  path->insert(0, segment, length);
  if (path->size() > kMaxPathLength) path->resize(kMaxPathLength);
}

}  // namespace dictionary_internal

// ---------------------------------------------------------------------------------------------
// Life cycle and settings
// ---------------------------------------------------------------------------------------------

bool Dictionary_Create(void** dictionary) {
  // New roots compare keys with case, honour private-key markers and allow duplicate keys.
  Debug_CheckPointer(dictionary);
  Dictionary* self = Class_Create(Dictionary, kDictionaryTag, Dictionary_Delete, kClassCreatePlain);
  self->vtbl = &kDictionaryVtbl;
  self->caseSensitive = 1;
  self->privateKeys = 1;
  self->allowDuplicates = 1;
  *dictionary = self;
  return true;
}

void* Dictionary_AddRef(void* dictionary) { return Class_AddRef(static_cast<void*>(Self(dictionary))); }

int32_t Dictionary_Release(void** dictionary) {
  Debug_CheckPointer(dictionary);
  Self(*dictionary);
  return Class_Release(dictionary);
}

bool Dictionary_Delete(void** dictionary) {
  Debug_CheckPointer(dictionary);
  // Items go first, so removal callbacks run and children are destroyed before the object itself.
  Dictionary* self = Self(*dictionary);
  ResetItems(self);
  Class_Destroy(self);
  *dictionary = nullptr;
  return true;
}

bool Dictionary_Reset(void* dictionary) {
  // Empties the dictionary, running removal callbacks, but keeps the object alive.
  ResetItems(Self(dictionary));
  return true;
}

int32_t Dictionary_SizeOf() { return static_cast<int32_t>(sizeof(Dictionary)); }

bool Dictionary_GetInstanceId(void* dictionary, char* buffer, int32_t capacity) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(buffer);
  // At most kInstanceIdSize is copied, whatever the capacity.
  String_CopyLength(buffer, self->header.InstanceId, std::min(capacity, kInstanceIdSize));
  return true;
}

bool Dictionary_GetParent(void* dictionary, void** parent, void** holderItem) {
  Dictionary* self = Self(dictionary);
  // Both outputs are optional and cleared first, so a root gives false with both null.
  ClearOut(parent);
  ClearOut(holderItem);
  if (self->parent == nullptr) return false;
  if (parent != nullptr) *parent = self->parent;
  if (holderItem != nullptr) *holderItem = self->holder;
  return true;
}

namespace {

bool SetSetting(void* dictionary, uint8_t Dictionary::*setting, bool on) {
  Self(dictionary)->*setting = on ? 1 : 0;
  return true;
}

bool GetSetting(void* dictionary, uint8_t Dictionary::*setting, bool* on) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(on);
  *on = self->*setting != 0;
  return true;
}

template <typename Function>
bool SetChangeCallback(void* dictionary, CallbackBase Dictionary::*slot, void* user, Function function) {
  // The old callback is cleared first, so a null function just removes it and succeeds.
  Dictionary* self = Self(dictionary);
  CallbackBase_ResetReal(&(self->*slot));
  return function == nullptr || CallbackBase_Set(&(self->*slot), false, user, function);
}

template <typename Function>
bool GetChangeCallback(void* dictionary, CallbackBase Dictionary::*slot, void** user, Function* function) {
  return CallbackBase_Get(&(Self(dictionary)->*slot), user, function);
}

}  // namespace

bool Dictionary_SetCaseSensitive(void* dictionary, bool caseSensitive) {
  // The key index hashes in one case mode; the next lookup builds it again in the new one.
  Self(dictionary)->index.reset();
  return SetSetting(dictionary, &Dictionary::caseSensitive, caseSensitive);
}

bool Dictionary_GetCaseSensitive(void* dictionary, bool* caseSensitive) {
  return GetSetting(dictionary, &Dictionary::caseSensitive, caseSensitive);
}

bool Dictionary_SetPrivateKeys(void* dictionary, bool privateKeys) {
  return SetSetting(dictionary, &Dictionary::privateKeys, privateKeys);
}

bool Dictionary_GetPrivateKeys(void* dictionary, bool* privateKeys) {
  return GetSetting(dictionary, &Dictionary::privateKeys, privateKeys);
}

bool Dictionary_SetAllowDuplicates(void* dictionary, bool allowDuplicates) {
  return SetSetting(dictionary, &Dictionary::allowDuplicates, allowDuplicates);
}

bool Dictionary_GetAllowDuplicates(void* dictionary, bool* allowDuplicates) {
  return GetSetting(dictionary, &Dictionary::allowDuplicates, allowDuplicates);
}

bool Dictionary_SetItemRemoveCallback(void* dictionary, void* user, DictionaryItemRemoveCallback function) {
  return SetChangeCallback(dictionary, &Dictionary::removeCallback, user, function);
}

bool Dictionary_GetItemRemoveCallback(void* dictionary, void** user, DictionaryItemRemoveCallback* function) {
  return GetChangeCallback(dictionary, &Dictionary::removeCallback, user, function);
}

bool Dictionary_SetItemKeyChangeCallback(void* dictionary, void* user, DictionaryItemKeyChangeCallback function) {
  return SetChangeCallback(dictionary, &Dictionary::keyChangeCallback, user, function);
}

bool Dictionary_GetItemKeyChangeCallback(void* dictionary, void** user, DictionaryItemKeyChangeCallback* function) {
  return GetChangeCallback(dictionary, &Dictionary::keyChangeCallback, user, function);
}

bool Dictionary_SetItemValueChangeCallback(void* dictionary, void* user,
                                           DictionaryItemValueChangeCallback function) {
  return SetChangeCallback(dictionary, &Dictionary::valueChangeCallback, user, function);
}

bool Dictionary_GetItemValueChangeCallback(void* dictionary, void** user,
                                           DictionaryItemValueChangeCallback* function) {
  return GetChangeCallback(dictionary, &Dictionary::valueChangeCallback, user, function);
}

// ---------------------------------------------------------------------------------------------
// Change callbacks
// ---------------------------------------------------------------------------------------------

bool Dictionary_ItemRemoveBubble(void* dictionary, void* item) {
  Bubble<DictionaryItemRemoveCallback>(
      Self(dictionary), ItemSelf(item), &Dictionary::removeCallback,
      [](DictionaryItemRemoveCallback function, Dictionary* level, Item* changed, void* user, const char* path) {
        function(level, changed, user, path);
      });
  return true;
}

bool Dictionary_ItemKeyChangeBubble(void* dictionary, void* item, const char* oldKey) {
  Bubble<DictionaryItemKeyChangeCallback>(
      Self(dictionary), ItemSelf(item), &Dictionary::keyChangeCallback,
      [oldKey](DictionaryItemKeyChangeCallback function, Dictionary* level, Item* changed, void* user,
               const char* path) { function(level, changed, user, path, oldKey); });
  return true;
}

bool Dictionary_ItemValueChangeBubble(void* dictionary, void* item, const char* oldValue, int32_t oldLength) {
  Bubble<DictionaryItemValueChangeCallback>(
      Self(dictionary), ItemSelf(item), &Dictionary::valueChangeCallback,
      [oldValue, oldLength](DictionaryItemValueChangeCallback function, Dictionary* level, Item* changed,
                            void* user, const char* path) { function(level, changed, user, path, oldValue, oldLength); });
  return true;
}

// Only the root's callback is checked, not those of intermediate levels.
bool Dictionary_HasKeyChangeBubble(void* dictionary) {
  return CallbackBase_GetReal(&RootOf(Self(dictionary))->keyChangeCallback, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Items: insertion, navigation and lookup
// ---------------------------------------------------------------------------------------------

bool Dictionary_Insert(void* dictionary, void* afterItem, const char* key, void** item) {
  // A null afterItem inserts at the front. With duplicates disallowed an existing item with the
  // key is handed back instead of a new one.
  Dictionary* self = Self(dictionary);
  Item* after = afterItem != nullptr ? ItemSelf(afterItem) : nullptr;
  Item* made = InsertItem(self, after, key, key != nullptr ? static_cast<int32_t>(strlen(key)) : 0);
  if (item != nullptr) *item = made;
  return true;
}

bool Dictionary_Append(void* dictionary, const char* key, void** item) {
  Dictionary* self = Self(dictionary);
  return Dictionary_Insert(self, self->last, key, item);
}

bool Dictionary_Add(void* dictionary, const char* key, void** item) { return Dictionary_Append(dictionary, key, item); }

bool Dictionary_InsertSorted(void* dictionary, const char* key, void** item, void* user,
                             DictionaryCompareCallback comparison) {
  // The new item goes in front of the first existing item for which comparison returns true, or at
  // the end when none does; comparison receives each existing item together with the new key.
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(item);
  Debug_CheckPointer(comparison);
  *item = nullptr;
  Item* before = self->first;
  while (before != nullptr && !comparison(self, before, key, user)) before = before->next;
  Item* after = before != nullptr ? before->previous : self->last;
  return Dictionary_Insert(self, after, key, item);
}

bool Dictionary_Remove(void* dictionary, void** item) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(item);
  // The caller's handle is nulled, as the item is freed.
  RemoveItem(self, ItemSelf(*item));
  *item = nullptr;
  return true;
}

bool Dictionary_RemoveByKey(void* dictionary, const char* key) {
  void* item = nullptr;
  // Removes only the first item with the key.
  if (!Dictionary_ItemFindByKey(dictionary, key, nullptr, &item)) return false;
  return Dictionary_Remove(dictionary, &item);
}

bool Dictionary_RemoveByString(void* dictionary, const char* text) {
  Debug_CheckPointer(text);
  // Matches the first item whose text form equals text, whatever its type, so "true" also removes
  // a true Boolean.
  void* item = nullptr;
  if (!Dictionary_ItemFindByBuffer(dictionary, text, static_cast<int32_t>(strlen(text)), nullptr, &item)) return false;
  return Dictionary_Remove(dictionary, &item);
}

bool Dictionary_ItemGetFirst(void* dictionary, void** item) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(item);
  *item = self->first;
  return self->first != nullptr;
}

bool Dictionary_ItemGetLast(void* dictionary, void** item) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(item);
  *item = self->last;
  return self->last != nullptr;
}

bool Dictionary_ItemGetNext(void* dictionary, void* item, void** next) {
  Self(dictionary);
  Debug_CheckPointer(next);
  *next = ItemSelf(item)->next;
  return *next != nullptr;
}

bool Dictionary_ItemGetPrev(void* dictionary, void* item, void** previous) {
  Self(dictionary);
  Debug_CheckPointer(previous);
  *previous = ItemSelf(item)->previous;
  return *previous != nullptr;
}

bool Dictionary_ItemGetCount(void* dictionary, int32_t* count) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(count);
  *count = self->count;
  return true;
}

bool Dictionary_ItemGetIndex(void* dictionary, void* item, int32_t* index) {
  Self(dictionary);
  Debug_CheckPointer(index);
  *index = ItemPosition(ItemSelf(item));
  return true;
}

bool Dictionary_ItemFindByKey(void* dictionary, const char* key, void* startItem, void** item) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(key);
  Debug_CheckPointer(item);
  *item = nullptr;
  Item* start = startItem != nullptr ? ItemSelf(startItem) : self->first;
  // An empty dictionary searched without a start gives false.
  if (start == nullptr) return false;
  std::string_view wanted = LookupKey(self, key);
  // A negative number never counts down to zero, so then only an item keyed with the very text
  // matches; the number is read by strtoll with base 0.
  if (wanted.size() >= 2 && wanted.front() == '[' && wanted.back() == ']') {
    // "[n]" counts n items from the start; an item keyed with the very text also matches.
    int64_t countdown = strtoll(wanted.data() + 1, nullptr, 0);
    for (Item* walk = start; walk != nullptr; walk = walk->next) {
      if (countdown == 0 || (walk->key != nullptr && TextsEqual(walk->Key(), wanted, self->caseSensitive != 0))) {
        *item = walk;
        return true;
      }
      if (countdown > 0) --countdown;
    }
    return false;
  }
  *item = FindKey(self, wanted, start);
  return *item != nullptr;
}

bool Dictionary_ItemFindByIndex(void* dictionary, int32_t index, void* startItem, void** item) {
  // Without a start, a non-negative index counts from the first item and a negative one back from
  // the last, so -1 is the last and -2 the one before. With a start the index is an offset from it
  // in either direction, 0 being the start itself. An index past either end gives false.
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(item);
  *item = nullptr;
  Item* walk;
  if (startItem == nullptr) {
    if (index >= 0) {
      walk = self->first;
      for (int32_t step = 0; walk != nullptr && step < index; ++step) walk = walk->next;
    } else {
      walk = self->last;
      for (int32_t step = -1; walk != nullptr && step > index; --step) walk = walk->previous;
    }
  } else {
    walk = ItemSelf(startItem);
    for (int32_t step = 0; walk != nullptr && step < index; ++step) walk = walk->next;
    for (int32_t step = 0; walk != nullptr && step > index; --step) walk = walk->previous;
  }
  *item = walk;
  return walk != nullptr;
}

bool Dictionary_ItemFindByBuffer(void* dictionary, const void* bytes, int32_t length, void* startItem, void** item) {
  // Compares each item's text form byte for byte at equal length, whatever the case mode; a length
  // of 0 matches the first item whose text form is empty.
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(item);
  *item = nullptr;
  for (Item* walk = startItem != nullptr ? ItemSelf(startItem) : self->first; walk != nullptr; walk = walk->next) {
    const char* text = nullptr;
    int32_t textLength = 0;
    if (!ItemTextForm(walk, &text, &textLength) || textLength != length) continue;
    if (length == 0 || memcmp(text, bytes, static_cast<size_t>(length)) == 0) {
      *item = walk;
      return true;
    }
  }
  return false;
}

bool Dictionary_ContainsKey(void* dictionary, const char* key) {
  void* item = nullptr;
  return Dictionary_ItemFindByKey(dictionary, key, nullptr, &item);
}

bool Dictionary_ContainsString(void* dictionary, const char* text) {
  Debug_CheckPointer(text);
  void* item = nullptr;
  return Dictionary_ItemFindByBuffer(dictionary, text, static_cast<int32_t>(strlen(text)), nullptr, &item);
}

bool Dictionary_GetTypeByKey(void* dictionary, const char* key, DictionaryType* type) {
  Debug_CheckPointer(type);
  *type = kDictionaryTypeUnknown;
  Item* item = KeyedItem(Self(dictionary), key);
  if (item == nullptr) return false;
  *type = item->Type();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Items: key, type and flags
// ---------------------------------------------------------------------------------------------

bool Dictionary_ItemSetKey(void* dictionary, void* item, const char* key) {
  // A null key removes the item's key.
  return Dictionary_ItemSetKeyLength(dictionary, item, key, key != nullptr ? static_cast<int32_t>(strlen(key)) : 0);
}

bool Dictionary_ItemSetKeyLength(void* dictionary, void* item, const char* key, int32_t length) {
  Dictionary* self = Self(dictionary);
  Item* target = ItemSelf(item);
  // A negative length is treated as 0.
  if (length < 0) length = 0;
  SetKeyInternal(self, target, key, length);
  return true;
}

bool Dictionary_ItemGetKey(void* dictionary, void* item, char* buffer, int32_t capacity) {
  Self(dictionary);
  Item* target = ItemSelf(item);
  Debug_CheckPointer(buffer);
  // The buffer is cleared first, and a keyless item gives false.
  if (capacity > 0) buffer[0] = 0;
  if (target->key == nullptr) return false;
  String_CopyLength(buffer, target->key, capacity);
  return true;
}

bool Dictionary_ItemGetKeyPtr(void* dictionary, void* item, const char** key) {
  Self(dictionary);
  Item* target = ItemSelf(item);
  Debug_CheckPointer(key);
  *key = target->key;
  return target->key != nullptr;
}

bool Dictionary_ItemSetType(void* dictionary, void* item, DictionaryType type) {
  Dictionary* self = Self(dictionary);
  Item* target = ItemSelf(item);
  // An item already of the type keeps its value and child unless its boolean flag is set;
  // otherwise SetTypeBits discards both.
  if (target->Type() == type && !(target->flags & kBooleanFlag)) return true;
  SetTypeBits(self, target, type);
  return true;
}

bool Dictionary_ItemGetType(void* dictionary, void* item, DictionaryType* type) {
  Self(dictionary);
  Debug_CheckPointer(type);
  *type = ItemSelf(item)->Type();
  return true;
}

bool Dictionary_ItemCompareType(void* dictionary, void* item, DictionaryType type) {
  Self(dictionary);
  return ItemSelf(item)->Type() == type;
}

bool Dictionary_ItemIsContainer(void* dictionary, void* item) {
  Self(dictionary);
  DictionaryType type = ItemSelf(item)->Type();
  return type == kDictionaryTypeList || type == kDictionaryTypeDictionary;
}

bool Dictionary_ItemIsNull(void* dictionary, void* item) {
  Self(dictionary);
  return ItemSelf(item)->Type() == kDictionaryTypeNull;
}

bool Dictionary_ItemSetPrivate(void* dictionary, void* item, bool isPrivate) {
  Self(dictionary);
  Item* target = ItemSelf(item);
  if (isPrivate) {
    target->flags |= kPrivateFlag;
  } else {
    target->flags &= static_cast<uint8_t>(~kPrivateFlag);
  }
  return true;
}

bool Dictionary_ItemGetPrivate(void* dictionary, void* item, bool* isPrivate) {
  Dictionary* self = Self(dictionary);
  Item* target = ItemSelf(item);
  // The private mark counts only while the dictionary has private keys enabled.
  bool result = self->privateKeys && (target->flags & kPrivateFlag);
  if (isPrivate != nullptr) *isPrivate = result;
  return result;
}

bool Dictionary_ItemGetDictionaryHandle(void* dictionary, void* item, void** child) {
  Self(dictionary);
  Item* target = ItemSelf(item);
  Debug_CheckPointer(child);
  *child = target->child;
  return target->child != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Items: values
// ---------------------------------------------------------------------------------------------

bool Dictionary_ItemSetBuffer(void* dictionary, void* item, const void* bytes, int32_t length) {
  Dictionary* self = Self(dictionary);
  Item* target = ItemSelf(item);
  if (length < 0) length = 0;
  // Equal non-empty bytes change nothing and run no callback. Otherwise the old value is detached
  // until return so the callback can get it, and the new one is stored by type: Null keeps
  // nothing, Boolean takes true when the first byte is 't' or 'T', and empty text just clears the
  // value without a callback.
  if (length > 0 && length == target->valueLength && bytes != nullptr && target->value != nullptr &&
      memcmp(bytes, target->value, static_cast<size_t>(length)) == 0)
    return true;
  DetachedText old(target->valueInline, target->value, target->valueLength);
  target->value = nullptr;
  target->valueLength = 0;
  DictionaryType type = target->Type();
  if (type == kDictionaryTypeNull) return true;
  if (type == kDictionaryTypeBoolean) {
    if (bytes != nullptr && length > 0)
      Dictionary_ItemSetBoolean(self, target, toupper(static_cast<const uint8_t*>(bytes)[0]) == 'T');
    return true;
  }
  if (length == 0) return true;
  target->value = StoreText(target->valueInline, bytes, length);
  target->valueLength = length;
  // Value-change callbacks run here only for Int64, Float64 and String, Boolean having returned
  // above to report through Dictionary_ItemSetBoolean; List, Dictionary and Unknown items store
  // the text without one.
  if (type >= kDictionaryTypeBoolean && type <= kDictionaryTypeString)
    Dictionary_ItemValueChangeBubble(self, target, old.text(), old.length());
  return true;
}

bool Dictionary_ItemSetString(void* dictionary, void* item, const char* text) {
  Self(dictionary);
  // Text is ignored on a Null item, and null text clears the value.
  if (ItemSelf(item)->Type() == kDictionaryTypeNull) return true;
  return Dictionary_ItemSetBuffer(dictionary, item, text, text != nullptr ? static_cast<int32_t>(strlen(text)) : 0);
}

bool Dictionary_ItemSetStringPrint(void* dictionary, void* item, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Dictionary_ItemSetStringV(dictionary, item, format, arguments);
  va_end(arguments);
  return result;
}

bool Dictionary_ItemSetStringV(void* dictionary, void* item, const char* format, va_list arguments) {
  Self(dictionary);
  Debug_CheckPointer(format);
  if (ItemSelf(item)->Type() == kDictionaryTypeNull) return true;
  std::string text;
  String_VPrintToString(&text, format, arguments);
  return Dictionary_ItemSetBuffer(dictionary, item, text.data(), static_cast<int32_t>(text.size()));
}

bool Dictionary_ItemSetInt64(void* dictionary, void* item, int64_t value) {
  Dictionary* self = Self(dictionary);
  // Stores the decimal text without changing the item's type.
  SetNumberText(self, ItemSelf(item), value);
  return true;
}

bool Dictionary_ItemSetInt32(void* dictionary, void* item, int32_t value) {
  Dictionary* self = Self(dictionary);
  SetNumberText(self, ItemSelf(item), value);
  return true;
}

bool Dictionary_ItemSetFloat64(void* dictionary, void* item, double value) {
  Dictionary* self = Self(dictionary);
  Item* target = ItemSelf(item);
  char text[400];
  // Prints the value with String_Print into a 400-byte buffer and stores that text without
  // changing the type.
  int32_t length = String_Print(text, static_cast<int32_t>(sizeof(text)), "%jg", value);
  return Dictionary_ItemSetBuffer(self, target, text, length);
}

bool Dictionary_ItemSetBoolean(void* dictionary, void* item, bool value) {
  Dictionary* self = Self(dictionary);
  Item* target = ItemSelf(item);
  const char* oldText = nullptr;
  int32_t oldLength = 0;
  // Only the flag changes, not the type. The old text form is read before the flip so the callback
  // gets it, and the callback runs only when the value really changes.
  ItemTextForm(target, &oldText, &oldLength);
  bool oldValue = (target->flags & kBooleanFlag) != 0;
  if (value) {
    target->flags |= kBooleanFlag;
  } else {
    target->flags &= static_cast<uint8_t>(~kBooleanFlag);
  }
  if (value != oldValue) Dictionary_ItemValueChangeBubble(self, target, oldText, oldLength);
  return true;
}

bool Dictionary_ItemSetNull(void* dictionary, void* item) {
  Self(dictionary);
  ItemSelf(item);
  return true;
}

bool Dictionary_ItemGetBufferPtr(void* dictionary, void* item, const char** text, int32_t* length) {
  Self(dictionary);
  Item* target = ItemSelf(item);
  // Both outputs are optional and cleared first; the pointer stays valid only until the item's
  // value changes.
  ClearOut(text);
  ClearOut(length);
  const char* found = nullptr;
  int32_t foundLength = 0;
  if (!ItemTextForm(target, &found, &foundLength)) return false;
  if (text != nullptr) *text = found;
  if (length != nullptr) *length = foundLength;
  return true;
}

bool Dictionary_ItemGetStringPtr(void* dictionary, void* item, const char** text) {
  Item* target = GetterTarget(dictionary, item, text);
  // Only String items qualify; other types give false with the output null.
  if (target->Type() != kDictionaryTypeString) return false;
  *text = ValueText(target);
  return true;
}

bool Dictionary_ItemGetString(void* dictionary, void* item, char* buffer, int32_t capacity) {
  Self(dictionary);
  Item* target = ItemSelf(item);
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  // Non-String items give false with an empty buffer; a String with no value gives true and an
  // empty buffer.
  if (target->Type() != kDictionaryTypeString) return false;
  if (target->value != nullptr) String_CopyLength(buffer, target->value, capacity);
  return true;
}

bool Dictionary_ItemGetInt64(void* dictionary, void* item, int64_t* value) {
  Item* target = GetterTarget(dictionary, item, value);
  // Int64 and Float64 items read alike, so a Float64 "2.5" gives 2 through ParseInt64.
  if (!IsNumeric(target)) return false;
  *value = ParseInt64(target->value);
  return true;
}

bool Dictionary_ItemGetInt32(void* dictionary, void* item, int32_t* value) {
  Debug_CheckPointer(value);
  int64_t wide = 0;
  bool result = Dictionary_ItemGetInt64(dictionary, item, &wide);
  *value = static_cast<int32_t>(wide);
  return result;
}

bool Dictionary_ItemGetFloat64(void* dictionary, void* item, double* value) {
  Item* target = GetterTarget(dictionary, item, value);
  if (!IsNumeric(target)) return false;
  // A numeric item without a value leaves 0.0.
  if (target->value != nullptr) *value = strtod(target->value, nullptr);
  return true;
}

bool Dictionary_ItemGetBoolean(void* dictionary, void* item, bool* value) {
  Item* target = GetterTarget(dictionary, item, value);
  if (target->Type() != kDictionaryTypeBoolean) return false;
  *value = (target->flags & kBooleanFlag) != 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Keyed accessors
// ---------------------------------------------------------------------------------------------

bool Dictionary_SetStringByKey(void* dictionary, const char* key, const char* text) {
  Dictionary* self = Self(dictionary);
  // An existing item with the key is retyped to String first, losing any other value or child.
  return Dictionary_ItemSetString(self, EnsureTyped(self, key, kDictionaryTypeString), text);
}

bool Dictionary_SetStringByKeyPrint(void* dictionary, const char* key, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = Dictionary_SetStringByKeyV(dictionary, key, format, arguments);
  va_end(arguments);
  return result;
}

bool Dictionary_SetStringByKeyV(void* dictionary, const char* key, const char* format, va_list arguments) {
  Dictionary* self = Self(dictionary);
  return Dictionary_ItemSetStringV(self, EnsureTyped(self, key, kDictionaryTypeString), format, arguments);
}

bool Dictionary_GetStringByKey(void* dictionary, const char* key, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  Item* item = KeyedItem(Self(dictionary), key);
  return item != nullptr && Dictionary_ItemGetString(dictionary, item, buffer, capacity);
}

bool Dictionary_GetStringPtrByKey(void* dictionary, const char* key, const char** text) {
  return GetByKey(dictionary, key, text, Dictionary_ItemGetStringPtr);
}

bool Dictionary_GetBufferPtrByKey(void* dictionary, const char* key, const char** text, int32_t* length) {
  ClearOut(text);
  ClearOut(length);
  Item* item = KeyedItem(Self(dictionary), key);
  return item != nullptr && Dictionary_ItemGetBufferPtr(dictionary, item, text, length);
}

bool Dictionary_SetInt32ByKey(void* dictionary, const char* key, int32_t value) {
  // Stored as Int64.
  return Dictionary_SetInt64ByKey(dictionary, key, value);
}

bool Dictionary_GetInt32ByKey(void* dictionary, const char* key, int32_t* value) {
  return GetByKey(dictionary, key, value, Dictionary_ItemGetInt32);
}

bool Dictionary_SetInt64ByKey(void* dictionary, const char* key, int64_t value) {
  Dictionary* self = Self(dictionary);
  SetNumberText(self, EnsureTyped(self, key, kDictionaryTypeInt64), value);
  return true;
}

bool Dictionary_GetInt64ByKey(void* dictionary, const char* key, int64_t* value) {
  return GetByKey(dictionary, key, value, Dictionary_ItemGetInt64);
}

bool Dictionary_SetFloat64ByKey(void* dictionary, const char* key, double value) {
  Dictionary* self = Self(dictionary);
  return Dictionary_ItemSetFloat64(self, EnsureTyped(self, key, kDictionaryTypeFloat64), value);
}

bool Dictionary_GetFloat64ByKey(void* dictionary, const char* key, double* value) {
  return GetByKey(dictionary, key, value, Dictionary_ItemGetFloat64);
}

bool Dictionary_SetBooleanByKey(void* dictionary, const char* key, bool value) {
  Dictionary* self = Self(dictionary);
  return Dictionary_ItemSetBoolean(self, EnsureTyped(self, key, kDictionaryTypeBoolean), value);
}

bool Dictionary_GetBooleanByKey(void* dictionary, const char* key, bool* value) {
  return GetByKey(dictionary, key, value, Dictionary_ItemGetBoolean);
}

namespace {

bool ChildOfType(Item* item, DictionaryType type, void** child) {
  Debug_CheckPointer(child);
  *child = nullptr;
  if (item == nullptr || item->Type() != type) return false;
  *child = item->child;
  return true;
}

Item* IndexedItem(void* dictionary, int32_t index) {
  void* item = nullptr;
  Dictionary_ItemFindByIndex(dictionary, index, nullptr, &item);
  return static_cast<Item*>(item);
}

}  // namespace

bool Dictionary_GetListByKey(void* dictionary, const char* key, void** child) {
  // Each requires the exact type, so a Dictionary under the key fails the List getter.
  return ChildOfType(KeyedItem(Self(dictionary), key), kDictionaryTypeList, child);
}

bool Dictionary_GetDictionaryByKey(void* dictionary, const char* key, void** child) {
  return ChildOfType(KeyedItem(Self(dictionary), key), kDictionaryTypeDictionary, child);
}

bool Dictionary_GetListByIndex(void* dictionary, int32_t index, void** child) {
  // The index works as in Dictionary_ItemFindByIndex, so -1 names the last item.
  return ChildOfType(IndexedItem(dictionary, index), kDictionaryTypeList, child);
}

bool Dictionary_GetDictionaryByIndex(void* dictionary, int32_t index, void** child) {
  return ChildOfType(IndexedItem(dictionary, index), kDictionaryTypeDictionary, child);
}

bool Dictionary_GetListStringByKey(void* dictionary, const char* key, char* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  if (capacity > 0) buffer[0] = 0;
  Item* item = KeyedItem(Self(dictionary), key);
  // A String under the key is copied as is; a List gives the values of its String members joined
  // without a separator, skipping other members, and true only when it had one. Any other type
  // gives false.
  if (item == nullptr) return false;
  if (item->Type() == kDictionaryTypeString) return Dictionary_ItemGetString(dictionary, item, buffer, capacity);
  if (item->Type() != kDictionaryTypeList) return false;
  bool added = false;
  std::string joined;
  for (Item* member = item->child->first; member != nullptr; member = member->next) {
    if (member->Type() != kDictionaryTypeString) continue;
    if (member->value != nullptr) joined.append(member->value, static_cast<size_t>(member->valueLength));
    added = true;
  }
  String_CopyLength(buffer, joined.c_str(), capacity);
  return added;
}

bool Dictionary_GetListStringLengthByKey(void* dictionary, const char* key, int32_t* length) {
  Debug_CheckPointer(length);
  *length = 0;
  // The length leaves out the terminator; a List without String members still gives true with 0.
  Item* item = KeyedItem(Self(dictionary), key);
  if (item == nullptr) return false;
  if (item->Type() == kDictionaryTypeString) {
    *length = item->valueLength;
    return true;
  }
  if (item->Type() != kDictionaryTypeList) return false;
  for (Item* member = item->child->first; member != nullptr; member = member->next)
    if (member->Type() == kDictionaryTypeString) *length += member->valueLength;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Adding and ensuring accessors
// ---------------------------------------------------------------------------------------------

namespace {

bool GiveItem(Item* made, void** item) {
  if (item != nullptr) *item = made;
  return true;
}

}  // namespace

bool Dictionary_AddNull(void* dictionary, const char* key, void** item) {
  // Appends a Null item, or with duplicates disallowed retypes the existing item with the key to
  // Null, discarding its value.
  return GiveItem(AppendTyped(Self(dictionary), key, kDictionaryTypeNull), item);
}

bool Dictionary_AddString(void* dictionary, const char* key, const char* text, void** item) {
  Dictionary* self = Self(dictionary);
  // text must not be null; with duplicates disallowed the existing item with the key is retyped
  // and given the text.
  Debug_CheckPointer(text);
  Item* made = AppendTyped(self, key, kDictionaryTypeString);
  Dictionary_ItemSetString(self, made, text);
  return GiveItem(made, item);
}

bool Dictionary_AddInt32(void* dictionary, const char* key, int32_t value, void** item) {
  return Dictionary_AddInt64(dictionary, key, value, item);
}

bool Dictionary_AddInt64(void* dictionary, const char* key, int64_t value, void** item) {
  Dictionary* self = Self(dictionary);
  Item* made = AppendTyped(self, key, kDictionaryTypeInt64);
  SetNumberText(self, made, value);
  return GiveItem(made, item);
}

bool Dictionary_AddFloat64(void* dictionary, const char* key, double value, void** item) {
  Dictionary* self = Self(dictionary);
  Item* made = AppendTyped(self, key, kDictionaryTypeFloat64);
  Dictionary_ItemSetFloat64(self, made, value);
  return GiveItem(made, item);
}

bool Dictionary_AddBoolean(void* dictionary, const char* key, bool value, void** item) {
  Dictionary* self = Self(dictionary);
  Item* made = AppendTyped(self, key, kDictionaryTypeBoolean);
  Dictionary_ItemSetBoolean(self, made, value);
  return GiveItem(made, item);
}

bool Dictionary_AddList(void* dictionary, const char* key, void** child, void** item) {
  // The new List comes with an empty child, handed out through child.
  return GiveContainer(AppendTyped(Self(dictionary), key, kDictionaryTypeList), item, child);
}

bool Dictionary_AddDictionary(void* dictionary, const char* key, void** child, void** item) {
  return GiveContainer(AppendTyped(Self(dictionary), key, kDictionaryTypeDictionary), item, child);
}

bool Dictionary_EnsureKey(void* dictionary, const char* key, void** item) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(key);
  void* found = nullptr;
  // Returns the first item with the key or appends one; a found item keeps its type.
  if (Dictionary_ItemFindByKey(self, key, nullptr, &found)) {
    if (item != nullptr) *item = found;
    return true;
  }
  return Dictionary_Append(self, key, item);
}

bool Dictionary_EnsureList(void* dictionary, const char* key, void** item, void** child) {
  // An existing item of another type becomes an empty container of this type; one already of it
  // keeps its members.
  return GiveContainer(EnsureTyped(Self(dictionary), key, kDictionaryTypeList), item, child);
}

bool Dictionary_EnsureDictionary(void* dictionary, const char* key, void** item, void** child) {
  return GiveContainer(EnsureTyped(Self(dictionary), key, kDictionaryTypeDictionary), item, child);
}

bool Dictionary_EnsureIndex(void* dictionary, int32_t index, void** item) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(item);
  while (index >= 0 && self->count <= index) Dictionary_Append(self, nullptr, nullptr);
  return Dictionary_ItemFindByIndex(self, index, nullptr, item);
}

namespace {

bool EnsureIndexTyped(void* dictionary, int32_t index, DictionaryType type, void** item, void** child) {
  Debug_CheckPointer(item);
  ClearOut(child);
  if (!Dictionary_EnsureIndex(dictionary, index, item)) return false;
  // The item at the index is retyped, so an existing value or child of another type is lost.
  Dictionary_ItemSetType(dictionary, *item, type);
  return GiveContainer(static_cast<Item*>(*item), item, child);
}

}  // namespace

bool Dictionary_EnsureListByIndex(void* dictionary, int32_t index, void** item, void** child) {
  return EnsureIndexTyped(dictionary, index, kDictionaryTypeList, item, child);
}

bool Dictionary_EnsureDictionaryByIndex(void* dictionary, int32_t index, void** item, void** child) {
  return EnsureIndexTyped(dictionary, index, kDictionaryTypeDictionary, item, child);
}

// ---------------------------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------------------------

namespace {

// What a visit of one member says: skip it, stop the enumeration, or count a call that held.
enum Visit { kVisitSkip = -1, kVisitStop = 0, kVisitCounted = 1 };

Visit Counted(bool keepGoing) { return keepGoing ? kVisitCounted : kVisitStop; }

template <typename Visitor>
int32_t EnumerateMembers(Dictionary* container, Visitor visit) {
  // The result counts the calls that returned true; a call returning false stops the walk
  // uncounted, so true, true, false gives 2.
  int32_t calls = 0;
  for (Item* item = container->first; item != nullptr; item = item->next) {
    Visit result = visit(item);
    if (result == kVisitSkip) continue;
    if (result == kVisitStop) break;
    ++calls;
  }
  return calls;
}

bool HasTextForm(const Item* item) {
  const char* text = nullptr;
  int32_t length = 0;
  return ItemTextForm(item, &text, &length);
}

// The list enumerations walk the members of the container under the key (none: the dictionary's
// own items); an item under the key that is not walked (a scalar, or with listsOnly anything but
// a List) is one visit. The visitor sees each item with the dictionary that holds it.
template <typename Visitor>
int32_t EnumerateUnderKey(Dictionary* self, const char* key, bool listsOnly, Visitor visit) {
  Dictionary* container = self;
  if (key != nullptr) {
    Item* item = KeyedItem(self, key);
    // A missing key gives 0 without calling the visitor.
    if (item == nullptr) return 0;
    bool walked = listsOnly ? item->Type() == kDictionaryTypeList : item->child != nullptr;
    if (!walked) return visit(self, item) == kVisitCounted ? 1 : 0;
    container = item->child;
  }
  return EnumerateMembers(container, [&](Item* member) { return visit(container, member); });
}

}  // namespace

int32_t Dictionary_EnumerateString(void* dictionary, void* user, DictionaryEnumerateStringCallback function) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(function);
  // Calls the function with each String item's value, or the empty text.
  return EnumerateMembers(self, [&](Item* item) {
    if (item->Type() != kDictionaryTypeString) return kVisitSkip;
    return Counted(function(user, ValueText(item)));
  });
}

int32_t Dictionary_EnumerateKey(void* dictionary, void* user, DictionaryEnumerateKeyCallback function) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(function);
  // Only keyed items are visited, in list order.
  return EnumerateMembers(self, [&](Item* item) {
    if (item->key == nullptr) return kVisitSkip;
    return Counted(function(user, item->key));
  });
}

int32_t Dictionary_EnumerateKeyString(void* dictionary, void* user, DictionaryEnumerateKeyStringCallback function) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(function);
  // Only keyed String items are visited.
  return EnumerateMembers(self, [&](Item* item) {
    if (item->key == nullptr || item->Type() != kDictionaryTypeString) return kVisitSkip;
    return Counted(function(user, item->key, ValueText(item)));
  });
}

int32_t Dictionary_EnumerateKeyBuffer(void* dictionary, void* user, DictionaryEnumerateKeyBufferCallback function) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(function);
  // Keyed items with a text form are visited, so Null and Boolean items pass their literal texts.
  return EnumerateMembers(self, [&](Item* item) {
    const char* text = nullptr;
    int32_t length = 0;
    if (item->key == nullptr || !ItemTextForm(item, &text, &length)) return kVisitSkip;
    return Counted(function(user, item->key, text, length));
  });
}

int32_t Dictionary_EnumerateList(void* dictionary, const char* key, void* user, DictionaryEnumerateListCallback function) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(function);
  // The function gets each member with its container, or the scalar under the key with this
  // dictionary.
  return EnumerateUnderKey(self, key, false, [&](Dictionary* container, Item* item) {
    // Members always qualify; the scalar under the key only with a text form.
    bool single = key != nullptr && item->child == nullptr && container == self;
    if (single && !HasTextForm(item)) return kVisitSkip;
    return Counted(function(user, container, item));
  });
}

int32_t Dictionary_EnumerateListString(void* dictionary, const char* key, void* user,
                                       DictionaryEnumerateStringCallback function) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(function);
  // Only String items are passed on, whether members or the single item under the key.
  return EnumerateUnderKey(self, key, false, [&](Dictionary*, Item* item) {
    if (item->Type() != kDictionaryTypeString) return kVisitSkip;
    return Counted(function(user, ValueText(item)));
  });
}

int32_t Dictionary_EnumerateListBuffer(void* dictionary, const char* key, void* user,
                                       DictionaryEnumerateBufferCallback function) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(function);
  // Every item with a text form is passed on with its length.
  return EnumerateUnderKey(self, key, false, [&](Dictionary*, Item* item) {
    const char* text = nullptr;
    int32_t length = 0;
    if (!ItemTextForm(item, &text, &length)) return kVisitSkip;
    return Counted(function(user, text, length));
  });
}

int32_t Dictionary_EnumerateListInt32(void* dictionary, const char* key, void* user,
                                      DictionaryEnumerateInt32Callback function) {
  Dictionary* self = Self(dictionary);
  Debug_CheckPointer(function);
  // With listsOnly, a Dictionary under the key is one visit and, not being numeric, is skipped.
  // Values are read by ParseInt64 and cut to 32 bits.
  return EnumerateUnderKey(self, key, true, [&](Dictionary*, Item* item) {
    if (!IsNumeric(item)) return kVisitSkip;
    return Counted(function(user, static_cast<int32_t>(ParseInt64(item->value))));
  });
}

// ---------------------------------------------------------------------------------------------
// Logging and inspection
// ---------------------------------------------------------------------------------------------

CLASS_PRINT_DEFINE_FAMILY(Dictionary, Self, print, "Dictionary");

bool Dictionary_VerboseLog(void* dictionary, int32_t level, const char* format, ...) {
  // Returns false without formatting when the level is not enabled.
  if (!Dictionary_IsVerboseLevel(dictionary, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(Dictionary_PrintRecord(dictionary), 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Dictionary_GetVerbose(void* dictionary) {
  // True only for the forced verbose level.
  return Dictionary_PrintRecord(dictionary)->VerboseLevel == kClassPrintVerboseForced;
}

namespace {

void DumpLevel(Dictionary* self, int32_t depth) {
  for (Item* item = self->first; item != nullptr; item = item->next) {
    // Private items are left out together with their subtrees.
    if (Dictionary_ItemGetPrivate(self, item, nullptr)) continue;
    const char* key = item->key != nullptr ? item->key : "";
    const char* typeName = Dictionary_TranslateType(item->Type());
    // A container logs a heading and its child first takes this level's log callback, so the
    // deeper lines reach the same sink; scalars log key=text with the type name, and an item
    // without a text form logs an empty text.
    if (item->child != nullptr) {
      Dictionary_LogTabbed(self, depth, "%s (%s)", key, typeName);
      void* user = nullptr;
      DictionaryLogCallback callback = nullptr;
      Dictionary_GetLogCallback(self, &user, &callback);
      Dictionary_SetLogCallback(item->child, user, callback);
      DumpLevel(item->child, depth + 1);
    } else {
      const char* text = "";
      int32_t length = 0;
      ItemTextForm(item, &text, &length);
      Dictionary_LogTabbed(self, depth, "%s=%.*s (%s)", key, length, text, typeName);
    }
  }
}

}  // namespace

bool Dictionary_Dump(void* dictionary) {
  DumpLevel(Self(dictionary), 0);
  return true;
}

const char* Dictionary_TranslateType(int32_t type) {
  // Types outside the table read as "Unknown".
  if (type < 0 || type > kDictionaryTypeDictionary) return Dictionary_TypeStringTable[0];
  return Dictionary_TypeStringTable[type];
}
