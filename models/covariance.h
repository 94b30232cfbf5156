// covariance.h - the Cholesky arithmetic and the pieces that the Gaussian
// families with covariance matrices share (family_gaussian_cov.cpp, which
// defines them, and family_gmm.cpp).
//
// Contents: sq, cholesky, sub_cholesky, gauss_log, covariance_usable,
// check_rows, conditional, floor_covariance, bin_start, data_correlation.
//
// Matrices are row-major d x d with d <= ORVANET_COV_MAX_DIM, so that the
// working arrays of one row live on the stack. Every sum runs in ascending
// index, every operation rounded by itself.
#ifndef ORVANET_MODELS_COVARIANCE_H
#define ORVANET_MODELS_COVARIANCE_H

#include <cstddef>
#include <cstdint>

#include "internal.h"
#include "random.h"

namespace orvanet_models {

inline std::size_t sq(std::int32_t d) { return cells(d, d); }

// The lower Cholesky factor L (n x n, zeros above the diagonal) of the
// symmetric matrix whose lower triangle is a[i * lda + j] (j <= i); every
// pivot at least min_pivot[q] (DBL_MIN where NULL) and finite, or false.
bool cholesky(const double *a, std::int32_t lda, std::int32_t n, const double *min_pivot, double *L);

// The factor (m x m) of the sub-block of the d x d `cov` on the dimensions
// idx[0..m-1]; a pivot that rounding took below DBL_MIN is kept at DBL_MIN.
void sub_cholesky(const double *cov, std::int32_t d, const std::int32_t *idx, std::int32_t m, double *L);

// log N(r; 0, L L^T) for the residual r[0..m-1] (overwritten).
double gauss_log(const double *L, std::int32_t m, double *r);

// Finite, exactly symmetric, positive definite (pivots >= DBL_MIN).
bool covariance_usable(const double *c, std::int32_t d);

// ORVANET_ERR_DATA with the first row holding an infinity; *any_gap says
// whether a value is missing.
int check_rows(std::int32_t n, std::int32_t d, const double *x, bool *any_gap, std::int64_t *where);

// The conditional mean of the missing dimensions of x (into xhat, x at the
// observed ones) and their conditional covariance `cond` (d x d, 0 where a
// dimension is observed) under mean mu and covariance cov; idx holds the
// `seen` observed dimensions.
void conditional(const double *mu, const double *cov, std::int32_t d, const double *x, const std::int32_t *idx,
                 std::int32_t seen, double *xhat, double *cond);

// Makes the symmetric d x d `c` usable for an M-step: its factor's pivots
// at least var_floor[q], adding t var_floor[q] to its diagonal (t = 1, 2,
// 4, ...) when they are not (*floored then true). False when no finite t does.
bool floor_covariance(double *c, std::int32_t d, const double *var_floor, bool *floored);

// The diagonal Gaussian's start: each dimension's quantile bins give state
// k a mean and variance (mean, var: K x d), col_mean and col_var the
// columns' own.
int bin_start(std::int64_t n_total, const double *x, std::int32_t K, std::int32_t d, std::int32_t restart, Rng &rng,
              double *mean, double *var, double *col_mean, double *col_var, std::int64_t *where);

// The data's correlation matrix (d x d), each entry over the rows where
// both dimensions are observed.
void data_correlation(std::int64_t n_total, const double *x, std::int32_t d, const double *col_mean,
                      const double *col_var, double *corr);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_COVARIANCE_H
