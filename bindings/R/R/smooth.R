# smooth.R - hmm_forward, hmm_backward and hmm_smooth, on two paths.
#
# Contents: the fast path (.filter_rows, .backward_rows, .smooth_rows), the
# plain path (.forward_plain, .backward_plain, .smooth_plain and its
# checks), the three exported functions.
#
# The fast path ("fast", the default) goes through the models library's
# orvanet_filter, orvanet_backward and orvanet_smooth, which take row-major
# arrays: the glue (src/glue.c, through .Call) copies each of R's
# column-major matrices once into a row-major array, calls the library on
# those and transposes the results into fresh R matrices. The plain path ("plain") passes R's
# matrices as they are to the library's entry points Forward and Backward,
# which take that layout. Both run the same recursions, so both give the
# same bits; the plain path is slower because the entry points give every
# row a heap block of its own. The log-likelihood is orvanet_loglik of the
# normalisers on both paths.
#
# Results carry the row and column names of emis (or filtered).

.with_names <- function(m, names) {
  if (!is.null(names)) dimnames(m) <- names
  m
}

# The library's own logarithm (orvanet_log) of each value.
.det_log <- function(x) {
  x <- as.double(x)
  .C(C_orvr_log, length(x), x, out = double(length(x)))$out
}

# --- fast path -----------------------------------------------------------

# Each takes the checked arguments (bare double matrices, see
# .check_sequence) and goes through .Call, so that R's vectors reach the
# glue without copies: it transposes the input once into a row-major array
# (checking its entries on the way), runs the library there and writes the
# results into fresh R matrices with the input's dimnames. A failure comes
# back as c(status, where); for a bad entry, .check_entries names it.
# `name` is the input's name in the messages.

.fast_failure <- function(r, input, name) {
  if (r[1L] == .status[["bad_entry"]]) .check_entries(input, name)
  .smoothing_failure(r[1L], r[2L] + 1L, name)
}

.filter_rows <- function(emis, init, pi, name = "emis") {
  r <- .Call(C_orvr_filter_call, emis, init, pi)
  if (is.integer(r)) .fast_failure(r, emis, name)
  r$filtered
}

.backward_rows <- function(filtered, pi, name = "filtered") {
  r <- .Call(C_orvr_backward_call, filtered, pi)
  if (is.integer(r)) .fast_failure(r, filtered, name)
  r
}

.smooth_rows <- function(emis, init, pi, name = "emis") {
  r <- .Call(C_orvr_smooth_call, emis, init, pi)
  if (is.integer(r)) .fast_failure(r, emis, name)
  r
}

# --- plain path ----------------------------------------------------------

.forward_plain <- function(emis, init, pi) {
  .check_entries(emis, "emis")
  n <- nrow(emis)
  k <- ncol(emis)
  r <- .C(C_Forward, Emis = as.double(emis), Init = init, Pi = as.double(pi), n = n, K = k,
          F = double(n * k))
  f <- matrix(r$F, n, k)
  .check_filtered_plain(f, emis, init, pi)
  f
}

.backward_plain <- function(filtered, pi, input = "filtered") {
  .check_entries(filtered, "filtered")
  n <- nrow(filtered)
  k <- ncol(filtered)
  r <- .C(C_Backward, F = as.double(filtered), Pi = as.double(pi), n = n, K = k,
          Tau = double(n * k), G = double(n * k))
  b <- list(smoothed = matrix(r$Tau, n, k), predicted = matrix(r$G, n, k))
  .check_smoothed_plain(b, input)
  b
}

.smooth_plain <- function(emis, init, pi) {
  f <- .forward_plain(emis, init, pi)
  b <- .backward_plain(f, pi, "emis")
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
.check_smoothed_plain <- function(b, input = "filtered") {
  if (all(is.finite(b$predicted)) && all(is.finite(b$smoothed))) return(invisible(b))
  bad <- which(!apply(is.finite(b$predicted), 1L, all))
  if (length(bad)) .smoothing_failure(.status[["prediction"]], bad[1L], input)
  t <- max(which(!apply(is.finite(b$smoothed), 1L, all)))
  .smoothing_failure(.status[["smoothed"]], t, input)
}

# --- exported ------------------------------------------------------------

hmm_forward <- function(emis, init, pi, method = c("fast", "plain")) {
  method <- .check_method(method)
  m <- .check_model(emis, init, pi)
  if (method == "fast") return(.filter_rows(m$emis, m$init, m$pi))
  .with_names(.forward_plain(m$emis, m$init, m$pi), dimnames(m$emis))
}

hmm_backward <- function(filtered, pi, method = c("fast", "plain")) {
  method <- .check_method(method)
  filtered <- .check_sequence(filtered, "filtered", .states_of(NULL, pi), "pi has")
  pi <- .check_pi(pi, ncol(filtered), .sequence_source(filtered, "filtered"))
  .warn_sums(NULL, pi)
  if (method == "fast") return(.backward_rows(filtered, pi))
  b <- .backward_plain(filtered, pi)
  names <- dimnames(filtered)
  list(smoothed = .with_names(b$smoothed, names), predicted = .with_names(b$predicted, names))
}

hmm_smooth <- function(emis, init, pi, method = c("fast", "plain")) {
  method <- .check_method(method)
  m <- .check_model(emis, init, pi)
  if (method == "fast") return(.smooth_rows(m$emis, m$init, m$pi))
  r <- .smooth_plain(m$emis, m$init, m$pi)
  names <- dimnames(m$emis)
  list(filtered = .with_names(r$filtered, names), predicted = .with_names(r$predicted, names),
       smoothed = .with_names(r$smoothed, names), loglik = r$loglik)
}
