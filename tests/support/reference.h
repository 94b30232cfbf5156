// reference.h - a literal scalar transcription of the library's arithmetic,
// used only by tests and benchmarks as the source of the expected bits.
//
// Contents: the twelve building blocks on Mats, and Forward/Backward written
// directly on column-major arrays (no row copies, no allocation).
//
// It is deliberately plain: one loop per sum, in the order the arithmetic is
// defined, so that any faster kernel can be held against it bit for bit.
#ifndef ORVANET_TESTS_REFERENCE_H
#define ORVANET_TESTS_REFERENCE_H

#include <cstdint>

namespace ref {

void VectToMat(const double *vect, double **mat, std::int32_t ncol, std::int32_t nrow);
void MatToVect(double *const *mat, double *vect, std::int32_t ncol, std::int32_t nrow);

double NormaliseF0(const double *Init, double **Emis, std::int32_t K);
void CalculF0(const double *Init, double **Emis, double **F, std::int32_t K);
double sumFPi(double **Pi, double **F, std::int32_t start, std::int32_t end, std::int32_t j, std::int32_t t);
double Normalise(double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t t);
void CalculF(double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t n);

void CalculTauN(double **F, std::int32_t n, std::int32_t K, double **Tau);
double sumFPi2(double **Pi, double **F, std::int32_t start, std::int32_t end, std::int32_t j, std::int32_t t);
void CalculG(double **Pi, double **F, std::int32_t K, std::int32_t n, double **G);
double CalculSommeTau(double **Pi, double **Tau, double **G, std::int32_t start, std::int32_t end,
                      std::int32_t j, std::int32_t t);
void CalculTau(double **Pi, double **F, std::int32_t K, std::int32_t n, double **G, double **Tau);

// The two passes on column-major arrays, with the entry points' results:
// F from (Emis, Init, Pi); Tau and G from (F, Pi). G row 0 is +0.0 when
// n >= 2 and untouched when n == 1. Nothing is done when n <= 0 or K <= 0.
void Forward(const double *Emis, const double *Init, const double *Pi, std::int32_t n, std::int32_t K,
             double *F);
void Backward(const double *F, const double *Pi, std::int32_t n, std::int32_t K, double *Tau, double *G);

}  // namespace ref

#endif  // ORVANET_TESTS_REFERENCE_H
