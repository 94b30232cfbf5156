// smooth.cpp - filtering and smoothing on row-major arrays, through the
// orvanet building blocks.
//
// Contents: orvanet_filter, orvanet_backward, orvanet_smooth,
// orvanet_smooth_monitored, orvanet_loglik, orvanet_loglik_scaled, and
// smooth_core (shared with the E-step).
//
// The caller's arrays are row-major, so a Mat over them is just the array
// of row addresses: no copy and no change of layout. The recursions are
// those of liborvanet (CalculF0, CalculF, CalculTauN, CalculTau), hence the
// same bits as its entry points. After each pass the results are checked,
// so that a zero or overflowing normaliser is reported with its position
// instead of leaving NaN behind.
//
// With a progress callback a sweep runs in pieces of consecutive rows, the
// Mats laid over each piece: CalculF makes each row from the row before it
// alone, and CalculTau each row of Tau from the row after it (and the rows
// of G it fills from the rows of F before them), so the pieces give the
// bits of one call over all rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detmath.h"
#include "internal.h"
#include "orvanet.h"
#include "orvanet_models.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;

bool row_finite(const double *row, int32_t K) {
  for (int32_t k = 0; k < K; ++k)
    if (!std::isfinite(row[k])) return false;
  return true;
}

// A filtered row is good when finite and not all zero: every valid row sums
// to 1, a zero normaliser makes it NaN and an infinite one makes it 0 or NaN.
bool filtered_row_good(const double *row, int32_t K) {
  double largest = 0.0;
  for (int32_t k = 0; k < K; ++k) {
    if (!std::isfinite(row[k])) return false;
    if (row[k] > largest) largest = row[k];
  }
  return largest > 0.0;
}

// Quick whole-array tests, so that the row-by-row search runs only when
// something is wrong. Four running totals side by side; their bits do not
// matter, only whether they are finite and where they land.
//
// all_finite: a total of v * 0, which is +-0 while every v is finite and NaN
// as soon as one is infinite or NaN.
bool all_finite(const double *a, std::size_t count) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; count - i >= 4; i += 4) {
    s0 = s0 + a[i] * 0.0;
    s1 = s1 + a[i + 1] * 0.0;
    s2 = s2 + a[i + 2] * 0.0;
    s3 = s3 + a[i + 3] * 0.0;
  }
  for (; i < count; ++i) s0 = s0 + a[i] * 0.0;
  return (s0 + s1) + (s2 + s3) == 0.0;
}

// rows_sum_to_one: the total of the n x K array is n within 1/4. Every good
// filtered row sums to 1 within K roundings; a bad one is NaN, infinite or
// all zero, so it makes the total NaN, infinite or short by 1.
bool rows_sum_to_one(const double *a, int32_t n, int32_t K) {
  const std::size_t count = cells(n, K);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; count - i >= 4; i += 4) {
    s0 = s0 + a[i];
    s1 = s1 + a[i + 1];
    s2 = s2 + a[i + 2];
    s3 = s3 + a[i + 3];
  }
  for (; i < count; ++i) s0 = s0 + a[i];
  return std::fabs(((s0 + s1) + (s2 + s3)) - static_cast<double>(n)) < 0.25;
}

