// The self-update progress dialog on the recording back end: localised title and text, the bar
// following "overallProgress", and the window closed by any workflow run's completion.
#include "host/progressdlg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "skin/l10n.h"
#include "tests/core/nativeui-test-support.h"
#include "tests/core/test-support.h"

namespace {

using nativeuitest::Fake;

// Load callback for the locale. It answers only "locale/en.json" and returns false for any other
// document. It parses the JSON text into a fresh dictionary, merges that dictionary's root into
// localeDictionary with overwrite, and returns whether the text parsed.
bool LoadEnglish(void*, const char* documentName, void* localeDictionary) {
  if (std::string(documentName) != "locale/en.json") return false;
  void* document = nullptr;
  Dictionary_Create(&document);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, document);
  const char text[] = R"({"Host": "Tarnwell", "Host_SelfUpdating": "Updating Tarnwell &amp; friends"})";
  // sizeof text - 1 leaves out the terminating NUL.
  bool loaded = JSON_LoadBuffer(json, text, sizeof text - 1);
  JSON_Release(&json);
  void* root = nullptr;
  // Merges only when a root container exists. Without one, the text may still have parsed, so the
  // function can return true having merged nothing.
  if (loaded && Dictionary_SkipRootContainer(document, &root) && root != nullptr)
    Dictionary_Merge(localeDictionary, root, kDictionaryMergeOverwrite);
  Dictionary_Release(&document);
  return loaded;
}

// The information of a "Task"/"Status" from JSON text ("" for none); released by the caller.
void* Status(const char* text) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // An empty text yields an empty dictionary without any parsing; FireStatus then fires that
  // dictionary itself.
  if (text[0] == 0) return dictionary;
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  JSON_LoadBuffer(json, text, static_cast<int32_t>(strlen(text)));
  JSON_Release(&json);
  void* root = nullptr;
  Dictionary_SkipRootContainer(dictionary, &root);
  return dictionary;
}

class ProgressDialogTest : public nativeuitest::NativeUIFixture {
 protected:
  void SetUp() override {
    NativeUIFixture::SetUp();
    ASSERT_TRUE(L10N_Init());
    L10N_SetLanguage("en");
    // Static, so the address handed to L10N stays valid after SetUp returns.
    alignas(16) static int loader = 0;
    L10N_SetLoadCallback(&loader, LoadEnglish);
  }
  void TearDown() override {
    L10N_Remove();
    NativeUIFixture::TearDown();
  }
  // Fires "Task"/"Status" from sender "task-1" with the parsed root, or with the whole dictionary
  // when there is no root. The dictionary is released right after the fire, so any receiver must
  // use it during the fire.
  void FireStatus(const char* text) {
    void* information = Status(text);
    void* root = nullptr;
    if (!Dictionary_SkipRootContainer(information, &root) || root == nullptr) root = information;
    NotificationCenter_Fire("Task", "Status", "task-1", root);
    Dictionary_Release(&information);
  }
  void Complete(const char* sender) { NotificationCenter_Fire("WorkflowRun", "Complete", sender, nullptr); }
  // at(0) throws when no window was recorded, so a missing window fails the test instead of
  // reading past the end.
  nativeuitest::FakeProgress& Window() { return *Fake().progressWindows.at(0); }
};

TEST_F(ProgressDialogTest, ShowsTheLocalisedTitleAndText) {
  ASSERT_TRUE(ProgressDialog_Start("Host", "Host_SelfUpdating"));
  ASSERT_EQ(Fake().progressWindows.size(), 1u);
  EXPECT_EQ(Window().title, "Tarnwell");
  EXPECT_EQ(Window().text, "Updating Tarnwell & friends");
  EXPECT_FALSE(Window().destroyed);
  // Closes the window, so no dialog is left observing after the test.
  Complete("run-1");
}

struct StatusCase {
  const char* label;
  const char* status;
  std::vector<double> fractions;  // what the bar was set to
};

TEST_F(ProgressDialogTest, BarFollowsOnlyANonNegativeOverallProgress) {
  // 0 and 1 are accepted as well as fractions. Negative values, a missing key, a text value and no
  // information at all leave the bar untouched.
  const StatusCase kCases[] = {
      {"a fraction", R"({"overallProgress": 0.25})", {0.25}},
      {"a whole number", R"({"overallProgress": 1})", {1.0}},
      {"zero", R"({"overallProgress": 0})", {0.0}},
      {"negative", R"({"overallProgress": -1})", {}},
      {"missing", R"({"progress": 0.5})", {}},
      {"text", R"({"overallProgress": "0.5"})", {}},
      {"no information", "", {}},
  };
  for (const StatusCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Clears the recorded windows, so at(0) is this case's window.
    Fake().Reset();
    Advance(1000);  // past the window's update interval
    ASSERT_TRUE(ProgressDialog_Start("Host", "Host_SelfUpdating"));
    FireStatus(c.status);
    EXPECT_EQ(Window().fractions, c.fractions);
    // Each case closes its own window before the next one starts.
    Complete("run-1");
  }
}

TEST_F(ProgressDialogTest, AnyRunCompletionClosesTheWindowAndStopsObserving) {
  ASSERT_TRUE(ProgressDialog_Start("Host", "Host_SelfUpdating"));
  // The sender matches no particular run, yet it still closes the window.
  Complete("some-other-run");
  EXPECT_TRUE(Window().destroyed);
  Advance(1000);
  FireStatus(R"({"overallProgress": 0.5})");
  // After completion the dialog no longer observes status, so the bar gets no update.
  EXPECT_TRUE(Window().fractions.empty());
  Complete("run-2");  // a second completion finds nothing left to close
  // The second completion opens no window either; the one from the start is still the only window
  // recorded.
  EXPECT_EQ(Fake().progressWindows.size(), 1u);
}

}  // namespace
