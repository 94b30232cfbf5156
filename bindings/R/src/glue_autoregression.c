/*
 * glue_autoregression.c - the R package's calls of the models library's
 * Markov-switching autoregression (section 10 of orvanet_models.h).
 *
 * Contents (.Call entries, registered through ORVR_AR_CALLS in
 * glue_autoregression.h):
 *   - orvr_ar_fit_call: orvanet_ar_fit
 *   - orvr_ar_smooth_call: orvanet_ar_smooth (filtered, smoothed, loglik)
 *   - orvr_ar_viterbi_call: orvanet_ar_viterbi
 *   - orvr_ar_inference_call: orvanet_ar_pack, orvanet_ar_gradient,
 *     orvanet_ar_durations and orvanet_ar_covariance (with the durations')
 *     at a model
 *   - orvr_ar_sample_call: orvanet_ar_sample
 *   each with its covariate-driven transitions (ar_tvtp: tvtp, the last
 *   argument, NULL or list(gamma, z))
 *
 * A model comes from R as `shape` (integers K, order, switching_ar,
 * switching_variance, start) and the doubles init, pi (row-major), mu, phi
 * (K x order, row-major) and sigma2. Matrices go back row-major; the R side
 * lays them out. Every result list carries status and where (0-based, -1
 * for none), so that R words the errors. No arithmetic happens here.
 */
#include <stdint.h>

#define R_NO_REMAP
#include <Rinternals.h>

#include "orvanet_models.h"
#include "glue_autoregression.h"

static orvanet_ar_model ar_model(SEXP shape, double *init, double *pi, double *mu, double *phi,
                                 double *sigma2) {
  orvanet_ar_model m;
  if (TYPEOF(shape) != INTSXP || XLENGTH(shape) != 5)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  m.K = INTEGER(shape)[0];
  m.order = INTEGER(shape)[1];
  m.switching_ar = INTEGER(shape)[2];
  m.switching_variance = INTEGER(shape)[3];
  m.start = INTEGER(shape)[4];
  m.init = init;
  m.pi = pi;
  m.mu = mu;
  m.phi = phi;
  m.sigma2 = sigma2;
  m.q = 0;
  m.gamma = NULL;
  m.exog_tvtp = NULL;
  return m;
}

/* The covariate-driven transitions of tvtp (NULL or list(gamma, z)) into m,
 * for n rows. */
static void ar_tvtp(orvanet_ar_model *m, SEXP tvtp, R_xlen_t n) {
  R_xlen_t kk = (R_xlen_t)m->K * m->K, q;
  SEXP gamma, z;
  if (Rf_isNull(tvtp)) return;
  if (TYPEOF(tvtp) != VECSXP || XLENGTH(tvtp) != 2)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  gamma = VECTOR_ELT(tvtp, 0);
  z = VECTOR_ELT(tvtp, 1);
  q = XLENGTH(gamma) / kk;
  if (TYPEOF(gamma) != REALSXP || TYPEOF(z) != REALSXP || q < 1 || XLENGTH(gamma) != kk * q ||
      XLENGTH(z) != n * q)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  m->q = (int32_t)q;
  m->gamma = REAL(gamma);
  m->exog_tvtp = REAL(z);
}

/* The model of an R list (init, pi, mu, phi, sigma2), its vectors checked
 * for their lengths. */
static orvanet_ar_model ar_model_of(SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi,
                                    SEXP sigma2) {
  orvanet_ar_model m = ar_model(shape, NULL, NULL, NULL, NULL, NULL);
  const R_xlen_t k = m.K, p = m.order;
  if (TYPEOF(init) != REALSXP || XLENGTH(init) != k || TYPEOF(pi) != REALSXP ||
      XLENGTH(pi) != k * k || TYPEOF(mu) != REALSXP || XLENGTH(mu) != k ||
      TYPEOF(phi) != REALSXP || XLENGTH(phi) != (p > 0 ? k * p : XLENGTH(phi)) ||
      TYPEOF(sigma2) != REALSXP || XLENGTH(sigma2) != k)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  m.init = REAL(init);
  m.pi = REAL(pi);
  m.mu = REAL(mu);
  m.phi = REAL(phi);
  m.sigma2 = REAL(sigma2);
  return m;
}

