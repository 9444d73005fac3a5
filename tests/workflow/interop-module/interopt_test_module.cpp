// A loadable interop library for the interop library task tests. Built twice, with the marker "A"
// and "B", so a test tells which file was loaded. It stands alone (no core of its own) and reports
// its load, its unload and every option it is handed through the host's "Debug_Print", which the
// test reads in the host's log.
#include <cstdint>
#include <cstring>
#include <string>

#ifndef INTEROPT_TEST_MARKER
#define INTEROPT_TEST_MARKER "?"
#endif

namespace {

typedef void (*PrintFunction)(const char* text, int32_t length);

PrintFunction g_print = nullptr;

void Print(const std::string& text) {
  std::string line = "InteroptModule " INTEROPT_TEST_MARKER " " + text + "\n";
  if (g_print != nullptr) g_print(line.c_str(), static_cast<int32_t>(line.size()));
}

}  // namespace

extern "C" {

bool Interop_CreateInstance(const char*, char*, int32_t, void*, void*, void*, void*, void*, void**) { return false; }

bool Interop_SetOverride(const char* name, void* function) {
  if (strcmp(name, "Debug_Print") == 0) g_print = reinterpret_cast<PrintFunction>(function);
  return true;
}

// Only the options named after a library ("<library>.<key>") are reported: the application's own
// configuration is handed to every library as well.
bool Interop_SetOption(const char* name, const char* value) {
  if (strncmp(name, "myLib.", 6) == 0 || strncmp(name, "other.", 6) == 0)
    Print(std::string("option ") + name + "=" + value);
  return true;
}

bool Interop_Load() {
  Print("load");
  return true;
}

bool Interop_Unload() {
  Print("unload");
  return true;
}

}  // extern "C"
