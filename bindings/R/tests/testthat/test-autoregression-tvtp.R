# test-autoregression-tvtp.R - hmm_fit(family = "ar", transition = ~ z, data =):
# the autoregression with covariate-driven transitions against a plain R
# filter with one transition matrix a step, and its methods and errors.

# The log-likelihood and filtered probabilities of an order-1 fit by a plain
# Hamilton filter over the pairs (s_t, s_{t-1}), P_t from the softmax of
# gamma[i, j, ] . z_t, s_0 from the stationary distribution of P_1.
tvtp_filter <- function(fit, y, Z) {
  k <- fit$n_states
  P <- lapply(seq_len(nrow(Z)), function(t) {
    e <- exp(apply(fit$gamma, c(1L, 2L), function(g) sum(g * Z[t, ])))
    e / rowSums(e)
  })
  ev <- eigen(t(P[[1L]]))
  init <- Re(ev$vectors[, 1L])
  init <- init / sum(init)
  dens <- function(t, now, before)
    dnorm(y[t] - fit$means[now] - fit$phi[now, 1L] * (y[t - 1L] - fit$means[before]), 0,
          sqrt(fit$sigma2[now]))
  # pair[before, now]: P(s_{t-1}, s_t | y up to t).
  loglik <- 0
  filtered <- matrix(NA_real_, length(y), k)
  prev <- init  # P(s_0)
  for (t in 2:length(y)) {
    joint <- outer(prev, seq_len(k), function(p, j) p) * P[[t]] *
      outer(seq_len(k), seq_len(k), function(b, a) dens(t, a, b))
    loglik <- loglik + log(sum(joint))
    prev <- colSums(joint) / sum(joint)
    filtered[t, ] <- prev
  }
  list(loglik = loglik, filtered = filtered)
}

tvtp_data <- function() {
  set.seed(11)
  n <- 300
  d <- data.frame(z = sin(seq_len(n) / 9))
  s <- integer(n)
  s[1] <- 1L
  for (t in 2:n) {
    stay <- plogis(2 + 1.5 * d$z[t])
    s[t] <- if (runif(1) < stay) s[t - 1L] else 3L - s[t - 1L]
  }
  d$y <- c(-1, 1.5)[s] + rnorm(n, 0, 0.6)
  d
}

test_that("transitions on a covariate match a plain filter with one matrix a step", {
  d <- tvtp_data()
  fit <- hmm_fit(d$y, 2, family = "ar", order = 1, transition = ~ z, data = d, n_init = 3,
                 seed = 1)
  expect_true(fit$converged)
  expect_equal(dim(fit$gamma), c(2L, 2L, 2L))
  expect_equal(c(fit$gamma[1, 1, ], fit$gamma[2, 2, ]), double(4))
  Z <- cbind(1, d$z)
  ref <- tvtp_filter(fit, d$y, Z)
  expect_equal(as.numeric(logLik(fit)), ref$loglik, tolerance = 1e-10)
  expect_equal(unname(predict(fit, type = "filtered")), ref$filtered, tolerance = 1e-10)
  # The names, gamma's standard errors and the mean durations over t.
  expect_equal(names(coef(fit))[1:4], c("gamma[1->2][(Intercept)]", "gamma[1->2][z]",
                                        "gamma[2->1][(Intercept)]", "gamma[2->1][z]"))
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
  stay <- sapply(2:nrow(d), function(t) {
    e <- exp(apply(fit$gamma, c(1L, 2L), function(g) sum(g * Z[t, ])))
    diag(e / rowSums(e))
  })
  expect_equal(fit$durations, rowMeans(1 / (1 - stay)), tolerance = 1e-12)
  expect_true(all(is.finite(fit$durations_se)))
  # predict on new rows takes their covariates from data.
  expect_equal(predict(fit, newdata = d$y, data = d), predict(fit))
  expect_equal(dim(simulate(fit, seed = 2)), c(nrow(d), 1L))
  expect_equal(dim(simulate(fit, seed = 2, n = 50, data = d[1:50, , drop = FALSE])), c(50L, 1L))
})

test_that("a constant covariate gives the plain fit, and bad covariates are refused", {
  d <- tvtp_data()
  plain <- hmm_fit(d$y, 2, family = "ar", order = 1, n_init = 2, seed = 1)
  d$one <- 1
  const <- hmm_fit(d$y, 2, family = "ar", order = 1, transition = ~ 0 + one, data = d,
                   n_init = 2, seed = 1)
  expect_equal(as.numeric(logLik(const)), as.numeric(logLik(plain)), tolerance = 1e-9)
  expect_equal(const$pi, plain$pi, tolerance = 1e-5)
  bad <- d
  bad$z[7] <- NA
  expect_error(hmm_fit(d$y, 2, family = "ar", order = 1, transition = ~ z, data = bad),
               "the transition covariate z in row 7 is NA")
  expect_error(hmm_fit(d$y, 2, family = "ar", order = 1, transition = ~ z, data = d[1:10, ]),
               "expected one per observation, 300")
  expect_error(hmm_fit(d$y, 2, family = "ar", transition = y ~ z, data = d),
               "one-sided formula")
  fit <- hmm_fit(d$y, 2, family = "ar", order = 1, transition = ~ z, data = d, n_iter = 5,
                 newton_iter = 0)
  expect_error(simulate(fit, n = 20), "unless data gives the covariates")
})
