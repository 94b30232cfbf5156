// baum_welch.cpp - Baum-Welch: the E-step of one sequence, the M-step from
// summed statistics, the starts, the stopping rule and the whole fit.
//
// Contents: orvanet_stats_size, orvanet_estep, orvanet_estep_many and their
// _centred forms, orvanet_stats_add, orvanet_recentre, orvanet_mstep,
// orvanet_init_model, orvanet_fit_done, orvanet_order_states,
// orvanet_default_var_floor, orvanet_fit, and estep_sequence (the E-step
// core on a thread's storage, for parallel.cpp); the chain's pieces that
// every family shares, a family of one's own included (user_family.cpp):
// estep_chain (the smoothing and the chain's statistics),
// estep_chain_sequence, start_chain, mstep_chain, order_of_keys and
// relabel_chain.
//
// Missing values (NaN) are skipped by the starts and the floors, which
// summarise the observed values of each dimension; a dimension without any
// is refused (ORVANET_ERR_DIM_MISSING), and so is a sequence without any
// (ORVANET_ERR_ALL_MISSING), before any E-step.
//
// The E-step and the M-step are separate so that the E-steps of many
// sequences can run anywhere (threads, processes, machines): each returns
// the statistics of its sequence, and adding them in sequence order gives
// the same bits however they were spread out. orvanet_fit is the loop that
// every binding reproduces with these pieces.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "chain.h"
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

