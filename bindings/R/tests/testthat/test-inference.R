# Standard errors: vcov against the inverse of a Hessian of logLik taken
# here by plain second differences, its names against coef's, confint
# through them, summary's table, the boundary, and the refusals.

# n_seq sequences of len observations of a 2-state chain, drawn in R.
draw <- function(family, n_seq = 20L, len = 60L, seed = 1L) {
  set.seed(seed)
  pi <- rbind(c(0.8, 0.2), c(0.3, 0.7))
  x <- NULL
  for (s in seq_len(n_seq)) {
    z <- integer(len)
    z[1] <- sample(2L, 1L)
    for (t in 2:len) z[t] <- sample(2L, 1L, prob = pi[z[t - 1L], ])
    x <- rbind(x, switch(family,
      gaussian = cbind(rnorm(len, c(-1, 1.5)[z], sqrt(c(1, 2)[z]))),
      gaussian2 = cbind(rnorm(len, c(-1, 1.5)[z], 1), rnorm(len, c(0, 1)[z], sqrt(c(0.5, 1)[z]))),
      poisson = cbind(rpois(len, c(2, 7)[z])),
      negbin = cbind(rnbinom(len, mu = c(3, 15)[z], size = c(2, 6)[z])),
      gamma = cbind(rgamma(len, shape = c(2, 6)[z], rate = c(1.5, 0.8)[z])),
      bernoulli = cbind(rbinom(len, 1, c(0.2, 0.85)[z]), rbinom(len, 1, c(0.7, 0.3)[z]))))
  }
  list(x = if (ncol(x) == 1L) as.vector(x) else x, lengths = rep(len, n_seq))
}

# The free parameters of the test's own: each probability vector's logits
# against its last entry, means, log variances, log rates; the logs of the
# negative binomial's means and dispersions and of the gamma's shapes and
# rates; each Bernoulli probability's logit.
to_free <- function(m) {
  logits <- function(p) log(p[-length(p)] / p[length(p)])
  c(logits(m$init), logits(m$pi[1, ]), logits(m$pi[2, ]),
    switch(m$family,
           gaussian = c(as.vector(t(m$means)), log(as.vector(t(m$variances)))),
           poisson = log(m$rates),
           negbin = log(c(m$means, m$dispersions)),
           gamma = log(c(m$shapes, m$rates)),
           bernoulli = qlogis(as.vector(t(m$probs)))))
}

from_free <- function(theta, m) {
  soft <- function(t) { e <- c(exp(t), 1); e / sum(e) }
  d <- m$dim
  init <- soft(theta[1])
  pi <- rbind(soft(theta[2]), soft(theta[3]))
  rest <- theta[-(1:3)]
  if (m$family == "poisson") return(hmm_model("poisson", init, pi, rates = exp(rest)))
  if (m$family == "negbin")
    return(hmm_model("negbin", init, pi, means = exp(rest[1:2]), dispersions = exp(rest[3:4])))
  if (m$family == "gamma")
    return(hmm_model("gamma", init, pi, shapes = exp(rest[1:2]), rates = exp(rest[3:4])))
  if (m$family == "bernoulli")
    return(hmm_model("bernoulli", init, pi, probs = matrix(plogis(rest), 2, d, byrow = TRUE)))
  means <- rest[1:(2 * d)]
  vars <- exp(rest[2 * d + 1:(2 * d)])
  if (d > 1) {
    means <- matrix(means, 2, d, byrow = TRUE)
    vars <- matrix(vars, 2, d, byrow = TRUE)
  }
  hmm_model("gaussian", init, pi, means = means, variances = vars)
}

