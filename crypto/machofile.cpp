// Mach-O code signatures: slices of a universal file, the load-command walk to LC_CODE_SIGNATURE,
// the SuperBlob and its blobs, and the check of every code page against a code directory. Every
// count and offset comes from a downloaded file: each is bounded by the bytes present before use,
// so a crafted file can neither loop nor read outside itself.
#include "crypto/machofile.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/hash.h"
#include "crypto/codesignature.h"
#include "crypto/filereader-internal.h"

namespace {

using crypto_file::BigU32;
using crypto_file::BigU64;
using crypto_file::FileView;
using crypto_file::LittleU32;

// Accepted alongside kMachOFatMagic as a fat header; in both cases the count and the architecture
// fields are still read big-endian.
constexpr uint32_t kFatMagicSwapped = 0xbebafeca;
// Byte sizes of the fixed records walked below; each bound check compares one of these against the
// bytes left before any read.
constexpr uint32_t kFatHeaderSize = 8;
constexpr uint32_t kFatArchSize = 20;
constexpr uint32_t kLoadCommandHeaderSize = 8;
constexpr uint32_t kCodeSignatureCommandSize = 16;
constexpr uint32_t kSuperBlobHeaderSize = 12;
constexpr uint32_t kBlobIndexSize = 8;
constexpr uint32_t kBlobHeaderSize = 8;
constexpr uint32_t kCodeDirectoryMinimumSize = 44;
// The largest int32_t value. It caps a SuperBlob count and a CMS length so that they stay
// representable as int32_t sizes.
constexpr uint32_t kLargestCount = 2147483647;
// A disk image ends with a 512-byte trailer; only its first four bytes are compared with "koly".
constexpr uint64_t kTrailerSize = 512;

// A byte range of the file. Fat tables check it with view.Contains before it is stored; a thin
// file gets the whole length.
struct Slice {
  uint64_t offset;
  uint64_t size;
};

// The slices of the file: the whole file when thin, every architecture when fat. Each slice
// lies inside the file; the architecture count is bounded by the bytes of the table.
bool MachOFile_ReadSlices(const FileView& view, std::vector<Slice>* slices) {
  // The list is cleared first. A failure part-way through the table leaves the slices pushed so
  // far, so callers use the list only when the result is true.
  slices->clear();
  uint8_t head[kFatHeaderSize];
  // Even a thin file needs these 8 bytes, so anything shorter is refused here.
  if (!view.ReadAt(0, head, sizeof(head))) return false;
  uint32_t magic = BigU32(head);
  // Without a fat magic, the whole file is one slice. Whether it really is Mach-O is decided later
  // by MachOFile_ReadHeader.
  if (magic != kMachOFatMagic && magic != kFatMagicSwapped) {
    slices->push_back(Slice{0, view.length()});
    return true;
  }
  uint32_t count = BigU32(head + 4);
  // A zero count is refused. The product is taken in 64 bits, and the subtraction cannot wrap
  // because 8 bytes were just read. For example, a count of 3 needs 60 table bytes, so the file
  // must be at least 68 bytes long.
  if (count == 0 || uint64_t{count} * kFatArchSize > view.length() - kFatHeaderSize) return false;
  std::vector<uint8_t> table;
  if (!view.ReadBytes(kFatHeaderSize, uint64_t{count} * kFatArchSize, &table)) return false;
  for (uint32_t index = 0; index < count; index++) {
    const uint8_t* arch = table.data() + size_t{index} * kFatArchSize;
    // Offset and size are the 32-bit big-endian fields at bytes 8 and 12 of each 20-byte entry.
    Slice slice{BigU32(arch + 8), BigU32(arch + 12)};
    if (!view.Contains(slice.offset, slice.size)) return false;
    slices->push_back(slice);
  }
  return true;
}

// The thin header of a slice, widened; 32 or 64, else -1.
int32_t MachOFile_ReadHeader(const FileView& view, const Slice& slice, MachOHeader64* header) {
  *header = MachOHeader64{};
  uint8_t bytes[32];
  // The 28-byte read covers the 32-bit header. The buffer holds 32 so that the 64-bit case can
  // reread the extra word below.
  if (slice.size < 28 || !view.ReadAt(slice.offset, bytes, 28)) return -1;
  uint32_t magic = LittleU32(bytes);
  if (magic != kMachOMagic32 && magic != kMachOMagic64) return -1;
  if (magic == kMachOMagic64 && (slice.size < 32 || !view.ReadAt(slice.offset, bytes, 32))) return -1;
  header->magic = magic;
  header->cpuType = static_cast<int32_t>(LittleU32(bytes + 4));
  header->cpuSubtype = static_cast<int32_t>(LittleU32(bytes + 8));
  header->fileType = LittleU32(bytes + 12);
  header->commandCount = LittleU32(bytes + 16);
  header->commandsSize = LittleU32(bytes + 20);
  header->flags = LittleU32(bytes + 24);
  // Only the 64-bit header has this word; a 32-bit header leaves it zero.
  header->reserved = magic == kMachOMagic64 ? LittleU32(bytes + 28) : 0;
  return magic == kMachOMagic64 ? 64 : 32;
}

// LC_CODE_SIGNATURE of a slice: the signature's offset (from the view's start) and size. Every
// command is at least 8 bytes and stays inside the commands area, which stays inside the slice.
bool MachOFile_FindCodeSignature(const FileView& view, const Slice& slice, uint64_t* offset, uint32_t* size) {
  *offset = 0;
  *size = 0;
  MachOHeader64 header;
  int32_t kind = MachOFile_ReadHeader(view, slice, &header);
  if (kind < 0) return false;
  uint64_t headerSize = kind == 64 ? 32 : 28;
  // MachOFile_ReadHeader already proved the slice holds headerSize bytes, so the subtraction
  // cannot wrap.
  if (header.commandsSize > slice.size - headerSize) return false;
  std::vector<uint8_t> commands;
  if (!view.ReadBytes(slice.offset + headerSize, header.commandsSize, &commands)) return false;
  uint64_t position = 0;
  // A huge commandCount cannot run past the data. Each pass consumes at least 8 bytes or fails at
  // the checks below, so at most commandsSize/8 commands are examined.
  for (uint32_t index = 0; index < header.commandCount; index++) {
    if (commands.size() - position < kLoadCommandHeaderSize) return false;
    uint32_t command = LittleU32(commands.data() + position);
    uint32_t commandSize = LittleU32(commands.data() + position + 4);
    // The 8-byte minimum guarantees progress. A commandSize of 0 would otherwise leave position
    // unchanged and re-read the same command.
    if (commandSize < kLoadCommandHeaderSize || commandSize > commands.size() - position) return false;
    if (command == kMachOLoadCodeSignature) {
      if (commandSize < kCodeSignatureCommandSize) return false;
      uint32_t dataOffset = LittleU32(commands.data() + position + 8);
      uint32_t dataSize = LittleU32(commands.data() + position + 12);
      // dataOffset is relative to the slice. Both bounds are checked by subtraction, so no sum can
      // overflow. An offset of 100 with a size of 50 needs a slice of at least 150 bytes.
      if (dataOffset > slice.size || dataSize > slice.size - dataOffset) return false;
      *offset = slice.offset + dataOffset;
      *size = dataSize;
      // The first LC_CODE_SIGNATURE found wins; later ones are not examined.
      return true;
    }
    position += commandSize;
  }
  return false;
}

// One SuperBlob index entry: its slot type, its bytes, and the magic read from the blob's own
// header.
struct BlobEntry {
  uint32_t type;
  // The span points into the signature vector. It is valid only while that vector lives unchanged.
  std::span<const uint8_t> blob;  // header included, inside the signature
  uint32_t magic;
};

// The SuperBlob's entries whose blobs lie wholly inside the signature, in index order.
bool MachOFile_ReadSuperBlob(const std::vector<uint8_t>& signature, std::vector<BlobEntry>* entries) {
  entries->clear();
  if (signature.size() < kSuperBlobHeaderSize || BigU32(signature.data()) != kMachOSuperBlobMagic) return false;
  uint32_t count = BigU32(signature.data() + 8);
  // A SuperBlob with no entries is refused.
  if (count < 1 || count > kLargestCount) return false;
  if (uint64_t{count} * kBlobIndexSize > signature.size() - kSuperBlobHeaderSize) return false;
  for (uint32_t index = 0; index < count; index++) {
    const uint8_t* entry = signature.data() + kSuperBlobHeaderSize + size_t{index} * kBlobIndexSize;
    uint32_t type = BigU32(entry);
    uint64_t offset = BigU32(entry + 4);
    // Index entries whose blob header would fall outside the signature are skipped rather than
    // failing the whole SuperBlob.
    if (offset > signature.size() || signature.size() - offset < kBlobHeaderSize) continue;
    // Reading 8 bytes here is in range because the check above ensured at least kBlobHeaderSize
    // bytes from offset.
    uint32_t magic = BigU32(signature.data() + offset);
    uint64_t length = BigU32(signature.data() + offset + 4);
    // The length counts the blob header. A length below 8 still passes this check, so users of a
    // blob check its size again.
    if (length > signature.size() - offset) continue;
    entries->push_back(BlobEntry{type, std::span<const uint8_t>(signature.data() + offset, length), magic});
  }
  return true;
}

// A slice's code signature, read whole (its size is bounded by the slice).
bool MachOFile_ReadSignature(const FileView& view, const Slice& slice, std::vector<uint8_t>* signature) {
  uint64_t offset = 0;
  uint32_t size = 0;
  // The size returned is a uint32_t already bounded by the slice, so the whole signature is read
  // into memory at once.
  return MachOFile_FindCodeSignature(view, slice, &offset, &size) && view.ReadBytes(offset, size, signature);
}

// The CMS SignedData of a slice: the first signature-slot blob with the CMS magic.
bool MachOFile_ReadCMS(const FileView& view, const Slice& slice, std::vector<uint8_t>* cms) {
  cms->clear();
  std::vector<uint8_t> signature;
  std::vector<BlobEntry> entries;
  if (!MachOFile_ReadSignature(view, slice, &signature) || !MachOFile_ReadSuperBlob(signature, &entries)) return false;
  for (const BlobEntry& entry : entries) {
    // Only the signature slot with the CMS magic qualifies. Once one is found, any later blob is
    // ignored, even when this one fails.
    if (entry.type != kMachOSlotSignature || entry.magic != kMachOSignatureBlobMagic) continue;
    if (entry.blob.size() < kBlobHeaderSize || entry.blob.size() - kBlobHeaderSize > kLargestCount) return false;
    // The 8-byte blob header is dropped; what remains is the CMS data.
    cms->assign(entry.blob.begin() + kBlobHeaderSize, entry.blob.end());
    // A blob of exactly 8 bytes yields empty data and counts as no CMS.
    return !cms->empty();
  }
  return false;
}

// Maps a code directory's hash-type byte: 1 gives SHA-1, 2 gives SHA-256. Any other type gives
// null, and MachOFile_HashSlice skips that directory.
const HashInterfaceStruct* MachOFile_PageHash(uint8_t hashType) {
  if (hashType == 1) return &SHA1_INTERFACE;
  if (hashType == 2) return &SHA256_INTERFACE;
  return nullptr;
}

// Every code page of the slice against the code directory's hashes; the first mismatch is logged
// with its page index.
bool MachOFile_CheckPages(const FileView& view, const Slice& slice, std::span<const uint8_t> directory,
                          const HashInterfaceStruct* pageHash) {
  // Fields are read at fixed offsets. The caller has ensured at least 44 bytes, so reads through
  // byte 39 are in range.
  uint32_t hashOffset = BigU32(directory.data() + 16);
  uint32_t slotCount = BigU32(directory.data() + 28);
  uint64_t codeLimit = BigU32(directory.data() + 32);
  uint8_t hashSize = directory[36];
  uint8_t pageShift = directory[39];
  // The stored hash size must equal the digest size. pageShift is bounded so that the shift below
  // is well defined.
  if (hashSize != pageHash->DigestSize || pageShift > kMachOLargestPageShift) return false;
  uint64_t pageSize = uint64_t{1} << pageShift;
  std::vector<uint8_t> page;
  uint8_t digest[HASH_MAXSIZE];
  uint32_t checked = 0;
  for (uint32_t index = 0; index < slotCount; index++) {
    uint64_t pageStart = uint64_t{index} * pageSize;
    // Pages run until slotCount or codeLimit, whichever comes first. With pageShift 12 (4096-byte
    // pages) and a codeLimit of 10000, pages start at 0, 4096 and 8192, and the last one is 1808
    // bytes long.
    if (pageStart >= codeLimit) break;
    uint64_t expectedAt = uint64_t{hashOffset} + uint64_t{index} * hashSize;
    // The expected hash for this page must lie wholly inside the directory blob.
    if (expectedAt > directory.size() || directory.size() - expectedAt < hashSize) return false;
    uint64_t pageLength = std::min(pageSize, codeLimit - pageStart);
    uint64_t position = slice.offset + pageStart;
    // The page position is checked against the file end, not the slice end.
    if (position >= view.length()) return false;  // a page read that gives no bytes
    uint64_t available = std::min(pageLength, view.length() - position);
    // The page is always hashed at its full length. If only 1000 of 1808 bytes remain in the file,
    // the last 808 bytes are zeros.
    page.assign(static_cast<size_t>(pageLength), 0);  // a short read is padded with zeros
    if (!view.ReadAt(position, page.data(), available)) return false;
    if (!Hash_QuickDigest(pageHash, page.data(), static_cast<int32_t>(page.size()), digest, sizeof(digest)))
      return false;
    if (memcmp(digest, directory.data() + expectedAt, hashSize) != 0) {
      Log_Warning("MachO verification failed, code page hash does not match %d", static_cast<int32_t>(index));
      return false;
    }
    checked++;
  }
  // A directory that checks no pages fails, for example when codeLimit or slotCount is 0.
  return checked > 0;
}

// The signed content of a slice: each code directory in index order is fed into the signature
// hash, until one whose pages all match.
bool MachOFile_HashSlice(const FileView& view, const Slice& slice, void* hash) {
  std::vector<uint8_t> signature;
  std::vector<BlobEntry> entries;
  if (!MachOFile_ReadSignature(view, slice, &signature) || !MachOFile_ReadSuperBlob(signature, &entries)) return false;
  for (const BlobEntry& entry : entries) {
    if (entry.type != kMachOSlotCodeDirectory && entry.type != kMachOSlotAlternateCodeDirectory) continue;
    if (entry.magic != kMachOCodeDirectoryMagic) continue;
    // Every code directory is fed into the hash before its own checks. Order therefore matters:
    // directories that are too short, have an unknown hash type or fail their pages still become
    // part of the signed content.
    if (!Hash_Process(hash, entry.blob.data(), static_cast<int32_t>(entry.blob.size()), nullptr)) {
      Log_Warning("MachO verification failed, code directory hash failure");
      return false;
    }
    if (entry.blob.size() < kCodeDirectoryMinimumSize) continue;
    // Byte 37 of the directory selects the page hash.
    const HashInterfaceStruct* pageHash = MachOFile_PageHash(entry.blob[37]);
    if (pageHash == nullptr) continue;
    // The first directory whose pages all match ends the loop, so later directories are never
    // hashed.
    if (MachOFile_CheckPages(view, slice, entry.blob, pageHash)) return true;
  }
  return false;
}

// Carries the view and slice through the callback's void* argument. The view must outlive the
// verification call, as the stack-local view in MachOFile_VerifyData does.
struct SliceContext {
  const FileView* view;
  Slice slice;
};

// Adapter with the callback shape that CodeSignature_VerifyContent takes. It hashes the slice
// captured in the context.
bool MachOFile_HashSliceCallback(void* user, void* hash) {
  auto* context = static_cast<SliceContext*>(user);
  return MachOFile_HashSlice(*context->view, context->slice, hash);
}

// Single-slice entry points use only the first slice: the whole file when thin, the first
// architecture when fat.
bool MachOFile_FirstSlice(const FileView& view, Slice* slice) {
  std::vector<Slice> slices;
  if (!MachOFile_ReadSlices(view, &slices) || slices.empty()) return false;
  *slice = slices.front();
  return true;
}

}  // namespace

