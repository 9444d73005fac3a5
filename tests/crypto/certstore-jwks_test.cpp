// Tests of the JSON Web Key Set certificate store: key sets built from RSA and EC keys made by the
// openssl tool and exported as JWK by Python's standard library, tokens signed by openssl and
// verified through the set with JWS_Decode, the "use"/"alg"/"kty" rules and the order in which keys
// and header members are tried, and certificates trusted by their listed thumbprints.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "crypto/x509.h"
#include "tests/core/test-support.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, so a missing output shows up later as a failed parse or comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strips only trailing newlines and carriage returns, so a file written with or without a final
// line break reads the same. Leading and inner text is kept.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Keys, certificates and tokens, each made outside this code base: keys and signatures by openssl,
// JWK members, thumbprints and token texts by a Python script reading openssl's text output.
class JWKSMaterial {
 public:
  // The function-local static builds the material once, on the first call, and every test shares
  // it. A failed build is not retried; it stays recorded in ok_, which each SetUp asserts.
  static const JWKSMaterial& Get() {
    static JWKSMaterial material;
    return material;
  }
  bool ok() const { return ok_; }
  // The JWK members of a key ("kty", "n", "e" or "kty", "crv", "x", "y") as JSON text without braces.
  std::string Members(const std::string& key) const { return Trim(ReadFile(dir_.File(key + ".jwk"))); }
  // The compact JWS text written by the script's "assemble" step; for example "rs256-a" reads
  // rs256-a.jws.
  std::string Token(const std::string& name) const { return Trim(ReadFile(dir_.File(name + ".jws"))); }
  // Takes the full file name, such as "certA.x5t256", where the other readers add a suffix
  // themselves.
  std::string Text(const std::string& name) const { return Trim(ReadFile(dir_.File(name))); }
  // DER is returned untrimmed because it is binary: a certificate whose last byte happened to be
  // 0x0a or 0x0d would otherwise lose it.
  std::string Der(const std::string& name) const { return ReadFile(dir_.File(name + ".der")); }

 private:
  // Failures inside Make are reported with ADD_FAILURE, so they are charged to whichever test
  // first calls Get.
  JWKSMaterial() { ok_ = Make(); }

  // The program name is put in front, so arguments[1] is the openssl subcommand. arguments.back()
  // is the last argument, which the failure message names: the output file for genpkey and req,
  // the signed input file for dgst.
  bool Openssl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "openssl");
    int status = TestRunProgram(arguments, dir_.path());
    if (status != 0) ADD_FAILURE() << "openssl " << arguments[1] << " failed making " << arguments.back();
    return status == 0;
  }
  // Runs the script inside the temporary directory, where its relative file names resolve. The
  // mode is "inputs" or "assemble".
  bool Python(const std::string& mode) {
    int status = TestRunProgram({"/usr/bin/python3", "jwks.py", mode}, dir_.path());
    if (status != 0) ADD_FAILURE() << "python3 jwks.py " << mode << " failed";
    return status == 0;
  }
  // openssl's text form of the public key, for the script to read the numbers from.
  bool PublicText(const std::string& key) {
    int status = -1;
    const std::vector<std::string> arguments = {"openssl", "pkey",  "-in",   dir_.File(key + ".pem"),
                                                "-pubout", "-text", "-noout"};
    std::string text = TestRunProgramOutput(arguments, &status);
    std::ofstream(dir_.File(key + ".txt")) << text;
    if (status != 0) ADD_FAILURE() << "openssl pkey -text failed for " << key;
    return status == 0;
  }
  // Makes a self-signed certificate over the key, signed with the given digest and written as
  // name.der. certA, certA384 and certA1 share rsaA and differ only in that digest, which
  // CertificatesByThumbprint relies on.
  bool Certificate(const std::string& name, const std::string& key, const std::string& digest) {
    return Openssl({"req", "-x509", "-new", "-key", key + ".pem", "-subj", "/CN=JWKS " + name + "/O=Tarnwell",
                    "-days", "30", digest, "-outform", "DER", "-out", name + ".der"});
  }

  // The order matters. The script's "inputs" step needs the .txt and .der files, the dgst
  // signatures need the .input files it writes, and "assemble" needs the .sig files. Because of
  // `made && ...`, nothing runs after the first failure.
  bool Make() {
    std::ofstream(dir_.File("jwks.py")) << kScript;
    bool made = true;
    for (const char* key : {"rsaA", "rsaB"}) {
      made = made && Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                              std::string(key) + ".pem"});
    }
    // Makes ec256.pem and ec384.pem on curves P-256 and P-384.
    for (const char* curve : {"256", "384"}) {
      made = made && Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:P-") + curve,
                              "-out", std::string("ec") + curve + ".pem"});
    }
    // Writes openssl's text form of every key, both RSA and EC, for the script to read.
    for (const char* key : {"rsaA", "rsaB", "ec256", "ec384"}) made = made && PublicText(key);
    made = made && Certificate("certA", "rsaA", "-sha256") && Certificate("certA384", "rsaA", "-sha384") &&
           Certificate("certA1", "rsaA", "-sha1") && Python("inputs");
    // Each row is a token name, a key stem and a digest. The name also names the .input file
    // written by the script and the .sig file produced here. es256 and es384 come out DER-encoded;
    // assemble converts them to raw r||s of 32 or 48 bytes per number.
    const char* signatures[][3] = {{"rs256-a", "rsaA", "-sha256"}, {"rs256-b", "rsaB", "-sha256"},
                                   {"rs384-a", "rsaA", "-sha384"}, {"es256", "ec256", "-sha256"},
                                   {"es384", "ec384", "-sha384"},  {"x5c", "rsaA", "-sha256"},
                                   {"x5t", "rsaA", "-sha256"},     {"x5t256", "rsaA", "-sha256"},
                                   {"kid-x5c", "rsaA", "-sha256"}, {"rs256-a-nokid", "rsaA", "-sha256"}};
    for (const auto& signature : signatures) {
      made = made && Openssl({"dgst", signature[2], "-sign", std::string(signature[1]) + ".pem", "-out",
                              std::string(signature[0]) + ".sig", std::string(signature[0]) + ".input"});
    }
    return made && Python("assemble");
  }

  // In "inputs" mode the script writes: each key's JWK members without braces (json.dumps output,
  // so with a space after each colon), base64url SHA-1 and SHA-256 thumbprints of each
  // certificate's DER, and header.payload for each case. It also writes a complete HS256 token.
  // "assemble" appends each base64url signature. Every token's payload has "iss":"jwks", which
  // DecodeThrough checks.
  static constexpr const char* kScript = R"PY(
