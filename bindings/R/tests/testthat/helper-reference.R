# A literal scalar model of the library in R doubles, one rounded operation
# at a time, for comparing bits; and chains to run it on.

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

ref_loglik <- function(emis, predicted) {
  total <- 0
  for (t in seq_len(nrow(emis))) {
    z <- 0
    for (j in seq_len(ncol(emis))) z <- z + predicted[t, j] * emis[t, j]
    total <- total + log(z)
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
