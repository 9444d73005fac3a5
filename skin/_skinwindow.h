// The script class TWL.SkinWindow: a page drives the skin window it runs in.
#pragma once

// Dispatches one script call on the window given as the user context. An object that is not a
// skin window fails the call (false), as does a method outside the class or a missing argument.
bool SkinWindow_Invoke(void* window, void* request, void* reply);
