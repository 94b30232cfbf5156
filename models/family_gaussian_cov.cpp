// family_gaussian_cov.cpp - the Gaussian families with a full, a tied and a
// spherical covariance (the diagonal one is family_gaussian.cpp).
//
// Contents: the shared pieces (cholesky, the observed sub-block's factor,
// the conditional moments of a row's missing dimensions, the quantile
// start, the recentring rule), and three rows: kGaussianFullFamily,
// kGaussianTiedFamily, kGaussianSphericalFamily, each with its parameter
// check, log-densities, weighted sums, M-step (the covariance floored until
// its Cholesky factor exists), start, ordering key and draw; the
// spherical's free parametrisation for standard errors (kSphericalFree)
// and its emission priors (sph_mstep_prior, sph_log_prior).
//
// Layouts (include/orvanet_models.h, section 14, says the same):
//   full       params: K rows of [mean (d), covariance (d x d, row-major),
//              floored (1)]; stats: S1 (K x d), S2 (K x d x d, lower
//              triangle), W (K)
//   tied       params: means (K x d), covariance (d x d), floored (1);
//              stats as full
//   spherical  params: K rows of [mean (d), variance (1)]; stats: S1, S2,
//              W, each K x d, as the diagonal Gaussian's
// Every density goes through a Cholesky factor L (covariance = L L^T)
// computed once per call; a row with missing dimensions uses the factor of
// its observed sub-block. The E-step of full and tied takes a partly
// observed row's missing dimensions at their conditional mean given the
// observed ones and adds their conditional covariance to the scatter (the
// EM step for missing values), so that the log-likelihood never falls.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "detmath.h"
#include "covariance.h"
#include "family.h"
#include "internal.h"
#include "orvanet_models.h"
#include "random.h"

namespace orvanet_models {

using std::int32_t;
using std::int64_t;
using std::size_t;

namespace {
constexpr double kLog2Pi = 1.8378770664093453;
constexpr int32_t kMaxDim = ORVANET_COV_MAX_DIM;
}  // namespace

// The lower Cholesky factor L (n x n, row-major, zeros above the diagonal)
// of the symmetric matrix whose lower triangle is a[i * lda + j] (j <= i).
// Each pivot (the variance of dimension q given the dimensions before it)
// must be at least min_pivot[q] (or DBL_MIN where min_pivot is NULL) and
// finite; false otherwise. Every sum runs in ascending j.
bool cholesky(const double *a, int32_t lda, int32_t n, const double *min_pivot, double *L) {
  for (int32_t q = 0; q < n; ++q) {
    for (int32_t i = q; i < n; ++i) {
      double s = a[cells(i, lda) + static_cast<size_t>(q)];
      for (int32_t j = 0; j < q; ++j) s = s - L[cells(i, n) + static_cast<size_t>(j)] * L[cells(q, n) + static_cast<size_t>(j)];
      if (i == q) {
        const double least = min_pivot != nullptr ? min_pivot[q] : DBL_MIN;
        if (!(s >= least) || !(s < HUGE_VAL)) return false;
        L[cells(q, n) + static_cast<size_t>(q)] = std::sqrt(s);
      } else {
        L[cells(i, n) + static_cast<size_t>(q)] = s / L[cells(q, n) + static_cast<size_t>(q)];
      }
    }
    for (int32_t j = q + 1; j < n; ++j) L[cells(q, n) + static_cast<size_t>(j)] = 0.0;
  }
  return true;
}

// The factor of the sub-block of the d x d covariance `cov` on the m
// dimensions idx[0..m-1]. A pivot that rounding has taken below DBL_MIN
// (the sub-block of a positive definite matrix is one) is kept at DBL_MIN.
void sub_cholesky(const double *cov, int32_t d, const int32_t *idx, int32_t m, double *L) {
  for (int32_t q = 0; q < m; ++q) {
    for (int32_t i = q; i < m; ++i) {
      double s = cov[cells(idx[i], d) + static_cast<size_t>(idx[q])];
      for (int32_t j = 0; j < q; ++j) s = s - L[cells(i, m) + static_cast<size_t>(j)] * L[cells(q, m) + static_cast<size_t>(j)];
      if (i == q) {
        L[cells(q, m) + static_cast<size_t>(q)] = std::sqrt(s >= DBL_MIN ? s : DBL_MIN);
      } else {
        L[cells(i, m) + static_cast<size_t>(q)] = s / L[cells(q, m) + static_cast<size_t>(q)];
      }
    }
  }
}

// log N(r; 0, L L^T) for the residual r[0..m-1]: -(m log(2 pi) + |z|^2) / 2
// - sum of log L[q][q], z solving L z = r (z overwrites r).
double gauss_log(const double *L, int32_t m, double *r) {
  double quad = 0.0, half_logdet = 0.0;
  for (int32_t q = 0; q < m; ++q) {
    double s = r[q];
    for (int32_t j = 0; j < q; ++j) s = s - L[cells(q, m) + static_cast<size_t>(j)] * r[j];
    r[q] = s / L[cells(q, m) + static_cast<size_t>(q)];
    quad = quad + r[q] * r[q];
    half_logdet = half_logdet + det_log(L[cells(q, m) + static_cast<size_t>(q)]);
  }
  return -0.5 * (static_cast<double>(m) * kLog2Pi + quad) - half_logdet;
}

namespace {

// The full and tied families share everything but where state k's
// covariance lies.
struct CovLayout {
  int32_t K, d;
  bool tied;
  size_t row() const { return static_cast<size_t>(d) + sq(d) + 1; }
  size_t mean(int32_t k) const { return tied ? cells(k, d) : static_cast<size_t>(k) * row(); }
  size_t cov(int32_t k) const { return tied ? cells(K, d) : static_cast<size_t>(k) * row() + static_cast<size_t>(d); }
  size_t floored() const { return tied ? cells(K, d) + sq(d) : 0; }  // tied only; full: cov(k) + d*d
  int32_t n_cov() const { return tied ? 1 : K; }
  size_t floored_of(int32_t c) const { return tied ? floored() : cov(c) + sq(d); }
};

CovLayout layout_of(const orvanet_model *m) { return {m->K, m->dim, m->family == ORVANET_GAUSSIAN_TIED}; }

int64_t full_params_size(int32_t K, int32_t d) {
  return d > kMaxDim ? 0 : static_cast<int64_t>(K) * (d + static_cast<int64_t>(d) * d + 1);
}
int64_t tied_params_size(int32_t K, int32_t d) {
  return d > kMaxDim ? 0 : static_cast<int64_t>(K) * d + static_cast<int64_t>(d) * d + 1;
}
int32_t cov_obs_width(int32_t d) { return d; }
int64_t cov_stats_size(int32_t K, int32_t d) {
  return static_cast<int64_t>(K) * d + static_cast<int64_t>(K) * d * d + K;
}
bool cov_value_ok(double v, int32_t) { return std::isfinite(v); }

}  // namespace

// A covariance is usable when finite, exactly symmetric and positive
// definite (every pivot of its factor at least DBL_MIN).
bool covariance_usable(const double *c, int32_t d) {
  double L[kMaxDim * kMaxDim];
  for (int32_t q = 0; q < d; ++q)
    for (int32_t r = 0; r < d; ++r) {
      const double v = c[cells(q, d) + static_cast<size_t>(r)];
      if (!std::isfinite(v) || v != c[cells(r, d) + static_cast<size_t>(q)]) return false;
    }
  return cholesky(c, d, d, nullptr, L);
}

namespace {

bool cov_params_valid(const orvanet_model *m) {
  const CovLayout L = layout_of(m);
  for (int32_t k = 0; k < L.K; ++k)
    for (int32_t q = 0; q < L.d; ++q)
      if (!std::isfinite(m->params[L.mean(k) + static_cast<size_t>(q)])) return false;
  for (int32_t c = 0; c < L.n_cov(); ++c) {
    const double f = m->params[L.floored_of(c)];
    if (!(f >= 0.0 && f < HUGE_VAL)) return false;
    if (!covariance_usable(m->params + L.cov(c), L.d)) return false;
  }
  return true;
}

}  // namespace

// First the data: an infinity is refused with its row; whether a row is
// partly observed chooses its path.
int check_rows(int32_t n, int32_t d, const double *x, bool *any_gap, int64_t *where) {
  *any_gap = false;
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d);
    bool infinite = false;
    for (int32_t q = 0; q < d; ++q) {
      infinite = infinite | std::isinf(xt[q]);
      *any_gap = *any_gap | is_missing(xt[q]);
    }
    if (infinite) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
  }
  return ORVANET_OK;
}

