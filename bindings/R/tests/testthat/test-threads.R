# Threads over sequences inside this R process: hmm_fit, hmm_smooth_many,
# predict, fitted, residuals and logLik(newdata) give the same bits for
# threads = 1, 2, 3, 8 (and 0, every core) and any number of sequences,
# the bits of the serial path and of the fit run through future; a failure
# names the lowest-index failing sequence whatever the threads' timing;
# time limits still stop threaded calls; bad counts are refused.
#
# The data are small, so that the runs of 3 and 8 threads take little CPU
# time on a machine with fewer cores.

no_call <- function(fit) fit[names(fit) != "call"]

set.seed(41)
thread_counts <- c(1, 2, 3, 8)
sequence_counts <- c(1, 2, 3, 7, 16, 41, 100)  # a sample of 1..100

# n_seq sequences of 1..25 observations of a 3-state chain, per family.
gappy_lengths <- function(n_seq) sample(25, n_seq, replace = TRUE)
family_data <- function(family, n) {
  state <- sample(3, n, replace = TRUE)
  switch(family,
    gaussian = cbind(c(-2, 0, 3)[state], c(1, 4, 1)[state]) + matrix(rnorm(2 * n), n),
    poisson = rpois(n, c(1, 5, 12)[state]),
    categorical = factor(c("a", "b", "c")[ifelse(runif(n) < 0.7, state, 1)],
                         levels = c("a", "b", "c")))
}

test_that("fits give the same bits for every thread count and number of sequences", {
  for (family in c("gaussian", "poisson", "categorical")) for (n_seq in sequence_counts) {
    lengths <- gappy_lengths(n_seq)
    lengths[1] <- max(lengths[1], 3)
    x <- family_data(family, sum(lengths))
    fit <- function(threads, ...)
      no_call(hmm_fit(x, 3, family, lengths, n_init = 2, n_iter = 6, seed = 5,
                      threads = threads, ...))
    serial <- fit(1)
    for (threads in thread_counts[-1])
      expect_identical(fit(threads), serial,
                       label = sprintf("%s, %d sequences, %d threads", family, n_seq, threads))
    if (n_seq == 41) expect_identical(fit(0), serial, label = paste(family, "every core"))
  }
})

test_that("the threaded fit has the bits of the fit run through future", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  lengths <- gappy_lengths(41)
  for (family in c("gaussian", "categorical")) {
    x <- family_data(family, sum(lengths))
    spread <- hmm_fit(x, 3, family, lengths, n_init = 2, n_iter = 8, seed = 2, parallel = TRUE)
    threaded <- hmm_fit(x, 3, family, lengths, n_init = 2, n_iter = 8, seed = 2, threads = 3)
    expect_identical(no_call(threaded), no_call(spread), label = family)
  }
})

test_that("hmm_smooth_many gives the bits of hmm_smooth for every thread count", {
  chain <- random_chain(1, 3, seed = 8)
  for (n_seq in sequence_counts) {
    emis_list <- lapply(gappy_lengths(n_seq), function(n) matrix(runif(3 * n)^2, n, 3))
    names(emis_list) <- paste0("s", seq_len(n_seq))
    one <- lapply(emis_list, function(e) hmm_smooth(e, chain$init, chain$pi))
    for (threads in thread_counts)
      expect_identical(hmm_smooth_many(emis_list, chain$init, chain$pi, threads = threads), one,
                       label = sprintf("%d sequences, %d threads", n_seq, threads))
  }
  # A long sequence among short ones, names of rows and columns kept.
  emis_list <- list(matrix(runif(3 * 40000), 40000, 3), matrix(runif(6), 2, 3,
                    dimnames = list(c("t1", "t2"), c("x", "y", "z"))))
  one <- lapply(emis_list, function(e) hmm_smooth(e, chain$init, chain$pi))
  expect_identical(hmm_smooth_many(emis_list, chain$init, chain$pi, threads = 2), one)
  expect_identical(hmm_smooth_many(emis_list, chain$init, chain$pi, threads = 0), one)
})

