// Localisation: the chain of locales with its document loads counted, the language and country
// overrides, the decoding of translations and the localising message box.
#include "skin/l10n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/linux/platform-info.h"
#include "core/str.h"
#include "tests/core/nativeui-test-support.h"
#include "tests/core/test-support.h"

namespace {

// Serves locale documents from a folder through the default file loader, recording every name
// asked for.
struct CountingLoader {
  // Root folder under which the requested document names are resolved; SetUp points it at the
  // test's temporary folder.
  std::string folder;
  // Every document name passed to CountingLoad, in call order, whether or not the document exists,
  // so the tests can compare it with the expected chain of lookups.
  std::vector<std::string> names;
};

// Records the name before anything else so absent documents are counted too. It returns false when
// the file reads as empty or is missing, without calling the default loader; otherwise it hands
// the full path to L10N_FileLoadCallback with a null user pointer.
bool CountingLoad(void* user, const char* documentName, void* localeDictionary) {
  auto* loader = static_cast<CountingLoader*>(user);
  loader->names.emplace_back(documentName);
  std::string path = loader->folder + "/" + documentName;
  if (TestReadFile(path).empty()) return false;
  return L10N_FileLoadCallback(nullptr, path.c_str(), localeDictionary);
}

class L10NTest : public ::testing::Test {
 protected:
  // The counting loader is installed after L10N_Init, so every test starts with a fresh library
  // whose loads all go through this fixture's folder.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(L10N_Init());
    loader_.folder = temp_.path();
    // User pointers of callback slots must be even; the loader is an aligned object.
    ASSERT_TRUE(L10N_SetLoadCallback(&loader_, CountingLoad));
  }
  // Removing the library state here lets the next test's Init start clean, including its memory of
  // which documents were absent.
  void TearDown() override { L10N_Remove(); }

  // Names carry the "locale/" subfolder because the chain asks for names of the form
  // "locale/xx.json".
  void Document(const std::string& name, const std::string& json) { TestWriteFile(temp_.File(name), json); }

  // Localisation happens in place: the id is the buffer's starting content and is overwritten by
  // the translation. For example, size 4 leaves room for three bytes plus the terminator.
  std::string Localize(const char* id, int32_t size = 256, bool* found = nullptr) {
    // Keeps the vector at least one byte long when size is zero or negative.
    std::vector<char> text(static_cast<size_t>(size > 0 ? size : 1));
    String_CopyLength(text.data(), id, size);
    bool result = L10N_LocalizeString(text.data(), size);
    if (found != nullptr) *found = result;
    // When there is no translation, the buffer still holds the id, so the id comes back unchanged.
    return text.data();
  }

  TestTempDir temp_;
  alignas(16) CountingLoader loader_;
};

// "PT-br" is normalised to pt-BR, giving the chain pt-BR, pt, en-US, en. Each locale is asked for
// ".yaml" first and ".json" only if the YAML is absent, which gives seven names here.
TEST_F(L10NTest, ChainPtBrPtEnUsEnLoadsEachDocumentOnce) {
  Document("locale/en.json", R"({"Greeting": "Hello", "Farewell": "Goodbye"})");
  Document("locale/pt.yaml", R"({"Farewell": "Tchau"})");
  ASSERT_TRUE(L10N_SetLanguage("PT-br"));
  // The first lookup loads the whole chain, even though "Greeting" is only found in the last
  // member.
  EXPECT_EQ(Localize("Greeting"), "Hello");
  const std::vector<std::string> chain = {
      "locale/pt-BR.yaml", "locale/pt-BR.json", "locale/pt.yaml",  // found: its ".json" is not asked for
      "locale/en-US.yaml", "locale/en-US.json", "locale/en.yaml",  "locale/en.json",
  };
  EXPECT_EQ(loader_.names, chain);
  // Later texts come from the loaded members: nothing is loaded again, absent documents included.
  EXPECT_EQ(Localize("Farewell"), "Tchau");
  EXPECT_EQ(Localize("Greeting"), "Hello");
  bool found = true;
  // A missing id leaves the buffer as the id and reports false.
  EXPECT_EQ(Localize("Missing_Id", 256, &found), "Missing_Id");
  EXPECT_FALSE(found);
  EXPECT_EQ(loader_.names, chain);
}

