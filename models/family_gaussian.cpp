// family_gaussian.cpp - the Gaussian family: d dimensions, diagonal
// variances.
//
// Contents: kGaussianFamily and its operations: gaussian_params_valid,
// gaussian_log_likelihoods, gaussian_accumulate (sums about a given
// centre, skipping missing values), gaussian_mstep (refusing a mean or
// variance that is not finite), gaussian_recentre, gaussian_init (the
// quantile bins' means and variances), gaussian_draw; kGaussianFree (the
// free parameters and score of its standard errors); the
// normal-inverse-gamma prior's gaussian_mstep_prior and gaussian_log_prior.
//
// params: means (K x d), then variances (K x d). The weighted sums are
// centred on a centre near the new mean, so that the variance is free of
// cancellation; orvanet_recentre's rule says when to take them again.
#include <algorithm>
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

// log(2 pi), the double nearest.
constexpr double kLog2Pi = 1.8378770664093453;

int64_t gaussian_params_size(int32_t K, int32_t dim) { return 2 * static_cast<int64_t>(K) * dim; }

int32_t gaussian_obs_width(int32_t dim) { return dim; }

int64_t gaussian_stats_size(int32_t K, int32_t dim) { return 3 * static_cast<int64_t>(K) * dim; }

bool gaussian_params_valid(const orvanet_model *m) {
  const size_t kd = cells(m->K, m->dim);
  for (size_t i = 0; i < kd; ++i)
    if (!std::isfinite(m->params[i])) return false;
  // A subnormal variance would make 0.5 / var overflow and its
  // logarithm lose digits: variances start at the smallest normal double.
  for (size_t i = 0; i < kd; ++i) {
    const double v = m->params[kd + i];
    if (!(v >= DBL_MIN) || !std::isfinite(v)) return false;
  }
  return true;
}

bool gaussian_value_ok(double v, int32_t) { return std::isfinite(v); }

int gaussian_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp, int64_t *where) {
  const int32_t K = m->K, d = m->dim;
  const double *mean = m->params, *var = m->params + cells(K, d);
  // Per state and dimension: c = -0.5 * (log(2 pi) + log(var)), h = 0.5 / var.
  Buffer<double> ch(2 * cells(K, d));
  if (!ch.ok()) return ORVANET_ERR_NO_MEMORY;
  double *c = ch.get(), *h = c + cells(K, d);
  for (size_t i = 0; i < cells(K, d); ++i) {
    c[i] = -0.5 * (kLog2Pi + det_log(var[i]));
    h[i] = 0.5 / var[i];
  }
  // The data first: an infinity is refused with its row; whether any value
  // is missing chooses the loop, so that data without gaps never pays for
  // them and data with gaps takes no branch per value.
  bool any_gap = false;
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d);
    bool infinite = false, gap = false;
    for (int32_t q = 0; q < d; ++q) {
      infinite = infinite | std::isinf(xt[q]);
      gap = gap | is_missing(xt[q]);
    }
    if (infinite) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
    any_gap = any_gap | gap;
  }
  // With gaps, a row's sum runs over every dimension in ascending q and a
  // missing one adds +0.0 in place of its term: the sum of the observed
  // terms alone, bit for bit (a running total from +0.0 is never -0.0, and
  // s + 0.0 is s), the marginal density of the observed dimensions, 0 for
  // a row wholly missing. Choosing the addend by a select rather than a
  // branch keeps rows with and without gaps on one path.
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d);
    double *row = logp + cells(t, K);
    for (int32_t k = 0; k < K; ++k) {
      const double *mk = mean + cells(k, d), *ck = c + cells(k, d), *hk = h + cells(k, d);
      double s = 0.0;
      if (!any_gap) {
        for (int32_t q = 0; q < d; ++q) {
          const double dx = xt[q] - mk[q];
          s = s + (ck[q] - (dx * dx) * hk[q]);
        }
      } else {
        for (int32_t q = 0; q < d; ++q) {
          const double dx = xt[q] - mk[q];
          const double term = ck[q] - (dx * dx) * hk[q];
          s = s + (is_missing(xt[q]) ? 0.0 : term);
        }
      }
      row[k] = s;
    }
  }
  return ORVANET_OK;
}

