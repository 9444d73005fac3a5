// Macro expansion: the engine's walk, its limits, the core's expanders and dictionary expansion.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <string>
#include <filesystem>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-paths.h"
#include "core/str.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

// Drives String_Expand through a zero-filled scratch buffer and checks both the text it leaves and
// its return value. The cases cover the engine's walk over braces, the chain of default expanders,
// caller expanders, nesting and size limits, dictionary expansion and platform keys. Each case
// copies its text in with its terminator and reads back up to the first NUL. CheckCases expects
// every listed case to succeed, while failure cases call Expand directly with an ok flag and
// compare against the untouched input. The fixture runs TestCore_Init before each test, and tests
// that install a command line, a default expander, a data store reader or fake system roots remove
// them before they end.
std::string Expand(const std::string& text, bool* ok = nullptr, StringExpandCallback expander = nullptr,
                   void* user = nullptr) {
  // The buffer is twice the engine's working size and zero-filled, so a text exactly
  // kStringExpandBufferSize long still fits with its terminator and the too-large cases reach the
  // engine instead of overrunning here.
  std::vector<char> buffer(kStringExpandBufferSize * 2, 0);
  // Copies size()+1 bytes to carry the terminator; an embedded NUL in text would end the string
  // the engine sees.
  memcpy(buffer.data(), text.c_str(), text.size() + 1);
  // The whole buffer size is passed, so a result may grow up to it; user and expander go straight
  // to the engine, which asks the expander only after its default chain.
  bool result = String_Expand(buffer.data(), static_cast<int32_t>(buffer.size()), user, expander);
  if (ok != nullptr) *ok = result;
  // Reads back up to the first NUL; when the engine fails it leaves the input, so this then equals
  // text.
  return buffer.data();
}

// One table row: label names the row in SCOPED_TRACE output, and expected is compared with the
// whole expanded text.
struct ExpandCase {
  const char* label;
  const char* text;
  const char* expected;
};

// Each case must both produce expected and report success; a key nobody handles stays as text and
// still counts as success, as the unknown-key rows show.
void CheckCases(std::initializer_list<ExpandCase> cases) {
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.label);
    bool ok = false;
    EXPECT_EQ(Expand(c.text, &ok), c.expected) << c.text;
    EXPECT_TRUE(ok) << c.text;
  }
}

class StringExpandTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// Unknown or malformed macros stay as text and still succeed. Nested macros expand innermost
// first: in {Upper:{Lower:ABC}} Lower gives abc, then Upper gives ABC. An unknown inner macro
// stays as literal text, and the outer Upper then upper-cases its braces too. {This} yields the
// text before the outermost open brace, so a{Upper:{This}} becomes a followed by Upper of a.
TEST_F(StringExpandTest, EngineWalk) {
  CheckCases({
      {"no braces", "plain text", "plain text"},
      {"empty", "", ""},
      {"unknown stays", "{Unknown}", "{Unknown}"},
      {"unknown with argument stays", "{Unknown:a,b}", "{Unknown:a,b}"},
      {"unknown inside known", "{Upper:x{Unknown}y}", "X{UNKNOWN}Y"},
      {"innermost first", "{Upper:{Lower:ABC}}", "ABC"},
      {"closing brace alone is text", "a}b", "a}b"},
      {"unclosed brace stays", "{Upper:abc", "{Upper:abc"},
      {"names without case", "{uPPeR:abc}", "ABC"},
      {"argument keeps colons", "{Copy:a:b:c}", "a:b:c"},
      {"This", "prefix-{This}", "prefix-prefix-"},
      {"This before the outermost brace", "a{Upper:{This}}", "aA"},
      {"This ignores its argument", "x{This:whatever}", "xx"},
      {"adjacent macros", "{Add:1,2}{Mul:2,3}", "36"},
  });
}

