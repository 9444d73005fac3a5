// ELF files, 32-bit or 64-bit, little- or big-endian: their headers, sections found by name and
// the information values ("FileVersion", "ProductVersion", ...) kept as JSON in ".version.json".
#pragma once

#include <cstdint>

#include "core/stream.h"

// Values of the class byte (e_ident[4]) and of the byte-order byte (e_ident[5]).
constexpr int32_t kELFClass32 = 1;
constexpr int32_t kELFClass64 = 2;
constexpr uint8_t kELFDataBigEndian = 2;

constexpr int32_t kELFHeader32Size = 52;
constexpr int32_t kELFHeader64Size = 64;
constexpr int32_t kELFSection32Size = 40;
constexpr int32_t kELFSection64Size = 64;

// The section holding the JSON document of information values, and the regions where the embedded
// data store and the skin store are looked for.
constexpr const char* kELFVersionSectionName = ".version.json";
constexpr const char* kELFDataStoreSectionName = ".datastore";
constexpr const char* kELFSkinStoreSectionName = ".skinstore";

// File headers with their fields in host byte order.
struct ELFHeader32 {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint32_t entry;
  uint32_t programHeaderOffset;
  uint32_t sectionHeaderOffset;
  uint32_t flags;
  uint16_t headerSize;
  uint16_t programHeaderEntrySize;
  uint16_t programHeaderCount;
  uint16_t sectionHeaderEntrySize;
  uint16_t sectionHeaderCount;
  uint16_t sectionNameIndex;
};

// The 64-bit form; ELFFile_GetHeaders also gives a 32-bit file's header widened to it, so the
// section walk reads one shape for both classes (ident keeps the class and byte order).
struct ELFHeader64 {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t programHeaderOffset;
  uint64_t sectionHeaderOffset;
  uint32_t flags;
  uint16_t headerSize;
  uint16_t programHeaderEntrySize;
  uint16_t programHeaderCount;
  uint16_t sectionHeaderEntrySize;
  uint16_t sectionHeaderCount;
  uint16_t sectionNameIndex;
};

// A section header of either class, widened, in host byte order.
struct ELFSectionHeader {
  uint32_t name;  // offset of the NUL-terminated name in the section-name string table
  uint32_t type;
  uint64_t flags;
  uint64_t address;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint32_t info;
  uint64_t addressAlign;
  uint64_t entrySize;
};

// Reads the file header from the start of the stream: 1 or 2 (the class) for a valid header,
// else 0. header32 (may be null) is filled for a 32-bit file; header64 (may be null) for either
// class, a 32-bit header widened.
int32_t ELFFile_GetHeaders(Stream* stream, ELFHeader32* header32, ELFHeader64* header64);
// True when the header reads; a directory or a missing file is never valid.
bool ELFFile_IsValid(const char* path);
bool ELFFile_IsValidStream(Stream* stream);
// Reads the section header at the stream's position, in the file's class and byte order.
bool ELFFile_ReadSection(Stream* stream, const ELFHeader64* header, ELFSectionHeader* section);
// Finds a section by name (without regard to case); false with offset and size 0 when missing.
bool ELFFile_GetSectionOffset(Stream* stream, const char* name, uint64_t* offset, uint64_t* size);
// The ".datastore" or ".skinstore" section; false (offset and size 0) when it is missing, empty or
// does not lie wholly inside the file.
bool ELFFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint64_t* size);
bool ELFFile_GetSkinStoreOffset(Stream* stream, uint64_t* offset, uint64_t* size);
// Merges the root of the ".version.json" document into the dictionary and makes it
// case-insensitive; false when the section is missing or its JSON does not load.
bool ELFFile_GetInfoDictionary(const char* path, void* dictionary);
bool ELFFile_GetInfoDictionaryStream(Stream* stream, void* dictionary);
// One information value, the key compared without regard to case; the output is emptied first.
bool ELFFile_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity);

// Fills a dictionary with the information values of the file at a path.
typedef bool (*InfoDictionaryFunction)(const char* path, void* dictionary);
// One string information value, read through a fresh dictionary that the function fills; the
// lookup every reader of information values (ELF files, bundles, executables) shares.
bool ELFFile_GetInfoValueWith(InfoDictionaryFunction fill, const char* path, const char* key, char* out,
                              int32_t capacity);
