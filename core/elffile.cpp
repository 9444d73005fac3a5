// ELF files: the file header of either class and byte order, sections looked up by name through
// the section-name string table, and the information values of the ".version.json" section.
#include "core/elffile.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/str.h"

namespace {

// The four bytes every ELF file starts with. ELFFile_GetHeaders compares them before it looks at
// the class byte, so any other file gives 0.
constexpr uint8_t kELFMagic[4] = {0x7f, 'E', 'L', 'F'};

// Multi-byte fields in the byte order the file names.
class FieldReader {
 public:
  // Keeps only the pointer and does no bounds checks, so the bytes must outlive the reader and
  // every at + width must lie inside them.
  FieldReader(const uint8_t* bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(Unsigned(at, 2)); }
  uint32_t U32(size_t at) const { return static_cast<uint32_t>(Unsigned(at, 4)); }
  uint64_t U64(size_t at) const { return Unsigned(at, 8); }

 private:
  // Builds the value most significant byte first. Big-endian walks forward from at, little-endian
  // walks backward from at + width - 1. For example, bytes 0x34 0x12 read little-endian with width
  // 2 take 0x12 first, then 0x34, giving 0x1234.
  uint64_t Unsigned(size_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t index = 0; index < width; index++) {
      size_t position = bigEndian_ ? at + index : at + width - 1 - index;
      value = (value << 8) | bytes_[position];
    }
    return value;
  }
  const uint8_t* bytes_;
  bool bigEndian_;
};

// ident[5] is the byte-order byte. Any value other than big-endian, including an invalid one, is
// read as little-endian.
bool ELFFile_IsBigEndian(const uint8_t* ident) { return ident[5] == kELFDataBigEndian; }

// Reads exactly length bytes from offset; a short file gives false.
bool ELFFile_ReadAt(Stream* stream, uint64_t offset, void* buffer, int32_t length) {
  // Stream_Seek takes a signed offset, so a larger offset fails here instead of turning negative.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  if (!Stream_Seek(stream, static_cast<int64_t>(offset), kStreamSeekStart)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  int32_t total = 0;
  // A read may return fewer bytes than asked, so this loops until length is reached. A zero count
  // means the file ended, and that gives false rather than an endless loop.
  while (total < length) {
    int32_t count = 0;
    if (!Stream_Read(stream, bytes + total, length - total, &count) || count <= 0) return false;
    total += count;
  }
  return true;
}

// The section's bytes. Its extent comes from the file, so it must lie inside the file before
// anything is allocated for it.
bool ELFFile_ReadSectionBytes(Stream* stream, const ELFSectionHeader& section, std::vector<uint8_t>* bytes) {
  int64_t fileLength = 0;
  if (!Stream_Length(stream, &fileLength) || fileLength < 0) return false;
  uint64_t length = static_cast<uint64_t>(fileLength);
  // Written as a subtraction so that offset + size cannot overflow. For example, a file of 1000
  // bytes with offset 900 and size 200 fails because 200 > 100.
  if (section.offset > length || section.size > length - section.offset) return false;
  // ELFFile_ReadAt takes an int32_t length, so a larger section is refused before the vector is
  // sized.
  if (section.size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  bytes->resize(static_cast<size_t>(section.size));
  // An empty section succeeds with an empty vector and no seek.
  if (section.size == 0) return true;
  return ELFFile_ReadAt(stream, section.offset, bytes->data(), static_cast<int32_t>(section.size));
}

int32_t ELFFile_SectionHeaderSize(const ELFHeader64& header) {
  // The class byte sets the width of a section header: 40 bytes for a 32-bit file, 64 for anything
  // else. ELFFile_GetHeaders only accepts class 1 or 2.
  return header.ident[4] == kELFClass32 ? kELFSection32Size : kELFSection64Size;
}

// Positions the stream on the index-th section header.
bool ELFFile_SeekSection(Stream* stream, const ELFHeader64& header, uint32_t index) {
  // The product is taken in 64 bits. If it wraps the sum, the result ends up below the table
  // offset, which the next line catches.
  uint64_t position = header.sectionHeaderOffset + static_cast<uint64_t>(index) * header.sectionHeaderEntrySize;
  if (position < header.sectionHeaderOffset) return false;
  if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  return Stream_Seek(stream, static_cast<int64_t>(position), kStreamSeekStart);
}

// A path opened for reading in one attempt; directories are no ELF files.
class ELFReadFile {
 public:
  // For a null path, an empty path or a directory, file_ stays null and the destructor does
  // nothing. If File_Open fails, file_ is already set, so the destructor still closes and releases
  // it.
  explicit ELFReadFile(const char* path) {
    if (path == nullptr || path[0] == 0 || Path_DirectoryExists(path)) return;
    File_Create(&file_);
    File_SetRetries(file_, 1);
    if (!File_Open(file_, path, FILE_READ | FILE_QUIETMISSING) || !File_GetStreamHandle(file_, &stream_))
      stream_ = nullptr;
  }
  ~ELFReadFile() {
    if (file_ == nullptr) return;
    File_Close(file_);
    File_Release(&file_);
  }
  // A copy would close and release the same file a second time.
  ELFReadFile(const ELFReadFile&) = delete;
  ELFReadFile& operator=(const ELFReadFile&) = delete;
  Stream* stream() const { return stream_; }

 private:
  void* file_ = nullptr;
  Stream* stream_ = nullptr;
};

}  // namespace

