// Helpers of the public-key tests: the published vector files (NIST CAVP response files and the
// PKCS #1 example files of python3-cryptography-vectors), digests computed by OpenSSL for the
// vectors' messages, numbers in test storage, and the openssl tool for independent keys and
// signatures.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/bigint.h"
#include "tests/crypto/cipher-test-support.h"

namespace asymtest {

using ciphertest::Bytes;
using ciphertest::FromHex;
using ciphertest::FromText;
using ciphertest::ReadFile;
using ciphertest::ToHex;
using ciphertest::WriteFile;

inline const std::filesystem::path kAsymmetricRoot = ciphertest::kVectorRoot / "asymmetric";

inline int32_t Size(const Bytes& bytes) { return static_cast<int32_t>(bytes.size()); }

// Hexadecimal text of any case and length (an odd count gets a leading zero).
inline Bytes BytesOfHex(std::string text) {
  if (text.size() % 2 != 0) text = "0" + text;
  return FromHex(text);
}

// The digest of the message under "SHA-1", "SHA1", "SHA-256", "SHA256", ... (the vector files'
// spellings), computed by OpenSSL so that SHA-224 is available too.
inline Bytes Digest(std::string algorithm, const Bytes& message) {
  algorithm.erase(std::remove(algorithm.begin(), algorithm.end(), '-'), algorithm.end());
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  EXPECT_NE(md, nullptr) << algorithm;
  if (md == nullptr) return {};
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &length, md, nullptr), 1);
  digest.resize(length);
  return digest;
}

// A number in test storage.
class Number {
 public:
  Number() { BigInt_Stack(&value_); }
  explicit Number(const std::string& hex) : Number(BytesOfHex(hex)) {}
  explicit Number(const Bytes& bytes) : Number() {
    if (!bytes.empty()) BigInt_ImportBinary(&value_, bytes.data(), Size(bytes));
  }
  ~Number() { BigInt_Unstack(&value_); }
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;
  BigInt* get() { return &value_; }
  operator BigInt*() { return &value_; }
  Bytes ToBytes() const {
    Bytes bytes(BigInt_ByteCount(&value_) + 1);
    int32_t written = 0;
    BigInt_ExportBinary(&value_, bytes.data(), Size(bytes), &written);
    bytes.resize(written);
    return bytes;
  }
  std::string Hex() const { return ToHex(ToBytes()); }

 private:
  BigInt value_;
};

// ---- CAVP response files ----------------------------------------------------------------------

// One record: its section ("P-256,SHA-256", "mod = 2048"), its fields (names as written) with the
// section's standing fields (such as the modulus n) copied in, and the line it starts on.
struct CavpRecord {
  std::string section;
  std::map<std::string, std::string> fields;
  int line = 0;

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  const std::string& Text(const std::string& name) const { return fields.at(name); }
  Bytes Get(const std::string& name) const { return BytesOfHex(fields.at(name)); }
  // "P" or "F" from "Result = P (0 )" / "Result = F (2 - Point not on curve)".
  bool Passes() const { return Text("Result").substr(0, 1) == "P"; }
};

// A record begins at its first field; the standing fields (read wherever they stand) are copied
// into every record that follows them.
// Bracketed lines that the filter refuses (sub-headings such as "[B.4.2 Key Pair Generation ...]")
// leave the section as it was.
inline bool AnySection(const std::string&) { return true; }

inline std::vector<CavpRecord> ReadCavp(const std::filesystem::path& path, const std::string& firstField,
                                        const std::set<std::string>& standingFields = {},
                                        bool (*isSection)(const std::string&) = AnySection) {
  std::ifstream input(path);
  EXPECT_TRUE(input.good()) << "cannot read " << path << " (python3-cryptography-vectors, see scripts/install-deps.sh)";
  std::vector<CavpRecord> records;
  std::map<std::string, std::string> standing;
  std::string section;
  std::string line;
  int number = 0;
  bool inRecord = false;
  while (std::getline(input, line)) {
    number++;
    line = ciphertest::Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string heading = line.substr(1, line.size() - 2);
      if (isSection(heading)) {
        section = heading;
        inRecord = false;
      }
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = ciphertest::Trim(line.substr(0, equals));
    std::string value = ciphertest::Trim(line.substr(equals + 1));
    if (standingFields.count(name) != 0) {
      standing[name] = value;
      continue;
    }
    if (name == firstField) {
      records.emplace_back();
      records.back().section = section;
      records.back().fields = standing;
      records.back().line = number;
      inRecord = true;
    }
    if (inRecord) records.back().fields[name] = value;
  }
  return records;
}

