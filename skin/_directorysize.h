// The script class TWL.DirectorySize: a page measures the space the files under a directory take.
#pragma once

// Dispatches one script call on the measurer given as the user context.
bool DirectorySize_Invoke(void* handle, void* request, void* reply);
