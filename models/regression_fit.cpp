// regression_fit.cpp - the C entry points of Markov-switching regression
// and covariate-driven transitions: smoothing, the E-step, the M-step,
// Viterbi decoding and the whole EM fit.
//
// Contents: Work (one thread's storage), sequence_pass (the E-step of one
// sequence), run_sequences (every sequence on n_threads threads),
// orvanet_regression_transitions, orvanet_regression_smooth,
// orvanet_regression_estep, orvanet_regression_mstep,
// orvanet_regression_viterbi, orvanet_regression_fit.
//
// Each sequence is computed whole by one thread into its own rows of the
// outputs, and every sum across sequences runs in sequence order on the
// calling thread afterwards, so every thread count gives the same bits.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "chain.h"
#include "detmath.h"
#include "internal.h"
#include "random.h"
#include "regression_internal.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;

// One thread's storage for sequences of up to n_max rows.
struct Work {
  // Sized for the longest sequence, so one Work serves every sequence its thread takes. f is used
  // only when the caller gave no array for the filtered rows.
  Buffer<double> emis, off, f, g, P, own_tau;
  Buffer<double *> rows;  // smooth_per_step's row addresses
  Buffer<unsigned char> scratch;  // smooth_core's
  Work(size_t n_max, int32_t K)
      : emis(cells(static_cast<int64_t>(n_max), K)), off(n_max), f(cells(static_cast<int64_t>(n_max), K)),
        g(cells(static_cast<int64_t>(n_max), K)), P(cells(static_cast<int64_t>(n_max), K * K)),
        own_tau(cells(static_cast<int64_t>(n_max), K)), rows((4 + static_cast<size_t>(K)) * n_max),
        scratch(smooth_scratch_bytes(n_max, K)) {}
  // The buffers report a failed allocation here. A worker has to ask before its first sequence,
  // because sequence_pass uses the pointers without testing them.
  bool ok() const {
    return emis.ok() && off.ok() && f.ok() && g.ok() && P.ok() && own_tau.ok() && rows.ok() && scratch.ok();
  }
};

// Filtering and smoothing of one sequence (rows row0 .. row0 + n - 1 of
// the data), with xi and the filtered rows when asked for.
int sequence_pass(const orvanet_regression *m, int32_t n, const double *y, const double *exog, const double *z,
                  int64_t row0, double *smoothed, double *filtered, double *xi, double *loglik, Work &w,
                  int64_t *where) {
  const int32_t K = m->K;
  // Filtered rows go straight into the caller's array when there is one, otherwise into this
  // thread's buffer. Either way the xi step below reads them through f.
  double *emis = w.emis.get(), *off = w.off.get(), *f = filtered != nullptr ? filtered : w.f.get(), *g = w.g.get();
  int status = regression_log_likelihoods(m, n, y, exog, emis, row0, where);
  if (status != ORVANET_OK) return status;
  // Each row of log-likelihoods is shifted by its largest entry before exponentiation, so the best
  // state gets exactly exp(0) and a far-off observation does not underflow in all states. Logs of
  // -1000 and -1001 become 1 and 0.368 with off = -1000, where exp(-1000) itself would be 0. The
  // shift cancels in the state probabilities and has to be put back only in the log-likelihood.
  for (int32_t t = 0; t < n; ++t) {
    double *row = emis + cells(t, K), top = row[0];
    for (int32_t k = 1; k < K; ++k) top = std::max(top, row[k]);
    // When every state has log-likelihood minus infinity, subtracting the maximum would give NaN.
    // A shift of 0 passes the entries to det_exp as they are.
    if (!std::isfinite(top)) top = 0.0;
    off[t] = top;
    for (int32_t k = 0; k < K; ++k) row[k] = det_exp(row[k] - top);
  }
  // The smoothers count rows within the sequence. Adding row0 turns that into a row of the whole
  // data for the caller.
  int64_t local = 0;
  if (m->q == 0) {
    status = smooth_core(n, K, emis, m->init, m->pi, f, g, smoothed, nullptr, w.scratch.get(), &local);
  } else {
    // These matrices must be in w.P before the smoother runs, and the xi step reads the same ones
    // again afterwards.
    status = tvtp_matrices(m, n, z, w.P.get(), 1, row0, where);
    if (status != ORVANET_OK) return status;
    status = smooth_per_step(n, K, emis, m->init, w.P.get(), f, g, smoothed, w.rows.get(), &local);
  }
  if (status != ORVANET_OK) {
    set_where(where, row0 + local);
    return status;
  }
  // Row t contributes the log of its normaliser, the sum over states of predicted probability
  // times scaled emission, plus the shift taken out above. Predictions 0.5 and 0.5 with emissions
  // 1 and 0.368 give s = 0.684, so with off = -1000 the row adds -0.380 - 1000 = -1000.380.
  double total = 0.0;
  for (int32_t t = 0; t < n; ++t) {
    const double *gt = g + cells(t, K), *et = emis + cells(t, K);
    double s = 0.0;
    for (int32_t j = 0; j < K; ++j) s = s + gt[j] * et[j];
    total = total + (det_log(s) + off[t]);
  }
  *loglik = total;
  if (xi == nullptr) return ORVANET_OK;
  // A sequence's first row has no predecessor and so no transition. Its K * K block is zeroed so
  // that the output holds no leftover values.
  std::memset(xi, 0, cells(1, K * K) * sizeof(double));
  for (int32_t t = 1; t < n; ++t) {
    // The matrix stored at row t leads from row t - 1 into row t, which is why it is paired with
    // the filtered row t - 1 and the smoothed row t.
    const double *P = m->q == 0 ? m->pi : w.P.get() + cells(t, K * K);
    const double *ft = f + cells(t - 1, K), *tau = smoothed + cells(t, K), *gt = g + cells(t, K);
    double *x = xi + cells(t, K * K);
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j) {
        // A state that cannot be reached has both probabilities zero, and 0 / 0 would spread NaN
        // into the transition counts. Its ratio is taken as 0, so the whole column becomes 0.
        const double r = (tau[j] == 0.0 && gt[j] == 0.0) ? 0.0 : tau[j] / gt[j];
        // Column j sums to tau[j]. With filtered 0.6 and 0.4 and transitions into j of 0.9 and
        // 0.2, gt[j] is 0.54 + 0.08 = 0.62. If tau[j] is 0.31 the ratio is 0.5, and the entries
        // 0.27 and 0.04 add up to 0.31.
        x[cells(i, K) + static_cast<size_t>(j)] = (ft[i] * P[cells(i, K) + static_cast<size_t>(j)]) * r;
      }
  }
  return ORVANET_OK;
}