namespace {

int cov_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp, int64_t *where) {
  const CovLayout Lo = layout_of(m);
  const int32_t K = Lo.K, d = Lo.d;
  bool any_gap = false;
  const int status = check_rows(n, d, x, &any_gap, where);
  if (status != ORVANET_OK) return status;
  // The factors of the covariances, once per call.
  Buffer<double> factors(cells(Lo.n_cov(), 1) * sq(d));
  if (!factors.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t c = 0; c < Lo.n_cov(); ++c)
    if (!cholesky(m->params + Lo.cov(c), d, d, nullptr, factors.get() + cells(c, 1) * sq(d))) return ORVANET_ERR_ARGUMENT;
  double r[kMaxDim], sub[kMaxDim * kMaxDim];
  int32_t idx[kMaxDim];
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d);
    double *row = logp + cells(t, K);
    const int32_t seen = any_gap ? observed_indices(xt, d, idx) : d;
    if (seen == 0) {
      for (int32_t k = 0; k < K; ++k) row[k] = 0.0;
      continue;
    }
    for (int32_t k = 0; k < K; ++k) {
      const double *mk = m->params + Lo.mean(k);
      if (seen == d) {
        for (int32_t q = 0; q < d; ++q) r[q] = xt[q] - mk[q];
        row[k] = gauss_log(factors.get() + cells(Lo.tied ? 0 : k, 1) * sq(d), d, r);
        continue;
      }
      // The observed sub-block's own factor (tied: the same for every state).
      if (!Lo.tied || k == 0) sub_cholesky(m->params + Lo.cov(k), d, idx, seen, sub);
      for (int32_t j = 0; j < seen; ++j) r[j] = xt[idx[j]] - mk[idx[j]];
      row[k] = gauss_log(sub, seen, r);
    }
  }
  return ORVANET_OK;
}

}  // namespace

