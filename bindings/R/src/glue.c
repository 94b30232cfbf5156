/*
 * glue.c - the R package's entry into the orvanet libraries, through .Call
 * for smoothing on the fast path and through .C for the rest.
 *
 * Contents
 *   - model_of: an orvanet_model over the arrays R passed
 *   - transpose, advise_huge, scratch_get: between R's column-major
 *     matrices and the row-major arrays that the models library takes
 *   - orvr_filter_call, orvr_backward_call, orvr_smooth_call (.Call):
 *     smoothing on R's matrices: the input is copied once into a row-major
 *     array (its entries checked on the way), the library function runs on
 *     row-major arrays, and its results are transposed into fresh R
 *     matrices
 *   - orvr_viterbi_cm (.C): Viterbi on R's column-major matrix, the same way
 *   - orvr_* wrappers (.C), one per library function, on row-major arrays:
 *     every argument by address, as .C passes it; dimensions and statuses
 *     as int, positions as 0-based int (-1 when the library reports none),
 *     seeds as a double holding a whole number
 *   - R_init_orvanet: registers the routines (and the two entry points
 *     Forward and Backward) so that calls reach this package's symbols only
 *
 * Each wrapper calls one library function; besides the copies between
 * layouts, which move bits unchanged, no arithmetic happens here.
 */
#include <stdint.h>
#include <math.h>
#include <stdlib.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#define R_NO_REMAP
#include <Rinternals.h>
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

/* out[c * rows + r] = in[r * cols + c]: a row-major rows x cols array to
 * column-major, or (rows and cols swapped) back. In tiles, so that both
 * sides are read and written a few cache lines at a time. With `check`,
 * returns whether every entry is finite and non-negative (NaN fails), so
 * that an input need not be read a second time to be checked; otherwise
 * returns 1. */
static inline int transpose_tiles(int64_t rows, int64_t cols, const double *in, double *out,
                                  int check) {
  enum { TILE = 32 };
  int ok = 1;
  for (int64_t r0 = 0; r0 < rows; r0 += TILE) {
    const int64_t r1 = r0 + TILE < rows ? r0 + TILE : rows;
    for (int64_t c0 = 0; c0 < cols; c0 += TILE) {
      const int64_t c1 = c0 + TILE < cols ? c0 + TILE : cols;
      for (int64_t r = r0; r < r1; ++r)
        for (int64_t c = c0; c < c1; ++c) {
          const double v = in[r * cols + c];
          if (check) ok &= (v >= 0.0) & (v < HUGE_VAL);
          out[c * rows + r] = v;
        }
    }
  }
  return ok;
}

static int transpose_checked(int64_t rows, int64_t cols, const double *in, double *out) {
  return transpose_tiles(rows, cols, in, out, 1);
}

static void transpose(int64_t rows, int64_t cols, const double *in, double *out) {
  transpose_tiles(rows, cols, in, out, 0);
}

/* An input with an entry that is negative, infinite or NaN gives status
 * ORVR_BAD_ENTRY and no library call (the R code then finds and names it). */
#define ORVR_BAD_ENTRY (-1)

/* Large arrays (R's result matrices and the glue's working arrays) are
 * asked for huge pages: malloc, R's allocator for large vectors, maps a
 * large block anew each time and unmaps it when it is freed, so each of its
 * 4 KiB pages would otherwise be faulted in on its first write.
 * advise_huge asks for the whole 2 MiB pages inside a block that nothing
 * has written yet, as numpy does for its arrays; a block that malloc
 * reuses from its heap is already in memory and only gains the flag. */
enum { HUGE_FROM = 4 << 20 };

