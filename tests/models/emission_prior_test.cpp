// emission_prior_test.cpp - conjugate priors on the emission parameters:
// the MAP M-step of the diagonal Gaussian and the Poisson against their
// closed forms, the log-prior by hand, zero priors giving the
// maximum-likelihood bits, a log-posterior that never decreases, and the
// priors that are refused.
//
// Contents: EmissionPriorMstep.* (closed forms, zero priors, the log-prior),
// EmissionPriorFit.* (the history, zero priors, a fit kept from collapsing),
// EmissionPriorOptions.BadOnesAreRefused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::cells;
using models_test::Model;
using models_test::same_bits;

// The family's sums begin after the chain's 2 + 2K + K^2 statistics.
std::size_t family_offset(std::int32_t K) { return 2 + 2 * cells(1, K) + cells(K, K); }

// Two-dimensional Gaussian data with gaps, and the model the E-step runs on.
Model gaussian_model() {
  // params holds the four means first and the four variances from index 4 on, so mean i and
  // variance 4 + i belong to the same state and dimension. The tests below rely on that pairing.
  Model m(ORVANET_GAUSSIAN, 2, 2);
  m.init = {0.5, 0.5};
  m.pi = {0.9, 0.1, 0.2, 0.8};
  m.params = {0.0, 1.0, 3.0, -1.0, 1.0, 2.0, 0.5, 1.5};
  return m;
}

// Ten rows of two values, stored row after row. The gaps fall in the second value of rows 1 and 9
// and the first of row 5, so the two dimensions see different numbers of observations and the
// weights have to be kept per dimension.
const std::vector<double> kGaussianX = {0.1, 1.2, -0.3, NAN, 0.4, 0.7, 3.2, -1.1, 2.9, -0.8,
                                        NAN, -1.4, 3.5, -0.6, 0.2, 1.9, -0.1, 0.8, 3.1, NAN};

// Each non-empty array has one entry per state and dimension, in the order of the model's means.
// The struct owns the numbers that an options struct later points to.
struct GaussianPrior {
  const char *name;
  std::vector<double> m0, w, b, c;  // empty: NULL
};

// An empty vector's data() is not guaranteed to be null, so absence is turned into NULL
// explicitly. The pointer is valid while v lives and is not resized.
const double *or_null(const std::vector<double> &v) { return v.empty() ? nullptr : v.data(); }

// The options borrow p's arrays, so p must outlive them; callers therefore keep the prior in a
// named variable or the global table. The empty braces leave every other field zero or null.
orvanet_fit_options with_prior(const GaussianPrior &p) {
  orvanet_fit_options o{};
  o.means_prior = or_null(p.m0);
  o.means_weight = or_null(p.w);
  o.covars_prior = or_null(p.b);
  o.covars_weight = or_null(p.c);
  return o;
}

// The covariance weights lie on both sides of 1 to reach both branches of max(c - 1, 0): 4 gives 3
// and 7 gives 6, while 1 and 0.5 give 0. GaussianLogPriorByHand picks "both" by its index 2, so
// the order of the rows matters.
const std::vector<GaussianPrior> kGaussianPriors = {
    {"means only", {1.0, 0.0, 2.0, -2.0}, {3.0, 0.5, 10.0, 1.0}, {}, {}},
    {"variances only", {}, {}, {0.5, 2.0, 0.01, 1.0}, {4.0, 1.0, 0.5, 7.0}},
    {"both", {1.0, 0.0, 2.0, -2.0}, {3.0, 0.5, 10.0, 1.0}, {0.5, 2.0, 0.01, 1.0}, {4.0, 1.0, 0.5, 7.0}},
};

