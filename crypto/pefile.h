// Windows PE images (PE32 and PE32+): validity and entry point, the Authenticode signature in the
// certificate table and the image digest it signs, the version resource's information values, and
// the extents where the embedded data store (certificate table) and skin store (image end) live.
// Offsets are relative to the stream's position when a call starts (the start of the image).
#pragma once

#include <cstdint>

#include "core/stream.h"

constexpr uint16_t kPEMagic32 = 0x10b;
constexpr uint16_t kPEMagic64 = 0x20b;
constexpr int32_t kPEOptionalHeader32Size = 224;
constexpr int32_t kPEOptionalHeader64Size = 240;
constexpr int32_t kPESectionHeaderSize = 40;
constexpr int32_t kPECertificateDirectory = 4;
constexpr int32_t kPEWinCertificateHeaderSize = 8;

struct PEDataDirectory {
  uint32_t address;  // file offset for the certificate table, else a relative virtual address
  uint32_t size;
};

// The fields of the COFF and optional headers this system uses, in host order.
struct PEHeader32 {
  uint16_t machine;
  uint16_t numberOfSections;
  uint16_t sizeOfOptionalHeader;
  uint16_t characteristics;
  uint16_t magic;
  uint32_t addressOfEntryPoint;
  uint32_t imageBase;
  uint32_t sectionAlignment;
  uint32_t fileAlignment;
  uint32_t sizeOfHeaders;
  uint32_t checkSum;
  uint32_t numberOfRvaAndSizes;
  PEDataDirectory dataDirectories[16];
};

struct PEHeader64 {
  uint16_t machine;
  uint16_t numberOfSections;
  uint16_t sizeOfOptionalHeader;
  uint16_t characteristics;
  uint16_t magic;
  uint32_t addressOfEntryPoint;
  uint64_t imageBase;
  uint32_t sectionAlignment;
  uint32_t fileAlignment;
  uint32_t sizeOfHeaders;
  uint32_t checkSum;
  uint32_t numberOfRvaAndSizes;
  PEDataDirectory dataDirectories[16];
};

// 32 or 64 for a valid PE32 or PE32+ image, else -1. peOffset receives e_lfanew; the header of
// the image's kind is filled (each out pointer may be null), the other cleared.
int32_t PEFile_GetHeaders(Stream* stream, uint32_t* peOffset, PEHeader32* header32, PEHeader64* header64);
// True when the headers read; a directory or a missing file is never valid.
bool PEFile_IsValid(const char* path);
bool PEFile_IsValidStream(Stream* stream);
// ImageBase + AddressOfEntryPoint, or AddressOfEntryPoint alone when relative is set.
bool PEFile_GetEntryPoint(const char* path, bool relative, uint64_t* address);
bool PEFile_GetEntryPointStream(Stream* stream, bool relative, uint64_t* address);

// The certificate table entry (data directory 4): its file offset and size.
bool PEFile_GetDataDirectoryOffset(Stream* stream, uint32_t* offset, uint32_t* size);
// The certificate table's extent, where the data store is looked for; false when its size is 0 or
// it does not lie inside the file.
bool PEFile_GetDataStoreOffset(Stream* stream, uint32_t* offset, uint32_t* size);
// The table's offset and the first WIN_CERTIFICATE's dwLength (at least 4, at most the table size).
bool PEFile_GetCertificateOffset(Stream* stream, uint32_t* offset, uint32_t* length);
// The first WIN_CERTIFICATE entry, header included. With a null buffer only the length is given;
// with a buffer, false (nothing written) when capacity is below the length.
bool PEFile_GetCertificate(Stream* stream, void* buffer, int32_t capacity, int32_t* length);
// dwLength of the first entry; false when it is 10 or less or above 2147483647.
bool PEFile_GetCertificateLength(Stream* stream, int32_t* length);
bool PEFile_HasCertificate(const char* path);
bool PEFile_HasCertificateData(Stream* stream);
// The end of the last section's raw data (largest PointerToRawData plus its SizeOfRawData);
// false when 0.
bool PEFile_GetImageSize(Stream* stream, uint32_t* size);

// Feeds the Authenticode image digest into the Hash object: everything but CheckSum, the
// certificate table entry and the certificate table. user is the Stream, positioned at the image.
bool PEFile_CalcSignedHash(void* user, void* hash);
// Verifies the image's Authenticode signature: the PKCS #7 SignedData of the first certificate
// entry, through the signed-data verifier (crypto/codesignature.h) with PEFile_CalcSignedHash.
bool PEFile_VerifyData(void* store, Stream* stream);
bool PEFile_Verify(void* store, const char* path);

// Information values of the version resource: the StringFileInfo strings of every language, then
// "FileVersion" and "ProductVersion" from the fixed file information. The dictionary is made
// case-insensitive.
bool PEFile_GetInfoDictionary(const char* path, void* dictionary);
bool PEFile_GetInfoDictionaryStream(Stream* stream, void* dictionary);
// One value, the key compared without regard to case; the output is emptied first.
bool PEFile_GetInfoValue(const char* path, const char* key, char* out, int32_t capacity);
