\name{hmm_family}
\alias{hmm_family}
\title{A family of one's own}
\description{
Describes an emission family by R functions, so that \code{hmm_fit(x,
n_states, family = hmm_family(...))} fits it with the library's Baum-Welch
(its chain's start, smoothing, M-step of init and pi, restarts and stopping
rule); only these functions run in R.
}
\usage{
hmm_family(name, loglik, mstep, init, sample = NULL, order = NULL, relabel = NULL)
}
\arguments{
\item{name}{a name for the family (one string).}
\item{loglik}{\code{function(x, params)}: the n x K matrix of the log
densities of the rows of \code{x} (a vector, or a matrix with a row per
observation) under each state; \code{-Inf} where a row is impossible. NaN,
NA and \code{+Inf} are refused.}
\item{mstep}{\code{function(x, weights, params)}: new parameters from the
n x K posterior state probabilities \code{weights} (all sequences end to
end).}
\item{init}{\code{function(x, n_states)}: the parameters of a start (it may
draw from R's generator: \code{set.seed} makes fits repeatable).}
\item{sample}{\code{function(params, states)} (optional): one observation for
each entry of \code{states} (1-based), for \code{simulate}.}
\item{order, relabel}{optional: \code{order(params)} gives each state's key;
after a fit the states are put in ascending order of key and
\code{relabel(params, order)} returns the parameters of the relabelled
states (new state a is old state \code{order[a]}).}
}
\details{
\code{params} may be any R object. A row whose every value is \code{NA} is
missing: its log-likelihood is 0 under every state, it has no weight in the
M-step and it is never passed to the functions, whose \code{x} holds the
other rows in order. An error in any of the functions stops the fit and is
raised (as an R error naming the function, with its message) once the
library has returned.

The fit (class \code{"orvanet_user_hmm"}) holds \code{init}, \code{pi},
\code{params}, \code{loglik}, \code{loglik_history}, \code{converged},
\code{n_iter} and \code{n_missing} (the number of \code{NA} values), and
has methods \code{logLik}, \code{predict} (\code{type = "viterbi"} or
\code{"posterior"}), \code{simulate} (with \code{sample}) and \code{nobs}.
}
\examples{
pois <- hmm_family("poisson",
  loglik = function(x, rates) outer(x, rates, function(v, r) dpois(v, r, log = TRUE)),
  mstep = function(x, w, rates) colSums(w * x) / colSums(w),
  init = function(x, k) quantile(x, (seq_len(k) - 0.5) / k) + 0.5)
fit <- hmm_fit(as.vector(discoveries), 2, family = pois)
fit$params
}
