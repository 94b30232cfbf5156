# methods.R - the S3 methods of "orvanet_hmm": print, summary (and its
# print), logLik, nobs, predict and simulate.
#
# predict decodes with orvanet_viterbi_log on the family's log-likelihoods
# (so no likelihood underflows) or smooths with orvanet_smooth on the
# row-scaled emission likelihoods, one sequence at a time; simulate draws
# with orvanet_sample. Both take the model in the library's form (fit.R).

.n_parameters <- function(object) {
  k <- object$n_states
  d <- object$dim
  chain <- (k - 1) + k * (k - 1)
  chain + switch(object$family, gaussian = 2 * k * d, poisson = k, categorical = k * (d - 1))
}

.has_fit <- function(object) !is.null(object$loglik)

.describe_family <- function(object) {
  switch(object$family,
    gaussian = if (object$dim == 1L) "Gaussian" else paste0("Gaussian (", object$dim,
                                                           " dimensions, diagonal)"),
    poisson = "Poisson",
    categorical = paste0("categorical (", object$dim, " symbols)"))
}

.state_names <- function(k) paste("state", seq_len(k))

# The emission parameters, a row per state.
.parameter_table <- function(object) {
  k <- object$n_states
  cols <- switch(object$family,
    gaussian = if (object$dim == 1L) cbind(mean = object$means, variance = object$variances)
               else {
                 m <- object$means
                 v <- object$variances
                 nm <- if (is.null(colnames(m))) seq_len(ncol(m)) else colnames(m)
                 colnames(m) <- paste0("mean[", nm, "]")
                 colnames(v) <- paste0("variance[", nm, "]")
                 cbind(m, v)
               },
    poisson = cbind(rate = object$rates),
    categorical = {
      p <- object$probs
      colnames(p) <- paste0("P(", if (is.null(colnames(p))) seq_len(ncol(p)) else colnames(p), ")")
      p
    })
  rownames(cols) <- .state_names(k)
  cols
}

print.orvanet_hmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Hidden Markov model with ", x$n_states, " states and ", .describe_family(x),
      " emissions\n", sep = "")
  if (.has_fit(x))
    cat("Fitted to ", x$nobs, " observations in ", length(x$lengths), " sequence",
        if (length(x$lengths) != 1L) "s", ": log-likelihood ", format(x$loglik, digits = digits),
        " after ", x$n_iter, " iterations (", if (x$converged) "converged" else
        "iteration limit reached", ")\n", sep = "")
  cat("\nInitial probabilities:\n")
  print(stats::setNames(x$init, .state_names(x$n_states)), digits = digits)
  cat("\nTransition probabilities (row: from, column: to):\n")
  print(.with_names(x$pi, list(.state_names(x$n_states), .state_names(x$n_states))),
        digits = digits)
  cat("\nEmissions:\n")
  print(.parameter_table(x), digits = digits)
  invisible(x)
}

summary.orvanet_hmm <- function(object, ...) {
  s <- list(family = .describe_family(object), n_states = object$n_states,
            df = .n_parameters(object), parameters = .parameter_table(object),
            init = object$init, stay = diag(object$pi), fitted = .has_fit(object))
  if (s$fitted) {
    ll <- logLik(object)
    s$nobs <- object$nobs
    s$n_sequences <- length(object$lengths)
    s$loglik <- object$loglik
    s$AIC <- stats::AIC(ll)
    s$BIC <- stats::BIC(ll)
    s$n_iter <- object$n_iter
    s$converged <- object$converged
    s$seed <- object$seed
  }
  class(s) <- "summary.orvanet_hmm"
  s
}

print.summary.orvanet_hmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Hidden Markov model: ", x$n_states, " states, ", x$family, " emissions, ", x$df,
      " free parameters\n", sep = "")
  if (x$fitted) {
    cat("Data: ", x$nobs, " observations in ", x$n_sequences, " sequence",
        if (x$n_sequences != 1L) "s", "\n", sep = "")
    cat("Fit: ", x$n_iter, " iterations, ", if (x$converged) "converged" else
        "stopped at the iteration limit", " (seed ", format(x$seed, scientific = FALSE),
        ")\n", sep = "")
    print(c(logLik = x$loglik, AIC = x$AIC, BIC = x$BIC), digits = digits)
  }
  cat("\nPer state:\n")
  print(cbind(init = x$init, stay = x$stay, x$parameters), digits = digits)
  invisible(x)
}

logLik.orvanet_hmm <- function(object, ...) {
  if (!.has_fit(object))
    .fail("object: a model made by hmm_model has no log-likelihood of its own; ",
          "expected a model from hmm_fit")
  structure(object$loglik, df = .n_parameters(object), nobs = object$nobs, class = "logLik")
}

nobs.orvanet_hmm <- function(object, ...) {
  if (!.has_fit(object)) .fail("object: a model made by hmm_model has no observations")
  object$nobs
}

