// Tests of the file panels (paths, titles, the folder a panel creates and cleans up again), user
// notifications known by the caller's id, and the progress window's 40 ms throttle on a
// controlled clock, over the recording back end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/nativeui-fake.h"
#include "tests/core/nativeui-test-support.h"
#include "tests/core/test-support.h"

namespace {

using interoptest::LogCapture;
using nativeuitest::Fake;
using nativeuitest::FakeWindow;
using nativeuitest::RecordedPanel;

// Each test gets its own temporary directory in temp_.
class NativeChooser : public nativeuitest::NativeUIFixture {
 protected:
  TestTempDir temp_;
};

// ---- Load and save panels -------------------------------------------------------------------

TEST_F(NativeChooser, ConfirmingTheLoadPanelSplitsThePath) {
  // The scripted path the panel returns, which the call then splits into directory and name.
  Fake().panelAnswer = "/tmp/docs/a.txt";
  char directory[1024] = "/tmp/start/";
  char name[64] = "start.txt";
  // The test expects the character reference in the title to be decoded before it reaches the
  // panel, giving "Pick & open".
  EXPECT_TRUE(NativeChooser_GetLoadFilename(nullptr, "Pick &amp; open", directory, sizeof(directory), name,
                                            sizeof(name), 0, 1, "filter", "ext"));
  EXPECT_STREQ(directory, "/tmp/docs/");
  EXPECT_STREQ(name, "a.txt");
  ASSERT_EQ(Fake().panels.size(), 1u);
  const RecordedPanel& panel = Fake().panels[0];
  EXPECT_EQ(panel.kind, kNativeFilePanelOpen);
  EXPECT_EQ(panel.title, "Pick & open");
  EXPECT_EQ(panel.directory, "/tmp/start/");
  EXPECT_EQ(panel.name, "start.txt");
  EXPECT_TRUE(panel.canChooseFiles);
  EXPECT_FALSE(panel.canChooseDirectories);
  EXPECT_FALSE(panel.allowsMultipleSelection);
  EXPECT_FALSE(panel.canCreateDirectories);
  EXPECT_TRUE(panel.resolvesAliases);
}

TEST_F(NativeChooser, CancellingLeavesTheBuffers) {
  char directory[1024] = "/tmp/start/";
  char name[64] = "start.txt";
  // With no panelAnswer the fake cancels, and the caller's buffers must keep their start values.
  EXPECT_FALSE(NativeChooser_GetLoadFilename(nullptr, "", directory, sizeof(directory), name, sizeof(name), 0, 1,
                                             nullptr, nullptr));
  EXPECT_STREQ(directory, "/tmp/start/");
  EXPECT_STREQ(name, "start.txt");
  EXPECT_EQ(Fake().panels[0].title, "") << "an empty title leaves the panel's own";
}

TEST_F(NativeChooser, TheSavePanelMayCreateFolders) {
  // HOME points at the temporary directory so that "~/out" expands inside it.
  fstest::ScopedEnvironment home("HOME", temp_.path().c_str());
  Fake().panelAnswer = temp_.File("out/report.pdf");
  char directory[1024] = "~/out";
  char name[64] = "";
  // A FakeWindow on the stack serves as the parent handle, and the test checks that it reaches the
  // panel unchanged.
  FakeWindow parent;
  EXPECT_TRUE(NativeChooser_GetSaveFilename(&parent, nullptr, directory, sizeof(directory), name, sizeof(name), 0, 1,
                                            nullptr, nullptr));
  // The returned directory ends in "/", unlike the resolved start directory the panel received.
  EXPECT_EQ(std::string(directory), temp_.File("out/"));
  EXPECT_STREQ(name, "report.pdf");
  const RecordedPanel& panel = Fake().panels[0];
  EXPECT_EQ(panel.kind, kNativeFilePanelSave);
  EXPECT_EQ(panel.parent, &parent);
  EXPECT_EQ(panel.directory, temp_.File("out")) << "the start directory is resolved";
  EXPECT_TRUE(panel.canCreateDirectories);
  EXPECT_FALSE(panel.resolvesAliases);
}

TEST_F(NativeChooser, ResultsAreCutToTheBuffers) {
  Fake().panelAnswer = "/tmp/docs/a-long-name.txt";
  // The 8-byte buffer gets "/tmp/", and the name gets the first three bytes of its own part plus
  // the terminator.
  char directory[8] = "";
  char name[4] = "";
  EXPECT_TRUE(NativeChooser_GetLoadFilename(nullptr, "", directory, sizeof(directory), name, sizeof(name), 0, 1,
                                            nullptr, nullptr));
  EXPECT_STREQ(directory, "/tmp/");
  EXPECT_STREQ(name, "a-l") << "the name is cut to its own buffer, not taken from the cut directory";
}

TEST_F(NativeChooser, NullBuffersAbort) {
  // Each call passes null for one of its output buffers and must abort with the pointer message
  // rather than open a panel.
  char buffer[16] = "";
  EXPECT_DEATH(NativeChooser_GetLoadFilename(nullptr, "", nullptr, 16, buffer, 16, 0, 1, nullptr, nullptr),
               "Pointer is NULL");
  EXPECT_DEATH(NativeChooser_GetSaveFilename(nullptr, "", buffer, 16, nullptr, 16, 0, 1, nullptr, nullptr),
               "Pointer is NULL");
  EXPECT_DEATH(NativeChooser_GetNewDirectory(nullptr, "", nullptr, 16, "/tmp"), "Pointer is NULL");
}

// ---- The folder panel -----------------------------------------------------------------------

struct FolderCase {
  const char* label;
  // The start folder is a path below each case's temporary folder and may not exist yet.
  const char* start;   // below the temporary folder
  const char* answer;  // below the temporary folder; null cancels
  bool confirmed;
  // When this is empty, the test checks that "new" no longer exists.
  const char* remaining;  // the folder left afterwards, "" for none
};

// The first four cases start in a missing "new" folder and differ in what the user picks. The last
// one starts two levels down and expects both levels to remain after a cancel.
constexpr FolderCase kFolderCases[] = {
    {"a missing folder is created and removed again on cancel", "new", nullptr, false, ""},
    {"picking the created folder keeps it", "new", "new", true, "new"},
    {"picking a folder inside it keeps it", "new", "new/inner", true, "new"},
    {"picking another folder removes it", "new", "elsewhere", true, ""},
    {"two levels stay even on cancel", "new/deeper", nullptr, false, "new/deeper"},
};

TEST_F(NativeChooser, FolderPanelCreatesAndCleansUp) {
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh temporary folder holding only "elsewhere", so no case sees folders
    // left behind by another.
    TestTempDir temp;
    std::filesystem::create_directories(temp.File("elsewhere"));
    std::string start = temp.File(c.start);
    bool existedDuringPanel = false;
    Fake().panels.clear();
    // Runs while the panel is open. It records whether the start folder exists by then and creates
    // the picked folder, so the answer names a folder on disk.
    Fake().onPanel = [&](const RecordedPanel&) {
      existedDuringPanel = std::filesystem::is_directory(start);
      if (c.answer != nullptr) std::filesystem::create_directories(temp.File(c.answer));
    };
    // Resetting first makes a case without an answer cancel, even after a case that had one.
    Fake().panelAnswer.reset();
    if (c.answer != nullptr) Fake().panelAnswer = temp.File(c.answer);
    char path[1024] = "";
    EXPECT_EQ(NativeChooser_GetNewDirectory(nullptr, "Choose", path, sizeof(path), start.c_str()), c.confirmed);
    // The start folder must exist while the panel is open, whether it was missing or not.
    EXPECT_TRUE(existedDuringPanel);
    ASSERT_EQ(Fake().panels.size(), 1u);
    EXPECT_EQ(Fake().panels[0].kind, kNativeFilePanelFolder);
    // The panel receives the start folder with a trailing "/".
    EXPECT_EQ(Fake().panels[0].directory, start + "/");
    EXPECT_TRUE(Fake().panels[0].canChooseDirectories);
    EXPECT_FALSE(Fake().panels[0].canChooseFiles);
    if (c.confirmed) {
      // A confirmed pick is returned with a trailing "/".
      EXPECT_EQ(std::string(path), temp.File(c.answer) + "/");
    }
    if (c.remaining[0] != 0) {
      EXPECT_TRUE(std::filesystem::is_directory(temp.File(c.remaining)));
    } else {
      EXPECT_FALSE(std::filesystem::exists(temp.File("new")));
    }
  }
}

