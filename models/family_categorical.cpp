// family_categorical.cpp - the categorical family: symbols 0..M-1, one
// distribution over them per state.
//
// Contents: kCategoricalFamily and its operations:
// categorical_log_likelihoods, categorical_accumulate, categorical_mstep,
// categorical_init (the symbols' frequencies, scaled apart), categorical_draw;
// kCategoricalFree (its rows as probability vectors, for standard errors).
//
// params: probs (K x M). Sums: K x M sums of w over the positions showing
// each symbol, then K sums of w over the observed positions (the W).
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

// The symbol limit: every entry point that takes a model asks here
// (through model_valid or directly) before it allocates anything.
int64_t categorical_params_size(int32_t K, int32_t dim) {
  return dim <= ORVANET_MAX_SYMBOLS ? static_cast<int64_t>(K) * dim : 0;
}

int32_t categorical_obs_width(int32_t) { return 1; }

int64_t categorical_stats_size(int32_t K, int32_t dim) { return static_cast<int64_t>(K) * dim + K; }

bool categorical_params_valid(const orvanet_model *m) { return finite_nonneg(m->params, cells(m->K, m->dim)); }

bool categorical_value_ok(double v, int32_t dim) { return is_symbol(v, dim); }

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

void categorical_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *,
                            double *sums) {
  const int32_t K = m->K, d = m->dim;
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
}

int categorical_mstep(const orvanet_model *m, const double *sums, const double *, const double *,
                      orvanet_model *out) {
  const int32_t K = m->K, d = m->dim;
  const size_t kd = cells(K, d);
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
}

// The symbols' frequencies (plus one), each state's row scaled by uniform
// draws in [0.5, 1.5) and normalised, so that the states start apart.
int categorical_init(orvanet_model *out, int64_t n_total, const double *x, int32_t, Rng &rng, int64_t *where) {
  const int32_t K = out->K, d = out->dim;
  Buffer<double> freq(static_cast<size_t>(d));
  if (!freq.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t s = 0; s < d; ++s) freq[s] = 1.0;
  int64_t n_obs = 0;
  for (int64_t t = 0; t < n_total; ++t) {
    if (is_missing(x[t])) continue;
    ++n_obs;
    freq[static_cast<size_t>(x[t])] = freq[static_cast<size_t>(x[t])] + 1.0;
  }
  if (n_obs == 0) {
    set_where(where, 0);
    return ORVANET_ERR_DIM_MISSING;
  }
  for (int32_t k = 0; k < K; ++k) {
    double *row = out->params + cells(k, d);
    double total = 0.0;
    for (int32_t s = 0; s < d; ++s) {
      row[s] = freq[s] * (0.5 + rng_uniform(rng));
      total = total + row[s];
    }
    for (int32_t s = 0; s < d; ++s) row[s] = row[s] / total;
  }
  return ORVANET_OK;
}

void categorical_draw(const orvanet_model *m, int32_t k, Rng &rng, double *out) {
  out[0] = static_cast<double>(rng_categorical(rng, m->params + cells(k, m->dim), m->dim));
}

// Free parameters: each row's logits against its largest entry, scored
// from the expected counts (the first K x d statistics), as the chain's
// rows are.
void categorical_free_name(int32_t, int32_t d, int64_t i, char *buf, size_t size) {
  std::snprintf(buf, size, "prob[%lld,%lld]", static_cast<long long>(i / d), static_cast<long long>(i % d));
}

const FreeParams kCategoricalFree = {true, nullptr, nullptr, nullptr, nullptr, categorical_free_name};

}  // namespace

// Symbols have no order: the states keep the fit's.
const Family kCategoricalFamily = {
    ORVANET_CATEGORICAL,         1,
    false,                       categorical_params_size,
    categorical_obs_width,       categorical_stats_size,
    categorical_params_valid,    categorical_value_ok,
    categorical_log_likelihoods, categorical_accumulate,
    categorical_mstep,           nullptr,
    categorical_init,            nullptr,
    categorical_draw,
    &kCategoricalFree,
};

}  // namespace orvanet_models
