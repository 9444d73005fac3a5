// Tests of the platform's credentials: generic and web items through the in-memory keyring (always),
// and through libsecret where a session bus with a keyring is reachable.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "core/linux/credential-store.h"
#include "core/linux/platform.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

// Each test installs a fresh in-memory store as the platform's credential store, so nothing
// reaches a real keyring and every count starts at zero.
class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    memory_ = CredentialMemoryStore_Create();
    // The table and memory_ travel together: each store function takes memory_ as its first
    // argument, as the direct Store call in StoringReplacesEveryOlderItemAndNullsDelete shows.
    Platform_SetCredentialStore({&kMemoryCredentialStoreVptr, memory_});
  }
  void TearDown() override {
    // The platform is detached before memory_ is freed, so it never keeps a pointer to the deleted
    // store.
    Platform_SetCredentialStore({nullptr, nullptr});
    CredentialMemoryStore_Delete(&memory_);
  }
  // Counts items of one class in the memory store itself, without the platform, to tell an updated
  // item from a second, added one.
  int32_t Count(CredentialClass itemClass) { return CredentialMemoryStore_Count(memory_, itemClass); }
  // The user name and password the store hands back for a target, "-" when none.
  std::string Generic(const char* target) {
    char user[64] = "unchanged";
    char password[64] = "unchanged";
    if (!Platform_GetCredential(target, user, sizeof(user), password, sizeof(password))) {
      EXPECT_STREQ(user, "");
      return "-";
    }
    // A found item comes back as "user:password"; an empty user name gives ":password".
    return std::string(user) + ":" + password;
  }
  // Works like Generic for web items, but a failed read only gives "-" and the outputs are not
  // checked.
  std::string Web(int32_t type, const char* host, const char* realm) {
    char user[64] = "unchanged";
    char password[64] = "unchanged";
    if (!Platform_GetWebCredential(type, host, realm, user, sizeof(user), password, sizeof(password))) return "-";
    return std::string(user) + ":" + password;
  }
  CredentialMemoryStore* memory_ = nullptr;
};

// A generic item is keyed by its target alone: a second store under "mail", even for another
// account, replaces the one item instead of adding one.
TEST_F(CredentialTest, StoringTwiceChangesTheOneItem) {
  EXPECT_TRUE(Platform_SetCredential("mail", "ann", "first"));
  EXPECT_TRUE(Platform_SetCredential("mail", "ann", "second"));
  EXPECT_EQ(Count(CredentialClass::kGenericPassword), 1);
  EXPECT_EQ(Generic("mail"), "ann:second");
  EXPECT_TRUE(Platform_SetCredential("mail", "bob", "third"));  // another account: still one item
  EXPECT_EQ(Count(CredentialClass::kGenericPassword), 1);
  EXPECT_EQ(Generic("mail"), "bob:third");
  EXPECT_TRUE(Platform_SetCredential("mail", nullptr, "fourth"));  // a null user name is empty
  EXPECT_EQ(Generic("mail"), ":fourth");
  EXPECT_EQ(Generic("other"), "-");
}

// Removing with a null user and password answers true only when there was an item to delete; the
// second removal finds nothing and answers false.
TEST_F(CredentialTest, RemovingNeedsAnItem) {
  EXPECT_FALSE(Platform_SetCredential("mail", nullptr, nullptr));
  ASSERT_TRUE(Platform_SetCredential("mail", "ann", "pw"));
  EXPECT_TRUE(Platform_SetCredential("mail", nullptr, nullptr));
  EXPECT_EQ(Count(CredentialClass::kGenericPassword), 0);
  EXPECT_FALSE(Platform_SetCredential("mail", nullptr, nullptr));
}

// Outputs are cut to their size minus one plus the terminator: the 6-byte user buffer gets "a-rat"
// (5 characters) and the 5-byte password buffer gets "a-ra".
TEST_F(CredentialTest, OutputsAreCutToTheirSizesAndEmptiedFirst) {
  ASSERT_TRUE(Platform_SetCredential("vault", "a-rather-long-user", "a-rather-long-password"));
  char user[6] = "xxxxx";
  char password[5] = "xxxx";
  EXPECT_TRUE(Platform_GetCredential("vault", user, sizeof(user), password, sizeof(password)));
  EXPECT_STREQ(user, "a-rat");
  EXPECT_STREQ(password, "a-ra");
  // A zero or negative output size makes the read fail even though the item exists.
  EXPECT_FALSE(Platform_GetCredential("vault", user, 0, password, sizeof(password)));
  EXPECT_FALSE(Platform_GetCredential("vault", user, sizeof(user), password, -1));
}

