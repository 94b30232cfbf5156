/*
 * glue.c - the R package's entry into the orvanet libraries, through .Call
 * for smoothing, decoding and the whole fit, and through .C for the rest.
 *
 * Contents
 *   - model_of: an orvanet_model over the arrays R passed
 *   - transpose, advise_huge, scratch_get: between R's column-major
 *     matrices and the row-major arrays that the models library takes
 *   - the monitor (monitor_fn, monitor_start, monitor_resume): interrupts,
 *     R's time limits and a fit's progress, checked from the library's
 *     progress callback without a long jump across its frames
 *   - orvr_filter_call, orvr_backward_call, orvr_smooth_call (.Call):
 *     smoothing on R's matrices: the input is copied once into a row-major
 *     array (its entries checked on the way), the library function runs on
 *     row-major arrays, and its results are transposed into fresh R
 *     matrices
 *   - orvr_viterbi_call (.Call): Viterbi on R's column-major matrix, the
 *     same way
 *   - orvr_* wrappers (.C), one per library function, on row-major arrays:
 *     every argument by address, as .C passes it; dimensions and statuses
 *     as int, positions as 0-based int (-1 when the library reports none),
 *     seeds as a double holding a whole number
 *   - orvr_smooth_list_call (.Call): smoothing of a list of R matrices
 *     (hmm_smooth_many) on threads of the glue's own, each sequence whole
 *     on one thread with the code of orvr_smooth_call; the calling thread
 *     watches for interrupts and reports the sequences done
 *   - orvr_smooth_many_call, orvr_viterbi_many_call (.Call): predict's
 *     smoothing and decoding of many sequences of a model, on the
 *     library's threads (orvanet_smooth_many, orvanet_viterbi_many)
 *   - orvr_fit_call (.Call): the whole fit, with progress and interrupts,
 *     and the chain's options (chain_options)
 *   - orvr_count_missing, orvr_sample_masked (.C): the missing values of
 *     data, and samples with gaps where a mask says
 *   - orvr_max_symbols (.Call): the library's limit on categorical symbols
 *   - the routines of a family of one's own, in glue_family.c
 *   - the .Call routines of glue_regression.c, declared and registered here
 *   - R_init_orvanet: registers the routines (and the two entry points
 *     Forward and Backward) so that calls reach this package's symbols only
 *
 * Each wrapper calls one library function; besides the copies between
 * layouts, which move bits unchanged, no arithmetic happens here.
 */
#include <stdint.h>
#include <math.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <stdatomic.h>
#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "orvanet.h"
#include "orvanet_models.h"
#include "glue_autoregression.h" /* the autoregression's calls, ORVR_AR_CALLS */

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

/* Interrupts and progress
 *
 * A long call hands the library a monitor whose callback, between the
 * library's passes, runs R_CheckUserInterrupt (which also enforces
 * setTimeLimit) and, for a fit after each E-step, the R function that
 * reports progress. A long jump of R's out of them (an interrupt, the time
 * limit's error, an error of a progress handler) must not cross the
 * library's C++ frames: R_UnwindProtect stops it, its clean-up function
 * jumps back into the callback (through C frames only), which returns
 * non-zero, so that the library stops with ORVANET_ERR_INTERRUPTED and
 * returns as usual. Once the glue has released its own memory,
 * monitor_resume continues R's jump from the .Call, as if it had happened
 * there. The callback reads nothing the library computes beyond its
 * progress record, so results are the same bits with or without it. */
typedef struct {
  SEXP progress;               /* function(restart, iteration, loglik), or R_NilValue */
  SEXP count_fn;               /* function(sequences done), or R_NilValue */
  int count;                   /* the sequences done, for count_fn */
  SEXP cont;                   /* the token of R_UnwindProtect, protected by the caller */
  const orvanet_progress *now; /* the record of the current call */
  int jumped;                  /* R jumped out: continue the jump once back in R */
  jmp_buf back;
} monitor_state;

/* R looks at its time limits on one call of R_CheckUserInterrupt in ten
 * (a count of its own, shared with R's evaluator), and at a pending
 * interrupt on every call. The library calls back only every few tens of
 * thousands of positions, so each callback makes ten calls, to see a time
 * limit as soon as an interrupt. */
enum { TIME_LIMIT_PERIOD = 10 };

static SEXP monitor_body(void *data) {
  monitor_state *m = (monitor_state *)data;
  const orvanet_progress *p = m->now;
  for (int i = 0; i < TIME_LIMIT_PERIOD; ++i) R_CheckUserInterrupt();
  if (m->progress != R_NilValue && p->stage == ORVANET_STAGE_FIT && p->done == p->total) {
    SEXP restart = PROTECT(Rf_ScalarInteger(p->restart));
    SEXP iteration = PROTECT(Rf_ScalarInteger(p->iteration));
    SEXP loglik = PROTECT(Rf_ScalarReal(p->loglik));
    SEXP call = PROTECT(Rf_lang4(m->progress, restart, iteration, loglik));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(4);
  }
  if (m->count_fn != R_NilValue) {
    SEXP done = PROTECT(Rf_ScalarInteger(m->count));
    SEXP call = PROTECT(Rf_lang2(m->count_fn, done));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
  }
  return R_NilValue;
}