// The chain's part of a statistics array, the same for every family (the
// user's too): L.family is its size.
struct ChainLayout {
  size_t first, occupancy, transitions, family;
  explicit ChainLayout(int32_t K) {
    first = 2;
    occupancy = first + cells(1, K);
    transitions = occupancy + cells(1, K);
    family = transitions + cells(K, K);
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
  const Family *family = family_of(m->family);
  const int32_t w = family->obs_width(m->dim);
  for (int64_t t = 0; t < n; ++t) {
    for (int32_t q = 0; q < w; ++q) {
      const double v = x[cells(t, w) + static_cast<size_t>(q)];
      if (is_missing(v)) continue;
      if (!family->value_ok(v, m->dim)) {
        set_where(where, t);
        return false;
      }
    }
  }
  return true;
}

// Expected transitions and occupancies of the rows of one block (f, g,
// tau at its first row): xi[j][i] = the running total over t =
// 0..n_xi-1 of (F[t][j] Pi[j][i]) r[i], where r[i] = Tau[t+1][i] /
// G[t+1][i], and 0 for a state that cannot be occupied (both zero); with
// them, in the same pass over Tau, the occupancies occ[k] = the running
// total over t = 0..n_occ-1 of Tau[t][k]. n_occ is the block's rows and
// n_xi the same, less one for the sequence's last block (row t + 1 is
// read, which may be the next block's first). Each of the K x K + K
// totals is its own sum in ascending t, so the loops over i and k run
// them side by side in vector lanes. The quotient is always formed and
// then replaced where it is 0/0.
#define ORVANET_TRANSITIONS_BODY                                                                      \
  int32_t t = 0;                                                                                      \
  for (; t < n_xi; ++t) {                                                                             \
    const double *__restrict this_tau = tau + cells(t, K), *__restrict next_tau = tau + cells(t + 1, K), \
                             *__restrict next_g = g + cells(t + 1, K), *__restrict ft = f + cells(t, K); \
    for (int32_t k = 0; k < K; ++k) occ[k] = occ[k] + this_tau[k];                                    \
    for (int32_t i = 0; i < K; ++i) {                                                                 \
      const double q = next_tau[i] / next_g[i];                                                       \
      r[i] = (next_tau[i] == 0.0 && next_g[i] == 0.0) ? 0.0 : q;                                      \
    }                                                                                                 \
    for (int32_t j = 0; j < K; ++j) {                                                                 \
      const double a = ft[j];                                                                         \
      const double *__restrict pj = pi + cells(j, K);                                                 \
      double *__restrict xj = xi + cells(j, K);                                                       \
      for (int32_t i = 0; i < K; ++i) xj[i] = xj[i] + (a * pj[i]) * r[i];                             \
    }                                                                                                 \
  }                                                                                                   \
  for (; t < n_occ; ++t) {                                                                            \
    const double *__restrict this_tau = tau + cells(t, K);                                            \
    for (int32_t k = 0; k < K; ++k) occ[k] = occ[k] + this_tau[k];                                    \
  }

void transitions(int32_t n_occ, int32_t n_xi, int32_t K, const double *__restrict f, const double *__restrict g,
                 const double *__restrict tau, const double *__restrict pi, double *__restrict r,
                 double *__restrict xi, double *__restrict occ) {
  ORVANET_TRANSITIONS_BODY
}

#if ORVANET_MODELS_AVX2
// The same loops compiled for AVX2 without FMA (-ffp-contract=off keeps
// each product and sum rounded by itself). Chosen per call.
__attribute__((target("avx2"))) void transitions_avx2(int32_t n_occ, int32_t n_xi, int32_t K,
                                                      const double *__restrict f,
                                                      const double *__restrict g, const double *__restrict tau,
                                                      const double *__restrict pi, double *__restrict r,
                                                      double *__restrict xi, double *__restrict occ) {
  ORVANET_TRANSITIONS_BODY
}
#endif
#undef ORVANET_TRANSITIONS_BODY

using Transitions = void (*)(int32_t, int32_t, int32_t, const double *__restrict, const double *__restrict,
                             const double *__restrict, const double *__restrict, double *__restrict,
                             double *__restrict, double *__restrict);

Transitions transitions_for_this_cpu() {
#if ORVANET_MODELS_AVX2
  if (avx2_active()) return transitions_avx2;
#endif
  return transitions;
}

// Working storage of the E-step of a sequence of up to n positions, so that
// a fit obtains it once instead of once per sequence and iteration: three
// n x K arrays and n offsets. The likelihoods (emis) become the
// predictions in place (smooth_core), and the offsets each position's
// term of the log-likelihood; the smoothing's row addresses cover one
// window. The block comes from large_block.
struct EstepWork {
  std::size_t n_max = 0;
  double *emis = nullptr, *f = nullptr, *tau = nullptr, *offsets = nullptr, *r = nullptr;
  void *scratch = nullptr;
  void *block = nullptr;
  int32_t threads = 1;  // for the blocks of positions (kSumBlock)
  bool obtain(std::size_t n, int32_t K) {
    const std::size_t nk = cells(static_cast<int64_t>(n), K);
    const std::size_t doubles = 3 * nk + n + static_cast<std::size_t>(K);
    block = large_block(doubles * sizeof(double) + smooth_scratch_bytes(n, K));
    if (block == nullptr) return false;
    n_max = n;
    emis = static_cast<double *>(block);
    f = emis + nk;
    tau = f + nk;
    offsets = tau + nk;
    r = offsets + n;
    scratch = r + K;
    return true;
  }
  ~EstepWork() { large_free(block); }
};

// The blocks of a sequence of n positions, and how many of them one round
// of run_blocks takes: a round's partial sums (`per_block` doubles a
// block) take at most 4 MB, and are added in block order once the round is
// done, which gives the bits of adding every block's in turn.
int32_t block_count(int32_t n) { return static_cast<int32_t>((static_cast<int64_t>(n) + kSumBlock - 1) / kSumBlock); }
int32_t round_blocks(size_t per_block) {
  const size_t most = (size_t{1} << 19) / std::max<size_t>(per_block, 1);
  return static_cast<int32_t>(std::max<size_t>(1, std::min<size_t>(most, 256)));
}
// The most states whose row of quotients a threaded block keeps on its stack.
constexpr int32_t kStackStates = 64;
inline int32_t block_rows(int32_t n, int32_t b) {
  return std::min(kSumBlock, n - b * kSumBlock);
}

// orvanet_emission_likelihoods block by block (rows do not depend on one
// another: the same bits as one call); the first failing block's status,
// with its position in the sequence.
int blocked_likelihoods(const orvanet_model *model, int32_t n, const double *x, EstepWork &w, int64_t *where) {
  struct Job {
    const orvanet_model *model;
    int32_t n, width, first;
    const double *x;
    double *emis, *offsets;
    int status[256];
    int64_t at[256];
  } job{model, n, orvanet_obs_width(model->family, model->dim), 0, x, w.emis, w.offsets, {}, {}};
  auto run = [](void *data, int32_t i) {
    Job &j = *static_cast<Job *>(data);
    const int32_t b = j.first + i;
    const int64_t s = static_cast<int64_t>(b) * kSumBlock;
    j.at[i] = -1;
    j.status[i] = orvanet_emission_likelihoods(j.model, block_rows(j.n, b), j.x + cells(s, j.width),
                                               j.emis + cells(s, j.model->K), j.offsets + s, &j.at[i]);
  };
  const int32_t blocks = block_count(n);
  for (job.first = 0; job.first < blocks; job.first += 256) {
    const int32_t count = std::min(256, blocks - job.first);
    run_blocks(count, w.threads, run, &job);
    for (int32_t i = 0; i < count; ++i) {
      if (job.status[i] == ORVANET_OK) continue;
      if (job.at[i] >= 0) set_where(where, static_cast<int64_t>(job.first + i) * kSumBlock + job.at[i]);
      return job.status[i];
    }
  }
  return ORVANET_OK;
}

// `size` sums over the blocks of a sequence of n positions, into `sums`
// (zeros on entry): fill(data, b, partial) adds block b's terms into
// `partial` (zeros), and the blocks' partials are added in block order.
// ORVANET_ERR_NO_MEMORY when the partials' room cannot be had.
int blocked_sums(int32_t n, size_t size, int32_t threads, void (*fill)(const void *, int32_t, double *),
                 const void *data, double *sums) {
  const int32_t blocks = block_count(n);
  if (blocks == 1) {
    fill(data, 0, sums);  // +0.0 + p is p: the same bits as a partial added
    return ORVANET_OK;
  }
  // Each block's partials a cache line or more apart from the next block's
  // (the families write theirs at every position).
  const size_t stride = (size + 7) / 8 * 8 + 8;
  const int32_t round = std::min(round_blocks(stride), blocks);
  Buffer<double> partials(cells(round, 1) * stride);
  if (!partials.ok()) return ORVANET_ERR_NO_MEMORY;
  struct Job {
    void (*fill)(const void *, int32_t, double *);
    const void *data;
    double *partials;
    size_t size, stride;
    int32_t first;
  } job{fill, data, partials.get(), size, stride, 0};
  auto run = [](void *p, int32_t i) {
    Job &j = *static_cast<Job *>(p);
    double *partial = j.partials + cells(i, 1) * j.stride;
    std::memset(partial, 0, j.size * sizeof(double));
    j.fill(j.data, j.first + i, partial);
  };
  for (job.first = 0; job.first < blocks; job.first += round) {
    const int32_t count = std::min(round, blocks - job.first);
    run_blocks(count, threads, run, &job);
    for (int32_t i = 0; i < count; ++i) {
      const double *partial = partials.get() + cells(i, 1) * stride;
      for (size_t k = 0; k < size; ++k) sums[k] = sums[k] + partial[k];
    }
  }
  return ORVANET_OK;
}

// The chain's part of the E-step of one sequence, from the row-scaled
// emission likelihoods and offsets already in w.emis and w.offsets: the
// smoothing (into w.f and w.tau, the predictions taking the likelihoods'
// place in w.emis), then the first 2 + 2K + K*K statistics (loglik, count,
// first row, occupancy, transitions). Any family, the user's included, goes
// through here. `progress` (may be NULL) is the fit's monitor, which the
// smoothing calls.
int estep_chain(int32_t K, const double *init, const double *pi, int32_t n, double *stats, EstepWork &w,
                int64_t *where, Progress *progress) {
  const ChainLayout L(K);
  double *emis = w.emis, *f = w.f, *tau = w.tau, *offsets = w.offsets, *r = w.r;
  // The predictions take the likelihoods' place, and offsets[t] becomes
  // the log of the normaliser of the scaled row t plus the row's scale.
  double *g = emis;
  int status = smooth_core(n, K, emis, init, pi, f, g, tau, offsets, w.scratch, where, progress);
  if (status != ORVANET_OK) return status;

  std::memset(stats, 0, L.family * sizeof(double));
  // The log-likelihood: the running total of those terms.
  double loglik = 0.0;
  for (int32_t t = 0; t < n; ++t) loglik = loglik + offsets[t];
  stats[0] = loglik;
  stats[1] = 1.0;
  std::memcpy(stats + L.first, tau, cells(1, K) * sizeof(double));
  // The expected transitions and the occupancies, block by block: a
  // block's K x K transitions, then its K occupancies.
  struct Chain {
    int32_t n, K;
    const double *f, *g, *tau, *pi;
  } chain{n, K, f, g, tau, pi};
  auto fill = [](const void *data, int32_t b, double *partial) {
    const Chain &c = *static_cast<const Chain *>(data);
    const int64_t s = static_cast<int64_t>(b) * kSumBlock;
    const int32_t rows = block_rows(c.n, b);
    const int32_t pairs = s + rows < c.n ? rows : rows - 1;
    double r[kStackStates];
    transitions_for_this_cpu()(rows, pairs, c.K, c.f + cells(s, c.K), c.g + cells(s, c.K), c.tau + cells(s, c.K),
                               c.pi, r, partial, partial + cells(c.K, c.K));
  };
  if (K > kStackStates || block_count(n) == 1) {
    // One block, or too many states for a block's row of quotients on the
    // stack: the blocks in turn on this thread, with w.r.
    const int32_t blocks = block_count(n);
    const size_t size = cells(K, K) + cells(1, K);
    Buffer<double> partial(blocks > 1 ? size : 1);
    if (!partial.ok()) return ORVANET_ERR_NO_MEMORY;
    for (int32_t b = 0; b < blocks; ++b) {
      const int64_t s = static_cast<int64_t>(b) * kSumBlock;
      const int32_t rows = block_rows(n, b);
      const int32_t pairs = s + rows < n ? rows : rows - 1;
      double *into = blocks > 1 ? partial.get() : nullptr;
      if (into != nullptr) std::memset(into, 0, size * sizeof(double));
      double *xi = into != nullptr ? into : stats + L.transitions;
      double *occ = into != nullptr ? into + cells(K, K) : stats + L.occupancy;
      transitions_for_this_cpu()(rows, pairs, K, f + cells(s, K), g + cells(s, K), tau + cells(s, K), pi, r, xi, occ);
      if (into == nullptr) continue;
      for (size_t k = 0; k < cells(K, K); ++k) stats[L.transitions + k] = stats[L.transitions + k] + into[k];
      for (int32_t k = 0; k < K; ++k) stats[L.occupancy + k] = stats[L.occupancy + k] + into[cells(K, K) + k];
    }
    return ORVANET_OK;
  }
  const size_t size = cells(K, K) + cells(1, K);
  Buffer<double> both(size);
  if (!both.ok()) return ORVANET_ERR_NO_MEMORY;
  std::memset(both.get(), 0, size * sizeof(double));
  status = blocked_sums(n, size, w.threads, fill, &chain, both.get());
  if (status != ORVANET_OK) return status;
  // Into zeros: +0.0 + v is v.
  for (size_t k = 0; k < cells(K, K); ++k) stats[L.transitions + k] = both[k];
  for (int32_t k = 0; k < K; ++k) stats[L.occupancy + k] = both[cells(K, K) + k];
  return ORVANET_OK;
}

// `progress` (may be NULL) is the fit's monitor, which the smoothing calls.
int estep_core(const orvanet_model *model, int32_t n, const double *x, const double *centre, double *stats,
               EstepWork &w, int64_t *where, Progress *progress = nullptr) {
  const StatsLayout L(model->family, model->K, model->dim);
  int status = blocked_likelihoods(model, n, x, w, where);
  if (status != ORVANET_OK) return status;
  status = estep_chain(model->K, model->init, model->pi, n, stats, w, where, progress);
  if (status != ORVANET_OK) return status;
  std::memset(stats + L.family, 0, (L.size - L.family) * sizeof(double));
  // The family's weighted sums, block by block.
  struct Sums {
    const orvanet_model *model;
    int32_t n, width;
    const double *x, *tau, *centre;
  } sums{model, n, orvanet_obs_width(model->family, model->dim), x, w.tau, centre};
  auto fill = [](const void *data, int32_t b, double *partial) {
    const Sums &c = *static_cast<const Sums *>(data);
    const int64_t s = static_cast<int64_t>(b) * kSumBlock;
    family_accumulate(c.model, block_rows(c.n, b), c.x + cells(s, c.width), c.tau + cells(s, c.model->K), c.centre,
                      partial);
  };
  return blocked_sums(n, static_cast<size_t>(L.size - L.family), w.threads, fill, &sums, stats + L.family);
}

// A centre of the Gaussian's sums: NULL (the model's means) or K x d finite values.
bool centre_valid(const orvanet_model *model, const double *centre) {
  if (centre == nullptr || !family_of(model->family)->centred) return true;
  for (size_t i = 0; i < cells(model->K, model->dim); ++i)
    if (!std::isfinite(centre[i])) return false;
  return true;
}

// The Gaussian's floors: d finite values, each at least DBL_MIN.
bool floors_valid(const orvanet_model *model, const double *var_floor) {
  if (!family_of(model->family)->centred) return true;
  if (var_floor == nullptr) return false;
  for (int32_t q = 0; q < model->dim; ++q)
    if (!(var_floor[q] >= DBL_MIN && var_floor[q] < HUGE_VAL)) return false;
  return true;
}


}  // namespace