numerical_vcov <- function(fit, data) {
  theta <- to_free(fit)
  p <- length(theta)
  h <- rep(1e-4, p)
  if (fit$family == "gaussian") {  # the means' steps on their own scale
    at <- 3 + seq_len(2 * fit$dim)
    h[at] <- 1e-4 * sqrt(as.vector(t(fit$variances)))
  }
  ll <- function(t) as.numeric(logLik(from_free(t, fit), newdata = data$x, lengths = data$lengths))
  e <- diag(p)
  H <- matrix(0, p, p)
  for (i in seq_len(p)) for (j in seq_len(i)) {
    H[i, j] <- H[j, i] <- (ll(theta + h[i] * e[i, ] + h[j] * e[j, ]) -
                           ll(theta + h[i] * e[i, ] - h[j] * e[j, ]) -
                           ll(theta - h[i] * e[i, ] + h[j] * e[j, ]) +
                           ll(theta - h[i] * e[i, ] - h[j] * e[j, ])) / (4 * h[i] * h[j])
  }
  J <- sapply(seq_len(p), function(i)
    (coef(from_free(theta + h[i] * e[i, ], fit)) - coef(from_free(theta - h[i] * e[i, ], fit))) /
      (2 * h[i]))
  J %*% solve(-H) %*% t(J)
}

test_that("vcov agrees with the inverse of a numerical Hessian of logLik", {
  for (family in c("gaussian", "gaussian2", "poisson", "negbin", "gamma", "bernoulli")) {
    data <- draw(family)
    fit <- hmm_fit(data$x, 2, family = if (family == "gaussian2") "gaussian" else family,
                   lengths = data$lengths, n_init = 2, seed = 3, tol = 1e-13, n_iter = 5000)
    v <- vcov(fit)
    expect_identical(dimnames(v), list(names(coef(fit)), names(coef(fit))), label = family)
    expect_false(any(attr(v, "boundary")), label = family)
    want <- numerical_vcov(fit, data)
    scale <- sqrt(outer(diag(want), diag(want)))
    expect_lt(max(abs(unclass(v)[, ] / scale - want / scale)), 1e-4, label = family)
    # The same bits on several threads.
    expect_identical(vcov(fit, threads = 3L), v, label = family)
  }
})

