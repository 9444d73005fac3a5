// The engine loader: one table of function pointers filled with dlsym, kept for the process.
#include "browser/cefloader.h"

#include <dlfcn.h>

#include "core/core.h"

namespace {

// Assigned only after a fully successful ResolveAll, and reset to empty by Unload.
CEFFunctions g_functions;
void* g_library = nullptr;
bool g_loaded = false;

// Resolves into a local copy and logs and stops at the first missing name. g_functions changes
// only when every name resolved, so a partial table is never seen.
bool ResolveAll(void* library) {
  CEFFunctions functions{};
#define CEF_API_RESOLVE(result, name, arguments)                          \
  functions.name = reinterpret_cast<result(*) arguments>(dlsym(library, #name)); \
  if (functions.name == nullptr) {                                        \
    Log_Debug("CEF library lacks %s", #name);                             \
    return false;                                                         \
  }
  CEF_API_FUNCTIONS(CEF_API_RESOLVE)
  CEF_API_V8_FUNCTIONS(CEF_API_RESOLVE)
#undef CEF_API_RESOLVE
  g_functions = functions;
  return true;
}

}  // namespace

bool CEFLoader_Load(const char* path) {
  Debug_CheckPointer(path);
  if (g_loaded) return true;
  // RTLD_NOW resolves the library's own symbols at open; RTLD_LOCAL keeps them out of the global
  // namespace.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    Log_Debug("CEF library %s: %s", path, dlerror());
    return false;
  }
  if (!ResolveAll(library)) {
    dlclose(library);
    return false;
  }
  g_library = library;
  g_loaded = true;
  return true;
}

bool CEFLoader_LoadForSubprocess(const char* path) {
  if (g_loaded) return true;
  // RTLD_NOLOAD returns a handle only when the library is already mapped. Otherwise the code falls
  // back to a normal load from path, and a null path then gives false.
  void* library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) : nullptr;
  if (library != nullptr && ResolveAll(library)) {
    g_library = library;
    g_loaded = true;
    return true;
  }
  if (library != nullptr) dlclose(library);
  return path != nullptr && CEFLoader_Load(path);
}

bool CEFLoader_IsLoaded() { return g_loaded; }
void* CEFLoader_GetHandle() { return g_loaded ? g_library : nullptr; }

// dlclose is not called; until a later load, CEF() aborts.
bool CEFLoader_Unload() {
  g_loaded = false;
  g_library = nullptr;
  g_functions = CEFFunctions{};
  return true;
}

const CEFFunctions& CEF() {
  if (!g_loaded) Debug_Abort("CEF library not loaded");
  return g_functions;
}

void CEFString_Set(cef_string_t* out, const char* text) {
  std::string_view view = text != nullptr ? text : "";
  CEF().cef_string_utf8_to_utf16(view.data(), view.size(), out);
}

void CEFString_Clear(cef_string_t* text) { CEF().cef_string_utf16_clear(text); }

void CEFResponse_SetHeader(cef_response_t* response, const char* name, const char* value) {
  cef_string_t nameText{}, valueText{};
  CEFString_Set(&nameText, name);
  CEFString_Set(&valueText, value);
  response->set_header_by_name(response, &nameText, &valueText, 1);
  CEFString_Clear(&nameText);
  CEFString_Clear(&valueText);
}

std::string CEFString_ToUtf8(const cef_string_t* text) {
  if (text == nullptr || text->str == nullptr || text->length == 0) return std::string();
  // The first call, with a null buffer, measures the length. The second writes into length+1
  // bytes, and the resize drops the terminator.
  int length = CEF().cef_string_utf16_to_utf8_length(text->str, text->length, nullptr, 0);
  std::string out(static_cast<size_t>(length) + 1, '\0');
  CEF().cef_string_utf16_to_utf8_length(text->str, text->length, out.data(), out.size());
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string CEFString_TakeUserFree(cef_string_userfree_t text) {
  std::string out = CEFString_ToUtf8(text);
  // The engine's string is freed once it has been converted.
  if (text != nullptr) CEF().cef_string_userfree_utf16_free(text);
  return out;
}
