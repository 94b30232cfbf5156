// information_test.cpp - the observed information, its inverse and the
// delta method (the models library's internal machinery, on its objects),
// and the standard errors of fitted models (the public calls).
//
// Contents: the machinery on functions whose Hessian and inverse are known
// in closed form (a correlated Gaussian log-density, a Poisson
// log-likelihood on the log scale), its failure paths; orvanet_covariance
// against a numerical Hessian of the log-likelihood written here, against
// the closed forms of one-state models, at the boundary, on threads, and
// its failures; the parameters' names; orvanet_covariance_options (the
// stationary start against a numerical Hessian of its log-likelihood and
// a numerical Jacobian of the stationary distribution, fixed groups,
// priors, the zero options, its failures).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "information.h"
#include "models_test.h"
#include "orvanet_models.h"

namespace {

using orvanet_models::covariance_from_information;
using orvanet_models::delta_method;
using orvanet_models::observed_information;

// The log-density of N(mu, A^-1) in theta, a quadratic: -Hessian = A.
struct Quadratic {
  std::vector<double> A, mu;
  int calls = 0;
};

int quadratic_gradient(void *data, const double *theta, double *g) {
  auto *q = static_cast<Quadratic *>(data);
  const std::size_t p = q->mu.size();
  ++q->calls;
  for (std::size_t i = 0; i < p; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < p; ++j) s -= q->A[i * p + j] * (theta[j] - q->mu[j]);
    g[i] = s;
  }
  return ORVANET_OK;
}

// A Poisson sample's log-likelihood in eta = log(rate): the gradient is
// S - n exp(eta), the information n exp(eta) (no longer a quadratic, so
// the differences' truncation shows).
struct PoissonSample {
  double total, n;
};

int poisson_gradient(void *data, const double *theta, double *g) {
  const auto *s = static_cast<const PoissonSample *>(data);
  g[0] = s->total - s->n * std::exp(theta[0]);
  return ORVANET_OK;
}

int failing_gradient(void *, const double *, double *) { return ORVANET_ERR_ZERO_NORMALISER; }

int nan_gradient(void *, const double *, double *g) {
  g[0] = std::nan("");
  return ORVANET_OK;
}

TEST(Information, QuadraticHessianAndInverse) {
  Quadratic q;
  q.A = {4.0, 1.0, 0.5, 1.0, 3.0, -0.25, 0.5, -0.25, 2.0};
  q.mu = {1.0, -2.0, 300.0};
  std::vector<double> info(9), cov(9);
  const double scale[3] = {1.0, 1.0, 10.0};
  ASSERT_EQ(observed_information(3, q.mu.data(), quadratic_gradient, &q, scale, info.data()), ORVANET_OK);
  EXPECT_EQ(q.calls, 6);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(info[i], q.A[i], 1e-9) << i;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(info[i * 3 + j], info[j * 3 + i]);
  ASSERT_EQ(covariance_from_information(3, info.data(), nullptr, cov.data(), nullptr), ORVANET_OK);
  // cov A = I.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += cov[i * 3 + k] * q.A[k * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-9) << i << "," << j;
    }
}

TEST(Information, CurvedLogLikelihood) {
  // 40 counts adding up to 120: rate 3, information 120 at the maximum.
  PoissonSample s{120.0, 40.0};
  const double eta = std::log(3.0);
  double info = 0.0, cov = 0.0;
  ASSERT_EQ(observed_information(1, &eta, poisson_gradient, &s, nullptr, &info), ORVANET_OK);
  EXPECT_NEAR(info, 120.0, 120.0 * 1e-9);
  ASSERT_EQ(covariance_from_information(1, &info, nullptr, &cov, nullptr), ORVANET_OK);
  // The rate's variance by the delta method: (d rate / d eta)^2 / info = 9 / 120 = rate / n.
  const double J = 3.0;
  double var = 0.0;
  ASSERT_EQ(delta_method(1, 1, &J, &cov, &var), ORVANET_OK);
  EXPECT_NEAR(var, 3.0 / 40.0, 1e-10);
}

TEST(Information, FixedParametersAndTheirNaN) {
  // Parameter 1 held fixed: the others' covariance is the inverse of the
  // block without it, and only what depends on it through J is NaN.
  const double A[9] = {4.0, 1.0, 0.5, 1.0, 3.0, -0.25, 0.5, -0.25, 2.0};
  const unsigned char fixed[3] = {0, 1, 0};
  double cov[9];
  ASSERT_EQ(covariance_from_information(3, A, fixed, cov, nullptr), ORVANET_OK);
  const double det = 4.0 * 2.0 - 0.5 * 0.5;
  EXPECT_NEAR(cov[0], 2.0 / det, 1e-15);
  EXPECT_NEAR(cov[2], -0.5 / det, 1e-15);
  EXPECT_NEAR(cov[8], 4.0 / det, 1e-15);
  for (int i : {1, 3, 4, 5, 7}) EXPECT_TRUE(std::isnan(cov[i])) << i;
  // eta0 = theta0 + theta2, eta1 = theta1, eta2 = 2 theta2.
  const double J[9] = {1, 0, 1, 0, 1, 0, 0, 0, 2};
  double out[9];
  ASSERT_EQ(delta_method(3, 3, J, cov, out), ORVANET_OK);
  EXPECT_NEAR(out[0], (2.0 - 1.0 + 4.0) / det, 1e-15);
  EXPECT_NEAR(out[2], 2.0 * (-0.5 + 4.0) / det, 1e-15);
  EXPECT_NEAR(out[8], 16.0 / det, 1e-15);
  for (int i : {1, 3, 4, 5, 7}) EXPECT_TRUE(std::isnan(out[i])) << i;
  // Every parameter fixed: all NaN, no error.
  const unsigned char all[3] = {1, 1, 1};
  ASSERT_EQ(covariance_from_information(3, A, all, cov, nullptr), ORVANET_OK);
  for (double v : cov) EXPECT_TRUE(std::isnan(v));
}

