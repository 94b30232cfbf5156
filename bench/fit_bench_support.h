// fit_bench_support.h - what the fit benchmarks of the models library share
// (orvanet-threads-bench, orvanet-long-threads-bench, orvanet-long-fit-bench).
//
// Contents: Model (a Gaussian chain's arrays and its orvanet_model view),
// truth (the chain the data come from), sample (a sequence drawn from it
// with orvanet_sample), seconds_since, Clock and
// on_progress (the times at which a fit's E-steps end, from its progress
// calls), hash_bytes and fit_hash (FNV-1a over a fitted model and its
// history, so that two runs can be seen to give the same bits),
// fit_options (a fit of one start, tolerance 0, on a given thread count),
// LongArgs and long_args (the long-sequence benchmarks' [n [iters [K...]]]).
#ifndef ORVANET_FIT_BENCH_SUPPORT_H
#define ORVANET_FIT_BENCH_SUPPORT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvanet_models.h"

namespace orvanet_fit_bench {

struct Model {
  int32_t K;
  std::vector<double> init, pi, params;
  explicit Model(int32_t k)
      : K(k), init(static_cast<size_t>(k)), pi(static_cast<size_t>(k) * k),
        params(static_cast<size_t>(orvanet_params_size(ORVANET_GAUSSIAN, k, 1))) {}
  orvanet_model view() { return {ORVANET_GAUSSIAN, K, 1, init.data(), pi.data(), params.data()}; }
};

// The chain the data come from: states 2 apart with unit variance, staying
// with probability 0.95.
inline Model truth(int32_t K) {
  Model m(K);
  for (int32_t i = 0; i < K; ++i) {
    m.init[i] = 1.0 / K;
    for (int32_t j = 0; j < K; ++j) m.pi[static_cast<size_t>(i) * K + j] = i == j ? 0.95 : 0.05 / (K - 1);
    m.params[i] = 2.0 * i;
    m.params[K + i] = 1.0;
  }
  return m;
}

// `n` positions drawn from truth(K) with the seed `seed`, written at `x`;
// false if orvanet_sample refuses.
inline bool sample(int32_t K, int32_t n, uint64_t seed, double *x) {
  Model t = truth(K);
  const orvanet_model tv = t.view();
  std::vector<int32_t> states(static_cast<size_t>(n));
  return orvanet_sample(&tv, n, seed, x, states.data()) == ORVANET_OK;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The times at which each E-step of a fit ended, from its progress calls.
struct Clock {
  std::chrono::steady_clock::time_point t0;
  std::vector<double> ends;  // seconds since t0
  int32_t iteration = 0;
};

inline int on_progress(void *data, const orvanet_progress *p) {
  Clock &c = *static_cast<Clock *>(data);
  if (p->iteration > c.iteration) {
    c.iteration = p->iteration;
    c.ends.push_back(seconds_since(c.t0));
  }
  return 0;
}

// The least time between two E-steps' ends (1e300 with fewer than two).
inline double steady(const Clock &c) {
  double best = 1e300;
  for (size_t i = 1; i < c.ends.size(); ++i) best = c.ends[i] - c.ends[i - 1] < best ? c.ends[i] - c.ends[i - 1] : best;
  return best;
}

inline uint64_t hash_bytes(uint64_t h, const void *p, size_t bytes) {
  const unsigned char *c = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ c[i]) * 0x100000001b3ULL;
  return h;
}

// FNV-1a over the fitted parameters and the first n_history entries of the
// history.
inline uint64_t fit_hash(const Model &m, const std::vector<double> &history, int32_t n_history) {
  uint64_t h = 0xcbf29ce484222325ULL;
  h = hash_bytes(h, m.init.data(), m.init.size() * sizeof(double));
  h = hash_bytes(h, m.pi.data(), m.pi.size() * sizeof(double));
  h = hash_bytes(h, m.params.data(), m.params.size() * sizeof(double));
  return hash_bytes(h, history.data(), static_cast<size_t>(n_history) * sizeof(double));
}

// One start (seed 1), n_iter M-steps with the tolerance 0 (so every
// iteration runs), the default variance floor, on `threads` threads; with
// the clock's progress calls where one is given.
inline orvanet_fit_options fit_options(int32_t n_iter, int32_t threads, Clock *clock) {
  orvanet_fit_options opt;
  std::memset(&opt, 0, sizeof opt);
  opt.n_init = 1;
  opt.n_iter = n_iter;
  opt.tol = 0.0;
  opt.seed = 1;
  opt.var_floor = -1.0;
  opt.n_threads = threads;
  if (clock != nullptr) {
    opt.progress = on_progress;
    opt.progress_data = clock;
  }
  return opt;
}

// The arguments [n [iters [K...]]] after argv[0]: defaults 10^7
// positions, 4 iterations, K = 3 and 10; false, with `usage` on stderr,
// unless 10 <= n <= INT32_MAX and iters >= 2.
struct LongArgs {
  int32_t n = 0, iters = 0;
  std::vector<int32_t> ks;
};

inline bool long_args(int argc, char **argv, const char *usage, LongArgs &a) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000000L;
  a.iters = argc > 2 ? std::atoi(argv[2]) : 4;
  for (int i = 3; i < argc; ++i) a.ks.push_back(std::atoi(argv[i]));
  if (a.ks.empty()) a.ks = {3, 10};
  if (n < 10 || n > INT32_MAX || a.iters < 2) {
    std::fprintf(stderr, "usage: %s   (iters >= 2)\n", usage);
    return false;
  }
  a.n = static_cast<int32_t>(n);
  return true;
}

}  // namespace orvanet_fit_bench

#endif
