// The YAML object: reads the YAML of workflow, skin and locale documents (block and flow
// collections, plain and quoted scalars, anchors and aliases) into a Dictionary, and writes a
// Dictionary back out as block-style YAML that it reads back to the same values and types.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/document.h"
#include "core/stream.h"

constexpr ClassTag kYAMLTag = 0x52ad693a;

// The type of a level. The top level's type is the scanner state; a lower level's type is the
// kind of container it holds.
enum class YAMLType : int32_t {
  kValue = 0,          // a value is expected
  kLineStart = 1,      // start of a line; leading whitespace is skipped
  kSequence = 2,       // after a dash at the start of a line; as a container: a block sequence
  kFlowSequence = 3,   // container: a flow sequence in brackets
  kMapKey = 4,         // a plain scalar that may turn out to be a key; as a container: a block mapping
  kFlowMap = 5,        // container: a flow mapping in braces
  kDocumentStart = 6,  // after two dashes in column 1
  kDocumentEnd = 7,    // after a dot in column 1
  kScalar = 8,         // a plain scalar value
  kDoubleQuoted = 9,
  kSingleQuoted = 10,
  kAnchor = 11,        // after an ampersand
  kAlias = 12,         // after an asterisk
  kComment = 13,       // after a number sign, to the end of the line
};

// Error codes of YAML_GetLastError.
enum YAMLError : int32_t {
  kYAMLErrorNone = 0,
  kYAMLErrorDocumentMarker = 1,  // a second document began, or an end marker; the first stays
  kYAMLErrorZeroLength = 2,
  kYAMLErrorEndOfStream = 3,     // the input ended inside a quote, a flow collection or a marker
  kYAMLErrorFieldType = 4,       // a character or a nesting level the grammar does not allow
  kYAMLErrorString = 5,          // a bad escape in a double-quoted scalar
  kYAMLErrorNode = 8,            // a flow collection starting a line; an alias that cannot be resolved
};

// Levels 0 to 31: at most 31 containers nest.
constexpr int32_t kYAMLMaxLevels = 32;
constexpr int32_t kYAMLMaxContainers = kYAMLMaxLevels - 1;
// Longest mapping key the reader accepts (the Dictionary keeps fewer bytes).
constexpr int32_t kYAMLMaxKeyLength = 318;
// Longer anchor names are dropped with a log line.
constexpr int32_t kYAMLMaxAnchorLength = 30;
// Aliases copy what they name. The items they add to one document stay below the larger of
// this floor and kYAMLAliasNodeFactor times the items the document itself holds, so that a
// small document cannot expand to gigabytes.
constexpr int64_t kYAMLAliasNodeFloor = 100000;
constexpr int64_t kYAMLAliasNodeFactor = 100;
// Copies nest inside copies; the Dictionary they make stays at most this many containers deep.
constexpr int32_t kYAMLAliasMaxDepth = 4 * kYAMLMaxLevels;

bool YAML_Create(void** handle);
void* YAML_AddRef(void* handle);
int32_t YAML_Release(void** handle);
bool YAML_Delete(void** handle);
bool YAML_GetInstanceId(void* handle, char* buffer, int32_t capacity);

// The borrowed Dictionary that loads fill and saves write; Get is false when none is attached.
bool YAML_SetDictionaryHandle(void* handle, void* dictionary);
bool YAML_GetDictionaryHandle(void* handle, void** dictionary);
// Private items are written with their '.' (default on).
bool YAML_SetPrivateKeys(void* handle, bool privateKeys);
bool YAML_GetPrivateKeys(void* handle, bool* privateKeys);

// Loading: every load empties the attached Dictionary first; a failed load keeps what was read.
bool YAML_LoadFile(void* handle, const char* path);
bool YAML_LoadStreamBuffered(void* handle, Stream* stream);
bool YAML_LoadBuffer(void* handle, const void* bytes, int32_t length);
// True also when the load failed without setting an error code.
bool YAML_LoadString(void* handle, const char* format, ...);
bool YAML_LoadStringV(void* handle, const char* format, va_list arguments);
bool YAML_LoadStream(void* handle, Stream* stream);
bool YAML_Reset(void* handle);
bool YAML_GetLastError(void* handle, int32_t* code);
// Where the last load met its error: line and column from 1 (the column in bytes). False, with
// both 0, when the last load ended without an error code.
bool YAML_GetLastErrorPosition(void* handle, int32_t* line, int32_t* column);

// Saving: block-style YAML ending in a line feed; false without an attached Dictionary, when
// the Dictionary holds nothing, when a write fails, and (writing nothing) when its containers nest
// deeper than the reader takes (kYAMLMaxContainers; alias copies can make such a tree).
bool YAML_SaveStream(void* handle, Stream* stream);
// No terminating NUL; *length receives the bytes written.
bool YAML_SaveBuffer(void* handle, void* buffer, int32_t capacity, int32_t* length);
bool YAML_SaveBufferEstimate(void* handle, int32_t* length);

// Logging with class name "YAML".
CLASS_PRINT_DECLARE_FAMILY(YAML);
bool YAML_GetVerbose(void* handle);
