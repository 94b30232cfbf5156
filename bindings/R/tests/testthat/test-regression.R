# Markov-switching regression from R: the formula interface's fit scored
# and smoothed against a plain R forward-backward with each step's matrix,
# shared columns and a common variance, predict and logLik on new data,
# simulate from new covariates, summary's table and confint, and the
# refusals, each naming what is wrong; the golden regression bit for bit;
# the stationary start against statsmodels' figures on Hamilton's GNP.

simulate_regression <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = rnorm(n))
  s <- integer(n)
  s[1] <- 1L
  for (t in 2:n) {
    stay <- plogis(if (s[t - 1] == 1L) 2.5 - 1.5 * d$z1[t] else 2 + d$z1[t])
    s[t] <- if (runif(1) < stay) s[t - 1] else 3L - s[t - 1]
  }
  d$y <- ifelse(s == 1L, 1 * d$x1, 3 - 1 * d$x1) + 0.5 * d$x2 + rnorm(n, sd = 0.8)
  d
}

# log-likelihood and smoothed probabilities, scaled forward-backward.
plain_smooth <- function(fit, d) {
  X <- cbind(1, d$x1, d$x2)
  Z <- cbind(1, d$z1)
  n <- nrow(d)
  k <- fit$n_states
  dens <- sapply(seq_len(k), function(j)
    ifelse(is.na(d$y), 1, dnorm(d$y, X %*% fit$coefficients[j, ], sqrt(fit$variances[j]))))
  P <- function(t) {
    e <- sapply(seq_len(k), function(j) sapply(seq_len(k), function(i) sum(Z[t, ] * fit$gamma[i, j, ])))
    e <- exp(e - apply(e, 1, max))
    e / rowSums(e)
  }
  a <- matrix(0, n, k)
  cst <- numeric(n)
  for (t in seq_len(n)) {
    pred <- if (t == 1) fit$init else as.vector(a[t - 1, ] %*% P(t))
    v <- pred * dens[t, ]
    cst[t] <- sum(v)
    a[t, ] <- v / cst[t]
  }
  b <- matrix(1, n, k)
  for (t in n:2) b[t - 1, ] <- as.vector(P(t) %*% (dens[t, ] * b[t, ])) / cst[t]
  list(loglik = sum(log(cst)), smoothed = a * b)
}

