// Data types, literals and interval qualifiers as text.
//
// Each text is written so that the parser reads back the node it came from:
// interval types keep their leading precision, SECOND with one number reads
// as the leading precision (so a fraction is written as SECOND(lp, fp)), an
// approximate literal keeps an exponent (without one it reads as exact), a
// negative interval literal keeps its sign, a character literal keeps its
// introducer, and number literals keep the digit counts the parser records.
// Numbers are formatted here, on the stack: an ordinary statement allocates
// nothing beyond the buffer's first block.
#include <algorithm>
#include <cstring>

#include "IL1Atom.h"
#include "QVDecimal.h"
#include "QVGenerateInternal.h"
#include "QVParseLiterals.h"
#include "QVTokenParser.h"

using namespace qvgsql;

namespace {

enum : int32_t { kYear = 0, kMonth = 1, kDay = 2, kHour = 3, kMinute = 4, kSecond = 5 };
constexpr int32_t kDefaultLeading = 2;
constexpr int32_t kDefaultFraction = 6;

// The value of a parameter node (an UnsignedLiteral) of a data type.
int32_t parameterValue(QVExecuteContext* context, const IL1Atom* node, int slot) {
  return gsSlot(context, gsChild(context, node, slot), 2);
}

void parenthesisedValue(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlPutChar(context, '(');
  qvgsqlExpression(context, node);
  qvgsqlPutChar(context, ')');
}

void appendPrecision(QVExecuteContext* context, int32_t value) {
  qvgsqlPutChar(context, '(');
  appendInt(context, value);
  qvgsqlPutChar(context, ')');
}

// A decimal's magnitude as digits (no leading zeros, "0" for zero) into
// out, which holds 40 bytes; returns the digit count.
int magnitudeDigits(const QVDecimal& value, char* out) {
  unsigned __int128 m = 0;
  for (int i = 7; i >= 0; i--) m = (m << 16) | value.words[i];
  char reversed[40];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  for (int i = 0; i < n; i++) out[i] = reversed[n - 1 - i];
  out[n] = '\0';
  return n;
}

int decimalExponent(const QVDecimal& value) {
  return static_cast<int8_t>(static_cast<uint8_t>(value.flags >> QVDecExponentShift));
}

// The NUMERIC of an exact or approximate literal; false for another node and
// for a literal made without its value.
bool literalValue(const IL1Atom* node, QVDecimal* value) {
  const int kind = il1Kind(node);
  if ((kind != kExactLiteral && kind != kApproximateLiteral) || il1WordCount(node) < 9) return false;
  std::memcpy(value, il1SlotAddress(node, 3), sizeof *value);
  return true;
}

// The value of a literal being written, when it has one exact text: a valid
// value in the form the decimal routines keep (at most eight magnitude words
// in use and nothing beyond them, an exponent in range). Anything else (the
// invalid mark, a literal without its value, a stored value garbled) fails
// the text: "NaN", or a zero in its place, would read back as a name or as
// another number.
bool writableValue(QVExecuteContext* context, const IL1Atom* node, QVDecimal* value) {
  bool writable = literalValue(node, value) && !qvdecIsInvalid(value);
  if (writable) {
    const uint32_t count = (value->flags >> QVDecCountShift) & 0xF;
    for (uint32_t i = count; i < 8 && writable; i++) writable = value->words[i] == 0;
    const int exponent = decimalExponent(*value);
    writable = writable && count <= 8 && exponent >= QVDecMinExponent && exponent <= QVDecMaxExponent;
  }
  if (!writable) {
    qvgsqlFail(context, "a NUMERIC literal has no value that SQL text can carry");
  } else if (gsSlot(context, node, 2) > QVPARSE_MAX_LITERAL_DIGITS) {
    qvgsqlFail(context, "a NUMERIC literal records more digits than a literal can carry");
    writable = false;
  }
  return writable;
}

// Decimal digits that every magnitude of a value can hold (128 bits).
constexpr int kMantissaDigits = 38;

// n zeros (none for n <= 0), in runs. The counts come from the digit count
// a literal records, which writableValue bounds.
void appendZeros(QVExecuteContext* context, int64_t n) {
  static const char kZeros[] = "0000000000000000000000000000000000000000000000000000000000000000";
  for (; n > 0 && !context->sqlTextFailure; n -= 64)
    appendKnown(context, kZeros, static_cast<size_t>(std::min<int64_t>(n, 64)));
}

// An exact literal: the digits with the point placed, the integer part
// padded with zeros to the count the parser recorded (slot 2), so "007.50"
// and ".5" read back with the same counts.
void exactLiteral(QVExecuteContext* context, const IL1Atom* node) {
  QVDecimal value;
  if (!writableValue(context, node, &value)) return;
  char digits[40];
  int n = magnitudeDigits(value, digits);
  int exponent = decimalExponent(value);
  if (qvdecIsNegative(&value)) qvgsqlPutChar(context, '-');
  if (exponent >= 0) {
    int integerDigits = n + exponent;
    appendZeros(context, int64_t{gsSlot(context, node, 2)} - integerDigits);
    appendKnown(context, digits, static_cast<size_t>(n));
    appendZeros(context, exponent);
    return;
  }
  int integerDigits = n + exponent;  // may be zero or negative
  const int64_t recorded = gsSlot(context, node, 2);
  if (integerDigits > 0) {
    appendZeros(context, recorded - integerDigits);
    appendKnown(context, digits, static_cast<size_t>(integerDigits));
  } else if (recorded > 0) {
    appendZeros(context, recorded);
  }
  qvgsqlPutChar(context, '.');
  if (integerDigits < 0) appendZeros(context, -integerDigits);
  const char* fraction = digits + (integerDigits > 0 ? integerDigits : 0);
  qvgsqlAppendString(context, fraction);
}

// An approximate literal: mantissa digits, "E", exponent. The mantissa is
// padded with trailing zeros to the digit count the parser recorded.
void approximateLiteral(QVExecuteContext* context, const IL1Atom* node) {
  QVDecimal value;
  if (!writableValue(context, node, &value)) return;
  char digits[40];
  int n = magnitudeDigits(value, digits);
  int exponent = decimalExponent(value);
  if (qvdecIsZero(&value)) {
    // A zero keeps the exponent it was read with: "0.0" then an exponent
    // that makes up for the fraction digits.
    const int64_t count = gsSlot(context, node, 2) > 1 ? int64_t{gsSlot(context, node, 2)} - 1 : 0;
    qvgsqlPutChar(context, '0');
    if (count > 0) {
      qvgsqlPutChar(context, '.');
      appendZeros(context, count);
    }
    qvgsqlPutChar(context, 'E');
    appendInt(context, exponent + count);
    return;
  }
  if (qvdecIsNegative(&value)) qvgsqlPutChar(context, '-');
  // Trailing zeros only as far as the mantissa still fits a value and the
  // exponent stays in range; the rest of the count (it includes leading
  // zeros as written) goes in front.
  const int64_t padding = std::max<int64_t>(int64_t{gsSlot(context, node, 2)} - n, 0);
  const int64_t trailing = std::min<int64_t>(
      {padding, std::max(kMantissaDigits - n, 0), std::max(exponent - QVDecMinExponent, 0)});
  appendZeros(context, padding - trailing);
  appendKnown(context, digits, static_cast<size_t>(n));
  appendZeros(context, trailing);
  exponent -= static_cast<int>(trailing);
  qvgsqlPutChar(context, 'E');
  appendInt(context, exponent);
}

// A number literal. An exact value with a positive exponent is written with
// its zeros and is checked by reading the text back: one whose digits run
// past what the reader takes would read as another number, so it fails the
// writer instead. (Other values are written with at most the digits of their
// magnitude, which the reader always takes.)
void numberLiteral(QVExecuteContext* context, const IL1Atom* node) {
  const uint32_t start = context->sqlTextLength;
  if (il1Kind(node) != kExactLiteral) {
    approximateLiteral(context, node);
    return;
  }
  exactLiteral(context, node);
  QVDecimal value, written;
  if (context->sqlTextFailure || !literalValue(node, &value) || decimalExponent(value) <= 0) return;
  // A NUL appended and taken back terminates the text whatever the capacity.
  qvgsqlPutChar(context, '\0');
  if (context->sqlTextFailure) return;
  context->sqlTextLength--;
  qvdecConvertFromString(&written, context->sqlText + start, nullptr);
  if (qvdecIsInvalid(&written) || qvdecCompare(&written, &value) != 0)
    qvgsqlFail(context, "a NUMERIC literal has no text that reads back as its value");
}

// "-" before an interval literal's text when the value's sign is not the
// one the text gives by itself.
void intervalSign(QVExecuteContext* context, bool valueNegative, const char* text) {
  const char* t = text ? text : "";
  while (*t == ' ') t++;
  if (valueNegative != (*t == '-')) qvgsqlPutChar(context, '-');
}

void yearMonthSuffix(QVExecuteContext* context, const IL1Atom* node) {
  int32_t precision = gsSlot(context, node, 2);
  int32_t start = gsSlot(context, node, 3);
  int32_t end = gsSlot(context, node, 4);
  if (start != end) {
    word(context, " YEAR");
    appendPrecision(context, precision);
    word(context, " TO MONTH");
  } else {
    if (end != kYear) {
      word(context, " MONTH");
    } else {
      word(context, " YEAR");
    }
    appendPrecision(context, precision);
  }
}

void dayTimeQualifierOf(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlIntervalQualifier(context, gsSlot(context, node, 2), gsSlot(context, node, 3), gsSlot(context, node, 4),
                          gsSlot(context, node, 5));
}

// DATE, TIME and TIMESTAMP: the text, or the dynamic parameter the literal
// was written over.
void datetimeLiteral(QVExecuteContext* context, const IL1Atom* node) {
  const IL1Atom* value = gsChild(context, node, 2);
  if (il1Kind(value) == kPlaceholder) {
    qvgsqlPutChar(context, '?');
    return;
  }
  qvgsqlAppendQuotedText(context, gsText(context, gsChild(context, node, 3)));
}

}  // namespace

