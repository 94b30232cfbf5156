# chain.R - hmm_fit's options for the chain: the start ("estimate" or
# "stationary"), Dirichlet priors on init and pi with a sticky diagonal,
# fixed groups of parameters, and starting values (a warm start); the
# emission priors in `prior` are emission_prior.R's.
#
# Contents: .chain_start, .chain_prior, .chain_fixed, .chain_given,
# .chain_options (the list that the glue's orvr_fit_call takes, or NULL
# when every option is at its default, so that the fit is the plain one,
# bit for bit), .chain_loglik (a MAP fit's log-likelihood), .chain_record
# (what the count of free parameters needs), .chain_failure
# (the fit's errors that concern them).
#
# The numbers are all the library's: orvanet_fit with these options, so a
# fit is the same bits from R, Python and C.

.chain_groups <- c(init = 1L, pi = 2L, emission = 4L)

.chain_start <- function(start) {
  if (!is.character(start) || anyNA(start) || length(start) < 1L)
    .fail("start: found ", paste(deparse(start), collapse = " "),
          "; expected \"estimate\" or \"stationary\"")
  if (length(start) > 1L) start <- start[1L]
  matched <- tryCatch(match.arg(start, c("estimate", "stationary")), error = function(e) NULL)
  if (is.null(matched))
    .fail("start: found \"", start, "\"; expected \"estimate\" (init a parameter of its ",
          "own) or \"stationary\" (init the stationary distribution of pi)")
  matched
}

# Concentrations: a number or a vector of K (init) or a K x K matrix (pi),
# each finite and > 0; returned row-major, or NULL when all are 1 (no prior).
.chain_concentrations <- function(value, name, k, matrix) {
  if (is.null(value)) return(NULL)
  if (!is.numeric(value) || (length(value) != 1L &&
      if (matrix) !(is.matrix(value) && all(dim(value) == k)) else length(value) != k))
    .fail(name, ": found ", .describe_shape(value), "; expected a number or ",
          if (matrix) paste0("a ", k, " x ", k, " matrix") else paste0("a vector of ", k),
          " of Dirichlet concentrations (1 for no prior)")
  bad <- which(!(is.finite(value) & value > 0))
  if (length(bad))
    .fail(name, if (length(value) > 1L) paste0("[", bad[1L], "]"), ": found ",
          format(value[bad[1L]]), "; expected finite concentrations > 0 (1 for no prior)")
  v <- if (matrix && length(value) > 1L) as.double(t(value)) else
    rep_len(as.double(value), if (matrix) k * k else k)
  if (all(v == 1)) NULL else v
}

.chain_prior <- function(prior, k) {
  if (is.null(prior)) return(list(init = NULL, pi = NULL, stickiness = 0))
  if (!is.list(prior) || is.null(names(prior)) ||
      !all(names(prior) %in% c("init", "pi", "stickiness",
                               unlist(lapply(.emission_prior_names, names)))))
    .fail("prior: found ", paste(deparse(prior, nlines = 1L), collapse = " "),
          "; expected a list with any of init, pi (Dirichlet concentrations), stickiness ",
          "and the emission priors (means, means_weight, variances, variances_weight; ",
          "rates, rates_weight)")
  s <- if (is.null(prior$stickiness)) 0 else prior$stickiness
  if (!is.numeric(s) || length(s) != 1L || !is.finite(s) || s < 0)
    .fail("prior$stickiness: found ", paste(deparse(s), collapse = " "),
          "; expected a finite number >= 0 (extra weight on pi's diagonal)")
  list(init = .chain_concentrations(prior$init, "prior$init", k, FALSE),
       pi = .chain_concentrations(prior$pi, "prior$pi", k, TRUE), stickiness = as.double(s))
}

.chain_fixed <- function(fixed) {
  if (is.null(fixed) || length(fixed) == 0L) return(0L)
  if (!is.character(fixed) || anyNA(fixed) || !all(fixed %in% names(.chain_groups)))
    .fail("fixed: found ", paste(deparse(fixed), collapse = " "),
          "; expected some of \"init\", \"pi\" and \"emission\"")
  sum(.chain_groups[unique(fixed)])
}

