// The URL redirect task types. URLRedirect turns each "beginsWith" prefix into a web getter rule
// "^(<escaped prefix>.*)", named after the prefix's SHA-1 so that a later task with the same prefix
// replaces it; URLRedirectMacro sets the macros the web getter expands in rule replacements. Both
// do their whole work in their task's "Task"/"Start" handler.
#include "workflow/urlredirect.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/notification.h"
#include "core/str.h"
#include "engine/task.h"
#include "web/analytics.h"
#include "web/webget.h"

namespace {

constexpr const char* kMissingArgument = "Task_Error_MissingArg";
constexpr const char* kRuleNamePrefix = "URLRedirectTask_";
// PCRE2_CASELESS: a host name matches whatever its case.
constexpr int64_t kRuleCompileOptions = 8;
constexpr int64_t kRuleSubstituteOptions = 0;
// Each of these characters gets a backslash in URLRedirect_RegExEscape, so "a.b/" becomes "a\.b\/"
// and matches only itself; any other character is copied as it is.
constexpr const char* kPatternSpecials = " #$()*+./?[\\^{|";

// The taskId is the sender filter under which the Task/Start observer is added and later removed,
// so it must not change between ModuleCreate and ModuleDelete.
struct URLRedirectModule {
  static constexpr ClassTag kTag = kURLRedirectTag;
  ClassHeader header;
  void* task;  // borrowed: the task owns this object
  InstanceId taskId;
};

// Same layout as URLRedirectModule: ModuleCreate, ModuleDelete and ModuleSelf need only kTag,
// header, task and taskId.
struct URLRedirectMacroModule {
  static constexpr ClassTag kTag = kURLRedirectMacroTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

// Checks the handle's class tag against the module's own kTag, passing this file and line for the
// report, before handing it back typed.
template <typename Module>
Module* ModuleSelf(void* handle) {
  return Class_CheckTagAs<Module>(handle, Module::kTag, __FILE__, __LINE__);
}

// Copies the text with escape() applied to every character; false (empty buffer) when it does not fit.
template <typename Escape>
bool EscapeInto(const char* text, char* buffer, int32_t capacity, Escape escape) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(buffer);
  if (capacity <= 0) return false;
  // Emptied first so that a refusal leaves an empty string in the buffer.
  buffer[0] = 0;
  std::string escaped;
  for (const char* c = text; *c != 0; ++c) escape(*c, &escaped);
  // The terminator needs one byte of the capacity, hence >= rather than >.
  if (escaped.size() >= static_cast<size_t>(capacity)) return false;
  memcpy(buffer, escaped.c_str(), escaped.size() + 1);
  return true;
}

// The raw text of an argument that holds a scalar (no {key} expansion: the web getter expands its
// own macros in replacements); false when absent, null or a container.
bool RawText(void* arguments, const char* key, std::string* text) {
  DictionaryType type = kDictionaryTypeUnknown;
  const char* bytes = nullptr;
  int32_t length = 0;
  if (!Dictionary_GetTypeByKey(arguments, key, &type) || type == kDictionaryTypeNull ||
      type == kDictionaryTypeList || type == kDictionaryTypeDictionary ||
      !Dictionary_GetBufferPtrByKey(arguments, key, &bytes, &length) || bytes == nullptr)
    return false;
  // Copied by the reported length rather than up to a terminator.
  text->assign(bytes, static_cast<size_t>(length));
  return true;
}

// The prefixes of "beginsWith" in order; false when an item of its list is not text.
bool ReadPrefixes(void* arguments, std::vector<std::string>* prefixes) {
  // A single scalar is taken as one prefix; only when that fails is "beginsWith" read as a list.
  std::string single;
  if (RawText(arguments, "beginsWith", &single)) {
    prefixes->push_back(single);
    return true;
  }
  void* list = nullptr;
  // Neither text nor list: false with no prefixes.
  if (!Dictionary_GetListByKey(arguments, "beginsWith", &list) || list == nullptr) return false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    const char* bytes = nullptr;
    int32_t length = 0;
    // A non-string item stops the read with false but keeps the prefixes read before it, so the
    // caller can still add their rules.
    if (!Dictionary_ItemCompareType(list, item, kDictionaryTypeString) ||
        !Dictionary_ItemGetBufferPtr(list, item, &bytes, &length) || bytes == nullptr)
      return false;
    prefixes->emplace_back(bytes, static_cast<size_t>(length));
  }
  return true;
}

