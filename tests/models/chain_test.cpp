// chain_test.cpp - the chain's options of a fit: the stationary
// distribution and its failures, the stationary start (a log-likelihood
// that never decreases, a zero gradient at the end), the Dirichlet MAP
// M-step against a hand computation, fixed groups, the warm start, bad
// options, and the same bits on every thread count.
//
// Contents: Stationary.* (against a power iteration of the lazy chain in
// long double; the chains without a unique one), StationaryMstep.* (its
// gradient by central differences in long double), StationaryFit.*,
// PriorMstep.*, FixedGroups.*, WarmStart.*, ChainOptions.*.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::cells;
using models_test::Model;
using models_test::same_bits;

// The reference: the stationary distribution as the limit of the lazy
// chain (I + P) / 2 (aperiodic whatever P is), in long double.
std::vector<double> lazy_power(const std::vector<double> &pi, std::int32_t K) {
  std::vector<long double> p(cells(1, K), 1.0L / K), q(cells(1, K));
  for (int it = 0; it < 20000; ++it) {
    for (std::int32_t j = 0; j < K; ++j) {
      long double s = 0.5L * p[j];
      for (std::int32_t i = 0; i < K; ++i) s += 0.5L * p[i] * pi[cells(i, K) + j];
      q[j] = s;
    }
    long double total = 0.0L;
    for (const long double v : q) total += v;
    for (std::int32_t j = 0; j < K; ++j) p[j] = q[j] / total;
  }
  return std::vector<double>(p.begin(), p.end());
}

struct StationaryCase {
  const char *name;
  std::int32_t K;
  std::vector<double> pi;
};

TEST(Stationary, MatchesTheLazyChainsLimit) {
  std::vector<StationaryCase> cases = {
      {"one state", 1, {1.0}},
      {"two states", 2, {0.9, 0.1, 0.3, 0.7}},
      {"periodic (one class)", 2, {0.0, 1.0, 1.0, 0.0}},
      {"period three", 3, {0, 1, 0, 0, 0, 1, 1, 0, 0}},
      {"a transient state", 3, {0.5, 0.25, 0.25, 0.0, 0.6, 0.4, 0.0, 0.2, 0.8}},
      {"sparse", 4, {0.5, 0.5, 0, 0, 0, 0.5, 0.5, 0, 0, 0, 0.5, 0.5, 0.5, 0, 0, 0.5}},
  };
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const std::int32_t K = static_cast<std::int32_t>(seed) + 1;
    cases.push_back({"random", K, models_test::random_chain(1, K, seed, seed % 2 ? 0.3 : 0.0).pi});
  }
  for (const StationaryCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", K = " + std::to_string(c.K));
    std::vector<double> got(cells(1, c.K));
    ASSERT_EQ(orvanet_stationary(c.K, c.pi.data(), got.data()), ORVANET_OK);
    const std::vector<double> want = lazy_power(c.pi, c.K);
    double total = 0.0;
    for (std::int32_t k = 0; k < c.K; ++k) {
      EXPECT_NEAR(got[k], want[k], 1e-13) << "state " << k;
      EXPECT_GE(got[k], 0.0);
      total += got[k];
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
  }
  // A transient state has exactly 0.
  std::vector<double> d(3);
  ASSERT_EQ(orvanet_stationary(3, cases[4].pi.data(), d.data()), ORVANET_OK);
  EXPECT_EQ(d[0], 0.0);
}