// Returns 32, 64 or -1. Every output is zeroed first, so a failure leaves zeros, and only the
// structure matching the kind is filled.
int32_t MachOFile_GetHeaders(Stream* stream, uint64_t* sliceOffset, MachOHeader32* header32, MachOHeader64* header64) {
  Debug_CheckPointer(stream);
  if (sliceOffset != nullptr) *sliceOffset = 0;
  if (header32 != nullptr) *header32 = MachOHeader32{};
  if (header64 != nullptr) *header64 = MachOHeader64{};
  FileView view(stream);
  Slice slice{};
  MachOHeader64 header;
  if (!MachOFile_FirstSlice(view, &slice)) return -1;
  int32_t kind = MachOFile_ReadHeader(view, slice, &header);
  if (kind < 0) return -1;
  if (sliceOffset != nullptr) *sliceOffset = slice.offset;
  if (kind == 64 && header64 != nullptr) *header64 = header;
  // Narrowing to the 32-bit form drops the reserved word.
  if (kind == 32 && header32 != nullptr)
    *header32 = MachOHeader32{header.magic,        header.cpuType,      header.cpuSubtype, header.fileType,
                              header.commandCount, header.commandsSize, header.flags};
  return kind;
}

bool MachOFile_IsValidStream(Stream* stream) { return MachOFile_GetHeaders(stream, nullptr, nullptr, nullptr) != -1; }

