# Missing observations: NA (or NaN) in x is a gap that every method takes
# (fits and their $n_missing, predict, logLik, fitted, residuals, threads
# and the fit through future); smoothing at a gap is the chain's two-sided
# prediction, held against a plain forward-backward written here; the
# golden Nile fit with gaps, bit for bit; simulate's mask; ts inputs keep
# their time base; a sequence or column with nothing observed, and
# infinities, are refused, naming them.

no_call <- function(fit) fit[names(fit) != "call"]
nile <- as.numeric(datasets::Nile)

set.seed(17)
chain_state <- rep(rep(1:3, c(30, 25, 20)), 4)
n_all <- length(chain_state)
with_na <- function(x, at, value = NA) { x[at] <- value; x }

gap_cases <- list(
  # name, x (with its gaps), family, lengths
  list("Gaussian, scattered", with_na(c(-2, 0, 3)[chain_state] + rnorm(n_all), seq(7, n_all, 11)),
       "gaussian", NULL),
  list("Gaussian, runs at the ends of sequences",
       with_na(c(-2, 0, 3)[chain_state] + rnorm(n_all), c(1:4, 97:110, 297:300)),
       "gaussian", c(100, 100, 100)),
  list("Gaussian, NaN", with_na(c(-2, 0, 3)[chain_state] + rnorm(n_all), 50:52, NaN),
       "gaussian", NULL),
  list("Gaussian, 2 dimensions, partial and whole rows",
       with_na(cbind(a = c(0, 5, 9)[chain_state], b = c(1, 1, -3)[chain_state]) +
                 matrix(rnorm(2 * n_all), n_all),
               c(3, 40, 41, 88, n_all + c(3, 9, 150, 151, 240))),
       "gaussian", c(150, 150)),
  list("Poisson", with_na(rpois(n_all, c(1, 6, 15)[chain_state]), c(2, 30:33, 299)), "poisson",
       c(120, 180)),
  list("categorical, factor",
       with_na(factor(c("a", "b", "c")[ifelse(runif(n_all) < 0.8, chain_state, 1)]),
               c(10, 11, 200)), "categorical", NULL),
  list("categorical, character",
       with_na(c("x", "y", "z")[ifelse(runif(n_all) < 0.8, chain_state, 2)], c(1, 77, 300)),
       "categorical", c(100, 200)),
  list("categorical, codes", with_na(ifelse(runif(n_all) < 0.8, chain_state, 3), 150:160),
       "categorical", NULL))

# The positions (rows) with each value missing, per dimension.
missing_matrix <- function(x) as.matrix(is.na(if (is.factor(x)) as.integer(x) else x))

test_that("every method takes gaps, and the fit counts them", {
  for (case in gap_cases) {
    name <- case[[1]]; x <- case[[2]]; family <- case[[3]]; lengths <- case[[4]]
    fit <- hmm_fit(x, 3, family, lengths, n_init = 2, n_iter = 30, seed = 4)
    gaps <- missing_matrix(x)
    expect_identical(fit$n_missing, as.double(sum(gaps)), label = name)
    expect_identical(fit$n_missing_rows, as.double(sum(rowSums(!gaps) == 0)), label = name)
    expect_true(all(diff(fit$loglik_history) > -1e-8 * abs(fit$loglik)), label = name)
    expect_output(print(fit), "observations in [0-9]+ sequences? \\([0-9]+ missing", label = name)
    expect_output(print(summary(fit)), "\\([0-9]+ missing", label = name)
    # The fitted data score the fit's log-likelihood, bit for bit.
    expect_identical(as.double(logLik(fit, x, lengths = lengths)), fit$loglik, label = name)
    path <- predict(fit)
    post <- predict(fit, type = "posterior")
    expect_true(all(path %in% 1:3) && all(is.finite(post)), label = name)
    expect_equal(rowSums(post), rep(1, n_all), tolerance = 1e-12, label = name)
    # Residuals: NA exactly at the missing values; fitted values everywhere.
    z <- as.matrix(residuals(fit))
    expect_identical(unname(is.na(z)), unname(gaps), label = name)
    expect_true(all(is.finite(as.matrix(fitted(fit)))), label = name)
    # The same bits on threads, and through the loop run from R.
    expect_identical(no_call(hmm_fit(x, 3, family, lengths, n_init = 2, n_iter = 30, seed = 4,
                                     threads = 3)), no_call(fit), label = name)
    expect_identical(predict(fit, type = "posterior", threads = 2), post, label = name)
    if (requireNamespace("future.apply", quietly = TRUE)) {
      old <- future::plan(future::sequential)
      expect_identical(no_call(hmm_fit(x, 3, family, lengths, n_init = 2, n_iter = 30, seed = 4,
                                       parallel = TRUE)), no_call(fit), label = name)
      future::plan(old)
    }
  }
})

