// family_negbin.cpp - the negative binomial family: overdispersed counts,
// a mean and a dispersion per state.
//
// Contents: kNegbinFamily and its operations: negbin_log_likelihoods,
// negbin_accumulate (with the digamma and trigamma sums at the model's
// dispersion), negbin_mstep (the mean in closed form, the dispersion by a
// safeguarded Newton step), negbin_init (the quantile bins' means and
// moments), negbin_draw (a gamma-Poisson mixture); kNegbinFree (the free
// parameters and score of its standard errors).
//
// params: means mu (K), then dispersions r (K); variance mu + mu^2 / r.
// The M-step's rule, which never lets the log-likelihood decrease, is
// documented with the family in orvanet_models.h.
#include <algorithm>
#include <cstdio>
#include <cfloat>
#include <cmath>
#include <cstdint>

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

// The part of Q / W that does not depend on the data beyond mu (less a
// constant): r log(r / (r + mu)) + mu log(mu / (r + mu)), as -r log(1 + mu /
// r) - mu log(r + mu).
double negbin_rest(double mu, double r) { return -(r * det_log1p(mu / r)) - mu * det_log(r + mu); }

// The minorizer L(r) / W of the M-step (orvanet_models.h), a = r0 D1 / W:
// a log r - r log(1 + mu / r) - mu log(r + mu).
double negbin_minorizer(double a, double mu, double r) { return a * det_log(r) + negbin_rest(mu, r); }

// The maximiser of L for a = r0 D1 / W < mu: with u = mu / r, the root u >
// 0 of h(u) = b u - log(1 + u), b = a / mu in (0, 1). h is convex with h(0)
// = 0 and h'(0) < 0, and h(1 / b^2) > 0 (log(1 + u) < sqrt(u)): Newton's
// steps from there decrease to the root; they stop after 100, or when one
// no longer decreases u.
double negbin_minorizer_max(double a, double mu) {
  const double b = a / mu;
  double u = 1.0 / (b * b);
  for (int i = 0; i < 100; ++i) {
    const double h = b * u - det_log1p(u), slope = b - 1.0 / (1.0 + u);
    if (!(slope > 0.0)) break;
    const double next = u - h / slope;
    if (!(next < u) || !(next > 0.0)) break;
    u = next;
  }
  return mu / u;
}

int64_t negbin_params_size(int32_t K, int32_t dim) { return dim == 1 ? 2 * static_cast<int64_t>(K) : 0; }

int32_t negbin_obs_width(int32_t) { return 1; }

int64_t negbin_stats_size(int32_t K, int32_t) { return 4 * static_cast<int64_t>(K); }

bool negbin_params_valid(const orvanet_model *m) {
  const int32_t K = m->K;
  if (m->dim != 1 || !finite_nonneg(m->params, cells(1, K))) return false;
  for (int32_t k = 0; k < K; ++k) {
    const double r = m->params[K + k];
    if (!(r >= DBL_MIN) || !std::isfinite(r)) return false;
  }
  return true;
}

bool negbin_value_ok(double v, int32_t) { return is_count(v); }

int negbin_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp, int64_t *where) {
  const int32_t K = m->K;
  const double *mu = m->params, *r = m->params + K;
  // Per state: r log(r / (r + mu)) and log(mu / (r + mu)).
  Buffer<double> per_state(2 * cells(1, K));
  if (!per_state.ok()) return ORVANET_ERR_NO_MEMORY;
  double *c1 = per_state.get(), *c2 = c1 + K;
  for (int32_t k = 0; k < K; ++k) {
    c1[k] = mu[k] > 0.0 ? -(r[k] * det_log1p(mu[k] / r[k])) : 0.0;
    c2[k] = mu[k] > 0.0 ? -det_log1p(r[k] / mu[k]) : -HUGE_VAL;
  }
  for (int32_t t = 0; t < n; ++t) {
    const double v = x[t];
    double *row = logp + cells(t, K);
    if (is_missing(v)) {
      for (int32_t k = 0; k < K; ++k) row[k] = 0.0;
      continue;
    }
    if (!is_count(v)) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
    const double lf = det_log_factorial(v);
    for (int32_t k = 0; k < K; ++k) {
      if (mu[k] == 0.0)
        row[k] = v == 0.0 ? 0.0 : -HUGE_VAL;
      else
        row[k] = ((det_log_rising(v, r[k]) - lf) + c1[k]) + v * c2[k];
    }
  }
  return ORVANET_OK;
}