TEST(Information, Failures) {
  // Not positive definite: a saddle, and a flat direction.
  struct Case {
    double A[4];
    std::int64_t column;
  } cases[] = {{{1.0, 0.0, 0.0, -1.0}, 1}, {{1.0, 1.0, 1.0, 1.0}, 1}, {{0.0, 0.0, 0.0, 1.0}, 0},
               {{std::nan(""), 0.0, 0.0, 1.0}, 0}};
  for (const Case &c : cases) {
    double cov[4];
    std::int64_t where = -1;
    EXPECT_EQ(covariance_from_information(2, c.A, nullptr, cov, &where), ORVANET_ERR_INFORMATION);
    EXPECT_EQ(where, c.column);
    for (double v : cov) EXPECT_TRUE(std::isnan(v));
  }
  double theta = 0.0, info = 0.0, bad_scale = 0.0;
  EXPECT_EQ(observed_information(1, &theta, failing_gradient, nullptr, nullptr, &info),
            ORVANET_ERR_ZERO_NORMALISER);
  EXPECT_EQ(observed_information(1, &theta, nan_gradient, nullptr, nullptr, &info), ORVANET_ERR_RANGE);
  EXPECT_EQ(observed_information(1, &theta, poisson_gradient, nullptr, &bad_scale, &info), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(observed_information(0, &theta, poisson_gradient, nullptr, nullptr, &info), ORVANET_ERR_ARGUMENT);
  const double inf = INFINITY;
  EXPECT_EQ(observed_information(1, &inf, poisson_gradient, nullptr, nullptr, &info), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(covariance_from_information(0, &info, nullptr, &info, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(delta_method(1, 0, &info, &info, &info), ORVANET_ERR_ARGUMENT);
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_INFORMATION), orvanet_status_text(-1));
}

// ---------------------------------------------------------------------------
// Standard errors of fitted models.

using models_test::Model;

struct Data {
  std::vector<double> x;
  std::vector<std::int32_t> lengths;
};

// n_seq sequences of `len` observations from `truth`.
Data simulate_many(Model &truth, std::int32_t n_seq, std::int32_t len, std::uint64_t seed) {
  Data d;
  for (std::int32_t s = 0; s < n_seq; ++s) {
    const models_test::Sample one = models_test::simulate(truth, len, seed + static_cast<std::uint64_t>(s));
    d.x.insert(d.x.end(), one.x.begin(), one.x.end());
    d.lengths.push_back(len);
  }
  return d;
}

Model fitted(const Model &shape, const Data &d) {
  Model m(shape.family, shape.K, shape.dim);
  orvanet_model out = m.view();
  orvanet_fit_options o{};
  o.n_init = 2;
  o.n_iter = 5000;
  o.tol = 1e-13;
  o.seed = 7;
  o.var_floor = -1.0;
  o.n_threads = 1;
  EXPECT_EQ(orvanet_fit(&out, static_cast<std::int32_t>(d.lengths.size()), d.lengths.data(), d.x.data(), &o, nullptr,
                        nullptr, nullptr, nullptr),
            ORVANET_OK);
  return m;
}

double loglik(Model &m, const Data &d) {
  const orvanet_model v = m.view();
  const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(m.family, m.K, m.dim));
  std::vector<double> stats(ns * d.lengths.size());
  EXPECT_EQ(orvanet_estep_many(&v, static_cast<std::int32_t>(d.lengths.size()), d.lengths.data(), d.x.data(),
                               stats.data(), nullptr, nullptr),
            ORVANET_OK);
  double total = 0.0;
  for (std::size_t s = 0; s < d.lengths.size(); ++s) total += stats[s * ns];
  return total;
}

// The free parameters as the header lays them out, written here on their
// own: each probability vector's logits against its largest entry, then
// means and log variances, or the logs of every param (Poisson, negative
// binomial, gamma), or each probability's logit (Bernoulli), or the
// spherical Gaussian's means and log variances.
struct Free {
  Model base;
  std::vector<std::size_t> where;  // per free parameter: its vector's offset in (init, pi, params), or SIZE_MAX
  std::vector<double> theta, scale;

  explicit Free(const Model &m) : base(m) {
    auto vec = [&](std::vector<double> &v, std::size_t at, std::int32_t len) {
      std::int32_t r = 0;
      for (std::int32_t j = 1; j < len; ++j)
        if (v[at + j] > v[at + r]) r = j;
      for (std::int32_t j = 0; j < len; ++j)
        if (j != r) {
          theta.push_back(std::log(v[at + j] / v[at + r]));
          scale.push_back(1.0);
        }
    };
    vec(base.init, 0, m.K);
    for (std::int32_t i = 0; i < m.K; ++i) vec(base.pi, models_test::cells(i, m.K), m.K);
    if (m.family == ORVANET_CATEGORICAL)
      for (std::int32_t k = 0; k < m.K; ++k) vec(base.params, models_test::cells(k, m.dim), m.dim);
    const std::size_t kd = models_test::cells(m.K, m.dim);
    if (m.family == ORVANET_GAUSSIAN) {
      for (std::size_t i = 0; i < kd; ++i) {
        theta.push_back(m.params[i]);
        scale.push_back(std::sqrt(m.params[kd + i]));
      }
      for (std::size_t i = 0; i < kd; ++i) {
        theta.push_back(std::log(m.params[kd + i]));
        scale.push_back(1.0);
      }
    } else if (m.family == ORVANET_POISSON || m.family == ORVANET_NEGBIN || m.family == ORVANET_GAMMA) {
      for (double v : m.params) {
        theta.push_back(std::log(v));
        scale.push_back(1.0);
      }
    } else if (m.family == ORVANET_BERNOULLI) {
      for (double v : m.params) {
        theta.push_back(std::log(v / (1.0 - v)));
        scale.push_back(1.0);
      }
    } else if (m.family == ORVANET_GAUSSIAN_SPHERICAL) {
      const std::size_t row = static_cast<std::size_t>(m.dim) + 1;
      for (std::size_t i = 0; i < m.params.size(); ++i) {
        const bool var = i % row == row - 1;
        theta.push_back(var ? std::log(m.params[i]) : m.params[i]);
        scale.push_back(var ? 1.0 : std::sqrt(m.params[(i / row) * row + row - 1]));
      }
    }
  }

  Model at(const std::vector<double> &t) const {
    Model m = base;
    std::size_t f = 0;
    auto vec = [&](std::vector<double> &v, const std::vector<double> &orig, std::size_t at, std::int32_t len) {
      std::int32_t r = 0;
      for (std::int32_t j = 1; j < len; ++j)
        if (orig[at + j] > orig[at + r]) r = j;
      double total = 0.0;
      for (std::int32_t j = 0; j < len; ++j) total += (v[at + j] = j == r ? 1.0 : std::exp(t[f++]));
      for (std::int32_t j = 0; j < len; ++j) v[at + j] /= total;
    };
    vec(m.init, base.init, 0, m.K);
    for (std::int32_t i = 0; i < m.K; ++i) vec(m.pi, base.pi, models_test::cells(i, m.K), m.K);
    if (m.family == ORVANET_CATEGORICAL)
      for (std::int32_t k = 0; k < m.K; ++k) vec(m.params, base.params, models_test::cells(k, m.dim), m.dim);
    const std::size_t kd = models_test::cells(m.K, m.dim);
    if (m.family == ORVANET_GAUSSIAN) {
      for (std::size_t i = 0; i < kd; ++i) m.params[i] = t[f++];
      for (std::size_t i = 0; i < kd; ++i) m.params[kd + i] = std::exp(t[f++]);
    } else if (m.family == ORVANET_POISSON || m.family == ORVANET_NEGBIN || m.family == ORVANET_GAMMA) {
      for (double &v : m.params) v = std::exp(t[f++]);
    } else if (m.family == ORVANET_BERNOULLI) {
      for (double &v : m.params) v = 1.0 / (1.0 + std::exp(-t[f++]));
    } else if (m.family == ORVANET_GAUSSIAN_SPHERICAL) {
      const std::size_t row = static_cast<std::size_t>(m.dim) + 1;
      for (std::size_t i = 0; i < m.params.size(); ++i, ++f) m.params[i] = i % row == row - 1 ? std::exp(t[f]) : t[f];
    }
    return m;
  }
};

// -Hessian of the log-likelihood in the free parameters, from second
// differences of the log-likelihood itself (4 evaluations per entry).
std::vector<double> numerical_information(const Free &fr, const Data &d) {
  const std::size_t p = fr.theta.size();
  std::vector<double> H(p * p);
  auto f = [&](std::size_t i, double di, std::size_t j, double dj) {
    std::vector<double> t = fr.theta;
    t[i] += di;
    t[j] += dj;
    Model m = fr.at(t);
    return loglik(m, d);
  };
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double hi = 1e-4 * fr.scale[i], hj = 1e-4 * fr.scale[j];
      const double v = (f(i, hi, j, hj) - f(i, hi, j, -hj) - f(i, -hi, j, hj) + f(i, -hi, j, -hj)) / (4 * hi * hj);
      H[i * p + j] = H[j * p + i] = -v;
    }
  return H;
}

