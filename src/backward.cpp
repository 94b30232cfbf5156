// backward.cpp - backward smoothing.
//
// Contents: Backward (entry point), CalculTauN, sumFPi2, CalculG,
// CalculSommeTau, CalculTau, and their portable kernels.
//
// G[t][j] = P(state j at t | observations 0..t-1) = sum_i Pi[i][j] F[t-1][i]
// for t >= 1 (row 0 set to +0.0); Tau[t][j] = P(state j at t | all
// observations): the last row copies F, and for t <= n-2
// Tau[t][j] = (sum_i (Pi[j][i] * Tau[t+1][i]) / G[t+1][i]) * F[t][j].
// A backward term whose product and divisor are both zero belongs to a state
// that cannot be occupied at t+1 and counts as +0.0 rather than 0/0.
// The portable kernels run four sums side by side, each still its own
// running total; the AVX2 kernels are in kernels_avx2.cpp.
#include <cstdint>
#include <cstring>

#include "dispatch.h"
#include "mat.h"
#include "orvanet.h"
#include "small_chain.h"

namespace {

using std::int32_t;

inline double prediction(double *const *Pi, const double *Ft, int32_t start, int32_t end, int32_t j) {
  double s = 0.0;
  for (int32_t i = start; i < end; ++i) s = s + Pi[i][j] * Ft[i];
  return s;
}

// One term of the backward sum: (p * tau) / g, or +0.0 when both the product
// and the divisor are zero (an unreachable state).
inline double backward_term(double p, double tau, double g) {
  const double num = p * tau;
  if (num == 0.0 && g == 0.0) return 0.0;
  return num / g;
}

inline double backward_sum(const double *Pij, const double *Taut, const double *Gt, int32_t start, int32_t end) {
  double s = 0.0;
  for (int32_t i = start; i < end; ++i) s = s + backward_term(Pij[i], Taut[i], Gt[i]);
  return s;
}

// G rows 1..n-1: four predictions side by side.
void portable_predictions(double *const *Pi, double *const *F, int32_t K, int32_t n, double *const *G) {
  switch (K) {
    case 1: orvanet::small_predictions<1>(Pi, F, n, G); return;
    case 2: orvanet::small_predictions<2>(Pi, F, n, G); return;
    case 3: orvanet::small_predictions<3>(Pi, F, n, G); return;
    default: break;
  }
  for (int32_t t = 0; t < n - 1; ++t) {
    const double *Ft = F[t];
    double *Gnext = G[t + 1];
    int32_t j = 0;
    for (; K - j >= 4; j += 4) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (int32_t i = 0; i < K; ++i) {
        const double *row = Pi[i] + j;
        const double f = Ft[i];
        s0 = s0 + row[0] * f;
        s1 = s1 + row[1] * f;
        s2 = s2 + row[2] * f;
        s3 = s3 + row[3] * f;
      }
      Gnext[j] = s0;
      Gnext[j + 1] = s1;
      Gnext[j + 2] = s2;
      Gnext[j + 3] = s3;
    }
    for (; j < K; ++j) Gnext[j] = prediction(Pi, Ft, 0, K, j);
  }
  double *G0 = G[0];
  for (int32_t j = 0; j < K; ++j) G0[j] = 0.0;
}

