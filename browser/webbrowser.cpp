// The browser facade: one installed engine table, and a gate that keeps every view operation away
// from an engine whose view does not exist (not yet embedded, or already torn down).
#include "browser/webbrowser.h"

#include "core/core.h"

namespace {

// The engine table every forwarder uses; it is null before WebBrowser_Init and again after
// WebBrowser_Remove.
const WebBrowserInterface* g_interface = nullptr;
// Read once in WebBrowser_Init from the "WebBrowser" log level at 1, so a later change of level is
// not seen until the next Init.
bool g_verbose = false;

// Checks the table with Debug_CheckPointer, so every forwarder that goes through here aborts when
// called before Init or after Remove. Remove and QuitMessagePump test for null themselves instead.
const WebBrowserInterface* Installed() {
  Debug_CheckPointer(g_interface);
  return g_interface;
}

// The gate of the view operations: the slot runs only while the view exists.
const WebBrowserInterface* EmbeddedTable(void* browser) {
  // Asks the engine on every call rather than keeping a flag, so the facade holds no view state of
  // its own and cannot drift from the engine after an Embed or Unembed.
  const WebBrowserInterface* table = Installed();
  return table->CheckEmbed(browser) ? table : nullptr;
}

// The unlogged form of the gate takes a pointer to a table slot and the extra arguments by value.
// It answers false while the view is not embedded and otherwise returns the engine's own answer,
// so a caller cannot tell a refusal from an engine failure.
template <typename Slot, typename... Args>
bool ForwardEmbedded(Slot WebBrowserInterface::*slot, void* browser, Args... args) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  return (table->*slot)(browser, args...);
}

// The do-while wrapper makes the macro one statement. Because the arguments sit inside the if,
// nothing is formatted or evaluated when verbose logging is off.
#define WebBrowser_LogVerbose(...) \
  do {                             \
    if (g_verbose) Log_Debug(__VA_ARGS__); \
  } while (0)

}  // namespace

// The table is stored before the engine's Init runs, so it stays installed even when Init answers
// false, and WebBrowser_Remove still calls the engine's Remove.
bool WebBrowser_Init(const WebBrowserInterface* table, const char* argument) {
  Debug_CheckPointer(table);
  g_interface = table;
  g_verbose = Log_IsVerboseLevel("WebBrowser", 1);
  return table->Init(argument);
}

// The engine's Remove result is ignored and the table is cleared afterwards, so a second call
// finds null and returns at once.
bool WebBrowser_Remove() {
  if (g_interface == nullptr) return true;
  g_interface->Remove();
  g_interface = nullptr;
  return true;
}

// Create, Release, SetViewChangeCallback, CheckEmbed and RunMessagePump skip the gate, since they
// are used around the view's life rather than on an embedded view; each still aborts without a
// table.
bool WebBrowser_Create(void** browser) { return Installed()->Create(browser); }
bool WebBrowser_Release(void** browser) { return Installed()->Release(browser); }
bool WebBrowser_SetViewChangeCallback(void* browser, void* user, WebBrowserViewChangeCallback callback) {
  return Installed()->SetViewChangeCallback(browser, user, callback);
}
bool WebBrowser_CheckEmbed(void* browser) { return Installed()->CheckEmbed(browser); }
bool WebBrowser_RunMessagePump() { return Installed()->RunMessagePump(); }
bool WebBrowser_QuitMessagePump() {
  if (g_interface == nullptr) return true;
  return g_interface->QuitMessagePump();
}

// The gate is reversed here: the engine's Embed is reached, and the line logged, only when
// CheckEmbed says no view exists yet.
bool WebBrowser_Embed(void* browser, void* skinWindow, void* config) {
  const WebBrowserInterface* table = Installed();
  if (table->CheckEmbed(browser)) return true;
  WebBrowser_LogVerbose("WebBrowser - Embed");
  return table->Embed(browser, skinWindow, config);
}

// Reaches the engine's Unembed only while CheckEmbed reports a view, so the log line marks only
// real tear-downs.
bool WebBrowser_Unembed(void* browser) {
  const WebBrowserInterface* table = Installed();
  if (!table->CheckEmbed(browser)) return true;
  WebBrowser_LogVerbose("WebBrowser - Unembed");
  return table->Unembed(browser);
}

