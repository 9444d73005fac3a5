// Document fetch against nginx on loopback: proofs (signature, digest), parsers, includes, saving.
#include "web/asynchttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/str.h"
#include "crypto/certstore.h"
#include "crypto/jws.h"
#include "tests/web/web-test-support.h"
#include "web/webcache.h"
#include "web/webget.h"
#include "web/webrequestpool.h"

namespace {

// Shared HS256 secret: SignHS256 signs signed.jws with it, and KeyStore loads the same bytes,
// base64-encoded, so the fetch object can verify that token.
constexpr char kSigningKey[] = "document-signing-key-0123456789ab";

// Parses the payload into a JSON object backed by a fresh dictionary, then lets JWS_KeyEncode
// write the compact token into a buffer of 4096 NUL bytes. Both handles are released before the
// token is returned.
std::string SignHS256(const std::string& payload, const std::string& key) {
  void* json = nullptr;
  void* dictionary = nullptr;
  JSON_Create(&json);
  Dictionary_Create(&dictionary);
  // Binds the dictionary to the JSON object before the buffer is loaded, so the payload is parsed
  // into that dictionary.
  JSON_SetDictionaryHandle(json, dictionary);
  EXPECT_TRUE(JSON_LoadBuffer(json, payload.data(), static_cast<int32_t>(payload.size())));
  std::string token(4096, '\0');
  JWS_KeyEncode(json, nullptr, JWS_TranslateAlgorithmString("HS256"), key.data(), static_cast<int32_t>(key.size()),
                token.data(), static_cast<int32_t>(token.size()));
  // The buffer starts as all NUL bytes, so the first NUL after encoding marks the end of the
  // token.
  token.resize(token.find('\0'));
  JSON_Release(&json);
  Dictionary_Release(&dictionary);
  return token;
}

// Looks up the SHA1 hash interface by name and returns the hex text of the digest. A SHA-1 digest
// is 40 hex characters, which fits the 64-byte buffer with its terminator. The result is compared
// with what AsyncHTTP_SetDigest and AsyncHTTP_GetDigest carry.
std::string Sha1Hex(const std::string& bytes) {
  const HashInterfaceStruct* sha1 = nullptr;
  Hash_InterfaceFromName("SHA1", &sha1);
  char text[64] = "";
  Hash_QuickString(sha1, bytes.data(), static_cast<int32_t>(bytes.size()), text, sizeof text);
  return text;
}

using webtest::IOWorkerScope;

// Flushes the main queue (where the request pool runs) until the condition holds; false after 10 s.
template <typename Condition>
bool FlushUntil(Condition condition, EventQueue own = nullptr) {
  // 2000 rounds with a 5 ms sleep each give the 10 s bound. Both queues are flushed before the
  // condition is tested, so a completion posted to either queue is delivered before it is looked
  // at.
  for (int round = 0; round < 2000; round++) {
    EventQueue_Flush(nullptr);
    if (own != nullptr) EventQueue_Flush(own);
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The worker scope, temporary directory and nginx server are shared by the whole suite. Each test
// gets a freshly initialised event queue and its own fetch object in fetch_.
class AsyncHTTPTest : public ::testing::Test {
 protected:
  // Writes every document that the tests fetch through nginx, then starts the server on that
  // directory.
  static void SetUpTestSuite() {
    workers_ = new IOWorkerScope();
    root_ = new TestTempDir();
    // The extra spaces make this text differ from any re-serialisation of it, which is what
    // SaveReserialisesOrKeepsTheOriginal relies on.
    const std::string plain = "{ \"name\" : \"plain\",   \"n\" : 1 }";
    webtest::WriteFileBytes(root_->File("doc.json"), plain);
    // Same body with no file extension; the proof table expects automatic mode to reject it,
    // labelled as octet-stream.
    webtest::WriteFileBytes(root_->File("plain"), plain);
    webtest::WriteFileBytes(root_->File("notes.txt"), "k: v\n");
    std::string token = SignHS256("{\"name\":\"signed\"}", kSigningKey);
    webtest::WriteFileBytes(root_->File("signed.jws"), token);
    // Flips the second character of the payload segment between A and B. The token keeps its
    // shape, but its signature no longer matches the payload.
    std::string tampered = token;
    size_t dot = tampered.find('.');
    tampered[dot + 2] = tampered[dot + 2] == 'A' ? 'B' : 'A';
    webtest::WriteFileBytes(root_->File("tampered.jws"), tampered);
    // Past the size from which the digest is taken beside the parse instead of before it.
    const std::string padding(1536 * 1024, 'a');
    // Holds 1,572,864 bytes of padding.
    webtest::WriteFileBytes(root_->File("large.json"), "{\"name\":\"large\",\"pad\":\"" + padding + "\"}");
    // Same size, but ends in the bare word tru, so parsing fails with kJSONErrorBoolean once the
    // digest has matched.
    webtest::WriteFileBytes(root_->File("large-broken.json"),
                            "{\"name\":\"large\",\"pad\":\"" + padding + "\",\"flag\":tru}");
    webtest::WriteFileBytes(root_->File("doc.yaml"), "k: top\nlist:\n  - 1\n");
    // Both included files set k, and own is set only here. The include key itself must not survive
    // the merge.
    webtest::WriteFileBytes(root_->File("main.yaml"), "include:\n  - a.yaml\n  - b.yaml\nk: main\nown: mine\n");
    webtest::WriteFileBytes(root_->File("a.yaml"), "k: a\nfromA: from-a\n");
    webtest::WriteFileBytes(root_->File("b.yaml"), "k: b\nfromB: from-b\n");
    // The first include does not exist, so the whole load is expected to end with 404 even though
    // a.yaml can be fetched.
    webtest::WriteFileBytes(root_->File("broken.yaml"), "include:\n  - missing.yaml\n  - a.yaml\nk: main\n");
    nginx_ = new webtest::NginxServer(root_->path());
  }
  // Removes the request pool first, then undoes SetUpTestSuite in reverse order: server,
  // directory, workers.
  static void TearDownTestSuite() {
    WebPool_Remove();
    delete nginx_;
    delete root_;
    delete workers_;
  }
  void SetUp() override {
    EventQueue_Init();
    // Checked per test, so every test fails at once if nginx did not start.
    ASSERT_TRUE(nginx_->ok());
    ASSERT_TRUE(AsyncHTTP_Create(&fetch_));
  }
  // Tests that release fetch_ themselves create a new one before they return, so this release
  // always has a live object.
  void TearDown() override { AsyncHTTP_Release(&fetch_); }

  // Flushes the main queue until the load (or save) is final; false after 10 s.
  bool WaitDone() {
    // Both must hold: the load has reported completion and the object has nothing left in flight.
    return FlushUntil([this] { return AsyncHTTP_IsLoadComplete(fetch_) && !AsyncHTTP_IsAlive(fetch_); });
  }
  // Used where the completion flag may stay unset, such as a save, a retry decision or a failed
  // save.
  bool WaitIdle() {
    return FlushUntil([this] { return !AsyncHTTP_IsAlive(fetch_); });
  }
  // An ASSERT failure here returns only from this helper. The caller keeps its -1 codes, so its
  // EXPECTs fail visibly.
  void Load(const std::string& path, bool authenticate, int32_t* code, int32_t* extended) {
    ASSERT_TRUE(AsyncHTTP_Load(fetch_, nginx_->Url(path).c_str(), authenticate));
    ASSERT_TRUE(WaitDone());
    AsyncHTTP_GetLastError(fetch_, code, extended);
  }
  // Looks inside the root container when there is one, otherwise in the dictionary itself. An
  // absent key gives the sentinel "<missing>" that the case tables expect.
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
  // Raw static pointers, created in SetUpTestSuite and deleted in TearDownTestSuite, so they
  // outlive every test of the suite.
  static IOWorkerScope* workers_;
  static TestTempDir* root_;
  static webtest::NginxServer* nginx_;
};

IOWorkerScope* AsyncHTTPTest::workers_ = nullptr;
TestTempDir* AsyncHTTPTest::root_ = nullptr;
webtest::NginxServer* AsyncHTTPTest::nginx_ = nullptr;

// Holds a key store whose interface handle can be handed to AsyncHTTP_SetCertStoreHandle. The
// destructor releases the interface before the store it came from.
class KeyStore {
 public:
  KeyStore() {
    CertStoreKey_Create(&store_);
    char base64[128] = "";
    int32_t count = 0;
    // sizeof minus one leaves out the terminator. The 33 key bytes become 44 base64 characters,
    // well inside 128.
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

// One row of the proof and parser table in ProofsAndParsers. A code and extended value of 0 mean
// success.
struct ProofCase {
  const char* label;
  const char* path;
  int32_t parser;
  bool withStore;
  bool authenticate;
  // When false, no digest is set at all, and digestChanged is ignored.
  bool digestOfDocument;  // expected digest: the SHA-1 of the document at path
  bool digestChanged;     // the same digest with one byte of the document changed
  int32_t code;
  int32_t extended;
  const char* name;     // "name" after the load, or "<missing>"
};

// Each row gives the fetch settings and the expected outcome. For "one changed byte", the digest
// is taken over doc.json with a bit flipped, so the load ends with kWebGetErrorHashFailure and
// "name" stays missing. The large rows show that the digest is judged before the parse. The wrong
// digest on the broken document gives a hash failure, not kJSONErrorBoolean. With authenticate
// off, a tampered token is still expected to fail, while plain JSON loads.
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
    {"large document proven beside its parse", "/large.json", kAsyncHTTPParserJSON, true, true, true, false, 0, 0,
     "large"},
    {"large document, one changed byte: nothing parsed stays", "/large.json", kAsyncHTTPParserJSON, false, false,
     true, true, kWebGetErrorHashFailure, 0, "<missing>"},
    {"large broken document, wrong digest: the digest decides", "/large-broken.json", kAsyncHTTPParserJSON, false,
     false, true, true, kWebGetErrorHashFailure, 0, "<missing>"},
    {"large broken document, right digest: the parse decides", "/large-broken.json", kAsyncHTTPParserJSON, false,
     false, true, false, kWebGetErrorJSON, kJSONErrorBoolean, "<missing>"},
};

// Every case creates a new object, swaps it into fetch_ and releases the old one. This way a
// store, digest or parser from the previous case never carries over; the fixture's TearDown
// releases the last object.
TEST_F(AsyncHTTPTest, ProofsAndParsers) {
  KeyStore store;
  for (const ProofCase& c : kProofCases) {
    SCOPED_TRACE(c.label);
    void* fetch = nullptr;
    AsyncHTTP_Create(&fetch);
    std::swap(fetch, fetch_);
    AsyncHTTP_Release(&fetch);
    AsyncHTTP_SetParser(fetch_, c.parser);
    if (c.withStore) AsyncHTTP_SetCertStoreHandle(fetch_, store.get());
    if (c.digestOfDocument) {
      // path + 1 skips the leading slash to name the file inside the temporary directory.
      std::string changed = webtest::ReadFileBytes(root_->File(c.path + 1));
      // Flips the low bit of the fourth byte. In doc.json that turns the n of name into o, and in
      // large.json it turns the a of name into a backtick, so the digest no longer matches what
      // the server sends.
      if (c.digestChanged) changed[3] ^= 1;
      ASSERT_TRUE(AsyncHTTP_SetDigest(fetch_, Sha1Hex(changed).c_str()));
    }
    // -1 cannot be a real outcome here, so an output that was never written is easy to see.
    int32_t code = -1;
    int32_t extended = -1;
    Load(c.path, c.authenticate, &code, &extended);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(extended, c.extended);
    EXPECT_EQ(Value("name"), c.name);
  }
}

// This is the counterpart of the table row in which YAML under authenticate fails: with a matching
// digest set, the same document loads.
TEST_F(AsyncHTTPTest, YamlDigestProvesUnderAuthenticate) {
  ASSERT_TRUE(AsyncHTTP_SetParser(fetch_, kAsyncHTTPParserYAML));
  ASSERT_TRUE(AsyncHTTP_SetDigest(fetch_, Sha1Hex(webtest::ReadFileBytes(root_->File("doc.yaml"))).c_str()));
  int32_t code = -1, extended = -1;
  Load("/doc.yaml", true, &code, &extended);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Value("k"), "top");
}

// Collects the lines given to CaptureLine; the mutex guards the vector against concurrent calls.
struct CapturedLines {
  std::mutex lock;
  std::vector<std::string> lines;
};

// Formats each log line into 1024 bytes, so vsnprintf truncates longer lines, then appends it
// under the lock. It always returns true.
bool CaptureLine(void* user, const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  auto* captured = static_cast<CapturedLines*>(user);
  std::lock_guard<std::mutex> hold(captured->lock);
  captured->lines.emplace_back(line);
  return true;
}

// The proof is logged only for a verbose object; a mismatch is always logged.
TEST_F(AsyncHTTPTest, DigestLinesFollowTheVerboseSetting) {
  const std::string plain = webtest::ReadFileBytes(root_->File("doc.json"));
  // The three cases: verbose with a matching digest logs success, quiet with a matching digest
  // logs nothing, and quiet with a mismatch still logs the mismatch.
  struct VerboseCase { bool verbose; bool changed; bool success; bool mismatch; };
  constexpr VerboseCase kCases[] = {
      {true, false, true, false}, {false, false, false, false}, {false, true, false, true}};
  for (const VerboseCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "verbose " << c.verbose << " changed " << c.changed);
    CapturedLines captured;
    AsyncHTTP_Reset(fetch_);
    AsyncHTTP_SetVerbose(fetch_, c.verbose);
    AsyncHTTP_SetLogCallback(fetch_, &captured, CaptureLine);
    std::string digested = plain;
    // Flips the first byte from { to z, which changes the digest.
    if (c.changed) digested[0] ^= 1;
    ASSERT_TRUE(AsyncHTTP_SetDigest(fetch_, Sha1Hex(digested).c_str()));
    int32_t code = -1, extended = -1;
    Load("/doc.json", false, &code, &extended);
    bool success = false, mismatch = false;
    for (const std::string& line : captured.lines) {
      success = success || line.find("Digest verification successful") != std::string::npos;
      mismatch = mismatch || line.find("Digest mismatch") != std::string::npos;
    }
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(mismatch, c.mismatch);
    // The callback holds a pointer to the local captured, so it is detached before that object
    // goes out of scope.
    AsyncHTTP_SetLogCallback(fetch_, nullptr, nullptr);
  }
}

struct TypedCase {
  const char* label;
  const char* type;
  const char* body;
  bool authenticate;
  int32_t code;
  const char* k;
};

// The type and body are passed as query parameters, and the test server answers with that content
// type and body. The last two rows show that a known type does not bypass authenticate; both end
// in kWebGetErrorJSON.
constexpr TypedCase kTypedCases[] = {
    {"application/yaml", "application/yaml", "k: yaml", false, 0, "yaml"},
    {"text/x-yaml", "text/x-yaml", "k: yaml", false, 0, "yaml"},
    {"application/json", "application/json", "{\"k\":\"json\"}", false, 0, "json"},
    {"text/plain fails", "text/plain", "k: text", false, kWebGetErrorInvalidContent, "<missing>"},
    // The server cannot pick a parser that skips the proof.
    {"YAML type under authenticate", "application/yaml", "k: yaml", true, kWebGetErrorJSON, "<missing>"},
    {"JSON type under authenticate", "application/json", "{\"k\":\"json\"}", true, kWebGetErrorJSON, "<missing>"},
};

// This test stands outside the fixture, so it sets up its own floor, workers, event queue and
// server, and removes the request pool at the end.
TEST(AsyncHTTPContentType, AutomaticModeReadsOnlyKnownTypes) {
  webtest::WebFloor floor;
  IOWorkerScope workers;
  EventQueue_Init();
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  for (const TypedCase& c : kTypedCases) {
    SCOPED_TRACE(c.label);
    void* fetch = nullptr;
    AsyncHTTP_Create(&fetch);
    AsyncHTTP_SetParser(fetch, kAsyncHTTPParserAutomatic);
    std::string url = server.Url(std::string("/typed?type=") + c.type + "&body=" + c.body);
    // Spaces become + in the query, so "k: yaml" is sent as k:+yaml.
    for (char& character : url) {
      if (character == ' ') character = '+';
    }
    ASSERT_TRUE(AsyncHTTP_Load(fetch, url.c_str(), c.authenticate));
    // Only completion is awaited here, not idleness.
    ASSERT_TRUE(FlushUntil([fetch] { return AsyncHTTP_IsLoadComplete(fetch); }));
    int32_t code = -1, extended = -1;
    AsyncHTTP_GetLastError(fetch, &code, &extended);
    EXPECT_EQ(code, c.code);
    void* root = nullptr;
    void* dictionary = AsyncHTTP_GetDictionaryHandle(fetch);
    if (!Dictionary_SkipRootContainer(dictionary, &root) || root == nullptr) root = dictionary;
    char text[64] = "";
    // Copies the sentinel so that a missing key matches the table's "<missing>".
    if (!Dictionary_GetStringByKey(root, "k", text, sizeof text)) String_CopyLength(text, "<missing>", sizeof text);
    EXPECT_STREQ(text, c.k);
    AsyncHTTP_Release(&fetch);
  }
  WebPool_Remove();
}

// In automatic mode the .yml extension is expected to select the YAML parser, and
// AsyncHTTP_GetParser reports that choice after the load.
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
  // The includes run side by side; the one held back by the server finishes last and wins.
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  struct OrderCase { const char* label; int aDelay; int bDelay; const char* k; };
  constexpr OrderCase kCases[] = {{"b finishes last", 0, 400, "b"}, {"a finishes last", 400, 0, "a"}};
  for (const OrderCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Builds the URL of one include whose body is two YAML lines, with %0A as the newline and + as
    // a space. For a, the body is "k: a" followed by "froma: from-a", held back by the given delay
    // in milliseconds.
    auto include = [&server](const char* name, int delay) {
      return server.Url("/typed?type=text/x-yaml&delay=" + std::to_string(delay) + "&body=k:+" + name +
                        "%0Afrom" + name + ":+from-" + name);
    };
    // The including document lists a before b and sets k to main. The expected k comes from
    // whichever include finishes last, so the value from main loses in both orders.
    webtest::WriteFileBytes(root_->File("ordered.yaml"), "include:\n  - \"" + include("a", c.aDelay) + "\"\n  - \"" +
                                                            include("b", c.bDelay) + "\"\nk: main\nown: mine\n");
    // Reset clears the previous case's result before the same object loads again.
    AsyncHTTP_Reset(fetch_);
    ASSERT_TRUE(AsyncHTTP_SetParser(fetch_, kAsyncHTTPParserYAML));
    int32_t code = -1, extended = -1;
    Load("/ordered.yaml", false, &code, &extended);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Value("k"), c.k);
    EXPECT_EQ(Value("froma"), "from-a");
    EXPECT_EQ(Value("fromb"), "from-b");
    EXPECT_EQ(Value("own"), "mine");
    EXPECT_EQ(Value("include"), "<missing>");
  }
  // Relative references resolve against the including document.
  AsyncHTTP_Reset(fetch_);
  int32_t code = -1, extended = -1;
  Load("/main.yaml", false, &code, &extended);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Value("fromA"), "from-a");
  EXPECT_EQ(Value("fromB"), "from-b");
}

