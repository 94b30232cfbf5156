# covariance.R - the Gaussian's covariance types beside the diagonal one:
# hmm_fit(x, n_states, covariance = "full" | "tied" | "spherical").
#
# Contents: .covariance_codes, .check_covariance, .family_name (a library
# family code's name, for messages), .gaussian_codes, .cov_to_c_model and
# .cov_from_c_model (the library's layouts: full and spherical a row per
# state, tied the means then the shared matrix, each matrix followed by the
# number of M-steps that floored it), .cov_n_parameters; the Gaussian
# mixtures (family = "gmm"): .gmm_codes, .is_gmm_family, .check_mixture,
# .gmm_from_c_model, .gmm_to_c_model.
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

.check_covariance <- function(covariance, family, dim, gmm = FALSE) {
  if (!(is.character(covariance) && length(covariance) == 1L && !is.na(covariance) &&
        covariance %in% names(.covariance_codes)))
    .fail("covariance: found ", paste(deparse(covariance), collapse = " "),
          "; expected one of \"diag\", \"full\", \"tied\", \"spherical\"")
  if (covariance != "diag" && family != "gaussian")
    .fail("covariance: found \"", covariance, "\" with family = \"", family,
          "\"; expected \"diag\" (covariance types are the Gaussian's)")
  if ((covariance %in% c("full", "tied") || (gmm && covariance == "full")) && dim > 32L)
    .fail("x: found ", dim, " columns; covariance = \"", covariance, "\" takes at most 32")
  covariance
}