import base64, hashlib, hmac, json, sys
def b64u(data): return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
def hex_block(lines, label):
    # The colon-separated hex lines that follow a label line in openssl's text form.
    out, inside = "", False
    for line in lines:
        if line.strip() == label:
            inside = True
            continue
        if inside:
            if not line.startswith(" "):
                break
            out += line.strip()
    return bytes.fromhex(out.replace(":", ""))
def jwk(name):
    lines = open(name + ".txt").read().splitlines()
    if any(line.startswith("Modulus:") for line in lines):
        n = hex_block(lines, "Modulus:").lstrip(b"\0")
        exponent = int([l for l in lines if l.startswith("Exponent:")][0].split()[1])
        e = exponent.to_bytes((exponent.bit_length() + 7) // 8, "big")
        return {"kty": "RSA", "n": b64u(n), "e": b64u(e)}
    point = hex_block(lines, "pub:")
    assert point[0] == 4
    size = (len(point) - 1) // 2
    curve = [l.split(":")[1].strip() for l in lines if l.startswith("NIST CURVE:")][0]
    return {"kty": "EC", "crv": curve, "x": b64u(point[1:1 + size]), "y": b64u(point[1 + size:])}
payload = b64u(json.dumps({"iss": "jwks", "n": 3}).encode())
def header(**fields): return b64u(json.dumps(fields).encode())
def der(name): return open(name + ".der", "rb").read()
def x5c(name): return [base64.b64encode(der(name)).decode()]
def x5t(name): return b64u(hashlib.sha1(der(name)).digest())
def x5t256(name): return b64u(hashlib.sha256(der(name)).digest())
cases = {
    "rs256-a": header(alg="RS256", kid="k1"), "rs256-b": header(alg="RS256", kid="k1"),
    "rs384-a": header(alg="RS384", kid="k1"), "es256": header(alg="ES256", kid="k1"),
    "es384": header(alg="ES384", kid="k1"), "x5c": header(alg="RS256", x5c=x5c("certA")),
    "x5t": header(alg="RS256", x5t=x5t("certA")), "x5t256": header(alg="RS256", **{"x5t#S256": x5t256("certA")}),
    "kid-x5c": header(alg="RS256", kid="k1", x5c=x5c("certA")), "rs256-a-nokid": header(alg="RS256"),
}
sizes = {"es256": 32, "es384": 48}
def der_to_raw(signature, size):
    def read_int(at):
        assert signature[at] == 2
        length = signature[at + 1]
        return int.from_bytes(signature[at + 2:at + 2 + length], "big"), at + 2 + length
    at = 3 if signature[1] == 0x81 else 2
    r, at = read_int(at)
    s, at = read_int(at)
    return r.to_bytes(size, "big") + s.to_bytes(size, "big")
if sys.argv[1] == "inputs":
    for name in ("rsaA", "rsaB", "ec256", "ec384"):
        members = json.dumps(jwk(name))
        open(name + ".jwk", "w").write(members[1:-1])
    for name in ("certA", "certA384", "certA1"):
        open(name + ".x5t", "w").write(x5t(name))
        open(name + ".x5t256", "w").write(x5t256(name))
    for name, head in cases.items():
        open(name + ".input", "w").write(head + "." + payload)
    signing_input = header(alg="HS256", kid="k1") + "." + payload
    tag = hmac.new(b"any secret", signing_input.encode(), hashlib.sha256).digest()
    open("hs256.jws", "w").write(signing_input + "." + b64u(tag))
else:
    for name, head in cases.items():
        signature = open(name + ".sig", "rb").read()
        if name in sizes:
            signature = der_to_raw(signature, sizes[name])
        open(name + ".jws", "w").write(head + "." + payload + "." + b64u(signature))
)PY";

  // Holds every generated file for as long as the static material lives.
  TestTempDir dir_;
  bool ok_ = false;
};

