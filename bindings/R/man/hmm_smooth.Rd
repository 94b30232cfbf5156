\name{hmm_smooth}
\alias{hmm_smooth}
\alias{hmm_forward}
\alias{hmm_backward}
\title{Forward filtering and backward smoothing of a hidden Markov chain}
\description{
Filtered, predicted and smoothed state probabilities and the log-likelihood
of a discrete hidden Markov chain with K states observed at n positions,
bit for bit the results of the orvanet library.
}
\usage{
hmm_forward(emis, init, pi)
hmm_backward(filtered, pi)
hmm_smooth(emis, init, pi)
}
\arguments{
\item{emis}{n x K matrix: \code{emis[t, j]} is the likelihood of the observation at position t under state j.}
\item{init}{vector of K initial state probabilities.}
\item{pi}{K x K transition matrix: \code{pi[i, j]} is the probability of moving from state i to state j.}
\item{filtered}{n x K matrix of filtered probabilities, as \code{hmm_forward} returns.}
}
\value{
\code{hmm_forward}: the n x K matrix of filtered probabilities, row t being
P(state | observations 1..t).

\code{hmm_backward}: \code{list(smoothed, predicted)}; row 1 of
\code{predicted} is 0 (no \code{init} is known there).

\code{hmm_smooth}: \code{list(filtered, predicted, smoothed, loglik)}, where
row 1 of \code{predicted} holds \code{init} and \code{loglik} is the sum over
t of \code{log(sum_j predicted[t, j] * emis[t, j])}, the inner sum taken in
ascending j.
}
\details{
Integer inputs are converted to double. Every function stops, naming the
argument, for a non-numeric or wrongly shaped argument, n < 1 or K < 1,
n * K of 2^31 or more, and NA, NaN, infinite or negative entries; and, after
the pass, for a position whose normaliser is zero (every state impossible).
Rows of \code{pi}, or \code{init}, that do not sum to 1 within 1e-8 give a
warning.
}
\examples{
emis <- matrix(c(0.9, 0.2, 0.7, 0.1, 0.8, 0.3), 3, 2)
r <- hmm_smooth(emis, c(0.5, 0.5), matrix(c(0.95, 0.05, 0.05, 0.95), 2, 2))
r$smoothed
r$loglik
}
