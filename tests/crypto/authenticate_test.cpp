// Tests of the authentication service: named certificate stores judged with certificates made by
// the openssl tool, key stores by name, program checks reaching the signed-data verifier with the
// right store, the trust-checking switch, and AuthenticateAsync's runs and lifetimes.
#include "crypto/authenticate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/authenticate.h"
#include "core/base64.h"
#include "core/executable.h"
#include "core/linux/platform.h"
#include "core/thread.h"
#include "crypto/certstore.h"
#include "crypto/codesignature.h"
#include "crypto/executable.h"
#include "crypto/pefile.h"
#include "crypto/x509.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"
#include "tests/crypto/filereader-test-support.h"

namespace {

using readertest::LogLines;
using readertest::ReadBytes;
using readertest::WriteBytes;

// Bounds the waits for a check thread; a wait that runs out fails the test instead of hanging it.
constexpr auto kThreadWaitBound = std::chrono::seconds(20);

// Both helpers write the value's bytes in host order at the given offset, and the string must
// already be long enough.
void PutU16(std::string* bytes, size_t at, uint16_t value) { memcpy(bytes->data() + at, &value, sizeof(value)); }
void PutU32(std::string* bytes, size_t at, uint32_t value) { memcpy(bytes->data() + at, &value, sizeof(value)); }

// The smallest PE32+ image the reader takes: headers only, and a certificate table at 512 holding
// one WIN_CERTIFICATE around blob.
std::string PEWithSignature(const std::string& blob) {
  // The PE header at 64, the optional header after its 24-byte file header, and the certificate
  // table at 512, which is also the size of the headers. The file is therefore exactly headers
  // plus one certificate entry.
  constexpr size_t kPEOffset = 64;
  constexpr size_t kOptional = kPEOffset + 24;
  constexpr size_t kTableOffset = 512;
  // The entry is the 8-byte WIN_CERTIFICATE header plus the blob, rounded up to a multiple of 8.
  // For the 29-byte program blob, 8 + 29 = 37 rounds up to 40, and the file is 552 bytes.
  const uint32_t entryLength = static_cast<uint32_t>((8 + blob.size() + 7) / 8 * 8);
  std::string bytes(kTableOffset + entryLength, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // Offset 60 holds the file offset of the PE signature.
  PutU32(&bytes, 60, kPEOffset);
  memcpy(bytes.data() + kPEOffset, "PE\0\0", 4);
  PutU16(&bytes, kPEOffset + 4, 0x8664);                            // machine
  PutU16(&bytes, kPEOffset + 20, kPEOptionalHeader64Size);  // optional header size
  PutU16(&bytes, kOptional, 0x20b);                                 // PE32+
  PutU32(&bytes, kOptional + 60, kTableOffset);                     // size of headers
  PutU32(&bytes, kOptional + 108, 16);                              // data directories
  // Data directory 4 is the certificate table, 8 bytes per entry from offset 112 of the PE32+
  // optional header. Its first field is a file offset, its second the entry length.
  PutU32(&bytes, kOptional + 112 + 4 * 8, kTableOffset);            // certificate table
  PutU32(&bytes, kOptional + 112 + 4 * 8 + 4, entryLength);
  // The WIN_CERTIFICATE length repeats the directory's length, and the padding after the blob
  // stays zero.
  PutU32(&bytes, kTableOffset, entryLength);
  PutU16(&bytes, kTableOffset + 4, 0x0200);  // revision 2
  PutU16(&bytes, kTableOffset + 6, 0x0002);  // PKCS #7 signed data
  memcpy(bytes.data() + kTableOffset + 8, blob.data(), blob.size());
  return bytes;
}

// ---- A verifier double ------------------------------------------------------------------------

// What the verifier saw, and a gate that can hold it until the test opens it.
struct VerifierRecord {
  // Guards every field below. changed is signalled both when the verifier enters and when the gate
  // opens.
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  void* store = nullptr;
  std::string signedData;
  bool contentFed = false;
  // Filled from inside the verifier, so the tests can tell the check thread apart from their own.
  int32_t threadId = 0;
  bool answer = true;
  // When gated is set, the verifier waits on changed until gateOpen is true or kThreadWaitBound
  // runs out. This holds the check thread at a known point.
  bool gated = false;
  bool gateOpen = false;
  bool gateOpenedInTime = false;  // the gate was opened while the verifier waited, not timed out
  bool entered = false;
};
// Points at the running test's verifier_ between SetUp and TearDown. It is null otherwise, and the
// verifier must not be called then.
VerifierRecord* g_verifier = nullptr;

bool RecordingVerifyContent(void* store, std::span<const uint8_t> signedData, CodeSignatureHashFunction hashContent,
                            void* user) {
  bool fed = false;
  // The content is hashed through the supplied callback before the lock is taken. fed records
  // whether any content reached the hash.
  readertest::DigestThrough(hashContent, user, &SHA256_INTERFACE, &fed);
  std::unique_lock<std::mutex> hold(g_verifier->lock);
  g_verifier->calls++;
  g_verifier->store = store;
  g_verifier->signedData.assign(reinterpret_cast<const char*>(signedData.data()), signedData.size());
  g_verifier->contentFed = fed;
  g_verifier->threadId = Thread_GetCurrentId();
  g_verifier->entered = true;
  g_verifier->changed.notify_all();
  if (g_verifier->gated) {
    // wait_for with a predicate returns false only when the bound ran out with the gate still
    // shut. That result is what gateOpenedInTime records.
    g_verifier->gateOpenedInTime =
        g_verifier->changed.wait_for(hold, kThreadWaitBound, [] { return g_verifier->gateOpen; });
  }
  // The answer is read after the gate, so a test may change it while the verifier waits.
  return g_verifier->answer;
}

// Only content verification is provided; the other two slots are left empty.
constexpr CodeSignatureVerifier kRecordingVerifier = {
    .VerifyContent = RecordingVerifyContent, .VerifyDigest = nullptr, .VerifyCertificateSignature = nullptr};

// ---- A store that trusts one certificate and counts its references ----------------------------

struct CountedStore {
  // references goes up on AddRef and down on Release, so 0 means every reference taken was given
  // back. released only counts up.
  std::atomic<int> references{0};
  std::atomic<int> released{0};
  std::vector<uint8_t> trusted;  // DER of the one certificate it trusts
  CertStoreInterfaceStruct* interface = nullptr;
};

bool CountedAddRef(CertStoreInterfaceStruct*, void* user) {
  static_cast<CountedStore*>(user)->references++;
  return true;
}
bool CountedRelease(CertStoreInterfaceStruct** interface, void* user) {
  static_cast<CountedStore*>(user)->references--;
  static_cast<CountedStore*>(user)->released++;
  *interface = nullptr;
  return true;
}
bool CountedIsTrusted(CertStoreInterfaceStruct*, void* user, X509Struct* certificate, bool* distrust) {
  *distrust = false;
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  if (!X509_GetASN1(certificate, &bytes, &length)) return false;
  const std::vector<uint8_t>& trusted = static_cast<CountedStore*>(user)->trusted;
  return std::vector<uint8_t>(bytes, bytes + length) == trusted;
}

void MakeCountedStore(CountedStore* store) {
  // Each callback gets the CountedStore as its user pointer. Because the CountedStore also holds
  // the interface, it must outlive every use of that interface.
  CertStoreInterface_Create(&store->interface);
  CertStoreInterface_SetAddRefCallback(store->interface, store, CountedAddRef);
  CertStoreInterface_SetReleaseCallback(store->interface, store, CountedRelease);
  CertStoreInterface_SetX509IsTrustedCallback(store->interface, store, CountedIsTrusted);
}

// ---- Completion records -----------------------------------------------------------------------

struct Completion {
  int starts = 0;
  int completions = 0;
  bool success = false;
  int32_t threadId = 0;
  bool startedInsideStart = false;
};

bool OnStart(void*, void* user) {
  static_cast<Completion*>(user)->starts++;
  return true;
}
// Records the thread too, since the tests require completion on the thread that calls Process.
bool OnComplete(void*, void* user, bool success) {
  auto* completion = static_cast<Completion*>(user);
  completion->completions++;
  completion->success = success;
  completion->threadId = Thread_GetCurrentId();
  return true;
}

class AuthenticateTest : public ::testing::Test {
 protected:
  // Runs once per suite. ChainCertificates::Get() makes the openssl chain up front, so its cost is
  // not charged to the first test.
  static void SetUpTestSuite() {
    TestCore_Init();
    Thread_Init();
    ChainCertificates::Get();
  }
  void SetUp() override {
    ASSERT_TRUE(ChainCertificates::Get().made());
    // The override and the switch are global, so both are reset before each test as well as after
    // it.
    Authenticate_EnabledOverride(nullptr);
    Authenticate_SetEnabled(true);
    // The chain's root alone is the platform's trust bundle.
    ChainCertificates::WriteText(directory_.File("bundle.pem"), ChainCertificates::Get().Pem("root"));
    Platform_SetCertificateTrustFile(directory_.File("bundle.pem").c_str());
    ASSERT_TRUE(Authenticate_Init());
    // g_verifier must point at this test's record before any check can reach
    // RecordingVerifyContent.
    g_verifier = &verifier_;
    program_ = directory_.File("signed.exe");
    WriteBytes(program_, PEWithSignature("signature blob of the program"));
  }
  void TearDown() override {
    // Undoes the global state SetUp and the tests change: the verifier slot, the service, the
    // trust file and the switch, so the next test starts from the defaults.
    CodeSignature_SetVerifier(nullptr);
    Authenticate_Remove();
    Platform_SetCertificateTrustFile(nullptr);
    Authenticate_EnabledOverride(nullptr);
    Authenticate_SetEnabled(true);
    g_verifier = nullptr;
  }

  static std::string Der(const std::string& name) { return ChainCertificates::Get().Path(name + ".der"); }

  // Runs Process on this thread until the run completed (bounded).
  static void ProcessUntilComplete(void* async, const Completion& completion) {
    // Process delivers the completion on this thread, so completions is read here without a lock.
    // If the deadline passes, the loop returns and the test's own expectation fails.
    auto deadline = std::chrono::steady_clock::now() + kThreadWaitBound;
    while (completion.completions == 0 && std::chrono::steady_clock::now() < deadline) {
      AuthenticateAsync_Process(async);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void OpenGate() {
    std::lock_guard<std::mutex> hold(verifier_.lock);
    verifier_.gateOpen = true;
    verifier_.changed.notify_all();
  }
  // True once the verifier has entered, that is, the check thread is inside it. False if the bound
  // ran out first.
  bool WaitUntilEntered() {
    std::unique_lock<std::mutex> hold(verifier_.lock);
    return verifier_.changed.wait_for(hold, kThreadWaitBound, [this] { return verifier_.entered; });
  }
  // An asynchronous check of the test program against the "app" store.
  void* NewAppCheck() {
    void* async = nullptr;
    // The object holds its own reference to the store once it is set, so this function's reference
    // is given back at once.
    AuthenticateAsync_Create(&async);
    CertStoreInterfaceStruct* app = Authenticate_CertStoreGet("app");
    AuthenticateAsync_SetCertStoreHandle(async, app);
    Authenticate_CertStoreRelease(&app);
    AuthenticateAsync_SetSourcePath(async, program_.c_str());
    return async;
  }

  TestTempDir directory_;
  VerifierRecord verifier_;
  std::string program_;
};

// ---- Named stores -----------------------------------------------------------------------------

TEST_F(AuthenticateTest, CertificatesAgainstNamedStores) {
  CountedStore registered;
  MakeCountedStore(&registered);
  registered.trusted = ChainCertificates::Get().Der("stranger-root");
  // Registered as "Workflow" and looked up below as "workflow", which shows that names match
  // without regard to case. The flag passed is true.
  ASSERT_TRUE(CertStoreTable_Add(Authenticate_GetCertStoreTableHandle(), "Workflow", true, registered.interface));
  struct Case {
    const char* store;
    const char* certificate;
    bool valid;
  };
  const Case cases[] = {
      {"app", "direct", true},              // the application list holds the platform store
      {"APP", "direct", true},              // names without regard to case
      {"app", "stranger", false},
      {"platform", "direct", true},
      {"platform", "root", true},
      {"platform", "leaf", false},          // its issuer is not in the bundle
      {"null", "direct", false},            // trusts nothing
      {"null", "root", false},
      {"workflow", "stranger-root", true},  // the registered store decides
      {"workflow", "stranger", false},      // alone in its chain: no issuer to lead to the root
      {"workflow", "direct", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.store) + " " + c.certificate);
    CertStoreInterfaceStruct* store = Authenticate_CertStoreGet(c.store);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Authenticate_ValidateX509(store, Der(c.certificate).c_str()), c.valid);
    std::vector<uint8_t> der = ChainCertificates::Get().Der(c.certificate);
    // The same certificate is judged from its file and from memory, and the two answers must
    // agree.
    EXPECT_EQ(Authenticate_ValidateX509Memory(store, der.data(), static_cast<int32_t>(der.size())), c.valid);
    Authenticate_CertStoreRelease(&store);
    // Releasing clears the caller's pointer.
    EXPECT_EQ(store, nullptr);
  }
  ASSERT_TRUE(CertStoreTable_Remove(Authenticate_GetCertStoreTableHandle(), "workflow"));
  // After removal, every reference the table and the lookups took has been given back.
  EXPECT_EQ(registered.references.load(), 0);
  CertStoreInterface_Delete(&registered.interface);
}

TEST_F(AuthenticateTest, AppNameGivesTheApplicationListAndUnknownNamesTheNullStore) {
  CertStoreInterfaceStruct* app = Authenticate_CertStoreGet("APP");
  CertStoreInterfaceStruct* listInterface = CertStoreList_GetInterfaceHandle(Authenticate_GetCertStoreAppListHandle());
  // "APP" yields the application list's own interface pointer. The list's handle getter took a
  // reference, which is released on the next line.
  EXPECT_EQ(app, listInterface);
  CertStoreInterface_Release(&listInterface);
  Authenticate_CertStoreRelease(&app);

  CertStoreInterfaceStruct* null = Authenticate_CertStoreGet("null");
  LogLines log;
  CertStoreInterfaceStruct* unknown = Authenticate_CertStoreGet("nowhere");
  // An unknown name is answered with the null store itself, together with one error line naming
  // it.
  EXPECT_EQ(unknown, null);
  EXPECT_EQ(log.Count("ERROR - Unable to find certificate store (nowhere)"), 1);
  EXPECT_FALSE(Authenticate_ValidateX509(unknown, Der("root").c_str()));
  Authenticate_CertStoreRelease(&unknown);
  Authenticate_CertStoreRelease(&null);
  // Releasing a null pointer is accepted and returns true.
  EXPECT_TRUE(Authenticate_CertStoreRelease(nullptr));
}

TEST_F(AuthenticateTest, BuiltInEntriesCannotBeReplaced) {
  void* table = Authenticate_GetCertStoreTableHandle();
  CertStoreInterfaceStruct* null = Authenticate_CertStoreGet("null");
  // Built-in names can be neither replaced nor removed, whatever their letter case.
  for (const char* name : {"app", "platform", "PLATFORM", "null"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CertStoreTable_Add(table, name, true, null));
    EXPECT_FALSE(CertStoreTable_Remove(table, name));
  }
  Authenticate_CertStoreRelease(&null);
  // The platform store still answers as itself.
  CertStoreInterfaceStruct* platform = Authenticate_CertStoreGet("platform");
  EXPECT_TRUE(Authenticate_ValidateX509(platform, Der("direct").c_str()));
  Authenticate_CertStoreRelease(&platform);
}

TEST_F(AuthenticateTest, CertificateFilesThatCannotBeRead) {
  CertStoreInterfaceStruct* platform = Authenticate_CertStoreGet("platform");
  const std::string empty = directory_.File("empty.der");
  const std::string garbage = directory_.File("garbage.der");
  const std::string missing = directory_.File("missing.der");
  WriteBytes(empty, "");
  WriteBytes(garbage, "not a certificate at all");
  LogLines log;
  EXPECT_FALSE(Authenticate_ValidateX509(platform, empty.c_str()));
  // An empty file is refused twice over: once for its size of 0, and once as a failed validation.
  EXPECT_EQ(log.Count("ERROR - Invalid size for file [" + empty + "] (0)"), 1);
  EXPECT_EQ(log.Count("Ceritificate file validation (" + empty + ") failed"), 1);
  EXPECT_FALSE(Authenticate_ValidateX509(platform, garbage.c_str()));
  EXPECT_EQ(log.Count("Ceritificate file validation (" + garbage + ") failed"), 1);
  EXPECT_FALSE(Authenticate_ValidateX509(platform, missing.c_str()));
  EXPECT_EQ(log.Count("Ceritificate file validation (" + missing + ") failed"), 1);
  const char text[] = "not a certificate";
  // sizeof includes the terminating zero, so 18 bytes that are not a certificate are passed.
  EXPECT_FALSE(Authenticate_ValidateX509Memory(platform, text, sizeof(text)));
  EXPECT_EQ(log.Count("Certificate memory validation ("), 1);
  // A null buffer of length 0 is refused.
  EXPECT_FALSE(Authenticate_ValidateX509Memory(platform, nullptr, 0));
  Authenticate_CertStoreRelease(&platform);
}

// ---- Key stores -------------------------------------------------------------------------------

TEST_F(AuthenticateTest, KeyStoresByName) {
  void* key = nullptr;
  ASSERT_TRUE(CertStoreKey_Create(&key));
  ASSERT_TRUE(CertStoreKey_Decode(key, "c2QbohP1DHmpiO=="));  // "secret key"
  CertStoreInterfaceStruct* keyInterface = CertStoreKey_GetInterfaceHandle(key);
  // The interface handle stays in use after the key object's reference is given back, as the key
  // read back below shows.
  CertStoreKey_Release(&key);
  ASSERT_TRUE(CertStoreTable_Add(Authenticate_GetKeyStoreTableHandle(), "signing", true, keyInterface));
  // This test's reference is released, and the table's entry keeps the store reachable for the
  // lookup that follows.
  CertStoreInterface_Release(&keyInterface);

  // The key store is found under another letter case, and its key reads back as the decoded text.
  CertStoreInterfaceStruct* found = core::Authenticate::Get().RetainKeyCertStore("SIGNING");
  ASSERT_NE(found, nullptr);
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  ASSERT_TRUE(CertStoreInterface_GetKey(found, &bytes, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)), "secret key");
  core::Authenticate::Get().ReleaseCertStore(&found);
  EXPECT_EQ(core::Authenticate::Get().RetainKeyCertStore("absent"), nullptr);
  // Key stores are a table of their own: the certificate-store names are not in it.
  EXPECT_EQ(core::Authenticate::Get().RetainKeyCertStore("platform"), nullptr);

  // The script entry: a key store trusts no certificate; an absent name is the null store.
  LogLines log;
  // A key store is found under this name but trusts no certificate, so the check fails without the
  // "not found" line.
  EXPECT_FALSE(Authenticate_ValidateX509Interop("signing", Der("root").c_str()));
  EXPECT_EQ(log.Count("Unable to find key store"), 0);
  EXPECT_FALSE(Authenticate_ValidateX509Interop("absent", Der("root").c_str()));
  EXPECT_EQ(log.Count("Unable to find key store (absent)"), 1);
}

// ---- Program files ----------------------------------------------------------------------------

TEST_F(AuthenticateTest, ProgramChecksReachTheVerifierWithTheStore) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  ASSERT_TRUE(Executable_IsValid(program_.c_str()));
  EXPECT_TRUE(Executable_HasCertificate(program_.c_str()));
  struct Case {
    const char* store;
    bool answer;
  };
  // The verifier's answer alone decides the result, even for the null store. The store is only
  // passed through to it.
  for (const Case& c : {Case{"app", true}, Case{"platform", false}, Case{"null", true}}) {
    SCOPED_TRACE(c.store);
    verifier_.calls = 0;
    verifier_.answer = c.answer;
    CertStoreInterfaceStruct* store = Authenticate_CertStoreGet(c.store);
    LogLines log;
    EXPECT_EQ(Authenticate_Validate(store, program_.c_str()), c.answer);
    EXPECT_EQ(core::Authenticate::Get().Validate(store, program_.c_str()), c.answer);
    // Two calls: the C entry and the core entry each reach the verifier once.
    EXPECT_EQ(verifier_.calls, 2);
    EXPECT_EQ(verifier_.store, store);
    // 29 is the blob's length. What the verifier got begins with the blob and is followed by the
    // zero padding to the 8-byte boundary.
    EXPECT_EQ(verifier_.signedData.substr(0, 29), "signature blob of the program");
    // Each failing entry logs one failure line, which makes 2 for a false answer.
    EXPECT_EQ(log.Count("Library validation failed (" + program_ + ")"), c.answer ? 0 : 2);
    Authenticate_CertStoreRelease(&store);
  }
}

