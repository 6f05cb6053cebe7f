/*
 * Feeds short texts to the literal productions and compares the tree, as dump lines or slot
 * values, and the reported errors with fixed expectations. The table tests make a new
 * ParserContext for each row, so that nothing carries over from one text to the next; the dynamic
 * parameter test keeps one context, because its dynamicParameters switch has to last over several
 * parses. A refused literal can still yield a node with an empty value slot, which is why tree and
 * errors are compared separately. Session services are set outside any context, so the test that
 * installs them has to take them back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KSTimeZone.h"
#include "ParserTestSupport.h"
#include "QVContextNesting.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"

namespace {

using qvtest::ParserContext;
using qvtest::SE;
using qvtest::SY;

// The first dump line of a literal, and all lines where the tree matters.
std::string head(const qvtest::ParseResult& result) { return result.dump.empty() ? "" : result.dump[0]; }

// The number after the type in a number's dump is a digit count taken from the text, leading zeros
// included: 007 gives 0x3 with the value 7, 1.5 gives 0x1 and .5 gives 0x0, as only digits before
// the point count. With an exponent the digits on both sides of the point count, so 12.25e-1 gives
// 0x4 with the value 1.225. For bit literals it is the length in bits: X'ABC' has 12 bits (0xc) in
// 2 bytes, shown padded to a group of four bytes, abc00000.
TEST(Literals, NumbersStringsBitsAndHandles) {
  struct Case {
    const char* text;
    std::vector<std::string> dump;
    // An error does not imply a missing tree: @'0123' reports one and keeps its node, whereas
    // _latin1 5 leaves NULL.
    std::vector<std::string> errors;
  } cases[] = {
      {"15", {"@ [  4, 9] ExactLiteral: DECIMAL, 0x2, 15"}, {}},
      {"007", {"@ [  4, 9] ExactLiteral: DECIMAL, 0x3, 7"}, {}},
      {"1.5", {"@ [  4, 9] ExactLiteral: DECIMAL, 0x1, 1.5"}, {}},
      {".5", {"@ [  4, 9] ExactLiteral: DECIMAL, 0x0, 0.5"}, {}},
      {"1.5E3", {"@ [  5, 9] ApproximateLiteral: DOUBLE PRECISION, 0x2, 1500"}, {}},
      {"12.25e-1", {"@ [  5, 9] ApproximateLiteral: DOUBLE PRECISION, 0x4, 1.225"}, {}},
      {"1e5", {"@ [  5, 9] ApproximateLiteral: DOUBLE PRECISION, 0x1, 100000"}, {}},
      {"'it''s'", {"@ [  8, 4] CharacterLiteral: CHARACTER, @", "   @ [180, 4] String: NULL, it's"}, {}},
      {"N'abc'", {"@ [  8, 4] CharacterLiteral: CHARACTER, @", "   @ [180, 4] String: NULL, abc"}, {}},
      {"_latin1 'abc'",
       {"@ [  8, 4] CharacterLiteral: CHARACTER, @", "   @ [180, 4] String: @, abc",
        "      @ [176, 5] CharacterSetSpecification: NULL, NULL, @", "         @ [ 82, 4] Identifier: NULL, latin1"},
       {}},
      {"_latin1 5", {"NULL"}, {SY(190)}},
      {"X'A5'", {"@ [  7, 5] BitLiteral: BIT, 0x8, @", "   @ [181, 4] BitString: 1, a5000000"}, {}},
      {"X'ABC'", {"@ [  7, 5] BitLiteral: BIT, 0xc, @", "   @ [181, 4] BitString: 2, abc00000"}, {}},
      {"B'101'", {"@ [  7, 5] BitLiteral: BIT, 0x3, @", "   @ [181, 4] BitString: 1, a0000000"}, {}},
      {"@'0123456789ABCDEF01234567'",
       {"@ [ 17, 4] BLOB/CLOB: BLOB, @", "   @ [180, 4] String: NULL, 0123456789ABCDEF01234567"},
       {}},
      {"@'0123'", {"@ [ 17, 4] BLOB/CLOB: BLOB, @", "   @ [180, 4] String: NULL, 0123"}, {SY(200)}},
      {"TRUE", {"@ [  6, 4] BooleanLiteral: BOOLEAN, 0x1"}, {}},
      {"FALSE", {"@ [  6, 4] BooleanLiteral: BOOLEAN, 0x0"}, {}},
      {"SELECT", {"NULL"}, {SY(23)}},
  };
  for (const Case& c : cases) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(c.text, qvparseLiteralPrimary);
    EXPECT_EQ(result.dump, c.dump) << c.text;
    EXPECT_EQ(result.errors, c.errors) << c.text;
  }
}

// A number the decimal type cannot hold could never be written back: it is
// refused when read.
TEST(Literals, NumbersTheTypeCannotHoldAreRefused) {
  // The first two rows lie on either side of the digit limit: 38 digits pass and 44 are refused.
  // The exponent is bounded in both directions, so 1E400 and 1.5E-400 are refused while 1E127
  // still fits. An E without digits after it is malformed text and gives a syntax error, not the
  // range error that quotes the number.
  struct Case {
    const char* text;
    std::vector<std::string> errors;
  } cases[] = {
      {"12345678901234567890123456789012345678", {}},
      {"12345678901234567890123456789012345678901234", {SE(67, "12345678901234567890123456789012345678901234")}},
      {"1E127", {}},
      {"1E400", {SE(67, "1E400")}},
      {"1.5E-400", {SE(67, "1.5E-400")}},
      {"1E", {SY(23)}},
      {"1.5E+", {SY(23)}},
  };
  for (const Case& c : cases) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(c.text, qvparseLiteralPrimary);
    // Only the errors are compared, so this test does not fix what tree a refused number leaves
    // behind.
    EXPECT_EQ(result.errors, c.errors) << c.text;
  }
}

// An identifier starting with "_" is a name only before another
// identifier; otherwise it introduces a string, and one must follow.
TEST(Literals, ALoneIntroducerAsksForItsString) {
  struct Case {
    const char* text;
    std::vector<std::string> errors;
    // Whether the parser used up the text. For _x + 1 this is true in spite of the error: after
    // reporting the missing string the parser goes on with the operator, so one mistake gives one
    // message.
    bool allRead;
  } cases[] = {
      {"_x", {SY(190)}, true},
      {"_x + 1", {SY(190)}, true},
      {"_latin1 'a' || b", {}, true},
      {"_s.latin1 'a'", {}, true},
      {"_x y", {}, true},  // the name y, introduced
  };
  for (const Case& c : cases) {
    ParserContext context;
    // A whole value expression is parsed here, not a literal alone, because rows such as _latin1
    // 'a' || b go on with an operator after the introduced string.
    qvtest::ParseResult result = context.parse(c.text, qvparseValueExpression);
    EXPECT_EQ(result.errors, c.errors) << c.text;
    EXPECT_EQ(result.allRead, c.allRead) << c.text;
  }
}

// Dates and timestamps are seconds from 2001-01-01 00:00:00, times are seconds from midnight, and
// a written zone offset is subtracted. 2024-02-29 lies 8459 days after the start (23 years of 365
// days, 5 leap days, and 59 days of 2024), and 8459 * 86400 = 730857600. 12:00:00+01:00 is 43200 -
// 3600 = 39600, and midnight at -02:00 becomes 7200.
TEST(Literals, DatesTimesAndTimestamps) {
  struct Case {
    const char* text;
    // The first dump line. A refused operand shows as NULL in the slot after the type, while the
    // node itself stays.
    const char* head;
    const char* value;  // the value line, nullptr when there is none
    std::vector<std::string> errors;
  } cases[] = {
      {"DATE '2024-02-29'", "@ [ 14, 5] DATE: DATE, @, @", "   @ [  4, 9] ExactLiteral: DECIMAL, 0x0, 730857600", {}},
      {"DATE '2023-02-29'", "@ [ 14, 5] DATE: DATE, NULL, @", nullptr, {SY(35)}},
      {"DATE 5", "@ [ 14, 5] DATE: DATE, NULL, @", nullptr, {SY(34)}},
      {"TIME '12:00:00+01:00'", "@ [ 15, 5] TIME: TIME WITH TIME ZONE, @, @",
       "   @ [  4, 9] ExactLiteral: DECIMAL, 0x0, 39600", {}},
      {"TIME '12:00:00'", "@ [ 15, 5] TIME: TIME, @, @", "   @ [  4, 9] ExactLiteral: DECIMAL, 0x0, 43200", {}},
      {"TIME '12:00'", "@ [ 15, 5] TIME: TIME, NULL, @", nullptr, {SY(37)}},
      {"TIME 1", "@ [ 15, 5] TIME: TIME, NULL, @", nullptr, {SY(36)}},
      {"TIMESTAMP '2001-01-02 00:00:00.5'", "@ [ 16, 5] TIMESTAMP: TIMESTAMP, @, @",
       "   @ [  4, 9] ExactLiteral: DECIMAL, 0x0, 86400.5", {}},
      {"TIMESTAMP '2001-01-01 00:00:00-02:00'", "@ [ 16, 5] TIMESTAMP: TIMESTAMP WITH TIME ZONE, @, @",
       "   @ [  4, 9] ExactLiteral: DECIMAL, 0x0, 7200", {}},
      {"TIMESTAMP '2001-02-30 00:00:00'", "@ [ 16, 5] TIMESTAMP: TIMESTAMP, NULL, @", nullptr, {SY(39)}},
      // The operand is read as a value (here a column), which is no text.
      {"TIMESTAMP x", "@ [ 16, 5] TIMESTAMP: TIMESTAMP, NULL, @", nullptr, {SY(38)}},
      {"TIMESTAMP *", "@ [ 16, 5] TIMESTAMP: TIMESTAMP, NULL, @", nullptr, {SY(38), SY(23)}},
  };
  for (const Case& c : cases) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(c.text, qvparseLiteralPrimary);
    EXPECT_EQ(head(result), c.head) << c.text;
    if (c.value) {
      // ASSERT leaves the test here, because the next line would read past the end of a dump that
      // has only one line.
      ASSERT_GE(result.dump.size(), 2u) << c.text;
      EXPECT_EQ(result.dump[1], c.value) << c.text;
    }
    EXPECT_EQ(result.errors, c.errors) << c.text;
  }
}

// With +03:00 as the session zone, 12:00:00 without a zone is 43200 - 10800 = 32400 seconds; the
// same text gives 43200 in the table above, where the test installs no session zone.
TEST(Literals, TimesWithoutAZoneTakeTheSessionZone) {
  // The lambda below has an empty capture list and can name this variable only because it is
  // static.
  static KSTimeZone* zone = kstzZoneNamed("+03:00", 0);
  QVParseSessionServices services{};
  services.qvsesTimeZone = [](void*) -> const KSTimeZone* { return zone; };
  qvparseSetSessionServices(&services);
  ParserContext context;
  qvtest::ParseResult result = context.parse("TIME '12:00:00'", qvparseLiteralPrimary);
  // The services are taken back before the zone is released, so that no later parse asks for a
  // zone that is gone.
  qvparseSetSessionServices(nullptr);
  kstzRelease(zone);
  EXPECT_EQ(result.dump[1], "   @ [  4, 9] ExactLiteral: DECIMAL, 0x0, 32400");
}

// The integer slots of an interval literal: type, leading precision, start
// and end field, then years and months (kind 11) or the fractional
// precision (kind 13).
std::vector<int32_t> intervalSlots(const IL1Atom* node) {
  // Any kind other than 11 or 13 gives an empty list. The row that expects no node relies on this:
  // its kind is 333, so no slot is read.
  std::vector<int32_t> slots;
  int count = il1Kind(node) == 11 ? 6 : il1Kind(node) == 13 ? 5 : 0;
  for (int i = 1; i <= count; i++) slots.push_back(il1SlotValue(node, i));
  return slots;
}

// Year-month literals (type 18, kind 11) keep years and months in their own slots; day-time
// literals (type 19, kind 13) keep one number of seconds in a child node. Fields are numbered from
// YEAR 0 to SECOND 5. '10:30:00' HOUR TO SECOND is 36000 + 1800 = 37800, and -'1 02' DAY(1) TO
// HOUR is -(86400 + 7200) = -93600. A sign before or inside the quotes reaches both parts of a
// year-month value, giving -1 and -6.
TEST(Literals, Intervals) {
  struct Case {
    const char* text;
    int kind;
    // After an error the slots show what the parser fell back to: YEAR(20) gets the default
    // leading precision 2, '123' with too many digits leaves years and months at 0, and the
    // unknown field WEEK leaves both fields at -1.
    std::vector<int32_t> slots;
    const char* value;  // the value line of a day-time literal, nullptr for none
    std::vector<std::string> errors;
  } cases[] = {
      // The default leading precision 2 allows one or two digits.
      {"INTERVAL '5' YEAR", 11, {18, 2, 0, 0, 5, 0}, nullptr, {}},
      {"INTERVAL '123' YEAR", 11, {18, 2, 0, 0, 0, 0}, nullptr, {SY(43)}},
      {"INTERVAL '05' YEAR", 11, {18, 2, 0, 0, 5, 0}, nullptr, {}},
      {"INTERVAL -'01-06' YEAR TO MONTH", 11, {18, 2, 0, 1, -1, -6}, nullptr, {}},
      {"INTERVAL '-01-06' YEAR TO MONTH", 11, {18, 2, 0, 1, -1, -6}, nullptr, {}},
      {"INTERVAL '0123' MONTH(4)", 11, {18, 4, 1, 1, 0, 123}, nullptr, {}},
      // The fractional precision defaults to 6 when SECOND ends the range;
      // the fraction may be left out.
      {"INTERVAL '10:30:00' HOUR TO SECOND", 13, {19, 2, 3, 5, 6},
       "   @ [  4, 9] ExactLiteral: DECIMAL, 0x2, 37800", {}},
      {"INTERVAL '10:30:00.000000' HOUR TO SECOND", 13, {19, 2, 3, 5, 6},
       "   @ [  4, 9] ExactLiteral: DECIMAL, 0x2, 37800", {}},
      {"INTERVAL '10:30:00' HOUR TO SECOND(0)", 13, {19, 2, 3, 5, 0},
       "   @ [  4, 9] ExactLiteral: DECIMAL, 0x2, 37800", {}},
      {"INTERVAL -'1 02' DAY(1) TO HOUR", 13, {19, 1, 2, 3, 0}, "   @ [  4, 9] ExactLiteral: DECIMAL, 0x1, -93600",
       {}},
      {"INTERVAL '01' SECOND(2, 7)", 13, {19, 2, 5, 5, 0}, "   @ [  4, 9] ExactLiteral: DECIMAL, 0x2, 1",
       {SY(45)}},
      {"INTERVAL '01.5' SECOND(2, 1)", 13, {19, 2, 5, 5, 1}, "   @ [  4, 9] ExactLiteral: DECIMAL, 0x2, 1.5", {}},
      {"INTERVAL '05' YEAR(20)", 11, {18, 2, 0, 0, 5, 0}, nullptr, {SY(55)}},
      {"INTERVAL '05' YEAR(x)", 11, {18, 2, 0, 0, 5, 0}, nullptr, {SY(44), SY(22)}},
      {"INTERVAL '05' DAY(2, 3)", 13, {19, 2, 2, 2, 3}, nullptr, {SY(45), SY(43)}},
      {"INTERVAL '05' MONTH TO DAY", 13, {19, 2, 1, 2, 0}, nullptr, {SY(45), SY(43)}},
      {"INTERVAL '05' DAY TO HOUR(3)", 13, {19, 2, 2, 3, 3}, nullptr, {SY(45), SY(43)}},
      {"INTERVAL '05' HOUR TO DAY", 13, {19, 2, 3, 2, 0}, nullptr, {SY(45), SY(43)}},
      {"INTERVAL '05' YEAR TO YEAR", 11, {18, 2, 0, 0, 5, 0}, nullptr, {SY(48)}},
      {"INTERVAL '05' WEEK", 13, {19, 2, -1, -1, 0}, nullptr, {SY(47), SY(43)}},
      {"INTERVAL 5 YEAR", 333, {}, nullptr, {SY(40)}},
  };
  for (const Case& c : cases) {
    ParserContext context;
    qvtest::ParseResult result = context.parse(c.text, qvparseLiteralPrimary);
    EXPECT_EQ(il1Kind(result.node), c.kind) << c.text;
    EXPECT_EQ(intervalSlots(result.node), c.slots) << c.text;
    // Slot 6 is the value node of a day-time literal but the months of a year-month literal, an
    // integer that must not be read as a node; hence the test of the kind first.
    bool hasValue = c.kind == 13 && il1Child(result.node, 6);
    EXPECT_EQ(hasValue, c.value != nullptr) << c.text;
    // The line above has already reported a mismatch; testing both sides keeps a null c.value out
    // of the comparison.
    if (hasValue && c.value) {
      EXPECT_EQ(result.dump[1], c.value) << c.text;
    }
    EXPECT_EQ(result.errors, c.errors) << c.text;
  }
}

// The length is the room the longest value takes as text: the leading precision, 3 for each
// further field (separator and two digits) and, if a fraction is kept, a point and its digits. DAY
// TO SECOND is 2 + 3 * 3 + 1 + 6 = 18, YEAR(4) TO MONTH is 4 + 3 = 7 and SECOND(3, 2) is 3 + 1 + 2
// = 6. MINUTE TO SECOND(0) has no point and stays at 2 + 3 = 5.
TEST(Literals, IntervalQualifierTextLengths) {
  struct Case {
    const char* text;
    int type, start, end, leading, fraction, length;
  } cases[] = {
      {"YEAR", 18, 0, 0, 2, 0, 2},          {"YEAR(4) TO MONTH", 18, 0, 1, 4, 0, 7},
      {"DAY TO SECOND", 19, 2, 5, 2, 6, 18}, {"HOUR TO MINUTE", 19, 3, 4, 2, 0, 5},
      {"SECOND(3, 2)", 19, 5, 5, 3, 2, 6},   {"MINUTE TO SECOND(0)", 19, 4, 5, 2, 0, 5},
  };
  for (const Case& c : cases) {
    ParserContext context;
    // No row expects -9, so an output that the production leaves unset shows up in the comparison.
    int type = -9, start = -9, end = -9, leading = -9, fraction = -9, length = -9;
    // The qualifier production answers through its out parameters, so the wrapper returns null
    // where parse expects a tree.
    qvtest::ParseResult result = context.parse(c.text, [&](QVExecuteContext* ec) {
      EXPECT_EQ(qvparseIntervalQualifier(ec, &type, &start, &end, &leading, &fraction, &length), 1) << c.text;
      return nullptr;
    });
    EXPECT_TRUE(result.errors.empty()) << c.text;
    EXPECT_EQ(std::vector<int>({type, start, end, leading, fraction, length}),
              std::vector<int>({c.type, c.start, c.end, c.leading, c.fraction, c.length}))
        << c.text;
  }
}

// A range keeps a child for each end. A single value stands for both ends, which is why 1999 is
// dumped twice.
TEST(Literals, CircaRanges) {
  ParserContext context;
  qvtest::ParseResult result = context.parse("CIRCA DATE '2001-01-01' TO DATE '2001-12-31'", qvparseLiteralPrimary);
  EXPECT_EQ(head(result), "@ [332, 5] CIRCA literal: CIRCA DATE, @, @");
  EXPECT_TRUE(result.errors.empty());
  qvtest::ParseResult single = context.parse("circa 1999", qvparseLiteralPrimary);
  EXPECT_EQ(single.dump, (std::vector<std::string>{"@ [332, 5] CIRCA literal: CIRCA DATE, @, @",
                                                   "   @ [  4, 9] ExactLiteral: DECIMAL, 0x4, 1999",
                                                   "   @ [  4, 9] ExactLiteral: DECIMAL, 0x4, 1999"}));
}

// The steps share one context and depend on their order: dynamicParameters is switched on after
// the first parse and off again before the last. Each parse call numbers its placeholders from 0
// again, as the dumps of DATE ? and INTERVAL ? show with 0x0 both times.
TEST(DynamicParameters, WhereTheyMayStandAndHowTheyAreNumbered) {
  ParserContext context;
  // Outside PREPARE.
  EXPECT_EQ(context.parse("?", qvparseLiteralPrimary).errors, std::vector<std::string>{SY(183)});

  QVExecuteContext* c = context.get();
  c->dynamicParameters = 1;
  // The placeholder takes its type from the literal around it, DATE here and INTERVAL in the next
  // parse.
  qvtest::ParseResult typed = context.parse("DATE ?", qvparseLiteralPrimary);
  EXPECT_TRUE(typed.errors.empty());
  EXPECT_EQ(typed.dump, (std::vector<std::string>{"@ [ 14, 5] DATE: DATE, @, @",
                                                  "   @ [  9, 10] Placeholder: DATE, 0x0, NULL",
                                                  "   @ [180, 4] String: NULL, "}));
  qvtest::ParseResult interval = context.parse("INTERVAL ? DAY TO SECOND", qvparseLiteralPrimary);
  EXPECT_TRUE(interval.errors.empty());
  // An interval with a placeholder has a kind of its own, 12, apart from 11 and 13 for written
  // values; its slot 5 still gets the default fractional precision 6.
  EXPECT_EQ(il1Kind(interval.node), 12);
  EXPECT_EQ(il1SlotValue(interval.node, 5), 6);
  EXPECT_EQ(interval.dump[1], "   @ [  9, 10] Placeholder: INTERVAL, 0x0, NULL");

  // Numbers run on through a request.
  context.parse("? ?", [](QVExecuteContext* ec) {
    // Both literals are read within one parse call, as a second call would start the count again.
    IL1Atom* first = qvparseLiteralPrimary(ec);
    IL1Atom* second = qvparseLiteralPrimary(ec);
    EXPECT_EQ(il1SlotValue(first, 2), 0);
    EXPECT_EQ(il1SlotValue(second, 2), 1);
    return second;
  });

  // Inside a CHECK constraint or a view's query, even inside PREPARE.
  for (int32_t marker : {QVMARK_CHECK, QVMARK_VIEW_QUERY}) {
    // dynamicParameters is still 1 here, so the refusal comes from the marker of the nested
    // context alone.
    qvtest::ParseResult inside = context.parse("?", [marker](QVExecuteContext* ec) {
      QVExecuteContext* nested = qvecPushContext(ec, marker);
      IL1Atom* node = qvparseLiteralPrimary(nested);
      qvecPopContext(nested);
      return node;
    });
    EXPECT_EQ(inside.errors, std::vector<std::string>{SE(46)}) << marker;
  }
  // A context marked for parameters allows them without PREPARE.
  c->dynamicParameters = 0;
  // The number handed out in the nested context has to reach the outer one on the pop; otherwise
  // the next placeholder of the same request would be numbered 0 a second time.
  qvtest::ParseResult allowed = context.parse("?", [](QVExecuteContext* ec) {
    QVExecuteContext* nested = qvecPushContext(ec, QVMARK_PARAMETERS_ALLOWED);
    IL1Atom* node = qvparseLiteralPrimary(nested);
    EXPECT_EQ(qvecPopContext(nested), ec);
    EXPECT_EQ(ec->nextPlaceholder, 1);  // the count came back with the pop
    return node;
  });
  EXPECT_TRUE(allowed.errors.empty());
}

}  // namespace
