// X.509 certificates and X.500 names: a certificate keeps its DER bytes and reads the field groups
// that trust decisions need on demand; names are kept as CN, O and OU and compared by those alone.
//
// Certificate states: empty (X509_Create, X509_Reset) -> holding bytes (X509_CopyASN1 behind every
// build call) -> gathering levels (X509_BuildInt) -> shrunk (X509_Shrink, or any failed level): the
// tree is emptied, what was read stays, every level not read yet fails.
#include "crypto/x509.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/core.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/str.h"
#include "crypto/asn1.h"
#include "crypto/bigint.h"

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

struct X500Struct {
  // Each name field holds a terminated string of at most kX500FieldSize - 1 characters. An empty
  // string means the attribute was absent or refused.
  ClassHeader header;
  char O[kX500FieldSize];
  char OU[kX500FieldSize];
  char CN[kX500FieldSize];
};

struct X509Struct {
  ClassHeader header;
  ClassPrint print;
  // der is the certificate's own copy of its encoding. tbs, thumbprints, comparisons and saving
  // all read from it, so they keep working after the tree is shrunk.
  std::vector<uint8_t> der;
  const uint8_t* tbs = nullptr;  // the signed region, inside der
  int32_t tbsLength = 0;
  std::vector<uint8_t> san;  // contents of the subjectAltName extension value (GeneralNames)
  bool hasSan = false;
  int32_t version = 0;
  // serialNumber, issuer, subject, tree and publicKey are owned here and released by the
  // destructor or X509_Reset.
  BigInt* serialNumber = nullptr;
  X500 issuer = nullptr;
  X500 subject = nullptr;
  double notBefore = 0;
  double notAfter = 0;
  const HashInterfaceStruct* hashInterface = nullptr;
  // The signature bytes without the BIT STRING's leading unused-bits byte.
  std::vector<uint8_t> signature;
  void* tree = nullptr;  // decoded der; emptied, not dropped, once shrunk
  CryptAsymmetric publicKey = nullptr;
  bool authority = false;  // basicConstraints cA
  int32_t pathLength = -1;  // basicConstraints pathLenConstraint; -1 when absent
  bool hasKeyUsage = false;
  uint32_t keyUsage = 0;
  bool unknownCritical = false;  // a critical extension none of the readers here understands
  bool selfIssued = false;       // issuer and subject names encoded identically

  // Bookkeeping of the lazy reads.
  bool layoutRead = false;       // tbs and version recorded
  bool explicitVersion = false;  // tbsCertificate opens with the version field
  bool shrunk = false;
  // Bits 0 through kLevelCount - 1 are used, one per X509_LEVEL value. A set bit makes later
  // requests for that level return true without reading again.
  uint32_t levelsRead = 0;  // bit n: level n is available

  ~X509Struct();
};

namespace {

constexpr char kCommonNameOid[] = "2.5.4.3";
constexpr char kOrganizationOid[] = "2.5.4.10";
constexpr char kOrganizationUnitOid[] = "2.5.4.11";
constexpr char kSubjectAltNameOid[] = "2.5.29.17";
constexpr char kKeyUsageOid[] = "2.5.29.15";
constexpr char kBasicConstraintsOid[] = "2.5.29.19";
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kPemEnd[] = "-----END CERTIFICATE-----";
constexpr uint8_t kExtensionsIdentifier = 0xa3;
constexpr uint8_t kDnsNameIdentifier = 0x82;
// Buffer for the dotted text of an object identifier.
constexpr int32_t kOidTextSize = 320;
constexpr int32_t kLevelCount = 7;
// Names in the summary are cut here.
constexpr int32_t kDumpNameSize = 240;
constexpr int32_t kVerboseDetail = 1;

// Both checkers end the process on a null handle or a record of the wrong class.
X500Struct* X500_Self(void* handle) { return Class_CheckTagAs<X500Struct>(handle, kX500Tag, __FILE__, __LINE__); }

X509Struct* X509_Self(void* handle) { return Class_CheckTagAs<X509Struct>(handle, kX509Tag, __FILE__, __LINE__); }

// The deleters adapt the generic void** signature that Class_Create expects to the typed delete
// calls.
bool X500_DeleteFunction(void** handle) { return X500_Delete(reinterpret_cast<X500*>(handle)); }

bool X509_DeleteFunction(void** handle) { return X509_Delete(reinterpret_cast<X509Struct**>(handle)); }

}  // namespace

X509Struct::~X509Struct() {
  if (serialNumber != nullptr) BigInt_Delete(&serialNumber);
  if (issuer != nullptr) X500_Release(&issuer);
  if (subject != nullptr) X500_Release(&subject);
  if (tree != nullptr) ASN1_Release(&tree);
  if (publicKey != nullptr) CryptAsymmetric_Release(&publicKey);
}

// ---------------------------------------------------------------------------------------------
// X500
// ---------------------------------------------------------------------------------------------

namespace {

// A string value with a NUL inside would compare as the text before it ("good.example\0.evil").
bool HoldsNulCharacter(void* value) {
  // Value pointer and size are taken from the string's contents, not its header.
  const uint8_t* bytes = ASN1_GetValuePtr(value);
  const int32_t size = ASN1_GetValueSize(value);
  if (bytes == nullptr || size <= 0) return false;
  // Single-byte string types hold a NUL wherever any byte is zero.
  if (ASN1_GetType(value) != ASN1_TYPE_BMP_STRING) return memchr(bytes, 0, static_cast<size_t>(size)) != nullptr;
  // A BMPString is made of two-byte units, so only a zero pair at an even offset is a NUL. The
  // single zero byte in a unit such as 00 41 ('A') is not.
  for (int32_t index = 0; index + 1 < size; index += 2) {
    if (bytes[index] == 0 && bytes[index + 1] == 0) return true;
  }
  return false;
}

// Returns true only when the copied count equals the field's full length, that is, when nothing
// was cut to fit capacity.
bool CopyField(const char* field, char* out, int32_t capacity) {
  Debug_CheckPointer(out);
  const auto length = static_cast<int32_t>(strlen(field));
  return String_CopyLength(out, field, capacity) == length;
}

// A text made only of blanks becomes empty rather than a one-sided trim.
std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// ASCII only: host names and attribute names are compared without IDNA or locale rules.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lengths are compared first, so std::equal never reads past the shorter view.
bool EqualWithoutCase(std::string_view first, std::string_view second) {
  return first.size() == second.size() && std::equal(first.begin(), first.end(), second.begin(), [](char a, char b) {
           return AsciiLower(a) == AsciiLower(b);
         });
}

}  // namespace

bool X500_Create(X500* out) {
  Debug_CheckPointer(out);
  *out = Class_Create(X500Struct, kX500Tag, X500_DeleteFunction, kClassCreateInstanceId);
  return true;
}

CLASS_LIFECYCLE_DEFINE(X500, X500Struct, X500_Self);

