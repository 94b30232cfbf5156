\name{hmm_model}
\alias{hmm_model}
\title{A hidden Markov model with known parameters}
\description{
Makes an \code{"orvanet_hmm"} object from given parameters, to simulate
from, decode or smooth with, as a fitted model.
}
\usage{
hmm_model(family = c("gaussian", "poisson", "categorical", "negbin", "gamma",
                     "bernoulli"), init, pi,
          means = NULL, variances = NULL, rates = NULL, probs = NULL,
          dispersions = NULL, shapes = NULL, covariance = "diag", covariances = NULL,
          weights = NULL, component_means = NULL, component_covariances = NULL)
}
\arguments{
\item{family}{the emission family (an abbreviation such as \code{"pois"}
will do, as with \code{\link{match.arg}}), or \code{"gmm"} for a Gaussian
mixture in each state.}
\item{init}{the K initial state probabilities.}
\item{pi}{the K x K transition matrix, \code{pi[i, j]} the probability of moving from state i to state j.}
\item{means, variances}{Gaussian: K values each, or K x d matrices
(finite variances of at least the smallest normal double, 2.2e-308: below
it a density is not a number).}
\item{covariance}{the Gaussian's covariance type, as in \code{\link{hmm_fit}}:
\code{"diag"} (\code{variances}), \code{"full"}, \code{"tied"} or
\code{"spherical"} (\code{covariances}); with \code{family = "gmm"} the
components' type, \code{"diag"} or \code{"full"}.}
\item{covariances}{\code{"full"}: a K x d x d array, a matrix per state;
\code{"tied"}: one d x d matrix; \code{"spherical"}: K variances (each
matrix finite, exactly symmetric and positive definite), with K x d
\code{means}.}
\item{weights, component_means, component_covariances}{\code{family = "gmm"}:
a K x M matrix of component weights (non-negative, each row summing to more
than 0), a K x M x d array of component means and, for \code{"diag"}, a K x
M x d array of variances or, for \code{"full"}, a K x M x d x d array of
matrices (for d = 1 K x M matrices will do).}
\item{rates}{Poisson: K rates (>= 0); gamma: K rates (> 0).}
\item{dispersions}{negative binomial: K dispersions r (> 0), with K
\code{means} (>= 0); the variance is mean + mean^2 / r.}
\item{shapes}{gamma: K shapes (> 0); the mean is shape / rate.}
\item{probs}{categorical: a K x M matrix, row k the distribution of the
symbol under state k (M at most 100000, \code{ORVANET_MAX_SYMBOLS}); its
column names, if any, name the symbols (the model's \code{$levels}).
Bernoulli: a K x d matrix, entry [k, q] the probability that mark q is 1
under state k.}
}
\value{
An object of class \code{"orvanet_hmm"} (see \code{\link{hmm_fit}})
without the fit's results (but with \code{$call}, so that \code{update(m,
rates = c(1, 4))} makes the model with other parameters): \code{nobs}
refuses it; \code{logLik}, \code{predict}, \code{fitted},
\code{residuals} and \code{plot} need \code{newdata}; \code{simulate}
needs \code{n}.
}
\details{
\code{init}, the rows of \code{pi} and of \code{probs} that do not sum to 1
within 1e-8 give a warning.
}
\examples{
full <- hmm_model("gaussian", init = c(0.5, 0.5), pi = rbind(c(0.9, 0.1), c(0.2, 0.8)),
                  means = rbind(c(0, 0), c(3, 3)), covariance = "full",
                  covariances = array(c(1, 2, 0.5, -0.5, 0.5, -0.5, 1, 2), c(2, 2, 2)))
predict(full, simulate(full, n = 20, seed = 1)$sim_1)
m <- hmm_model("poisson", init = c(0.5, 0.5),
               pi = rbind(c(0.9, 0.1), c(0.2, 0.8)), rates = c(1, 6))
s <- simulate(m, n = 50, seed = 7)
s$sim_1
predict(m, s$sim_1)
logLik(m, newdata = s$sim_1)
}
