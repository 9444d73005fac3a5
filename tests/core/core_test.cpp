// Tests of the debug state and the log: line layout, file naming, error copies, verbose list,
// dumps, start flags and the abort texts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform.h"
#include "tests/core/test-support.h"

namespace {

std::vector<std::string> g_printed;

void CapturePrint(const char* text, int32_t length) { g_printed.emplace_back(text, static_cast<size_t>(length)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

const char kStampPattern[] = "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Routes log text to the external print sink only, for the duration of a test.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    g_printed.clear();
    savedFlags_ = Debug_Flags();
    Debug_SetFlags(kDebugFlagExternalPrint);
    Debug_PrintCallback(CapturePrint);
  }
  void TearDown() override {
    Debug_PrintCallback(nullptr);
    Debug_SetFlags(savedFlags_);
  }
  uint32_t savedFlags_ = 0;
};

struct LineCase {
  const char* label;
  int32_t level;
  int32_t indent;
  const char* expectedAfterStamp;
};

TEST_F(LogCapture, LineLayout) {
  const std::string blanks160(160, ' ');
  const std::string with160 = "INFO - " + blanks160 + "x\n";
  const LineCase cases[] = {
      {"warning indented three steps", kLogLevelWarning, 3, "WARNING -             x\n"},
      {"error without indent", kLogLevelError, 0, "ERROR - x\n"},
      {"debug", kLogLevelDebug, 0, "DEBUG - x\n"},
      {"indent is capped at 160 blanks", kLogLevelInfo, 50, with160.c_str()},
      {"banner level has no prefix", -1, 0, "x\n"},
      {"level 4 has no prefix", 4, 1, "    x\n"},
      {"a huge indent is still 160 blanks", kLogLevelInfo, INT32_MAX, with160.c_str()},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.label);
    g_printed.clear();
    Log_PrintInt(c.level, __FILE__, __LINE__, c.indent, "%s", "x");
    ASSERT_EQ(g_printed.size(), 1u) << "a line reaches the sink in one piece";
    // The stamp goes to console and file only; the external sink gets the line as formatted.
    EXPECT_EQ(g_printed[0], c.expectedAfterStamp);
  }
}

TEST_F(LogCapture, PrintFormatHasNeitherStampNorPrefix) {
  Log_PrintFormat("plain %d", 5);
  ASSERT_EQ(g_printed.size(), 1u);
  EXPECT_EQ(g_printed[0], "plain 5\n");
}

TEST_F(LogCapture, NothingIsWrittenWhenLoggingIsOff) {
  Debug_SetFlags(0);
  Log_PrintInt(kLogLevelError, __FILE__, __LINE__, 0, "hidden");
  Log_PrintString("hidden");
  EXPECT_TRUE(g_printed.empty());
}

TEST_F(LogCapture, LongLinesAreNotCut) {
  std::string longText(20000, 'a');
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "%s", longText.c_str());
  ASSERT_EQ(g_printed.size(), 1u);
  EXPECT_EQ(g_printed[0].size(), 7u + longText.size() + 1u);
}

// The log is the last line of defence: whichever way a line comes in, a URL's user information,
// its credential parameters and an authorization's credentials never reach a sink, while a line
// without them reaches it byte for byte.
TEST_F(LogCapture, EveryWayInScrubsCredentials) {
  constexpr const char* kUrl = "http://demo:pw-7@127.0.0.1:8080/x?token=tk-7&a=1";
  constexpr const char* kShown = "http://127.0.0.1:8080/x?a=1";
  using Writer = void (*)(const char* text);
  struct WayIn {
    const char* label;
    Writer write;
  };
  const WayIn ways[] = {
      {"Log_PrintInt",
       [](const char* text) { Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "Opening - %s", text); }},
      {"Log_PrintString", [](const char* text) { Log_PrintString(text); }},
      {"Log_PrintFormat", [](const char* text) { Log_PrintFormat("%s", text); }},
      {"Log_WriteString", [](const char* text) { Log_WriteString(text, -1, false, true, false); }},
      {"Log_WriteCallback", [](const char* text) { Log_WriteCallback(nullptr, text, -1, nullptr); }},
      {"Debug_GenericPrintCallback", [](const char* text) { Debug_GenericPrintCallback(nullptr, "%s", text); }},
  };
  for (const WayIn& way : ways) {
    SCOPED_TRACE(way.label);
    g_printed.clear();
    way.write(kUrl);
    way.write("Authorization: Bearer bearer-7");
    way.write("plain line, path /usr/lib and 50% done");
    ASSERT_EQ(g_printed.size(), 3u);
    EXPECT_NE(g_printed[0].find(kShown), std::string::npos) << g_printed[0];
    EXPECT_EQ(g_printed[0].find("pw-7"), std::string::npos) << g_printed[0];
    EXPECT_EQ(g_printed[0].find("tk-7"), std::string::npos) << g_printed[0];
    EXPECT_EQ(g_printed[1].find("bearer-7"), std::string::npos) << g_printed[1];
    EXPECT_NE(g_printed[1].find("Authorization: Bearer "), std::string::npos) << g_printed[1];
    EXPECT_NE(g_printed[2].find("plain line, path /usr/lib and 50% done"), std::string::npos) << g_printed[2];
  }
}

