// A task's certificate stores, its decision whether documents must be authenticated (URL scheme,
// "authenticate", "store", trust checking and the content URL), and signed JSON text arguments,
// with ES256 documents signed by OpenSSL in the test and tampered copies of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/json.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "engine/task.h"
#include "engine/workflow.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"
#include "tests/engine/task-signing-test-support.h"
#include "web/webget.h"

namespace {

using enginetest::Json;
using enginetest::SetArguments;
using enginetest::TestSigner;

// Signer A signs this payload in SetUp. A document signed with it decodes to the name "signed".
// The asSigned row in DictionaryArgumentsMergeDecodeOrFail expects exactly this JSON back.
constexpr char kPayload[] = R"({"name":"signed","n":7})";
// Unsigned JSON decodes to "plain" only when the task does not demand authentication. Otherwise it
// fails as kUnsigned.
constexpr char kPlain[] = R"({"name":"plain"})";

// Only loopback is on the web policy's allow-list here.
bool AuthorizeLoopback(const char* url) { return strstr(url, "://127.0.0.1") != nullptr; }

// Always answers "not authenticated" and returns true, so the decode goes ahead without any
// signature check. AuthenticateCallbackDecidesTheDecode relies on this to let plain and tampered
// text through.
bool AnswerNotAuthenticated(void*, void*, bool* authenticate) {
  *authenticate = false;
  return true;
}

// One task per case: its store list is made once, on first use.
class TestTask {
 public:
  // The log callback is set before Task_Start, so lines logged while the task starts or decodes
  // reach lines_. Task_Release runs in the destructor body, before members are destroyed, so
  // lines_ is still alive for anything logged on release.
  explicit TestTask(const char* arguments) {
    Task_Create(&task_);
    Task_SetName(task_, "fetch");
    Task_SetInterface(task_, &enginetest::kManualType);
    SetArguments(task_, arguments);
    Task_SetLogCallback(task_, &lines_, TestCollectLogLine);
    Task_Start(task_);
  }
  ~TestTask() { Task_Release(&task_); }
  TestTask(const TestTask&) = delete;
  TestTask& operator=(const TestTask&) = delete;
  void* get() const { return task_; }

  // Writes into the task's own macro dictionary. Later expansion then sees the value, such as
  // "{signer}" in a store argument or the {contentUrl} check in the authenticate callback.
  void SetMacro(const char* name, const char* value) {
    void* macros = nullptr;
    Task_GetMacroDictionaryHandle(task_, &macros);
    Dictionary_SetStringByKey(macros, name, value);
  }
  // The "name" the text decoded to, or "<failed: errors>".
  std::string Decode(const std::string& text) {
    // Errors are cleared first, so Errors() reports only this decode's ids. A fresh dictionary
    // each call means a failed decode cannot show a name left by an earlier one. For example, a
    // tampered copy under "store": "docs" yields kRejected rather than "signed".
    Task_ClearErrors(task_);
    void* dictionary = nullptr;
    Dictionary_Create(&dictionary);
    bool decoded = Task_DecodeJSON(task_, text.data(), static_cast<int32_t>(text.size()), dictionary);
    void* root = nullptr;
    Dictionary_SkipRoot(dictionary, &root);
    char name[64] = "";
    Dictionary_GetStringByKey(root, "name", name, sizeof name);
    Dictionary_Release(&dictionary);
    return decoded ? std::string(name) : "<failed: " + Errors() + ">";
  }
  // The task's error ids as the support helper joins them. A single failure reads like
  // "Json_Error_Authenticate", two like "Task_Error_InvalidArg Json_Error_0".
  std::string Errors() const { return enginetest::TaskErrorIds(task_); }
  // A substring match over every collected log line, so a check can give just the start of a long
  // message.
  bool Logged(const std::string& piece) const {
    for (const std::string& line : lines_)
      if (line.find(piece) != std::string::npos) return true;
    return false;
  }

