// Markov-switching regression and covariate-driven transitions: one E-step
// (smoothed, pair probabilities, log-likelihood) against a plain
// forward-backward in long double written here, with one matrix and with
// per-step matrices, with gaps and several sequences; the M-step's
// weighted least squares against normal equations solved here (every column
// switching, shared columns with a common variance, and the ECM fixed
// point with switching variances), the Poisson IRLS and the logit M-step
// at a zero of their gradients computed here, the logit step never
// lowering the expected log-likelihood; recovery of coefficients and gamma
// from simulated data; the same bits on 1 and 4 threads; every refusal;
// the covariance of the estimates: symmetric, its fixed and boundary
// entries flagged and NaN, a shared coefficient one parameter.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bits.h"
#include "orvanet_models.h"

namespace {

using orvanet_test::SplitMix64;
using orvanet_test::bits;

// An owned orvanet_regression.
struct Reg {
  // The vectors own the storage and m holds raw pointers into them, so a change that can move a
  // vector's storage must be followed by setting the matching pointer in m again.
  std::vector<double> init, pi, gamma, coef, var;
  std::vector<int32_t> sw;
  orvanet_regression m{};
  // The defaults are a valid model: uniform init, zero coefficients, unit variances and a sticky
  // pi. gamma gets one element even when q is 0, so that its pointer is not null. An empty
  // switching list means that all columns switch.
  Reg(int32_t family, int32_t K, int32_t p, int32_t q, std::vector<int32_t> switching = {}, int32_t sv = 1)
      : init(K, 1.0 / K), pi(K * K), gamma(q > 0 ? K * K * q : 1, 0.0), coef(K * p), var(K, 1.0), sw(switching) {
    // The 0.1 off the diagonal is shared among the other states, so K = 3 gives rows of 0.9, 0.05,
    // 0.05. The inner test on K avoids a division by zero when K is 1.
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j) pi[i * K + j] = i == j ? 0.9 : 0.1 / (K > 1 ? K - 1 : 1);
    // With a single state the loop above leaves 0.9, which is not a row that sums to one.
    if (K == 1) pi[0] = 1.0;
    m.family = family;
    m.K = K;
    m.p = p;
    m.q = q;
    m.switching = sw.empty() ? nullptr : sw.data();
    m.switching_variance = sv;
    m.init = init.data();
    m.pi = pi.data();
    m.gamma = gamma.data();
    m.coef = coef.data();
    m.var = var.data();
  }
  // Copying m alone would leave its pointers in o's vectors, so a change to the copy would reach
  // the original. The scalars, such as an altered p or family, come across with m, and then each
  // pointer is moved to this object's own storage.
  Reg(const Reg &o) : init(o.init), pi(o.pi), gamma(o.gamma), coef(o.coef), var(o.var), sw(o.sw), m(o.m) {
    m.switching = sw.empty() ? nullptr : sw.data();
    m.init = init.data();
    m.pi = pi.data();
    m.gamma = gamma.data();
    m.coef = coef.data();
    m.var = var.data();
  }
};

// Box-Muller, keeping the cosine half: each call takes two uniforms and returns one normal. The
// 1e-300 keeps the logarithm finite when the first uniform is 0 and is lost in rounding otherwise.
double normal(SplitMix64 &g) {
  const double u = g.unit() + 1e-300, v = g.unit();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// Multiplies uniforms until the product is no longer above exp(-rate), and counts the factors
// before that. With exp(-rate) = 0.2 and uniforms 0.5, 0.6, 0.5 the products are 0.5, 0.3, 0.15,
// so the draw is 2. It takes about rate + 1 uniforms on average, which suits the small rates
// simulated here.
long double poisson_draw(SplitMix64 &g, double rate) {
  const double L = std::exp(-rate);
  int k = 0;
  double prod = g.unit();
  while (prod > L) {
    ++k;
    prod *= g.unit();
  }
  return k;
}

// The transition matrix of row t, in long double, from the model.
std::vector<long double> trans_ref(const orvanet_regression &m, const double *z) {
  // P is stored by rows, with P[i * K + j] the probability of going from i to j.
  const int32_t K = m.K, q = m.q;
  std::vector<long double> P(K * K);
  for (int32_t i = 0; i < K; ++i) {
    // Without covariates z is not read, so callers may pass null for it.
    if (q == 0) {
      for (int32_t j = 0; j < K; ++j) P[i * K + j] = m.pi[i * K + j];
      continue;
    }
    long double total = 0;
    for (int32_t j = 0; j < K; ++j) {
      long double e = 0;
      // gamma holds q coefficients for each pair of states, at (i * K + j) * q. The row is the
      // softmax of these scores, so adding the same vector to all of a row's pairs changes
      // nothing; the models here pin the diagonal pair at zero.
      for (int32_t c = 0; c < q; ++c) e += (long double)z[c] * m.gamma[(i * K + j) * q + c];
      P[i * K + j] = std::exp(e);
      total += P[i * K + j];
    }
    for (int32_t j = 0; j < K; ++j) P[i * K + j] /= total;
  }
  return P;
}

long double dens_ref(const orvanet_regression &m, double y, const double *x, int32_t k) {
  // True for NaN alone, which marks a gap. A density of 1 in every state makes the row carry no
  // evidence, and its regressors are not read.
  if (y != y) return 1;
  long double eta = 0;
  for (int32_t c = 0; c < m.p; ++c) eta += (long double)x[c] * m.coef[k * m.p + c];
  // eta is the mean itself for the Gaussian and the log of the mean for the Poisson below, where
  // the lgamma term is log(y!).
  if (m.family == ORVANET_GAUSSIAN) {
    const long double r = y - eta;
    return std::exp(-0.5L * r * r / m.var[k]) / std::sqrt(2 * 3.14159265358979323846L * m.var[k]);
  }
  return std::exp(y * eta - std::exp(eta) - std::lgamma((long double)y + 1));
}

// A plain scaled forward-backward of one sequence: smoothed, xi, loglik.
void fb_ref(const orvanet_regression &m, int32_t n, const double *y, const double *X, const double *Z,
            std::vector<long double> &tau, std::vector<long double> &xi, long double &ll) {
  // a holds the filtered probabilities, b the scaled backward values and c the normaliser of each
  // row, whose logs add up to the log-likelihood.
  const int32_t K = m.K;
  std::vector<long double> a(n * K), b(n * K), c(n);
  ll = 0;
  for (int32_t t = 0; t < n; ++t) {
    long double s = 0;
    // Row t's matrix moves the chain from t - 1 to t, so the first row of Z in a sequence is never
    // used and row 0 takes init instead.
    std::vector<long double> P = t > 0 ? trans_ref(m, Z ? Z + t * m.q : nullptr) : std::vector<long double>();
    for (int32_t j = 0; j < K; ++j) {
      long double pr = 0;
      if (t == 0)
        pr = m.init[j];
      else
        for (int32_t i = 0; i < K; ++i) pr += a[(t - 1) * K + i] * P[i * K + j];
      a[t * K + j] = pr * dens_ref(m, y[t], X + t * m.p, j);
      s += a[t * K + j];
    }
    // Normalising at each row keeps the products from underflowing; what is divided out is kept in
    // c[t] for the backward pass.
    for (int32_t j = 0; j < K; ++j) a[t * K + j] /= s;
    c[t] = s;
    ll += std::log(s);
  }
  for (int32_t j = 0; j < K; ++j) b[(n - 1) * K + j] = 1;
  for (int32_t t = n - 1; t > 0; --t) {
    std::vector<long double> P = trans_ref(m, Z ? Z + t * m.q : nullptr);
    for (int32_t i = 0; i < K; ++i) {
      long double s = 0;
      for (int32_t j = 0; j < K; ++j) s += P[i * K + j] * dens_ref(m, y[t], X + t * m.p, j) * b[t * K + j];
      // Dividing by the same c[t] as the forward pass makes a * b the smoothed probability
      // directly, with no further normalisation, and makes each xi row from t = 1 sum to one.
      b[(t - 1) * K + i] = s / c[t];
    }
    // Row t of xi holds the pair (state at t - 1, state at t). Row 0 has no pair and is not
    // written, so the caller must pass it in as zeros.
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j)
        xi[(t * K + i) * K + j] =
            a[(t - 1) * K + i] * P[i * K + j] * dens_ref(m, y[t], X + t * m.p, j) * b[t * K + j] / c[t];
  }
  for (int32_t t = 0; t < n; ++t)
    for (int32_t j = 0; j < K; ++j) tau[t * K + j] = a[t * K + j] * b[t * K + j];
}

