# R's conventions for "orvanet_hmm": family abbreviations, data frames and
# formulas, ts in and out, simulate's replicates and seeds, coef, fitted,
# residuals (against a plain R forward pass and pnorm/ppois), logLik of new
# data, update, and the plots on a file device.

nile <- as.numeric(datasets::Nile)
no_call <- function(f) f[setdiff(names(f), "call")]
pi2 <- rbind(c(0.9, 0.1), c(0.2, 0.8))
truths <- list(
  gaussian = hmm_model("gaussian", c(0.5, 0.5), pi2, means = c(-1, 3), variances = c(1, 2)),
  gaussian2 = hmm_model("gaussian", c(0.5, 0.5), pi2, means = rbind(c(0, 10), c(4, 5)),
                        variances = rbind(c(1, 4), c(0.5, 1))),
  poisson = hmm_model("poisson", c(0.5, 0.5), pi2, rates = c(2, 9)),
  categorical = hmm_model("categorical", c(0.5, 0.5), pi2,
                          probs = rbind(c(0.7, 0.2, 0.1), c(0.1, 0.3, 0.6))))

# The emission densities (n x K) of observations x under model m, in R.
densities <- function(m, x) {
  k <- m$n_states
  switch(m$family,
    gaussian = if (m$dim == 1L) sapply(seq_len(k), function(s) dnorm(x, m$means[s], sqrt(m$variances[s])))
               else sapply(seq_len(k), function(s) {
                 p <- 1
                 for (j in seq_len(m$dim)) p <- p * dnorm(x[, j], m$means[s, j], sqrt(m$variances[s, j]))
                 p
               }),
    poisson = sapply(seq_len(k), function(s) dpois(x, m$rates[s])),
    categorical = sapply(seq_len(k), function(s) m$probs[s, as.integer(x)]))
}

# A plain forward pass over each sequence: the one-step predicted state
# probabilities (init at each start) and the log-likelihood.
plain_forward <- function(m, x, lengths = NROW(x)) {
  dens <- densities(m, x)
  n <- nrow(dens)
  predicted <- matrix(0, n, m$n_states)
  loglik <- 0
  t <- 0
  for (len in lengths) for (i in seq_len(len)) {
    t <- t + 1
    predicted[t, ] <- if (i == 1) m$init else as.vector(filtered %*% m$pi)
    joint <- predicted[t, ] * dens[t, ]
    loglik <- loglik + log(sum(joint))
    filtered <- joint / sum(joint)
  }
  list(predicted = predicted, loglik = loglik)
}

# The pseudo-residuals written out: qnorm of the forecast distribution
# function; for counts and symbols of F(x - 1) + P(x) / 2.
plain_residuals <- function(m, x, lengths = NROW(x)) {
  p <- plain_forward(m, x, lengths)$predicted
  k <- m$n_states
  mix <- function(f) rowSums(sapply(seq_len(k), function(s) p[, s] * f(s)))
  switch(m$family,
    gaussian = if (m$dim == 1L) qnorm(mix(function(s) pnorm(x, m$means[s], sqrt(m$variances[s]))))
               else sapply(seq_len(m$dim), function(j)
                 qnorm(mix(function(s) pnorm(x[, j], m$means[s, j], sqrt(m$variances[s, j]))))),
    poisson = qnorm(mix(function(s) ppois(x - 1, m$rates[s]) + dpois(x, m$rates[s]) / 2)),
    categorical = qnorm(mix(function(s) {
      cdf <- cumsum(m$probs[s, ])
      cdf[x] - m$probs[s, x] / 2
    })))
}

