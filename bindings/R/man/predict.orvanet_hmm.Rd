\name{predict.orvanet_hmm}
\alias{predict.orvanet_hmm}
\alias{print.orvanet_hmm}
\alias{summary.orvanet_hmm}
\alias{print.summary.orvanet_hmm}
\alias{logLik.orvanet_hmm}
\alias{nobs.orvanet_hmm}
\title{Methods for hidden Markov models}
\description{
Decoding, smoothing, printing and the log-likelihood (of the fitted data
or of new data) of an \code{"orvanet_hmm"} model, from
\code{\link{hmm_fit}} or \code{\link{hmm_model}}.
}
\usage{
\method{predict}{orvanet_hmm}(object, newdata = NULL,
        type = c("viterbi", "posterior"), lengths = NULL,
        threads = getOption("orvanet.threads", 1L), ...)
\method{print}{orvanet_hmm}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{orvanet_hmm}(object, ...)
\method{print}{summary.orvanet_hmm}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{logLik}{orvanet_hmm}(object, newdata = NULL, lengths = NULL,
        threads = getOption("orvanet.threads", 1L), ...)
\method{nobs}{orvanet_hmm}(object, ...)
}
\arguments{
\item{object, x}{an \code{"orvanet_hmm"} model (for \code{print}, also its summary).}
\item{newdata}{observations of the model's family, as \code{x} of
\code{\link{hmm_fit}}; \code{NULL} for the data the model was fitted to.
A data frame goes through the fit's formula or \code{columns} (else it
must have one column); a matrix whose column names include every named
dimension of a Gaussian model gives those columns, in the model's order.}
\item{type}{\code{"viterbi"} for the most probable state path,
\code{"posterior"} for the smoothed state probabilities (matched by
\code{\link{match.arg}}, so \code{"post"} will do).}
\item{lengths}{the lengths of the sequences in \code{newdata}
(\code{NULL}: one sequence, or the fit's own sequences when
\code{newdata} is \code{NULL}). Each sequence is decoded, smoothed or
scored on its own.}
\item{threads}{the threads of this R process for the decoding, smoothing or scoring of the sequences,
each sequence whole on one thread: a whole number >= 1, or 0 for one
thread per core that the process may run on (its affinity mask, as
\code{taskset} or a batch system sets it). Never more threads than
sequences. The default, \code{getOption("orvanet.threads", 1L)}, is one
thread: set \code{options(orvanet.threads = 0)} (or a count) to use more
by default. The result is the same bits for every count. Only \code{newdata} (or fitted data) of several
sequences gains.}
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

Missing values (\code{NA}) are taken as \code{\link{hmm_fit}} says:
both types run through them, and at a position missing whole the
smoothed probabilities are the chain's prediction of the state from both
sides (an imputation of the state). \code{logLik} is that of the observed
values. A sequence of \code{newdata} with no observed value is refused,
naming it; a Gaussian column missing throughout is not (the other
columns' density is used).

For observations that are a \code{ts} (the fitted data, or
\code{newdata}), both types give a \code{ts} with their time base.

\code{logLik}: an object of class \code{"logLik"} with attributes
\code{df} (the free parameters: K - 1 for init, K(K - 1) for pi, and 2Kd,
K or K(M - 1) for the family) and \code{nobs}, so that \code{AIC} and
\code{BIC} work. Without \code{newdata} it is the fit's \code{$loglik}
(a model from \code{hmm_model} has none); with \code{newdata} (and its
\code{lengths}), the log-likelihood of those observations under the
model, each sequence on its own, the sum of the sequences' in their
order, and \code{nobs} their number: the fitted data score the fit's
\code{$loglik}, bit for bit. \code{nobs}: the number of observations.

\code{summary}: an object of class \code{"summary.orvanet_hmm"} with the
log-likelihood, AIC, BIC and a table of the states.
}
\seealso{\code{\link{simulate.orvanet_hmm}}, \code{\link{residuals.orvanet_hmm}},
\code{\link{plot.orvanet_hmm}}.}
\examples{
fit <- hmm_fit(as.numeric(datasets::Nile), 2)
summary(fit)
logLik(fit)
AIC(fit)
path <- predict(fit)
post <- predict(fit, type = "posterior")
head(post)
sim <- simulate(fit, seed = 1)
predict(fit, sim$sim_1)
logLik(fit, newdata = sim$sim_1)
}
