// Document fetch against nginx on loopback: proofs (signature, digest), parsers, includes, saving.
#include "web/asynchttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/str.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"

namespace {

constexpr char kSigningKey[] = "document-signing-key-0123456789ab";

std::string SignHS256(const std::string& payload, const std::string& key) {
  void* json = nullptr;
  void* dictionary = nullptr;
  JSON_Create(&json);
  Dictionary_Create(&dictionary);
  JSON_SetDictionaryHandle(json, dictionary);
  EXPECT_TRUE(JSON_LoadBuffer(json, payload.data(), static_cast<int32_t>(payload.size())));
  std::string token(4096, '\0');
  JWS_KeyEncode(json, nullptr, JWS_TranslateAlgorithmString("HS256"), key.data(), static_cast<int32_t>(key.size()),
                token.data(), static_cast<int32_t>(token.size()));
  token.resize(token.find('\0'));
  JSON_Release(&json);
  Dictionary_Release(&dictionary);
  return token;
}

std::string Sha1Hex(const std::string& bytes) {
  const HashInterfaceStruct* sha1 = nullptr;
  Hash_InterfaceFromName("SHA1", &sha1);
  char text[64] = "";
  Hash_QuickString(sha1, bytes.data(), static_cast<int32_t>(bytes.size()), text, sizeof text);
  return text;
}

class AsyncHTTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TestTempDir();
    const std::string plain = "{ \"name\" : \"plain\",   \"n\" : 1 }";
    webtest::WriteFileBytes(root_->File("doc.json"), plain);
    webtest::WriteFileBytes(root_->File("plain"), plain);
    webtest::WriteFileBytes(root_->File("notes.txt"), "k: v\n");
    std::string token = SignHS256("{\"name\":\"signed\"}", kSigningKey);
    webtest::WriteFileBytes(root_->File("signed.jws"), token);
    std::string tampered = token;
    size_t dot = tampered.find('.');
    tampered[dot + 2] = tampered[dot + 2] == 'A' ? 'B' : 'A';
    webtest::WriteFileBytes(root_->File("tampered.jws"), tampered);
    webtest::WriteFileBytes(root_->File("doc.yaml"), "k: top\nlist:\n  - 1\n");
    webtest::WriteFileBytes(root_->File("main.yaml"), "include:\n  - a.yaml\n  - b.yaml\nk: main\nown: mine\n");
    webtest::WriteFileBytes(root_->File("a.yaml"), "k: a\nfromA: from-a\n");
    webtest::WriteFileBytes(root_->File("b.yaml"), "k: b\nfromB: from-b\n");
    webtest::WriteFileBytes(root_->File("broken.yaml"), "include:\n  - missing.yaml\n  - a.yaml\nk: main\n");
    nginx_ = new webtest::NginxServer(root_->path());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete root_;
  }
  void SetUp() override {
    EventQueue_Init();
    ASSERT_TRUE(nginx_->ok());
    ASSERT_TRUE(AsyncHTTP_Create(&fetch_));
  }
  void TearDown() override { AsyncHTTP_Release(&fetch_); }

  // Flushes the main queue until the load (or save) is final; false after 10 s.
  bool WaitDone() {
    for (int round = 0; round < 2000; round++) {
      EventQueue_Flush(nullptr);
      if (AsyncHTTP_IsLoadComplete(fetch_) && !AsyncHTTP_IsAlive(fetch_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Load(const std::string& path, bool authenticate, int32_t* code, int32_t* extended) {
    ASSERT_TRUE(AsyncHTTP_Load(fetch_, nginx_->Url(path).c_str(), authenticate));
    ASSERT_TRUE(WaitDone());
    AsyncHTTP_GetLastError(fetch_, code, extended);
  }
  std::string Value(const char* key) {
    void* root = nullptr;
    void* dictionary = AsyncHTTP_GetDictionaryHandle(fetch_);
    if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
    char text[256] = "";
    if (!Dictionary_GetStringByKey(root, key, text, sizeof text)) return "<missing>";
    return text;
  }

  webtest::WebFloor floor_;
  void* fetch_ = nullptr;
  static TestTempDir* root_;
  static webtest::NginxServer* nginx_;
};

TestTempDir* AsyncHTTPTest::root_ = nullptr;
webtest::NginxServer* AsyncHTTPTest::nginx_ = nullptr;

class KeyStore {
 public:
  KeyStore() {
    CertStoreKey_Create(&store_);
    char base64[128] = "";
    int32_t count = 0;
    Base64_Encode(kSigningKey, sizeof kSigningKey - 1, base64, sizeof base64, &count);
    EXPECT_TRUE(CertStoreKey_Decode(store_, base64));
    interface_ = CertStoreKey_GetInterfaceHandle(store_);
  }
  ~KeyStore() {
    CertStoreInterface_Release(&interface_);
    CertStoreKey_Release(&store_);
  }
  CertStoreInterfaceStruct* get() const { return interface_; }

 private:
  void* store_ = nullptr;
  CertStoreInterfaceStruct* interface_ = nullptr;
};

struct ProofCase {
  const char* label;
  const char* path;
  int32_t parser;
  bool withStore;
  bool authenticate;
  bool digestOfPlain;   // expected digest: the SHA-1 of doc.json
  bool digestChanged;   // the same digest with one byte of the document changed
  int32_t code;
  int32_t extended;
  const char* name;     // "name" after the load, or "<missing>"
};

constexpr ProofCase kProofCases[] = {
    {"valid signature", "/signed.jws", kAsyncHTTPParserJSON, true, true, false, false, 0, 0, "signed"},
    {"tampered signature", "/tampered.jws", kAsyncHTTPParserJSON, true, true, false, false, kWebGetErrorJSON,
     kJSONErrorAuthenticate, "<missing>"},
    {"tampered, authenticate off", "/tampered.jws", kAsyncHTTPParserJSON, true, false, false, false,
     kWebGetErrorJSON, kJSONErrorAuthenticate, "<missing>"},
    {"plain JSON needs a signature", "/doc.json", kAsyncHTTPParserJSON, true, true, false, false, kWebGetErrorJSON,
     kJSONErrorDecodeSignature, "<missing>"},
    {"plain JSON without a store", "/doc.json", kAsyncHTTPParserJSON, false, true, false, false, kWebGetErrorJSON,
     kJSONErrorDecodeSignature, "<missing>"},
    {"plain JSON, authenticate off", "/doc.json", kAsyncHTTPParserJSON, true, false, false, false, 0, 0, "plain"},
    {"digest proves plain JSON", "/doc.json", kAsyncHTTPParserJSON, true, true, true, false, 0, 0, "plain"},
    {"one changed byte", "/doc.json", kAsyncHTTPParserJSON, false, false, true, true, kWebGetErrorHashFailure, 0,
     "<missing>"},
    {"404", "/absent.json", kAsyncHTTPParserJSON, false, false, false, false, 404, 0, "<missing>"},
    {"YAML with authenticate needs a digest", "/doc.yaml", kAsyncHTTPParserYAML, true, true, false, false,
     kWebGetErrorJSON, kJSONErrorDecodeSignature, "<missing>"},
    {"automatic, octet-stream is unreadable", "/plain", kAsyncHTTPParserAutomatic, false, false, false,
     false, kWebGetErrorInvalidContent, 0, "<missing>"},
    {"automatic, text/plain is unreadable", "/notes.txt", kAsyncHTTPParserAutomatic, false, false, false, false,
     kWebGetErrorInvalidContent, 0, "<missing>"},
    {"automatic, json extension", "/doc.json", kAsyncHTTPParserAutomatic, false, false, false, false, 0, 0, "plain"},
};

TEST_F(AsyncHTTPTest, ProofsAndParsers) {
  KeyStore store;
  const std::string plain = webtest::ReadFileBytes(root_->File("doc.json"));
  for (const ProofCase& c : kProofCases) {
    SCOPED_TRACE(c.label);
    void* fetch = nullptr;
    AsyncHTTP_Create(&fetch);
    std::swap(fetch, fetch_);
    AsyncHTTP_Release(&fetch);
    AsyncHTTP_SetParser(fetch_, c.parser);
    if (c.withStore) AsyncHTTP_SetCertStoreHandle(fetch_, store.get());
    if (c.digestOfPlain) {
      std::string changed = plain;
      if (c.digestChanged) changed[3] ^= 1;
      ASSERT_TRUE(AsyncHTTP_SetDigest(fetch_, Sha1Hex(changed).c_str()));
    }
    int32_t code = -1;
    int32_t extended = -1;
    Load(c.path, c.authenticate, &code, &extended);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(extended, c.extended);
    EXPECT_EQ(Value("name"), c.name);
  }
}

TEST_F(AsyncHTTPTest, YamlDigestProvesUnderAuthenticate) {
  ASSERT_TRUE(AsyncHTTP_SetParser(fetch_, kAsyncHTTPParserYAML));
  ASSERT_TRUE(AsyncHTTP_SetDigest(fetch_, Sha1Hex(webtest::ReadFileBytes(root_->File("doc.yaml"))).c_str()));
  int32_t code = -1, extended = -1;
  Load("/doc.yaml", true, &code, &extended);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Value("k"), "top");
}

struct TypedCase {
  const char* label;
  const char* type;
  const char* body;
  bool authenticate;
  int32_t code;
  const char* k;
};

constexpr TypedCase kTypedCases[] = {
    {"application/yaml", "application/yaml", "k: yaml", false, 0, "yaml"},
    {"text/x-yaml", "text/x-yaml", "k: yaml", false, 0, "yaml"},
    {"application/json", "application/json", "{\"k\":\"json\"}", false, 0, "json"},
    {"text/plain fails", "text/plain", "k: text", false, kWebGetErrorInvalidContent, "<missing>"},
    // The server cannot pick a parser that skips the proof.
    {"YAML type under authenticate", "application/yaml", "k: yaml", true, kWebGetErrorJSON, "<missing>"},
    {"JSON type under authenticate", "application/json", "{\"k\":\"json\"}", true, kWebGetErrorJSON, "<missing>"},
};

TEST(AsyncHTTPContentType, AutomaticModeReadsOnlyKnownTypes) {
  webtest::WebFloor floor;
  EventQueue_Init();
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  for (const TypedCase& c : kTypedCases) {
    SCOPED_TRACE(c.label);
    void* fetch = nullptr;
    AsyncHTTP_Create(&fetch);
    AsyncHTTP_SetParser(fetch, kAsyncHTTPParserAutomatic);
    std::string url = server.Url(std::string("/typed?type=") + c.type + "&body=" + c.body);
    for (char& character : url) {
      if (character == ' ') character = '+';
    }
    ASSERT_TRUE(AsyncHTTP_Load(fetch, url.c_str(), c.authenticate));
    for (int round = 0; round < 2000 && !AsyncHTTP_IsLoadComplete(fetch); round++) {
      EventQueue_Flush(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int32_t code = -1, extended = -1;
    AsyncHTTP_GetLastError(fetch, &code, &extended);
    EXPECT_EQ(code, c.code);
    void* root = nullptr;
    void* dictionary = AsyncHTTP_GetDictionaryHandle(fetch);
    if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
    char text[64] = "";
    if (!Dictionary_GetStringByKey(root, "k", text, sizeof text)) String_CopyLength(text, "<missing>", sizeof text);
    EXPECT_STREQ(text, c.k);
    AsyncHTTP_Release(&fetch);
  }
}

TEST_F(AsyncHTTPTest, AutomaticYmlSwitchesToYaml) {
  webtest::WriteFileBytes(root_->File("doc.yml"), "k: yml\n");
  ASSERT_TRUE(AsyncHTTP_SetParser(fetch_, kAsyncHTTPParserAutomatic));
  int32_t code = -1, extended = -1;
  Load("/doc.yml", false, &code, &extended);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(AsyncHTTP_GetParser(fetch_), kAsyncHTTPParserYAML);
  EXPECT_EQ(Value("k"), "yml");
}

TEST_F(AsyncHTTPTest, IncludesMergeInOrderAndVanish) {
  ASSERT_TRUE(AsyncHTTP_SetParser(fetch_, kAsyncHTTPParserYAML));
  int32_t code = -1, extended = -1;
  Load("/main.yaml", false, &code, &extended);
  EXPECT_EQ(code, 0);
  // Transfers run one after another, so b.yaml finishes last and overrides a.yaml and the parent.
  EXPECT_EQ(Value("k"), "b");
  EXPECT_EQ(Value("fromA"), "from-a");
  EXPECT_EQ(Value("fromB"), "from-b");
  EXPECT_EQ(Value("own"), "mine");
  EXPECT_EQ(Value("include"), "<missing>");
}

TEST_F(AsyncHTTPTest, FailedIncludeFailsTheParent) {
  ASSERT_TRUE(AsyncHTTP_SetParser(fetch_, kAsyncHTTPParserYAML));
  int32_t code = -1, extended = -1;
  Load("/broken.yaml", false, &code, &extended);
  EXPECT_EQ(code, 404);
}

TEST_F(AsyncHTTPTest, SaveReserialisesOrKeepsTheOriginal) {
  const std::string original = webtest::ReadFileBytes(root_->File("doc.json"));
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep original" : "re-serialised");
    AsyncHTTP_Reset(fetch_);
    AsyncHTTP_SetKeepOriginal(fetch_, keep);
    // A save leaves the digest of what it wrote; the next load is not checked against it.
    AsyncHTTP_SetDigest(fetch_, "");
    AsyncHTTP_SetHashAlgorithm(fetch_, "SHA1");
    int32_t code = -1, extended = -1;
    Load("/doc.json", false, &code, &extended);
    ASSERT_EQ(code, 0);
    std::string path = root_->File(keep ? "saved-kept.json" : "saved.json");
    ASSERT_TRUE(AsyncHTTP_Save(fetch_, path.c_str()));
    EXPECT_TRUE(AsyncHTTP_IsSaveComplete(fetch_));
    std::string saved = webtest::ReadFileBytes(path);
    if (keep) {
      EXPECT_EQ(saved, original);
    } else {
      EXPECT_NE(saved, original);
      EXPECT_NE(saved.find("\"plain\""), std::string::npos);
    }
    char digest[kAsyncHTTPDigestSize] = "";
    ASSERT_TRUE(AsyncHTTP_GetDigest(fetch_, digest, sizeof digest));
    EXPECT_EQ(digest, Sha1Hex(saved));
  }
}

struct DigestCase {
  const char* label;
  int32_t length;
  bool accepted;
  const char* hash;
};

constexpr DigestCase kDigestCases[] = {
    {"CRC-32", 8, true, "CRC"},       {"MD5", 32, true, "MD5"},         {"SHA-1", 40, true, "SHA1"},
    {"SHA-256", 64, true, "SHA256"},  {"SHA-512", 128, true, "SHA512"}, {"10 digits", 10, false, ""},
    {"odd length", 41, false, ""},
};

TEST(AsyncHTTPDigest, SizeChoosesTheHash) {
  webtest::WebFloor floor;
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.label);
    void* fetch = nullptr;
    AsyncHTTP_Create(&fetch);
    EXPECT_EQ(AsyncHTTP_SetDigest(fetch, std::string(c.length, 'a').c_str()), c.accepted);
    char name[32] = "";
    EXPECT_EQ(AsyncHTTP_GetHashAlgorithm(fetch, name, sizeof name), c.accepted);
    EXPECT_STREQ(name, c.hash);
    AsyncHTTP_Release(&fetch);
  }
}

TEST_F(AsyncHTTPTest, LoadWhileAliveAnswersFalse) {
  ASSERT_TRUE(AsyncHTTP_Load(fetch_, nginx_->Url("/doc.json").c_str(), false));
  EXPECT_FALSE(AsyncHTTP_Load(fetch_, nginx_->Url("/doc.yaml").c_str(), false));
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(Value("name"), "plain");
}

TEST(AsyncHTTPHandler, OneNullAloneFails) {
  auto add = [](void*) { return true; };
  EXPECT_FALSE(AsyncHTTP_SetWebRequestHandler(add, nullptr));
  EXPECT_TRUE(AsyncHTTP_SetWebRequestHandler(nullptr, nullptr));
}

TEST(AsyncHTTPDeathTest, ForeignHandleAborts) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(AsyncHTTP_IsAlive(dictionary), "Class mismatch pointer");
  EXPECT_DEATH(AsyncHTTP_IsAlive(nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

}  // namespace
