// chain.cpp - the chain's side of a fit: the stationary distribution, the
// stationary start, Dirichlet priors on init and pi (with stickiness), and
// the groups of parameters that a fit keeps fixed or takes as given.
//
// Contents: orvanet_stationary, orvanet_log_prior, orvanet_mstep_options,
// and for orvanet_fit (chain.h): chain_options_check,
// chain_options_active, chain_has_prior, chain_keeps_labels,
// emission_prior_active, emission_prior_check (the emission priors, whose
// M-steps the families give), chain_start, chain_start_init; for the standard
// errors: chain_stationary_derivatives; for the regression's fit:
// chain_stationary_mstep. Inside: Chain (the
// closed class of a transition matrix, and the LU factors of I - P + U
// that give its stationary distribution and the derivatives of it), MAP
// rows, and the maximisation of the chain's part of the expected
// complete-data log-likelihood under the stationary start (limited-memory
// BFGS on the rows' log-odds, with a backtracking line search).
//
// Every operation is an IEEE addition, multiplication or division in a
// fixed order, and the logarithms and exponentials are the library's own
// (detmath.h), so that the results are the same bits on every machine.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "chain.h"
#include "detmath.h"
#include "family.h"
#include "internal.h"
#include "orvanet_models.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;

// The most a row of pi may differ from a sum of 1.
constexpr double kRowSumTolerance = 1e-6;
// The stationary start's M-step: steps stop once every component of the
// gradient in the rows' log-odds is at most kGradientTolerance times the
// total of the counts, after kMaxSteps steps, or when the line search
// cannot increase the objective.
constexpr double kGradientTolerance = 1e-10;
constexpr int kMaxSteps = 200;
constexpr int kMemory = 8;
constexpr int kHalvings = 40;
constexpr double kRounding = 16.0;

bool finite_nonneg(const double *v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!(v[i] >= 0.0 && v[i] < HUGE_VAL)) return false;
  return true;
}

bool rows_stochastic(int32_t K, const double *pi) {
  if (!finite_nonneg(pi, cells(K, K))) return false;
  for (int32_t j = 0; j < K; ++j) {
    double s = 0.0;
    for (int32_t i = 0; i < K; ++i) s = s + pi[cells(j, K) + static_cast<size_t>(i)];
    if (!(std::fabs(s - 1.0) <= kRowSumTolerance)) return false;
  }
  return true;
}

// c * log(p), taken as 0 when c is 0 (whatever p) and when p is 0 (the
// terms of zero probabilities are left out; see orvanet_log_prior).
double xlogy(double c, double p) { return c == 0.0 || p == 0.0 ? 0.0 : c * det_log(p); }

// A transition matrix's closed class and the LU factors of A = I - P + U
// (U all ones), from which the stationary distribution delta solves
// A^T delta = 1 and the derivatives of log delta follow (see gradient).
struct Chain {
  int32_t K = 0;
  double *lu = nullptr;        // K x K
  int32_t *perm = nullptr;     // row i of lu is row perm[i] of A
  unsigned char *closed = nullptr;  // K: in the closed class
  double *scratch = nullptr;   // K
  void *block = nullptr;

  bool obtain(int32_t k) {
    K = k;
    const size_t kk = cells(K, K), k1 = cells(1, K);
    block = std::malloc((kk + k1) * sizeof(double) + k1 * sizeof(int32_t) + k1 + kk);
    if (block == nullptr) return false;
    lu = static_cast<double *>(block);
    scratch = lu + kk;
    perm = reinterpret_cast<int32_t *>(scratch + k1);
    closed = reinterpret_cast<unsigned char *>(perm + k1);
    return true;
  }
  ~Chain() { std::free(block); }

  // The closed classes of the graph of pi's positive entries: the chain
  // has a unique stationary distribution exactly when there is one closed
  // class (states outside it are transient and have probability 0;
  // periodicity does not matter). Marks that class's states.
  int classify(const double *pi) {
    unsigned char *reach = closed + K;  // K x K: j reaches i in one or more steps
    for (int32_t j = 0; j < K; ++j)
      for (int32_t i = 0; i < K; ++i) reach[cells(j, K) + static_cast<size_t>(i)] = pi[cells(j, K) + static_cast<size_t>(i)] > 0.0;
    for (int32_t m = 0; m < K; ++m)
      for (int32_t j = 0; j < K; ++j)
        if (reach[cells(j, K) + static_cast<size_t>(m)])
          for (int32_t i = 0; i < K; ++i)
            if (reach[cells(m, K) + static_cast<size_t>(i)]) reach[cells(j, K) + static_cast<size_t>(i)] = 1;
    // j is recurrent when every state it reaches reaches it back.
    int32_t first = -1;
    for (int32_t j = 0; j < K; ++j) {
      bool recurrent = true;
      for (int32_t i = 0; i < K && recurrent; ++i)
        if (reach[cells(j, K) + static_cast<size_t>(i)] && !reach[cells(i, K) + static_cast<size_t>(j)]) recurrent = false;
      closed[j] = recurrent;
      if (recurrent && first < 0) first = j;
    }
    // One class: every recurrent state reaches the first one.
    for (int32_t j = 0; j < K; ++j)
      if (closed[j] && j != first && !reach[cells(j, K) + static_cast<size_t>(first)]) return ORVANET_ERR_STATIONARY;
    if (first < 0) return ORVANET_ERR_STATIONARY;
    return ORVANET_OK;
  }

