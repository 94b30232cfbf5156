// models_test.h - what the tests of the models library share: bit
// comparisons, owned models, seeded random chains and data, a simulator of
// its own, and enumeration of every state path.
//
// Contents: same_bits, col_major, Chain/random_chain, Model (an owned
// orvanet_model), random_model, simulate, Paths (enumeration of all K^n
// paths with their weights), stationary.
//
// Nothing here uses the library's generator or maths, so that the checks
// stay independent of what they check.
#ifndef ORVANET_TESTS_MODELS_TEST_H
#define ORVANET_TESTS_MODELS_TEST_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bits.h"
#include "orvanet_models.h"

namespace models_test {

using orvanet_test::bits;
using orvanet_test::SplitMix64;

inline std::size_t cells(std::int64_t rows, std::int64_t cols) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

// Identical bit patterns, element by element; the first difference is named.
inline ::testing::AssertionResult same_bits(const std::vector<double> &got, const std::vector<double> &want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i)
    if (bits(got[i]) != bits(want[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " against " << want[i];
  return ::testing::AssertionSuccess();
}

// The column-major copy of a row-major rows x cols array (and back: the
// same call with rows and cols swapped).
inline std::vector<double> col_major(const std::vector<double> &v, std::int32_t rows, std::int32_t cols) {
  std::vector<double> out(v.size());
  for (std::int32_t i = 0; i < rows; ++i)
    for (std::int32_t j = 0; j < cols; ++j) out[i + cells(j, rows)] = v[cells(i, cols) + j];
  return out;
}

// A row of m probabilities: uniform draws in [0.05, 1), each set to zero
// with probability `zeros` (the entry `keep` never), divided by their sum.
inline std::vector<double> random_distribution(SplitMix64 &g, std::int32_t m, double zeros, std::int32_t keep) {
  std::vector<double> p(static_cast<std::size_t>(m));
  double total = 0.0;
  for (std::int32_t i = 0; i < m; ++i) {
    p[i] = (i != keep && g.unit() < zeros) ? 0.0 : 0.05 + 0.95 * g.unit();
    total += p[i];
  }
  for (double &x : p) x /= total;
  return p;
}

// A chain of row-major arrays: emis n x K, init K, pi K x K.
struct Chain {
  std::int32_t n, K;
  std::vector<double> emis, init, pi;
};

// Emission likelihoods uniform in [0.05, 1) times a scale in 1e-3..1e3 per
// row; init and pi random distributions whose off-diagonal entries are zero
// with probability `zeros` (the diagonal and init[0] stay positive, so every
// normaliser is positive).
inline Chain random_chain(std::int32_t n, std::int32_t K, std::uint64_t seed, double zeros = 0.0) {
  SplitMix64 g{seed};
  Chain c{n, K, std::vector<double>(cells(n, K)), {}, std::vector<double>(cells(K, K))};
  for (std::int32_t t = 0; t < n; ++t) {
    const double scale = std::pow(10.0, 6.0 * g.unit() - 3.0);
    for (std::int32_t j = 0; j < K; ++j) c.emis[cells(t, K) + j] = scale * (0.05 + 0.95 * g.unit());
  }
  c.init = random_distribution(g, K, zeros, 0);
  for (std::int32_t i = 0; i < K; ++i) {
    const std::vector<double> row = random_distribution(g, K, zeros, i);
    for (std::int32_t j = 0; j < K; ++j) c.pi[cells(i, K) + j] = row[j];
  }
  return c;
}

// A model that owns its arrays; view() is the orvanet_model over them.
struct Model {
  std::int32_t family, K, dim;
  std::vector<double> init, pi, params;

  Model(std::int32_t family_, std::int32_t K_, std::int32_t dim_)
      : family(family_), K(K_), dim(dim_), init(cells(1, K_)), pi(cells(K_, K_)),
        params(static_cast<std::size_t>(orvanet_params_size(family_, K_, dim_))) {}
  orvanet_model view() { return {family, K, dim, init.data(), pi.data(), params.data()}; }
  std::int32_t width() const { return orvanet_obs_width(family, dim); }

  // Gaussian: means then variances, K x dim each.
  double &mean(std::int32_t k, std::int32_t q = 0) { return params[cells(k, dim) + q]; }
  double &var(std::int32_t k, std::int32_t q = 0) { return params[cells(K, dim) + cells(k, dim) + q]; }
  // Poisson: rates; categorical: probs, K x M.
  double &rate(std::int32_t k) { return params[k]; }
  double &prob(std::int32_t k, std::int32_t s) { return params[cells(k, dim) + s]; }
};

// Random parameters for a family: means in [-3, 3), variances in [0.5, 2),
// rates in [0.5, 8), symbol distributions from random_distribution.
inline Model random_model(std::int32_t family, std::int32_t K, std::int32_t dim, std::uint64_t seed) {
  SplitMix64 g{seed};
  Model m(family, K, dim);
  m.init = random_distribution(g, K, 0.0, 0);
  for (std::int32_t i = 0; i < K; ++i) {
    const std::vector<double> row = random_distribution(g, K, 0.0, i);
    for (std::int32_t j = 0; j < K; ++j) m.pi[cells(i, K) + j] = row[j];
  }
  for (std::int32_t k = 0; k < K; ++k) {
    if (family == ORVANET_GAUSSIAN) {
      for (std::int32_t q = 0; q < dim; ++q) {
        m.mean(k, q) = 6.0 * g.unit() - 3.0;
        m.var(k, q) = 0.5 + 1.5 * g.unit();
      }
    } else if (family == ORVANET_POISSON) {
      m.rate(k) = 0.5 + 7.5 * g.unit();
    } else {
      const std::vector<double> row = random_distribution(g, dim, 0.0, 0);
      for (std::int32_t s = 0; s < dim; ++s) m.prob(k, s) = row[s];
    }
  }
  return m;
}

// An index drawn from the distribution p (inverse of the running total).
inline std::int32_t draw_index(SplitMix64 &g, const double *p, std::int32_t m) {
  const double u = g.unit();
  double run = 0.0;
  for (std::int32_t i = 0; i < m; ++i) {
    run += p[i];
    if (u < run) return i;
  }
  return m - 1;
}

// States and observations of `m`, drawn with the tests' own generator:
// Box-Muller normals, Poisson by inversion of its distribution function.
struct Sample {
  std::vector<double> x;
  std::vector<std::int32_t> states;
};

inline Sample simulate(Model &m, std::int32_t n, std::uint64_t seed) {
  SplitMix64 g{seed};
  const std::int32_t w = m.width();
  Sample s{std::vector<double>(cells(n, w)), std::vector<std::int32_t>(static_cast<std::size_t>(n))};
  std::int32_t k = draw_index(g, m.init.data(), m.K);
  for (std::int32_t t = 0; t < n; ++t) {
    if (t > 0) k = draw_index(g, m.pi.data() + cells(k, m.K), m.K);
    s.states[t] = k;
    double *xt = s.x.data() + cells(t, w);
    if (m.family == ORVANET_GAUSSIAN) {
      for (std::int32_t q = 0; q < m.dim; ++q) {
        const double u1 = 1.0 - g.unit(), u2 = g.unit();
        const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
        xt[q] = m.mean(k, q) + std::sqrt(m.var(k, q)) * z;
      }
    } else if (m.family == ORVANET_POISSON) {
      const double u = g.unit(), lambda = m.rate(k);
      double p = std::exp(-lambda), cdf = p, c = 0.0;
      while (u >= cdf && c < 1000.0) {
        c += 1.0;
        p *= lambda / c;
        cdf += p;
      }
      xt[0] = c;
    } else {
      xt[0] = draw_index(g, m.params.data() + cells(k, m.dim), m.dim);
    }
  }
  return s;
}

// The likelihood of observation xt under state k, from the family's
// formula in extended precision. A NaN value is missing: it contributes a
// factor 1 (a Gaussian row keeps the density of its observed dimensions).
inline long double likelihood(Model &m, const double *xt, std::int32_t k) {
  if (m.family == ORVANET_GAUSSIAN) {
    long double logp = 0.0L;
    for (std::int32_t q = 0; q < m.dim; ++q) {
      if (std::isnan(xt[q])) continue;
      const long double v = m.var(k, q), dx = static_cast<long double>(xt[q]) - m.mean(k, q);
      logp += -0.5L * std::log(2.0L * 3.141592653589793238462643383279L * v) - dx * dx / (2.0L * v);
    }
    return std::exp(logp);
  }
  if (std::isnan(xt[0])) return 1.0L;
  if (m.family == ORVANET_POISSON) {
    const long double c = xt[0], lambda = m.rate(k);
    return std::exp(c * std::log(lambda) - lambda - std::lgamma(c + 1.0L));
  }
  return m.prob(k, static_cast<std::int32_t>(xt[0]));
}

// Every state path s_0..s_{n-1} of a chain with its weight
// init[s_0] e[0][s_0] prod_t pi[s_{t-1}][s_t] e[t][s_t], visited with s_0
// changing fastest: paths come in ascending order of (s_{n-1}, ..., s_0).
template <typename Visit>
void for_each_path(std::int32_t n, std::int32_t K, Visit visit) {
  std::vector<std::int32_t> path(static_cast<std::size_t>(n), 0);
  for (;;) {
    visit(path);
    std::int32_t t = 0;
    while (t < n && ++path[t] == K) path[t++] = 0;
    if (t == n) return;
  }
}

// The stationary distribution of pi, by power iteration.
inline std::vector<double> stationary(const std::vector<double> &pi, std::int32_t K) {
  std::vector<double> p(cells(1, K), 1.0 / K), q(cells(1, K));
  for (int it = 0; it < 10000; ++it) {
    for (std::int32_t j = 0; j < K; ++j) {
      q[j] = 0.0;
      for (std::int32_t i = 0; i < K; ++i) q[j] += p[i] * pi[cells(i, K) + j];
    }
    p.swap(q);
  }
  return p;
}

}  // namespace models_test

#endif  // ORVANET_TESTS_MODELS_TEST_H
