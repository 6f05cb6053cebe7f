#!/usr/bin/env python3
"""Writes DecimalCases.txt: add, subtract, multiply, divide, compare and
round-to-scale cases for QVDecimal, worked out on Python integers by the
rules of the 20-byte decimal (128-bit magnitude, exponent -127..127), and
each result checked against the decimal module's exact arithmetic.

Line format (fields separated by blanks):
  add|sub|mul|div A B RESULT CODE
  cmp A B ORDER
  round A EXPONENT ROUND RESULT CODE
Values are written "[-]MAGNITUDE" "E" "EXPONENT" exactly as held (the
magnitude with its trailing zeros, the exponent unchanged), or NaN.

Run it from anywhere: python3 make_decimal_cases.py > DecimalCases.txt
"""
import decimal
import random
import sys

MAX = 2**128 - 1
D = decimal.Decimal
CTX = decimal.Context(prec=1000, Emax=10**6, Emin=-10**6)
decimal.setcontext(CTX)


class V:
    __slots__ = ("neg", "mag", "exp")

    def __init__(self, neg, mag, exp):
        self.neg, self.mag, self.exp = neg and mag != 0, mag, exp

    def __str__(self):
        return ("-" if self.neg else "") + "%dE%d" % (self.mag, self.exp)

    def dec(self):
        return D((1 if self.neg else 0, tuple(int(c) for c in str(self.mag)), self.exp))

    def copy(self):
        return V(self.neg, self.mag, self.exp)


NAN = "NaN"


def words(mag):
    return (mag.bit_length() + 15) // 16


def normalize(v):
    if v.mag == 0:
        return v
    while v.mag % 10 == 0:
        v.mag //= 10
        v.exp += 1
    while v.exp > 127:
        v.mag *= 10
        v.exp -= 1
    return v


def align(x, y):
    if x.exp == y.exp:
        return 0
    hi, lo = (x, y) if x.exp > y.exp else (y, x)
    n = hi.exp - lo.exp
    i = 0
    while i < n and words(hi.mag * 10) <= 8:
        hi.mag *= 10
        i += 1
    if i == n:
        hi.exp = lo.exp
        return 0
    for _ in range(n - i):
        lo.mag //= 10
    hi.exp -= i
    lo.exp = hi.exp
    return 1


def reduce(mag, round_up):
    """Word-count reduction: by 10000 while above 9 words, by 10 while above 8."""
    dropped, lost = 0, False
    while words(mag) > 9:
        lost |= mag % 10000 != 0
        mag //= 10000
        dropped += 4
    while words(mag) > 8:
        lost |= mag % 10 != 0
        mag //= 10
        dropped += 1
    if lost and round_up:
        mag += 1
        if words(mag) > 8:
            mag //= 10
            dropped += 1
    return mag, dropped, lost


def fit_exponent(mag, exp):
    while exp > 127 and mag * 10 <= MAX:
        mag *= 10
        exp -= 1
    while exp < -127 and mag % 10 == 0:
        mag //= 10
        exp += 1
    return mag, exp


def add(a, b):
    if a.mag == 0:
        return b.copy(), 0
    if b.mag == 0:
        return a.copy(), 0
    x, y = a.copy(), b.copy()
    code = align(x, y)
    if x.neg != y.neg:
        if x.mag == y.mag:
            return V(False, 0, 0), 0
        big, small = (x, y) if x.mag > y.mag else (y, x)
        return normalize(V(big.neg, big.mag - small.mag, x.exp)), code
    mag, exp, red = x.mag + y.mag, x.exp, 0
    if words(mag) > 8:
        mag, dropped, lost = reduce(mag, True)
        exp += dropped
        red = 1 if lost else 0
        if exp >= 128:
            return NAN, 3
    return normalize(V(x.neg, mag, exp)), red or code


def sub(a, b):
    return add(a, V(not b.neg, b.mag, b.exp) if b.mag else b)


def mul(a, b):
    if a.mag == 0 or b.mag == 0:
        return V(False, 0, 0), 0
    exp, mag, code = a.exp + b.exp, a.mag * b.mag, 0
    if words(mag) > 8:
        mag, dropped, lost = reduce(mag, True)
        exp += dropped
        code = 1 if lost else 0
    mag, exp = fit_exponent(mag, exp)
    if exp > 127:
        return NAN, 3
    if exp < -127:
        return NAN, 2
    return V(a.neg != b.neg, mag, exp), code


def div(a, b):
    """Also returns the unit of the last kept digit, for the exactness check."""
    if b.mag == 0:
        return NAN, 4, None
    if a.mag == 0:
        return V(False, 0, 0), 0, None
    scale = 38
    q = a.mag * 10**scale // b.mag
    if q == 0:
        scale = 39
        q = a.mag * 10**scale // b.mag
    q, dropped, lost = reduce(q, False)
    exp = dropped + a.exp - b.exp - scale
    unit_exp = exp
    q, exp = fit_exponent(q, exp)
    if exp > 127:
        return NAN, 3, None
    if exp < -127:
        return NAN, 2, None
    return normalize(V(a.neg != b.neg, q, exp)), (1 if lost else 0), unit_exp