// "Unique" means one closed class of the graph of pi's positive entries:
// chains with two are refused, periodic or not; malformed matrices are
// argument errors.
TEST(Stationary, RefusesChainsWithoutAUniqueOne) {
  const std::vector<StationaryCase> none = {
      {"identity", 2, {1, 0, 0, 1}},
      {"two closed pairs, periodic", 4, {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}},
      {"two absorbing states and a transient one", 3, {1, 0, 0, 0.5, 0, 0.5, 0, 0, 1}},
  };
  for (const StationaryCase &c : none) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(cells(1, c.K));
    EXPECT_EQ(orvanet_stationary(c.K, c.pi.data(), out.data()), ORVANET_ERR_STATIONARY);
  }
  EXPECT_NE(std::string(orvanet_status_text(ORVANET_ERR_STATIONARY)).find("pi"), std::string::npos);
  const std::vector<StationaryCase> bad = {
      {"row sum 0.9", 2, {0.8, 0.1, 0.5, 0.5}},
      {"negative", 2, {1.5, -0.5, 0.5, 0.5}},
      {"NaN", 2, {NAN, 1.0, 0.5, 0.5}},
  };
  for (const StationaryCase &c : bad) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(cells(1, c.K));
    EXPECT_EQ(orvanet_stationary(c.K, c.pi.data(), out.data()), ORVANET_ERR_ARGUMENT);
  }
  double out[2];
  EXPECT_EQ(orvanet_stationary(0, none[0].pi.data(), out), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_stationary(2, nullptr, out), ORVANET_ERR_ARGUMENT);
}

// Data of a Gaussian chain: n positions cut into sequences of `len`.
struct Data {
  std::vector<double> x;
  std::vector<std::int32_t> lengths;
};

Data gaussian_data(std::int32_t K, std::int32_t n, std::int32_t len, std::uint64_t seed) {
  Model m(ORVANET_GAUSSIAN, K, 1);
  for (std::int32_t j = 0; j < K; ++j) {
    m.init[j] = 1.0 / K;
    for (std::int32_t i = 0; i < K; ++i) m.pi[cells(j, K) + i] = j == i ? 0.8 : 0.2 / (K - 1);
    m.mean(j) = 2.0 * j;
    m.var(j) = 1.0;
  }
  // A first row that rarely leaves state 0 (and never for state 2).
  m.pi[0] = 0.95;
  m.pi[1] = 0.05;
  if (K > 2) m.pi[2] = 0.0;
  Data d{models_test::simulate(m, n, seed).x, {}};
  for (std::int32_t at = 0; at < n; at += len) d.lengths.push_back(std::min(len, n - at));
  return d;
}

struct Fitted {
  int status;
  Model model;
  std::vector<double> history;
};

Fitted fit(std::int32_t family, std::int32_t K, std::int32_t dim, const Data &d, const orvanet_fit_options &o,
           const Model *given = nullptr) {
  Fitted f{0, given != nullptr ? *given : Model(family, K, dim), std::vector<double>(cells(1, o.n_iter + 1))};
  orvanet_model view = f.model.view();
  std::int32_t nh = 0;
  f.status = orvanet_fit(&view, static_cast<std::int32_t>(d.lengths.size()), d.lengths.data(), d.x.data(), &o,
                         f.history.data(), &nh, nullptr, nullptr);
  f.history.resize(f.status == ORVANET_OK ? static_cast<std::size_t>(nh) : 0);
  return f;
}

orvanet_fit_options options(std::int32_t n_iter, double tol, std::int32_t threads = 1) {
  orvanet_fit_options o{};
  o.n_init = 1;
  o.n_iter = n_iter;
  o.tol = tol;
  o.seed = 3;
  o.var_floor = -1.0;
  o.n_threads = threads;
  return o;
}

double loglik(Model m, const Data &d) {
  orvanet_model view = m.view();
  const std::int64_t ns = orvanet_stats_size(m.family, m.K, m.dim);
  std::vector<double> stats(cells(static_cast<std::int64_t>(d.lengths.size()), ns));
  EXPECT_EQ(orvanet_estep_many(&view, static_cast<std::int32_t>(d.lengths.size()), d.lengths.data(), d.x.data(),
                               stats.data(), nullptr, nullptr),
            ORVANET_OK);
  double total = 0.0;
  for (std::size_t s = 0; s < d.lengths.size(); ++s) total += stats[s * ns];
  return total;
}

// The log-likelihood under the stationary start, as a function of the
// log-odds theta_ji = log(pi_ji / pi_jj) of the off-diagonal cells.
double stationary_loglik(Model m, const Data &d) {
  EXPECT_EQ(orvanet_stationary(m.K, m.pi.data(), m.init.data()), ORVANET_OK);
  return loglik(m, d);
}

