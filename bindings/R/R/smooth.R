# smooth.R - hmm_forward, hmm_backward and hmm_smooth, on two paths.
#
# Contents: the fast path (.filter_rows, .backward_rows, .smooth_rows), the
# plain path (.forward_plain, .backward_plain, .smooth_plain and its
# checks), the three exported functions.
#
# The fast path ("fast", the default) goes through the models library's
# orvanet_filter, orvanet_backward and orvanet_smooth, which take row-major
# arrays: each matrix is passed as t() of itself (a K x n column-major
# matrix is the n x K row-major one) and each result is transposed back.
# The plain path ("plain") passes R's column-major matrices as they are to
# the library's entry points Forward and Backward, which take that layout.
# Both run the same recursions, so both give the same bits; the plain path
# is slower because the entry points give every row a heap block of its own.
# The log-likelihood is orvanet_loglik of the normalisers on both paths.
#
# Results carry the row and column names of emis (or filtered).

.with_names <- function(m, names) {
  if (!is.null(names)) dimnames(m) <- names
  m
}

# An n x K matrix from a row-major vector of n * K doubles.
.from_rows <- function(v, n, k) {
  dim(v) <- c(k, n)
  t(v)
}

# The library's own logarithm (orvanet_log) of each value.
.det_log <- function(x) {
  x <- as.double(x)
  .C(C_orvr_log, length(x), x, out = double(length(x)))$out
}

# --- fast path -----------------------------------------------------------

.filter_rows <- function(emis, init, pi) {
  n <- nrow(emis)
  k <- ncol(emis)
  r <- .C(C_orvr_filter, n, k, t(emis), init, t(pi), filtered = double(n * k),
          status = 0L, where = 0L)
  if (r$status != 0L) .smoothing_failure(r$status, r$where + 1L)
  .from_rows(r$filtered, n, k)
}

.backward_rows <- function(filtered, pi) {
  n <- nrow(filtered)
  k <- ncol(filtered)
  r <- .C(C_orvr_backward, n, k, t(filtered), t(pi), smoothed = double(n * k),
          predicted = double(n * k), status = 0L, where = 0L)
  if (r$status != 0L) .smoothing_failure(r$status, r$where + 1L)
  list(smoothed = .from_rows(r$smoothed, n, k), predicted = .from_rows(r$predicted, n, k))
}

.smooth_rows <- function(emis, init, pi) {
  n <- nrow(emis)
  k <- ncol(emis)
  r <- .C(C_orvr_smooth, n, k, t(emis), init, t(pi), filtered = double(n * k),
          predicted = double(n * k), smoothed = double(n * k), normalisers = double(n),
          loglik = 0, status = 0L, where = 0L)
  if (r$status != 0L) .smoothing_failure(r$status, r$where + 1L)
  list(filtered = .from_rows(r$filtered, n, k), predicted = .from_rows(r$predicted, n, k),
       smoothed = .from_rows(r$smoothed, n, k), loglik = r$loglik)
}

# --- plain path ----------------------------------------------------------

.forward_plain <- function(emis, init, pi) {
  n <- nrow(emis)
  k <- ncol(emis)
  r <- .C(C_Forward, Emis = as.double(emis), Init = init, Pi = as.double(pi), n = n, K = k,
          F = double(n * k))
  f <- matrix(r$F, n, k)
  .check_filtered_plain(f, emis, init, pi)
  f
}

.backward_plain <- function(filtered, pi) {
  n <- nrow(filtered)
  k <- ncol(filtered)
  r <- .C(C_Backward, F = as.double(filtered), Pi = as.double(pi), n = n, K = k,
          Tau = double(n * k), G = double(n * k))
  b <- list(smoothed = matrix(r$Tau, n, k), predicted = matrix(r$G, n, k))
  .check_smoothed_plain(b)
  b
}

