// Installer packages: the xar header, the zlib table of contents loaded as XML into a Dictionary,
// its checksum and signature in the heap, and the archived checksum of every file. Offsets and
// sizes come from the downloaded package and are checked against it before use.
#include "crypto/pkgfile.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/str.h"
#include "core/xml.h"
#include "crypto/codesignature.h"
#include "crypto/filereader-internal.h"

namespace {

using crypto_file::BigU16;
using crypto_file::BigU32;
using crypto_file::BigU64;
using crypto_file::FileView;

// The largest int32_t value: the inflated text reaches XML_LoadBuffer as an int32_t length, so a
// table of contents above it is refused before anything is read.
constexpr uint64_t kLargestTocLength = 2147483647;
// Room for a 64-byte SHA-512 digest; a stored checksum that claims more is refused.
constexpr uint64_t kLargestChecksum = 64;
// A window of 15 bits plus 32, which makes inflateInit2 detect the zlib or gzip header by itself.
constexpr int32_t kInflateWindowBits = 47;  // zlib or gzip
constexpr size_t kHashChunk = 16384;

// A number of the table of contents: its base follows its prefix (0x, 0, else decimal).
bool PKGFile_ParseNumber(const char* text, uint64_t* value) {
  *value = 0;
  // Requiring a leading digit keeps strtoull from taking leading spaces or a sign, under which
  // "-1" would wrap to the largest value.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = strtoull(text, &end, 0);
  // errno catches overflow, and the end checks reject trailing text: "0x1c" gives 28 and "010"
  // gives 8, while "12abc" fails.
  if (errno != 0 || end == text || *end != 0) return false;
  *value = parsed;
  return true;
}

bool PKGFile_GetNumber(void* node, const char* key, uint64_t* value) {
  const char* text = nullptr;
  return Dictionary_GetStringPtrByKey(node, key, &text) && PKGFile_ParseNumber(text, value);
}

// The compressed table of contents inflated into at most its declared length.
bool PKGFile_Inflate(const std::vector<uint8_t>& compressed, uint64_t length, std::string* text) {
  text->clear();
  z_stream inflater{};
  if (inflateInit2(&inflater, kInflateWindowBits) != Z_OK) return false;
  inflater.next_in = const_cast<Bytef*>(compressed.data());
  inflater.avail_in = static_cast<uInt>(compressed.size());
  std::vector<uint8_t> chunk(65536);
  int result = Z_OK;
  while (result == Z_OK) {
    inflater.next_out = chunk.data();
    inflater.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&inflater, Z_NO_FLUSH);
    size_t produced = chunk.size() - inflater.avail_out;
    // The declared length is checked before appending, so a stream that inflates past tocLength
    // fails as a data error and never grows the text beyond it.
    if (text->size() + produced > length) {
      result = Z_DATA_ERROR;
      break;
    }
    text->append(reinterpret_cast<const char*>(chunk.data()), produced);
    // inflate reports Z_BUF_ERROR when it makes no progress; if this round still produced output
    // the loop continues. When nothing was produced, input ran out before the stream's end and the
    // read fails.
    if (result == Z_BUF_ERROR && produced > 0) result = Z_OK;
  }
  inflateEnd(&inflater);
  // Only a complete stream counts, so a truncated table of contents fails even if some text came
  // out.
  return result == Z_STREAM_END;
}

// Hashes length bytes at offset through the interface, a chunk at a time.
bool PKGFile_HashRange(const FileView& view, uint64_t offset, uint64_t length, const HashInterfaceStruct* algorithm,
                       std::vector<uint8_t>* digest) {
  // The whole range is checked against the file before any byte is hashed.
  if (!view.Contains(offset, length)) return false;
  void* hash = nullptr;
  Hash_Create(&hash);
  core::ScopedCoreHandle release(hash);
  if (!Hash_SetInterface(hash, algorithm)) return false;
  std::vector<uint8_t> chunk(kHashChunk);
  for (uint64_t done = 0; done < length;) {
    // Each part is at most kHashChunk bytes, so the int32_t cast in the Hash_Process call holds
    // the value.
    uint64_t part = std::min<uint64_t>(kHashChunk, length - done);
    if (!view.ReadAt(offset + done, chunk.data(), part) ||
        !Hash_Process(hash, chunk.data(), static_cast<int32_t>(part), nullptr))
      return false;
    done += part;
  }
  // The digest is sized from the interface, so for SHA-1 the caller gets exactly 20 bytes to
  // compare.
  digest->assign(static_cast<size_t>(algorithm->DigestSize), 0);
  return Hash_GetDigest(hash, digest->data(), algorithm->DigestSize);
}

