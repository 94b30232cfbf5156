# hmm_fit's emission priors in `prior` (means, means_weight, variances,
# variances_weight for the diagonal Gaussian; rates, rates_weight for the
# Poisson): one MAP M-step against the closed form computed here from
# hmm_smooth's posteriors, a prior that keeps a state from collapsing,
# zero priors giving the maximum-likelihood bits, a history (the
# log-posterior) that never decreases, and the refused values.

start2 <- function(family, ...) {
  hmm_model(family, init = c(0.5, 0.5), pi = matrix(c(0.9, 0.1, 0.1, 0.9), 2), ...)
}

test_that("one Gaussian MAP step is the closed form", {
  set.seed(4)
  x <- c(rnorm(60, 0, 1), rnorm(50, 3, 0.7), rnorm(40, 0, 1))
  given <- start2("gaussian", means = c(0.5, 2.5), variances = c(1, 1.5))
  prior <- list(means = c(1, 2), means_weight = c(3, 10), variances = c(0.5, 0.01),
                variances_weight = 4)
  fit <- hmm_fit(x, 2, n_iter = 1, start_values = given, prior = prior)
  emis <- sapply(1:2, function(k) dnorm(x, given$means[k], sqrt(given$variances[k])))
  r <- hmm_smooth(emis, given$init, given$pi)$smoothed
  W <- colSums(r)
  m <- (prior$means_weight * prior$means + colSums(r * x)) / (prior$means_weight + W)
  dev <- sapply(1:2, function(k) sum(r[, k] * (x - m[k])^2))
  v <- (prior$variances + prior$means_weight * (m - prior$means)^2 + dev) /
    (max(prior$variances_weight - 1, 0) + W)
  expect_equal(fit$means, m, tolerance = 1e-12)
  expect_equal(fit$variances, v, tolerance = 1e-12)
})

test_that("one Poisson MAP step is the closed form", {
  set.seed(5)
  x <- c(rpois(70, 2), rpois(60, 9))
  given <- start2("poisson", rates = c(1, 6))
  prior <- list(rates = c(4, 1), rates_weight = c(2, 0.5))
  fit <- hmm_fit(x, 2, family = "poisson", n_iter = 1, start_values = given, prior = prior)
  emis <- sapply(1:2, function(k) dpois(x, given$rates[k]))
  r <- hmm_smooth(emis, given$init, given$pi)$smoothed
  expect_equal(fit$rates, (prior$rates + colSums(r * x)) / (prior$rates_weight + colSums(r)),
               tolerance = 1e-12)
})

test_that("a variance prior keeps a state from collapsing onto a constant run", {
  set.seed(11)
  x <- c(rnorm(200), rep(5, 30), rnorm(100))
  ml <- hmm_fit(x, 2, seed = 1)
  expect_equal(min(ml$variances), 1e-6 * mean((x - mean(x))^2), tolerance = 1e-9)
  map <- hmm_fit(x, 2, seed = 1, prior = list(variances = 0.5, variances_weight = 3))
  expect_gte(min(map$variances), 0.5 / (30 + 2) * 0.99)
  h <- map$loglik_history
  expect_true(all(diff(h) >= -1e-12 * abs(h[-length(h)])))
  expect_false(h[length(h)] == as.numeric(logLik(map)))  # the log-posterior
})

test_that("zero priors give the maximum-likelihood bits", {
  ml <- hmm_fit(Nile, 2, seed = 1)
  zero <- hmm_fit(Nile, 2, seed = 1, prior = list(means = 900, means_weight = 0,
                                                  variances_weight = 1))
  expect_identical(zero$means, ml$means)
  expect_identical(zero$variances, ml$variances)
  expect_identical(zero$loglik_history, ml$loglik_history)
  counts <- rep(c(0, 1, 3, 7, 2, 9), 20)
  expect_identical(hmm_fit(counts, 2, family = "poisson", seed = 2,
                           prior = list(rates = 0, rates_weight = c(0, 0)))$rates,
                   hmm_fit(counts, 2, family = "poisson", seed = 2)$rates)
})

test_that("the spherical Gaussian takes the priors too", {
  set.seed(8)
  x <- cbind(c(rnorm(80), rnorm(70, 3)), c(rnorm(80, 1), rnorm(70, -1)))
  ml <- hmm_fit(x, 2, seed = 1, covariance = "spherical")
  zero <- hmm_fit(x, 2, seed = 1, covariance = "spherical", prior = list(means_weight = 0))
  expect_identical(zero$loglik_history, ml$loglik_history)
  map <- hmm_fit(x, 2, seed = 1, covariance = "spherical",
                 prior = list(means = 1, means_weight = 5, variances = 2, variances_weight = 4))
  h <- map$loglik_history
  expect_true(all(diff(h) >= -1e-12 * abs(h[-length(h)])))
  expect_false(identical(map$means, ml$means))
})

test_that("refused emission priors are named", {
  cases <- list(
    list(args = list(prior = list(means_weight = -1)), msg = "prior\\$means_weight: found -1"),
    list(args = list(prior = list(variances = c(1, NA))), msg = "prior\\$variances\\[2\\]"),
    list(args = list(prior = list(means = 1:3)), msg = "prior\\$means: found"),
    list(args = list(prior = list(rates = 1)), msg = "prior\\$rates: family = \"gaussian\""),
    list(args = list(prior = list(means = 1), family = "poisson", x = rpois(50, 3)),
         msg = "prior\\$means: family = \"poisson\""),
    list(args = list(prior = list(variances = 1), covariance = "full",
                     x = cbind(rnorm(50), rnorm(50))),
         msg = "covariance = \"full\" takes no such prior"))
  for (case in cases) {
    args <- utils::modifyList(list(x = Nile, n_states = 2), case$args)
    expect_error(do.call(hmm_fit, args), case$msg)
  }
})
