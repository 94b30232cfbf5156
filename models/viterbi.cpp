// viterbi.cpp - the most probable state path, in log space.
//
// Contents: orvanet_viterbi_log, orvanet_viterbi, and the decoding core.
//
// delta[t][j] is the log-probability of the best path that ends in state j
// at position t, observations 0..t included. Only two rows of delta are
// kept; the back-pointers (n x K state indices) give the path. In each row
// the maximum over the from-states i runs i = 0, 1, ... with a strict
// comparison, so ties go to the lowest index; the loop over i is outermost
// so that the K maxima of a row run side by side in vector lanes, each one
// still scanning i in ascending order.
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

// The decoding core. row_of(t, buffer) returns the address of the K
// log-emissions of position t (it may fill `buffer` and return it), or
// nullptr when position t holds a value that cannot be used.
template <typename RowOf>
int decode(int32_t n, int32_t K, const double *log_init, const double *log_pi, RowOf row_of, int32_t *path,
           double *log_prob, int64_t *where) {
  Buffer<double> scratch(3 * cells(1, K));
  Buffer<int32_t> back(cells(n, K));
  if (!scratch.ok() || !back.ok()) return ORVANET_ERR_NO_MEMORY;
  double *prev = scratch.get(), *cur = prev + K, *buffer = cur + K;
  const double *le = row_of(0, buffer);
  if (le == nullptr) {
    set_where(where, 0);
    return ORVANET_ERR_DATA;
  }
  for (int32_t j = 0; j < K; ++j) prev[j] = log_init[j] + le[j];
  for (int32_t t = 1; t < n; ++t) {
    int32_t *bp = back.get() + cells(t, K);
    for (int32_t j = 0; j < K; ++j) {
      cur[j] = prev[0] + log_pi[j];
      bp[j] = 0;
    }
    for (int32_t i = 1; i < K; ++i) {
      const double from = prev[i];
      const double *lp = log_pi + cells(i, K);
      for (int32_t j = 0; j < K; ++j) {
        const double v = from + lp[j];
        const bool better = v > cur[j];
        cur[j] = better ? v : cur[j];
        bp[j] = better ? i : bp[j];
      }
    }
    le = row_of(t, buffer);
    if (le == nullptr) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
    for (int32_t j = 0; j < K; ++j) prev[j] = cur[j] + le[j];
  }
  int32_t best = 0;
  for (int32_t j = 1; j < K; ++j)
    if (prev[j] > prev[best]) best = j;
  *log_prob = prev[best];
  path[n - 1] = best;
  for (int32_t t = n - 1; t > 0; --t) {
    best = back[cells(t, K) + static_cast<std::size_t>(best)];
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