test_that("predict, fitted, residuals and logLik give the same bits for every thread count", {
  for (family in c("gaussian", "poisson", "categorical")) {
    lengths <- gappy_lengths(60)
    x <- family_data(family, sum(lengths))
    fit <- hmm_fit(x, 3, family, lengths, n_iter = 20, seed = 3)
    new_lengths <- gappy_lengths(17)
    y <- family_data(family, sum(new_lengths))
    run <- function(threads) list(
      viterbi = predict(fit, threads = threads),
      posterior = predict(fit, type = "posterior", threads = threads),
      new = predict(fit, y, lengths = new_lengths, threads = threads),
      fitted = fitted(fit, threads = threads),
      residuals = residuals(fit, y, lengths = new_lengths, threads = threads),
      loglik = logLik(fit, y, lengths = new_lengths, threads = threads),
      own = logLik(fit, x, lengths = lengths, threads = threads))
    serial <- run(1)
    expect_identical(as.double(serial$own), fit$loglik, label = family)
    for (threads in thread_counts[-1])
      expect_identical(run(threads), serial, label = paste(family, threads, "threads"))
  }
})

test_that("the option orvanet.threads gives the default, and the default is one thread", {
  expect_identical(formals(hmm_fit)$threads, quote(getOption("orvanet.threads", 1L)))
  x <- family_data("poisson", 300)
  old <- options(orvanet.threads = 2)
  on.exit(options(old))
  expect_identical(no_call(hmm_fit(x, 2, "poisson", rep(30, 10), seed = 1)),
                   no_call(hmm_fit(x, 2, "poisson", rep(30, 10), seed = 1, threads = 1)))
  options(orvanet.threads = "all")
  expect_error(hmm_fit(x, 2, "poisson", seed = 1),
               "threads: found \"all\"; expected one whole number >= 1, or 0 for one thread per available core \\(the default is getOption\\(\"orvanet.threads\", 1\\)\\)")
})

test_that("bad thread counts are refused, naming the argument", {
  chain <- random_chain(1, 2, seed = 1)
  emis_list <- list(matrix(runif(20), 10, 2))
  x <- family_data("poisson", 100)
  fit <- hmm_fit(x, 2, "poisson", seed = 1)
  expected <- "^threads: found %s; expected one whole number >= 1, or 0 for one thread per available core"
  for (bad in list(-1, 1.5, NA, NA_integer_, "2", c(1, 2), Inf, TRUE, 2^31)) {
    found <- gsub("([().^+])", "\\\\\\1", paste(deparse(bad), collapse = " "))
    pattern <- sprintf(expected, found)
    expect_error(hmm_fit(x, 2, "poisson", threads = bad), pattern, label = deparse(bad))
    expect_error(hmm_smooth_many(emis_list, chain$init, chain$pi, threads = bad), pattern)
    expect_error(predict(fit, threads = bad), pattern)
    expect_error(predict(fit, type = "posterior", threads = bad), pattern)
    expect_error(fitted(fit, threads = bad), pattern)
    expect_error(residuals(fit, threads = bad), pattern)
    expect_error(logLik(fit, x, threads = bad), pattern)
  }
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  expect_error(hmm_fit(x, 2, "poisson", parallel = TRUE, threads = 4),
               "threads: found 4 with parallel = TRUE; expected threads = 1")
  expect_error(hmm_smooth_many(emis_list, chain$init, chain$pi, parallel = TRUE, threads = 0),
               "threads: found 0 with parallel = TRUE; expected threads = 1")
  # The option alone does not conflict with parallel = TRUE.
  old <- options(orvanet.threads = 4)
  on.exit(options(old))
  expect_identical(hmm_smooth_many(emis_list, chain$init, chain$pi, parallel = TRUE),
                   hmm_smooth_many(emis_list, chain$init, chain$pi))
})