// Only the first byte of each field is cleared. That is enough because every field is read as a
// terminated string.
bool X500_Reset(X500 handle) {
  X500Struct* self = X500_Self(handle);
  self->O[0] = 0;
  self->OU[0] = 0;
  self->CN[0] = 0;
  return true;
}

// The name is rebuilt from scratch. An attribute repeated in a later relative distinguished name
// overwrites the earlier value, and attributes other than CN, O and OU are ignored. The result is
// true when any of the three appeared, even if its value was refused.
bool X500_Build(X500 handle, void* nameNode) {
  X500Struct* self = X500_Self(handle);
  X500_Reset(self);
  bool found = false;
  int32_t count = 0;
  ASN1_GetElementCount(nameNode, &count);
  for (int32_t index = 0; index < count; index++) {
    // Only the first attribute of each relative distinguished name is looked at.
    void* attribute = ASN1_GetElement(ASN1_GetElement(nameNode, index), 0);
    char oid[kOidTextSize];
    if (!ASN1_ParseOid(ASN1_GetElement(attribute, 0), oid, sizeof(oid))) continue;
    char* field = nullptr;
    if (strcmp(oid, kCommonNameOid) == 0) {
      field = self->CN;
    } else if (strcmp(oid, kOrganizationOid) == 0) {
      field = self->O;
    } else if (strcmp(oid, kOrganizationUnitOid) == 0) {
      field = self->OU;
    } else {
      continue;
    }
    found = true;
    void* value = ASN1_GetElement(attribute, 1);
    // A value that cannot be parsed into the field, or that hides a NUL, leaves the field empty
    // instead of truncated text.
    if (!ASN1_ParseString(value, field, kX500FieldSize) || HoldsNulCharacter(value)) field[0] = 0;
  }
  return found;
}

bool X500_StringGet(const char* text, const char* attribute, char* out, int32_t capacity) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(attribute);
  Debug_CheckPointer(out);
  // out is terminated up front, so a failed lookup or an empty value leaves an empty string.
  if (capacity > 0) out[0] = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t equals = rest.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view name = TrimBlanks(rest.substr(0, equals));
    rest.remove_prefix(equals + 1);
    size_t comma = rest.find(',');
    std::string_view value = TrimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (EqualWithoutCase(name, attribute)) {
      if (!value.empty()) String_CopyLengthSafe(out, capacity, value.data(), static_cast<int32_t>(value.size()));
      return true;
    }
  }
  return false;
}

// The three lookups each scan the whole text independently. The result is true when any of them
// was found.
bool X500_StringBuild(X500 handle, const char* text) {
  X500Struct* self = X500_Self(handle);
  Debug_CheckPointer(text);
  X500_Reset(self);
  bool foundO = X500_StringGet(text, "O", self->O, kX500FieldSize);
  bool foundOU = X500_StringGet(text, "OU", self->OU, kX500FieldSize);
  bool foundCN = X500_StringGet(text, "CN", self->CN, kX500FieldSize);
  return foundO || foundOU || foundCN;
}

// Case-sensitive and limited to CN, O and OU. Two names that differ only in other attributes, or
// in attribute order, compare equal.
bool X500_Compare(X500 first, X500 second) {
  X500Struct* a = X500_Self(first);
  X500Struct* b = X500_Self(second);
  return strcmp(a->CN, b->CN) == 0 && strcmp(a->O, b->O) == 0 && strcmp(a->OU, b->OU) == 0;
}

bool X500_GetCN(X500 handle, char* out, int32_t capacity) { return CopyField(X500_Self(handle)->CN, out, capacity); }

bool X500_GetO(X500 handle, char* out, int32_t capacity) { return CopyField(X500_Self(handle)->O, out, capacity); }

bool X500_GetOU(X500 handle, char* out, int32_t capacity) { return CopyField(X500_Self(handle)->OU, out, capacity); }

// ---------------------------------------------------------------------------------------------
// X509: logging and life
// ---------------------------------------------------------------------------------------------

CLASS_PRINT_DEFINE_FAMILY(X509, X509_Self, print, "X509");

