// bench_support.h - what the benchmarks share: the cases, a chain to run
// them on, the literal entry points and the floors.
//
// Contents: Case and kCases, Chain (inputs, column-major and as Mats),
// literal_forward / literal_backward (the entry points written with the
// scalar reference's building blocks), forward_floor / backward_floor (only
// an entry point's allocations, copies and releases).
#ifndef ORVANET_BENCH_SUPPORT_H
#define ORVANET_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "mat.h"
#include "orvanet.h"
#include "reference.h"

namespace orvanet_bench {

struct Case {
  std::int32_t n;
  std::int32_t K;
};

// From the many-positions, few-states end, where the per-row blocks cost
// most, to the few-positions, many-states end, where the n x K x K
// recursions do.
inline const std::vector<Case> &cases() {
  static const std::vector<Case> c = {{1000000, 2}, {200000, 4}, {100000, 10}, {50000, 16},
                                      {10000, 64},  {1000, 256}, {100, 1024}};
  return c;
}

inline std::size_t cells(std::int32_t rows, std::int32_t cols) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

// A Mat that owns its rows (one heap block each, as the entry points make).
class OwnedMat {
 public:
  OwnedMat(std::int32_t nrow, std::int32_t ncol) : nrow_(nrow), m_(orvanet::mat_create(nrow, ncol)) {}
  ~OwnedMat() {
    if (m_ != nullptr) orvanet::mat_release(m_, nrow_);
  }
  OwnedMat(const OwnedMat &) = delete;
  OwnedMat &operator=(const OwnedMat &) = delete;
  double **get() const { return m_; }

 private:
  std::int32_t nrow_;
  double **m_;
};

// A chain with positive likelihoods and a dense stochastic Pi, and its
// filtered probabilities (the input of the backward pass).
struct Chain {
  std::int32_t n, K;
  std::vector<double> emis, init, pi, f;

  Chain(std::int32_t n_, std::int32_t K_, std::uint64_t seed = 1) : n(n_), K(K_) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    emis.resize(cells(n, K));
    for (double &x : emis) x = u(rng);
    init.assign(static_cast<std::size_t>(K), 1.0 / K);
    pi.resize(cells(K, K));
    for (std::int32_t i = 0; i < K; ++i) {
      double total = 0.0;
      for (std::int32_t j = 0; j < K; ++j) total += (pi[i + cells(j, K)] = u(rng));
      for (std::int32_t j = 0; j < K; ++j) pi[i + cells(j, K)] /= total;
    }
    f.resize(cells(n, K));
    ref::Forward(emis.data(), init.data(), pi.data(), n, K, f.data());
  }
};

// The working Mats of both passes, filled from a chain, for the kernels.
struct ChainMats {
  OwnedMat emis, pi, f, tau, g;
  explicit ChainMats(const Chain &c)
      : emis(c.n, c.K), pi(c.K, c.K), f(c.n, c.K), tau(c.n, c.K), g(c.n, c.K) {
    VectToMat(c.emis.data(), emis.get(), c.K, c.n);
    VectToMat(c.pi.data(), pi.get(), c.K, c.K);
    VectToMat(c.f.data(), f.get(), c.K, c.n);
  }
};

// The entry points exactly as the contract writes them, on the scalar
// reference's building blocks.
inline void literal_forward(double *Emis, const double *Init, double *Pi, const std::int32_t *n,
                            const std::int32_t *K, double *F) {
  const std::int32_t nn = *n, kk = *K;
  if (kk <= 0 || nn <= 0) return;
  double **wEmis = orvanet::mat_create(nn, kk);
  double **wF = orvanet::mat_create(nn, kk);
  double **wPi = orvanet::mat_create(kk, kk);
  ref::VectToMat(Emis, wEmis, kk, nn);
  ref::VectToMat(Pi, wPi, kk, kk);
  ref::VectToMat(F, wF, kk, nn);
  ref::CalculF0(Init, wEmis, wF, kk);
  ref::CalculF(wPi, wEmis, wF, kk, nn);
  ref::MatToVect(wEmis, Emis, kk, nn);
  ref::MatToVect(wF, F, kk, nn);
  ref::MatToVect(wPi, Pi, kk, kk);
  orvanet::mat_release(wEmis, nn);
  orvanet::mat_release(wPi, kk);
  orvanet::mat_release(wF, nn);
}

inline void literal_backward(double *F, double *Pi, const std::int32_t *n, const std::int32_t *K, double *Tau,
                             double *G) {
  const std::int32_t nn = *n, kk = *K;
  if (kk <= 0 || nn <= 0) return;
  double **wF = orvanet::mat_create(nn, kk);
  double **wPi = orvanet::mat_create(kk, kk);
  double **wTau = orvanet::mat_create(nn, kk);
  double **wG = orvanet::mat_create(nn, kk);
  ref::VectToMat(Pi, wPi, kk, kk);
  ref::VectToMat(F, wF, kk, nn);
  ref::VectToMat(Tau, wTau, kk, nn);
  ref::VectToMat(G, wG, kk, nn);
  ref::CalculTauN(wF, nn, kk, wTau);
  ref::CalculTau(wPi, wF, kk, nn, wG, wTau);
  ref::MatToVect(wF, F, kk, nn);
  ref::MatToVect(wPi, Pi, kk, kk);
  ref::MatToVect(wTau, Tau, kk, nn);
  ref::MatToVect(wG, G, kk, nn);
  orvanet::mat_release(wF, nn);
  orvanet::mat_release(wTau, nn);
  orvanet::mat_release(wG, nn);
  orvanet::mat_release(wPi, kk);
}

// The floors: an entry point's allocations, copies in, copies back and
// releases, in its order, with the library's copies and no recursion.
inline void forward_floor(double *Emis, double *Pi, std::int32_t n, std::int32_t K, double *F) {
  double **wEmis = orvanet::mat_create(n, K);
  double **wF = orvanet::mat_create(n, K);
  double **wPi = orvanet::mat_create(K, K);
  VectToMat(Emis, wEmis, K, n);
  VectToMat(Pi, wPi, K, K);
  VectToMat(F, wF, K, n);
  MatToVect(wEmis, Emis, K, n);
  MatToVect(wF, F, K, n);
  MatToVect(wPi, Pi, K, K);
  orvanet::mat_release(wEmis, n);
  orvanet::mat_release(wPi, K);
  orvanet::mat_release(wF, n);
}

inline void backward_floor(double *F, double *Pi, std::int32_t n, std::int32_t K, double *Tau, double *G) {
  double **wF = orvanet::mat_create(n, K);
  double **wPi = orvanet::mat_create(K, K);
  double **wTau = orvanet::mat_create(n, K);
  double **wG = orvanet::mat_create(n, K);
  VectToMat(Pi, wPi, K, K);
  VectToMat(F, wF, K, n);
  VectToMat(Tau, wTau, K, n);
  VectToMat(G, wG, K, n);
  MatToVect(wF, F, K, n);
  MatToVect(wPi, Pi, K, K);
  MatToVect(wTau, Tau, K, n);
  MatToVect(wG, G, K, n);
  orvanet::mat_release(wF, n);
  orvanet::mat_release(wTau, n);
  orvanet::mat_release(wG, n);
  orvanet::mat_release(wPi, K);
}

}  // namespace orvanet_bench

#endif  // ORVANET_BENCH_SUPPORT_H
