/*
 * Turns the literal at the current position into one IL1 node: numbers, strings, bit strings,
 * handles, truth values, dates, times, intervals and the "?" parameter. qvparseLiteralPrimary
 * picks the reader from the token ahead, and most readers then work on the text of the token just
 * taken, so that text must be fetched before the next token is read. Dates and intervals are
 * converted during parsing, under the dialect and time zone of the session, and their nodes keep
 * the written text beside the value. After an error many readers still return a node, with a null
 * or invalid value, so that parsing can continue.
 */
#include "QVParseLiterals.h"

#include <algorithm>
#include <cstring>

#include "IL1Atom.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVExecDateText.h"
#include "QVParseNames.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

// Bounds of the interval qualifier's precisions.
constexpr int kLeadingPrecisionLimit = 20;
// An exclusive bound: 0 to 6 are accepted.
constexpr int kFractionLimit = 7;
// An inclusive bound, which is why one is added where it is passed as a limit.
constexpr int kEndFractionMaximum = 6;
// Used when no leading precision is written, and also in place of one that is refused.
constexpr int kDefaultLeadingPrecision = 2;
constexpr int kDefaultFraction = 6;

// Never returns null, so the string functions below can be applied to the result directly.
const char* tokenText(QVExecuteContext* context) {
  const char* text = qvtpTokenText(context);
  return text ? text : "";
}

// Called with the "?" just read: the error is raised with the parser back
// on it, so that the report and the caret name the "?" and not the token
// after it.
void parameterNotAllowed(QVExecuteContext* context) {
  qvtpBackUp(context);
  qvsesSyntaxError(context, QVERR_PARAMETER_NOT_ALLOWED);
  // Takes the "?" a second time, because the callers go on as if it had just been read.
  qvtpNextToken(context);
}

QVExecTimeSettings timeSettings(const QVExecuteContext* context) {
  return QVExecTimeSettings{context->dialect, qvparseSessionTimeZone(context)};
}

// The unsigned-integer or decimal token just read. One the decimal type
// cannot hold, or with more digits than a literal records, could never be
// written back: it is refused.
IL1Atom* numberLiteral(QVExecuteContext* context, uint16_t token) {
  const char* text = tokenText(context);
  QVDecimal value;
  qvdecConvertFromString(&value, text, nullptr);
  // An exponent is looked for only in a decimal token; an unsigned integer has none.
  const char* exponent = token == QVTK_NUMBER ? strpbrk(text, "Ee") : nullptr;
  // With an exponent, all digits of the mantissa count and the point does not: "1.25E3" has 4
  // characters before the E, less the point, so 3. Without one, only the digits before the point
  // count: "123.45" gives 3.
  const size_t digits = exponent ? static_cast<size_t>(exponent - text) - (memchr(text, '.', exponent - text) != nullptr)
                                  : strcspn(text, ".");
  if (qvdecIsInvalid(&value) || digits > size_t{QVPARSE_MAX_LITERAL_DIGITS}) {
    // Points at the first digit that decides which error fits. For "1E+400" the sign is skipped
    // and the 4 found, so the number is too large; for "1E" the end of the text is found, so the
    // number is incomplete.
    const char* first = exponent ? exponent + 1 + (exponent[1] == '+' || exponent[1] == '-') : text;
    if (*first == '.') first++;
    if (*first >= '0' && *first <= '9') {
      qvsesSemanticError(context, QVERR_NUMBER_TOO_LARGE, text);
    } else {
      qvsesSyntaxError(context, QVERR_VALUE_EXPECTED);  // "1E": no exponent digits
    }
    // Needed for a number refused only for its digit count, whose value did convert: the node must
    // not carry a usable value after the error.
    qvdecSetInvalid(&value);
  }
  // Capped so that a refused number still records a count within the limit.
  const auto count = static_cast<int32_t>(std::min(digits, size_t{QVPARSE_MAX_LITERAL_DIGITS}));
  // The exponent alone decides the type: "1E0" is an approximate double, "1.0" an exact decimal.
  if (exponent) return il1MakeValueLiteral(context, QVNODE_APPROXIMATE_LITERAL, QVTypeDouble, count, &value);
  return il1MakeValueLiteral(context, QVNODE_EXACT_LITERAL, QVTypeDecimal, count, &value);
}

