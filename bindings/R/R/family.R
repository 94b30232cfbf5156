# family.R - a family of one's own: hmm_family() describes an emission
# family by R functions, and hmm_fit(x, n_states, family = hmm_family(...))
# fits it with the models library's chain machinery (orvanet_fit_user).
#
# Contents: hmm_family, print.orvanet_family, .fit_user_family (hmm_fit's
# path for such a family), the methods of its fits (class
# orvanet_user_hmm: print, logLik, predict, simulate, nobs), and their
# helpers (.user_rows, .user_logp, .user_failure).
#
# Only the family's functions run in R. The closures that the library's
# callbacks call are made here, over an environment that holds the current
# and the best parameters; an R error inside one of them is caught in C
# (never unwinding through the library), the fit stops, and the error is
# raised here once the library has returned, naming the function.

# A family of one's own
# 
# `loglik(x, params)`: the n x K matrix of log densities of the rows of `x`
# (a vector, or a matrix with one row per observation) under each state;
# `-Inf` for an impossible row. `mstep(x, weights, params)`: new params
# from the n x K posterior state probabilities. `init(x, n_states)`: the
# params of a start (drawing from R's generator: `set.seed` makes fits
# repeatable). `sample(params, states)` (optional): one observation for
# each entry of `states` (1-based), a vector or a matrix with a row each.
# `order` (optional): `function(params)` giving each state's key; after a
# fit the states are put in ascending order of key and `relabel(params,
# order)` (required with `order`) gets the new order, new state a being
# old state `order[a]` (1-based).
# 
# A row whose every value is `NA` is missing: log-likelihood 0 under every
# state, no weight in the M-step, and never passed to the functions (`x`
# holds the other rows, in order).
hmm_family <- function(name, loglik, mstep, init, sample = NULL, order = NULL, relabel = NULL) {
  if (!is.character(name) || length(name) != 1L || is.na(name))
    .fail("name: found ", paste(deparse(name), collapse = " "), "; expected one string")
  for (arg in c("loglik", "mstep", "init")) {
    if (!is.function(get(arg)))
      .fail(arg, ": found ", class(get(arg))[1L], "; expected a function")
  }
  for (arg in c("sample", "order", "relabel")) {
    v <- get(arg)
    if (!is.null(v) && !is.function(v))
      .fail(arg, ": found ", class(v)[1L], "; expected a function or NULL")
  }
  if (!is.null(order) && is.null(relabel))
    .fail("relabel: NULL with order given; expected a function(params, order) that relabels ",
          "the states")
  structure(list(name = name, loglik = loglik, mstep = mstep, init = init, sample = sample,
                 order = order, relabel = relabel), class = "orvanet_family")
}

print.orvanet_family <- function(x, ...) {
  cat("orvanet family \"", x$name, "\"", if (!is.null(x$sample)) " (with sample)", "\n",
      sep = "")
  invisible(x)
}

# The observations of a user family: a numeric vector or matrix (a data
# frame of numbers too), as the row-major doubles the library takes, with
# which rows are missing and the observed ones in R's form.
.user_rows <- function(x, what = "x") {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (stats::is.ts(x)) x <- unclass(x)
  if (!is.numeric(x) || (!is.null(dim(x)) && length(dim(x)) != 2L))
    .fail(what, ": found ", .describe_shape(x), " of ", class(x)[1L], "; expected a numeric ",
          "vector or matrix (one row per observation)")
  matrix_form <- !is.null(dim(x))
  m <- if (matrix_form) x else matrix(x, ncol = 1L)
  storage.mode(m) <- "double"
  if (nrow(m) < 1L || ncol(m) < 1L) .fail(what, ": found no observations")
  missing <- rowSums(!is.na(m)) == 0L
  observed <- if (matrix_form) m[!missing, , drop = FALSE] else as.vector(m)[!missing]
  list(values = as.vector(t(m)), n = nrow(m), width = ncol(m), missing = missing,
       observed = observed, n_observed = sum(!missing), n_na = sum(is.na(m)))
}

.check_user_sequences <- function(rows, lengths) {
  if (!any(rows$missing)) return(invisible())
  ends <- cumsum(lengths)
  starts <- ends - lengths + 1L
  for (s in seq_along(lengths)) {
    if (all(rows$missing[starts[s]:ends[s]]))
      .fail(if (length(lengths) > 1L) paste0("sequence ", s, " (x[", starts[s], ":", ends[s],
                                             "])") else "x",
            ": every observation is missing (NA); expected at least one observed value in ",
            "each sequence")
  }
}