static void advise_huge(void *p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t page = (uintptr_t)2 << 20;
  const uintptr_t from = ((uintptr_t)p + page - 1) & ~(page - 1);
  const uintptr_t to = ((uintptr_t)p + bytes) & ~(page - 1);
  if (bytes >= HUGE_FROM && to > from) madvise((void *)from, to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

static double *scratch_get(int n, int K) {
  const size_t bytes = (size_t)n * (size_t)K * sizeof(double);
  double *p = malloc(bytes);
  if (p != 0) advise_huge(p, bytes);
  return p;
}

/* Smoothing on R's matrices, through .Call
 *
 * Each takes R's own vectors (the R code has checked their types and
 * shapes) and returns a named list of fresh R matrices with the input's
 * dimnames, or on failure the integer vector c(status, where), `where` the
 * 0-based position (-1 when none is concerned).
 *
 * The result matrices double as the row-major working arrays, so that a
 * call obtains one n x K array beyond its results: the input is copied
 * row-major into the first result matrix (checked on the way); the library
 * writes its row-major results into the other result matrices and one
 * working array; then each row-major result is transposed into the matrix
 * before it, which the previous step has freed (the input is no longer
 * needed once the library has run), and the working array is released.
 * Every R object is made before the working array is obtained, so that
 * nothing can jump out of the function (R's allocation errors do) while
 * the glue holds memory of its own. */

/* n and K of an n x K double matrix whose other arguments are double
 * vectors of K (init, when given) and K * K (pi) entries; stops otherwise
 * (a defect of the R code, which checks them first). */
static void shape_of(SEXP input, SEXP init, SEXP pi, int *n, int *K) {
  SEXP dim = Rf_getAttrib(input, R_DimSymbol);
  if (TYPEOF(input) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("orvanet: the glue was given a matrix that is not a double matrix");
  *n = INTEGER(dim)[0];
  *K = INTEGER(dim)[1];
  if (*n < 1 || *K < 1 || TYPEOF(pi) != REALSXP || XLENGTH(pi) != (R_xlen_t)*K * *K ||
      (init != R_NilValue && (TYPEOF(init) != REALSXP || XLENGTH(init) != *K)))
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
}

/* The named list `parts` with its first `count` elements fresh n x K
 * double matrices carrying the dimnames of `input`, whose data go to m[]. */
static SEXP result_list(const char **parts, int count, int n, int K, SEXP input, double **m) {
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SEXP names = Rf_getAttrib(input, R_DimNamesSymbol);
  for (int i = 0; i < count; ++i) {
    SEXP x = Rf_allocMatrix(REALSXP, n, K);
    SET_VECTOR_ELT(out, i, x);
    if (names != R_NilValue) Rf_setAttrib(x, R_DimNamesSymbol, names);
    m[i] = REAL(x);
    advise_huge(m[i], (size_t)n * (size_t)K * sizeof(double));
  }
  UNPROTECT(1);
  return out;
}

static SEXP failure(int status, int where) {
  SEXP r = Rf_allocVector(INTSXP, 2);
  INTEGER(r)[0] = status;
  INTEGER(r)[1] = where;
  return r;
}

/* pi row-major, in memory that R releases when the .Call returns. */
static const double *pi_rows(SEXP pi, int K) {
  double *p = (double *)R_alloc((size_t)K * (size_t)K, sizeof(double));
  transpose(K, K, REAL(pi), p);
  return p;
}

/* orvanet_filter: list(filtered). */
SEXP orvr_filter_call(SEXP emis, SEXP init, SEXP pi) {
  static const char *parts[] = {"filtered", ""};
  int n, K, status;
  int64_t at = -1;
  double *m[1], *last;
  const double *p;
  SEXP out;
  shape_of(emis, init, pi, &n, &K);
  out = PROTECT(result_list(parts, 1, n, K, emis, m));
  p = pi_rows(pi, K);
  if (!transpose_checked(K, n, REAL(emis), m[0])) {
    UNPROTECT(1);
    return failure(ORVR_BAD_ENTRY, -1);
  }
  if ((last = scratch_get(n, K)) == 0) {
    UNPROTECT(1);
    return failure(ORVANET_ERR_NO_MEMORY, -1);
  }
  status = orvanet_filter(n, K, m[0], REAL(init), p, last, &at);
  if (status == ORVANET_OK) transpose(n, K, last, m[0]);
  free(last);
  UNPROTECT(1);
  return status == ORVANET_OK ? out : failure(status, position(at));
}

/* orvanet_backward: list(smoothed, predicted). */
SEXP orvr_backward_call(SEXP filtered, SEXP pi) {
  static const char *parts[] = {"smoothed", "predicted", ""};
  int n, K, status;
  int64_t at = -1;
  double *m[2], *last;
  const double *p;
  SEXP out;
  shape_of(filtered, R_NilValue, pi, &n, &K);
  out = PROTECT(result_list(parts, 2, n, K, filtered, m));
  p = pi_rows(pi, K);
  if (!transpose_checked(K, n, REAL(filtered), m[0])) {
    UNPROTECT(1);
    return failure(ORVR_BAD_ENTRY, -1);
  }
  if ((last = scratch_get(n, K)) == 0) {
    UNPROTECT(1);
    return failure(ORVANET_ERR_NO_MEMORY, -1);
  }
  status = orvanet_backward(n, K, m[0], p, m[1], last, &at);
  if (status == ORVANET_OK) {
    transpose(n, K, m[1], m[0]);
    transpose(n, K, last, m[1]);
  }
  free(last);
  UNPROTECT(1);
  return status == ORVANET_OK ? out : failure(status, position(at));
}

/* orvanet_smooth: list(filtered, predicted, smoothed, loglik) (the
 * normalisers are not kept). */
SEXP orvr_smooth_call(SEXP emis, SEXP init, SEXP pi) {
  static const char *parts[] = {"filtered", "predicted", "smoothed", "loglik", ""};
  int n, K, status;
  int64_t at = -1;
  double *m[3], *last, *loglik;
  const double *p;
  SEXP out;
  shape_of(emis, init, pi, &n, &K);
  out = PROTECT(result_list(parts, 3, n, K, emis, m));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, 1));
  loglik = REAL(VECTOR_ELT(out, 3));
  p = pi_rows(pi, K);
  if (!transpose_checked(K, n, REAL(emis), m[0])) {
    UNPROTECT(1);
    return failure(ORVR_BAD_ENTRY, -1);
  }
  if ((last = scratch_get(n, K)) == 0) {
    UNPROTECT(1);
    return failure(ORVANET_ERR_NO_MEMORY, -1);
  }
  status = orvanet_smooth(n, K, m[0], REAL(init), p, m[1], m[2], last, 0, loglik, &at);
  if (status == ORVANET_OK) {
    transpose(n, K, m[1], m[0]);
    transpose(n, K, m[2], m[1]);
    transpose(n, K, last, m[2]);
  }
  free(last);
  UNPROTECT(1);
  return status == ORVANET_OK ? out : failure(status, position(at));
}

/* Viterbi on R's column-major matrix (through .C: the path is small) */

void orvr_viterbi_cm(const int *n, const int *K, const double *emis, const double *init,
                     const double *pi, int *path, double *log_prob, int *status, int *where) {
  int64_t at = -1;
  double *rows = scratch_get(*n, *K);
  double *p = malloc((size_t)*K * (size_t)*K * sizeof(double));
  *where = -1;
  if (rows == 0 || p == 0) {
    *status = ORVANET_ERR_NO_MEMORY;
  } else if (!transpose_checked(*K, *n, emis, rows)) {
    *status = ORVR_BAD_ENTRY;
  } else {
    transpose(*K, *K, pi, p);
    *status = orvanet_viterbi(*n, *K, rows, init, p, path, log_prob, &at);
    *where = position(at);
  }
  free(rows);
  free(p);
}

/* Smoothing on row-major arrays */

/* *with_normalisers == 0: the library gets no array for the normalisers
 * (normalisers may then be any double), the log-likelihood is still had. */
void orvr_smooth(const int *n, const int *K, const double *emis, const double *init,
                 const double *pi, double *filtered, double *predicted, double *smoothed,
                 const int *with_normalisers, double *normalisers, double *loglik, int *status,
                 int *where) {
  int64_t w = -1;
  *status = orvanet_smooth(*n, *K, emis, init, pi, filtered, predicted, smoothed,
                           *with_normalisers ? normalisers : 0, loglik, &w);
  *where = position(w);
}

void orvr_loglik(const int *n, const double *z, double *loglik) { *loglik = orvanet_loglik(*n, z); }

/* orvanet_log of each of n values. */
void orvr_log(const int *n, const double *x, double *out) {
  for (int i = 0; i < *n; ++i) out[i] = orvanet_log(x[i]);
}

/* Viterbi */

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

/* The statistics of sequence s go to stats + s * orvanet_stats_size(...);
 * on failure *failed is the sequence's index (-1 when none is concerned). */
void orvr_estep_many(const int *family, const int *K, const int *dim, double *init,
                     double *pi, double *params, const int *n_seq, const int *lengths,
                     const double *x, double *stats, int *status, int *where, int *failed) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  int64_t w = -1;
  int32_t f = -1;
  *status = orvanet_estep_many(&m, *n_seq, lengths, x, stats, &w, &f);
  *where = position(w);
  *failed = f;
}