TEST(StationaryFit, NeverDecreasesAndEndsAtAZeroGradient) {
  for (const std::int32_t K : {2, 3}) {
    SCOPED_TRACE("K = " + std::to_string(K));
    const Data d = gaussian_data(K, 1200, 40, 11 + K);  // 30 sequences: the init term weighs
    orvanet_fit_options o = options(5000, 0.0);  // to the last bit: EM's own noise is some 1e-6 here
    o.start = ORVANET_START_STATIONARY;
    const Fitted f = fit(ORVANET_GAUSSIAN, K, 1, d, o);
    ASSERT_EQ(f.status, ORVANET_OK);
    ASSERT_GE(f.history.size(), 3u);
    for (std::size_t i = 1; i < f.history.size(); ++i)
      EXPECT_GE(f.history[i], f.history[i - 1] - 1e-10 * std::fabs(f.history[i - 1])) << "iteration " << i;
    // init is pi's stationary distribution, bit for bit, and the history
    // ends with the score of the returned model.
    std::vector<double> delta(cells(1, K));
    ASSERT_EQ(orvanet_stationary(K, f.model.pi.data(), delta.data()), ORVANET_OK);
    EXPECT_TRUE(same_bits(f.model.init, delta));
    EXPECT_EQ(f.history.back(), loglik(f.model, d));
    // The gradient of the log-likelihood in pi's log-odds, by central
    // differences: zero to the fit's tolerance (the differences' own error
    // is some 1e-7 here).
    const double h = 1e-5;
    for (std::int32_t j = 0; j < K; ++j) {
      for (std::int32_t i = 0; i < K; ++i) {
        if (i == j) continue;
        auto at = [&](double step) {
          Model m = f.model;
          double *row = m.pi.data() + cells(j, K);
          const double ref = row[j];
          std::vector<double> theta(cells(1, K));
          for (std::int32_t l = 0; l < K; ++l) theta[l] = std::log(row[l] / ref);
          theta[i] += step;
          double s = 0.0;
          for (std::int32_t l = 0; l < K; ++l) s += std::exp(theta[l]);
          for (std::int32_t l = 0; l < K; ++l) row[l] = std::exp(theta[l]) / s;
          return stationary_loglik(m, d);
        };
        const double g = (at(h) - at(-h)) / (2 * h);
        EXPECT_LT(std::fabs(g), 1e-4) << "cell " << j << ", " << i;
      }
    }
    // Not the estimate start's maximum: that one, scored with the
    // stationary start, is lower.
    const Fitted e = fit(ORVANET_GAUSSIAN, K, 1, d, options(500, 1e-13));
    ASSERT_EQ(e.status, ORVANET_OK);
    EXPECT_GT(f.history.back(), stationary_loglik(e.model, d));
  }
}

// The chain's part of the expected complete-data log-likelihood under the
// stationary start, F(pi) = sum_k c_k log delta_k + sum_ji b_ji log pi_ji,
// in long double, delta by the lazy chain's limit; pi from log-odds against
// the diagonal.
long double chain_objective(const std::vector<long double> &theta, std::int32_t K, const double *c,
                            const double *b) {
  std::vector<double> pi(cells(K, K));
  std::vector<long double> lpi(cells(K, K));
  for (std::int32_t j = 0; j < K; ++j) {
    long double s = 0.0L;
    for (std::int32_t i = 0; i < K; ++i) s += std::exp(theta[cells(j, K) + i]);
    for (std::int32_t i = 0; i < K; ++i) {
      lpi[cells(j, K) + i] = std::exp(theta[cells(j, K) + i]) / s;
      pi[cells(j, K) + i] = static_cast<double>(lpi[cells(j, K) + i]);
    }
  }
  // The limit in long double, on the long double matrix.
  std::vector<long double> p(cells(1, K), 1.0L / K), q(cells(1, K));
  for (int it = 0; it < 20000; ++it) {
    long double total = 0.0L;
    for (std::int32_t j = 0; j < K; ++j) {
      long double v = 0.5L * p[j];
      for (std::int32_t i = 0; i < K; ++i) v += 0.5L * p[i] * lpi[cells(i, K) + j];
      q[j] = v;
      total += v;
    }
    for (std::int32_t j = 0; j < K; ++j) p[j] = q[j] / total;
  }
  long double f = 0.0L;
  for (std::int32_t k = 0; k < K; ++k) f += c[k] * std::log(p[k]);
  for (std::size_t q2 = 0; q2 < cells(K, K); ++q2) f += b[q2] * std::log(lpi[q2]);
  return f;
}

