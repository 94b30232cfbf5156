// family_gmm.cpp - Gaussian mixture emissions: n_mix Gaussian components a
// state, each with a diagonal or a full covariance.
//
// Contents: the layout (GmmShape, from the packed dim), the component
// constants of one call (Tables), component_logs and state_log (the
// mixture's log-density of a row, by log-sum-exp), and two rows,
// kGmmDiagFamily and kGmmFullFamily: their parameter check,
// log-densities, weighted sums (each state's weight shared among its
// components by their responsibilities), M-step, start and draw.
//
// dim packs d and n_mix (ORVANET_GMM_DIM); params and statistics are laid
// out as include/orvanet_models.h (section 14) says. The sums are centred on
// the model's own component means; the floors of the variances are part of
// the parameters (set by the start from the data), since the family is not
// given the Gaussian's floors.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "covariance.h"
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

constexpr double kLog2Pi = 1.8378770664093453;
constexpr int32_t kMaxDim = ORVANET_COV_MAX_DIM;
constexpr int32_t kMaxMix = ORVANET_GMM_MAX_MIX;  // the stack arrays of one row hold a state's components

struct GmmShape {
  int32_t K, M, d;
  bool full;
  size_t cs() const { return full ? sq(d) : static_cast<size_t>(d); }
  size_t km() const { return cells(K, M); }
  size_t weight(int32_t k, int32_t j) const { return cells(k, M) + static_cast<size_t>(j); }
  size_t mean(int32_t k, int32_t j) const { return km() + cells(cells(k, M) + static_cast<size_t>(j), d); }
  size_t cov(int32_t k, int32_t j) const {
    return km() + km() * static_cast<size_t>(d) + (cells(k, M) + static_cast<size_t>(j)) * cs();
  }
  size_t floors() const { return km() * (1 + static_cast<size_t>(d) + cs()); }
  size_t floored() const { return floors() + static_cast<size_t>(d); }
  size_t size() const { return floored() + 1; }
  // Statistics: Sw (K x M), S1 (K x M x d), S2 (K x M x cs), and for the
  // diagonal W (K x M x d).
  size_t s1(int32_t k, int32_t j) const { return km() + (cells(k, M) + static_cast<size_t>(j)) * static_cast<size_t>(d); }
  size_t s2(int32_t k, int32_t j) const {
    return km() + km() * static_cast<size_t>(d) + (cells(k, M) + static_cast<size_t>(j)) * cs();
  }
  size_t w(int32_t k, int32_t j) const {
    return km() * (1 + static_cast<size_t>(d) + cs()) + (cells(k, M) + static_cast<size_t>(j)) * static_cast<size_t>(d);
  }
  size_t stats() const { return km() * (1 + static_cast<size_t>(d) + cs() + (full ? 0 : static_cast<size_t>(d))); }
};

bool shape_ok(int32_t dim) { return dim >= 1 && dim % 1024 >= 1 && dim / 1024 + 1 <= kMaxMix; }

GmmShape shape_of(int32_t family, int32_t K, int32_t dim) {
  return {K, dim / 1024 + 1, dim % 1024, family == ORVANET_GMM_FULL};
}
GmmShape shape_of(const orvanet_model *m) { return shape_of(m->family, m->K, m->dim); }

int64_t diag_params_size(int32_t K, int32_t dim) {
  return shape_ok(dim) ? static_cast<int64_t>(shape_of(ORVANET_GMM_DIAG, K, dim).size()) : 0;
}
int64_t full_params_size(int32_t K, int32_t dim) {
  return shape_ok(dim) && dim % 1024 <= kMaxDim ? static_cast<int64_t>(shape_of(ORVANET_GMM_FULL, K, dim).size()) : 0;
}
int32_t gmm_obs_width(int32_t dim) { return dim % 1024; }
int64_t diag_stats_size(int32_t K, int32_t dim) { return static_cast<int64_t>(shape_of(ORVANET_GMM_DIAG, K, dim).stats()); }
int64_t full_stats_size(int32_t K, int32_t dim) { return static_cast<int64_t>(shape_of(ORVANET_GMM_FULL, K, dim).stats()); }
bool gmm_value_ok(double v, int32_t) { return std::isfinite(v); }

