// models_bench.cpp - Google Benchmark cases for the models library, in time
// per position: Viterbi against the forward kernels at the same n and K, and
// one E-step (and one EM iteration) against one smoothing of the same data.
//
// Contents: Problem (a Gaussian chain, its sample and its row-scaled
// likelihoods), the cases, and the benchmarks
//   ForwardKernels  CalculF0 + CalculF on Mats laid over row-major arrays
//   Filter          orvanet_filter (the same kernels, plus its row checks)
//   Viterbi         orvanet_viterbi on the likelihoods
//   ViterbiLog      orvanet_viterbi_log on their logarithms
//   Logs            orvanet_log of the n x K likelihoods alone (what
//                   orvanet_viterbi adds to orvanet_viterbi_log)
//   Smooth          orvanet_smooth, with normalisers and log-likelihood,
//                   into arrays already in use
//   SmoothFresh     the same into arrays obtained for the call (as a
//                   binding returning new arrays does: their pages are new)
//   Estep           orvanet_estep (Gaussian) on the observations
//   EmIteration     orvanet_estep, then orvanet_mstep
//   EmIterationGaps the same on d-dimensional data with a given percentage
//                   of its values missing (0 for the comparison), drawn
//                   by orvanet_sample_masked: each value alone, or whole
//                   rows
//   Fit             orvanet_fit, one start, 10 E-steps and 9 M-steps, per
//                   position and E-step (the start's own work included)
// Each run reports "per_position" (the time of one call over n) and, with
// --benchmark_repetitions, its mean, median, spread and minimum.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvanet.h"
#include "orvanet_models.h"

namespace {

std::size_t cells(std::int64_t rows, std::int64_t cols) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

// A K-state Gaussian chain with means 0, 2, 4, ..., unit variances, a
// sticky pi, n observations drawn from it and their likelihoods (each row
// scaled by its largest, as the E-step has them).
struct Problem {
  std::int32_t n, K;
  std::vector<double> init, pi, params, x, emis, log_emis, log_init, log_pi;
  orvanet_model model;

