// tvtp.cpp - transitions driven by covariates: the matrices P_t of a
// multinomial logit in z_t, filtering and smoothing one step at a time
// through the orvanet recursions, and the M-step of the logit coefficients.
//
// Contents: tvtp_softmax_row, tvtp_matrices, smooth_per_step,
// tvtp_expected_core, tvtp_expected, tvtp_mstep_core, tvtp_mstep (the
// _core forms take the shape and gamma alone, for the autoregression too).
//
// P_t[i][j] = exp(z_t . gamma[i][j] - m) / sum over l of exp(z_t .
// gamma[i][l] - m), m the row's largest exponent, gamma[i][i] = 0.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detmath.h"
#include "internal.h"
#include "orvanet.h"
#include "regression_internal.h"
#include "tvtp.h"

namespace orvanet_models {

using std::int32_t;
using std::int64_t;
using std::size_t;

// Row i of P_t: out[j] = softmax over j of z . gamma[i][j]; lp (may be
// NULL) receives the log-probabilities.
void tvtp_softmax_row(int32_t K, int32_t q, const double *z, const double *gamma_i, double *out, double *lp) {
  double top = -HUGE_VAL;
  for (int32_t j = 0; j < K; ++j) {
    double e = 0.0;
    const double *g = gamma_i + cells(j, q);
    for (int32_t c = 0; c < q; ++c) e = e + z[c] * g[c];
    out[j] = e;
    if (e > top) top = e;
  }
  // Each exponential once; the logarithm only when asked for.
  double total = 0.0;
  for (int32_t j = 0; j < K; ++j) {
    const double shifted = out[j] - top;
    if (lp != nullptr) lp[j] = shifted;
    out[j] = det_exp(shifted);
    total = total + out[j];
  }
  const double lt = lp != nullptr ? det_log(total) : 0.0;
  for (int32_t j = 0; j < K; ++j) {
    if (lp != nullptr) lp[j] = lp[j] - lt;
    out[j] = out[j] / total;
  }
}

namespace {

bool filtered_good(const double *row, int32_t K) {
  double largest = 0.0;
  for (int32_t k = 0; k < K; ++k) {
    if (!std::isfinite(row[k])) return false;
    largest = std::max(largest, row[k]);
  }
  return largest > 0.0;
}

bool finite_row(const double *row, int32_t K) {
  for (int32_t k = 0; k < K; ++k)
    if (!std::isfinite(row[k])) return false;
  return true;
}

}  // namespace

int tvtp_matrices(const orvanet_regression *m, int32_t n, const double *z, double *P, int32_t first_checked,
                  int64_t row0, int64_t *where) {
  const int32_t K = m->K, q = m->q, width = m->p + m->q;
  for (int32_t t = 0; t < n; ++t) {
    double *Pt = P + cells(t, K * K);
    if (q == 0) {
      std::memcpy(Pt, m->pi, cells(K, K) * sizeof(double));
      continue;
    }
    const double *zt = z + cells(t, q);
    bool finite = true;
    for (int32_t c = 0; c < q; ++c)
      if (!std::isfinite(zt[c])) {
        if (t >= first_checked) {
          set_where(where, (row0 + t) * width + m->p + c);
          return ORVANET_ERR_COVARIATE;
        }
        finite = false;
      }
    for (int32_t i = 0; i < K; ++i) {
      if (!finite) {  // an unused row: the identity's place holder
        for (int32_t j = 0; j < K; ++j) Pt[cells(i, K) + static_cast<size_t>(j)] = i == j ? 1.0 : 0.0;
        continue;
      }
      tvtp_softmax_row(K, q, zt, m->gamma + cells(i, K * q), Pt + cells(i, K), nullptr);
    }
  }
  return ORVANET_OK;
}

int smooth_per_step(int32_t n, int32_t K, const double *emis, const double *init, const double *P, double *filtered,
                    double *predicted, double *smoothed, double **rows, int64_t *where) {
  double **e_rows = rows, **f_rows = rows + n, **tau_rows = rows + 2 * static_cast<int64_t>(n),
         **g_rows = rows + 3 * static_cast<int64_t>(n), **p_rows = rows + 4 * static_cast<int64_t>(n);
  rows_over(emis, n, K, e_rows);
  rows_over(filtered, n, K, f_rows);
  rows_over(smoothed, n, K, tau_rows);
  rows_over(predicted, n, K, g_rows);
  for (int32_t t = 0; t < n; ++t) rows_over(P + cells(t, K * K), K, K, p_rows + cells(t, K));
  // Forward: row 0 from init, then each row t from row t - 1 with P_t, on
  // Mats laid over rows t - 1 and t.
  CalculF0(init, e_rows, f_rows, K);
  for (int32_t t = 1; t < n; ++t) CalculF(p_rows + cells(t, K), e_rows + (t - 1), f_rows + (t - 1), K, 2);
  for (int32_t t = 0; t < n; ++t) {
    if (filtered_good(f_rows[t], K)) continue;
    set_where(where, t);
    const double zt = t == 0 ? NormaliseF0(init, e_rows, K)
                             : Normalise(p_rows + cells(t, K), e_rows + (t - 1), f_rows + (t - 1), K, 1);
    return zt == 0.0 ? ORVANET_ERR_ZERO_NORMALISER : ORVANET_ERR_OVERFLOW;
  }
  // Backward: row n - 1 of Tau from F, then each row t - 1 from row t with
  // P_t; each call also makes row t of G (and clears row t - 1, which the
  // next call makes).
  std::memset(g_rows[0], 0, cells(1, K) * sizeof(double));
  CalculTauN(f_rows, n, K, tau_rows);
  for (int32_t t = n - 1; t >= 1; --t)
    CalculTau(p_rows + cells(t, K), f_rows + (t - 1), K, 2, g_rows + (t - 1), tau_rows + (t - 1));
  for (int32_t t = 1; t < n; ++t)
    if (!finite_row(g_rows[t], K)) {
      set_where(where, t);
      return ORVANET_ERR_PREDICTION;
    }
  for (int32_t t = n; t-- > 0;)
    if (!finite_row(tau_rows[t], K)) {
      set_where(where, t);
      return ORVANET_ERR_SMOOTHED;
    }
  std::memcpy(predicted, init, cells(1, K) * sizeof(double));
  return ORVANET_OK;
}

double tvtp_expected(const orvanet_regression *m, int32_t i, const double *gamma, int32_t n_seq,
                     const int32_t *lengths, const double *z, const double *xi) {
  return tvtp_expected_core(m->K, m->q, i, gamma, n_seq, lengths, z, xi);
}

double tvtp_expected_core(int32_t K, int32_t q, int32_t i, const double *gamma, int32_t n_seq,
                          const int32_t *lengths, const double *z, const double *xi) {
  double prob[4096], lp[4096];
  double total = 0.0;
  int64_t start = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    for (int32_t t = 1; t < lengths[s]; ++t) {
      const int64_t row = start + t;
      const double *x = xi + cells(row, K * K) + cells(i, K);
      tvtp_softmax_row(K, q, z + cells(row, q), gamma + cells(i, K * q), prob, lp);
      for (int32_t j = 0; j < K; ++j)
        if (x[j] != 0.0) total = total + x[j] * lp[j];
    }
    start += lengths[s];
  }
  return total;
}