# The groups given by start_values (an "orvanet_hmm", fitted or from
# hmm_model, or a list with any of init, pi and the family's parameters),
# as bits and the library's arrays.
.chain_given <- function(start_values, family, k, dim) {
  none <- list(bits = 0L, init = double(k), pi = double(k * k),
               params = double(.params_size(.families[[family]], k, dim)))
  if (is.null(start_values)) return(none)
  emission <- switch(family, gaussian = c("means", "variances"), poisson = "rates",
                     categorical = "probs")
  if (!is.list(start_values) ||
      !inherits(start_values, "orvanet_hmm") && (is.null(names(start_values)) ||
      !all(names(start_values) %in% c("init", "pi", emission))))
    .fail("start_values: found ", paste(deparse(start_values, nlines = 1L), collapse = " "),
          "; expected a model (hmm_fit, hmm_model) or a list with any of init, pi, ",
          paste(emission, collapse = ", "))
  if (inherits(start_values, "orvanet_hmm")) {
    if (start_values$family != family || start_values$n_states != k)
      .fail("start_values: a ", start_values$family, " model of ", start_values$n_states,
            " states; expected a ", family, " model of ", k)
    start_values <- start_values[c("init", "pi", emission)]
  }
  bits <- 0L
  out <- none
  if (!is.null(start_values$init)) {
    out$init <- .check_init(start_values$init, k, "n_states")
    bits <- bits + 1L
  }
  if (!is.null(start_values$pi)) {
    out$pi <- as.double(t(.check_pi(start_values$pi, k, "n_states")))
    bits <- bits + 2L
  }
  have <- emission[emission %in% names(start_values)]
  if (length(have)) {
    if (length(have) != length(emission))
      .fail("start_values: found ", paste(have, collapse = ", "), " without ",
            paste(setdiff(emission, have), collapse = ", "), "; the emission parameters go ",
            "together (the fit keeps or starts them as one group)")
    model <- do.call(hmm_model, c(list(family = family, init = rep(1 / k, k), pi = diag(k)),
                                  start_values[emission]))
    if (model$dim != dim)
      .fail("start_values: its emission parameters have ", model$dim, " dimension(s) or ",
            "symbols; expected ", dim, ", those of x")
    out$params <- .to_c_model(model)$params
    bits <- bits + 4L
  }
  out$bits <- bits
  out
}

.chain_options <- function(start, prior, fixed, start_values, family, k, dim,
                           covariance = "diag") {
  start <- .chain_start(start)
  emission <- .emission_prior(prior, family, covariance, k, dim)  # emission_prior.R
  prior <- .chain_prior(prior, k)
  fixed <- .chain_fixed(fixed)
  given <- .chain_given(start_values, family, k, dim)
  if (start == "estimate" && is.null(prior$init) && is.null(prior$pi) &&
      prior$stickiness == 0 && fixed == 0L && given$bits == 0L &&
      all(vapply(emission, is.null, TRUE)))
    return(NULL)
  c(list(start = if (start == "stationary") 1L else 0L, fixed = as.integer(fixed),
         given = as.integer(given$bits), init_prior = prior$init, pi_prior = prior$pi,
         stickiness = prior$stickiness, init = given$init, pi = given$pi,
         params = given$params), emission)
}

# The fit's log-likelihood: the last of its history, or, with priors (whose
# history is the log-posterior), the score of the fitted model.
.chain_loglik <- function(history, object, obs, lengths, threads, chain) {
  if (is.null(chain) || is.null(chain$init_prior) && is.null(chain$pi_prior) &&
      chain$stickiness == 0 && all(vapply(chain[10:15], is.null, TRUE)))
    return(history[length(history)])
  cm <- .to_c_model(object)
  stats <- .estep_many(cm, obs$values, lengths, threads = threads)
  .stats_add(double(.stats_size(cm$family, cm$K, cm$dim)), stats)[1L]
}

# The fit's start (when stationary) and fixed groups (when some), which
# the count of free parameters (logLik's df, AIC, BIC) leaves out.
.chain_record <- function(object, start, fixed) {
  if (.chain_start(start) == "stationary") object$start <- "stationary"
  if (length(fixed)) object$fixed <- unique(fixed)
  object
}

# Stops for a failed fit whose status concerns the chain's options.
.chain_failure <- function(status, chain) {
  if (is.null(chain)) return(invisible())
  if (status == 12L)
    .fail("pi: has no unique stationary distribution (its chain has more than one closed ",
          "class of states), which start = \"stationary\" needs")
  if (status == 13L)
    .fail("prior: its emission priors are not ones this family takes")
  if (status == 1L && chain$given != 0L)
    .fail("start_values: do not make a usable model (init and pi finite and non-negative, ",
          "the emission parameters in their ranges)")
}