// Lookups go through the chain in order. "Title" comes from pt-BR, "Only" from pt, "Color" from
// en-US (not en's "Colour") and "Last" from en.
TEST_F(L10NTest, FirstLocaleOfTheChainWins) {
  Document("locale/pt-BR.json", R"({"Title": "Título BR"})");
  Document("locale/pt.json", R"({"Title": "Título", "Only": "Só pt"})");
  Document("locale/en-US.json", R"({"Title": "Title US", "Color": "Color"})");
  Document("locale/en.json", R"({"Title": "Title", "Color": "Colour", "Last": "Last"})");
  ASSERT_TRUE(L10N_SetLanguage("pt-BR"));
  EXPECT_EQ(Localize("Title"), "Título BR");
  EXPECT_EQ(Localize("Only"), "Só pt");
  EXPECT_EQ(Localize("Color"), "Color");
  EXPECT_EQ(Localize("Last"), "Last");
}

// The chain is fr-CA, fr, en-US, en. That is two names for each, asked for on the first pass only;
// passes two and three load nothing.
TEST_F(L10NTest, AbsentDocumentsAreLookedForOncePerRun) {
  ASSERT_TRUE(L10N_SetLanguage("fr-CA"));
  for (int pass = 0; pass < 3; ++pass) Localize("Anything");
  EXPECT_EQ(loader_.names.size(), 8u) << "two names for each of the four locales, once";
}

// A bare "de" gives the chain de, en-US, en, which is six names.
TEST_F(L10NTest, WithoutACountryThePairIsNotTried) {
  ASSERT_TRUE(L10N_SetLanguage("de"));
  Localize("Anything");
  const std::vector<std::string> chain = {"locale/de.yaml",    "locale/de.json", "locale/en-US.yaml",
                                          "locale/en-US.json", "locale/en.yaml", "locale/en.json"};
  EXPECT_EQ(loader_.names, chain);
}

// SetLanguage still succeeds, but "../" never becomes a document name; only the en-US and en
// fallbacks are asked for.
TEST_F(L10NTest, LocaleNamesThatAreNoNamesAreNotLoaded) {
  ASSERT_TRUE(L10N_SetLanguage("../"));
  Localize("Anything");
  for (const std::string& name : loader_.names) EXPECT_EQ(name.find(".."), std::string::npos) << name;
  EXPECT_EQ(loader_.names.size(), 4u) << "only the two fallbacks";
}

TEST_F(L10NTest, LanguageAndCountryOverrides) {
  // Buffers are sized by the library's own constants.
  char language[kL10NLanguageSize];
  char country[kL10NCountrySize];
  ASSERT_TRUE(L10N_SetLanguage("pt-BR"));
  ASSERT_TRUE(L10N_GetLanguage(language, sizeof(language)));
  ASSERT_TRUE(L10N_GetCountry(country, sizeof(country)));
  EXPECT_STREQ(language, "pt");
  EXPECT_STREQ(country, "BR");
  // SetLanguage without a country clears the country set earlier ...
  ASSERT_TRUE(L10N_SetLanguage("de"));
  ASSERT_TRUE(L10N_GetLanguage(language, sizeof(language)));
  EXPECT_STREQ(language, "de");
  // The return value is not checked here; the comparison with the platform's country decides the
  // test.
  L10N_GetCountry(country, sizeof(country));
  char system[kL10NSystemValueSize];
  Platform_GetUserCountry(system, sizeof(system));
  EXPECT_STREQ(country, system) << "back to the system's country";
  // ... SetCountry without a language keeps the language, and with one sets both.
  ASSERT_TRUE(L10N_SetCountry("AT"));
  ASSERT_TRUE(L10N_GetLanguage(language, sizeof(language)));
  ASSERT_TRUE(L10N_GetCountry(country, sizeof(country)));
  EXPECT_STREQ(language, "de");
  EXPECT_STREQ(country, "AT");
  // A "language-country" value sets both parts at once.
  ASSERT_TRUE(L10N_SetCountry("fr-CH"));
  ASSERT_TRUE(L10N_GetLanguage(language, sizeof(language)));
  ASSERT_TRUE(L10N_GetCountry(country, sizeof(country)));
  EXPECT_STREQ(language, "fr");
  EXPECT_STREQ(country, "CH");
}

