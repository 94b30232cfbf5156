# hmm_fit, hmm_model and their methods: the loop of the library's pieces
# run from R gives the fit's bits, the golden fit, recovery of simulated
# parameters, monotone EM, seeds, decoding, and the refusals.

nile <- as.numeric(datasets::Nile)
faithful2 <- as.matrix(datasets::faithful)

# Baum-Welch driven from R with the library's pieces, as orvanet_fit runs it.
fit_in_pieces <- function(x, k, family, lengths, n_init, n_iter, tol, seed) {
  obs <- orvanet:::.check_observations(x, family)
  shape <- orvanet:::.c_shape(family, k, obs$dim)
  width <- if (family == "gaussian") obs$dim else 1L
  var_floor <- if (family == "gaussian") orvanet:::.default_var_floor(obs$values, obs$n, obs$dim) else 0
  size <- orvanet:::.stats_size(shape$family, k, obs$dim)
  starts <- cumsum(lengths) - lengths
  best <- NULL
  for (restart in seq_len(n_init) - 1L) {
    cm <- orvanet:::.init_model(shape, obs$values, obs$n, seed, restart)
    history <- double(0)
    iter <- 0L
    repeat {
      acc <- double(size)
      for (s in seq_along(lengths)) {
        part <- obs$values[starts[s] * width + seq_len(lengths[s] * width)]
        acc <- orvanet:::.stats_add(acc, orvanet:::.estep(cm, part, lengths[s]))
      }
      history[iter + 1L] <- acc[1]
      done <- orvanet:::.fit_done(history, iter, n_iter, tol)
      if (done != 0L) break
      cm <- orvanet:::.mstep(cm, acc, var_floor)
      iter <- iter + 1L
    }
    if (is.null(best) || history[iter + 1L] > best$history[length(best$history)])
      best <- list(cm = cm, history = history, converged = done == 1L)
  }
  best$cm <- orvanet:::.order_states(best$cm)
  best
}

set.seed(11)
symbols <- factor(sample(c("a", "b", "c"), 300, TRUE, prob = c(0.5, 0.3, 0.2)))
counts <- rpois(400, rep(c(1, 7, 3, 12), each = 100))

test_that("the library's pieces driven from R give the bits of hmm_fit", {
  cases <- list(
    list(x = nile, k = 2, family = "gaussian", lengths = c(40L, 60L), n_init = 3, seed = 5),
    list(x = faithful2, k = 3, family = "gaussian", lengths = 272L, n_init = 2, seed = 2),
    list(x = counts, k = 3, family = "poisson", lengths = c(150L, 250L), n_init = 2, seed = 9),
    list(x = symbols, k = 2, family = "categorical", lengths = c(100L, 100L, 100L), n_init = 2,
         seed = 1))
  for (case in cases) {
    fit <- hmm_fit(case$x, case$k, case$family, lengths = case$lengths, n_init = case$n_init,
                   n_iter = 50, tol = 1e-8, seed = case$seed)
    pieces <- fit_in_pieces(case$x, case$k, case$family, case$lengths, case$n_init, 50, 1e-8,
                            case$seed)
    label <- paste(case$family, case$k)
    expect_identical(orvanet:::.to_c_model(fit)[c("init", "pi", "params")],
                     pieces$cm[c("init", "pi", "params")], label = label)
    expect_identical(fit$loglik_history, pieces$history, label = label)
    expect_identical(fit$converged, pieces$converged, label = label)
    expect_true(length(fit$loglik_history) > 2, label = label)
    # The E-steps of all sequences in one call are those of one call each.
    obs <- orvanet:::.check_observations(case$x, case$family)
    cm <- orvanet:::.to_c_model(fit)
    width <- if (case$family == "gaussian") obs$dim else 1L
    starts <- cumsum(case$lengths) - case$lengths
    one_by_one <- unlist(lapply(seq_along(case$lengths), function(s)
      orvanet:::.estep(cm, obs$values[starts[s] * width + seq_len(case$lengths[s] * width)],
                       case$lengths[s])))
    expect_identical(orvanet:::.estep_many(cm, obs$values, case$lengths), one_by_one,
                     label = label)
  }
})

