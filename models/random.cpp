// random.cpp - placeholder generator, replaced by the library's own.
#include "random.h"

#include <cmath>

#include "detmath.h"

namespace orvanet_models {
namespace {
std::uint64_t splitmix(std::uint64_t &x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace
void rng_seed(Rng &rng, std::uint64_t seed) {
  for (auto &w : rng.s) w = splitmix(seed);
}
std::uint64_t rng_next(Rng &rng) {
  std::uint64_t *s = rng.s;
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}
double rng_uniform(Rng &rng) { return static_cast<double>(rng_next(rng) >> 11) * 0x1.0p-53; }
double rng_normal(Rng &rng) {
  for (;;) {
    const double u = 2.0 * rng_uniform(rng) - 1.0, v = 2.0 * rng_uniform(rng) - 1.0;
    const double s = u * u + v * v;
    if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * det_log(s) / s);
  }
}
double rng_poisson(Rng &rng, double rate) {
  if (!(rate > 0.0)) return 0.0;
  const double limit = det_exp(-rate);
  double k = 0.0, p = rng_uniform(rng);
  while (p > limit) {
    k += 1.0;
    p *= rng_uniform(rng);
  }
  return k;
}
std::int32_t rng_categorical(Rng &rng, const double *p, std::int32_t m) {
  double total = 0.0;
  for (std::int32_t i = 0; i < m; ++i) total = total + p[i];
  const double u = rng_uniform(rng) * total;
  double run = 0.0;
  std::int32_t last = 0;
  for (std::int32_t i = 0; i < m; ++i) {
    if (p[i] > 0.0) last = i;
    run = run + p[i];
    if (u < run) return i;
  }
  return last;
}
}  // namespace orvanet_models
