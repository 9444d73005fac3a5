// Program files seen from the trust floor: format checks, code signatures, the data store a
// shipped program carries outside its code (text form or CRC-checked binary form) and its skin
// store, the skin's archive enciphered with AES-256-GCM.
#include "crypto/executable.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core-class.h"
#include "core/core-memory.h"
#include "core/core.h"
#include "core/elffile.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-paths.h"
#include "core/str.h"
#include "crypto/cipher.h"
#include "crypto/machofile.h"
#include "crypto/pefile.h"
#include "crypto/pkgfile.h"

namespace {

// inflateInit2 window bits: 15 (the largest window) + 32, so the zlib or gzip header is detected.
constexpr int kDataStoreWindowBits = 47;
constexpr int64_t kDataStoreCapacityUnit = 1024;
constexpr uint8_t kCrcPlaceholder[4] = {0, 0, 0, 0};
// Deflate never turns one input byte into more than 1032 output bytes.
constexpr int64_t kDeflateMaximumRatio = 1032;

uint16_t ReadBigEndian16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

void DataStore_Clear(char** buffer, int32_t* length) {
  *buffer = nullptr;
  *length = 0;
}

// A buffer of length bytes plus the NUL every data store carries after its payload.
char* DataStore_Allocate(int32_t length) {
  char* bytes = static_cast<char*>(Memory_Alloc(length + 1));
  bytes[length] = 0;
  return bytes;
}

bool DataStore_Publish(std::string_view payload, char** buffer, int32_t* length) {
  const auto size = static_cast<int32_t>(payload.size());
  char* bytes = DataStore_Allocate(size);
  std::copy(payload.begin(), payload.end(), bytes);
  *buffer = bytes;
  *length = size;
  return true;
}

// The text behind the marker, cut at the first NUL, at the limit or at the end of the region.
bool DataStore_DecodeText(std::string_view behindMarker, char** buffer, int32_t* length) {
  std::string_view text = behindMarker.substr(0, static_cast<size_t>(kDataStoreTextLimit));
  text = text.substr(0, text.find('\0'));
  return DataStore_Publish(text, buffer, length);
}

// One inflate call into a buffer of exactly the declared size. Only a stream that fills it is
// taken: a shorter one would hand out bytes it never wrote.
bool DataStore_Inflate(std::string_view payload, uint32_t inflatedLength, char** buffer, int32_t* length) {
  if (inflatedLength > static_cast<uint32_t>(std::numeric_limits<int32_t>::max() - 1)) {
    Log_Debug("Data store uncompress error (%d)", Z_MEM_ERROR);
    return false;
  }
  // A length the payload cannot inflate to would fail anyway; refusing it first keeps a forged
  // header from reserving gigabytes for it.
  if (static_cast<int64_t>(inflatedLength) > (static_cast<int64_t>(payload.size()) + 1) * kDeflateMaximumRatio) {
    Log_Debug("Data store uncompress error (%d)", Z_DATA_ERROR);
    return false;
  }
  const auto size = static_cast<int32_t>(inflatedLength);
  z_stream stream{};
  int result = inflateInit2(&stream, kDataStoreWindowBits);
  if (result != Z_OK) {
    Log_Debug("Data store uncompress error (%d)", result);
    return false;
  }
  char* bytes = DataStore_Allocate(size);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = static_cast<uInt>(payload.size());
  stream.next_out = reinterpret_cast<Bytef*>(bytes);
  stream.avail_out = static_cast<uInt>(size);
  result = inflate(&stream, Z_SYNC_FLUSH);
  const uLong produced = stream.total_out;
  inflateEnd(&stream);
  if (result == Z_OK || result == Z_STREAM_END) {
    if (produced == static_cast<uLong>(size)) {
      *buffer = bytes;
      *length = size;
      return true;
    }
    // The data ended before the declared length: reported as zlib's uncompress reports it.
    result = Z_DATA_ERROR;
  }
  Log_Debug("Data store uncompress error (%d)", result);
  Memory_Free(bytes, size + 1);
  return false;
}

// The binary form from its marker to the region's end.
bool DataStore_DecodeBinary(std::string_view fromMarker, char** buffer, int32_t* length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(fromMarker.data());
  const auto rest = static_cast<int64_t>(fromMarker.size());
  // Each field is read only when the region still holds it.
  if (rest < 8) return false;
  const char version = static_cast<char>(bytes[5]);
  if (version != '1' && version != '2' && version != '3') return false;
  const int64_t capacityKiB = ReadBigEndian16(bytes + 6);
  if (rest < 12) return false;
  const uint32_t payloadLength = ReadBigEndian32(bytes + 8);
  uint32_t inflatedLength = 0;
  if (version == '3') {
    if (rest < 16) return false;
    inflatedLength = ReadBigEndian32(bytes + 12);
  }
  const int64_t areaOffset = version == '3' ? kDataStoreCompressedHeaderSize : kDataStoreHeaderSize;
  const int64_t crcOffset = areaOffset - 4;
  if (rest < areaOffset) return false;
  const uint32_t storedCrc = ReadBigEndian32(bytes + crcOffset);

  const int64_t reservedLength = capacityKiB * kDataStoreCapacityUnit;
  if (payloadLength > reservedLength) {
    Log_Debug("Data store size greater than allowed (%d > %d)", static_cast<int32_t>(payloadLength),
              static_cast<int32_t>(capacityKiB));
    return false;
  }
  if (payloadLength > rest - areaOffset || reservedLength > rest - areaOffset) return false;

  // The CRC covers the header with zeros in its own place and the whole reserved area, so the
  // filler behind the payload cannot be changed unnoticed either.
  uint32_t crc = CRC_Update(0, bytes, static_cast<int32_t>(crcOffset));
  crc = CRC_Update(crc, kCrcPlaceholder, sizeof(kCrcPlaceholder));
  crc = CRC_Update(crc, bytes + areaOffset, static_cast<int32_t>(reservedLength));
  if (crc != storedCrc) {
    Log_Debug("Data store crc hash invalid (0x%08x != 0x%08x)", storedCrc, crc);
    return false;
  }
  std::string_view payload = fromMarker.substr(static_cast<size_t>(areaOffset), payloadLength);
  if (version == '3' && inflatedLength != 0) return DataStore_Inflate(payload, inflatedLength, buffer, length);
  return DataStore_Publish(payload, buffer, length);
}

// The program the empty path stands for: the current module, else the running program's file.
std::string Executable_DefaultPath() {
  char path[kPathMaxSize] = "";
  Executable_GetCurrentModuleAppPath(path, sizeof(path));
  if (path[0] == 0) Platform_GetSpecialPath(kSpecialPathModulePath, path, sizeof(path));
  return path;
}

// The file the running program's data store is read from: the disk image it runs from when that
// is one (the store travels in the image's code-signature area), else the program itself.
std::string Executable_DefaultDataStorePath() {
  std::string program = Executable_DefaultPath();
  if (program.empty()) return program;
  char image[kPathMaxSize] = "";
  const char* extension = nullptr;
  if (Platform_GetDiskImageFromPath(program.c_str(), image, sizeof(image)) &&
      Path_ParseExtensionPtr(image, true, &extension) && extension != nullptr &&
      String_CompareWithoutCase(extension, ".dmg")) {
    return image;
  }
  return program;
}

// Reads exactly length bytes from offset.
bool Executable_ReadAt(Stream* stream, uint64_t offset, uint8_t* bytes, int32_t length) {
  if (!Stream_Seek(stream, static_cast<int64_t>(offset), kStreamSeekStart)) return false;
  int32_t total = 0;
  while (total < length) {
    int32_t count = 0;
    if (!Stream_Read(stream, bytes + total, length - total, &count) || count <= 0) return false;
    total += count;
  }
  return true;
}

// Where a file keeps its data store: a PE file's certificate table, the code-signature area named
// by a disk image's trailer, or an ELF file's ".datastore" section. The kinds are tested from the
// file's start in that order; the first that matches decides, even when it has no region.
bool Executable_FindDataStoreRegion(Stream* stream, uint64_t* offset, uint64_t* size) {
  *offset = 0;
  *size = 0;
  if (PEFile_IsValidStream(stream)) {
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    if (!PEFile_GetDataStoreOffset(stream, &tableOffset, &tableSize)) return false;
    *offset = tableOffset;
    *size = tableSize;
  } else if (DMGFile_IsValidStream(stream)) {
    uint32_t areaLength = 0;
    if (!DMGFile_GetDataStoreOffset(stream, offset, &areaLength)) return false;
    *size = areaLength;
  } else if (ELFFile_IsValidStream(stream)) {
    if (!ELFFile_GetDataStoreOffset(stream, offset, size)) return false;
  } else {
    return false;
  }
  return *size != 0;
}

// The region's bytes. Its extent comes from the file, so it must lie inside it before anything
// is allocated for it.
bool Executable_ReadDataStoreRegion(Stream* stream, std::vector<uint8_t>* region) {
  uint64_t offset = 0;
  uint64_t size = 0;
  if (!Executable_FindDataStoreRegion(stream, &offset, &size)) return false;
  int64_t fileLength = 0;
  if (!Stream_Length(stream, &fileLength) || fileLength < 0) return false;
  const auto available = static_cast<uint64_t>(fileLength);
  if (offset > available || size > available - offset) return false;
  if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  region->resize(static_cast<size_t>(size));
  return Executable_ReadAt(stream, offset, region->data(), static_cast<int32_t>(size));
}

// The core expander's view: the data store copied into its buffer, at most size bytes.
bool Executable_ReadDataStoreInto(const char* path, void* data, int32_t size, int32_t* length) {
  *length = 0;
  char* buffer = nullptr;
  int32_t storeLength = 0;
  if (!Executable_GetDataStore(path, &buffer, &storeLength)) return false;
  const int32_t copied = std::clamp(storeLength, 0, std::max(size, 0));
  std::copy(buffer, buffer + copied, static_cast<char*>(data));
  *length = copied;
  Executable_ReleaseDataStore(path, &buffer, &storeLength);
  return true;
}

// ---- Skin store ----

constexpr int32_t kSkinStoreSaltOffset = 7;
constexpr int32_t kSkinStoreNonceOffset = kSkinStoreSaltOffset + kSkinStoreSaltSize;
constexpr int32_t kSkinStoreLengthOffset = kSkinStoreNonceOffset + kSkinStoreNonceSize;
constexpr int32_t kSkinStoreCandidateLimit = 4;
// How much of a program is read at a time while the marker is searched for.
constexpr int64_t kSkinStoreScanWindow = 1 << 20;
static_assert(kSkinStoreLengthOffset + 4 == kSkinStoreHeaderSize);

// Written once at start-up (or by a build tool) before any store is read.
std::string g_skinStoreSecret = kSkinStoreDefaultSecret;

void SkinStore_Clear(char** buffer, int32_t* length) {
  *buffer = nullptr;
  *length = 0;
}

void PutBigEndian32(uint8_t* bytes, uint32_t value) {
  for (int index = 0; index < 4; index++) bytes[index] = static_cast<uint8_t>(value >> (24 - 8 * index));
}

// Wipes the derived key however the caller leaves.
struct SkinStoreKey {
  uint8_t bytes[kSkinStoreKeySize] = {};
  ~SkinStoreKey() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

bool SkinStore_DeriveKey(const uint8_t* salt, SkinStoreKey* key) {
  return HMACSHA1_DeriveKey(g_skinStoreSecret.data(), static_cast<int32_t>(g_skinStoreSecret.size()), salt,
                            kSkinStoreSaltSize, kSkinStoreKeyIterations, key->bytes, kSkinStoreKeySize);
}

// One GCM pass over the archive in place, the header as additional data. Deciphering hands
// nothing back before the tag has been checked: the whole message goes to the final call.
bool SkinStore_Cipher(bool encrypt, const uint8_t* header, uint8_t* archive, int32_t archiveLength, uint8_t* tag) {
  SkinStoreKey key;
  if (!SkinStore_DeriveKey(header + kSkinStoreSaltOffset, &key)) return false;
  void* context = nullptr;
  AES_Create(&context);
  const uint8_t* nonce = header + kSkinStoreNonceOffset;
  bool done = AES_SetMode(context, kAesModeGcm);
  if (encrypt) {
    done = done && AES_SetEncryptKey(context, key.bytes, kSkinStoreKeySize, nonce, kSkinStoreNonceSize) &&
           AES_Encrypt(context, header, kSkinStoreHeaderSize, archive, 0) &&
           AES_EncryptFinal(context, archive, archiveLength, tag, AES_GCM_TAGSIZE);
  } else {
    done = done && AES_SetDecryptKey(context, key.bytes, kSkinStoreKeySize, nonce, kSkinStoreNonceSize) &&
           AES_Decrypt(context, header, kSkinStoreHeaderSize, archive, 0) &&
           AES_DecryptFinal(context, archive, archiveLength, tag, AES_GCM_TAGSIZE);
  }
  AES_Delete(&context);
  return done;
}

// The enciphered archive's length when a store's header starts at the marker and the whole store
// lies inside the rest of the region; -1 otherwise.
int64_t SkinStore_SoundLength(const uint8_t* bytes, int64_t rest) {
  if (rest < kSkinStoreHeaderSize || bytes[kSkinStoreMarkerSize] != kSkinStoreVersion) return -1;
  const int64_t archiveLength = ReadBigEndian32(bytes + kSkinStoreLengthOffset);
  if (archiveLength > rest - kSkinStoreHeaderSize - AES_GCM_TAGSIZE) return -1;
  return archiveLength;
}

// Reads length bytes at offset into out; false when the stream holds fewer.
bool SkinStore_ReadAt(Stream* stream, uint64_t offset, uint8_t* out, int64_t length) {
  if (!Stream_Seek(stream, static_cast<int64_t>(offset), kStreamSeekStart)) return false;
  while (length > 0) {
    int32_t count = 0;
    const auto ask = static_cast<int32_t>(std::min<int64_t>(length, kSkinStoreScanWindow));
    if (!Stream_Read(stream, out, ask, &count) || count <= 0) return false;
    out += count;
    length -= count;
  }
  return true;
}

// The bytes of the region searched, by offset in the region: a region already in memory, or a
// part of a file read as it is needed, since holding a whole program in memory to search it would
// add its size to the peak of every start.
class SkinStoreBytes {
 public:
  virtual ~SkinStoreBytes() = default;
  // A view of length bytes at offset, valid until the next call.
  virtual bool View(uint64_t offset, size_t length, std::string_view* bytes) = 0;
  // length bytes at offset copied into out.
  virtual bool Copy(uint64_t offset, uint8_t* out, int64_t length) = 0;
};

class SkinStoreMemoryBytes final : public SkinStoreBytes {
 public:
  explicit SkinStoreMemoryBytes(const uint8_t* region) : region_(region) {}
  bool View(uint64_t offset, size_t length, std::string_view* bytes) override {
    *bytes = std::string_view(reinterpret_cast<const char*>(region_ + offset), length);
    return true;
  }
  bool Copy(uint64_t offset, uint8_t* out, int64_t length) override {
    std::copy_n(region_ + offset, length, out);
    return true;
  }

