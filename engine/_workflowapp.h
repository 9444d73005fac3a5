// The script class TWL.WorkflowApp (also TWL.App): pages reach the workflow application singleton.
#pragma once

// Dispatches one script call on the application; the user context is unused.
bool WorkflowApp_Invoke(void* userContext, void* request, void* reply);
