// family_poisson.cpp - the Poisson family: counts, one rate per state.
//
// Contents: kPoissonFamily and its operations: poisson_log_likelihoods,
// poisson_accumulate, poisson_mstep, poisson_init (the quantile bins'
// means), poisson_draw; kPoissonFree (the free parameters and score of
// its standard errors); the gamma prior's poisson_mstep_prior and
// poisson_log_prior.
//
// params: rates (K). Sums: K sums of w x, then K sums of w (the weights W
// of the observed counts).
#include <cstdio>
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

int64_t poisson_params_size(int32_t K, int32_t dim) { return dim == 1 ? K : 0; }

int32_t poisson_obs_width(int32_t) { return 1; }

int64_t poisson_stats_size(int32_t K, int32_t) { return 2 * static_cast<int64_t>(K); }

bool poisson_params_valid(const orvanet_model *m) { return m->dim == 1 && finite_nonneg(m->params, cells(1, m->K)); }

bool poisson_value_ok(double v, int32_t) { return is_count(v); }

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

void poisson_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *,
                        double *sums) {
  const int32_t K = m->K;
  double *observed = sums + K;
  for (int32_t t = 0; t < n; ++t) {
    if (is_missing(x[t])) continue;
    const double *wt = w + cells(t, K);
    for (int32_t k = 0; k < K; ++k) {
      sums[k] = sums[k] + wt[k] * x[t];
      observed[k] = observed[k] + wt[k];
    }
  }
}

int poisson_mstep(const orvanet_model *m, const double *sums, const double *, const double *, orvanet_model *out) {
  const int32_t K = m->K;
  for (int32_t k = 0; k < K; ++k) {
    const double W = sums[K + k], old = m->params[k];
    out->params[k] = W > 0.0 ? sums[k] / W : old;
  }
  return ORVANET_OK;
}

// The quantile bins' means; a rate of 0 could never move, so such a bin
// starts at 0.1.
int poisson_init(orvanet_model *out, int64_t n_total, const double *x, int32_t restart, Rng &rng, int64_t *where) {
  const int32_t K = out->K;
  QuantileBins bins(K);
  if (!bins.ok()) return ORVANET_ERR_NO_MEMORY;
  Column mv;
  const int status = bins.fill_one_column(n_total, x, restart, rng, where, &mv);
  if (status != ORVANET_OK) return status;
  for (int32_t k = 0; k < K; ++k) out->params[k] = bins.mean[k] > 0.0 ? bins.mean[k] : 0.1;
  return ORVANET_OK;
}

double poisson_order_key(const orvanet_model *m, int32_t k) { return m->params[k]; }

void poisson_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) { out[0] = rng_poisson(rng, m->params[k]); }

// Free parameters: each rate's log, scored S - W rate from the sums S of
// w x and W of w; a rate of 0 (a state that sees only zeros) is on its
// boundary.
FreeKind poisson_free_kind(int32_t, int32_t, int64_t) { return FREE_LOG; }

double poisson_free_scale(const orvanet_model *, int64_t) { return 1.0; }

bool poisson_free_boundary(const orvanet_model *m, int64_t i) { return !(m->params[i] > 0.0); }

void poisson_free_score(const orvanet_model *m, const double *fam, double *g) {
  const int32_t K = m->K;
  for (int32_t i = 0; i < K; ++i) g[i] = fam[i] - fam[K + i] * m->params[i];
}

void poisson_free_name(int32_t, int32_t, int64_t i, char *buf, size_t size) {
  std::snprintf(buf, size, "rate[%lld]", static_cast<long long>(i));
}

const FreeParams kPoissonFree = {false, poisson_free_kind, poisson_free_scale, poisson_free_boundary,
                                 poisson_free_score, poisson_free_name};

}  // namespace

// rate = (alpha + S) / (beta + W): with alpha = beta = 0 the plain M-step's
// S / W, bit for bit.
int poisson_mstep_prior(const orvanet_model *m, const double *sums, const orvanet_fit_options *o,
                        orvanet_model *out) {
  const int32_t K = m->K;
  for (int32_t k = 0; k < K; ++k) {
    const double a = o->lambdas_prior != nullptr ? o->lambdas_prior[k] : 0.0;
    const double b = o->lambdas_weight != nullptr ? o->lambdas_weight[k] : 0.0;
    const double W = sums[K + k] + b, old = m->params[k];
    const double rate = (sums[k] + a) / W;
    if (W > 0.0 && !std::isfinite(rate)) return ORVANET_ERR_RANGE;
    out->params[k] = W > 0.0 ? rate : old;
  }
  return ORVANET_OK;
}

// sum_k alpha_k log rate_k - beta_k rate_k (a term of 0 left out).
double poisson_log_prior(const orvanet_model *m, const orvanet_fit_options *o) {
  double total = 0.0;
  for (int32_t k = 0; k < m->K; ++k) {
    const double a = o->lambdas_prior != nullptr ? o->lambdas_prior[k] : 0.0;
    const double b = o->lambdas_weight != nullptr ? o->lambdas_weight[k] : 0.0;
    const double rate = m->params[k];
    if (a != 0.0) total = total + a * det_log(rate);
    if (b != 0.0) total = total - b * rate;
  }
  return total;
}

const Family kPoissonFamily = {
    ORVANET_POISSON,         1,
    false,                   poisson_params_size,
    poisson_obs_width,       poisson_stats_size,
    poisson_params_valid,    poisson_value_ok,
    poisson_log_likelihoods, poisson_accumulate,
    poisson_mstep,           nullptr,
    poisson_init,            poisson_order_key,
    poisson_draw,
    &kPoissonFree,
};

}  // namespace orvanet_models
