# regression.R - Markov-switching regression and transitions driven by
# covariates: hmm_fit(y ~ x1 + x2, data = d, n_states = 2, transition = ~ z1,
# switching = ~ x1, switching_variance = FALSE), and the methods of its fit
# (class orvanet_regression): print, summary (estimate, standard error, z
# and p), coef, vcov, logLik, nobs, predict(newdata = ), simulate(newdata = ).
#
# Contents: .is_regression_call, .regression_design (y, X and Z from a
# formula and data), .regression_start (the start, estimated or stationary),
# .hmm_fit_regression (the fit, through
# orvr_regression_fit_call), .regression_failure (a library status as an
# error naming the row and column), the methods.
#
# In state k, y_t ~ N(x_t . beta_k, sigma^2_k) (gaussian) or
# Poisson(exp(x_t . beta_k)) (poisson), x_t row t of the formula's model
# matrix (with its intercept unless the formula drops it). `transition`, a
# one-sided formula, gives the covariates z_t of the transitions:
# P(s_t = j | s_{t-1} = i) = softmax over j of z_t . gamma[i, j, ], with
# gamma[i, i, ] = 0. `switching`, a one-sided formula, names the columns
# whose coefficient switches (the intercept among them unless it drops it);
# the others are shared by every state; NULL: every column switches.
# Missing y (NA) is a gap; an NA regressor at an observed y is an error.

# Whether hmm_fit's call is a regression: a formula with covariates on its
# right, or covariate-driven transitions.
.is_regression_call <- function(x, transition) {
  !is.null(transition) ||
    (inherits(x, "formula") && length(x) == 3L && !identical(x[[3L]], 1) && !identical(x[[3L]], 1L))
}

.regression_design <- function(formula, transition, data, name = "data") {
  if (!is.null(data) && !is.list(data))
    .fail(name, ": found ", .describe_shape(data), "; expected a data frame or a list")
  mf <- tryCatch(stats::model.frame(formula, data, na.action = stats::na.pass),
                 error = function(e) .fail("formula: ", paste(deparse(formula), collapse = " "),
                                           " could not be evaluated in ", name, ": ",
                                           conditionMessage(e)))
  y <- stats::model.response(mf)
  if (!is.numeric(y) || !is.null(dim(y)))
    .fail("formula: the left side ", paste(deparse(formula[[2L]]), collapse = " "),
          " is not one numeric variable; a regression has one observed variable")
  X <- stats::model.matrix(attr(mf, "terms"), mf)
  Z <- NULL
  if (!is.null(transition)) {
    if (!inherits(transition, "formula") || length(transition) != 2L)
      .fail("transition: found ", paste(deparse(transition), collapse = " "), "; expected a ",
            "one-sided formula such as ~ z1")
    mz <- stats::model.frame(transition, data, na.action = stats::na.pass)
    Z <- stats::model.matrix(attr(mz, "terms"), mz)
    storage.mode(Z) <- "double"
  }
  storage.mode(X) <- "double"
  list(y = as.double(y), X = X, Z = Z)
}

.regression_failure <- function(status, where, d, family) {
  p <- ncol(d$X)
  if (status == 15L) {
    row <- where %/% (p + if (is.null(d$Z)) 0L else ncol(d$Z)) + 1
    col <- where %% (p + if (is.null(d$Z)) 0L else ncol(d$Z)) + 1
    if (col <= p)
      .fail("the regressor ", colnames(d$X)[col], " in row ", row, " is ", d$X[row, col],
            " where y is observed; expected a finite number")
    .fail("the transition covariate ", colnames(d$Z)[col - p], " in row ", row, " is ",
          d$Z[row, col - p], "; expected a finite number (every row but each sequence's first ",
          "sets a transition)")
  }
  if (status == 16L)
    .fail("the regressors are collinear: column ", colnames(d$X)[where + 1], " is determined ",
          "by the columns before it; drop it or the columns it repeats")
  if (status == 7L)
    .fail("y[", where + 1, "]: found ", d$y[where + 1], "; expected ",
          if (family == "poisson") "a count (a whole number >= 0)" else "a finite number",
          " (NA marks a missing value)")
  if (status == 10L) .fail("y: every value of sequence ", where + 1, " is missing (NA)")
  .fail("the orvanet library failed at position ", where + 1, " (status ", status, ")")
}