bool gmm_params_valid(const orvanet_model *m) {
  const GmmShape g = shape_of(m);
  const double *p = m->params;
  for (int32_t k = 0; k < g.K; ++k) {
    double total = 0.0;
    for (int32_t j = 0; j < g.M; ++j) {
      const double w = p[g.weight(k, j)];
      if (!(w >= 0.0 && w < HUGE_VAL)) return false;
      total = total + w;
      for (int32_t q = 0; q < g.d; ++q)
        if (!std::isfinite(p[g.mean(k, j) + static_cast<size_t>(q)])) return false;
      if (g.full) {
        if (!covariance_usable(p + g.cov(k, j), g.d)) return false;
      } else {
        for (int32_t q = 0; q < g.d; ++q) {
          const double v = p[g.cov(k, j) + static_cast<size_t>(q)];
          if (!(v >= DBL_MIN && v < HUGE_VAL)) return false;
        }
      }
    }
    if (!(total > 0.0)) return false;
  }
  for (int32_t q = 0; q < g.d; ++q) {
    const double f = p[g.floors() + static_cast<size_t>(q)];
    if (!(f >= DBL_MIN && f < HUGE_VAL)) return false;
  }
  const double f = p[g.floored()];
  return f >= 0.0 && f < HUGE_VAL;
}

// The constants of one call: log w per component, and per component the
// diagonal's c = -0.5 (log(2 pi) + log var) and h = 0.5 / var, or the
// full covariance's Cholesky factor.
struct Tables {
  Buffer<double> store;
  double *logw, *c, *h, *factor;
  Tables(const orvanet_model *m, const GmmShape &g)
      : store(g.km() * (1 + (g.full ? sq(g.d) : 2 * static_cast<size_t>(g.d)))) {
    if (!store.ok()) return;
    logw = store.get();
    c = logw + g.km();
    h = c + g.km() * static_cast<size_t>(g.d);
    factor = c;
    for (int32_t k = 0; k < g.K; ++k)
      for (int32_t j = 0; j < g.M; ++j) {
        const size_t kj = cells(k, g.M) + static_cast<size_t>(j);
        logw[kj] = det_log(m->params[g.weight(k, j)]);
        const double *cov = m->params + g.cov(k, j);
        if (g.full) {
          cholesky(cov, g.d, g.d, nullptr, factor + kj * sq(g.d));
        } else {
          for (int32_t q = 0; q < g.d; ++q) {
            c[kj * static_cast<size_t>(g.d) + static_cast<size_t>(q)] = -0.5 * (kLog2Pi + det_log(cov[q]));
            h[kj * static_cast<size_t>(g.d) + static_cast<size_t>(q)] = 0.5 / cov[q];
          }
        }
      }
  }
  bool ok() const { return store.ok(); }
};

// lc[j] = log w_j + log N_j(x) over the observed dimensions idx[0..seen),
// for the components of state k (seen == d: every dimension).
void component_logs(const orvanet_model *m, const GmmShape &g, const Tables &t, const double *x,
                    const int32_t *idx, int32_t seen, int32_t k, double *lc) {
  double r[kMaxDim], sub[kMaxDim * kMaxDim];
  for (int32_t j = 0; j < g.M; ++j) {
    const size_t kj = cells(k, g.M) + static_cast<size_t>(j);
    const double *mu = m->params + g.mean(k, j);
    double s;
    if (g.full) {
      if (seen == g.d) {
        for (int32_t q = 0; q < g.d; ++q) r[q] = x[q] - mu[q];
        s = gauss_log(t.factor + kj * sq(g.d), g.d, r);
      } else {
        sub_cholesky(m->params + g.cov(k, j), g.d, idx, seen, sub);
        for (int32_t a = 0; a < seen; ++a) r[a] = x[idx[a]] - mu[idx[a]];
        s = gauss_log(sub, seen, r);
      }
    } else {
      const double *ck = t.c + kj * static_cast<size_t>(g.d), *hk = t.h + kj * static_cast<size_t>(g.d);
      s = 0.0;
      for (int32_t a = 0; a < seen; ++a) {
        const int32_t q = seen == g.d ? a : idx[a];
        const double dx = x[q] - mu[q];
        s = s + (ck[q] - (dx * dx) * hk[q]);
      }
    }
    lc[j] = t.logw[kj] + s;
  }
}

