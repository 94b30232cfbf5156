# hmm_smooth_many and hmm_fit(parallel = TRUE) through future.apply: the
# bits of one process (and of its threads) under plan(sequential) and
# under two multisession worker processes on this machine, for any
# batching; failures naming the
# sequence; progress reported to progressr handlers.

skip_if_not_installed("future")
skip_if_not_installed("future.apply")

set.seed(23)
chain3 <- random_chain(1, 3, seed = 4)
lengths <- c(1, 40, 700, 3, 1200, 250, 90, 2)
emis_list <- setNames(lapply(lengths, function(n) matrix(runif(n * 3)^2, n, 3)),
                      paste0("s", seq_along(lengths)))

# Fits with several sequences, of each family.
fit_cases <- local({
  state <- rep(c(1, 2, 1, 3), c(300, 250, 200, 450))
  list(
    list(x = c(-2, 0, 3)[state] + rnorm(1200), family = "gaussian"),
    list(x = cbind(c(0, 5, 9)[state], c(1, 1, -3)[state]) + rnorm(2400), family = "gaussian"),
    list(x = rpois(1200, c(1, 6, 15)[state]), family = "poisson"),
    list(x = factor(c("a", "b", "c")[ifelse(runif(1200) < 0.7, state, 1)]),
         family = "categorical"))
})
fit_lengths <- c(500, 7, 300, 393)

with_batch_entries <- function(entries, code) {
  old <- options(orvanet.batch_entries = entries)
  on.exit(options(old))
  code
}

no_call <- function(fit) fit[names(fit) != "call"]

test_that("parallel = TRUE under the sequential plan gives the bits of parallel = FALSE", {
  expect_identical(hmm_smooth_many(emis_list, chain3$init, chain3$pi, parallel = TRUE),
                   hmm_smooth_many(emis_list, chain3$init, chain3$pi))
  case <- fit_cases[[3]]
  expect_identical(
    no_call(hmm_fit(case$x, 3, case$family, fit_lengths, n_iter = 10, seed = 1, parallel = TRUE)),
    no_call(hmm_fit(case$x, 3, case$family, fit_lengths, n_iter = 10, seed = 1)))
})

test_that("batches are contiguous, in order, and of about equal work", {
  cases <- list(
    # costs, batch_entries, expected batches (as their first indices)
    list(rep(10, 8), 1, c(1, 2, 3, 4, 5, 6, 7, 8)),  # 100 batches at most, one per sequence
    list(rep(10, 8), 20, c(1, 3, 5, 7)),             # no batch under 20 entries
    list(rep(10, 8), 1000, 1),                       # all in one
    list(c(1, 1, 1, 97), 25, c(1, 4)),               # the large one alone
    list(c(97, 1, 1, 1), 25, c(1, 2)))
  for (case in cases) with_batch_entries(case[[2]], {
    b <- orvanet:::.batches(case[[1]], parallel = FALSE)
    expect_identical(unlist(b), seq_along(case[[1]]))
    expect_identical(vapply(b, `[`, 0L, 1L), as.integer(case[[3]]),
                     label = paste(deparse(case[[1]]), case[[2]]))
  })
  expect_length(orvanet:::.batches(rep(2^20, 300), parallel = FALSE), 100)
  # One worker (the sequential plan): four batches, unless they would exceed 2^24 entries.
  expect_length(orvanet:::.batches(rep(2^20, 40), parallel = TRUE), 4)
  expect_length(orvanet:::.batches(rep(2^22, 40), parallel = TRUE), 10)
  expect_error(with_batch_entries("many", orvanet:::.batches(1, FALSE)),
               "options\\(orvanet.batch_entries\\): found \"many\"; expected one number >= 1")
})

