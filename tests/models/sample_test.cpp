// Sampling: a seed fixes the sample, another seed changes it; the states
// follow init and pi and the observations their state's distribution, in
// frequency (loosely: within 5 standard errors); impossible transitions,
// symbols and counts never appear; refused calls. That a fit recovers the
// model a sample was drawn from is checked with the fits (fit_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::cells;
using models_test::Model;
using models_test::random_model;
using models_test::same_bits;

struct Drawn {
  std::vector<double> x;
  std::vector<std::int32_t> states;
};

Drawn draw(Model &m, std::int32_t n, std::uint64_t seed) {
  Drawn d{std::vector<double>(cells(n, m.width())), std::vector<std::int32_t>(static_cast<std::size_t>(n))};
  const orvanet_model v = m.view();
  EXPECT_EQ(orvanet_sample(&v, n, seed, d.x.data(), d.states.data()), ORVANET_OK);
  return d;
}

TEST(Sample, SeedFixesTheSample) {
  const std::int32_t families[][2] = {{ORVANET_GAUSSIAN, 1}, {ORVANET_GAUSSIAN, 3}, {ORVANET_POISSON, 1},
                                      {ORVANET_CATEGORICAL, 6}};
  for (const auto &f : families) {
    Model m = random_model(f[0], 4, f[1], 2);
    const Drawn a = draw(m, 500, 42), b = draw(m, 500, 42), c = draw(m, 500, 43);
    EXPECT_TRUE(same_bits(a.x, b.x)) << f[0];
    EXPECT_EQ(a.states, b.states) << f[0];
    EXPECT_NE(a.x, c.x) << f[0];
    EXPECT_NE(a.states, c.states) << f[0];
    // A shorter sample is the start of a longer one.
    const Drawn head = draw(m, 100, 42);
    EXPECT_TRUE(same_bits(head.x, std::vector<double>(a.x.begin(), a.x.begin() + head.x.size()))) << f[0];
    for (std::int32_t s : a.states) EXPECT_TRUE(s >= 0 && s < 4);
  }
}

void expect_frequency(double count, double total, double p, const char *what) {
  const double se = std::sqrt(std::max(p * (1.0 - p), 1e-6) / total);
  EXPECT_LE(std::fabs(count / total - p), 5.0 * se) << what << ": " << count / total << " against " << p;
}

// Transitions counted over one long sample; the first state over many
// seeds; each state's observations against its distribution's mean (and
// variance, or symbol frequencies).
TEST(Sample, FrequenciesFollowTheModel) {
  const std::int32_t n = 200000, K = 3;
  const std::int32_t families[][2] = {{ORVANET_GAUSSIAN, 2}, {ORVANET_POISSON, 1}, {ORVANET_CATEGORICAL, 4}};
  for (const auto &f : families) {
    SCOPED_TRACE(f[0]);
    Model m = random_model(f[0], K, f[1], 5);
    const Drawn d = draw(m, n, 6);
    std::vector<double> from(K, 0.0), moves(cells(K, K), 0.0);
    for (std::int32_t t = 1; t < n; ++t) {
      from[d.states[t - 1]] += 1.0;
      moves[cells(d.states[t - 1], K) + d.states[t]] += 1.0;
    }
    for (std::int32_t i = 0; i < K; ++i)
      for (std::int32_t j = 0; j < K; ++j) expect_frequency(moves[cells(i, K) + j], from[i], m.pi[cells(i, K) + j], "pi");

    const std::int32_t seeds = 4000;
    std::vector<double> first(K, 0.0);
    for (std::int32_t s = 0; s < seeds; ++s) first[draw(m, 1, 1000 + s).states[0]] += 1.0;
    for (std::int32_t k = 0; k < K; ++k) expect_frequency(first[k], seeds, m.init[k], "init");

    const std::int32_t w = m.width();
    for (std::int32_t k = 0; k < K; ++k) {
      double count = 0.0;
      for (std::int32_t s : d.states) count += s == k;
      for (std::int32_t q = 0; q < w; ++q) {
        double sum = 0.0, sq = 0.0;
        std::vector<double> symbols(static_cast<std::size_t>(m.dim), 0.0);
        for (std::int32_t t = 0; t < n; ++t) {
          if (d.states[t] != k) continue;
          const double v = d.x[cells(t, w) + q];
          sum += v;
          sq += v * v;
          if (f[0] == ORVANET_CATEGORICAL) symbols[static_cast<std::size_t>(v)] += 1.0;
        }
        const double mean = sum / count, var = sq / count - mean * mean;
        if (f[0] == ORVANET_GAUSSIAN) {
          EXPECT_LE(std::fabs(mean - m.mean(k, q)), 5.0 * std::sqrt(m.var(k, q) / count)) << "mean";
          EXPECT_LE(std::fabs(var - m.var(k, q)), 5.0 * m.var(k, q) * std::sqrt(2.0 / count)) << "variance";
        } else if (f[0] == ORVANET_POISSON) {
          EXPECT_LE(std::fabs(mean - m.rate(k)), 5.0 * std::sqrt(m.rate(k) / count)) << "rate";
          EXPECT_LE(std::fabs(var - m.rate(k)), 5.0 * std::sqrt((m.rate(k) + 2 * m.rate(k) * m.rate(k)) / count))
              << "variance";
        } else {
          for (std::int32_t s = 0; s < m.dim; ++s) expect_frequency(symbols[s], count, m.prob(k, s), "symbol");
        }
      }
    }
  }
}

// Zero probabilities are never drawn: a left-to-right chain never moves
// back, a symbol of probability 0 never shows, a rate of 0 gives 0.
TEST(Sample, ZeroProbabilitiesNeverDrawn) {
  Model m(ORVANET_CATEGORICAL, 3, 3);
  m.init = {0.0, 1.0, 0.0};
  m.pi = {0.9, 0.1, 0.0, 0.0, 0.999, 0.001, 0.0, 0.0, 1.0};
  m.params = {1.0, 0.0, 0.0, 0.0, 0.5, 0.5, 0.5, 0.0, 0.5};
  const Drawn d = draw(m, 20000, 3);
  EXPECT_EQ(d.states[0], 1);
  for (std::int32_t t = 0; t < 20000; ++t) {
    const std::int32_t k = d.states[t];
    EXPECT_GT(m.prob(k, static_cast<std::int32_t>(d.x[t])), 0.0) << t;
    if (t > 0) EXPECT_LE(d.states[t - 1], k) << t;
  }
  Model p(ORVANET_POISSON, 2, 1);
  p.init = {0.5, 0.5};
  p.pi = {0.5, 0.5, 0.5, 0.5};
  p.params = {0.0, 3.0};
  const Drawn e = draw(p, 2000, 4);
  for (std::int32_t t = 0; t < 2000; ++t) {
    if (e.states[t] == 0) EXPECT_EQ(e.x[t], 0.0);
    EXPECT_TRUE(e.x[t] >= 0.0 && e.x[t] == std::floor(e.x[t]));
  }
}

TEST(Sample, Refused) {
  Model m = random_model(ORVANET_POISSON, 2, 1, 1);
  const orvanet_model v = m.view();
  std::vector<double> x(4);
  std::vector<std::int32_t> s(4);
  EXPECT_EQ(orvanet_sample(&v, 0, 1, x.data(), s.data()), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_sample(&v, 4, 1, nullptr, s.data()), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_sample(&v, 4, 1, x.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_sample(nullptr, 4, 1, x.data(), s.data()), ORVANET_ERR_ARGUMENT);
}

}  // namespace
