// Mach-O executables: thin and universal (fat) headers, the LC_CODE_SIGNATURE load command, the
// embedded code signature (CMS signature and code directories with their page hashes), and UDIF
// disk-image trailers with their code-signature area. The bundle of an executable and the bundle's
// information values are core/appbundle's (MachOFile_GetAppBundlePath, AppBundle_GetMachOPath).
// Code-signature fields are big-endian; Mach-O headers are read in little-endian (host) order.
#pragma once

#include <cstdint>

#include "core/stream.h"

constexpr uint32_t kMachOFatMagic = 0xcafebabe;
constexpr uint32_t kMachOMagic32 = 0xfeedface;
constexpr uint32_t kMachOMagic64 = 0xfeedfacf;
constexpr uint32_t kMachOLoadCodeSignature = 0x1d;
constexpr uint32_t kMachOSuperBlobMagic = 0xfade0cc0;
constexpr uint32_t kMachOCodeDirectoryMagic = 0xfade0c02;
constexpr uint32_t kMachOSignatureBlobMagic = 0xfade0b01;
constexpr uint32_t kMachOSlotCodeDirectory = 0;
constexpr uint32_t kMachOSlotAlternateCodeDirectory = 0x1000;
constexpr uint32_t kMachOSlotSignature = 0x10000;
// Code pages above this size (log2) are refused: no signing tool writes pages beyond 64 KiB.
constexpr uint8_t kMachOLargestPageShift = 16;

struct MachOHeader32 {
  uint32_t magic;
  int32_t cpuType;
  int32_t cpuSubtype;
  uint32_t fileType;
  uint32_t commandCount;
  uint32_t commandsSize;
  uint32_t flags;
};

struct MachOHeader64 {
  uint32_t magic;
  int32_t cpuType;
  int32_t cpuSubtype;
  uint32_t fileType;
  uint32_t commandCount;
  uint32_t commandsSize;
  uint32_t flags;
  uint32_t reserved;
};

// 32 or 64 for a valid thin header (of the first slice of a fat file), else -1. sliceOffset
// receives the slice's offset; the header of its kind is filled, the other cleared (each may be null).
int32_t MachOFile_GetHeaders(Stream* stream, uint64_t* sliceOffset, MachOHeader32* header32, MachOHeader64* header64);
// True when the headers read; a directory or a missing file is never valid.
bool MachOFile_IsValid(const char* path);
bool MachOFile_IsValidStream(Stream* stream);
// From LC_CODE_SIGNATURE of the first slice; signatureOffset includes the slice offset.
bool MachOFile_GetCodeSignatureCommandOffset(Stream* stream, uint64_t* sliceOffset, uint64_t* signatureOffset,
                                             uint32_t* signatureSize);
// The CMS SignedData of the first slice's signature. With a null buffer only the size is given;
// with a buffer, false (nothing written) when capacity is below it.
bool MachOFile_GetCertificate(Stream* stream, void* buffer, int32_t capacity, int32_t* size);
bool MachOFile_HasCertificate(const char* path);
bool MachOFile_HasCertificateData(Stream* stream);
// The number of slices: 1 for a thin file, the architecture count of a fat file, 0 when invalid.
int32_t MachOFile_GetSliceCount(Stream* stream);

// Checks the first slice's code pages against its code directories and feeds each code directory
// tried into the Hash object (the signed content); true when one code directory's pages all match.
// user is the Stream, positioned at the file. Logs "MachO verification failed, code page hash does
// not match %d" with the page index, or "MachO verification failed, code directory hash failure".
bool MachOFile_CalcSignedHash(void* user, void* hash);
// Verifies every slice: its CMS signature through the signed-data verifier (crypto/codesignature.h)
// over its own code directory and pages. A fat file passes only when every slice passes.
bool MachOFile_VerifyData(void* store, Stream* stream);
bool MachOFile_Verify(void* store, const char* path);

// UDIF disk images: the last 512 bytes begin with "koly".
bool DMGFile_IsValid(const char* path);
bool DMGFile_IsValidStream(Stream* stream);
// The code-signature area named by the trailer (offset at 0x128, length's low 32 bits at 0x130);
// false when it does not lie inside the file before the trailer.
bool DMGFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint32_t* length);