static SEXP status_parts(SEXP out, int at, int status, int64_t where) {
  SET_VECTOR_ELT(out, at, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, at + 1, Rf_ScalarInteger((int)where));
  return out;
}

SEXP orvr_ar_fit_call(SEXP y, SEXP shape, SEXP n_init, SEXP n_iter, SEXP tol, SEXP seed,
                      SEXP var_floor, SEXP newton_iter, SEXP grad_tol, SEXP tvtp) {
  static const char *parts[] = {"init", "pi", "mu", "phi", "sigma2", "history", "converged",
                                "status", "where", "gamma", ""};
  orvanet_ar_model m = ar_model(shape, NULL, NULL, NULL, NULL, NULL);
  orvanet_ar_fit_options o;
  const int iterations = Rf_asInteger(n_iter), newton = Rf_asInteger(newton_iter);
  int32_t nh = 0, conv = 0;
  int64_t w = -1;
  int status;
  SEXP out, history;
  if (TYPEOF(y) != REALSXP || iterations < 0 || newton < 0 || m.K < 1 || m.order < 0 ||
      orvanet_ar_tuple_states(m.K, m.order) < 0)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, m.K));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, (R_xlen_t)m.K * m.K));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, m.K));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, (R_xlen_t)m.K * (m.order > 0 ? m.order : 1)));
  SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, m.K));
  SET_VECTOR_ELT(out, 5, history = Rf_allocVector(REALSXP, (R_xlen_t)iterations + newton + 1));
  m.init = REAL(VECTOR_ELT(out, 0));
  m.pi = REAL(VECTOR_ELT(out, 1));
  m.mu = REAL(VECTOR_ELT(out, 2));
  m.phi = REAL(VECTOR_ELT(out, 3));
  m.sigma2 = REAL(VECTOR_ELT(out, 4));
  ar_tvtp(&m, tvtp, XLENGTH(y));
  if (m.q > 0) {
    /* The fit writes its gamma into "gamma" (the one given is not used). */
    SET_VECTOR_ELT(out, 9, Rf_allocVector(REALSXP, XLENGTH(VECTOR_ELT(tvtp, 0))));
    m.gamma = REAL(VECTOR_ELT(out, 9));
  }
  o.n_init = Rf_asInteger(n_init);
  o.n_iter = iterations;
  o.tol = Rf_asReal(tol);
  o.seed = (uint64_t)Rf_asReal(seed);
  o.var_floor = Rf_asReal(var_floor);
  o.newton_iter = newton;
  o.grad_tol = Rf_asReal(grad_tol);
  status = orvanet_ar_fit(&m, (int32_t)XLENGTH(y), REAL(y), &o, REAL(history), &nh, &conv, &w);
  SET_VECTOR_ELT(out, 5, Rf_lengthgets(history, status == ORVANET_OK ? nh : 0));
  SET_VECTOR_ELT(out, 6, Rf_ScalarLogical(conv == 1));
  status_parts(out, 7, status, w);
  UNPROTECT(1);
  return out;
}

SEXP orvr_ar_smooth_call(SEXP y, SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi,
                         SEXP sigma2, SEXP tvtp) {
  static const char *parts[] = {"filtered", "smoothed", "loglik", "status", "where", ""};
  orvanet_ar_model m = ar_model_of(shape, init, pi, mu, phi, sigma2);
  const R_xlen_t n = XLENGTH(y);
  ar_tvtp(&m, tvtp, n);
  double ll = 0.0;
  int64_t w = -1;
  int status;
  SEXP out;
  if (TYPEOF(y) != REALSXP) Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n * m.K));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n * m.K));
  status = orvanet_ar_smooth(&m, (int32_t)n, REAL(y), REAL(VECTOR_ELT(out, 0)),
                             REAL(VECTOR_ELT(out, 1)), &ll, &w);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(ll));
  status_parts(out, 3, status, w);
  UNPROTECT(1);
  return out;
}