// The service installs the PKCS #7 verifier, which refuses a blob that is no signed data; with the
// slot emptied, programs fail closed.
TEST_F(AuthenticateTest, ProgramsAreCheckedByTheInstalledVerifierOrFailClosed) {
  ASSERT_TRUE(CodeSignature_HasVerifier());
  CertStoreInterfaceStruct* app = Authenticate_CertStoreGet("app");
  {
    LogLines log;
    // The default verifier is installed: it runs and refuses the blob, so there is no "no
    // verifier" line.
    EXPECT_FALSE(Authenticate_Validate(app, program_.c_str()));
    EXPECT_EQ(log.Count("Signature not verified, no signed-data verifier installed (PEFile)"), 0);
    EXPECT_EQ(log.Count("Library validation failed (" + program_ + ")"), 1);
  }
  CodeSignature_SetVerifier(nullptr);
  {
    LogLines log;
    EXPECT_FALSE(Authenticate_Validate(app, program_.c_str()));
    EXPECT_EQ(log.Count("Signature not verified, no signed-data verifier installed (PEFile)"), 1);
    EXPECT_EQ(log.Count("Library validation failed (" + program_ + ")"), 1);
  }
  Authenticate_CertStoreRelease(&app);
  Authenticate_Remove();
  // Removal takes the installed verifier out of the slot again.
  EXPECT_FALSE(CodeSignature_HasVerifier());
}