test_that("family and type take the abbreviations that match.arg takes", {
  counts <- draw(truths$poisson, 300, 1)$x
  expect_identical(no_call(hmm_fit(counts, 2, "pois", seed = 1)),
                   no_call(hmm_fit(counts, 2, "poisson", seed = 1)))
  symbols <- draw(truths$categorical, 300, 1)$x
  expect_identical(no_call(hmm_fit(symbols, 2, "cat", seed = 1)),
                   no_call(hmm_fit(symbols, 2, "categorical", seed = 1)))
  expect_identical(no_call(hmm_model("g", 1, matrix(1), means = 0, variances = 1)),
                   no_call(hmm_model(init = 1, pi = matrix(1), means = 0, variances = 1)))
  fit <- hmm_fit(nile, 2, seed = 1)
  expect_identical(predict(fit, type = "post"), predict(fit, type = "posterior"))
  refused <- list(list("Pois", "family: found \"Pois\""), list("", "family: found \"\""),
                  list(c("gaussian", "poisson"), "family: found c\\(\"gaussian\", \"poisson\"\\)"),
                  list(NA_character_, "family: found NA_character_"), list(2, "family: found 2"))
  for (case in refused)
    expect_error(hmm_fit(nile, 2, case[[1]]), paste0("^", case[[2]], "; expected \"gaussian\", \"poisson\", \"categorical\", \"negbin\", \"gamma\" or \"bernoulli\" \\(or an abbreviation of one"),
                 label = deparse(case[[1]]))
  expect_error(predict(fit, type = "v2"), "^type: found \"v2\"; expected \"viterbi\" or \"posterior\"$")
})

test_that("a ts gives ts results with its time base, and the numbers of the plain vector", {
  set.seed(3)
  monthly <- ts(cbind(a = c(rnorm(60), rnorm(60, 4)), b = rnorm(120)), start = c(2001, 4),
                frequency = 12)
  quarterly <- ts(draw(truths$poisson, 80, 2)$x, start = c(1990, 2), frequency = 4)
  cases <- list(list(x = datasets::Nile, family = "gaussian"),
                list(x = monthly, family = "gaussian"),
                list(x = quarterly, family = "poisson"),
                list(x = ts(draw(truths$categorical, 50, 3)$x, start = 7), family = "categorical"))
  for (case in cases) {
    label <- paste(case$family, NCOL(case$x))
    fit <- hmm_fit(case$x, 2, case$family, seed = 1)
    bare <- if (is.matrix(case$x)) matrix(as.vector(case$x), nrow(case$x),
                                          dimnames = list(NULL, colnames(case$x)))
            else as.vector(case$x)
    plain <- hmm_fit(bare, 2, case$family, seed = 1)
    results <- list(viterbi = predict(fit), posterior = predict(fit, type = "posterior"),
                    fitted = fitted(fit), residuals = residuals(fit))
    expected <- list(viterbi = predict(plain), posterior = predict(plain, type = "posterior"),
                     fitted = fitted(plain), residuals = residuals(plain))
    for (what in names(results)) {
      r <- results[[what]]
      expect_true(is.ts(r), label = paste(label, what))
      expect_identical(tsp(r), tsp(case$x), label = paste(label, what))
      expect_identical(unclass(r)[seq_along(r)], unclass(expected[[what]])[seq_along(r)],
                       label = paste(label, what))
    }
    expect_identical(attr(results$viterbi, "log_prob"), attr(expected$viterbi, "log_prob"))
    # New data bring their own time base; a plain vector gives plain results.
    later <- window(case$x, start = tsp(case$x)[1] + 1)
    expect_identical(tsp(predict(fit, later)), tsp(later), label = label)
    expect_false(is.ts(residuals(plain)), label = label)
    expect_false(is.ts(predict(fit, bare)), label = label)
  }
})

