// detmath_bench.cpp - Google Benchmark cases for the models library's own
// logarithm, exponential and log factorial against the C library's.
//
// Contents: the input sets, the throughput cases (independent calls over an
// array) and the latency cases (each call waits for the one before), all
// reported as per_call (seconds per call).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "detmath.h"

namespace {

constexpr std::size_t kCalls = 4096;

double std_log(double x) { return std::log(x); }
double std_exp(double x) { return std::exp(x); }
double std_log_factorial(double k) { return std::lgamma(k + 1.0); }

struct Case {
  double (*fn)(double);
  double lo, hi;  // inputs drawn uniformly from [lo, hi)
  bool integers;  // rounded down to integers
};

std::vector<double> inputs(const Case &c) {
  std::mt19937_64 gen(12345);
  std::uniform_real_distribution<double> draw(c.lo, c.hi);
  std::vector<double> v(kCalls);
  for (double &x : v) x = c.integers ? std::floor(draw(gen)) : draw(gen);
  return v;
}

void per_call(benchmark::State &state) {
  state.counters["per_call"] = benchmark::Counter(
      static_cast<double>(kCalls),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Calls that do not depend on each other: the CPU overlaps them.
void BM_Throughput(benchmark::State &state, Case c) {
  const std::vector<double> v = inputs(c);
  std::vector<double> out(kCalls);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCalls; ++i) out[i] = c.fn(v[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_call(state);
}

// Each argument carries a negligible multiple of the previous result, so a
// call starts only when the one before has finished.
void BM_Latency(benchmark::State &state, Case c) {
  const std::vector<double> v = inputs(c);
  for (auto _ : state) {
    double y = 0.0;
    for (double x : v) y = c.fn(x + y * 0x1p-1000);
    benchmark::DoNotOptimize(y);
  }
  per_call(state);
}

const Case kLogDet{orvanet_models::det_log, 1e-3, 1e3, false};
const Case kLogStd{std_log, 1e-3, 1e3, false};
const Case kExpDet{orvanet_models::det_exp, -50.0, 50.0, false};
const Case kExpStd{std_exp, -50.0, 50.0, false};
// counts as a Poisson emission sees them: mostly the table, then the series
const Case kFactSmallDet{orvanet_models::det_log_factorial, 0.0, 256.0, true};
const Case kFactSmallStd{std_log_factorial, 0.0, 256.0, true};
const Case kFactLargeDet{orvanet_models::det_log_factorial, 256.0, 1e6, true};
const Case kFactLargeStd{std_log_factorial, 256.0, 1e6, true};

BENCHMARK_CAPTURE(BM_Throughput, det_log, kLogDet);
BENCHMARK_CAPTURE(BM_Throughput, std_log, kLogStd);
BENCHMARK_CAPTURE(BM_Throughput, det_exp, kExpDet);
BENCHMARK_CAPTURE(BM_Throughput, std_exp, kExpStd);
BENCHMARK_CAPTURE(BM_Throughput, det_log_factorial_table, kFactSmallDet);
BENCHMARK_CAPTURE(BM_Throughput, std_lgamma_small, kFactSmallStd);
BENCHMARK_CAPTURE(BM_Throughput, det_log_factorial_series, kFactLargeDet);
BENCHMARK_CAPTURE(BM_Throughput, std_lgamma_large, kFactLargeStd);
BENCHMARK_CAPTURE(BM_Latency, det_log, kLogDet);
BENCHMARK_CAPTURE(BM_Latency, std_log, kLogStd);
BENCHMARK_CAPTURE(BM_Latency, det_exp, kExpDet);
BENCHMARK_CAPTURE(BM_Latency, std_exp, kExpStd);

}  // namespace

BENCHMARK_MAIN();
