// The Plist object: XML property lists to and from typed Dictionary items. Loading reads the file
// into an XML model first and converts its plist element; saving builds the XML model (declaration,
// document type, plist and dict elements) and has the XML object write it.
#include "core/plist.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/document.h"
#include "core/str.h"
#include "core/xml.h"

namespace {

// Public and system identifiers of the document type, quotes included, as written into the doctype
// on save.
constexpr char kPlistPublicId[] = "\"-//Apple//DTD PLIST 1.0//EN\"";
constexpr char kPlistSystemId[] = "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"";
// Level at which Plist_Load dumps the converted dictionary.
constexpr int32_t kVerboseLevel = 1;

}  // namespace

// frame holds the Dictionary that Load fills and Save writes; minify is handed to the XML object
// only on save.
struct PlistStruct {
  ClassHeader header;
  ClassPrint print;
  DocumentFrame frame;
  bool minify = false;
};

namespace {

PlistStruct* Plist_Self(void* handle) { return Class_CheckTagAs<PlistStruct>(handle, kPlistTag, __FILE__, __LINE__); }

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(Plist, Plist_Self, print, "Plist");

namespace {

using core::ScopedDictionary;

// An XML object that logs where the Plist object logs.
class ScopedXML {
 public:
  // Forwards the Plist's log callback, if one is set, so XML parse and write messages land in the
  // same log.
  explicit ScopedXML(PlistStruct* self) {
    XML_Create(&xml_);
    void* user = nullptr;
    ClassPrintLogCallback callback = nullptr;
    Plist_GetLogCallback(self, &user, &callback);
    if (callback != nullptr) XML_SetLogCallback(xml_, user, callback);
  }
  // Releasing in the destructor frees the XML object on every early return of Load and Save.
  ~ScopedXML() { XML_Release(&xml_); }
  ScopedXML(const ScopedXML&) = delete;
  ScopedXML& operator=(const ScopedXML&) = delete;
  void* get() const { return xml_; }

