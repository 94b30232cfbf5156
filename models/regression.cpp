// regression.cpp - regression emissions: Gaussian (weighted least squares)
// and Poisson (log link, iteratively reweighted least squares), with each
// column switching or shared and the Gaussian variance switching or common.
//
// Contents: Layout::make, cholesky, cholesky_solve, regression_valid,
// regression_log_likelihoods, regression_emission_mstep (gaussian_mstep,
// poisson_mstep), regression_pooled, regression_start.
//
// Every sum is a running total from +0.0 in ascending row order, and the
// logarithms and exponentials are the library's own, so the same data give
// the same bits everywhere.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detmath.h"
#include "internal.h"
#include "random.h"
#include "regression_internal.h"

namespace orvanet_models {

using std::int32_t;
using std::int64_t;
using std::size_t;

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

double dot(int32_t p, const double *a, const double *b) {
  double s = 0.0;
  for (int32_t c = 0; c < p; ++c) s = s + a[c] * b[c];
  return s;
}

// Per-state weighted sums over the observed rows: A[k] = sum w x x^T (p x p),
// b[k] = sum w x y, W[k] = sum w.
void gaussian_sums(int32_t K, int32_t p, int64_t N, const double *y, const double *exog, const double *w, double *A,
                   double *b, double *W) {
  std::memset(A, 0, cells(K, p * p) * sizeof(double));
  std::memset(b, 0, cells(K, p) * sizeof(double));
  std::memset(W, 0, cells(1, K) * sizeof(double));
  for (int64_t t = 0; t < N; ++t) {
    // A row whose y is missing adds nothing to any state, so W[k] is the weight of the observed
    // rows and can serve as the divisor of the variance.
    if (is_missing(y[t])) continue;
    const double *x = exog + cells(t, p);
    for (int32_t k = 0; k < K; ++k) {
      const double wt = w[cells(t, K) + static_cast<size_t>(k)];
      double *Ak = A + cells(k, p * p), *bk = b + cells(k, p);
      W[k] = W[k] + wt;
      for (int32_t c = 0; c < p; ++c) {
        const double wx = wt * x[c];
        bk[c] = bk[c] + wx * y[t];
        // Just the lower triangle (d <= c) is summed. A reader of the upper half must mirror it
        // first, as gaussian_mstep and regression_pooled do, or swap the indices, as joint_system
        // does.
        for (int32_t d = 0; d <= c; ++d) Ak[c * p + d] = Ak[c * p + d] + wx * x[d];
      }
    }
  }
}

// Weighted residual sums of squares per state: rss[k] = sum w (y - x.coef[k])^2.
void residual_sums(int32_t K, int32_t p, int64_t N, const double *y, const double *exog, const double *w,
                   const double *coef, double *rss) {
  std::memset(rss, 0, cells(1, K) * sizeof(double));
  for (int64_t t = 0; t < N; ++t) {
    if (is_missing(y[t])) continue;
    const double *x = exog + cells(t, p);
    for (int32_t k = 0; k < K; ++k) {
      // Residuals are formed row by row from the current coef, so with weights >= 0 the sum cannot
      // turn negative, as a difference of large totals could when the fit is close.
      const double r = y[t] - dot(p, x, coef + cells(k, p));
      rss[k] = rss[k] + w[cells(t, K) + static_cast<size_t>(k)] * (r * r);
    }
  }
}

// The joint normal equations M theta = r over the distinct coefficients,
// from the per-state A, b scaled by scale[k] (1 / variance, or 1).
void joint_system(const Layout &L, const double *A, const double *b, const double *scale, double *M, double *r) {
  const int32_t p = L.p, D = L.D;
  std::memset(M, 0, cells(D, D) * sizeof(double));
  std::memset(r, 0, cells(1, D) * sizeof(double));
  for (int32_t k = 0; k < L.K; ++k) {
    const double *Ak = A + cells(k, p * p), *bk = b + cells(k, p);
    for (int32_t c = 0; c < p; ++c) {
      const int32_t ic = L.index(k, c);
      // Accumulates rather than assigns, because a shared column has one slot that collects from
      // all states. With K = 2, column 0 shared and column 1 switching, D is 3: the shared slot
      // sums both states, while the entries linking the two switching slots stay 0.
      r[ic] = r[ic] + scale[k] * bk[c];
      for (int32_t d = 0; d < p; ++d) {
        const double a = d <= c ? Ak[c * p + d] : Ak[d * p + c];
        const int32_t id = L.index(k, d);
        M[ic * D + id] = M[ic * D + id] + scale[k] * a;
      }
    }
  }
}

// Expands the distinct coefficients into the K x p table: a shared column's single value is
// written to each state's row, which keeps those rows equal in that column.
void theta_to_coef(const Layout &L, const double *theta, double *coef) {
  for (int32_t k = 0; k < L.K; ++k)
    for (int32_t c = 0; c < L.p; ++c) coef[cells(k, L.p) + static_cast<size_t>(c)] = theta[L.index(k, c)];
}

// Relative change of two vectors above tol?
bool moved(int32_t m, const double *a, const double *b, double tol) {
  // The 1 + |b| scale makes the test absolute near zero and relative for large values: with tol
  // 1e-12 the allowed change is 1e-12 at b = 0 and about 1e-9 at b = 1000.
  for (int32_t i = 0; i < m; ++i)
    if (std::fabs(a[i] - b[i]) > tol * (1.0 + std::fabs(b[i]))) return true;
  return false;
}

// Weighted least squares for the K states. coef and var are both input and output: a state or
// system that cannot be solved keeps the values passed in, and a failed allocation leaves both
// untouched. When no column is shared each state is solved alone; otherwise one joint system is
// solved, in rounds if the variances switch.
void gaussian_mstep(const orvanet_regression *m, int64_t N, const double *y, const double *exog, const double *w,
                    double var_floor, double *coef, double *var) {
  const int32_t K = m->K, p = m->p;
  Layout L;
  L.make(m);
  const size_t D = static_cast<size_t>(L.D);
  Buffer<double> work(cells(K, p * p) + cells(K, p) + 4 * cells(1, K) + 2 * D * D + 3 * D + cells(K, p));
  if (!work.ok()) return;
  double *A = work.get(), *b = A + cells(K, p * p), *W = b + cells(K, p), *rss = W + K, *scale = rss + K,
         *oldvar = scale + K, *M = oldvar + K, *F = M + D * D, *r = F + D * D, *theta = r + D, *prev = theta + D,
         *nc = prev + D;
  gaussian_sums(K, p, N, y, exog, w, A, b, W);
  // Symmetric copies of the lower triangles.
  for (int32_t k = 0; k < K; ++k) {
    double *Ak = A + cells(k, p * p);
    for (int32_t c = 0; c < p; ++c)
      for (int32_t d = c + 1; d < p; ++d) Ak[c * p + d] = Ak[d * p + c];
  }
  // Recomputes var from the residuals at the current coef, so it has to run after coef is updated.
  // A state without weight keeps its old variance, and var_floor stops a perfect fit from driving
  // a variance to 0.
  auto variances = [&]() {
    residual_sums(K, p, N, y, exog, w, coef, rss);
    if (m->switching_variance) {
      for (int32_t k = 0; k < K; ++k)
        if (W[k] > 0.0) var[k] = std::max(rss[k] / W[k], var_floor);
    } else {
      // Common variance: residual sums and weights are pooled before dividing, so states count by
      // their weight. With rss 2 and 6 and W 1 and 3, each state gets 8 / 4 = 2.
      double s = 0.0, t = 0.0;
      for (int32_t k = 0; k < K; ++k) {
        s = s + rss[k];
        t = t + W[k];
      }
      if (t > 0.0)
        for (int32_t k = 0; k < K; ++k) var[k] = std::max(s / t, var_floor);
    }
  };
  // With no shared column the states separate, and each state's variance cancels from its own
  // normal equations. One solve per state is therefore exact, whatever var holds.
  if (L.all_switching) {
    for (int32_t k = 0; k < K; ++k) {
      if (!(W[k] > 0.0)) continue;
      // cholesky and cholesky_solve overwrite their arguments, so each state is copied into the
      // scratch F and r. The result reaches coef only after the finiteness test.
      std::memcpy(F, A + cells(k, p * p), cells(p, p) * sizeof(double));
      std::memcpy(r, b + cells(k, p), cells(1, p) * sizeof(double));
      if (cholesky(p, F) >= 0) continue;  // singular: keeps its coefficients
      cholesky_solve(p, F, r);
      bool finite = true;
      for (int32_t c = 0; c < p; ++c) finite = finite && std::isfinite(r[c]);
      if (finite) std::memcpy(coef + cells(k, p), r, cells(1, p) * sizeof(double));
    }
    variances();
    return;
  }
  // Shared columns: the joint system, exact with a common variance; with
  // switching variances alternated with them (an ECM step).
  for (int32_t k = 0; k < K; ++k) scale[k] = 1.0;
  // A common variance scales both sides of the joint system alike and drops out, so one round
  // suffices. Switching variances weight the states against each other, so coefficients and
  // variances alternate for at most 200 rounds.
  const int32_t rounds = m->switching_variance ? 200 : 1;
  for (int32_t round = 0; round < rounds; ++round) {
    // Each state enters with weight 1 / var[k], taken from the previous round, or from the
    // caller's var in the first. A noisier state thus pulls less on the shared coefficients.
    if (m->switching_variance)
      for (int32_t k = 0; k < K; ++k) scale[k] = W[k] > 0.0 ? 1.0 / var[k] : 0.0;
    joint_system(L, A, b, scale, M, r);
    std::memcpy(F, M, D * D * sizeof(double));
    if (cholesky(L.D, F) >= 0) break;  // singular: keeps the coefficients
    cholesky_solve(L.D, F, r);
    std::memcpy(theta, r, D * sizeof(double));
    theta_to_coef(L, theta, nc);
    bool finite = true;
    // Tested on the whole of nc before coef is written, so a solution with a non-finite entry is
    // dropped entirely rather than half applied.
    for (size_t i = 0; i < cells(K, p); ++i) finite = finite && std::isfinite(nc[i]);
    if (!finite) break;
    // States without weight keep their switching coefficients.
    for (int32_t k = 0; k < K; ++k)
      for (int32_t c = 0; c < p; ++c)
        if (W[k] > 0.0 || !L.switches(c)) coef[cells(k, p) + static_cast<size_t>(c)] = nc[cells(k, p) + static_cast<size_t>(c)];
    std::memcpy(oldvar, var, cells(1, K) * sizeof(double));
    variances();
    // prev is first filled at the end of round 0, hence the round > 0 guard. Both the coefficients
    // and the variances must have settled before the alternation stops.
    if (round > 0 && !moved(L.D, theta, prev, 1e-12) && !moved(K, var, oldvar, 1e-12)) break;
    std::memcpy(prev, theta, D * sizeof(double));
  }
  // Needed when the loop broke off before reaching its own call: the common variance is then still
  // refitted to the kept coefficients. After a completed round it gives the same values again.
  if (!m->switching_variance) variances();
}

// The Poisson weighted log-likelihood (without the log-factorials) of the
// states in [k0, k1) at coefficients coef.
double poisson_objective(int32_t K, int32_t p, int64_t N, const double *y, const double *exog, const double *w,
                         const double *coef, int32_t k0, int32_t k1) {
  double s = 0.0;
  for (int64_t t = 0; t < N; ++t) {
    if (is_missing(y[t])) continue;
    const double *x = exog + cells(t, p);
    for (int32_t k = k0; k < k1; ++k) {
      const double wt = w[cells(t, K) + static_cast<size_t>(k)];
      // Skipping zero weights saves the exponential and also keeps 0 times an infinite
      // exponential, which is NaN, out of the sum.
      if (wt == 0.0) continue;
      const double eta = dot(p, x, coef + cells(k, p));
      s = s + wt * (y[t] * eta - det_exp(eta));
    }
  }
  return s;
}

// Newton's method (IRLS) on the weighted Poisson log-likelihood of the
// states in [k0, k1), jointly over the distinct coefficients of Layout L
// restricted to those states; steps halved until the objective does not fall.
void poisson_newton(const Layout &L, int64_t N, const double *y, const double *exog, const double *w, double *coef,
                    int32_t k0, int32_t k1, double *work) {
  const int32_t K = L.K, p = L.p;
  // The distinct coefficients of these states: a single state (k0 + 1 ==
  // k1) has p of them in column order; all states the Layout's D.
  const bool single = k1 - k0 == 1;
  const int32_t D = single ? p : L.D;
  auto idx = [&](int32_t k, int32_t c) { return single ? c : L.index(k, c); };
  // The caller's work must hold D^2 + 3D + K p doubles: the matrix H, the three vectors g, theta
  // and trial, and a full trial coefficient table tc.
  double *H = work, *g = H + cells(D, D), *theta = g + D, *trial = theta + D, *tc = trial + D;
  std::memcpy(tc, coef, cells(K, p) * sizeof(double));
  // For a shared column each state writes the same slot and the last one wins, so the rows of coef
  // must already agree there. Otherwise Q below would belong to other coefficients than theta.
  for (int32_t k = k0; k < k1; ++k)
    for (int32_t c = 0; c < p; ++c) theta[idx(k, c)] = coef[cells(k, p) + static_cast<size_t>(c)];
  double Q = poisson_objective(K, p, N, y, exog, w, coef, k0, k1);
  // Example with one state, x = 1, unit weights, y = 1 and 3, starting at 0: both mu are 1, so g =
  // 0 + 2 = 2, H = 2 and the step is 1. The objective goes from -2 to 4 - 2e = -1.44, so the full
  // step is accepted; later rounds approach log 2.
  for (int32_t it = 0; it < 100; ++it) {
    std::memset(H, 0, cells(D, D) * sizeof(double));
    std::memset(g, 0, cells(1, D) * sizeof(double));
    for (int64_t t = 0; t < N; ++t) {
      if (is_missing(y[t])) continue;
      const double *x = exog + cells(t, p);
      for (int32_t k = k0; k < k1; ++k) {
        const double wt = w[cells(t, K) + static_cast<size_t>(k)];
        if (wt == 0.0) continue;
        const double mu = det_exp(dot(p, x, coef + cells(k, p)));
        // wm weights the negative Hessian, sum w mu x x^T, and wr the gradient, sum w (y - mu) x.
        // With the log link both come from the same mu.
        const double wm = wt * mu, wr = wt * (y[t] - mu);
        for (int32_t c = 0; c < p; ++c) {
          const int32_t ic = idx(k, c);
          g[ic] = g[ic] + wr * x[c];
          for (int32_t d = 0; d < p; ++d) {
            const int32_t id = idx(k, d);
            H[ic * D + id] = H[ic * D + id] + (wm * x[c]) * x[d];
          }
        }
      }
    }
    if (cholesky(D, H) >= 0) return;  // singular: stays where it is
    // trial keeps the gradient because the solve overwrites g. Their dot product is then gradient
    // times step, positive for a nonzero gradient since H passed cholesky as positive definite.
    std::memcpy(trial, g, cells(1, D) * sizeof(double));
    cholesky_solve(D, H, g);  // g becomes the Newton step
    // The gain the quadratic model predicts: at the rounding level of Q the
    // objective cannot tell the step apart, so the full step is taken and
    // the iteration ends.
    const double predicted = dot(D, trial, g);
    if (!(predicted > 1e-13 * (1.0 + std::fabs(Q)))) {
      for (int32_t k = k0; k < k1; ++k)
        for (int32_t c = 0; c < p; ++c) coef[cells(k, p) + static_cast<size_t>(c)] = theta[idx(k, c)] + g[idx(k, c)];
      return;
    }
    double step = 1.0;
    bool better = false;
    double Qt = Q;
    // The step points uphill, so a short enough fraction should not lower the objective. Up to 40
    // tries reach down to 2^-39 of the full step. A trial whose objective is NaN or -inf fails the
    // comparison and is halved too.
    for (int32_t half = 0; half < 40; ++half, step = step * 0.5) {
      for (int32_t i = 0; i < D; ++i) trial[i] = theta[i] + step * g[i];
      for (int32_t k = k0; k < k1; ++k)
        for (int32_t c = 0; c < p; ++c) tc[cells(k, p) + static_cast<size_t>(c)] = trial[idx(k, c)];
      Qt = poisson_objective(K, p, N, y, exog, w, tc, k0, k1);
      if (Qt >= Q) {
        better = true;
        break;
      }
    }
    // No fraction helped: coef still holds the last accepted point, because trial values were
    // written to tc alone.
    if (!better) return;
    // Has to be measured before the copy below overwrites theta with trial.
    const bool small = !moved(D, trial, theta, 1e-12);
    std::memcpy(theta, trial, cells(1, D) * sizeof(double));
    for (int32_t k = k0; k < k1; ++k)
      for (int32_t c = 0; c < p; ++c) coef[cells(k, p) + static_cast<size_t>(c)] = theta[idx(k, c)];
    Q = Qt;
    if (small) return;
  }
}

// Refines coef in place by Newton steps from the values passed in. If the workspace cannot be
// allocated, coef stays as it was.
void poisson_mstep(const orvanet_regression *m, int64_t N, const double *y, const double *exog, const double *w,
                   double *coef) {
  Layout L;
  L.make(m);
  // A single-state call works with p unknowns and the joint call with L.D, so the buffer is sized
  // for the larger of the two.
  const size_t D = static_cast<size_t>(std::max(L.D, m->p));
  Buffer<double> work(D * D + 3 * D + cells(m->K, m->p));
  if (!work.ok()) return;
  // Without shared columns the objective is a sum of separate terms per state. Solving them one at
  // a time needs only p x p systems, and a singular state does not hold up the others.
  if (L.all_switching) {
    for (int32_t k = 0; k < m->K; ++k) poisson_newton(L, N, y, exog, w, coef, k, k + 1, work.get());
  } else {
    poisson_newton(L, N, y, exog, w, coef, 0, m->K, work.get());
  }
}

}  // namespace

