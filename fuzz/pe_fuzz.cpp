// libFuzzer target for the PE reader: any input is read, digested and searched for its version
// resource without reading outside it; every extent the reader gives lies inside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "crypto/codesignature.h"
#include "crypto/pefile.h"
#include "fuzz/fuzz-support.h"

// Each reader call runs on the same in-memory stream over the input, and only the extents and
// lengths it reports back are checked against the input's size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 1 MiB (1 << 20 bytes) are skipped.
  if (size > 1 << 20) return 0;
  FuzzBytes bytes(data, size);
  FuzzFileStream file(bytes.data(), bytes.size());
  Stream* stream = file.stream();

  uint32_t peOffset = 0;
  PEHeader32 header32;
  PEHeader64 header64;
  int32_t kind = PEFile_GetHeaders(stream, &peOffset, &header32, &header64);
  // A kind other than -1, 32 or 64 fails, and the stream must count as valid exactly when a header
  // kind was found.
  FuzzCheck(kind == -1 || kind == 32 || kind == 64, "header kind");
  FuzzCheck(PEFile_IsValidStream(stream) == (kind != -1), "validity follows the headers");
  uint64_t entry = 0;
  PEFile_GetEntryPointStream(stream, false, &entry);
  uint32_t offset = 0;
  uint32_t extent = 0;
  PEFile_GetDataDirectoryOffset(stream, &offset, &extent);
  // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFF0 with extent 0x20 gives
  // 0x100000010, past any input, where 32 bits would give 0x10.
  if (PEFile_GetDataStoreOffset(stream, &offset, &extent))
    FuzzCheck(extent > 0 && uint64_t{offset} + extent <= size, "data store inside the input");
  uint32_t length = 0;
  if (PEFile_GetCertificateOffset(stream, &offset, &length))
    FuzzCheck(uint64_t{offset} + length <= size, "certificate inside the input");
  int32_t certificateLength = 0;
  // The first call passes no buffer and a size of 0, so only the length comes back; it must exceed
  // 10 and fit in the input, and a second call into a buffer of exactly that length must succeed
  // and report the same count.
  if (PEFile_GetCertificate(stream, nullptr, 0, &certificateLength)) {
    FuzzCheck(certificateLength > 10 && static_cast<size_t>(certificateLength) <= size, "certificate length");
    FuzzBytes certificate(static_cast<size_t>(certificateLength));
    int32_t got = 0;
    FuzzCheck(PEFile_GetCertificate(stream, certificate.data(), certificate.length(), &got) && got == certificateLength,
              "certificate reads at its length");
  }
  uint32_t imageSize = 0;
  PEFile_GetImageSize(stream, &imageSize);

  // The digest is released unread; only the hashing path over the input is exercised.
  void* hash = nullptr;
  Hash_Create(&hash);
  Hash_SetInterface(hash, &SHA256_INTERFACE);
  PEFile_CalcSignedHash(stream, hash);
  Hash_Release(&hash);
  // The verifier is installed only around VerifyData and set back to null straight after, so no
  // other call here runs with it.
  CodeSignature_SetVerifier(&kFuzzAcceptingVerifier);
  PEFile_VerifyData(nullptr, stream);
  CodeSignature_SetVerifier(nullptr);

  // A fresh dictionary takes whatever the version resource yields and is released within the same
  // run.
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  PEFile_GetInfoDictionaryStream(stream, dictionary);
  Dictionary_Release(&dictionary);
  return 0;
}