// The rule's replacement: "${1}" and the escaped "append", else the escaped "replace"; false when
// neither is there or the result does not fit.
bool BuildReplacement(void* task, void* arguments, std::vector<char>* replacement) {
  std::string text;
  bool append = RawText(arguments, "append", &text);
  // When both are given, "append" wins and "replace" is not read.
  if (!append && !RawText(arguments, "replace", &text)) return false;
  std::string_view lead = append ? "${1}" : "";
  // Four characters are kept for "${1}": the escaped text may be at most kURLRedirectTextSize − 5
  // characters long, so the joined replacement plus terminator fits kURLRedirectTextSize. For
  // example, "$x" appended becomes "${1}$$x".
  int32_t room = kURLRedirectTextSize - static_cast<int32_t>(lead.size());
  std::vector<char> escaped(kURLRedirectTextSize);
  if (!URLRedirect_RegExReplacementEscape(text.c_str(), escaped.data(), room)) {
    Task_Log(task, "%s text too long for a redirect", append ? "append" : "replace");
    return false;
  }
  std::string joined = std::string(lead) + escaped.data();
  // The caller sizes the vector to kURLRedirectTextSize, which the room check above keeps the join
  // within.
  memcpy(replacement->data(), joined.c_str(), joined.size() + 1);
  return true;
}

// Adds the rule of one prefix; false when the prefix does not fit or the web getter refuses it.
bool URLRedirect_AddToWebGetRedirect(void* task, const std::string& prefix, const char* replacement) {
  std::vector<char> escaped(kURLRedirectTextSize);
  if (!URLRedirect_RegExEscape(prefix.c_str(), escaped.data(), kURLRedirectTextSize)) {
    Task_Log(task, "beginsWith prefix too long for a redirect (%zu)", prefix.size());
    return false;
  }
  std::string pattern = std::string("^(") + escaped.data() + ".*)";
  char digest[kURLRedirectNameSize] = "";
  // The digest is taken over the prefix as written, not over its escaped form.
  Hash_QuickString(&SHA1_INTERFACE, prefix.data(), static_cast<int32_t>(prefix.size()), digest, sizeof digest);
  char name[kURLRedirectNameSize] = "";
  String_Print(name, sizeof name, "%s%s", kRuleNamePrefix, digest);
  if (!WebGet_RedirectAdd(name, 0, true, pattern.c_str(), replacement, kRuleCompileOptions, kRuleSubstituteOptions)) {
    Task_Log(task, "Unable to add url redirect %s (%s)", name, pattern.c_str());
    return false;
  }
  Task_VerboseLog(task, 1, "Added url redirect %s (%s)", name, pattern.c_str());
  return true;
}

bool URLRedirect_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  URLRedirectModule* self = ModuleSelf<URLRedirectModule>(user);
  void* task = self->task;
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  // Checked before anything is read, so an absent "beginsWith" is reported as missing rather than
  // invalid.
  if (!Task_HasArgument(task, "beginsWith")) {
    Task_Log(task, "beginsWith argument not defined");
    Task_AddError(task, "%s", kMissingArgument);
    Task_Complete(task, nullptr);
    return true;
  }
  std::vector<std::string> prefixes;
  // A partly readable list is still used: the text items before the bad one get their rules.
  bool readable = ReadPrefixes(arguments, &prefixes);
  std::vector<char> replacement(kURLRedirectTextSize);
  bool haveReplacement = BuildReplacement(task, arguments, &replacement);
  size_t added = 0;
  // Stops at the first refused prefix; the prefixes after it are not tried, and the rules already
  // added stay.
  while (haveReplacement && added < prefixes.size() &&
         URLRedirect_AddToWebGetRedirect(task, prefixes[added], replacement.data()))
    ++added;
  // Zero covers no replacement, an empty or unreadable list, and a first prefix refused.
  if (added == 0) {
    Task_Log(task, "append/replace argument invalid or not defined");
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
  } else if (added < prefixes.size() || !readable) {
    // The prefixes after a refused one have no rule: the task must not report the redirects made.
    Task_Log(task, "Added %zu of the redirects", added);
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
  }
  Task_Complete(task, nullptr);
  return true;
}

// Carries the task into the enumeration callback and counts the values it turned away.
struct MacroPass {
  void* task;
  int32_t refused;
};

// Returns true on every path, refused values included.
bool SetRedirectMacro(void* user, const char* key, void* dictionary, void* item) {
  auto* pass = static_cast<MacroPass*>(user);
  const char* bytes = nullptr;
  int32_t length = 0;
  std::vector<char> value(kURLRedirectMacroValueSize);
  // Strictly less than the capacity so that the terminator fits: a value of
  // kURLRedirectMacroValueSize − 1 bytes is accepted.
  if (!Dictionary_ItemIsContainer(dictionary, item) && Dictionary_ItemGetBufferPtr(dictionary, item, &bytes, &length) &&
      bytes != nullptr && length < kURLRedirectMacroValueSize) {
    String_CopyLengthSafe(value.data(), kURLRedirectMacroValueSize, bytes, length);
  } else {
    // A cut value would send requests to a URL nobody wrote.
    Task_Log(pass->task, "Url redirect macro value does not fit (%s)", key);
    pass->refused++;
    return true;
  }
  // Task macros are expanded in place after the size check, within the same buffer capacity.
  Task_ExpandString(pass->task, value.data(), kURLRedirectMacroValueSize);
  WebGet_RedirectAddMacro(key, value.data());
  std::vector<char> shown(kURLRedirectMacroValueSize);
  // The log shows only the scrubbed copy; when scrubbing fails, "(left out)" is shown instead of
  // the value.
  Task_Log(pass->task, "Adding url redirect macro %s = %s", key,
           Analytics_ScrubText(key, value.data(), shown.data(), kURLRedirectMacroValueSize) ? shown.data()
                                                                                           : "(left out)");
  return true;
}

