#!/usr/bin/env python3
"""detmath_tables.py - writes detmath_tables.h, the constants and tables of
detmath.cpp, from 80-digit decimal arithmetic (Python's standard library only).

Contents
  the logarithm's table of 1/c and log c, its Taylor coefficients, ln 2 split
  the exponential's ln 2 / 128 split and Taylor coefficients
  the exponential's table of 2^(j/128) as rounded values and relative tails
  the table of log(k!) for small k and the Stirling series constants

Usage: python3 detmath_tables.py > detmath_tables.h
Every double is printed as a hexadecimal literal, so the header holds the
exact bits this script chose.
"""

import math
import struct
import sys
from decimal import Decimal, getcontext

getcontext().prec = 80
D = Decimal

LN2 = D(2).ln()
EXP_BITS = 7  # the exponential's table has 2^EXP_BITS entries
EXP_N = 1 << EXP_BITS
FACT_TABLE = 256  # log(k!) is tabulated for k < FACT_TABLE


def to_double(d):
    """The double nearest to the Decimal d (float(str) rounds correctly)."""
    return float(d)


def exact(x):
    """The exact value of the double x as a Decimal."""
    return D(x)


def hexd(x):
    return x.hex()


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def truncate(d, sig_bits):
    """d rounded to a double of at most sig_bits significant bits."""
    e = math.frexp(to_double(d))[1]  # d = m 2^e, 0.5 <= |m| < 1
    scale = D(2) ** (sig_bits - e)
    return to_double((d * scale).to_integral_value() / scale)


# --- logarithm -----------------------------------------------------------
# x = 2^k z with z in [LOG_OFF, 2 LOG_OFF); the 2^LOG_BITS subintervals are
# the runs of bit patterns LOG_OFF + i 2^(52 - LOG_BITS), so that 1.0 lies in
# the middle of one (LOG_OFF is half a step off the grid). Entry i holds
# invc ~ 1 / (its centre), with LOG_INV_BITS significant bits so that
# zh * invc is exact for z with its low LOG_INV_BITS bits cleared, and
# log(1 / invc) as hi + lo. The entry holding 1.0 has invc = 1.
# log(1 + r) - r ~ -r^2/2 + r^3/3 - ... - r^6/6 + r^7/7 (Taylor): the first
# term left out is below 2^-58.9 of r at |r| <= 2^-8, and the result is
# about r only in the entry of invc = 1, where |r| <= 2^-8.

LOG_BITS = 7
LOG_N = 1 << LOG_BITS
LOG_OFF = 0x3fe6100000000000
LOG_INV_BITS = 13
LOG_TAYLOR = [to_double(D((-1) ** (i + 1)) / i) for i in range(2, 8)]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


log_table = []
log_r_max = D(0)
log_r_max_one = D(0)
for i in range(LOG_N):
    a = exact(from_bits(LOG_OFF + (i << (52 - LOG_BITS))))
    b = exact(from_bits(LOG_OFF + ((i + 1) << (52 - LOG_BITS))))
    if a <= 1 < b:
        invc = 1.0
    else:
        invc = truncate(2 / (a + b), LOG_INV_BITS)
    r = max(abs(a * exact(invc) - 1), abs(b * exact(invc) - 1))
    logc = -exact(invc).ln()
    hi = to_double(logc)
    lo = to_double(logc - exact(hi))
    if invc == 1.0:
        log_r_max_one = r
    else:
        log_r_max = max(log_r_max, r)
        # with k = 0, hi + r is split exactly by a fast two-sum: |hi| >= |r|
        assert abs(exact(hi)) > r, i
    log_table.append((invc, hi, lo))
assert log_r_max < D("0.0043") and log_r_max_one <= D(2) ** -8

# k ln2 = k ln2_hi + k ln2_lo with k ln2_hi exact for |k| < 2^11
LOG_LN2_HI = truncate(LN2, 53 - 11)
LOG_LN2_LO = to_double(LN2 - exact(LOG_LN2_HI))

# --- exponential ---------------------------------------------------------
# x = k ln2/N + r, e^x = 2^(k/N) e^r; k up to 746 N / ln2 < 2^18, so
# k * ln2/N (hi) is exact with 35 significant bits in hi.
EXP_INV_LN2N = to_double(EXP_N / LN2)
EXP_LN2N_HI = truncate(LN2 / EXP_N, 53 - 18)
EXP_LN2N_LO = to_double(LN2 / EXP_N - exact(EXP_LN2N_HI))
# e^r - 1 ~ r + r^2/2 + ... + r^5/120 for |r| <= ln2/256 (plus the rounding
# of k): the first term left out, r^6/720, is below 2^-60.
EXP_TAYLOR = [to_double(D(1) / math.factorial(i)) for i in range(2, 6)]
exp_table = []
for j in range(EXP_N):
    t = (D(j) / EXP_N * LN2).exp()
    hi = to_double(t)
    tail = to_double((t - exact(hi)) / exact(hi))
    # the exponent field is added as (k << (52 - EXP_BITS)) in full, which
    # carries j << (52 - EXP_BITS) into the mantissa: take it off here
    exp_table.append((bits(hi) - (j << (52 - EXP_BITS)), tail))