// The bytes an element's "offset" and "size" name in the heap.
bool PKGFile_ReadHeapBytes(const FileView& view, void* node, uint64_t heapOffset, uint64_t largest,
                           std::vector<uint8_t>* bytes) {
  uint64_t offset = 0;
  uint64_t size = 0;
  // The size is limited before any allocation, so a checksum claiming a gigabyte fails here
  // instead of being read.
  if (!PKGFile_GetTocSizeAndOffset(node, &offset, &size) || size > largest) return false;
  if (offset > view.length() - heapOffset) return false;
  return view.ReadBytes(heapOffset + offset, size, bytes);
}

// The base64 DER certificates of "KeyInfo.X509Data", the signer's first.
bool PKGFile_ReadCertificates(void* signature, std::vector<std::vector<uint8_t>>* certificates) {
  certificates->clear();
  void* data = nullptr;
  // No X509Data yields an empty list with success; PKGFile_VerifyView then fails on the empty
  // list.
  if (!Dictionary_GetDictionaryByPath(signature, "KeyInfo.X509Data", &data)) return true;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(data, &item); item != nullptr; Dictionary_ItemGetNext(data, item, &item)) {
    const char* text = nullptr;
    if (!Dictionary_ItemGetStringPtr(data, item, &text) || text == nullptr) return false;
    std::string compact;
    // Base64 inside XML is usually wrapped across lines, and the decoder is given only the base64
    // letters.
    for (const char* letter = text; *letter != 0; letter++)
      if (!isspace(static_cast<unsigned char>(*letter))) compact += *letter;
    int32_t size = 0;
    if (compact.empty() || !Base64_CalculateDecodeSize(compact.c_str(), static_cast<int32_t>(compact.size()), &size) ||
        size <= 0)
      return false;
    std::vector<uint8_t> der(static_cast<size_t>(size));
    int32_t count = 0;
    if (!Base64_Decode(compact.c_str(), static_cast<int32_t>(compact.size()), der.data(), size, &count)) return false;
    // The buffer keeps only the count the decoder wrote, which can be less than the calculated
    // size.
    der.resize(static_cast<size_t>(count));
    certificates->push_back(std::move(der));
  }
  return true;
}

// The checksum element's style against the header's algorithm. MD5 is refused: a table of
// contents checksummed with it can be swapped for another with the same digest.
bool PKGFile_ChecksumInterface(void* checksum, uint32_t algorithm, const HashInterfaceStruct** hashInterface) {
  *hashInterface = nullptr;
  const char* style = nullptr;
  const HashInterfaceStruct* named = nullptr;
  bool known = Dictionary_GetStringPtrByKey(checksum, "-style", &style) && style != nullptr &&
               Hash_InterfaceFromName(style, &named);
  // The element's style must agree with the header's algorithm field: header 1 goes with "SHA1"
  // and header 2 with "MD5". Any other header value never matches.
  bool matches = known && ((algorithm == kPKGChecksumSHA1 && String_CompareWithoutCase(style, "SHA1")) ||
                           (algorithm == kPKGChecksumMD5 && String_CompareWithoutCase(style, "MD5")));
  if (!matches) {
    Log_Error("PKG file checksum type mismatch");
    return false;
  }
  // An MD5 pairing that passed the match above is still refused here.
  if (named == &MD5_INTERFACE) {
    Log_Error("PKG file checksum MD5 is not accepted");
    return false;
  }
  *hashInterface = named;
  return true;
}

bool PKGFile_ReadHeaderView(const FileView& view, PKGHeader* header) {
  *header = PKGHeader{};
  uint8_t bytes[kPKGHeaderSize];
  // The fields are big-endian at fixed offsets in the 28 header bytes.
  if (!view.ReadAt(0, bytes, sizeof(bytes)) || memcmp(bytes, "xar!", 4) != 0) return false;
  header->headerSize = BigU16(bytes + 4);
  header->version = BigU16(bytes + 6);
  header->tocCompressedLength = BigU64(bytes + 8);
  header->tocLength = BigU64(bytes + 16);
  header->checksumAlgorithm = BigU32(bytes + 24);
  return true;
}

bool PKGFile_VerifyFileItems(const FileView& view, void* node, uint64_t heapOffset, const std::string& prefix);