// The gradient of F in the log-odds theta_ji = log(pi_ji / pi_jj), by
// central differences in long double; its largest component.
double objective_gradient(const std::vector<double> &pi, std::int32_t K, const double *c, const double *b) {
  std::vector<long double> theta(cells(K, K));
  for (std::int32_t j = 0; j < K; ++j)
    for (std::int32_t i = 0; i < K; ++i)
      theta[cells(j, K) + i] = std::log(static_cast<long double>(pi[cells(j, K) + i]) / pi[cells(j, K) + j]);
  const long double h = 1e-6L;
  double largest = 0.0;
  for (std::int32_t j = 0; j < K; ++j) {
    for (std::int32_t i = 0; i < K; ++i) {
      if (i == j) continue;
      std::vector<long double> up = theta, down = theta;
      up[cells(j, K) + i] += h;
      down[cells(j, K) + i] -= h;
      const long double g = (chain_objective(up, K, c, b) - chain_objective(down, K, c, b)) / (2 * h);
      largest = std::max(largest, static_cast<double>(std::fabs(g)));
    }
  }
  return largest;
}

// One M-step of the stationary start maximises F for the E-step's counts:
// its gradient is zero to the documented 1e-10 of the total count (the
// closed-form rows, where the step starts, are far from it), and F is not
// below its value at the previous pi or at the closed-form rows.
TEST(StationaryMstep, MaximisesTheChainsExpectedLogLikelihood) {
  for (const std::int32_t K : {2, 3}) {
    SCOPED_TRACE("K = " + std::to_string(K));
    Model m = models_test::random_model(ORVANET_GAUSSIAN, K, 1, 40 + K);
    ASSERT_EQ(orvanet_stationary(K, m.pi.data(), m.init.data()), ORVANET_OK);
    const Data d = gaussian_data(K, 600, 20, 70 + K);
    orvanet_model view = m.view();
    const std::int64_t ns = orvanet_stats_size(ORVANET_GAUSSIAN, K, 1);
    std::vector<double> each(cells(static_cast<std::int64_t>(d.lengths.size()), ns)), acc(ns, 0.0);
    ASSERT_EQ(orvanet_estep_many(&view, static_cast<std::int32_t>(d.lengths.size()), d.lengths.data(), d.x.data(),
                                 each.data(), nullptr, nullptr),
              ORVANET_OK);
    for (std::size_t s = 0; s < d.lengths.size(); ++s) orvanet_stats_add(ns, acc.data(), each.data() + s * ns);
    const double *c = acc.data() + 2, *b = acc.data() + 2 + 2 * K;
    double total = 0.0;
    for (std::int32_t k = 0; k < K; ++k) total += c[k];
    for (std::int32_t q = 0; q < K * K; ++q) total += b[q];
    orvanet_fit_options o{};
    o.start = ORVANET_START_STATIONARY;
    Model out(ORVANET_GAUSSIAN, K, 1), plain(ORVANET_GAUSSIAN, K, 1);
    orvanet_model ov = out.view(), pv = plain.view();
    std::vector<double> floors = {1e-6};
    ASSERT_EQ(orvanet_mstep_options(&view, acc.data(), nullptr, floors.data(), &o, &ov), ORVANET_OK);
    ASSERT_EQ(orvanet_mstep(&view, acc.data(), nullptr, floors.data(), &pv), ORVANET_OK);
    EXPECT_LT(objective_gradient(out.pi, K, c, b), 2e-10 * total);
    EXPECT_GT(objective_gradient(plain.pi, K, c, b), 1e-3);
    auto at = [&](const std::vector<double> &pi) {
      std::vector<long double> theta(cells(K, K));
      for (std::size_t q = 0; q < theta.size(); ++q) theta[q] = std::log(static_cast<long double>(pi[q]));
      return chain_objective(theta, K, c, b);
    };
    EXPECT_GE(at(out.pi), at(plain.pi));
    EXPECT_GE(at(out.pi), at(m.pi));
    std::vector<double> delta(cells(1, K));
    ASSERT_EQ(orvanet_stationary(K, out.pi.data(), delta.data()), ORVANET_OK);
    EXPECT_TRUE(same_bits(out.init, delta));
    EXPECT_TRUE(same_bits(out.params, plain.params));  // the emissions are orvanet_mstep's
  }
}

