/*
 * Checks how an execution context turns counted conditions into a status code and error tuples,
 * and how session identities are numbered. The fixture installs two service tables before it
 * creates a context: one records tuples in gTuples, the other answers from gReturnsCompletions.
 * Both globals outlive a test, so SetUp puts them back. The identity test needs no context and
 * runs outside the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVExecMissing.h"
#include "QVSessionErrors.h"

namespace {

std::vector<std::string> gTuples;
int gReturnsCompletions = 1;

const QVSessionServices kSessionServices = [] {
  QVSessionServices s{};
  s.qvsesAddErrorTuple = [](void*, const char* tuple) { gTuples.push_back(tuple); };
  return s;
}();

const QVExecServices kServices = [] {
  QVExecServices s{};
  s.qvsesReturnsCompletionConditions = [](void*) { return gReturnsCompletions; };
  return s;
}();

class ExecConditionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTuples.clear();
    gReturnsCompletions = 1;
    qvsesSetServices(&kSessionServices);
    qvecSetServices(&kServices);
    context = qvecCreateContext(&sessionRecord, 0);
  }
  // The context goes first, while both service tables are still installed for its cleanup to use.
  void TearDown() override {
    qvecDestroyContext(context);
    qvecSetServices(nullptr);
    qvsesSetServices(nullptr);
  }
  int sessionRecord = 0;
  QVExecuteContext* context = nullptr;
};

TEST_F(ExecConditionsTest, StatusCodeFollowsTheCounts) {
  // One kind of condition alone gives 1, 2 or 3. Completions beside either other kind give 4, even
  // when all three are present; 5 is left for errors with exceptions and no completions.
  struct Case {
    int errors, exceptions, completions;
    const char* status;
  } cases[] = {
      {0, 0, 0, "00000"}, {1, 0, 0, "00001"}, {0, 1, 0, "00002"}, {0, 0, 1, "00003"},
      {1, 0, 1, "00004"}, {0, 1, 1, "00004"}, {1, 1, 1, "00004"}, {1, 1, 0, "00005"},
  };
  for (const Case& c : cases) {
    context->errorCount = c.errors;
    context->exceptionCount = c.exceptions;
    context->completionCount = c.completions;
    EXPECT_STREQ(qvsesStatusCode(context), c.status) << c.errors << c.exceptions << c.completions;
  }
}

TEST_F(ExecConditionsTest, CompletionConditionsOnlyWhenTheSessionWantsThem) {
  qvsesCompletionCondition(context, 101);
  ASSERT_EQ(gTuples.size(), 1u);
  EXPECT_EQ(gTuples[0], "(101, CC, \"\")");
  EXPECT_EQ(context->completionCount, 1);
  // With the session's answer at 0, condition 102 is neither sent nor counted, so both totals stay
  // at 1.
  gReturnsCompletions = 0;
  qvsesCompletionCondition(context, 102);
  EXPECT_EQ(gTuples.size(), 1u);
  EXPECT_EQ(context->completionCount, 1);
}

TEST_F(ExecConditionsTest, MissingNeighboursFailTheirStatements) {
  using Executor = int (*)(QVExecuteContext*, IL2Atom*);
  struct Case {
    Executor run;
    const char* tuple;
  } cases[] = {
      {qvexecWriteQuery, "(123, EC, \"import and export are not built yet\")"},
      {qvexecInsertFromInput, "(123, EC, \"import and export are not built yet\")"},
      {qvexecWriteUser, "(377, EC, \"\")"},
  };
  for (const Case& c : cases) {
    gTuples.clear();
    EXPECT_EQ(c.run(context, nullptr), 0);
    ASSERT_EQ(gTuples.size(), 1u);
    EXPECT_EQ(gTuples[0], c.tuple);
  }
}

TEST(SessionIdentity, TopBitSetAndRefusedWhenExhausted) {
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(qvsesNewSessionIdentity(&first), 1);
  ASSERT_EQ(qvsesNewSessionIdentity(&second), 1);
  EXPECT_EQ(first & 0x80000000u, 0x80000000u);
  EXPECT_EQ(second, first + 1);

  // 0x7FFFFFFE is the last number handed out: with the top bit set it becomes 0xFFFFFFFE. The
  // second refusal shows that a failed call does not wrap the counter round.
  qvsesSetNextSessionNumber(0x7FFFFFFEu);
  uint32_t last = 0;
  ASSERT_EQ(qvsesNewSessionIdentity(&last), 1);
  EXPECT_EQ(last, 0xFFFFFFFEu);
  uint32_t none = 0;
  EXPECT_EQ(qvsesNewSessionIdentity(&none), 0);
  EXPECT_EQ(qvsesNewSessionIdentity(&none), 0);
  // The counter is shared by the whole process, so it must not be left exhausted for whatever runs
  // next.
  qvsesSetNextSessionNumber(1);
}

}  // namespace
