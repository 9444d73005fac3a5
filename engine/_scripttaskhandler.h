// The script class TWL.ScriptTaskHandler: pages register and unregister their own task types.
#pragma once

// Dispatches one script call; there is no object.
bool ScriptTaskHandler_Invoke(void* userContext, void* request, void* reply);
