// The trust floor's half of the Executable module: which files are programs, whether they carry a
// code signature that checks, and the data store and skin store embedded in them outside their code.
#pragma once

#include <cstdint>

#include "core/executable.h"
#include "core/stream.h"

// Certificate stores are asked through this table (defined with the stores); only its address is
// passed through here.
struct CertStoreInterfaceStruct;

// The text form: the marker, then the text up to a NUL, kDataStoreTextLimit bytes or the region's end.
constexpr const char* kDataStoreTextMarker = "TWLDATASTORE";
constexpr int32_t kDataStoreTextLimit = 4096;
// The binary form (DataStoreHeader, big-endian): marker, version '1'..'3', capacity in KiB, payload
// length, for '3' the inflated length (0: stored), CRC-32, then capacity × 1024 reserved bytes.
// The header sizes run to the end of the CRC field, where the reserved area begins.
constexpr const char* kDataStoreMarker = "TWLDS";
constexpr int32_t kDataStoreHeaderSize = 16;
constexpr int32_t kDataStoreCompressedHeaderSize = 20;

// The skin store: the skin's zip archive enciphered with AES-256-GCM, behind its marker. All
// integers big-endian:
//   offset  0, 6 bytes   marker "TWLSS1"
//   offset  6, 1 byte    format version, kSkinStoreVersion
//   offset  7, 16 bytes  salt of the key derivation (random per store)
//   offset 23, 12 bytes  GCM nonce (random per store)
//   offset 35, 4 bytes   length of the enciphered archive
//   offset 39            the enciphered archive, then its 16-byte GCM tag
// The 39 header bytes are the GCM additional data, so the tag covers header and archive alike.
// The key is PBKDF2 with HMAC-SHA1 (kSkinStoreKeyIterations rounds, 32 bytes) over the skin store
// secret and the header's salt. The secret ships inside the program that reads the store, so the
// tag proves that neither the header nor the archive changed after the build wrote it, while the
// cipher keeps the skin only from casual reading: anyone holding the program can derive the key.
constexpr const char* kSkinStoreMarker = "TWLSS1";
constexpr int32_t kSkinStoreMarkerSize = 6;
constexpr uint8_t kSkinStoreVersion = 1;
constexpr int32_t kSkinStoreSaltSize = 16;
constexpr int32_t kSkinStoreNonceSize = 12;
constexpr int32_t kSkinStoreHeaderSize = 39;
constexpr int32_t kSkinStoreKeySize = 32;
constexpr int32_t kSkinStoreKeyIterations = 4096;
// The longest archive a store may hold. A skin is pages, scripts and images, far below this; a
// longer length is refused before anything is reserved for it, so a damaged or forged header
// cannot make the reader allocate what the program cannot give.
constexpr int32_t kSkinStoreArchiveLimit = 256 << 20;
// How many places holding the marker the reader looks at per file, from its end. A program names
// the marker a few times among its constants; past this many, the search stops and the file has
// no store, so a file full of markers costs no more than one without.
constexpr int32_t kSkinStoreMarkerLimit = 64;
// The secret every skin store is written and read with unless Executable_SetSkinStoreSecret
// names another; the one place its default value is kept.
constexpr const char* kSkinStoreDefaultSecret = "Tarnwell Host skin store";

// True when the path exists and is a PE, Mach-O, installer-package or ELF file.
bool Executable_IsValid(const char* path);
// True when a PE file carries a certificate table entry or a Mach-O file a code signature with a
// CMS blob. ELF files carry none.
bool Executable_HasCertificate(const char* path);
// Checks the file's code signature against the store: a PE file through its Authenticode
// signature, a Mach-O file through its code signature, an installer package through its table of
// contents, each via the signed-data verifier (crypto/codesignature.h). Fails closed: a missing
// file, a directory and every format without a signature scheme (ELF included) fail.
bool Executable_Authenticate(CertStoreInterfaceStruct* store, const char* path);
// The same for the file open on descriptor (read through a duplicate; the caller keeps its own);
// path only names it.
bool Executable_AuthenticateDescriptor(CertStoreInterfaceStruct* store, int32_t descriptor, const char* path);
// The same over a stream positioned at the file's start.
bool Executable_AuthenticateStream(CertStoreInterfaceStruct* store, Stream* stream);

// The data store of the file at path (null or empty: the ".dmg" disk image the current module runs
// from, else the current module, or the running program before Executable_Init), in a new buffer
// of length + 1 bytes whose last byte is a NUL. It is looked for in a PE file's certificate table,
// else a disk image's code-signature area (named by its trailer), else an ELF file's ".datastore"
// section. False, with both outputs cleared, when the file has none or it fails a check.
bool Executable_GetDataStore(const char* path, char** buffer, int32_t* length);
// Frees a buffer from Executable_GetDataStore and clears both; harmless on a cleared pair.
bool Executable_ReleaseDataStore(const char* path, char** buffer, int32_t* length);
// The data store found in a region of a file's bytes, as Executable_GetDataStore answers it.
bool Executable_DecodeDataStore(const uint8_t* region, int32_t regionLength, char** buffer, int32_t* length);

// The skin store's secret from now on (null or empty: the default). Set before any store is read
// or written; both sides of a store must use the same one.
bool Executable_SetSkinStoreSecret(const char* secret);
// The skin archive held in the file at path, deciphered, in a new buffer: behind the image of a PE
// file, in the ".skinstore" section of an ELF file, else anywhere in the file (the whole file is
// searched, so a store appended to a program without the section is found too). Where there are
// several, the last one that authenticates is the skin: a store appended later replaces an earlier
// one. False, with both outputs cleared and a DEBUG line saying why, when there is none or it fails
// a check (an archive longer than kSkinStoreArchiveLimit included).
bool Executable_GetSkinStore(const char* path, char** buffer, int32_t* length);
// Frees a buffer from Executable_GetSkinStore or Executable_EncodeSkinStore and clears both.
bool Executable_ReleaseSkinStore(const char* path, char** buffer, int32_t* length);
// The skin archive of the last skin store in a region of a file's bytes that authenticates (of the
// last few places where the marker starts a header that fits in the region).
bool Executable_DecodeSkinStore(const uint8_t* region, int64_t regionLength, char** buffer, int32_t* length);
// A skin store holding the archive, enciphered with the current secret under a fresh salt and nonce;
// false for an archive longer than kSkinStoreArchiveLimit.
bool Executable_EncodeSkinStore(const void* archive, int32_t archiveLength, char** buffer, int32_t* length);

// Lends the reader to the core's expander ("DataStore", "FileDataStore"); called at start-up.
bool Executable_InitDataStoreReader();
// Empties the core's slot again.
bool Executable_RemoveDataStoreReader();
