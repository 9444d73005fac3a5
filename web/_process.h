// The script class TWL.Process: one child process per script instance, driven through the core's
// process object (no shell, the configured checks before every launch).
#pragma once

// Dispatches one script call on the instance's process object.
bool Process_Invoke(void* process, void* request, void* reply);
// The interop release of an instance: lets go of the process object (its child is not ended).
bool Process_ReleaseInstance(void** process);