 private:
  void* xml_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------

std::string ElementText(void* dictionary, void* item) {
  // Returns the text of an element item: a plain string item directly, or the "#text" entry of an
  // element kept as a dictionary; any other item gives an empty string.
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  const char* text = nullptr;
  int32_t length = 0;
  if (type == kDictionaryTypeString) {
    Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
  } else if (type == kDictionaryTypeDictionary) {
    // An element that kept attributes holds its text as "#text".
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
    if (child != nullptr) Dictionary_GetBufferPtrByKey(child, "#text", &text, &length);
  }
  return text != nullptr && length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// A key element is valid only when it carries text, either as a string item or through a "#text"
// entry.
bool HasText(void* dictionary, void* item) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  if (type == kDictionaryTypeString) return true;
  void* child = nullptr;
  Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
  return child != nullptr && Dictionary_ContainsKey(child, "#text");
}

bool ParseError(PlistStruct* self) {
  // Logs and returns false so callers can end with return ParseError(self).
  Plist_Log(self, "Error while trying to parse plist");
  return false;
}

bool ConvertElement(PlistStruct* self, void* source, void* target);

// The shortest text that reads back as the same double (the Dictionary's own setter keeps fewer
// digits than a property list carries).
std::string RealText(double value) {
  // 64 chars is well above the longest shortest form of a double; for example 0.1 gives "0.1"
  // rather than a long expansion.
  char text[64];
  auto result = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, result.ptr);
}

bool SetReal(void* dictionary, void* item, double value) {
  // Stores the value as text under the Float64 type, so reading it back parses the exact digits
  // RealText produced.
  std::string text = RealText(value);
  Dictionary_ItemSetType(dictionary, item, kDictionaryTypeFloat64);
  return Dictionary_ItemSetBuffer(dictionary, item, text.data(), static_cast<int32_t>(text.size()));
}

bool AddReal(void* dictionary, const char* key, double value) {
  void* item = nullptr;
  // Adds the item first and then retypes it; a failed add skips SetReal.
  return Dictionary_Add(dictionary, key, &item) && SetReal(dictionary, item, value);
}

// One entry element appended to target under key (null: none).
bool ConvertEntry(PlistStruct* self, void* source, void* item, const char* name, void* target, const char* key) {
  // key may be null, which adds the entry unkeyed, as an array element. The element name picks the
  // Dictionary type, compared without case.
  std::string text = ElementText(source, item);
  void* added = nullptr;
  if (String_CompareWithoutCase(name, "string")) {
    Dictionary_AddString(target, key, text.c_str(), &added);
    // Resets the buffer with the explicit length so the value holds every byte of the text, not
    // just the part up to a NUL that c_str would stop at.
    Dictionary_ItemSetBuffer(target, added, text.data(), static_cast<int32_t>(text.size()));
    return true;
  }
  if (String_CompareWithoutCase(name, "integer")) {
    // strtoll with base 0 follows C prefixes: "0x1F" gives 31 and "010" gives 8; text that is not
    // a number gives 0.
    return Dictionary_AddInt64(target, key, static_cast<int64_t>(strtoll(text.c_str(), nullptr, 0)), &added);
  }
  // Unparseable text gives 0.0 and is not an error.
  if (String_CompareWithoutCase(name, "real")) return AddReal(target, key, strtod(text.c_str(), nullptr));
  if (String_CompareWithoutCase(name, "true") || String_CompareWithoutCase(name, "false")) {
    // The element name itself is the value: <true/> stores true and <false/> stores false.
    return Dictionary_AddBoolean(target, key, String_CompareWithoutCase(name, "true"), &added);
  }
  bool array = String_CompareWithoutCase(name, "array");
  if (array || String_CompareWithoutCase(name, "dict")) {
    void* child = nullptr;
    if (array) {
      // An array becomes a List, so its entries are added without keys.
      Dictionary_AddList(target, key, &child, &added);
    } else {
      Dictionary_AddDictionary(target, key, &child, &added);
    }
    void* elementChild = nullptr;
    Dictionary_ItemGetDictionaryHandle(source, item, &elementChild);
    // An empty element is an empty container.
    return elementChild == nullptr || ConvertElement(self, elementChild, child);
  }
  // Any other element name stops the whole conversion with false.
  Plist_Log(self, "Unsupported data type encountered [%s]", name);
  return ParseError(self);
}

// Converts the entries of one element's Dictionary into target, in order.
bool ConvertElement(PlistStruct* self, void* source, void* target) {
  // A key element is held in pendingKey until the next value element uses it; a value with no key
  // before it is added unkeyed.
  std::string pendingKey;
  bool keyPending = false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(source, &item); more; more = Dictionary_ItemGetNext(source, item, &item)) {
    const char* name = nullptr;
    if (!Dictionary_ItemGetKeyPtr(source, item, &name)) return ParseError(self);
    if (String_CompareWithoutCase(name, "key")) {
      void* next = nullptr;
      // A key must have text and be followed by another entry; a key as the last entry fails the
      // conversion.
      if (!Dictionary_ItemGetNext(source, item, &next) || !HasText(source, item)) return ParseError(self);
      pendingKey = ElementText(source, item);
      keyPending = true;
      continue;
    }
    // Entries whose names start with '-', '!' or '?' are skipped and leave a pending key in place
    // for the next value.
    if (name[0] == '-' || name[0] == '!' || name[0] == '?') continue;
    if (!ConvertEntry(self, source, item, name, target, keyPending ? pendingKey.c_str() : nullptr)) return false;
    // Each key applies to one value only.
    keyPending = false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------------------------

std::string ItemText(void* dictionary, void* item) {
  // Raw buffer of an item, empty when the item has none.
  const char* text = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
  return text != nullptr && length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

bool BuildEntries(PlistStruct* self, void* source, void* element, bool withKeys);

bool BuildEntry(PlistStruct* self, void* source, void* item, void* element) {
  // Writes one Dictionary item as its plist element; keys are written by BuildEntries, not here.
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(source, item, &type);
  void* child = nullptr;
  switch (type) {
    case kDictionaryTypeBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(source, item, &value);
      return XML_AddElement(element, value ? "true" : "false", &child);
    }
    case kDictionaryTypeInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(source, item, &value);
      char text[32];
      // 32 chars fits any 64-bit value, sign included.
      String_Print(text, sizeof(text), "%lld", static_cast<long long>(value));
      return XML_AddStringElement(element, "integer", text, nullptr);
    }
    case kDictionaryTypeFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat64(source, item, &value);
      // Uses the same shortest round-trip text as loading, so a save then load keeps the double
      // unchanged.
      return XML_AddStringElement(element, "real", RealText(value).c_str(), nullptr);
    }
    case kDictionaryTypeString: {
      void* added = nullptr;
      std::string text = ItemText(source, item);
      // The element is added empty and then filled with the explicit length, so a NUL in the value
      // is kept.
      XML_AddStringElement(element, "string", "", &added);
      return Dictionary_ItemSetBuffer(element, added, text.data(), static_cast<int32_t>(text.size()));
    }
    case kDictionaryTypeList:
    case kDictionaryTypeDictionary: {
      bool list = type == kDictionaryTypeList;
      void* inner = nullptr;
      Dictionary_ItemGetDictionaryHandle(source, item, &inner);
      if (!XML_AddElement(element, list ? "array" : "dict", &child)) return false;
      // Dicts write key elements before their entries and arrays do not; a container with no inner
      // dictionary is written as an empty element.
      return inner == nullptr || BuildEntries(self, inner, child, !list);
    }
    default:
      // Any other type ends the save before the file is written.
      Plist_Log(self, "Unsupported data type encountered [%d]", static_cast<int32_t>(type));
      return false;
  }
}

// The items of source as entries of element; in a dict each keyed item is preceded by its key.
bool BuildEntries(PlistStruct* self, void* source, void* element, bool withKeys) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(source, &item); more; more = Dictionary_ItemGetNext(source, item, &item)) {
    const char* key = nullptr;
    // An item of a dict without a key gets no key element, only its value.
    if (withKeys && Dictionary_ItemGetKeyPtr(source, item, &key)) XML_AddStringElement(element, "key", key, nullptr);
    if (!BuildEntry(self, source, item, element)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------

// The item at path below the lone unnamed root.
bool FindItem(PlistStruct* self, const char* path, void** container, void** item) {
  *container = nullptr;
  *item = nullptr;
  Debug_CheckPointer(path);
  // Lookups fail until a dictionary is attached to the frame.
  if (self->frame.dictionary == nullptr) return false;
  void* root = nullptr;
  // Paths are resolved below the lone unnamed root, so callers never name it.
  Dictionary_SkipRoot(self->frame.dictionary, &root);
  // A path that resolves to a container but no item counts as not found.
  return Dictionary_ItemFindByPath(root, path, container, item) && *item != nullptr;
}

// Sets the item at path (retyped) or a new top-level item keyed with the whole path.
template <typename Setter>
bool SetValue(void* handle, const char* path, DictionaryType type, Setter set) {
  // Example: when a path names a nested item that doesn't exist, one new top-level item is made,
  // keyed with the whole path string, and no nested dicts are created.
  PlistStruct* self = Plist_Self(handle);
  void* container = nullptr;
  void* item = nullptr;
  if (!FindItem(self, path, &container, &item)) {
    if (self->frame.dictionary == nullptr) return false;
    void* root = nullptr;
    Dictionary_SkipRoot(self->frame.dictionary, &root);
    if (!Dictionary_EnsureKey(root, path, &item)) return false;
    container = root;
  }
  // The type is reset before the value is set, so an existing integer item set with Plist_SetValue
  // becomes a string.
  Dictionary_ItemSetType(container, item, type);
  return set(container, item);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle and settings
// ---------------------------------------------------------------------------------------------

bool Plist_Create(void** handle) {
  Debug_CheckPointer(handle);
  // Plain creation: unlike pipes, plists are not registered with the instance tracker.
  PlistStruct* self = Class_Create(PlistStruct, kPlistTag, Plist_Delete, kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "Plist", __FILE__, __LINE__);
  *handle = self;
  return true;
}

bool Plist_Delete(void** handle) {
  Debug_CheckPointer(handle);
  PlistStruct* self = Plist_Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

DOCUMENT_DEFINE_OBJECT(Plist, Plist_Self);
DOCUMENT_DEFINE_DICTIONARY_HANDLE(Plist, Plist_Self, frame);

bool Plist_SetMinify(void* handle, bool minify) {
  Plist_Self(handle)->minify = minify;
  return true;
}

bool Plist_GetMinify(void* handle, bool* minify) {
  PlistStruct* self = Plist_Self(handle);
  Debug_CheckPointer(minify);
  *minify = self->minify;
  return true;
}

bool Plist_Reset(void* handle) {
  PlistStruct* self = Plist_Self(handle);
  // Empties the attached dictionary in place; without one this does nothing and still succeeds.
  if (self->frame.dictionary != nullptr) Dictionary_Reset(self->frame.dictionary);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Load and save
// ---------------------------------------------------------------------------------------------

bool Plist_Load(void* handle, const char* path) {
  PlistStruct* self = Plist_Self(handle);
  Debug_CheckPointer(path);
  // Loading needs a dictionary attached to the frame as its target.
  if (self->frame.dictionary == nullptr) return false;
  ScopedDictionary document;
  {
    ScopedXML xml(self);
    XML_SetDictionaryHandle(xml.get(), document.get());
    if (!XML_LoadFile(xml.get(), path)) return false;
  }
  void* plist = nullptr;
  // A file without a plist element is logged but still counts as loaded, and the dictionary is
  // left unchanged.
  if (!Dictionary_GetDictionaryByKey(document.get(), "plist", &plist) || plist == nullptr) {
    Plist_Log(self, "Failed to find plist doctype [%s]", path);
    return true;
  }
  // Entries are added to what the dictionary already holds; call Plist_Reset first for a fresh
  // load.
  bool result = ConvertElement(self, plist, self->frame.dictionary);
  // At verbose level the result is dumped through the Plist's log callback, when one is set.
  if (Plist_IsVerboseLevel(self, kVerboseLevel)) {
    void* user = nullptr;
    ClassPrintLogCallback callback = nullptr;
    Plist_GetLogCallback(self, &user, &callback);
    if (callback != nullptr) Dictionary_SetLogCallback(self->frame.dictionary, user, callback);
    Dictionary_Dump(self->frame.dictionary);
  }
  return result;
}

bool Plist_Save(void* handle, const char* path) {
  PlistStruct* self = Plist_Self(handle);
  Debug_CheckPointer(path);
  if (self->frame.dictionary == nullptr) return false;
  ScopedDictionary document;
  // The model is built in order: declaration, doctype, then <plist version="1.0"> holding a single
  // dict for the top-level entries.
  XML_EnsureRoot(document.get(), "1.0", "UTF-8", nullptr);
  XML_EnsureDocType(document.get(), "plist", "PUBLIC", kPlistPublicId, kPlistSystemId, nullptr);
  void* plist = nullptr;
  void* dict = nullptr;
  XML_AddElement(document.get(), "plist", &plist);
  XML_AddAttribute(plist, "version", "1.0", nullptr);
  XML_AddElement(plist, "dict", &dict);
  void* entries = nullptr;
  Dictionary_SkipRoot(self->frame.dictionary, &entries);
  // On a failure the file is not written; the partly built model is dropped with document.
  if (!BuildEntries(self, entries, dict, true)) return false;
  ScopedXML xml(self);
  // Minify only affects how the XML object lays out the text it writes.
  XML_SetMinify(xml.get(), self->minify);
  XML_SetDictionaryHandle(xml.get(), document.get());
  return XML_SaveFile(xml.get(), path);
}

// ---------------------------------------------------------------------------------------------
// Path accessors
// ---------------------------------------------------------------------------------------------

bool Plist_HasKey(void* handle, const char* path) {
  void* container = nullptr;
  void* item = nullptr;
  return FindItem(Plist_Self(handle), path, &container, &item);
}

bool Plist_GetValue(void* handle, const char* path, char* buffer, int32_t capacity) {
  PlistStruct* self = Plist_Self(handle);
  Debug_CheckPointer(buffer);
  // The buffer is emptied first, so a failed lookup leaves an empty string.
  if (capacity > 0) buffer[0] = 0;
  void* container = nullptr;
  void* item = nullptr;
  if (!FindItem(self, path, &container, &item)) return false;
  const char* text = nullptr;
  int32_t length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length)) return false;
  // Copies at most capacity bytes from the item's buffer into the caller's buffer.
  String_CopyLengthSafe(buffer, capacity, text, length);
  return true;
}

bool Plist_GetValueBoolean(void* handle, const char* path, bool* value) {
  Debug_CheckPointer(value);
  *value = false;
  void* container = nullptr;
  void* item = nullptr;
  return FindItem(Plist_Self(handle), path, &container, &item) && Dictionary_ItemGetBoolean(container, item, value);
}

bool Plist_GetValueInt64(void* handle, const char* path, int64_t* value) {
  Debug_CheckPointer(value);
  *value = 0;
  void* container = nullptr;
  void* item = nullptr;
  return FindItem(Plist_Self(handle), path, &container, &item) && Dictionary_ItemGetInt64(container, item, value);
}

bool Plist_GetValueFloat64(void* handle, const char* path, double* value) {
  Debug_CheckPointer(value);
  *value = 0;
  void* container = nullptr;
  void* item = nullptr;
  return FindItem(Plist_Self(handle), path, &container, &item) && Dictionary_ItemGetFloat64(container, item, value);
}

bool Plist_SetValue(void* handle, const char* path, const char* text) {
  Debug_CheckPointer(text);
  return SetValue(handle, path, kDictionaryTypeString,
                  [text](void* container, void* item) { return Dictionary_ItemSetString(container, item, text); });
}

bool Plist_SetValueBoolean(void* handle, const char* path, bool value) {
  return SetValue(handle, path, kDictionaryTypeBoolean,
                  [value](void* container, void* item) { return Dictionary_ItemSetBoolean(container, item, value); });
}

bool Plist_SetValueInt64(void* handle, const char* path, int64_t value) {
  return SetValue(handle, path, kDictionaryTypeInt64,
                  [value](void* container, void* item) { return Dictionary_ItemSetInt64(container, item, value); });
}

bool Plist_SetValueFloat64(void* handle, const char* path, double value) {
  // Goes through SetReal so the stored text has the same shortest digits that Plist_Save writes.
  return SetValue(handle, path, kDictionaryTypeFloat64,
                  [value](void* container, void* item) { return SetReal(container, item, value); });
}