// One key of a set: the material's JWK members (or members given as they stand when the name
// starts with "!"), then "use", "alg" and "kid" when not empty, then extra members.
struct KeySpec {
  // A key stem such as "rsaA", or "!" followed by literal member text. A bare "!" gives a key with
  // no members at all.
  std::string material;
  std::string use;
  std::string alg;
  std::string kid;
  std::string extra;  // JSON members text, e.g. "\"x5t\":\"...\""
};

// For example, {"rsaA","sig","RS256","k1",""} gives {<rsaA
// members>,"use":"sig","alg":"RS256","kid":"k1"}. material must not be empty, because its first
// character is read.
std::string KeyJSON(const KeySpec& spec) {
  std::vector<std::string> members;
  // With "!" the rest is used as it stands, so a test can build keys that a real exporter would
  // not produce.
  if (spec.material[0] == '!') {
    if (spec.material.size() > 1) members.push_back(spec.material.substr(1));
  } else {
    members.push_back(JWKSMaterial::Get().Members(spec.material));
  }
  if (!spec.use.empty()) members.push_back("\"use\":\"" + spec.use + "\"");
  if (!spec.alg.empty()) members.push_back("\"alg\":\"" + spec.alg + "\"");
  if (!spec.kid.empty()) members.push_back("\"kid\":\"" + spec.kid + "\"");
  if (!spec.extra.empty()) members.push_back(spec.extra);
  std::string text = "{";
  // Joins the members with commas. No members at all gives "{}".
  for (size_t index = 0; index < members.size(); index++) text += (index > 0 ? "," : "") + members[index];
  return text + "}";
}

// An empty vector gives {"keys":[]}, a set with no keys.
std::string SetJSON(const std::vector<KeySpec>& keys) {
  std::string text = "{\"keys\":[";
  for (size_t index = 0; index < keys.size(); index++) text += (index > 0 ? "," : "") + KeyJSON(keys[index]);
  return text + "]}";
}

// The RSA members of a material with its "n" replaced by text that is not base64url.
std::string WithMalformedModulus(const std::string& material) {
  // The search text includes the space after the colon because json.dumps writes it. at + 6 points
  // just past the value's opening quote, and end is the closing quote, so the quotes stay
  // balanced. EC members have no "n", so they come back unchanged.
  std::string members = JWKSMaterial::Get().Members(material);
  size_t at = members.find("\"n\": \"");
  if (at == std::string::npos) return members;
  size_t end = members.find('"', at + 6);
  return members.substr(0, at) + "\"n\": \"*not base64*" + members.substr(end);
}

