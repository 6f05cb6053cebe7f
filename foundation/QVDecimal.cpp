/*
 * Does arithmetic on decimal numbers packed as a flags word plus eight 16-bit words, and converts
 * them to and from text, integers, doubles, byte images and time values. An operation filters out
 * invalid and zero operands, unpacks the rest into Num, computes on 128 bits (256 for products and
 * quotients), and writes the result with put, which sets word count, exponent, sign and mark
 * together. Results are reported as codes ordered by severity: exact, then inexact, then the
 * failures, which leave an invalid value behind. The low flag bits carry a zone displacement that
 * the arithmetic leaves alone and the day functions at the end read.
 */
#include "QVDecimal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KSByteOrder.h"
#include "QVCommonAlloc.h"
#include "QVDateSupport.h"

// The magnitude is held as one unsigned 128-bit integer while computing; its
// eight 16-bit words are exactly that integer's bits, so every step below
// (multiply by ten, divide by ten with remainder, long division) gives the
// same digits a word-by-word computation gives, only faster. Products and
// scaled dividends need up to 256 bits: Wide holds four 64-bit limbs.

namespace {

using u128 = unsigned __int128;
using u64 = uint64_t;

// The hot paths of addition and comparison keep their values in registers
// only when the helpers are inlined into them.
#define QV_INLINE inline __attribute__((always_inline))

constexpr u128 kMaxMagnitude = ~u128{0};
// 10^39 exceeds 2^128 (about 3.4 * 10^38), so 38 is the last usable exponent. Callers check
// against this count before they index the tables.
constexpr int kPow10Count = 39;  // 10^0 .. 10^38 fit 128 bits
constexpr int kDivisionDigits = 38;
constexpr size_t kMaxStringLength = 1023;
// A sign, 39 digits, 127 zeros, the point, a leading zero and the terminator.
constexpr size_t kTextBufferSize = 1 + 39 + 127 + 1 + 1 + 1;

// Built at compile time. maxOverPow10 lets a caller test whether a multiplication fits before
// doing it, since an overflowed 128-bit product would wrap silently.
struct Tables {
  u128 pow10[kPow10Count];
  u128 maxOverPow10[kPow10Count];  // largest m with m * 10^k in 128 bits
  constexpr Tables() : pow10(), maxOverPow10() {
    pow10[0] = 1;
    for (int i = 1; i < kPow10Count; i++) pow10[i] = pow10[i - 1] * 10;
    for (int i = 0; i < kPow10Count; i++) maxOverPow10[i] = kMaxMagnitude / pow10[i];
  }
};
constexpr Tables kTables;

// n must lie in 0..38; there is no check here.
constexpr u128 pow10(int n) { return kTables.pow10[n]; }

// ---- 64- and 128-bit helpers

// (hi:lo) / d with hi < d; the remainder goes to *rem.
inline u64 divide128By64(u64 hi, u64 lo, u64 d, u64* rem) {
#if defined(__x86_64__)
  u64 q, r;
  // divq traps when the quotient needs more than 64 bits. The precondition hi < d rules that out,
  // so callers must pass a high part already reduced modulo d.
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  *rem = r;
  return q;
#else
  u128 n = (u128{hi} << 64) | lo;
  *rem = static_cast<u64>(n % d);
  return static_cast<u64>(n / d);
#endif
}

// Divides limb by limb: the remainder of the high limb, which is below d, becomes the high part of
// the second division and so meets the precondition of divide128By64. d must not be zero.
QV_INLINE u128 divideBySmall(u128 v, u64 d, u64* rem) {
  u64 hi = static_cast<u64>(v >> 64), lo = static_cast<u64>(v);
  if (hi == 0) {
    *rem = lo % d;
    return lo / d;
  }
  u64 r = hi % d;
  u64 qhi = hi / d;
  u64 qlo = divide128By64(r, lo, d, rem);
  return (u128{qhi} << 64) | qlo;
}

QV_INLINE unsigned lastDigit(u128 v) {
  u64 hi = static_cast<u64>(v >> 64), lo = static_cast<u64>(v);
  if (hi == 0) return static_cast<unsigned>(lo % 10);
  // For v = 2^64 the high limb is 1 and the low limb 0, which gives 1 * 6 + 0 = 6, the last digit
  // of 18446744073709551616. This avoids a full 128-bit division.
  return static_cast<unsigned>(((hi % 10) * 6 + lo % 10) % 10);  // 2^64 = 6 (mod 10)
}

// Returns 0 for zero. The tests are needed because __builtin_clzll is undefined for a zero
// argument.
QV_INLINE int bitLength(u128 v) {
  u64 hi = static_cast<u64>(v >> 64);
  if (hi) return 128 - __builtin_clzll(hi);
  u64 lo = static_cast<u64>(v);
  return lo ? 64 - __builtin_clzll(lo) : 0;
}

QV_INLINE int decimalDigits(u128 v) {
  if (v == 0) return 0;
  // The estimate is either the digit count or one less, and the comparison settles which. Both 999
  // and 1000 have 10 bits, so the estimate is 12330 >> 12 = 3; 1000 reaches 10^3 and gets 4
  // digits, 999 stays at 3. At 128 bits the estimate is 38, still inside the table.
  int estimate = (bitLength(v) * 1233) >> 12;  // floor(bits * log10(2)), never above
  return estimate + (v >= pow10(estimate) ? 1 : 0);
}

// v * 10^n when it fits 128 bits.
inline bool scaleUp(u128* v, int n) {
  // On failure *v is left as it was. A zero fits at any scale, including powers beyond the table.
  if (n >= kPow10Count ? *v != 0 : *v > kTables.maxOverPow10[n]) return false;
  if (n < kPow10Count) *v *= pow10(n);
  return true;
}

// v / 10^n, cut.
inline u128 scaleDown(u128 v, int n) {
  // 10^39 is larger than any 128-bit magnitude, so nothing is left of v.
  if (n >= kPow10Count) return 0;
  // 10^19 is the largest power of ten that fits 64 bits, so up to there the cheaper one-limb
  // division serves.
  if (n <= 19) {
    u64 rem;
    return divideBySmall(v, static_cast<u64>(pow10(n)), &rem);
  }
  return v / pow10(n);
}

// The largest k <= n with v * 10^k within 128 bits.
QV_INLINE int maxScaleUp(u128 v, int n) {
  if (v == 0) return n;
  // With d digits in v, the product v * 10^(39 - d) lies between 10^38 and 10^39, so it either
  // fits or is one power too large. For v = 5, k starts at 38, but 5 exceeds maxOverPow10[38] = 3,
  // so 37 is the answer.
  int k = kPow10Count - decimalDigits(v);  // v * 10^k < 10^39
  if (v > kTables.maxOverPow10[k]) k--;
  return std::min(k, n);
}

// ---- 256-bit values: four limbs, limb 0 least significant

struct Wide {
  u64 limb[4];
  bool fits128() const { return (limb[2] | limb[3]) == 0; }
  u128 low128() const { return (u128{limb[1]} << 64) | limb[0]; }
  bool isZero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
  int bitLength() const {
    for (int i = 3; i >= 0; i--) {
      if (limb[i]) return 64 * i + 64 - __builtin_clzll(limb[i]);
    }
    return 0;
  }
};

// Schoolbook multiplication from four 64 by 64 bit products. The partial sums add only a few
// values below 2^64, so they cannot overflow 128 bits, and their high halves carry into the next
// limb.
QV_INLINE Wide multiplyWide(u128 a, u128 b) {
  u64 a0 = static_cast<u64>(a), a1 = static_cast<u64>(a >> 64);
  u64 b0 = static_cast<u64>(b), b1 = static_cast<u64>(b >> 64);
  u128 p00 = u128{a0} * b0, p01 = u128{a0} * b1, p10 = u128{a1} * b0, p11 = u128{a1} * b1;
  Wide w;
  w.limb[0] = static_cast<u64>(p00);
  u128 middle = (p00 >> 64) + static_cast<u64>(p01) + static_cast<u64>(p10);
  w.limb[1] = static_cast<u64>(middle);
  u128 upper = (middle >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<u64>(p11);
  w.limb[2] = static_cast<u64>(upper);
  w.limb[3] = static_cast<u64>((upper >> 64) + (p11 >> 64));
  return w;
}

// In place; returns the remainder.
QV_INLINE u64 divideWideBySmall(Wide* v, u64 d) {
  // Zero limbs at the top are skipped to save divisions. Each remainder is below d, which keeps
  // the precondition of divide128By64 for the next limb.
  int top = 3;
  while (top > 0 && v->limb[top] == 0) top--;
  u64 rem = 0;
  for (int i = top; i >= 0; i--) v->limb[i] = divide128By64(rem, v->limb[i], d, &rem);
  return rem;
}

// Quotient of v / d (d not zero); the remainder is not needed anywhere.
QV_INLINE Wide divideWide(const Wide& v, u128 d) {
  u64 dhi = static_cast<u64>(d >> 64);
  // A divisor of one limb takes the simple path. The long division below needs a nonzero high
  // limb, because its normalizing shift is counted from it.
  if (dhi == 0) {
    Wide q = v;
    divideWideBySmall(&q, static_cast<u64>(d));
    return q;
  }
  // Long division by a two-limb divisor, normalized so that its top bit is set.
  int shift = __builtin_clzll(dhi);
  // Shifting dividend and divisor by the same amount leaves the quotient unchanged, and a set top
  // bit in the divisor keeps the error of the estimated quotient limbs small.
  u128 dn = d << shift;
  u64 d1 = static_cast<u64>(dn >> 64), d0 = static_cast<u64>(dn);
  u64 u[5];
  // The fifth limb takes the bits shifted out at the top. A shift of 0 is handled apart because
  // shifting a 64-bit value right by 64 is undefined.
  u[4] = shift ? v.limb[3] >> (64 - shift) : 0;
  for (int i = 3; i > 0; i--) u[i] = (v.limb[i] << shift) | (shift ? v.limb[i - 1] >> (64 - shift) : 0);
  u[0] = v.limb[0] << shift;
  Wide q{};
  // The divisor is at least 2^64, so the quotient has at most three limbs and limb 3 keeps its
  // zero.
  for (int j = 2; j >= 0; j--) {
    u128 top = (u128{u[j + 2]} << 64) | u[j + 1];
    u128 qhat = top / d1;
    u128 rhat = top - qhat * d1;
    // Correct the estimate against the next limb; it is at most two too big.
    while ((qhat >> 64) != 0 || qhat * d0 > ((rhat << 64) | u[j])) {
      qhat--;
      rhat += d1;
      // Once rhat reaches 2^64 the estimate can no longer be too big by this test, and rhat << 64
      // would lose bits, so the loop has to stop here.
      if ((rhat >> 64) != 0) break;
    }
    // u[j..j+2] -= qhat * (d1:d0)
    u128 p0 = qhat * d0, p1 = qhat * d1;
    u128 t = u128{u[j]} - static_cast<u64>(p0);
    u[j] = static_cast<u64>(t);
    // A negative difference wraps, leaving the upper half all ones; negating that and keeping the
    // low bit yields a borrow of 1.
    u64 borrow = static_cast<u64>(-(t >> 64) & 1);
    u128 mid = u128{u[j + 1]} - static_cast<u64>(p1) - static_cast<u64>(p0 >> 64) - borrow;
    u[j + 1] = static_cast<u64>(mid);
    borrow = static_cast<u64>(-(mid >> 64));  // 0, 1 or 2
    u128 high = u128{u[j + 2]} - static_cast<u64>(p1 >> 64) - borrow;
    u[j + 2] = static_cast<u64>(high);
    if ((high >> 64) != 0) {  // went negative: add the divisor back once
      // The estimate can still be one too big after the correction. Adding the divisor back makes
      // the partial remainder nonnegative again; the carry out of the top limb cancels the earlier
      // borrow and is dropped.
      qhat--;
      u128 s = u128{u[j]} + d0;
      u[j] = static_cast<u64>(s);
      s = u128{u[j + 1]} + d1 + static_cast<u64>(s >> 64);
      u[j + 1] = static_cast<u64>(s);
      u[j + 2] += static_cast<u64>(s >> 64);
    }
    q.limb[j] = static_cast<u64>(qhat);
  }
  return q;
}

// Cuts the fewest low decimal digits that bring v within 128 bits.
struct Reduced {
  // The value cut toward zero. What the loss means is left to the caller: qvdecMultiply raises the
  // magnitude by one, qvdecDivide keeps it cut.
  u128 magnitude;
  int dropped;       // digits cut
  bool lostNonZero;  // any cut digit was not 0
};

QV_INLINE Reduced reduceToMagnitude(Wide v) {
  Reduced r{0, 0, false};
  if (!v.fits128()) {
    // floor((bits - 129) * log10(2)) digits never bring v under 2^128.
    int digits = ((v.bitLength() - 129) * 1233) >> 12;
    r.dropped = digits;
    // Cutting in steps gives the same result as one division by the whole power. Steps stop at 19
    // digits so that the divisor fits one limb. A 256-bit value starts with (127 * 1233) >> 12 =
    // 38 digits, cut as 19 + 19, and the loop after this one removes what is still too much.
    while (digits > 0) {
      int step = std::min(digits, 19);
      if (divideWideBySmall(&v, static_cast<u64>(pow10(step))) != 0) r.lostNonZero = true;
      digits -= step;
    }
    while (!v.fits128()) {
      if (divideWideBySmall(&v, 10) != 0) r.lostNonZero = true;
      r.dropped++;
    }
  }
  r.magnitude = v.low128();
  return r;
}

// ---- unpacked values

struct Num {
  // The value is magnitude * 10^exponent, negated when negative is set. The exponent is a plain
  // int so that it can leave the storable range during a computation and be checked afterwards.
  u128 magnitude;
  int exponent;
  bool negative;
};

inline unsigned wordCount(const QVDecimal* v) { return (v->flags >> QVDecCountShift) & 0xF; }
// The exponent is one byte of the flags, and the cast to int8_t restores its sign.
inline int exponentOf(const QVDecimal* v) { return static_cast<int8_t>(v->flags >> QVDecExponentShift); }
inline bool signOf(const QVDecimal* v) { return (v->flags & QVDecSignBit) != 0; }
// A word count of 0 has two meanings told apart by the sign bit: set means invalid, clear means
// zero. Setting or clearing the sign of such a value therefore turns one into the other.
inline bool invalid(const QVDecimal* v) { return wordCount(v) == 0 && signOf(v); }
inline bool zero(const QVDecimal* v) { return wordCount(v) == 0 && !signOf(v); }

QV_INLINE u128 magnitudeOf(const QVDecimal* v) {
  // The count field can hold up to 15, so it is held to the eight words that exist.
  unsigned count = std::min(wordCount(v), 8u);
  if (count == 0) return 0;
  u128 m = 0;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    memcpy(&m, v->words, sizeof m);
    // Words above the count do not belong to the value and are masked off. A count of 8 needs no
    // mask, and shifting by 128 bits would be undefined.
    if (count < 8) m &= (u128{1} << (16 * count)) - 1;
  } else {
    for (int i = static_cast<int>(count) - 1; i >= 0; i--) m = (m << 16) | v->words[i];
  }
  return m;
}

QV_INLINE Num unpack(const QVDecimal* v) { return Num{magnitudeOf(v), exponentOf(v), signOf(v)}; }

// Writes exponent, words, sign and the normalized mark; bits 0-17 of the
// destination stay. A zero magnitude never carries a sign.
QV_INLINE void put(QVDecimal* r, u128 magnitude, int exponent, bool negative, bool normalized) {
  // Rounds the bits up to whole words: 86400 has 17 bits, so (17 + 15) / 16 = 2 words. This keeps
  // the count minimal, which the tests for zero and invalid rely on.
  unsigned count = static_cast<unsigned>((bitLength(magnitude) + 15) / 16);
  uint32_t flags = (r->flags & QVDecZoneBits) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(exponent)) << QVDecExponentShift) |
                   (count << QVDecCountShift);
  // A sign on a zero magnitude would make the value read as invalid.
  if (negative && magnitude != 0) flags |= QVDecSignBit;
  if (normalized) flags |= QVDecNormalizedBit;
  r->flags = flags;
  for (int i = 0; i < 8; i++) {
    r->words[i] = static_cast<uint16_t>(magnitude);
    magnitude >>= 16;
  }
}