TEST_F(AuthenticateTest, FilesWithoutASignatureSchemeNeverPass) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  const std::string text = directory_.File("script.sh");
  WriteBytes(text, "#!/bin/sh\n");
  CertStoreInterfaceStruct* app = Authenticate_CertStoreGet("app");
  // A system binary, a shell script, a missing path and a directory: none of them reaches the
  // verifier, and none passes.
  for (const std::string& path : {std::string("/bin/true"), text, directory_.File("missing"), directory_.path()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Authenticate_Validate(app, path.c_str()));
  }
  EXPECT_EQ(verifier_.calls, 0);
  Authenticate_CertStoreRelease(&app);
}

// ---- The trust-checking switch ----------------------------------------------------------------

TEST_F(AuthenticateTest, SwitchTurnsEveryCheckOffAndOn) {
  CertStoreInterfaceStruct* null = Authenticate_CertStoreGet("null");
  const std::string missing = directory_.File("missing");
  const std::string elf = "/bin/true";
  struct Check {
    const char* label;
    std::function<bool()> run;
    const char* skipping;
  };
  // Each check fails while checking is on, because the null store, a missing file, a null buffer
  // and an absent key store all fail. Passing while off therefore shows the skip.
  const Check checks[] = {
      {"program", [&] { return Authenticate_Validate(null, elf.c_str()); },
       "Skipping library authentication (/bin/true)"},
      {"program on a descriptor", [&] { return Authenticate_ValidateDescriptor(null, -1, elf.c_str()); },
       "Skipping library authentication (/bin/true)"},
      {"certificate file", [&] { return Authenticate_ValidateX509(null, missing.c_str()); },
       "Skipping certificate authentication ("},
      {"certificate in memory", [&] { return Authenticate_ValidateX509Memory(null, nullptr, 0); },
       "Skipping certificate in-memory authentication"},
      {"script entry", [&] { return Authenticate_ValidateX509Interop("absent", Der("stranger").c_str()); },
       "Skipping certificate authentication ("},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(check.label);
    // The switch is turned off and back on around each check, so that both states are seen for
    // every entry.
    Authenticate_SetEnabled(false);
    EXPECT_FALSE(core::Authenticate::Get().IsEnabled());
    {
      LogLines log;
      EXPECT_TRUE(check.run());
      EXPECT_EQ(log.Count(check.skipping), 1);
    }
    Authenticate_SetEnabled(true);
    EXPECT_TRUE(core::Authenticate::Get().IsEnabled());
    LogLines log;
    EXPECT_FALSE(check.run());
    EXPECT_EQ(log.Count("Skipping"), 0);
  }
  // An override's answer replaces the flag.
  Authenticate_SetEnabled(false);
  // While an override is installed, its answer replaces the flag. Here it says enabled, so the
  // check runs and fails even though the flag is off.
  Authenticate_EnabledOverride([] { return true; });
  EXPECT_FALSE(Authenticate_Validate(null, elf.c_str()));
  Authenticate_EnabledOverride(nullptr);
  // With the override gone, the flag, still off, applies again and the check is skipped.
  EXPECT_TRUE(Authenticate_Validate(null, elf.c_str()));
  Authenticate_CertStoreRelease(&null);
}