TEST(LogFile, LinesReachTheFileAndTheOverrideScrubbed) {
  TestCore_Init();
  TestTempDir directory;
  std::string path = directory.File("scrubbed.log");
  uint32_t saved = Debug_Flags();
  Debug_SetFlags(kDebugFlagLogFile);
  Log_SetFilename(path.c_str());
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "Request for url %s", "https://u:pw-8@h/cb#access_token=tk-8");
  std::string content = ReadFile(path);
  EXPECT_NE(content.find("INFO - Request for url https://h/cb\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("pw-8"), std::string::npos) << content;
  EXPECT_EQ(content.find("tk-8"), std::string::npos) << content;
  g_printed.clear();
  Debug_LogOverride(CapturePrint);
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "proxy %s", "direct://,http://pu:pw-9@proxy:3128");
  Debug_LogOverride(nullptr);
  ASSERT_EQ(g_printed.size(), 1u);
  EXPECT_NE(g_printed[0].find("direct://,http://proxy:3128"), std::string::npos) << g_printed[0];
  Debug_SetFlags(saved);
}

TEST(LogLevels, TranslateBothWays) {
  EXPECT_STREQ(Log_TranslateLevel(0), "ERROR");
  EXPECT_STREQ(Log_TranslateLevel(3), "DEBUG");
  EXPECT_STREQ(Log_TranslateLevel(9), "ERROR");
  EXPECT_STREQ(Log_TranslateLevel(-1), "ERROR");
  EXPECT_EQ(Log_TranslateLevelString("warning"), 1);
  EXPECT_EQ(Log_TranslateLevelString("Info"), 2);
  EXPECT_EQ(Log_TranslateLevelString("DEBUG"), 3);
  EXPECT_EQ(Log_TranslateLevelString("verbose"), 0);
}

TEST(LogLevelsDeathTest, NullNameAborts) { EXPECT_DEATH(Log_TranslateLevelString(nullptr), "Pointer is NULL"); }

// ---- Dumps --------------------------------------------------------------------------------

std::vector<std::string> g_dumpLines;
bool CaptureDumpLine(void*, const char* format, ...) {
  g_dumpLines.emplace_back(format);
  return true;
}

TEST(LogDump, HexDumpLines) {
  std::vector<uint8_t> bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('A' + i);
  bytes[2] = '%';
  bytes[3] = 0x07;

  g_dumpLines.clear();
  ASSERT_TRUE(Log_PrintBinaryInt(nullptr, CaptureDumpLine, false, 0, bytes.data(), 20));
  ASSERT_EQ(g_dumpLines.size(), 2u);
  EXPECT_EQ(g_dumpLines[0], "00000000: 41 42 25 07 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ");
  EXPECT_EQ(g_dumpLines[1], "00000010: 51 52 53 54 ");

  g_dumpLines.clear();
  ASSERT_TRUE(Log_PrintBinaryInt(nullptr, CaptureDumpLine, true, 0, bytes.data(), 20));
  ASSERT_EQ(g_dumpLines.size(), 2u);
  EXPECT_EQ(g_dumpLines[0], "00000000: 41 42 25 07 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 [ AB..EFGHIJKLMNOP ]");
  EXPECT_EQ(g_dumpLines[1], "00000010: 51 52 53 54" + std::string(12 * 3 + 1, ' ') + "[ QRST" + std::string(12, ' ') +
                                " ]");
}

