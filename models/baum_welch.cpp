// baum_welch.cpp - Baum-Welch: the E-step of one sequence, the M-step from
// summed statistics, the starts, the stopping rule and the whole fit.
//
// Contents: orvanet_stats_size, orvanet_estep, orvanet_estep_many and their
// _centred forms, orvanet_stats_add, orvanet_recentre, orvanet_mstep,
// orvanet_init_model, orvanet_fit_done, orvanet_order_states,
// orvanet_default_var_floor, orvanet_fit, and estep_sequence (the E-step
// core on a thread's storage, for parallel.cpp).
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

// The rank of quantile q (0 <= q < 1) among n values: floor(q * n),
// within 0..n-1.
int64_t quantile_rank(int64_t n, double q) {
  int64_t r = static_cast<int64_t>(q * static_cast<double>(n));
  if (r >= n) r = n - 1;
  if (r < 0) r = 0;
  return r;
}

// The value at quantile q of the values v[0..n-1]: the element of rank
// quantile_rank(n, q) in ascending order, found by a partial sort (which
// reorders v).
double quantile(double *v, int64_t n, double q) {
  const int64_t r = quantile_rank(n, q);
  std::nth_element(v, v + r, v + n);
  return v[r];
}

// Replaces each of the `count` quantiles levels[i] of the values
// v[0..n-1] (which it reorders) by the value at it, as quantile() gives
// it, one quantile after another in the order of the levels.
void quantiles_in_turn(double *v, int64_t n, double *levels, int32_t count) {
  for (int32_t i = 0; i < count; ++i) levels[i] = quantile(v, n, levels[i]);
}

