/*
 * orvanet_models.h - fitting, decoding and simulating hidden Markov chains
 * on top of the orvanet recursions: the library behind the command line,
 * the Python package and the R package.
 *
 * Contents
 *   1. Conventions: layouts, status codes, missing observations,
 *      ORVANET_MAX_SYMBOLS, progress and interruption (orvanet_progress,
 *      orvanet_monitor), the deterministic log and exp
 *   2. Smoothing on row-major arrays: orvanet_filter, orvanet_backward, orvanet_smooth,
 *      orvanet_smooth_monitored
 *   3. Viterbi decoding: orvanet_viterbi, orvanet_viterbi_log,
 *      orvanet_viterbi_log_monitored
 *   4. Models and emission families (Gaussian, Poisson, categorical,
 *      negative binomial, gamma, Bernoulli; the iterative M-steps):
 *      orvanet_model, orvanet_params_size, orvanet_log_likelihoods,
 *      orvanet_emission_likelihoods, orvanet_count_missing
 *   5. Baum-Welch, in pieces: orvanet_stats_size, orvanet_estep, orvanet_estep_many,
 *      orvanet_estep_centred, orvanet_estep_many_centred, orvanet_stats_add,
 *      orvanet_recentre, orvanet_mstep, orvanet_init_model, orvanet_fit_done,
 *      orvanet_order_states, orvanet_default_var_floor
 *   6. Baum-Welch, whole: orvanet_fit_options, orvanet_fit
 *   7. Sampling: orvanet_sample, orvanet_sample_masked
 *   8. Many sequences on several threads: orvanet_estep_many_threads,
 *      orvanet_smooth_many, orvanet_viterbi_many (and orvanet_fit's
 *      n_threads)
 *   9. Gaussian covariance types (full, tied, spherical) and Gaussian
 *      mixture emissions: their families, layouts, densities, M-steps and
 *      the record of a floored covariance; ORVANET_COV_MAX_DIM,
 *      ORVANET_GMM_DIM, ORVANET_ERR_NOT_POSITIVE_DEFINITE
 *
 * 1. Conventions
 *
 * Every matrix here is row-major (C order): element [t][j] of an n x K
 * matrix lies at index t * K + j. Rows are positions, columns states;
 * pi[i * K + j] is the probability of moving from state i to state j.
 *
 * Smoothing lays row-address arrays (the orvanet "Mat" form) over the
 * caller's rows and calls the orvanet building blocks CalculF0, CalculF,
 * CalculTauN and CalculTau, so F, G and Tau are, bit for bit, what the
 * orvanet entry points Forward and Backward give for the same values.
 *
 * Functions return an int status, ORVANET_OK (0) or one of the codes
 * below; where a status concerns a position (or an observation), *where
 * receives its 0-based index when `where` is not NULL (it is left alone
 * for the other statuses). On failure the
 * output arrays hold unspecified values. Nothing is printed.
 *
 * Missing observations. A NaN in x (any NaN; an infinity stays bad data,
 * ORVANET_ERR_DATA) is a value that was not observed. A wholly missing
 * observation carries no information: its log-likelihood is 0 (its
 * likelihood 1) under every state, so the chain runs through it, and
 * filtering, smoothing, Viterbi decoding and the E-step take it as they
 * take any other. A Gaussian row with some dimensions missing has the
 * marginal density of the observed ones (the diagonal density's sum skips
 * the missing dimensions). At a gap the smoothed probabilities are then the
 * chain's prediction of the state from the observations on both sides
 * (those before it carried forward, those after it carried back), and the
 * one-step predictions there are the prediction from the left alone. The
 * log-likelihoods reported (orvanet_estep, orvanet_fit) are those of the
 * observed values alone. The M-step's sums skip what is missing; the
 * starts and the default variance floors use the observed values only. A
 * sequence with no observed value at all (ORVANET_ERR_ALL_MISSING) and a
 * dimension with none (ORVANET_ERR_DIM_MISSING) are refused by the
 * functions that fit.
 * orvanet_count_missing counts the gaps of a data set.
 *
 * The logarithms and exponentials of this library (log-likelihoods,
 * Viterbi scores, emission densities, sampling) are its own, built from
 * IEEE additions, multiplications and divisions only, within 1 ulp of the
 * exact value: they give the same bits on every CPU and C library, which
 * the platform's log and exp do not promise.
 *
 * Every function is re-entrant and keeps no state; calls on distinct
 * output arrays may run on any threads at the same time. Functions that
 * need working storage obtain it with malloc and release it before they
 * return (ORVANET_ERR_NO_MEMORY if it cannot be had). Only the functions
 * of section 8 and orvanet_fit start threads of their own (see section 8);
 * every thread they start has ended when they return.
 */
#ifndef ORVANET_MODELS_H
#define ORVANET_MODELS_H

#include <stdint.h>

#if defined(ORVANET_MODELS_BUILDING) && defined(__GNUC__)
#define ORVANET_MODELS_API __attribute__((visibility("default")))
#else
#define ORVANET_MODELS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ORVANET_OK = 0,
  /* a dimension, option or pointer is out of range */
  ORVANET_ERR_ARGUMENT = 1,
  /* working storage could not be obtained */
  ORVANET_ERR_NO_MEMORY = 2,
  /* the normaliser at *where is zero: every state that can be reached there
   * has zero likelihood for the observation */
  ORVANET_ERR_ZERO_NORMALISER = 3,
  /* the normaliser at *where is infinite or NaN (likelihoods too large) */
  ORVANET_ERR_OVERFLOW = 4,
  /* the prediction at *where is not finite (pi too large) */
  ORVANET_ERR_PREDICTION = 5,
  /* the smoothed probabilities at *where are not finite: a state with
   * positive probability at *where + 1 has a zero prediction from *where */
  ORVANET_ERR_SMOOTHED = 6,
  /* the observation at *where lies outside the family's support (an
   * infinity; a negative or non-integer count; a symbol outside 0..M-1;
   * a gamma value that is not positive; a Bernoulli mark other than 0, 1);
   * NaN is not bad data but a missing value (see Conventions) */
  ORVANET_ERR_DATA = 7,
  /* the data's spread is outside what a double can hold for a start: the
   * variance of a column (Gaussian) or its mean (Poisson) is not finite, or
   * (Gaussian) a non-constant column's variance is below the smallest
   * normal double. Concerns no position; for the Gaussian, *where receives
   * the 0-based dimension concerned. */
  ORVANET_ERR_RANGE = 8,
  /* the caller's progress callback returned non-zero: the call stopped
   * between two passes and its outputs hold unspecified values */
  ORVANET_ERR_INTERRUPTED = 9,
  /* every observation of a sequence is missing (NaN): *where receives the
   * 0-based index of the sequence (and orvanet_estep_many's
   * *failed_sequence too; 0 for orvanet_estep) */
  ORVANET_ERR_ALL_MISSING = 10,
  /* every value of a dimension of the data is missing (NaN), so that it
   * has no start: *where receives the 0-based dimension (0 for the Poisson
   * and categorical families) */
  ORVANET_ERR_DIM_MISSING = 11
};

