// A task's certificate stores, the rule that decides whether its documents must be authenticated,
// and JSON text arguments that may come signed.
//
// Trust only ever narrows here: a store name that no table holds, or a "store" argument that names
// no store, becomes a store that trusts nothing, never the default store, so a document that asked
// for a particular signer cannot pass on the strength of a broader one.
#include <cstring>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "engine/task-internal.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "web/url.h"
#include "web/webget.h"

namespace {

constexpr const char* kContentUrlKey = "{contentUrl}";

// The store of that name from the application's table, then the workflow's; null when neither
// has it. One reference for the caller.
CertStoreInterfaceStruct* FindStore(void* task, const char* name) {
  if (name[0] == 0) return nullptr;
  CertStoreInterfaceStruct* store = nullptr;
  if (void* table = Authenticate_GetCertStoreTableHandle()) CertStoreTable_GetInterfaceHandle(table, name, &store);
  void* workflow = nullptr;
  void* table = nullptr;
  if (store == nullptr && Task_GetWorkflowHandle(task, &workflow) &&
      Workflow_GetCertStoreTableHandle(workflow, &table) && table != nullptr)
    CertStoreTable_GetInterfaceHandle(table, name, &store);
  return store;
}

void AddTrustNothing(void* list) {
  void* nullStore = nullptr;
  CertStoreNull_Create(&nullStore);
  CertStoreInterfaceStruct* store = CertStoreNull_GetInterfaceHandle(nullStore);
  CertStoreList_Add(list, store);
  CertStoreInterface_Release(&store);
  CertStoreNull_Release(&nullStore);
}

// One store name of the argument, expanded. A name that does not fit or does not expand cannot be
// told apart from another store's name, so it trusts nothing.
void AddNamedStore(void* task, void* list, const char* text, int32_t length) {
  char name[kTaskCertStoreNameSize];
  String_CopyLengthSafe(name, kTaskCertStoreNameSize, text, length);
  if (length >= kTaskCertStoreNameSize || !Task_ExpandString(task, name, kTaskCertStoreNameSize)) {
    Task_Log(task, "Unable to find certificate store (%s)", name);
    AddTrustNothing(list);
    return;
  }
  Task_AddToCertStoreList(task, list, name);
}

// Whether the URL lies under the application's content URL (but is not its data store) and the web
// policy authorises it. A content URL that is not set, or empty, covers nothing: an empty prefix
// would exempt every authorised host.
bool IsAuthorisedContent(void* task, const char* url) {
  std::vector<char> contentUrl(kTaskUrlSize);
  String_CopyLength(contentUrl.data(), kContentUrlKey, kTaskUrlSize);
  if (!Task_ExpandString(task, contentUrl.data(), kTaskUrlSize)) return false;
  std::string prefix(contentUrl.data());
  if (prefix.empty() || prefix.find(kContentUrlKey) != std::string::npos) return false;
  if (!String_CompareBeginningWithoutCase(url, prefix.c_str())) return false;
  if (String_CompareWithoutCase(url, (prefix + "datastore").c_str())) return false;
  return WebGet_Authorize(url);
}

}  // namespace

bool Task_GetCertStoreListHandle(void* task, void** list) {
  Debug_CheckPointer(list);
  void** slot = Task_CertStoreListSlot(task);
  if (*slot == nullptr) {
    CertStoreList_Create(slot);
    char defaultStore[kTaskCertStoreNameSize];
    Task_GetDefaultCertStore(task, defaultStore, kTaskCertStoreNameSize);
    Task_GetCertStoreListArgument(task, "store", defaultStore, *slot);
  }
  *list = *slot;
  return true;
}

bool Task_GetCertStoreListArgument(void* task, const char* name, const char* defaultStore, void* list) {
  Task_CheckHandle(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(defaultStore);
  Debug_CheckPointer(list);
  CertStoreList_Reset(list);
  DictionaryType type = kDictionaryTypeUnknown;
  if (!Task_GetArgumentType(task, name, &type)) return Task_AddToCertStoreList(task, list, defaultStore);
  int32_t named = 0;
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  void* values = nullptr;
  if (type == kDictionaryTypeList && Dictionary_GetListByKey(arguments, name, &values) && values != nullptr) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(values, &item); more; more = Dictionary_ItemGetNext(values, item, &item)) {
      const char* text = nullptr;
      int32_t length = 0;
      if (!Dictionary_ItemGetBufferPtr(values, item, &text, &length) || length == 0) continue;
      AddNamedStore(task, list, text, length);
      named++;
    }
  } else {
    const char* text = nullptr;
    int32_t length = 0;
    if (Dictionary_GetBufferPtrByKey(arguments, name, &text, &length) && length > 0) {
      AddNamedStore(task, list, text, length);
      named++;
    }
  }
  // The argument is there but names nothing: the author asked for a store and gave none, which
  // is no reason to trust what the default store trusts.
  if (named == 0) Task_AddToCertStoreList(task, list, "");
  return true;
}

