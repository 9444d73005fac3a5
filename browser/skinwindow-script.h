// The skin window's entries in the skin floor's window table (SkinWindowScript_SetInterface): what
// the script class TWL.SkinWindow, its dialogs and the skin module's factory reach the window by.
#pragma once

#include "skin/skinwindowscript.h"

// The window module's table; slots of operations this window does not have yet are empty, and the
// script class answers those calls false with the missing slot in the log.
const SkinWindowScriptInterface* SkinWindow_GetScriptInterface();

bool SkinWindow_IsWindow(void* object);
// The window's dialog object (borrowed).
void* SkinWindow_GetDialog(void* window);
bool SkinWindow_GetFlag(void* window, SkinWindowFlag flag, bool* value);
bool SkinWindow_SetFlag(void* window, SkinWindowFlag flag, bool value);