/* The largest number of symbols M of the categorical family, checked
 * before anything is allocated (symbols are the codes 0 .. M - 1). */
#define ORVANET_MAX_SYMBOLS 100000

/*
 * Progress and interruption. A long call (orvanet_fit, and the _monitored
 * forms of smoothing and Viterbi decoding) calls `fn(data, &progress)`
 * between iterations and at least every ORVANET_MONITOR_BLOCK positions of
 * a pass, always from the thread that made the call. A non-zero return
 * stops the call with ORVANET_ERR_INTERRUPTED; nothing the caller owns is
 * left half-changed except the outputs, which are then unspecified. The
 * callback never changes a result: the same call with or without one gives
 * the same bits.
 *
 * A pass counts its positions in `done` and `total`: smoothing counts each
 * position twice (filtering, then smoothing: total = 2n), Viterbi once
 * (total = n), an E-step of a fit twice over all its sequences (total =
 * 2 x the observations of all sequences). On one thread, the calls within
 * a pass come when done reaches ORVANET_MONITOR_BLOCK, 2 x
 * ORVANET_MONITOR_BLOCK, ..., however the pass is cut into sequences (on
 * several, see section 8). orvanet_fit calls once more after
 * each E-step, with done = total, the E-step's log-likelihood and the
 * number of E-steps of the restart so far; the final scoring of a
 * relabelled model (see orvanet_fit) reports as one more E-step of the
 * kept restart, without that last call.
 */
#define ORVANET_MONITOR_BLOCK 32768

enum {
  ORVANET_STAGE_FIT = 0,     /* an E-step of a fit */
  ORVANET_STAGE_SMOOTH = 1,  /* filtering and smoothing */
  ORVANET_STAGE_VITERBI = 2  /* Viterbi decoding */
};

typedef struct orvanet_progress {
  int32_t stage;     /* ORVANET_STAGE_... */
  int32_t restart;   /* fit: the 0-based restart; -1 elsewhere */
  int32_t iteration; /* fit: E-steps of this restart completed (0 before the first); -1 elsewhere */
  int32_t n_restarts; /* fit: the number of restarts; -1 elsewhere */
  double loglik;     /* fit: the log-likelihood of the last completed E-step; NaN before one */
  int64_t done;      /* positions of the current pass done so far */
  int64_t total;     /* positions of the current pass */
} orvanet_progress;

typedef int (*orvanet_progress_fn)(void *data, const orvanet_progress *progress);

typedef struct orvanet_monitor {
  orvanet_progress_fn fn; /* may be NULL: no calls */
  void *data;             /* passed back to fn */
} orvanet_monitor;

/* A short English description of a status code (a static string). */
ORVANET_MODELS_API const char *orvanet_status_text(int status);

/* The library's version, "major.minor.patch" (a static string). */
ORVANET_MODELS_API const char *orvanet_models_version(void);

/* The deterministic natural logarithm and exponential (see Conventions).
 * orvanet_log(0) = -inf, orvanet_log(x < 0) = NaN, orvanet_exp(-inf) = 0. */
ORVANET_MODELS_API double orvanet_log(double x);
ORVANET_MODELS_API double orvanet_exp(double x);

/* The log-likelihood of a sequence from its normalisers: the running total
 * from +0.0, in ascending t, of orvanet_log(z[t]). */
ORVANET_MODELS_API double orvanet_loglik(int32_t n, const double *z);

/* The same for normalisers of rows scaled by orvanet_emission_likelihoods:
 * the running total, in ascending t, of orvanet_log(z[t]) + offsets[t]
 * (the log-likelihood that orvanet_estep reports). */
ORVANET_MODELS_API double orvanet_loglik_scaled(int32_t n, const double *z, const double *offsets);

/* 2. Smoothing on row-major arrays --------------------------------------- */

/*
 * orvanet_filter: filtered[t][j] = P(state j at t | observations 0..t).
 * @pre  n >= 1, K >= 1; emis and filtered hold n*K doubles, init K, pi K*K.
 * Reads emis, init and pi (never written); writes filtered.
 * Errors: ORVANET_ERR_ZERO_NORMALISER or ORVANET_ERR_OVERFLOW with the
 * first position whose row of filtered is not finite.
 */
ORVANET_MODELS_API int orvanet_filter(int32_t n, int32_t K, const double *emis,
                                      const double *init, const double *pi,
                                      double *filtered, int64_t *where);

/*
 * orvanet_backward: from filtered probabilities and pi, smoothed[t][j] =
 * P(state j at t | all n observations) and predicted[t][j], the one-step
 * prediction of state j at t from filtered[t-1] (row 0 is set to 0).
 * Reads filtered and pi; writes smoothed and predicted.
 * Errors: ORVANET_ERR_PREDICTION (first bad row of predicted),
 * ORVANET_ERR_SMOOTHED (last bad row of smoothed).
 */
ORVANET_MODELS_API int orvanet_backward(int32_t n, int32_t K, const double *filtered,
                                        const double *pi, double *smoothed,
                                        double *predicted, int64_t *where);

/*
 * orvanet_smooth: orvanet_filter, then orvanet_backward, then row 0 of
 * predicted set to init; normalisers[t] = running total over ascending j
 * of predicted[t][j] * emis[t][j] (the likelihood of observation t given
 * those before it); *loglik = orvanet_loglik(n, normalisers).
 * `normalisers` may be NULL (they are then computed for the loglik alone);
 * `loglik` may be NULL (no logarithm is taken). With both NULL only the
 * three matrices are computed.
 */
ORVANET_MODELS_API int orvanet_smooth(int32_t n, int32_t K, const double *emis,
                                      const double *init, const double *pi,
                                      double *filtered, double *predicted, double *smoothed,
                                      double *normalisers, double *loglik, int64_t *where);

