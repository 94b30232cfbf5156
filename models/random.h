// random.h - the models library's seeded generator and the draws built on it.
//
// Contents: Rng (xoshiro256** seeded through splitmix64), uniform, normal,
// poisson, gamma, categorical.
//
// Every draw uses integer arithmetic, IEEE basic operations, sqrt and floor
// (exact by IEEE) and the library's own det_log / det_exp, so a seed gives
// the same sequence of values on every machine.
#ifndef ORVANET_MODELS_RANDOM_H
#define ORVANET_MODELS_RANDOM_H

#include <cstdint>

namespace orvanet_models {

struct Rng {
  std::uint64_t s[4];
};

// Seeds the four words of state from splitmix64(seed), splitmix64 run on.
void rng_seed(Rng &rng, std::uint64_t seed);

// The next 64 random bits (xoshiro256**).
std::uint64_t rng_next(Rng &rng);

// A uniform double in [0, 1): the top 53 bits of rng_next times 2^-53.
double rng_uniform(Rng &rng);

// A standard normal deviate (Marsaglia's polar method; the second deviate
// of each pair is discarded, so the state alone determines the next draw).
double rng_normal(Rng &rng);

// A Poisson deviate with mean rate >= 0 (0 for rate 0), returned as a double
// holding an integer: the multiplication method below rate 10, Hoermann's
// transformed rejection (PTRS) from 10 on, whose acceptance test keeps its
// precision at any finite rate (beyond 2^53 the draw is rounded as the
// rate is). NaN for a negative or NaN rate,
// +inf for an infinite one; rate 0 and these take nothing from rng.
double rng_poisson(Rng &rng, double rate);

// A gamma deviate with the given shape > 0 and rate 1 (Marsaglia and
// Tsang; shapes below 1 through shape + 1 and a uniform power). NaN, taking
// nothing from rng, for a shape that is not finite and positive.
double rng_gamma(Rng &rng, double shape);

// An index 0..m-1 drawn with probabilities p[0..m-1] (which need not sum to
// exactly 1: the draw is u * total against the running total of p, and
// falls back to the last index with positive probability, 0 if none is).
// One uniform a draw; -1, taking nothing from rng, only when m < 1.
std::int32_t rng_categorical(Rng &rng, const double *p, std::int32_t m);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_RANDOM_H