# The family's log-likelihoods of the rows `x` (n of them), checked.
.family_loglik <- function(family, x, params, n, k) {
  v <- family$loglik(x, params)
  if (!is.numeric(v) || !identical(as.integer(dim(v)), c(as.integer(n), as.integer(k))))
    .fail("loglik: returned ", .describe_shape(v), "; expected an ", n, " x ", k,
          " numeric matrix (one row per observation, one column per state)")
  storage.mode(v) <- "double"
  bad <- is.nan(v) | v == Inf
  if (any(bad, na.rm = TRUE) || anyNA(v)) {
    r <- which(rowSums(is.na(v) | v == Inf) > 0L)[1L]
    .fail("loglik: returned NaN, NA or +Inf for observed row ", r, "; expected finite ",
          "log-likelihoods, or -Inf for an impossible row")
  }
  v
}

.user_callback_names <- c("loglik", "mstep", "init", "keep", "order", "relabel")

# Raises the R error for a failed fit, smoothing or decoding.
.user_failure <- function(r, rows, lengths, what) {
  if (!is.null(r$error)) {
    # An error of the family's functions names the function; one caught
    # between passes (a time limit) is raised as it was.
    if (r$callback < 0L) stop(r$error)
    name <- .user_callback_names[r$callback + 1L]
    .fail(what, ": the family's ", name, " failed: ", conditionMessage(r$error))
  }
  if (isTRUE(r$interrupted) || r$status == 9L) {
    # The interrupt that the library stopped on, for handlers of
    # interrupts; without one, an error.
    signalCondition(structure(class = c("interrupt", "condition"),
                              list(message = "interrupted", call = NULL)))
    .fail(what, ": interrupted")
  }
  where <- r$where + 1
  if (r$status == 14L)
    .fail(what, ": the family's loglik returned NaN or +Inf for x[", where, "]")
  text <- switch(as.character(r$status),
                 "1" = "the library refused an argument",
                 "2" = "working storage could not be obtained",
                 "3" = paste0("the observation has likelihood zero under every state that the ",
                              "chain can be in there"),
                 "4" = "the likelihoods overflow",
                 "5" = "the prediction of the state is not finite (transition matrix too large)",
                 "6" = "the smoothed probabilities are not finite",
                 paste0("status ", r$status))
  .fail(what, ": ", text, if (where >= 1) paste0(" at x[", where, "]"))
}

.fit_user_family <- function(x, n_states, family, lengths, n_init, n_iter, tol, seed) {
  rows <- .user_rows(x)
  k <- .check_count(n_states, "n_states", 1L, 46340L, "K x K must fit in an R matrix")
  if (k > rows$n)
    .fail("n_states: found K = ", k, " with only ", rows$n, " observations; expected at ",
          "most one state per observation")
  lengths <- .check_lengths(lengths, rows$n)
  .check_user_sequences(rows, lengths)
  n_init <- .check_count(n_init, "n_init", 1L)
  n_iter <- .check_count(n_iter, "n_iter", 0L, .int32_max - 1)
  tol <- .check_tol(tol)
  seed <- .check_seed(seed)
  xo <- rows$observed
  n_obs <- rows$n_observed
  st <- new.env(parent = emptyenv())
  st$params <- st$best <- NULL
  calls <- new.env(parent = emptyenv())
  # Each closure is what one callback of orvanet_fit_user calls.
  calls$loglik <- function() t(.family_loglik(family, xo, st$params, n_obs, k))
  calls$mstep <- function(w) {
    st$params <- family$mstep(xo, matrix(w, ncol = k, byrow = TRUE), st$params)
    invisible()
  }
  calls$start <- function(restart) {
    st$params <- family$init(xo, k)
    invisible()
  }
  calls$keep <- function(action) {
    if (action == 0L) st$best <- st$params else st$params <- st$best
    invisible()
  }
  calls$keys <- function() {
    key <- as.double(family$order(st$params))
    if (length(key) != k || !all(is.finite(key)))
      .fail("order: returned ", length(key), " values; expected ", k, " finite keys")
    key
  }
  calls$relabel <- function(order) {
    st$params <- family$relabel(st$params, order + 1L)
    invisible()
  }
  r <- .Call(C_orvr_fit_user_call, calls, k, lengths, rows$values, rows$width, n_init, n_iter,
             tol, seed, !is.null(family$order))
  if (r$status != 0L) .user_failure(r, rows, lengths, "hmm_fit")
  history <- r$history
  structure(list(family = family, n_states = k, init = r$init, pi = r$pi, params = st$params,
                 loglik = history[length(history)], loglik_history = history,
                 converged = r$converged, n_iter = length(history) - 1L,
                 n_missing = rows$n_na, nobs = rows$n_observed, x = x, lengths = lengths),
            class = "orvanet_user_hmm")
}