TEST_F(CredentialTest, AnUnreachableKeyringAnswersFalse) {
  // A store whose Find reports -1 and whose Store and Remove refuse stands for a keyring that
  // cannot be reached; each platform call must then answer false or find nothing.
  static const CredentialStoreVptr kUnreachable = {
      .Find = [](void*, CredentialClass, const CredentialAttributes&, CredentialItem*) { return -1; },
      .Store = [](void*, CredentialClass, const CredentialAttributes&, const char*, std::string_view) { return false; },
      .Remove = [](void*, CredentialClass, const CredentialAttributes&) { return false; },
  };
  // The context is null because none of these lambdas reads it; TearDown still frees memory_,
  // which was only detached here.
  Platform_SetCredentialStore({&kUnreachable, nullptr});
  EXPECT_FALSE(Platform_SetCredential("mail", "ann", "pw"));
  EXPECT_EQ(Generic("mail"), "-");
  EXPECT_FALSE(Platform_SetWebCredential(3, "example.com", nullptr, "ann", "pw"));
  EXPECT_EQ(Web(3, "example.com", nullptr), "-");
}

// Access type 0 stores one item per protocol, http and https, so the count is 2; a later type 3
// store replaces only the https item, so the count stays 2 and types 0 and 2 still read the http
// password "both".
TEST_F(CredentialTest, TypeZeroWritesHttpAndHttpsAndReadsHttp) {
  ASSERT_TRUE(Platform_SetWebCredential(0, "example.com:8080", nullptr, "ann", "both"));
  EXPECT_EQ(Count(CredentialClass::kInternetPassword), 2);
  ASSERT_TRUE(Platform_SetWebCredential(3, "example.com:8080", nullptr, "ann", "secure-only"));
  EXPECT_EQ(Count(CredentialClass::kInternetPassword), 2);
  EXPECT_EQ(Web(0, "example.com:8080", nullptr), "ann:both");
  EXPECT_EQ(Web(2, "example.com:8080", nullptr), "ann:both");
  EXPECT_EQ(Web(3, "example.com:8080", nullptr), "ann:secure-only");
  EXPECT_EQ(Web(0, "example.com", nullptr), "-");  // port 80 is another key
  // The found item exposes its attributes: protocol code "htps" for type 3, the port split from
  // the host as "8080", and an empty realm for a null one.
  CredentialItem item;
  ASSERT_TRUE(Platform_FindWebCredential(3, "example.com:8080", nullptr, &item));
  EXPECT_EQ(item.attributes["protocol"], "htps");
  EXPECT_EQ(item.attributes["port"], "8080");
  EXPECT_EQ(item.attributes["realm"], "");
}

// One access type and the protocol code its found item is expected to carry.
struct ProxyCase {
  int32_t type;
  const char* protocol;
};

TEST_F(CredentialTest, ProtocolCodesOfTheAccessTypes) {
  // Types 1 and 4 both give "htpx" and type 5 gives "htsx"; type 1 writes both the "htpx" and
  // "htsx" items, so after the three stores there are four items and each of the five types finds
  // one.
  const ProxyCase cases[] = {{1, "htpx"}, {2, "http"}, {3, "htps"}, {4, "htpx"}, {5, "htsx"}};
  ASSERT_TRUE(Platform_SetWebCredential(1, "proxy.lan:3128", nullptr, "px", "pw"));
  EXPECT_EQ(Count(CredentialClass::kInternetPassword), 2);  // HTTP proxy and HTTPS proxy
  ASSERT_TRUE(Platform_SetWebCredential(2, "proxy.lan:3128", nullptr, "px", "pw"));
  ASSERT_TRUE(Platform_SetWebCredential(3, "proxy.lan:3128", nullptr, "px", "pw"));
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.type);
    CredentialItem item;
    ASSERT_TRUE(Platform_FindWebCredential(c.type, "proxy.lan:3128", nullptr, &item));
    EXPECT_EQ(item.attributes["protocol"], c.protocol);
    // The port is split off the host, leaving "proxy.lan" as the server.
    EXPECT_EQ(item.attributes["server"], "proxy.lan");
  }
}

struct PortCase {
  const char* host;
  const char* server;
  const char* port;
};

