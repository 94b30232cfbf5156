// detmath.cpp - the models library's logarithm, exponential and log
// factorial, from IEEE additions, multiplications and divisions in a fixed
// order, so that every machine gives the same bits.
//
// Contents: bit access, det_log, det_exp (and its cold path for |x| >= 512),
// det_log_factorial, det_log1p, det_lgamma, det_digamma, det_trigamma and
// the differences det_log_rising, det_digamma_difference,
// det_trigamma_difference.
//
// Each expression is written in the order it must be evaluated; the file
// must be compiled without contraction into fused multiply-add and without
// -ffast-math (the build's floating-point flags see to both). The constants
// and tables come from detmath_tables.py.
#include "detmath.h"

#include <cstring>
#include <limits>

#include "detmath_tables.h"

#ifdef __FAST_MATH__
#error "detmath.cpp relies on IEEE semantics: do not compile it with -ffast-math"
#endif

#if defined(__GNUC__)
#define COLD __attribute__((noinline, cold))
#else
#define COLD
#endif

namespace orvanet_models {

namespace {

using namespace detmath_tables;
using std::uint64_t;

inline uint64_t to_bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline double from_bits(uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

constexpr uint64_t kMantissa = 0x000fffffffffffffULL;
constexpr uint64_t kOneBits = 0x3ff0000000000000ULL;
constexpr uint64_t kInfBits = 0x7ff0000000000000ULL;
constexpr uint64_t kMinNormalBits = 0x0010000000000000ULL;
// 1.5 * 2^52: adding it rounds a double of magnitude below 2^51 to an
// integer, which then sits in the low bits of the sum.
constexpr double kShift = 0x1.8p52;

// One quiet NaN for every invalid argument, the same bits on every CPU
// (the NaN an operation makes is not: x86 sets the sign bit, Arm does not).
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// x = 2^k z with z in [kLogOff, 2 kLogOff), and z in subinterval i of the
// table, whose entry has invc ~ 1/z (13 bits) and log(1/invc) as hi + lo:
//   log(x) = k ln2 + log(1/invc) + log(1 + r),  r = z invc - 1.
// Without fused multiply-add, z invc - 1 is formed exactly as rh + rl: z =
// zh + zl with zh the top 40 bits of z, so that zh invc (40 + 13 bits) and
// zl invc (13 + 13) are exact, and zh invc - 1 is too (Sterbenz, as |r| <
// 2^-7.9). Their sum r is rounded with its error caught by a fast two-sum
// where |rh| >= |rl|; elsewhere both are below 2^-38 and multiples of
// 2^-66, so r is exact and the same two-sum gives 0. Then k ln2_hi +
// log(1/invc)_hi + r is summed with its rounding errors kept (two fast
// two-sums: each time the first term is 0 or the larger); those errors,
// the low parts and the polynomial are below an ulp of it, so the one
// rounding at the result's magnitude is the last addition. Near 1 the
// entry has invc = 1, r = z - 1 exactly, and the result is r plus the
// polynomial, with no cancellation.
double det_log(double x) {
  uint64_t ix = to_bits(x);
  int k = 0;
  if (ix - kMinNormalBits >= kInfBits - kMinNormalBits) {
    // not a positive normal number
    if ((ix << 1) == 0) return -kInf;
    if ((ix & ~(1ULL << 63)) > kInfBits) return x;  // NaN: passed on as it is
    if (ix >> 63) return kNaN;                      // x < 0, -inf
    if (ix == kInfBits) return x;
    // subnormal: scale into the normal range (exactly)
    ix = to_bits(x * 0x1p54);
    k = -54;
  }
  // Subtracting the bits of kLogOff moves z = kLogOff to the bottom of a
  // binade: the exponent field then holds k, the mantissa field z's offset
  // in bit patterns from kLogOff, whose top bits are the table index.
  const uint64_t t = ix + (kOneBits - kLogOff);
  k += static_cast<int>(t >> 52) - 1023;
  const LogEntry &e = kLogTable[(t >> (52 - kLogBits)) & ((1U << kLogBits) - 1)];
  const uint64_t iz = (t & kMantissa) + kLogOff;
  const double z = from_bits(iz);
  const double zh = from_bits(iz & ~((1ULL << kLogInvBits) - 1));
  const double zl = z - zh;
  const double rh = zh * e.invc - 1.0;
  const double rl = zl * e.invc;
  const double r = rh + rl;
  const double r_err = (rh - r) + rl;
  const double r2 = r * r;
  const double p =
      r2 * (kLogA2 + r * kLogA3) + r2 * r2 * (kLogA4 + r * kLogA5 + r2 * (kLogA6 + r * kLogA7));
  const double dk = static_cast<double>(k);
  const double w = dk * kLogLn2Hi + e.logc_hi;
  const double w_err = (dk * kLogLn2Hi - w) + e.logc_hi;
  const double hi = w + r;
  const double hi_err = (w - hi) + r;
  const double lo = w_err + hi_err + r_err + dk * kLogLn2Lo + e.logc_lo + p;
  return hi + lo;
}

namespace {

// x = k ln2/N + r with N = 2^kExpBits, |r| <= ln2/(2N) (and a little, from
// the rounding of x N/ln2); the hi part of k ln2/N is exact and x minus it
// too (Sterbenz), so r is within 2^-62 of its exact value. Writes e^r - 1
// plus the table tail into *tmp and returns the bits of 2^(k/N), whose
// exponent field has k/N added modulo 2^11 (callers in the range of
// extreme exponents shift it back).
inline uint64_t exp_reduce(double x, double *tmp) {
  const double z = kExpInvLn2N * x;
  double kd = z + kShift;
  const uint64_t ki = to_bits(kd);  // round(z) in the low bits
  kd -= kShift;
  const double r = x - kd * kExpLn2NHi - kd * kExpLn2NLo;
  const ExpEntry &e = kExpTable[ki & ((1U << kExpBits) - 1)];
  const double r2 = r * r;
  *tmp = e.tail + r + r2 * (kExpC2 + r * kExpC3) + r2 * r2 * (kExpC4 + r * kExpC5);
  return e.bits + (ki << (52 - kExpBits));
}

// |x| >= 512, infinities and NaNs. The result 2^(k/N) (1 + tmp) is formed
// at a scale where it is normal, then scaled back exactly, except for a
// subnormal result, which is rounded once on the grid it will end up on.
COLD double exp_large(double x) {
  const uint64_t ix = to_bits(x);
  // -inf gives 0; NaNs and +inf come back as they are
  if (ix >= 0xfff0000000000000ULL) return ix == 0xfff0000000000000ULL ? 0.0 : x;
  if (ix >= kInfBits && ix < (1ULL << 63)) return x;
  if (x > 710.0) return kInf;  // e^x > 2^1024
  if (x < -746.0) return 0.0;  // e^x < 2^-1076, below half the least subnormal
  double tmp;
  uint64_t sbits = exp_reduce(x, &tmp);
  if (x > 0.0) {
    // e^x up to 2^1024.1: form it 2^1009 smaller; the scaling back rounds
    // only where it overflows.
    sbits -= 1009ULL << 52;
    const double scale = from_bits(sbits);
    return 0x1p1009 * (scale + scale * tmp);
  }
  sbits += 1022ULL << 52;
  const double scale = from_bits(sbits);
  double y = scale + scale * tmp;  // e^x 2^1022
  if (y >= 1.0) return y * 0x1p-1022;
  // Subnormal: scaling y by 2^-1022 would round it a second time. The
  // doubles in [1, 2) are spaced as the subnormals are once scaled, so
  // 1 + y, formed from y and its rounding error and rounded once, holds
  // the result's bits.
  double lo = scale - y + scale * tmp;  // scale - y is exact (Sterbenz)
  const double one_y = 1.0 + y;
  lo = 1.0 - one_y + y + lo;  // 1 - one_y + y is the exact error of 1 + y
  y = (one_y + lo) - 1.0;
  return y * 0x1p-1022;
}

}  // namespace

// e^x = 2^(k/N) e^r = 2^(k/N) (1 + tail) (1 + p(r)) ~ 2^(k/N) (1 + tail +
// p(r)): 2^(k/N) comes from the table with its exponent field raised by the
// integer part of k/N, and the one rounding at the result's magnitude is
// the last addition.
double det_exp(double x) {
  const unsigned top = static_cast<unsigned>(to_bits(x) >> 52) & 0x7ffU;
  if (top >= 0x408U) return exp_large(x);  // |x| >= 512
  double tmp;
  const double scale = from_bits(exp_reduce(x, &tmp));
  return scale + scale * tmp;
}

// A table for k < kFactTable; above it, Stirling's series for lgamma(n),
// n = k + 1, with its leading terms as (n - 1/2)(log n - 1): n - 1/2 (for
// n < 2^52) and log n - 1 are exact, so the only roundings at the result's
// magnitude are those of log n, the product and the last sum.
double det_log_factorial(double k) {
  if (!(k >= 0.0)) return kNaN;  // negative, NaN
  if (k < kFactTable) {
    const int i = static_cast<int>(k);
    return i == k ? kLogFactorial[i] : kNaN;
  }
  if (k == kInf) return kInf;
  if (k < 0x1p52 && static_cast<double>(static_cast<std::int64_t>(k)) != k) return kNaN;
  const double n = k + 1.0;
  const double inv = 1.0 / n;
  const double inv2 = inv * inv;
  const double series = inv * (kStirling1 + inv2 * (kStirling2 + inv2 * kStirling3));
  return (n - 0.5) * (det_log(n) - 1.0) + (kStirlingC + series);
}

double det_log1p(double u) {
  if (!(u >= -1.0)) return kNaN;
  if (u == kInf) return kInf;
  const double w = 1.0 + u;
  if (w == 1.0) return u;
  // w - 1 is exact, and log(w) / (w - 1) varies slowly, so the quotient
  // u / (w - 1) corrects the rounding of 1 + u.
  return det_log(w) * (u / (w - 1.0));
}

namespace {

// Where the recurrence stops and the asymptotic series take over: their
// first omitted terms are below 1e-17 of the value from here on.
constexpr double kSeriesFrom = 12.0;
// Below this, x^2 is below 2^-60 and the series at 0 are exact to a double.
constexpr double kTiny = 0x1p-30;
// Euler's constant, pi^2 / 6 and log(2 pi) / 2, the doubles nearest.
constexpr double kEuler = 0.57721566490153286;
constexpr double kPi2Over6 = 1.6449340668482264;
constexpr double kHalfLog2Pi = 0.91893853320467274;

// The tails of the asymptotic series at z >= 12: of log Gamma(z) after
// (z - 1/2) log z - z + log(2 pi)/2, of psi(z) after log z - 1/(2z) (to be
// subtracted), of psi'(z) after 1/z + 1/(2z^2).
double lgamma_series(double z) {
  const double inv = 1.0 / z, inv2 = inv * inv;
  return inv * (1.0 / 12.0 -
                inv2 * (1.0 / 360.0 -
                        inv2 * (1.0 / 1260.0 -
                                inv2 * (1.0 / 1680.0 -
                                        inv2 * (1.0 / 1188.0 - inv2 * (691.0 / 360360.0 - inv2 * (1.0 / 156.0)))))));
}

double digamma_series(double z) {
  const double inv = 1.0 / z, inv2 = inv * inv;
  return inv2 * (1.0 / 12.0 -
                 inv2 * (1.0 / 120.0 -
                         inv2 * (1.0 / 252.0 -
                                 inv2 * (1.0 / 240.0 -
                                         inv2 * (1.0 / 132.0 - inv2 * (691.0 / 32760.0 - inv2 * (1.0 / 12.0)))))));
}

double trigamma_series(double z) {
  const double inv = 1.0 / z, inv2 = inv * inv;
  return inv2 * inv *
         (1.0 / 6.0 -
          inv2 * (1.0 / 30.0 -
                  inv2 * (1.0 / 42.0 -
                          inv2 * (1.0 / 30.0 - inv2 * (5.0 / 66.0 - inv2 * (691.0 / 2730.0 - inv2 * (7.0 / 6.0)))))));
}

}  // namespace

// log Gamma(x) = log Gamma(x + m) - log(x (x + 1) ... (x + m - 1)), with x
// + m >= 12, and Stirling's series there. Below 2^-30, -log x - gamma x.
double det_lgamma(double x) {
  if (!(x > 0.0)) return kNaN;
  if (x == kInf) return kInf;
  if (x < kTiny) return -det_log(x) - kEuler * x;
  double product = 1.0, z = x;
  while (z < kSeriesFrom) {
    product = product * z;
    z = z + 1.0;
  }
  const double stirling = ((z - 0.5) * det_log(z) - z) + (kHalfLog2Pi + lgamma_series(z));
  return product == 1.0 ? stirling : stirling - det_log(product);
}

// psi(x) = psi(x + m) - (1/x + 1/(x+1) + ... + 1/(x+m-1)), and the
// asymptotic series log z - 1/(2z) - sum of B_2k / (2k z^2k) at z = x + m.
// Below 2^-30, -1/x - gamma + (pi^2/6) x.
double det_digamma(double x) {
  if (!(x > 0.0)) return kNaN;
  if (x == kInf) return kInf;
  if (x < kTiny) return (-1.0 / x - kEuler) + kPi2Over6 * x;
  double shift = 0.0, z = x;
  while (z < kSeriesFrom) {
    shift = shift + 1.0 / z;
    z = z + 1.0;
  }
  return ((det_log(z) - 0.5 / z) - digamma_series(z)) - shift;
}

// psi'(x) = psi'(x + m) + (1/x^2 + ... + 1/(x+m-1)^2), and the asymptotic
// series 1/z + 1/(2z^2) + sum of B_2k / z^(2k+1) at z = x + m. Below
// 2^-30, 1/x^2 + pi^2/6.
double det_trigamma(double x) {
  if (!(x > 0.0)) return kNaN;
  if (x == kInf) return 0.0;
  if (x < kTiny) return 1.0 / (x * x) + kPi2Over6;
  double shift = 0.0, z = x;
  while (z < kSeriesFrom) {
    shift = shift + 1.0 / (z * z);
    z = z + 1.0;
  }
  const double inv = 1.0 / z;
  return (inv + (0.5 * (inv * inv) + trigamma_series(z))) + shift;
}

// Below 8, the product r (r + 1) ... (r + x - 1), whose log has no
// cancellation; from 12 on, the difference of the two Stirling series
// with its large terms regrouped: (r - 1/2) log(1 + x/r) + x log(x + r) -
// x, each of the size of the result; between, the difference of the two
// lgammas, which are then below 18.
double det_log_rising(double x, double r) {
  if (!(x >= 0.0) || !(r > 0.0)) return kNaN;
  if (x == 0.0) return 0.0;
  if (x < 8.0) {
    double product = r;
    for (double j = 1.0; j < x; j = j + 1.0) product = product * (r + j);
    return det_log(product);
  }
  if (r < kSeriesFrom || x == kInf || r == kInf) return det_lgamma(x + r) - det_lgamma(r);
  const double z = x + r;
  return (((r - 0.5) * det_log1p(x / r) + x * det_log(z)) - x) + (lgamma_series(z) - lgamma_series(r));
}

// Below 32, the sum of 1 / (r + j); from there with r >= 12, the
// asymptotic series of both regrouped: log(1 + x/r) + x / (2 r (x + r))
// less the difference of the series' tails; else the difference of the
// two digammas.
double det_digamma_difference(double x, double r) {
  if (!(x >= 0.0) || !(r > 0.0)) return kNaN;
  if (x < 32.0) {
    double s = 0.0;
    for (double j = 0.0; j < x; j = j + 1.0) s = s + 1.0 / (r + j);
    return s;
  }
  if (r < kSeriesFrom || x == kInf || r == kInf) return det_digamma(x + r) - det_digamma(r);
  const double z = x + r;
  return (det_log1p(x / r) + 0.5 * (x / (r * z))) - (digamma_series(z) - digamma_series(r));
}

// Below 32, minus the sum of 1 / (r + j)^2; from there with r >= 12, the
// series of both regrouped: -x / (r z) - x (2r + x) / (2 r^2 z^2) plus the
// difference of the tails, z = x + r; else the difference of the two
// trigammas.
double det_trigamma_difference(double x, double r) {
  if (!(x >= 0.0) || !(r > 0.0)) return kNaN;
  if (x < 32.0) {
    double s = 0.0;
    for (double j = 0.0; j < x; j = j + 1.0) {
      const double inv = 1.0 / (r + j);
      s = s - inv * inv;
    }
    return s;
  }
  if (r < kSeriesFrom || x == kInf || r == kInf) return det_trigamma(x + r) - det_trigamma(r);
  const double z = x + r;
  const double first = -(x / (r * z)), second = -(x * (2.0 * r + x)) / (2.0 * ((r * z) * (r * z)));
  return (first + second) + (trigamma_series(z) - trigamma_series(r));
}

}  // namespace orvanet_models
