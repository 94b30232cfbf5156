# test-autoregression.R - hmm_fit(family = "ar"): Hamilton's Markov-switching
# autoregression against the published fit of his GNP series, a plain R
# Hamilton filter over the chain of the last p + 1 regimes, and the methods'
# rules and errors.

# Hamilton's (1989) series: quarterly growth of US real GNP, 1951Q2-1984Q4
# (examples/data/rgnp.tsv of the repository).
rgnp <- ts(
  c(2.59316421, 2.20217133, 0.45827562, 0.9687438, -0.24130757, 0.89647478, 2.05393219, 1.73353648, 
  0.93871289, -0.46477833, -0.80983406, -1.39763689, -0.39886093, 1.1918416, 1.45620048, 2.11808228, 
  1.08957863, 1.32390273, 0.87296367, -0.19773273, 0.45420215, 0.07221876, 1.1030364, 0.82097489, 
  -0.05795795, 0.58447772, -1.56192672, -2.05041027, 0.53637183, 2.33676839, 2.34014559, 1.2339263, 
  1.8869648, -0.45920792, 0.84940469, 1.70139849, -0.28756312, 0.09594627, -0.86080289, 1.03447127, 
  1.23685944, 1.42004502, 2.22410631, 1.30210173, 1.03517699, 0.9253425, -0.16559951, 1.3444382, 
  1.37500131, 1.73222184, 0.71605635, 2.21032143, 0.85333031, 1.00238776, 0.42725441, 2.14368343, 
  1.43789184, 1.57959926, 2.27469826, 1.95962656, 0.25992399, 1.01946914, 0.49016398, 0.5636338, 
  0.5959546, 1.43082857, 0.56230122, 1.15388393, 1.68722844, 0.77438205, -0.09647045, 1.39600146, 
  0.13646798, 0.55223715, -0.39944872, -0.61671102, -0.08722561, 1.2101835, -0.90729755, 2.64916158, 
  -0.0080694, 0.51111895, -0.00401437, 2.16821432, 1.92586732, 1.03504717, 1.85897219, 2.32004929, 
  0.25570789, -0.09855274, 0.89073682, -0.55896485, 0.28350255, -1.31155407, -0.88278776, -1.97454941, 
  1.01275265, 1.68264723, 1.38271284, 1.86073637, 0.4447377, 0.41449001, 0.99202275, 1.36283576, 
  1.59970522, 1.98845816, -0.25684232, 0.87786949, 3.1095655, 0.85324478, 1.23337317, 0.00314302, 
  -0.09433369, 0.89883322, -0.19036628, 0.99772376, -2.39120054, 0.06649673, 1.26136017, 1.91637838, 
  -0.3348029, 0.44207108, -1.40664911, -1.52129889, 0.29919869, -0.80197448, 0.15204792, 0.98585027, 
  2.13034606, 1.34397924, 1.61550522, 2.70930099, 1.24461412, 0.50835466, 0.14802167)
  , start = c(1951, 2), frequency = 4)

