// Exact decimal numbers: the value of every NUMERIC and DECIMAL column, and
// the representation of dates, times and timestamps as seconds since
// 2001-01-01 00:00:00 (with fractions).
//
// value = (-1)^sign * magnitude * 10^exponent, magnitude up to 128 bits.
//
// In memory a QVDecimal is a 20-byte record of native-order fields: the
// 32-bit flags word, then the eight 16-bit magnitude words, word 0 least
// significant. Row images and files hold the same 20 bytes big-endian
// (flags as one big-endian 32-bit number, then words 0..7, each big-endian);
// qvdecToBytes/qvdecFromBytes convert between the two, so a row's bytes are
// never cast to a QVDecimal.
//
// Flags word (bit 0 least significant):
//   24-31 exponent, signed 8 bits, -127..127
//   20-23 magnitude words in use (0..8, minimal)
//   19    sign (1 negative)
//   18    normalized mark (no trailing decimal zeros; set by normalization)
//   17    zone present         (time values only; arithmetic keeps
//   16    displacement sign     bits 0-17 of its destination as they
//   0-15  displacement seconds  were)
// Zero: no magnitude words, sign 0. Invalid ("NaN"): no words, sign 1. A zero
// magnitude never carries a sign, so no operation turns a zero into the
// invalid mark or the other way round.
//
// Result codes: 0 exact, 1 inexact (digits dropped or rounded), 2 underflow or
// a negative value where an unsigned one is asked for, 3 overflow, out of
// range or invalid operand, 4 division by zero. A failing operation marks
// its result invalid.
//
// Values are plain data: nothing is allocated except the text form, nothing
// is locked, every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVDecimal {
  uint32_t flags;
  uint16_t words[8];
};
static_assert(sizeof(QVDecimal) == 20, "a decimal is a 20-byte record");

enum {
  QVDecExact = 0,
  QVDecInexact = 1,
  QVDecUnderflow = 2,
  QVDecOverflow = 3,
  QVDecDivideByZero = 4,
};

constexpr uint32_t QVDecExponentShift = 24;
constexpr uint32_t QVDecCountShift = 20;
constexpr uint32_t QVDecSignBit = 1u << 19;
constexpr uint32_t QVDecNormalizedBit = 1u << 18;
constexpr uint32_t QVDecZonePresentBit = 1u << 17;
constexpr uint32_t QVDecDisplacementSignBit = 1u << 16;
constexpr uint32_t QVDecDisplacementMask = 0xFFFFu;
// Bits 0-17: the zone data that arithmetic leaves in its destination.
constexpr uint32_t QVDecZoneBits = 0x3FFFFu;
constexpr int QVDecMaxExponent = 127;
constexpr int QVDecMinExponent = -127;
// Significant digits that qvdecLimitToMaxPrecision keeps.
constexpr int QVDecMaxPrecision = 19;
// Bytes of a value's stored image.
constexpr size_t QVDecImageSize = 20;

// 86400 and 1, exponent 0, normalized mark set.
extern const QVDecimal QVDecSecondsPerDay;
extern const QVDecimal QVDecOne;

// Stored image (20 big-endian bytes) <-> record. A loaded image whose word
// count exceeds 8 or whose exponent is -128 reads as the invalid value; a
// count above what the magnitude needs is lowered to the minimal one (a zero
// magnitude then reads as zero, without sign).
void qvdecToBytes(const QVDecimal* value, void* image);
void qvdecFromBytes(QVDecimal* value, const void* image);

// Text. The digit count is the digits before the point (leading zeros
// included) minus the trailing zeros normalization removed; digitCount may be
// NULL. A parsed value is a fresh value (no zone bits).
QVDecimal qvdecConvertFromString(QVDecimal* value, const char* text, int* digitCount);
// A counted text of at most 1023 bytes; a longer one, or one holding a NUL,
// gives the invalid value.
QVDecimal qvdecConvertFromStringWithLength(QVDecimal* value, const char* text, size_t length);
// "NaN", or the digits with the exponent applied (no exponent notation). A
// new string ("QVChar*14"), freed with QVCommonFree.
char* qvdecConvertToString(const QVDecimal* value);

