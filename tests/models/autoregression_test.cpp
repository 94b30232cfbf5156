// autoregression_test.cpp - Hamilton's Markov-switching autoregression
// (section 13 of the models header) against references of the test's own.
//
// Contents: ArModel (an owned orvanet_ar_model), the path enumeration
// reference (every regime path of a short series with its weight: the
// exact log-likelihood, posteriors, one M-step by plain weighted least
// squares); tests of the tuple chain, the checks and their statuses, the
// passes and one EM step against enumeration, the gradient against
// differences of the log-likelihood, EM never decreasing, order 0 against
// the Gaussian HMM, the observed information and the covariances (none on
// the boundary), the fit's
// recovery of simulated models (order 1 and 2, switching and shared AR)
// within a few standard errors, sampling and the ordering of regimes;
// covariate-driven transitions (TvModel, softmax_matrices): the passes
// against enumeration with one matrix a step, the gradient in gamma, EM
// never decreasing, a constant covariate giving the plain fit, the recovery
// of gamma and the refusals.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::cells;
using models_test::stationary;
using orvanet_test::SplitMix64;

// The vectors own the storage and view() lends raw pointers into it, so a view is valid while the
// ArModel lives and its vectors are not resized. The scalars K, p, sa, sv and start are copied
// into the view: changing them later does not reach a view already taken. Copying an ArModel gives
// the copy its own buffers, and it needs its own view.
struct ArModel {
  std::int32_t K, p, sa, sv, start;
  std::vector<double> init, pi, mu, phi, sigma2;
  // pi starts at zero, so a freshly constructed model is a shape for a fit or an unpack to fill,
  // not yet a valid chain. With p = 0, phi still gets one column, which keeps phi.data() pointing
  // at real storage though no AR term is read from it.
  ArModel(std::int32_t K_, std::int32_t p_, std::int32_t sa_, std::int32_t sv_, std::int32_t start_)
      : K(K_), p(p_), sa(sa_), sv(sv_), start(start_), init(K_, 1.0 / K_), pi(cells(K_, K_)), mu(K_),
        phi(cells(K_, p_ > 0 ? p_ : 1)), sigma2(K_, 1.0) {}
  orvanet_ar_model view() {
    // The braces fill the fields by position, so this order must follow the declaration of
    // orvanet_ar_model. The fields not listed, among them q, gamma and exog_tvtp, become zero or
    // null, which is the plain model with constant transitions; TvModel::view sets them
    // afterwards.
    return {K, p, sa, sv, start, init.data(), pi.data(), mu.data(), phi.data(), sigma2.data()};
  }
};

// A model with well separated means, persistent regimes and AR terms
// inside the stationary region; equal rows or entries where shared.
ArModel example(std::int32_t K, std::int32_t p, std::int32_t sa, std::int32_t sv, std::int32_t start,
                std::uint64_t seed = 1) {
  // The draws come from one generator in a fixed order, so a seed together with K, p and the flags
  // reproduces the model. Switching sa or sv changes how many draws are made, and with that the
  // values drawn later.
  SplitMix64 g{seed};
  ArModel m(K, p, sa, sv, start);
  for (std::int32_t i = 0; i < K; ++i) {
    double total = 0.0;
    // The diagonal weight starts at 6.0 against 0.5 elsewhere, then the row is divided by its sum.
    // With K = 2 and both draws 0.5 the weights are 6.5 and 1.0, so the regime stays with
    // probability 6.5 / 7.5 = 0.867.
    for (std::int32_t j = 0; j < K; ++j) total += (m.pi[cells(i, K) + j] = i == j ? 6.0 + g.unit() : 0.5 + g.unit());
    for (std::int32_t j = 0; j < K; ++j) m.pi[cells(i, K) + j] /= total;
  }
  for (std::int32_t k = 0; k < K; ++k) {
    // The bases are -1.5, 1.5, 4.5 and so on, and the jitter is small against the gap of 3, so mu
    // ascends with k. The recovery and ordering tests depend on this: they compare with a model
    // whose regimes have been sorted by mean.
    m.mu[k] = -1.5 + 3.0 * k + 0.3 * g.unit();
    m.sigma2[k] = sv ? 0.4 + 0.5 * g.unit() : 0.6;
    // The shared coefficients run 0.45, 0.25, 0.05, -0.15 for lags 1 to 4. Their absolute values
    // sum to 0.9, below 1, which is enough for a stationary autoregression. The switching ones
    // scale 0.5, 0.25, 0, -0.25 by a draw of their own for each regime and lag.
    for (std::int32_t i = 0; i < p; ++i)
      m.phi[cells(k, p) + i] = sa ? (0.5 - 0.25 * i) * (0.6 + 0.6 * g.unit()) : 0.45 - 0.2 * i;
  }
  // A stationary start ties init to pi, so it is solved from the finished pi and has to come after
  // the rows are normalised. An estimated start is free, and gets random positive weights scaled
  // to sum to 1.
  if (start == ORVANET_AR_START_STATIONARY) {
    m.init = stationary(m.pi, K);
  } else {
    double total = 0.0;
    for (std::int32_t k = 0; k < K; ++k) total += (m.init[k] = 0.2 + g.unit());
    for (std::int32_t k = 0; k < K; ++k) m.init[k] /= total;
  }
  return m;
}

// The model is taken by non-const reference because view() hands out mutable pointers. The status
// is checked with EXPECT_EQ since a fatal ASSERT can stand only in a function returning void;
// after a failure the caller still receives y, so the failure shows up here first.
std::vector<double> simulate(ArModel &m, std::int32_t n, std::uint64_t seed, std::vector<std::int32_t> *states = nullptr) {
  std::vector<double> y(static_cast<std::size_t>(n));
  std::vector<std::int32_t> s(static_cast<std::size_t>(n));
  orvanet_ar_model v = m.view();
  EXPECT_EQ(orvanet_ar_sample(&v, n, seed, y.data(), s.data()), ORVANET_OK);
  if (states != nullptr) *states = s;
  return y;
}

// --- the path enumeration reference ------------------------------------

// Every regime path s_0..s_{n-1} of a short series with its joint weight
// init(s_0) prod pi * prod over t >= p of the normal density of e_t.
struct Paths {
  // The constructor stores K^n paths of n regimes, so time and memory grow exponentially with the
  // length: 2^9 = 512 paths, but 2^20 would be over a million. Keep series passed here very short.
  std::int32_t n, K;
  std::vector<std::vector<std::int32_t>> paths;
  // Weights and their sum are kept in long double so that, where that type is wider than double,
  // the reference's own rounding stays well below the 1e-12 tolerances it is compared at. They are
  // not normalised; division by total happens in the readers.
  std::vector<long double> weight;
  long double total = 0.0L;
  // With P (n x K x K) the move into t has matrix P[t] in place of pi, and
  // start (when not NULL) is the distribution of s_0 in place of init.
  Paths(ArModel &m, const std::vector<double> &y, const std::vector<double> *P = nullptr,
        const std::vector<double> *start = nullptr)
      : n(static_cast<std::int32_t>(y.size())), K(m.K) {
    // s works as a counter in base K with position 0 as its fastest digit. It starts at all zeros,
    // and one pass of the loop weighs one path.
    std::vector<std::int32_t> s(static_cast<std::size_t>(n), 0);
    for (;;) {
      // The weight starts from the distribution of s_0 and takes up a transition for each later
      // step, including the steps before p. Those early regimes have no density of their own but
      // still matter, because their means enter the lagged deviations.
      long double w = start != nullptr ? (*start)[s[0]] : m.init[s[0]];
      for (std::int32_t t = 1; t < n; ++t)
        w *= P != nullptr ? (*P)[cells(t, K * K) + cells(s[t - 1], K) + s[t]] : m.pi[cells(s[t - 1], K) + s[t]];
      // Densities begin at t = p because the residual reads y[t - p]. The total is therefore the
      // likelihood conditional on the first p values, not the joint density of the whole series.
      for (std::int32_t t = m.p; t < n; ++t) {
        const std::int32_t k = s[t];
        long double e = y[t] - m.mu[k];
        // Each lagged value is centred by the mean of the regime in force at that lag, not by the
        // mean of the current one. That is why the density at t depends on p + 1 regimes, and why
        // the library's passes have to work on tuples.
        for (std::int32_t i = 1; i <= m.p; ++i) e -= m.phi[cells(k, m.p) + i - 1] * (y[t - i] - m.mu[s[t - i]]);
        w *= std::exp(-0.5L * e * e / m.sigma2[k]) / std::sqrt(2.0L * 3.14159265358979323846L * m.sigma2[k]);
      }
      paths.push_back(s);
      weight.push_back(w);
      total += w;
      // Advance the counter: a digit that reaches K goes back to 0 and carries to the next. With K
      // = 2 and n = 3 the paths come as 000, 100, 010, 110 and so on; when the carry runs past the
      // last digit, t equals n and the enumeration is complete.
      std::int32_t t = 0;
      while (t < n && ++s[t] == K) s[t++] = 0;
      if (t == n) break;
    }
  }
  // The sum of the joint weights over the paths is the likelihood itself, so its logarithm can be
  // held directly against what orvanet_ar_loglik and orvanet_ar_smooth return.
  double loglik() const { return static_cast<double>(std::log(total)); }
  // P(s_t = k | y).
  double smoothed(std::int32_t t, std::int32_t k) const {
    // Marginalise by adding the weights of the paths that pass through k at t, then divide by the
    // total. Called on a Paths built from a series cut after t, the same function yields the
    // filtered probability.
    long double v = 0.0L;
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (paths[i][t] == k) v += weight[i];
    return static_cast<double>(v / total);
  }
  // P(s_t = k | y_0..y_t), from the weights of the prefix series.
};