test_that("a failure names the lowest-index failing sequence on every thread count", {
  chain <- random_chain(1, 3, seed = 4)
  emis_list <- lapply(rep(c(300, 5), 20), function(n) matrix(runif(3 * n), n, 3))
  cases <- list(
    # changes to emis_list, expected message
    list(function(e) { e[[31]][4, 2] <- NaN; e[[9]][3, ] <- 0; e },
         "^emis_list\\[\\[9\\]\\]: the normaliser at position 3 is zero"),
    list(function(e) { e[[31]][4, 2] <- NaN; e[[39]][3, ] <- 0; e },
         "^emis_list\\[\\[31\\]\\]\\[4, 2\\]: found NaN"),
    list(function(e) { e[[2]][5, 1] <- -1; e },
         "^emis_list\\[\\[2\\]\\]\\[5, 1\\]: found a negative value"))
  for (case in cases) for (threads in thread_counts)
    expect_error(hmm_smooth_many(case[[1]](emis_list), chain$init, chain$pi, threads = threads),
                 case[[2]], label = paste(case[[2]], threads))
  # A model under which symbol "c" is impossible: decoding and smoothing
  # fail at the first sequence holding it, named with its position.
  m <- hmm_model("categorical", c(0.5, 0.5), matrix(c(0.9, 0.1, 0.1, 0.9), 2),
                 probs = rbind(c(a = 0.5, b = 0.5, c = 0), c(a = 0.4, b = 0.6, c = 0)))
  y <- factor(rep(c("a", "b"), 50), levels = c("a", "b", "c"))
  y[c(47, 93)] <- "c"
  for (threads in thread_counts) for (type in c("viterbi", "posterior"))
    expect_error(predict(m, y, type = type, lengths = rep(10, 10), threads = threads),
                 "position 47 \\(sequence 5, its position 7\\): the observation there has zero likelihood under every state",
                 label = paste(type, threads))
})

test_that("progress and time limits work on several threads", {
  chain <- random_chain(1, 3, seed = 2)
  emis_list <- lapply(rep(50, 12), function(n) matrix(runif(3 * n), n, 3))
  p <- progress_of(hmm_smooth_many(emis_list, chain$init, chain$pi, threads = 2))
  expect_identical(p$value, hmm_smooth_many(emis_list, chain$init, chain$pi))
  expect_equal(p$max, 12)
  expect_equal(p$steps[length(p$steps)], 12)
  # Long calls: each would run for many seconds.
  k <- 200
  big <- lapply(1:6, function(i) matrix(runif(5e3 * k), 5e3, k))
  init <- rep(1 / k, k)
  pi <- matrix(1 / k, k, k)
  x <- rnorm(1e6)
  m <- hmm_model("gaussian", rep(0.01, 100), matrix(0.01, 100, 100),
                 means = seq(-3, 3, length.out = 100), variances = rep(1, 100))
  calls <- list(
    smooth_many = quote(hmm_smooth_many(big, init, pi, threads = 2)),
    fit = quote(hmm_fit(x, 4, lengths = rep(5e4, 20), n_iter = 1e6, tol = 0, seed = 1,
                        threads = 2)),
    posterior = quote(predict(m, x[1:1e5], type = "posterior", lengths = rep(5e3, 20),
                              threads = 2)),
    decode = quote(predict(m, x, lengths = rep(5e4, 20), threads = 2)))
  for (name in names(calls)) {
    expect_error({
      on.exit(setTimeLimit())
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      eval(calls[[name]])
    }, "reached elapsed time limit", label = name)
    setTimeLimit()
  }
  # The session goes on as before.
  expect_identical(hmm_smooth_many(big[1:2], init, pi, threads = 2)[[2]]$loglik,
                   hmm_smooth(big[[2]], init, pi)$loglik)
})