void gaussian_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *centre,
                         double *sums) {
  const int32_t K = m->K, d = m->dim;
  // S1 = sum of w (x - m), S2 = sum of (w (x - m)) (x - m), m the
  // centre (the model's mean unless given): sums centred near the new
  // mean keep the variance free of cancellation. W = sum of w over the
  // positions where the dimension is observed.
  double *s1 = sums, *s2 = sums + cells(K, d), *s0 = sums + 2 * cells(K, d);
  const double *mean = centre != nullptr ? centre : m->params;
  bool any_gap = false;
  for (size_t i = 0; i < cells(n, d); ++i) any_gap = any_gap | is_missing(x[i]);
  // With gaps, every dimension of a row is summed and a missing one adds
  // +0.0 (chosen by a select, not a branch) to its three sums: the sums of
  // the observed values alone, bit for bit, as a running total from +0.0
  // is never -0.0 and v + 0.0 is v.
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d), *wt = w + cells(t, K);
    for (int32_t k = 0; k < K; ++k) {
      const double wk = wt[k];
      const double *mk = mean + cells(k, d);
      double *a = s1 + cells(k, d), *b = s2 + cells(k, d), *c = s0 + cells(k, d);
      if (!any_gap) {
        for (int32_t q = 0; q < d; ++q) {
          const double dx = xt[q] - mk[q];
          const double wd = wk * dx;
          a[q] = a[q] + wd;
          b[q] = b[q] + wd * dx;
          c[q] = c[q] + wk;
        }
      } else {
        for (int32_t q = 0; q < d; ++q) {
          const bool seen = !is_missing(xt[q]);
          const double dx = xt[q] - mk[q];
          const double wd = wk * dx;
          a[q] = a[q] + (seen ? wd : 0.0);
          b[q] = b[q] + (seen ? wd * dx : 0.0);
          c[q] = c[q] + (seen ? wk : 0.0);
        }
      }
    }
  }
}

int gaussian_mstep(const orvanet_model *m, const double *sums, const double *centre, const double *var_floor,
                   orvanet_model *out) {
  const int32_t K = m->K, d = m->dim;
  const size_t kd = cells(K, d);
  const double *observed = sums + 2 * kd;
  // Checked first, so that a failure leaves `out` as it was.
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = observed[i];
      if (!(W > 0.0)) continue;
      const double c = centre != nullptr ? centre[i] : m->params[i];
      const double a = sums[i] / W;
      if (!std::isfinite(c + a) || !std::isfinite(sums[kd + i] / W) || !std::isfinite(a * a))
        return ORVANET_ERR_RANGE;
    }
  }
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = observed[i];
      const double old_mean = m->params[i], old_var = m->params[kd + i];
      if (W > 0.0) {
        const double c = centre != nullptr ? centre[i] : old_mean;
        const double a = sums[i] / W;
        double v = sums[kd + i] / W - a * a;
        if (!(v >= var_floor[q])) v = var_floor[q];
        out->params[i] = c + a;
        out->params[kd + i] = v;
      } else {
        out->params[i] = old_mean;
        out->params[kd + i] = old_var;
      }
    }
  }
  return ORVANET_OK;
}

int gaussian_recentre(const orvanet_model *model, const double *sums, const double *centre, const double *var_floor,
                      double *next_centre, int32_t *needed) {
  const int32_t K = model->K, d = model->dim;
  const size_t kd = cells(K, d);
  const double *s1 = sums, *s2 = s1 + kd, *observed = s2 + kd;
  const double *m = centre != nullptr ? centre : model->params;
  bool again = false;
  for (int32_t k = 0; k < K && !again; ++k) {
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = observed[i];
      if (!(W > 0.0)) continue;
      const double a = s1[i] / W, second = s2[i] / W;
      const double shift = a * a, spread = std::max(second - shift, var_floor[q]);
      // An unknown spread, or one that the shift's square cancels: the
      // sums must be taken again about the new mean, if it is another one.
      const bool far = !std::isfinite(second) || shift > ORVANET_RECENTRE_SHIFT * spread;
      if (far && std::isfinite(m[i] + a) && m[i] + a != m[i]) {
        again = true;
        break;
      }
    }
  }
  if (!again) return ORVANET_OK;
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = observed[i];
      const double moved = W > 0.0 ? m[i] + s1[i] / W : m[i];
      next_centre[i] = std::isfinite(moved) ? moved : m[i];
    }
  }
  *needed = 1;
  return ORVANET_OK;
}

