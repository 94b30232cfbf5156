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
 *   9. A family of one's own: orvanet_user_family, orvanet_fit_user,
 *      orvanet_user_callback_name, orvanet_scale_log_likelihoods,
 *      ORVANET_ERR_CALLBACK
 *  10. Standard errors: orvanet_natural_size, orvanet_free_size,
 *      orvanet_param_name, orvanet_covariance, orvanet_covariance_options,
 *      ORVANET_ERR_INFORMATION, ORVANET_SE_BOUNDARY, ORVANET_SE_FIXED,
 *      ORVANET_SE_STATIONARY, ORVANET_BOUNDARY_PROB
 *  11. Starts, priors and fixed parameters: the stationary start,
 *      Dirichlet priors and stickiness, fixed and given groups,
 *      orvanet_stationary, orvanet_log_prior, orvanet_mstep_options
 *  12. Regression emissions and covariate-driven transitions:
 *      orvanet_regression, ORVANET_ERR_COVARIATE, ORVANET_ERR_COLLINEAR,
 *      orvanet_regression_transitions, orvanet_regression_smooth,
 *      orvanet_regression_estep, orvanet_regression_mstep,
 *      orvanet_regression_viterbi, orvanet_regression_fit,
 *      orvanet_regression_natural_size, orvanet_regression_covariance,
 *      ORVANET_SE_FIXED
 *  13. Markov-switching autoregression (Hamilton's model): orvanet_ar_model,
 *      orvanet_ar_tuple_states, orvanet_ar_tuple_chain, orvanet_ar_n_params,
 *      orvanet_ar_pack, orvanet_ar_unpack,
 *      orvanet_ar_loglik, orvanet_ar_smooth, orvanet_ar_viterbi,
 *      orvanet_ar_em_step, orvanet_ar_gradient, orvanet_ar_information,
 *      orvanet_ar_covariance, orvanet_ar_model_n_params,
 *      orvanet_ar_transitions, orvanet_ar_durations (covariate-driven
 *      transitions: q, gamma, exog_tvtp), orvanet_ar_fit_options, orvanet_ar_fit, orvanet_ar_order_regimes,
 *      orvanet_ar_sample
 *  14. Gaussian covariance types (full, tied, spherical) and Gaussian
 *      mixture emissions: their families, layouts, densities, M-steps and
 *      the record of a floored covariance; ORVANET_COV_MAX_DIM,
 *      ORVANET_GMM_DIM, ORVANET_ERR_NOT_POSITIVE_DEFINITE
 *  15. The stationary start of a regression: orvanet_regression_fit with
 *      options->start, orvanet_regression_covariance_options
 *  16. Blocks of positions within one sequence: ORVANET_SUM_BLOCK, the
 *      E-step's summation order, threads inside one long sequence
 *  17. Conjugate priors on the emission parameters (the diagonal and
 *      spherical Gaussians' means and variances, Poisson rates):
 *      orvanet_fit_options'
 *      means_prior ... lambdas_weight, ORVANET_ERR_EMISSION_PRIOR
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
   * has no start: *where receives the 0-based dimension (the mark of a
   * Bernoulli; 0 for the one-dimensional families) */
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
 * factor 8. Q cannot be evaluated elsewhere from sums, but two bounds
 * below it can: for r > r0, its second-order expansion at r0 in the data's
 * part (whose third derivative is positive) with the rest exact, T(r) =
 * Q(r0) + D1 h + D2 h^2 / 2 + W (b(r) - b(r0)), h = r - r0, b(r) = r log(r /
 * (r + mu)) + mu log(mu / (r + mu)), D2 = sum of w (psi'(x + r0) -
 * psi'(r0)); and for any r the minorizer L(r) = r0 D1 log r + W b(r) (plus
 * a constant; D1 = sum of w (psi(x + r0) - psi(r0))), which touches Q at r0
 * (log(r + j) is concave). The Newton step is kept when T (upwards) or L
 * does not fall below its value at r0; otherwise r is L's maximiser
 * (unique; up to 100 Newton steps on a convex equation, stopped when a step
 * makes no more progress). Either way Q(r) >= Q(r0): the log-likelihood
 * never decreases.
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
 * Every sum is taken in blocks of ORVANET_SUM_BLOCK positions (section
 * 15): within a block a running total from +0.0 in ascending t, and the
 * blocks' totals added, from +0.0, in block order (a transition t -> t + 1
 * belongs to the block of t). A sequence of at most ORVANET_SUM_BLOCK
 * positions is one block: the plain running total in ascending t. The
 * loglik stays one running total in ascending t. The occupancy is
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
  /* The chain's options (section 11); zero for each keeps the plain
   * maximum-likelihood fit from the data's starts, bit for bit. */
  int32_t start;            /* ORVANET_START_ESTIMATE (0) or ORVANET_START_STATIONARY */
  int32_t fixed;            /* ORVANET_PARAM_... bits: groups the fit never updates */
  int32_t given;            /* ORVANET_PARAM_... bits: groups taken from `out` as the
                             * start of every restart instead of orvanet_init_model's */
  const double *init_prior; /* K Dirichlet concentrations for init (> 0), or NULL */
  const double *pi_prior;   /* K x K, row j those of pi's row j (> 0), or NULL */
  double stickiness;        /* >= 0, added to pi_prior's diagonal (to 1 without one) */
  /* Conjugate priors on the emission parameters (section 17); NULL for
   * each keeps the maximum-likelihood M-step, bit for bit. */
  const double *means_prior;    /* Gaussian (diag, spherical): K x d prior means m0 */
  const double *means_weight;   /* Gaussian (diag, spherical): K x d weights w >= 0 of m0 */
  const double *covars_prior;   /* Gaussian (diag, spherical): K x d b >= 0 added to the variances' sums */
  const double *covars_weight;  /* Gaussian (diag, spherical): K x d c >= 0 (max(c - 1, 0) added to their counts) */
  const double *lambdas_prior;  /* Poisson: K gamma prior's alpha >= 0 */
  const double *lambdas_weight; /* Poisson: K gamma prior's beta >= 0 */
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
 * The chain's options (start, fixed, given, the priors; section 11) change
 * the starts, the M-step (orvanet_mstep_options), the history (the
 * log-posterior with priors) and the relabelling (none with fixed or given
 * groups); zero for each is the fit above, bit for bit.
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
 * threads than sequences (orvanet_fit gives the threads left over to the
 * blocks within its sequences, section 16); where fewer threads can be had (the system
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

/* 9. A family of one's own --------------------------------------------------
 *
 * A host (a program, or a Python or R binding) that has an emission family
 * of its own gives its operations as callbacks, and orvanet_fit_user runs
 * the chain's machinery of orvanet_fit around them: the same start of init
 * and pi, the same smoothing of row-scaled likelihoods, the same M-step of
 * init and pi, the same stopping rule, restarts and history. The host keeps
 * the family's parameters itself, behind `data`: the library never sees
 * them, it only tells the host when to compute, update, start, save,
 * restore or relabel them.
 *
 * The observations are n_total rows of `width` doubles (every sequence end
 * to end). A row whose every value is NaN is missing: its log-likelihood is
 * 0 under every state (the rule of section 1) and it has no part in the
 * M-step. The callbacks see the observed rows only: `x` holds them in
 * order (the caller's x itself when none is missing, else a copy without
 * the missing rows), n_obs of them; a row with some values NaN is passed as
 * it is, and the host's density decides what its NaN mean.
 *
 * Every callback returns 0 for success; any other value stops the fit with
 * ORVANET_ERR_CALLBACK, *failed_callback (when not NULL) naming it by its
 * ORVANET_CALLBACK_ code. So does a log-likelihood that is NaN or +inf,
 * with *where the index in the caller's x of its row. The host keeps the
 * reason of a failure (an exception, an R condition) itself, and raises it
 * after orvanet_fit_user has returned.
 *
 * Threads: orvanet_fit_user runs on the calling thread only, and so do all
 * its callbacks (which need not be thread-safe); options->n_threads is not
 * used. The progress callback is called as orvanet_fit calls it.
 */

/* a callback of a family of one's own (orvanet_user_family) returned
 * non-zero, or its log-likelihoods held NaN or +inf: *failed_callback
 * names it (orvanet_user_callback_name) and, for a bad log-likelihood,
 * *where its row */
#define ORVANET_ERR_CALLBACK 14

enum {
  ORVANET_CALLBACK_LOG_LIKELIHOOD = 0,
  ORVANET_CALLBACK_M_STEP = 1,
  ORVANET_CALLBACK_START = 2,
  ORVANET_CALLBACK_KEEP = 3,
  ORVANET_CALLBACK_ORDER_KEYS = 4,
  ORVANET_CALLBACK_RELABEL = 5
};

/* What `keep` is asked to do with the host's parameters. */
enum {
  ORVANET_KEEP_SAVE = 0,   /* the current parameters are the best restart so far: save them */
  ORVANET_KEEP_RESTORE = 1 /* make the saved ones current (once, after the last restart) */
};

typedef struct orvanet_user_family {
  int32_t width; /* doubles per observation (>= 1) */
  void *data;    /* passed back to every callback */
  /* logp[t][k] (n x K, row-major) = the log density of observed row t of x
   * under state k, for the current parameters; -inf for an impossible row. */
  int (*log_likelihood)(void *data, int64_t n, const double *x, int32_t K, double *logp);
  /* The M-step: the parameters that maximise the expected log-likelihood
   * for the smoothed weights w (n x K, row-major: P(state k at row t | its
   * sequence)) of the observed rows x, made current. Rows of every
   * sequence come end to end, in order. */
  int (*m_step)(void *data, int64_t n, const double *x, int32_t K, const double *weights);
  /* The start of restart `restart` (0, 1, ...), made current; `seed` is
   * the fit's seed (options->seed), for the host's own draws. */
  int (*start)(void *data, int64_t n, const double *x, int32_t K, int32_t restart, uint64_t seed);
  /* ORVANET_KEEP_SAVE or ORVANET_KEEP_RESTORE (see above). */
  int (*keep)(void *data, int32_t action);
  /* Optional (may be NULL): keys[k], each state's ordering key under the
   * current parameters (a finite number). The states are then put in
   * ascending order of key, ties kept in their order, as
   * orvanet_order_states does for the built-in families. */
  int (*order_keys)(void *data, int32_t K, double *keys);
  /* With order_keys: relabel the current parameters so that new state a
   * is old state order[a]. Called only when the order is not the identity. */
  int (*relabel)(void *data, int32_t K, const int32_t *order);
} orvanet_user_family;

/* The name of an ORVANET_CALLBACK_ code: "log_likelihood", "m_step",
 * "start", "keep", "order_keys", "relabel" (a static string; "unknown"
 * for any other). */
ORVANET_MODELS_API const char *orvanet_user_callback_name(int32_t callback);

/*
 * orvanet_fit_user: Baum-Welch with a family of one's own over n_seq
 * sequences laid end to end in x (lengths[s] rows of family->width doubles
 * each, every length >= 1, at least K rows in all). For each restart r:
 * init and pi start as orvanet_init_model starts them (init uniform; pi
 * with 0.9 on the diagonal at restart 0, drawn from `seed` and r later),
 * and family->start(r, options->seed); then for iter = 0, 1, ...: one call
 * of log_likelihood for every observed row, the rows of each sequence
 * scaled as orvanet_emission_likelihoods scales them and smoothed as
 * orvanet_estep smooths them, the chain's statistics added in sequence
 * order, history[iter] = their log-likelihood; stop when orvanet_fit_done
 * says so, else m_step with the smoothed weights, then init and pi as
 * orvanet_mstep computes them. A restart whose last log-likelihood beats
 * those before (ties to the first) is the best: keep(SAVE). After the last
 * restart: keep(RESTORE); then, with order_keys, the states are put in
 * order (init and pi here, relabel for the host's parameters) and, when
 * that moved any, the model is scored once more, so that the last entry of
 * the history is the score of the returned parameters, as in orvanet_fit.
 * `init` (K) and `pi` (K x K) receive the chain; `history` (n_iter + 1
 * doubles), *n_history, *converged as orvanet_fit's (each may be NULL).
 * options: n_init, n_iter, tol, seed, progress and progress_data as for
 * orvanet_fit (var_floor and n_threads are not used); the chain's options
 * (start, init_prior, pi_prior, stickiness, fixed, given) must be zero.
 * Errors: ORVANET_ERR_ARGUMENT (a NULL callback other than order_keys and
 * relabel, order_keys without relabel, a bad option or length, a chain's
 * option set, fewer rows than K); ORVANET_ERR_ALL_MISSING (*where the sequence) before any
 * callback; ORVANET_ERR_CALLBACK; the smoothing's statuses with *where the
 * position in x; ORVANET_ERR_INTERRUPTED; ORVANET_ERR_NO_MEMORY. On any
 * error the host's current parameters are unspecified.
 */
ORVANET_MODELS_API int orvanet_fit_user(const orvanet_user_family *family, int32_t K, int32_t n_seq,
                                        const int32_t *lengths, const double *x,
                                        const orvanet_fit_options *options, double *init,
                                        double *pi, double *history, int32_t *n_history,
                                        int32_t *converged, int64_t *where,
                                        int32_t *failed_callback);

/*
 * orvanet_scale_log_likelihoods: what scoring, smoothing and decoding with
 * a family of one's own need. From n x K log-likelihoods logp (a missing
 * row: 0), emis receives the emission likelihoods scaled row by row and
 * offsets[t] each row's log-scale, exactly as orvanet_emission_likelihoods
 * gives them for a built-in family (offsets NULL: unscaled, orvanet_exp of
 * each). orvanet_smooth on emis then smooths, orvanet_loglik_scaled on its
 * normalisers and the offsets gives the log-likelihood (that of
 * orvanet_estep, bit for bit), and orvanet_viterbi_log takes logp itself.
 * emis may be logp (in place). Errors: ORVANET_ERR_ARGUMENT; ORVANET_ERR_DATA
 * with the first row holding NaN or +inf.
 */
ORVANET_MODELS_API int orvanet_scale_log_likelihoods(int32_t n, int32_t K, const double *logp,
                                                     double *emis, double *offsets,
                                                     int64_t *where);
/* 10. Standard errors ------------------------------------------------------
 *
 * The covariance of a fitted model's estimates is the inverse of the
 * observed information, the negated Hessian of the exact log-likelihood
 * (that of orvanet_estep_many) at the model, in free parameters, carried to
 * the natural parameters by the delta method. It is the asymptotic
 * covariance of the maximum-likelihood estimates, so the model should be a
 * converged fit (orvanet_fit with a small tol): the numbers are those of
 * the model given, whatever its distance from the maximum.
 *
 * Natural parameters, q = orvanet_natural_size(family, K, dim) of them, in
 * this order, with these names (orvanet_param_name; indices 0-based):
 *   init[k]        k = 0..K-1
 *   pi[i,j]        row-major: from-state i, to-state j
 *   Gaussian:      mean[k,c], then var[k,c] (state k, dimension c), each
 *                  K x d row-major
 *   Poisson:       rate[k]
 *   categorical:   prob[k,s] (state k, symbol s), K x M row-major
 *   negative binomial: mean[k], then dispersion[k]
 *   gamma:         shape[k], then rate[k]
 *   Bernoulli:     prob[k,j] (state k, mark j), K x d row-major
 *   spherical Gaussian: per state k, mean[k,0..d-1] then var[k]
 * that is, init, pi and then params in their orvanet_model order. The
 * full and tied Gaussians and the Gaussian mixtures have no standard
 * errors yet: orvanet_natural_size and orvanet_free_size give 0,
 * orvanet_param_name -1 and orvanet_covariance ORVANET_ERR_ARGUMENT.
 *
 * Free parameters, p = orvanet_free_size(family, K, dim) of them, in this
 * order: for init, then each row of pi, then (categorical) each row of
 * probs, the logits log(p_j / p_r) of the vector's entries j != r in
 * ascending j, r being its reference entry, the largest (the first of the
 * largest); then one free parameter per param, in the params' order: a
 * Gaussian's (or spherical Gaussian's) mean as it is, the logarithm of a
 * variance, rate, negative binomial mean or dispersion, gamma shape or
 * rate, and the logit log(p / (1 - p)) of a Bernoulli probability. The
 * negative binomial's gradient in log r comes from its statistics too:
 * they sum psi(x + r) - psi(r) at the model's own r, which is the point at
 * which Fisher's identity takes it. The Hessian is taken
 * in these coordinates (central differences of the exact gradient, which
 * Fisher's identity gives from the E-step statistics at each point, with
 * steps of 6.06e-6 for logits and logarithms and 6.06e-6 standard
 * deviations for means).
 *
 * Boundary. A probability vector that has an entry below
 * ORVANET_BOUNDARY_PROB (so also one near 1 where K > 1), or only one entry
 * (K = 1, or M = 1), lies on the boundary of its space, where the
 * information says nothing about the spread of its estimate: its free
 * parameters are held fixed at their values, and every natural parameter
 * of that vector gets the flag ORVANET_SE_BOUNDARY and NaN in its row and
 * column of the covariance (the other parameters' covariance is then
 * conditional on that vector). So is init when there is one sequence (its
 * likelihood is linear in init, whose maximum is then a vertex, which a
 * fit approaches without reaching), a Poisson rate or negative binomial
 * mean of 0 (a state that sees only zeros), a negative binomial dispersion
 * or gamma shape at ORVANET_SHAPE_MIN or ORVANET_SHAPE_MAX, and a
 * Bernoulli probability within ORVANET_BOUNDARY_PROB of 0 or 1. A vector still approaching the boundary can leave the
 * likelihood too flat along it for the differences to measure: when the
 * Cholesky factor fails at one of a vector's logits, that vector too is
 * held fixed and flagged, and the inverse taken again without it; a
 * failure at a mean, variance or rate is ORVANET_ERR_INFORMATION.
 *
 * A fit made with the chain's options (section 11) has its covariance from
 * orvanet_covariance_options, which takes the fit's options:
 *   - The stationary start. init is then the stationary distribution
 *     delta(pi), not a parameter: the free parameters are pi's rows' logits
 *     and the emission parameters (init's logits are left out; NaN in
 *     `information`), the log-likelihood is that with init = delta(pi) at
 *     every point of the differences, and its gradient (Fisher's identity)
 *     has in pi's logits the derivative of the init term sum_k c_k log
 *     delta_k through delta, the same gradient the stationary M-step's
 *     steps use. init's covariance follows by the delta method through the
 *     Jacobian of delta in pi's logits, d delta^T = delta^T dP (I - P +
 *     U)^{-1}; its entries get the flag ORVANET_SE_STATIONARY (a function
 *     of pi, not a free parameter). Rows of pi held fixed (boundary,
 *     `fixed`) take no part in it; with no free row init is NaN and takes
 *     their flags. The model's init is not read: delta(pi) is used, and a pi
 *     without a unique stationary distribution is ORVANET_ERR_STATIONARY.
 *   - Fixed groups (`fixed`: ORVANET_PARAM_INIT, _PI, _EMISSION) are held
 *     at their values, as the fit held them: their parameters get the flag
 *     ORVANET_SE_FIXED and NaN in their rows and columns, and the others'
 *     covariance is conditional on them. (Under the stationary start the
 *     init bit is ignored, as the fit ignores it.) `given` changes nothing:
 *     given groups were fitted from their start.
 *   - Priors (init_prior, pi_prior, stickiness) are not used: the
 *     information is that of the likelihood, not of the posterior, as
 *     statsmodels and the usual tables report it. At a maximum a
 *     posteriori fit the likelihood's gradient is not zero, so the
 *     covariance is that of the likelihood's curvature at the estimate.
 * The other fields of the options (n_init, tol, threads, ...) are not read;
 * options NULL, or every chain option zero, is orvanet_covariance, bit for
 * bit.
 */

/* Where a probability counts as 0 (or 1) for the standard errors. */
#define ORVANET_BOUNDARY_PROB 1e-8

enum {
  /* the observed information matrix is not positive definite (the
   * likelihood is flat or not at a maximum in some direction, e.g. a state
   * that no observation occupies): there is no covariance; *where, when
   * given, receives the 0-based free parameter whose pivot failed */
  ORVANET_ERR_INFORMATION = 19
};

/* A flag of orvanet_covariance: the parameter's probability vector is on
 * the boundary (see above); its variance is NaN. */
#define ORVANET_SE_BOUNDARY 1
/* A flag of orvanet_covariance_options: the parameter's group was held
 * fixed by the fit (options->fixed); its variance is NaN. */
#define ORVANET_SE_FIXED 2
/* A flag of orvanet_covariance_options: under the stationary start init is
 * a function of pi, its covariance carried from pi's by the delta method. */
#define ORVANET_SE_STATIONARY 4

/* The number of natural parameters, K + K*K + orvanet_params_size(...), and
 * of free parameters, (K-1) + K(K-1) + 2Kd (Gaussian), K (Poisson),
 * K(M-1) (categorical); 0 for a shape orvanet_params_size refuses. */
ORVANET_MODELS_API int64_t orvanet_natural_size(int32_t family, int32_t K, int32_t dim);
ORVANET_MODELS_API int64_t orvanet_free_size(int32_t family, int32_t K, int32_t dim);

/*
 * orvanet_param_name: the name of natural parameter `index` (see above,
 * e.g. "pi[0,1]", "var[1,0]"), written to name (at most size bytes, the
 * terminating NUL included, as snprintf does; name may be NULL when size
 * is 0). Returns the length of the whole name, or -1 for an index outside
 * 0..q-1 or a shape orvanet_params_size refuses.
 */
ORVANET_MODELS_API int32_t orvanet_param_name(int32_t family, int32_t K, int32_t dim, int64_t index,
                                              char *name, int32_t size);

/*
 * orvanet_covariance: for the model and its data (n_seq sequences laid end
 * to end in x, lengths[s] each, as orvanet_fit takes them), `cov` (q x q,
 * row-major, q natural parameters) receives the covariance of the natural
 * parameters, and `flags` (q int32, may be NULL) each parameter's flags (0,
 * or ORVANET_SE_BOUNDARY). `information` (may be NULL; p x p, p free
 * parameters) receives the observed information in the free parameters,
 * NaN in the rows and columns of those held fixed before the differences
 * (those held after a failed pivot keep their values). The E-steps (2 per free
 * parameter) run on n_threads threads as section 8 says; the results are
 * the same bits for every count.
 * Errors: ORVANET_ERR_ARGUMENT (a malformed call or model);
 * ORVANET_ERR_INFORMATION (cov then all NaN; information and flags are
 * still written); the E-step's statuses (ORVANET_ERR_DATA,
 * ORVANET_ERR_ALL_MISSING, ...) with *where and *failed_sequence as
 * orvanet_estep_many gives them; ORVANET_ERR_RANGE when the
 * log-likelihood's differences are not finite; ORVANET_ERR_NO_MEMORY.
 */
ORVANET_MODELS_API int orvanet_covariance(const orvanet_model *model, int32_t n_seq, const int32_t *lengths,
                                          const double *x, int32_t n_threads, double *cov, int32_t *flags,
                                          double *information, int64_t *where, int32_t *failed_sequence);
/* 11. Starts, priors and fixed parameters ----------------------------------
 *
 * The stationary start. With start = ORVANET_START_STATIONARY, init is no
 * parameter of its own but the stationary distribution of pi
 * (orvanet_stationary): orvanet_fit sets init so at every start and after
 * every M-step, and returns a model whose init is that of its pi, so that
 * scoring, smoothing, Viterbi decoding and sampling with the returned model
 * use the stationary start. The fit maximises that likelihood. Its M-step
 * for the chain is then no longer closed form: after the closed-form
 * update of pi's rows, orvanet_mstep_options maximises the chain's part of
 * the expected complete-data log-likelihood (log-posterior with priors),
 *   F(pi) = sum_k c_k log delta_k(pi) + sum_ji b_ji log pi_ji,
 * c_k the first-row sums of state k (the init term) and b_ji the expected
 * transitions, each with the prior's alpha - 1 added and clipped at 0 (see
 * below), delta(pi) the stationary distribution. It runs limited-memory
 * BFGS steps on the log-odds of each row against its largest cell, with a
 * backtracking line search that takes only steps that increase F, from the
 * better of the previous pi and the closed-form rows (the previous one
 * when strictly better): so F never decreases, and with it (EM's rule) the
 * log-likelihood, or the log-posterior with priors. (Near the maximum,
 * where F's gains fall below its rounding, a full step is also taken when
 * it halves the gradient's largest component and F stays within 16 ulp of
 * the sum of its terms' sizes: a change at the level of F's own rounding.) The gradient of F
 * uses d delta^T = delta^T dP (I - P + U)^{-1}, U the matrix of ones. The
 * steps stop once every component of the gradient in the log-odds is at
 * most 1e-10 times the total of the counts (sum c + sum b), after 200
 * steps, or when no step gains; at a converged fit the gradient of the
 * log-likelihood in pi's log-odds is then zero to that tolerance (up to
 * the fit's own tolerance `tol`). Probabilities that are zero at the start
 * of the steps stay zero (the steps move within the support), and rows
 * with a single positive cell stay as they are. With the stationary start
 * the init bits of `fixed` and `given` are ignored: init follows pi.
 *
 * Priors. init_prior (K values) and pi_prior (K x K, row j for pi's row j)
 * are Dirichlet concentration parameters alpha > 0, hmmlearn's
 * startprob_prior and transmat_prior; `stickiness` kappa >= 0 adds to the
 * diagonal of pi's (a pi_prior of all ones when NULL), so kappa alone is a
 * sticky prior. The M-step is then maximum a posteriori:
 *   init[k]  = max(first[k] + alpha_k - 1, 0) / the sum of those over k
 *   pi[j][i] = max(transitions[j][i] + alpha_ji - 1, 0) / the sum over i
 * (with a sum of 0 the previous vector stays). Where every alpha >= 1, or
 * no count + alpha - 1 is negative, that is the exact maximum of the
 * expected log-posterior. Where count + alpha - 1 <= 0 (alpha < 1 with
 * small counts) the posterior has no maximum (it grows without bound as
 * that probability goes to 0): the rule then sets it to 0, as hmmlearn
 * does, and the history need not increase at that step.
 * The history of orvanet_fit, and the stopping rule, then use the
 * log-posterior up to its constant, the E-step's log-likelihood plus
 * orvanet_log_prior. Without a prior both are the log-likelihood, bit for
 * bit. With the stationary start, init_prior applies to the stationary
 * distribution (it adds alpha - 1 to the init term's counts c).
 *
 * Fixed and given groups. `fixed` names the groups (ORVANET_PARAM_INIT,
 * _PI, _EMISSION) that no M-step changes: they keep the bits of the start.
 * `given` names those that each restart takes from the model passed in
 * `out` (its arrays read before anything is written to them) instead of
 * from orvanet_init_model; the other groups start as before. So given =
 * every group with n_iter = 0 scores the caller's model and returns it as
 * it is (a warm start), and given | fixed keeps a caller's group through
 * the fit. Given parameters that make an unusable model are
 * ORVANET_ERR_ARGUMENT. When `fixed` or `given` is not zero, orvanet_fit
 * does not relabel the states (orvanet_order_states), so that given and
 * fixed parameters keep their states' numbers.
 *
 * The same bits for every thread count, as section 8 says: the M-step is
 * one serial computation.
 */
enum { ORVANET_START_ESTIMATE = 0, ORVANET_START_STATIONARY = 1 };
enum { ORVANET_PARAM_INIT = 1, ORVANET_PARAM_PI = 2, ORVANET_PARAM_EMISSION = 4 };

/* pi (the argument named by the status) has no unique stationary
 * distribution: its chain has more than one closed class. */
enum { ORVANET_ERR_STATIONARY = 12 };

/*
 * orvanet_stationary: the stationary distribution of the K x K transition
 * matrix pi (each row non-negative, finite and summing to 1 within 1e-6),
 * written to out (K doubles): the delta with delta pi = delta and sum 1.
 * It is unique exactly when the graph of pi's positive entries has one
 * closed class (a periodic chain has one; its transient states get 0);
 * otherwise ORVANET_ERR_STATIONARY. Solved as (I - P + U)^T delta = 1 by
 * Gaussian elimination with partial pivoting, roundings below 0 set to 0
 * and the whole scaled to sum 1. ORVANET_ERR_ARGUMENT for K < 1, NULL
 * arrays or a pi that is not a transition matrix.
 */
ORVANET_MODELS_API int orvanet_stationary(int32_t K, const double *pi, double *out);

/* orvanet_log_prior: the log of the Dirichlet priors of `options` at
 * `model`, up to their constants: sum_k (alpha_k - 1) log init[k] +
 * sum_ji (alpha_ji - 1) log pi[j][i] (pi's alpha with the stickiness on
 * the diagonal), the terms of zero probabilities left out, plus the
 * emission priors' terms (section 17); 0 without a prior, NaN for an
 * unusable model or emission priors that its family does not take. */
ORVANET_MODELS_API double orvanet_log_prior(const orvanet_model *model,
                                            const orvanet_fit_options *options);

/*
 * orvanet_mstep_options: orvanet_mstep with the chain's options of
 * `options` (the others are not read): the start, the priors, and the
 * fixed groups (which keep the bits of `model`). With every chain option
 * zero it is orvanet_mstep, bit for bit. `out` may share the arrays of
 * `model`. Errors as orvanet_mstep, ORVANET_ERR_ARGUMENT for bad options,
 * ORVANET_ERR_STATIONARY (stationary start) when the new pi has no unique
 * stationary distribution.
 */
ORVANET_MODELS_API int orvanet_mstep_options(const orvanet_model *model, const double *stats,
                                             const double *centre, const double *var_floor,
                                             const orvanet_fit_options *options,
                                             orvanet_model *out);
/* 12. Regression emissions and covariate-driven transitions --------------
 *
 * A Markov-switching regression: in state k the observation y_t follows
 *   Gaussian:  y_t ~ N(x_t . coef[k], var[k])
 *   Poisson:   y_t ~ Poisson(exp(x_t . coef[k]))  (log link)
 * x_t being row t of `exog` (n x p, row-major; the caller includes a
 * constant column if one is wanted). Column c of exog is switching (its own
 * coefficient in each state) or shared (one coefficient for every state:
 * coef[k][c] equal in every row k). The Gaussian variance is one per state
 * or one common to all.
 *
 * The chain moves with one matrix pi (q = 0) or, with q >= 1 transition
 * covariates z_t (row t of `exog_tvtp`, n x q), with the matrix
 *   P_t[i][j] = exp(z_t . gamma[i][j]) / sum over l of exp(z_t . gamma[i][l])
 * for the move from s_{t-1} = i to s_t = j, gamma[i][i] = 0 the reference
 * (the softmax is taken after subtracting the row's largest exponent).
 * Row 0 of each sequence's z is not used.
 *
 * Filtering and smoothing are the recursions of section 2 (CalculF0,
 * CalculF, CalculTauN, CalculTau): with q = 0 over the whole sequence at
 * once with the one matrix, with q >= 1 one step at a time, the Mats laid
 * over rows t - 1 and t and over P_t.
 *
 * Several sequences lie end to end in y, exog and exog_tvtp (lengths[s]
 * rows each). Missing values: a NaN y_t carries no information (its
 * emission likelihood is 1 under every state). At an observed y_t every
 * entry of x_t must be finite; every z_t after a sequence's first row must
 * be finite, observed or not (the chain needs P_t to cross a gap). Else
 * ORVANET_ERR_COVARIATE with *where = row * (p + q) + column, the row
 * counted in the whole data and the columns of exog_tvtp after those of
 * exog (column p + c is column c of exog_tvtp). A y outside the family's
 * support (an infinity; a negative or non-integer count) is
 * ORVANET_ERR_DATA with *where its row.
 */
enum {
  /* a regressor or transition covariate that is needed is not finite:
   * *where = row * (p + q) + column (see section 12) */
  ORVANET_ERR_COVARIATE = 15,
  /* the regressors (or the transition covariates) of the observed rows
   * are collinear, so the coefficients are not identified: *where
   * receives the first column that the columns before it determine
   * (exog_tvtp's columns counted after exog's, as for ORVANET_ERR_COVARIATE) */
  ORVANET_ERR_COLLINEAR = 16
};

typedef struct orvanet_regression {
  int32_t family;   /* ORVANET_GAUSSIAN or ORVANET_POISSON */
  int32_t K;        /* states (1 to 4096) */
  int32_t p;        /* regressors, the columns of exog (1 to 64) */
  int32_t q;        /* transition covariates (0: the one matrix pi; at most 64) */
  const int32_t *switching; /* p flags, non-zero for a switching column;
                             * NULL: every column switches */
  int32_t switching_variance; /* Gaussian: 1 one variance per state, 0 one
                               * common variance (var[k] all equal) */
  double *init;     /* K: the distribution of the first state */
  double *pi;       /* K x K (read when q = 0; may be NULL when q >= 1) */
  double *gamma;    /* K x K x q, gamma[(i*K + j)*q + c], zero where i = j
                     * (read when q >= 1; may be NULL when q = 0) */
  double *coef;     /* K x p */
  double *var;      /* K (Gaussian; may be NULL for the Poisson) */
} orvanet_regression;

/* orvanet_regression_transitions: the n matrices P_t (n x K x K,
 * P[(t*K + i)*K + j]) of exog_tvtp's n rows (q >= 1), or n copies of pi (q
 * = 0, exog_tvtp unused). Every row is computed, row 0 included. Errors:
 * ORVANET_ERR_ARGUMENT; ORVANET_ERR_COVARIATE for a z_t not finite (*where
 * = t * (p + q) + p + c). */
ORVANET_MODELS_API int orvanet_regression_transitions(const orvanet_regression *model, int32_t n,
                                                      const double *exog_tvtp, double *P,
                                                      int64_t *where);

/*
 * orvanet_regression_smooth: per sequence, filtering and smoothing under
 * `model`: smoothed (n_total x K, required), filtered (n_total x K, may be
 * NULL), loglik (n_seq log-likelihoods of the observed values, may be
 * NULL). Errors as section 12 says, ORVANET_ERR_ZERO_NORMALISER and its
 * kin with the row (in the whole data), and *failed_sequence (may be NULL)
 * the sequence concerned.
 */
ORVANET_MODELS_API int orvanet_regression_smooth(const orvanet_regression *model, int32_t n_seq,
                                                 const int32_t *lengths, const double *y,
                                                 const double *exog, const double *exog_tvtp,
                                                 double *smoothed, double *filtered, double *loglik,
                                                 int64_t *where, int32_t *failed_sequence);

/*
 * orvanet_regression_estep: orvanet_regression_smooth, and the expected
 * transitions: xi (n_total x K x K): xi[(t*K + i)*K + j] = P(s_{t-1} = i,
 * s_t = j | all of its sequence), zero at each sequence's first row.
 * *loglik the sum of the sequences' log-likelihoods in sequence order.
 * The sequences run on n_threads threads (section 8's counts); every
 * count gives the same bits.
 */
ORVANET_MODELS_API int orvanet_regression_estep(const orvanet_regression *model, int32_t n_seq,
                                                const int32_t *lengths, const double *y,
                                                const double *exog, const double *exog_tvtp,
                                                double *smoothed, double *xi, double *loglik,
                                                int32_t n_threads, int64_t *where,
                                                int32_t *failed_sequence);

/*
 * orvanet_regression_mstep: the parameters that raise the expected
 * log-likelihood of the E-step's smoothed and xi, into `out` (same shape
 * as `model`; its arrays may be model's).
 *   init      the first rows of smoothed, summed over the sequences and
 *             normalised (kept as it is when fixed_init is non-zero)
 *   pi        (q = 0) the summed xi, each row normalised
 *   gamma     (q >= 1) for each from-state i a weighted multinomial
 *             logistic regression of the to-state on z_t, weights xi:
 *             Newton's method from the current gamma, each step halved
 *             until the expected log-likelihood does not fall, to
 *             convergence (at most 100 steps; a step whose predicted gain
 *             is below 1e-13 of the expected log-likelihood, which its
 *             rounding cannot resolve, is taken whole and ends them)
 *   Gaussian  weighted least squares, weights smoothed[t][k] over the
 *             observed y: closed form per state when every column
 *             switches; with shared columns the joint system over all
 *             states (exact with a common variance; with switching
 *             variances alternated with the variances to convergence, at
 *             most 200 rounds); variances the weighted mean squared
 *             residuals, at least var_floor
 *   Poisson   iteratively reweighted least squares (Newton on the
 *             weighted log-likelihood, steps halved so that it never
 *             falls), jointly over the states with shared columns
 * A state whose weight is zero, or whose system is singular, keeps its
 * coefficients (and variance). var_floor: the smallest variance (>=
 * DBL_MIN; unused by the Poisson family).
 */
ORVANET_MODELS_API int orvanet_regression_mstep(const orvanet_regression *model, int32_t n_seq,
                                                const int32_t *lengths, const double *y,
                                                const double *exog, const double *exog_tvtp,
                                                const double *smoothed, const double *xi,
                                                double var_floor, int32_t fixed_init,
                                                orvanet_regression *out);

/* orvanet_regression_viterbi: the most probable path of each sequence
 * (paths: n_total 0-based states), with the per-step matrices; log_probs
 * (n_seq, may be NULL) its log-probabilities. Ties to the lowest state. */
ORVANET_MODELS_API int orvanet_regression_viterbi(const orvanet_regression *model, int32_t n_seq,
                                                  const int32_t *lengths, const double *y,
                                                  const double *exog, const double *exog_tvtp,
                                                  int32_t *paths, double *log_probs, int64_t *where,
                                                  int32_t *failed_sequence);

/*
 * orvanet_regression_fit: EM from options->n_init starts (n_iter, tol,
 * seed and n_threads as orvanet_fit has them; var_floor < 0 for 1e-6
 * times the variance of the observed y). The progress callback is called
 * after each E-step (done = total = 2 n_total, the E-step's loglik and
 * iteration, stage ORVANET_STAGE_FIT), not within one; a non-zero return
 * stops the fit with ORVANET_ERR_INTERRUPTED. `out` gives the shape
 * (family, K, p, q, switching, switching_variance; its arrays allocated by
 * the caller) and receives the best fit; with fixed_init non-zero its init
 * is kept as given through every start. Start r: the pooled regression of
 * the observed rows, its residuals cut at K - 1 quantiles (k / K for r = 0,
 * seeded draws after) into K groups, each state's regression fitted to
 * its group (the pooled one where that is singular); init uniform; pi
 * stays with probability 0.9 (r = 0) or a seeded probability in [0.5,
 * 0.95]; gamma the same matrix through the constant columns of exog_tvtp
 * (zero where there is none). Each iteration: the E-steps,
 * history[iter] = the summed log-likelihood, orvanet_fit_done, then
 * orvanet_regression_mstep. The states are not relabelled. `history` (n_iter
 * + 1 doubles), n_history and converged as orvanet_fit's, and may be NULL.
 * Errors: ORVANET_ERR_COLLINEAR when the observed rows' regressors are
 * collinear; ORVANET_ERR_ALL_MISSING for a sequence with no observed y;
 * and those of the E-step.
 */
ORVANET_MODELS_API int orvanet_regression_fit(orvanet_regression *out, int32_t n_seq,
                                              const int32_t *lengths, const double *y,
                                              const double *exog, const double *exog_tvtp,
                                              const orvanet_fit_options *options,
                                              int32_t fixed_init, double *history,
                                              int32_t *n_history, int32_t *converged,
                                              int64_t *where);


/*
 * Standard errors of a regression model. The natural parameters, in this
 * order: init (K), pi (K x K; q = 0) or gamma (K x K x q), coef (K x p),
 * var (K, Gaussian): orvanet_regression_natural_size of them.
 * orvanet_regression_covariance writes their covariance (n x n, row-major)
 * at `model` (a converged fit), the inverse of the observed information in
 * free parameters (logits of init and of each row of pi against its
 * diagonal, gamma off the diagonal, the distinct coefficients, the log of
 * each variance or of the common one) carried over by the delta method;
 * the information from central differences of the exact gradient (Fisher's
 * identity on one E-step, 2 E-steps per free parameter, on n_threads
 * threads). flags (n, may be NULL): ORVANET_SE_BOUNDARY for the entries of
 * a probability vector (init, a row of pi) with an entry below
 * ORVANET_BOUNDARY_PROB, held fixed; ORVANET_SE_FIXED for those that are
 * not parameters (init with fixed_init non-zero, the reference gamma[i][i],
 * init and pi when K = 1); the rows and columns of both are NaN. A shared
 * column's coefficient appears in every state's row with the same
 * variance. Errors: ORVANET_ERR_ARGUMENT; ORVANET_ERR_INFORMATION (see
 * section 10; *where the free parameter whose pivot failed); the E-step's.
 */
/* ORVANET_SE_FIXED, ORVANET_SE_BOUNDARY: the flags of section 10. */

ORVANET_MODELS_API int64_t orvanet_regression_natural_size(const orvanet_regression *model);

ORVANET_MODELS_API int orvanet_regression_covariance(const orvanet_regression *model, int32_t n_seq,
                                                     const int32_t *lengths, const double *y,
                                                     const double *exog, const double *exog_tvtp,
                                                     int32_t fixed_init, int32_t n_threads,
                                                     double *cov, int32_t *flags, int64_t *where);

/* 13. Markov-switching autoregression ----------------------------------------
 *
 * Hamilton's model: K regimes s_t follow a Markov chain (pi, K x K); the
 * mean mu(s_t) switches with the regime and the deviations from it follow
 * an autoregression of order p >= 0,
 *   y_t - mu(s_t) = sum over i = 1..p of phi_i(s_t) (y_{t-i} - mu(s_{t-i})) + e_t,
 *   e_t ~ N(0, sigma2(s_t)),
 * with the AR coefficients switching (phi[k][i], switching_ar = 1) or shared
 * (every row of phi equal, switching_ar = 0), and the variance switching or
 * common (every sigma2[k] equal, switching_variance = 0). p = 0 is the
 * one-dimensional Gaussian HMM.
 *
 * The first p observations are conditioned on: the likelihood is that of
 * y_p .. y_{n-1} given y_0 .. y_{p-1}. The hidden chain of the passes is the
 * tuple (s_t, s_{t-1}, .., s_{t-p}), t = p .. n-1, of K^(p+1) states; tuple
 * a holds s_{t-p+m} in its base-K digit m (digit 0, the least significant, is
 * s_{t-p}; digit p is s_t). Its transition moves one regime in and one out:
 * from a to b = j K^p + floor(a / K) with probability pi[s_t][j], every other
 * entry zero. The tuple at t = p starts from init (the distribution of s_0)
 * carried through pi: P(s_0, .., s_p) = init[s_0] pi[s_0][s_1] .. pi[s_{p-1}][s_p].
 * With the stationary start init is the stationary distribution of pi
 * (orvanet_stationary, recomputed whenever pi changes); with the estimated start it is a
 * parameter of its own. Filtering and smoothing of the tuple run through
 * orvanet_smooth on the row-scaled tuple emission likelihoods, and Viterbi
 * decoding through orvanet_viterbi_log; the regime probabilities are the
 * tuple's marginalised over all digits but p.
 *
 * The tuple chain is limited to ORVANET_AR_MAX_TUPLE states (K^(p+1));
 * beyond it the calls return ORVANET_ERR_AR_TUPLE before allocating. The
 * series must hold more than p observations (ORVANET_ERR_AR_SHORT
 * otherwise), all finite: gaps are not taken by this model, and a NaN or an
 * infinity is ORVANET_ERR_DATA with its position.
 */
#define ORVANET_AR_MAX_TUPLE 1024

enum {
  /* K^(order + 1) exceeds ORVANET_AR_MAX_TUPLE (or K < 1, order < 0) */
  ORVANET_ERR_AR_TUPLE = 21,
  /* the series has no more observations than the order */
  ORVANET_ERR_AR_SHORT = 22
};

enum { ORVANET_AR_START_STATIONARY = 0, ORVANET_AR_START_ESTIMATED = 1 };

/* A Markov-switching autoregression; the arrays belong to the caller. A
 * usable model has pi's rows and init non-negative and summing to 1 (within
 * 1e-9), mu and phi finite, sigma2 finite and >= DBL_MIN; shared phi has
 * equal rows and a common variance equal entries (the fits keep them so). */
typedef struct orvanet_ar_model {
  int32_t K;
  int32_t order;              /* p >= 0 */
  int32_t switching_ar;       /* 1: phi[k][.] per regime; 0: one row for all */
  int32_t switching_variance; /* 1: sigma2[k] per regime; 0: one for all */
  int32_t start;              /* ORVANET_AR_START_STATIONARY or _ESTIMATED */
  double *init;   /* K: the distribution of s_0 */
  double *pi;     /* K x K, row-major */
  double *mu;     /* K */
  double *phi;    /* K x order, row-major (may be NULL when order is 0) */
  double *sigma2; /* K */
  /* Covariate-driven transitions (q = 0, the zero-initialised default: pi
   * constant). With q > 0 the move into time t (t = 1 .. n-1) has the
   * matrix P_t[i][j] = exp(z_t . gamma[i][j]) / sum over l of exp(z_t .
   * gamma[i][l]), gamma[i][i] = 0 (the multinomial logit of section 12),
   * z_t row t of exog_tvtp (n x q, the rows of y; every value finite, else
   * ORVANET_ERR_COVARIATE with *where = t * q + c), and pi is not read
   * (orvanet_ar_fit writes there the mean of P_t over t = p .. n-1). The
   * tuple chain then has one matrix a step, built from P_t (one regime in,
   * one out), smoothed through the library's per-step recursions (memory
   * (n - p) M^2 doubles). The starting tuple carries init through P_1 ..
   * P_p; the stationary start is init = the stationary distribution of P_0
   * (the matrix of z_0, which no move uses otherwise): statsmodels'
   * convention, under which s_0 is also distributed as a regime one step
   * after a stationary one. The model holds the covariates as statsmodels'
   * model does: every call on it reads rows 0 .. n-1 of exog_tvtp. */
  int32_t q;                /* 0 .. 64 */
  double *gamma;            /* K x K x q, row-major; gamma[i][i][.] = 0 */
  const double *exog_tvtp;  /* n x q, row-major */
} orvanet_ar_model;

/* orvanet_ar_model_n_params: the number of free parameters of `model`'s
 * shape: orvanet_ar_n_params with the K (K - 1) entries of pi replaced by
 * the K (K - 1) q coefficients gamma[i][j][c] (j != i) when q > 0; -1 for a
 * bad shape. */
ORVANET_MODELS_API int32_t orvanet_ar_model_n_params(const orvanet_ar_model *model);

/* orvanet_ar_transitions: P_t for t = 0 .. n-1 (n x K x K, row-major) of a
 * model with q > 0 (pi repeated when q = 0). */
ORVANET_MODELS_API int orvanet_ar_transitions(const orvanet_ar_model *model, int32_t n, double *P,
                                              int64_t *where);

/* K^(order + 1), or -1 when K < 1, order < 0 or it exceeds ORVANET_AR_MAX_TUPLE. */
ORVANET_MODELS_API int64_t orvanet_ar_tuple_states(int32_t K, int32_t order);

/* orvanet_ar_tuple_chain: the tuple chain of `model`: tuple_init (M =
 * K^(order+1) doubles) and tuple_pi (M x M, row-major), as section 13 says. */
ORVANET_MODELS_API int orvanet_ar_tuple_chain(const orvanet_ar_model *model, double *tuple_init,
                                              double *tuple_pi);

/*
 * The free parameters theta, in this order (statsmodels' order): the
 * transition probabilities pi[i][j] for j = 0..K-2 (outer) and i = 0..K-1
 * (inner), pi[i][K-1] being 1 minus the others of its row; mu[0..K-1];
 * sigma2[0..K-1] (one, when common); phi: for lag i = 1..p (outer), phi[k][i]
 * for k = 0..K-1 (one value of each lag when shared). With q > 0 the first
 * block is gamma[i][j][c] instead, i = 0..K-1 (outer), j != i, c = 0..q-1
 * (inner). init is not in theta
 * (stationary start: a function of pi; estimated start: held fixed).
 * orvanet_ar_n_params gives their number (-1 for a bad shape).
 */
ORVANET_MODELS_API int32_t orvanet_ar_n_params(int32_t K, int32_t order, int32_t switching_ar,
                                               int32_t switching_variance);
ORVANET_MODELS_API int orvanet_ar_pack(const orvanet_ar_model *model, double *theta);
/* orvanet_ar_unpack: theta into `model` (its shape fields set, arrays
 * allocated); with the stationary start init becomes the stationary
 * distribution of the new pi. Refuses (ORVANET_ERR_ARGUMENT) a theta whose
 * pi would have a negative entry or whose variance is below DBL_MIN, and
 * (ORVANET_ERR_STATIONARY) one whose pi has no unique stationary
 * distribution under the stationary start, the model then unspecified. */
ORVANET_MODELS_API int orvanet_ar_unpack(const double *theta, orvanet_ar_model *model);

/* orvanet_ar_loglik: the log-likelihood of y_p .. y_{n-1} given the first p. */
ORVANET_MODELS_API int orvanet_ar_loglik(const orvanet_ar_model *model, int32_t n, const double *y,
                                         double *loglik, int64_t *where);

/*
 * orvanet_ar_smooth: the regime probabilities, n x K each (rows 0..p-1 are
 * NaN, the conditioned observations): filtered[t][k] = P(s_t = k | y_0..y_t)
 * and smoothed[t][k] = P(s_t = k | y), marginalised from the tuple's. Either
 * may be NULL; loglik may be NULL.
 */
ORVANET_MODELS_API int orvanet_ar_smooth(const orvanet_ar_model *model, int32_t n, const double *y,
                                         double *filtered, double *smoothed, double *loglik,
                                         int64_t *where);

/* orvanet_ar_viterbi: the most probable regime path (n entries, 0-based;
 * with q > 0 the tuple chain's matrix of each step is used, ties going to
 * the smallest predecessor tuple;
 * rows 0..p-1 receive the regimes of the best tuple at t = p), through
 * orvanet_viterbi_log on the tuple chain; *log_prob (may be NULL) its log
 * probability with y. */
ORVANET_MODELS_API int orvanet_ar_viterbi(const orvanet_ar_model *model, int32_t n, const double *y,
                                          int32_t *path, double *log_prob, int64_t *where);

/*
 * orvanet_ar_em_step: one iteration of EM from `model`, written to `out`
 * (same shape; its arrays may be those of `model`): the E-step (the tuple
 * smoothed, the expected regime transitions over t = p..n-1 and, within the
 * starting tuple, over s_0 .. s_p), then conditional maximisations of the
 * expected complete log-likelihood, each given the values already updated:
 *   mu given phi and sigma2: weighted least squares, the weights the
 *     smoothed tuple probabilities over sigma2(s_t);
 *   phi given mu (and sigma2 when shared): weighted least squares of the
 *     deviation on its p lags, per regime (switching) or pooled (shared);
 *   sigma2 given mu and phi: the weighted mean square residual, per regime
 *     or pooled, never below var_floor;
 *   pi: the expected transitions over their row sums; with the stationary
 *     start the term log init(s_0) also depends on pi, so the step is halved
 *     towards the old pi until that expected value does not fall (at worst
 *     the old pi is kept); with the estimated start init = the smoothed
 *     distribution of s_0.
 * A linear system that is singular (a regime without weight) keeps its old
 * values. Every part raises the expected complete log-likelihood, so the
 * log-likelihood never decreases from one step to the next (a generalised
 * EM). *loglik (may be NULL) receives the log-likelihood of `model`.
 */
ORVANET_MODELS_API int orvanet_ar_em_step(const orvanet_ar_model *model, int32_t n, const double *y,
                                          double var_floor, orvanet_ar_model *out, double *loglik,
                                          int64_t *where);

/*
 * orvanet_ar_gradient: the gradient of the log-likelihood with respect to
 * theta (orvanet_ar_n_params doubles), from the E-step (Fisher's identity:
 * the smoothed expectation of the complete-data score, with the stationary
 * start's derivative of log init(s_0) through the fundamental matrix
 * (I - pi + 1 init)^-1). *loglik may be NULL.
 */
ORVANET_MODELS_API int orvanet_ar_gradient(const orvanet_ar_model *model, int32_t n, const double *y,
                                           double *grad, double *loglik, int64_t *where);

/*
 * orvanet_ar_information: the observed information at the model, minus the
 * Hessian of the log-likelihood in theta (P x P, row-major, P =
 * orvanet_ar_n_params, symmetric), by central differences of
 * orvanet_ar_gradient with the library's information step (section 10's
 * machinery): each mean on the scale of its regime's standard deviation,
 * every other parameter on max(|value|, 1). A probability so close to 0 or
 * 1 that a step leaves the parameter space is ORVANET_ERR_RANGE (the
 * estimate is on the boundary).
 */
ORVANET_MODELS_API int orvanet_ar_information(const orvanet_ar_model *model, int32_t n, const double *y,
                                              double *information, int64_t *where);

/*
 * orvanet_ar_covariance: the covariance of theta (P x P), the inverse of
 * the observed information through its Cholesky factor, and (when
 * duration_cov is not NULL) the K x K covariance of the expected durations
 * 1 / (1 - pi[k][k]) by the delta method (with q > 0 the durations are the
 * means over t = p .. n-1 of 1 / (1 - P_t[k][k]), orvanet_ar_durations). ORVANET_ERR_INFORMATION (19)
 * when the information is not positive definite (*where the column of the
 * failing pivot; cov then all NaN).
 */
ORVANET_MODELS_API int orvanet_ar_covariance(const orvanet_ar_model *model, int32_t n, const double *y,
                                             double *cov, double *duration_cov, int64_t *where);

/* orvanet_ar_durations: the expected durations (K): 1 / (1 - pi[k][k]),
 * or with q > 0 their mean over t = p .. n-1 with P_t. */
ORVANET_MODELS_API int orvanet_ar_durations(const orvanet_ar_model *model, int32_t n, double *durations,
                                            int64_t *where);

typedef struct orvanet_ar_fit_options {
  int32_t n_init;   /* restarts (>= 1); the best log-likelihood is kept, ties to the first */
  int32_t n_iter;   /* the most EM steps of one restart (>= 0) */
  double tol;       /* relative change of the log-likelihood that stops (>= 0) */
  uint64_t seed;    /* the generator's seed for the starts */
  double var_floor; /* the smallest variance (>= DBL_MIN); < 0 for 1e-6 x the variance of y */
  int32_t newton_iter; /* the most Newton steps after EM (>= 0; 0: EM alone) */
  double grad_tol;     /* the Newton steps stop when every |gradient| <= grad_tol (>= 0) */
} orvanet_ar_fit_options;

/*
 * orvanet_ar_fit: EM (orvanet_ar_em_step) from each restart's start until
 * orvanet_fit_done says so. Restart 0 starts from the least-squares AR(p)
 * of the whole series (phi in every regime, sigma2 its residual variance),
 * mu[k] at the quantile (k + 1/2) / K of y and pi staying with probability
 * 0.9; later restarts draw the mean quantiles, a scale of phi in [0.5, 1.5)
 * (per regime when switching), of sigma2 in [0.5, 1.5) and the probability
 * of staying in [0.05, 1) from the seeded generator. `out` (shape fields set,
 * arrays allocated) receives the best restart's model with its regimes
 * ordered by mean (orvanet_ar_order_regimes). With q > 0 gamma starts at
 * 0 but for the first column of exog_tvtp that is constant and not 0 (an
 * intercept), which carries the start's probability of staying
 * (gamma[i][j] = log(pi[i][j] / pi[i][i]) / that value); with no such
 * column P_t starts uniform. With newton_iter > 0 the
 * best restart's EM result is then maximised directly: Newton steps on
 * theta, d = I^-1 g with the information I of orvanet_ar_information (the gradient
 * itself when I is not positive definite there, or cannot be had so close to
 * the boundary), each halved until theta
 * stays in the parameter space and the log-likelihood does not fall, or
 * falls by no more than its rounding (1e-11 of its size) while the largest
 * |g| gets smaller (the last steps to a maximum change it by less than its
 * rounding), until every |g| <= grad_tol, newton_iter steps, or no step is
 * accepted. So the log-likelihood never decreases over the whole fit beyond
 * that rounding, and the result is a maximum to grad_tol when it says it
 * converged. history (n_iter +
 * newton_iter + 1 doubles, may be NULL) receives the log-likelihoods of the
 * EM steps and then of the accepted Newton steps, the last entry the returned
 * model's; n_history their number; converged (may be NULL) 1 when EM's
 * tolerance stopped it (newton_iter = 0) or when the gradient reached
 * grad_tol (newton_iter > 0).
 */
ORVANET_MODELS_API int orvanet_ar_fit(orvanet_ar_model *out, int32_t n, const double *y,
                                      const orvanet_ar_fit_options *options, double *history,
                                      int32_t *n_history, int32_t *converged, int64_t *where);

/* orvanet_ar_order_regimes: relabels the regimes in ascending order of mu
 * (ties kept in order), permuting init, pi, phi and sigma2 with them. */
ORVANET_MODELS_API void orvanet_ar_order_regimes(orvanet_ar_model *model);

/*
 * orvanet_ar_sample: n regimes and observations drawn with the library's
 * generator: s_0 from init, each next regime from its row of pi, and y_t =
 * mu(s_t) + sum over the lags i <= min(t, p) of phi_i(s_t)(y_{t-i} -
 * mu(s_{t-i})) + sqrt(sigma2(s_t)) z_t (deviations before t = 0 taken as 0).
 * The same model, n and seed give the same bits on every machine.
 */
ORVANET_MODELS_API int orvanet_ar_sample(const orvanet_ar_model *model, int32_t n, uint64_t seed,
                                         double *y, int32_t *states);

/*
 * orvanet_covariance_options: orvanet_covariance for a model fitted with
 * the chain's options of `options` (may be NULL; see above: the stationary
 * start and the fixed groups are used, the priors and the other fields are
 * not). flags then holds ORVANET_SE_BOUNDARY, ORVANET_SE_FIXED and
 * ORVANET_SE_STATIONARY bits. Errors as orvanet_covariance, and
 * ORVANET_ERR_ARGUMENT for options orvanet_fit refuses,
 * ORVANET_ERR_STATIONARY (stationary start) for a pi without a unique
 * stationary distribution.
 */
ORVANET_MODELS_API int orvanet_covariance_options(const orvanet_model *model, const orvanet_fit_options *options,
                                                  int32_t n_seq, const int32_t *lengths, const double *x,
                                                  int32_t n_threads, double *cov, int32_t *flags,
                                                  double *information, int64_t *where, int32_t *failed_sequence);

/* 14. Gaussian covariance types --------------------------------------------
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

/* 15. The stationary start of a regression -------------------------------
 *
 * orvanet_regression_fit reads options->start (the other chain's options
 * of section 11 are not read by it). With ORVANET_START_STATIONARY and one
 * transition matrix (q = 0), init is the stationary distribution of pi
 * (orvanet_stationary) at every start, after every M-step and in the
 * returned model, and the M-step of pi maximises the chain's part of the
 * expected complete-data log-likelihood with the init term, sum_k c_k log
 * delta_k(pi) + sum_ij xi_ij log pi_ij (c the summed first rows of
 * smoothed), by the steps orvanet_mstep_options takes for a plain fit
 * (section 11): from the better of the previous pi and the closed-form
 * rows, until every component of its gradient in the rows' log-odds is at
 * most 1e-10 times the total of the counts, or 200 steps, or no step
 * gains. The log-likelihood of the fit never decreases (beyond its
 * rounding, a few ulps, once converged). This is the
 * likelihood statsmodels' MarkovRegression maximises by default. With q >=
 * 1, or with fixed_init non-zero, the stationary start is
 * ORVANET_ERR_ARGUMENT: statsmodels takes the stationary distribution of
 * the first row's P_0, which makes init a function of gamma through a
 * softmax and an inverse and, with several sequences, one init per
 * sequence; the model has one init, estimated. ORVANET_ERR_STATIONARY when
 * a start's or an M-step's pi has no unique stationary distribution.
 *
 * orvanet_regression_covariance_options: orvanet_regression_covariance
 * with the fit's options (options->start and options->n_threads read).
 * Under the stationary start init is not a free parameter but delta(pi)
 * at every point of the differences, the gradient in pi's logits is the
 * chain's part's with the init term (the stationary M-step's own), and
 * init's covariance is carried from pi's by the delta method through the
 * Jacobian of delta; init's entries get the flag ORVANET_SE_STATIONARY (or
 * ORVANET_SE_BOUNDARY when every row of pi is on its boundary). Errors as
 * orvanet_regression_covariance's, ORVANET_ERR_ARGUMENT for the stationary
 * start with q >= 1 or fixed_init, and ORVANET_ERR_STATIONARY.
 */
ORVANET_MODELS_API int orvanet_regression_covariance_options(const orvanet_regression *model, int32_t n_seq,
                                                             const int32_t *lengths, const double *y,
                                                             const double *exog, const double *exog_tvtp,
                                                             const orvanet_fit_options *options,
                                                             int32_t fixed_init, double *cov, int32_t *flags,
                                                             int64_t *where);
/* 16. Blocks of positions within one sequence -----------------------------
 *
 * The parts of a sequence's E-step that need no recursion, namely the
 * emission log-likelihoods and their exponentials, the family's weighted
 * sums and the expected transitions with the occupancies, are taken in
 * blocks of ORVANET_SUM_BLOCK consecutive positions: block b holds
 * positions b * ORVANET_SUM_BLOCK up to, not including, (b + 1) *
 * ORVANET_SUM_BLOCK. Each statistic of section 5 is, per block, a running
 * total from +0.0 in ascending t, and the sequence's statistic the running
 * total from +0.0 of the blocks' totals in block order; a transition t ->
 * t + 1 counts in the block of t. The filtering and smoothing recursions
 * and the loglik (one running total in ascending t) are not blocked.
 *
 * The block size is part of the library's definition, so the bits depend
 * on it alone: the blocks may be made on any threads, in any order, with
 * the same bits. A sequence of at most ORVANET_SUM_BLOCK positions is one
 * block, whose statistics are the plain running totals. orvanet_fit runs
 * the blocks of each sequence on the threads its n_threads leaves over
 * from the sequences (n_threads / the threads over sequences, at least
 * one each), so that one long sequence uses them too; every other call
 * makes the blocks on the calling thread (or on its sequence's thread).
 */
#define ORVANET_SUM_BLOCK 4096
/* 17. Conjugate priors on the emission parameters -----------------------
 *
 * The last six fields of orvanet_fit_options give the emission parameters
 * conjugate priors with hmmlearn's names and meanings (GaussianHMM's
 * means_prior, means_weight, covars_prior, covars_weight for
 * covariance_type "diag"; PoissonHMM's lambdas_prior, lambdas_weight), so
 * that the M-step (orvanet_mstep_options, and so orvanet_fit) is maximum a
 * posteriori. NULL for an array is 0 for each of its values; every value
 * must be finite and >= 0 (means_prior: finite).
 *
 * Diagonal Gaussian (ORVANET_GAUSSIAN), for state k and dimension q, m0,
 * w, b, c the priors' values there, W = the sum of the weights r of the
 * observed values, S = the sum of r x, c' = max(c - 1, 0):
 *   mean     = (w m0 + S) / (w + W)
 *   variance = (b + w (mean - m0)^2 + sum of r (x - mean)^2) / (c' + W),
 * then floored by var_floor, as hmmlearn's M-step (Huang, Acero and Hon).
 * It is the maximum of the expected log-posterior whose prior's log is
 *   -(w (mean - m0)^2 + b) / (2 variance) - (c' / 2) log variance
 * (a normal-inverse-gamma density up to its constant). A mean with
 * w + W = 0, or a variance with c' + W = 0, keeps its value (hmmlearn
 * divides by max(c' + W, 1e-5) instead).
 *
 * Spherical Gaussian (ORVANET_GAUSSIAN_SPHERICAL), the same K x d arrays:
 * the means as above, and the variance the mean, over the dimensions with
 * c'_q + W_q > 0, of the diagonal rule's variances (hmmlearn's rule), then
 * floored as the plain M-step floors it. Where c'_q + W_q is the same in
 * every dimension (every value observed, c the same in a state's
 * dimensions, as hmmlearn's shapes have it) that is the maximum of the
 * expected log-posterior whose prior's log is
 *   -sum_q (w_q (mean_q - m0_q)^2 + b_q) / (2 var) - (sum_q c'_q / 2) log var.
 *
 * Poisson (ORVANET_POISSON), alpha and beta the priors' values of state k:
 *   rate = (alpha + S) / (beta + W),
 * the maximum of the expected log-posterior whose prior's log is
 * alpha log rate - beta rate (a gamma density of shape alpha + 1 and rate
 * beta, up to its constant); a rate with beta + W = 0 keeps its value.
 * hmmlearn's PoissonHMM takes the same formula with W the total weight of
 * every state; here W is state k's, the posterior's mode.
 *
 * orvanet_log_prior adds these terms (so orvanet_fit's history, the
 * log-posterior, never decreases), and orvanet_fit keeps the states in
 * the fit's order (no orvanet_order_states) when an emission prior is
 * given, since the prior's rows belong to states. With all six NULL every
 * result is the same bits as before; zero values in non-NULL arrays give
 * the maximum-likelihood bits too. A prior that the model's family does not
 * take (say lambdas_prior for a Gaussian, or means_prior for a full or
 * tied covariance), or a value out of range, is ORVANET_ERR_EMISSION_PRIOR.
 * orvanet_fit_user, the regression fits and the standard errors
 * (orvanet_covariance_options) do not read these fields.
 */
enum { ORVANET_ERR_EMISSION_PRIOR = 13 };

#ifdef __cplusplus
}
#endif

#endif /* ORVANET_MODELS_H */