// The system locale is read from LC_ALL. "pt_BR.UTF-8" yields language "pt" and country "BR", and
// the same value is used for the chain.
TEST_F(L10NTest, SystemLanguageWithoutOverride) {
  const char* previous = getenv("LC_ALL");
  std::string saved = previous != nullptr ? previous : "";
  setenv("LC_ALL", "pt_BR.UTF-8", 1);
  L10N_Remove();  // forget what an earlier read cached
  ASSERT_TRUE(L10N_Init());
  // The loader is set again because the new Init starts without the fixture's callback.
  L10N_SetLoadCallback(&loader_, CountingLoad);
  // The document is written after Init but before the first lookup, which is when loading happens.
  Document("locale/pt-BR.json", R"({"Title": "Título BR"})");
  char language[kL10NSystemValueSize];
  char country[kL10NSystemValueSize];
  EXPECT_TRUE(L10N_GetLanguage(language, sizeof(language)));
  EXPECT_TRUE(L10N_GetCountry(country, sizeof(country)));
  EXPECT_STREQ(language, "pt");
  EXPECT_STREQ(country, "BR");
  EXPECT_EQ(Localize("Title"), "Título BR");
  if (previous != nullptr) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

// Translations are data: references are decoded once, and nothing else is interpreted.
struct DecodeCase {
  const char* label;
  // The case's text as written inside the JSON string, so JSON escapes such as "\r\n" are still
  // undone by the JSON parser before references are decoded.
  const char* stored;  // as written in the JSON document
  // The text Localize is expected to return.
  const char* shown;
};

// References are decoded in a single pass. For example, "&amp;lt;b&amp;gt;" becomes "&lt;b&gt;"
// and is not decoded a second time into "<b>".
constexpr DecodeCase kDecodeCases[] = {
    {"named ampersand", "Save &amp; Exit", "Save & Exit"},
    {"named references", "&lt;b&gt; &quot;x&quot;", "<b> \"x\""},
    {"decimal reference", "Caf&#233;", "Café"},
    {"hexadecimal reference", "Caf&#xE9;", "Café"},
    {"a decoded ampersand starts nothing", "&amp;lt;b&amp;gt;", "&lt;b&gt;"},
    {"a numeric ampersand starts nothing either", "&#38;lt;script&#38;gt;", "&lt;script&gt;"},
    {"a numeric ampersand before a numeric reference", "&#38;#60;", "&#60;"},
    {"markup stays text", "<b>bold</b> <script>x()</script>", "<b>bold</b> <script>x()</script>"},
    {"macros and formats stay text", "{contentUrl} %s %n $HOME", "{contentUrl} %s %n $HOME"},
    {"unknown names stay as written", "&nosuchname; & alone", "&nosuchname; & alone"},
    {"line breaks are dropped", "one\\r\\ntwo", "onetwo"},
};

// Builds one document with keys Case0, Case1 and so on. Only double quotes are escaped, so the
// backslashes of each case reach the JSON parser as escapes.
TEST_F(L10NTest, TranslationsAreDecodedOnce) {
  std::string json = "{";
  for (size_t index = 0; index < std::size(kDecodeCases); ++index) {
    if (index > 0) json += ",";
    json += "\"Case" + std::to_string(index) + "\": \"";
    for (const char* at = kDecodeCases[index].stored; *at != 0; ++at) {
      if (*at == '"') json += '\\';
      json += *at;
    }
    json += "\"";
  }
  Document("locale/en.json", json + "}");
  // en-US is chosen so that the chain reaches en.json, the only document written.
  ASSERT_TRUE(L10N_SetLanguage("en-US"));
  for (size_t index = 0; index < std::size(kDecodeCases); ++index) {
    SCOPED_TRACE(kDecodeCases[index].label);
    bool found = false;
    EXPECT_EQ(Localize(("Case" + std::to_string(index)).c_str(), 256, &found), kDecodeCases[index].shown);
    EXPECT_TRUE(found);
  }
}

// FindString takes a dictionary of locale dictionaries and returns the stored text without
// decoding any references.
TEST_F(L10NTest, FindStringGivesTheTextAsWritten) {
  void* locales = nullptr;
  ASSERT_TRUE(Dictionary_Create(&locales));
  void* item = nullptr;
  void* member = nullptr;
  // Creates the "en" member; the returned member is the dictionary the strings go into.
  ASSERT_TRUE(Dictionary_EnsureDictionary(locales, "en", &item, &member));
  ASSERT_TRUE(Dictionary_SetStringByKey(member, "Save", "Save &amp; Exit"));
  char out[64] = "unchanged";
  EXPECT_TRUE(L10N_FindString(locales, "en", "Save", out, sizeof(out)));
  EXPECT_STREQ(out, "Save &amp; Exit");
  EXPECT_FALSE(L10N_FindString(locales, "en", "Other", out, sizeof(out)));
  // A missing key clears the output to an empty string.
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(L10N_FindString(locales, "de", "Save", out, sizeof(out)));
  Dictionary_Release(&locales);
}

// "&#233;" decodes to the two bytes C3 A9. With size 4, three bytes fit, so the second character,
// which would need bytes 3 and 4, is dropped whole. With size 6, "Save & Exit" keeps "Save ".
TEST_F(L10NTest, TranslationIsCutAtWholeCharacters) {
  Document("locale/en.json", R"({"A": "&#233;&#233;&#233;", "P": "Save &amp; Exit"})");
  ASSERT_TRUE(L10N_SetLanguage("en"));
  // The id and its translation share the caller's buffer.
  EXPECT_EQ(Localize("A", 4), "\xC3\xA9");
  EXPECT_EQ(Localize("P", 6), "Save ");
}

// Before Init, Localize returns the id, reports false and never calls the loader.
TEST_F(L10NTest, NothingIsLocalisedBeforeInit) {
  L10N_Remove();
  Document("locale/en.json", R"({"Greeting": "Hello"})");
  bool found = true;
  EXPECT_EQ(Localize("Greeting", 64, &found), "Greeting");
  EXPECT_FALSE(found);
  EXPECT_TRUE(loader_.names.empty());
  // Init runs again so that TearDown's Remove finds an initialised library.
  ASSERT_TRUE(L10N_Init());
}

// The default loader parses JSON whatever the file extension; invalid JSON and a missing file both
// return false.
TEST_F(L10NTest, DefaultLoaderReadsJsonWhateverTheName) {
  Document("plain.yaml", R"({"A": "one", "B": "two"})");
  Document("broken.json", "{not json");
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  EXPECT_TRUE(L10N_FileLoadCallback(nullptr, temp_.File("plain.yaml").c_str(), dictionary));
  const char* text = nullptr;
  ASSERT_TRUE(Dictionary_GetStringPtrByKey(dictionary, "B", &text));
  EXPECT_STREQ(text, "two");
  EXPECT_FALSE(L10N_FileLoadCallback(nullptr, temp_.File("broken.json").c_str(), dictionary));
  EXPECT_FALSE(L10N_FileLoadCallback(nullptr, temp_.File("missing.json").c_str(), dictionary));
  Dictionary_Release(&dictionary);
}

// The message box override, shown through the recording back end of the native interface.
class L10NMessageBoxTest : public nativeuitest::NativeUIFixture {
 protected:
  // The native UI fixture is set up first and torn down last, around the localisation state.
  void SetUp() override {
    NativeUIFixture::SetUp();
    TestCore_Init();
    ASSERT_TRUE(L10N_Init());
    loader_.folder = temp_.path();
    L10N_SetLoadCallback(&loader_, CountingLoad);
    // "&#8211;" is a numeric reference, and the test expects it to show as the UTF-8 bytes E2 80
    // 93.
    TestWriteFile(temp_.File("locale/en.json"),
                  R"({"Host_SingleInstance": "Already running &amp; busy", "Crash_Title": "Tarnwell &#8211; crash"})");
    L10N_SetLanguage("en-US");
    // With this override installed, NativeWindow_MessageBox passes its title and text through
    // localisation before the alert is shown.
    NativeUI_MessageBoxOverride(L10N_MessageBoxOverride);
  }
  void TearDown() override {
    // The override is cleared before the library is removed, the reverse order of SetUp.
    NativeUI_MessageBoxOverride(nullptr);
    L10N_Remove();
    NativeUIFixture::TearDown();
  }
  TestTempDir temp_;
  alignas(16) CountingLoader loader_;
};

TEST_F(L10NMessageBoxTest, TitleAndTextAreLocalised) {
  // A queued response answers the alert that the message box raises.
  nativeuitest::Fake().alertResponses = {kNativeAlertFirstButton};
  // The title argument ends up in the alert's message and the text argument in its informative
  // text.
  NativeWindow_MessageBox(nullptr, "Host_SingleInstance", "Crash_Title", 16);
  ASSERT_EQ(nativeuitest::Fake().alerts.size(), 1u);
  EXPECT_EQ(nativeuitest::Fake().alerts[0].message, "Tarnwell \xE2\x80\x93 crash");
  EXPECT_EQ(nativeuitest::Fake().alerts[0].informativeText, "Already running & busy");
}

TEST_F(L10NMessageBoxTest, TextsWithoutTranslationShowAsGiven) {
  // Neither string is a translation id, so both are shown as given, without any reference
  // decoding.
  NativeWindow_MessageBox(nullptr, "Disk &amp; full", "Plain <b>title</b>", 0);
  ASSERT_EQ(nativeuitest::Fake().alerts.size(), 1u);
  EXPECT_EQ(nativeuitest::Fake().alerts[0].message, "Plain <b>title</b>");
  EXPECT_EQ(nativeuitest::Fake().alerts[0].informativeText, "Disk &amp; full") << "only translations are decoded";
}

}  // namespace
