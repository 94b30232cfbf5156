# families.R - the negative binomial, gamma and Bernoulli families: what
# fit.R and methods.R ask of a family beyond the Gaussian, Poisson and
# categorical ones.
#
# Contents
#   - .more_families (their names), .obs_width (values per position)
#   - .check_more_values (the support of each: counts, positive values,
#     marks 0/1), .more_params (the library's params of a model) and
#     .more_from_params (the user's fields from them)
#   - .more_model (hmm_model's parameters), .more_n_parameters,
#     .more_describe, .more_parameter_table, .more_coef, .more_means
#     (fitted), .more_draws (simulate), .more_residuals
#
# Parameters: negbin means and dispersions (K each; variance mean +
# mean^2 / dispersion), gamma shapes and rates (K each; mean shape / rate),
# bernoulli probs (K x d: row k the probability that each mark is 1).

.more_families <- c("negbin", "gamma", "bernoulli")

# Values per position: d for the Gaussian and the Bernoulli, 1 otherwise.
.obs_width <- function(family, dim) if (family %in% c("gaussian", "bernoulli")) dim else 1L

# Stops at the first observed value outside the family's support.
.check_more_values <- function(x, family) {
  ok <- switch(family,
    negbin = .is_whole(x) & x >= 0 & x < .flint,
    gamma = is.finite(x) & x > 0,
    bernoulli = x == 0 | x == 1)
  bad <- which(!is.na(x) & !ok)
  if (length(bad))
    .fail(.entry_name(x, bad[1L]), ": found ", format(x[bad[1L]], digits = 17), "; expected ",
          switch(family, negbin = "counts (whole numbers from 0 to 2^53)",
                 gamma = "positive finite values", bernoulli = "marks 0 or 1"),
          " (or NA for a missing value)")
  invisible(NULL)
}

.more_params <- function(object) {
  switch(object$family,
    negbin = c(object$means, object$dispersions),
    gamma = c(object$shapes, object$rates),
    bernoulli = t(object$probs))
}

.more_from_params <- function(object, p, k, d, colnames) {
  if (object$family == "negbin") {
    object$means <- p[seq_len(k)]
    object$dispersions <- p[k + seq_len(k)]
  } else if (object$family == "gamma") {
    object$shapes <- p[seq_len(k)]
    object$rates <- p[k + seq_len(k)]
  } else {
    object$probs <- matrix(p, k, d, byrow = TRUE)
    if (!is.null(colnames)) colnames(object$probs) <- colnames
  }
  object
}

# hmm_model's parameters of the three families, checked: object gains
# them (and dim).
.more_model <- function(object, means, dispersions, shapes, rates, probs) {
  k <- object$n_states
  per_state <- function(v, name, positive) {
    if (is.null(v)) .fail(name, ": missing; expected ", k, " values, one per state")
    .check_numeric(v, name)
    if (!is.null(dim(v)) || length(v) != k)
      .fail(name, ": found ", .describe_shape(v), "; expected a vector of ", k, " values")
    v <- as.double(v)
    ok <- is.finite(v) & (if (positive) v >= .Machine$double.xmin else v >= 0)
    if (!all(ok)) {
      i <- which(!ok)[1L]
      .fail(name, "[", i, "]: found ", format(v[i]), "; expected finite values ",
            if (positive) "> 0" else ">= 0")
    }
    v
  }
  if (object$family == "negbin") {
    object$means <- per_state(means, "means", FALSE)
    object$dispersions <- per_state(dispersions, "dispersions", TRUE)
  } else if (object$family == "gamma") {
    object$shapes <- per_state(shapes, "shapes", TRUE)
    object$rates <- per_state(rates, "rates", TRUE)
  } else {
    if (is.data.frame(probs)) probs <- as.matrix(probs)
    if (is.null(probs)) .fail("probs: missing; expected a K x d matrix")
    .check_numeric(probs, "probs")
    if (!is.matrix(probs) || nrow(probs) != k)
      .fail("probs: found ", .describe_shape(probs), "; expected a ", k, " x d matrix ",
            "(a row per state, a column per mark)")
    storage.mode(probs) <- "double"
    bad <- which(!(is.finite(probs) & probs >= 0 & probs <= 1))
    if (length(bad))
      .fail("probs[", paste(arrayInd(bad[1L], dim(probs)), collapse = ", "), "]: found ",
            format(probs[bad[1L]]), "; expected probabilities from 0 to 1")
    object$probs <- probs
    object$dim <- ncol(probs)
  }
  object
}