/* orvanet_smooth_monitored: orvanet_smooth, reporting to `monitor` (may be
 * NULL) as the Progress rules say, stage ORVANET_STAGE_SMOOTH. */
ORVANET_MODELS_API int orvanet_smooth_monitored(int32_t n, int32_t K, const double *emis,
                                                const double *init, const double *pi,
                                                double *filtered, double *predicted,
                                                double *smoothed, double *normalisers,
                                                double *loglik, int64_t *where,
                                                const orvanet_monitor *monitor);

/* 3. Viterbi decoding ------------------------------------------------------ */

/*
 * orvanet_viterbi_log: the most probable state path from log-space inputs:
 * log_emis n x K, log_init K, log_pi K x K (-inf for a zero probability).
 * delta[0][j] = log_init[j] + log_emis[0][j];
 * delta[t][j] = max over i of (delta[t-1][i] + log_pi[i][j]), plus log_emis[t][j];
 * ties go to the lowest state index, in the maximum over i and in the last
 * row. Writes path (n entries, 0-based states) and *log_prob, the largest
 * delta of the last row.
 * When every path has probability zero there is no most probable path:
 * ORVANET_ERR_ZERO_NORMALISER with the first position whose row of delta is
 * all -inf (the status that smoothing gives for the same inputs, at the
 * same position); *log_prob is then -inf.
 * NaN inputs: ORVANET_ERR_DATA with the position.
 */
ORVANET_MODELS_API int orvanet_viterbi_log(int32_t n, int32_t K, const double *log_emis,
                                           const double *log_init, const double *log_pi,
                                           int32_t *path, double *log_prob, int64_t *where);

/* orvanet_viterbi: as orvanet_viterbi_log on orvanet_log of each input. */
ORVANET_MODELS_API int orvanet_viterbi(int32_t n, int32_t K, const double *emis,
                                       const double *init, const double *pi, int32_t *path,
                                       double *log_prob, int64_t *where);

/* orvanet_viterbi_log_monitored: orvanet_viterbi_log, reporting to
 * `monitor` (may be NULL), stage ORVANET_STAGE_VITERBI. */
ORVANET_MODELS_API int orvanet_viterbi_log_monitored(int32_t n, int32_t K, const double *log_emis,
                                                     const double *log_init,
                                                     const double *log_pi, int32_t *path,
                                                     double *log_prob, int64_t *where,
                                                     const orvanet_monitor *monitor);

/* 4. Models and emission families --------------------------------------- */

enum {
  /* x: n x d doubles. params: means (K x d), then variances (K x d). */
  ORVANET_GAUSSIAN = 0,
  /* x: n counts (non-negative integers held in doubles). params: rates (K). */
  ORVANET_POISSON = 1,
  /* x: n symbols 0..M-1 (held in doubles). params: probs (K x M), row k the
   * distribution of the symbol under state k. */
  ORVANET_CATEGORICAL = 2,
  /* x: n counts. params: means mu (K), then dispersions r (K): the
   * negative binomial of mean mu and variance mu + mu^2 / r, P(x) =
   * Gamma(x + r) / (Gamma(r) x!) (r / (r + mu))^r (mu / (r + mu))^x. */
  ORVANET_NEGBIN = 3,
  /* x: n positive finite values. params: shapes a (K), then rates b (K):
   * density b^a x^(a-1) e^(-b x) / Gamma(a), mean a / b. */
  ORVANET_GAMMA = 4,
  /* x: n x d marks, each 0 or 1 (held in doubles; NaN a missing mark).
   * params: probs (K x d), p[k][q] the probability that mark q is 1 under
   * state k; the marks are independent given the state. */
  ORVANET_BERNOULLI = 5
};

/*
 * The iterative M-steps keep dispersions and shapes within
 * [ORVANET_SHAPE_MIN, ORVANET_SHAPE_MAX]; the starts too.
 *
 * Negative binomial: mu = (sum of w x) / W, closed form. The dispersion r
 * takes one Newton step from the model's r0 on the state's weighted
 * log-likelihood Q(r) (its gradient and curvature at r0 come from the
 * E-step's sums of digamma and trigamma terms), in log r and at most a
 * factor 8. Q cannot be evaluated elsewhere from sums, but the minorizer
 * L(r) = r0 D1 log r + W (r log(r / (r + mu)) - mu log(r + mu)) (plus a
 * constant; D1 = sum of w (psi(x + r0) - psi(r0))) lies below Q and
 * touches it at r0 (log(r + j) is concave). The Newton step is kept when
 * L does not fall below L(r0); otherwise r is L's maximiser (unique; up to
 * 100 Newton steps on a convex equation, stopped when a step makes no more
 * progress). Either way Q(r) >= Q(r0): the log-likelihood never decreases.
 * Where the weighted counts are all 0 or 1 (no overdispersion to see) r
 * goes to ORVANET_SHAPE_MAX; where they are all 0, r stays.
 *
 * Gamma: given the shape a, the rate a W / (sum of w x) is closed form;
 * the shape solves log a - psi(a) = log(mean) - mean of log x (weighted)
 * by Minka's Newton iteration on the profile log-likelihood (at most 32
 * steps from his closed-form start, stopped when a step changes a by less
 * than 1e-14 a), which is concave and computable from the sums: the result
 * is kept only if the profile log-likelihood there is not below that at
 * the model's shape, which is kept otherwise.
 *
 * Bernoulli: p[k][q] = (sum of w x_q) / (sum of w over observed x_q).
 */
#define ORVANET_SHAPE_MIN 1e-8
#define ORVANET_SHAPE_MAX 1e8

/*
 * A model: the chain and its emission family. `dim` is d for the Gaussian
 * (dimensions of one observation, diagonal variances), 1 for the Poisson,
 * negative binomial and gamma, d (the marks) for the Bernoulli and M (the
 * number of symbols) for the categorical. The arrays belong to
 * the caller. A usable model has init and pi finite and non-negative, means
 * finite, variances finite and no smaller than DBL_MIN (the smallest normal
 * double: a subnormal variance is refused), rates and probabilities finite
 * and non-negative (Bernoulli probabilities at most 1), dispersions, shapes
 * and gamma rates finite and at least DBL_MIN; the functions that take a
 * model refuse any other with ORVANET_ERR_ARGUMENT.
 */