// The E-step core on the storage of one thread, for the threaded drivers.
struct EstepStorage {
  EstepWork work;
};

EstepStorage *estep_storage_new(std::size_t n_max, int32_t K) {
  EstepStorage *storage = new (std::nothrow) EstepStorage;
  if (storage != nullptr && !storage->work.obtain(n_max, K)) {
    delete storage;
    return nullptr;
  }
  return storage;
}

void estep_storage_free(EstepStorage *storage) { delete storage; }

void estep_storage_threads(EstepStorage *storage, int32_t threads) { storage->work.threads = std::max(threads, 1); }

// The first of the n_seq sequences laid end to end in x (lengths checked
// >= 1) whose every value is missing, or -1. The scan of a sequence stops
// at its first observed value.
int32_t first_missing_sequence(const orvanet_model *m, int32_t n_seq, const int32_t *lengths, const double *x) {
  const int32_t w = orvanet_obs_width(m->family, m->dim);
  const double *p = x;
  for (int32_t s = 0; s < n_seq; ++s) {
    const size_t values = cells(lengths[s], w);
    size_t i = 0;
    while (i < values && is_missing(p[i])) ++i;
    if (i == values) return s;
    p += values;
  }
  return -1;
}

int estep_sequence(const orvanet_model *model, int32_t n, const double *x, const double *centre, double *stats,
                   EstepStorage *storage, int64_t *where, Progress *progress) {
  return estep_core(model, n, x, centre, stats, storage->work, where, progress);
}

