// The full, tied and spherical Gaussian families and the Gaussian mixtures:
// densities (whole rows and rows with missing dimensions) against a
// reference by Gaussian elimination in long double, the refused models, the
// flooring of a covariance that is not positive definite, the EM step with
// gaps (the log-likelihood never falls), sampling against the model's
// moments, the ordering of states, and a mixture of one component against
// the diagonal Gaussian.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::cells;
using orvanet_test::SplitMix64;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model of one of the three families with its parameters in the layout
// of the header, and accessors that hide it.
struct CovModel {
  std::int32_t family, K, d;
  // The arrays have the layout the library reads, and the parameters start at zero. A fresh object
  // is therefore storage for a fit to fill; it needs set_cov before it can serve as an input
  // model, since zero covariances are refused.
  std::vector<double> init, pi, params;
  CovModel(std::int32_t f, std::int32_t K_, std::int32_t d_)
      : family(f), K(K_), d(d_), init(cells(1, K_), 1.0 / K_), pi(cells(K_, K_)),
        params(static_cast<std::size_t>(orvanet_params_size(f, K_, d_))) {
    // Sticky transitions whose rows sum to 1: with K = 3 a row holds 0.9 on the diagonal and 0.1 /
    // 2 = 0.05 in the other two places. With K = 1 there is nowhere else to go, so the 0.9 is
    // replaced by 1 below.
    for (std::int32_t i = 0; i < K; ++i)
      for (std::int32_t j = 0; j < K; ++j) pi[cells(i, K) + j] = i == j ? 0.9 : 0.1 / (K > 1 ? K - 1 : 1);
    if (K == 1) pi[0] = 1.0;
  }
  // The view borrows the three arrays: it stays usable while this object lives and its vectors are
  // not resized, and what the library writes through it shows up in the accessors. A copy of the
  // object needs a view of its own.
  orvanet_model view() { return {family, K, d, init.data(), pi.data(), params.data()}; }
  // Doubles from one state's block to the next: mean, covariance, then the floored count for the
  // full family. With d = 2 that is 2 + 4 + 1 = 7, and 2 + 1 = 3 for spherical. Tied parameters
  // have no such blocks, so the accessors test for that family before using this stride.
  std::size_t row() const { return family == ORVANET_GAUSSIAN_SPHERICAL ? d + 1 : d + cells(d, d) + 1; }
  double &mean(std::int32_t k, std::int32_t q) {
    // Tied means are packed as K x d with nothing between them, followed by the single covariance
    // and its count; in the other families the mean opens the state's own row.
    return family == ORVANET_GAUSSIAN_TIED ? params[cells(k, d) + q] : params[k * row() + q];
  }
  // The covariance entry [q][r] of state k (spherical: the variance on the
  // diagonal, and 0 off it, as a value).
  double cov(std::int32_t k, std::int32_t q, std::int32_t r) const {
    if (family == ORVANET_GAUSSIAN_SPHERICAL) return q == r ? params[k * row() + d] : 0.0;
    // k plays no part here: the shared matrix starts after the K x d means, so every state reads
    // the same entries.
    if (family == ORVANET_GAUSSIAN_TIED) return params[cells(K, d) + cells(q, d) + r];
    return params[k * row() + d + cells(q, d) + r];
  }
  // The number of floorings the model records. Full keeps one per state and tied one for the
  // shared matrix. A spherical row ends at its variance and has no such slot, so this must not be
  // called for that family.
  double floored(std::int32_t k) const {
    if (family == ORVANET_GAUSSIAN_TIED) return params[cells(K, d) + cells(d, d)];
    return params[k * row() + d + cells(d, d)];
  }
  // Takes d x d values row by row, or a single variance for spherical. Nothing is symmetrised or
  // checked, which lets SizesAndRefusals store malformed matrices, and the floored count is left
  // as it was. For tied, k is ignored and the shared matrix is replaced.
  void set_cov(std::int32_t k, const std::vector<double> &c) {
    if (family == ORVANET_GAUSSIAN_SPHERICAL) {
      params[k * row() + d] = c[0];
      return;
    }
    double *p = family == ORVANET_GAUSSIAN_TIED ? &params[cells(K, d)] : &params[k * row() + d];
    for (std::size_t i = 0; i < cells(d, d); ++i) p[i] = c[i];
  }
};

// A random symmetric positive definite matrix A A^T / d + 0.3 I.
std::vector<double> random_spd(SplitMix64 &g, std::int32_t d) {
  std::vector<double> a(cells(d, d)), c(cells(d, d));
  for (double &v : a) v = 2.0 * g.unit() - 1.0;
  for (std::int32_t i = 0; i < d; ++i)
    for (std::int32_t j = 0; j < d; ++j) {
      // A A^T alone can be singular; starting the diagonal at 0.3 keeps every eigenvalue at 0.3 or
      // above, so the matrix is well inside what the library accepts.
      double s = i == j ? 0.3 : 0.0;
      for (std::int32_t l = 0; l < d; ++l) s += a[cells(i, d) + l] * a[cells(j, d) + l] / d;
      c[cells(i, d) + j] = s;
    }
  // Copies the lower triangle over the upper, so the symmetry holds by construction and not by how
  // two sums happen to round. The library refuses a matrix that is not symmetric.
  for (std::int32_t i = 0; i < d; ++i)
    for (std::int32_t j = 0; j < i; ++j) c[cells(j, d) + i] = c[cells(i, d) + j];
  return c;
}