  // LU factors of I - P + U with partial pivoting (the first largest pivot).
  int factor(const double *pi) {
    for (int32_t j = 0; j < K; ++j) {
      perm[j] = j;
      for (int32_t i = 0; i < K; ++i) {
        const size_t c = cells(j, K) + static_cast<size_t>(i);
        lu[c] = ((j == i ? 1.0 : 0.0) - pi[c]) + 1.0;
      }
    }
    for (int32_t col = 0; col < K; ++col) {
      int32_t best = col;
      for (int32_t r = col + 1; r < K; ++r)
        if (std::fabs(lu[cells(r, K) + static_cast<size_t>(col)]) > std::fabs(lu[cells(best, K) + static_cast<size_t>(col)]))
          best = r;
      if (!(std::fabs(lu[cells(best, K) + static_cast<size_t>(col)]) > 0.0)) return ORVANET_ERR_STATIONARY;
      if (best != col) {
        for (int32_t i = 0; i < K; ++i) std::swap(lu[cells(best, K) + static_cast<size_t>(i)], lu[cells(col, K) + static_cast<size_t>(i)]);
        std::swap(perm[best], perm[col]);
      }
      const double pivot = lu[cells(col, K) + static_cast<size_t>(col)];
      for (int32_t r = col + 1; r < K; ++r) {
        double *row = lu + cells(r, K);
        const double f = row[col] / pivot;
        row[col] = f;
        const double *top = lu + cells(col, K);
        for (int32_t i = col + 1; i < K; ++i) row[i] = row[i] - f * top[i];
      }
    }
    return ORVANET_OK;
  }

  // delta from A^T delta = 1 (A = P^T L U: U^T z = 1, L^T y = z, delta =
  // P^T y), transient states set to 0, negative roundings to 0, and the
  // whole normalised to sum 1.
  int stationary(double *delta) {
    double *z = scratch;
    for (int32_t i = 0; i < K; ++i) {
      double s = 1.0;
      for (int32_t m = 0; m < i; ++m) s = s - lu[cells(m, K) + static_cast<size_t>(i)] * z[m];
      z[i] = s / lu[cells(i, K) + static_cast<size_t>(i)];
    }
    for (int32_t i = K - 1; i >= 0; --i) {
      double s = z[i];
      for (int32_t m = i + 1; m < K; ++m) s = s - lu[cells(m, K) + static_cast<size_t>(i)] * z[m];
      z[i] = s;
    }
    double total = 0.0;
    for (int32_t i = 0; i < K; ++i) {
      const double v = z[i];
      const int32_t to = perm[i];
      delta[to] = closed[to] && v > 0.0 ? v : 0.0;
    }
    for (int32_t i = 0; i < K; ++i) total = total + delta[i];
    if (!(total > 0.0) || !std::isfinite(total)) return ORVANET_ERR_STATIONARY;
    for (int32_t i = 0; i < K; ++i) delta[i] = delta[i] / total;
    return ORVANET_OK;
  }

  // w from A w = v (L y = P v, U w = y); v and w may not overlap.
  void solve(const double *v, double *w) {
    for (int32_t i = 0; i < K; ++i) {
      double s = v[perm[i]];
      for (int32_t m = 0; m < i; ++m) s = s - lu[cells(i, K) + static_cast<size_t>(m)] * w[m];
      w[i] = s;
    }
    for (int32_t i = K - 1; i >= 0; --i) {
      double s = w[i];
      for (int32_t m = i + 1; m < K; ++m) s = s - lu[cells(i, K) + static_cast<size_t>(m)] * w[m];
      w[i] = s / lu[cells(i, K) + static_cast<size_t>(i)];
    }
  }

  int compute(const double *pi, double *delta) {
    int status = classify(pi);
    if (status == ORVANET_OK) status = factor(pi);
    if (status == ORVANET_OK) status = stationary(delta);
    return status;
  }
};

// The effective Dirichlet concentrations of pi's cell (j, i): the prior's
// (1 without one) plus the stickiness on the diagonal.
double pi_alpha(const orvanet_fit_options *o, int32_t K, int32_t j, int32_t i) {
  const double a = o->pi_prior != nullptr ? o->pi_prior[cells(j, K) + static_cast<size_t>(i)] : 1.0;
  return j == i ? a + o->stickiness : a;
}

