// Tests of the credential challenge broker with a scripted prompt: one prompt answering every
// request it fits, stored answers reused (or not, when they just failed or were invalidated),
// attempt counts, cancelled prompts, requesters that withdraw, the filters, the lookups, the
// aborts, and a log at the highest verbose level that holds no user name and no password.
#include "crypto/credentialbroker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "tests/core/test-support.h"

namespace {

struct Seen {
  std::string sender;
  std::string host;
  std::string realm;
  std::string username;
  std::string password;
  int32_t attempt = -1;
  bool cancel = false;
};

// Returns the string stored under key, or an empty string when info is null, the key is absent or
// the stored pointer is null, so the record fields can be compared with "" instead of checked for
// null.
std::string TextOf(void* info, const char* key) {
  const char* text = nullptr;
  return info != nullptr && Dictionary_GetStringPtrByKey(info, key, &text) && text != nullptr ? text : "";
}

// Copies one notification into plain strings at once, because the info dictionary belongs to the
// sender and the recorded vectors outlive the notification; attempt starts at -1 and cancel at
// false, so a check of attempt 0 is not met by the default.
Seen SeenOf(const char* sender, void* info) {
  Seen seen;
  seen.sender = sender;
  seen.host = TextOf(info, "host");
  seen.realm = TextOf(info, "realm");
  seen.username = TextOf(info, "username");
  seen.password = TextOf(info, "password");
  if (info != nullptr) {
    Dictionary_GetInt32ByKey(info, "attempt", &seen.attempt);
    Dictionary_GetBooleanByKey(info, "cancel", &seen.cancel);
  }
  return seen;
}

// Identifies one credential request; the filters test shows which parts of it decide whether one
// answer serves two requests.
struct Key {
  const char* filter;
  const char* host;
  const char* realm;
  int32_t type;
};

constexpr Key kServer = {"webgetserver", "files.example.test", "Files", 0};
constexpr Key kOtherRealm = {"webgetserver", "files.example.test", "Other", 0};
constexpr Key kProxy = {"webgetproxy", "proxy.example.test", "", 1};

// Builds a request or answer dictionary from a key, adding username and password only when given;
// the caller owns the result and releases it with Dictionary_Release.
void* Make(const Key& key, const char* username = nullptr, const char* password = nullptr) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  Dictionary_SetStringByKey(dictionary, "filter", key.filter);
  Dictionary_SetStringByKey(dictionary, "host", key.host);
  Dictionary_SetStringByKey(dictionary, "realm", key.realm);
  Dictionary_SetInt32ByKey(dictionary, "type", key.type);
  if (username != nullptr) Dictionary_SetStringByKey(dictionary, "username", username);
  if (password != nullptr) Dictionary_SetStringByKey(dictionary, "password", password);
  return dictionary;
}

// Drains the notification queue: it processes until a pass reports false or ten passes have run,
// which bounds the loop if observers keep refiring, then makes one more call after the cap.
void Pump() {
  for (int pass = 0; pass < 10 && NotificationCenter_Process(); pass++) {
  }
  NotificationCenter_Process();
}

