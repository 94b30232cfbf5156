# hmm_fit's covariance types ("full", "tied", "spherical" beside "diag"):
# the log-likelihood of a fit against a forward pass in R with its own
# multivariate normal density, the one M-step from the fit's posteriors
# against R's weighted covariances, the shapes, the flooring record, the
# methods on such a fit, the refusals; hmm_model of every type and of
# mixtures (a fit's parameters give its score, bit for bit) and its refusals.

two_states <- function(n = 300, seed = 3) {
  set.seed(seed)
  a <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, 0.8, 0.8, 1), 2))
  b <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, -0.5, -0.5, 2), 2)) + 4
  rbind(a, b)
}

full_covariances <- function(f) {
  k <- f$n_states; d <- f$dim
  switch(f$covariance,
         full = lapply(seq_len(k), function(s) matrix(f$covariances[s, , ], d, d)),
         tied = rep(list(f$covariances), k),
         spherical = lapply(seq_len(k), function(s) diag(f$covariances[s], d)))
}

log_dmvnorm <- function(x, mu, sigma) {
  r <- sweep(x, 2, mu)
  -0.5 * (ncol(x) * log(2 * pi) + as.numeric(determinant(sigma)$modulus) +
            rowSums((r %*% solve(sigma)) * r))
}

forward_loglik <- function(logp, init, tpm) {
  top <- apply(logp, 1, max)
  b <- exp(logp - top)
  a <- init * b[1, ]
  total <- log(sum(a)) + top[1]
  a <- a / sum(a)
  for (t in seq_len(nrow(b))[-1]) {
    a <- as.vector(a %*% tpm) * b[t, ]
    total <- total + log(sum(a)) + top[t]
    a <- a / sum(a)
  }
  total
}

test_that("each type's log-likelihood is the forward pass of its own densities", {
  x <- two_states()
  for (type in c("full", "tied", "spherical")) {
    f <- hmm_fit(x, 2, covariance = type, seed = 1)
    covs <- full_covariances(f)
    logp <- sapply(1:2, function(s) log_dmvnorm(x, f$means[s, ], covs[[s]]))
    expect_equal(as.numeric(logLik(f)), forward_loglik(logp, f$init, f$pi), tolerance = 1e-10,
                 label = type)
    expect_true(all(diff(f$loglik_history) >= -1e-9 * abs(f$loglik_history[-1])))
  }
})

test_that("a converged full fit is a fixed point of the M-step's weighted covariances", {
  x <- two_states()
  f <- hmm_fit(x, 2, covariance = "full", seed = 1, tol = 0, n_iter = 500)
  w <- predict(f, type = "posterior")
  for (s in 1:2) {
    cw <- stats::cov.wt(x, wt = w[, s] / sum(w[, s]), method = "ML")
    expect_equal(f$means[s, ], unname(cw$center), tolerance = 1e-8)
    expect_equal(matrix(f$covariances[s, , ], 2, 2), unname(cw$cov), tolerance = 1e-8)
  }
  # the truth, within a few standard errors
  expect_equal(matrix(f$covariances[1, , ], 2, 2), matrix(c(1, 0.8, 0.8, 1), 2), tolerance = 0.2)
  expect_equal(f$means[2, ], c(4, 4), tolerance = 0.05)
})

test_that("shapes, df, the flooring record and the methods", {
  x <- two_states(100)
  shapes <- list(full = c(2L, 2L, 2L), tied = c(2L, 2L), spherical = NULL)
  df <- c(diag = 11, full = 13, tied = 10, spherical = 9)
  for (type in names(df)) {
    f <- hmm_fit(x, 2, covariance = type, seed = 1)
    expect_equal(attr(logLik(f), "df"), df[[type]], label = type)
    if (type != "diag") expect_identical(dim(f$covariances), shapes[[type]])
    expect_length(predict(f), nrow(x))
    expect_identical(dim(simulate(f, seed = 2)[[1]]), dim(x))
    expect_output(print(f), if (type == "diag") "diagonal" else type)
  }
  expect_length(hmm_fit(x, 2, covariance = "spherical", seed = 1)$covariances, 2L)
  # Two equal columns: every M-step floors the singular covariance, and says so.
  v <- c(rnorm(100), rnorm(100, 6))
  f <- hmm_fit(cbind(v, v), 2, covariance = "full", seed = 1, n_iter = 5, var_floor = 1e-3)
  expect_equal(f$n_floored, rep(f$n_iter, 2))
  expect_true(all(is.finite(f$covariances)))
  # Gaps: the fit runs through them.
  y <- x
  y[c(3, 50, 120), 2] <- NA
  g <- hmm_fit(y, 2, covariance = "full", seed = 1)
  expect_equal(g$n_missing, 3)
  expect_true(is.finite(logLik(g)))
})