.more_n_parameters <- function(object) {
  if (object$family == "bernoulli") object$n_states * object$dim else 2 * object$n_states
}

.more_describe <- function(object) {
  switch(object$family, negbin = "negative binomial", gamma = "gamma",
         bernoulli = paste0("Bernoulli (", object$dim, " marks)"))
}

.more_parameter_table <- function(object) {
  switch(object$family,
    negbin = cbind(mean = object$means, dispersion = object$dispersions),
    gamma = cbind(shape = object$shapes, rate = object$rates, mean = object$shapes / object$rates),
    bernoulli = {
      p <- object$probs
      colnames(p) <- paste0("P(", if (is.null(colnames(p))) seq_len(ncol(p)) else colnames(p),
                            " = 1)")
      p
    })
}

.more_coef <- function(object, by_state) {
  switch(object$family,
    negbin = c(by_state(object$means, "means"), by_state(object$dispersions, "dispersions")),
    gamma = c(by_state(object$shapes, "shapes"), by_state(object$rates, "rates")),
    bernoulli = .named_rows(object$probs, "probs"))
}

# Each state's mean observation (a row per state), for fitted().
.more_means <- function(object) {
  switch(object$family,
    negbin = as.matrix(object$means),
    gamma = as.matrix(object$shapes / object$rates),
    bernoulli = object$probs)
}

# One replicate of simulate from the library's draws x (row-major).
.more_draws <- function(object, x, n, width) {
  if (object$family == "bernoulli")
    return(matrix(x, n, width, byrow = TRUE, dimnames = list(NULL, colnames(object$probs))))
  x
}

# The pseudo-residuals (see .pseudo_residuals): the gamma's continuous
# forecast, the negative binomial's mid-pseudo-residual, each Bernoulli
# mark's mid-pseudo-residual (n x d).
.more_residuals <- function(object, obs, p) {
  k <- object$n_states
  n <- obs$n
  if (object$family == "bernoulli") {
    d <- obs$dim
    x <- matrix(obs$values, n, d, byrow = TRUE)
    one <- p %*% object$probs  # P(mark = 1) under the forecast
    z <- matrix(NA_real_, n, d, dimnames = list(NULL, colnames(object$probs)))
    seen <- !is.na(x)
    lower <- ifelse(x == 1, 1 - one / 2, (1 - one) / 2)
    upper <- ifelse(x == 1, one / 2, 1 - (1 - one) / 2)
    z[seen] <- .normal_quantile(lower[seen], upper[seen])
    return(if (d == 1L) z[, 1L] else z)
  }
  seen <- which(!is.na(obs$values))
  x <- obs$values[seen]
  p <- p[seen, , drop = FALSE]
  z <- rep(NA_real_, n)
  if (object$family == "gamma") {
    lower <- upper <- double(length(seen))
    for (s in seq_len(k)) {
      lower <- lower + p[, s] * stats::pgamma(x, object$shapes[s], object$rates[s])
      upper <- upper + p[, s] * stats::pgamma(x, object$shapes[s], object$rates[s],
                                              lower.tail = FALSE)
    }
    z[seen] <- .normal_quantile(lower, upper)
    return(z)
  }
  below <- at <- above <- double(length(seen))
  for (s in seq_len(k)) {
    size <- object$dispersions[s]
    mu <- object$means[s]
    below <- below + p[, s] * stats::pnbinom(x - 1, size = size, mu = mu)
    at <- at + p[, s] * stats::dnbinom(x, size = size, mu = mu)
    above <- above + p[, s] * stats::pnbinom(x, size = size, mu = mu, lower.tail = FALSE)
  }
  z[seen] <- .normal_quantile(below + at / 2, above + at / 2)
  z
}
