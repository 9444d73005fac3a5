// ASN.1 DER decoding into trees of nodes over the caller's buffer, the typed readers behind
// certificates, keys and signatures, and the INTEGER and SEQUENCE encoders of the JWS layer.
#include "crypto/asn1.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/time.h"
#include "crypto/bigint.h"

namespace {

// Tag numbers 0-12, 16-28 and 30 in any class; 13-15, 29 and the high-tag form 31 are refused.
constexpr uint32_t kAcceptedTagNumbers = 0x5fff1fff;
constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kTagNumberMask = 0x1f;
constexpr uint8_t kIndefiniteLength = 0x80;
constexpr uint8_t kInvalidLength = 0xff;
constexpr uint8_t kSequenceIdentifier = 0x30;
constexpr uint8_t kIntegerIdentifier = 0x02;

}  // namespace

struct ASN1Struct {
  ClassHeader header;
  const uint8_t* nodeStart = nullptr;  // first identifier octet; none for a root
  uint8_t tag = 0;
  int32_t valueSize = 0;
  const uint8_t* valuePointer = nullptr;
  std::vector<ASN1Struct*> children;  // owned

  ~ASN1Struct();
};

namespace {

ASN1Struct* ASN1_Self(void* handle) { return Class_CheckTagAs<ASN1Struct>(handle, kASN1Tag, __FILE__, __LINE__); }

// Like ASN1_Self, but a null node is allowed (readers and walks answer false or none for it).
ASN1Struct* ASN1_SelfOrNull(void* handle) { return handle == nullptr ? nullptr : ASN1_Self(handle); }

// Children are freed with their parent, never through a reference count.
void ASN1_ResetChildren(ASN1Struct* node) {
  for (ASN1Struct* child : node->children) Class_Destroy(child);
  node->children.clear();
}

bool ASN1_DeleteInt(void** handle) {
  ASN1Struct* self = ASN1_Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

ASN1Struct* ASN1_NewNode(uint32_t flags) { return Class_Create(ASN1Struct, kASN1Tag, ASN1_DeleteInt, flags); }

// ---------------------------------------------------------------------------------------------
// Identifier and length
// ---------------------------------------------------------------------------------------------

struct ASN1Header {
  uint8_t identifier = 0;
  int32_t headerLength = 0;  // identifier, length octet and following length octets
  int32_t length = 0;        // contents octets; 0 for the indefinite form
  bool indefinite = false;
};

bool ASN1_IsAcceptedTag(uint8_t identifier) { return ((kAcceptedTagNumbers >> (identifier & kTagNumberMask)) & 1) != 0; }

// Reads the identifier and length at position, which lies before end. Every length is measured
// against the octets left before end in 64 bits before anything behind it is read: false for a
// refused tag, the length octet 0xff, length octets or contents that run past end.
bool ASN1_DecodeTL(const uint8_t* position, const uint8_t* end, ASN1Header* out) {
  *out = ASN1Header();
  const int64_t remaining = end - position;
  if (remaining < 2) return false;
  out->identifier = position[0];
  if (!ASN1_IsAcceptedTag(out->identifier)) return false;
  const uint8_t lengthOctet = position[1];
  int64_t length = 0;
  int64_t headerLength = 2;
  if (lengthOctet < 0x80) {
    length = lengthOctet;
  } else if (lengthOctet == kIndefiniteLength) {
    out->indefinite = true;
  } else if (lengthOctet == kInvalidLength) {
    return false;
  } else {
    const int64_t count = lengthOctet & 0x7f;
    if (count > remaining - headerLength) return false;
    for (int64_t index = 0; index < count; index++) {
      length = (length << 8) | position[headerLength + index];
      // Stops long before 64 bits can overflow: remaining is below 2^31.
      if (length > remaining) return false;
    }
    headerLength += count;
  }
  if (headerLength + length > remaining) return false;
  out->headerLength = static_cast<int32_t>(headerLength);
  out->length = static_cast<int32_t>(length);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------------

// Decodes the elements of [start, start + rangeLength) into node's children. With indefinite set,
// an identifier octet 0 is the end-of-contents marker that closes the range (its two octets count
// as consumed). Stops when fewer than two octets of the range remain. *consumed: octets used.
bool ASN1_DecodeRange(ASN1Struct* node, const uint8_t* bufferEnd, const uint8_t* start, int64_t rangeLength,
                      bool indefinite, int32_t depth, int64_t* consumed) {
  *consumed = 0;
  // Input comes from downloaded files: deep nesting must fail, not exhaust the stack.
  if (depth > kASN1MaximumDepth) return false;
  const uint8_t* rangeEnd = start + rangeLength;
  const uint8_t* position = start;
  do {
    if (position >= bufferEnd) return false;
    ASN1Header header;
    if (!ASN1_DecodeTL(position, rangeEnd, &header)) return false;
    if (indefinite && header.identifier == 0) {
      *consumed = position + 2 - start;
      return true;
    }
    ASN1Struct* child = ASN1_NewNode(kClassCreatePlain);
    child->nodeStart = position;
    child->tag = header.identifier;
    child->valueSize = header.length;
    child->valuePointer = position + header.headerLength;
    node->children.push_back(child);
    const uint8_t* contents = child->valuePointer;
    const int32_t type = header.identifier & kTagNumberMask;
    if ((header.identifier & kConstructed) != 0) {
      int64_t used = 0;
      bool hasContents = header.indefinite ? rangeEnd > contents : header.length > 0;
      if (hasContents) {
        // An indefinite element runs to its marker or to the end of the enclosing range.
        int64_t contentsRange = header.indefinite ? rangeEnd - contents : header.length;
        if (!ASN1_DecodeRange(child, bufferEnd, contents, contentsRange, header.indefinite, depth + 1, &used)) {
          ASN1_ResetChildren(node);
          return false;
        }
        child->valueSize = static_cast<int32_t>(used);
      }
      position = contents + used;
    } else {
      if ((type == ASN1_TYPE_BIT_STRING || type == ASN1_TYPE_OCTET_STRING) && header.length > 0) {
        // Encapsulated DER (extension values, keys inside BIT STRINGs); arbitrary bytes just fail.
        int64_t ignored = 0;
        ASN1_DecodeRange(child, bufferEnd, contents, header.length, false, depth + 1, &ignored);
      }
      position = contents + header.length;
    }
  } while (rangeEnd - position >= 2);
  *consumed = position - start;
  return true;
}

bool ASN1_DecodeInto(ASN1Struct* node, const uint8_t* bytes, int32_t length) {
  if (length <= 0) return false;
  int64_t consumed = 0;
  return ASN1_DecodeRange(node, bytes + length, bytes, length, false, 1, &consumed);
}

// ---------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------

ASN1Struct* ASN1_NodeOfType(void* handle, int32_t type) {
  ASN1Struct* node = ASN1_SelfOrNull(handle);
  if (node == nullptr || (node->tag & kTagNumberMask) != type) return nullptr;
  return node;
}

// The dotted text of an OBJECT IDENTIFIER's contents; false when the contents are empty, end
// inside an arc or hold an arc too large for 64 bits. The first subidentifier carries the first
// two arcs and may itself span several octets (2.999 is 0x88 0x37).
bool ASN1_OidText(const ASN1Struct* node, std::string* text) {
  text->clear();
  const uint8_t* octets = node->valuePointer;
  const int32_t size = node->valueSize;
  if (size < 1) return false;
  char arc[48];
  uint64_t value = 0;
  bool open = false;
  bool first = true;
  for (int32_t index = 0; index < size; index++) {
    if (value > (UINT64_MAX >> 7)) return false;
    value = (value << 7) | (octets[index] & 0x7f);
    open = (octets[index] & 0x80) != 0;
    if (open) continue;
    if (first) {
      uint64_t top = value < 80 ? value / 40 : 2;
      String_Print(arc, sizeof(arc), "%llu.%llu", static_cast<unsigned long long>(top),
                   static_cast<unsigned long long>(value - top * 40));
      first = false;
    } else {
      String_Print(arc, sizeof(arc), ".%llu", static_cast<unsigned long long>(value));
    }
    text->append(arc);
    value = 0;
  }
  return !open;
}

// Two digits taken as they are: characters other than digits give whatever their codes give.
int32_t ASN1_TwoDigits(const uint8_t* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

bool ASN1_FindInt(ASN1Struct* node, const char* oid, int32_t depth, void** found) {
  std::string text;
  if ((node->tag & kTagNumberMask) == ASN1_TYPE_OBJECT_IDENTIFIER && ASN1_OidText(node, &text) && text == oid) {
    return true;
  }
  if (depth != -1 && depth < 1) return false;
  const int32_t childDepth = depth == -1 ? -1 : depth - 1;
  for (size_t index = 0; index < node->children.size(); index++) {
    if (!ASN1_FindInt(node->children[index], oid, childDepth, found)) continue;
    if (*found != nullptr) return true;
    // The identifier itself matched: the answer is the element that follows it.
    if (index + 1 >= node->children.size()) return false;
    *found = node->children[index + 1];
    return true;
  }
  return false;
}

// Octets of the minimal big-endian form of a length (1 for 0).
int32_t ASN1_LengthOctets(int64_t length) {
  int32_t octets = 1;
  while (octets < 8 && (length >> (8 * octets)) != 0) octets++;
  return octets;
}

// Writes identifier and length at out: the short form below 128, else 0x80 | octet count and the
// minimal length octets. Returns the header length.
int32_t ASN1_WriteHeader(uint8_t* out, uint8_t identifier, int32_t length) {
  out[0] = identifier;
  if (length < 0x80) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  const int32_t octets = ASN1_LengthOctets(length);
  out[1] = static_cast<uint8_t>(0x80 | octets);
  for (int32_t index = 0; index < octets; index++) {
    out[2 + index] = static_cast<uint8_t>(length >> (8 * (octets - 1 - index)));
  }
  return 2 + octets;
}

int32_t ASN1_HeaderLengthFor(int64_t length) { return length < 0x80 ? 2 : 2 + ASN1_LengthOctets(length); }

// Resets the optional node and decodes the encoding into it.
bool ASN1_RedecodeOptional(void* handle, const uint8_t* bytes, int32_t length) {
  if (handle == nullptr) return true;
  ASN1Struct* node = ASN1_Self(handle);
  ASN1_ResetChildren(node);
  return ASN1_DecodeInto(node, bytes, length);
}

}  // namespace

ASN1Struct::~ASN1Struct() { ASN1_ResetChildren(this); }

// ---------------------------------------------------------------------------------------------
// Life cycle and access
// ---------------------------------------------------------------------------------------------

bool ASN1_Create(void** handle) {
  Debug_CheckPointer(handle);
  *handle = ASN1_NewNode(kClassCreateInstanceId);
  return true;
}

bool ASN1_Delete(void** handle) {
  Debug_CheckPointer(handle);
  return ASN1_DeleteInt(handle);
}

void* ASN1_AddRef(void* handle) { return Class_AddRef(ASN1_Self(handle)); }

int32_t ASN1_Release(void** handle) {
  Debug_CheckPointer(handle);
  ASN1_Self(*handle);
  return Class_Release(handle);
}

bool ASN1_GetInstanceId(void* handle, char* text, int32_t capacity) {
  ASN1Struct* self = ASN1_Self(handle);
  Debug_CheckPointer(text);
  // Element nodes are made by the thousand while decoding; they get an id only when one is asked for.
  if (self->header.InstanceId[0] == 0) Class_GenerateInstanceIdReal(self);
  String_CopyLength(text, self->header.InstanceId, std::min(capacity, kInstanceIdSize));
  return true;
}

bool ASN1_Reset(void* handle) {
  ASN1_ResetChildren(ASN1_Self(handle));
  return true;
}

bool ASN1_Decode(void* handle, const void* bytes, int32_t length) {
  if (handle == nullptr || bytes == nullptr) return false;
  return ASN1_DecodeInto(ASN1_Self(handle), static_cast<const uint8_t*>(bytes), length);
}

void* ASN1_GetElement(void* handle, int32_t index) {
  ASN1Struct* self = ASN1_SelfOrNull(handle);
  if (self == nullptr || index < 0 || index >= static_cast<int32_t>(self->children.size())) return nullptr;
  return self->children[index];
}

bool ASN1_GetElementCount(void* handle, int32_t* count) {
  Debug_CheckPointer(count);
  *count = 0;
  ASN1Struct* self = ASN1_SelfOrNull(handle);
  if (self == nullptr) return false;
  *count = static_cast<int32_t>(self->children.size());
  return true;
}

bool ASN1_GetTag(void* handle, uint8_t* tag) {
  ASN1Struct* self = ASN1_Self(handle);
  Debug_CheckPointer(tag);
  *tag = self->tag;
  return true;
}

int32_t ASN1_GetType(void* handle) {
  ASN1Struct* self = ASN1_SelfOrNull(handle);
  return self == nullptr ? 0 : self->tag & kTagNumberMask;
}

const uint8_t* ASN1_GetNodePtr(void* handle) { return ASN1_Self(handle)->nodeStart; }

int32_t ASN1_GetNodeSize(void* handle) {
  ASN1Struct* self = ASN1_Self(handle);
  if (self->nodeStart == nullptr) return 0;
  return static_cast<int32_t>(self->valuePointer + self->valueSize - self->nodeStart);
}

const uint8_t* ASN1_GetValuePtr(void* handle) { return ASN1_Self(handle)->valuePointer; }

int32_t ASN1_GetValueSize(void* handle) { return ASN1_Self(handle)->valueSize; }

// ---------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------

bool ASN1_ParseInt32(void* node, uint32_t* value) {
  Debug_CheckPointer(value);
  *value = 0;
  ASN1Struct* self = ASN1_NodeOfType(node, ASN1_TYPE_INTEGER);
  if (self == nullptr || self->valueSize > 4) return false;
  uint32_t result = 0;
  for (int32_t index = 0; index < self->valueSize; index++) result = (result << 8) | self->valuePointer[index];
  *value = result;
  return true;
}

bool ASN1_ParseBigInt(void* node, BigInt* value) {
  BigInt_Reset(value);
  ASN1Struct* self = ASN1_NodeOfType(node, ASN1_TYPE_INTEGER);
  if (self == nullptr) return false;
  static const uint8_t kNoOctets[1] = {0};
  const uint8_t* octets = self->valuePointer != nullptr ? self->valuePointer : kNoOctets;
  return BigInt_ImportBinary(value, octets, self->valueSize);
}

bool ASN1_ParseOid(void* node, char* text, int32_t capacity) {
  Debug_CheckPointer(text);
  if (capacity > 0) text[0] = 0;
  ASN1Struct* self = ASN1_NodeOfType(node, ASN1_TYPE_OBJECT_IDENTIFIER);
  if (self == nullptr) return false;
  std::string dotted;
  bool complete = ASN1_OidText(self, &dotted);
  String_CopyLength(text, dotted.c_str(), capacity);
  return complete;
}

bool ASN1_ParseString(void* node, char* text, int32_t capacity) {
  Debug_CheckPointer(text);
  if (capacity > 0) text[0] = 0;
  ASN1Struct* self = ASN1_SelfOrNull(node);
  if (self == nullptr) return false;
  switch (self->tag & kTagNumberMask) {
    case ASN1_TYPE_UTF8_STRING:
    case ASN1_TYPE_PRINTABLE_STRING:
    case ASN1_TYPE_TELETEX_STRING:
    case ASN1_TYPE_IA5_STRING:
      if (capacity > 0) {
        String_CopyLengthSafe(text, capacity, reinterpret_cast<const char*>(self->valuePointer), self->valueSize);
      }
      return true;
    case ASN1_TYPE_BMP_STRING: {
      // Copied into aligned units first: the contents may start at any octet.
      // An odd last octet is no character; an empty string stays empty.
      std::vector<char16_t> units(self->valueSize / 2);
      if (units.empty() || capacity <= 0) return true;
      std::memcpy(units.data(), self->valuePointer, units.size() * sizeof(char16_t));
      StringUtf16_ESCopyLengthToUtf8(text, capacity, units.data(), static_cast<int32_t>(units.size()));
      return true;
    }
    default:
      return false;
  }
}

namespace {

// A proleptic Gregorian calendar repeats itself every 400 years, which are exactly this many days.
constexpr int64_t kDaysPerGregorianCycle = 146097;
constexpr int32_t kFirstEncodedYear = 1970;

// The date and time fields as seconds since 1970 UTC. The encoder counts from 1970 on, so an
// earlier year is moved forward by whole 400-year cycles and the cycles taken off again.
bool ASN1_EncodeTime(double* seconds, int32_t year, const uint8_t* monthDayTime, int32_t timeDigits) {
  int32_t month = ASN1_TwoDigits(monthDayTime);
  int32_t day = ASN1_TwoDigits(monthDayTime + 2);
  int32_t hour = timeDigits >= 2 ? ASN1_TwoDigits(monthDayTime + 4) : 0;
  int32_t minute = timeDigits >= 4 ? ASN1_TwoDigits(monthDayTime + 6) : 0;
  int32_t second = timeDigits >= 6 ? ASN1_TwoDigits(monthDayTime + 8) : 0;
  int64_t cycles = 0;
  while (year < kFirstEncodedYear) {
    year += 400;
    cycles++;
  }
  if (!Time_GetEncoded(seconds, static_cast<uint8_t>(hour), static_cast<uint8_t>(minute),
                       static_cast<uint8_t>(second), static_cast<uint8_t>(month), static_cast<uint8_t>(day), year)) {
    return false;
  }
  *seconds -= static_cast<double>(cycles * kDaysPerGregorianCycle * 86400);
  return true;
}

}  // namespace

bool ASN1_ParseUTCTime(void* node, double* seconds) {
  Debug_CheckPointer(seconds);
  *seconds = 0;
  ASN1Struct* self = ASN1_NodeOfType(node, ASN1_TYPE_UTC_TIME);
  if (self == nullptr || self->valueSize < 6) return false;
  const int32_t twoDigitYear = ASN1_TwoDigits(self->valuePointer);
  const int32_t year = (twoDigitYear < 50 ? 2000 : 1900) + twoDigitYear;
  if (!ASN1_EncodeTime(seconds, year, self->valuePointer + 2, std::min(self->valueSize - 6, 6))) {
    *seconds = 0;
    return false;
  }
  return true;
}

bool ASN1_ParseGeneralizedTime(void* node, double* seconds) {
  Debug_CheckPointer(seconds);
  *seconds = 0;
  ASN1Struct* self = ASN1_NodeOfType(node, ASN1_TYPE_GENERALIZED_TIME);
  if (self == nullptr || self->valueSize < 10) return false;
  const int32_t year = ASN1_TwoDigits(self->valuePointer) * 100 + ASN1_TwoDigits(self->valuePointer + 2);
  if (!ASN1_EncodeTime(seconds, year, self->valuePointer + 4, std::min(self->valueSize - 8, 6))) {
    *seconds = 0;
    return false;
  }
  return true;
}

bool ASN1_ParseTime(void* node, double* seconds) {
  Debug_CheckPointer(seconds);
  *seconds = 0;
  ASN1Struct* self = ASN1_SelfOrNull(node);
  if (self == nullptr) return false;
  if ((self->tag & kTagNumberMask) == ASN1_TYPE_GENERALIZED_TIME) return ASN1_ParseGeneralizedTime(node, seconds);
  return ASN1_ParseUTCTime(node, seconds);
}

bool ASN1_Find(void* node, const char* oid, int32_t depth, void** found) {
  Debug_CheckPointer(oid);
  Debug_CheckPointer(found);
  *found = nullptr;
  ASN1Struct* self = ASN1_SelfOrNull(node);
  if (self == nullptr) return false;
  return ASN1_FindInt(self, oid, depth, found);
}

// ---------------------------------------------------------------------------------------------
// Encoders
// ---------------------------------------------------------------------------------------------

bool ASN1_EncodeBigInt(void* node, const BigInt* value, void* buffer, int32_t capacity) {
  Debug_CheckPointer(buffer);
  auto* out = static_cast<uint8_t*>(buffer);
  if (node != nullptr) ASN1_Self(node);
  if (capacity < 2) return false;
  // The contents are exported behind the short header and moved when the long form is needed.
  int32_t count = 0;
  if (!BigInt_ExportBinary(value, out + 2, capacity - 2, &count)) return false;
  const int32_t headerLength = ASN1_HeaderLengthFor(count);
  if (static_cast<int64_t>(headerLength) + count > capacity) return false;
  if (headerLength > 2) std::memmove(out + headerLength, out + 2, count);
  ASN1_WriteHeader(out, kIntegerIdentifier, count);
  return ASN1_RedecodeOptional(node, out, headerLength + count);
}

bool ASN1_EncodeSequenceAddNode(void* node, void* sequence, int32_t sequenceCapacity, const void* element,
                                int32_t elementCapacity, int32_t* totalLength) {
  Debug_CheckPointer(sequence);
  Debug_CheckPointer(element);
  Debug_CheckPointer(totalLength);
  *totalLength = 0;
  if (node != nullptr) ASN1_Self(node);
  Debug_AssertText(sequenceCapacity >= 2, "data_size >= 2", "DataSize is too small");
  auto* out = static_cast<uint8_t*>(sequence);
  const auto* addition = static_cast<const uint8_t*>(element);

  // The element must be complete within its buffer.
  ASN1Header elementHeader;
  if (elementCapacity < 2 || !ASN1_DecodeTL(addition, addition + elementCapacity, &elementHeader) ||
      elementHeader.indefinite) {
    return false;
  }
  const int64_t elementLength = static_cast<int64_t>(elementHeader.headerLength) + elementHeader.length;

  // The sequence so far: nothing yet (zero octets) or a SEQUENCE of definite length within its buffer.
  ASN1Header old;
  if (!ASN1_DecodeTL(out, out + sequenceCapacity, &old) || old.indefinite) return false;
  const int32_t oldType = old.identifier & kTagNumberMask;
  if (old.length == 0 ? (oldType != 0 && oldType != ASN1_TYPE_SEQUENCE) : oldType != ASN1_TYPE_SEQUENCE) return false;

  const int64_t newLength = static_cast<int64_t>(old.length) + elementLength;
  const int64_t newHeaderLength = ASN1_HeaderLengthFor(newLength);
  if (old.headerLength + newLength > sequenceCapacity || newHeaderLength + newLength > sequenceCapacity) return false;

  std::memmove(out + old.headerLength + old.length, addition, static_cast<size_t>(elementLength));
  if (newHeaderLength != old.headerLength) {
    std::memmove(out + newHeaderLength, out + old.headerLength, static_cast<size_t>(newLength));
  }
  ASN1_WriteHeader(out, kSequenceIdentifier, static_cast<int32_t>(newLength));
  *totalLength = static_cast<int32_t>(newHeaderLength + newLength);
  return ASN1_RedecodeOptional(node, out, *totalLength);
}

ASN1SaveResult ASN1_SaveFile(const void* der, int32_t size, const char* path) {
  Debug_CheckPointer(path);
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle releaseOnReturn(file);
  if (!File_Open(file, path, FILE_WRITE | FILE_TRUNCATE)) return ASN1SaveResult::kOpenFailed;
  int32_t written = 0;
  return File_Write(file, der, size, &written) && written == size ? ASN1SaveResult::kSaved
                                                                  : ASN1SaveResult::kWriteFailed;
}