bool PKGFile_VerifyView(void* store, const FileView& view) {
  PKGHeader header;
  if (!PKGFile_ReadHeaderView(view, &header)) return false;
  // headerSize may exceed 28. The compressed table of contents starts at headerSize, not at 28.
  if (header.headerSize < kPKGHeaderSize) return false;
  if (header.tocCompressedLength == 0 || header.tocCompressedLength > kLargestTocLength || header.tocLength == 0 ||
      header.tocLength > kLargestTocLength)
    return false;
  std::vector<uint8_t> compressed;
  if (!view.ReadBytes(header.headerSize, header.tocCompressedLength, &compressed)) return false;
  // The heap follows the compressed table of contents, and every heap offset in the XML is
  // relative to it: headerSize 28 with 1000 compressed bytes puts the heap at 1028.
  uint64_t heapOffset = header.headerSize + header.tocCompressedLength;
  std::string text;
  if (!PKGFile_Inflate(compressed, header.tocLength, &text)) return false;

  void* document = nullptr;
  Dictionary_Create(&document);
  core::ScopedCoreHandle releaseDocument(document);
  void* xml = nullptr;
  XML_Create(&xml);
  core::ScopedCoreHandle releaseXML(xml);
  // The XML is parsed into document. Child elements are reached by name, attributes with a "-"
  // prefix and text as "#text".
  XML_SetDictionaryHandle(xml, document);
  void* toc = nullptr;
  if (!XML_LoadBuffer(xml, text.data(), static_cast<int32_t>(text.size())) ||
      !Dictionary_GetDictionaryByPath(document, "xar.toc", &toc))
    return false;

  void* checksum = nullptr;
  const HashInterfaceStruct* checksumInterface = nullptr;
  if (!Dictionary_GetDictionaryByKey(toc, "checksum", &checksum) ||
      !PKGFile_ChecksumInterface(checksum, header.checksumAlgorithm, &checksumInterface))
    return false;

  void* signature = nullptr;
  // A CMS "x-signature" is taken in preference to a plain "signature", and its presence picks the
  // verification path below.
  bool cms = Dictionary_GetDictionaryByKey(toc, "x-signature", &signature);
  if (!cms && !Dictionary_GetDictionaryByKey(toc, "signature", &signature)) return false;
  std::vector<std::vector<uint8_t>> certificates;
  if (!PKGFile_ReadCertificates(signature, &certificates)) return false;

  std::vector<uint8_t> stored;
  uint64_t checksumOffset = 0;
  uint64_t checksumSize = 0;
  if (PKGFile_GetTocSizeAndOffset(checksum, &checksumOffset, &checksumSize) && checksumSize > kLargestChecksum) {
    Log_Error("PKG file checksum verification failed");
    return false;
  }
  std::vector<uint8_t> computed;
  // The stored checksum covers the compressed table-of-contents bytes as they lie in the file, not
  // the inflated text.
  if (!PKGFile_ReadHeapBytes(view, checksum, heapOffset, kLargestChecksum, &stored) ||
      !PKGFile_HashRange(view, header.headerSize, header.tocCompressedLength, checksumInterface, &computed) ||
      stored != computed)
    return false;

  std::vector<uint8_t> signatureBytes;
  if (!PKGFile_ReadHeapBytes(view, signature, heapOffset, kLargestTocLength, &signatureBytes) || certificates.empty())
    return false;
  bool trusted = false;
  if (cms) {
    // Under CMS the signature is checked against the stored checksum, which the signer signed
    // directly (see PKCS7_VerifyDigest).
    trusted = CodeSignature_VerifyDigest("PKGFile", store, signatureBytes, stored);
  } else {
    // The chain is views onto the decoded certificates with the signer first, and the signature
    // uses the table of contents' checksum algorithm.
    std::vector<std::span<const uint8_t>> chain(certificates.begin(), certificates.end());
    trusted =
        CodeSignature_VerifyCertificateSignature("PKGFile", store, chain, signatureBytes, stored, checksumInterface);
  }
  // File data is only hashed once the signature over the table of contents holds.
  return trusted && PKGFile_VerifyFileItems(view, toc, heapOffset, ".");
}

