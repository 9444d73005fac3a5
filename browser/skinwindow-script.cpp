// The skin window's table for the skin floor's script class: the window's own operations, by name.
#include "browser/skinwindow-script.h"

#include "browser/skinwindow.h"

namespace {

bool Script_IsPopup(void* window) { return SkinWindow_IsPopup(window); }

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
    .SetMinSize = nullptr,
    .SetFrameKind = nullptr,
    .BeginMove = nullptr,
    .BeginSize = nullptr,
    .Center = nullptr,
    .Close = SkinWindow_Close,
    .Show = nullptr,
    .Hide = nullptr,
    .Minimize = SkinWindow_Minimize,
    .Maximize = SkinWindow_Maximize,
    .Restore = SkinWindow_Restore,
    .SetSize = nullptr,
    .SetOrigin = nullptr,
    .HasSpriteSheet = nullptr,
    .SetBigIcon = nullptr,
    .SetTaskbarOverlay = nullptr,
    .SetContextMenu = nullptr,
    .SetContextMenuSelect = nullptr,
    .SetCursor = nullptr,
    .SaveImage = nullptr,
};

}  // namespace

const SkinWindowScriptInterface* SkinWindow_GetScriptInterface() { return &kSkinWindowScriptInterface; }

bool SkinWindow_IsWindow(void* object) {
  return object != nullptr && static_cast<const ClassHeader*>(object)->Tag == kSkinWindowTag;
}