// log of the sum over j of exp(lc[j]): the largest plus the log of the
// running total of exp(lc[j] - largest); -inf when every lc is.
double state_log(const double *lc, int32_t M) {
  double top = lc[0];
  for (int32_t j = 1; j < M; ++j) top = lc[j] > top ? lc[j] : top;
  if (top == -HUGE_VAL) return -HUGE_VAL;
  double s = 0.0;
  for (int32_t j = 0; j < M; ++j) s = s + det_exp(lc[j] - top);
  return top + det_log(s);
}

int gmm_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp, int64_t *where) {
  const GmmShape g = shape_of(m);
  bool any_gap = false;
  const int status = check_rows(n, g.d, x, &any_gap, where);
  if (status != ORVANET_OK) return status;
  Tables t(m, g);
  if (!t.ok()) return ORVANET_ERR_NO_MEMORY;
  double lc[kMaxMix];
  int32_t idx[1024];
  for (int32_t i = 0; i < n; ++i) {
    const double *xt = x + cells(i, g.d);
    double *row = logp + cells(i, g.K);
    const int32_t seen = any_gap ? observed_indices(xt, g.d, idx) : g.d;
    for (int32_t k = 0; k < g.K; ++k) {
      if (seen == 0) {
        row[k] = 0.0;
        continue;
      }
      component_logs(m, g, t, xt, idx, seen, k, lc);
      row[k] = state_log(lc, g.M);
    }
  }
  return ORVANET_OK;
}

// Per row and state, the responsibilities r_j = w[t][k] exp(lc[j] -
// state_log) share the state's weight among its components, and each
// component's sums take r_j as the Gaussian's take w: Sw += r; S1 += r (y -
// mu); S2 += (r (y_q - mu_q)) (y_r - mu_r) (+ r V for a partly observed row
// of a full component, y and V its conditional moments; the diagonal skips
// missing dimensions and counts W per dimension). If the call's constants
// cannot be had, nothing is added (the E-step's likelihoods, computed first,
// already needed them).
void gmm_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *,
                    double *sums) {
  const GmmShape g = shape_of(m);
  Tables t(m, g);
  if (!t.ok()) return;
  double lc[kMaxMix], xhat[kMaxDim], cond[kMaxDim * kMaxDim], dx[1024];
  int32_t idx[1024];
  bool any_gap = false;
  for (size_t i = 0; i < cells(n, g.d); ++i) any_gap = any_gap | is_missing(x[i]);
  for (int32_t i = 0; i < n; ++i) {
    const double *xt = x + cells(i, g.d), *wt = w + cells(i, g.K);
    const int32_t seen = any_gap ? observed_indices(xt, g.d, idx) : g.d;
    if (seen == 0) continue;
    for (int32_t k = 0; k < g.K; ++k) {
      component_logs(m, g, t, xt, idx, seen, k, lc);
      const double l = state_log(lc, g.M);
      if (l == -HUGE_VAL) continue;
      for (int32_t j = 0; j < g.M; ++j) {
        const double r = wt[k] * det_exp(lc[j] - l);
        const double *mu = m->params + g.mean(k, j);
        double *s1 = sums + g.s1(k, j), *s2 = sums + g.s2(k, j);
        sums[cells(k, g.M) + static_cast<size_t>(j)] = sums[cells(k, g.M) + static_cast<size_t>(j)] + r;
        if (!g.full) {
          double *W = sums + g.w(k, j);
          for (int32_t a = 0; a < seen; ++a) {
            const int32_t q = seen == g.d ? a : idx[a];
            const double d0 = xt[q] - mu[q], rd = r * d0;
            s1[q] = s1[q] + rd;
            s2[q] = s2[q] + rd * d0;
            W[q] = W[q] + r;
          }
          continue;
        }
        const double *v = xt;
        if (seen < g.d) {
          conditional(mu, m->params + g.cov(k, j), g.d, xt, idx, seen, xhat, cond);
          v = xhat;
        }
        for (int32_t q = 0; q < g.d; ++q) {
          dx[q] = v[q] - mu[q];
          s1[q] = s1[q] + r * dx[q];
        }
        for (int32_t q = 0; q < g.d; ++q) {
          const double rd = r * dx[q];
          double *bq = s2 + cells(q, g.d);
          if (seen == g.d) {
            for (int32_t c = 0; c <= q; ++c) bq[c] = bq[c] + rd * dx[c];
          } else {
            const double *cq = cond + cells(q, g.d);
            for (int32_t c = 0; c <= q; ++c) bq[c] = bq[c] + (rd * dx[c] + r * cq[c]);
          }
        }
      }
    }
  }
}

