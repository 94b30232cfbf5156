// reference.cpp - literal scalar transcription; see reference.h. Also the
// reference as a table of api.h, reference_api().
#include "reference.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "api.h"

namespace ref {

namespace {
// Column-major element (i, j) of a matrix with nrow rows.
inline std::size_t at(std::int32_t i, std::int32_t j, std::int32_t nrow) {
  // Both operands are widened before multiplying, so the index may pass 2^31. With nrow = 3,
  // element (1, 2) is at 1 + 2 * 3 = 7.
  return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(nrow);
}

// Backward term with the rule for unreachable states: a zero product over a
// zero divisor counts as +0.0.
inline double term(double num, double g) {
  // The comparison also matches -0.0. Without this rule 0/0 would give NaN, which the sums would
  // carry into every earlier row of Tau. A nonzero product over zero still divides as usual.
  if (num == 0.0 && g == 0.0) return 0.0;
  return num / g;
}
}  // namespace

// Copying eight raw bytes keeps signed zeros and NaN payloads unchanged.
void VectToMat(const double *vect, double **mat, std::int32_t ncol, std::int32_t nrow) {
  for (std::int32_t i = 0; i < nrow; ++i)
    for (std::int32_t j = 0; j < ncol; ++j) std::memcpy(&mat[i][j], &vect[at(i, j, nrow)], 8);
}

void MatToVect(double *const *mat, double *vect, std::int32_t ncol, std::int32_t nrow) {
  for (std::int32_t i = 0; i < nrow; ++i)
    for (std::int32_t j = 0; j < ncol; ++j) std::memcpy(&vect[at(i, j, nrow)], &mat[i][j], 8);
}

double NormaliseF0(const double *Init, double **Emis, std::int32_t K) {
  double s = 0.0;
  // Terms are added in index order from +0.0; floating-point addition is not associative, so
  // another order could change the last bits.
  for (std::int32_t i = 0; i < K; ++i) s = s + Init[i] * Emis[0][i];
  return s;
}

void CalculF0(const double *Init, double **Emis, double **F, std::int32_t K) {
  if (K <= 0) return;
  double s = NormaliseF0(Init, Emis, K);
  // The product is formed before the division; regrouping would round differently. With Init =
  // (0.5, 0.5) and Emis[0] = (0.9, 0.1), F[0][0] = 0.45 / 0.5 = 0.9.
  for (std::int32_t i = 0; i < K; ++i) F[0][i] = (Init[i] * Emis[0][i]) / s;
}

// Weights column j of Pi by row t of F. For a column (0.9, 0.1) and a row (0.9, 0.1) the sum is
// 0.81 + 0.01 = 0.82.
double sumFPi(double **Pi, double **F, std::int32_t start, std::int32_t end, std::int32_t j, std::int32_t t) {
  double s = 0.0;
  for (std::int32_t i = start; i < end; ++i) s = s + Pi[i][j] * F[t][i];
  return s;
}

// Reads row t - 1 of F, so t must be at least 1 and that row already filled, unless K <= 0.
double Normalise(double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t t) {
  double z = 0.0;
  for (std::int32_t j = 0; j < K; ++j) z = z + sumFPi(Pi, F, 0, K, j, t - 1) * Emis[t][j];
  return z;
}

void CalculF(double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t n) {
  // Ascending order matters: each row is built from the one before, and row 0 must already hold
  // the result of CalculF0.
  for (std::int32_t t = 1; t < n; ++t) {
    double z = Normalise(Pi, Emis, F, K, t);
    for (std::int32_t j = 0; j < K; ++j) F[t][j] = (sumFPi(Pi, F, 0, K, j, t - 1) * Emis[t][j]) / z;
  }
}

void CalculTauN(double **F, std::int32_t n, std::int32_t K, double **Tau) {
  // There is no guard on n: with K > 0, n must be at least 1.
  for (std::int32_t k = 0; k < K; ++k) std::memcpy(&Tau[n - 1][k], &F[n - 1][k], 8);
}

double sumFPi2(double **Pi, double **F, std::int32_t start, std::int32_t end, std::int32_t j, std::int32_t t) {
  double s = 0.0;
  for (std::int32_t i = start; i < end; ++i) s = s + Pi[i][j] * F[t][i];
  return s;
}

void CalculG(double **Pi, double **F, std::int32_t K, std::int32_t n, double **G) {
  // Writing the bound as t + 1 < n avoids computing n - 1, which would overflow for the smallest
  // int32.
  for (std::int32_t t = 0; t + 1 < n; ++t)
    for (std::int32_t j = 0; j < K; ++j) {
      G[t + 1][j] = sumFPi2(Pi, F, 0, K, j, t);
      // Being inside the loop, this clears row 0 only when n >= 2.
      G[0][j] = 0.0;
    }
}

double CalculSommeTau(double **Pi, double **Tau, double **G, std::int32_t start, std::int32_t end,
                      std::int32_t j, std::int32_t t) {
  double s = 0.0;
  // Here i runs along row j of Pi, the successors of state j, and t is the later position;
  // CalculTau passes t + 1.
  for (std::int32_t i = start; i < end; ++i) s = s + term(Pi[j][i] * Tau[t][i], G[t][i]);
  return s;
}

void CalculTau(double **Pi, double **F, std::int32_t K, std::int32_t n, double **G, double **Tau) {
  CalculG(Pi, F, K, n, G);
  // Returning here also keeps n - 2 below from overflowing for very negative n.
  if (n < 2) return;
  // Runs downwards because row t needs row t + 1 of Tau; the caller must have filled the last row,
  // as CalculTauN does.
  for (std::int32_t t = n - 2; t >= 0; --t)
    for (std::int32_t j = 0; j < K; ++j) Tau[t][j] = CalculSommeTau(Pi, Tau, G, 0, K, j, t + 1) * F[t][j];
}

void Forward(const double *Emis, const double *Init, const double *Pi, std::int32_t n, std::int32_t K,
             double *F) {
  if (n <= 0 || K <= 0) return;
  double s = 0.0;
  for (std::int32_t i = 0; i < K; ++i) s = s + Init[i] * Emis[at(0, i, n)];
  for (std::int32_t i = 0; i < K; ++i) F[at(0, i, n)] = (Init[i] * Emis[at(0, i, n)]) / s;
  for (std::int32_t t = 1; t < n; ++t) {
    double z = 0.0;
    for (std::int32_t j = 0; j < K; ++j) {
      double p = 0.0;
      for (std::int32_t i = 0; i < K; ++i) p = p + Pi[at(i, j, K)] * F[at(t - 1, i, n)];
      z = z + p * Emis[at(t, j, n)];
    }
    for (std::int32_t j = 0; j < K; ++j) {
      // The sum is recomputed instead of stored; row t - 1 has not changed since the first loop,
      // so its bits are the same.
      double p = 0.0;
      for (std::int32_t i = 0; i < K; ++i) p = p + Pi[at(i, j, K)] * F[at(t - 1, i, n)];
      F[at(t, j, n)] = (p * Emis[at(t, j, n)]) / z;
    }
  }
}

void Backward(const double *F, const double *Pi, std::int32_t n, std::int32_t K, double *Tau, double *G) {
  if (n <= 0 || K <= 0) return;
  for (std::int32_t k = 0; k < K; ++k) std::memcpy(&Tau[at(n - 1, k, n)], &F[at(n - 1, k, n)], 8);
  // Leaves before G is touched, since a single position has no transition.
  if (n == 1) return;
  for (std::int32_t j = 0; j < K; ++j) G[at(0, j, n)] = 0.0;
  for (std::int32_t t = 1; t < n; ++t)
    for (std::int32_t j = 0; j < K; ++j) {
      double p = 0.0;
      for (std::int32_t i = 0; i < K; ++i) p = p + Pi[at(i, j, K)] * F[at(t - 1, i, n)];
      G[at(t, j, n)] = p;
    }
  // G is complete by now, as row t divides by row t + 1 of it.
  for (std::int32_t t = n - 2; t >= 0; --t)
    for (std::int32_t j = 0; j < K; ++j) {
      double s = 0.0;
      for (std::int32_t i = 0; i < K; ++i)
        s = s + term(Pi[at(j, i, K)] * Tau[at(t + 1, i, n)], G[at(t + 1, i, n)]);
      Tau[at(t, j, n)] = s * F[at(t, j, n)];
    }
}

}  // namespace ref

namespace orvanet_test {

namespace {
void reference_forward(double *Emis, const double *Init, double *Pi, const std::int32_t *n, const std::int32_t *K,
                       double *F) {
  ref::Forward(Emis, Init, Pi, *n, *K, F);
}
void reference_backward(double *F, double *Pi, const std::int32_t *n, const std::int32_t *K, double *Tau,
                        double *G) {
  // Must precede the copy: a negative dimension cast to size_t would request an enormous vector.
  if (*n <= 0 || *K <= 0) return;
  // If G were F itself, clearing row 0 of G would destroy the values that row 1 of G is summed
  // from.
  const std::vector<double> f(F, F + static_cast<std::size_t>(*n) * static_cast<std::size_t>(*K));
  ref::Backward(f.data(), Pi, *n, *K, Tau, G);
}
}  // namespace

Api reference_api() {
  return Api{"reference",     ref::VectToMat,   ref::MatToVect,     reference_forward, ref::NormaliseF0,
             ref::CalculF0,   ref::sumFPi,      ref::Normalise,     ref::CalculF,      reference_backward,
             ref::CalculTauN, ref::sumFPi2,     ref::CalculG,       ref::CalculSommeTau, ref::CalculTau};
}

}  // namespace orvanet_test