// Solves A x = b by Gauss-Jordan elimination (small, well conditioned).
std::vector<double> gauss_jordan(std::vector<double> A, std::vector<double> b, std::int32_t m) {
  // A and b are taken by value because they are overwritten. Each column brings its largest
  // remaining entry to the pivot position and is cleared above as well as below, which leaves a
  // diagonal matrix. There is no test for a singular system: a zero pivot would give non-finite
  // results.
  for (std::int32_t c = 0; c < m; ++c) {
    std::int32_t piv = c;
    for (std::int32_t r = c + 1; r < m; ++r)
      if (std::fabs(A[cells(r, m) + c]) > std::fabs(A[cells(piv, m) + c])) piv = r;
    for (std::int32_t j = 0; j < m; ++j) std::swap(A[cells(c, m) + j], A[cells(piv, m) + j]);
    std::swap(b[c], b[piv]);
    for (std::int32_t r = 0; r < m; ++r) {
      if (r == c) continue;
      // The factor is taken before the row is changed, since the loop below overwrites A[r][c]
      // itself. Reading it again inside the loop would use zero once column c had been cleared.
      const double f = A[cells(r, m) + c] / A[cells(c, m) + c];
      for (std::int32_t j = 0; j < m; ++j) A[cells(r, m) + j] -= f * A[cells(c, m) + j];
      b[r] -= f * b[c];
    }
  }
  // With the off-diagonal entries gone, each unknown is one division. Rows were swapped together
  // with b, so the solution comes out in the original order of the unknowns.
  for (std::int32_t c = 0; c < m; ++c) b[c] /= A[cells(c, m) + c];
  return b;
}

// One EM step by enumeration, for the estimated start: the posterior of
// every path, then mu, phi and sigma2 by weighted least squares as plain
// sums over paths and positions, pi and init from posterior counts.
ArModel reference_step(ArModel m, const std::vector<double> &y) {
  // The posteriors come from the incoming parameters and stay fixed throughout the step. The
  // updates are conditional and ordered: mu uses the old phi and sigma2, phi the new mu and old
  // sigma2, sigma2 the new mu and phi. Another order would give a different, though also valid,
  // step, and the comparison with orvanet_ar_em_step would fail.
  Paths P(m, y);
  const std::int32_t K = m.K, p = m.p, n = static_cast<std::int32_t>(y.size());
  ArModel out = m;
  auto post = [&](std::size_t i) { return static_cast<double>(P.weight[i] / P.total); };
  // mu: minimise sum w (z - c.mu)^2 / sigma2(s_t).
  std::vector<double> A(cells(K, K), 0.0), b(cells(K, 1), 0.0);
  for (std::size_t i = 0; i < P.paths.size(); ++i) {
    const auto &s = P.paths[i];
    for (std::int32_t t = p; t < n; ++t) {
      const std::int32_t k = s[t];
      // Rewrite the residual as z - c.mu, linear in the K means. The current regime adds 1 to its
      // entry and each lag subtracts its coefficient from the entry of that lag's regime. With p =
      // 1 and coefficient 0.4, moving from regime 1 to 0 gives c = (1, -0.4), while staying in 0
      // gives c = (0.6, 0).
      std::vector<double> c(cells(K, 1), 0.0);
      double z = y[t];
      c[k] += 1.0;
      for (std::int32_t l = 1; l <= p; ++l) {
        c[s[t - l]] -= m.phi[cells(k, p) + l - 1];
        z -= m.phi[cells(k, p) + l - 1] * y[t - l];
      }
      // The residual's variance depends on the current regime, so each equation is weighted by the
      // path's posterior over that regime's old variance. Leaving out the variance would let noisy
      // regimes pull the means too strongly.
      const double w = post(i) / m.sigma2[k];
      for (std::int32_t r = 0; r < K; ++r) {
        b[r] += w * c[r] * z;
        for (std::int32_t q = 0; q < K; ++q) A[cells(r, K) + q] += w * c[r] * c[q];
      }
    }
  }
  // A and b are the normal equations gathered over all paths and positions. The K means are solved
  // jointly, because a position whose lags lie in other regimes couples their means.
  out.mu = gauss_jordan(A, b, K);
  // phi given the new mu.
  if (p > 0) {
    // Switching coefficients separate into K systems of size p, one for each regime. Shared
    // coefficients need a single system that pools the positions of every regime.
    const std::int32_t systems = m.sa ? K : 1;
    for (std::int32_t sys = 0; sys < systems; ++sys) {
      std::vector<double> B(cells(p, p), 0.0), d(cells(p, 1), 0.0);
      for (std::size_t i = 0; i < P.paths.size(); ++i) {
        const auto &s = P.paths[i];
        for (std::int32_t t = p; t < n; ++t) {
          const std::int32_t k = s[t];
          if (m.sa && k != sys) continue;
          // Inside one regime's system the variance is a common factor of both sides and cancels,
          // so the posterior suffices. The shared system mixes regimes of different variance and
          // must keep the division.
          const double w = m.sa ? post(i) : post(i) / m.sigma2[k];
          for (std::int32_t a = 1; a <= p; ++a) {
            // The regressors are the lagged deviations from the new means, each centred by the
            // regime the path had at that lag. Using m.mu here would mix two stages of the step.
            const double xa = y[t - a] - out.mu[s[t - a]];
            d[a - 1] += w * xa * (y[t] - out.mu[k]);
            for (std::int32_t c = 1; c <= p; ++c) B[cells(a - 1, p) + c - 1] += w * xa * (y[t - c] - out.mu[s[t - c]]);
          }
        }
      }
      const std::vector<double> row = gauss_jordan(B, d, p);
      // A shared solution is copied into the row of every regime, which is the layout the model
      // uses for shared coefficients; a switching one goes only to regime sys.
      for (std::int32_t k = 0; k < K; ++k)
        if (!m.sa || k == sys)
          for (std::int32_t a = 0; a < p; ++a) out.phi[cells(k, p) + a] = row[a];
    }
  }
  // sigma2 given the new mu and phi; pi and init from counts.
  std::vector<double> ss(cells(K, 1), 0.0), ww(cells(K, 1), 0.0), counts(cells(K, K), 0.0), first(cells(K, 1), 0.0);
  for (std::size_t i = 0; i < P.paths.size(); ++i) {
    const auto &s = P.paths[i];
    const double w = post(i);
    first[s[0]] += w;
    // Moves are counted from t = 1 while residuals start at t = p, matching the weights in Paths,
    // where transitions before p count as well. Starting the counts at p would lose the early
    // moves.
    for (std::int32_t t = 1; t < n; ++t) counts[cells(s[t - 1], K) + s[t]] += w;
    for (std::int32_t t = p; t < n; ++t) {
      const std::int32_t k = s[t];
      double e = y[t] - out.mu[k];
      for (std::int32_t l = 1; l <= p; ++l) e -= out.phi[cells(k, p) + l - 1] * (y[t - l] - out.mu[s[t - l]]);
      ss[k] += w * e * e;
      ww[k] += w;
    }
  }
  // A shared variance is the pooled sum of squares over the pooled weight, not the mean of the
  // regimes' variances. With sums 2 and 9 over weights 4 and 6 it is 11 / 10 = 1.1, whereas
  // averaging 0.5 and 1.5 would give 1.0.
  double s_all = 0.0, w_all = 0.0;
  for (std::int32_t k = 0; k < K; ++k) {
    s_all += ss[k];
    w_all += ww[k];
  }
  for (std::int32_t k = 0; k < K; ++k) {
    out.sigma2[k] = m.sv ? ss[k] / ww[k] : s_all / w_all;
    out.init[k] = first[k];
    double row = 0.0;
    // The row sum is the expected number of departures from k, so the last position of a path is
    // not in it. It must be positive; the models used here have strictly positive pi and init,
    // which gives every path some weight.
    for (std::int32_t j = 0; j < K; ++j) row += counts[cells(k, K) + j];
    for (std::int32_t j = 0; j < K; ++j) out.pi[cells(k, K) + j] = counts[cells(k, K) + j] / row;
  }
  return out;
}

void expect_near_all(const std::vector<double> &got, const std::vector<double> &want, double tol, const char *what) {
  // The fatal check on the sizes leaves only this helper, not the calling test, and protects the
  // loop from reading past want. The tolerance is absolute for values up to 1 in size and relative
  // above: tol = 1e-10 and want = 4.5 allow 4.5e-10.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << "[" << i << "]";
}

// --- the tuple chain ----------------------------------------------------------