// weights = Sw / (sum over j of Sw); mean = mu + S1/Sw (diagonal: S1/W
// per dimension); the diagonal's variance max(S2/W - (S1/W)^2, floor[q]);
// the full covariance (S2 - S1 S1^T / Sw) / Sw, floored as the full
// Gaussian's (floored count + 1). A state without weight keeps its
// parameters, and so does a component without weight (its weight 0).
int gmm_mstep(const orvanet_model *m, const double *sums, const double *, const double *, orvanet_model *out) {
  const GmmShape g = shape_of(m);
  Buffer<double> next(g.size());
  if (!next.ok()) return ORVANET_ERR_NO_MEMORY;
  double *p = next.get();
  std::memcpy(p, m->params, g.size() * sizeof(double));
  const double *floors = m->params + g.floors();
  double c[kMaxDim * kMaxDim];
  for (int32_t k = 0; k < g.K; ++k) {
    const double *sw = sums + cells(k, g.M);
    double total = 0.0;
    for (int32_t j = 0; j < g.M; ++j) total = total + sw[j];
    if (!(total > 0.0)) continue;
    for (int32_t j = 0; j < g.M; ++j) {
      p[g.weight(k, j)] = sw[j] / total;
      const double W0 = sw[j];
      if (!(W0 > 0.0)) continue;
      const double *mu = m->params + g.mean(k, j), *s1 = sums + g.s1(k, j), *s2 = sums + g.s2(k, j);
      if (!g.full) {
        const double *W = sums + g.w(k, j);
        for (int32_t q = 0; q < g.d; ++q) {
          if (!(W[q] > 0.0)) continue;
          const double a = s1[q] / W[q], v = s2[q] / W[q] - a * a;
          if (!std::isfinite(mu[q] + a) || !std::isfinite(v) || !std::isfinite(a * a)) return ORVANET_ERR_RANGE;
          p[g.mean(k, j) + static_cast<size_t>(q)] = mu[q] + a;
          p[g.cov(k, j) + static_cast<size_t>(q)] = v >= floors[q] ? v : floors[q];
        }
        continue;
      }
      for (int32_t q = 0; q < g.d; ++q) {
        const double v = mu[q] + s1[q] / W0;
        if (!std::isfinite(v)) return ORVANET_ERR_RANGE;
        p[g.mean(k, j) + static_cast<size_t>(q)] = v;
      }
      for (int32_t q = 0; q < g.d; ++q)
        for (int32_t r = 0; r <= q; ++r) {
          const double v = (s2[cells(q, g.d) + static_cast<size_t>(r)] - s1[q] * (s1[r] / W0)) / W0;
          if (!std::isfinite(v)) return ORVANET_ERR_RANGE;
          c[cells(q, g.d) + static_cast<size_t>(r)] = v;
          c[cells(r, g.d) + static_cast<size_t>(q)] = v;
        }
      bool floored = false;
      if (!floor_covariance(c, g.d, floors, &floored)) return ORVANET_ERR_NOT_POSITIVE_DEFINITE;
      std::memcpy(p + g.cov(k, j), c, sq(g.d) * sizeof(double));
      if (floored) p[g.floored()] = p[g.floored()] + 1.0;
    }
  }
  std::memcpy(out->params, p, g.size() * sizeof(double));
  return ORVANET_OK;
}