// A JWKS store loaded from JSON text, held through its interface.
class JWKSStore {
 public:
  // The interface handle is taken after the first Load. Later Load calls change the set behind the
  // same interface.
  explicit JWKSStore(const std::string& setText) {
    EXPECT_TRUE(CertStoreJWKS_Create(&store_));
    Load(setText);
    interface_ = CertStoreJWKS_GetInterfaceHandle(store_);
  }
  // The interface is released before the store. The store is then expected to report no references
  // left.
  ~JWKSStore() {
    CertStoreInterface_Release(&interface_);
    EXPECT_EQ(CertStoreJWKS_Release(&store_), 0);
  }
  JWKSStore(const JWKSStore&) = delete;
  JWKSStore& operator=(const JWKSStore&) = delete;
  // The caller's dictionary is released at once: the store keeps its own copy.
  void Load(const std::string& setText) {
    // A fresh dictionary and JSON object are built on every call. Loading a second time replaces
    // the whole set, as SetReplacesTheCopy checks.
    void* dictionary = nullptr;
    void* json = nullptr;
    Dictionary_Create(&dictionary);
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, dictionary);
    // On a parse failure the set text is printed, so a bad KeySpec is easy to see.
    EXPECT_TRUE(JSON_LoadBuffer(json, setText.data(), static_cast<int32_t>(setText.size()))) << setText;
    EXPECT_TRUE(CertStoreJWKS_SetJWKSHandle(store_, dictionary));
    JSON_Release(&json);
    Dictionary_Release(&dictionary);
  }
  CertStoreInterfaceStruct* get() const { return interface_; }
  void* store() const { return store_; }

 private:
  void* store_ = nullptr;
  CertStoreInterfaceStruct* interface_ = nullptr;
};

// JWS_Decode of a token through a store; *error gets the JSON object's last error.
bool DecodeThrough(CertStoreInterfaceStruct* store, const std::string& token, int32_t* error = nullptr) {
  // Decodes through the given store with a fresh JSON object and dictionary, which are released
  // before returning.
  void* json = nullptr;
  void* dictionary = nullptr;
  JSON_Create(&json);
  Dictionary_Create(&dictionary);
  JSON_SetDictionaryHandle(json, dictionary);
  bool decoded = JWS_Decode(json, nullptr, store, token.data(), static_cast<int32_t>(token.size()), true);
  // Loaded JSON may sit below an unnamed root, so the root is looked up first. The top level is
  // used when there is none. The "iss" check confirms the payload really was decoded.
  if (decoded) {
    void* root = nullptr;
    Dictionary_SkipRoot(dictionary, &root);
    const char* issuer = nullptr;
    EXPECT_TRUE(Dictionary_GetStringPtrByKey(root != nullptr ? root : dictionary, "iss", &issuer));
    EXPECT_STREQ(issuer, "jwks");
  }
  // The error is read whether or not decoding succeeded. Failing cases compare it with
  // kJSONErrorAuthenticate.
  int32_t code = -1;
  JSON_GetLastError(json, &code);
  if (error != nullptr) *error = code;
  JSON_Release(&json);
  Dictionary_Release(&dictionary);
  return decoded;
}

// Builds a certificate from a DER file. The caller owns the result and frees it with X509_Delete.
X509Struct* Certificate(const std::string& name) {
  std::string der = JWKSMaterial::Get().Der(name);
  X509Struct* certificate = nullptr;
  X509_Create(&certificate);
  EXPECT_TRUE(X509_BuildFromBuffer(certificate, der.data(), static_cast<int32_t>(der.size())));
  return certificate;
}

// For example, Member("x5t", "abc") gives "x5t":"abc".
std::string Member(const char* name, const std::string& value) {
  return "\"" + std::string(name) + "\":\"" + value + "\"";
}

// Flips the case of letters only and leaves digits, '-' and '_' alone. The result matches the
// original only under a case-blind comparison. The cast to unsigned char keeps islower defined for
// bytes above 127.
std::string SwapCase(std::string text) {
  for (char& c : text) c = static_cast<char>(islower(static_cast<unsigned char>(c)) ? toupper(c) : tolower(c));
  return text;
}

class CertStoreJWKSTest : public ::testing::Test {
 protected:
  // Authentication is switched on explicitly with any override cleared, so every test starts with
  // checking on. A failed material build stops each test here.
  void SetUp() override {
    TestCore_Init();
    Authenticate_EnabledOverride(nullptr);
    Authenticate_SetEnabled(true);
    ASSERT_TRUE(JWKSMaterial::Get().ok());
  }
  // Re-enables checking because CheckingOffTrustsWithoutAKey turns it off.
  void TearDown() override { Authenticate_SetEnabled(true); }
};

