// The script class TWL.WebGet: redirect rules and macros and host authorisation for skin pages.
#pragma once

// Dispatches one script call on the process-wide web policy; the user context is unused.
bool WebGet_Invoke(void* userContext, void* request, void* reply);