TEST_F(AsyncHTTPTest, FailedIncludeFailsTheParent) {
  ASSERT_TRUE(AsyncHTTP_SetParser(fetch_, kAsyncHTTPParserYAML));
  int32_t code = -1, extended = -1;
  Load("/broken.yaml", false, &code, &extended);
  EXPECT_EQ(code, 404);
}

// For each case, the document is loaded, saved, and the digest left by the save is checked. When
// the original body is kept, the save writes it byte for byte; otherwise it writes a
// re-serialisation of the parsed document.
TEST_F(AsyncHTTPTest, SaveReserialisesOrKeepsTheOriginal) {
  const std::string original = webtest::ReadFileBytes(root_->File("doc.json"));
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep original" : "re-serialised");
    AsyncHTTP_Reset(fetch_);
    AsyncHTTP_SetKeepOriginal(fetch_, keep);
    // A save leaves the digest of what it wrote; the next load is not checked against it.
    AsyncHTTP_SetDigest(fetch_, "");
    // The save's digest is taken with SHA1, so it can be compared with Sha1Hex of the written
    // file.
    AsyncHTTP_SetHashAlgorithm(fetch_, "SHA1");
    int32_t code = -1, extended = -1;
    Load("/doc.json", false, &code, &extended);
    ASSERT_EQ(code, 0);
    // The body is kept only when asked for; otherwise it is dropped once the document is parsed.
    const void* bytes = nullptr;
    int32_t size = 0;
    // Runs any work still queued on the main queue before the kept body is asked for.
    EventQueue_Flush(nullptr);
    EXPECT_EQ(AsyncHTTP_GetOriginal(fetch_, &bytes, &size), keep);
    if (keep) {
      EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), original);
    }
    std::string path = root_->File(keep ? "saved-kept.json" : "saved.json");
    ASSERT_TRUE(AsyncHTTP_Save(fetch_, path.c_str()));
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(AsyncHTTP_IsSaveComplete(fetch_));
    std::string saved = webtest::ReadFileBytes(path);
    if (keep) {
      EXPECT_EQ(saved, original);
    } else {
      // doc.json's odd spacing makes any re-serialised text differ, yet the value plain must still
      // be in it.
      EXPECT_NE(saved, original);
      EXPECT_NE(saved.find("\"plain\""), std::string::npos);
    }
    char digest[kAsyncHTTPDigestSize] = "";
    ASSERT_TRUE(AsyncHTTP_GetDigest(fetch_, digest, sizeof digest));
    EXPECT_EQ(digest, Sha1Hex(saved));
  }
}

