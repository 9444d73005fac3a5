// The Aggregate task type run through a workflow: keyed entries run their tasks in document order,
// unkeyed ones the "target" task (under its sub key), an empty document completes at once; fetched
// documents with a "source" path, the authentication rules of task documents, progress, and action
// arguments that reach the sub-task but not the log with their secrets.
#include "workflow/aggregate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/workflow/task-test-support.h"
#include "tests/workflow/fetched-document-test-support.h"
#include "workflow/defaulttasks.h"

namespace {

using misc71test::Contains;
using misc71test::RecordNames;
using misc71test::Records;
using tasktest::TaskRun;

class AggregateTest : public ::testing::Test {
 protected:
  void SetUp() override { Records().clear(); }

  // A run of the Aggregate task with the arguments, beside the tasks `others` defines.
  static std::unique_ptr<TaskRun> Run(const std::string& arguments, const std::string& others) {
    auto run = std::make_unique<TaskRun>("Aggregate", arguments, others);
    run->AddType(&misc71test::kRecordType);
    EXPECT_TRUE(run->RunToEnd());
    return run;
  }

  interoptest::ScopedServices services_;
};

constexpr const char* kTwoTasks = R"({"A": {"type": "Record", "from": "A", "K": {"kept": "k"}},
                                      "B": {"type": "Record", "from": "B"}})";

struct LoadCase {
  const char* label;
  const char* arguments;
  const char* names;  // the Record runs, in order
  std::vector<std::vector<const char*>> pieces;  // per run: pieces of its arguments
};

TEST_F(AggregateTest, EntriesBecomeRunsOfTheirTasks) {
  const LoadCase cases[] = {
      {"A twice (list order) then B",
       R"({"content": {"A": [{"n": "1"}, {"n": "2"}], "B": {"n": "3"}}})",
       "A A B",
       {{R"("from":"A")", R"("n":"1")"}, {R"("from":"A")", R"("n":"2")"}, {R"("from":"B")", R"("n":"3")"}}},
      {"target A.K puts a list's dictionary under K in a copy of A",
       R"({"content": [{"x": "1"}], "target": "A.K"})",
       "A",
       {{R"("from":"A")", R"("K":{"kept":"k","x":"1"})"}}},
      {"target A.K makes K when A lacks it, from a keyed entry too",
       R"({"content": {"B": {"y": "2"}}, "target": "B.M"})",
       "B",
       {{R"("from":"B")", R"("M":{"y":"2"})"}}},
      {"a document of plain values is one run of the target with all of them",
       R"({"content": {"a": "1", "b": "2"}, "target": "B"})",
       "B",
       {{R"("a":"1")", R"("b":"2")"}}},
      {"unkeyed list elements that are not dictionaries are skipped",
       R"({"content": [{"x": "1"}, "plain", {"x": "2"}], "target": "B"})",
       "B B",
       {{R"("x":"1")"}, {R"("x":"2")"}}},
      {"a content string holding JSON",
       R"({"content": "{\"B\": {\"z\": \"9\"}}", "authenticate": false})",
       "B",
       {{R"("z":"9")"}}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.label);
    Records().clear();
    auto run = Run(c.arguments, kTwoTasks);
    EXPECT_TRUE(run->successful()) << run->result();
    EXPECT_EQ(RecordNames(), c.names);
    ASSERT_EQ(Records().size(), c.pieces.size());
    for (size_t index = 0; index < c.pieces.size(); ++index)
      for (const char* piece : c.pieces[index]) EXPECT_TRUE(Contains(Records()[index].arguments, piece))
          << Records()[index].arguments << " lacks " << piece;
  }
}

TEST_F(AggregateTest, AnEmptyDocumentCompletesAtOnceSuccessfully) {
  for (const char* arguments : {R"({"content": {}})", R"({"content": []})", R"({"content": {}, "target": "A"})"}) {
    SCOPED_TRACE(arguments);
    Records().clear();
    auto run = Run(arguments, kTwoTasks);
    EXPECT_TRUE(run->successful()) << run->result();
    EXPECT_TRUE(run->errors().empty());
    EXPECT_EQ(RecordNames(), "");
    EXPECT_TRUE(Contains(run->status(), R"("totalActions":0)")) << run->status();
  }
}

