// The skin window's table for the skin floor's script class: the window's own operations, by name.
#include "browser/skinwindow-script.h"

#include "browser/skinwindow.h"

namespace {

// Forwards to SkinWindow_IsPopup, which reports the popup field that SkinWindow_ReadFrameKind set
// when the configuration was loaded.
bool Script_IsPopup(void* window) { return SkinWindow_IsPopup(window); }

// Built at compile time with one slot per operation, each pointing straight at the window module's
// function. SetContextMenu takes the dictionary-list form (SkinWindow_SetContextMenuList), not the
// JSON text form.
constexpr SkinWindowScriptInterface kSkinWindowScriptInterface = {
    .IsWindow = SkinWindow_IsWindow,
    .AddRef = SkinWindow_AddRef,
    .Release = SkinWindow_Release,
    .GetNativeHandle = SkinWindow_GetNativeHandle,
    .GetDialog = SkinWindow_GetDialog,
    .GetFlag = SkinWindow_GetFlag,
    .SetFlag = SkinWindow_SetFlag,
    .GetConfig = SkinWindow_GetConfig,
    .GetPopupFrame = SkinWindow_GetPopupFrame,
    .IsPopup = Script_IsPopup,
    .GetMinSize = SkinWindow_GetMinSize,
    .SetMinSize = SkinWindow_SetMinSize,
    .SetFrameKind = SkinWindow_SetFrameKind,
    .BeginMove = SkinWindow_BeginMove,
    .BeginSize = SkinWindow_BeginSize,
    .Center = SkinWindow_Center,
    .Close = SkinWindow_Close,
    .Show = SkinWindow_Show,
    .Hide = SkinWindow_Hide,
    .Minimize = SkinWindow_Minimize,
    .Maximize = SkinWindow_Maximize,
    .Restore = SkinWindow_Restore,
    .SetSize = SkinWindow_SetSize,
    .SetOrigin = SkinWindow_SetOrigin,
    .HasSpriteSheet = SkinWindow_HasSpriteSheet,
    .SetBigIcon = SkinWindow_SetBigIcon,
    .SetTaskbarOverlay = SkinWindow_SetTaskbarOverlay,
    .SetContextMenu = SkinWindow_SetContextMenuList,
    .SetContextMenuSelect = SkinWindow_SetContextMenuSelect,
    .SetCursor = SkinWindow_SetCursor,
    .SaveImage = SkinWindow_SaveImage,
};

}  // namespace

// Every caller gets the address of the same constant table, so the pointer stays valid for the
// program's life.
const SkinWindowScriptInterface* SkinWindow_GetScriptInterface() { return &kSkinWindowScriptInterface; }

// Checks only the class tag in the object's header, so the object must start with a ClassHeader.
// Null answers false without being read.
bool SkinWindow_IsWindow(void* object) {
  return object != nullptr && static_cast<const ClassHeader*>(object)->Tag == kSkinWindowTag;
}