struct Data {
  // X and Z are stored by rows, p and q values to a row. states keeps the true path for comparison
  // with a decoded one.
  std::vector<double> y, X, Z;
  std::vector<int32_t> states;
};

// Simulated data of model m over n rows: X = [1, normal...], Z = [1, normal...].
Data simulate(const orvanet_regression &m, int32_t n, uint64_t seed) {
  // All randomness comes from this one generator in a fixed order: the row's regressors, its
  // transition covariates, the uniform for the state, then y. Changing the order or adding a draw
  // changes all later data, and with it the numbers the tests' bounds were met on.
  SplitMix64 g{seed};
  Data d;
  d.y.resize(n);
  d.X.resize(n * m.p);
  // At least one value a row, so that Z is not empty when q is 0.
  d.Z.resize(n * std::max(m.q, 1));
  d.states.resize(n);
  int32_t s = 0;
  for (int32_t t = 0; t < n; ++t) {
    for (int32_t c = 0; c < m.p; ++c) d.X[t * m.p + c] = c == 0 ? 1.0 : normal(g);
    for (int32_t c = 0; c < m.q; ++c) d.Z[t * m.q + c] = c == 0 ? 1.0 : normal(g);
    const double u = g.unit();
    std::vector<long double> P = t == 0 ? std::vector<long double>() : trans_ref(m, m.q ? &d.Z[t * m.q] : nullptr);
    long double acc = 0;
    // The last state is the default, in case rounding leaves the cumulative sum just below u after
    // all K terms.
    int32_t next = m.K - 1;
    for (int32_t j = 0; j < m.K; ++j) {
      // Inverts the cumulative distribution: from a row {0.9, 0.1}, u = 0.93 passes over state 0
      // at 0.9 and stops at state 1.
      acc += t == 0 ? (long double)m.init[j] : P[s * m.K + j];
      if (u < acc) {
        next = j;
        break;
      }
    }
    s = next;
    d.states[t] = s;
    double eta = 0;
    for (int32_t c = 0; c < m.p; ++c) eta += d.X[t * m.p + c] * m.coef[s * m.p + c];
    d.y[t] = m.family == ORVANET_GAUSSIAN ? eta + std::sqrt(m.var[s]) * normal(g) : (double)poisson_draw(g, std::exp(eta));
  }
  return d;
}

Reg truth_gaussian(int32_t q) {
  // Two well separated lines: state 0 has mean x with variance 1, state 1 has mean 3 - x with
  // variance 0.5. Tests that need a Poisson model take this one and replace the family and the
  // coefficients.
  Reg r(ORVANET_GAUSSIAN, 2, 2, q);
  r.coef = {0.0, 1.0, 3.0, -1.0};
  r.var = {1.0, 0.5};
  // The eight values are laid out for q = 2, with the diagonal pairs at zero. When q is 1 just the
  // first four are read, so a test that needs particular transitions there must set its own.
  if (q > 0) {
    // from 0: to 1 at logit -2.5 + 1.5 z; from 1: to 0 at logit -2 - 1 z
    r.gamma = {0, 0, -2.5, 1.5, -2.0, -1.0, 0, 0};
  }
  // gamma has four elements when q is 1 and grows to eight above, which can move its storage, so
  // the pointers are taken afresh.
  r.m.coef = r.coef.data();
  r.m.var = r.var.data();
  r.m.gamma = r.gamma.data();
  return r;
}