// The MAP step against hmmlearn's formulas written on the uncentred sums:
// mean = (w m0 + sum r x) / (w + W), variance = (b + w (mean - m0)^2 +
// sum r (x - mean)^2) / (max(c - 1, 0) + W), in long double.
TEST(EmissionPriorMstep, GaussianMatchesTheClosedForm) {
  // The E-step and the M-steps must be given this same model: the sums are taken about its means,
  // and the closed form below undoes that shift with m.params.
  Model m = gaussian_model();
  orvanet_model view = m.view();
  const std::int32_t n = static_cast<std::int32_t>(kGaussianX.size() / 2);
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, 2, 2)));
  ASSERT_EQ(orvanet_estep(&view, n, kGaussianX.data(), stats.data(), nullptr), ORVANET_OK);
  const double floors[2] = {1e-6, 1e-6};
  // With K = 2 the chain's statistics fill indices 0 to 9. Then come four weighted first moments
  // (10 to 13), four second moments (14 to 17) and four weights (18 to 21), each ordered like the
  // means.
  const double *s1 = stats.data() + family_offset(2), *s2 = s1 + 4, *W = s2 + 4;
  for (const GaussianPrior &p : kGaussianPriors) {
    SCOPED_TRACE(p.name);
    const orvanet_fit_options o = with_prior(p);
    Model out(ORVANET_GAUSSIAN, 2, 2);
    orvanet_model ov = out.view();
    ASSERT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, floors, &o, &ov), ORVANET_OK);
    for (std::size_t i = 0; i < 4; ++i) {
      const long double c = m.params[i];  // the sums are centred on the model's means
      // An array that was not given counts as zero here, which turns the formula back into the
      // maximum-likelihood one for that part.
      const long double m0 = p.m0.empty() ? 0 : p.m0[i], w = p.w.empty() ? 0 : p.w[i];
      const long double b = p.b.empty() ? 0 : p.b[i], cw = p.c.empty() ? 0 : p.c[i];
      const long double rx = s1[i] + W[i] * c;  // sum r x
      const long double mean = (w * m0 + rx) / (w + W[i]);
      // Moves the second moment from the centre c to the new mean without going back to the data.
      // One point x = 2 with weight 1, c = 0 and mean 1 has s1 = 2 and s2 = 4, giving 4 + 2(-1)(2)
      // + 1 = 1, which is (2 - 1)^2.
      const long double dev = s2[i] + 2 * (c - mean) * s1[i] + W[i] * (c - mean) * (c - mean);
      // The clamp keeps a weight below 1 from shrinking the denominator: c = 0.5 adds 0 to W, not
      // -0.5. The deviation from m0 uses the new mean, so the mean has to be computed first.
      const long double var = (b + w * (mean - m0) * (mean - m0) + dev) / ((cw > 1 ? cw - 1 : 0) + W[i]);
      EXPECT_NEAR(out.params[i], static_cast<double>(mean), 1e-12 * std::fabs(static_cast<double>(mean)));
      EXPECT_NEAR(out.params[4 + i], static_cast<double>(var), 1e-12 * static_cast<double>(var));
    }
    // The chain's rows are orvanet_mstep's, bit for bit.
    Model plain(ORVANET_GAUSSIAN, 2, 2);
    // The same statistics go through the M-step without priors. Only init and pi are compared,
    // since the emission priors are meant to move the means and variances.
    orvanet_model pv = plain.view();
    ASSERT_EQ(orvanet_mstep(&view, stats.data(), nullptr, floors, &pv), ORVANET_OK);
    EXPECT_TRUE(same_bits(out.init, plain.init));
    EXPECT_TRUE(same_bits(out.pi, plain.pi));
  }
  // Zero priors, each array given: the maximum-likelihood bits.
  const std::vector<double> zeros(4, 0.0);
  // The arrays are present but full of zeros, a different input from the NULL pointers of a plain
  // fit. It must still give identical bits, not merely close values.
  const GaussianPrior zero_prior = {"zero", zeros, zeros, zeros, zeros};
  const orvanet_fit_options zero = with_prior(zero_prior);
  Model a(ORVANET_GAUSSIAN, 2, 2), b(ORVANET_GAUSSIAN, 2, 2);
  orvanet_model av = a.view(), bv = b.view();
  ASSERT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, floors, &zero, &av), ORVANET_OK);
  ASSERT_EQ(orvanet_mstep(&view, stats.data(), nullptr, floors, &bv), ORVANET_OK);
  EXPECT_TRUE(same_bits(a.params, b.params));
  // Exact equality is fair: with w = b = 0 and c - 1 clamped to 0, every term of the log-prior is
  // zero.
  EXPECT_EQ(orvanet_log_prior(&view, &zero), 0.0);
}