struct FitCase {
  const char *name;
  std::int32_t family, K, dim;
  std::uint64_t seed;
};

// Multi-sequence fits of each family: the information that
// orvanet_covariance reports against second differences of the
// log-likelihood, and its covariance against the inverse of that.
TEST(StandardErrors, InformationMatchesNumericalHessian) {
  const FitCase cases[] = {{"gaussian 2x2", ORVANET_GAUSSIAN, 2, 2, 11},
                           {"poisson 3", ORVANET_POISSON, 3, 1, 12},
                           {"categorical 2x3", ORVANET_CATEGORICAL, 2, 3, 13}};
  for (const FitCase &c : cases) {
    SCOPED_TRACE(c.name);
    Model truth = models_test::random_model(c.family, c.K, c.dim, c.seed);
    for (std::int32_t i = 0; i < c.K; ++i) {  // sticky chains, interior init
      for (std::int32_t j = 0; j < c.K; ++j) truth.pi[models_test::cells(i, c.K) + j] = i == j ? 0.8 : 0.2 / (c.K - 1);
      truth.init[i] = 1.0 / c.K;
    }
    if (c.family == ORVANET_POISSON) truth.params = {1.0, 5.0, 14.0};
    if (c.family == ORVANET_GAUSSIAN) truth.params = {-1.5, 0.0, 1.5, 1.0, 1.0, 0.5, 2.0, 1.0};
    const Data d = simulate_many(truth, 20, 60, c.seed * 100);
    Model m = fitted(truth, d);
    const orvanet_model v = m.view();
    const std::size_t q = static_cast<std::size_t>(orvanet_natural_size(c.family, c.K, c.dim));
    const std::size_t p = static_cast<std::size_t>(orvanet_free_size(c.family, c.K, c.dim));
    std::vector<double> cov(q * q), info(p * p);
    std::vector<std::int32_t> flags(q, -1);
    ASSERT_EQ(orvanet_covariance(&v, static_cast<std::int32_t>(d.lengths.size()), d.lengths.data(), d.x.data(), 1,
                                 cov.data(), flags.data(), info.data(), nullptr, nullptr),
              ORVANET_OK);
    for (std::size_t a = 0; a < q; ++a) ASSERT_EQ(flags[a], 0) << a;
    const Free fr(m);
    ASSERT_EQ(fr.theta.size(), p);
    const std::vector<double> ref = numerical_information(fr, d);
    double largest = 0.0;
    for (double r : ref) largest = std::fmax(largest, std::fabs(r));
    for (std::size_t i = 0; i < p * p; ++i) EXPECT_NEAR(info[i], ref[i], 1e-6 * largest) << i;
    // Every variance is positive, and the diagonal of the natural
    // covariance of a probability vector sums, with its covariances, to 0.
    for (std::size_t a = 0; a < q; ++a) EXPECT_GT(cov[a * q + a], 0.0) << a;
    double row_sum = 0.0;
    for (std::int32_t a = 0; a < c.K; ++a)
      for (std::int32_t b = 0; b < c.K; ++b) row_sum += cov[a * q + b];
    EXPECT_NEAR(row_sum, 0.0, 1e-12);
  }
}