// The same arguments give the same model. Means are drawn before covariances, so changing the
// order of the draws changes every model built from a given seed, and with it the data of the
// tests. The floored counts stay at 0.
CovModel random_cov_model(std::int32_t family, std::int32_t K, std::int32_t d, std::uint64_t seed) {
  SplitMix64 g{seed};
  CovModel m(family, K, d);
  for (std::int32_t k = 0; k < K; ++k)
    for (std::int32_t q = 0; q < d; ++q) m.mean(k, q) = 6.0 * g.unit() - 3.0;
  // Tied has one matrix for all states, so the loop runs once for it, whatever K is.
  for (std::int32_t k = 0; k < (family == ORVANET_GAUSSIAN_TIED ? 1 : K); ++k) {
    if (family == ORVANET_GAUSSIAN_SPHERICAL)
      m.set_cov(k, {0.5 + 1.5 * g.unit()});
    else
      m.set_cov(k, random_spd(g, d));
  }
  return m;
}

// log N(x_o; mean_o, C_oo) over the observed dimensions of x, by Gaussian
// elimination with partial pivoting in long double: the determinant from
// the pivots and the quadratic form from solving C_oo y = x_o - mean_o.
template <typename Mean, typename Cov>
long double reference_log_density(std::int32_t d, Mean mean, Cov cov, const double *x) {
  // Maps positions in the reduced system to dimensions of x. With d = 4 and x[1] missing, o = {0,
  // 2, 3}, and the density is the marginal over those three: rows and columns of the missing
  // dimension are simply left out.
  std::vector<std::int32_t> o;
  for (std::int32_t q = 0; q < d; ++q)
    if (!std::isnan(x[q])) o.push_back(q);
  const std::size_t n = o.size();
  // With nothing observed the marginal density is 1, so its log is 0. The library is held to the
  // same value for a row that is entirely missing.
  if (n == 0) return 0.0L;
  // An augmented matrix of n rows and n + 1 columns: C_oo on the left and the residual x_o -
  // mean_o in the last column, so that one elimination serves both the determinant and the solve.
  std::vector<long double> a(n * (n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) a[i * (n + 1) + j] = cov(o[i], o[j]);
    a[i * (n + 1) + n] = static_cast<long double>(x[o[i]]) - mean(o[i]);
  }
  // The elimination overwrites the last column, yet the quadratic form needs the original residual
  // as its left factor, so it is kept here first.
  const std::vector<long double> r0 = [&] {
    std::vector<long double> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = a[i * (n + 1) + n];
    return r;
  }();
  // Sum of the logs of the pivots. For {1, 0.5; 0.5, 1} the pivots are 1 and 1 - 0.5 * 0.5 = 0.75,
  // giving log 0.75, the log of the determinant.
  long double logdet = 0.0L;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t i = c + 1; i < n; ++i)
      if (std::fabs(a[i * (n + 1) + c]) > std::fabs(a[p * (n + 1) + c])) p = i;
    // Swaps whole rows, residual included, so the solution keeps its order. A swap flips the sign
    // of the determinant, which the absolute value below discards. When p equals c the row is
    // swapped with itself and nothing changes.
    for (std::size_t j = 0; j <= n; ++j) std::swap(a[c * (n + 1) + j], a[p * (n + 1) + j]);
    logdet += std::log(std::fabs(a[c * (n + 1) + c]));
    for (std::size_t i = c + 1; i < n; ++i) {
      // The factor is taken before the row is altered, since the loop below starts at column c and
      // overwrites the entry it comes from.
      const long double f = a[i * (n + 1) + c] / a[c * (n + 1) + c];
      for (std::size_t j = c; j <= n; ++j) a[i * (n + 1) + j] -= f * a[c * (n + 1) + j];
    }
  }
  std::vector<long double> y(n);
  // Back substitution from the last row up. The decrement inside the test lets an unsigned index
  // reach 0 without wrapping: n = 3 visits 2, 1, 0.
  for (std::size_t i = n; i-- > 0;) {
    long double s = a[i * (n + 1) + n];
    for (std::size_t j = i + 1; j < n; ++j) s -= a[i * (n + 1) + j] * y[j];
    y[i] = s / a[i * (n + 1) + i];
  }
  long double quad = 0.0L;
  for (std::size_t i = 0; i < n; ++i) quad += r0[i] * y[i];
  // n counts the observed dimensions, so the constant term shrinks with the gaps. One observed
  // value at its mean with variance 1 gives -0.5 * log(2 pi), about -0.919.
  return -0.5L * (n * std::log(2.0L * 3.14159265358979323846264338327950288L) + logdet + quad);
}

// Adapts a state of a CovModel to the template above through two accessors, so the same
// elimination also serves the mixtures' components. The model is not const because mean() returns
// a reference into it.
long double reference_log_density(CovModel &m, std::int32_t k, const double *x) {
  return reference_log_density(
      m.d, [&](std::int32_t q) { return m.mean(k, q); }, [&](std::int32_t q, std::int32_t r) { return m.cov(k, q, r); },
      x);
}

struct CovCase {
  const char *name;
  std::int32_t family, d;
  double gaps;  // the share of values made missing
};

void PrintTo(const CovCase &c, std::ostream *os) { *os << c.name; }

class CovarianceTypes : public ::testing::TestWithParam<CovCase> {};

// Data from the model's own sampler, some values then removed.
std::vector<double> sample_with_gaps(CovModel &m, std::int32_t n, double gaps, std::uint64_t seed) {
  std::vector<double> x(cells(n, m.d));
  std::vector<std::int32_t> states(static_cast<std::size_t>(n));
  const orvanet_model v = m.view();
  // EXPECT and not ASSERT: the fatal form returns without a value, which GoogleTest allows only in
  // functions returning void. After a failed draw the test therefore goes on, with the failure
  // recorded.
  EXPECT_EQ(orvanet_sample(&v, n, seed, x.data(), states.data()), ORVANET_OK);
  // The gaps come from a generator with a different seed from the one given to the sampler. Values
  // are removed one by one, not by row, so a row can lose some of its dimensions, all of them or
  // none.
  SplitMix64 g{seed + 1};
  for (double &value : x)
    if (g.unit() < gaps) value = kNaN;
  return x;
}

