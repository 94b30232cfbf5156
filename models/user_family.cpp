// user_family.cpp - a family of one's own: Baum-Welch with the emission
// family given as a host's callbacks, and the scaling of log-likelihoods
// that every family shares.
//
// Contents: scale_log_rows (the row scaling of orvanet_emission_likelihoods),
// orvanet_scale_log_likelihoods, orvanet_user_callback_name, orvanet_fit_user.
//
// The host keeps the family's parameters; this file keeps the chain (init
// and pi) and runs the pieces that orvanet_fit runs for a built-in family:
// start_chain, estep_chain_sequence (scaling, smoothing, the chain's
// statistics), mstep_chain, orvanet_fit_done, order_of_keys and
// relabel_chain (baum_welch.cpp). Only the log-likelihoods, the family's
// M-step, its start and its keeping come from the host, so a user's family
// that computes what a built-in one computes gives the same bits.
//
// Missing rows (every value NaN) are the library's business: they never
// reach the host, their log-likelihood is 0 and they have no weight in the
// M-step. Everything runs on the calling thread.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "chain.h"
#include "detmath.h"
#include "internal.h"
#include "orvanet_models.h"
#include "random.h"

namespace orvanet_models {

using std::int32_t;
using std::int64_t;
using std::size_t;

void scale_log_rows(int32_t n, int32_t K, double *rows, double *offsets) {
  for (int32_t t = 0; t < n; ++t) {
    double *row = rows + cells(t, K);
    if (offsets == nullptr) {
      for (int32_t k = 0; k < K; ++k) row[k] = det_exp(row[k]);
      continue;
    }
    double top = row[0];
    for (int32_t k = 1; k < K; ++k)
      if (row[k] > top) top = row[k];
    if (top == -HUGE_VAL) {
      // Impossible under every state: a row of zeros, which the smoothing
      // reports as a zero normaliser at this position.
      for (int32_t k = 0; k < K; ++k) row[k] = 0.0;
      offsets[t] = 0.0;
      continue;
    }
    offsets[t] = top;
    for (int32_t k = 0; k < K; ++k) row[k] = det_exp(row[k] - top);
  }
}

namespace {

// A log-likelihood the chain can take: finite or -inf.
inline bool usable_log(double v) { return !std::isnan(v) && v != HUGE_VAL; }

// The E-step storage of one fit, released on scope exit.
struct StorageGuard {
  EstepStorage *p;
  ~StorageGuard() { estep_storage_free(p); }
};

// One fit's state: the caller's arguments, the observed rows, the buffers
// and the monitor.
struct UserFit {
  const orvanet_user_family *fam;
  int32_t K, n_seq;
  const int32_t *lengths;
  int64_t n_total = 0, n_obs = 0;
  size_t ns = 0;            // the chain's statistics, 2 + 2K + K*K
  const double *xo = nullptr;  // the observed rows (x itself when none is missing)
  const int64_t *row_of = nullptr;  // observed row i is row row_of[i] of x (NULL: the same)
  double *logp_obs = nullptr, *logp_all = nullptr, *w_obs = nullptr, *w_all = nullptr;
  double *acc = nullptr, *one = nullptr;
  EstepStorage *storage = nullptr;
  Progress *progress = nullptr;
  int64_t *where = nullptr;
  int32_t *failed = nullptr;

  int callback_failed(int32_t which) {
    if (failed != nullptr) *failed = which;
    return ORVANET_ERR_CALLBACK;
  }

  // The E-steps of every sequence under the chain (init, pi) and the host's
  // current parameters: the chain's statistics added in sequence order into
  // acc, the smoothed weights of the observed rows into w_obs.
  int estep_all(const double *init, const double *pi) {
    if (fam->log_likelihood(fam->data, n_obs, xo, K, logp_obs) != 0)
      return callback_failed(ORVANET_CALLBACK_LOG_LIKELIHOOD);
    for (int64_t i = 0; i < n_obs; ++i) {
      const double *row = logp_obs + cells(i, K);
      for (int32_t k = 0; k < K; ++k) {
        if (!usable_log(row[k])) {
          set_where(where, row_of != nullptr ? row_of[i] : i);
          return callback_failed(ORVANET_CALLBACK_LOG_LIKELIHOOD);
        }
      }
    }
    if (row_of != nullptr) {
      // Spread out over every row: 0 at the missing ones.
      std::memset(logp_all, 0, cells(n_total, K) * sizeof(double));
      for (int64_t i = 0; i < n_obs; ++i)
        std::memcpy(logp_all + cells(row_of[i], K), logp_obs + cells(i, K), cells(1, K) * sizeof(double));
    }
    progress->start(2 * n_total);
    std::memset(acc, 0, ns * sizeof(double));
    int64_t offset = 0;
    for (int32_t s = 0; s < n_seq; ++s) {
      int64_t at = 0;
      const int status = estep_chain_sequence(K, init, pi, lengths[s], logp_all + cells(offset, K), one,
                                              w_all + cells(offset, K), storage, &at, progress);
      if (status != ORVANET_OK) {
        if (status >= ORVANET_ERR_ZERO_NORMALISER && status <= ORVANET_ERR_DATA) set_where(where, offset + at);
        return status;
      }
      orvanet_stats_add(static_cast<int64_t>(ns), acc, one);
      offset += lengths[s];
    }
    if (row_of != nullptr)
      for (int64_t i = 0; i < n_obs; ++i)
        std::memcpy(w_obs + cells(i, K), w_all + cells(row_of[i], K), cells(1, K) * sizeof(double));
    return ORVANET_OK;
  }
};

}  // namespace
}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int orvanet_scale_log_likelihoods(int32_t n, int32_t K, const double *logp, double *emis,
                                                     double *offsets, int64_t *where) {
  if (n < 1 || K < 1 || logp == nullptr || emis == nullptr) return ORVANET_ERR_ARGUMENT;
  for (int32_t t = 0; t < n; ++t)
    for (int32_t k = 0; k < K; ++k)
      if (!usable_log(logp[cells(t, K) + static_cast<size_t>(k)])) {
        set_where(where, t);
        return ORVANET_ERR_DATA;
      }
  if (emis != logp) std::memmove(emis, logp, cells(n, K) * sizeof(double));
  scale_log_rows(n, K, emis, offsets);
  return ORVANET_OK;
}