static void monitor_clean(void *data, Rboolean jump) {
  if (jump) longjmp(((monitor_state *)data)->back, 1);
}

static int monitor_fn(void *data, const orvanet_progress *progress) {
  monitor_state *m = (monitor_state *)data;
  if (m->jumped) return 1;
  m->now = progress;
  if (setjmp(m->back)) {
    m->jumped = 1;
    return 1;
  }
  R_UnwindProtect(monitor_body, m, monitor_clean, m, m->cont);
  return 0;
}

/* A monitor state with the progress function `progress` (or R_NilValue);
 * the caller protects `cont` (one PROTECT). */
static void monitor_start(monitor_state *m, SEXP progress, SEXP cont) {
  m->progress = progress;
  m->count_fn = R_NilValue;
  m->count = 0;
  m->cont = cont;
  m->now = 0;
  m->jumped = 0;
}

/* Continues R's jump if one was stopped; call it once the glue's own
 * memory is released. */
static void monitor_resume(monitor_state *m) {
  if (m->jumped) R_ContinueUnwind(m->cont);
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
  monitor_state ms;
  orvanet_monitor monitor = {monitor_fn, &ms};
  shape_of(emis, init, pi, &n, &K);
  out = PROTECT(result_list(parts, 3, n, K, emis, m));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, 1));
  loglik = REAL(VECTOR_ELT(out, 3));
  p = pi_rows(pi, K);
  monitor_start(&ms, R_NilValue, PROTECT(R_MakeUnwindCont()));
  if (!transpose_checked(K, n, REAL(emis), m[0])) {
    UNPROTECT(2);
    return failure(ORVR_BAD_ENTRY, -1);
  }
  if ((last = scratch_get(n, K)) == 0) {
    UNPROTECT(2);
    return failure(ORVANET_ERR_NO_MEMORY, -1);
  }
  status = orvanet_smooth_monitored(n, K, m[0], REAL(init), p, m[1], m[2], last, 0, loglik, &at,
                                    &monitor);
  if (status == ORVANET_OK) {
    transpose(n, K, m[1], m[0]);
    transpose(n, K, m[2], m[1]);
    transpose(n, K, last, m[2]);
  }
  free(last);
  monitor_resume(&ms);
  UNPROTECT(2);
  return status == ORVANET_OK ? out : failure(status, position(at));
}

/* Viterbi on R's column-major matrix: list(path, log_prob), the path
 * 0-based; on failure c(status, where). The input is copied row-major
 * (checked on the way) and its logarithms taken there, orvanet_log as
 * orvanet_viterbi takes them, so that the monitored orvanet_viterbi_log
 * gives orvanet_viterbi's bits. */
SEXP orvr_viterbi_call(SEXP emis, SEXP init, SEXP pi) {
  static const char *parts[] = {"path", "log_prob", ""};
  int n, K, status;
  int64_t at = -1;
  double *rows, *logs;
  SEXP out;
  monitor_state ms;
  orvanet_monitor monitor = {monitor_fn, &ms};
  shape_of(emis, init, pi, &n, &K);
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, 1));
  logs = (double *)R_alloc((size_t)K * ((size_t)K + 1), sizeof(double));
  monitor_start(&ms, R_NilValue, PROTECT(R_MakeUnwindCont()));
  if ((rows = scratch_get(n, K)) == 0) {
    UNPROTECT(2);
    return failure(ORVANET_ERR_NO_MEMORY, -1);
  }
  if (!transpose_checked(K, n, REAL(emis), rows)) {
    free(rows);
    UNPROTECT(2);
    return failure(ORVR_BAD_ENTRY, -1);
  }
  for (int64_t i = 0; i < (int64_t)n * K; ++i) rows[i] = orvanet_log(rows[i]);
  transpose(K, K, REAL(pi), logs);
  for (int i = 0; i < K * K; ++i) logs[i] = orvanet_log(logs[i]);
  for (int j = 0; j < K; ++j) logs[K * K + j] = orvanet_log(REAL(init)[j]);
  status = orvanet_viterbi_log_monitored(n, K, rows, logs + (size_t)K * K, logs,
                                         INTEGER(VECTOR_ELT(out, 0)),
                                         REAL(VECTOR_ELT(out, 1)), &at, &monitor);
  free(rows);
  monitor_resume(&ms);
  UNPROTECT(2);
  return status == ORVANET_OK ? out : failure(status, position(at));
}

/* Threads over sequences
 *
 * A thread count of 0 asks for one thread per core that the calling
 * thread may run on (its affinity mask), as the library's calls do; never
 * more threads than sequences. */
