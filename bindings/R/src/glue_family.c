/*
 * glue_family.c - a family of one's own from R: the callbacks of
 * orvanet_fit_user run R closures, and the smoothing and decoding of a
 * user family's log-likelihoods (hmm_family, family.R).
 *
 * Contents
 *   - safe_call: evaluates an R call so that no R error, interrupt or other
 *     jump ever unwinds through the models library's frames
 *     (R_tryCatchError inside R_ToplevelExec); a failure is noted and the
 *     callback returns non-zero, and family.R raises the R error once
 *     orvanet_fit_user has returned
 *   - the six callbacks, each calling one closure of the environment that
 *     family.R builds (loglik, mstep, start, keep, keys, relabel)
 *   - orvr_fit_user_call (.Call): the fit
 *   - orvr_user_smooth_call, orvr_user_viterbi_call (.Call): smoothing and
 *     Viterbi decoding of sequences from their log-likelihoods, through
 *     orvanet_scale_log_likelihoods, orvanet_smooth, orvanet_loglik_scaled
 *     and orvanet_viterbi_log
 *
 * The closures work on R's side of the data; the C side only moves the
 * log-likelihoods (row-major n x K: family.R hands over the transpose of
 * its n x K matrix), the weights and the keys. Everything runs on the
 * calling thread, as orvanet_fit_user requires.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define R_NO_REMAP
#include <Rinternals.h>

#include "orvanet_models.h"

/* What the callbacks share: the closures, a protected list where the
 * failure's condition is kept, and the fit's shape. */
typedef struct {
  SEXP env;    /* the closures */
  SEXP keep;   /* VECSXP of 1: the condition of the first failure */
  int K;
  int failed;      /* a closure raised an R error (kept in keep[0]) */
  int jumped;      /* a jump other than an error (an interrupt) was stopped */
} family_state;

typedef struct {
  SEXP call, result;
  family_state *state;
  int error;
} eval_job;

static SEXP eval_body(void *data) {
  eval_job *job = (eval_job *)data;
  return Rf_eval(job->call, R_GlobalEnv);
}

static SEXP eval_handler(SEXP condition, void *data) {
  eval_job *job = (eval_job *)data;
  job->error = 1;
  if (VECTOR_ELT(job->state->keep, 0) == R_NilValue) SET_VECTOR_ELT(job->state->keep, 0, condition);
  return R_NilValue;
}

static void eval_top(void *data) {
  eval_job *job = (eval_job *)data;
  job->result = R_tryCatchError(eval_body, job, eval_handler, job);
}

/* Evaluates `call`; its value in *out (unprotected: protect it at once), or
 * 1 when it raised an error (kept) or was stopped by another jump. */
static int safe_call(family_state *s, SEXP call, SEXP *out) {
  eval_job job = {call, R_NilValue, s, 0};
  if (!R_ToplevelExec(eval_top, &job)) {
    s->jumped = 1;
    return 1;
  }
  if (job.error) {
    s->failed = 1;
    return 1;
  }
  *out = job.result;
  return 0;
}

/* Calls closure `name` of the environment with `arg` (R_NilValue: none). */
static int call_closure(family_state *s, const char *name, SEXP arg, SEXP *out) {
  SEXP fn = Rf_findVarInFrame(s->env, Rf_install(name));
  SEXP call = arg == R_NilValue ? Rf_lang1(fn) : Rf_lang2(fn, arg);
  PROTECT(call);
  SEXP result = R_NilValue;
  const int bad = safe_call(s, call, &result);
  UNPROTECT(1);
  if (out != NULL) *out = result;
  return bad;
}

static int cb_loglik(void *data, int64_t n, const double *x, int32_t K, double *logp) {
  family_state *s = (family_state *)data;
  (void)x;
  SEXP v;
  if (call_closure(s, "loglik", R_NilValue, &v)) return 1;
  /* family.R checks the shape; this is the last guard before the copy. */
  if (TYPEOF(v) != REALSXP || (int64_t)XLENGTH(v) != n * K) return 1;
  memcpy(logp, REAL(v), (size_t)(n * K) * sizeof(double));
  return 0;
}

static int cb_mstep(void *data, int64_t n, const double *x, int32_t K, const double *w) {
  family_state *s = (family_state *)data;
  (void)x;
  SEXP weights = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)(n * K)));
  memcpy(REAL(weights), w, (size_t)(n * K) * sizeof(double));
  const int bad = call_closure(s, "mstep", weights, NULL);
  UNPROTECT(1);
  return bad;
}

static int cb_start(void *data, int64_t n, const double *x, int32_t K, int32_t restart, uint64_t seed) {
  family_state *s = (family_state *)data;
  (void)n, (void)x, (void)K, (void)seed;
  SEXP r = PROTECT(Rf_ScalarInteger(restart));
  const int bad = call_closure(s, "start", r, NULL);
  UNPROTECT(1);
  return bad;
}