bool URLRedirectMacro_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  URLRedirectMacroModule* self = ModuleSelf<URLRedirectMacroModule>(user);
  void* task = self->task;
  if (!Task_HasKeyValuePairs(task)) {
    Task_Log(task, "keyValuePairs/key argument not defined");
    Task_AddError(task, "%s", kMissingArgument);
  } else {
    MacroPass pass{task, 0};
    Task_EnumerateKeyValuePairs(task, &pass, SetRedirectMacro);
    // One refused value fails the task, but the macros that fit are already set.
    if (pass.refused > 0) Task_AddError(task, "%s", kTaskErrorInvalidArg);
  }
  Task_Complete(task, nullptr);
  return true;
}

// The observer is filtered by this task's instance id, so the handler runs only for its own task's
// start; the returned module is also written to *out.
template <typename Module>
Module* ModuleCreate(void** out, void* task, ClassDeleteFunction deleteFunction, NotificationObserverCallback onStart) {
  Debug_CheckPointer(out);
  *out = nullptr;
  Module* self = Class_Create(Module, Module::kTag, deleteFunction, kClassCreateTracked);
  self->task = task;
  // Filled before the observer is added because it is the observer's sender filter.
  Task_GetInstanceId(task, self->taskId, kInstanceIdSize);
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, onStart);
  *out = self;
  return self;
}

// The removal must name the same id, object and callback that ModuleCreate registered.
template <typename Module>
bool ModuleDelete(void** handle, NotificationObserverCallback onStart) {
  Debug_CheckPointer(handle);
  Module* self = ModuleSelf<Module>(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, onStart);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Given to ModuleCreate as the class delete function; it pairs with the callback registered there.
bool URLRedirect_Delete(void** module) {
  return ModuleDelete<URLRedirectModule>(module, URLRedirect_Notification_OnTaskStart);
}

bool URLRedirectMacro_Delete(void** module) {
  return ModuleDelete<URLRedirectMacroModule>(module, URLRedirectMacro_Notification_OnTaskStart);
}

}  // namespace

// Regex metacharacters from kPatternSpecials are backslash-escaped; false, with an empty buffer,
// when the result does not fit.
bool URLRedirect_RegExEscape(const char* text, char* buffer, int32_t capacity) {
  return EscapeInto(text, buffer, capacity, [](char c, std::string* out) {
    if (strchr(kPatternSpecials, c) != nullptr) out->push_back('\\');
    out->push_back(c);
  });
}

// Doubles each '$' so that the text stays literal in a replacement: "a$1" becomes "a$$1".
bool URLRedirect_RegExReplacementEscape(const char* text, char* buffer, int32_t capacity) {
  return EscapeInto(text, buffer, capacity, [](char c, std::string* out) {
    if (c == '$') out->push_back('$');
    out->push_back(c);
  });
}

bool URLRedirect_Create(void** out, void* task) {
  ModuleCreate<URLRedirectModule>(out, task, URLRedirect_Delete, URLRedirect_Notification_OnTaskStart);
  return true;
}

void* URLRedirect_AddRef(void* module) { return Class_AddRef(ModuleSelf<URLRedirectModule>(module)); }

// The tag is verified before the reference is dropped.
int32_t URLRedirect_Release(void** module) {
  Debug_CheckPointer(module);
  ModuleSelf<URLRedirectModule>(*module);
  return Class_Release(module);
}

bool URLRedirectMacro_Create(void** out, void* task) {
  ModuleCreate<URLRedirectMacroModule>(out, task, URLRedirectMacro_Delete, URLRedirectMacro_Notification_OnTaskStart);
  return true;
}

void* URLRedirectMacro_AddRef(void* module) { return Class_AddRef(ModuleSelf<URLRedirectMacroModule>(module)); }

int32_t URLRedirectMacro_Release(void** module) {
  Debug_CheckPointer(module);
  ModuleSelf<URLRedirectMacroModule>(*module);
  return Class_Release(module);
}

// There is no Delete entry: the module is destroyed through the class delete function that
// URLRedirect_Create registers.
const TaskInterface URLRedirect_INTERFACE = {
    .TypeName = "URLRedirect",
    .Create = URLRedirect_Create,
    .AddRef = URLRedirect_AddRef,
    .Release = URLRedirect_Release,
};

const TaskInterface URLRedirectMacro_INTERFACE = {
    .TypeName = "URLRedirectMacro",
    .Create = URLRedirectMacro_Create,
    .AddRef = URLRedirectMacro_AddRef,
    .Release = URLRedirectMacro_Release,
};
