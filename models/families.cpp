// families.cpp - the emission families: Gaussian (diagonal, d dimensions),
// Poisson and categorical.
//
// Contents: orvanet_params_size, orvanet_obs_width, model_valid,
// orvanet_log_likelihoods, orvanet_emission_likelihoods (its row scaling
// is scale_log_rows, user_family.cpp, which a family of one's own shares),
// orvanet_count_missing, family_stats_size, family_accumulate (sums about a
// given centre, skipping missing values), family_mstep (refusing a mean or
// variance that is not finite).
//
// Each family gives the log-likelihood of every observation under every
// state, and its part of Baum-Welch: the weighted sums of one sequence and
// the parameters that those sums make most likely. Every sum is a running
// total from +0.0 in ascending order, every operation rounded by itself.
//
// A NaN value is a missing one: it adds nothing to a log-likelihood (a
// wholly missing observation has log-likelihood 0 in every state) and
// nothing to the weighted sums, whose weights W are those of the observed
// values alone. Without gaps W is the chain's occupancy, bit for bit.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detmath.h"
#include "internal.h"
#include "orvanet_models.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;

// log(2 pi), the double nearest.
constexpr double kLog2Pi = 1.8378770664093453;

// The number of observed values among v[0..count-1].
int32_t observed_count(const double *v, int32_t count) {
  int32_t seen = 0;
  for (int32_t j = 0; j < count; ++j) seen += is_missing(v[j]) ? 0 : 1;
  return seen;
}

// Writes the indices of the observed values among v[0..count-1] to
// `index`, in ascending order (without a branch per value), and returns
// their number. A partly observed row then sums over those indices alone,
// in the order of the dimensions: the same totals, bit for bit, as a loop
// that skips the missing values.
int32_t observed_indices(const double *v, int32_t count, int32_t *index) {
  int32_t seen = 0;
  for (int32_t j = 0; j < count; ++j) {
    index[seen] = j;
    seen += is_missing(v[j]) ? 0 : 1;
  }
  return seen;
}

bool finite_nonneg(const double *v, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!(v[i] >= 0.0 && v[i] < HUGE_VAL)) return false;  // NaN fails too
  return true;
}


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
  // With gaps, each row is wholly observed (the plain sum), wholly missing
  // (0), or partly observed (the marginal density of its observed
  // dimensions, summed in ascending q over their indices).
  Buffer<int32_t> index(any_gap ? static_cast<size_t>(d) : 0);
  if (!index.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d);
    double *row = logp + cells(t, K);
    const int32_t seen = any_gap ? observed_indices(xt, d, index.get()) : d;
    if (seen == d) {
      for (int32_t k = 0; k < K; ++k) {
        const double *mk = mean + cells(k, d), *ck = c + cells(k, d), *hk = h + cells(k, d);
        double s = 0.0;
        for (int32_t q = 0; q < d; ++q) {
          const double dx = xt[q] - mk[q];
          s = s + (ck[q] - (dx * dx) * hk[q]);
        }
        row[k] = s;
      }
      continue;
    }
    for (int32_t k = 0; k < K; ++k) {
      const double *mk = mean + cells(k, d), *ck = c + cells(k, d), *hk = h + cells(k, d);
      double s = 0.0;
      for (int32_t j = 0; j < seen; ++j) {
        const int32_t q = index[static_cast<size_t>(j)];
        const double dx = xt[q] - mk[q];
        s = s + (ck[q] - (dx * dx) * hk[q]);
      }
      row[k] = s;
    }
  }
  return ORVANET_OK;
}

int poisson_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp, int64_t *where) {
  const int32_t K = m->K;
  const double *rate = m->params;
  Buffer<double> logs(cells(1, K));
  if (!logs.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t k = 0; k < K; ++k) logs[k] = det_log(rate[k]);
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
      if (rate[k] == 0.0)
        row[k] = v == 0.0 ? 0.0 : -HUGE_VAL;
      else
        row[k] = (v * logs[k] - rate[k]) - lf;
    }
  }
  return ORVANET_OK;
}

int categorical_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp,
                                int64_t *where) {
  const int32_t K = m->K, M = m->dim;
  Buffer<double> logs(cells(K, M));
  if (!logs.ok()) return ORVANET_ERR_NO_MEMORY;
  for (size_t i = 0; i < cells(K, M); ++i) logs[i] = det_log(m->params[i]);
  for (int32_t t = 0; t < n; ++t) {
    double *row = logp + cells(t, K);
    if (is_missing(x[t])) {
      for (int32_t k = 0; k < K; ++k) row[k] = 0.0;
      continue;
    }
    if (!is_symbol(x[t], M)) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
    const size_t s = static_cast<size_t>(x[t]);
    for (int32_t k = 0; k < K; ++k) row[k] = logs[cells(k, M) + s];
  }
  return ORVANET_OK;
}

}  // namespace