// A start folder that already existed must survive a cancel.
TEST_F(NativeChooser, AnExistingStartFolderIsLeftAlone) {
  std::filesystem::create_directories(temp_.File("there"));
  char path[1024] = "";
  EXPECT_FALSE(NativeChooser_GetNewDirectory(nullptr, "", path, sizeof(path), temp_.File("there").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(temp_.File("there")));
}

TEST_F(NativeChooser, ACreatedFolderThatIsNoLongerEmptyStays) {
  std::string start = temp_.File("new");
  // Writes a file into the created folder while the panel is open, and the test expects the folder
  // and file to survive a cancel.
  Fake().onPanel = [&](const RecordedPanel&) { std::ofstream(start + "/saved.txt") << "x"; };
  char path[1024] = "";
  EXPECT_FALSE(NativeChooser_GetNewDirectory(nullptr, "", path, sizeof(path), start.c_str()));
  EXPECT_TRUE(std::filesystem::exists(start + "/saved.txt"));
}

TEST_F(NativeChooser, AFolderThatCannotBeMadeStillOpensThePanel) {
  std::ofstream(temp_.File("file")) << "x";
  // This cannot be created because "file" is a regular file, yet the panel still opens with that
  // start folder.
  std::string start = temp_.File("file/new");
  Fake().panelAnswer = temp_.path();
  char path[1024] = "";
  EXPECT_TRUE(NativeChooser_GetNewDirectory(nullptr, "", path, sizeof(path), start.c_str()));
  EXPECT_EQ(Fake().panels[0].directory, start + "/");
  EXPECT_EQ(std::string(path), temp_.path() + "/");
  // The failed attempt must not have replaced or removed the regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(temp_.File("file")));
}

TEST_F(NativeChooser, ACancelledPanelDoesNotReadTheCallersBuffer) {
  // The buffer holds the start folder on entry; cancelling still removes what the panel made.
  std::string start = temp_.File("new");
  char path[1024];
  snprintf(path, sizeof(path), "%s/", start.c_str());
  EXPECT_FALSE(NativeChooser_GetNewDirectory(nullptr, "", path, sizeof(path), start.c_str()));
  EXPECT_FALSE(std::filesystem::exists(start));
}

// ---- Notifications --------------------------------------------------------------------------

class NativeNotify : public nativeuitest::NativeUIFixture {};

TEST_F(NativeNotify, AnIdShownTwiceIsReplaced) {
  // Both calls use the caller's id 5, so the second replaces the first rather than adding one.
  EXPECT_TRUE(NativeNotify_Update(nullptr, 5, nullptr, kNativeNotifyInformation, "First", "one"));
  EXPECT_TRUE(NativeNotify_Update(nullptr, 5, nullptr, kNativeNotifyInformation, "Second", "two"));
  ASSERT_EQ(Fake().notifications.size(), 1u);
  const auto& shown = Fake().notifications.begin()->second;
  EXPECT_EQ(shown.title, "Second");
  EXPECT_EQ(shown.body, "two");
  // The identifier is a fixed prefix followed by a colon and the caller's id.
  EXPECT_EQ(shown.identifier, "3ce0d597-3e05-4d4f-903d-f5d9ba0a0811:5");
  ASSERT_EQ(Fake().replacesIds.size(), 2u);
  // The first show passes 0, and the second passes the id the server gave the first.
  EXPECT_EQ(Fake().replacesIds[0], 0u);
  EXPECT_EQ(Fake().replacesIds[1], Fake().notifications.begin()->first);

  EXPECT_TRUE(NativeNotify_Update(nullptr, 6, nullptr, kNativeNotifyInformation, "Other", "three"));
  EXPECT_EQ(Fake().notifications.size(), 2u);
  // Withdrawing id 5 leaves id 6's notification alone.
  EXPECT_TRUE(NativeNotify_Remove(nullptr, 5));
  ASSERT_EQ(Fake().notifications.size(), 1u);
  EXPECT_EQ(Fake().notifications.begin()->second.title, "Other");
  // Removing an id that is already gone still reports success.
  EXPECT_TRUE(NativeNotify_Remove(nullptr, 5)) << "withdrawing again is harmless";
  // After the withdrawal, id 5 is shown with replacesId 0 rather than its old server id.
  EXPECT_TRUE(NativeNotify_Update(nullptr, 5, nullptr, kNativeNotifyInformation, "Again", "four"));
  EXPECT_EQ(Fake().replacesIds.back(), 0u) << "a withdrawn id starts afresh";
}

struct NotifyTypeCase {
  int32_t type;
  const char* category;
  NativeNotifySound sound;
  double relevance;
  const char* subtitle;
  bool active;
};

// The test expects each type to pick its category, sound, relevance, subtitle and active flag. An
// unknown type such as 7 gets no category, no sound, relevance 0 and no subtitle.
constexpr NotifyTypeCase kNotifyTypeCases[] = {
    {kNativeNotifyInformation, "Info", kNativeNotifySoundDefault, 0.0, "", false},
    {kNativeNotifyWarning, "Warning", kNativeNotifySoundDefault, 0.5, "Warning", false},
    {kNativeNotifyError, "Error", kNativeNotifySoundCritical, 1.0, "Error", true},
    {7, "", kNativeNotifySoundNone, 0.0, "", false},
};

TEST_F(NativeNotify, TypesChooseCategorySoundRelevanceAndSubtitle) {
  for (const NotifyTypeCase& c : kNotifyTypeCases) {
    SCOPED_TRACE(c.type);
    // Clearing between cases lets begin() always find the notification of the current case.
    Fake().notifications.clear();
    ASSERT_TRUE(NativeNotify_Update(nullptr, 1, nullptr, c.type, "title", "text"));
    ASSERT_EQ(Fake().notifications.size(), 1u);
    const auto& shown = Fake().notifications.begin()->second;
    EXPECT_EQ(shown.type, c.type);
    EXPECT_EQ(shown.category, c.category);
    EXPECT_EQ(shown.sound, c.sound);
    EXPECT_EQ(shown.relevance, c.relevance);
    EXPECT_EQ(shown.subtitle, c.subtitle);
    EXPECT_EQ(shown.active, c.active);
  }
}

TEST_F(NativeNotify, NumericReferencesAreDecodedAndMarkupStaysText) {
  ASSERT_TRUE(NativeNotify_Update(nullptr, 1, nullptr, 0, "Caf&#233; <b>&amp;</b>", "x &#x263A; y"));
  const auto& shown = Fake().notifications.begin()->second;
  // The decimal and hexadecimal references become their UTF-8 bytes, while the tags and &amp; stay
  // exactly as written.
  EXPECT_EQ(shown.title, "Caf\xC3\xA9 <b>&amp;</b>");
  EXPECT_EQ(shown.body, "x \xE2\x98\xBA y");
}

TEST_F(NativeNotify, TextsAreCutAt319Bytes) {
  // A 400-byte title and body should each be cut to 319 bytes, and the test checks the body.
  std::string longText(400, 'y');
  ASSERT_TRUE(NativeNotify_Update(nullptr, 1, nullptr, 0, longText.c_str(), longText.c_str()));
  EXPECT_EQ(Fake().notifications.begin()->second.body.size(), 319u);
}

TEST_F(NativeNotify, DeniedPermissionShowsNothing) {
  Fake().notifyAuthorization = kNativeNotifyDenied;
  // A denied permission still reports success, but nothing reaches the server.
  EXPECT_TRUE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
  EXPECT_TRUE(Fake().notifications.empty());
}

TEST_F(NativeNotify, AnUndeterminedPermissionIsAskedFor) {
  Fake().notifyAuthorization = kNativeNotifyNotDetermined;
  // Compares against the count before the call, so exactly one request is expected.
  int32_t asked = Fake().authorizationRequests;
  EXPECT_TRUE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
  EXPECT_EQ(Fake().authorizationRequests, asked + 1);
  EXPECT_EQ(Fake().notifications.size(), 1u);
}

TEST_F(NativeNotify, ARefusalIsLogged) {
  Fake().notifyAuthorization = kNativeNotifyNotDetermined;
  Fake().authorizationGranted = false;
  {
    LogCapture log;
    EXPECT_TRUE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
    // With a refusal and error 0 the log names the refusal.
    EXPECT_EQ(log.Count("ERROR - Unable to raise notification - not granted"), 1);
  }
  // A nonzero error appears in the log as "[E:42]" instead, and neither call shows anything.
  Fake().authorizationError = 42;
  {
    LogCapture log;
    EXPECT_TRUE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
    EXPECT_EQ(log.Count("ERROR - Unable to raise notification [E:42]"), 1);
  }
  EXPECT_TRUE(Fake().notifications.empty());
}

TEST_F(NativeNotify, AFailedDeliveryIsLoggedAfterItWasHandedOn) {
  LogCapture log;
  // The fake returns the forced failure with error 19, and Update still returns true while logging
  // the error.
  Fake().notifyOutcome = kNativeNotifyFailed;
  Fake().notifyError = 19;
  EXPECT_TRUE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
  EXPECT_EQ(log.Count("ERROR - Unable to raise notification [E:19]"), 1);
}

TEST_F(NativeNotify, WithoutAServiceNothingIsHandedOn) {
  Fake().notifyAvailable = false;
  // Without a service, both Update and Remove fail.
  EXPECT_FALSE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
  EXPECT_FALSE(NativeNotify_Remove(nullptr, 1));
  Fake().notifyAvailable = true;
  // An unavailable outcome at show time also makes Update fail, even though the service reported
  // itself available.
  Fake().notifyOutcome = kNativeNotifyUnavailable;
  EXPECT_FALSE(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", "text"));
}

TEST_F(NativeNotify, NullTextsAbort) {
  // A null title or body must abort with the pointer message.
  EXPECT_DEATH(NativeNotify_Update(nullptr, 1, nullptr, 0, nullptr, "text"), "Pointer is NULL");
  EXPECT_DEATH(NativeNotify_Update(nullptr, 1, nullptr, 0, "title", nullptr), "Pointer is NULL");
}

// The last answer the callback received and how many times it has been called.
struct Answer {
  bool granted = false;
  int64_t error = -1;
  int32_t calls = 0;
};
Answer g_answer;

void RecordAnswer(bool granted, int64_t error) {
  // Overwrites the answer but carries the call count forward, so each call adds one.
  g_answer = {granted, error, g_answer.calls + 1};
}

TEST_F(NativeNotify, RequestAuthorizationHandsOnTheAnswer) {
  g_answer = {};
  Fake().authorizationGranted = false;
  Fake().authorizationError = 3;
  // The callback is expected to run during the call, since the test checks its answer straight
  // after.
  NativeNotify_RequestAuthorization(RecordAnswer);
  EXPECT_EQ(g_answer.calls, 1);
  EXPECT_FALSE(g_answer.granted);
  EXPECT_EQ(g_answer.error, 3);
  Fake().authorizationGranted = true;
  Fake().authorizationError = 0;
  NativeNotify_RequestAuthorization(RecordAnswer);
  EXPECT_TRUE(g_answer.granted);
  // A null callback is accepted and the call still returns true.
  EXPECT_TRUE(NativeNotify_RequestAuthorization(nullptr));
  Fake().notifyAvailable = false;
  // Without a service the callback still runs, for a third call, and reports a refusal.
  NativeNotify_RequestAuthorization(RecordAnswer);
  EXPECT_EQ(g_answer.calls, 3);
  EXPECT_FALSE(g_answer.granted) << "no service refuses";
}

// ---- The progress window --------------------------------------------------------------------

class ProgressWindowTest : public nativeuitest::NativeUIFixture {
 protected:
  void TearDown() override {
    // Deletes a window a test left open, before the base fixture removes the interface.
    if (window_ != nullptr) ProgressWindow_Delete(&window_);
    NativeUIFixture::TearDown();
  }
  // The most recently created platform progress window, which belongs to Fake().
  const nativeuitest::FakeProgress& Platform() { return *Fake().progressWindows.back(); }
  ProgressWindow* window_ = nullptr;
};

TEST_F(ProgressWindowTest, Layout) {
  ASSERT_TRUE(ProgressWindow_Create(&window_, "Updating", "Downloading the update"));
  ASSERT_NE(window_, nullptr);
  const NativeProgressLayout& layout = Platform().layout;
  EXPECT_EQ(Platform().title, "Updating");
  EXPECT_EQ(Platform().text, "Downloading the update");
  EXPECT_EQ(layout.contentWidth, 400);
  EXPECT_EQ(layout.contentHeight, 114);
  // (20, 64) and (20, 34) from the bottom left, 360 x 20 each.
  EXPECT_EQ(layout.text.x, 20);
  // The bottom-left offsets become top-left ones within the 114-point content: 114 − 64 − 20 = 30
  // for the text and 114 − 34 − 20 = 60 for the bar.
  EXPECT_EQ(layout.text.y, 30);
  EXPECT_EQ(layout.text.width, 360);
  EXPECT_EQ(layout.text.height, 20);
  EXPECT_EQ(layout.bar.x, 20);
  EXPECT_EQ(layout.bar.y, 60);
  EXPECT_EQ(layout.bar.width, 360);
  EXPECT_EQ(layout.bar.height, 20);
}

TEST_F(ProgressWindowTest, UpdatesEveryFortyMillisecondsAndAlwaysAtTheEnd) {
  ASSERT_TRUE(ProgressWindow_Create(&window_, "t", "x"));
  // Sets the progress to millisecond / 1000 each millisecond for 200 ms, starting at clock 1000.
  for (int32_t millisecond = 0; millisecond < 200; millisecond++) {
    ProgressWindow_SetProgress(window_, millisecond / 1000.0);
    Advance(1);
  }
  // Only the calls at 1000, 1040, 1080, 1120 and 1160 get through, carrying the fractions set at
  // 0, 40, 80, 120 and 160 ms.
  const std::vector<double> expected = {0.0, 0.04, 0.08, 0.12, 0.16};
  EXPECT_EQ(Platform().fractions, expected);
  ProgressWindow_SetProgress(window_, 1.0);
  ProgressWindow_SetProgress(window_, 1.0);
  // Both calls with 1.0 get through even though the clock does not move between them.
  ASSERT_EQ(Platform().fractions.size(), expected.size() + 2);
  EXPECT_EQ(Platform().fractions.back(), 1.0);
}

TEST_F(ProgressWindowTest, AfterAPauseCallsCatchUpWithTheClock) {
  ASSERT_TRUE(ProgressWindow_Create(&window_, "t", "x"));
  ProgressWindow_SetProgress(window_, 0.1);  // due at 1000, next at 1040
  Advance(130);                              // now 1130
  for (double fraction : {0.2, 0.21, 0.22, 0.23, 0.24}) ProgressWindow_SetProgress(window_, fraction);
  // 1040, 1080 and 1120 are behind the clock; 1160 is not.
  const std::vector<double> expected = {0.1, 0.2, 0.21, 0.22};
  // After the pause three calls are admitted at once, one for each due time the clock has passed,
  // and 0.23 and 0.24 are dropped.
  EXPECT_EQ(Platform().fractions, expected);
}

TEST_F(ProgressWindowTest, TheNotificationCenterPassPumpsOneEvent) {
  ASSERT_TRUE(ProgressWindow_Create(&window_, "t", "x"));
  int32_t pumped = Fake().pumpedEvents;
  // While a progress window exists, each notification center pass pumps one platform event.
  NotificationCenter_Process();
  EXPECT_EQ(Fake().pumpedEvents, pumped + 1);
  const nativeuitest::FakeProgress* platform = &Platform();
  ProgressWindow_Delete(&window_);
  EXPECT_EQ(window_, nullptr);
  EXPECT_TRUE(platform->destroyed);
  // After deletion a further pass pumps nothing.
  NotificationCenter_Process();
  EXPECT_EQ(Fake().pumpedEvents, pumped + 1) << "the observer went with the window";
}

TEST_F(ProgressWindowTest, NullPointersAbort) {
  EXPECT_DEATH(ProgressWindow_Create(nullptr, "t", "x"), "Pointer is NULL");
  EXPECT_DEATH(ProgressWindow_Delete(nullptr), "Pointer is NULL");
  // Deleting through a pointer to a null window also aborts, because window_ is still null here.
  EXPECT_DEATH(ProgressWindow_Delete(&window_), "Pointer is NULL");
  EXPECT_DEATH(ProgressWindow_SetProgress(nullptr, 0.5), "Pointer is NULL");
}

}  // namespace