static int cores_available(void) {
#if defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 && online < INT32_MAX ? (int)online : 1;
  }
}

static int threads_for(int requested, int n_seq) {
  const int want = requested == 0 ? cores_available() : requested;
  return want < 1 ? 1 : want > n_seq ? (n_seq > 0 ? n_seq : 1) : want;
}

/* Smoothing of a list of R matrices (hmm_smooth_many)
 *
 * Each sequence is smoothed whole by one thread with the steps of
 * orvr_smooth_call (its input copied row-major into its first result
 * matrix, checked on the way; the library's orvanet_smooth_monitored;
 * the row-major results transposed back), on a working array of the
 * thread's own, so its bits do not depend on the thread. Every R object
 * is made by the calling thread before any worker starts; the workers
 * touch no R object but the data of those matrices, and block every
 * signal, which then reach R's own thread. With one thread the calling
 * thread smooths the sequences itself. With more, it watches: every
 * WATCH_MS it runs the monitor (interrupts, time limits, the sequences
 * done for the progress function); an interruption makes the workers stop
 * at their next check (between sequences, and every
 * ORVANET_MONITOR_BLOCK positions within one, through a monitor of their
 * own). A failure is that of the lowest-index sequence that fails,
 * whatever the threads' timing: sequences after one that failed are not
 * started. */
enum { WATCH_MS = 20 };

typedef struct {
  int n_seq, K;
  const double **input; /* column-major n_s x K, R's */
  const int *rows;      /* n_s */
  const double *init, *pi; /* pi row-major */
  double **out;         /* per sequence: filtered, predicted, smoothed, loglik */
  int64_t longest;      /* the largest n_s x K */
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  /* under the mutex */
  int next, running, done, failed, status;
  int64_t at;
  /* read by the workers without the mutex */
  atomic_int stop;
} list_pass;

static double *scratch_entries(int64_t entries) {
  const size_t bytes = (size_t)entries * sizeof(double);
  double *q = malloc(bytes);
  if (q != 0) advise_huge(q, bytes);
  return q;
}

static int list_stop_fn(void *data, const orvanet_progress *progress) {
  (void)progress;
  return atomic_load(&((list_pass *)data)->stop);
}

/* Smooths sequence s on the working array `last`; returns its status and
 * its position in *at. */
static int list_one(list_pass *p, int s, double *last, const orvanet_monitor *monitor,
                    int64_t *at) {
  const int n = p->rows[s], K = p->K;
  double **m = p->out + 4 * (size_t)s;
  int status;
  *at = -1;
  if (!transpose_checked(K, n, p->input[s], m[0])) return ORVR_BAD_ENTRY;
  status = orvanet_smooth_monitored(n, K, m[0], p->init, p->pi, m[1], m[2], last, 0, m[3], at,
                                    monitor);
  if (status == ORVANET_OK) {
    transpose(n, K, m[1], m[0]);
    transpose(n, K, m[2], m[1]);
    transpose(n, K, last, m[2]);
  }
  return status;
}

/* Records the failure of sequence s, if it is the lowest so far. */
static void list_fail(list_pass *p, int s, int status, int64_t at) {
  if (s < p->failed) {
    p->failed = s;
    p->status = status;
    p->at = at;
  }
}

static void *list_worker(void *arg) {
  list_pass *p = (list_pass *)arg;
  orvanet_monitor monitor = {list_stop_fn, p};
  double *last;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, 0);
  last = scratch_entries(p->longest);
  pthread_mutex_lock(&p->mutex);
  for (;;) {
    int s, status;
    int64_t at;
    if (p->next >= p->n_seq || p->next >= p->failed || atomic_load(&p->stop)) break;
    if (last == 0) break;  /* the others go on; see list_run */
    s = p->next++;
    pthread_mutex_unlock(&p->mutex);
    status = list_one(p, s, last, &monitor, &at);
    pthread_mutex_lock(&p->mutex);
    if (status == ORVANET_ERR_INTERRUPTED) break;
    if (status != ORVANET_OK) list_fail(p, s, status, at);
    else ++p->done;
  }
  --p->running;
  pthread_cond_signal(&p->changed);
  pthread_mutex_unlock(&p->mutex);
  free(last);
  return 0;
}

/* Waits up to WATCH_MS for a change; the mutex is held. */
static void list_wait(list_pass *p) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += WATCH_MS * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&p->changed, &p->mutex, &until);
}

/* Runs the pass on `threads` threads (the calling thread watching) or on
 * the calling thread alone; returns ORVANET_OK, or the status of the
 * failed sequence p->failed, or ORVANET_ERR_INTERRUPTED. */
