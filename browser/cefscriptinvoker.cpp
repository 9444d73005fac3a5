// The page's native functions under CEF: argument checks, then a synchronous request evaluated in
// the page's own context, so the answer comes from the browser process's interop layer.
#include "browser/cefscriptinvoker.h"

#include <cstdarg>
#include <cstddef>
#include <string_view>
#include <vector>

#include "browser/cefloader.h"
#include "core/core.h"
#include "skin/scriptinvoker.h"

namespace {

struct CEFScriptInvokerStruct {
  ClassHeader header;
  ClassPrint print;
  void* scriptInvoker;
  cef_v8handler_t handler;
  // Reserved to kCEFScriptInvokerScriptSize in Create. Interop clears and refills it for each
  // short enough request, so there is no allocation per call.
  std::string script;  // reserved once; texts that fit reuse it
};

CEFScriptInvokerStruct* CEFScriptInvoker_Self(void* handle) {
  return Class_CheckTagAs<CEFScriptInvokerStruct>(handle, kCEFScriptInvokerTag, __FILE__, __LINE__);
}

CEFScriptInvokerStruct* FromHandler(cef_base_ref_counted_t* base) {
  // Steps back from the embedded handler's address by its offset to reach the enclosing record,
  // then checks the tag. The engine's base structure is the handler's first member, so the same
  // pointer serves both.
  return CEFScriptInvoker_Self(reinterpret_cast<char*>(base) - offsetof(CEFScriptInvokerStruct, handler));
}

bool CEFScriptInvoker_Delete(void** handle) {
  CEFScriptInvokerStruct* self = CEFScriptInvoker_Self(*handle);
  // Releases the script invoker created in Create, when there is one.
  if (self->scriptInvoker != nullptr) ScriptInvoker_Release(&self->scriptInvoker);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Releases the object and arguments the engine handed over, whatever path the call takes.
struct HandedValues {
  // Built right after entry, so its destructor releases the object and every argument on every
  // return path, after all argument reads are done.
  cef_v8value_t* object;
  size_t count;
  cef_v8value_t* const* arguments;
  ~HandedValues() {
    CEFObject_Release(object);
    for (size_t index = 0; index < count; ++index) CEFObject_Release(arguments[index]);
  }
};

bool IsString(cef_v8value_t* const* arguments, size_t index) {
  return arguments[index] != nullptr && arguments[index]->is_string(arguments[index]);
}

std::string Text(cef_v8value_t* const* arguments, size_t index) {
  // The engine's string result is converted to UTF-8 and its user-free string is released by
  // CEFString_TakeUserFree.
  return CEFString_TakeUserFree(arguments[index]->get_string_value(arguments[index]));
}

bool HasQuote(const char* text) { return text != nullptr && std::string_view(text).find('\'') != std::string_view::npos; }

}  // namespace

bool CEFScriptInvoker_Create(void** invoker) {
  Debug_CheckPointer(invoker);
  CEFScriptInvokerStruct* self =
      Class_Create(CEFScriptInvokerStruct, kCEFScriptInvokerTag, CEFScriptInvoker_Delete, kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "CEFScriptInvoker", __FILE__, __LINE__);
  // The handler's engine entries are filled here. Reference counting goes to the record's own
  // class count, so engine references and native references share one count.
  ScriptInvoker_Create(&self->scriptInvoker);
  self->script.reserve(kCEFScriptInvokerScriptSize);
  cef_base_ref_counted_t* base = &self->handler.base;
  base->size = sizeof(cef_v8handler_t);
  base->add_ref = [](cef_base_ref_counted_t* handler) { Class_AddRef(FromHandler(handler)); };
  base->release = [](cef_base_ref_counted_t* handler) -> int {
    void* record = FromHandler(handler);
    // The engine's release must answer whether the object was deleted, so a zero result from
    // Class_Release maps to 1.
    return Class_Release(&record) == 0;
  };
  base->has_one_ref = [](cef_base_ref_counted_t* handler) -> int {
    return __atomic_load_n(&FromHandler(handler)->header.RefCount, __ATOMIC_ACQUIRE) == 1;
  };
  base->has_at_least_one_ref = nullptr;
  self->handler.execute = CEFScriptInvoker_Execute;
  *invoker = self;
  return true;
}

void* CEFScriptInvoker_AddRef(void* invoker) { return Class_AddRef(CEFScriptInvoker_Self(invoker)); }

int32_t CEFScriptInvoker_Release(void** invoker) {
  Debug_CheckPointer(invoker);
  CEFScriptInvoker_Self(*invoker);
  return Class_Release(invoker);
}

cef_v8handler_t* CEFScriptInvoker_GetV8Handler(void* invoker) {
  CEFScriptInvokerStruct* self = CEFScriptInvoker_Self(invoker);
  // The reference added here belongs to the engine, which gives it back through base->release.
  Class_AddRef(self);
  return &self->handler;
}

int CEFScriptInvoker_Execute(cef_v8handler_t* handler, const cef_string_t* name, cef_v8value_t* object,
                             size_t argumentsCount, cef_v8value_t* const* arguments, cef_v8value_t** retval,
                             cef_string_t* exception) {
  CEFScriptInvokerStruct* self = FromHandler(&handler->base);
  HandedValues handed{object, argumentsCount, arguments};
  std::string function = CEFString_ToUtf8(name);
  std::string error;
  // Records the message and reports the call as handled. The engine then raises it as an exception
  // in the page.
  auto fail = [&](const char* text) {
    error = text;
    return true;
  };
  // Always reports handled, whatever Interop answers; a missing answer surfaces only through
  // retval or error.
  auto run = [&](const char* method, const std::string& a, const std::string& b, const std::string& c,
                 const char* body) {
    CEFScriptInvoker_Interop(self, method, a.c_str(), b.c_str(), c.c_str(), body, retval, &error);
    return true;
  };
  bool handled = false;
  // Examples: invoke("w1", body) sends POST with a=w1 and the body. createInstance("w1", "T")
  // sends GET with a=w1, b=T and an empty c, unless a third string argument is given.
  // releaseInstance and hasInstance send DELETE and GET with a alone.
  if (function == "invoke") {
    if (argumentsCount < 2) handled = fail("Invoke - Invalid argument count");
    else if (!IsString(arguments, 0)) handled = fail("Invoke - Invalid argument type (instanceId)");
    else if (!IsString(arguments, 1)) handled = fail("Invoke - Invalid argument type (method)");
    else handled = run("POST", Text(arguments, 0), "", "", Text(arguments, 1).c_str());
  } else if (function == "createInstance") {
    if (argumentsCount < 2) handled = fail("CreateInstance - Invalid argument count");
    else if (!IsString(arguments, 0)) handled = fail("CreateInstance - Invalid argument type (window instance id)");
    else if (!IsString(arguments, 1)) handled = fail("CreateInstance - Invalid argument type (type name)");
    else
      handled = run("GET", Text(arguments, 0), Text(arguments, 1),
                    argumentsCount >= 3 && IsString(arguments, 2) ? Text(arguments, 2) : "", nullptr);
  } else if (function == "releaseInstance") {
    if (argumentsCount < 1) handled = fail("ReleaseInstance - Invalid argument count");
    else if (!IsString(arguments, 0)) handled = fail("ReleaseInstance - Invalid argument type (instance id)");
    else handled = run("DELETE", Text(arguments, 0), "", "", nullptr);
  } else if (function == "hasInstance") {
    if (argumentsCount < 1) handled = fail("HasInstance - Invalid argument count");
    else if (!IsString(arguments, 0)) handled = fail("HasInstance - Invalid argument type (instance id)");
    else handled = run("GET", Text(arguments, 0), "", "", nullptr);
  }
  // Any argument error or script exception is both logged and returned to the page. An unknown
  // function name leaves handled false and sets nothing.
  if (!error.empty()) {
    CEFScriptInvoker_Log(self, "%s: %s", function.c_str(), error.c_str());
    CEFString_Set(exception, error.c_str());
  }
  return handled;
}

bool CEFScriptInvoker_Interop(void* invoker, const char* method, const char* a, const char* b, const char* c,
                              const char* body, cef_v8value_t** retval, std::string* exception) {
  CEFScriptInvokerStruct* self = CEFScriptInvoker_Self(invoker);
  Debug_CheckPointer(method);
  // The ids are placed between quotes of the script: a quote could end the text and run the rest.
  if (a == nullptr || a[0] == 0 || HasQuote(a) || HasQuote(b) || HasQuote(c)) return false;
  // The context comes back as a reference, released at the end.
  cef_v8context_t* context = CEF().cef_v8context_get_current_context();
  if (context == nullptr) return false;
  std::string_view bodyText = body != nullptr ? body : "";
  std::string ownBuffer;
  // Short bodies reuse the invoker's reserved buffer. A longer body, for example one of 40000
  // bytes, is built in a local string that is freed on return.
  std::string& script = bodyText.size() < kCEFScriptInvokerScriptSize - 319 ? self->script : ownBuffer;
  script.clear();
  // A non-empty body is sent with only a in the address. With no body, b and c go into the query
  // and nothing is sent.
  if (!bodyText.empty()) {
    script.append("(()=>{var req=new XMLHttpRequest();req.open('").append(method);
    script.append("','https://interop/?a=").append(a).append("',false);req.send(JSON.stringify(");
    script.append(bodyText).append("));return[req.status,req.responseText];})()");
  } else {
    script.append("(()=>{var req=new XMLHttpRequest();req.open('").append(method);
    script.append("','https://interop/?a=").append(a).append("&b=").append(b != nullptr ? b : "");
    script.append("&c=").append(c != nullptr ? c : "");
    script.append("',false);req.send(null);return[req.status,req.responseText];})()");
  }
  cef_string_t code{};
  CEFString_Set(&code, script.c_str());
  cef_v8value_t* result = nullptr;
  cef_v8exception_t* thrown = nullptr;
  // Evaluated synchronously in the page's context. The script returns an array of the request's
  // status and response text.
  context->eval(context, &code, nullptr, 1, &result, &thrown);
  CEFString_Clear(&code);
  if (thrown != nullptr) {
    *exception = CEFString_TakeUserFree(thrown->get_message(thrown));
    CEFObject_Release(thrown);
  } else if (result != nullptr && result->is_array(result)) {
    cef_v8value_t* status = result->get_value_byindex(result, 0);
    cef_v8value_t* response = result->get_value_byindex(result, 1);
    int32_t code = status != nullptr ? status->get_int_value(status) : 0;
    std::string text = response != nullptr && response->is_string(response)
                           ? CEFString_TakeUserFree(response->get_string_value(response))
                           : std::string();
    // Status 200 or 201 with text gives that text as a string. 200 or 201 with empty text gives
    // true, and any other status, such as 404, gives false. A result that is not an array sets
    // nothing.
    if ((code == 200 || code == 201) && !text.empty()) {
      cef_string_t value{};
      CEFString_Set(&value, text.c_str());
      *retval = CEF().cef_v8value_create_string(&value);
      CEFString_Clear(&value);
    } else {
      *retval = CEF().cef_v8value_create_bool(code == 200 || code == 201);
    }
    CEFObject_Release(status);
    CEFObject_Release(response);
  }
  CEFObject_Release(result);
  CEFObject_Release(context);
  return true;
}

bool CEFScriptInvoker_SetLogIdentifier(void* invoker, const char* identifier) {
  return ClassPrint_SetLogIdentifier(&CEFScriptInvoker_Self(invoker)->print, identifier);
}

bool CEFScriptInvoker_Log(void* invoker, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&CEFScriptInvoker_Self(invoker)->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool CEFScriptInvoker_IsVerboseLevel(void* invoker, int32_t level) {
  return ClassPrint_IsVerboseLevel(&CEFScriptInvoker_Self(invoker)->print, level);
}

bool CEFScriptInvoker_SetLogCallback(void* invoker, void* user, CEFScriptInvokerLogCallback function) {
  return ClassPrint_SetLogCallback(&CEFScriptInvoker_Self(invoker)->print, user, function);
}

bool CEFScriptInvoker_GetLogCallback(void* invoker, void** user, CEFScriptInvokerLogCallback* function) {
  return ClassPrint_GetLogCallback(&CEFScriptInvoker_Self(invoker)->print, user, function);
}

bool CEFScriptInvoker_SetVerbose(void* invoker, bool verbose) {
  return ClassPrint_SetVerbose(&CEFScriptInvoker_Self(invoker)->print, verbose);
}

bool CEFScriptInvoker_GetVerbose(void* invoker, bool* verbose) {
  Debug_CheckPointer(verbose);
  *verbose = CEFScriptInvoker_Self(invoker)->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}
