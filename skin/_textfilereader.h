// The script class TWL.TextFileReader: a page reads a file as a series of text chunks.
#pragma once

// Dispatches one script call on the reader given as the user context.
bool TextFileReader_Invoke(void* handle, void* request, void* reply);