void qvgsqlDataType(QVExecuteContext* context, const IL1Atom* node) {
  // A domain stands where a data type may (a variable's, a parameter's).
  if (il1Kind(node) == kQualifiedName) {
    qvgsqlAppendQualifiedName(context, node);
    return;
  }
  switch (gsSlot(context, node, 1)) {
    case 0: word(context, "PRIMARY_KEY"); break;
    case 1: word(context, "BOOLEAN"); break;
    case 2: word(context, "INT"); break;
    case 3: word(context, "SMALLINT"); break;
    case 4:
      word(context, "FLOAT");
      parenthesisedValue(context, gsChild(context, node, 2));
      break;
    case 5: word(context, "REAL"); break;
    case 6: word(context, "DOUBLE PRECISION"); break;
    case 7:
    case 8:
      if (gsSlot(context, node, 1) == 7) {
        word(context, "NUMERIC");
      } else {
        word(context, "DECIMAL");
      }
      if (gsChild(context, node, 2)) {
        qvgsqlPutChar(context, '(');
        qvgsqlExpression(context, gsChild(context, node, 2));
        if (gsChild(context, node, 3)) {
          qvgsqlPutChar(context, ',');
          qvgsqlExpression(context, gsChild(context, node, 3));
        }
        qvgsqlPutChar(context, ')');
      }
      break;
    case 9:
    case 10:
      if (gsSlot(context, node, 1) == 9) {
        word(context, "CHARACTER");
      } else {
        word(context, "VARCHAR");
      }
      parenthesisedValue(context, gsChild(context, node, 2));
      // The character set is part of the type: without it a logged
      // definition would read back in the default set.
      if (const IL1Atom* characterSet = gsChild(context, node, 3)) {
        word(context, " CHARACTER SET ");
        qvgsqlAppendQualifiedName(context, characterSet);
      }
      break;
    case 11:
      word(context, "BIT");
      parenthesisedValue(context, gsChild(context, node, 2));
      break;
    case 12:
      word(context, "BIT VARYING");
      parenthesisedValue(context, gsChild(context, node, 2));
      break;
    case 13: word(context, "DATE"); break;
    case 14:
    case 15:
      word(context, "TIME");
      parenthesisedValue(context, gsChild(context, node, 2));
      if (gsSlot(context, node, 1) == 15) word(context, " WITH TIME ZONE");
      break;
    case 16:
    case 17:
      word(context, "TIMESTAMP");
      parenthesisedValue(context, gsChild(context, node, 2));
      if (gsSlot(context, node, 1) == 17) word(context, " WITH TIME ZONE");
      break;
    case 18: {
      // The leading precision is part of the type; 2 is the default.
      int32_t leading = parameterValue(context, node, 2);
      int32_t start = parameterValue(context, node, 3);
      int32_t end = parameterValue(context, node, 4);
      if (start == kMonth) {
        word(context, "INTERVAL MONTH");
      } else {
        word(context, "INTERVAL YEAR");
      }
      if (gsChild(context, node, 2) && leading != kDefaultLeading) appendPrecision(context, leading);
      if (start != kMonth && start != end) word(context, " TO MONTH");
      break;
    }
    case 19: {
      word(context, "INTERVAL ");
      int32_t leading = gsChild(context, node, 2) ? parameterValue(context, node, 2) : kDefaultLeading;
      qvgsqlIntervalQualifier(context, leading, parameterValue(context, node, 3), parameterValue(context, node, 4),
                              parameterValue(context, node, 5));
      break;
    }
    case 20: word(context, "CLOB"); break;
    case 21: word(context, "BLOB"); break;
    case 22: word(context, "TINYINT"); break;
    case 23: word(context, "LONGINT"); break;
    case 24: word(context, "CIRCA DATE"); break;
    case 25: word(context, "ANY TYPE"); break;
    default: break;
  }
}

