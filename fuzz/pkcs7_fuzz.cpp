// libFuzzer target for PKCS #7 signed data: any input is read as a SignedData, read a second time
// on the same object with the same outcome, and verified against a store that trusts nothing and,
// with trust checking off, against one that is never asked, so the signature checks themselves
// run on whatever keys and attributes the input carries. Nothing reads outside the input.
#include <cstddef>
#include <cstdint>

#include "core/authenticate.h"
#include "core/hash.h"
#include "crypto/certstore.h"
#include "crypto/pkcs7.h"
#include "fuzz/fuzz-support.h"

namespace {

bool DiscardLine(void*, const char*, ...) { return true; }

bool HashInput(void* user, void* hash) {
  const auto* bytes = static_cast<const FuzzBytes*>(user);
  return Hash_Process(hash, bytes->data(), bytes->length(), nullptr);
}

void VerifyAll(PKCS7Struct* signature, CertStoreInterfaceStruct* store, FuzzBytes* input) {
  PKCS7_Verify(signature, store, HashInput, input);
  for (const HashInterfaceStruct* hashInterface : {&SHA1_INTERFACE, &SHA256_INTERFACE, &SHA512_INTERFACE}) {
    FuzzBytes digest(static_cast<size_t>(hashInterface->DigestSize));
    Hash_QuickDigest(hashInterface, input->data(), input->length(), digest.data(), digest.length());
    PKCS7_VerifyDigest(signature, store, digest.data(), digest.length());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  FuzzBytes bytes(data, size);
  PKCS7Struct* signature = nullptr;
  PKCS7_Create(&signature);
  PKCS7_SetLogCallback(signature, nullptr, DiscardLine);
  const bool read = PKCS7_BuildFromBuffer(signature, bytes.data(), bytes.length());
  FuzzCheck(PKCS7_BuildFromBuffer(signature, bytes.data(), bytes.length()) == read, "second read differs");

  void* store = nullptr;
  CertStoreNull_Create(&store);
  CertStoreInterfaceStruct* interface = CertStoreNull_GetInterfaceHandle(store);
  Authenticate_SetEnabled(true);
  VerifyAll(signature, interface, &bytes);
  Authenticate_SetEnabled(false);
  VerifyAll(signature, interface, &bytes);
  Authenticate_SetEnabled(true);
  CertStoreInterface_Release(&interface);
  CertStoreNull_Release(&store);
  PKCS7_Delete(&signature);
  return 0;
}
