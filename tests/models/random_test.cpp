// random_test.cpp - the models library's generator and draws: the exact
// sequence against a reference and golden values, and the distributions of
// the uniform, normal, Poisson and categorical draws.
//
// Contents: a reference xoshiro256** (splitmix64 from the shared test
// support), the published outputs, the ends of the uniform, golden draws
// and reproducibility, moments and quantiles of the normal, moments and
// chi-square fits of the Poisson over its two methods and at large rates,
// its invalid rates, and the categorical frequencies and edge cases.
//
// The statistical bounds are five standard errors or more, on fixed seeds:
// each check either always passes or always fails for a given build.
#include "random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bits.h"

namespace {

using orvanet_models::Rng;
using orvanet_models::rng_categorical;
using orvanet_models::rng_next;
using orvanet_models::rng_normal;
using orvanet_models::rng_poisson;
using orvanet_models::rng_seed;
using orvanet_models::rng_uniform;
using orvanet_test::bits;
using std::uint64_t;

// xoshiro256** as its authors publish it, seeded by four splitmix64 outputs.
struct RefXoshiro {
  uint64_t s[4];
  explicit RefXoshiro(uint64_t seed) {
    orvanet_test::SplitMix64 sm{seed};
    for (uint64_t &w : s) w = sm.next();
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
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
};

bool same_state(const Rng &a, const Rng &b) { return std::memcmp(a.s, b.s, sizeof a.s) == 0; }

TEST(RngSequence, MatchesTheReference) {
  for (uint64_t seed : {0ULL, 1ULL, 42ULL, 0x8000000000000000ULL, ~0ULL}) {
    Rng rng;
    rng_seed(rng, seed);
    RefXoshiro ref(seed);
    for (int i = 0; i < 10000; ++i)
      ASSERT_EQ(rng_next(rng), ref.next()) << "seed " << seed << ", output " << i;
  }
}

TEST(RngSequence, PublishedValues) {
  // splitmix64 from 0 starts 0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4
  Rng rng;
  rng_seed(rng, 0);
  EXPECT_EQ(rng.s[0], 0xe220a8397b1dcdafULL);
  EXPECT_EQ(rng.s[1], 0x6e789e6aa1b965f4ULL);
  // xoshiro256** from the state {1, 2, 3, 4}
  Rng small{{1, 2, 3, 4}};
  const uint64_t expected[] = {11520ULL, 0ULL, 1509978240ULL, 1215971899390074240ULL};
  for (uint64_t e : expected) EXPECT_EQ(rng_next(small), e);
}

// 1 / a modulo 2^64 for an odd a (Newton: each step doubles the bits).
uint64_t inverse(uint64_t a) {
  uint64_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

// The output depends on s[1] alone: solve rotl(s1 * 5, 7) * 9 = out.
Rng state_giving(uint64_t out) {
  const uint64_t v = out * inverse(9);
  const uint64_t rotated = (v >> 7) | (v << 57);
  return Rng{{0, rotated * inverse(5), 0, 0}};
}

TEST(RngUniform, EndsOfTheRange) {
  Rng lo = state_giving(0);
  EXPECT_EQ(bits(rng_uniform(lo)), bits(0.0));
  Rng hi = state_giving(~0ULL);
  EXPECT_EQ(rng_uniform(hi), 1.0 - 0x1p-53);  // never 1
  Rng mid = state_giving(1ULL << 63);
  EXPECT_EQ(rng_uniform(mid), 0.5);
}

// The first draws from seed 2024, as every machine must give them.
TEST(RngGolden, FirstDrawsOfASeed) {
  Rng rng;
  rng_seed(rng, 2024);
  const uint64_t n0 = rng_next(rng);
  const uint64_t n1 = rng_next(rng);
  EXPECT_EQ(n0, 0x0e48715a13d7772eULL);
  EXPECT_EQ(n1, 0xc837f3ee8a7a1065ULL);
  for (double e : {0x1.272314b15ee5p-4, 0x1.47191d355f15p-3, 0x1.8c1be764c2cc1p-1})
    EXPECT_EQ(bits(rng_uniform(rng)), bits(e));
  for (double e : {-0x1.6c7a97ec784fp+0, -0x1.9fa2cb3b6a2d2p+0, -0x1.3ce9a49919e4fp-1})
    EXPECT_EQ(bits(rng_normal(rng)), bits(e));
  const struct {
    double rate, draws[3];
  } poisson[] = {
      {0.7, {0, 0, 2}},
      {3.0, {2, 2, 3}},
      {40.0, {57, 32, 47}},
      {300.0, {264, 323, 277}},
      {1e6, {999511, 1000756, 1001415}},
      {1e18, {9.9999999959913434e+17, 1.000000001208197e+18, 1.0000000003202371e+18}},
  };
  for (const auto &c : poisson)
    for (double e : c.draws) EXPECT_EQ(rng_poisson(rng, c.rate), e) << "rate " << c.rate;
  const double p[] = {0.2, 0.0, 0.5, 0.3};
  for (int e : {3, 0, 0, 0, 2, 3, 3, 2}) EXPECT_EQ(rng_categorical(rng, p, 4), e);
}

// Many draws of every kind, folded into one FNV-1a digest of their bits.
uint64_t digest_of_draws(uint64_t seed, int rounds) {
  Rng rng;
  rng_seed(rng, seed);
  const double p[] = {0.1, 0.0, 0.6, 0.3};
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&h](uint64_t b) {
    for (int byte = 0; byte < 8; ++byte, b >>= 8) h = (h ^ (b & 0xff)) * 0x100000001b3ULL;
  };
  for (int i = 0; i < rounds; ++i) {
    add(bits(rng_uniform(rng)));
    add(bits(rng_normal(rng)));
    for (double rate : {0.2, 3.5, 77.0, 300.0, 1e12}) add(bits(rng_poisson(rng, rate)));
    add(static_cast<uint64_t>(rng_categorical(rng, p, 4)));
  }
  return h;
}

TEST(RngGolden, DigestOfManyDraws) { EXPECT_EQ(digest_of_draws(99, 20000), 0xcc611dd8aa05a2d0ULL); }

TEST(RngGolden, SameSeedSameDraws) {
  Rng a, b;
  rng_seed(a, 7);
  rng_seed(b, 7);
  const double p[] = {1.0, 2.0, 3.0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(bits(rng_normal(a)), bits(rng_normal(b)));
    ASSERT_EQ(rng_poisson(a, 0.5 + i), rng_poisson(b, 0.5 + i));
    ASSERT_EQ(rng_categorical(a, p, 3), rng_categorical(b, p, 3));
  }
  // nothing is kept outside the state: a copy goes on as the original
  Rng c = a;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bits(rng_normal(a)), bits(rng_normal(c)));
  Rng d;
  rng_seed(d, 8);
  EXPECT_FALSE(same_state(a, d));
}

struct Moments {
  double mean = 0.0, var = 0.0;
};

template <class Draw>
Moments moments(int n, Draw draw, double centre) {
  long double s1 = 0.0L, s2 = 0.0L;
  for (int i = 0; i < n; ++i) {
    const long double d = draw() - centre;  // exact: centre is near every draw
    s1 += d;
    s2 += d * d;
  }
  const long double m = s1 / n;
  return {static_cast<double>(m) + centre, static_cast<double>(s2 / n - m * m)};
}

TEST(RngDistributions, Uniform) {
  Rng rng;
  rng_seed(rng, 11);
  const int n = 1000000;
  const Moments m = moments(
      n, [&] { return rng_uniform(rng); }, 0.0);
  EXPECT_NEAR(m.mean, 0.5, 5 * std::sqrt(1.0 / 12 / n));
  EXPECT_NEAR(m.var, 1.0 / 12, 5 * std::sqrt(1.0 / 180 / n));
}

TEST(RngDistributions, Normal) {
  Rng rng;
  rng_seed(rng, 12);
  const int n = 1000000;
  std::vector<double> z(n);
  for (double &x : z) x = rng_normal(rng);
  std::size_t i = 0;
  const Moments m = moments(
      n, [&] { return z[i++]; }, 0.0);
  EXPECT_NEAR(m.mean, 0.0, 5 * std::sqrt(1.0 / n));
  EXPECT_NEAR(m.var, 1.0, 5 * std::sqrt(2.0 / n));
  // the shape: the standard normal's distribution function at a few points
  const struct {
    double at, phi;
  } quantiles[] = {{-3.0, 0.00134990}, {-1.96, 0.0249979}, {-1.0, 0.158655}, {0.0, 0.5},
                   {0.5, 0.691462},    {1.0, 0.841345},    {2.5, 0.993790}};
  for (const auto &q : quantiles) {
    long below = 0;
    for (double x : z) below += x < q.at;
    EXPECT_NEAR(static_cast<double>(below) / n, q.phi,
                5 * std::sqrt(q.phi * (1 - q.phi) / n) + 1e-6)
        << "P(Z < " << q.at << ")";
  }
}

// log P(k) = k log(rate) - rate - log(k!), in long double
long double poisson_pmf(double rate, long k) {
  const long double l = rate;
  return std::exp(k * std::log(l) - l - std::lgamma(k + 1.0L));
}

TEST(RngDistributions, PoissonMoments) {
  // both methods, the switch at 10, and rates where the rejection's test
  // would lose all its precision in the plain form
  uint64_t seed = 500;
  for (double rate : {1e-6, 0.3, 2.5, 9.999, 10.0, 37.0, 2e3, 1e6, 1e9, 1e12, 1e15, 1e18}) {
    Rng rng;
    rng_seed(rng, ++seed);
    const int n = 200000;
    const Moments m = moments(
        n, [&] { return rng_poisson(rng, rate); }, rate);
    EXPECT_NEAR(m.mean, rate, 5 * std::sqrt(rate / n)) << "rate " << rate;
    EXPECT_NEAR(m.var, rate, 5 * std::sqrt((rate + 2 * rate * rate) / n)) << "rate " << rate;
  }
}

TEST(RngDistributions, PoissonFitsItsProbabilities) {
  // 250 puts much of the mass past k = 256, where the rejection test changes form
  uint64_t seed = 900;
  for (double rate : {0.5, 3.0, 9.999, 10.0, 25.0, 250.0, 1e4}) {
    Rng rng;
    rng_seed(rng, ++seed);
    const int n = 200000;
    std::vector<long> count;
    for (int i = 0; i < n; ++i) {
      const double k = rng_poisson(rng, rate);
      ASSERT_TRUE(k >= 0 && k == std::floor(k)) << k;
      if (k >= static_cast<double>(count.size())) count.resize(static_cast<std::size_t>(k) + 1);
      ++count[static_cast<std::size_t>(k)];
    }
    // bins of expected count >= 20, the tails pooled into their neighbours
    double chi2 = 0.0, expected = 0.0, observed = 0.0, tail_mass = 1.0;
    int bins = 0;
    for (long k = 0;; ++k) {
      const double p = static_cast<double>(poisson_pmf(rate, k));
      expected += n * p;
      observed += k < static_cast<long>(count.size())
                      ? static_cast<double>(count[static_cast<std::size_t>(k)])
                      : 0.0;
      tail_mass -= p;
      if (expected >= 20.0 && n * tail_mass >= 20.0) {
        chi2 += (observed - expected) * (observed - expected) / expected;
        ++bins;
        expected = observed = 0.0;
      } else if (n * tail_mass < 20.0) {
        long rest = 0;
        for (std::size_t j = static_cast<std::size_t>(k) + 1; j < count.size(); ++j)
          rest += count[j];
        expected += n * tail_mass;
        observed += static_cast<double>(rest);
        chi2 += (observed - expected) * (observed - expected) / expected;
        ++bins;
        break;
      }
    }
    const double df = bins - 1;
    EXPECT_LT(chi2, df + 6 * std::sqrt(2 * df)) << "rate " << rate << ", " << bins << " bins";
  }
}

TEST(RngPoisson, InvalidAndDegenerateRates) {
  const struct {
    double rate;
    bool nan;
    double expected;
  } cases[] = {
      {0.0, false, 0.0},      {-0.0, false, 0.0}, {-1.0, true, 0.0},
      {-INFINITY, true, 0.0}, {NAN, true, 0.0},   {INFINITY, false, INFINITY},
  };
  for (const auto &c : cases) {
    Rng rng, before;
    rng_seed(rng, 3);
    before = rng;
    const double k = rng_poisson(rng, c.rate);
    if (c.nan)
      EXPECT_TRUE(std::isnan(k)) << "rate " << c.rate;
    else
      EXPECT_EQ(k, c.expected) << "rate " << c.rate;
    EXPECT_TRUE(same_state(rng, before)) << "rate " << c.rate << " took from the generator";
  }
  // at 1e300 the spread (1e150) is far below the spacing of doubles (2e284)
  Rng rng;
  rng_seed(rng, 4);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rng_poisson(rng, 1e300), 1e300);
}

