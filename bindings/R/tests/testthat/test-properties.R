# Malformed input at every exported function, as a table of seeded random
# cases: a valid chain with one argument spoiled (a random shape, another
# type, a special value, a list, a data frame, a factor, a value of the
# wrong kind, values scaled to the edge of the double range). Whatever it
# gets, a call must either return valid results (double matrices of the
# expected dimensions, finite, not negative, filtered rows summing to 1) or
# stop with an error whose message starts with one of the function's
# arguments, as "name: found ...; expected ...", and names the argument
# that was spoiled; and it must leave every argument exactly as it was.
# The unspoiled chain of each case goes through, so that an error comes from
# the spoiled argument.

arguments <- list(hmm_forward = c("emis", "init", "pi", "method"), hmm_backward = c("filtered", "pi", "method"),
                  hmm_smooth = c("emis", "init", "pi", "method"))

# Values for method: the valid ones, then others.
methods <- list("fast", "plain", c("fast", "plain"), "quick", "", NA_character_, character(0), NULL, 1, TRUE,
                list("fast"), factor("fast"), c("quick", "fast"))
valid_method <- function(m) is.character(m) && length(m) >= 1 && isTRUE(m[1] %in% c("fast", "plain"))

na_payload <- NA_real_
specials <- list(NA_real_, NaN, Inf, -Inf, -1, -0.25, -5e-324, NA_integer_)
edges <- c(0, 5e-324, 2.2250738585072014e-308, 1e-300, 1, 1e300, 1.7976931348623157e308)

random_likelihoods <- function(n, k) {
  v <- runif(n * k)
  pick <- runif(n * k)
  v[pick < 0.15] <- sample(edges, sum(pick < 0.15), replace = TRUE)
  v[pick > 0.9] <- runif(sum(pick > 0.9), 1e-320, 1e-290)
  matrix(v, n, k)
}
random_distribution <- function(k) { w <- runif(k, 0.01, 1); w / sum(w) }

# The value `x` (valid for its argument) spoiled in one of many ways, or
# given in another valid form: list(value, how, valid form?).
spoil <- function(x) {
  how <- sample(c("as is", "special value", "type", "shape", "list", "data frame", "factor",
                  "wrong kind", "integer", "scaled up", "scaled down", "zeros", "empty",
                  "transposed", "names"), 1)
  valid <- how %in% c("as is", "integer", "names")
  value <- switch(how,
    "as is" = x,
    "special value" = { x[sample(length(x), 1)] <- specials[[sample(length(specials), 1)]]; x },
    "type" = switch(sample(4, 1),
                    { storage.mode(x) <- "character"; x },
                    { x > 0.5 },
                    { x + 0i },
                    { mode(x) <- "list"; x }),
    "shape" = {
      d <- sample(0:4, sample(0:3, 1), replace = TRUE)
      if (length(d) == 0) 0.5 else array(0.5, d)
    },
    "list" = as.list(x),
    "data frame" = {
      df <- as.data.frame(if (is.matrix(x)) x else t(x))
      if (sample(2, 1) == 1) df[[1]] <- as.character(df[[1]])
      df
    },
    "factor" = factor(x),
    "wrong kind" = list(NULL, "0.5", TRUE, sum, new.env(), quote(x), list(), 1:3 > 1,
                        as.Date("2020-01-01"))[[sample(9, 1)]],
    "integer" = { y <- round(x * 3); storage.mode(y) <- "integer"; y },
    "scaled up" = x * 1e300,
    "scaled down" = x * 1e-300,
    "zeros" = x * 0,
    "empty" = if (is.matrix(x)) x[0, , drop = FALSE] else numeric(0),
    "transposed" = if (is.matrix(x)) t(x) else matrix(x, 1),
    "names" = { if (is.matrix(x)) dimnames(x) <- list(NULL, paste0("s", seq_len(ncol(x))))
                else names(x) <- paste0("s", seq_along(x)); x })
  # A transposed square matrix, or an integer version of a chain that
  # rounds to a valid one, is still a valid argument.
  if (how == "transposed" && is.matrix(x) && nrow(x) == ncol(x)) valid <- TRUE
  list(value = value, how = how, valid = valid)
}

# Each check gives NULL, or what is wrong, so that the table can report every
# bad case at once.
valid_sequence <- function(a, n, k, what) {
  if (!(is.matrix(a) && is.double(a))) return(paste(what, "is not a double matrix"))
  if (!identical(dim(a), c(n, k)))
    return(sprintf("%s has dimensions %s, not %d x %d", what, paste(dim(a), collapse = " x "), n, k))
  if (!(all(is.finite(a)) && all(a >= 0))) return(paste(what, "has entries that are not finite or negative"))
  NULL
}