/* The statistics of `count` sequences (one after the other in stats) added
 * to acc in their order. */
void orvr_stats_add(const int *size, const int *count, double *acc, const double *stats) {
  for (int s = 0; s < *count; ++s) orvanet_stats_add(*size, acc, stats + (size_t)s * *size);
}

/* The new parameters go to out_init, out_pi and out_params; var_floor
 * holds the Gaussian's dim floors (not read for the other families). */
void orvr_mstep(const int *family, const int *K, const int *dim, double *init, double *pi,
                double *params, const double *stats, const double *var_floor,
                double *out_init, double *out_pi, double *out_params, int *status) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  orvanet_model out = model_of(family, K, dim, out_init, out_pi, out_params);
  *status = orvanet_mstep(&m, stats, 0, *family == ORVANET_GAUSSIAN ? var_floor : 0, &out);
}

/* orvr_mstep with the Gaussian's sums centred on `centre` (K x dim). */
void orvr_mstep_centred(const int *family, const int *K, const int *dim, double *init,
                        double *pi, double *params, const double *stats, const double *centre,
                        const double *var_floor, double *out_init, double *out_pi,
                        double *out_params, int *status) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  orvanet_model out = model_of(family, K, dim, out_init, out_pi, out_params);
  *status = orvanet_mstep(&m, stats, centre, *family == ORVANET_GAUSSIAN ? var_floor : 0, &out);
}

