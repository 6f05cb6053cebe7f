#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

void writeType(QVExecuteContext* c, const IL1Atom* node) {
  if (il1Kind(node) == 93) {
    qvgsqlDataType(c, node);
  } else {
    qvgsqlAppendQualifiedName(c, node);
  }
}

// Every type the parser accepts reads back as the same type node.
TEST(TypeText, RoundTripThroughTheParser) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"DECIMAL(10, 2)", "DECIMAL(10,2)"},
      {"DEC(5)", "DECIMAL(5,0)"},
      {"DECIMAL", "DECIMAL"},
      {"NUMERIC", "NUMERIC(19,0)"},
      {"NUMERIC(10, 2)", "NUMERIC(10,2)"},
      {"TIMESTAMP(6) WITH TIME ZONE", "TIMESTAMP(6) WITH TIME ZONE"},
      {"TIMESTAMP", "TIMESTAMP(6)"},
      {"TIME WITH TIME ZONE", "TIME(0) WITH TIME ZONE"},
      {"TIME", "TIME(0)"},
      {"DATE", "DATE"},
      {"CHAR(10)", "CHARACTER(10)"},
      {"CHARACTER", "CHARACTER(1)"},
      {"CHARACTER VARYING(20)", "VARCHAR(20)"},
      {"NATIONAL VARCHAR(10)", "VARCHAR(10)"},
      {"CHAR(3) CHARACTER SET latin1", "CHARACTER(3) CHARACTER SET \"latin1\""},
      {"CHAR CHARACTER SET c.s.latin1", "CHARACTER(1) CHARACTER SET \"c\".\"s\".\"latin1\""},
      {"BIT(12)", "BIT(12)"},
      {"BIT VARYING(5)", "BIT VARYING(5)"},
      {"BYTE(4)", "BIT(32)"},
      {"BYTE VARYING(3)", "BIT VARYING(24)"},
      {"BIT KEY(2)", "BIT(16)"},
      {"FLOAT", "FLOAT(19)"},
      {"FLOAT(7)", "FLOAT(7)"},
      {"REAL", "REAL"},
      {"DOUBLE PRECISION", "DOUBLE PRECISION"},
      {"INTEGER", "INT"},
      {"SMALLINT", "SMALLINT"},
      {"TINYINT", "TINYINT"},
      {"LONG_INT", "LONGINT"},
      {"BOOLEAN", "BOOLEAN"},
      {"CLOB", "CLOB"},
      {"BLOB", "BLOB"},
      {"CIRCA DATE", "CIRCA DATE"},
      {"ANY TYPE", "ANY TYPE"},
      {"INTERVAL YEAR TO MONTH", "INTERVAL YEAR TO MONTH"},
      {"INTERVAL MONTH", "INTERVAL MONTH"},
      {"INTERVAL YEAR", "INTERVAL YEAR"},
      {"INTERVAL YEAR(4) TO MONTH", "INTERVAL YEAR(4) TO MONTH"},
      {"INTERVAL MONTH(3)", "INTERVAL MONTH(3)"},
      {"INTERVAL DAY TO SECOND", "INTERVAL DAY TO SECOND"},
      {"INTERVAL HOUR", "INTERVAL HOUR"},
      {"INTERVAL MINUTE TO SECOND(3)", "INTERVAL MINUTE TO SECOND(3)"},
      {"INTERVAL DAY(5) TO SECOND(3)", "INTERVAL DAY(5) TO SECOND(3)"},
      {"INTERVAL HOUR TO MINUTE", "INTERVAL HOUR TO MINUTE"},
      // The leading precision of SECOND is what SECOND(n) means.
      {"INTERVAL SECOND(3, 2)", "INTERVAL SECOND(3, 2)"},
      {"INTERVAL SECOND(4)", "INTERVAL SECOND(4)"},
      {"INTERVAL SECOND(2, 0)", "INTERVAL SECOND(2, 0)"},
      {"INTERVAL SECOND", "INTERVAL SECOND"},
      {"VARCHAR(5)", "VARCHAR(5)"},
      {"NCHAR", "CHARACTER(1)"},
      {"CHAR(2147483646)", "CHARACTER(2147483646)"},
      {"BIT", "BIT(1)"},
      {"BIT KEY", "BIT(8)"},
      {"BYTE", "BIT(8)"},
      {"BYTE(268435455)", "BIT(2147483640)"},
      {"TIME(3)", "TIME(3)"},
      {"TIMESTAMP(2) WITH TIME ZONE", "TIMESTAMP(2) WITH TIME ZONE"},
      {"INTERVAL DAY TO DAY", "INTERVAL DAY"},
      {"tiny_int", "TINYINT"},
      {"LongInt", "LONGINT"},
      {"MONEY", "\"MONEY\""},
      {"s.money", "\"s\".\"money\""},
      {"KEY", "\"KEY\""},
      {"S.T", "\"S\".\"T\""},
  };
  for (const Case& k : cases) {
    TextContext t;
    EXPECT_EQ(t.roundTrip(k.input, qvparseDataType, writeType), k.text) << k.input;
  }
}