// rate = (alpha + sum r x) / (beta + W).
TEST(EmissionPriorMstep, PoissonMatchesTheClosedForm) {
  Model m(ORVANET_POISSON, 2, 1);
  m.init = {0.6, 0.4};
  m.pi = {0.9, 0.1, 0.2, 0.8};
  m.params = {1.0, 5.0};
  const std::vector<double> x = {0, 1, 0, 2, 6, NAN, 5, 7, 4, 1, 0, 0, 5};
  orvanet_model view = m.view();
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(ORVANET_POISSON, 2, 1)));
  ASSERT_EQ(orvanet_estep(&view, static_cast<std::int32_t>(x.size()), x.data(), stats.data(), nullptr), ORVANET_OK);
  // After the ten chain statistics a Poisson model has one weighted sum of x and one weight per
  // state. These sums are not centred, so no shift is needed before applying the formula.
  const double *sx = stats.data() + family_offset(2), *W = sx + 2;
  const std::vector<double> alpha = {2.0, 0.5}, beta = {1.0, 8.0};
  orvanet_fit_options o{};
  o.lambdas_prior = alpha.data();
  o.lambdas_weight = beta.data();
  Model out(ORVANET_POISSON, 2, 1);
  orvanet_model ov = out.view();
  ASSERT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, nullptr, &o, &ov), ORVANET_OK);
  for (int k = 0; k < 2; ++k)
    EXPECT_DOUBLE_EQ(out.params[k], (alpha[k] + sx[k]) / (beta[k] + W[k]));
  // The log-prior, by hand: sum alpha log rate - beta rate.
  EXPECT_NEAR(orvanet_log_prior(&view, &o), 2.0 * std::log(1.0) - 1.0 + 0.5 * std::log(5.0) - 40.0, 1e-13);
  // A zero prior: the maximum-likelihood bits.
  const std::vector<double> zeros = {0.0, 0.0};
  // The options are reused with the pointers moved to zero arrays, so both fields stay non-null
  // while the prior adds nothing to either sum.
  o.lambdas_prior = zeros.data();
  o.lambdas_weight = zeros.data();
  Model a(ORVANET_POISSON, 2, 1), b(ORVANET_POISSON, 2, 1);
  orvanet_model av = a.view(), bv = b.view();
  ASSERT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, nullptr, &o, &av), ORVANET_OK);
  ASSERT_EQ(orvanet_mstep(&view, stats.data(), nullptr, nullptr, &bv), ORVANET_OK);
  EXPECT_TRUE(same_bits(a.params, b.params));
}

