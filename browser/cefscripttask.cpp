// Callbacks into pages and the renderer's process entries of the script bridge.
#include "browser/cefscripttask.h"

#include <string>

#include "browser/cefapp.h"
#include "browser/cefloader.h"
#include "browser/cefscriptinvoker.h"
#include "core/core.h"

namespace {

// Copies text into an engine string only for the call; true when the list slot accepted it.
bool SetString(cef_list_value_t* list, size_t index, const char* text) {
  cef_string_t value{};
  CEFString_Set(&value, text);
  bool set = list->set_string(list, index, &value) != 0;
  CEFString_Clear(&value);
  return set;
}

// Builds a script string value from the text; the temporary engine string is freed before
// returning, and the new value is the caller's to release.
cef_v8value_t* NewString(const std::string& text) {
  cef_string_t value{};
  CEFString_Set(&value, text.c_str());
  cef_v8value_t* result = CEF().cef_v8value_create_string(&value);
  CEFString_Clear(&value);
  return result;
}

// Creates a process message named name, building and freeing its engine string the same way
// NewString does.
cef_process_message_t* NewMessage(const char* name) {
  cef_string_t text{};
  CEFString_Set(&text, name);
  cef_process_message_t* message = CEF().cef_process_message_create(&text);
  CEFString_Clear(&text);
  return message;
}

// Calls DispatchInteropCallback(first, second) in the frame's page; true when it answered with a
// string, which then goes back to the browser in a copy of the message.
bool DispatchInPage(cef_frame_t* frame, cef_process_message_t* message, cef_list_value_t* arguments) {
  // A frame whose table has no context getter, or that has no script context, leaves the message
  // unhandled.
  cef_v8context_t* context = frame->get_v8context != nullptr ? frame->get_v8context(frame) : nullptr;
  if (context == nullptr) return false;
  // The context is entered before any value is read or created, and it is exited at the end on
  // every path past this point.
  context->enter(context);
  bool handled = false;
  cef_v8value_t* global = context->get_global(context);
  cef_string_t name{};
  CEFString_Set(&name, "DispatchInteropCallback");
  cef_v8value_t* function = global != nullptr ? global->get_value_bykey(global, &name) : nullptr;
  CEFString_Clear(&name);
  if (function != nullptr && function->is_function(function)) {
    // Arguments 0 and 1 go in as string values, never as script text; the caller has already
    // checked that there are exactly two.
    cef_v8value_t* values[2] = {NewString(CEFString_TakeUserFree(arguments->get_string(arguments, 0))),
                                NewString(CEFString_TakeUserFree(arguments->get_string(arguments, 1)))};
    cef_v8value_t* result = function->execute_function(function, global, 2, values);
    if (result != nullptr && result->is_string(result)) {
      // The reply is a copy, so it keeps the request's name and its first argument, and only slot
      // 1 is replaced. For arguments "a" and "b" and a page result "ok", the browser gets ["a",
      // "ok"].
      cef_process_message_t* reply = message->copy(message);
      cef_list_value_t* replyArguments = reply->get_argument_list(reply);
      std::string text = CEFString_TakeUserFree(result->get_string_value(result));
      SetString(replyArguments, 1, text.c_str());
      CEFObject_Release(replyArguments);
      frame->send_process_message(frame, PID_BROWSER, reply);
      // A result that is not a string sends no reply and leaves the message unhandled.
      handled = true;
    }
    CEFObject_Release(result);
    CEFObject_Release(values[0]);
    CEFObject_Release(values[1]);
  }
  CEFObject_Release(function);
  CEFObject_Release(global);
  context->exit(context);
  CEFObject_Release(context);
  return handled;
}

// Factory for the application object: each call makes a new invoker and returns its script
// handler.
void* NewScriptInvokerHandler() {
  void* invoker = nullptr;
  CEFScriptInvoker_Create(&invoker);
  cef_v8handler_t* handler = CEFScriptInvoker_GetV8Handler(invoker);
  CEFScriptInvoker_Release(&invoker);  // the handler's reference keeps the invoker
  return handler;
}

}  // namespace

