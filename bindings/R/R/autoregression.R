# autoregression.R - Hamilton's Markov-switching autoregression: the fit
# behind hmm_fit(y, n_states, family = "ar", order = , ...) and its methods.
#
# Contents:
#   - .ar_fit: the checks, the library's fit (orvanet_ar_fit: EM, then Newton
#     steps to a zero gradient), the standard errors from the observed
#     information (orvanet_ar_covariance: central differences of the
#     library's analytic gradient, inverted through a Cholesky factor; NA
#     when it is not positive definite), the durations 1 / (1 - p_kk) with
#     theirs by the delta method
#   - methods of class orvanet_ar: print, coef, vcov, logLik, nobs, summary
#     (and its print), predict (Viterbi path or regime probabilities),
#     simulate, plot
#
# Regimes are numbered 1..K in ascending order of their means. The first
# `order` observations are conditioned on: their rows of the probabilities
# are NA and the log-likelihood is that of the others given them.
#
# transition = ~ z (evaluated in `data`, as for the regression: its model
# matrix, intercept included, one row per observation) drives the
# transitions: P_t[i, j] = softmax_j(z_t . gamma[i, j, ]) with gamma[i, i, ] =
# 0, the move into t using row t; the stationary start is the stationary
# distribution of P_1 (the first row's matrix: statsmodels' convention). The
# fit's `pi` is then the mean of P_t over the observations, `gamma` the K x K
# x q array and the durations the mean over t of 1 / (1 - P_t[k, k]);
# predict(newdata =, data =) and simulate() take the covariates of `data`
# (the fit's when NULL).

.ar_start_codes <- c(stationary = 0L, estimate = 1L)

.ar_shape <- function(object)
  c(object$n_states, object$order, as.integer(object$switching_ar),
    as.integer(object$switching_variance), .ar_start_codes[[object$start]])

.ar_gamma_vector <- function(gamma) as.double(aperm(gamma, c(3L, 2L, 1L)))

# The tvtp argument of the glue: NULL, or list(gamma, z) row-major.
.ar_tvtp <- function(object, Z = object$Z)
  if (is.null(object$gamma)) NULL else list(.ar_gamma_vector(object$gamma), as.double(t(Z)))

# The covariates of `transition` in `data`, n rows, checked.
.ar_covariates <- function(transition, data, n, name = "data") {
  if (!inherits(transition, "formula") || length(transition) != 2L)
    .fail("transition: found ", paste(deparse(transition), collapse = " "), "; expected a ",
          "one-sided formula such as ~ z1")
  mz <- tryCatch(stats::model.frame(transition, data, na.action = stats::na.pass),
                 error = function(e) .fail("transition: ", paste(deparse(transition), collapse = " "),
                                           " could not be evaluated in ", name, ": ",
                                           conditionMessage(e)))
  Z <- stats::model.matrix(attr(mz, "terms"), mz)
  storage.mode(Z) <- "double"
  if (nrow(Z) != n)
    .fail("transition: ", nrow(Z), " rows of covariates in ", name, "; expected one per ",
          "observation, ", n)
  if (ncol(Z) > 64L) .fail("transition: ", ncol(Z), " covariates; expected at most 64")
  bad <- which(!is.finite(Z), arr.ind = TRUE)
  if (length(bad))
    .fail("the transition covariate ", colnames(Z)[bad[1L, 2L]], " in row ", bad[1L, 1L], " is ",
          Z[bad[1L, 1L], bad[1L, 2L]], "; expected a finite number")
  Z
}

.ar_phi_vector <- function(object)
  if (object$order > 0L) as.vector(t(object$phi)) else double(object$n_states)

.ar_failure <- function(r, what = "x") {
  if (r$status == 0L) return(invisible())
  text <- switch(as.character(r$status),
    "7" = paste0(what, "[", r$where + 1L, "]: not a finite number (this model takes no gaps)"),
    "21" = "order: n_states^(order + 1) exceeds the library's 1024 states of the chain of the last order + 1 regimes",
    "22" = paste0(what, ": no more observations than the order"),
    "15" = "transition: a covariate that is not a finite number",
    "3" = paste0(what, "[", r$where + 1L, "]: every regime has zero likelihood there"),
    paste0("the library's status ", r$status))
  .fail(text)
}