# The data of predict: newdata checked against the model, or the fitted data.
.prediction_data <- function(object, newdata, lengths) {
  if (is.null(newdata)) {
    if (is.null(object$data))
      .fail("newdata: missing, and the model (made by hmm_model) holds no data; ",
            "expected observations")
    obs <- object$data
    if (is.null(lengths)) lengths <- object$lengths
  } else {
    obs <- .check_observations(newdata, object$family, object)
  }
  obs$lengths <- .check_lengths(lengths, obs$n)
  obs
}

# The log-likelihoods of each state for n observations `values` (row-major
# n x K); a failure names position `before` + its position, and sequence
# `s` (when not NULL).
.log_likelihoods <- function(cm, values, n, family, before = 0, s = NULL) {
  lp <- .C(C_orvr_log_likelihoods, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params,
           as.integer(n), values, logp = double(n * cm$K), status = 0L, where = 0L)
  if (lp$status != 0L)
    .data_failure(lp$status, before + lp$where + 1L, family,
                  if (!is.null(s)) c(s, lp$where + 1L))
  lp$logp
}

# Stops for a failed decoding or smoothing of sequence s (of n_seq, after
# `before` observations) at its 0-based position `where`, with the
# observation's log-likelihoods for the message.
.prediction_failure <- function(status, where, s, n_seq, before, cm, values, width, family) {
  t <- where + 1L
  sequence <- if (n_seq > 1L) c(s, t)
  log_lik <- if (t >= 1L && status == .status[["zero_normaliser"]])
    .log_likelihoods(cm, values[(t - 1L) * width + seq_len(width)], 1L, family)
  .data_failure(status, before + t, family, sequence, log_lik = log_lik)
}

predict.orvanet_hmm <- function(object, newdata = NULL, type = c("viterbi", "posterior"),
                                lengths = NULL, ...) {
  if (!(is.character(type) && length(type) >= 1L && type[1L] %in% c("viterbi", "posterior")))
    .fail("type: found ", paste(deparse(type), collapse = " "),
          "; expected \"viterbi\" or \"posterior\"")
  type <- type[1L]
  obs <- .prediction_data(object, newdata, lengths)
  cm <- .to_c_model(object)
  k <- cm$K
  family <- object$family
  width <- if (family == "gaussian") obs$dim else 1L
  n_seq <- length(obs$lengths)
  ends <- cumsum(obs$lengths)
  starts <- ends - obs$lengths
  if (type == "viterbi") {
    # The log of a zero probability is -Inf: .Call passes it as it is.
    log_init <- .det_log(cm$init)
    log_pi <- .det_log(cm$pi)
    path <- integer(obs$n)
    log_prob <- double(n_seq)
    for (s in seq_len(n_seq)) {
      n <- obs$lengths[s]
      values <- obs$values[starts[s] * width + seq_len(n * width)]
      logp <- .log_likelihoods(cm, values, n, family, starts[s], if (n_seq > 1L) s)
      v <- .Call(C_orvr_viterbi_log_call, logp, log_init, log_pi)
      if (is.integer(v))
        .prediction_failure(v[1L], v[2L], s, n_seq, starts[s], cm, values, width, family)
      path[starts[s] + seq_len(n)] <- v$path + 1L
      log_prob[s] <- v$log_prob
    }
    attr(path, "log_prob") <- log_prob
    return(path)
  }
  posterior <- matrix(0, obs$n, k, dimnames = list(NULL, .state_names(k)))
  for (s in seq_len(n_seq)) {
    n <- obs$lengths[s]
    values <- obs$values[starts[s] * width + seq_len(n * width)]
    e <- .C(C_orvr_emission_likelihoods, cm$family, k, cm$dim, cm$init, cm$pi, cm$params, n,
            values, emis = double(n * k), 1L, offsets = double(n), status = 0L, where = 0L)
    if (e$status != 0L)
      .prediction_failure(e$status, e$where, s, n_seq, starts[s], cm, values, width, family)
    r <- .Call(C_orvr_smooth_rows_call, e$emis, cm$init, cm$pi)
    if (is.integer(r))
      .prediction_failure(r[1L], r[2L], s, n_seq, starts[s], cm, values, width, family)
    posterior[starts[s] + seq_len(n), ] <- matrix(r, n, k, byrow = TRUE)
  }
  posterior
}

simulate.orvanet_hmm <- function(object, nsim = 1, seed = NULL, ...) {
  n <- .check_count(nsim, "nsim", 1L)
  seed <- .check_seed(seed)
  cm <- .to_c_model(object)
  width <- if (object$family == "gaussian") object$dim else 1L
  .check_size(n, max(width, object$n_states), "nsim")
  r <- .C(C_orvr_sample, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params, n, seed,
          x = double(n * width), states = integer(n), status = 0L)
  if (r$status != 0L) .library_failure(r$status)
  x <- switch(object$family,
    gaussian = if (width == 1L) r$x else matrix(r$x, n, width, byrow = TRUE),
    poisson = r$x,
    categorical = if (is.null(object$levels)) as.integer(r$x) + 1L
                  else factor(object$levels[r$x + 1], levels = object$levels))
  structure(list(x = x, states = r$states + 1L), seed = seed)
}
