# emission_prior.R - hmm_fit's conjugate priors on the emission parameters,
# given in `prior` beside the chain's: means, means_weight, variances,
# variances_weight (the diagonal and spherical Gaussians'; hmmlearn's means_prior,
# means_weight, covars_prior, covars_weight) and rates, rates_weight (the
# Poisson's; hmmlearn's lambdas_prior, lambdas_weight).
#
# Contents: .emission_prior_names, .emission_prior (the library's six
# arrays, row-major K x d, or NULL for each; all NULL when every value is 0,
# so that the fit is the plain one, bit for bit).
#
# For state k and dimension q, W the weight of its observed values and S
# their weighted sum, the MAP step is (the library's):
#   mean     = (means_weight * means + S) / (means_weight + W)
#   variance = (variances + means_weight * (mean - means)^2 + sum r (x - mean)^2)
#              / (max(variances_weight - 1, 0) + W)
#   rate     = (rates + S) / (rates_weight + W)

.emission_prior_names <- list(
  gaussian = c(means = "means_prior", means_weight = "means_weight",
               variances = "covars_prior", variances_weight = "covars_weight"),
  poisson = c(rates = "lambdas_prior", rates_weight = "lambdas_weight"))

# One prior: a number, a vector of K (one per state) or a K x d matrix;
# finite, and >= 0 except the means. Returned row-major.
.emission_prior_array <- function(value, name, k, dim) {
  label <- paste0("prior$", name)
  if (!is.numeric(value) || !(length(value) == 1L || length(value) == k && !is.matrix(value) ||
                              is.matrix(value) && nrow(value) == k && ncol(value) == dim))
    .fail(label, ": found ", .describe_shape(value), "; expected a number, a vector of ", k,
          " (one per state) or a ", k, " x ", dim, " matrix")
  ok <- is.finite(value) & (name == "means" | value >= 0)
  bad <- which(!ok)
  if (length(bad))
    .fail(label, if (length(value) > 1L) paste0("[", bad[1L], "]"), ": found ",
          format(value[bad[1L]]), "; expected ",
          if (name == "means") "finite numbers" else "finite numbers >= 0")
  m <- if (is.matrix(value)) value else matrix(as.double(value), k, dim)
  as.double(t(m))
}

.emission_prior <- function(prior, family, covariance, k, dim) {
  none <- list(means_prior = NULL, means_weight = NULL, covars_prior = NULL,
               covars_weight = NULL, lambdas_prior = NULL, lambdas_weight = NULL)
  given <- intersect(names(prior), unlist(lapply(.emission_prior_names, names)))
  given <- given[!vapply(prior[given], is.null, TRUE)]  # NULL: not given
  if (!length(given)) return(none)
  own <- .emission_prior_names[[family]]
  odd <- setdiff(given, names(own))
  if (length(odd) || family == "gaussian" && !covariance %in% c("diag", "spherical"))
    .fail("prior$", if (length(odd)) odd[1L] else given[1L], ": family = \"", family, "\"",
          if (family == "gaussian") paste0(" with covariance = \"", covariance, "\""),
          " takes no such prior; the emission priors are means, means_weight, variances, ",
          "variances_weight (gaussian, covariance \"diag\" or \"spherical\") and rates, ",
          "rates_weight (poisson)")
  arrays <- lapply(given, function(n) .emission_prior_array(prior[[n]], n, k, dim))
  if (all(unlist(arrays) == 0)) return(none)
  for (i in seq_along(given)) none[[own[[given[i]]]]] <- arrays[[i]]
  none
}