bool MachOFile_IsValid(const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && MachOFile_IsValidStream(file.stream());
}

// All or nothing: if any slice lacks a Mach-O header, the count is 0 rather than the number of
// good slices.
int32_t MachOFile_GetSliceCount(Stream* stream) {
  Debug_CheckPointer(stream);
  FileView view(stream);
  std::vector<Slice> slices;
  if (!MachOFile_ReadSlices(view, &slices)) return 0;
  for (const Slice& slice : slices) {
    MachOHeader64 header;
    if (MachOFile_ReadHeader(view, slice, &header) < 0) return 0;
  }
  return static_cast<int32_t>(slices.size());
}

// The signature offset is measured from the file start, not from the slice, which is why the slice
// offset is returned separately.
bool MachOFile_GetCodeSignatureCommandOffset(Stream* stream, uint64_t* sliceOffset, uint64_t* signatureOffset,
                                             uint32_t* signatureSize) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(sliceOffset);
  Debug_CheckPointer(signatureOffset);
  Debug_CheckPointer(signatureSize);
  *sliceOffset = 0;
  *signatureOffset = 0;
  *signatureSize = 0;
  FileView view(stream);
  Slice slice{};
  if (!MachOFile_FirstSlice(view, &slice) || !MachOFile_FindCodeSignature(view, slice, signatureOffset, signatureSize))
    return false;
  *sliceOffset = slice.offset;
  return true;
}