// The length of the hex digest selects the hash, since each hex digit stands for 4 bits. For
// example, 40 digits make 160 bits, which is SHA-1.
struct DigestCase {
  const char* label;
  int32_t length;
  bool accepted;
  const char* hash;
};

// Lengths 8, 32, 40, 64 and 128 pick CRC, MD5, SHA1, SHA256 and SHA512. Lengths 10 and 41 match
// none of them and are rejected.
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
    // Only the length matters here, so a run of the letter a serves as the digest. A rejected
    // digest also leaves the hash name empty.
    EXPECT_EQ(AsyncHTTP_SetDigest(fetch, std::string(c.length, 'a').c_str()), c.accepted);
    char name[32] = "";
    EXPECT_EQ(AsyncHTTP_GetHashAlgorithm(fetch, name, sizeof name), c.accepted);
    EXPECT_STREQ(name, c.hash);
    AsyncHTTP_Release(&fetch);
  }
}

TEST_F(AsyncHTTPTest, LoadWhileAliveAnswersFalse) {
  ASSERT_TRUE(AsyncHTTP_Load(fetch_, nginx_->Url("/doc.json").c_str(), false));
  // A second load while the first is in flight is refused and does not replace it, so the result
  // is still doc.json's "plain".
  EXPECT_FALSE(AsyncHTTP_Load(fetch_, nginx_->Url("/doc.yaml").c_str(), false));
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(Value("name"), "plain");
}

