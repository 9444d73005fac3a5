// libFuzzer target for stored pieces as they arrive: a piece header, then gzip/zlib data, then the
// padding transforms. Nothing is read or written outside the request's buffer, a header is stripped
// only when it is whole, inflation never yields more than the request's pieces, and padding in and
// out again gives back the padded bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "fuzz/fuzz-metafile.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

// Two files with their own padding over two pieces of 64 bytes, the padding crossing the boundary.
void* Metafile() {
  static void* metafile = FuzzMetafileFromText(
      "{\"files\":[{\"name\":\"a\",\"size\":40,\"pad\":40},{\"name\":\"b\",\"size\":48}],"
      "\"pieces\":{\"size\":64,\"digests\":[\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"]}}");
  return metafile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, Metafile());
  FuzzCheck(StorageRequest_IndexAdd(request, 0) && StorageRequest_IndexAdd(request, 1), "the fixture's pieces build");
  FuzzCheck(StorageRequest_Alloc(request), "the buffer is allocated");
  int32_t capacity = StorageRequest_AllocSize(request);
  int32_t length = static_cast<int32_t>(size < static_cast<size_t>(capacity) ? size : capacity);
  uint8_t* buffer = nullptr;
  StorageRequest_GetPointerAt(request, 0, &buffer);
  if (length > 0) memcpy(buffer, data, static_cast<size_t>(length));
  StorageRequest_ReleasePointer(request, &buffer);
  StorageRequest_SetContentLength(request, length);

  bool removed = StorageRequest_HeaderRemove(request);
  int32_t after = StorageRequest_GetContentLength(request);
  if (removed) {
    int32_t flags = StorageRequest_GetFlags(request);
    int32_t header = (flags & kStorageFlagVCDiff) ? kPieceHeaderDeltaLength : kPieceHeaderLength;
    FuzzCheck(length >= header && after == length - header, "a stripped header is whole");
    FuzzCheck(flags == ((data[4] << 8) | data[5]), "the header's flags replace the request's");
  } else {
    FuzzCheck(after == length && StorageRequest_GetFlags(request) == kStorageFlagPad, "no header leaves all as it was");
  }
  StorageRequest_SetFlags(request, StorageRequest_GetFlags(request) | kStorageFlagGZip);
  int32_t status = StorageRequest_GZipInflate(request);
  if (status == 0) {
    FuzzCheck(StorageRequest_GetContentLength(request) <= StorageRequest_GetLength(request),
              "inflation stays within the pieces");
    // Whatever came out, padding out and in again yields the padded form with zero padding.
    StorageRequest_SetFlags(request, kStorageFlagPad);
    StorageRequest_SetContentLength(request, StorageRequest_GetLength(request));
    std::string padded(static_cast<size_t>(StorageRequest_GetLength(request)), '\0');
    StorageRequest_GetPointerAt(request, 0, &buffer);
    memset(buffer + 40, 0, 40);  // a's padding
    memcpy(padded.data(), buffer, padded.size());
    StorageRequest_ReleasePointer(request, &buffer);
    StorageRequest_PadDeflate(request);
    FuzzCheck(StorageRequest_GetContentLength(request) == 88, "the data without padding");
    StorageRequest_PadInflate(request);
    StorageRequest_GetPointerAt(request, 0, &buffer);
    FuzzCheck(memcmp(buffer, padded.data(), padded.size()) == 0, "padding out and in is the identity");
    StorageRequest_ReleasePointer(request, &buffer);
  } else {
    FuzzCheck(StorageRequest_HasFlag(request, kStorageFlagGZip), "a failed inflation keeps its flag");
  }
  StorageRequest_Release(&request);
  return 0;
}