TEST_P(CovarianceTypes, DensitiesMatchEliminationInLongDouble) {
  const CovCase c = GetParam();
  CovModel m = random_cov_model(c.family, 3, c.d, 11);
  const std::int32_t n = 200;
  const std::vector<double> x = sample_with_gaps(m, n, c.gaps, 5);
  std::vector<double> logp(cells(n, 3));
  const orvanet_model v = m.view();
  ASSERT_EQ(orvanet_log_likelihoods(&v, n, x.data(), logp.data(), nullptr), ORVANET_OK);
  for (std::int32_t t = 0; t < n; ++t)
    for (std::int32_t k = 0; k < 3; ++k) {
      const long double want = reference_log_density(m, k, &x[cells(t, c.d)]);
      const double got = logp[cells(t, 3) + k];
      // The tolerance is relative for values larger than 1 in size and absolute below that, so a
      // log-density that happens to lie near 0 does not demand an impossible precision.
      EXPECT_LE(std::fabs(got - want), 1e-12 * std::fmax(1.0L, std::fabs(want))) << "t " << t << " state " << k;
    }
}

// EM with gaps in the data: the log-likelihood never falls, the model stays
// usable, and a fit from the library's start gets near the truth.
TEST_P(CovarianceTypes, FitNeverLosesLikelihoodAndRecoversTheMeans) {
  const CovCase c = GetParam();
  CovModel truth = random_cov_model(c.family, 2, c.d, 21);
  // Puts the second state 4 away from the first in each dimension, so the two can be told apart.
  // It also fixes their order, with state 0 the lower one, which the matching of states below
  // relies on.
  for (std::int32_t q = 0; q < c.d; ++q) truth.mean(1, q) = truth.mean(0, q) + 4.0;
  const std::int32_t n = 3000;
  const std::vector<double> x = sample_with_gaps(truth, n, c.gaps, 8);
  CovModel fit(c.family, 2, c.d);
  orvanet_model out = fit.view();
  // Value-initialised, so options not named below are zero or null.
  orvanet_fit_options o{};
  o.n_init = 1;
  o.n_iter = 60;
  o.tol = 0.0;
  o.var_floor = -1.0;
  o.n_threads = 1;
  // One entry for the starting model and one after each iteration: 60 iterations need 61 places.
  std::vector<double> history(61);
  std::int32_t n_history = 0, converged = 0;
  ASSERT_EQ(orvanet_fit(&out, 1, &n, x.data(), &o, history.data(), &n_history, &converged, nullptr), ORVANET_OK);
  for (std::int32_t i = 1; i < n_history; ++i)
    EXPECT_GE(history[i], history[i - 1] - 1e-9 * std::fabs(history[i - 1])) << "iteration " << i;
  // States may come out in either order (tied keeps the fit's order).
  const bool swapped = fit.mean(0, 0) > fit.mean(1, 0);
  for (std::int32_t k = 0; k < 2; ++k)
    for (std::int32_t q = 0; q < c.d; ++q)
      EXPECT_NEAR(fit.mean(swapped ? 1 - k : k, q), truth.mean(k, q), 0.15) << "state " << k << " dim " << q;
  // Compares the covariance of true state 0. For tied the state index makes no difference, since
  // both states read the shared matrix.
  for (std::int32_t q = 0; q < c.d; ++q)
    for (std::int32_t r = 0; r < c.d; ++r)
      EXPECT_NEAR(fit.cov(swapped ? 1 : 0, q, r), truth.cov(0, q, r), 0.2) << q << "," << r;
}

// The draws of one state have the model's mean and covariance, within
// five standard errors.
TEST_P(CovarianceTypes, DrawsHaveTheModelsMoments) {
  const CovCase c = GetParam();
  // With a single state the hidden path is constant, so every row is a draw from the same
  // Gaussian. The gaps of the case are not used: one NaN would spoil the sums.
  CovModel m = random_cov_model(c.family, 1, c.d, 31);
  const std::int32_t n = 40000;
  const std::vector<double> x = sample_with_gaps(m, n, 0.0, 2);
  for (std::int32_t q = 0; q < c.d; ++q) {
    double s = 0.0;
    for (std::int32_t t = 0; t < n; ++t) s += x[cells(t, c.d) + q];
    EXPECT_NEAR(s / n, m.mean(0, q), 5.0 * std::sqrt(m.cov(0, q, q) / n));
    for (std::int32_t r = 0; r <= q; ++r) {
      double cqr = 0.0;
      // Deviations are taken from the model's mean and not the sample's, so dividing by n, not n -
      // 1, gives an unbiased estimate.
      for (std::int32_t t = 0; t < n; ++t)
        cqr += (x[cells(t, c.d) + q] - m.mean(0, q)) * (x[cells(t, c.d) + r] - m.mean(0, r));
      cqr /= n;
      // For Gaussians the product of two centred values has variance C_qq C_rr + C_qr^2. On the
      // diagonal with variance 1 that is 2, so the standard error is sqrt(2 / 40000), about
      // 0.0071, and the bound about 0.035.
      const double se = std::sqrt((m.cov(0, q, q) * m.cov(0, r, r) + m.cov(0, q, r) * m.cov(0, q, r)) / n);
      EXPECT_NEAR(cqr, m.cov(0, q, r), 5.0 * se) << q << "," << r;
    }
  }
}