// A double's 64 bits turned so that unsigned order is the order of the
// values (-0.0 just below +0.0), and back.
inline uint64_t order_key(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}
inline double key_value(uint64_t k) {
  const uint64_t b = (k >> 63) != 0 ? k & ~(uint64_t{1} << 63) : ~k;
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// The values at the quantiles levels[0..count-1] of the observed values of
// column q of the n x w array x, each replacing its level: the element of
// rank quantile_rank(observed, level) in ascending order, as quantile()
// gives it on a copy of the observed values, without the copy. The ranks
// are found on the values' keys (order_key), 16 bits at a time: a pass
// counts the values under each rank's known leading bits by their next 16
// bits, which fixes 16 more bits of that rank's key and its rank among the
// values that share them; once at most kGather values share them, a last
// pass gathers those and a partial sort finds the rank among them (all
// bits known: the key is the value). An element of a given rank is one
// double whatever the order of the search, except where +0.0 and -0.0 both
// occur: they compare equal, and which of the two a partial sort leaves at
// a rank depends on the sorts made before. Such a column is copied and its
// quantiles taken one after another (quantiles_in_turn), as they always
// were: the same bits either way. ORVANET_ERR_NO_MEMORY when the copy, or
// the counts, cannot be had.
int column_quantiles(int64_t n, int32_t w, int32_t q, const double *x, double *levels, int32_t count) {
  constexpr size_t kDigits = size_t{1} << 16;
  constexpr int32_t kMostGroups = 8;  // ranks' prefixes counted or gathered per pass
  constexpr int64_t kGather = int64_t{1} << 15;
  if (count < 1) return ORVANET_OK;
  const int32_t group_room = std::min(count, kMostGroups);
  auto value = [=](int64_t t) { return x[cells(t, w) + static_cast<size_t>(q)]; };
  Buffer<int64_t> counts(kDigits * static_cast<size_t>(group_room)), rank(static_cast<size_t>(count)),
      size(static_cast<size_t>(count));
  Buffer<uint64_t> prefix(static_cast<size_t>(count));
  Buffer<int32_t> known(static_cast<size_t>(count));
  Buffer<double> gathered(static_cast<size_t>(kGather) * static_cast<size_t>(group_room));
  if (!counts.ok() || !rank.ok() || !size.ok() || !prefix.ok() || !known.ok() || !gathered.ok())
    return ORVANET_ERR_NO_MEMORY;
  int64_t *c0 = counts.get();
  std::memset(c0, 0, kDigits * sizeof(int64_t));
  int64_t observed = 0;
  bool negative_zero = false, positive_zero = false;
  for (int64_t t = 0; t < n; ++t) {
    const double v = value(t);
    if (is_missing(v)) continue;
    ++observed;
    ++c0[order_key(v) >> 48];
    if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
  }
  if (negative_zero && positive_zero) {
    Buffer<double> column(static_cast<size_t>(observed));
    if (!column.ok()) return ORVANET_ERR_NO_MEMORY;
    int64_t m = 0;
    for (int64_t t = 0; t < n; ++t)
      if (!is_missing(value(t))) column[static_cast<size_t>(m++)] = value(t);
    quantiles_in_turn(column.get(), observed, levels, count);
    return ORVANET_OK;
  }
  // Rank i's next 16 bits from the counts c of the values under its prefix:
  // the digit whose running count passes its rank.
  auto descend = [&](int32_t i, const int64_t *c) {
    size_t digit = 0;
    while (rank[i] >= c[digit]) rank[i] -= c[digit++];
    prefix[i] = (prefix[i] << 16) | digit;
    known[i] += 16;
    size[i] = c[digit];
  };
  for (int32_t i = 0; i < count; ++i) {
    rank[i] = quantile_rank(observed, levels[i]);
    prefix[i] = 0;
    known[i] = 0;
    descend(i, c0);
  }
  // The distinct prefixes of the ranks that `wanted` picks, up to group_room.
  uint64_t group_prefix[kMostGroups];
  int32_t group_known[kMostGroups];
  auto gather_groups = [&](auto wanted) {
    int32_t groups = 0;
    for (int32_t i = 0; i < count && groups < group_room; ++i) {
      if (!wanted(i)) continue;
      int32_t g = 0;
      while (g < groups && !(group_prefix[g] == prefix[i] && group_known[g] == known[i])) ++g;
      if (g < groups) continue;
      group_prefix[groups] = prefix[i];
      group_known[groups++] = known[i];
    }
    return groups;
  };
  auto group_of = [&](int32_t groups, int32_t i) {
    for (int32_t g = 0; g < groups; ++g)
      if (group_prefix[g] == prefix[i] && group_known[g] == known[i]) return g;
    return -1;
  };
  // Ranks whose prefix too many values share: 16 bits more.
  auto too_many = [&](int32_t i) { return known[i] < 64 && size[i] > kGather; };
  for (int32_t groups; (groups = gather_groups(too_many)) > 0;) {
    std::memset(c0, 0, kDigits * static_cast<size_t>(groups) * sizeof(int64_t));
    for (int64_t t = 0; t < n; ++t) {
      const double v = value(t);
      if (is_missing(v)) continue;
      const uint64_t k = order_key(v);
      for (int32_t g = 0; g < groups; ++g)
        if ((k >> (64 - group_known[g])) == group_prefix[g]) {
          ++c0[kDigits * static_cast<size_t>(g) + ((k >> (48 - group_known[g])) & 0xFFFF)];
          break;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
      const int32_t g = too_many(i) ? group_of(groups, i) : -1;
      if (g >= 0) descend(i, c0 + kDigits * static_cast<size_t>(g));
    }
  }
  // The rest: the few values under each prefix gathered and partly sorted.
  Buffer<char> done(static_cast<size_t>(count));
  if (!done.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    done[i] = known[i] == 64;
    if (done[i]) levels[i] = key_value(prefix[i]);
  }
  int64_t filled[kMostGroups];
  for (int32_t groups; (groups = gather_groups([&](int32_t i) { return !done[i]; })) > 0;) {
    for (int32_t g = 0; g < groups; ++g) filled[g] = 0;
    for (int64_t t = 0; t < n; ++t) {
      const double v = value(t);
      if (is_missing(v)) continue;
      const uint64_t k = order_key(v);
      for (int32_t g = 0; g < groups; ++g)
        if ((k >> (64 - group_known[g])) == group_prefix[g]) {
          gathered[static_cast<size_t>(kGather) * g + static_cast<size_t>(filled[g]++)] = v;
          break;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
      const int32_t g = done[i] ? -1 : group_of(groups, i);
      if (g < 0) continue;
      double *u = gathered.get() + static_cast<size_t>(kGather) * g;
      std::nth_element(u, u + rank[i], u + filled[g]);
      levels[i] = u[rank[i]];
      done[i] = 1;
    }
  }
  return ORVANET_OK;
}

// Mean and variance of the values v(0), v(1), ..., v(count - 1) that are
// not missing (two passes, running totals in ascending order), with their
// smallest and largest and their number.
// The mean is kept within [lo, hi], so that equal values have exactly their
// value as mean and a variance of 0 at any size (a rounded mean one ulp
// away would give them the square of that ulp, which overflows above about
// 1e154); where a plain total or sum of squares overflows, it is taken
// again on scaled values, so that only a mean or variance that a double
// cannot hold comes out infinite. On ordinary data these guards change no
// bit.
struct Column {
  double mean, variance, lo, hi;
  int64_t observed;
  // Not constant, yet a variance below the smallest normal double (it
  // underflowed): a spread that a double cannot hold.
  bool underflows() const { return hi > lo && !(variance >= DBL_MIN); }
};

template <typename Value>
Column moments(int64_t count, Value v) {
  constexpr double kDown = 0x1p-600, kUp = 0x1p600;
  double s = 0.0, lo = HUGE_VAL, hi = -HUGE_VAL;
  int64_t observed = 0;
  for (int64_t t = 0; t < count; ++t) {
    const double value = v(t);
    if (is_missing(value)) continue;
    ++observed;
    s = s + value;
    lo = std::min(lo, value);
    hi = std::max(hi, value);
  }
  if (observed == 0) return {0.0, 0.0, 0.0, 0.0, 0};
  const double n = static_cast<double>(observed);
  double mean = s / n;
  if (!std::isfinite(mean)) {
    double scaled = 0.0;
    for (int64_t t = 0; t < count; ++t)
      if (!is_missing(v(t))) scaled = scaled + v(t) * kDown;
    mean = (scaled / n) * kUp;
  }
  mean = std::min(std::max(mean, lo), hi);
  double ss = 0.0;
  for (int64_t t = 0; t < count; ++t) {
    if (is_missing(v(t))) continue;
    const double dx = v(t) - mean;
    ss = ss + dx * dx;
  }
  double variance = ss / n;
  if (!std::isfinite(ss)) {
    double scaled = 0.0;
    for (int64_t t = 0; t < count; ++t) {
      if (is_missing(v(t))) continue;
      const double dx = (v(t) - mean) * kDown;
      scaled = scaled + dx * dx;
    }
    variance = ((scaled / n) * kUp) * kUp;
  }
  return {mean, variance, lo, hi, observed};
}

// Column q of the n x d array x.
Column column_moments(int64_t n, int32_t d, int32_t q, const double *x) {
  return moments(n, [=](int64_t t) { return x[cells(t, d) + static_cast<size_t>(q)]; });
}

// ORVANET_OK; ORVANET_ERR_DIM_MISSING (with the dimension q at *where) when
// no value of a column is observed; or ORVANET_ERR_RANGE (the same) when a
// Gaussian column's spread is not one a double can hold: a variance that is
// not finite, or below DBL_MIN for values that are not all equal.
int gaussian_column(const Column &c, int32_t q, int64_t *where) {
  if (c.observed == 0) {
    set_where(where, q);
    return ORVANET_ERR_DIM_MISSING;
  }
  if (std::isfinite(c.variance) && !c.underflows()) return ORVANET_OK;
  set_where(where, q);
  return ORVANET_ERR_RANGE;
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
      if (is_missing(v)) continue;
      bool ok = std::isfinite(v);
      if (m->family == ORVANET_POISSON) ok = is_count(v);
      if (m->family == ORVANET_CATEGORICAL) ok = is_symbol(v, m->dim);
      if (!ok) {
        set_where(where, t);
        return false;
      }
    }
  }
  return true;
}

// Expected transitions of one sequence: xi[j][i] = the running total over
// t = 0..n-2 of (F[t][j] Pi[j][i]) r[i], where r[i] = Tau[t+1][i] /
// G[t+1][i], and 0 for a state that cannot be occupied (both zero); with
// them, in the same pass over Tau, the occupancies occ[k] = the running
// total over t = 0..n-1 of Tau[t][k]. Each of the K x K + K totals is its
// own sum in ascending t, so the loops over i and k run them side by side
// in vector lanes. The quotient is always formed and
// then replaced where it is 0/0.
#define ORVANET_TRANSITIONS_BODY                                                                      \
  for (int32_t k = 0; k < K; ++k) occ[k] = occ[k] + tau[k];                                           \
  for (int32_t t = 0; t + 1 < n; ++t) {                                                               \
    const double *__restrict next_tau = tau + cells(t + 1, K), *__restrict next_g = g + cells(t + 1, K), \
                             *__restrict ft = f + cells(t, K);                                        \
    for (int32_t k = 0; k < K; ++k) occ[k] = occ[k] + next_tau[k];                                    \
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
  }

void transitions(int32_t n, int32_t K, const double *__restrict f, const double *__restrict g,
                 const double *__restrict tau, const double *__restrict pi, double *__restrict r,
                 double *__restrict xi, double *__restrict occ) {
  ORVANET_TRANSITIONS_BODY
}

#if ORVANET_MODELS_AVX2
// The same loops compiled for AVX2 without FMA (-ffp-contract=off keeps
// each product and sum rounded by itself). Chosen per call.
__attribute__((target("avx2"))) void transitions_avx2(int32_t n, int32_t K, const double *__restrict f,
                                                      const double *__restrict g, const double *__restrict tau,
                                                      const double *__restrict pi, double *__restrict r,
                                                      double *__restrict xi, double *__restrict occ) {
  ORVANET_TRANSITIONS_BODY
}
#endif
#undef ORVANET_TRANSITIONS_BODY

using Transitions = void (*)(int32_t, int32_t, const double *__restrict, const double *__restrict,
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

// `progress` (may be NULL) is the fit's monitor, which the smoothing calls.
int estep_core(const orvanet_model *model, int32_t n, const double *x, const double *centre, double *stats,
               EstepWork &w, int64_t *where, Progress *progress = nullptr) {
  const int32_t K = model->K;
  const StatsLayout L(model->family, K, model->dim);
  double *emis = w.emis, *f = w.f, *tau = w.tau, *offsets = w.offsets, *r = w.r;
  int status = orvanet_emission_likelihoods(model, n, x, emis, offsets, where);
  if (status != ORVANET_OK) return status;
  // The predictions take the likelihoods' place, and offsets[t] becomes
  // the log of the normaliser of the scaled row t plus the row's scale.
  double *g = emis;
  status = smooth_core(n, K, emis, model->init, model->pi, f, g, tau, offsets, w.scratch, where, progress);
  if (status != ORVANET_OK) return status;

  std::memset(stats, 0, L.size * sizeof(double));
  // The log-likelihood: the running total of those terms.
  double loglik = 0.0;
  for (int32_t t = 0; t < n; ++t) loglik = loglik + offsets[t];
  stats[0] = loglik;
  stats[1] = 1.0;
  std::memcpy(stats + L.first, tau, cells(1, K) * sizeof(double));
  transitions_for_this_cpu()(n, K, f, g, tau, model->pi, r, stats + L.transitions, stats + L.occupancy);
  family_accumulate(model, n, x, tau, centre, stats + L.family);
  return ORVANET_OK;
}

// A centre of the Gaussian's sums: NULL (the model's means) or K x d finite values.
bool centre_valid(const orvanet_model *model, const double *centre) {
  if (centre == nullptr || model->family != ORVANET_GAUSSIAN) return true;
  for (size_t i = 0; i < cells(model->K, model->dim); ++i)
    if (!std::isfinite(centre[i])) return false;
  return true;
}

// The Gaussian's floors: d finite values, each at least DBL_MIN.
bool floors_valid(const orvanet_model *model, const double *var_floor) {
  if (model->family != ORVANET_GAUSSIAN) return true;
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
  if (model->family != ORVANET_GAUSSIAN) return ORVANET_OK;
  if (!next_centre) return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K, d = model->dim;
  const size_t kd = cells(K, d);
  const StatsLayout L(model->family, K, d);
  const double *s1 = stats + L.family, *s2 = s1 + kd, *observed = s2 + kd;
  const double *m = centre != nullptr ? centre : model->params;
  bool again = false;
  for (int32_t k = 0; k < K && !again; ++k) {
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = observed[i];
      if (!(W > 0.0)) continue;
      const double a = s1[i] / W, second = s2[i] / W;
      const double shift = a * a, spread = std::max(second - shift, var_floor[q]);
      // An unknown spread, or one that the shift's square cancels: the
      // sums must be taken again about the new mean, if it is another one.
      const bool far = !std::isfinite(second) || shift > ORVANET_RECENTRE_SHIFT * spread;
      if (far && std::isfinite(m[i] + a) && m[i] + a != m[i]) {
        again = true;
        break;
      }
    }
  }
  if (!again) return ORVANET_OK;
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t q = 0; q < d; ++q) {
      const size_t i = cells(k, d) + static_cast<size_t>(q);
      const double W = observed[i];
      const double moved = W > 0.0 ? m[i] + s1[i] / W : m[i];
      next_centre[i] = std::isfinite(moved) ? moved : m[i];
    }
  }
  *needed = 1;
  return ORVANET_OK;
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
      // Each dimension is cut into K bins at K - 1 values of the data:
      // restart 0 at the quantiles k / K, later restarts at uniformly drawn
      // quantiles. Bin k holds the values v with b[k] <= v < b[k+1], and
      // gives state k its start: the bin's mean and variance (Gaussian) or
      // mean (Poisson), summed in the order of the data. Defined by values
      // alone, the bins and their sums do not depend on how the quantiles
      // were found.
      const int32_t w = orvanet_obs_width(out->family, d);
      Buffer<double> bins(6 * cells(1, K));
      if (!bins.ok()) return ORVANET_ERR_NO_MEMORY;
      double *cut = bins.get(), *count = cut + K, *sum = count + K, *dev = sum + K, *lo = dev + K, *hi = lo + K;
      for (int32_t q = 0; q < w; ++q) {
        const Column mv = column_moments(n_total, w, q, x);
        if (out->family == ORVANET_GAUSSIAN) {
          const int status = gaussian_column(mv, q, where);
          if (status != ORVANET_OK) return status;
        } else if (mv.observed == 0) {
          set_where(where, q);
          return ORVANET_ERR_DIM_MISSING;
        } else if (!std::isfinite(mv.variance)) {
          return ORVANET_ERR_RANGE;
        }
        // The quantiles of the observed values; missing ones fall in no bin.
        // cut[k] for k = 1..K-1, ascending.
        for (int32_t k = 1; k < K; ++k) cut[k] = restart == 0 ? static_cast<double>(k) / K : rng_uniform(rng);
        if (column_quantiles(n_total, w, q, x, cut + 1, K - 1) != ORVANET_OK) return ORVANET_ERR_NO_MEMORY;
        for (int32_t a = 2; a < K; ++a)
          for (int32_t b = a; b > 1 && cut[b] < cut[b - 1]; --b) std::swap(cut[b], cut[b - 1]);
        auto bin_of = [&](double v) {
          int32_t k = 0;
          while (k + 1 < K && v >= cut[k + 1]) ++k;
          return k;
        };
        for (int32_t k = 0; k < K; ++k) {
          count[k] = sum[k] = dev[k] = 0.0;
          lo[k] = HUGE_VAL;
          hi[k] = -HUGE_VAL;
        }
        for (int64_t t = 0; t < n_total; ++t) {
          const double v = x[cells(t, w) + static_cast<size_t>(q)];
          if (is_missing(v)) continue;
          const int32_t k = bin_of(v);
          count[k] = count[k] + 1.0;
          sum[k] = sum[k] + v;
          lo[k] = std::min(lo[k], v);
          hi[k] = std::max(hi[k], v);
        }
        // A bin's mean stays within its values (see moments), and is found
        // on scaled values where the plain total overflows.
        for (int32_t k = 0; k < K; ++k) {
          if (!(count[k] > 0.0)) {
            sum[k] = k == 0 ? cut[1] : cut[k];
            continue;
          }
          double mean = sum[k] / count[k];
          if (!std::isfinite(mean)) {
            double scaled = 0.0;
            for (int64_t t = 0; t < n_total; ++t) {
              const double v = x[cells(t, w) + static_cast<size_t>(q)];
              if (!is_missing(v) && bin_of(v) == k) scaled = scaled + v * 0x1p-600;
            }
            mean = (scaled / count[k]) * 0x1p600;
          }
          sum[k] = std::min(std::max(mean, lo[k]), hi[k]);
        }
        for (int64_t t = 0; t < n_total; ++t) {
          const double v = x[cells(t, w) + static_cast<size_t>(q)];
          if (is_missing(v)) continue;
          const int32_t k = bin_of(v);
          const double dx = v - sum[k];
          dev[k] = dev[k] + dx * dx;
        }
        // A bin that is empty, or whose values are all equal, starts with
        // the data's variance shared out over the K states.
        const double overall = mv.variance > 0.0 ? mv.variance : 1.0;
        const double fallback = std::max(overall / (static_cast<double>(K) * K), DBL_MIN);
        for (int32_t k = 0; k < K; ++k) {
          const double mean = sum[k];
          const double var = count[k] > 0.0 ? dev[k] / count[k] : 0.0;
          if (out->family == ORVANET_GAUSSIAN) {
            // A bin's variance may overflow where the column's does not (or
            // underflow to a subnormal): the shared-out variance then.
            out->params[cells(k, d) + static_cast<size_t>(q)] = mean;
            out->params[cells(K, d) + cells(k, d) + static_cast<size_t>(q)] =
                var >= DBL_MIN && var < HUGE_VAL ? var : fallback;
          } else {
            // A rate of 0 could never move: such a bin starts at 0.1.
            out->params[k] = mean > 0.0 ? mean : 0.1;
          }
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
  if (n_total < K) return ORVANET_ERR_ARGUMENT;
  const int32_t gap = first_missing_sequence(out, n_seq, lengths, x);
  if (gap >= 0) {
    set_where(where, gap);
    return ORVANET_ERR_ALL_MISSING;
  }
  const size_t np = static_cast<size_t>(orvanet_params_size(out->family, K, d));
  const size_t ns = static_cast<size_t>(orvanet_stats_size(out->family, K, d));
  const size_t nh = static_cast<size_t>(options->n_iter) + 1;
  const size_t model_doubles = cells(1, K) + cells(K, K) + np;
  const size_t kd = out->family == ORVANET_GAUSSIAN ? cells(K, d) : 0;
  const size_t nf = out->family == ORVANET_GAUSSIAN ? static_cast<size_t>(d) : 0;
  Buffer<double> work(2 * model_doubles + 2 * ns + 2 * nh + kd + nf);
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  // The Gaussian's floors: the option for every dimension, or the default
  // of each.
  double *floors = nf > 0 ? work.get() + 2 * model_doubles + 2 * ns + 2 * nh + kd : nullptr;
  if (out->family == ORVANET_GAUSSIAN) {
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
  EstepTeam team(n_seq, lengths, x, out, thread_count(options->n_threads, n_seq));
  if (!team.ok()) return ORVANET_ERR_NO_MEMORY;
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
    if (status != ORVANET_OK) return status;
    progress.p.restart = r;
    progress.p.iteration = 0;
    progress.p.loglik = __builtin_nan("");
    int32_t iter = 0, done = 0;
    for (;; ++iter) {
      status = estep_all(&cur, nullptr);
      if (status != ORVANET_OK) return status;
      hist[iter] = acc[0];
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
      status = orvanet_mstep(&cur, acc, about, floors, &cur);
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
  orvanet_order_states(&best);
  if (std::memcmp(cur.init, best.init, model_doubles * sizeof(double)) != 0) {
    progress.p.restart = best_restart;
    progress.p.iteration = best_len;
    progress.p.loglik = best_hist[best_len - 1];
    const int status = estep_all(&best, nullptr);
    if (status != ORVANET_OK) return status;
    best_hist[best_len - 1] = acc[0];
  }
  copy_model(&best, out);
  if (history != nullptr) std::memcpy(history, best_hist, static_cast<size_t>(best_len) * sizeof(double));
  if (n_history != nullptr) *n_history = best_len;
  if (converged != nullptr) *converged = best_converged;
  return ORVANET_OK;
}

}  // extern "C"
