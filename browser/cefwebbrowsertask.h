// Work run on the browser engine's user-interface thread: the engine's side of the task facade.
// A task is an engine task object wrapped around a zeroed user area; callers hold only the area.
#pragma once

#include <cstdint>

#include "browser/webbrowsertask.h"

// The four-slot table (true); a null out aborts "Pointer is NULL".
bool CEFWebBrowserTask_GetInterface(const WebBrowserTaskInterface** out);

// A task with one reference and a zeroed user area of size bytes; *userArea is the area.
bool CEFWebBrowserTask_CreateWithSize(void** userArea, int32_t size, WebBrowserTaskExecuteFunction execute,
                                      WebBrowserTaskDestroyFunction destroy);
// Hands one reference (the one the caller added for it) to the engine's user-interface thread.
// When the engine runs the task, execute gets the area and destroy is forgotten; destroy runs at
// the last release only for a task that never ran.
bool CEFWebBrowserTask_Post(void* userArea);
bool CEFWebBrowserTask_AddRef(void* userArea);
bool CEFWebBrowserTask_Release(void** userArea);