.smooth_plain <- function(emis, init, pi) {
  f <- .forward_plain(emis, init, pi)
  b <- .backward_plain(f, pi)
  predicted <- b$predicted
  predicted[1L, ] <- init
  # Normalisers: running totals from 0 over the states in ascending order,
  # one rounded step each (vector arithmetic rounds every operation).
  z <- numeric(nrow(emis))
  for (j in seq_len(ncol(emis))) z <- z + predicted[, j] * emis[, j]
  loglik <- .C(C_orvr_loglik, nrow(emis), z, loglik = 0)$loglik  # orvanet_loglik
  list(filtered = f, predicted = predicted, smoothed = b$smoothed, loglik = loglik)
}

# The normaliser of row t, computed as the library does (only for messages).
.normaliser_at <- function(t, emis, init, pi, filtered) {
  k <- ncol(emis)
  z <- 0
  for (j in seq_len(k)) {
    if (t == 1L) {
      p <- init[j]
    } else {
      p <- 0
      for (i in seq_len(k)) p <- p + pi[i, j] * filtered[t - 1L, i]
    }
    z <- z + p * emis[t, j]
  }
  z
}

# Each row of a valid result sums to 1; a zero normaliser makes its row NaN
# and an infinite one makes it 0 or NaN. Stops as the fast path does.
.check_filtered_plain <- function(f, emis, init, pi) {
  if (isTRUE(abs(sum(f) - nrow(f)) < 0.25)) return(invisible(f))
  rowmax <- apply(f, 1L, max)
  bad <- which(is.na(rowmax) | !(rowmax > 0))
  if (length(bad) == 0L) return(invisible(f))
  t <- bad[1L]
  z <- .normaliser_at(t, emis, init, pi, f)
  .smoothing_failure(if (z == 0) .status[["zero_normaliser"]] else .status[["overflow"]], t)
}

# The first row of predictions that is not finite, else the last row of
# smoothed probabilities that is not, as the fast path reports them.
.check_smoothed_plain <- function(b) {
  if (all(is.finite(b$predicted)) && all(is.finite(b$smoothed))) return(invisible(b))
  bad <- which(!apply(is.finite(b$predicted), 1L, all))
  if (length(bad)) .smoothing_failure(.status[["prediction"]], bad[1L])
  t <- max(which(!apply(is.finite(b$smoothed), 1L, all)))
  .smoothing_failure(.status[["smoothed"]], t)
}

# --- exported ------------------------------------------------------------

hmm_forward <- function(emis, init, pi, method = c("fast", "plain")) {
  method <- .check_method(method)
  m <- .check_model(emis, init, pi)
  f <- if (method == "fast") .filter_rows(m$emis, m$init, m$pi)
       else .forward_plain(m$emis, m$init, m$pi)
  .with_names(f, dimnames(m$emis))
}

hmm_backward <- function(filtered, pi, method = c("fast", "plain")) {
  method <- .check_method(method)
  filtered <- .check_sequence(filtered, "filtered", .states_of(NULL, pi), "pi has")
  pi <- .check_pi(pi, ncol(filtered), .sequence_source(filtered, "filtered"))
  .warn_sums(NULL, pi)
  b <- if (method == "fast") .backward_rows(filtered, pi) else .backward_plain(filtered, pi)
  names <- dimnames(filtered)
  list(smoothed = .with_names(b$smoothed, names), predicted = .with_names(b$predicted, names))
}

hmm_smooth <- function(emis, init, pi, method = c("fast", "plain")) {
  method <- .check_method(method)
  m <- .check_model(emis, init, pi)
  r <- if (method == "fast") .smooth_rows(m$emis, m$init, m$pi)
       else .smooth_plain(m$emis, m$init, m$pi)
  names <- dimnames(m$emis)
  list(filtered = .with_names(r$filtered, names), predicted = .with_names(r$predicted, names),
       smoothed = .with_names(r$smoothed, names), loglik = r$loglik)
}