QV_INLINE void put(QVDecimal* r, const Num& n, bool normalized) {
  put(r, n.magnitude, n.exponent, n.negative, normalized);
}

inline bool normalizedMark(const QVDecimal* v) { return (v->flags & QVDecNormalizedBit) != 0; }

// Keeps the zone bits and clears everything else. The code is not stored in the value; it is
// handed back so that a caller can mark and return in one statement.
int markInvalid(QVDecimal* r, int code) {
  r->flags = (r->flags & QVDecZoneBits) | QVDecSignBit;
  memset(r->words, 0, sizeof r->words);
  return code;
}

// Clears the flags first, since put would otherwise carry over whatever zone bits the destination
// held.
void putFresh(QVDecimal* r, u128 magnitude, int exponent, bool negative) {
  r->flags = 0;
  put(r, magnitude, exponent, negative, false);
}

void fromInt64(QVDecimal* r, int64_t n) {
  // The negation is done unsigned because -INT64_MIN overflows a signed 64-bit integer; this way
  // it gives 2^63.
  u64 magnitude = n < 0 ? 0 - static_cast<u64>(n) : static_cast<u64>(n);
  putFresh(r, magnitude, 0, n < 0);
}

// Strips trailing decimal zeros, then keeps the exponent within 127.
// Returns the net number of zeros removed.
QV_INLINE int normalize(Num* n) {
  // Zero has no last nonzero digit, so the loop below would never end on it.
  if (n->magnitude == 0) return 0;
  int removed = 0;
  while (lastDigit(n->magnitude) == 0) {
    u64 rem;
    n->magnitude = divideBySmall(n->magnitude, 10, &rem);
    n->exponent++;
    removed++;
  }
  // Callers pass an exponent of at most 127, so this only puts back zeros just removed and cannot
  // overflow. 1000 with exponent 126 becomes 1 with 129, then 100 with 127, and the return value
  // is 3 - 2 = 1.
  while (n->exponent > QVDecMaxExponent) {
    n->magnitude *= 10;
    n->exponent--;
    removed--;
  }
  return removed;
}