void negbin_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *,
                       double *sums) {
  const int32_t K = m->K;
  const double *r = m->params + K;
  double *sx = sums, *observed = sums + K, *d1 = sums + 2 * K, *d2 = sums + 3 * K;
  for (int32_t t = 0; t < n; ++t) {
    const double v = x[t];
    if (is_missing(v)) continue;
    const double *wt = w + cells(t, K);
    for (int32_t k = 0; k < K; ++k) {
      const double a = det_digamma_difference(v, r[k]), b = det_trigamma_difference(v, r[k]);
      sx[k] = sx[k] + wt[k] * v;
      observed[k] = observed[k] + wt[k];
      d1[k] = d1[k] + wt[k] * a;
      d2[k] = d2[k] + wt[k] * b;
    }
  }
}

// The dispersion's update for one state (orvanet_models.h): r0 the
// model's, mu the new mean, W, D1, D2 the state's sums.
double negbin_dispersion(double r0, double mu, double W, double D1, double D2) {
  const double a = r0 * D1 / W;
  if (!(a < mu)) return ORVANET_SHAPE_MAX;  // counts all 0 or 1
  // One Newton step in s = log r on Q / W: q'(s) = r Q'(r), q''(s) = r Q'(r)
  // + r^2 Q''(r), with Q'(r0) / W = D1 / W - log(1 + mu / r0) and Q''(r0) /
  // W = D2 / W + mu / (r0 (r0 + mu)); a step of at most log 8, in the
  // gradient's direction where q is not concave at r0.
  constexpr double kMaxStep = 2.0794415416798357;  // log 8
  const double g = r0 * (D1 / W - det_log1p(mu / r0));
  const double c = g + r0 * r0 * (D2 / W + mu / (r0 * (r0 + mu)));
  double step = c < 0.0 ? -g / c : (g > 0.0 ? kMaxStep : -kMaxStep);
  step = std::min(std::max(step, -kMaxStep), kMaxStep);
  const double newton = clamp_shape(r0 * det_exp(step));
  // Upwards, the data's part of Q lies above its second-order expansion at
  // r0 (its third derivative, a sum of 2 / (r + j)^3, is positive): the step
  // is kept when that expansion, with the rest of Q exact, does not fall.
  if (newton > r0) {
    const double h = newton - r0;
    const double gain = ((D1 / W) * h + 0.5 * ((D2 / W) * (h * h))) + (negbin_rest(mu, newton) - negbin_rest(mu, r0));
    if (gain >= 0.0) return newton;
  }
  // Either way, it is kept when the minorizer does not fall.
  const double base = negbin_minorizer(a, mu, r0);
  if (negbin_minorizer(a, mu, newton) >= base) return newton;
  // The minorizer's maximiser, kept within the bounds (between r0 and the
  // maximiser when r0 lies within them, where L is still above L(r0)).
  const double best = clamp_shape(negbin_minorizer_max(a, mu));
  return negbin_minorizer(a, mu, best) >= base ? best : r0;
}

int negbin_mstep(const orvanet_model *m, const double *sums, const double *, const double *, orvanet_model *out) {
  const int32_t K = m->K;
  const double *sx = sums, *observed = sums + K, *d1 = sums + 2 * K, *d2 = sums + 3 * K;
  // Checked first, so that a failure leaves `out` as it was.
  for (int32_t k = 0; k < K; ++k)
    if (observed[k] > 0.0 && !std::isfinite(sx[k] / observed[k])) return ORVANET_ERR_RANGE;
  for (int32_t k = 0; k < K; ++k) {
    const double W = observed[k], mu0 = m->params[k], r0 = m->params[K + k];
    if (!(W > 0.0)) {
      out->params[k] = mu0;
      out->params[K + k] = r0;
      continue;
    }
    const double mu = sx[k] / W;
    out->params[k] = mu;
    out->params[K + k] = mu > 0.0 ? negbin_dispersion(r0, mu, W, d1[k], d2[k]) : r0;
  }
  return ORVANET_OK;
}

