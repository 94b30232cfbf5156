# fit.R - models with Gaussian, Poisson or categorical emissions: hmm_fit,
# hmm_model, and the library's Baum-Welch pieces.
#
# Contents
#   - the checks of observations, lengths, counts, tolerances and seeds
#   - the two forms of a model: the "orvanet_hmm" object of the user (init,
#     pi as a K x K matrix, means/variances, rates or probs) and the form the
#     library takes (.c_model: family code, K, dim, init, and pi and params
#     as row-major vectors), with .to_c_model and .from_c_model between them
#   - hmm_fit (orvanet_fit, or with parallel = TRUE the loop of parallel.R)
#     and hmm_model (known parameters)
#   - .estep, .estep_many, .stats_add, .mstep, .init_model, .fit_done,
#     .order_states, .default_var_floor, .stats_size: one wrapper per
#     library function, so
#     that the fitting loop can be run from R (on other processes, say) and
#     give the bits of orvanet_fit
#
# Observations: the Gaussian takes a numeric vector (d = 1) or an n x d
# matrix (diagonal variances); the Poisson non-negative whole counts; the
# categorical a factor (its levels are the symbols), a character vector, or
# whole numbers 1..M. States and symbols are 1-based here and 0-based in
# the library.

.families <- c(gaussian = 0L, poisson = 1L, categorical = 2L)
.flint <- 2^53  # whole numbers up to here are exact in a double

.is_whole <- function(v) is.finite(v) & v == floor(v)

.check_count <- function(x, name, lowest, highest = .int32_max) {
  if (!(is.numeric(x) && length(x) == 1L && !is.na(x) && .is_whole(x) && x >= lowest &&
        x <= highest))
    .fail(name, ": found ", paste(deparse(x), collapse = " "), "; expected one whole number ",
          if (highest < .int32_max) paste0("from ", lowest, " to ", highest)
          else paste0(">= ", lowest))
  as.integer(x)
}

.check_tol <- function(tol) {
  if (!(is.numeric(tol) && length(tol) == 1L && is.finite(tol) && tol >= 0))
    .fail("tol: found ", paste(deparse(tol), collapse = " "),
          "; expected one finite number >= 0")
  as.double(tol)
}

# seed = NULL takes floor(2^31 * runif(1)) from R's generator, so that
# set.seed() fixes it; a given seed is a whole number in [0, 2^53].
.draw_seed <- function() floor(2^31 * stats::runif(1L))

.check_seed <- function(seed) {
  if (is.null(seed)) return(.draw_seed())
  if (!(is.numeric(seed) && length(seed) == 1L && !is.na(seed) && .is_whole(seed) &&
        seed >= 0 && seed <= .flint))
    .fail("seed: found ", paste(deparse(seed), collapse = " "),
          "; expected NULL or one whole number from 0 to 2^53")
  as.double(seed)
}

# The position of the first bad entry of x, as x[i] or x[t, q].
.entry_name <- function(x, i) {
  if (is.matrix(x)) {
    rc <- arrayInd(i, dim(x))
    paste0("x[", rc[1L], ", ", rc[2L], "]")
  } else paste0("x[", i, "]")
}

# Observations in the library's form: values (row-major doubles, 0-based
# symbols), n, dim (d, 1 or M) and levels (the categorical symbols).
# `model` (an orvanet_hmm) fixes dim and levels for new data.
.check_observations <- function(x, family, model = NULL) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (family == "categorical") return(.check_symbols(x, model))
  .check_numeric(x, "x")
  if (!is.null(dim(x)) && !(is.matrix(x) && family == "gaussian"))
    .fail("x: found ", .describe_shape(x), "; expected ",
          if (family == "gaussian") "a vector or an n x d matrix" else "a vector of counts")
  n <- NROW(x)
  d <- NCOL(x)
  if (n < 1L) .fail("x: found no observations; expected at least one")
  .check_size(n, d, "x")
  bad <- which(!is.finite(x))
  if (length(bad))
    .fail(.entry_name(x, bad[1L]), ": found ", format(x[bad[1L]]), "; expected finite numbers")
  if (family == "poisson") {
    bad <- which(!(.is_whole(x) & x >= 0 & x < .flint))
    if (length(bad))
      .fail(.entry_name(x, bad[1L]), ": found ", format(x[bad[1L]], digits = 17),
            "; expected counts (whole numbers from 0 to 2^53)")
  }
  if (!is.null(model) && d != model$dim)
    .fail("x: found ", d, " columns, which disagrees with the model's ", model$dim,
          " dimensions; expected an n x ", model$dim, " matrix")
  values <- if (is.matrix(x)) as.double(t(x)) else as.double(x)
  list(values = values, n = n, dim = d, levels = NULL, colnames = colnames(x))
}