bool has_pi_prior(const orvanet_fit_options *o) { return o->pi_prior != nullptr || o->stickiness != 0.0; }

// The MAP (or, without a prior, maximum likelihood) rule of a probability
// vector from its expected counts: max(count + alpha - 1, 0) over the sum
// of those; when that sum is 0 the previous vector stays.
void map_row(int32_t n, const double *counts, const double *alpha, const double *old, double *out) {
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double c = alpha != nullptr ? std::max(counts[i] + (alpha[i] - 1.0), 0.0) : counts[i];
    s = s + c;
  }
  if (!(s > 0.0)) {
    if (out != old) std::memmove(out, old, static_cast<size_t>(n) * sizeof(double));
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    const double c = alpha != nullptr ? std::max(counts[i] + (alpha[i] - 1.0), 0.0) : counts[i];
    out[i] = c / s;
  }
}

// The chain's part of the expected complete-data log-posterior under the
// stationary start, F(pi) = sum_k c_k log delta_k(pi) + sum_ji b_ji log
// pi_ji, maximised over the rows of pi on the support of a starting
// matrix, each row of two or more positive cells parametrised by its
// log-odds against one of its cells (theta_ji = log(pi_ji / pi_jr)).
// The gradient of F in pi is d F / d pi_ji = delta_j w_i + b_ji / pi_ji,
// w = (I - P + U)^{-1} (c / delta): from delta^T (I - P + U) = 1^T,
// d delta^T = delta^T dP (I - P + U)^{-1}.
struct StationaryStep {
  int32_t K = 0;
  const double *b = nullptr, *c = nullptr;
  Chain chain;
  // The free coordinates: row and column of each, and each row's
  // reference cell (-1 for a row held as it is).
  int32_t m = 0;
  int32_t *row_of = nullptr, *col_of = nullptr, *ref = nullptr;
  unsigned char *support = nullptr;
  double *pi = nullptr, *delta = nullptr, *v = nullptr, *w = nullptr, *fixed_pi = nullptr;
  double *theta = nullptr, *grad = nullptr, *trial = nullptr, *trial_grad = nullptr, *dir = nullptr;
  double *s_mem = nullptr, *y_mem = nullptr, *rho = nullptr, *alpha = nullptr;
  double *scratch_e = nullptr, *scratch_w = nullptr;
  void *block = nullptr;

  ~StationaryStep() { std::free(block); }

  bool obtain(int32_t k) {
    K = k;
    const size_t kk = cells(K, K), k1 = cells(1, K);
    const size_t doubles = 3 * kk + 5 * k1 + 5 * kk + 2 * static_cast<size_t>(kMemory) * kk + 2 * kMemory;
    block = std::malloc(doubles * sizeof(double) + (2 * kk + k1) * sizeof(int32_t) + kk);
    if (block == nullptr || !chain.obtain(K)) return false;
    double *p = static_cast<double *>(block);
    pi = p; p += kk;
    fixed_pi = p; p += kk;
    delta = p; p += k1;
    v = p; p += k1;
    w = p; p += k1;
    theta = p; p += kk;
    grad = p; p += kk;
    trial = p; p += kk;
    trial_grad = p; p += kk;
    dir = p; p += kk;
    s_mem = p; p += static_cast<size_t>(kMemory) * kk;
    y_mem = p; p += static_cast<size_t>(kMemory) * kk;
    rho = p; p += kMemory;
    alpha = p; p += kMemory;
    scratch_e = p; p += k1;
    scratch_w = p; p += k1;
    p += kk;  // spare
    row_of = reinterpret_cast<int32_t *>(p);
    col_of = row_of + kk;
    ref = col_of + kk;
    support = reinterpret_cast<unsigned char *>(ref + k1);
    return true;
  }

