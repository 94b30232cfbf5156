// baum_welch.cpp - Baum-Welch: the E-step of one sequence, the M-step from
// summed statistics, the starts, the stopping rule and the whole fit.
//
// Contents: orvanet_stats_size, orvanet_estep, orvanet_stats_add,
// orvanet_mstep, orvanet_init_model, orvanet_fit_done,
// orvanet_order_states, orvanet_default_var_floor, orvanet_fit; inside,
// EstepWork (the E-step's storage), chain_sums (its one pass over the
// smoothed sequence, built for the baseline and for AVX2) and estep_in.
//
// The E-step and the M-step are separate so that the E-steps of many
// sequences can run anywhere (threads, processes, machines): each returns
// the statistics of its sequence, and adding them in sequence order gives
// the same bits however they were spread out. orvanet_fit is the loop that
// every binding reproduces with these pieces.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detmath.h"
#include "internal.h"
#include "orvanet_models.h"
#include "random.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;

// Offsets of the parts of a statistics array.
struct StatsLayout {
  size_t first, occupancy, transitions, family, size;
  StatsLayout(int32_t family_id, int32_t K, int32_t dim) {
    first = 2;
    occupancy = first + cells(1, K);
    transitions = occupancy + cells(1, K);
    family = transitions + cells(K, K);
    size = family + static_cast<size_t>(family_stats_size(family_id, K, dim));
  }
};

bool same_shape(const orvanet_model *a, const orvanet_model *b) {
  return a->family == b->family && a->K == b->K && a->dim == b->dim;
}

void copy_model(const orvanet_model *from, orvanet_model *to) {
  const int32_t K = from->K;
  if (to->init != from->init) std::memmove(to->init, from->init, cells(1, K) * sizeof(double));
  if (to->pi != from->pi) std::memmove(to->pi, from->pi, cells(K, K) * sizeof(double));
  const size_t p = static_cast<size_t>(orvanet_params_size(from->family, K, from->dim));
  if (to->params != from->params) std::memmove(to->params, from->params, p * sizeof(double));
}

// The value at quantile q (0 <= q < 1) of the sorted values v[0..n-1],
// taken as the element of rank floor(q * n).
double quantile(const double *sorted, int64_t n, double q) {
  int64_t r = static_cast<int64_t>(q * static_cast<double>(n));
  if (r >= n) r = n - 1;
  if (r < 0) r = 0;
  return sorted[r];
}

// Column q of the n x d array x, sorted; mean and variance (two passes,
// running totals in ascending order).
struct Column {
  double mean, variance;
};

Column column_moments(int64_t n, int32_t d, int32_t q, const double *x) {
  double s = 0.0;
  for (int64_t t = 0; t < n; ++t) s = s + x[cells(t, d) + static_cast<size_t>(q)];
  const double mean = s / static_cast<double>(n);
  double v = 0.0;
  for (int64_t t = 0; t < n; ++t) {
    const double dx = x[cells(t, d) + static_cast<size_t>(q)] - mean;
    v = v + dx * dx;
  }
  return {mean, v / static_cast<double>(n)};
}

// The starting transition matrix: restart 0 stays with probability 0.9 and
// spreads 0.1 evenly; later restarts draw each row's stay probability
// uniformly in [0.5, 0.95] and spread the rest in random proportions.
void start_pi(orvanet_model *m, Rng *rng) {
  const int32_t K = m->K;
  for (int32_t j = 0; j < K; ++j) {
    double *row = m->pi + cells(j, K);
    if (K == 1) {
      row[0] = 1.0;
      continue;
    }
    if (rng == nullptr) {
      for (int32_t i = 0; i < K; ++i) row[i] = i == j ? 0.9 : 0.1 / static_cast<double>(K - 1);
      continue;
    }
    const double stay = 0.5 + 0.45 * rng_uniform(*rng);
    double total = 0.0;
    for (int32_t i = 0; i < K; ++i) {
      row[i] = i == j ? 0.0 : 0.05 + rng_uniform(*rng);
      total = total + row[i];
    }
    for (int32_t i = 0; i < K; ++i) row[i] = i == j ? stay : (row[i] / total) * (1.0 - stay);
  }
}