// Each dimension's quantile bins give state k the bin's mean and variance.
int gaussian_init(orvanet_model *out, int64_t n_total, const double *x, int32_t restart, Rng &rng, int64_t *where) {
  const int32_t K = out->K, d = out->dim;
  QuantileBins bins(K);
  if (!bins.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t q = 0; q < d; ++q) {
    const Column mv = column_moments(n_total, d, q, x);
    const int status = gaussian_column(mv, q, where);
    if (status != ORVANET_OK) return status;
    if (bins.fill(n_total, d, q, x, restart, rng) != ORVANET_OK) return ORVANET_ERR_NO_MEMORY;
    // A bin that is empty, or whose values are all equal, starts with
    // the data's variance shared out over the K states.
    const double overall = mv.variance > 0.0 ? mv.variance : 1.0;
    const double fallback = std::max(overall / (static_cast<double>(K) * K), DBL_MIN);
    for (int32_t k = 0; k < K; ++k) {
      const double var = bins.count[k] > 0.0 ? bins.dev[k] / bins.count[k] : 0.0;
      // A bin's variance may overflow where the column's does not (or
      // underflow to a subnormal): the shared-out variance then.
      out->params[cells(k, d) + static_cast<size_t>(q)] = bins.mean[k];
      out->params[cells(K, d) + cells(k, d) + static_cast<size_t>(q)] =
          var >= DBL_MIN && var < HUGE_VAL ? var : fallback;
    }
  }
  return ORVANET_OK;
}

// States are ordered by their mean in the first dimension.
double gaussian_order_key(const orvanet_model *m, int32_t k) { return m->params[cells(k, m->dim)]; }

void gaussian_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) {
  const int32_t K = m->K, d = m->dim;
  for (int32_t q = 0; q < d; ++q) {
    const size_t i = cells(k, d) + static_cast<size_t>(q);
    out[q] = m->params[i] + std::sqrt(m->params[cells(K, d) + i]) * rng_normal(rng);
  }
}

// Free parameters: each mean itself, each variance's log; a mean's step
// is on the scale of its state's standard deviation. The score of the
// statistics S1 (K x d, sums of w (x - mean)), S2 (sums of w (x - mean)^2)
// and W: a mean's S1 / var, a log variance's (S2 / var - W) / 2.
FreeKind gaussian_free_kind(int32_t K, int32_t d, int64_t i) {
  return static_cast<size_t>(i) < cells(K, d) ? FREE_IDENTITY : FREE_LOG;
}

double gaussian_free_scale(const orvanet_model *m, int64_t i) {
  const size_t kd = cells(m->K, m->dim);
  return static_cast<size_t>(i) < kd ? std::sqrt(m->params[kd + static_cast<size_t>(i)]) : 1.0;
}

bool gaussian_free_boundary(const orvanet_model *, int64_t) { return false; }

void gaussian_free_score(const orvanet_model *m, const double *fam, double *g) {
  const size_t kd = cells(m->K, m->dim);
  const double *par = m->params;
  for (size_t i = 0; i < 2 * kd; ++i) {
    const size_t c = i < kd ? i : i - kd;
    const double var = par[kd + c];
    g[i] = i < kd ? fam[c] / var : 0.5 * (fam[kd + c] / var - fam[2 * kd + c]);
  }
}

void gaussian_free_name(int32_t K, int32_t d, int64_t i, char *buf, size_t size) {
  const int64_t kd = static_cast<int64_t>(K) * d;
  const char *what = i < kd ? "mean" : "var";
  if (i >= kd) i -= kd;
  std::snprintf(buf, size, "%s[%lld,%lld]", what, static_cast<long long>(i / d), static_cast<long long>(i % d));
}

