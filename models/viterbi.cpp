// viterbi.cpp - the most probable state path, in log space.
//
// Contents: orvanet_viterbi_log_monitored, orvanet_viterbi_log,
// orvanet_viterbi, and the decoding core (block, decode_rows, its portable
// and AVX2 builds, decode_with: the sweep in pieces, the search for the
// first impossible position, the path; decode), and viterbi_sequence with
// its storage (one decoding on storage obtained once, for parallel.cpp).
//
// delta[t][j] is the log-probability of the best path that ends in state j
// at position t, observations 0..t included. Only two rows of delta are
// kept; the back-pointers (n x K state indices) give the path. In each row
// the maximum over the from-states i runs i = 0, 1, ... with a strict
// comparison, so ties go to the lowest index.
//
// Speed: the to-states of a row are taken in blocks of 16, 8 or 4, each
// block's running maxima and their arguments held in vector registers while
// i runs over all from-states (the argument is held as a double, so that
// the comparison, the two selections and the values share the lanes). Each
// row is written to the other of two buffers, its log-emissions added as it
// is stored. The back-pointers take one byte per entry up to 256 states,
// two up to 65536.
//
// The sweep is built for the baseline instruction set and, on x86-64, with
// AVX2; each call takes the AVX2 build when the CPU has it. There are only
// additions and comparisons, each lane is one to-state's own maximum, so
// both builds give the same bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "detmath.h"
#include "internal.h"
#include "orvanet_models.h"

// Inlined even into the function built for AVX2, so that the loops are
// compiled for the caller's instruction set.
#if defined(__GNUC__)
#define ORVANET_MODELS_INLINE inline __attribute__((always_inline))
#else
#define ORVANET_MODELS_INLINE inline
#endif

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;

// Whether every value is usable as a log-space input: below +inf (NaN is
// not either; -inf, an impossible event, is). No early exit, so that it
// vectorises.
ORVANET_MODELS_INLINE bool all_log_ok(const double *v, std::size_t count) {
  int bad = 0;
  for (std::size_t i = 0; i < count; ++i) bad |= !(v[i] < HUGE_VAL);
  return bad == 0;
}

// Whether a row of delta is all -inf: no path with a positive probability
// ends at this position.
ORVANET_MODELS_INLINE bool row_dead(const double *row, int32_t K) {
  for (int32_t j = 0; j < K; ++j)
    if (row[j] != -HUGE_VAL) return false;
  return true;
}

// To-states j0 .. j0 + W - 1 of row t: the maximum over i of
// (prev[i] + log_pi[i][j]), i ascending with a strict comparison, and
// bp[j], the first i that reaches it; next[j] = that maximum + le[j].
template <int32_t W, typename Index>
ORVANET_MODELS_INLINE void block(int32_t K, int32_t j0, const double *prev, const double *log_pi, const double *le,
                                 double *next, Index *bp) {
  double c[W], arg[W];
  const double first = prev[0];
  for (int32_t l = 0; l < W; ++l) {
    c[l] = first + log_pi[j0 + l];
    arg[l] = 0.0;
  }
  for (int32_t i = 1; i < K; ++i) {
    const double from = prev[i], index = static_cast<double>(i);
    const double *lp = log_pi + cells(i, K) + j0;
    for (int32_t l = 0; l < W; ++l) {
      const double v = from + lp[l];
      const bool better = v > c[l];
      c[l] = better ? v : c[l];
      arg[l] = better ? index : arg[l];
    }
  }
  for (int32_t l = 0; l < W; ++l) {
    next[j0 + l] = c[l] + le[j0 + l];
    bp[j0 + l] = static_cast<Index>(arg[l]);
  }
}

#if defined(__GNUC__)
// L V to-states at once in GCC/Clang vectors of L doubles (L = 4: AVX2
// registers, or pairs of SSE2 ones in the baseline build; L = 2: SSE2
// registers): the operations of block<L V>, lane by lane, the argument kept
// as the bits of a double. Vectors never cross a function boundary, and
// the selections are vector selections (no branch on the data).
template <int32_t L>
struct Lanes;
template <>
struct Lanes<4> {
  typedef double Vec __attribute__((vector_size(32)));
  typedef std::int64_t Mask __attribute__((vector_size(32)));
  // The same vector at any double's address, read and written in one access.
  typedef double At __attribute__((vector_size(32), aligned(8), may_alias));
};
template <>
struct Lanes<2> {
  typedef double Vec __attribute__((vector_size(16)));
  typedef std::int64_t Mask __attribute__((vector_size(16)));
  typedef double At __attribute__((vector_size(16), aligned(8), may_alias));
};