TEST(Autoregression, TupleChainMovesOneRegimeInAndOneOut) {
  struct Case {
    std::int32_t K, p;
  } cases[] = {{2, 0}, {2, 1}, {2, 2}, {3, 1}, {2, 4}, {3, 2}};
  // Order 0 is included as the degenerate case: a tuple is then a single regime, the shift
  // condition holds trivially, and the tuple chain has to equal pi itself.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " p=" << c.p);
    ArModel m = example(c.K, c.p, 1, 1, ORVANET_AR_START_ESTIMATED, 7);
    orvanet_ar_model v = m.view();
    const std::int64_t M = orvanet_ar_tuple_states(c.K, c.p);
    ASSERT_EQ(M, static_cast<std::int64_t>(std::pow(c.K, c.p + 1)));
    std::vector<double> tinit(cells(M, 1)), tpi(cells(M, M));
    ASSERT_EQ(orvanet_ar_tuple_chain(&v, tinit.data(), tpi.data()), ORVANET_OK);
    // Digit d of a tuple is the regime at lag p - d.
    auto digit = [&](std::int64_t a, std::int32_t d) {
      // Tuples are numbers in base K whose lowest digit is the oldest regime. With K = 2 and p =
      // 2, a = 6 has digits 0, 1, 1 from oldest to current.
      for (std::int32_t i = 0; i < d; ++i) a /= c.K;
      return static_cast<std::int32_t>(a % c.K);
    };
    for (std::int64_t a = 0; a < M; ++a) {
      // The tuple's starting weight is init of its oldest regime times the p moves inside it. The
      // comparison allows for rounding, because the factors may be multiplied in a different
      // order.
      double w = m.init[digit(a, 0)], row = 0.0;
      for (std::int32_t d = 1; d <= c.p; ++d) w *= m.pi[cells(digit(a, d - 1), c.K) + digit(a, d)];
      EXPECT_NEAR(tinit[a], w, 1e-15);
      for (std::int64_t b = 0; b < M; ++b) {
        // A move is possible only if b is a with its oldest regime dropped and one appended. From
        // a = 6 with K = 2 and p = 2 the reachable tuples are 3 and 7, with probabilities pi[1][0]
        // and pi[1][1]; the other six entries of that row must be zero.
        bool shifted = true;  // b's lags 1..p are a's lags 0..p-1
        for (std::int32_t d = 0; d < c.p; ++d) shifted = shifted && digit(b, d) == digit(a, d + 1);
        const double want = shifted ? m.pi[cells(digit(a, c.p), c.K) + digit(b, c.p)] : 0.0;
        // Exact equality is meant: an entry is either a copied element of pi or zero, so no
        // arithmetic should touch it.
        EXPECT_EQ(tpi[cells(a, M) + b], want) << a << " -> " << b;
        row += tpi[cells(a, M) + b];
      }
      EXPECT_NEAR(row, 1.0, 1e-14);
    }
  }
}

// The stationary start's init is the chain's stationary distribution
// (orvanet_stationary), bit for bit, and near the balance solved here; a pi
// with two closed classes has none (ORVANET_ERR_STATIONARY).
TEST(Autoregression, StationaryStartIsTheChainsStationaryDistribution) {
  for (std::int32_t K : {1, 2, 3, 5}) {
    ArModel m = example(K, 1, 1, 1, ORVANET_AR_START_STATIONARY, 11 + K);
    // The parameter count takes no start argument and theta holds no init, so unpacking has to
    // derive init from pi. K = 1 covers a chain with no free transition probability at all.
    std::vector<double> theta(static_cast<std::size_t>(orvanet_ar_n_params(K, 1, 1, 1)));
    orvanet_ar_model v = m.view();
    ASSERT_EQ(orvanet_ar_pack(&v, theta.data()), ORVANET_OK);
    // back begins with a uniform init, so for K > 1 agreement below shows that the unpack really
    // wrote the stationary distribution.
    ArModel back(K, 1, 1, 1, ORVANET_AR_START_STATIONARY);
    orvanet_ar_model bv = back.view();
    ASSERT_EQ(orvanet_ar_unpack(theta.data(), &bv), ORVANET_OK);
    std::vector<double> chain(cells(K, 1));
    // The chain is solved from back.pi rather than m.pi, because the last column is rebuilt as 1
    // minus the free entries and may differ in its last bits. That difference would spoil a
    // bitwise comparison.
    ASSERT_EQ(orvanet_stationary(K, back.pi.data(), chain.data()), ORVANET_OK);
    EXPECT_EQ(back.init, chain) << "K = " << K;
    expect_near_all(back.init, stationary(m.pi, K), 1e-12, "stationary");
  }
  ArModel two(2, 0, 1, 1, ORVANET_AR_START_STATIONARY);
  orvanet_ar_model tv = two.view();
  // The free probabilities come column by column: the first two entries are p[0->0] = 1 and
  // p[1->0] = 0, and the last column follows by subtraction. Both regimes are then absorbing, and
  // any mixture of them is stationary, so no unique start exists.
  const double reducible[6] = {1.0, 0.0, -1.0, 1.0, 1.0, 1.0};  // pi = I, mu, sigma2
  EXPECT_EQ(orvanet_ar_unpack(reducible, &tv), ORVANET_ERR_STATIONARY);
}

// --- checks -------------------------------------------------------------------------

TEST(Autoregression, RefusesBadShapesModelsAndSeries) {
  ArModel good = example(2, 2, 1, 0, ORVANET_AR_START_STATIONARY);
  std::vector<double> y = simulate(good, 30, 3);
  double ll = 0.0;
  std::int64_t where = -1;
  struct Case {
    const char *what;
    void (*spoil)(ArModel &, std::vector<double> &);
    int status;
    // This is the index the call should report. For a bad value it is its position in the series;
    // for the other refusals -1 means the variable was left as it was set.
    std::int64_t where;
  } cases[] = {
      {"2^11 tuples", [](ArModel &m, std::vector<double> &) { m.p = 10; m.phi.resize(20, 0.0); }, ORVANET_ERR_AR_TUPLE, -1},
      {"negative order", [](ArModel &m, std::vector<double> &) { m.p = -1; }, ORVANET_ERR_AR_TUPLE, -1},
      {"no regime", [](ArModel &m, std::vector<double> &) { m.K = 0; }, ORVANET_ERR_AR_TUPLE, -1},
      {"series of p values", [](ArModel &, std::vector<double> &v) { v.resize(2); }, ORVANET_ERR_AR_SHORT, -1},
      {"NaN", [](ArModel &, std::vector<double> &v) { v[17] = std::nan(""); }, ORVANET_ERR_DATA, 17},
      {"infinity", [](ArModel &, std::vector<double> &v) { v[0] = HUGE_VAL; }, ORVANET_ERR_DATA, 0},
      {"zero variance", [](ArModel &m, std::vector<double> &) { m.sigma2[1] = 0.0; }, ORVANET_ERR_ARGUMENT, -1},
      {"pi row sum", [](ArModel &m, std::vector<double> &) { m.pi[0] += 0.1; }, ORVANET_ERR_ARGUMENT, -1},
      {"negative init", [](ArModel &m, std::vector<double> &) { m.init[0] = -0.5; m.init[1] = 1.5; }, ORVANET_ERR_ARGUMENT, -1},
      {"NaN mean", [](ArModel &m, std::vector<double> &) { m.mu[0] = std::nan(""); }, ORVANET_ERR_ARGUMENT, -1},
      {"flag 2", [](ArModel &m, std::vector<double> &) { m.sa = 2; }, ORVANET_ERR_ARGUMENT, -1},
      {"start 5", [](ArModel &m, std::vector<double> &) { m.start = 5; }, ORVANET_ERR_ARGUMENT, -1},
  };
  // Each case spoils a fresh copy, so one thing is wrong at a time. The negative init, -0.5 and
  // 1.5, still sums to 1 and can be caught only by its sign. The oversized order also enlarges phi
  // to 2 x 10, which keeps the shape consistent and leaves the 2^11 tuples as the reason for
  // refusal.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ArModel m = good;
    std::vector<double> v = y;
    c.spoil(m, v);
    // The view is taken after the spoiling, since it copies the scalars and since a resized phi
    // may have moved. A view taken earlier would still describe the good model.
    orvanet_ar_model view = m.view();
    where = -1;
    EXPECT_EQ(orvanet_ar_loglik(&view, static_cast<std::int32_t>(v.size()), v.data(), &ll, &where), c.status);
    EXPECT_EQ(where, c.where);
  }
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_AR_TUPLE), "unknown status");
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_AR_SHORT), "unknown status");

  // The fit's options.
  ArModel out(2, 2, 1, 0, ORVANET_AR_START_STATIONARY);
  orvanet_ar_model ov = out.view();
  const orvanet_ar_fit_options ok = {1, 10, 1e-8, 1, -1.0, 0, 0.0};
  // Six copies of one set of options, with one field spoiled in each below, so a refusal can be
  // traced to that field.
  orvanet_ar_fit_options bad[] = {ok, ok, ok, ok, ok, ok};
  bad[0].n_init = 0;
  bad[1].n_iter = -1;
  bad[2].tol = std::nan("");
  // Zero is refused as a variance floor, although the fits further down succeed with the negative
  // value -1.0.
  bad[3].var_floor = 0.0;
  bad[4].newton_iter = -1;
  bad[5].grad_tol = -1.0;
  for (const auto &o : bad) EXPECT_EQ(orvanet_ar_fit(&ov, 30, y.data(), &o, nullptr, nullptr, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_ar_fit(&ov, 30, y.data(), nullptr, nullptr, nullptr, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  where = -1;
  // The series is spoiled last, because the refusals above need it finite: otherwise a data error
  // could be mistaken for an options error or hide it.
  y[5] = std::nan("");
  EXPECT_EQ(orvanet_ar_fit(&ov, 30, y.data(), &ok, nullptr, nullptr, nullptr, &where), ORVANET_ERR_DATA);
  EXPECT_EQ(where, 5);
}

// --- passes and one EM step against enumeration ---------------------------------------

struct Config {
  // The first five fields shape the model and n is the length of the simulated series, which has
  // to exceed p for there to be a density term.
  std::int32_t K, p, sa, sv, start, n;
};
// The lengths are bounded by the enumeration: 2^9 = 512 paths for two regimes, 3^6 = 729 for
// three. The cases mix both starts, shared and switching terms, and orders 0 to 3. Raising n or K
// here multiplies the cost, and the filtered check enumerates again for each t and k.
const Config kSmall[] = {
    {2, 0, 1, 1, ORVANET_AR_START_STATIONARY, 9}, {2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 9},
    {2, 2, 0, 1, ORVANET_AR_START_ESTIMATED, 9},  {3, 1, 1, 1, ORVANET_AR_START_ESTIMATED, 6},
    {2, 3, 1, 0, ORVANET_AR_START_STATIONARY, 8},
};

TEST(Autoregression, PassesMatchEveryPathEnumerated) {
  for (const Config &c : kSmall) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " p=" << c.p << " start=" << c.start);
    ArModel m = example(c.K, c.p, c.sa, c.sv, c.start, 5);
    std::vector<double> y = simulate(m, c.n, 17);
    orvanet_ar_model v = m.view();
    std::vector<double> filt(cells(c.n, c.K)), smo(cells(c.n, c.K));
    double ll = 0.0;
    ASSERT_EQ(orvanet_ar_smooth(&v, c.n, y.data(), filt.data(), smo.data(), &ll, nullptr), ORVANET_OK);
    Paths P(m, y);
    EXPECT_NEAR(ll, P.loglik(), 1e-12 * std::fabs(P.loglik()) + 1e-12);
    for (std::int32_t t = 0; t < c.n; ++t)
      for (std::int32_t k = 0; k < c.K; ++k) {
        // The passes start at t = p, so the first p rows have no probabilities and both outputs
        // mark them as NaN. Skipping them also keeps the prefix below longer than p.
        if (t < c.p) {
          EXPECT_TRUE(std::isnan(smo[cells(t, c.K) + k]) && std::isnan(filt[cells(t, c.K) + k]));
          continue;
        }
        EXPECT_NEAR(smo[cells(t, c.K) + k], P.smoothed(t, k), 1e-12) << t << "," << k;
        // Filtered at t: the smoothed of the series cut after t.
        std::vector<double> head(y.begin(), y.begin() + t + 1);
        // Filtering conditions on y_0 to y_t only, so the reference enumerates the prefix afresh.
        // Reading the full enumeration here would give the smoothed probability instead.
        EXPECT_NEAR(filt[cells(t, c.K) + k], Paths(m, head).smoothed(t, k), 1e-12) << t << "," << k;
      }
    // Viterbi: the path of largest weight (its regimes from p on).
    std::vector<std::int32_t> path(static_cast<std::size_t>(c.n));
    double lp = 0.0;
    ASSERT_EQ(orvanet_ar_viterbi(&v, c.n, y.data(), path.data(), &lp, nullptr), ORVANET_OK);
    std::size_t best = 0;
    for (std::size_t i = 1; i < P.paths.size(); ++i)
      if (P.weight[i] > P.weight[best]) best = i;
    // The whole vector is compared, so unlike the smoother the decoder must also fill the regimes
    // before p. These influence the weight through their transitions and through the means of the
    // lagged values.
    EXPECT_EQ(path, P.paths[best]);
    // The reported value is the logarithm of the path's joint weight with the series, not of its
    // posterior probability, so P.total plays no part.
    EXPECT_NEAR(lp, static_cast<double>(std::log(P.weight[best])), 1e-10);
  }
}