struct DecisionCase {
  const char* label;
  int32_t decision;
  bool complete;
  int32_t count;
  // A negative value means the resume time is expected to stay as it was before the load.
  double resume;
};

// The error callback decides between a retry (count and resume time move) and giving up.
TEST_F(AsyncHTTPTest, ErrorCallbackDecides) {
  constexpr DecisionCase kCases[] = {
      {"retry", kAsyncHTTPDecisionRetry, false, 1, 1234.5},
      {"give up", kAsyncHTTPDecisionGiveUp, true, 0, -1},
  };
  // decision is the value the callback returns; the other fields record what the callback was
  // told.
  struct Seen { int calls = 0; int32_t operation = 0; int32_t code = 0; int32_t decision = 0; };
  for (const DecisionCase& c : kCases) {
    SCOPED_TRACE(c.label);
    Seen seen;
    seen.decision = c.decision;
    AsyncHTTP_Reset(fetch_);
    AsyncHTTP_SetErrorCount(fetch_, 0);
    double before = AsyncHTTP_GetResumeTime(fetch_);
    // The callback sets the resume time to 1234.5 in both cases. Only the retry decision is
    // expected to keep it, together with a count of 1 and an incomplete load.
    AsyncHTTP_SetErrorCallback(fetch_, &seen,
                               [](void*, void* user, int32_t, int32_t operation, int32_t code, int32_t,
                                  double* resume) {
                                 auto* record = static_cast<Seen*>(user);
                                 record->calls++;
                                 record->operation = operation;
                                 record->code = code;
                                 *resume = 1234.5;
                                 return record->decision;
                               });
    ASSERT_TRUE(AsyncHTTP_Load(fetch_, nginx_->Url("/absent.json").c_str(), false));
    // A retry leaves the load incomplete, so waiting for completion would time out; idleness is
    // awaited instead.
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.operation, kAsyncHTTPOperationLoad);
    EXPECT_EQ(seen.code, 404);
    EXPECT_EQ(AsyncHTTP_IsLoadComplete(fetch_), c.complete);
    EXPECT_EQ(AsyncHTTP_GetErrorCount(fetch_), c.count);
    EXPECT_EQ(AsyncHTTP_GetResumeTime(fetch_), c.resume < 0 ? before : c.resume);
  }
  // A success clears the count and moves the resume time to now.
  AsyncHTTP_Reset(fetch_);
  // A count of 3 and a resume time of 0 let the success show that it clears the count and moves
  // the resume time forward.
  AsyncHTTP_SetErrorCount(fetch_, 3);
  AsyncHTTP_SetResumeTime(fetch_, 0);
  int32_t code = -1, extended = -1;
  Load("/doc.json", false, &code, &extended);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(AsyncHTTP_GetErrorCount(fetch_), 0);
  EXPECT_GT(AsyncHTTP_GetResumeTime(fetch_), 0);
}

