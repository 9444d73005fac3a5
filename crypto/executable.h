// The trust floor's half of the Executable module: which files are programs, whether they carry a
// code signature that checks, and the data store embedded in them outside their code.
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

// Lends the reader to the core's expander ("DataStore", "FileDataStore"); called at start-up.
bool Executable_InitDataStoreReader();
// Empties the core's slot again.
bool Executable_RemoveDataStoreReader();