IL1Atom* characterLiteral(QVExecuteContext* context, IL1Atom* characterSet) {
  return il1Make2(context, QVNODE_CHARACTER_LITERAL, QVTypeCharacter,
                  il1MakeString(context, characterSet, tokenText(context)));
}

// An introducer, then a "'" or N' string.
IL1Atom* introducedLiteral(QVExecuteContext* context) {
  // Reads the introducer token itself, so it must still be ahead when this function is entered.
  IL1Atom* characterSet = qvparseCharacterSetName(context);
  if (!qvtpAcceptToken(context, QVTK_STRING) && !qvtpAcceptToken(context, QVTK_NATIONAL)) {
    qvsesSyntaxError(context, QVERR_STRING_AFTER_INTRODUCER);
    return nullptr;
  }
  return characterLiteral(context, characterSet);
}

IL1Atom* bitLiteral(QVExecuteContext* context, bool hex) {
  const char* digits = tokenText(context);
  auto n = static_cast<uint32_t>(strlen(digits));
  IL1Atom* bits = hex ? il1MakeBitStringFromHex(context, digits, n) : il1MakeBitString(context, digits, n);
  // The length is in bits. A hexadecimal digit stands for four, so the two digits 1F give 8, while
  // the binary digits 101 give 3.
  return il1Make3(context, QVNODE_BIT_LITERAL, QVTypeBit, hex ? 4 * n : n, bits);
}

IL1Atom* handleLiteral(QVExecuteContext* context) {
  const char* text = tokenText(context);
  // A wrong length is reported, but the node is built with the text as written.
  if (strlen(text) != QVPARSE_HANDLE_LENGTH) qvsesSyntaxError(context, QVERR_HANDLE_LENGTH);
  return il1Make2(context, QVNODE_HANDLE_LITERAL, QVTypeBlob, il1MakeString(context, nullptr, text));
}

using DateTextReader = int (*)(const QVExecTimeSettings*, const char*, size_t, QVDecimal*);

// DATE, TIME and TIMESTAMP after their keyword: a string or a parameter.
IL1Atom* datetimeLiteral(QVExecuteContext* context, int kind, int type, int32_t expectedError, int32_t textError,
                         DateTextReader reader) {
  // Only peeked at, so that the error names the unsuitable token before the value primary takes
  // it. The flag then prevents a second report of the same mistake further down.
  uint16_t next = qvtpPeekToken(context);
  bool reported = next != QVTK_STRING && next != QVTK_QUESTION;
  if (reported) qvsesSyntaxError(context, expectedError);
  IL1Atom* operand = qvparseValuePrimary(context);
  IL1Atom* value = nullptr;
  const char* text = "";
  if (il1Kind(operand) == QVNODE_PLACEHOLDER) {
    // The parameter was made with an unknown type; the keyword before it settles the type.
    il1SetFirstSlot(operand, type);
    value = operand;
  } else if (il1Kind(operand) == QVNODE_CHARACTER_LITERAL) {
    text = il1SlotString(operand, 2);
    QVExecTimeSettings settings = timeSettings(context);
    QVDecimal datetime;
    if (!reader(&settings, text, strlen(text), &datetime)) {
      qvsesSyntaxError(context, textError);
    } else {
      value = il1MakeValueLiteral(context, QVNODE_EXACT_LITERAL, QVTypeDecimal, 0, &datetime);
      // A zone in the text selects the type with a time zone, which this step takes to be the code
      // directly after the plain one. The type codes must keep that order. A DATE has no such
      // partner and is left out.
      if (kind != QVNODE_DATE && (datetime.flags & QVDecZonePresentBit)) type++;
    }
  } else if (!reported) {
    // Reached when the token ahead looked right but the primary turned out to be neither a string
    // literal nor a parameter.
    qvsesSyntaxError(context, expectedError);
  }
  // After an unreadable text the value is null while the text is kept; for a parameter the text is
  // empty.
  return il1Make3(context, kind, type, value, il1MakeString(context, nullptr, text));
}

