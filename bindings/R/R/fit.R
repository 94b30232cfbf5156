# fit.R - models with Gaussian, Poisson or categorical emissions: hmm_fit,
# hmm_model, and the library's Baum-Welch pieces.
#
# Contents
#   - the family (match.arg, so abbreviations work) and the choice of the
#     observations: a formula's left side in data (.formula_observations),
#     the columns of a data frame or matrix (.select_columns), a data frame
#     of one column (.frame_observations)
#   - the checks of observations (a ts keeps its time base, as $tsp; NA
#     a gap), of their gaps (.check_gaps, .observed_rows, .missing_counts),
#     lengths, counts, tolerances and seeds
#   - the two forms of a model: the "orvanet_hmm" object of the user (init,
#     pi as a K x K matrix, means/variances, rates or probs) and the form the
#     library takes (.c_model: family code, K, dim, init, and pi and params
#     as row-major vectors), with .to_c_model and .from_c_model between them
#   - hmm_fit (orvanet_fit on `threads` threads, or with parallel = TRUE
#     the loop of parallel.R)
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
# whole numbers 1..M. NA (or NaN) marks a missing value, which reaches the
# library as NaN (a Gaussian row may miss some dimensions); an infinity is
# refused. .check_gaps refuses a sequence (and, for a fit, a column) with
# no observed value, naming it; .missing_counts counts the gaps. States
# and symbols are 1-based here and 0-based in the library. A data frame
# of several columns is refused unless the columns are chosen (columns =,
# or a formula with data =), so that a year
# column is never fitted as a dimension.

.families <- c(gaussian = 0L, poisson = 1L, categorical = 2L, negbin = 3L, gamma = 4L,
               bernoulli = 5L)  # the last three: families.R
.flint <- 2^53  # whole numbers up to here are exact in a double

.is_whole <- function(v) is.finite(v) & v == floor(v)

# One whole number from `lowest` to `highest`; the message states both
# limits, and `why` (if given) where the upper one comes from.
.check_count <- function(x, name, lowest, highest = .int32_max, why = NULL) {
  if (!(is.numeric(x) && length(x) == 1L && !is.na(x) && .is_whole(x) && x >= lowest &&
        x <= highest))
    .fail(name, ": found ", paste(deparse(x), collapse = " "), "; expected one whole number ",
          "from ", lowest, " to ", format(highest, scientific = FALSE),
          if (!is.null(why)) paste0(" (", why, ")"))
  as.integer(x)
}

# The most states: K x K transition probabilities stay below 2^31 entries.
.max_states <- 46340L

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
  if (is.data.frame(x)) x <- .frame_observations(x, NULL)
  tsp <- stats::tsp(x)
  if (stats::is.ts(x))
    x <- if (is.matrix(x)) matrix(as.vector(x), nrow(x), dimnames = list(NULL, colnames(x)))
         else as.vector(x)
  if (family == "categorical") {
    obs <- .check_symbols(x, model)
    obs$tsp <- tsp
    return(obs)
  }
  x <- .all_na_as_double(x)
  .check_numeric(x, "x")
  if (!is.null(dim(x)) && !(is.matrix(x) && family %in% c("gaussian", "bernoulli")))
    .fail("x: found ", .describe_shape(x), "; expected ",
          if (family == "gaussian") "a vector or an n x d matrix"
          else if (family == "gamma") "a vector of positive values" else "a vector of counts")
  n <- NROW(x)
  d <- NCOL(x)
  if (n < 1L) .fail("x: found no observations; expected at least one")
  .check_size(n, d, "x")
  bad <- which(is.infinite(x))
  if (length(bad))
    .fail(.entry_name(x, bad[1L]), ": found ", format(x[bad[1L]]), "; expected finite numbers ",
          "(or NA for a missing value)")
  if (family == "poisson") {
    bad <- which(!is.na(x) & !(.is_whole(x) & x >= 0 & x < .flint))
    if (length(bad))
      .fail(.entry_name(x, bad[1L]), ": found ", format(x[bad[1L]], digits = 17),
            "; expected counts (whole numbers from 0 to 2^53)")
  }
  if (family %in% .more_families) .check_more_values(x, family)
  if (!is.null(model) && d != model$dim)
    .fail("x: found ", d, " columns, which disagrees with the model's ", model$dim,
          " dimensions; expected an n x ", model$dim, " matrix")
  values <- if (is.matrix(x)) as.double(t(x)) else as.double(x)
  list(values = values, n = n, dim = d, levels = NULL, colnames = colnames(x), tsp = tsp)
}

