# methods.R - the S3 methods of "orvanet_hmm": print, summary (and its
# print), logLik (of the fit, or scoring newdata), nobs, predict, simulate,
# coef, fitted and residuals (the pseudo-residuals). plot is in plot.R;
# update is stats' default, which re-evaluates $call.
#
# Contents: the free parameters, printing and summary (with
# .describe_missing, the gaps of a fit; its table of standard errors is
# inference.R's); the data of the methods
# (.observations_for: newdata through the fit's formula or columns, or the
# fitted data) and .as_series (a ts input gives ts results with its time
# base); .many_failure, the messages of the many-sequence calls; predict,
# with .viterbi_path, .smooth_sequences, .posterior (smoothed) and
# .forecast_states (one-step predicted) state probabilities; simulate,
# with .check_mask (gaps left where a mask says); coef; fitted;
# .pseudo_residuals and residuals.
#
# Missing values (NA) pass to the library as NaN and are taken there:
# residuals are NA at them, fitted gives the posterior mean there.
#
# predict decodes with orvanet_viterbi_many (orvanet_viterbi_log on the
# family's log-likelihoods, so no likelihood underflows) or smooths with
# orvanet_smooth_many (orvanet_smooth on the row-scaled emission
# likelihoods), each sequence by itself, on `threads` threads (as fitted,
# residuals and logLik of newdata do); simulate draws with orvanet_sample
# (orvanet_sample_masked with a mask); logLik of newdata is the
# log-likelihood of orvanet_estep. All take the model in the library's form (fit.R).

.n_parameters <- function(object) {
  if (!is.null(object$covariance)) return(.cov_n_parameters(object))
  k <- object$n_states
  d <- object$dim
  # Not free: init under the stationary start, and the groups a fit kept
  # fixed (chain.R).
  fixed <- c(if (identical(object$start, "stationary")) "init", object$fixed)
  chain <- (if ("init" %in% fixed) 0 else k - 1) + (if ("pi" %in% fixed) 0 else k * (k - 1))
  chain + if ("emission" %in% fixed) 0 else
    switch(object$family, gaussian = 2 * k * d, poisson = k, categorical = k * (d - 1),
           .more_n_parameters(object))
}

.has_fit <- function(object) !is.null(object$loglik)

.describe_family <- function(object) {
  switch(object$family,
    gaussian = if (!is.null(object$n_mix))
      paste0("Gaussian mixture (", object$n_mix, " components, ", object$dim, " dimension",
             if (object$dim > 1L) "s", ", ", object$covariance, ")")
    else if (object$dim == 1L && is.null(object$covariance)) "Gaussian" else
      paste0("Gaussian (", object$dim, " dimensions, ",
             if (is.null(object$covariance)) "diagonal" else object$covariance, ")"),
    poisson = "Poisson",
    categorical = paste0("categorical (", object$dim, " symbols)"),
    .more_describe(object))
}

.state_names <- function(k) paste("state", seq_len(k))

# " (N missing)" for a fit with gaps: the missing values, and for several
# dimensions the positions missing whole; "" without gaps (or for a fit
# made before missing values were counted).
.describe_missing <- function(object) {
  n <- object$n_missing
  if (is.null(n) || n == 0) return("")
  count <- function(v) format(v, scientific = FALSE, big.mark = "")
  if (object$family %in% c("gaussian", "bernoulli") && object$dim > 1L)
    paste0(" (", count(n), " missing value", if (n != 1) "s", ", ", count(object$n_missing_rows),
           " position", if (object$n_missing_rows != 1) "s", " missing whole)")
  else paste0(" (", count(n), " missing)")
}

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
    },
    .more_parameter_table(object))
  rownames(cols) <- .state_names(k)
  cols
}

print.orvanet_hmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Hidden Markov model with ", x$n_states, " states and ", .describe_family(x),
      " emissions\n", sep = "")
  if (.has_fit(x))
    cat("Fitted to ", x$nobs, " observations in ", length(x$lengths), " sequence",
        if (length(x$lengths) != 1L) "s", .describe_missing(x), ": log-likelihood ",
        format(x$loglik, digits = digits),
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
    s$n_missing <- object$n_missing
    s$missing <- .describe_missing(object)
    s$n_sequences <- length(object$lengths)
    s$loglik <- object$loglik
    s$AIC <- stats::AIC(ll)
    s$BIC <- stats::BIC(ll)
    s$n_iter <- object$n_iter
    s$converged <- object$converged
    s$seed <- object$seed
    if (.has_standard_errors(object)) s$coefficients <- .coef_table(object)  # inference.R
  }
  class(s) <- "summary.orvanet_hmm"
  s
}