// The spherical Gaussian: hmmlearn's rule, the mean over the dimensions of
// the diagonal rule's variances (every dimension observed), and zero priors
// giving its plain M-step's bits.
TEST(EmissionPriorMstep, SphericalMatchesTheClosedForm) {
  Model m(ORVANET_GAUSSIAN_SPHERICAL, 2, 2);
  m.init = {0.5, 0.5};
  m.pi = {0.9, 0.1, 0.2, 0.8};
  m.params = {0.0, 1.0, 1.2, 3.0, -1.0, 0.9};  // per state: mean (2), variance
  std::vector<double> x = kGaussianX;
  // With a gap filled in, both dimensions of a row count alike. The plain average of the two
  // per-dimension variances below depends on that.
  for (double &v : x)
    if (std::isnan(v)) v = 0.5;
  const std::int32_t n = static_cast<std::int32_t>(x.size() / 2);
  orvanet_model view = m.view();
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN_SPHERICAL, 2, 2)));
  ASSERT_EQ(orvanet_estep(&view, n, x.data(), stats.data(), nullptr), ORVANET_OK);
  const double floors[2] = {1e-6, 1e-6};
  const double *s1 = stats.data() + family_offset(2), *s2 = s1 + 4, *W = s2 + 4;
  const std::vector<double> m0 = {1.0, 0.0, 2.0, -2.0}, w = {3.0, 3.0, 10.0, 10.0}, b = {0.5, 0.5, 2.0, 2.0},
                            c = {4.0, 4.0, 1.0, 1.0};
  // The vectors are copied into p, and the options point at p's copies rather than at the locals,
  // so p has to stay alive through the M-step.
  const GaussianPrior p = {"spherical", m0, w, b, c};
  const orvanet_fit_options o = with_prior(p);
  Model out(ORVANET_GAUSSIAN_SPHERICAL, 2, 2);
  orvanet_model ov = out.view();
  ASSERT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, floors, &o, &ov), ORVANET_OK);
  for (int k = 0; k < 2; ++k) {
    // Sums half of each dimension's MAP variance, which makes it their mean. The spherical family
    // stores one variance per state, so this is checked once, after the inner loop.
    long double var = 0;
    for (int q = 0; q < 2; ++q) {
      const std::size_t i = static_cast<std::size_t>(2 * k + q);
      // Two strides meet here: the sums and priors hold two entries per state (2k + q), the
      // parameters three (3k + q), the third being the variance. For k = 1, q = 0 that is sum 2
      // but parameter 3.
      const long double cq = m.params[static_cast<std::size_t>(3 * k + q)];
      const long double mean = (w[i] * m0[i] + s1[i] + W[i] * cq) / (w[i] + W[i]);
      const long double dev = s2[i] + 2 * (cq - mean) * s1[i] + W[i] * (cq - mean) * (cq - mean);
      var += (b[i] + w[i] * (mean - m0[i]) * (mean - m0[i]) + dev) / ((c[i] > 1 ? c[i] - 1 : 0) + W[i]) / 2;
      EXPECT_NEAR(out.params[static_cast<std::size_t>(3 * k + q)], static_cast<double>(mean),
                  1e-12 * std::fabs(static_cast<double>(mean)));
    }
    EXPECT_NEAR(out.params[static_cast<std::size_t>(3 * k + 2)], static_cast<double>(var),
                1e-12 * static_cast<double>(var));
  }
  const std::vector<double> zeros(4, 0.0);
  const GaussianPrior zero_prior = {"zero", zeros, zeros, zeros, zeros};
  const orvanet_fit_options zero = with_prior(zero_prior);
  Model a(ORVANET_GAUSSIAN_SPHERICAL, 2, 2), plain(ORVANET_GAUSSIAN_SPHERICAL, 2, 2);
  orvanet_model av = a.view(), pv = plain.view();
  ASSERT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, floors, &zero, &av), ORVANET_OK);
  ASSERT_EQ(orvanet_mstep(&view, stats.data(), nullptr, floors, &pv), ORVANET_OK);
  EXPECT_TRUE(same_bits(a.params, plain.params));
  // A fit's log-posterior never decreases (priors the same in a state's
  // dimensions, every value observed).
  const std::vector<double> cw = {4.0, 4.0, 4.0, 4.0};
  // Takes a weight of 4 for both states in place of c, whose 1 in the second state left the
  // log-variance term of the prior at zero.
  const GaussianPrior fit_prior = {"fit", m0, w, b, cw};
  orvanet_fit_options fo = with_prior(fit_prior);
  fo.n_init = 1;
  fo.n_iter = 30;
  fo.var_floor = -1.0;
  fo.n_threads = 1;
  fo.seed = 2;
  Model start(ORVANET_GAUSSIAN_SPHERICAL, 2, 2);
  // Room for n_iter + 1 = 31 entries; nh receives how many were written, and entries past it are
  // not read.
  std::vector<double> history(31);
  std::int32_t nh = 0;
  orvanet_model sv = start.view();
  ASSERT_EQ(orvanet_fit(&sv, 1, &n, x.data(), &fo, history.data(), &nh, nullptr, nullptr), ORVANET_OK);
  // Keeps the loop below from passing on an empty or very short history.
  ASSERT_GT(nh, 3);
  for (std::int32_t i = 1; i < nh; ++i) EXPECT_GE(history[i], history[i - 1] - 1e-12 * std::fabs(history[i - 1]));
}