TEST_F(CertStoreJWKSTest, TokensThroughTheSet) {
  const JWKSMaterial& m = JWKSMaterial::Get();
  // Thumbprints of certA as ready-made JWK members, under "x5t#S256" and "x5t".
  const std::string certA256 = Member("x5t#S256", m.Text("certA.x5t256"));
  const std::string certA1 = Member("x5t", m.Text("certA.x5t"));
  struct Case {
    const char* label;
    std::vector<KeySpec> keys;
    const char* token;
    bool verified;
  };
  // Example: in "first matching key wins, no retry", rsaB is listed first with kid k1 and alg
  // RS256, so it matches the header and is used alone. rs256-a, signed by rsaA, fails, and the
  // second key is never tried. In "kid with a malformed key goes on to x5c", the kid match has an
  // unreadable modulus, so the lookup goes on to the x5c thumbprint of the second key.
  const Case cases[] = {
      {"kid of an RS256 signing key", {{"rsaA", "sig", "RS256", "k1", ""}}, "rs256-a", true},
      {"alg compared without regard to case", {{"rsaA", "sig", "rs256", "k1", ""}}, "rs256-a", true},
      {"kid of another key", {{"rsaA", "sig", "RS256", "k2", ""}}, "rs256-a", false},
      {"kid compared with case", {{"rsaA", "sig", "RS256", "K1", ""}}, "rs256-a", false},
      {"RS256 key does not verify RS384", {{"rsaA", "sig", "RS256", "k1", ""}}, "rs384-a", false},
      {"RS384 key verifies RS384", {{"rsaA", "sig", "RS384", "k1", ""}}, "rs384-a", true},
      {"encryption key refused", {{"rsaA", "enc", "RS256", "k1", ""}}, "rs256-a", false},
      {"use in other case refused", {{"rsaA", "SIG", "RS256", "k1", ""}}, "rs256-a", false},
      {"key without use", {{"rsaA", "", "RS256", "k1", ""}}, "rs256-a", false},
      {"key without alg", {{"rsaA", "sig", "", "k1", ""}}, "rs256-a", false},
      {"first matching key wins, no retry", {{"rsaB", "sig", "RS256", "k1", ""}, {"rsaA", "sig", "RS256", "k1", ""}},
       "rs256-a", false},
      {"first matching key wins", {{"rsaB", "sig", "RS256", "k1", ""}, {"rsaA", "sig", "RS256", "k1", ""}},
       "rs256-b", true},
      {"encryption key skipped", {{"rsaB", "enc", "RS256", "k1", ""}, {"rsaA", "sig", "RS256", "k1", ""}},
       "rs256-a", true},
      {"key of another alg skipped", {{"rsaB", "sig", "RS384", "k1", ""}, {"rsaA", "sig", "RS256", "k1", ""}},
       "rs256-a", true},
      {"key with no members skipped", {{"!", "", "", "", ""}, {"rsaA", "sig", "RS256", "k1", ""}}, "rs256-a", true},
      {"ES256 key", {{"ec256", "sig", "ES256", "k1", ""}}, "es256", true},
      {"ES384 key", {{"ec384", "sig", "ES384", "k1", ""}}, "es384", true},
      {"ES256 key does not verify ES384", {{"ec384", "sig", "ES256", "k1", ""}}, "es384", false},
      {"EC key named for RS256", {{"ec256", "sig", "RS256", "k1", ""}}, "rs256-a", false},
      {"RSA key named for ES256", {{"rsaA", "sig", "ES256", "k1", ""}}, "es256", false},
      {"EC key of another curve skipped",
       {{"!\"kty\":\"EC\",\"crv\":\"P-384\"," + m.Members("ec256").substr(m.Members("ec256").find("\"x\"")), "sig",
         "ES256", "k1", ""},
        {"ec256", "sig", "ES256", "k1", ""}},
       "es256", true},
      {"unknown kty skipped",
       {{"!" + [&] {
           // The replaced span is 5 characters, "RSA" with its quotes, so the member becomes
           // "kty": "oct" and the rest of the RSA members stay.
           std::string members = m.Members("rsaA");
           return members.replace(members.find("\"RSA\""), 5, "\"oct\"");
         }(),
         "sig", "RS256", "k1", ""}},
       "rs256-a", false},
      {"key without kty skipped",
       {{"!" + m.Members("rsaA").substr(m.Members("rsaA").find("\"n\"")), "sig", "RS256", "k1", ""}}, "rs256-a",
       false},
      {"x5c thumbprint SHA-256", {{"rsaA", "sig", "RS256", "other", certA256}}, "x5c", true},
      {"x5c thumbprint SHA-1", {{"rsaA", "sig", "RS256", "other", certA1}}, "x5c", true},
      {"x5c thumbprint on an encryption key", {{"rsaA", "enc", "RS256", "", certA256}}, "x5c", false},
      {"x5t header", {{"rsaA", "sig", "RS256", "", certA1}}, "x5t", true},
      {"x5t differing in case", {{"rsaA", "sig", "RS256", "", Member("x5t", SwapCase(m.Text("certA.x5t")))}}, "x5t",
       false},
      {"x5t#S256 header", {{"rsaA", "sig", "RS256", "", certA256}}, "x5t256", true},
      {"SHA-256 thumbprint listed as x5t", {{"rsaA", "sig", "RS256", "", Member("x5t", m.Text("certA.x5t256"))}},
       "x5t256", false},
      {"kid with a malformed key goes on to x5c",
       {{"!" + WithMalformedModulus("rsaA"), "sig", "RS256", "k1", ""}, {"rsaA", "sig", "RS256", "", certA256}},
       "kid-x5c", true},
      {"header naming no key", {{"rsaA", "sig", "RS256", "k1", ""}}, "rs256-a-nokid", false},
      {"HS256 never keyed by the set", {{"rsaA", "sig", "RS256", "k1", ""}}, "hs256", false},
      {"HS256 key entry gives no secret", {{"rsaA", "sig", "HS256", "k1", ""}}, "hs256", false},
      {"empty set", {}, "rs256-a", false},
  };
  // Each case gets a fresh store, so cases cannot affect one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    JWKSStore store(SetJSON(c.keys));
    int32_t error = -1;
    EXPECT_EQ(DecodeThrough(store.get(), m.Token(c.token), &error), c.verified);
    if (!c.verified) {
      // A rejection must come from authentication, not from a parse error. This shows the token
      // itself was well formed.
      EXPECT_EQ(error, kJSONErrorAuthenticate);
    }
  }
}

