// The XML document task types. XMLRead fetches its document through the task's document request
// ("url", or "path" as a file URL) and publishes each found item under its own name; XMLWrite
// places each value as the "#text" of an element appended at its key path, or as an attribute
// for a last name beginning with "-".
#include "workflow/xmlt.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/str.h"
#include "core/xml.h"
#include "engine/task.h"
#include "workflow/doctask-internal.h"
#include "workflow/mainmodule-internal.h"

struct XMLReadModule {
  static constexpr ClassTag kTag = kXMLReadTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct XMLWriteModule {
  static constexpr ClassTag kTag = kXMLWriteTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* xml;  // the XML object pairs are written through, while they are written
};

namespace {

// Parent paths and last names are taken apart in buffers of this size.
constexpr int32_t kXMLPathPartSize = 320;

struct XMLReadLookup {
  void* task;
  void* document;
};

bool ReadXMLKey(void* user, const char* key) {
  auto* lookup = static_cast<XMLReadLookup*>(user);
  return DocTask_PublishItem(lookup->task, lookup->document, key);
}

// document is null when none was fetched.
bool FinishXMLRead(XMLReadModule* self, void* document, bool loaded) {
  void* task = self->task;
  if (document != nullptr) mainmodule::DumpWhenVerbose(task, document);
  bool read = false;
  if (loaded) {
    XMLReadLookup lookup = {.task = task, .document = document};
    DocTaskKeys keys = DocTask_ReadKeys(task, false, kDocTaskKeySize, &lookup, ReadXMLKey);
    if (keys == DocTaskKeys::kNone) {
      Task_Log(task, "key/keys argument not defined");
      Task_AddError(task, "%s", "Task_Error_MissingArg");
    }
    read = keys == DocTaskKeys::kAllFound;
  } else {
    Task_AddError(task, "%s", "Xml_Error_Open");
  }
  return DocTask_FinishRead(task, self, read);
}

bool XMLRead_OnDocument(void* task, void* user, void* document, int32_t code, int32_t) {
  // The request goes with its task, so the module is still there.
  XMLReadModule* self = mainmodule::Self<XMLReadModule>(user);
  Debug_Assert(task == self->task, "a request answers its own task");
  return FinishXMLRead(self, document, code == 0 && document != nullptr);
}

bool XMLRead_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  XMLReadModule* self = mainmodule::Self<XMLReadModule>(user);
  void* task = self->task;
  std::vector<char> url(kTaskUrlSize);
  char path[kDocTaskPathSize];
  if (Task_HasArgument(task, "url")) {
    if (!Task_GetStringArgument(task, "url", url.data(), kTaskUrlSize) &&
        strlen(url.data()) >= static_cast<size_t>(kTaskUrlSize - 1)) {
      Task_Log(task, "Url is too long - truncated %s", url.data());
      Task_AddError(task, "%s", kTaskErrorInvalidArg);
      return FinishXMLRead(self, nullptr, false);
    }
  } else if (Task_GetStringArgument(task, "path", path, kDocTaskPathSize)) {
    Path_ConvertToURL(path, url.data(), kTaskUrlSize);
  } else {
    Task_Log(task, "path/url argument not defined");
    Task_AddError(task, "%s", "Task_Error_MissingArg");
    return FinishXMLRead(self, nullptr, false);
  }
  Task_RequestXML(task, url.data(), self, XMLRead_OnDocument);
  return true;
}

struct XMLWriteState {
  XMLWriteModule* module;
  core::ScopedDictionary document;
  int32_t rootElements = 0;  // counted after the load
  XMLWriteState() {}
  XMLWriteState(const XMLWriteState&) = delete;
  XMLWriteState& operator=(const XMLWriteState&) = delete;
};

bool IsElementKey(const char* key) { return key != nullptr && key[0] != '?' && key[0] != '!' && key[0] != '-' && key[0] != '#'; }

// The elements at the top of the document: a well-formed document has one.
int32_t CountRootElements(void* document) {
  int32_t count = 0;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(document, &item); more; more = Dictionary_ItemGetNext(document, item, &item)) {
    const char* key = nullptr;
    if (Dictionary_ItemGetKeyPtr(document, item, &key) && IsElementKey(key)) ++count;
  }
  return count;
}