// Running sums of the lengths: 3 and 2 give starts 0, 3, 5 and longest 3. The extra last entry is
// the total row count, so starts[s + 1] is the end of sequence s for every s. The sums are 64-bit
// because the total may exceed what one length can hold. An empty sequence is refused, since the
// passes read a first and a last row unconditionally.
bool starts_of(int32_t n_seq, const int32_t *lengths, std::vector<int64_t> &starts, int32_t &longest) {
  starts = std::vector<int64_t>(static_cast<size_t>(n_seq) + 1, 0);
  longest = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    if (lengths[s] < 1) return false;
    starts[static_cast<size_t>(s) + 1] = starts[static_cast<size_t>(s)] + lengths[s];
    longest = std::max(longest, lengths[s]);
  }
  return true;
}

// Every sequence on up to n_threads threads; the first failing sequence
// (the lowest index) is reported. logliks: n_seq entries.
int run_sequences(const orvanet_regression *m, int32_t n_seq, const int32_t *lengths, const double *y,
                  const double *exog, const double *z, double *smoothed, double *filtered, double *xi,
                  double *logliks, int32_t n_threads, int64_t *where, int32_t *failed_sequence) {
  std::vector<int64_t> starts;
  int32_t longest = 0;
  if (!starts_of(n_seq, lengths, starts, longest)) return ORVANET_ERR_ARGUMENT;
  const int32_t K = m->K, p = m->p, q = m->q;
  const int32_t threads = thread_count(n_threads, n_seq);
  // One slot per sequence, written by the one worker that took it and read only after the workers
  // have finished, so the slots need no lock.
  std::vector<int> status(static_cast<size_t>(n_seq), ORVANET_OK);
  std::vector<int64_t> wheres(static_cast<size_t>(n_seq), 0);
  // next hands out sequence indices in increasing order. first_bad holds the lowest failing index
  // so far, and n_seq stands for no failure.
  std::atomic<int32_t> next(0), first_bad(n_seq);
  auto worker = [&]() -> int {
    // Each worker builds its own storage, so no two threads share scratch rows.
    Work w(static_cast<size_t>(longest), K);
    if (!w.ok()) return ORVANET_ERR_NO_MEMORY;
    for (;;) {
      const int32_t s = next.fetch_add(1);
      // Sequences above a known failure cannot change what is reported, so they are skipped. Those
      // below it were handed out earlier and still run to their end, which makes the lowest
      // failing index the same however the threads interleave.
      if (s >= n_seq || s > first_bad.load()) break;
      const int64_t r0 = starts[static_cast<size_t>(s)];
      const int st = sequence_pass(m, lengths[s], y + r0, exog + cells(r0, p), q > 0 ? z + cells(r0, q) : nullptr,
                                   r0, smoothed + cells(r0, K), filtered ? filtered + cells(r0, K) : nullptr,
                                   xi ? xi + cells(r0, K * K) : nullptr, &logliks[s], w, &wheres[s]);
      status[static_cast<size_t>(s)] = st;
      if (st != ORVANET_OK) {
        int32_t cur = first_bad.load();
        // Lowers first_bad to s unless another worker has already stored something lower. A failed
        // exchange reloads cur, so the comparison is repeated against the newest value.
        while (s < cur && !first_bad.compare_exchange_weak(cur, s)) {
        }
      }
    }
    return ORVANET_OK;
  };
  int own = ORVANET_OK;
  if (threads <= 1) {
    own = worker();
  } else {
    std::vector<std::thread> team;
    std::vector<int> results(static_cast<size_t>(threads), ORVANET_OK);
    // The calling thread acts as worker 0, so only threads - 1 are started. Each result has its
    // own slot.
    for (int32_t i = 1; i < threads; ++i) team.emplace_back([&, i] { results[static_cast<size_t>(i)] = worker(); });
    results[0] = worker();
    for (auto &t : team) t.join();
    // A thread that could not get storage leaves its sequences to the others.
    own = ORVANET_OK;
    bool any = false;
    // A single worker with storage is enough, because it keeps taking indices until none are left.
    // Only when all of them failed to allocate is the call out of memory.
    for (int r : results) any = any || r == ORVANET_OK;
    if (!any) own = ORVANET_ERR_NO_MEMORY;
  }
  if (own != ORVANET_OK) return own;
  // Scanning upwards finds the lowest failing sequence, whichever thread met its failure first in
  // time.
  for (int32_t s = 0; s < n_seq; ++s)
    if (status[static_cast<size_t>(s)] != ORVANET_OK) {
      set_where(where, wheres[static_cast<size_t>(s)]);
      if (failed_sequence != nullptr) *failed_sequence = s;
      return status[static_cast<size_t>(s)];
    }
  // With no failure recorded, a worker that had storage leaves only once the counter has reached
  // n_seq. A lower value means that some sequences were not computed.
  if (next.load() < n_seq) return ORVANET_ERR_NO_MEMORY;
  return ORVANET_OK;
}