TEST(LogDump, PartialFirstLine) {
  std::vector<uint8_t> bytes(20, 'z');
  g_dumpLines.clear();
  ASSERT_TRUE(Log_PrintBinaryInt(nullptr, CaptureDumpLine, true, 5, bytes.data(), 20));
  ASSERT_EQ(g_dumpLines.size(), 2u);
  std::string first = "00000000: " + std::string(15, ' ');
  for (int i = 0; i < 11; ++i) first += "7A ";
  first += "[ " + std::string(5, ' ') + std::string(11, 'z') + " ]";
  EXPECT_EQ(g_dumpLines[0], first);
  EXPECT_EQ(g_dumpLines[1].substr(0, 10), "00000010: ");
  EXPECT_EQ(g_dumpLines[1].find("[ zzzzzzzzz"), 10u + 16u * 3u);
}

TEST(LogDump, NoLineFunctionFails) {
  uint8_t byte = 1;
  EXPECT_FALSE(Log_PrintBinaryInt(nullptr, nullptr, false, 0, &byte, 1));
  EXPECT_FALSE(Log_PrintBitsInt(nullptr, nullptr, 1, 1));
}

TEST(LogDump, Bits) {
  struct BitCase {
    uint32_t value;
    int32_t count;
    std::string expected;
  };
  const BitCase cases[] = {
      {0xB, 4, "1011"},
      {0xB, 6, "001011"},
      {0xFFFFFFFF, 0, ""},
      {0x1, -3, ""},
      {0x80000001, 40, "10000000000000000000000000000001"},
  };
  for (const BitCase& c : cases) {
    g_dumpLines.clear();
    ASSERT_TRUE(Log_PrintBitsInt(nullptr, CaptureDumpLine, c.value, c.count));
    ASSERT_EQ(g_dumpLines.size(), 1u);
    EXPECT_EQ(g_dumpLines[0], c.expected);
  }
}

// ---- Log files ----------------------------------------------------------------------------

TEST(LogFile, NameParts) {
  TestCore_Init();
  TestTempDir directory;
  uint32_t saved = Debug_Flags();
  std::string configured = directory.File("host.log");
  Log_Fork("prog --debugfileid=crash");
  Debug_SetFlags(kDebugFlagPerDay | kDebugFlagPerProcess | kDebugFlagPerThread | kDebugFlagAppend | kDebugFlagLogFile);
  Log_SetFilename(configured.c_str());

  char target[1024];
  ASSERT_TRUE(Log_GetTargetFilename(false, target, sizeof(target)));
  std::string mainName(target);
  std::regex mainPattern(directory.File("host") + "\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{4}\\.crash\\.P" +
                         std::to_string(getpid()) + "\\.log");
  EXPECT_TRUE(std::regex_match(mainName, mainPattern)) << mainName;

  std::string workerName;
  uint32_t workerId = 0;
  std::thread worker([&] {
    char name[1024];
    Log_GetTargetFilename(false, name, sizeof(name));
    workerName = name;
    workerId = Platform_ThreadGetCurrentId();
    Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "from worker");
  });
  worker.join();
  EXPECT_EQ(workerName, mainName.substr(0, mainName.size() - 4) + ".T" + std::to_string(workerId) + ".log");
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "from main");

  EXPECT_NE(ReadFile(workerName).find("INFO - from worker\n"), std::string::npos);
  EXPECT_EQ(ReadFile(workerName).find("from main"), std::string::npos);
  EXPECT_NE(ReadFile(mainName).find("INFO - from main\n"), std::string::npos);

  Log_Fork("prog");
  Debug_SetFlags(saved);
}

TEST(LogFile, ExtensionRules) {
  TestCore_Init();
  TestTempDir directory;
  uint32_t saved = Debug_Flags();
  Debug_SetFlags(kDebugFlagLogFile);
  struct NameCase {
    std::string configured;
    std::string expected;
  };
  const NameCase cases[] = {
      {directory.File("host.txt"), directory.File("host.txt")},
      {directory.File("noext"), directory.File("noext.log")},
      {directory.File("dotted.dir") + "/plain", directory.File("dotted.dir") + "/plain.log"},
  };
  for (const NameCase& c : cases) {
    Log_SetFilename(c.configured.c_str());
    char target[1024];
    ASSERT_TRUE(Log_GetTargetFilename(false, target, sizeof(target)));
    EXPECT_EQ(std::string(target), c.expected);
  }
  Debug_SetFlags(saved);
}