// A host without a port gets "80"; a given port is read with C prefixes, so "0x1F90" is hex 8080
// and "010" is octal 8.
TEST_F(CredentialTest, PortsAreReadInTheirBase) {
  const PortCase cases[] = {
      {"plain.example", "plain.example", "80"},
      {"hex.example:0x1F90", "hex.example", "8080"},
      {"octal.example:010", "octal.example", "8"},
      {"decimal.example:8443", "decimal.example", "8443"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_TRUE(Platform_SetWebCredential(2, c.host, nullptr, "u", "p"));
    CredentialItem item;
    ASSERT_TRUE(Platform_FindWebCredential(2, c.host, nullptr, &item));
    EXPECT_EQ(item.attributes["server"], c.server);
    EXPECT_EQ(item.attributes["port"], c.port);
  }
  // A 150-character host with port 81 is expected to be stored with its server cut to 119
  // characters, and the same long host must still find it.
  std::string longHost(150, 'h');
  ASSERT_TRUE(Platform_SetWebCredential(2, (longHost + ":81").c_str(), nullptr, "u", "p"));
  CredentialItem item;
  ASSERT_TRUE(Platform_FindWebCredential(2, (longHost + ":81").c_str(), nullptr, &item));
  EXPECT_EQ(item.attributes["server"], std::string(119, 'h'));
}

// A realm given on lookup must match the stored realm; a null realm matches an item of any realm.
TEST_F(CredentialTest, RealmsNarrowTheSearchOnlyWhenGiven) {
  ASSERT_TRUE(Platform_SetWebCredential(3, "intranet", "Staff", "ann", "pw"));
  EXPECT_EQ(Web(3, "intranet", "Staff"), "ann:pw");
  EXPECT_EQ(Web(3, "intranet", nullptr), "ann:pw");
  EXPECT_EQ(Web(3, "intranet", "Guests"), "-");
}

TEST_F(CredentialTest, StoringReplacesEveryOlderItemAndNullsDelete) {
  // Two items of one key with different accounts, as another program might leave them.
  for (const char* account : {"old1", "old2"}) {
    // Writes straight into the memory store, not through the platform, making two items with the
    // same protocol, server, port and realm that differ only in account.
    kMemoryCredentialStoreVptr.Store(memory_, CredentialClass::kInternetPassword,
                                     {{"protocol", "htps"}, {"server", "site"}, {"port", "80"}, {"realm", ""},
                                      {"account", account}},
                                     "site", "stale");
  }
  // The platform store removes every item of the key, whatever its account, so exactly one item
  // remains.
  ASSERT_TRUE(Platform_SetWebCredential(3, "site", nullptr, "ann", "fresh"));
  EXPECT_EQ(Count(CredentialClass::kInternetPassword), 1);
  EXPECT_EQ(Web(3, "site", nullptr), "ann:fresh");
  // A user name with a null password deletes the item and answers true; with nothing left,
  // deleting again answers false.
  EXPECT_TRUE(Platform_SetWebCredential(3, "site", nullptr, "ann", nullptr));
  EXPECT_EQ(Count(CredentialClass::kInternetPassword), 0);
  EXPECT_FALSE(Platform_SetWebCredential(3, "site", nullptr, nullptr, nullptr));
}

using CredentialDeathTest = CredentialTest;

// Each call must abort with the message shown; EXPECT_DEATH runs it in a child process so the test
// itself goes on.
TEST_F(CredentialDeathTest, MisuseAborts) {
  char user[8];
  char password[8];
  EXPECT_DEATH(Platform_SetCredential(nullptr, "a", "b"), "Pointer is NULL");
  // Aborts for a null target, and for the target "new" when exactly one of user and password is
  // null.
  EXPECT_DEATH(Platform_SetCredential("new", "a", nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetCredential("new", nullptr, "b"), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetCredential("new", nullptr, 8, password, 8), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetWebCredential(2, nullptr, nullptr, "a", "b"), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetWebCredential(6, "host", nullptr, "a", "b"),
               "Assertion failed \\(false\\) Platform_SetWebCredential: Invalid type parameter");
  // The Get call's expected message names Platform_FindWebCredential, so its type is checked on
  // the lookup path; types 6 and -1 are both rejected.
  EXPECT_DEATH(Platform_GetWebCredential(6, "host", nullptr, user, 8, password, 8),
               "Assertion failed \\(false\\) Platform_FindWebCredential: Invalid type parameter");
  EXPECT_DEATH(Platform_FindWebCredential(-1, "host", nullptr, nullptr),
               "Assertion failed \\(false\\) Platform_FindWebCredential: Invalid type parameter");
}

// A session bus and an unlocked keyring of the test's own, in a temporary home, so the libsecret
// store is tried against the real service on every machine (CI has no desktop session).
class PrivateKeyring {
 public:
  // Points HOME and the XDG folders into a temporary directory, starts a private session bus, then
  // a keyring daemon on it; each failed step returns early with ready_ still false.
  PrivateKeyring() {
    std::string run = home_.path() + "/run";
    mkdir(run.c_str(), 0700);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_.path() + "/config").c_str(), 1);
    // --fork lets pclose return once the daemon runs, and --print-address=1 --print-pid=1 write
    // the bus address and then the process id as two lines on standard output, read in that order
    // below.
    FILE* bus = popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (bus == nullptr) return;
    char address[512] = "";
    char pid[32] = "";
    bool read = fgets(address, sizeof address, bus) != nullptr && fgets(pid, sizeof pid, bus) != nullptr;
    pclose(bus);
    if (!read) return;
    // fgets keeps the newline, which is cut before the address goes into DBUS_SESSION_BUS_ADDRESS.
    address[strcspn(address, "\n")] = 0;
    // busPid_ is set only after both lines were read, so the destructor signals only a bus that
    // started.
    busPid_ = atoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    // The login keyring is made and unlocked with the password given on standard input.
    FILE* login = popen("gnome-keyring-daemon --daemonize --login >/dev/null", "w");
    if (login == nullptr) return;
    // The password goes to the daemon's standard input; pclose closes the pipe, waits and returns
    // the exit status, and any nonzero status leaves ready_ false.
    fputs("test-password", login);
    if (pclose(login) != 0) return;
    // Starts the secrets component on the bus named by the environment set above; ready_ is true
    // only when that command exits with 0.
    ready_ = TestRunProgram({"gnome-keyring-daemon", "--start", "--components=secrets"}) == 0;
  }
  ~PrivateKeyring() {
    // The keyring daemon leaves with the bus it was started on.
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }
  bool ready() const { return ready_; }

 private:
  TestTempDir home_;
  // Members are built in declaration order before the constructor body runs, so each
  // ScopedEnvironment gets the variable's value from before the body's setenv calls.
  fstest::ScopedEnvironment homeVariable_{"HOME", getenv("HOME")};
  fstest::ScopedEnvironment runtimeVariable_{"XDG_RUNTIME_DIR", getenv("XDG_RUNTIME_DIR")};
  fstest::ScopedEnvironment dataVariable_{"XDG_DATA_HOME", getenv("XDG_DATA_HOME")};
  fstest::ScopedEnvironment configVariable_{"XDG_CONFIG_HOME", getenv("XDG_CONFIG_HOME")};
  fstest::ScopedEnvironment busVariable_{"DBUS_SESSION_BUS_ADDRESS", getenv("DBUS_SESSION_BUS_ADDRESS")};
  // Process id of the private bus daemon, or 0 when it was not started.
  pid_t busPid_ = 0;
  bool ready_ = false;
};