// An exact product or quotient whose exponent lies outside the range may
// still be representable: trailing zeros raise a too-small exponent, spare
// room in the magnitude lowers a too-large one.
void fitExponent(u128* magnitude, int* exponent) {
  // Each step trades one power of ten for a digit: magnitude 5 with exponent 129 becomes 500 with
  // 127. If room or zeros run out first, the exponent stays outside the range and rangeCode
  // reports it.
  while (*exponent > QVDecMaxExponent && *magnitude <= kTables.maxOverPow10[1]) {
    *magnitude *= 10;
    (*exponent)--;
  }
  while (*exponent < QVDecMinExponent && *magnitude != 0 && lastDigit(*magnitude) == 0) {
    u64 rem;
    *magnitude = divideBySmall(*magnitude, 10, &rem);
    (*exponent)++;
  }
}

// Callers use the result as a condition, so QVDecExact has to be 0.
int rangeCode(int exponent) {
  if (exponent > QVDecMaxExponent) return QVDecOverflow;
  if (exponent < QVDecMinExponent) return QVDecUnderflow;
  return QVDecExact;
}

// Brings both to one exponent: the one with the larger exponent is scaled up
// as far as 128 bits allow, the other loses its low digits for the rest
// (code 1 then).
QV_INLINE int align(Num* a, Num* b) {
  if (a->exponent == b->exponent) return QVDecExact;
  Num* x = a->exponent > b->exponent ? a : b;
  Num* y = x == a ? b : a;
  int n = x->exponent - y->exponent;
  // To align 1 with exponent 40 and 1 with exponent 0, n is 40 but only 38 powers fit. The first
  // becomes 10^38 with exponent 2, and the second loses two digits, becomes 0 and the result is
  // inexact.
  int i = maxScaleUp(x->magnitude, n);
  if (i == n) {
    // maxScaleUp returns n unchanged for a zero magnitude, where n may lie beyond the power table,
    // so the lookup must be skipped.
    if (x->magnitude) x->magnitude *= pow10(n);
    x->exponent = y->exponent;
    return QVDecExact;
  }
  x->magnitude *= pow10(i);
  x->exponent -= i;
  y->magnitude = scaleDown(y->magnitude, n - i);
  y->exponent = x->exponent;
  return QVDecInexact;
}