// ---- AuthenticateAsync ------------------------------------------------------------------------

TEST_F(AuthenticateTest, AsyncCompletesOnceOnTheOwnerThread) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    verifier_.answer = answer;
    verifier_.calls = 0;
    void* async = nullptr;
    ASSERT_TRUE(AuthenticateAsync_Create(&async));
    CertStoreInterfaceStruct* app = Authenticate_CertStoreGet("app");
    // The object takes its own reference here. This test keeps its own until the end, which lets
    // the store's pointer be compared with the verifier's.
    AuthenticateAsync_SetCertStoreHandle(async, app);
    AuthenticateAsync_SetSourcePath(async, program_.c_str());
    Completion completion;
    AuthenticateAsync_SetStartCallback(async, &completion, OnStart);
    AuthenticateAsync_SetCompleteCallback(async, &completion, OnComplete);
    // Start calls the start callback at once, on this thread.
    ASSERT_TRUE(AuthenticateAsync_Start(async));
    EXPECT_EQ(completion.starts, 1);
    EXPECT_EQ(completion.completions, 0);  // never inside Start
    ProcessUntilComplete(async, completion);
    EXPECT_EQ(completion.completions, 1);
    EXPECT_EQ(completion.success, answer);
    EXPECT_EQ(completion.threadId, Thread_GetCurrentId());
    EXPECT_EQ(verifier_.calls, 1);
    EXPECT_EQ(verifier_.store, app);
    EXPECT_NE(verifier_.threadId, Thread_GetCurrentId());  // the check ran on its own thread
    // Further Process calls find nothing to report, so completion is delivered only once.
    for (int extra = 0; extra < 3; extra++) AuthenticateAsync_Process(async);
    EXPECT_EQ(completion.completions, 1);
    EXPECT_EQ(AuthenticateAsync_GetState(async), kAuthenticateAsyncStateIdle);
    Authenticate_CertStoreRelease(&app);
    // 0 remaining means the object was freed by this release.
    EXPECT_EQ(AuthenticateAsync_Release(&async), 0);
  }
}