# The filtered regime probabilities and the log-likelihood of a fit, by a
# plain Hamilton filter over the K^(p+1) tuples (s_t, ..., s_{t-p}), written
# here from the model's definition.
hamilton_filter <- function(fit, y) {
  k <- fit$n_states
  p <- fit$order
  tuples <- as.matrix(expand.grid(rep(list(seq_len(k)), p + 1L)))  # column 1: s_t, column i + 1: s_{t-i}
  m <- nrow(tuples)
  # P(s_p, ..., s_0) = init(s_0) prod pi.
  start <- apply(tuples, 1L, function(s) {
    w <- fit$init[s[p + 1L]]
    if (p > 0L) for (i in p:1) w <- w * fit$pi[s[i + 1L], s[i]]
    w
  })
  trans <- matrix(0, m, m)
  for (a in seq_len(m)) for (b in seq_len(m))
    if (p == 0L || all(tuples[b, -1L] == tuples[a, -(p + 1L)]))
      trans[a, b] <- fit$pi[tuples[a, 1L], tuples[b, 1L]]
  dens <- function(t) apply(tuples, 1L, function(s) {
    e <- y[t] - fit$means[s[1L]]
    if (p > 0L) for (i in seq_len(p)) e <- e - fit$phi[s[1L], i] * (y[t - i] - fit$means[s[i + 1L]])
    dnorm(e, 0, sqrt(fit$sigma2[s[1L]]))
  })
  filtered <- matrix(NA_real_, length(y), k)
  loglik <- 0
  pred <- start
  for (t in (p + 1L):length(y)) {
    if (t > p + 1L) pred <- drop(f %*% trans)
    joint <- pred * dens(t)
    loglik <- loglik + log(sum(joint))
    f <- joint / sum(joint)
    filtered[t, ] <- tapply(f, tuples[, 1L], sum)
  }
  list(filtered = filtered, loglik = loglik)
}

test_that("Hamilton's model of GNP growth gives the published fit", {
  fit <- hmm_fit(rgnp, 2, family = "ar", order = 4, n_init = 20, seed = 0)
  expect_s3_class(fit, "orvanet_ar")
  # E-views' estimates as statsmodels' tests quote them (sigma, not sigma2,
  # was its parameter, so its standard error is left out).
  expect_equal(as.numeric(logLik(fit)), -181.26339, tolerance = 1e-5 / 181)
  published <- c(0.754673, 0.095915, -0.358811, 1.163516, exp(-0.262658)^2, 0.013486,
                 -0.057521, -0.246983, -0.212923)
  expect_equal(unname(coef(fit)), published, tolerance = 2e-4 / 0.5)
  expect_equal(names(coef(fit)), c("p[1->1]", "p[2->1]", "mean[1]", "mean[2]", "sigma2",
                                   paste0("ar", 1:4)))
  se <- sqrt(diag(vcov(fit)))
  expect_equal(unname(se[-5]), c(.0965189, .0377362, .2645396, .0745187, .1199942, .137663,
                                 .1069103, .1105311), tolerance = 0.02)
  expect_true(fit$converged)
  expect_lt(max(abs(fit$gradient)), 1e-6)
  expect_equal(fit$durations, 1 / (1 - diag(fit$pi)))
  expect_equal(nobs(fit), 131L)
  expect_equal(attr(logLik(fit), "df"), 9L)
  expect_true(all(diff(fit$loglik_history) >= -1e-9 * 181))
})

test_that("the golden fit of tests/golden, bit for bit", {
  # golden/rgnp_ar4_seed0.txt: written by tests/golden/rgnp_ar_golden.c from
  # orvanet_ar_fit (n_init 20, n_iter 200, tol 1e-8, seed 0), compared by C,
  # the command and Python too.
  lines <- readLines(test_path("golden", "rgnp_ar4_seed0.txt"))
  fields <- strsplit(lines[!startsWith(lines, "#")], " ")
  name <- vapply(fields, `[`, "", 1L)
  hex <- vapply(fields, `[`, "", 3L)
  value <- vapply(hex, function(h) {
    raw <- as.raw(strtoi(substring(h, seq(1, 15, 2), seq(2, 16, 2)), 16L))
    readBin(rev(raw), "double", size = 8L, endian = "little")
  }, 0)
  golden <- split(unname(value), name)
  fit <- hmm_fit(rgnp, 2, family = "ar", order = 4, n_init = 20, seed = 0, n_iter = 200,
                 tol = 1e-8)
  expect_identical(fit$init, golden$init)
  expect_identical(as.vector(t(fit$pi)), golden$pi)
  expect_identical(fit$means, golden$means)
  expect_identical(as.vector(t(fit$phi)), golden$ar)
  expect_identical(fit$sigma2, golden$variances)
  expect_identical(fit$loglik, golden$loglik)
  expect_identical(unname(sqrt(diag(vcov(fit)))), golden$se)
  expect_identical(fit$durations_se, golden$duration_se)
})