// A precision of the interval qualifier: an unsigned integer (else error 44
// and -1, the token not taken); at limit or above, error tooLarge and the
// replacement value.
int qualifierPrecision(QVExecuteContext* context, int limit, int32_t tooLarge, int replacement) {
  if (!qvtpAcceptToken(context, QVTK_UNSIGNED)) {
    qvsesSyntaxError(context, QVERR_UNSIGNED_EXPECTED);
    return -1;
  }
  int32_t value = qvtpTokenInteger(context);
  // With the leading limit of 20, 19 is accepted, and 20 gives the error and the replacement 2.
  if (value < 0 || value >= limit) {
    qvsesSyntaxError(context, tooLarge);
    return replacement;
  }
  return value;
}

}  // namespace

IL1Atom* qvparseMakeUnsigned(QVExecuteContext* context, uint32_t value) {
  return il1Make2(context, QVNODE_UNSIGNED_LITERAL, QVTypeInteger, value);
}

// Tells whether a literal begins at the next token, without taking anything.
int qvparseIsLiteralAhead(QVExecuteContext* context) {
  switch (qvtpPeekToken(context)) {
    case QVTK_UNSIGNED:
    case QVTK_NUMBER:
    case QVTK_STRING:
    case QVTK_NATIONAL:
    case QVTK_UNDERSCORE_NAME:
    case QVTK_BIT_STRING:
    case QVTK_HEX_STRING:
    case QVTK_HANDLE:
    case QVTK_QUESTION:
    case qvkw::TRUE:
    case qvkw::FALSE:
    case qvkw::DATE:
    case qvkw::TIME:
    case qvkw::TIMESTAMP:
    case qvkw::INTERVAL:
      return 1;
    default: {
      // A look at the word only: a mark and reset would move the parameter
      // numbering.
      int circa = qvtpAcceptKeyword(context, "CIRCA");
      // Given back at once, so the caller finds the same token ahead as before the call.
      if (circa) qvtpBackUp(context);
      return circa;
    }
  }
}

// The introducer and CIRCA are handled before the common step that takes a token: the first is
// read by its own function, and the second has been taken by the test itself.
IL1Atom* qvparseLiteralPrimary(QVExecuteContext* context) {
  uint16_t token = qvtpPeekToken(context);
  if (token == QVTK_UNDERSCORE_NAME) return introducedLiteral(context);
  if (token == QVTK_IDENTIFIER && qvtpAcceptKeyword(context, "CIRCA")) return qvparseCircaLiteral(context);
  if (!qvparseIsLiteralAhead(context)) {
    qvsesSyntaxError(context, QVERR_VALUE_EXPECTED);
    return nullptr;
  }
  // From here on the literal's first token is taken, and the readers below rely on that.
  qvtpNextToken(context);
  switch (token) {
    case QVTK_UNSIGNED:
    case QVTK_NUMBER: return numberLiteral(context, token);
    case QVTK_STRING:
    case QVTK_NATIONAL: return characterLiteral(context, nullptr);
    case QVTK_BIT_STRING: return bitLiteral(context, false);
    case QVTK_HEX_STRING: return bitLiteral(context, true);
    case QVTK_HANDLE: return handleLiteral(context);
    case QVTK_QUESTION: return qvparseDynamicParameter(context);
    case qvkw::TRUE:
    case qvkw::FALSE:
      return il1Make2(context, QVNODE_BOOLEAN_LITERAL, QVTypeBoolean, token == qvkw::TRUE ? 1 : 0);
    case qvkw::DATE: return qvparseDateLiteral(context);
    case qvkw::TIME: return qvparseTimeLiteral(context);
    case qvkw::TIMESTAMP: return qvparseTimestampLiteral(context);
    // Only INTERVAL is left at this point. A token added to qvparseIsLiteralAhead needs a case of
    // its own above, or it would be read as an interval.
    default: return qvparseIntervalLiteral(context);
  }
}

