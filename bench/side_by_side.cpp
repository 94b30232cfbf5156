// side_by_side.cpp - the library against the literal scalar transcription,
// in one process, runs interleaved, best of several repetitions.
//
// For every case it checks that both give the same bits (F, Tau, G, and the
// inputs written back) and prints ns per position and the speed-ups of the
// kernels on prebuilt Mats (CalculF0 + CalculF, CalculTauN + CalculTau) and
// of the entry points, and each entry point against its floor (only its
// allocations, copies and releases). Then, in a fresh process, it reports
// the peak memory of Forward + Backward at n = 10^7, K = 2.
//
// Usage: orvanet-side-by-side [--reps N] [--memory [n]]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

extern char **environ;

namespace {

using orvanet_bench::Case;
using orvanet_bench::Chain;
using orvanet_bench::ChainMats;
using orvanet_bench::cells;


template <class F>
double timed(F &&f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

bool same_rows(double **a, double **b, std::int32_t nrow, std::int32_t ncol) {
  for (std::int32_t i = 0; i < nrow; ++i)
    if (std::memcmp(a[i], b[i], cells(1, ncol) * sizeof(double)) != 0) return false;
  return true;
}

bool same(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// What one case measures, best of the repetitions, in seconds.
enum Item { kKernF, kKernFRef, kKernB, kKernBRef, kEntF, kEntFRef, kFloorF, kEntB, kEntBRef, kFloorB, kItems };

struct Result {
  Case c;
  double best[kItems];
  bool identical;
};

Result run_case(const Case &cs, int reps) {
  const std::int32_t n = cs.n, K = cs.K;
  const Chain chain(n, K);
  ChainMats lib(chain), lit(chain);

  // Caller arrays of each side; inputs are written back, so each side has its own.
  std::vector<double> emisL = chain.emis, piL = chain.pi, fL(cells(n, K), 0.0);
  std::vector<double> emisR = chain.emis, piR = chain.pi, fR(cells(n, K), 0.0);
  std::vector<double> bfL = chain.f, bpiL = chain.pi, tauL(cells(n, K), 0.0), gL(cells(n, K), 0.0);
  std::vector<double> bfR = chain.f, bpiR = chain.pi, tauR(cells(n, K), 0.0), gR(cells(n, K), 0.0);
  std::vector<double> floorA = chain.emis, floorB = chain.pi, floorC(cells(n, K)), floorD(cells(n, K));

  Result r{cs, {}, true};
  for (double &b : r.best) b = HUGE_VAL;
  for (int rep = 0; rep < reps; ++rep) {
    double t[kItems];
    t[kKernF] = timed([&] {
      CalculF0(chain.init.data(), lib.emis.get(), lib.f.get(), K);
      CalculF(lib.pi.get(), lib.emis.get(), lib.f.get(), K, n);
    });
    t[kKernFRef] = timed([&] {
      ref::CalculF0(chain.init.data(), lit.emis.get(), lit.f.get(), K);
      ref::CalculF(lit.pi.get(), lit.emis.get(), lit.f.get(), K, n);
    });
    t[kKernB] = timed([&] {
      CalculTauN(lib.f.get(), n, K, lib.tau.get());
      CalculTau(lib.pi.get(), lib.f.get(), K, n, lib.g.get(), lib.tau.get());
    });
    t[kKernBRef] = timed([&] {
      ref::CalculTauN(lit.f.get(), n, K, lit.tau.get());
      ref::CalculTau(lit.pi.get(), lit.f.get(), K, n, lit.g.get(), lit.tau.get());
    });
    // The entry points and the floors allocate and release many blocks, and
    // each leaves the heap in a state the next one inherits: the order of
    // the three runs of each pass turns from one repetition to the next.
    for (int k = 0; k < 3; ++k) {
      switch ((k + rep) % 3) {
        case 0:
          t[kEntF] = timed([&] { Forward(emisL.data(), chain.init.data(), piL.data(), &n, &K, fL.data()); });
          t[kEntB] = timed([&] { Backward(bfL.data(), bpiL.data(), &n, &K, tauL.data(), gL.data()); });
          break;
        case 1:
          t[kEntFRef] = timed([&] {
            orvanet_bench::literal_forward(emisR.data(), chain.init.data(), piR.data(), &n, &K, fR.data());
          });
          t[kEntBRef] = timed(
              [&] { orvanet_bench::literal_backward(bfR.data(), bpiR.data(), &n, &K, tauR.data(), gR.data()); });
          break;
        default:
          t[kFloorF] =
              timed([&] { orvanet_bench::forward_floor(floorA.data(), floorB.data(), n, K, floorC.data()); });
          t[kFloorB] = timed([&] {
            orvanet_bench::backward_floor(floorC.data(), floorB.data(), n, K, floorD.data(), floorA.data());
          });
      }
    }
    for (int k = 0; k < kItems; ++k) r.best[k] = std::min(r.best[k], t[k]);
  }
  r.identical = same_rows(lib.f.get(), lit.f.get(), n, K) && same_rows(lib.tau.get(), lit.tau.get(), n, K) &&
                same_rows(lib.g.get(), lit.g.get(), n, K) && same(fL, fR) && same(fL, chain.f) &&
                same(emisL, emisR) && same(piL, piR) && same(tauL, tauR) && same(gL, gR) && same(bfL, bfR) &&
                same(bpiL, bpiR);
  return r;
}

long maxrss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Peak resident memory of Forward then Backward beyond the caller's arrays.
int run_memory(std::int32_t n) {
  const std::int32_t K = 2;
  std::vector<double> emis(cells(n, K), 0.5), f(cells(n, K), 0.0), tau(cells(n, K), 0.0), g(cells(n, K), 0.0);
  std::vector<double> init(K, 0.5), pi(cells(K, K), 0.5);
  const long before = maxrss_kib();
  Forward(emis.data(), init.data(), pi.data(), &n, &K, f.data());
  Backward(f.data(), pi.data(), &n, &K, tau.data(), g.data());
  const long after = maxrss_kib();
  const double arrays = static_cast<double>((4 * cells(n, K) + cells(K, K) + K) * sizeof(double));
  const double peak = static_cast<double>(after - before) * 1024.0;
  std::printf("memory: n = %d, K = %d: caller's arrays %.0f MB; Forward + Backward peak %.0f MB above them "
              "(%.2f x the arrays; process peak %.0f MB)\n",
              n, K, arrays / 1e6, peak / 1e6, peak / arrays, static_cast<double>(after) * 1024.0 / 1e6);
  std::printf("        working blocks: Forward 2n+K+3 = %lld, Backward 3n+K+4 = %lld\n",
              2LL * n + K + 3, 3LL * n + K + 4);
  return 0;
}

double geomean(const std::vector<double> &v) {
  double s = 0.0;
  for (double x : v) s += std::log(x);
  return v.empty() ? 0.0 : std::exp(s / static_cast<double>(v.size()));
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 5;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--reps") == 0 && a + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++a]));
    } else if (std::strcmp(argv[a], "--memory") == 0) {
      const std::int32_t n = a + 1 < argc ? std::atoi(argv[a + 1]) : 10000000;
      return run_memory(n > 0 ? n : 10000000);
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--memory [n]]\n", argv[0]);
      return 2;
    }
  }

