// forward.cpp - normalised forward filtering.
//
// Contents: Forward (entry point), NormaliseF0, CalculF0, sumFPi, Normalise,
// CalculF.
//
// F[t][j] = P(state j at t | observations 0..t). Row 0 is Init times row 0
// of Emis, normalised; row t >= 1 is the prediction F[t-1] * Pi times row t
// of Emis, normalised. Every sum is a running total from +0.0 in ascending
// index order; each row's normaliser is complete before the row is written.
#include <cstdint>

#include "mat.h"
#include "orvanet.h"

namespace {

// Running total over i = start..end-1 of Pi[i][j] * F[t][i].
inline double prediction(double *const *Pi, const double *Ft, std::int32_t start, std::int32_t end,
                         std::int32_t j) {
  double s = 0.0;
  for (std::int32_t i = start; i < end; ++i) s = s + Pi[i][j] * Ft[i];
  return s;
}

inline double row0_normaliser(const double *Init, const double *E0, std::int32_t K) {
  double s = 0.0;
  for (std::int32_t i = 0; i < K; ++i) s = s + Init[i] * E0[i];
  return s;
}

inline double row_normaliser(double *const *Pi, const double *Et, const double *Fprev, std::int32_t K) {
  double z = 0.0;
  for (std::int32_t j = 0; j < K; ++j) z = z + prediction(Pi, Fprev, 0, K, j) * Et[j];
  return z;
}

}  // namespace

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
  if (K <= 0) return 0.0;
  return row_normaliser(Pi, Emis[t], F[t - 1], K);
}

void CalculF(double **Pi, double **Emis, double **F, int32_t K, int32_t n) {
  if (n <= 1 || K <= 0) return;
  for (int32_t t = 1; t < n; ++t) {
    const double *Et = Emis[t];
    const double *Fprev = F[t - 1];
    const double z = row_normaliser(Pi, Et, Fprev, K);
    double *Ft = F[t];
    for (int32_t j = 0; j < K; ++j) Ft[j] = (prediction(Pi, Fprev, 0, K, j) * Et[j]) / z;
  }
}

void Forward(double *Emis, const double *Init, double *Pi, const int32_t *n, const int32_t *K, double *F) {
  const int32_t nn = *n;
  const int32_t kk = *K;
  if (kk <= 0 || nn <= 0) return;

  double **wEmis = orvanet::mat_create(nn, kk);
  if (wEmis == nullptr) return;
  double **wF = orvanet::mat_create(nn, kk);
  if (wF == nullptr) {
    orvanet::mat_release(wEmis, nn);
    return;
  }
  double **wPi = orvanet::mat_create(kk, kk);
  if (wPi == nullptr) {
    orvanet::mat_release(wEmis, nn);
    orvanet::mat_release(wF, nn);
    return;
  }

  VectToMat(Emis, wEmis, kk, nn);
  VectToMat(Pi, wPi, kk, kk);
  VectToMat(F, wF, kk, nn);
  CalculF0(Init, wEmis, wF, kk);
  CalculF(wPi, wEmis, wF, kk, nn);
  MatToVect(wEmis, Emis, kk, nn);
  MatToVect(wF, F, kk, nn);
  MatToVect(wPi, Pi, kk, kk);

  orvanet::mat_release(wEmis, nn);
  orvanet::mat_release(wPi, kk);
  orvanet::mat_release(wF, nn);
}

}  // extern "C"