test_that("bad covariance arguments are refused by name", {
  x <- two_states(50)
  expect_error(hmm_fit(x, 2, covariance = "ful"),
               "covariance: found \"ful\"; expected one of \"diag\", \"full\", \"tied\", \"spherical\"")
  expect_error(hmm_fit(rpois(50, 3), 2, family = "poisson", covariance = "full"),
               "covariance: found \"full\" with family = \"poisson\"")
  expect_error(hmm_fit(matrix(rnorm(33 * 40), 40), 1, covariance = "tied"), "takes at most 32")
})

test_that("a mixture fit's log-likelihood is the forward pass of its mixture densities", {
  set.seed(5)
  x <- c(rnorm(150), rnorm(100, 5), ifelse(runif(150) < 0.5, rnorm(150, -2, 0.3), rnorm(150, 2, 0.3)))
  f <- hmm_fit(x, 3, family = "gmm", n_mix = 2, seed = 1)
  expect_identical(dim(f$weights), c(3L, 2L))
  expect_equal(rowSums(f$weights), rep(1, 3), tolerance = 1e-12)
  logp <- sapply(1:3, function(s) log(rowSums(sapply(1:2, function(j)
    f$weights[s, j] * stats::dnorm(x, f$component_means[s, j, 1], sqrt(f$component_covariances[s, j, 1]))))))
  expect_equal(as.numeric(logLik(f)), forward_loglik(logp, f$init, f$pi), tolerance = 1e-10)
  expect_true(all(diff(f$loglik_history) >= -1e-9 * abs(f$loglik_history[-1])))
  expect_equal(attr(logLik(f), "df"), 2 + 6 + 3 * (1 + 2 * 2))
  expect_output(print(f), "Gaussian mixture \\(2 components, 1 dimension, diag\\)")
  # The model goes back to the library as it came: the same score.
  expect_identical(as.numeric(logLik(f, newdata = x)), as.numeric(logLik(f)))
  # Full components, two dimensions, with gaps.
  y <- cbind(x, x + rnorm(400))
  y[c(5, 77), 1] <- NA
  g <- hmm_fit(y, 2, family = "gmm", n_mix = 2, covariance = "full", seed = 1)
  expect_identical(dim(g$component_covariances), c(2L, 2L, 2L, 2L))
  expect_equal(g$n_missing, 2)
  expect_length(predict(g), 400L)
  expect_identical(dim(simulate(g, seed = 1)[[1]]), c(400L, 2L))
  expect_error(residuals(g), "not available for family = \"gmm\"")
})

test_that("bad mixture arguments are refused by name", {
  x <- rnorm(50)
  expect_error(hmm_fit(x, 2, n_mix = 2), "n_mix: found 2 without family = \"gmm\"")
  expect_error(hmm_fit(x, 2, family = "gmm", covariance = "tied"),
               "covariance: found \"tied\" with family = \"gmm\"; expected \"diag\" or \"full\"")
  expect_error(hmm_fit(x, 2, family = "gmm", n_mix = 65), "n_mix: found 65")
  expect_error(hmm_fit(x, 2, family = "gmm", parallel = TRUE), "parallel: found TRUE with family = \"gmm\"")
})

test_that("a covariance type with parallel = TRUE is refused by name", {
  expect_error(hmm_fit(two_states(30), 2, covariance = "full", parallel = TRUE),
               "parallel: found TRUE with covariance = \"full\"; expected FALSE")
})

