\name{hmm_fit}
\alias{hmm_fit}
\alias{orvanet_hmm}
\title{Fit a hidden Markov model by Baum-Welch}
\description{
Estimates the initial distribution, the transition matrix and the emission
parameters of a hidden Markov chain with Gaussian, Poisson or categorical
emissions by expectation-maximisation (Baum-Welch), with the orvanet models
library: the same data, options and seed give the same bits as from C or
Python.
}
\usage{
hmm_fit(x, n_states, family = c("gaussian", "poisson", "categorical", "negbin",
                                "gamma", "bernoulli"),
        lengths = NULL, n_init = 1, n_iter = 200, tol = 1e-8, seed = NULL,
        var_floor = NULL, parallel = FALSE, data = NULL, columns = NULL,
        threads = getOption("orvanet.threads", 1L),
        start = c("estimate", "stationary"), prior = NULL, fixed = NULL,
        start_values = NULL, transition = NULL, switching = NULL,
        switching_variance = TRUE, covariance = "diag", n_mix = 1,
        ...)
}
\arguments{
\item{x}{the observations, all sequences end to end. Gaussian: a numeric
vector, or an n x d matrix (or data frame) for d dimensions with diagonal
variances. Poisson: non-negative whole counts (up to 2^53). Categorical: a
factor (its levels, in their order, are the symbols 1..M, unused levels
included), a character vector (its distinct values are the symbols, in
the order of their bytes, \code{sort(unique(x), method = "radix")}, the
same in every locale), or whole numbers 1..M. M is at most 100000
(\code{ORVANET_MAX_SYMBOLS}, the library's limit, checked before anything
of size M is made). The levels are kept on the fit (\code{$levels}, the
column names of \code{$probs}), so that \code{predict} maps new symbols
through them and \code{simulate} gives a factor of them.

\code{NA} (or \code{NaN}) marks a missing value, a gap: it carries no
information (its likelihood is 1 in every state), so the chain runs
through it, and the M-step's sums skip it. A row of a d-dimensional
Gaussian with some dimensions \code{NA} uses the density of the observed
ones. For the categorical family, an \code{NA} of a factor or character
vector is a gap, not a symbol (the string \code{"NA"} is a symbol). A
sequence with no observed value, and a Gaussian column with none, are
refused, naming them; infinite values stay errors. The fit counts the gaps
(\code{$n_missing}).

A time series (\code{ts}) keeps its time base: \code{predict},
\code{fitted} and \code{residuals} of the fitted data (or of a \code{ts}
\code{newdata}) are \code{ts} with the same \code{tsp}.

A data frame of one column is that column. A data frame of several
columns (a year beside the values, say) is refused unless the columns are
chosen, with \code{columns} or with a formula: \code{x} may be a formula
\code{lhs ~ 1} whose left side is evaluated in \code{data}, such as
\code{flow ~ 1} or \code{cbind(a, b) ~ 1} for two Gaussian dimensions.}
\item{n_states}{K, the number of hidden states: at most the number of
observations, and at most 46340 (so that the K x K transition matrix has
fewer than 2^31 entries).}
\item{family}{the emission family, matched by \code{\link{match.arg}}: an
abbreviation such as \code{"pois"} or \code{"cat"} will do (\code{"g"} and
\code{"ga"} mean the Gaussian; the gamma is \code{"gam"}). \code{"negbin"}:
overdispersed counts (a mean and a dispersion r per state, variance
mean + mean^2 / r; the mean in closed form, r by a safeguarded Newton step
each iteration); \code{"gamma"}: positive values (a shape and a rate per
state; the shape by Newton's method on the weighted log-likelihood);
\code{"bernoulli"}: a matrix of marks 0/1, one column per mark (\code{NA} a
missing mark). Their starts cut the data at quantiles as the Poisson's
(with method-of-moments dispersions and shapes); the Bernoulli's are drawn
around each mark's frequency, as the categorical's. \code{"ar"}
(exactly) fits Hamilton's Markov-switching autoregression instead, a fit of
class \code{orvanet_ar}: \code{x} one numeric series, regimes 1..K in
ascending order of their means, the first \code{order} observations
conditioned on; its own arguments come through \code{...}; see the guide's
page on the autoregression.}
\item{lengths}{\code{NULL} for one sequence, or the lengths of the
sequences laid end to end in \code{x} (they must sum to its length).}
\item{n_init}{the number of starts; the one of largest log-likelihood is kept
(the first of equals). Gaussian and Poisson: start 1 cuts each dimension of
the data into K bins at evenly spaced quantiles and starts state k at the
mean (and variance) of bin k; later starts cut at quantiles drawn from the
library's generator seeded by \code{seed}. Categorical: every start takes
the data's symbol frequencies scaled by seeded draws.}
\item{n_iter}{the most M-steps of one start.}
\item{tol}{the fit stops when the log-likelihood changes by at most
\code{tol} times its absolute value.}
\item{seed}{a whole number from 0 to 2^53, the seed of the library's own
generator; \code{NULL} takes \code{floor(2^31 * runif(1))} from R's
generator, so that \code{set.seed()} makes the fit reproducible. The seed
used is kept as \code{$seed}.}
\item{var_floor}{Gaussian only: the smallest variance the M-step gives,
one number for every dimension, at least the smallest normal double
(2.2e-308); \code{NULL} for the library's default (see Details).}
\item{parallel}{\code{FALSE} to fit in the library in one call;
\code{TRUE} to run each iteration's E-steps on the workers of the
\code{future} plan that the user has set (see Details). The result is the
same bits.}
\item{threads}{the threads of this R process for each iteration's E-steps,
each sequence whole on one thread: a whole number >= 1, or 0 for one
thread per core that the process may run on (its affinity mask, as
\code{taskset} or a batch system sets it). Never more threads than
sequences. The default, \code{getOption("orvanet.threads", 1L)}, is one
thread: set \code{options(orvanet.threads = 0)} (or a count) to use more
by default. The result is the same bits for every count. With \code{parallel = TRUE} the plan's workers run the
batches, one thread each: \code{threads} other than 1 is then refused
(the option is not used).}
\item{transition}{a one-sided formula of the covariates that drive the
transitions, such as \code{~ z1} (its intercept included unless it drops
it): P(state j at t | state i at t - 1) is the softmax over j of
z_t . gamma[i, j, ], gamma[i, i, ] = 0. With it, or with covariates on the
right of a formula \code{x} (\code{y ~ x1 + x2}), the fit is a
Markov-switching regression (Gaussian or Poisson with a log link) of
class \code{orvanet_regression}, with \code{coef()}, \code{vcov()},
\code{summary()} (estimate, standard error, z, p), \code{confint()},
\code{logLik()}, \code{predict(fit, newdata = )} and
\code{simulate(fit, newdata = )}; see docs/regression.md. With
\code{family = "ar"} it drives the autoregression's transitions instead
(its covariates from \code{data}, one row per observation; \code{$gamma}
K x K x q, \code{$pi} the mean of P_t, the durations the mean over t of
1 / (1 - P_t[k, k]); \code{predict(fit, newdata =, data =)} and
\code{simulate(fit, n =, data =)} take the covariates of \code{data}); see
docs/autoregression.md.}
\item{switching}{a regression: \code{NULL} (every coefficient switches)
or a one-sided formula naming the columns whose coefficient switches
(\code{~ x1}: the intercept and x1; \code{~ 0 + x1}: x1 alone); the
others are shared by every state.}
\item{switching_variance}{a Gaussian regression: \code{TRUE} for one
variance per state, \code{FALSE} for one common variance.}
\item{covariance}{the Gaussian's covariance type, as hmmlearn's:
\code{"diag"} (a variance per state and dimension, the default),
\code{"full"} (a d x d covariance matrix per state), \code{"tied"} (one
matrix shared by the states) or \code{"spherical"} (one variance per
state, the same in every dimension); \code{"full"} and \code{"tied"} take
d <= 32. A covariance that an M-step leaves not positive definite is
floored on its diagonal by the variance floor until it is, and counted in
\code{$n_floored}. The states of a \code{"tied"} fit keep the fit's order.}
\item{n_mix}{\code{family = "gmm"} (written in full) fits Gaussian
mixtures: \code{n_mix} Gaussian components in each state, 1 to 64, each
with its own mean and a \code{covariance} of \code{"diag"} or
\code{"full"}. The fit has \code{$weights} (K x n_mix),
\code{$component_means} (K x n_mix x d) and \code{$component_covariances}
(K x n_mix x d, or K x n_mix x d x d), and \code{$means} and
\code{$variances} the moments of each state's mixture; its states keep the
fit's order, and \code{residuals} are not available for it.}
\item{data}{with a formula \code{x}: the data frame (or list) in which its
left side is evaluated; \code{NULL} for the formula's environment.}
\item{columns}{the columns of a data frame (or matrix) \code{x} to fit:
names, or whole-number indices (kept as names where \code{x} has them).
One column is fitted as a vector (a factor stays a factor, for the
categorical family), several as the dimensions of a Gaussian.}
\item{start}{\code{"estimate"} (init a parameter of its own) or
\code{"stationary"}: init is the stationary distribution of pi, and the
fit maximises that likelihood (the returned \code{$init} is that of the
returned \code{$pi}, so \code{predict}, \code{logLik} and
\code{simulate} use it). A pi with more than one closed class of states
has no unique stationary distribution and is refused, naming pi.}
\item{prior}{\code{NULL}, or a list with any of \code{init} (a number or
K Dirichlet concentrations > 0 for init), \code{pi} (a number or a K x K
matrix of them, row j for row j of pi) and \code{stickiness} (a number >=
0 added to the diagonal of pi's concentrations): the fit is then maximum
a posteriori, init[k] proportional to max(count + alpha - 1, 0), and
\code{$loglik_history} is the log-posterior (up to its constant), while
\code{$loglik} stays the log-likelihood. Concentrations of 1 are no
prior. The list may also hold conjugate priors on the emission
parameters (hmmlearn's), each a number, a vector of K (one per state) or
a K x d matrix: for \code{family = "gaussian"} with \code{covariance =
"diag"} (or \code{"spherical"}, whose variance is the mean over the
dimensions of the diagonal rule's), \code{means} (m0), \code{means_weight} (w >= 0),
\code{variances} (b >= 0) and \code{variances_weight} (c >= 0), so that
the M-step gives mean = (w m0 + S) / (w + W) and variance = (b + w (mean
- m0)^2 + sum r (x - mean)^2) / (max(c - 1, 0) + W), W the state's weight
of the observed values and S their weighted sum (hmmlearn's
means_prior, means_weight, covars_prior, covars_weight); for
\code{family = "poisson"}, \code{rates} (alpha >= 0) and
\code{rates_weight} (beta >= 0), rate = (alpha + S) / (beta + W) (a
gamma prior; hmmlearn's lambdas_prior, lambdas_weight). A variance prior
keeps a state that takes a run of equal values from collapsing to the
variance floor. Values of 0 are no prior; with an emission prior the
states keep the fit's order (they are not relabelled by mean), since the
prior's rows belong to states. See the guide's page on starts and
priors.}
\item{fixed}{\code{NULL}, or some of \code{"init"}, \code{"pi"} and
\code{"emission"}: the groups that no M-step changes (they keep the bits
of their start, given or from the data).}
\item{start_values}{\code{NULL}, a model (from \code{hmm_model} or
\code{hmm_fit}) of the same family and K, or a list with any of
\code{init}, \code{pi} and the family's parameters (\code{means} and
\code{variances}, \code{rates} or \code{probs}, which go together): the
groups given are the start of every restart instead of the data's (a
warm start: with \code{n_iter = 0} the fit returns them, scored). With
\code{fixed} or \code{start_values} the states are not relabelled; with
any of these four options \code{parallel = TRUE} is refused.}
\item{...}{family \code{"ar"} only: \code{order} (p >= 0, default 4),
\code{switching_ar} (default \code{FALSE}) and \code{newton_iter}
(default 50) and \code{grad_tol} (default 1e-6): after EM, Newton steps on
the exact log-likelihood until every |score| is at most \code{grad_tol}.
With another family, any argument here is an error. For \code{"ar"},
\code{switching_variance} defaults to \code{FALSE} and \code{start} to
\code{"stationary"} (the chain's stationary distribution of the tuple;
\code{"estimate"} makes it a parameter).}
}
\value{
An object of class \code{"orvanet_hmm"}, a list with
\item{family, n_states, dim}{the family, K, and d (Gaussian), 1 (Poisson)
or M (categorical).}
\item{init}{the K initial probabilities.}
\item{pi}{the K x K transition matrix, rows the states moved from.}
\item{means, variances}{Gaussian: K values each (K x d matrices for d > 1).}
\item{rates}{Poisson: K rates; gamma: K rates.}
\item{dispersions}{negative binomial: K dispersions (with \code{means}, K
means).}
\item{shapes}{gamma: K shapes.}
\item{probs}{categorical: the K x M matrix of symbol probabilities, row k
for state k (columns named by the levels of a factor \code{x}).}
\item{covariance, covariances, n_floored}{for \code{covariance} other than
\code{"diag"}: the type; the covariances (\code{"full"}: a K x d x d array;
\code{"tied"}: a d x d matrix; \code{"spherical"}: K variances), while
\code{variances} holds each state's marginal variances; and
(\code{"full"}, \code{"tied"}) the number of M-steps that floored each
covariance.}
\item{loglik}{the log-likelihood of the data under the returned parameters.}
\item{loglik_history}{the log-likelihood after each E-step of the kept
start; it never decreases.}
\item{converged, n_iter}{whether the tolerance stopped the fit, and the
number of M-steps.}
\item{n_missing, n_missing_rows}{the number of missing values (for d
Gaussian dimensions, each missing dimension of a row counts once), and of
positions missing whole (every dimension); both 0 without gaps.
\code{print} and \code{summary} show them.}
\item{seed, nobs, lengths, data, call}{the seed used, the number of
observations (positions, the missing ones included), the sequence lengths, the data in the library's form (with
the time base of a \code{ts} as \code{$data$tsp}) and the call, which
\code{update} re-evaluates: \code{update(fit, n_states = 3)} refits with
three states.}
\item{formula, columns}{the formula or the columns that chose the
observations (absent when none did): \code{predict}, \code{logLik},
\code{fitted}, \code{residuals} and \code{plot} take the same ones from a
data frame \code{newdata}.}
States are numbered in ascending order of their mean (of the first
dimension) or rate; the categorical states keep the order of the fit.
See \code{\link{predict.orvanet_hmm}}, \code{\link{simulate.orvanet_hmm}},
\code{\link{residuals.orvanet_hmm}} and \code{\link{plot.orvanet_hmm}} for
the methods.
}
\details{
A state that loses all its weight keeps its previous emission parameters
and transition row, so no NaN appears. The Gaussian variances are kept
above \code{var_floor}, by default 1e-6 times the variance of the data.
Data whose spread a double cannot hold for a start (a column whose
variance is not finite, or not zero and below the smallest normal double)
are refused, naming the column. The iterations and the
log-likelihood are computed in the library; R only checks the arguments
and arranges the arrays.

With \code{threads} other than 1, the E-steps of each iteration run on
that many threads inside this R process (no copies of the data, no
\code{future} plan): each sequence is computed whole by one thread and
the statistics of the sequences are added in sequence order, as on one
thread, so every count gives the same bits. Only a fit of several
sequences gains. Interrupts, time limits and progress work as on one
thread: the library calls back only on R's own thread.

With \code{parallel = TRUE} (the packages \code{future} and
\code{future.apply} must be installed), R runs the library's loop itself:
for each start and iteration, the E-steps of batches of sequences go to
the plan's workers through \code{future.apply} (batched as in
\code{\link{hmm_smooth_many}}, the data of a batch travelling with its
future), their per-sequence statistics come back and are added here in
sequence order, and the M-step runs here, so that \code{$init}, \code{$pi},
the emission parameters, \code{$loglik} and \code{$loglik_history} are
those of \code{parallel = FALSE} under any plan. Only a fit of several
sequences (\code{lengths}) gains. Progress, one step per E-step of all the
sequences, goes to the user's \code{progressr} handlers when that package
is installed (wrap the call in \code{progressr::with_progress()}).

A fit can be interrupted (Ctrl-C, \code{tools::pskill(pid,
tools::SIGINT)} on an \code{Rscript} process, or a limit of
\code{setTimeLimit}): the library checks between iterations and every
32768 positions of an E-step, stops without a result, and R's own
interrupt condition (or the time limit's error) follows, which
\code{tryCatch(..., interrupt = )} catches. With the package
\code{progressr} installed, each E-step is reported to the user's
\code{progressr} handlers, one step per E-step of every start, with the
message \code{restart 1 of 2, iteration 3: log-likelihood -629.80}; the
reporting changes no bit of the fit.

A failure during the fit names the position in \code{x} and, for several
sequences, the sequence holding it: \code{x: smoothing failed at position
1206 (sequence 3, its position 6): ...}.
}
\seealso{\code{\link{hmm_model}} for a model with known parameters;
\code{\link{predict.orvanet_hmm}}, \code{\link{simulate.orvanet_hmm}},
\code{\link{residuals.orvanet_hmm}}, \code{\link{plot.orvanet_hmm}}.}
\examples{
flow <- as.numeric(datasets::Nile)
fit <- hmm_fit(flow, n_states = 2)
fit
fit$means
BIC(fit)
table(predict(fit))

counts <- c(rpois(100, 2), rpois(100, 9))
hmm_fit(counts, 2, family = "pois", n_init = 3, seed = 1)$rates

# A ts keeps its time; a data frame's columns are chosen.
fit <- hmm_fit(datasets::Nile, 2, seed = 1)
tsp(predict(fit))
d <- data.frame(year = 1871:1970, flow = flow, half = flow / 2 + rnorm(100))
hmm_fit(d, 2, columns = "flow", seed = 1)$means
two <- hmm_fit(cbind(flow, half) ~ 1, data = d, n_states = 2, seed = 1)
head(predict(two, d))
update(two, n_states = 3)$means
}