TEST(Autoregression, OneEmStepMatchesWeightedLeastSquaresOverPaths) {
  for (const Config &c : kSmall) {
    // With a stationary start init depends on pi, so the best pi is no longer a ratio of counts.
    // reference_step uses such ratios, which hold only when init is free, so the stationary cases
    // are left out.
    if (c.start != ORVANET_AR_START_ESTIMATED) continue;
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " p=" << c.p);
    ArModel m = example(c.K, c.p, c.sa, c.sv, c.start, 9);
    std::vector<double> y = simulate(m, c.n, 23);
    // Start away from the truth, so that every part moves.
    for (std::int32_t k = 0; k < c.K; ++k) m.mu[k] += 0.3 * (k + 1);
    ArModel want = reference_step(m, y);
    // got copies m to own separate output buffers. The input view v has to keep the old
    // parameters, since they are read again below for the log-likelihood.
    ArModel got = m;
    orvanet_ar_model v = m.view(), o = got.view();
    double ll = 0.0;
    ASSERT_EQ(orvanet_ar_em_step(&v, c.n, y.data(), 1e-12, &o, &ll, nullptr), ORVANET_OK);
    // The step reports the log-likelihood of the parameters it was given, not of those it
    // produced. The EM loops further down depend on this when they compare successive values.
    EXPECT_NEAR(ll, Paths(m, y).loglik(), 1e-12 * std::fabs(ll));
    expect_near_all(got.mu, want.mu, 1e-10, "mu");
    expect_near_all(got.phi, want.phi, 1e-10, "phi");
    expect_near_all(got.sigma2, want.sigma2, 1e-10, "sigma2");
    expect_near_all(got.pi, want.pi, 1e-10, "pi");
    expect_near_all(got.init, want.init, 1e-10, "init");
  }
}

// --- the gradient ------------------------------------------------------------------------

TEST(Autoregression, GradientMatchesDifferencesOfTheLogLikelihood) {
  const Config configs[] = {{2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 120},
                            {3, 2, 0, 1, ORVANET_AR_START_STATIONARY, 120},
                            {2, 2, 1, 1, ORVANET_AR_START_ESTIMATED, 120},
                            {2, 0, 1, 1, ORVANET_AR_START_STATIONARY, 120}};
  for (const Config &c : configs) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " p=" << c.p << " start=" << c.start);
    ArModel m = example(c.K, c.p, c.sa, c.sv, c.start, 31);
    std::vector<double> y = simulate(m, c.n, 37);
    orvanet_ar_model v = m.view();
    const std::int32_t P = orvanet_ar_n_params(c.K, c.p, c.sa, c.sv);
    std::vector<double> theta(cells(P, 1)), grad(cells(P, 1));
    ASSERT_EQ(orvanet_ar_pack(&v, theta.data()), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_gradient(&v, c.n, y.data(), grad.data(), nullptr, nullptr), ORVANET_OK);
    // theta has no entries for init, so the probe starts as a full copy of m, which gives it m's
    // init when the start is estimated. pv points into the probe, and each unpack rewrites the
    // probe in place.
    ArModel probe = m;
    orvanet_ar_model pv = probe.view();
    // A changed transition entry is balanced by the dependent last column when theta is unpacked,
    // and a stationary init is derived again from the new pi. The differences therefore include
    // the effect through the start, which the gradient must contain too.
    auto ll_at = [&](const std::vector<double> &th) {
      EXPECT_EQ(orvanet_ar_unpack(th.data(), &pv), ORVANET_OK);
      double ll = 0.0;
      EXPECT_EQ(orvanet_ar_loglik(&pv, c.n, y.data(), &ll, nullptr), ORVANET_OK);
      return ll;
    };
    for (std::int32_t i = 0; i < P; ++i) {
      // Central differences have an error of order h^2, about 1e-12, while rounding in a
      // log-likelihood of a few hundred adds roughly 1e-8 after dividing by 2h. Both lie below the
      // tolerance of 1e-5; a much smaller h would let the rounding take over.
      const double h = 1e-6;
      std::vector<double> a = theta, b = theta;
      a[i] += h;
      b[i] -= h;
      const double diff = (ll_at(a) - ll_at(b)) / (2 * h);
      EXPECT_NEAR(grad[i], diff, 1e-5 * std::max(1.0, std::fabs(diff))) << "parameter " << i;
    }
    // The information is symmetric with a positive diagonal at a simulated
    // truth (n = 120).
    std::vector<double> info(cells(P, P));
    ASSERT_EQ(orvanet_ar_information(&v, c.n, y.data(), info.data(), nullptr), ORVANET_OK);
    for (std::int32_t i = 0; i < P; ++i) {
      EXPECT_GT(info[cells(i, P) + i], 0.0) << i;
      // Symmetry is asked for exactly, so the two triangles have to be made equal and not merely
      // computed to similar values.
      for (std::int32_t j = 0; j < P; ++j) EXPECT_EQ(info[cells(i, P) + j], info[cells(j, P) + i]);
    }
  }
}