TEST(TypeText, OpenTypeWritesNothing) {
  TextContext t;
  qvgsqlValueExpression(t.get(), nullptr);
  qvgsqlReset(t.get());
  qvgsqlDataType(t.get(), il1Make5(t.get(), 93, -1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(t.text(), "");
}

TEST(IntervalQualifierText, DefaultsLeftOut) {
  struct Case {
    int32_t leading, start, end, fraction;
    const char* text;
  } cases[] = {
      {5, 2, 5, 6, "DAY(5) TO SECOND"},
      {2, 5, 5, 3, "SECOND(2, 3)"},
      {2, 5, 5, 6, "SECOND"},
      {4, 5, 5, 6, "SECOND(4)"},
      {2, 3, 4, 0, "HOUR TO MINUTE"},
      {2, 4, 5, 0, "MINUTE TO SECOND(0)"},
  };
  for (const Case& k : cases) {
    TextContext t;
    qvgsqlReset(t.get());
    qvgsqlIntervalQualifier(t.get(), k.leading, k.start, k.end, k.fraction);
    EXPECT_EQ(t.text(), k.text);
  }
}

// Every literal the parser accepts reads back as the same node.
TEST(LiteralText, RoundTripThroughTheParser) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"15", "15"},
      {"007", "007"},
      {"1.5", "1.5"},
      {"1.50", "1.5"},
      {".5", ".5"},
      {"0.05", "0.05"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      // An approximate literal keeps an exponent: without it it reads as exact.
      {"1.5E3", "15E2"},
      {"12.25e-1", "1225E-3"},
      {"1e5", "1E5"},
      {"1.50E3", "150E1"},
      {"0.0E0", "0.0E0"},
      {"0E0", "0E0"},
      {"0.000E2", "0.000E2"},
      // Leading zeros count as mantissa digits; padded at the end they would
      // make a mantissa too long to read back, or an exponent below the least.
      {"0000000000000000000000000000000000000001E0", "0010000000000000000000000000000000000000E-37"},
      {"01E-127", "01E-127"},
      {"0.00", "0.00"},
      {"'it''s'", "'it''s'"},
      {"''", "''"},
      {"N'abc'", "'abc'"},
      // The introducer stays with its literal.
      {"_latin1 'abc'", "_latin1'abc'"},
      {"_latin1'O''Brien'", "_latin1'O''Brien'"},
      {"_a._b.x 'abc'", "_a._b.\"x\"'abc'"},
      {"_a.b.x 'abc'", "_a.\"b\".\"x\"'abc'"},
      {"X'A5'", "X'A5'"},
      {"X'ABC'", "X'ABC'"},
      {"B'101'", "B'101'"},
      {"B'10110'", "B'10110'"},
      {"B'1010'", "X'A'"},
      {"@'0123456789ABCDEF01234567'", "@'0123456789ABCDEF01234567'"},
      {"TRUE", "TRUE"},
      {"FALSE", "FALSE"},
      {"DATE '2024-02-29'", "DATE '2024-02-29'"},
      {"TIME '12:00:00+01:00'", "TIME '12:00:00+01:00'"},
      {"TIMESTAMP '2001-01-02 00:00:00.5'", "TIMESTAMP '2001-01-02 00:00:00.5'"},
      {"INTERVAL '05' YEAR", "INTERVAL '05' YEAR(2)"},
      {"INTERVAL '0123' MONTH(4)", "INTERVAL '0123' MONTH(4)"},
      {"INTERVAL '01-06' YEAR TO MONTH", "INTERVAL '01-06' YEAR(2) TO MONTH"},
      // The sign of a negative interval is kept, in the text or before it.
      {"INTERVAL -'01-06' YEAR TO MONTH", "INTERVAL -'01-06' YEAR(2) TO MONTH"},
      {"INTERVAL '-01-06' YEAR TO MONTH", "INTERVAL '-01-06' YEAR(2) TO MONTH"},
      {"INTERVAL -'1 02' DAY(1) TO HOUR", "INTERVAL -'1 02' DAY(1) TO HOUR"},
      {"INTERVAL -'05' DAY", "INTERVAL -'05' DAY"},
      {"INTERVAL '10:30:00.000000' HOUR TO SECOND", "INTERVAL '10:30:00.000000' HOUR TO SECOND"},
      {"INTERVAL '10:30:00' HOUR TO SECOND(0)", "INTERVAL '10:30:00' HOUR TO SECOND(0)"},
      {"INTERVAL '01.5' SECOND(2, 1)", "INTERVAL '01.5' SECOND(2, 1)"},
      {"INTERVAL '123.5' SECOND(3, 1)", "INTERVAL '123.5' SECOND(3, 1)"},
      // One date is one node in both slots: written once, read back as one.
      {"CIRCA DATE '2024-02-29'", "CIRCA DATE '2024-02-29'"},
      {"CIRCA DATE '2024-02-29' TO DATE '2024-03-01'", "CIRCA DATE '2024-02-29' TO DATE '2024-03-01'"},
  };
  for (const Case& k : cases) {
    TextContext t;
    EXPECT_EQ(t.roundTrip(k.input, qvparseLiteralPrimary, qvgsqlExpression), k.text) << k.input;
  }
}