// The conditional mean of the missing dimensions of x (written into xhat,
// which holds x at the observed ones) and their conditional covariance
// cond (d x d, non-zero only where both dimensions are missing), under
// mean mu and covariance cov; idx holds the `seen` observed dimensions.
void conditional(const double *mu, const double *cov, int32_t d, const double *x, const int32_t *idx, int32_t seen,
                 double *xhat, double *cond) {
  double L[kMaxDim * kMaxDim], z[kMaxDim * kMaxDim], beta[kMaxDim];
  int32_t miss[kMaxDim];
  bool observed[kMaxDim];
  for (int32_t q = 0; q < d; ++q) observed[q] = false;
  for (int32_t j = 0; j < seen; ++j) observed[idx[j]] = true;
  int32_t u = 0;
  for (int32_t q = 0; q < d; ++q)
    if (!observed[q]) miss[u++] = q;
  sub_cholesky(cov, d, idx, seen, L);
  // beta = cov_oo^-1 (x_o - mu_o): L y = r, then L^T beta = y.
  for (int32_t i = 0; i < seen; ++i) {
    double s = x[idx[i]] - mu[idx[i]];
    for (int32_t j = 0; j < i; ++j) s = s - L[cells(i, seen) + static_cast<size_t>(j)] * beta[j];
    beta[i] = s / L[cells(i, seen) + static_cast<size_t>(i)];
  }
  for (int32_t i = seen - 1; i >= 0; --i) {
    double s = beta[i];
    for (int32_t j = i + 1; j < seen; ++j) s = s - L[cells(j, seen) + static_cast<size_t>(i)] * beta[j];
    beta[i] = s / L[cells(i, seen) + static_cast<size_t>(i)];
  }
  for (int32_t q = 0; q < d; ++q) xhat[q] = x[q];
  for (int32_t a = 0; a < u; ++a) {
    const int32_t q = miss[a];
    double s = mu[q];
    for (int32_t j = 0; j < seen; ++j) s = s + cov[cells(q, d) + static_cast<size_t>(idx[j])] * beta[j];
    xhat[q] = s;
  }
  // z = L^-1 cov_ou (seen x u), then cond_uu = cov_uu - z^T z.
  for (int32_t a = 0; a < u; ++a) {
    for (int32_t i = 0; i < seen; ++i) {
      double s = cov[cells(idx[i], d) + static_cast<size_t>(miss[a])];
      for (int32_t j = 0; j < i; ++j) s = s - L[cells(i, seen) + static_cast<size_t>(j)] * z[cells(j, u) + static_cast<size_t>(a)];
      z[cells(i, u) + static_cast<size_t>(a)] = s / L[cells(i, seen) + static_cast<size_t>(i)];
    }
  }
  std::memset(cond, 0, sq(d) * sizeof(double));
  for (int32_t a = 0; a < u; ++a)
    for (int32_t b = 0; b <= a; ++b) {
      double s = cov[cells(miss[a], d) + static_cast<size_t>(miss[b])];
      for (int32_t i = 0; i < seen; ++i) s = s - z[cells(i, u) + static_cast<size_t>(a)] * z[cells(i, u) + static_cast<size_t>(b)];
      cond[cells(miss[a], d) + static_cast<size_t>(miss[b])] = s;
      cond[cells(miss[b], d) + static_cast<size_t>(miss[a])] = s;
    }
}

namespace {

// S1[k] += w (x - c), S2[k][q][r] += (w (x_q - c_q)) (x_r - c_r) for r <= q
// (plus w cond[q][r] for a partly observed row), W[k] += w; c the centre
// (the model's means unless given). Rows wholly missing add nothing.
void cov_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *centre,
                    double *sums) {
  const CovLayout Lo = layout_of(m);
  const int32_t K = Lo.K, d = Lo.d;
  double *s1 = sums, *s2 = sums + cells(K, d), *s0 = s2 + cells(K, 1) * sq(d);
  double dx[kMaxDim], xhat[kMaxDim], cond[kMaxDim * kMaxDim];
  int32_t idx[kMaxDim];
  bool any_gap = false;
  for (size_t i = 0; i < cells(n, d); ++i) any_gap = any_gap | is_missing(x[i]);
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d), *wt = w + cells(t, K);
    const int32_t seen = any_gap ? observed_indices(xt, d, idx) : d;
    if (seen == 0) continue;
    for (int32_t k = 0; k < K; ++k) {
      const double wk = wt[k];
      const double *mu = m->params + Lo.mean(k);
      const double *ck = centre != nullptr ? centre + cells(k, d) : mu;
      const double *v = xt;
      if (seen < d) {
        conditional(mu, m->params + Lo.cov(k), d, xt, idx, seen, xhat, cond);
        v = xhat;
      }
      double *a = s1 + cells(k, d), *b = s2 + cells(k, 1) * sq(d);
      for (int32_t q = 0; q < d; ++q) {
        dx[q] = v[q] - ck[q];
        a[q] = a[q] + wk * dx[q];
      }
      for (int32_t q = 0; q < d; ++q) {
        const double wd = wk * dx[q];
        double *bq = b + cells(q, d);
        if (seen == d) {
          for (int32_t r = 0; r <= q; ++r) bq[r] = bq[r] + wd * dx[r];
        } else {
          const double *cq = cond + cells(q, d);
          for (int32_t r = 0; r <= q; ++r) bq[r] = bq[r] + (wd * dx[r] + wk * cq[r]);
        }
      }
      s0[k] = s0[k] + wk;
    }
  }
}

}  // namespace