test_that("a regression with covariate transitions agrees with a plain forward-backward", {
  d <- simulate_regression(300, 1)
  d$y[c(10, 11, 200)] <- NA
  d$x1[10] <- NA  # at a gap the regressors are not needed
  fit <- hmm_fit(y ~ x1 + x2, data = d, n_states = 2, transition = ~ z1, switching = ~ x1,
                 switching_variance = FALSE, n_init = 4, seed = 1)
  expect_s3_class(fit, "orvanet_regression")
  expect_equal(fit$coefficients[1, "x2"], fit$coefficients[2, "x2"])
  expect_equal(fit$variances[1], fit$variances[2])
  expect_equal(unname(sort(fit$coefficients[, "x1"])), c(-1, 1), tolerance = 0.15)
  ref <- plain_smooth(fit, d)
  expect_equal(as.numeric(logLik(fit)), ref$loglik, tolerance = 1e-10)
  expect_equal(as.numeric(logLik(fit, newdata = d)), fit$loglik)
  expect_equal(predict(fit, newdata = d, type = "probabilities"), ref$smoothed, tolerance = 1e-10,
               ignore_attr = TRUE)
  path <- predict(fit, newdata = d)
  expect_true(all(path %in% 1:2) && length(path) == 300)
  # df: init 1, gamma 2 x 2, the intercept and x1 per state, x2 once, one variance
  expect_equal(attr(logLik(fit), "df"), 1 + 4 + 4 + 1 + 1)
  tab <- summary(fit)$coefficients
  expect_equal(colnames(tab), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_true(all(tab[c("x1[1]", "x1[2]"), "Std. Error"] > 0))
  ci <- confint(fit, c("x1[1]", "x1[2]"))
  expect_true(all(ci[, 1] < coef(fit)[c("x1[1]", "x1[2]")] & coef(fit)[c("x1[1]", "x1[2]")] < ci[, 2]))
  expect_equal(dim(vcov(fit)), rep(length(coef(fit)), 2))
  sim <- simulate(fit, seed = 3, newdata = d[21:70, c("x1", "x2", "z1")])
  expect_equal(names(sim), c("y", "state"))
  expect_equal(nrow(sim), 50)
})

test_that("one transition matrix and Poisson counts", {
  d <- simulate_regression(400, 2)
  fit <- hmm_fit(y ~ x1 + x2, data = d, n_states = 2, n_init = 3, seed = 2)
  expect_equal(dim(fit$pi), c(2, 2))
  expect_equal(rowSums(fit$pi), c(1, 1))
  d$count <- rpois(400, exp(0.5 + 0.3 * d$x1))
  pf <- hmm_fit(count ~ x1, data = d, n_states = 2, family = "poisson", seed = 1)
  expect_null(pf$variances)
  expect_true(is.finite(pf$loglik))
})

test_that("refusals name the row, the column or the argument", {
  d <- simulate_regression(100, 3)
  bad <- d
  bad$x2[17] <- NA
  expect_error(hmm_fit(y ~ x1 + x2, data = bad, n_states = 2), "regressor x2 in row 17")
  bad <- d
  bad$z1[30] <- Inf
  expect_error(hmm_fit(y ~ x1, data = bad, n_states = 2, transition = ~ z1),
               "transition covariate z1 in row 30")
  d$x3 <- 2 * d$x1
  expect_error(hmm_fit(y ~ x1 + x3, data = d, n_states = 2), "collinear: column x3")
  expect_error(hmm_fit(y ~ x1, data = d, n_states = 2, switching = ~ x9), "x9 is not a column")
  expect_error(hmm_fit(y ~ x1, data = d, n_states = 2, switching_variance = NA),
               "switching_variance")
  expect_error(hmm_fit(y ~ x1, data = d, n_states = 2, family = "categorical"),
               "gaussian or poisson")
  fit <- hmm_fit(y ~ x1, data = d, n_states = 2, seed = 1)
  expect_error(predict(fit), "newdata: not given")
})

test_that("the Nile regression with covariate transitions is the golden one, bit for bit", {
  path <- test_path("golden", "nile_regression_tvtp.txt")
  skip_if_not(file.exists(path), "the golden file is not carried")
  golden <- read_golden(path)
  nile <- data.frame(year = as.numeric(time(Nile)), flow = as.numeric(Nile))
  d <- data.frame(flow = nile$flow[-1], prev = nile$flow[-100], z = (nile$year[-1] - 1920) / 50)
  fit <- hmm_fit(flow ~ prev, data = d, n_states = 2, transition = ~ z, n_init = 4, n_iter = 200,
                 tol = 1e-8, seed = 1)
  same <- function(a, b) expect_identical(as.double(a), as.double(b))
  same(fit$init, golden$init)
  same(aperm(fit$gamma, c(3L, 2L, 1L)), golden$gamma)
  same(t(fit$coefficients), golden$coef)
  same(fit$variances, golden$variances)
  same(fit$loglik_history, golden$history)
  expect_identical(c(length(fit$loglik_history), as.integer(fit$converged)),
                   c(golden$n_history, golden$converged))
})

test_that("the stationary start reproduces statsmodels' MarkovRegression on Hamilton's GNP", {
  # statsmodels' MarkovRegression(growth[-1], 2, trend = "n", exog = [1, lag])
  # with its default (stationary) start, fit(search_reps = 50): its params
  # and bse, as printed by the Python comparison on the same data
  # (bindings/python/tests/test_regression.py, case "rgnp").
  sm <- c("(Intercept)[1]" = -0.8116602360194275, "prev[1]" = 0.6152797350014787,
          "(Intercept)[2]" = 0.9348397879671018, "prev[2]" = 0.38871839297665534,
          "pi[1,1]" = 0.10718666564860777, "pi[2,1]" = 0.4349892292963147,
          "sigma2[1]" = 0.47146353031851224)
  sm_se <- c("(Intercept)[1]" = 0.19406174827278463, "prev[1]" = 0.12027178200813614,
             "(Intercept)[2]" = 0.10550179083788361, "prev[2]" = 0.08851247032581716,
             "pi[1,1]" = 0.08958323539096183, "pi[2,1]" = 0.10914786217458543,
             "sigma2[1]" = 0.08701332184731336)
  sm_llf <- -184.5382175309858
  d <- data.frame(growth = rgnp_growth[-1], prev = head(rgnp_growth, -1))
  fit <- hmm_fit(growth ~ prev, data = d, n_states = 2, n_init = 20, seed = 1,
                 start = "stationary", switching_variance = FALSE, tol = 1e-10, n_iter = 1000)
  expect_gte(as.numeric(logLik(fit)), sm_llf - 1e-6 * abs(sm_llf))
  expect_equal(as.numeric(logLik(fit)), sm_llf, tolerance = 1e-6)
  expect_equal(attr(logLik(fit), "df"), 7)
  # The states as statsmodels numbers them (its state 1 has the lower intercept).
  est <- coef(fit)
  if (est[["(Intercept)[1]"]] > est[["(Intercept)[2]"]]) skip("states in the other order")
  expect_equal(est[names(sm)], sm, tolerance = 1e-3)
  expect_equal(sqrt(diag(vcov(fit)))[names(sm_se)], sm_se, tolerance = 0.02)
  # init is the stationary distribution of pi, its standard errors through pi's.
  expect_equal(as.vector(fit$init %*% fit$pi), fit$init, tolerance = 1e-12)
  expect_true(all(is.finite(sqrt(diag(vcov(fit)))[c("init[1]", "init[2]")])))
  expect_error(hmm_fit(growth ~ prev, data = d, n_states = 2, transition = ~ prev,
                       start = "stationary"),
               "start: found \"stationary\" with transition =")
})