.switching_flags <- function(switching, X, data) {
  if (is.null(switching)) return(NULL)
  if (!inherits(switching, "formula") || length(switching) != 2L)
    .fail("switching: found ", paste(deparse(switching), collapse = " "), "; expected NULL or a ",
          "one-sided formula naming the switching columns, such as ~ x1")
  tt <- stats::terms(switching)
  names <- attr(tt, "term.labels")
  if (attr(tt, "intercept") == 1L) names <- c("(Intercept)", names)
  unknown <- setdiff(names, colnames(X))
  if (length(unknown))
    .fail("switching: ", unknown[1L], " is not a column of the regression (its columns are ",
          paste(colnames(X), collapse = ", "), ")")
  as.integer(colnames(X) %in% names)
}

# The library's start of a regression fit: 0 estimated, 1 stationary (init
# the stationary distribution of pi), which takes one transition matrix.
.regression_start <- function(start, transition) {
  if (!is.character(start) || length(start) < 1L || anyNA(start))
    .fail("start: expected \"estimate\" or \"stationary\"")
  if (length(start) > 1L) start <- start[1L]
  if (!start %in% c("estimate", "stationary"))
    .fail("start: found \"", start, "\"; expected \"estimate\" or \"stationary\"")
  if (start == "stationary" && !is.null(transition))
    .fail("start: found \"stationary\" with transition =; the stationary start takes one ",
          "transition matrix (init the stationary distribution of pi): with covariate-driven ",
          "transitions use start = \"estimate\"")
  if (start == "stationary") 1L else 0L
}

