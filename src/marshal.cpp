// marshal.cpp - exact copies between column-major Vects and row-pointer Mats.
//
// Contents: VectToMat, MatToVect.
//
// Elements move as 64-bit patterns (memcpy), never through a floating-point
// register that could quiet a signalling NaN. Flat indices are formed at
// pointer width, so matrices of more than 2^31 elements are addressed
// correctly.
#include <cstddef>
#include <cstring>

#include "orvanet.h"

extern "C" {

void VectToMat(const double *vect, double **mat, int32_t ncol, int32_t nrow) {
  if (nrow <= 0 || ncol <= 0) return;
  const std::ptrdiff_t stride = nrow;
  for (std::ptrdiff_t i = 0; i < nrow; ++i) {
    double *row = mat[i];
    const double *src = vect + i;
    for (std::ptrdiff_t j = 0; j < ncol; ++j) std::memcpy(&row[j], &src[j * stride], sizeof(double));
  }
}

void MatToVect(double *const *mat, double *vect, int32_t ncol, int32_t nrow) {
  if (nrow <= 0 || ncol <= 0) return;
  const std::ptrdiff_t stride = nrow;
  for (std::ptrdiff_t i = 0; i < nrow; ++i) {
    const double *row = mat[i];
    double *dst = vect + i;
    for (std::ptrdiff_t j = 0; j < ncol; ++j) std::memcpy(&dst[j * stride], &row[j], sizeof(double));
  }
}

}  // extern "C"
