// Key parts: when an operand becomes key bytes, when a bound moves or turns
// into "not NULL", when it meets no row, and when the index cannot be used.
#include <gtest/gtest.h>

#include <cstring>

#include "IndexFixture.h"
#include "KSByteOrder.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVExecValues.h"
#include "QVIndexKeys.h"
#include "QVTRowLayout.h"

namespace {

// Hands single operands to qvqoptKeyPart and checks which of three verdicts comes back: exact key,
// no row, or unusable. The small builders below make a column layout and loaded values directly,
// so no table or query is opened. Two table-driven tests pass each case's comparison with its
// operand, check the verdict first, and look at the resulting key part only when it is exact. The
// last test turns to qvqoptLikeProbe and expects refusals.
QVTLayoutColumn column(uint32_t type, int32_t collation = -1) {
  QVTLayoutColumn c{};
  c.type = type;
  c.collation = collation;
  return c;
}

QVExpr integer(int64_t n, int32_t code = QVTypeInteger) { return qvquerytest::integerValue(n, code); }

QVExpr decimal(const char* text, int32_t code = QVTypeNumeric) {
  QVExpr v;
  qvexecClearValue(&v);
  qvexecSetTypeCode(&v, code);
  v.isLoaded = 1;
  qvdecConvertFromString(&v.inlineDecimal, text, nullptr);
  v.decimal = &v.inlineDecimal;
  return v;
}

// Keeps the caller's pointer, so the characters must outlive the value, as string literals do. The
// length leaves out the terminator: an empty text has length 0 but a non-null pointer, which keeps
// it apart from NULL.
QVExpr text(const char* chars) {
  QVExpr v;
  qvexecClearValue(&v);
  qvexecSetTypeCode(&v, QVTypeVarchar);
  v.isLoaded = 1;
  v.chars = chars;
  v.length = uint32_t(strlen(chars));
  return v;
}

QVExpr null(int32_t code) { return qvquerytest::nullValue(code); }

// Serves as a marker in the key field, so a case cannot expect this number itself as a key.
constexpr int64_t kNotNull = INT64_MIN;  // the part is NULL (with code >)

// One comparison "column code value" and its expected outcome. Cases whose verdict is not exact
// fill the last two fields with 0, and these are never compared.
struct IntegerCase {
  const char* what;
  uint32_t columnType;
  QVExpr value;
  int32_t code;
  int32_t verdict;
  int32_t keyCode;  // when exact
  int64_t key;      // when exact; kNotNull for "not NULL"
};

TEST(IndexKeys, IntegerColumnsTakeExactWholeNumbers) {
  const IntegerCase cases[] = {
      {"7", QVTypeInteger, integer(7), QVKeyEqual, QVKeyExact, QVKeyEqual, 7},
      {"x < 2.5 is x <= 2", QVTypeInteger, decimal("2.5"), QVKeyLess, QVKeyExact, QVKeyLessOrEqual, 2},
      {"x <= 2.5 is x <= 2", QVTypeInteger, decimal("2.5"), QVKeyLessOrEqual, QVKeyExact, QVKeyLessOrEqual, 2},
      {"x > 2.5 is x >= 3", QVTypeInteger, decimal("2.5"), QVKeyGreater, QVKeyExact, QVKeyGreaterOrEqual, 3},
      {"x < -2.5 is x <= -3", QVTypeInteger, decimal("-2.5"), QVKeyLess, QVKeyExact, QVKeyLessOrEqual, -3},
      {"x >= -2.5 is x >= -2", QVTypeInteger, decimal("-2.5"), QVKeyGreaterOrEqual, QVKeyExact, QVKeyGreaterOrEqual, -2},
      {"x = 2.5 meets nothing", QVTypeInteger, decimal("2.5"), QVKeyEqual, QVKeyNoRow, 0, 0},
      {"x = 4.00 is 4", QVTypeInteger, decimal("4.00"), QVKeyEqual, QVKeyExact, QVKeyEqual, 4},
      {"x < 3000000000 holds for every value", QVTypeInteger, integer(3000000000, QVTypeLongint), QVKeyLess,
       QVKeyExact, QVKeyGreater, kNotNull},
      {"x > 3000000000 for none", QVTypeInteger, integer(3000000000, QVTypeLongint), QVKeyGreater, QVKeyNoRow, 0, 0},
      {"x = 3000000000 for none", QVTypeInteger, integer(3000000000, QVTypeLongint), QVKeyEqual, QVKeyNoRow, 0, 0},
      {"x > -3000000000 for every value", QVTypeInteger, integer(-3000000000LL, QVTypeLongint), QVKeyGreater,
       QVKeyExact, QVKeyGreater, kNotNull},
      {"x <= -3000000000 for none", QVTypeInteger, integer(-3000000000LL, QVTypeLongint), QVKeyLessOrEqual, QVKeyNoRow,
       0, 0},
      {"x < 1e30 for every value", QVTypeInteger, decimal("1000000000000000000000000000000"), QVKeyLess, QVKeyExact,
       QVKeyGreater, kNotNull},
      {"a TINYINT of 128 is no stored value", QVTypeTinyint, integer(128), QVKeyEqual, QVKeyNoRow, 0, 0},
      {"a TINYINT of -127", QVTypeTinyint, integer(-127), QVKeyEqual, QVKeyExact, QVKeyEqual, -127},
      {"a SMALLINT below its range", QVTypeSmallint, integer(-40000), QVKeyGreaterOrEqual, QVKeyExact, QVKeyGreater,
       kNotNull},
      {"a LONGINT", QVTypeLongint, integer(1LL << 40, QVTypeLongint), QVKeyEqual, QVKeyExact, QVKeyEqual, 1LL << 40},
      {"a text", QVTypeInteger, text("7"), QVKeyEqual, QVKeyUnusable, 0, 0},
      {"<> keeps NULL keys in a walk", QVTypeInteger, integer(7), QVKeyNotEqual, QVKeyUnusable, 0, 0},
      {"NULL meets nothing", QVTypeInteger, null(QVTypeInteger), QVKeyGreater, QVKeyNoRow, 0, 0},
  };
  for (const IntegerCase& k : cases) {
    // The code goes in as the comparison asked for and comes back as the one to walk with, so each
    // case works on its own copy.
    int32_t code = k.code;
    QVIndexKeyPart part;
    ASSERT_EQ(qvqoptKeyPart(column(k.columnType), -1, &k.value, false, &code, &part), k.verdict) << k.what;
    if (k.verdict != QVKeyExact) continue;
    EXPECT_EQ(code, k.keyCode) << k.what;
    if (k.key == kNotNull) {
      EXPECT_EQ(part.value, nullptr) << k.what;
      continue;
    }
    // Stops the test here, since the bytes are read through this pointer next.
    ASSERT_NE(part.value, nullptr) << k.what;
    const auto* b = static_cast<const uint8_t*>(part.value);
    // The key is as wide as the column's type, with its high byte first. The cast to a signed type
    // of the same width must come before widening: -127 is the single byte 0x81, which would
    // otherwise read as 129.
    const int64_t stored = part.length == 1   ? int8_t(b[0])
                           : part.length == 2 ? int16_t(load_be16(b))
                           : part.length == 4 ? int32_t(load_be32(b))
                                              : int64_t(load_be64(b));
    EXPECT_EQ(stored, k.key) << k.what;
  }
}

// Only the verdict, length and presence of a value are checked here, not the key bytes.
TEST(IndexKeys, OtherTypes) {
  struct Case {
    const char* what;
    QVTLayoutColumn column;
    QVExpr value;
    // The comparison's collation: with -1 a text is still keyed under the column's collation 0,
    // while 4 differs from it and makes the index unusable.
    int32_t collation;
    // Set for the operand of IS NULL. A NULL is then an exact key without a value, whereas the
    // same NULL in an ordinary comparison meets no row.
    bool nullTest;
    int32_t verdict;
    uint32_t length;
  };
  const Case cases[] = {
      {"an integer on a NUMERIC column, as a short image", column(QVTypeNumeric), integer(5), -1, false, QVKeyExact, 12},
      {"a decimal on a DECIMAL column, as a whole image", column(QVTypeDecimal), decimal("2.25"), -1, false,
       QVKeyExact, 20},
      {"a decimal too long for a short image keeps its whole image", column(QVTypeNumeric),
       decimal("123456789012345678901234.5"), -1, false, QVKeyExact, 20},
      {"a text under the column's collation", column(QVTypeVarchar, 0), text("ab"), -1, false, QVKeyExact, 2},
      {"an empty text is a value", column(QVTypeVarchar, 0), text(""), 0, false, QVKeyExact, 0},
      {"a text under another collation", column(QVTypeVarchar, 0), text("ab"), 4, false, QVKeyUnusable, 0},
      {"a number on a text column", column(QVTypeVarchar, 0), integer(1), -1, false, QVKeyUnusable, 0},
      {"a timestamp on a DATE column", column(QVTypeDate), decimal("86400", QVTypeTimestamp), -1, false,
       QVKeyUnusable, 0},
      {"a DATE on a DATE column", column(QVTypeDate), decimal("86400", QVTypeDate), -1, false, QVKeyExact, 12},
      {"CIRCA DATE is never keyed", column(QVTypeCircaDate), decimal("86400", QVTypeCircaDate), -1, false,
       QVKeyUnusable, 0},
      {"the NULL of IS NULL stands for itself", column(QVTypeInteger), null(QVTypeInteger), -1, true, QVKeyExact, 0},
  };
  for (const Case& k : cases) {
    int32_t code = QVKeyEqual;
    QVIndexKeyPart part;
    ASSERT_EQ(qvqoptKeyPart(k.column, k.collation, &k.value, k.nullTest, &code, &part), k.verdict) << k.what;
    if (k.verdict != QVKeyExact) continue;
    EXPECT_EQ(part.length, k.length) << k.what;
    // The value is null for the IS NULL case alone; an empty text must still give a non-null
    // pointer with length 0.
    EXPECT_EQ(part.value == nullptr, k.nullTest) << k.what;
  }
}

TEST(IndexKeys, TheLikeWalkStartsAtItsFixedPartOnlyUnderAnOrdinalOrder) {
  // Collations are not loaded here: texts order by the identifier rule,
  // length first, which keeps no prefix together.
  QVIndexLikeProbe probe{};
  // With length compared first, "zz" sorts between "ab" and "abc", so the texts starting with "ab"
  // do not lie side by side and no walk could cover just them.
  EXPECT_FALSE(qvqoptLikeProbe(column(QVTypeVarchar, 0), 0, "ab%", 3, 2, &probe));
  // A column that holds no text is refused as well.
  EXPECT_FALSE(qvqoptLikeProbe(column(QVTypeInteger), 0, "ab%", 3, 2, &probe));
}

}  // namespace
