// The process's command line kept as one text, and the reader of fields and "--name=value"
// switches from it or from any other text in the same syntax.
#pragma once

#include <cstdint>

// The command line text is cut at this size (terminator included).
constexpr int32_t kCommandLineSize = 4096;
// A text holds at most this many fields.
constexpr int32_t kCommandLineMaxFields = 10000;

// The process's arguments, borrowed from the program's entry.
bool Arguments_Init(int32_t argc, char** argv);
bool Arguments_Get(int32_t* argc, char*** argv);
bool Arguments_Remove();

// The command line built from a text (the vector is owned and freed by CommandLine_Remove).
// A null text keeps the current text and builds the vector from it again.
bool CommandLine_Init(const char* text);
bool CommandLine_InitUtf16(const char16_t* text);
bool CommandLine_Remove();
// The address of the process's command line text (empty before initialisation).
bool CommandLine_Get(const char** out);
bool CommandLine_Append(const char* text);

// Building: arguments joined by blanks (those with a blank in double quotes), and back.
bool CommandLine_Build(int32_t argc, char* const* argv, char* buffer, int32_t size);
bool Arguments_Build(const char* text, int32_t* count, char*** vector);
bool Arguments_Free(int32_t* count, char*** vector);

// Reading. A null text means the process's command line.
bool CommandLine_GetFieldCount(const char* text, int32_t* count);
bool CommandLine_GetFieldBoundary(const char* text, int32_t index, int32_t* count, const char** start,
                                  const char** end);
bool CommandLine_GetFieldPtr(const char* text, int32_t index, const char** start);
bool CommandLine_GetField(const char* text, int32_t index, char* out, int32_t size);
bool CommandLine_GetFieldCleanAndCopy(const char* start, const char* end, char* out, int32_t size);
// The value of the first "--name=value" field (name without regard to case).
bool CommandLine_GetFieldByName(const char* text, const char* name, char* out, int32_t size);
bool CommandLine_GetFieldName(const char* field, char* out, int32_t size);
bool CommandLine_GetFieldValue(const char* field, char* out, int32_t size);
bool CommandLine_GetFieldValuePtr(const char* field, const char** value);
// Whether "--name" appears, alone or with a value (name without regard to case).
bool CommandLine_IsFieldSet(const char* text, const char* name);