TEST(RngCategorical, Frequencies) {
  Rng rng;
  rng_seed(rng, 21);
  const double p[] = {2.0, 0.0, 5.0, 3.0, 0.0};  // not normalised, zeros inside and at the end
  const int n = 1000000;
  long count[5] = {};
  for (int i = 0; i < n; ++i) {
    const std::int32_t j = rng_categorical(rng, p, 5);
    ASSERT_TRUE(j >= 0 && j < 5);
    ++count[j];
  }
  EXPECT_EQ(count[1], 0);
  EXPECT_EQ(count[4], 0);
  for (int j : {0, 2, 3}) {
    const double q = p[j] / 10.0;
    EXPECT_NEAR(static_cast<double>(count[j]) / n, q, 5 * std::sqrt(q * (1 - q) / n))
        << "index " << j;
  }
}

TEST(RngCategorical, EdgeCases) {
  const double nan = NAN, inf = INFINITY;
  const struct {
    std::vector<double> p;
    std::int32_t expected;  // every draw
  } cases[] = {
      {{7.0}, 0},
      {{0.0, 0.0, 1e-300}, 2},
      {{0.0, 4.0, 0.0}, 1},
      {{0.0, 0.0}, 0},  // nothing positive: index 0, still a valid index
      {{0.5, nan}, 0},  // NaN total: no comparison holds, the last positive
      {{1.0, inf}, 1},  // infinite total: likewise
      {{1.0, 1e308, 1e308}, 2},
  };
  for (const auto &c : cases) {
    Rng rng;
    rng_seed(rng, 5);
    for (int i = 0; i < 100; ++i) {
      Rng before = rng;
      ASSERT_EQ(rng_categorical(rng, c.p.data(), static_cast<std::int32_t>(c.p.size())),
                c.expected);
      rng_next(before);  // one uniform a draw, whatever the weights
      ASSERT_TRUE(same_state(rng, before));
    }
  }
  Rng rng, before;
  rng_seed(rng, 6);
  before = rng;
  EXPECT_EQ(rng_categorical(rng, nullptr, 0), -1);
  EXPECT_TRUE(same_state(rng, before));
  // the largest uniform still lands on the last positive entry
  const double p[] = {1.0, 1.0, 0.0};
  Rng hi = state_giving(~0ULL);
  EXPECT_EQ(rng_categorical(hi, p, 3), 1);
  Rng lo = state_giving(0);
  EXPECT_EQ(rng_categorical(lo, p, 3), 0);
}

}  // namespace
