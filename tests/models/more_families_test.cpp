// more_families_test.cpp - the negative binomial, gamma and Bernoulli
// families: log-densities against their formulas in extended precision,
// the data and the models each refuses (with the position, through every
// function that reads data), the draws' moments, the starts, the M-step's
// edge cases and rule (the log-likelihood never decreases), and fits that
// recover the parameters of simulated data.
//
// Contents: the log-density table, the refusals (a table of bad values and
// one of malformed models), the sampling moments, the start, the M-step's
// edges, the fits.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::bits;
using models_test::cells;
using models_test::Model;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model of `family` with K states, the chain sticky, params as given.
Model make(std::int32_t family, std::int32_t K, std::int32_t dim, std::vector<double> params) {
  Model m(family, K, dim);
  for (std::int32_t k = 0; k < K; ++k) m.init[k] = 1.0 / K;
  for (std::int32_t i = 0; i < K; ++i)
    for (std::int32_t j = 0; j < K; ++j) m.pi[cells(i, K) + j] = K == 1 ? 1.0 : (i == j ? 0.95 : 0.05 / (K - 1));
  EXPECT_EQ(params.size(), m.params.size());
  m.params = params;
  return m;
}

// log P(x) of each family's state k in extended precision. The negative
// binomial's log(Gamma(x + r) / Gamma(r)) is the sum of log(r + j), j < x,
// and its other terms are taken through log1p, so that nothing large
// cancels (where long double is no wider than double, under valgrind, say).
long double negbin_logp(long double x, long double mu, long double r) {
  long double rising = 0.0L;
  for (long double j = 0.0L; j < x; j += 1.0L) rising += std::log(r + j);
  return rising - std::lgamma(x + 1.0L) - r * std::log1p(mu / r) - x * std::log1p(r / mu);
}
long double gamma_logp(long double x, long double a, long double b) {
  return a * std::log(b) - std::lgamma(a) + (a - 1.0L) * std::log(x) - b * x;
}

struct Density {
  const char *name;
  std::int32_t family, K, dim;
  std::vector<double> params, x;
};

// Each family over its support: small and large counts (the direct and
// the lgamma paths of the negative binomial, past 8), dispersions from
// 0.05 to 1e6; shapes below and above 1; marks with gaps.
const Density kDensities[] = {
    {"negbin", ORVANET_NEGBIN, 3, 1, {0.5, 7.0, 150.0, 0.05, 3.0, 1e6},
     {0, 1, 2, 7, 8, 9, 31, 32, 33, 150, 1000, 12345}},
    {"gamma", ORVANET_GAMMA, 3, 1, {0.3, 2.5, 400.0, 0.7, 1.0, 35.0},
     {1e-8, 0.01, 0.5, 1.0, 2.5, 11.0, 300.0, 1e4}},
    {"bernoulli", ORVANET_BERNOULLI, 2, 3, {0.1, 0.5, 0.99, 0.7, 0.02, 0.5},
     {0, 0, 0, 1, 1, 1, 0, 1, kNaN, kNaN, kNaN, kNaN, 1, kNaN, 0}},
};

long double formula(const Density &c, const double *xt, std::int32_t k) {
  const std::int32_t K = c.K;
  if (c.family == ORVANET_NEGBIN) return negbin_logp(xt[0], c.params[k], c.params[K + k]);
  if (c.family == ORVANET_GAMMA) return gamma_logp(xt[0], c.params[k], c.params[K + k]);
  long double s = 0.0L;
  for (std::int32_t q = 0; q < c.dim; ++q) {
    if (std::isnan(xt[q])) continue;
    const long double p = c.params[cells(k, c.dim) + q];
    s += xt[q] == 1.0 ? std::log(p) : std::log1p(-p);
  }
  return s;
}

// Within 1e-12 of the formula relative to max(1, |log p|): the special
// functions' bound times the few terms of each density.
TEST(MoreFamilies, LogDensitiesFollowTheFormulas) {
  for (const Density &c : kDensities) {
    Model m = make(c.family, c.K, c.dim, c.params);
    const orvanet_model v = m.view();
    const std::int32_t w = orvanet_obs_width(c.family, c.dim), n = static_cast<std::int32_t>(c.x.size()) / w;
    std::vector<double> logp(cells(n, c.K));
    ASSERT_EQ(orvanet_log_likelihoods(&v, n, c.x.data(), logp.data(), nullptr), ORVANET_OK) << c.name;
    for (std::int32_t t = 0; t < n; ++t)
      for (std::int32_t k = 0; k < c.K; ++k) {
        const long double want = formula(c, c.x.data() + cells(t, w), k);
        EXPECT_LE(std::fabs(logp[cells(t, c.K) + k] - want), 1e-12L * std::fmax(1.0L, std::fabs(want)))
            << c.name << " t=" << t << " k=" << k;
      }
  }
}