// x and y are copies that align may change. Since the operands are already unpacked, the result
// may be the same object as either of them.
QV_INLINE int addNumbers(QVDecimal* result, Num x, Num y) {
  int code = align(&x, &y);
  Num sum{0, x.exponent, x.negative};
  int reduction = QVDecExact;
  if (x.negative != y.negative) {
    if (x.magnitude == y.magnitude) {
      put(result, 0, 0, false, false);
      return QVDecExact;
    }
    bool xLarger = x.magnitude > y.magnitude;
    // The smaller magnitude is taken from the larger because the difference is unsigned; the sign
    // then follows the larger operand.
    sum.magnitude = xLarger ? x.magnitude - y.magnitude : y.magnitude - x.magnitude;
    sum.negative = xLarger ? x.negative : y.negative;
  } else {
    sum.magnitude = x.magnitude + y.magnitude;
    // An unsigned sum below one of its operands has wrapped, so the true sum is 2^128 more. That
    // carry goes into limb 2 of the wide value before the division by ten. The quotient is far
    // below 2^128, so the later increment cannot wrap.
    if (sum.magnitude < x.magnitude) {  // a ninth word: cut one digit, round away from zero
      Wide wide{{static_cast<u64>(sum.magnitude), static_cast<u64>(sum.magnitude >> 64), 1, 0}};
      u64 digit = divideWideBySmall(&wide, 10);
      sum.magnitude = wide.low128();
      sum.exponent++;
      if (digit != 0) {
        reduction = QVDecInexact;
        sum.magnitude++;
      }
      if (sum.exponent > QVDecMaxExponent) return markInvalid(result, QVDecOverflow);
    }
  }
  normalize(&sum);
  put(result, sum, true);
  return reduction != QVDecExact ? reduction : code;
}

