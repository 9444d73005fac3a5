// PE programs for the reader and data-store tests: one built by the MinGW cross compiler with a
// version resource, and copies signed by osslsigncode under a test root made by openssl.
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "tests/core/test-support.h"
#include "tests/crypto/filereader-test-support.h"

namespace petest {

constexpr const char kProgramSource[] = "int main(void) { return 0; }\n";
constexpr const char kResourceScript[] = R"(1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Tarnwell Test Company"
      VALUE "FileVersion", "9.9.9.9"
      VALUE "ProductName", "Tarnwell Probe"
      VALUE "LegalCopyright", "Copyright (C) Tarnwell"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
)";

// The programs of every test in this binary, built and signed once.
struct PEFixtures {
  std::unique_ptr<TestTempDir> directory;
  std::string unsignedProgram;
  std::string signedProgram;
  std::string chainSignedProgram;  // signed with the root carried next to the signer
  std::string rootDer;             // the test root, which a store trusts
  std::string extractedSignature;  // the PKCS #7 blob as osslsigncode extracts it
  std::string toolDigest;          // "Calculated message digest" of osslsigncode verify, hex
  std::string failure;
};

inline bool Run(const std::vector<std::string>& arguments, const std::string& folder, std::string* failure) {
  if (TestRunProgram(arguments, folder) == 0) return true;
  *failure = "failed: " + arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : "");
  return false;
}

inline PEFixtures BuildFixtures() {
  PEFixtures fixtures;
  fixtures.directory = std::make_unique<TestTempDir>();
  const std::string& folder = fixtures.directory->path();
  readertest::WriteBytes(folder + "/app.c", kProgramSource);
  readertest::WriteBytes(folder + "/app.rc", kResourceScript);
  std::string* failure = &fixtures.failure;
  bool built =
      Run({"x86_64-w64-mingw32-windres", "app.rc", "-O", "coff", "-o", "app.res"}, folder, failure) &&
      Run({"x86_64-w64-mingw32-gcc", "-O1", "-s", "app.c", "app.res", "-o", "app.exe"}, folder, failure) &&
      Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.pem",
           "-subj", "/CN=Tarnwell Test Root", "-days", "3650", "-addext", "basicConstraints=critical,CA:TRUE"},
          folder, failure) &&
      Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj",
           "/CN=Tarnwell Test Signer"},
          folder, failure) &&
      Run({"openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
           "-out", "leaf.pem", "-days", "3650"},
          folder, failure) &&
      Run({"osslsigncode", "sign", "-certs", "leaf.pem", "-key", "leaf.key", "-h", "sha256", "-in", "app.exe", "-out",
           "signed.exe"},
          folder, failure) &&
      Run({"osslsigncode", "extract-signature", "-in", "signed.exe", "-out", "signature.der"}, folder, failure) &&
      Run({"openssl", "x509", "-in", "root.pem", "-outform", "DER", "-out", "root.der"}, folder, failure);
  if (built) {
    // A signature's certificates are all a store can be asked about: this one reaches the root.
    readertest::WriteBytes(folder + "/chain.pem",
                           readertest::ReadBytes(folder + "/leaf.pem") + readertest::ReadBytes(folder + "/root.pem"));
    built = Run({"osslsigncode", "sign", "-certs", "chain.pem", "-key", "leaf.key", "-h", "sha256", "-in", "app.exe",
                 "-out", "chain-signed.exe"},
                folder, failure);
  }
  if (!built) return fixtures;
  fixtures.chainSignedProgram = folder + "/chain-signed.exe";
  fixtures.rootDer = readertest::ReadBytes(folder + "/root.der");
  fixtures.unsignedProgram = folder + "/app.exe";
  fixtures.signedProgram = folder + "/signed.exe";
  fixtures.extractedSignature = readertest::ReadBytes(folder + "/signature.der");
  int status = -1;
  std::string report = readertest::RunCapture(
      {"osslsigncode", "verify", "-CAfile", folder + "/root.pem", "-in", fixtures.signedProgram}, &status);
  const std::string label = "Calculated message digest : ";
  size_t at = report.find(label);
  if (status != 0 || at == std::string::npos) {
    fixtures.failure = "osslsigncode verify did not pass";
    return fixtures;
  }
  std::string digest = report.substr(at + label.size(), 64);
  std::transform(digest.begin(), digest.end(), digest.begin(), [](char letter) { return std::tolower(letter); });
  fixtures.toolDigest = digest;
  return fixtures;
}

}  // namespace petest