// The gaps differ in what they reach: with several dimensions they mostly leave partial rows,
// whereas in full_one_dim a single missing value empties the row and tests the log-density of 0.
INSTANTIATE_TEST_SUITE_P(Types, CovarianceTypes,
                         ::testing::Values(CovCase{"full", ORVANET_GAUSSIAN_FULL, 3, 0.0},
                                           CovCase{"full_gaps", ORVANET_GAUSSIAN_FULL, 4, 0.2},
                                           CovCase{"full_one_dim", ORVANET_GAUSSIAN_FULL, 1, 0.1},
                                           CovCase{"tied", ORVANET_GAUSSIAN_TIED, 3, 0.0},
                                           CovCase{"tied_gaps", ORVANET_GAUSSIAN_TIED, 4, 0.2},
                                           CovCase{"spherical", ORVANET_GAUSSIAN_SPHERICAL, 3, 0.0},
                                           CovCase{"spherical_gaps", ORVANET_GAUSSIAN_SPHERICAL, 4, 0.2}),
                         [](const ::testing::TestParamInfo<CovCase> &i) { return std::string(i.param.name); });

// Sizes, the dimension limit, and the models every function refuses.
TEST(CovarianceModels, SizesAndRefusals) {
  EXPECT_EQ(orvanet_params_size(ORVANET_GAUSSIAN_FULL, 3, 2), 3 * (2 + 4 + 1));
  EXPECT_EQ(orvanet_params_size(ORVANET_GAUSSIAN_TIED, 3, 2), 3 * 2 + 4 + 1);
  EXPECT_EQ(orvanet_params_size(ORVANET_GAUSSIAN_SPHERICAL, 3, 2), 3 * 3);
  // The limit on the dimension belongs to the families that store a d x d matrix; spherical
  // accepts the same d, as the third check shows.
  EXPECT_EQ(orvanet_params_size(ORVANET_GAUSSIAN_FULL, 1, ORVANET_COV_MAX_DIM + 1), 0);
  EXPECT_EQ(orvanet_params_size(ORVANET_GAUSSIAN_TIED, 1, ORVANET_COV_MAX_DIM + 1), 0);
  EXPECT_GT(orvanet_params_size(ORVANET_GAUSSIAN_SPHERICAL, 1, ORVANET_COV_MAX_DIM + 1), 0);
  // The chain's part is 2 + 2 + 2 + 4 = 10, then come 2 x 3 first moments, 2 x 9 second moments
  // and a weight per state: 36 in total. MstepFloorsAZeroScatter fills this layout by hand.
  EXPECT_EQ(orvanet_stats_size(ORVANET_GAUSSIAN_FULL, 2, 3), 2 + 2 + 2 + 4 + 2 * 3 + 2 * 9 + 2);
  EXPECT_STREQ(orvanet_status_text(ORVANET_ERR_NOT_POSITIVE_DEFINITE),
               "a covariance could not be made positive definite by flooring its diagonal");

  const double x[2] = {0.0, 0.0};
  double logp[2];
  struct Bad {
    const char *what;
    std::int32_t family;
    std::vector<double> cov;
    double floored;
  };
  // Each entry has one defect and is otherwise acceptable, so the refusal can be put down to it.
  // The second matrix has determinant 1 - 4 = -3 and the singular one exactly 0; the negative
  // count comes with an identity covariance.
  const Bad bad[] = {
      {"not symmetric", ORVANET_GAUSSIAN_FULL, {1.0, 0.5, 0.4, 1.0}, 0.0},
      {"not positive definite", ORVANET_GAUSSIAN_FULL, {1.0, 2.0, 2.0, 1.0}, 0.0},
      {"singular", ORVANET_GAUSSIAN_TIED, {1.0, 1.0, 1.0, 1.0}, 0.0},
      {"NaN entry", ORVANET_GAUSSIAN_TIED, {1.0, kNaN, kNaN, 1.0}, 0.0},
      {"negative count", ORVANET_GAUSSIAN_FULL, {1.0, 0.0, 0.0, 1.0}, -1.0},
      {"zero variance", ORVANET_GAUSSIAN_SPHERICAL, {0.0}, 0.0},
      {"subnormal variance", ORVANET_GAUSSIAN_SPHERICAL, {DBL_MIN / 4}, 0.0},
  };
  for (const Bad &b : bad) {
    CovModel m(b.family, 1, 2);
    m.set_cov(0, b.cov);
    // With one state the count is the last double in both the full and the tied layout. In a
    // spherical model the last double is the variance, which must not be overwritten.
    if (b.family != ORVANET_GAUSSIAN_SPHERICAL) m.params.back() = b.floored;
    const orvanet_model v = m.view();
    EXPECT_EQ(orvanet_log_likelihoods(&v, 1, x, logp, nullptr), ORVANET_ERR_ARGUMENT) << b.what;
    std::vector<double> xs(4);
    std::int32_t states[2];
    EXPECT_EQ(orvanet_sample(&v, 2, 1, xs.data(), states), ORVANET_ERR_ARGUMENT) << b.what;
  }
  // An infinity is bad data, at its row.
  CovModel m = random_cov_model(ORVANET_GAUSSIAN_FULL, 2, 2, 1);
  // Two rows of two values. The infinity is value 2, hence row 1, and it is the row that is
  // reported. The NaN beside it is merely missing and does not excuse the row.
  const double inf_row[4] = {0.0, 1.0, std::numeric_limits<double>::infinity(), kNaN};
  std::int64_t where = -1;
  const orvanet_model v = m.view();
  double lp[4];
  EXPECT_EQ(orvanet_log_likelihoods(&v, 2, inf_row, lp, &where), ORVANET_ERR_DATA);
  EXPECT_EQ(where, 1);
}