static int list_run(list_pass *p, int threads, monitor_state *ms) {
  orvanet_progress record = {ORVANET_STAGE_SMOOTH, -1, -1, -1, NAN, 0, 0};
  orvanet_monitor monitor = {monitor_fn, ms};
  pthread_t *ids;
  int started = 0;
  if (threads > 1 && (ids = malloc((size_t)threads * sizeof(pthread_t))) != 0) {
    int interrupted = 0;
    pthread_mutex_lock(&p->mutex);
    for (; started < threads; ++started) {
      ++p->running;
      if (pthread_create(&ids[started], 0, list_worker, p) != 0) {
        --p->running;
        break;
      }
    }
    pthread_mutex_unlock(&p->mutex);
    if (started > 0) {
      pthread_mutex_lock(&p->mutex);
      while (p->running > 0) {
        list_wait(p);
        if (!interrupted) {
          ms->count = p->done;
          pthread_mutex_unlock(&p->mutex);
          if (monitor_fn(ms, &record) != 0) {
            interrupted = 1;
            atomic_store(&p->stop, 1);
          }
          pthread_mutex_lock(&p->mutex);
        }
      }
      pthread_mutex_unlock(&p->mutex);
      for (int i = 0; i < started; ++i) pthread_join(ids[i], 0);
      free(ids);
      if (interrupted || ms->jumped) return ORVANET_ERR_INTERRUPTED;
      if (p->failed < p->n_seq) return p->status;
      if (p->done == p->n_seq) {
        ms->count = p->done;
        return monitor_fn(ms, &record) != 0 ? ORVANET_ERR_INTERRUPTED : ORVANET_OK;
      }
      /* No worker had the storage for what remains: the calling thread
       * does the pass itself (a sequence done twice gives the same bits). */
      p->done = 0;
    } else {
      free(ids);
    }
  }
  {
    double *last = scratch_entries(p->longest);
    if (last == 0) {
      list_fail(p, 0, ORVANET_ERR_NO_MEMORY, -1);
      return ORVANET_ERR_NO_MEMORY;
    }
    for (int s = 0; s < p->n_seq; ++s) {
      int64_t at;
      const int status = list_one(p, s, last, &monitor, &at);
      if (status == ORVANET_OK) {
        /* The monitor between sequences at each hundredth of them (within
         * a sequence the library calls it every ORVANET_MONITOR_BLOCK
         * positions), so that many tiny sequences do not wait on R. */
        ++p->done;
        if ((int64_t)p->done * 100 / p->n_seq == (int64_t)(p->done - 1) * 100 / p->n_seq)
          continue;
        ms->count = p->done;
        if (monitor_fn(ms, &record) != 0) {
          free(last);
          return ORVANET_ERR_INTERRUPTED;
        }
        continue;
      }
      free(last);
      if (status != ORVANET_ERR_INTERRUPTED) list_fail(p, s, status, at);
      return status;
    }
    free(last);
  }
  return ORVANET_OK;
}

/* A list, one element per matrix of `list` (double n_s x K matrices, K =
 * length(init); the R code has checked them), of list(filtered, predicted,
 * smoothed, loglik) as orvr_smooth_call returns them, smoothed on
 * `threads` threads (0: one per core); `count` is a function of the
 * sequences done, or NULL. On failure c(status, where, sequence),
 * 0-based (where in the sequence, -1 when none is concerned; sequence -1
 * for an interruption). */
SEXP orvr_smooth_list_call(SEXP list, SEXP init, SEXP pi, SEXP threads, SEXP count) {
  static const char *parts[] = {"filtered", "predicted", "smoothed", "loglik", ""};
  const int n_seq = (int)XLENGTH(list), K = (int)XLENGTH(init);
  list_pass p;
  monitor_state ms;
  SEXP out, r;
  int status;
  if (TYPEOF(list) != VECSXP || TYPEOF(init) != REALSXP || K < 1 || TYPEOF(pi) != REALSXP ||
      XLENGTH(pi) != (R_xlen_t)K * K)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  out = PROTECT(Rf_allocVector(VECSXP, n_seq));
  p.n_seq = n_seq;
  p.K = K;
  p.input = (const double **)R_alloc((size_t)n_seq + 1, sizeof(double *));
  p.rows = (const int *)R_alloc((size_t)n_seq + 1, sizeof(int));
  p.out = (double **)R_alloc(4 * (size_t)n_seq + 1, sizeof(double *));
  p.init = REAL(init);
  p.pi = pi_rows(pi, K);
  p.longest = 1;
  for (int s = 0; s < n_seq; ++s) {
    SEXP e = VECTOR_ELT(list, s);
    int n, k;
    SEXP one;
    shape_of(e, init, pi, &n, &k);
    if (k != K) Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
    p.input[s] = REAL(e);
    ((int *)p.rows)[s] = n;
    one = result_list(parts, 3, n, K, e, p.out + 4 * (size_t)s);
    SET_VECTOR_ELT(out, s, one);
    SET_VECTOR_ELT(one, 3, Rf_allocVector(REALSXP, 1));
    p.out[4 * (size_t)s + 3] = REAL(VECTOR_ELT(one, 3));
    if ((int64_t)n * K > p.longest) p.longest = (int64_t)n * K;
  }
  monitor_start(&ms, R_NilValue, PROTECT(R_MakeUnwindCont()));
  ms.count_fn = Rf_isFunction(count) ? count : R_NilValue;
  pthread_mutex_init(&p.mutex, 0);
  pthread_cond_init(&p.changed, 0);
  p.next = p.running = p.done = 0;
  p.failed = INT32_MAX;
  p.status = ORVANET_OK;
  p.at = -1;
  atomic_init(&p.stop, 0);
  status = list_run(&p, threads_for(Rf_asInteger(threads), n_seq), &ms);
  pthread_cond_destroy(&p.changed);
  pthread_mutex_destroy(&p.mutex);
  monitor_resume(&ms);
  UNPROTECT(2);
  if (status == ORVANET_OK) return out;
  r = Rf_allocVector(INTSXP, 3);
  INTEGER(r)[0] = status;
  INTEGER(r)[1] = status == ORVANET_ERR_INTERRUPTED ? -1 : (int)p.at;
  INTEGER(r)[2] = status == ORVANET_ERR_INTERRUPTED || p.failed == INT32_MAX ? -1 : p.failed;
  return r;
}

