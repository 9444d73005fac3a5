// libFuzzer target for the encrypted piece container: any bytes open, or fail with 6, 7 or 8 and
// leave the request exactly as it was; every field is bounded by the contents, and an opened
// container never yields more plaintext than it carried.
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
// Key derivation is the slow part: inputs asking for more iterations than this are skipped.
constexpr uint32_t kMaxIterations = 2048;

void* Metafile() {
  static void* metafile = FuzzMetafileFromText(
      "{\"files\":[{\"name\":\"a\",\"size\":128}],"
      "\"pieces\":{\"size\":128,\"digests\":[\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"]}}");
  return metafile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  if (size >= 2 && ((static_cast<uint32_t>(data[0]) << 8) | data[1]) > kMaxIterations) return 0;
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, Metafile());
  FuzzCheck(StorageRequest_IndexAdd(request, 0), "the fixture's piece builds");
  FuzzCheck(StorageRequest_Alloc(request), "the buffer is allocated");
  int32_t capacity = StorageRequest_AllocSize(request);
  int32_t length = static_cast<int32_t>(size < static_cast<size_t>(capacity) ? size : capacity);
  uint8_t* buffer = nullptr;
  StorageRequest_GetPointerAt(request, 0, &buffer);
  if (length > 0) memcpy(buffer, data, static_cast<size_t>(length));
  std::string before(reinterpret_cast<char*>(buffer), static_cast<size_t>(capacity));
  StorageRequest_ReleasePointer(request, &buffer);
  StorageRequest_SetContentLength(request, length);
  StorageRequest_SetFlags(request, kStorageFlagPad | kStorageFlagAES256);

  int32_t code = StorageRequest_AESDecrypt(request, 256, "fuzz", 4);
  FuzzCheck(code == 0 || code == 6 || code == 7 || code == 8, "a known result");
  if (code == 0) {
    FuzzCheck(!StorageRequest_HasFlag(request, kStorageFlagAES256), "an opened container drops its flag");
    FuzzCheck(StorageRequest_GetContentLength(request) < length, "plaintext is shorter than its container");
  } else {
    StorageRequest_GetPointerAt(request, 0, &buffer);
    FuzzCheck(StorageRequest_HasFlag(request, kStorageFlagAES256) && StorageRequest_GetContentLength(request) == length &&
                  memcmp(buffer, before.data(), before.size()) == 0,
              "a failure leaves the request as it was");
    StorageRequest_ReleasePointer(request, &buffer);
  }
  StorageRequest_Release(&request);
  return 0;
}