TEST(LiteralText, ParameterFormsAndCodes) {
  TextContext t;
  QVExecuteContext* c = t.get();
  c->dynamicParameters = 1;
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"?", "?"},
      {"INTERVAL ? DAY TO SECOND", "INTERVAL ? DAY TO SECOND"},
      {"INTERVAL ? YEAR TO MONTH", "INTERVAL ? YEAR(2) TO MONTH"},
      {"DATE ?", "DATE ?"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(t.roundTrip(k.input, qvparseLiteralPrimary, qvgsqlExpression), k.text) << k.input;
  }
  struct Built {
    IL1Atom* node;
    const char* text;
  } built[] = {
      {il1Make2(c, 6, 1, 2), "UNKNOWN"},
      {il1Make2(c, 3, 2, 42), "42"},
      {il1Make3(c, 7, 11, 0, il1MakeBitString(c, "", 0)), "X''"},
      // A count beyond the bytes held reads only what is there.
      {il1Make3(c, 7, 11, 64, il1MakeBitString(c, "1010", 4)), "X'A0'"},
      {t.number("-7"), "-7"},
      // A text from anywhere goes through the one quoting writer.
      {il1Make3(c, 14, 13, nullptr, il1MakeString(c, nullptr, "x'y")), "DATE 'x''y'"},
  };
  for (const Built& b : built) EXPECT_EQ(t.value(b.node), b.text);
}