 private:
  void* task_ = nullptr;
  std::vector<std::string> lines_;
};

class TaskCertStoreTest : public ::testing::Test {
 protected:
  // Trust checking is forced on and only loopback is authorised. The two signers are registered
  // under the store names "docs" and "docs-b". signed_ can then verify only through a store
  // trusting key-a, and signedB_ only through one trusting key-b.
  void SetUp() override {
    Authenticate_EnabledOverride(nullptr);
    Authenticate_SetEnabled(true);
    WebGet_AuthorizeOverride(AuthorizeLoopback);
    signerA_.Register("docs");
    signerB_.Register("docs-b");
    signed_ = signerA_.Sign(kPayload);
    signedB_ = signerB_.Sign(R"({"name":"signed-b"})");
  }
  // The app list is reset because TrustInAppList adds signer A and that trust must not carry into
  // the next test. Checking is set back on because the decision table turns it off for some rows.
  void TearDown() override {
    CertStoreList_Reset(Authenticate_GetCertStoreAppListHandle());
    signerA_.Unregister();
    signerB_.Unregister();
    // The service's tables go while the core that allocated them is still up.
    Authenticate_Remove();
    WebGet_AuthorizeOverride(nullptr);
    Authenticate_SetEnabled(true);
    enginetest::Drain();
  }
  // The application's "app" list trusts signer A for one test.
  void TrustInAppList() {
    // The reference returned by Interface() is released right after the add. The "app" list is
    // what a task uses when it names no store.
    CertStoreInterfaceStruct* store = signerA_.Interface();
    CertStoreList_Add(Authenticate_GetCertStoreAppListHandle(), store);
    CertStoreInterface_Release(&store);
  }