bool args_ok(const orvanet_regression *m, int32_t n_seq, const int32_t *lengths, const double *y, const double *exog,
             const double *z) {
  // The model is validated before m->q is read. z may be null when the transitions do not depend
  // on covariates. The individual lengths are not looked at here; starts_of checks them.
  return regression_valid(m) && n_seq >= 1 && lengths && y && exog && (m->q == 0 || z);
}

// Every x_t at an observed y and every z_t after a sequence's first row finite.
int check_covariates(const orvanet_regression *m, int32_t n_seq, const int32_t *lengths, const double *y,
                     const double *exog, const double *z, int64_t *where) {
  // The reported position packs row and column into one number, with the p columns of exog first
  // and the q columns of z after them. With p = 2 and q = 1, the z value of row 4 is reported as 4
  // * 3 + 2 + 0 = 14.
  const int32_t p = m->p, q = m->q, width = p + q;
  int64_t row = 0;
  for (int32_t s = 0; s < n_seq; ++s)
    for (int32_t t = 0; t < lengths[s]; ++t, ++row) {
      if (!is_missing(y[row]))
        for (int32_t c = 0; c < p; ++c)
          if (!std::isfinite(exog[cells(row, p) + static_cast<size_t>(c)])) {
            set_where(where, row * width + c);
            return ORVANET_ERR_COVARIATE;
          }
      if (t > 0)
        for (int32_t c = 0; c < q; ++c)
          if (!std::isfinite(z[cells(row, q) + static_cast<size_t>(c)])) {
            set_where(where, row * width + p + c);
            return ORVANET_ERR_COVARIATE;
          }
    }
  return ORVANET_OK;
}