.check_symbols <- function(x, model) {
  if (is.character(x)) x <- factor(x, levels = if (!is.null(model$levels)) model$levels)
  if (is.factor(x)) {
    if (!is.null(model) && !is.null(model$levels) && !identical(levels(x), model$levels)) {
      unknown <- setdiff(levels(x), model$levels)
      if (length(unknown))
        .fail("x: found the level \"", unknown[1L], "\", which the model does not have; ",
              "expected levels among ", paste0("\"", model$levels, "\"", collapse = ", "))
      x <- factor(as.character(x), levels = model$levels)
    }
    if (anyNA(x)) .fail(.entry_name(x, which(is.na(x))[1L]), ": found NA; expected a symbol")
    levels <- levels(x)
    codes <- as.integer(x)
  } else {
    .check_numeric(x, "x")
    if (!is.null(dim(x)))
      .fail("x: found ", .describe_shape(x), "; expected a vector of symbols")
    m <- if (!is.null(model)) model$dim else if (length(x) && all(is.finite(x))) max(x) else 1
    bad <- which(!(.is_whole(x) & x >= 1 & x <= m))
    if (length(bad))
      .fail(.entry_name(x, bad[1L]), ": found ", format(x[bad[1L]], digits = 17),
            "; expected symbols 1..", m, " (whole numbers), or a factor")
    levels <- if (!is.null(model)) model$levels else NULL
    codes <- x
  }
  n <- length(codes)
  if (n < 1L) .fail("x: found no observations; expected at least one")
  .check_size(n, 1, "x")
  m <- if (!is.null(model)) model$dim else if (!is.null(levels)) length(levels) else max(codes)
  list(values = as.double(codes) - 1, n = n, dim = as.integer(m), levels = levels,
       colnames = NULL)
}

.check_lengths <- function(lengths, n) {
  if (is.null(lengths)) return(as.integer(n))
  if (!(is.numeric(lengths) && length(lengths) >= 1L && all(.is_whole(lengths)) &&
        all(lengths >= 1) && all(lengths <= .int32_max)))
    .fail("lengths: found ", paste(deparse(lengths), collapse = " "),
          "; expected NULL or whole numbers >= 1, one per sequence")
  if (sum(lengths) != n)
    .fail("lengths: found lengths that sum to ", sum(lengths), ", which disagrees with the ",
          n, " observations in x; expected them to sum to ", n)
  as.integer(lengths)
}

.family_code <- function(family) {
  if (!(is.character(family) && length(family) >= 1L && family[1L] %in% names(.families)))
    .fail("family: found ", paste(deparse(family), collapse = " "),
          "; expected \"gaussian\", \"poisson\" or \"categorical\"")
  family[1L]
}

# --- the library's form of a model ---------------------------------------

.params_size <- function(code, k, dim)
  .C(C_orvr_params_size, as.integer(code), as.integer(k), as.integer(dim), size = 0L)$size

.stats_size <- function(code, k, dim)
  .C(C_orvr_stats_size, as.integer(code), as.integer(k), as.integer(dim), size = 0L)$size

# A model in the library's form, with zeros for its parameters.
.c_shape <- function(family, k, dim) {
  code <- .families[[family]]
  k <- as.integer(k)
  dim <- as.integer(dim)
  list(family = code, K = as.integer(k), dim = as.integer(dim), init = double(k),
       pi = double(k * k), params = double(.params_size(code, k, dim)))
}

