// The value tree of the whole system: ordered dictionaries of typed items whose scalars keep
// their text, with change callbacks that rise to the root, dotted paths, merge and sync.
#pragma once

#include <cstdarg>
#include <cstdint>

// Dictionary and item handles are opaque; every operation checks their class tags.
enum DictionaryType : int32_t {
  // Zero is what a zero-initialised DictionaryType holds, so a type field that was never set reads
  // as unknown rather than as null.
  kDictionaryTypeUnknown = 0,
  kDictionaryTypeNull = 1,
  kDictionaryTypeBoolean = 2,
  kDictionaryTypeInt64 = 3,
  kDictionaryTypeFloat64 = 4,
  kDictionaryTypeString = 5,
  // The two container types come back from the accessors as void* child handles, the same untyped
  // handle kind that every other function here takes as its dictionary argument.
  kDictionaryTypeList = 6,
  kDictionaryTypeDictionary = 7,
};

// Each flag is a distinct bit, so callers OR them into the uint32_t flags that Dictionary_Merge,
// Dictionary_MergeAt and Dictionary_MergeItem take; for example Overwrite together with
// SkipPrivate gives 1 | 8 = 9.
enum DictionaryMergeFlags : uint32_t {
  kDictionaryMergeOverwrite = 1,
  kDictionaryMergeFront = 2,
  kDictionaryMergeKeepLists = 4,
  kDictionaryMergeSkipPrivate = 8,
};

// The dictionary tag and the item tag are different values, so the tag check can tell the two
// kinds of opaque handle apart even though both travel as void*.
constexpr uint32_t kDictionaryTag = 0xC1D1FAA9;
constexpr uint32_t kDictionaryItemTag = 0x4139CA17;
// Keys longer than this are cut (and logged).
constexpr int32_t kDictionaryMaxKeyLength = 119;

// Its eight entries line up with the eight DictionaryType values 0 through 7; adding an enumerator
// without growing this array leaves the new value outside its bounds.
extern const char* const Dictionary_TypeStringTable[8];

// Change callbacks; their results are ignored.
typedef bool (*DictionaryItemRemoveCallback)(void* dictionary, void* item, void* user, const char* path);
// Dictionary and item arrive as untyped void* handles like everywhere else in this API, with the
// item's path as text and the replaced key as a separate string.
typedef bool (*DictionaryItemKeyChangeCallback)(void* dictionary, void* item, void* user, const char* path,
                                                const char* oldKey);
// The replaced value comes as a pointer plus an int32_t length, the same pair form that
// Dictionary_ItemSetBuffer takes and Dictionary_ItemGetBufferPtr returns.
typedef bool (*DictionaryItemValueChangeCallback)(void* dictionary, void* item, void* user, const char* path,
                                                  const char* oldValue, int32_t oldLength);
// The only function in this header that takes this callback is Dictionary_InsertSorted, which
// receives the user pointer beside it.
typedef bool (*DictionaryCompareCallback)(void* dictionary, void* item, const char* key, void* user);
// Taken by Dictionary_Sync and Dictionary_SyncAt, each of which also takes the user pointer handed
// to the filter.
typedef bool (*DictionarySyncFilterCallback)(void* destination, void* user, void* source, void* sourceItem);
// Takes a format followed by variadic arguments; Dictionary_SetLogCallback stores it together with
// its user pointer and Dictionary_GetLogCallback hands both back.
typedef bool (*DictionaryLogCallback)(void* user, const char* format, ...);

// Enumeration callbacks: returning false stops the enumeration.
typedef bool (*DictionaryEnumerateStringCallback)(void* user, const char* text);
typedef bool (*DictionaryEnumerateKeyCallback)(void* user, const char* key);
typedef bool (*DictionaryEnumerateKeyStringCallback)(void* user, const char* key, const char* text);
typedef bool (*DictionaryEnumerateKeyBufferCallback)(void* user, const char* key, const char* text, int32_t length);
typedef bool (*DictionaryEnumerateListCallback)(void* user, void* container, void* item);
typedef bool (*DictionaryEnumerateBufferCallback)(void* user, const char* text, int32_t length);
typedef bool (*DictionaryEnumerateInt32Callback)(void* user, int32_t value);

