// viterbi.cpp - the most probable state path, in log space.
//
// Contents: orvanet_viterbi_log, orvanet_viterbi, and the decoding core.
//
// delta[t][j] is the log-probability of the best path that ends in state j
// at position t, observations 0..t included. Only two rows of delta are
// kept; the back-pointers (n x K state indices) give the path. Each maximum
// over the from-states i gives the largest value and, among the i that
// reach it, the lowest: ties go to the lowest state index.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detmath.h"
#include "internal.h"
#include "orvanet_models.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;

// A usable log-space value: not NaN and not +inf (a log-probability or
// log-density may be -inf, for an impossible event).
inline bool log_ok(double v) { return !(v != v) && v != HUGE_VAL; }

// One row of the recursion without the emissions: cur[j] = the largest,
// over i, of prev[i] + log_pi[i][j]. The loop over i is outermost, so the K
// maxima run side by side (vector lanes over j), taking four from-states at
// a time; the largest of a set of values does not depend on the order in
// which it is sought, as long as no NaN and no -0 is among them (see
// decode).
#define ORVANET_ROW_MAXIMA_BODY                                                         \
  for (int32_t j = 0; j < K; ++j) cur[j] = prev[0] + log_pi[j];                        \
  int32_t i = 1;                                                                       \
  for (; K - i >= 4; i += 4) {                                                         \
    const double f0 = prev[i], f1 = prev[i + 1], f2 = prev[i + 2], f3 = prev[i + 3];   \
    const double *__restrict l0 = log_pi + cells(i, K), *__restrict l1 = l0 + K,       \
                             *__restrict l2 = l1 + K, *__restrict l3 = l2 + K;         \
    for (int32_t j = 0; j < K; ++j) {                                                  \
      double c = cur[j];                                                               \
      const double v0 = f0 + l0[j], v1 = f1 + l1[j], v2 = f2 + l2[j], v3 = f3 + l3[j]; \
      c = v0 > c ? v0 : c;                                                             \
      c = v1 > c ? v1 : c;                                                             \
      c = v2 > c ? v2 : c;                                                             \
      c = v3 > c ? v3 : c;                                                             \
      cur[j] = c;                                                                      \
    }                                                                                  \
  }                                                                                    \
  for (; i < K; ++i) {                                                                 \
    const double from = prev[i];                                                       \
    const double *__restrict lp = log_pi + cells(i, K);                                \
    for (int32_t j = 0; j < K; ++j) {                                                  \
      const double v = from + lp[j];                                                   \
      cur[j] = v > cur[j] ? v : cur[j];                                                \
    }                                                                                  \
  }

void row_maxima(const double *__restrict prev, const double *__restrict log_pi, int32_t K,
                double *__restrict cur) {
  ORVANET_ROW_MAXIMA_BODY
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loop compiled for AVX2 (four lanes; no FMA is involved, as
// there are no products). Chosen per call when the CPU has AVX2.
#define ORVANET_VITERBI_AVX2 1
__attribute__((target("avx2"))) void row_maxima_avx2(const double *__restrict prev,
                                                     const double *__restrict log_pi, int32_t K,
                                                     double *__restrict cur) {
  ORVANET_ROW_MAXIMA_BODY
}
#endif
#undef ORVANET_ROW_MAXIMA_BODY

using RowMaxima = void (*)(const double *__restrict, const double *__restrict, int32_t, double *__restrict);

RowMaxima row_maxima_for_this_cpu() {
#if ORVANET_VITERBI_AVX2
  if (__builtin_cpu_supports("avx2")) return row_maxima_avx2;
#endif
  return row_maxima;
}

// The lowest from-state i whose prev[i] + log_pi[i][j] is the largest.
inline int32_t best_from(const double *prev, const double *log_pi, int32_t K, int32_t j) {
  double best = prev[0] + log_pi[j];
  int32_t arg = 0;
  for (int32_t i = 1; i < K; ++i) {
    const double v = prev[i] + log_pi[cells(i, K) + static_cast<std::size_t>(j)];
    if (v > best) {
      best = v;
      arg = i;
    }
  }
  return arg;
}

// The decoding core. row_of(t, buffer) returns the address of the K
// log-emissions of position t (it may fill `buffer` and return it), or
// nullptr when position t holds a value that cannot be used.
//
// The forward sweep stores every row of delta (n x K) and no back-pointers;
// the path is then traced back from the last row, each step finding the
// lowest from-state that attains the maximum, which is what a scan with
// back-pointers would have recorded. log_init and log_pi are copied with
// -0 turned into +0 (the same number), so that no delta is ever -0 and
// every maximum has a single bit pattern.
template <typename RowOf>
int decode(int32_t n, int32_t K, const double *log_init, const double *log_pi, RowOf row_of, int32_t *path,
           double *log_prob, int64_t *where) {
  Buffer<double> scratch(3 * cells(1, K) + cells(K, K));
  Buffer<double> delta(cells(n, K));
  if (!scratch.ok() || !delta.ok()) return ORVANET_ERR_NO_MEMORY;
  double *li = scratch.get(), *cur = li + K, *buffer = cur + K, *lp = buffer + K;
  for (int32_t j = 0; j < K; ++j) li[j] = log_init[j] + 0.0;  // -0 + 0 is +0
  for (std::size_t c = 0; c < cells(K, K); ++c) lp[c] = log_pi[c] + 0.0;
  const double *le = row_of(0, buffer);
  if (le == nullptr) {
    set_where(where, 0);
    return ORVANET_ERR_DATA;
  }
  const RowMaxima maxima = row_maxima_for_this_cpu();
  double *prev = delta.get();
  for (int32_t j = 0; j < K; ++j) prev[j] = li[j] + le[j];
  for (int32_t t = 1; t < n; ++t) {
    double *row = delta.get() + cells(t, K);
    maxima(prev, lp, K, cur);
    le = row_of(t, buffer);
    if (le == nullptr) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
    for (int32_t j = 0; j < K; ++j) row[j] = cur[j] + le[j];
    prev = row;
  }
  int32_t best = 0;
  for (int32_t j = 1; j < K; ++j)
    if (prev[j] > prev[best]) best = j;
  *log_prob = prev[best];
  path[n - 1] = best;
  for (int32_t t = n - 1; t > 0; --t) {
    best = best_from(delta.get() + cells(t - 1, K), lp, K, best);
    path[t - 1] = best;
  }
  return ORVANET_OK;
}

bool all_log_ok(const double *v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!log_ok(v[i])) return false;
  return true;
}

}  // namespace
}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int orvanet_viterbi_log(int32_t n, int32_t K, const double *log_emis, const double *log_init,
                                           const double *log_pi, int32_t *path, double *log_prob,
                                           int64_t *where) {
  if (n < 1 || K < 1 || !log_emis || !log_init || !log_pi || !path || !log_prob) return ORVANET_ERR_ARGUMENT;
  if (!all_log_ok(log_init, cells(1, K)) || !all_log_ok(log_pi, cells(K, K))) return ORVANET_ERR_ARGUMENT;
  auto row_of = [&](int32_t t, double *) -> const double * {
    const double *row = log_emis + cells(t, K);
    return all_log_ok(row, cells(1, K)) ? row : nullptr;
  };
  return decode(n, K, log_init, log_pi, row_of, path, log_prob, where);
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
  return decode(n, K, log_init, log_pi, row_of, path, log_prob, where);
}

}  // extern "C"