TEST_F(AggregateTest, AFailingRunEndsTheAggregate) {
  auto run = Run(R"({"content": {"A": [{"fail": true}, {"n": "2"}], "B": {}}})", kTwoTasks);
  EXPECT_FALSE(run->successful()) << run->result();
  EXPECT_EQ(RecordNames(), "A");
}

struct MissingCase {
  const char* label;
  const char* arguments;
  const char* errors;
};

TEST_F(AggregateTest, WithoutADocumentTheTaskFails) {
  const MissingCase cases[] = {
      {"neither url nor content", R"({})", "Task_Error_MissingArg"},
      {"content that is no JSON", R"({"content": "not json", "authenticate": false})",
       "Json_Error_Null Task_Error_MissingArg"},  // the decoder read "n" as the start of null
      {"content of a plain number", R"({"content": 5})", "Task_Error_MissingArg"},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = Run(c.arguments, kTwoTasks);
    EXPECT_FALSE(run->successful());
    std::string errors;
    for (const std::string& id : run->errors()) errors += (errors.empty() ? "" : " ") + id;
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(RecordNames(), "");
  }
}

TEST_F(AggregateTest, AnUnknownTaskIsLoggedAndItsRunFails) {
  auto run = Run(R"({"content": {"Nowhere": {"n": "1"}, "B": {}}})", kTwoTasks);
  EXPECT_EQ(run->Logged("Cannot find task in workflow - Nowhere"), 1);
  EXPECT_FALSE(run->successful());
  EXPECT_EQ(RecordNames(), "");
}

TEST_F(AggregateTest, ProgressAddsTheAggregateCountsToTheStatus) {
  auto run = Run(R"({"content": {"A": [{}, {}], "B": {}}, "progress": true})", kTwoTasks);
  EXPECT_TRUE(run->successful());
  EXPECT_TRUE(Contains(run->status(), R"("aggregateProgress":{"completeActions":3,"totalActions":3})"))
      << run->status();
  auto plain = Run(R"({"content": {"A": [{}, {}], "B": {}}})", kTwoTasks);
  EXPECT_FALSE(Contains(plain->status(), "aggregateProgress")) << plain->status();
}

TEST_F(AggregateTest, SecretsOfAnEntryReachItsTaskButNotTheLog) {
  auto run = Run(R"({"content": {"B": {"password": "hunter2", "privateKey": "PEM-7731", "user": "ann"}},
                     "verbose": true})",
                 kTwoTasks);
  EXPECT_TRUE(run->successful()) << run->result();
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_TRUE(Contains(Records()[0].arguments, R"("password":"hunter2")"));
  EXPECT_TRUE(Contains(Records()[0].arguments, R"("privateKey":"PEM-7731")"));
  EXPECT_EQ(run->Logged("New action B"), 1) << "a verbose task logs its actions";
  EXPECT_GE(run->Logged("ann"), 1) << "the arguments are dumped";
  EXPECT_EQ(run->Logged("hunter2"), 0);
  EXPECT_EQ(run->Logged("PEM-7731"), 0);
}