// Life cycle and settings.
bool Dictionary_Create(void** dictionary);
// Returns the handle it was given as a void*, so a caller can take a reference and store the
// handle in one expression.
void* Dictionary_AddRef(void* dictionary);
// Takes the address of the handle and returns an int32_t; ScopedDictionary below uses this, not
// Dictionary_Delete, as its only teardown.
int32_t Dictionary_Release(void** dictionary);
bool Dictionary_Delete(void** dictionary);
bool Dictionary_Reset(void* dictionary);
// Takes no handle, so the size can be asked before any dictionary exists.
int32_t Dictionary_SizeOf();
// Writes into a caller buffer bounded by capacity rather than returning a pointer.
bool Dictionary_GetInstanceId(void* dictionary, char* buffer, int32_t capacity);
// Reports two things at once: the parent dictionary and the item inside it that holds this
// dictionary.
bool Dictionary_GetParent(void* dictionary, void** parent, void** holderItem);
// Each setting has a setter taking the value and a getter writing it through an out-pointer, with
// the bool result reporting whether the call worked.
bool Dictionary_SetCaseSensitive(void* dictionary, bool caseSensitive);
bool Dictionary_GetCaseSensitive(void* dictionary, bool* caseSensitive);
bool Dictionary_SetPrivateKeys(void* dictionary, bool privateKeys);
bool Dictionary_GetPrivateKeys(void* dictionary, bool* privateKeys);
bool Dictionary_SetAllowDuplicates(void* dictionary, bool allowDuplicates);
bool Dictionary_GetAllowDuplicates(void* dictionary, bool* allowDuplicates);
// Each callback setter stores a user pointer alongside the function; the matching getter writes
// both back through out-pointers.
bool Dictionary_SetItemRemoveCallback(void* dictionary, void* user, DictionaryItemRemoveCallback function);
bool Dictionary_GetItemRemoveCallback(void* dictionary, void** user, DictionaryItemRemoveCallback* function);
bool Dictionary_SetItemKeyChangeCallback(void* dictionary, void* user, DictionaryItemKeyChangeCallback function);
bool Dictionary_GetItemKeyChangeCallback(void* dictionary, void** user, DictionaryItemKeyChangeCallback* function);
bool Dictionary_SetItemValueChangeCallback(void* dictionary, void* user, DictionaryItemValueChangeCallback function);
bool Dictionary_GetItemValueChangeCallback(void* dictionary, void** user,
                                           DictionaryItemValueChangeCallback* function);

// Callbacks rising from a changed item to the root.
bool Dictionary_ItemRemoveBubble(void* dictionary, void* item);
bool Dictionary_ItemKeyChangeBubble(void* dictionary, void* item, const char* oldKey);
bool Dictionary_ItemValueChangeBubble(void* dictionary, void* item, const char* oldValue, int32_t oldLength);
// Takes only a dictionary and answers through its bool result.
bool Dictionary_HasKeyChangeBubble(void* dictionary);

// Items: insertion, navigation and lookup.
bool Dictionary_Insert(void* dictionary, void* afterItem, const char* key, void** item);
bool Dictionary_Append(void* dictionary, const char* key, void** item);
bool Dictionary_Add(void* dictionary, const char* key, void** item);
// Ordering comes from the caller's comparison callback, which receives the user pointer given
// here.
bool Dictionary_InsertSorted(void* dictionary, const char* key, void** item, void* user,
                             DictionaryCompareCallback comparison);
