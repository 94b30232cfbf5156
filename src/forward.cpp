// forward.cpp - normalised forward filtering.
//
// Contents: Forward (entry point), NormaliseF0, CalculF0, sumFPi, Normalise,
// CalculF, and their portable kernels.
//
// F[t][j] = P(state j at t | observations 0..t). Row 0 is Init times row 0
// of Emis, normalised; row t >= 1 is the prediction F[t-1] * Pi times row t
// of Emis, normalised. Every sum is a running total from +0.0 in ascending
// index order; each row's normaliser is complete before the row is written.
// The portable kernels run four predictions side by side, each still its
// own sum, so that their additions overlap; the AVX2 kernels are in
// kernels_avx2.cpp.
#include <cstdint>

#include "dispatch.h"
#include "mat.h"
#include "orvanet.h"
#include "small_chain.h"

namespace {

using std::int32_t;

// Running total over i = start..end-1 of Pi[i][j] * F[t][i].
inline double prediction(double *const *Pi, const double *Ft, int32_t start, int32_t end, int32_t j) {
  double s = 0.0;
  for (int32_t i = start; i < end; ++i) s = s + Pi[i][j] * Ft[i];
  return s;
}

// The predictions of states j .. j+3, four separate running totals.
inline void predictions4(double *const *Pi, const double *Ft, int32_t K, int32_t j, double (&s)[4]) {
  s[0] = s[1] = s[2] = s[3] = 0.0;
  for (int32_t i = 0; i < K; ++i) {
    const double *row = Pi[i] + j;
    const double f = Ft[i];
    s[0] = s[0] + row[0] * f;
    s[1] = s[1] + row[1] * f;
    s[2] = s[2] + row[2] * f;
    s[3] = s[3] + row[3] * f;
  }
}

inline double row0_normaliser(const double *Init, const double *E0, int32_t K) {
  double s = 0.0;
  for (int32_t i = 0; i < K; ++i) s = s + Init[i] * E0[i];
  return s;
}

double portable_normaliser(double *const *Pi, const double *Et, const double *Fprev, int32_t K) {
  double z = 0.0;
  int32_t j = 0;
  for (; K - j >= 4; j += 4) {
    double s[4];
    predictions4(Pi, Fprev, K, j, s);
    for (int k = 0; k < 4; ++k) z = z + s[k] * Et[j + k];
  }
  for (; j < K; ++j) z = z + prediction(Pi, Fprev, 0, K, j) * Et[j];
  return z;
}

void portable_rows(double *const *Pi, double *const *Emis, double *const *F, int32_t K, int32_t n) {
  switch (K) {
    case 1: orvanet::small_forward_rows<1>(Pi, Emis, F, n); return;
    case 2: orvanet::small_forward_rows<2>(Pi, Emis, F, n); return;
    case 3: orvanet::small_forward_rows<3>(Pi, Emis, F, n); return;
    default: break;
  }
  for (int32_t t = 1; t < n; ++t) {
    const double *Et = Emis[t];
    const double *Fprev = F[t - 1];
    const double z = portable_normaliser(Pi, Et, Fprev, K);
    double *Ft = F[t];
    int32_t j = 0;
    for (; K - j >= 4; j += 4) {
      double s[4];
      predictions4(Pi, Fprev, K, j, s);
      for (int k = 0; k < 4; ++k) Ft[j + k] = (s[k] * Et[j + k]) / z;
    }
    for (; j < K; ++j) Ft[j] = (prediction(Pi, Fprev, 0, K, j) * Et[j]) / z;
  }
}

}  // namespace

namespace orvanet {

double normalise(Isa isa, double **Pi, double **Emis, double **F, int32_t K, int32_t t) {
  if (K <= 0) return 0.0;
#if ORVANET_HAVE_AVX2
  if (isa == Isa::avx2) return avx2::row_normaliser(Pi, Emis[t], F[t - 1], K);
#endif
  (void)isa;
  return portable_normaliser(Pi, Emis[t], F[t - 1], K);
}

void calcul_f(Isa isa, double **Pi, double **Emis, double **F, int32_t K, int32_t n) {
  if (n <= 1 || K <= 0) return;
#if ORVANET_HAVE_AVX2
  if (isa == Isa::avx2) {
    avx2::forward_rows(Pi, Emis, F, K, n);
    return;
  }
#endif
  (void)isa;
  portable_rows(Pi, Emis, F, K, n);
}

void forward(Isa isa, double *Emis, const double *Init, double *Pi, const int32_t *n, const int32_t *K, double *F) {
  const int32_t nn = *n;
  const int32_t kk = *K;
  if (kk <= 0 || nn <= 0) return;

  // Working Emis, F and Pi, obtained in that order.
  double **w[3];
  const int32_t rows[3] = {nn, nn, kk};
  if (!mats_create(w, rows, 3, kk)) return;
  double **wEmis = w[0], **wF = w[1], **wPi = w[2];

  VectToMat(Emis, wEmis, kk, nn);
  VectToMat(Pi, wPi, kk, kk);
  VectToMat(F, wF, kk, nn);
  CalculF0(Init, wEmis, wF, kk);
  calcul_f(isa, wPi, wEmis, wF, kk, nn);
  MatToVect(wEmis, Emis, kk, nn);
  MatToVect(wF, F, kk, nn);
  MatToVect(wPi, Pi, kk, kk);

  mat_release(wEmis, nn);
  mat_release(wPi, kk);
  mat_release(wF, nn);
}

}  // namespace orvanet

extern "C" {

double NormaliseF0(const double *Init, double **Emis, int32_t K) {
  if (K <= 0) return 0.0;
  return row0_normaliser(Init, Emis[0], K);
}

void CalculF0(const double *Init, double **Emis, double **F, int32_t K) {
  if (K <= 0) return;
  const double *E0 = Emis[0];
  const double s = row0_normaliser(Init, E0, K);
  double *F0 = F[0];
  for (int32_t i = 0; i < K; ++i) F0[i] = (Init[i] * E0[i]) / s;
}

double sumFPi(double **Pi, double **F, int32_t start, int32_t end, int32_t j, int32_t t) {
  if (start >= end) return 0.0;
  return prediction(Pi, F[t], start, end, j);
}

double Normalise(double **Pi, double **Emis, double **F, int32_t K, int32_t t) {
  return orvanet::normalise(orvanet::isa_of_this_cpu(), Pi, Emis, F, K, t);
}

void CalculF(double **Pi, double **Emis, double **F, int32_t K, int32_t n) {
  orvanet::calcul_f(orvanet::isa_of_this_cpu(), Pi, Emis, F, K, n);
}

void Forward(double *Emis, const double *Init, double *Pi, const int32_t *n, const int32_t *K, double *F) {
  orvanet::forward(orvanet::isa_of_this_cpu(), Emis, Init, Pi, n, K, F);
}

}  // extern "C"