test_that("the Nile fit is the golden one, bit for bit", {
  path <- test_path("golden", "nile_gaussian_k2_seed1.txt")
  skip_if_not(file.exists(path), "the golden file is not carried")
  golden <- read_golden(path)
  fit <- hmm_fit(nile, 2, n_init = 4, n_iter = 200, tol = 1e-8, seed = 1)
  expect_identical(fit$init, golden$init)
  expect_identical(as.double(t(fit$pi)), golden$pi)
  expect_identical(fit$means, golden$means)
  expect_identical(fit$variances, golden$variances)
  expect_identical(fit$loglik, golden$loglik)
  expect_identical(fit$loglik_history, golden$history)
  expect_identical(length(fit$loglik_history), golden$n_history)
  expect_identical(fit$converged, golden$converged == 1L)
})

# Every entry within `within` of the simulated value (sampling error).
expect_near <- function(found, expected, within, label)
  expect_lt(max(abs(unname(found) - expected)), within, label = label)

test_that("fits recover simulated parameters, and the log-likelihood never decreases", {
  pi <- rbind(c(0.95, 0.05), c(0.1, 0.9))
  models <- list(
    hmm_model("gaussian", c(0.5, 0.5), pi, means = c(-1, 3), variances = c(1, 2)),
    hmm_model("gaussian", c(0.5, 0.5), pi, means = rbind(c(0, 10), c(4, 5)),
              variances = rbind(c(1, 4), c(0.5, 1))),
    hmm_model("poisson", c(0.5, 0.5), pi, rates = c(2, 9)),
    hmm_model("categorical", c(0.5, 0.5), pi, probs = rbind(c(0.7, 0.2, 0.1), c(0.1, 0.3, 0.6))))
  for (m in models) {
    sim <- draw(m, 4000, 3)
    fit <- hmm_fit(sim$x, 2, m$family, n_init = 3, seed = 4)
    label <- paste(m$family, m$dim)
    if (m$family == "categorical" && fit$probs[1, 1] < fit$probs[2, 1]) {
      swap <- 2:1  # the categorical states keep the fit's order
      fit$pi <- fit$pi[swap, swap]
      fit$probs <- fit$probs[swap, ]
    }
    expect_near(fit$pi, pi, 0.03, label)
    switch(m$family,
      gaussian = {
        expect_near(fit$means, m$means, 0.15, label)
        expect_near(fit$variances, m$variances, 0.3, label)
      },
      poisson = expect_near(fit$rates, m$rates, 0.2, label),
      categorical = expect_near(fit$probs, m$probs, 0.04, label))
    h <- fit$loglik_history
    expect_true(all(diff(h) >= 0), label = label)
    expect_identical(fit$loglik, h[length(h)])
    expect_identical(fit$n_iter, length(h) - 1L)
    expect_identical(mean(predict(fit) == sim$states) > 0.85, TRUE, label = label)
  }
})

test_that("seeds: NULL follows set.seed and is kept; a seed gives the same bits", {
  set.seed(42)
  a <- hmm_fit(counts, 3, "poisson", n_init = 3)
  set.seed(42)
  b <- hmm_fit(counts, 3, "poisson", n_init = 3)
  c <- hmm_fit(counts, 3, "poisson", n_init = 3, seed = a$seed)
  expect_identical(a[names(a) != "call"], b[names(b) != "call"])
  expect_identical(a[names(a) != "call"], c[names(c) != "call"])
  expect_true(a$seed >= 0 && a$seed < 2^31 && a$seed == floor(a$seed))
  expect_identical(hmm_fit(nile, 2, n_init = 2, seed = 7L)$loglik_history,
                   hmm_fit(nile, 2, n_init = 2, seed = 7)$loglik_history)
  m <- hmm_model("gaussian", c(0.5, 0.5), diag(2), means = c(0, 1), variances = c(1, 1))
  expect_identical(simulate(m, 2, seed = 2^53, n = 50), simulate(m, 2, seed = 2^53, n = 50))
  expect_false(identical(draw(m, 50, 1)$x, draw(m, 50, 2)$x))
  set.seed(3)
  s <- simulate(m, n = 5)
  expect_identical(s, simulate(m, n = 5, seed = attr(s, "seed")))
})

