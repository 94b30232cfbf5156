/*
 * glue.c - the R package's entry into the orvanet libraries through .C.
 *
 * Contents
 *   - model_of: an orvanet_model over the arrays R passed
 *   - orvr_* wrappers, one per library function: every argument by address,
 *     as .C passes it; dimensions and statuses as int, positions as 0-based
 *     int (-1 when the library reports none), seeds as a double holding a
 *     whole number
 *   - R_init_orvanet: registers the routines (and the two entry points
 *     Forward and Backward) so that calls reach this package's symbols only
 *
 * Each wrapper calls one library function and copies its scalar results
 * back; no arithmetic happens here. All arrays are row-major, as the models
 * library takes them: the R code passes t() of its matrices.
 */
#include <stdint.h>

#define R_NO_REMAP
#include <Rinternals.h> /* INTSXP, REALSXP */
#include <R_ext/Rdynload.h>

#include "orvanet.h"
#include "orvanet_models.h"

static orvanet_model model_of(const int *family, const int *K, const int *dim, double *init,
                              double *pi, double *params) {
  orvanet_model m;
  m.family = *family;
  m.K = *K;
  m.dim = *dim;
  m.init = init;
  m.pi = pi;
  m.params = params;
  return m;
}

static int position(int64_t where) { return (int)where; }

/* Smoothing on row-major arrays */

void orvr_filter(const int *n, const int *K, const double *emis, const double *init,
                 const double *pi, double *filtered, int *status, int *where) {
  int64_t w = -1;
  *status = orvanet_filter(*n, *K, emis, init, pi, filtered, &w);
  *where = position(w);
}

void orvr_backward(const int *n, const int *K, const double *filtered, const double *pi,
                   double *smoothed, double *predicted, int *status, int *where) {
  int64_t w = -1;
  *status = orvanet_backward(*n, *K, filtered, pi, smoothed, predicted, &w);
  *where = position(w);
}

void orvr_smooth(const int *n, const int *K, const double *emis, const double *init,
                 const double *pi, double *filtered, double *predicted, double *smoothed,
                 double *normalisers, double *loglik, int *status, int *where) {
  int64_t w = -1;
  *status = orvanet_smooth(*n, *K, emis, init, pi, filtered, predicted, smoothed, normalisers,
                           loglik, &w);
  *where = position(w);
}

void orvr_loglik(const int *n, const double *z, double *loglik) { *loglik = orvanet_loglik(*n, z); }

/* orvanet_log of each of n values. */
void orvr_log(const int *n, const double *x, double *out) {
  for (int i = 0; i < *n; ++i) out[i] = orvanet_log(x[i]);
}

/* Viterbi */

void orvr_viterbi(const int *n, const int *K, const double *emis, const double *init,
                  const double *pi, int *path, double *log_prob, int *status, int *where) {
  int64_t w = -1;
  *status = orvanet_viterbi(*n, *K, emis, init, pi, path, log_prob, &w);
  *where = position(w);
}

void orvr_viterbi_log(const int *n, const int *K, const double *log_emis,
                      const double *log_init, const double *log_pi, int *path,
                      double *log_prob, int *status, int *where) {
  int64_t w = -1;
  *status = orvanet_viterbi_log(*n, *K, log_emis, log_init, log_pi, path, log_prob, &w);
  *where = position(w);
}

/* Models and emission families */

void orvr_params_size(const int *family, const int *K, const int *dim, int *size) {
  *size = (int)orvanet_params_size(*family, *K, *dim);
}

void orvr_log_likelihoods(const int *family, const int *K, const int *dim, double *init,
                          double *pi, double *params, const int *n, const double *x,
                          double *logp, int *status, int *where) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  int64_t w = -1;
  *status = orvanet_log_likelihoods(&m, *n, x, logp, &w);
  *where = position(w);
}

/* *scaled != 0: rows scaled by their largest entry, the offsets written. */
void orvr_emission_likelihoods(const int *family, const int *K, const int *dim, double *init,
                               double *pi, double *params, const int *n, const double *x,
                               double *emis, const int *scaled, double *offsets, int *status,
                               int *where) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  int64_t w = -1;
  *status = orvanet_emission_likelihoods(&m, *n, x, emis, *scaled ? offsets : 0, &w);
  *where = position(w);
}

/* Baum-Welch, in pieces */

void orvr_stats_size(const int *family, const int *K, const int *dim, int *size) {
  *size = (int)orvanet_stats_size(*family, *K, *dim);
}

void orvr_estep(const int *family, const int *K, const int *dim, double *init, double *pi,
                double *params, const int *n, const double *x, double *stats, int *status,
                int *where) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  int64_t w = -1;
  *status = orvanet_estep(&m, *n, x, stats, &w);
  *where = position(w);
}

void orvr_stats_add(const int *size, double *acc, const double *stats) {
  orvanet_stats_add(*size, acc, stats);
}

/* The new parameters go to out_init, out_pi and out_params. */
void orvr_mstep(const int *family, const int *K, const int *dim, double *init, double *pi,
                double *params, const double *stats, const double *var_floor,
                double *out_init, double *out_pi, double *out_params, int *status) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  orvanet_model out = model_of(family, K, dim, out_init, out_pi, out_params);
  *status = orvanet_mstep(&m, stats, *var_floor, &out);
}