// A null buffer only queries the size. A buffer that is too small returns false with *size left at
// 0; for example, a 2000-byte CMS with capacity 1000 fails.
bool MachOFile_GetCertificate(Stream* stream, void* buffer, int32_t capacity, int32_t* size) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(size);
  *size = 0;
  FileView view(stream);
  Slice slice{};
  std::vector<uint8_t> cms;
  if (!MachOFile_FirstSlice(view, &slice) || !MachOFile_ReadCMS(view, slice, &cms)) return false;
  auto length = static_cast<int32_t>(cms.size());
  if (buffer != nullptr) {
    if (capacity < length) return false;
    memcpy(buffer, cms.data(), cms.size());
  }
  *size = length;
  return true;
}

bool MachOFile_HasCertificateData(Stream* stream) {
  int32_t size = 0;
  return MachOFile_GetCertificate(stream, nullptr, 0, &size) && size > 0;
}

bool MachOFile_HasCertificate(const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && MachOFile_HasCertificateData(file.stream());
}

// user must be a Stream*. Unlike MachOFile_VerifyData, only the first slice is hashed.
bool MachOFile_CalcSignedHash(void* user, void* hash) {
  Debug_CheckPointer(user);
  Debug_CheckPointer(hash);
  FileView view(static_cast<Stream*>(user));
  Slice slice{};
  return MachOFile_FirstSlice(view, &slice) && MachOFile_HashSlice(view, slice, hash);
}

