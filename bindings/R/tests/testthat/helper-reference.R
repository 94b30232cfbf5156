# helper-reference.R - what the tests share: a literal scalar model of the
# library's smoothing in R doubles (one rounded operation at a time), the
# chains to run it on, path enumeration for Viterbi, the bit-pattern
# helpers, and draw (one simulated sequence).

ref_forward <- function(emis, init, pi) {
  n <- nrow(emis); k <- ncol(emis)
  f <- matrix(0, n, k)
  pred <- function(row, j) { s <- 0; for (i in seq_len(k)) s <- s + pi[i, j] * row[i]; s }
  z <- 0
  for (i in seq_len(k)) z <- z + init[i] * emis[1, i]
  for (i in seq_len(k)) f[1, i] <- (init[i] * emis[1, i]) / z
  for (t in seq_len(n)[-1]) {
    z <- 0
    for (j in seq_len(k)) z <- z + pred(f[t - 1, ], j) * emis[t, j]
    for (j in seq_len(k)) f[t, j] <- (pred(f[t - 1, ], j) * emis[t, j]) / z
  }
  f
}

ref_backward <- function(f, pi) {
  n <- nrow(f); k <- ncol(f)
  g <- matrix(0, n, k)
  tau <- matrix(0, n, k)
  for (t in seq_len(n - 1)) for (j in seq_len(k)) {
    s <- 0
    for (i in seq_len(k)) s <- s + pi[i, j] * f[t, i]
    g[t + 1, j] <- s
  }
  tau[n, ] <- f[n, ]
  for (t in rev(seq_len(n - 1))) for (j in seq_len(k)) {
    s <- 0
    for (i in seq_len(k)) {
      num <- pi[j, i] * tau[t + 1, i]
      den <- g[t + 1, i]
      s <- s + (if (num == 0 && den == 0) 0 else num / den)
    }
    tau[t, j] <- s * f[t, j]
  }
  list(smoothed = tau, predicted = g)
}

# The running total, in ascending t, of the library's log of each normaliser.
ref_loglik <- function(emis, predicted) {
  total <- 0
  for (t in seq_len(nrow(emis))) {
    z <- 0
    for (j in seq_len(ncol(emis))) z <- z + predicted[t, j] * emis[t, j]
    total <- total + orvanet:::.det_log(z)
  }
  total
}

# Rows of pi and init sum to 1; with zeros, pi is left-to-right and some
# likelihoods are zero, the last state staying possible everywhere.
random_chain <- function(n, k, seed, zeros = FALSE) {
  set.seed(seed)
  emis <- matrix(runif(n * k)^3, n, k)
  pi <- matrix(runif(k * k, 0.05, 1), k, k)
  init <- runif(k, 0.05, 1)
  if (zeros) {
    pi[lower.tri(pi)] <- 0
    emis[matrix(runif(n * k) < 0.2, n, k)] <- 0
    emis[, k] <- pmax(emis[, k], 1e-3)
    init[-1] <- 0
    emis[1, 1] <- max(emis[1, 1], 1e-3)
  }
  list(emis = emis, init = init / sum(init), pi = pi / rowSums(pi))
}

chains <- list(
  list(n = 1, k = 1), list(n = 1, k = 3), list(n = 2, k = 2), list(n = 5, k = 1),
  list(n = 40, k = 3), list(n = 200, k = 2), list(n = 30, k = 7),
  list(n = 30, k = 4, zeros = TRUE), list(n = 50, k = 6, zeros = TRUE))

# Every path of n states out of k, one per row.
all_paths <- function(n, k) as.matrix(expand.grid(rep(list(seq_len(k)), n)))[, n:1, drop = FALSE]

# The log-probability of one path, summed in the order of the recursion:
# log init + log emis[1], then + log pi + log emis[t] at each step.
path_log_prob <- function(p, log_emis, log_init, log_pi) {
  s <- log_init[p[1]] + log_emis[1, p[1]]
  for (t in seq_along(p)[-1]) s <- (s + log_pi[p[t - 1], p[t]]) + log_emis[t, p[t]]
  s
}

# The double whose 64 bits are the 16 hex digits h.
from_hex <- function(h)
  vapply(h, function(x) readBin(as.raw(strtoi(substring(x, seq(1, 15, 2), seq(2, 16, 2)), 16L)),
                                "double", size = 8L, endian = "big"), 0, USE.NAMES = FALSE)

# The golden fit: a list of doubles per name, and the integers.
read_golden <- function(path) {
  lines <- grep("^#", readLines(path), invert = TRUE, value = TRUE)
  fields <- strsplit(lines, " ", fixed = TRUE)
  doubles <- Filter(function(f) length(f) == 4L, fields)
  ints <- Filter(function(f) length(f) == 2L, fields)
  out <- split(from_hex(vapply(doubles, `[`, "", 3L)), vapply(doubles, `[`, "", 1L))
  for (f in ints) out[[f[1]]] <- as.integer(f[2])
  out
}

# One simulated sequence of n positions: the first replicate of simulate
# and its states, as list(x, states).
draw <- function(model, n, seed) {
  sim <- simulate(model, n = n, seed = seed)
  list(x = sim[[1L]], states = attr(sim, "states")[[1L]])
}