  // Declared before the signers, so the services are built before them and torn down after them,
  // members being destroyed in reverse order.
  interoptest::ScopedServices services_;
  TestSigner signerA_{"key-a"};
  TestSigner signerB_{"key-b"};
  std::string signed_;
  std::string signedB_;
};

// A signed text that the chosen stores cannot verify: a tampered copy, a key no chosen store
// trusts, or no usable store at all.
constexpr char kRejected[] = "<failed: Json_Error_Authenticate>";
// Plain JSON where authentication is demanded: the text is not a signed document.
constexpr char kUnsigned[] = "<failed: Json_Error_DecodeSignature>";

// The one table of the authentication decision: URL scheme x "authenticate" x "store" x
// configuration (trust checking, content URL), each row with what a document signed by the
// "docs" store's key, a tampered copy and plain JSON decode to.
TEST_F(TaskCertStoreTest, AuthenticationDecisionTable) {
  // enabled is the trust-checking switch. authenticate is the callback's expected answer. The last
  // three names are what signed_, its tampered copy and kPlain decode to.
  struct Case {
    const char* label;
    const char* arguments;
    bool enabled;
    const char* contentUrl;  // the {contentUrl} macro, or null for none
    bool authenticate;
    const char* signedName;
    const char* tamperedName;
    const char* plainName;
  };
  // Where authentication is off, even the tampered copy decodes to "signed", since no signature is
  // checked. Where it is on without a store, signed_ is rejected too, because the "app" list
  // trusts nothing in this test. A content-URL exemption needs the URL under the prefix, case
  // aside, and a host the web policy authorises, and it does not cover the "datastore" path.
  const Case cases[] = {
      {"https, nothing said", R"({"url": "https://files.example.com/doc.json"})", true, nullptr, false, "signed",
       "signed", "plain"},
      {"https with a store", R"({"url": "https://files.example.com/doc.json", "store": "docs"})", true, nullptr, true,
       "signed", kRejected, kUnsigned},
      // The author's explicit demand is kept over https.
      {"https, authenticate true", R"({"url": "https://files.example.com/doc.json", "authenticate": true})", true,
       nullptr, true, kRejected, kRejected, kUnsigned},
      {"https, authenticate true, store",
       R"({"url": "https://files.example.com/doc.json", "authenticate": "true", "store": "docs"})", true, nullptr, true,
       "signed", kRejected, kUnsigned},
      {"HTTPS in capitals", R"({"url": "HTTPS://files.example.com/doc.json"})", true, nullptr, false, "signed",
       "signed", "plain"},
      {"https, authenticate false", R"({"url": "https://files.example.com/doc.json", "authenticate": false})", true,
       nullptr, false, "signed", "signed", "plain"},
      {"http, nothing said", R"({"url": "http://files.example.com/doc.json"})", true, nullptr, true, kRejected,
       kRejected, kUnsigned},
      {"http, authenticate false", R"({"url": "http://files.example.com/doc.json", "authenticate": false})", true,
       nullptr, false, "signed", "signed", "plain"},
      {"http, authenticate false, store",
       R"({"url": "http://files.example.com/doc.json", "authenticate": false, "store": "docs"})", true, nullptr, true,
       "signed", kRejected, kUnsigned},
      {"http, unknown store", R"({"url": "http://files.example.com/doc.json", "store": "nowhere"})", true, nullptr,
       true, kRejected, kRejected, kUnsigned},
      {"http, empty store name", R"({"url": "http://files.example.com/doc.json", "store": ""})", true, nullptr, true,
       kRejected, kRejected, kUnsigned},
      {"no url, nothing said", R"({})", true, nullptr, true, kRejected, kRejected, kUnsigned},
      {"no url, authenticate false", R"({"authenticate": false})", true, nullptr, false, "signed", "signed", "plain"},
      {"no url, authenticate true, store", R"({"authenticate": true, "store": "docs"})", true, nullptr, true, "signed",
       kRejected, kUnsigned},
      {"checking off, http with a store", R"({"url": "http://files.example.com/doc.json", "store": "docs"})", false,
       nullptr, false, "signed", "signed", "plain"},
      {"checking off, https, authenticate true, store",
       R"({"url": "https://files.example.com/doc.json", "authenticate": true, "store": "docs"})", false, nullptr, false,
       "signed", "signed", "plain"},
      {"content URL the policy authorises", R"({"url": "http://127.0.0.1:9/content/app.json"})", true,
       "http://127.0.0.1:9/content/", false, "signed", "signed", "plain"},
      {"content URL in other case", R"({"url": "HTTP://127.0.0.1:9/Content/app.json"})", true,
       "http://127.0.0.1:9/content/", false, "signed", "signed", "plain"},
      {"content URL, authenticate true", R"({"url": "http://127.0.0.1:9/content/app.json", "authenticate": true})",
       true, "http://127.0.0.1:9/content/", true, kRejected, kRejected, kUnsigned},
      {"content URL, store", R"({"url": "http://127.0.0.1:9/content/app.json", "store": "docs"})", true,
       "http://127.0.0.1:9/content/", true, "signed", kRejected, kUnsigned},
      {"content URL's data store", R"({"url": "http://127.0.0.1:9/content/datastore"})", true,
       "http://127.0.0.1:9/content/", true, kRejected, kRejected, kUnsigned},
      {"content URL the policy refuses", R"({"url": "http://cdn.example.com/content/app.json"})", true,
       "http://cdn.example.com/content/", true, kRejected, kRejected, kUnsigned},
      {"outside the content URL", R"({"url": "http://127.0.0.1:9/other/app.json"})", true,
       "http://127.0.0.1:9/content/", true, kRejected, kRejected, kUnsigned},
      // An empty content URL is a prefix of everything: it must not exempt every authorised host.
      {"empty content URL", R"({"url": "http://127.0.0.1:9/other/app.json"})", true, "", true, kRejected, kRejected,
       kUnsigned},
  };
  // Checking is set before the task is made. A new TestTask per row gives a fresh store list and
  // macro dictionary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Authenticate_SetEnabled(c.enabled);
    TestTask task(c.arguments);
    if (c.contentUrl != nullptr) task.SetMacro("contentUrl", c.contentUrl);
    // Seeded with the opposite of the expected answer, so a callback that leaves the flag
    // untouched fails the next check.
    bool authenticate = !c.authenticate;
    // The task is passed both as the callback's user pointer and as the task.
    EXPECT_TRUE(Task_DefaultAuthenticateCallback(task.get(), task.get(), &authenticate));
    EXPECT_EQ(authenticate, c.authenticate);
    // The decodes consult the same authentication decision. That is why they agree with the flag
    // checked just above.
    EXPECT_EQ(task.Decode(signed_), c.signedName);
    EXPECT_EQ(task.Decode(enginetest::Tampered(signed_)), c.tamperedName);
    EXPECT_EQ(task.Decode(kPlain), c.plainName);
  }
}

// The URL is the prefix plus kTaskUrlSize letters, so it cannot fit the task's URL buffer.
TEST_F(TaskCertStoreTest, UrlTooLongStopsTheDocument) {
  std::string arguments = R"({"url": "http://127.0.0.1/)" + std::string(kTaskUrlSize, 'a') + R"("})";
  TestTask task(arguments.c_str());
  bool authenticate = false;
  // The callback returns false and adds Task_Error_InvalidArg instead of deciding on a truncated
  // URL.
  EXPECT_FALSE(Task_DefaultAuthenticateCallback(task.get(), task.get(), &authenticate));
  EXPECT_EQ(task.Errors(), kTaskErrorInvalidArg);
  EXPECT_TRUE(task.Logged("Url is too long - truncated http://127.0.0.1/aaa"));
  // The decode is refused with it, and never read as plain JSON.
  EXPECT_EQ(task.Decode(kPlain), "<failed: Task_Error_InvalidArg Json_Error_0>");
}

