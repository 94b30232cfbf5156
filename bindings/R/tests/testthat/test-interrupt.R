# Stopping long calls and following them: an interrupt (SIGINT to an
# Rscript process, a fit on one thread or two) and setTimeLimit stop a
# fit, smoothing and decoding between the library's passes with R's own
# condition, and leave the
# session usable; a fit's progress reaches progressr's handlers; neither
# changes a bit of a result.

no_call <- function(fit) fit[names(fit) != "call"]

# `expr` under setTimeLimit(elapsed = seconds), the limit lifted after.
with_time_limit <- function(seconds, expr) {
  on.exit(setTimeLimit())
  setTimeLimit(elapsed = seconds, transient = TRUE)
  expr
}

test_that("setTimeLimit stops long fits, smoothing and decoding with R's time limit error", {
  set.seed(1)
  x <- rnorm(1e5)
  k <- 200
  emis <- matrix(runif(5e4 * k), 5e4, k)
  init <- rep(1 / k, k)
  pi <- matrix(1 / k, k, k)
  m <- hmm_model("gaussian", rep(0.01, 100), matrix(0.01, 100, 100),
                 means = seq(-3, 3, length.out = 100), variances = rep(1, 100))
  # Each would run for seconds (the fit for hours).
  calls <- list(
    fit = quote(hmm_fit(x, 4, n_iter = 1e6, tol = 0, seed = 1)),
    smooth = quote(hmm_smooth(emis, init, pi)),
    smooth_many = quote(hmm_smooth_many(list(emis[1:100, ], emis), init, pi)),
    viterbi = quote(hmm_viterbi(emis, init, pi)),
    posterior = quote(predict(m, x, type = "posterior")),
    decode = quote(predict(m, x)))
  for (name in names(calls))
    expect_error(with_time_limit(0.2, eval(calls[[name]])), "reached elapsed time limit",
                 label = name)
  # The session goes on as before.
  expect_identical(hmm_viterbi(emis[1:50, ], init, pi), hmm_viterbi(emis[1:50, ], init, pi))
  expect_identical(no_call(hmm_fit(x[1:2000], 2, seed = 1)), no_call(hmm_fit(x[1:2000], 2, seed = 1)))
})

test_that("an interrupt (SIGINT) stops a long fit in an Rscript process, on one thread or two", {
  skip_on_os("windows")
  # One thread, and two (the library's workers block signals, so SIGINT
  # reaches R's thread, which watches them).
  for (fit_call in c("hmm_fit(x, 4, n_iter = 1e6, tol = 0, seed = 1)",
                     "hmm_fit(x, 4, lengths = rep(1e4, 10), n_iter = 1e6, tol = 0, seed = 1, threads = 2)")) {
    rscript <- file.path(R.home("bin"), "Rscript")
    script <- tempfile(fileext = ".R")
    out <- tempfile()
    on.exit(unlink(c(script, out)), add = TRUE)
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      "library(orvanet)",
      "set.seed(1)",
      "x <- rnorm(1e5)",
      "r <- tryCatch({",
      "  cat('fitting\\n')",
      paste0("  ", fit_call),
      "  'finished'",
      "}, interrupt = function(e) 'interrupted')",
      "cat(r, '\\n')",
      "cat('after', sprintf('%a', hmm_fit(x[1:2000], 2, seed = 1)$loglik), '\\n')"), script)
    pid <- as.integer(system2("sh", c("-c", shQuote(sprintf("'%s' --vanilla '%s' >'%s' 2>&1 & echo $!",
                                                            rscript, script, out))),
                              stdout = TRUE))
    on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
    # Waits up to `seconds` for a line matching `pattern` in the output.
    wait_for <- function(pattern, seconds) {
      for (i in seq_len(seconds * 10)) {
        if (any(grepl(pattern, readLines(out, warn = FALSE)))) return(TRUE)
        Sys.sleep(0.1)
      }
      FALSE
    }
    expect_true(wait_for("^fitting", 60))
    Sys.sleep(1)
    tools::pskill(pid, tools::SIGINT)
    # The fit would run for hours: it stops once the signal is seen.
    expect_true(wait_for("^after", 60), label = paste(readLines(out, warn = FALSE), collapse = "\n"))
    lines <- readLines(out, warn = FALSE)
    expect_true("interrupted " %in% lines, label = paste(c(fit_call, lines), collapse = "\n"))
    set.seed(1)
    x <- rnorm(1e5)
    expect_true(paste("after", sprintf("%a", hmm_fit(x[1:2000], 2, seed = 1)$loglik), "") %in% lines,
                label = fit_call)
  }
})

test_that("a fit's progress reaches progressr's handlers and changes no bit", {
  set.seed(1)
  x <- c(rnorm(3000), rnorm(3000, 4), rnorm(3000))
  for (tol in c(0, 1e-8)) {
    n_iter <- if (tol == 0) 5 else 50
    p <- progress_of(hmm_fit(x, 3, n_init = 2, n_iter = n_iter, tol = tol, seed = 1))
    plain <- hmm_fit(x, 3, n_init = 2, n_iter = n_iter, tol = tol, seed = 1)
    label <- paste("tol", tol)
    expect_identical(no_call(p$value), no_call(plain), label = label)
    # One step per E-step that each restart may take; those it did not
    # need are counted when it ends.
    expect_equal(p$max, 2 * (n_iter + 1), label = label)
    expect_equal(p$steps[length(p$steps)], 2 * (n_iter + 1), label = label)
    expect_true(all(diff(p$steps) >= 0), label = label)
    expect_match(p$messages, "^restart [12] of 2, iteration [0-9]+: log-likelihood -[0-9.]+$",
                 all = FALSE, label = label)
    # The kept restart's messages carry its log-likelihoods, E-step by E-step.
    h <- plain$loglik_history
    shown <- lapply(1:2, function(r) {
      mine <- grep(sprintf("^restart %d of 2", r), p$messages, value = TRUE)
      sub(".*log-likelihood ", "", mine)
    })
    expect_true(any(vapply(shown, function(s) identical(s[seq_len(min(length(s), 3))],
                                                        sprintf("%.10g", h[1:3])), TRUE)),
                label = label)
  }
})