// Both outputs are cleared first, so every failure leaves them zeroed.
int32_t ELFFile_GetHeaders(Stream* stream, ELFHeader32* header32, ELFHeader64* header64) {
  Debug_CheckPointer(stream);
  if (header32 != nullptr) *header32 = ELFHeader32{};
  if (header64 != nullptr) *header64 = ELFHeader64{};
  uint8_t bytes[kELFHeader64Size];
  // Only the 52 bytes of the shorter header are read first. A 32-bit file shorter than 64 bytes
  // still validates, and the rest is read only for class 64.
  if (!ELFFile_ReadAt(stream, 0, bytes, kELFHeader32Size)) return 0;
  if (memcmp(bytes, kELFMagic, sizeof(kELFMagic)) != 0) return 0;
  int32_t elfClass = bytes[4];
  if (elfClass != kELFClass32 && elfClass != kELFClass64) return 0;
  if (elfClass == kELFClass64 &&
      !ELFFile_ReadAt(stream, kELFHeader32Size, bytes + kELFHeader32Size, kELFHeader64Size - kELFHeader32Size))
    return 0;

  FieldReader field(bytes, ELFFile_IsBigEndian(bytes));
  ELFHeader64 wide{};
  memcpy(wide.ident, bytes, sizeof(wide.ident));
  // The fields up to offset 24 sit at the same place in both classes.
  wide.type = field.U16(16);
  wide.machine = field.U16(18);
  wide.version = field.U32(20);
  // The 32-bit fields are decoded once, then widened into wide. Callers that only ask for header64
  // can then walk sections the same way for either class.
  if (elfClass == kELFClass32) {
    ELFHeader32 narrow{};
    memcpy(narrow.ident, bytes, sizeof(narrow.ident));
    narrow.type = wide.type;
    narrow.machine = wide.machine;
    narrow.version = wide.version;
    narrow.entry = field.U32(24);
    narrow.programHeaderOffset = field.U32(28);
    narrow.sectionHeaderOffset = field.U32(32);
    narrow.flags = field.U32(36);
    narrow.headerSize = field.U16(40);
    narrow.programHeaderEntrySize = field.U16(42);
    narrow.programHeaderCount = field.U16(44);
    narrow.sectionHeaderEntrySize = field.U16(46);
    narrow.sectionHeaderCount = field.U16(48);
    narrow.sectionNameIndex = field.U16(50);
    wide.entry = narrow.entry;
    wide.programHeaderOffset = narrow.programHeaderOffset;
    wide.sectionHeaderOffset = narrow.sectionHeaderOffset;
    wide.flags = narrow.flags;
    wide.headerSize = narrow.headerSize;
    wide.programHeaderEntrySize = narrow.programHeaderEntrySize;
    wide.programHeaderCount = narrow.programHeaderCount;
    wide.sectionHeaderEntrySize = narrow.sectionHeaderEntrySize;
    wide.sectionHeaderCount = narrow.sectionHeaderCount;
    wide.sectionNameIndex = narrow.sectionNameIndex;
    if (header32 != nullptr) *header32 = narrow;
  } else {
    // The three 8-byte fields push flags from offset 36 to 48, and every field after it moves by
    // 12.
    wide.entry = field.U64(24);
    wide.programHeaderOffset = field.U64(32);
    wide.sectionHeaderOffset = field.U64(40);
    wide.flags = field.U32(48);
    wide.headerSize = field.U16(52);
    wide.programHeaderEntrySize = field.U16(54);
    wide.programHeaderCount = field.U16(56);
    wide.sectionHeaderEntrySize = field.U16(58);
    wide.sectionHeaderCount = field.U16(60);
    wide.sectionNameIndex = field.U16(62);
  }
  if (header64 != nullptr) *header64 = wide;
  // The class, 1 or 2. Any nonzero value therefore means valid.
  return elfClass;
}