.to_c_model <- function(object) {
  k <- object$n_states
  params <- switch(object$family,
    gaussian = if (object$dim == 1L) c(object$means, object$variances)
               else c(t(object$means), t(object$variances)),
    poisson = object$rates,
    categorical = t(object$probs))
  list(family = .families[[object$family]], K = k, dim = object$dim,
       init = as.double(object$init), pi = as.double(t(object$pi)), params = as.double(params))
}

# The user's form (an "orvanet_hmm" without fit results) of a library model.
.from_c_model <- function(cm, levels = NULL, colnames = NULL) {
  family <- names(.families)[.families == cm$family]
  k <- cm$K
  d <- cm$dim
  object <- list(family = family, n_states = k, dim = d, init = cm$init,
                 pi = matrix(cm$pi, k, k, byrow = TRUE))
  p <- cm$params
  if (family == "gaussian") {
    if (d == 1L) {
      object$means <- p[seq_len(k)]
      object$variances <- p[k + seq_len(k)]
    } else {
      object$means <- matrix(p[seq_len(k * d)], k, d, byrow = TRUE)
      object$variances <- matrix(p[k * d + seq_len(k * d)], k, d, byrow = TRUE)
      if (!is.null(colnames))
        colnames(object$means) <- colnames(object$variances) <- colnames
    }
  } else if (family == "poisson") {
    object$rates <- p
  } else {
    object$probs <- matrix(p, k, d, byrow = TRUE)
    if (!is.null(levels)) colnames(object$probs) <- levels
    object$levels <- levels
  }
  class(object) <- "orvanet_hmm"
  object
}

# The sequence holding 1-based position t of all the data, and t's position
# in it: c(sequence, position), or NULL when there is one sequence.
.sequence_of <- function(t, lengths) {
  if (length(lengths) < 2L || t < 1) return(NULL)
  starts <- cumsum(lengths) - lengths
  s <- findInterval(t - 1, starts)
  c(s, t - starts[s])
}

# Stops for a failed call on data x at 1-based position t of all the data;
# `sequence` (from .sequence_of) names the sequence holding it.
.data_failure <- function(status, t, family, sequence = NULL) {
  at <- paste0("position ", t, if (!is.null(sequence))
    paste0(" (sequence ", sequence[1L], ", its position ", sequence[2L], ")"))
  if (status == .status[["range"]])
    .fail("x: the data's spread is too large to start a fit (the ",
          if (family == "gaussian") "variance of a column" else "mean", " is not finite); ",
          "expected data on a smaller scale (divide x by a constant)")
  if (status == .status[["data"]])
    .fail("x: the observation at ", at, " lies outside the ", family, " family's support")
  if (status %in% .status[c("zero_normaliser", "overflow", "prediction", "smoothed")])
    .fail("x: smoothing failed at ", at, ": ", switch(
      names(.status)[.status == status],
      zero_normaliser = paste0("every state that can be reached there gives the observation ",
                               "zero likelihood; check the model's init and pi"),
      overflow = "the likelihood of the observation overflows",
      "the probabilities are not finite"))
  .library_failure(status)
}

# --- Baum-Welch, in pieces --------------------------------------------------

# The statistics of one sequence (library-form model, row-major values).
.estep <- function(cm, values, n) {
  r <- .C(C_orvr_estep, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params, as.integer(n),
          values, stats = double(.stats_size(cm$family, cm$K, cm$dim)), status = 0L,
          where = 0L)
  if (r$status != 0L) .data_failure(r$status, r$where + 1L, names(.families)[cm$family + 1L])
  r$stats
}

# The statistics of several sequences (values end to end), one after the
# other in a vector of length(lengths) * .stats_size(...). For a failure's
# message, the sequences are those from index `first` of `n_seq` sequences,
# after `before` observations of all the data.
.estep_many <- function(cm, values, lengths, first = 1L, before = 0, n_seq = length(lengths)) {
  size <- .stats_size(cm$family, cm$K, cm$dim)
  r <- .C(C_orvr_estep_many, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params,
          length(lengths), as.integer(lengths), values,
          stats = double(size * length(lengths)), status = 0L, where = 0L, failed = 0L)
  if (r$status != 0L) {
    t <- r$where + 1L
    sequence <- if (r$failed >= 0L && n_seq > 1L)
      c(first + r$failed, t - sum(lengths[seq_len(r$failed)]))
    .data_failure(r$status, before + t, names(.families)[cm$family + 1L], sequence)
  }
  r$stats
}

