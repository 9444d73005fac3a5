// The XML object: a forgiving reader of XML text into a Dictionary (elements as Dictionary items,
// attributes as "-name" items, text as "#text") and a writer of such a Dictionary back as XML,
// with the builders the property-list writer uses.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/document.h"
#include "core/stream.h"

// The XML object has a tag of its own, so a handle of another document module is refused.
constexpr ClassTag kXMLTag = 0x3A8E51D4;

// The kind of a raised value, as handed to the value callback.
enum class XMLType : int32_t {
  kString = 1,          // element text, attribute values
  kElement = 2,         // an element (a Dictionary item)
  kEmptyAttribute = 3,  // an attribute without a value (a Null item)
  kDeclaration = 5,     // the last word of a declaration tag (a Null item)
};

enum XMLError : int32_t {
  kXMLErrorUnknown = 0,
  kXMLErrorZeroLength = 1,
};

// Levels of the reader; deeper elements are read but not stored.
constexpr int32_t kXMLLevelCount = 32;
// Longest name or key the reader keeps; longer ones are dropped.
constexpr int32_t kXMLMaxKeyLength = 318;

extern const char* const XML_ErrorStringTable[2];

bool XML_Create(void** handle);
void* XML_AddRef(void* handle);
int32_t XML_Release(void** handle);
bool XML_Delete(void** handle);
// Clears the reader and empties the attached Dictionary.
bool XML_Reset(void* handle);
int32_t XML_SizeOf();
bool XML_GetInstanceId(void* handle, char* buffer, int32_t capacity);

// Attaching the Dictionary, the value callback (its result is not used: it cannot stop a load),
// the last error and the load/save entry points.
DOCUMENT_DECLARE_FRAME(XML);

// The reader never fails on malformed input; the only error is an empty stream.
bool XML_LoadStream(void* handle, Stream* stream);
// False without an attached Dictionary or when a write fails.
bool XML_SaveStream(void* handle, Stream* stream);

const char* XML_TranslateError(int32_t code);
// Whether the word is one the writer can write as an element or attribute name (a letter, '_', ':'
// or a non-ASCII byte first; then also digits, '.' and '-').
bool XML_IsName(const char* word);

// Writer option: minify (default on) writes no indentation and no line feeds.
bool XML_SetMinify(void* handle, bool minify);
bool XML_GetMinify(void* handle, bool* minify);

// Merges the Dictionary of the source's first root item into that of the target's first root
// item (Dictionary_Merge flags); false unless both have a container as first item.
bool XML_Merge(void* target, void* source, uint32_t flags);

// Document builders on any Dictionary of the XML model; *out receives the element's Dictionary.
// The "?xml" item (first), with "-version" and "-encoding" (removed when null) and a closing "-?".
bool XML_EnsureRoot(void* dictionary, const char* version, const char* encoding, void** out);
// The "!DOCTYPE" item (after "?xml"), holding exactly the four words given (quotes included).
bool XML_EnsureDocType(void* dictionary, const char* name, const char* word, const char* publicId,
                       const char* systemId, void** out);
bool XML_AddElement(void* dictionary, const char* name, void** out);
bool XML_EnsureElement(void* dictionary, const char* name, void** out);
// *item receives the String item (may be null).
bool XML_AddStringElement(void* dictionary, const char* name, const char* text, void** item);
bool XML_EnsureStringElement(void* dictionary, const char* name, const char* text);
bool XML_AddAttribute(void* dictionary, const char* name, const char* text, void** item);
bool XML_EnsureAttribute(void* dictionary, const char* name, const char* text);

// Logging with class name "XML".
CLASS_PRINT_DECLARE_FAMILY(XML);
bool XML_GetVerbose(void* handle);