// The broker on a running notification center, with a user interface whose answers the test
// scripts: every prompt is recorded and answered only when the test says so.
class CredentialBrokerTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh core, notification center and broker; the observers are
  // registered with this as the user pointer, so the static callbacks can reach the fixture's
  // vectors.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(NotificationCenter_Init());
    ASSERT_TRUE(Challenge_Init(false));
    NotificationCenter_AddObserver(kChallengeNotificationType, "PromptRequest", this, RecordPrompt);
    NotificationCenter_AddObserver(kChallengeNotificationType, "Response", this, RecordResponse);
  }
  // The observers are removed before the broker and the center are torn down, the reverse of
  // SetUp, so the filters test can call TearDown and SetUp again within one test.
  void TearDown() override {
    NotificationCenter_RemoveObserver(kChallengeNotificationType, "PromptRequest", this, RecordPrompt);
    NotificationCenter_RemoveObserver(kChallengeNotificationType, "Response", this, RecordResponse);
    Challenge_Remove();
    NotificationCenter_Remove();
  }

  static bool RecordPrompt(void* user, const char*, const char*, const char* sender, void* info) {
    static_cast<CredentialBrokerTest*>(user)->prompts_.push_back(SeenOf(sender, info));
    return true;
  }
  static bool RecordResponse(void* user, const char*, const char*, const char* sender, void* info) {
    static_cast<CredentialBrokerTest*>(user)->responses_.push_back(SeenOf(sender, info));
    return true;
  }

  // Sends one request from sender, optionally carrying the credentials it has already tried, and
  // releases the dictionary at once; Pump makes any prompt or response arrive before the test
  // checks the vectors.
  void Request(const char* sender, const Key& key, const char* username = nullptr, const char* password = nullptr) {
    void* request = Make(key, username, password);
    ASSERT_TRUE(Challenge_Request(request, sender));
    Dictionary_Release(&request);
    Pump();
  }

  // Plays the user interface: fires a "PromptResponse" from "ui" with isRemote false and cancel
  // set only when asked, then pumps so the answers reach every waiting requester.
  void Answer(const Key& key, const char* username, const char* password, bool cancel = false) {
    void* answer = Make(key, username, password);
    if (cancel) Dictionary_SetBooleanByKey(answer, "cancel", true);
    Dictionary_SetBooleanByKey(answer, "isRemote", false);
    NotificationCenter_Fire(kChallengeNotificationType, "PromptResponse", "ui", answer);
    Dictionary_Release(&answer);
    Pump();
  }

  std::vector<Seen> prompts_;
  std::vector<Seen> responses_;
};

// The second request for the same key waits behind the first prompt instead of opening another;
// the single answer goes to both requesters in the order they asked, and one stored answer
// remains.
TEST_F(CredentialBrokerTest, OnePromptAnswersTwoRequestsForTheSameRealm) {
  Request("a", kServer);
  Request("b", kServer);
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].sender, "a");
  EXPECT_EQ(prompts_[0].attempt, 0);
  EXPECT_TRUE(responses_.empty());
  EXPECT_EQ(Challenge_GetWaitingCount(), 2);

  Answer(kServer, "alice", "first");
  ASSERT_EQ(responses_.size(), 2u);
  EXPECT_EQ(responses_[0].sender, "a");
  EXPECT_EQ(responses_[1].sender, "b");
  for (const Seen& response : responses_) {
    EXPECT_EQ(response.username, "alice");
    EXPECT_EQ(response.password, "first");
    EXPECT_FALSE(response.cancel);
  }
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(Challenge_GetWaitingCount(), 0);
  EXPECT_EQ(Challenge_GetStoredCount(), 1);
}

// Stored alice/first is handed out without a prompt when a request tried nothing, or tried
// credentials that differ from the stored ones in either the password (d) or the user name (e).
TEST_F(CredentialBrokerTest, StoredAnswerAnswersALaterRequestWithoutPrompt) {
  Request("a", kServer);
  Answer(kServer, "alice", "first");
  responses_.clear();
  Request("c", kServer);  // no credentials tried yet
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0].sender, "c");
  EXPECT_EQ(responses_[0].password, "first");
  EXPECT_EQ(prompts_.size(), 1u);
  // Other credentials than the stored ones failed: the stored ones are worth a try.
  Request("d", kServer, "alice", "older");
  EXPECT_EQ(responses_.size(), 2u);
  Request("e", kServer, "bob", "first");
  EXPECT_EQ(responses_.size(), 3u);
  EXPECT_EQ(prompts_.size(), 1u);
}

// A request carrying exactly the stored credentials means they failed, so the user is prompted
// again; attempt counts up (1, then 2) while the newer answer replaces the old one, keeping the
// stored count at 1.
TEST_F(CredentialBrokerTest, CredentialsThatJustFailedArePromptedWithTheAttemptCount) {
  Request("a", kServer);
  Answer(kServer, "alice", "wrong");
  responses_.clear();
  Request("a", kServer, "alice", "wrong");
  EXPECT_TRUE(responses_.empty());
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[1].attempt, 1);
  Answer(kServer, "alice", "still wrong");
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0].password, "still wrong");
  Request("a", kServer, "alice", "still wrong");
  ASSERT_EQ(prompts_.size(), 3u);
  EXPECT_EQ(prompts_[2].attempt, 2);
  EXPECT_EQ(Challenge_GetStoredCount(), 1);
}