.hmm_fit_regression <- function(formula, data, n_states, family, transition, switching,
                                switching_variance, lengths, n_init, n_iter, tol, seed,
                                var_floor, threads, start = 0L) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    .fail("x: a regression (transition given) takes a formula such as y ~ x1 + x2")
  if (!family %in% c("gaussian", "poisson"))
    .fail("family: found \"", family, "\"; a regression is gaussian or poisson")
  d <- .regression_design(formula, transition, data)
  n <- length(d$y)
  k <- .check_count(n_states, "n_states", 1L, 4096L)
  if (k > n) .fail("n_states: found K = ", k, " with only ", n, " observations")
  lengths <- .check_lengths(lengths, n)
  if (!(is.logical(switching_variance) && length(switching_variance) == 1L &&
        !is.na(switching_variance)))
    .fail("switching_variance: found ", paste(deparse(switching_variance), collapse = " "),
          "; expected TRUE or FALSE")
  flags <- .switching_flags(switching, d$X, data)
  floor <- .check_var_floor(var_floor, family, 1L)
  code <- if (family == "gaussian") 0L else 1L
  r <- .Call(C_orvr_regression_fit_call, code, k, flags, as.integer(switching_variance),
             as.integer(lengths), d$y, d$X, d$Z, .check_count(n_init, "n_init", 1L),
             .check_count(n_iter, "n_iter", 0L), .check_tol(tol), .check_seed(seed), floor,
             .check_threads(threads), as.integer(start))
  if (r$status != 0L) .regression_failure(r$status, r$where, d, family)
  p <- ncol(d$X)
  states <- paste0("state", seq_len(k))
  coef <- matrix(r$coef, k, p, byrow = TRUE, dimnames = list(states, colnames(d$X)))
  fit <- list(family = family, n_states = k, formula = formula, transition = transition,
              switching = flags, switching_variance = switching_variance,
              init = r$init, coefficients = coef, lengths = lengths,
              loglik = r$history[length(r$history)], loglik_history = r$history,
              converged = r$converged, n = n, n_missing = sum(is.na(d$y)),
              start = if (start == 1L) "stationary" else "estimate")
  if (family == "gaussian") fit$variances <- r$var
  if (is.null(d$Z)) {
    fit$pi <- matrix(r$pi, k, k, byrow = TRUE)
  } else {
    q <- ncol(d$Z)
    # gamma[i, j, c] from the row-major K x K x q array
    fit$gamma <- aperm(array(r$gamma, c(q, k, k)), c(3L, 2L, 1L))
    dimnames(fit$gamma) <- list(paste0("from", seq_len(k)), paste0("to", seq_len(k)),
                                colnames(d$Z))
  }
  names <- c(paste0("init[", seq_len(k), "]"),
             if (is.null(d$Z)) paste0("pi[", rep(seq_len(k), each = k), ",", rep(seq_len(k), k), "]")
             else paste0("gamma[", rep(seq_len(k), each = k * q), ",",
                         rep(rep(seq_len(k), each = q), k), ",",
                         rep(colnames(d$Z), k * k), "]"),
             paste0(rep(colnames(d$X), k), "[", rep(seq_len(k), each = p), "]"),
             if (family == "gaussian") paste0("sigma2[", seq_len(k), "]"))
  fit$vcov <- matrix(r$cov, length(names), length(names), dimnames = list(names, names))
  fit$estimates <- setNames(c(r$init, if (is.null(d$Z)) r$pi else r$gamma, r$coef,
                              if (family == "gaussian") r$var), names)
  # The free parameters: init, the chain, the distinct coefficients, the variances.
  pw <- if (is.null(flags)) p else sum(flags)
  fit$df <- (if (start == 1L) 0L else k - 1L) + k * (k - 1) * (if (is.null(d$Z)) 1L else ncol(d$Z)) + (p - pw) + k * pw +
    (if (family == "gaussian") (if (switching_variance) k else 1L) else 0L)
  class(fit) <- "orvanet_regression"
  fit
}

.regression_params <- function(object) {
  k <- object$n_states
  list(code = if (object$family == "gaussian") 0L else 1L, k = k,
       init = as.double(object$init),
       pi = if (is.null(object$pi)) NULL else as.double(t(object$pi)),
       gamma = if (is.null(object$gamma)) NULL else as.double(aperm(object$gamma, c(3L, 2L, 1L))),
       coef = as.double(t(object$coefficients)),
       var = if (object$family == "gaussian") as.double(object$variances) else NULL)
}

.regression_new <- function(object, newdata, lengths) {
  d <- .regression_design(object$formula, object$transition, newdata, "newdata")
  lengths <- .check_lengths(lengths, length(d$y))
  list(d = d, lengths = as.integer(lengths), p = .regression_params(object))
}

coef.orvanet_regression <- function(object, ...) object$estimates
vcov.orvanet_regression <- function(object, ...) object$vcov
nobs.orvanet_regression <- function(object, ...) object$n - object$n_missing

logLik.orvanet_regression <- function(object, newdata = NULL, lengths = NULL, ...) {
  value <- object$loglik
  if (!is.null(newdata)) {
    nd <- .regression_new(object, newdata, lengths)
    r <- .Call(C_orvr_regression_smooth_call, nd$p$code, nd$p$k, object$switching,
               as.integer(object$switching_variance), nd$lengths, nd$d$y, nd$d$X, nd$d$Z,
               nd$p$init, nd$p$pi, nd$p$gamma, nd$p$coef, nd$p$var)
    if (r$status != 0L) .regression_failure(r$status, r$where, nd$d, object$family)
    value <- sum(r$loglik)
  }
  structure(value, df = object$df, nobs = nobs(object), class = "logLik")
}