bool data_valid(const orvanet_model *m, int64_t n, const double *x, int64_t *where) {
  const int32_t w = orvanet_obs_width(m->family, m->dim);
  for (int64_t t = 0; t < n; ++t) {
    for (int32_t q = 0; q < w; ++q) {
      const double v = x[cells(t, w) + static_cast<size_t>(q)];
      bool ok = std::isfinite(v);
      if (m->family == ORVANET_POISSON) ok = v >= 0.0 && v < 9007199254740992.0 && v == std::floor(v);
      if (m->family == ORVANET_CATEGORICAL) ok = v >= 0.0 && v < m->dim && v == std::floor(v);
      if (!ok) {
        set_where(where, t);
        return false;
      }
    }
  }
  return true;
}

// Working storage of the E-step of a sequence of up to n positions: the
// likelihoods, F, G, Tau (n x K each), the row offsets, one row of ratios,
// and the row addresses of the smoothing. orvanet_fit obtains it once for
// its longest sequence, so that its E-steps do not ask for new pages.
struct EstepWork {
  Buffer<double> values;
  Buffer<double *> rows;
  EstepWork(int32_t n, int32_t K) : values(4 * cells(n, K) + 2 * cells(n, 1) + cells(1, K)), rows(4 * cells(n, 1)) {}
  bool ok() const { return values.ok() && rows.ok(); }
};

// The chain's statistics of one smoothed sequence, in one pass over t:
// returns the log-likelihood (the running total of log z[t] + offsets[t],
// z[t] the running total over j of G[t][j] * emis[t][j]) and adds Tau[t]
// to occ and, for t + 1 < n, (F[t][j] * pi[j][i]) * r[i] to xi[j][i], with
// r[i] = Tau[t+1][i] / G[t+1][i], 0 when both are zero. Each accumulator
// adds its terms in ascending t, as if every sum had its own loop.
ORVANET_MODELS_INLINE double chain_sums(int32_t n, int32_t K, const double *pi, const double *emis,
                                        const double *offsets, const double *f, const double *g, const double *tau,
                                        double *__restrict r, double *__restrict occ, double *__restrict xi) {
  double loglik = 0.0;
  for (int32_t t = 0; t < n; ++t) {
    const double *gt = g + cells(t, K), *et = emis + cells(t, K), *wt = tau + cells(t, K);
    double z = 0.0;
    for (int32_t j = 0; j < K; ++j) z = z + gt[j] * et[j];
    loglik = loglik + (det_log(z) + offsets[t]);
    for (int32_t k = 0; k < K; ++k) occ[k] = occ[k] + wt[k];
    if (t + 1 == n) break;
    const double *next_tau = wt + K, *next_g = gt + K, *ft = f + cells(t, K);
    for (int32_t i = 0; i < K; ++i) {
      const double q = next_tau[i] / next_g[i];
      r[i] = ((next_tau[i] == 0.0) & (next_g[i] == 0.0)) ? 0.0 : q;
    }
    for (int32_t j = 0; j < K; ++j) {
      const double a = ft[j];
      const double *pj = pi + cells(j, K);
      double *xj = xi + cells(j, K);
      for (int32_t i = 0; i < K; ++i) xj[i] = xj[i] + (a * pj[i]) * r[i];
    }
  }
  return loglik;
}

double chain_sums_portable(int32_t n, int32_t K, const double *pi, const double *emis, const double *offsets,
                           const double *f, const double *g, const double *tau, double *r, double *occ, double *xi) {
  return chain_sums(n, K, pi, emis, offsets, f, g, tau, r, occ, xi);
}

#if ORVANET_MODELS_AVX2
ORVANET_MODELS_TARGET_AVX2 double chain_sums_avx2(int32_t n, int32_t K, const double *pi, const double *emis,
                                                  const double *offsets, const double *f, const double *g,
                                                  const double *tau, double *r, double *occ, double *xi) {
  return chain_sums(n, K, pi, emis, offsets, f, g, tau, r, occ, xi);
}
#endif