// Takes the address of the item handle, unlike the by-key and by-string removals, which name the
// item by its key or by its text.
bool Dictionary_Remove(void* dictionary, void** item);
bool Dictionary_RemoveByKey(void* dictionary, const char* key);
bool Dictionary_RemoveByString(void* dictionary, const char* text);
// Navigation takes the current item and writes its neighbour through an out-pointer; first and
// last need only the dictionary.
bool Dictionary_ItemGetFirst(void* dictionary, void** item);
bool Dictionary_ItemGetLast(void* dictionary, void** item);
bool Dictionary_ItemGetNext(void* dictionary, void* item, void** next);
bool Dictionary_ItemGetPrev(void* dictionary, void* item, void** previous);
bool Dictionary_ItemGetCount(void* dictionary, int32_t* count);
bool Dictionary_ItemGetIndex(void* dictionary, void* item, int32_t* index);
// Each find takes a start item besides the key, index or bytes, so a search can begin partway
// through the items.
bool Dictionary_ItemFindByKey(void* dictionary, const char* key, void* startItem, void** item);
bool Dictionary_ItemFindByIndex(void* dictionary, int32_t index, void* startItem, void** item);
// Matches on raw bytes with an explicit length instead of on a terminated string.
bool Dictionary_ItemFindByBuffer(void* dictionary, const void* bytes, int32_t length, void* startItem, void** item);
bool Dictionary_ContainsKey(void* dictionary, const char* key);
bool Dictionary_ContainsString(void* dictionary, const char* text);
bool Dictionary_GetTypeByKey(void* dictionary, const char* key, DictionaryType* type);

// Items: key, type and flags.
bool Dictionary_ItemSetKey(void* dictionary, void* item, const char* key);
bool Dictionary_ItemSetKeyLength(void* dictionary, void* item, const char* key, int32_t length);
// The buffer getter copies up to capacity, while the Ptr getter hands out a const char pointer and
// copies nothing.
bool Dictionary_ItemGetKey(void* dictionary, void* item, char* buffer, int32_t capacity);
bool Dictionary_ItemGetKeyPtr(void* dictionary, void* item, const char** key);
bool Dictionary_ItemSetType(void* dictionary, void* item, DictionaryType type);
bool Dictionary_ItemGetType(void* dictionary, void* item, DictionaryType* type);
bool Dictionary_ItemCompareType(void* dictionary, void* item, DictionaryType type);
bool Dictionary_ItemIsContainer(void* dictionary, void* item);
bool Dictionary_ItemIsNull(void* dictionary, void* item);
bool Dictionary_ItemSetPrivate(void* dictionary, void* item, bool isPrivate);
bool Dictionary_ItemGetPrivate(void* dictionary, void* item, bool* isPrivate);
bool Dictionary_ItemGetDictionaryHandle(void* dictionary, void* item, void** child);

// Items: values.
bool Dictionary_ItemSetBuffer(void* dictionary, void* item, const void* bytes, int32_t length);
bool Dictionary_ItemSetString(void* dictionary, void* item, const char* text);
// The Print and V forms pair like printf and vprintf: one takes the arguments directly, the other
// an already started va_list.
bool Dictionary_ItemSetStringPrint(void* dictionary, void* item, const char* format, ...);
bool Dictionary_ItemSetStringV(void* dictionary, void* item, const char* format, va_list arguments);
bool Dictionary_ItemSetInt64(void* dictionary, void* item, int64_t value);
bool Dictionary_ItemSetInt32(void* dictionary, void* item, int32_t value);
bool Dictionary_ItemSetFloat64(void* dictionary, void* item, double value);
bool Dictionary_ItemSetBoolean(void* dictionary, void* item, bool value);
bool Dictionary_ItemSetNull(void* dictionary, void* item);
// The Ptr getters return pointers with no caller buffer, while Dictionary_ItemGetString copies
// into a buffer bounded by capacity.
bool Dictionary_ItemGetBufferPtr(void* dictionary, void* item, const char** text, int32_t* length);
bool Dictionary_ItemGetStringPtr(void* dictionary, void* item, const char** text);
bool Dictionary_ItemGetString(void* dictionary, void* item, char* buffer, int32_t capacity);
bool Dictionary_ItemGetInt64(void* dictionary, void* item, int64_t* value);
bool Dictionary_ItemGetInt32(void* dictionary, void* item, int32_t* value);
bool Dictionary_ItemGetFloat64(void* dictionary, void* item, double* value);
bool Dictionary_ItemGetBoolean(void* dictionary, void* item, bool* value);

