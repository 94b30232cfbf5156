# smooth.R - hmm_forward, hmm_backward and hmm_smooth, on two paths.
#
# Contents: the fast path (.filter_rows, .backward_rows, .smooth_rows), the
# plain path (.forward_plain, .backward_plain, .smooth_plain and its
# checks), the three exported functions.
#
# The fast path ("fast", the default) goes through the models library's
# orvanet_filter, orvanet_backward and orvanet_smooth, which take row-major
# arrays: the glue (src/glue.c) copies each of R's column-major matrices
# once into a row-major array, calls the library on those and copies the
# results back into R's layout. The plain path ("plain") passes R's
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

# Each takes the checked arguments (bare matrices, see .check_sequence).
# The input matrix goes in as the first output (the glue reads it from
# there) and also stands for the others: .C copies every argument in and
# out and keeps its attributes (dimensions and names), the glue overwrites
# every entry, so no zero-filled vector has to be made. The glue checks the
# input's entries as it reads them (so NAOK = TRUE spares .C its own pass);
# for a bad one, .check_entries names it.

.fast_failure <- function(r, input, name) {
  if (r$status == .status[["bad_entry"]]) .check_entries(input, name)
  .smoothing_failure(r$status, r$where + 1L)
}

.filter_rows <- function(emis, init, pi) {
  r <- .C(C_orvr_filter_cm, nrow(emis), ncol(emis), init, pi, filtered = emis,
          status = 0L, where = 0L, NAOK = TRUE)
  if (r$status != 0L) .fast_failure(r, emis, "emis")
  r$filtered
}

.backward_rows <- function(filtered, pi) {
  r <- .C(C_orvr_backward_cm, nrow(filtered), ncol(filtered), pi, smoothed = filtered,
          predicted = filtered, status = 0L, where = 0L, NAOK = TRUE)
  if (r$status != 0L) .fast_failure(r, filtered, "filtered")
  list(smoothed = r$smoothed, predicted = r$predicted)
}

.smooth_rows <- function(emis, init, pi) {
  r <- .C(C_orvr_smooth_cm, nrow(emis), ncol(emis), init, pi, filtered = emis,
          predicted = emis, smoothed = emis, loglik = 0, status = 0L, where = 0L,
          NAOK = TRUE)
  if (r$status != 0L) .fast_failure(r, emis, "emis")
  list(filtered = r$filtered, predicted = r$predicted, smoothed = r$smoothed,
       loglik = r$loglik)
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

.backward_plain <- function(filtered, pi) {
  .check_entries(filtered, "filtered")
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
