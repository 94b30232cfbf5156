/*
 * glue_inference.c - the R package's entry into the models library's
 * standard errors (orvanet_covariance_options, orvanet_param_name), through
 * .Call.
 *
 * Contents
 *   - orvr_covariance_call: the covariance of a model's natural parameters
 *     on its data, for a fit's start and fixed groups, with the flags
 *     (boundary, fixed, stationary) and the library's status
 *
 * As in glue.c, no arithmetic happens here: the arrays R passes go to the
 * library as they are (the model row-major, as .to_c_model lays it out),
 * and the covariance comes back row-major, which for a symmetric matrix is
 * R's column-major too.
 */
#include <stdint.h>

#define R_NO_REMAP
#include <Rinternals.h>

#include "orvanet_models.h"

/* list(cov = q x q, boundary = q logicals, names = q strings, status,
 * where (0-based, -1 for none), failed (0-based sequence, -1 for none),
 * fixed = q logicals, stationary = q logicals). `start` and `fixed` are
 * the fit's ORVANET_START_... and ORVANET_PARAM_... bits (the priors do
 * not enter the covariance). */
SEXP orvr_covariance_call(SEXP family, SEXP K, SEXP dim, SEXP init, SEXP pi, SEXP params,
                          SEXP lengths, SEXP x, SEXP threads, SEXP start, SEXP fixed) {
  static const char *parts[] = {"cov", "boundary", "names", "status", "where", "failed",
                                "fixed", "stationary", ""};
  orvanet_fit_options o = {0};
  SEXP held, stationary;
  orvanet_model m;
  int64_t total = 0, q, w = -1;
  int32_t f = -1;
  int status;
  SEXP out, cov, boundary, names;
  int32_t *flags;
  char name[64];
  if (TYPEOF(init) != REALSXP || TYPEOF(pi) != REALSXP || TYPEOF(params) != REALSXP ||
      TYPEOF(lengths) != INTSXP || TYPEOF(x) != REALSXP || XLENGTH(lengths) < 1)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  m.family = Rf_asInteger(family);
  m.K = Rf_asInteger(K);
  m.dim = Rf_asInteger(dim);
  m.init = REAL(init);
  m.pi = REAL(pi);
  m.params = REAL(params);
  q = orvanet_natural_size(m.family, m.K, m.dim);
  if (m.K < 1 || q < 1 || XLENGTH(init) != m.K || XLENGTH(pi) != (R_xlen_t)m.K * m.K ||
      XLENGTH(params) != orvanet_params_size(m.family, m.K, m.dim))
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  for (R_xlen_t s = 0; s < XLENGTH(lengths); ++s) total += INTEGER(lengths)[s];
  if (XLENGTH(x) != (R_xlen_t)total * orvanet_obs_width(m.family, m.dim))
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  cov = Rf_allocMatrix(REALSXP, (int)q, (int)q);
  SET_VECTOR_ELT(out, 0, cov);
  boundary = Rf_allocVector(LGLSXP, (R_xlen_t)q);
  SET_VECTOR_ELT(out, 1, boundary);
  names = Rf_allocVector(STRSXP, (R_xlen_t)q);
  SET_VECTOR_ELT(out, 2, names);
  held = Rf_allocVector(LGLSXP, (R_xlen_t)q);
  SET_VECTOR_ELT(out, 6, held);
  stationary = Rf_allocVector(LGLSXP, (R_xlen_t)q);
  SET_VECTOR_ELT(out, 7, stationary);
  o.start = Rf_asInteger(start);
  o.fixed = Rf_asInteger(fixed);
  /* The flags go into the logical vector's ints, then become TRUE/FALSE. */
  flags = (int32_t *)LOGICAL(boundary);
  status = orvanet_covariance_options(&m, &o, (int32_t)XLENGTH(lengths), INTEGER(lengths),
                                      REAL(x), Rf_asInteger(threads), REAL(cov), flags, 0, &w,
                                      &f);
  for (int64_t a = 0; a < q; ++a) {
    LOGICAL(held)[a] = (flags[a] & ORVANET_SE_FIXED) != 0;
    LOGICAL(stationary)[a] = (flags[a] & ORVANET_SE_STATIONARY) != 0;
    LOGICAL(boundary)[a] = (flags[a] & ORVANET_SE_BOUNDARY) != 0;
    orvanet_param_name(m.family, m.K, m.dim, a, name, (int32_t)sizeof name);
    SET_STRING_ELT(names, (R_xlen_t)a, Rf_mkChar(name));
  }
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger((int)w));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(f));
  UNPROTECT(1);
  return out;
}