test_that("the regime probabilities and the log-likelihood agree with a plain Hamilton filter", {
  for (case in list(list(order = 1L, switching_ar = TRUE, switching_variance = TRUE),
                    list(order = 2L, switching_ar = FALSE, switching_variance = FALSE),
                    list(order = 0L, switching_ar = FALSE, switching_variance = TRUE))) {
    fit <- do.call(hmm_fit, c(list(as.numeric(rgnp), 2, family = "ar", seed = 1), case))
    ref <- hamilton_filter(fit, as.numeric(rgnp))
    expect_equal(as.numeric(logLik(fit)), ref$loglik, tolerance = 1e-12)
    got <- predict(fit, type = "filtered")
    expect_equal(unname(got), ref$filtered, tolerance = 1e-10)
    expect_true(all(is.na(got[seq_len(case$order), ])))
    smoothed <- predict(fit, type = "smoothed")
    expect_equal(unname(smoothed[nrow(smoothed), ]), ref$filtered[nrow(smoothed), ],
                 tolerance = 1e-10)  # the last smoothed row is the last filtered one
  }
})

test_that("predict, simulate and summary of a fit", {
  fit <- hmm_fit(rgnp, 2, family = "ar", order = 2, switching_ar = TRUE, seed = 3)
  path <- predict(fit)
  expect_s3_class(path, "ts")
  expect_equal(tsp(path), tsp(rgnp))
  expect_true(all(path %in% 1:2))
  smoothed <- predict(fit, type = "smoothed")
  clear <- which(apply(smoothed, 1L, max) > 0.99)
  expect_equal(as.integer(path[clear]), unname(apply(smoothed[clear, ], 1L, which.max)))
  expect_equal(predict(fit, newdata = as.numeric(rgnp), type = "smoothed"), unclass(smoothed),
               ignore_attr = TRUE)
  a <- simulate(fit, nsim = 2, seed = 5, n = 50)
  b <- simulate(fit, nsim = 2, seed = 5, n = 50)
  expect_identical(a, b)
  expect_equal(dim(a), c(50L, 2L))
  expect_false(identical(a$sim_1, a$sim_2))
  expect_true(all(unlist(attr(a, "states")) %in% 1:2))
  # The same seed gives the same bits.
  again <- hmm_fit(rgnp, 2, family = "ar", order = 2, switching_ar = TRUE, seed = 3)
  expect_identical(coef(again), coef(fit))
  s <- summary(fit)
  expect_equal(rownames(s$coefficients), names(coef(fit)))
  expect_output(print(s), "Expected durations")
  expect_output(print(fit), "order 2, switching AR")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit))
})

test_that("bad arguments and data are refused by name", {
  y <- as.numeric(rgnp)
  cases <- list(
    list(quote(hmm_fit(c(y[1:9], NA, y), 2, family = "ar")), "x\\[10\\].*no gaps"),
    list(quote(hmm_fit(y, 2, family = "ar", order = 10)), "exceeds the library's 1024"),
    list(quote(hmm_fit(y[1:3], 2, family = "ar", order = 4)), "more than the order"),
    list(quote(hmm_fit(y, 2, family = "ar", switching_ar = NA)), "switching_ar"),
    list(quote(hmm_fit(y, 2, family = "ar", start = "steady")), "start"),
    list(quote(hmm_fit(y, 2, family = "ar", var_floor = -1)), "var_floor"),
    list(quote(hmm_fit(cbind(y, y), 2, family = "ar")), "one numeric series"),
    list(quote(hmm_fit(y, 2, order = 4)), "unused arguments: order"),
    list(quote(predict(hmm_fit(y, 2, family = "ar", order = 1, seed = 1), newdata = 1)),
         "newdata.*more than the order"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