// The store answers the header directly: a key of the algorithm's kind and curve, or nothing
// (the out handle cleared) and never distrust.
TEST_F(CertStoreJWKSTest, KeysHandedOut) {
  // Both keys carry kid k1, so the choice between them rests on the header's alg and on the key's
  // kind and curve.
  const JWKSMaterial& m = JWKSMaterial::Get();
  JWKSStore store(SetJSON({{"rsaA", "sig", "RS256", "k1", ""}, {"ec384", "sig", "ES384", "k1", ""}}));
  struct Case {
    const char* token;
    bool found;
    bool rsa;
    const char* curve;
  };
  // es256 finds nothing because the only EC key is P-384 and named for ES384. rs384-a finds
  // nothing because the RSA key is named for RS256. hs256 is never answered.
  const Case cases[] = {{"rs256-a", true, true, ""}, {"es384", true, false, "1.3.132.0.34"},
                        {"es256", false, false, ""}, {"rs384-a", false, false, ""}, {"hs256", false, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::string token = m.Token(c.token);
    // Each successful JWS_DeserializeAlloc is paired with JWS_DeserializeFree at the end of the
    // iteration.
    JWSParsed parsed;
    ASSERT_TRUE(JWS_DeserializeAlloc(token.data(), static_cast<int32_t>(token.size()), &parsed));
    // The handle starts out pointing at an unrelated object, so a miss that left it untouched
    // would fail the nullptr check.
    CryptAsymmetric key = reinterpret_cast<CryptAsymmetric>(&parsed);  // must be cleared
    // Starts true so the test can see that the store writes false in every case.
    bool distrust = true;
    EXPECT_EQ(CertStoreInterface_X509IsTrustedJWS(store.get(), parsed.header, &key, &distrust), c.found);
    EXPECT_FALSE(distrust);
    if (c.found) {
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(CryptAsymmetric_IsRSA(key), c.rsa);
      EXPECT_EQ(CryptAsymmetric_IsECDSA(key), !c.rsa);
      // The curve stays "" for RSA, so the same STREQ covers both kinds.
      char curve[64] = "";
      if (!c.rsa) {
        EXPECT_TRUE(CryptAsymmetric_GetCurveIdentifier(key, curve, sizeof(curve)));
      }
      EXPECT_STREQ(curve, c.curve);
      // A result of 0 shows the handed-out key held only the caller's reference.
      EXPECT_EQ(CryptAsymmetric_Release(&key), 0);
    } else {
      EXPECT_EQ(key, nullptr);
    }
    JWS_DeserializeFree(&parsed);
  }
  // Public keys only: the set never hands out key bytes for an HMAC.
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  // The set holds a key named for RS256 and one named for ES384, yet GetKey still returns false.
  EXPECT_FALSE(CertStoreInterface_GetKey(store.get(), &bytes, &length));
}

// A new set replaces the old one entirely, and the caller's tree is copied, not shared.
TEST_F(CertStoreJWKSTest, SetReplacesTheCopy) {
  const JWKSMaterial& m = JWKSMaterial::Get();
  // Each Load below changes only the set; the store and interface stay the same.
  JWKSStore store(SetJSON({{"rsaA", "sig", "RS256", "k1", ""}}));
  EXPECT_TRUE(DecodeThrough(store.get(), m.Token("rs256-a")));
  // rsaB comes in under the same kid k1. rs256-a now fails because rsaA is gone, not merely added
  // to.
  store.Load(SetJSON({{"rsaB", "sig", "RS256", "k1", ""}}));
  EXPECT_FALSE(DecodeThrough(store.get(), m.Token("rs256-a")));
  EXPECT_TRUE(DecodeThrough(store.get(), m.Token("rs256-b")));
  // An empty keys array removes every key, so even rs256-b fails.
  store.Load("{\"keys\":[]}");
  EXPECT_FALSE(DecodeThrough(store.get(), m.Token("rs256-b")));
}

// A set loaded from JSON text sits below a lone unnamed root; a tree built with "keys" at its top
// level is read the same way, for JWS headers and for certificates alike.
TEST_F(CertStoreJWKSTest, SetBelowARootOrAtTheTop) {
  // One set carries both a kid and an x5t#S256 member, so one store can answer the kid token, the
  // x5c token and the certificate.
  const JWKSMaterial& m = JWKSMaterial::Get();
  const std::string setText = SetJSON({{"rsaA", "sig", "RS256", "k1", Member("x5t#S256", m.Text("certA.x5t256"))}});
  void* loaded = nullptr;
  void* json = nullptr;
  Dictionary_Create(&loaded);
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, loaded);
  ASSERT_TRUE(JSON_LoadBuffer(json, setText.data(), static_cast<int32_t>(setText.size())));
  JSON_Release(&json);
  void* root = nullptr;
  // After JSON_LoadBuffer, "keys" sits below the unnamed root and not at the top, as the two
  // checks that follow confirm.
  ASSERT_TRUE(Dictionary_SkipRoot(loaded, &root));
  ASSERT_NE(root, nullptr);
  ASSERT_FALSE(Dictionary_ContainsKey(loaded, "keys"));
  ASSERT_TRUE(Dictionary_ContainsKey(root, "keys"));
  // The same store checks run on the loaded tree and on its root: kid lookup, x5c thumbprint
  // lookup, and certificate trust.
  for (void* tree : {loaded, root}) {
    SCOPED_TRACE(tree == loaded ? "below a root" : "at the top");
    void* store = nullptr;
    ASSERT_TRUE(CertStoreJWKS_Create(&store));
    EXPECT_TRUE(CertStoreJWKS_SetJWKSHandle(store, tree));
    CertStoreInterfaceStruct* interface = CertStoreJWKS_GetInterfaceHandle(store);
    EXPECT_TRUE(DecodeThrough(interface, m.Token("rs256-a")));
    EXPECT_TRUE(DecodeThrough(interface, m.Token("x5c")));
    X509Struct* certificate = Certificate("certA");
    bool distrust = true;
    EXPECT_TRUE(CertStoreInterface_X509IsTrusted(interface, certificate, &distrust));
    X509_Delete(&certificate);
    // The interface is released before the store, which is then expected to report no references
    // left.
    CertStoreInterface_Release(&interface);
    EXPECT_EQ(CertStoreJWKS_Release(&store), 0);
  }
  // loaded is released only after every store built from it or its root has been released.
  Dictionary_Release(&loaded);
}