test_that("summary's table, confint and the boundary", {
  fit <- hmm_fit(Nile, n_states = 2, seed = 1, tol = 1e-10, n_iter = 1000)
  v <- vcov(fit)
  b <- attr(v, "boundary")
  # One sequence: init is held fixed; pi's first row has a probability
  # below 1e-8 (the Nile never returns to the high state).
  expect_identical(names(which(b)), c("init[1]", "init[2]", "pi[1,1]", "pi[1,2]"))
  expect_true(all(is.nan(v[b, ])) && all(is.nan(v[, b])))
  expect_true(all(is.finite(v[!b, !b])))
  s <- summary(fit)
  table <- s$coefficients
  expect_identical(colnames(table), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_identical(rownames(table), names(coef(fit)))
  se <- sqrt(diag(v))
  expect_equal(unname(table[, 2]), unname(se))
  expect_equal(unname(table[, 3]), unname(coef(fit) / se))
  expect_equal(unname(table[, 4]), unname(2 * pnorm(-abs(coef(fit) / se))))
  out <- capture.output(print(s))
  expect_true(any(grepl("Std. Error", out, fixed = TRUE)))
  expect_true(any(grepl("^means\\[2\\] ", out)))
  expect_true(any(grepl("held fixed: init[1], init[2], pi[1,1], pi[1,2]", out, fixed = TRUE)))
  ci <- confint(fit)
  expect_identical(rownames(ci), names(coef(fit)))
  expect_equal(unname(ci[, 1]), unname(coef(fit) - qnorm(0.975) * se))
  expect_equal(confint(fit, "means[1]"), ci["means[1]", , drop = FALSE])
  # A model of known parameters: no data of its own, newdata scored.
  m <- hmm_model("gaussian", fit$init, fit$pi, means = fit$means, variances = fit$variances)
  expect_error(vcov(m), "no data of its own")
  expect_identical(vcov(m, newdata = as.numeric(Nile)), v)
})

test_that("vcov of a spherical Gaussian: its variances repeated in coef's order", {
  data <- draw("gaussian2")
  fit <- hmm_fit(data$x, 2, covariance = "spherical", lengths = data$lengths, n_init = 2, seed = 3,
                 tol = 1e-13, n_iter = 5000)
  v <- vcov(fit)
  expect_identical(dimnames(v), list(names(coef(fit)), names(coef(fit))))
  expect_false(any(attr(v, "boundary")))
  # The test's own free parameters: logits, means, log variances (one a
  # state), set on the fitted object; coef's order, variances repeated.
  d <- fit$dim
  theta <- c(to_free(list(init = fit$init, pi = fit$pi, family = "none")),
             as.vector(t(fit$means)), log(fit$covariances))
  at <- function(t) {
    g <- fit
    soft <- function(u) { e <- c(exp(u), 1); e / sum(e) }
    g$init <- soft(t[1])
    g$pi <- rbind(soft(t[2]), soft(t[3]))
    g$means <- matrix(t[3 + seq_len(2 * d)], 2, d, byrow = TRUE)
    g$covariances <- exp(t[3 + 2 * d + 1:2])
    g
  }
  natural <- function(g) c(g$init, as.vector(t(g$pi)), as.vector(t(g$means)),
                           rep(g$covariances, each = d))
  p <- length(theta)
  h <- rep(1e-4, p)
  h[3 + seq_len(2 * d)] <- 1e-4 * rep(sqrt(fit$covariances), each = d)
  ll <- function(t) as.numeric(logLik(at(t), newdata = data$x, lengths = data$lengths))
  e <- diag(p)
  H <- matrix(0, p, p)
  for (i in seq_len(p)) for (j in seq_len(i)) {
    H[i, j] <- H[j, i] <- (ll(theta + h[i] * e[i, ] + h[j] * e[j, ]) -
                           ll(theta + h[i] * e[i, ] - h[j] * e[j, ]) -
                           ll(theta - h[i] * e[i, ] + h[j] * e[j, ]) +
                           ll(theta - h[i] * e[i, ] - h[j] * e[j, ])) / (4 * h[i] * h[j])
  }
  J <- sapply(seq_len(p), function(i)
    (natural(at(theta + h[i] * e[i, ])) - natural(at(theta - h[i] * e[i, ]))) / (2 * h[i]))
  want <- J %*% solve(-H) %*% t(J)
  scale <- sqrt(outer(diag(want), diag(want)))
  expect_lt(max(abs(unclass(v)[, ] / scale - want / scale)), 1e-4)
  expect_identical(v["variances[1,1]", ], v["variances[1,2]", ])
  expect_identical(rownames(summary(fit)$coefficients), names(coef(fit)))
})

test_that("the families without standard errors are refused, named", {
  set.seed(2)
  x <- rbind(matrix(rnorm(120), 60), matrix(rnorm(120, 4), 60))
  for (type in c("full", "tied")) {
    fit <- hmm_fit(x, 2, covariance = type, seed = 1)
    expect_error(vcov(fit), "not computed yet for the .*Gaussian family", label = type)
    expect_null(summary(fit)$coefficients, label = type)  # the rest of the summary stands
  }
  fit <- hmm_fit(x, 2, family = "gmm", n_mix = 2, seed = 1)
  expect_error(vcov(fit), "not computed yet for the Gaussian mixture \\(diagonal\\) family")
})

test_that("the failures of vcov", {
  m <- hmm_model("poisson", c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), rates = c(2, 2000))
  x <- rep(c(1, 1, 3), 20)
  expect_warning(v <- vcov(m, newdata = x), "not positive definite")
  expect_true(all(is.nan(v)))
  bad <- x
  bad[31] <- -1
  expect_error(vcov(m, newdata = bad, lengths = c(30, 30)),
               conditionMessage(tryCatch(logLik(m, newdata = bad, lengths = c(30, 30)),
                                         error = identity)), fixed = TRUE)
  expect_error(vcov(m, newdata = x, lengths = c(10, 10)), "lengths")
  expect_error(vcov(m, newdata = x, threads = -1L), "threads")
})