 private:
  const uint8_t* region_;
};

class SkinStoreFileBytes final : public SkinStoreBytes {
 public:
  SkinStoreFileBytes(Stream* stream, uint64_t regionOffset) : stream_(stream), regionOffset_(regionOffset) {}
  bool View(uint64_t offset, size_t length, std::string_view* bytes) override {
    // Every byte of the window is read over before it is looked at: no need to clear it first.
    if (window_ == nullptr || length > windowSize_) {
      window_ = std::make_unique_for_overwrite<uint8_t[]>(length);
      windowSize_ = length;
    }
    if (!Copy(offset, window_.get(), static_cast<int64_t>(length))) return false;
    *bytes = std::string_view(reinterpret_cast<const char*>(window_.get()), length);
    return true;
  }
  bool Copy(uint64_t offset, uint8_t* out, int64_t length) override {
    return SkinStore_ReadAt(stream_, regionOffset_ + offset, out, length);
  }

 private:
  Stream* stream_;
  uint64_t regionOffset_;
  std::unique_ptr<uint8_t[]> window_;
  size_t windowSize_ = 0;
};

// The archive of the store whose header (already read) starts at offset: read straight into the
// buffer it is handed out in and deciphered there, published only once its tag proves it.
bool SkinStore_Decipher(SkinStoreBytes& source, uint64_t offset, const uint8_t* header, int32_t archiveLength,
                        char** buffer, int32_t* length) {
  // One spare byte, so that an empty archive still has a buffer of its own.
  auto* archive = static_cast<uint8_t*>(Memory_Alloc(archiveLength + 1));
  uint8_t tag[AES_GCM_TAGSIZE];
  const uint64_t archiveOffset = offset + kSkinStoreHeaderSize;
  if (!source.Copy(archiveOffset, archive, archiveLength) ||
      !source.Copy(archiveOffset + static_cast<uint64_t>(archiveLength), tag, AES_GCM_TAGSIZE) ||
      !SkinStore_Cipher(false, header, archive, archiveLength, tag)) {
    Memory_Free(archive, archiveLength + 1);
    return false;
  }
  archive[archiveLength] = 0;
  *buffer = reinterpret_cast<char*>(archive);
  *length = archiveLength;
  return true;
}

// The part of the file the store is looked for in.
struct SkinStoreRegion {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Where the store is looked for: behind a PE image, in an ELF program's ".skinstore" section,
// else the whole file (an ELF program without the section included, for a store appended to it).
bool SkinStore_FindRegion(Stream* stream, uint64_t fileLength, SkinStoreRegion* region) {
  region->offset = 0;
  region->size = fileLength;
  if (PEFile_IsValidStream(stream)) {
    uint32_t imageSize = 0;
    if (!PEFile_GetImageSize(stream, &imageSize) || imageSize > fileLength) {
      Log_Debug("Skin store: no image end in the PE file");
      return false;
    }
    region->offset = imageSize;
    region->size = fileLength - imageSize;
  } else if (ELFFile_IsValidStream(stream)) {
    uint64_t offset = 0;
    uint64_t size = 0;
    if (ELFFile_GetSkinStoreOffset(stream, &offset, &size)) {
      region->offset = offset;
      region->size = size;
    }
  }
  return true;
}

// What a search has met so far, for the line that says why nothing came of it.
struct SkinStoreSearch {
  int32_t markers = 0;        // places holding the marker looked at
  int32_t tried = 0;          // headers that held together, each deciphered (and a key derived)
  int64_t longestRefused = 0;  // the longest archive refused for its length; 0: none
};

// Why no store came out of a region: no marker, no header that holds together, a store too long
// to read, or none whose tag proved it.
void SkinStore_LogRefusal(const SkinStoreSearch& search) {
  if (search.markers == 0) {
    Log_Debug("Skin store marker not found");
  } else if (search.tried > 0) {
    Log_Debug("Skin store failed authentication (wrong key or changed bytes)");
  } else if (search.longestRefused > 0) {
    Log_Debug("Skin store too large (%lld > %d)", static_cast<long long>(search.longestRefused),
              kSkinStoreArchiveLimit);
  } else {
    Log_Debug("Skin store header invalid or truncated");
  }
}

// The marker may also appear where no store follows it (a program names it among its own
// constants), and a program given a new skin by appending carries the old store before the new
// one: the places holding the marker are looked at from the region's end, so the last store that
// authenticates is the skin. The region is read a window at a time and each header taken from the
// window, so a marker costs no read of its own; only kSkinStoreMarkerLimit markers are looked at,
// and only kSkinStoreCandidateLimit headers deciphered (each derives a key).
bool SkinStore_Search(SkinStoreBytes& source, uint64_t regionSize, char** buffer, int32_t* length) {
  const std::string_view marker(kSkinStoreMarker, kSkinStoreMarkerSize);
  SkinStoreSearch search;
  std::vector<size_t> places;
  // Markers starting before end remain to be looked at.
  for (uint64_t end = regionSize; end > 0;) {
    const uint64_t start = end > static_cast<uint64_t>(kSkinStoreScanWindow) ? end - kSkinStoreScanWindow : 0;
    // The window reaches a header's length past end, so a header starting in it is whole in it.
    const uint64_t viewEnd = std::min<uint64_t>(regionSize, end + kSkinStoreHeaderSize - 1);
    std::string_view window;
    if (!source.View(start, static_cast<size_t>(viewEnd - start), &window)) {
      Log_Debug("Skin store: read failed at %llu", static_cast<unsigned long long>(start));
      return false;
    }
    // Found forward (a search for the marker's first byte the library runs a word at a time), then
    // looked at from the last: a backward search compares at every byte, and every start reads the
    // whole program.
    places.clear();
    const std::string_view starts = window.substr(0, static_cast<size_t>(end - start));
    for (size_t at = window.find(marker); at != std::string_view::npos && at < starts.size();
         at = window.find(marker, at + 1)) {
      places.push_back(at);
    }
    for (auto place = places.rbegin(); place != places.rend(); ++place) {
      const size_t at = *place;
      if (search.markers == kSkinStoreMarkerLimit) {
        Log_Debug("Skin store: too many markers, search stopped");
        return false;
      }
      search.markers++;
      const uint64_t candidate = start + at;
      const auto* header = reinterpret_cast<const uint8_t*>(window.data() + at);
      const int64_t archiveLength = SkinStore_SoundLength(header, static_cast<int64_t>(regionSize - candidate));
      if (archiveLength < 0) continue;
      if (archiveLength > kSkinStoreArchiveLimit) {
        search.longestRefused = std::max(search.longestRefused, archiveLength);
        continue;
      }
      // The window may be read over while the store is read: the header goes on in a copy.
      uint8_t headerCopy[kSkinStoreHeaderSize];
      std::copy_n(header, kSkinStoreHeaderSize, headerCopy);
      search.tried++;
      if (SkinStore_Decipher(source, candidate, headerCopy, static_cast<int32_t>(archiveLength), buffer, length)) {
        return true;
      }
      if (search.tried == kSkinStoreCandidateLimit) {
        SkinStore_LogRefusal(search);
        return false;
      }
    }
    end = start;
  }
  SkinStore_LogRefusal(search);
  return false;
}

}  // namespace

bool Executable_IsValid(const char* path) {
  Debug_CheckPointer(path);
  return PEFile_IsValid(path) || MachOFile_IsValid(path) || PKGFile_IsValid(path) || ELFFile_IsValid(path);
}

bool Executable_HasCertificate(const char* path) {
  Debug_CheckPointer(path);
  // ELF files carry no signature; only PE certificate tables and Mach-O code signatures count.
  return PEFile_HasCertificate(path) || MachOFile_HasCertificate(path);
}

bool Executable_AuthenticateStream(CertStoreInterfaceStruct* store, Stream* stream) {
  Debug_CheckPointer(stream);
  // Each reader leaves the stream where it found it, so the next one reads from the start too.
  if (PEFile_IsValidStream(stream)) return PEFile_VerifyData(store, stream);
  if (MachOFile_IsValidStream(stream)) return MachOFile_VerifyData(store, stream);
  if (PKGFile_IsValidStream(stream)) return PKGFile_VerifyStream(store, stream);
  // No signature scheme exists for any other file, an ELF program included: never authentic.
  return false;
}

bool Executable_Authenticate(CertStoreInterfaceStruct* store, const char* path) {
  Debug_CheckPointer(path);
  if (path[0] == 0 || Path_DirectoryExists(path)) return false;
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  File_SetRetries(file, 1);
  if (!File_Open(file, path, FILE_READ | FILE_QUIETMISSING)) return false;
  Stream* stream = nullptr;
  bool authentic = File_GetStreamHandle(file, &stream) && Executable_AuthenticateStream(store, stream);
  File_Close(file);
  return authentic;
}

bool Executable_AuthenticateDescriptor(CertStoreInterfaceStruct* store, int32_t descriptor, const char* path) {
  Debug_CheckPointer(path);
  if (descriptor < 0) return false;
  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  if (!File_OpenDescriptor(file, descriptor, path)) return false;
  Stream* stream = nullptr;
  bool authentic = File_GetStreamHandle(file, &stream) && Executable_AuthenticateStream(store, stream);
  File_Close(file);
  return authentic;
}

bool Executable_GetDataStore(const char* path, char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  DataStore_Clear(buffer, length);
  std::string target = path != nullptr && path[0] != 0 ? std::string(path) : Executable_DefaultDataStorePath();
  if (target.empty()) return false;

  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  File_SetRetries(file, 1);
  if (!File_Open(file, target.c_str(), FILE_READ | FILE_QUIETMISSING)) return false;
  Stream* stream = nullptr;
  std::vector<uint8_t> region;
  bool read = File_GetStreamHandle(file, &stream) && Executable_ReadDataStoreRegion(stream, &region);
  File_Close(file);
  if (!read) return false;
  return Executable_DecodeDataStore(region.data(), static_cast<int32_t>(region.size()), buffer, length);
}

bool Executable_ReleaseDataStore(const char* /*path*/, char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  if (*buffer != nullptr) Memory_Free(*buffer, *length + 1);
  DataStore_Clear(buffer, length);
  return true;
}

bool Executable_DecodeDataStore(const uint8_t* region, int32_t regionLength, char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  DataStore_Clear(buffer, length);
  if (region == nullptr || regionLength <= 0) return false;
  std::string_view bytes(reinterpret_cast<const char*>(region), static_cast<size_t>(regionLength));
  const std::string_view textMarker(kDataStoreTextMarker);
  size_t at = bytes.find(textMarker);
  if (at != std::string_view::npos) return DataStore_DecodeText(bytes.substr(at + textMarker.size()), buffer, length);
  at = bytes.find(kDataStoreMarker);
  if (at == std::string_view::npos) return false;
  return DataStore_DecodeBinary(bytes.substr(at), buffer, length);
}

bool Executable_InitDataStoreReader() { return Executable_SetDataStoreReader(Executable_ReadDataStoreInto); }

bool Executable_RemoveDataStoreReader() { return Executable_SetDataStoreReader(nullptr); }

bool Executable_SetSkinStoreSecret(const char* secret) {
  g_skinStoreSecret = secret != nullptr && secret[0] != 0 ? secret : kSkinStoreDefaultSecret;
  return true;
}

bool Executable_DecodeSkinStore(const uint8_t* region, int64_t regionLength, char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  SkinStore_Clear(buffer, length);
  if (region == nullptr || regionLength < kSkinStoreMarkerSize) {
    Log_Debug("Skin store region too small (%lld)", static_cast<long long>(regionLength));
    return false;
  }
  SkinStoreMemoryBytes source(region);
  return SkinStore_Search(source, static_cast<uint64_t>(regionLength), buffer, length);
}

bool Executable_EncodeSkinStore(const void* archive, int32_t archiveLength, char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  SkinStore_Clear(buffer, length);
  // A store the reader would refuse for its length is not written either.
  if (archiveLength < 0 || (archiveLength > 0 && archive == nullptr) || archiveLength > kSkinStoreArchiveLimit) {
    return false;
  }
  const int32_t size = kSkinStoreHeaderSize + archiveLength + AES_GCM_TAGSIZE;
  auto* store = static_cast<uint8_t*>(Memory_Alloc(size + 1));
  std::copy(kSkinStoreMarker, kSkinStoreMarker + kSkinStoreMarkerSize, store);
  store[kSkinStoreMarkerSize] = kSkinStoreVersion;
  Memory_CryptFill(store + kSkinStoreSaltOffset, kSkinStoreSaltSize + kSkinStoreNonceSize);
  PutBigEndian32(store + kSkinStoreLengthOffset, static_cast<uint32_t>(archiveLength));
  uint8_t* enciphered = store + kSkinStoreHeaderSize;
  if (archiveLength > 0) std::copy_n(static_cast<const uint8_t*>(archive), archiveLength, enciphered);
  if (!SkinStore_Cipher(true, store, enciphered, archiveLength, enciphered + archiveLength)) {
    Memory_Free(store, size + 1);
    return false;
  }
  store[size] = 0;
  *buffer = reinterpret_cast<char*>(store);
  *length = size;
  return true;
}

bool Executable_ReleaseSkinStore(const char* /*path*/, char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  if (*buffer != nullptr) Memory_Free(*buffer, *length + 1);
  SkinStore_Clear(buffer, length);
  return true;
}

bool Executable_GetSkinStore(const char* path, char** buffer, int32_t* length) {
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(length);
  SkinStore_Clear(buffer, length);
  std::string target = path != nullptr && path[0] != 0 ? std::string(path) : Executable_DefaultPath();
  if (target.empty() || Path_DirectoryExists(target.c_str())) return false;

  void* file = nullptr;
  File_Create(&file);
  core::ScopedCoreHandle release(file);
  File_SetRetries(file, 1);
  if (!File_Open(file, target.c_str(), FILE_READ | FILE_QUIETMISSING)) {
    Log_Debug("Skin store: cannot open (%s)", target.c_str());
    return false;
  }
  Stream* stream = nullptr;
  int64_t fileLength = 0;
  SkinStoreRegion region;
  bool found = File_GetStreamHandle(file, &stream) && Stream_Length(stream, &fileLength) && fileLength >= 0 &&
               SkinStore_FindRegion(stream, static_cast<uint64_t>(fileLength), &region);
  if (!found || region.size < static_cast<uint64_t>(kSkinStoreMarkerSize)) {
    if (found) Log_Debug("Skin store region too small (%llu) (%s)", static_cast<unsigned long long>(region.size),
                         target.c_str());
    File_Close(file);
    return false;
  }
  SkinStoreFileBytes source(stream, region.offset);
  bool decoded = SkinStore_Search(source, region.size, buffer, length);
  File_Close(file);
  if (!decoded) Log_Debug("No skin store in (%s)", target.c_str());
  return decoded;
}
