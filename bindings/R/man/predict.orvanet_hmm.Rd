\name{predict.orvanet_hmm}
\alias{predict.orvanet_hmm}
\alias{simulate.orvanet_hmm}
\alias{print.orvanet_hmm}
\alias{summary.orvanet_hmm}
\alias{print.summary.orvanet_hmm}
\alias{logLik.orvanet_hmm}
\alias{nobs.orvanet_hmm}
\title{Methods for hidden Markov models}
\description{
Decoding, smoothing, simulation, printing and the log-likelihood of an
\code{"orvanet_hmm"} model, from \code{\link{hmm_fit}} or
\code{\link{hmm_model}}.
}
\usage{
\method{predict}{orvanet_hmm}(object, newdata = NULL,
        type = c("viterbi", "posterior"), lengths = NULL, ...)
\method{simulate}{orvanet_hmm}(object, nsim = 1, seed = NULL, ...)
\method{print}{orvanet_hmm}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{orvanet_hmm}(object, ...)
\method{print}{summary.orvanet_hmm}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{logLik}{orvanet_hmm}(object, ...)
\method{nobs}{orvanet_hmm}(object, ...)
}
\arguments{
\item{object, x}{an \code{"orvanet_hmm"} model (for \code{print}, also its summary).}
\item{newdata}{observations of the model's family, as \code{x} of
\code{\link{hmm_fit}}; \code{NULL} for the data the model was fitted to.}
\item{type}{\code{"viterbi"} for the most probable state path,
\code{"posterior"} for the smoothed state probabilities.}
\item{lengths}{the lengths of the sequences in \code{newdata}
(\code{NULL}: one sequence, or the fit's own sequences when
\code{newdata} is \code{NULL}). Each sequence is decoded or smoothed on
its own.}
\item{nsim}{the number of positions to simulate.}
\item{seed}{as in \code{\link{hmm_fit}}: a whole number from 0 to 2^53, or
\code{NULL} to take one from R's generator.}
\item{digits}{significant digits to print.}
\item{...}{not used.}
}
\value{
\code{predict}, type \code{"viterbi"}: the integer path (states 1..K) with
attribute \code{"log_prob"}, the log-probability of each sequence's path.
Type \code{"posterior"}: the n x K matrix of smoothed probabilities, computed
on likelihoods scaled by the largest of each position so that none
underflows.

Observations that no state can give (a symbol of probability 0 in every
state, a value too far from every mean), or that only states that
\code{init} and \code{pi} make unreachable can give, stop both types with
the same error, naming the position, and with \code{lengths} the sequence
and the position in it: \code{x: smoothing failed at position 4 (sequence
2, its position 2): ...}. Exact zeros in \code{init}, \code{pi} and the
emission parameters are allowed. Both types can be interrupted, as
\code{\link{hmm_fit}} can.

\code{simulate}: \code{list(x, states)}, \code{nsim} observations (a vector;
an nsim x d matrix for a d-dimensional Gaussian; for the categorical, a
factor if the model has levels, else symbols 1..M) and their states, drawn
by the library's own generator: a seed gives the same sample on every
machine and from every binding. Attribute \code{"seed"} holds the seed.

\code{logLik}: an object of class \code{"logLik"} with attributes
\code{df} (the free parameters: K - 1 for init, K(K - 1) for pi, and 2Kd,
K or K(M - 1) for the family) and \code{nobs}, so that \code{AIC} and
\code{BIC} work. \code{nobs}: the number of observations.

\code{summary}: an object of class \code{"summary.orvanet_hmm"} with the
log-likelihood, AIC, BIC and a table of the states.
}
\examples{
fit <- hmm_fit(as.numeric(datasets::Nile), 2)
summary(fit)
logLik(fit)
AIC(fit)
path <- predict(fit)
post <- predict(fit, type = "posterior")
head(post)
sim <- simulate(fit, nsim = 20, seed = 1)
predict(fit, sim$x)
}