TEST(StationaryFit, TheSameBitsOnEveryThreadCountAndWithPriors) {
  const Data d = gaussian_data(3, 900, 30, 5);
  const std::vector<double> init_prior = {2.0, 2.0, 2.0};
  const std::vector<double> pi_prior(9, 1.5);
  std::vector<Fitted> runs;
  for (const std::int32_t threads : {1, 2, 4}) {
    orvanet_fit_options o = options(60, 1e-10, threads);
    o.start = ORVANET_START_STATIONARY;
    o.init_prior = init_prior.data();
    o.pi_prior = pi_prior.data();
    o.stickiness = 5.0;
    runs.push_back(fit(ORVANET_GAUSSIAN, 3, 1, d, o));
    ASSERT_EQ(runs.back().status, ORVANET_OK);
  }
  for (std::size_t r = 1; r < runs.size(); ++r) {
    EXPECT_TRUE(same_bits(runs[r].model.pi, runs[0].model.pi));
    EXPECT_TRUE(same_bits(runs[r].model.params, runs[0].model.params));
    EXPECT_TRUE(same_bits(runs[r].history, runs[0].history));
  }
  // The history is the log-posterior: log-likelihood plus log-prior, never
  // decreasing.
  const Fitted &f = runs[0];
  for (std::size_t i = 1; i < f.history.size(); ++i)
    EXPECT_GE(f.history[i], f.history[i - 1] - 1e-10 * std::fabs(f.history[i - 1]));
  Model m = f.model;
  orvanet_model view = m.view();
  orvanet_fit_options o = options(60, 1e-10);
  o.init_prior = init_prior.data();
  o.pi_prior = pi_prior.data();
  o.stickiness = 5.0;
  EXPECT_EQ(f.history.back(), loglik(m, d) + orvanet_log_prior(&view, &o));
}

// The MAP M-step, by hand: max(count + alpha - 1, 0) over its sum, with
// priors below 1, one of which clips a cell to 0.
TEST(PriorMstep, MatchesAHandComputation) {
  Model m(ORVANET_POISSON, 2, 1);
  m.init = {0.6, 0.4};
  m.pi = {0.9, 0.1, 0.2, 0.8};
  m.params = {1.0, 5.0};
  const std::vector<double> x = {0, 1, 0, 2, 6, 5, 7, 4, 1, 0, 0, 5};
  const std::int64_t ns = orvanet_stats_size(ORVANET_POISSON, 2, 1);
  std::vector<double> stats(static_cast<std::size_t>(ns));
  orvanet_model view = m.view();
  ASSERT_EQ(orvanet_estep(&view, static_cast<std::int32_t>(x.size()), x.data(), stats.data(), nullptr), ORVANET_OK);
  const double *first = stats.data() + 2, *xi = stats.data() + 6;
  const std::vector<double> a0 = {3.0, 0.5};
  const std::vector<double> a = {2.0, 0.01, 1.0, 4.0};
  const double kappa = 10.0;
  orvanet_fit_options o{};
  o.init_prior = a0.data();
  o.pi_prior = a.data();
  o.stickiness = kappa;
  Model out(ORVANET_POISSON, 2, 1);
  orvanet_model ov = out.view();
  ASSERT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, nullptr, &o, &ov), ORVANET_OK);
  // By hand.
  const double c0 = first[0] + 2.0, c1 = std::max(first[1] - 0.5, 0.0);
  EXPECT_DOUBLE_EQ(out.init[0], c0 / (c0 + c1));
  EXPECT_DOUBLE_EQ(out.init[1], c1 / (c0 + c1));
  const double p00 = xi[0] + 1.0 + kappa, p01 = std::max(xi[1] - 0.99, 0.0);
  const double p10 = xi[2], p11 = xi[3] + 3.0 + kappa;
  EXPECT_DOUBLE_EQ(out.pi[0], p00 / (p00 + p01));
  EXPECT_DOUBLE_EQ(out.pi[1], p01 / (p00 + p01));
  EXPECT_DOUBLE_EQ(out.pi[2], p10 / (p10 + p11));
  EXPECT_DOUBLE_EQ(out.pi[3], p11 / (p10 + p11));
  EXPECT_LT(first[1], 0.5);  // init's alpha of 0.5 clips state 1 to 0
  EXPECT_EQ(out.init[1], 0.0);
  EXPECT_GT(xi[1], 0.99);  // pi's alpha of 0.01 does not clip
  // The emissions are orvanet_mstep's, bit for bit.
  Model plain(ORVANET_POISSON, 2, 1);
  orvanet_model pv = plain.view();
  ASSERT_EQ(orvanet_mstep(&view, stats.data(), nullptr, nullptr, &pv), ORVANET_OK);
  EXPECT_TRUE(same_bits(out.params, plain.params));
  // Zeroed options: orvanet_mstep, bit for bit.
  const orvanet_fit_options zero{};
  ASSERT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, nullptr, &zero, &ov), ORVANET_OK);
  EXPECT_TRUE(same_bits(out.init, plain.init));
  EXPECT_TRUE(same_bits(out.pi, plain.pi));
  // The log-prior, by hand (the zero cell left out).
  const double want = 2.0 * std::log(0.6) - 0.5 * std::log(0.4) + (1.0 + kappa) * std::log(0.9) +
                      (0.01 - 1.0) * std::log(0.1) + 0.0 + (3.0 + kappa) * std::log(0.8);
  EXPECT_NEAR(orvanet_log_prior(&view, &o), want, 1e-13);
}

