\name{residuals.orvanet_hmm}
\alias{residuals.orvanet_hmm}
\alias{fitted.orvanet_hmm}
\alias{coef.orvanet_hmm}
\title{Parameters, fitted values and pseudo-residuals of a hidden Markov model}
\description{
\code{coef} gives the parameters of an \code{"orvanet_hmm"} model as one
named vector; \code{fitted} the posterior mean of the observation at each
position; \code{residuals} the ordinary pseudo-residuals, the standard tool
for checking the fit of a hidden Markov model.
}
\usage{
\method{coef}{orvanet_hmm}(object, ...)
\method{fitted}{orvanet_hmm}(object, newdata = NULL, lengths = NULL,
        threads = getOption("orvanet.threads", 1L), ...)
\method{residuals}{orvanet_hmm}(object, newdata = NULL, lengths = NULL,
        threads = getOption("orvanet.threads", 1L), ...)
}
\arguments{
\item{object}{an \code{"orvanet_hmm"} model, from \code{\link{hmm_fit}} or
\code{\link{hmm_model}}.}
\item{newdata}{observations, as for \code{\link{predict.orvanet_hmm}};
\code{NULL} for the data the model was fitted to (a model from
\code{hmm_model} needs them).}
\item{lengths}{the lengths of the sequences in \code{newdata}; each
sequence starts again from the initial distribution.}
\item{threads}{as for \code{\link{predict.orvanet_hmm}}: the threads
that the sequences' smoothing runs on (the default
\code{getOption("orvanet.threads", 1L)}, 0 for every core); the same
bits for every count.}
\item{...}{not used.}
}
\value{
\code{coef}: a named numeric vector: \code{init[k]}, \code{pi[i,j]} (row
by row), then \code{means[k]} and \code{variances[k]} (for d dimensions
\code{means[k,name]}, by state, the names those of the fitted columns or
1..d), \code{rates[k]}, or \code{probs[k,symbol]}. All parameters are
there, including those that the sums to 1 fix (so its length is not the
\code{df} of \code{logLik}).

\code{fitted}: the posterior mean of each observation given all the
observations of its sequence, \eqn{\sum_k P(S_t = k | x) \mu_k}: a vector
(Gaussian, Poisson), an n x d matrix for d Gaussian dimensions, and for the
categorical the n x M matrix of the posterior probabilities of each
symbol (the mean of its indicator), columns named by the levels.

\code{residuals}: the ordinary pseudo-residuals \eqn{z_t =
\Phi^{-1}(F_t(x_t))}, where \eqn{F_t} is the distribution function of
observation t given the observations before it in its sequence: the
mixture of the states' distribution functions weighted by the one-step
predicted state probabilities (the initial distribution at each
sequence's start). If the model is right they are independent standard
normal, so a QQ plot and their autocorrelation check it (see
\code{\link{plot.orvanet_hmm}}). For counts and symbols, whose
distribution functions jump, they are mid-pseudo-residuals,
\eqn{\Phi^{-1}((F_t(x_t - 1) + F_t(x_t)) / 2)}, the normal quantile of
the middle of the jump (symbols in the order of the levels, or 1..M);
these are close to normal, with a variance below 1 for few symbols or
small counts. A d-dimensional Gaussian gives an n x d matrix, the
pseudo-residuals of each dimension's own forecast (a mixture of normals,
the variances being diagonal). The quantile is taken on whichever tail is
smaller, so residuals far out keep their precision; an observation
beyond what doubles can hold gives \code{Inf} or \code{-Inf}.

At a missing value (\code{NA}), \code{residuals} is \code{NA}, and
\code{fitted} is the posterior mean there: the imputation of the value
from the observations on both sides.

For observations that are a \code{ts}, \code{fitted} and \code{residuals}
are a \code{ts} with their time base (gaps included).
}
\references{
Zucchini, W., MacDonald, I. L. and Langrock, R. (2016). \emph{Hidden
Markov Models for Time Series: An Introduction Using R}, 2nd edition,
section 6.2 (pseudo-residuals). Chapman and Hall/CRC.
}
\seealso{\code{\link{plot.orvanet_hmm}}, \code{\link{predict.orvanet_hmm}}.}
\examples{
fit <- hmm_fit(datasets::Nile, 2, seed = 1)
coef(fit)
head(fitted(fit))
z <- residuals(fit)          # a ts, 1871 to 1970
shapiro.test(z)
acf(z, plot = FALSE)$acf[2]

counts <- c(rpois(150, 1), rpois(150, 7))
summary(residuals(hmm_fit(counts, 2, "poisson", seed = 1)))
}