typedef struct orvanet_model {
  int32_t family;
  int32_t K;
  int32_t dim;
  double *init;   /* K */
  double *pi;     /* K x K, row-major */
  double *params; /* orvanet_params_size(family, K, dim) doubles */
} orvanet_model;

/* The number of doubles in params; 0 for an unknown family, a size < 1 or a
 * categorical dim above ORVANET_MAX_SYMBOLS (every function that takes a
 * model refuses those with ORVANET_ERR_ARGUMENT before allocating). */
ORVANET_MODELS_API int64_t orvanet_params_size(int32_t family, int32_t K, int32_t dim);

/* How many doubles one observation takes in x: dim for the Gaussian and
 * the Bernoulli, 1 otherwise. */
ORVANET_MODELS_API int32_t orvanet_obs_width(int32_t family, int32_t dim);

/*
 * orvanet_log_likelihoods: logp[t][k] = log density (Gaussian, a sum over
 * the d dimensions in ascending order, of the observed ones only; gamma)
 * or log probability (Poisson, categorical, negative binomial; Bernoulli,
 * a sum over the observed marks in ascending order) of observation t under
 * state k, and 0 for a wholly missing observation. n x K, row-major.
 * Errors: ORVANET_ERR_DATA with the first bad observation;
 * ORVANET_ERR_ARGUMENT for a malformed model.
 */
ORVANET_MODELS_API int orvanet_log_likelihoods(const orvanet_model *model, int32_t n,
                                               const double *x, double *logp, int64_t *where);

/*
 * orvanet_emission_likelihoods: emis[t][k] = orvanet_exp(logp[t][k]) when
 * `offsets` is NULL. Otherwise each row is scaled by its largest entry:
 * offsets[t] = max over k of logp[t][k] and emis[t][k] =
 * orvanet_exp(logp[t][k] - offsets[t]), so that emis never underflows to
 * a row of zeros (the smoothed probabilities do not depend on the scale of
 * a row; the log-likelihood gains the offsets). A wholly missing
 * observation gives a row of ones and an offset of 0.
 */
ORVANET_MODELS_API int orvanet_emission_likelihoods(const orvanet_model *model, int32_t n,
                                                    const double *x, double *emis,
                                                    double *offsets, int64_t *where);

/*
 * orvanet_count_missing: the number of missing values (NaN) in the n
 * observations x of a family (n * orvanet_obs_width(family, dim) values):
 * for the Poisson and categorical families the number of missing
 * observations; for the Gaussian every missing dimension of a row counts
 * once. *rows_missing (may be NULL) receives the number of observations
 * missing whole (every dimension), the positions that carry no
 * information; for a one-dimensional family it equals the return value.
 * Returns -1 (and leaves *rows_missing alone) for an unknown family, a dim
 * the family refuses, n < 0 or x NULL with n > 0.
 */
ORVANET_MODELS_API int64_t orvanet_count_missing(int32_t family, int32_t dim, int64_t n,
                                                 const double *x, int64_t *rows_missing);

/* 5. Baum-Welch, in pieces ----------------------------------------------- */

/*
 * Statistics of one E-step, a flat array of orvanet_stats_size(family, K,
 * dim) doubles:
 *   [0]                loglik: the sequence's log-likelihood under the model
 *   [1]                the number of sequences (1 for one E-step)
 *   [2 .. 2+K)         smoothed[0][k], the first row of Tau
 *   [2+K .. 2+2K)      occupancy: the sum over t of smoothed[t][k]
 *   [2+2K .. 2+2K+K*K) transitions: for from-state j, to-state i, the sum over
 *                      t = 0..n-2 of (filtered[t][j] * pi[j][i]) * r[t+1][i],
 *                      where r[t][i] = smoothed[t][i] / predicted[t][i], and
 *                      0 when both are zero (a state that cannot be occupied)
 *   then the family's weighted sums, w[t][k] = smoothed[t][k], each over
 *   the positions t where the value concerned is observed (not NaN):
 *     Gaussian:     K x d sums of w (x - m), then K x d sums of w (x - m)^2,
 *                   m the centre of that state and dimension: the model's
 *                   mean, or the centre given to the _centred E-steps;
 *                   then K x d sums of w, the weight W of the observed
 *                   values of each state and dimension
 *     Poisson:      K sums of w x, then K sums of w (the weights W)
 *     categorical:  K x M sums of w over the positions showing each symbol,
 *                   then K sums of w over the observed positions (the W)
 *     neg. binomial: K sums of w x, then K sums of w (the W), then K sums
 *                   of w (psi(x + r) - psi(r)) and K sums of w (psi'(x +
 *                   r) - psi'(r)), r the model's dispersion of the state
 *     gamma:        K sums of w x, then K sums of w log x, then K sums of w
 *     Bernoulli:    K x d sums of w x (x = 1 counts), then K x d sums of w,
 *                   each over the positions where mark q is observed
 * Every sum is a running total from +0.0 in ascending t. The occupancy is
 * the chain's, over every position; the family's W leave out the missing
 * values, and equal the occupancy, bit for bit, where nothing is missing.
 */
ORVANET_MODELS_API int64_t orvanet_stats_size(int32_t family, int32_t K, int32_t dim);

/*
 * orvanet_estep: the statistics of one sequence of n observations under
 * `model`, written to `stats` (orvanet_stats_size doubles). The smoothing
 * uses the row-scaled emission likelihoods; the loglik adds the offsets
 * back, a running total in ascending t of orvanet_log(z[t]) + offsets[t].
 * Errors as orvanet_log_likelihoods and orvanet_smooth.
 */
ORVANET_MODELS_API int orvanet_estep(const orvanet_model *model, int32_t n, const double *x,
                                     double *stats, int64_t *where);

/*
 * orvanet_estep_many: orvanet_estep for n_seq sequences laid end to end in
 * x (lengths[s] observations each, every length >= 1), with working
 * storage obtained once: the statistics of sequence s go to stats + s *
 * orvanet_stats_size(...). Nothing is added up here. On failure, *where
 * is the index in x of the observation concerned (for the statuses that
 * concern one), and *failed_sequence (when not NULL) the index of the
 * sequence that failed, a length below 1 included. Every sequence is
 * checked for an observed value before any E-step runs
 * (ORVANET_ERR_ALL_MISSING with the first that has none).
 */