// The covariance `c` (full d x d, symmetric) made usable for the M-step:
// kept when its factor has every pivot at least var_floor[q]; otherwise
// t var_floor[q] is added to its diagonal, t = 1, 2, 4, ..., until that
// holds (and *floored is set). False when no finite t does.
bool floor_covariance(double *c, int32_t d, const double *var_floor, bool *floored) {
  double L[kMaxDim * kMaxDim], base[kMaxDim];
  *floored = false;
  if (cholesky(c, d, d, var_floor, L)) return true;
  *floored = true;
  for (int32_t q = 0; q < d; ++q) base[q] = c[cells(q, d) + static_cast<size_t>(q)];
  for (double t = 1.0; t < HUGE_VAL; t = t * 2.0) {
    bool finite = true;
    for (int32_t q = 0; q < d; ++q) {
      const double v = base[q] + t * var_floor[q];
      finite = finite && v < HUGE_VAL;
      c[cells(q, d) + static_cast<size_t>(q)] = v;
    }
    if (!finite) return false;
    if (cholesky(c, d, d, var_floor, L)) return true;
  }
  return false;
}

namespace {

int cov_mstep(const orvanet_model *m, const double *sums, const double *centre, const double *var_floor,
              orvanet_model *out) {
  const CovLayout Lo = layout_of(m);
  const int32_t K = Lo.K, d = Lo.d;
  const double *s1 = sums, *s2 = sums + cells(K, d), *s0 = s2 + cells(K, 1) * sq(d);
  const size_t np = static_cast<size_t>(orvanet_params_size(m->family, K, d));
  // The new parameters are made in `next` and copied out at the end, so
  // that a failure leaves `out` as it was.
  Buffer<double> next(np);
  if (!next.ok()) return ORVANET_ERR_NO_MEMORY;
  double *p = next.get();
  std::memcpy(p, m->params, np * sizeof(double));
  for (int32_t k = 0; k < K; ++k) {
    const double W = s0[k];
    if (!(W > 0.0)) continue;
    const double *ck = centre != nullptr ? centre + cells(k, d) : m->params + Lo.mean(k);
    for (int32_t q = 0; q < d; ++q) {
      const double v = ck[q] + s1[cells(k, d) + static_cast<size_t>(q)] / W;
      if (!std::isfinite(v)) return ORVANET_ERR_RANGE;
      p[Lo.mean(k) + static_cast<size_t>(q)] = v;
    }
  }
  // The scatter of state k about its new mean: S2 - S1 S1^T / W, each entry
  // S2[q][r] - S1[q] (S1[r] / W).
  auto scatter = [&](int32_t k, int32_t q, int32_t r) {
    const double *a = s1 + cells(k, d);
    const double W = s0[k];
    return s2[cells(k, 1) * sq(d) + cells(q, d) + static_cast<size_t>(r)] - a[q] * (a[r] / W);
  };
  double c[kMaxDim * kMaxDim];
  for (int32_t cv = 0; cv < Lo.n_cov(); ++cv) {
    double total = 0.0;
    if (Lo.tied) {
      for (int32_t k = 0; k < K; ++k) total = total + (s0[k] > 0.0 ? s0[k] : 0.0);
    } else {
      total = s0[cv];
    }
    if (!(total > 0.0)) continue;
    for (int32_t q = 0; q < d; ++q)
      for (int32_t r = 0; r <= q; ++r) {
        double s = 0.0;
        if (Lo.tied) {
          // Summed over the states in ascending k.
          for (int32_t k = 0; k < K; ++k)
            if (s0[k] > 0.0) s = s + scatter(k, q, r);
        } else {
          s = scatter(cv, q, r);
        }
        const double v = s / total;
        if (!std::isfinite(v)) return ORVANET_ERR_RANGE;
        c[cells(q, d) + static_cast<size_t>(r)] = v;
        c[cells(r, d) + static_cast<size_t>(q)] = v;
      }
    bool floored = false;
    if (!floor_covariance(c, d, var_floor, &floored)) return ORVANET_ERR_NOT_POSITIVE_DEFINITE;
    std::memcpy(p + Lo.cov(cv), c, sq(d) * sizeof(double));
    if (floored) p[Lo.floored_of(cv)] = p[Lo.floored_of(cv)] + 1.0;
  }
  std::memcpy(out->params, p, np * sizeof(double));
  return ORVANET_OK;
}

// The recentring rule of the diagonal Gaussian (orvanet_recentre) on the
// diagonal of the sums: weight(k, q), S1 at s1[k d + q], S2's diagonal at
// s2[k * stride2 + q * step2].
template <typename Weight>
int recentre_rule(const orvanet_model *model, const double *mean, size_t mean_stride, const double *s1,
                  const double *s2, size_t stride2, size_t step2, Weight weight, const double *centre,
                  const double *var_floor, double *next_centre, int32_t *needed) {
  const int32_t K = model->K, d = model->dim;
  auto m_of = [&](int32_t k, int32_t q) {
    return centre != nullptr ? centre[cells(k, d) + static_cast<size_t>(q)] : mean[static_cast<size_t>(k) * mean_stride + static_cast<size_t>(q)];
  };
  bool again = false;
  for (int32_t k = 0; k < K && !again; ++k) {
    for (int32_t q = 0; q < d; ++q) {
      const double W = weight(k, q);
      if (!(W > 0.0)) continue;
      const double a = s1[cells(k, d) + static_cast<size_t>(q)] / W;
      const double second = s2[static_cast<size_t>(k) * stride2 + static_cast<size_t>(q) * step2] / W;
      const double shift = a * a, spread = std::max(second - shift, var_floor[q]);
      const bool far = !std::isfinite(second) || shift > ORVANET_RECENTRE_SHIFT * spread;
      const double mk = m_of(k, q);
      if (far && std::isfinite(mk + a) && mk + a != mk) {
        again = true;
        break;
      }
    }
  }
  if (!again) return ORVANET_OK;
  for (int32_t k = 0; k < K; ++k)
    for (int32_t q = 0; q < d; ++q) {
      const double W = weight(k, q), mk = m_of(k, q);
      const double moved = W > 0.0 ? mk + s1[cells(k, d) + static_cast<size_t>(q)] / W : mk;
      next_centre[cells(k, d) + static_cast<size_t>(q)] = std::isfinite(moved) ? moved : mk;
    }
  *needed = 1;
  return ORVANET_OK;
}

int cov_recentre(const orvanet_model *model, const double *sums, const double *centre, const double *var_floor,
                 double *next_centre, int32_t *needed) {
  const CovLayout Lo = layout_of(model);
  const int32_t K = Lo.K, d = Lo.d;
  const double *s1 = sums, *s2 = sums + cells(K, d), *s0 = s2 + cells(K, 1) * sq(d);
  return recentre_rule(model, model->params, Lo.tied ? static_cast<size_t>(d) : Lo.row(), s1, s2, sq(d),
                       static_cast<size_t>(d) + 1, [&](int32_t k, int32_t) { return s0[k]; }, centre, var_floor,
                       next_centre, needed);
}

}  // namespace

