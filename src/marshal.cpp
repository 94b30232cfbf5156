// marshal.cpp - exact copies between column-major Vects and row-pointer Mats.
//
// Contents: VectToMat, MatToVect.
//
// Elements move as 64-bit patterns (memcpy), never through a floating-point
// operation that could quiet a signalling NaN. Flat indices are formed at
// pointer width, so matrices of more than 2^31 elements are addressed
// correctly, and the loop over groups of rows compares the rows left with
// the group size, so that no index is formed beyond nrow.
//
// Rows are copied in groups of eight: for each column the group's eight
// elements lie next to each other in the Vect (one cache line), so both
// sides are walked sequentially; the group's row addresses are read once.
#include <cstddef>
#include <cstring>

#include "orvanet.h"

namespace {

constexpr std::ptrdiff_t kGroup = 8;

inline void move(double *to, const double *from) { std::memcpy(to, from, sizeof(double)); }

}  // namespace

extern "C" {

void VectToMat(const double *vect, double **mat, int32_t ncol, int32_t nrow) {
  if (nrow <= 0 || ncol <= 0) return;
  const std::ptrdiff_t stride = nrow;
  const std::ptrdiff_t cols = ncol;
  std::ptrdiff_t i = 0;
  for (; stride - i >= kGroup; i += kGroup) {
    double *rows[kGroup];
    for (std::ptrdiff_t k = 0; k < kGroup; ++k) rows[k] = mat[i + k];
    const double *src = vect + i;
    for (std::ptrdiff_t j = 0; j < cols; ++j, src += stride)
      for (std::ptrdiff_t k = 0; k < kGroup; ++k) move(&rows[k][j], &src[k]);
  }
  for (; i < stride; ++i) {
    double *row = mat[i];
    const double *src = vect + i;
    for (std::ptrdiff_t j = 0; j < cols; ++j) move(&row[j], &src[j * stride]);
  }
}

void MatToVect(double *const *mat, double *vect, int32_t ncol, int32_t nrow) {
  if (nrow <= 0 || ncol <= 0) return;
  const std::ptrdiff_t stride = nrow;
  const std::ptrdiff_t cols = ncol;
  std::ptrdiff_t i = 0;
  for (; stride - i >= kGroup; i += kGroup) {
    const double *rows[kGroup];
    for (std::ptrdiff_t k = 0; k < kGroup; ++k) rows[k] = mat[i + k];
    double *dst = vect + i;
    for (std::ptrdiff_t j = 0; j < cols; ++j, dst += stride)
      for (std::ptrdiff_t k = 0; k < kGroup; ++k) move(&dst[k], &rows[k][j]);
  }
  for (; i < stride; ++i) {
    const double *row = mat[i];
    double *dst = vect + i;
    for (std::ptrdiff_t j = 0; j < cols; ++j) move(&dst[j * stride], &row[j]);
  }
}

}  // extern "C"
