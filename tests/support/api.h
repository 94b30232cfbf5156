// api.h - the fourteen functions as a table, so that one test or one digest
// can run unchanged over every compiled instruction-set path.
//
// Contents: Api (the table), exported_api(), compiled_paths(),
// reference_api().
#ifndef ORVANET_TESTS_API_H
#define ORVANET_TESTS_API_H

#include <cstdint>
#include <vector>

namespace orvanet_test {

struct Api {
  const char *name;
  void (*VectToMat)(const double *vect, double **mat, std::int32_t ncol, std::int32_t nrow);
  void (*MatToVect)(double *const *mat, double *vect, std::int32_t ncol, std::int32_t nrow);
  void (*Forward)(double *Emis, const double *Init, double *Pi, const std::int32_t *n, const std::int32_t *K,
                  double *F);
  double (*NormaliseF0)(const double *Init, double **Emis, std::int32_t K);
  void (*CalculF0)(const double *Init, double **Emis, double **F, std::int32_t K);
  double (*sumFPi)(double **Pi, double **F, std::int32_t start, std::int32_t end, std::int32_t j, std::int32_t t);
  double (*Normalise)(double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t t);
  void (*CalculF)(double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t n);
  void (*Backward)(double *F, double *Pi, const std::int32_t *n, const std::int32_t *K, double *Tau, double *G);
  void (*CalculTauN)(double **F, std::int32_t n, std::int32_t K, double **Tau);
  double (*sumFPi2)(double **Pi, double **F, std::int32_t start, std::int32_t end, std::int32_t j, std::int32_t t);
  void (*CalculG)(double **Pi, double **F, std::int32_t K, std::int32_t n, double **G);
  double (*CalculSommeTau)(double **Pi, double **Tau, double **G, std::int32_t start, std::int32_t end,
                           std::int32_t j, std::int32_t t);
  void (*CalculTau)(double **Pi, double **F, std::int32_t K, std::int32_t n, double **G, double **Tau);
};

// The functions as exported: each call chooses its kernels from the CPU.
Api exported_api();

// The exported table first, then one table per instruction-set path compiled
// into the library that this CPU can run, each forced to that path.
std::vector<Api> compiled_paths();

// The scalar reference (reference.h) as one more table, defined in
// reference.cpp. Its Backward reads a copy of F, so that F may also be
// passed as Tau or G, as in the library.
Api reference_api();

}  // namespace orvanet_test

#endif  // ORVANET_TESTS_API_H