// Numbers shared and switching columns separately and counts the distinct coefficients: one per
// shared column, K per switching one. With p = 3, columns 0 and 2 switching and K = 2, rank is 0,
// 0, 1, ps = 1, pw = 2 and D = 1 + 2 * 2 = 5. The switching pointer is kept, not its contents, so
// the array must outlive the Layout.
bool Layout::make(const orvanet_regression *m) {
  K = m->K;
  p = m->p;
  switching = m->switching;
  ps = pw = 0;
  all_switching = true;
  for (int32_t c = 0; c < p; ++c) {
    if (switches(c)) {
      rank[c] = pw++;
    } else {
      rank[c] = ps++;
      all_switching = false;
    }
  }
  D = ps + K * pw;
  return true;
}

// Factors A = L L^T in place, reading and writing the lower triangle alone. Returns -1 on success,
// or the index of the first column whose pivot fails, with A then partly overwritten. Example: the
// lower triangle 4; 2, 5 becomes 2; 1, 2.
int32_t cholesky(int32_t m, double *A) {
  for (int32_t j = 0; j < m; ++j) {
    const double diag = A[j * m + j];
    double s = diag;
    for (int32_t l = 0; l < j; ++l) s = s - A[j * m + l] * A[j * m + l];
    // s is what remains of the column's diagonal once the earlier columns are projected out. At
    // 1e-12 of the original or less, the column counts as a combination of them; a duplicate
    // column leaves 0. The negated comparisons also reject NaN.
    if (!(s > 1e-12 * std::fabs(diag)) || !(s > 0.0) || !std::isfinite(s)) return j;
    const double root = std::sqrt(s);
    A[j * m + j] = root;
    for (int32_t i = j + 1; i < m; ++i) {
      double v = A[i * m + j];
      for (int32_t l = 0; l < j; ++l) v = v - A[i * m + l] * A[j * m + l];
      A[i * m + j] = v / root;
    }
  }
  return -1;
}