TEST(Autoregression, NoInformationOnTheBoundary) {
  // A regime that always stays: the differences in p[0->0] leave [0, 1].
  ArModel m = example(2, 1, 1, 0, ORVANET_AR_START_ESTIMATED, 33);
  // The series is drawn before pi is moved to the boundary, so it comes from the interior model
  // and visits are not limited by the absorbing regime.
  std::vector<double> y = simulate(m, 80, 35);
  m.pi[0] = 1.0;
  m.pi[1] = 0.0;
  orvanet_ar_model v = m.view();
  const std::int32_t P = orvanet_ar_n_params(2, 1, 1, 0);
  std::vector<double> info(cells(P, P)), cov(cells(P, P));
  EXPECT_EQ(orvanet_ar_information(&v, 80, y.data(), info.data(), nullptr), ORVANET_ERR_RANGE);
  // The covariance is built on the information, so the same refusal has to reach the caller
  // instead of a matrix without meaning.
  EXPECT_EQ(orvanet_ar_covariance(&v, 80, y.data(), cov.data(), nullptr, nullptr), ORVANET_ERR_RANGE);
}

// --- EM never decreases -------------------------------------------------------------------

TEST(Autoregression, EmNeverDecreasesTheLogLikelihood) {
  const Config configs[] = {{2, 0, 1, 1, ORVANET_AR_START_STATIONARY, 300},
                            {2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 300},
                            {2, 2, 0, 1, ORVANET_AR_START_STATIONARY, 300},
                            {3, 1, 1, 1, ORVANET_AR_START_ESTIMATED, 300},
                            {2, 4, 0, 0, ORVANET_AR_START_STATIONARY, 300}};
  for (const Config &c : configs) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " p=" << c.p << " start=" << c.start);
    ArModel truth = example(c.K, c.p, c.sa, c.sv, c.start, 41);
    std::vector<double> y = simulate(truth, c.n, 43);
    // A poor start: means swapped towards each other, AR terms zero, a
    // chain that barely stays.
    ArModel m = truth;
    // The means are close but distinct. Regimes that were alike in every respect would receive the
    // same posteriors, and EM would have nothing to tell them apart by.
    for (std::int32_t k = 0; k < c.K; ++k) m.mu[k] = 0.1 * k;
    for (double &f : m.phi) f = 0.0;
    for (std::int32_t i = 0; i < c.K; ++i)
      for (std::int32_t j = 0; j < c.K; ++j) m.pi[cells(i, c.K) + j] = 1.0 / c.K;
    // With a stationary start init must agree with the pi just overwritten. For uniform rows the
    // result is 1 / K in each regime.
    if (c.start == ORVANET_AR_START_STATIONARY) m.init = stationary(m.pi, c.K);
    orvanet_ar_model v = m.view();
    double last = -HUGE_VAL;
    for (int it = 0; it < 150; ++it) {
      double ll = 0.0;
      // The same view serves as input and output, so the step has to finish reading the old
      // parameters before it replaces them. The loop advances the model this way.
      ASSERT_EQ(orvanet_ar_em_step(&v, c.n, y.data(), 1e-8, &v, &ll, nullptr), ORVANET_OK);
      // ll belongs to the parameters before this step, so iteration it judges the step made in
      // iteration it - 1. The first comparison is against minus infinity and passes. The slack
      // covers rounding near convergence: 5e-8 at a log-likelihood of -500.
      EXPECT_GE(ll, last - 1e-10 * std::fabs(ll)) << "step " << it;
      last = ll;
    }
  }
}

// --- order 0 is the Gaussian HMM --------------------------------------------------------------

TEST(Autoregression, OrderZeroIsTheGaussianHmm) {
  ArModel m = example(3, 0, 1, 1, ORVANET_AR_START_ESTIMATED, 51);
  std::vector<double> y = simulate(m, 200, 53);
  orvanet_ar_model v = m.view();
  // The Gaussian model of one dimension takes its parameters as the K means followed by the K
  // variances.
  std::vector<double> params(6);
  for (int k = 0; k < 3; ++k) {
    params[k] = m.mu[k];
    params[3 + k] = m.sigma2[k];
  }
  orvanet_model g = {ORVANET_GAUSSIAN, 3, 1, m.init.data(), m.pi.data(), params.data()};
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, 3, 1)));
  ASSERT_EQ(orvanet_estep(&g, 200, y.data(), stats.data(), nullptr), ORVANET_OK);
  double ll = 0.0;
  std::vector<double> smo(cells(200, 3));
  ASSERT_EQ(orvanet_ar_smooth(&v, 200, y.data(), nullptr, smo.data(), &ll, nullptr), ORVANET_OK);
  // In the statistics used here entry 0 is the log-likelihood and the entries from 2 on are the
  // posteriors of the first observation, which is why they are held against row 0 of the smoothed
  // output. Two independent passes are compared, so the match is to a tolerance.
  EXPECT_NEAR(ll, stats[0], 1e-11 * std::fabs(ll));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(smo[k], stats[2 + k], 1e-12);
}

// --- recovery from simulated data ---------------------------------------------------------------

TEST(Autoregression, FitRecoversSimulatedModelsWithinFewStandardErrors) {
  const Config configs[] = {{2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 1500},
                            {2, 1, 0, 1, ORVANET_AR_START_STATIONARY, 1500},
                            {2, 2, 1, 0, ORVANET_AR_START_STATIONARY, 1500},
                            {2, 2, 0, 0, ORVANET_AR_START_STATIONARY, 1500}};
  for (const Config &c : configs) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " switching_ar=" << c.sa << " switching_variance=" << c.sv);
    ArModel truth = example(c.K, c.p, c.sa, c.sv, c.start, 61);
    std::vector<double> y = simulate(truth, c.n, 67);
    // The fit receives an unfilled model whose pi is zero, so it has to find its own starting
    // points and gets no help from the truth.
    ArModel fit(c.K, c.p, c.sa, c.sv, c.start);
    orvanet_ar_model fv = fit.view(), tv = truth.view();
    const orvanet_ar_fit_options opt = {4, 2000, 1e-10, 7, -1.0, 30, 1e-6};
    // The history needs room for the 2000 EM steps, the 30 Newton steps and one more value; nh
    // tells how many were written.
    std::vector<double> hist(2000 + 30 + 1);
    std::int32_t nh = 0, conv = 0;
    ASSERT_EQ(orvanet_ar_fit(&fv, c.n, y.data(), &opt, hist.data(), &nh, &conv, nullptr), ORVANET_OK);
    EXPECT_EQ(conv, 1);
    for (std::int32_t i = 1; i < nh; ++i) EXPECT_GE(hist[i], hist[i - 1] - 1e-10 * std::fabs(hist[i])) << i;
    double ll = 0.0;
    ASSERT_EQ(orvanet_ar_loglik(&fv, c.n, y.data(), &ll, nullptr), ORVANET_OK);
    // Exact equality ties the history to the returned model: its last entry must be the
    // log-likelihood of the parameters as finally stored, after any reordering of the regimes.
    EXPECT_EQ(ll, hist[nh - 1]);
    // Regime labels are arbitrary to the likelihood. The ascending means fix them, and since the
    // simulated truth ascends as well, est and want can be compared entry by entry.
    for (std::int32_t k = 1; k < c.K; ++k) EXPECT_LE(fit.mu[k - 1], fit.mu[k]);
    const std::int32_t P = orvanet_ar_n_params(c.K, c.p, c.sa, c.sv);
    std::vector<double> est(cells(P, 1)), want(cells(P, 1)), grad(cells(P, 1)), cov(cells(P, P));
    ASSERT_EQ(orvanet_ar_pack(&fv, est.data()), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_pack(&tv, want.data()), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_gradient(&fv, c.n, y.data(), grad.data(), nullptr, nullptr), ORVANET_OK);
    // The bound equals the 1e-6 given as the last option, so convergence is confirmed from the
    // gradient itself and not just from the flag.
    for (double g : grad) EXPECT_LE(std::fabs(g), 1e-6);
    // The covariance is the inverse of the information, and the durations'
    // covariance the delta method of 1 / (1 - p_kk).
    std::vector<double> info(cells(P, P)), dcov(cells(c.K, c.K));
    ASSERT_EQ(orvanet_ar_information(&fv, c.n, y.data(), info.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_covariance(&fv, c.n, y.data(), cov.data(), dcov.data(), nullptr), ORVANET_OK);
    for (std::int32_t i = 0; i < P; ++i)
      for (std::int32_t j = 0; j < P; ++j) {
        double prod = 0.0;
        for (std::int32_t q = 0; q < P; ++q) prod += info[cells(i, P) + q] * cov[cells(q, P) + j];
        EXPECT_NEAR(prod, i == j ? 1.0 : 0.0, 1e-9) << i << "," << j;
      }
    for (std::int32_t k = 0; k < c.K; ++k) {
      // pi[k][k] is theta's entry k (K + 1) for k < K - 1; the last row's
      // diagonal is 1 minus that row's free entries.
      std::vector<double> J(cells(P, 1), 0.0);
      // d is the derivative of 1 / (1 - p) with respect to p. At p = 0.9 the duration is 10 and d
      // is 100, so a standard error of 0.01 in p becomes about 1 in the duration.
      const double stay = fit.pi[cells(k, c.K) + k], d = 1.0 / ((1.0 - stay) * (1.0 - stay));
      // The free probabilities are stored by column, p[i->j] at j K + i. With K = 2, regime 0 has
      // J[0] = d; regime 1 stays with 1 - p[1->0], so J[1] = -d. For larger K the last row has K -
      // 1 such entries.
      if (k + 1 < c.K) J[cells(k, c.K) + k] = d;
      else for (std::int32_t j = 0; j + 1 < c.K; ++j) J[cells(j, c.K) + c.K - 1] = -d;
      double var = 0.0;
      for (std::int32_t a = 0; a < P; ++a)
        for (std::int32_t b = 0; b < P; ++b) var += J[a] * cov[cells(a, P) + b] * J[b];
      EXPECT_NEAR(dcov[cells(k, c.K) + k], var, 1e-10 * var) << "duration " << k;
    }
    for (std::int32_t i = 0; i < P; ++i) {
      const double var = cov[cells(i, P) + i];
      ASSERT_GT(var, 0.0) << i;
      // Four standard errors leave room for ordinary sampling error, which a check at two would
      // trip over now and then across this many parameters. The seeds are fixed, so the outcome
      // does not change from run to run.
      EXPECT_LE(std::fabs(est[i] - want[i]), 4.0 * std::sqrt(var))
          << "parameter " << i << ": " << est[i] << " against " << want[i] << ", se " << std::sqrt(var);
    }
  }
}