// The diagonal Gaussian's start: each dimension's quantile bins give state
// k the bin's mean and variance (mean[k d + q], var[k d + q]); the
// variance a degenerate bin cannot give is the data's shared out over the
// K states, as family_gaussian.cpp does. col_var[q] receives the
// dimension's variance.
int bin_start(int64_t n_total, const double *x, int32_t K, int32_t d, int32_t restart, Rng &rng, double *mean,
              double *var, double *col_mean, double *col_var, int64_t *where) {
  QuantileBins bins(K);
  if (!bins.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t q = 0; q < d; ++q) {
    const Column mv = column_moments(n_total, d, q, x);
    const int status = gaussian_column(mv, q, where);
    if (status != ORVANET_OK) return status;
    if (bins.fill(n_total, d, q, x, restart, rng) != ORVANET_OK) return ORVANET_ERR_NO_MEMORY;
    const double overall = mv.variance > 0.0 ? mv.variance : 1.0;
    const double fallback = std::max(overall / (static_cast<double>(K) * K), DBL_MIN);
    col_mean[q] = mv.mean;
    col_var[q] = mv.variance;
    for (int32_t k = 0; k < K; ++k) {
      const double v = bins.count[k] > 0.0 ? bins.dev[k] / bins.count[k] : 0.0;
      mean[cells(k, d) + static_cast<size_t>(q)] = bins.mean[k];
      var[cells(k, d) + static_cast<size_t>(q)] = v >= DBL_MIN && v < HUGE_VAL ? v : fallback;
    }
  }
  return ORVANET_OK;
}

// The data's correlation matrix (d x d), each entry over the rows where
// both dimensions are observed, about the columns' means; 0 off the
// diagonal for a constant column.
void data_correlation(int64_t n_total, const double *x, int32_t d, const double *col_mean, const double *col_var,
                      double *corr) {
  for (int32_t q = 0; q < d; ++q) {
    corr[cells(q, d) + static_cast<size_t>(q)] = 1.0;
    for (int32_t r = 0; r < q; ++r) {
      double s = 0.0, count = 0.0;
      for (int64_t t = 0; t < n_total; ++t) {
        const double a = x[cells(t, d) + static_cast<size_t>(q)], b = x[cells(t, d) + static_cast<size_t>(r)];
        if (is_missing(a) || is_missing(b)) continue;
        s = s + (a - col_mean[q]) * (b - col_mean[r]);
        count = count + 1.0;
      }
      double v = 0.0;
      if (count > 0.0 && col_var[q] > 0.0 && col_var[r] > 0.0) v = (s / count) / std::sqrt(col_var[q] * col_var[r]);
      if (!(v > -1.0 && v < 1.0)) v = 0.0;
      corr[cells(q, d) + static_cast<size_t>(r)] = v;
      corr[cells(r, d) + static_cast<size_t>(q)] = v;
    }
  }
}

namespace {

// Full: state k starts with the bins' means and the covariance D_k R D_k,
// R the data's correlation and D_k the bins' standard deviations; tied:
// the bins' means and the data's covariance (hmmlearn's tied start). Where
// that matrix has no factor (collinear columns), its diagonal alone.
int cov_init(orvanet_model *out, int64_t n_total, const double *x, int32_t restart, Rng &rng, int64_t *where) {
  const CovLayout Lo = layout_of(out);
  const int32_t K = Lo.K, d = Lo.d;
  Buffer<double> work(2 * cells(K, d) + 2 * static_cast<size_t>(d) + sq(d));
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  double *mean = work.get(), *var = mean + cells(K, d), *col_mean = var + cells(K, d), *col_var = col_mean + d,
         *corr = col_var + d;
  const int status = bin_start(n_total, x, K, d, restart, rng, mean, var, col_mean, col_var, where);
  if (status != ORVANET_OK) return status;
  data_correlation(n_total, x, d, col_mean, col_var, corr);
  for (int32_t k = 0; k < K; ++k)
    std::memcpy(out->params + Lo.mean(k), mean + cells(k, d), static_cast<size_t>(d) * sizeof(double));
  for (int32_t c = 0; c < Lo.n_cov(); ++c) {
    double *cov = out->params + Lo.cov(c);
    auto sd = [&](int32_t q) {
      if (!Lo.tied) return std::sqrt(var[cells(c, d) + static_cast<size_t>(q)]);
      return std::sqrt(col_var[q] >= DBL_MIN ? col_var[q] : 1.0);
    };
    for (int32_t q = 0; q < d; ++q)
      for (int32_t r = 0; r < d; ++r)
        cov[cells(q, d) + static_cast<size_t>(r)] = q == r ? sd(q) * sd(q) : (sd(q) * corr[cells(q, d) + static_cast<size_t>(r)]) * sd(r);
    if (!covariance_usable(cov, d))
      for (int32_t q = 0; q < d; ++q)
        for (int32_t r = 0; r < d; ++r)
          if (q != r) cov[cells(q, d) + static_cast<size_t>(r)] = 0.0;
    out->params[Lo.floored_of(c)] = 0.0;
  }
  return ORVANET_OK;
}

// States are ordered by their mean in the first dimension (full); the
// tied family keeps the fit's order (its shared covariance is no row of a
// state).
double full_order_key(const orvanet_model *m, int32_t k) { return m->params[layout_of(m).mean(k)]; }

// x = mean + L z, z standard normal, L the factor of the state's covariance.
void cov_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) {
  const CovLayout Lo = layout_of(m);
  const int32_t d = Lo.d;
  double L[kMaxDim * kMaxDim], z[kMaxDim];
  if (!cholesky(m->params + Lo.cov(k), d, d, nullptr, L)) return;  // refused by cov_params_valid
  for (int32_t q = 0; q < d; ++q) z[q] = rng_normal(rng);
  const double *mu = m->params + Lo.mean(k);
  for (int32_t q = 0; q < d; ++q) {
    double s = 0.0;
    for (int32_t j = 0; j <= q; ++j) s = s + L[cells(q, d) + static_cast<size_t>(j)] * z[j];
    out[q] = mu[q] + s;
  }
}