template <int32_t L, int32_t V, typename Index>
ORVANET_MODELS_INLINE void block_vec(int32_t K, int32_t j0, const double *prev, const double *log_pi,
                                     const double *le, double *next, Index *bp) {
  typedef typename Lanes<L>::Vec Vec;
  typedef typename Lanes<L>::Mask Mask;
  typedef typename Lanes<L>::At At;
  Vec c[V];
  Mask a[V];
  for (int32_t u = 0; u < V; ++u) {
    c[u] = prev[0] + *reinterpret_cast<const At *>(log_pi + j0 + L * u);  // a scalar meets every lane
    a[u] = Mask{};
  }
  Vec index = Vec{};  // i, counted in doubles (exact)
  for (int32_t i = 1; i < K; ++i) {
    const double from = prev[i];
    index = index + 1.0;
    const Mask ix = reinterpret_cast<Mask>(index);
    const double *lp = log_pi + cells(i, K) + j0;
    for (int32_t u = 0; u < V; ++u) {
      const Vec v = from + *reinterpret_cast<const At *>(lp + L * u);
      const Mask better = v > c[u];
      c[u] = better ? v : c[u];
      // As bit operations, which more execution units take than a blend.
      a[u] = (ix & better) | (a[u] & ~better);
    }
  }
  for (int32_t u = 0; u < V; ++u) {
    *reinterpret_cast<At *>(next + j0 + L * u) = c[u] + *reinterpret_cast<const At *>(le + j0 + L * u);
    const Vec args = reinterpret_cast<Vec>(a[u]);
    for (int32_t l = 0; l < L; ++l) bp[j0 + L * u + l] = static_cast<Index>(args[l]);
  }
}
#else
template <int32_t L, int32_t V, typename Index>
ORVANET_MODELS_INLINE void block_vec(int32_t K, int32_t j0, const double *prev, const double *log_pi,
                                     const double *le, double *next, Index *bp) {
  block<L * V>(K, j0, prev, log_pi, le, next, bp);
}
#endif

// One row of the recursion in vectors of L lanes (4 with AVX2, 2 in the
// baseline build): blocks of 16 to-states, then at most one of 8 and one of
// 4, then one of 4 that ends at the last state (overlapping the states
// before it, which it computes again with the same result). Two states are
// one block of 2, three are two overlapping blocks of 2, one is its own
// maximum. KK is K when it is known at compile time (1, 2 or 3), else 0.
template <int32_t L, int32_t KK, typename Index>
ORVANET_MODELS_INLINE void row(int32_t K, const double *prev, const double *log_pi, const double *le, double *next,
                               Index *bp) {
  if constexpr (KK == 1) {
    block<1>(1, 0, prev, log_pi, le, next, bp);
    return;
  } else if constexpr (KK == 2 || KK == 3) {
    block_vec<2, 1>(KK, 0, prev, log_pi, le, next, bp);
    if constexpr (KK == 3) block_vec<2, 1>(KK, 1, prev, log_pi, le, next, bp);
    return;
  }
  int32_t j0 = 0;
  for (; j0 + 16 <= K; j0 += 16) block_vec<L, 16 / L>(K, j0, prev, log_pi, le, next, bp);
  if (j0 + 8 <= K) {
    block_vec<L, 8 / L>(K, j0, prev, log_pi, le, next, bp);
    j0 += 8;
  }
  if (j0 + 4 < K) {
    block_vec<L, 4 / L>(K, j0, prev, log_pi, le, next, bp);
    j0 += 4;
  }
  if (j0 < K) block_vec<L, 4 / L>(K, K - 4, prev, log_pi, le, next, bp);
}

