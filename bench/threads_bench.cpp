// threads_bench.cpp - the time of a fit's EM iteration over many sequences
// on 1, 2, 4 and 8 threads (orvanet_fit_options.n_threads), and the
// speed-ups over one thread.
//
// Contents: the data (64 Gaussian sequences of 10^5 positions at K = 8 by
// default, drawn with orvanet_sample), the timing of one configuration
// (a fit with no M-step, then one with `iters`: the difference per
// iteration, the best of `repeats`), main (the table, and a check that
// every thread count gave the same bits; the data written out where asked).
//
// Usage: orvanet-threads-bench [n_seq [length [K [iters [repeats [data]]]]]]
// With `data`, the sequences are also written there, one after another, as
// native doubles (n_seq * length of them), for a peer to fit the same data.
// A benchmark, not a test: it prints and never fails on a time.
#include <algorithm>
#include <chrono>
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

struct Run {
  double seconds = 0.0;
  Model fitted{1};
  std::vector<double> history;
};

// One fit on `threads` threads with n_iter M-steps and the tolerance 0 (so
// every iteration runs).
Run fit(int32_t K, const std::vector<int32_t> &lengths, const std::vector<double> &x, int32_t n_iter,
        int32_t threads) {
  Run r;
  r.fitted = Model(K);
  r.history.resize(static_cast<size_t>(n_iter) + 1);
  orvanet_model v = r.fitted.view();
  const orvanet_fit_options opt = orvanet_fit_bench::fit_options(n_iter, threads, nullptr);
  int32_t n_history = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int status = orvanet_fit(&v, static_cast<int32_t>(lengths.size()), lengths.data(), x.data(), &opt,
                                 r.history.data(), &n_history, nullptr, nullptr);
  r.seconds = seconds_since(t0);
  if (status != ORVANET_OK) {
    std::fprintf(stderr, "orvanet_fit: %s\n", orvanet_status_text(status));
    std::exit(1);
  }
  r.history.resize(static_cast<size_t>(n_history));
  return r;
}

bool same_bits(const Run &a, const Run &b) {
  auto eq = [](const std::vector<double> &u, const std::vector<double> &w) {
    return u.size() == w.size() && std::memcmp(u.data(), w.data(), u.size() * sizeof(double)) == 0;
  };
  return eq(a.fitted.init, b.fitted.init) && eq(a.fitted.pi, b.fitted.pi) && eq(a.fitted.params, b.fitted.params) &&
         eq(a.history, b.history);
}

int arg(int argc, char **argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

}  // namespace

int main(int argc, char **argv) {
  const int32_t n_seq = arg(argc, argv, 1, 64), length = arg(argc, argv, 2, 100000), K = arg(argc, argv, 3, 8),
                iters = arg(argc, argv, 4, 10), repeats = arg(argc, argv, 5, 3);
  if (n_seq < 1 || length < 1 || K < 2 || iters < 1 || repeats < 1) {
    std::fprintf(stderr, "usage: %s [n_seq [length [K [iters [repeats [data]]]]]]\n", argv[0]);
    return 2;
  }
  std::vector<int32_t> lengths(static_cast<size_t>(n_seq), length);
  std::vector<double> x(static_cast<size_t>(n_seq) * length);
  for (int32_t s = 0; s < n_seq; ++s)
    if (!orvanet_fit_bench::sample(K, length, 1000 + s, x.data() + static_cast<size_t>(s) * length)) return 1;
  if (argc > 6) {
    FILE *f = std::fopen(argv[6], "wb");
    const bool ok = f != nullptr && std::fwrite(x.data(), sizeof(double), x.size(), f) == x.size();
    if (f == nullptr || std::fclose(f) != 0 || !ok) {
      std::fprintf(stderr, "%s: cannot write the data\n", argv[6]);
      std::remove(argv[6]);
      return 1;
    }
  }
  std::printf("fit iterations: %d Gaussian sequences of %d positions, K = %d; per iteration the best of %d of\n"
              "(a fit with %d M-steps - one with none) / %d\n\n",
              n_seq, length, K, repeats, iters, iters);
  std::printf("%8s %14s %16s %9s %10s\n", "threads", "s/iteration", "no M-step fit s", "speed-up", "same bits");
  const int32_t counts[] = {1, 2, 4, 8};
  double one = 0.0;
  Run reference;
  for (int32_t threads : counts) {
    double best = 1e300, fixed = 1e300;
    Run last;
    for (int32_t r = 0; r < repeats; ++r) {
      const Run none = fit(K, lengths, x, 0, threads);
      last = fit(K, lengths, x, iters, threads);
      fixed = std::min(fixed, none.seconds);
      best = std::min(best, (last.seconds - none.seconds) / iters);
    }
    if (threads == 1) {
      one = best;
      reference = last;
    }
    std::printf("%8d %14.4f %16.4f %8.2fx %10s\n", threads, best, fixed, one / best,
                same_bits(last, reference) ? "yes" : "NO");
  }
  return 0;
}
