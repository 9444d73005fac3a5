// The frame every document reader and writer (JSON, INI, YAML, XML, property lists) is built on:
// a borrowed Dictionary, the value callback with its '\'-joined paths, the last error, and the
// load/save entry points that only differ in the module's own LoadStream and SaveStream.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/str.h"
#include "core/stream.h"

// Called for every value a reader meets, in document order, container openings included.
// path: keys of the enclosing levels joined with '\' (array members by their decimal index,
// the top-level value has the empty path); kind: the reader's own kind of value; text: the
// value as read, NUL-terminated, length 0 for containers. Returning false stops the load; the
// callback must then have set a non-zero *errorCode, which becomes the load's error.
typedef bool (*DocumentValueCallback)(void* reader, void* user, const char* path, int32_t kind, const char* text,
                                      int32_t textLength, int64_t streamPosition, int32_t nodePosition,
                                      int32_t nodeSize, int32_t* errorCode);

constexpr char kDocumentPathSeparator = '\\';
// Longest value-callback path a reader builds; longer paths are cut.
constexpr int32_t kDocumentMaxPath = 4095;
// Block size of the buffered stream under file loads and saves.
constexpr int32_t kDocumentFileBufferSize = 4096;

// Embedded in each document object after its ClassHeader and ClassPrint.
struct DocumentFrame {
  void* dictionary;             // borrowed: never referenced or released by the object
  CallbackBase valueCallback;   // DocumentValueCallback with its user pointer
  int32_t lastError;            // the module's own error code, 0 when none
};

// What a module plugs into the shared entry points.
struct DocumentOperations {
  bool (*LoadStream)(void* handle, Stream* stream);
  bool (*SaveStream)(void* handle, Stream* stream);
  bool (*Log)(void* handle, const char* format, ...);
};

bool Document_SetDictionaryHandle(DocumentFrame* frame, void* dictionary);
// False when no Dictionary is attached.
bool Document_GetDictionaryHandle(DocumentFrame* frame, void** dictionary);
// A null function clears the callback.
bool Document_SetValueCallback(DocumentFrame* frame, void* user, DocumentValueCallback function);
bool Document_HasValueCallback(DocumentFrame* frame);
// Calls the value callback if one is set. A refusal stores the callback's code as the frame's last
// error and returns false (a refusal without a code aborts).
bool Document_RaiseValue(DocumentFrame* frame, void* reader, const char* path, int32_t kind, const char* text,
                         int32_t textLength, int64_t streamPosition, int32_t nodePosition, int32_t nodeSize);
// The component of a value-callback path after depth separators, up to the next separator.
bool Document_GetKeyByDepth(const char* path, int32_t depth, char* buffer, int32_t capacity);
// How deep containers nest inside the dictionary (an item holding a List or Dictionary counts one
// more than its child), counted only to limit + 1: a writer refuses a tree its reader would refuse.
int32_t Document_GetNestingDepth(void* dictionary, int32_t limit);
// Whether a writer may write the tree: wrapping (the containers the writer adds around it) plus
// its nesting stays within limit, the most its reader takes. A tree that does not fit is logged on
// the document object and not written at all, since its document could never be loaded again.
bool Document_FitsReader(void* handle, const DocumentOperations& operations, void* dictionary, int32_t wrapping,
                         int32_t limit);

// The shared load and save entry points; handle is the module's object.
bool Document_LoadFile(void* handle, const DocumentOperations& operations, const char* path);
bool Document_LoadStreamBuffered(void* handle, const DocumentOperations& operations, Stream* stream);
bool Document_LoadBuffer(void* handle, const DocumentOperations& operations, const void* bytes, int32_t length);
// Formats the text, loads it with its terminating NUL; true also when the load failed without
// setting an error code in the frame.
bool Document_LoadStringV(void* handle, const DocumentOperations& operations, DocumentFrame* frame,
                          const char* format, va_list arguments);