# A vector or matrix of NA alone is logical in R: as doubles, it is data
# whose every value is missing (which .check_gaps then names).
.all_na_as_double <- function(x) {
  if (is.logical(x) && length(x) && all(is.na(x))) storage.mode(x) <- "double"
  x
}

# The missing values of checked observations (orvanet_count_missing):
# list(values, rows), every missing value (a Gaussian row's missing
# dimensions each) and the positions missing whole.
.missing_counts <- function(obs, family) {
  r <- .C(C_orvr_count_missing, .families[[family]], as.integer(obs$dim), as.integer(obs$n),
          obs$values, count = 0, rows = 0, NAOK = TRUE)
  if (r$count < 0) .library_failure(.status[["argument"]])
  list(values = r$count, rows = r$rows)
}

# Whether each position of checked observations has some observed value.
.observed_rows <- function(obs, family) {
  width <- .obs_width(family, obs$dim)
  if (width == 1L) return(!is.na(obs$values))
  rowSums(!is.na(matrix(obs$values, obs$n, width, byrow = TRUE))) > 0
}

# Stops when a sequence of `lengths` has no observed value (naming it, and
# its positions); with `columns`, also when a Gaussian column has none (a
# fit has no start for it).
.check_gaps <- function(obs, lengths, family, columns = FALSE) {
  if (!anyNA(obs$values)) return(invisible(NULL))
  observed <- .observed_rows(obs, family)
  seen <- rowsum(as.double(observed), rep.int(seq_along(lengths), lengths), reorder = FALSE)
  empty <- which(seen[, 1L] == 0)
  if (length(empty)) {
    s <- empty[1L]
    if (length(lengths) == 1L)
      .fail("x: every observation is missing (NA); expected at least one observed value")
    first <- sum(lengths[seq_len(s - 1L)]) + 1
    .fail("x: sequence ", s, " (positions ", format(first, scientific = FALSE), " to ",
          format(first + lengths[s] - 1, scientific = FALSE), ") is entirely missing (NA); ",
          "expected at least one observed value in every sequence")
  }
  if (columns && family %in% c("gaussian", "bernoulli") && obs$dim > 1L) {
    values <- matrix(obs$values, obs$n, obs$dim, byrow = TRUE)
    empty <- which(colSums(!is.na(values)) == 0)
    if (length(empty)) {
      j <- empty[1L]
      name <- if (!is.null(obs$colnames) && nzchar(obs$colnames[j]))
        paste0(" (\"", obs$colnames[j], "\")") else ""
      .fail("x: column ", j, name, " is entirely missing (NA); expected at least one ",
            "observed value in every column (a fit has no start for it)")
    }
  }
  invisible(NULL)
}

# The most symbols M of the categorical family, the library's
# ORVANET_MAX_SYMBOLS (checked before anything of size M is made).
.max_symbols <- function() .Call(C_orvr_max_symbols)