print.orvanet_user_hmm <- function(x, ...) {
  cat("Hidden Markov chain of ", x$n_states, " states, family \"", x$family$name, "\"\n",
      sep = "")
  cat("log-likelihood ", format(x$loglik), " after ", x$n_iter, " iterations",
      if (!x$converged) " (not converged)", "\n", sep = "")
  invisible(x)
}

# The N x K log-likelihoods of new data: the family's at observed rows, 0
# at missing ones.
.user_logp <- function(object, rows) {
  k <- object$n_states
  logp <- matrix(0, rows$n, k)
  if (rows$n_observed > 0L)
    logp[!rows$missing, ] <- .family_loglik(object$family, rows$observed, object$params,
                                            rows$n_observed, k)
  logp
}

.user_data <- function(object, newdata, lengths) {
  if (is.null(newdata)) {
    if (!is.null(lengths)) .fail("lengths: given without newdata")
    newdata <- object$x
    lengths <- object$lengths
  }
  rows <- .user_rows(newdata, "newdata")
  lengths <- .check_lengths(lengths, rows$n)
  .check_user_sequences(rows, lengths)
  list(rows = rows, lengths = lengths)
}

.user_smooth <- function(object, d) {
  r <- .Call(C_orvr_user_smooth_call, .user_logp(object, d$rows), as.double(object$init),
             object$pi, d$lengths)
  if (r$status != 0L) .user_failure(r, d$rows, d$lengths, "hmm")
  r
}

logLik.orvanet_user_hmm <- function(object, newdata = NULL, lengths = NULL, ...) {
  d <- .user_data(object, newdata, lengths)
  total <- 0
  for (v in .user_smooth(object, d)$loglik) total <- total + v
  k <- object$n_states
  df <- (k - 1) + k * (k - 1) + length(unlist(object$params))
  structure(total, df = df, nobs = d$rows$n_observed, class = "logLik")
}

nobs.orvanet_user_hmm <- function(object, ...) object$nobs

predict.orvanet_user_hmm <- function(object, newdata = NULL, type = c("viterbi", "posterior"),
                                     lengths = NULL, ...) {
  type <- .match_choice(type, c("viterbi", "posterior"), "type")
  d <- .user_data(object, newdata, lengths)
  if (type == "posterior") return(.user_smooth(object, d)$smoothed)
  r <- .Call(C_orvr_user_viterbi_call, .user_logp(object, d$rows), as.double(object$init),
             object$pi, d$lengths)
  if (r$status != 0L) .user_failure(r, d$rows, d$lengths, "predict")
  structure(r$path + 1L, log_prob = r$log_prob)
}

simulate.orvanet_user_hmm <- function(object, nsim = 1, seed = NULL, n = object$nobs, ...) {
  if (is.null(object$family$sample))
    .fail("simulate: the family \"", object$family$name, "\" has no sample function; give ",
          "hmm_family(..., sample = function(params, states))")
  nsim <- .check_count(nsim, "nsim", 1L)
  n <- .check_count(n, "n", 1L)
  if (!is.null(seed)) set.seed(seed)
  k <- object$n_states
  one <- function() {
    states <- integer(n)
    states[1L] <- sample.int(k, 1L, prob = object$init)
    for (t in seq_len(n - 1L) + 1L) states[t] <- sample.int(k, 1L, prob = object$pi[states[t - 1L], ])
    list(x = object$family$sample(object$params, states), states = states)
  }
  if (nsim == 1L) one() else lapply(seq_len(nsim), function(i) one())
}