// Keyed accessors.
bool Dictionary_SetStringByKey(void* dictionary, const char* key, const char* text);
bool Dictionary_SetStringByKeyPrint(void* dictionary, const char* key, const char* format, ...);
bool Dictionary_SetStringByKeyV(void* dictionary, const char* key, const char* format, va_list arguments);
bool Dictionary_GetStringByKey(void* dictionary, const char* key, char* buffer, int32_t capacity);
bool Dictionary_GetStringPtrByKey(void* dictionary, const char* key, const char** text);
bool Dictionary_GetBufferPtrByKey(void* dictionary, const char* key, const char** text, int32_t* length);
bool Dictionary_SetInt32ByKey(void* dictionary, const char* key, int32_t value);
bool Dictionary_GetInt32ByKey(void* dictionary, const char* key, int32_t* value);
bool Dictionary_SetInt64ByKey(void* dictionary, const char* key, int64_t value);
bool Dictionary_GetInt64ByKey(void* dictionary, const char* key, int64_t* value);
bool Dictionary_SetFloat64ByKey(void* dictionary, const char* key, double value);
bool Dictionary_GetFloat64ByKey(void* dictionary, const char* key, double* value);
bool Dictionary_SetBooleanByKey(void* dictionary, const char* key, bool value);
bool Dictionary_GetBooleanByKey(void* dictionary, const char* key, bool* value);
// Child lookups write a container handle through child; the index forms take an int32_t position
// instead of a key.
bool Dictionary_GetListByKey(void* dictionary, const char* key, void** child);
bool Dictionary_GetDictionaryByKey(void* dictionary, const char* key, void** child);
bool Dictionary_GetListByIndex(void* dictionary, int32_t index, void** child);
bool Dictionary_GetDictionaryByIndex(void* dictionary, int32_t index, void** child);
// Dictionary_GetListStringLengthByKey reports its length as int32_t, the same unit as the capacity
// that Dictionary_GetListStringByKey takes.
bool Dictionary_GetListStringByKey(void* dictionary, const char* key, char* buffer, int32_t capacity);
bool Dictionary_GetListStringLengthByKey(void* dictionary, const char* key, int32_t* length);

// Adding accessors: always append (unless duplicates are refused).
bool Dictionary_AddNull(void* dictionary, const char* key, void** item);
bool Dictionary_AddString(void* dictionary, const char* key, const char* text, void** item);
bool Dictionary_AddInt32(void* dictionary, const char* key, int32_t value, void** item);
bool Dictionary_AddInt64(void* dictionary, const char* key, int64_t value, void** item);
bool Dictionary_AddFloat64(void* dictionary, const char* key, double value, void** item);
bool Dictionary_AddBoolean(void* dictionary, const char* key, bool value, void** item);
bool Dictionary_AddList(void* dictionary, const char* key, void** child, void** item);
bool Dictionary_AddDictionary(void* dictionary, const char* key, void** child, void** item);

// Ensuring accessors: what exists, or made.
bool Dictionary_EnsureKey(void* dictionary, const char* key, void** item);
bool Dictionary_EnsureList(void* dictionary, const char* key, void** item, void** child);
bool Dictionary_EnsureDictionary(void* dictionary, const char* key, void** item, void** child);
bool Dictionary_EnsureIndex(void* dictionary, int32_t index, void** item);
bool Dictionary_EnsureListByIndex(void* dictionary, int32_t index, void** item, void** child);
bool Dictionary_EnsureDictionaryByIndex(void* dictionary, int32_t index, void** item, void** child);