ORVANET_MODELS_API int orvanet_estep_many(const orvanet_model *model, int32_t n_seq,
                                          const int32_t *lengths, const double *x, double *stats,
                                          int64_t *where, int32_t *failed_sequence);

/*
 * orvanet_estep_centred, orvanet_estep_many_centred: orvanet_estep and
 * orvanet_estep_many with the Gaussian's sums centred on `centre` (K x d,
 * row-major) instead of the model's means; everything else, the smoothing
 * included, is the same and gives the same bits. `centre` NULL means the
 * model's means; it is ignored by the other families. A centre that is not
 * finite is refused (ORVANET_ERR_ARGUMENT).
 */
ORVANET_MODELS_API int orvanet_estep_centred(const orvanet_model *model, int32_t n,
                                             const double *x, const double *centre,
                                             double *stats, int64_t *where);
ORVANET_MODELS_API int orvanet_estep_many_centred(const orvanet_model *model, int32_t n_seq,
                                                  const int32_t *lengths, const double *x,
                                                  const double *centre, double *stats,
                                                  int64_t *where, int32_t *failed_sequence);

/* orvanet_stats_add: acc[i] = acc[i] + stats[i] for every i. Adding the
 * statistics of sequences 0, 1, 2, ... in that order to an array of zeros
 * gives the same bits however the E-steps were spread out. */
ORVANET_MODELS_API void orvanet_stats_add(int64_t size, double *acc, const double *stats);

/*
 * Recentring. The Gaussian's variance S2/W - (S1/W)^2 loses the digits
 * that the shift a = S1/W takes from S2/W when the centre m of the sums is
 * far from the new mean m + a: the rounding errors of the sums grow by
 * about 1 + 3 a^2 / variance. Recentring whenever the shift exceeds one
 * standard deviation keeps an iteration within a few times the rounding of
 * its n-term sums from any start (1e-13 of the two-pass variance up to
 * some 1e5 positions). orvanet_recentre says, from the summed
 * statistics of the E-steps centred on `centre` (K x d; NULL for the
 * model's means), whether they must be taken once more, centred on the new
 * means, before the M-step: *needed = 1 when, for some state and dimension
 * q whose observed weight W (see the statistics) is positive, S2 is not
 * finite or
 *   a^2 > ORVANET_RECENTRE_SHIFT * max(S2/W - a^2, var_floor[q])
 * and the new mean m + a differs from m; `next_centre` (K x d) then receives
 * the new means (m + a, and m where W is zero). Otherwise
 * *needed = 0 and next_centre is left alone. The other families never need
 * it (*needed = 0; var_floor may be NULL for them).
 *
 * Every driver of Baum-Welch runs the same rule, so that all give the same
 * bits: after the E-steps of an iteration (and when orvanet_fit_done says
 * go on), centre = NULL; then, at most ORVANET_RECENTRE_PASSES times, while
 * orvanet_recentre says so: centre = next_centre and the statistics are
 * summed again from orvanet_estep_centred (or _many_centred) with that
 * centre; then orvanet_mstep with the last statistics and centre. The
 * history keeps the log-likelihood of the first pass (every pass gives the
 * same bits of it).
 */
#define ORVANET_RECENTRE_SHIFT 1.0
#define ORVANET_RECENTRE_PASSES 32

ORVANET_MODELS_API int orvanet_recentre(const orvanet_model *model, const double *stats,
                                        const double *centre, const double *var_floor,
                                        double *next_centre, int32_t *needed);

/*
 * orvanet_mstep: the parameters that maximise the expected log-likelihood
 * for the summed statistics `stats`, written to `out` (same family, K and
 * dim as `model`; its arrays may be those of `model`). `centre` is the
 * centre of the Gaussian's sums (K x d; NULL for the model's means), and
 * `var_floor` the Gaussian's smallest variance of each of the d dimensions
 * (each a finite number >= DBL_MIN, the smallest normal double; NULL for
 * the other families).
 *   init[k]     = first-row sum of k / the sum over k of the first-row sums
 *   pi[j][i]    = transitions[j][i] / the sum over i of transitions[j][i]
 *   Gaussian    mean = m + S1/W, variance = max(S2/W - (S1/W)^2, var_floor[q])
 *   Poisson     rate = S/W
 *   categorical probs[k][s] = S[k][s] / W[k]
 * W being the family's weight of the observed values (of that state, and
 * for the Gaussian of that dimension). A state (Gaussian: a state and
 * dimension) whose W is zero keeps its previous emission parameters, and a
 * row of transitions that sums to zero its previous row of pi: nothing
 * divides by zero and no NaN appears.
 * Errors: ORVANET_ERR_ARGUMENT for a malformed call; ORVANET_ERR_RANGE
 * when a new mean or variance is not finite.
 */
ORVANET_MODELS_API int orvanet_mstep(const orvanet_model *model, const double *stats,
                                     const double *centre, const double *var_floor,
                                     orvanet_model *out);

/*
 * orvanet_init_model: the starting model of restart `restart` (0, 1, ...)
 * for the data x (n_total observations, all sequences end to end) and
 * `seed`. Gaussian and Poisson: each dimension is cut into K bins at K - 1
 * of its quantiles (restart 0: at k / K; later restarts: at quantiles drawn
 * from the seeded generator), and state k starts at the mean (and the
 * variance) of bin k. Categorical: each state's symbol probabilities are
 * the data's frequencies (plus one) scaled by seeded draws. init starts
 * uniform; pi stays with probability 0.9 at restart 0 and with a drawn
 * probability later. The same arguments give the same bits everywhere. `out` has its family, K
 * and dim set and its arrays allocated by the caller.
 * Missing values are left out: the quantiles, bins and frequencies are
 * those of the observed values of each dimension.
 * Errors: ORVANET_ERR_DATA with the first observation outside the family's
 * support; ORVANET_ERR_DIM_MISSING with a dimension that has no observed
 * value; ORVANET_ERR_RANGE (see the status) with, for the Gaussian, the
 * dimension concerned. Constant data of any finite size are accepted.
 */
ORVANET_MODELS_API int orvanet_init_model(orvanet_model *out, int64_t n_total, const double *x,
                                          uint64_t seed, int32_t restart, int64_t *where);

/*
 * orvanet_fit_done: the stopping rule after the E-step of iteration `iter`
 * (0-based), history[0..iter] being the log-likelihoods so far. Returns 1
 * (converged) when iter >= 1 and |history[iter] - history[iter-1]| <=
 * tol * |history[iter-1]|, 2 when iter >= n_iter (the iteration limit),
 * 0 to go on with an M-step.
 */