TEST_F(AuthenticateTest, AsyncChecksTheFileOnItsDescriptor) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  int descriptor = open(program_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  // The path now leads to another file; the check must read the one that was opened.
  unlink(program_.c_str());
  WriteBytes(program_, PEWithSignature("a file put in its place"));
  void* async = NewAppCheck();
  // The object keeps a duplicate, so closing the test's descriptor does not end the check's access
  // to the file.
  ASSERT_TRUE(AuthenticateAsync_SetSourceDescriptor(async, descriptor));
  close(descriptor);  // the object keeps its own duplicate
  Completion completion;
  AuthenticateAsync_SetCompleteCallback(async, &completion, OnComplete);
  ASSERT_TRUE(AuthenticateAsync_Start(async));
  ProcessUntilComplete(async, completion);
  EXPECT_TRUE(completion.success);
  // The verifier saw the original blob, not "a file put in its place".
  EXPECT_EQ(verifier_.signedData.substr(0, 29), "signature blob of the program");
  AuthenticateAsync_Release(&async);
}

TEST_F(AuthenticateTest, AsyncWithCheckingOffCompletesWithoutAThread) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  Authenticate_SetEnabled(false);
  void* async = nullptr;
  AuthenticateAsync_Create(&async);
  AuthenticateAsync_SetSourcePath(async, "/bin/true");
  Completion completion;
  AuthenticateAsync_SetCompleteCallback(async, &completion, OnComplete);
  {
    LogLines log;
    ASSERT_TRUE(AuthenticateAsync_Start(async));
    // With checking off, Start logs the skip and runs no thread.
    EXPECT_EQ(log.Count("Skipping authentication (/bin/true)"), 1);
  }
  EXPECT_EQ(completion.completions, 0);
  // The result is still waiting in the Started state, and the first Process delivers it.
  EXPECT_EQ(AuthenticateAsync_GetState(async), kAuthenticateAsyncStateStarted);
  AuthenticateAsync_Process(async);
  EXPECT_EQ(completion.completions, 1);
  EXPECT_TRUE(completion.success);
  // A second Process does not repeat the completion.
  AuthenticateAsync_Process(async);
  EXPECT_EQ(completion.completions, 1);
  EXPECT_EQ(verifier_.calls, 0);
  EXPECT_EQ(AuthenticateAsync_Release(&async), 0);
}