int estep_chain_sequence(int32_t K, const double *init, const double *pi, int32_t n, const double *logp,
                         double *stats, double *weights, EstepStorage *storage, int64_t *where,
                         Progress *progress) {
  EstepWork &w = storage->work;
  std::memcpy(w.emis, logp, cells(n, K) * sizeof(double));
  scale_log_rows(n, K, w.emis, w.offsets);
  const int status = estep_chain(K, init, pi, n, stats, w, where, progress);
  if (status == ORVANET_OK) std::memcpy(weights, w.tau, cells(n, K) * sizeof(double));
  return status;
}

void start_chain(int32_t K, uint64_t seed, int32_t restart, double *init, double *pi, Rng &rng) {
  rng_seed(rng, seed ^ (0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(restart)));
  for (int32_t k = 0; k < K; ++k) init[k] = 1.0 / static_cast<double>(K);
  orvanet_model chain = {-1, K, 1, init, pi, nullptr};
  start_pi(&chain, restart == 0 ? nullptr : &rng);
}

void mstep_chain(int32_t K, const double *stats, const double *init, const double *pi, double *out_init,
                 double *out_pi) {
  const ChainLayout L(K);
  const double *first = stats + L.first;
  double total = 0.0;
  for (int32_t k = 0; k < K; ++k) total = total + first[k];
  for (int32_t k = 0; k < K; ++k) {
    const double old = init[k];
    out_init[k] = total > 0.0 ? first[k] / total : old;
  }
  const double *xi = stats + L.transitions;
  for (int32_t j = 0; j < K; ++j) {
    const double *row = xi + cells(j, K);
    double s = 0.0;
    for (int32_t i = 0; i < K; ++i) s = s + row[i];
    for (int32_t i = 0; i < K; ++i) {
      const size_t c = cells(j, K) + static_cast<size_t>(i);
      const double old = pi[c];
      out_pi[c] = s > 0.0 ? row[i] / s : old;
    }
  }
}