// Solves L L^T x = b in place, given a factor for which cholesky returned -1, so no diagonal entry
// is 0. The forward pass solves L z = b, the backward pass L^T x = z. With L = 2; 1, 2 and b = (6,
// 7), z = (3, 2) and x = (1, 1).
void cholesky_solve(int32_t m, const double *L, double *b) {
  for (int32_t i = 0; i < m; ++i) {
    double v = b[i];
    for (int32_t l = 0; l < i; ++l) v = v - L[i * m + l] * b[l];
    b[i] = v / L[i * m + i];
  }
  for (int32_t i = m; i-- > 0;) {
    double v = b[i];
    for (int32_t l = i + 1; l < m; ++l) v = v - L[l * m + i] * b[l];
    b[i] = v / L[i * m + i];
  }
}

// Checks the shape of the model first, then the pointers its family and q call for, then the
// values, so nothing is read through a null pointer. Sums of init or of the rows of pi are not
// tested.
bool regression_valid(const orvanet_regression *m) {
  if (m == nullptr || (m->family != ORVANET_GAUSSIAN && m->family != ORVANET_POISSON)) return false;
  const int32_t K = m->K;
  // The limit of 4096 states matches the fixed array cst in regression_log_likelihoods; raising
  // one requires raising the other.
  if (K < 1 || K > 4096 || m->p < 1 || m->p > kMaxColumns || m->q < 0 || m->q > kMaxColumns) return false;
  if (!m->init || !m->coef || (m->q == 0 && !m->pi) || (m->q > 0 && !m->gamma) ||
      (m->family == ORVANET_GAUSSIAN && !m->var))
    return false;
  // Written as !(x >= 0) so that NaN is refused along with negative values.
  for (int32_t k = 0; k < K; ++k)
    if (!(m->init[k] >= 0.0) || !std::isfinite(m->init[k])) return false;
  if (m->q == 0) {
    for (size_t i = 0; i < cells(K, K); ++i)
      if (!(m->pi[i] >= 0.0) || !std::isfinite(m->pi[i])) return false;
  } else {
    for (size_t i = 0; i < cells(K, K) * static_cast<size_t>(m->q); ++i)
      if (!std::isfinite(m->gamma[i])) return false;
  }
  for (size_t i = 0; i < cells(K, m->p); ++i)
    if (!std::isfinite(m->coef[i])) return false;
  // The lower bound DBL_MIN keeps subnormal variances out, so 1 / var stays finite.
  if (m->family == ORVANET_GAUSSIAN)
    for (int32_t k = 0; k < K; ++k)
      if (!(m->var[k] >= DBL_MIN) || !std::isfinite(m->var[k])) return false;
  return true;
}