// Enumerations: the number of calls that returned true.
int32_t Dictionary_EnumerateString(void* dictionary, void* user, DictionaryEnumerateStringCallback function);
int32_t Dictionary_EnumerateKey(void* dictionary, void* user, DictionaryEnumerateKeyCallback function);
int32_t Dictionary_EnumerateKeyString(void* dictionary, void* user, DictionaryEnumerateKeyStringCallback function);
int32_t Dictionary_EnumerateKeyBuffer(void* dictionary, void* user, DictionaryEnumerateKeyBufferCallback function);
// The list forms take a key naming the list whose entries are walked, unlike the four forms above,
// which walk the dictionary itself.
int32_t Dictionary_EnumerateList(void* dictionary, const char* key, void* user,
                                 DictionaryEnumerateListCallback function);
int32_t Dictionary_EnumerateListString(void* dictionary, const char* key, void* user,
                                       DictionaryEnumerateStringCallback function);
int32_t Dictionary_EnumerateListBuffer(void* dictionary, const char* key, void* user,
                                       DictionaryEnumerateBufferCallback function);
int32_t Dictionary_EnumerateListInt32(void* dictionary, const char* key, void* user,
                                      DictionaryEnumerateInt32Callback function);

// Logging and inspection.
bool Dictionary_Log(void* dictionary, const char* format, ...);
// Differs from Dictionary_Log only by the int32_t indent that comes before the format.
bool Dictionary_LogTabbed(void* dictionary, int32_t indent, const char* format, ...);
// Takes a level before the format, which Dictionary_IsVerboseLevel also takes.
bool Dictionary_VerboseLog(void* dictionary, int32_t level, const char* format, ...);
bool Dictionary_SetLogCallback(void* dictionary, void* user, DictionaryLogCallback function);
bool Dictionary_GetLogCallback(void* dictionary, void** user, DictionaryLogCallback* function);
bool Dictionary_SetVerbose(void* dictionary, bool verbose);
bool Dictionary_GetVerbose(void* dictionary);
bool Dictionary_IsVerboseLevel(void* dictionary, int32_t level);
bool Dictionary_SetLogIdentifier(void* dictionary, const char* identifier);
bool Dictionary_Dump(void* dictionary);
// Takes a plain int32_t rather than a DictionaryType, so any number can be passed.
const char* Dictionary_TranslateType(int32_t type);

// Paths: keys joined by '.' or '\', positions [n], selectors [key=value], [next], [last-child].
bool Dictionary_ItemFindByPath(void* dictionary, const char* path, void** foundDictionary, void** item);
bool Dictionary_ContainsPath(void* dictionary, const char* path);
bool Dictionary_GetStringByPath(void* dictionary, const char* path, char* buffer, int32_t capacity);
bool Dictionary_GetStringPtrByPath(void* dictionary, const char* path, const char** text);
bool Dictionary_GetBufferPtrByPath(void* dictionary, const char* path, const char** text, int32_t* length);
bool Dictionary_GetInt32ByPath(void* dictionary, const char* path, int32_t* value);
bool Dictionary_GetInt64ByPath(void* dictionary, const char* path, int64_t* value);
bool Dictionary_GetFloat64ByPath(void* dictionary, const char* path, double* value);
bool Dictionary_GetBooleanByPath(void* dictionary, const char* path, bool* value);
bool Dictionary_GetDictionaryByPath(void* dictionary, const char* path, void** child);
bool Dictionary_SetStringByPath(void* dictionary, const char* path, const char* text);
bool Dictionary_SetInt32ByPath(void* dictionary, const char* path, int32_t value);
bool Dictionary_SetInt64ByPath(void* dictionary, const char* path, int64_t value);
bool Dictionary_SetFloat64ByPath(void* dictionary, const char* path, double value);
bool Dictionary_SetBooleanByPath(void* dictionary, const char* path, bool value);
bool Dictionary_EnsureDictionaryByPath(void* dictionary, const char* path, void** child);
// Takes an ancestor handle besides the item and writes the path text into a caller buffer bounded
// by capacity.
bool Dictionary_ItemGetPath(void* dictionary, void* item, void* ancestor, char* buffer, int32_t capacity);
// These four take no dictionary handle: they work on the path text alone.
bool Dictionary_PathGetKey(const char* path, char* buffer, int32_t capacity);
bool Dictionary_PathGetParent(const char* path, char* buffer, int32_t capacity);
bool Dictionary_PathHasParent(const char* path);
bool Dictionary_PathSkipRoot(const char* path, char* buffer, int32_t capacity);