/* orvr_estep_many with the Gaussian's sums centred on `centre` (K x dim). */
void orvr_estep_many_centred(const int *family, const int *K, const int *dim, double *init,
                             double *pi, double *params, const int *n_seq, const int *lengths,
                             const double *x, const double *centre, double *stats, int *status,
                             int *where, int *failed) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  int64_t w = -1;
  int32_t f = -1;
  *status = orvanet_estep_many_centred(&m, *n_seq, lengths, x, centre, stats, &w, &f);
  *where = position(w);
  *failed = f;
}

/* *needed = 1 and the centre of the next pass in next_centre when the
 * statistics (centred on `centre`, or on the means when *has_centre is 0)
 * must be taken again (orvanet_recentre). */
void orvr_recentre(const int *family, const int *K, const int *dim, double *init, double *pi,
                   double *params, const double *stats, const double *centre,
                   const int *has_centre, const double *var_floor, double *next_centre,
                   int *needed, int *status) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  int32_t need = 0;
  *status = orvanet_recentre(&m, stats, *has_centre ? centre : 0, *family == ORVANET_GAUSSIAN ? var_floor : 0,
                             next_centre, &need);
  *needed = need;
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

/* The dim default floors go to var_floor; *where: the observation (0-based)
 * for ORVANET_ERR_DATA, the dimension for ORVANET_ERR_RANGE. */
void orvr_default_var_floor(const int *n_total, const int *dim, const double *x,
                            double *var_floor, int *status, int *where) {
  int64_t w = -1;
  *status = orvanet_default_var_floor(*n_total, *dim, x, var_floor, &w);
  *where = position(w);
}

/* Baum-Welch, whole */

