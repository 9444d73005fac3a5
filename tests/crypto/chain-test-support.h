// Certificates for the chain, signed-data and platform-store tests, made by the openssl tool when
// the test binary first runs after a build and shared by all its processes (ctest starts one per
// test): a lock file keeps them apart, and a stamp of the binary tells whether the folder holds
// this build's set.
// Every name has name.der and name.pem.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "tests/core/test-support.h"

class ChainCertificates {
 public:
  static ChainCertificates& Get() {
    static ChainCertificates files;
    return files;
  }
  bool made() const { return made_; }
  std::string Path(const std::string& name) const { return directory_ + "/" + name; }
  std::vector<uint8_t> Der(const std::string& name) const {
    std::string text = ReadText(Path(name + ".der"));
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  std::string Pem(const std::string& name) const { return ReadText(Path(name + ".pem")); }

  static std::string ReadText(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    return content.str();
  }
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary);
    stream << text;
  }

 private:
  // Extension sets by section; [ca] and below let "openssl ca" sign with dates in the past.
  static constexpr const char* kConfiguration =
      "[req]\ndistinguished_name = dn\n[dn]\n"
      "[root]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      "[authority]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,digitalSignature\n"
      "[pathlen0]\nbasicConstraints = critical,CA:TRUE,pathlen:0\nkeyUsage = critical,keyCertSign\n"
      "[nocertsign]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,digitalSignature\n"
      "[nokeyusage]\nbasicConstraints = critical,CA:TRUE\n"
      "[leaf]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "[plain]\nsubjectKeyIdentifier = hash\n"
      // A private extension marked critical that nothing here reads, and the same not critical.
      "[oddcritical]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "1.3.6.1.4.1.55555.1 = critical,ASN1:UTF8String:tarnwell\n"
      "[oddplain]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "1.3.6.1.4.1.55555.1 = ASN1:UTF8String:tarnwell\n"
      "[oddauthority]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
      "1.3.6.1.4.1.55555.1 = critical,ASN1:UTF8String:tarnwell\n"
      "[ca]\ndefault_ca = past\n"
      "[past]\ndatabase = index.txt\nnew_certs_dir = .\nrand_serial = yes\ndefault_md = sha256\n"
      "policy = anything\nunique_subject = no\n"
      "[anything]\ncommonName = supplied\norganizationName = optional\norganizationalUnitName = optional\n";

  ChainCertificates() : directory_(std::string(TARNWELL_BINARY_DIR) + "/x509chain-test-certificates") {
    made_ = TestMakeOnce(directory_, [this] { return Make(); });
  }

  bool Run(std::vector<std::string> arguments) { return TestRunTool("openssl", std::move(arguments), directory_); }

  bool EcKey(const std::string& name) {
    return Run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + "-key.pem"});
  }

  // name.pem and name.der with the key keyName-key.pem, signed by the issuer's key
  // (its own when the issuer is empty), with the extensions of one configuration section.
  bool Issue(const std::string& name, const std::string& keyName, const std::string& subject,
             const std::string& issuer, const std::string& section) {
    std::vector<std::string> arguments = {"req",  "-x509", "-new", "-config", "chain.cnf", "-extensions", section,
                                          "-key", keyName + "-key.pem", "-subj", subject, "-days", "30"};
    if (!issuer.empty()) {
      arguments.insert(arguments.end(), {"-CA", issuer + ".pem", "-CAkey", keyOf_[issuer] + "-key.pem"});
    }
    arguments.insert(arguments.end(), {"-out", name + ".pem"});
    keyOf_[name] = keyName;
    return Run(arguments) && ToDer(name);
  }

  bool ToDer(const std::string& name) {
    return Run({"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"});
  }

  bool Make() {
    WriteText(Path("chain.cnf"), kConfiguration);
    WriteText(Path("index.txt"), "");
    const std::string intermediate = "/CN=Chain Intermediate/O=Tarnwell/OU=Trust";
    bool made = Run({"genrsa", "-out", "root-key.pem", "2048"}) && EcKey("inter") && EcKey("sibling") &&
                EcKey("leaf") && EcKey("child") && EcKey("loop-a") && EcKey("loop-b") && EcKey("limited") &&
                EcKey("stranger-root") && EcKey("limited-next") && EcKey("rollover-old") && EcKey("rollover-new");
    made = made && Issue("root", "root", "/CN=Chain Root/O=Tarnwell/OU=Trust", "", "root") &&
           Issue("inter", "inter", intermediate, "root", "authority") &&
           Issue("leaf", "leaf", "/CN=Chain Leaf/O=Tarnwell", "inter", "leaf") &&
           Issue("direct", "leaf", "/CN=Direct Leaf/O=Tarnwell", "root", "leaf") &&
           // Same subject as the intermediate, another key.
           Issue("sibling", "sibling", intermediate, "root", "authority") &&
           // A leaf cannot sign: neither with CA:FALSE nor without basic constraints.
           Issue("child", "child", "/CN=Leaf Child/O=Tarnwell", "leaf", "leaf") &&
           Issue("plain", "leaf", "/CN=Plain Leaf/O=Tarnwell", "root", "plain") &&
           Issue("plain-child", "child", "/CN=Plain Child/O=Tarnwell", "plain", "leaf") &&
           // Two certificates naming each other as issuer: Loop A is first self-signed so that Loop B
           // can be issued by its key, then Loop A is issued again by Loop B.
           Issue("loop-a0", "loop-a", "/CN=Loop A/O=Tarnwell", "", "authority") &&
           Issue("loop-b", "loop-b", "/CN=Loop B/O=Tarnwell", "loop-a0", "authority") &&
           Issue("loop-a", "loop-a", "/CN=Loop A/O=Tarnwell", "loop-b", "authority") &&
           // pathlen 0: it may sign leaves, but no authority below it may sign.
           Issue("limited", "limited", "/CN=Limited CA/O=Tarnwell", "root", "pathlen0") &&
           Issue("limited-sub", "sibling", "/CN=Limited Sub/O=Tarnwell", "limited", "authority") &&
           Issue("limited-sub2", "loop-b", "/CN=Limited Sub 2/O=Tarnwell", "limited-sub", "authority") &&
           Issue("limited-leaf", "child", "/CN=Limited Leaf/O=Tarnwell", "limited", "leaf") &&
           Issue("limited-deep", "child", "/CN=Limited Deep/O=Tarnwell", "limited-sub2", "leaf") &&
           Issue("nocertsign", "sibling", "/CN=No Cert Sign/O=Tarnwell", "root", "nocertsign") &&
           Issue("nocertsign-leaf", "child", "/CN=No Cert Sign Leaf/O=Tarnwell", "nocertsign", "leaf") &&
           Issue("nokeyusage", "loop-b", "/CN=No Key Usage/O=Tarnwell", "root", "nokeyusage") &&
           Issue("nokeyusage-leaf", "child", "/CN=No Key Usage Leaf/O=Tarnwell", "nokeyusage", "leaf") &&
           Issue("stranger-root", "stranger-root", "/CN=Stranger Root/O=Elsewhere", "", "root") &&
           Issue("stranger", "leaf", "/CN=Stranger/O=Elsewhere", "stranger-root", "leaf") &&
           // Under pathlen 0, a self-issued certificate of the same authority with a new key
           // (which does not count against the limit), then a leaf and a further authority below it.
           Issue("limited-link", "limited-next", "/CN=Limited CA/O=Tarnwell", "limited", "authority") &&
           Issue("limited-link-leaf", "child", "/CN=Limited Link Leaf/O=Tarnwell", "limited-link", "leaf") &&
           Issue("limited-link-sub", "loop-b", "/CN=Limited Link Sub/O=Tarnwell", "limited-link", "authority") &&
           Issue("limited-link-deep", "child", "/CN=Limited Link Deep/O=Tarnwell", "limited-link-sub", "leaf") &&
           // Named like the pathlen 0 authority but for a country: not self-issued.
           Issue("limited-alike", "limited-next", "/C=DE/CN=Limited CA/O=Tarnwell", "limited", "authority") &&
           Issue("limited-alike-leaf", "child", "/CN=Limited Alike Leaf/O=Tarnwell", "limited-alike", "leaf") &&
           // Key rollover: the old and the new root under one name, the new key certified by the old
           // one (self-issued, not self-signed), and a leaf signed by the new key.
           Issue("rollover-old", "rollover-old", "/CN=Rollover Root/O=Tarnwell", "", "root") &&
           Issue("rollover-new", "rollover-new", "/CN=Rollover Root/O=Tarnwell", "", "root") &&
           Issue("rollover-link", "rollover-new", "/CN=Rollover Root/O=Tarnwell", "rollover-old", "root") &&
           Issue("rollover-leaf", "child", "/CN=Rollover Leaf/O=Tarnwell", "rollover-new", "leaf") &&
           // Critical extensions nobody reads: on a leaf, on an authority, and not critical.
           Issue("odd-critical", "leaf", "/CN=Odd Critical/O=Tarnwell", "inter", "oddcritical") &&
           Issue("odd-plain", "leaf", "/CN=Odd Plain/O=Tarnwell", "inter", "oddplain") &&
           Issue("odd-authority", "sibling", "/CN=Odd Authority/O=Tarnwell", "root", "oddauthority") &&
           Issue("odd-authority-leaf", "child", "/CN=Odd Authority Leaf/O=Tarnwell", "odd-authority", "leaf");
    // The intermediate's key and subject again, valid only in January 2020.
    made = made &&
           Run({"req", "-new", "-config", "chain.cnf", "-key", "inter-key.pem", "-subj", intermediate, "-out",
                "expired.csr"}) &&
           Run({"ca", "-batch", "-config", "chain.cnf", "-extfile", "chain.cnf", "-extensions", "authority", "-cert",
                "root.pem", "-keyfile", "root-key.pem", "-in", "expired.csr", "-startdate", "20200101000000Z",
                "-enddate", "20200201000000Z", "-notext", "-out", "expired.pem"}) &&
           ToDer("expired");
    // A signature by the leaf's key, to tell which key a store hands out.
    WriteText(Path("message.txt"), "signed by the chain leaf");
    made = made && Run({"dgst", "-sha256", "-sign", "leaf-key.pem", "-out", "message.sig", "message.txt"});
    return made;
  }

  std::string directory_;
  bool made_ = false;
  std::map<std::string, std::string> keyOf_;  // certificate name -> key name
};