// A mean of 0 puts all the mass on 0; probabilities 0 and 1 give -inf to
// the impossible mark and 0 to the certain one (never a NaN).
TEST(MoreFamilies, DegenerateParameters) {
  Model nb = make(ORVANET_NEGBIN, 1, 1, {0.0, 2.0});
  const orvanet_model a = nb.view();
  std::vector<double> lp(2);
  const std::vector<double> counts = {0.0, 3.0};
  ASSERT_EQ(orvanet_log_likelihoods(&a, 2, counts.data(), lp.data(), nullptr), ORVANET_OK);
  EXPECT_EQ(bits(lp[0]), bits(0.0));
  EXPECT_EQ(lp[1], -kInf);
  Model be = make(ORVANET_BERNOULLI, 1, 2, {0.0, 1.0});
  const orvanet_model b = be.view();
  const std::vector<double> marks = {0, 1, 1, 0};
  ASSERT_EQ(orvanet_log_likelihoods(&b, 2, marks.data(), lp.data(), nullptr), ORVANET_OK);
  EXPECT_EQ(bits(lp[0]), bits(0.0));
  EXPECT_EQ(lp[1], -kInf);
}

struct BadValue {
  const char *name;
  std::int32_t family, dim;
  double value;
};

// Each bad value at position 3 of otherwise good data: refused with
// ORVANET_ERR_DATA and position 3 by the log-likelihoods, the E-step, the
// start and the fit.
TEST(MoreFamilies, OutOfSupportDataNamesItsPosition) {
  const BadValue cases[] = {
      {"negative count", ORVANET_NEGBIN, 1, -1.0},       {"fractional count", ORVANET_NEGBIN, 1, 2.5},
      {"infinite count", ORVANET_NEGBIN, 1, kInf},        {"zero duration", ORVANET_GAMMA, 1, 0.0},
      {"negative duration", ORVANET_GAMMA, 1, -0.5},      {"infinite duration", ORVANET_GAMMA, 1, kInf},
      {"mark 2", ORVANET_BERNOULLI, 2, 2.0},              {"mark 0.5", ORVANET_BERNOULLI, 2, 0.5},
      {"mark -1", ORVANET_BERNOULLI, 2, -1.0},            {"infinite mark", ORVANET_BERNOULLI, 2, kInf},
  };
  for (const BadValue &c : cases) {
    const std::vector<double> good = c.family == ORVANET_NEGBIN   ? std::vector<double>{3.0, 0.0}
                                     : c.family == ORVANET_GAMMA ? std::vector<double>{1.5, 0.25}
                                                                 : std::vector<double>{1.0, 0.0};
    Model m = c.family == ORVANET_BERNOULLI ? make(c.family, 2, 2, {0.3, 0.6, 0.5, 0.2})
                                            : make(c.family, 2, 1, {2.0, 5.0, 1.0, 3.0});
    const std::int32_t w = c.dim, n = 6;
    std::vector<double> x;
    for (std::int32_t t = 0; t < n; ++t)
      for (std::int32_t q = 0; q < w; ++q) x.push_back(good[static_cast<std::size_t>((t + q) % 2)]);
    x[cells(3, w) + static_cast<std::size_t>(w - 1)] = c.value;
    const orvanet_model v = m.view();
    std::vector<double> logp(cells(n, 2)), stats(static_cast<std::size_t>(orvanet_stats_size(c.family, 2, c.dim)));
    std::int64_t where = -1;
    EXPECT_EQ(orvanet_log_likelihoods(&v, n, x.data(), logp.data(), &where), ORVANET_ERR_DATA) << c.name;
    EXPECT_EQ(where, 3) << c.name;
    where = -1;
    EXPECT_EQ(orvanet_estep(&v, n, x.data(), stats.data(), &where), ORVANET_ERR_DATA) << c.name;
    EXPECT_EQ(where, 3) << c.name;
    Model start(c.family, 2, c.dim);
    orvanet_model s = start.view();
    where = -1;
    EXPECT_EQ(orvanet_init_model(&s, n, x.data(), 1, 0, &where), ORVANET_ERR_DATA) << c.name;
    EXPECT_EQ(where, 3) << c.name;
    orvanet_fit_options o = {1, 5, 1e-8, 1, -1.0, nullptr, nullptr, 1};
    where = -1;
    EXPECT_EQ(orvanet_fit(&s, 1, &n, x.data(), &o, nullptr, nullptr, nullptr, &where), ORVANET_ERR_DATA) << c.name;
    EXPECT_EQ(where, 3) << c.name;
  }
}