test_that("a fit without gaps reports none", {
  fit <- hmm_fit(nile, 2, seed = 1)
  expect_identical(fit$n_missing, 0)
  expect_false(any(grepl("missing", capture.output(print(fit), print(summary(fit))))))
})

# A plain forward-backward in R on likelihoods e (n x K, a row of ones at a
# position missing whole): the smoothed probabilities, and the two-sided
# prediction at each position t, (f[t - 1] pi) * beta[t] normalised, which
# does not look at observation t.
plain_posterior <- function(e, init, pi) {
  n <- nrow(e); k <- ncol(e)
  f <- matrix(0, n, k); b <- matrix(1, n, k)
  for (t in seq_len(n)) {
    p <- if (t == 1) init else as.vector(f[t - 1, ] %*% pi)
    f[t, ] <- p * e[t, ] / sum(p * e[t, ])
  }
  for (t in rev(seq_len(n - 1))) {
    b[t, ] <- as.vector(pi %*% (e[t + 1, ] * b[t + 1, ]))
    b[t, ] <- b[t, ] / sum(b[t, ])
  }
  smoothed <- f * b / rowSums(f * b)
  two_sided <- t(vapply(seq_len(n), function(t) {
    p <- (if (t == 1) init else as.vector(f[t - 1, ] %*% pi)) * b[t, ]
    p / sum(p)
  }, double(k)))
  list(smoothed = smoothed, two_sided = two_sided)
}

test_that("smoothing at a gap is the chain's two-sided prediction", {
  pi <- rbind(c(0.8, 0.15, 0.05), c(0.1, 0.7, 0.2), c(0.3, 0.1, 0.6))
  init <- c(0.2, 0.5, 0.3)
  means <- rbind(c(-1, 4), c(1, 0), c(3, 2))
  variances <- rbind(c(1, 2), c(0.5, 1), c(2, 0.5))
  m <- hmm_model("gaussian", init, pi, means = means, variances = variances)
  x <- simulate(m, n = 60, seed = 9)[[1]]
  x[c(1, 2, 20:24, 60), ] <- NA       # rows missing whole, at both ends and a run
  x[c(10, 33), 1] <- NA               # one dimension missing
  x[41, 2] <- NA
  e <- matrix(1, 60, 3)
  for (s in 1:3) for (q in 1:2) {
    d <- dnorm(x[, q], means[s, q], sqrt(variances[s, q]))
    e[, s] <- e[, s] * ifelse(is.na(d), 1, d)  # the observed dimensions' marginal
  }
  ref <- plain_posterior(e, init, pi)
  post <- predict(m, x, type = "posterior")
  expect_equal(unname(post), ref$smoothed, tolerance = 1e-12)
  whole <- c(1, 2, 20:24, 60)
  expect_equal(unname(post[whole, ]), ref$two_sided[whole, ], tolerance = 1e-12)
  # Decoding runs through the gaps as on those likelihoods.
  expect_identical(as.vector(predict(m, x)), hmm_viterbi(e, init, pi)$path)
  # fitted at a gap is the posterior mean (the imputation).
  expect_equal(unname(fitted(m, x)[whole, ]), ref$smoothed[whole, ] %*% means, tolerance = 1e-12)
  # logLik: the observed values' log-likelihood.
  expect_equal(as.double(logLik(m, x)), {
    z <- 0; p <- init
    for (t in 1:60) { v <- sum(p * e[t, ]); z <- z + log(v); p <- as.vector((p * e[t, ] / v) %*% pi) }
    z
  }, tolerance = 1e-12)
})

