/*
 * glue_autoregression.h - the .Call entries of glue_autoregression.c and
 * ORVR_AR_CALLS, their lines of the registration table in glue.c (which
 * defines CALL before using it).
 */
#ifndef ORVR_GLUE_AUTOREGRESSION_H
#define ORVR_GLUE_AUTOREGRESSION_H

#include <Rinternals.h>

/* tvtp, the last argument of each: NULL (constant transitions) or
 * list(gamma, z), gamma the K x K x q coefficients and z the n x q
 * covariates, both row-major doubles (q = length(gamma) / K^2). */
SEXP orvr_ar_fit_call(SEXP y, SEXP shape, SEXP n_init, SEXP n_iter, SEXP tol, SEXP seed,
                      SEXP var_floor, SEXP newton_iter, SEXP grad_tol, SEXP tvtp);
SEXP orvr_ar_smooth_call(SEXP y, SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi, SEXP sigma2,
                         SEXP tvtp);
SEXP orvr_ar_viterbi_call(SEXP y, SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi, SEXP sigma2,
                          SEXP tvtp);
SEXP orvr_ar_inference_call(SEXP y, SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi,
                            SEXP sigma2, SEXP tvtp);
SEXP orvr_ar_sample_call(SEXP n, SEXP seed, SEXP shape, SEXP init, SEXP pi, SEXP mu, SEXP phi,
                         SEXP sigma2, SEXP tvtp);

#define ORVR_AR_CALLS                                                                     \
  CALL(orvr_ar_fit_call, 10), CALL(orvr_ar_smooth_call, 8), CALL(orvr_ar_viterbi_call, 8), \
      CALL(orvr_ar_inference_call, 8), CALL(orvr_ar_sample_call, 9)

#endif