test_that("hmm_model takes every covariance type and mixture: a fit's parameters give its score", {
  x <- two_states(150)
  for (type in c("full", "tied", "spherical")) {
    f <- hmm_fit(x, 2, covariance = type, seed = 1)
    m <- hmm_model("gaussian", init = f$init, pi = f$pi, means = f$means, covariance = type,
                   covariances = f$covariances)
    expect_identical(m$covariance, type)
    expect_identical(m$variances, f$variances)
    expect_identical(as.numeric(logLik(m, newdata = x)), as.numeric(logLik(f, newdata = x)), label = type)
    covs <- full_covariances(m)
    logp <- sapply(1:2, function(s) log_dmvnorm(x, m$means[s, ], covs[[s]]))
    expect_equal(as.numeric(logLik(m, newdata = x)), forward_loglik(logp, m$init, m$pi),
                 tolerance = 1e-10, label = type)
  }
  for (type in c("diag", "full")) {
    f <- hmm_fit(x, 2, family = "gmm", n_mix = 2, covariance = type, seed = 1)
    m <- hmm_model("gmm", init = f$init, pi = f$pi, covariance = type, weights = f$weights,
                   component_means = f$component_means, component_covariances = f$component_covariances)
    expect_identical(m$n_mix, 2L)
    expect_identical(as.numeric(logLik(m, newdata = x)), as.numeric(logLik(f, newdata = x)), label = type)
  }
  # One dimension: K x M matrices, and a hand-made mixture against R's densities.
  p2 <- rbind(c(0.9, 0.1), c(0.2, 0.8))
  g <- hmm_model("gmm", init = c(0.5, 0.5), pi = p2, weights = rbind(c(0.3, 0.7), c(0.5, 0.5)),
                 component_means = rbind(c(-1, 1), c(4, 6)), component_covariances = rbind(c(1, 1), c(0.5, 2)))
  y <- c(-1.2, 0.8, 1.1, 4.2, 6.3, 5.1, 0.1)
  logp <- cbind(log(0.3 * dnorm(y, -1) + 0.7 * dnorm(y, 1)),
                log(0.5 * dnorm(y, 4, sqrt(0.5)) + 0.5 * dnorm(y, 6, sqrt(2))))
  expect_equal(as.numeric(logLik(g, newdata = y)), forward_loglik(logp, c(0.5, 0.5), p2), tolerance = 1e-12)
  expect_equal(g$means, c(0.4, 5))
})

test_that("hmm_model's bad covariance and mixture arguments are refused by name", {
  p2 <- rbind(c(0.9, 0.1), c(0.2, 0.8))
  mu <- rbind(c(0, 0), c(3, 3))
  model <- function(...) hmm_model("gaussian", init = c(0.5, 0.5), pi = p2, means = mu, ...)
  mix <- function(...) hmm_model("gmm", init = c(0.5, 0.5), pi = p2, ...)
  cases <- list(
    list(function() model(covariance = "ful"), "covariance: found \"ful\""),
    list(function() model(covariance = "full"), "covariances: missing; expected a 2 x 2 x 2 array"),
    list(function() model(covariance = "tied", covariances = diag(3)),
         "covariances: found an array of dimensions 3 x 3; expected a 2 x 2 matrix"),
    list(function() model(covariance = "tied", covariances = matrix(c(1, 2, 0, 1), 2)),
         "covariances: expected a finite, exactly symmetric matrix"),
    list(function() model(covariance = "full", covariances = array(c(1, 1, 2, 2, 2, 2, 1, 1), c(2, 2, 2))),
         "covariances\\[1, , \\]: not positive definite"),
    list(function() model(covariance = "spherical", covariances = c(1, 0)), "covariances\\[2\\]: found 0"),
    list(function() model(covariance = "diag", covariances = 1), "covariances: given with covariance = \"diag\""),
    list(function() model(covariance = "full", variances = mu, covariances = array(diag(2), c(2, 2, 2))),
         "variances: given with covariance = \"full\""),
    list(function() model(variances = mu, weights = diag(2)), "weights: given without family = \"gmm\""),
    list(function() hmm_model("poisson", c(0.5, 0.5), p2, rates = 1:2, covariance = "full"),
         "covariance: found \"full\" with family = \"poisson\""),
    list(function() mix(covariance = "tied"), "covariance: found \"tied\" with family = \"gmm\""),
    list(function() mix(), "weights: missing"),
    list(function() mix(weights = diag(2)), "component_means: missing"),
    list(function() mix(weights = diag(2), component_means = diag(2)), "component_covariances: missing"),
    list(function() mix(weights = diag(2), component_means = diag(2), component_covariances = matrix(-1, 2, 2)),
         "component_covariances\\[1, 1, 1\\]: found -1"),
    list(function() mix(weights = diag(2), component_means = array(0, c(2, 3, 1)), component_covariances = diag(2)),
         "component_means: found an array of dimensions 2 x 3 x 1; expected a 2 x 2 x d array"))
  for (c in cases) expect_error(c[[1]](), c[[2]])
})