# A character vector's symbols are its distinct values in the order of
# their bytes (sort(method = "radix"), the same in every locale): code 1 is
# the first of them. A factor's are its levels, in their order (unused
# levels included). With a model, the model's levels fix the codes.
.check_symbols <- function(x, model) {
  most <- .max_symbols()
  if (is.character(x))
    x <- factor(x, levels = sort(unique(x[!is.na(x)]), method = "radix"))
  if (is.factor(x)) {
    if (!is.null(model) && !is.null(model$levels) && !identical(levels(x), model$levels)) {
      unknown <- setdiff(levels(x), model$levels)
      if (length(unknown))
        .fail("x: found the level \"", unknown[1L], "\", which the model does not have; ",
              "expected levels among ", paste0("\"", model$levels, "\"", collapse = ", "))
      x <- factor(as.character(x), levels = model$levels)
    }
    if (is.null(model) && nlevels(x) > most)
      .fail("x: found a factor of ", nlevels(x), " levels; expected at most ", most,
            " (ORVANET_MAX_SYMBOLS, the most symbols of the categorical family)")
    levels <- levels(x)
    codes <- as.integer(x)
  } else {
    x <- .all_na_as_double(x)
    .check_numeric(x, "x")
    if (!is.null(dim(x)))
      .fail("x: found ", .describe_shape(x), "; expected a vector of symbols")
    finite <- x[is.finite(x)]
    m <- if (!is.null(model)) model$dim else if (length(finite)) min(max(finite), most) else 1
    bad <- which(!is.na(x) & !(.is_whole(x) & x >= 1 & x <= m))
    if (length(bad)) {
      v <- x[bad[1L]]
      .fail(.entry_name(x, bad[1L]), ": found ", format(v, digits = 17), if (is.null(model) &&
            isTRUE(is.finite(v) && v > most)) paste0(", more than the ", most, " symbols that ",
            "the categorical family takes at most (ORVANET_MAX_SYMBOLS)"), "; expected symbols 1..",
            format(m, scientific = FALSE),
            " (whole numbers, NA for a missing one), or a factor")
    }
    levels <- if (!is.null(model)) model$levels else NULL
    codes <- x
  }
  n <- length(codes)
  if (n < 1L) .fail("x: found no observations; expected at least one")
  .check_size(n, 1, "x")
  m <- if (!is.null(model)) model$dim else if (!is.null(levels)) length(levels)
       else if (all(is.na(codes))) 1L else max(codes, na.rm = TRUE)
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

# The family, matched by match.arg: the default vector gives "gaussian",
# and a unique abbreviation ("pois", "cat") its family.
.family_code <- function(family) {
  # "g" and "ga" meant the Gaussian before the gamma family came, and still do.
  if (is.character(family) && length(family) == 1L && family %in% c("g", "ga"))
    return("gaussian")
  matched <- if (is.character(family) && !anyNA(family))
    tryCatch(match.arg(family, names(.families)), error = function(e) NULL)
  if (is.null(matched))
    .fail("family: found ", paste(deparse(family), collapse = " "),
          "; expected \"gaussian\", \"poisson\", \"categorical\", \"negbin\", \"gamma\" or ",
          "\"bernoulli\" (or an abbreviation ",
          "of one, such as \"pois\")")
  matched
}

# --- choosing the observations of a data frame ----------------------------

# The observations of a formula `lhs ~ 1`: its left side evaluated in data
# (a data frame or list; NULL for the formula's environment), e.g.
# cbind(a, b) ~ 1 for two Gaussian dimensions or counts ~ 1.
.formula_observations <- function(formula, data, name = "x") {
  if (length(formula) != 3L)
    .fail(name, ": found the one-sided formula ", paste(deparse(formula), collapse = " "),
          "; expected the observations on the left, as in cbind(a, b) ~ 1")
  if (!identical(formula[[3L]], 1) && !identical(formula[[3L]], 1L))
    .fail(name, ": found the formula ", paste(deparse(formula), collapse = " "), "; expected ",
          "~ 1 on the right (a hidden Markov model has no covariates), as in cbind(a, b) ~ 1")
  if (!is.null(data) && !is.list(data))
    .fail("data: found ", .describe_shape(data), "; expected a data frame or a list")
  lhs <- formula[[2L]]
  tryCatch(eval(lhs, data, environment(formula)), error = function(e)
    .fail(name, ": the formula's left side ", paste(deparse(lhs), collapse = " "), " could ",
          "not be evaluated", if (!is.null(data)) " in data", ": ", conditionMessage(e)))
}

# The columns `columns` (names or whole-number indices) of a data frame or
# matrix x: one column as a vector (a factor stays a factor), several as a
# numeric matrix with their names.
.select_columns <- function(x, columns, name = "x") {
  if (!(is.data.frame(x) || is.matrix(x)))
    .fail("columns: given for ", name, ", ", .describe_shape(x), "; expected ", name,
          " to be a data frame or a matrix with columns to choose from")
  available <- colnames(x)
  if (is.character(columns) && length(columns) >= 1L && !anyNA(columns)) {
    missing <- setdiff(columns, available)
    if (length(missing))
      .fail("columns: found \"", missing[1L], "\", which ", name, " does not have; expected ",
            "names among ", paste0("\"", available, "\"", collapse = ", "))
    index <- match(columns, available)
  } else if (is.numeric(columns) && length(columns) >= 1L && all(.is_whole(columns)) &&
             all(columns >= 1 & columns <= ncol(x))) {
    index <- as.integer(columns)
  } else {
    .fail("columns: found ", paste(deparse(columns), collapse = " "), "; expected names of ",
          "columns of ", name, " or whole numbers from 1 to ", ncol(x))
  }
  if (anyDuplicated(index))
    .fail("columns: found column ", deparse(columns[anyDuplicated(index)]), " twice; ",
          "expected each column once")
  if (length(index) == 1L) return(if (is.data.frame(x)) x[[index]] else x[, index])
  picked <- if (is.data.frame(x)) x[index] else x[, index, drop = FALSE]
  if (is.data.frame(picked)) {
    for (j in seq_along(picked)) if (!is.numeric(picked[[j]]))
      .fail("columns: column \"", names(picked)[j], "\" of ", name, " is of class ",
            paste(class(picked[[j]]), collapse = "/"), "; expected numbers (several columns ",
            "are the dimensions of a Gaussian)")
    picked <- as.matrix(picked)
  }
  picked
}

# The observations of a data frame x: one column as a vector; more only
# through `columns` (a data frame of several columns, a year beside the
# values say, is never fitted whole).
.frame_observations <- function(x, columns, name = "x") {
  if (!is.null(columns)) return(.select_columns(x, columns, name))
  if (!is.data.frame(x)) return(x)
  if (ncol(x) == 1L) return(x[[1L]])
  .fail(name, ": found a data frame of ", ncol(x), " columns (",
        paste0("\"", names(x), "\"", collapse = ", "), "); expected one column, or the ",
        "columns chosen with columns = c(...) or a formula such as cbind(a, b) ~ 1 with ",
        "data =")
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
  if (!is.null(object$n_mix)) return(.gmm_to_c_model(object))
  if (!is.null(object$covariance) && object$covariance != "diag") return(.cov_to_c_model(object))
  k <- object$n_states
  params <- switch(object$family,
    gaussian = if (object$dim == 1L) c(object$means, object$variances)
               else c(t(object$means), t(object$variances)),
    poisson = object$rates,
    categorical = t(object$probs),
    .more_params(object))
  list(family = .families[[object$family]], K = k, dim = object$dim,
       init = as.double(object$init), pi = as.double(t(object$pi)), params = as.double(params))
}

# The user's form (an "orvanet_hmm" without fit results) of a library model.
.from_c_model <- function(cm, levels = NULL, colnames = NULL) {
  if (cm$family %in% .gmm_codes) return(.gmm_from_c_model(cm, colnames))
  if (cm$family %in% .gaussian_codes[-1L]) return(.cov_from_c_model(cm, colnames))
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
  } else if (family %in% .more_families) {
    object <- .more_from_params(object, p, k, d, colnames)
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

# The 1-based column of the observations `obs` whose spread a double
# cannot hold for a start (for a message): the first whose variance is
# not finite, or not zero and below the smallest normal double.
.column_out_of_range <- function(obs) {
  d <- obs$dim
  for (j in seq_len(d)) {
    v <- stats::var(obs$values[seq.int(j, by = d, length.out = obs$n)])
    if (obs$n > 1L && (!is.finite(v) || (v > 0 && v < .Machine$double.xmin))) return(j)
  }
  NA_integer_
}

# Stops for a failed call on data x at 1-based position t of all the data;
# `sequence` (from .sequence_of) names the sequence holding it. For
# ORVANET_ERR_RANGE, t is the 1-based column (when the library names one)
# and `obs` the observations, to say whether the spread is too large or
# too small. `log_lik` (when given) is the row of log-likelihoods of the
# observation at t under each state, to tell an observation that no state
# can have from one that only unreachable states can.
.data_failure <- function(status, t, family, sequence = NULL, obs = NULL, log_lik = NULL) {
  at <- paste0("position ", t, if (!is.null(sequence))
    paste0(" (sequence ", sequence[1L], ", its position ", sequence[2L], ")"))
  if (status == .status[["range"]]) {
    if (family != "gaussian")
      .fail("x: the data's spread is too large to start a fit (the mean of the values is ",
            "not finite); expected smaller values")
    j <- if (!is.null(obs) && !(t >= 1L && t <= obs$dim)) .column_out_of_range(obs) else t
    column <- if (is.null(obs) || obs$dim > 1L) {
      if (is.na(j) || j < 1L) "a column of x" else paste0("column ", j, " of x")
    } else "x"
    v <- if (!is.null(obs) && !is.na(j) && j >= 1L)
      stats::var(obs$values[seq.int(j, by = obs$dim, length.out = obs$n)]) else Inf
    if (is.finite(v))
      .fail("x: the spread of ", column, " is too small to start a fit: its variance is ",
            "below the smallest normal double (", format(.Machine$double.xmin, digits = 3),
            "); expected data on a larger scale (multiply x by a constant)")
    .fail("x: the spread of ", column, " is too large to start a fit: its variance is not ",
          "finite in doubles; expected data on a smaller scale (divide x by a constant)")
  }
  if (status == .status[["data"]])
    .fail("x: the observation at ", at, " lies outside the ", family, " family's support")
  # The library names the sequence, or the column, in t.
  if (status == .status[["all_missing"]])
    .fail("x: sequence ", t, " is entirely missing (NA); expected at least one observed value ",
          "in every sequence")
  if (status == .status[["dim_missing"]])
    .fail("x: column ", t, " is entirely missing (NA); expected at least one observed value ",
          "in every column")
  if (status %in% .status[c("zero_normaliser", "overflow", "prediction", "smoothed")])
    .fail("x: smoothing failed at ", at, ": ", switch(
      names(.status)[.status == status],
      zero_normaliser = if (!is.null(log_lik) && all(log_lik == -Inf))
        paste0("the observation there has zero likelihood under every state (", switch(family,
               gaussian = "it lies too far from every state's mean for a double",
               poisson = "a count that no state's rate can give",
               negbin = "a count that no state can give",
               gamma = "a value that no state can give",
               bernoulli = "marks that no state can give",
               categorical = "a symbol of probability 0 in every state"),
               "); expected observations that some state can give")
      else paste0("every state that can be reached there gives the observation zero ",
                  "likelihood; check the model's init and pi"),
      overflow = "the likelihood of the observation overflows",
      "the probabilities are not finite"))
  .library_failure(status)
}

# --- Baum-Welch, in pieces --------------------------------------------------

# The statistics of one sequence (library-form model, row-major values).
.estep <- function(cm, values, n) {
  r <- .C(C_orvr_estep, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params, as.integer(n),
          values, stats = double(.stats_size(cm$family, cm$K, cm$dim)), status = 0L,
          where = 0L, NAOK = TRUE)
  if (r$status != 0L) .data_failure(r$status, r$where + 1L, .family_name(cm$family))
  r$stats
}

# The statistics of several sequences (values end to end), one after the
# other in a vector of length(lengths) * .stats_size(...). For a failure's
# message, the sequences are those from index `first` of `n_seq` sequences,
# after `before` observations of all the data. `threads` as for hmm_fit.
.estep_many <- function(cm, values, lengths, first = 1L, before = 0, n_seq = length(lengths),
                        threads = 1L) {
  size <- .stats_size(cm$family, cm$K, cm$dim)
  r <- .C(C_orvr_estep_many, cm$family, cm$K, cm$dim, cm$init, cm$pi, cm$params,
          length(lengths), as.integer(lengths), values,
          stats = double(size * length(lengths)), status = 0L, where = 0L, failed = 0L,
          as.integer(threads), NAOK = TRUE)
  if (r$status != 0L) .estep_failure(r, cm, lengths, first, before, n_seq)
  r$stats
}

# Stops with the message of a failed many-sequence E-step `r` (status,
# where, failed): the sequence and the position within it, counted from
# `first` of `n_seq` sequences after `before` observations of all the data.
.estep_failure <- function(r, cm, lengths, first, before, n_seq) {
  t <- r$where + 1L
  sequence <- if (r$failed >= 0L && n_seq > 1L)
    c(first + r$failed, t - sum(lengths[seq_len(r$failed)]))
  .data_failure(r$status, before + t, .family_name(cm$family), sequence)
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
          as.integer(restart), status = 0L, where = 0L, NAOK = TRUE)
  if (r$status != 0L) .data_failure(r$status, r$where + 1L, .family_name(shape$family))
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
          var_floor = double(dim), status = 0L, where = 0L, NAOK = TRUE)
  if (r$status != 0L)
    .data_failure(r$status, r$where + 1L, "gaussian",
                  obs = list(values = values, n = n_total, dim = dim))
  r$var_floor
}