Model given_model() {
  Model m(ORVANET_GAUSSIAN, 2, 1);
  m.init = {0.3, 0.7};
  m.pi = {0.6, 0.4, 0.25, 0.75};
  m.params = {200.0, 100.0, 4.0e4, 1.0e4};  // means in descending order: no relabelling
  return m;
}

TEST(WarmStart, NoIterationsReturnTheGivenParametersScored) {
  const Data d = gaussian_data(2, 300, 300, 9);
  const Model g = given_model();
  for (const std::int32_t start : {ORVANET_START_ESTIMATE, ORVANET_START_STATIONARY}) {
    SCOPED_TRACE("start " + std::to_string(start));
    orvanet_fit_options o = options(0, 1e-8);
    o.start = start;
    o.given = ORVANET_PARAM_INIT | ORVANET_PARAM_PI | ORVANET_PARAM_EMISSION;
    const Fitted f = fit(ORVANET_GAUSSIAN, 2, 1, d, o, &g);
    ASSERT_EQ(f.status, ORVANET_OK);
    EXPECT_TRUE(same_bits(f.model.pi, g.pi));
    EXPECT_TRUE(same_bits(f.model.params, g.params));
    Model scored = g;
    if (start == ORVANET_START_STATIONARY) {
      ASSERT_EQ(orvanet_stationary(2, g.pi.data(), scored.init.data()), ORVANET_OK);
      EXPECT_NEAR(scored.init[0], 0.25 / 0.65, 1e-15);
    }
    EXPECT_TRUE(same_bits(f.model.init, scored.init));
    ASSERT_EQ(f.history.size(), 1u);
    EXPECT_EQ(f.history[0], loglik(scored, d));
  }
  // Unusable given parameters are refused.
  Model bad = g;
  bad.params[2] = -1.0;
  orvanet_fit_options o = options(0, 1e-8);
  o.given = ORVANET_PARAM_EMISSION;
  EXPECT_EQ(fit(ORVANET_GAUSSIAN, 2, 1, d, o, &bad).status, ORVANET_ERR_ARGUMENT);
}

