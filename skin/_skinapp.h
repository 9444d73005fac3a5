// The script class TWL.SkinApp: pages reach the skin application (its windows, language, content
// and data store).
#pragma once

// Dispatches one script call to the skin application singleton. False for a method outside the
// class, or a required argument missing or of the wrong type.
bool SkinApp_Invoke(void* request, void* reply);
