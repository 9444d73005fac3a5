// PE images: headers, the certificate table, the Authenticode image digest and the version
// resource. Every position and size comes from a downloaded file, so each is checked against the
// file's length before it is read or allocated.
#include "crypto/pefile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/elffile.h"
#include "core/hash.h"
#include "core/str.h"
#include "core/strw.h"
#include "crypto/codesignature.h"
#include "crypto/filereader-internal.h"

namespace {

using crypto_file::FileView;
using crypto_file::LittleU16;
using crypto_file::LittleU32;
using crypto_file::LittleU64;

// Little-endian "MZ", checked in the first two bytes of the 64-byte DOS header read by
// PEFile_ReadImage.
constexpr uint16_t kDOSMagic = 0x5a4d;
constexpr uint32_t kPESignature = 0x00004550;
// e_lfanew, the DOS header field that holds the file position of the PE signature.
constexpr uint32_t kDOSLfanewOffset = 60;
constexpr uint32_t kCOFFHeaderSize = 20;
// 4 bytes of signature, 20 of COFF header and 64 into the optional header: 4 + 20 + 64 = 88.
constexpr uint32_t kCheckSumOffset = 88;  // from the PE signature
// Position of the certificate data directory entry from the PE signature: 4 + 20 + 96 (PE32
// directories start) + 4 × 8 = 152.
constexpr uint32_t kCertificateEntry32Offset = 152;
// Same entry for PE32+, whose directories start at 112 into the optional header: 4 + 20 + 112 + 32
// = 168.
constexpr uint32_t kCertificateEntry64Offset = 168;
// INT32_MAX, so an accepted certificate length always fits the int32_t that
// PEFile_GetCertificateLength returns.
constexpr uint32_t kLargestCertificateLength = 2147483647;
// dwSignature that must open the VS_FIXEDFILEINFO before its version fields are read.
constexpr uint32_t kVersionFixedSignature = 0xfeef04bd;

// The headers of one image, widened to the PE32+ shape, with the positions the digest skips.
struct PEImage {
  // Stays -1 until PEFile_ReadImage succeeds.
  int32_t kind = -1;  // 32 or 64
  uint32_t peOffset = 0;
  PEHeader64 header{};
  // File position of the 8-byte certificate directory entry (address and size), which the image
  // digest leaves out.
  uint64_t certificateEntryOffset = 0;
  // Section table placed after a standard-size optional header (24 = 4 signature bytes + 20 COFF
  // bytes), ignoring sizeOfOptionalHeader; only the resource reader uses it.
  uint64_t StandardSectionTable() const {
    return uint64_t{peOffset} + 24 + (kind == 32 ? kPEOptionalHeader32Size : kPEOptionalHeader64Size);
  }
  // Section table placed after the optional header size the COFF header declares; used by the
  // digest and the image size.
  uint64_t SectionTable() const { return uint64_t{peOffset} + 24 + header.sizeOfOptionalHeader; }
  const PEDataDirectory& Certificates() const { return header.dataDirectories[kPECertificateDirectory]; }
};

// Reads the DOS header, follows e_lfanew, and widens a PE32 or PE32+ optional header into
// PEHeader64; false on a wrong magic or a short read.
bool PEFile_ReadImage(const FileView& view, PEImage* image) {
  *image = PEImage{};
  uint8_t dos[64];
  if (!view.ReadAt(0, dos, sizeof(dos)) || LittleU16(dos) != kDOSMagic) return false;
  uint32_t peOffset = LittleU32(dos + kDOSLfanewOffset);
  // Sized for the larger PE32+ header so either kind fits.
  uint8_t bytes[24 + kPEOptionalHeader64Size];
  // The first read takes only signature, COFF header and the 2-byte optional magic, since the full
  // header's length depends on that magic.
  if (!view.ReadAt(peOffset, bytes, 24 + 2) || LittleU32(bytes) != kPESignature) return false;
  uint16_t magic = LittleU16(bytes + 24);
  if (magic != kPEMagic32 && magic != kPEMagic64) return false;
  bool wide = magic == kPEMagic64;
  uint32_t optionalSize = wide ? kPEOptionalHeader64Size : kPEOptionalHeader32Size;
  if (!view.ReadAt(peOffset, bytes, 24 + optionalSize)) return false;

  const uint8_t* coff = bytes + 4;
  const uint8_t* optional = bytes + 4 + kCOFFHeaderSize;
  PEHeader64& header = image->header;
  header.machine = LittleU16(coff);
  header.numberOfSections = LittleU16(coff + 2);
  header.sizeOfOptionalHeader = LittleU16(coff + 16);
  header.characteristics = LittleU16(coff + 18);
  header.magic = magic;
  header.addressOfEntryPoint = LittleU32(optional + 16);
  // PE32 has BaseOfData at 24 and a 32-bit ImageBase at 28; PE32+ has a 64-bit ImageBase at 24.
  header.imageBase = wide ? LittleU64(optional + 24) : LittleU32(optional + 28);
  header.sectionAlignment = LittleU32(optional + 32);
  header.fileAlignment = LittleU32(optional + 36);
  header.sizeOfHeaders = LittleU32(optional + 60);
  header.checkSum = LittleU32(optional + 64);
  header.numberOfRvaAndSizes = LittleU32(optional + (wide ? 108 : 92));
  const uint8_t* directories = optional + (wide ? 112 : 96);
  // All 16 directory slots are read whatever numberOfRvaAndSizes says; every user of the
  // certificate slot checks that count first.
  for (int32_t index = 0; index < 16; index++) {
    header.dataDirectories[index].address = LittleU32(directories + index * 8);
    header.dataDirectories[index].size = LittleU32(directories + index * 8 + 4);
  }
  image->kind = wide ? 64 : 32;
  image->peOffset = peOffset;
  image->certificateEntryOffset = uint64_t{peOffset} + (wide ? kCertificateEntry64Offset : kCertificateEntry32Offset);
  return true;
}

// The certificate table: present in the header's directories and wholly inside the file.
bool PEFile_CertificateTable(const FileView& view, const PEImage& image, uint32_t* offset, uint32_t* size) {
  *offset = 0;
  *size = 0;
  // The certificate slot counts only when the header declares at least kPECertificateDirectory + 1
  // directories.
  if (image.header.numberOfRvaAndSizes <= kPECertificateDirectory) return false;
  const PEDataDirectory& table = image.Certificates();
  // The certificate directory's address is a file position, not an RVA, so it is checked against
  // the file's length directly.
  if (!view.Contains(table.address, table.size)) return false;
  *offset = table.address;
  *size = table.size;
  return true;
}

// dwLength of the first WIN_CERTIFICATE, inside its table.
bool PEFile_FirstCertificate(const FileView& view, uint32_t* offset, uint32_t* length) {
  *offset = 0;
  *length = 0;
  PEImage image;
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;
  // The first WIN_CERTIFICATE starts at the table's own offset.
  if (!PEFile_ReadImage(view, &image) || !PEFile_CertificateTable(view, image, &tableOffset, &tableSize)) return false;
  uint8_t field[4];
  // The table must hold at least the 4-byte dwLength field.
  if (tableSize < 4 || !view.ReadAt(tableOffset, field, sizeof(field))) return false;
  uint32_t entryLength = LittleU32(field);
  // An entry shorter than its own length field, or longer than the table, is refused.
  if (entryLength < 4 || entryLength > tableSize) return false;
  *offset = tableOffset;
  *length = entryLength;
  return true;
}

// name is 8 raw bytes and need not end in a NUL.
struct PESection {
  char name[8];
  uint32_t sizeOfRawData;
  uint32_t pointerToRawData;
};

// count headers from the given position; the whole table must lie inside the file.
bool PEFile_ReadSections(const FileView& view, uint64_t position, uint32_t count, std::vector<PESection>* sections) {
  sections->clear();
  std::vector<uint8_t> bytes;
  // count × size is formed in 64 bits; with a 16-bit section count it stays below 2.7 MB, and the
  // whole table is read at once.
  if (!view.ReadBytes(position, uint64_t{count} * kPESectionHeaderSize, &bytes)) return false;
  for (uint32_t index = 0; index < count; index++) {
    const uint8_t* entry = bytes.data() + size_t{index} * kPESectionHeaderSize;
    PESection section{};
    memcpy(section.name, entry, sizeof(section.name));
    section.sizeOfRawData = LittleU32(entry + 16);
    section.pointerToRawData = LittleU32(entry + 20);
    sections->push_back(section);
  }
  return true;
}

// A Stream whose one operation writes into a Hash object.
bool HashStream_Write(void* object, const void* data, int32_t length, int32_t* count) {
  return Hash_Process(object, data, length, count);
}
// Only Write is set, so this Stream can serve solely as a copy destination.
constexpr StreamVptr kHashStreamVptr = {.Peek = nullptr,
                                        .Write = HashStream_Write,
                                        .WriteAsync = nullptr,
                                        .Read = nullptr,
                                        .ReadAsync = nullptr,
                                        .Seek = nullptr,
                                        .Flush = nullptr,
                                        .Tell = nullptr,
                                        .Length = nullptr,
                                        .IsOpen = nullptr,
                                        .Close = nullptr};

// Hashes the half-open range [start, end); an empty range succeeds without seeking, a reversed or
// out-of-file one fails.
bool PEFile_HashRange(const FileView& view, Stream* hashStream, uint64_t start, uint64_t end) {
  if (end < start || !view.Contains(start, end - start)) return false;
  if (end == start) return true;
  return view.Seek(start) && Stream_CopyLength(hashStream, view.stream(), static_cast<int64_t>(end - start));
}

// alignment must be nonzero; e.g. 0x218 with alignment 0x200 gives 0x400.
uint64_t PEFile_RoundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Feeds the Authenticode image digest: headers except checksum and certificate entry, then each
// section's raw data in file order, then any bytes between the sections and the certificate table.
bool PEFile_HashImage(const FileView& view, void* hash) {
  PEImage image;
  if (!PEFile_ReadImage(view, &image)) return false;
  const PEHeader64& header = image.header;
  // fileAlignment 0 is refused because PEFile_RoundUp divides by it.
  if (header.numberOfRvaAndSizes <= kPECertificateDirectory || header.fileAlignment == 0) return false;
  std::vector<PESection> sections;
  if (!PEFile_ReadSections(view, image.SectionTable(), header.numberOfSections, &sections)) return false;
  // stable_sort keeps sections with equal raw-data positions in their table order.
  std::stable_sort(sections.begin(), sections.end(), [](const PESection& left, const PESection& right) {
    return left.pointerToRawData < right.pointerToRawData;
  });

  Stream hashStream{hash, &kHashStreamVptr, 0, nullptr};
  // With peOffset 0x80 the 4-byte checksum sits at 0xD8, so bytes 0xD8..0xDC are skipped; a PE32
  // certificate entry at 0x118 skips 0x118..0x120.
  uint64_t checkSum = uint64_t{image.peOffset} + kCheckSumOffset;
  // The header region ends after the last section header, rounded to fileAlignment: table at 0x178
  // with 4 sections ends at 0x218, hashed through 0x400.
  uint64_t headersEnd = PEFile_RoundUp(image.SectionTable() + uint64_t{header.numberOfSections} * kPESectionHeaderSize,
                                       header.fileAlignment);
  if (!PEFile_HashRange(view, &hashStream, 0, checkSum) ||
      !PEFile_HashRange(view, &hashStream, checkSum + 4, image.certificateEntryOffset) ||
      !PEFile_HashRange(view, &hashStream, image.certificateEntryOffset + 8, headersEnd))
    return false;

  uint64_t hashed = headersEnd;
  for (const PESection& section : sections) {
    // Sections with no raw data in the file contribute nothing.
    if (section.pointerToRawData == 0 || section.sizeOfRawData == 0) continue;
    uint64_t start = section.pointerToRawData;
    if (!PEFile_HashRange(view, &hashStream, start, start + section.sizeOfRawData)) return false;
    // hashed adds up raw sizes from headersEnd; it is not the end of the furthest section.
    hashed += section.sizeOfRawData;
  }
  uint64_t certificateSize = image.Certificates().size;
  // Trailing bytes are hashed only when the file extends beyond hashed plus the certificate table:
  // file 0x5000, hashed 0x4000, certificate 0x800 hashes 0x4000..0x4800.
  if (view.length() > hashed + certificateSize &&
      !PEFile_HashRange(view, &hashStream, hashed, view.length() - certificateSize))
    return false;
  return true;
}

// ---- Version resource ------------------------------------------------------------------------

// The resource section's raw data, from the section table that follows the standard-size
// optional header.
bool PEFile_ReadResourceSection(const FileView& view, std::vector<uint8_t>* data) {
  PEImage image;
  std::vector<PESection> sections;
  if (!PEFile_ReadImage(view, &image) ||
      !PEFile_ReadSections(view, image.StandardSectionTable(), image.header.numberOfSections, &sections))
    return false;
  for (const PESection& section : sections) {
    std::string_view name(section.name, strnlen(section.name, sizeof(section.name)));
    if (name.size() != 5 || !String_CompareLengthWithoutCase(name.data(), ".rsrc", 5)) continue;
    return view.ReadBytes(section.pointerToRawData, section.sizeOfRawData, data);
  }
  return false;
}

// UTF-16LE key with its NUL, as it stands in the resource.
std::string PEFile_Utf16Key(std::string_view key) {
  std::string bytes;
  for (char letter : key) {
    bytes += letter;
    bytes += '\0';
  }
  bytes.append(2, '\0');
  return bytes;
}

// Byte offset of the first match in data, or npos when absent.
size_t PEFile_Find(const std::vector<uint8_t>& data, const std::string& sought) {
  auto found = std::search(data.begin(), data.end(), sought.begin(), sought.end(),
                           [](uint8_t byte, char letter) { return byte == static_cast<uint8_t>(letter); });
  return found == data.end() ? std::string::npos : static_cast<size_t>(found - data.begin());
}

// Version resource structures start on four-byte boundaries: 0x1E becomes 0x20, 0x20 stays.
size_t PEFile_Align4(size_t position) { return (position + 3) & ~size_t{3}; }

// A NUL-terminated UTF-16LE text starting at position and ending before limit, as UTF-8; end
// receives the position after the NUL.
bool PEFile_ReadUtf16(const std::vector<uint8_t>& data, size_t position, size_t limit, std::string* text, size_t* end) {
  std::u16string units;
  for (size_t at = position; at + 2 <= limit; at += 2) {
    char16_t unit = LittleU16(data.data() + at);
    if (unit == 0) {
      *end = at + 2;
      // Three UTF-8 bytes per UTF-16 unit cover every unit, plus one for the terminator; the
      // buffer starts zeroed so text stops at a NUL.
      std::vector<char> utf8(units.size() * 3 + 1);
      StringUtf16_CopyLengthToUtf8(utf8.data(), static_cast<int32_t>(utf8.size()), units.c_str(),
                                   static_cast<int32_t>(units.size()));
      *text = utf8.data();
      return true;
    }
    units += unit;
  }
  return false;
}

// The String children of one StringTable in [position, end); false when none was stored.
bool PEFile_ReadStrings(const std::vector<uint8_t>& data, size_t position, size_t end, void* dictionary) {
  bool stored = false;
  while (position + 6 <= end) {
    size_t stringLength = LittleU16(data.data() + position);
    size_t valueUnits = LittleU16(data.data() + position + 2);
    // A length too short for the header, or one reaching past the table, ends the walk.
    if (stringLength < 6 || position + stringLength > end) break;
    size_t stringEnd = position + stringLength;
    std::string key;
    std::string value;
    size_t keyEnd = 0;
    size_t valueEnd = 0;
    if (!PEFile_ReadUtf16(data, position + 6, stringEnd, &key, &keyEnd)) break;
    size_t valueStart = PEFile_Align4(keyEnd);
    // A String whose declared value has no NUL before its end is skipped without storing, but the
    // walk goes on.
    if (valueUnits > 0 && PEFile_ReadUtf16(data, valueStart, stringEnd, &value, &valueEnd)) {
      Dictionary_SetStringByKey(dictionary, key.c_str(), value.c_str());
      stored = true;
    } else if (valueUnits == 0) {
      Dictionary_SetStringByKey(dictionary, key.c_str(), "");
      stored = true;
    }
    // The next String follows the value; a walk that would not move ends here.
    size_t next = PEFile_Align4(valueStart + valueUnits * 2);
    if (next <= position) break;
    position = next;
  }
  return stored;
}

// Only the first occurrence of the "StringFileInfo" key is used; its block header is the 6 bytes
// just before it.
bool PEFile_ReadStringFileInfo(const std::vector<uint8_t>& data, void* dictionary) {
  static const std::string kKey = PEFile_Utf16Key("StringFileInfo");
  size_t key = PEFile_Find(data, kKey);
  // A key closer than 6 bytes to the start leaves no room for its block header.
  if (key == std::string::npos || key < 6) return false;
  size_t blockStart = key - 6;
  // The block's wLength is capped to the data so a long claim cannot run past it.
  size_t blockEnd = std::min(data.size(), blockStart + LittleU16(data.data() + blockStart));
  bool stored = false;
  size_t table = PEFile_Align4(key + kKey.size());
  while (table + 6 <= blockEnd) {
    size_t tableLength = LittleU16(data.data() + table);
    if (tableLength < 6 || table + tableLength > blockEnd) break;
    // Header, then the eight-character language key with its NUL.
    size_t strings = PEFile_Align4(table + 6 + 18);
    if (PEFile_ReadStrings(data, strings, table + tableLength, dictionary)) stored = true;
    // Tables follow each other at four-byte alignment; any table that yields a String makes the
    // result true.
    table = PEFile_Align4(table + tableLength);
  }
  return stored;
}

bool PEFile_ReadFixedFileInfo(const std::vector<uint8_t>& data, void* dictionary) {
  static const std::string kKey = PEFile_Utf16Key("VS_VERSION_INFO");
  size_t key = PEFile_Find(data, kKey);
  if (key == std::string::npos) return false;
  // The fixed info is taken 34 bytes past the key: the key's 32 bytes plus two of padding.
  size_t fixed = key + 34;
  // 24 bytes cover the signature, structure version and the four version words read below.
  if (fixed > data.size() || data.size() - fixed < 24) return false;
  const uint8_t* info = data.data() + fixed;
  if (LittleU32(info) != kVersionFixedSignature) return false;
  // Each version is two words; e.g. most significant 0x00020001 and least 0x00030004 give the
  // parts 2, 1, 3 and 4.
  auto store = [&](const char* name, uint32_t mostSignificant, uint32_t leastSignificant) {
    char version[64];
    String_EncodeVersion(version, sizeof(version), static_cast<int32_t>(mostSignificant >> 16),
                         static_cast<int32_t>(mostSignificant & 0xffff), static_cast<int32_t>(leastSignificant >> 16),
                         static_cast<int32_t>(leastSignificant & 0xffff));
    Dictionary_SetStringByKey(dictionary, name, version);
  };
  store("FileVersion", LittleU32(info + 8), LittleU32(info + 12));
  store("ProductVersion", LittleU32(info + 16), LittleU32(info + 20));
  return true;
}

}  // namespace