void order_of_keys(int32_t K, const double *keys, int32_t *order) {
  for (int32_t k = 0; k < K; ++k) order[k] = k;
  // Insertion sort on the keys: stable, and K is small.
  for (int32_t a = 1; a < K; ++a)
    for (int32_t b = a; b > 0 && keys[order[b]] < keys[order[b - 1]]; --b) std::swap(order[b], order[b - 1]);
}

void relabel_chain(int32_t K, const int32_t *order, const double *init, const double *pi, double *out_init,
                   double *out_pi) {
  for (int32_t a = 0; a < K; ++a) {
    const int32_t from = order[a];
    out_init[a] = init[from];
    for (int32_t b = 0; b < K; ++b)
      out_pi[cells(a, K) + static_cast<size_t>(b)] = pi[cells(from, K) + static_cast<size_t>(order[b])];
  }
}
}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int64_t orvanet_stats_size(int32_t family, int32_t K, int32_t dim) {
  if (orvanet_params_size(family, K, dim) == 0) return 0;
  return static_cast<int64_t>(StatsLayout(family, K, dim).size);
}

ORVANET_MODELS_API int orvanet_estep_centred(const orvanet_model *model, int32_t n, const double *x,
                                             const double *centre, double *stats, int64_t *where) {
  if (!model_valid(model) || n < 1 || !x || !stats || !centre_valid(model, centre)) return ORVANET_ERR_ARGUMENT;
  if (first_missing_sequence(model, 1, &n, x) == 0) {
    set_where(where, 0);
    return ORVANET_ERR_ALL_MISSING;
  }
  EstepWork work;
  if (!work.obtain(static_cast<std::size_t>(n), model->K)) return ORVANET_ERR_NO_MEMORY;
  return estep_core(model, n, x, centre, stats, work, where);
}

ORVANET_MODELS_API int orvanet_estep(const orvanet_model *model, int32_t n, const double *x, double *stats,
                                     int64_t *where) {
  return orvanet_estep_centred(model, n, x, nullptr, stats, where);
}

ORVANET_MODELS_API int orvanet_estep_many(const orvanet_model *model, int32_t n_seq, const int32_t *lengths,
                                          const double *x, double *stats, int64_t *where,
                                          int32_t *failed_sequence) {
  return orvanet_estep_many_centred(model, n_seq, lengths, x, nullptr, stats, where, failed_sequence);
}

