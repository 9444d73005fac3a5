// The base interop module and the script class TWL.Repository: the class factory (a repository's
// id binds, any other id or class is refused), the dispatcher's table (setActive found by zlib's
// CRC-32 of its name, with and without "active"), and a page pausing and resuming a sync.
#include "base/baseinterop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/_repository.h"
#include "base/repository.h"
#include "base/storage.h"
#include "core/interop.h"
#include "core/str.h"
#include "tests/base/repo-fixture.h"
#include "tests/core/interop-test-support.h"

namespace {

using interoptest::ScriptRequest;

uint32_t Crc32(const char* text) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(strlen(text))));
}

bool Active(void* repo) { return (Repository_GetActionFlags(repo) & kRepositoryActionActive) != 0; }

TEST(RepositoryScriptClass, SetActiveIsDispatchedOnTheCrc32OfItsName) {
  EXPECT_EQ(Crc32("setActive"), 0x527be9ceu);
}

// Every row runs on one repository, in order; "active after" is the active action once it ran.
struct SetActiveCase {
  const char* label;
  const char* request;
  std::optional<uint32_t> forcedHash;  // the hash the dispatch stored, when not the name's CRC-32
  bool dispatched;
  const char* returnValue;  // interoptest::ReturnValueText form
  bool activeAfter;
};

const SetActiveCase kSetActiveCases[] = {
    {"setActive true", R"({"method":"setActive","active":true})", std::nullopt, true, "true", true},
    {"setActive false", R"({"method":"setActive","active":false})", std::nullopt, true, "true", false},
    {"setActive true again", R"({"method":"setActive","active":true})", std::nullopt, true, "true", true},
    {"setActive without active", R"({"method":"setActive"})", std::nullopt, false, "false", true},
    {"setActive with a text active", R"({"method":"setActive","active":"false"})", std::nullopt, false, "false", true},
    {"setActive with a number active", R"({"method":"setActive","active":0})", std::nullopt, false, "false", true},
    {"setActive with null active", R"({"method":"setActive","active":null})", std::nullopt, false, "false", true},
    // The dispatch goes by the hash alone: another name with setActive's hash is setActive.
    {"setActive's hash under another name", R"({"method":"pause","active":false})", 0x527be9ceu, true, "true",
     false},
    {"setActive's name under another hash", R"({"method":"setActive","active":true})", 0x12345678u, false, "<none>",
     false},
    {"unknown method", R"({"method":"getActive"})", std::nullopt, false, "<none>", false},
    {"a method named in another case", R"({"method":"SetActive","active":true})", std::nullopt, false, "<none>",
     false},
};

TEST(RepositoryScriptClass, SetActiveTable) {
  repotest::RepoFloor floor;
  void* repo = nullptr;
  ASSERT_TRUE(Repository_Create(&repo));
  for (const SetActiveCase& c : kSetActiveCases) {
    interoptest::RunDispatchCase(Repository_Invoke, repo, c.label, c.request, c.dispatched, c.returnValue,
                                 c.forcedHash);
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Active(repo), c.activeAfter);
  }
  Repository_Release(&repo);
}

// The module registered with interop as the host registers it, over the floors a repository
// runs on.
class BaseInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Interop_Init());
    module_ = Interop_Add("Base", BaseInterop_Init, BaseInterop_Remove, BaseInterop_CreateInstance,
                          BaseInterop_SetOverride, BaseInterop_SetOption);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(&page_);
    Interop_Remove();
  }

  std::string Create(const char* className, const std::string& id) {
    char buffer[kInteropIdSize] = "";
    String_CopyLength(buffer, id.c_str(), sizeof buffer);
    if (!Interop_DispatchCreateInstance(className, buffer, sizeof buffer, &page_, nullptr, nullptr)) return "<refused>";
    return buffer;
  }

  repotest::RepoFloor floor_;
  InteropModule module_ = nullptr;
  int page_ = 0;
};

TEST_F(BaseInteropTest, EntryPointsAnswerTrue) {
  EXPECT_TRUE(BaseInterop_Init());
  EXPECT_TRUE(BaseInterop_Remove());
  EXPECT_TRUE(BaseInterop_SetOverride("WebGet_Authorize", nullptr));
  EXPECT_TRUE(BaseInterop_SetOption("verbose", "1"));
}

// A page binds the repository by its id and pauses it through the interop dispatch; the instance
// holds a reference until the page lets it go.
TEST_F(BaseInteropTest, ARepositoryBindsByItsIdAndTakesSetActive) {
  void* repo = nullptr;
  ASSERT_TRUE(Repository_Create(&repo));
  Repository_SetActive(repo, true);
  char id[kInteropIdSize] = "";
  ASSERT_TRUE(Repository_GetInstanceId(repo, id, sizeof id));
  ASSERT_EQ(Create("TWL.Repository", id), id);

  ScriptRequest request(R"({"method":"setActive","active":false})");
  void* reply = nullptr;
  Dictionary_Create(&reply);
  EXPECT_TRUE(Interop_DispatchInvokeForRequester(&page_, id, request.get(), reply));
  EXPECT_EQ(interoptest::ReturnValueText(reply), "true");
  Dictionary_Release(&reply);
  EXPECT_FALSE(Active(repo));

  // The owner lets go; the page's instance keeps the repository alive.
  void* weak = repo;
  Repository_Release(&repo);
  EXPECT_TRUE(Repository_ValidHandle(weak));
  Interop_RemoveInstancesActiveInRequester(&page_);
  EXPECT_FALSE(Interop_DispatchHasInstance(id));
}