// Only the file header is checked; the section table is not read.
bool ELFFile_IsValidStream(Stream* stream) { return ELFFile_GetHeaders(stream, nullptr, nullptr) != 0; }

bool ELFFile_IsValid(const char* path) {
  Debug_CheckPointer(path);
  ELFReadFile file(path);
  return file.stream() != nullptr && ELFFile_IsValidStream(file.stream());
}

bool ELFFile_ReadSection(Stream* stream, const ELFHeader64* header, ELFSectionHeader* section) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(header);
  Debug_CheckPointer(section);
  *section = ELFSectionHeader{};
  uint8_t bytes[kELFSection64Size];
  // Reads 40 or 64 bytes from wherever the stream stands. Callers position it with
  // ELFFile_SeekSection first.
  int32_t size = ELFFile_SectionHeaderSize(*header);
  int32_t count = 0;
  if (!Stream_Read(stream, bytes, size, &count) || count != size) return false;
  FieldReader field(bytes, ELFFile_IsBigEndian(header->ident));
  section->name = field.U32(0);
  section->type = field.U32(4);
  // In the 64-bit layout, link and info stay 4 bytes wide, at offsets 40 and 44.
  if (header->ident[4] == kELFClass32) {
    section->flags = field.U32(8);
    section->address = field.U32(12);
    section->offset = field.U32(16);
    section->size = field.U32(20);
    section->link = field.U32(24);
    section->info = field.U32(28);
    section->addressAlign = field.U32(32);
    section->entrySize = field.U32(36);
  } else {
    section->flags = field.U64(8);
    section->address = field.U64(16);
    section->offset = field.U64(24);
    section->size = field.U64(32);
    section->link = field.U32(40);
    section->info = field.U32(44);
    section->addressAlign = field.U64(48);
    section->entrySize = field.U64(56);
  }
  return true;
}

bool ELFFile_GetSectionOffset(Stream* stream, const char* name, uint64_t* offset, uint64_t* size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(offset);
  Debug_CheckPointer(size);
  *offset = 0;
  *size = 0;
  ELFHeader64 header;
  if (ELFFile_GetHeaders(stream, nullptr, &header) == 0) return false;
  // Entries are read by their stride; one shorter than the fields read would overlap the next.
  if (header.sectionHeaderEntrySize < ELFFile_SectionHeaderSize(header)) return false;
  // The name table must be one of the listed section headers, or no name can be read.
  if (header.sectionNameIndex >= header.sectionHeaderCount) return false;

  ELFSectionHeader names;
  std::vector<uint8_t> table;
  // The whole name table is read once. ELFFile_ReadSectionBytes has already checked that its size
  // fits inside the file.
  if (!ELFFile_SeekSection(stream, header, header.sectionNameIndex) || !ELFFile_ReadSection(stream, &header, &names) ||
      !ELFFile_ReadSectionBytes(stream, names, &table))
    return false;

  std::string_view wanted(name);
  // Headers are walked in index order and the first match returns, so with duplicate names the
  // lowest index wins.
  for (uint32_t index = 0; index < header.sectionHeaderCount; index++) {
    ELFSectionHeader section;
    if (!ELFFile_SeekSection(stream, header, index) || !ELFFile_ReadSection(stream, &header, &section)) return false;
    // A name offset outside the table is skipped rather than failing the whole search.
    if (section.name >= table.size()) continue;
    const char* text = reinterpret_cast<const char*>(table.data()) + section.name;
    // strnlen is bounded by the table's end, so an unterminated last name cannot run past the
    // buffer.
    size_t length = strnlen(text, table.size() - section.name);
    // Lengths are compared first because the compare below checks only length characters. Without
    // this, ".datastore" would match a wanted ".data".
    if (length != wanted.size()) continue;
    if (!String_CompareLengthWithoutCase(text, name, static_cast<int32_t>(length))) continue;
    *offset = section.offset;
    *size = section.size;
    return true;
  }
  // No match, so offset and size keep the zeros set at the start.
  return false;
}