/* Many sequences of a model on the library's threads
 *
 * The model's arrays as the .C wrappers take them (pi row-major), the
 * integer lengths of the sequences laid end to end in x (row-major
 * doubles), and the thread count (0: one per core). On failure
 * c(status, where, sequence): where 0-based in the whole of x (-1 when
 * none is concerned), sequence 0-based (-1 when none is named). */
static SEXP many_failure(int status, int64_t where, int32_t failed) {
  SEXP r = Rf_allocVector(INTSXP, 3);
  INTEGER(r)[0] = status;
  INTEGER(r)[1] = position(where);
  INTEGER(r)[2] = failed;
  return r;
}

static void many_shape(SEXP family, SEXP K, SEXP dim, SEXP init, SEXP pi, SEXP params,
                       SEXP lengths, SEXP x, orvanet_model *m, int64_t *n_total) {
  int64_t total = 0;
  if (TYPEOF(init) != REALSXP || TYPEOF(pi) != REALSXP || TYPEOF(params) != REALSXP ||
      TYPEOF(lengths) != INTSXP || TYPEOF(x) != REALSXP || XLENGTH(lengths) < 1)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  m->family = Rf_asInteger(family);
  m->K = Rf_asInteger(K);
  m->dim = Rf_asInteger(dim);
  m->init = REAL(init);
  m->pi = REAL(pi);
  m->params = REAL(params);
  if (m->K < 1 || XLENGTH(init) != m->K || XLENGTH(pi) != (R_xlen_t)m->K * m->K ||
      XLENGTH(params) != orvanet_params_size(m->family, m->K, m->dim))
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  for (R_xlen_t s = 0; s < XLENGTH(lengths); ++s) total += INTEGER(lengths)[s];
  if (XLENGTH(x) != (R_xlen_t)total * orvanet_obs_width(m->family, m->dim))
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  *n_total = total;
}

/* orvanet_smooth_many: list(smoothed, predicted), each n_total x K
 * row-major (predicted NULL unless asked for). */
SEXP orvr_smooth_many_call(SEXP family, SEXP K, SEXP dim, SEXP init, SEXP pi, SEXP params,
                           SEXP lengths, SEXP x, SEXP threads, SEXP want_predicted) {
  static const char *parts[] = {"smoothed", "predicted", ""};
  orvanet_model m;
  int64_t n_total, w = -1;
  int32_t f = -1;
  int status;
  SEXP out;
  monitor_state ms;
  orvanet_monitor monitor = {monitor_fn, &ms};
  many_shape(family, K, dim, init, pi, params, lengths, x, &m, &n_total);
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, (R_xlen_t)n_total * m.K));
  if (Rf_asLogical(want_predicted) == TRUE)
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, (R_xlen_t)n_total * m.K));
  monitor_start(&ms, R_NilValue, PROTECT(R_MakeUnwindCont()));
  status = orvanet_smooth_many(&m, (int32_t)XLENGTH(lengths), INTEGER(lengths), REAL(x), 0,
                               VECTOR_ELT(out, 1) == R_NilValue ? 0 : REAL(VECTOR_ELT(out, 1)),
                               REAL(VECTOR_ELT(out, 0)), 0, 0, 0, Rf_asInteger(threads), &w, &f,
                               &monitor);
  monitor_resume(&ms);
  UNPROTECT(2);
  return status == ORVANET_OK ? out : many_failure(status, w, f);
}