test_that("hmm_smooth_many and hmm_fit refuse bad arguments, naming them", {
  refusals <- list(
    list(quote(hmm_smooth_many(emis_list[[2]], chain3$init, chain3$pi)),
         "emis_list: found type double \\(class matrix/array\\); expected a list of n x K matrices"),
    list(quote(hmm_smooth_many(as.data.frame(emis_list[[2]]), chain3$init, chain3$pi)),
         "emis_list: found a data frame"),
    list(quote(hmm_smooth_many(list(emis_list[[2]], emis_list[[3]][, 1:2]), chain3$init, chain3$pi)),
         "emis_list\\[\\[2\\]\\]: found a 700 x 2 matrix, K = 2 states, which disagrees with init and pi; expected K = 3"),
    list(quote(hmm_smooth_many(list(emis_list[[2]], matrix("a", 2, 3)), chain3$init, chain3$pi)),
         "emis_list\\[\\[2\\]\\]: found type character"),
    list(quote(hmm_smooth_many(list(emis_list[[5]], t(emis_list[[2]])), chain3$init, chain3$pi)),
         "emis_list\\[\\[2\\]\\]: found a 3 x 40 matrix, which looks transposed"),
    list(quote(hmm_smooth_many(list(1:3), chain3$init, chain3$pi)),
         "emis_list\\[\\[1\\]\\]: found a vector of length 3; expected a matrix"),
    list(quote(hmm_smooth_many(emis_list, chain3$init[1:2], chain3$pi)),
         "pi: found a 3 x 3 matrix, which disagrees with init, of K = 2 states"),
    list(quote(hmm_smooth_many(emis_list, chain3$init, chain3$pi, parallel = NA)),
         "parallel: found NA; expected TRUE or FALSE"),
    list(quote(hmm_fit(fit_cases[[1]]$x, 2, parallel = "yes")),
         "parallel: found \"yes\"; expected TRUE or FALSE"),
    list(quote(hmm_fit(fit_cases[[1]]$x, 2, var_floor = 1, parallel = TRUE)),
         "var_floor: found 1 with parallel = TRUE; expected NULL"),
    list(quote(hmm_fit(1e-170 * fit_cases[[1]]$x, 2, parallel = TRUE)),
         "^x: the spread of x is too small to start a fit: its variance is below the smallest normal double"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  expect_identical(hmm_smooth_many(list(), chain3$init, chain3$pi), list())
  expect_warning(hmm_smooth_many(emis_list[1:2], c(0.5, 0.2, 0.2), chain3$pi),
                 "init: sums to 0.9")
})

# Two worker processes on this machine for the rest of the file; the plan
# and the options are restored when the file's tests end. A worker that
# does not answer within 120 s fails the test. "no-delay" sets TCP_NODELAY
# on this side of the workers' connections too (parallelly sets it on the
# workers' side only), without which each future waits some 40 ms for
# delayed acknowledgements.
skip_if_not_installed("withr")
old_options <- options(socketOptions = "no-delay")
old_plan <- future::plan(future::multisession, workers = 2, timeout = 120)
withr::defer({
  future::plan(old_plan)
  options(old_options)
}, teardown_env())

test_that("smoothing on two workers gives the bits of one process, for any batching", {
  expect_equal(future::nbrOfWorkers(), 2)
  one <- lapply(emis_list, function(e) hmm_smooth(e, chain3$init, chain3$pi))
  expect_identical(hmm_smooth_many(emis_list, chain3$init, chain3$pi), one)
  for (entries in c(1, 2000, 2^20)) with_batch_entries(entries, {
    expect_identical(hmm_smooth_many(emis_list, chain3$init, chain3$pi, parallel = TRUE), one,
                     label = paste("batches of at least", entries, "entries"))
  })
  # Integer matrices and data frames are converted, names kept.
  mixed <- list(a = matrix(1:6, 3, 2), b = as.data.frame(emis_list[[3]][, 1:2]))
  expect_identical(hmm_smooth_many(mixed, c(0.5, 0.5), diag(2) * 0.5 + 0.25, parallel = TRUE),
                   list(a = hmm_smooth(mixed$a, c(0.5, 0.5), diag(2) * 0.5 + 0.25),
                        b = hmm_smooth(mixed$b, c(0.5, 0.5), diag(2) * 0.5 + 0.25)))
})

test_that("fits with the E-steps on two workers give the bits of one process, each family", {
  for (case in fit_cases) for (entries in c(1, 2^20)) with_batch_entries(entries, {
    label <- paste(case$family, NCOL(case$x), "batches of", entries)
    serial <- hmm_fit(case$x, 3, case$family, fit_lengths, n_init = 2, n_iter = 12, seed = 8)
    spread <- hmm_fit(case$x, 3, case$family, fit_lengths, n_init = 2, n_iter = 12, seed = 8,
                      parallel = TRUE)
    expect_identical(no_call(spread), no_call(serial), label = label)
    expect_identical(no_call(hmm_fit(case$x, 3, case$family, fit_lengths, n_init = 2,
                                     n_iter = 12, seed = 8, threads = 3)),
                     no_call(spread), label = paste(label, "against 3 threads"))
    expect_gt(length(spread$loglik_history), 3)
  })
})

test_that("a failure on a worker reaches the caller naming the sequence", {
  with_batch_entries(1, {
    bad <- emis_list
    bad[[6]][17, 2] <- NaN
    expect_error(hmm_smooth_many(bad, chain3$init, chain3$pi, parallel = TRUE),
                 "emis_list\\[\\[6\\]\\]\\[17, 2\\]: found NaN")
    bad <- emis_list
    bad[[5]][30, ] <- 0
    expect_error(hmm_smooth_many(bad, chain3$init, chain3$pi, parallel = TRUE),
                 "emis_list\\[\\[5\\]\\]: the normaliser at position 30 is zero")
    # A model under which symbol 3 is impossible: the E-step of the sequence
    # holding it (the third, at its position 2) finds a zero normaliser.
    cm <- list(family = 2L, K = 2L, dim = 3L, init = c(0.5, 0.5), pi = c(0.9, 0.1, 0.1, 0.9),
               params = c(0.5, 0.5, 0, 0.4, 0.6, 0))
    obs <- list(values = c(0, 1, 1, 0, 1, 2, 0, 0), n = 8L, dim = 3L)
    work <- orvanet:::.fit_batches(obs, c(2L, 2L, 3L, 1L), 2L, 1L, parallel = TRUE)
    expect_length(work, 4)
    expect_error(orvanet:::.estep_batches(cm, work, parallel = TRUE),
                 "x: smoothing failed at position 6 \\(sequence 3, its position 2\\): every state")
  })
})

test_that("progress reaches the user's progressr handlers from the workers", {
  with_batch_entries(1, {
    p <- progress_of(hmm_smooth_many(emis_list, chain3$init, chain3$pi, parallel = TRUE))
    expect_identical(p$value, hmm_smooth_many(emis_list, chain3$init, chain3$pi))
    expect_equal(p$max, length(emis_list))
    expect_equal(p$steps[length(p$steps)], length(emis_list))
    expect_true(length(p$steps) >= 2 && all(diff(p$steps) >= 0))
    case <- fit_cases[[3]]
    p <- progress_of(hmm_fit(case$x, 3, case$family, fit_lengths, n_init = 2, n_iter = 30,
                             seed = 8, parallel = TRUE))
    expect_equal(p$max, 2 * 31)
    expect_equal(p$steps[length(p$steps)], 2 * 31)
    expect_match(p$messages, "^restart [12] of 2, iteration [0-9]+: log-likelihood -[0-9.]+$",
                 all = FALSE)
    expect_true(any(grepl("restart 2 of 2", p$messages)))
  })
})