// Two columns equal: every state's scatter is singular, so every M-step
// floors the covariance until its factor exists. The fit stays finite, its
// covariances positive definite with pivots at least the floors, and the
// model's count says so.
TEST(CovarianceModels, SingularScatterIsFlooredAndCounted) {
  for (const std::int32_t family : {ORVANET_GAUSSIAN_FULL, ORVANET_GAUSSIAN_TIED}) {
    SplitMix64 g{3};
    const std::int32_t n = 400, d = 2;
    std::vector<double> x(cells(n, d));
    // A single draw is stored in both columns, so they are equal to the bit. The two halves of the
    // sequence lie around 0.5 and 5.5, which gives the two states something to separate.
    for (std::int32_t t = 0; t < n; ++t) x[cells(t, d)] = x[cells(t, d) + 1] = (t < n / 2 ? 0.0 : 5.0) + g.unit();
    CovModel fit(family, 2, d);
    orvanet_model out = fit.view();
    orvanet_fit_options o{};
    o.n_init = 1;
    o.n_iter = 5;
    o.tol = 0.0;
    o.var_floor = 1e-3;
    o.n_threads = 1;
    std::vector<double> history(6);
    std::int32_t n_history = 0;
    ASSERT_EQ(orvanet_fit(&out, 1, &n, x.data(), &o, history.data(), &n_history, nullptr, nullptr), ORVANET_OK)
        << family;
    // Two entries mean that at least one M-step ran; otherwise the count compared below could be 0
    // without anything having been floored.
    ASSERT_GE(n_history, 2);
    for (std::int32_t i = 0; i < n_history; ++i) EXPECT_TRUE(std::isfinite(history[i]));
    const std::int32_t covs = family == ORVANET_GAUSSIAN_TIED ? 1 : 2;
    for (std::int32_t k = 0; k < covs; ++k) {
      // The start (correlation 1, collinear columns) is the diagonal alone;
      // each M-step floored (the fit may stop early: tol 0 stops where the
      // log-likelihood no longer changes).
      EXPECT_EQ(fit.floored(k), n_history - 1.0) << family << " state " << k;
      const double a = fit.cov(k, 0, 0), b = fit.cov(k, 1, 0), c = fit.cov(k, 1, 1);
      EXPECT_EQ(b, fit.cov(k, 0, 1));
      EXPECT_GE(a, 1e-3);
      // What remains of the second diagonal entry after eliminating the first column. With a = c =
      // 1.001 and b = 1 it is about 0.002, above the floor of 0.001. The factor leaves room for
      // the rounding of this expression.
      EXPECT_GE(c - b * b / a, 1e-3 * (1 - 1e-12));  // the second pivot
    }
  }
}

// A single state with the weight of one point: the scatter is zero, and
// the M-step's covariance is the floors' diagonal (t = 1), counted once;
// a state without weight keeps its parameters.
TEST(CovarianceModels, MstepFloorsAZeroScatter) {
  CovModel m = random_cov_model(ORVANET_GAUSSIAN_FULL, 2, 2, 4);
  const std::vector<double> before = m.params;
  const std::int64_t ns = orvanet_stats_size(ORVANET_GAUSSIAN_FULL, 2, 2);
  std::vector<double> stats(static_cast<std::size_t>(ns), 0.0);
  // chain: loglik, count, first row (2), occupancy (2), transitions (4).
  stats[1] = 1.0;
  stats[2] = 1.0;
  stats[4] = 1.0;
  stats[6] = 1.0;
  // Start of the family's part, after 2 + 2 + 2 + 4 chain entries. It holds S1 (4 values), S2 (8)
  // and W (2), hence the offsets 0, 4 and 4 + 8 below.
  const std::size_t fam = 10;
  stats[fam + 0] = 0.5;           // S1 of state 0: one point at mean + (0.5, -0.25)
  stats[fam + 1] = -0.25;
  stats[fam + 4] = 0.25;          // S2[0][0]
  // The second moments equal the products of the first, so the scatter S2 - S1 S1^T / W vanishes:
  // 0.25 - 0.5 * 0.5 = 0, and likewise for the others. Only the lower triangle is filled. These
  // are exact binary fractions, so nothing is left over from rounding.
  stats[fam + 6] = -0.125;        // S2[1][0]
  stats[fam + 7] = 0.0625;        // S2[1][1]
  stats[fam + 4 + 8] = 1.0;       // W of state 0; state 1 has none
  const double floors[2] = {0.01, 0.02};
  const orvanet_model v = m.view();
  CovModel next = m;
  orvanet_model out = next.view();
  ASSERT_EQ(orvanet_mstep(&v, stats.data(), nullptr, floors, &out), ORVANET_OK);
  // The first moments are deviations from the mean of the model passed in, so the new mean is the
  // old one plus S1 / W, here 0.5 / 1.
  EXPECT_EQ(next.mean(0, 0), m.mean(0, 0) + 0.5);
  EXPECT_EQ(next.mean(0, 1), m.mean(0, 1) - 0.25);
  EXPECT_EQ(next.cov(0, 0, 0), 0.01);
  EXPECT_EQ(next.cov(0, 1, 1), 0.02);
  EXPECT_EQ(next.cov(0, 0, 1), 0.0);
  EXPECT_EQ(next.floored(0), 1.0);
  // Walks over the whole row of state 1, entries 7 to 13: mean, covariance and count must all be
  // unchanged.
  for (std::size_t i = next.row(); i < 2 * next.row(); ++i) EXPECT_EQ(next.params[i], before[i]) << i;
}

