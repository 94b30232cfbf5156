// random.cpp - the models library's seeded generator (xoshiro256** seeded
// by splitmix64) and the uniform, normal, Poisson, gamma and categorical draws.
//
// Contents: splitmix64, rng_seed, rng_next, rng_uniform, rng_normal,
// poisson_small (multiplication), log1p_via_log, log_poisson_pmf,
// poisson_ptrs (transformed rejection),
// rng_poisson, rng_gamma (Marsaglia and Tsang), rng_categorical.
//
// Each draw is a fixed sequence of integer operations, IEEE basic
// operations, sqrt, floor (both exact) and det_log / det_exp / det_log_factorial,
// so a seed gives the same values on every machine.
#include "random.h"

#include <cmath>
#include <limits>

#include "detmath.h"

namespace orvanet_models {

namespace {

using std::uint64_t;

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t splitmix64(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Below this rate the multiplication method (about rate + 1 uniforms a
// draw); from it on the transformed rejection, whose constants are fitted
// for rates of 10 and more.
constexpr double kPoissonSmall = 10.0;

// Counts uniforms until their running product falls to e^-rate or below:
// the number of factors before that is Poisson(rate).
double poisson_small(Rng &rng, double rate) {
  const double limit = det_exp(-rate);
  double k = 0.0;
  double prod = rng_uniform(rng);
  while (prod > limit) {
    k += 1.0;
    prod *= rng_uniform(rng);
  }
  return k;
}

// log(1 + y) for y > -1 from det_log (Kahan): 1 + y rounds, but log(u) /
// (u - 1) varies slowly enough that the rounding of u cancels, leaving a
// few ulp of error.
double log1p_via_log(double y) {
  const double u = 1.0 + y;
  if (u == 1.0) return y;
  return det_log(u) * (y / (u - 1.0));
}

// log of the Poisson probability of k, k log(rate) - rate - log(k!). From
// k = 256 on it is rearranged with Stirling's series for log(k!) (n = k + 1,
// d = n - rate) into
//   -(k + 1/2) log(1 + d/rate) + d - log(rate)/2 - log(2 pi)/2 - series(n),
// whose first two terms cancel to O(d^2/rate) with the error of d only:
// the plain form loses |k log(rate)| 2^-52, which is the whole probability
// from rates of about 1e15 on.
double log_poisson_pmf(double k, double rate, double log_rate) {
  if (k < 256.0) return k * log_rate - rate - det_log_factorial(k);
  constexpr double kHalfLog2Pi = 0.918938533204672741780329736406;
  constexpr double kS1 = 1.0 / 12.0, kS2 = -1.0 / 360.0, kS3 = 1.0 / 1260.0;
  const double n = k + 1.0;
  const double d = (k - rate) + 1.0;  // k - rate is exact where it matters (Sterbenz)
  const double inv = 1.0 / n;
  const double inv2 = inv * inv;
  const double series = inv * (kS1 + inv2 * (kS2 + inv2 * kS3));
  return -(k + 0.5) * log1p_via_log(d / rate) + d - 0.5 * log_rate - kHalfLog2Pi - series;
}

// Hoermann's PTRS (transformed rejection with squeeze, 1993): a hat built
// from a transformed uniform, a squeeze that accepts most draws at once,
// and otherwise the exact test against the Poisson probability
//   log(v * alpha / (a / us^2 + b)) <= log P(k).
// About 1.1 to 1.35 rounds (two uniforms each) a draw, at any rate.
double poisson_ptrs(Rng &rng, double rate) {
  const double sq = std::sqrt(rate);
  const double log_rate = det_log(rate);
  const double b = 0.931 + 2.53 * sq;
  const double a = -0.059 + 0.02483 * b;
  const double log_inv_alpha = det_log(1.1239 + 1.1328 / (b - 3.4));
  const double v_r = 0.9277 - 3.6224 / (b - 2.0);
  for (;;) {
    const double u = rng_uniform(rng) - 0.5;
    const double v = rng_uniform(rng);
    const double us = 0.5 - (u < 0.0 ? -u : u);
    const double k = std::floor((2.0 * a / us + b) * u + rate + 0.43);
    if (us >= 0.07 && v <= v_r) return k;
    if (k < 0.0 || (us < 0.013 && v > us)) continue;
    // v = 0 gives -inf on the left: accepted, as the inequality says
    if (det_log(v) + log_inv_alpha - det_log(a / (us * us) + b) <=
        log_poisson_pmf(k, rate, log_rate))
      return k;
  }
}

}  // namespace

void rng_seed(Rng &rng, uint64_t seed) {
  uint64_t state = seed;
  for (uint64_t &word : rng.s) word = splitmix64(state);
}

uint64_t rng_next(Rng &rng) {
  uint64_t *s = rng.s;
  const uint64_t result = rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

double rng_uniform(Rng &rng) { return static_cast<double>(rng_next(rng) >> 11) * 0x1p-53; }

// Marsaglia's polar method: (u, v) uniform in the unit disc, s = u^2 + v^2;
// u sqrt(-2 log(s) / s) is standard normal (as is v's, not used).
double rng_normal(Rng &rng) {
  for (;;) {
    const double u = 2.0 * rng_uniform(rng) - 1.0;
    const double v = 2.0 * rng_uniform(rng) - 1.0;
    const double s = u * u + v * v;
    if (s < 1.0 && s > 0.0) return u * std::sqrt(-2.0 * det_log(s) / s);
  }
}

// A negative or NaN rate gives NaN and an infinite one +inf; neither uses
// the generator. Rates of 10 and more take two uniforms a round, about 1.1
// rounds a draw, however large the rate.
double rng_poisson(Rng &rng, double rate) {
  if (!(rate >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
  if (rate == 0.0) return 0.0;
  if (rate == std::numeric_limits<double>::infinity()) return rate;
  return rate < kPoissonSmall ? poisson_small(rng, rate) : poisson_ptrs(rng, rate);
}

// Marsaglia and Tsang's method for shape >= 1: d = shape - 1/3, c =
// 1/sqrt(9d); z standard normal, v = (1 + c z)^3 > 0, accepted when log u <
// z^2/2 + d - d v + d log v (u uniform in (0, 1]), giving d v. Below 1 the
// draw is gamma(shape + 1) u^(1/shape). A draw that underflows to 0 is
// returned as the smallest normal double, so that it stays in the support.
double rng_gamma(Rng &rng, double shape) {
  if (!(shape > 0.0) || shape == std::numeric_limits<double>::infinity())
    return std::numeric_limits<double>::quiet_NaN();
  if (shape < 1.0) {
    const double g = rng_gamma(rng, shape + 1.0);
    const double u = 1.0 - rng_uniform(rng);
    const double x = g * det_exp(det_log(u) / shape);
    return x > 0.0 ? x : 0x1p-1022;
  }
  const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = rng_normal(rng);
    const double t = 1.0 + c * z;
    if (!(t > 0.0)) continue;
    const double v = (t * t) * t;
    const double u = 1.0 - rng_uniform(rng);
    if (det_log(u) < ((0.5 * (z * z) + d) - d * v) + d * det_log(v)) return d * v;
  }
}

// total = the running sum of p; u * total against the running sum again
// (the same additions in the same order, so the last partial sum is total
// itself, and u * total < total as u <= 1 - 2^-53). Entries may be zero:
// what is left falls to the last index with positive probability, 0 when
// there is none (or when total is NaN or infinite, where no comparison
// holds). Always one uniform; -1, without a draw, only when m < 1.
std::int32_t rng_categorical(Rng &rng, const double *p, std::int32_t m) {
  if (m < 1) return -1;
  double total = 0.0;
  std::int32_t last = 0;
  for (std::int32_t i = 0; i < m; ++i) {
    total += p[i];
    if (p[i] > 0.0) last = i;
  }
  const double target = rng_uniform(rng) * total;
  double run = 0.0;
  for (std::int32_t i = 0; i < last; ++i) {
    run += p[i];
    if (target < run) return i;
  }
  return last;
}

}  // namespace orvanet_models