TEST_F(AuthenticateTest, AsyncWithoutAStoreFailsClosed) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  void* async = nullptr;
  AuthenticateAsync_Create(&async);
  AuthenticateAsync_SetSourcePath(async, program_.c_str());
  Completion completion;
  AuthenticateAsync_SetCompleteCallback(async, &completion, OnComplete);
  ASSERT_TRUE(AuthenticateAsync_Start(async));
  ProcessUntilComplete(async, completion);
  EXPECT_EQ(completion.completions, 1);
  // With no store set, the check completes as a failure and never reaches the verifier.
  EXPECT_FALSE(completion.success);
  EXPECT_EQ(verifier_.calls, 0);
  AuthenticateAsync_Release(&async);
}

TEST_F(AuthenticateTest, AsyncSecondStartWhileRunningIsRefused) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  verifier_.gated = true;
  void* async = NewAppCheck();
  Completion completion;
  AuthenticateAsync_SetStartCallback(async, &completion, OnStart);
  AuthenticateAsync_SetCompleteCallback(async, &completion, OnComplete);
  ASSERT_TRUE(AuthenticateAsync_Start(async));
  // Wait until the verifier has entered, so that the thread is held at the gate while the second
  // Start is tried.
  ASSERT_TRUE(WaitUntilEntered());
  {
    LogLines log;
    EXPECT_FALSE(AuthenticateAsync_Start(async));
    EXPECT_EQ(log.Count("Already running"), 1);
  }
  // The thread is still at the gate, so Process finds no result yet.
  AuthenticateAsync_Process(async);  // the thread is held at the gate: nothing to report yet
  EXPECT_EQ(completion.completions, 0);
  OpenGate();
  ProcessUntilComplete(async, completion);
  EXPECT_EQ(completion.starts, 1);
  EXPECT_EQ(completion.completions, 1);
  // The gate really was opened while the verifier waited. It did not time out.
  EXPECT_TRUE(verifier_.gateOpenedInTime);
  // Idle again: the next start runs.
  verifier_.gated = false;
  ASSERT_TRUE(AuthenticateAsync_Start(async));
  // ProcessUntilComplete returns at once because completions is already 1. The loop below waits
  // for the second completion.
  ProcessUntilComplete(async, completion);  // already 1: wait for the second explicitly below
  auto deadline = std::chrono::steady_clock::now() + kThreadWaitBound;
  while (completion.completions < 2 && std::chrono::steady_clock::now() < deadline) AuthenticateAsync_Process(async);
  EXPECT_EQ(completion.completions, 2);
  AuthenticateAsync_Release(&async);
}

// The object's delete function wrapped to record where and when it ran.
struct DeleteRecord {
  std::mutex lock;
  std::condition_variable done;
  int deletes = 0;
  int32_t threadId = 0;
  ClassDeleteFunction original = nullptr;
};
DeleteRecord* g_deletes = nullptr;