test_that("vcov of a stationary-start fit, and of one with fixed groups", {
  # start = "stationary": init is the stationary distribution of pi, no
  # parameter; the reference is a Hessian of logLik with init so tied, in
  # pi's logits and the emission's parameters, and init's covariance goes
  # through a numerical Jacobian of the stationary distribution.
  stat <- function(pi) {
    e <- eigen(t(pi))
    v <- Re(e$vectors[, which.min(abs(e$values - 1))])
    v / sum(v)
  }
  fit <- hmm_fit(Nile, 2, start = "stationary", n_init = 20, seed = 1, tol = 1e-12,
                 n_iter = 2000)
  v <- vcov(fit)
  expect_identical(names(which(attr(v, "stationary"))), c("init[1]", "init[2]"))
  expect_false(any(attr(v, "boundary")) || any(attr(v, "fixed")))
  model_at <- function(t) {
    m <- from_free(c(0, t), fit)
    hmm_model("gaussian", stat(m$pi), m$pi, means = m$means, variances = m$variances)
  }
  theta <- to_free(fit)[-1]
  p <- length(theta)
  h <- c(1e-4, 1e-4, 1e-4 * sqrt(fit$variances), 1e-4, 1e-4)
  ll <- function(t) as.numeric(logLik(model_at(t), newdata = as.numeric(Nile)))
  e <- diag(p)
  H <- matrix(0, p, p)
  for (i in seq_len(p)) for (j in seq_len(i)) {
    H[i, j] <- H[j, i] <- (ll(theta + h[i] * e[i, ] + h[j] * e[j, ]) -
                           ll(theta + h[i] * e[i, ] - h[j] * e[j, ]) -
                           ll(theta - h[i] * e[i, ] + h[j] * e[j, ]) +
                           ll(theta - h[i] * e[i, ] - h[j] * e[j, ])) / (4 * h[i] * h[j])
  }
  J <- sapply(seq_len(p), function(i)
    (coef(model_at(theta + h[i] * e[i, ])) - coef(model_at(theta - h[i] * e[i, ]))) / (2 * h[i]))
  want <- J %*% solve(-H) %*% t(J)
  scale <- sqrt(outer(diag(want), diag(want)))
  expect_lt(max(abs(unclass(v)[, ] / scale - want / scale)), 1e-4)
  # statsmodels 0.13's MarkovRegression(k_regimes = 2, switching_variance
  # = True) reaches the same maximum on these flows; its bse of p[0->0],
  # p[1->0], const[0], const[1], sigma2[0], sigma2[1] (the test of the
  # Python package computes them afresh).
  peer <- c(1.07101756e-02, 2.09440605e-02, 1.47780477e+01, 2.55899755e+01, 2.59773154e+03,
            4.86818548e+03)
  se <- sqrt(diag(v))[c("pi[1,1]", "pi[2,1]", "means[1]", "means[2]", "variances[1]",
                        "variances[2]")]
  expect_lt(max(abs(unname(se) / peer - 1)), 0.02)
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("init[1], init[2] the stationary distribution", out, fixed = TRUE)))
  expect_true(all(is.finite(confint(fit)[c("init[1]", "init[2]"), ])))

  # Fixed groups are held: NaN and attr "fixed"; init follows pi still.
  held <- hmm_fit(Nile, 2, start = "stationary", fixed = "emission", seed = 1,
                  start_values = list(means = fit$means, variances = fit$variances))
  v <- vcov(held)
  f <- attr(v, "fixed")
  expect_identical(names(which(f)), c("means[1]", "means[2]", "variances[1]", "variances[2]"))
  expect_true(all(is.nan(v[f, ])) && all(is.finite(v[!f, !f])))
  out <- capture.output(print(summary(held)))
  expect_true(any(grepl("Held fixed by the fit: means[1]", out, fixed = TRUE)))
})