// Fills the n x K table logp with the log density of each row under each state. It stops at the
// first bad value: earlier rows are then filled, and where gets a position counted from row0, the
// index of this block's first row.
int regression_log_likelihoods(const orvanet_regression *m, int32_t n, const double *y, const double *exog,
                               double *logp, int64_t row0, int64_t *where) {
  const int32_t K = m->K, p = m->p, width = m->p + m->q;
  double cst[4096];
  if (m->family == ORVANET_GAUSSIAN)
    for (int32_t k = 0; k < K; ++k) cst[k] = -0.5 * (kLog2Pi + det_log(m->var[k]));
  for (int32_t t = 0; t < n; ++t) {
    double *row = logp + cells(t, K);
    const double v = y[t];
    if (is_missing(v)) {
      // A missing y has log-likelihood 0, a factor of 1, in each state, so it favours none. Its
      // covariates are not checked.
      for (int32_t k = 0; k < K; ++k) row[k] = 0.0;
      continue;
    }
    const bool ok = m->family == ORVANET_POISSON ? is_count(v) : std::isfinite(v);
    if (!ok) {
      set_where(where, row0 + t);
      return ORVANET_ERR_DATA;
    }
    const double *x = exog + cells(t, p);
    for (int32_t c = 0; c < p; ++c)
      if (!std::isfinite(x[c])) {
        // Covariate positions count in rows of p + q columns, although x here has just p. With p =
        // 2, q = 1, row 4 and c = 1, the position is 4 * 3 + 1 = 13.
        set_where(where, (row0 + t) * width + c);
        return ORVANET_ERR_COVARIATE;
      }
    if (m->family == ORVANET_GAUSSIAN) {
      for (int32_t k = 0; k < K; ++k) {
        const double r = v - dot(p, x, m->coef + cells(k, p));
        row[k] = cst[k] - 0.5 * ((r * r) / m->var[k]);
      }
    } else {
      // log(y!) does not depend on the state, so it is computed once per row.
      const double lf = det_log_factorial(v);
      for (int32_t k = 0; k < K; ++k) {
        const double eta = dot(p, x, m->coef + cells(k, p));
        row[k] = (v * eta - det_exp(eta)) - lf;
      }
    }
  }
  return ORVANET_OK;
}

