// libFuzzer target for certificate parsing: any input, taken as DER and as PEM or base64 text, is
// read through every field group in two orders (one with the tree freed midway), matched against
// host names, checked as its own issuer and summarised, without reading outside it; a certificate's
// names never come out longer than their fields, and a failed field group stays failed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/hash.h"
#include "crypto/x509.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr const char* kHosts[] = {"p.q.r", "one.example.com", "a.wild.example.com", "", "*"};

bool DiscardLine(void*, const char*, ...) { return true; }

void CheckName(X500 name) {
  if (name == nullptr) return;
  for (bool (*getter)(X500, char*, int32_t) : {X500_GetCN, X500_GetO, X500_GetOU}) {
    FuzzOutput out(kX500FieldSize);
    getter(name, out.data(), out.size());
    out.Text("X500 field");
  }
}

// Reads every level in the given order; a level that failed must fail again when asked again.
void ReadLevels(X509Struct* certificate, const int32_t* order, int32_t shrinkAfter) {
  for (int32_t step = 0; step < 6; step++) {
    bool read = X509_BuildInt(certificate, order[step]);
    FuzzCheck(X509_BuildInt(certificate, order[step]) == read, "level read twice differs");
    if (step == shrinkAfter) X509_Shrink(certificate);
  }
  X500 name = nullptr;
  X509_GetSubjectHandle(certificate, &name);
  CheckName(name);
  X509_GetIssuerHandle(certificate, &name);
  CheckName(name);
}

void UseCertificate(X509Struct* certificate) {
  X509_SetLogCallback(certificate, nullptr, DiscardLine);
  X509_SetVerbose(certificate, true);
  for (const char* host : kHosts) X509_CompareSubjectName(certificate, host);
  X509_IsSelfSigned(certificate);
  X509_Dump(certificate);
  uint8_t digest[HASH_MAXSIZE];
  X509_Thumbprint(certificate, &SHA256_INTERFACE, digest, sizeof(digest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  FuzzBytes bytes(data, size);
  const int32_t length = bytes.length();

  static constexpr int32_t kForward[] = {0, 1, 2, 3, 4, 5};
  static constexpr int32_t kBackward[] = {5, 4, 3, 2, 1, 0};
  X509Struct* first = nullptr;
  X509Struct* second = nullptr;
  X509_Create(&first);
  X509_Create(&second);
  if (X509_BuildFromBuffer(first, bytes.data(), length)) {
    ReadLevels(first, kForward, -1);
    UseCertificate(first);
    X509_Copy(second, first);
    ReadLevels(second, kBackward, 2);
    UseCertificate(second);
    X509_VerifyIssued(first, second);
    X509_CompareIssuer(first, second);
  }

  // The same bytes as PEM or base64 text, each loader on its own object.
  FuzzText text(data, size);
  X509Struct* fromText = nullptr;
  X509_Create(&fromText);
  if (X509_SetBase64(fromText, text.c_str(), length)) ReadLevels(fromText, kForward, -1);
  if (X509_BuildFromBase64(fromText, text.c_str(), length)) ReadLevels(fromText, kBackward, 3);

  // And as name text.
  X500 name = nullptr;
  X500_Create(&name);
  X500_StringBuild(name, text.c_str());
  CheckName(name);
  X500_Release(&name);

  X509_Release(&fromText);
  X509_Release(&second);
  X509_Release(&first);
  return 0;
}
