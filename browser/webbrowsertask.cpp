// The task facade: the engine's user-interface thread reached through one table, set once.
#include "browser/webbrowsertask.h"

#include "core/core.h"

namespace {
// Set once by WebBrowserTask_SetInterface and never cleared in this file, so the table serves the
// rest of the process.
const WebBrowserTaskInterface* g_impl = nullptr;

const WebBrowserTaskInterface* Installed() {
  Debug_CheckPointer(g_impl);
  return g_impl;
}
}  // namespace

// The assert comes first, so a second call aborts even when it passes the same table.
bool WebBrowserTask_SetInterface(const WebBrowserTaskInterface* table) {
  Debug_Assert(!g_impl, "WebBrowserTask already set up");
  Debug_CheckPointer(table);
  g_impl = table;
  return true;
}

bool WebBrowserTask_Create(void** task, int32_t userSize, WebBrowserTaskExecuteFunction execute,
                           WebBrowserTaskDestroyFunction destroy) {
  Debug_CheckPointer(task);
  *task = nullptr;
  // *task is cleared before the engine is asked, so a create that fails without writing it still
  // leaves the caller a null handle.
  return Installed()->CreateWithSize(task, userSize, execute, destroy);
}

bool WebBrowserTask_Post(void* task) {
  const WebBrowserTaskInterface* table = Installed();
  Debug_CheckPointer(task);
  return table->Post(task);
}

bool WebBrowserTask_AddRef(void* task) {
  const WebBrowserTaskInterface* table = Installed();
  Debug_CheckPointer(task);
  return table->AddRef(task);
}

// Both the handle pointer and the handle it holds are checked, so releasing a handle the engine
// has already cleared aborts.
bool WebBrowserTask_Release(void** task) {
  const WebBrowserTaskInterface* table = Installed();
  Debug_CheckPointer(task);
  Debug_CheckPointer(*task);
  return table->Release(task);
}
