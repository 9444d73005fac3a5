// ASN.1 DER (and the indefinite-length BER that signed files use): a decoder that builds a tree of
// nodes pointing into the caller's buffer, readers of typed values, and two small DER encoders.
//
// The tree never copies the encoded bytes: the buffer must stay alive and unchanged while the tree
// is used. Nodes returned by ASN1_GetElement and ASN1_Find belong to the tree and live until it is
// reset or deleted. ASN1_Decode appends to the node's children, so decode into a fresh or reset root.
//
// Decoding refuses (the whole decode fails) tag numbers 13, 14, 15, 29 and 31, the length octet
// 0xff, any length that runs past its enclosing element or the buffer, and nesting deeper than
// kASN1MaximumDepth levels. A definite length of 0 is an empty element; only the length octet 0x80
// opens an indefinite constructed element, which runs to an end-of-contents marker (00 00) or to
// the end of its enclosing element. The contents of a primitive BIT STRING or OCTET STRING are also
// tried as a run of elements: whatever decodes becomes the node's children, a failure there is ignored.
//
// Misuse (null handle where one is required, wrong class tag, missing out pointer) ends the process
// with "Pointer is NULL" or "Class mismatch pointer (...)". Readers and the search take a possibly
// null node and return false for it, so walks by element index need no check at every step.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct BigInt;

constexpr ClassTag kASN1Tag = 0xe7d274d9;
// Levels of nested elements a decode accepts; the top-level elements are level 1.
constexpr int32_t kASN1MaximumDepth = 64;

// Identifier tag numbers (identifier octet & 0x1f) the readers look for.
enum ASN1Type : int32_t {
  ASN1_TYPE_INTEGER = 2,
  ASN1_TYPE_BIT_STRING = 3,
  ASN1_TYPE_OCTET_STRING = 4,
  ASN1_TYPE_NULL = 5,
  ASN1_TYPE_OBJECT_IDENTIFIER = 6,
  ASN1_TYPE_UTF8_STRING = 12,
  ASN1_TYPE_SEQUENCE = 16,
  ASN1_TYPE_SET = 17,
  ASN1_TYPE_PRINTABLE_STRING = 19,
  ASN1_TYPE_TELETEX_STRING = 20,
  ASN1_TYPE_IA5_STRING = 22,
  ASN1_TYPE_UTC_TIME = 23,
  ASN1_TYPE_GENERALIZED_TIME = 24,
  ASN1_TYPE_BMP_STRING = 30,
};

// Life cycle.
bool ASN1_Create(void** handle);
// Frees the node with all its children whatever its reference count, and clears the handle.
bool ASN1_Delete(void** handle);
void* ASN1_AddRef(void* handle);
int32_t ASN1_Release(void** handle);
bool ASN1_GetInstanceId(void* handle, char* text, int32_t capacity);
// Frees every child; the node itself stays.
bool ASN1_Reset(void* handle);

// Decodes the whole buffer as a run of elements appended to the node's children. False for a null
// handle, a null or empty buffer, and malformed input; a failed decode leaves the elements that were
// already complete (none when a constructed element's contents failed), and the caller discards them.
bool ASN1_Decode(void* handle, const void* bytes, int32_t length);

// Access. ASN1_GetElement gives none for a null handle or an index out of range.
void* ASN1_GetElement(void* handle, int32_t index);
// False (count 0) for a null handle.
bool ASN1_GetElementCount(void* handle, int32_t* count);
bool ASN1_GetTag(void* handle, uint8_t* tag);
// The tag number (identifier & 0x1f); 0 for a null handle.
int32_t ASN1_GetType(void* handle);
// The whole encoding (identifier, length and contents): what a signature over the element covers.
// A root has none (null, 0).
const uint8_t* ASN1_GetNodePtr(void* handle);
int32_t ASN1_GetNodeSize(void* handle);
const uint8_t* ASN1_GetValuePtr(void* handle);
int32_t ASN1_GetValueSize(void* handle);

// Readers: false for a null node or one of another type; outputs are cleared first.
// INTEGER of at most 4 contents octets, unsigned, most significant first, without sign extension.
bool ASN1_ParseInt32(void* node, uint32_t* value);
// INTEGER contents as an unsigned big-endian magnitude.
bool ASN1_ParseBigInt(void* node, BigInt* value);
// OBJECT IDENTIFIER as dotted decimal text, cut at the capacity; false when an arc is left open.
bool ASN1_ParseOid(void* node, char* text, int32_t capacity);
// UTF8String, PrintableString, TeletexString and IA5String as they are, BMPString converted from
// UTF-16 big-endian to UTF-8; terminated text cut at the capacity.
bool ASN1_ParseString(void* node, char* text, int32_t capacity);
// UTCTime of at least 6 contents octets as seconds since 1970 UTC: YYMMDD[hh[mm[ss]]], the digits
// taken as they are, anything after the seconds (the zone) ignored. Two-digit years follow the
// certificate rule (RFC 5280): below 50 is 20YY, 50 and above 19YY. Dates before 1970 are negative.
bool ASN1_ParseUTCTime(void* node, double* seconds);
// GeneralizedTime of at least 10 contents octets: YYYYMMDDhh[mm[ss]], read like UTCTime with the
// year written out; fractions of a second and the zone are ignored.
bool ASN1_ParseGeneralizedTime(void* node, double* seconds);
// Either of the two time types, as a certificate's validity dates use them (UTCTime through 2049,
// GeneralizedTime from 2050 on); false for a node of any other type.
bool ASN1_ParseTime(void* node, double* seconds);
// Searches the node and its descendants (down to depth levels, -1 for no limit) for an OBJECT
// IDENTIFIER with exactly that text. *found becomes the element after the matching identifier
// among its siblings (so a list of SEQUENCE {OID, value} yields the value); when the node itself is
// the identifier, the result is true with *found left null. False when nothing matches, or when the
// first match is the last of its siblings.
bool ASN1_Find(void* node, const char* oid, int32_t depth, void** found);

// Encoders. When a node is given, it is reset and the encoding is decoded into it.
// One DER INTEGER holding the number's minimal magnitude bytes (none for 0; no sign octet is
// added); false when it doesn't fit the capacity.
bool ASN1_EncodeBigInt(void* node, const BigInt* value, void* buffer, int32_t capacity);
// Appends the complete element at the start of the element buffer to the SEQUENCE in the sequence
// buffer (all zero octets for an empty one) and rewrites its header; *totalLength is the
// sequence's whole encoded length. A sequence capacity below 2 ends the process.
bool ASN1_EncodeSequenceAddNode(void* node, void* sequence, int32_t sequenceCapacity, const void* element,
                                int32_t elementCapacity, int32_t* totalLength);

// Writing encoded bytes to a file, replacing what it held.
enum class ASN1SaveResult { kSaved, kOpenFailed, kWriteFailed };
ASN1SaveResult ASN1_SaveFile(const void* der, int32_t size, const char* path);
