// Tests of the comparison task types through real task runs: the outcome tables (sub-actions in
// order), the missing and unusable arguments, case folding, {key} expansion, cut texts, and the
// version rules including zero-padded and date-style parts.
#include <gtest/gtest.h>

#include <string>

#include "tests/core/interop-test-support.h"
#include "tests/workflow/document-test-support.h"

namespace {

using docs68::TaskRun;

class CompareTest : public ::testing::Test {
 protected:
  interoptest::ScopedServices services_;
};

// One comparison run and the exact sub-actions, messages or outcome it is expected to produce.
struct OutcomeCase {
  const char* label;
  const char* type;
  const char* arguments;
  // The names are comma-separated, for example "notEqualTo,lessThan", meaning notEqualTo ran
  // before lessThan.
  const char* marks;  // sub-actions run, in order
  // Logged looks for this text, so a fragment such as "= 1" is enough when the full line adds
  // nothing.
  const char* log;    // a line the comparison logs
};

// StringCompare logs the raw byte difference. Z against a logs -7 (0x5A minus 0x61), and abcd
// against abc logs 100, the code of 'd'. In the "bytes unsigned" case, é's first UTF-8 byte, 0xC3,
// sorts after 'z' only when bytes are compared unsigned. An empty part is found in "abc", yet an
// empty part in an empty text is not found. For versions, a leading V is dropped, a comma
// separates parts, a leading 0 means octal, 0x means hexadecimal, suffixes are skipped and only
// four parts count.
constexpr OutcomeCase kOutcomes[] = {
    // StringContains
    {"contains", "StringContains", R"({"stringOne": "Hello world", "stringTwo": "o w"})", "found",
     "String Hello world contains o w = 1"},
    {"case matters", "StringContains", R"({"stringOne": "Hello", "stringTwo": "hello"})", "notFound",
     "String Hello contains hello = 0"},
    {"case folded", "StringContains", R"({"stringOne": "Hello", "stringTwo": "hELLo", "ignoreCase": true})",
     "found", "= 1"},
    {"empty part in a text", "StringContains", R"({"stringOne": "abc", "stringTwo": ""})", "found", "= 1"},
    {"both empty", "StringContains", R"({"stringOne": "", "stringTwo": ""})", "notFound", "= 0"},
    // StringCompare
    {"abc before abd", "StringCompare", R"({"stringOne": "abc", "stringTwo": "abd"})", "notEqualTo,lessThan",
     "Compare string abc to abd = -1"},
    {"b equals B without case", "StringCompare", R"({"stringOne": "b", "stringTwo": "B", "ignoreCase": "yes"})",
     "equalTo", "Compare string b to B = 0"},
    {"Z before a in byte order", "StringCompare", R"({"stringOne": "Z", "stringTwo": "a"})", "notEqualTo,lessThan",
     "Compare string Z to a = -7"},
    {"longer after its prefix", "StringCompare", R"({"stringOne": "abcd", "stringTwo": "abc"})",
     "notEqualTo,greaterThan", "= 100"},
    {"bytes unsigned", "StringCompare", R"({"stringOne": "\u00e9", "stringTwo": "z"})", "notEqualTo,greaterThan",
     "Compare string"},
    {"equal texts", "StringCompare", R"({"stringOne": "same", "stringTwo": "same"})", "equalTo", "= 0"},
    // NumberCompare
    {"1.0 equals 1", "NumberCompare", R"({"numberOne": "1.0", "numberTwo": 1})", "equalTo",
     "Compare number 1.000000000000 to 1.000000000000"},
    {"greater", "NumberCompare", R"({"numberOne": 10, "numberTwo": "9.5"})", "notEqualTo,greaterThan",
     "Compare number 10.000000000000 to 9.500000000000"},
    {"negative less", "NumberCompare", R"({"numberOne": "-2", "numberTwo": "0"})", "notEqualTo,lessThan",
     "Compare number -2.000000000000 to 0.000000000000"},
    // VersionCompare: the edge list
    {"1.2 equals 1.2.0.0", "VersionCompare", R"({"versionOne": "1.2", "versionTwo": "1.2.0.0"})", "equalTo",
     "Compare version 1.2 to 1.2.0.0 = 0"},
    {"V2.0 equals 2.0", "VersionCompare", R"({"versionOne": "V2.0", "versionTwo": "2.0"})", "equalTo", "= 0"},
    {"1.10 after 1.9", "VersionCompare", R"({"versionOne": "1.10", "versionTwo": "1.9"})", "notEqualTo,greaterThan",
     "Compare version 1.10 to 1.9 = 1"},
    {"fifth part ignored", "VersionCompare", R"({"versionOne": "1.2.3.4.5", "versionTwo": "1.2.3.4"})", "equalTo",
     "= 0"},
    {"comma separates", "VersionCompare", R"({"versionOne": "1,2", "versionTwo": "1.2"})", "equalTo", "= 0"},
    {"010 is octal 8", "VersionCompare", R"({"versionOne": "010", "versionTwo": "8"})", "equalTo", "= 0"},
    {"suffix passed over", "VersionCompare", R"({"versionOne": "1.2-beta", "versionTwo": "1.2"})", "equalTo", "= 0"},
    {"hexadecimal part", "VersionCompare", R"({"versionOne": "1.0x10", "versionTwo": "1.15"})",
     "notEqualTo,greaterThan", "= 1"},
    {"older", "VersionCompare", R"({"versionOne": "2.9.9", "versionTwo": "3"})", "notEqualTo,lessThan", "= -1"},
    // Zero-padded parts: 08 and 09 hold digits no octal number has, so they are decimal.
    {"1.08 before 1.09", "VersionCompare", R"({"versionOne": "1.08", "versionTwo": "1.09"})", "notEqualTo,lessThan",
     "Compare version 1.08 to 1.09 = -1"},
    {"1.09 after 1.08", "VersionCompare", R"({"versionOne": "1.09", "versionTwo": "1.08"})", "notEqualTo,greaterThan",
     "= 1"},
    {"September after July", "VersionCompare", R"({"versionOne": "2024.09.01", "versionTwo": "2024.07.01"})",
     "notEqualTo,greaterThan", "Compare version 2024.09.01 to 2024.07.01 = 1"},
    {"July before September", "VersionCompare", R"({"versionOne": "2024.07.01", "versionTwo": "2024.09.01"})",
     "notEqualTo,lessThan", "= -1"},
    {"1.08 is 1.8", "VersionCompare", R"({"versionOne": "1.08", "versionTwo": "1.8"})", "equalTo", "= 0"},
    {"07 stays octal 7", "VersionCompare", R"({"versionOne": "1.07", "versionTwo": "1.7"})", "equalTo", "= 0"},
};

// Every outcome case must succeed with no error and run exactly the listed sub-actions. It must
// also log the expected line exactly once.
TEST_F(CompareTest, OutcomeTables) {
  for (const OutcomeCase& c : kOutcomes) {
    SCOPED_TRACE(c.label);
    TaskRun run(c.type, c.arguments);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.marks(), c.marks);
    EXPECT_EQ(run.errors(), "");
    EXPECT_TRUE(run.successful());
    EXPECT_EQ(run.Logged(c.log), 1) << testing::PrintToString(run.log());
  }
}