// With checking off no store is asked and the token loads; with checking on the set decides.
TEST_F(CertStoreJWKSTest, CheckingOffTrustsWithoutAKey) {
  // The key's kid k2 does not match the header's k1, so with checking on no key is found.
  JWKSStore store(SetJSON({{"rsaA", "sig", "RS256", "k2", ""}}));
  EXPECT_FALSE(DecodeThrough(store.get(), JWKSMaterial::Get().Token("rs256-a")));
  Authenticate_SetEnabled(false);
  // With checking off the same token decodes. TearDown turns checking back on.
  EXPECT_TRUE(DecodeThrough(store.get(), JWKSMaterial::Get().Token("rs256-a")));
}

// Trust requires a thumbprint member that matches the certificate, a "sig" key, and an alg that
// fits the certificate's signature digest. certA384 is trusted through an RS384 key, while certA1
// fails even with a matching x5t. A kid alone never trusts a certificate.
TEST_F(CertStoreJWKSTest, CertificatesByThumbprint) {
  const JWKSMaterial& m = JWKSMaterial::Get();
  struct Case {
    const char* label;
    const char* certificate;
    KeySpec key;
    bool trusted;
  };
  const Case cases[] = {
      {"SHA-256 thumbprint, RS256 key", "certA",
       {"rsaA", "sig", "RS256", "", Member("x5t#S256", m.Text("certA.x5t256"))}, true},
      {"SHA-1 thumbprint, RS256 key", "certA", {"rsaA", "sig", "RS256", "", Member("x5t", m.Text("certA.x5t"))}, true},
      {"key of another alg", "certA", {"rsaA", "sig", "RS384", "", Member("x5t#S256", m.Text("certA.x5t256"))}, false},
      {"SHA-384 certificate, RS384 key", "certA384",
       {"rsaA", "sig", "RS384", "", Member("x5t#S256", m.Text("certA384.x5t256"))}, true},
      {"SHA-1 certificate never", "certA1", {"rsaA", "sig", "RS256", "", Member("x5t", m.Text("certA1.x5t"))}, false},
      {"encryption key", "certA", {"rsaA", "enc", "RS256", "", Member("x5t#S256", m.Text("certA.x5t256"))}, false},
      {"x5t differing in case", "certA", {"rsaA", "sig", "RS256", "", Member("x5t", SwapCase(m.Text("certA.x5t")))},
       false},
      {"thumbprint of another certificate", "certA",
       {"rsaA", "sig", "RS256", "", Member("x5t#S256", m.Text("certA384.x5t256"))}, false},
      {"kid alone", "certA", {"rsaA", "sig", "RS256", "k1", ""}, false},
  };
  // Each case builds a one-key set; distrust must be cleared whether or not the certificate is
  // trusted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    JWKSStore store(SetJSON({c.key}));
    X509Struct* certificate = Certificate(c.certificate);
    bool distrust = true;
    EXPECT_EQ(CertStoreInterface_X509IsTrusted(store.get(), certificate, &distrust), c.trusted);
    EXPECT_FALSE(distrust);
    X509_Delete(&certificate);
  }
}

