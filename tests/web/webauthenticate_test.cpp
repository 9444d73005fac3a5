// Server and proxy authentication state: reading challenges, the credential request handed to the
// broker slot (and what happens while the slot is empty), host changes and resets.
#include "web/webauthenticate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "crypto/credentialbroker.h"
#include "tests/core/test-support.h"
#include "web/webget.h"

namespace {

// Tests core::WebAuthenticate by installing a recording challenge slot whose Request and
// ResponseInvalidate callbacks copy each handed-over dictionary into RaisedRequest entries in two
// global vectors. The fixture clears both vectors and installs the slot before each test, and
// empties the slot afterwards. Most tests feed raw 401 or 407 header blocks to Authenticate, then
// check the recorded fields and scheme flags, or check what SetHost, Clear and Reset keep. The
// last test puts the real broker in the slot and follows one request through the notification
// queue until the object's destructor removes it.
struct RaisedRequest {
  void* object = nullptr;
  std::string filter;
  int32_t type = -1;
  std::string host;
  std::string realm;
  std::string username;
};

// Global because the slot callbacks get no context pointer; RecordRequest appends to g_raised and
// RecordInvalidate to g_invalidated.
std::vector<RaisedRequest> g_raised;
std::vector<RaisedRequest> g_invalidated;

// The buffer starts empty, so the result is empty whenever the call writes nothing into it.
std::string Text(void* dictionary, const char* key) {
  char buffer[600] = "";
  Dictionary_GetStringByKey(dictionary, key, buffer, sizeof buffer);
  return buffer;
}

// Gathers every field the tests compare; type keeps its -1 default unless the dictionary call
// writes it, so a written 0 can be told apart.
RaisedRequest Record(void* object, void* dictionary) {
  RaisedRequest raised;
  raised.object = object;
  raised.filter = Text(dictionary, "filter");
  Dictionary_GetInt32ByKey(dictionary, "type", &raised.type);
  raised.host = Text(dictionary, "host");
  raised.realm = Text(dictionary, "realm");
  raised.username = Text(dictionary, "username");
  return raised;
}

// Keeps the object pointer as well, so a test can check that the request names the WebAuthenticate
// instance that raised it.
bool RecordRequest(void* object, void* dictionary) {
  g_raised.push_back(Record(object, dictionary));
  return true;
}

// The invalidate callback receives only the dictionary, so object is recorded as null.
bool RecordInvalidate(void* dictionary) {
  g_invalidated.push_back(Record(nullptr, dictionary));
  return true;
}

class WebAuthenticateTest : public ::testing::Test {
 protected:
  // TestCore_Init runs first; the vectors are cleared before the slot goes in, so nothing from a
  // previous test is counted.
  void SetUp() override {
    TestCore_Init();
    g_raised.clear();
    g_invalidated.clear();
    // Static so that the address handed to WebAuthenticate_SetChallengeSlot stays valid after
    // SetUp returns; RequestCancel is left null.
    static constexpr WebChallengeSlot kRecordingSlot = {.Request = RecordRequest,
                                                        .ResponseInvalidate = RecordInvalidate,
                                                        .RequestCancel = nullptr};
    WebAuthenticate_SetChallengeSlot(&kRecordingSlot);
  }
  // Empties the slot so that no later test calls into the recorder by accident.
  void TearDown() override { WebAuthenticate_SetChallengeSlot(nullptr); }
};

// One challenge and its expected outcome; filter is null when no request may be raised, and scheme
// is a single flag bit tested against GetFlags.
struct ChallengeCase {
  const char* label;
  bool proxy;
  const char* headers;
  int32_t result;
  const char* filter;  // null: no request raised
  int32_t type;
  const char* realm;
  uint32_t scheme;
};

// The cases cover quoted and bare realms, header names and schemes in any letter case, proxy
// schemes without a realm, an unsupported scheme, a missing header, and a proxy answer that
// carries only a server header; the last three expect a nonzero result and no request.
constexpr ChallengeCase kChallengeCases[] = {
    {"basic with realm", false, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Files\"\r\n\r\n", 0,
     "webgetserver", 0, "Files", core::WebAuthenticate::kSchemeBasic},
    {"digest with realm", false,
     "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Vault\", qop=\"auth\", nonce=\"1\"\r\n\r\n", 0,
     "webgetserver", 0, "Vault", core::WebAuthenticate::kSchemeDigest},
    {"scheme without case", false, "HTTP/1.1 401 X\r\nwww-authenticate: bAsIc realm=x\r\n\r\n", 0, "webgetserver", 0,
     "x", core::WebAuthenticate::kSchemeBasic},
    {"proxy NTLM", true, "HTTP/1.1 407 Proxy\r\nProxy-Authenticate: NTLM\r\n\r\n", 0, "webgetproxy", 1, "",
     core::WebAuthenticate::kSchemeNTLM},
    {"proxy Negotiate", true, "HTTP/1.1 407 Proxy\r\nProxy-Authenticate: Negotiate\r\n\r\n", 0, "webgetproxy", 1, "",
     core::WebAuthenticate::kSchemeNegotiate},
    {"bearer is not supported", false, "HTTP/1.1 401 X\r\nWWW-Authenticate: Bearer realm=\"api\"\r\n\r\n", 982, nullptr,
     0, "", 0},
    {"no header", false, "HTTP/1.1 401 X\r\nContent-Length: 0\r\n\r\n", 981, nullptr, 0, "", 0},
    {"server header does not answer the proxy", true, "HTTP/1.1 407 X\r\nWWW-Authenticate: Basic realm=a\r\n\r\n", 981,
     nullptr, 0, "", 0},
};

TEST_F(WebAuthenticateTest, ChallengesRaiseRequests) {
  for (const ChallengeCase& c : kChallengeCases) {
    SCOPED_TRACE(c.label);
    // SetUp runs once per test, not once per case, so each case clears the recorder itself.
    g_raised.clear();
    core::WebAuthenticate authenticate(c.proxy);
    authenticate.SetHost("files.example.com");
    // The length is the text without its terminator.
    EXPECT_EQ(authenticate.Authenticate(c.headers, static_cast<int32_t>(strlen(c.headers))), c.result);
    if (c.filter == nullptr) {
      EXPECT_TRUE(g_raised.empty());
      continue;
    }
    ASSERT_EQ(g_raised.size(), 1u);
    EXPECT_EQ(g_raised[0].object, &authenticate);
    EXPECT_EQ(g_raised[0].filter, c.filter);
    // Type is 0 for a server challenge and 1 for a proxy challenge in this table, matching the
    // webgetserver and webgetproxy filters.
    EXPECT_EQ(g_raised[0].type, c.type);
    EXPECT_EQ(g_raised[0].host, "files.example.com");
    EXPECT_EQ(g_raised[0].realm, c.realm);
    // Tested as a bit, so other flag bits may be set alongside the scheme.
    EXPECT_NE(authenticate.GetFlags() & c.scheme, 0u);
  }
}

// With the slot emptied, Authenticate returns kWebGetErrorAuthRequestCancel instead of raising a
// request, and nothing is there to invalidate.
TEST_F(WebAuthenticateTest, EmptyBrokerSlotGivesNoCredentials) {
  WebAuthenticate_SetChallengeSlot(nullptr);
  core::WebAuthenticate authenticate(false);
  const char headers[] = "HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"Files\"\r\n\r\n";
  // sizeof headers - 1 leaves out the array's terminating NUL.
  EXPECT_EQ(authenticate.Authenticate(headers, sizeof headers - 1), kWebGetErrorAuthRequestCancel);
  EXPECT_FALSE(authenticate.HasCredentials());
  EXPECT_FALSE(authenticate.InvalidateCredentials());
}

// The host comparison ignores letter case: a change only in case keeps realm and password, while a
// different host clears both but keeps the user name and takes the new host.
TEST_F(WebAuthenticateTest, SameHostInOtherCaseKeepsRealmAndPassword) {
  core::WebAuthenticate authenticate(false);
  authenticate.SetHost("Files.Example.com");
  const char headers[] = "HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"Files\"\r\n\r\n";
  authenticate.Authenticate(headers, sizeof headers - 1);
  authenticate.SetCredentials("alice", "s3cret");
  authenticate.SetHost("files.example.COM");
  EXPECT_STREQ(authenticate.GetRealm(), "Files");
  EXPECT_STREQ(authenticate.GetPassword(), "s3cret");
  authenticate.SetHost("other.example.com");
  EXPECT_STREQ(authenticate.GetRealm(), "");
  EXPECT_STREQ(authenticate.GetPassword(), "");
  EXPECT_STREQ(authenticate.GetUsername(), "alice");
  EXPECT_STREQ(authenticate.GetHost(), "other.example.com");
}

// Clear drops only the password here; Reset also zeroes the request type and the host, yet the
// user name and the proxy flag survive both.
TEST_F(WebAuthenticateTest, ClearAndResetKeepTheUserName) {
  core::WebAuthenticate authenticate(true);
  authenticate.SetHost("proxy.local");
  authenticate.SetRequestType(kWebGetRequestPost);
  authenticate.SetCredentials("bob", "pw");
  authenticate.Clear();
  EXPECT_STREQ(authenticate.GetPassword(), "");
  EXPECT_STREQ(authenticate.GetUsername(), "bob");
  EXPECT_STREQ(authenticate.GetHost(), "proxy.local");
  authenticate.Reset();
  EXPECT_EQ(authenticate.GetRequestType(), 0);
  EXPECT_STREQ(authenticate.GetHost(), "");
  EXPECT_STREQ(authenticate.GetUsername(), "bob");
  EXPECT_TRUE(authenticate.GetIsProxy());
}

// A 600-character name and password each come back 511 characters long.
TEST_F(WebAuthenticateTest, CredentialsAreCutTo511Characters) {
  core::WebAuthenticate authenticate(false);
  std::string longText(600, 'u');
  authenticate.SetCredentials(longText.c_str(), longText.c_str());
  EXPECT_EQ(strlen(authenticate.GetUsername()), 511u);
  EXPECT_EQ(strlen(authenticate.GetPassword()), 511u);
}

// The instance id is 32 characters and resolves to the object only while it exists; after the
// destructor the same id gives null.
TEST_F(WebAuthenticateTest, RegisteredUnderItsInstanceIdWhileItLives) {
  std::string id;
  {
    core::WebAuthenticate authenticate(false);
    id = authenticate.GetInstanceId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), &authenticate);
  }
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