// The chain's start of restart r: pi (q = 0) stays with 0.9 at r = 0 and a
// seeded probability in [0.5, 0.95] later, the rest spread evenly (r = 0)
// or in seeded proportions; gamma (q >= 1) gives that matrix through the
// constant non-zero columns of z.
void chain_start(orvanet_regression *m, int32_t n_seq, const int32_t *lengths, const double *z, uint64_t seed,
                 int32_t r) {
  const int32_t K = m->K, q = m->q;
  Rng rng;
  // The restart number is mixed into the seed, so each restart draws other values while the same
  // seed and restart repeat them exactly.
  rng_seed(rng, seed ^ (0xD1B54A32D192ED03ULL * static_cast<uint64_t>(r + 1)));
  std::vector<double> P(cells(K, K));
  for (int32_t i = 0; i < K; ++i) {
    double *row = P.data() + cells(i, K);
    // A single state can only stay. The general formulas would divide by K - 1 = 0 or leave the
    // row summing to less than one.
    if (K == 1) {
      row[0] = 1.0;
      continue;
    }
    if (r == 0) {
      // For K = 3 a row holds 0.9 on the diagonal and 0.05 in each other place.
      for (int32_t j = 0; j < K; ++j) row[j] = i == j ? 0.9 : 0.1 / static_cast<double>(K - 1);
      continue;
    }
    const double stay = 0.5 + 0.45 * rng_uniform(rng);
    double total = 0.0;
    for (int32_t j = 0; j < K; ++j) {
      // The added 0.05 keeps every off-diagonal weight positive. The total is then not zero, and
      // the logarithms taken for gamma below stay finite.
      row[j] = i == j ? 0.0 : 0.05 + rng_uniform(rng);
      total = total + row[j];
    }
    // The weights share what staying leaves over. With stay = 0.7 and weights 0.25 and 0.75, the
    // others get 0.075 and 0.225, and the row sums to one.
    for (int32_t j = 0; j < K; ++j) row[j] = i == j ? stay : (row[j] / total) * (1.0 - stay);
  }
  if (q == 0) {
    std::memcpy(m->pi, P.data(), cells(K, K) * sizeof(double));
    return;
  }
  // Diagonal entries remain zero, and so does all of gamma when no usable constant column is
  // found.
  std::memset(m->gamma, 0, cells(K, K * q) * sizeof(double));
  int64_t row0 = 0;
  for (int32_t c = 0; c < q; ++c) {
    double v = 0.0;
    bool have = false, constant = true;
    row0 = 0;
    for (int32_t s = 0; s < n_seq && constant; ++s) {
      // Starts at the second row because no transition leads into a sequence's first row. The z
      // values there may be anything and must not decide whether a column is constant.
      for (int32_t t = 1; t < lengths[s]; ++t) {
        const double u = z[cells(row0 + t, q) + static_cast<size_t>(c)];
        if (!have) {
          v = u;
          have = true;
        } else if (u != v) {
          constant = false;
          break;
        }
      }
      row0 += lengths[s];
    }
    // A column is unusable if it was not seen at all, which happens when every sequence has one
    // row, if it varies, or if it is zero, since the log-odds are divided by its value.
    if (!have || !constant || v == 0.0) continue;
    // Each off-diagonal coefficient times v equals the log-odds of moving against staying. For K =
    // 2 at r = 0 these are log(0.1 / 0.9) = -2.197, so the coefficient is -2.197 for v = 1 and
    // -1.099 for v = 2. Filling a second constant column as well would count the log-odds twice.
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j)
        if (i != j)
          m->gamma[cells(i * K + j, q) + static_cast<size_t>(c)] =
              (det_log(P[cells(i, K) + static_cast<size_t>(j)]) - det_log(P[cells(i, K) + static_cast<size_t>(i)])) / v;
    break;  // one constant column carries the start
  }
}

// Copies the numbers into to's existing arrays and leaves its pointers alone, so both models must
// have the same shape. var is touched only for the Gaussian family, because a Poisson caller may
// leave it null.
void copy_params(const orvanet_regression *from, orvanet_regression *to) {
  const int32_t K = from->K;
  std::memmove(to->init, from->init, cells(1, K) * sizeof(double));
  if (from->q == 0)
    std::memmove(to->pi, from->pi, cells(K, K) * sizeof(double));
  else
    std::memmove(to->gamma, from->gamma, cells(K, K * from->q) * sizeof(double));
  std::memmove(to->coef, from->coef, cells(K, from->p) * sizeof(double));
  if (from->family == ORVANET_GAUSSIAN) std::memmove(to->var, from->var, cells(1, K) * sizeof(double));
}

}  // namespace
}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int orvanet_regression_transitions(const orvanet_regression *model, int32_t n,
                                                      const double *exog_tvtp, double *P, int64_t *where) {
  // Covariates are required only when q > 0. The n rows are treated as one run, with positions
  // counted from 0.
  if (!regression_valid(model) || n < 1 || !P || (model->q > 0 && !exog_tvtp)) return ORVANET_ERR_ARGUMENT;
  return tvtp_matrices(model, n, exog_tvtp, P, 0, 0, where);
}

ORVANET_MODELS_API int orvanet_regression_smooth(const orvanet_regression *model, int32_t n_seq,
                                                 const int32_t *lengths, const double *y, const double *exog,
                                                 const double *exog_tvtp, double *smoothed, double *filtered,
                                                 double *loglik, int64_t *where, int32_t *failed_sequence) {
  if (!args_ok(model, n_seq, lengths, y, exog, exog_tvtp) || !smoothed) return ORVANET_ERR_ARGUMENT;
  std::vector<double> ll(static_cast<size_t>(n_seq));
  const int status = run_sequences(model, n_seq, lengths, y, exog, exog_tvtp, smoothed, filtered, nullptr, ll.data(),
                                   1, where, failed_sequence);
  // loglik receives one value per sequence, not their sum, and is left untouched on failure. The
  // rows of smoothed and filtered may already be partly written by then.
  if (status == ORVANET_OK && loglik != nullptr) std::memcpy(loglik, ll.data(), ll.size() * sizeof(double));
  return status;
}