# The function that the library's fit calls after each E-step (restart
# 0-based, the E-steps of that restart done, their last log-likelihood):
# a progressr progressor of one step per E-step of every restart, which
# finishes when the caller returns; NULL without progressr. The steps a
# restart did not need are counted when the next one starts, so that the
# progress is that of the restarts done; the messages are those of the
# fit spread over workers.
.fit_progress <- function(n_init, n_iter, envir = parent.frame()) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(NULL)
  step <- progressr::progressor(steps = as.double(n_init) * (n_iter + 1), envir = envir)
  restart_now <- 0L
  done <- 0L
  function(restart, iteration, loglik) {
    if (restart != restart_now) {
      step(amount = n_iter + 1 - done)
      restart_now <<- restart
      done <<- 0L
    }
    step(amount = iteration - done,
         message = sprintf("restart %d of %d, iteration %d: log-likelihood %.10g",
                           restart + 1L, n_init, iteration - 1L, loglik))
    done <<- iteration
    invisible(NULL)
  }
}

# --- exported ------------------------------------------------------------

# The Gaussian variance floor: NULL for the library's default, else one
# value for every dimension or one per dimension, each finite and at least
# the smallest normal double. Returns the floor the library takes (-1 for
# its default).
.check_var_floor <- function(var_floor, family, dim) {
  if (is.null(var_floor)) return(-1)
  if (family != "gaussian")
    .fail("var_floor: found ", paste(deparse(var_floor), collapse = " "), " for the ", family,
          " family; expected NULL (a variance floor applies to the Gaussian family only)")
  if (!(is.numeric(var_floor) && is.null(dim(var_floor)) && length(var_floor) == 1L &&
        all(is.finite(var_floor)) && all(var_floor >= .Machine$double.xmin)))
    .fail("var_floor: found ", paste(deparse(var_floor), collapse = " "), "; expected NULL or ",
          "one finite number >= ", format(.Machine$double.xmin, digits = 17),
          " (the smallest normal double)")
  as.double(var_floor)
}