bool X509_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  X509Struct* self = X509_Self(handle);
  // Nothing is formatted unless verbose logging is on for the given level. A suppressed message
  // returns false.
  if (!X509_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool X509_GetVerbose(void* handle, bool* on) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

namespace {

// Drops every parsed field and owned buffer; the log record stays.
void X509_Reset(X509Struct* self) {
  // Each owned object is released and its pointer cleared, so X509_Reset can run any number of
  // times before the destructor.
  if (self->serialNumber != nullptr) BigInt_Delete(&self->serialNumber);
  if (self->issuer != nullptr) X500_Release(&self->issuer);
  if (self->subject != nullptr) X500_Release(&self->subject);
  if (self->tree != nullptr) ASN1_Release(&self->tree);
  if (self->publicKey != nullptr) CryptAsymmetric_Release(&self->publicKey);
  self->der.clear();
  // shrink_to_fit gives the DER buffer's memory back, not just its length.
  self->der.shrink_to_fit();
  self->tbs = nullptr;
  self->tbsLength = 0;
  self->san.clear();
  self->hasSan = false;
  self->version = 0;
  self->notBefore = 0;
  self->notAfter = 0;
  self->hashInterface = nullptr;
  self->signature.clear();
  self->authority = false;
  self->pathLength = -1;
  self->hasKeyUsage = false;
  self->keyUsage = 0;
  self->unknownCritical = false;
  self->selfIssued = false;
  self->layoutRead = false;
  self->explicitVersion = false;
  self->shrunk = false;
  self->levelsRead = 0;
}

// What every builder shares: a reset, then a private copy of the bytes.
bool X509_CopyASN1(X509Struct* self, const void* bytes, int32_t length) {
  // The reset comes before the input checks. A null or empty input therefore leaves an empty
  // certificate, not the old one.
  X509_Reset(self);
  if (bytes == nullptr || length <= 0) return false;
  const auto* begin = static_cast<const uint8_t*>(bytes);
  self->der.assign(begin, begin + length);
  return true;
}

}  // namespace

bool X509_Create(X509Struct** out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(X509Struct, kX509Tag, X509_DeleteFunction, kClassCreateInstanceId);
  // The log record is set up once here. X509_Reset keeps it, so reuse of the certificate keeps its
  // log callback.
  ClassPrint_Setup(&self->print, self, "X509", __FILE__, __LINE__);
  *out = self;
  return true;
}

CLASS_LIFECYCLE_DEFINE(X509, X509Struct, X509_Self);

// ---------------------------------------------------------------------------------------------
// X509: building
// ---------------------------------------------------------------------------------------------

bool X509_Build(X509Struct* handle, void* node) {
  // Copies the node's whole encoding. The node's tree may be released right after, as
  // X509_BuildFromFile does.
  X509Struct* self = X509_Self(handle);
  return X509_CopyASN1(self, ASN1_GetNodePtr(node), ASN1_GetNodeSize(node));
}

bool X509_BuildFromBuffer(X509Struct* handle, const void* bytes, int32_t length) {
  return X509_CopyASN1(X509_Self(handle), bytes, length);
}

bool X509_Copy(X509Struct* handle, X509Struct* source) {
  X509Struct* self = X509_Self(handle);
  X509Struct* other = X509_Self(source);
  // Copying onto itself must not reset: the reset would clear the source bytes before they are
  // read. The result only reports whether bytes are held.
  if (self == other) return !self->der.empty();
  return X509_CopyASN1(self, other->der.data(), static_cast<int32_t>(other->der.size()));
}

namespace {

// Each 4 characters decode to at most 3 bytes, and 3 more cover a partial tail. For 1,000
// characters the buffer is 753 bytes. On failure the result is empty, and *decoded tells failure
// apart from an empty but valid decode.
std::vector<uint8_t> DecodeBase64(std::string_view text, bool* decoded) {
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  int32_t count = 0;
  *decoded = Base64_Decode(text.data(), static_cast<int32_t>(text.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &count);
  bytes.resize(*decoded ? static_cast<size_t>(count) : 0);
  return bytes;
}

std::string_view SkipBeginMarker(std::string_view text) {
  // The marker is removed only at the very start, so text before it is left in the body and
  // reaches the decoder.
  if (text.substr(0, sizeof(kPemBegin) - 1) == kPemBegin) text.remove_prefix(sizeof(kPemBegin) - 1);
  return text;
}

}  // namespace

// Everything from the end marker on is dropped, and String_Strip removes whatever it strips from
// the rest before decoding. A failure before X509_CopyASN1 leaves the certificate's previous
// contents in place.
bool X509_SetBase64(X509Struct* handle, const char* text, int32_t length) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(text);
  if (length <= 0) return false;
  std::string_view body = SkipBeginMarker(std::string_view(text, static_cast<size_t>(length)));
  body = body.substr(0, body.find(kPemEnd));
  // The stripper reads a terminated text: a NUL inside the body ends it there.
  std::string stripped(body);
  String_Strip(stripped.data(), stripped.c_str());
  stripped.resize(strlen(stripped.c_str()));
  bool decoded = false;
  std::vector<uint8_t> bytes = DecodeBase64(stripped, &decoded);
  if (!decoded || bytes.empty()) return false;
  return X509_CopyASN1(self, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Unlike X509_SetBase64, only CR and LF are removed, and the end marker is cut only when it is the
// last thing left. Each failure resets the certificate. An empty decode reaches
// X509_BuildFromBuffer and fails there with length 0.
bool X509_BuildFromBase64(X509Struct* handle, const char* text, int32_t length) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(text);
  if (length <= 0) {
    X509_Reset(self);
    return false;
  }
  std::string_view body = SkipBeginMarker(std::string_view(text, static_cast<size_t>(length)));
  std::string joined;
  joined.reserve(body.size());
  std::copy_if(body.begin(), body.end(), std::back_inserter(joined), [](char c) { return c != '\r' && c != '\n'; });
  if (std::string_view(joined).ends_with(kPemEnd)) joined.resize(joined.size() - (sizeof(kPemEnd) - 1));
  bool decoded = false;
  std::vector<uint8_t> bytes = DecodeBase64(joined, &decoded);
  if (!decoded) {
    X509_Reset(self);
    return false;
  }
  return X509_BuildFromBuffer(self, bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool X509_BuildFromFile(X509Struct* handle, const char* path) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(path);
  X509_Reset(self);
  uint64_t size = 0;
  // Files of more than 0x7fffffff bytes are refused because File_Read takes an int32_t count.
  // Empty files are refused as well.
  if (!Path_GetFileSize(path, &size) || size < 1 || size > 0x7fffffff) {
    Log_Debug("Invalid size for file [%s] (%I64d)", path, static_cast<int64_t>(size));
    return false;
  }
  std::vector<uint8_t> bytes(size);
  void* file = nullptr;
  File_Create(&file);
  // The scoped handles release the file and the tree on every return. X509_Build copies the
  // element's bytes, so nothing points into the tree afterwards.
  core::ScopedCoreHandle releaseOnReturn(file);
  int32_t got = 0;
  bool read = File_Open(file, path, FILE_READ | FILE_SHAREREAD) &&
              File_Read(file, bytes.data(), static_cast<int32_t>(size), &got) && got == static_cast<int32_t>(size);
  void* tree = nullptr;
  ASN1_Create(&tree);
  core::ScopedCoreHandle releaseTree(tree);
  // Only the first top-level element is built from. Bytes after it in the file are decoded but
  // never kept.
  if (!read || !ASN1_Decode(tree, bytes.data(), got) || !X509_Build(self, ASN1_GetElement(tree, 0))) {
    Log_Debug("Invalid certificate file [%s]", path);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// X509: reading field groups
// ---------------------------------------------------------------------------------------------

namespace {

// The tbsCertificate element; none once the tree was shrunk.
void* TbsNode(X509Struct* self) { return ASN1_GetElement(ASN1_GetElement(self->tree, 0), 0); }

// Element i + offset of tbsCertificate, i being 1 when an explicit version leads it.
void* TbsField(X509Struct* self, int32_t offset) {
  // TbsField offsets: 0 serial number, 1 signature algorithm, 2 issuer, 3 validity, 4 subject, 5
  // subject public key info. explicitVersion shifts each one by one.
  return ASN1_GetElement(TbsNode(self), offset + (self->explicitVersion ? 1 : 0));
}

}  // namespace

namespace {

// The identifier octet; 0 for no node, so walks by index need no check at every step.
uint8_t IdentifierOf(void* node) {
  // An element that reports no tag also gives 0, which matches none of the identifiers below.
  uint8_t tag = 0;
  if (node != nullptr) ASN1_GetTag(node, &tag);
  return tag;
}

constexpr uint8_t kBooleanIdentifier = 0x01;
constexpr uint8_t kIntegerIdentifier = 0x02;
constexpr uint8_t kBitStringIdentifier = 0x03;
constexpr uint8_t kOctetStringIdentifier = 0x04;
constexpr uint8_t kSequenceIdentifier = 0x30;

// A tree that exists but was shrunk counts as unusable. A tree whose decode fails is still stored,
// so the shrink that follows empties it and marks the certificate shrunk.
bool EnsureTree(X509Struct* self) {
  if (self->tree != nullptr) return !self->shrunk;
  ASN1_Create(&self->tree);
  return ASN1_Decode(self->tree, self->der.data(), static_cast<int32_t>(self->der.size()));
}

// The signed region and the version, recorded by the first read.
bool ReadLayout(X509Struct* self) {
  // Runs before every level, but reads only once. tbs and tbsLength point into der, not into the
  // tree, so signature checks still work after shrinking.
  if (self->layoutRead) return true;
  void* certificate = ASN1_GetElement(self->tree, 0);
  void* tbs = ASN1_GetElement(certificate, 0);
  if (IdentifierOf(certificate) != kSequenceIdentifier || IdentifierOf(tbs) != kSequenceIdentifier) return false;
  self->tbs = ASN1_GetNodePtr(tbs);
  self->tbsLength = ASN1_GetNodeSize(tbs);
  // With an explicit version, tbs's first element is the [0] wrapper, whose first element is the
  // INTEGER. Without one, the first element is the serial number and yields no INTEGER here.
  void* version = ASN1_GetElement(ASN1_GetElement(tbs, 0), 0);
  // The stored value is the encoded one: 2 for a version 3 certificate. Later reads test version
  // >= 2 for extensions.
  if (IdentifierOf(version) == kIntegerIdentifier) {
    uint32_t value = 0;
    // Values above 0x7fffffff do not fit version's int32_t and fail the layout.
    if (!ASN1_ParseInt32(version, &value) || value > 0x7fffffff) return false;
    self->version = static_cast<int32_t>(value);
    self->explicitVersion = true;
  }
  // Self-issued by the encodings, not by the three attributes names are compared by: a name that
  // differs anywhere counts as another authority.
  void* issuer = TbsField(self, 2);
  void* subject = TbsField(self, 4);
  // Sizes are compared before memcmp, so memcmp never reads past the shorter name.
  self->selfIssued = issuer != nullptr && subject != nullptr && ASN1_GetNodeSize(issuer) == ASN1_GetNodeSize(subject) &&
                     memcmp(ASN1_GetNodePtr(issuer), ASN1_GetNodePtr(subject),
                            static_cast<size_t>(ASN1_GetNodeSize(issuer))) == 0;
  self->layoutRead = true;
  return true;
}

bool ReadSerialNumber(X509Struct* self) {
  void* serial = TbsField(self, 0);
  if (IdentifierOf(serial) != kIntegerIdentifier) return false;
  BigInt* number = nullptr;
  // serialNumber is set only on success. A failed parse deletes the number and leaves the field
  // null.
  BigInt_Create(&number);
  if (!ASN1_ParseBigInt(serial, number)) {
    BigInt_Delete(&number);
    return false;
  }
  self->serialNumber = number;
  return true;
}

// The signature algorithms this system verifies: ECDSA with SHA-1 or SHA-2, PKCS #1 RSA, and the
// old OIW sha1WithRSA; the digest must also be one a trust decision may rest on.
bool IsAcceptedSignatureAlgorithm(X509Struct* self, const char* oid, const HashInterfaceStruct* hashInterface) {
  std::string_view text(oid);
  // Prefix matches accept every ECDSA-with-SHA-2 and PKCS #1 identifier. The two exact entries are
  // ECDSA with SHA-1 and the OIW sha1WithRSA.
  bool listed = text.starts_with("1.2.840.10045.4.3.") || text.starts_with("1.2.840.113549.1.1.") ||
                text == "1.2.840.10045.4.1" || text == "1.3.14.3.2.29";
  if (!listed) {
    X509_VerboseLog(self, kVerboseDetail, "Unsupported crypto algorithm %s", oid);
    return false;
  }
  // MD5 and CRC-32 collide on demand: a signature over them proves nothing about the certificate.
  if (hashInterface == &MD5_INTERFACE || hashInterface == &CRC_INTERFACE) {
    X509_VerboseLog(self, kVerboseDetail, "Weak signature digest refused %s", oid);
    return false;
  }
  return true;
}

bool ReadSignature(X509Struct* self) {
  void* certificate = ASN1_GetElement(self->tree, 0);
  char signedOid[kOidTextSize];
  char outerOid[kOidTextSize];
  // The algorithm inside the signed region and the outer one next to the signature must both parse
  // and match. The signature is then checked with the algorithm it was actually made under.
  if (!ASN1_ParseOid(ASN1_GetElement(TbsField(self, 1), 0), signedOid, sizeof(signedOid)) ||
      !ASN1_ParseOid(ASN1_GetElement(ASN1_GetElement(certificate, 1), 0), outerOid, sizeof(outerOid))) {
    return false;
  }
  if (!String_CompareWithoutCase(signedOid, outerOid)) return false;
  const HashInterfaceStruct* hashInterface = nullptr;
  if (!Hash_InterfaceFromOid(signedOid, &hashInterface)) return false;
  if (!IsAcceptedSignatureAlgorithm(self, signedOid, hashInterface)) return false;
  void* value = ASN1_GetElement(certificate, 2);
  // The contents' first byte is the BIT STRING's unused-bits count, so at least that byte must be
  // there, and the copy starts after it.
  if (IdentifierOf(value) != kBitStringIdentifier || ASN1_GetValueSize(value) < 1) return false;
  const uint8_t* contents = ASN1_GetValuePtr(value);
  self->signature.assign(contents + 1, contents + ASN1_GetValueSize(value));
  // hashInterface is set last, so a refused algorithm or a malformed signature never leaves a
  // digest recorded.
  self->hashInterface = hashInterface;
  return true;
}

// X500_Build is false when the name has none of CN, O and OU. A name made only of other attributes
// therefore fails the issuer or subject level.
bool ReadName(void* nameNode, X500* out) {
  X500 name = nullptr;
  X500_Create(&name);
  if (!X500_Build(name, nameNode)) {
    X500_Release(&name);
    return false;
  }
  *out = name;
  return true;
}

bool ReadValidity(X509Struct* self) {
  void* validity = TbsField(self, 3);
  // A date that can't be read stays 0: dates never decide anything here.
  // UTCTime for years through 2049, GeneralizedTime from 2050 on.
  if (!ASN1_ParseTime(ASN1_GetElement(validity, 0), &self->notBefore)) self->notBefore = 0;
  if (!ASN1_ParseTime(ASN1_GetElement(validity, 1), &self->notAfter)) self->notAfter = 0;
  return true;
}

// The subjectAltName extension's value, when the certificate has extensions and that one among them.
bool ReadSubjectAltName(X509Struct* self) {
  // Extensions, when present, are the last element of tbsCertificate, wrapped in [3].
  void* tbs = TbsNode(self);
  int32_t count = 0;
  ASN1_GetElementCount(tbs, &count);
  void* last = ASN1_GetElement(tbs, count - 1);
  // No extensions, or no subjectAltName among them, is not an error. hasSan simply stays false.
  if (count <= 0 || IdentifierOf(last) != kExtensionsIdentifier) return true;
  void* found = nullptr;
  if (!ASN1_Find(ASN1_GetElement(last, 0), kSubjectAltNameOid, 2, &found)) return true;
  // A critical extension puts its BOOLEAN here.
  if (IdentifierOf(found) != kOctetStringIdentifier) return false;
  const uint8_t* contents = ASN1_GetValuePtr(found);
  // The contents are copied, so the DNS names stay readable after the tree is shrunk.
  self->san.assign(contents, contents + ASN1_GetValueSize(found));
  self->hasSan = true;
  return true;
}

// The contents of an extension value (the OCTET STRING's), decoded on their own: exactly one element
// of the expected identifier, or none.
void* DecodeExtensionValue(void* tree, void* value, uint8_t identifier) {
  // The caller's tree receives the decode. Trailing bytes after the one element, or a different
  // identifier, give null.
  if (!ASN1_Decode(tree, ASN1_GetValuePtr(value), ASN1_GetValueSize(value))) return nullptr;
  int32_t count = 0;
  ASN1_GetElementCount(tree, &count);
  void* element = ASN1_GetElement(tree, 0);
  return count == 1 && IdentifierOf(element) == identifier ? element : nullptr;
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER (0..MAX) OPTIONAL }
bool ReadBasicConstraints(X509Struct* self, void* value) {
  void* tree = nullptr;
  ASN1_Create(&tree);
  core::ScopedCoreHandle releaseTree(tree);
  void* sequence = DecodeExtensionValue(tree, value, kSequenceIdentifier);
  int32_t count = 0;
  ASN1_GetElementCount(sequence, &count);
  // Empty contents decode to no sequence and fail. A sequence of more than two elements is not a
  // BasicConstraints value.
  if (sequence == nullptr || count > 2) return false;
  int32_t index = 0;
  void* element = ASN1_GetElement(sequence, index);
  // cA is optional. Its absence leaves authority false, and the next element is then read at the
  // same index.
  if (IdentifierOf(element) == kBooleanIdentifier) {
    if (ASN1_GetValueSize(element) != 1) return false;
    self->authority = ASN1_GetValuePtr(element)[0] != 0;
    element = ASN1_GetElement(sequence, ++index);
  }
  if (element != nullptr) {
    uint32_t limit = 0;
    // A negative limit (a leading bit set) is no limit the certificate may claim.
    if (IdentifierOf(element) != kIntegerIdentifier || ASN1_GetValueSize(element) < 1 ||
        (ASN1_GetValuePtr(element)[0] & 0x80) != 0 || !ASN1_ParseInt32(element, &limit) || limit > 0x7fffffff) {
      return false;
    }
    self->pathLength = static_cast<int32_t>(limit);
    index++;
  }
  // An element after the integer, or an element that is neither BOOLEAN nor INTEGER, leaves index
  // short of count and fails. {TRUE, 0} gives authority true, pathLength 0 and index 2 == count.
  // An empty sequence gives index 0 == count with the defaults.
  return index == count;
}

// KeyUsage ::= BIT STRING; named bit n is bit 7 - n % 8 of contents byte 1 + n / 8.
bool ReadKeyUsage(X509Struct* self, void* value) {
  void* tree = nullptr;
  ASN1_Create(&tree);
  core::ScopedCoreHandle releaseTree(tree);
  void* bits = DecodeExtensionValue(tree, value, kBitStringIdentifier);
  if (bits == nullptr) return false;
  const int32_t size = ASN1_GetValueSize(bits);
  // The first contents byte counts unused bits in the last byte, so it can only be 0 to 7.
  if (size < 1 || ASN1_GetValuePtr(bits)[0] > 7) return false;
  const uint8_t* contents = ASN1_GetValuePtr(bits);
  uint32_t usage = 0;
  // Example: contents 05 A0 set bits 0 and 2, so usage is 0x5. A 04 in the first data byte is
  // named bit 5 and sets 0x20. Bits beyond 31 or past the contents are not read.
  for (int32_t bit = 0; bit < 32 && 1 + bit / 8 < size; bit++) {
    if ((contents[1 + bit / 8] & (0x80 >> (bit % 8))) != 0) usage |= 1u << bit;
  }
  self->keyUsage = usage;
  self->hasKeyUsage = true;
  return true;
}

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }. An
// extension given twice is malformed: which of the two would hold?
bool ReadConstraints(X509Struct* self) {
  // Only a version 3 certificate (encoded value 2) has extensions. Earlier versions pass with the
  // defaults.
  if (self->version < 2) return true;
  void* tbs = TbsNode(self);
  int32_t count = 0;
  ASN1_GetElementCount(tbs, &count);
  void* last = ASN1_GetElement(tbs, count - 1);
  if (count <= 0 || IdentifierOf(last) != kExtensionsIdentifier) return true;
  void* extensions = ASN1_GetElement(last, 0);
  int32_t extensionCount = 0;
  ASN1_GetElementCount(extensions, &extensionCount);
  bool seenBasicConstraints = false;
  for (int32_t index = 0; index < extensionCount; index++) {
    void* extension = ASN1_GetElement(extensions, index);
    int32_t parts = 0;
    ASN1_GetElementCount(extension, &parts);
    char oid[kOidTextSize];
    // Each extension must be a SEQUENCE of OID, optional BOOLEAN and value. Anything else fails
    // the whole level.
    if (IdentifierOf(extension) != kSequenceIdentifier || parts < 2 || parts > 3 ||
        !ASN1_ParseOid(ASN1_GetElement(extension, 0), oid, sizeof(oid))) {
      return false;
    }
    void* criticalFlag = parts == 3 ? ASN1_GetElement(extension, 1) : nullptr;
    if (criticalFlag != nullptr && (IdentifierOf(criticalFlag) != kBooleanIdentifier ||
                                    ASN1_GetValueSize(criticalFlag) != 1)) {
      return false;
    }
    const bool isBasicConstraints = strcmp(oid, kBasicConstraintsOid) == 0;
    const bool isKeyUsage = strcmp(oid, kKeyUsageOid) == 0;
    // subjectAltName counts as understood even though the subject level reads it, not this loop.
    const bool isUnderstood = isBasicConstraints || isKeyUsage || strcmp(oid, kSubjectAltNameOid) == 0;
    // An unknown critical extension is only recorded, not refused. The caller decides through
    // X509_GetUnknownCriticalExtension.
    if (!isUnderstood && criticalFlag != nullptr && ASN1_GetValuePtr(criticalFlag)[0] != 0) {
      self->unknownCritical = true;
    }
    if (!isBasicConstraints && !isKeyUsage) continue;
    // The value is the last part whether or not the critical flag is present.
    void* value = ASN1_GetElement(extension, parts - 1);
    if (IdentifierOf(value) != kOctetStringIdentifier) return false;
    if (isBasicConstraints) {
      if (seenBasicConstraints || !ReadBasicConstraints(self, value)) return false;
      seenBasicConstraints = true;
    } else if (self->hasKeyUsage || !ReadKeyUsage(self, value)) {
      return false;
    }
  }
  return true;
}

bool ReadSubject(X509Struct* self) {
  X500 subject = nullptr;
  if (!ReadName(TbsField(self, 4), &subject)) return false;
  // The subjectAltName is read only for version 3. If it is malformed, the whole level fails: the
  // name is released and no partial SAN is left behind.
  if (self->version >= 2 && !ReadSubjectAltName(self)) {
    X500_Release(&subject);
    self->san.clear();
    self->hasSan = false;
    return false;
  }
  self->subject = subject;
  return true;
}

bool ReadPublicKey(X509Struct* self) {
  CryptAsymmetric key = nullptr;
  CryptAsymmetric_Create(&key);
  void* user = nullptr;
  ClassPrintLogCallback callback = nullptr;
  // The key inherits the certificate's log callback, so its messages reach the same place as the
  // certificate's.
  if (ClassPrint_GetLogCallback(&self->print, &user, &callback) && callback != nullptr) {
    CryptAsymmetric_SetLogCallback(key, user, callback);
  }
  // subjectPublicKeyInfo is handed whole to the key. A key it cannot load fails the level and
  // leaves publicKey null.
  if (!CryptAsymmetric_SetPublicKeyFromASN1(key, TbsField(self, 5))) {
    CryptAsymmetric_Release(&key);
    return false;
  }
  self->publicKey = key;
  return true;
}

bool ReadLevel(X509Struct* self, int32_t level) {
  switch (level) {
    case X509_LEVEL_SERIAL:
      return ReadSerialNumber(self);
    case X509_LEVEL_SIGNATURE:
      return ReadSignature(self);
    case X509_LEVEL_ISSUER:
      return ReadName(TbsField(self, 2), &self->issuer);
    case X509_LEVEL_VALIDITY:
      return ReadValidity(self);
    case X509_LEVEL_SUBJECT:
      return ReadSubject(self);
    case X509_LEVEL_PUBLIC_KEY:
      return ReadPublicKey(self);
    case X509_LEVEL_CONSTRAINTS:
      // A failure part-way can leave values already written, such as authority from
      // BasicConstraints before a bad KeyUsage. All of them are put back to the defaults.
      if (ReadConstraints(self)) return true;
      self->authority = false;
      self->pathLength = -1;
      self->hasKeyUsage = false;
      self->keyUsage = 0;
      self->unknownCritical = false;
      return false;
    default:
      return false;
  }
}

}  // namespace

bool X509_BuildInt(X509Struct* handle, int32_t level) {
  X509Struct* self = X509_Self(handle);
  // Any level outside 0 to kLevelCount - 1 is refused without touching the certificate.
  if (level < 0 || level >= kLevelCount) return false;
  const uint32_t bit = 1u << level;
  // A level already read stays available after shrinking, because its fields outlive the tree.
  if ((self->levelsRead & bit) != 0) return true;
  // A shrunk certificate or one without bytes cannot read anything new.
  if (self->der.empty() || self->shrunk) return false;
  if (!EnsureTree(self) || !ReadLayout(self) || !ReadLevel(self, level)) {
    // A failed level frees the tree: what was read stays, nothing new is read from now on.
    X509_Shrink(self);
    return false;
  }
  self->levelsRead |= bit;
  return true;
}

bool X509_Shrink(X509Struct* handle) {
  X509Struct* self = X509_Self(handle);
  // A certificate that never decoded has no tree and is left unshrunk. A later level can then
  // still decode it.
  if (self->tree == nullptr) return true;
  // The tree is reset rather than released, so EnsureTree's non-null test sees it and reports the
  // certificate as shrunk.
  ASN1_Reset(self->tree);
  self->shrunk = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// X509: getters
// ---------------------------------------------------------------------------------------------

bool X509_GetASN1(X509Struct* handle, const uint8_t** bytes, int32_t* length) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(bytes);
  Debug_CheckPointer(length);
  *bytes = self->der.empty() ? nullptr : self->der.data();
  *length = static_cast<int32_t>(self->der.size());
  return !self->der.empty();
}

bool X509_GetVersion(X509Struct* handle, int32_t* version) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(version);
  *version = self->version;
  // version is valid only once some level has run ReadLayout. Before that the result is false with
  // 0.
  return self->layoutRead;
}

bool X509_GetValidity(X509Struct* handle, double* notBefore, double* notAfter) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(notBefore);
  Debug_CheckPointer(notAfter);
  *notBefore = 0;
  *notAfter = 0;
  // Outputs are zeroed first, so a failed read never returns stale dates. Dates that could not be
  // read come back as 0 with true.
  if (!X509_BuildInt(self, X509_LEVEL_VALIDITY)) return false;
  *notBefore = self->notBefore;
  *notAfter = self->notAfter;
  return true;
}

bool X509_GetHashInterface(X509Struct* handle, const HashInterfaceStruct** out) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(out);
  *out = nullptr;
  if (!X509_BuildInt(self, X509_LEVEL_SIGNATURE)) return false;
  *out = self->hashInterface;
  return true;
}

bool X509_GetCryptAsymmetricHandle(X509Struct* handle, CryptAsymmetric* out) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(out);
  *out = nullptr;
  // The key stays owned by the certificate. A caller that keeps it must add its own reference, as
  // ThumbprintIsTrustedJWS does.
  if (!X509_BuildInt(self, X509_LEVEL_PUBLIC_KEY)) return false;
  *out = self->publicKey;
  return true;
}

