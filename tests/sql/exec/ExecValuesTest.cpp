/*
 * Checks how stored byte images and literal nodes turn into typed expression values. The loading
 * tests clear a QVExpr, give it a type code, a byte pointer and a length, call qvexecLoadValue and
 * read the typed members. The literal tests build IL2 nodes in a new execution context and pass
 * them to the literal functions, which get operand values through the evaluator installed with
 * qvexecSetEvaluator. That evaluator is not tied to a context, so the fixture installs a fake
 * before each test and removes it afterwards. Values borrow their stored bytes, so each buffer
 * must live until the load is done.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVExecContext.h"
#include "QVExecValues.h"

namespace {

// A row of the integer table. The ival of the LONGINT row is not compared, so its 0 is only a
// filler, while the longValue 0 of the year-month row is a real expectation.
struct LoadCase {
  const char* what;
  int32_t code;
  std::vector<uint8_t> stored;
  int32_t ival;         // expected ival for integer codes
  int64_t longValue;    // expected longValue for integer codes
  uint32_t length;      // expected length after loading
};

// The value keeps only a pointer to the bytes of stored, so the vector must outlive every load of
// the value. Clearing comes first because the members are otherwise uninitialized.
QVExpr storedValue(int32_t code, const std::vector<uint8_t>& stored) {
  QVExpr value;
  qvexecClearValue(&value);
  qvexecSetTypeCode(&value, code);
  value.stored = stored.data();
  value.length = static_cast<uint32_t>(stored.size());
  return value;
}

TEST(ExecValues, IntegersLoadBigEndianIntoEveryWidth) {
  // Bytes are read most significant first, so 00 01 02 03 gives 0x010203. TINYINT is the odd one:
  // 0x81 gives 129 - 256 = -127, yet 0x80 stays 128. In the LONGINT row the leading 01 stands 56
  // bits up, hence 2^56 + 2.
  const LoadCase cases[] = {
      {"tinyint -1", QVTypeTinyint, {0xFF}, -1, -1, 1},
      {"tinyint 128", QVTypeTinyint, {0x80}, 128, 128, 1},
      {"tinyint 127", QVTypeTinyint, {0x7F}, 127, 127, 1},
      {"tinyint 129", QVTypeTinyint, {0x81}, -127, -127, 1},
      {"smallint", QVTypeSmallint, {0xFF, 0xFE}, -2, -2, 2},
      {"int", QVTypeInteger, {0x00, 0x01, 0x02, 0x03}, 0x010203, 0x010203, 4},
      {"primary key", QVTypePrimaryKey, {0x80, 0, 0, 0}, INT32_MIN, INT32_MIN, 4},
      {"year-month interval", QVTypeYearMonthInterval, {0, 0, 0, 27}, 27, 0, 4},
      {"longint", QVTypeLongint, {0x01, 0, 0, 0, 0, 0, 0, 2}, 0, (int64_t{1} << 56) + 2, 8},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    QVExpr value = storedValue(c.code, c.stored);
    qvexecLoadValue(&value);
    EXPECT_EQ(value.isLoaded, 1);
    // An eight-byte value does not fit ival, so LONGINT is judged by longValue alone.
    if (c.code != QVTypeLongint) {
      EXPECT_EQ(value.ival, c.ival);
    }
    EXPECT_EQ(value.longValue, c.longValue);
    EXPECT_EQ(value.length, c.length);
    // The other integer types also fill the decimal member, and converting it back must give the
    // same number. The year-month interval is left out of this round trip.
    if (c.code != QVTypeYearMonthInterval) {
      int64_t fromDecimal = 0;
      ASSERT_EQ(qvdecToLongLong(value.decimal, &fromDecimal), 0);
      EXPECT_EQ(fromDecimal, c.longValue);
    }
  }
}

TEST(ExecValues, CharactersDecimalsAndDates) {
  struct Case {
    const char* what;
    int32_t code;
    std::vector<uint8_t> stored;
    uint32_t length;
    const char* text;
  } cases[] = {
      {"trailing NULs", QVTypeCharacter, {'a', 'b', 0, 0}, 2, "ab"},
      {"empty", QVTypeCharacter, {}, 0, ""},
      {"full", QVTypeCharacter, {'a', 'b'}, 2, "ab"},
      {"varchar keeps its length", QVTypeVarchar, {'a', 0}, 2, "a"},
  };
  // The lengths tell the two types apart: CHARACTER drops trailing NULs, so a b 0 0 has length 2,
  // while VARCHAR a 0 keeps both bytes. memcmp is used because the VARCHAR row also compares the
  // NUL, which the terminator of the literal "a" supplies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QVExpr value = storedValue(c.code, c.stored);
    qvexecLoadValue(&value);
    EXPECT_EQ(value.length, c.length);
    EXPECT_EQ(std::memcmp(value.chars, c.text, c.length), 0);
    EXPECT_EQ(qvexecValueData(&value), value.chars);
  }

  QVDecimal number;
  qvdecConvertFromString(&number, "-1234.5", nullptr);
  std::vector<uint8_t> image(QVDecImageSize);
  qvdecToBytes(&number, image.data());
  // DECIMAL and DOUBLE are loaded from the same full-size decimal image and must both give -1234.5
  // back.
  for (int32_t code : {QVTypeDecimal, QVTypeDouble}) {
    QVExpr value = storedValue(code, image);
    qvexecLoadValue(&value);
    EXPECT_EQ(qvdecCompare(value.decimal, &number), 0) << code;
  }
  // A date keeps the first 12 bytes of the image.
  QVDecimal day;
  qvdecFromInt(&day, 86400 * 3);
  qvdecToBytes(&day, image.data());
  QVExpr date = storedValue(QVTypeDate, std::vector<uint8_t>(image.begin(), image.begin() + QVShortDecimalSize));
  std::vector<uint8_t> dateBytes(image.begin(), image.begin() + QVShortDecimalSize);
  // storedValue took its pointer from a temporary vector that is gone by now. Only the type code
  // and the length are still good, so the pointer must move to dateBytes before the load.
  date.stored = dateBytes.data();
  qvexecLoadValue(&date);
  EXPECT_EQ(qvdecCompare(date.decimal, &day), 0);
}

TEST(ExecValues, LoadingIsOnceAndNeverForNullsOrDamagedValues) {
  std::vector<uint8_t> stored = {0, 0, 0, 5};
  QVExpr value = storedValue(QVTypeInteger, stored);
  qvexecLoadValue(&value);
  // Changing the buffer after the first load shows whether the second call reads it again. ival
  // must stay 5, not become 9.
  stored[3] = 9;
  qvexecLoadValue(&value);
  EXPECT_EQ(value.ival, 5);

  QVExpr null = storedValue(QVTypeInteger, stored);
  null.isNull = 1;
  qvexecLoadValue(&null);
  EXPECT_EQ(null.isLoaded, 0);
  EXPECT_EQ(qvexecValueData(&null), nullptr);

  // A code outside the table, or a stored form too short for its type,
  // makes the value null instead of reading past it.
  for (QVExpr bad : {storedValue(26, stored), storedValue(QVTypeLongint, stored)}) {
    // The buffer holds four bytes, enough for INTEGER but not for the eight of LONGINT. Code 26 is
    // the one outside the table.
    qvexecLoadValue(&bad);
    EXPECT_EQ(bad.isNull, 1);
  }
}

// The bytes 00 00 01 00 load as the INTEGER 256 because anyActualType chooses the conversion. The
// type code still reads as ANY afterwards, while the data pointer follows the actual type to ival.
TEST(ExecValues, AnyTypeLoadsAsItsActualType) {
  std::vector<uint8_t> stored = {0, 0, 1, 0};
  QVExpr value = storedValue(QVTypeAny, stored);
  value.anyActualType = QVTypeInteger;
  qvexecLoadValue(&value);
  EXPECT_EQ(value.ival, 256);
  EXPECT_EQ(qvexecTypeCode(&value), QVTypeAny);
  EXPECT_EQ(qvexecValueData(&value), &value.ival);
}

TEST(ExecValues, AddressForType) {
  QVExpr value;
  qvexecClearValue(&value);
  struct Case {
    int32_t code;
    void* address;
  } cases[] = {
      {QVTypePrimaryKey, &value.pkValue}, {QVTypeBoolean, &value.truth},
      {QVTypeInteger, &value.ival},        {QVTypeYearMonthInterval, &value.ival},
      {QVTypeSmallint, &value.sival},      {QVTypeTinyint, &value.tival},
      {QVTypeLongint, &value.longValue},   {QVTypeNumeric, &value.inlineDecimal},
      {QVTypeDate, &value.inlineDecimal},  {QVTypeCircaDate, value.inlineCirca},
      {26, nullptr},
  };
  // The value was only cleared, so the address must follow from the code passed in. Several types
  // share a member: INTEGER and year-month intervals use ival, NUMERIC and DATE use inlineDecimal.
  for (const Case& c : cases) EXPECT_EQ(qvexecValueAddressForType(c.code, &value), c.address) << c.code;
}

// Evaluates string nodes to CHARACTER values and anything else to INT 5.
int fakeEvaluate(QVExecuteContext*, IL2Atom* node, QVExpr* result) {
  if (il2Kind(node) == IL2KindString) {
    qvexecSetTypeCode(result, QVTypeCharacter);
    result->stored = il2StringText(node);
    result->length = static_cast<uint32_t>(std::strlen(il2StringText(node)));
  } else {
    // The array is static because result keeps a pointer to it after the function returns. The
    // string branch borrows the text of the node in the same way.
    static const uint8_t five[4] = {0, 0, 0, 5};
    qvexecSetTypeCode(result, QVTypeInteger);
    result->stored = five;
    result->length = 4;
  }
  return 0;
}

// Gives each test its own context, a cleared result and the fake evaluator. TearDown removes the
// evaluator so that a later test does not run with the fake.
class ExecLiteralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context = qvecCreateContext(nullptr, 0);
    qvexecSetEvaluator(fakeEvaluate);
    qvexecClearValue(&result);
  }
  void TearDown() override {
    qvexecSetEvaluator(nullptr);
    qvecDestroyContext(context);
  }
  IL2Atom* type(int32_t code, int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0) {
    return il2Make5(context, IL2KindType, code, a, b, c, d);
  }
  IL2Atom* literal(int32_t code, const char* digits) {
    QVDecimal value;
    qvdecConvertFromString(&value, digits, nullptr);
    return il2MakeValueNode(context, IL2KindExactLiteral, type(code), &value);
  }
  QVExecuteContext* context = nullptr;
  QVExpr result;
};

TEST_F(ExecLiteralTest, ExactLiteralsNarrowByType) {
  struct Case {
    int32_t code;
    const char* digits;
    int64_t longValue;
    uint32_t length;
  } cases[] = {
      {QVTypeInteger, "-70000", -70000, 4},
      {QVTypeSmallint, "300", 300, 2},
      {QVTypeTinyint, "-1", -1, 1},
      {QVTypeLongint, "5000000000", 5000000000, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    // result is shared by all rows, so it is cleared each time to keep the members of the previous
    // literal out of the next check.
    qvexecClearValue(&result);
    ASSERT_EQ(qvexecExactLiteral(context, literal(c.code, c.digits), &result), 0);
    EXPECT_EQ(result.longValue, c.longValue);
    EXPECT_EQ(result.length, c.length);
    EXPECT_EQ(result.isLiteral, 1);
  }
  qvexecClearValue(&result);
  qvexecExactLiteral(context, literal(QVTypeInteger, "12"), &result);
  // An INTEGER literal points stored at its own ival, and the DECIMAL one below points at its own
  // decimal. A plain copy of such a value would still point into the original.
  EXPECT_EQ(result.stored, &result.ival);
  EXPECT_EQ(result.ival, 12);

  qvexecClearValue(&result);
  IL2Atom* decimal = literal(QVTypeDecimal, "1.25");
  qvexecExactLiteral(context, decimal, &result);
  EXPECT_EQ(result.length, QVDecImageSize);
  EXPECT_EQ(result.stored, result.decimal);
}

TEST_F(ExecLiteralTest, YearMonthIntervals) {
  IL2Atom* yearToMonth = type(QVTypeYearMonthInterval, 2, QVFieldYear, QVFieldMonth);
  // Two years and three months are 2 * 12 + 3 = 27 months.
  IL2Atom* fields = il2Make3(context, IL2KindYearMonthIntervalFields, yearToMonth, 2, 3);
  ASSERT_EQ(qvexecYearMonthIntervalFields(context, fields, &result), 0);
  EXPECT_EQ(result.ival, 27);
  EXPECT_EQ(result.stored, &result.ival);

  // The sign covers the whole interval: -01-06 is -(12 + 6) = -18. One-digit fields are accepted,
  // but a three-digit year or a character after the month is a text error. The circa node makes
  // the fake evaluator return an INTEGER, which is refused as not being a string.
  struct Case {
    IL2Atom* operand;
    int status;
    int32_t months;
  } cases[] = {
      {il2MakeStringFromText(context, "02-03"), 0, 27},
      {il2MakeStringFromText(context, "-01-06"), 0, -18},
      {il2Make0(context, IL2KindCirca), QVERR_INTERVAL_STRING, 0},
      {il2MakeStringFromText(context, "2-3"), 0, 27},
      {il2MakeStringFromText(context, "002-3"), QVERR_INTERVAL_TEXT, 0},
      {il2MakeStringFromText(context, "02-03x"), QVERR_INTERVAL_TEXT, 0},
  };
  for (const Case& c : cases) {
    qvexecClearValue(&result);
    // The count is reset so that each row sees only its own error: one for a failing row, none for
    // a good one.
    context->errorCount = 0;
    IL2Atom* node = il2Make2(context, IL2KindYearMonthIntervalValue, yearToMonth, c.operand);
    EXPECT_EQ(qvexecYearMonthIntervalValue(context, node, &result), c.status);
    EXPECT_EQ(result.convStatus, c.status);
    EXPECT_EQ(context->errorCount, c.status ? 1 : 0);
    if (c.status == 0) {
      EXPECT_EQ(result.ival, c.months);
    }
  }
}

TEST_F(ExecLiteralTest, DayTimeIntervalValues) {
  IL2Atom* dayToSecond = type(QVTypeDayTimeInterval, 2, QVFieldDay, QVFieldSecond, 0);
  IL2Atom* good = il2Make2(context, IL2KindDayTimeIntervalValue, dayToSecond, il2MakeStringFromText(context, "01 00:00:01"));
  ASSERT_EQ(qvexecDayTimeIntervalValue(context, good, &result), 0);
  QVDecimal expected;
  // One day and one second are 86400 + 1 = 86401 seconds.
  qvdecFromInt(&expected, 86401);
  EXPECT_EQ(qvdecCompare(result.decimal, &expected), 0);
  EXPECT_EQ(qvexecTypeCode(&result), QVTypeDayTimeInterval);

  qvexecClearValue(&result);
  IL2Atom* number = il2Make2(context, IL2KindDayTimeIntervalValue, dayToSecond, il2Make0(context, IL2KindCirca));
  EXPECT_EQ(qvexecDayTimeIntervalValue(context, number, &result), QVERR_INTERVAL_STRING);
}

TEST_F(ExecLiteralTest, WithoutAnEvaluatorTheStatementFails) {
  // Takes away the fake installed by SetUp. The operand then cannot be evaluated, and the failure
  // is counted as an exception of the statement.
  qvexecSetEvaluator(nullptr);
  IL2Atom* node = il2Make2(context, IL2KindYearMonthIntervalValue, type(QVTypeYearMonthInterval, 2, 0, 1),
                           il2MakeStringFromText(context, "02-03"));
  EXPECT_EQ(qvexecYearMonthIntervalValue(context, node, &result), QVERR_NOT_AVAILABLE);
  EXPECT_EQ(context->exceptionCount, 1);
}

}  // namespace