// Every name on the key path must be one an XML parser reads back: a name the writer would write
// verbatim ("1st", "a b") would leave a file no parser reads. Positions and selectors in brackets
// are not names.
bool HasXMLNames(std::string_view key) {
  size_t start = 0;
  for (;;) {
    size_t end = key.find_first_of(".\\", start);
    std::string name(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos && !name.empty() && name[0] == '-') name.erase(0, 1);
    size_t bracket = name.find('[');
    if (bracket != std::string::npos && bracket > 0) name.resize(bracket);
    if (!XML_IsName(name.c_str())) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool FailXMLPair(void* task, const char* key) {
  Task_Log(task, "Unable to create key xml [%s]", key);
  if (Task_GetErrorCount(task) == 0) Task_AddError(task, "%s", "XML_Error_Write");
  return false;
}

std::string XMLValueText(void* task, void* dictionary, void* item) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  char text[kDocTaskValueSize] = "";
  switch (type) {
    case kDictionaryTypeBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(dictionary, item, &value);
      return value ? "true" : "false";
    }
    case kDictionaryTypeInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(dictionary, item, &value);
      String_Print(text, kDocTaskValueSize, "%lld", static_cast<long long>(value));
      return text;
    }
    case kDictionaryTypeFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat64(dictionary, item, &value);
      String_Print(text, kDocTaskValueSize, "%g", value);
      return text;
    }
    case kDictionaryTypeString:
      DocTask_ReadValueText(task, dictionary, item, text);
      return text;
    default:
      return "";
  }
}

bool WriteXMLPair(void* user, const char* key, void* dictionary, void* item) {
  auto* state = static_cast<XMLWriteState*>(user);
  void* task = state->module->task;
  void* document = state->document.get();
  if (!HasXMLNames(key)) return FailXMLPair(task, key);
  std::string text = XMLValueText(task, dictionary, item);
  char parentPath[kXMLPathPartSize];
  char name[kXMLPathPartSize];
  Dictionary_PathGetKey(key, name, kXMLPathPartSize);
  void* parent = document;
  bool nested = Dictionary_PathGetParent(key, parentPath, kXMLPathPartSize);
  if (nested && !Dictionary_EnsureDictionaryByPath(document, parentPath, &parent)) return FailXMLPair(task, key);
  if (name[0] == '-') {
    // An attribute belongs to an element: at the top of the document it would never be written.
    if (!nested) return FailXMLPair(task, key);
    return Dictionary_SetStringByKey(parent, name, text.c_str()) || FailXMLPair(task, key);
  }
  void* element = nullptr;
  void* existing = nullptr;
  DictionaryType type = kDictionaryTypeUnknown;
  if (Dictionary_ItemFindByKey(parent, name, nullptr, &existing) && existing != nullptr &&
      Dictionary_ItemGetType(parent, existing, &type) && type != kDictionaryTypeDictionary) {
    Dictionary_ItemSetType(parent, existing, kDictionaryTypeDictionary);
    Dictionary_ItemGetDictionaryHandle(parent, existing, &element);
  } else {
    // A second element at the top would leave a document with two roots, which no parser reads.
    if (!nested && CountRootElements(document) + 1 > std::max(state->rootElements, 1)) return FailXMLPair(task, key);
    Dictionary_AddDictionary(parent, name, &element, nullptr);
  }
  if (element == nullptr) return FailXMLPair(task, key);
  return Dictionary_SetStringByKey(element, "#text", text.c_str()) || FailXMLPair(task, key);
}

bool LoadXML(void* state, const char* path) {
  auto* self = static_cast<XMLWriteState*>(state);
  bool loaded = XML_LoadFile(self->module->xml, path);
  self->rootElements = CountRootElements(self->document.get());
  return loaded;
}

void* XMLDictionary(void* state) { return static_cast<XMLWriteState*>(state)->document.get(); }

bool SaveXML(void* state, const char* path) { return XML_SaveFile(static_cast<XMLWriteState*>(state)->module->xml, path); }

constexpr DocTaskWriteFormat kXMLWriteFormat = {
    .openError = "Xml_Error_Open",
    .saveError = "Xml_Error_Save",
    .missingPairsText = "key/keyValuePairs argument not defined",
    .setsProgress = false,
    .Load = LoadXML,
    .PrepareNewFile = nullptr,
    .WritePair = WriteXMLPair,
    .GetDictionary = XMLDictionary,
    .Save = SaveXML,
};

bool XMLWrite_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  XMLWriteModule* self = mainmodule::Self<XMLWriteModule>(user);
  XMLWriteState state;
  state.module = self;
  XML_Create(&self->xml);
  XML_SetDictionaryHandle(self->xml, state.document.get());
  XML_SetMinify(self->xml, false);
  DocTask_RunWrite(self->task, kXMLWriteFormat, &state);
  XML_Release(&self->xml);
  return true;
}

}  // namespace

MAIN_MODULE_DEFINE(XMLRead, "XMLRead", XMLReadModule, XMLRead_Notification_OnTaskStart);
MAIN_MODULE_DEFINE(XMLWrite, "XMLWrite", XMLWriteModule, XMLWrite_Notification_OnTaskStart);