// The forward sweep over rows t_begin .. t_end - 1 (t_begin >= 1): delta
// row by row into two alternating rows, the back-pointers into `back`.
// `last` holds delta[t_begin - 1] on entry and the last row made on exit.
// row_of(t, buffer) returns the address of the K log-emissions of position
// t (it may fill `buffer` and return it), or nullptr when position t holds
// a value that cannot be used: ORVANET_ERR_DATA at t, `last` then holding
// delta[t - 1]. With `find_dead`, each row is checked as it is made: the
// first that is all -inf stops the sweep with ORVANET_ERR_ZERO_NORMALISER
// at its position.
template <int32_t L, int32_t KK, typename Index, typename RowOf>
ORVANET_MODELS_INLINE int decode_rows(int32_t t_begin, int32_t t_end, int32_t K, const double *log_pi,
                                      RowOf &row_of, Index *back, double *last, double *other, double *buffer,
                                      bool find_dead, int64_t *where) {
  double *prev = last, *next = other;
  int status = ORVANET_OK;
  for (int32_t t = t_begin; t < t_end; ++t) {
    const double *le = row_of(t, buffer);
    if (le == nullptr) {
      set_where(where, t);
      status = ORVANET_ERR_DATA;
      break;
    }
    row<L, KK>(K, prev, log_pi, le, next, back + cells(t, K));
    double *done = next;
    next = prev;
    prev = done;
    if (find_dead && row_dead(prev, K)) {
      set_where(where, t);
      status = ORVANET_ERR_ZERO_NORMALISER;
      break;
    }
  }
  if (prev != last) std::memcpy(last, prev, cells(1, K) * sizeof(double));
  return status;
}

// Below 4 states the row is unrolled for its K. L: the lanes of a vector.
template <int32_t L, typename Index, typename RowOf>
ORVANET_MODELS_INLINE int decode_rows_any(int32_t t_begin, int32_t t_end, int32_t K, const double *log_pi,
                                          RowOf &row_of, Index *back, double *last, double *other, double *buffer,
                                          bool find_dead, int64_t *where) {
  switch (K) {
    case 1: return decode_rows<L, 1>(t_begin, t_end, K, log_pi, row_of, back, last, other, buffer, find_dead, where);
    case 2: return decode_rows<L, 2>(t_begin, t_end, K, log_pi, row_of, back, last, other, buffer, find_dead, where);
    case 3: return decode_rows<L, 3>(t_begin, t_end, K, log_pi, row_of, back, last, other, buffer, find_dead, where);
    default: return decode_rows<L, 0>(t_begin, t_end, K, log_pi, row_of, back, last, other, buffer, find_dead, where);
  }
}

template <typename Index, typename RowOf>
int decode_rows_portable(int32_t t_begin, int32_t t_end, int32_t K, const double *log_pi, RowOf &row_of,
                         Index *back, double *last, double *other, double *buffer, bool find_dead,
                         int64_t *where) {
  return decode_rows_any<2>(t_begin, t_end, K, log_pi, row_of, back, last, other, buffer, find_dead, where);
}

#if ORVANET_MODELS_AVX2
template <typename Index, typename RowOf>
__attribute__((target("avx2"))) int decode_rows_avx2(int32_t t_begin, int32_t t_end, int32_t K,
                                                      const double *log_pi, RowOf &row_of, Index *back,
                                                      double *last, double *other, double *buffer, bool find_dead,
                                                      int64_t *where) {
  return decode_rows_any<4>(t_begin, t_end, K, log_pi, row_of, back, last, other, buffer, find_dead, where);
}
#endif