// Runs the forward pass on the Mats e_rows, f_rows (laid over the row-major
// array `filtered`) and p_rows, then finds the first bad row and says why
// it is bad.
// With an active `progress`, rows 1.. are made in pieces, each piece's Mats
// starting at the row before it (which CalculF reads and never writes).
int forward_pass(int32_t n, int32_t K, const double *init, double **e_rows, double **f_rows, double **p_rows,
                 const double *filtered, int64_t *where, Progress *progress = nullptr) {
  CalculF0(init, e_rows, f_rows, K);
  if (progress == nullptr || !progress->active()) {
    CalculF(p_rows, e_rows, f_rows, K, n);
  } else {
    if (progress->advance(1) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
    for (int32_t t = 1; t < n;) {
      const int32_t len = std::min(n - t, progress->room());
      CalculF(p_rows, e_rows + (t - 1), f_rows + (t - 1), K, len + 1);
      t += len;
      if (progress->advance(len) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
    }
  }
  if (rows_sum_to_one(filtered, n, K)) return ORVANET_OK;
  for (int32_t t = 0; t < n; ++t) {
    if (filtered_row_good(f_rows[t], K)) continue;
    set_where(where, t);
    const double z = t == 0 ? NormaliseF0(init, e_rows, K) : Normalise(p_rows, e_rows, f_rows, K, t);
    return z == 0.0 ? ORVANET_ERR_ZERO_NORMALISER : ORVANET_ERR_OVERFLOW;
  }
  return ORVANET_OK;
}

// The backward pass on Mats laid over the row-major arrays `smoothed`
// (tau_rows) and `predicted` (g_rows), then the search for a bad row.
// With an active `progress`, Tau is made in pieces from the last row down,
// piece [a, b] from row b of Tau (already made). Its CalculG fills rows
// a+1..b of G and sets row a to zero, which the piece before it makes
// again; the first piece leaves row 0 at zero, as the contract wants.
int backward_pass(int32_t n, int32_t K, double **f_rows, double **p_rows, double **tau_rows, double **g_rows,
                  const double *smoothed, const double *predicted, int64_t *where, Progress *progress = nullptr) {
  // Row 0 of the predictions is 0 by contract, also for n = 1 (where
  // CalculTau leaves it as it found it).
  std::memset(g_rows[0], 0, cells(1, K) * sizeof(double));
  CalculTauN(f_rows, n, K, tau_rows);
  if (progress == nullptr || !progress->active()) {
    CalculTau(p_rows, f_rows, K, n, g_rows, tau_rows);
  } else {
    if (progress->advance(1) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
    for (int32_t b = n - 1; b > 0;) {
      const int32_t len = std::min(b, progress->room()), a = b - len;
      CalculTau(p_rows, f_rows + a, K, len + 1, g_rows + a, tau_rows + a);
      b = a;
      if (progress->advance(len) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
    }
  }
  if (all_finite(predicted, cells(n, K)) && all_finite(smoothed, cells(n, K))) return ORVANET_OK;
  for (int32_t t = 1; t < n; ++t) {
    if (!row_finite(g_rows[t], K)) {
      set_where(where, t);
      return ORVANET_ERR_PREDICTION;
    }
  }
  for (int32_t t = n; t-- > 0;) {
    if (!row_finite(tau_rows[t], K)) {
      set_where(where, t);
      return ORVANET_ERR_SMOOTHED;
    }
  }
  return ORVANET_OK;
}

bool shape_ok(int32_t n, int32_t K) { return n >= 1 && K >= 1; }

}  // namespace

int smooth_core(int32_t n, int32_t K, const double *emis, const double *init, const double *pi, double *filtered,
                double *predicted, double *smoothed, double **rows, int64_t *where, Progress *progress) {
  double **e_rows = rows, **f_rows = rows + n, **tau_rows = rows + 2 * static_cast<int64_t>(n),
         **g_rows = rows + 3 * static_cast<int64_t>(n);
  Buffer<double *> pi_rows(static_cast<std::size_t>(K));
  if (!pi_rows.ok()) return ORVANET_ERR_NO_MEMORY;
  rows_over(pi, K, K, pi_rows.get());
  rows_over(emis, n, K, e_rows);
  rows_over(filtered, n, K, f_rows);
  rows_over(smoothed, n, K, tau_rows);
  rows_over(predicted, n, K, g_rows);
  int status = forward_pass(n, K, init, e_rows, f_rows, pi_rows.get(), filtered, where, progress);
  if (status != ORVANET_OK) return status;
  status = backward_pass(n, K, f_rows, pi_rows.get(), tau_rows, g_rows, smoothed, predicted, where, progress);
  if (status != ORVANET_OK) return status;
  std::memcpy(predicted, init, cells(1, K) * sizeof(double));
  return ORVANET_OK;
}

}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API double orvanet_loglik(int32_t n, const double *z) {
  double total = 0.0;
  for (int32_t t = 0; t < n; ++t) total = total + det_log(z[t]);
  return total;
}

ORVANET_MODELS_API int orvanet_filter(int32_t n, int32_t K, const double *emis, const double *init,
                                      const double *pi, double *filtered, int64_t *where) {
  if (!shape_ok(n, K) || !emis || !init || !pi || !filtered) return ORVANET_ERR_ARGUMENT;
  Buffer<double *> rows(2 * cells(n, 1) + static_cast<std::size_t>(K));
  if (!rows.ok()) return ORVANET_ERR_NO_MEMORY;
  double **e_rows = rows.get(), **f_rows = e_rows + n, **p_rows = f_rows + n;
  rows_over(emis, n, K, e_rows);
  rows_over(filtered, n, K, f_rows);
  rows_over(pi, K, K, p_rows);
  return forward_pass(n, K, init, e_rows, f_rows, p_rows, filtered, where);
}

ORVANET_MODELS_API int orvanet_backward(int32_t n, int32_t K, const double *filtered, const double *pi,
                                        double *smoothed, double *predicted, int64_t *where) {
  if (!shape_ok(n, K) || !filtered || !pi || !smoothed || !predicted) return ORVANET_ERR_ARGUMENT;
  Buffer<double *> rows(3 * cells(n, 1) + static_cast<std::size_t>(K));
  if (!rows.ok()) return ORVANET_ERR_NO_MEMORY;
  double **f_rows = rows.get(), **tau_rows = f_rows + n, **g_rows = tau_rows + n, **p_rows = g_rows + n;
  rows_over(filtered, n, K, f_rows);
  rows_over(smoothed, n, K, tau_rows);
  rows_over(predicted, n, K, g_rows);
  rows_over(pi, K, K, p_rows);
  return backward_pass(n, K, f_rows, p_rows, tau_rows, g_rows, smoothed, predicted, where);
}

ORVANET_MODELS_API int orvanet_smooth(int32_t n, int32_t K, const double *emis, const double *init,
                                      const double *pi, double *filtered, double *predicted, double *smoothed,
                                      double *normalisers, double *loglik, int64_t *where) {
  return orvanet_smooth_monitored(n, K, emis, init, pi, filtered, predicted, smoothed, normalisers, loglik, where,
                                  nullptr);
}

ORVANET_MODELS_API int orvanet_smooth_monitored(int32_t n, int32_t K, const double *emis, const double *init,
                                                const double *pi, double *filtered, double *predicted,
                                                double *smoothed, double *normalisers, double *loglik,
                                                int64_t *where, const orvanet_monitor *monitor) {
  if (!shape_ok(n, K) || !emis || !init || !pi || !filtered || !predicted || !smoothed)
    return ORVANET_ERR_ARGUMENT;
  Buffer<double *> rows(4 * cells(n, 1));
  if (!rows.ok()) return ORVANET_ERR_NO_MEMORY;
  Progress progress(monitor != nullptr ? monitor->fn : nullptr, monitor != nullptr ? monitor->data : nullptr,
                    ORVANET_STAGE_SMOOTH, 2 * static_cast<int64_t>(n));
  int status = smooth_core(n, K, emis, init, pi, filtered, predicted, smoothed, rows.get(), where, &progress);
  if (status != ORVANET_OK) return status;
  if (normalisers == nullptr && loglik == nullptr) return ORVANET_OK;
  double total = 0.0;
  for (int32_t t = 0; t < n; ++t) {
    const double *g = predicted + cells(t, K), *e = emis + cells(t, K);
    double z = 0.0;
    for (int32_t j = 0; j < K; ++j) z = z + g[j] * e[j];
    if (normalisers != nullptr) normalisers[t] = z;
    if (loglik != nullptr) total = total + det_log(z);
  }
  if (loglik != nullptr) *loglik = total;
  return ORVANET_OK;
}

ORVANET_MODELS_API double orvanet_loglik_scaled(int32_t n, const double *z, const double *offsets) {
  double total = 0.0;
  for (int32_t t = 0; t < n; ++t) total = total + (det_log(z[t]) + offsets[t]);
  return total;
}

}  // extern "C"