inline int compareMagnitudes(u128 a, u128 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The decimal digits of v (none for 0) into digits (40 bytes); returns how many.
int writeDigits(u128 v, char* digits) {
  char reversed[40];
  int count = 0;
  while ((v >> 64) != 0) {  // nineteen digits at a time while above 64 bits
    u64 chunk;
    v = divideBySmall(v, static_cast<u64>(pow10(19)), &chunk);
    // A chunk is always written as nineteen digits, zeros included, because higher digits follow
    // it. Leading zeros are dropped only in the last part, which is never zero after this loop.
    for (int i = 0; i < 19; i++, chunk /= 10) reversed[count++] = static_cast<char>('0' + chunk % 10);
  }
  for (auto low = static_cast<u64>(v); low != 0; low /= 10) reversed[count++] = static_cast<char>('0' + low % 10);
  for (int i = 0; i < count; i++) digits[i] = reversed[count - 1 - i];
  return count;
}

// Formats into buffer (kTextBufferSize bytes); returns the length.
size_t format(const QVDecimal* value, char* buffer) {
  if (invalid(value)) {
    // Four bytes, so the terminator is copied too.
    memcpy(buffer, "NaN", 4);
    return 3;
  }
  u128 magnitude = magnitudeOf(value);
  int exponent = exponentOf(value);
  char digits[40];
  int count = writeDigits(magnitude, digits);
  char* p = buffer;
  // A zero with a negative exponent takes the other branch and shows its decimals: exponent -2
  // gives "0.00".
  if (count == 0 && exponent >= 0) {
    *p++ = '0';
  } else {
    if (signOf(value) && count != 0) *p++ = '-';
    if (exponent >= 0) {
      memcpy(p, digits, static_cast<size_t>(count));
      p += count;
      memset(p, '0', static_cast<size_t>(exponent));
      p += exponent;
    } else {
      int decimals = -exponent;
      // 12345 with exponent -2 has 5 digits against 2 decimals and reads "123.45". 5 with exponent
      // -3 has too few, so two zeros are filled in: "0.005".
      if (count > decimals) {
        memcpy(p, digits, static_cast<size_t>(count - decimals));
        p += count - decimals;
        *p++ = '.';
        memcpy(p, digits + count - decimals, static_cast<size_t>(decimals));
        p += decimals;
      } else {
        *p++ = '0';
        *p++ = '.';
        memset(p, '0', static_cast<size_t>(decimals - count));
        p += decimals - count;
        memcpy(p, digits, static_cast<size_t>(count));
        p += count;
      }
    }
  }
  *p = 0;
  return static_cast<size_t>(p - buffer);
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an optional sign, digits, an optional point with digits and an optional exponent, and the
// text must end there. Faults are collected in flags and judged once at the end, so value is
// written in one place and is invalid after a fault. digitCount may be null.
QVDecimal parse(QVDecimal* value, const char* p, const char* end, int* digitCount) {
  Num n{0, 0, false};
  // An empty text and a lone minus sign are invalid; a lone plus sign or
  // point reads as zero.
  bool bad = p == end || (end - p == 1 && *p == '-');
  bool tooManyDigits = false;
  int integerDigits = 0;
  auto take = [&](char c) {
    unsigned digit = static_cast<unsigned>(c - '0');
    // Checks before multiplying whether magnitude * 10 + digit still fits 128 bits. A digit that
    // does not fit makes the whole text invalid, even if it is a trailing zero.
    if (n.magnitude > kTables.maxOverPow10[1] ||
        (n.magnitude == kTables.maxOverPow10[1] && digit > static_cast<unsigned>(kMaxMagnitude % 10))) {
      tooManyDigits = true;
    } else {
      n.magnitude = n.magnitude * 10 + digit;
    }
  };
  if (p < end && (*p == '-' || *p == '+')) n.negative = *p++ == '-';
  for (; p < end && isDigit(*p); p++) {
    take(*p);
    integerDigits++;
  }
  if (p < end && *p == '.') {
    for (p++; p < end && isDigit(*p); p++) {
      take(*p);
      // Each decimal lowers the exponent by one. A decimal past the smallest exponent makes the
      // text invalid, and the next line then holds the exponent at that limit.
      if (n.exponent-- == QVDecMinExponent) bad = true;
      if (bad) n.exponent = QVDecMinExponent;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    bool negativeExponent = false;
    if (p < end && (*p == '-' || *p == '+')) negativeExponent = *p++ == '-';
    if (p == end || !isDigit(*p)) bad = true;
    int number = 0;
    for (; p < end && isDigit(*p); p++) {
      number = number * 10 + (*p - '0');
      // Holding the number at 255 keeps a long run of exponent digits from overflowing the int;
      // the text is already invalid by then.
      if (number > 254) {
        bad = true;
        number = 255;
      }
    }
    // The decimals already counted are combined with the written exponent: "1.25e3" has magnitude
    // 125 and exponent -2 + 3 = 1, which is 1250.
    n.exponent += negativeExponent ? -number : number;
    if (n.exponent > QVDecMaxExponent || n.exponent < QVDecMinExponent) bad = true;
  }
  if (p != end || tooManyDigits) bad = true;
  value->flags = 0;
  int removed = 0;
  if (bad) {
    markInvalid(value, QVDecOverflow);
  } else if (n.magnitude == 0) {
    // A zero keeps its exponent, so "0.00" is written back with both decimals. A minus sign before
    // it is dropped.
    put(value, 0, n.exponent, false, false);
  } else {
    removed = normalize(&n);
    put(value, n, true);
  }
  // The zeros that normalize removed are taken off the digits before the point: "1200" gives 4 - 2
  // = 2. An invalid text or a zero has none removed.
  if (digitCount) *digitCount = integerDigits - removed;
  return *value;
}

// The integer part of a copy.
int integerPart(const QVDecimal* value, u128* magnitude, bool* negative) {
  // qvdecTruncate works in place, so a copy protects the caller's value. The sign comes from the
  // original, because truncation drops it when the integer part is 0.
  QVDecimal copy = *value;
  *negative = signOf(value);
  if (qvdecTruncate(&copy) != QVDecExact) return QVDecOverflow;
  *magnitude = magnitudeOf(&copy);
  return QVDecExact;
}

// Range check of a signed conversion; limit is the type's largest value.
int toSigned(u128 magnitude, bool negative, u64 limit, int64_t* out) {
  // The limit applies to the magnitude for both signs, so a type's lowest value is refused as
  // well: -128 has magnitude 128, above the 127 of int8_t.
  if (magnitude > limit) {
    *out = 0;
    return QVDecOverflow;
  }
  int64_t v = static_cast<int64_t>(magnitude);
  *out = negative ? -v : v;
  return QVDecExact;
}

// Leaves the source value unchanged and sets *out to 0 on failure.
template <typename T>
int convertSigned(const QVDecimal* value, T* out, u64 limit) {
  u128 magnitude = 0;
  bool negative = false;
  int64_t v = 0;
  int code = integerPart(value, &magnitude, &negative);
  if (code == QVDecExact) code = toSigned(magnitude, negative, limit, &v);
  *out = static_cast<T>(v);
  return code;
}

// floor((value + displacement) / 86400) * 86400 into start.
int localDayStart(const QVDecimal* value, QVDecimal* start) {
  if (invalid(value)) return QVDecOverflow;
  // The displacement is kept in the low flag bits as a number of seconds with its own sign bit.
  int64_t seconds = value->flags & QVDecDisplacementMask;
  QVDecimal displacement;
  fromInt64(&displacement, (value->flags & QVDecDisplacementSignBit) ? -seconds : seconds);
  QVDecimal local, quotient;
  int code = qvdecAdd(&local, value, &displacement);
  int divided = qvdecDivide(&quotient, &local, &QVDecSecondsPerDay);
  // The quotient only loses digits far below its integer part, so it never
  // changes the day; only a failure matters.
  if (divided > QVDecInexact) return divided;
  if (qvdecTruncate(&quotient) != QVDecExact) return QVDecOverflow;
  // qvdecMultiply preserves the low bits of its destination, so they are cleared before start is
  // first written.
  start->flags = 0;
  int multiplied = qvdecMultiply(start, &quotient, &QVDecSecondsPerDay);
  // Truncation moves negative values up, so a day is taken off unless the value is exactly a day
  // start. For -1 the quotient cuts to 0 and start is 0, which differs, so the quotient becomes -1
  // and start -86400. For -86400 start already matches and stays.
  if (signOf(&local) && qvdecCompare(&local, start) != 0) {
    QVDecimal one = QVDecOne;
    qvdecSubtract(&quotient, &quotient, &one);
    multiplied = qvdecMultiply(start, &quotient, &QVDecSecondsPerDay);
  }
  return std::max(code, multiplied);
}

}  // namespace

// Words are stored least significant first: 86400 is 1 * 65536 + 20864.
const QVDecimal QVDecSecondsPerDay = {QVDecNormalizedBit | (2u << QVDecCountShift), {86400 & 0xFFFF, 1, 0, 0, 0, 0, 0, 0}};
const QVDecimal QVDecOne = {QVDecNormalizedBit | (1u << QVDecCountShift), {1, 0, 0, 0, 0, 0, 0, 0}};

// The image takes 20 bytes: the flags, then the words from least to most significant, each number
// big-endian whatever the host's byte order.
void qvdecToBytes(const QVDecimal* value, void* image) {
  auto* bytes = static_cast<unsigned char*>(image);
  store_be32(bytes, value->flags);
  for (int i = 0; i < 8; i++) store_be16(bytes + 4 + 2 * i, value->words[i]);
}

void qvdecFromBytes(QVDecimal* value, const void* image) {
  auto* bytes = static_cast<const unsigned char*>(image);
  value->flags = load_be32(bytes);
  for (int i = 0; i < 8; i++) value->words[i] = load_be16(bytes + 4 + 2 * i);
  // Eight words are all there is room for, and an exponent below the minimum is refused, so the
  // rest of the code need not handle either.
  if (wordCount(value) > 8 || exponentOf(value) < QVDecMinExponent) {
    markInvalid(value, QVDecOverflow);
    return;
  }
  for (unsigned i = wordCount(value); i < 8; i++) value->words[i] = 0;
  // Every operation trusts the count to be minimal (a zero has none); an
  // image from elsewhere may not keep to that.
  unsigned count = wordCount(value);
  while (count > 0 && value->words[count - 1] == 0) count--;
  // An image that is already invalid has count 0 and skips this block, so it stays invalid. If the
  // count drops to 0 here, the sign has to go too, or a zero would turn into an invalid value.
  if (count != wordCount(value)) {
    value->flags = (value->flags & ~(0xFu << QVDecCountShift)) | (count << QVDecCountShift);
    if (count == 0) value->flags &= ~QVDecSignBit;
  }
}

QVDecimal qvdecConvertFromString(QVDecimal* value, const char* text, int* digitCount) {
  if (!text) text = "";
  return parse(value, text, text + strlen(text), digitCount);
}

QVDecimal qvdecConvertFromStringWithLength(QVDecimal* value, const char* text, size_t length) {
  // A zero byte inside the given length is refused, as are texts above the length limit. The flags
  // are cleared first because markInvalid would keep old zone bits.
  if (!text || length > kMaxStringLength || memchr(text, 0, length)) {
    value->flags = 0;
    markInvalid(value, QVDecOverflow);
    return *value;
  }
  return parse(value, text, text + length, nullptr);
}

// The text is built on the stack first so that the allocation has exactly the needed size. The
// returned block belongs to the caller.
char* qvdecConvertToString(const QVDecimal* value) {
  char buffer[kTextBufferSize];
  size_t length = format(value, buffer);
  auto* text = static_cast<char*>(QVCommonMalloc(length + 1, "QVChar*14"));
  memcpy(text, buffer, length + 1);
  return text;
}

int qvdecIsInvalid(const QVDecimal* value) { return invalid(value); }
int qvdecIsZero(const QVDecimal* value) { return zero(value); }
// Also true for an invalid value, since that carries the sign bit.
int qvdecIsNegative(const QVDecimal* value) { return signOf(value); }

// Unlike markInvalid, this keeps the exponent and the normalized mark.
void qvdecSetInvalid(QVDecimal* value) {
  value->flags = (value->flags & ~(0xFu << QVDecCountShift)) | QVDecSignBit;
  memset(value->words, 0, sizeof value->words);
}

void qvdecSetZero(QVDecimal* value) {
  value->flags &= QVDecZoneBits | QVDecNormalizedBit;
  memset(value->words, 0, sizeof value->words);
}

void qvdecSetNegative(QVDecimal* value, int flag) {
  // Changing the sign bit at count 0 would turn a zero into an invalid value or the reverse.
  if (wordCount(value) == 0) return;
  // Only the lowest bit of flag counts, so 2 clears the sign.
  if (flag & 1) {
    value->flags |= QVDecSignBit;
  } else {
    value->flags &= ~QVDecSignBit;
  }
}

int qvdecAdd(QVDecimal* result, const QVDecimal* a, const QVDecimal* b) {
  if (invalid(a) || invalid(b)) return markInvalid(result, QVDecOverflow);
  // With a zero operand the other one is copied whole, zone bits included, whereas addNumbers
  // keeps the zone bits of the destination.
  if (zero(a)) {
    *result = *b;
    return QVDecExact;
  }
  if (zero(b)) {
    *result = *a;
    return QVDecExact;
  }
  return addNumbers(result, unpack(a), unpack(b));
}

int qvdecSubtract(QVDecimal* result, const QVDecimal* a, const QVDecimal* b) {
  if (invalid(a) || invalid(b)) return markInvalid(result, QVDecOverflow);
  if (zero(b)) {
    *result = *a;
    return QVDecExact;
  }
  // This test must come after the one for b: flipping the sign of a zero b would make it invalid.
  if (zero(a)) {
    QVDecimal negated = *b;
    negated.flags ^= QVDecSignBit;
    *result = negated;
    return QVDecExact;
  }
  Num y = unpack(b);
  y.negative = !y.negative;
  return addNumbers(result, unpack(a), y);
}

int qvdecMultiply(QVDecimal* result, const QVDecimal* a, const QVDecimal* b) {
  if (invalid(a) || invalid(b)) return markInvalid(result, QVDecOverflow);
  if (zero(a) || zero(b)) {
    put(result, 0, 0, false, false);
    return QVDecExact;
  }
  Num x = unpack(a), y = unpack(b);
  int exponent = x.exponent + y.exponent;
  int code = QVDecExact;
  u128 magnitude;
  // Multiplying by a magnitude of 1 is exact and needs no wide product.
  if (x.magnitude == 1) {
    magnitude = y.magnitude;
  } else if (y.magnitude == 1) {
    magnitude = x.magnitude;
  } else {
    Reduced product = reduceToMagnitude(multiplyWide(x.magnitude, y.magnitude));
    magnitude = product.magnitude;
    exponent += product.dropped;
    if (product.lostNonZero) {
      code = QVDecInexact;
      // Lost digits round the product away from zero, but adding one to the largest magnitude
      // would wrap to 0. A tenth of it with the exponent one higher is stored instead.
      if (magnitude == kMaxMagnitude) {  // the rounding carries into a ninth word
        magnitude = kMaxMagnitude / 10;
        exponent++;
      } else {
        magnitude++;
      }
    }
  }
  fitExponent(&magnitude, &exponent);
  if (int range = rangeCode(exponent)) return markInvalid(result, range);
  // Trailing zeros are not stripped, so the mark stays off: 4 * 25 is stored as 100 with exponent
  // 0.
  put(result, magnitude, exponent, x.negative != y.negative, false);
  return code;
}

int qvdecDivide(QVDecimal* result, const QVDecimal* a, const QVDecimal* b) {
  if (invalid(a) || invalid(b)) return markInvalid(result, QVDecOverflow);
  if (zero(b)) return markInvalid(result, QVDecDivideByZero);
  if (zero(a)) {
    put(result, 0, 0, false, false);
    return QVDecExact;
  }
  Num x = unpack(a), y = unpack(b);
  int scale = kDivisionDigits;
  // Scaling the dividend by 10^38 makes the integer division yield the decimals. For 1 / 8 the
  // quotient is 125 * 10^35; with the exponent lowered by 38 and the zeros stripped that is 125
  // with exponent -3, or 0.125.
  Wide quotient = divideWide(multiplyWide(x.magnitude, pow10(scale)), y.magnitude);
  if (quotient.isZero()) {
    // Only a dividend of at most 3 over a 39-digit divisor: one more digit
    // keeps a quotient that is not zero from coming out as zero.
    scale++;
    // 10^39 is not in the table, so the extra factor of ten goes to the dividend, which is small
    // enough here to take it.
    quotient = divideWide(multiplyWide(x.magnitude * 10, pow10(scale - 1)), y.magnitude);
  }
  Reduced cut = reduceToMagnitude(quotient);
  Num q{cut.magnitude, cut.dropped + x.exponent - y.exponent - scale, x.negative != y.negative};
  fitExponent(&q.magnitude, &q.exponent);
  // Must come before normalize, which expects an exponent of at most 127.
  if (int range = rangeCode(q.exponent)) return markInvalid(result, range);
  normalize(&q);
  put(result, q, true);
  // Only digits cut to fit 128 bits count as a loss. The remainder of the division is not
  // reported, so 1 / 3 gives thirty-eight threes and QVDecExact.
  return cut.lostNonZero ? QVDecInexact : QVDecExact;
}

int qvdecCompare(const QVDecimal* a, const QVDecimal* b) {
  // An invalid operand compares as equal to anything, so callers that care must test for it first.
  if (invalid(a) || invalid(b)) return 0;
  bool aZero = zero(a), bZero = zero(b);
  if (aZero || bZero) {
    if (aZero && bZero) return 0;
    if (aZero) return signOf(b) ? 1 : -1;
    return signOf(a) ? -1 : 1;
  }
  if (signOf(a) != signOf(b)) return signOf(a) ? -1 : 1;
  Num x = unpack(a), y = unpack(b);
  // The code can be ignored. Digits are cut only if the number with the larger exponent would
  // outgrow 128 bits at the other's exponent; it is then the larger in any case, and stays so
  // after the cut.
  align(&x, &y);
  int order = compareMagnitudes(x.magnitude, y.magnitude);
  return x.negative ? -order : order;
}

int qvdecCompareInt(const QVDecimal* a, int32_t n) {
  QVDecimal other;
  qvdecFromInt(&other, n);
  return qvdecCompare(a, &other);
}

// exponent is the target, so -2 keeps two decimals. A target above 0 or below the minimum returns
// QVDecOverflow and leaves the value as it was.
int qvdecRoundToScale(QVDecimal* value, int exponent, int round) {
  if (invalid(value)) return QVDecOverflow;
  if (exponent > 0 || exponent < QVDecMinExponent) return QVDecOverflow;
  Num n = unpack(value);
  if (n.exponent == exponent || n.magnitude == 0) return QVDecExact;
  int code = QVDecExact;
  if (exponent < n.exponent) {
    if (!scaleUp(&n.magnitude, n.exponent - exponent)) return markInvalid(value, QVDecOverflow);
  } else {
    int steps = exponent - n.exponent;
    // Only the highest digit cut decides the rounding, and halves go away from zero because the
    // sign is kept apart. 12.345 to exponent -2 cuts the 5 from 12345, leaves 1234 and becomes
    // 1235, or 12.35.
    unsigned last = lastDigit(scaleDown(n.magnitude, steps - 1));
    n.magnitude = scaleDown(n.magnitude, steps);
    if (round && last >= 5) {
      n.magnitude++;
      code = QVDecInexact;
    }
  }
  n.exponent = exponent;
  put(value, n, normalizedMark(value));
  return code;
}

// Excess digits are cut without rounding: 12345 limited to 3 digits becomes 123 with the exponent
// raised by 2, which is 12300.
int qvdecLimitPrecision(QVDecimal* value, int digits) {
  if (invalid(value) || digits < 1) return QVDecOverflow;
  Num n = unpack(value);
  int extra = decimalDigits(n.magnitude) - digits;
  if (extra <= 0) return QVDecExact;
  if (n.exponent + extra > QVDecMaxExponent) return markInvalid(value, QVDecOverflow);
  n.magnitude = scaleDown(n.magnitude, extra);
  n.exponent += extra;
  put(value, n, normalizedMark(value));
  return QVDecInexact;
}

int qvdecLimitToMaxPrecision(QVDecimal* value) { return qvdecLimitPrecision(value, QVDecMaxPrecision); }

// Counts the digits of the stored magnitude only; the exponent plays no part, so a magnitude of 1
// with exponent 20 has one digit.
int qvdecCheckPrecision(const QVDecimal* value, int digits) {
  if (invalid(value) || decimalDigits(magnitudeOf(value)) > digits) return QVDecOverflow;
  return QVDecExact;
}

// Cuts toward zero and brings the exponent to 0, so that the magnitude alone is the integer; the
// integer conversions depend on this. -0.5 becomes a plain zero. An integer too large for 128 bits
// makes the value invalid.
int qvdecTruncate(QVDecimal* value) {
  if (invalid(value)) return QVDecOverflow;
  Num n = unpack(value);
  if (n.exponent < 0) {
    n.magnitude = scaleDown(n.magnitude, -n.exponent);
  } else if (n.exponent > 0 && !scaleUp(&n.magnitude, n.exponent)) {
    return markInvalid(value, QVDecOverflow);
  }
  n.exponent = 0;
  put(value, n, normalizedMark(value));
  return QVDecExact;
}

int qvdecUnchanged(QVDecimal*) { return QVDecExact; }

int qvdecToUnsigned(QVDecimal* value, uint32_t* out) {
  // The sign is read before truncation can drop it, so -0.5 is reported as QVDecUnderflow rather
  // than converted to 0.
  bool negative = signOf(value) && !invalid(value);
  *out = 0;
  if (qvdecTruncate(value) != QVDecExact) return QVDecOverflow;
  if (negative) return QVDecUnderflow;
  u128 magnitude = magnitudeOf(value);
  if (magnitude > UINT32_MAX) return QVDecOverflow;
  *out = static_cast<uint32_t>(magnitude);
  return QVDecExact;
}

// Truncates the caller's value in place, unlike the wider signed conversions, which work on a
// copy.
int qvdecToByte(QVDecimal* value, int8_t* out) {
  int64_t v = 0;
  int code = qvdecTruncate(value);
  if (code == QVDecExact) code = toSigned(magnitudeOf(value), signOf(value), INT8_MAX, &v);
  *out = static_cast<int8_t>(v);
  return code;
}

int qvdecToShort(const QVDecimal* value, int16_t* out) { return convertSigned(value, out, INT16_MAX); }
int qvdecToInt(const QVDecimal* value, int32_t* out) { return convertSigned(value, out, INT32_MAX); }
int qvdecToLongLong(const QVDecimal* value, int64_t* out) { return convertSigned(value, out, INT64_MAX); }

int qvdecToInt64(const QVDecimal* value, int64_t* out) {
  u128 magnitude = 0;
  bool negative = false;
  *out = 0;
  const int code = integerPart(value, &magnitude, &negative);
  if (code != QVDecExact) return code;
  // The magnitude 2^63 is above the limit toSigned accepts, so the lowest value is handled first.
  if (negative && magnitude == u128{1} << 63) {
    *out = INT64_MIN;
    return QVDecExact;
  }
  return toSigned(magnitude, negative, INT64_MAX, out);
}

int qvdecToDouble(const QVDecimal* value, double* out) {
  // The code is the same as for a proper value; a caller that must tell them apart has to test for
  // invalid.
  if (invalid(value)) {
    *out = -0.0;
    return QVDecExact;
  }
  Num n = unpack(value);
  static constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  double d;
  if (n.magnitude == 0) {
    d = 0;
  } else if (n.magnitude < (u128{1} << 53) && n.exponent >= -22 && n.exponent <= 22) {
    // Both factors are exact, so one operation gives the nearest double.
    d = static_cast<double>(n.magnitude);
    d = n.exponent >= 0 ? d * kExactPowers[n.exponent] : d / kExactPowers[-n.exponent];
  } else {
    // Outside the exact range the text "digits, e, exponent" is filled in from the end of the
    // buffer and strtod does the rounding. It needs at most 39 digits, the e, a minus, three
    // exponent digits and the terminator, 45 bytes in all.
    char text[64];
    char* p = text + sizeof text;
    *--p = 0;
    int e = n.exponent;
    bool negativeExponent = e < 0;
    if (negativeExponent) e = -e;
    do {
      *--p = static_cast<char>('0' + e % 10);
      e /= 10;
    } while (e);
    if (negativeExponent) *--p = '-';
    *--p = 'e';
    char digits[40];
    int count = writeDigits(n.magnitude, digits);
    p -= count;
    memcpy(p, digits, static_cast<size_t>(count));
    d = strtod(p, nullptr);
  }
  *out = n.negative ? -d : d;
  return QVDecExact;
}

void qvdecFromUnsigned(QVDecimal* value, uint32_t n) { putFresh(value, n, 0, false); }

void qvdecFromInt(QVDecimal* value, int32_t n) { fromInt64(value, n); }

void qvdecFromLongLong(QVDecimal* value, int32_t high, uint32_t low) {
  // The halves are joined as unsigned bits and then read as a signed number: high -1 with low
  // 4294967295 gives -1.
  fromInt64(value, static_cast<int64_t>((static_cast<u64>(static_cast<uint32_t>(high)) << 32) | low));
}

void qvdecFromDate(QVDecimal* value, int year, int month, int day) {
  int64_t days = qvcdsConvertYearToDays(year);
  // Months past December add nothing more, so a month of 2^31 - 1 takes no
  // longer than December.
  for (int m = 1; m < std::min(month, 13); m++) days += qvcdsDaysInMonth(m);
  // The month table is for common years, so the leap day is added once February has passed.
  // 2000-03-01 is -366 + 31 + 28 + 1 = day -306.
  if (month > 2 && qvcdsIsLeapYear(year)) days++;
  days += int64_t{day} - 1;
  fromInt64(value, days * 86400);
}

int qvdecFromDayTime(QVDecimal* value, int32_t days, int32_t hours, int32_t minutes, const char* seconds) {
  // Widening days first makes the whole sum 64-bit. One day, 2 hours and 3 minutes give (26 * 60 +
  // 3) * 60 = 93780.
  fromInt64(value, ((int64_t{days} * 24 + hours) * 60 + minutes) * 60);
  if (!seconds) return QVDecExact;
  QVDecimal parsed;
  qvdecConvertFromString(&parsed, seconds, nullptr);
  int code = qvdecAdd(value, value, &parsed);
  // An unreadable seconds text parses as invalid and fails in the addition. An inexact sum is
  // refused as well, so a value left here is exact.
  if (code != QVDecExact) markInvalid(value, code);
  return code;
}

int qvdecFromTime(QVDecimal* value, int32_t hours, int32_t minutes, const char* seconds) {
  return qvdecFromDayTime(value, 0, hours, minutes, seconds);
}

int qvdecTruncateToDayInZone(const QVDecimal* value, QVDecimal* out) {
  // Saved before the result is written, because out may be the same object as value.
  uint32_t zone = value->flags & QVDecZoneBits;
  QVDecimal start;
  int code = localDayStart(value, &start);
  if (code > QVDecInexact) markInvalid(&start, code);
  *out = start;
  out->flags = (out->flags & ~QVDecZoneBits) | zone;
  return code;
}

int qvdecTimeOfDayInZone(const QVDecimal* value, QVDecimal* out) {
  QVDecimal copy = *value;
  QVDecimal start;
  int code = localDayStart(&copy, &start);
  // Subtracts only if the day start is usable, and keeps the more severe of the two codes.
  if (code <= QVDecInexact) code = std::max(code, qvdecSubtract(&start, &copy, &start));
  if (code > QVDecInexact) markInvalid(&start, code);
  *out = start;
  out->flags = (out->flags & ~QVDecZoneBits) | (copy.flags & QVDecZoneBits);
  return code;
}
