// Verified loading of interop libraries by the workflow application: a library is loaded only when
// its signature check passes, and what is loaded is the very file that was checked, even when
// another file has been put at its path since the check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/interop.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "crypto/authenticate.h"
#include "engine/workflowapp.h"
#include "tests/engine/engine-test-support.h"
#include "web/webget.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// A signature check standing in for the trust floor's: it "trusts" exactly the bytes it was given,
// reads the file through the descriptor it was handed (as the real check does), and can replace the
// file at the path right after checking, as an attacker racing the load would.
struct FakeCheck {
  int32_t descriptor = -1;
  std::string path;
  void* user = nullptr;
  AuthenticateAsyncCompleteFunction complete = nullptr;
  bool started = false;
  bool verdict = false;
};

struct FakeCheckSettings {
  std::string trustedBytes;
  std::filesystem::path swapIn;  // empty: nothing replaces the file
  int starts = 0;
};
FakeCheckSettings* g_settings = nullptr;

bool FakeCreate(void** check) {
  *check = new FakeCheck();
  return true;
}
bool FakeDelete(void** check) {
  delete static_cast<FakeCheck*>(*check);
  *check = nullptr;
  return true;
}
bool FakeSetStore(void*, void*) { return true; }
bool FakeSetComplete(void* check, void* user, AuthenticateAsyncCompleteFunction function) {
  static_cast<FakeCheck*>(check)->user = user;
  static_cast<FakeCheck*>(check)->complete = function;
  return true;
}
bool FakeSetPath(void* check, const char* path) {
  static_cast<FakeCheck*>(check)->path = path;
  return true;
}
bool FakeGetPath(void* check, char* buffer, int32_t size) {
  String_CopyLength(buffer, static_cast<FakeCheck*>(check)->path.c_str(), size);
  return true;
}
bool FakeSetDescriptor(void* check, int32_t descriptor) {
  static_cast<FakeCheck*>(check)->descriptor = descriptor;
  return true;
}
bool FakeStart(void* handle) {
  auto* check = static_cast<FakeCheck*>(handle);
  g_settings->starts++;
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t count = pread(check->descriptor, buffer, sizeof(buffer), offset);
    if (count <= 0) break;
    content.append(buffer, static_cast<size_t>(count));
    offset += count;
  }
  check->verdict = check->descriptor >= 0 && content == g_settings->trustedBytes;
  check->started = true;
  if (!g_settings->swapIn.empty()) {
    std::filesystem::path replacement = check->path + ".new";
    std::filesystem::copy_file(g_settings->swapIn, replacement, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(replacement, check->path);
  }
  return true;
}
bool FakeProcess(void* handle) {
  auto* check = static_cast<FakeCheck*>(handle);
  if (!check->started) return true;
  check->started = false;
  check->complete(check, check->user, check->verdict);
  return true;
}
void* FakeStoreGet(const char* name) { return Authenticate_CertStoreGet(name); }
bool FakeStoreRelease(void** store) {
  return Authenticate_CertStoreRelease(reinterpret_cast<CertStoreInterfaceStruct**>(store));
}

constexpr AuthenticateAsyncInterface kFakeCheck = {
    .Create = FakeCreate,
    .Delete = FakeDelete,
    .SetCertStoreHandle = FakeSetStore,
    .SetCompleteCallback = FakeSetComplete,
    .SetSourcePath = FakeSetPath,
    .GetSourcePath = FakeGetPath,
    .SetSourceDescriptor = FakeSetDescriptor,
    .Start = FakeStart,
    .Process = FakeProcess,
    .CertStoreGet = FakeStoreGet,
    .CertStoreRelease = FakeStoreRelease,
};

class InteropLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Meter_Init();
    ASSERT_TRUE(WebGet_Init());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    Authenticate_SetEnabled(true);
    directory_ = std::filesystem::temp_directory_path() /
                 ("tarnwell-interop-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    std::filesystem::create_directories(directory_);
    library_ = directory_ / "libmodule.so";
    std::filesystem::copy_file(TARNWELL_INTEROP_TEST_MODULE, library_);
    NotificationCenter_AddObserver("Interop", "Load", this, RecordLoad);
    g_settings = &settings_;
  }
  void TearDown() override {
    g_settings = nullptr;
    NotificationCenter_RemoveObserver("Interop", "Load", this, RecordLoad);
    Authenticate_SetEnabled(true);
    WorkflowApp_RemoveMinimal();
    Authenticate_Remove();
    WebGet_Remove();
    Meter_Remove();
    enginetest::Drain();
    std::filesystem::remove_all(directory_);
  }
  static bool RecordLoad(void* user, const char*, const char*, const char*, void* info) {
    static_cast<InteropLoadTest*>(user)->loads_.push_back(enginetest::ToJson(info));
    return true;
  }
  // Pumps until the load was reported (bounded).
  void PumpUntilReported() {
    for (int pass = 0; pass < 200 && loads_.empty(); ++pass) {
      WorkflowApp_Process();
      enginetest::Drain();
      if (loads_.empty()) Thread_Wait(5);
    }
    ASSERT_EQ(loads_.size(), 1u);
  }
  bool Registered() {
    char id[kInteropIdSize] = "";
    bool created = Interop_DispatchCreateInstance("TestLibraryObject", id, sizeof(id), this, nullptr, nullptr);
    if (created) Interop_RemoveInstancesActiveInRequester(this);
    return created;
  }
  void UseFakeCheck() { Authenticate_SetAsyncInterface(&kFakeCheck); }

  interoptest::ScopedServices services_;
  FakeCheckSettings settings_;
  std::filesystem::path directory_;
  std::filesystem::path library_;
  std::vector<std::string> loads_;
};

TEST_F(InteropLoadTest, LoadedWhenTheCheckPasses) {
  UseFakeCheck();
  settings_.trustedBytes = ReadAll(library_);
  ASSERT_TRUE(WorkflowApp_LoadInterop("module", library_.c_str()));
  PumpUntilReported();
  EXPECT_NE(loads_[0].find("\"successful\":true"), std::string::npos) << loads_[0];
  EXPECT_NE(loads_[0].find("\"name\":\"module\""), std::string::npos) << loads_[0];
  EXPECT_TRUE(Registered());
}

TEST_F(InteropLoadTest, RefusedWhenTheCheckFails) {
  UseFakeCheck();
  settings_.trustedBytes = "some other library";
  ASSERT_TRUE(WorkflowApp_LoadInterop("module", library_.c_str()));
  PumpUntilReported();
  EXPECT_NE(loads_[0].find("\"successful\":false"), std::string::npos) << loads_[0];
  EXPECT_FALSE(Registered());
}

TEST_F(InteropLoadTest, AFileSwappedAfterTheCheckIsNeverLoaded) {
  UseFakeCheck();
  // The checked library is the complete module; the file put in its place after the check is the
  // module without Interop_Unload, which the registry refuses. Loading by path again would load
  // that one and fail; loading what was checked succeeds.
  settings_.trustedBytes = ReadAll(library_);
  settings_.swapIn = TARNWELL_INTEROP_TEST_MODULE_INCOMPLETE;
  ASSERT_TRUE(WorkflowApp_LoadInterop("module", library_.c_str()));
  PumpUntilReported();
  ASSERT_EQ(settings_.starts, 1);
  EXPECT_EQ(ReadAll(library_), ReadAll(TARNWELL_INTEROP_TEST_MODULE_INCOMPLETE));  // the swap happened
  EXPECT_NE(loads_[0].find("\"successful\":true"), std::string::npos) << loads_[0];
  EXPECT_TRUE(Registered());
}

TEST_F(InteropLoadTest, TheTrustFloorRefusesAnUnsignedLibrary) {
  // The real check: an ELF library carries no signature scheme, so it never authenticates.
  ASSERT_TRUE(WorkflowApp_LoadInterop("module", library_.c_str()));
  PumpUntilReported();
  EXPECT_NE(loads_[0].find("\"successful\":false"), std::string::npos) << loads_[0];
  EXPECT_FALSE(Registered());
}

TEST_F(InteropLoadTest, AMissingFileIsReportedAndNotChecked) {
  UseFakeCheck();
  EXPECT_FALSE(WorkflowApp_LoadInterop("module", (directory_ / "absent.so").c_str()));
  enginetest::Drain();
  ASSERT_EQ(loads_.size(), 1u);
  EXPECT_NE(loads_[0].find("\"successful\":false"), std::string::npos);
  EXPECT_EQ(settings_.starts, 0);
}

}  // namespace