def cmp(a, b):
    if a.mag == 0 and b.mag == 0:
        return 0
    if a.mag == 0:
        return 1 if b.neg else -1
    if b.mag == 0:
        return -1 if a.neg else 1
    if a.neg != b.neg:
        return -1 if a.neg else 1
    x, y = a.copy(), b.copy()
    align(x, y)
    order = (x.mag > y.mag) - (x.mag < y.mag)
    return -order if x.neg else order


def round_to_scale(v, t, rnd):
    r = v.copy()
    if r.exp == t or r.mag == 0:
        return r, 0
    if t < r.exp:
        r.mag *= 10 ** (r.exp - t)
        r.exp = t
        if words(r.mag) > 8:
            return NAN, 3
        return r, 0
    last = 0
    for _ in range(t - r.exp):
        last = r.mag % 10
        r.mag //= 10
    r.exp = t
    code = 0
    if rnd and last >= 5:
        r.mag += 1
        code = 1
    return V(v.neg, r.mag, t), code


# ---- checks against exact arithmetic


def check_close(op, a, b, got, exact, code):
    if got == NAN:
        return
    value = got.dec()
    if code == 0:
        assert value == exact, (op, str(a), str(b), str(got), exact)
    elif exact != 0:
        assert abs((value - exact) / exact) < D("1e-36"), (op, str(a), str(b), str(got), exact)
    if op == "mul" and code == 1:
        assert abs(value) > abs(exact), (a, b, got)


def check_div(a, b, got, unit_exp):
    if got == NAN or a.mag == 0:
        return
    exact = a.dec() / b.dec()
    value = got.dec()
    unit = D((0, (1,), unit_exp))
    assert abs(value) <= abs(exact) < abs(value) + unit, (str(a), str(b), str(got))
    assert (value < 0) == (exact < 0)


def check_cmp(a, b, order):
    if abs(a.exp - b.exp) < 30:
        exact = a.dec().compare(b.dec())
        assert int(exact) == order, (str(a), str(b), order)


def check_round(v, t, rnd, got):
    if got == NAN:
        return
    mode = decimal.ROUND_HALF_UP if rnd else decimal.ROUND_DOWN
    expected = v.dec().quantize(D((0, (1,), t)), rounding=mode)
    assert got.dec() == expected and got.exp == t, (str(v), t, rnd, str(got), expected)


# ---- operands

rng = random.Random(20010101)


def magnitude(digits):
    if digits >= 39:
        return rng.randint(10**38, MAX)
    return rng.randint(10 ** (digits - 1), 10**digits - 1)


def operand(exp_low=-30, exp_high=10, digits=None):
    while True:
        d = digits or rng.choice([1, 2, 3, 5, 9, 12, 17, 18, 19, 19, 20, 25, 30, 36, 37, 38, 38, 39])
        v = normalize(V(rng.random() < 0.4, magnitude(d), rng.randint(exp_low, exp_high)))
        if -127 <= v.exp <= 127:
            return v


def pair():
    kind = rng.random()
    if kind < 0.55:
        return operand(), operand()
    if kind < 0.7:  # far apart or at the ends of the exponent range
        return operand(-127, 127), operand(-127, 127)
    if kind < 0.8:  # the same magnitude, maybe of opposite sign
        a = operand()
        return a, V(rng.random() < 0.5, a.mag, a.exp)
    if kind < 0.9:  # near the top of 128 bits: carries into a ninth word
        e = rng.randint(-10, 10)
        return (normalize(V(False, MAX - rng.randint(0, 10**30), e)),
                normalize(V(False, MAX - rng.randint(0, 10**30), e + rng.randint(-2, 2))))
    return operand(digits=19, exp_low=-9, exp_high=-2), operand(digits=19, exp_low=-9, exp_high=-2)


def main():
    out = []
    ops = [("add", add), ("sub", sub), ("mul", mul)]
    for name, fn in ops:
        for _ in range(600):
            a, b = pair()
            got, code = fn(a, b)
            exact = a.dec() * b.dec() if name == "mul" else (a.dec() + b.dec() if name == "add" else a.dec() - b.dec())
            check_close(name, a, b, got, exact, code)
            out.append("%s %s %s %s %d" % (name, a, b, got, code))
    for _ in range(600):
        a, b = pair()
        if b.mag == 0:
            continue
        got, code, unit_exp = div(a, b)
        check_div(a, b, got, unit_exp)
        out.append("div %s %s %s %d" % (a, b, got, code))
    for _ in range(400):
        a, b = pair()
        order = cmp(a, b)
        check_cmp(a, b, order)
        out.append("cmp %s %s %d" % (a, b, order))
    for _ in range(400):
        v = operand(-60, 20)
        if rng.random() < 0.8:  # mostly a few digits either side of the value's own scale
            t = min(0, max(-127, v.exp + rng.randint(-4, 12)))
        else:
            t = rng.choice([0, -1, -2, -19, -38, -127, rng.randint(-127, 0)])
        rnd = rng.randint(0, 1)
        got, code = round_to_scale(v, t, rnd)
        check_round(v, t, rnd, got)
        out.append("round %s %d %d %s %d" % (v, t, rnd, got, code))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