TEST_F(BaseInteropTest, OtherIdsAndClassesAreRefused) {
  void* storage = nullptr;
  ASSERT_TRUE(Storage_Create(&storage));
  char storageId[kInteropIdSize] = "";
  ASSERT_TRUE(Storage_GetInstanceId(storage, storageId, sizeof storageId));
  void* repo = nullptr;
  ASSERT_TRUE(Repository_Create(&repo));
  char repoId[kInteropIdSize] = "";
  ASSERT_TRUE(Repository_GetInstanceId(repo, repoId, sizeof repoId));
  {
    interoptest::LogCapture log;
    EXPECT_EQ(Create("TWL.Repository", storageId), "<refused>");
    EXPECT_EQ(log.Count(std::string("Instance ") + storageId + " is not a type of TWL.Repository"), 1);
    EXPECT_EQ(Create("TWL.Repository", "00000000000000000000000000000000"), "<refused>");
  }
  // A class of another module, even with a repository's id: refused without a word.
  {
    interoptest::LogCapture log;
    InteropInvokeCallback invoke = nullptr;
    InteropReleaseCallback release = nullptr;
    InteropProcessCallback process = nullptr;
    void* handle = nullptr;
    char buffer[kInteropIdSize] = "";
    String_CopyLength(buffer, repoId, sizeof buffer);
    for (const char* className : {"TWL.Task", "TWL.repository", "TWL.Repository2", "Repository"}) {
      SCOPED_TRACE(className);
      EXPECT_FALSE(BaseInterop_CreateInstance(className, buffer, sizeof buffer, nullptr, nullptr, &invoke, &release,
                                              &process, &handle));
      EXPECT_EQ(invoke, nullptr);
      EXPECT_EQ(release, nullptr);
      EXPECT_EQ(process, nullptr);
      EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(log.Count("is not a type of"), 0);
  }
  Repository_Release(&repo);
  Storage_Release(&storage);
}

// A page pauses a running sync through setActive: paused after the next step, no content fetched
// while it holds; resumed, the sync finishes with the version installed.
TEST(RepositoryScriptClassSync, SetActiveFalsePausesASyncAndTrueResumesIt) {
  repotest::RepoFixture fixture(60);
  ASSERT_TRUE(fixture.ok());
  repotest::RepoUnderTest repo(fixture.AppConfig(), fixture.Config());
  ASSERT_TRUE(repo.Run(kRepositoryActionRefresh)) << repo.Describe();
  Repository_SetSync(repo.get(), true);
  ASSERT_TRUE(repo.RunUntil([&] { return (Repository_GetStateFlags(repo.get()) & kRepositoryStateCopying) != 0; }));

  auto invoke = [&](const char* text) {
    ScriptRequest request(text);
    void* reply = nullptr;
    Dictionary_Create(&reply);
    bool dispatched = Repository_Invoke(repo.get(), request.get(), reply);
    std::string answer = interoptest::ReturnValueText(reply);
    Dictionary_Release(&reply);
    return dispatched && answer == "true";
  };
  ASSERT_TRUE(invoke(R"({"method":"setActive","active":false})"));
  repo.Step();
  EXPECT_NE(Repository_GetStateFlags(repo.get()) & kRepositoryStatePaused, 0u);
  // Work handed out before the pause may still send its requests, some hundreds of milliseconds
  // later on a busy machine; once the count has stood still for a second, nothing more is fetched.
  size_t before = fixture.server().Requests().size();
  auto still = std::chrono::steady_clock::now();
  for (auto end = still + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
    repo.Step();
    size_t now = fixture.server().Requests().size();
    if (now != before) {
      before = now;
      still = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still > std::chrono::milliseconds(1000)) {
      break;
    }
  }
  for (int step = 0; step < 100; step++) repo.Step();
  EXPECT_EQ(fixture.server().Requests().size(), before) << [&] {
    std::string all;
    for (const std::string& line : fixture.server().Requests()) all += line + "\n";
    return all;
  }();
  EXPECT_NE(Repository_GetStateFlags(repo.get()) & kRepositoryStateSyncing, 0u);

  ASSERT_TRUE(invoke(R"({"method":"setActive","active":true})"));
  ASSERT_TRUE(repo.RunUntil([&] { return (Repository_GetStateFlags(repo.get()) & kRepositoryStateBusy) == 0; }))
      << repo.Describe();
  std::string report;
  EXPECT_TRUE(repotest::TreesEqual(fixture.InstallPath(), fixture.PublishedTree(fixture.v1()), &report)) << report;
}

}  // namespace