TEST(LogFile, TruncatesOnceThenKeepsLinesOfThisRun) {
  TestCore_Init();
  TestTempDir directory;
  std::string path = directory.File("run.log");
  {
    std::ofstream old(path);
    old << "old run\n";
  }
  uint32_t saved = Debug_Flags();
  Debug_SetFlags(kDebugFlagLogFile);
  Log_SetFilename(path.c_str());
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "first");
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "second");
  std::string content = ReadFile(path);
  EXPECT_EQ(content.find("old run"), std::string::npos);
  std::regex twoLines(std::string(kStampPattern) + "INFO - first\n" + kStampPattern + "INFO - second\n",
                      std::regex::extended);
  EXPECT_TRUE(std::regex_match(content, twoLines)) << content;
  Debug_SetFlags(saved);
}

TEST(LogFile, ReturningToAFileOfThisRunAppends) {
  TestCore_Init();
  TestTempDir directory;
  std::string first = directory.File("first.log");
  std::string second = directory.File("second.log");
  uint32_t saved = Debug_Flags();
  Debug_SetFlags(kDebugFlagLogFile);
  Log_SetFilename(first.c_str());
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "one");
  Log_SetFilename(second.c_str());
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "two");
  Log_SetFilename(first.c_str());
  Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "three");
  std::string content = ReadFile(first);
  EXPECT_NE(content.find("INFO - one\n"), std::string::npos) << content;
  EXPECT_NE(content.find("INFO - three\n"), std::string::npos) << content;
  EXPECT_EQ(ReadFile(second).find("INFO - one"), std::string::npos);
  Debug_SetFlags(saved);
}

TEST(LogFile, CreatesTheDirectory) {
  TestCore_Init();
  TestTempDir directory;
  std::string path = directory.File("a/b/c/deep.log");
  uint32_t saved = Debug_Flags();
  Debug_SetFlags(kDebugFlagLogFile);
  Log_SetFilename(path.c_str());
  Log_PrintInt(kLogLevelError, __FILE__, __LINE__, 0, "deep %d", 1);
  EXPECT_NE(ReadFile(path).find("ERROR - deep 1\n"), std::string::npos);
  Debug_SetFlags(saved);
}

TEST(LogFileDeathTest, AbortLineGoesToLogAndErrorCopy) {
  TestCore_Init();
  TestTempDir directory;
  std::string path = directory.File("abort.log");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        Debug_SetFlags(kDebugFlagLogFile | kDebugFlagErrorCopy);
        Log_SetFilename(path.c_str());
        Debug_Abort("broken %s", "thing");
      },
      "ABORT - broken thing");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::regex abortLine(std::string(kStampPattern) + "ABORT - broken thing \\(.*core_test\\.cpp/[0-9]+\\)\n",
                       std::regex::extended);
  EXPECT_TRUE(std::regex_match(ReadFile(path), abortLine)) << ReadFile(path);
  EXPECT_TRUE(std::regex_match(ReadFile(path + ".err"), abortLine)) << ReadFile(path + ".err");
}

// ---- Aborts and flags ---------------------------------------------------------------------

TEST(DebugDeathTest, AbortTexts) {
  EXPECT_DEATH(Debug_Abort("value %d", 42), "ABORT - value 42 \\(.*core_test\\.cpp/[0-9]+\\)");
  EXPECT_DEATH(Debug_Assert(1 == 2, "numbers differ"), "Assertion failed \\(1 == 2\\) numbers differ");
  int* nothing = nullptr;
  EXPECT_DEATH(Debug_CheckPointer(nothing), "Pointer is NULL");
}

TEST(DebugDeathTest, LongAbortMessageKeepsLocation) {
  std::string message(600, 'm');
  EXPECT_DEATH(Debug_Abort("%s", message.c_str()), "mmm \\(.*core_test\\.cpp/[0-9]+\\)");
}

TEST(DebugDeathTest, AbortBeforeInitStillStops) {
  EXPECT_DEATH(
      {
        if (Debug_IsInitialized()) _exit(0);
        Debug_Abort("early");
      },
      "ABORT - early");
}