print.summary.orvanet_hmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Hidden Markov model: ", x$n_states, " states, ", x$family, " emissions, ", x$df,
      " free parameters\n", sep = "")
  if (x$fitted) {
    cat("Data: ", x$nobs, " observations in ", x$n_sequences, " sequence",
        if (x$n_sequences != 1L) "s", x$missing, "\n", sep = "")
    cat("Fit: ", x$n_iter, " iterations, ", if (x$converged) "converged" else
        "stopped at the iteration limit", " (seed ", format(x$seed, scientific = FALSE),
        ")\n", sep = "")
    print(c(logLik = x$loglik, AIC = x$AIC, BIC = x$BIC), digits = digits)
  }
  cat("\nPer state:\n")
  print(cbind(init = x$init, stay = x$stay, x$parameters), digits = digits)
  if (!is.null(x$coefficients)) {
    cat("\nCoefficients:\n")
    .print_coef_table(x$coefficients, digits)
  }
  invisible(x)
}

logLik.orvanet_hmm <- function(object, newdata = NULL, lengths = NULL,
                               threads = getOption("orvanet.threads", 1L), ...) {
  threads <- .check_threads(threads)
  if (is.null(newdata)) {
    if (!is.null(lengths))
      .fail("lengths: given without newdata; expected the lengths of the sequences of newdata ",
            "(the fit's own log-likelihood is that of its own sequences)")
    if (!.has_fit(object))
      .fail("object: a model made by hmm_model has no log-likelihood of its own; ",
            "expected a model from hmm_fit, or newdata to score")
    return(structure(object$loglik, df = .n_parameters(object), nobs = object$nobs,
                     class = "logLik"))
  }
  # The log-likelihood of the fit's E-step: the statistics of each sequence,
  # added in sequence order, begin with it (so the fitted data score the
  # fit's $loglik, bit for bit).
  obs <- .observations_for(object, newdata, lengths)
  cm <- .to_c_model(object)
  stats <- .estep_many(cm, obs$values, obs$lengths, threads = threads)
  total <- .stats_add(double(.stats_size(cm$family, cm$K, cm$dim)), stats)[1L]
  structure(total, df = .n_parameters(object), nobs = obs$n, class = "logLik")
}

nobs.orvanet_hmm <- function(object, ...) {
  if (!.has_fit(object)) .fail("object: a model made by hmm_model has no observations")
  object$nobs
}

# The observations of newdata: a data frame goes through the fit's formula
# or columns (or must have one column); a matrix holding every named
# dimension of the model gives those columns, in the model's order;
# anything else as it is.
.newdata_observations <- function(newdata, object) {
  if (is.matrix(newdata)) {
    dims <- if (object$family == "gaussian") colnames(object$means)
            else if (object$family == "bernoulli") colnames(object$probs)
    if (!is.null(dims) && !anyNA(dims) && all(nzchar(dims)) && !anyDuplicated(dims) &&
        all(dims %in% colnames(newdata)))
      newdata <- newdata[, dims, drop = FALSE]
    return(newdata)
  }
  if (!is.data.frame(newdata)) return(newdata)
  if (!is.null(object$formula)) return(.formula_observations(object$formula, newdata, "newdata"))
  if (!is.null(object$columns)) return(.select_columns(newdata, object$columns, "newdata"))
  .frame_observations(newdata, NULL, "newdata")
}

# The data of the methods: newdata checked against the model, or the fitted
# data; $lengths the checked lengths, $tsp the time base of a ts (or NULL).
.observations_for <- function(object, newdata, lengths) {
  if (is.null(newdata)) {
    if (is.null(object$data))
      .fail("newdata: missing, and the model (made by hmm_model) holds no data; ",
            "expected observations")
    obs <- object$data
    if (is.null(lengths)) lengths <- object$lengths
  } else {
    obs <- .check_observations(.newdata_observations(newdata, object), object$family, object)
  }
  obs$lengths <- .check_lengths(lengths, obs$n)
  .check_gaps(obs, obs$lengths, object$family)
  obs
}