// The E-step of orvanet_estep (arguments checked) in the storage `work`.
int estep_in(const orvanet_model *model, int32_t n, const double *x, double *stats, const EstepWork &work,
             int64_t *where) {
  const int32_t K = model->K;
  const StatsLayout L(model->family, K, model->dim);
  const size_t nk = cells(n, K);
  double *emis = work.values.get(), *f = emis + nk, *g = f + nk, *tau = g + nk, *offsets = tau + nk,
         *r = offsets + n;
  int status = orvanet_emission_likelihoods(model, n, x, emis, offsets, where);
  if (status != ORVANET_OK) return status;
  status = smooth_core(n, K, emis, model->init, model->pi, f, g, tau, work.rows.get(), where);
  if (status != ORVANET_OK) return status;

  std::memset(stats, 0, L.size * sizeof(double));
  double *occ = stats + L.occupancy, *xi = stats + L.transitions;
#if ORVANET_MODELS_AVX2
  stats[0] = cpu_has_avx2() ? chain_sums_avx2(n, K, model->pi, emis, offsets, f, g, tau, r, occ, xi)
                            : chain_sums_portable(n, K, model->pi, emis, offsets, f, g, tau, r, occ, xi);
#else
  stats[0] = chain_sums_portable(n, K, model->pi, emis, offsets, f, g, tau, r, occ, xi);
#endif
  stats[1] = 1.0;
  std::memcpy(stats + L.first, tau, cells(1, K) * sizeof(double));
  family_accumulate(model, n, x, tau, stats + L.family);
  return ORVANET_OK;
}

}  // namespace
}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int64_t orvanet_stats_size(int32_t family, int32_t K, int32_t dim) {
  if (orvanet_params_size(family, K, dim) == 0) return 0;
  return static_cast<int64_t>(StatsLayout(family, K, dim).size);
}

ORVANET_MODELS_API int orvanet_estep(const orvanet_model *model, int32_t n, const double *x, double *stats,
                                     int64_t *where) {
  if (!model_valid(model) || n < 1 || !x || !stats) return ORVANET_ERR_ARGUMENT;
  const EstepWork work(n, model->K);
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  return estep_in(model, n, x, stats, work, where);
}

ORVANET_MODELS_API void orvanet_stats_add(int64_t size, double *acc, const double *stats) {
  for (int64_t i = 0; i < size; ++i) acc[i] = acc[i] + stats[i];
}

