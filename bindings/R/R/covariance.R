# covariance.R - the Gaussian's covariance types beside the diagonal one:
# hmm_fit(x, n_states, covariance = "full" | "tied" | "spherical").
#
# Contents: .covariance_codes, .check_covariance, .family_name (a library
# family code's name, for messages), .gaussian_codes, .cov_to_c_model and
# .cov_from_c_model (the library's layouts: full and spherical a row per
# state, tied the means then the shared matrix, each matrix followed by the
# number of M-steps that floored it), .cov_n_parameters.
#
# A fitted model keeps family "gaussian" and says its type in $covariance;
# $covariances holds hmmlearn's shapes (full: a K x d x d array; tied: one d
# x d matrix; spherical: K variances), $variances each state's marginal
# variances (K x d, or K for d = 1) so that the methods written for the
# diagonal Gaussian (residuals, plots, printing) read them as before, and
# $n_floored (full: K counts; tied: one) the M-steps that floored each
# covariance to keep it positive definite.

.covariance_codes <- c(diag = 0L, full = 20L, tied = 21L, spherical = 22L)
.gaussian_codes <- unname(.covariance_codes)

.check_covariance <- function(covariance, family, dim) {
  if (!(is.character(covariance) && length(covariance) == 1L && !is.na(covariance) &&
        covariance %in% names(.covariance_codes)))
    .fail("covariance: found ", paste(deparse(covariance), collapse = " "),
          "; expected one of \"diag\", \"full\", \"tied\", \"spherical\"")
  if (covariance != "diag" && family != "gaussian")
    .fail("covariance: found \"", covariance, "\" with family = \"", family,
          "\"; expected \"diag\" (covariance types are the Gaussian's)")
  if (covariance %in% c("full", "tied") && dim > 32L)
    .fail("x: found ", dim, " columns; covariance = \"", covariance, "\" takes at most 32")
  covariance
}

.family_name <- function(code) {
  if (code %in% .gaussian_codes) "gaussian" else names(.families)[.families == code][1L]
}

.cov_to_c_model <- function(object) {
  k <- object$n_states
  d <- object$dim
  type <- object$covariance
  means <- matrix(object$means, k, d)
  c <- object$covariances
  floored <- if (is.null(object$n_floored)) 0 else object$n_floored
  params <- switch(type,
    spherical = as.vector(t(cbind(means, c))),
    tied = c(as.vector(t(means)), as.vector(t(c)), floored[1L]),
    full = unlist(lapply(seq_len(k), function(s)
      c(means[s, ], as.vector(t(matrix(c[s, , ], d, d))), rep_len(floored, k)[s]))))
  list(family = .covariance_codes[[type]], K = k, dim = d, init = as.double(object$init),
       pi = as.double(t(object$pi)), params = as.double(params))
}

.cov_from_c_model <- function(cm, colnames = NULL) {
  k <- cm$K
  d <- cm$dim
  p <- cm$params
  type <- names(.covariance_codes)[.covariance_codes == cm$family]
  object <- list(family = "gaussian", covariance = type, n_states = k, dim = d, init = cm$init,
                 pi = matrix(cm$pi, k, k, byrow = TRUE))
  if (type == "spherical") {
    rows <- matrix(p, k, d + 1L, byrow = TRUE)
    means <- rows[, seq_len(d), drop = FALSE]
    object$covariances <- rows[, d + 1L]
    variances <- matrix(rows[, d + 1L], k, d)
  } else if (type == "tied") {
    means <- matrix(p[seq_len(k * d)], k, d, byrow = TRUE)
    object$covariances <- matrix(p[k * d + seq_len(d * d)], d, d, byrow = TRUE)
    object$n_floored <- p[length(p)]
    variances <- matrix(diag(object$covariances), k, d, byrow = TRUE)
  } else {
    rows <- matrix(p, k, d + d * d + 1L, byrow = TRUE)
    means <- rows[, seq_len(d), drop = FALSE]
    object$covariances <- aperm(array(t(rows[, d + seq_len(d * d), drop = FALSE]), c(d, d, k)),
                                c(3L, 2L, 1L))
    object$n_floored <- rows[, d + d * d + 1L]
    variances <- t(vapply(seq_len(k), function(s) diag(matrix(object$covariances[s, , ], d, d)),
                          double(d)))
    if (d == 1L) variances <- matrix(variances, k, 1L)
  }
  if (d == 1L) {
    object$means <- as.vector(means)
    object$variances <- as.vector(variances)
  } else {
    object$means <- means
    object$variances <- variances
    if (!is.null(colnames)) colnames(object$means) <- colnames(object$variances) <- colnames
  }
  class(object) <- "orvanet_hmm"
  object
}

# The free emission parameters: the means and the covariances' free entries.
.cov_n_parameters <- function(object) {
  k <- object$n_states
  d <- object$dim
  type <- if (is.null(object$covariance)) "diag" else object$covariance
  k * d + switch(type, diag = k * d, full = k * d * (d + 1) / 2, tied = d * (d + 1) / 2,
                 spherical = k)
}
