// A loadable interop module for the interop tests. It stands alone (no core of its own): it keeps
// the host's "Debug_Print" and reports its load, its unload and its objects' releases through it,
// so a test sees them in the host's log even after the library is gone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

typedef void (*PrintFunction)(const char* text, int32_t length);
typedef bool (*InvokeFunction)(void* userContext, void* request, void* reply);
typedef bool (*ReleaseFunction)(void** userContext);
typedef bool (*ProcessFunction)(void* userContext);

PrintFunction g_print = nullptr;
int32_t g_overrideCount = 0;

void Print(const char* text) {
  if (g_print != nullptr) g_print(text, static_cast<int32_t>(strlen(text)));
}

struct TestObject {
  int32_t invokes;
};

bool TestObjectInvoke(void* userContext, void*, void*) {
  static_cast<TestObject*>(userContext)->invokes++;
  return true;
}

bool TestObjectRelease(void** userContext) {
  free(*userContext);
  *userContext = nullptr;
  Print("TestInteropModule release\n");
  return true;
}

}  // namespace

extern "C" {

bool Interop_CreateInstance(const char* className, char*, int32_t, void*, void*, InvokeFunction* invoke,
                            ReleaseFunction* release, ProcessFunction* process, void** userContext) {
  if (strcmp(className, "TestLibraryObject") != 0) return false;
  *invoke = TestObjectInvoke;
  *release = TestObjectRelease;
  *process = nullptr;
  *userContext = calloc(1, sizeof(TestObject));
  return true;
}

bool Interop_SetOverride(const char* name, void* function) {
  g_overrideCount++;
  if (strcmp(name, "Debug_Print") == 0) g_print = reinterpret_cast<PrintFunction>(function);
  return true;
}

bool Interop_SetOption(const char*, const char*) { return true; }

bool Interop_Load() {
  Print("TestInteropModule load\n");
  return true;
}

#ifndef TEST_INTEROP_WITHOUT_UNLOAD
bool Interop_Unload() {
  Print("TestInteropModule unload\n");
  return true;
}
#endif

// How many host overrides this copy of the library received.
int32_t TestInteropModule_OverrideCount() { return g_overrideCount; }

}  // extern "C"
