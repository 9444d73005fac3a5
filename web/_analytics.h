// The script class TWL.Analytics: events and the global analytics items for skin pages.
#pragma once

// Dispatches one script call on the process-wide analytics client; the user context is unused.
bool Analytics_Invoke(void* userContext, void* request, void* reply);
