// libFuzzer target for the Mach-O code-signature reader and disk-image trailers: any input, thin or
// universal, is walked without looping or reading outside it; extents lie inside the input.
#include <cstddef>
#include <cstdint>

#include "core/hash.h"
#include "crypto/codesignature.h"
#include "crypto/machofile.h"
#include "fuzz/fuzz-support.h"

// Runs one input of at most 1 MiB through the Mach-O and disk-image readers over one seekable
// read-only stream that every call shares, and checks that each reported offset, size and count
// stays inside the input. The certificate is first asked for with no buffer to learn its size,
// then read into a block of exactly that size. The accepting verifier is set only around the
// verify call, so that the steps after the signature run, and is cleared before the disk-image
// check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  FuzzBytes bytes(data, size);
  FuzzFileStream file(bytes.data(), bytes.size());
  Stream* stream = file.stream();

  uint64_t sliceOffset = 0;
  int32_t kind = MachOFile_GetHeaders(stream, &sliceOffset, nullptr, nullptr);
  // A kind of -1 is the only one for which the slice offset goes unchecked.
  FuzzCheck(kind == -1 || kind == 32 || kind == 64, "header kind");
  FuzzCheck(kind == -1 || sliceOffset < size, "slice inside the input");
  int32_t slices = MachOFile_GetSliceCount(stream);
  // A 100-byte input, for example, may report at most 100 / 20 + 1 = 6 slices.
  FuzzCheck(slices >= 0 && static_cast<size_t>(slices) <= size / 20 + 1, "slice count bounded by the input");
  uint64_t signatureOffset = 0;
  uint32_t signatureSize = 0;
  if (MachOFile_GetCodeSignatureCommandOffset(stream, &sliceOffset, &signatureOffset, &signatureSize))
    FuzzCheck(signatureOffset + signatureSize <= size, "signature inside the input");
  int32_t cmsSize = 0;
  if (MachOFile_GetCertificate(stream, nullptr, 0, &cmsSize)) {
    FuzzCheck(cmsSize > 0 && static_cast<size_t>(cmsSize) <= size, "CMS size");
    FuzzBytes cms(static_cast<size_t>(cmsSize));
    int32_t got = 0;
    FuzzCheck(MachOFile_GetCertificate(stream, cms.data(), cms.length(), &got) && got == cmsSize, "CMS reads");
  }
  void* hash = nullptr;
  Hash_Create(&hash);
  Hash_SetInterface(hash, &SHA256_INTERFACE);
  MachOFile_CalcSignedHash(stream, hash);
  Hash_Release(&hash);
  CodeSignature_SetVerifier(&kFuzzAcceptingVerifier);
  MachOFile_VerifyData(nullptr, stream);
  CodeSignature_SetVerifier(nullptr);

  uint64_t areaOffset = 0;
  uint32_t areaLength = 0;
  if (DMGFile_GetDataStoreOffset(stream, &areaOffset, &areaLength))
    FuzzCheck(areaOffset + areaLength <= size, "disk-image area inside the input");
  return 0;
}