ORVANET_MODELS_API int orvanet_estep_many_centred(const orvanet_model *model, int32_t n_seq,
                                                  const int32_t *lengths, const double *x, const double *centre,
                                                  double *stats, int64_t *where, int32_t *failed_sequence) {
  if (!model_valid(model) || n_seq < 1 || !lengths || !x || !stats || !centre_valid(model, centre))
    return ORVANET_ERR_ARGUMENT;
  int32_t longest = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    if (lengths[s] < 1) {
      if (failed_sequence != nullptr) *failed_sequence = s;
      return ORVANET_ERR_ARGUMENT;
    }
    longest = std::max(longest, lengths[s]);
  }
  const int32_t gap = first_missing_sequence(model, n_seq, lengths, x);
  if (gap >= 0) {
    set_where(where, gap);
    if (failed_sequence != nullptr) *failed_sequence = gap;
    return ORVANET_ERR_ALL_MISSING;
  }
  EstepWork work;
  if (!work.obtain(static_cast<std::size_t>(longest), model->K)) return ORVANET_ERR_NO_MEMORY;
  const size_t ns = static_cast<size_t>(orvanet_stats_size(model->family, model->K, model->dim));
  const int32_t w = orvanet_obs_width(model->family, model->dim);
  int64_t offset = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    int64_t at = 0;
    const int status = estep_core(model, lengths[s], x + cells(offset, w), centre,
                                  stats + ns * static_cast<size_t>(s), work, &at);
    if (status != ORVANET_OK) {
      if (status >= ORVANET_ERR_ZERO_NORMALISER && status <= ORVANET_ERR_DATA) set_where(where, offset + at);
      if (failed_sequence != nullptr) *failed_sequence = s;
      return status;
    }
    offset += lengths[s];
  }
  return ORVANET_OK;
}

ORVANET_MODELS_API void orvanet_stats_add(int64_t size, double *acc, const double *stats) {
  for (int64_t i = 0; i < size; ++i) acc[i] = acc[i] + stats[i];
}

ORVANET_MODELS_API int orvanet_recentre(const orvanet_model *model, const double *stats, const double *centre,
                                        const double *var_floor, double *next_centre, int32_t *needed) {
  if (!model_valid(model) || !stats || !needed || !centre_valid(model, centre) || !floors_valid(model, var_floor))
    return ORVANET_ERR_ARGUMENT;
  *needed = 0;
  const Family *family = family_of(model->family);
  if (family->recentre == nullptr) return ORVANET_OK;
  if (!next_centre) return ORVANET_ERR_ARGUMENT;
  const StatsLayout L(model->family, model->K, model->dim);
  return family->recentre(model, stats + L.family, centre, var_floor, next_centre, needed);
}

