// The script class TWL.WorkflowManager: pages drive the one workflow manager.
#pragma once

// Dispatches one script call on the manager; the user context is unused.
bool WorkflowManager_Invoke(void* userContext, void* request, void* reply);
