// Tests of the dependency chain: the pairs, the primary dependency, walks towards dependencies and
// towards dependents in pre- and post-order on an app → lib → base fixture, what counts for the
// walk's answer, a product reached twice, and cycles that end the walk with an error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "engine/dependencychain.h"
#include "tests/core/interop-test-support.h"
#include "tests/engine/engine-test-support.h"

namespace {

using interoptest::LogCapture;

// Records the ids a walk passes to its callback, in call order, and answers true only for ids
// listed in answerTrueFor.
struct Visits {
  std::vector<std::string> ids;
  std::vector<std::string> answerTrueFor;
  static bool Record(void* user, const char* id) {
    auto* self = static_cast<Visits*>(user);
    self->ids.emplace_back(id);
    // This comparison is exact, so case matters here even though the walk matches ids without
    // case.
    for (const std::string& yes : self->answerTrueFor)
      if (yes == id) return true;
    return false;
  }
  std::string Joined() const {
    std::string joined;
    // Joins the ids with single blanks, giving "" when nothing was visited.
    for (const std::string& id : ids) joined += (joined.empty() ? "" : " ") + id;
    return joined;
  }
};

class DependencyChainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DependencyChain_Create(&chain_)); }
  // Runs before the fixture's members are destroyed, so services_ is still alive when the chain is
  // released.
  void TearDown() override { DependencyChain_Release(&chain_); }
  // app → lib → base
  void AddFixture() {
    DependencyChain_Add(chain_, "app", "lib");
    DependencyChain_Add(chain_, "lib", "base");
  }
  std::string Walk(const char* start, int32_t direction, int32_t order, bool* answer = nullptr,
                   std::vector<std::string> yes = {}) {
    Visits visits;
    visits.answerTrueFor = std::move(yes);
    // The callback is passed as a plain function with the Visits object as its user pointer.
    bool result = DependencyChain_Walk(chain_, start, direction, order, &visits, Visits::Record);
    if (answer != nullptr) *answer = result;
    return visits.Joined();
  }

  interoptest::ScopedServices services_;
  void* chain_ = nullptr;
};

// Pairs keep their order, and a product may appear in several pairs.
TEST_F(DependencyChainTest, PairsAreKeptInOrderAndLogged) {
  LogCapture log;
  AddFixture();
  DependencyChain_Add(chain_, "app", "runtime");
  EXPECT_EQ(log.Count("DependencyChain - Added - app -> lib"), 1);
  void* pairs = nullptr;
  ASSERT_TRUE(DependencyChain_GetLookupDictionaryHandle(chain_, &pairs));
  EXPECT_EQ(enginetest::ToJson(pairs), R"({"app":"lib","lib":"base","app":"runtime"})");
  // The buffer starts non-empty so the checks below can show that a miss clears it.
  char dependency[64] = "unchanged";
  ASSERT_TRUE(DependencyChain_GetDependency(chain_, "app", dependency, sizeof(dependency)));
  EXPECT_STREQ(dependency, "lib") << "the first pair is the primary dependency";
  EXPECT_FALSE(DependencyChain_GetDependency(chain_, "base", dependency, sizeof(dependency)));
  EXPECT_STREQ(dependency, "");
  // The lookup needs an exact key, unlike a walk, where "APP" finds "app".
  EXPECT_FALSE(DependencyChain_GetDependency(chain_, "APP", dependency, sizeof(dependency))) << "exact key match";
}

struct WalkCase {
  const char* label;
  const char* start;
  int32_t direction;
  int32_t order;
  const char* visits;
};

// A start that is unknown, or that has nothing in the chosen direction, visits nothing. An order
// of 0 also visits nothing in this test, while the cycle test shows that such a walk still runs.
constexpr WalkCase kWalkCases[] = {
    {"dependencies, pre-order: nearest first", "app", kDependencyChainTowardsDependencies, kDependencyChainPreOrder,
     "lib base"},
    {"dependencies, post-order: farthest first", "app", kDependencyChainTowardsDependencies,
     kDependencyChainPostOrder, "base lib"},
    {"dependents, pre-order", "base", kDependencyChainTowardsDependents, kDependencyChainPreOrder, "lib app"},
    {"dependents, post-order", "base", kDependencyChainTowardsDependents, kDependencyChainPostOrder, "app lib"},
    {"ids compare without case", "APP", kDependencyChainTowardsDependencies, kDependencyChainPreOrder, "lib base"},
    {"from the middle", "lib", kDependencyChainTowardsDependencies, kDependencyChainPostOrder, "base"},
    {"a product without dependencies", "base", kDependencyChainTowardsDependencies, kDependencyChainPreOrder, ""},
    {"an unknown product", "tool", kDependencyChainTowardsDependents, kDependencyChainPreOrder, ""},
    {"another order only walks", "app", kDependencyChainTowardsDependencies, 0, ""},
};

TEST_F(DependencyChainTest, WalkOrders) {
  AddFixture();
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Walk(c.start, c.direction, c.order), c.visits);
  }
}

TEST_F(DependencyChainTest, OnlyDirectNeighboursCountForTheAnswer) {
  AddFixture();
  bool answer = true;
  // The walk visits "base lib". The callback answers true for base, but base is not a direct
  // dependency of app, so the result is false.
  Walk("app", kDependencyChainTowardsDependencies, kDependencyChainPostOrder, &answer, {"base"});
  EXPECT_FALSE(answer) << "base is two steps away";
  Walk("app", kDependencyChainTowardsDependencies, kDependencyChainPostOrder, &answer, {"lib"});
  EXPECT_TRUE(answer);
}