// The decoding core with back-pointers of type Index: the sweep on the
// build this CPU can run, then the last row's maximum and the path.
// log_init and log_pi are copied with -0 turned into +0 (the same number),
// so that no delta is ever -0 and every maximum has a single bit pattern.
//
// The sweep runs in pieces of at most ORVANET_MONITOR_BLOCK rows (fewer
// when the monitor's next call comes sooner), the monitor called after
// each; a piece continues from the row before it, so the pieces give the
// bits of one sweep. After each piece its last row is checked: once a row
// is all -inf every later row is too, so a last row that is all -inf means
// that the first such row lies in this piece. The piece is then made again
// from the row kept before it, checking each row, to name that position.
// `back` holds n x K back-pointers and `scratch` 5 K + K x K doubles.
template <typename Index, typename RowOf>
int decode_with(int32_t n, int32_t K, const double *log_init, const double *log_pi, RowOf &row_of, int32_t *path,
                double *log_prob, int64_t *where, Progress &progress, Index *back, double *scratch) {
  double *prev = scratch, *cur = prev + K, *buffer = cur + K, *kept = buffer + K, *li = kept + K, *lp = li + K;
  for (int32_t j = 0; j < K; ++j) li[j] = log_init[j] + 0.0;  // -0 + 0 is +0
  for (std::size_t c = 0; c < cells(K, K); ++c) lp[c] = log_pi[c] + 0.0;
  auto sweep = [&](int32_t t_begin, int32_t t_end, bool find_dead) {
#if ORVANET_MODELS_AVX2
    return avx2_active() ? decode_rows_avx2(t_begin, t_end, K, lp, row_of, back, prev, cur, buffer, find_dead,
                                            where)
                         : decode_rows_portable(t_begin, t_end, K, lp, row_of, back, prev, cur, buffer,
                                                find_dead, where);
#else
    return decode_rows_portable(t_begin, t_end, K, lp, row_of, back, prev, cur, buffer, find_dead, where);
#endif
  };
  *log_prob = -HUGE_VAL;
  const double *le = row_of(0, buffer);
  if (le == nullptr) {
    set_where(where, 0);
    return ORVANET_ERR_DATA;
  }
  for (int32_t j = 0; j < K; ++j) prev[j] = li[j] + le[j];
  if (row_dead(prev, K)) {
    set_where(where, 0);
    return ORVANET_ERR_ZERO_NORMALISER;
  }
  if (progress.advance(1) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
  std::memcpy(kept, prev, cells(1, K) * sizeof(double));  // delta[t - 1] at the start of each piece
  for (int32_t t = 1; t < n;) {
    const int32_t len = std::min(std::min(n - t, progress.room()), static_cast<int32_t>(ORVANET_MONITOR_BLOCK));
    int status = sweep(t, t + len, false);
    if (row_dead(prev, K)) {
      // A data error after the first dead row: the dead row comes first.
      std::memcpy(prev, kept, cells(1, K) * sizeof(double));
      status = sweep(t, t + len, true);
    }
    if (status != ORVANET_OK) return status;
    t += len;
    std::memcpy(kept, prev, cells(1, K) * sizeof(double));
    if (progress.advance(len) != ORVANET_OK) return ORVANET_ERR_INTERRUPTED;
  }
  int32_t best = 0;
  for (int32_t j = 1; j < K; ++j)
    if (prev[j] > prev[best]) best = j;
  *log_prob = prev[best];
  path[n - 1] = best;
  for (int32_t t = n - 1; t > 0; --t) {
    best = static_cast<int32_t>(back[cells(t, K) + static_cast<std::size_t>(best)]);
    path[t - 1] = best;
  }
  return ORVANET_OK;
}

// The bytes of the narrowest back-pointer that holds every state index.
std::size_t index_bytes(int32_t K) { return K <= 256 ? 1 : (K <= 65536 ? 2 : sizeof(int32_t)); }

// decode_with on that back-pointer, on storage from viterbi_storage_new.
template <typename RowOf>
int decode(int32_t n, int32_t K, const double *log_init, const double *log_pi, RowOf row_of, int32_t *path,
           double *log_prob, int64_t *where, Progress &progress, void *back, double *scratch) {
  if (K <= 256)
    return decode_with(n, K, log_init, log_pi, row_of, path, log_prob, where, progress,
                       static_cast<std::uint8_t *>(back), scratch);
  if (K <= 65536)
    return decode_with(n, K, log_init, log_pi, row_of, path, log_prob, where, progress,
                       static_cast<std::uint16_t *>(back), scratch);
  return decode_with(n, K, log_init, log_pi, row_of, path, log_prob, where, progress, static_cast<int32_t *>(back),
                     scratch);
}

}  // namespace

// The storage of one decoding: back-pointers for n_max x K, the scratch
// rows. One block.
struct ViterbiStorage {
  void *block = nullptr;
  double *scratch = nullptr;
  void *back = nullptr;
};

