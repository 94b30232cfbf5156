/*
 * glue.c - the R package's entry into the orvanet libraries through .C.
 *
 * Contents
 *   - model_of: an orvanet_model over the arrays R passed
 *   - transpose, scratch_get, Rows, rows_in: between R's column-major
 *     matrices and the row-major arrays that the models library takes
 *   - orvr_*_cm: smoothing and Viterbi on R's column-major matrices: each
 *     matrix is copied once into a row-major array of the glue's own, the
 *     library function runs on those, and its results are copied back
 *     column-major into the arrays .C passed; the input's entries are
 *     checked on the way
 *   - orvr_* wrappers, one per library function, on row-major arrays:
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

/* out[c * rows + r] = in[r * cols + c]: a row-major rows x cols array to
 * column-major, or (rows and cols swapped) back. In tiles, so that both
 * sides are read and written a few cache lines at a time. Returns whether
 * every entry is finite and non-negative (NaN fails), so that the input
 * need not be read a second time to be checked. */
static int transpose(int64_t rows, int64_t cols, const double *in, double *out) {
  enum { TILE = 32 };
  int ok = 1;
  for (int64_t r0 = 0; r0 < rows; r0 += TILE) {
    const int64_t r1 = r0 + TILE < rows ? r0 + TILE : rows;
    for (int64_t c0 = 0; c0 < cols; c0 += TILE) {
      const int64_t c1 = c0 + TILE < cols ? c0 + TILE : cols;
      for (int64_t r = r0; r < r1; ++r)
        for (int64_t c = c0; c < c1; ++c) {
          const double v = in[r * cols + c];
          ok &= (v >= 0.0) & (v < HUGE_VAL);
          out[c * rows + r] = v;
        }
    }
  }
  return ok;
}

/* Smoothing and Viterbi on R's column-major matrices
 *
 * The smoothing wrappers take their input matrix in their first output
 * (filtered holds emis, smoothed holds filtered, on entry): .C copies each
 * argument in and out, so one argument fewer of n * K doubles is two copies
 * fewer. An input with an entry that is negative, infinite or NaN gives
 * status ORVR_BAD_ENTRY and no call (the R code then finds and names it). */
#define ORVR_BAD_ENTRY (-1)

/* Working storage for the row-major arrays. A large block is mapped on its
 * own and, on Linux, asked for huge pages: malloc returns large blocks to
 * the system when they are freed, so every call would otherwise fault in
 * each 4 KiB page again (as numpy does for its arrays). */
enum { HUGE_FROM = 4 << 20 };

static void *scratch_get(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= HUGE_FROM) {
    void *p = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 0;
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
  }
#endif
  return malloc(bytes);
}

static void scratch_free(void *p, size_t bytes) {
  if (p == 0) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= HUGE_FROM) {
    munmap(p, bytes);
    return;
  }
#endif
  (void)bytes;
  free(p);
}

/* Row-major working arrays: a[0] the input, a[1..count-1] the outputs
 * (n * K doubles each), and pi (K * K). */
typedef struct {
  int count;
  size_t bytes;
  double *pi;
  double *a[4];
} Rows;

static void rows_free(Rows *w) {
  for (int i = 0; i < w->count; ++i) scratch_free(w->a[i], w->bytes);
  free(w->pi);
}

/* Obtains the arrays and fills a[0] and pi from R's input and pi. On
 * failure sets *status, releases everything and returns 0. */
static int rows_in(Rows *w, int count, int n, int K, const double *input, const double *pi,
                   int *status, int *where) {
  int ok;
  *where = -1;
  w->count = count;
  w->bytes = (size_t)n * (size_t)K * sizeof(double);
  ok = (w->pi = malloc((size_t)K * (size_t)K * sizeof(double))) != 0;
  for (int i = 0; i < count; ++i) ok &= (w->a[i] = scratch_get(w->bytes)) != 0;
  if (!ok) {
    *status = ORVANET_ERR_NO_MEMORY;
    rows_free(w);
    return 0;
  }
  if (!transpose(K, n, input, w->a[0])) {
    *status = ORVR_BAD_ENTRY;
    rows_free(w);
    return 0;
  }
  transpose(K, K, pi, w->pi);
  return 1;
}