// Rebuilds the log-prior from the model's own parameters, without normalising constants. For i = 0
// the mean is 0, m0 = 1, w = 3, b = 0.5 and the variance 1, so the term is -(3 + 0.5) / 2 = -1.75,
// and log 1 removes the rest.
TEST(EmissionPriorMstep, GaussianLogPriorByHand) {
  Model m = gaussian_model();
  orvanet_model view = m.view();
  const GaussianPrior &p = kGaussianPriors[2];
  const orvanet_fit_options o = with_prior(p);
  long double want = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const long double f = m.params[i] - p.m0[i], var = m.params[4 + i];
    want += -(p.w[i] * f * f + p.b[i]) / (2 * var) - 0.5L * (p.c[i] > 1 ? p.c[i] - 1 : 0) * std::log(var);
  }
  EXPECT_NEAR(orvanet_log_prior(&view, &o), static_cast<double>(want), 1e-13);
}

// The outcome of one fit: the fitted model is held by value, and the history is cut to the entries
// written, or empty when the fit failed.
struct FitResult {
  int status;
  Model model;
  std::vector<double> history;
};

// Works on a copy of start. The view is taken from f.model, so the fit writes its result straight
// into the returned struct and the caller's model stays as it was.
FitResult fit(Model start, const std::vector<double> &x, std::int32_t n_seq, const std::int32_t *lengths,
              const orvanet_fit_options &o) {
  FitResult f{0, start, std::vector<double>(cells(1, o.n_iter + 1))};
  orvanet_model view = f.model.view();
  std::int32_t nh = 0;
  f.status = orvanet_fit(&view, n_seq, lengths, x.data(), &o, f.history.data(), &nh, nullptr, nullptr);
  f.history.resize(f.status == ORVANET_OK ? static_cast<std::size_t>(nh) : 0);
  return f;
}

// The seed and thread count are fixed so that two fits differing only in their priors can be
// compared bit for bit. The prior pointers start out null and the stickiness zero; callers set
// what they need.
orvanet_fit_options plain_options(std::int32_t n_iter) {
  orvanet_fit_options o{};
  o.n_init = 2;
  o.n_iter = n_iter;
  o.tol = 0.0;
  o.seed = 5;
  o.var_floor = -1.0;
  o.n_threads = 1;
  return o;
}

// Runs one E-step and returns its first statistic, the log-likelihood of the n rows. The check is
// EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
double score(Model m, const std::vector<double> &x, std::int32_t n) {
  orvanet_model view = m.view();
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(m.family, m.K, m.dim)));
  EXPECT_EQ(orvanet_estep(&view, n, x.data(), stats.data(), nullptr), ORVANET_OK);
  return stats[0];
}