static int cb_keep(void *data, int32_t action) {
  family_state *s = (family_state *)data;
  SEXP a = PROTECT(Rf_ScalarInteger(action));
  const int bad = call_closure(s, "keep", a, NULL);
  UNPROTECT(1);
  return bad;
}

static int cb_keys(void *data, int32_t K, double *keys) {
  family_state *s = (family_state *)data;
  SEXP v;
  if (call_closure(s, "keys", R_NilValue, &v)) return 1;
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != K) return 1;
  memcpy(keys, REAL(v), (size_t)K * sizeof(double));
  return 0;
}

static int cb_relabel(void *data, int32_t K, const int32_t *order) {
  family_state *s = (family_state *)data;
  SEXP o = PROTECT(Rf_allocVector(INTSXP, K));
  for (int32_t k = 0; k < K; ++k) INTEGER(o)[k] = order[k];
  const int bad = call_closure(s, "relabel", o, NULL);
  UNPROTECT(1);
  return bad;
}

static SEXP check_body(void *unused) {
  (void)unused;
  R_CheckUserInterrupt();
  return R_NilValue;
}

static void check_top(void *data) { R_tryCatchError(check_body, NULL, eval_handler, data); }

/* Ctrl-C and R's time limits stop the fit between passes: an interrupt is
 * noted (family.R signals it again), the error of a time limit kept. */
static int progress_fn(void *data, const orvanet_progress *p) {
  family_state *s = (family_state *)data;
  (void)p;
  eval_job job = {R_NilValue, R_NilValue, s, 0};
  if (!R_ToplevelExec(check_top, &job)) {
    s->jumped = 1;
    return 1;
  }
  if (job.error) {
    s->failed = 1;
    return 1;
  }
  return 0;
}

/*
 * orvr_fit_user_call(env, K, lengths, x, width, n_init, n_iter, tol, seed,
 * ordered): x the observations as a double vector, row-major (width values
 * a row, NA_real_ for missing values). Returns list(status, where (0-based),
 * callback (0-based code or -1), init, pi, history, converged, error (the
 * condition, or NULL), interrupted).
 */
SEXP orvr_fit_user_call(SEXP env, SEXP K_, SEXP lengths, SEXP x, SEXP width, SEXP n_init, SEXP n_iter,
                        SEXP tol, SEXP seed, SEXP ordered) {
  const int K = Rf_asInteger(K_);
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 1));
  family_state s = {env, keep, K, 0, 0};
  orvanet_user_family fam;
  fam.width = Rf_asInteger(width);
  fam.data = &s;
  fam.log_likelihood = cb_loglik;
  fam.m_step = cb_mstep;
  fam.start = cb_start;
  fam.keep = cb_keep;
  fam.order_keys = Rf_asLogical(ordered) == TRUE ? cb_keys : NULL;
  fam.relabel = Rf_asLogical(ordered) == TRUE ? cb_relabel : NULL;
  orvanet_fit_options o;
  memset(&o, 0, sizeof o);
  o.n_init = Rf_asInteger(n_init);
  o.n_iter = Rf_asInteger(n_iter);
  o.tol = Rf_asReal(tol);
  o.seed = (uint64_t)Rf_asReal(seed);
  o.var_floor = -1.0;
  o.progress = progress_fn;
  o.progress_data = &s;
  o.n_threads = 1;
  SEXP init = PROTECT(Rf_allocVector(REALSXP, K));
  SEXP pi = PROTECT(Rf_allocMatrix(REALSXP, K, K));
  SEXP history = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)o.n_iter + 1));
  double *pi_rows = (double *)R_alloc((size_t)K * (size_t)K, sizeof(double));
  int32_t n_history = 0, converged = 0, failed = -1;
  int64_t where = -1;
  const int status = orvanet_fit_user(&fam, K, (int32_t)XLENGTH(lengths), INTEGER(lengths), REAL(x), &o,
                                      REAL(init), pi_rows, REAL(history), &n_history, &converged, &where,
                                      &failed);
  /* pi to R's column-major matrix. */
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) REAL(pi)[i + (size_t)j * K] = pi_rows[(size_t)i * K + j];
  static const char *parts[] = {"status", "where", "callback", "init", "pi", "history", "converged",
                                "error", "interrupted", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SEXP hist = PROTECT(Rf_allocVector(REALSXP, n_history));
  if (n_history > 0) memcpy(REAL(hist), REAL(history), (size_t)n_history * sizeof(double));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)where));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(failed));
  SET_VECTOR_ELT(out, 3, init);
  SET_VECTOR_ELT(out, 4, pi);
  SET_VECTOR_ELT(out, 5, hist);
  SET_VECTOR_ELT(out, 6, Rf_ScalarLogical(converged != 0));
  SET_VECTOR_ELT(out, 7, VECTOR_ELT(keep, 0));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(s.jumped != 0));
  UNPROTECT(6);
  return out;
}

