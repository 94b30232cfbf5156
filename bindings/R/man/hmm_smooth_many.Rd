\name{hmm_smooth_many}
\alias{hmm_smooth_many}
\title{Smoothing of many sequences, on threads or the workers of a future plan}
\description{
\code{\link{hmm_smooth}} for every sequence of a list, with the same
\code{init} and \code{pi}: in this process (on \code{threads} threads), or with \code{parallel = TRUE}
on the workers of the \code{future} plan that the user has set
(\code{future::plan()}: sequential, multisession, cluster, batchtools, ...).
The results are the same bits under any plan.
}
\usage{
hmm_smooth_many(emis_list, init, pi, parallel = FALSE,
                threads = getOption("orvanet.threads", 1L))
}
\arguments{
\item{emis_list}{a list of n_s x K matrices (or data frames), the likelihoods of each sequence.}
\item{init}{vector of K initial state probabilities.}
\item{pi}{K x K transition matrix.}
\item{parallel}{\code{FALSE} to smooth here; \code{TRUE} to send batches of
sequences to the plan's workers through \code{future.apply} (the packages
\code{future} and \code{future.apply} must be installed).}
\item{threads}{the threads of this R process for the smoothing,
each sequence whole on one thread: a whole number >= 1, or 0 for one
thread per core that the process may run on (its affinity mask, as
\code{taskset} or a batch system sets it). Never more threads than
sequences. The default, \code{getOption("orvanet.threads", 1L)}, is one
thread: set \code{options(orvanet.threads = 0)} (or a count) to use more
by default. The result is the same bits for every count. With \code{parallel = TRUE}, \code{threads}
other than 1 is refused (the option is not used).}
}
\value{
A list, in the order and with the names of \code{emis_list}, of
\code{list(filtered, predicted, smoothed, loglik)} as
\code{\link{hmm_smooth}} returns them (fast path).
}
\details{
Every argument's type and shape is checked before any sequence runs; a
failure names the sequence, as in \code{emis_list[[3]][17, 2]: found NaN}
or \code{emis_list[[5]]: the normaliser at position 30 is zero}, and on a
worker it reaches the caller with that message.

The sequences go to the workers in contiguous batches of about equal work
(the sum of n_s x K over the batch): four batches per worker of the plan,
each of at least \code{getOption("orvanet.batch_entries", 2^20)} entries (a
future costs some milliseconds, so tiny sequences are not sent one by
one) and of at most 2^24 entries (or that option, if larger). The
matrices of a batch travel with its future and its results come back; the
package is loaded on each worker.

In this process, each sequence is smoothed whole by one of
\code{threads} threads, with the code of \code{\link{hmm_smooth}}, into
its own results; R's own thread makes every R object first and then
watches: an interrupt or a \code{setTimeLimit} limit stops the threads
within some milliseconds. A failure is that of the lowest-index sequence
that fails, on every thread count.

Progress, counted in sequences, is reported to the user's \code{progressr}
handlers when that package is installed: wrap the call in
\code{progressr::with_progress()}.
}
\seealso{\code{\link{hmm_smooth}}; \code{\link{hmm_fit}} with
\code{parallel = TRUE} to spread the E-steps of a fit.}
\examples{
set.seed(1)
pi <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, 2, byrow = TRUE)
emis_list <- lapply(c(50, 200, 10), function(n) matrix(runif(2 * n), n, 2))
r <- hmm_smooth_many(emis_list, c(0.5, 0.5), pi)
sapply(r, `[[`, "loglik")
identical(hmm_smooth_many(emis_list, c(0.5, 0.5), pi, threads = 2), r)
if (requireNamespace("future.apply", quietly = TRUE)) {
  old <- future::plan(future::sequential)  # or multisession, cluster, ...
  identical(hmm_smooth_many(emis_list, c(0.5, 0.5), pi, parallel = TRUE), r)
  future::plan(old)
}
}