// Malformed parameters and shapes: refused with ORVANET_ERR_ARGUMENT by
// every function that takes a model (here the log-likelihoods and the
// sampler), and sizes of 0 for a dim the family refuses.
TEST(MoreFamilies, MalformedModelsAreRefused) {
  struct Bad {
    const char *name;
    std::int32_t family, dim;
    std::vector<double> params;
  };
  const Bad cases[] = {
      {"negative mean", ORVANET_NEGBIN, 1, {-1.0, 2.0}},     {"zero dispersion", ORVANET_NEGBIN, 1, {1.0, 0.0}},
      {"infinite dispersion", ORVANET_NEGBIN, 1, {1.0, kInf}}, {"NaN mean", ORVANET_NEGBIN, 1, {kNaN, 1.0}},
      {"zero shape", ORVANET_GAMMA, 1, {0.0, 1.0}},           {"negative rate", ORVANET_GAMMA, 1, {1.0, -1.0}},
      {"subnormal rate", ORVANET_GAMMA, 1, {1.0, 1e-310}},    {"probability 1.5", ORVANET_BERNOULLI, 2, {0.5, 1.5}},
      {"NaN probability", ORVANET_BERNOULLI, 2, {kNaN, 0.5}}, {"negative probability", ORVANET_BERNOULLI, 2, {-0.1, 0.5}},
  };
  for (const Bad &c : cases) {
    Model m = make(c.family, 1, c.dim, c.params);
    const orvanet_model v = m.view();
    std::vector<double> x(cells(2, c.dim), 1.0), logp(2);
    std::vector<std::int32_t> states(2);
    EXPECT_EQ(orvanet_log_likelihoods(&v, 2, x.data(), logp.data(), nullptr), ORVANET_ERR_ARGUMENT) << c.name;
    EXPECT_EQ(orvanet_sample(&v, 2, 1, x.data(), states.data()), ORVANET_ERR_ARGUMENT) << c.name;
  }
  EXPECT_EQ(orvanet_params_size(ORVANET_NEGBIN, 2, 2), 0);
  EXPECT_EQ(orvanet_params_size(ORVANET_GAMMA, 2, 3), 0);
  EXPECT_EQ(orvanet_params_size(ORVANET_BERNOULLI, 2, 0), 0);
  EXPECT_EQ(orvanet_params_size(ORVANET_BERNOULLI, 2, 7), 14);
  EXPECT_EQ(orvanet_obs_width(ORVANET_BERNOULLI, 7), 7);
  EXPECT_EQ(orvanet_stats_size(ORVANET_NEGBIN, 3, 1), 2 + 3 + 3 + 9 + 12);
  EXPECT_EQ(orvanet_stats_size(ORVANET_GAMMA, 3, 1), 2 + 3 + 3 + 9 + 9);
  EXPECT_EQ(orvanet_stats_size(ORVANET_BERNOULLI, 3, 4), 2 + 3 + 3 + 9 + 24);
}

// A mark never observed has no start: ORVANET_ERR_DIM_MISSING naming it.
TEST(MoreFamilies, AMarkNeverObservedHasNoStart) {
  const std::vector<double> gap = {1, kNaN, 0, kNaN, 1, kNaN};
  Model m(ORVANET_BERNOULLI, 2, 2);
  orvanet_model v = m.view();
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_init_model(&v, 3, gap.data(), 1, 0, &where), ORVANET_ERR_DIM_MISSING);
  EXPECT_EQ(where, 1);
  // One observed value of the mark is enough.
  const std::vector<double> seen = {1, kNaN, 0, 1, 1, kNaN};
  EXPECT_EQ(orvanet_init_model(&v, 3, seen.data(), 1, 0, nullptr), ORVANET_OK);
}