// Invalidating returns false when nothing is stored; after a true invalidation even a request with
// other credentials is prompted instead of answered from the store.
TEST_F(CredentialBrokerTest, InvalidatedAnswerIsNotUsedUntilTheUserAnswersAgain) {
  void* key = Make(kServer);
  EXPECT_FALSE(Challenge_ResponseInvalidate(key)) << "nothing stored yet";
  Request("a", kServer);
  Answer(kServer, "alice", "first");
  responses_.clear();
  EXPECT_TRUE(Challenge_ResponseInvalidate(key));
  Request("b", kServer, "someone", "else");
  EXPECT_TRUE(responses_.empty());
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[1].sender, "b");
  Answer(kServer, "alice", "second");
  ASSERT_EQ(responses_.size(), 1u);
  // The new answer replaced the invalid mark: it answers the next request by itself.
  Request("c", kServer);
  ASSERT_EQ(responses_.size(), 2u);
  EXPECT_EQ(responses_[1].password, "second");
  Dictionary_Release(&key);
}

// Request b carries the stored, invalidated credentials and c carries none; one cancelled prompt
// answers both with cancel, and afterwards neither the store nor a lookup holds anything for the
// realm.
TEST_F(CredentialBrokerTest, CancelledPromptDeliversCancelAndLeavesNoStoredAnswer) {
  // An earlier answer for the same realm goes too: the user refused to give credentials.
  Request("a", kServer);
  Answer(kServer, "alice", "first");
  ASSERT_EQ(Challenge_GetStoredCount(), 1);
  void* key = Make(kServer);
  Challenge_ResponseInvalidate(key);
  responses_.clear();
  Request("b", kServer, "alice", "first");
  Request("c", kServer);
  Answer(kServer, "", "", true);
  ASSERT_EQ(responses_.size(), 2u);
  EXPECT_TRUE(responses_[0].cancel);
  EXPECT_TRUE(responses_[1].cancel);
  EXPECT_EQ(Challenge_GetStoredCount(), 0);
  EXPECT_EQ(Challenge_GetWaitingCount(), 0);
  void* out = nullptr;
  Dictionary_Create(&out);
  EXPECT_FALSE(Challenge_ResponseFind(key, out));
  Dictionary_Release(&out);
  Dictionary_Release(&key);
}

// Withdrawing succeeds once and returns false the second time; the reply to the withdrawn prompt
// then reaches no one and is not stored.
TEST_F(CredentialBrokerTest, WithdrawnRequestLeavesNoStoredAnswerFromALateReply) {
  Request("a", kServer);
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_TRUE(Challenge_RequestCancel("a"));  // its transfer timed out
  EXPECT_FALSE(Challenge_RequestCancel("a"));
  EXPECT_EQ(Challenge_GetWaitingCount(), 0);
  Answer(kServer, "alice", "late");
  EXPECT_TRUE(responses_.empty());
  EXPECT_EQ(Challenge_GetStoredCount(), 0);
  // Nothing was kept, so the next request is prompted rather than answered with the late reply.
  Request("b", kServer);
  EXPECT_TRUE(responses_.empty());
  EXPECT_EQ(prompts_.size(), 2u);
}

// Prompts are shown one at a time: the proxy request waits unprompted until the late reply closes
// the server prompt, and only the proxy answer ends up stored.
TEST_F(CredentialBrokerTest, LateReplyForAWithdrawnRequestStillLetsTheNextOneBePrompted) {
  Request("a", kServer);
  Request("b", kProxy);
  ASSERT_EQ(prompts_.size(), 1u);
  Challenge_RequestCancel("a");
  Answer(kServer, "alice", "late");
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[1].sender, "b");
  EXPECT_EQ(prompts_[1].host, "proxy.example.test");
  Answer(kProxy, "proxyuser", "proxypass");
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0].sender, "b");
  EXPECT_EQ(Challenge_GetStoredCount(), 1);
}

// Withdrawing a requests does not drop the answer while b still waits for the same realm: b
// receives it and it is stored.
TEST_F(CredentialBrokerTest, ReplyStillStoredWhenAnotherRequestOfTheSameRealmWaits) {
  Request("a", kServer);
  Request("b", kServer);
  Challenge_RequestCancel("a");
  Answer(kServer, "alice", "first");
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0].sender, "b");
  EXPECT_EQ(Challenge_GetStoredCount(), 1);
}