// Updates coef, and var for the Gaussian, from the N x K weights w. The incoming values matter:
// they are the Poisson starting point and what is kept where a system is singular. The Poisson
// branch uses neither var nor var_floor.
void regression_emission_mstep(const orvanet_regression *m, int64_t N, const double *y, const double *exog,
                               const double *w, double var_floor, double *coef, double *var) {
  if (m->family == ORVANET_GAUSSIAN)
    gaussian_mstep(m, N, y, exog, w, var_floor, coef, var);
  else
    poisson_mstep(m, N, y, exog, w, coef);
}

// Fits one coefficient vector to all observed rows, ignoring states. A least squares solve gives
// beta directly for the Gaussian and the Newton start for the Poisson. If the columns are
// collinear, where gets the first column that depends on earlier ones.
int regression_pooled(const orvanet_regression *m, int64_t N, const double *y, const double *exog, double *beta,
                      int64_t *where) {
  const int32_t p = m->p;
  Buffer<double> work(cells(p, p) + cells(1, p) + 3 * cells(1, p) + cells(p, p) + static_cast<size_t>(N));
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  double *A = work.get(), *b = A + cells(p, p), *W = b + p, *Hw = W + 3 * p, *ones = Hw + cells(p, p);
  // Least squares of y (Gaussian) or log(y + 1/2) (Poisson, the start of
  // its Newton steps) on the observed rows.
  double *target = ones;
  // A missing y is copied unchanged so that gaussian_sums still skips the row. Adding 1/2 keeps
  // the log finite for a count of 0, which becomes log 0.5 = -0.69.
  for (int64_t t = 0; t < N; ++t)
    target[t] = is_missing(y[t]) ? y[t] : (m->family == ORVANET_POISSON ? det_log(y[t] + 0.5) : y[t]);
  Buffer<double> unit(static_cast<size_t>(N));
  if (!unit.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int64_t t = 0; t < N; ++t) unit[static_cast<size_t>(t)] = 1.0;
  gaussian_sums(1, p, N, target, exog, unit.get(), A, b, W);
  for (int32_t c = 0; c < p; ++c)
    for (int32_t d = c + 1; d < p; ++d) A[c * p + d] = A[d * p + c];
  const int32_t bad = cholesky(p, A);
  if (bad >= 0) {
    set_where(where, bad);
    return ORVANET_ERR_COLLINEAR;
  }
  cholesky_solve(p, A, b);
  std::memcpy(beta, b, cells(1, p) * sizeof(double));
  if (m->family == ORVANET_POISSON) {
    // A shallow copy with one state: its pointers still lead to the caller's arrays, but the fit
    // writes to beta alone. With a single state poisson_newton indexes by column, so the split
    // into shared and switching columns plays no part.
    orvanet_regression one = *m;
    one.K = 1;
    one.switching = nullptr;
    Layout L;
    L.make(&one);
    // The workspace poisson_newton needs, D^2 + 3D + K p, with D = p and K = 1.
    Buffer<double> nw(cells(p, p) + 4 * cells(1, p));
    if (!nw.ok()) return ORVANET_ERR_NO_MEMORY;
    poisson_newton(L, N, y, exog, unit.get(), beta, 0, 1, nw.get());
  }
  (void)Hw;
  return ORVANET_OK;
}