bool model_valid(const orvanet_model *m) {
  if (m == nullptr || m->init == nullptr || m->pi == nullptr || m->params == nullptr) return false;
  if (m->K < 1 || m->dim < 1) return false;
  if (orvanet_params_size(m->family, m->K, m->dim) == 0) return false;
  if (!finite_nonneg(m->init, cells(1, m->K)) || !finite_nonneg(m->pi, cells(m->K, m->K))) return false;
  const size_t kd = cells(m->K, m->dim);
  switch (m->family) {
    case ORVANET_GAUSSIAN:
      for (size_t i = 0; i < kd; ++i)
        if (!std::isfinite(m->params[i])) return false;
      // A subnormal variance would make 0.5 / var overflow and its
      // logarithm lose digits: variances start at the smallest normal double.
      for (size_t i = 0; i < kd; ++i) {
        const double v = m->params[kd + i];
        if (!(v >= DBL_MIN) || !std::isfinite(v)) return false;
      }
      return true;
    case ORVANET_POISSON:
      return m->dim == 1 && finite_nonneg(m->params, cells(1, m->K));
    case ORVANET_CATEGORICAL:
      return finite_nonneg(m->params, kd);
    default:
      return false;
  }
}

int64_t family_stats_size(int32_t family, int32_t K, int32_t dim) {
  switch (family) {
    case ORVANET_GAUSSIAN:
      return 3 * static_cast<int64_t>(K) * dim;
    case ORVANET_POISSON:
      return 2 * static_cast<int64_t>(K);
    case ORVANET_CATEGORICAL:
      return static_cast<int64_t>(K) * dim + K;
    default:
      return 0;
  }
}

void family_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *centre,
                       double *sums) {
  const int32_t K = m->K, d = m->dim;
  switch (m->family) {
    case ORVANET_GAUSSIAN: {
      // S1 = sum of w (x - m), S2 = sum of (w (x - m)) (x - m), m the
      // centre (the model's mean unless given): sums centred near the new
      // mean keep the variance free of cancellation. W = sum of w over the
      // positions where the dimension is observed.
      double *s1 = sums, *s2 = sums + cells(K, d), *s0 = sums + 2 * cells(K, d);
      const double *mean = centre != nullptr ? centre : m->params;
      bool any_gap = false;
      for (size_t i = 0; i < cells(n, d); ++i) any_gap = any_gap | is_missing(x[i]);
      // Rows wholly observed take the plain sums, rows wholly missing
      // nothing, rows partly observed the sums over their observed
      // dimensions (see observed_indices); a row's indices are found in
      // blocks of kBlock dimensions, so that no storage is needed.
      constexpr int32_t kBlock = 16;
      int32_t index[kBlock];
      for (int32_t t = 0; t < n; ++t) {
        const double *xt = x + cells(t, d), *wt = w + cells(t, K);
        const int32_t seen = any_gap ? observed_count(xt, d) : d;
        if (seen == d) {
          for (int32_t k = 0; k < K; ++k) {
            const double wk = wt[k];
            const double *mk = mean + cells(k, d);
            double *a = s1 + cells(k, d), *b = s2 + cells(k, d), *c = s0 + cells(k, d);
            for (int32_t q = 0; q < d; ++q) {
              const double dx = xt[q] - mk[q];
              const double wd = wk * dx;
              a[q] = a[q] + wd;
              b[q] = b[q] + wd * dx;
              c[q] = c[q] + wk;
            }
          }
          continue;
        }
        if (seen == 0) continue;
        for (int32_t q0 = 0; q0 < d; q0 += kBlock) {
          const int32_t m = observed_indices(xt + q0, std::min(kBlock, d - q0), index);
          for (int32_t k = 0; k < K; ++k) {
            const double wk = wt[k];
            const size_t at = cells(k, d) + static_cast<size_t>(q0);
            const double *xq = xt + q0, *mk = mean + at;
            double *a = s1 + at, *b = s2 + at, *c = s0 + at;
            for (int32_t j = 0; j < m; ++j) {
              const int32_t q = index[j];
              const double dx = xq[q] - mk[q];
              const double wd = wk * dx;
              a[q] = a[q] + wd;
              b[q] = b[q] + wd * dx;
              c[q] = c[q] + wk;
            }
          }
        }
      }
      return;
    }
    case ORVANET_POISSON: {
      double *observed = sums + K;
      for (int32_t t = 0; t < n; ++t) {
        if (is_missing(x[t])) continue;
        const double *wt = w + cells(t, K);
        for (int32_t k = 0; k < K; ++k) {
          sums[k] = sums[k] + wt[k] * x[t];
          observed[k] = observed[k] + wt[k];
        }
      }
      return;
    }
    case ORVANET_CATEGORICAL: {
      double *observed = sums + cells(K, d);
      for (int32_t t = 0; t < n; ++t) {
        if (is_missing(x[t])) continue;
        const double *wt = w + cells(t, K);
        const size_t s = static_cast<size_t>(x[t]);
        for (int32_t k = 0; k < K; ++k) {
          double &cell = sums[cells(k, d) + s];
          cell = cell + wt[k];
          observed[k] = observed[k] + wt[k];
        }
      }
      return;
    }
    default:
      return;
  }
}