// --- spherical: one variance per state -----------------------------------

int64_t sph_params_size(int32_t K, int32_t d) { return static_cast<int64_t>(K) * (d + 1); }
int64_t sph_stats_size(int32_t K, int32_t d) { return 3 * static_cast<int64_t>(K) * d; }
size_t sph_row(int32_t d) { return static_cast<size_t>(d) + 1; }

bool sph_params_valid(const orvanet_model *m) {
  for (int32_t k = 0; k < m->K; ++k) {
    const double *row = m->params + static_cast<size_t>(k) * sph_row(m->dim);
    for (int32_t q = 0; q < m->dim; ++q)
      if (!std::isfinite(row[q])) return false;
    const double v = row[m->dim];
    if (!(v >= DBL_MIN) || !std::isfinite(v)) return false;
  }
  return true;
}

int sph_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp, int64_t *where) {
  const int32_t K = m->K, d = m->dim;
  bool any_gap = false;
  const int status = check_rows(n, d, x, &any_gap, where);
  if (status != ORVANET_OK) return status;
  // Per state: c = -0.5 (log(2 pi) + log var), h = 0.5 / var; the row's
  // density sums c - dx^2 h over its observed dimensions, ascending.
  Buffer<double> ch(2 * cells(1, K));
  if (!ch.ok()) return ORVANET_ERR_NO_MEMORY;
  double *c = ch.get(), *h = c + K;
  for (int32_t k = 0; k < K; ++k) {
    const double v = m->params[static_cast<size_t>(k) * sph_row(d) + static_cast<size_t>(d)];
    c[k] = -0.5 * (kLog2Pi + det_log(v));
    h[k] = 0.5 / v;
  }
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d);
    for (int32_t k = 0; k < K; ++k) {
      const double *mk = m->params + static_cast<size_t>(k) * sph_row(d);
      double s = 0.0;
      for (int32_t q = 0; q < d; ++q) {
        if (is_missing(xt[q])) continue;
        const double dx = xt[q] - mk[q];
        s = s + (c[k] - (dx * dx) * h[k]);
      }
      logp[cells(t, K) + static_cast<size_t>(k)] = s;
    }
  }
  return ORVANET_OK;
}

// The diagonal Gaussian's sums: S1 = sum of w (x - c), S2 = sum of
// (w (x - c)) (x - c), W = sum of w, per state and dimension, over the
// observed values.
void sph_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *centre,
                    double *sums) {
  const int32_t K = m->K, d = m->dim;
  double *s1 = sums, *s2 = sums + cells(K, d), *s0 = s2 + cells(K, d);
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d), *wt = w + cells(t, K);
    for (int32_t k = 0; k < K; ++k) {
      const double wk = wt[k];
      const double *ck = centre != nullptr ? centre + cells(k, d) : m->params + static_cast<size_t>(k) * sph_row(d);
      for (int32_t q = 0; q < d; ++q) {
        if (is_missing(xt[q])) continue;
        const size_t i = cells(k, d) + static_cast<size_t>(q);
        const double dx = xt[q] - ck[q];
        const double wd = wk * dx;
        s1[i] = s1[i] + wd;
        s2[i] = s2[i] + wd * dx;
        s0[i] = s0[i] + wk;
      }
    }
  }
}