/* The row-major n x K block of sequence rows [start, start + n) of R's
 * column-major N x K matrix m. */
static void rows_of(const double *m, R_xlen_t N, int K, R_xlen_t start, int n, double *out) {
  for (int t = 0; t < n; ++t)
    for (int k = 0; k < K; ++k) out[(size_t)t * K + k] = m[start + t + (R_xlen_t)k * N];
}

/*
 * orvr_user_smooth_call(logp, init, pi, lengths): logp the N x K matrix of
 * log-likelihoods (0 at missing rows), pi R's K x K matrix. Returns
 * list(status, where (0-based, in the whole), loglik (per sequence),
 * smoothed (N x K)).
 */
SEXP orvr_user_smooth_call(SEXP logp, SEXP init, SEXP pi, SEXP lengths) {
  const R_xlen_t N = Rf_nrows(logp);
  const int K = Rf_ncols(logp), n_seq = (int)XLENGTH(lengths);
  int longest = 0;
  for (int s = 0; s < n_seq; ++s)
    if (INTEGER(lengths)[s] > longest) longest = INTEGER(lengths)[s];
  SEXP smoothed = PROTECT(Rf_allocMatrix(REALSXP, (int)N, K));
  SEXP loglik = PROTECT(Rf_allocVector(REALSXP, n_seq));
  const size_t nk = (size_t)longest * (size_t)K;
  double *work = (double *)R_alloc(5 * nk + 2 * (size_t)longest + (size_t)K * K, sizeof(double));
  double *lp = work, *emis = lp + nk, *f = emis + nk, *g = f + nk, *tau = g + nk, *z = tau + nk, *off = z + longest,
         *pr = off + longest;
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) pr[(size_t)i * K + j] = REAL(pi)[i + (size_t)j * K];
  int status = ORVANET_OK;
  int64_t where = -1, at = -1;
  R_xlen_t start = 0;
  for (int s = 0; s < n_seq && status == ORVANET_OK; ++s) {
    const int n = INTEGER(lengths)[s];
    rows_of(REAL(logp), N, K, start, n, lp);
    status = orvanet_scale_log_likelihoods(n, K, lp, emis, off, &at);
    if (status == ORVANET_OK) status = orvanet_smooth(n, K, emis, REAL(init), pr, f, g, tau, z, NULL, &at);
    if (status != ORVANET_OK) {
      where = start + at;
      break;
    }
    REAL(loglik)[s] = orvanet_loglik_scaled(n, z, off);
    for (int t = 0; t < n; ++t)
      for (int k = 0; k < K; ++k) REAL(smoothed)[start + t + (R_xlen_t)k * N] = tau[(size_t)t * K + k];
    start += n;
  }
  static const char *parts[] = {"status", "where", "loglik", "smoothed", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)where));
  SET_VECTOR_ELT(out, 2, loglik);
  SET_VECTOR_ELT(out, 3, smoothed);
  UNPROTECT(3);
  return out;
}

/*
 * orvr_user_viterbi_call(logp, init, pi, lengths): the Viterbi path of each
 * sequence (0-based states, over all N rows) and the sum of their
 * log-probabilities. Returns list(status, where, path, log_prob).
 */
SEXP orvr_user_viterbi_call(SEXP logp, SEXP init, SEXP pi, SEXP lengths) {
  const R_xlen_t N = Rf_nrows(logp);
  const int K = Rf_ncols(logp), n_seq = (int)XLENGTH(lengths);
  int longest = 0;
  for (int s = 0; s < n_seq; ++s)
    if (INTEGER(lengths)[s] > longest) longest = INTEGER(lengths)[s];
  SEXP path = PROTECT(Rf_allocVector(INTSXP, N));
  const size_t nk = (size_t)longest * (size_t)K;
  double *work = (double *)R_alloc(nk + (size_t)K + (size_t)K * K, sizeof(double));
  double *lp = work, *li = lp + nk, *lpi = li + K;
  for (int i = 0; i < K; ++i) {
    li[i] = orvanet_log(REAL(init)[i]);
    for (int j = 0; j < K; ++j) lpi[(size_t)i * K + j] = orvanet_log(REAL(pi)[i + (size_t)j * K]);
  }
  int status = ORVANET_OK;
  int64_t where = -1, at = -1;
  double total = 0.0;
  R_xlen_t start = 0;
  for (int s = 0; s < n_seq; ++s) {
    const int n = INTEGER(lengths)[s];
    double prob = 0.0;
    rows_of(REAL(logp), N, K, start, n, lp);
    status = orvanet_viterbi_log(n, K, lp, li, lpi, INTEGER(path) + start, &prob, &at);
    if (status != ORVANET_OK) {
      where = start + at;
      break;
    }
    total = total + prob;
    start += n;
  }
  static const char *parts[] = {"status", "where", "path", "log_prob", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)where));
  SET_VECTOR_ELT(out, 2, path);
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(total));
  UNPROTECT(2);
  return out;
}
