// kernels.h - the instruction-set paths of the recursions.
//
// Contents: Isa (the paths), ORVANET_HAVE_AVX2, the AVX2 kernels.
//
// The AVX2 kernels live in kernels_avx2.cpp, the only translation unit
// compiled with -mavx2. This header therefore declares plain functions and
// defines nothing inline: an inline function compiled there could be chosen
// by the linker for callers that run on CPUs without AVX2.
//
// Every kernel gives the bits of the scalar loops: each sum is its own
// running total from +0.0 in ascending order; vector lanes only hold sums
// that are independent of each other.
//
// Loop bounds, in these kernels and in the portable ones, compare what is
// left with the step (K - j >= 4, n - 1 - t >= 4), never the index moved
// ahead with the limit (j + 4 <= K): that sum overflows a 32-bit int for
// dimensions near 2^31, which is undefined behaviour.
#ifndef ORVANET_KERNELS_H
#define ORVANET_KERNELS_H

#include <cstdint>

// Whether the AVX2 path is compiled is decided by the build, once
// (cmake/OrvanetIsa.cmake, from src/isa_x86.c), and given to every source as
// ORVANET_HAVE_AVX2. A build that does not say has the portable path only.
#ifndef ORVANET_HAVE_AVX2
#define ORVANET_HAVE_AVX2 0
#endif

namespace orvanet {

// The instruction-set paths. Every path gives the same bits.
enum class Isa : int { portable = 0, avx2 = 1 };

#if ORVANET_HAVE_AVX2
namespace avx2 {

// Rows 1..n-1 of F (CalculF). Requires n >= 2 and K >= 1.
void forward_rows(double *const *Pi, double *const *Emis, double *const *F, std::int32_t K, std::int32_t n);

// The normaliser of the row after Fprev (Normalise). Requires K >= 1.
double row_normaliser(double *const *Pi, const double *Et, const double *Fprev, std::int32_t K);

// All of G (CalculG). Requires n >= 2 and K >= 1.
void predictions(double *const *Pi, double *const *F, std::int32_t K, std::int32_t n, double *const *G);

// Rows n-2..0 of Tau from a complete G (the loop of CalculTau). Requires
// n >= 2 and K >= 1.
void smooth_rows(double *const *Pi, double *const *F, std::int32_t K, std::int32_t n, double *const *G,
                 double *const *Tau);

}  // namespace avx2
#endif

}  // namespace orvanet

#endif  // ORVANET_KERNELS_H
