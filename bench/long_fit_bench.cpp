// long_fit_bench.cpp - the memory and the fixed cost of a fit of one long
// sequence.
//
// Contents: the data (one Gaussian sequence drawn with orvanet_sample),
// peak_rss and reset_peak (the process's resident high-water mark from
// /proc/self/status, and its reset through /proc/self/clear_refs), fit
// (one orvanet_fit on the calling thread, timed), main (per K: the peak
// of a fit above what was resident before it, in bytes per position; the
// time of a fit with no M-step and of one with `iters`, the steady
// iteration as their difference per iteration, and the fixed cost as a
// no-M-step fit less one steady iteration; orvanet_init_model's own time;
// the fit's log-likelihood and
// a hash of its parameters, so that two builds can be seen to give the
// same bits).
//
// Usage: orvanet-long-fit-bench [n [iters [K...]]]   (defaults: 10^7, 4, K = 3 and 10)
// A benchmark, not a test: it prints and never fails on a time or a size.
// The peak is the resident memory's high-water mark, reset before each fit
// (Linux's clear_refs; without it the peak of the whole process so far is
// shown, marked with *). What was resident before the fit (the data, 8
// bytes per position, and the program) is taken off, so the figure is the
// fit's own working storage as far as it was touched.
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

// A field of /proc/self/status in kB ("VmHWM:", "VmRSS:"), or -1.
long status_kb(const char *field) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, len) == 0) kb = std::strtol(line + len, nullptr, 10);
  std::fclose(f);
  return kb;
}

// Resets the high-water mark to the present resident size; false where
// the kernel does not allow it.
bool reset_peak() {
  FILE *f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

struct Run {
  double seconds = 0.0, loglik = 0.0;
  double steady = 0.0;  // the least time between two E-steps' ends
  long peak_kb = 0;  // above the resident size before the fit
  bool reset = false;
  uint64_t hash = 0;
};

Run fit(int32_t K, int32_t n, const std::vector<double> &x, int32_t n_iter) {
  Run r;
  Model m(K);
  orvanet_model v = m.view();
  orvanet_fit_bench::Clock clock;
  const orvanet_fit_options opt = orvanet_fit_bench::fit_options(n_iter, 1, &clock);
  std::vector<double> history(static_cast<size_t>(n_iter) + 1);
  int32_t n_history = 0;
  r.reset = reset_peak();
  const long before = status_kb("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  clock.t0 = t0;
  const int status = orvanet_fit(&v, 1, &n, x.data(), &opt, history.data(), &n_history, nullptr, nullptr);
  r.seconds = seconds_since(t0);
  r.peak_kb = status_kb("VmHWM:") - before;
  if (status != ORVANET_OK) {
    std::fprintf(stderr, "orvanet_fit: %s\n", orvanet_status_text(status));
    std::exit(1);
  }
  r.loglik = history[static_cast<size_t>(n_history) - 1];
  r.steady = orvanet_fit_bench::steady(clock);
  r.hash = orvanet_fit_bench::fit_hash(m, history, n_history);
  return r;
}

// The time of orvanet_init_model (restart 0) alone, the best of three.
double init_seconds(int32_t K, int32_t n, const std::vector<double> &x) {
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    Model m(K);
    orvanet_model v = m.view();
    const auto t0 = std::chrono::steady_clock::now();
    if (orvanet_init_model(&v, n, x.data(), 1, 0, nullptr) != ORVANET_OK) std::exit(1);
    const double s = seconds_since(t0);
    best = s < best ? s : best;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  orvanet_fit_bench::LongArgs a;
  if (!orvanet_fit_bench::long_args(argc, argv, "orvanet-long-fit-bench [n [iters [K...]]]", a)) return 2;
  const int32_t n = a.n, iters = a.iters;
  const std::vector<int32_t> &ks = a.ks;
  std::printf("one Gaussian sequence of %d positions, one thread; peak = resident high-water mark of the fit\n"
              "above the resident size before it (the data's %.0f MB excluded)\n\n",
              n, n * 8.0 / 1e6);
  std::printf("%4s %10s %10s %12s %12s %12s %12s %8s  %-24s %s\n", "K", "peak MB", "B/position", "no-M-step s",
              "iteration s", "fixed s", "fixed/iter", "init s", "log-likelihood", "hash");
  for (int32_t K : ks) {
    if (K < 2) continue;
    std::vector<double> x(static_cast<size_t>(n));
    if (!orvanet_fit_bench::sample(K, n, 1000, x.data())) return 1;
    const Run none = fit(K, n, x, 0);
    const Run many = fit(K, n, x, iters);
    const double iteration = many.steady;
    const double fixed = none.seconds - iteration;
    const long peak = many.peak_kb > none.peak_kb ? many.peak_kb : none.peak_kb;
    const double init = init_seconds(K, n, x);
    std::printf("%4d %9.1f%s %10.1f %12.3f %12.3f %12.3f %12.2f %8.3f  %-24a %016" PRIx64 "\n", K,
                peak * 1024.0 / 1e6, none.reset && many.reset ? " " : "*", peak * 1024.0 / n, none.seconds,
                iteration, fixed, fixed / iteration, init, many.loglik, many.hash);
  }
  return 0;
}