struct FailureCase {
  const char* label;
  const char* type;
  const char* arguments;
  const char* log;
  const char* error;
};

// When both arguments are missing, only the first one checked is reported. "1e3" counts as not
// numeric, and an empty version or one that is only a v has an incorrect format.
constexpr FailureCase kFailures[] = {
    {"contains without stringOne", "StringContains", R"({"stringTwo": "a"})", "\"stringOne\" argument not defined",
     "Task_Error_MissingArg"},
    {"contains without either: the first is named", "StringContains", R"({})", "\"stringOne\" argument not defined",
     "Task_Error_MissingArg"},
    {"compare without stringTwo", "StringCompare", R"({"stringOne": "a"})", "\"stringTwo\" argument not defined",
     "Task_Error_MissingArg"},
    {"numbers without numberOne", "NumberCompare", R"({"numberTwo": 1})", "\"numberOne\" argument not defined",
     "Task_Error_MissingArg"},
    {"numbers without numberTwo", "NumberCompare", R"({"numberOne": 1})", "\"numberTwo\" argument not defined",
     "Task_Error_MissingArg"},
    {"numberOne not numeric", "NumberCompare", R"({"numberOne": "ten", "numberTwo": 1})",
     "numberOne argument is not numeric", "Task_Error_InvalidArg"},
    {"numberTwo not numeric", "NumberCompare", R"({"numberOne": 1, "numberTwo": "1e3"})",
     "numberTwo argument is not numeric", "Task_Error_InvalidArg"},
    {"versions without versionOne", "VersionCompare", R"({"versionTwo": "1"})", "\"versionOne\" argument not defined",
     "Task_Error_MissingArg"},
    {"versions without versionTwo", "VersionCompare", R"({"versionOne": "1"})", "\"versionTwo\" argument not defined",
     "Task_Error_MissingArg"},
    {"empty versionTwo", "VersionCompare", R"({"versionOne": "1.0", "versionTwo": ""})",
     "versionOne or versionTwo has incorrect format", "Task_Error_InvalidArg"},
    {"versionOne only a v", "VersionCompare", R"({"versionOne": "v", "versionTwo": "1"})",
     "versionOne or versionTwo has incorrect format", "Task_Error_InvalidArg"},
};

