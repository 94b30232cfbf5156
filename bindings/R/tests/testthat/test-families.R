# The negative binomial, gamma and Bernoulli families from R: the fit is the
# library's pieces driven from R, bit for bit; one E-step and M-step against
# a plain R computation (dnbinom, dgamma, the forward-backward of
# helper-reference.R, uniroot); recovery of simulated parameters; every
# method (coef, logLik, predict, fitted, simulate, residuals, print) and
# the refusals of data outside each family's support.

pi2 <- rbind(c(0.9, 0.1), c(0.2, 0.8))
truths <- list(
  negbin = hmm_model("negbin", init = c(0.6, 0.4), pi = pi2, means = c(3, 15),
                     dispersions = c(2, 6)),
  gamma = hmm_model("gamma", init = c(0.6, 0.4), pi = pi2, shapes = c(1.5, 6), rates = c(1, 0.8)),
  bernoulli = hmm_model("bernoulli", init = c(0.6, 0.4), pi = pi2,
                        probs = rbind(c(0.1, 0.7, 0.5), c(0.8, 0.3, 0.6))))

# A model's emission parameters as one vector (its states swapped).
family_parameters <- function(m, swap = FALSE) {
  o <- if (swap) 2:1 else 1:2
  switch(m$family, negbin = c(m$means[o], m$dispersions[o]), gamma = c(m$shapes[o], m$rates[o]),
         bernoulli = as.vector(m$probs[o, ]))
}

# Baum-Welch from the library's pieces, as orvanet_fit runs it (one start).
pieces <- function(x, family, k, seed, n_iter = 100, tol = 1e-8) {
  obs <- orvanet:::.check_observations(x, family)
  cm <- orvanet:::.init_model(orvanet:::.c_shape(family, k, obs$dim), obs$values, obs$n, seed, 0L)
  history <- double(0)
  iter <- 0L
  repeat {
    acc <- orvanet:::.estep(cm, obs$values, obs$n)
    history[iter + 1L] <- acc[1]
    if (orvanet:::.fit_done(history, iter, n_iter, tol) != 0L) break
    cm <- orvanet:::.mstep(cm, acc, 0)
    iter <- iter + 1L
  }
  list(cm = orvanet:::.order_states(cm), history = history)
}

test_that("the library's pieces driven from R give the bits of hmm_fit", {
  for (family in names(truths)) {
    x <- simulate(truths[[family]], n = 600, seed = 3)$sim_1
    fit <- hmm_fit(x, 2, family, seed = 4, n_iter = 100)
    p <- pieces(x, family, 2, 4)
    expect_identical(orvanet:::.to_c_model(fit)[c("init", "pi", "params")],
                     p$cm[c("init", "pi", "params")], label = family)
    expect_identical(fit$loglik_history, p$history, label = family)
    expect_true(all(diff(fit$loglik_history) >= -1e-12 * abs(fit$loglik_history[-1])),
                label = family)
  }
})

# The smoothed probabilities and expected transitions of a model, in R.
r_estep <- function(logp, init, pi) {
  f <- ref_forward(exp(logp), init, pi)
  b <- ref_backward(f, pi)
  list(tau = b$smoothed, pi = pi, f = f, g = b$predicted)
}

test_that("one E-step and M-step agree with a plain R computation", {
  rel <- function(a, b) max(abs(a - b) / abs(b))
  for (family in names(truths)) {
    model <- truths[[family]]
    x <- simulate(model, n = 400, seed = 8)$sim_1
    cm <- orvanet:::.to_c_model(model)
    obs <- orvanet:::.check_observations(x, family)
    stats <- orvanet:::.estep(cm, obs$values, obs$n)
    out <- orvanet:::.mstep(cm, stats, 0)
    logp <- switch(family,
      negbin = sapply(1:2, function(s) dnbinom(x, size = model$dispersions[s], mu = model$means[s],
                                                log = TRUE)),
      gamma = sapply(1:2, function(s) dgamma(x, model$shapes[s], model$rates[s], log = TRUE)),
      bernoulli = x %*% t(log(model$probs)) + (1 - x) %*% t(log1p(-model$probs)))
    e <- r_estep(logp, model$init, model$pi)
    w <- e$tau
    W <- colSums(w)
    expect_lt(rel(stats[3:4], w[1, ]), 1e-12)
    expect_lt(rel(stats[5:6], W), 1e-12)
    if (family == "negbin") {
      mu <- colSums(w * x) / W
      expect_lt(rel(out$params[1:2], mu), 1e-12)
      # The dispersion's rule (orvanet_models.h): a Newton step in log r,
      # kept if (upwards) the second-order bound or the minorizer does not
      # fall, else the minorizer's maximum.
      r <- sapply(1:2, function(s) {
        r0 <- model$dispersions[s]
        d1 <- sum(w[, s] * (digamma(x + r0) - digamma(r0)))
        d2 <- sum(w[, s] * (trigamma(x + r0) - trigamma(r0)))
        a <- r0 * d1 / W[s]
        rest <- function(r) -r * log1p(mu[s] / r) - mu[s] * log(r + mu[s])
        L <- function(r) a * log(r) + rest(r)
        g <- r0 * (d1 / W[s] - log1p(mu[s] / r0))
        c2 <- g + r0^2 * (d2 / W[s] + mu[s] / (r0 * (r0 + mu[s])))
        step <- max(-log(8), min(log(8), if (c2 < 0) -g / c2 else sign(g) * log(8)))
        newton <- r0 * exp(step)
        h <- newton - r0
        if (h > 0 && d1 / W[s] * h + 0.5 * d2 / W[s] * h^2 + rest(newton) - rest(r0) >= 0)
          return(newton)
        if (L(newton) >= L(r0)) return(newton)
        uniroot(function(r) a / r - log1p(mu[s] / r), c(1e-8, 1e8), tol = 1e-14)$root
      })
      expect_lt(rel(out$params[3:4], r), 1e-8)
    } else if (family == "gamma") {
      m <- colSums(w * x) / W
      s <- log(m) - colSums(w * log(x)) / W
      a <- sapply(s, function(v) uniroot(function(a) log(a) - digamma(a) - v, c(1e-6, 1e6),
                                          tol = 1e-15)$root)
      expect_lt(rel(out$params, c(a, a / m)), 1e-8)
    } else {
      expect_lt(rel(out$params, as.vector(t(crossprod(w, x) / W))), 1e-12)
    }
  }
})