  // F at a matrix whose closed class has been found (chain.closed): -inf
  // where a positive count meets a zero probability.
  // `size` receives the sum of the sizes of F's terms, the scale of its
  // rounding.
  double size = 0.0;
  double objective(const double *p, bool with_grad, double *g) {
    if (chain.factor(p) != ORVANET_OK || chain.stationary(delta) != ORVANET_OK) return -HUGE_VAL;
    double f = 0.0;
    size = 0.0;
    for (int32_t k = 0; k < K; ++k) {
      if (c[k] == 0.0) {
        v[k] = 0.0;
        continue;
      }
      if (!(delta[k] > 0.0)) return -HUGE_VAL;
      const double term = c[k] * det_log(delta[k]);
      f = f + term;
      size = size + std::fabs(term);
      v[k] = c[k] / delta[k];
    }
    for (size_t q = 0; q < cells(K, K); ++q) {
      if (b[q] == 0.0) continue;
      if (!(p[q] > 0.0)) return -HUGE_VAL;
      const double term = b[q] * det_log(p[q]);
      f = f + term;
      size = size + std::fabs(term);
    }
    if (!with_grad) return f;
    chain.solve(v, w);
    // Per free coordinate (j, l): pi_jl delta_j (w_l - wbar_j) + b_jl -
    // pi_jl B_j, wbar_j = sum over the row's support of pi_ji w_i.
    for (int32_t q = 0; q < m; ++q) {
      const int32_t j = row_of[q], l = col_of[q];
      const double *pj = p + cells(j, K), *bj = b + cells(j, K);
      double wbar = 0.0, B = 0.0;
      for (int32_t i = 0; i < K; ++i) {
        if (!support[cells(j, K) + static_cast<size_t>(i)]) continue;
        wbar = wbar + pj[i] * w[i];
        B = B + bj[i];
      }
      g[q] = ((pj[l] * delta[j]) * (w[l] - wbar) + bj[l]) - pj[l] * B;
    }
    return f;
  }

  // The Jacobian of the stationary distribution in the free coordinates
  // at the matrix of the last objective call (its factors and delta):
  // jac[k * m + q] = d delta_k / d theta_q. With A = I - P + U, d delta^T
  // = delta^T dP A^{-1}, and the log-odds theta_q of cell (j, l) moves row
  // j alone, d pi_ji = pi_ji ([i == l] - pi_jl), so d delta_k = delta_j
  // pi_jl (Ainv[l][k] - sum_i pi_ji Ainv[i][k]). Column k of A^{-1} is
  // the solution of A w = e_k.
  void jacobian(const double *p, double *jac) {
    double *e = scratch_e, *col = scratch_w;
    for (int32_t k = 0; k < K; ++k) {
      for (int32_t i = 0; i < K; ++i) e[i] = i == k ? 1.0 : 0.0;
      chain.solve(e, col);
      for (int32_t q = 0; q < m; ++q) {
        const int32_t j = row_of[q], l = col_of[q];
        const double *pj = p + cells(j, K);
        double mean = 0.0;
        for (int32_t i = 0; i < K; ++i)
          if (support[cells(j, K) + static_cast<size_t>(i)]) mean = mean + pj[i] * col[i];
        jac[cells(k, m) + static_cast<size_t>(q)] = (delta[j] * pj[l]) * (col[l] - mean);
      }
    }
  }

  // pi from the free coordinates (softmax of each row's log-odds over its
  // support; the other rows as they started).
  void matrix(const double *z, double *p) {
    std::memcpy(p, fixed_pi, cells(K, K) * sizeof(double));
    int32_t q = 0;
    for (int32_t j = 0; j < K; ++j) {
      if (ref[j] < 0) continue;
      double *row = p + cells(j, K);
      // theta of each support cell (0 for the reference), in ascending i.
      double top = 0.0;
      int32_t q0 = q;
      for (int32_t i = 0; i < K; ++i) {
        if (!support[cells(j, K) + static_cast<size_t>(i)] || i == ref[j]) continue;
        top = std::max(top, z[q0++]);
      }
      double s = 0.0;
      q0 = q;
      for (int32_t i = 0; i < K; ++i) {
        if (!support[cells(j, K) + static_cast<size_t>(i)]) {
          row[i] = 0.0;
          continue;
        }
        const double t = i == ref[j] ? 0.0 : z[q0++];
        row[i] = det_exp(t - top);
        s = s + row[i];
      }
      for (int32_t i = 0; i < K; ++i) row[i] = row[i] / s;
      q = q0;
    }
  }

  // The free coordinates at `start` (K x K, rows on the simplex): the
  // closed class of its chain, each row's support (its positive cells),
  // and each row's reference cell, the given `refs[j]` (-1: the row held
  // as it is) or, with refs NULL, the largest cell (the first of them) of
  // a row of two or more positive cells; theta = the log-odds of the
  // support's other cells, in ascending column, row after row.
  int setup(const double *start, const int32_t *refs) {
    const int status = chain.classify(start);
    if (status != ORVANET_OK) return status;
    std::memcpy(fixed_pi, start, cells(K, K) * sizeof(double));
    m = 0;
    for (int32_t j = 0; j < K; ++j) {
      const double *row = start + cells(j, K);
      int32_t n_support = 0, best = -1;
      for (int32_t i = 0; i < K; ++i) {
        support[cells(j, K) + static_cast<size_t>(i)] = row[i] > 0.0;
        if (row[i] > 0.0) {
          ++n_support;
          if (best < 0 || row[i] > row[best]) best = i;
        }
      }
      if (refs != nullptr) {
        best = refs[j];
        if (best >= 0 && !(row[best] > 0.0)) return ORVANET_ERR_ARGUMENT;
      }
      ref[j] = refs != nullptr ? best : n_support >= 2 ? best : -1;
      if (ref[j] < 0) continue;
      for (int32_t i = 0; i < K; ++i) {
        if (!support[cells(j, K) + static_cast<size_t>(i)] || i == best) continue;
        row_of[m] = j;
        col_of[m] = i;
        theta[m] = det_log(row[i]) - det_log(row[best]);
        ++m;
      }
    }
    return ORVANET_OK;
  }

