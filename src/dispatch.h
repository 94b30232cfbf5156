// dispatch.h - the library's functions on a chosen instruction-set path.
//
// Contents: isa_runs_here, isa_of_this_cpu, and the functions whose work
// differs by path, each taking the path as its first argument.
//
// The exported functions call these with isa_of_this_cpu(), which asks the
// C library, on every call, what the loader found out about the CPU: the
// library keeps no state and runs no initialiser of its own. The test
// tables reach each path directly. Functions made of one sequential sum
// (sumFPi, sumFPi2, CalculSommeTau, NormaliseF0) and the copies have a
// single implementation, shared by every path.
#ifndef ORVANET_DISPATCH_H
#define ORVANET_DISPATCH_H

#include <cstdint>

#include "kernels.h"

#if ORVANET_HAVE_AVX2
// isa_x86.c: glibc's CPU_FEATURE_ACTIVE(AVX2), asked from C, where its
// header belongs.
extern "C"
#if defined(__GNUC__)
    __attribute__((visibility("hidden")))
#endif
    int orvanet_avx2_active(void);
#endif

namespace orvanet {

// Whether this CPU (and its operating system) can run the path.
inline bool isa_runs_here(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
#if ORVANET_HAVE_AVX2
      return orvanet_avx2_active() != 0;
#else
      return false;
#endif
  }
  return false;
}

// The fastest path this CPU can run.
inline Isa isa_of_this_cpu() { return isa_runs_here(Isa::avx2) ? Isa::avx2 : Isa::portable; }

void forward(Isa isa, double *Emis, const double *Init, double *Pi, const std::int32_t *n, const std::int32_t *K,
             double *F);
double normalise(Isa isa, double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t t);
void calcul_f(Isa isa, double **Pi, double **Emis, double **F, std::int32_t K, std::int32_t n);

void backward(Isa isa, double *F, double *Pi, const std::int32_t *n, const std::int32_t *K, double *Tau,
              double *G);
void calcul_g(Isa isa, double **Pi, double **F, std::int32_t K, std::int32_t n, double **G);
void calcul_tau(Isa isa, double **Pi, double **F, std::int32_t K, std::int32_t n, double **G, double **Tau);

}  // namespace orvanet

#endif  // ORVANET_DISPATCH_H