SEXP orvr_ar_viterbi_call(SEXP y, SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi,
                          SEXP sigma2, SEXP tvtp) {
  static const char *parts[] = {"path", "log_prob", "status", "where", ""};
  orvanet_ar_model m = ar_model_of(shape, init, pi, mu, phi, sigma2);
  const R_xlen_t n = XLENGTH(y);
  ar_tvtp(&m, tvtp, n);
  double lp = 0.0;
  int64_t w = -1;
  int status;
  SEXP out;
  if (TYPEOF(y) != REALSXP) Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n));
  status = orvanet_ar_viterbi(&m, (int32_t)n, REAL(y), INTEGER(VECTOR_ELT(out, 0)), &lp, &w);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(lp));
  status_parts(out, 2, status, w);
  UNPROTECT(1);
  return out;
}

SEXP orvr_ar_inference_call(SEXP y, SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi,
                            SEXP sigma2, SEXP tvtp) {
  static const char *parts[] = {"theta", "gradient", "cov", "duration_cov", "cov_status",
                                "status", "where", "durations", ""};
  orvanet_ar_model m = ar_model_of(shape, init, pi, mu, phi, sigma2);
  int32_t np;
  ar_tvtp(&m, tvtp, XLENGTH(y));
  np = orvanet_ar_model_n_params(&m);
  int64_t w = -1;
  int status, cov_status = ORVANET_ERR_ARGUMENT;
  SEXP out;
  if (TYPEOF(y) != REALSXP || np < 1)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, np));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, np));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, (R_xlen_t)np * np));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, (R_xlen_t)m.K * m.K));
  SET_VECTOR_ELT(out, 7, Rf_allocVector(REALSXP, m.K));
  status = orvanet_ar_pack(&m, REAL(VECTOR_ELT(out, 0)));
  if (status == ORVANET_OK)
    status = orvanet_ar_durations(&m, (int32_t)XLENGTH(y), REAL(VECTOR_ELT(out, 7)), &w);
  if (status == ORVANET_OK)
    status = orvanet_ar_gradient(&m, (int32_t)XLENGTH(y), REAL(y), REAL(VECTOR_ELT(out, 1)), NULL,
                                 &w);
  /* A covariance that cannot be had (an information that is not positive
   * definite, an estimate on the boundary) is reported apart: the fit stands. */
  if (status == ORVANET_OK)
    cov_status = orvanet_ar_covariance(&m, (int32_t)XLENGTH(y), REAL(y), REAL(VECTOR_ELT(out, 2)),
                                       REAL(VECTOR_ELT(out, 3)), NULL);
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(cov_status));
  status_parts(out, 5, status, w);
  UNPROTECT(1);
  return out;
}

SEXP orvr_ar_sample_call(SEXP n, SEXP seed, SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi,
                         SEXP sigma2, SEXP tvtp) {
  static const char *parts[] = {"y", "states", "status", "where", ""};
  orvanet_ar_model m = ar_model_of(shape, init, pi, mu, phi, sigma2);
  const int len = Rf_asInteger(n);
  ar_tvtp(&m, tvtp, len < 0 ? 0 : len);
  int status;
  SEXP out;
  if (len < 0) Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, len));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, len));
  status = orvanet_ar_sample(&m, len, (uint64_t)Rf_asReal(seed), REAL(VECTOR_ELT(out, 0)),
                             INTEGER(VECTOR_ELT(out, 1)));
  status_parts(out, 2, status, -1);
  UNPROTECT(1);
  return out;
}
