# checks.R - argument checks and the messages of every exported function.
#
# Contents: .fail, shape descriptions, numeric and entry checks, the thread
# count (.check_threads, and with parallel = TRUE .threads_with_parallel),
# the size limit of .C, the checks of emis/filtered, init and pi (with the hints for
# a transposed emis and a row taken without drop = FALSE), the tolerance of
# the sums of init and the rows of pi, .match_choice (match.arg with this
# package's message), and the messages for the statuses of the models
# library.
#
# Every message names the argument, says what was found and what is
# expected. Positions and states are 1-based, as in R.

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
  # Without allocating (range() would copy x): min() is NA or NaN if any
  # entry is.
  if (length(x) == 0L) return(invisible(x))
  lo <- min(x)
  if (!is.na(lo) && lo >= 0 && max(x) < Inf) return(invisible(x))
  bad <- which(is.na(x) | !is.finite(x) | x < 0)  # is.na covers NaN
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

# The threads of a call over many sequences: one whole number >= 0, 0 for
# one thread per core that R's process may run on (its affinity mask), 1
# for the calling thread alone. The default of every such argument is
# getOption("orvanet.threads", 1L), so that a package never takes every
# core unless asked to.
.check_threads <- function(threads) {
  if (!(is.numeric(threads) && length(threads) == 1L && is.null(dim(threads)) &&
        !is.na(threads) && .is_whole(threads) && threads >= 0 && threads <= .int32_max))
    .fail("threads: found ", paste(deparse(threads), collapse = " "), "; expected one whole ",
          "number >= 1, or 0 for one thread per available core (the default is ",
          "getOption(\"orvanet.threads\", 1))")
  as.integer(threads)
}

# With parallel = TRUE the plan's workers give the parallelism and each
# runs its batches on one thread: threads given other than 1 are refused,
# the option's default is not used.
.threads_with_parallel <- function(threads, given) {
  if (given && threads != 1L)
    .fail("threads: found ", threads, " with parallel = TRUE; expected threads = 1 (the ",
          "future plan's workers run the batches, one thread each) or parallel = FALSE")
  1L
}

# .C refuses long vectors: n * K must stay below 2^31.
.check_size <- function(n, k, name) {
  entries <- as.double(n) * as.double(k)
  if (entries >= 2^31)
    .fail(name, ": found n * K = ", format(entries, big.mark = ",", scientific = FALSE),
          " entries; expected fewer than 2^31 (the most that .C passes); split the sequence")
  invisible(entries)
}

# The number of states that init and pi agree on, or NA when they do not
# (or are not usable), for the hints about the shape of emis.
.states_of <- function(init, pi) {
  k <- if (is.numeric(init) && is.null(dim(init))) length(init) else NA_integer_
  if (is.null(init) || is.na(k)) {
    if (is.matrix(pi) && nrow(pi) == ncol(pi)) return(nrow(pi))
    return(NA_integer_)
  }
  if (!is.null(pi) && !(is.matrix(pi) && nrow(pi) == k && ncol(pi) == k)) return(NA_integer_)
  k
}