hmm_fit <- function(x, n_states, family = c("gaussian", "poisson", "categorical", "negbin",
                                           "gamma", "bernoulli"),
                    lengths = NULL, n_init = 1, n_iter = 200, tol = 1e-8, seed = NULL,
                    var_floor = NULL, parallel = FALSE, data = NULL, columns = NULL,
                    threads = getOption("orvanet.threads", 1L),
                    start = c("estimate", "stationary"), prior = NULL, fixed = NULL,
                    start_values = NULL, transition = NULL, switching = NULL,
                    switching_variance = TRUE, covariance = "diag", n_mix = 1, ...) {
  # family = "ar": Hamilton's Markov-switching autoregression (autoregression.R),
  # whose own arguments (order, switching_ar, ...) come through `...`; start
  # and switching_variance, named here for the other fits, are passed on.
  if (identical(family, "ar")) {
    if (!is.null(prior) || !is.null(fixed) || !is.null(start_values) || !is.null(switching))
      .fail("prior, fixed, start_values, switching: family = \"ar\" takes none of them")
    ar <- list(...)
    if (!is.null(transition)) ar$transition <- transition  # with data, as in a regression
    if (!is.null(data)) ar$data <- data
    if (!missing(start)) ar$start <- start
    if (!missing(switching_variance)) ar$switching_variance <- switching_variance
    return(do.call(.ar_fit, c(list(x, n_states, n_init = n_init, n_iter = n_iter, tol = tol,
                                   seed = seed, var_floor = var_floor), ar)))
  }
  if (...length() > 0L)
    .fail("unused arguments: ", paste(names(list(...)), collapse = ", "),
          " (they belong to family = \"ar\")")
  if (inherits(family, "orvanet_family")) {  # a family of one's own (family.R)
    if (!missing(start) || !is.null(prior) || !is.null(fixed) || !is.null(start_values))
      .fail("start, prior, fixed, start_values: a family of one's own (hmm_family) takes ",
            "their defaults only")
    return(.fit_user_family(x, n_states, family, lengths, n_init, n_iter, tol, seed))
  }
  threads_given <- !missing(threads)
  gmm <- .is_gmm_family(family)
  family <- if (gmm) "gaussian" else .family_code(family)
  if (.is_regression_call(x, transition)) {  # regression.R
    if (!is.null(prior) || !is.null(fixed) || !is.null(start_values))
      .fail("prior, fixed, start_values: a regression (a formula with covariates, or ",
            "transition =) takes their defaults only")
    return(.hmm_fit_regression(x, data, n_states, family, transition, switching,
                               switching_variance, lengths, n_init, n_iter, tol, seed, var_floor,
                               threads, .regression_start(start, transition)))
  }
  formula <- if (inherits(x, "formula")) x
  if (!is.null(formula)) {
    if (!is.null(columns))
      .fail("columns: given with a formula; expected one of the two (the formula's left ",
            "side chooses the columns)")
    x <- .formula_observations(formula, data)
  } else if (!is.null(data)) {
    .fail("data: given without a formula; expected x to be a formula such as ",
          "cbind(a, b) ~ 1, or data = NULL")
  } else if (!is.null(columns)) {
    # Kept by name where x has names, so that new data frames of another
    # layout give the same columns.
    chosen <- .select_columns(x, columns)
    if (!is.null(colnames(x)) && is.numeric(columns)) columns <- colnames(x)[columns]
    x <- chosen
  } else if (is.data.frame(x) && ncol(x) == 1L) {
    columns <- names(x)  # so that new data frames give the same column
  }
  obs <- .check_observations(x, family)
  k <- .check_count(n_states, "n_states", 1L, .max_states,
                    "the K x K transition matrix must have fewer than 2^31 entries")
  if (k > obs$n)
    .fail("n_states: found K = ", k, " with only ", obs$n, " observations; expected at ",
          "most one state per observation")
  lengths <- .check_lengths(lengths, obs$n)
  .check_gaps(obs, lengths, family, columns = TRUE)
  n_init <- .check_count(n_init, "n_init", 1L)
  n_iter <- .check_count(n_iter, "n_iter", 0L, .int32_max - 1)
  tol <- .check_tol(tol)
  seed <- .check_seed(seed)
  floor <- .check_var_floor(var_floor, family, obs$dim)
  parallel <- .check_parallel(parallel)
  threads <- .check_threads(threads)
  if (parallel) threads <- .threads_with_parallel(threads, threads_given)
  if (parallel && floor[1L] >= 0)
    .fail("var_floor: found ", paste(deparse(var_floor), collapse = " "), " with parallel = ",
          "TRUE; expected NULL (the fit spread over workers takes the default floor)")
  covariance <- .check_covariance(covariance, family, obs$dim, gmm)
  n_mix <- .check_mixture(n_mix, covariance, gmm, parallel)
  cm <- .c_shape(family, k, obs$dim)
  chain <- .chain_options(start, prior, fixed, start_values, family, k, obs$dim,
                          if (gmm) "gmm" else covariance)  # chain.R
  if (parallel && !is.null(chain))
    .fail("parallel: TRUE with start, prior, fixed or start_values; the fit spread over ",
          "workers takes their defaults only")
  if (gmm) {
    cm$family <- .gmm_codes[[covariance]]
    cm$dim <- as.integer((n_mix - 1L) * 1024L + obs$dim)
    cm$params <- double(.params_size(cm$family, k, cm$dim))
  } else if (covariance != "diag") {
    cm$family <- .covariance_codes[[covariance]]
    cm$params <- double(.params_size(cm$family, k, obs$dim))
  }
  # The chain's options carry a model of the fit's own layout (the
  # diagonal's until here) when no emission parameters are given.
  if (!is.null(chain) && bitwAnd(chain$given, 4L) == 0L) chain$params <- double(length(cm$params))
  if (parallel) {
    r <- .fit_loop(obs, cm, lengths, n_init, n_iter, tol, seed, parallel = TRUE)
    cm <- r$cm
    history <- r$history
    converged <- r$converged
  } else {
    r <- .Call(C_orvr_fit_call, cm$family, cm$K, cm$dim, lengths, obs$values, n_init, n_iter,
               tol, seed, floor, .fit_progress(n_init, n_iter), threads, chain)
    if (r$status != 0L) .chain_failure(r$status, chain)
    if (r$status != 0L)
      .data_failure(r$status, r$where + 1L, family, .sequence_of(r$where + 1L, lengths), obs)
    cm[c("init", "pi", "params")] <- r[c("init", "pi", "params")]
    history <- r$history
    converged <- r$converged
  }
  object <- .from_c_model(cm, obs$levels, obs$colnames)
  object$loglik <- .chain_loglik(history, object, obs, lengths, threads, chain)  # chain.R
  object$loglik_history <- history
  object <- .chain_record(object, start, fixed)  # chain.R
  object$converged <- converged
  object$n_iter <- length(history) - 1L
  object$seed <- seed
  object$nobs <- obs$n
  missing <- .missing_counts(obs, family)
  object$n_missing <- missing$values
  object$n_missing_rows <- missing$rows
  object$lengths <- lengths
  object$data <- obs
  object$formula <- formula
  object$columns <- columns
  object$call <- match.call()
  object
}