ORVANET_MODELS_API int orvanet_fit_done(const double *history, int32_t iter, int32_t n_iter,
                                        double tol);

/* orvanet_order_states: relabels the states of a Gaussian (by the mean of
 * the first dimension) or Poisson (by rate) model in ascending order, ties
 * kept in their order, permuting init, pi and params together. The
 * categorical family is left as it is. */
ORVANET_MODELS_API void orvanet_order_states(orvanet_model *model);

/* orvanet_default_var_floor: the Gaussian's default floors, one per
 * dimension, written to floors[0..dim-1]: 1e-6 times the variance of that
 * dimension of the data x (n_total x dim), 1e-6 when the dimension is
 * constant, and never below DBL_MIN; the variance is that of the observed
 * (not NaN) values. Errors: ORVANET_ERR_ARGUMENT;
 * ORVANET_ERR_DATA with the first observation that is infinite;
 * ORVANET_ERR_DIM_MISSING with the first dimension without an observed
 * value; ORVANET_ERR_RANGE with the dimension whose variance is not finite, or,
 * though not constant, below DBL_MIN (data on a scale of about 1e-154 or
 * less, whose spread a double cannot hold). */
ORVANET_MODELS_API int orvanet_default_var_floor(int64_t n_total, int32_t dim, const double *x,
                                                 double *floors, int64_t *where);

/* 6. Baum-Welch, whole ---------------------------------------------------- */

typedef struct orvanet_fit_options {
  int32_t n_init;   /* restarts (>= 1); the best log-likelihood is kept, ties to the first */
  int32_t n_iter;   /* the most M-steps of one restart (>= 0) */
  double tol;       /* relative change of the log-likelihood that stops (>= 0) */
  uint64_t seed;    /* the generator's seed for the starts */
  double var_floor; /* Gaussian: the smallest variance, every dimension (>= DBL_MIN);
                     * < 0 for orvanet_default_var_floor, per dimension */
  orvanet_progress_fn progress; /* called between iterations and every
                                 * ORVANET_MONITOR_BLOCK positions; may be NULL */
  void *progress_data;          /* passed back to progress */
  int32_t n_threads; /* threads for the E-steps (section 8): 0 = one per
                      * core of the affinity mask, 1 = the calling thread
                      * alone; < 0 is refused. Never changes a bit of the
                      * results. A zeroed struct thus asks for every core,
                      * as the other calls' 0 does: a host that runs fits
                      * on threads of its own sets 1. */
} orvanet_fit_options;

/*
 * orvanet_fit: Baum-Welch over n_seq sequences laid end to end in x
 * (lengths[s] observations each, every length >= 1). For each restart:
 * start from orvanet_init_model, then for iter = 0, 1, ...: the E-steps
 * of the sequences in order, their statistics added in order
 * (orvanet_stats_add) into zeros, history[iter] = the summed loglik; stop
 * when orvanet_fit_done says so, else orvanet_mstep after the recentring
 * rule (see orvanet_recentre). The kept model is the
 * one that the last E-step scored. Finally orvanet_order_states; when that
 * relabels the states, the returned model is scored once more, so that the
 * last entry of the history is always the score (orvanet_estep) of the
 * returned parameters, bit for bit.
 * `out` receives the model (arrays allocated by the caller); `history`,
 * n_iter + 1 doubles, receives the kept restart's log-likelihoods;
 * *n_history their number (the number of M-steps is *n_history - 1);
 * *converged 1 when the tolerance stopped it, 0 when the limit did.
 * `history`, `n_history` and `converged` may be NULL.
 * The E-steps of each iteration run on options->n_threads threads (section
 * 8), created and joined within each E-step, with the working storage of
 * every thread obtained once per call: the results are the same bits for
 * every thread count.
 * Missing values (see Conventions) are taken as every step above says; a
 * sequence with no observed value is refused before anything else is
 * computed (ORVANET_ERR_ALL_MISSING, *where the index of the sequence).
 */
ORVANET_MODELS_API int orvanet_fit(orvanet_model *out, int32_t n_seq, const int32_t *lengths,
                                   const double *x, const orvanet_fit_options *options,
                                   double *history, int32_t *n_history, int32_t *converged,
                                   int64_t *where);

/* 7. Sampling --------------------------------------------------------------- */

/*
 * orvanet_sample: n states and observations drawn from `model` with the
 * library's own generator (xoshiro256** seeded through splitmix64): state 0
 * from init, each next state from its row of pi, each observation from its
 * state's emission distribution. x receives n * orvanet_obs_width values,
 * states n 0-based states. The same model, n and seed give the same bits on
 * every machine.
 */
ORVANET_MODELS_API int orvanet_sample(const orvanet_model *model, int32_t n, uint64_t seed,
                                      double *x, int32_t *states);

/*
 * orvanet_sample_masked: orvanet_sample, then x[i] = NaN (a missing value)
 * wherever mask[i] != 0. `mask` has the shape of x, n *
 * orvanet_obs_width values (so a Gaussian row may lose some of its
 * dimensions), and may be NULL (no gaps). The draws are those of
 * orvanet_sample: the states and every value left are the same bits as
 * without a mask.
 */
ORVANET_MODELS_API int orvanet_sample_masked(const orvanet_model *model, int32_t n, uint64_t seed,
                                             const int32_t *mask, double *x, int32_t *states);