// Ordering moves each state's row whole (full, spherical); tied keeps the
// fit's order.
TEST(CovarianceModels, OrderingMovesRowsWhole) {
  for (const std::int32_t family : {ORVANET_GAUSSIAN_FULL, ORVANET_GAUSSIAN_SPHERICAL, ORVANET_GAUSSIAN_TIED}) {
    CovModel m = random_cov_model(family, 3, 2, 9);
    // Sorting by the first mean gives -1, 0.5, 2, which are the old states 1, 2 and 0, as in the
    // table from. The checks then look at the second mean and the covariance, which were not part
    // of the sort key and show whether they travelled along.
    m.mean(0, 0) = 2.0;
    m.mean(1, 0) = -1.0;
    m.mean(2, 0) = 0.5;
    CovModel sorted = m;
    orvanet_model v = sorted.view();
    orvanet_order_states(&v);
    const std::int32_t from[3] = {1, 2, 0};
    for (std::int32_t k = 0; k < 3; ++k) {
      const std::int32_t f = family == ORVANET_GAUSSIAN_TIED ? k : from[k];
      EXPECT_EQ(sorted.mean(k, 1), m.mean(f, 1)) << family;
      EXPECT_EQ(sorted.cov(k, 1, 0), m.cov(f, 1, 0)) << family;
      EXPECT_EQ(sorted.cov(k, 1, 1), m.cov(f, 1, 1)) << family;
    }
  }
}

// --- Gaussian mixtures ------------------------------------------------------

// A mixture model in the header's layout: weights, means, covariances,
// floors, floored.
struct GmmModel {
  std::int32_t family, K, M, d;
  std::vector<double> init, pi, params;
  GmmModel(std::int32_t f, std::int32_t K_, std::int32_t M_, std::int32_t d_)
      : family(f), K(K_), M(M_), d(d_), init(cells(1, K_), 1.0 / K_), pi(cells(K_, K_)),
        params(static_cast<std::size_t>(orvanet_params_size(f, K_, ORVANET_GMM_DIM(d_, M_)))) {
    for (std::int32_t i = 0; i < K; ++i)
      for (std::int32_t j = 0; j < K; ++j) pi[cells(i, K) + j] = i == j ? 0.9 : 0.1 / (K > 1 ? K - 1 : 1);
    if (K == 1) pi[0] = 1.0;
  }
  // The library receives d and M packed into one dim. As in CovModel, the pointers are borrowed
  // from this object's vectors.
  orvanet_model view() { return {family, K, ORVANET_GMM_DIM(d, M), init.data(), pi.data(), params.data()}; }
  // Doubles per component covariance: a d x d matrix, or d variances for the diagonal family. The
  // offsets of everything after the means depend on it.
  std::size_t cs() const { return family == ORVANET_GMM_FULL ? cells(d, d) : d; }
  std::size_t km() const { return cells(K, M); }
  double &weight(std::int32_t k, std::int32_t j) { return params[cells(k, M) + j]; }
  double &mean(std::int32_t k, std::int32_t j, std::int32_t q) { return params[km() + cells(cells(k, M) + j, d) + q]; }
  // The blocks follow one another for all K x M components. For the diagonal family with K = M = d
  // = 2, weights start at 0, means at 4, variances at 12, floors at 20, and the floored count is
  // entry 22, the last.
  double *cov(std::int32_t k, std::int32_t j) { return &params[km() * (1 + d) + (cells(k, M) + j) * cs()]; }
  double cov(std::int32_t k, std::int32_t j, std::int32_t q, std::int32_t r) {
    if (family == ORVANET_GMM_FULL) return cov(k, j)[cells(q, d) + r];
    return q == r ? cov(k, j)[q] : 0.0;
  }
  double &floor(std::int32_t q) { return params[km() * (1 + d + cs()) + q]; }
};

GmmModel random_gmm(std::int32_t family, std::int32_t K, std::int32_t M, std::int32_t d, std::uint64_t seed) {
  SplitMix64 g{seed};
  GmmModel m(family, K, M, d);
  for (std::int32_t k = 0; k < K; ++k) {
    double total = 0.0;
    // Stores each raw weight while adding it up. The total has to be complete before the first
    // division, so normalising waits for the next loop. The 0.2 keeps a component from having
    // almost no weight.
    for (std::int32_t j = 0; j < M; ++j) total += (m.weight(k, j) = 0.2 + g.unit());
    for (std::int32_t j = 0; j < M; ++j) {
      m.weight(k, j) /= total;
      for (std::int32_t q = 0; q < d; ++q) m.mean(k, j, q) = 8.0 * g.unit() - 4.0;
      if (family == ORVANET_GMM_FULL) {
        const std::vector<double> c = random_spd(g, d);
        std::copy(c.begin(), c.end(), m.cov(k, j));
      } else {
        for (std::int32_t q = 0; q < d; ++q) m.cov(k, j)[q] = 0.3 + g.unit();
      }
    }
  }
  // The constructor leaves the floors at 0, which the library refuses, so a usable model needs
  // them set to something positive.
  for (std::int32_t q = 0; q < d; ++q) m.floor(q) = 1e-6;
  return m;
}

struct GmmCase {
  const char *name;
  std::int32_t family, M, d;
  double gaps;
};

void PrintTo(const GmmCase &c, std::ostream *os) { *os << c.name; }

class Mixtures : public ::testing::TestWithParam<GmmCase> {};