// State k's bins (the diagonal Gaussian's start) give its components:
// weights 1/n_mix, means spread over the bin's mean +- one standard
// deviation, (2j - (n_mix - 1)) / n_mix of it in each dimension (later
// restarts add a normal draw of half a standard deviation to each), and
// the bin's variances (full: D R D, R the data's correlation, or its
// diagonal where that is not positive definite). The floors are the
// default ones, 1e-6 of each column's variance (1e-6 for a constant one).
int gmm_init(orvanet_model *out, int64_t n_total, const double *x, int32_t restart, Rng &rng, int64_t *where) {
  const GmmShape g = shape_of(out);
  const int32_t K = g.K, d = g.d;
  Buffer<double> work(2 * cells(K, d) + 2 * static_cast<size_t>(d) + sq(d));
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  double *mean = work.get(), *var = mean + cells(K, d), *col_mean = var + cells(K, d), *col_var = col_mean + d,
         *corr = col_var + d;
  const int status = bin_start(n_total, x, K, d, restart, rng, mean, var, col_mean, col_var, where);
  if (status != ORVANET_OK) return status;
  if (g.full) data_correlation(n_total, x, d, col_mean, col_var, corr);
  double *p = out->params;
  for (int32_t k = 0; k < K; ++k)
    for (int32_t j = 0; j < g.M; ++j) {
      p[g.weight(k, j)] = 1.0 / g.M;
      const double offset = static_cast<double>(2 * j - (g.M - 1)) / g.M;
      for (int32_t q = 0; q < d; ++q) {
        const size_t kq = cells(k, d) + static_cast<size_t>(q);
        const double sd = std::sqrt(var[kq]);
        const double jitter = restart == 0 ? 0.0 : 0.5 * rng_normal(rng);
        p[g.mean(k, j) + static_cast<size_t>(q)] = mean[kq] + (offset + jitter) * sd;
      }
      double *cov = p + g.cov(k, j);
      if (!g.full) {
        for (int32_t q = 0; q < d; ++q) cov[q] = var[cells(k, d) + static_cast<size_t>(q)];
        continue;
      }
      for (int32_t q = 0; q < d; ++q)
        for (int32_t r = 0; r < d; ++r) {
          const double sq_ = std::sqrt(var[cells(k, d) + static_cast<size_t>(q)]),
                       sr = std::sqrt(var[cells(k, d) + static_cast<size_t>(r)]);
          cov[cells(q, d) + static_cast<size_t>(r)] = q == r ? var[cells(k, d) + static_cast<size_t>(q)]
                                                              : (sq_ * corr[cells(q, d) + static_cast<size_t>(r)]) * sr;
        }
      if (!covariance_usable(cov, d))
        for (int32_t q = 0; q < d; ++q)
          for (int32_t r = 0; r < d; ++r)
            if (q != r) cov[cells(q, d) + static_cast<size_t>(r)] = 0.0;
    }
  for (int32_t q = 0; q < d; ++q)
    p[g.floors() + static_cast<size_t>(q)] = col_var[q] > 0.0 ? std::max(1e-6 * col_var[q], DBL_MIN) : 1e-6;
  p[g.floored()] = 0.0;
  return ORVANET_OK;
}

// A component drawn from the state's weights, then its Gaussian: mean + L z
// (diagonal: mean + sqrt(var) z).
void gmm_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) {
  const GmmShape g = shape_of(m);
  const int32_t j = rng_categorical(rng, m->params + g.weight(k, 0), g.M);
  const double *mu = m->params + g.mean(k, j), *cov = m->params + g.cov(k, j);
  double z[1024], L[kMaxDim * kMaxDim];
  for (int32_t q = 0; q < g.d; ++q) z[q] = rng_normal(rng);
  if (!g.full) {
    for (int32_t q = 0; q < g.d; ++q) out[q] = mu[q] + std::sqrt(cov[q]) * z[q];
    return;
  }
  if (!cholesky(cov, g.d, g.d, nullptr, L)) return;  // refused by gmm_params_valid
  for (int32_t q = 0; q < g.d; ++q) {
    double s = 0.0;
    for (int32_t c = 0; c <= q; ++c) s = s + L[cells(q, g.d) + static_cast<size_t>(c)] * z[c];
    out[q] = mu[q] + s;
  }
}

}  // namespace

// The states keep the fit's order (as hmmlearn's GMMHMM): no ordering key.
const Family kGmmDiagFamily = {
    ORVANET_GMM_DIAG,    1,
    false,               diag_params_size,
    gmm_obs_width,       diag_stats_size,
    gmm_params_valid,    gmm_value_ok,
    gmm_log_likelihoods, gmm_accumulate,
    gmm_mstep,           nullptr,
    gmm_init,            nullptr,
    gmm_draw,
    nullptr,  // no standard errors yet
};

const Family kGmmFullFamily = {
    ORVANET_GMM_FULL,    1,
    false,               full_params_size,
    gmm_obs_width,       full_stats_size,
    gmm_params_valid,    gmm_value_ok,
    gmm_log_likelihoods, gmm_accumulate,
    gmm_mstep,           nullptr,
    gmm_init,            nullptr,
    gmm_draw,
    nullptr,  // no standard errors yet
};

}  // namespace orvanet_models
