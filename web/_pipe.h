// The script class TWL.Pipe: one pipe per script instance; names stay inside the pipe folder.
#pragma once

// Dispatches one script call on the instance's pipe.
bool Pipe_Invoke(void* pipe, void* request, void* reply);
// The interop release of an instance.
bool Pipe_ReleaseInstance(void** pipe);