# predict: the Viterbi path (type = "state", states 1..K) or the smoothed
# probabilities (type = "probabilities", n x K) of newdata (by default the
# fitted data, which is not kept: newdata is then required).
predict.orvanet_regression <- function(object, newdata, type = c("state", "probabilities"),
                                       lengths = NULL, ...) {
  type <- match.arg(type)
  if (missing(newdata)) .fail("newdata: not given; the fit keeps no data: pass the data frame")
  nd <- .regression_new(object, newdata, lengths)
  args <- list(nd$p$code, nd$p$k, object$switching, as.integer(object$switching_variance),
               nd$lengths, nd$d$y, nd$d$X, nd$d$Z, nd$p$init, nd$p$pi, nd$p$gamma, nd$p$coef,
               nd$p$var)
  if (type == "state") {
    r <- do.call(.Call, c(list(C_orvr_regression_viterbi_call), args))
    if (r$status != 0L) .regression_failure(r$status, r$where, nd$d, object$family)
    return(r$path + 1L)
  }
  r <- do.call(.Call, c(list(C_orvr_regression_smooth_call), args))
  if (r$status != 0L) .regression_failure(r$status, r$where, nd$d, object$family)
  r$smoothed
}

# simulate: states and y drawn with R's generator (set.seed fixes them),
# the regressors and transition covariates taken from newdata (its y is
# not used and may be absent: it is given a column of zeros).
simulate.orvanet_regression <- function(object, nsim = 1, seed = NULL, newdata, ...) {
  if (!is.null(seed)) set.seed(seed)
  if (missing(newdata)) .fail("newdata: not given; expected the covariates to simulate with")
  response <- all.vars(object$formula[[2L]])
  if (length(response) == 1L && is.null(newdata[[response]])) newdata[[response]] <- 0
  d <- .regression_design(object$formula, object$transition, newdata, "newdata")
  n <- nrow(d$X)
  k <- object$n_states
  out <- vector("list", nsim)
  for (r in seq_len(nsim)) {
    s <- integer(n)
    y <- numeric(n)
    for (t in seq_len(n)) {
      prob <- if (t == 1L) object$init else if (is.null(object$gamma)) object$pi[s[t - 1L], ] else {
        e <- vapply(seq_len(k), function(j) sum(d$Z[t, ] * object$gamma[s[t - 1L], j, ]), 0)
        exp(e - max(e)) / sum(exp(e - max(e)))
      }
      s[t] <- sample.int(k, 1L, prob = prob)
      eta <- sum(d$X[t, ] * object$coefficients[s[t], ])
      y[t] <- if (object$family == "gaussian") stats::rnorm(1L, eta, sqrt(object$variances[s[t]]))
              else stats::rpois(1L, exp(eta))
    }
    out[[r]] <- data.frame(y = y, state = s)
  }
  if (nsim == 1L) out[[1L]] else out
}

print.orvanet_regression <- function(x, digits = 4, ...) {
  cat("Markov-switching ", x$family, " regression, ", x$n_states, " states: ",
      paste(deparse(x$formula), collapse = " "),
      if (!is.null(x$transition)) paste0(", transitions ", paste(deparse(x$transition), collapse = " ")),
      "\n", sep = "")
  cat("Coefficients:\n")
  print(round(x$coefficients, digits))
  if (x$family == "gaussian") cat("Variances:", format(round(x$variances, digits)), "\n")
  if (!is.null(x$pi)) {
    cat("Transition matrix:\n")
    print(round(x$pi, digits))
  }
  cat("Log-likelihood:", format(x$loglik, digits = 10), "\n")
  invisible(x)
}

summary.orvanet_regression <- function(object, ...) {
  est <- object$estimates
  se <- sqrt(diag(object$vcov))
  z <- est / se
  table <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(fit = object, coefficients = table), class = "summary.orvanet_regression")
}

print.summary.orvanet_regression <- function(x, ...) {
  print(x$fit)
  cat("\n")
  stats::printCoefmat(x$coefficients, na.print = "NA")
  invisible(x)
}
