// File-name extensions to MIME types, and which content types are text: labels for what the local
// web server and the skin's resource handlers serve, and whether a body can be logged as text.
#pragma once

#include <cstdint>

struct MIMETypeRow {
  const char* extension;  // lower case, unique, at most 7 characters
  const char* type;
  const char* subtype;
};

constexpr int32_t kMIMETypeCount = 193;
extern const MIMETypeRow kMIMETypeList[kMIMETypeCount];

// Builds the extension index; a second call without MIME_Remove aborts.
bool MIME_Init();
bool MIME_Remove();
// The type and subtype of the name's extension (ignoring case); they point into kMIMETypeList.
// Both are "application"/"octet-stream" when the result is false. The index must exist.
bool MIME_Find(const char* fileName, const char** type, const char** subtype);
// "text/..." and the application subtypes x-www-form-urlencoded, json, x-latex and xml.
bool MIME_ContainsText(const char* contentType);
