// family_bernoulli.cpp - the multivariate Bernoulli family: d binary marks
// per position, independent given the state.
//
// Contents: kBernoulliFamily and its operations:
// bernoulli_log_likelihoods (over the observed marks), bernoulli_accumulate,
// bernoulli_mstep, bernoulli_init (each mark's frequencies, scaled apart),
// bernoulli_draw; kBernoulliFree (the free parameters and score of its
// standard errors).
//
// params: probs (K x d), p[k][q] the probability that mark q is 1 in state
// k. A NaN mark is missing: it adds nothing to the log-likelihood nor to
// the sums of its mark, as a missing dimension of a Gaussian row.
#include <cmath>
#include <cstdio>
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

int64_t bernoulli_params_size(int32_t K, int32_t dim) { return static_cast<int64_t>(K) * dim; }

int32_t bernoulli_obs_width(int32_t dim) { return dim; }

int64_t bernoulli_stats_size(int32_t K, int32_t dim) { return 2 * static_cast<int64_t>(K) * dim; }

bool bernoulli_params_valid(const orvanet_model *m) {
  for (size_t i = 0; i < cells(m->K, m->dim); ++i)
    if (!(m->params[i] >= 0.0 && m->params[i] <= 1.0)) return false;
  return true;
}

bool bernoulli_value_ok(double v, int32_t) { return v == 0.0 || v == 1.0; }

int bernoulli_log_likelihoods(const orvanet_model *m, int32_t n, const double *x, double *logp, int64_t *where) {
  const int32_t K = m->K, d = m->dim;
  // log p and log(1 - p) of each state and mark: the term of a 1 and of a 0.
  Buffer<double> logs(2 * cells(K, d));
  if (!logs.ok()) return ORVANET_ERR_NO_MEMORY;
  double *one = logs.get(), *zero = one + cells(K, d);
  for (size_t i = 0; i < cells(K, d); ++i) {
    one[i] = det_log(m->params[i]);
    zero[i] = det_log1p(-m->params[i]);
  }
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d);
    for (int32_t q = 0; q < d; ++q)
      if (!is_missing(xt[q]) && !bernoulli_value_ok(xt[q], d)) {
        set_where(where, t);
        return ORVANET_ERR_DATA;
      }
    double *row = logp + cells(t, K);
    for (int32_t k = 0; k < K; ++k) {
      const double *ok = one + cells(k, d), *zk = zero + cells(k, d);
      double s = 0.0;
      for (int32_t q = 0; q < d; ++q) {
        if (is_missing(xt[q])) continue;
        s = s + (xt[q] == 1.0 ? ok[q] : zk[q]);
      }
      row[k] = s;
    }
  }
  return ORVANET_OK;
}

void bernoulli_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *,
                          double *sums) {
  const int32_t K = m->K, d = m->dim;
  double *ones = sums, *observed = sums + cells(K, d);
  for (int32_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, d), *wt = w + cells(t, K);
    for (int32_t k = 0; k < K; ++k) {
      double *a = ones + cells(k, d), *c = observed + cells(k, d);
      for (int32_t q = 0; q < d; ++q) {
        if (is_missing(xt[q])) continue;
        a[q] = a[q] + wt[k] * xt[q];
        c[q] = c[q] + wt[k];
      }
    }
  }
}

int bernoulli_mstep(const orvanet_model *m, const double *sums, const double *, const double *,
                    orvanet_model *out) {
  const size_t kd = cells(m->K, m->dim);
  for (size_t i = 0; i < kd; ++i) {
    const double W = sums[kd + i], old = m->params[i];
    // The quotient cannot pass 1 (each term of the top is one of the
    // bottom's); min keeps rounding from saying otherwise.
    const double p = W > 0.0 ? sums[i] / W : old;
    out->params[i] = p < 1.0 ? p : 1.0;
  }
  return ORVANET_OK;
}

// Each mark's counts of 0 and 1 (plus one each); each state's pair scaled
// by uniform draws in [0.5, 1.5) and normalised (as the categorical's rows,
// with two symbols), so that the states start apart.
int bernoulli_init(orvanet_model *out, int64_t n_total, const double *x, int32_t, Rng &rng, int64_t *where) {
  const int32_t K = out->K, d = out->dim;
  Buffer<double> counts(2 * static_cast<size_t>(d));
  if (!counts.ok()) return ORVANET_ERR_NO_MEMORY;
  double *zeros = counts.get(), *ones = zeros + d;
  for (int32_t q = 0; q < d; ++q) zeros[q] = ones[q] = 1.0;
  for (int64_t t = 0; t < n_total; ++t)
    for (int32_t q = 0; q < d; ++q) {
      const double v = x[cells(t, d) + static_cast<size_t>(q)];
      if (v == 0.0) zeros[q] = zeros[q] + 1.0;
      if (v == 1.0) ones[q] = ones[q] + 1.0;
    }
  for (int32_t q = 0; q < d; ++q)
    if (zeros[q] + ones[q] == 2.0) {
      set_where(where, q);
      return ORVANET_ERR_DIM_MISSING;
    }
  for (int32_t k = 0; k < K; ++k)
    for (int32_t q = 0; q < d; ++q) {
      const double z = zeros[q] * (0.5 + rng_uniform(rng));
      const double o = ones[q] * (0.5 + rng_uniform(rng));
      out->params[cells(k, d) + static_cast<size_t>(q)] = o / (z + o);
    }
  return ORVANET_OK;
}

void bernoulli_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) {
  const int32_t d = m->dim;
  const double *p = m->params + cells(k, d);
  for (int32_t q = 0; q < d; ++q) out[q] = rng_uniform(rng) < p[q] ? 1.0 : 0.0;
}

// Free parameters: each mark's logit, scored (ones - W p) from the sums of
// w x and of w over the observed marks. A probability within
// ORVANET_BOUNDARY_PROB of 0 or 1 is on the boundary.
FreeKind bernoulli_free_kind(int32_t, int32_t, int64_t) { return FREE_LOGIT; }

double bernoulli_free_scale(const orvanet_model *, int64_t) { return 1.0; }

bool bernoulli_free_boundary(const orvanet_model *m, int64_t i) {
  const double p = m->params[i];
  return !(p >= ORVANET_BOUNDARY_PROB && 1.0 - p >= ORVANET_BOUNDARY_PROB);
}

void bernoulli_free_score(const orvanet_model *m, const double *fam, double *g) {
  const size_t kd = cells(m->K, m->dim);
  for (size_t i = 0; i < kd; ++i) g[i] = fam[i] - fam[kd + i] * m->params[i];
}

void bernoulli_free_name(int32_t, int32_t d, int64_t i, char *buf, size_t size) {
  std::snprintf(buf, size, "prob[%lld,%lld]", static_cast<long long>(i / d), static_cast<long long>(i % d));
}

const FreeParams kBernoulliFree = {false, bernoulli_free_kind, bernoulli_free_scale, bernoulli_free_boundary,
                                   bernoulli_free_score, bernoulli_free_name};

}  // namespace

// Marks have no natural order: the states keep the fit's.
const Family kBernoulliFamily = {
    ORVANET_BERNOULLI,         1,
    false,                     bernoulli_params_size,
    bernoulli_obs_width,       bernoulli_stats_size,
    bernoulli_params_valid,    bernoulli_value_ok,
    bernoulli_log_likelihoods, bernoulli_accumulate,
    bernoulli_mstep,           nullptr,
    bernoulli_init,            nullptr,
    bernoulli_draw,
    &kBernoulliFree,
};

}  // namespace orvanet_models