// The families whose data the tests' own simulator does not draw: sampled
// by the library, fitted, and their information against second
// differences of the exact log-likelihood (which is the library's forward
// pass, not the score under test); the names of their parameters.
TEST(StandardErrors, MoreFamiliesMatchNumericalHessian) {
  struct Case {
    const char *name;
    std::int32_t family, K, dim;
    std::vector<double> params;
    std::vector<const char *> names;  // the params' names
  } cases[] = {
      {"negative binomial", ORVANET_NEGBIN, 2, 1, {2.0, 15.0, 3.0, 8.0},
       {"mean[0]", "mean[1]", "dispersion[0]", "dispersion[1]"}},
      {"gamma", ORVANET_GAMMA, 2, 1, {2.0, 6.0, 1.5, 0.8}, {"shape[0]", "shape[1]", "rate[0]", "rate[1]"}},
      {"bernoulli 2x3", ORVANET_BERNOULLI, 2, 3, {0.2, 0.7, 0.5, 0.85, 0.3, 0.6},
       {"prob[0,0]", "prob[0,1]", "prob[0,2]", "prob[1,0]", "prob[1,1]", "prob[1,2]"}},
      {"spherical 2x2", ORVANET_GAUSSIAN_SPHERICAL, 2, 2, {-1.0, 0.5, 1.0, 1.5, 1.0, 2.0},
       {"mean[0,0]", "mean[0,1]", "var[0]", "mean[1,0]", "mean[1,1]", "var[1]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model truth(c.family, c.K, c.dim);
    truth.init = {0.5, 0.5};
    truth.pi = {0.85, 0.15, 0.2, 0.8};
    truth.params = c.params;
    Data d;
    const std::int32_t n_seq = 15, len = 80, w = truth.width();
    const orvanet_model tv = truth.view();
    for (std::int32_t s = 0; s < n_seq; ++s) {
      std::vector<double> x(models_test::cells(len, w));
      std::vector<std::int32_t> states(static_cast<std::size_t>(len));
      ASSERT_EQ(orvanet_sample(&tv, len, 40 + static_cast<std::uint64_t>(s), x.data(), states.data()), ORVANET_OK);
      d.x.insert(d.x.end(), x.begin(), x.end());
      d.lengths.push_back(len);
    }
    Model m = fitted(truth, d);
    const orvanet_model v = m.view();
    const std::size_t q = static_cast<std::size_t>(orvanet_natural_size(c.family, c.K, c.dim));
    const std::size_t p = static_cast<std::size_t>(orvanet_free_size(c.family, c.K, c.dim));
    ASSERT_EQ(q, 6 + m.params.size());
    ASSERT_EQ(p, 3 + m.params.size());  // logits of init and two rows of pi
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      char buf[32];
      orvanet_param_name(c.family, c.K, c.dim, static_cast<std::int64_t>(6 + i), buf, sizeof buf);
      EXPECT_STREQ(buf, c.names[i]);
    }
    std::vector<double> cov(q * q), info(p * p);
    std::vector<std::int32_t> flags(q, -1);
    ASSERT_EQ(orvanet_covariance(&v, n_seq, d.lengths.data(), d.x.data(), 1, cov.data(), flags.data(), info.data(),
                                 nullptr, nullptr),
              ORVANET_OK);
    for (std::size_t a = 0; a < q; ++a) ASSERT_EQ(flags[a], 0) << a;
    const Free fr(m);
    ASSERT_EQ(fr.theta.size(), p);
    const std::vector<double> ref = numerical_information(fr, d);
    double largest = 0.0;
    for (double r : ref) largest = std::fmax(largest, std::fabs(r));
    for (std::size_t i = 0; i < p * p; ++i) EXPECT_NEAR(info[i], ref[i], 1e-6 * largest) << i;
    // The natural covariance: the free one carried by the Jacobian, checked
    // on the diagonal of the params (each a function of its own free
    // parameter): var(param) = (d param / d theta)^2 cov(theta).
    std::vector<double> free_cov(p * p);
    ASSERT_EQ(covariance_from_information(static_cast<std::int32_t>(p), ref.data(), nullptr, free_cov.data(), nullptr),
              ORVANET_OK);
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      const double e = m.params[i];
      const bool identity = c.family == ORVANET_GAUSSIAN_SPHERICAL && i % 3 != 2;  // a mean
      const double dn = c.family == ORVANET_BERNOULLI ? e * (1.0 - e) : identity ? 1.0 : e;
      const std::size_t f = 3 + i, a = 6 + i;
      EXPECT_NEAR(cov[a * q + a], dn * dn * free_cov[f * p + f], 1e-5 * dn * dn * free_cov[f * p + f]) << i;
    }
  }
}

// Parameters on the boundary of the new families' spaces are held fixed
// and flagged: a dispersion at its upper bound (no overdispersion), a
// gamma shape at its bound, a Bernoulli mark that is always 1 in a state.
TEST(StandardErrors, MoreFamiliesBoundary) {
  struct Case {
    std::int32_t family, dim;
    std::vector<double> params;
    std::size_t boundary;  // index among the params
  } cases[] = {{ORVANET_NEGBIN, 1, {2.0, 15.0, 3.0, ORVANET_SHAPE_MAX}, 3},
               {ORVANET_GAMMA, 1, {2.0, ORVANET_SHAPE_MAX, 1.5, 0.8}, 1},
               {ORVANET_BERNOULLI, 2, {0.2, 0.7, 1.0, 0.4}, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.family);
    Model m(c.family, 2, c.dim);
    m.init = {0.5, 0.5};
    m.pi = {0.85, 0.15, 0.2, 0.8};
    m.params = c.params;
    Model sim = m;
    if (c.family == ORVANET_GAMMA) sim.params[1] = 50.0;
    const orvanet_model sv = sim.view(), v = m.view();
    Data d;
    for (std::int32_t s = 0; s < 4; ++s) {
      std::vector<double> x(models_test::cells(60, m.width()));
      std::vector<std::int32_t> states(60);
      ASSERT_EQ(orvanet_sample(&sv, 60, 9 + static_cast<std::uint64_t>(s), x.data(), states.data()), ORVANET_OK);
      if (c.family == ORVANET_BERNOULLI)
        for (std::size_t t = 0; t < 60; ++t)
          if (states[t] == 1) x[t * 2] = 1.0;
      d.x.insert(d.x.end(), x.begin(), x.end());
      d.lengths.push_back(60);
    }
    const std::size_t q = static_cast<std::size_t>(orvanet_natural_size(c.family, 2, c.dim));
    std::vector<double> cov(q * q);
    std::vector<std::int32_t> flags(q, -1);
    const int status = orvanet_covariance(&v, 4, d.lengths.data(), d.x.data(), 1, cov.data(), flags.data(), nullptr,
                                          nullptr, nullptr);
    ASSERT_TRUE(status == ORVANET_OK || status == ORVANET_ERR_INFORMATION) << status;
    for (std::size_t i = 0; i < m.params.size(); ++i)
      EXPECT_EQ(flags[6 + i], i == c.boundary ? ORVANET_SE_BOUNDARY : 0) << i;
    EXPECT_TRUE(std::isnan(cov[(6 + c.boundary) * (q + 1)]));
  }
}

// The families without a free parametrisation yet are refused: no layout,
// no names, and orvanet_covariance says ORVANET_ERR_ARGUMENT.
TEST(StandardErrors, RefusedFamilies) {
  for (std::int32_t family : {std::int32_t{ORVANET_GAUSSIAN_FULL}, std::int32_t{ORVANET_GAUSSIAN_TIED},
                              std::int32_t{ORVANET_GMM_DIAG},
                              std::int32_t{ORVANET_GMM_FULL}}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(orvanet_natural_size(family, 2, 2), 0);
    EXPECT_EQ(orvanet_free_size(family, 2, 2), 0);
    char buf[16];
    EXPECT_EQ(orvanet_param_name(family, 2, 2, 0, buf, sizeof buf), -1);
  }
}