bool X509_GetBasicConstraints(X509Struct* handle, bool* authority, int32_t* pathLength) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(authority);
  Debug_CheckPointer(pathLength);
  *authority = false;
  *pathLength = -1;
  // BasicConstraints, KeyUsage and the unknown-critical flag share the constraints level, so each
  // getter triggers the same single read.
  if (!X509_BuildInt(self, X509_LEVEL_CONSTRAINTS)) return false;
  *authority = self->authority;
  *pathLength = self->pathLength;
  return true;
}

bool X509_GetKeyUsage(X509Struct* handle, bool* present, uint32_t* usage) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(present);
  Debug_CheckPointer(usage);
  *present = false;
  *usage = 0;
  if (!X509_BuildInt(self, X509_LEVEL_CONSTRAINTS)) return false;
  *present = self->hasKeyUsage;
  *usage = self->keyUsage;
  return true;
}

bool X509_GetUnknownCriticalExtension(X509Struct* handle, bool* found) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(found);
  *found = false;
  if (!X509_BuildInt(self, X509_LEVEL_CONSTRAINTS)) return false;
  *found = self->unknownCritical;
  return true;
}

bool X509_IsSelfIssued(X509Struct* handle) {
  X509Struct* self = X509_Self(handle);
  // Reading the issuer level also runs ReadLayout, which is where selfIssued is set.
  return X509_BuildInt(self, X509_LEVEL_ISSUER) && self->selfIssued;
}