TEST(RegressionEstep, AgainstPlainForwardBackward) {
  // The cases cross the two families with both kinds of transition, and each family meets gaps
  // once.
  struct Case {
    const char *name;
    int32_t family, q;
    bool gaps;
  } cases[] = {{"gaussian, one matrix", ORVANET_GAUSSIAN, 0, false},
               {"gaussian, per-step matrices, gaps", ORVANET_GAUSSIAN, 2, true},
               {"poisson, per-step matrices", ORVANET_POISSON, 2, false},
               {"poisson, one matrix, gaps", ORVANET_POISSON, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reg r = truth_gaussian(c.q);
    r.m.family = c.family;
    if (c.family == ORVANET_POISSON) r.coef = {0.5, 0.3, 1.5, -0.4};
    Data d = simulate(r.m, 60, 7);
    // The gaps fall on the first row of the first sequence, on a run of three inside it and on the
    // last row of the second, so the start, the middle and the end of the recursions all meet a
    // missing y.
    if (c.gaps)
      for (int t : {0, 5, 6, 7, 59}) d.y[t] = NAN;
    // The rows were simulated as one chain but are evaluated as two sequences. Both sides restart
    // from init at row 25, so the comparison holds whatever produced the data.
    const std::vector<int32_t> lengths = {25, 35};
    std::vector<double> tau(60 * 2), xi(60 * 4);
    double ll = 0;
    int64_t where = -1;
    ASSERT_EQ(orvanet_regression_estep(&r.m, 2, lengths.data(), d.y.data(), d.X.data(), c.q ? d.Z.data() : nullptr,
                                       tau.data(), xi.data(), &ll, 1, &where, nullptr),
              ORVANET_OK);
    long double total = 0;
    int32_t r0 = 0;
    for (int32_t n : lengths) {
      std::vector<long double> rt(n * 2), rx(n * 4, 0.0L);
      long double rl;
      fb_ref(r.m, n, &d.y[r0], &d.X[r0 * 2], c.q ? &d.Z[r0 * c.q] : nullptr, rt, rx, rl);
      total += rl;
      for (int32_t i = 0; i < n * 2; ++i) EXPECT_NEAR(tau[r0 * 2 + i], (double)rt[i], 1e-12);
      // This takes in each sequence's first row, where the reference keeps its initial zeros: the
      // library must write zeros there too.
      for (int32_t i = 0; i < n * 4; ++i) EXPECT_NEAR(xi[r0 * 4 + i], (double)rx[i], 1e-12);
      r0 += n;
    }
    EXPECT_NEAR(ll, (double)total, 1e-9 * std::fabs((double)total));
    // The smoothing entry point gives the same bits.
    std::vector<double> tau2(60 * 2), lls(2);
    // This call returns one log-likelihood for each sequence, and their sum must equal the
    // E-step's single total to the last bit.
    ASSERT_EQ(orvanet_regression_smooth(&r.m, 2, lengths.data(), d.y.data(), d.X.data(), c.q ? d.Z.data() : nullptr,
                                        tau2.data(), nullptr, lls.data(), &where, nullptr),
              ORVANET_OK);
    for (size_t i = 0; i < tau.size(); ++i) EXPECT_EQ(bits(tau[i]), bits(tau2[i]));
    EXPECT_EQ(bits(lls[0] + lls[1]), bits(ll));
  }
}

TEST(RegressionEstep, ConstantCovariateMatchesOneMatrix) {
  // gamma through a constant column reproduces pi: the per-step path gives
  // the one-matrix numbers (to rounding).
  Reg a = truth_gaussian(0), b = truth_gaussian(1);
  // The row scores 0 and log(1/9) give the softmax 1 / (1 + 1/9) = 0.9 and 0.1, which is the
  // default pi of model a.
  b.gamma = {0, std::log(0.1 / 0.9), std::log(0.1 / 0.9), 0};
  Data d = simulate(a.m, 200, 3);
  // a has no covariates and so its simulated data has no usable Z; the column of ones is supplied
  // here.
  std::vector<double> Z(200, 1.0), ta(400), tb(400), xa(800), xb(800);
  const int32_t n = 200;
  double la, lb;
  ASSERT_EQ(orvanet_regression_estep(&a.m, 1, &n, d.y.data(), d.X.data(), nullptr, ta.data(), xa.data(), &la, 1,
                                     nullptr, nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_regression_estep(&b.m, 1, &n, d.y.data(), d.X.data(), Z.data(), tb.data(), xb.data(), &lb, 1,
                                     nullptr, nullptr), ORVANET_OK);
  for (int i = 0; i < 400; ++i) EXPECT_NEAR(ta[i], tb[i], 1e-13);
  EXPECT_NEAR(la, lb, 1e-10);
}

// Solves the dense system A x = b (Gaussian elimination with partial pivoting).
std::vector<double> solve(std::vector<double> A, std::vector<double> b) {
  // A is square and stored by rows. A and b are taken by value, so the elimination works on
  // copies. A must be nonsingular, since the pivots are divided by without a check.
  const size_t m = b.size();
  for (size_t c = 0; c < m; ++c) {
    size_t piv = c;
    for (size_t r = c + 1; r < m; ++r)
      if (std::fabs(A[r * m + c]) > std::fabs(A[piv * m + c])) piv = r;
    // Rows are exchanged whole, together with their right-hand sides, so the order of the unknowns
    // stays the same.
    for (size_t k = 0; k < m; ++k) std::swap(A[c * m + k], A[piv * m + k]);
    std::swap(b[c], b[piv]);
    for (size_t r = c + 1; r < m; ++r) {
      const double f = A[r * m + c] / A[c * m + c];
      for (size_t k = c; k < m; ++k) A[r * m + k] -= f * A[c * m + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(m);
  // Back substitution from the last row. The decrement inside the condition visits m - 1 down to 0
  // without the unsigned index going below zero.
  for (size_t r = m; r-- > 0;) {
    double s = b[r];
    for (size_t k = r + 1; k < m; ++k) s -= A[r * m + k] * x[k];
    x[r] = s / A[r * m + r];
  }
  return x;
}

TEST(RegressionMstep, WeightedLeastSquaresAgainstNormalEquations) {
  Reg truth = truth_gaussian(0);
  // Six coefficients replace four, so the vector may move and both p and the pointer have to be
  // updated.
  truth.coef = {0.0, 1.0, 0.5, 3.0, -1.0, 0.5};
  truth.m.p = 3;
  truth.m.coef = truth.coef.data();
  Data d = simulate(truth.m, 400, 11);
  // A gap must drop out of the regression sums, while its pair probabilities still count towards
  // pi.
  d.y[17] = NAN;
  const int32_t n = 400, K = 2, p = 3;
  // The weights come from one E-step at the true model and are shared by all the cases, so the
  // cases differ only in the constraints on the M-step.
  std::vector<double> tau(n * K), xi(n * K * K);
  ASSERT_EQ(orvanet_regression_estep(&truth.m, 1, &n, d.y.data(), d.X.data(), nullptr, tau.data(), xi.data(),
                                     nullptr, 1, nullptr, nullptr), ORVANET_OK);
  // The last case is the one where the variances matter to the coefficients: a shared column pools
  // states with different variances, so coefficients and variances must agree with each other.
  struct Case {
    const char *name;
    std::vector<int32_t> switching;
    int32_t sv;
  } cases[] = {{"all switching", {}, 1}, {"all switching, common variance", {}, 0},
               {"column 2 shared, common variance", {1, 1, 0}, 0}, {"column 0 shared, switching variances", {0, 1, 1}, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reg start(ORVANET_GAUSSIAN, K, p, 0, c.switching, c.sv);
    start.coef = truth.coef;
    start.var = {1.0, 1.0};
    Reg out = start;
    ASSERT_EQ(orvanet_regression_mstep(&start.m, 1, &n, d.y.data(), d.X.data(), nullptr, tau.data(), xi.data(), 1e-9,
                                       0, &out.m), ORVANET_OK);
    auto sw = [&](int cc) { return c.switching.empty() || c.switching[cc] != 0; };
    // The distinct coefficients: shared first, then each state's switching ones.
    std::vector<int> idx(K * p);
    // ps counts the shared columns and pw the switching ones, giving ps + K * pw distinct
    // unknowns.
    int ps = 0, pw = 0;
    for (int cc = 0; cc < p; ++cc) sw(cc) ? ++pw : ++ps;
    for (int k = 0; k < K; ++k) {
      int s = 0, w = 0;
      // Maps each state's column to its unknown. For switching {1, 1, 0} there is one shared
      // unknown and five in all: state 0 maps to 1, 2, 0 and state 1 to 3, 4, 0, both ending at
      // the shared 0.
      for (int cc = 0; cc < p; ++cc) idx[k * p + cc] = sw(cc) ? ps + k * pw + w++ : s++;
    }
    const int D = ps + K * pw;
    // The fixed point: the joint normal equations weighted by w / var[k] at
    // the returned variances, and the variances the weighted mean squares.
    std::vector<double> M(D * D, 0.0), rhs(D, 0.0);
    for (int t = 0; t < n; ++t) {
      if (d.y[t] != d.y[t]) continue;
      for (int k = 0; k < K; ++k) {
        // A common variance divides both sides of the equations alike and cancels, so it can be
        // left out.
        const double w = tau[t * K + k] / (c.sv ? out.var[k] : 1.0);
        for (int a = 0; a < p; ++a) {
          rhs[idx[k * p + a]] += w * d.X[t * p + a] * d.y[t];
          // Both states add into the same entries for a shared column, which is what ties its
          // coefficient across them.
          for (int b = 0; b < p; ++b) M[idx[k * p + a] * D + idx[k * p + b]] += w * d.X[t * p + a] * d.X[t * p + b];
        }
      }
    }
    std::vector<double> theta = solve(M, rhs);
    for (int k = 0; k < K; ++k)
      for (int cc = 0; cc < p; ++cc) EXPECT_NEAR(out.coef[k * p + cc], theta[idx[k * p + cc]], 1e-9) << k << "," << cc;
    // The residuals are taken at the returned coefficients, not at theta, so the variance is
    // checked against what the M-step itself gave back.
    std::vector<double> rss(K, 0.0), W(K, 0.0);
    for (int t = 0; t < n; ++t) {
      if (d.y[t] != d.y[t]) continue;
      for (int k = 0; k < K; ++k) {
        double e = d.y[t];
        for (int cc = 0; cc < p; ++cc) e -= d.X[t * p + cc] * out.coef[k * p + cc];
        rss[k] += tau[t * K + k] * e * e;
        W[k] += tau[t * K + k];
      }
    }
    // Switching variances divide each state's weighted squares by its own weight; a common one
    // divides the pooled squares by the pooled weight.
    for (int k = 0; k < K; ++k)
      EXPECT_NEAR(out.var[k], c.sv ? rss[k] / W[k] : (rss[0] + rss[1]) / (W[0] + W[1]), 1e-9);
    if (!c.switching.empty())
      for (int cc = 0; cc < p; ++cc)
        if (!sw(cc)) EXPECT_EQ(bits(out.coef[cc]), bits(out.coef[p + cc]));
    // pi: the summed xi normalised; init the first row.
    for (int i = 0; i < K; ++i) {
      // The sum starts at row 1, as row 0 holds no transition, and includes the gap at row 17.
      double row[2] = {0, 0};
      for (int t = 1; t < n; ++t)
        for (int j = 0; j < K; ++j) row[j] += xi[(t * K + i) * K + j];
      for (int j = 0; j < K; ++j) EXPECT_NEAR(out.pi[i * K + j], row[j] / (row[0] + row[1]), 1e-12);
      EXPECT_NEAR(out.init[i], tau[i] / (tau[0] + tau[1]), 1e-15);
    }
  }
}

TEST(RegressionMstep, PoissonAndLogitAtZeroGradient) {
  // The maximiser has no closed form here, so the test checks that the gradient vanishes at the
  // returned parameters instead of comparing with a solution.
  for (int32_t shared : {0, 1}) {
    SCOPED_TRACE(shared ? "poisson, column 1 shared" : "poisson, all switching");
    Reg truth = truth_gaussian(2);
    truth.m.family = ORVANET_POISSON;
    truth.coef = {0.5, 0.3, 1.5, -0.4};
    Data d = simulate(truth.m, 500, 5);
    const int32_t n = 500, K = 2, p = 2, q = 2;
    std::vector<double> tau(n * K), xi(n * K * K);
    ASSERT_EQ(orvanet_regression_estep(&truth.m, 1, &n, d.y.data(), d.X.data(), d.Z.data(), tau.data(), xi.data(),
                                       nullptr, 1, nullptr, nullptr), ORVANET_OK);
    Reg start(ORVANET_POISSON, K, p, q, shared ? std::vector<int32_t>{1, 0} : std::vector<int32_t>{});
    // The start is away from the true coefficients, so the M-step has to iterate to reach the
    // zero.
    start.coef = {0.0, 0.0, 1.0, 0.0};
    Reg out = start;
    ASSERT_EQ(orvanet_regression_mstep(&start.m, 1, &n, d.y.data(), d.X.data(), d.Z.data(), tau.data(), xi.data(),
                                       1.0, 0, &out.m), ORVANET_OK);
    // The Poisson score: sum w (y - mu) x per distinct coefficient.
    std::vector<double> g(K * p, 0.0);
    // g is laid out like coef: g[0] and g[2] belong to the two intercepts, g[1] and g[3] to the
    // two slopes.
    for (int t = 0; t < n; ++t)
      for (int k = 0; k < K; ++k) {
        const double eta = d.X[t * p] * out.coef[k * p] + d.X[t * p + 1] * out.coef[k * p + 1];
        const double r = tau[t * K + k] * (d.y[t] - std::exp(eta));
        for (int c = 0; c < p; ++c) g[k * p + c] += r * d.X[t * p + c];
      }
    EXPECT_NEAR(g[0], 0.0, 1e-6);
    EXPECT_NEAR(g[2], 0.0, 1e-6);
    // A shared slope is one parameter that receives both states' contributions, so only their sum
    // has to vanish; each part alone may be far from zero.
    if (shared) {
      EXPECT_NEAR(g[1] + g[3], 0.0, 1e-6);
      EXPECT_EQ(bits(out.coef[1]), bits(out.coef[3]));
    } else {
      EXPECT_NEAR(g[1], 0.0, 1e-6);
      EXPECT_NEAR(g[3], 0.0, 1e-6);
    }
    // The logit score: sum_t z (xi[i][j] - n_ti P_t[i][j]) for j != i.
    for (int i = 0; i < K; ++i) {
      // With two states, the other state is the one free pair in row i; the diagonal pair is the
      // reference.
      const int j = 1 - i;
      double gs[2] = {0, 0};
      for (int t = 1; t < n; ++t) {
        std::vector<long double> P = trans_ref(out.m, &d.Z[t * q]);
        // The probability of being in i just before step t, found by summing the pairs over where
        // the chain goes next.
        const double nt = xi[(t * K + i) * K] + xi[(t * K + i) * K + 1];
        for (int c = 0; c < q; ++c) gs[c] += d.Z[t * q + c] * (xi[(t * K + i) * K + j] - nt * (double)P[i * K + j]);
      }
      EXPECT_NEAR(gs[0], 0.0, 1e-6);
      EXPECT_NEAR(gs[1], 0.0, 1e-6);
      // The reference coefficient must stay exactly zero, as it is held fixed and not estimated.
      EXPECT_EQ(out.gamma[(i * K + i) * q], 0.0);
    }
  }
}

// The expected log-likelihood of the transitions, computed here.
double expected_transitions(const orvanet_regression &m, int32_t n, const double *Z, const double *xi) {
  // Sums xi * log P over the steps from row 1, the part of the M-step's objective that depends on
  // gamma. It needs every P above zero, which the softmax gives for moderate scores.
  long double s = 0;
  for (int t = 1; t < n; ++t) {
    std::vector<long double> P = trans_ref(m, Z + t * m.q);
    for (int a = 0; a < m.K * m.K; ++a) s += xi[t * m.K * m.K + a] * std::log(P[a]);
  }
  return (double)s;
}

TEST(RegressionMstep, LogitStepNeverLowersExpectedLoglik) {
  // From many starts, some far from the maximum, three states.
  Reg truth(ORVANET_GAUSSIAN, 3, 1, 2);
  // One regressor, the constant, so the states differ just in their means of -2, 0 and 2.
  truth.coef = {-2.0, 0.0, 2.0};
  truth.var = {0.3, 0.3, 0.3};
  // The same generator makes the true gamma and then the starts of the trials, so changing the
  // number of draws in between changes every trial.
  SplitMix64 g{99};
  for (double &v : truth.gamma) v = 2.0 * g.unit() - 1.0;
  // Puts the diagonal pairs back to the reference value after the loop above filled all of gamma.
  for (int i = 0; i < 3; ++i) truth.gamma[(i * 3 + i) * 2] = truth.gamma[(i * 3 + i) * 2 + 1] = 0.0;
  Data d = simulate(truth.m, 300, 21);
  const int32_t n = 300;
  std::vector<double> tau(n * 3), xi(n * 9);
  ASSERT_EQ(orvanet_regression_estep(&truth.m, 1, &n, d.y.data(), d.X.data(), d.Z.data(), tau.data(), xi.data(),
                                     nullptr, 1, nullptr, nullptr), ORVANET_OK);
  for (int trial = 0; trial < 20; ++trial) {
    Reg start = truth;
    // a / 2 is the pair i * 3 + j, and the diagonal pairs are 0, 4 and 8, the multiples of 4. For
    // example a = 8 is pair 4, state 1 to itself, and keeps its zero. The others start between -6
    // and 6.
    for (int a = 0; a < 18; ++a)
      if ((a / 2) % 4 != 0) start.gamma[a] = 12.0 * g.unit() - 6.0;
    Reg out = start;
    ASSERT_EQ(orvanet_regression_mstep(&start.m, 1, &n, d.y.data(), d.X.data(), d.Z.data(), tau.data(), xi.data(),
                                       1e-9, 0, &out.m), ORVANET_OK);
    // The bound is on the same xi for both models: the step has to hold or raise this sum even if
    // it does not reach the maximum. The 1e-9 allows for rounding.
    EXPECT_GE(expected_transitions(out.m, n, d.Z.data(), xi.data()),
              expected_transitions(start.m, n, d.Z.data(), xi.data()) - 1e-9);
  }
}

TEST(RegressionFit, RecoversSimulatedModels) {
  struct Case {
    const char *name;
    int32_t family, q;
  } cases[] = {{"gaussian, one matrix", ORVANET_GAUSSIAN, 0},
               {"gaussian, covariate transitions", ORVANET_GAUSSIAN, 2},
               {"poisson, covariate transitions", ORVANET_POISSON, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reg truth = truth_gaussian(c.q);
    truth.m.family = c.family;
    // Intercepts of 0.5 and 2.0 on the log scale give mean counts near 1.6 and 7.4 at x = 0, far
    // enough apart to tell the states.
    if (c.family == ORVANET_POISSON) truth.coef = {0.5, 0.3, 2.0, -0.4};
    Data d = simulate(truth.m, 4000, 1234);
    const std::vector<int32_t> lengths = {1500, 2500};
    Reg fit(c.family, 2, 2, c.q);
    orvanet_fit_options o{};
    o.n_init = 3;
    o.n_iter = 500;
    o.tol = 1e-10;
    o.seed = 5;
    o.var_floor = -1;
    o.n_threads = 1;
    // One entry more than n_iter: the log-likelihood history can hold a value for the start as
    // well as one for each iteration.
    std::vector<double> hist(501);
    int32_t nh = 0, conv = 0;
    int64_t where = -1;
    ASSERT_EQ(orvanet_regression_fit(&fit.m, 2, lengths.data(), d.y.data(), d.X.data(), c.q ? d.Z.data() : nullptr,
                                     &o, 0, hist.data(), &nh, &conv, &where),
              ORVANET_OK);
    EXPECT_EQ(conv, 1);
    // EM cannot lower the log-likelihood, so a fall beyond rounding points to an E-step and M-step
    // that do not match.
    for (int i = 1; i < nh; ++i) EXPECT_GE(hist[i], hist[i - 1] - 1e-8 * std::fabs(hist[i - 1]));
    // States may come out in either order.
    const int s0 = std::fabs(fit.coef[0] - truth.coef[0]) < std::fabs(fit.coef[0] - truth.coef[2]) ? 0 : 1;
    for (int k = 0; k < 2; ++k)
      for (int cc = 0; cc < 2; ++cc) EXPECT_NEAR(fit.coef[(k ^ s0) * 2 + cc], truth.coef[k * 2 + cc], 0.12);
    if (c.family == ORVANET_GAUSSIAN)
      for (int k = 0; k < 2; ++k) EXPECT_NEAR(fit.var[k ^ s0], truth.var[k], 0.12);
    // Exchanged labels move both ends of a transition. With s0 = 1 and i = 0, the fitted pair 1 to
    // 0 is compared with the true pair 0 to 1. The diagonal pairs are left out as they are fixed.
    if (c.q > 0)
      for (int i = 0; i < 2; ++i)
        for (int cc = 0; cc < 2; ++cc)
          EXPECT_NEAR(fit.gamma[((i ^ s0) * 2 + (1 - (i ^ s0))) * 2 + cc], truth.gamma[(i * 2 + 1 - i) * 2 + cc], 0.5);
    // Same bits on four threads.
    Reg again(c.family, 2, 2, c.q);
    // Everything else in the options, the seed included, stays the same, so the thread count is
    // the one difference between the two runs.
    o.n_threads = 4;
    std::vector<double> hist4(501);
    int32_t nh4 = 0;
    ASSERT_EQ(orvanet_regression_fit(&again.m, 2, lengths.data(), d.y.data(), d.X.data(), c.q ? d.Z.data() : nullptr,
                                     &o, 0, hist4.data(), &nh4, nullptr, nullptr),
              ORVANET_OK);
    // An assertion and not an expectation, because the loop below reads both histories up to nh.
    ASSERT_EQ(nh4, nh);
    for (int i = 0; i < nh; ++i) EXPECT_EQ(bits(hist4[i]), bits(hist[i]));
    for (size_t i = 0; i < fit.coef.size(); ++i) EXPECT_EQ(bits(again.coef[i]), bits(fit.coef[i]));
  }
}

TEST(RegressionFit, FixedInitKeptAndViterbi) {
  Reg truth = truth_gaussian(0);
  Data d = simulate(truth.m, 500, 8);
  const int32_t n = 500;
  Reg fit(ORVANET_GAUSSIAN, 2, 2, 0);
  // Deliberately unlike a uniform start, so that a fit which overwrote or reset init would show.
  fit.init = {0.25, 0.75};
  orvanet_fit_options o{};
  o.n_init = 2;
  o.n_iter = 200;
  o.tol = 1e-9;
  o.var_floor = -1;
  o.n_threads = 1;
  ASSERT_EQ(orvanet_regression_fit(&fit.m, 1, &n, d.y.data(), d.X.data(), nullptr, &o, 1, nullptr, nullptr, nullptr,
                                   nullptr), ORVANET_OK);
  EXPECT_EQ(fit.init[0], 0.25);
  EXPECT_EQ(fit.init[1], 0.75);
  std::vector<int32_t> path(n);
  double lp;
  ASSERT_EQ(orvanet_regression_viterbi(&fit.m, 1, &n, d.y.data(), d.X.data(), nullptr, path.data(), &lp, nullptr,
                                       nullptr), ORVANET_OK);
  // Matches the labels by intercept, which is 0 in true state 0 and 3 in true state 1.
  const int s0 = std::fabs(fit.coef[0] - 0.0) < std::fabs(fit.coef[0] - 3.0) ? 0 : 1;
  int agree = 0;
  for (int t = 0; t < n; ++t) agree += (path[t] ^ s0) == d.states[t];
  // At least 481 of the 500 decoded states must match the simulated path; the overlap of the two
  // lines around x = 1.5 leaves some rows ambiguous.
  EXPECT_GT(agree, 480);
}

TEST(RegressionFit, Refusals) {
  Reg truth = truth_gaussian(1);
  Data d = simulate(truth.m, 100, 2);
  const std::vector<int32_t> lengths = {40, 60};
  orvanet_fit_options o{};
  o.n_init = 1;
  o.n_iter = 5;
  o.var_floor = -1;
  o.n_threads = 1;
  // Takes the data and the model by reference, so each block alters its own copy of the data and
  // leaves d valid for the next.
  auto fit = [&](Data &dd, Reg &r, int64_t *where) {
    return orvanet_regression_fit(&r.m, 2, lengths.data(), dd.y.data(), dd.X.data(), dd.Z.data(), &o, 0, nullptr,
                                  nullptr, nullptr, where);
  };
  {
    SCOPED_TRACE("NaN regressor at an observed row: its row and column");
    Data bad = d;
    bad.X[57 * 2 + 1] = NAN;
    Reg r(ORVANET_GAUSSIAN, 2, 2, 1);
    int64_t where = -1;
    EXPECT_EQ(fit(bad, r, &where), ORVANET_ERR_COVARIATE);
    // The position is row * (p + q) + column, counting the regressors before the transition
    // covariates: row 57, width 3, column 1 of X.
    EXPECT_EQ(where, 57 * 3 + 1);
    bad.y[57] = NAN;  // at a gap the regressors are not needed
    EXPECT_EQ(fit(bad, r, &where), ORVANET_OK);
  }
  {
    SCOPED_TRACE("infinite transition covariate; at a sequence's first row it is unused");
    Data bad = d;
    // Row 40 is the first of the second sequence, since the lengths are 40 and 60. No transition
    // leads into it, so its covariate must not be examined.
    bad.Z[40] = INFINITY;
    Reg r(ORVANET_GAUSSIAN, 2, 2, 1);
    int64_t where = -1;
    EXPECT_EQ(fit(bad, r, &where), ORVANET_OK);
    bad.Z[41] = NAN;
    EXPECT_EQ(fit(bad, r, &where), ORVANET_ERR_COVARIATE);
    // The transition covariate comes after the two regressors, so it is column 2 of row 41. The
    // infinity still at row 40 must not be reported first.
    EXPECT_EQ(where, 41 * 3 + 2);
  }
  {
    SCOPED_TRACE("collinear regressors");
    Data bad = d;
    Reg r(ORVANET_GAUSSIAN, 2, 2, 1);
    // Column 1 becomes twice the constant column, so the normal equations are singular. The
    // position reported is that column.
    for (int t = 0; t < 100; ++t) bad.X[t * 2 + 1] = 2.0;
    int64_t where = -1;
    EXPECT_EQ(fit(bad, r, &where), ORVANET_ERR_COLLINEAR);
    EXPECT_EQ(where, 1);
  }
  {
    SCOPED_TRACE("a sequence missing whole; a bad count");
    Data bad = d;
    Reg r(ORVANET_GAUSSIAN, 2, 2, 1);
    // Rows 40 to 99 are the whole second sequence, and the position reported is the sequence's
    // index, not a row.
    for (int t = 40; t < 100; ++t) bad.y[t] = NAN;
    int64_t where = -1;
    EXPECT_EQ(fit(bad, r, &where), ORVANET_ERR_ALL_MISSING);
    EXPECT_EQ(where, 1);
    Data counts = d;
    // Makes every other y a valid count, so the 1.5 at row 3 is the one value left to refuse.
    for (double &v : counts.y) v = std::floor(std::fabs(v));
    counts.y[3] = 1.5;
    Reg pr(ORVANET_POISSON, 2, 2, 1);
    EXPECT_EQ(fit(counts, pr, &where), ORVANET_ERR_DATA);
    EXPECT_EQ(where, 3);
  }
  {
    SCOPED_TRACE("malformed calls");
    Reg r(ORVANET_GAUSSIAN, 2, 2, 1);
    // A known family, but not one that the regression model takes.
    r.m.family = ORVANET_CATEGORICAL;
    EXPECT_EQ(fit(d, r, nullptr), ORVANET_ERR_ARGUMENT);
    Reg s(ORVANET_GAUSSIAN, 2, 2, 1);
    // gamma is required here because q is 1.
    s.m.gamma = nullptr;
    EXPECT_EQ(fit(d, s, nullptr), ORVANET_ERR_ARGUMENT);
    std::vector<double> tau(200), xi(400);
    Reg v = truth;
    // A zero variance has no density, so the E-step must refuse it before computing anything from
    // it.
    v.var[0] = 0.0;
    EXPECT_EQ(orvanet_regression_estep(&v.m, 2, lengths.data(), d.y.data(), d.X.data(), d.Z.data(), tau.data(),
                                       xi.data(), nullptr, 1, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  }
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_COVARIATE), "unknown status");
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_COLLINEAR), "unknown status");
}

}  // namespace

namespace {

TEST(RegressionCovariance, ShapesFlagsAndSymmetry) {
  // A converged fit with covariate transitions and a shared column: the
  // covariance is symmetric, positive on its diagonal where defined, the
  // reference gamma[i][i] and a fixed init NaN with ORVANET_SE_FIXED, a
  // shared coefficient the same in both states; one and four threads agree.
  Reg truth = truth_gaussian(2);
  // Both states get the slope 1, so the shared column in the fitted model agrees with the data.
  truth.coef = {0.0, 1.0, 3.0, 1.0};
  Data d = simulate(truth.m, 1500, 77);
  const std::vector<int32_t> lengths = {700, 800};
  Reg fit(ORVANET_GAUSSIAN, 2, 2, 2, {1, 0}, 1);
  orvanet_fit_options o{};
  o.n_init = 2;
  o.n_iter = 1000;
  o.tol = 1e-12;
  o.var_floor = -1;
  o.n_threads = 1;
  ASSERT_EQ(orvanet_regression_fit(&fit.m, 2, lengths.data(), d.y.data(), d.X.data(), d.Z.data(), &o, 0, nullptr,
                                   nullptr, nullptr, nullptr), ORVANET_OK);
  const int64_t n = orvanet_regression_natural_size(&fit.m);
  // The order is init (0 and 1), gamma in place of pi (2 to 9), coef (10 to 13) and var (14 and
  // 15). The indices in the rest of the test depend on it.
  ASSERT_EQ(n, 2 + 8 + 4 + 2);
  std::vector<double> cov(n * n), cov4(n * n);
  std::vector<int32_t> flags(n);
  ASSERT_EQ(orvanet_regression_covariance(&fit.m, 2, lengths.data(), d.y.data(), d.X.data(), d.Z.data(), 1, 1,
                                          cov.data(), flags.data(), nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_regression_covariance(&fit.m, 2, lengths.data(), d.y.data(), d.X.data(), d.Z.data(), 1, 4,
                                          cov4.data(), nullptr, nullptr), ORVANET_OK);
  for (int64_t i = 0; i < n * n; ++i) EXPECT_EQ(bits(cov[i]), bits(cov4[i]));
  for (int64_t a = 0; a < n; ++a) {
    // gamma[i][j] starts at 2 + (i * 2 + j) * 2, so the pair 0, 0 takes 2 and 3, and the pair 1, 1
    // takes 8 and 9.
    const bool fixed = a < 2 || a == 2 || a == 3 || a == 8 || a == 9;  // init; gamma[0][0][.]; gamma[1][1][.]
    EXPECT_EQ(flags[a], fixed ? ORVANET_SE_FIXED : 0) << a;
    EXPECT_EQ(std::isnan(cov[a * n + a]), fixed) << a;
    if (!fixed) EXPECT_GT(cov[a * n + a], 0.0) << a;
    // Comparing bits lets the NaN entries count as equal, which a comparison of values would not.
    for (int64_t b = 0; b < n; ++b) EXPECT_EQ(bits(cov[a * n + b]), bits(cov[b * n + a]));
  }
  // coef[0][1] and coef[1][1] are one parameter.
  EXPECT_EQ(bits(cov[11 * n + 11]), bits(cov[13 * n + 13]));
  // A covariance between the two entries that equals their variance means a correlation of one.
  EXPECT_EQ(bits(cov[11 * n + 13]), bits(cov[11 * n + 11]));
  // With init estimated and on its boundary, it is flagged so.
  Reg edge = fit;
  // A probability at exactly 0 or 1 has no two-sided neighbourhood, so no ordinary standard error
  // exists there.
  edge.init = {1.0, 0.0};
  ASSERT_EQ(orvanet_regression_covariance(&edge.m, 2, lengths.data(), d.y.data(), d.X.data(), d.Z.data(), 0, 1,
                                          cov.data(), flags.data(), nullptr), ORVANET_OK);
  EXPECT_EQ(flags[0], ORVANET_SE_BOUNDARY);
  EXPECT_TRUE(std::isnan(cov[0]));
}

}  // namespace

namespace {

// The stationary start of a two-state regression: pi = [[1-a, a], [b, 1-b]]
// has delta = (b, a) / (a + b), so the chain's part with the init term,
//   F = c0 log b + c1 log a - (c0 + c1) log(a + b)
//       + b00 log(1-a) + b01 log a + b10 log b + b11 log(1-b),
// has in the log-odds of a and of b the derivatives returned here.
std::vector<double> stationary_gradient_2(const double *pi, const double *c, const double *b) {
  // c holds the expected starts in each state and b the expected transitions, by rows. With a =
  // 0.1, bb = 0.3, c = {1, 0} and no transitions, the results are -2.5 * 0.09 = -0.225 and 0.8333
  // * 0.21 = 0.175: a start in state 0 favours a smaller a and a larger bb.
  const double a = pi[1], bb = pi[2], C = c[0] + c[1];
  const double da = c[1] / a - C / (a + bb) - b[0] / (1 - a) + b[1] / a;
  const double db = c[0] / bb - C / (a + bb) + b[2] / bb - b[3] / (1 - bb);
  // The chain rule for log-odds: a probability p changes by p * (1 - p) for each unit of its
  // log-odds.
  return {da * a * (1 - a), db * bb * (1 - bb)};
}

TEST(RegressionStationary, FitKeepsInitStationaryAndClimbs) {
  for (int32_t family : {ORVANET_GAUSSIAN, ORVANET_POISSON}) {
    SCOPED_TRACE(family == ORVANET_GAUSSIAN ? "gaussian" : "poisson");
    Reg truth = truth_gaussian(0);
    truth.m.family = family;
    if (family == ORVANET_POISSON) truth.coef = {0.5, 0.3, 2.0, -0.4};
    Data d = simulate(truth.m, 1200, 31);
    const std::vector<int32_t> lengths = {500, 700};
    orvanet_fit_options o{};
    o.n_init = 1;
    // With no tolerance to stop on, each fit runs to its n_iter. The two runs differ in that
    // number alone, so the longer one passes through the parameters where the shorter one ends.
    o.tol = 0;
    o.var_floor = -1;
    o.n_threads = 1;
    o.start = ORVANET_START_STATIONARY;
    // theta_14 and theta_15 = its M-step: the last M-step's gradient at its
    // result, with the counts of the E-step at theta_14.
    Reg before(family, 2, 2, 0), fit(family, 2, 2, 0);
    o.n_iter = 14;
    ASSERT_EQ(orvanet_regression_fit(&before.m, 2, lengths.data(), d.y.data(), d.X.data(), nullptr, &o, 0, nullptr,
                                     nullptr, nullptr, nullptr), ORVANET_OK);
    o.n_iter = 15;
    std::vector<double> hist(16);
    int32_t nh = 0;
    ASSERT_EQ(orvanet_regression_fit(&fit.m, 2, lengths.data(), d.y.data(), d.X.data(), nullptr, &o, 0, hist.data(),
                                     &nh, nullptr, nullptr), ORVANET_OK);
    // The start and 15 iterations; fewer would mean that the fit ended early and is not one M-step
    // past the other.
    ASSERT_EQ(nh, 16);
    // The log-likelihood never falls (by more than its rounding, a few ulps,
    // once converged).
    for (int i = 1; i < nh; ++i) EXPECT_GE(hist[i], hist[i - 1] - 8 * DBL_EPSILON * std::fabs(hist[i - 1])) << i;
    double delta[2];
    // init must be exactly what the library computes from the final pi, not from the pi of the
    // iteration before.
    ASSERT_EQ(orvanet_stationary(2, fit.pi.data(), delta), ORVANET_OK);
    EXPECT_EQ(bits(fit.init[0]), bits(delta[0]));
    EXPECT_EQ(bits(fit.init[1]), bits(delta[1]));
    std::vector<double> tau(1200 * 2), xi(1200 * 4);
    ASSERT_EQ(orvanet_regression_estep(&before.m, 2, lengths.data(), d.y.data(), d.X.data(), nullptr, tau.data(),
                                       xi.data(), nullptr, 1, nullptr, nullptr), ORVANET_OK);
    // Each sequence starts from init, so the start counts add the smoothed probabilities of rows 0
    // and 500, the first rows of the two.
    double c[2] = {tau[0] + tau[500 * 2], tau[1] + tau[500 * 2 + 1]}, b[4] = {0, 0, 0, 0}, total = c[0] + c[1];
    // Rows 0 and 500 hold zeros in xi, so summing over all rows counts the real transitions alone.
    for (int t = 0; t < 1200; ++t)
      for (int a = 0; a < 4; ++a) b[a] += xi[t * 4 + a];
    // With no gaps the total is 2 starts plus 499 + 699 transitions, 1200, which makes the
    // Gaussian bound 1.2e-7.
    for (double v : b) total += v;
    const std::vector<double> g = stationary_gradient_2(fit.pi.data(), c, b);
    // The steps stop at 1e-10 of the total of the counts, or earlier when no
    // step gains above F's rounding (here the Poisson's, within 1e-9).
    const double gtol = (family == ORVANET_GAUSSIAN ? 1e-10 : 1e-9) * total;
    EXPECT_LE(std::fabs(g[0]), gtol);
    EXPECT_LE(std::fabs(g[1]), gtol);
    // The estimated start does not reach the same pi: the init term matters.
    Reg plain(family, 2, 2, 0);
    o.start = ORVANET_START_ESTIMATE;
    ASSERT_EQ(orvanet_regression_fit(&plain.m, 2, lengths.data(), d.y.data(), d.X.data(), nullptr, &o, 0, nullptr,
                                     nullptr, nullptr, nullptr), ORVANET_OK);
    EXPECT_NE(bits(plain.pi[1]), bits(fit.pi[1]));
  }
}

TEST(RegressionStationary, CovarianceCarriesInitThroughPi) {
  Reg truth = truth_gaussian(0);
  Data d = simulate(truth.m, 1500, 41);
  const int32_t n = 1500;
  Reg fit(ORVANET_GAUSSIAN, 2, 2, 0);
  orvanet_fit_options o{};
  o.n_init = 2;
  o.n_iter = 1000;
  o.tol = 1e-12;
  o.var_floor = -1;
  o.n_threads = 1;
  o.start = ORVANET_START_STATIONARY;
  ASSERT_EQ(orvanet_regression_fit(&fit.m, 1, &n, d.y.data(), d.X.data(), nullptr, &o, 0, nullptr, nullptr, nullptr,
                                   nullptr), ORVANET_OK);
  // With q = 0 the order is init, pi, coef, var: 2 + 4 + 4 + 2 = 12, so pi[0][1] is entry 3 and
  // pi[1][0] is entry 4.
  const int64_t m = orvanet_regression_natural_size(&fit.m);
  std::vector<double> cov(m * m), plain(m * m);
  std::vector<int32_t> flags(m);
  ASSERT_EQ(orvanet_regression_covariance_options(&fit.m, 1, &n, d.y.data(), d.X.data(), nullptr, &o, 0, cov.data(),
                                                  flags.data(), nullptr), ORVANET_OK);
  // init is not estimated on its own here but follows from pi. It gets a flag of its own, yet
  // unlike a fixed entry it has a variance.
  EXPECT_EQ(flags[0], ORVANET_SE_STATIONARY);
  EXPECT_EQ(flags[1], ORVANET_SE_STATIONARY);
  for (int64_t a = 2; a < m; ++a) EXPECT_EQ(flags[a], 0) << a;
  // init0 = b / (a + b) (a = pi[0][1], b = pi[1][0]): the delta method by hand.
  const double a = fit.pi[1], b = fit.pi[2], s = a + b;
  // The derivatives of b / (a + b) in a and in b. A larger a moves mass out of state 0, hence the
  // minus sign.
  const double ga = -b / (s * s), gb = a / (s * s);
  const double v = ga * ga * cov[3 * m + 3] + 2 * ga * gb * cov[3 * m + 4] + gb * gb * cov[4 * m + 4];
  EXPECT_NEAR(cov[0], v, 1e-9 * v);
  // The two entries of init sum to one, so they have the same variance.
  EXPECT_NEAR(cov[1 * m + 1], v, 1e-9 * v);
  // The options with the estimated start give orvanet_regression_covariance's bits.
  o.start = ORVANET_START_ESTIMATE;
  ASSERT_EQ(orvanet_regression_covariance_options(&fit.m, 1, &n, d.y.data(), d.X.data(), nullptr, &o, 0, cov.data(),
                                                  nullptr, nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_regression_covariance(&fit.m, 1, &n, d.y.data(), d.X.data(), nullptr, 0, 1, plain.data(), nullptr,
                                          nullptr), ORVANET_OK);
  for (int64_t i = 0; i < m * m; ++i) EXPECT_EQ(bits(cov[i]), bits(plain[i]));
}

TEST(RegressionStationary, Refusals) {
  // Each case breaks one rule: a stationary start needs a single matrix and an init that is free
  // to follow it, and start must be a known value.
  struct Case {
    const char *name;
    int32_t q, fixed_init, start;
  } cases[] = {{"covariate transitions", 1, 0, ORVANET_START_STATIONARY},
               {"fixed init", 0, 1, ORVANET_START_STATIONARY},
               {"unknown start", 0, 0, 7}};
  // Simulated with one covariate so that d.Z is there for the first case; the other cases pass
  // null for it.
  Reg truth = truth_gaussian(1);
  Data d = simulate(truth.m, 100, 2);
  const int32_t n = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reg fit(ORVANET_GAUSSIAN, 2, 2, c.q);
    orvanet_fit_options o{};
    o.n_init = 1;
    o.n_iter = 5;
    o.var_floor = -1;
    o.start = c.start;
    EXPECT_EQ(orvanet_regression_fit(&fit.m, 1, &n, d.y.data(), d.X.data(), c.q ? d.Z.data() : nullptr, &o,
                                     c.fixed_init, nullptr, nullptr, nullptr, nullptr),
              ORVANET_ERR_ARGUMENT);
    // Sized from truth, whose four gamma entries take the place of the four of pi, so the size of
    // 12 also fits the models without covariates.
    std::vector<double> cov(orvanet_regression_natural_size(&truth.m) * orvanet_regression_natural_size(&truth.m));
    // The covariance call gets a model whose q matches the case, so the refusal comes from the
    // options and not from a model at odds with its data.
    Reg at = c.q ? truth : Reg(ORVANET_GAUSSIAN, 2, 2, 0);
    EXPECT_EQ(orvanet_regression_covariance_options(&at.m, 1, &n, d.y.data(), d.X.data(), c.q ? d.Z.data() : nullptr,
                                                    &o, c.fixed_init, cov.data(), nullptr, nullptr),
              ORVANET_ERR_ARGUMENT);
  }
}

}  // namespace
