// bench.cpp - Google Benchmark cases for the entry points, their floors and
// the kernels on prebuilt Mats, reported in time per position.
//
// Each benchmark takes (n, K) from the shared case list; "per_position" is
// the time of one call divided by n.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"

namespace {

using orvanet_bench::Chain;
using orvanet_bench::ChainMats;
using orvanet_bench::cells;

// The invariant rate multiplies n by the iteration count and divides by the elapsed time, and
// kInvert turns that into seconds per position. With n = 200000, 10 iterations in 2 s give 1e6
// positions per second, reported as 1e-6.
void per_position(benchmark::State &state, std::int32_t n) {
  state.counters["per_position"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_Forward(benchmark::State &state) {
  const std::int32_t n = static_cast<std::int32_t>(state.range(0)), K = static_cast<std::int32_t>(state.range(1));
  Chain c(n, K);
  std::vector<double> f(cells(n, K));
  // The chain and f are built before the loop, so only the call itself is timed.
  for (auto _ : state) Forward(c.emis.data(), c.init.data(), c.pi.data(), &n, &K, f.data());
  per_position(state, n);
}

// Read against BM_Forward at the same n and K: the difference approximates what the recursion
// costs beyond allocating and copying.
void BM_ForwardFloor(benchmark::State &state) {
  const std::int32_t n = static_cast<std::int32_t>(state.range(0)), K = static_cast<std::int32_t>(state.range(1));
  Chain c(n, K);
  std::vector<double> f(cells(n, K));
  for (auto _ : state) orvanet_bench::forward_floor(c.emis.data(), c.pi.data(), n, K, f.data());
  per_position(state, n);
}

void BM_Backward(benchmark::State &state) {
  const std::int32_t n = static_cast<std::int32_t>(state.range(0)), K = static_cast<std::int32_t>(state.range(1));
  Chain c(n, K);
  std::vector<double> tau(cells(n, K)), g(cells(n, K));
  // c.f was filled by the scalar reference when the chain was built, so this timing does not
  // depend on the library's Forward.
  for (auto _ : state) Backward(c.f.data(), c.pi.data(), &n, &K, tau.data(), g.data());
  per_position(state, n);
}

void BM_BackwardFloor(benchmark::State &state) {
  const std::int32_t n = static_cast<std::int32_t>(state.range(0)), K = static_cast<std::int32_t>(state.range(1));
  Chain c(n, K);
  std::vector<double> tau(cells(n, K)), g(cells(n, K));
  for (auto _ : state) orvanet_bench::backward_floor(c.f.data(), c.pi.data(), n, K, tau.data(), g.data());
  per_position(state, n);
}

void BM_ForwardKernels(benchmark::State &state) {
  const std::int32_t n = static_cast<std::int32_t>(state.range(0)), K = static_cast<std::int32_t>(state.range(1));
  Chain c(n, K);
  ChainMats m(c);
  for (auto _ : state) {
    // CalculF is not given init, so the initial distribution reaches m.f only through this call,
    // which must come first.
    CalculF0(c.init.data(), m.emis.get(), m.f.get(), K);
    CalculF(m.pi.get(), m.emis.get(), m.f.get(), K, n);
    // Makes the compiler treat the rows as read, so the kernels' stores cannot be dropped as
    // unused.
    benchmark::ClobberMemory();
  }
  per_position(state, n);
}

void BM_BackwardKernels(benchmark::State &state) {
  const std::int32_t n = static_cast<std::int32_t>(state.range(0)), K = static_cast<std::int32_t>(state.range(1));
  Chain c(n, K);
  ChainMats m(c);
  for (auto _ : state) {
    // Must precede CalculTau, which takes the same tau rows and continues from what is written
    // here.
    CalculTauN(m.f.get(), n, K, m.tau.get());
    CalculTau(m.pi.get(), m.f.get(), K, n, m.g.get(), m.tau.get());
    benchmark::ClobberMemory();
  }
  per_position(state, n);
}

void cases(benchmark::internal::Benchmark *b) {
  // The order matters: each benchmark reads n from range(0) and K from range(1). The qualified
  // name is needed because this function hides the case list's.
  for (const orvanet_bench::Case &c : orvanet_bench::cases()) b->Args({c.n, c.K});
  b->ArgNames({"n", "K"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Forward)->Apply(cases);
BENCHMARK(BM_ForwardFloor)->Apply(cases);
BENCHMARK(BM_ForwardKernels)->Apply(cases);
BENCHMARK(BM_Backward)->Apply(cases);
BENCHMARK(BM_BackwardFloor)->Apply(cases);
BENCHMARK(BM_BackwardKernels)->Apply(cases);

BENCHMARK_MAIN();
