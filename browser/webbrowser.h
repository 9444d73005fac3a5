// The facade every skin window calls instead of a browser engine: free functions that forward to
// the one engine table the host installs at start-up, and never reach an engine view not embedded.
#pragma once

#include <cstdint>

// The modifier word of the input operations (this system's own bits).
enum WebBrowserModifiers : int32_t {
  kWebBrowserModifierLeftButton = 1,
  kWebBrowserModifierOtherButton = 2,
  kWebBrowserModifierRightButton = 4,
  kWebBrowserModifierShift = 8,
  kWebBrowserModifierOption = 16,
  kWebBrowserModifierControl = 32,
  kWebBrowserModifierCommand = 64,
  kWebBrowserModifierKeypad = 128,
  kWebBrowserModifierFunction = 256,
  kWebBrowserModifierCapsLock = 512,
};

// A new off-screen frame: premultiplied BGRA, 4 bytes per pixel, rows of width * 4 bytes.
typedef bool (*WebBrowserViewChangeCallback)(void* browser, void* user, const void* pixels, int32_t size,
                                             int32_t width, int32_t height);

// One engine's operations, in this slot order.
struct WebBrowserInterface {
  bool (*Embed)(void* browser, void* skinWindow, void* config);
  bool (*CheckEmbed)(void* browser);
  bool (*Unembed)(void* browser);
  bool (*Navigate)(void* browser, const char* url);
  bool (*NotifyMoveOrResizeStarted)(void* browser);
  bool (*Hide)(void* browser);
  bool (*Show)(void* browser);
  bool (*SetSize)(void* browser, int32_t width, int32_t height);
  bool (*SetDPI)(void* browser, int32_t first, int32_t second);
  bool (*WasHidden)(void* browser, bool hidden);
  bool (*Invalidate)(void* browser);
  bool (*SetMouseCursorChangeEnabled)(void* browser, bool enabled);
  bool (*IsMouseCursorChangeEnabled)(void* browser, bool* enabled);
  bool (*SetCursor)(void* browser, const char* cursor);
  bool (*SimulateFocus)(void* browser, bool focused);
  bool (*SimulateCaptureLost)(void* browser);
  bool (*SimulateKeyDown)(void* browser, int32_t virtualKey, int32_t character, bool extended, int32_t modifiers);
  bool (*SimulateKeyUp)(void* browser, int32_t virtualKey, int32_t character, bool extended, int32_t modifiers);
  bool (*SimulateCharacter)(void* browser, int32_t virtualKey, int32_t character, bool extended,
                            int32_t modifiers);
  bool (*SimulateMouseMove)(void* browser, int32_t x, int32_t y, int32_t modifiers, bool leave);
  bool (*SimulateMouseDown)(void* browser, int32_t x, int32_t y, int32_t modifiers);
  bool (*SimulateMouseUp)(void* browser, int32_t x, int32_t y, int32_t modifiers);
  bool (*SimulateMouseWheel)(void* browser, int32_t x, int32_t y, int32_t delta);
  bool (*SimulateUndo)(void* browser);
  bool (*SimulateRedo)(void* browser);
  bool (*SimulateCut)(void* browser);
  bool (*SimulateCopy)(void* browser);
  bool (*SimulatePaste)(void* browser);
  bool (*SimulateSelectAll)(void* browser);
  bool (*ExecuteScript)(void* browser, const char* first, const char* second);
  bool (*SetViewChangeCallback)(void* browser, void* user, WebBrowserViewChangeCallback callback);
  bool (*Create)(void** browser);
  bool (*Release)(void** browser);
  bool (*RunMessagePump)();
  bool (*QuitMessagePump)();
  bool (*Init)(const char* argument);
  bool (*Remove)();
};

// Installs the table (null aborts "Pointer is NULL") and starts the engine; false stops start-up.
bool WebBrowser_Init(const WebBrowserInterface* table, const char* argument);
// Ends the engine and forgets the table; true also when none is installed.
bool WebBrowser_Remove();

bool WebBrowser_Create(void** browser);
bool WebBrowser_Release(void** browser);
bool WebBrowser_SetViewChangeCallback(void* browser, void* user, WebBrowserViewChangeCallback callback);
bool WebBrowser_CheckEmbed(void* browser);
bool WebBrowser_RunMessagePump();
// True without a table: nothing runs that could be asked to end.
bool WebBrowser_QuitMessagePump();

// Embedding an embedded view, or tearing down a torn-down one, succeeds without reaching the engine.
bool WebBrowser_Embed(void* browser, void* skinWindow, void* config);
bool WebBrowser_Unembed(void* browser);

// These answer false, without reaching the engine, while the view is not embedded.
bool WebBrowser_Navigate(void* browser, const char* url);
bool WebBrowser_NotifyMoveOrResizeStarted(void* browser);
bool WebBrowser_Hide(void* browser);
bool WebBrowser_Show(void* browser);
bool WebBrowser_SetSize(void* browser, int32_t width, int32_t height);
bool WebBrowser_SetDPI(void* browser, int32_t first, int32_t second);
bool WebBrowser_WasHidden(void* browser, bool hidden);
bool WebBrowser_Invalidate(void* browser);
bool WebBrowser_SetMouseCursorChangeEnabled(void* browser, bool enabled);
bool WebBrowser_IsMouseCursorChangeEnabled(void* browser, bool* enabled);
bool WebBrowser_SetCursor(void* browser, const char* cursor);
bool WebBrowser_SimulateFocus(void* browser, bool focused);
bool WebBrowser_SimulateCaptureLost(void* browser);
bool WebBrowser_SimulateKeyDown(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                int32_t modifiers);
bool WebBrowser_SimulateKeyUp(void* browser, int32_t virtualKey, int32_t character, bool extended,
                              int32_t modifiers);
bool WebBrowser_SimulateCharacter(void* browser, int32_t virtualKey, int32_t character, bool extended,
                                  int32_t modifiers);
bool WebBrowser_SimulateMouseMove(void* browser, int32_t x, int32_t y, int32_t modifiers, bool leave);
bool WebBrowser_SimulateMouseDown(void* browser, int32_t x, int32_t y, int32_t modifiers);
bool WebBrowser_SimulateMouseUp(void* browser, int32_t x, int32_t y, int32_t modifiers);
bool WebBrowser_SimulateMouseWheel(void* browser, int32_t x, int32_t y, int32_t delta);
bool WebBrowser_SimulateUndo(void* browser);
bool WebBrowser_SimulateRedo(void* browser);
bool WebBrowser_SimulateCut(void* browser);
bool WebBrowser_SimulateCopy(void* browser);
bool WebBrowser_SimulatePaste(void* browser);
bool WebBrowser_SimulateSelectAll(void* browser);
bool WebBrowser_ExecuteScript(void* browser, const char* first, const char* second);