bool MachOFile_VerifyData(void* store, Stream* stream) {
  Debug_CheckPointer(stream);
  FileView view(stream);
  std::vector<Slice> slices;
  if (!MachOFile_ReadSlices(view, &slices) || slices.empty()) return false;
  // Every architecture is checked: the one a machine runs may be any of them.
  for (const Slice& slice : slices) {
    std::vector<uint8_t> cms;
    if (!MachOFile_ReadCMS(view, slice, &cms)) return false;
    SliceContext context{&view, slice};
    // The CMS signature is checked against the content that the callback hashes for this same
    // slice.
    if (!CodeSignature_VerifyContent("MachOFile", store, cms, MachOFile_HashSliceCallback, &context)) return false;
  }
  return true;
}

bool MachOFile_Verify(void* store, const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && MachOFile_VerifyData(store, file.stream());
}

bool DMGFile_IsValidStream(Stream* stream) {
  Debug_CheckPointer(stream);
  FileView view(stream);
  char magic[4];
  // A file shorter than the trailer fails before any read.
  return view.length() >= kTrailerSize && view.ReadAt(view.length() - kTrailerSize, magic, sizeof(magic)) &&
         memcmp(magic, "koly", sizeof(magic)) == 0;
}

bool DMGFile_IsValid(const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && DMGFile_IsValidStream(file.stream());
}

bool DMGFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint32_t* length) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(offset);
  Debug_CheckPointer(length);
  *offset = 0;
  *length = 0;
  if (!DMGFile_IsValidStream(stream)) return false;
  FileView view(stream);
  uint8_t trailer[kTrailerSize];
  // The subtraction cannot wrap: DMGFile_IsValidStream, using its own view of the same stream,
  // required at least 512 bytes.
  uint64_t trailerAt = view.length() - kTrailerSize;
  if (!view.ReadAt(trailerAt, trailer, sizeof(trailer))) return false;
  uint64_t areaOffset = BigU64(trailer + 0x128);
  // The length is narrowed to 32 bits before the check, so the check and the output use the same
  // value.
  auto areaLength = static_cast<uint32_t>(BigU64(trailer + 0x130));
  // The data area must end at or before the trailer start; both bounds are checked by subtraction.
  if (areaOffset > trailerAt || areaLength > trailerAt - areaOffset) return false;
  *offset = areaOffset;
  *length = areaLength;
  return true;
}