// ---- PKCS #1 example files ----------------------------------------------------------------------

struct PkcsExample {
  Bytes message;
  Bytes output;  // the signature or the ciphertext
};

struct PkcsKey {
  Bytes n, e, d;
  std::vector<PkcsExample> examples;
};

// Keys with their examples. A key's first "Modulus" and "Exponent" are n and e, its second
// "Exponent" is d; every "Message" label starts an example (one file leaves out some headers).
inline std::vector<PkcsKey> ReadPkcsVectors(const std::filesystem::path& path) {
  std::ifstream input(path);
  EXPECT_TRUE(input.good()) << "cannot read " << path;
  std::vector<PkcsKey> keys;
  Bytes* target = nullptr;
  std::string line;
  auto startKey = [&keys] {
    if (keys.empty() || !keys.back().n.empty()) keys.emplace_back();
  };
  while (std::getline(input, line)) {
    line = ciphertest::Trim(line);
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string text = ciphertest::Trim(line.substr(1));
      target = nullptr;
      if (text.rfind("=====", 0) == 0 || text.rfind("Example", 0) == 0) {
        startKey();
      } else if (!text.empty() && text.back() == ':') {
        std::string label = ciphertest::Trim(text.substr(0, text.size() - 1));
        if (keys.empty()) startKey();
        PkcsKey& key = keys.back();
        if (label == "Modulus" && key.n.empty()) target = &key.n;
        if (label == "Exponent") target = key.e.empty() ? &key.e : (key.d.empty() ? &key.d : nullptr);
        if (label.rfind("Message", 0) == 0) {
          key.examples.emplace_back();
          target = &key.examples.back().message;
        }
        if ((label == "Signature" || label == "Encryption") && !key.examples.empty()) {
          target = &key.examples.back().output;
        }
      }
      continue;
    }
    if (target == nullptr) continue;
    std::string hex;
    for (char c : line) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    }
    Bytes bytes = BytesOfHex(hex);
    target->insert(target->end(), bytes.begin(), bytes.end());
  }
  if (!keys.empty() && keys.back().n.empty()) keys.pop_back();
  return keys;
}

// ---- the openssl tool ---------------------------------------------------------------------------

// Runs a shell script (openssl commands); true when it exited 0.
inline bool Shell(const std::string& script) { return std::system(script.c_str()) == 0; }


// The eight built-in curves: identifier, the openssl tool's name, OpenSSL's curve number, and the
// section name of the vector files (empty for the two Koblitz curves without published vectors).
struct CurveCase {
  const char* identifier;
  const char* opensslName;
  int nid;
  const char* nistName;
};

inline const std::vector<CurveCase>& Curves() {
  static const std::vector<CurveCase> curves = {
      {"1.3.132.0.31", "secp192k1", NID_secp192k1, ""},
      {"1.2.840.10045.3.1.1", "prime192v1", NID_X9_62_prime192v1, "P-192"},
      {"1.3.132.0.32", "secp224k1", NID_secp224k1, ""},
      {"1.3.132.0.33", "secp224r1", NID_secp224r1, "P-224"},
      {"1.3.132.0.10", "secp256k1", NID_secp256k1, "K-256"},
      {"1.2.840.10045.3.1.7", "prime256v1", NID_X9_62_prime256v1, "P-256"},
      {"1.3.132.0.34", "secp384r1", NID_secp384r1, "P-384"},
      {"1.3.132.0.35", "secp521r1", NID_secp521r1, "P-521"},
  };
  return curves;
}

inline const CurveCase* CurveByNistName(const std::string& name) {
  for (const CurveCase& curve : Curves()) {
    if (name == curve.nistName) return &curve;
  }
  return nullptr;
}

}  // namespace asymtest