.family_name <- function(code) {
  if (code %in% c(.gaussian_codes, 23L, 24L)) "gaussian" else names(.families)[.families == code][1L]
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

# The free parameters of a fit with a covariance type or a mixture: the
# chain's, the means and the covariances' free entries (and a mixture's
# free weights).
.cov_n_parameters <- function(object) {
  k <- object$n_states
  d <- object$dim
  chain <- (k - 1) + k * (k - 1)
  if (!is.null(object$n_mix)) {
    m <- object$n_mix
    return(chain + k * ((m - 1) + m * (d + if (object$covariance == "full") d * (d + 1) / 2 else d)))
  }
  chain + k * d + switch(object$covariance, diag = k * d, full = k * d * (d + 1) / 2,
                         tied = d * (d + 1) / 2, spherical = k)
}

# --- Gaussian mixtures: hmm_fit(x, n_states, family = "gmm", n_mix = M,
# covariance = "diag" | "full") -------------------------------------------
#
# A mixture fit keeps family "gaussian" for the methods written for it
# (data checks, decoding, smoothing, simulation, plots) and says what it is
# in $n_mix (and $covariance); $weights (K x n_mix), $component_means
# (K x n_mix x d) and $component_covariances (K x n_mix x d, or K x n_mix x
# d x d) hold its parameters; $means and $variances the moments of each
# state's mixture (its mean and each dimension's variance). The library
# packs d and n_mix into dim: (n_mix - 1) * 1024 + d (ORVANET_GMM_DIM).

.gmm_codes <- c(diag = 23L, full = 24L)

.is_gmm_family <- function(family) is.character(family) && length(family) == 1L && identical(family, "gmm")

.check_mixture <- function(n_mix, covariance, gmm, parallel) {
  n_mix <- .check_count(n_mix, "n_mix", 1L, 64L)
  if (!gmm && n_mix != 1L)
    .fail("n_mix: found ", n_mix, " without family = \"gmm\"; expected 1 (n_mix is the number of ",
          "components of a mixture)")
  if (gmm && !(covariance %in% names(.gmm_codes)))
    .fail("covariance: found \"", covariance, "\" with family = \"gmm\"; expected \"diag\" or \"full\"")
  if (gmm && isTRUE(parallel))
    .fail("parallel: found TRUE with family = \"gmm\"; expected FALSE (use threads)")
  if (!gmm && covariance != "diag" && isTRUE(parallel))
    .fail("parallel: found TRUE with covariance = \"", covariance, "\"; expected FALSE (use ",
          "threads)")
  n_mix
}

.gmm_from_c_model <- function(cm, colnames = NULL) {
  k <- cm$K
  m <- cm$dim %/% 1024L + 1L
  d <- cm$dim %% 1024L
  type <- names(.gmm_codes)[.gmm_codes == cm$family]
  cs <- if (type == "full") d * d else d
  p <- cm$params
  at <- cumsum(c(0, k * m, k * m * d, k * m * cs))
  w <- matrix(p[at[1] + seq_len(k * m)], k, m, byrow = TRUE)
  means <- aperm(array(p[at[2] + seq_len(k * m * d)], c(d, m, k)), c(3L, 2L, 1L))
  covs <- if (type == "full") aperm(array(p[at[3] + seq_len(k * m * d * d)], c(d, d, m, k)), 4:1)
          else aperm(array(p[at[3] + seq_len(k * m * d)], c(d, m, k)), c(3L, 2L, 1L))
  state_mean <- matrix(0, k, d)
  state_var <- matrix(0, k, d)
  for (s in seq_len(k)) for (q in seq_len(d)) {
    mu <- means[s, , q]
    v <- if (type == "full") covs[s, , q, q] else covs[s, , q]
    state_mean[s, q] <- sum(w[s, ] * mu)
    state_var[s, q] <- sum(w[s, ] * (v + (mu - state_mean[s, q])^2))
  }
  object <- list(family = "gaussian", covariance = type, n_mix = m, n_states = k, dim = d,
                 init = cm$init, pi = matrix(cm$pi, k, k, byrow = TRUE), weights = w,
                 component_means = means, component_covariances = covs,
                 n_floored = if (type == "full") p[length(p)] else NULL,
                 floors = p[at[4] + seq_len(d)])
  if (d == 1L) {
    object$means <- as.vector(state_mean)
    object$variances <- as.vector(state_var)
  } else {
    object$means <- state_mean
    object$variances <- state_var
    if (!is.null(colnames)) colnames(object$means) <- colnames(object$variances) <- colnames
  }
  class(object) <- "orvanet_hmm"
  object
}

.gmm_to_c_model <- function(object) {
  k <- object$n_states
  d <- object$dim
  m <- object$n_mix
  floors <- if (is.null(object$floors)) rep(1e-6, d) else object$floors
  floored <- if (is.null(object$n_floored)) 0 else object$n_floored
  params <- c(as.vector(t(object$weights)), as.vector(aperm(object$component_means, 3:1)),
              as.vector(aperm(object$component_covariances,
                              rev(seq_along(dim(object$component_covariances))))),
              floors, floored)
  list(family = .gmm_codes[[object$covariance]], K = k, dim = as.integer((m - 1L) * 1024L + d),
       init = as.double(object$init), pi = as.double(t(object$pi)), params = as.double(params))
}

# --- hmm_model(family = "gaussian", covariance = , covariances = ) and
# hmm_model(family = "gmm", ...): known parameters of these families ------

# Entries that are finite, named by their index when one is not.
.check_finite_array <- function(v, name) {
  bad <- which(!is.finite(v))
  if (length(bad))
    .fail(name, "[", paste(arrayInd(bad[1L], dim(v) %||% length(v)), collapse = ", "), "]: found ",
          format(v[bad[1L]]), "; expected finite values")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# A covariance matrix the library takes: finite, exactly symmetric and
# positive definite.
.check_covariance_matrix <- function(m, name) {
  m <- unname(m)
  if (!all(is.finite(m)) || !identical(m, t(m)))
    .fail(name, ": expected a finite, exactly symmetric matrix")
  if (inherits(tryCatch(chol(m), error = function(e) e), "error"))
    .fail(name, ": not positive definite; expected a positive definite matrix")
}

.check_variances <- function(v, name) {
  bad <- which(!(is.finite(v) & v >= .Machine$double.xmin))
  if (length(bad))
    .fail(name, "[", paste(arrayInd(bad[1L], dim(v) %||% length(v)), collapse = ", "), "]: found ",
          format(v[bad[1L]]), "; expected finite values >= ",
          format(.Machine$double.xmin, digits = 17), " (the smallest normal double)")
}

# `covariances` in hmmlearn's shapes: full a K x d x d array, tied a d x d
# matrix, spherical K values (for d = 1 also K values (full) or one (tied)).
# The object is made as a fit's is, through the library's layout.
.cov_model <- function(object, type, means, covariances) {
  k <- object$n_states
  if (is.null(means)) .fail("means: missing; expected a ", k, " x d matrix (or ", k, " values)")
  if (is.data.frame(means)) means <- as.matrix(means)
  .check_numeric(means, "means")
  if (!is.matrix(means)) {
    if (!is.null(dim(means))) .fail("means: found ", .describe_shape(means), "; expected a ", k, " x d matrix")
    means <- matrix(as.double(means), ncol = 1L)
  }
  if (nrow(means) != k)
    .fail("means: found ", nrow(means), " states, which disagrees with init; expected ", k)
  storage.mode(means) <- "double"
  .check_finite_array(means, "means")
  d <- ncol(means)
  .check_covariance(type, "gaussian", d)
  want <- switch(type, full = c(k, d, d), tied = c(d, d), spherical = k)
  expected <- switch(type, full = paste0("a ", k, " x ", d, " x ", d, " array (a matrix per state)"),
                     tied = paste0("a ", d, " x ", d, " matrix (one shared by the states)"),
                     spherical = paste0(k, " values, one per state"))
  if (is.null(covariances)) .fail("covariances: missing; expected ", expected)
  if (is.data.frame(covariances)) covariances <- as.matrix(covariances)
  .check_numeric(covariances, "covariances")
  if (d == 1L && is.null(dim(covariances)) && type != "spherical" && length(covariances) == prod(want))
    covariances <- array(covariances, want)
  got <- if (is.null(dim(covariances))) length(covariances) else dim(covariances)
  if (type == "spherical" && !is.null(dim(covariances)) || !identical(as.integer(got), as.integer(want)))
    .fail("covariances: found ", .describe_shape(covariances), "; expected ", expected,
          " for covariance = \"", type, "\"")
  storage.mode(covariances) <- "double"
  if (type == "spherical") .check_variances(covariances, "covariances")
  if (type == "tied") .check_covariance_matrix(covariances, "covariances")
  if (type == "full")
    for (s in seq_len(k)) .check_covariance_matrix(matrix(covariances[s, , ], d, d),
                                                    paste0("covariances[", s, ", , ]"))
  object$dim <- d
  object$covariance <- type
  object$means <- means
  object$covariances <- unname(covariances)
  object$n_floored <- if (type == "full") rep(0, k) else 0
  .cov_from_c_model(.cov_to_c_model(object), colnames(means))
}

# weights K x M; component_means K x M x d (K x M for d = 1);
# component_covariances diag: as the means, full: K x M x d x d (K x M for
# d = 1). Made as a fit's is, through the library's layout.
.gmm_model <- function(object, type, weights, component_means, component_covariances) {
  k <- object$n_states
  if (!(type %in% names(.gmm_codes)))
    .fail("covariance: found \"", type, "\" with family = \"gmm\"; expected \"diag\" or \"full\"")
  if (is.null(weights)) .fail("weights: missing; expected a ", k, " x M matrix (a row of component weights per state)")
  if (is.data.frame(weights)) weights <- as.matrix(weights)
  .check_numeric(weights, "weights")
  if (!is.matrix(weights) || nrow(weights) != k || ncol(weights) > 64L)
    .fail("weights: found ", .describe_shape(weights), "; expected a ", k, " x M matrix (a row of ",
          "component weights per state, M <= 64)")
  storage.mode(weights) <- "double"
  .check_entries(weights, "weights")
  if (any(rowSums(weights) <= 0)) .fail("weights: row ", which(rowSums(weights) <= 0)[1L], " sums to 0")
  m <- ncol(weights)
  if (is.null(component_means)) .fail("component_means: missing; expected a ", k, " x ", m, " x d array")
  .check_numeric(component_means, "component_means")
  if (is.matrix(component_means)) component_means <- array(component_means, c(dim(component_means), 1L))
  if (length(dim(component_means)) != 3L || !identical(dim(component_means)[1:2], c(k, m)))
    .fail("component_means: found ", .describe_shape(component_means), "; expected a ", k, " x ", m,
          " x d array (a ", k, " x ", m, " matrix for one dimension)")
  storage.mode(component_means) <- "double"
  .check_finite_array(component_means, "component_means")
  d <- dim(component_means)[3L]
  .check_covariance(type, "gaussian", d, gmm = TRUE)
  want <- if (type == "diag") c(k, m, d) else c(k, m, d, d)
  cc <- component_covariances
  if (is.null(cc)) .fail("component_covariances: missing; expected a ", paste(want, collapse = " x "), " array")
  .check_numeric(cc, "component_covariances")
  if (d == 1L && is.matrix(cc) && identical(dim(cc), c(k, m))) cc <- array(cc, want)
  if (!identical(dim(cc), as.integer(want)))
    .fail("component_covariances: found ", .describe_shape(cc), "; expected a ",
          paste(want, collapse = " x "), " array for covariance = \"", type, "\"")
  storage.mode(cc) <- "double"
  if (type == "diag") .check_variances(cc, "component_covariances")
  else for (s in seq_len(k)) for (j in seq_len(m))
    .check_covariance_matrix(matrix(cc[s, j, , ], d, d), paste0("component_covariances[", s, ", ", j, ", , ]"))
  object$dim <- d
  object$n_mix <- m
  object$covariance <- type
  object$weights <- unname(weights)
  object$component_means <- unname(component_means)
  object$component_covariances <- unname(cc)
  .gmm_from_c_model(.gmm_to_c_model(object))
}
