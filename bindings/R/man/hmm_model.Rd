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
          dispersions = NULL, shapes = NULL)
}
\arguments{
\item{family}{the emission family (an abbreviation such as \code{"pois"}
will do, as with \code{\link{match.arg}}).}
\item{init}{the K initial state probabilities.}
\item{pi}{the K x K transition matrix, \code{pi[i, j]} the probability of moving from state i to state j.}
\item{means, variances}{Gaussian: K values each, or K x d matrices
(finite variances of at least the smallest normal double, 2.2e-308: below
it a density is not a number).}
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
m <- hmm_model("poisson", init = c(0.5, 0.5),
               pi = rbind(c(0.9, 0.1), c(0.2, 0.8)), rates = c(1, 6))
s <- simulate(m, n = 50, seed = 7)
s$sim_1
predict(m, s$sim_1)
logLik(m, newdata = s$sim_1)
}