// A refused status ends the transfer at the headers: its body is never fetched.
TEST_F(AsyncHTTPTest, RefusedStatusEndsAtTheHeaders) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  struct StatusCase { int status; int32_t code; };
  constexpr StatusCase kCases[] = {{500, 500}, {404, 404}, {403, 403}, {204, 204}};
  // Keeping the original would retain any received body. GetOriginal answering false therefore
  // shows that no body was kept for these statuses.
  AsyncHTTP_SetKeepOriginal(fetch_, true);
  for (const StatusCase& c : kCases) {
    SCOPED_TRACE(c.status);
    AsyncHTTP_Reset(fetch_);
    // The body %7B%22k%22:1%7D is {"k":1} once decoded, so it would parse if it were ever read.
    std::string url = server.Url("/typed?type=application/json&body=%7B%22k%22:1%7D&status=" + std::to_string(c.status));
    ASSERT_TRUE(AsyncHTTP_Load(fetch_, url.c_str(), false));
    ASSERT_TRUE(WaitDone());
    int32_t code = -1, extended = -1;
    AsyncHTTP_GetLastError(fetch_, &code, &extended);
    EXPECT_EQ(code, c.code);
    const void* bytes = nullptr;
    int32_t size = -1;
    EXPECT_FALSE(AsyncHTTP_GetOriginal(fetch_, &bytes, &size));
  }
}