// --- sampling and ordering -------------------------------------------------------------------------

TEST(Autoregression, SamplingIsReproducibleAndOrderingPermutesTogether) {
  ArModel m = example(3, 2, 1, 1, ORVANET_AR_START_ESTIMATED, 71);
  std::vector<std::int32_t> s1, s2;
  // The same seed must reproduce both the series and the regimes behind it bit for bit, and a
  // neighbouring seed must give a different series.
  EXPECT_TRUE(models_test::same_bits(simulate(m, 500, 5, &s1), simulate(m, 500, 5, &s2)));
  EXPECT_EQ(s1, s2);
  EXPECT_FALSE(models_test::same_bits(simulate(m, 500, 5), simulate(m, 500, 6)));
  orvanet_ar_model v0 = m.view();
  // A length of zero is a valid request that writes nothing, so null outputs are accepted; a
  // negative length is an error.
  EXPECT_EQ(orvanet_ar_sample(&v0, 0, 1, nullptr, nullptr), ORVANET_OK);
  EXPECT_EQ(orvanet_ar_sample(&v0, -1, 1, nullptr, nullptr), ORVANET_ERR_ARGUMENT);

  // Relabel the regimes in reverse; ordering gives back the model, and
  // the log-likelihood is that of the model.
  std::vector<double> y = simulate(m, 200, 9);
  ArModel r = m;
  // Reversing the labels turns the ascending means into descending ones, so the ordering has real
  // work to do.
  const int order[3] = {2, 1, 0};
  for (int a = 0; a < 3; ++a) {
    r.init[a] = m.init[order[a]];
    r.mu[a] = m.mu[order[a]];
    r.sigma2[a] = m.sigma2[order[a]];
    for (int i = 0; i < 2; ++i) r.phi[cells(a, 2) + i] = m.phi[cells(order[a], 2) + i];
    // A relabelling permutes the rows and the columns of pi together: r's entry [0][1] is m's
    // [2][1]. Permuting only the rows would describe another chain and change the likelihood.
    for (int b = 0; b < 3; ++b) r.pi[cells(a, 3) + b] = m.pi[cells(order[a], 3) + order[b]];
  }
  orvanet_ar_model rv = r.view(), mv = m.view();
  double l1 = 0.0, l2 = 0.0;
  ASSERT_EQ(orvanet_ar_loglik(&rv, 200, y.data(), &l1, nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_ar_loglik(&mv, 200, y.data(), &l2, nullptr), ORVANET_OK);
  // The likelihood does not depend on labels, but the sums run in a different order, so the values
  // agree only up to rounding.
  EXPECT_NEAR(l1, l2, 1e-11 * std::fabs(l2));
  orvanet_ar_order_regimes(&rv);
  // Ordering merely moves values, so the original must return exactly. Comparing every array
  // catches a sort that moves the means and leaves the others behind.
  EXPECT_EQ(r.mu, m.mu);
  EXPECT_EQ(r.pi, m.pi);
  EXPECT_EQ(r.phi, m.phi);
  EXPECT_EQ(r.sigma2, m.sigma2);
  EXPECT_EQ(r.init, m.init);
}

// --- covariate-driven transitions ------------------------------------------------------------

// An autoregression with q transition covariates: z_t = (1, x_t, ...), the
// x drawn from the generator, and gamma (K x K x q, zero on the diagonal).
struct TvModel {
  // The base model is kept whole, including its pi, which the passes do not use once covariates
  // are set. As with ArModel, a copy owns its buffers and needs a view of its own.
  ArModel m;
  std::int32_t q;
  std::vector<double> gamma, z;
  TvModel(ArModel m_, std::int32_t q_, std::int32_t n, std::uint64_t seed) : m(std::move(m_)), q(q_) {
    SplitMix64 g{seed};
    const std::int32_t K = m.K;
    // The diagonal coefficients stay zero because adding the same vector to a whole row leaves the
    // softmax unchanged; fixing them makes gamma unique. The intercepts lie near -2.25, so with K
    // = 2 and no covariate effect a regime stays with probability 1 / (1 + exp(-2.25)) = 0.905.
    gamma.assign(cells(K, K * q), 0.0);
    for (std::int32_t i = 0; i < K; ++i)
      for (std::int32_t j = 0; j < K; ++j)
        for (std::int32_t c = 0; c < q && j != i; ++c)
          gamma[cells(i, K * q) + cells(j, q) + c] = c == 0 ? -2.5 + 0.5 * g.unit() : 1.5 * (g.unit() - 0.5);
    // z has n rows of q values and column 0 is the constant 1. With q = 1 it is all constant and
    // nothing is drawn for it.
    z.assign(cells(n, q), 1.0);
    for (std::int32_t t = 0; t < n; ++t)
      for (std::int32_t c = 1; c < q; ++c) z[cells(t, q) + c] = 2.0 * g.unit() - 1.0;
  }
  orvanet_ar_model view() {
    orvanet_ar_model v = m.view();
    // The base view leaves these fields zero or null. Setting them is what turns the constant
    // chain into one driven by covariates.
    v.q = q;
    v.gamma = gamma.data();
    v.exog_tvtp = z.data();
    return v;
  }
};

// P_t[i][j] = exp(z_t . gamma[i][j]) / sum over l, for t = 0 .. n-1, in
// long double straight from the definition.
std::vector<double> softmax_matrices(const TvModel &tm, std::int32_t n) {
  const std::int32_t K = tm.m.K, q = tm.q;
  std::vector<double> P(cells(n, K * K));
  for (std::int32_t t = 0; t < n; ++t)
    for (std::int32_t i = 0; i < K; ++i) {
      std::vector<long double> e(static_cast<std::size_t>(K));
      long double total = 0.0L;
      for (std::int32_t j = 0; j < K; ++j) {
        // The diagonal sum is zero, so staying has weight 1 before the division. The exponentials
        // are taken directly without subtracting the largest exponent, which suits the small
        // coefficients used here but could overflow for large ones.
        long double v = 0.0L;
        for (std::int32_t c = 0; c < q; ++c) v += tm.z[cells(t, q) + c] * tm.gamma[cells(i, K * q) + cells(j, q) + c];
        total += (e[j] = std::exp(v));
      }
      for (std::int32_t j = 0; j < K; ++j) P[cells(t, K * K) + cells(i, K) + j] = static_cast<double>(e[j] / total);
    }
  return P;
}

TvModel tv_example(std::int32_t K, std::int32_t p, std::int32_t sa, std::int32_t sv, std::int32_t start,
                   std::int32_t q, std::int32_t n, std::uint64_t seed) {
  // The covariates use seed + 1, so their generator does not repeat the draws that built the base
  // model.
  TvModel tm(example(K, p, sa, sv, start, seed), q, n, seed + 1);
  if (start == ORVANET_AR_START_STATIONARY) {
    // With transitions that vary in time there is no single stationary distribution. The
    // convention is that of the first matrix P_0, so one row of z is enough, and the init that
    // example() derived from pi is replaced.
    std::vector<double> P0 = softmax_matrices(tm, 1);
    tm.m.init = stationary(P0, K);
  }
  return tm;
}

std::vector<double> tv_simulate(TvModel &tm, std::int32_t n, std::uint64_t seed) {
  std::vector<double> y(static_cast<std::size_t>(n));
  std::vector<std::int32_t> s(static_cast<std::size_t>(n));
  // The sampler needs a covariate row for each step, so n may not exceed the length with which tm
  // was built.
  orvanet_ar_model v = tm.view();
  EXPECT_EQ(orvanet_ar_sample(&v, n, seed, y.data(), s.data()), ORVANET_OK);
  return y;
}

TEST(AutoregressionTvtp, PassesMatchEveryPathEnumeratedWithOneMatrixAStep) {
  const Config configs[] = {{2, 0, 1, 1, ORVANET_AR_START_STATIONARY, 9}, {2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 9},
                            {2, 2, 0, 1, ORVANET_AR_START_ESTIMATED, 9}, {3, 1, 1, 1, ORVANET_AR_START_STATIONARY, 6},
                            {2, 3, 1, 1, ORVANET_AR_START_ESTIMATED, 8}};
  for (const Config &c : configs) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " p=" << c.p << " start=" << c.start);
    TvModel tm = tv_example(c.K, c.p, c.sa, c.sv, c.start, 2, c.n, 5);
    std::vector<double> y = tv_simulate(tm, c.n, 17);
    orvanet_ar_model v = tm.view();
    // The transitions are the softmax; the stationary start that of P_0.
    const std::vector<double> P = softmax_matrices(tm, c.n);
    std::vector<double> got(cells(c.n, c.K * c.K));
    ASSERT_EQ(orvanet_ar_transitions(&v, c.n, got.data(), nullptr), ORVANET_OK);
    expect_near_all(got, P, 1e-14, "P_t");
    // The start is solved again from the first K x K block of P, so the reference does not rely on
    // the init stored in the model.
    const std::vector<double> start =
        c.start == ORVANET_AR_START_STATIONARY ? stationary(std::vector<double>(P.begin(), P.begin() + c.K * c.K), c.K)
                                               : tm.m.init;
    // The pass must not read pi: garbage there.
    for (double &x : tm.m.pi) x = 7.0;
    std::vector<double> filt(cells(c.n, c.K)), smo(cells(c.n, c.K));
    double ll = 0.0;
    ASSERT_EQ(orvanet_ar_smooth(&v, c.n, y.data(), filt.data(), smo.data(), &ll, nullptr), ORVANET_OK);
    Paths all(tm.m, y, &P, &start);
    EXPECT_NEAR(ll, all.loglik(), 1e-12 * std::fabs(all.loglik()) + 1e-12);
    for (std::int32_t t = c.p; t < c.n; ++t)
      for (std::int32_t k = 0; k < c.K; ++k) {
        EXPECT_NEAR(smo[cells(t, c.K) + k], all.smoothed(t, k), 1e-12) << t << "," << k;
        // The prefix enumeration gets the full P but reads only the matrices up to t, so future
        // covariates cannot affect the filtered value.
        std::vector<double> head(y.begin(), y.begin() + t + 1);
        EXPECT_NEAR(filt[cells(t, c.K) + k], Paths(tm.m, head, &P, &start).smoothed(t, k), 1e-12) << t << "," << k;
      }
    // Viterbi: the path of largest weight.
    std::vector<std::int32_t> path(static_cast<std::size_t>(c.n));
    double lp = 0.0;
    ASSERT_EQ(orvanet_ar_viterbi(&v, c.n, y.data(), path.data(), &lp, nullptr), ORVANET_OK);
    std::size_t best = 0;
    for (std::size_t i = 1; i < all.paths.size(); ++i)
      if (all.weight[i] > all.weight[best]) best = i;
    EXPECT_EQ(path, all.paths[best]);
    EXPECT_NEAR(lp, static_cast<double>(std::log(all.weight[best])), 1e-10);
    // Durations: the mean over t = p .. n-1 of 1 / (1 - P_t[k][k]).
    std::vector<double> dur(static_cast<std::size_t>(c.K));
    ASSERT_EQ(orvanet_ar_durations(&v, c.n, dur.data(), nullptr), ORVANET_OK);
    for (std::int32_t k = 0; k < c.K; ++k) {
      double want = 0.0;
      // The mean is taken over the durations, not over the probabilities. Staying with 0.5 at one
      // step and 0.9 at another gives (2 + 10) / 2 = 6, whereas the mean probability 0.7 would
      // give 3.33. Steps before p are left out.
      for (std::int32_t t = c.p; t < c.n; ++t) want += 1.0 / (1.0 - P[cells(t, c.K * c.K) + cells(k, c.K) + k]);
      EXPECT_NEAR(dur[k], want / (c.n - c.p), 1e-12 * want);
    }
  }
}

