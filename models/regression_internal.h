// regression_internal.h - what the regression and covariate-transition
// sources share (regression.cpp, tvtp.cpp, regression_fit.cpp).
//
// Contents: Layout (the coefficients' places in a joint system), cholesky
// and cholesky_solve, regression_valid, regression_log_likelihoods,
// regression_emission_mstep, regression_pooled, regression_start,
// tvtp_matrices, smooth_per_step, tvtp_mstep, tvtp_start.
#ifndef ORVANET_MODELS_REGRESSION_INTERNAL_H
#define ORVANET_MODELS_REGRESSION_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "orvanet_models.h"

namespace orvanet_models {

// Where each coefficient lies in the vector of distinct coefficients of a
// joint fit: the shared columns first (ps of them), then the switching
// columns of state 0, of state 1, ... (pw each). D = ps + K * pw.
struct Layout {
  std::int32_t K = 0, p = 0, ps = 0, pw = 0, D = 0;
  std::int32_t rank[64];  // see Layout::make; p <= 64 is checked by regression_valid
  bool all_switching = true;
  const std::int32_t *switching = nullptr;
  bool make(const orvanet_regression *m);
  bool switches(std::int32_t c) const { return switching == nullptr || switching[c] != 0; }
  std::int32_t index(std::int32_t k, std::int32_t c) const {
    return switches(c) ? ps + k * pw + rank[c] : rank[c];
  }
};

// The largest number of regressors and of transition covariates.
constexpr std::int32_t kMaxColumns = 64;

// Cholesky factor in place of the m x m symmetric positive definite A
// (row-major, lower triangle used). Returns -1 on success, else the first
// column whose pivot is not above 1e-12 times its diagonal entry (the
// column that the ones before it determine).
std::int32_t cholesky(std::int32_t m, double *A);
// Solves A x = b with the factor of `cholesky`; b becomes x.
void cholesky_solve(std::int32_t m, const double *L, double *b);

// Shape and parameters usable (family, K, p, q within range, arrays present,
// probabilities non-negative and finite, coefficients finite, variances
// finite and >= DBL_MIN).
bool regression_valid(const orvanet_regression *m);

// logp[t][k] of rows 0..n-1 of y and exog (0 where y is missing). Errors:
// ORVANET_ERR_DATA (*where = row0 + t), ORVANET_ERR_COVARIATE (*where =
// (row0 + t) * (p + q) + c).
int regression_log_likelihoods(const orvanet_regression *m, std::int32_t n, const double *y, const double *exog,
                               double *logp, std::int64_t row0, std::int64_t *where);

// The emission part of the M-step over N rows with weights w (N x K),
// starting from (and, where a state cannot move, keeping) coef and var.
void regression_emission_mstep(const orvanet_regression *m, std::int64_t N, const double *y, const double *exog,
                               const double *w, double var_floor, double *coef, double *var);

// The pooled regression of the observed rows (every weight 1): beta (p).
// ORVANET_ERR_COLLINEAR with *where the column concerned.
int regression_pooled(const orvanet_regression *m, std::int64_t N, const double *y, const double *exog,
                      double *beta, std::int64_t *where);

// The start of restart r for the emissions (coef, var), see
// orvanet_regression_fit.
int regression_start(orvanet_regression *out, std::int64_t N, const double *y, const double *exog,
                     std::uint64_t seed, std::int32_t restart, double var_floor, std::int64_t *where);

// P_t for rows 0..n-1 of z (n x K x K). ORVANET_ERR_COVARIATE for a row
// t >= first_checked with a value not finite (*where as in the header).
int tvtp_matrices(const orvanet_regression *m, std::int32_t n, const double *z, double *P, std::int32_t first_checked,
                  std::int64_t row0, std::int64_t *where);

// Filtering and smoothing of one sequence with P_t the matrix of the move
// into row t (P: n x K x K), one step at a time through the orvanet
// recursions; predicted row 0 is set to init. rows: room for (4 + K) * n
// addresses.
int smooth_per_step(std::int32_t n, std::int32_t K, const double *emis, const double *init, const double *P,
                    double *filtered, double *predicted, double *smoothed, double **rows, std::int64_t *where);

// The gamma M-step (see orvanet_regression_mstep) from the current
// m->gamma into gamma_out.
int tvtp_mstep(const orvanet_regression *m, std::int32_t n_seq, const std::int32_t *lengths, const double *z,
               const double *xi, double *gamma_out);

// The expected log-likelihood of the transitions from state i (the sum over
// rows t >= 1 of each sequence of sum_j xi[t][i][j] log P_t[i][j]).
double tvtp_expected(const orvanet_regression *m, std::int32_t i, const double *gamma, std::int32_t n_seq,
                     const std::int32_t *lengths, const double *z, const double *xi);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_REGRESSION_INTERNAL_H
