// smooth.cpp - filtering and smoothing on row-major arrays, through the
// orvanet building blocks.
//
// Contents: Window (the Mats of one window), forward_pass and
// backward_pass (windowed), smooth_scratch_bytes and smooth_core (shared
// with the E-step), orvanet_filter, orvanet_backward, orvanet_smooth,
// orvanet_smooth_monitored, orvanet_loglik, orvanet_loglik_scaled.
//
// The caller's arrays are row-major, so a Mat over them is just the array
// of row addresses: no copy and no change of layout. The recursions are
// those of liborvanet (CalculF0, CalculF, CalculTauN, CalculTau), hence the
// same bits as its entry points. After each pass the results are checked,
// so that a zero or overflowing normaliser is reported with its position
// instead of leaving NaN behind.
//
// The passes run window by window: the Mats cover at most kWindowRows
// (internal.h) + 1 rows at a time, so that their row addresses take room
// for one window, not for the whole sequence. CalculF makes each row from
// the row before it alone, and CalculTau each row of Tau from the row
// after it (and the rows of G it fills from the rows of F before them), so
// a window whose first row is the last of the window before it gives the
// bits of one call over all rows. With a progress callback a sweep runs
// in pieces between its calls, cut the same way.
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

// Quick tests of a window's rows, so that the row-by-row search runs only
// when something is wrong. Four running totals side by side; their bits do not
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

// The Mats of the window being worked on, laid over the caller's rows
// (from smooth_scratch_bytes): at most `span` + 1 rows each, the first row of a
// window being the last of the window before it. `held` (K x (span + 1))
// receives the predictions of a window when they are not written in place.
struct Window {
  int32_t span;
  double **pi, **e, **f, **tau, **g;
  double *held;
  Window(void *scratch, int32_t n_max, int32_t K) {
    span = window_span(n_max);
    const std::size_t rows = static_cast<std::size_t>(span) + 1;
    pi = static_cast<double **>(scratch);
    e = pi + K;
    f = e + rows;
    tau = f + rows;
    g = tau + rows;
    held = reinterpret_cast<double *>(g + rows);
  }
};

// rows[i] = base + (first + i) * K for i < count.
void lay(double **rows, const double *base, int32_t first, int32_t count, int32_t K) {
  rows_over(base + cells(first, K), count, K, rows);
}