// Builds starting coefficients and variances: fit one regression to all rows, split the rows into
// K groups by the size of their residual, then run one M-step with those groups as 0/1 weights.
// Just coef and var of out are written; its K, p, family and switching must be set beforehand.
int regression_start(orvanet_regression *out, int64_t N, const double *y, const double *exog, uint64_t seed,
                     int32_t restart, double var_floor, int64_t *where) {
  const int32_t K = out->K, p = out->p;
  Buffer<double> beta(cells(1, p));
  if (!beta.ok()) return ORVANET_ERR_NO_MEMORY;
  int status = regression_pooled(out, N, y, exog, beta.get(), where);
  if (status != ORVANET_OK) return status;
  // Residuals of the observed rows (Pearson's for the Poisson).
  int64_t n_obs = 0;
  for (int64_t t = 0; t < N; ++t) n_obs += is_missing(y[t]) ? 0 : 1;
  Buffer<double> res(static_cast<size_t>(N)), sorted(static_cast<size_t>(n_obs)), w(cells(N, K));
  Buffer<double> cuts(cells(1, K));
  if (!res.ok() || !sorted.ok() || !w.ok() || !cuts.ok()) return ORVANET_ERR_NO_MEMORY;
  double ss = 0.0;
  int64_t j = 0;
  for (int64_t t = 0; t < N; ++t) {
    if (is_missing(y[t])) continue;
    const double eta = dot(p, exog + cells(t, p), beta.get());
    double r;
    if (out->family == ORVANET_GAUSSIAN) {
      r = y[t] - eta;
    } else {
      const double mu = det_exp(eta);
      // Dividing by sqrt(mu) puts rows with different means on one scale: y = 7 at mu = 4 gives
      // 1.5. DBL_MIN stands in when mu underflows to 0.
      r = (y[t] - mu) / std::sqrt(mu > 0.0 ? mu : DBL_MIN);
    }
    res[static_cast<size_t>(t)] = r;
    sorted[static_cast<size_t>(j++)] = r;
    ss = ss + r * r;
  }
  std::sort(sorted.get(), sorted.get() + n_obs);
  // K - 1 cut points at quantiles: k / K at restart 0, sorted seeded draws later.
  Rng rng;
  // The multiplier is odd, so different restarts under one seed give different generator seeds.
  // Restart 0 draws nothing from rng.
  rng_seed(rng, seed ^ (0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(restart + 1)));
  for (int32_t k = 1; k < K; ++k) {
    const double u = restart == 0 ? static_cast<double>(k) / K : rng_uniform(rng);
    cuts[static_cast<size_t>(k - 1)] = u;
  }
  // The cuts must ascend, because the assignment loop below stops at the first cut above the
  // residual.
  if (restart != 0) std::sort(cuts.get(), cuts.get() + (K - 1));
  for (int32_t k = 1; k < K; ++k) {
    // Turns a quantile level into a rank, then into the residual of that rank, reusing cuts. With
    // 10 observed rows and K = 4, levels 0.25, 0.5 and 0.75 give ranks 2, 5 and 7. n_obs is at
    // least 1 here, since regression_pooled fails on a zero matrix.
    int64_t r = static_cast<int64_t>(cuts[static_cast<size_t>(k - 1)] * static_cast<double>(n_obs));
    r = std::min(std::max<int64_t>(r, 0), n_obs - 1);
    cuts[static_cast<size_t>(k - 1)] = sorted[static_cast<size_t>(r)];
  }
  std::memset(w.get(), 0, cells(N, K) * sizeof(double));
  for (int64_t t = 0; t < N; ++t) {
    if (is_missing(y[t])) continue;
    // A residual equal to a cut goes to the upper group. Sorted residuals -2, -1, 1, 3 with K = 2
    // give the cut 1, hence groups {-2, -1} and {1, 3}. Ties between cuts can leave a group empty.
    int32_t k = 0;
    while (k < K - 1 && res[static_cast<size_t>(t)] >= cuts[static_cast<size_t>(k)]) ++k;
    w[cells(t, K) + static_cast<size_t>(k)] = 1.0;
  }
  // Each state starts from the pooled fit before the M-step, so a group that is empty or too small
  // to solve keeps usable coefficients, and shared columns agree across states.
  for (int32_t k = 0; k < K; ++k) std::memcpy(out->coef + cells(k, p), beta.get(), cells(1, p) * sizeof(double));
  if (out->family == ORVANET_GAUSSIAN) {
    const double v = std::max(n_obs > 0 ? ss / static_cast<double>(n_obs) : 1.0, var_floor);
    for (int32_t k = 0; k < K; ++k) out->var[k] = v;
  }
  regression_emission_mstep(out, N, y, exog, w.get(), var_floor, out->coef, out->var);
  return ORVANET_OK;
}

}  // namespace orvanet_models