TEST(AutoregressionTvtp, GradientInGammaMatchesDifferencesOfTheLogLikelihood) {
  const Config configs[] = {{2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 150},
                            {3, 1, 0, 1, ORVANET_AR_START_STATIONARY, 150},
                            {2, 2, 1, 1, ORVANET_AR_START_ESTIMATED, 150}};
  for (const Config &c : configs) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " p=" << c.p << " start=" << c.start);
    TvModel tm = tv_example(c.K, c.p, c.sa, c.sv, c.start, 2, c.n, 31);
    std::vector<double> y = tv_simulate(tm, c.n, 37);
    orvanet_ar_model v = tm.view();
    const std::int32_t P = orvanet_ar_model_n_params(&v);
    // A constant chain has K (K - 1) free probabilities, and here each is replaced by q
    // coefficients. With q = 2 the count grows by K (K - 1): 2 for two regimes and 6 for three.
    ASSERT_EQ(P, orvanet_ar_n_params(c.K, c.p, c.sa, c.sv) + c.K * (c.K - 1) * (2 - 1));
    std::vector<double> theta(cells(P, 1)), grad(cells(P, 1));
    ASSERT_EQ(orvanet_ar_pack(&v, theta.data()), ORVANET_OK);
    // gamma is stored as K x K x q, so [0][1][0] is element 1 x 2 = 2. The zero diagonal is no
    // parameter, and theta therefore begins with the first off-diagonal coefficient.
    EXPECT_EQ(theta[0], tm.gamma[cells(1, 2)]);  // gamma[0][1][0] leads
    ASSERT_EQ(orvanet_ar_gradient(&v, c.n, y.data(), grad.data(), nullptr, nullptr), ORVANET_OK);
    // The probe has its own gamma and its own copy of z, so unpacking into it leaves tm, and the
    // gradient taken at it, untouched.
    TvModel probe = tm;
    orvanet_ar_model pv = probe.view();
    auto ll_at = [&](const std::vector<double> &th) {
      EXPECT_EQ(orvanet_ar_unpack(th.data(), &pv), ORVANET_OK);
      double ll = 0.0;
      EXPECT_EQ(orvanet_ar_loglik(&pv, c.n, y.data(), &ll, nullptr), ORVANET_OK);
      return ll;
    };
    for (std::int32_t i = 0; i < P; ++i) {
      const double h = 1e-6;
      std::vector<double> a = theta, b = theta;
      a[i] += h;
      b[i] -= h;
      const double diff = (ll_at(a) - ll_at(b)) / (2 * h);
      EXPECT_NEAR(grad[i], diff, 1e-5 * std::max(1.0, std::fabs(diff))) << "parameter " << i;
    }
  }
}

TEST(AutoregressionTvtp, EmNeverDecreasesTheLogLikelihood) {
  const Config configs[] = {{2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 300},
                            {2, 2, 0, 1, ORVANET_AR_START_ESTIMATED, 300},
                            {3, 1, 1, 1, ORVANET_AR_START_STATIONARY, 300}};
  for (const Config &c : configs) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " p=" << c.p << " start=" << c.start);
    TvModel tm = tv_example(c.K, c.p, c.sa, c.sv, c.start, 2, c.n, 41);
    std::vector<double> y = tv_simulate(tm, c.n, 43);
    for (std::int32_t k = 0; k < c.K; ++k) tm.m.mu[k] = 0.1 * k;
    for (double &f : tm.m.phi) f = 0.0;
    // Zero coefficients make every off-diagonal and diagonal exponent 0, so each P_t is uniform.
    // That is also why 1 / K is the right stationary init just below.
    for (double &g : tm.gamma) g = 0.0;
    if (c.start == ORVANET_AR_START_STATIONARY) tm.m.init.assign(static_cast<std::size_t>(c.K), 1.0 / c.K);
    orvanet_ar_model v = tm.view();
    double last = -HUGE_VAL;
    for (int it = 0; it < 100; ++it) {
      double ll = 0.0;
      // The coefficients have no closed-form update like the count ratios of a constant chain. The
      // rule that a step must not lower the log-likelihood covers whatever update of gamma is
      // used.
      ASSERT_EQ(orvanet_ar_em_step(&v, c.n, y.data(), 1e-8, &v, &ll, nullptr), ORVANET_OK);
      EXPECT_GE(ll, last - 1e-10 * std::fabs(ll)) << "step " << it;
      last = ll;
    }
  }
}

