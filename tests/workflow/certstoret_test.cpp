// Tests of the CertStoreLoad task type, run through the engine against the Python test server on
// loopback: key sets and thumbprint lists registered in the workflow's table, a later task whose
// "store" names the loaded store verifying its document against it, documents refused while trust
// checking is on unless they verify (whatever "authenticate" says), and the argument errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "crypto/authenticate.h"
#include "crypto/certstore.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "tests/core/thread-test-support.h"
#include "tests/engine/task-signing-test-support.h"
#include "tests/web/web-test-support.h"
#include "tests/workflow/task-test-support.h"
#include "web/webrequestpool.h"
#include "workflow/certstoret.h"

namespace {

using enginetest::TestSigner;
using tasktest::TaskRun;

// The SHA-256 size thumbprint of bytes 0..31, in standard Base64.
constexpr char kThumbprint[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Each byte outside the unreserved set (letters, digits and - _ . ~) becomes %XX in uppercase hex,
// so a JSON body can travel as one query value. For example, ["x"] becomes %5B%22x%22%5D. A
// multibyte UTF-8 character yields one escape per byte.
std::string UrlEncode(const std::string& text) {
  std::string encoded;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      // Four bytes hold the percent sign, two hex digits and the terminating null. Since c is at
      // most 255, %02X never writes more than two digits.
      char escape[4];
      snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

// The IO workers and the Python server are created once per suite and shared by every test. Each
// test gets a fresh minimal application with trust checking switched on and the root signer's
// store registered as "testroot".
class CertStoreLoadTest : public ::testing::Test {
 protected:
  // The workers are created before the server. TearDownTestSuite removes the web pool first, then
  // deletes the server and the workers in reverse order.
  static void SetUpTestSuite() {
    workers_ = new webtest::IOWorkerScope();
    server_ = new webtest::PythonServer();
  }
  static void TearDownTestSuite() {
    WebPool_Remove();
    delete server_;
    delete workers_;
  }
  void SetUp() override {
    // These asserts stop the test at once if the server never came up or the application could not
    // be initialized.
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    // Checking is on by default. A test that wants it off switches it off itself, and TearDown
    // switches it back on so the next test starts from the same state.
    Authenticate_SetEnabled(true);
    root_.Register("testroot");
  }
  void TearDown() override {
    root_.Unregister();
    Authenticate_SetEnabled(true);
    WebPool_Remove();
    // The application is removed only if it is still initialized. This covers a SetUp that failed
    // before initialization finished.
    if (WorkflowApp_IsInitialized()) WorkflowApp_RemoveMinimal();
    Authenticate_Remove();
  }

  // The body served as JSON.
  static std::string Served(const std::string& body) {
    // The URL points at the server's /typed path, with the content type and the encoded body in
    // the query. For example, the body [1] ends the URL with body=%5B1%5D.
    return server_->Url("/typed?type=application/json&body=" + UrlEncode(body));
  }
  static std::string Load(const std::string& url, const std::string& name, const std::string& more = "") {
    // more is spliced in raw before the closing brace, so it must begin with a comma, as in ,
    // "store": "testroot". Load("u", "n") gives {"type": "CertStoreLoad", "url": "u", "name":
    // "n"}.
    return R"({"type": "CertStoreLoad", "url": ")" + url + R"(", "name": ")" + name + "\"" + more + "}";
  }
  // Runs to the end, moving the task's clock past every retry wait.
  bool RunToEnd(TaskRun& run) {
    // A run that fails to start returns false without pumping. Otherwise each pump step moves the
    // fake clock forward by 120 before checking whether the run has ended.
    if (!run.Start()) return false;
    return run.PumpUntil([&] {
      clock_.Advance(120);
      return run.ended();
    });
  }
  // The result is true only when the workflow hands out a non-null table and the table holds a
  // non-null interface under name. The handle is released on every path, including when the lookup
  // failed.
  bool Registered(const TaskRun& run, const char* name) {
    void* table = nullptr;
    CertStoreInterfaceStruct* store = nullptr;
    bool found = Workflow_GetCertStoreTableHandle(run.workflow(), &table) && table != nullptr &&
                 CertStoreTable_GetInterfaceHandle(table, name, &store) && store != nullptr;
    CertStoreTable_ReleaseInterfaceHandle(&store);
    return found;
  }

  interoptest::ScopedServices services_;
  webtest::WebFloor floor_;
  threadtest::ScopedFakeClock clock_;
  // root_ is registered as "testroot" in SetUp. child_ is never registered; its key set is the
  // document that gets loaded.
  TestSigner root_{"root-key"};
  TestSigner child_{"child-key"};
  static webtest::IOWorkerScope* workers_;
  static webtest::PythonServer* server_;
};

webtest::IOWorkerScope* CertStoreLoadTest::workers_ = nullptr;
webtest::PythonServer* CertStoreLoadTest::server_ = nullptr;

TEST_F(CertStoreLoadTest, ALaterTaskVerifiesAgainstTheLoadedStore) {
  // The key set is signed by the application's store; the thumbprint list by the loaded key only.
  std::string keys = Served(root_.Sign(child_.keySet()));
  // The thumbprint list is signed with the child key alone, so it can verify only against a store
  // built from the child's key set.
  std::string pins = Served(child_.Sign(std::string(R"([")") + kThumbprint + "\"]"));
  struct ChainCase {
    const char* label;
    const char* laterStore;
    bool verified;
  };
  // The two cases differ only in which store the later task names for checking the thumbprint
  // list.
  for (const ChainCase& c : {ChainCase{"the loaded store", "loaded", true},
                             ChainCase{"a store that never signed it", "testroot", false}}) {
    SCOPED_TRACE(c.label);
    // "first" loads the signed key set as "loaded", checked against "testroot", and on success
    // runs "later". "later" loads the thumbprint list as "pins", checked against c.laterStore.
    std::string document = R"({"first": )" + Load(keys, "loaded", R"(, "store": "testroot", "success": "later")") +
                           R"(, "later": )" + Load(pins, "pins", std::string(R"(, "store": ")") + c.laterStore + "\"") +
                           "}";
    TaskRun run(TaskRun::Document{document, "first"});
    ASSERT_TRUE(RunToEnd(run));
    // "loaded" is added in both cases. "pins" is added and registered only when the later task
    // checks against the freshly loaded store.
    EXPECT_EQ(run.Logged("Add JWKS certificate store (loaded)"), 1);
    EXPECT_TRUE(Registered(run, "loaded"));
    EXPECT_EQ(run.Logged("Add thumbprint certificate store (pins)"), c.verified ? 1 : 0);
    EXPECT_EQ(Registered(run, "pins"), c.verified);
  }
}

struct DocumentCase {
  const char* label;
  std::string body;
  const char* logged;
  const char* error;  // null: loaded
};

TEST_F(CertStoreLoadTest, DocumentsWhileCheckingIsOff) {
  Authenticate_SetEnabled(false);
  // A "keys" member that is not a list is still read as a thumbprint list. A list with no usable
  // Base64 thumbprint logs the thumbprint store line but fails with kCertStoreErrorLoad and
  // registers nothing.
  const DocumentCase cases[] = {
      {"a key set", child_.keySet(), "Add JWKS certificate store (store)", nullptr},
      {"a thumbprint list", std::string(R"([")") + kThumbprint + "\"]", "Add thumbprint certificate store (store)",
       nullptr},
      {"keys that are not a list are thumbprints", std::string(R"({"keys": ")") + kThumbprint + "\"}",
       "Add thumbprint certificate store (store)", nullptr},
      {"no thumbprint in the list", R"(["not base64!", 7])", "Add thumbprint certificate store (store)",
       kCertStoreErrorLoad},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case runs a one-task document whose task "task" loads into a store named "store", with
    // no "store" argument.
    TaskRun run(TaskRun::Document{R"({"task": )" + Load(Served(c.body), "store") + "}", "task"});
    ASSERT_TRUE(RunToEnd(run));
    EXPECT_EQ(run.Logged(c.logged), 1);
    EXPECT_EQ(run.successful(), c.error == nullptr) << run.result();
    EXPECT_EQ(Registered(run, "store"), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(run.errors(), std::vector<std::string>{c.error});
    }
  }
}

TEST_F(CertStoreLoadTest, WhileCheckingIsOnOnlyAVerifiedDocumentIsAStore) {
  struct OnCase {
    const char* label;
    std::string body;
    const char* more;
    bool loaded;
  };
  // Every case except the declined one checks against "testroot". Only a key set signed by root
  // and left unaltered is expected to load.
  const OnCase cases[] = {
      {"signed by the named store", root_.Sign(child_.keySet()), R"(, "store": "testroot")", true},
      {"unsigned", child_.keySet(), R"(, "store": "testroot")", false},
      // The author's "authenticate": false does not make an unsigned store trusted.
      {"unsigned, authentication declined", child_.keySet(), R"(, "authenticate": false)", false},
      {"signed by a store not named", child_.Sign(child_.keySet()), R"(, "store": "testroot")", false},
      {"tampered", enginetest::Tampered(root_.Sign(child_.keySet())), R"(, "store": "testroot")", false},
  };
  for (const OnCase& c : cases) {
    SCOPED_TRACE(c.label);
    TaskRun run(TaskRun::Document{R"({"task": )" + Load(Served(c.body), "store", c.more) + "}", "task"});
    ASSERT_TRUE(RunToEnd(run));
    EXPECT_EQ(run.successful(), c.loaded) << run.result();
    EXPECT_EQ(Registered(run, "store"), c.loaded);
    if (!c.loaded) {
      ASSERT_FALSE(run.errors().empty());
      // rfind with position 0 returns 0 only when the last error begins with "Json_Error".
      EXPECT_EQ(run.errors().back().rfind("Json_Error", 0), 0u) << run.result();
    }
  }
}

TEST_F(CertStoreLoadTest, ArgumentErrors) {
  struct ArgumentCase {
    const char* label;
    std::string arguments;
    const char* error;
    const char* logged;
  };
  const ArgumentCase cases[] = {
      {"no url", R"({"name": "n"})", "Task_Error_MissingArg", "\"url\" argument not defined"},
      {"no name", R"({"url": "http://127.0.0.1:1/x"})", "Task_Error_MissingArg", "\"name\" argument not defined"},
      {"neither names the url", R"({})", "Task_Error_MissingArg", "\"url\" argument not defined"},
      {"a url too long", R"({"name": "n", "url": "http://127.0.0.1/)" + std::string(8200, 'a') + "\"}",
       "Task_Error_InvalidArg", "Url is too long - truncated http://127.0.0.1/aaaa"},
      {"an empty name", R"({"name": "", "url": "http://127.0.0.1:1/x"})", "Task_Error_InvalidArg",
       "Unable to read certificate store name"},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.label);
    // This constructor runs a single task of the given type with the raw arguments string, so the
    // cases need no document wrapper.
    TaskRun run("CertStoreLoad", c.arguments);
    ASSERT_TRUE(RunToEnd(run));
    EXPECT_EQ(run.errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(run.Logged(c.logged), 1);
  }
}

}  // namespace