hmm_model <- function(family = c("gaussian", "poisson", "categorical", "negbin", "gamma",
                                 "bernoulli"), init, pi,
                      means = NULL, variances = NULL, rates = NULL, probs = NULL,
                      dispersions = NULL, shapes = NULL, covariance = "diag", covariances = NULL,
                      weights = NULL, component_means = NULL, component_covariances = NULL) {
  gmm <- .is_gmm_family(family)
  family <- if (gmm) "gaussian" else .family_code(family)
  .check_covariance(covariance, family, 1L, gmm)
  mixture_args <- c(weights = !is.null(weights), component_means = !is.null(component_means),
                    component_covariances = !is.null(component_covariances))
  if (!gmm && any(mixture_args))
    .fail(names(mixture_args)[mixture_args][1L], ": given without family = \"gmm\"; expected NULL")
  if (!is.null(covariances) && (gmm || covariance == "diag"))
    .fail("covariances: given with ", if (gmm) "family = \"gmm\"" else "covariance = \"diag\"",
          "; expected NULL (", if (gmm) "a mixture's are component_covariances"
          else "the diagonal Gaussian's are variances", ")")
  if (!is.null(variances) && (gmm || covariance != "diag"))
    .fail("variances: given with ", if (gmm) "family = \"gmm\"" else paste0("covariance = \"", covariance, "\""),
          "; expected NULL (give ", if (gmm) "component_covariances" else "covariances", ")")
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
    ok <- switch(name, means = is.finite(v),
                 variances = is.finite(v) & v >= .Machine$double.xmin,
                 rates = is.finite(v) & v >= 0)
    if (!all(ok)) {
      i <- which(!ok)[1L]
      .fail(if (is.matrix(v)) paste0(name, "[", paste(arrayInd(i, dim(v)), collapse = ", "), "]")
            else paste0(name, "[", i, "]"), ": found ", format(v[i]), "; expected ",
            switch(name, means = "finite values",
                   variances = paste0("finite values >= ", format(.Machine$double.xmin, digits = 17),
                                      " (the smallest normal double)"),
                   rates = "finite values >= 0"))
    }
    v
  }
  object <- list(family = family, n_states = k, dim = 1L, init = init, pi = pi)
  if (gmm || covariance != "diag") {  # covariance.R
    object <- if (gmm) .gmm_model(object, covariance, weights, component_means, component_covariances)
              else .cov_model(object, covariance, means, covariances)
  } else if (family %in% .more_families) {
    object <- .more_model(object, means, dispersions, shapes, rates, probs)
  } else if (family == "gaussian") {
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
    if (ncol(probs) > .max_symbols())
      .fail("probs: found ", ncol(probs), " columns (symbols); expected at most ",
            .max_symbols(), " (ORVANET_MAX_SYMBOLS, the most symbols of the categorical family)")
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
  object$call <- match.call()
  class(object) <- "orvanet_hmm"
  object
}
