# Exact zeros in init, pi and the emission parameters, through every entry
# point: a zero probability has a log of -Inf, which must reach the
# library, and its states must never be visited. References: the
# likelihoods from R's own densities, the smoothing of helper-reference.R
# and the enumeration of every path.

left_right <- rbind(c(0.8, 0.2, 0), c(0, 0.7, 0.3), c(0, 0, 1))
zero_models <- list(
  gaussian = hmm_model("gaussian", c(1, 0, 0), left_right, means = c(-2, 0, 3),
                       variances = c(1, 0.5, 2)),
  poisson = hmm_model("poisson", c(0.5, 0.5, 0), left_right, rates = c(0, 2, 8)),
  categorical = hmm_model("categorical", c(0, 1, 0), rbind(c(1, 0, 0), c(0.3, 0.4, 0.3), c(0, 0.5, 0.5)),
                          probs = rbind(c(0.5, 0.5, 0, 0), c(0, 0.3, 0.7, 0), c(0.2, 0, 0, 0.8))))

# The n x K likelihoods of x under m, from R's densities.
r_likelihoods <- function(m, x) {
  x <- if (is.factor(x)) as.integer(x) else as.vector(x)
  sapply(seq_len(m$n_states), function(k) switch(m$family,
    gaussian = dnorm(x, m$means[k], sqrt(m$variances[k])),
    poisson = dpois(x, m$rates[k]),
    categorical = m$probs[k, x]))
}

# The most probable path by enumeration, in R's logarithms.
r_viterbi <- function(emis, init, pi) {
  paths <- all_paths(nrow(emis), ncol(emis))
  scores <- apply(paths, 1, path_log_prob, log(emis), log(init), log(pi))
  list(path = as.integer(paths[which.max(scores), ]), log_prob = max(scores))
}

test_that("simulated chains never visit what a zero forbids", {
  for (m in zero_models) {
    sim <- draw(m, 2000, 5)
    s <- sim$states
    label <- m$family
    expect_true(all(m$init[s[1]] > 0), label = label)
    expect_true(all(m$pi[cbind(s[-length(s)], s[-1])] > 0), label = label)
    expect_true(all(r_likelihoods(m, sim$x)[cbind(seq_along(s), s)] > 0), label = label)
  }
})

test_that("predict, hmm_viterbi, hmm_smooth and hmm_smooth_many take models with zeros", {
  for (m in zero_models) {
    x <- draw(m, 200, 3)$x
    emis <- r_likelihoods(m, x)
    label <- m$family
    # Decoding: the enumeration's path on the first 6 positions.
    short <- x[1:6]
    best <- r_viterbi(emis[1:6, ], m$init, m$pi)
    path <- predict(m, short)
    expect_identical(as.vector(path), best$path, label = label)
    expect_equal(attr(path, "log_prob"), best$log_prob, tolerance = 1e-12, label = label)
    v <- hmm_viterbi(emis[1:6, ], m$init, m$pi)
    expect_identical(v$path, best$path, label = label)
    expect_equal(v$log_prob, best$log_prob, tolerance = 1e-12, label = label)
    expect_identical(as.vector(predict(m, x)), hmm_viterbi(emis, m$init, m$pi)$path,
                     label = label)
    # Smoothing: the scalar reference, on both paths and for many sequences.
    f <- ref_forward(emis, m$init, m$pi)
    reference <- ref_backward(f, m$pi)$smoothed
    expect_equal(unname(predict(m, x, type = "posterior")), reference, tolerance = 1e-10,
                 label = label)
    for (method in c("fast", "plain"))
      expect_equal(hmm_smooth(emis, m$init, m$pi, method)$smoothed, reference,
                   tolerance = 1e-12, label = paste(label, method))
    many <- hmm_smooth_many(list(emis, emis[1:5, ]), m$init, m$pi)
    expect_identical(many[[1]], hmm_smooth(emis, m$init, m$pi))
    expect_identical(many[[2]], hmm_smooth(emis[1:5, ], m$init, m$pi))
    expect_true(all(is.finite(many[[1]]$smoothed)), label = label)
  }
})

test_that("a fit with an exact zero in init decodes, smooths, scores and simulates", {
  set.seed(2)
  x <- c(rnorm(20000), rnorm(20000, 3))
  fit <- hmm_fit(x, 3, n_iter = 10, n_init = 2, seed = 1)
  expect_true(any(fit$init == 0))
  emis <- sapply(1:3, function(k) dnorm(x, fit$means[k], sqrt(fit$variances[k])))
  path <- predict(fit)
  expect_identical(as.vector(path), hmm_viterbi(emis, fit$init, fit$pi)$path)
  expect_equal(attr(path, "log_prob"), hmm_viterbi(emis, fit$init, fit$pi)$log_prob,
               tolerance = 1e-10)
  expect_equal(unname(predict(fit, type = "posterior")),
               hmm_smooth(emis, fit$init, fit$pi)$smoothed, tolerance = 1e-8)
  expect_true(is.finite(logLik(fit)))
  sim <- draw(fit, 100, 1)
  expect_true(all(fit$init[sim$states[1]] > 0))
  # The fitted model given back to hmm_model is the same model.
  again <- hmm_model("gaussian", fit$init, fit$pi, means = fit$means, variances = fit$variances)
  expect_identical(predict(again, x[1:500]), predict(fit, x[1:500]))
})