/* 8. Many sequences on several threads -------------------------------------
 *
 * The calls below take n_seq sequences laid end to end in x (lengths[s]
 * observations each, every length >= 1; a length below 1 is
 * ORVANET_ERR_ARGUMENT with *failed_sequence = s) and a thread count:
 * n_threads = 0 asks for one thread per core that the calling thread may
 * run on (its affinity mask), 1 runs everything on the calling thread (the
 * serial path), and negative counts are ORVANET_ERR_ARGUMENT. Never more
 * threads than sequences; where fewer threads can be had (the system
 * refuses one, or the storage of one), the call goes on with those it has.
 *
 * Same bits: each sequence is computed whole by one thread, with the code
 * of the one-sequence call, and its results go to their own place (or, in
 * orvanet_fit, are added in sequence order into zeros with
 * orvanet_stats_add), so every thread count gives the bits of the serial
 * path. The threads are created and joined within the call; each obtains
 * its working storage once per call.
 *
 * Errors: when sequences fail, the call reports the lowest-index one that
 * fails, whatever the threads' timing: its status, *where its position in
 * the whole of x (for the statuses that concern a position), and
 * *failed_sequence (when not NULL) its index, as the serial path would.
 * Sequences after a failed one may be left undone.
 *
 * Progress: the callback is only ever called from the calling thread. On
 * one thread the calls come as section 1 says. On several, the calling
 * thread does no sequence itself but watches the others (without a
 * callback it is one of the workers): it calls when the positions done
 * over all threads reach the next multiple of ORVANET_MONITOR_BLOCK. done
 * is then the count at that moment, which may lie past the multiple, so
 * calls may be fewer than one per block, but every multiple that a pass
 * reaches, its end included, is reported by a call at or after it. The
 * other threads go on while the callback runs. A non-zero return makes
 * every thread stop at its next check (between sequences, and every
 * ORVANET_MONITOR_BLOCK positions within one), and the call returns
 * ORVANET_ERR_INTERRUPTED, naming no sequence, once they have all stopped.
 */

/* orvanet_estep_many_threads: orvanet_estep_many on n_threads threads; the
 * statistics of sequence s go to stats + s * orvanet_stats_size(...). */
ORVANET_MODELS_API int orvanet_estep_many_threads(const orvanet_model *model, int32_t n_seq,
                                                  const int32_t *lengths, const double *x,
                                                  double *stats, int64_t *where,
                                                  int32_t *failed_sequence, int32_t n_threads);

/*
 * orvanet_smooth_many: per sequence, the row-scaled emission likelihoods
 * (orvanet_emission_likelihoods with offsets), then orvanet_smooth on them.
 * Over all n_total = lengths[0] + ... + lengths[n_seq-1] positions:
 * filtered, predicted (each sequence's first row set to init) and smoothed,
 * n_total x K each, and the normalisers and the offsets, n_total each, the
 * rows of sequence s at the positions of its observations in x; loglik[s],
 * the log-likelihood of sequence s: the running total in ascending t of
 * orvanet_log(z[t]) + offsets[t] (the loglik of orvanet_estep, bit for
 * bit). Only `smoothed` is required: filtered, predicted, normalisers,
 * offsets and loglik may be NULL. Errors as orvanet_emission_likelihoods and orvanet_smooth, named
 * as the section says. Progress: stage ORVANET_STAGE_SMOOTH, total 2 x
 * n_total; `monitor` may be NULL.
 */
ORVANET_MODELS_API int orvanet_smooth_many(const orvanet_model *model, int32_t n_seq,
                                           const int32_t *lengths, const double *x,
                                           double *filtered, double *predicted, double *smoothed,
                                           double *normalisers, double *offsets, double *loglik,
                                           int32_t n_threads, int64_t *where,
                                           int32_t *failed_sequence,
                                           const orvanet_monitor *monitor);

/*
 * orvanet_viterbi_many: per sequence, orvanet_log_likelihoods, then
 * orvanet_viterbi_log with orvanet_log of init and pi: paths (n_total
 * 0-based states, each sequence's where its observations lie in x) and
 * log_probs[s] (may be NULL). Errors as those two calls (ORVANET_ERR_DATA
 * for an observation outside the family's support, ORVANET_ERR_ZERO_NORMALISER
 * where no path is possible), named as the section says. Progress: stage
 * ORVANET_STAGE_VITERBI, total n_total; `monitor` may be NULL.
 */
ORVANET_MODELS_API int orvanet_viterbi_many(const orvanet_model *model, int32_t n_seq,
                                            const int32_t *lengths, const double *x, int32_t *paths,
                                            double *log_probs, int32_t n_threads, int64_t *where,
                                            int32_t *failed_sequence,
                                            const orvanet_monitor *monitor);

/* 9. Gaussian covariance types ---------------------------------------------
 *
 * Beside the diagonal Gaussian (ORVANET_GAUSSIAN, "diag"), three families
 * with hmmlearn's covariance types. x is n x d doubles for each, as for
 * the diagonal one; centre (K x d) and var_floor (d) are taken as the
 * diagonal Gaussian's, and so is the recentring rule (on the diagonal of
 * the scatter). The full and tied families take d <= ORVANET_COV_MAX_DIM
 * (orvanet_params_size is 0 above).
 *
 * ORVANET_GAUSSIAN_FULL ("full"): one covariance a state.
 *   params: K rows of d + d*d + 1 doubles, row k = [mean (d), covariance
 *   (d x d, row-major, symmetric), floored (1)].
 * ORVANET_GAUSSIAN_TIED ("tied"): one covariance shared by every state.
 *   params: means (K x d), then the covariance (d x d), then floored (1).
 * ORVANET_GAUSSIAN_SPHERICAL ("spherical"): one variance a state, the
 *   same in every dimension.
 *   params: K rows of d + 1 doubles, row k = [mean (d), variance (1)].
 *
 * A usable model has finite means, covariances that are exactly symmetric
 * and positive definite (a Cholesky factor whose every pivot is at least
 * DBL_MIN), spherical variances finite and >= DBL_MIN, and floored counts
 * finite and >= 0; any other is refused with ORVANET_ERR_ARGUMENT.
 *
 * Densities: log N(x; mean, C) = -(d log(2 pi) + |z|^2) / 2 - sum of
 * orvanet_log(L[q][q]), C = L L^T the Cholesky factor (computed once per
 * call, every sum in ascending order) and L z = x - mean solved forwards.
 * A row with missing dimensions has the marginal density of its observed
 * ones: the same formula on the observed sub-block of C, with that
 * sub-block's own factor (spherical: the sum over the observed
 * dimensions, as the diagonal Gaussian's). A wholly missing row has 0.
 *
 * Statistics (after the chain's; see section 5), w[t][k] the smoothed
 * probabilities, c the centre:
 *   full, tied:  S1 = K x d sums of w (y - c); S2 = K x d x d sums of
 *                (w (y_q - c_q)) (y_r - c_r) + w V[q][r], of which only the
 *                lower triangle r <= q is summed (the entries above it
 *                stay 0); W = K sums of w over the rows with an observed
 *                value. Per row the terms are added in ascending t, then
 *                q, then r. y is the row itself where it is wholly
 *                observed; in a partly observed row y takes the missing
 *                dimensions at their conditional mean given the observed
 *                ones under the model's mean and covariance of the state,
 *                and V is their conditional covariance (0 where a
 *                dimension is observed): the EM step for missing values.
 *   spherical:   the diagonal Gaussian's S1, S2 and W (K x d each).
 *
 * M-step: mean = c + S1/W. Full: C = (S2 - S1 S1^T / W) / W, entry by entry
 * S2[q][r] - S1[q] (S1[r] / W), divided by W. Tied: the same numerators
 * summed over the states with W > 0 in ascending k, divided by the sum of
 * their W. Spherical: variance = the mean over the dimensions with W > 0
 * of S2/W - (S1/W)^2, at least the mean of var_floor. A state (tied: every
 * state) with W = 0 keeps its parameters.
 * Flooring: the new covariance is kept when its Cholesky factor has every
 * pivot (the variance of dimension q given dimensions 0..q-1) at least
 * var_floor[q]; otherwise t var_floor[q] is added to its diagonal, t = 1,
 * 2, 4, ..., until that holds, and the covariance's floored count (its
 * last entry in params) grows by 1. A fit's model thus records, per
 * covariance, how many of the M-steps that led to it floored it (the
 * starts set 0; a model given by the caller keeps its own count). Never a
 * NaN: a covariance that no finite t makes usable stops the M-step with
 * ORVANET_ERR_NOT_POSITIVE_DEFINITE, `out` left as it was.
 *
 * Starts (orvanet_init_model): the means are the diagonal Gaussian's (each
 * dimension's quantile bins), and so are the spherical variances' parts,
 * averaged over the dimensions. Full: state k's covariance is D_k R D_k,
 * R the data's correlation matrix (each entry over the rows where both
 * dimensions are observed) and D_k the bins' standard deviations of the
 * state; tied: the data's covariance. Where that matrix is not positive
 * definite (collinear columns), its diagonal alone.
 * Sampling: mean + L z, z d standard normal draws, L the covariance's
 * factor (spherical: mean + sqrt(variance) z).
 * Ordering (orvanet_order_states): full and spherical by the mean of the
 * first dimension, rows moved whole; tied keeps the fit's order.
 */