test_that("predict decodes and smooths each sequence on its own", {
  fit <- hmm_fit(nile, 2, seed = 1)
  emis <- sapply(1:2, function(k) dnorm(nile, fit$means[k], sqrt(fit$variances[k])))
  path <- predict(fit)
  expect_identical(as.vector(path), hmm_viterbi(emis, fit$init, fit$pi)$path)
  expect_equal(attr(path, "log_prob"), hmm_viterbi(emis, fit$init, fit$pi)$log_prob,
               tolerance = 1e-10)
  post <- predict(fit, type = "posterior")
  expect_equal(unname(post), hmm_smooth(emis, fit$init, fit$pi)$smoothed, tolerance = 1e-10)
  halves <- predict(fit, nile, type = "posterior", lengths = c(30, 70))
  expect_identical(halves, rbind(predict(fit, nile[1:30], type = "posterior"),
                                 predict(fit, nile[31:100], type = "posterior")))
  two <- predict(fit, nile, lengths = c(30, 70))
  expect_identical(as.vector(two), c(predict(fit, nile[1:30]), predict(fit, nile[31:100])))
  # Symbols are matched to the fitted levels, whatever the order of newdata's.
  cat_fit <- hmm_fit(symbols, 2, "categorical", seed = 1)
  relevelled <- factor(as.character(symbols[1:20]), levels = c("c", "b", "a"))
  expect_identical(predict(cat_fit, relevelled), predict(cat_fit, symbols[1:20]))
  expect_identical(predict(cat_fit, as.character(symbols[1:20])), predict(cat_fit, symbols[1:20]))
  sim <- draw(cat_fit, 10, 1)
  expect_identical(levels(sim$x), c("a", "b", "c"))
})

test_that("logLik carries df and nobs, so AIC and BIC work", {
  cases <- list(
    list(fit = hmm_fit(nile, 2, seed = 1), df = 1 + 2 + 4),
    list(fit = hmm_fit(faithful2, 2, seed = 1), df = 1 + 2 + 8),
    list(fit = hmm_fit(counts, 3, "poisson", seed = 1), df = 2 + 6 + 3),
    list(fit = hmm_fit(symbols, 2, "categorical", seed = 1), df = 1 + 2 + 4))
  for (case in cases) {
    ll <- logLik(case$fit)
    n <- case$fit$nobs
    expect_identical(attr(ll, "df"), case$df)
    expect_identical(attr(ll, "nobs"), n)
    expect_identical(nobs(case$fit), n)
    expect_identical(AIC(case$fit), -2 * case$fit$loglik + 2 * case$df)
    expect_identical(BIC(case$fit), -2 * case$fit$loglik + log(n) * case$df)
  }
  fit <- cases[[1]]$fit
  expect_output(print(fit), "2 states and Gaussian emissions")
  expect_output(print(summary(fit)), "logLik +AIC +BIC")
})