// The original delete runs first, outside the record's lock. Only afterwards is the count and
// thread recorded and the waiter woken.
bool RecordingDelete(void** handle) {
  ClassDeleteFunction original = g_deletes->original;
  bool deleted = original(handle);
  std::lock_guard<std::mutex> hold(g_deletes->lock);
  g_deletes->deletes++;
  g_deletes->threadId = Thread_GetCurrentId();
  g_deletes->done.notify_all();
  return deleted;
}

TEST_F(AuthenticateTest, ReleasingWhileTheThreadRunsNeitherWaitsNorFreesUnderIt) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  verifier_.gated = true;
  DeleteRecord deletes;
  g_deletes = &deletes;
  CountedStore store;
  MakeCountedStore(&store);
  void* async = nullptr;
  AuthenticateAsync_Create(&async);
  // The object's own delete function is saved and replaced with the recording wrapper, which calls
  // the saved one.
  Class_GetDeleteCallback(async, &deletes.original);
  Class_SetDeleteCallback(async, RecordingDelete);
  AuthenticateAsync_SetCertStoreHandle(async, store.interface);
  AuthenticateAsync_SetSourcePath(async, program_.c_str());
  Completion completion;
  AuthenticateAsync_SetCompleteCallback(async, &completion, OnComplete);
  ASSERT_TRUE(AuthenticateAsync_Start(async));
  ASSERT_TRUE(WaitUntilEntered());
  // Two references on the store: one held by the object and one by the running check.
  EXPECT_EQ(store.references.load(), 2);  // the object's and the thread's

  // The thread still holds the object: the release gives back only ours, and returns while the
  // verifier is still held at the gate.
  EXPECT_EQ(AuthenticateAsync_Release(&async), 1);
  EXPECT_EQ(async, nullptr);
  {
    std::lock_guard<std::mutex> hold(deletes.lock);
    EXPECT_EQ(deletes.deletes, 0);
  }
  OpenGate();
  {
    std::unique_lock<std::mutex> hold(deletes.lock);
    // After the gate opens, the check thread gives back the last reference and the object is freed
    // there.
    ASSERT_TRUE(deletes.done.wait_for(hold, kThreadWaitBound, [&] { return deletes.deletes == 1; }));
    EXPECT_NE(deletes.threadId, Thread_GetCurrentId());  // freed by the check thread
  }
  EXPECT_TRUE(verifier_.gateOpenedInTime);
  // The object was freed without a Process call, so the completion callback never ran.
  EXPECT_EQ(completion.completions, 0);  // nobody is left to tell
  EXPECT_EQ(store.references.load(), 0);
  // Both store references, the object's and the thread's, were released.
  EXPECT_EQ(store.released.load(), 2);
  // The thread handle left behind is joined at removal.
  Authenticate_Remove();
  // The service is started again so that TearDown's Authenticate_Remove has a service to remove.
  ASSERT_TRUE(Authenticate_Init());
  g_deletes = nullptr;
  // The interface is deleted only now, after every reference to the store has been given back.
  CertStoreInterface_Delete(&store.interface);
}

TEST_F(AuthenticateTest, ReleasingAfterTheThreadFinishedWithoutProcess) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  verifier_.gated = true;
  void* async = NewAppCheck();
  ASSERT_TRUE(AuthenticateAsync_Start(async));
  ASSERT_TRUE(WaitUntilEntered());
  OpenGate();
  // Whichever side lets go last frees it; the count never reaches 0 twice.
  int32_t left = AuthenticateAsync_Release(&async);
  // The check thread and this release race to drop the last reference. Either can be last, so 0
  // and 1 are both correct.
  EXPECT_TRUE(left == 0 || left == 1);
  // Removal waits for the check still finishing and joins it.
  Authenticate_Remove();
  EXPECT_TRUE(verifier_.gateOpenedInTime);
  EXPECT_EQ(verifier_.calls, 1);
  // The service is started again so that TearDown's Remove has something to remove.
  ASSERT_TRUE(Authenticate_Init());
}

// ---- The trust floor's slots in the core ------------------------------------------------------

TEST_F(AuthenticateTest, InitFillsTheCoreSlotsAndRemoveEmptiesThem) {
  // Init fills the core's check-table slot with AuthenticateAsync's own table.
  EXPECT_EQ(Authenticate_GetAsyncInterface(), AuthenticateAsync_GetInterface());
  const std::string section = directory_.File("section");
  // The section holds a marker followed by the value, and the DataStore key expands to the text
  // after the marker.
  WriteBytes(section, "TWLDATASTOREstore of the program");
  const std::string program = directory_.File("program");
  // Copies /bin/true with a read-only section that is not loaded, giving a real executable to read
  // the key from.
  ASSERT_EQ(TestRunProgram({"objcopy", "--add-section", ".datastore=" + section, "--set-section-flags",
                            ".datastore=noload,readonly", "/bin/true", program}),
            0);
  char text[128] = "";
  EXPECT_TRUE(Executable_ExpandKey(nullptr, "DataStore", program.c_str(), text, sizeof(text)));
  EXPECT_STREQ(text, "store of the program");

  Authenticate_Remove();
  EXPECT_EQ(Authenticate_GetAsyncInterface(), nullptr);
  // With the service removed, the expansion still succeeds but yields an empty string.
  EXPECT_TRUE(Executable_ExpandKey(nullptr, "DataStore", program.c_str(), text, sizeof(text)));
  EXPECT_STREQ(text, "");
  ASSERT_TRUE(Authenticate_Init());
}