// The subject, issuer and serial getters do not build their levels. They return false until some
// other call has read those levels.
bool X509_GetSubjectHandle(X509Struct* handle, X500* out) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(out);
  *out = self->subject;
  return self->subject != nullptr;
}

bool X509_GetIssuerHandle(X509Struct* handle, X500* out) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(out);
  *out = self->issuer;
  return self->issuer != nullptr;
}

bool X509_GetSerialNumberHandle(X509Struct* handle, const BigInt** out) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(out);
  *out = self->serialNumber;
  return self->serialNumber != nullptr;
}

// ---------------------------------------------------------------------------------------------
// X509: signatures
// ---------------------------------------------------------------------------------------------

namespace {

bool IsWeakDigest(const HashInterfaceStruct* hashInterface) {
  return hashInterface == &MD5_INTERFACE || hashInterface == &CRC_INTERFACE;
}

}  // namespace

bool X509_VerifyDigest(X509Struct* handle, const void* digest, int32_t length, const void* signature,
                       int32_t signatureLength) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(digest);
  // The length names the digest's algorithm in the DigestInfo an RSA signer signs.
  if (length == MD5_INTERFACE.DigestSize || length == CRC_INTERFACE.DigestSize) {
    X509_VerboseLog(self, kVerboseDetail, "Weak digest refused (%d bytes)", length);
    return false;
  }
  // The public key is this certificate's own. For an issued certificate, this is the issuer's key
  // checking the subject's signature.
  if (!X509_BuildInt(self, X509_LEVEL_PUBLIC_KEY)) return false;
  // RSA_SIGNATURE_VERSION_PCS21 is not the PCS15 version, so an RSA key compares against the
  // DigestInfo the digest's length names rather than against the bare digest.
  if (!CryptAsymmetric_Verify(self->publicKey, digest, length, signature, signatureLength,
                              RSA_SIGNATURE_VERSION_PCS21)) {
    X509_VerboseLog(self, kVerboseDetail, "Verify signature failed");
    return false;
  }
  return true;
}