TEST(AutoregressionTvtp, AConstantCovariateGivesThePlainFitsMaximum) {
  for (std::int32_t start : {ORVANET_AR_START_STATIONARY, ORVANET_AR_START_ESTIMATED}) {
    SCOPED_TRACE(start);
    ArModel truth = example(2, 2, 1, 0, start, 61);
    std::vector<double> y = simulate(truth, 600, 67);
    const orvanet_ar_fit_options opt = {2, 2000, 1e-10, 7, -1.0, 30, 1e-6};
    ArModel plain(2, 2, 1, 0, start);
    orvanet_ar_model pv = plain.view();
    ASSERT_EQ(orvanet_ar_fit(&pv, 600, y.data(), &opt, nullptr, nullptr, nullptr, nullptr), ORVANET_OK);
    TvModel tm(ArModel(2, 2, 1, 0, start), 1, 600, 3);
    // A constant of 2 rather than 1 only rescales the coefficient: gamma = -1.1 gives the same
    // exponent, -2.2, as a coefficient of -2.2 on a column of ones. The maximum is the same, and
    // code that took the column to be ones would be found out.
    for (double &x : tm.z) x = 2.0;  // constant, not 1
    orvanet_ar_model tv = tm.view();
    std::int32_t conv = 0;
    ASSERT_EQ(orvanet_ar_fit(&tv, 600, y.data(), &opt, nullptr, nullptr, &conv, nullptr), ORVANET_OK);
    EXPECT_EQ(conv, 1);
    double l1 = 0.0, l2 = 0.0;
    ASSERT_EQ(orvanet_ar_loglik(&pv, 600, y.data(), &l1, nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_loglik(&tv, 600, y.data(), &l2, nullptr), ORVANET_OK);
    EXPECT_NEAR(l2, l1, 1e-9 * std::fabs(l1));
    // The fit also leaves a transition matrix in pi for the covariate model; with a constant
    // covariate it is the one matrix in force at each step. The parameters get a looser tolerance
    // than the likelihood, which is flat near its maximum and so pins them down less sharply.
    expect_near_all(tm.m.pi, plain.pi, 1e-5, "pi");
    expect_near_all(tm.m.mu, plain.mu, 1e-5, "mu");
    expect_near_all(tm.m.phi, plain.phi, 1e-5, "phi");
    // The durations and their standard errors agree too.
    std::vector<double> d1(2), d2(2), c1(4), c2(4);
    const std::int32_t P = orvanet_ar_model_n_params(&tv);
    // With q = 1 both models have equally many parameters, so one buffer serves both calls. Its
    // contents are not compared, since the two covariances refer to different parameters; the
    // durations' covariances do not depend on that choice.
    std::vector<double> cov(cells(P, P));
    ASSERT_EQ(orvanet_ar_durations(&tv, 600, d2.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_durations(&pv, 600, d1.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_covariance(&pv, 600, y.data(), cov.data(), c1.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_covariance(&tv, 600, y.data(), cov.data(), c2.data(), nullptr), ORVANET_OK);
    expect_near_all(d2, d1, 1e-4, "durations");
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(std::sqrt(c2[cells(k, 2) + k]), std::sqrt(c1[cells(k, 2) + k]), 1e-3 * std::sqrt(c1[cells(k, 2) + k]));
  }
}

TEST(AutoregressionTvtp, FitRecoversGammaWithinFewStandardErrors) {
  const Config configs[] = {{2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 2500},
                            {2, 2, 0, 1, ORVANET_AR_START_ESTIMATED, 2500}};
  for (const Config &c : configs) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " start=" << c.start);
    TvModel truth = tv_example(c.K, c.p, c.sa, c.sv, c.start, 2, c.n, 81);
    std::vector<double> y = tv_simulate(truth, c.n, 83);
    // The copy carries over the covariates, which the fit takes as given data, and the zeroed
    // gamma removes the answer that is to be recovered.
    TvModel fit = truth;
    for (double &g : fit.gamma) g = 0.0;
    orvanet_ar_model fv = fit.view(), tv = truth.view();
    const orvanet_ar_fit_options opt = {3, 2000, 1e-10, 7, -1.0, 30, 1e-6};
    std::vector<double> hist(2000 + 30 + 1);
    std::int32_t nh = 0, conv = 0;
    ASSERT_EQ(orvanet_ar_fit(&fv, c.n, y.data(), &opt, hist.data(), &nh, &conv, nullptr), ORVANET_OK);
    EXPECT_EQ(conv, 1);
    for (std::int32_t i = 1; i < nh; ++i) EXPECT_GE(hist[i], hist[i - 1] - 1e-10 * std::fabs(hist[i])) << i;
    const std::int32_t P = orvanet_ar_model_n_params(&fv);
    std::vector<double> est(cells(P, 1)), want(cells(P, 1)), cov(cells(P, P)), dcov(cells(c.K, c.K));
    ASSERT_EQ(orvanet_ar_pack(&fv, est.data()), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_pack(&tv, want.data()), ORVANET_OK);
    ASSERT_EQ(orvanet_ar_covariance(&fv, c.n, y.data(), cov.data(), dcov.data(), nullptr), ORVANET_OK);
    for (std::int32_t i = 0; i < P; ++i) {
      const double var = cov[cells(i, P) + i];
      ASSERT_GT(var, 0.0) << i;
      EXPECT_LE(std::fabs(est[i] - want[i]), 4.0 * std::sqrt(var))
          << "parameter " << i << ": " << est[i] << " against " << want[i] << ", se " << std::sqrt(var);
    }
    // The durations' covariance: the delta method of the mean over t by
    // differences of orvanet_ar_durations in theta.
    std::vector<double> J(cells(c.K, P)), d0(static_cast<std::size_t>(c.K)), d1(d0);
    TvModel probe = fit;
    orvanet_ar_model pv = probe.view();
    for (std::int32_t i = 0; i < P; ++i) {
      const double h = 1e-6;
      std::vector<double> a = est, b = est;
      a[i] += h;
      b[i] -= h;
      ASSERT_EQ(orvanet_ar_unpack(a.data(), &pv), ORVANET_OK);
      ASSERT_EQ(orvanet_ar_durations(&pv, c.n, d1.data(), nullptr), ORVANET_OK);
      ASSERT_EQ(orvanet_ar_unpack(b.data(), &pv), ORVANET_OK);
      ASSERT_EQ(orvanet_ar_durations(&pv, c.n, d0.data(), nullptr), ORVANET_OK);
      // d1 holds the durations at est + h and d0 those at est - h, both computed through the same
      // probe, so the two results need separate buffers.
      for (std::int32_t k = 0; k < c.K; ++k) J[cells(k, P) + i] = (d1[k] - d0[k]) / (2 * h);
    }
    for (std::int32_t k = 0; k < c.K; ++k) {
      double var = 0.0;
      for (std::int32_t a = 0; a < P; ++a)
        for (std::int32_t b = 0; b < P; ++b) var += J[cells(k, P) + a] * cov[cells(a, P) + b] * J[cells(k, P) + b];
      // The Jacobian comes from differences, hence 1e-5 here against the 1e-10 used where the
      // derivative was written out by hand.
      EXPECT_NEAR(dcov[cells(k, c.K) + k], var, 1e-5 * var) << "duration " << k;
    }
  }
}

TEST(AutoregressionTvtp, RefusesBadCovariatesAndCoefficients) {
  TvModel tm = tv_example(2, 1, 1, 0, ORVANET_AR_START_STATIONARY, 2, 40, 91);
  std::vector<double> y = tv_simulate(tm, 40, 93);
  orvanet_ar_model v = tm.view();
  double ll = 0.0;
  std::int64_t where = -1;
  struct Case {
    const char *what;
    void (*spoil)(TvModel &);
    int status;
    // For a bad covariate the reported place is a flat index into z, not a row: row 7, column 1
    // with q = 2 is 7 x 2 + 1 = 15.
    std::int64_t where;
  };
  const Case cases[] = {
      {"a NaN covariate", [](TvModel &t) { t.z[cells(7, 2) + 1] = std::nan(""); }, ORVANET_ERR_COVARIATE, 15},
      {"an infinite covariate in row 0", [](TvModel &t) { t.z[0] = HUGE_VAL; }, ORVANET_ERR_COVARIATE, 0},
      {"a diagonal coefficient", [](TvModel &t) { t.gamma[0] = 0.5; }, ORVANET_ERR_ARGUMENT, -1},
      {"a coefficient not finite", [](TvModel &t) { t.gamma[2] = std::nan(""); }, ORVANET_ERR_ARGUMENT, -1},
      {"no covariates", [](TvModel &t) { t.z.clear(); }, ORVANET_ERR_ARGUMENT, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TvModel bad = tm;
    c.spoil(bad);
    orvanet_ar_model bv = bad.view();
    // data() of an empty vector need not be null, so the pointer is cleared explicitly to express
    // that there are no covariates while q stays 2.
    if (bad.z.empty()) bv.exog_tvtp = nullptr;
    where = -1;
    EXPECT_EQ(orvanet_ar_loglik(&bv, 40, y.data(), &ll, &where), c.status);
    EXPECT_EQ(where, c.where);
    ArModel shape(2, 1, 1, 0, ORVANET_AR_START_STATIONARY);
    TvModel out = bad;
    orvanet_ar_model ov = out.view();
    if (bad.z.empty()) ov.exog_tvtp = nullptr;
    const orvanet_ar_fit_options opt = {1, 10, 1e-8, 1, -1.0, 0, 1e-6};
    // The fit is tried only for bad or absent covariates, which it takes as data. The coefficient
    // cases concern gamma, which a fit estimates, and are checked through the log-likelihood
    // alone.
    if (c.status == ORVANET_ERR_COVARIATE || bad.z.empty())
      EXPECT_EQ(orvanet_ar_fit(&ov, 40, y.data(), &opt, nullptr, nullptr, nullptr, nullptr), c.status);
  }
  v.q = -1;
  EXPECT_EQ(orvanet_ar_loglik(&v, 40, y.data(), &ll, nullptr), ORVANET_ERR_ARGUMENT);
  // The parameter count has no separate status, so an invalid shape is signalled by -1. Test for
  // it before using the count as a size.
  EXPECT_EQ(orvanet_ar_model_n_params(&v), -1);
}

}  // namespace