ORVANET_MODELS_API const char *orvanet_user_callback_name(int32_t callback) {
  switch (callback) {
    case ORVANET_CALLBACK_LOG_LIKELIHOOD:
      return "log_likelihood";
    case ORVANET_CALLBACK_M_STEP:
      return "m_step";
    case ORVANET_CALLBACK_START:
      return "start";
    case ORVANET_CALLBACK_KEEP:
      return "keep";
    case ORVANET_CALLBACK_ORDER_KEYS:
      return "order_keys";
    case ORVANET_CALLBACK_RELABEL:
      return "relabel";
    default:
      return "unknown";
  }
}

ORVANET_MODELS_API int orvanet_fit_user(const orvanet_user_family *family, int32_t K, int32_t n_seq,
                                        const int32_t *lengths, const double *x, const orvanet_fit_options *options,
                                        double *init, double *pi, double *history, int32_t *n_history,
                                        int32_t *converged, int64_t *where, int32_t *failed_callback) {
  if (!family || family->width < 1 || !family->log_likelihood || !family->m_step || !family->start ||
      !family->keep || (family->order_keys && !family->relabel) || K < 1 || n_seq < 1 || !lengths || !x ||
      !options || !init || !pi || options->n_init < 1 || options->n_iter < 0 || !(options->tol >= 0.0))
    return ORVANET_ERR_ARGUMENT;
  // The chain's options (start, priors, stickiness, fixed and given groups)
  // are the built-in families' fit's: refused here rather than ignored.
  if (chain_options_active(options)) return ORVANET_ERR_ARGUMENT;
  const int32_t w = family->width;
  int64_t n_total = 0;
  int32_t longest = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    if (lengths[s] < 1) return ORVANET_ERR_ARGUMENT;
    n_total += lengths[s];
    if (lengths[s] > longest) longest = lengths[s];
  }
  if (n_total < K) return ORVANET_ERR_ARGUMENT;

  // The missing rows, and a sequence made of nothing else.
  int64_t n_obs = 0;
  {
    int64_t t = 0;
    for (int32_t s = 0; s < n_seq; ++s) {
      int64_t seen = 0;
      for (int32_t i = 0; i < lengths[s]; ++i, ++t) {
        const double *row = x + cells(t, w);
        int32_t q = 0;
        while (q < w && is_missing(row[q])) ++q;
        seen += q < w ? 1 : 0;
      }
      if (seen == 0) {
        set_where(where, s);
        return ORVANET_ERR_ALL_MISSING;
      }
      n_obs += seen;
    }
  }
  const bool gaps = n_obs < n_total;

  UserFit fit;
  fit.fam = family;
  fit.K = K;
  fit.n_seq = n_seq;
  fit.lengths = lengths;
  fit.n_total = n_total;
  fit.n_obs = n_obs;
  fit.ns = 2 + 2 * cells(1, K) + cells(K, K);
  fit.where = where;
  fit.failed = failed_callback;
  const size_t nh = static_cast<size_t>(options->n_iter) + 1;
  const size_t nk = cells(n_total, K), ok = cells(n_obs, K);
  // logp and weights over every row, and (with gaps) over the observed rows
  // with the observed rows themselves; the statistics, the histories, the
  // chain of the current and the best restart; keys.
  const size_t chain = cells(1, K) + cells(K, K);
  const size_t doubles = 2 * nk + (gaps ? 2 * ok + cells(n_obs, w) : 0) + 2 * fit.ns + 2 * nh + 3 * chain + K;
  Buffer<double> work(doubles);
  Buffer<int64_t> rows(gaps ? static_cast<size_t>(n_obs) : 0);
  Buffer<int32_t> order(static_cast<size_t>(K));
  StorageGuard guard{estep_storage_new(static_cast<size_t>(longest), K)};
  if (!work.ok() || !rows.ok() || !order.ok() || guard.p == nullptr) return ORVANET_ERR_NO_MEMORY;
  double *p = work.get();
  fit.logp_all = p;
  fit.w_all = p + nk;
  p += 2 * nk;
  if (gaps) {
    fit.logp_obs = p;
    fit.w_obs = p + ok;
    double *xo = p + 2 * ok;
    p += 2 * ok + cells(n_obs, w);
    int64_t i = 0;
    for (int64_t t = 0; t < n_total; ++t) {
      const double *row = x + cells(t, w);
      int32_t q = 0;
      while (q < w && is_missing(row[q])) ++q;
      if (q == w) continue;
      std::memcpy(xo + cells(i, w), row, cells(1, w) * sizeof(double));
      rows[static_cast<size_t>(i++)] = t;
    }
    fit.xo = xo;
    fit.row_of = rows.get();
  } else {
    fit.logp_obs = fit.logp_all;
    fit.w_obs = fit.w_all;
    fit.xo = x;
  }
  fit.acc = p;
  fit.one = p + fit.ns;
  p += 2 * fit.ns;
  double *hist = p, *best_hist = p + nh;
  p += 2 * nh;
  double *cur_init = p, *cur_pi = p + K;
  double *best_init = p + chain, *best_pi = best_init + K;
  double *keys = p + 3 * chain;
  fit.storage = guard.p;

  Progress progress(options->progress, options->progress_data, ORVANET_STAGE_FIT, 2 * n_total);
  progress.p.n_restarts = options->n_init;
  fit.progress = &progress;

  int32_t best_len = 0, best_converged = 0, best_restart = 0;
  for (int32_t r = 0; r < options->n_init; ++r) {
    Rng rng;
    start_chain(K, options->seed, r, cur_init, cur_pi, rng);
    if (family->start(family->data, n_obs, fit.xo, K, r, options->seed) != 0)
      return fit.callback_failed(ORVANET_CALLBACK_START);
    progress.p.restart = r;
    progress.p.iteration = 0;
    progress.p.loglik = __builtin_nan("");
    int32_t iter = 0, done = 0;
    for (;; ++iter) {
      int status = fit.estep_all(cur_init, cur_pi);
      if (status != ORVANET_OK) return status;
      hist[iter] = fit.acc[0];
      progress.p.iteration = iter + 1;
      progress.p.loglik = fit.acc[0];
      if (progress.call() != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
      done = orvanet_fit_done(hist, iter, options->n_iter, options->tol);
      if (done != 0) break;
      // The family first, then the chain, as orvanet_mstep does.
      if (family->m_step(family->data, n_obs, fit.xo, K, fit.w_obs) != 0)
        return fit.callback_failed(ORVANET_CALLBACK_M_STEP);
      mstep_chain(K, fit.acc, cur_init, cur_pi, cur_init, cur_pi);
    }
    if (best_len == 0 || hist[iter] > best_hist[best_len - 1]) {
      std::memcpy(best_init, cur_init, chain * sizeof(double));
      if (family->keep(family->data, ORVANET_KEEP_SAVE) != 0) return fit.callback_failed(ORVANET_CALLBACK_KEEP);
      best_restart = r;
      best_len = iter + 1;
      best_converged = done == 1;
      std::memcpy(best_hist, hist, static_cast<size_t>(best_len) * sizeof(double));
    }
  }
  if (family->keep(family->data, ORVANET_KEEP_RESTORE) != 0) return fit.callback_failed(ORVANET_CALLBACK_KEEP);
  std::memcpy(init, best_init, cells(1, K) * sizeof(double));
  std::memcpy(pi, best_pi, cells(K, K) * sizeof(double));
  // The ordering hook: as orvanet_fit, a relabelled model is scored once
  // more, so that the history's last entry is the score of what is returned.
  if (family->order_keys != nullptr && K > 1) {
    if (family->order_keys(family->data, K, keys) != 0) return fit.callback_failed(ORVANET_CALLBACK_ORDER_KEYS);
    for (int32_t k = 0; k < K; ++k)
      if (!std::isfinite(keys[k])) return fit.callback_failed(ORVANET_CALLBACK_ORDER_KEYS);
    order_of_keys(K, keys, order.get());
    bool moved = false;
    for (int32_t k = 0; k < K; ++k) moved = moved || order[k] != k;
    if (moved) {
      relabel_chain(K, order.get(), best_init, best_pi, init, pi);
      if (family->relabel(family->data, K, order.get()) != 0) return fit.callback_failed(ORVANET_CALLBACK_RELABEL);
      progress.p.restart = best_restart;
      progress.p.iteration = best_len;
      progress.p.loglik = best_hist[best_len - 1];
      const int status = fit.estep_all(init, pi);
      if (status != ORVANET_OK) return status;
      best_hist[best_len - 1] = fit.acc[0];
    }
  }
  if (history != nullptr) std::memcpy(history, best_hist, static_cast<size_t>(best_len) * sizeof(double));
  if (n_history != nullptr) *n_history = best_len;
  if (converged != nullptr) *converged = best_converged;
  return ORVANET_OK;
}

}  // extern "C"