test_that("the Nile fit with gaps is the golden one, bit for bit", {
  path <- test_path("golden", "nile_gaussian_k2_seed1_gaps.txt")
  skip_if_not(file.exists(path), "the golden file is not carried")
  golden <- read_golden(path)
  x <- nile
  x[c(seq(5, 95, 10), 61:65)] <- NA  # the 0-based positions t %% 10 == 4 and 60 to 64
  fit <- hmm_fit(x, 2, n_init = 4, n_iter = 200, tol = 1e-8, seed = 1)
  expect_identical(fit$init, golden$init)
  expect_identical(as.double(t(fit$pi)), golden$pi)
  expect_identical(fit$means, golden$means)
  expect_identical(fit$variances, golden$variances)
  expect_identical(fit$loglik, golden$loglik)
  expect_identical(fit$loglik_history, golden$history)
  expect_identical(length(fit$loglik_history), golden$n_history)
  expect_identical(fit$converged, golden$converged == 1L)
  expect_identical(fit$n_missing, as.double(golden$missing))
})

test_that("NA is a gap, not a symbol, for characters and factors", {
  fit <- hmm_fit(c("b", NA, "a", "NA", "b", NA, "a"), 2, "categorical", seed = 1)
  expect_identical(fit$levels, c("NA", "a", "b"))  # the string "NA" is a symbol
  expect_identical(fit$n_missing, 2)
  f <- factor(c("u", NA, "v", "u"), levels = c("u", "v", "w"))
  fit <- hmm_fit(f, 1, "categorical", seed = 1)
  expect_identical(fit$levels, c("u", "v", "w"))
  expect_identical(unname(fit$probs[1, ]), c(2, 1, 0) / 3)
  expect_identical(is.na(residuals(fit)), is.na(f))
})

test_that("a ts with gaps keeps its time base", {
  y <- datasets::Nile
  y[c(3, 40:45)] <- NA
  fit <- hmm_fit(y, 2, seed = 1)
  for (r in list(predict(fit), predict(fit, type = "posterior"), fitted(fit), residuals(fit)))
    expect_identical(stats::tsp(r), stats::tsp(datasets::Nile))
  expect_identical(which(is.na(residuals(fit))), c(3L, 40:45))
})

