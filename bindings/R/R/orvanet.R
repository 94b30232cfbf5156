# hmm_forward, hmm_backward and hmm_smooth: the orvanet library through .C.
#
# R matrices are column-major, which is exactly the form the library's entry
# points take, so each call passes its matrices as they are, after
# as.double/as.integer (.C does not check types), and names the package so
# that no other DLL's Forward or Backward is called. Every argument is
# checked first, so that errors name the argument, what was found and what
# is expected. Positions and states are 1-based in messages, as in R.

.sum_tolerance <- 1e-8
.int32_max <- 2147483647

.fail <- function(...) stop(paste0(...), call. = FALSE)

.describe_shape <- function(x) {
  d <- dim(x)
  if (is.null(d)) paste0("a vector of length ", length(x))
  else paste0("an array of dimensions ", paste(d, collapse = " x "))
}

.check_numeric <- function(x, name) {
  if (!(is.numeric(x) && (is.double(x) || is.integer(x))))
    .fail(name, ": found type ", typeof(x), " (class ", paste(class(x), collapse = "/"),
          "); expected numbers (integer or double)")
}

.check_entries <- function(x, name) {
  bad <- which(is.na(x) | !is.finite(x) | x < 0)  # is.na covers NaN
  if (length(bad) == 0L) return(invisible(x))
  i <- bad[1L]
  v <- x[i]
  kind <- if (is.nan(v)) "NaN" else if (is.na(v)) "NA" else if (is.infinite(v))
    "an infinite value" else "a negative value"
  where <- if (is.matrix(x)) {
    rc <- arrayInd(i, dim(x))
    paste0(name, "[", rc[1L], ", ", rc[2L], "]")
  } else paste0(name, "[", i, "]")
  .fail(where, ": found ", kind, " (", format(v, digits = 17), "); ",
        "expected finite, non-negative entries")
}

# .C refuses long vectors: n * K must stay below 2^31.
.check_size <- function(n, k, name) {
  entries <- as.double(n) * as.double(k)
  if (entries >= 2^31)
    .fail(name, ": found n * K = ", format(entries, big.mark = ",", scientific = FALSE),
          " entries; expected fewer than 2^31 (the most that .C passes); split the sequence")
  invisible(entries)
}

# An n x K matrix of doubles (emis or filtered).
.check_sequence <- function(x, name) {
  if (is.data.frame(x)) x <- as.matrix(x)
  .check_numeric(x, name)
  if (!is.matrix(x))
    .fail(name, ": found ", .describe_shape(x), "; expected a matrix with n rows (positions) ",
          "and K columns (states)")
  n <- nrow(x)
  k <- ncol(x)
  if (n < 1L) .fail(name, ": found ", n, " rows; expected n >= 1 positions")
  if (k < 1L) .fail(name, ": found ", k, " columns; expected K >= 1 states")
  .check_size(n, k, name)
  storage.mode(x) <- "double"
  .check_entries(x, name)
  x
}

.check_init <- function(x, k, source) {
  .check_numeric(x, "init")
  if (!is.null(dim(x)) && length(dim(x)) != 1L)
    .fail("init: found ", .describe_shape(x), "; expected a vector of K = ", k, " entries")
  if (length(x) != k)
    .fail("init: found ", length(x), " entries, which disagrees with ", source,
          "; expected ", k)
  x <- as.double(x)
  .check_entries(x, "init")
  x
}

.check_pi <- function(x, k, source) {
  if (is.data.frame(x)) x <- as.matrix(x)
  .check_numeric(x, "pi")
  if (!is.matrix(x))
    .fail("pi: found ", .describe_shape(x), "; expected a ", k, " x ", k, " matrix")
  if (nrow(x) != k || ncol(x) != k)
    .fail("pi: found a ", nrow(x), " x ", ncol(x), " matrix, which disagrees with ", source,
          "; expected ", k, " x ", k)
  storage.mode(x) <- "double"
  .check_entries(x, "pi")
  x
}

.warn_sums <- function(init, pi) {
  if (!is.null(init)) {
    s <- sum(init)
    if (!(abs(s - 1) <= .sum_tolerance))
      warning("init: sums to ", format(s, digits = 15), "; expected 1 within ",
              .sum_tolerance, call. = FALSE)
  }
  sums <- rowSums(pi)
  off <- which(!(abs(sums - 1) <= .sum_tolerance))
  if (length(off))
    warning("pi: row ", off[1L], " sums to ", format(sums[off[1L]], digits = 15), " (",
            length(off), " of ", nrow(pi), " rows are off); expected every row to sum to 1 ",
            "within ", .sum_tolerance, call. = FALSE)
}