// Each group, and pairs of them, fixed: given ones keep the caller's bits;
// without `given` they keep the data's start (orvanet_init_model's).
TEST(FixedGroups, StayBitIdentical) {
  const Data d = gaussian_data(2, 400, 100, 21);
  const Model g = given_model();
  Model start(ORVANET_GAUSSIAN, 2, 1);
  orvanet_model sv = start.view();
  ASSERT_EQ(orvanet_init_model(&sv, static_cast<std::int64_t>(d.x.size()), d.x.data(), 3, 0, nullptr), ORVANET_OK);
  const std::int32_t I = ORVANET_PARAM_INIT, P = ORVANET_PARAM_PI, E = ORVANET_PARAM_EMISSION;
  for (const std::int32_t fixed : {I, P, E, I | P, P | E, I | E}) {
    for (const bool with_given : {true, false}) {
      SCOPED_TRACE("fixed " + std::to_string(fixed) + (with_given ? ", given" : ""));
      orvanet_fit_options o = options(30, 0.0);
      o.fixed = fixed;
      o.given = with_given ? I | P | E : 0;
      const Fitted f = fit(ORVANET_GAUSSIAN, 2, 1, d, o, with_given ? &g : nullptr);
      ASSERT_EQ(f.status, ORVANET_OK);
      const Model &want = with_given ? g : start;
      const Model &from = with_given ? g : start;
      if (fixed & I) EXPECT_TRUE(same_bits(f.model.init, want.init));
      if (fixed & P) EXPECT_TRUE(same_bits(f.model.pi, want.pi));
      if (fixed & E) EXPECT_TRUE(same_bits(f.model.params, want.params));
      // The free groups moved.
      if (!(fixed & P)) EXPECT_NE(f.model.pi, from.pi);
      if (!(fixed & E)) EXPECT_NE(f.model.params, from.params);
      for (std::size_t i = 1; i < f.history.size(); ++i)
        EXPECT_GE(f.history[i], f.history[i - 1] - 1e-10 * std::fabs(f.history[i - 1]));
    }
  }
  // The stationary start with pi fixed: init is pi's stationary distribution.
  orvanet_fit_options o = options(10, 0.0);
  o.start = ORVANET_START_STATIONARY;
  o.fixed = P;
  o.given = P;
  const Fitted f = fit(ORVANET_GAUSSIAN, 2, 1, d, o, &g);
  ASSERT_EQ(f.status, ORVANET_OK);
  EXPECT_TRUE(same_bits(f.model.pi, g.pi));
  std::vector<double> delta(2);
  ASSERT_EQ(orvanet_stationary(2, g.pi.data(), delta.data()), ORVANET_OK);
  EXPECT_TRUE(same_bits(f.model.init, delta));
}

TEST(ChainOptions, BadOnesAreRefused) {
  const Data d = gaussian_data(2, 100, 100, 2);
  const std::vector<double> zero_prior = {1.0, 0.0}, nan_prior = {1.0, NAN, 1.0, 1.0};
  struct Case {
    const char *name;
    void (*set)(orvanet_fit_options &, const std::vector<double> &, const std::vector<double> &);
  };
  const Case cases[] = {
      {"start 2", [](orvanet_fit_options &o, auto &, auto &) { o.start = 2; }},
      {"fixed bit 8", [](orvanet_fit_options &o, auto &, auto &) { o.fixed = 8; }},
      {"given -1", [](orvanet_fit_options &o, auto &, auto &) { o.given = -1; }},
      {"stickiness -1", [](orvanet_fit_options &o, auto &, auto &) { o.stickiness = -1.0; }},
      {"stickiness NaN", [](orvanet_fit_options &o, auto &, auto &) { o.stickiness = NAN; }},
      {"init prior 0", [](orvanet_fit_options &o, auto &z, auto &) { o.init_prior = z.data(); }},
      {"pi prior NaN", [](orvanet_fit_options &o, auto &, auto &n) { o.pi_prior = n.data(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    orvanet_fit_options o = options(5, 1e-8);
    c.set(o, zero_prior, nan_prior);
    EXPECT_EQ(fit(ORVANET_GAUSSIAN, 2, 1, d, o).status, ORVANET_ERR_ARGUMENT);
  }
  // A given pi without a unique stationary distribution, under the
  // stationary start.
  Model g = given_model();
  g.pi = {1.0, 0.0, 0.0, 1.0};
  orvanet_fit_options o = options(5, 1e-8);
  o.start = ORVANET_START_STATIONARY;
  o.given = ORVANET_PARAM_PI;
  EXPECT_EQ(fit(ORVANET_GAUSSIAN, 2, 1, d, o, &g).status, ORVANET_ERR_STATIONARY);
}

}  // namespace