# An n x K matrix of doubles (emis or filtered); k_model is the K that the
# other arguments give (NA if they give none) and k_from names them, for the
# hints. The entries are checked later (.check_entries, or the glue on the
# fast path), after init and pi.
.check_sequence <- function(x, name, k_model = NA_integer_, k_from = "init and pi have") {
  if (is.data.frame(x)) x <- as.matrix(x)
  .check_numeric(x, name)
  if (!is.matrix(x)) {
    hint <- if (is.null(dim(x)))
      paste0("; a single row taken as ", name, "[i, ] drops to a vector: write ", name,
             "[i, , drop = FALSE] to keep it a 1 x K matrix")
    else ""
    .fail(name, ": found ", .describe_shape(x), "; expected a matrix with n rows (positions) ",
          "and K columns (states)", hint)
  }
  n <- nrow(x)
  k <- ncol(x)
  if (!is.na(k_model) && k != k_model && n == k_model)
    .fail(name, ": found a ", n, " x ", k, " matrix, which looks transposed: ", k_from,
          " K = ", k_model, " states, so ", name, " should have ", k_model, " columns (states) ",
          "and one row per position; pass t(", name, ")")
  if (n < 1L) .fail(name, ": found ", n, " rows; expected n >= 1 positions")
  if (k < 1L) .fail(name, ": found ", k, " columns; expected K >= 1 states")
  .check_size(n, k, name)
  if (!is.double(x)) storage.mode(x) <- "double"
  # A bare matrix: dimensions and names only (no class, e.g. of a "ts").
  if (!all(names(attributes(x)) %in% c("dim", "dimnames")))
    attributes(x) <- list(dim = dim(x), dimnames = dimnames(x))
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

# The tolerance on the sum of K probabilities given in a type of machine
# epsilon `eps`: 1e-8, or 2 K eps when that is larger (each entry rounded
# to the type, and the caller's own normalisation in it), as in the Python
# package. R has only doubles, so this is 1e-8 up to K = 2.2e7.
.sum_tolerance <- function(k, eps = .Machine$double.eps) max(1e-8, 2 * k * eps)

.warn_sums <- function(init, pi) {
  k <- ncol(pi)
  tol <- .sum_tolerance(k)
  if (!is.null(init)) {
    s <- sum(init)
    if (!(abs(s - 1) <= tol))
      warning("init: sums to ", format(s, digits = 15), "; expected 1 within ", tol,
              call. = FALSE)
  }
  sums <- rowSums(pi)
  off <- which(!(abs(sums - 1) <= tol))
  if (length(off))
    warning("pi: row ", off[1L], " sums to ", format(sums[off[1L]], digits = 15), " (",
            length(off), " of ", nrow(pi), " rows are off); expected every row to sum to 1 ",
            "within ", tol, call. = FALSE)
}

.sequence_source <- function(x, name)
  paste0(name, ", a ", nrow(x), " x ", ncol(x), " matrix with K = ", ncol(x), " states")

# The checked arguments of hmm_forward, hmm_smooth and hmm_viterbi; warns
# when init or rows of pi do not sum to 1. The entries of emis are left to
# the path that takes it (.check_entries or the glue).
.check_model <- function(emis, init, pi) {
  emis <- .check_sequence(emis, "emis", .states_of(init, pi))
  source <- .sequence_source(emis, "emis")
  init <- .check_init(init, ncol(emis), source)
  pi <- .check_pi(pi, ncol(emis), source)
  .warn_sums(init, pi)
  list(emis = emis, init = init, pi = pi)
}

# One of `choices` by match.arg (the default vector gives the first, an
# abbreviation its choice), else the message naming the argument.
.match_choice <- function(arg, choices, name) {
  matched <- if (is.character(arg) && !anyNA(arg))
    tryCatch(match.arg(arg, choices), error = function(e) NULL)
  if (is.null(matched))
    .fail(name, ": found ", paste(deparse(arg), collapse = " "), "; expected ",
          paste0("\"", choices, "\"", collapse = " or "))
  matched
}

.check_method <- function(method) {
  if (!is.character(method) || length(method) < 1L || !(method[1L] %in% c("fast", "plain")))
    .fail("method: found ", paste(deparse(method), collapse = " "),
          "; expected \"fast\" or \"plain\"")
  method[1L]
}

# Status codes of the models library (orvanet_models.h).
# bad_entry (-1) is the glue's: an input has a negative, infinite or NaN entry.
.status <- c(bad_entry = -1L, ok = 0L, argument = 1L, no_memory = 2L, zero_normaliser = 3L, overflow = 4L,
             prediction = 5L, smoothed = 6L, data = 7L, range = 8L, interrupted = 9L,
             all_missing = 10L, dim_missing = 11L)

# Stops with the message for a failed smoothing, at 1-based position t.
.smoothing_failure <- function(status, t, input = "emis") {
  if (status == .status[["zero_normaliser"]])
    .fail(input, ": the normaliser at position ", t, " is zero: every state that can be ",
          "reached at position ", t, " has zero likelihood there (row ", t, " of ", input,
          " is 0 for each of them). Check row ", t, " of ", input,
          if (t == 1L) ", and init: a state that init gives zero probability cannot be reached"
          else paste0(", and pi: a state reachable from position ", t - 1L,
                      " only through zero entries of pi cannot be reached"),
          " (if those likelihoods are positive but tiny, their products fell below the ",
          "range of doubles: scale row ", t, " of ", input, " up)")
  if (status == .status[["overflow"]])
    .fail(input, ": the normaliser at position ", t, " is not finite; expected a finite ",
          "value (scale row ", t, " of ", input, ", init or pi down)")
  if (status == .status[["prediction"]])
    .fail("pi: the prediction at position ", t, " overflows; expected finite ",
          "values (check the scale of pi)")
  if (status == .status[["smoothed"]] && input == "filtered")
    .fail("filtered: the smoothed probabilities at position ", t, " are not finite: a state ",
          "with positive probability at position ", t + 1L, " has a zero prediction from ",
          "position ", t, "; expected filtered to be the filtered probabilities of a chain ",
          "with this pi")
  if (status == .status[["smoothed"]])
    .fail(input, ": the smoothed probabilities at position ", t, " are not finite: the ",
          "prediction at position ", t + 1L, " of a state possible there is too small to ",
          "divide by (zero, or below the range of doubles); expected ", input, ", init and pi ",
          "whose predictions stay within range (check the scale of ", input, " and pi)")
  .library_failure(status)
}

# Stops for a status with no position of its own.
.library_failure <- function(status) {
  if (status == .status[["no_memory"]])
    .fail("orvanet: working storage could not be obtained; expected enough memory for the ",
          "call (try a shorter sequence)")
  .fail("orvanet: the library refused the call (status ", status, "); this is a defect of ",
        "the package's checks")
}