# v (a vector, or a matrix with a row per position) as a ts of time base
# tsp, when the observations had one.
.as_series <- function(v, tsp) {
  if (is.null(tsp)) return(v)
  kept <- attributes(v)[setdiff(names(attributes(v)), c("dim", "dimnames", "names", "class"))]
  v <- stats::ts(v, frequency = tsp[3L])
  stats::tsp(v) <- tsp
  for (a in names(kept)) attr(v, a) <- kept[[a]]
  v
}

# The positions of sequence s: its first index (0-based) and its values.
.sequence_values <- function(obs, s, width) {
  starts <- cumsum(obs$lengths) - obs$lengths
  list(before = starts[s], n = obs$lengths[s],
       values = obs$values[starts[s] * width + seq_len(obs$lengths[s] * width)])
}

# The log-likelihoods of each state for n observations `values` (row-major
# n x K), for the messages.
.log_likelihoods <- function(cm, values, n, family) {
  lp <- .C(C_orvr_log_likelihoods, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params,
           as.integer(n), values, logp = double(n * cm$K), status = 0L, where = 0L, NAOK = TRUE)
  if (lp$status != 0L) .data_failure(lp$status, lp$where + 1L, family)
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

# Stops for a failure c(status, where, sequence) of the glue's many-sequence
# calls (where 0-based in all the data, sequence 0-based, -1 for none).
.many_failure <- function(r, cm, obs, family) {
  s <- r[3L] + 1L
  if (s < 1L) .data_failure(r[1L], r[2L] + 1L, family)
  width <- .obs_width(family, obs$dim)
  q <- .sequence_values(obs, s, width)
  .prediction_failure(r[1L], if (r[2L] < 0L) -1L else r[2L] - q$before, s,
                      length(obs$lengths), q$before, cm, q$values, width, family)
}

predict.orvanet_hmm <- function(object, newdata = NULL, type = c("viterbi", "posterior"),
                                lengths = NULL, threads = getOption("orvanet.threads", 1L),
                                ...) {
  type <- .match_choice(type, c("viterbi", "posterior"), "type")
  threads <- .check_threads(threads)
  obs <- .observations_for(object, newdata, lengths)
  if (type == "posterior") return(.as_series(.posterior(object, obs, threads), obs$tsp))
  path <- .viterbi_path(object, obs, threads)
  log_prob <- attr(path, "log_prob")
  path <- .as_series(as.vector(path), obs$tsp)
  attr(path, "log_prob") <- log_prob
  path
}

# The most probable path (states 1..K) of each sequence (orvanet_viterbi_many:
# the family's log-likelihoods, so no likelihood underflows, and
# orvanet_viterbi_log), with attribute log_prob (one per sequence).
.viterbi_path <- function(object, obs, threads = 1L) {
  cm <- .to_c_model(object)
  r <- .Call(C_orvr_viterbi_many_call, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params,
             obs$lengths, obs$values, threads)
  if (is.integer(r)) .many_failure(r, cm, obs, object$family)
  path <- r$path + 1L
  attr(path, "log_prob") <- r$log_prob
  path
}

# orvanet_smooth_many (the row-scaled emission likelihoods, then
# orvanet_smooth, each sequence on its own): list(smoothed, predicted),
# row-major n x K (predicted only when asked for).
.smooth_sequences <- function(object, obs, threads, predicted = FALSE) {
  cm <- .to_c_model(object)
  r <- .Call(C_orvr_smooth_many_call, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params,
             obs$lengths, obs$values, threads, predicted)
  if (is.integer(r)) .many_failure(r, cm, obs, object$family)
  r
}

# The n x K smoothed state probabilities.
.posterior <- function(object, obs, threads = 1L) {
  k <- object$n_states
  matrix(.smooth_sequences(object, obs, threads)$smoothed, obs$n, k, byrow = TRUE,
         dimnames = list(NULL, .state_names(k)))
}

# The n x K one-step predicted state probabilities: P(state at t | the
# observations before t in its sequence), init at each sequence's start
# (the library's predictions).
.forecast_states <- function(object, obs, threads = 1L)
  matrix(.smooth_sequences(object, obs, threads, predicted = TRUE)$predicted, obs$n,
         object$n_states, byrow = TRUE)

# The mask of simulate: NULL, or a logical vector of n (a position each) or,
# for a d-dimensional Gaussian, an n x d logical matrix (a value each),
# without NA: TRUE leaves the value missing. As an integer vector of the
# shape of the library's row-major draws (n x width).
.check_mask <- function(mask, n, width) {
  if (is.null(mask)) return(NULL)
  if (is.data.frame(mask)) mask <- as.matrix(mask)
  if (!is.logical(mask))
    .fail("mask: found type ", typeof(mask), " (class ", paste(class(mask), collapse = "/"),
          "); expected TRUE/FALSE values (TRUE: the value is left missing), such as is.na(x)")
  if (anyNA(mask))
    .fail("mask: found NA at ", which(is.na(mask))[1L], "; expected TRUE or FALSE everywhere")
  if (is.matrix(mask) && ncol(mask) != 1L) {
    if (ncol(mask) != width || nrow(mask) != n)
      .fail("mask: found a ", nrow(mask), " x ", ncol(mask), " matrix; expected ",
            if (width > 1L) paste0("an ", n, " x ", width, " matrix or ") else "",
            "a vector of n = ", n, " values")
    return(as.integer(t(mask)))
  }
  if (length(mask) != n || (!is.null(dim(mask)) && length(dim(mask)) > 2L))
    .fail("mask: found ", .describe_shape(mask), "; expected a vector of n = ", n, " values",
          if (width > 1L) paste0(" (a position each) or an ", n, " x ", width, " matrix"))
  rep(as.integer(as.vector(mask)), each = width)
}

simulate.orvanet_hmm <- function(object, nsim = 1, seed = NULL, n = object$nobs, mask = NULL,
                                 ...) {
  nsim <- .check_count(nsim, "nsim", 1L)
  if (missing(n) && !is.null(mask)) n <- NROW(mask)
  if (is.null(n))
    .fail("n: missing, and the model (made by hmm_model) holds no data to take the length ",
          "from; expected the number of positions, as in simulate(model, n = 100) (nsim is ",
          "the number of replicates)")
  n <- .check_count(n, "n", 1L)
  seed <- .check_seed(seed)
  cm <- .to_c_model(object)
  width <- .obs_width(object$family, object$dim)
  .check_size(n, max(width, object$n_states), "n")
  .check_size(as.double(n) * width, nsim, "nsim")
  mask <- .check_mask(mask, n, width)
  names <- paste0("sim_", seq_len(nsim))
  draws <- stats::setNames(vector("list", nsim), names)
  states <- draws
  for (j in seq_len(nsim)) {
    # Replicate j is the library's sample of seed + j - 1.
    r <- if (is.null(mask))
      .C(C_orvr_sample, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params, n, seed,
         j - 1L, x = double(n * width), states = integer(n), status = 0L)
    else
      .C(C_orvr_sample_masked, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params, n, seed,
         j - 1L, mask, x = double(n * width), states = integer(n), status = 0L)
    if (r$status != 0L) .library_failure(r$status)
    r$x[is.nan(r$x)] <- NA_real_  # R's missing value
    draws[[j]] <- switch(object$family,
      gaussian = if (width == 1L) r$x else
        matrix(r$x, n, width, byrow = TRUE, dimnames = list(NULL, colnames(object$means))),
      poisson = r$x,
      categorical = if (is.null(object$levels)) as.integer(r$x) + 1L
                    else factor(object$levels[r$x + 1], levels = object$levels),
      .more_draws(object, r$x, n, width))
    states[[j]] <- r$states + 1L
  }
  frame <- function(columns)
    structure(columns, row.names = c(NA_integer_, -n), class = "data.frame")
  structure(frame(draws), states = frame(states), seed = seed)
}

# --- coef, fitted, residuals -------------------------------------------------

# The entries of a K x m matrix by state, named name[state,column].
.named_rows <- function(m, name, columns = colnames(m)) {
  if (is.null(columns)) columns <- seq_len(ncol(m))
  stats::setNames(as.vector(t(m)), paste0(name, "[", rep(seq_len(nrow(m)), each = ncol(m)),
                                          ",", rep(columns, nrow(m)), "]"))
}

coef.orvanet_hmm <- function(object, ...) {
  k <- object$n_states
  by_state <- function(v, name) stats::setNames(as.vector(v), paste0(name, "[", seq_len(k), "]"))
  emissions <- switch(object$family,
    gaussian = if (object$dim == 1L)
      c(by_state(object$means, "means"), by_state(object$variances, "variances"))
      else c(.named_rows(object$means, "means"), .named_rows(object$variances, "variances")),
    poisson = by_state(object$rates, "rates"),
    categorical = .named_rows(object$probs, "probs"),
    .more_coef(object, by_state))
  c(by_state(object$init, "init"), .named_rows(object$pi, "pi", seq_len(k)), emissions)
}

fitted.orvanet_hmm <- function(object, newdata = NULL, lengths = NULL,
                               threads = getOption("orvanet.threads", 1L), ...) {
  threads <- .check_threads(threads)
  obs <- .observations_for(object, newdata, lengths)
  post <- .posterior(object, obs, threads)
  means <- switch(object$family,
    gaussian = as.matrix(object$means), poisson = as.matrix(object$rates),
    categorical = object$probs,
    .more_means(object))
  mean <- post %*% means
  dimnames(mean) <- list(NULL, colnames(means))
  if (!object$family %in% c("categorical", "bernoulli") && ncol(mean) == 1L)
    mean <- as.vector(mean)
  .as_series(mean, obs$tsp)
}

# The normal quantile of a probability given as its lower and upper parts
# (lower + upper = 1): the smaller of the two keeps its precision.
.normal_quantile <- function(lower, upper) {
  lower <- pmin(pmax(unname(lower), 0), 1)
  upper <- pmin(pmax(unname(upper), 0), 1)
  z <- double(length(lower))
  left <- lower <= upper
  z[left] <- stats::qnorm(lower[left])
  z[!left] <- stats::qnorm(upper[!left], lower.tail = FALSE)
  z
}

# The ordinary pseudo-residuals: the normal quantile of each observation's
# forecast distribution function (the mixture of the states' ones under
# the one-step predicted state probabilities); for counts and symbols the
# mid-pseudo-residual, of F(x - 1) + P(x) / 2. A d-dimensional Gaussian
# gives the residuals of each dimension's forecast, n x d. A missing value
# has no residual: NA.
.pseudo_residuals <- function(object, obs, threads = 1L) {
  if (!is.null(object$n_mix))
    .fail("residuals: not available for family = \"gmm\" (a state's distribution is a mixture)")
  p <- .forecast_states(object, obs, threads)
  k <- object$n_states
  n <- obs$n
  if (object$family == "gaussian") {
    d <- obs$dim
    x <- matrix(obs$values, n, d, byrow = TRUE)
    means <- matrix(object$means, k, d)
    sds <- sqrt(matrix(object$variances, k, d))
    z <- matrix(NA_real_, n, d, dimnames = list(NULL, colnames(object$means)))
    for (j in seq_len(d)) {
      seen <- which(!is.na(x[, j]))
      lower <- upper <- double(length(seen))
      for (s in seq_len(k)) {
        lower <- lower + p[seen, s] * stats::pnorm(x[seen, j], means[s, j], sds[s, j])
        upper <- upper + p[seen, s] * stats::pnorm(x[seen, j], means[s, j], sds[s, j],
                                                   lower.tail = FALSE)
      }
      z[seen, j] <- .normal_quantile(lower, upper)
    }
    return(if (d == 1L) z[, 1L] else z)
  }
  if (object$family %in% .more_families) return(.more_residuals(object, obs, p))
  seen <- which(!is.na(obs$values))
  p <- p[seen, , drop = FALSE]
  below <- at <- above <- double(length(seen))
  if (object$family == "poisson") {
    x <- obs$values[seen]
    for (s in seq_len(k)) {
      rate <- object$rates[s]
      below <- below + p[, s] * stats::ppois(x - 1, rate)
      at <- at + p[, s] * stats::dpois(x, rate)
      above <- above + p[, s] * stats::ppois(x, rate, lower.tail = FALSE)
    }
  } else {
    code <- obs$values[seen] + 1
    probs <- object$probs
    cum <- t(apply(probs, 1L, cumsum))
    tail <- t(apply(probs, 1L, function(q) rev(cumsum(rev(q)))))
    if (ncol(probs) == 1L) cum <- tail <- t(cum)
    for (s in seq_len(k)) {
      below <- below + p[, s] * (cum[s, code] - probs[s, code])
      at <- at + p[, s] * probs[s, code]
      above <- above + p[, s] * (tail[s, code] - probs[s, code])
    }
  }
  z <- rep(NA_real_, n)
  z[seen] <- .normal_quantile(below + at / 2, above + at / 2)
  z
}

residuals.orvanet_hmm <- function(object, newdata = NULL, lengths = NULL,
                                  threads = getOption("orvanet.threads", 1L), ...) {
  threads <- .check_threads(threads)
  obs <- .observations_for(object, newdata, lengths)
  .as_series(.pseudo_residuals(object, obs, threads), obs$tsp)
}
