// The host's switch tables, and what each forwarding rule hands on of a command line.
#include "host/switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/switches.h"
#include "engine/workflow.h"
#include "skin/switches.h"
#include "tests/core/test-support.h"

namespace {

// Every name any table holds, and near misses of them; each case lists the tables that take it.
struct TableCase {
  // One flag per predicate: ShouldRemoveHostSwitch, ShouldRemoveSkinSwitch, ShouldPassToChild
  // unsandboxed and sandboxed, and ShouldPassToChildRestart.
  const char* name;
  bool removeHost;
  bool removeSkin;
  bool passChild;
  bool passSandboxedChild;
  bool passRestart;
};

// The restart column works the other way from the rest: a name passes unless it is listed, so
// unknown names and near misses are true there and false everywhere else. "debugfileid" is the one
// child switch that a restart drops.
constexpr TableCase kTableCases[] = {
    // name              host   skin   child  sandbox restart
    {"crashid",          true,  false, false, false, true},
    {"elevated",         true,  false, false, false, true},
    {"skinserver",       true,  false, false, false, true},
    {"crashsession",     true,  false, false, false, true},
    {"ie",               true,  false, false, false, true},
    {"devtools",         true,  false, false, false, true},
    {"crashreport",      true,  false, false, false, true},
    {"crashautosend",    true,  false, false, false, true},
    {"disablesecurity",  true,  false, false, false, true},
    {"skin",             true,  false, false, false, true},
    {"cef",              false, true,  false, false, true},
    {"devserver",        false, true,  false, false, true},
    {"debug",            false, false, true,  true,  true},
    {"perday",           false, false, true,  true,  true},
    {"debugdir",         false, false, true,  false, true},
    {"memorytest",       false, false, true,  true,  true},
    {"debugfileid",      false, false, true,  true,  false},
    {"append",           false, false, true,  true,  true},
    {"cmdline",          false, false, true,  true,  true},
    {"debugfile",        false, false, true,  false, true},
    {"perprocess",       false, false, true,  true,  true},
    {"memoryreport",     false, false, true,  true,  true},
    {"commit",           false, false, true,  true,  true},
    {"verbose",          false, false, true,  true,  true},
    {"perthread",        false, false, true,  true,  true},
    {"memorytracking",   false, false, true,  true,  true},
    {"wfselfupdate",     false, false, false, false, false},
    {"wfendpoint",       false, false, false, false, false},
    {"wfworker",         false, false, false, false, false},
    // Exact matches only: letter case, prefixes and longer names do not count.
    {"Skin",             false, false, false, false, true},
    {"SKIN",             false, false, false, false, true},
    {"CEF",              false, false, false, false, true},
    {"Verbose",          false, false, false, false, true},
    {"debugfil",         false, false, false, false, true},
    {"debugfileids",     false, false, false, false, true},
    {"WFWORKER",         false, false, false, false, true},
    {"crash",            false, false, false, false, true},
    {"",                 false, false, false, false, true},
    {"open",             false, false, false, false, true},
    {"type",             false, false, false, false, true},
};

// Checks every row against all five predicates, so a name in the wrong table or in an extra table
// fails here.
TEST(HostSwitchTables, EveryNameInEveryTable) {
  for (const TableCase& c : kTableCases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    EXPECT_EQ(ShouldRemoveHostSwitch(c.name), c.removeHost);
    EXPECT_EQ(ShouldRemoveSkinSwitch(c.name), c.removeSkin);
    EXPECT_EQ(ShouldPassToChild(c.name, false), c.passChild);
    EXPECT_EQ(ShouldPassToChild(c.name, true), c.passSandboxedChild);
    EXPECT_EQ(ShouldPassToChildRestart(c.name), c.passRestart);
  }
}

// Column sums of the rows above. Because the rows hold every listed name, these pin the table
// sizes, and a name added to a table without a row here changes no count but fails nothing else.
// Host: 10 crash/skin/security rows. Skin: cef and devserver. Child: 14. Sandboxed: 14 less 2.
TEST(HostSwitchTables, TableSizes) {
  int host = 0, skin = 0, child = 0, sandboxed = 0, dontRestart = 0;
  for (const TableCase& c : kTableCases) {
    host += c.removeHost;
    skin += c.removeSkin;
    child += c.passChild;
    sandboxed += c.passSandboxedChild;
    dontRestart += !c.passRestart;
  }
  EXPECT_EQ(host, 10);
  EXPECT_EQ(skin, 2);
  EXPECT_EQ(child, 14);
  EXPECT_EQ(sandboxed, 12);
  EXPECT_EQ(dontRestart, 3 + 1);  // the three workflow roles and "debugfileid"
}

// States the sandboxed rule over every name: it is the unsandboxed answer, except that debugdir
// and debugfile are always false.
TEST(HostSwitchTables, SandboxedTableIsTheChildTableWithoutTheLogPlace) {
  for (const TableCase& c : kTableCases) {
    SCOPED_TRACE(c.name);
    bool logPlace = std::string(c.name) == "debugdir" || std::string(c.name) == "debugfile";
    EXPECT_EQ(ShouldPassToChild(c.name, true), ShouldPassToChild(c.name, false) && !logPlace);
  }
}

// The four forwarding rules over command lines; each case gives the expected forwarded text.
struct ForwardCase {
  // restartFlags only matters for kSwitchForwardRestart in these cases; the other rules get 0.
  const char* label;
  int32_t rule;
  uint32_t restartFlags;
  const char* commandLine;
  const char* expected;
};

// The program path and plain fields are never forwarded. An elevated restart appends --elevated
// only when it is absent. A self-update restart replaces debugfileid with "selfupdate" and the
// worker role with --wfselfupdate. A browser child is treated as sandboxed unless --no-sandbox is
// given, and --no-sandbox itself is not passed on. A second instance keeps unknown switches,
// including "--Skin", since matching is exact.
constexpr ForwardCase kForwardCases[] = {
    {"restart keeps verbose and skin, drops wfworker and debugfileid", kSwitchForwardRestart, 0,
     "/opt/app/host --verbose=3 --skin=/srv/skin/ --wfworker --debugfileid=host.01",
     "--verbose=3 --skin=/srv/skin/"},
    {"restart drops the self-update and endpoint roles", kSwitchForwardRestart, 0,
     "/opt/app/host --wfselfupdate --wfendpoint=x --debug", "--debug"},
    {"restart never forwards plain fields", kSwitchForwardRestart, 0, "/opt/app/host readme.txt --debug",
     "--debug"},
    {"elevated restart adds the switch", kSwitchForwardRestart, kSwitchRestartElevated, "/opt/app/host --debug",
     "--debug --elevated"},
    {"elevated restart does not add it twice", kSwitchForwardRestart, kSwitchRestartElevated,
     "/opt/app/host --elevated --debug", "--elevated --debug"},
    {"self-update restart gets its own log id and role", kSwitchForwardRestart, kSwitchRestartSelfUpdate,
     "/opt/app/host --debugfileid=old --wfworker", "--debugfileid=selfupdate --wfselfupdate"},
    {"restart keeps a quoted field quoted", kSwitchForwardRestart, 0, "/opt/app/host \"--skin=/a b/\" --debug",
     "\"--skin=/a b/\" --debug"},
    {"sandboxed child never gets debugdir or debugfile", kSwitchForwardBrowserChild, 0,
     "/opt/app/host --debug --debugdir=/tmp/logs --debugfile --verbose=2 --skin=/srv/",
     "--debug --verbose=2"},
    {"unsandboxed child gets the log place", kSwitchForwardBrowserChild, 0,
     "/opt/app/host --no-sandbox --debug --debugdir=/tmp/logs --debugfile --cef",
     "--debug --debugdir=/tmp/logs --debugfile"},
    {"child never gets host, skin or workflow switches", kSwitchForwardBrowserChild, 0,
     "/opt/app/host --crashid=1 --devtools --cef --wfworker --perday", "--perday"},
    {"second instance drops core, host, skin and workflow switches", kSwitchForwardSecondInstance, 0,
     "/opt/app/host --debug --skin=/srv/ --cef --wfworker --open=tarnwell://run --maxdays=3 --verbose=1",
     "--open=tarnwell://run"},
    {"second instance keeps unknown switches in order, not plain fields", kSwitchForwardSecondInstance, 0,
     "/opt/app/host file.txt --b=2 --a --Skin=x", "--b=2 --a --Skin=x"},
    {"a program path alone forwards nothing", kSwitchForwardSecondInstance, 0, "/opt/app/host", ""},
};

TEST(HostSwitchForwarding, Rules) {
  for (const ForwardCase& c : kForwardCases) {
    SCOPED_TRACE(c.label);
    // Filled beforehand, so a call that wrote nothing would show up as "unchanged".
    char out[kCommandLineSize] = "unchanged";
    EXPECT_TRUE(Switches_ForwardCommandLine(c.commandLine, c.rule, c.restartFlags, out, sizeof(out)));
    EXPECT_STREQ(out, c.expected);
  }
}

// The forwarded text is 29 characters, so it needs 30 bytes with its NUL. With 16 bytes the call
// fails and leaves an empty string, not a cut prefix; a buffer of exactly 30 bytes succeeds.
TEST(HostSwitchForwarding, NothingIsCutToFit) {
  const char* commandLine = "/opt/app/host --verbose=3 --skin=/srv/skin/";
  char out[16] = "unchanged";
  EXPECT_FALSE(Switches_ForwardCommandLine(commandLine, kSwitchForwardRestart, 0, out, sizeof(out)));
  EXPECT_STREQ(out, "");
  char exact[sizeof("--verbose=3 --skin=/srv/skin/")];
  EXPECT_TRUE(Switches_ForwardCommandLine(commandLine, kSwitchForwardRestart, 0, exact, sizeof(exact)));
  EXPECT_STREQ(exact, "--verbose=3 --skin=/srv/skin/");
}

// Rule 0 is treated as unknown: the call returns false and empties out.
TEST(HostSwitchForwarding, UnknownRuleForwardsNothing) {
  char out[64] = "unchanged";
  EXPECT_FALSE(Switches_ForwardCommandLine("/opt/app/host --debug", 0, 0, out, sizeof(out)));
  EXPECT_STREQ(out, "");
}

// Round trip: the quotes kept around "--skin=/a b/" let the parser read back "/a b/" with its
// space, and the dropped --wfworker is no longer set.
TEST(HostSwitchForwarding, ForwardedTextParsesBackToTheSameSwitches) {
  const char* commandLine = "/opt/app/host \"--skin=/a b/\" --verbose=3 --wfworker";
  char forwarded[kCommandLineSize];
  ASSERT_TRUE(Switches_ForwardCommandLine(commandLine, kSwitchForwardRestart, 0, forwarded, sizeof(forwarded)));
  std::string restarted = std::string("/opt/app/host ") + forwarded;
  char value[256];
  ASSERT_TRUE(CommandLine_GetFieldByName(restarted.c_str(), "skin", value, sizeof(value)));
  EXPECT_STREQ(value, "/a b/");
  EXPECT_FALSE(CommandLine_IsFieldSet(restarted.c_str(), "wfworker"));
}

// state is built by position in these cases: crash id, session id, auto-send, skin, verbose, and
// then a flag word.
struct CrashCase {
  const char* label;
  SwitchCrashReporterState state;
  bool built;
  const char* expected;
};

// The order is fixed: crashreport, crashid, crashsession, the optional crashautosend, skin and
// verbose, debugfileid=crash, then the flag switches. Values are quoted, and nullptr or empty skin
// and verbose are left out. Flag 0x2 alone adds --debug; 0x40000 and 0x1 together add --debugfile
// and --window. A value holding a quote, or ending in a backslash, makes the call fail with empty
// output.
const CrashCase kCrashCases[] = {
    {"least: ids and the crash log id", {"c1", "s1", false, nullptr, nullptr, 0}, true,
     "--crashreport --crashid=\"c1\" --crashsession=\"s1\" --debugfileid=crash"},
    {"everything set, in the fixed order", {"c2", "s2", true, "/srv/skin/", "3", 0x2 | 0x40000 | 0x1}, true,
     "--crashreport --crashid=\"c2\" --crashsession=\"s2\" --crashautosend --skin=\"/srv/skin/\" --verbose=\"3\" "
     "--debugfileid=crash --debug --debugfile --window"},
    {"empty skin and verbose values are left out", {"c3", "s3", false, "", "", 0x2}, true,
     "--crashreport --crashid=\"c3\" --crashsession=\"s3\" --debugfileid=crash --debug"},
    {"a quote in a value would end it early", {"c4", "s4", false, "/x\" --devtools \"", nullptr, 0}, false, ""},
    {"a backslash would escape the closing quote", {"c5\\", "s5", false, nullptr, nullptr, 0}, false, ""},
};

TEST(HostSwitchForwarding, CrashReporterArguments) {
  for (const CrashCase& c : kCrashCases) {
    SCOPED_TRACE(c.label);
    char out[kCommandLineSize] = "unchanged";
    // Checks that out is emptied on failure, not left as "unchanged".
    EXPECT_EQ(Switches_BuildCrashReporterArguments(&c.state, out, sizeof(out)), c.built);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(HostSwitchForwarding, CrashReporterSwitchesReadBack) {
  // Flags 0x2 alone, so --debug is added but --window is not; the spaces in the id and the skin
  // test the quoting.
  SwitchCrashReporterState state = {"id 7", "session", true, "/srv/my skin/", "3", 0x2};
  char out[kCommandLineSize];
  ASSERT_TRUE(Switches_BuildCrashReporterArguments(&state, out, sizeof(out)));
  std::string reporter = std::string("/opt/app/host ") + out;
  char value[256];
  ASSERT_TRUE(CommandLine_GetFieldByName(reporter.c_str(), "skin", value, sizeof(value)));
  EXPECT_STREQ(value, "/srv/my skin/");
  ASSERT_TRUE(CommandLine_GetFieldByName(reporter.c_str(), "crashid", value, sizeof(value)));
  EXPECT_STREQ(value, "id 7");
  ASSERT_TRUE(CommandLine_GetFieldByName(reporter.c_str(), "debugfileid", value, sizeof(value)));
  EXPECT_STREQ(value, "crash");
  EXPECT_TRUE(CommandLine_IsFieldSet(reporter.c_str(), "crashautosend"));
  EXPECT_FALSE(CommandLine_IsFieldSet(reporter.c_str(), "window"));
}

TEST(HostSwitchTablesDeathTest, NullNameAborts) {
  // Initialises the core first, so a null pointer reaches its check and aborts with the "Pointer
  // is NULL" message the death tests match.
  TestCore_Init();
  EXPECT_DEATH(ShouldRemoveHostSwitch(nullptr), "Pointer is NULL");
  EXPECT_DEATH(ShouldPassToChild(nullptr, true), "Pointer is NULL");
  EXPECT_DEATH(ShouldPassToChildRestart(nullptr), "Pointer is NULL");
  EXPECT_DEATH(ShouldRemoveSkinSwitch(nullptr), "Pointer is NULL");
}

}  // namespace