// Each fit's history (the log-posterior) never decreases, its last entry
// is the returned model's score plus its log-prior, and the same fit with
// zero priors is the maximum-likelihood fit, bit for bit.
TEST(EmissionPriorFit, TheLogPosteriorNeverDecreases) {
  Model g(ORVANET_GAUSSIAN, 2, 2);
  g.init = {0.5, 0.5};
  g.pi = {0.95, 0.05, 0.1, 0.9};
  g.params = {0.0, 0.0, 2.0, 1.0, 1.0, 0.5, 1.5, 1.0};
  std::vector<double> gx = models_test::simulate(g, 400, 17).x;
  // The odd step of 29 makes the gaps alternate between the dimensions (index 3 is a second value,
  // 32 a first), and no row loses both.
  for (std::size_t i = 3; i < gx.size(); i += 29) gx[i] = NAN;
  Model p(ORVANET_POISSON, 3, 1);
  p.init = {0.3, 0.3, 0.4};
  p.pi = {0.9, 0.05, 0.05, 0.05, 0.9, 0.05, 0.05, 0.05, 0.9};
  p.params = {1.0, 4.0, 9.0};
  const std::vector<double> px = models_test::simulate(p, 500, 23).x;
  const std::vector<double> m0 = {1.0, 0.0, 1.0, 0.0}, w = {5.0, 5.0, 5.0, 5.0}, b = {3.0, 3.0, 3.0, 3.0},
                            c = {10.0, 10.0, 10.0, 10.0}, zeros4(4, 0.0);
  const std::vector<double> alpha = {5.0, 5.0, 5.0}, beta = {2.0, 2.0, 2.0}, zeros3(3, 0.0);
  // Holds pointers to the data and, inside the options, to the prior arrays, so the vectors above
  // must outlive the table.
  struct Case {
    const char *name;
    std::int32_t family, K, dim;
    const std::vector<double> *x;
    orvanet_fit_options prior, zero;
  };
  orvanet_fit_options gp = plain_options(40), gz = plain_options(40), pp = plain_options(40),
                      pz = plain_options(40);
  gp.means_prior = m0.data();
  gp.means_weight = w.data();
  gp.covars_prior = b.data();
  gp.covars_weight = c.data();
  gz.means_prior = zeros4.data();
  gz.means_weight = zeros4.data();
  gz.covars_prior = zeros4.data();
  gz.covars_weight = zeros4.data();
  pp.lambdas_prior = alpha.data();
  pp.lambdas_weight = beta.data();
  // Set on pp alone: pz is compared with a fit that has no priors at all, and any stickiness there
  // would change the transition rows.
  pp.stickiness = 20.0;  // with the chain's prior too
  pz.lambdas_prior = zeros3.data();
  pz.lambdas_weight = zeros3.data();
  const Case cases[] = {{"Gaussian", ORVANET_GAUSSIAN, 2, 2, &gx, gp, gz},
                        {"Poisson", ORVANET_POISSON, 3, 1, &px, pp, pz}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::int32_t n = static_cast<std::int32_t>(cs.x->size() / cs.dim);
    const FitResult f = fit(Model(cs.family, cs.K, cs.dim), *cs.x, 1, &n, cs.prior);
    ASSERT_EQ(f.status, ORVANET_OK);
    // Makes sure the monotonicity check below covers a real run of steps. The slack in that check
    // is relative, 1e-12 of the previous value, and allows for rounding.
    ASSERT_GT(f.history.size(), 10u);
    for (std::size_t i = 1; i < f.history.size(); ++i)
      EXPECT_GE(f.history[i], f.history[i - 1] - 1e-12 * std::fabs(f.history[i - 1])) << "step " << i;
    // f is const and view() is called on a mutable model, hence the copy.
    Model fitted = f.model;
    orvanet_model fv = fitted.view();
    // Compared exactly, so the history must be formed from the same two numbers. In the Poisson
    // case this also requires orvanet_log_prior to include the stickiness term.
    EXPECT_EQ(f.history.back(), score(fitted, *cs.x, n) + orvanet_log_prior(&fv, &cs.prior));
    // Zero priors: the maximum-likelihood fit (whose states the fit
    // leaves in ascending order here, so no relabelling differs).
    orvanet_fit_options none = plain_options(40);
    // The same shape, data, seed and iteration limit as the zero-prior fit that follows, so any
    // differing bit comes from how the zero arrays are handled.
    const FitResult ml = fit(Model(cs.family, cs.K, cs.dim), *cs.x, 1, &n, none);
    const FitResult z = fit(Model(cs.family, cs.K, cs.dim), *cs.x, 1, &n, cs.zero);
    ASSERT_EQ(z.status, ORVANET_OK);
    EXPECT_TRUE(same_bits(z.model.params, ml.model.params));
    EXPECT_TRUE(same_bits(z.model.pi, ml.model.pi));
    EXPECT_TRUE(same_bits(z.history, ml.history));
  }
}