// Unlike scripts, the URL is written to the verbose log.
bool WebBrowser_Navigate(void* browser, const char* url) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - Navigate - %s", url);
  return table->Navigate(browser, url);
}
// Goes through ForwardEmbedded, so this one leaves no log line.
bool WebBrowser_NotifyMoveOrResizeStarted(void* browser) {
  return ForwardEmbedded(&WebBrowserInterface::NotifyMoveOrResizeStarted, browser);
}
bool WebBrowser_Hide(void* browser) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - Hide");
  return table->Hide(browser);
}
bool WebBrowser_Show(void* browser) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - Show");
  return table->Show(browser);
}
// Width and height pass to the engine unchecked, so zero or negative sizes are left to the engine.
bool WebBrowser_SetSize(void* browser, int32_t width, int32_t height) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SetSize - Width %d Height %d", width, height);
  return table->SetSize(browser, width, height);
}
bool WebBrowser_SetDPI(void* browser, int32_t first, int32_t second) {
  return ForwardEmbedded(&WebBrowserInterface::SetDPI, browser, first, second);
}
bool WebBrowser_WasHidden(void* browser, bool hidden) {
  return ForwardEmbedded(&WebBrowserInterface::WasHidden, browser, hidden);
}
bool WebBrowser_Invalidate(void* browser) { return ForwardEmbedded(&WebBrowserInterface::Invalidate, browser); }
bool WebBrowser_SetMouseCursorChangeEnabled(void* browser, bool enabled) {
  return ForwardEmbedded(&WebBrowserInterface::SetMouseCursorChangeEnabled, browser, enabled);
}
// When the view is not embedded, the answer is false and *enabled is never written, so a caller
// should set it before the call.
bool WebBrowser_IsMouseCursorChangeEnabled(void* browser, bool* enabled) {
  return ForwardEmbedded(&WebBrowserInterface::IsMouseCursorChangeEnabled, browser, enabled);
}
bool WebBrowser_SetCursor(void* browser, const char* cursor) {
  return ForwardEmbedded(&WebBrowserInterface::SetCursor, browser, cursor);
}
bool WebBrowser_SimulateFocus(void* browser, bool focused) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateFocus %d", focused ? 1 : 0);
  return table->SimulateFocus(browser, focused);
}
bool WebBrowser_SimulateCaptureLost(void* browser) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateCaptureLost");
  return table->SimulateCaptureLost(browser);
}
// modifiers is a word of WebBrowserModifiers bits passed through as given; Shift with Control, for
// example, is 8 | 32 = 40.
bool WebBrowser_SimulateKeyDown(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                int32_t modifiers) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateKeyDown - VirtualKey %d Char %d Extended %d Modifiers", virtualKey,
                        character, extended ? 1 : 0);
  return table->SimulateKeyDown(browser, virtualKey, character, extended, modifiers);
}
bool WebBrowser_SimulateKeyUp(void* browser, int32_t virtualKey, int32_t character, bool extended,
                              int32_t modifiers) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateKeyUp - VirtualKey %d Char %d Extended %d Modifiers", virtualKey,
                        character, extended ? 1 : 0);
  return table->SimulateKeyUp(browser, virtualKey, character, extended, modifiers);
}
bool WebBrowser_SimulateCharacter(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                  int32_t modifiers) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateCharacter - VirtualKey %d Char %d Extended %d Modifiers\n",
                        virtualKey, character, extended ? 1 : 0);
  return table->SimulateCharacter(browser, virtualKey, character, extended,
                         modifiers);
}
// leave is passed on with the position, and logged as 1 or 0 next to the coordinates and
// modifiers.
bool WebBrowser_SimulateMouseMove(void* browser, int32_t x, int32_t y, int32_t modifiers, bool leave) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateMouseMove - X %d Y %d Modifiers %d Leave %d", x, y, modifiers,
                        leave ? 1 : 0);
  return table->SimulateMouseMove(browser, x, y, modifiers, leave);
}
bool WebBrowser_SimulateMouseDown(void* browser, int32_t x, int32_t y, int32_t modifiers) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateMouseDown - X %d Y %d Modifiers %d", x, y, modifiers);
  return table->SimulateMouseDown(browser, x, y, modifiers);
}
bool WebBrowser_SimulateMouseUp(void* browser, int32_t x, int32_t y, int32_t modifiers) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateMouseUp - X %d Y %d Modifiers %d", x, y, modifiers);
  return table->SimulateMouseUp(browser, x, y, modifiers);
}
// delta is forwarded as given, sign included, without scaling.
bool WebBrowser_SimulateMouseWheel(void* browser, int32_t x, int32_t y, int32_t delta) {
  const WebBrowserInterface* table = EmbeddedTable(browser);
  if (table == nullptr) return false;
  WebBrowser_LogVerbose("WebBrowser - SimulateMouseWheel - X %d Y %d Delta %d", x, y, delta);
  return table->SimulateMouseWheel(browser, x, y, delta);
}

// Builds each editing command as a gated, logged forward of the table slot of the same name. #Name
// makes the log read, for example, "WebBrowser - SimulateCopy", so each use must name an existing
// slot.
#define WEBBROWSER_EDITING_COMMAND(Name)                       \
  bool WebBrowser_##Name(void* browser) {                      \
    const WebBrowserInterface* table = EmbeddedTable(browser); \
    if (table == nullptr) return false;                       \
    WebBrowser_LogVerbose("WebBrowser - " #Name);              \
    return table->Name(browser); \
  }
WEBBROWSER_EDITING_COMMAND(SimulateUndo)
WEBBROWSER_EDITING_COMMAND(SimulateRedo)
WEBBROWSER_EDITING_COMMAND(SimulateCut)
WEBBROWSER_EDITING_COMMAND(SimulateCopy)
WEBBROWSER_EDITING_COMMAND(SimulatePaste)
WEBBROWSER_EDITING_COMMAND(SimulateSelectAll)

// Scripts run often and carry page data: never logged.
bool WebBrowser_ExecuteScript(void* browser, const char* first, const char* second) {
  // first and second go to the engine unchanged; the facade neither reads nor checks them.
  return ForwardEmbedded(&WebBrowserInterface::ExecuteScript, browser, first, second);
}