/* orvanet_viterbi_many: list(path, log_prob), the path 0-based. */
SEXP orvr_viterbi_many_call(SEXP family, SEXP K, SEXP dim, SEXP init, SEXP pi, SEXP params,
                            SEXP lengths, SEXP x, SEXP threads) {
  static const char *parts[] = {"path", "log_prob", ""};
  orvanet_model m;
  int64_t n_total, w = -1;
  int32_t f = -1;
  int status;
  SEXP out;
  monitor_state ms;
  orvanet_monitor monitor = {monitor_fn, &ms};
  many_shape(family, K, dim, init, pi, params, lengths, x, &m, &n_total);
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, (R_xlen_t)n_total));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, XLENGTH(lengths)));
  monitor_start(&ms, R_NilValue, PROTECT(R_MakeUnwindCont()));
  status = orvanet_viterbi_many(&m, (int32_t)XLENGTH(lengths), INTEGER(lengths), REAL(x),
                                INTEGER(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
                                Rf_asInteger(threads), &w, &f, &monitor);
  monitor_resume(&ms);
  UNPROTECT(2);
  return status == ORVANET_OK ? out : many_failure(status, w, f);
}

/* Smoothing on row-major arrays */

void orvr_loglik(const int *n, const double *z, double *loglik) { *loglik = orvanet_loglik(*n, z); }