std::vector<double> gmm_sample(GmmModel &m, std::int32_t n, double gaps, std::uint64_t seed) {
  std::vector<double> x(cells(n, m.d));
  std::vector<std::int32_t> states(static_cast<std::size_t>(n));
  const orvanet_model v = m.view();
  EXPECT_EQ(orvanet_sample(&v, n, seed, x.data(), states.data()), ORVANET_OK);
  SplitMix64 g{seed + 1};
  for (double &value : x)
    if (g.unit() < gaps) value = kNaN;
  return x;
}

// log of the sum over j of w_j N_j(x_o), the reference densities in long double.
TEST_P(Mixtures, DensitiesMatchTheReferenceMixture) {
  const GmmCase c = GetParam();
  GmmModel m = random_gmm(c.family, 2, c.M, c.d, 13);
  const std::int32_t n = 150;
  const std::vector<double> x = gmm_sample(m, n, c.gaps, 6);
  std::vector<double> logp(cells(n, 2));
  const orvanet_model v = m.view();
  ASSERT_EQ(orvanet_log_likelihoods(&v, n, x.data(), logp.data(), nullptr), ORVANET_OK);
  for (std::int32_t t = 0; t < n; ++t)
    for (std::int32_t k = 0; k < 2; ++k) {
      const double *xt = &x[cells(t, c.d)];
      // In a row with nothing observed each component has density 1 and the sum is that of the
      // weights, which rounding may leave slightly off 1. The expected log is therefore set to
      // exactly 0 instead of being computed.
      bool any = false;
      for (std::int32_t q = 0; q < c.d; ++q) any = any || !std::isnan(xt[q]);
      long double total = 0.0L;
      // Adds the weighted densities themselves and takes the log once at the end: a mixture's
      // log-likelihood is the log of a sum, not the sum of logs.
      for (std::int32_t j = 0; j < c.M; ++j)
        total += m.weight(k, j) *
                 std::exp(reference_log_density(
                     c.d, [&](std::int32_t q) { return m.mean(k, j, q); },
                     [&](std::int32_t q, std::int32_t r) { return m.cov(k, j, q, r); }, xt));
      const long double want = any ? std::log(total) : 0.0L;
      EXPECT_LE(std::fabs(logp[cells(t, 2) + k] - want), 1e-12 * std::fmax(1.0L, std::fabs(want)))
          << "t " << t << " state " << k;
    }
}

