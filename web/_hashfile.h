// The script class TWL.HashFile: one file hasher per script instance, advanced in the background
// by the interop pump; its start and end reach the page as HashFile.Start and HashFile.Complete.
#pragma once

// Dispatches one script call on the instance's file hasher.
bool HashFile_Invoke(void* hashfile, void* request, void* reply);
// The interop release of an instance.
bool HashFile_ReleaseInstance(void** hashfile);