bool Document_SaveFile(void* handle, const DocumentOperations& operations, const char* path);
// No terminating NUL; *length receives the bytes written.
bool Document_SaveBuffer(void* handle, const DocumentOperations& operations, void* buffer, int32_t capacity,
                         int32_t* length);
bool Document_SaveBufferEstimate(void* handle, const DocumentOperations& operations, int32_t* length);

// The frame's operations under a module prefix. Header: DOCUMENT_DECLARE_FRAME(JSON)
// Source: DOCUMENT_DEFINE_FRAME(JSON, JSON_Self, frame, kJSONDocumentOperations)
// A module that offers only some of them defines the matching DOCUMENT_DEFINE_* parts instead.
#define DOCUMENT_DECLARE_FRAME(Prefix)                                                                     \
  bool Prefix##_SetDictionaryHandle(void* handle, void* dictionary);                                        \
  bool Prefix##_GetDictionaryHandle(void* handle, void** dictionary);                                       \
  bool Prefix##_SetValueCallback(void* handle, void* user, DocumentValueCallback function);                 \
  bool Prefix##_GetLastError(void* handle, int32_t* code);                                                  \
  bool Prefix##_SetLastError(void* handle, int32_t code);                                                   \
  bool Prefix##_GetKeyByDepth(const char* path, int32_t depth, char* buffer, int32_t capacity);             \
  bool Prefix##_LoadFile(void* handle, const char* path);                                                   \
  bool Prefix##_LoadStreamBuffered(void* handle, Stream* stream);                                           \
  bool Prefix##_LoadBuffer(void* handle, const void* bytes, int32_t length);                                \
  bool Prefix##_LoadString(void* handle, const char* format, ...);                                          \
  bool Prefix##_LoadStringV(void* handle, const char* format, va_list arguments);                           \
  bool Prefix##_SaveFile(void* handle, const char* path);                                                   \
  bool Prefix##_SaveBuffer(void* handle, void* buffer, int32_t capacity, int32_t* length);                  \
  bool Prefix##_SaveBufferEstimate(void* handle, int32_t* length)

// The reference counting, instance id and verbosity query every document object has; creation and
// deletion stay with the module, since each owns different state. Needs CLASS_PRINT_DEFINE_FAMILY
// of the same prefix before it.
#define DOCUMENT_DEFINE_OBJECT(Prefix, SelfFunction)                                                       \
  void* Prefix##_AddRef(void* handle) { return Class_AddRef(SelfFunction(handle)); }                        \
  int32_t Prefix##_Release(void** handle) {                                                                 \
    Debug_CheckPointer(handle);                                                                             \
    SelfFunction(*handle);                                                                                  \
    return Class_Release(handle);                                                                           \
  }                                                                                                         \
  bool Prefix##_GetInstanceId(void* handle, char* buffer, int32_t capacity) {                               \
    auto* self = SelfFunction(handle);                                                                      \
    Debug_CheckPointer(buffer);                                                                             \
    String_CopyLength(buffer, self->header.InstanceId, std::min(capacity, kInstanceIdSize));                \
    return true;                                                                                            \
  }                                                                                                         \
  bool Prefix##_GetVerbose(void* handle) {                                                                  \
    return Prefix##_PrintRecord(handle)->VerboseLevel == kClassPrintVerboseForced;                          \
  }                                                                                                         \
  static_assert(true, "")

#define DOCUMENT_DEFINE_DICTIONARY_HANDLE(Prefix, SelfFunction, member)                                    \
  bool Prefix##_SetDictionaryHandle(void* handle, void* dictionary) {                                       \
    return Document_SetDictionaryHandle(&SelfFunction(handle)->member, dictionary);                         \
  }                                                                                                         \
  bool Prefix##_GetDictionaryHandle(void* handle, void** dictionary) {                                      \
    return Document_GetDictionaryHandle(&SelfFunction(handle)->member, dictionary);                         \
  }                                                                                                         \
  static_assert(true, "")