IL1Atom* qvparseDynamicParameter(QVExecuteContext* context) {
  // Two things permit a parameter: the flag of the whole context or a marker around the current
  // clause. Without either the error is recorded and the node is still made.
  if (!context->dynamicParameters && !qvecFindContext(context, QVMARK_PARAMETERS_ALLOWED)) {
    parameterNotAllowed(context);
  }
  // A CHECK condition or a view's query is a definition, so a parameter in it is refused even
  // where parameters are otherwise permitted.
  if (qvecFindContext(context, QVMARK_CHECK) || qvecFindContext(context, QVMARK_VIEW_QUERY)) {
    qvsesSemanticError(context, QVERR_PARAMETER_IN_DEFINITION, nullptr);
  }
  IL1Atom* node = il1MakeN(context, QVNODE_PLACEHOLDER, 8);
  il1SetFirstSlot(node, QVTypeUnknown);
  // Numbers follow the order of reading, so a "?" must be read exactly once.
  qvecNumberPlaceholder(context, node);
  return node;
}

IL1Atom* qvparseDateLiteral(QVExecuteContext* context) {
  return datetimeLiteral(context, QVNODE_DATE, QVTypeDate, QVERR_DATE_EXPECTED, QVERR_DATE_TEXT,
                         qvexecParseDateText);
}

IL1Atom* qvparseTimeLiteral(QVExecuteContext* context) {
  return datetimeLiteral(context, QVNODE_TIME, QVTypeTime, QVERR_TIME_EXPECTED, QVERR_TIME_TEXT,
                         qvexecParseTimeText);
}

IL1Atom* qvparseTimestampLiteral(QVExecuteContext* context) {
  return datetimeLiteral(context, QVNODE_TIMESTAMP, QVTypeTimestamp, QVERR_TIMESTAMP_EXPECTED,
                         QVERR_TIMESTAMP_TEXT, qvexecParseTimestampText);
}

// The result is used as a rank as well: the qualifier compares and subtracts these codes, so they
// must rise in steps of one from YEAR to SECOND.
int qvparseIntervalField(uint16_t token) {
  switch (token) {
    case qvkw::YEAR: return QVFieldYear;
    case qvkw::MONTH: return QVFieldMonth;
    case qvkw::DAY: return QVFieldDay;
    case qvkw::HOUR: return QVFieldHour;
    case qvkw::MINUTE: return QVFieldMinute;
    case qvkw::SECOND: return QVFieldSecond;
    default: return -1;
  }
}

