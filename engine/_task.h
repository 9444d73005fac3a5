// The script class TWL.Task: a page drives one existing task, bound by its instance id.
#pragma once

// Dispatches one script call on the bound task.
bool Task_Invoke(void* task, void* request, void* reply);
// The interop release of an instance: drops the reference its binding holds.
bool Task_ReleaseInstance(void** task);
