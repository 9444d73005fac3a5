// The script class TWL.HttpRequest: the dispatcher of a page's calls on one HttpRequest object.
#pragma once

// Dispatches one script call on the object (the instance's user context).
bool HttpRequest_Invoke(void* object, void* request, void* reply);