TEST(DebugDeathTest, PerThreadAndPerProcessNeedAppend) {
  TestCore_Init();
  EXPECT_DEATH(Debug_SetFlags(kDebugFlagPerThread | kDebugFlagLogFile), "Threaded logging requires append to be on");
  EXPECT_DEATH(Debug_SetFlags(kDebugFlagPerProcess | kDebugFlagLogFile), "Process logging requires append to be on");
}

TEST(DebugDeathTest, SecondInitAborts) {
  TestCore_Init();
  EXPECT_DEATH(Debug_Init("x.log", "", 0), "Assertion failed \\(GlobalCore == NULL\\) Core already initialized");
}

TEST(Debug, IdentityAndRevision) {
  TestCore_Init();
  char revision[8];
  ASSERT_TRUE(Debug_GetRevision(revision, sizeof(revision)));
  EXPECT_STREQ(revision, "0.53");
  EXPECT_FALSE(Debug_IsBigEndian());
  EXPECT_EQ(Debug_ProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(Debug_MainThreadId(), 0u);
}

struct InitFlagsCase {
  const char* commandLine;
  uint32_t flags;
  int32_t level;  // the log level afterwards; -1: unchanged
  bool conflict;  // "memorycrt is not compatible with memorytracking" is logged
};

TEST_F(LogCapture, BuildInitFlags) {
  const InitFlagsCase cases[] = {
      {"prog", 0, -1, false},
      {"prog --debug", 0x2, -1, false},
      {"prog --debug=info", 0x2, kLogLevelInfo, false},
      {"prog --DEBUG=Warning", 0x2, kLogLevelWarning, false},
      {"prog --debug=nonsense", 0x2, kLogLevelError, false},
      {"prog --perthread", 0x10A, -1, false},
      {"prog --perday", 0x8A, -1, false},
      {"prog --perprocess", 0x20A, -1, false},
      {"prog --perprocess --perthread", 0x30A, -1, false},
      {"prog --debugfile", 0x40002, -1, false},
      {"prog --window", 0x1, -1, false},
      {"prog --window --debug", 0x3, -1, false},
      {"prog --cmdline --commit --append --externalprint", 0x10 | 0x10000 | 0x8 | 0x800, -1, false},
      {"prog --memorytracking", 0x20000, -1, false},
      {"prog --memorycrt", 0x80000, -1, false},
      {"prog --perthread --memorytracking --memorycrt", 0x10A | 0x20000, -1, true},
      {"prog --memorytest --memoryreport", 0x4000 | 0x400, -1, false},
      {"prog debug --verbose=x", 0, -1, false},
  };
  const int32_t savedLevel = Log_Level();
  for (const InitFlagsCase& c : cases) {
    SCOPED_TRACE(c.commandLine);
    g_printed.clear();
    Log_SetLevel(kLogLevelDebug);
    uint32_t flags = 0xFFFFFFFF;
    ASSERT_TRUE(Debug_BuildInitFlags(&flags, c.commandLine));
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(Log_Level(), c.level >= 0 ? c.level : kLogLevelDebug);
    bool conflict = false;
    for (const std::string& line : g_printed)
      conflict = conflict || line == "ERROR - memorycrt is not compatible with memorytracking\n";
    EXPECT_EQ(conflict, c.conflict);
  }
  Log_SetLevel(savedLevel);
}

// Each case starts the core in a fresh child process from its own command line.
TEST(DebugInit, VerboseListFromTheCommandLine) {
  EXPECT_EXIT(
      {
        int code = [] {
        TestTempDir directory;
        std::string commandLine = "prog --verbose=Web*,!WebRequest,3Pipe,0x10Hex";
        CommandLine_Init(commandLine.c_str());
        std::string name = directory.File("verbose.log");
        Debug_Init(name.c_str(), "1.0", kDebugFlagLogFile);
        int32_t level = 0;
        bool ok = Log_GetVerboseLevel("WebServer", &level) && level == 1 && !Log_IsVerboseLevel("WebRequest", 0) &&
                  Log_GetVerboseLevel("pipe", &level) && level == 3 && Log_IsVerboseLevel("Hex", 16) &&
                  !Log_IsVerboseLevel("Other", 0) && !Log_IsVerboseLevel("Pipe", 4);
        std::string content = ReadFile(name);
        ok = ok && content.find("Log Level: DEBUG\n") != std::string::npos &&
             content.find("Version: 1.0\n") != std::string::npos &&
             content.find("Command Line: " + commandLine + "\n") != std::string::npos;
        return ok ? 0 : 1;
        }();
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DebugInit, AllVerboseFlag) {
  EXPECT_EXIT(
      {
        Debug_Init("", "", kDebugFlagAllVerbose);
        int32_t level = 0;
        _exit(Log_GetVerboseLevel("Anything", &level) && level == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each case starts the core in a child from a command line and a log name, all under one folder.
struct LogNameCase {
  const char* label;
  std::string commandLine;
  std::string logName;
  uint32_t flags;
  std::string expected;
};

std::vector<LogNameCase> LogNameCases(const std::string& base) {
  const std::string home = base + "/home";
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").stem().string();
  return {
      {"absolute name: its own folder", "prog", base + "/x/host.log", 0, base + "/x/host.log"},
      {"absolute name wins over debugdir", "prog --debugdir=" + base + "/other", base + "/x/host.log", 0,
       base + "/x/host.log"},
      {"relative name in debugdir", "prog --debugdir=" + base + "/logs", "relative.log", 0, base + "/logs/relative.log"},
      {"relative folders of the name are dropped", "prog --debugdir=" + base + "/logs", "sub/named.log", 0,
       base + "/logs/named.log"},
      {"empty name in debugdir", "prog --debugdir=" + base + "/logs/", "", 0, base + "/logs/debug.log"},
      {"long-path prefix is dropped", "prog --debugdir=\\\\?\\" + base + "/long", "a.log", 0, base + "/long/a.log"},
      {"debugfile: the desktop", "prog --debugdir=" + base + "/ignored", "desk.log", kDebugFlagDesktopFile,
       home + "/Desktop/desk.log"},
      {"no folder asked: the program's log folder", "prog", "", 0, base + "/state/" + executable + "/debug.log"},
  };
}

TEST(DebugInit, LogDirectoryAndName) {
  const size_t count = LogNameCases("/labels").size();
  for (size_t index = 0; index < count; ++index) {
    SCOPED_TRACE(LogNameCases("/labels")[index].label);
    EXPECT_EXIT(
        {
          // In a function of its own, so the folder is removed before the child ends.
          int code = [index] {
            TestTempDir directory;
            const LogNameCase c = LogNameCases(directory.path())[index];
            setenv("HOME", directory.File("home").c_str(), 1);
            setenv("XDG_CONFIG_HOME", directory.File("home/.config").c_str(), 1);
            setenv("XDG_STATE_HOME", directory.File("state").c_str(), 1);
            Platform_SetConsoleSeatFile(directory.File("no seat").c_str());
            CommandLine_Init(c.commandLine.c_str());
            Debug_Init(c.logName.c_str(), "", c.flags);
            char name[1024];
            Log_GetFilename(name, sizeof(name));
            fprintf(stderr, "log file [%s]\n", name);
            return std::string(name) == c.expected ? 0 : 1;
          }();
          _exit(code);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(DebugInit, VerboseListNeedsLogging) {
  EXPECT_EXIT(
      {
        CommandLine_Init("prog --verbose=Web*,3Pipe");
        Debug_Init("", "", 0);
        _exit(!Log_IsVerboseLevel("WebServer", 0) && !Log_IsVerboseLevel("Pipe", 0) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::vector<std::string>* g_bannerLines = nullptr;
void CaptureBanner(const char* text, int32_t length) { g_bannerLines->emplace_back(text, static_cast<size_t>(length)); }

// The banner lines have no level prefix; a console without a log file shows level INFO; the version
// line is left out without a version; URLs in the command line show no user and password.
TEST(DebugInit, BannerLines) {
  struct BannerCase {
    const char* label;
    uint32_t flags;
    const char* version;
    const char* commandLine;
    std::vector<std::string> expected;
  };
  const BannerCase cases[] = {
      {"console only", kDebugFlagConsole | kDebugFlagExternalPrint, "3.1", "prog --banner",
       {"Log Level: INFO\n", "Version: 3.1\n", "Command Line: prog --banner\n"}},
      {"file and console", kDebugFlagConsole | kDebugFlagLogFile | kDebugFlagExternalPrint, "", "prog --banner",
       {"Log Level: DEBUG\n", "Command Line: prog --banner\n"}},
      {"external print alone", kDebugFlagExternalPrint, nullptr, "prog --banner",
       {"Log Level: DEBUG\n", "Command Line: prog --banner\n"}},
      {"a server given with a user and password", kDebugFlagExternalPrint, nullptr,
       "prog --demoserver=http://demo:pw@h.example/ --banner",
       {"Log Level: DEBUG\n", "Command Line: prog --demoserver=http://h.example/ --banner\n"}},
  };
  for (const BannerCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(
        {
          // In a function of its own, so the folder is removed before the child ends.
          int code = [&c] {
            TestTempDir directory;
            std::vector<std::string> lines;
            g_bannerLines = &lines;
            Debug_PrintCallback(CaptureBanner);
            CommandLine_Init(c.commandLine);
            Debug_Init(directory.File("banner.log").c_str(), c.version, c.flags);
            std::vector<std::string> kept;
            // The executable's information lines depend on the test program; they are tested with it.
            for (const std::string& line : lines) {
              if (line.rfind("File Version:", 0) != 0 && line.rfind("Product Version:", 0) != 0 &&
                  line.rfind("Company:", 0) != 0)
                kept.push_back(line);
            }
            bool stamped = true;
            if ((c.flags & kDebugFlagLogFile) != 0) {
              std::regex firstLine(std::string("^") + kStampPattern + "Log Level: DEBUG\n", std::regex::extended);
              stamped = std::regex_search(ReadFile(directory.File("banner.log")), firstLine);
            }
            return kept == c.expected && stamped ? 0 : 1;
          }();
          _exit(code);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(DebugInit, ExitCodeAfterLeak) {
  EXPECT_EXIT(
      {
        Debug_Init("", "", 0);
        Memory_Alloc(100);
        _exit(Debug_Remove());
      },
      ::testing::ExitedWithCode(137), "");
  EXPECT_EXIT(
      {
        Debug_Init("", "", 0);
        Debug_SetExitCode(3);
        Memory_Alloc(100);
        _exit(Debug_Remove());
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        Debug_Init("", "", 0);
        void* block = Memory_Alloc(100);
        Memory_Free(block, 100);
        _exit(Debug_Remove());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DebugInit, ForkedChildWritesTheBannerAgain) {
  EXPECT_EXIT(
      {
        int code = [] {
          TestTempDir directory;
          std::string name = directory.File("fork.log");
          CommandLine_Init("prog --first");
          Debug_Init(name.c_str(), "2.5", kDebugFlagLogFile | kDebugFlagAppend);
          uint32_t parentId = Debug_ProcessId();
          pid_t child = fork();
          if (child == 0) {
            Debug_Fork("prog --forked");
            bool rebound = Debug_ProcessId() == static_cast<uint32_t>(getpid()) && Debug_ProcessId() != parentId;
            Log_PrintInt(kLogLevelInfo, __FILE__, __LINE__, 0, "in child");
            _exit(rebound ? 0 : 1);
          }
          int status = 0;
          waitpid(child, &status, 0);
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
          std::string content = ReadFile(name);
          size_t first = content.find("Command Line: prog --first\n");
          size_t second = content.find("Command Line: prog --forked\n");
          bool ok = first != std::string::npos && second != std::string::npos && first < second &&
                    content.find("Version: 2.5\n", first + 1) != std::string::npos &&
                    content.find("INFO - in child\n", second) != std::string::npos;
          return ok ? 0 : 2;
        }();
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DebugInit, ForkWithoutACommandLine) {
  EXPECT_EXIT(
      {
        int code = [] {
          Debug_Init("", "", 0);
          pid_t child = fork();
          if (child == 0) {
            Debug_Fork(nullptr);
            const char* text = nullptr;
            CommandLine_Get(&text);
            _exit(Debug_ProcessId() == static_cast<uint32_t>(getpid()) && text != nullptr && text[0] == 0 ? 0 : 1);
          }
          int status = 0;
          waitpid(child, &status, 0);
          return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
        }();
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DebugDeathTest, RemoveWithoutInitAborts) {
  EXPECT_DEATH(
      {
        if (Debug_IsInitialized()) _exit(0);
        Debug_Remove();
      },
      "Pointer is NULL");
}

}  // namespace