void qvgsqlBitLiteral(QVExecuteContext* context, const IL1Atom* node) {
  static const char kHex[] = "0123456789ABCDEF";
  auto n = static_cast<uint32_t>(gsSlot(context, node, 2));
  const IL1Atom* bitString = gsChild(context, node, 3);
  if (bitString && il1Kind(bitString) != IL1KindBitString) {
    qvgsqlFail(context, "a parse tree holds another node where the text needs a bit string");
    return;
  }
  const uint8_t* bytes = il1BitStringBytes(bitString);
  // Never past the bytes the BitString holds (slot 1 counts them).
  uint32_t held = 8 * static_cast<uint32_t>(gsSlot(context, bitString, 1));
  if (n > held) n = held;
  if (n % 4 != 0) {
    word(context, "B'");
    for (uint32_t i = 0; i < n && bytes; i++) qvgsqlPutChar(context, (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0');
  } else {
    word(context, "X'");
    for (uint32_t i = 0; i < n / 4 && bytes; i++) {
      uint8_t byte = bytes[i / 2];
      qvgsqlPutChar(context, kHex[i % 2 == 0 ? byte >> 4 : byte & 0xF]);
    }
  }
  qvgsqlPutChar(context, '\'');
}

void qvgsqlCharacterLiteral(QVExecuteContext* context, const IL1Atom* node) {
  const IL1Atom* string = gsChild(context, node, 2);
  // The introducer names the literal's character set.
  if (const IL1Atom* characterSet = gsChild(context, string, 1)) {
    appendIntroducer(context, characterSet);
  }
  qvgsqlAppendQuotedText(context, gsText(context, string));
}

void qvgsqlIntervalQualifier(QVExecuteContext* context, int32_t leadingPrecision, int32_t startField,
                             int32_t endField, int32_t fractionalPrecision) {
  switch (startField) {
    case kDay: word(context, "DAY"); break;
    case kHour: word(context, "HOUR"); break;
    case kMinute: word(context, "MINUTE"); break;
    default:
      word(context, "SECOND");
      if (fractionalPrecision != kDefaultFraction) {
        qvgsqlPutChar(context, '(');
        appendInt(context, leadingPrecision);
        word(context, ", ");
        appendInt(context, fractionalPrecision);
        qvgsqlPutChar(context, ')');
      } else if (leadingPrecision != kDefaultLeading) {
        appendPrecision(context, leadingPrecision);
      }
      break;
  }
  if (startField >= kDay && startField <= kMinute && leadingPrecision != kDefaultLeading) {
    appendPrecision(context, leadingPrecision);
  }
  if (endField == startField) return;
  word(context, " TO ");
  switch (endField) {
    case kHour: word(context, "HOUR"); break;
    case kMinute: word(context, "MINUTE"); break;
    default:
      word(context, "SECOND");
      if (fractionalPrecision != kDefaultFraction) appendPrecision(context, fractionalPrecision);
      break;
  }
}

int qvgsqlLiteral(QVExecuteContext* context, const IL1Atom* node) {
  switch (il1Kind(node)) {
    case 3: appendInt(context, gsSlot(context, node, 2)); return 1;
    case 4:
    case 5:
      numberLiteral(context, node);
      return 1;
    case 6:
      switch (gsSlot(context, node, 2)) {
        case 1: word(context, "TRUE"); break;
        case 0: word(context, "FALSE"); break;
        default: word(context, "UNKNOWN"); break;
      }
      return 1;
    case 7: qvgsqlBitLiteral(context, node); return 1;
    case 8: qvgsqlCharacterLiteral(context, node); return 1;
    case 9: qvgsqlPutChar(context, '?'); return 1;
    case 10:
      word(context, "INTERVAL ");
      qvgsqlExpression(context, gsChild(context, node, 5));
      yearMonthSuffix(context, node);
      return 1;
    case 11: {
      word(context, "INTERVAL ");
      const char* text = gsText(context, gsChild(context, node, 7));
      intervalSign(context, gsSlot(context, node, 5) < 0 || gsSlot(context, node, 6) < 0, text);
      qvgsqlAppendQuotedText(context, text);
      yearMonthSuffix(context, node);
      return 1;
    }
    case 12:
      word(context, "INTERVAL ");
      qvgsqlExpression(context, gsChild(context, node, 6));
      qvgsqlPutChar(context, ' ');
      dayTimeQualifierOf(context, node);
      return 1;
    case 13: {
      word(context, "INTERVAL ");
      const char* text = gsText(context, gsChild(context, node, 7));
      QVDecimal seconds;
      bool negative = literalValue(gsChild(context, node, 6), &seconds) && qvdecIsNegative(&seconds);
      intervalSign(context, negative, text);
      qvgsqlAppendQuotedText(context, text);
      qvgsqlPutChar(context, ' ');
      dayTimeQualifierOf(context, node);
      return 1;
    }
    case 14:
      word(context, "DATE ");
      datetimeLiteral(context, node);
      return 1;
    case 15:
      word(context, "TIME ");
      datetimeLiteral(context, node);
      return 1;
    case 16:
      word(context, "TIMESTAMP ");
      datetimeLiteral(context, node);
      return 1;
    case 17:
      qvgsqlPutChar(context, '@');
      qvgsqlAppendQuotedText(context, gsText(context, gsChild(context, node, 2)));
      return 1;
    case kCircaLiteral:
      // A single date is one node in both slots and is written once: "CIRCA
      // ? TO ?" would read back as two parameters.
      word(context, "CIRCA ");
      qvgsqlExpression(context, gsChild(context, node, 2));
      if (gsChild(context, node, 3) != gsChild(context, node, 2)) {
        word(context, " TO ");
        qvgsqlExpression(context, gsChild(context, node, 3));
      }
      return 1;
    default:
      return 0;
  }
}
