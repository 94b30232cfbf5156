// family_gamma.cpp - the gamma family: positive continuous values, a shape
// and a rate per state.
//
// Contents: kGammaFamily and its operations: gamma_log_likelihoods,
// gamma_accumulate, gamma_mstep (the shape by Minka's Newton iteration,
// safeguarded; the rate in closed form given it), gamma_init (the quantile
// bins' moments), gamma_draw (Marsaglia and Tsang); kGammaFree (the free
// parameters and score of its standard errors).
//
// params: shapes a (K), then rates b (K); mean a / b, variance a / b^2.
// The M-step's rule is documented with the family in orvanet_models.h.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "detmath.h"
#include "family.h"
#include "internal.h"
#include "orvanet_models.h"
#include "random.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;

int64_t gamma_params_size(int32_t K, int32_t dim) { return dim == 1 ? 2 * static_cast<int64_t>(K) : 0; }

int32_t gamma_obs_width(int32_t) { return 1; }

int64_t gamma_stats_size(int32_t K, int32_t) { return 3 * static_cast<int64_t>(K); }

bool gamma_params_valid(const orvanet_model *m) {
  for (size_t i = 0; i < cells(2, m->K); ++i)
    if (!(m->params[i] >= DBL_MIN) || !std::isfinite(m->params[i])) return false;
  return m->dim == 1;
}

bool gamma_value_ok(double v, int32_t) { return v > 0.0 && v < HUGE_VAL; }

int gamma_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp, int64_t *where) {
  const int32_t K = m->K;
  const double *a = m->params, *b = m->params + K;
  // Per state: a log b - lgamma(a).
  Buffer<double> c(cells(1, K));
  if (!c.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t k = 0; k < K; ++k) c[k] = a[k] * det_log(b[k]) - det_lgamma(a[k]);
  for (int32_t t = 0; t < n; ++t) {
    const double v = x[t];
    double *row = logp + cells(t, K);
    if (is_missing(v)) {
      for (int32_t k = 0; k < K; ++k) row[k] = 0.0;
      continue;
    }
    if (!gamma_value_ok(v, 1)) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
    const double lx = det_log(v);
    for (int32_t k = 0; k < K; ++k) row[k] = (c[k] + (a[k] - 1.0) * lx) - b[k] * v;
  }
  return ORVANET_OK;
}

void gamma_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *,
                      double *sums) {
  const int32_t K = m->K;
  double *sx = sums, *slog = sums + K, *observed = sums + 2 * K;
  for (int32_t t = 0; t < n; ++t) {
    const double v = x[t];
    if (is_missing(v)) continue;
    const double lx = det_log(v);
    const double *wt = w + cells(t, K);
    for (int32_t k = 0; k < K; ++k) {
      sx[k] = sx[k] + wt[k] * v;
      slog[k] = slog[k] + wt[k] * lx;
      observed[k] = observed[k] + wt[k];
    }
  }
}

// The profile log-likelihood per unit weight in the shape, the rate at its
// best a / mean, less the terms that do not depend on a: a (log a - 1 - s)
// - lgamma(a), s = log(mean) - mean of log x. Concave in a.
double gamma_profile(double a, double s) { return a * ((det_log(a) - 1.0) - s) - det_lgamma(a); }

// The shape solving log a - psi(a) = s > 0: Minka's iteration 1/a' = 1/a +
// g / (a^2 g'), g = log a - psi(a) - s, g' = 1/a - psi'(a), from his start
// (3 - s + sqrt((s - 3)^2 + 24 s)) / (12 s); at most 32 steps, stopped when
// one changes a by less than 1e-14 a or leaves the positive finite doubles.
double gamma_shape(double s) {
  double a = ((3.0 - s) + std::sqrt((s - 3.0) * (s - 3.0) + 24.0 * s)) / (12.0 * s);
  for (int i = 0; i < 32; ++i) {
    const double g = (det_log(a) - det_digamma(a)) - s, slope = 1.0 / a - det_trigamma(a);
    const double next = 1.0 / (1.0 / a + g / ((a * a) * slope));
    if (!(next > 0.0) || !std::isfinite(next)) break;
    const bool settled = std::fabs(next - a) <= 1e-14 * a;
    a = next;
    if (settled) break;
  }
  return a;
}