// A body the IO worker refuses to prove and parse (its pool is being removed) ends the load with
// 963, as a request the request pool refuses does, instead of leaving it running for ever.
TEST_F(AsyncHTTPTest, CheckRefusedByTheIOWorkerEndsTheLoad) {
  IOWorker_Remove();
  bool started = AsyncHTTP_Load(fetch_, nginx_->Url("/doc.json").c_str(), false);
  bool done = started && WaitDone();
  // The workers are restored before the ASSERT, so a failure here does not leave later tests
  // without IO workers.
  IOWorker_Init();
  ASSERT_TRUE(done);
  int32_t code = -1, extended = -1;
  AsyncHTTP_GetLastError(fetch_, &code, &extended);
  EXPECT_EQ(code, kWebGetErrorValidation);
  EXPECT_FALSE(AsyncHTTP_IsOk(fetch_));
  // With the pool back the same object loads the document.
  AsyncHTTP_Reset(fetch_);
  Load("/doc.json", false, &code, &extended);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Value("name"), "plain");
}

// A reset drops the object's queued completion: it ends idle, not complete, and its error
// callback never hears of the dropped outcome.
TEST_F(AsyncHTTPTest, ResetDropsTheQueuedCompletion) {
  EventQueue own = nullptr;
  ASSERT_TRUE(EventQueue_Create(&own));
  // Completions go to this queue, which only the test flushes. Until it is flushed, the outcome
  // stays queued.
  AsyncHTTP_SetEventQueueHandle(fetch_, own);
  alignas(8) std::atomic<bool> built{false};
  AsyncHTTP_SetWorkerBuildCallback(fetch_, &built, [](void*, void* user, int32_t*, int32_t*) {
    static_cast<std::atomic<bool>*>(user)->store(true);
  });
  alignas(8) int calls = 0;
  AsyncHTTP_SetErrorCallback(fetch_, &calls,
                             [](void*, void* user, int32_t, int32_t, int32_t, int32_t, double*) {
                               ++*static_cast<int*>(user);
                               return kAsyncHTTPDecisionGiveUp;
                             });
  ASSERT_TRUE(AsyncHTTP_Load(fetch_, nginx_->Url("/doc.json").c_str(), false));
  // Only the main queue runs: the completion waits on the object's own queue.
  ASSERT_TRUE(FlushUntil([&built] { return built.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(AsyncHTTP_IsAlive(fetch_));
  AsyncHTTP_Reset(fetch_);
  // Flushing the queue after the reset delivers nothing for the dropped outcome, so the error
  // callback count stays at 0.
  EventQueue_Flush(own);
  EXPECT_FALSE(AsyncHTTP_IsAlive(fetch_));
  EXPECT_FALSE(AsyncHTTP_IsLoadComplete(fetch_));
  EXPECT_EQ(calls, 0);
  // The object loads again and completes as usual.
  int32_t code = -1, extended = -1;
  ASSERT_TRUE(AsyncHTTP_Load(fetch_, nginx_->Url("/doc.json").c_str(), false));
  // This time the object's own queue is flushed too, so the new completion is delivered.
  ASSERT_TRUE(FlushUntil([this] { return AsyncHTTP_IsLoadComplete(fetch_); }, own));
  AsyncHTTP_GetLastError(fetch_, &code, &extended);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Value("name"), "plain");
  // The object is released before the queue it posts to. A new fetch_ is then created for the
  // fixture's TearDown.
  AsyncHTTP_Release(&fetch_);
  EventQueue_Release(&own);
  AsyncHTTP_Create(&fetch_);
}

// Saving runs through the file writer: its bytes reach the object's meter, and a path that
// cannot be written fails with the file system's error.
TEST_F(AsyncHTTPTest, SaveCountsBytesAndReportsFileErrors) {
  int32_t code = -1, extended = -1;
  // With the original kept, the save writes exactly the served bytes, so the meter's written count
  // must equal the file size.
  AsyncHTTP_SetKeepOriginal(fetch_, true);
  Load("/doc.json", false, &code, &extended);
  ASSERT_EQ(code, 0);
  const int64_t size = static_cast<int64_t>(webtest::ReadFileBytes(root_->File("doc.json")).size());
  ASSERT_TRUE(AsyncHTTP_Save(fetch_, root_->File("metered.json").c_str()));
  // A second save while the first is still running is refused.
  EXPECT_FALSE(AsyncHTTP_Save(fetch_, root_->File("again.json").c_str()));
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(AsyncHTTP_IsSaveComplete(fetch_));
  ASSERT_NE(AsyncHTTP_GetMeterRWHandle(fetch_), nullptr);
  int64_t read = -1, written = -1;
  ASSERT_TRUE(AsyncHTTP_GetOverallUsage(fetch_, &read, &written));
  EXPECT_EQ(written, size);
  // A save only writes, so the read count stays 0.
  EXPECT_EQ(read, 0);

  AsyncHTTP_Reset(fetch_);
  Load("/doc.json", false, &code, &extended);
  ASSERT_EQ(code, 0);
  // A folder cannot be opened as a file.
  ASSERT_TRUE(AsyncHTTP_Save(fetch_, root_->path().c_str()));
  ASSERT_TRUE(WaitIdle());
  AsyncHTTP_GetLastError(fetch_, &code, &extended);
  // Opening a directory as a file fails with kWebGetErrorOS, and the OS error number goes into
  // extended.
  EXPECT_EQ(code, kWebGetErrorOS);
  EXPECT_NE(extended, 0);
  EXPECT_FALSE(AsyncHTTP_IsSaveComplete(fetch_));

  // An empty path saves nothing and succeeds at once.
  AsyncHTTP_Reset(fetch_);
  ASSERT_TRUE(AsyncHTTP_Save(fetch_, ""));
  EXPECT_FALSE(AsyncHTTP_IsAlive(fetch_));
  EXPECT_TRUE(AsyncHTTP_IsSaveComplete(fetch_));
}

// The size limit bounds the body received and the bytes a save may write.
TEST_F(AsyncHTTPTest, SizeLimitBoundsLoadAndSave) {
  // doc.json is 31 bytes, so a limit of 30 rejects the body, while a limit of 31 lets it load: the
  // bound includes the limit.
  const int32_t size = static_cast<int32_t>(webtest::ReadFileBytes(root_->File("doc.json")).size());
  int32_t code = -1, extended = -1;
  AsyncHTTP_SetLimitSize(fetch_, size - 1);
  Load("/doc.json", false, &code, &extended);
  EXPECT_EQ(code, kWebGetErrorSizeLimit);
  EXPECT_EQ(Value("name"), "<missing>");

  AsyncHTTP_Reset(fetch_);
  AsyncHTTP_SetLimitSize(fetch_, size);
  AsyncHTTP_SetKeepOriginal(fetch_, true);
  Load("/doc.json", false, &code, &extended);
  ASSERT_EQ(code, 0);
  // Lowering the limit after the load makes the save of the 31 kept bytes exceed it. No file may
  // be created.
  AsyncHTTP_SetLimitSize(fetch_, size - 1);
  ASSERT_TRUE(AsyncHTTP_Save(fetch_, root_->File("limited.json").c_str()));
  ASSERT_TRUE(WaitIdle());
  AsyncHTTP_GetLastError(fetch_, &code, &extended);
  EXPECT_EQ(code, kWebGetErrorSizeLimit);
  EXPECT_FALSE(std::filesystem::exists(root_->File("limited.json")));
}

// The cache store given to the object answers a repeated fetch without the server.
TEST_F(AsyncHTTPTest, CacheStoreAnswersARepeatedFetch) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  WebCache_Init();
  void* store = WebCache_AddStore("documents");
  // A minimum age of 300 keeps the first answer fresh for the second round.
  WebCacheStore_SetMinAge(store, 300);
  AsyncHTTP_SetCacheStoreHandle(fetch_, store);
  // The counted endpoint reports how often it was hit. A count of "1" in both rounds means the
  // second round never reached the server.
  const std::string url = server.Url("/counted?key=fetched&json=1");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    AsyncHTTP_Reset(fetch_);
    ASSERT_TRUE(AsyncHTTP_Load(fetch_, url.c_str(), false));
    ASSERT_TRUE(WaitDone());
    int32_t code = -1, extended = -1;
    AsyncHTTP_GetLastError(fetch_, &code, &extended);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Value("count"), "1");
  }
  // The object is released before its cache store and the cache itself. A new fetch_ is then
  // created for TearDown.
  AsyncHTTP_Release(&fetch_);
  WebCacheStore_Release(&store);
  WebCache_Remove();
  AsyncHTTP_Create(&fetch_);
}