# acc plus the statistics of one or more sequences (one after the other in
# `stats`), added in their order.
.stats_add <- function(acc, stats)
  .C(C_orvr_stats_add, length(acc), length(stats) %/% length(acc), acc = acc, stats)$acc

.mstep <- function(cm, stats, var_floor) {
  r <- .C(C_orvr_mstep, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params, stats,
          as.double(var_floor), init = double(length(cm$init)), pi = double(length(cm$pi)),
          params = double(length(cm$params)), status = 0L)
  if (r$status != 0L) .library_failure(r$status)
  cm$init <- r$init
  cm$pi <- r$pi
  cm$params <- r$params
  cm
}

.init_model <- function(shape, values, n_total, seed, restart) {
  r <- .C(C_orvr_init_model, shape$family, shape$K, shape$dim, init = shape$init,
          pi = shape$pi, params = shape$params, as.integer(n_total), values, as.double(seed),
          as.integer(restart), status = 0L, where = 0L)
  if (r$status != 0L) .data_failure(r$status, r$where + 1L, names(.families)[shape$family + 1L])
  shape$init <- r$init
  shape$pi <- r$pi
  shape$params <- r$params
  shape
}

# 0 to go on, 1 converged, 2 the iteration limit; iter is 0-based.
.fit_done <- function(history, iter, n_iter, tol)
  .C(C_orvr_fit_done, as.double(history), as.integer(iter), as.integer(n_iter),
     as.double(tol), done = 0L)$done

.order_states <- function(cm) {
  r <- .C(C_orvr_order_states, cm$family, cm$K, cm$dim, init = cm$init, pi = cm$pi,
          params = cm$params)
  cm$init <- r$init
  cm$pi <- r$pi
  cm$params <- r$params
  cm
}

# The Gaussian's default floors, one per dimension.
.default_var_floor <- function(values, n_total, dim) {
  r <- .C(C_orvr_default_var_floor, as.integer(n_total), as.integer(dim), values,
          var_floor = double(dim), status = 0L, where = 0L)
  if (r$status != 0L) .data_failure(r$status, r$where + 1L, "gaussian")
  r$var_floor
}

# --- exported ------------------------------------------------------------

hmm_fit <- function(x, n_states, family = c("gaussian", "poisson", "categorical"),
                    lengths = NULL, n_init = 1, n_iter = 200, tol = 1e-8, seed = NULL,
                    parallel = FALSE) {
  family <- .family_code(family)
  obs <- .check_observations(x, family)
  k <- .check_count(n_states, "n_states", 1L)
  if (k > obs$n)
    .fail("n_states: found K = ", k, " with only ", obs$n, " observations; expected at ",
          "most one state per observation")
  lengths <- .check_lengths(lengths, obs$n)
  n_init <- .check_count(n_init, "n_init", 1L)
  n_iter <- .check_count(n_iter, "n_iter", 0L, .int32_max - 1)
  tol <- .check_tol(tol)
  seed <- .check_seed(seed)
  parallel <- .check_parallel(parallel)
  cm <- .c_shape(family, k, obs$dim)
  if (parallel) {
    r <- .fit_loop(obs, cm, lengths, n_init, n_iter, tol, seed, parallel = TRUE)
    cm <- r$cm
    history <- r$history
    converged <- r$converged
  } else {
    r <- .C(C_orvr_fit, cm$family, cm$K, cm$dim, init = cm$init, pi = cm$pi,
            params = cm$params, length(lengths), lengths, obs$values, n_init, n_iter, tol, seed,
            -1, history = double(n_iter + 1), n_history = 0L, converged = 0L, status = 0L,
            where = 0L)
    if (r$status != 0L)
      .data_failure(r$status, r$where + 1L, family, .sequence_of(r$where + 1L, lengths))
    cm[c("init", "pi", "params")] <- r[c("init", "pi", "params")]
    history <- r$history[seq_len(r$n_history)]
    converged <- r$converged == 1L
  }
  object <- .from_c_model(cm, obs$levels, obs$colnames)
  object$loglik <- history[length(history)]
  object$loglik_history <- history
  object$converged <- converged
  object$n_iter <- length(history) - 1L
  object$seed <- seed
  object$nobs <- obs$n
  object$lengths <- lengths
  object$data <- obs
  object$call <- match.call()
  object
}