ORVANET_MODELS_API int orvanet_regression_estep(const orvanet_regression *model, int32_t n_seq,
                                                const int32_t *lengths, const double *y, const double *exog,
                                                const double *exog_tvtp, double *smoothed, double *xi,
                                                double *loglik, int32_t n_threads, int64_t *where,
                                                int32_t *failed_sequence) {
  if (!args_ok(model, n_seq, lengths, y, exog, exog_tvtp) || !smoothed || !xi || n_threads < 0)
    return ORVANET_ERR_ARGUMENT;
  std::vector<double> ll(static_cast<size_t>(n_seq));
  const int status = run_sequences(model, n_seq, lengths, y, exog, exog_tvtp, smoothed, nullptr, xi, ll.data(),
                                   n_threads, where, failed_sequence);
  if (status != ORVANET_OK) return status;
  // Unlike orvanet_regression_smooth, this returns one total over all sequences, the figure the
  // fit compares between iterations.
  double total = 0.0;
  for (double v : ll) total = total + v;
  if (loglik != nullptr) *loglik = total;
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_regression_mstep(const orvanet_regression *model, int32_t n_seq,
                                                const int32_t *lengths, const double *y, const double *exog,
                                                const double *exog_tvtp, const double *smoothed, const double *xi,
                                                double var_floor, int32_t fixed_init, orvanet_regression *out) {
  // out must have the shape of model and may be model itself, as in the fit. To allow that, the
  // estimates are gathered in local arrays and written once the steps that read model are
  // finished. The floor test is written as a negated comparison so that NaN is refused too.
  if (!args_ok(model, n_seq, lengths, y, exog, exog_tvtp) || !smoothed || !xi || !out ||
      out->family != model->family || out->K != model->K || out->p != model->p || out->q != model->q ||
      !out->init || !out->coef || (model->q == 0 && !out->pi) || (model->q > 0 && !out->gamma) ||
      (model->family == ORVANET_GAUSSIAN && (!out->var || !(var_floor >= DBL_MIN) || !std::isfinite(var_floor))))
    return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K;
  std::vector<int64_t> starts;
  int32_t longest = 0;
  if (!starts_of(n_seq, lengths, starts, longest)) return ORVANET_ERR_ARGUMENT;
  const int64_t N = starts.back();
  // The chain.
  std::vector<double> init(static_cast<size_t>(K), 0.0), trans(cells(K, K), 0.0);
  // The start distribution is counted from the smoothed probabilities of each sequence's first row
  // only.
  for (int32_t s = 0; s < n_seq; ++s) {
    const double *w = smoothed + cells(starts[static_cast<size_t>(s)], K);
    for (int32_t k = 0; k < K; ++k) init[static_cast<size_t>(k)] = init[static_cast<size_t>(k)] + w[k];
  }
  if (model->q == 0) {
    for (int32_t s = 0; s < n_seq; ++s)
      for (int64_t t = starts[static_cast<size_t>(s)] + 1; t < starts[static_cast<size_t>(s) + 1]; ++t) {
        const double *x = xi + cells(t, K * K);
        // Adds up expected transitions within sequences. Starting one row after the sequence start
        // keeps the end of one sequence from being linked to the beginning of the next.
        for (size_t a = 0; a < cells(K, K); ++a) trans[a] = trans[a] + x[a];
      }
  }
  // The emissions, from model's coefficients (the Layout of out's shape).
  orvanet_regression work = *model;
  std::vector<double> coef(model->coef, model->coef + cells(K, model->p)), var(static_cast<size_t>(K), 1.0);
  if (model->family == ORVANET_GAUSSIAN) std::memcpy(var.data(), model->var, cells(1, K) * sizeof(double));
  // work is a shallow copy, so its coef and var are pointed at the local copies before the
  // emission step writes there. Otherwise results would land in model's own arrays before the
  // checks below have passed.
  work.coef = coef.data();
  work.var = var.data();
  regression_emission_mstep(&work, N, y, exog, smoothed, var_floor, coef.data(), var.data());
  // A coefficient that is not finite ends the step here, before anything in out has changed.
  for (double c : coef)
    if (!std::isfinite(c)) return ORVANET_ERR_RANGE;
  if (model->q > 0) {
    std::vector<double> gamma(cells(K, K * model->q));
    const int status = tvtp_mstep(model, n_seq, lengths, exog_tvtp, xi, gamma.data());
    if (status != ORVANET_OK) return status;
    std::memcpy(out->gamma, gamma.data(), gamma.size() * sizeof(double));
  } else {
    // Each row of counts is divided by its sum, so 6 and 2 become 0.75 and 0.25. A state with no
    // expected departures gives no evidence and would divide by zero, so it keeps its previous
    // row.
    for (int32_t i = 0; i < K; ++i) {
      double total = 0.0;
      for (int32_t j = 0; j < K; ++j) total = total + trans[cells(i, K) + static_cast<size_t>(j)];
      for (int32_t j = 0; j < K; ++j)
        out->pi[cells(i, K) + static_cast<size_t>(j)] =
            total > 0.0 ? trans[cells(i, K) + static_cast<size_t>(j)] / total : model->pi[cells(i, K) + static_cast<size_t>(j)];
    }
  }
  if (fixed_init == 0) {
    double total = 0.0;
    for (double v : init) total = total + v;
    for (int32_t k = 0; k < K; ++k) out->init[k] = total > 0.0 ? init[static_cast<size_t>(k)] / total : model->init[k];
  } else if (out->init != model->init) {
    // Reached only when the two arrays differ, since memcpy must not be given overlapping memory.
    std::memcpy(out->init, model->init, cells(1, K) * sizeof(double));
  }
  std::memcpy(out->coef, coef.data(), coef.size() * sizeof(double));
  if (model->family == ORVANET_GAUSSIAN) std::memcpy(out->var, var.data(), var.size() * sizeof(double));
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_regression_viterbi(const orvanet_regression *model, int32_t n_seq,
                                                  const int32_t *lengths, const double *y, const double *exog,
                                                  const double *exog_tvtp, int32_t *paths, double *log_probs,
                                                  int64_t *where, int32_t *failed_sequence) {
  if (!args_ok(model, n_seq, lengths, y, exog, exog_tvtp) || !paths) return ORVANET_ERR_ARGUMENT;
  std::vector<int64_t> starts;
  int32_t longest = 0;
  if (!starts_of(n_seq, lengths, starts, longest)) return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K, p = model->p, q = model->q;
  // Sized for the longest sequence and reused for each one. Every pass overwrites the rows it
  // reads.
  std::vector<double> logp(cells(longest, K)), P(cells(longest, K * K)), delta(cells(longest, K));
  std::vector<int32_t> back(cells(longest, K));
  std::vector<double> log_init(static_cast<size_t>(K));
  for (int32_t k = 0; k < K; ++k) log_init[static_cast<size_t>(k)] = det_log(model->init[k]);
  for (int32_t s = 0; s < n_seq; ++s) {
    const int64_t r0 = starts[static_cast<size_t>(s)];
    const int32_t n = lengths[s];
    // Records which sequence failed and hands the status on. The row has already been stored in
    // where at that point.
    auto fail = [&](int st) {
      if (failed_sequence != nullptr) *failed_sequence = s;
      return st;
    };
    int st = regression_log_likelihoods(model, n, y + r0, exog + cells(r0, p), logp.data(), r0, where);
    if (st != ORVANET_OK) return fail(st);
    // Called for q = 0 as well, with no covariates, so that the recursion reads one matrix per row
    // in both cases.
    st = tvtp_matrices(model, n, q > 0 ? exog_tvtp + cells(r0, q) : nullptr, P.data(), 1, r0, where);
    if (st != ORVANET_OK) return fail(st);
    // Working in logarithms turns the products along a path into sums, which do not underflow on
    // long sequences.
    for (size_t a = 0; a < P.size() && a < cells(n, K * K); ++a) P[a] = det_log(P[a]);
    for (int32_t k = 0; k < K; ++k) delta[static_cast<size_t>(k)] = log_init[static_cast<size_t>(k)] + logp[static_cast<size_t>(k)];
    for (int32_t t = 1; t < n; ++t) {
      const double *prev = delta.data() + cells(t - 1, K), *lP = P.data() + cells(t, K * K);
      for (int32_t j = 0; j < K; ++j) {
        // Finds the best predecessor of state j. Scores -1.0 and -2.0 with log transitions -2.3
        // and -0.2 give -3.3 and -2.2, so state 1 is stored. The strict comparison leaves ties
        // with the lowest index, and if every candidate is minus infinity the predecessor stays 0.
        double best = -HUGE_VAL;
        int32_t arg = 0;
        for (int32_t i = 0; i < K; ++i) {
          const double v = prev[i] + lP[cells(i, K) + static_cast<size_t>(j)];
          if (v > best) {
            best = v;
            arg = i;
          }
        }
        delta[cells(t, K) + static_cast<size_t>(j)] = best + logp[cells(t, K) + static_cast<size_t>(j)];
        back[cells(t, K) + static_cast<size_t>(j)] = arg;
      }
    }
    // Once every state of a row has score minus infinity, all later rows do too. Scanning from the
    // front therefore reports the row where the paths ended, before any path is written.
    for (int32_t t = 0; t < n; ++t) {
      bool any = false;
      for (int32_t k = 0; k < K; ++k) any = any || delta[cells(t, K) + static_cast<size_t>(k)] > -HUGE_VAL;
      if (!any) {
        set_where(where, r0 + t);
        return fail(ORVANET_ERR_ZERO_NORMALISER);
      }
    }
    const double *last = delta.data() + cells(n - 1, K);
    int32_t k = 0;
    for (int32_t j = 1; j < K; ++j)
      if (last[j] > last[k]) k = j;
    if (log_probs != nullptr) log_probs[s] = last[k];
    // Walks backwards through the stored predecessors. The test sits in the middle because row 0
    // has none: its entries of back are not filled in and must not be read.
    for (int32_t t = n - 1;; --t) {
      paths[r0 + t] = k;
      if (t == 0) break;
      k = back[cells(t, K) + static_cast<size_t>(k)];
    }
  }
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_regression_fit(orvanet_regression *out, int32_t n_seq, const int32_t *lengths,
                                              const double *y, const double *exog, const double *exog_tvtp,
                                              const orvanet_fit_options *options, int32_t fixed_init,
                                              double *history, int32_t *n_history, int32_t *converged,
                                              int64_t *where) {
  if (!out || !options || options->n_init < 1 || options->n_iter < 0 || !(options->tol >= 0.0) ||
      options->n_threads < 0 || !lengths || !y || !exog || n_seq < 1)
    return ORVANET_ERR_ARGUMENT;
  // Only the shape and the pointers of out are checked, not its parameter values, because those
  // are results still to be computed. The exception is init when it is fixed, which is read and
  // checked next.
  if ((out->family != ORVANET_GAUSSIAN && out->family != ORVANET_POISSON) || out->K < 1 || out->K > 4096 ||
      out->p < 1 || out->p > kMaxColumns || out->q < 0 || out->q > kMaxColumns || !out->init || !out->coef ||
      (out->q == 0 && !out->pi) || (out->q > 0 && (!out->gamma || !exog_tvtp)) ||
      (out->family == ORVANET_GAUSSIAN && !out->var))
    return ORVANET_ERR_ARGUMENT;
  if (fixed_init != 0)
    for (int32_t k = 0; k < out->K; ++k)
      if (!(out->init[k] >= 0.0) || !std::isfinite(out->init[k])) return ORVANET_ERR_ARGUMENT;
  // The stationary start takes one transition matrix and an init of its own.
  const bool stationary = options->start == ORVANET_START_STATIONARY;
  if ((options->start != ORVANET_START_ESTIMATE && !stationary) || (stationary && (out->q > 0 || fixed_init != 0)))
    return ORVANET_ERR_ARGUMENT;
  std::vector<int64_t> starts;
  int32_t longest = 0;
  if (!starts_of(n_seq, lengths, starts, longest)) return ORVANET_ERR_ARGUMENT;
  const int64_t N = starts.back();
  const int32_t K = out->K, p = out->p, q = out->q;
  // Sequences without an observed value, then bad values, before anything else.
  for (int32_t s = 0; s < n_seq; ++s) {
    bool any = false;
    for (int64_t t = starts[static_cast<size_t>(s)]; t < starts[static_cast<size_t>(s) + 1] && !any; ++t)
      any = !is_missing(y[t]);
    if (!any) {
      // For this status where holds the index of the sequence, whereas the data check below
      // reports a row.
      set_where(where, s);
      return ORVANET_ERR_ALL_MISSING;
    }
  }
  for (int64_t t = 0; t < N; ++t) {
    if (is_missing(y[t])) continue;
    if (out->family == ORVANET_POISSON ? !is_count(y[t]) : !std::isfinite(y[t])) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
  }
  int status = check_covariates(out, n_seq, lengths, y, exog, exog_tvtp, where);
  if (status != ORVANET_OK) return status;
  // The variance floor.
  double floor = options->var_floor;
  if (out->family == ORVANET_GAUSSIAN) {
    // A negative floor asks for one derived from the data: a millionth of the variance of the
    // observed y. For y = 0 and 10 the variance is 25 and the floor 2.5e-5; for constant y it is
    // 1e-6. The count c is at least one because sequences without an observed value were rejected
    // above.
    if (floor < 0.0) {
      double s = 0.0, ss = 0.0;
      int64_t c = 0;
      for (int64_t t = 0; t < N; ++t)
        if (!is_missing(y[t])) {
          s = s + y[t];
          ++c;
        }
      const double mean = s / static_cast<double>(c);
      for (int64_t t = 0; t < N; ++t)
        if (!is_missing(y[t])) ss = ss + (y[t] - mean) * (y[t] - mean);
      const double v = ss / static_cast<double>(c);
      floor = v > 0.0 ? std::max(1e-6 * v, DBL_MIN) : 1e-6;
    } else if (!(floor >= DBL_MIN) || !std::isfinite(floor)) {
      return ORVANET_ERR_ARGUMENT;
    }
  } else {
    floor = 1.0;
  }
  // pi and gamma share one slot in the storage, as a model uses only one of them.
  const size_t ng = q > 0 ? cells(K, K * q) : cells(K, K);
  const size_t model_doubles = cells(1, K) + ng + cells(K, p) + cells(1, K);
  // One block holds two complete models, the restart in progress and the best so far. For K = 2, p
  // = 1, q = 0 each takes 2 + 4 + 2 + 2 = 10 doubles, with coef at offset 6 and var at 8. The
  // block must not be resized, since both models point into it. The given init is copied so that
  // each restart can begin from it again.
  std::vector<double> store(2 * model_doubles), given_init(out->init, out->init + K);
  auto lay = [&](double *base) {
    orvanet_regression m = *out;
    m.init = base;
    m.pi = q == 0 ? base + K : nullptr;
    m.gamma = q > 0 ? base + K : nullptr;
    m.coef = base + K + ng;
    m.var = base + K + ng + cells(K, p);
    return m;
  };
  orvanet_regression cur = lay(store.data()), best = lay(store.data() + model_doubles);
  Buffer<double> smoothed(cells(N, K)), xi(cells(N, K * K));
  // Room for the log-likelihood of the start and of up to n_iter updates.
  const size_t nh = static_cast<size_t>(options->n_iter) + 1;
  std::vector<double> hist(nh), best_hist(nh);
  // The stationary start's M-step of pi: the previous pi, the counts of
  // the init term and of the transitions.
  std::vector<double> old_pi(stationary ? cells(K, K) : 0), c0(stationary ? cells(1, K) : 0),
      b0(stationary ? cells(K, K) : 0);
  if (!smoothed.ok() || !xi.ok()) return ORVANET_ERR_NO_MEMORY;
  Progress progress(options->progress, options->progress_data, ORVANET_STAGE_FIT, 2 * N);
  progress.p.n_restarts = options->n_init;
  int32_t best_len = 0, best_converged = 0;
  for (int32_t r = 0; r < options->n_init; ++r) {
    for (int32_t k = 0; k < K; ++k) cur.init[k] = fixed_init != 0 ? given_init[static_cast<size_t>(k)] : 1.0 / K;
    // Fills pi or gamma. This has to come before the stationary start below, which computes init
    // from cur.pi.
    chain_start(&cur, n_seq, lengths, exog_tvtp, options->seed, r);
    status = regression_start(&cur, N, y, exog, options->seed, r, floor, where);
    if (status != ORVANET_OK) return status;
    if (stationary) {
      status = orvanet_stationary(K, cur.pi, cur.init);
      if (status != ORVANET_OK) return status;
    }
    progress.p.restart = r;
    progress.p.iteration = 0;
    // There is no log-likelihood until the first E-step of the restart has finished, so progress
    // shows NaN until then.
    progress.p.loglik = __builtin_nan("");
    int32_t iter = 0, done = 0;
    // The loop is left right after an E-step, before the next update. The last entry of hist
    // therefore belongs to exactly the parameters in cur.
    for (;; ++iter) {
      double ll = 0.0;
      status = orvanet_regression_estep(&cur, n_seq, lengths, y, exog, exog_tvtp, smoothed.get(), xi.get(), &ll,
                                        options->n_threads, where, nullptr);
      if (status != ORVANET_OK) return status;
      hist[static_cast<size_t>(iter)] = ll;
      progress.p.iteration = iter + 1;
      progress.p.loglik = ll;
      progress.p.done = progress.p.total;
      // An interrupted fit returns with out unchanged, like every other early return here, because
      // results are copied to out only at the very end.
      if (progress.call() != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
      done = orvanet_fit_done(hist.data(), iter, options->n_iter, options->tol);
      if (done != 0) break;
      // The M-step below overwrites cur.pi in place, so the matrix the E-step used has to be saved
      // first.
      if (stationary) std::memcpy(old_pi.data(), cur.pi, cells(K, K) * sizeof(double));
      status = orvanet_regression_mstep(&cur, n_seq, lengths, y, exog, exog_tvtp, smoothed.get(), xi.get(), floor,
                                        fixed_init, &cur);
      if (status != ORVANET_OK) return status;
      if (stationary) {
        // pi from the chain's part with the init term, init its
        // stationary distribution.
        std::fill(c0.begin(), c0.end(), 0.0);
        std::fill(b0.begin(), b0.end(), 0.0);
        // Counts first rows and transitions again from the same smoothed and xi, as the M-step
        // returns only normalised values. The result replaces the pi and init it has just written.
        for (int32_t s = 0; s < n_seq; ++s) {
          const double *w = smoothed.get() + cells(starts[static_cast<size_t>(s)], K);
          for (int32_t k = 0; k < K; ++k) c0[static_cast<size_t>(k)] = c0[static_cast<size_t>(k)] + w[k];
          for (int64_t t = starts[static_cast<size_t>(s)] + 1; t < starts[static_cast<size_t>(s) + 1]; ++t) {
            const double *x = xi.get() + cells(t, K * K);
            for (size_t a = 0; a < cells(K, K); ++a) b0[a] = b0[a] + x[a];
          }
        }
        status = chain_stationary_mstep(K, c0.data(), b0.data(), old_pi.data(), cur.pi, cur.init);
        if (status != ORVANET_OK) return status;
      }
    }
    // Restarts are compared by their final log-likelihood. The strict comparison keeps the earlier
    // restart on a tie, and best_len == 0 means that none has been kept yet.
    if (best_len == 0 || hist[static_cast<size_t>(iter)] > best_hist[static_cast<size_t>(best_len) - 1]) {
      copy_params(&cur, &best);
      best_len = iter + 1;
      // Only the value 1 counts as converged. Any other non-zero value ended the loop for a
      // different reason.
      best_converged = done == 1;
      std::copy(hist.begin(), hist.begin() + best_len, best_hist.begin());
    }
  }
  copy_params(&best, out);
  // Only the entries of the winning restart are written, so the caller needs room for up to n_iter
  // + 1 values and learns the actual number from n_history.
  if (history != nullptr) std::memcpy(history, best_hist.data(), static_cast<size_t>(best_len) * sizeof(double));
  if (n_history != nullptr) *n_history = best_len;
  if (converged != nullptr) *converged = best_converged;
  return ORVANET_OK;
}

}  // extern "C"