// Whole trees.
bool Dictionary_Merge(void* destination, void* source, uint32_t flags);
// The At forms take a source item as their starting point in the source.
bool Dictionary_MergeAt(void* destination, void* source, void* sourceStartItem, uint32_t flags);
bool Dictionary_MergeItem(void* destination, void* source, void* sourceItem, uint32_t flags);
bool Dictionary_Sync(void* destination, void* source, void* user, DictionarySyncFilterCallback filter);
bool Dictionary_SyncAt(void* destination, void* source, void* sourceStartItem, void* user,
                       DictionarySyncFilterCallback filter);
// Of this pair only Dictionary_RemoveMissing has a slot in the operation table below.
bool Dictionary_RemoveMissing(void* destination, void* source);
bool Dictionary_RemoveMissingKeys(void* destination, void* source);
bool Dictionary_SkipRoot(void* dictionary, void** result);
bool Dictionary_SkipRootContainer(void* dictionary, void** result);

// Separated-list text ("a=1;b;c=2"): key separator 0 means keyless items.
bool Dictionary_ConvertFromString(void* dictionary, const char* text, int32_t length, char keySeparator,
                                  char itemSeparator);
bool Dictionary_ConvertToString(void* dictionary, char* buffer, int32_t capacity, char keySeparator,
                                char itemSeparator);

// The operation table every dictionary carries, so a handle alone reaches every operation.
#define DICTIONARY_VTBL_SLOTS(X)                                                                                  \
  X(GetParent) X(Add) X(AddNull) X(AddString) X(AddInt32) X(AddInt64) X(AddFloat64) X(AddBoolean) X(AddList)      \
  X(AddDictionary) X(Append) X(Insert) X(Remove) X(ConvertFromString) X(ConvertToString) X(ContainsKey)           \
  X(EnsureIndex) X(EnsureListByIndex) X(EnsureDictionaryByIndex) X(EnsureKey) X(EnsureList) X(EnsureDictionary)   \
  X(GetTypeByKey) X(SetStringByKey) X(GetStringByKey) X(SetStringByKeyV) X(GetStringPtrByKey)                     \
  X(GetBufferPtrByKey) X(SetInt32ByKey) X(GetInt32ByKey) X(SetInt64ByKey) X(GetInt64ByKey) X(SetFloat64ByKey)     \
  X(GetFloat64ByKey) X(SetBooleanByKey) X(GetBooleanByKey) X(GetListByIndex) X(GetDictionaryByIndex)              \
  X(GetListByKey) X(GetDictionaryByKey) X(RemoveByKey) X(ItemGetPath) X(ItemIsContainer) X(ItemIsNull)            \
  X(ItemGetIndex) X(ItemSetType) X(ItemGetType) X(ItemCompareType) X(ItemSetKey) X(ItemSetKeyLength)              \
  X(ItemGetKey) X(ItemGetKeyPtr) X(ItemSetString) X(ItemSetStringV) X(ItemGetString) X(ItemGetStringPtr)          \
  X(ItemSetBuffer) X(ItemGetBufferPtr) X(ItemSetFloat64) X(ItemGetFloat64) X(ItemSetInt32) X(ItemGetInt32)        \
  X(ItemSetInt64) X(ItemGetInt64) X(ItemSetBoolean) X(ItemGetBoolean) X(ItemSetNull) X(ItemGetDictionaryHandle)   \
  X(ItemFindByPath) X(ItemFindByKey) X(ItemFindByBuffer) X(ItemFindByIndex) X(ItemGetNext) X(ItemGetPrev)         \
  X(ItemGetFirst) X(ItemGetLast) X(ItemGetCount) X(Log) X(LogTabbed) X(SetLogCallback) X(GetLogCallback) X(Sync)  \
  X(SyncAt) X(RemoveMissing) X(Merge) X(MergeAt) X(SkipRoot) X(Reset) X(Dump) X(SetCaseSensitive)                 \
  X(GetCaseSensitive) X(SetAllowDuplicates) X(GetAllowDuplicates) X(SetItemRemoveCallback)                        \
  X(GetItemRemoveCallback) X(SetItemKeyChangeCallback) X(GetItemKeyChangeCallback)                                \
  X(SetItemValueChangeCallback) X(GetItemValueChangeCallback) X(MergeItem) X(SetStringByKeyPrint)                 \
  X(ItemSetStringPrint) X(SetStringByPath) X(GetStringByPath) X(GetBufferPtrByPath) X(SetInt32ByPath)             \
  X(GetInt32ByPath) X(SetInt64ByPath) X(GetInt64ByPath) X(SetFloat64ByPath) X(GetFloat64ByPath)                   \
  X(SetBooleanByPath) X(GetBooleanByPath) X(SkipRootContainer) X(ItemSetPrivate) X(ItemGetPrivate)                \
  X(SetPrivateKeys) X(GetPrivateKeys) X(AddRef) X(Release) X(EnsureDictionaryByPath) X(ContainsPath)              \
  X(GetStringPtrByPath) X(ContainsString) X(RemoveByString) X(GetDictionaryByPath)

