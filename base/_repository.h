// The script class TWL.Repository: a page pauses and resumes a repository that a repository task
// created, bound by the repository's instance id.
#pragma once

// Dispatches one script call on the bound repository (main thread): "setActive" with the Boolean
// "active" sets or clears the repository's active action and answers true; without a readable
// "active" it answers false and changes nothing. Any other method: false, the reply untouched.
bool Repository_Invoke(void* repo, void* request, void* reply);
// The interop release of an instance: drops the reference its binding holds.
bool Repository_ReleaseInstance(void** repo);