bool Task_AddToCertStoreList(void* task, void* list, const char* name) {
  Task_CheckHandle(task);
  Debug_CheckPointer(list);
  Debug_CheckPointer(name);
  CertStoreInterfaceStruct* store = FindStore(task, name);
  if (store == nullptr) {
    Task_Log(task, "Unable to find certificate store (%s)", name);
    AddTrustNothing(list);
    return true;
  }
  CertStoreList_Add(list, store);
  CertStoreInterface_Release(&store);
  return true;
}

bool Task_SetAuthenticateCallback(void* task, void* user, TaskAuthenticateCallback function) {
  CallbackBase* slot = Task_AuthenticateCallbackSlot(task);
  CallbackBase_ResetReal(slot);
  return function == nullptr || CallbackBase_Set(slot, false, user, function);
}

bool Task_DefaultAuthenticateCallback(void* task, void*, bool* authenticate) {
  Task_CheckHandle(task);
  Debug_CheckPointer(authenticate);
  *authenticate = true;
  bool demanded = false;
  bool explicitly = Task_HasArgument(task, "authenticate") && Task_GetBooleanArgument(task, "authenticate", &demanded);
  if (Task_HasArgument(task, "url")) {
    std::vector<char> url(kTaskUrlSize);
    if (!Task_GetStringArgument(task, "url", url.data(), kTaskUrlSize) &&
        strlen(url.data()) >= static_cast<size_t>(kTaskUrlSize - 1)) {
      Task_Log(task, "Url is too long - truncated %s", url.data());
      Task_AddError(task, "%s", kTaskErrorInvalidArg);
      return false;
    }
    URL_FixPath(url.data(), false, url.data(), kTaskUrlSize);
    // The author's own word stands whatever the scheme: a signature asked for is never dropped
    // because the transport happens to be TLS.
    if (explicitly) {
      *authenticate = demanded;
    } else {
      *authenticate = !URL_CompareProtocol(url.data(), "https") && !IsAuthorisedContent(task, url.data());
    }
  } else if (explicitly) {
    *authenticate = demanded;
  }
  if (!Authenticate_Enabled()) {
    *authenticate = false;
  } else if (Task_HasArgument(task, "store")) {
    *authenticate = true;
  }
  return true;
}

bool Task_DecodeJSON(void* task, const char* text, int32_t length, void* dictionary) {
  Task_CheckHandle(task);
  Debug_CheckPointer(text);
  Debug_CheckPointer(dictionary);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  bool authenticate = true;
  bool decoded = false;
  void* user = nullptr;
  TaskAuthenticateCallback function = nullptr;
  if (CallbackBase_Get(Task_AuthenticateCallbackSlot(task), &user, &function) && function != nullptr &&
      function(task, user, &authenticate)) {
    void* list = nullptr;
    Task_GetCertStoreListHandle(task, &list);
    CertStoreInterfaceStruct* store = CertStoreList_GetInterfaceHandle(list);
    decoded = JWS_Decode(json, nullptr, store, text, length, authenticate);
    CertStoreInterface_Release(&store);
  }
  int32_t lastError = 0;
  JSON_GetLastError(json, &lastError);
  // A text that must be authenticated is taken only as a verified signature; a rejected signature
  // is never read again as plain JSON.
  if (!authenticate && !decoded && lastError != kJSONErrorAuthenticate) {
    decoded = JSON_LoadBuffer(json, text, length);
    JSON_GetLastError(json, &lastError);
  }
  if (!decoded) Task_AddErrorFromTranslate(task, "Json_Error", lastError, JSON_TranslateError);
  JSON_Release(&json);
  return decoded;
}

bool Task_GetDictionaryArgument(void* task, const char* name, void* dictionary) {
  Task_CheckHandle(task);
  Debug_CheckPointer(name);
  Debug_CheckPointer(dictionary);
  void* arguments = nullptr;
  Task_GetDictionaryHandle(task, &arguments);
  DictionaryType type = kDictionaryTypeUnknown;
  if (!Task_GetArgumentType(task, name, &type)) return false;
  void* value = nullptr;
  if (type == kDictionaryTypeDictionary && Dictionary_GetDictionaryByKey(arguments, name, &value) && value != nullptr)
    return Dictionary_Merge(dictionary, value, kDictionaryMergeOverwrite);
  if (type == kDictionaryTypeList && Dictionary_GetListByKey(arguments, name, &value) && value != nullptr) {
    void* list = nullptr;
    Dictionary_AddList(dictionary, nullptr, &list, nullptr);
    return Dictionary_Merge(list, value, kDictionaryMergeOverwrite);
  }
  if (type != kDictionaryTypeString) return false;
  std::vector<char> text(kTaskJSONArgumentSize);
  if (!Task_GetStringArgument(task, name, text.data(), kTaskJSONArgumentSize)) {
    Task_Log(task, "Unable to read argument (%s)", name);
    return false;
  }
  void* decoded = nullptr;
  Dictionary_Create(&decoded);
  bool read = Task_DecodeJSON(task, text.data(), static_cast<int32_t>(strlen(text.data())), decoded);
  if (read) {
    void* root = nullptr;
    Dictionary_SkipRoot(decoded, &root);
    Dictionary_Merge(dictionary, root != nullptr ? root : decoded, kDictionaryMergeOverwrite);
  }
  Dictionary_Release(&decoded);
  return read;
}