# --- log factorial -------------------------------------------------------
fact = []
acc = D(0)
for k in range(FACT_TABLE):
    if k >= 2:
        acc += D(k).ln()
    fact.append(to_double(acc))
PI = D("3.14159265358979323846264338327950288419716939937510582097494459230781640628620899862803")
# lgamma(n) = (n - 1/2) (log n - 1) + (log(2 pi)/2 - 1/2) + 1/(12 n) - 1/(360 n^3)
#             + 1/(1260 n^5) - ...; from n = FACT_TABLE + 1 on the next term,
# 1/(1680 n^7), is below 2^-70 of the result.
STIRLING_C = to_double((2 * PI).ln() / 2 - D("0.5"))
STIRLING = [to_double(D(1) / 12), to_double(D(-1) / 360), to_double(D(1) / 1260)]

# --- output --------------------------------------------------------------
out = sys.stdout
w = out.write
w("// detmath_tables.h - constants and tables of detmath.cpp, written by\n")
w("// detmath_tables.py (run it again rather than edit this file).\n")
w("//\n")
w("// Contents: the logarithm's reduction, coefficients and table of 1/c and\n")
w("// log c; the exponential's reduction, coefficients and table of 2^(j/128);\n")
w("// log(k!) for k < %d and the Stirling series constants.\n" % FACT_TABLE)
w("#ifndef ORVANET_MODELS_DETMATH_TABLES_H\n#define ORVANET_MODELS_DETMATH_TABLES_H\n\n")
w("#include <cstdint>\n\nnamespace orvanet_models {\nnamespace detmath_tables {\n\n")
w("constexpr int kLogBits = %d;\n" % LOG_BITS)
w("constexpr std::uint64_t kLogOff = 0x%016xULL;  // %.17g\n" % (LOG_OFF, from_bits(LOG_OFF)))
w("constexpr int kLogInvBits = %d;\n" % LOG_INV_BITS)
for i, c in enumerate(LOG_TAYLOR):
    w("constexpr double kLogA%d = %s;  // %s1/%d\n" % (i + 2, hexd(c), "-" if i % 2 == 0 else "", i + 2))
w("constexpr double kLogLn2Hi = %s;  // ln 2, top 42 bits\n" % hexd(LOG_LN2_HI))
w("constexpr double kLogLn2Lo = %s;  // ln 2 - kLogLn2Hi\n" % hexd(LOG_LN2_LO))
w("// invc ~ 1 / (centre of subinterval i) to %d bits, and log(1 / invc) as\n// hi + lo;" % LOG_INV_BITS)
w(" |z invc - 1| <= %.6g (2^%.3f), <= 2^%.3f where invc = 1.\n"
  % (float(log_r_max), math.log2(float(log_r_max)), math.log2(float(log_r_max_one))))
w("struct LogEntry {\n  double invc, logc_hi, logc_lo;\n};\n")
w("constexpr LogEntry kLogTable[%d] = {\n" % LOG_N)
for invc, hi, lo in log_table:
    w("    {%s, %s, %s},\n" % (hexd(invc), hexd(hi), hexd(lo)))
w("};\n\n")
w("constexpr int kExpBits = %d;\n" % EXP_BITS)
w("constexpr double kExpInvLn2N = %s;  // %d / ln 2\n" % (hexd(EXP_INV_LN2N), EXP_N))
w("constexpr double kExpLn2NHi = %s;  // ln 2 / %d, top 35 bits\n" % (hexd(EXP_LN2N_HI), EXP_N))
w("constexpr double kExpLn2NLo = %s;  // ln 2 / %d - kExpLn2NHi\n" % (hexd(EXP_LN2N_LO), EXP_N))
for i, c in enumerate(EXP_TAYLOR):
    w("constexpr double kExpC%d = %s;  // 1/%d!\n" % (i + 2, hexd(c), i + 2))
w("// 2^(j/%d): the bits of the nearest double, less j << %d, and the\n" % (EXP_N, 52 - EXP_BITS))
w("// relative tail (exact - nearest) / nearest.\n")
w("struct ExpEntry {\n  std::uint64_t bits;\n  double tail;\n};\n")
w("constexpr ExpEntry kExpTable[%d] = {\n" % EXP_N)
for b, t in exp_table:
    w("    {0x%016xULL, %s},\n" % (b, hexd(t)))
w("};\n\n")
w("constexpr int kFactTable = %d;\n" % FACT_TABLE)
w("// log(k!), correctly rounded\n")
w("constexpr double kLogFactorial[%d] = {\n" % FACT_TABLE)
for i in range(0, FACT_TABLE, 3):
    w("    " + " ".join("%s," % hexd(v) for v in fact[i:i + 3]) + "\n")
w("};\n")
w("constexpr double kStirlingC = %s;  // log(2 pi) / 2 - 1/2\n" % hexd(STIRLING_C))
for i, c in enumerate(STIRLING):
    w("constexpr double kStirling%d = %s;  // %s\n" % (i + 1, hexd(c), ["1/12", "-1/360", "1/1260"][i]))
w("\n}  // namespace detmath_tables\n}  // namespace orvanet_models\n\n#endif  // ORVANET_MODELS_DETMATH_TABLES_H\n")