TEST(EmissionPriorOptions, BadOnesAreRefused) {
  const std::vector<double> x = {0.1, 0.5, 2.0, 2.2, 0.3, 1.9, 2.1, 0.0};
  const std::int32_t n = 8;
  // Two entries suffice for every row below that reads them per state: there are two states and,
  // apart from the categorical, one dimension.
  const std::vector<double> ok = {1.0, 1.0}, negative = {1.0, -1.0}, nan = {NAN, 0.0};
  struct Case {
    const char *name;
    std::int32_t family;
    // A pointer to member lets each row name the one option it sets; the others stay null, so a
    // refusal can be traced to that field.
    const double *orvanet_fit_options::*field;
    const std::vector<double> *value;
  };
  const Case cases[] = {
      {"a Gaussian's lambdas_prior", ORVANET_GAUSSIAN, &orvanet_fit_options::lambdas_prior, &ok},
      {"a Poisson's means_prior", ORVANET_POISSON, &orvanet_fit_options::means_prior, &ok},
      {"a Poisson's covars_weight", ORVANET_POISSON, &orvanet_fit_options::covars_weight, &ok},
      {"a full covariance's covars_prior", ORVANET_GAUSSIAN_FULL, &orvanet_fit_options::covars_prior, &ok},
      {"a categorical's lambdas_weight", ORVANET_CATEGORICAL, &orvanet_fit_options::lambdas_weight, &ok},
      {"a negative means_weight", ORVANET_GAUSSIAN, &orvanet_fit_options::means_weight, &negative},
      {"a negative covars_prior", ORVANET_GAUSSIAN, &orvanet_fit_options::covars_prior, &negative},
      {"a NaN means_prior", ORVANET_GAUSSIAN, &orvanet_fit_options::means_prior, &nan},
      {"a negative lambdas_weight", ORVANET_POISSON, &orvanet_fit_options::lambdas_weight, &negative},
      {"a NaN lambdas_prior", ORVANET_POISSON, &orvanet_fit_options::lambdas_prior, &nan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t dim = c.family == ORVANET_CATEGORICAL ? 3 : 1;
    std::vector<double> data = x;
    // Count and symbol families need whole numbers. Flooring gives 0, 0, 2, 2, 0, 1, 2, 0, which
    // also fits the categorical's three symbols, so the data gives no other reason to refuse the
    // fit.
    if (c.family != ORVANET_GAUSSIAN && c.family != ORVANET_GAUSSIAN_FULL)
      for (double &v : data) v = std::floor(v);
    orvanet_fit_options o = plain_options(5);
    o.*c.field = c.value->data();
    const FitResult f = fit(Model(c.family, 2, dim), data, 1, &n, o);
    EXPECT_EQ(f.status, ORVANET_ERR_EMISSION_PRIOR);
  }
  // orvanet_mstep_options and orvanet_log_prior refuse them too.
  Model m = gaussian_model();
  orvanet_model view = m.view();
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, 2, 2)));
  ASSERT_EQ(orvanet_estep(&view, 10, kGaussianX.data(), stats.data(), nullptr), ORVANET_OK);
  orvanet_fit_options o{};
  // The values themselves are valid; what must be refused is a rate prior on a Gaussian model.
  o.lambdas_prior = ok.data();
  const double floors[2] = {1e-6, 1e-6};
  EXPECT_EQ(orvanet_mstep_options(&view, stats.data(), nullptr, floors, &o, &view), ORVANET_ERR_EMISSION_PRIOR);
  // This function returns a plain double with no status, so NaN is how a refusal shows.
  EXPECT_TRUE(std::isnan(orvanet_log_prior(&view, &o)));
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_EMISSION_PRIOR), orvanet_status_text(ORVANET_ERR_ARGUMENT));
}

}  // namespace
