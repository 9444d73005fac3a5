// The document frame shared by the JSON, INI, YAML, XML and property-list objects: the borrowed
// Dictionary, the value callback, and loading and saving through buffers, views and files.
#include "core/document.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/bufstream.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/memstream.h"
#include "core/nullstream.h"
#include "core/str.h"
#include "core/streamview.h"

// Stores the pointer as given, null included, and always returns true; no reference is taken, so
// the Dictionary must outlive its use by the object.
bool Document_SetDictionaryHandle(DocumentFrame* frame, void* dictionary) {
  frame->dictionary = dictionary;
  return true;
}

bool Document_GetDictionaryHandle(DocumentFrame* frame, void** dictionary) {
  Debug_CheckPointer(dictionary);
  *dictionary = frame->dictionary;
  // *dictionary is written even when it is null, so a caller gets a null handle together with
  // false.
  return frame->dictionary != nullptr;
}

bool Document_SetValueCallback(DocumentFrame* frame, void* user, DocumentValueCallback function) {
  // The reset comes first, so a null function leaves no callback behind and the call returns true
  // without reaching CallbackBase_Set.
  CallbackBase_ResetReal(&frame->valueCallback);
  return function == nullptr || CallbackBase_Set(&frame->valueCallback, false, user, function);
}

bool Document_HasValueCallback(DocumentFrame* frame) {
  return CallbackBase_GetReal(&frame->valueCallback, nullptr, nullptr);
}

bool Document_RaiseValue(DocumentFrame* frame, void* reader, const char* path, int32_t kind, const char* text,
                         int32_t textLength, int64_t streamPosition, int32_t nodePosition, int32_t nodeSize) {
  void* user = nullptr;
  DocumentValueCallback function = nullptr;
  // With no callback set, the reader goes on as if the value had been accepted.
  if (!CallbackBase_Get(&frame->valueCallback, &user, &function)) return true;
  // Starts at 0 so that a callback which refuses without setting a code is caught by the assertion
  // below.
  int32_t ErrorCode = 0;
  if (function(reader, user, path, kind, text, textLength, streamPosition, nodePosition, nodeSize, &ErrorCode)) {
    return true;
  }
  Debug_Assert(ErrorCode != 0, "Error code not set during json parsing");
  // Kept in the frame for the module's GetLastError and for Document_LoadStringV, which decides
  // its result on it.
  frame->lastError = ErrorCode;
  return false;
}

bool Document_GetKeyByDepth(const char* path, int32_t depth, char* buffer, int32_t capacity) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  // The buffer is emptied first, so every false return leaves an empty string when capacity is
  // positive.
  if (capacity > 0) buffer[0] = 0;
  if (depth < 0) return false;
  const char* start = path;
  // Each level skips one separator. For "a\b\c", depth 1 moves start to "b\c" and the component
  // ends at the next '\', giving "b". Depth 2 gives "c", with strlen as its length. Depth 3 finds
  // no third separator and returns false.
  for (int32_t level = 0; level < depth; ++level) {
    const char* separator = strchr(start, kDocumentPathSeparator);
    if (separator == nullptr) return false;
    start = separator + 1;
  }
  const char* end = strchr(start, kDocumentPathSeparator);
  int32_t length = end != nullptr ? static_cast<int32_t>(end - start) : static_cast<int32_t>(strlen(start));
  String_CopyLengthSafe(buffer, capacity, start, length);
  return true;
}

namespace {

// A buffered stream over base with a read or a write buffer of the file block size.
BufferedStream CreateBufferedStream(Stream* base, bool forWriting, Stream** stream) {
  // The caller releases the returned object; *stream is the stream handle of that same object, so
  // it must not be used after the release.
  BufferedStream buffered = nullptr;
  BufferedStream_Create(&buffered);
  if (forWriting) {
    BufferedStream_SetWriteBufferSize(buffered, kDocumentFileBufferSize);
  } else {
    BufferedStream_SetReadBufferSize(buffered, kDocumentFileBufferSize);
  }
  BufferedStream_SetBaseStreamHandle(buffered, base);
  BufferedStream_GetStreamHandle(buffered, stream);
  return buffered;
}

}  // namespace