// The owner may let go while the transfer runs: the transfer keeps the object until it ends.
TEST_F(AsyncHTTPTest, ReleaseDuringTransfer) {
  webtest::PythonServer server;
  ASSERT_TRUE(server.ok());
  alignas(8) std::atomic<bool> built{false};
  AsyncHTTP_SetWorkerBuildCallback(fetch_, &built, [](void*, void* user, int32_t*, int32_t*) {
    static_cast<std::atomic<bool>*>(user)->store(true);
  });
  // The server holds its answer back for 200 ms, so the transfer is still running when the owner
  // releases the object.
  ASSERT_TRUE(AsyncHTTP_Load(fetch_, server.Url("/typed?type=application/json&delay=200&body=%7B%7D").c_str(), false));
  // One flush lets the request pool take the load before the release.
  EventQueue_Flush(nullptr);
  AsyncHTTP_Release(&fetch_);
  EXPECT_TRUE(FlushUntil([&built] { return built.load(); }));
  // About 100 ms more of flushing lets the transfer go on after the owner's release.
  for (int round = 0; round < 20; round++) {
    EventQueue_Flush(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Restores fetch_ for the fixture's TearDown.
  AsyncHTTP_Create(&fetch_);
}

TEST(AsyncHTTPHandler, OneNullAloneFails) {
  auto add = [](void*) { return true; };
  // Setting one handler without the other is refused, while clearing both together is accepted.
  EXPECT_FALSE(AsyncHTTP_SetWebRequestHandler(add, nullptr));
  EXPECT_TRUE(AsyncHTTP_SetWebRequestHandler(nullptr, nullptr));
}

TEST(AsyncHTTPDeathTest, ForeignHandleAborts) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // A handle of another class, or a null one, aborts with the messages given rather than being
  // used.
  EXPECT_DEATH(AsyncHTTP_IsAlive(dictionary), "Class mismatch pointer");
  EXPECT_DEATH(AsyncHTTP_IsAlive(nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

}  // namespace