  Problem(std::int32_t n_, std::int32_t K_) : n(n_), K(K_) {
    init.assign(cells(1, K), 1.0 / K);
    pi.assign(cells(K, K), K > 1 ? 0.1 / (K - 1) : 1.0);
    for (std::int32_t k = 0; k < K; ++k) pi[cells(k, K) + k] = K > 1 ? 0.9 : 1.0;
    params.resize(cells(2, K));
    for (std::int32_t k = 0; k < K; ++k) {
      params[k] = 2.0 * k;
      params[cells(1, K) + k] = 1.0;
    }
    model = {ORVANET_GAUSSIAN, K, 1, init.data(), pi.data(), params.data()};
    x.resize(cells(n, 1));
    std::vector<std::int32_t> states(cells(n, 1));
    orvanet_sample(&model, n, 1, x.data(), states.data());
    emis.resize(cells(n, K));
    std::vector<double> offsets(cells(n, 1));
    orvanet_emission_likelihoods(&model, n, x.data(), emis.data(), offsets.data(), nullptr);
    log_emis.resize(emis.size());
    std::transform(emis.begin(), emis.end(), log_emis.begin(), orvanet_log);
    log_init.resize(init.size());
    std::transform(init.begin(), init.end(), log_init.begin(), orvanet_log);
    log_pi.resize(pi.size());
    std::transform(pi.begin(), pi.end(), log_pi.begin(), orvanet_log);
  }
};

std::vector<double *> rows_over(std::vector<double> &v, std::int32_t nrow, std::int32_t ncol) {
  std::vector<double *> r(static_cast<std::size_t>(nrow));
  for (std::int32_t i = 0; i < nrow; ++i) r[i] = v.data() + cells(i, ncol);
  return r;
}

void per_position(benchmark::State &state, std::int32_t n) {
  state.counters["per_position"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::int32_t arg_n(const benchmark::State &s) { return static_cast<std::int32_t>(s.range(0)); }
std::int32_t arg_K(const benchmark::State &s) { return static_cast<std::int32_t>(s.range(1)); }

void BM_ForwardKernels(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<double> f(cells(p.n, p.K));
  std::vector<double *> e_rows = rows_over(p.emis, p.n, p.K), f_rows = rows_over(f, p.n, p.K),
                        pi_rows = rows_over(p.pi, p.K, p.K);
  for (auto _ : state) {
    CalculF0(p.init.data(), e_rows.data(), f_rows.data(), p.K);
    CalculF(pi_rows.data(), e_rows.data(), f_rows.data(), p.K, p.n);
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

void BM_Filter(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<double> f(cells(p.n, p.K));
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvanet_filter(p.n, p.K, p.emis.data(), p.init.data(), p.pi.data(), f.data(), nullptr));
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

void BM_Viterbi(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<std::int32_t> path(cells(p.n, 1));
  double log_prob;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvanet_viterbi(p.n, p.K, p.emis.data(), p.init.data(), p.pi.data(), path.data(), &log_prob, nullptr));
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

void BM_ViterbiLog(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<std::int32_t> path(cells(p.n, 1));
  double log_prob;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvanet_viterbi_log(p.n, p.K, p.log_emis.data(), p.log_init.data(), p.log_pi.data(),
                                                 path.data(), &log_prob, nullptr));
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

void BM_Logs(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<double> out(p.emis.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < p.emis.size(); ++i) out[i] = orvanet_log(p.emis[i]);
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

void BM_Smooth(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<double> f(cells(p.n, p.K)), g(f.size()), tau(f.size()), z(cells(p.n, 1));
  double loglik;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvanet_smooth(p.n, p.K, p.emis.data(), p.init.data(), p.pi.data(), f.data(), g.data(),
                                            tau.data(), z.data(), &loglik, nullptr));
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

void BM_SmoothFresh(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  double loglik;
  for (auto _ : state) {
    std::unique_ptr<double[]> f(new double[cells(p.n, p.K)]), g(new double[cells(p.n, p.K)]),
        tau(new double[cells(p.n, p.K)]), z(new double[cells(p.n, 1)]);
    benchmark::DoNotOptimize(orvanet_smooth(p.n, p.K, p.emis.data(), p.init.data(), p.pi.data(), f.get(), g.get(),
                                            tau.get(), z.get(), &loglik, nullptr));
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

void BM_Estep(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, p.K, 1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvanet_estep(&p.model, p.n, p.x.data(), stats.data(), nullptr));
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

void BM_EmIteration(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, p.K, 1)));
  // The M-step writes a copy, so that every iteration starts from the same model.
  std::vector<double> init2 = p.init, pi2 = p.pi, params2 = p.params;
  orvanet_model out = {ORVANET_GAUSSIAN, p.K, 1, init2.data(), pi2.data(), params2.data()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvanet_estep(&p.model, p.n, p.x.data(), stats.data(), nullptr));
    const double floor = 1e-6;
    benchmark::DoNotOptimize(orvanet_mstep(&p.model, stats.data(), nullptr, &floor, &out));
    benchmark::ClobberMemory();
  }
  per_position(state, p.n);
}

// Arguments n, K, d, the percentage of values missing and whether they are
// whole rows (1) or each value independently (0: at d > 1 most gaps then
// leave a partly observed row).
void BM_EmIterationGaps(benchmark::State &state) {
  const std::int32_t n = static_cast<std::int32_t>(state.range(0)), K = static_cast<std::int32_t>(state.range(1)),
                     d = static_cast<std::int32_t>(state.range(2));
  const double gaps = static_cast<double>(state.range(3)) / 100.0;
  const bool whole = state.range(4) != 0;
  std::vector<double> init(cells(1, K), 1.0 / K), pi(cells(K, K), K > 1 ? 0.1 / (K - 1) : 1.0);
  std::vector<double> params(cells(2 * K, d), 1.0);
  for (std::int32_t k = 0; k < K; ++k) {
    pi[cells(k, K) + k] = K > 1 ? 0.9 : 1.0;
    for (std::int32_t q = 0; q < d; ++q) params[cells(k, d) + q] = 2.0 * k;
  }
  orvanet_model model = {ORVANET_GAUSSIAN, K, d, init.data(), pi.data(), params.data()};
  std::vector<double> x(cells(n, d));
  std::vector<std::int32_t> states(cells(n, 1)), mask(x.size());
  std::uint64_t g = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (whole && i % static_cast<std::size_t>(d) != 0) {
      mask[i] = mask[i - 1];
      continue;
    }
    g ^= g << 13;
    g ^= g >> 7;
    g ^= g << 17;
    mask[i] = static_cast<double>(g >> 11) * 0x1p-53 < gaps;
  }
  mask[0] = 0;
  orvanet_sample_masked(&model, n, 1, mask.data(), x.data(), states.data());
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, K, d)));
  std::vector<double> init2 = init, pi2 = pi, params2 = params, floors(cells(1, d), 1e-6);
  orvanet_model out = {ORVANET_GAUSSIAN, K, d, init2.data(), pi2.data(), params2.data()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvanet_estep(&model, n, x.data(), stats.data(), nullptr));
    benchmark::DoNotOptimize(orvanet_mstep(&model, stats.data(), nullptr, floors.data(), &out));
    benchmark::ClobberMemory();
  }
  per_position(state, n);
}

void BM_Fit(benchmark::State &state) {
  Problem p(arg_n(state), arg_K(state));
  std::vector<double> init2 = p.init, pi2 = p.pi, params2 = p.params, history(10);
  orvanet_model out = {ORVANET_GAUSSIAN, p.K, 1, init2.data(), pi2.data(), params2.data()};
  const orvanet_fit_options options = {1, 9, 0.0, 1, -1.0};
  std::int32_t n_history = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvanet_fit(&out, 1, &p.n, p.x.data(), &options, history.data(), &n_history, nullptr, nullptr));
    benchmark::ClobberMemory();
  }
  per_position(state, p.n * n_history);
}

double smallest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void cases(benchmark::internal::Benchmark *b) {
  b->Args({1000000, 2})->Args({1000000, 3})->Args({100000, 10})->Args({100000, 32});
  b->ArgNames({"n", "K"})->Unit(benchmark::kMillisecond)->ComputeStatistics("min", smallest);
}

}  // namespace

BENCHMARK(BM_ForwardKernels)->Apply(cases);
BENCHMARK(BM_Filter)->Apply(cases);
BENCHMARK(BM_Viterbi)->Apply(cases);
BENCHMARK(BM_ViterbiLog)->Apply(cases);
BENCHMARK(BM_Logs)->Apply(cases);
BENCHMARK(BM_Smooth)->Apply(cases);
BENCHMARK(BM_SmoothFresh)->Apply(cases);
BENCHMARK(BM_Estep)->Apply(cases);
BENCHMARK(BM_EmIteration)->Apply(cases);
BENCHMARK(BM_EmIterationGaps)
    ->ArgsProduct({{100000}, {2, 3, 10}, {1}, {0, 10}, {0}})
    ->ArgsProduct({{100000}, {2, 3}, {4}, {0, 10}, {0, 1}})
    ->ArgNames({"n", "K", "d", "gaps", "rows"})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", smallest);
BENCHMARK(BM_Fit)->Apply(cases);

BENCHMARK_MAIN();