check_result <- function(fn, args, r) {
  if (fn == "hmm_backward") {
    n <- NROW(as.matrix(args$filtered)); k <- NCOL(as.matrix(args$filtered))
    return(c(valid_sequence(r$smoothed, n, k, "smoothed"), valid_sequence(r$predicted, n, k, "predicted")))
  }
  e <- as.matrix(args$emis)
  f <- if (fn == "hmm_forward") r else r$filtered
  problems <- valid_sequence(f, nrow(e), ncol(e), "filtered")
  if (is.null(problems) && !all(abs(rowSums(f) - 1) <= 1e-12 * ncol(e)))
    problems <- "filtered rows do not sum to 1"
  if (fn == "hmm_smooth") {
    problems <- c(problems, valid_sequence(r$smoothed, nrow(e), ncol(e), "smoothed"),
                  valid_sequence(r$predicted, nrow(e), ncol(e), "predicted"))
    if (!(is.double(r$loglik) && length(r$loglik) == 1 && is.finite(r$loglik)))
      problems <- c(problems, "loglik is not one finite double")
  }
  problems
}

# Messages the table lets through although they name no argument: none
# today. A known fault would be listed here, with a test at the end of this
# file.
known <- character(0)

# Runs one case: list(outcome = "value", "error" or "known", problems).
run_case <- function(fn, args, spoilt) {
  before <- args
  outcome <- tryCatch(list(value = suppressWarnings(do.call(fn, args, quote = TRUE))),
                      error = function(e) list(error = conditionMessage(e)))
  problems <- NULL
  for (a in names(args))
    if (!identical(args[[a]], before[[a]], num.eq = FALSE, single.NA = FALSE))
      problems <- c(problems, paste("changed", a))
  if (is.null(outcome$error))
    return(list(outcome = "value", problems = c(problems, check_result(fn, args, outcome$value))))
  m <- outcome$error
  if (any(vapply(known, grepl, logical(1), x = m))) return(list(outcome = "known", problems = problems))
  lead <- paste0("^(", paste(arguments[[fn]], collapse = "|"), ")(\\[[0-9, ]+\\])?: ")
  if (!grepl(lead, m)) problems <- c(problems, paste("the message does not start with an argument:", m))
  else if (!is.null(spoilt) && !grepl(paste0("\\b", spoilt, "\\b"), m))
    problems <- c(problems, paste("the message does not name", spoilt, ":", m))
  list(outcome = "error", problems = problems)
}

test_that("every function returns valid results or names the spoiled argument, and changes nothing", {
  set.seed(20240613)
  outcomes <- character(0)
  bad <- character(0)
  cases <- 0
  while (cases < 900) {
    fn <- sample(names(arguments), 1)
    n <- sample(1:6, 1); k <- sample(1:5, 1)
    emis <- random_likelihoods(n, k)
    init <- random_distribution(k)
    pi <- t(vapply(seq_len(k), function(i) random_distribution(k), numeric(k)))
    if (fn == "hmm_backward") {
      f <- tryCatch(suppressWarnings(hmm_forward(emis, init, pi)), error = function(e) emis)
      args <- list(filtered = if (runif(1) < 0.5) f else emis, pi = pi)
    } else {
      args <- list(emis = emis, init = init, pi = pi)
    }
    base <- tryCatch({ suppressWarnings(do.call(fn, args)); TRUE }, error = function(e) FALSE)
    if (!base) next
    cases <- cases + 1
    target <- sample(c(names(args), "method"), 1)
    s <- if (target == "method") {
      m <- methods[[sample(length(methods), 1)]]
      list(value = m, how = paste(deparse(m), collapse = " "), valid = valid_method(m))
    } else suppressWarnings(spoil(args[[target]]))
    args[target] <- list(s$value)
    r <- run_case(fn, args, if (s$valid) NULL else target)
    outcomes <- c(outcomes, r$outcome)
    if (length(r$problems))
      bad <- c(bad, sprintf("case %d: %s, %s %s (n = %d, K = %d): %s", cases, fn, target, s$how, n, k,
                            paste(r$problems, collapse = "; ")))
  }
  expect(length(bad) == 0, paste(c(sprintf("%d of %d cases went wrong:", length(bad), cases), head(bad, 20)),
                                 collapse = "\n"))
  # Worth its name only if both outcomes occur often.
  expect_gt(sum(outcomes == "value"), 100)
  expect_gt(sum(outcomes == "error"), 300)
})

# --- cases that once went wrong, one each -----------------------------------

test_that("an overflowing prediction in hmm_backward is reported against pi", {
  expect_error(suppressWarnings(hmm_backward(rbind(c(0, 1e300), c(0, 1)), matrix(5e299, 2, 2))),
               "^pi: the prediction at position 2 overflows")
})

test_that("overflowing smoothing in hmm_smooth is reported against emis, on both paths", {
  # pi's rows sum to 1; a prediction of 1.8e-310 (subnormal, not zero)
  # divides a normal smoothed value.
  emis <- cbind(c(1.7976931348623157e308, 6.7834689281880854e-291, 0.79132512188516557,
                  0.46579359564930201, 8.8199082529172308e-291),
                c(0.78871944546699524, 0.29116684757173061, 0.32258746493607759,
                  0.094024312915280461, 0.71263746242038906))
  for (method in c("fast", "plain"))
    expect_error(hmm_smooth(emis, c(0.95971269104647416, 0.040287308953525898), rbind(c(1, 0), c(2 / 3, 1 / 3)),
                            method = method),
                 "^emis: the smoothed probabilities at position 1 are not finite")
})
