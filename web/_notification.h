// The script class TWL.NotificationCenter: page scripts observe and fire notifications; script
// observers are named by the ids of their callback records and reach the pages through interop.
#pragma once

// Dispatches one script call; the user context (the page's execute callback) is not read.
bool NotificationCenter_Invoke(void* executeCallback, void* request, void* reply);