test_that("simulate leaves NA where the mask says, the other values unchanged", {
  m2 <- hmm_model("gaussian", c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)),
                  means = rbind(c(a = 0, b = 1), c(3, -1)), variances = rbind(c(1, 1), c(2, 1)))
  models <- list(
    m2,
    hmm_model("gaussian", c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3),
              variances = c(1, 2)),
    hmm_model("poisson", c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), rates = c(1, 8)),
    hmm_model("categorical", c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)),
              probs = rbind(c(p = 0.7, q = 0.3), c(0.1, 0.9))))
  rows <- rep(c(FALSE, TRUE, FALSE, FALSE), 10)
  for (m in models) {
    plain <- simulate(m, nsim = 2, n = 40, seed = 6)
    masked <- simulate(m, nsim = 2, n = 40, seed = 6, mask = rows)
    expect_identical(attr(masked, "states"), attr(plain, "states"))
    for (j in 1:2) {
      got <- as.matrix(if (is.factor(masked[[j]])) as.character(masked[[j]]) else masked[[j]])
      want <- as.matrix(if (is.factor(plain[[j]])) as.character(plain[[j]]) else plain[[j]])
      expect_true(all(is.na(got[rows, ])))
      expect_false(any(is.nan(got)))  # R's NA, not NaN
      expect_identical(got[!rows, ], want[!rows, ])
    }
  }
  # A value mask for two dimensions; n from the mask.
  values <- matrix(FALSE, 40, 2)
  values[cbind(c(1, 5, 5, 40), c(1, 1, 2, 2))] <- TRUE
  masked <- simulate(m2, seed = 6, mask = values)[[1]]
  plain <- simulate(m2, n = 40, seed = 6)[[1]]
  expect_identical(is.na(masked), is.na(plain) | values)
  expect_identical(masked[!values], plain[!values])
  # A simulation study of gappy data: the fit's own mask, one call.
  y <- nile
  y[c(seq(5, 95, 10), 61:65)] <- NA
  fit <- hmm_fit(y, 2, seed = 1)
  expect_identical(is.na(simulate(fit, seed = 2, mask = is.na(y))[[1]]), is.na(y))
  refusals <- list(
    list(quote(simulate(m2, n = 40, mask = 1:40)), "^mask: found type integer"),
    list(quote(simulate(m2, n = 40, mask = c(NA, rows[-1]))), "^mask: found NA at 1"),
    list(quote(simulate(m2, n = 30, mask = rows)), "^mask: found a vector of length 40; expected a vector of n = 30 values \\(a position each\\) or an 30 x 2 matrix"),
    list(quote(simulate(m2, mask = matrix(TRUE, 40, 3))), "^mask: found a 40 x 3 matrix; expected an 40 x 2 matrix or a vector of n = 40 values"),
    list(quote(simulate(models[[3]], mask = matrix(TRUE, 40, 2))), "^mask: found a 40 x 2 matrix; expected a vector of n = 40 values"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("nothing observed in a sequence or a column, and infinities, are refused", {
  fit <- hmm_fit(nile, 2, seed = 1)
  m <- hmm_model("poisson", c(0.5, 0.5), diag(2), rates = c(1, 2))
  refusals <- list(
    list(quote(hmm_fit(c(1, 2, NA, NA, 5), 1, lengths = c(2, 2, 1))),
         "^x: sequence 2 \\(positions 3 to 4\\) is entirely missing \\(NA\\); expected at least one observed value in every sequence$"),
    list(quote(hmm_fit(c(NA, NA, NA), 1)), "^x: every observation is missing \\(NA\\)"),
    list(quote(hmm_fit(NA, 1)), "^x: every observation is missing \\(NA\\)"),
    list(quote(hmm_fit(cbind(a = c(1, 2, NA), b = c(NA, NA, 5), c = NA), 1)),
         "^x: column 3 \\(\"c\"\\) is entirely missing \\(NA\\); expected at least one observed value in every column"),
    list(quote(hmm_fit(cbind(c(1, 2, 3), NA), 1)), "^x: column 2 is entirely missing \\(NA\\)"),
    list(quote(hmm_fit(factor(c("a", NA, NA, "b")), 1, "categorical", lengths = c(1, 2, 1))),
         "^x: sequence 2 \\(positions 2 to 3\\) is entirely missing"),
    list(quote(predict(fit, c(1, NA, NA), lengths = c(1, 2))), "^x: sequence 2 \\(positions 2 to 3\\) is entirely missing"),
    list(quote(logLik(fit, c(NA, NA))), "^x: every observation is missing"),
    list(quote(residuals(fit, c(NA, 900, NA, NA), lengths = c(2, 2))), "^x: sequence 2 \\(positions 3 to 4\\)"),
    list(quote(hmm_fit(c(1, NA, Inf), 1)), "^x\\[3\\]: found Inf; expected finite numbers \\(or NA for a missing value\\)"),
    list(quote(hmm_fit(cbind(c(1, NA), c(-Inf, 2)), 1)), "^x\\[1, 2\\]: found -Inf; expected finite numbers"),
    list(quote(hmm_fit(c(1, NA, Inf), 1, "poisson")), "^x\\[3\\]: found Inf; expected finite numbers"),
    list(quote(hmm_fit(c(1, NA, Inf), 1, "categorical")), "^x\\[3\\]: found Inf; expected symbols 1..1"),
    list(quote(predict(m, c(1, NA, Inf))), "^x\\[3\\]: found Inf; expected finite numbers"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # A column missing in new data leaves the observed dimensions' marginal,
  # the model of that dimension alone, bit for bit; it is not an error.
  fit2 <- hmm_fit(cbind(a = nile, b = rev(nile)), 2, seed = 1)
  alone <- hmm_model("gaussian", fit2$init, fit2$pi, means = fit2$means[, "a"],
                     variances = fit2$variances[, "a"])
  expect_identical(predict(fit2, cbind(a = nile, b = NA), type = "posterior"),
                   predict(alone, nile, type = "posterior"))
  expect_identical(logLik(fit2, cbind(a = nile, b = NA))[1], logLik(alone, nile)[1])
})

test_that("plots of gappy data draw, leaving the gaps out of the residuals", {
  y <- datasets::Nile
  y[c(5, 40:44)] <- NA
  fit <- hmm_fit(y, 2, seed = 1)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, "residuals"), fit)
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
})
