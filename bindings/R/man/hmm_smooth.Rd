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
hmm_forward(emis, init, pi, method = c("fast", "plain"))
hmm_backward(filtered, pi, method = c("fast", "plain"))
hmm_smooth(emis, init, pi, method = c("fast", "plain"))
}
\arguments{
\item{emis}{n x K matrix (or data frame): \code{emis[t, j]} is the likelihood of the observation at position t under state j.}
\item{init}{vector of K initial state probabilities.}
\item{pi}{K x K transition matrix: \code{pi[i, j]} is the probability of moving from state i to state j.}
\item{filtered}{n x K matrix of filtered probabilities, as \code{hmm_forward} returns.}
\item{method}{\code{"fast"} (the default) computes on one row-major copy
of each matrix through the models library; \code{"plain"} passes the
matrices as they are to the library's entry points \code{Forward} and
\code{Backward}. Both give the same bits; \code{"plain"} is slower.}
}
\value{
\code{hmm_forward}: the n x K matrix of filtered probabilities, row t being
P(state | observations 1..t).

\code{hmm_backward}: \code{list(smoothed, predicted)}; row 1 of
\code{predicted} is 0 (no \code{init} is known there).

\code{hmm_smooth}: \code{list(filtered, predicted, smoothed, loglik)}, where
row 1 of \code{predicted} holds \code{init} and \code{loglik} is the sum, in
ascending t, of the logarithms of the normalisers
\code{sum_j predicted[t, j] * emis[t, j]} (the inner sum taken in ascending
j), the logarithm being the library's own (the same bits on every machine).

The matrices keep the row and column names of \code{emis} (or
\code{filtered}).
}
\details{
Integer inputs are converted to double. Every function stops, naming the
argument, for a non-numeric or wrongly shaped argument (a vector where a
matrix is expected, as \code{emis[1, ]} gives: write
\code{emis[1, , drop = FALSE]}; an \code{emis} that looks transposed), n < 1
or K < 1, n * K of 2^31 or more, and NA, NaN, infinite or negative entries;
and, after the pass, for a position whose normaliser is zero (every state
that can be reached there has zero likelihood) or not finite.
\code{init}, or a row of \code{pi}, that does not sum to 1 within 1e-8 gives
a warning.
}
\seealso{\code{\link{hmm_viterbi}} for the most probable path,
\code{\link{hmm_fit}} to estimate \code{init}, \code{pi} and the emission
parameters.}
\examples{
emis <- matrix(c(0.9, 0.2, 0.7, 0.1, 0.8, 0.3), 3, 2,
               dimnames = list(c("t1", "t2", "t3"), c("calm", "busy")))
pi <- matrix(c(0.95, 0.05, 0.05, 0.95), 2, 2)
r <- hmm_smooth(emis, c(0.5, 0.5), pi)
r$smoothed
r$loglik
f <- hmm_forward(emis, c(0.5, 0.5), pi)
identical(f, r$filtered)
hmm_backward(f, pi)$smoothed
identical(hmm_smooth(emis, c(0.5, 0.5), pi, method = "plain"), r)
}