int tvtp_mstep(const orvanet_regression *m, int32_t n_seq, const int32_t *lengths, const double *z, const double *xi,
               double *gamma_out) {
  return tvtp_mstep_core(m->K, m->q, m->gamma, n_seq, lengths, z, xi, gamma_out);
}

int tvtp_mstep_core(int32_t K, int32_t q, const double *gamma, int32_t n_seq, const int32_t *lengths,
                    const double *z, const double *xi, double *gamma_out) {
  if (gamma_out != gamma) std::memmove(gamma_out, gamma, cells(K, K * q) * sizeof(double));
  if (K == 1) return ORVANET_OK;
  const int32_t D = (K - 1) * q;
  Buffer<double> work(2 * cells(D, D) + 3 * cells(1, D) + cells(K, K * q) + 2 * cells(1, K));
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  double *H = work.get(), *F = H + cells(D, D), *g = F + cells(D, D), *step = g + D,
         *trial = step + D, *prob = trial + cells(K, K * q);
  std::memcpy(trial, gamma_out, cells(K, K * q) * sizeof(double));
  // The place of gamma[i][j][c], j != i, in the vector of unknowns.
  auto at = [&](int32_t i, int32_t j, int32_t c) { return (j < i ? j : j - 1) * q + c; };
  for (int32_t i = 0; i < K; ++i) {
    double *gi = gamma_out + cells(i, K * q);
    double Q = tvtp_expected_core(K, q, i, gamma_out, n_seq, lengths, z, xi);
    for (int32_t it = 0; it < 100; ++it) {
      std::memset(H, 0, cells(D, D) * sizeof(double));
      std::memset(g, 0, cells(1, D) * sizeof(double));
      double mass = 0.0;
      int64_t start = 0;
      for (int32_t s = 0; s < n_seq; ++s) {
        for (int32_t t = 1; t < lengths[s]; ++t) {
          const int64_t row = start + t;
          const double *x = xi + cells(row, K * K) + cells(i, K), *zt = z + cells(row, q);
          double nt = 0.0;
          for (int32_t j = 0; j < K; ++j) nt = nt + x[j];
          if (nt == 0.0) continue;
          mass = mass + nt;
          tvtp_softmax_row(K, q, zt, gi, prob, nullptr);
          for (int32_t j = 0; j < K; ++j) {
            if (j == i) continue;
            const double r = x[j] - nt * prob[j];
            for (int32_t c = 0; c < q; ++c) g[at(i, j, c)] = g[at(i, j, c)] + r * zt[c];
            for (int32_t l = 0; l < K; ++l) {
              if (l == i) continue;
              const double h = nt * ((j == l ? prob[j] : 0.0) - prob[j] * prob[l]);
              for (int32_t c = 0; c < q; ++c)
                for (int32_t d = 0; d < q; ++d) {
                  const int32_t a = at(i, j, c), b = at(i, l, d);
                  H[a * D + b] = H[a * D + b] + (h * zt[c]) * zt[d];
                }
            }
          }
        }
        start += lengths[s];
      }
      if (mass == 0.0) break;
      // Newton's step; where the information is singular (a covariate
      // without spread among these rows), a ridge that grows until it is not.
      double ridge = 0.0, trace = 0.0;
      for (int32_t a = 0; a < D; ++a) trace = trace + H[a * D + a];
      for (int32_t attempt = 0; attempt < 30; ++attempt) {
        std::memcpy(F, H, cells(D, D) * sizeof(double));
        for (int32_t a = 0; a < D; ++a) F[a * D + a] = F[a * D + a] + ridge;
        if (cholesky(D, F) < 0) break;
        ridge = ridge == 0.0 ? 1e-10 * (trace > 0.0 ? trace : 1.0) : ridge * 10.0;
      }
      std::memcpy(step, g, cells(1, D) * sizeof(double));
      cholesky_solve(D, F, step);
      bool finite = true;
      double predicted = 0.0;
      for (int32_t a = 0; a < D; ++a) {
        finite = finite && std::isfinite(step[a]);
        predicted = predicted + g[a] * step[a];
      }
      if (!finite) break;
      // A gain the expected log-likelihood cannot resolve: the step is below
      // its rounding, and Newton's method has converged.
      if (!(predicted > 1e-13 * (1.0 + std::fabs(Q)))) {
        for (int32_t j = 0; j < K; ++j)
          if (j != i)
            for (int32_t c = 0; c < q; ++c) gi[cells(j, q) + static_cast<size_t>(c)] += step[at(i, j, c)];
        break;
      }
      double *ti = trial + cells(i, K * q), scale = 1.0, Qt = Q;
      bool better = false;
      for (int32_t half = 0; half < 40; ++half, scale = scale * 0.5) {
        for (int32_t j = 0; j < K; ++j)
          for (int32_t c = 0; c < q; ++c)
            ti[cells(j, q) + static_cast<size_t>(c)] = j == i ? 0.0 : gi[cells(j, q) + static_cast<size_t>(c)] + scale * step[at(i, j, c)];
        Qt = tvtp_expected_core(K, q, i, trial, n_seq, lengths, z, xi);
        if (Qt >= Q) {
          better = true;
          break;
        }
      }
      if (!better) break;
      bool moved = false;
      for (size_t a = 0; a < cells(K, q); ++a) moved = moved || std::fabs(ti[a] - gi[a]) > 1e-12 * (1.0 + std::fabs(gi[a]));
      std::memcpy(gi, ti, cells(K, q) * sizeof(double));
      Q = Qt;
      if (!moved) break;
    }
    std::memcpy(trial + cells(i, K * q), gi, cells(K, q) * sizeof(double));
  }
  return ORVANET_OK;
}

}  // namespace orvanet_models