bool X509_VerifyHash(X509Struct* handle, void* hash, const void* signature, int32_t signatureLength) {
  X509Struct* self = X509_Self(handle);
  const HashInterfaceStruct* hashInterface = nullptr;
  Hash_GetInterface(hash, &hashInterface);
  // The digest's object decides weakness here. X509_VerifyDigest then checks its length as well.
  if (IsWeakDigest(hashInterface)) {
    X509_VerboseLog(self, kVerboseDetail, "Weak digest refused (%s)", hashInterface->Name);
    return false;
  }
  uint8_t digest[HASH_MAXSIZE];
  const int32_t size = Hash_GetDigestSize(hash);
  // The size is checked against the stack buffer before copying, so a larger digest is refused
  // rather than cut.
  if (size <= 0 || size > HASH_MAXSIZE || !Hash_GetDigest(hash, digest, sizeof(digest))) {
    X509_VerboseLog(self, kVerboseDetail, "Failed to get digest");
    return false;
  }
  return X509_VerifyDigest(self, digest, size, signature, signatureLength);
}

bool X509_VerifyIssued(X509Struct* issuer, X509Struct* subject) {
  X509Struct* issuerSelf = X509_Self(issuer);
  X509Struct* self = X509_Self(subject);
  // The subject's signature level supplies the digest, the signature bytes and (through
  // ReadLayout) the signed region. The issuer's public-key level is read later by
  // X509_VerifyDigest.
  if (!X509_BuildInt(self, X509_LEVEL_SIGNATURE)) return false;
  void* hash = nullptr;
  Hash_Create(&hash);
  core::ScopedCoreHandle releaseHash(hash);
  Hash_SetInterface(hash, self->hashInterface);
  // The signed region is hashed with the digest the subject names, straight from der, so this
  // works even when the subject was shrunk after that level.
  if (!Hash_Process(hash, self->tbs, self->tbsLength, nullptr)) {
    X509_VerboseLog(self, kVerboseDetail, "Hash process failed");
    return false;
  }
  return X509_VerifyHash(issuerSelf, hash, self->signature.data(), static_cast<int32_t>(self->signature.size()));
}