TEST(AggregateRegistration, TheLibraryTableHoldsAggregate) {
  int found = 0;
  for (const TaskInterface& record : GlobalDefaultTaskInterfaces) {
    if (std::string(record.TypeName) != "Aggregate") continue;
    EXPECT_EQ(record.Create, Aggregate_INTERFACE.Create);
    EXPECT_EQ(record.Release, Aggregate_INTERFACE.Release);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

// ---- fetched documents ---------------------------------------------------------------------------

class AggregateFetchTest : public misc71test::DocumentFetchTest {
 protected:
  std::unique_ptr<TaskRun> Fetch(const std::string& body, const std::string& more) {
    std::string arguments = R"({"url": ")" + DocumentUrl(body) + "\"" + (more.empty() ? "" : ", " + more) + "}";
    auto run = std::make_unique<TaskRun>("Aggregate", arguments, kTwoTasks);
    run->AddType(&misc71test::kRecordType);
    RunToEnd(*run);
    return run;
  }
  static std::string Errors(const TaskRun& run) {
    std::string errors;
    for (const std::string& id : run.errors()) errors += (errors.empty() ? "" : " ") + id;
    return errors;
  }
};

constexpr const char* kProducts = R"({"catalog": {"products": {"A": [{"n": "1"}], "B": {"n": "2"}}, "name": "x"}})";

TEST_F(AggregateFetchTest, ASourcePathPicksTheDictionaryToLoad) {
  auto run = Fetch(kProducts, R"("source": "catalog.products", "authenticate": false)");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_EQ(RecordNames(), "A B");
}

TEST_F(AggregateFetchTest, AMissingSourcePathFailsWithMerge) {
  for (const char* source : {"catalog.nothing", "catalog.name"}) {
    SCOPED_TRACE(source);
    Records().clear();
    auto run = Fetch(kProducts, std::string(R"("source": ")") + source + R"(", "authenticate": false)");
    EXPECT_FALSE(run->successful());
    EXPECT_EQ(Errors(*run), "Aggregate_Error_Merge");
    EXPECT_EQ(run->Logged(std::string("Failed to find source path - ") + source), 1);
    EXPECT_EQ(RecordNames(), "");
  }
}

TEST_F(AggregateFetchTest, WithoutSourceTheRootIsLoaded) {
  auto run = Fetch(R"({"B": {"n": "5"}})", R"("authenticate": false)");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_EQ(RecordNames(), "B");
}

// The task documents' rule: over plain HTTP a document must be signed by a trusted key.
TEST_F(AggregateFetchTest, AnUnsignedDocumentFailsWhereAuthenticationIsRequired) {
  auto run = Fetch(R"({"B": {"n": "5"}})", "");
  EXPECT_FALSE(run->successful());
  EXPECT_EQ(Errors(*run), "Json_Error_DecodeSignature");
  EXPECT_EQ(RecordNames(), "");
  Records().clear();
  auto forced = Fetch(R"({"B": {"n": "5"}})", R"("authenticate": true)");
  EXPECT_EQ(Errors(*forced), "Json_Error_DecodeSignature");
  EXPECT_EQ(RecordNames(), "");
}

TEST_F(AggregateFetchTest, ASignedDocumentFromATrustedStoreIsLoaded) {
  auto run = Fetch(signer_.Sign(R"({"B": {"n": "5"}})"), R"("store": "docs")");
  EXPECT_TRUE(run->successful()) << run->result();
  EXPECT_EQ(RecordNames(), "B");
  Records().clear();
  auto tampered = Fetch(enginetest::Tampered(signer_.Sign(R"({"B": {"n": "5"}})")), R"("store": "docs")");
  EXPECT_EQ(Errors(*tampered), "Json_Error_Authenticate");
  EXPECT_EQ(RecordNames(), "");
}

TEST_F(AggregateFetchTest, AFailedFetchFailsTheTask) {
  std::string arguments = R"({"url": ")" + server_->Url("/typed?status=404&body=gone") + R"(", "authenticate": false})";
  TaskRun run("Aggregate", arguments, kTwoTasks);
  run.AddType(&misc71test::kRecordType);
  RunToEnd(run);
  EXPECT_FALSE(run.successful());
  EXPECT_FALSE(run.errors().empty());
  EXPECT_EQ(RecordNames(), "");
}

TEST_F(AggregateFetchTest, AUrlTooLongIsRefused) {
  std::string arguments = R"({"url": "http://127.0.0.1/)" + std::string(kTaskUrlSize, 'a') + R"("})";
  TaskRun run("Aggregate", arguments, kTwoTasks);
  RunToEnd(run);
  EXPECT_EQ(Errors(run), "Task_Error_InvalidArg");
  EXPECT_EQ(run.Logged("Url is too long - truncated http://127.0.0.1/aaa"), 1);
}

}  // namespace