hmm_model <- function(family = c("gaussian", "poisson", "categorical"), init, pi,
                      means = NULL, variances = NULL, rates = NULL, probs = NULL) {
  family <- .family_code(family)
  .check_numeric(init, "init")
  k <- length(init)
  if (k < 1L || !is.null(dim(init)) && length(dim(init)) != 1L)
    .fail("init: found ", .describe_shape(init), "; expected a vector of K >= 1 entries")
  init <- .check_init(init, k, "its own length")
  pi <- .check_pi(pi, k, paste0("init, of K = ", k, " states"))
  .warn_sums(init, pi)
  # means: any finite values; variances: > 0; rates: >= 0. Means and
  # variances are vectors (d = 1) or K x d matrices.
  per_state <- function(v, name) {
    if (is.null(v)) .fail(name, ": missing; expected ", k, " values, one per state")
    if (is.data.frame(v)) v <- as.matrix(v)
    .check_numeric(v, name)
    if (!is.null(dim(v)) && !(is.matrix(v) && name != "rates"))
      .fail(name, ": found ", .describe_shape(v), "; expected a vector of ", k, " values")
    if (NROW(v) != k)
      .fail(name, ": found ", NROW(v), " states, which disagrees with init; expected ", k)
    if (is.matrix(v)) storage.mode(v) <- "double" else v <- as.double(v)
    ok <- switch(name, means = is.finite(v), variances = is.finite(v) & v > 0,
                 rates = is.finite(v) & v >= 0)
    if (!all(ok)) {
      i <- which(!ok)[1L]
      .fail(if (is.matrix(v)) paste0(name, "[", paste(arrayInd(i, dim(v)), collapse = ", "), "]")
            else paste0(name, "[", i, "]"), ": found ", format(v[i]), "; expected ",
            switch(name, means = "finite values", variances = "finite values > 0",
                   rates = "finite values >= 0"))
    }
    v
  }
  object <- list(family = family, n_states = k, dim = 1L, init = init, pi = pi)
  if (family == "gaussian") {
    object$means <- per_state(means, "means")
    object$variances <- per_state(variances, "variances")
    if (NCOL(object$means) != NCOL(object$variances) ||
        is.matrix(object$means) != is.matrix(object$variances))
      .fail("variances: found ", .describe_shape(object$variances), ", which disagrees with ",
            "means, ", .describe_shape(object$means), "; expected the same shape")
    object$dim <- NCOL(object$means)
  } else if (family == "poisson") {
    object$rates <- per_state(rates, "rates")
  } else {
    if (is.data.frame(probs)) probs <- as.matrix(probs)
    if (is.null(probs)) .fail("probs: missing; expected a K x M matrix")
    .check_numeric(probs, "probs")
    if (!is.matrix(probs) || nrow(probs) != k)
      .fail("probs: found ", .describe_shape(probs), "; expected a ", k, " x M matrix ",
            "(a row per state, a column per symbol)")
    storage.mode(probs) <- "double"
    .check_entries(probs, "probs")
    sums <- rowSums(probs)
    off <- which(!(abs(sums - 1) <= .sum_tolerance(ncol(probs))))
    if (length(off))
      warning("probs: row ", off[1L], " sums to ", format(sums[off[1L]], digits = 15),
              "; expected every row to sum to 1 within ", .sum_tolerance(ncol(probs)),
              call. = FALSE)
    object$probs <- probs
    object$dim <- ncol(probs)
    object$levels <- colnames(probs)
  }
  class(object) <- "orvanet_hmm"
  object
}