// The quantile bins: state k starts at its bin's mean (0.1 for a mean of
// 0) and its method-of-moments dispersion m^2 / (v - m), or the column's
// where the bin shows no overdispersion (v <= m), or ORVANET_SHAPE_MAX
// where the column does not either; within the bounds.
int negbin_init(orvanet_model *out, int64_t n_total, const double *x, int32_t restart, Rng &rng, int64_t *where) {
  const int32_t K = out->K;
  QuantileBins bins(K);
  if (!bins.ok()) return ORVANET_ERR_NO_MEMORY;
  Column mv;
  const int status = bins.fill_one_column(n_total, x, restart, rng, where, &mv);
  if (status != ORVANET_OK) return status;
  const double overall =
      mv.variance > mv.mean ? clamp_shape((mv.mean * mv.mean) / (mv.variance - mv.mean)) : ORVANET_SHAPE_MAX;
  for (int32_t k = 0; k < K; ++k) {
    const double m = bins.mean[k] > 0.0 ? bins.mean[k] : 0.1;
    const double v = bins.count[k] > 0.0 ? bins.dev[k] / bins.count[k] : 0.0;
    out->params[k] = m;
    out->params[K + k] = v > m ? clamp_shape((m * m) / (v - m)) : overall;
  }
  return ORVANET_OK;
}

double negbin_order_key(const orvanet_model *m, int32_t k) { return m->params[k]; }

// A Poisson count whose rate is gamma with shape r and mean mu.
void negbin_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) {
  const double mu = m->params[k], r = m->params[m->K + k];
  if (mu == 0.0) {
    out[0] = 0.0;
    return;
  }
  out[0] = rng_poisson(rng, rng_gamma(rng, r) * (mu / r));
}

// Free parameters: the logs of each mean and dispersion. With S, W and D1
// (the sum of w (psi(x + r) - psi(r)) at the model's own r, which is where
// Fisher's identity takes the score) per state, the complete-data
// log-likelihood scores r (S - W mu) / (r + mu) in log mu and r (D1 - W
// log(1 + mu / r) + (W mu - S) / (r + mu)) in log r. A mean of 0, or a
// dispersion at either of its bounds (the counts show no overdispersion:
// the maximum lies beyond the bound), is on the boundary.
FreeKind negbin_free_kind(int32_t, int32_t, int64_t) { return FREE_LOG; }

double negbin_free_scale(const orvanet_model *, int64_t) { return 1.0; }

bool negbin_free_boundary(const orvanet_model *m, int64_t i) {
  const double v = m->params[i];
  if (i < m->K) return !(v > 0.0);
  return !(v > ORVANET_SHAPE_MIN && v < ORVANET_SHAPE_MAX);
}

void negbin_free_score(const orvanet_model *m, const double *fam, double *g) {
  const int32_t K = m->K;
  const double *sx = fam, *observed = fam + K, *d1 = fam + 2 * K;
  for (int32_t k = 0; k < K; ++k) {
    const double mu = m->params[k], r = m->params[K + k], W = observed[k];
    const double gap = sx[k] - W * mu;
    g[k] = r * gap / (r + mu);
    g[K + k] = r * ((d1[k] - W * det_log1p(mu / r)) - gap / (r + mu));
  }
}

void negbin_free_name(int32_t K, int32_t, int64_t i, char *buf, size_t size) {
  std::snprintf(buf, size, i < K ? "mean[%lld]" : "dispersion[%lld]", static_cast<long long>(i < K ? i : i - K));
}

const FreeParams kNegbinFree = {false, negbin_free_kind, negbin_free_scale, negbin_free_boundary,
                                negbin_free_score, negbin_free_name};

}  // namespace

const Family kNegbinFamily = {
    ORVANET_NEGBIN,         2,
    false,                  negbin_params_size,
    negbin_obs_width,       negbin_stats_size,
    negbin_params_valid,    negbin_value_ok,
    negbin_log_likelihoods, negbin_accumulate,
    negbin_mstep,           nullptr,
    negbin_init,            negbin_order_key,
    negbin_draw,
    &kNegbinFree,
};

}  // namespace orvanet_models
