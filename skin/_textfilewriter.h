// The script class TWL.TextFileWriter: a page writes text into a file.
#pragma once

// Dispatches one script call on the writer given as the user context.
bool TextFileWriter_Invoke(void* handle, void* request, void* reply);