/* orvanet_log of each of n values. */
void orvr_log(const int *n, const double *x, double *out) {
  for (int i = 0; i < *n; ++i) out[i] = orvanet_log(x[i]);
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

/* The missing values (NaN) of n observations x (orvanet_count_missing):
 * *count all of them (a Gaussian row's missing dimensions each), *rows the
 * observations missing whole; both -1 for arguments the library refuses. */
void orvr_count_missing(const int *family, const int *dim, const int *n, const double *x,
                        double *count, double *rows) {
  int64_t whole = -1;
  const int64_t c = orvanet_count_missing(*family, *dim, *n, x, &whole);
  *count = (double)c;
  *rows = c < 0 ? -1.0 : (double)whole;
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

/* The statistics of sequence s go to stats + s * orvanet_stats_size(...),
 * computed on *threads threads (0: one per core); on failure *failed is
 * the sequence's index (-1 when none is concerned). */
void orvr_estep_many(const int *family, const int *K, const int *dim, double *init,
                     double *pi, double *params, const int *n_seq, const int *lengths,
                     const double *x, double *stats, int *status, int *where, int *failed,
                     const int *threads) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  int64_t w = -1;
  int32_t f = -1;
  *status = orvanet_estep_many_threads(&m, *n_seq, lengths, x, stats, &w, &f, *threads);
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

/* The chain's options (R/chain.R's .chain_options): NULL for none, or
 * list(start, fixed, given, init_prior, pi_prior, stickiness, init, pi,
 * params, means_prior, means_weight, covars_prior, covars_weight,
 * lambdas_prior, lambdas_weight), the priors NULL or doubles, init, pi and
 * params the given values (copied into the model that orvanet_fit starts
 * from). 0 when the shapes disagree. */
static int chain_options(SEXP chain, orvanet_fit_options *o, orvanet_model *m, int64_t size) {
  const R_xlen_t k = m->K;
  SEXP init_prior, pi_prior, init, pi, params;
  const double **emission[6];
  if (chain == R_NilValue) return 1;
  if (TYPEOF(chain) != VECSXP || XLENGTH(chain) != 15) return 0;
  emission[0] = &o->means_prior;
  emission[1] = &o->means_weight;
  emission[2] = &o->covars_prior;
  emission[3] = &o->covars_weight;
  emission[4] = &o->lambdas_prior;
  emission[5] = &o->lambdas_weight;
  for (int i = 0; i < 6; ++i) {
    SEXP a = VECTOR_ELT(chain, 9 + i);
    const R_xlen_t want = i < 4 ? k * (R_xlen_t)m->dim : k;
    if (a != R_NilValue && (TYPEOF(a) != REALSXP || XLENGTH(a) != want)) return 0;
    *emission[i] = a == R_NilValue ? NULL : REAL(a);
  }
  init_prior = VECTOR_ELT(chain, 3);
  pi_prior = VECTOR_ELT(chain, 4);
  init = VECTOR_ELT(chain, 6);
  pi = VECTOR_ELT(chain, 7);
  params = VECTOR_ELT(chain, 8);
  if ((init_prior != R_NilValue && (TYPEOF(init_prior) != REALSXP || XLENGTH(init_prior) != k)) ||
      (pi_prior != R_NilValue && (TYPEOF(pi_prior) != REALSXP || XLENGTH(pi_prior) != k * k)) ||
      TYPEOF(init) != REALSXP || XLENGTH(init) != k || TYPEOF(pi) != REALSXP ||
      XLENGTH(pi) != k * k || TYPEOF(params) != REALSXP || XLENGTH(params) != size)
    return 0;
  o->start = Rf_asInteger(VECTOR_ELT(chain, 0));
  o->fixed = Rf_asInteger(VECTOR_ELT(chain, 1));
  o->given = Rf_asInteger(VECTOR_ELT(chain, 2));
  o->init_prior = init_prior == R_NilValue ? NULL : REAL(init_prior);
  o->pi_prior = pi_prior == R_NilValue ? NULL : REAL(pi_prior);
  o->stickiness = Rf_asReal(VECTOR_ELT(chain, 5));
  memcpy(m->init, REAL(init), (size_t)k * sizeof(double));
  memcpy(m->pi, REAL(pi), (size_t)(k * k) * sizeof(double));
  memcpy(m->params, REAL(params), (size_t)size * sizeof(double));
  return 1;
}

/* orvanet_fit over sequences of `lengths` (integer) laid end to end in x
 * (double, row-major): a fresh model (family, K, dim), with n_init,
 * n_iter, tol, seed (a double holding a whole number) and var_floor (< 0
 * for the library's default) as options, and `progress` (an R function of
 * the 0-based restart, the E-steps of that restart done and the last
 * log-likelihood, or NULL) called after each E-step. Returns list(init,
 * pi, params, history, converged, status, where): history holds the kept
 * restart's log-likelihoods, and on failure status and where (0-based, -1
 * for none) say why. The callback also checks for interrupts (see
 * Interrupts and progress). The E-steps run on `threads` threads (0: one
 * per core; 1: the calling thread alone): the same bits for every count.
 * `chain`: the chain's options (see chain_options), or NULL. */
SEXP orvr_fit_call(SEXP family, SEXP K, SEXP dim, SEXP lengths, SEXP x, SEXP n_init,
                   SEXP n_iter, SEXP tol, SEXP seed, SEXP var_floor, SEXP progress,
                   SEXP threads, SEXP chain) {
  static const char *parts[] = {"init", "pi", "params", "history", "converged", "status",
                                "where", ""};
  const int k = Rf_asInteger(K), d = Rf_asInteger(dim), code = Rf_asInteger(family);
  const int iterations = Rf_asInteger(n_iter);
  const int64_t size = orvanet_params_size(code, k, d);
  orvanet_model m;
  orvanet_fit_options o = {0};
  int32_t nh = 0, conv = 0;
  int64_t w = -1;
  int status;
  SEXP out, history;
  monitor_state ms;
  if (size < 1 || iterations < 0 || iterations == INT32_MAX || TYPEOF(lengths) != INTSXP ||
      TYPEOF(x) != REALSXP || TYPEOF(var_floor) != REALSXP || XLENGTH(var_floor) < 1)
    Rf_error("orvanet: the glue was given arguments of disagreeing shapes");
  out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, k));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, (R_xlen_t)k * k));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, (R_xlen_t)size));
  SET_VECTOR_ELT(out, 3, history = Rf_allocVector(REALSXP, (R_xlen_t)iterations + 1));
  m.family = code;
  m.K = k;
  m.dim = d;
  m.init = REAL(VECTOR_ELT(out, 0));
  m.pi = REAL(VECTOR_ELT(out, 1));
  m.params = REAL(VECTOR_ELT(out, 2));
  if (!chain_options(chain, &o, &m, size)) {
    UNPROTECT(1);
    Rf_error("orvanet: the glue was given chain options of disagreeing shapes");
  }
  monitor_start(&ms, Rf_isFunction(progress) ? progress : R_NilValue,
                PROTECT(R_MakeUnwindCont()));
  o.n_init = Rf_asInteger(n_init);
  o.n_iter = iterations;
  o.tol = Rf_asReal(tol);
  o.seed = (uint64_t)Rf_asReal(seed);
  o.var_floor = REAL(var_floor)[0];
  o.n_threads = Rf_asInteger(threads);
  o.progress = monitor_fn;
  o.progress_data = &ms;
  status = orvanet_fit(&m, (int32_t)XLENGTH(lengths), INTEGER(lengths), REAL(x), &o,
                       REAL(history), &nh, &conv, &w);
  monitor_resume(&ms);
  SET_VECTOR_ELT(out, 3, Rf_lengthgets(history, status == ORVANET_OK ? nh : 0));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(conv == 1));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(position(w)));
  UNPROTECT(2);
  return out;
}

/* Sampling */

/* The sample drawn with seed + offset (offset >= 0, added in 64 bits, so
 * replicates past a seed of 2^53 stay exact). */
void orvr_sample(const int *family, const int *K, const int *dim, double *init, double *pi,
                 double *params, const int *n, const double *seed, const int *offset,
                 double *x, int *states, int *status) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  *status = orvanet_sample(&m, *n, (uint64_t)*seed + (uint64_t)*offset, x, states);
}

/* orvr_sample with the values at the non-zero entries of mask (the shape
 * of x) left missing (NaN); the rest the same bits as without a mask. */
