\name{simulate.orvanet_hmm}
\alias{simulate.orvanet_hmm}
\title{Simulate sequences from a hidden Markov model}
\description{
Draws \code{nsim} independent sequences (replicates) of \code{n} positions
from an \code{"orvanet_hmm"} model, with the library's own generator, as
\code{\link[stats]{simulate}} draws replicates of a fitted model's response.
}
\usage{
\method{simulate}{orvanet_hmm}(object, nsim = 1, seed = NULL, n = object$nobs,
        mask = NULL, ...)
}
\arguments{
\item{object}{an \code{"orvanet_hmm"} model, from \code{\link{hmm_fit}} or
\code{\link{hmm_model}}.}
\item{nsim}{the number of replicates: whole sequences, each started from
the model's initial distribution.}
\item{seed}{\code{NULL}, or a whole number from 0 to 2^53, the seed of the
library's generator. \code{NULL} takes \code{floor(2^31 * runif(1))} from
R's generator, so that \code{set.seed()} makes the result reproducible.}
\item{n}{the number of positions of each replicate: by default the number
of observations the model was fitted to (all its sequences); a model from
\code{hmm_model} has none, so \code{n} must be given. With \code{mask}
given and \code{n} not, \code{n} is the mask's length (or rows).}
\item{mask}{\code{NULL}, or where to leave gaps: a logical vector of
\code{n} values (\code{TRUE}: the position is missing, every dimension)
or, for a d-dimensional Gaussian, an n x d logical matrix (a value each),
without \code{NA}; \code{is.na(x)} of the data gives their own gaps. Every
replicate has \code{NA} there; the states and every other value are the
same bits as without a mask.}
\item{...}{not used.}
}
\value{
A data frame of \code{n} rows and one column per replicate, named
\code{sim_1}, ..., \code{sim_<nsim>} (as \code{simulate} names them for
\code{lm}): numbers for the Gaussian (an n x d matrix column for d
dimensions, with the names of the fitted columns) and the Poisson; for the
categorical a factor of the model's levels, or symbols 1..M when it has
none. Attributes:
\item{states}{a data frame of the same shape: the hidden states (1..K)
that drew each observation.}
\item{seed}{the seed used, so that \code{simulate(object, nsim, seed =
attr(s, "seed"))} gives the same data frame again.}
}
\details{
As \code{stats::simulate} documents, an integer seed gives reproducible
output. Here the generator is the library's own (xoshiro256** seeded
through splitmix64, the same on every machine), not R's: replicate j is
the library's sample of seed \code{seed + j - 1} (computed in 64 bits), so
\code{simulate(object, seed = s)$sim_1} is the sample that the same model,
length and seed give from Python and from C. With \code{seed = NULL}, R's
generator is used once, to draw the seed.
}
\seealso{\code{\link{hmm_fit}}, \code{\link{predict.orvanet_hmm}}.}
\examples{
fit <- hmm_fit(datasets::Nile, 2, seed = 1)
sim <- simulate(fit, nsim = 3, seed = 1)   # 3 replicates of 100 years
dim(sim)
head(attr(sim, "states"))
# Refit each replicate (a parametric bootstrap of the means).
sapply(sim, function(x) hmm_fit(x, 2, seed = 1)$means)

# The same with the gaps of gappy data.
y <- datasets::Nile
y[c(5, 40:44)] <- NA
gappy <- hmm_fit(y, 2, seed = 1)
gappy$n_missing
sim <- simulate(gappy, nsim = 3, seed = 1, mask = is.na(y))
colSums(is.na(sim))

m <- hmm_model("poisson", c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)),
               rates = c(1, 6))
simulate(m, n = 10, seed = 7)
}
