// The script class TWL.FileSystem: paths, files and directories through the core's path module
// (paths resolved and normalised there, as for every native caller). It has no object.
#pragma once

// Dispatches one script call; the user context is unused.
bool Path_Invoke(void* userContext, void* request, void* reply);