// Rows n-2..0 of Tau: the backward sums of four from-states side by side.
void portable_smooth(double *const *Pi, double *const *F, int32_t K, int32_t n, double *const *G,
                     double *const *Tau) {
  switch (K) {
    case 1: orvanet::small_smooth_rows<1>(Pi, F, n, G, Tau); return;
    case 2: orvanet::small_smooth_rows<2>(Pi, F, n, G, Tau); return;
    case 3: orvanet::small_smooth_rows<3>(Pi, F, n, G, Tau); return;
    default: break;
  }
  for (int32_t t = n - 2; t >= 0; --t) {
    const double *Tnext = Tau[t + 1];
    const double *Gnext = G[t + 1];
    const double *Ft = F[t];
    double *Tt = Tau[t];
    int32_t j = 0;
    for (; K - j >= 4; j += 4) {
      const double *r0 = Pi[j];
      const double *r1 = Pi[j + 1];
      const double *r2 = Pi[j + 2];
      const double *r3 = Pi[j + 3];
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (int32_t i = 0; i < K; ++i) {
        const double tau = Tnext[i];
        const double g = Gnext[i];
        s0 = s0 + backward_term(r0[i], tau, g);
        s1 = s1 + backward_term(r1[i], tau, g);
        s2 = s2 + backward_term(r2[i], tau, g);
        s3 = s3 + backward_term(r3[i], tau, g);
      }
      Tt[j] = s0 * Ft[j];
      Tt[j + 1] = s1 * Ft[j + 1];
      Tt[j + 2] = s2 * Ft[j + 2];
      Tt[j + 3] = s3 * Ft[j + 3];
    }
    for (; j < K; ++j) Tt[j] = backward_sum(Pi[j], Tnext, Gnext, 0, K) * Ft[j];
  }
}

}  // namespace

namespace orvanet {

void calcul_g(Isa isa, double **Pi, double **F, int32_t K, int32_t n, double **G) {
  if (n <= 1 || K <= 0) return;
#if ORVANET_HAVE_AVX2
  if (isa == Isa::avx2) {
    avx2::predictions(Pi, F, K, n, G);
    return;
  }
#endif
  (void)isa;
  portable_predictions(Pi, F, K, n, G);
}

void calcul_tau(Isa isa, double **Pi, double **F, int32_t K, int32_t n, double **G, double **Tau) {
  calcul_g(isa, Pi, F, K, n, G);
  if (n <= 1 || K <= 0) return;
#if ORVANET_HAVE_AVX2
  if (isa == Isa::avx2) {
    avx2::smooth_rows(Pi, F, K, n, G, Tau);
    return;
  }
#endif
  portable_smooth(Pi, F, K, n, G, Tau);
}

void backward(Isa isa, double *F, double *Pi, const int32_t *n, const int32_t *K, double *Tau, double *G) {
  const int32_t nn = *n;
  const int32_t kk = *K;
  if (kk <= 0 || nn <= 0) return;

  // Working F, Pi, Tau and G, obtained in that order.
  double **w[4];
  const int32_t rows[4] = {nn, kk, nn, nn};
  if (!mats_create(w, rows, 4, kk)) return;
  double **wF = w[0], **wPi = w[1], **wTau = w[2], **wG = w[3];

  VectToMat(Pi, wPi, kk, kk);
  VectToMat(F, wF, kk, nn);
  VectToMat(Tau, wTau, kk, nn);
  VectToMat(G, wG, kk, nn);
  CalculTauN(wF, nn, kk, wTau);
  calcul_tau(isa, wPi, wF, kk, nn, wG, wTau);
  MatToVect(wF, F, kk, nn);
  MatToVect(wPi, Pi, kk, kk);
  MatToVect(wTau, Tau, kk, nn);
  MatToVect(wG, G, kk, nn);

  mat_release(wF, nn);
  mat_release(wTau, nn);
  mat_release(wG, nn);
  mat_release(wPi, kk);
}

}  // namespace orvanet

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
  orvanet::calcul_g(orvanet::isa_of_this_cpu(), Pi, F, K, n, G);
}

double CalculSommeTau(double **Pi, double **Tau, double **G, int32_t start, int32_t end, int32_t j, int32_t t) {
  if (start >= end) return 0.0;
  return backward_sum(Pi[j], Tau[t], G[t], start, end);
}

void CalculTau(double **Pi, double **F, int32_t K, int32_t n, double **G, double **Tau) {
  orvanet::calcul_tau(orvanet::isa_of_this_cpu(), Pi, F, K, n, G, Tau);
}

void Backward(double *F, double *Pi, const int32_t *n, const int32_t *K, double *Tau, double *G) {
  orvanet::backward(orvanet::isa_of_this_cpu(), F, Pi, n, K, Tau, G);
}

}  // extern "C"
