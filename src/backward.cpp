// backward.cpp - backward smoothing.
//
// Contents: Backward (entry point), CalculTauN, sumFPi2, CalculG,
// CalculSommeTau, CalculTau.
//
// G[t][j] = P(state j at t | observations 0..t-1) = sum_i Pi[i][j] F[t-1][i]
// for t >= 1 (row 0 set to +0.0); Tau[t][j] = P(state j at t | all
// observations): the last row copies F, and for t <= n-2
// Tau[t][j] = (sum_i (Pi[j][i] * Tau[t+1][i]) / G[t+1][i]) * F[t][j].
// A backward term whose product and divisor are both zero belongs to a state
// that cannot be occupied at t+1 and counts as +0.0 rather than 0/0.
#include <cstdint>
#include <cstring>

#include "mat.h"
#include "orvanet.h"

namespace {

inline double prediction(double *const *Pi, const double *Ft, std::int32_t start, std::int32_t end,
                         std::int32_t j) {
  double s = 0.0;
  for (std::int32_t i = start; i < end; ++i) s = s + Pi[i][j] * Ft[i];
  return s;
}

// One term of the backward sum: (p * tau) / g, or +0.0 when both the product
// and the divisor are zero (an unreachable state).
inline double backward_term(double p, double tau, double g) {
  const double num = p * tau;
  if (num == 0.0 && g == 0.0) return 0.0;
  return num / g;
}

inline double backward_sum(const double *Pij, const double *Taut, const double *Gt, std::int32_t start,
                           std::int32_t end) {
  double s = 0.0;
  for (std::int32_t i = start; i < end; ++i) s = s + backward_term(Pij[i], Taut[i], Gt[i]);
  return s;
}

}  // namespace

extern "C" {

void CalculTauN(double **F, int32_t n, int32_t K, double **Tau) {
  if (K <= 0) return;
  std::memcpy(Tau[n - 1], F[n - 1], static_cast<std::size_t>(K) * sizeof(double));
}

double sumFPi2(double **Pi, double **F, int32_t start, int32_t end, int32_t j, int32_t t) {
  if (start >= end) return 0.0;
  return prediction(Pi, F[t], start, end, j);
}

void CalculG(double **Pi, double **F, int32_t K, int32_t n, double **G) {
  if (n <= 1 || K <= 0) return;
  double *G0 = G[0];
  for (int32_t t = 0; t + 1 < n; ++t) {
    const double *Ft = F[t];
    double *Gnext = G[t + 1];
    for (int32_t j = 0; j < K; ++j) {
      Gnext[j] = prediction(Pi, Ft, 0, K, j);
      G0[j] = 0.0;
    }
  }
}

double CalculSommeTau(double **Pi, double **Tau, double **G, int32_t start, int32_t end, int32_t j, int32_t t) {
  if (start >= end) return 0.0;
  return backward_sum(Pi[j], Tau[t], G[t], start, end);
}

void CalculTau(double **Pi, double **F, int32_t K, int32_t n, double **G, double **Tau) {
  CalculG(Pi, F, K, n, G);
  if (n <= 1 || K <= 0) return;
  for (int32_t t = n - 2; t >= 0; --t) {
    const double *Tnext = Tau[t + 1];
    const double *Gnext = G[t + 1];
    const double *Ft = F[t];
    double *Tt = Tau[t];
    for (int32_t j = 0; j < K; ++j) Tt[j] = backward_sum(Pi[j], Tnext, Gnext, 0, K) * Ft[j];
  }
}

void Backward(double *F, double *Pi, const int32_t *n, const int32_t *K, double *Tau, double *G) {
  const int32_t nn = *n;
  const int32_t kk = *K;
  if (kk <= 0 || nn <= 0) return;

  double **wF = orvanet::mat_create(nn, kk);
  if (wF == nullptr) return;
  double **wPi = orvanet::mat_create(kk, kk);
  if (wPi == nullptr) {
    orvanet::mat_release(wF, nn);
    return;
  }
  double **wTau = orvanet::mat_create(nn, kk);
  if (wTau == nullptr) {
    orvanet::mat_release(wF, nn);
    orvanet::mat_release(wPi, kk);
    return;
  }
  double **wG = orvanet::mat_create(nn, kk);
  if (wG == nullptr) {
    orvanet::mat_release(wF, nn);
    orvanet::mat_release(wPi, kk);
    orvanet::mat_release(wTau, nn);
    return;
  }

  VectToMat(Pi, wPi, kk, kk);
  VectToMat(F, wF, kk, nn);
  VectToMat(Tau, wTau, kk, nn);
  VectToMat(G, wG, kk, nn);
  CalculTauN(wF, nn, kk, wTau);
  CalculTau(wPi, wF, kk, nn, wG, wTau);
  MatToVect(wF, F, kk, nn);
  MatToVect(wPi, Pi, kk, kk);
  MatToVect(wTau, Tau, kk, nn);
  MatToVect(wG, G, kk, nn);

  orvanet::mat_release(wF, nn);
  orvanet::mat_release(wTau, nn);
  orvanet::mat_release(wG, nn);
  orvanet::mat_release(wPi, kk);
}

}  // extern "C"
