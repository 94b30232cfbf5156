# inference.R - standard errors of a fitted model: vcov (the covariance of
# the estimates from the observed information), the table of estimates,
# standard errors, z values and p-values that summary prints, and so
# confint (stats' default, through coef and vcov).
#
# Contents: .has_standard_errors, .no_standard_errors (the families
# refused), .natural_index (coef's order among the library's), .covariance
# (orvanet_covariance_options through the glue, with the fit's start and
# fixed groups), vcov, and .coef_table (summary's table), .print_coef_table.
#
# The families covered: Gaussian (diagonal covariances), Poisson,
# categorical, negative binomial, gamma and Bernoulli. Their parameters
# are those of coef, in its order; a rate or negative binomial mean of 0, a
# dispersion or gamma shape at its bound (1e-8 or 1e8) and a Bernoulli
# probability within 1e-8 of 0 or 1 are on the boundary too. So is the
# spherical Gaussian (coef's variances[k,j] are state k's one variance,
# repeated: each gets its variance, and they are perfectly correlated).
# The full and tied covariances and the Gaussian mixtures are refused with
# an error naming them.
#
# The covariance is the models library's: the negated Hessian of the exact
# log-likelihood at the fitted parameters (central differences of its
# exact gradient, which the E-step gives by Fisher's identity), inverted,
# and carried to the natural parameters (those of coef, in its order) by
# the delta method. A probability vector (init, a row of pi or of probs)
# with an entry below 1e-8 lies on the boundary of its space: it is held
# fixed, its entries have NaN variance and attr(, "boundary") TRUE. So is
# init when the data are one sequence (its maximum is then a vertex).
#
# A fit with start = "stationary" has init = the stationary distribution
# of pi, no parameter of its own: the information is that of that
# likelihood in pi and the emission parameters, and init's variances come
# from pi's by the delta method (attr(, "stationary") TRUE). Groups the fit
# held fixed (fixed = ...) are held fixed here too: NaN, attr(, "fixed")
# TRUE. Priors do not enter: the information is the likelihood's.

# The covariance of object's natural parameters on its fitted data (or
# newdata), named as coef names them, with attrs "boundary", "fixed" and
# "stationary".
.covariance <- function(object, newdata = NULL, lengths = NULL, threads = 1L) {
  cm <- .to_c_model(object)
  refused <- .no_standard_errors[as.character(cm$family)]
  if (!is.na(refused))
    .fail("vcov: standard errors are not computed yet for the ", refused, " family; they are for ",
          "the Gaussian (covariance = \"diag\" or \"spherical\"), Poisson, categorical, negative ",
          "binomial, gamma and Bernoulli families")
  obs <- .observations_for(object, newdata, lengths)
  start <- if (identical(object$start, "stationary")) 1L else 0L
  fixed <- if (length(object$fixed)) sum(.chain_groups[object$fixed]) else 0L
  r <- .Call(C_orvr_covariance_call, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params,
             obs$lengths, obs$values, threads, start, as.integer(fixed))
  if (r$status == 12L)
    .fail("pi: has no unique stationary distribution (its chain has more than one closed ",
          "class of states), which start = \"stationary\" needs")
  if (r$status == .status_information) {
    warning("the observed information is not positive definite (at free parameter ",
            r$where + 1L, "): no covariance, every entry is NaN; a state may be empty, or the ",
            "parameters not at a maximum of the likelihood", call. = FALSE)
  } else if (r$status != 0L) {
    .estep_failure(r, cm, obs$lengths, 1L, 0, length(obs$lengths))
  }
  names <- names(coef(object))
  at <- .natural_index(cm)
  v <- r$cov[at, at, drop = FALSE]
  dimnames(v) <- list(names, names)
  attr(v, "boundary") <- stats::setNames(r$boundary[at], names)
  attr(v, "fixed") <- stats::setNames(r$fixed[at], names)
  attr(v, "stationary") <- stats::setNames(r$stationary[at], names)
  v
}

# For each of coef's entries, the index of its parameter among the
# library's natural parameters (init, pi, params in the C model's order).
# They are the same but for the spherical Gaussian, whose C rows hold a
# state's means then its one variance, and whose coef repeats that
# variance for each dimension (variances[k,j], all with its variance).
.natural_index <- function(cm) {
  k <- cm$K
  chain <- seq_len(k + k * k)
  if (cm$family != 22L) return(seq_len(length(chain) + length(cm$params)))
  d <- cm$dim
  row <- function(s) k + k * k + (s - 1L) * (d + 1L)
  means <- unlist(lapply(seq_len(k), function(s) row(s) + seq_len(d)))
  vars <- rep(vapply(seq_len(k), function(s) row(s) + d + 1L, numeric(1)), each = d)
  c(chain, means, vars)
}

# Whether object's family has standard errors (summary leaves its table
# out where not).
.has_standard_errors <- function(object)
  is.na(.no_standard_errors[as.character(.to_c_model(object)$family)])

# The family codes that have no standard errors yet, with their names.
.no_standard_errors <- c(`20` = "full-covariance Gaussian", `21` = "tied-covariance Gaussian",
                         `23` = "Gaussian mixture (diagonal)", `24` = "Gaussian mixture (full)")

# ORVANET_ERR_INFORMATION
.status_information <- 19L

vcov.orvanet_hmm <- function(object, newdata = NULL, lengths = NULL,
                             threads = getOption("orvanet.threads", 1L), ...) {
  threads <- .check_threads(threads)
  if (is.null(newdata) && !.has_fit(object))
    .fail("object: a model made by hmm_model has no data of its own; expected a model from ",
          "hmm_fit, or newdata")
  .covariance(object, newdata, lengths, threads)
}

# Estimate, Std. Error, z value and Pr(>|z|) of every parameter, with attr
# "boundary" (the parameters held fixed).
.coef_table <- function(object, v = vcov(object)) {
  est <- coef(object)
  se <- sqrt(diag(v))
  z <- est / se
  table <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  attr(table, "boundary") <- attr(v, "boundary")
  attr(table, "fixed") <- attr(v, "fixed")
  attr(table, "stationary") <- attr(v, "stationary")
  table
}

.print_coef_table <- function(table, digits) {
  stats::printCoefmat(table, digits = digits, na.print = "NaN", has.Pvalue = TRUE,
                      P.values = TRUE)
  fixed <- names(which(attr(table, "boundary")))
  if (length(fixed))
    cat("On the boundary (a probability of 0 or 1 in its vector), held fixed: ",
        paste(fixed, collapse = ", "), "\n", sep = "")
  held <- names(which(attr(table, "fixed")))
  if (length(held))
    cat("Held fixed by the fit: ", paste(held, collapse = ", "), "\n", sep = "")
  stationary <- names(which(attr(table, "stationary") & !attr(table, "fixed")))
  if (length(stationary))
    cat("start = \"stationary\": ", paste(stationary, collapse = ", "), " the stationary ",
        "distribution of pi, standard errors by the delta method\n", sep = "")
}
