// Built-in functions as the checker types, compiles and refuses them.
#include "CheckFixture.h"

#include <vector>

#include "QVCheckFunctions.h"
#include "QVContextNesting.h"

namespace {

using qvchecktest::CheckTest;
using qvchecktest::numbers;

// Runs expression texts through the fixture and compares what comes back: the kind and type of the
// compiled node, and the error numbers left in tuples_. Two tables cover accepted and refused
// texts. The other tests include some that depend on state around the check, namely a completion
// reporter, placeholder values and a nested context; they set that state just before the check and
// undo it right after.
struct Typing {
  const char* text;
  int kind;
  int code;
  int32_t p2;  // -1: not compared
};

TEST_F(CheckTest, FunctionResultTypes) {
  // The kind follows the operand and not the function's name: CHARACTER_LENGTH of bits compiles to
  // the octet length node. A length is the operand's, not the slice's: B'1011' has 4 bits, so FROM
  // 2 FOR 2 still gives 4. For TI | S the wider operand decides, 15 over 7.
  const Typing cases[] = {
      {"BIT_LENGTH('abc')", IL2KindBitLength, QVTypeDecimal, 38},
      {"CHARACTER_LENGTH(C)", IL2KindCharacterLength, QVTypeInteger, 31},
      {"CHARACTER_LENGTH(CAST(B'101' AS BIT VARYING(8)))", IL2KindOctetLength, QVTypeInteger, 31},
      {"OCTET_LENGTH(BL)", IL2KindOctetLength, QVTypeInteger, 31},
      {"POSITION('a' IN C)", IL2KindPosition, QVTypeInteger, 31},
      {"TRIM(BOTH 'x' FROM C)", IL2KindTrim, QVTypeVarchar, 10},
      {"SUBSTRING(C FROM 2)", IL2KindSubstring, QVTypeVarchar, 10},
      {"SUBSTRING(B'1011' FROM 2 FOR 2)", IL2KindBitSubstring, QVTypeVarbit, 4},
      {"TS AT TIME ZONE 'UTC'", IL2KindAtTimeZone, QVTypeTimestampTZ, 6},
      {"TM AT LOCAL", IL2KindAtTimeZone, QVTypeTimeTZ, 0},
      {"TS AT TIME ZONE HM", IL2KindAtTimeZone, QVTypeTimestampTZ, 6},
      {"CURRENT_USER", IL2KindCurrentUser, QVTypeVarchar, 256},
      {"SESSION_USER", IL2KindSessionUser, QVTypeVarchar, 256},
      {"CURRENT_DATE", IL2KindCurrentDate, QVTypeDate, -1},
      {"CURRENT_TIMESTAMP(3)", IL2KindCurrentTimestamp, QVTypeTimestampTZ, 3},
      {"A & S", IL2KindBitAnd, QVTypeInteger, 31},
      {"TI | S", IL2KindBitOr, QVTypeSmallint, 15},
      {"NEW_UID(16)", IL2KindNewUid, QVTypeVarbit, 0x100000},
      {"ABS(N)", IL2KindAbs, QVTypeNumeric, 10},
      {"SIGN(N)", IL2KindSign, QVTypeInteger, 31},
      {"TZ_DATA('UTC')", IL2KindTimeZoneData, QVTypeVarbit, 1000000},
      {"IDENTITY", IL2KindIdentity, QVTypeInteger, 31},
      {"CIRCA '1999' TO '2000'", IL2KindCirca, QVTypeCircaDate, -1},
      {"-HM", IL2KindNegate, QVTypeDayTimeInterval, -1},
  };
  for (const Typing& c : cases) {
    IL2Atom* node = value(c.text);
    ASSERT_NE(node, nullptr) << c.text;
    // The parser's reports and the checker's are compared apart, so a failure shows which of the
    // two spoke up.
    EXPECT_EQ(numbers(parseTuples_), std::vector<int>{}) << c.text;
    EXPECT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
    EXPECT_EQ(il2Kind(node), c.kind) << c.text;
    IL2Atom* t = qviswExpressionType(&context_, node);
    ASSERT_NE(t, nullptr) << c.text;
    EXPECT_EQ(il2TypeCode(t), c.code) << c.text;
    if (c.p2 >= 0) {
      EXPECT_EQ(il2SlotInt(t, 2), c.p2) << c.text;
    }
  }
}

// One refused text. With node true the checker still returns a node beside the error, so a
// non-null result does not mean that the text was accepted.
struct Refusal {
  const char* text;
  std::vector<int> reported;
  bool node;
};

TEST_F(CheckTest, FunctionRefusals) {
  // The type decides and not the value: CAST(2.0 AS DECIMAL(2, 1)) is whole but has scale 1, so
  // INDEX refuses it. As a zone, DD is an interval with the wrong fields, while 3 is neither
  // interval nor name, hence the two different errors.
  const Refusal cases[] = {
      {"BIT_LENGTH(BL)", {QVERR_FUNCTION_OPERAND}, true},
      {"CHARACTER_LENGTH(A)", {QVERR_FUNCTION_OPERAND}, true},
      {"UPPER(A)", {QVERR_FUNCTION_NOT_CHARACTER}, true},
      {"POSITION(A IN C)", {QVERR_FUNCTION_OPERAND}, true},
      {"TRIM(BOTH FROM A)", {QVERR_FUNCTION_OPERAND}, true},
      {"SUBSTRING(C FROM 'x')", {QVERR_VALUE_NOT_NUMERIC}, true},
      {"SUBSTRING(A FROM 2)", {QVERR_SUBSTRING_OPERAND}, false},
      {"D AT TIME ZONE 'UTC'", {QVERR_ZONE_OPERAND}, true},
      {"TS AT TIME ZONE DD", {QVERR_ZONE_INTERVAL}, true},
      {"TS AT TIME ZONE 3", {QVERR_ZONE_NAME}, true},
      {"A & C", {QVERR_MODULO_OPERAND}, true},
      {"NEW_UID(N)", {QVERR_MODULO_OPERAND}, true},
      {"SIGN(C)", {QVERR_VALUE_NOT_NUMERIC}, true},
      {"TZ_DATA(A)", {QVERR_FUNCTION_ARGUMENT}, true},
      {"CIRCA 1999", {QVERR_FUNCTION_ARGUMENT}, true},
      {"INDEX = CAST(2.0 AS DECIMAL(2, 1))", {QVERR_INDEX_VALUE}, true},
      {"INDEX = 2.5", {QVERR_INDEX_VALUE}, true},
      // The scope here is one table without a FROM list: it is not named.
      {"INDEX(T1) = 2", {QVERR_ROW_INDEX_NAMED}, true},
      {"-C", {QVERR_NEGATE_OPERAND}, true},
      {"RANK('label')", {QVERR_RANK_CONTEXT}, true},
  };
  for (const Refusal& c : cases) {
    IL2Atom* node = value(c.text);
    EXPECT_EQ(numbers(tuples_), c.reported) << c.text;
    EXPECT_EQ(node != nullptr, c.node) << c.text;
  }
}

TEST_F(CheckTest, IndexEqualsTakesWholeNumbersAsInt) {
  IL2Atom* node = value("INDEX = CAST(2 AS NUMERIC(5))");
  ASSERT_EQ(il2Kind(node), IL2KindRowIndexEquals);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
  IL2Atom* cast = il2Slot(node, IL2RowIndexEqualsSlotValue);
  ASSERT_EQ(il2Kind(cast), IL2KindCast);
  // The text's own cast is to NUMERIC(5), so the integer type shows that the checker converted the
  // value; the plain literal 2 below stays a literal.
  EXPECT_EQ(il2TypeCode(qviswExpressionType(&context_, cast)), QVTypeInteger);
  node = value("INDEX = 2");
  EXPECT_EQ(il2Kind(il2Slot(node, IL2RowIndexEqualsSlotValue)), IL2KindExactLiteral);
}

std::vector<int> gCompletions;
void recordCompletion(QVExecuteContext*, int32_t number) { gCompletions.push_back(number); }

TEST_F(CheckTest, LowerWithoutItsTranslationStillCompiles) {
  gCompletions.clear();
  qviswSetCompletionReporter(recordCompletion);
  IL2Atom* node = value("LOWER('x')");
  // Removed before the assertions, since a failing ASSERT leaves the test at once and the reporter
  // would stay set for later tests.
  qviswSetCompletionReporter(nullptr);
  ASSERT_EQ(il2Kind(node), IL2KindTranslate);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
  EXPECT_EQ(gCompletions, std::vector<int>{QVERR_NO_LOWER_TRANSLATION});
  // The node is made although no translation was found, with this number as its key; the lack goes
  // to the completion reporter and not to tuples_.
  EXPECT_EQ(il2SlotInt(il2Slot(node, IL2TranslateSlotTranslation), IL2TranslationSlotKey), 0x7FFFFFFF);
}

// A placeholder takes the type of the other operand.
TEST_F(CheckTest, PositionTypesItsPlaceholder) {
  IL2Atom* untyped = il2Make1(&context_, IL2KindNull, nullptr);
  QVArray* values = qvaAllocInit(0);
  qvaAddObject(values, untyped);
  context_.executeArgumentValues = values;
  context_.dynamicParameters = 1;
  context_.nextPlaceholder = 0;
  IL2Atom* node = value("POSITION(? IN C)");
  context_.executeArgumentValues = nullptr;
  qvaRelease(values);
  ASSERT_EQ(il2Kind(node), IL2KindPosition);
  EXPECT_EQ(numbers(tuples_), std::vector<int>{});
  // Compares pointers: the placeholder holds the very type atom of C, not an equal copy.
  EXPECT_EQ(il2Slot(untyped, IL2SlotType), qviswExpressionType(&context_, il2Slot(node, IL2PositionSlotString)));
}

// Inside a stored check constraint the session's values are refused.
TEST_F(CheckTest, NiladicFunctionsInsideACheckConstraint) {
  const Refusal cases[] = {
      {"CURRENT_USER", {QVERR_NIL_USER_IN_CHECK}, true},
      {"SYSTEM_USER", {QVERR_NIL_USER_IN_CHECK}, true},
      {"CURRENT_DATE", {QVERR_NIL_DATETIME_IN_CHECK}, true},
      {"CURRENT_TIMESTAMP", {QVERR_NIL_DATETIME_IN_CHECK}, true},
      {"1 + 2", {}, true},
  };
  for (const Refusal& c : cases) {
    // Parsed in the outer context, which parsed() works on; only the check runs in the nested one,
    // whose kind marks a check constraint. The text 1 + 2 shows that the nesting alone refuses
    // nothing.
    IL1Atom* parsedNode = parsed(c.text, false);
    QVExecuteContext* nested = qvecPushContext(&context_, IL2KindCheckDef);
    IL2Atom* node = qviswCheckValueExpression(nested, parsedNode);
    qvecPopContext(nested);
    EXPECT_EQ(numbers(tuples_), c.reported) << c.text;
    EXPECT_EQ(node != nullptr, c.node) << c.text;
  }
}

}  // namespace
