// Server certificate sets for the TLS tests, made with the openssl tool in a private folder: a root
// and an intermediate authority, and server chains (server certificate first, then what else the
// server sends) for the test host names, including ones that must be refused.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"

namespace webtest {

constexpr char kTlsHost[] = "www.tarnwell.test";
constexpr char kTlsOtherHost[] = "other.tarnwell.test";

class TlsCertificates {
 public:
  TlsCertificates() { made_ = Make(); }
  bool made() const { return made_; }
  // The PEM file of one certificate ("root", "stranger-root", ...).
  std::string Pem(const std::string& name) const { return dir_.File(name + ".pem"); }
  // What a server presents: key and chain file.
  TestCertificates Server(const std::string& chain) const {
    TestCertificates files;
    files.certFile = dir_.File(chain + ".chain.pem");
    files.keyFile = dir_.File(keyOf_.at(chain) + "-key.pem");
    files.caFile = Pem("root");
    files.made = made_;
    return files;
  }

 private:
  static constexpr const char* kConfiguration =
      "[req]\ndistinguished_name = dn\n[dn]\n"
      "[root]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      "[authority]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
      "[www]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "subjectAltName = DNS:www.tarnwell.test\n"
      "[other]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "subjectAltName = DNS:other.tarnwell.test\n"
      // A private extension marked critical that the client's chain check does not read.
      "[oddcritical]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "subjectAltName = DNS:www.tarnwell.test\n1.3.6.1.4.1.55555.1 = critical,ASN1:UTF8String:tarnwell\n"
      "[signonly]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,cRLSign\n"
      "subjectAltName = DNS:www.tarnwell.test\n"
      "[ca]\ndefault_ca = past\n"
      "[past]\ndatabase = index.txt\nnew_certs_dir = .\nrand_serial = yes\ndefault_md = sha256\n"
      "policy = anything\nunique_subject = no\n"
      "[anything]\ncommonName = supplied\norganizationName = optional\n";

  bool Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "openssl");
    return TestRunProgram(arguments, dir_.path()) == 0;
  }
  bool Key(const std::string& name) {
    return Run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + "-key.pem"});
  }
  bool Issue(const std::string& name, const std::string& key, const std::string& subject, const std::string& issuer,
             const std::string& section) {
    std::vector<std::string> arguments = {"req",  "-x509", "-new", "-config", "tls.cnf", "-extensions", section,
                                          "-key", key + "-key.pem", "-subj", subject, "-days", "30"};
    if (!issuer.empty()) arguments.insert(arguments.end(), {"-CA", issuer + ".pem", "-CAkey", keyOf_[issuer] + "-key.pem"});
    arguments.insert(arguments.end(), {"-out", name + ".pem"});
    keyOf_[name] = key;
    return Run(arguments);
  }
  void Chain(const std::string& name, const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += ReadFileBytes(dir_.File(part + ".pem"));
    WriteFileBytes(dir_.File(name + ".chain.pem"), text);
    keyOf_[name] = keyOf_[parts.front()];
  }

  bool Make() {
    WriteFileBytes(dir_.File("tls.cnf"), kConfiguration);
    WriteFileBytes(dir_.File("index.txt"), "");
    bool made = Key("root") && Key("inter") && Key("server") && Key("stranger");
    made = made && Issue("root", "root", "/CN=Web Test Root/O=Tarnwell", "", "root") &&
           Issue("inter", "inter", "/CN=Web Test Intermediate/O=Tarnwell", "root", "authority") &&
           Issue("www", "server", "/CN=www.tarnwell.test/O=Tarnwell", "inter", "www") &&
           Issue("other", "server", "/CN=other.tarnwell.test/O=Tarnwell", "inter", "other") &&
           Issue("signonly", "server", "/CN=www.tarnwell.test/O=Tarnwell", "inter", "signonly") &&
           Issue("oddcritical", "server", "/CN=www.tarnwell.test/O=Tarnwell", "inter", "oddcritical") &&
           Issue("stranger-root", "stranger", "/CN=Stranger Root/O=Elsewhere", "", "root");
    // The server key and name again, valid only in January 2020.
    made = made &&
           Run({"req", "-new", "-config", "tls.cnf", "-key", "server-key.pem", "-subj", "/CN=www.tarnwell.test",
                "-out", "expired.csr"}) &&
           Run({"ca", "-batch", "-config", "tls.cnf", "-extfile", "tls.cnf", "-extensions", "www", "-cert",
                "inter.pem", "-keyfile", "inter-key.pem", "-in", "expired.csr", "-startdate", "20200101000000Z",
                "-enddate", "20200201000000Z", "-notext", "-out", "expired.pem"});
    // Valid from 2020 into 2051: the end date is a GeneralizedTime.
    made = made && Run({"ca", "-batch", "-config", "tls.cnf", "-extfile", "tls.cnf", "-extensions", "www", "-cert",
                        "inter.pem", "-keyfile", "inter-key.pem", "-in", "expired.csr", "-startdate",
                        "20200101000000Z", "-enddate", "20510101000000Z", "-notext", "-out", "longlived.pem"});
    // Valid since 1965, a UTCTime of the last century and a date before 1970.
    made = made && Run({"ca", "-batch", "-config", "tls.cnf", "-extfile", "tls.cnf", "-extensions", "www", "-cert",
                        "inter.pem", "-keyfile", "inter-key.pem", "-in", "expired.csr", "-startdate",
                        "19650101000000Z", "-enddate", "20491231235959Z", "-notext", "-out", "since1965.pem"});
    keyOf_["expired"] = "server";
    keyOf_["longlived"] = "server";
    keyOf_["since1965"] = "server";
    if (!made) return false;
    Chain("good", {"www", "inter"});
    Chain("wronghost", {"other", "inter"});
    // The host is named only by a certificate behind the server's own.
    Chain("laterhost", {"other", "inter", "www"});
    Chain("expired", {"expired", "inter"});
    Chain("signonly", {"signonly", "inter"});
    Chain("oddcritical", {"oddcritical", "inter"});
    Chain("longlived", {"longlived", "inter"});
    Chain("since1965", {"since1965", "inter"});
    return true;
  }

  TestTempDir dir_;
  std::map<std::string, std::string> keyOf_;
  bool made_ = false;
};

}  // namespace webtest
