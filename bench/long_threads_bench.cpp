// long_threads_bench.cpp - one long sequence's EM iteration on 1, 2, 4 and
// 8 threads (the E-step's blocks of positions shared out), against the
// part that stays serial.
//
// Contents: the data (one Gaussian sequence drawn with orvanet_sample),
// steady_iteration (a fit on a given thread count: the least time between
// two E-steps' ends, from its progress calls, with a hash of its result),
// recursions (the filtering and smoothing recursions alone, orvanet_smooth
// on the emission likelihoods with the normalisers and the log-likelihood,
// the best of three), main (per K, per thread
// count: the iteration, the speed-up, and the share of the iteration that
// the recursions take).
//
// Usage: orvanet-long-threads-bench [--threads=1,4] [n [iters [K...]]]
//   (defaults: threads 1, 2, 4 and 8, n = 10^7, 4 iterations, K = 3 and 10;
//   the speed-up is over the first thread count given)
// A benchmark, not a test: it prints and never fails on a time. The hash
// is the same on every thread count: the bits depend on the block size
// alone.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fit_bench_support.h"
#include "orvanet_models.h"

namespace {

using orvanet_fit_bench::Model;
using orvanet_fit_bench::seconds_since;
using orvanet_fit_bench::truth;

struct Run {
  double steady = 1e300;
  uint64_t hash = 0;
};

Run steady_iteration(int32_t K, int32_t n, const std::vector<double> &x, int32_t n_iter, int32_t threads) {
  Model m(K);
  orvanet_model v = m.view();
  orvanet_fit_bench::Clock clock;
  const orvanet_fit_options opt = orvanet_fit_bench::fit_options(n_iter, threads, &clock);
  std::vector<double> history(static_cast<size_t>(n_iter) + 1);
  int32_t n_history = 0;
  clock.t0 = std::chrono::steady_clock::now();
  const int status = orvanet_fit(&v, 1, &n, x.data(), &opt, history.data(), &n_history, nullptr, nullptr);
  if (status != ORVANET_OK) {
    std::fprintf(stderr, "orvanet_fit: %s\n", orvanet_status_text(status));
    std::exit(1);
  }
  Run r;
  r.steady = orvanet_fit_bench::steady(clock);
  r.hash = orvanet_fit_bench::fit_hash(m, history, n_history);
  return r;
}

// The two recursions of one E-step (filtering with the normalisers and
// their logarithms, then smoothing), alone.
double recursions(int32_t K, int32_t n, const std::vector<double> &x) {
  Model m = truth(K);
  const orvanet_model v = m.view();
  const size_t nk = static_cast<size_t>(n) * K;
  std::vector<double> emis(nk), offsets(static_cast<size_t>(n)), f(nk), g(nk), tau(nk), z(static_cast<size_t>(n));
  double loglik = 0.0;
  if (orvanet_emission_likelihoods(&v, n, x.data(), emis.data(), offsets.data(), nullptr) != ORVANET_OK) std::exit(1);
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (orvanet_smooth(n, K, emis.data(), m.init.data(), m.pi.data(), f.data(), g.data(), tau.data(), z.data(),
                       &loglik, nullptr) != ORVANET_OK)
      std::exit(1);
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int32_t> counts = {1, 2, 4, 8};
  if (argc > 1 && std::strncmp(argv[1], "--threads=", 10) == 0) {
    counts.clear();
    for (const char *p = argv[1] + 10; *p != '\0';) {
      char *end = nullptr;
      const long t = std::strtol(p, &end, 10);
      if (end == p || t < 1 || t > 1024) {
        std::fprintf(stderr, "orvanet-long-threads-bench: --threads= takes counts like 1,4\n");
        return 2;
      }
      counts.push_back(static_cast<int32_t>(t));
      p = *end == ',' ? end + 1 : end;
    }
    --argc;
    ++argv;
  }
  orvanet_fit_bench::LongArgs a;
  if (!orvanet_fit_bench::long_args(argc, argv, "orvanet-long-threads-bench [--threads=1,4] [n [iters [K...]]]", a))
    return 2;
  const int32_t n = a.n, iters = a.iters;
  const std::vector<int32_t> &ks = a.ks;
  std::printf("one Gaussian sequence of %d positions, blocks of %d positions; iteration = the least time\n"
              "between two E-steps' ends; recursions = orvanet_smooth alone (one thread)\n\n",
              n, ORVANET_SUM_BLOCK);
  std::printf("%4s %8s %12s %9s %13s %15s %10s  %s\n", "K", "threads", "iteration s", "speed-up", "recursions s",
              "recursions/it", "bound", "hash");
  for (int32_t K : ks) {
    if (K < 2) continue;
    std::vector<double> x(static_cast<size_t>(n));
    if (!orvanet_fit_bench::sample(K, n, 1000, x.data())) return 1;
    const double rec = recursions(K, n, x);
    double one = 0.0;
    for (int32_t threads : counts) {
      const Run r = steady_iteration(K, n, x, iters, threads);
      if (threads == counts[0]) one = r.steady;
      // Amdahl's bound with the recursions serial and the rest shared out.
      const double bound = one / (rec + (one - rec) / threads);
      std::printf("%4d %8d %12.3f %8.2fx %13.3f %15.2f %9.2fx  %016" PRIx64 "\n", K, threads, r.steady,
                  one / r.steady, rec, rec / r.steady, bound, r.hash);
    }
  }
  return 0;
}