// One case pairs two requests; shared says whether the answer to the first also answers the
// second, with no second prompt.
struct MatchCase {
  const char* label;
  Key first;
  Key second;
  bool shared;  // one answer serves both
};

// Each case rebuilds the broker so that stored answers from an earlier case cannot answer a later
// one; when the keys do not share, the second request stays waiting and receives its own prompt,
// giving two prompts and one waiting request.
TEST_F(CredentialBrokerTest, FiltersDecideWhichAnswersFit) {
  const std::vector<MatchCase> cases = {
      {"same server realm", kServer, kServer, true},
      {"other realm", kServer, kOtherRealm, false},
      {"server and proxy type", kServer, {"webgetserver", "files.example.test", "Files", 1}, false},
      {"filter texts differ in case", kServer, {"WebGetServer", "files.example.test", "Files", 0}, false},
      {"storage ignores realm and type",
       {"storagedecrypt", "store.test", "a", 0},
       {"storagedecrypt", "store.test", "b", 7},
       true},
      {"storage hosts differ", {"storagedecrypt", "store.test", "", 0}, {"storagedecrypt", "other.test", "", 0}, false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Called inside the loop to reset the broker; gtest still calls TearDown once more after the
    // test body ends.
    TearDown();
    SetUp();
    prompts_.clear();
    responses_.clear();
    Request("first", c.first);
    Request("second", c.second);
    Answer(c.first, "user", "pass");
    EXPECT_EQ(responses_.size(), c.shared ? 2u : 1u);
    EXPECT_EQ(prompts_.size(), c.shared ? 1u : 2u);
    EXPECT_EQ(Challenge_GetWaitingCount(), c.shared ? 0 : 1);
  }
}

// Find writes the stored fields over those already in out, replacing the password, but the
// answer's isRemote entry does not come back; Last looks up by exact filter text, and a key of
// another filter finds nothing.
TEST_F(CredentialBrokerTest, LookupsMergeTheStoredAnswer) {
  Request("a", kProxy);
  Answer(kProxy, "proxyuser", "proxypass");
  void* out = nullptr;
  Dictionary_Create(&out);
  Dictionary_SetStringByKey(out, "password", "overwritten");
  void* key = Make(kProxy);
  EXPECT_TRUE(Challenge_ResponseFind(key, out));
  EXPECT_EQ(TextOf(out, "password"), "proxypass");
  EXPECT_FALSE(Dictionary_ContainsKey(out, "isRemote"));
  // Cleared, so the username checked next can only have come from Challenge_ResponseLast.
  Dictionary_Reset(out);
  EXPECT_TRUE(Challenge_ResponseLast("webgetproxy", out));
  EXPECT_EQ(TextOf(out, "username"), "proxyuser");
  EXPECT_FALSE(Challenge_ResponseLast("WebGetProxy", out)) << "exact text";
  EXPECT_FALSE(Challenge_ResponseLast("webgetserver", out));
  void* other = Make(kServer);
  EXPECT_FALSE(Challenge_ResponseFind(other, out));
  Dictionary_Release(&other);
  Dictionary_Release(&key);
  Dictionary_Release(&out);
}

// Each abort runs in a death-test child; Pump sits inside the block so the broker's check can fail
// while the notification is processed as well as during the call itself, and the parentheses in
// the expected message are escaped because it is a regex.
TEST_F(CredentialBrokerTest, RequestsWithoutAKnownFilterAbort) {
  void* request = nullptr;
  Dictionary_Create(&request);
  Dictionary_SetStringByKey(request, "host", "h");
  EXPECT_DEATH(
      {
        Challenge_Request(request, "a");
        Pump();
      },
      "Dictionary missing filter key");
  Dictionary_SetStringByKey(request, "filter", "ftp");
  EXPECT_DEATH(
      {
        Challenge_Request(request, "a");
        Pump();
      },
      "Unknown filter value \\(ftp\\)");
  Dictionary_Release(&request);
  // A null request aborts in the call itself, with no pumping needed.
  EXPECT_DEATH(Challenge_Request(nullptr, "a"), "Pointer is NULL");
}

// A plain test, since the fixture starts the broker in its normal mode; in worker mode both
// lookups abort with their assertion messages, and a request leaves nothing waiting.
TEST(CredentialBrokerWorkerTest, LookupsAbortInWorkerMode) {
  TestCore_Init();
  ASSERT_TRUE(NotificationCenter_Init());
  ASSERT_TRUE(Challenge_Init(true));
  void* key = Make(kServer);
  void* out = nullptr;
  Dictionary_Create(&out);
  EXPECT_DEATH(Challenge_ResponseFind(key, out),
               "Assertion failed \\(!g_challenge->worker\\) Unable to find response in worker process");
  EXPECT_DEATH(Challenge_ResponseLast("webgetserver", out),
               "Assertion failed \\(!g_challenge->worker\\) Unable to find last response in worker process");
  // A worker takes no part: requests are not queued.
  Challenge_Request(key, "a");
  Pump();
  EXPECT_EQ(Challenge_GetWaitingCount(), 0);
  Dictionary_Release(&out);
  Dictionary_Release(&key);
  Challenge_Remove();
  NotificationCenter_Remove();
}

// Every path that touches credentials runs with every module verbose; the log must show the
// broker at work and hold neither the user names nor the passwords.
TEST(CredentialBrokerLogTest, NoCredentialsInTheLogAtTheHighestVerboseLevel) {
  // The whole sequence runs in a child process that exits with 0 only when the log shows both
  // broker markers and none of the secrets, so an empty log cannot pass by leaking nothing; the
  // matched stderr line reports both results.
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("credentialbroker.log", kDebugFlagAllVerbose);
        NotificationCenter_Init();
        NotificationCenter_SetVerbose(true);
        Challenge_Init(false);
        auto request = [](const char* sender, const Key& key, const char* username, const char* password) {
          // Fixture helpers are not available in a plain TEST, so the lambdas repeat them; unlike
          // Answer, this one never sets isRemote.
          void* dictionary = Make(key, username, password);
          Challenge_Request(dictionary, sender);
          Dictionary_Release(&dictionary);
          Pump();
        };
        auto answer = [](const Key& key, const char* username, const char* password, bool cancel) {
          void* dictionary = Make(key, username, password);
          if (cancel) Dictionary_SetBooleanByKey(dictionary, "cancel", true);
          NotificationCenter_Fire(kChallengeNotificationType, "PromptResponse", "ui", dictionary);
          Dictionary_Release(&dictionary);
          Pump();
        };
        request("a", kServer, "tried-user-Q7", "tried-pass-Q7");
        request("b", kServer, nullptr, nullptr);
        answer(kServer, "given-user-Z3", "given-pass-Z3", false);
        request("c", kServer, nullptr, nullptr);  // answered from the stored credentials
        request("d", kServer, "given-user-Z3", "given-pass-Z3");
        void* key = Make(kServer);
        Challenge_ResponseInvalidate(key);
        void* out = nullptr;
        Dictionary_Create(&out);
        Challenge_ResponseFind(key, out);
        Challenge_ResponseLast("webgetserver", out);
        Dictionary_Release(&out);
        Dictionary_Release(&key);
        answer(kServer, "given-user-Z3", "other-pass-Z3", false);
        request("e", kProxy, "proxy-user-K1", "proxy-pass-K1");
        Challenge_RequestCancel("e");
        answer(kProxy, "late-user-K1", "late-pass-K1", false);
        request("f", kProxy, nullptr, nullptr);
        answer(kProxy, "cancel-user-K1", "cancel-pass-K1", true);
        Challenge_Remove();
        NotificationCenter_Remove();
        const std::string& log = TestCore_CapturedLog();
        int leaks = 0;
        for (const char* secret : {"user-Q7", "pass-Q7", "user-Z3", "pass-Z3", "user-K1", "pass-K1"}) {
          // Each secret is searched by its shared suffix part, so one entry catches every user
          // name or password with that tag, whatever prefix it was sent with.
          if (log.find(secret) != std::string::npos) {
            fprintf(stderr, "leaked %s\n", secret);
            leaks++;
          }
        }
        const bool verbose = log.find("Challenge - Prompt for") != std::string::npos &&
                             log.find("Challenge - Request from") != std::string::npos;
        fprintf(stderr, "verbose %d leaks %d\n", verbose ? 1 : 0, leaks);
        _exit(verbose && leaks == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "verbose 1 leaks 0");
}

}  // namespace