  // Maximises F from `start` (K x K, rows on the simplex, a unique closed
  // class), writing the result to out_pi and its stationary distribution
  // to out_init. F never ends below its value at `start` by more than its
  // rounding.
  int run(const double *start, double total, double *out_pi, double *out_init) {
    const size_t kk = cells(K, K);
    int status = setup(start, nullptr);
    if (status != ORVANET_OK) return status;
    std::memcpy(out_pi, start, kk * sizeof(double));
    double f = objective(start, true, grad);
    const double gtol = kGradientTolerance * std::max(1.0, total);
    int32_t stored = 0, newest = -1;
    for (int step = 0; step < kMaxSteps && m > 0 && f > -HUGE_VAL; ++step) {
      double gmax = 0.0;
      for (int32_t q = 0; q < m; ++q) gmax = std::max(gmax, std::fabs(grad[q]));
      if (gmax <= gtol) break;
      // The two-loop recursion: dir = H grad, H the limited-memory inverse
      // of the negative Hessian (scaled by s'y / y'y of the newest pair);
      // the gradient scaled to a largest step of 1 without a pair.
      std::memcpy(dir, grad, static_cast<size_t>(m) * sizeof(double));
      for (int32_t a = 0; a < stored; ++a) {
        const int32_t at = (newest - a + kMemory) % kMemory;
        const double *s = s_mem + cells(at, K * K), *y = y_mem + cells(at, K * K);
        double sd = 0.0;
        for (int32_t q = 0; q < m; ++q) sd = sd + s[q] * dir[q];
        alpha[at] = rho[at] * sd;
        for (int32_t q = 0; q < m; ++q) dir[q] = dir[q] - alpha[at] * y[q];
      }
      double scale = 1.0 / std::max(1.0, gmax);
      if (stored > 0) {
        const double *s = s_mem + cells(newest, K * K), *y = y_mem + cells(newest, K * K);
        double sy = 0.0, yy = 0.0;
        for (int32_t q = 0; q < m; ++q) {
          sy = sy + s[q] * y[q];
          yy = yy + y[q] * y[q];
        }
        scale = sy / yy;
      }
      for (int32_t q = 0; q < m; ++q) dir[q] = dir[q] * scale;
      for (int32_t a = stored - 1; a >= 0; --a) {
        const int32_t at = (newest - a + kMemory) % kMemory;
        const double *s = s_mem + cells(at, K * K), *y = y_mem + cells(at, K * K);
        double yd = 0.0;
        for (int32_t q = 0; q < m; ++q) yd = yd + y[q] * dir[q];
        const double beta = rho[at] * yd;
        for (int32_t q = 0; q < m; ++q) dir[q] = dir[q] + s[q] * (alpha[at] - beta);
      }
      double slope = 0.0;
      for (int32_t q = 0; q < m; ++q) slope = slope + grad[q] * dir[q];
      if (!(slope > 0.0)) {
        // Not an ascent direction: the scaled gradient, afresh.
        stored = 0;
        slope = 0.0;
        for (int32_t q = 0; q < m; ++q) {
          dir[q] = grad[q] / std::max(1.0, gmax);
          slope = slope + grad[q] * dir[q];
        }
      }
      // Backtracking: the first of 1, 1/2, 1/4, ... that gains at least
      // 1e-4 of the slope's promise (and strictly gains).
      double t = 1.0, f_new = -HUGE_VAL;
      bool accepted = false;
      for (int h = 0; h < kHalvings && !accepted; ++h, t = t * 0.5) {
        for (int32_t q = 0; q < m; ++q) trial[q] = theta[q] + t * dir[q];
        matrix(trial, pi);
        f_new = objective(pi, false, nullptr);
        accepted = f_new > f && f_new - f >= 1e-4 * t * slope;
      }
      if (accepted) {
        matrix(trial, pi);
        f_new = objective(pi, true, trial_grad);
      } else {
        // Near the maximum the gains fall below F's rounding, so no step
        // shows one: the full step is then taken when it halves the
        // largest component of the gradient and F stays within its
        // rounding (kRounding ulp of the sum of its terms' sizes).
        for (int32_t q = 0; q < m; ++q) trial[q] = theta[q] + dir[q];
        matrix(trial, pi);
        f_new = objective(pi, true, trial_grad);
        double gnew = 0.0;
        for (int32_t q = 0; q < m; ++q) gnew = std::max(gnew, std::fabs(trial_grad[q]));
        if (!(f_new >= f - kRounding * DBL_EPSILON * size && gnew <= 0.5 * gmax)) break;
      }
      newest = (newest + 1) % kMemory;
      double *s = s_mem + cells(newest, K * K), *y = y_mem + cells(newest, K * K);
      double sy = 0.0;
      for (int32_t q = 0; q < m; ++q) {
        s[q] = trial[q] - theta[q];
        y[q] = grad[q] - trial_grad[q];
        sy = sy + s[q] * y[q];
      }
      if (sy > 0.0) {
        rho[newest] = 1.0 / sy;
        stored = std::min(stored + 1, kMemory);
      } else {
        newest = (newest - 1 + kMemory) % kMemory;
      }
      std::memcpy(theta, trial, static_cast<size_t>(m) * sizeof(double));
      std::memcpy(grad, trial_grad, static_cast<size_t>(m) * sizeof(double));
      std::memcpy(out_pi, pi, kk * sizeof(double));
      f = f_new;
    }
    status = chain.factor(out_pi);
    if (status == ORVANET_OK) status = chain.stationary(out_init);
    return status;
  }
};

}  // namespace