ORVANET_MODELS_API int orvanet_mstep(const orvanet_model *model, const double *stats, double var_floor,
                                     orvanet_model *out) {
  if (!model_valid(model) || !stats || !out || !out->init || !out->pi || !out->params || !same_shape(model, out))
    return ORVANET_ERR_ARGUMENT;
  if (model->family == ORVANET_GAUSSIAN && !(var_floor > 0.0 && var_floor < HUGE_VAL)) return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K;
  const StatsLayout L(model->family, K, model->dim);
  // The family first: the Gaussian's sums are centred on the old means,
  // which must still be there when they are read.
  family_mstep(model, stats + L.occupancy, stats + L.family, var_floor, out);
  const double *first = stats + L.first;
  double total = 0.0;
  for (int32_t k = 0; k < K; ++k) total = total + first[k];
  for (int32_t k = 0; k < K; ++k) {
    const double old = model->init[k];
    out->init[k] = total > 0.0 ? first[k] / total : old;
  }
  const double *xi = stats + L.transitions;
  for (int32_t j = 0; j < K; ++j) {
    const double *row = xi + cells(j, K);
    double s = 0.0;
    for (int32_t i = 0; i < K; ++i) s = s + row[i];
    for (int32_t i = 0; i < K; ++i) {
      const size_t c = cells(j, K) + static_cast<size_t>(i);
      const double old = model->pi[c];
      out->pi[c] = s > 0.0 ? row[i] / s : old;
    }
  }
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_init_model(orvanet_model *out, int64_t n_total, const double *x, uint64_t seed,
                                          int32_t restart, int64_t *where) {
  if (!out || !out->init || !out->pi || !out->params || out->K < 1 || out->dim < 1 ||
      orvanet_params_size(out->family, out->K, out->dim) == 0 || !x || n_total < out->K || restart < 0)
    return ORVANET_ERR_ARGUMENT;
  if (!data_valid(out, n_total, x, where)) return ORVANET_ERR_DATA;
  const int32_t K = out->K, d = out->dim;
  Rng rng;
  rng_seed(rng, seed ^ (0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(restart)));
  for (int32_t k = 0; k < K; ++k) out->init[k] = 1.0 / static_cast<double>(K);
  start_pi(out, restart == 0 ? nullptr : &rng);
  switch (out->family) {
    case ORVANET_GAUSSIAN:
    case ORVANET_POISSON: {
      const int32_t w = orvanet_obs_width(out->family, d);
      Buffer<double> column(static_cast<size_t>(n_total));
      if (!column.ok()) return ORVANET_ERR_NO_MEMORY;
      for (int32_t q = 0; q < w; ++q) {
        const Column mv = column_moments(n_total, w, q, x);
        for (int64_t t = 0; t < n_total; ++t) column[static_cast<size_t>(t)] = x[cells(t, w) + static_cast<size_t>(q)];
        std::sort(column.get(), column.get() + n_total);
        for (int32_t k = 0; k < K; ++k) {
          // Restart 0: the quantile (k + 1/2) / K; later restarts: a
          // uniformly drawn quantile, the K of them put in ascending order.
          double level;
          if (restart == 0) {
            level = quantile(column.get(), n_total, (k + 0.5) / K);
          } else {
            level = quantile(column.get(), n_total, rng_uniform(rng));
          }
          if (out->family == ORVANET_GAUSSIAN) {
            out->params[cells(k, d) + static_cast<size_t>(q)] = level;
            out->params[cells(K, d) + cells(k, d) + static_cast<size_t>(q)] = mv.variance > 0.0 ? mv.variance : 1.0;
          } else {
            // Half a count above the quantile: a rate of 0 could never move.
            out->params[k] = level + 0.5;
          }
        }
        if (restart != 0) {
          // Ascending levels, so that restarts differ in their levels only.
          double *p = out->params + static_cast<size_t>(q);
          const size_t stride = static_cast<size_t>(w);
          for (int32_t a = 1; a < K; ++a)
            for (int32_t b = a; b > 0 && p[b * stride] < p[(b - 1) * stride]; --b)
              std::swap(p[b * stride], p[(b - 1) * stride]);
        }
      }
      break;
    }
    default: {
      // Categorical: the symbols' frequencies (plus one), each state's row
      // scaled by uniform draws in [0.5, 1.5) and normalised, so that the
      // states start apart.
      Buffer<double> freq(static_cast<size_t>(d));
      if (!freq.ok()) return ORVANET_ERR_NO_MEMORY;
      for (int32_t s = 0; s < d; ++s) freq[s] = 1.0;
      for (int64_t t = 0; t < n_total; ++t) freq[static_cast<size_t>(x[t])] = freq[static_cast<size_t>(x[t])] + 1.0;
      for (int32_t k = 0; k < K; ++k) {
        double *row = out->params + cells(k, d);
        double total = 0.0;
        for (int32_t s = 0; s < d; ++s) {
          row[s] = freq[s] * (0.5 + rng_uniform(rng));
          total = total + row[s];
        }
        for (int32_t s = 0; s < d; ++s) row[s] = row[s] / total;
      }
      break;
    }
  }
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_fit_done(const double *history, int32_t iter, int32_t n_iter, double tol) {
  if (iter >= 1 && std::fabs(history[iter] - history[iter - 1]) <= tol * std::fabs(history[iter - 1])) return 1;
  if (iter >= n_iter) return 2;
  return 0;
}

ORVANET_MODELS_API void orvanet_order_states(orvanet_model *m) {
  if (m == nullptr || (m->family != ORVANET_GAUSSIAN && m->family != ORVANET_POISSON) || m->K < 2) return;
  const int32_t K = m->K, d = m->dim;
  const int32_t stride = m->family == ORVANET_GAUSSIAN ? d : 1;
  Buffer<int32_t> order(static_cast<size_t>(K));
  const size_t np = static_cast<size_t>(orvanet_params_size(m->family, K, d));
  Buffer<double> copy(cells(1, K) + cells(K, K) + np);
  if (!order.ok() || !copy.ok()) return;
  for (int32_t k = 0; k < K; ++k) order[k] = k;
  // Insertion sort on the keys: stable, and K is small.
  for (int32_t a = 1; a < K; ++a)
    for (int32_t b = a; b > 0 && m->params[cells(order[b], stride)] < m->params[cells(order[b - 1], stride)]; --b)
      std::swap(order[b], order[b - 1]);
  double *init = copy.get(), *pi = init + K, *params = pi + cells(K, K);
  std::memcpy(init, m->init, cells(1, K) * sizeof(double));
  std::memcpy(pi, m->pi, cells(K, K) * sizeof(double));
  std::memcpy(params, m->params, np * sizeof(double));
  for (int32_t a = 0; a < K; ++a) {
    const int32_t from = order[a];
    m->init[a] = init[from];
    for (int32_t b = 0; b < K; ++b) m->pi[cells(a, K) + static_cast<size_t>(b)] = pi[cells(from, K) + static_cast<size_t>(order[b])];
    if (m->family == ORVANET_GAUSSIAN) {
      for (int32_t q = 0; q < d; ++q) {
        m->params[cells(a, d) + static_cast<size_t>(q)] = params[cells(from, d) + static_cast<size_t>(q)];
        m->params[cells(K, d) + cells(a, d) + static_cast<size_t>(q)] =
            params[cells(K, d) + cells(from, d) + static_cast<size_t>(q)];
      }
    } else {
      m->params[a] = params[from];
    }
  }
}

ORVANET_MODELS_API double orvanet_default_var_floor(int64_t n_total, int32_t dim, const double *x) {
  if (n_total < 1 || dim < 1 || x == nullptr) return 1e-6;
  double total = 0.0;
  for (int32_t q = 0; q < dim; ++q) total = total + column_moments(n_total, dim, q, x).variance;
  const double v = total / dim;
  return v > 0.0 && v < HUGE_VAL ? 1e-6 * v : 1e-6;
}

ORVANET_MODELS_API int orvanet_fit(orvanet_model *out, int32_t n_seq, const int32_t *lengths, const double *x,
                                   const orvanet_fit_options *options, double *history, int32_t *n_history,
                                   int32_t *converged, int64_t *where) {
  if (!out || !out->init || !out->pi || !out->params || !lengths || !x || !options || n_seq < 1 ||
      options->n_init < 1 || options->n_iter < 0 || !(options->tol >= 0.0) ||
      orvanet_params_size(out->family, out->K, out->dim) == 0)
    return ORVANET_ERR_ARGUMENT;
  int64_t n_total = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    if (lengths[s] < 1) return ORVANET_ERR_ARGUMENT;
    n_total += lengths[s];
  }
  const int32_t K = out->K, d = out->dim, w = orvanet_obs_width(out->family, d);
  if (n_total < K) return ORVANET_ERR_ARGUMENT;
  double var_floor = options->var_floor;
  if (out->family == ORVANET_GAUSSIAN) {
    if (!(var_floor >= 0.0)) var_floor = orvanet_default_var_floor(n_total, d, x);
    if (!(var_floor > 0.0 && var_floor < HUGE_VAL)) return ORVANET_ERR_ARGUMENT;
  }
  const size_t np = static_cast<size_t>(orvanet_params_size(out->family, K, d));
  const size_t ns = static_cast<size_t>(orvanet_stats_size(out->family, K, d));
  const size_t nh = static_cast<size_t>(options->n_iter) + 1;
  const size_t model_doubles = cells(1, K) + cells(K, K) + np;
  Buffer<double> work(2 * model_doubles + 2 * ns + 2 * nh);
  const EstepWork estep_work(*std::max_element(lengths, lengths + n_seq), K);
  if (!work.ok() || !estep_work.ok()) return ORVANET_ERR_NO_MEMORY;
  double *p = work.get();
  orvanet_model cur = {out->family, K, d, p, p + K, p + K + cells(K, K)};
  p += model_doubles;
  orvanet_model best = {out->family, K, d, p, p + K, p + K + cells(K, K)};
  p += model_doubles;
  double *acc = p, *one = p + ns, *hist = p + 2 * ns, *best_hist = hist + nh;
  int32_t best_len = 0, best_converged = 0;
  bool have_best = false;
  for (int32_t r = 0; r < options->n_init; ++r) {
    int status = orvanet_init_model(&cur, n_total, x, options->seed, r, where);
    if (status != ORVANET_OK) return status;
    int32_t iter = 0, done = 0;
    for (;; ++iter) {
      std::memset(acc, 0, ns * sizeof(double));
      int64_t offset = 0;
      for (int32_t s = 0; s < n_seq; ++s) {
        int64_t at = 0;
        // orvanet_estep, in storage kept for the whole fit.
        status = model_valid(&cur) ? estep_in(&cur, lengths[s], x + cells(offset, w), one, estep_work, &at)
                                   : ORVANET_ERR_ARGUMENT;
        if (status != ORVANET_OK) {
          set_where(where, offset + at);
          return status;
        }
        orvanet_stats_add(static_cast<int64_t>(ns), acc, one);
        offset += lengths[s];
      }
      hist[iter] = acc[0];
      done = orvanet_fit_done(hist, iter, options->n_iter, options->tol);
      if (done != 0) break;
      status = orvanet_mstep(&cur, acc, var_floor, &cur);
      if (status != ORVANET_OK) return status;
    }
    if (!have_best || hist[iter] > best_hist[best_len - 1]) {
      have_best = true;
      copy_model(&cur, &best);
      best_len = iter + 1;
      best_converged = done == 1;
      std::memcpy(best_hist, hist, static_cast<size_t>(best_len) * sizeof(double));
    }
  }
  orvanet_order_states(&best);
  copy_model(&best, out);
  if (history != nullptr) std::memcpy(history, best_hist, static_cast<size_t>(best_len) * sizeof(double));
  if (n_history != nullptr) *n_history = best_len;
  if (converged != nullptr) *converged = best_converged;
  return ORVANET_OK;
}

}  // extern "C"
