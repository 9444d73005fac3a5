// The script class TWL.SkinFileExtract: a page extracts a skin entry into a file or into memory
// and reads the bytes back as Base64.
#pragma once

// Dispatches one script call on the extractor given as the user context.
bool SkinFileExtract_Invoke(void* handle, void* request, void* reply);