// Fills all outputs even after an error, where the start and end fields may be -1. The result is 1
// only if no error was added during this call.
int qvparseIntervalQualifier(QVExecuteContext* context, int* type, int* startField, int* endField,
                             int* leadingPrecision, int* fractionalPrecision, int* textLength) {
  int32_t errorsBefore = context->errorCount;
  int start = qvparseIntervalField(qvtpPeekToken(context));
  int leading = -1, startFraction = -1, end = -1, endFraction = -1;
  if (start < 0) {
    qvsesSyntaxError(context, QVERR_START_FIELD);
  } else {
    qvtpNextToken(context);
    if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
      leading = qualifierPrecision(context, kLeadingPrecisionLimit, QVERR_LEADING_PRECISION, kDefaultLeadingPrecision);
      if (qvtpAcceptToken(context, QVTK_COMMA)) {
        // Only SECOND may have a second number, the digits of its fraction.
        if (start != QVFieldSecond) qvsesSyntaxError(context, QVERR_INTERVAL_QUALIFIER);
        startFraction = qualifierPrecision(context, kFractionLimit, QVERR_INTERVAL_QUALIFIER, 0);
      }
      qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    }
  }
  bool hasEnd = false;
  if (qvtpAcceptToken(context, qvkw::TO)) {
    uint16_t token = qvtpPeekToken(context);
    end = qvparseIntervalField(token);
    // Catches both -1 for a word that is no field and YEAR, which as the largest unit cannot end a
    // range. YEAR is taken as the misplaced field it is; another word is left for the caller.
    if (end <= QVFieldYear) {
      if (end == QVFieldYear) qvtpNextToken(context);
      qvsesSyntaxError(context, QVERR_END_FIELD);
      end = -1;
    } else {
      qvtpNextToken(context);
      hasEnd = true;
      if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
        endFraction = qualifierPrecision(context, kEndFractionMaximum + 1, QVERR_INTERVAL_QUALIFIER, 2);
        qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
      }
    }
  }
  // A single field counts as a range that ends where it starts, which lets the length calculation
  // treat both forms alike.
  if (!hasEnd) end = start;
  // Refuses a fraction on the start field of a range, an end larger than the start (HOUR TO DAY),
  // MONTH as a start, YEAR with an end other than MONTH, and a precision after an end field other
  // than SECOND.
  if (start >= 0 && hasEnd &&
      ((startFraction >= 0) || end < start || start == QVFieldMonth || (start == QVFieldYear && end != QVFieldMonth) ||
       (endFraction >= 0 && end != QVFieldSecond))) {
    qvsesSyntaxError(context, QVERR_INTERVAL_QUALIFIER);
  }
  bool yearMonth = (start == QVFieldYear && end == QVFieldMonth) || ((start == QVFieldYear || start == QVFieldMonth) && !hasEnd);
  // Also replaces the -1 that stays behind when the parenthesis held no number.
  if (leading < 0) leading = kDefaultLeadingPrecision;
  // A written fraction wins; otherwise the default applies if SECOND takes part, and 0 if it does
  // not.
  int fraction = startFraction >= 0 ? startFraction
                 : endFraction >= 0 ? endFraction
                 : start == QVFieldSecond || end == QVFieldSecond ? kDefaultFraction
                                                                  : 0;
  int length = leading;
  if (yearMonth) {
    // Three characters for the hyphen and two month digits: with leading precision 2, YEAR TO
    // MONTH has length 5, as in "12-06".
    if (start == QVFieldYear && end == QVFieldMonth) length += 3;
  } else {
    // Each further field adds a separator and two digits, and a fraction adds its point and
    // digits. DAY TO SECOND with the defaults gives 2 + 3 * 3 + 7 = 18, as in "12
    // 10:20:30.123456".
    if (start >= 0 && end > start) length += 3 * (end - start);
    if (end == QVFieldSecond && fraction > 0) length += fraction + 1;
  }
  *type = yearMonth ? QVTypeYearMonthInterval : QVTypeDayTimeInterval;
  *startField = start;
  *endField = end;
  *leadingPrecision = leading;
  *fractionalPrecision = fraction;
  *textLength = length;
  return context->errorCount == errorsBefore;
}