// A Digest challenge followed by wrong credentials: the invalidation names the filter, host and
// realm but carries an empty user name, although SetCredentials supplied one.
TEST_F(WebAuthenticateTest, InvalidateNamesHostAndRealmWithoutCredentials) {
  core::WebAuthenticate authenticate(false);
  authenticate.SetHost("files.example.com");
  const char headers[] = "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"Vault\"\r\n\r\n";
  authenticate.Authenticate(headers, sizeof headers - 1);
  authenticate.SetCredentials("alice", "wrong");
  EXPECT_TRUE(authenticate.InvalidateCredentials());
  ASSERT_EQ(g_invalidated.size(), 1u);
  EXPECT_EQ(g_invalidated[0].filter, "webgetserver");
  EXPECT_EQ(g_invalidated[0].host, "files.example.com");
  EXPECT_EQ(g_invalidated[0].realm, "Vault");
  EXPECT_EQ(g_invalidated[0].username, "");
}

// The trust floor's broker in the slot: a challenge becomes a queued request for the object's
// instance id, and an object that goes away takes its waiting request with it.
TEST(WebAuthenticateBroker, RequestsReachTheBrokerAndLeaveWithTheObject) {
  // Order matters: core, then the notification center, then the challenge broker, and only then is
  // the slot pointed at the broker.
  TestCore_Init();
  ASSERT_TRUE(NotificationCenter_Init());
  ASSERT_TRUE(Challenge_Init(false));
  WebAuthenticate_UseChallengeBroker();
  std::vector<std::string> prompted;
  // Captureless, so it converts to the plain observer function type; the user pointer carries the
  // vector, and the sender is recorded.
  auto recordPrompt = [](void* user, const char*, const char*, const char* sender, void*) {
    static_cast<std::vector<std::string>*>(user)->push_back(sender);
    return true;
  };
  NotificationCenter_AddObserver("Challenge", "PromptRequest", &prompted, recordPrompt);
  std::string instanceId;
  {
    core::WebAuthenticate authenticate(false);
    authenticate.SetHost("files.example.com");
    instanceId = authenticate.GetInstanceId();
    const char headers[] = "HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"Files\"\r\n\r\n";
    EXPECT_EQ(authenticate.Authenticate(headers, sizeof headers - 1), 0);
    // Drains the queue until Process reports nothing more to handle.
    while (NotificationCenter_Process()) {
    }
    NotificationCenter_Process();
    // One request waits in the broker, and exactly one prompt was posted, with the object's
    // instance id as its sender.
    EXPECT_EQ(Challenge_GetWaitingCount(), 1);
    ASSERT_EQ(prompted.size(), 1u);
    EXPECT_EQ(prompted[0], instanceId);
    // A key built from the same fields as the waiting request.
    void* key = nullptr;
    Dictionary_Create(&key);
    Dictionary_SetStringByKey(key, "filter", "webgetserver");
    Dictionary_SetStringByKey(key, "host", "files.example.com");
    Dictionary_SetStringByKey(key, "realm", "Files");
    Dictionary_SetInt32ByKey(key, "type", 0);
    // Nothing was stored for this key, so the broker has nothing to invalidate, and neither has
    // the object.
    EXPECT_FALSE(Challenge_ResponseInvalidate(key)) << "nothing stored to invalidate";
    EXPECT_FALSE(authenticate.InvalidateCredentials());
    Dictionary_Release(&key);
  }
  // The object has been destroyed at the closing brace, and its waiting request went with it.
  EXPECT_EQ(Challenge_GetWaitingCount(), 0);
  // Teardown runs in the reverse order of setup, emptying the slot before the broker is removed.
  NotificationCenter_RemoveObserver("Challenge", "PromptRequest", &prompted, recordPrompt);
  WebAuthenticate_SetChallengeSlot(nullptr);
  Challenge_Remove();
  NotificationCenter_Remove();
}

}  // namespace