.ar_series <- function(x) {
  if (is.data.frame(x) && ncol(x) == 1L) x <- x[[1L]]
  if (stats::is.ts(x) && is.null(dim(x))) x <- as.vector(x)
  if (is.matrix(x) && ncol(x) == 1L) x <- as.vector(x)
  if (!is.numeric(x) || !is.null(dim(x)))
    .fail("x: found ", .describe_shape(x), if (!is.numeric(x)) " (not numeric)",
          "; expected one numeric series for family = \"ar\"")
  bad <- which(!is.finite(x))
  if (length(bad))
    .fail("x[", bad[1L], "]: found ", x[bad[1L]], "; expected finite numbers (family = \"ar\" ",
          "takes no gaps)")
  as.double(x)
}

.ar_flag <- function(v, name) {
  if (!(is.logical(v) && length(v) == 1L && !is.na(v)))
    .fail(name, ": found ", paste(deparse(v), collapse = " "), "; expected TRUE or FALSE")
  v
}

.ar_fit <- function(x, n_states, order = 4L, switching_ar = FALSE, switching_variance = FALSE,
                    start = c("stationary", "estimate"), n_init = 1, n_iter = 200, tol = 1e-8,
                    seed = NULL, var_floor = NULL, newton_iter = 50L, grad_tol = 1e-6,
                    transition = NULL, data = NULL) {
  tsp <- stats::tsp(x)
  y <- .ar_series(x)
  Z <- if (is.null(transition)) NULL else .ar_covariates(transition, data, length(y))
  k <- .check_count(n_states, "n_states", 1L)
  order <- .check_count(order, "order", 0L)
  switching_ar <- .ar_flag(switching_ar, "switching_ar")
  switching_variance <- .ar_flag(switching_variance, "switching_variance")
  start <- .match_choice(start, names(.ar_start_codes), "start")
  if (order >= 31 || k^(order + 1) > 1024)
    .fail("order: n_states^(order + 1) = ", k, "^", order + 1, " exceeds the library's 1024 ",
          "states of the chain of the last order + 1 regimes")
  if (length(y) <= order)
    .fail("x: found ", length(y), " observations; expected more than the order, ", order)
  n_init <- .check_count(n_init, "n_init", 1L)
  n_iter <- .check_count(n_iter, "n_iter", 0L, 1e8)
  newton_iter <- .check_count(newton_iter, "newton_iter", 0L, 1e6)
  tol <- .check_tol(tol)
  grad_tol <- .check_tol(grad_tol)
  seed <- .check_seed(seed)
  floor <- if (is.null(var_floor)) -1 else {
    if (!(is.numeric(var_floor) && length(var_floor) == 1L && is.finite(var_floor) &&
          var_floor >= .Machine$double.xmin))
      .fail("var_floor: found ", paste(deparse(var_floor), collapse = " "),
            "; expected NULL or one positive number")
    as.double(var_floor)
  }
  shape <- c(k, order, as.integer(switching_ar), as.integer(switching_variance),
             .ar_start_codes[[start]])
  tvtp <- if (is.null(Z)) NULL else list(double(k * k * ncol(Z)), as.double(t(Z)))
  r <- .Call(C_orvr_ar_fit_call, y, as.integer(shape), n_init, n_iter, tol, seed, floor,
             newton_iter, grad_tol, tvtp)
  .ar_failure(r)
  gamma <- if (is.null(Z)) NULL else
    aperm(array(r$gamma, c(ncol(Z), k, k)), c(3L, 2L, 1L))
  object <- structure(list(
    family = "ar", n_states = k, order = order, switching_ar = switching_ar,
    switching_variance = switching_variance, start = start, init = r$init,
    pi = matrix(r$pi, k, k, byrow = TRUE), means = r$mu,
    phi = matrix(r$phi[seq_len(k * order)], k, order, byrow = TRUE), sigma2 = r$sigma2,
    loglik = r$history[length(r$history)], loglik_history = r$history,
    converged = r$converged, seed = seed, nobs = length(y), y = y, tsp = tsp,
    transition = transition, Z = Z, gamma = gamma),
    class = "orvanet_ar")
  .ar_inference(object)
}