TEST(CredentialLibsecret, RoundTripThroughTheSessionKeyring) {
  TestCore_Init();
  PrivateKeyring keyring;
  // A failed start fails this test instead of skipping it.
  ASSERT_TRUE(keyring.ready()) << "a private session bus with an unlocked keyring could not be started";
  // There is no fixture here: TestCore_Init runs directly, and a null store table leaves the
  // platform on its default store, which this test reaches through the private keyring.
  Platform_SetCredentialStore({nullptr, nullptr});
  // A random suffix keeps the target apart from items left in the keyring by earlier runs.
  std::string target = "com.tarnwell.test." + std::to_string(std::random_device()());
  ASSERT_TRUE(Platform_SetCredential(target.c_str(), "ann", "first"));
  char user[64];
  char password[64];
  ASSERT_TRUE(Platform_GetCredential(target.c_str(), user, sizeof(user), password, sizeof(password)));
  EXPECT_STREQ(user, "ann");
  EXPECT_STREQ(password, "first");
  // A second store under the same target with another account replaces the first, as in the
  // memory-store tests.
  EXPECT_TRUE(Platform_SetCredential(target.c_str(), "bob", "second"));
  ASSERT_TRUE(Platform_GetCredential(target.c_str(), user, sizeof(user), password, sizeof(password)));
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(password, "second");
  EXPECT_TRUE(Platform_SetCredential(target.c_str(), nullptr, nullptr));
  EXPECT_FALSE(Platform_GetCredential(target.c_str(), user, sizeof(user), password, sizeof(password)));

  // The port 8443 becomes part of the key of the web items.
  std::string host = target + ":8443";
  ASSERT_TRUE(Platform_SetWebCredential(0, host.c_str(), "Realm", "web", "secret"));
  ASSERT_TRUE(Platform_GetWebCredential(0, host.c_str(), "Realm", user, sizeof(user), password, sizeof(password)));
  EXPECT_STREQ(user, "web");
  EXPECT_STREQ(password, "secret");
  // Type 0 also wrote an https item, and a null realm matches "Realm", so a type 3 read finds it.
  EXPECT_TRUE(Platform_GetWebCredential(3, host.c_str(), nullptr, user, sizeof(user), password, sizeof(password)));
  // Deleting with type 0 removes the https item too, so the type 3 read below fails.
  EXPECT_TRUE(Platform_SetWebCredential(0, host.c_str(), "Realm", nullptr, nullptr));
  EXPECT_FALSE(Platform_GetWebCredential(3, host.c_str(), nullptr, user, sizeof(user), password, sizeof(password)));
}

}  // namespace