TEST_F(TaskCertStoreTest, StoreListFollowsTheStoreArgument) {
  struct Case {
    const char* label;
    const char* arguments;
    const char* nameA;  // what the document signed by "docs" decodes to
    const char* nameB;  // the same for "docs-b"
    const char* logged;
  };
  // The 63-character row logs the name cut short. The cut name still does not match "docs-b", so
  // both documents are refused.
  const Case cases[] = {
      {"one name", R"({"authenticate": true, "store": "docs"})", "signed", kRejected, nullptr},
      {"a list of two", R"({"authenticate": true, "store": ["docs", "docs-b"]})", "signed", "signed-b", nullptr},
      {"names ignore case", R"({"authenticate": true, "store": "DOCS-B"})", kRejected, "signed-b", nullptr},
      {"unknown name in a list", R"({"authenticate": true, "store": ["nowhere", "docs-b"]})", kRejected, "signed-b",
       "Unable to find certificate store (nowhere)"},
      {"unknown name", R"({"authenticate": true, "store": "nowhere"})", kRejected, kRejected,
       "Unable to find certificate store (nowhere)"},
      {"empty name", R"({"authenticate": true, "store": ""})", kRejected, kRejected,
       "Unable to find certificate store ()"},
      {"empty list", R"({"authenticate": true, "store": []})", kRejected, kRejected,
       "Unable to find certificate store ()"},
      {"expanded name", R"({"authenticate": true, "store": "{signer}"})", kRejected, "signed-b", nullptr},
      {"name longer than 63 characters",
       R"({"authenticate": true, "store": "docs-b-and-a-great-deal-more-text-than-any-store-name-can-hold-xx"})",
       kRejected, kRejected, "Unable to find certificate store (docs-b-and-a-great"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestTask task(c.arguments);
    // Set for every row, but only the "expanded name" row refers to {signer}.
    task.SetMacro("signer", "docs-b");
    EXPECT_EQ(task.Decode(signed_), c.nameA);
    EXPECT_EQ(task.Decode(signedB_), c.nameB);
    if (c.logged != nullptr) {
      EXPECT_TRUE(task.Logged(c.logged));
    }
    // Asking twice must give the same handle, because the list is built on first use and then
    // kept.
    void* first = nullptr;
    void* again = nullptr;
    Task_GetCertStoreListHandle(task.get(), &first);
    Task_GetCertStoreListHandle(task.get(), &again);
    EXPECT_EQ(first, again);
  }
}

TEST_F(TaskCertStoreTest, WithoutStoreArgumentTheDefaultStoreVerifies) {
  // With no "store" argument the "app" list decides, and here it trusts only signer A.
  TrustInAppList();
  TestTask byApp(R"({"authenticate": true})");
  EXPECT_EQ(byApp.Decode(signed_), "signed");
  EXPECT_EQ(byApp.Decode(signedB_), kRejected);
  TestTask byDefault(R"({"authenticate": true})");
  // Set before the first decode, since the store list is built on first use. "docs-b" then
  // replaces the "app" default, so signer A is refused.
  Task_SetDefaultCertStore(byDefault.get(), "docs-b");
  char name[kTaskCertStoreNameSize] = "";
  EXPECT_TRUE(Task_GetDefaultCertStore(byDefault.get(), name, sizeof name));
  EXPECT_STREQ(name, "docs-b");
  EXPECT_EQ(byDefault.Decode(signedB_), "signed-b");
  EXPECT_EQ(byDefault.Decode(signed_), kRejected);
}

// A store name that names nothing must not fall back to a store that trusts more: here the
// default "app" store trusts the signer, and the named-but-unknown cases still refuse it.
TEST_F(TaskCertStoreTest, UnknownOrEmptyStoreDoesNotFallBackToTheDefault) {
  // The "app" list trusts A, yet each way of naming nothing is refused: an empty name, an empty
  // list, an unknown name, a list holding an empty name, and a macro that does not expand. With no
  // url and no "authenticate", the task demands authentication as in the table.
  TrustInAppList();
  for (const char* arguments : {R"({"store": ""})", R"({"store": []})", R"({"store": "nowhere"})", R"({"store": [""]})",
                                R"({"store": "{unknownMacro}"})"}) {
    SCOPED_TRACE(arguments);
    TestTask task(arguments);
    EXPECT_EQ(task.Decode(signed_), kRejected);
  }
}

TEST_F(TaskCertStoreTest, WorkflowTableIsAskedAfterTheApplicationTable) {
  void* workflow = nullptr;
  ASSERT_TRUE(Workflow_Create(&workflow));
  void* table = nullptr;
  ASSERT_TRUE(Workflow_GetCertStoreTableHandle(workflow, &table));
  // Both workflow-table names map to signer B's store.
  CertStoreInterfaceStruct* store = signerB_.Interface();
  CertStoreTable_Add(table, "loaded-by-task", true, store);
  // The same name in both tables: the application's store wins.
  CertStoreTable_Add(table, "docs", true, store);
  CertStoreInterface_Release(&store);
  {
    // "loaded-by-task" is found only in the workflow table and verifies B. "docs" is found first
    // in the application table and verifies A.
    TestTask task(R"({"authenticate": true, "store": ["loaded-by-task", "docs"]})");
    Task_SetWorkflowHandle(task.get(), workflow);
    EXPECT_EQ(task.Decode(signedB_), "signed-b");
    EXPECT_EQ(task.Decode(signed_), "signed");
    // "docs" alone reaches the application's store, signer A, so B is refused even though the
    // workflow table also has "docs".
    TestTask other(R"({"authenticate": true, "store": "docs"})");
    Task_SetWorkflowHandle(other.get(), workflow);
    EXPECT_EQ(other.Decode(signedB_), kRejected);
    // With no workflow handle, the workflow-only name is unknown and is logged as such.
    TestTask alone(R"({"authenticate": true, "store": "loaded-by-task"})");
    EXPECT_EQ(alone.Decode(signedB_), kRejected);
    EXPECT_TRUE(alone.Logged("Unable to find certificate store (loaded-by-task)"));
  }
  Workflow_Release(&workflow);
}

TEST_F(TaskCertStoreTest, ListArgumentRefillsAGivenList) {
  TestTask task(R"({"authenticate": true, "mirrors": ["docs-b"]})");
  void* list = nullptr;
  Task_GetCertStoreListHandle(task.get(), &list);
  // No "store" argument, so the default "app" list is used, and it is empty in this test.
  EXPECT_EQ(task.Decode(signed_), kRejected);  // "app" trusts nothing here
  // The list is refilled from "mirrors" rather than appended to. After this, B verifies and A no
  // longer does.
  EXPECT_TRUE(Task_GetCertStoreListArgument(task.get(), "mirrors", "docs", list));
  EXPECT_EQ(task.Decode(signedB_), "signed-b");
  EXPECT_EQ(task.Decode(signed_), kRejected);
  // With the argument absent, the default name "docs" fills the list, and A and B swap places.
  EXPECT_TRUE(Task_GetCertStoreListArgument(task.get(), "absent", "docs", list));
  EXPECT_EQ(task.Decode(signed_), "signed");
  EXPECT_EQ(task.Decode(signedB_), kRejected);
  // Adds a store to the list without dropping "docs".
  EXPECT_TRUE(Task_AddToCertStoreList(task.get(), list, "docs-b"));
  EXPECT_EQ(task.Decode(signedB_), "signed-b");
}

TEST_F(TaskCertStoreTest, AuthenticateCallbackDecidesTheDecode) {
  // A store with no url demands authentication, so plain JSON fails as kUnsigned.
  TestTask task(R"({"store": "docs"})");
  EXPECT_EQ(task.Decode(kPlain), kUnsigned);
  Task_SetAuthenticateCallback(task.get(), nullptr, AnswerNotAuthenticated);
  EXPECT_EQ(task.Decode(kPlain), "plain");
  // Not authenticated: the signature is not checked.
  EXPECT_EQ(task.Decode(enginetest::Tampered(signed_)), "signed");
  // Without a callback nothing is taken.
  Task_SetAuthenticateCallback(task.get(), nullptr, nullptr);
  // With the callback cleared, every decode fails with Json_Error_0, whatever the text.
  EXPECT_EQ(task.Decode(signed_), "<failed: Json_Error_0>");
  EXPECT_EQ(task.Decode(kPlain), "<failed: Json_Error_0>");
}

// A text that is neither a JWS nor JSON: one id, the plain reader's error (not the JWS attempt's).
TEST_F(TaskCertStoreTest, BrokenTextAddsOneReaderError) {
  TestTask task(R"({"authenticate": false})");
  // The text is neither a JWS nor complete JSON.
  std::string failed = task.Decode(R"({"name": )");
  // Only the plain reader's error is kept, so exactly one Json_Error_ id is expected and no
  // DecodeSignature id.
  EXPECT_EQ(failed.rfind("<failed: Json_Error_", 0), 0u) << failed;
  EXPECT_EQ(failed.find("DecodeSignature"), std::string::npos) << failed;
  EXPECT_EQ(Task_GetErrorCount(task.get()), 1);
}

TEST_F(TaskCertStoreTest, DictionaryArgumentsMergeDecodeOrFail) {
  // One task holds every kind of argument. The string arguments are decoded under "store": "docs"
  // with authentication demanded.
  std::string arguments = R"({"authenticate": true, "store": "docs", "asDictionary": {"name": "dictionary", "k": 1},
      "asList": ["x", "y"], "asSigned": ")" +
                          signed_ + R"(", "asTampered": ")" + enginetest::Tampered(signed_) +
                          R"(", "asPlain": "{\"name\": \"plain\"}",
      "asNumber": 5})";
  TestTask task(arguments.c_str());
  struct Case {
    const char* argument;
    bool read;
    const char* json;
    const char* errors;
  };
  const Case cases[] = {
      {"asDictionary", true, R"({"name":"dictionary","k":1})", ""},
      {"asList", true, R"(["x","y"])", ""},
      {"asSigned", true, R"({"name":"signed","n":7})", ""},
      {"asTampered", false, "{}", "Json_Error_Authenticate"},
      {"asPlain", false, "{}", "Json_Error_DecodeSignature"},
      {"asNumber", false, "{}", ""},
      {"absent", false, "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // Errors are cleared per row, so each row checks only its own ids.
    Task_ClearErrors(task.get());
    void* dictionary = nullptr;
    Dictionary_Create(&dictionary);
    // Dictionaries and lists are merged as they stand. Strings are decoded as documents: the
    // signed one passes, while the tampered and plain ones fail with the same ids as in the
    // decision table. A number or a missing key returns false and adds no error.
    EXPECT_EQ(Task_GetDictionaryArgument(task.get(), c.argument, dictionary), c.read);
    std::string json = enginetest::ToJson(dictionary);
    // Rows expected to read nothing are checked by item count, which requires the given dictionary
    // to be left empty.
    if (std::string(c.json) == "{}") {
      int32_t count = 0;
      Dictionary_ItemGetCount(dictionary, &count);
      EXPECT_EQ(count, 0) << json;
    } else {
      EXPECT_EQ(json, c.json);
    }
    EXPECT_EQ(task.Errors(), c.errors);
    Dictionary_Release(&dictionary);
  }
}

TEST_F(TaskCertStoreTest, DictionaryArgumentReplacesKeys) {
  // Authentication is off, so the escaped JSON string is read as a plain document.
  TestTask task(R"({"authenticate": false, "extra": "{\"k\": \"new\", \"other\": 2}"})");
  Json given(R"({"k": "old", "kept": true})");
  ASSERT_TRUE(Task_GetDictionaryArgument(task.get(), "extra", given.get()));
  // Merged into the given dictionary: "k" is replaced, "kept" stays and "other" is added.
  EXPECT_EQ(enginetest::ToJson(given.get()), R"({"k":"new","kept":true,"other":2})");
}

TEST(TaskCertStoreDeathTest, MisuseAborts) {
  // There is no fixture here, so the services are held in a local for the test's length.
  interoptest::ScopedServices services;
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  bool authenticate = false;
  // A dictionary handle where a task is expected aborts with a class mismatch, and a null task
  // aborts with a null-pointer message.
  EXPECT_DEATH(Task_DefaultAuthenticateCallback(dictionary, nullptr, &authenticate), "Class mismatch pointer");
  EXPECT_DEATH(Task_GetCertStoreListHandle(nullptr, &dictionary), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

}  // namespace