// mean = c + S1/W per dimension; variance = the mean, over the dimensions
// with W > 0, of S2/W - (S1/W)^2 (hmmlearn's spherical covariance), at least
// the mean of the floors.
int sph_mstep(const orvanet_model *m, const double *sums, const double *centre, const double *var_floor,
              orvanet_model *out) {
  const int32_t K = m->K, d = m->dim;
  const double *s1 = sums, *s2 = sums + cells(K, d), *s0 = s2 + cells(K, d);
  double floor = 0.0;
  for (int32_t q = 0; q < d; ++q) floor = floor + var_floor[q];
  floor = std::max(floor / d, DBL_MIN);
  const size_t np = static_cast<size_t>(sph_params_size(K, d));
  Buffer<double> next(np);
  if (!next.ok()) return ORVANET_ERR_NO_MEMORY;
  double *p = next.get();
  std::memcpy(p, m->params, np * sizeof(double));
  for (int32_t k = 0; k < K; ++k) {
    double *row = p + static_cast<size_t>(k) * sph_row(d);
    const double *ck = centre != nullptr ? centre + cells(k, d) : m->params + static_cast<size_t>(k) * sph_row(d);
    double total = 0.0, used = 0.0;
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = s0[i];
      if (!(W > 0.0)) continue;
      const double a = s1[i] / W;
      const double mean = ck[q] + a, v = s2[i] / W - a * a;
      if (!std::isfinite(mean) || !std::isfinite(v) || !std::isfinite(a * a)) return ORVANET_ERR_RANGE;
      row[q] = mean;
      total = total + v;
      used = used + 1.0;
    }
    if (used > 0.0) {
      const double v = total / used;
      row[d] = v >= floor ? v : floor;
    }
  }
  std::memcpy(out->params, p, np * sizeof(double));
  return ORVANET_OK;
}

int sph_recentre(const orvanet_model *model, const double *sums, const double *centre, const double *var_floor,
                 double *next_centre, int32_t *needed) {
  const int32_t K = model->K, d = model->dim;
  const double *s1 = sums, *s2 = sums + cells(K, d), *s0 = s2 + cells(K, d);
  return recentre_rule(model, model->params, sph_row(d), s1, s2, static_cast<size_t>(d), 1,
                       [&](int32_t k, int32_t q) { return s0[cells(k, d) + static_cast<size_t>(q)]; }, centre,
                       var_floor, next_centre, needed);
}

// The bins' means; the state's variance the mean over the dimensions of
// its bins' variances.
int sph_init(orvanet_model *out, int64_t n_total, const double *x, int32_t restart, Rng &rng, int64_t *where) {
  const int32_t K = out->K, d = out->dim;
  Buffer<double> work(2 * cells(K, d) + 2 * static_cast<size_t>(d));
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  double *mean = work.get(), *var = mean + cells(K, d), *col_mean = var + cells(K, d), *col_var = col_mean + d;
  const int status = bin_start(n_total, x, K, d, restart, rng, mean, var, col_mean, col_var, where);
  if (status != ORVANET_OK) return status;
  for (int32_t k = 0; k < K; ++k) {
    double *row = out->params + static_cast<size_t>(k) * sph_row(d);
    double s = 0.0;
    for (int32_t q = 0; q < d; ++q) {
      row[q] = mean[cells(k, d) + static_cast<size_t>(q)];
      s = s + var[cells(k, d) + static_cast<size_t>(q)];
    }
    const double v = s / d;
    row[d] = v >= DBL_MIN && v < HUGE_VAL ? v : 1.0;
  }
  return ORVANET_OK;
}

// Free parameters: each mean itself, each state's log variance; a mean's
// step is on the scale of its state's standard deviation. Row k of params
// is [mean (d), variance]; with the sums S1, S2, W centred on the means, a
// mean scores S1 / v, a log variance (sum over q of S2 / v - sum of W) / 2.
FreeKind sph_free_kind(int32_t, int32_t d, int64_t i) {
  return i % (static_cast<int64_t>(d) + 1) == d ? FREE_LOG : FREE_IDENTITY;
}

double sph_free_scale(const orvanet_model *m, int64_t i) {
  const int64_t row = static_cast<int64_t>(m->dim) + 1;
  if (i % row == m->dim) return 1.0;
  return std::sqrt(m->params[static_cast<size_t>((i / row) * row + m->dim)]);
}

bool sph_free_boundary(const orvanet_model *, int64_t) { return false; }

void sph_free_score(const orvanet_model *m, const double *fam, double *g) {
  const int32_t K = m->K, d = m->dim;
  const double *s1 = fam, *s2 = fam + cells(K, d), *s0 = s2 + cells(K, d);
  for (int32_t k = 0; k < K; ++k) {
    double *gk = g + static_cast<size_t>(k) * sph_row(d);
    const double v = m->params[static_cast<size_t>(k) * sph_row(d) + static_cast<size_t>(d)];
    double scatter = 0.0, weight = 0.0;
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      gk[q] = s1[i] / v;
      scatter = scatter + s2[i];
      weight = weight + s0[i];
    }
    gk[d] = 0.5 * (scatter / v - weight);
  }
}

void sph_free_name(int32_t, int32_t d, int64_t i, char *buf, size_t size) {
  const int64_t row = static_cast<int64_t>(d) + 1, k = i / row, q = i % row;
  if (q == d)
    std::snprintf(buf, size, "var[%lld]", static_cast<long long>(k));
  else
    std::snprintf(buf, size, "mean[%lld,%lld]", static_cast<long long>(k), static_cast<long long>(q));
}

const FreeParams kSphericalFree = {false, sph_free_kind, sph_free_scale, sph_free_boundary, sph_free_score,
                                   sph_free_name};

double sph_order_key(const orvanet_model *m, int32_t k) { return m->params[static_cast<size_t>(k) * sph_row(m->dim)]; }

void sph_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) {
  const int32_t d = m->dim;
  const double *row = m->params + static_cast<size_t>(k) * sph_row(d);
  const double sd = std::sqrt(row[d]);
  for (int32_t q = 0; q < d; ++q) out[q] = row[q] + sd * rng_normal(rng);
}

}  // namespace

