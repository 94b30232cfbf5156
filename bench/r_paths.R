# r_paths.R - nanoseconds per position of the R package's hmm_smooth on its
# fast path (one row-major copy of each matrix, the models library's
# orvanet_smooth) and its plain path (the entry points Forward and
# Backward), at K = 2 and K = 10.
#
#   R CMD INSTALL -l LIB bindings/R
#   R_LIBS=LIB Rscript bench/r_paths.R [--n N] [--k K ...] [--repeat R]
#
# Each figure is the best of R runs of the public function, so it includes
# the argument checks, the copies that .C and t() make and the page faults
# of the results. The two paths' results are compared bit for bit once per K.
# The chain is the one of bench/python_paths.py: emis uniform in
# [0.05, 1), pi uniform in [0.05, 1) with rows normalised, init uniform.

suppressPackageStartupMessages(library(orvanet))

option <- function(args, name, default) {
  at <- which(args == name)
  if (!length(at)) return(default)
  values <- args[-seq_len(at)]
  stop_at <- which(startsWith(values, "--"))
  if (length(stop_at)) values <- values[seq_len(stop_at[1] - 1)]
  as.numeric(values)
}

args <- commandArgs(trailingOnly = TRUE)
n <- option(args, "--n", 1e6)
ks <- option(args, "--k", c(2, 10))
runs <- option(args, "--repeat", 5)

chain <- function(n, k, seed = 1) {
  set.seed(seed)
  emis <- matrix(runif(n * k, 0.05, 1), n, k)
  pi <- matrix(runif(k * k, 0.05, 1), k, k)
  pi <- pi / rowSums(pi)
  list(emis = emis, init = rep(1 / k, k), pi = pi)
}

best_of <- function(runs, f) {
  best <- Inf
  for (i in seq_len(runs)) {
    start <- Sys.time()
    f()
    best <- min(best, as.double(Sys.time() - start, units = "secs"))
  }
  best
}

cat(sprintf("%s; n = %g; best of %d\n", R.version.string, n, runs))
cat(sprintf("%3s %-34s %12s\n", "K", "path", "ns/position"))
for (k in ks) {
  m <- chain(n, k)
  fast <- suppressWarnings(hmm_smooth(m$emis, m$init, m$pi, "fast"))
  plain <- suppressWarnings(hmm_smooth(m$emis, m$init, m$pi, "plain"))
  if (!identical(fast, plain)) stop("the paths differ at K = ", k)
  rm(fast, plain)
  for (method in c("fast", "plain")) {
    seconds <- best_of(runs, function() suppressWarnings(hmm_smooth(m$emis, m$init, m$pi, method)))
    cat(sprintf("%3d %-34s %12.1f\n", k, paste0("hmm_smooth(method = \"", method, "\")"),
                seconds / n * 1e9))
  }
}
