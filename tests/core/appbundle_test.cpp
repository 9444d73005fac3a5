// Tests of the bundle of an executable, the Info.plist information values of a bundle whose
// executable is not an ELF file, and the executable path a bundle's product name gives.
#include "core/appbundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "tests/core/test-support.h"

namespace {

// Creates any missing parent directories, then writes the bytes exactly as given, replacing an
// existing file.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Wraps key/value entries in a minimal XML plist dictionary.
std::string Plist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

// One key with a string value, in plist form.
std::string Entry(const char* key, const char* value) {
  return std::string("<key>") + key + "</key><string>" + value + "</string>";
}

class AppBundleTest : public ::testing::Test {
 protected:
  // TestCore_Init runs before each test, and directory_ gives each test its own temporary
  // directory.
  void SetUp() override { TestCore_Init(); }
  TestTempDir directory_;
};

TEST(AppBundlePaths, BundleOfAnExecutable) {
  struct PathCase {
    const char* executable;
    const char* bundle;
  };
  // A ".app" component matches regardless of case, as do Contents/MacOS. Nested bundles give the
  // innermost one. A path with no bundle, or an executable outside Contents/MacOS, gives its own
  // directory.
  constexpr PathCase kCases[] = {
      {"/Applications/Tool.app/Contents/MacOS/Tool", "/Applications/Tool.app"},
      {"/Applications/Tool.APP/contents/macos/Tool", "/Applications/Tool.APP"},
      {"/Applications/Outer.app/Contents/Frameworks/Inner.app/Contents/MacOS/Inner",
       "/Applications/Outer.app/Contents/Frameworks/Inner.app"},
      {"/usr/local/bin/tool", "/usr/local/bin"},
      {"/Applications/Tool.app/Contents/Resources/helper", "/Applications/Tool.app/Contents/Resources"},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.executable);
    char bundle[256] = "unchanged";
    EXPECT_TRUE(MachOFile_GetAppBundlePath(c.executable, bundle, sizeof(bundle)));
    EXPECT_STREQ(bundle, c.bundle);
  }
  // Eight bytes cannot hold "/Applications/Tool.app", so the call fails.
  char small[8];
  EXPECT_FALSE(MachOFile_GetAppBundlePath("/Applications/Tool.app/Contents/MacOS/Tool", small, sizeof(small)));
}

struct PlistCase {
  const char* label;
  std::string entries;
  const char* key;
  const char* value;  // null: no such value
};

// ProductVersion prefers CFBundleShortVersionString over CFBundleVersion, ProductName prefers
// CFBundleName over CFBundleExecutable, and LegalCopyright prefers NSHumanReadableCopyright over
// CFBundleGetInfoString. Keys match regardless of case ("productname"), and unlisted keys such as
// CommandLine are read as stored.
TEST_F(AppBundleTest, InfoPlistValuesOfABundleWithoutAnELFExecutable) {
  const PlistCase cases[] = {
      {"file version", Entry("CFBundleVersion", "10.2"), "FileVersion", "10.2"},
      {"short version first", Entry("CFBundleVersion", "10.2") + Entry("CFBundleShortVersionString", "10"),
       "ProductVersion", "10"},
      {"product version falls back", Entry("CFBundleVersion", "10.2"), "ProductVersion", "10.2"},
      {"bundle name first", Entry("CFBundleExecutable", "Exe") + Entry("CFBundleName", "Name"), "ProductName", "Name"},
      {"executable name falls back", Entry("CFBundleExecutable", "Exe"), "productname", "Exe"},
      {"copyright", Entry("NSHumanReadableCopyright", "(C) Tarnwell") + Entry("CFBundleGetInfoString", "info"),
       "LegalCopyright", "(C) Tarnwell"},
      {"copyright falls back", Entry("CFBundleGetInfoString", "info"), "LegalCopyright", "info"},
      {"company", Entry("CFBundleCompanyName", "Tarnwell Co"), "CompanyName", "Tarnwell Co"},
      {"any other key", Entry("CommandLine", "--skin app"), "commandline", "--skin app"},
      {"no version", Entry("CFBundleName", "Name"), "FileVersion", nullptr},
  };
  int index = 0;
  for (const PlistCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own bundle, so no row reads another row's Info.plist.
    std::string bundle = directory_.File("Tool" + std::to_string(index++) + ".app");
    WriteFile(bundle + "/Contents/Info.plist", Plist(c.entries));
    // The executable's content is not an ELF file, so each value must come from Info.plist.
    WriteFile(bundle + "/Contents/MacOS/Tool", "\xcf\xfa\xed\xfe not an ELF file");
    char value[64] = "unchanged";
    EXPECT_EQ(AppBundle_GetInfoValue(bundle.c_str(), c.key, value, sizeof(value)), c.value != nullptr);
    // On a miss the buffer is emptied rather than left as "unchanged".
    EXPECT_STREQ(value, c.value != nullptr ? c.value : "");
  }
}

TEST_F(AppBundleTest, ExecutableInsideABundleReadsTheBundle) {
  std::string bundle = directory_.File("Reader.app");
  WriteFile(bundle + "/Contents/Info.plist", Plist(Entry("CFBundleName", "Reader") + Entry("CFBundleVersion", "3.1")));
  WriteFile(bundle + "/Contents/MacOS/Reader", "mach-o stand-in");
  char value[64] = "";
  // Given the executable inside Contents/MacOS, the lookup climbs to the enclosing bundle and
  // reads its Info.plist.
  EXPECT_TRUE(AppBundle_GetInfoValue((bundle + "/Contents/MacOS/Reader").c_str(), "FileVersion", value, sizeof(value)));
  EXPECT_STREQ(value, "3.1");
  // A file outside any bundle gives nothing.
  WriteFile(directory_.File("loose/tool"), "tool");
  EXPECT_FALSE(AppBundle_GetInfoValue(directory_.File("loose/tool").c_str(), "FileVersion", value, sizeof(value)));

  char executable[kPathMaxSize];
  // The path is the bundle plus /Contents/MacOS/ plus the product name, here CFBundleName
  // "Reader".
  EXPECT_TRUE(AppBundle_GetMachOPath(bundle.c_str(), executable, sizeof(executable)));
  EXPECT_EQ(std::string(executable), bundle + "/Contents/MacOS/Reader");
  // Ten bytes cannot hold the path, so the call fails.
  EXPECT_FALSE(AppBundle_GetMachOPath(bundle.c_str(), executable, 10));
  std::string nameless = directory_.File("Nameless.app");
  WriteFile(nameless + "/Contents/Info.plist", Plist(Entry("CFBundleVersion", "1")));
  // With no name in Info.plist there is no path; the call fails and empties the buffer.
  EXPECT_FALSE(AppBundle_GetMachOPath(nameless.c_str(), executable, sizeof(executable)));
  EXPECT_STREQ(executable, "");
}

}  // namespace