// Returns 32 or 64 and fills only the matching header; the other stays cleared, and -1 leaves all
// outputs cleared.
int32_t PEFile_GetHeaders(Stream* stream, uint32_t* peOffset, PEHeader32* header32, PEHeader64* header64) {
  Debug_CheckPointer(stream);
  if (peOffset != nullptr) *peOffset = 0;
  if (header32 != nullptr) *header32 = PEHeader32{};
  if (header64 != nullptr) *header64 = PEHeader64{};
  FileView view(stream);
  PEImage image;
  if (!PEFile_ReadImage(view, &image)) return -1;
  // On success the stream is set back to position 0 for the caller.
  view.Seek(0);
  if (peOffset != nullptr) *peOffset = image.peOffset;
  const PEHeader64& wide = image.header;
  if (image.kind == 64 && header64 != nullptr) *header64 = wide;
  if (image.kind == 32 && header32 != nullptr) {
    PEHeader32 narrow{};
    narrow.machine = wide.machine;
    narrow.numberOfSections = wide.numberOfSections;
    narrow.sizeOfOptionalHeader = wide.sizeOfOptionalHeader;
    narrow.characteristics = wide.characteristics;
    narrow.magic = wide.magic;
    narrow.addressOfEntryPoint = wide.addressOfEntryPoint;
    // A PE32 image base came from a 32-bit field, so narrowing loses nothing.
    narrow.imageBase = static_cast<uint32_t>(wide.imageBase);
    narrow.sectionAlignment = wide.sectionAlignment;
    narrow.fileAlignment = wide.fileAlignment;
    narrow.sizeOfHeaders = wide.sizeOfHeaders;
    narrow.checkSum = wide.checkSum;
    narrow.numberOfRvaAndSizes = wide.numberOfRvaAndSizes;
    memcpy(narrow.dataDirectories, wide.dataDirectories, sizeof(narrow.dataDirectories));
    *header32 = narrow;
  }
  return image.kind;
}