// Each slot becomes a member whose type is a pointer to the function Dictionary_name as declared
// above, so a name listed without a matching declaration fails to compile, and changing a
// declaration changes its slot's type with it; variadic functions such as Dictionary_Log get
// variadic pointer types.
#define DICTIONARY_VTBL_DECLARE_SLOT(name) decltype(&Dictionary_##name) name;
// Members follow the order of DICTIONARY_VTBL_SLOTS, so reordering or inserting names shifts the
// offset of every slot after them; functions not listed, such as Dictionary_Create and the
// Enumerate family, have no slot.
struct DictionaryVtbl {
  // The helper is undefined right after this expansion, while the slot list stays defined so it
  // can be expanded again with another X.
  DICTIONARY_VTBL_SLOTS(DICTIONARY_VTBL_DECLARE_SLOT)
};
#undef DICTIONARY_VTBL_DECLARE_SLOT

// Declared const, so the table's slots are fixed once initialised.
extern const DictionaryVtbl kDictionaryVtbl;
// The table reachable from a handle.
const DictionaryVtbl* Dictionary_GetVtbl(void* dictionary);

namespace core {

// Owns a fresh Dictionary for the length of a scope.
class ScopedDictionary {
 public:
  // The result of Dictionary_Create is not checked; dictionary_ starts as nullptr before the call.
  ScopedDictionary() { Dictionary_Create(&dictionary_); }
  // Drops the reference through Dictionary_Release; a caller that needs the handle past this scope
  // takes its own reference with Dictionary_AddRef first.
  ~ScopedDictionary() { Dictionary_Release(&dictionary_); }
  // Copying is deleted because two copies would each release the same handle in their destructors;
  // with the copy constructor declared, no move constructor is generated either, so the object
  // cannot be moved.
  ScopedDictionary(const ScopedDictionary&) = delete;
  ScopedDictionary& operator=(const ScopedDictionary&) = delete;
  // Returns the raw handle without adding a reference, so it must not be used after this object is
  // destroyed.
  void* get() const { return dictionary_; }

 private:
  void* dictionary_ = nullptr;
};

}  // namespace core
