// Work that must run on the browser engine's user-interface thread: a task object posted through
// the table the engine installs once for the process.
#pragma once

#include <cstdint>

typedef void (*WebBrowserTaskExecuteFunction)(void* task, void* userArea);
typedef void (*WebBrowserTaskDestroyFunction)(void* task, void* userArea);

struct WebBrowserTaskInterface {
  // A task with one reference and a zeroed user area of userSize bytes.
  bool (*CreateWithSize)(void** task, int32_t userSize, WebBrowserTaskExecuteFunction execute,
                         WebBrowserTaskDestroyFunction destroy);
  bool (*Post)(void* task);
  bool (*AddRef)(void* task);
  // Drops a reference (the destroy function runs at the last) and clears *task.
  bool (*Release)(void** task);
};

// Once per process; a second call aborts "Assertion failed (!g_impl) WebBrowserTask already set up".
bool WebBrowserTask_SetInterface(const WebBrowserTaskInterface* table);
// Each aborts "Pointer is NULL" without an installed table or with a null task.
bool WebBrowserTask_Create(void** task, int32_t userSize, WebBrowserTaskExecuteFunction execute,
                           WebBrowserTaskDestroyFunction destroy);
bool WebBrowserTask_Post(void* task);
bool WebBrowserTask_AddRef(void* task);
bool WebBrowserTask_Release(void** task);