bool PEFile_IsValidStream(Stream* stream) { return PEFile_GetHeaders(stream, nullptr, nullptr, nullptr) != -1; }

bool PEFile_IsValid(const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && PEFile_IsValidStream(file.stream());
}

// relative gives the entry RVA; otherwise the image base is added, so 0x1000 with base 0x400000
// gives 0x401000.
bool PEFile_GetEntryPointStream(Stream* stream, bool relative, uint64_t* address) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(address);
  *address = 0;
  FileView view(stream);
  PEImage image;
  if (!PEFile_ReadImage(view, &image)) return false;
  *address = image.header.addressOfEntryPoint + (relative ? 0 : image.header.imageBase);
  return true;
}

bool PEFile_GetEntryPoint(const char* path, bool relative, uint64_t* address) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(address);
  *address = 0;
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && PEFile_GetEntryPointStream(file.stream(), relative, address);
}

// Raw certificate directory values: unlike PEFile_GetDataStoreOffset, they are not checked against
// the file, and a zero size still succeeds.
bool PEFile_GetDataDirectoryOffset(Stream* stream, uint32_t* offset, uint32_t* size) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(offset);
  Debug_CheckPointer(size);
  *offset = 0;
  *size = 0;
  FileView view(stream);
  PEImage image;
  if (!PEFile_ReadImage(view, &image) || image.header.numberOfRvaAndSizes <= kPECertificateDirectory) return false;
  *offset = image.Certificates().address;
  *size = image.Certificates().size;
  return true;
}