  std::printf("best of %d interleaved repetitions; times in ns per position; x = literal time / library time\n\n",
              reps);
  std::printf("%8s %5s | %9s %9s %7s | %9s %9s %7s | %8s | %9s %7s %6s | %9s %7s %6s | %4s\n", "n", "K",
              "kern F", "literal", "x", "kern B", "literal", "x", "kern F+B", "Forward", "x", "/floor",
              "Backward", "x", "/floor", "bits");
  bool all_identical = true;
  std::vector<double> big_k;
  std::vector<Result> results;
  for (const Case &c : orvanet_bench::cases()) {
    const Result r = run_case(c, reps);
    results.push_back(r);
    const double per = 1e9 / c.n;
    const double *b = r.best;
    std::printf("%8d %5d | %9.1f %9.1f %7.2f | %9.1f %9.1f %7.2f | %8.1f | %9.1f %7.2f %6.3f | %9.1f %7.2f %6.3f | %4s\n",
                c.n, c.K, b[kKernF] * per, b[kKernFRef] * per, b[kKernFRef] / b[kKernF], b[kKernB] * per,
                b[kKernBRef] * per, b[kKernBRef] / b[kKernB], (b[kKernF] + b[kKernB]) * per, b[kEntF] * per,
                b[kEntFRef] / b[kEntF], b[kEntF] / b[kFloorF], b[kEntB] * per, b[kEntBRef] / b[kEntB],
                b[kEntB] / b[kFloorB], r.identical ? "same" : "DIFF");
    std::fflush(stdout);
    all_identical = all_identical && r.identical;
  }

  // The targets.
  std::vector<double> kern_big, kern_each;
  double worst = HUGE_VAL;
  for (const Result &r : results) {
    const double *b = r.best;
    const double ks = (b[kKernFRef] + b[kKernBRef]) / (b[kKernF] + b[kKernB]);
    if (r.c.K >= 64) {
      kern_big.push_back(ks);
      kern_each.push_back(b[kKernFRef] / b[kKernF]);
      kern_each.push_back(b[kKernBRef] / b[kKernB]);
    }
    for (double x : {b[kKernFRef] / b[kKernF], b[kKernBRef] / b[kKernB], b[kEntFRef] / b[kEntF],
                     b[kEntBRef] / b[kEntB]})
      worst = std::min(worst, x);
  }
  std::printf("\nkernels F+B, geometric mean of the speed-ups over K >= 64: %.2f x (target >= 6)\n",
              geomean(kern_big));
  std::printf("kernels, forward and backward counted apart, geometric mean over K >= 64: %.2f x\n",
              geomean(kern_each));
  for (const Result &r : results) {
    const double *b = r.best;
    const double per = 1e9 / r.c.n;
    if (r.c.K == 16)
      std::printf("kernels F+B at K = 16: %.2f x (target >= 1.5)\n",
                  (b[kKernFRef] + b[kKernBRef]) / (b[kKernF] + b[kKernB]));
    if (r.c.K == 10)
      std::printf("kernels F+B at K = 10: %.1f ns per position (target <= 100)\n", (b[kKernF] + b[kKernB]) * per);
    if (r.c.K >= 64)
      std::printf("entry points at K = %d: Forward %.2f x, Backward %.2f x (target >= 4)\n", r.c.K,
                  b[kEntFRef] / b[kEntF], b[kEntBRef] / b[kEntB]);
    if (r.c.K <= 16)
      std::printf("entry points at K = %d against their floor: Forward %.3f, Backward %.3f (target <= 1.1)\n",
                  r.c.K, b[kEntF] / b[kFloorF], b[kEntB] / b[kFloorB]);
  }
  std::printf("slowest case: %.2f x the literal (target >= 0.95)\n", worst);
  std::printf("bits: %s\n\n", all_identical ? "identical on every case" : "DIFFERENT on some case");
  std::fflush(stdout);

  // Peak memory, in a process of its own so that the cases above do not count.
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len > 0) {
    self[len] = '\0';
    char arg1[] = "--memory";
    char *args[] = {self, arg1, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  return all_identical ? 0 : 1;
}