// The mean and variance of 200000 draws of one state, within 5 standard
// errors of the family's (the variance's standard error from the fourth
// central moment of the draws themselves); gamma draws are positive and
// counts integers; the same seed gives the same bits.
TEST(MoreFamilies, DrawsHaveTheFamiliesMoments) {
  struct Case {
    const char *name;
    std::int32_t family;
    std::vector<double> params;
    double mean, variance;
  };
  const Case cases[] = {
      {"negbin r=2.5", ORVANET_NEGBIN, {6.0, 2.5}, 6.0, 6.0 + 36.0 / 2.5},
      {"negbin r=40", ORVANET_NEGBIN, {30.0, 40.0}, 30.0, 30.0 + 900.0 / 40.0},
      {"gamma a=0.4", ORVANET_GAMMA, {0.4, 2.0}, 0.2, 0.1},
      {"gamma a=7", ORVANET_GAMMA, {7.0, 0.5}, 14.0, 28.0},
  };
  const std::int32_t n = 200000;
  for (const Case &c : cases) {
    Model m = make(c.family, 1, 1, c.params);
    const orvanet_model v = m.view();
    std::vector<double> x(n), again(n);
    std::vector<std::int32_t> states(n);
    ASSERT_EQ(orvanet_sample(&v, n, 99, x.data(), states.data()), ORVANET_OK);
    ASSERT_EQ(orvanet_sample(&v, n, 99, again.data(), states.data()), ORVANET_OK);
    EXPECT_TRUE(models_test::same_bits(x, again)) << c.name;
    long double s = 0.0L;
    for (const double value : x) {
      if (c.family == ORVANET_GAMMA) ASSERT_GT(value, 0.0) << c.name;
      if (c.family == ORVANET_NEGBIN) ASSERT_EQ(value, std::floor(value)) << c.name;
      s += value;
    }
    const long double mean = s / n;
    long double m2 = 0.0L, m4 = 0.0L;
    for (const double value : x) {
      const long double dx = value - mean;
      m2 += dx * dx;
      m4 += dx * dx * dx * dx;
    }
    m2 /= n;
    m4 /= n;
    EXPECT_NEAR(static_cast<double>(mean), c.mean, 5.0 * std::sqrt(c.variance / n)) << c.name;
    EXPECT_NEAR(static_cast<double>(m2), c.variance, 5.0 * std::sqrt(static_cast<double>(m4 - m2 * m2) / n))
        << c.name;
  }
  // Marks: each one's frequency within 5 standard errors of its probability.
  Model be = make(ORVANET_BERNOULLI, 1, 3, {0.05, 0.5, 0.9});
  const orvanet_model v = be.view();
  std::vector<double> x(cells(n, 3));
  std::vector<std::int32_t> states(n);
  ASSERT_EQ(orvanet_sample(&v, n, 5, x.data(), states.data()), ORVANET_OK);
  for (std::int32_t q = 0; q < 3; ++q) {
    double ones = 0.0;
    for (std::int32_t t = 0; t < n; ++t) {
      const double mark = x[cells(t, 3) + q];
      ASSERT_TRUE(mark == 0.0 || mark == 1.0);
      ones += mark;
    }
    const double p = be.params[q];
    EXPECT_NEAR(ones / n, p, 5.0 * std::sqrt(p * (1 - p) / n)) << "mark " << q;
  }
}

// The M-step's edges: counts all 0 or 1 show no overdispersion (the
// dispersion goes to its bound), all 0 keep the dispersion; equal gamma
// values send the shape to its bound at their value's mean; a state
// without weight keeps its parameters.
TEST(MoreFamilies, MstepEdges) {
  struct Case {
    const char *name;
    std::int32_t family;
    std::vector<double> x;
    double first, second;  // params[0] and params[K] after the M-step, K = 1
  };
  const Case cases[] = {
      {"counts 0 and 1", ORVANET_NEGBIN, {0, 1, 1, 0, 1}, 0.6, ORVANET_SHAPE_MAX},
      {"counts all 0", ORVANET_NEGBIN, {0, 0, 0}, 0.0, 2.0},
      {"equal durations", ORVANET_GAMMA, {4, 4, 4, 4}, ORVANET_SHAPE_MAX, ORVANET_SHAPE_MAX / 4},
  };
  for (const Case &c : cases) {
    Model m = make(c.family, 1, 1, {3.0, 2.0});
    const orvanet_model v = m.view();
    const std::int32_t n = static_cast<std::int32_t>(c.x.size());
    std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(c.family, 1, 1)));
    ASSERT_EQ(orvanet_estep(&v, n, c.x.data(), stats.data(), nullptr), ORVANET_OK) << c.name;
    Model out(c.family, 1, 1);
    orvanet_model o = out.view();
    ASSERT_EQ(orvanet_mstep(&v, stats.data(), nullptr, nullptr, &o), ORVANET_OK) << c.name;
    EXPECT_DOUBLE_EQ(out.params[0], c.first) << c.name;
    EXPECT_DOUBLE_EQ(out.params[1], c.second) << c.name;
  }
}