// Post-order from app visits base once even though it is reached through lib and directly. Its
// true answer still counts because base is also app's own dependency.
TEST_F(DependencyChainTest, AProductReachedTwiceIsCalledOnceAndKeepsItsAnswer) {
  // app depends on lib and on base; lib depends on base.
  AddFixture();
  DependencyChain_Add(chain_, "app", "base");
  bool answer = false;
  EXPECT_EQ(Walk("app", kDependencyChainTowardsDependencies, kDependencyChainPostOrder, &answer, {"base"}),
            "base lib");
  EXPECT_TRUE(answer) << "base is also a direct dependency of app";
}

struct CycleCase {
  const char* label;
  std::vector<std::pair<const char*, const char*>> pairs;
  const char* start;
  int32_t direction;
  const char* cycle;
};

TEST_F(DependencyChainTest, ACycleEndsTheWalkWithAnErrorNamingItsProducts) {
  // The cycle is named from where it closes. "behind the start" gives lib -> base -> lib without
  // app. Towards dependents, c depends on a and b depends on c, giving a -> c -> b -> a. With ids
  // compared without case, B leads to b's pair, but the names are written as they were added: a ->
  // B -> A.
  const CycleCase cases[] = {
      {"two products", {{"a", "b"}, {"b", "a"}}, "a", kDependencyChainTowardsDependencies, "a -> b -> a"},
      {"a product on itself", {{"a", "a"}}, "a", kDependencyChainTowardsDependencies, "a -> a"},
      {"behind the start", {{"app", "lib"}, {"lib", "base"}, {"base", "lib"}}, "app",
       kDependencyChainTowardsDependencies, "lib -> base -> lib"},
      {"towards dependents", {{"a", "b"}, {"b", "c"}, {"c", "a"}}, "a", kDependencyChainTowardsDependents,
       "a -> c -> b -> a"},
      {"letter case does not hide it", {{"a", "B"}, {"b", "A"}}, "a", kDependencyChainTowardsDependencies,
       "a -> B -> A"},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.label);
    void* chain = nullptr;
    DependencyChain_Create(&chain);
    for (const auto& [product, dependency] : c.pairs) DependencyChain_Add(chain, product, dependency);
    char cycle[256] = "";
    EXPECT_TRUE(DependencyChain_FindCycle(chain, c.start, c.direction, cycle, sizeof(cycle)));
    EXPECT_STREQ(cycle, c.cycle);
    // All three orders, including 0, must stop at the cycle.
    for (int32_t order : {int32_t{kDependencyChainPreOrder}, int32_t{kDependencyChainPostOrder}, int32_t{0}}) {
      LogCapture log;
      Visits visits;
      // The callback answers true for every id, so the false result can only come from the cycle.
      visits.answerTrueFor = {"a", "b", "c", "app", "lib", "base", "A", "B"};
      EXPECT_FALSE(DependencyChain_Walk(chain, c.start, c.direction, order, &visits, Visits::Record));
      // Each walk logs the cycle exactly once, using the same text FindCycle wrote.
      EXPECT_EQ(log.Count(std::string("DependencyChain - Cycle - ") + c.cycle), 1) << "order " << order;
      EXPECT_LE(visits.ids.size(), 2u) << "the walk ends at the cycle";
    }
    DependencyChain_Release(&chain);
  }
}

TEST_F(DependencyChainTest, NoCycleIsReportedForAnAcyclicChain) {
  AddFixture();
  DependencyChain_Add(chain_, "app", "base");
  char cycle[64] = "unchanged";
  // With no cycle, FindCycle returns false and clears the buffer to "".
  EXPECT_FALSE(DependencyChain_FindCycle(chain_, "app", kDependencyChainTowardsDependencies, cycle, sizeof(cycle)));
  EXPECT_STREQ(cycle, "");
  LogCapture log;
  Walk("base", kDependencyChainTowardsDependents, kDependencyChainPreOrder);
  // A walk over an acyclic chain logs nothing about cycles.
  EXPECT_EQ(log.Count("Cycle"), 0);
}

TEST_F(DependencyChainTest, IdentityAndReferences) {
  char id[kInstanceIdSize] = "";
  ASSERT_TRUE(DependencyChain_GetInstanceId(chain_, id, sizeof(id)));
  // The id is 32 characters and converts back to the same handle.
  EXPECT_EQ(strlen(id), 32u);
  EXPECT_EQ(Class_ConvertFromInstanceId(id), chain_);
  void* second = DependencyChain_AddRef(chain_);
  // Releasing the extra reference reports 1 while chain_ still holds its own, and it sets the
  // released handle to null.
  EXPECT_EQ(DependencyChain_Release(&second), 1);
  EXPECT_EQ(second, nullptr);
}

TEST(DependencyChainDeathTest, WrongTagAborts) {
  interoptest::ScopedServices services;
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // A handle of another class aborts with "Class mismatch pointer" instead of being used as a
  // dependency chain.
  EXPECT_DEATH(DependencyChain_Add(dictionary, "a", "b"), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
}

}  // namespace