// Succeeds only for a certificate table that lies inside the file and is not empty.
bool PEFile_GetDataStoreOffset(Stream* stream, uint32_t* offset, uint32_t* size) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(offset);
  Debug_CheckPointer(size);
  FileView view(stream);
  PEImage image;
  *offset = 0;
  *size = 0;
  return PEFile_ReadImage(view, &image) && PEFile_CertificateTable(view, image, offset, size) && *size != 0;
}

bool PEFile_GetCertificateOffset(Stream* stream, uint32_t* offset, uint32_t* length) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(offset);
  Debug_CheckPointer(length);
  return PEFile_FirstCertificate(FileView(stream), offset, length);
}

// Entries of 10 bytes or less are refused, as are lengths beyond INT32_MAX.
bool PEFile_GetCertificateLength(Stream* stream, int32_t* length) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(length);
  *length = 0;
  uint32_t offset = 0;
  uint32_t entryLength = 0;
  if (!PEFile_FirstCertificate(FileView(stream), &offset, &entryLength)) return false;
  if (entryLength <= 10 || entryLength > kLargestCertificateLength) return false;
  *length = static_cast<int32_t>(entryLength);
  return true;
}

// With a null buffer only the length is given; with one, the whole entry, 8-byte WIN_CERTIFICATE
// header included, is copied, and a capacity below the length writes nothing.
bool PEFile_GetCertificate(Stream* stream, void* buffer, int32_t capacity, int32_t* length) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(length);
  *length = 0;
  FileView view(stream);
  int32_t entryLength = 0;
  if (!PEFile_GetCertificateLength(stream, &entryLength)) return false;
  if (buffer != nullptr) {
    uint32_t offset = 0;
    uint32_t checked = 0;
    if (capacity < entryLength || !PEFile_FirstCertificate(view, &offset, &checked) ||
        !view.ReadAt(offset, buffer, static_cast<uint64_t>(entryLength)))
      return false;
  }
  *length = entryLength;
  return true;
}