// The spherical Gaussian's emission priors (hmmlearn's, as the diagonal
// Gaussian's per dimension): mean_q as there, and the variance the mean,
// over the dimensions with D_q = W_q + max(c_q - 1, 0) > 0, of the diagonal
// rule's (b_q + w_q (mean_q - m0_q)^2 + sum r (x_q - mean_q)^2) / D_q,
// written as v_q W_q / D_q + (...) / D_q so that zero priors give
// sph_mstep's bits. Where D_q is the same in every dimension (no gaps, c
// the same in a state's dimensions) it maximises the expected log-posterior
// with sph_log_prior's prior.
int sph_mstep_prior(const orvanet_model *m, const double *sums, const double *centre, const double *var_floor,
                    const orvanet_fit_options *o, orvanet_model *out) {
  const int32_t K = m->K, d = m->dim;
  const double *s1 = sums, *s2 = sums + cells(K, d), *s0 = s2 + cells(K, d);
  auto at = [](const double *v, size_t i) { return v != nullptr ? v[i] : 0.0; };
  double floor = 0.0;
  for (int32_t q = 0; q < d; ++q) floor = floor + var_floor[q];
  floor = std::max(floor / d, DBL_MIN);
  const size_t np = static_cast<size_t>(sph_params_size(K, d));
  Buffer<double> next(np);
  if (!next.ok()) return ORVANET_ERR_NO_MEMORY;
  double *p = next.get();
  std::memcpy(p, m->params, np * sizeof(double));
  for (int32_t k = 0; k < K; ++k) {
    double *row = p + static_cast<size_t>(k) * sph_row(d);
    const double *old = m->params + static_cast<size_t>(k) * sph_row(d);
    const double *ck = centre != nullptr ? centre + cells(k, d) : old;
    double total = 0.0, used = 0.0;
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = s0[i], m0 = at(o->means_prior, i), w = at(o->means_weight, i);
      const double b = at(o->covars_prior, i), cw = at(o->covars_weight, i);
      const double a = W > 0.0 ? s1[i] / W : 0.0, v = W > 0.0 ? s2[i] / W - a * a : 0.0;
      const double nm = W + w, shift = nm > 0.0 ? (s1[i] + w * (m0 - ck[q])) / nm : 0.0;
      const double mean = nm > 0.0 ? ck[q] + shift : old[q];
      const double D = W + (cw > 1.0 ? cw - 1.0 : 0.0);
      if (!std::isfinite(mean)) return ORVANET_ERR_RANGE;
      row[q] = mean;
      if (!(D > 0.0)) continue;
      const double e = shift - a, f = mean - m0;
      const double vq = (W > 0.0 ? v * (W / D) : 0.0) + (((W > 0.0 ? W * (e * e) : 0.0) + w * (f * f)) + b) / D;
      if (!std::isfinite(vq)) return ORVANET_ERR_RANGE;
      total = total + vq;
      used = used + 1.0;
    }
    if (used > 0.0) {
      const double v = total / used;
      row[d] = v >= floor ? v : floor;
    }
  }
  std::memcpy(out->params, p, np * sizeof(double));
  return ORVANET_OK;
}

// -sum_q (w_q (mean_q - m0_q)^2 + b_q) / (2 var) - (sum_q max(c_q - 1, 0) / 2) log var.
double sph_log_prior(const orvanet_model *m, const orvanet_fit_options *o) {
  const int32_t d = m->dim;
  auto at = [](const double *v, size_t i) { return v != nullptr ? v[i] : 0.0; };
  double total = 0.0;
  for (int32_t k = 0; k < m->K; ++k) {
    const double *row = m->params + static_cast<size_t>(k) * sph_row(d);
    const double var = row[d];
    double top = 0.0, weight = 0.0;
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double f = row[q] - at(o->means_prior, i), cw = at(o->covars_weight, i);
      top = top + (at(o->means_weight, i) * (f * f) + at(o->covars_prior, i));
      if (cw > 1.0) weight = weight + (cw - 1.0);
    }
    if (top != 0.0) total = total - top / (2.0 * var);
    if (weight != 0.0) total = total - (0.5 * weight) * det_log(var);
  }
  return total;
}

// Full and spherical keep one row a state (param_blocks 1), which the
// ordering moves whole.
const Family kGaussianFullFamily = {
    ORVANET_GAUSSIAN_FULL, 1,
    true,                  full_params_size,
    cov_obs_width,         cov_stats_size,
    cov_params_valid,      cov_value_ok,
    cov_log_likelihoods,   cov_accumulate,
    cov_mstep,             cov_recentre,
    cov_init,              full_order_key,
    cov_draw,
    nullptr,  // no standard errors yet
};

const Family kGaussianTiedFamily = {
    ORVANET_GAUSSIAN_TIED, 1,
    true,                  tied_params_size,
    cov_obs_width,         cov_stats_size,
    cov_params_valid,      cov_value_ok,
    cov_log_likelihoods,   cov_accumulate,
    cov_mstep,             cov_recentre,
    cov_init,              nullptr,
    cov_draw,
    nullptr,  // no standard errors yet
};

const Family kGaussianSphericalFamily = {
    ORVANET_GAUSSIAN_SPHERICAL, 1,
    true,                       sph_params_size,
    cov_obs_width,              sph_stats_size,
    sph_params_valid,           cov_value_ok,
    sph_log_likelihoods,        sph_accumulate,
    sph_mstep,                  sph_recentre,
    sph_init,                   sph_order_key,
    sph_draw,
    &kSphericalFree,
};

}  // namespace orvanet_models