enum {
  ORVANET_GAUSSIAN_FULL = 20,
  ORVANET_GAUSSIAN_TIED = 21,
  ORVANET_GAUSSIAN_SPHERICAL = 22
};

/* The largest d of the full and tied families. */
#define ORVANET_COV_MAX_DIM 32

/*
 * Gaussian mixture emissions: under state k an observation is drawn from
 * one of n_mix Gaussian components, component j with probability
 * weights[k][j]; each component has its own mean and its own diagonal
 * (ORVANET_GMM_DIAG) or full (ORVANET_GMM_FULL) covariance. x is n x d.
 *
 * dim packs d and n_mix: dim = ORVANET_GMM_DIM(d, n_mix) = (n_mix - 1) *
 * 1024 + d, with 1 <= d <= 1023 (full: d <= ORVANET_COV_MAX_DIM) and 1 <=
 * n_mix <= ORVANET_GMM_MAX_MIX; orvanet_params_size is 0 for any other
 * dim, and orvanet_obs_width is d. With n_mix = 1, dim is d.
 * params (M = n_mix, C = d for the diagonal, d x d for the full):
 *   weights (K x M), means (K x M x d), covariances (K x M x C: the
 *   variances, or the row-major matrices), then floors (d), the smallest
 *   variances of the M-step (a diagonal variance is kept at least
 *   floors[q], a full covariance floored on its diagonal as the full
 *   Gaussian's, with these floors), then floored (1), the number of full
 *   covariances floored over the M-steps that led to the model.
 * A usable model has finite non-negative weights with a positive sum in
 * each state (they are used as given: a state's density is the sum over j
 * of weights[k][j] N_j(x)), finite means, usable covariances (as section
 * 9 says above), floors finite and >= DBL_MIN and floored finite and >= 0.
 *
 * Density: log p_k(x) = top + orvanet_log(the running total over j of
 * orvanet_exp(l_j - top)), l_j = orvanet_log(weights[k][j]) + log N_j(x)
 * (the diagonal or full density above, the marginal of the observed
 * dimensions where some are missing) and top the largest l_j; -inf when
 * every l_j is.
 * Statistics (after the chain's): Sw (K x M) sums of r, S1 (K x M x d)
 * sums of r (y - mu), S2 (K x M x C) sums of (r (y_q - mu_q)) (y_r - mu_r)
 * (full: lower triangle, plus r V for a partly observed row, as the full
 * Gaussian's), and for the diagonal W (K x M x d) sums of r over the
 * observed values of each dimension; r = w[t][k] orvanet_exp(l_j - log
 * p_k(x)), the state's weight shared by the components'
 * responsibilities, and mu the model's own component mean (the sums are
 * centred on it; orvanet_recentre never asks for more, and the centre
 * and var_floor arguments are not used).
 * M-step: weights[k][j] = Sw[k][j] / the sum over j of Sw[k][j]; mean = mu
 * + S1/Sw (diagonal: + S1/W per dimension); diagonal variance
 * max(S2/W - (S1/W)^2, floors[q]); full covariance (S2 - S1 S1^T / Sw) /
 * Sw, floored. A state without weight keeps its parameters, and a
 * component without weight its mean and covariance (its weight is 0).
 * Start: the diagonal Gaussian's bins give state k a mean m and variances
 * v per dimension; component j starts at m + o_j sqrt(v), o_j = (2j -
 * (M - 1)) / M (later restarts add a normal draw of 0.5 to o_j, a draw
 * per component and dimension), with the variances v (full: D R D as the
 * full Gaussian's start), weights 1/M; floors the default ones
 * (orvanet_default_var_floor's rule), floored 0.
 * Sampling: a component from the state's weights, then its Gaussian.
 * The states keep the fit's order (orvanet_order_states leaves them).
 */
enum {
  ORVANET_GMM_DIAG = 23,
  ORVANET_GMM_FULL = 24
};
#define ORVANET_GMM_DIM(d, n_mix) ((int32_t)(((n_mix) - 1) * 1024 + (d)))
#define ORVANET_GMM_MAX_MIX 64

enum {
  /* an M-step's covariance could not be made positive definite by adding
   * any finite multiple of the variance floor to its diagonal */
  ORVANET_ERR_NOT_POSITIVE_DEFINITE = 20
};

#ifdef __cplusplus
}
#endif

#endif /* ORVANET_MODELS_H */