ORVANET_MODELS_API int orvanet_mstep(const orvanet_model *model, const double *stats, const double *centre,
                                     const double *var_floor, orvanet_model *out) {
  if (!model_valid(model) || !stats || !out || !out->init || !out->pi || !out->params || !same_shape(model, out) ||
      !centre_valid(model, centre) || !floors_valid(model, var_floor))
    return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K;
  const StatsLayout L(model->family, K, model->dim);
  // The family first: the Gaussian's sums may be centred on the old means,
  // which must still be there when they are read.
  const int status = family_mstep(model, stats + L.family, centre, var_floor, out);
  if (status != ORVANET_OK) return status;
  mstep_chain(K, stats, model->init, model->pi, out->init, out->pi);
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_init_model(orvanet_model *out, int64_t n_total, const double *x, uint64_t seed,
                                          int32_t restart, int64_t *where) {
  if (!out || !out->init || !out->pi || !out->params || out->K < 1 || out->dim < 1 ||
      orvanet_params_size(out->family, out->K, out->dim) == 0 || !x || n_total < out->K || restart < 0)
    return ORVANET_ERR_ARGUMENT;
  if (!data_valid(out, n_total, x, where)) return ORVANET_ERR_DATA;
  const int32_t K = out->K;
  Rng rng;
  start_chain(K, seed, restart, out->init, out->pi, rng);
  return family_of(out->family)->init(out, n_total, x, restart, rng, where);
}

ORVANET_MODELS_API int orvanet_fit_done(const double *history, int32_t iter, int32_t n_iter, double tol) {
  if (iter >= 1 && std::fabs(history[iter] - history[iter - 1]) <= tol * std::fabs(history[iter - 1])) return 1;
  if (iter >= n_iter) return 2;
  return 0;
}

ORVANET_MODELS_API void orvanet_order_states(orvanet_model *m) {
  if (m == nullptr || m->K < 2) return;
  const Family *family = family_of(m->family);
  if (family == nullptr || family->order_key == nullptr) return;
  const int32_t K = m->K, d = m->dim;
  Buffer<int32_t> order(static_cast<size_t>(K));
  const size_t np = static_cast<size_t>(orvanet_params_size(m->family, K, d));
  Buffer<double> copy(cells(1, K) + cells(K, K) + np);
  if (np == 0 || !order.ok() || !copy.ok()) return;
  double *init = copy.get(), *pi = init + K, *params = pi + cells(K, K);
  // The keys (params is free until the copy below).
  for (int32_t k = 0; k < K; ++k) params[k] = family->order_key(m, k);
  order_of_keys(K, params, order.get());
  std::memcpy(init, m->init, cells(1, K) * sizeof(double));
  std::memcpy(pi, m->pi, cells(K, K) * sizeof(double));
  std::memcpy(params, m->params, np * sizeof(double));
  relabel_chain(K, order.get(), init, pi, m->init, m->pi);
  // The parameters are param_blocks arrays of K rows: each moves its rows.
  const size_t blocks = static_cast<size_t>(family->param_blocks), row = np / (blocks * static_cast<size_t>(K));
  for (int32_t a = 0; a < K; ++a) {
    const int32_t from = order[a];
    for (size_t block = 0; block < blocks; ++block) {
      const size_t base = block * static_cast<size_t>(K) * row;
      std::memcpy(m->params + base + static_cast<size_t>(a) * row, params + base + static_cast<size_t>(from) * row,
                  row * sizeof(double));
    }
  }
}

ORVANET_MODELS_API int orvanet_default_var_floor(int64_t n_total, int32_t dim, const double *x, double *floors,
                                                 int64_t *where) {
  if (n_total < 1 || dim < 1 || x == nullptr || floors == nullptr) return ORVANET_ERR_ARGUMENT;
  for (int64_t t = 0; t < n_total; ++t)
    for (int32_t q = 0; q < dim; ++q)
      if (std::isinf(x[cells(t, dim) + static_cast<size_t>(q)])) {
        set_where(where, t);
        return ORVANET_ERR_DATA;
      }
  for (int32_t q = 0; q < dim; ++q) {
    const Column c = column_moments(n_total, dim, q, x);
    const int status = gaussian_column(c, q, where);
    if (status != ORVANET_OK) return status;
    floors[q] = c.variance > 0.0 ? std::max(1e-6 * c.variance, DBL_MIN) : 1e-6;
  }
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_fit(orvanet_model *out, int32_t n_seq, const int32_t *lengths, const double *x,
                                   const orvanet_fit_options *options, double *history, int32_t *n_history,
                                   int32_t *converged, int64_t *where) {
  if (!out || !out->init || !out->pi || !out->params || !lengths || !x || !options || n_seq < 1 ||
      options->n_init < 1 || options->n_iter < 0 || !(options->tol >= 0.0) || options->n_threads < 0 ||
      orvanet_params_size(out->family, out->K, out->dim) == 0)
    return ORVANET_ERR_ARGUMENT;
  int64_t n_total = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    if (lengths[s] < 1) return ORVANET_ERR_ARGUMENT;
    n_total += lengths[s];
  }
  const int32_t K = out->K, d = out->dim;
  if (n_total < K || chain_options_check(options, K) != ORVANET_OK) return ORVANET_ERR_ARGUMENT;
  // The chain's options (chain.cpp): with none, the plain fit, bit for bit.
  const bool chained = chain_options_active(options);
  const bool priors = chain_has_prior(options);
  const int32_t gap = first_missing_sequence(out, n_seq, lengths, x);
  if (gap >= 0) {
    set_where(where, gap);
    return ORVANET_ERR_ALL_MISSING;
  }
  const size_t np = static_cast<size_t>(orvanet_params_size(out->family, K, d));
  const size_t ns = static_cast<size_t>(orvanet_stats_size(out->family, K, d));
  const size_t nh = static_cast<size_t>(options->n_iter) + 1;
  const size_t model_doubles = cells(1, K) + cells(K, K) + np;
  const bool centred = family_of(out->family)->centred;
  const size_t kd = centred ? cells(K, d) : 0;
  const size_t nf = centred ? static_cast<size_t>(d) : 0;
  Buffer<double> work(2 * model_doubles + 2 * ns + 2 * nh + kd + nf);
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  // The Gaussian's floors: the option for every dimension, or the default
  // of each.
  double *floors = nf > 0 ? work.get() + 2 * model_doubles + 2 * ns + 2 * nh + kd : nullptr;
  if (centred) {
    const double v = options->var_floor;
    if (v < 0.0) {
      const int status = orvanet_default_var_floor(n_total, d, x, floors, where);
      if (status != ORVANET_OK) return status;
    } else if (v >= DBL_MIN && v < HUGE_VAL) {
      for (int32_t q = 0; q < d; ++q) floors[q] = v;
    } else {
      return ORVANET_ERR_ARGUMENT;
    }
  }
  double *centre = kd > 0 ? work.get() + 2 * model_doubles + 2 * ns + 2 * nh : nullptr;
  double *p = work.get();
  orvanet_model cur = {out->family, K, d, p, p + K, p + K + cells(K, K)};
  p += model_doubles;
  orvanet_model best = {out->family, K, d, p, p + K, p + K + cells(K, K)};
  p += model_doubles;
  double *acc = p, *one = p + ns, *hist = p + 2 * ns, *best_hist = hist + nh;
  // The given groups are read from `out` at every restart, which nothing
  // writes before the end.
  const orvanet_model given = *out;
  EstepTeam team(n_seq, lengths, x, out, thread_count(options->n_threads, n_seq));
  if (!team.ok()) return ORVANET_ERR_NO_MEMORY;
  team.share_inner(options->n_threads);
  int32_t best_len = 0, best_converged = 0, best_restart = 0;
  bool have_best = false;
  // The monitor: 2 n_total positions per E-step (each sequence filtered,
  // then smoothed), and a call after each E-step.
  Progress progress(options->progress, options->progress_data, ORVANET_STAGE_FIT, 2 * n_total);
  progress.p.n_restarts = options->n_init;
  // The E-steps of all sequences under `m` (on the team's threads), their
  // statistics added in order into acc; the Gaussian's sums centred on
  // `about` (NULL: m's means).
  auto estep_all = [&](const orvanet_model *m, const double *about) -> int {
    progress.start(2 * n_total);
    return team.sum(m, about, acc, one, where, &progress);
  };
  for (int32_t r = 0; r < options->n_init; ++r) {
    int status = orvanet_init_model(&cur, n_total, x, options->seed, r, where);
    if (status == ORVANET_OK && chained) status = chain_start(options, &given, &cur);
    if (status != ORVANET_OK) return status;
    progress.p.restart = r;
    progress.p.iteration = 0;
    progress.p.loglik = __builtin_nan("");
    int32_t iter = 0, done = 0;
    for (;; ++iter) {
      status = estep_all(&cur, nullptr);
      if (status != ORVANET_OK) return status;
      // With priors, the log-posterior up to its constant (section 11).
      hist[iter] = priors ? acc[0] + orvanet_log_prior(&cur, options) : acc[0];
      progress.p.iteration = iter + 1;
      progress.p.loglik = acc[0];
      if (progress.call() != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
      done = orvanet_fit_done(hist, iter, options->n_iter, options->tol);
      if (done != 0) break;
      // The recentring rule (orvanet_recentre).
      const double *about = nullptr;
      for (int32_t pass = 0; pass < ORVANET_RECENTRE_PASSES; ++pass) {
        int32_t needed = 0;
        status = orvanet_recentre(&cur, acc, about, floors, centre, &needed);
        if (status != ORVANET_OK) return status;
        if (needed == 0) break;
        about = centre;
        status = estep_all(&cur, about);
        if (status != ORVANET_OK) return status;
      }
      status = orvanet_mstep_options(&cur, acc, about, floors, options, &cur);
      if (status != ORVANET_OK) return status;
    }
    if (!have_best || hist[iter] > best_hist[best_len - 1]) {
      have_best = true;
      copy_model(&cur, &best);
      best_restart = r;
      best_len = iter + 1;
      best_converged = done == 1;
      std::memcpy(best_hist, hist, static_cast<size_t>(best_len) * sizeof(double));
    }
  }
  // Relabelled states change the order of the sums over states, and so
  // possibly the last bits of the log-likelihood: a relabelled model is
  // scored once more, so that the last entry of the history is the score
  // of the parameters returned. `cur` is free by now: it keeps the order
  // before relabelling for the comparison.
  copy_model(&best, &cur);
  // Given or fixed parameters, and emission priors, keep the states' numbers
  // (sections 11 and 15).
  if (!chain_keeps_labels(options)) {
    orvanet_order_states(&best);
    if (options->start == ORVANET_START_STATIONARY) {
      const int status = chain_start_init(options, &best);
      if (status != ORVANET_OK) return status;
    }
  }
  if (std::memcmp(cur.init, best.init, model_doubles * sizeof(double)) != 0) {
    progress.p.restart = best_restart;
    progress.p.iteration = best_len;
    progress.p.loglik = best_hist[best_len - 1];
    const int status = estep_all(&best, nullptr);
    if (status != ORVANET_OK) return status;
    best_hist[best_len - 1] = priors ? acc[0] + orvanet_log_prior(&best, options) : acc[0];
  }
  copy_model(&best, out);
  if (history != nullptr) std::memcpy(history, best_hist, static_cast<size_t>(best_len) * sizeof(double));
  if (n_history != nullptr) *n_history = best_len;
  if (converged != nullptr) *converged = best_converged;
  return ORVANET_OK;
}

}  // extern "C"