void orvr_fit(const int *family, const int *K, const int *dim, double *init, double *pi,
              double *params, const int *n_seq, const int *lengths, const double *x,
              const int *n_init, const int *n_iter, const double *tol, const double *seed,
              const double *var_floor, double *history, int *n_history, int *converged,
              int *status, int *where) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  orvanet_fit_options o = {0};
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
static R_NativePrimitiveArgType smooth_t[] = {I, I, D, D, D, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType loglik_t[] = {I, D, D};
static R_NativePrimitiveArgType log_t[] = {I, D, D};
static R_NativePrimitiveArgType viterbi_t[] = {I, I, D, D, D, I, D, I, I};
static R_NativePrimitiveArgType size_t_[] = {I, I, I, I};
static R_NativePrimitiveArgType loglik_rows_t[] = {I, I, I, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType emission_t[] = {I, I, I, D, D, D, I, D, D, I, D, I, I};
static R_NativePrimitiveArgType estep_t[] = {I, I, I, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType estep_many_t[] = {I, I, I, D, D, D, I, I, D, D, I, I, I};
static R_NativePrimitiveArgType stats_add_t[] = {I, I, D, D};
static R_NativePrimitiveArgType mstep_t[] = {I, I, I, D, D, D, D, D, D, D, D, I};
static R_NativePrimitiveArgType init_model_t[] = {I, I, I, D, D, D, I, D, D, I, I, I};
static R_NativePrimitiveArgType fit_done_t[] = {D, I, I, D, I};
static R_NativePrimitiveArgType order_t[] = {I, I, I, D, D, D};
static R_NativePrimitiveArgType mstep_centred_t[] = {I, I, I, D, D, D, D, D, D, D, D, D, I};
static R_NativePrimitiveArgType estep_many_centred_t[] = {I, I, I, D, D, D, I, I, D, D, D, I, I, I};
static R_NativePrimitiveArgType recentre_t[] = {I, I, I, D, D, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType var_floor_t[] = {I, I, D, D, I, I};
static R_NativePrimitiveArgType fit_t[] = {I, I, I, D, D, D, I, I, D, I, I, D, D, D, D, I, I, I, I};
static R_NativePrimitiveArgType sample_t[] = {I, I, I, D, D, D, I, D, D, I, I};
#undef I
#undef D

#define ROUTINE(name, types) {#name, (DL_FUNC)&name, sizeof(types) / sizeof(types[0]), types}
static const R_CMethodDef routines[] = {
    ROUTINE(Forward, forward_t),
    ROUTINE(Backward, backward_t),
    ROUTINE(orvr_viterbi_cm, viterbi_t),
    ROUTINE(orvr_smooth, smooth_t),
    ROUTINE(orvr_loglik, loglik_t),
    ROUTINE(orvr_log, log_t),
    ROUTINE(orvr_viterbi_log, viterbi_t),
    ROUTINE(orvr_params_size, size_t_),
    ROUTINE(orvr_log_likelihoods, loglik_rows_t),
    ROUTINE(orvr_emission_likelihoods, emission_t),
    ROUTINE(orvr_stats_size, size_t_),
    ROUTINE(orvr_estep, estep_t),
    ROUTINE(orvr_estep_many, estep_many_t),
    ROUTINE(orvr_stats_add, stats_add_t),
    ROUTINE(orvr_mstep, mstep_t),
    ROUTINE(orvr_init_model, init_model_t),
    ROUTINE(orvr_fit_done, fit_done_t),
    ROUTINE(orvr_order_states, order_t),
    ROUTINE(orvr_mstep_centred, mstep_centred_t),
    ROUTINE(orvr_estep_many_centred, estep_many_centred_t),
    ROUTINE(orvr_recentre, recentre_t),
    ROUTINE(orvr_default_var_floor, var_floor_t),
    ROUTINE(orvr_fit, fit_t),
    ROUTINE(orvr_sample, sample_t),
    {0, 0, 0, 0}};
#undef ROUTINE

#define CALL(name, n) {#name, (DL_FUNC)&name, n}
static const R_CallMethodDef calls[] = {
    CALL(orvr_filter_call, 3),
    CALL(orvr_backward_call, 2),
    CALL(orvr_smooth_call, 3),
    {0, 0, 0}};
#undef CALL

void R_init_orvanet(DllInfo *dll) {
  R_registerRoutines(dll, routines, calls, 0, 0);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
