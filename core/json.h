// The JSON object: reads JSON text into a Dictionary (or reports each value to a callback, for
// documents too large to hold) and writes a Dictionary as JSON text.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/document.h"
#include "core/stream.h"

constexpr ClassTag kJSONTag = 0xC9B82F72;

// The kind of a JSON value, as handed to the value callback.
enum JSONType : int32_t {
  kJSONTypeUnknown = 0,
  kJSONTypeString = 1,
  kJSONTypeNumber = 2,
  kJSONTypeObject = 3,
  kJSONTypeArray = 4,
  kJSONTypeBoolean = 5,
  kJSONTypeNull = 6,
};

enum JSONError : int32_t {
  kJSONErrorNone = 0,
  kJSONErrorZeroLength = 1,
  kJSONErrorUnknownLength = 2,
  kJSONErrorType = 3,
  kJSONErrorFieldType = 4,
  kJSONErrorString = 5,
  kJSONErrorInteger = 6,
  kJSONErrorBoolean = 7,
  kJSONErrorNull = 8,
  kJSONErrorDecodeSignature = 9,
  kJSONErrorAuthenticate = 10,
  kJSONErrorBuild = 11,
};

// Containers nest at most this deep; opening one more fails the load.
constexpr int32_t kJSONMaxDepth = 31;
// Longest object key the reader accepts (the Dictionary keeps fewer bytes).
constexpr int32_t kJSONMaxKeyLength = 318;
constexpr int32_t kJSONDefaultIndentWidth = 4;

extern const char* const JSON_ErrorStringTable[12];

bool JSON_Create(void** handle);
void* JSON_AddRef(void* handle);
int32_t JSON_Release(void** handle);
bool JSON_Delete(void** handle);
bool JSON_Reset(void* handle);
int32_t JSON_SizeOf();
bool JSON_GetInstanceId(void* handle, char* buffer, int32_t capacity);

// Attaching the Dictionary, the value callback, the last error and the load/save entry points.
DOCUMENT_DECLARE_FRAME(JSON);

// One level on the way to a value, outermost first: in an object the member's key, in an array
// the element's position from 0.
struct JSONStep {
  const char* key;  // NUL-terminated (it may hold NUL bytes of its own); null in an array
  int32_t keyLength;
  int32_t index;  // -1 in an object
};

// Called for every value the value callback sees, in the same order, with the value's place as
// depth steps (steps[0] the top-level container's member) instead of one '\'-joined text: a reader
// of a document with hundreds of thousands of values neither builds nor splits a path for each.
// sameOuter: no container opened or closed since the previous call, so depth and steps[0] to
// steps[depth - 2] are that call's, their keys the same texts at the same addresses (a reader may
// keep what it made of them). Otherwise the steps and the text are valid only during the call.
// Returning false stops the load as the value callback's refusal does (a non-zero *errorCode
// becomes the load's error).
typedef bool (*JSONStepCallback)(void* reader, void* user, const JSONStep* steps, int32_t depth, bool sameOuter,
                                 int32_t kind, const char* text, int32_t textLength, int32_t* errorCode);
// A null function clears it. Read when a load starts; with the value callback also set, each value
// goes to the value callback first.
bool JSON_SetStepCallback(void* handle, void* user, JSONStepCallback function);

// A document in memory read in two parts at once, each by its own reader: the head from the start
// up to a member of the top-level object, the tail from that member to the end. Only where no
// Dictionary is attached and no value callback is set (JSON_CanLoadInParts): the two parts' steps
// go to each reader's own step callback, while the other part runs.
struct JSONSplitPoint {
  int64_t offset = -1;    // the member's key: its opening quote
  int32_t key = -1;       // which of the keys it is
  int32_t line = 0;       // line feeds before it
  int64_t lineStart = 0;  // the first byte of its line
};
// The first member of a top-level object named one of the keys (as the text spells it, no escape)
// and following a comma there (so that a reader reaches it with nothing pending), found by reading
// strings and brackets only; false when there is none. Where the text is not what a reader accepts
// before that member, the head's reader fails on it first, or does not arrive at the member ready
// (JSONSplitHooks::Reached).
bool JSON_FindMember(const char* text, int32_t size, const char* const* keys, int32_t keyCount, JSONSplitPoint* point);
struct JSONSplitHooks {
  void* user;
  // Before each block of the head: the block ends at position; where the head stops once that is
  // known, or null (the head then owns everything up to position).
  const JSONSplitPoint* (*Limit)(void* user, int64_t position);
  // The head is at that offset; ready: its reader there is in the state a tail starts from. True
  // ends the head there (a successful load of its part); false reads on to the document's end.
  bool (*Reached)(void* user, bool ready);
};
bool JSON_CanLoadInParts(void* handle);
bool JSON_LoadBufferHead(void* handle, const void* data, int32_t size, const JSONSplitHooks& hooks);
// The tail, data being the whole document: from point to the end, as a reader that has read the
// head would (positions, lines and errors as in the whole document).
bool JSON_LoadBufferTail(void* handle, const void* data, int32_t size, const JSONSplitPoint& point);
// A part's failure made the document's: the error code and its position, copied from another reader.
bool JSON_TakeLastError(void* handle, void* from);

// The reader and the writer.
bool JSON_LoadStream(void* handle, Stream* stream);
// False when no Dictionary is attached, when it has no items, and (writing nothing) when its
// containers nest deeper than the reader takes (kJSONMaxDepth, the root's own wrapping included).
bool JSON_SaveStream(void* handle, Stream* stream);
// The attached Dictionary as one JSON object whatever its items (an empty one gives {}, a keyless
// item the empty key). False when no Dictionary is attached or it nests too deep.
bool JSON_SaveObjectStream(void* handle, Stream* stream);

// JSON text into a new Dictionary (the caller releases it); false, and null, when the text does
// not parse. The document's unnamed root is kept: Dictionary_SkipRoot reaches the object inside.
bool JSON_CreateDictionaryFromText(const char* text, void** dictionary);

// Where the last load met its error: line and column from 1 (the column in bytes). False, with
// both 0, when the last load ended without an error code.
bool JSON_GetLastErrorPosition(void* handle, int32_t* line, int32_t* column);
// The name of an error code; "Unknown" when it is not one.
const char* JSON_TranslateError(int32_t code);
// The Dictionary type an item of a JSON kind gets.
int32_t JSON_ConvertTypeToDictionaryType(int32_t kind);

// Writer options: minify (default on), indent width (default 4), private keys written with their
// '.' (default on).
bool JSON_SetMinify(void* handle, bool minify);
bool JSON_GetMinify(void* handle, bool* minify);
bool JSON_SetIndentWidth(void* handle, int32_t width);
bool JSON_GetIndentWidth(void* handle, int32_t* width);
bool JSON_SetPrivateKeys(void* handle, bool privateKeys);
bool JSON_GetPrivateKeys(void* handle, bool* privateKeys);
// Script-safe strings (default off): ' written as \u0027 and the '/' of "</" as \/, so the text
// stays one value when a page evaluates it inside a script, quoted either way.
bool JSON_SetScriptSafe(void* handle, bool scriptSafe);
bool JSON_GetScriptSafe(void* handle, bool* scriptSafe);

// Logging with class name "JSON".
CLASS_PRINT_DECLARE_FAMILY(JSON);
bool JSON_VerboseLog(void* handle, int32_t level, const char* format, ...);
bool JSON_GetVerbose(void* handle);