// A failed argument check runs no sub-action at all and reports exactly one error.
TEST_F(CompareTest, MissingAndUnusableArgumentsFailWithoutSubAction) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.label);
    TaskRun run(c.type, c.arguments);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.marks(), "");
    EXPECT_EQ(run.errors(), c.error);
    EXPECT_FALSE(run.successful());
    EXPECT_EQ(run.Logged(c.log), 1);
  }
}

// Only the sub-actions the task names run: without "notEqualTo" the direction alone runs, without
// the direction the task ends with "notEqualTo"'s result.
struct PartialCase {
  const char* label;
  const char* arguments;
  const char* marks;
};

// In "other direction only", 2 against 1 is greater, so lessThan is skipped, and with no
// notEqualTo nothing runs. In "dictionary sub-action", the sub-action is given as an object
// holding "action" and still runs.
constexpr PartialCase kPartial[] = {
    {"no notEqualTo", R"({"versionOne": "2", "versionTwo": "1", "greaterThan": "mark-greaterThan"})", "greaterThan"},
    {"no direction", R"({"versionOne": "2", "versionTwo": "1", "notEqualTo": "mark-notEqualTo"})", "notEqualTo"},
    {"other direction only", R"({"versionOne": "2", "versionTwo": "1", "lessThan": "mark-lessThan"})", ""},
    {"none at all", R"({"versionOne": "1", "versionTwo": "1"})", ""},
    {"dictionary sub-action", R"({"versionOne": "1", "versionTwo": "2", "lessThan": {"action": "mark-lessThan"}})",
     "lessThan"},
};

TEST_F(CompareTest, AbsentSubActionsAreSkipped) {
  for (const PartialCase& c : kPartial) {
    SCOPED_TRACE(c.label);
    TaskRun run("VersionCompare", c.arguments, false);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.marks(), c.marks);
    EXPECT_TRUE(run.successful());
  }
}

TEST_F(CompareTest, ArgumentsAreExpandedBeforeComparing) {
  // The run is expected to expand {this.name} to step before comparing, so the logged line and the
  // equalTo outcome show the expanded text.
  TaskRun run("StringCompare", R"({"stringOne": "{this.name}", "stringTwo": "step"})");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.marks(), "equalTo");
  EXPECT_EQ(run.Logged("Compare string step to step = 0"), 1);
}

// A text longer than its capacity is compared in its cut, unexpanded form.
TEST_F(CompareTest, OverlongTextsAreComparedCut) {
  // Each text is 1101 bytes. After the cut to 1023 bytes, both are the same run of x's, and the
  // {this.name} past the cut is never expanded.
  std::string same(1100, 'x');
  std::string arguments =
      R"({"stringOne": ")" + same + R"(a", "stringTwo": ")" + same + R"(b{this.name}"})";
  {
    TaskRun contains("StringContains", arguments);
    ASSERT_TRUE(contains.Run());
    EXPECT_EQ(contains.marks(), "found") << "both cut to their first 1023 bytes";
  }
  // versionOne is 253 bytes, so the cut at 239 keeps "1." and 237 zeros. That reads as 1.0 and
  // equals versionTwo.
  std::string versionOne = "1." + std::string(250, '0') + "9";
  TaskRun versions("VersionCompare", R"({"versionOne": ")" + versionOne + R"(", "versionTwo": "1.0"})");
  ASSERT_TRUE(versions.Run());
  EXPECT_EQ(versions.marks(), "equalTo") << "the 9 beyond 239 bytes is cut off";
}

}  // namespace