.ar_param_names <- function(object) {
  k <- object$n_states
  p <- object$order
  from <- rep(seq_len(k), times = k - 1L)
  to <- rep(seq_len(k - 1L), each = k)
  chain <- if (k > 1L) paste0("p[", from, "->", to, "]")
  if (!is.null(object$gamma)) {
    moves <- which(diag(k) == 0, arr.ind = TRUE)
    moves <- moves[order(moves[, 1L], moves[, 2L]), , drop = FALSE]
    chain <- unlist(lapply(seq_len(nrow(moves)), function(m)
      paste0("gamma[", moves[m, 1L], "->", moves[m, 2L], "][", colnames(object$Z), "]")))
  }
  c(chain,
    paste0("mean[", seq_len(k), "]"),
    if (object$switching_variance) paste0("sigma2[", seq_len(k), "]") else "sigma2",
    if (p > 0L) {
      if (object$switching_ar) paste0("ar", rep(seq_len(p), each = k), "[", seq_len(k), "]")
      else paste0("ar", seq_len(p))
    })
}

# Coefficients, gradient, covariance and the durations with their errors.
.ar_inference <- function(object) {
  r <- .Call(C_orvr_ar_inference_call, object$y, as.integer(.ar_shape(object)), object$init,
             as.double(t(object$pi)), object$means, .ar_phi_vector(object), object$sigma2,
             .ar_tvtp(object))
  .ar_failure(r)
  names <- .ar_param_names(object)
  np <- length(names)
  k <- object$n_states
  cov <- matrix(r$cov, np, np, byrow = TRUE, dimnames = list(names, names))
  dcov <- matrix(r$duration_cov, k, k, byrow = TRUE)
  if (r$cov_status != 0L) {
    cov[] <- NA_real_
    dcov[] <- NA_real_
  }
  object$coefficients <- stats::setNames(r$theta, names)
  object$gradient <- stats::setNames(r$gradient, names)
  object$vcov <- cov
  object$durations <- r$durations
  se <- sqrt(pmax(diag(dcov), 0))
  object$durations_se <- se
  object
}

print.orvanet_ar <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Markov-switching autoregression: ", x$n_states, " regimes, order ", x$order, ", ",
      if (x$switching_ar) "switching" else "shared", " AR, ",
      if (x$switching_variance) "switching" else "common", " variance\n", sep = "")
  cat("log-likelihood ", format(x$loglik, digits = digits + 4L), " (", x$nobs - x$order,
      " observations after the first ", x$order, ")\n", sep = "")
  cat("means:", format(x$means, digits = digits), "\n")
  if (x$order > 0L) {
    cat("AR coefficients (rows: regimes):\n")
    print(x$phi, digits = digits)
  }
  cat("variances:", format(x$sigma2, digits = digits), "\n")
  if (!is.null(x$gamma)) {
    cat("transitions ", paste(deparse(x$transition), collapse = " "), "; their mean matrix:\n",
        sep = "")
  } else {
    cat("transition matrix:\n")
  }
  print(x$pi, digits = digits)
  cat("expected durations:", format(x$durations, digits = digits), "\n")
  invisible(x)
}

coef.orvanet_ar <- function(object, ...) object$coefficients

vcov.orvanet_ar <- function(object, ...) object$vcov

logLik.orvanet_ar <- function(object, ...)
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs - object$order,
            class = "logLik")

nobs.orvanet_ar <- function(object, ...) object$nobs - object$order

summary.orvanet_ar <- function(object, ...) {
  est <- object$coefficients
  se <- sqrt(pmax(diag(object$vcov), 0))
  z <- est / se
  table <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  durations <- cbind(Duration = object$durations, `Std. Error` = object$durations_se)
  rownames(durations) <- paste0("regime ", seq_len(object$n_states))
  structure(list(model = object, coefficients = table, durations = durations,
                 gradient = max(abs(object$gradient))), class = "summary.orvanet_ar")
}

