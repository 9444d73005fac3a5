// The script class TWL.Platform: operating-system services for page scripts. It has no object.
#pragma once

// Dispatches one script call; the user context is unused.
bool Platform_Invoke(void* userContext, void* request, void* reply);