// The wrapper is released as soon as LoadStream returns; the caller's stream itself is neither
// closed nor released here.
bool Document_LoadStreamBuffered(void* handle, const DocumentOperations& operations, Stream* stream) {
  Debug_CheckPointer(stream);
  Stream* bufferedStream = nullptr;
  BufferedStream buffered = CreateBufferedStream(stream, false, &bufferedStream);
  bool result = operations.LoadStream(handle, bufferedStream);
  BufferedStream_Release(&buffered);
  return result;
}

bool Document_LoadBuffer(void* handle, const DocumentOperations& operations, const void* bytes, int32_t length) {
  if (length > 0) Debug_CheckPointer(bytes);
  StreamView view = nullptr;
  StreamView_Create(&view);
  // With length 0 or less no pointer is set, and LoadStream runs on the view as created; the view
  // is released before returning in both cases.
  if (length > 0) StreamView_SetPointer(view, const_cast<void*>(bytes), length, length);
  Stream* stream = nullptr;
  StreamView_GetStreamHandle(view, &stream);
  bool result = operations.LoadStream(handle, stream);
  StreamView_Release(&view);
  return result;
}

bool Document_LoadStringV(void* handle, const DocumentOperations& operations, DocumentFrame* frame,
                          const char* format, va_list arguments) {
  Debug_CheckPointer(format);
  std::string text;
  String_VPrintToString(&text, format, arguments);
  // The terminating NUL is loaded too.
  if (Document_LoadBuffer(handle, operations, text.c_str(), static_cast<int32_t>(text.size()) + 1)) return true;
  // Suppose a value callback refuses with code 7. Document_RaiseValue stores 7 as lastError, so
  // this returns false.
  return frame->lastError == 0;
}

bool Document_SaveBuffer(void* handle, const DocumentOperations& operations, void* buffer, int32_t capacity,
                         int32_t* length) {
  Debug_CheckPointer(length);
  *length = 0;
  if (capacity > 0) Debug_CheckPointer(buffer);
  StreamView view = nullptr;
  StreamView_Create(&view);
  // With capacity 0 no pointer is set, so the save runs on the view as created.
  if (capacity > 0) StreamView_SetPointer(view, buffer, 0, capacity);
  Stream* stream = nullptr;
  StreamView_GetStreamHandle(view, &stream);
  bool result = operations.SaveStream(handle, stream);
  int64_t position = 0;
  // The position after the save becomes *length even when SaveStream fails, so a caller sees how
  // far the writer got before failing.
  StreamView_Tell(view, &position);
  *length = static_cast<int32_t>(position);
  StreamView_Release(&view);
  return result;
}

bool Document_SaveBufferEstimate(void* handle, const DocumentOperations& operations, int32_t* length) {
  Debug_CheckPointer(length);
  *length = 0;
  NullStream counter = nullptr;
  NullStream_Create(&counter);
  Stream* stream = nullptr;
  NullStream_GetStreamHandle(counter, &stream);
  // The whole document is written once into the null stream. Its used count becomes *length, which
  // a caller can pass as the capacity of Document_SaveBuffer, at the cost of running the writer
  // twice.
  bool result = operations.SaveStream(handle, stream);
  *length = static_cast<int32_t>(NullStream_GetUsed(counter));
  NullStream_Release(&counter);
  return result;
}

namespace {

// Opens the file for a load or a save; a failure is logged on the document object.
bool OpenDocumentFile(void* handle, const DocumentOperations& operations, void* file, const char* path,
                      int32_t mode, Stream** stream) {
  *stream = nullptr;
  if (!File_Open(file, path, mode)) {
    // Logged through the module's own Log with the path, so the failure is recorded on the
    // document object and not only in the return value.
    operations.Log(handle, "Unable to open file (%s)", path);
    return false;
  }
  return File_GetStreamHandle(file, stream);
}

}  // namespace