// One state: the chain is fixed (boundary, NaN) and the emission
// parameters' covariance has a closed form.
TEST(StandardErrors, OneStateClosedForms) {
  const double n = 500.0;
  struct Case {
    std::int32_t family, dim;
  } cases[] = {{ORVANET_GAUSSIAN, 1}, {ORVANET_POISSON, 1}, {ORVANET_CATEGORICAL, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.family);
    Model truth = models_test::random_model(c.family, 1, c.dim, 5);
    const Data d = simulate_many(truth, 1, static_cast<std::int32_t>(n), 99);
    Model m = fitted(truth, d);
    const orvanet_model v = m.view();
    const std::size_t q = static_cast<std::size_t>(orvanet_natural_size(c.family, 1, c.dim));
    std::vector<double> cov(q * q);
    std::vector<std::int32_t> flags(q);
    ASSERT_EQ(orvanet_covariance(&v, 1, d.lengths.data(), d.x.data(), 1, cov.data(), flags.data(), nullptr, nullptr,
                                 nullptr),
              ORVANET_OK);
    EXPECT_EQ(flags[0], ORVANET_SE_BOUNDARY);
    EXPECT_EQ(flags[1], ORVANET_SE_BOUNDARY);
    for (std::size_t b = 0; b < q; ++b) {
      EXPECT_TRUE(std::isnan(cov[0 * q + b]));
      EXPECT_TRUE(std::isnan(cov[1 * q + b]));
    }
    const double *e = m.params.data();
    const double *C = cov.data() + 2 * q + 2;  // the emission block starts at (2, 2)
    if (c.family == ORVANET_GAUSSIAN) {
      EXPECT_NEAR(C[0], e[1] / n, 1e-7 * e[1] / n);
      EXPECT_NEAR(C[q + 1], 2 * e[1] * e[1] / n, 1e-7 * e[1] * e[1] / n);
      EXPECT_NEAR(C[1], 0.0, 1e-9 * e[1] / n);
    } else if (c.family == ORVANET_POISSON) {
      EXPECT_NEAR(C[0], e[0] / n, 1e-7 * e[0] / n);
    } else {
      for (std::int32_t s = 0; s < 3; ++s)
        for (std::int32_t t = 0; t < 3; ++t)
          EXPECT_NEAR(C[s * q + t], ((s == t ? e[s] : 0.0) - e[s] * e[t]) / n, 1e-9) << s << "," << t;
    }
    for (std::int32_t f = 2; f < static_cast<std::int32_t>(q); ++f) EXPECT_EQ(flags[f], 0);
  }
}