void orvr_filter_cm(const int *n, const int *K, const double *init, const double *pi,
                    double *filtered, int *status, int *where) {
  Rows w;
  int64_t at = -1;
  if (!rows_in(&w, 2, *n, *K, filtered, pi, status, where)) return;
  *status = orvanet_filter(*n, *K, w.a[0], init, w.pi, w.a[1], &at);
  if (*status == ORVANET_OK) transpose(*n, *K, w.a[1], filtered);
  *where = position(at);
  rows_free(&w);
}

void orvr_backward_cm(const int *n, const int *K, const double *pi, double *smoothed,
                      double *predicted, int *status, int *where) {
  Rows w;
  int64_t at = -1;
  if (!rows_in(&w, 3, *n, *K, smoothed, pi, status, where)) return;
  *status = orvanet_backward(*n, *K, w.a[0], w.pi, w.a[1], w.a[2], &at);
  if (*status == ORVANET_OK) {
    transpose(*n, *K, w.a[1], smoothed);
    transpose(*n, *K, w.a[2], predicted);
  }
  *where = position(at);
  rows_free(&w);
}

/* The normalisers are not kept; the log-likelihood is. */
void orvr_smooth_cm(const int *n, const int *K, const double *init, const double *pi,
                    double *filtered, double *predicted, double *smoothed, double *loglik,
                    int *status, int *where) {
  Rows w;
  int64_t at = -1;
  if (!rows_in(&w, 4, *n, *K, filtered, pi, status, where)) return;
  *status = orvanet_smooth(*n, *K, w.a[0], init, w.pi, w.a[1], w.a[2], w.a[3], 0, loglik, &at);
  if (*status == ORVANET_OK) {
    transpose(*n, *K, w.a[1], filtered);
    transpose(*n, *K, w.a[2], predicted);
    transpose(*n, *K, w.a[3], smoothed);
  }
  *where = position(at);
  rows_free(&w);
}

void orvr_viterbi_cm(const int *n, const int *K, const double *emis, const double *init,
                     const double *pi, int *path, double *log_prob, int *status, int *where) {
  Rows w;
  int64_t at = -1;
  if (!rows_in(&w, 1, *n, *K, emis, pi, status, where)) return;
  *status = orvanet_viterbi(*n, *K, w.a[0], init, w.pi, path, log_prob, &at);
  *where = position(at);
  rows_free(&w);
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
static R_NativePrimitiveArgType filter_cm_t[] = {I, I, D, D, D, I, I};
static R_NativePrimitiveArgType backward_cm_t[] = {I, I, D, D, D, I, I};
static R_NativePrimitiveArgType smooth_cm_t[] = {I, I, D, D, D, D, D, D, I, I};
static R_NativePrimitiveArgType smooth_t[] = {I, I, D, D, D, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType loglik_t[] = {I, D, D};
static R_NativePrimitiveArgType log_t[] = {I, D, D};
static R_NativePrimitiveArgType viterbi_t[] = {I, I, D, D, D, I, D, I, I};
static R_NativePrimitiveArgType size_t_[] = {I, I, I, I};
static R_NativePrimitiveArgType loglik_rows_t[] = {I, I, I, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType emission_t[] = {I, I, I, D, D, D, I, D, D, I, D, I, I};
static R_NativePrimitiveArgType estep_t[] = {I, I, I, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType estep_many_t[] = {I, I, I, D, D, D, I, I, D, D, I, I, I};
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
    ROUTINE(orvr_filter_cm, filter_cm_t),
    ROUTINE(orvr_backward_cm, backward_cm_t),
    ROUTINE(orvr_smooth_cm, smooth_cm_t),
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