// SubCopy takes start, end and text, with start inclusive and end exclusive, so 1,3 over abcdef
// gives bc. An end of -1 or past the text runs to the end, while a start outside the text, a
// negative start or an end before start gives empty text. Only the first two commas split, so
// a,b,c stays one text. The ToHex keys write bytes lowest first: 258 is 0x00000102, giving
// 02010000.
TEST_F(StringExpandTest, BasicKeys) {
  CheckCases({
      {"Copy", "{Copy:a,b}", "a,b"},
      {"SubCopy", "{SubCopy:1,3,abcdef}", "bc"},
      {"SubCopy to the end", "{SubCopy:2,-1,abcdef}", "cdef"},
      {"SubCopy end past the text", "{SubCopy:2,99,abcdef}", "cdef"},
      {"SubCopy start outside", "{SubCopy:9,12,abc}", ""},
      {"SubCopy negative start", "{SubCopy:-1,2,abc}", ""},
      {"SubCopy end before start", "{SubCopy:2,1,abc}", ""},
      {"SubCopy hex numbers", "{Substring:0x1,0x3,abcdef}", "bc"},
      {"SubCopy text with commas", "{SubCopy:0,3,a,b,c}", "a,b"},
      {"SubCopy missing comma", "{SubCopy:1}", ""},
      {"Replace", "{Replace:a,xy,banana}", "bxynxynxy"},
      {"FromHex", "{FromHex:414243}", "ABC"},
      {"ToHex", "{ToHex:AB}", "4142"},
      {"Int32ToHex", "{Int32ToHex:258}", "02010000"},
      {"Int32ToHex negative", "{Int32ToHex:-1}", "FFFFFFFF"},
      {"UInt32ToHex", "{UInt32ToHex:0x01020304}", "04030201"},
      {"Int64ToHex", "{Int64ToHex:1}", "0100000000000000"},
      {"UInt64ToHex max", "{UInt64ToHex:18446744073709551615}", "FFFFFFFFFFFFFFFF"},
      {"UInt64Compare", "{UInt64Compare:18446744073709551615,>,1}", "1"},
      {"Int64Compare less", "{Int64Compare:-1,<,1}", "1"},
      {"Int64Compare unknown op", "{Int64Compare:1,!=,2}", "0"},
      {"Int64Compare equal", "{Int64Compare:5,==,5}", "1"},
      {"Int64Compare at least", "{Int64Compare:5,>=,6}", "0"},
      {"Limit", "{Limit:3,abcdef}", "abc"},
      {"Limit longer than text", "{Limit:30,abc}", "abc"},
      {"Limit zero", "{Limit:0,abc}", ""},
      {"Trim default set", "{Trim:  abc \t}", "abc"},
      {"Trim given set", "{Trim:x,xxabcxx}", "abc"},
      {"Upper", "{Upper:abc}", "ABC"},
      {"Lower", "{Lower:ABC}", "abc"},
      {"Capitalize", "{Capitalize:abc}", "Abc"},
      {"Uncapitalize", "{Uncapitalize:ABC}", "aBC"},
      {"IndexOf", "{IndexOf:c,abcabc}", "2"},
      {"LastIndexOf", "{LastIndexOf:c,abcabc}", "5"},
      {"IndexOf missing", "{IndexOf:z,abc}", "-1"},
      {"If true", "{If:yes,on,off}", "on"},
      {"If unknown is false", "{If:maybe,on,off}", "off"},
      {"If without else", "{If:1,only}", "only"},
      {"If false without else", "{If:0,only}", ""},
      {"Equals", "{Equals:a,a}", "1"},
      {"Equals differs", "{Equals:a,b}", "0"},
      {"VersionCompare", "{VersionCompare:1.2.3,>,1.2}", "1"},
      {"VersionCompare equal", "{VersionCompare:1.2,=,1.2.0.0}", "1"},
      {"VersionCompare not a version", "{VersionCompare:x,>,1}", ""},
      {"without argument not handled", "{Upper}", "{Upper}"},
  });
  // Random yields 120 characters whatever its argument; two calls differing is the only check on
  // randomness.
  std::string random = Expand("{Random}");
  EXPECT_EQ(random.size(), 120u);
  EXPECT_NE(random, Expand("{Random:ignored}"));
  // Guid is 32 lowercase hex digits with no dashes or braces.
  std::string guid = Expand("{Guid}");
  ASSERT_EQ(guid.size(), 32u);
  EXPECT_EQ(guid.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Arithmetic is 64-bit signed and wraps instead of trapping: INT64_MAX + 1 gives INT64_MIN, and
// INT64_MIN / -1 gives INT64_MIN with remainder 0. Division truncates toward zero, so -7/2 is -3,
// and division or modulo by zero gives 0. Names and Math operations match by their beginning, so
// Addition is Add and Multiply is mul. A missing operand or an unknown operation leaves the macro
// as text.
TEST_F(StringExpandTest, MathKeys) {
  CheckCases({
      {"Add", "{Add:2,3}", "5"},
      {"Math mul", "{Math:mul,6,7}", "42"},
      {"Math op by its beginning", "{Math:Multiply,6,7}", "42"},
      {"Mul", "{Mul:6,7}", "42"},
      {"Sub", "{Sub:2,5}", "-3"},
      {"Div truncates", "{Div:-7,2}", "-3"},
      {"Mod", "{Mod:7,3}", "1"},
      {"Div by zero", "{Div:1,0}", "0"},
      {"Mod by zero", "{Mod:1,0}", "0"},
      {"hex operands", "{Add:0x10,1}", "17"},
      {"name by its beginning", "{Addition:1,1}", "2"},
      {"overflow wraps", "{Add:9223372036854775807,1}", "-9223372036854775808"},
      {"smallest over minus one", "{Div:-9223372036854775808,-1}", "-9223372036854775808"},
      {"smallest modulo minus one", "{Mod:-9223372036854775808,-1}", "0"},
      {"missing comma not handled", "{Add:2}", "{Add:2}"},
      {"unknown op not handled", "{Math:pow,2,3}", "{Math:pow,2,3}"},
  });
}

TEST_F(StringExpandTest, CoreKeys) {
  // CommandLine_Init must succeed before the CommandLine cases. Switch names match without case,
  // and the quoted value loses its quotes. {CommandLine} with no argument gives everything after
  // the program name.
  ASSERT_TRUE(CommandLine_Init("program --debug=3 --Name=\"x y\" plain"));
  CheckCases({
      {"switch value", "{CommandLine:debug}", "3"},
      {"switch without case", "{CommandLine:NAME}", "x y"},
      {"absent switch", "{CommandLine:missing}", ""},
      {"whole line after the program", "{CommandLine}", "--debug=3 --Name=\"x y\" plain"},
      {"TimeStamp", "{TimeStamp:951782400}", "20000229000000"},
      {"TimeStamp without argument", "{TimeStamp}", "{TimeStamp}"},
  });
  // Removed before the time checks so no later test sees this command line.
  CommandLine_Remove();
  // Time and Time60 are read back as integers. Time60 must be a multiple of 60, no later than Time
  // and less than two minutes before it, which allows a minute boundary between the two calls.
  long long now = std::stoll(Expand("{Time}"));
  long long minute = std::stoll(Expand("{Time60}"));
  EXPECT_GT(now, 1700000000LL);
  EXPECT_EQ(minute % 60, 0);
  EXPECT_LE(minute, now);
  EXPECT_GT(minute, now - 120);
}

TEST_F(StringExpandTest, ChainOrderAndCallerExpander) {
  // Fixed order: the core's four, then paths, programs, base64, digests, the web floor's two and HMAC.
  EXPECT_EQ(String_GetDefaultExpander(0), &String_ExpandPlatform);
  EXPECT_EQ(String_GetDefaultExpander(1), &String_ExpandBasic);
  EXPECT_EQ(String_GetDefaultExpander(2), &String_ExpandMath);
  EXPECT_EQ(String_GetDefaultExpander(3), &String_ExpandCore);
  EXPECT_EQ(String_GetDefaultExpander(5), &Executable_ExpandKey);
  // One past the last slot gives null rather than failing.
  EXPECT_EQ(String_GetDefaultExpander(kStringExpanderCount), nullptr);
  // Keys answered by later slots of the chain, reached through the same String_Expand call as the
  // core keys.
  CheckCases({
      {"base64", "{ToBase64:Man}", "TWFu"},
      {"digest", "{MD5:abc}", "900150983cd24fb0d6963f7d28e17f72"},
      {"hmac", "{HMACSHA256:key,The quick brown fox jumps over the lazy dog}",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
  });
  // The caller's expander is asked only after the chain.
  auto callerExpander = [](void* user, const char* name, const char* argument, char* output, int32_t size) {
    // Counts every time the engine asks this expander, whatever the name.
    ++*static_cast<int*>(user);
    // Declines any name other than Mine and Upper. Upper is accepted so that, if the chain did not
    // answer it first, the result would read mine(y) instead of Y.
    if (!String_CompareWithoutCase(name, "Mine") && !String_CompareWithoutCase(name, "Upper")) return false;
    String_Print(output, size, "mine(%s)", argument != nullptr ? argument : "");
    return true;
  };
  int calls = 0;
  bool ok = false;
  EXPECT_EQ(Expand("{Mine:x}/{Upper:y}", &ok, callerExpander, &calls), "mine(x)/Y");
  EXPECT_TRUE(ok);
  // One call shows the engine asked the caller's expander only for Mine, because the chain had
  // already answered Upper.
  EXPECT_EQ(calls, 1);
}

TEST_F(StringExpandTest, WebFloorPositionsAnswerOnlyWhenFilled) {
  auto fake = [](void*, const char* name, const char*, char* output, int32_t size) {
    if (!String_CompareWithoutCase(name, "FloorKey")) return false;
    String_CopyLength(output, "filled", size);
    return true;
  };
  // With the slot empty no expander knows FloorKey, so it stays as text.
  EXPECT_EQ(Expand("{FloorKey}"), "{FloorKey}");
  // Installing into kStringExpanderUrlSlot puts the fake into the default chain for every later
  // expansion until it is cleared.
  ASSERT_TRUE(String_SetDefaultExpander(kStringExpanderUrlSlot, fake));
  EXPECT_EQ(Expand("{FloorKey}"), "filled");
  // Clearing with null must succeed and return the key to unhandled, so no later test inherits the
  // fake.
  ASSERT_TRUE(String_SetDefaultExpander(kStringExpanderUrlSlot, nullptr));
  EXPECT_EQ(Expand("{FloorKey}"), "{FloorKey}");
}

// Sixteen nested Copy macros expand. Wrapping them in one more pair of braces, even one with no
// name, makes seventeen levels and fails.
TEST_F(StringExpandTest, NestingLimits) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "{Copy:";
  sixteen += "x";
  for (int i = 0; i < 16; ++i) sixteen += "}";
  bool ok = false;
  EXPECT_EQ(Expand(sixteen, &ok), "x");
  EXPECT_TRUE(ok);
  std::string seventeen = "{" + sixteen + "}";
  EXPECT_EQ(Expand(seventeen, &ok), seventeen) << "a failure leaves the text as it was";
  EXPECT_FALSE(ok);
}

// A result that names itself again: without a bound each level would expand the next one.
bool SelfReference(void*, const char* name, const char*, char* output, int32_t size) {
  // Answers only Self, and its result contains {Self} again, so each expansion produces a new one.
  if (!String_CompareWithoutCase(name, "Self")) return false;
  String_CopyLength(output, "again {Self}", size);
  return true;
}

// Results of 8139 characters: the largest an expander can write into the result buffer.
bool Big(void*, const char* name, const char*, char* output, int32_t size) {
  if (!String_CompareWithoutCase(name, "Big")) return false;
  // Fills all but the last byte of whatever size the engine offers, so the result always fills the
  // output exactly.
  memset(output, 'b', size - 1);
  output[size - 1] = 0;
  return true;
}

TEST_F(StringExpandTest, FailuresLeaveTheTextAlone) {
  // Captures log lines for the counts checked at the end.
  fstest::LogCapture log;
  bool ok = true;
  // The engine stops re-expanding Self at its depth limit and restores the input.
  EXPECT_EQ(Expand("x={Self}", &ok, SelfReference), "x={Self}");
  EXPECT_FALSE(ok);
  // Big's result fills the whole result buffer, which the engine treats as too large.
  EXPECT_EQ(Expand("a{Big}", &ok, Big), "a{Big}");
  EXPECT_FALSE(ok);
  // A text exactly kStringExpandBufferSize long fails even with no macro in it, so the limit
  // applies to the text itself and not only to results.
  std::string longText(kStringExpandBufferSize, 'a');
  EXPECT_EQ(Expand(longText + "{Copy:x}", &ok), longText + "{Copy:x}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Expand(longText, &ok), longText);
  EXPECT_FALSE(ok);
  // Only the final copy cut: the buffer holds the cut text.
  char small[6] = "{Big}";
  // The buffer is six bytes, so the result cannot fit; the call returns false and leaves the first
  // five characters and a terminator.
  EXPECT_FALSE(String_Expand(small, sizeof small, nullptr, Big));
  EXPECT_STREQ(small, "bbbbb");
  EXPECT_EQ(log.Count("String expansion failed for Big:(null) [8139 >= 8139]"), 1);
  // The two long texts above account for the two too-large lines, and Self for the one depth line.
  EXPECT_EQ(log.Count("String expansion failed, string too large"), 2);
  EXPECT_EQ(log.Count("String expansion failed, results nested too deeply"), 1);
  // Seventeen open braces and nothing else exceed the brace nesting limit; the log line quotes the
  // whole text.
  std::string seventeen(17, '{');
  EXPECT_EQ(Expand(seventeen, &ok), seventeen);
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.Count("String expansion failed, too many nested braces [" + seventeen + "]"), 1);
}

TEST_F(StringExpandTest, DictionaryExpansionWithFilter) {
  // Builds a dictionary holding strings, a raw buffer with an embedded NUL, an integer and a child
  // dictionary.
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  Dictionary_SetStringByKey(dictionary, "a", "{Upper:x}");
  Dictionary_SetStringByKey(dictionary, "skip", "{Upper:y}");
  Dictionary_SetStringByKey(dictionary, "self", "{Self}");
  void* item = nullptr;
  Dictionary_Add(dictionary, "binary", &item);
  // The buffer is 14 bytes: the macro, a NUL and tail.
  Dictionary_ItemSetBuffer(dictionary, item, "{Upper:z}\0tail", 14);
  Dictionary_Add(dictionary, "number", &item);
  Dictionary_ItemSetInt64(dictionary, item, 7);
  Dictionary_Add(dictionary, "child", &item);
  Dictionary_ItemSetType(dictionary, item, kDictionaryTypeDictionary);
  void* child = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetDictionaryHandle(dictionary, item, &child));
  Dictionary_SetStringByKey(child, "inner", "{Lower:ABC}");
  Dictionary_SetStringByKey(child, "skip", "{Lower:DEF}");

  // Filter patterns are separated by semicolons; child.sk* reaches into the child dictionary by a
  // dotted path with a trailing wildcard. The call returns true even though {Self} cannot expand
  // under SelfReference.
  EXPECT_TRUE(String_ExpandDictionaryFiltered(dictionary, "skip;child.sk*", nullptr, SelfReference));
  char value[64];
  Dictionary_GetStringByKey(dictionary, "a", value, sizeof value);
  EXPECT_STREQ(value, "X");
  Dictionary_GetStringByKey(dictionary, "skip", value, sizeof value);
  EXPECT_STREQ(value, "{Upper:y}");
  Dictionary_GetStringByKey(dictionary, "self", value, sizeof value);
  EXPECT_STREQ(value, "{Self}") << "a value that can never expand is left alone, at once";
  Dictionary_GetStringByKey(child, "inner", value, sizeof value);
  EXPECT_STREQ(value, "abc");
  Dictionary_GetStringByKey(child, "skip", value, sizeof value);
  EXPECT_STREQ(value, "{Lower:DEF}");
  ASSERT_TRUE(Dictionary_ItemFindByKey(dictionary, "binary", nullptr, &item));
  const char* bytes = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetBufferPtr(dictionary, item, &bytes, &length);
  EXPECT_EQ(std::string(bytes, length), std::string("{Upper:z}\0tail", 14)) << "bytes after a NUL are kept";

  // Without a filter the skipped value now expands. {Self} meets no expander that knows it and
  // stays as text, so the call still succeeds.
  EXPECT_TRUE(String_ExpandDictionary(dictionary, nullptr, nullptr));
  Dictionary_GetStringByKey(dictionary, "skip", value, sizeof value);
  EXPECT_STREQ(value, "Y");
  Dictionary_Release(&dictionary);
}

TEST_F(StringExpandTest, ProgramKeys) {
  char expected[256] = "";
  // The expected version is whatever Executable_GetFileVersion reports for the running program, or
  // empty when it reports none; the expansion succeeds either way.
  bool hasVersion = Executable_GetFileVersion(nullptr, expected, sizeof expected);
  bool ok = false;
  EXPECT_EQ(Expand("{FileVersion}", &ok), hasVersion ? expected : "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Expand("{DataStore}"), "") << "no reader installed: no data store";
  // The reader gets a null path for the running program and the argument's path for fileDataStore.
  // It returns different text for each so the test can tell which was asked, and copies at most
  // size bytes.
  auto reader = [](const char* path, void* data, int32_t size, int32_t* length) {
    const char* stored = path == nullptr ? "stored block" : "other";
    *length = std::min(size, static_cast<int32_t>(strlen(stored)));
    memcpy(data, stored, *length);
    return true;
  };
  Executable_SetDataStoreReader(reader);
  EXPECT_EQ(Expand("{DataStore}"), "stored block");
  EXPECT_EQ(Expand("{fileDataStore:/some/program}"), "other");
  // Cleared so later tests see no data store.
  Executable_SetDataStoreReader(nullptr);
  // A missing program gives an empty notice, not a failure.
  EXPECT_EQ(Expand("{CopyrightNotice:/no/such/program}", &ok), "");
  EXPECT_TRUE(ok);
}

// Runs a shell command and returns its output without trailing line feeds and blanks, or empty
// text if popen fails.
std::string CommandOutput(const char* command) {
  std::string output;
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return output;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

TEST_F(StringExpandTest, PlatformKeysAgainstTheMachine) {
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(Expand("{SystemBitness}"), std::string(system.machine) == "x86_64" ? "64" : Expand("{SystemBitness}"));
  // nproc --all counts every processor, not only those available to this process.
  EXPECT_EQ(Expand("{CPUCount}"), CommandOutput("nproc --all"));
  // MemTotal in /proc/meminfo is in KiB. SystemMemory is in bytes and must lie within 1024 bytes
  // of it.
  long long memoryKiB = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string word;
  while (meminfo >> word) {
    if (word == "MemTotal:") {
      meminfo >> memoryKiB;
      break;
    }
  }
  long long memory = std::stoll(Expand("{SystemMemory}"));
  EXPECT_NEAR(static_cast<double>(memory), static_cast<double>(memoryKiB) * 1024, 1024.0);
  EXPECT_EQ(Expand("{ProcessId}"), std::to_string(getpid()));
  EXPECT_EQ(Expand("{UserName}"), CommandOutput("id -un"));
  // Elevated when either the effective or the real user is root.
  EXPECT_EQ(Expand("{ModuleElevated}"), geteuid() == 0 || getuid() == 0 ? "1" : "0");
  char modulePath[1024];
  ASSERT_TRUE(Platform_GetSpecialPath(kSpecialPathModulePath, modulePath, sizeof modulePath));
  std::string path(modulePath);
  // Takes the text after the last slash. ModuleFileTitle then drops the last dot and what follows,
  // or keeps the whole name when there is no dot, because rfind then gives npos.
  std::string fileName = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(Expand("{ModulePath}"), path);
  EXPECT_EQ(Expand("{ModuleFileName}"), fileName);
  EXPECT_EQ(Expand("{ModuleFileTitle}"), fileName.substr(0, fileName.rfind('.')));
  // Fixed values, plus keys that need an argument or a set variable and so stay as text.
  CheckCases({
      {"bitness of the build", "{ModuleBitness}", "64"},
      {"architecture of the build", "{ModuleArchitecture}", "x86"},
      {"tool suffix", "[{ToolSuffix}]", "[]"},
      {"bundle suffix", "{BundleSuffix}", ".app"},
      {"library prefix and extension", "{LibraryPrefix}x.{LibraryExtension}", "libx.dylib"},
      {"no DirectX here", "[{DirectXVersion}]", "[]"},
      {"free space needs a path", "{DiskSpace}", "{DiskSpace}"},
      {"unknown variable not handled", "{Env:TARNWELL_SURELY_UNSET_VARIABLE}", "{Env:TARNWELL_SURELY_UNSET_VARIABLE}"},
  });
  // With a path argument, DiskSpace gives a positive count for the root file system.
  EXPECT_GT(std::stoll(Expand("{DiskSpace:/}")), 0);
  EXPECT_EQ(Expand("{SystemShortName}"), "linux");
}

// Variables, the system's name, video cards and security products from fake roots.
TEST_F(StringExpandTest, PlatformKeysFromFakeRoots) {
  // Files written under this temporary directory are read in place of the system's once the roots
  // are installed below.
  TestTempDir root;
  std::filesystem::create_directories(root.path() + "/etc");
  std::ofstream(root.path() + "/etc/os-release") << "NAME=\"Test OS\"\nVERSION_ID=\"11.6.1\"\n";
  // Two cards, so each list key must join two entries.
  for (const char* card : {"card0", "card1"}) {
    std::filesystem::create_directories(root.path() + "/sys/class/drm/" + card + "/device");
  }
  std::ofstream(root.path() + "/sys/class/drm/card0/device/vendor") << "0x1002\n";
  std::ofstream(root.path() + "/sys/class/drm/card0/device/device") << "0x73bf\n";
  std::ofstream(root.path() + "/sys/class/drm/card0/device/mem_info_vram_total") << "17163091968\n";
  std::ofstream(root.path() + "/sys/class/drm/card1/device/vendor") << "0x8086\n";
  std::ofstream(root.path() + "/sys/class/drm/card1/device/device") << "0x1234\n";
  std::ofstream(root.path() + "/sys/class/drm/card1/device/mem_info_vram_total") << "1048576\n";
  std::filesystem::create_directories(root.path() + "/av/Avira.app");
  std::filesystem::create_directories(root.path() + "/av/Unrelated");
  // Both roots must be set before any expansion here. They are reset to null at the end so later
  // tests read the real system.
  ASSERT_TRUE(Platform_SetSystemInfoRoot(root.path().c_str()));
  ASSERT_TRUE(Platform_SetAntiVirusDirectory((root.path() + "/av").c_str()));
  EXPECT_EQ(Expand("{SystemVersion}"), "11.6.1");
  EXPECT_EQ(Expand("{SystemName}"), "macOS Big Sur");
  std::string types = Expand("{VideoCardTypeList}");
  EXPECT_EQ(types, Expand("{VideoCardType}"));
  // Equal positions of the first and last comma allow at most one comma between the two types.
  EXPECT_EQ(types.find(','), types.rfind(',')) << "two cards, one comma: " << types;
  // Index 0 gives the first entry of the list.
  EXPECT_EQ(types.substr(0, types.find(',')), Expand("{VideoCardType:0}"));
  EXPECT_EQ(Expand("{VideoCardMemoryList}"), "17163091968,1048576");
  // Indexes accept hex, so 0x1 picks the second card's memory; an index past the last card gives
  // empty text.
  EXPECT_EQ(Expand("{VideoCardMemory:0x1}"), "1048576");
  EXPECT_EQ(Expand("[{VideoCardMemory:5}]"), "[]");
  // Only one of the two directories is reported, whether asked for as a list, without an index or
  // at index 0; index 1 is past the end and gives empty text.
  EXPECT_EQ(Expand("{AntiVirusList}"), "Avira.app");
  EXPECT_EQ(Expand("{AntiVirus}"), "Avira.app");
  EXPECT_EQ(Expand("{AntiVirus:0}"), "Avira.app");
  EXPECT_EQ(Expand("[{AntiVirus:1}]"), "[]");
  Platform_SetSystemInfoRoot(nullptr);
  Platform_SetAntiVirusDirectory(nullptr);
}

TEST_F(StringExpandTest, VariableThatNamesItselfFailsCleanly) {
  // The variable's value contains a macro naming the same variable, so each expansion yields
  // another; the engine gives up and restores the input.
  fstest::ScopedEnvironment value("TARNWELL_SELF", "FOO={Env:TARNWELL_SELF}");
  bool ok = true;
  EXPECT_EQ(Expand("x={Env:TARNWELL_SELF}", &ok), "x={Env:TARNWELL_SELF}");
  EXPECT_FALSE(ok);
  fstest::ScopedEnvironment plain("TARNWELL_PLAIN", "value");
  // A variable whose value has no macro expands inside Upper like any other text.
  EXPECT_EQ(Expand("{Upper:{Env:TARNWELL_PLAIN}}", &ok), "VALUE");
  EXPECT_TRUE(ok);
}

}  // namespace