ViterbiStorage *viterbi_storage_new(std::size_t n_max, int32_t K) {
  ViterbiStorage *storage = new (std::nothrow) ViterbiStorage;
  if (storage == nullptr) return nullptr;
  const std::size_t scratch = 5 * cells(1, K) + cells(K, K);
  storage->block = std::malloc(scratch * sizeof(double) + cells(static_cast<int64_t>(n_max), K) * index_bytes(K));
  if (storage->block == nullptr) {
    delete storage;
    return nullptr;
  }
  storage->scratch = static_cast<double *>(storage->block);
  storage->back = storage->scratch + scratch;
  return storage;
}

void viterbi_storage_free(ViterbiStorage *storage) {
  if (storage == nullptr) return;
  std::free(storage->block);
  delete storage;
}

int viterbi_sequence(int32_t n, int32_t K, const double *log_emis, const double *log_init, const double *log_pi,
                     int32_t *path, double *log_prob, int64_t *where, ViterbiStorage *storage, Progress &progress) {
  auto row_of = [&](int32_t t, double *) -> const double * {
    const double *row = log_emis + cells(t, K);
    return all_log_ok(row, cells(1, K)) ? row : nullptr;
  };
  return decode(n, K, log_init, log_pi, row_of, path, log_prob, where, progress, storage->back, storage->scratch);
}
}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int orvanet_viterbi_log_monitored(int32_t n, int32_t K, const double *log_emis,
                                                     const double *log_init, const double *log_pi, int32_t *path,
                                                     double *log_prob, int64_t *where,
                                                     const orvanet_monitor *monitor) {
  if (n < 1 || K < 1 || !log_emis || !log_init || !log_pi || !path || !log_prob) return ORVANET_ERR_ARGUMENT;
  if (!all_log_ok(log_init, cells(1, K)) || !all_log_ok(log_pi, cells(K, K))) return ORVANET_ERR_ARGUMENT;
  ViterbiStorage *storage = viterbi_storage_new(static_cast<std::size_t>(n), K);
  if (storage == nullptr) return ORVANET_ERR_NO_MEMORY;
  Progress progress(monitor != nullptr ? monitor->fn : nullptr, monitor != nullptr ? monitor->data : nullptr,
                    ORVANET_STAGE_VITERBI, n);
  const int status = viterbi_sequence(n, K, log_emis, log_init, log_pi, path, log_prob, where, storage, progress);
  viterbi_storage_free(storage);
  return status;
}

ORVANET_MODELS_API int orvanet_viterbi_log(int32_t n, int32_t K, const double *log_emis, const double *log_init,
                                           const double *log_pi, int32_t *path, double *log_prob,
                                           int64_t *where) {
  return orvanet_viterbi_log_monitored(n, K, log_emis, log_init, log_pi, path, log_prob, where, nullptr);
}

ORVANET_MODELS_API int orvanet_viterbi(int32_t n, int32_t K, const double *emis, const double *init,
                                       const double *pi, int32_t *path, double *log_prob, int64_t *where) {
  if (n < 1 || K < 1 || !emis || !init || !pi || !path || !log_prob) return ORVANET_ERR_ARGUMENT;
  Buffer<double> logs(cells(K, K) + cells(1, K));
  if (!logs.ok()) return ORVANET_ERR_NO_MEMORY;
  double *log_pi = logs.get(), *log_init = log_pi + cells(K, K);
  for (std::size_t i = 0; i < cells(K, K); ++i) log_pi[i] = det_log(pi[i]);
  for (int32_t j = 0; j < K; ++j) log_init[j] = det_log(init[j]);
  if (!all_log_ok(log_init, cells(1, K)) || !all_log_ok(log_pi, cells(K, K))) return ORVANET_ERR_ARGUMENT;
  auto row_of = [&](int32_t t, double *buffer) -> const double * {
    const double *row = emis + cells(t, K);
    for (int32_t j = 0; j < K; ++j) buffer[j] = det_log(row[j]);
    return all_log_ok(buffer, cells(1, K)) ? buffer : nullptr;
  };
  ViterbiStorage *storage = viterbi_storage_new(static_cast<std::size_t>(n), K);
  if (storage == nullptr) return ORVANET_ERR_NO_MEMORY;
  Progress progress(nullptr, nullptr, ORVANET_STAGE_VITERBI, n);
  const int status =
      decode(n, K, log_init, log_pi, row_of, path, log_prob, where, progress, storage->back, storage->scratch);
  viterbi_storage_free(storage);
  return status;
}

}  // extern "C"