#define DOCUMENT_DEFINE_GET_LAST_ERROR(Prefix, SelfFunction, member)                                       \
  bool Prefix##_GetLastError(void* handle, int32_t* code) {                                                 \
    auto* self = SelfFunction(handle);                                                                      \
    Debug_CheckPointer(code);                                                                               \
    *code = self->member.lastError;                                                                         \
    return true;                                                                                            \
  }                                                                                                         \
  static_assert(true, "")

// LoadFile, LoadStreamBuffered, LoadBuffer, LoadStringV and LoadString.
#define DOCUMENT_DEFINE_LOADS(Prefix, SelfFunction, member, operations)                                    \
  bool Prefix##_LoadFile(void* handle, const char* path) {                                                  \
    return Document_LoadFile(SelfFunction(handle), operations, path);                                       \
  }                                                                                                         \
  bool Prefix##_LoadStreamBuffered(void* handle, Stream* stream) {                                          \
    return Document_LoadStreamBuffered(SelfFunction(handle), operations, stream);                           \
  }                                                                                                         \
  bool Prefix##_LoadBuffer(void* handle, const void* bytes, int32_t length) {                               \
    return Document_LoadBuffer(SelfFunction(handle), operations, bytes, length);                            \
  }                                                                                                         \
  bool Prefix##_LoadStringV(void* handle, const char* format, va_list arguments) {                          \
    return Document_LoadStringV(SelfFunction(handle), operations, &SelfFunction(handle)->member, format,    \
                                arguments);                                                                 \
  }                                                                                                         \
  bool Prefix##_LoadString(void* handle, const char* format, ...) {                                         \
    va_list arguments;                                                                                      \
    va_start(arguments, format);                                                                            \
    bool result = Prefix##_LoadStringV(handle, format, arguments);                                          \
    va_end(arguments);                                                                                      \
    return result;                                                                                          \
  }                                                                                                         \
  static_assert(true, "")

#define DOCUMENT_DEFINE_SAVE_BUFFERS(Prefix, SelfFunction, operations)                                     \
  bool Prefix##_SaveBuffer(void* handle, void* buffer, int32_t capacity, int32_t* length) {                 \
    return Document_SaveBuffer(SelfFunction(handle), operations, buffer, capacity, length);                 \
  }                                                                                                         \
  bool Prefix##_SaveBufferEstimate(void* handle, int32_t* length) {                                         \
    return Document_SaveBufferEstimate(SelfFunction(handle), operations, length);                           \
  }                                                                                                         \
  static_assert(true, "")

#define DOCUMENT_DEFINE_FRAME(Prefix, SelfFunction, member, operations)                                    \
  DOCUMENT_DEFINE_DICTIONARY_HANDLE(Prefix, SelfFunction, member);                                          \
  DOCUMENT_DEFINE_GET_LAST_ERROR(Prefix, SelfFunction, member);                                             \
  bool Prefix##_SetValueCallback(void* handle, void* user, DocumentValueCallback function) {                \
    return Document_SetValueCallback(&SelfFunction(handle)->member, user, function);                        \
  }                                                                                                         \
  bool Prefix##_SetLastError(void* handle, int32_t code) {                                                  \
    SelfFunction(handle)->member.lastError = code;                                                          \
    return true;                                                                                            \
  }                                                                                                         \
  bool Prefix##_GetKeyByDepth(const char* path, int32_t depth, char* buffer, int32_t capacity) {            \
    return Document_GetKeyByDepth(path, depth, buffer, capacity);                                           \
  }                                                                                                         \
  DOCUMENT_DEFINE_LOADS(Prefix, SelfFunction, member, operations);                                          \
  bool Prefix##_SaveFile(void* handle, const char* path) {                                                  \
    return Document_SaveFile(SelfFunction(handle), operations, path);                                       \
  }                                                                                                         \
  DOCUMENT_DEFINE_SAVE_BUFFERS(Prefix, SelfFunction, operations)