test_that("fits recover simulated parameters", {
  # 20000 positions: each parameter within 5 % of the truth (several
  # standard errors at this size).
  for (family in names(truths)) {
    truth <- truths[[family]]
    x <- simulate(truth, n = 20000, seed = 10)$sim_1
    fit <- hmm_fit(x, 2, family, n_init = 2, seed = 1)
    got <- family_parameters(fit)
    want <- family_parameters(truth)
    if (family == "bernoulli" && abs(got[1] - want[1]) > abs(got[2] - want[1]))
      got <- family_parameters(fit, swap = TRUE)
    expect_equal(got, want, tolerance = 0.05, label = family)
  }
})

test_that("every method works on each family", {
  for (family in names(truths)) {
    x <- simulate(truths[[family]], n = 500, seed = 21)$sim_1
    fit <- hmm_fit(x, 2, family, seed = 2)
    cf <- coef(fit)
    expect_length(cf, 2 + 4 + if (family == "bernoulli") 6 else 4)
    expect_equal(attr(logLik(fit), "df"), 1 + 2 + if (family == "bernoulli") 6 else 4)
    expect_identical(as.numeric(logLik(fit)), fit$loglik)
    expect_length(predict(fit), 500)
    expect_equal(NROW(fitted(fit)), 500)
    z <- residuals(fit)
    expect_true(all(is.finite(z)))
    expect_lt(abs(mean(z)), 0.2)
    s1 <- simulate(fit, n = 50, seed = 7)
    expect_identical(s1, simulate(fit, n = 50, seed = 7))
    d <- s1$sim_1
    ok <- switch(family, negbin = all(d >= 0 & d == floor(d)), gamma = all(d > 0),
                 bernoulli = all(d %in% c(0, 1)))
    expect_true(ok, label = family)
    expect_output(print(fit), "Hidden Markov model with 2 states")
  }
})

test_that("gaps are counted and skipped", {
  x <- simulate(truths$bernoulli, n = 300, seed = 5)$sim_1
  x[cbind(c(3, 10, 10, 10), c(1, 1, 2, 3))] <- NA
  fit <- hmm_fit(x, 2, "bernoulli", seed = 1)
  expect_equal(fit$n_missing, 4)
  expect_equal(fit$n_missing_rows, 1)
  expect_true(is.na(residuals(fit)[3, 1]) && !is.na(residuals(fit)[3, 2]))
  y <- simulate(truths$gamma, n = 300, seed = 5)$sim_1
  y[c(4, 40)] <- NA
  expect_equal(hmm_fit(y, 2, "gamma")$n_missing, 2)
})

test_that("data outside each family's support are refused by position", {
  cases <- list(
    list("negbin", c(1, 2, 2.5, 3), "x\\[3\\]: found 2.5; expected counts"),
    list("negbin", c(1, -1, 3), "x\\[2\\]: found -1; expected counts"),
    list("gamma", c(1, 2, 0, 3), "x\\[3\\]: found 0; expected positive finite values"),
    list("gamma", c(1, -2, 3), "x\\[2\\]: found -2; expected positive"),
    list("bernoulli", cbind(c(0, 1, 1), c(1, 2, 0)), "x\\[2, 2\\]: found 2; expected marks 0 or 1"),
    list("bernoulli", cbind(c(0, 0.5, 1)), "x\\[2, 1\\]: found 0.5; expected marks"))
  for (case in cases)
    expect_error(hmm_fit(case[[2]], 2, case[[1]]), case[[3]], label = case[[1]])
  expect_error(hmm_model("negbin", init = 1, pi = matrix(1), means = 1, dispersions = 0),
               "dispersions\\[1\\]: found 0; expected finite values > 0")
  expect_error(hmm_model("bernoulli", init = 1, pi = matrix(1), probs = matrix(c(0.5, 1.5), 1)),
               "probs\\[1, 2\\]: found 1.5")
  expect_error(hmm_fit(c(1, 2), 1, "gam", var_floor = 1), "Gaussian family only")
})

test_that("the negative binomial fit is the golden one, bit for bit", {
  path <- test_path("golden", "counts_negbin_k2_seed1.txt")
  data <- test_path("golden", "counts.tsv")
  skip_if_not(file.exists(path) && file.exists(data), "the golden file is not carried")
  golden <- read_golden(path)
  counts <- utils::read.delim(data)$count
  fit <- hmm_fit(counts, 2, "negbin", n_init = 4, n_iter = 200, tol = 1e-8, seed = 1)
  expect_identical(fit$init, golden$init)
  expect_identical(as.double(t(fit$pi)), golden$pi)
  expect_identical(fit$means, golden$means)
  expect_identical(fit$dispersions, golden$dispersions)
  expect_identical(fit$loglik, golden$loglik)
  expect_identical(fit$loglik_history, golden$history)
  expect_identical(fit$converged, golden$converged == 1L)
})