test_that("bad arguments are refused, naming them", {
  m <- hmm_model("poisson", c(0.5, 0.5), diag(2), rates = c(1, 2))
  refusals <- list(
    list(quote(hmm_fit(nile, 2, "binomial")), "family: found \"binomial\"; expected"),
    list(quote(hmm_fit(c(nile, -Inf), 2)), "x\\[101\\]: found -Inf; expected finite numbers \\(or NA for a missing value\\)"),
    list(quote(hmm_fit(c(1, 2.5, 3), 2, "poisson")), "x\\[2\\]: found 2.5; expected counts"),
    list(quote(hmm_fit(c(1, -1, 3), 2, "poisson")), "x\\[2\\]: found -1; expected counts"),
    list(quote(hmm_fit(c(1, 0, 3), 2, "categorical")), "x\\[2\\]: found 0; expected symbols 1..3"),
    list(quote(hmm_fit(factor(c(NA, NA), levels = "a"), 1, "categorical")), "x: every observation is missing \\(NA\\)"),
    list(quote(hmm_fit(array(1, c(2, 2, 2)), 2)), "x: found an array of dimensions 2 x 2 x 2"),
    list(quote(hmm_fit(matrix(1, 5, 2), 2, "poisson")), "x: found an array of dimensions 5 x 2; expected a vector of counts"),
    list(quote(hmm_fit(letters, 2)), "x: found type character"),
    list(quote(hmm_fit(numeric(0), 1)), "x: found no observations"),
    list(quote(hmm_fit(c(1e308, -1e308, 1e308, 0), 2)), "x: the spread of x is too large to start a fit: its variance is not finite in doubles; expected data on a smaller scale"),
    list(quote(hmm_fit(cbind(nile, c(1e308, -1e308)), 2)), "x: the spread of column 2 of x is too large to start a fit"),
    list(quote(hmm_fit(nile, 0)), "n_states: found 0; expected one whole number from 1 to 46340 \\(the K x K transition matrix must have fewer than 2\\^31 entries\\)"),
    list(quote(hmm_fit(nile, 1e10)), "n_states: found 1e\\+10; expected one whole number from 1 to 46340 \\(the K x K"),
    list(quote(hmm_fit(nile, 2, n_init = 2^40)), "n_init: found 1099511627776; expected one whole number from 1 to 2147483647$"),
    list(quote(hmm_fit(c(1, 2^60), 1, "poisson")), "x\\[2\\]: found 1152921504606846976; expected counts \\(whole numbers from 0 to 2\\^53\\)"),
    list(quote(hmm_fit(c(1e9, rep(1:2, 50)), 2, "categorical")), "x\\[1\\]: found 1e\\+09, more than the 100000 symbols that the categorical family takes at most \\(ORVANET_MAX_SYMBOLS\\); expected symbols 1..100000 \\(whole numbers, NA for a missing one\\)"),
    list(quote(hmm_fit(c(1, 2, 100001), 2, "categorical")), "x\\[3\\]: found 100001, more than the 100000 symbols"),
    list(quote(hmm_fit(factor(1:100001), 2, "categorical")), "x: found a factor of 100001 levels; expected at most 100000 \\(ORVANET_MAX_SYMBOLS"),
    list(quote(hmm_fit(c(NA_character_, NA), 1, "categorical")), "x: every observation is missing \\(NA\\)"),
    list(quote(hmm_model("categorical", 1, matrix(1), probs = matrix(1 / 100001, 1, 100001))), "probs: found 100001 columns \\(symbols\\); expected at most 100000 \\(ORVANET_MAX_SYMBOLS"),
    list(quote(hmm_fit(nile, 2, var_floor = 1e-320)), "var_floor: found 9.99988867182683e-321; expected NULL or one finite number >= 2.2250738585072014e-308"),
    list(quote(hmm_fit(nile, 2, var_floor = NA)), "var_floor: found NA; expected NULL or"),
    list(quote(hmm_fit(nile, 2, var_floor = "1")), "var_floor: found \"1\"; expected NULL or"),
    list(quote(hmm_fit(counts, 2, "poisson", var_floor = 1)), "var_floor: found 1 for the poisson family; expected NULL \\(a variance floor applies to the Gaussian family only\\)"),
    list(quote(hmm_fit(nile, 2.5)), "n_states: found 2.5"),
    list(quote(hmm_fit(1:3, 4)), "n_states: found K = 4 with only 3 observations"),
    list(quote(hmm_fit(nile, 2, lengths = c(50, 40))), "lengths: found lengths that sum to 90, which disagrees with the 100 observations"),
    list(quote(hmm_fit(nile, 2, lengths = c(100, 0))), "lengths: found c\\(100, 0\\); expected NULL or whole numbers >= 1"),
    list(quote(hmm_fit(nile, 2, n_init = 0)), "n_init: found 0"),
    list(quote(hmm_fit(nile, 2, n_iter = -1)), "n_iter: found -1"),
    list(quote(hmm_fit(nile, 2, tol = -1)), "tol: found -1; expected one finite number >= 0"),
    list(quote(hmm_fit(nile, 2, seed = -1)), "seed: found -1; expected NULL or one whole number from 0 to 2\\^53"),
    list(quote(hmm_fit(nile, 2, seed = 2^53 + 2)), "seed: found"),
    list(quote(hmm_model("gaussian", c(0.5, 0.5), diag(2), means = c(0, 1))), "variances: missing"),
    list(quote(hmm_model("gaussian", c(0.5, 0.5), diag(2), means = c(0, 1), variances = c(1, 0))), "variances\\[2\\]: found 0; expected finite values >= 2.2250738585072014e-308 \\(the smallest normal double\\)"),
    list(quote(hmm_model("gaussian", c(0.5, 0.5), diag(2), means = c(0, 1), variances = c(1e-320, 1))), "variances\\[1\\]: found 9.999889e-321; expected finite values >= 2.2250738585072014e-308"),
    list(quote(hmm_model("gaussian", 1, diag(1), means = matrix(0, 1, 2), variances = matrix(c(1, 2e-308), 1))), "variances\\[1, 2\\]: found 2e-308; expected finite values >= 2.2250738585072014e-308"),
    list(quote(hmm_model("poisson", c(0.5, 0.5), diag(2), rates = 1:3)), "rates: found 3 states, which disagrees with init; expected 2"),
    list(quote(hmm_model("categorical", c(0.5, 0.5), diag(2), probs = c(0.5, 0.5))), "probs: found a vector of length 2; expected a 2 x M matrix"),
    list(quote(hmm_model("poisson", c(0.5, 0.5), diag(3), rates = 1:2)), "pi: found a 3 x 3 matrix"),
    list(quote(predict(m)), "newdata: missing, and the model \\(made by hmm_model\\) holds no data"),
    list(quote(predict(m, c(1, 2), type = "map")), "type: found \"map\"; expected \"viterbi\" or \"posterior\""),
    list(quote(predict(m, c(1, 2.5))), "x\\[2\\]: found 2.5; expected counts"),
    list(quote(predict(m, c(1, 2), lengths = 3)), "lengths: found lengths that sum to 3"),
    list(quote(logLik(m)), "object: a model made by hmm_model has no log-likelihood"),
    list(quote(simulate(m, 0, n = 5)), "nsim: found 0; expected one whole number from 1 to 2147483647$"),
    list(quote(simulate(m, 2^60, n = 5)), "nsim: found 1152921504606846976; expected one whole number from 1 to 2147483647$"),
    list(quote(simulate(m, n = 0)), "n: found 0; expected one whole number from 1 to 2147483647$"),
    list(quote(simulate(m, 5)), "n: missing, and the model \\(made by hmm_model\\) holds no data to take the length from; expected the number of positions, as in simulate\\(model, n = 100\\) \\(nsim is the number of replicates\\)"),
    list(quote(simulate(m, n = 5, seed = 0.5)), "seed: found 0.5"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  cat_fit <- hmm_fit(symbols, 2, "categorical", seed = 1)
  expect_error(predict(cat_fit, factor("d")), "x: found the level \"d\", which the model does not have")
  fit2 <- hmm_fit(faithful2, 2, seed = 1)
  expect_error(predict(fit2, nile), "x: found 1 columns, which disagrees with the model's 2 dimensions")
  expect_warning(hmm_model("categorical", c(0.5, 0.5), diag(2), probs = rbind(c(0.5, 0.4), c(0.5, 0.5))),
                 "probs: row 1 sums to 0.9")
})

test_that("a character vector of symbols fits as its factor of byte-ordered levels", {
  words <- c("b", "a", "B", "c", "a", "b", "b", "c", "a", "B")[rep(1:10, 30)]
  set.seed(1)
  words[sample(300, 60)] <- "a"
  fit <- hmm_fit(words, 2, "categorical", seed = 3)
  # Code 1 is the first in byte order ("B" before "a" whatever the locale).
  expect_identical(fit$levels, c("B", "a", "b", "c"))
  expect_identical(colnames(fit$probs), fit$levels)
  as_factor <- hmm_fit(factor(words, levels = c("B", "a", "b", "c")), 2, "categorical", seed = 3)
  as_codes <- hmm_fit(match(words, c("B", "a", "b", "c")), 2, "categorical", seed = 3)
  expect_identical(fit$probs, as_factor$probs)
  expect_identical(unname(fit$probs), as_codes$probs)
  expect_identical(fit$loglik_history, as_codes$loglik_history)
  # New data map through the fit's levels; simulations map back to them.
  expect_identical(predict(fit, c("c", "a", "B")),
                   predict(fit, factor(c("c", "a", "B"), levels = c("c", "B", "a"))))
  expect_identical(predict(fit, c("c", "a")), predict(as_codes, c(4, 2)))
  expect_error(predict(fit, c("a", "d")), "x: found the level \"d\", which the model does not have")
  sim <- draw(fit, 50, 2)
  expect_identical(levels(sim$x), fit$levels)
  expect_identical(as.integer(sim$x), draw(as_codes, 50, 2)$x)
})

test_that("failures of predict name the sequence, the position in it and the cause", {
  one <- hmm_model("gaussian", 1, matrix(1), means = 0, variances = 1)
  never <- hmm_model("categorical", c(0.5, 0.5), matrix(0.5, 2, 2),
                     probs = rbind(c(0.5, 0.5, 0), c(0.5, 0.5, 0)))
  unreachable <- hmm_model("poisson", c(1, 0), diag(2), rates = c(0, 5))
  cases <- list(
    # model, newdata, lengths, type, message
    list(one, c(0, 1e200), NULL, "posterior", "^x: smoothing failed at position 2: the observation there has zero likelihood under every state \\(it lies too far from every state's mean for a double\\)"),
    list(never, c(1, 2, 1, 3, 2), c(2, 3), "posterior", "^x: smoothing failed at position 4 \\(sequence 2, its position 2\\): the observation there has zero likelihood under every state \\(a symbol of probability 0 in every state\\)"),
    list(unreachable, c(0, 0, 3, 0), c(1, 3), "posterior", "^x: smoothing failed at position 3 \\(sequence 2, its position 2\\): every state that can be reached there gives the observation zero likelihood; check the model's init and pi"),
    list(unreachable, c(0, 1.5), c(1, 1), "posterior", "^x\\[2\\]: found 1.5; expected counts"))
  for (case in cases) {
    smoothing <- tryCatch(predict(case[[1]], case[[2]], case[[4]], case[[3]]),
                          error = conditionMessage)
    expect_match(smoothing, case[[5]], label = case[[5]])
    # Decoding the same data stops with the same message.
    expect_error(predict(case[[1]], case[[2]], "viterbi", case[[3]]), smoothing, fixed = TRUE)
  }
})

test_that("data at the edges of the double range fit correctly or are refused, naming the column", {
  set.seed(4)
  tiny <- 1e-170 * rnorm(100)
  expect_error(hmm_fit(tiny, 2), "^x: the spread of x is too small to start a fit: its variance is below the smallest normal double \\(2.23e-308\\); expected data on a larger scale")
  expect_error(hmm_fit(cbind(rnorm(100), tiny), 2), "^x: the spread of column 2 of x is too small")
  expect_error(hmm_fit(cbind(rnorm(4), c(1e308, -1e308, 1e308, 0)), 2), "^x: the spread of column 2 of x is too large")
  # Constant data of any size are one value, whatever the state.
  fit <- hmm_fit(rep(1e200, 100), 2, seed = 1)
  expect_identical(fit$means, c(1e200, 1e200))
  expect_true(is.finite(fit$loglik))
  expect_identical(as.vector(predict(fit)), rep(1L, 100))
})

test_that("the variance floor: one per dimension by default, or the one given", {
  # A dimension on a scale of 1e-3 beside one of 1e3: each is floored at
  # its own scale, so the states of the small one are found.
  m <- hmm_model("gaussian", c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)),
                 means = rbind(c(0, 0), c(4e-3, 0)), variances = rbind(c(1e-6, 1e6), c(1e-6, 1e6)))
  sim <- draw(m, 3000, 2)
  fit <- hmm_fit(sim$x, 2, n_init = 2, seed = 1)
  expect_gt(mean(predict(fit) == sim$states), 0.99)
  floors <- orvanet:::.default_var_floor(as.double(t(sim$x)), 3000, 2)
  expect_equal(floors, 1e-6 * apply(sim$x, 2, var) * 2999 / 3000, tolerance = 1e-12)
  # A given floor holds every variance above it; for one dimension the
  # default is the library's floor.
  x <- c(rnorm(200), rnorm(200, 6))
  expect_true(all(hmm_fit(x, 2, seed = 1, var_floor = 3)$variances >= 3))
  no_call <- function(f) f[names(f) != "call"]
  expect_identical(no_call(hmm_fit(x, 2, seed = 1, var_floor = orvanet:::.default_var_floor(x, 400, 1))),
                   no_call(hmm_fit(x, 2, seed = 1)))
})