int chain_options_check(const orvanet_fit_options *o, int32_t K) {
  if (o->start != ORVANET_START_ESTIMATE && o->start != ORVANET_START_STATIONARY) return ORVANET_ERR_ARGUMENT;
  const int32_t all = ORVANET_PARAM_INIT | ORVANET_PARAM_PI | ORVANET_PARAM_EMISSION;
  if ((o->fixed & ~all) != 0 || (o->given & ~all) != 0) return ORVANET_ERR_ARGUMENT;
  if (!(o->stickiness >= 0.0 && o->stickiness < HUGE_VAL)) return ORVANET_ERR_ARGUMENT;
  if (o->init_prior != nullptr)
    for (int32_t k = 0; k < K; ++k)
      if (!(o->init_prior[k] > 0.0 && o->init_prior[k] < HUGE_VAL)) return ORVANET_ERR_ARGUMENT;
  if (o->pi_prior != nullptr)
    for (size_t q = 0; q < cells(K, K); ++q)
      if (!(o->pi_prior[q] > 0.0 && o->pi_prior[q] < HUGE_VAL)) return ORVANET_ERR_ARGUMENT;
  return ORVANET_OK;
}

bool emission_prior_active(const orvanet_fit_options *o) {
  return o->means_prior != nullptr || o->means_weight != nullptr || o->covars_prior != nullptr ||
         o->covars_weight != nullptr || o->lambdas_prior != nullptr || o->lambdas_weight != nullptr;
}

bool chain_options_active(const orvanet_fit_options *o) {
  return o->start != 0 || o->init_prior != nullptr || o->pi_prior != nullptr || o->stickiness != 0.0 ||
         o->fixed != 0 || o->given != 0 || emission_prior_active(o);
}

bool chain_has_prior(const orvanet_fit_options *o) {
  return o->init_prior != nullptr || o->pi_prior != nullptr || o->stickiness != 0.0 || emission_prior_active(o);
}

bool chain_keeps_labels(const orvanet_fit_options *o) {
  return o->fixed != 0 || o->given != 0 || emission_prior_active(o);
}

namespace {

// Whether v[0..n-1] (NULL: none) are finite, and >= 0 unless `any_sign`.
bool prior_values_ok(const double *v, size_t n, bool any_sign) {
  if (v == nullptr) return true;
  for (size_t i = 0; i < n; ++i)
    if (!(std::isfinite(v[i]) && (any_sign || v[i] >= 0.0))) return false;
  return true;
}

}  // namespace

int emission_prior_check(const orvanet_fit_options *o, const orvanet_model *m) {
  if (!emission_prior_active(o)) return ORVANET_OK;
  const bool gaussian = o->means_prior != nullptr || o->means_weight != nullptr || o->covars_prior != nullptr ||
                        o->covars_weight != nullptr;
  const bool poisson = o->lambdas_prior != nullptr || o->lambdas_weight != nullptr;
  const bool diagonal = m->family == ORVANET_GAUSSIAN || m->family == ORVANET_GAUSSIAN_SPHERICAL;
  if (gaussian && (!diagonal || poisson)) return ORVANET_ERR_EMISSION_PRIOR;
  if (poisson && m->family != ORVANET_POISSON) return ORVANET_ERR_EMISSION_PRIOR;
  const size_t kd = cells(m->K, m->dim);
  const bool ok = prior_values_ok(o->means_prior, kd, true) && prior_values_ok(o->means_weight, kd, false) &&
                  prior_values_ok(o->covars_prior, kd, false) && prior_values_ok(o->covars_weight, kd, false) &&
                  prior_values_ok(o->lambdas_prior, cells(1, m->K), false) &&
                  prior_values_ok(o->lambdas_weight, cells(1, m->K), false);
  return ok ? static_cast<int>(ORVANET_OK) : static_cast<int>(ORVANET_ERR_EMISSION_PRIOR);
}