// A number literal whose NUMERIC has no exact text fails the writer: no
// "NaN" (a name when read back), no zero in its place. The entry point
// leaves the empty text and says why.
TEST(LiteralText, NumberWithoutAnExactTextFailsTheWriter) {
  TextContext t;
  QVExecuteContext* c = t.get();
  auto withFlags = [&](int kind, const char* digits, uint32_t setFlags, uint32_t clearFlags) {
    IL1Atom* node = t.number(digits, kind);
    QVDecimal value;
    memcpy(&value, il1SlotAddress(node, 3), sizeof value);
    value.flags = (value.flags & ~clearFlags) | setFlags;
    memcpy(il1SlotAddress(node, 3), &value, sizeof value);
    return node;
  };
  auto invalid = [&](int kind) {
    QVDecimal value;
    qvdecSetInvalid(&value);
    return il1MakeValueLiteral(c, kind, kind == 4 ? 8 : 6, 1, &value);
  };
  auto wordBeyondCount = [&](int kind) {
    IL1Atom* node = t.number("5", kind);
    QVDecimal value;
    memcpy(&value, il1SlotAddress(node, 3), sizeof value);
    value.words[7] = 1;
    memcpy(il1SlotAddress(node, 3), &value, sizeof value);
    return node;
  };
  const uint32_t exponentBits = 0xFFu << QVDecExponentShift;
  const uint32_t countBits = 0xFu << QVDecCountShift;
  struct Case {
    const char* what;
    IL1Atom* node;
  } cases[] = {
      {"invalid exact", invalid(4)},
      {"invalid approximate", invalid(5)},
      {"exact without a value", il1MakeValueLiteral(c, 4, 8, 1, nullptr)},
      {"approximate without a value", il1MakeValueLiteral(c, 5, 6, 1, nullptr)},
      {"exponent -128", withFlags(4, "5", 0x80u << QVDecExponentShift, exponentBits)},
      {"approximate exponent -128", withFlags(5, "5E0", 0x80u << QVDecExponentShift, exponentBits)},
      {"nine magnitude words", withFlags(4, "5", 9u << QVDecCountShift, countBits)},
      {"a word beyond the count", wordBeyondCount(4)},
      {"more digits than a request holds", t.number("5", 4, (1 << 28) + 100)},
      {"approximate, more digits than a request holds", t.number("5E0", 5, (1 << 28) + 100)},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(qvgsqlValueExpression(c, k.node), 0) << k.what;
    EXPECT_EQ(t.text(), "") << k.what;
    EXPECT_EQ(c->sqlTextLength, 1u) << k.what;
    EXPECT_NE(qvgsqlFailure(c), nullptr) << k.what;
    // Inside a larger tree the whole text fails, not just the literal.
    IL1Atom* query = t.select(nullptr, t.list({t.from("t")}), t.op(51, t.col("a"), k.node));
    EXPECT_EQ(qvgsqlQueryExpression(c, query), 0) << k.what;
    EXPECT_EQ(t.text(), "") << k.what;
  }
  // An exact value whose digits run past what the reader takes has no
  // exact text either (an approximate one has, with its exponent).
  EXPECT_EQ(qvgsqlValueExpression(c, t.number("1E127", 4)), 0);
  EXPECT_EQ(qvgsqlValueExpression(c, t.number("1E127", 5)), 1);
  EXPECT_EQ(t.text(), "1E127");
  // Values within the reader's reach still have their exact texts; a reset
  // clears the failure.
  for (const char* digits : {"1E-127", "12345678901234567890123456789012345678E-127", "1E20", "0"}) {
    IL1Atom* node = t.number(digits, 4);
    EXPECT_EQ(qvgsqlValueExpression(c, node), 1) << digits;
    EXPECT_EQ(qvgsqlFailure(c), nullptr) << digits;
    const std::string written = t.text();
    qvtest::ParseResult back = t.parser().parse(written, qvparseValueExpression);
    EXPECT_TRUE(back.errors.empty()) << digits << " -> " << written;
    EXPECT_EQ(t.value(back.node), written) << digits;
  }
}

// Names the parser accepts, written as qualified names.
TEST(NameText, RoundTripThroughTheParser) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"T", "\"T\""},
      {"S.T", "\"S\".\"T\""},
      {"C.S.T", "\"C\".\"S\".\"T\""},
      {"S._latin1 T", "\"S\"._latin1\"T\""},
      {"MODULE.t", "MODULE.\"t\""},
      {"\"a\"\"b\"", "\"a\"\"b\""},
      {"\"x y\".\"\"\"\"", "\"x y\".\"\"\"\""},
      {"C.S.T.", "\"C\".\"S\".\"T\""},
      {"\"select\".DATA", "\"select\".\"DATA\""},
      {"_latin1 T", "_latin1\"T\""},
      // A qualified character set ends in a quoted part: the name after it
      // must not run into that part as one doubled quote.
      {"_S.latin1 T", "_S.\"latin1\" \"T\""},
  };
  for (const Case& k : cases) {
    TextContext t;
    EXPECT_EQ(t.roundTrip(k.input, qvparseTableName, qvgsqlAppendQualifiedName), k.text) << k.input;
  }
  for (const char* word : {"DATA", "DATE", "KEY", "NAME", "VALUE", "ACTION", "SIZE", "TYPE", "position"}) {
    TextContext t;
    EXPECT_EQ(t.roundTrip(word, qvparseIdentifier, qvgsqlAppendQuotedName), "\"" + std::string(word) + "\"");
  }
  auto columns = [](QVExecuteContext* c) { return qvparseColumnNameList(c, 1); };
  for (const char* list : {"(A, B, C)", "(a, A)", "(\"a\"\"b\", c)"}) {
    TextContext t;
    t.roundTrip(list, columns, qvgsqlColumnList);
  }
}

}  // namespace