// A store that trusts and distrusts certificates by their DER bytes, and counts its questions.
class TableStore {
 public:
  TableStore() {
    CertStoreInterface_Create(&interface_);
    CertStoreInterface_SetAddRefCallback(interface_, this, [](CertStoreInterfaceStruct*, void*) { return true; });
    CertStoreInterface_SetReleaseCallback(interface_, this, [](CertStoreInterfaceStruct** handle, void*) {
      *handle = nullptr;
      return true;
    });
    CertStoreInterface_SetX509IsTrustedCallback(interface_, this, IsTrusted);
    CertStoreInterface_SetX509IsTrustedJWSCallback(
        interface_, this, [](CertStoreInterfaceStruct*, void*, void*, CryptAsymmetric* key, bool* distrust) {
          *key = nullptr;
          *distrust = false;
          return false;
        });
  }
  ~TableStore() { CertStoreInterface_Delete(&interface_); }
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  void Trust(const std::string& name) { trusted_.push_back(ChainCertificates::Get().Der(name)); }
  void TrustDer(const std::string& der) { trusted_.emplace_back(der.begin(), der.end()); }
  void Distrust(const std::string& name) { distrusted_.push_back(ChainCertificates::Get().Der(name)); }
  CertStoreInterfaceStruct* interface() const { return interface_; }
  int asked() const { return asked_; }

 private:
  static bool IsTrusted(CertStoreInterfaceStruct*, void* user, X509Struct* certificate, bool* distrust) {
    auto* self = static_cast<TableStore*>(user);
    self->asked_++;
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    X509_GetASN1(certificate, &bytes, &length);
    const std::vector<uint8_t> der =
        bytes == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + length);
    *distrust = std::find(self->distrusted_.begin(), self->distrusted_.end(), der) != self->distrusted_.end();
    return std::find(self->trusted_.begin(), self->trusted_.end(), der) != self->trusted_.end();
  }

  CertStoreInterfaceStruct* interface_ = nullptr;
  std::vector<std::vector<uint8_t>> trusted_;
  std::vector<std::vector<uint8_t>> distrusted_;
  int asked_ = 0;
};
