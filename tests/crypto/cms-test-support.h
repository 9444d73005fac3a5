// CMS signatures made by the openssl tool at run time, for the signed-data and installer-package
// tests: the signers (an RSA leaf issued by the chain root, the chain's EC leaf under the
// intermediate, a stranger) and "openssl cms|smime -sign" of any content file with one of them.
#pragma once

#include <string>
#include <vector>

#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"

namespace cmstest {

// Makes, in directory: rsa-key.pem, rsa.pem and rsa.der (the RSA signing leaf under the chain
// root) and ec-chain.pem (intermediate and root, carried with the EC leaf so that a store is asked
// about them alone).
inline bool MakeSigners(const std::string& directory) {
  static constexpr const char* kConfiguration =
      "[req]\ndistinguished_name = dn\n[dn]\n"
      "[leaf]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n";
  const ChainCertificates& chain = ChainCertificates::Get();
  if (!chain.made()) return false;
  ChainCertificates::WriteText(directory + "/signer.cnf", kConfiguration);
  ChainCertificates::WriteText(directory + "/ec-chain.pem", chain.Pem("inter") + chain.Pem("root"));
  auto run = [&](std::vector<std::string> arguments) {
    return TestRunTool("openssl", std::move(arguments), directory);
  };
  return run({"genrsa", "-out", "rsa-key.pem", "2048"}) &&
         run({"req", "-x509", "-new", "-config", "signer.cnf", "-extensions", "leaf", "-key", "rsa-key.pem", "-subj",
              "/CN=Signing Leaf/O=Tarnwell/OU=Code", "-days", "30", "-CA", chain.Path("root.pem"), "-CAkey",
              chain.Path("root-key.pem"), "-out", "rsa.pem"}) &&
         run({"x509", "-in", "rsa.pem", "-outform", "DER", "-out", "rsa.der"});
}

struct SignRequest {
  std::string tool = "cms";  // "cms" or "smime"
  std::string signer;        // "rsa" (issued by the root), "ec" (the chain leaf), "odd" (the chain's
                             // leaf with an unknown critical extension) or "stranger"
  std::string digest;        // "sha1", "sha256", …
  bool attributes = true;    // false: "-noattr"
  std::string in;            // content file
  std::string out;           // DER signature file
  std::vector<std::string> extra = {};
};

// A detached binary signature of request.in by the signer, with the signer's certificates, made in
// directory (the folder of MakeSigners; relative names are taken from it).
inline bool Sign(const std::string& directory, const SignRequest& request) {
  const ChainCertificates& chain = ChainCertificates::Get();
  std::vector<std::string> arguments = {request.tool, "-sign",        "-binary",  "-in", request.in,
                                        "-md",        request.digest, "-outform", "DER"};
  if (request.signer == "rsa") {
    arguments.insert(arguments.end(),
                     {"-signer", "rsa.pem", "-inkey", "rsa-key.pem", "-certfile", chain.Path("root.pem")});
  } else if (request.signer == "ec") {
    arguments.insert(arguments.end(), {"-signer", chain.Path("leaf.pem"), "-inkey", chain.Path("leaf-key.pem"),
                                       "-certfile", "ec-chain.pem"});
  } else if (request.signer == "odd") {
    arguments.insert(arguments.end(), {"-signer", chain.Path("odd-critical.pem"), "-inkey",
                                       chain.Path("leaf-key.pem"), "-certfile", "ec-chain.pem"});
  } else {
    arguments.insert(arguments.end(), {"-signer", chain.Path("stranger.pem"), "-inkey", chain.Path("leaf-key.pem"),
                                       "-certfile", chain.Path("stranger-root.pem")});
  }
  if (!request.attributes) arguments.push_back("-noattr");
  arguments.insert(arguments.end(), request.extra.begin(), request.extra.end());
  arguments.insert(arguments.end(), {"-out", request.out});
  return TestRunTool("openssl", std::move(arguments), directory);
}

}  // namespace cmstest