// Presence of an acceptably sized first entry only; its signature is not checked.
bool PEFile_HasCertificateData(Stream* stream) {
  int32_t length = 0;
  return PEFile_GetCertificateLength(stream, &length);
}

bool PEFile_HasCertificate(const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && PEFile_HasCertificateData(file.stream());
}

// End of the section whose raw data starts last: position 0x3000 with size 0x800 gives 0x3800;
// equal positions keep the first in table order.
bool PEFile_GetImageSize(Stream* stream, uint32_t* size) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(size);
  *size = 0;
  FileView view(stream);
  PEImage image;
  std::vector<PESection> sections;
  if (!PEFile_ReadImage(view, &image) ||
      !PEFile_ReadSections(view, image.SectionTable(), image.header.numberOfSections, &sections))
    return false;
  const PESection* last = nullptr;
  for (const PESection& section : sections) {
    if (last == nullptr || section.pointerToRawData > last->pointerToRawData) last = &section;
  }
  if (last == nullptr) return false;
  uint64_t end = uint64_t{last->pointerToRawData} + last->sizeOfRawData;
  // No sections, an empty end, or an end beyond 32 bits fail.
  if (end == 0 || end > UINT32_MAX) return false;
  *size = static_cast<uint32_t>(end);
  return true;
}