// EM on data from a mixture model (with gaps): the log-likelihood never
// falls, and the weights stay distributions.
TEST_P(Mixtures, FitNeverLosesLikelihood) {
  const GmmCase c = GetParam();
  GmmModel truth = random_gmm(c.family, 2, c.M, c.d, 17);
  const std::int32_t n = 2000;
  const std::vector<double> x = gmm_sample(truth, n, c.gaps, 9);
  GmmModel fit(c.family, 2, c.M, c.d);
  orvanet_model out = fit.view();
  orvanet_fit_options o{};
  o.n_init = 2;
  o.n_iter = 40;
  o.tol = 0.0;
  o.var_floor = -1.0;
  o.n_threads = 1;
  std::vector<double> history(41);
  std::int32_t n_history = 0;
  ASSERT_EQ(orvanet_fit(&out, 1, &n, x.data(), &o, history.data(), &n_history, nullptr, nullptr), ORVANET_OK);
  for (std::int32_t i = 1; i < n_history; ++i)
    EXPECT_GE(history[i], history[i - 1] - 1e-9 * std::fabs(history[i - 1])) << "iteration " << i;
  for (std::int32_t k = 0; k < 2; ++k) {
    double total = 0.0;
    for (std::int32_t j = 0; j < c.M; ++j) total += fit.weight(k, j);
    // Checked on the fitted weights as they come, without normalising them here.
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Mixtures,
                         ::testing::Values(GmmCase{"diag", ORVANET_GMM_DIAG, 3, 2, 0.0},
                                           GmmCase{"diag_gaps", ORVANET_GMM_DIAG, 2, 3, 0.15},
                                           GmmCase{"full", ORVANET_GMM_FULL, 2, 2, 0.0},
                                           GmmCase{"full_gaps", ORVANET_GMM_FULL, 3, 3, 0.15}),
                         [](const ::testing::TestParamInfo<GmmCase> &i) { return std::string(i.param.name); });

// One component with weight 1: the diagonal Gaussian's log-likelihoods,
// bit for bit.
TEST(MixtureModels, OneComponentIsTheDiagonalGaussian) {
  // With one component the weight is a number divided by itself, so exactly 1, and its log adds
  // exactly 0. That is what makes equality to the bit a fair demand.
  GmmModel g = random_gmm(ORVANET_GMM_DIAG, 3, 1, 2, 5);
  std::vector<double> plain(static_cast<std::size_t>(orvanet_params_size(ORVANET_GAUSSIAN, 3, 2)));
  for (std::int32_t k = 0; k < 3; ++k)
    for (std::int32_t q = 0; q < 2; ++q) {
      // The diagonal Gaussian stores K x d means and then K x d variances; 6 = 3 x 2 is where the
      // variances begin.
      plain[cells(k, 2) + q] = g.mean(k, 0, q);
      plain[6 + cells(k, 2) + q] = g.cov(k, 0)[q];
    }
  const std::vector<double> x = gmm_sample(g, 50, 0.2, 1);
  std::vector<double> a(150), b(150);
  const orvanet_model gv = g.view();
  const orvanet_model pv = {ORVANET_GAUSSIAN, 3, 2, g.init.data(), g.pi.data(), plain.data()};
  ASSERT_EQ(orvanet_log_likelihoods(&gv, 50, x.data(), a.data(), nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_log_likelihoods(&pv, 50, x.data(), b.data(), nullptr), ORVANET_OK);
  EXPECT_TRUE(models_test::same_bits(a, b));
}

TEST(MixtureModels, SizesAndRefusals) {
  // Per component a weight, 3 means and 3 variances, then 3 floors and one count for the whole
  // model: 8 * 7 + 4 = 60. The full family has 9 covariance entries instead: 8 * 13 + 4 = 108.
  EXPECT_EQ(orvanet_params_size(ORVANET_GMM_DIAG, 2, ORVANET_GMM_DIM(3, 4)), 2 * 4 * (1 + 3 + 3) + 3 + 1);
  EXPECT_EQ(orvanet_params_size(ORVANET_GMM_FULL, 2, ORVANET_GMM_DIM(3, 4)), 2 * 4 * (1 + 3 + 9) + 3 + 1);
  // A row of data has d = 3 values; the packed dim must not be taken for the width of the data.
  EXPECT_EQ(orvanet_obs_width(ORVANET_GMM_FULL, ORVANET_GMM_DIM(3, 4)), 3);
  EXPECT_EQ(orvanet_params_size(ORVANET_GMM_DIAG, 2, 1024), 0);  // d = 0
  EXPECT_EQ(orvanet_params_size(ORVANET_GMM_DIAG, 2, ORVANET_GMM_DIM(1, ORVANET_GMM_MAX_MIX + 1)), 0);
  EXPECT_EQ(orvanet_params_size(ORVANET_GMM_FULL, 2, ORVANET_GMM_DIM(ORVANET_COV_MAX_DIM + 1, 1)), 0);
  const double x[2] = {0.0, 0.0};
  double logp[2];
  struct Bad {
    const char *what;
    std::function<void(GmmModel &)> spoil;
  };
  const Bad bad[] = {
      {"negative weight", [](GmmModel &m) { m.weight(0, 0) = -0.1; }},
      {"weights summing to 0", [](GmmModel &m) { m.weight(1, 0) = m.weight(1, 1) = 0.0; }},
      {"NaN mean", [](GmmModel &m) { m.mean(0, 1, 0) = kNaN; }},
      {"zero variance", [](GmmModel &m) { m.cov(1, 1)[0] = 0.0; }},
      {"zero floor", [](GmmModel &m) { m.floor(1) = 0.0; }},
      {"negative floored count", [](GmmModel &m) { m.params.back() = -1.0; }},
  };
  for (const Bad &b : bad) {
    GmmModel m = random_gmm(ORVANET_GMM_DIAG, 2, 2, 2, 3);
    b.spoil(m);
    const orvanet_model v = m.view();
    EXPECT_EQ(orvanet_log_likelihoods(&v, 1, x, logp, nullptr), ORVANET_ERR_ARGUMENT) << b.what;
  }
  GmmModel m = random_gmm(ORVANET_GMM_FULL, 2, 2, 2, 3);
  // Sets both off-diagonal entries, so the matrix is still symmetric and is refused for its
  // definiteness. The diagonal from random_spd is at most 1.3, so the determinant is at most 1.69
  // - 25.
  m.cov(0, 1)[1] = m.cov(0, 1)[2] = 5.0;  // not positive definite
  const orvanet_model v = m.view();
  EXPECT_EQ(orvanet_log_likelihoods(&v, 1, x, logp, nullptr), ORVANET_ERR_ARGUMENT);
}

// Several sequences with gaps, fitted on 1 and on 4 threads: the same
// bits, for every new family.
TEST(CovarianceModels, ThreadsGiveTheBitsOfOne) {
  struct Shape {
    std::int32_t family, dim;
  };
  const Shape shapes[] = {{ORVANET_GAUSSIAN_FULL, 3},
                          {ORVANET_GAUSSIAN_TIED, 3},
                          {ORVANET_GAUSSIAN_SPHERICAL, 3},
                          {ORVANET_GMM_DIAG, ORVANET_GMM_DIM(3, 2)},
                          {ORVANET_GMM_FULL, ORVANET_GMM_DIM(3, 2)}};
  // One data set serves all five families although it comes from a full Gaussian: the test
  // compares two runs with each other, not a fit with the truth.
  CovModel truth = random_cov_model(ORVANET_GAUSSIAN_FULL, 2, 3, 41);
  const std::vector<double> x = sample_with_gaps(truth, 1200, 0.1, 3);
  const std::vector<std::int32_t> lengths = {300, 200, 400, 300};
  for (const Shape &s : shapes) {
    std::vector<double> result[2];
    for (int run = 0; run < 2; ++run) {
      const std::size_t np = static_cast<std::size_t>(orvanet_params_size(s.family, 2, s.dim));
      // One buffer holds the whole result: 2 initial probabilities, 4 transitions, np parameters
      // and 11 log-likelihoods for 10 iterations. It starts zeroed, so history places that an
      // early stop leaves unwritten compare equal.
      std::vector<double> all(2 + 4 + np + 11);
      orvanet_model out = {s.family, 2, s.dim, all.data(), all.data() + 2, all.data() + 6};
      orvanet_fit_options o{};
      o.n_init = 2;
      o.n_iter = 10;
      o.tol = 0.0;
      o.var_floor = -1.0;
      // The thread count is the one setting that differs between the two runs, so a difference in
      // bits points to work being combined in an order that depends on the threads.
      o.n_threads = run == 0 ? 1 : 4;
      ASSERT_EQ(orvanet_fit(&out, 4, lengths.data(), x.data(), &o, all.data() + 6 + np, nullptr, nullptr, nullptr),
                ORVANET_OK)
          << s.family;
      result[run] = all;
    }
    EXPECT_TRUE(models_test::same_bits(result[0], result[1])) << s.family;
  }
}

}  // namespace