namespace {

// A store region: a named, non-empty section inside the file; the stores' readers seek to it.
bool ELFFile_GetStoreSection(Stream* stream, const char* name, uint64_t* offset, uint64_t* size) {
  Debug_CheckPointer(stream);
  // ELFFile_GetSectionOffset does not check the extent, so it is checked here against the file
  // length, using the same subtraction that avoids overflow.
  if (!ELFFile_GetSectionOffset(stream, name, offset, size)) return false;
  int64_t fileLength = 0;
  bool inside = Stream_Length(stream, &fileLength) && fileLength >= 0 && *size != 0 &&
                *offset <= static_cast<uint64_t>(fileLength) && *size <= static_cast<uint64_t>(fileLength) - *offset;
  if (inside) return true;
  *offset = 0;
  *size = 0;
  return false;
}

}  // namespace

bool ELFFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint64_t* size) {
  return ELFFile_GetStoreSection(stream, kELFDataStoreSectionName, offset, size);
}

bool ELFFile_GetSkinStoreOffset(Stream* stream, uint64_t* offset, uint64_t* size) {
  return ELFFile_GetStoreSection(stream, kELFSkinStoreSectionName, offset, size);
}

bool ELFFile_GetInfoDictionaryStream(Stream* stream, void* dictionary) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(dictionary);
  ELFSectionHeader section{};
  // Only offset and size are filled, and they are all ELFFile_ReadSectionBytes uses.
  if (!ELFFile_GetSectionOffset(stream, kELFVersionSectionName, &section.offset, &section.size)) return false;
  std::vector<uint8_t> text;
  // An empty section counts as missing.
  if (section.size == 0 || !ELFFile_ReadSectionBytes(stream, section, &text)) return false;

  void* loaded = nullptr;
  Dictionary_Create(&loaded);
  core::ScopedCoreHandle releaseLoaded(loaded);
  void* json = nullptr;
  JSON_Create(&json);
  core::ScopedCoreHandle releaseJSON(json);
  JSON_SetDictionaryHandle(json, loaded);
  // The section text is not NUL-terminated, so its length is passed explicitly.
  if (!JSON_LoadBuffer(json, text.data(), static_cast<int32_t>(text.size()))) return false;
  // Only an object carries information values; the load gives it as the one keyless item.
  void* root = nullptr;
  Dictionary_SkipRoot(loaded, &root);
  if (root == loaded) return false;
  // This happens before the merge, so the dictionary becomes case-insensitive even when the root
  // is null or the merge fails.
  Dictionary_SetCaseSensitive(dictionary, false);
  // A null root loads successfully and merges nothing. Keys already in the dictionary are
  // overwritten by the file's values.
  return root == nullptr || Dictionary_Merge(dictionary, root, kDictionaryMergeOverwrite);
}

bool ELFFile_GetInfoDictionary(const char* path, void* dictionary) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(dictionary);
  ELFReadFile file(path);
  return file.stream() != nullptr && ELFFile_GetInfoDictionaryStream(file.stream(), dictionary);
}

bool ELFFile_GetInfoValueWith(InfoDictionaryFunction fill, const char* path, const char* key, char* out,
                              int32_t capacity) {
  Debug_CheckPointer(key);
  Debug_CheckPointer(out);
  // With a capacity of 0, out is never written.
  if (capacity > 0) out[0] = 0;
  void* dictionary = nullptr;
  // A fresh dictionary for each call, so no value from an earlier lookup can answer this one.
  // Lookups ignore case only if fill makes the dictionary case-insensitive, as
  // ELFFile_GetInfoDictionary does.
  Dictionary_Create(&dictionary);
  core::ScopedCoreHandle release(dictionary);
  return fill(path, dictionary) && Dictionary_GetStringByKey(dictionary, key, out, capacity);
}

bool ELFFile_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity) {
  // The ELF reader's own fill function: it opens the path and merges the ".version.json" values.
  return ELFFile_GetInfoValueWith(ELFFile_GetInfoDictionary, path, key, out, capacity);
}