// The callback handed to CodeSignature_VerifyContent; user is the Stream, which is rewound whether
// hashing succeeded or not.
bool PEFile_CalcSignedHash(void* user, void* hash) {
  Debug_CheckPointer(user);
  Debug_CheckPointer(hash);
  FileView view(static_cast<Stream*>(user));
  bool hashed = PEFile_HashImage(view, hash);
  view.Seek(0);
  return hashed;
}

bool PEFile_VerifyData(void* store, Stream* stream) {
  Debug_CheckPointer(stream);
  FileView view(stream);
  int32_t length = 0;
  // The entry must be longer than its WIN_CERTIFICATE header so the signed data that remains is
  // not empty.
  if (!PEFile_GetCertificateLength(stream, &length) || length <= kPEWinCertificateHeaderSize) return false;
  // The allocation is bounded: the length lies inside a certificate table that itself lies inside
  // the file.
  std::vector<uint8_t> entry(static_cast<size_t>(length));
  int32_t got = 0;
  if (!PEFile_GetCertificate(stream, entry.data(), length, &got) || got != length) return false;
  // The CMS signed data is the entry without its WIN_CERTIFICATE header.
  std::span<const uint8_t> signedData(entry.data() + kPEWinCertificateHeaderSize,
                                      entry.size() - kPEWinCertificateHeaderSize);
  // The verifier's callback finds the image where this call found it.
  if (!view.Seek(0)) return false;
  return CodeSignature_VerifyContent("PEFile", store, signedData, PEFile_CalcSignedHash, stream);
}

bool PEFile_Verify(void* store, const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && PEFile_VerifyData(store, file.stream());
}

// Version strings and fixed version numbers are both tried; either one succeeding is enough.
bool PEFile_GetInfoDictionaryStream(Stream* stream, void* dictionary) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(dictionary);
  std::vector<uint8_t> resources;
  if (!PEFile_ReadResourceSection(FileView(stream), &resources)) return false;
  // Set before filling, so keys are looked up without case.
  Dictionary_SetCaseSensitive(dictionary, false);
  bool strings = PEFile_ReadStringFileInfo(resources, dictionary);
  // Fixed-info values are written after the string values, under the names FileVersion and
  // ProductVersion.
  bool fixed = PEFile_ReadFixedFileInfo(resources, dictionary);
  return strings || fixed;
}

bool PEFile_GetInfoDictionary(const char* path, void* dictionary) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(dictionary);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && PEFile_GetInfoDictionaryStream(file.stream(), dictionary);
}

// Hands this file's dictionary reader to ELFFile_GetInfoValueWith along with the path, key and
// output buffer.
bool PEFile_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity) {
  return ELFFile_GetInfoValueWith(PEFile_GetInfoDictionary, path, key, out, capacity);
}