int chain_start_init(const orvanet_fit_options *o, orvanet_model *model) {
  if (o->start != ORVANET_START_STATIONARY) return ORVANET_OK;
  return orvanet_stationary(model->K, model->pi, model->init);
}

int chain_start(const orvanet_fit_options *o, const orvanet_model *given, orvanet_model *cur) {
  const int32_t K = cur->K;
  if ((o->given & ORVANET_PARAM_INIT) != 0 && o->start != ORVANET_START_STATIONARY)
    std::memcpy(cur->init, given->init, cells(1, K) * sizeof(double));
  if ((o->given & ORVANET_PARAM_PI) != 0) std::memcpy(cur->pi, given->pi, cells(K, K) * sizeof(double));
  if ((o->given & ORVANET_PARAM_EMISSION) != 0)
    std::memcpy(cur->params, given->params,
                static_cast<size_t>(orvanet_params_size(cur->family, K, cur->dim)) * sizeof(double));
  if (!model_valid(cur)) return ORVANET_ERR_ARGUMENT;
  const int status = emission_prior_check(o, cur);
  if (status != ORVANET_OK) return status;
  return chain_start_init(o, cur);
}

int chain_stationary_derivatives(int32_t K, const double *pi, const double *c, const double *b,
                                 const int32_t *refs, double *g, double *jac) {
  StationaryStep step;
  if (!step.obtain(K)) return ORVANET_ERR_NO_MEMORY;
  step.b = b;
  step.c = c;
  int status = step.setup(pi, refs);
  if (status != ORVANET_OK) return status;
  if (!(step.objective(pi, true, step.grad) > -HUGE_VAL)) return ORVANET_ERR_RANGE;
  if (g != nullptr) std::memcpy(g, step.grad, static_cast<size_t>(step.m) * sizeof(double));
  if (jac != nullptr) step.jacobian(pi, jac);
  return ORVANET_OK;
}

int chain_stationary_mstep(int32_t K, const double *c, const double *b, const double *old_pi, double *pi,
                           double *init) {
  const size_t kk = cells(K, K);
  double total = 0.0;
  for (int32_t k = 0; k < K; ++k) total = total + c[k];
  for (size_t q = 0; q < kk; ++q) total = total + b[q];
  StationaryStep step;
  if (!step.obtain(K)) return ORVANET_ERR_NO_MEMORY;
  step.b = b;
  step.c = c;
  // The start of the steps: the better of the previous pi and the rows'
  // closed-form update (the previous one wins only when strictly better),
  // so that the step never lowers the expected log-posterior.
  double f_new = -HUGE_VAL, f_old = -HUGE_VAL;
  if (step.chain.classify(pi) == ORVANET_OK) f_new = step.objective(pi, false, nullptr);
  if (step.chain.classify(old_pi) == ORVANET_OK) f_old = step.objective(old_pi, false, nullptr);
  const double *start = f_old > f_new ? old_pi : pi;
  if (!(f_old > -HUGE_VAL) && !(f_new > -HUGE_VAL)) {
    // Neither has a finite objective: the closed-form rows, if they have
    // a stationary distribution.
    return orvanet_stationary(K, pi, init);
  }
  Buffer<double> from(kk);
  if (!from.ok()) return ORVANET_ERR_NO_MEMORY;
  std::memcpy(from.get(), start, kk * sizeof(double));
  return step.run(from.get(), total, pi, init);
}

}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int orvanet_stationary(int32_t K, const double *pi, double *out) {
  if (K < 1 || pi == nullptr || out == nullptr || !rows_stochastic(K, pi)) return ORVANET_ERR_ARGUMENT;
  Chain chain;
  if (!chain.obtain(K)) return ORVANET_ERR_NO_MEMORY;
  const int status = chain.compute(pi, out);
  return status;
}

ORVANET_MODELS_API double orvanet_log_prior(const orvanet_model *model, const orvanet_fit_options *options) {
  if (!model_valid(model) || options == nullptr) return __builtin_nan("");
  const int32_t K = model->K;
  double total = 0.0;
  if (options->init_prior != nullptr)
    for (int32_t k = 0; k < K; ++k) total = total + xlogy(options->init_prior[k] - 1.0, model->init[k]);
  if (has_pi_prior(options))
    for (int32_t j = 0; j < K; ++j)
      for (int32_t i = 0; i < K; ++i)
        total = total + xlogy(pi_alpha(options, K, j, i) - 1.0, model->pi[cells(j, K) + static_cast<size_t>(i)]);
  if (!emission_prior_active(options)) return total;
  if (emission_prior_check(options, model) != ORVANET_OK) return __builtin_nan("");
  const double emission = model->family == ORVANET_GAUSSIAN             ? gaussian_log_prior(model, options)
                          : model->family == ORVANET_GAUSSIAN_SPHERICAL ? sph_log_prior(model, options)
                                                                         : poisson_log_prior(model, options);
  return total + emission;
}

