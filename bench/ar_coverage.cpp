// ar_coverage.cpp - the coverage study of the Markov-switching
// autoregression's standard errors (orvanet-ar-coverage): for each
// configuration, data sets drawn from a known model with the library's
// sampler, each fitted (orvanet_ar_fit, EM then Newton), its observed
// information inverted, and every parameter's 95 % interval (estimate +-
// 1.96 standard errors) checked against the truth.
//
// Contents: Truth (the models of the study), one_data_set (a fit and its
// covariance, orvanet_ar_covariance), main (the configurations on a few threads,
// the table printed).
//
// Usage: orvanet-ar-coverage [DATA_SETS [N [THREADS]]] (default 200 data
// sets of 800 values on 4 threads). Prints one line per configuration:
// the fits that reached a zero gradient, the coverage of every parameter's
// interval pooled over parameters, its smallest and largest over the
// parameters, and the largest |estimate - truth| / standard error.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "orvanet_models.h"

namespace {

struct Config {
  const char *name;
  int p, sa, sv;
};

struct Truth {
  std::vector<double> init, pi, mu, phi, sigma2;
  orvanet_ar_model m{};
  explicit Truth(const Config &c) : init(2), pi{0.9, 0.1, 0.05, 0.95}, mu{-1.0, 1.5}, phi(2 * (c.p > 0 ? c.p : 1)),
                                   sigma2{0.5, c.sv ? 0.8 : 0.5} {
    const double shared[4] = {0.4, -0.2, 0.15, -0.1};
    const double other[4] = {-0.3, 0.25, -0.1, 0.05};
    for (int i = 0; i < c.p; ++i) {
      phi[i] = shared[i];
      phi[c.p + i] = c.sa ? other[i] : shared[i];
    }
    m = {2, c.p, c.sa, c.sv, ORVANET_AR_START_STATIONARY, init.data(), pi.data(), mu.data(), phi.data(),
         sigma2.data()};
    orvanet_stationary(2, pi.data(), init.data());
  }
};

struct Outcome {
  bool ok = false;
  std::vector<int> covered;  // per parameter
  double worst = 0.0;
};

Outcome one_data_set(const Config &c, Truth &truth, int n, std::uint64_t seed) {
  Outcome o;
  std::vector<double> y((std::size_t)n);
  std::vector<std::int32_t> s((std::size_t)n);
  if (orvanet_ar_sample(&truth.m, n, seed, y.data(), s.data()) != ORVANET_OK) return o;
  std::vector<double> init(2), pi(4), mu(2), phi(2 * (c.p > 0 ? c.p : 1)), sigma2(2);
  orvanet_ar_model fit = {2, c.p, c.sa, c.sv, ORVANET_AR_START_STATIONARY, init.data(), pi.data(), mu.data(),
                          phi.data(), sigma2.data()};
  const orvanet_ar_fit_options opt = {3, 1000, 1e-10, seed, -1.0, 50, 1e-6};
  std::int32_t conv = 0;
  if (orvanet_ar_fit(&fit, n, y.data(), &opt, nullptr, nullptr, &conv, nullptr) != ORVANET_OK || !conv) return o;
  const int P = orvanet_ar_n_params(2, c.p, c.sa, c.sv);
  std::vector<double> est((std::size_t)P), want((std::size_t)P), cov;
  orvanet_ar_pack(&fit, est.data());
  orvanet_ar_pack(&truth.m, want.data());
  cov.resize((std::size_t)P * P);
  if (orvanet_ar_covariance(&fit, n, y.data(), cov.data(), nullptr, nullptr) != ORVANET_OK) return o;
  o.covered.resize((std::size_t)P);
  for (int i = 0; i < P; ++i) {
    const double var = cov[(std::size_t)i * P + i];
    if (!(var > 0.0)) return Outcome{};
    const double z = std::fabs(est[(std::size_t)i] - want[(std::size_t)i]) / std::sqrt(var);
    o.covered[(std::size_t)i] = z <= 1.959963984540054;
    if (z > o.worst) o.worst = z;
  }
  o.ok = true;
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  const int sets = argc > 1 ? std::atoi(argv[1]) : 200;
  const int n = argc > 2 ? std::atoi(argv[2]) : 800;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  const Config configs[] = {{"p=1 switching AR", 1, 1, 0}, {"p=1 shared AR", 1, 0, 0},
                            {"p=2 switching AR", 2, 1, 0}, {"p=2 shared AR", 2, 0, 1},
                            {"p=4 switching AR", 4, 1, 0}, {"p=4 shared AR", 4, 0, 0}};
  std::printf("%d data sets of %d values each; 95 %% intervals (estimate +- 1.96 se)\n", sets, n);
  std::printf("%-18s %6s %9s %9s %9s %9s\n", "configuration", "fits", "pooled", "lowest", "highest", "max |z|");
  for (const Config &c : configs) {
    std::vector<Outcome> out((std::size_t)sets);
    std::atomic<int> next{0};
    std::vector<std::thread> team;
    for (int w = 0; w < threads; ++w)
      team.emplace_back([&] {
        Truth truth(c);
        for (int d; (d = next++) < sets;) out[(std::size_t)d] = one_data_set(c, truth, n, 1000 + (std::uint64_t)d);
      });
    for (auto &t : team) t.join();
    const int P = orvanet_ar_n_params(2, c.p, c.sa, c.sv);
    std::vector<int> hits((std::size_t)P, 0);
    int fits = 0;
    double worst = 0.0;
    for (const Outcome &o : out) {
      if (!o.ok) continue;
      ++fits;
      for (int i = 0; i < P; ++i) hits[(std::size_t)i] += o.covered[(std::size_t)i];
      if (o.worst > worst) worst = o.worst;
    }
    double lo = 1.0, hi = 0.0, pooled = 0.0;
    for (int i = 0; i < P; ++i) {
      const double r = fits ? (double)hits[(std::size_t)i] / fits : 0.0;
      lo = std::min(lo, r);
      hi = std::max(hi, r);
      pooled += r / P;
    }
    std::printf("%-18s %6d %8.1f%% %8.1f%% %8.1f%% %9.2f\n", c.name, fits, 100 * pooled, 100 * lo, 100 * hi, worst);
    std::fflush(stdout);
  }
  return 0;
}