// Both texts travel as arguments 0 and 1 of a message to the main frame's renderer, and null texts
// travel as empty strings. The frame reference taken here is released after sending.
bool CEFScriptTask_Run(cef_browser_t* browser, const char* first, const char* second) {
  Debug_CheckPointer(browser);
  cef_frame_t* frame = browser->get_main_frame(browser);
  if (frame == nullptr) return false;
  cef_process_message_t* message = NewMessage(kCEFScriptTaskMessage);
  cef_list_value_t* arguments = message->get_argument_list(message);
  SetString(arguments, 0, first != nullptr ? first : "");
  SetString(arguments, 1, second != nullptr ? second : "");
  CEFObject_Release(arguments);
  frame->send_process_message(frame, PID_RENDERER, message);
  CEFObject_Release(frame);
  return true;
}

// Render-process entry: only a message of that name, from a frame, with exactly two arguments
// reaches the page; every other message answers 0. Every reference passed in is released before
// returning, whatever the outcome.
int CEFApp_RunScript(cef_browser_t* browser, cef_frame_t* frame, cef_process_id_t, cef_process_message_t* message) {
  bool handled = false;
  std::string name = CEFString_TakeUserFree(message->get_name(message));
  if (name == kCEFScriptTaskMessage && frame != nullptr) {
    cef_list_value_t* arguments = message->get_argument_list(message);
    if (arguments->get_size(arguments) == 2) handled = DispatchInPage(frame, message, arguments);
    CEFObject_Release(arguments);
  }
  CEFObject_Release(message);
  CEFObject_Release(frame);
  CEFObject_Release(browser);
  return handled;
}

// Reads navigator.userAgent in the main frame's context and, when it is a string, sends it back as
// the single argument of the user-agent message. Without a frame or a context nothing is sent, and
// the browser reference is released either way.
void CEFApp_UserAgentRetrieve(cef_browser_t* browser) {
  cef_frame_t* frame = browser->get_main_frame(browser);
  cef_v8context_t* context =
      frame != nullptr && frame->get_v8context != nullptr ? frame->get_v8context(frame) : nullptr;
  if (context != nullptr) {
    context->enter(context);
    cef_string_t code{};
    CEFString_Set(&code, "navigator.userAgent");
    cef_v8value_t* result = nullptr;
    cef_v8exception_t* exception = nullptr;
    // Evaluated with no script URL; a throw only leaves an exception to release, and no message is
    // sent.
    context->eval(context, &code, nullptr, 1, &result, &exception);
    CEFString_Clear(&code);
    if (result != nullptr && result->is_string(result)) {
      cef_process_message_t* message = NewMessage(kCEFUserAgentMessage);
      cef_list_value_t* arguments = message->get_argument_list(message);
      SetString(arguments, 0, CEFString_TakeUserFree(result->get_string_value(result)).c_str());
      CEFObject_Release(arguments);
      frame->send_process_message(frame, PID_BROWSER, message);
    }
    CEFObject_Release(result);
    CEFObject_Release(exception);
    context->exit(context);
    CEFObject_Release(context);
  }
  CEFObject_Release(frame);
  CEFObject_Release(browser);
}

bool CEFScriptBridge_Install() {
  // Static, so the pointer handed to the application object stays valid for the life of the
  // process.
  static constexpr CEFRenderProcessBridge kBridge = {
      .OnBrowserCreated = CEFApp_UserAgentRetrieve,
      .OnProcessMessageReceived = CEFApp_RunScript,
  };
  // The invoker factory is set before the bridge, and the answer is the bridge installation's.
  CEFApp_SetScriptInvokerFactory(NewScriptInvokerHandler);
  return CEFApp_SetRenderProcessBridge(&kBridge);
}