ORVANET_MODELS_API int orvanet_mstep_options(const orvanet_model *model, const double *stats, const double *centre,
                                             const double *var_floor, const orvanet_fit_options *options,
                                             orvanet_model *out) {
  if (options == nullptr || !model_valid(model)) return ORVANET_ERR_ARGUMENT;
  if (!chain_options_active(options)) return orvanet_mstep(model, stats, centre, var_floor, out);
  int status = chain_options_check(options, model->K);
  if (status != ORVANET_OK) return status;
  if (!stats || !out || !out->init || !out->pi || !out->params || out->family != model->family ||
      out->K != model->K || out->dim != model->dim)
    return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K;
  const size_t kk = cells(K, K), np = static_cast<size_t>(orvanet_params_size(model->family, K, model->dim));
  // The model before the step (out may share its arrays).
  Buffer<double> old(cells(1, K) + kk + np + 2 * kk + 2 * cells(1, K));
  if (!old.ok()) return ORVANET_ERR_NO_MEMORY;
  double *old_init = old.get(), *old_pi = old_init + K, *old_params = old_pi + kk;
  double *alpha = old_params + np, *counts = alpha + kk, *c = counts + kk, *a0 = c + K;
  std::memcpy(old_init, model->init, cells(1, K) * sizeof(double));
  std::memcpy(old_pi, model->pi, kk * sizeof(double));
  std::memcpy(old_params, model->params, np * sizeof(double));
  status = emission_prior_check(options, model);
  if (status != ORVANET_OK) return status;
  status = orvanet_mstep(model, stats, centre, var_floor, out);
  if (status != ORVANET_OK) return status;
  const orvanet_model before = {model->family, K, model->dim, old_init, old_pi, old_params};
  if ((options->fixed & ORVANET_PARAM_EMISSION) != 0) {
    std::memcpy(out->params, old_params, np * sizeof(double));
  } else if (emission_prior_active(options)) {
    // The MAP emission step from the family's sums (after the chain's
    // 2 + 2K + K^2), in place of orvanet_mstep's.
    const double *sums = stats + 2 + 2 * cells(1, K) + kk;
    status = model->family == ORVANET_GAUSSIAN ? gaussian_mstep_prior(&before, sums, centre, var_floor, options, out)
             : model->family == ORVANET_GAUSSIAN_SPHERICAL
                 ? sph_mstep_prior(&before, sums, centre, var_floor, options, out)
                 : poisson_mstep_prior(&before, sums, options, out);
    if (status != ORVANET_OK) return status;
  }
  const double *first = stats + 2, *xi = stats + 2 + 2 * cells(1, K);
  const bool stationary = options->start == ORVANET_START_STATIONARY;
  // pi: as it was, the MAP rows, or (without a prior) orvanet_mstep's rows.
  if ((options->fixed & ORVANET_PARAM_PI) != 0) {
    std::memcpy(out->pi, old_pi, kk * sizeof(double));
  } else if (has_pi_prior(options)) {
    for (int32_t j = 0; j < K; ++j)
      for (int32_t i = 0; i < K; ++i) alpha[cells(j, K) + static_cast<size_t>(i)] = pi_alpha(options, K, j, i);
    for (int32_t j = 0; j < K; ++j)
      map_row(K, xi + cells(j, K), alpha + cells(j, K), old_pi + cells(j, K), out->pi + cells(j, K));
  }
  if (!stationary) {
    if ((options->fixed & ORVANET_PARAM_INIT) != 0) {
      std::memcpy(out->init, old_init, cells(1, K) * sizeof(double));
    } else if (options->init_prior != nullptr) {
      map_row(K, first, options->init_prior, old_init, out->init);
    }
    return ORVANET_OK;
  }
  if ((options->fixed & ORVANET_PARAM_PI) != 0) return orvanet_stationary(K, out->pi, out->init);
  // The stationary start: the counts of F (see StationaryStep), the
  // prior's added and clipped at 0 as in the MAP rule.
  for (size_t q = 0; q < kk; ++q) {
    const double a = has_pi_prior(options) ? alpha[q] - 1.0 : 0.0;
    counts[q] = std::max(xi[q] + a, 0.0);
  }
  for (int32_t k = 0; k < K; ++k) {
    a0[k] = options->init_prior != nullptr ? options->init_prior[k] - 1.0 : 0.0;
    c[k] = std::max(first[k] + a0[k], 0.0);
  }
  return chain_stationary_mstep(K, c, counts, before.pi, out->pi, out->init);
}

}  // extern "C"
