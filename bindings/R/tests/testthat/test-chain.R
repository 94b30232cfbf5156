# hmm_fit's options for the chain: start = "stationary" (init the
# stationary distribution of pi, against an eigenvector computed here; the
# same maximum as the Python package reaches against statsmodels), priors
# (the history is the log-posterior), fixed groups and start_values (a warm
# start returns the given parameters scored), and the refused values.

eigen_stationary <- function(pi) {
  e <- eigen(t(pi))
  v <- Re(e$vectors[, which.min(abs(e$values - 1))])
  v / sum(v)
}

test_that("the stationary start keeps init at pi's stationary distribution", {
  fit <- hmm_fit(Nile, 2, start = "stationary", n_init = 20, seed = 1, tol = 1e-12,
                 n_iter = 2000)
  expect_equal(fit$init, eigen_stationary(fit$pi), tolerance = 1e-13)
  h <- fit$loglik_history
  expect_true(all(diff(h) >= -1e-10 * abs(h[length(h)])))
  # statsmodels' MarkovRegression maximum on these data (test_chain.py).
  expect_equal(as.numeric(logLik(fit)), -631.68674527, tolerance = 1e-9)
  expect_equal(fit$means, c(850.588, 1097.085), tolerance = 1e-5)
  free <- hmm_fit(Nile, 2, n_init = 20, seed = 1, tol = 1e-12, n_iter = 2000)
  expect_gt(as.numeric(logLik(free)), as.numeric(logLik(fit)))
  # init is not a free parameter: one fewer than the free fit's 7.
  expect_equal(attr(logLik(fit), "df"), 6)
  expect_equal(attr(logLik(free), "df"), 7)
  fixed <- hmm_fit(Nile, 2, start = "stationary", fixed = "emission", seed = 1)
  expect_equal(attr(logLik(fixed), "df"), 2)
  # A given pi without a unique stationary distribution.
  expect_error(hmm_fit(Nile, 2, start = "stationary", start_values = list(pi = diag(2))),
               "pi: has no unique stationary distribution")
})

test_that("a warm start with no iterations returns the given parameters scored", {
  given <- hmm_model("gaussian", init = c(0.3, 0.7), pi = matrix(c(0.9, 0.2, 0.1, 0.8), 2),
                     means = c(1000, 800), variances = c(2e4, 1e4))
  for (start in c("estimate", "stationary")) {
    fit <- hmm_fit(Nile, 2, n_iter = 0, start = start, start_values = given)
    expect_identical(fit$pi, given$pi)
    expect_identical(fit$means, given$means)  # not relabelled
    expect_identical(fit$variances, given$variances)
    want <- if (start == "estimate") given$init else eigen_stationary(given$pi)
    expect_equal(fit$init, want, tolerance = 1e-15)
    scored <- given
    scored$init <- fit$init
    expect_identical(as.numeric(logLik(fit)), as.numeric(logLik(scored, newdata = Nile)))
  }
})

test_that("fixed groups keep their bits, given or from the data's start", {
  given <- hmm_model("gaussian", init = c(0.3, 0.7), pi = matrix(c(0.9, 0.2, 0.1, 0.8), 2),
                     means = c(1000, 800), variances = c(2e4, 1e4))
  cases <- list(list(fixed = "init", kept = "init"), list(fixed = "pi", kept = "pi"),
                list(fixed = "emission", kept = c("means", "variances")),
                list(fixed = c("init", "pi"), kept = c("init", "pi")))
  for (case in cases) {
    fit <- hmm_fit(Nile, 2, n_iter = 30, fixed = case$fixed, start_values = given)
    for (name in case$kept) expect_identical(fit[[name]], given[[name]], label = name)
    free <- setdiff(c("pi", "means"), case$kept)
    for (name in free) expect_false(identical(fit[[name]], given[[name]]), label = name)
  }
  # A partial list of start values: the rest starts from the data.
  fit <- hmm_fit(Nile, 2, n_iter = 10, fixed = "pi", start_values = list(pi = given$pi))
  expect_identical(fit$pi, given$pi)
})

test_that("priors make the fit a MAP and its history the log-posterior", {
  a0 <- c(2, 3)
  a <- matrix(c(4, 1.5, 2, 6), 2)
  kappa <- 20
  fit <- hmm_fit(Nile, 2, seed = 1, tol = 1e-12, prior = list(init = a0, pi = a,
                                                                 stickiness = kappa))
  h <- fit$loglik_history
  expect_true(all(diff(h) >= -1e-10 * abs(h[length(h)])))
  alpha <- a + kappa * diag(2)
  log_prior <- sum((a0 - 1) * log(fit$init)) + sum((alpha - 1) * log(fit$pi))
  expect_equal(h[length(h)], as.numeric(logLik(fit)) + log_prior, tolerance = 1e-13)
  plain <- hmm_fit(Nile, 2, seed = 1, tol = 1e-12)
  sticky <- hmm_fit(Nile, 2, seed = 1, tol = 1e-12, prior = list(stickiness = kappa))
  expect_true(all(diag(sticky$pi) > diag(plain$pi)))
  ones <- hmm_fit(Nile, 2, seed = 1, tol = 1e-12, prior = list(init = 1, pi = 1))
  expect_identical(ones$loglik_history, plain$loglik_history)
})

test_that("bad chain options are refused by name", {
  cases <- list(
    list(args = list(start = "steady"), msg = "start: found \"steady\""),
    list(args = list(prior = list(init = 0)), msg = "prior\\$init: found 0"),
    list(args = list(prior = list(pi = matrix(1, 3, 3))), msg = "prior\\$pi: found"),
    list(args = list(prior = list(stickiness = -1)), msg = "prior\\$stickiness: found -1"),
    list(args = list(prior = list(sticky = 1)), msg = "prior: found"),
    list(args = list(fixed = "means"), msg = "fixed: found \"means\""),
    list(args = list(start_values = list(means = c(1, 2))), msg = "go together"),
    list(args = list(start_values = hmm_model("poisson", c(0.5, 0.5), diag(2), rates = 1:2)),
         msg = "start_values: a poisson model"),
    list(args = list(start_values = list(variances = c(1, -1), means = 1:2)),
         msg = "variances\\[2\\]"),
    list(args = list(parallel = TRUE, fixed = "pi"), msg = "parallel: TRUE with start"),
    list(args = list(family = hmm_family("flat", loglik = function(x, p) matrix(0, length(x), 2),
                                         mstep = function(x, w, p) p, init = function(x, k) 0),
                     start = "stationary"),
         msg = "a family of one's own \\(hmm_family\\) takes their defaults only"))
  for (case in cases)
    expect_error(do.call(hmm_fit, c(list(Nile, 2), case$args)), case$msg)
})
