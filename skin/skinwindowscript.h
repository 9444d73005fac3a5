// The skin floor's way to the skin windows of the floor above: the operations the script class
// TWL.SkinWindow, its dialogs and the skin module's factory need, in one table the window module
// fills at start-up. An empty slot is never taken as success: the operation fails and the log
// says which slot is missing. Main thread only.
#pragma once

#include <cstdint>

#include "core/linux/nativeui.h"

// The window's Boolean flags, as the script class names them.
enum SkinWindowFlag : int32_t {
  kSkinWindowFlagCanClose = 0,
  kSkinWindowFlagCanHide = 1,
  kSkinWindowFlagCanMaximize = 2,
  kSkinWindowFlagCanMinimize = 3,
  kSkinWindowFlagCanMove = 4,
  kSkinWindowFlagCanRestore = 5,
  kSkinWindowFlagCanShow = 6,
  kSkinWindowFlagMinimizeToNotificationArea = 7,
  kSkinWindowFlagUseNotificationArea = 8,
  kSkinWindowFlagActivated = 9,
  kSkinWindowFlagLoaded = 10,
};

struct SkinWindowScriptInterface {
  // Whether the object (any handle, perhaps of another class) is a skin window. Every window
  // handed to this floor from outside is checked through it before use.
  bool (*IsWindow)(void* object);
  void* (*AddRef)(void* window);
  int32_t (*Release)(void** window);
  // The window's content view, or null before it has one.
  NativeWindowHandle (*GetNativeHandle)(void* window);
  // The window's SkinWindowDialog (borrowed).
  void* (*GetDialog)(void* window);

  bool (*GetFlag)(void* window, SkinWindowFlag flag, bool* value);
  bool (*SetFlag)(void* window, SkinWindowFlag flag, bool value);
  bool (*GetConfig)(void* window, const char* key, const char* defaultValue, char* buffer, int32_t size);
  bool (*GetPopupFrame)(void* window, char* buffer, int32_t size);
  bool (*IsPopup)(void* window);
  bool (*GetMinSize)(void* window, int32_t* width, int32_t* height);
  // Stores the minimum content size and sets it on the native window.
  bool (*SetMinSize)(void* window, int32_t width, int32_t height);
  // Sets the frame kind by name; the popup flag follows.
  bool (*SetFrameKind)(void* window, const char* name);

  // Script-driven move and resize with the pointer.
  bool (*BeginMove)(void* window);
  bool (*BeginSize)(void* window);
  bool (*Center)(void* window);
  bool (*Close)(void* window);
  // Script-requested frame changes.
  bool (*Show)(void* window);
  bool (*Hide)(void* window);
  bool (*Minimize)(void* window);
  bool (*Maximize)(void* window);
  bool (*Restore)(void* window);
  bool (*SetSize)(void* window, int32_t width, int32_t height);
  bool (*SetOrigin)(void* window, int32_t x, int32_t y);

  // Icons cut from the window's sprite sheet.
  bool (*HasSpriteSheet)(void* window);
  bool (*SetBigIcon)(void* window, int32_t x, int32_t y, int32_t width, int32_t height);
  bool (*SetTaskbarOverlay)(void* window, int32_t x, int32_t y, int32_t width, int32_t height);
  // The context (dock) menu: cleared and built from the list of entries; an item checked or not.
  bool (*SetContextMenu)(void* window, void* list);
  bool (*SetContextMenuSelect)(void* window, int32_t id, bool select);
  bool (*SetCursor)(void* window, const char* cursor);
  bool (*SaveImage)(void* window, const char* path);
};

// Copies the table; null empties every slot.
bool SkinWindowScript_SetInterface(const SkinWindowScriptInterface* table);
const SkinWindowScriptInterface* SkinWindowScript_GetInterface();

// True when the slot is filled; otherwise logs at ERROR "Skin window script table has no <name>
// installed".
bool SkinWindowScript_HasSlot(const void* slot, const char* name);
// The object when it is a skin window; null (logged at DEBUG with the id) for null, for an object
// of another class, or when the table cannot tell.
void* SkinWindowScript_CheckWindow(void* object);
// The skin window the instance id names, checked as above; null otherwise.
void* SkinWindowScript_WindowFromId(const char* id);

// The dialogs' answers become the page's callbacks. A dialog call registers its callback for the
// window's next response of that kind ("MessageBoxResponse", "BrowseForFileResponse" or
// "BrowseForFolderResponse"); responses are taken by the waiting callbacks in the order the calls
// were made, so each callback runs once, with the answer of its own dialog.
bool SkinWindowScript_AddPromptCallback(void* window, const char* response, const char* callbackId);
bool SkinWindow_Notification_PromptResponse(void* user, const char* type, const char* notification,
                                            const char* sender, void* info);
// The callbacks still waiting (all windows).
int32_t SkinWindowScript_GetPendingPromptCount();
// Drops every waiting callback without calling it (module removal).
bool SkinWindowScript_RemovePromptCallbacks();
