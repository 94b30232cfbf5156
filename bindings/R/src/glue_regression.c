/*
 * glue_regression.c - the R package's entry into Markov-switching
 * regression and covariate-driven transitions (section 10 of the models
 * header), through .Call.
 *
 * Contents
 *   - Shape: an orvanet_regression over arrays owned here, R's column-major
 *     exog and exog_tvtp copied once into row-major arrays
 *   - orvr_regression_fit_call: the whole fit (its start estimated or
 *     stationary) and the covariance of its estimates
 *   - orvr_regression_smooth_call, orvr_regression_viterbi_call: smoothed
 *     probabilities with the log-likelihood, and the Viterbi path, of a
 *     model for (new) data
 *
 * Positions are returned 0-based (-1 when the library reports none); a
 * covariate's position is the library's row * (p + q) + column, which the
 * R side decodes. No arithmetic happens here besides the copies.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define R_NO_REMAP
#include <Rinternals.h>

#include "orvanet_models.h"

/* Row-major copy of R's n x w column-major matrix (NULL for R's NULL). */
static double *row_major(SEXP m, int n, int *w) {
  if (Rf_isNull(m)) {
    *w = 0;
    return NULL;
  }
  *w = Rf_ncols(m);
  double *out = (double *)R_alloc((size_t)n * (size_t)(*w > 0 ? *w : 1), sizeof(double));
  const double *a = REAL(m);
  for (int t = 0; t < n; ++t)
    for (int c = 0; c < *w; ++c) out[(size_t)t * *w + c] = a[t + (size_t)c * n];
  return out;
}

typedef struct {
  orvanet_regression m;
  int n_seq, n;
  const int32_t *lengths;
  const double *y;
  double *exog, *z;
} Shape;

/* The shape from R's arguments; the parameter arrays from R (params given)
 * or allocated here (a fit). */
static void shape_of(Shape *s, SEXP family, SEXP K, SEXP switching, SEXP sv, SEXP lengths, SEXP y, SEXP exog,
                     SEXP z) {
  memset(s, 0, sizeof(*s));
  s->n = Rf_length(y);
  s->y = REAL(y);
  s->n_seq = Rf_length(lengths);
  s->lengths = (const int32_t *)INTEGER(lengths);
  int p = 0, q = 0;
  s->exog = row_major(exog, s->n, &p);
  s->z = row_major(z, s->n, &q);
  s->m.family = Rf_asInteger(family);
  s->m.K = Rf_asInteger(K);
  s->m.p = p;
  s->m.q = q;
  s->m.switching = Rf_isNull(switching) ? NULL : (const int32_t *)INTEGER(switching);
  s->m.switching_variance = Rf_asInteger(sv);
}

static SEXP real_vector(const double *a, R_xlen_t n) {
  SEXP v = Rf_allocVector(REALSXP, n);
  if (n > 0) memcpy(REAL(v), a, (size_t)n * sizeof(double));
  return v;
}

/* list(status, where, init, pi, gamma, coef (K x p, row-major), var,
 * history, converged, cov, flags) */