int family_mstep(const orvanet_model *m, const double *sums, const double *centre, const double *var_floor,
                 orvanet_model *out) {
  const int32_t K = m->K, d = m->dim;
  const size_t kd = cells(K, d);
  switch (m->family) {
    case ORVANET_GAUSSIAN: {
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
    case ORVANET_POISSON:
      for (int32_t k = 0; k < K; ++k) {
        const double W = sums[K + k], old = m->params[k];
        out->params[k] = W > 0.0 ? sums[k] / W : old;
      }
      return ORVANET_OK;
    case ORVANET_CATEGORICAL:
      for (int32_t k = 0; k < K; ++k) {
        const double *row = sums + cells(k, d);
        const double W = sums[kd + static_cast<size_t>(k)];
        for (int32_t s = 0; s < d; ++s) {
          const size_t i = cells(k, d) + static_cast<size_t>(s);
          const double old = m->params[i];
          out->params[i] = W > 0.0 ? row[s] / W : old;
        }
      }
      return ORVANET_OK;
    default:
      return ORVANET_ERR_ARGUMENT;
  }
}

}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int64_t orvanet_params_size(int32_t family, int32_t K, int32_t dim) {
  if (K < 1 || dim < 1) return 0;
  switch (family) {
    case ORVANET_GAUSSIAN:
      return 2 * static_cast<int64_t>(K) * dim;
    case ORVANET_POISSON:
      return dim == 1 ? K : 0;
    case ORVANET_CATEGORICAL:
      // The symbol limit: every entry point that takes a model asks here
      // (through model_valid or directly) before it allocates anything.
      return dim <= ORVANET_MAX_SYMBOLS ? static_cast<int64_t>(K) * dim : 0;
    default:
      return 0;
  }
}

ORVANET_MODELS_API int32_t orvanet_obs_width(int32_t family, int32_t dim) {
  return family == ORVANET_GAUSSIAN ? dim : 1;
}

ORVANET_MODELS_API int orvanet_log_likelihoods(const orvanet_model *model, int32_t n, const double *x,
                                               double *logp, int64_t *where) {
  if (!model_valid(model) || n < 1 || !x || !logp) return ORVANET_ERR_ARGUMENT;
  switch (model->family) {
    case ORVANET_GAUSSIAN:
      return gaussian_log_likelihoods(model, n, x, logp, where);
    case ORVANET_POISSON:
      return poisson_log_likelihoods(model, n, x, logp, where);
    default:
      return categorical_log_likelihoods(model, n, x, logp, where);
  }
}

ORVANET_MODELS_API int orvanet_emission_likelihoods(const orvanet_model *model, int32_t n, const double *x,
                                                    double *emis, double *offsets, int64_t *where) {
  const int status = orvanet_log_likelihoods(model, n, x, emis, where);
  if (status != ORVANET_OK) return status;
  scale_log_rows(n, model->K, emis, offsets);
  return ORVANET_OK;
}

ORVANET_MODELS_API int64_t orvanet_count_missing(int32_t family, int32_t dim, int64_t n, const double *x,
                                                 int64_t *rows_missing) {
  if (orvanet_params_size(family, 1, dim) == 0 || n < 0 || (n > 0 && x == nullptr)) return -1;
  const int32_t w = orvanet_obs_width(family, dim);
  int64_t values = 0, rows = 0;
  for (int64_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, w);
    int32_t gaps = 0;
    for (int32_t q = 0; q < w; ++q) gaps += is_missing(xt[q]) ? 1 : 0;
    values += gaps;
    rows += gaps == w ? 1 : 0;
  }
  if (rows_missing != nullptr) *rows_missing = rows;
  return values;
}

}  // extern "C"