// Runs the forward pass, window by window, on Mats laid over `emis` and
// `filtered`, then finds the first bad row and says why it is bad.
// CalculF makes each row from the row before it alone (and never writes
// the first row of its Mats), so the windows give the bits of one call
// over all rows. With an active `progress`, rows 1.. are made in pieces
// between its calls.
int forward_pass(int32_t n, int32_t K, const double *init, const double *emis, double *filtered, Window &w,
                 int64_t *where, Progress *progress = nullptr) {
  const bool active = progress != nullptr && progress->active();
  lay(w.e, emis, 0, 1, K);
  lay(w.f, filtered, 0, 1, K);
  CalculF0(init, w.e, w.f, K);
  // Each window's rows are checked while they are at hand.
  bool good = rows_sum_to_one(filtered, 1, K);
  if (active && progress->advance(1) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
  for (int32_t t = 1; t < n;) {
    const int32_t piece = active ? std::min(n - t, progress->room()) : n - t;
    for (const int32_t end = t + piece; t < end;) {
      const int32_t len = std::min(end - t, w.span);
      lay(w.e, emis, t - 1, len + 1, K);
      lay(w.f, filtered, t - 1, len + 1, K);
      CalculF(w.pi, w.e, w.f, K, len + 1);
      good = rows_sum_to_one(filtered + cells(t, K), len, K) && good;
      t += len;
    }
    if (active && progress->advance(piece) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
  }
  if (good) return ORVANET_OK;
  for (int32_t t = 0; t < n; ++t) {
    if (filtered_row_good(filtered + cells(t, K), K)) continue;
    set_where(where, t);
    // The normaliser of row t, on Mats over rows t - 1 and t.
    double z;
    if (t == 0) {
      lay(w.e, emis, 0, 1, K);
      z = NormaliseF0(init, w.e, K);
    } else {
      lay(w.e, emis, t - 1, 2, K);
      lay(w.f, filtered, t - 1, 2, K);
      z = Normalise(w.pi, w.e, w.f, K, 1);
    }
    return z == 0.0 ? ORVANET_ERR_ZERO_NORMALISER : ORVANET_ERR_OVERFLOW;
  }
  return ORVANET_OK;
}

// The backward pass, window by window from the last row down, on Mats laid
// over `smoothed` and `predicted`, then the search for a bad row. Window
// [a, b] starts from row b of Tau (already made); its CalculG fills rows
// a+1..b of G and sets row a to zero, which the window before it makes
// again; the first window leaves row 0 at zero, as the contract wants.
//
// With `terms`, the predictions of each window go first to w.held; there
// terms[t] becomes det_log(z) + terms[t], z being the normaliser of row t
// (the running total over j of G[t][j] * emis[t][j], with G[0] = init),
// and only then are they copied into `predicted`: so `predicted` may be
// the very storage of `emis`, which is read for the last time here.
int backward_pass(int32_t n, int32_t K, const double *init, const double *emis, const double *filtered,
                  double *smoothed, double *predicted, double *terms, Window &w, int64_t *where,
                  Progress *progress = nullptr) {
  const bool active = progress != nullptr && progress->active();
  // Row 0 of the predictions is 0 by contract, also for n = 1 (where
  // CalculTau leaves it as it found it).
  if (terms == nullptr) std::memset(predicted, 0, cells(1, K) * sizeof(double));
  lay(w.f, filtered, n - 1, 1, K);
  lay(w.tau, smoothed, n - 1, 1, K);
  CalculTauN(w.f, 1, K, w.tau);
  // Each window's rows are checked while they are at hand (row 0 of the
  // predictions is 0 or init, both finite).
  bool good = all_finite(smoothed + cells(n - 1, K), cells(1, K));
  if (active && progress->advance(1) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
  for (int32_t b = n - 1; b > 0;) {
    const int32_t piece = active ? std::min(b, progress->room()) : b;
    for (const int32_t stop = b - piece; b > stop;) {
      const int32_t len = std::min(b - stop, w.span), a = b - len;
      lay(w.f, filtered, a, len + 1, K);
      lay(w.tau, smoothed, a, len + 1, K);
      if (terms == nullptr) {
        lay(w.g, predicted, a, len + 1, K);
        CalculTau(w.pi, w.f, K, len + 1, w.g, w.tau);
        good = all_finite(predicted + cells(a + 1, K), cells(len, K)) && good;
      } else {
        lay(w.g, w.held, 0, len + 1, K);
        CalculTau(w.pi, w.f, K, len + 1, w.g, w.tau);
        good = all_finite(w.held + cells(1, K), cells(len, K)) && good;
        for (int32_t i = 1; i <= len; ++i) {
          const int32_t t = a + i;
          const double *gt = w.g[i], *et = emis + cells(t, K);
          double z = 0.0;
          for (int32_t j = 0; j < K; ++j) z = z + gt[j] * et[j];
          terms[t] = det_log(z) + terms[t];
          std::memcpy(predicted + cells(t, K), gt, cells(1, K) * sizeof(double));
        }
      }
      good = all_finite(smoothed + cells(a, K), cells(len, K)) && good;
      b = a;
    }
    if (active && progress->advance(piece) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
  }
  if (terms != nullptr) {
    double z = 0.0;
    for (int32_t j = 0; j < K; ++j) z = z + init[j] * emis[j];
    terms[0] = det_log(z) + terms[0];
    std::memset(predicted, 0, cells(1, K) * sizeof(double));
  }
  if (good) return ORVANET_OK;
  for (int32_t t = 1; t < n; ++t) {
    if (!row_finite(predicted + cells(t, K), K)) {
      set_where(where, t);
      return ORVANET_ERR_PREDICTION;
    }
  }
  for (int32_t t = n; t-- > 0;) {
    if (!row_finite(smoothed + cells(t, K), K)) {
      set_where(where, t);
      return ORVANET_ERR_SMOOTHED;
    }
  }
  return ORVANET_OK;
}

bool shape_ok(int32_t n, int32_t K) { return n >= 1 && K >= 1; }

}  // namespace

std::size_t smooth_scratch_bytes(std::size_t n_max, int32_t K) {
  const std::size_t rows = static_cast<std::size_t>(window_span(n_max)) + 1;
  return (static_cast<std::size_t>(K) + 4 * rows) * sizeof(double *) + rows * cells(1, K) * sizeof(double);
}

int smooth_core(int32_t n, int32_t K, const double *emis, const double *init, const double *pi, double *filtered,
                double *predicted, double *smoothed, double *terms, void *scratch, int64_t *where,
                Progress *progress) {
  Window w(scratch, n, K);
  rows_over(pi, K, K, w.pi);
  int status = forward_pass(n, K, init, emis, filtered, w, where, progress);
  if (status != ORVANET_OK) return status;
  status = backward_pass(n, K, init, emis, filtered, smoothed, predicted, terms, w, where, progress);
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
  Buffer<unsigned char> scratch(smooth_scratch_bytes(static_cast<std::size_t>(n), K));
  if (!scratch.ok()) return ORVANET_ERR_NO_MEMORY;
  Window w(scratch.get(), n, K);
  rows_over(pi, K, K, w.pi);
  return forward_pass(n, K, init, emis, filtered, w, where);
}

ORVANET_MODELS_API int orvanet_backward(int32_t n, int32_t K, const double *filtered, const double *pi,
                                        double *smoothed, double *predicted, int64_t *where) {
  if (!shape_ok(n, K) || !filtered || !pi || !smoothed || !predicted) return ORVANET_ERR_ARGUMENT;
  Buffer<unsigned char> scratch(smooth_scratch_bytes(static_cast<std::size_t>(n), K));
  if (!scratch.ok()) return ORVANET_ERR_NO_MEMORY;
  Window w(scratch.get(), n, K);
  rows_over(pi, K, K, w.pi);
  return backward_pass(n, K, nullptr, nullptr, filtered, smoothed, predicted, nullptr, w, where);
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
  Buffer<unsigned char> scratch(smooth_scratch_bytes(static_cast<std::size_t>(n), K));
  if (!scratch.ok()) return ORVANET_ERR_NO_MEMORY;
  Progress progress(monitor != nullptr ? monitor->fn : nullptr, monitor != nullptr ? monitor->data : nullptr,
                    ORVANET_STAGE_SMOOTH, 2 * static_cast<int64_t>(n));
  int status = smooth_core(n, K, emis, init, pi, filtered, predicted, smoothed, nullptr, scratch.get(), where,
                           &progress);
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
