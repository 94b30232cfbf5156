// mat.h - working row-pointer matrices of the two entry points.
//
// Contents: mat_create (obtain a Mat), mat_release (give it back),
// mats_create (obtain several, all or none).
//
// A Mat is a row array of nrow addresses, each row a heap block of its own
// holding ncol doubles. Only Forward and Backward obtain and release Mats.
#ifndef ORVANET_MAT_H
#define ORVANET_MAT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace orvanet {

// Releases rows 0..nrow-1 in ascending order, then the row array.
inline void mat_release(double **mat, std::int32_t nrow) {
  for (std::int32_t i = 0; i < nrow; ++i) std::free(mat[i]);
  std::free(mat);
}

// Obtains the row array, then rows 0..nrow-1 in ascending order, each of
// ncol doubles (sizes computed at pointer width). Rows are not cleared.
// Returns nullptr, having released whatever it obtained, if any block
// cannot be had, or if a block's size does not fit in a size_t (which can
// happen only where size_t has 32 bits). Requires nrow >= 1 and ncol >= 1.
inline double **mat_create(std::int32_t nrow, std::int32_t ncol) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (static_cast<std::size_t>(nrow) > kMax / sizeof(double *) ||
      static_cast<std::size_t>(ncol) > kMax / sizeof(double))
    return nullptr;
  double **mat = static_cast<double **>(std::malloc(static_cast<std::size_t>(nrow) * sizeof(double *)));
  if (mat == nullptr) return nullptr;
  const std::size_t row_bytes = static_cast<std::size_t>(ncol) * sizeof(double);
  for (std::int32_t i = 0; i < nrow; ++i) {
    mat[i] = static_cast<double *>(std::malloc(row_bytes));
    if (mat[i] == nullptr) {
      mat_release(mat, i);
      return nullptr;
    }
  }
  return mat;
}

// Obtains count Mats in order, Mat k with nrows[k] rows of ncol doubles.
// If a block cannot be had, releases every block obtained so far and
// returns false. Requires every nrows[k] >= 1 and ncol >= 1.
inline bool mats_create(double **mats[], const std::int32_t nrows[], int count, std::int32_t ncol) {
  for (int k = 0; k < count; ++k) {
    mats[k] = mat_create(nrows[k], ncol);
    if (mats[k] == nullptr) {
      for (int m = 0; m < k; ++m) mat_release(mats[m], nrows[m]);
      return false;
    }
  }
  return true;
}

}  // namespace orvanet

#endif  // ORVANET_MAT_H