.sequence_source <- function(x, name)
  paste0(name, ", a ", nrow(x), " x ", ncol(x), " matrix with K = ", ncol(x), " states")

.forward_c <- function(emis, init, pi) {
  n <- nrow(emis)
  k <- ncol(emis)
  r <- .C("Forward", Emis = as.double(emis), Init = as.double(init), Pi = as.double(pi),
          n = as.integer(n), K = as.integer(k), F = double(n * k), PACKAGE = "orvanet")
  matrix(r$F, n, k)
}

.backward_c <- function(filtered, pi) {
  n <- nrow(filtered)
  k <- ncol(filtered)
  r <- .C("Backward", F = as.double(filtered), Pi = as.double(pi), n = as.integer(n),
          K = as.integer(k), Tau = double(n * k), G = double(n * k), PACKAGE = "orvanet")
  list(smoothed = matrix(r$Tau, n, k), predicted = matrix(r$G, n, k))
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
# and an infinite one makes it 0 or NaN.
.check_filtered <- function(f, emis, init, pi) {
  if (isTRUE(abs(sum(f) - nrow(f)) < 0.25)) return(invisible(f))
  rowmax <- apply(f, 1L, max)
  bad <- which(is.na(rowmax) | !(rowmax > 0))
  if (length(bad) == 0L) return(invisible(f))
  t <- bad[1L]
  z <- .normaliser_at(t, emis, init, pi, f)
  if (z == 0) {
    before <- if (t == 1L) "init" else paste0("the states reachable from row ", t - 1L)
    .fail("emis: the normaliser at position ", t, " (row ", t, ") is zero: every state is ",
          "impossible given the observations in rows 1..", t, " (row ", t, " of emis is zero ",
          "for every state that ", before, " allows); expected a positive normaliser at ",
          "every position")
  }
  .fail("emis: the normaliser at position ", t, " (row ", t, ") is ", format(z),
        "; expected a finite value (scale row ", t, " of emis, init or pi down)")
}

.check_smoothed <- function(b) {
  if (all(is.finite(b$predicted)) && all(is.finite(b$smoothed))) return(invisible(b))
  bad <- which(!apply(is.finite(b$predicted), 1L, all))
  if (length(bad))
    .fail("predicted: the prediction at position ", bad[1L], " overflows; expected finite ",
          "values (check the scale of pi)")
  t <- max(which(!apply(is.finite(b$smoothed), 1L, all)))
  .fail("filtered: the smoothed probabilities at position ", t, " are not finite: a state ",
        "with positive probability in row ", t + 1L, " has a zero prediction from row ", t,
        "; expected filtered to be the filtered probabilities of a chain with this pi")
}

# The checked arguments of hmm_forward and hmm_smooth; warns when init or
# rows of pi do not sum to 1.
.check_model <- function(emis, init, pi) {
  emis <- .check_sequence(emis, "emis")
  source <- .sequence_source(emis, "emis")
  init <- .check_init(init, ncol(emis), source)
  pi <- .check_pi(pi, ncol(emis), source)
  .warn_sums(init, pi)
  list(emis = emis, init = init, pi = pi)
}

# Filtered probabilities: row t is P(state | observations 1..t).
hmm_forward <- function(emis, init, pi) {
  m <- .check_model(emis, init, pi)
  emis <- m$emis
  init <- m$init
  pi <- m$pi
  f <- .forward_c(emis, init, pi)
  .check_filtered(f, emis, init, pi)
  f
}

# Smoothed probabilities and one-step predictions from filtered ones.
hmm_backward <- function(filtered, pi) {
  filtered <- .check_sequence(filtered, "filtered")
  pi <- .check_pi(pi, ncol(filtered), .sequence_source(filtered, "filtered"))
  .warn_sums(NULL, pi)
  b <- .backward_c(filtered, pi)
  .check_smoothed(b)
  b
}

# Forward filtering, backward smoothing and the log-likelihood.
hmm_smooth <- function(emis, init, pi) {
  m <- .check_model(emis, init, pi)
  emis <- m$emis
  init <- m$init
  pi <- m$pi
  f <- .forward_c(emis, init, pi)
  .check_filtered(f, emis, init, pi)
  b <- .backward_c(f, pi)
  .check_smoothed(b)
  predicted <- b$predicted
  predicted[1L, ] <- init
  # Normalisers: running totals from 0 over the states in ascending order,
  # one rounded step each; then their logs added in ascending position
  # (sum() and cumsum() would accumulate in extended precision).
  z <- numeric(nrow(emis))
  for (j in seq_len(ncol(emis))) z <- z + predicted[, j] * emis[, j]
  loglik <- 0
  for (v in log(z)) loglik <- loglik + v
  list(filtered = f, predicted = predicted, smoothed = b$smoothed, loglik = loglik)
}