// The certificate is checked against its own public key. The names are not compared.
bool X509_IsSelfSigned(X509Struct* handle) { return X509_VerifyIssued(handle, handle); }

bool X509_Encrypt(X509Struct* handle, const void* data, int32_t length, void* output, int32_t capacity,
                  int32_t* outLength) {
  X509Struct* self = X509_Self(handle);
  if (!X509_BuildInt(self, X509_LEVEL_PUBLIC_KEY)) return false;
  return CryptAsymmetric_PublicKeyEncrypt(self->publicKey, data, length, output, capacity, outLength);
}

// ---------------------------------------------------------------------------------------------
// X509: comparisons
// ---------------------------------------------------------------------------------------------

bool X509_Compare(X509Struct* first, X509Struct* second) {
  X509Struct* a = X509_Self(first);
  X509Struct* b = X509_Self(second);
  // Byte-for-byte equality of the DER. Two empty certificates compare false.
  return !a->der.empty() && a->der == b->der;
}

bool X509_CompareIssuer(X509Struct* first, X509Struct* second) {
  X509Struct* a = X509_Self(first);
  X509Struct* b = X509_Self(second);
  // True when second's subject equals first's issuer, which makes second a candidate issuer of
  // first. Only CN, O and OU take part.
  return X509_BuildInt(a, X509_LEVEL_ISSUER) && X509_BuildInt(b, X509_LEVEL_SUBJECT) &&
         X500_Compare(a->issuer, b->subject);
}

bool X509_CompareByIssuerAndSerialNumber(X509Struct* handle, X500 issuer, const BigInt* serial) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(serial);
  // Both levels are built before comparing, so a certificate whose issuer or serial cannot be read
  // never matches.
  return X509_BuildInt(self, X509_LEVEL_ISSUER) && X509_BuildInt(self, X509_LEVEL_SERIAL) &&
         X500_Compare(self->issuer, issuer) && BigInt_Equal(self->serialNumber, serial);
}

bool X509_CompareBySubjectAndSerialNumber(X509Struct* handle, X500 subject, const BigInt* serial) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(serial);
  return X509_BuildInt(self, X509_LEVEL_SUBJECT) && X509_BuildInt(self, X509_LEVEL_SERIAL) &&
         X500_Compare(self->subject, subject) && BigInt_Equal(self->serialNumber, serial);
}