void orvr_init_model(const int *family, const int *K, const int *dim, double *init,
                     double *pi, double *params, const int *n_total, const double *x,
                     const double *seed, const int *restart, int *status, int *where) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  int64_t w = -1;
  *status = orvanet_init_model(&m, *n_total, x, (uint64_t)*seed, *restart, &w);
  *where = position(w);
}

void orvr_fit_done(const double *history, const int *iter, const int *n_iter, const double *tol,
                   int *done) {
  *done = orvanet_fit_done(history, *iter, *n_iter, *tol);
}

void orvr_order_states(const int *family, const int *K, const int *dim, double *init,
                       double *pi, double *params) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  orvanet_order_states(&m);
}

void orvr_default_var_floor(const int *n_total, const int *dim, const double *x,
                            double *var_floor) {
  *var_floor = orvanet_default_var_floor(*n_total, *dim, x);
}

/* Baum-Welch, whole */

void orvr_fit(const int *family, const int *K, const int *dim, double *init, double *pi,
              double *params, const int *n_seq, const int *lengths, const double *x,
              const int *n_init, const int *n_iter, const double *tol, const double *seed,
              const double *var_floor, double *history, int *n_history, int *converged,
              int *status, int *where) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  orvanet_fit_options o;
  int32_t nh = 0, conv = 0;
  int64_t w = -1;
  o.n_init = *n_init;
  o.n_iter = *n_iter;
  o.tol = *tol;
  o.seed = (uint64_t)*seed;
  o.var_floor = *var_floor;
  *status = orvanet_fit(&m, *n_seq, lengths, x, &o, history, &nh, &conv, &w);
  *n_history = nh;
  *converged = conv;
  *where = position(w);
}

/* Sampling */

void orvr_sample(const int *family, const int *K, const int *dim, double *init, double *pi,
                 double *params, const int *n, const double *seed, double *x, int *states,
                 int *status) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  *status = orvanet_sample(&m, *n, (uint64_t)*seed, x, states);
}

/* Registration */

#define I INTSXP
#define D REALSXP
static R_NativePrimitiveArgType forward_t[] = {D, D, D, I, I, D};
static R_NativePrimitiveArgType backward_t[] = {D, D, I, I, D, D};
static R_NativePrimitiveArgType filter_t[] = {I, I, D, D, D, D, I, I};
static R_NativePrimitiveArgType backward_rows_t[] = {I, I, D, D, D, D, I, I};
static R_NativePrimitiveArgType smooth_t[] = {I, I, D, D, D, D, D, D, D, D, I, I};
static R_NativePrimitiveArgType loglik_t[] = {I, D, D};
static R_NativePrimitiveArgType log_t[] = {I, D, D};
static R_NativePrimitiveArgType viterbi_t[] = {I, I, D, D, D, I, D, I, I};
static R_NativePrimitiveArgType size_t_[] = {I, I, I, I};
static R_NativePrimitiveArgType loglik_rows_t[] = {I, I, I, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType emission_t[] = {I, I, I, D, D, D, I, D, D, I, D, I, I};
static R_NativePrimitiveArgType estep_t[] = {I, I, I, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType stats_add_t[] = {I, D, D};
static R_NativePrimitiveArgType mstep_t[] = {I, I, I, D, D, D, D, D, D, D, D, I};
static R_NativePrimitiveArgType init_model_t[] = {I, I, I, D, D, D, I, D, D, I, I, I};
static R_NativePrimitiveArgType fit_done_t[] = {D, I, I, D, I};
static R_NativePrimitiveArgType order_t[] = {I, I, I, D, D, D};
static R_NativePrimitiveArgType var_floor_t[] = {I, I, D, D};
static R_NativePrimitiveArgType fit_t[] = {I, I, I, D, D, D, I, I, D, I, I, D, D, D, D, I, I, I, I};
static R_NativePrimitiveArgType sample_t[] = {I, I, I, D, D, D, I, D, D, I, I};
#undef I
#undef D

#define ROUTINE(name, types) {#name, (DL_FUNC)&name, sizeof(types) / sizeof(types[0]), types}
static const R_CMethodDef routines[] = {
    ROUTINE(Forward, forward_t),
    ROUTINE(Backward, backward_t),
    ROUTINE(orvr_filter, filter_t),
    ROUTINE(orvr_backward, backward_rows_t),
    ROUTINE(orvr_smooth, smooth_t),
    ROUTINE(orvr_loglik, loglik_t),
    ROUTINE(orvr_log, log_t),
    ROUTINE(orvr_viterbi, viterbi_t),
    ROUTINE(orvr_viterbi_log, viterbi_t),
    ROUTINE(orvr_params_size, size_t_),
    ROUTINE(orvr_log_likelihoods, loglik_rows_t),
    ROUTINE(orvr_emission_likelihoods, emission_t),
    ROUTINE(orvr_stats_size, size_t_),
    ROUTINE(orvr_estep, estep_t),
    ROUTINE(orvr_stats_add, stats_add_t),
    ROUTINE(orvr_mstep, mstep_t),
    ROUTINE(orvr_init_model, init_model_t),
    ROUTINE(orvr_fit_done, fit_done_t),
    ROUTINE(orvr_order_states, order_t),
    ROUTINE(orvr_default_var_floor, var_floor_t),
    ROUTINE(orvr_fit, fit_t),
    ROUTINE(orvr_sample, sample_t),
    {0, 0, 0, 0}};
#undef ROUTINE

void R_init_orvanet(DllInfo *dll) {
  R_registerRoutines(dll, routines, 0, 0, 0);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