TEST_F(CertStoreJWKSTest, References) {
  void* store = nullptr;
  ASSERT_TRUE(CertStoreJWKS_Create(&store));
  // The instance id must be written and must not be empty.
  char id[64] = {};
  EXPECT_TRUE(CertStoreJWKS_GetInstanceId(store, id, sizeof(id)));
  EXPECT_NE(id[0], 0);
  CertStoreInterfaceStruct* interface = CertStoreJWKS_GetInterfaceHandle(store);
  // AddRef returns the same store pointer it was given.
  EXPECT_EQ(CertStoreJWKS_AddRef(store), store);
  // Release returns the count of references left: two, with the interface still among them. It
  // also clears the caller's pointer.
  EXPECT_EQ(CertStoreJWKS_Release(&store), 2);
  EXPECT_EQ(store, nullptr);
  // The interface still holds the store: an empty set trusts nothing.
  bool distrust = true;
  X509Struct* certificate = Certificate("certA");
  // The store has no set loaded, so nothing is trusted.
  EXPECT_FALSE(CertStoreInterface_X509IsTrusted(interface, certificate, &distrust));
  X509_Delete(&certificate);
  // Releasing the interface returns true and clears the pointer.
  EXPECT_TRUE(CertStoreInterface_Release(&interface));
  EXPECT_EQ(interface, nullptr);
}

// A plain TEST, with no fixture, so the core is initialised here. Each message is matched against
// the dying child's stderr: a null store handle, a dictionary passed where a store is expected,
// and a null set.
TEST(CertStoreJWKSDeathTest, MisuseAborts) {
  TestCore_Init();
  EXPECT_DEATH(CertStoreJWKS_GetInterfaceHandle(nullptr), "Pointer is NULL");
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(CertStoreJWKS_SetJWKSHandle(dictionary, dictionary), "Class mismatch pointer");
  void* store = nullptr;
  CertStoreJWKS_Create(&store);
  EXPECT_DEATH(CertStoreJWKS_SetJWKSHandle(store, nullptr), "Pointer is NULL");
  // Cleans up the store and dictionary that the death checks were given.
  CertStoreJWKS_Release(&store);
  Dictionary_Release(&dictionary);
}

}  // namespace