namespace {

// The dNSName entries of the subjectAltName, as the bytes the certificate holds.
std::vector<std::string_view> DnsNames(X509Struct* self) {
  std::vector<std::string_view> names;
  // Empty for certificates before version 3 and for those without a subjectAltName.
  if (!self->hasSan || self->san.empty()) return names;
  void* tree = nullptr;
  ASN1_Create(&tree);
  core::ScopedCoreHandle releaseTree(tree);
  // The SAN bytes are decoded into a temporary tree. Only the views into san leave this function.
  if (!ASN1_Decode(tree, self->san.data(), static_cast<int32_t>(self->san.size()))) return names;
  void* generalNames = ASN1_GetElement(tree, 0);
  int32_t count = 0;
  ASN1_GetElementCount(generalNames, &count);
  for (int32_t index = 0; index < count; index++) {
    void* name = ASN1_GetElement(generalNames, index);
    // Only context tag [2] entries (dNSName) are taken. IP addresses, e-mail addresses and other
    // forms are skipped.
    if (IdentifierOf(name) != kDnsNameIdentifier) continue;
    // The views point into san, which the certificate owns, not into the tree.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_GetValuePtr(name)),
                       static_cast<size_t>(ASN1_GetValueSize(name)));
  }
  return names;
}

bool HasOnlyWholeLabels(std::string_view name) {
  // Example: "example.com" passes, while ".com", "example." and "a..b" fail.
  return !name.empty() && name.front() != '.' && name.back() != '.' && name.find("..") == std::string_view::npos;
}

// RFC 6125 section 6.4: a "*" only as the whole left-most label, standing for exactly one label, and
// never right above a single label ("*.r" or "*" would cover a whole top-level domain).
bool MatchesHost(std::string_view pattern, std::string_view host) {
  // Host names with a NUL inside are refused, so "good.example\0.evil" cannot match
  // "good.example".
  if (host.empty() || memchr(host.data(), 0, host.size()) != nullptr) return false;
  // Patterns as long as a name field or longer are refused, the same limit a CN stored in
  // X500Struct has.
  if (pattern.empty() || pattern.size() >= static_cast<size_t>(kX500FieldSize) ||
      memchr(pattern.data(), 0, pattern.size()) != nullptr) {
    return false;
  }
  if (!pattern.starts_with("*.")) {
    // A "*" anywhere except a leading "*." makes the pattern match nothing. Without one, the
    // comparison ignores ASCII case.
    return pattern.find('*') == std::string_view::npos && EqualWithoutCase(pattern, host);
  }
  std::string_view base = pattern.substr(2);
  // The base after "*." must itself hold a dot. "*.com" is refused, while "*.example.com" is
  // allowed.
  if (!HasOnlyWholeLabels(base) || base.find('*') != std::string_view::npos ||
      base.find('.') == std::string_view::npos) {
    return false;
  }
  size_t firstDot = host.find('.');
  if (firstDot == 0 || firstDot == std::string_view::npos) return false;
  return EqualWithoutCase(host.substr(firstDot + 1), base);
}

}  // namespace

bool X509_CompareSubjectName(X509Struct* handle, const char* host) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(host);
  // The subject level is built only when it has not been read, and a failed build is detected by
  // subject staying null. Building it also loads the DNS names for version 3 certificates.
  if (self->subject == nullptr) X509_BuildInt(self, X509_LEVEL_SUBJECT);
  if (self->subject == nullptr) return false;
  std::vector<std::string_view> dnsNames = DnsNames(self);
  // With DNS names present the common name is not a host name of the certificate.
  if (dnsNames.empty()) return MatchesHost(self->subject->CN, host);
  return std::any_of(dnsNames.begin(), dnsNames.end(),
                     [host](std::string_view name) { return MatchesHost(name, host); });
}

// ---------------------------------------------------------------------------------------------
// X509: thumbprints, files, summary
// ---------------------------------------------------------------------------------------------

bool X509_Thumbprint(X509Struct* handle, const HashInterfaceStruct* hashInterface, void* digest,
                     int32_t capacity) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(hashInterface);
  Debug_CheckPointer(digest);
  // The digest covers the whole DER as held, needs no level, and stays available after shrinking.
  if (self->der.empty()) return false;
  return Hash_QuickDigest(hashInterface, self->der.data(), static_cast<int32_t>(self->der.size()), digest, capacity);
}

bool X509_Save(X509Struct* handle, const char* path) {
  X509Struct* self = X509_Self(handle);
  Debug_CheckPointer(path);
  if (self->der.empty()) return false;
  // Only a failure to open the file is logged. Any other failed result just returns false.
  ASN1SaveResult result = ASN1_SaveFile(self->der.data(), static_cast<int32_t>(self->der.size()), path);
  if (result == ASN1SaveResult::kOpenFailed) X509_Log(self, "Unable to open file (%s)", path);
  return result == ASN1SaveResult::kSaved;
}

namespace {

void LogName(X509Struct* self, const char* format, std::string_view name) {
  if (name.empty()) return;
  char cut[kDumpNameSize];
  // A name longer than the buffer is cut to kDumpNameSize - 1 characters before logging.
  String_CopyLengthSafe(cut, sizeof(cut), name.data(), static_cast<int32_t>(name.size()));
  X509_Log(self, format, cut);
}

void LogThumbprints(X509Struct* self, const HashInterfaceStruct* hashInterface, const char* hexFormat,
                    const char* base64Format) {
  uint8_t digest[HASH_MAXSIZE];
  // A thumbprint that fails is skipped with no message. Each of the hex and Base64 forms is logged
  // only when its conversion fits text.
  if (!X509_Thumbprint(self, hashInterface, digest, sizeof(digest))) return;
  char text[2 * HASH_MAXSIZE + 1];
  if (Hash_ConvertDigestToString(digest, hashInterface->DigestSize, text, sizeof(text))) X509_Log(self, hexFormat, text);
  int32_t count = 0;
  if (Base64_Encode(digest, hashInterface->DigestSize, text, sizeof(text), &count)) X509_Log(self, base64Format, text);
}

}  // namespace

bool X509_Dump(X509Struct* handle) {
  X509Struct* self = X509_Self(handle);
  if (self->der.empty()) return false;
  // Both builds may fail. The summary then leaves out whatever could not be read and still returns
  // true.
  X509_BuildInt(self, X509_LEVEL_SUBJECT);
  X509_BuildInt(self, X509_LEVEL_SERIAL);
  if (self->subject != nullptr) {
    LogName(self, "Common Name - %s", self->subject->CN);
    for (std::string_view name : DnsNames(self)) LogName(self, "Alt Name - %s", name);
    LogName(self, "Organization - %s", self->subject->O);
    LogName(self, "Organization Unit - %s", self->subject->OU);
  }
  if (self->serialNumber != nullptr) {
    // Two hex digits per byte plus the terminator.
    std::vector<char> hex(static_cast<size_t>(BigInt_ByteCount(self->serialNumber)) * 2 + 1);
    if (BigInt_ExportHex(self->serialNumber, hex.data(), static_cast<int32_t>(hex.size()))) {
      X509_Log(self, "Serial Number - %s", hex.data());
    }
  }
  LogThumbprints(self, &SHA1_INTERFACE, "SHA1 Thumbprint - %s", "SHA1 Base64 Thumbprint - %s");
  LogThumbprints(self, &SHA256_INTERFACE, "SHA256 Thumbprint - %s", "SHA256 Base64 Thumbprint - %s");
  return true;
}