void orvr_sample_masked(const int *family, const int *K, const int *dim, double *init,
                        double *pi, double *params, const int *n, const double *seed,
                        const int *offset, const int *mask, double *x, int *states,
                        int *status) {
  orvanet_model m = model_of(family, K, dim, init, pi, params);
  *status = orvanet_sample_masked(&m, *n, (uint64_t)*seed + (uint64_t)*offset, mask, x, states);
}

/* Limits */

/* ORVANET_MAX_SYMBOLS, the most symbols of the categorical family. */
SEXP orvr_max_symbols(void) { return Rf_ScalarInteger(ORVANET_MAX_SYMBOLS); }

/* Registration */

#define I INTSXP
#define D REALSXP
static R_NativePrimitiveArgType forward_t[] = {D, D, D, I, I, D};
static R_NativePrimitiveArgType backward_t[] = {D, D, I, I, D, D};
static R_NativePrimitiveArgType loglik_t[] = {I, D, D};
static R_NativePrimitiveArgType log_t[] = {I, D, D};
static R_NativePrimitiveArgType size_t_[] = {I, I, I, I};
static R_NativePrimitiveArgType loglik_rows_t[] = {I, I, I, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType emission_t[] = {I, I, I, D, D, D, I, D, D, I, D, I, I};
static R_NativePrimitiveArgType estep_t[] = {I, I, I, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType estep_many_t[] = {I, I, I, D, D, D, I, I, D, D, I, I, I, I};
static R_NativePrimitiveArgType stats_add_t[] = {I, I, D, D};
static R_NativePrimitiveArgType mstep_t[] = {I, I, I, D, D, D, D, D, D, D, D, I};
static R_NativePrimitiveArgType init_model_t[] = {I, I, I, D, D, D, I, D, D, I, I, I};
static R_NativePrimitiveArgType fit_done_t[] = {D, I, I, D, I};
static R_NativePrimitiveArgType order_t[] = {I, I, I, D, D, D};
static R_NativePrimitiveArgType mstep_centred_t[] = {I, I, I, D, D, D, D, D, D, D, D, D, I};
static R_NativePrimitiveArgType estep_many_centred_t[] = {I, I, I, D, D, D, I, I, D, D, D, I, I, I};
static R_NativePrimitiveArgType recentre_t[] = {I, I, I, D, D, D, D, D, I, D, D, I, I};
static R_NativePrimitiveArgType var_floor_t[] = {I, I, D, D, I, I};
static R_NativePrimitiveArgType sample_t[] = {I, I, I, D, D, D, I, D, I, D, I, I};
static R_NativePrimitiveArgType sample_masked_t[] = {I, I, I, D, D, D, I, D, I, I, D, I, I};
static R_NativePrimitiveArgType count_missing_t[] = {I, I, I, D, D, D};
#undef I
#undef D

#define ROUTINE(name, types) {#name, (DL_FUNC)&name, sizeof(types) / sizeof(types[0]), types}
static const R_CMethodDef routines[] = {
    ROUTINE(Forward, forward_t),
    ROUTINE(Backward, backward_t),
    ROUTINE(orvr_loglik, loglik_t),
    ROUTINE(orvr_log, log_t),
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
    ROUTINE(orvr_sample, sample_t),
    ROUTINE(orvr_sample_masked, sample_masked_t),
    ROUTINE(orvr_count_missing, count_missing_t),
    {0, 0, 0, 0}};
#undef ROUTINE

/* A family of one's own (glue_family.c). */
SEXP orvr_fit_user_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP orvr_user_smooth_call(SEXP, SEXP, SEXP, SEXP);
SEXP orvr_user_viterbi_call(SEXP, SEXP, SEXP, SEXP);
/* Markov-switching regression (glue_regression.c). */
SEXP orvr_regression_fit_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                              SEXP);
SEXP orvr_regression_smooth_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP orvr_regression_viterbi_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

SEXP orvr_covariance_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                          SEXP); /* glue_inference.c */
#define CALL(name, n) {#name, (DL_FUNC)&name, n}
static const R_CallMethodDef calls[] = {
    CALL(orvr_filter_call, 3),
    CALL(orvr_backward_call, 2),
    CALL(orvr_smooth_call, 3),
    CALL(orvr_max_symbols, 0),
    CALL(orvr_viterbi_call, 3),
    CALL(orvr_fit_call, 13),
    CALL(orvr_smooth_list_call, 5),
    CALL(orvr_smooth_many_call, 10),
    CALL(orvr_viterbi_many_call, 9),
    CALL(orvr_fit_user_call, 10),
    CALL(orvr_user_smooth_call, 4),
    CALL(orvr_user_viterbi_call, 4),
    CALL(orvr_regression_fit_call, 15),
    CALL(orvr_regression_smooth_call, 13),
    CALL(orvr_regression_viterbi_call, 13),
    CALL(orvr_covariance_call, 11),
    ORVR_AR_CALLS,
    {0, 0, 0}};
#undef CALL

void R_init_orvanet(DllInfo *dll) {
  R_registerRoutines(dll, routines, calls, 0, 0);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