int gamma_mstep(const orvanet_model *m, const double *sums, const double *, const double *, orvanet_model *out) {
  const int32_t K = m->K;
  const double *sx = sums, *slog = sums + K, *observed = sums + 2 * K;
  // Checked first, so that a failure leaves `out` as it was.
  for (int32_t k = 0; k < K; ++k) {
    const double W = observed[k];
    if (W > 0.0 && (!std::isfinite(sx[k] / W) || !(sx[k] > 0.0) || !std::isfinite(slog[k] / W)))
      return ORVANET_ERR_RANGE;
  }
  for (int32_t k = 0; k < K; ++k) {
    const double W = observed[k], a0 = m->params[k], b0 = m->params[K + k];
    if (!(W > 0.0)) {
      out->params[k] = a0;
      out->params[K + k] = b0;
      continue;
    }
    const double mean = sx[k] / W;
    const double s = det_log(mean) - slog[k] / W;
    // s > 0 unless the weighted values are all equal (to rounding): the
    // shape then grows to its bound.
    double a = s > 0.0 ? clamp_shape(gamma_shape(s)) : ORVANET_SHAPE_MAX;
    if (s > 0.0 && !(gamma_profile(a, s) >= gamma_profile(a0, s))) a = a0;
    out->params[k] = a;
    out->params[K + k] = a / mean;
  }
  return ORVANET_OK;
}

// The quantile bins: state k starts at its bin's moments, shape m^2 / v and
// rate m / v; a bin that is empty or constant takes the column's shape
// (1 if the column is constant too) at its own mean.
int gamma_init(orvanet_model *out, int64_t n_total, const double *x, int32_t restart, Rng &rng, int64_t *where) {
  const int32_t K = out->K;
  QuantileBins bins(K);
  if (!bins.ok()) return ORVANET_ERR_NO_MEMORY;
  Column mv;
  const int status = bins.fill_one_column(n_total, x, restart, rng, where, &mv);
  if (status != ORVANET_OK) return status;
  if (!std::isfinite(mv.mean * mv.mean)) return ORVANET_ERR_RANGE;
  const double overall = mv.variance > 0.0 ? clamp_shape((mv.mean * mv.mean) / mv.variance) : 1.0;
  for (int32_t k = 0; k < K; ++k) {
    const double m = bins.mean[k];
    const double v = bins.count[k] > 0.0 ? bins.dev[k] / bins.count[k] : 0.0;
    const double a = v > 0.0 ? clamp_shape((m * m) / v) : overall;
    double b = a / m;
    if (!(b >= DBL_MIN) || !std::isfinite(b)) b = b > 1.0 ? DBL_MAX : DBL_MIN;
    out->params[k] = a;
    out->params[K + k] = b;
  }
  return ORVANET_OK;
}

// States are ordered by their mean a / b.
double gamma_order_key(const orvanet_model *m, int32_t k) { return m->params[k] / m->params[m->K + k]; }

void gamma_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) {
  const double v = rng_gamma(rng, m->params[k]) / m->params[m->K + k];
  out[0] = v > 0.0 ? (v < HUGE_VAL ? v : DBL_MAX) : DBL_MIN;
}

// Free parameters: the logs of each shape a and rate b. With the sums Sx
// of w x, Sl of w log x and W of w per state, the complete-data
// log-likelihood scores a (W (log b - psi(a)) + Sl) in log a and a W - b
// Sx in log b. A shape at either of its bounds is on the boundary.
FreeKind gamma_free_kind(int32_t, int32_t, int64_t) { return FREE_LOG; }

double gamma_free_scale(const orvanet_model *, int64_t) { return 1.0; }

bool gamma_free_boundary(const orvanet_model *m, int64_t i) {
  const double v = m->params[i];
  return i < m->K && !(v > ORVANET_SHAPE_MIN && v < ORVANET_SHAPE_MAX);
}

void gamma_free_score(const orvanet_model *m, const double *fam, double *g) {
  const int32_t K = m->K;
  const double *sx = fam, *slog = fam + K, *observed = fam + 2 * K;
  for (int32_t k = 0; k < K; ++k) {
    const double a = m->params[k], b = m->params[K + k], W = observed[k];
    g[k] = a * (W * (det_log(b) - det_digamma(a)) + slog[k]);
    g[K + k] = a * W - b * sx[k];
  }
}

void gamma_free_name(int32_t K, int32_t, int64_t i, char *buf, size_t size) {
  std::snprintf(buf, size, i < K ? "shape[%lld]" : "rate[%lld]", static_cast<long long>(i < K ? i : i - K));
}

const FreeParams kGammaFree = {false, gamma_free_kind, gamma_free_scale, gamma_free_boundary, gamma_free_score,
                               gamma_free_name};

}  // namespace

const Family kGammaFamily = {
    ORVANET_GAMMA,         2,
    false,                 gamma_params_size,
    gamma_obs_width,       gamma_stats_size,
    gamma_params_valid,    gamma_value_ok,
    gamma_log_likelihoods, gamma_accumulate,
    gamma_mstep,           nullptr,
    gamma_init,            gamma_order_key,
    gamma_draw,
    &kGammaFree,
};

}  // namespace orvanet_models
