\name{hmm_viterbi}
\alias{hmm_viterbi}
\title{The most probable state path of a hidden Markov chain}
\description{
Viterbi decoding: the state path of largest probability given the
observations, and the logarithm of that probability, computed in log space
by the orvanet models library.
}
\usage{
hmm_viterbi(emis, init, pi)
}
\arguments{
\item{emis}{n x K matrix: \code{emis[t, j]} is the likelihood of the observation at position t under state j.}
\item{init}{vector of K initial state probabilities.}
\item{pi}{K x K transition matrix: \code{pi[i, j]} is the probability of moving from state i to state j.}
}
\value{
\code{list(path, log_prob)}: \code{path} holds n states, 1..K (named by the
row names of \code{emis}); \code{log_prob} is the logarithm of the joint
probability of \code{path} and the observations; ties go to the lowest
state. The logarithms are the library's own, the same bits on every
machine.
}
\details{
The arguments are checked as in \code{\link{hmm_smooth}}. Zeros in
\code{emis}, \code{init} and \code{pi} are allowed; when every path has
probability zero there is no most probable path, and the call stops with
the error that \code{hmm_smooth} gives for the same arguments, naming the
first position that no path reaches (\code{emis: the normaliser at
position 3 is zero: ...}).

A long decoding can be interrupted (Ctrl-C, or a limit of
\code{setTimeLimit}): the library checks between blocks of positions and
stops, and R's interrupt or error follows.
}
\seealso{\code{\link{predict.orvanet_hmm}} decodes with a fitted model.}
\examples{
emis <- rbind(c(0.9, 0.1), c(0.6, 0.4), c(0.2, 0.8), c(0.1, 0.9))
pi <- rbind(c(0.8, 0.2), c(0.3, 0.7))
v <- hmm_viterbi(emis, c(0.5, 0.5), pi)
v$path
exp(v$log_prob)
}