const FreeParams kGaussianFree = {false, gaussian_free_kind, gaussian_free_scale, gaussian_free_boundary,
                                  gaussian_free_score, gaussian_free_name};
// A prior array's value at i, 0 for a NULL one.
double prior_at(const double *v, size_t i) { return v != nullptr ? v[i] : 0.0; }

}  // namespace

// In the centred sums (centre c, S1 = sum r (x - c), S2 = sum r (x - c)^2):
// mean = c + (S1 + w (m0 - c)) / (W + w); with a = S1 / W and the plain
// variance v = S2 / W - a^2, sum r (x - mean)^2 = W (v + (mean - c - a)^2),
// so the variance is v W / D + (W (mean - c - a)^2 + w (mean - m0)^2 + b) / D
// with D = W + max(c - 1, 0). With every prior value 0 both are the plain
// M-step's bits (W / W = 1, the second term 0).
int gaussian_mstep_prior(const orvanet_model *m, const double *sums, const double *centre, const double *var_floor,
                         const orvanet_fit_options *o, orvanet_model *out) {
  const int32_t K = m->K, d = m->dim;
  const size_t kd = cells(K, d);
  const double *observed = sums + 2 * kd;
  Buffer<double> next(2 * kd);
  if (!next.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = observed[i], old_mean = m->params[i], old_var = m->params[kd + i];
      const double m0 = prior_at(o->means_prior, i), w = prior_at(o->means_weight, i);
      const double b = prior_at(o->covars_prior, i), cw = prior_at(o->covars_weight, i);
      const double c = centre != nullptr ? centre[i] : old_mean;
      const double a = W > 0.0 ? sums[i] / W : 0.0;
      const double v = W > 0.0 ? sums[kd + i] / W - a * a : 0.0;
      const double nm = W + w;
      const double shift = nm > 0.0 ? (sums[i] + w * (m0 - c)) / nm : 0.0;
      const double mean = nm > 0.0 ? c + shift : old_mean;
      const double D = W + (cw > 1.0 ? cw - 1.0 : 0.0);
      double var = old_var;
      if (D > 0.0) {
        const double e = shift - a, f = mean - m0;
        const double extra = W > 0.0 ? W * (e * e) : 0.0;
        var = (W > 0.0 ? v * (W / D) : 0.0) + ((extra + w * (f * f)) + b) / D;
        if (!(var >= var_floor[q])) var = var_floor[q];
      }
      if (!std::isfinite(mean) || !std::isfinite(var)) return ORVANET_ERR_RANGE;
      next[i] = mean;
      next[kd + i] = var;
    }
  }
  for (size_t i = 0; i < 2 * kd; ++i) out->params[i] = next[i];
  return ORVANET_OK;
}

// sum over k, q of -(w (mean - m0)^2 + b) / (2 var) - (max(c - 1, 0) / 2) log var.
double gaussian_log_prior(const orvanet_model *m, const orvanet_fit_options *o) {
  const size_t kd = cells(m->K, m->dim);
  double total = 0.0;
  for (size_t i = 0; i < kd; ++i) {
    const double w = prior_at(o->means_weight, i), b = prior_at(o->covars_prior, i);
    const double cw = prior_at(o->covars_weight, i), var = m->params[kd + i];
    const double f = m->params[i] - prior_at(o->means_prior, i);
    const double top = w * (f * f) + b;
    if (top != 0.0) total = total - top / (2.0 * var);
    if (cw > 1.0) total = total - (0.5 * (cw - 1.0)) * det_log(var);
  }
  return total;
}

const Family kGaussianFamily = {
    ORVANET_GAUSSIAN,        2,
    true,                    gaussian_params_size,
    gaussian_obs_width,      gaussian_stats_size,
    gaussian_params_valid,   gaussian_value_ok,
    gaussian_log_likelihoods, gaussian_accumulate,
    gaussian_mstep,          gaussian_recentre,
    gaussian_init,           gaussian_order_key,
    gaussian_draw,
    &kGaussianFree,
};

}  // namespace orvanet_models