IL1Atom* qvparseIntervalLiteral(QVExecuteContext* context) {
  IL1Atom* parameter = nullptr;
  bool negative = false;
  const char* text = "";
  if (qvtpPeekToken(context) == QVTK_QUESTION) {
    parameter = qvparseValueExpression(context);
  } else {
    // This is the minus written before the quotes; it is applied after the text has been
    // converted.
    negative = qvtpAcceptToken(context, QVTK_MINUS);
    if (!qvtpAcceptToken(context, QVTK_STRING)) {
      qvsesSyntaxError(context, QVERR_INTERVAL_STRING);
      return nullptr;
    }
    // Must be fetched before the qualifier is parsed, since that moves on to other tokens.
    text = tokenText(context);
  }
  int type, start, end, leading, fraction, textLength;
  // The result is not needed: errors are already recorded, and a missing start field is caught
  // below by start < 0.
  qvparseIntervalQualifier(context, &type, &start, &end, &leading, &fraction, &textLength);
  bool yearMonth = type == QVTypeYearMonthInterval;
  if (parameter) {
    // A whole value expression was read after INTERVAL, so a "?" with an operator behind it ends
    // here as an error.
    if (il1Kind(parameter) != QVNODE_PLACEHOLDER) {
      qvsesSyntaxError(context, QVERR_INTERVAL_TEXT);
    } else {
      // Only now is the type known, because the qualifier follows the parameter.
      il1SetFirstSlot(parameter, type);
    }
    if (yearMonth) return il1Make5(context, QVNODE_YEAR_MONTH_PARAMETER, type, leading, start, end, parameter);
    return il1Make6(context, QVNODE_DAY_TIME_PARAMETER, type, leading, start, end, fraction, parameter);
  }
  QVExecTimeSettings settings = timeSettings(context);
  IL1Atom* textNode = il1MakeString(context, nullptr, text);
  if (yearMonth) {
    // Zero is what the node holds if the text is not converted.
    int32_t years = 0, months = 0;
    if (start < 0 || !qvexecParseYearMonthText(&settings, text, leading, start, end, &years, &months)) {
      qvsesSyntaxError(context, QVERR_INTERVAL_TEXT);
    }
    // Both parts change sign together: -'1-6' YEAR TO MONTH becomes -1 years and -6 months.
    if (negative) {
      years = -years;
      months = -months;
    }
    return il1Make7(context, QVNODE_YEAR_MONTH_LITERAL, type, leading, start, end, years, months, textNode);
  }
  IL1Atom* value = nullptr;
  QVDecimal seconds;
  if (start < 0 || !qvexecParseDayTimeText(&settings, text, leading, fraction, start, end, &seconds)) {
    qvsesSyntaxError(context, QVERR_INTERVAL_TEXT);
  } else {
    // The sign is turned round and not just set, so a minus before the quotes cancels a negative
    // value obtained from the text.
    if (negative) qvdecSetNegative(&seconds, !qvdecIsNegative(&seconds));
    value = il1MakeValueLiteral(context, QVNODE_EXACT_LITERAL, QVTypeDecimal, leading, &seconds);
  }
  return il1Make7(context, QVNODE_DAY_TIME_LITERAL, type, leading, start, end, fraction, value, textNode);
}

IL1Atom* qvparseCircaLiteral(QVExecuteContext* context) {
  IL1Atom* first = qvparseValueExpression(context);
  // Without TO both slots hold the same node, so a change made through one slot shows in the
  // other.
  IL1Atom* second = qvtpAcceptToken(context, qvkw::TO) ? qvparseValueExpression(context) : first;
  return il1Make3(context, QVNODE_CIRCA_LITERAL, QVTypeCircaDate, first, second);
}

// Each path returns a node, also after an error, so the caller need not test for null.
IL1Atom* qvparseLengthOrParameter(QVExecuteContext* context, uint32_t lower, uint32_t upper) {
  if (qvtpAcceptToken(context, QVTK_UNSIGNED)) {
    QVDecimal number;
    qvdecConvertFromString(&number, tokenText(context), nullptr);
    uint32_t value = 0;
    // Refuses a number that has no exact unsigned 32-bit value as well as one above the upper
    // bound.
    if (qvdecToUnsigned(&number, &value) != QVDecExact || value > upper) {
      qvsesSemanticError(context, QVERR_NUMBER_TOO_LARGE, tokenText(context));
    }
    return qvparseMakeUnsigned(context, value);
  }
  if (qvtpAcceptToken(context, QVTK_QUESTION)) {
    // Unlike qvparseDynamicParameter, this asks only for the context's flag and ignores the clause
    // markers.
    if (!context->dynamicParameters) parameterNotAllowed(context);
    IL1Atom* node = il1MakeN(context, QVNODE_PLACEHOLDER, 8);
    il1SetFirstSlot(node, QVTypeInteger);
    qvecNumberPlaceholder(context, node);
    // The value is not known while parsing, so both bounds travel with the parameter in its slot
    // 3.
    il1SetChild(node, 3, il1Make2(context, QVNODE_RANGE_CHECK, lower, upper));
    return node;
  }
  qvsesSyntaxError(context, QVERR_UNSIGNED_EXPECTED);
  return qvparseMakeUnsigned(context, 0);
}

// Expects the unsigned token to be taken already and works on its text.
IL1Atom* qvparseIntegerLiteral(QVExecuteContext* context) {
  return numberLiteral(context, QVTK_UNSIGNED);
}