int32_t Document_GetNestingDepth(void* dictionary, int32_t limit) {
  Debug_CheckPointer(dictionary);
  int32_t deepest = 0;
  void* item = nullptr;
  // The loop stops once deepest exceeds limit, and each child is measured with limit - 1, so the
  // count is capped. Take limit 1 and top holding A holding B. The call on B gets limit -1 and
  // returns 0 without looking. A returns 1. The top stops at 2, which is limit + 1.
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more && deepest <= limit;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    void* child = nullptr;
    // Items that hold no dictionary handle add nothing; a null child still counts as one level.
    if (!Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) continue;
    deepest = std::max(deepest, 1 + (child != nullptr ? Document_GetNestingDepth(child, limit - 1) : 0));
  }
  return deepest;
}

bool Document_FitsReader(void* handle, const DocumentOperations& operations, void* dictionary, int32_t wrapping,
                         int32_t limit) {
  // With limit 3 and wrapping 1, the tree is measured against limit 2 and so reports at most 3. A
  // depth of 2 gives 3 and fits; a depth of 3 gives 4 and is refused.
  if (wrapping + Document_GetNestingDepth(dictionary, limit - wrapping) <= limit) return true;
  operations.Log(handle, "Unable to save, containers nest more than %d deep", limit);
  return false;
}

bool Document_LoadFile(void* handle, const DocumentOperations& operations, const char* path) {
  Debug_CheckPointer(path);
  void* file = nullptr;
  File_Create(&file);
  // The file handle is released on every return, the failed open included.
  core::ScopedCoreHandle releaseOnReturn(file);
  Stream* stream = nullptr;
  if (!OpenDocumentFile(handle, operations, file, path, FILE_SHAREREAD | FILE_READ, &stream)) return false;
  // The buffered wrapper is released inside this call, so it is gone before File_Close runs.
  bool result = Document_LoadStreamBuffered(handle, operations, stream);
  File_Close(file);
  return result;
}

bool Document_SaveFile(void* handle, const DocumentOperations& operations, const char* path) {
  Debug_CheckPointer(path);
  // The document is written to memory first: a save the writer refuses (a tree too deep, a key it
  // cannot write) leaves the file as it was instead of emptying it.
  MemoryStream memory = nullptr;
  MemoryStream_Create(&memory);
  // Auto-grow keeps the save from being bounded by a fixed memory buffer.
  MemoryStream_SetAutoGrow(memory, true);
  Stream* memoryStream = nullptr;
  MemoryStream_GetStreamHandle(memory, &memoryStream);
  Stream* bufferedStream = nullptr;
  BufferedStream buffered = CreateBufferedStream(memoryStream, true, &bufferedStream);
  // Flush moves what is still in the write buffer into memory before its size is read. It is
  // skipped when SaveStream already failed, and a failed flush fails the save.
  bool saved = operations.SaveStream(handle, bufferedStream) && BufferedStream_Flush(buffered);
  BufferedStream_Release(&buffered);
  if (!saved) {
    MemoryStream_Release(&memory);
    return false;
  }
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle releaseOnReturn(file);
  Stream* stream = nullptr;
  // The file is opened only once the whole document is in memory.
  if (!OpenDocumentFile(handle, operations, file, path, FILE_SHAREREAD | FILE_WRITE, &stream)) {
    MemoryStream_Release(&memory);
    return false;
  }
  bool result = true;
  int32_t used = MemoryStream_GetUsed(memory);
  // An empty result writes nothing, yet the file is still truncated below and so ends up empty.
  if (used > 0) {
    void* bytes = nullptr;
    MemoryStream_GetPointer(memory, &bytes);
    int32_t written = 0;
    // A short write counts as a failure, just as a refused one does.
    result = Stream_Write(stream, bytes, used, &written) && written == used;
    // The pointer is handed back before the memory stream is released.
    MemoryStream_ReleasePointer(memory, &bytes);
  }
  MemoryStream_Release(&memory);
  // A longer old file must not keep its tail.
  if (!File_Truncate(file)) result = false;
  File_Close(file);
  return result;
}