TEST_F(AuthenticateTest, CoreSlotRunsACheckAgainstTheNamedStore) {
  readertest::ScopedVerifier installed(&kRecordingVerifier);
  const AuthenticateAsyncInterface* table = Authenticate_GetAsyncInterface();
  ASSERT_NE(table, nullptr);
  void* check = nullptr;
  ASSERT_TRUE(table->Create(&check));
  // The core table's store lookup returns the same pointer as the C entry for the same name.
  void* store = table->CertStoreGet("app");
  CertStoreInterfaceStruct* app = Authenticate_CertStoreGet("app");
  EXPECT_EQ(store, app);
  table->SetCertStoreHandle(check, store);
  table->CertStoreRelease(&store);
  EXPECT_EQ(store, nullptr);
  Completion completion;
  table->SetCompleteCallback(check, &completion, OnComplete);
  table->SetSourcePath(check, program_.c_str());
  char path[kAuthenticateAsyncPathSize] = "";
  table->GetSourcePath(check, path, sizeof(path));
  EXPECT_EQ(path, program_);
  // A descriptor of -1 means none, so the check reads the path, and the completion below succeeds.
  table->SetSourceDescriptor(check, -1);
  ASSERT_TRUE(table->Start(check));
  auto deadline = std::chrono::steady_clock::now() + kThreadWaitBound;
  while (completion.completions == 0 && std::chrono::steady_clock::now() < deadline) table->Process(check);
  EXPECT_EQ(completion.completions, 1);
  EXPECT_TRUE(completion.success);
  EXPECT_EQ(verifier_.store, app);
  // Delete through the table clears the caller's pointer.
  ASSERT_TRUE(table->Delete(&check));
  EXPECT_EQ(check, nullptr);
  Authenticate_CertStoreRelease(&app);
}

TEST_F(AuthenticateTest, SettingsReadBack) {
  void* async = nullptr;
  AuthenticateAsync_Create(&async);
  char id[kInstanceIdSize] = "";
  ASSERT_TRUE(AuthenticateAsync_GetInstanceId(async, id, sizeof(id)));
  EXPECT_EQ(strlen(id), 32u);
  // A 2000-character path is cut to kAuthenticateAsyncPathSize - 1 characters plus the terminating
  // zero. The read buffer is larger, so the cut is the object's own.
  std::string longPath(2000, 'p');
  AuthenticateAsync_SetSourcePath(async, longPath.c_str());
  char path[kAuthenticateAsyncPathSize + 16] = "";
  AuthenticateAsync_GetSourcePath(async, path, sizeof(path));
  EXPECT_EQ(strlen(path), static_cast<size_t>(kAuthenticateAsyncPathSize - 1));
  // A null path is ignored, and the truncated path stays.
  AuthenticateAsync_SetSourcePath(async, nullptr);  // ignored
  AuthenticateAsync_GetSourcePath(async, path, sizeof(path));
  EXPECT_EQ(strlen(path), static_cast<size_t>(kAuthenticateAsyncPathSize - 1));
  const void* buffer = nullptr;
  int32_t length = -1;
  // Before a buffer is set, the getter returns false.
  EXPECT_FALSE(AuthenticateAsync_GetSourceBuffer(async, &buffer, &length));
  const char bytes[] = "buffer";
  AuthenticateAsync_SetSourceBuffer(async, bytes, 6);
  EXPECT_TRUE(AuthenticateAsync_GetSourceBuffer(async, &buffer, &length));
  // The getter returns the caller's own pointer and length: the buffer is stored by pointer, so it
  // must outlive the object's use of it.
  EXPECT_EQ(buffer, bytes);
  EXPECT_EQ(length, 6);
  bool verbose = true;
  AuthenticateAsync_GetVerbose(async, &verbose);
  EXPECT_FALSE(verbose);
  AuthenticateAsync_SetVerbose(async, true);
  AuthenticateAsync_GetVerbose(async, &verbose);
  EXPECT_TRUE(verbose);
  {
    LogLines log;
    // With verbose on, a level-3 line is formatted and logged, and the call returns true.
    EXPECT_TRUE(AuthenticateAsync_VerboseLog(async, 3, "verbose line %d", 7));
    EXPECT_EQ(log.Count("verbose line 7"), 1);
  }
  AuthenticateAsync_SetVerbose(async, false);
  // With verbose off, the same call returns false.
  EXPECT_FALSE(AuthenticateAsync_VerboseLog(async, 3, "quiet line"));
  EXPECT_EQ(AuthenticateAsync_Release(&async), 0);
}

TEST(AuthenticateDeathTest, MisuseAborts) {
  TestCore_Init();
  void* store = nullptr;
  // A live object of another class, used to trigger the class check of the AuthenticateAsync
  // calls.
  CertStoreNull_Create(&store);
  EXPECT_DEATH(AuthenticateAsync_Create(nullptr), "Pointer is NULL");
  EXPECT_DEATH(AuthenticateAsync_Start(nullptr), "Pointer is NULL");
  // Process and SetSourcePath verify the object's class and abort on a mismatch.
  EXPECT_DEATH(AuthenticateAsync_Process(store), "Class mismatch pointer");
  EXPECT_DEATH(AuthenticateAsync_SetSourcePath(store, "/bin/true"), "Class mismatch pointer");
  // A null store, a null path or a null name passed to these entries aborts.
  EXPECT_DEATH(Authenticate_Validate(nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Authenticate_CertStoreGet(nullptr), "Pointer is NULL");
  CertStoreNull_Release(&store);
}

}  // namespace