test_that("a data frame of several columns is refused unless its columns are chosen", {
  set.seed(5)
  d <- data.frame(year = 1871:1970, flow = nile, rain = nile / 10 + rnorm(100),
                  name = rep(c("x", "y"), 50), state = factor(rep(c("lo", "hi"), each = 50)))
  flow_fit <- hmm_fit(nile, 2, seed = 1)
  two <- cbind(flow = nile, rain = d$rain)
  both <- hmm_fit(two, 2, seed = 1)
  chosen <- list(
    list(quote(hmm_fit(d["flow"], 2, seed = 1)), flow_fit),
    list(quote(hmm_fit(d, 2, seed = 1, columns = "flow")), flow_fit),
    list(quote(hmm_fit(d, 2, seed = 1, columns = 2)), flow_fit),
    list(quote(hmm_fit(flow ~ 1, data = d, n_states = 2, seed = 1)), flow_fit),
    list(quote(hmm_fit(d, 2, seed = 1, columns = c("flow", "rain"))), both),
    list(quote(hmm_fit(cbind(flow, rain) ~ 1, data = d, n_states = 2, seed = 1)), both),
    list(quote(hmm_fit(as.matrix(d[2:3]), 2, seed = 1, columns = 1:2)), both))
  for (case in chosen) {
    fit <- eval(case[[1]])
    label <- deparse(case[[1]])
    expect_identical(orvanet:::.to_c_model(fit), orvanet:::.to_c_model(case[[2]]), label = label)
    expect_identical(fit$loglik_history, case[[2]]$loglik_history, label = label)
    # New data in a data frame go through the same choice.
    expect_identical(predict(fit, d), predict(case[[2]]), label = label)
    first <- if (fit$dim == 1L) nile[1:50] else two[1:50, ]
    expect_identical(logLik(fit, newdata = d[1:50, ]), logLik(case[[2]], newdata = first),
                     label = label)
  }
  # A matrix of named columns gives the model's dimensions, in its order.
  wide <- cbind(rain = d$rain, year = d$year, flow = nile)
  expect_identical(predict(both, wide), predict(both))
  expect_identical(logLik(both, newdata = wide), logLik(both, newdata = two))
  # A one-column data frame of a factor is the factor.
  by_frame <- hmm_fit(d["state"], 2, "categorical", seed = 1)
  by_factor <- hmm_fit(d$state, 2, "categorical", seed = 1)
  expect_identical(by_frame[setdiff(names(by_frame), c("call", "columns"))], no_call(by_factor))
  expect_identical(predict(by_frame, d), predict(by_factor))
  refusals <- list(
    list(quote(hmm_fit(d, 2)), "^x: found a data frame of 5 columns \\(\"year\", \"flow\", \"rain\", \"name\", \"state\"\\); expected one column, or the columns chosen with columns = c\\(...\\) or a formula such as cbind\\(a, b\\) ~ 1 with data =$"),
    list(quote(predict(hmm_fit(nile, 2, seed = 1), d)), "^newdata: found a data frame of 5 columns"),
    list(quote(hmm_fit(d, 2, columns = "flows")), "^columns: found \"flows\", which x does not have; expected names among \"year\", \"flow\", \"rain\", \"name\", \"state\"$"),
    list(quote(hmm_fit(d, 2, columns = 6)), "^columns: found 6; expected names of columns of x or whole numbers from 1 to 5$"),
    list(quote(hmm_fit(d, 2, columns = c("flow", "flow"))), "^columns: found column \"flow\" twice"),
    list(quote(hmm_fit(d, 2, columns = c("flow", "name"))), "^columns: column \"name\" of x is of class character; expected numbers"),
    list(quote(hmm_fit(nile, 2, columns = 1)), "^columns: given for x, a vector of length 100; expected x to be a data frame or a matrix"),
    # covariates on the right make a regression (regression.R), of two families only
    list(quote(hmm_fit(flow ~ year, data = d, n_states = 2, family = "categorical")), "^family: found \"categorical\"; a regression is gaussian or poisson$"),
    list(quote(hmm_fit(~ flow, data = d, n_states = 2)), "^x: found the one-sided formula ~flow; expected the observations on the left"),
    list(quote(hmm_fit(cbind(flow, snow) ~ 1, data = d, n_states = 2)), "^x: the formula's left side cbind\\(flow, snow\\) could not be evaluated in data: object 'snow' not found"),
    list(quote(hmm_fit(flow ~ 1, data = d, n_states = 2, columns = "flow")), "^columns: given with a formula"),
    list(quote(hmm_fit(nile, 2, data = d)), "^data: given without a formula"),
    list(quote(hmm_fit(flow ~ 1, data = 3, n_states = 2)), "^data: found a vector of length 1; expected a data frame or a list"),
    list(quote(hmm_fit(ts(matrix(1:4, 2)), 2, "categorical")), "^x: found an array of dimensions 2 x 2; expected a vector of symbols"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("simulate gives nsim replicates of n positions, seeded as stats::simulate documents", {
  # The first replicate is the library's sample of the seed, the bits that
  # simulate(model, n, seed) gave before it took replicates.
  pinned <- list(
    gaussian = list(x = c(-1.2965966633169648, -1.5396566618918057, -1.4232360029108027,
                          -1.397440004388985, -0.45799737335072666, 2.4705169214817717),
                    states = c(1L, 1L, 1L, 1L, 1L, 2L)),
    poisson = list(x = c(0, 1, 3, 2, 1, 2), states = rep(1L, 6)),
    categorical = list(x = c(1L, 1L, 1L, 3L, 1L, 1L), states = rep(1L, 6)))
  for (family in names(pinned))
    expect_identical(draw(truths[[family]], 6, 11), pinned[[family]], label = family)
  fit <- hmm_fit(nile, 2, seed = 1)
  cat_fit <- hmm_fit(factor(draw(truths$categorical, 200, 1)$x, labels = c("a", "b", "c")),
                     2, "categorical", seed = 1)
  cases <- list(list(model = fit, nsim = 3, n = 100, class = "numeric"),
                list(model = truths$gaussian2, nsim = 2, n = 7, class = "matrix"),
                list(model = truths$poisson, nsim = 1, n = 9, class = "numeric"),
                list(model = cat_fit, nsim = 4, n = 200, class = "factor"))
  for (case in cases) {
    label <- paste(case$model$family, case$model$dim)
    sim <- if (is.null(case$model$nobs)) simulate(case$model, case$nsim, seed = 4, n = case$n)
           else simulate(case$model, case$nsim, seed = 4)  # n: the fitted data's length
    states <- attr(sim, "states")
    expect_s3_class(sim, "data.frame")
    expect_identical(names(sim), paste0("sim_", seq_len(case$nsim)), label = label)
    expect_identical(nrow(sim), as.integer(case$n), label = label)
    expect_identical(attr(sim, "seed"), 4, label = label)
    expect_s3_class(states, "data.frame")
    expect_identical(names(states), names(sim), label = label)
    for (j in seq_len(case$nsim)) {
      expect_true(inherits(sim[[j]], case$class), label = label)
      expect_identical(NROW(sim[[j]]), as.integer(case$n), label = label)
      expect_true(all(states[[j]] %in% seq_len(case$model$n_states)), label = label)
      # Replicate j is the first replicate of seed 4 + j - 1.
      expect_identical(draw(case$model, case$n, 4 + j - 1),
                       list(x = sim[[j]], states = states[[j]]), label = label)
    }
    if (case$nsim > 1) expect_false(identical(sim[[1]], sim[[2]]), label = label)
  }
  expect_identical(levels(simulate(cat_fit, seed = 1)$sim_1), c("a", "b", "c"))
  # seed = NULL draws the seed from R's generator: set.seed fixes it.
  set.seed(9)
  a <- simulate(fit, 2)
  set.seed(9)
  expect_identical(simulate(fit, 2), a)
  expect_identical(simulate(fit, 2, seed = attr(a, "seed")), a)
  # Replicates past a seed of 2^53 are drawn in 64 bits.
  top <- simulate(truths$gaussian, 2, seed = 2^53, n = 5)
  expect_false(identical(top$sim_1, top$sim_2))
})

test_that("coef names every parameter, by state", {
  fit2 <- hmm_fit(cbind(a = nile, b = rev(nile)), 2, seed = 1)
  cases <- list(
    list(truths$gaussian, c("means[1]", "means[2]", "variances[1]", "variances[2]"),
         c(-1, 3, 1, 2)),
    list(fit2, c("means[1,a]", "means[1,b]", "means[2,a]", "means[2,b]", "variances[1,a]",
                 "variances[1,b]", "variances[2,a]", "variances[2,b]"),
         c(t(fit2$means), t(fit2$variances))),
    list(truths$poisson, c("rates[1]", "rates[2]"), c(2, 9)),
    list(truths$categorical, c("probs[1,1]", "probs[1,2]", "probs[1,3]", "probs[2,1]",
                               "probs[2,2]", "probs[2,3]"), c(0.7, 0.2, 0.1, 0.1, 0.3, 0.6)))
  for (case in cases) {
    m <- case[[1]]
    expect_identical(coef(m), setNames(c(m$init, t(m$pi), case[[3]]),
                                       c("init[1]", "init[2]", "pi[1,1]", "pi[1,2]", "pi[2,1]",
                                         "pi[2,2]", case[[2]])), label = m$family)
  }
})

test_that("fitted is the posterior mean of each observation (symbols: their probabilities)", {
  for (family in names(truths)) {
    m <- truths[[family]]
    x <- draw(m, 150, 6)$x
    post <- ref_backward(ref_forward(densities(m, x), m$init, m$pi), m$pi)$smoothed
    expected <- switch(m$family, gaussian = post %*% m$means, poisson = post %*% m$rates,
                       categorical = post %*% m$probs)
    found <- fitted(m, newdata = x)
    if (family %in% c("gaussian", "poisson")) {
      expect_null(dim(found))
      expected <- as.vector(expected)
    }
    expect_equal(unname(found), expected, tolerance = 1e-10, label = family)
  }
  expect_identical(colnames(fitted(hmm_fit(factor(c("u", "v", "v", "u", "w")), 2, "cat", seed = 1))),
                   c("u", "v", "w"))
  expect_error(fitted(truths$poisson), "^newdata: missing, and the model \\(made by hmm_model\\) holds no data")
})

test_that("residuals are the pseudo-residuals of a plain forward pass and pnorm/ppois", {
  for (family in names(truths)) {
    m <- truths[[family]]
    x <- draw(m, 300, 8)$x
    for (lengths in list(NULL, c(120, 1, 179))) {
      label <- paste(family, length(lengths))
      expected <- plain_residuals(m, x, if (is.null(lengths)) NROW(x) else lengths)
      found <- residuals(m, newdata = x, lengths = lengths)
      expect_identical(dim(found), dim(expected), label = label)
      expect_true(all(is.finite(found)), label = label)
      expect_equal(unname(found), unname(expected), tolerance = 1e-9, label = label)
    }
  }
  # The fitted data and their sequences by default.
  fit <- hmm_fit(nile, 2, seed = 1, lengths = c(40, 60))
  expect_identical(residuals(fit), residuals(fit, newdata = nile, lengths = c(40, 60)))
  # Far in the upper tail the quantile keeps its precision.
  one <- hmm_model("gaussian", 1, matrix(1), means = 0, variances = 1)
  expect_equal(residuals(one, newdata = c(0, 9, -9)), c(0, 9, -9), tolerance = 1e-12)
  expect_identical(residuals(one, newdata = 40), Inf)
})

test_that("residuals of data drawn from the model look standard normal; a wrong model's do not", {
  for (family in names(truths)) {
    m <- truths[[family]]
    z <- as.matrix(residuals(m, newdata = draw(m, 4000, 21)$x))
    for (j in seq_len(ncol(z))) {
      label <- paste(family, j)
      expect_lt(abs(mean(z[, j])), 0.08, label = label)
      # Mid-pseudo-residuals of few symbols spread less than a normal.
      expect_gt(sd(z[, j]), if (family == "categorical") 0.6 else 0.9, label = label)
      expect_lt(sd(z[, j]), 1.1, label = label)
      expect_lt(abs(acf(z[, j], lag.max = 1, plot = FALSE)$acf[2]), 0.08, label = label)
      if (family == "gaussian") expect_gt(ks.test(z[, j], "pnorm")$p.value, 0.001)
    }
  }
  x <- draw(truths$gaussian, 2000, 22)$x
  one_state <- hmm_fit(x, 1, seed = 1)
  expect_gt(acf(residuals(one_state), lag.max = 1, plot = FALSE)$acf[2], 0.4)
})

test_that("logLik scores new data, with df and nobs for AIC and BIC", {
  # The fitted data score the fit's own log-likelihood, bit for bit (far
  # from 0 too, where the fit recentres its statistics).
  set.seed(2)
  fitted_data <- list(
    list(nile, "gaussian", c(30, 70)), list(nile + 1e6, "gaussian", NULL),
    list(cbind(nile, rev(nile) + 1e5), "gaussian", c(50, 50)),  # a blank column name
    list(rpois(300, rep(c(1, 9), each = 150)), "poisson", c(100, 200)),
    list(sample(1:3, 300, TRUE), "categorical", NULL))
  for (case in fitted_data) {
    fit <- hmm_fit(case[[1]], 2, case[[2]], lengths = case[[3]], n_init = 2, seed = 1)
    expect_identical(logLik(fit, newdata = case[[1]], lengths = case[[3]]), logLik(fit),
                     label = paste(case[[2]], NCOL(case[[1]])))
  }
  fit <- hmm_fit(nile, 2, seed = 1, lengths = c(30, 70))
  for (family in names(truths)) {
    m <- truths[[family]]
    x <- draw(m, 250, 30)$x
    ll <- logLik(m, newdata = x, lengths = c(100, 150))
    first <- if (is.matrix(x)) x[1:100, ] else x[1:100]
    rest <- if (is.matrix(x)) x[101:250, ] else x[101:250]
    expect_identical(as.numeric(ll), as.numeric(logLik(m, newdata = first)) +
                                     as.numeric(logLik(m, newdata = rest)), label = family)
    expect_equal(as.numeric(ll), plain_forward(m, x, c(100, 150))$loglik, tolerance = 1e-10,
                 label = family)
    expect_identical(attr(ll, "nobs"), 250L, label = family)
    expect_identical(attr(ll, "df"), orvanet:::.n_parameters(m), label = family)
    expect_identical(AIC(ll), -2 * as.numeric(ll) + 2 * attr(ll, "df"), label = family)
    expect_identical(BIC(ll), -2 * as.numeric(ll) + log(250) * attr(ll, "df"), label = family)
  }
  expect_error(logLik(fit, lengths = 100), "^lengths: given without newdata")
  expect_error(logLik(truths$poisson), "^object: a model made by hmm_model has no log-likelihood of its own; expected a model from hmm_fit, or newdata to score")
  expect_error(logLik(truths$poisson, newdata = c(1, -1)), "^x\\[2\\]: found -1; expected counts")
  expect_error(logLik(fit, newdata = nile, lengths = 99), "^lengths: found lengths that sum to 99")
})

test_that("update refits with changed arguments, for fits and models", {
  d <- data.frame(year = 1871:1970, flow = nile)
  fit <- hmm_fit(flow ~ 1, data = d, n_states = 2, seed = 1)
  expect_identical(no_call(update(fit, n_states = 3)),
                   no_call(hmm_fit(flow ~ 1, data = d, n_states = 3, seed = 1)))
  expect_identical(no_call(update(fit, seed = 2, n_init = 2)),
                   no_call(hmm_fit(flow ~ 1, data = d, n_states = 2, seed = 2, n_init = 2)))
  expect_identical(no_call(update(truths$poisson, rates = c(1, 4))),
                   no_call(hmm_model("poisson", c(0.5, 0.5), pi2, rates = c(1, 4))))
})

test_that("plot draws the states and the residuals of every family on a file device", {
  fits <- list(
    hmm_fit(datasets::Nile, 2, seed = 1),
    hmm_fit(cbind(a = nile, b = rev(nile)), 3, seed = 1, lengths = c(50, 50)),
    hmm_fit(draw(truths$poisson, 200, 1)$x, 2, "poisson", seed = 1),
    hmm_fit(factor(draw(truths$categorical, 200, 1)$x, labels = c("a", "b", "c")), 2,
            "categorical", seed = 1),
    hmm_fit(nile, 1, seed = 1))
  for (fit in fits) for (which in c("states", "residuals")) {
    label <- paste(fit$family, fit$dim, fit$n_states, which)
    file <- tempfile(fileext = ".png")
    png(file, width = 600, height = 500)
    before <- par("mfrow")
    expect_identical(plot(fit, which = which), fit, label = label)
    expect_identical(par("mfrow"), before, label = label)
    dev.off()
    expect_gt(file.size(file), 1000, label = label)
    unlink(file)
  }
  file <- tempfile(fileext = ".pdf")
  pdf(file)
  plot(truths$gaussian, newdata = draw(truths$gaussian, 60, 1)$x, main = "a known model")
  plot(truths$gaussian, "res", newdata = c(0, 40, 1, 2))  # one infinite residual left out
  expect_error(plot(fits[[1]], which = "acf"), "^which: found \"acf\"; expected \"states\" or \"residuals\"$")
  expect_error(plot(fits[[2]], col = c("red", "blue")), "^col: found 2 colours; expected one per state \\(3\\)$")
  expect_error(plot(truths$poisson), "^newdata: missing, and the model \\(made by hmm_model\\) holds no data")
  dev.off()
  expect_gt(file.size(file), 1000)
  unlink(file)
})