SEXP orvr_regression_fit_call(SEXP family, SEXP K, SEXP switching, SEXP sv, SEXP lengths, SEXP y, SEXP exog,
                              SEXP z, SEXP n_init, SEXP n_iter, SEXP tol, SEXP seed, SEXP floor, SEXP threads,
                              SEXP start) {
  Shape s;
  shape_of(&s, family, K, switching, sv, lengths, y, exog, z);
  const int k = s.m.K, p = s.m.p, q = s.m.q;
  s.m.init = (double *)R_alloc((size_t)k, sizeof(double));
  s.m.pi = (double *)R_alloc((size_t)k * k, sizeof(double));
  s.m.gamma = (double *)R_alloc((size_t)k * k * (q > 0 ? q : 1), sizeof(double));
  s.m.coef = (double *)R_alloc((size_t)k * p, sizeof(double));
  s.m.var = (double *)R_alloc((size_t)k, sizeof(double));
  for (int i = 0; i < k; ++i) s.m.init[i] = 1.0 / k;
  if (q == 0) s.m.gamma = NULL;
  else s.m.pi = NULL;
  orvanet_fit_options o;
  memset(&o, 0, sizeof(o));
  o.n_init = Rf_asInteger(n_init);
  o.n_iter = Rf_asInteger(n_iter);
  o.tol = Rf_asReal(tol);
  o.seed = (uint64_t)Rf_asReal(seed);
  o.var_floor = Rf_asReal(floor);
  o.n_threads = Rf_asInteger(threads);
  o.start = Rf_asInteger(start);
  double *history = (double *)R_alloc((size_t)o.n_iter + 1, sizeof(double));
  int32_t n_history = 0, converged = 0;
  int64_t where = -1;
  int status = orvanet_regression_fit(&s.m, s.n_seq, s.lengths, s.y, s.exog, s.z, &o, 0, history, &n_history,
                                      &converged, &where);
  const char *parts[] = {"status", "where", "init", "pi", "gamma", "coef", "var", "history", "converged",
                         "cov", "flags", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)where));
  if (status != ORVANET_OK) {
    UNPROTECT(1);
    return out;
  }
  SET_VECTOR_ELT(out, 2, real_vector(s.m.init, k));
  if (q == 0) SET_VECTOR_ELT(out, 3, real_vector(s.m.pi, (R_xlen_t)k * k));
  else SET_VECTOR_ELT(out, 4, real_vector(s.m.gamma, (R_xlen_t)k * k * q));
  SET_VECTOR_ELT(out, 5, real_vector(s.m.coef, (R_xlen_t)k * p));
  SET_VECTOR_ELT(out, 6, real_vector(s.m.var, k));
  SET_VECTOR_ELT(out, 7, real_vector(history, n_history));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(converged));
  const int64_t nn = orvanet_regression_natural_size(&s.m);
  SEXP cov = PROTECT(Rf_allocMatrix(REALSXP, (int)nn, (int)nn));
  SEXP flags = PROTECT(Rf_allocVector(INTSXP, (R_xlen_t)nn));
  where = -1;
  const int cs = orvanet_regression_covariance_options(&s.m, s.n_seq, s.lengths, s.y, s.exog, s.z, &o, 0,
                                                       REAL(cov), (int32_t *)INTEGER(flags), &where);
  if (cs != ORVANET_OK && cs != ORVANET_ERR_INFORMATION)
    for (int64_t i = 0; i < nn * nn; ++i) REAL(cov)[i] = NA_REAL;
  SET_VECTOR_ELT(out, 9, cov);
  SET_VECTOR_ELT(out, 10, flags);
  UNPROTECT(3);
  return out;
}

/* The model's arrays from R (init, pi or gamma, coef row-major, var). */
static void params_of(Shape *s, SEXP init, SEXP pi, SEXP gamma, SEXP coef, SEXP var) {
  s->m.init = REAL(init);
  s->m.pi = Rf_isNull(pi) ? NULL : REAL(pi);
  s->m.gamma = Rf_isNull(gamma) ? NULL : REAL(gamma);
  s->m.coef = REAL(coef);
  s->m.var = Rf_isNull(var) ? NULL : REAL(var);
}

/* list(status, where, smoothed (n x K, column-major for R), loglik (per sequence)) */
SEXP orvr_regression_smooth_call(SEXP family, SEXP K, SEXP switching, SEXP sv, SEXP lengths, SEXP y, SEXP exog,
                                 SEXP z, SEXP init, SEXP pi, SEXP gamma, SEXP coef, SEXP var) {
  Shape s;
  shape_of(&s, family, K, switching, sv, lengths, y, exog, z);
  params_of(&s, init, pi, gamma, coef, var);
  const int k = s.m.K;
  double *tau = (double *)R_alloc((size_t)s.n * k, sizeof(double));
  SEXP ll = PROTECT(Rf_allocVector(REALSXP, s.n_seq));
  int64_t where = -1;
  int32_t failed = -1;
  const int status = orvanet_regression_smooth(&s.m, s.n_seq, s.lengths, s.y, s.exog, s.z, tau, NULL, REAL(ll),
                                               &where, &failed);
  const char *parts[] = {"status", "where", "smoothed", "loglik", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)where));
  if (status == ORVANET_OK) {
    SEXP m = PROTECT(Rf_allocMatrix(REALSXP, s.n, k));
    for (int t = 0; t < s.n; ++t)
      for (int j = 0; j < k; ++j) REAL(m)[t + (size_t)j * s.n] = tau[(size_t)t * k + j];
    SET_VECTOR_ELT(out, 2, m);
    SET_VECTOR_ELT(out, 3, ll);
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return out;
}

/* list(status, where, path (0-based)) */
SEXP orvr_regression_viterbi_call(SEXP family, SEXP K, SEXP switching, SEXP sv, SEXP lengths, SEXP y, SEXP exog,
                                  SEXP z, SEXP init, SEXP pi, SEXP gamma, SEXP coef, SEXP var) {
  Shape s;
  shape_of(&s, family, K, switching, sv, lengths, y, exog, z);
  params_of(&s, init, pi, gamma, coef, var);
  SEXP path = PROTECT(Rf_allocVector(INTSXP, s.n));
  int64_t where = -1;
  int32_t failed = -1;
  const int status = orvanet_regression_viterbi(&s.m, s.n_seq, s.lengths, s.y, s.exog, s.z,
                                                (int32_t *)INTEGER(path), NULL, &where, &failed);
  const char *parts[] = {"status", "where", "path", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)where));
  if (status == ORVANET_OK) SET_VECTOR_ELT(out, 2, path);
  UNPROTECT(2);
  return out;
}