// Fits of 20000 positions simulated from two states: every iteration's
// log-likelihood at least the last one's (up to rounding, 1e-12 of it), and
// the parameters within 5 standard errors of the truth, each standard error
// that of the state's parameter from its share of the data (the
// dispersion's and the shape's from their Fisher information).
TEST(MoreFamilies, FitsRecoverTheParameters) {
  struct Case {
    const char *name;
    std::int32_t family, dim;
    std::vector<double> truth;
  };
  const Case cases[] = {
      {"negbin", ORVANET_NEGBIN, 1, {3.0, 20.0, 2.5, 8.0}},
      {"gamma", ORVANET_GAMMA, 1, {2.0, 9.0, 1.0, 0.5}},
      {"bernoulli", ORVANET_BERNOULLI, 3, {0.1, 0.8, 0.5, 0.7, 0.2, 0.5}},
  };
  const std::int32_t n = 20000, K = 2;
  for (const Case &c : cases) {
    Model truth = make(c.family, K, c.dim, c.truth);
    const orvanet_model tv = truth.view();
    const std::int32_t w = orvanet_obs_width(c.family, c.dim);
    std::vector<double> x(cells(n, w));
    std::vector<std::int32_t> states(n);
    ASSERT_EQ(orvanet_sample(&tv, n, 2026, x.data(), states.data()), ORVANET_OK);
    Model fit(c.family, K, c.dim);
    orvanet_model fv = fit.view();
    orvanet_fit_options o = {2, 1000, 1e-10, 3, -1.0, nullptr, nullptr, 1};
    std::vector<double> history(1001);
    std::int32_t n_history = 0, converged = 0;
    ASSERT_EQ(orvanet_fit(&fv, 1, &n, x.data(), &o, history.data(), &n_history, &converged, nullptr), ORVANET_OK)
        << c.name;
    EXPECT_EQ(converged, 1) << c.name;
    for (std::int32_t i = 1; i < n_history; ++i)
      EXPECT_GE(history[i], history[i - 1] - 1e-12 * std::fabs(history[i - 1])) << c.name << " iteration " << i;
    // The Bernoulli's states keep the fit's order: match them to the truth's
    // by their first mark.
    std::vector<std::int32_t> match = {0, 1};
    if (c.family == ORVANET_BERNOULLI &&
        std::fabs(fit.params[0] - c.truth[0]) > std::fabs(fit.params[c.dim] - c.truth[0]))
      match = {1, 0};
    for (std::int32_t k = 0; k < K; ++k) {
      double share = 0.0;
      for (const std::int32_t s : states) share += s == k ? 1.0 : 0.0;
      const std::int32_t j = match[k];
      if (c.family == ORVANET_BERNOULLI) {
        for (std::int32_t q = 0; q < c.dim; ++q) {
          const double p = c.truth[cells(k, c.dim) + q];
          EXPECT_NEAR(fit.params[cells(j, c.dim) + q], p, 5.0 * std::sqrt(p * (1 - p) / share))
              << c.name << " state " << k << " mark " << q;
        }
        continue;
      }
      const double first = c.truth[k], second = c.truth[K + k];
      double se_first, se_second;
      if (c.family == ORVANET_NEGBIN) {
        // mu: sqrt(var / n); r: the Fisher information of r at the truth,
        // E[psi'(r) - psi'(x + r)] - mu / (r (r + mu)), by a sum over x.
        const double mu = first, r = second;
        se_first = std::sqrt((mu + mu * mu / r) / share);
        long double info = 0.0L, p = std::pow(r / (r + mu), r);
        for (int xv = 0; xv < 2000; ++xv) {
          long double tail = 0.0L;
          for (int i = 0; i < xv; ++i) tail += 1.0L / ((r + i) * (r + i));
          info += p * tail;
          p *= (xv + r) / (xv + 1.0L) * (mu / (r + mu));
        }
        info -= mu / (r * (r + mu));
        se_second = std::sqrt(1.0 / (static_cast<double>(info) * share));
      } else {
        // The shape and rate's joint information n [[psi'(a), -1/b], [-1/b,
        // a/b^2]]: the inverse's diagonal.
        const double a = first, b = second;
        long double tri = 0.0L;
        for (int i = 0; i < 100000; ++i) tri += 1.0L / ((a + i) * (a + i));
        tri += 1.0L / (a + 100000);
        const double det = static_cast<double>(tri) * a / (b * b) - 1.0 / (b * b);
        se_first = std::sqrt(a / (b * b) / det / share);
        se_second = std::sqrt(static_cast<double>(tri) / det / share);
      }
      EXPECT_NEAR(fit.params[j], first, 5.0 * se_first) << c.name << " state " << k;
      EXPECT_NEAR(fit.params[K + j], second, 5.0 * se_second) << c.name << " state " << k;
    }
  }
}

}  // namespace