bool PKGFile_VerifyFileItems(const FileView& view, void* node, uint64_t heapOffset, const std::string& prefix) {
  void* item = nullptr;
  // Only children keyed "file" (in any case) that are dictionaries are visited; other elements are
  // passed over.
  for (Dictionary_ItemGetFirst(node, &item); item != nullptr; Dictionary_ItemGetNext(node, item, &item)) {
    const char* key = nullptr;
    void* file = nullptr;
    if (!Dictionary_ItemGetKeyPtr(node, item, &key) || key == nullptr || !String_CompareWithoutCase(key, "file") ||
        !Dictionary_ItemCompareType(node, item, kDictionaryTypeDictionary) ||
        !Dictionary_ItemGetDictionaryHandle(node, item, &file))
      continue;
    const char* name = nullptr;
    Dictionary_GetStringPtrByKey(file, "name", &name);
    // A file without a name still gets a path, ending in "/".
    std::string path = prefix + "/" + (name != nullptr ? name : "");
    void* data = nullptr;
    // A file element without data is treated as a directory: its children are checked with the
    // path extended.
    if (!Dictionary_GetDictionaryByKey(file, "data", &data)) {
      if (!PKGFile_VerifyFileItems(view, file, heapOffset, path)) return false;
      continue;
    }
    const char* recorded = nullptr;
    // A data element with no recorded archived checksum is passed over. An unknown style, by
    // contrast, fails the whole check.
    if (!Dictionary_GetStringPtrByPath(data, "archived-checksum.#text", &recorded) || recorded == nullptr) continue;
    const char* style = nullptr;
    const HashInterfaceStruct* algorithm = nullptr;
    if (!Dictionary_GetStringPtrByPath(data, "archived-checksum.-style", &style) || style == nullptr ||
        !Hash_InterfaceFromName(style, &algorithm))
      return false;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint8_t> digest;
    // The offset is relative to the heap, and the range hashed is the archived bytes as stored,
    // "length" long.
    if (!PKGFile_GetNumber(data, "offset", &offset) || !PKGFile_GetNumber(data, "length", &length) ||
        offset > view.length() - heapOffset ||
        !PKGFile_HashRange(view, heapOffset + offset, length, algorithm, &digest))
      return false;
    // The digest is turned into two hex letters per byte plus a terminator. The comparison ignores
    // case, so upper- and lower-case records both match.
    char computed[2 * HASH_MAXSIZE + 1];
    Hash_ConvertDigestToString(digest.data(), static_cast<int32_t>(digest.size()), computed, sizeof(computed));
    if (!String_CompareWithoutCase(recorded, computed)) {
      Log_Error("PKG file does not match expected hash [%s] (%s != %s)", path.c_str(), recorded, computed);
      return false;
    }
  }
  return true;
}

}  // namespace

bool PKGFile_ReadHeader(Stream* stream, PKGHeader* header) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(header);
  FileView view(stream);
  return PKGFile_ReadHeaderView(view, header);
}

bool PKGFile_IsValidStream(Stream* stream) {
  PKGHeader header;
  return PKGFile_ReadHeader(stream, &header);
}

bool PKGFile_IsValid(const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  // A path that does not open, such as a directory, leaves no stream and is not valid.
  return file.stream() != nullptr && PKGFile_IsValidStream(file.stream());
}

bool PKGFile_GetTocSizeAndOffset(void* node, uint64_t* offset, uint64_t* size) {
  Debug_CheckPointer(node);
  Debug_CheckPointer(offset);
  Debug_CheckPointer(size);
  *offset = 0;
  *size = 0;
  uint64_t foundOffset = 0;
  uint64_t foundSize = 0;
  // Both outputs stay zero unless both numbers parse.
  if (!PKGFile_GetNumber(node, "offset", &foundOffset) || !PKGFile_GetNumber(node, "size", &foundSize)) return false;
  *offset = foundOffset;
  *size = foundSize;
  return true;
}

bool PKGFile_VerifyStream(void* store, Stream* stream) {
  Debug_CheckPointer(stream);
  FileView view(stream);
  return view.valid() && PKGFile_VerifyView(store, view);
}

bool PKGFile_Verify(void* store, const char* path) {
  Debug_CheckPointer(path);
  crypto_file::ReadOnlyFile file(path);
  return file.stream() != nullptr && PKGFile_VerifyStream(store, file.stream());
}

bool PKGFile_VerifyFileData(Stream* stream, void* node, uint64_t heapOffset, const char* prefix) {
  Debug_CheckPointer(stream);
  Debug_CheckPointer(node);
  Debug_CheckPointer(prefix);
  FileView view(stream);
  // A heap beyond the stream's end fails before any file is visited.
  if (!view.valid() || heapOffset > view.length()) return false;
  return PKGFile_VerifyFileItems(view, node, heapOffset, prefix);
}