print.summary.orvanet_ar <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  m <- x$model
  cat("Markov-switching autoregression: ", m$n_states, " regimes, order ", m$order, "\n",
      "log-likelihood ", format(m$loglik, digits = digits + 4L), "; converged ", m$converged,
      " (largest |score| ", format(x$gradient, digits = 2L), ")\n\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits)
  cat("\nExpected durations:\n")
  print(x$durations, digits = digits)
  invisible(x)
}

# The series of newdata (or the fit's own).
.ar_newdata <- function(object, newdata) {
  y <- if (is.null(newdata)) object$y else .ar_series(newdata)
  if (length(y) <= object$order)
    .fail("newdata: found ", length(y), " observations; expected more than the order, ",
          object$order)
  y
}

predict.orvanet_ar <- function(object, newdata = NULL, type = c("viterbi", "smoothed", "filtered"),
                               data = NULL, ...) {
  type <- .match_choice(type, c("viterbi", "smoothed", "filtered"), "type")
  y <- .ar_newdata(object, newdata)
  Z <- object$Z
  if (!is.null(object$gamma) && (!is.null(data) || !is.null(newdata)))
    Z <- .ar_covariates(object$transition, data, length(y))
  args <- list(y, as.integer(.ar_shape(object)), object$init, as.double(t(object$pi)),
               object$means, .ar_phi_vector(object), object$sigma2, .ar_tvtp(object, Z))
  if (type == "viterbi") {
    r <- do.call(.Call, c(list(C_orvr_ar_viterbi_call), args))
    .ar_failure(r, "newdata")
    out <- r$path + 1L
  } else {
    r <- do.call(.Call, c(list(C_orvr_ar_smooth_call), args))
    .ar_failure(r, "newdata")
    out <- matrix(r[[type]], length(y), object$n_states, byrow = TRUE,
                  dimnames = list(NULL, paste0("regime ", seq_len(object$n_states))))
    out[is.nan(out)] <- NA_real_
  }
  if (is.null(newdata) && !is.null(object$tsp)) out <- stats::ts(out, start = object$tsp[1L],
                                                                 frequency = object$tsp[3L])
  out
}

simulate.orvanet_ar <- function(object, nsim = 1, seed = NULL, n = object$nobs, data = NULL, ...) {
  nsim <- .check_count(nsim, "nsim", 1L)
  n <- .check_count(n, "n", 1L)
  seed <- .check_seed(seed)
  Z <- object$Z
  if (!is.null(object$gamma)) {
    if (!is.null(data)) Z <- .ar_covariates(object$transition, data, n)
    else if (n != object$nobs)
      .fail("n: ", n, " positions; a fit with transition covariates simulates the fit's ",
            object$nobs, " unless data gives the covariates of n rows")
  }
  draws <- stats::setNames(vector("list", nsim), paste0("sim_", seq_len(nsim)))
  states <- draws
  for (j in seq_len(nsim)) {
    # Replicate j is the library's sample of seed + j - 1.
    r <- .Call(C_orvr_ar_sample_call, n, seed + (j - 1), as.integer(.ar_shape(object)),
               object$init, as.double(t(object$pi)), object$means, .ar_phi_vector(object),
               object$sigma2, .ar_tvtp(object, Z))
    .ar_failure(r)
    draws[[j]] <- r$y
    states[[j]] <- r$states + 1L
  }
  frame <- function(columns)
    structure(columns, row.names = c(NA_integer_, -n), class = "data.frame")
  structure(frame(draws), states = frame(states), seed = seed)
}

plot.orvanet_ar <- function(x, ...) {
  probs <- predict(x, type = "smoothed")
  t <- if (is.null(x$tsp)) seq_along(x$y) else stats::time(stats::ts(x$y, start = x$tsp[1L],
                                                                     frequency = x$tsp[3L]))
  old <- graphics::par(mfrow = c(2L, 1L), mar = c(3, 4, 1, 1))
  on.exit(graphics::par(old))
  graphics::plot(t, x$y, type = "l", xlab = "", ylab = "series", ...)
  graphics::matplot(t, as.matrix(probs), type = "l", lty = 1, ylim = c(0, 1), xlab = "",
                    ylab = "P(regime | all)")
  invisible(x)
}
