// libFuzzer target for the installer-package reader: any input, its table of contents inflated and
// loaded as XML, is checked without reading outside it or inflating past its declared length.
#include <cstddef>
#include <cstdint>

#include "crypto/codesignature.h"
#include "crypto/pkgfile.h"
#include "fuzz/fuzz-support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  FuzzBytes bytes(data, size);
  FuzzFileStream file(bytes.data(), bytes.size());
  Stream* stream = file.stream();
  PKGHeader header;
  FuzzCheck(PKGFile_ReadHeader(stream, &header) == PKGFile_IsValidStream(stream), "header and validity agree");
  // Once with a verifier that accepts, so the file walk after the signature is reached, and once
  // with none, which must refuse.
  CodeSignature_SetVerifier(&kFuzzAcceptingVerifier);
  PKGFile_VerifyStream(nullptr, stream);
  CodeSignature_SetVerifier(nullptr);
  FuzzCheck(!PKGFile_VerifyStream(nullptr, stream), "no verifier, no trust");
  return 0;
}