int qvdecIsInvalid(const QVDecimal* value);
int qvdecIsZero(const QVDecimal* value);
int qvdecIsNegative(const QVDecimal* value);
void qvdecSetInvalid(QVDecimal* value);
// Exponent 0, no words, sign 0; bits 0-18 kept.
void qvdecSetZero(QVDecimal* value);
// Sign = bit 0 of flag. Zero and the invalid value are left as they are.
void qvdecSetNegative(QVDecimal* value, int flag);

// Arithmetic: result first; the result may be one of the operands.
int qvdecAdd(QVDecimal* result, const QVDecimal* a, const QVDecimal* b);
int qvdecSubtract(QVDecimal* result, const QVDecimal* a, const QVDecimal* b);
int qvdecMultiply(QVDecimal* result, const QVDecimal* a, const QVDecimal* b);
// a / b with 38 more decimal digits than a carries, cut (not rounded).
int qvdecDivide(QVDecimal* result, const QVDecimal* a, const QVDecimal* b);
// -1, 0 or 1; an invalid operand compares equal to anything.
int qvdecCompare(const QVDecimal* a, const QVDecimal* b);
int qvdecCompareInt(const QVDecimal* a, int32_t n);

// Scale and precision, in place.
// Brings the value to exponent (-127..0); with round 1 a dropped part of half
// or more rounds the magnitude up. 1 when it rounded up, 0 otherwise, 3 for an
// invalid value or an exponent out of range (value unchanged) or a magnitude
// beyond 8 words (the value is then invalid).
int qvdecRoundToScale(QVDecimal* value, int exponent, int round);
// Keeps at most digits (>= 1) significant digits, cutting low ones: 1 when it
// dropped any, 0 otherwise, 3 for an invalid value or an exponent that would
// pass 127 (the value is then invalid).
int qvdecLimitPrecision(QVDecimal* value, int digits);
int qvdecLimitToMaxPrecision(QVDecimal* value);
// 3 when the magnitude has more decimal digits than given or the value is
// invalid, else 0; the value is unchanged.
int qvdecCheckPrecision(const QVDecimal* value, int digits);
// The integer part toward zero with exponent 0; 3 for an invalid value or a
// positive exponent that does not multiply out within 8 words.
int qvdecTruncate(QVDecimal* value);
int qvdecUnchanged(QVDecimal* value);

// Conversions to machine values (integer part; ranges are symmetric, so the
// most negative two's-complement value is refused). ToUnsigned and ToByte
// truncate the given value itself, the others a copy. The output is set to 0
// on failure.
int qvdecToUnsigned(QVDecimal* value, uint32_t* out);
int qvdecToByte(QVDecimal* value, int8_t* out);
int qvdecToShort(const QVDecimal* value, int16_t* out);
int qvdecToInt(const QVDecimal* value, int32_t* out);
int qvdecToLongLong(const QVDecimal* value, int64_t* out);
// The same over the whole two's-complement range: a LONGINT holds
// -9223372036854775808, which a symmetric range would refuse.
int qvdecToInt64(const QVDecimal* value, int64_t* out);
// The nearest double; the invalid value gives a zero with its sign. Always 0.
int qvdecToDouble(const QVDecimal* value, double* out);
// Exact, exponent 0, fresh values.
void qvdecFromUnsigned(QVDecimal* value, uint32_t n);
void qvdecFromInt(QVDecimal* value, int32_t n);
void qvdecFromLongLong(QVDecimal* value, int32_t high, uint32_t low);

// Calendar: second counts since 2001-01-01 00:00:00.
// 00:00:00 of the day (proleptic Gregorian).
void qvdecFromDate(QVDecimal* value, int year, int month, int day);
// ((days * 24 + hours) * 60 + minutes) * 60 plus the seconds text (NULL for
// none); an inexact or failed addition makes the value invalid. Returns the
// addition's code.
int qvdecFromDayTime(QVDecimal* value, int32_t days, int32_t hours, int32_t minutes, const char* seconds);
int qvdecFromTime(QVDecimal* value, int32_t hours, int32_t minutes, const char* seconds);
// With d the displacement of bits 0-16: floor((value + d) / 86400) * 86400,
// in local seconds. The result carries bits 0-17 of the value.
int qvdecTruncateToDayInZone(const QVDecimal* value, QVDecimal* out);
// value - floor((value + d) / 86400) * 86400, carrying bits 0-17.
int qvdecTimeOfDayInZone(const QVDecimal* value, QVDecimal* out);