// A row of pi with a zero, a rate of 0: NaN and flags for that vector
// alone; the same bits on one thread and on three.
TEST(StandardErrors, BoundaryAndThreads) {
  Model m(ORVANET_POISSON, 3, 1);
  m.init = {0.3, 0.3, 0.4};
  m.pi = {0.8, 0.2, 0.0, 0.1, 0.8, 0.1, 0.05, 0.15, 0.8};
  m.params = {0.0, 3.0, 9.0};
  Model sim = m;
  sim.params[0] = 0.5;  // so that the data have non-zero counts in state 0's stretches too
  const Data d = simulate_many(sim, 6, 80, 3);
  const orvanet_model v = m.view();
  const std::size_t q = 15;
  ASSERT_EQ(orvanet_natural_size(ORVANET_POISSON, 3, 1), 15);
  std::vector<double> cov1(q * q), cov3(q * q);
  std::vector<std::int32_t> flags(q);
  // The rate 0 makes a non-zero count impossible in state 0: pi's row 0
  // still has state 1 to go to, so the data stay possible.
  ASSERT_EQ(orvanet_covariance(&v, 6, d.lengths.data(), d.x.data(), 1, cov1.data(), flags.data(), nullptr, nullptr,
                               nullptr),
            ORVANET_OK);
  ASSERT_EQ(orvanet_covariance(&v, 6, d.lengths.data(), d.x.data(), 3, cov3.data(), nullptr, nullptr, nullptr,
                               nullptr),
            ORVANET_OK);
  EXPECT_TRUE(models_test::same_bits(cov1, cov3));
  const std::vector<std::int32_t> want = {0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(flags, want);
  for (std::size_t a = 0; a < q; ++a)
    EXPECT_EQ(std::isnan(cov1[a * q + a]), want[a] != 0) << a;
}

// One sequence: init's maximum is a vertex, so init is held fixed and
// flagged however close to it the fit came; the rest is not.
TEST(StandardErrors, OneSequenceHoldsInitFixed) {
  Model truth = models_test::random_model(ORVANET_GAUSSIAN, 2, 1, 21);
  truth.params = {-2.0, 2.0, 1.0, 1.0};
  truth.pi = {0.9, 0.1, 0.2, 0.8};
  const Data d = simulate_many(truth, 1, 400, 8);
  Model m = fitted(truth, d);
  const orvanet_model v = m.view();
  std::vector<double> cov(100), info(49);
  std::vector<std::int32_t> flags(10);
  ASSERT_EQ(orvanet_covariance(&v, 1, d.lengths.data(), d.x.data(), 1, cov.data(), flags.data(), info.data(),
                               nullptr, nullptr),
            ORVANET_OK);
  const std::vector<std::int32_t> want = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(flags, want);
  // Its logit is not differenced: NaN in the information's first row.
  for (int j = 0; j < 7; ++j) EXPECT_TRUE(std::isnan(info[j])) << j;
  EXPECT_TRUE(std::isfinite(info[8]));
}

TEST(StandardErrors, Failures) {
  Model m(ORVANET_POISSON, 2, 1);
  m.init = {0.5, 0.5};
  m.pi = {0.9, 0.1, 0.1, 0.9};
  m.params = {2.0, 2000.0};  // state 1 explains nothing: a flat likelihood in its rate
  Data d{std::vector<double>(50, 1.0), {30, 20}};
  for (std::size_t t = 0; t < 50; t += 3) d.x[t] = 3.0;
  orvanet_model v = m.view();
  std::vector<double> cov(64);
  std::int64_t where = -1;
  int32_t failed = -1;
  EXPECT_EQ(orvanet_covariance(&v, 2, d.lengths.data(), d.x.data(), 1, cov.data(), nullptr, nullptr, &where, &failed),
            ORVANET_ERR_INFORMATION);
  for (double c : cov) EXPECT_TRUE(std::isnan(c));
  // Bad data, named by position and sequence.
  d.x[37] = -1.0;
  EXPECT_EQ(orvanet_covariance(&v, 2, d.lengths.data(), d.x.data(), 1, cov.data(), nullptr, nullptr, &where, &failed),
            ORVANET_ERR_DATA);
  EXPECT_EQ(where, 37);
  EXPECT_EQ(failed, 1);
  d.x[37] = 1.0;
  // A sequence all missing, a length below 1, a malformed model, no output.
  Data gaps{{1.0, 2.0, NAN, NAN}, {2, 2}};
  EXPECT_EQ(orvanet_covariance(&v, 2, gaps.lengths.data(), gaps.x.data(), 1, cov.data(), nullptr, nullptr, &where,
                               &failed),
            ORVANET_ERR_ALL_MISSING);
  EXPECT_EQ(failed, 1);
  const std::int32_t bad_lengths[2] = {30, 0};
  EXPECT_EQ(orvanet_covariance(&v, 2, bad_lengths, d.x.data(), 1, cov.data(), nullptr, nullptr, &where, &failed),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(orvanet_covariance(&v, 2, d.lengths.data(), d.x.data(), 1, nullptr, nullptr, nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_covariance(&v, 2, d.lengths.data(), d.x.data(), -1, cov.data(), nullptr, nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  m.params[1] = -1.0;
  EXPECT_EQ(orvanet_covariance(&v, 2, d.lengths.data(), d.x.data(), 1, cov.data(), nullptr, nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
}

TEST(StandardErrors, Names) {
  struct Case {
    std::int32_t family, K, dim;
    std::int64_t index;
    const char *name;
  } cases[] = {{ORVANET_GAUSSIAN, 2, 3, 0, "init[0]"},   {ORVANET_GAUSSIAN, 2, 3, 3, "pi[0,1]"},
               {ORVANET_GAUSSIAN, 2, 3, 4, "pi[1,0]"},   {ORVANET_GAUSSIAN, 2, 3, 6, "mean[0,0]"},
               {ORVANET_GAUSSIAN, 2, 3, 11, "mean[1,2]"}, {ORVANET_GAUSSIAN, 2, 3, 12, "var[0,0]"},
               {ORVANET_GAUSSIAN, 2, 3, 17, "var[1,2]"},  {ORVANET_POISSON, 3, 1, 12, "rate[0]"},
               {ORVANET_POISSON, 3, 1, 14, "rate[2]"},    {ORVANET_CATEGORICAL, 2, 4, 13, "prob[1,3]"},
               {ORVANET_POISSON, 12, 1, 167, "rate[11]"}, {ORVANET_POISSON, 12, 1, 155, "pi[11,11]"}};
  for (const Case &c : cases) {
    char buf[32];
    EXPECT_EQ(orvanet_param_name(c.family, c.K, c.dim, c.index, buf, sizeof buf),
              static_cast<std::int32_t>(std::strlen(c.name)));
    EXPECT_STREQ(buf, c.name);
  }
  EXPECT_EQ(orvanet_natural_size(ORVANET_GAUSSIAN, 2, 3), 18);
  EXPECT_EQ(orvanet_free_size(ORVANET_GAUSSIAN, 2, 3), 15);
  EXPECT_EQ(orvanet_free_size(ORVANET_CATEGORICAL, 2, 4), 9);
  EXPECT_EQ(orvanet_free_size(ORVANET_POISSON, 1, 1), 1);
  // Truncated as snprintf does; out of range; a shape that is refused.
  char small[4];
  EXPECT_EQ(orvanet_param_name(ORVANET_GAUSSIAN, 2, 3, 17, small, 4), 8);
  EXPECT_STREQ(small, "var");
  EXPECT_EQ(orvanet_param_name(ORVANET_GAUSSIAN, 2, 3, 17, nullptr, 0), 8);
  EXPECT_EQ(orvanet_param_name(ORVANET_GAUSSIAN, 2, 3, 18, small, 4), -1);
  EXPECT_EQ(orvanet_param_name(ORVANET_GAUSSIAN, 2, 3, -1, small, 4), -1);
  EXPECT_EQ(orvanet_param_name(7, 2, 3, 0, small, 4), -1);
  EXPECT_EQ(orvanet_natural_size(ORVANET_GAUSSIAN, 0, 3), 0);
}

// ---------------------------------------------------------------------------
// Standard errors of fits made with the chain's options.

orvanet_fit_options chain_options(std::int32_t start, std::int32_t fixed) {
  orvanet_fit_options o{};
  o.n_init = 2;
  o.n_iter = 5000;
  o.tol = 1e-13;
  o.seed = 7;
  o.var_floor = -1.0;
  o.n_threads = 1;
  o.start = start;
  o.fixed = fixed;
  return o;
}

// -Hessian of the log-likelihood of the models that `at` makes of theta,
// by second differences (steps 1e-4 scale).
std::vector<double> numerical_information_of(const std::function<Model(const std::vector<double> &)> &at,
                                             const std::vector<double> &theta, const std::vector<double> &scale,
                                             const Data &d) {
  const std::size_t p = theta.size();
  std::vector<double> H(p * p);
  auto f = [&](std::size_t i, double di, std::size_t j, double dj) {
    std::vector<double> t = theta;
    t[i] += di;
    t[j] += dj;
    Model m = at(t);
    return loglik(m, d);
  };
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double hi = 1e-4 * scale[i], hj = 1e-4 * scale[j];
      const double v = (f(i, hi, j, hj) - f(i, hi, j, -hj) - f(i, -hi, j, hj) + f(i, -hi, j, -hj)) / (4 * hi * hj);
      H[i * p + j] = H[j * p + i] = -v;
    }
  return H;
}

// The inverse of a symmetric positive definite matrix, by Gauss-Jordan.
std::vector<double> inverse(std::vector<double> a, std::size_t n) {
  std::vector<double> inv(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double piv = a[c * n + c];
    for (std::size_t j = 0; j < n; ++j) {
      a[c * n + j] /= piv;
      inv[c * n + j] /= piv;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      for (std::size_t j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  return inv;
}

// Stationary-start fits: the information that orvanet_covariance_options
// reports in pi's logits and the emission parameters against second
// differences of the log-likelihood with init = the stationary
// distribution (written here by power iteration), the covariance of pi
// and the emission against its inverse, and init's against the delta
// method through a numerical Jacobian of the stationary distribution.
// With the emission fixed, only pi's block of the same Hessian.
TEST(CovarianceOptions, StationaryStartMatchesNumericalHessian) {
  struct Case {
    const char *name;
    std::int32_t family, K, n_seq, len, fixed;
    std::uint64_t seed;
  } cases[] = {{"gaussian 2, one sequence", ORVANET_GAUSSIAN, 2, 1, 600, 0, 31},
               {"poisson 3, four sequences", ORVANET_POISSON, 3, 4, 150, 0, 32},
               {"gaussian 2, emission fixed", ORVANET_GAUSSIAN, 2, 1, 600, ORVANET_PARAM_EMISSION, 33}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model truth = models_test::random_model(c.family, c.K, 1, c.seed);
    for (std::int32_t i = 0; i < c.K; ++i)
      for (std::int32_t j = 0; j < c.K; ++j)
        truth.pi[models_test::cells(i, c.K) + j] = i == j ? 0.85 - 0.05 * i : (0.15 + 0.05 * i) / (c.K - 1);
    truth.init = models_test::stationary(truth.pi, c.K);
    if (c.family == ORVANET_POISSON) truth.params = {1.0, 5.0, 12.0};
    if (c.family == ORVANET_GAUSSIAN) truth.params = {-1.0, 1.5, 1.0, 2.0};
    const Data d = simulate_many(truth, c.n_seq, c.len, c.seed * 10);
    Model m(c.family, c.K, 1);
    orvanet_fit_options o = chain_options(ORVANET_START_STATIONARY, c.fixed);
    if (c.fixed != 0) {
      m = truth;
      o.given = c.fixed;
    }
    orvanet_model out = m.view();
    ASSERT_EQ(orvanet_fit(&out, c.n_seq, d.lengths.data(), d.x.data(), &o, nullptr, nullptr, nullptr, nullptr),
              ORVANET_OK);
    const orvanet_model v = m.view();
    const std::size_t K = static_cast<std::size_t>(c.K);
    const std::size_t q = static_cast<std::size_t>(orvanet_natural_size(c.family, c.K, 1));
    const std::size_t p = static_cast<std::size_t>(orvanet_free_size(c.family, c.K, 1));
    std::vector<double> cov(q * q), info(p * p);
    std::vector<std::int32_t> flags(q, -1);
    ASSERT_EQ(orvanet_covariance_options(&v, &o, c.n_seq, d.lengths.data(), d.x.data(), 2, cov.data(), flags.data(),
                                         info.data(), nullptr, nullptr),
              ORVANET_OK);
    for (std::size_t a = 0; a < q; ++a)
      EXPECT_EQ(flags[a], a < K ? ORVANET_SE_STATIONARY : a < K + K * K || c.fixed == 0 ? 0 : ORVANET_SE_FIXED) << a;
    // The reference's free parameters: pi's logits (then the emission's,
    // unless fixed), in the header's order.
    const Free all(m);
    const std::size_t skip = K - 1, n_pi = K * (K - 1);
    const std::size_t r = c.fixed != 0 ? n_pi : p - skip;
    std::vector<double> theta(all.theta.begin() + static_cast<std::ptrdiff_t>(skip),
                              all.theta.begin() + static_cast<std::ptrdiff_t>(skip + r));
    std::vector<double> scale(all.scale.begin() + static_cast<std::ptrdiff_t>(skip),
                              all.scale.begin() + static_cast<std::ptrdiff_t>(skip + r));
    auto at = [&](const std::vector<double> &t) {
      std::vector<double> whole = all.theta;
      for (std::size_t i = 0; i < r; ++i) whole[skip + i] = t[i];
      Model x = all.at(whole);
      x.init = models_test::stationary(x.pi, c.K);
      return x;
    };
    const std::vector<double> ref = numerical_information_of(at, theta, scale, d);
    double largest = 0.0;
    for (double e : ref) largest = std::fmax(largest, std::fabs(e));
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < p; ++j) {
        const bool in = i >= skip && j >= skip && i < skip + r && j < skip + r;
        if (!in) {
          EXPECT_TRUE(std::isnan(info[i * p + j])) << i << "," << j;
          continue;
        }
        EXPECT_NEAR(info[i * p + j], ref[(i - skip) * r + (j - skip)], 1e-6 * largest) << i << "," << j;
      }
    // The free covariance, and the natural parameters from it: pi's
    // through the softmax, init's through the stationary distribution
    // (both Jacobians by central differences here), the emission's.
    const std::vector<double> free_cov = inverse(ref, r);
    std::vector<double> J(q * r, 0.0);
    for (std::size_t k = 0; k < r; ++k) {
      const double h = 1e-6;
      std::vector<double> up = theta, down = theta;
      up[k] += h;
      down[k] -= h;
      Model mu = at(up), md = at(down);
      for (std::size_t a = 0; a < K; ++a) J[a * r + k] = (mu.init[a] - md.init[a]) / (2 * h);
      for (std::size_t a = 0; a < K * K; ++a) J[(K + a) * r + k] = (mu.pi[a] - md.pi[a]) / (2 * h);
      for (std::size_t a = 0; a + K + K * K < q; ++a)
        J[(K + K * K + a) * r + k] = (mu.params[a] - md.params[a]) / (2 * h);
    }
    for (std::size_t a = 0; a < q; ++a)
      for (std::size_t b = 0; b < q; ++b) {
        double want = 0.0;
        for (std::size_t i = 0; i < r; ++i)
          for (std::size_t j = 0; j < r; ++j) want += J[a * r + i] * free_cov[i * r + j] * J[b * r + j];
        const double got = cov[a * q + b];
        if (flags[a] == ORVANET_SE_FIXED || flags[b] == ORVANET_SE_FIXED) {
          EXPECT_TRUE(std::isnan(got)) << a << "," << b;
          continue;
        }
        const double size = std::sqrt(std::fabs(cov[a * q + a] * cov[b * q + b]));
        EXPECT_NEAR(got, want, 1e-4 * size + 1e-14) << a << "," << b;
      }
    // init sums to 1: its covariance's rows sum to 0.
    for (std::size_t a = 0; a < K; ++a) {
      EXPECT_GT(cov[a * q + a], 0.0) << a;
      double row = 0.0;
      for (std::size_t b = 0; b < K; ++b) row += cov[a * q + b];
      EXPECT_NEAR(row, 0.0, 1e-12);
    }
  }
}

// pi fixed under the stationary start: init follows a fixed pi (NaN,
// both flags); init fixed without it: init alone NaN. Priors change no
// bit (the likelihood's information), and the zero options are
// orvanet_covariance, bit for bit.
TEST(CovarianceOptions, FixedGroupsPriorsAndZeroOptions) {
  Model truth = models_test::random_model(ORVANET_POISSON, 2, 1, 41);
  truth.pi = {0.9, 0.1, 0.2, 0.8};
  truth.init = {0.5, 0.5};
  truth.params = {2.0, 9.0};
  const Data d = simulate_many(truth, 5, 100, 42);
  Model m = fitted(truth, d);
  const orvanet_model v = m.view();
  const std::size_t q = 8;
  std::vector<double> plain(q * q), cov(q * q);
  std::vector<std::int32_t> flags(q), plain_flags(q);
  ASSERT_EQ(orvanet_covariance(&v, 5, d.lengths.data(), d.x.data(), 1, plain.data(), plain_flags.data(), nullptr,
                               nullptr, nullptr),
            ORVANET_OK);
  orvanet_fit_options o{};
  ASSERT_EQ(orvanet_covariance_options(&v, &o, 5, d.lengths.data(), d.x.data(), 1, cov.data(), flags.data(), nullptr,
                                       nullptr, nullptr),
            ORVANET_OK);
  EXPECT_TRUE(models_test::same_bits(cov, plain));
  EXPECT_EQ(flags, plain_flags);
  const double pi_prior[4] = {3.0, 1.0, 1.0, 3.0}, init_prior[2] = {2.0, 2.0};
  o.pi_prior = pi_prior;
  o.init_prior = init_prior;
  o.stickiness = 4.0;
  ASSERT_EQ(orvanet_covariance_options(&v, &o, 5, d.lengths.data(), d.x.data(), 1, cov.data(), nullptr, nullptr,
                                       nullptr, nullptr),
            ORVANET_OK);
  EXPECT_TRUE(models_test::same_bits(cov, plain));

  struct Case {
    const char *name;
    std::int32_t start, fixed;
    std::vector<std::int32_t> want;
  } cases[] = {
      {"stationary, pi fixed", ORVANET_START_STATIONARY, ORVANET_PARAM_PI,
       {ORVANET_SE_STATIONARY | ORVANET_SE_FIXED, ORVANET_SE_STATIONARY | ORVANET_SE_FIXED, ORVANET_SE_FIXED,
        ORVANET_SE_FIXED, ORVANET_SE_FIXED, ORVANET_SE_FIXED, 0, 0}},
      {"stationary, init bit ignored", ORVANET_START_STATIONARY, ORVANET_PARAM_INIT,
       {ORVANET_SE_STATIONARY, ORVANET_SE_STATIONARY, 0, 0, 0, 0, 0, 0}},
      {"estimate, init fixed", ORVANET_START_ESTIMATE, ORVANET_PARAM_INIT,
       {ORVANET_SE_FIXED, ORVANET_SE_FIXED, 0, 0, 0, 0, 0, 0}},
      {"estimate, everything fixed", ORVANET_START_ESTIMATE,
       ORVANET_PARAM_INIT | ORVANET_PARAM_PI | ORVANET_PARAM_EMISSION, std::vector<std::int32_t>(8, ORVANET_SE_FIXED)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    orvanet_fit_options oc{};
    oc.start = c.start;
    oc.fixed = c.fixed;
    ASSERT_EQ(orvanet_covariance_options(&v, &oc, 5, d.lengths.data(), d.x.data(), 1, cov.data(), flags.data(),
                                         nullptr, nullptr, nullptr),
              ORVANET_OK);
    // Without the stationary start the fit's init keeps its own boundary
    // flag (five sequences that each start in state 0 or 1 with
    // near-certainty put it at a vertex).
    std::vector<std::int32_t> want = c.want;
    if (c.start == ORVANET_START_ESTIMATE)
      for (std::size_t a = 0; a < q; ++a) want[a] |= plain_flags[a];
    EXPECT_EQ(flags, want);
    for (std::size_t a = 0; a < q; ++a)
      EXPECT_EQ(std::isnan(cov[a * q + a]), (want[a] & (ORVANET_SE_FIXED | ORVANET_SE_BOUNDARY)) != 0) << a;
  }
  // With init fixed, the others' covariance is that of the full
  // information's block without init's logit, inverted.
  orvanet_fit_options oi{};
  oi.fixed = ORVANET_PARAM_INIT;
  const std::size_t p = 5;
  std::vector<double> info_all(p * p), info_fixed(p * p);
  ASSERT_EQ(orvanet_covariance(&v, 5, d.lengths.data(), d.x.data(), 1, plain.data(), nullptr, info_all.data(), nullptr,
                               nullptr),
            ORVANET_OK);
  ASSERT_EQ(orvanet_covariance_options(&v, &oi, 5, d.lengths.data(), d.x.data(), 1, cov.data(), nullptr,
                                       info_fixed.data(), nullptr, nullptr),
            ORVANET_OK);
  for (std::size_t i = 1; i < p; ++i)
    for (std::size_t j = 1; j < p; ++j) EXPECT_EQ(info_fixed[i * p + j], info_all[i * p + j]);
  std::vector<double> block(16);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) block[i * 4 + j] = info_all[(i + 1) * p + j + 1];
  const std::vector<double> inv = inverse(block, 4);
  // rate[1]'s variance: rate^2 times its log-rate's.
  EXPECT_NEAR(cov[7 * q + 7], m.params[1] * m.params[1] * inv[15], 1e-9 * cov[7 * q + 7]);
}

TEST(CovarianceOptions, Failures) {
  Model m(ORVANET_POISSON, 2, 1);
  m.init = {1.0, 0.0};
  m.pi = {1.0, 0.0, 0.0, 1.0};  // two closed classes: no stationary distribution
  m.params = {2.0, 5.0};
  const Data d{{1.0, 2.0, 3.0, 2.0}, {4}};
  const orvanet_model v = m.view();
  std::vector<double> cov(64);
  orvanet_fit_options o{};
  o.start = ORVANET_START_STATIONARY;
  EXPECT_EQ(orvanet_covariance_options(&v, &o, 1, d.lengths.data(), d.x.data(), 1, cov.data(), nullptr, nullptr,
                                       nullptr, nullptr),
            ORVANET_ERR_STATIONARY);
  const struct {
    const char *name;
    std::int32_t start, fixed;
    double stickiness;
  } bad[] = {{"start", 5, 0, 0.0}, {"fixed bits", 0, 8, 0.0}, {"stickiness", 0, 0, -1.0}};
  for (const auto &b : bad) {
    SCOPED_TRACE(b.name);
    orvanet_fit_options ob{};
    ob.start = b.start;
    ob.fixed = b.fixed;
    ob.stickiness = b.stickiness;
    EXPECT_EQ(orvanet_covariance_options(&v, &ob, 1, d.lengths.data(), d.x.data(), 1, cov.data(), nullptr, nullptr,
                                         nullptr, nullptr),
              ORVANET_ERR_ARGUMENT);
  }
}

}  // namespace
