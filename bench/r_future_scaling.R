# r_future_scaling.R - throughput of the R package's work spread over the
# workers of a future plan: hmm_smooth_many(parallel = TRUE) and the
# E-steps of hmm_fit(parallel = TRUE), under plan(multisession, workers =
# W) for W = 1, 2, 4, 8, in sequences per second and positions per second,
# next to the same work in one process (parallel = FALSE).
#
#   R CMD INSTALL -l LIB bindings/R
#   R_LIBS=LIB Rscript bench/r_future_scaling.R [--sequences S] [--length N]
#       [--smooth-length M] [--k K] [--workers W ...] [--repeat R]
#
# Fitting: S sequences of N positions (default 2,000 of 10^4) drawn from a
# one-dimensional Gaussian chain of K = 8 states; a figure is one E-step of
# all of them (the part of an iteration that goes to the workers: the data
# of each batch travel with its future, the per-sequence statistics come
# back and are added here), timed through the package's own iteration
# step, and the whole hmm_fit of 5 iterations. Smoothing: S sequences of M
# positions (default 10^3: the results are three S x M x K matrices of
# doubles, which for M = 10^4 would take 3.8 GB), likelihoods uniform in
# [0.05, 1). Each figure is the best of R runs (default 3), after one run
# that starts the workers' packages. The results are checked to be
# identical to parallel = FALSE.

suppressPackageStartupMessages(library(orvanet))
for (p in c("future", "future.apply"))
  if (!requireNamespace(p, quietly = TRUE)) stop("this benchmark needs the package ", p)

option <- function(args, name, default) {
  at <- which(args == name)
  if (!length(at)) return(default)
  values <- args[-seq_len(at)]
  stop_at <- which(startsWith(values, "--"))
  if (length(stop_at)) values <- values[seq_len(stop_at[1] - 1)]
  as.numeric(values)
}

args <- commandArgs(trailingOnly = TRUE)
n_seq <- option(args, "--sequences", 2000)
len <- option(args, "--length", 1e4)
smooth_len <- option(args, "--smooth-length", 1e3)
k <- option(args, "--k", 8)
workers <- option(args, "--workers", c(1, 2, 4, 8))
runs <- option(args, "--repeat", 3)

best_of <- function(runs, f) {
  f()
  best <- Inf
  for (i in seq_len(runs)) {
    start <- Sys.time()
    f()
    best <- min(best, as.double(Sys.time() - start, units = "secs"))
  }
  best
}

# The data: a Gaussian chain for the fit, likelihood matrices for smoothing.
set.seed(1)
stay <- 0.95
pi <- matrix((1 - stay) / (k - 1), k, k)
diag(pi) <- stay
model <- hmm_model("gaussian", rep(1 / k, k), pi, means = 3 * seq_len(k), variances = rep(1, k))
x <- simulate(model, n = n_seq * len, seed = 2)$sim_1  # one replicate of all the sequences
lengths <- rep(len, n_seq)
emis_list <- lapply(seq_len(n_seq), function(s) matrix(runif(smooth_len * k, 0.05, 1), smooth_len, k))
pi_smooth <- matrix(runif(k * k, 0.05, 1), k, k)
pi_smooth <- pi_smooth / rowSums(pi_smooth)
init <- rep(1 / k, k)

# One E-step of all sequences, as an iteration of hmm_fit(parallel = TRUE)
# runs it, under the model that the fit starts from.
obs <- orvanet:::.check_observations(x, "gaussian")
shape <- orvanet:::.c_shape("gaussian", k, 1L)
start <- orvanet:::.init_model(shape, obs$values, obs$n, 1, 0L)
estep <- function(parallel) {
  work <- orvanet:::.fit_batches(obs, lengths, k, 1L, parallel)
  orvanet:::.estep_batches(start, work, parallel)
}
fit <- function(parallel)
  hmm_fit(x, k, lengths = lengths, n_iter = 5, tol = 0, seed = 1, parallel = parallel)

cat(sprintf("%s; %d cores; load average %s\n", R.version.string, parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
cat(sprintf("fit: %d sequences x %g positions, K = %d; smoothing: %d x %g, K = %d; best of %d\n\n",
            n_seq, len, k, n_seq, smooth_len, k, runs))
cat(sprintf("%-26s %8s %10s %12s %14s %8s\n", "work", "workers", "seconds", "sequences/s",
            "positions/s", "speed-up"))
# Sequences and positions per second: for the whole fit, those of its six
# E-steps (iterations 0 to 5) over its wall time, its starts included.
row <- function(what, w, seconds, sequences, positions, base) {
  cat(sprintf("%-26s %8s %10.3f %12.1f %14.3g %8.2f\n", what, w, seconds, sequences / seconds,
              positions / seconds, base / seconds))
}

serial <- list(estep = estep(FALSE), fit = fit(FALSE),
               smooth = hmm_smooth_many(emis_list, init, pi_smooth))
base <- list(estep = best_of(runs, function() estep(FALSE)),
             fit = best_of(1, function() fit(FALSE)),
             smooth = best_of(runs, function() hmm_smooth_many(emis_list, init, pi_smooth)))
row("E-step", "here", base$estep, n_seq, n_seq * len, base$estep)
row("hmm_fit, 5 iterations", "here", base$fit, 6 * n_seq, 6 * n_seq * len, base$fit)
row("hmm_smooth_many", "here", base$smooth, n_seq, n_seq * smooth_len, base$smooth)

# TCP_NODELAY on this side of the workers' connections as well.
options(socketOptions = "no-delay")
for (w in workers) {
  future::plan(future::multisession, workers = w)
  t <- best_of(runs, function() estep(TRUE))
  if (!identical(estep(TRUE), serial$estep)) stop("the E-step differs with ", w, " workers")
  row("E-step", w, t, n_seq, n_seq * len, base$estep)
  spread <- fit(TRUE)
  if (!identical(spread[names(spread) != "call"], serial$fit[names(serial$fit) != "call"]))
    stop("the fit differs with ", w, " workers")
  t <- best_of(1, function() fit(TRUE))
  row("hmm_fit, 5 iterations", w, t, 6 * n_seq, 6 * n_seq * len, base$fit)
  t <- best_of(runs, function() hmm_smooth_many(emis_list, init, pi_smooth, parallel = TRUE))
  if (!identical(hmm_smooth_many(emis_list, init, pi_smooth, parallel = TRUE), serial$smooth))
    stop("the smoothing differs with ", w, " workers")
  row("hmm_smooth_many", w, t, n_seq, n_seq * smooth_len, base$smooth)
  future::plan(future::sequential)
}
