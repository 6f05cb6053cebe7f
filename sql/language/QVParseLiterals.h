// Literals and dynamic parameters: literal tokens become literal parse nodes
// (type slot first), "?" becomes a numbered Placeholder.
//
//   3  UnsignedLiteral     type 2, value
//   4  ExactLiteral        type 8, digits before the point, NUMERIC value
//   5  ApproximateLiteral  type 6, mantissa digits, NUMERIC value
//   6  BooleanLiteral      type 1, 1 or 0
//   7  BitLiteral          type 11, bits, BitString
//   8  CharacterLiteral    type 9, String (qualifier: an introducer's name)
//   17 BLOB/CLOB           type 21, String of the 24-character handle
//   9  Placeholder         type (-1 until known), number, RangeCheck or null,
//                          five zero slots
//   178 RangeCheck         lower, upper
//   14/15/16 DATE/TIME/TIMESTAMP  type, value (ExactLiteral-shaped, count 0,
//                          the datetime value) or the parameter, String
//   10/12 interval over a parameter; 11 year-month (years, months) and
//   13 day-time (seconds as an ExactLiteral) literals with their text
//   332 CIRCA literal      type 24, first, second
//
// Date and time texts are read by the statement-execution readers
// (QVExecDateText) with the context's dialect and the session's time zone.
// Numbers are read by the NUMERIC services of the foundation.
#pragma once

#include <cstdint>

#include "QVExecuteContext.h"

struct IL1Atom;

enum : int32_t {
  QVNODE_UNSIGNED_LITERAL = 3,
  QVNODE_EXACT_LITERAL = 4,
  QVNODE_APPROXIMATE_LITERAL = 5,
  QVNODE_BOOLEAN_LITERAL = 6,
  QVNODE_BIT_LITERAL = 7,
  QVNODE_CHARACTER_LITERAL = 8,
  QVNODE_PLACEHOLDER = 9,
  QVNODE_YEAR_MONTH_PARAMETER = 10,
  QVNODE_YEAR_MONTH_LITERAL = 11,
  QVNODE_DAY_TIME_PARAMETER = 12,
  QVNODE_DAY_TIME_LITERAL = 13,
  QVNODE_DATE = 14,
  QVNODE_TIME = 15,
  QVNODE_TIMESTAMP = 16,
  QVNODE_HANDLE_LITERAL = 17,
  QVNODE_RANGE_CHECK = 178,
  QVNODE_CIRCA_LITERAL = 332,
};

// Bounds of precisions: FLOAT, NUMERIC, TIME and TIMESTAMP; DEC and DECIMAL.
constexpr uint32_t QVPARSE_MAX_PRECISION = 19;
constexpr uint32_t QVPARSE_MAX_DECIMAL_PRECISION = 38;
// Characters of a large-object handle.
constexpr uint32_t QVPARSE_HANDLE_LENGTH = 24;
// The most digits a number literal records before its point (or in its
// mantissa), leading zeros included: more is refused when read, and a stored
// tree that records more is not written, so no damaged count can make the
// writer pad a text without bound.
constexpr int32_t QVPARSE_MAX_LITERAL_DIGITS = 1024;

// The literal cases of a value primary: the next token is one of INTERVAL,
// DATE, TIME, TIMESTAMP, B', X', N', "'", an introducer, a handle, an
// unsigned integer, a decimal, "?", TRUE, FALSE or the word CIRCA. Any other
// token is syntax error 23 and null (the token is not taken).
IL1Atom* qvparseLiteralPrimary(QVExecuteContext* context);
// 1 when the next token starts a literal or a dynamic parameter.
int qvparseIsLiteralAhead(QVExecuteContext* context);

// After "?": the numbered Placeholder, with the checks of where it may stand.
IL1Atom* qvparseDynamicParameter(QVExecuteContext* context);
// After INTERVAL, DATE, TIME, TIMESTAMP and the word CIRCA.
IL1Atom* qvparseIntervalLiteral(QVExecuteContext* context);
IL1Atom* qvparseDateLiteral(QVExecuteContext* context);
IL1Atom* qvparseTimeLiteral(QVExecuteContext* context);
IL1Atom* qvparseTimestampLiteral(QVExecuteContext* context);
IL1Atom* qvparseCircaLiteral(QVExecuteContext* context);

// The interval qualifier: type 18 or 19, fields (end = start without TO),
// leading precision, fractional-seconds precision and the length of a
// literal's text. 1 when no error was reported while it was read.
int qvparseIntervalQualifier(QVExecuteContext* context, int* type, int* startField, int* endField,
                             int* leadingPrecision, int* fractionalPrecision, int* textLength);
// Field number of a token, -1 for a token that names no field.
int qvparseIntervalField(uint16_t token);

// An unsigned integer up to upper (else semantic error 67) as an
// UnsignedLiteral, or, while dynamic parameters are allowed, a Placeholder of
// type 2 with a RangeCheck (lower, upper). Anything else is syntax error 44
// and the value 0; that token is not taken.
IL1Atom* qvparseLengthOrParameter(QVExecuteContext* context, uint32_t lower, uint32_t upper);
// The ExactLiteral of the unsigned-integer token just read.
IL1Atom* qvparseIntegerLiteral(QVExecuteContext* context);
// An UnsignedLiteral (type 2) of value.
IL1Atom* qvparseMakeUnsigned(QVExecuteContext* context, uint32_t value);
