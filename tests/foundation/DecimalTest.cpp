/*
 * Exercises the QVDecimal routines from text parsing through arithmetic, rounding, conversions and
 * the stored byte image to calendar arithmetic. Most tests walk a table: dec() turns text into a
 * value, one library call runs, and its return code is compared beside the value. raw() reads the
 * words and the flags word directly instead of calling the library's printer, so it tells 12E2
 * from 1200E0, which print alike. The flags word also holds time zone bits that raw() leaves out,
 * so tests that care about them mask them separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QVCommonAlloc.h"
#include "QVDecimal.h"

namespace {

using u128 = unsigned __int128;

// "[-]MAGNITUDEeEXPONENT" exactly as held, or "NaN".
std::string raw(const QVDecimal& v) {
  // The flags word packs the word count in bits 20-23, the sign in bit 19 and a signed exponent in
  // bits 24-31. A count of zero together with the sign marks an invalid value, which is why a real
  // zero must never carry a sign.
  unsigned count = (v.flags >> 20) & 0xF;
  bool sign = (v.flags >> 19) & 1;
  if (count == 0 && sign) return "NaN";
  u128 m = 0;
  // Words are stored least significant first, so reading starts at the top: words {1, 1} give 1,
  // then 65536 + 1 = 65537. Eight words fill the 128 bits exactly.
  for (int i = static_cast<int>(count) - 1; i >= 0; i--) m = (m << 16) | v.words[i];
  std::string digits;
  // The loop body runs before the test, so a zero magnitude still yields the digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  // The cast to a signed byte brings back negative exponents: 0xFE becomes -2.
  int exponent = static_cast<int8_t>(v.flags >> 24);
  return (sign ? "-" : "") + digits + "E" + std::to_string(exponent);
}

QVDecimal dec(const char* text) {
  QVDecimal v;
  qvdecConvertFromString(&v, text, nullptr);
  return v;
}
QVDecimal dec(const std::string& text) { return dec(text.c_str()); }

// The returned string belongs to the caller and must go back through QVCommonFree, so it is copied
// first.
std::string text(const QVDecimal& v) {
  char* s = qvdecConvertToString(&v);
  std::string out = s;
  QVCommonFree(s);
  return out;
}

// The largest magnitude that eight 16-bit words can hold, 39 digits long. Adding one to it needs a
// ninth word.
const std::string kMax = "340282366920938463463374607431768211455";  // 2^128 - 1

TEST(Decimal, Parsing) {
  struct Case {
    std::string text;
    std::string value;
    // The expected counts are the digits before the point, leading zeros included, less the
    // trailing zeros that were dropped: "007.10" gives 3 - 1 = 2 and "123.4500" gives 3 - 2 = 1.
    int digits;  // -1: not checked
  };
  const Case cases[] = {
      {"123.4500", "12345E-2", 1},
      {"1200", "12E2", 2},
      {"-0.5", "-5E-1", 1},
      {"0.05", "5E-2", 1},
      {"+7", "7E0", 1},
      {"007.10", "71E-1", 2},
      {".5", "5E-1", 0},
      {"5.", "5E0", 1},
      {"1.5e3", "15E2", 1},
      {"1.5E-3", "15E-4", 1},
      {"25e+2", "25E2", 2},
      {"1E127", "1E127", 1},
      {"100E126", "10E127", 2},  // trailing zeros go only as far as 127
      {"1E-127", "1E-127", 1},
      {"0." + std::string(126, '0') + "1", "1E-127", 1},
      {"0." + std::string(127, '0') + "1", "NaN", -1},  // 128 decimals
      {"0.00", "0E-2", 1},
      {"0", "0E0", 1},
      {"+", "0E0", 0},
      {".", "0E0", 0},
      // A zero never carries a sign.
      {"-0", "0E0", 1},
      {"-0.000", "0E-3", 1},
      {"-", "NaN", -1},  // unlike a lone plus sign
      {kMax, kMax + "E0", 39},
      {"340282366920938463463374607431768211456", "NaN", -1},  // 2^128
      {"1" + std::string(39, '0'), "NaN", -1},
      {"1234567890123456789012345678901234567890", "NaN", -1},  // 40 digits
      {"1e128", "NaN", -1},
      {"1e-128", "NaN", -1},
      {"1e255", "NaN", -1},
      {"1.5e254", "NaN", -1},
      {"12abc", "NaN", -1},
      {"1e", "NaN", -1},
      {"1e+", "NaN", -1},
      {"", "NaN", -1},
      {" 5", "NaN", -1},
      {"5 ", "NaN", -1},
      {"--5", "NaN", -1},
      {"1.2.3", "NaN", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QVDecimal v;
    // All zone bits start set, so the check below that they are zero proves that parsing replaces
    // the flags instead of merging into them.
    v.flags = 0x3FFFF;  // a parse makes a fresh value
    int digits = -99;
    QVDecimal returned = qvdecConvertFromString(&v, c.text.c_str(), &digits);
    EXPECT_EQ(raw(v), c.value);
    // The routine both stores the value and returns it. Comparing whole objects also covers words
    // past the count, which raw() never looks at.
    EXPECT_EQ(memcmp(&returned, &v, sizeof v), 0);
    if (c.digits >= 0) {
      EXPECT_EQ(digits, c.digits);
    }
    if (c.value != "NaN") {
      EXPECT_EQ(v.flags & QVDecZoneBits, 0u);
    }
  }
  // Null text is accepted and gives an invalid value, and the digit count pointer may be null too.
  QVDecimal v;
  qvdecConvertFromString(&v, nullptr, nullptr);
  EXPECT_TRUE(qvdecIsInvalid(&v));
}

// Here the length alone decides where the text ends. With length 4, "12.5xyz" reads as 12.5, no
// characters at all is invalid, and a NUL byte inside the counted range is a bad character rather
// than an end.
TEST(Decimal, ParsingCountedText) {
  struct Case {
    std::string text;
    size_t length;
    std::string value;
  };
  const Case cases[] = {
      {"12.5xyz", 4, "125E-1"},
      {"12", 0, "NaN"},
      {std::string("1\0" "2", 3), 3, "NaN"},
      {std::string(1023, '1'), 1023, "NaN"},  // too many digits, but read
      {"1" + std::string(1023, '0'), 1024, "NaN"},
  };
  for (const Case& c : cases) {
    QVDecimal v;
    qvdecConvertFromStringWithLength(&v, c.text.data(), c.length);
    EXPECT_EQ(raw(v), c.value) << c.length;
  }
}

TEST(Decimal, Printing) {
  struct Case {
    std::string value;  // parsed
    std::string text;
  };
  // A zero keeps its negative exponent, so "0.00" prints two decimals, while "0e5" prints a plain
  // 0. For the maximum with exponent -127, the 39 digits are padded with 127 - 39 = 88 zeros after
  // the point.
  const Case cases[] = {
      {"12345E-2", "123.45"},
      {"5E-3", "0.005"},
      {"12E2", "1200"},
      {"-5E-1", "-0.5"},
      {"5E-2", "0.05"},
      {"0.00", "0.00"},
      {"0", "0"},
      {"0e5", "0"},
      {"x", "NaN"},
      {"-123", "-123"},
      {"1E-127", "0." + std::string(126, '0') + "1"},
      {"-" + kMax + "E127", "-" + kMax + std::string(127, '0')},
      {"-" + kMax + "E-127", "-0." + std::string(127 - 39, '0') + kMax},
      {kMax + "E-39", "0." + kMax},
      {kMax + "E-38", "3." + kMax.substr(1)},
  };
  for (const Case& c : cases) EXPECT_EQ(text(dec(c.value)), c.text) << c.value;

  // Multiplication keeps trailing zeros, and the text shows them.
  QVDecimal a = dec("1.5"), b = dec("10"), product;
  // Parsing strips the zero of "10", so this multiplies 15E-1 by 1E1: the words give 15 and the
  // exponents add up to 0.
  EXPECT_EQ(qvdecMultiply(&product, &a, &b), QVDecExact);
  EXPECT_EQ(raw(product), "15E0");
  b = dec("1.0");  // parsed as 1
  a = dec("2.50");
  QVDecimal c = dec("0.2");
  // 25E-1 times 2E-1 is 50E-2. The product is not stripped as parsed text would be, hence "0.50"
  // and not "0.5".
  qvdecMultiply(&product, &a, &c);
  EXPECT_EQ(text(product), "0.50");
}

enum Op { Add, Sub, Mul, Div };

// Passes the library's code through unchanged. The destination r may be the same object as a,
// which ArithmeticEdges relies on.
int apply(Op op, QVDecimal* r, const QVDecimal* a, const QVDecimal* b) {
  switch (op) {
    case Add: return qvdecAdd(r, a, b);
    case Sub: return qvdecSubtract(r, a, b);
    case Mul: return qvdecMultiply(r, a, b);
    case Div: return qvdecDivide(r, a, b);
  }
  // No table expects -1, so an operation outside the enum would fail the comparison.
  return -1;
}

// In these rows code 2 means the result fell below the exponent range, 3 that it passed the top or
// an operand was invalid, and 4 a zero divisor. Code 0 does not promise an exact quotient: 1 / 3
// stops after 38 threes and still returns 0.
TEST(Decimal, ArithmeticEdges) {
  struct Case {
    Op op;
    std::string a, b;
    std::string result;
    int code;
  };
  // The sum 2^128 ends in 456, so it is stored with one digit fewer, rounded to ...146E1. Adding 5
  // instead ends in 460, and dropping that 0 loses nothing. An operand ending in 145E1 plus 1 must
  // be widened to exponent 0, where ...1451 still fits below the maximum ...1455.
  const Case cases[] = {
      {Add, "0.1", "0.2", "3E-1", 0},
      {Add, "1E100", "1", "1E100", 1},
      {Add, "1.5", "-1.5", "0E0", 0},
      {Add, "NaN", "1", "NaN", 3},
      {Add, "1", "x", "NaN", 3},
      {Add, kMax, "1", "34028236692093846346337460743176821146E1", 1},  // ninth word, rounded up
      {Add, kMax, "5", "34028236692093846346337460743176821146E1", 0},   // dropped digit is 0
      {Add, kMax + "E127", kMax + "E127", "NaN", 3},
      {Add, "34028236692093846346337460743176821145E1", "1", "340282366920938463463374607431768211451E0", 0},
      {Sub, "5", "5", "0E0", 0},
      {Sub, "0", "5", "-5E0", 0},
      {Sub, "5", "0", "5E0", 0},
      {Sub, "1", "0.001", "999E-3", 0},
      {Sub, "-2", "x", "NaN", 3},
      {Mul, "1E-100", "1E-100", "NaN", 2},
      {Mul, "1E100", "1E100", "NaN", 3},
      {Mul, "0", "-5", "0E0", 0},
      {Mul, "-3", "1", "-3E0", 0},
      {Mul, "1", "-" + kMax, "-" + kMax + "E0", 0},
      {Mul, kMax, kMax, "115792089237316195423570985008687907853E39", 1},
      {Mul, "2E-64", "5E-64", "1E-127", 0},  // exact at the bottom of the range
      {Mul, "2E64", "5E64", "100E127", 0},
      {Div, "1", "3", "33333333333333333333333333333333333333E-38", 0},
      {Div, "2", "3", "66666666666666666666666666666666666666E-38", 0},
      {Div, "1", "0", "NaN", 4},
      {Div, "0", "0", "NaN", 4},
      {Div, "0", "5", "0E0", 0},
      {Div, "-10", "4", "-25E-1", 0},
      {Div, "1E-80", "1E10", "1E-90", 0},  // exact although 38 extra digits pass -127
      {Div, "1E100", "1E-100", "NaN", 3},
      {Div, "1E-100", "1E100", "NaN", 2},
      {Div, "1", kMax, "2E-39", 0},
      // Two-word divisors whose quotient digit estimate is two too large.
      {Div, "340282366920938463463374606732850309288", "5368002525449479520252",
       "63390873105531105209669229094772984728E-21", 1},
      {Div, "45461200097792810722989885321375367893", "9961241799803157872639",
       "45638085101689992606142526464388318977E-22", 1},  // a quotient that is not zero never comes out as zero
      {Div, "1" + std::string(28, '0') + "7", "3", "333333333333333333333333333356666666666E-10", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " op" + std::to_string(c.op) + " " + c.b);
    QVDecimal a = dec(c.a), b = dec(c.b), r;
    // The operations keep the zone bits already in the destination, so its flags need a defined
    // value before the call.
    r.flags = 0;
    EXPECT_EQ(apply(c.op, &r, &a, &b), c.code);
    EXPECT_EQ(raw(r), c.result);
    // The result may be an operand.
    QVDecimal x = a;
    // The destination is also the first operand here, which only works if the operand is no longer
    // needed once the result is written.
    EXPECT_EQ(apply(c.op, &x, &x, &b), c.code);
    EXPECT_EQ(raw(x), c.result);
  }
}

TEST(Decimal, ZoneBitsOfTheDestinationStay) {
  QVDecimal a = dec("1.5"), b = dec("2"), r;
  const uint32_t zone = QVDecZonePresentBit | QVDecDisplacementSignBit | 3600;
  for (Op op : {Add, Sub, Mul, Div}) {
    // Set again for each operation, since the previous result has replaced the count, sign and
    // exponent in the same word.
    r.flags = zone;
    apply(op, &r, &a, &b);
    EXPECT_EQ(r.flags & QVDecZoneBits, zone) << op;
  }
  // An addition with a zero operand copies the other operand whole.
  QVDecimal timed = dec("7");
  timed.flags |= QVDecZonePresentBit | 60;
  QVDecimal zero = dec("0");
  r.flags = 0;
  qvdecAdd(&r, &zero, &timed);
  EXPECT_EQ(memcmp(&r, &timed, sizeof r), 0);
  // r is not reset in between: it enters the subtraction with the zone bits that the addition
  // copied from timed.
  qvdecSubtract(&r, &zero, &timed);
  EXPECT_EQ(raw(r), "-7E0");
  EXPECT_EQ(r.flags & QVDecZoneBits, QVDecZonePresentBit | 60);
}

// An invalid operand compares as 0 on either side, so a result of 0 does not prove that two values
// are equal. Callers must test for invalid values first.
TEST(Decimal, Comparison) {
  struct Case {
    std::string a, b;
    int order;
  };
  const Case cases[] = {
      {"1.50", "1.5", 0},  {"-2", "-10", 1},    {"x", "1", 0},       {"1", "x", 0},
      {"0", "-1", 1},      {"0", "1", -1},      {"-1", "0", -1},     {"0.00", "0", 0},
      {"-1", "1", -1},     {"1E100", "1", 1},   {"1E-100", "2E-100", -1},
      {kMax + "E1", kMax + "E0", 1},
  };
  for (const Case& c : cases) {
    QVDecimal a = dec(c.a), b = dec(c.b);
    EXPECT_EQ(qvdecCompare(&a, &b), c.order) << c.a << " " << c.b;
    // Swapping the operands must flip the order, so each row also covers the mirrored branch; 0
    // stays 0.
    EXPECT_EQ(qvdecCompare(&b, &a), -c.order) << c.b << " " << c.a;
  }
  // Half below the smallest int must compare as less, so the fraction may not be cut off before
  // comparing. The next check takes INT32_MIN itself, whose magnitude does not fit in an int.
  QVDecimal v = dec("-2147483648.5");
  EXPECT_EQ(qvdecCompareInt(&v, INT32_MIN), -1);
  v = dec("-2147483648");
  EXPECT_EQ(qvdecCompareInt(&v, INT32_MIN), 0);
}

TEST(Decimal, ScaleAndPrecision) {
  // Round and Cut call the same routine and differ only in its last argument, which turns rounding
  // on or off.
  enum Kind { Round, Cut, Limit, Check, Truncate };
  struct Case {
    Kind kind;
    std::string value;
    // For Round and Cut this is the target exponent, so -2 keeps two decimals; for Limit and Check
    // it is a number of digits. Truncate ignores it.
    int argument;
    std::string result;
    int code;
  };
  // 2.345 is 2345E-3; going to exponent -2 drops the 5, and Round turns 234 into 235 with code 1
  // while Cut leaves 234 with code 0. A finer scale multiplies the magnitude, so the maximum at
  // exponent -1 overflows. Truncating 1E39 fails likewise, as its 40 digits exceed 2^128. Limiting
  // 23 digits to 19 drops four and raises the exponent to 4. Check reports excess digits but
  // leaves the value alone.
  const Case cases[] = {
      {Round, "2.345", -2, "235E-2", 1},
      {Cut, "2.345", -2, "234E-2", 0},
      {Round, "-2.345", -2, "-235E-2", 1},
      {Round, "2.344", -2, "234E-2", 0},
      {Round, "0.4", 0, "0E0", 0},
      {Round, "-0.4", 0, "0E0", 0},  // a zero loses its sign
      {Round, "-0.5", 0, "-1E0", 1},
      {Round, "1.5", -3, "1500E-3", 0},
      {Round, "12E2", -1, "12000E-1", 0},
      {Round, "5E-127", 0, "0E0", 0},
      {Round, kMax, -1, "NaN", 3},
      {Round, "x", -1, "NaN", 3},
      {Round, "1.5", 1, "15E-1", 3},  // out of range: unchanged
      {Round, "0", -2, "0E0", 0},
      {Limit, "12345678901234567890123", 19, "1234567890123456789E4", 1},
      {Limit, "-1.999", 2, "-19E-1", 1},
      {Limit, "123", 3, "123E0", 0},
      {Limit, kMax + "E120", 2, "NaN", 3},  // the exponent would pass 127
      {Limit, "x", 3, "NaN", 3},
      {Check, "12345", 5, "12345E0", 0},
      {Check, "12345", 4, "12345E0", 3},
      {Check, "0", 0, "0E0", 0},
      {Truncate, "-0.5", 0, "0E0", 0},
      {Truncate, "-12.99", 0, "-12E0", 0},
      {Truncate, "12E2", 0, "1200E0", 0},
      {Truncate, "1E39", 0, "NaN", 3},
      {Truncate, "1E-100", 0, "0E0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " kind " + std::to_string(c.kind) + " " + std::to_string(c.argument));
    QVDecimal v = dec(c.value);
    int code = -1;
    switch (c.kind) {
      case Round: code = qvdecRoundToScale(&v, c.argument, 1); break;
      case Cut: code = qvdecRoundToScale(&v, c.argument, 0); break;
      case Limit: code = qvdecLimitPrecision(&v, c.argument); break;
      case Check: code = qvdecCheckPrecision(&v, c.argument); break;
      case Truncate: code = qvdecTruncate(&v); break;
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(raw(v), c.result);
  }
  // The limit without an argument gives the same result as an explicit limit of 19 digits in the
  // table above.
  QVDecimal v = dec("12345678901234567890123");
  EXPECT_EQ(qvdecLimitToMaxPrecision(&v), 1);
  EXPECT_EQ(raw(v), "1234567890123456789E4");
  EXPECT_EQ(qvdecUnchanged(&v), 0);
}

// Runs one conversion and widens its output.
template <typename Value, typename Out>
int convert(int (*conversion)(Value*, Out*), QVDecimal* value, int64_t* result) {
  // The type comes from the conversion's own signature, so the function writes its natural width
  // before widening. The value is read whatever the code says, so a failing conversion has to set
  // it as well; the tables expect 0 then.
  Out out;
  int code = conversion(value, &out);
  *result = out;
  return code;
}

TEST(Decimal, ConversionsToMachineValues) {
  enum Kind { Unsigned, Byte, Short, Int, LongLong, Int64 };
  struct Case {
    Kind kind;
    std::string value;
    int64_t result;
    int code;
  };
  // Short, Int and LongLong accept a symmetric range, so -32768 fails although a short could hold
  // it; only Int64 reaches its type's minimum. The fraction goes before the range test, so
  // 4294967295.7 still fits. For Unsigned the sign counts even when the whole part is zero: -0.5
  // returns code 2.
  const Case cases[] = {
      {Short, "32767", 32767, 0},
      {Short, "32768", 0, 3},
      {Short, "-32768", 0, 3},
      {Short, "-32767.9", -32767, 0},
      {Byte, "-127.9", -127, 0},
      {Byte, "128", 0, 3},
      {Byte, "x", 0, 3},
      {Unsigned, "-0.5", 0, 2},
      {Unsigned, "-3", 0, 2},
      {Unsigned, "4294967295.7", 4294967295, 0},
      {Unsigned, "4294967296", 0, 3},
      {Unsigned, "x", 0, 3},
      {Int, "2147483647", 2147483647, 0},
      {Int, "-2147483647", -2147483647, 0},
      {Int, "-2147483648", 0, 3},
      {Int, "1E30", 0, 3},
      {Int, "1E50", 0, 3},
      {Int, "0.999", 0, 0},
      {LongLong, "9223372036854775807", INT64_MAX, 0},
      {LongLong, "-9223372036854775807", -INT64_MAX, 0},
      {LongLong, "-9223372036854775808", 0, 3},
      {LongLong, "12E3", 12000, 0},
      // A LONGINT's whole range.
      {Int64, "-9223372036854775808", INT64_MIN, 0},
      {Int64, "-9223372036854775808.9", INT64_MIN, 0},
      {Int64, "-9223372036854775809", 0, 3},
      {Int64, "9223372036854775807", INT64_MAX, 0},
      {Int64, "9223372036854775808", 0, 3},
      {Int64, "-12.5", -12, 0},
      {Int64, "1E30", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " kind " + std::to_string(c.kind));
    QVDecimal v = dec(c.value);
    const QVDecimal before = v;
    int64_t result = -1;
    int code = -1;
    switch (c.kind) {
      case Unsigned: code = convert(qvdecToUnsigned, &v, &result); break;
      case Byte: code = convert(qvdecToByte, &v, &result); break;
      case Short: code = convert(qvdecToShort, &v, &result); break;
      case Int: code = convert(qvdecToInt, &v, &result); break;
      case LongLong: code = convert(qvdecToLongLong, &v, &result); break;
      case Int64: code = convert(qvdecToInt64, &v, &result); break;
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(result, c.result);
    // Unsigned and byte conversions cut the value itself, the others a copy.
    if (c.kind == Short || c.kind == Int || c.kind == LongLong || c.kind == Int64) {
      EXPECT_EQ(memcmp(&v, &before, sizeof v), 0);
    }
  }
  QVDecimal v = dec("-127.9");
  int8_t byte;
  qvdecToByte(&v, &byte);
  EXPECT_EQ(raw(v), "-127E0");
}

TEST(Decimal, ConversionsFromAndToMachineValues) {
  struct Case {
    std::string value;
    double expected;
  };
  const Case doubles[] = {
      {"0.3", 0.3},       {"0.1", 0.1},          {"-2.5", -2.5},   {"1E-100", 1e-100},
      {"12E100", 12e100}, {kMax, std::ldexp(1.0, 128)}, {"0", 0.0}, {"123456789012345678E-5", 1234567890123.45678},
  };
  for (const Case& c : doubles) {
    QVDecimal v = dec(c.value);
    double d = -1;
    EXPECT_EQ(qvdecToDouble(&v, &d), 0);
    // The comparison is exact, so the conversion must land on the same double as the compiler's
    // literal. The maximum, 2^128 - 1, has more bits than a double's 53 and rounds up to 2^128.
    EXPECT_EQ(d, c.expected) << c.value;
  }
  QVDecimal v = dec("x");
  double d = 1;
  qvdecToDouble(&v, &d);
  EXPECT_EQ(d, 0.0);
  // An invalid value converts to negative zero. Since -0.0 equals 0.0, the check above cannot see
  // the sign and it is tested by itself.
  EXPECT_TRUE(std::signbit(d));

  qvdecFromInt(&v, INT32_MIN);
  EXPECT_EQ(raw(v), "-2147483648E0");
  qvdecFromInt(&v, 0);
  EXPECT_EQ(raw(v), "0E0");
  qvdecFromUnsigned(&v, UINT32_MAX);
  EXPECT_EQ(raw(v), "4294967295E0");
  // The arguments are the signed high half and the unsigned low half of a 64-bit number: 1 and 5
  // give 4294967296 + 5 = 4294967301.
  qvdecFromLongLong(&v, INT32_MIN, 0);
  EXPECT_EQ(raw(v), "-9223372036854775808E0");
  qvdecFromLongLong(&v, 1, 5);
  EXPECT_EQ(raw(v), "4294967301E0");
  qvdecFromLongLong(&v, -1, UINT32_MAX);
  EXPECT_EQ(raw(v), "-1E0");
  // -1 has all 64 bits set as a machine number, yet its magnitude is 1, so only one word may be
  // counted.
  EXPECT_EQ((v.flags >> 20) & 0xF, 1u);
}

TEST(Decimal, SignsAndMarks) {
  QVDecimal v = dec("0");
  // Setting the sign bit on a count of zero would turn the zero into an invalid value, so the call
  // must leave it off. In reverse, clearing the sign of an invalid value below must not make it a
  // zero.
  qvdecSetNegative(&v, 1);
  EXPECT_TRUE(qvdecIsZero(&v));
  EXPECT_FALSE(qvdecIsInvalid(&v));
  qvdecSetInvalid(&v);
  qvdecSetNegative(&v, 0);
  EXPECT_TRUE(qvdecIsInvalid(&v));
  v = dec("4");
  // The arguments 3 and 2 are both non-zero but give opposite signs, so the argument is not a
  // plain truth value: the odd one means negative.
  qvdecSetNegative(&v, 3);
  EXPECT_EQ(raw(v), "-4E0");
  EXPECT_TRUE(qvdecIsNegative(&v));
  qvdecSetNegative(&v, 2);
  EXPECT_EQ(raw(v), "4E0");
  v.flags |= QVDecZonePresentBit | 5;
  qvdecSetZero(&v);
  EXPECT_TRUE(qvdecIsZero(&v));
  // Zeroing clears count, sign and exponent but keeps the zone bits, and the result counts as
  // normalized.
  EXPECT_EQ(v.flags, QVDecNormalizedBit | QVDecZonePresentBit | 5);
  EXPECT_EQ(raw(QVDecSecondsPerDay), "86400E0");
  EXPECT_EQ(raw(QVDecOne), "1E0");
}

TEST(Decimal, StoredImageIsBigEndian) {
  QVDecimal v = dec("123.45");
  v.flags |= QVDecZonePresentBit | 0x1234;
  unsigned char image[QVDecImageSize];
  qvdecToBytes(&v, image);
  // Byte 0 is the exponent, -2. In 0x16 the high half is the count of one word and the low half
  // holds the normalized and zone present bits. 0x1234 is the displacement, and 0x3039 is 12345.
  // The remaining bytes must be zero.
  const unsigned char expected[QVDecImageSize] = {0xFE, 0x16, 0x12, 0x34, 0x30, 0x39};
  EXPECT_EQ(memcmp(image, expected, sizeof image), 0);
  QVDecimal back;
  qvdecFromBytes(&back, image);
  EXPECT_EQ(memcmp(&back, &v, sizeof v), 0);

  QVDecimal wide = dec(kMax);
  qvdecToBytes(&wide, image);
  EXPECT_EQ(image[1], 0x84);  // 8 words, normalized
  qvdecFromBytes(&back, image);
  EXPECT_EQ(raw(back), kMax + "E0");

  struct Bad {
    const char* what;
    unsigned char countByte;
    unsigned char exponentByte;
  };
  // Only the two header bytes change; the words of the maximum stay. A count above eight or an
  // exponent below -127 must load as an invalid value, since later code would otherwise index past
  // the words or leave the exponent range.
  for (Bad bad : {Bad{"nine words", 0x90, 0}, Bad{"fifteen words", 0xF0, 0}, Bad{"exponent -128", 0x84, 0x80}}) {
    image[0] = bad.exponentByte;
    image[1] = bad.countByte;
    qvdecFromBytes(&back, image);
    EXPECT_TRUE(qvdecIsInvalid(&back)) << bad.what;
  }
  // Words past the count are not part of the value.
  qvdecToBytes(&v, image);
  // Words start at byte 4, so byte 10 belongs to the fourth one, while the count says one.
  image[10] = 0xFF;
  qvdecFromBytes(&back, image);
  EXPECT_EQ(raw(back), "12345E-2");

  // A count above what the magnitude needs: the value the words hold, with
  // the minimal count, so that a zero is treated as one (a divisor above all).
  struct Loose {
    const char* what;
    unsigned char countByte;
    uint16_t lowWord;
    const char* value;
    int divideCode;
  };
  // The high half of the count byte is the claimed word count, and 0x08 is the sign bit, so 0x28
  // claims a negative number of two words that are both zero.
  const Loose looseCases[] = {
      {"three words for one", 0x30, 7, "7E0", QVDecExact},
      {"zero in four words", 0x40, 0, "0E0", QVDecDivideByZero},
      {"negative zero in two words", 0x28, 0, "0E0", QVDecDivideByZero},
  };
  for (const Loose& c : looseCases) {
    SCOPED_TRACE(c.what);
    unsigned char loose[QVDecImageSize] = {0, c.countByte, 0, 0, static_cast<unsigned char>(c.lowWord >> 8),
                                           static_cast<unsigned char>(c.lowWord)};
    qvdecFromBytes(&back, loose);
    EXPECT_EQ(raw(back), c.value);
    QVDecimal seven = dec("7"), quotient;
    quotient.flags = 0;
    EXPECT_EQ(qvdecDivide(&quotient, &seven, &back), c.divideCode);
  }
}

// Cases computed by data/make_decimal_cases.py with Python's exact arithmetic.
TEST(Decimal, DifferentialAgainstReferenceTable) {
  std::string path = QV_TEST_SOURCE_DIR "/data/DecimalCases.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  int checked = 0, failures = 0;
  // Stops after 20 failures so that one broken routine does not flood the output.
  while (std::getline(in, line) && failures < 20) {
    std::istringstream fields(line);
    std::string op, a, b, expected;
    int code = -1;
    fields >> op >> a;
    QVDecimal x = dec(a);
    // Operands in the table must already be in the form that parsing gives, such as 12E2 rather
    // than 1200E0. Otherwise the case would test something else, and the whole test ends here.
    ASSERT_EQ(raw(x), a) << line;
    QVDecimal r;
    r.flags = 0;
    int got;
    std::string result;
    // A comparison has no decimal result, so result and expected both stay empty and only the code
    // decides.
    if (op == "cmp") {
      fields >> b >> code;
      QVDecimal y = dec(b);
      got = qvdecCompare(&x, &y);
    } else if (op == "round") {
      int exponent, round;
      fields >> exponent >> round >> expected >> code;
      // Rounding works in place, so the result is read from x and not from r.
      got = qvdecRoundToScale(&x, exponent, round);
      result = raw(x);
    } else {
      fields >> b >> expected >> code;
      QVDecimal y = dec(b);
      ASSERT_EQ(raw(y), b) << line;
      // Any name other than add, sub or mul is taken as a division.
      Op which = op == "add" ? Add : op == "sub" ? Sub : op == "mul" ? Mul : Div;
      got = apply(which, &r, &x, &y);
      result = raw(r);
    }
    checked++;
    if (got != code || result != expected) {
      failures++;
      ADD_FAILURE() << line << "\n got " << result << " code " << got;
    }
  }
  // Guards against an empty or shortened table, which would otherwise pass without testing much.
  EXPECT_GT(checked, 1000);
}

TEST(Decimal, CalendarValues) {
  struct Date {
    int year, month, day;
    int64_t seconds;
  };
  // Seconds count from the start of 2001, so 1 March 2001 is 31 + 28 = 59 days on, and 1 January
  // 2000 is 366 days back because 2000 is a leap year. The extreme day numbers need 64-bit
  // arithmetic: day 1 is offset 0, so INT32_MIN becomes one less than an int can hold.
  const Date dates[] = {
      {2001, 1, 1, 0},
      {2000, 12, 31, -86400},
      {2001, 3, 1, 59 * 86400},
      {2000, 3, 1, -306 * 86400},
      {2000, 1, 1, -366 * 86400},
      {1600, 1, 1, -146463LL * 86400},
      {2001, 13, 1, 365 * 86400},  // months past December add nothing more
      {2001, INT32_MAX, 1, 365 * 86400},
      {2001, 1, INT32_MIN, (int64_t{INT32_MIN} - 1) * 86400},
      {2001, 1, INT32_MAX, (int64_t{INT32_MAX} - 1) * 86400},
  };
  for (const Date& d : dates) {
    QVDecimal v;
    qvdecFromDate(&v, d.year, d.month, d.day);
    int64_t seconds;
    ASSERT_EQ(qvdecToLongLong(&v, &seconds), 0);
    EXPECT_EQ(seconds, d.seconds) << d.year << "-" << d.month << "-" << d.day;
  }

  QVDecimal v;
  // One day, two hours, three minutes and 4.5 seconds: 86400 + 7200 + 180 + 4.5 = 93784.5. Null
  // seconds count as zero, while unreadable ones make the result invalid.
  EXPECT_EQ(qvdecFromDayTime(&v, 1, 2, 3, "4.5"), 0);
  EXPECT_EQ(text(v), "93784.5");
  EXPECT_EQ(qvdecFromTime(&v, 1, 2, nullptr), 0);
  EXPECT_EQ(text(v), "3720");
  EXPECT_EQ(qvdecFromTime(&v, 1, 2, "7s"), 3);
  EXPECT_TRUE(qvdecIsInvalid(&v));
  EXPECT_EQ(qvdecFromTime(&v, 0, 0, "-1.25"), 0);
  EXPECT_EQ(text(v), "-1.25");
}

TEST(Decimal, DayBoundariesInZone) {
  struct Case {
    std::string value;
    uint32_t zone;  // bits 0-17
    std::string dayStart;
    std::string timeOfDay;
  };
  const uint32_t east = QVDecZonePresentBit | 3600;
  const uint32_t west = QVDecZonePresentBit | QVDecDisplacementSignBit | 3600;
  // The zone only decides which local day a value falls in. At one hour east, -7200 is local
  // -3600, so the day starts at -86400, and the time of day is -7200 + 86400 = 79200. That time is
  // the value less the day start, so with a zone it can be negative or pass 86399. Without a zone,
  // negative values round down to the earlier day.
  const Case cases[] = {
      {"-86400", 0, "-86400", "0"},
      {"-0.5", 0, "-86400", "86399.5"},
      {"86399.5", 0, "0", "86399.5"},
      {"-1", 0, "-86400", "86399"},
      {"0", 0, "0", "0"},
      {"172800.25", 0, "172800", "0.25"},
      {"-7200", east, "-86400", "79200"},  // local -3600 is the day before
      {"-3600", east, "0", "-3600"},       // local midnight
      {"3599", west, "-86400", "89999"},
      {"-0.0000000001", 0, "-86400", "86399.9999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    QVDecimal v = dec(c.value), out;
    v.flags |= c.zone;
    out.flags = 0;
    EXPECT_EQ(qvdecTruncateToDayInZone(&v, &out), 0);
    EXPECT_EQ(text(out), c.dayStart);
    // Unlike the arithmetic operations, these take the zone bits from the input, although out
    // started with none.
    EXPECT_EQ(out.flags & QVDecZoneBits, c.zone);
    EXPECT_EQ(qvdecTimeOfDayInZone(&v, &out), 0);
    EXPECT_EQ(text(out), c.timeOfDay);
    EXPECT_EQ(out.flags & QVDecZoneBits, c.zone);
    qvdecTimeOfDayInZone(&v, &v);  // in place
    EXPECT_EQ(text(v), c.timeOfDay);
  }
  QVDecimal bad = dec("x"), out;
  EXPECT_EQ(qvdecTruncateToDayInZone(&bad, &out), 3);
  EXPECT_TRUE(qvdecIsInvalid(&out));
}

}  // namespace
