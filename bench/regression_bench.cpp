// regression_bench.cpp - the cost of Markov-switching regression in the
// models library: smoothing with one transition matrix against one matrix
// per step (the same matrix, given through a constant covariate, so that
// only the path differs), and an EM iteration with p = 4 regressors, with
// and without q = 2 transition covariates. A plain program that prints
// the median of its repetitions, per position and per iteration.
//
// Contents: Data (a simulated series with its regressors and covariates),
// median_seconds, the two tables, main.
//
// Usage: orvanet-regression-bench [n] (default 200000 positions).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvanet_models.h"

namespace {

struct Data {
  std::vector<double> y, X, Z;
};

// y from K states with p regressors (a constant and p - 1 normals), z = [1, normals].
Data simulate(int32_t n, int32_t K, int32_t p, int32_t q, uint64_t seed) {
  Data d;
  d.y.resize(n);
  d.X.resize(static_cast<size_t>(n) * p);
  d.Z.resize(static_cast<size_t>(n) * std::max(q, 1));
  uint64_t s = seed;
  auto unit = [&] {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<double>((z ^ (z >> 31)) >> 11) * (1.0 / 9007199254740992.0);
  };
  auto normal = [&] { return std::sqrt(-2.0 * std::log(unit() + 1e-300)) * std::cos(6.283185307179586 * unit()); };
  int32_t state = 0;
  for (int32_t t = 0; t < n; ++t) {
    if (unit() < 0.02) state = static_cast<int32_t>(unit() * K);
    double eta = 0.0;
    for (int32_t c = 0; c < p; ++c) {
      const double x = c == 0 ? 1.0 : normal();
      d.X[static_cast<size_t>(t) * p + c] = x;
      eta += x * (c == 0 ? 2.0 * state : 0.5 + 0.1 * state);
    }
    for (int32_t c = 0; c < q; ++c) d.Z[static_cast<size_t>(t) * q + c] = c == 0 ? 1.0 : normal();
    d.y[t] = eta + normal();
  }
  return d;
}

template <typename F>
double median_seconds(int reps, F &&f) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const auto a = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Owned {
  std::vector<double> init, pi, gamma, coef, var;
  orvanet_regression m{};
  Owned(int32_t K, int32_t p, int32_t q) : init(K, 1.0 / K), pi(K * K), gamma(std::max(1, K * K * q), 0.0),
                                            coef(K * p, 0.1), var(K, 1.0) {
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j) {
        pi[i * K + j] = i == j ? 0.9 : 0.1 / (K - 1);
        // the same matrix through the constant column 0 of z
        if (q > 0 && i != j) gamma[(i * K + j) * q] = std::log(pi[i * K + j] / 0.9);
      }
    for (int32_t k = 0; k < K; ++k) coef[k * p] = 2.0 * k;
    m = orvanet_regression{ORVANET_GAUSSIAN, K, p, q, nullptr, 1, init.data(), pi.data(), gamma.data(),
                           coef.data(), var.data()};
  }
};

}  // namespace

int main(int argc, char **argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::printf("Smoothing (orvanet_regression_smooth), ns per position, n = %d, p = 1:\n", n);
  std::printf("%4s %14s %14s %8s\n", "K", "one matrix", "per step", "ratio");
  for (int32_t K : {2, 4, 8}) {
    Data d = simulate(n, K, 1, 1, 7);
    Owned one(K, 1, 0), step(K, 1, 1);
    std::vector<double> tau(static_cast<size_t>(n) * K);
    double ll;
    const double a = median_seconds(5, [&] {
      orvanet_regression_smooth(&one.m, 1, &n, d.y.data(), d.X.data(), nullptr, tau.data(), nullptr, &ll, nullptr,
                                nullptr);
    });
    const double b = median_seconds(5, [&] {
      orvanet_regression_smooth(&step.m, 1, &n, d.y.data(), d.X.data(), d.Z.data(), tau.data(), nullptr, &ll,
                                nullptr, nullptr);
    });
    std::printf("%4d %14.1f %14.1f %8.2f\n", K, 1e9 * a / n, 1e9 * b / n, b / a);
  }
  std::printf("\nOne EM iteration (orvanet_regression_estep + orvanet_regression_mstep), K = 2, p = 4,"
              " n = %d:\n", n);
  for (int32_t q : {0, 2}) {
    Data d = simulate(n, 2, 4, q, 11);
    Owned cur(2, 4, q);
    std::vector<double> tau(static_cast<size_t>(n) * 2), xi(static_cast<size_t>(n) * 4);
    double ll;
    const double t = median_seconds(5, [&] {
      orvanet_regression_estep(&cur.m, 1, &n, d.y.data(), d.X.data(), q ? d.Z.data() : nullptr, tau.data(),
                               xi.data(), &ll, 1, nullptr, nullptr);
      orvanet_regression_mstep(&cur.m, 1, &n, d.y.data(), d.X.data(), q ? d.Z.data() : nullptr, tau.data(),
                               xi.data(), 1e-9, 0, &cur.m);
    });
    std::printf("  q = %d: %8.2f ms per iteration (%6.1f ns per position)\n", q, 1e3 * t, 1e9 * t / n);
  }
  return 0;
}
