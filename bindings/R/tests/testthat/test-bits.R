# Smoothing: both paths give the bits of the scalar model, keep names, and
# leave their inputs alone.

test_that("both paths give the bits of the scalar model", {
  for (ch in chains) {
    zeros <- isTRUE(ch$zeros)
    m <- random_chain(ch$n, ch$k, seed = ch$n * 100 + ch$k, zeros = zeros)
    f <- ref_forward(m$emis, m$init, m$pi)
    b <- ref_backward(f, m$pi)
    for (method in c("fast", "plain")) {
      label <- sprintf("n = %d, K = %d, zeros = %s, %s", ch$n, ch$k, zeros, method)
      expect_identical(hmm_forward(m$emis, m$init, m$pi, method), f, label = label)
      expect_identical(hmm_backward(f, m$pi, method), b, label = label)
      r <- hmm_smooth(m$emis, m$init, m$pi, method)
      expect_identical(r$filtered, f, label = label)
      expect_identical(r$smoothed, b$smoothed, label = label)
      expect_identical(r$predicted[1, ], m$init, label = label)
      expect_identical(r$predicted[-1, , drop = FALSE], b$predicted[-1, , drop = FALSE],
                       label = label)
      expect_identical(r$loglik, ref_loglik(m$emis, r$predicted), label = label)
    }
  }
})

test_that("the fast path is the plain path on a long chain with many states", {
  m <- random_chain(45000, 12, seed = 9)  # over 4 MiB: the glue asks for huge pages
  expect_identical(hmm_smooth(m$emis, m$init, m$pi), hmm_smooth(m$emis, m$init, m$pi, "plain"))
})

test_that("the worked examples give their exact doubles", {
  for (method in c("fast", "plain")) {
    f <- hmm_forward(rbind(c(0.25, 0.75), c(0.5, 0.25)), c(0.5, 0.5),
                     rbind(c(0.75, 0.25), c(0.5, 0.5)), method)
    expect_identical(f, rbind(c(0.25, 0.75), c(0.72, 0.28)))
    # Product before quotient: the second entry is one unit above 71/198.
    b <- hmm_backward(rbind(c(0.5, 0.5), c(0.75, 0.25)), rbind(c(0.9, 0.1), c(0.2, 0.8)), method)
    expect_identical(b$smoothed[1, ], c(0.6414141414141414, 0.3585858585858586))
    expect_identical(b$predicted[1, ], c(0, 0))
  }
})

test_that("results keep the row and column names of emis and filtered", {
  m <- random_chain(4, 2, seed = 3)
  names <- list(paste0("t", 1:4), c("low", "high"))
  emis <- m$emis
  dimnames(emis) <- names
  for (method in c("fast", "plain")) {
    r <- hmm_smooth(emis, m$init, m$pi, method)
    for (part in c("filtered", "predicted", "smoothed")) expect_identical(dimnames(r[[part]]), names)
    expect_identical(dimnames(hmm_forward(emis, m$init, m$pi, method)), names)
    b <- hmm_backward(r$filtered, m$pi, method)
    expect_identical(dimnames(b$smoothed), names)
    expect_identical(dimnames(b$predicted), names)
    expect_identical(unname(r$smoothed), hmm_smooth(m$emis, m$init, m$pi, method)$smoothed)
  }
  df <- as.data.frame(emis)
  expect_identical(dimnames(hmm_forward(df, m$init, m$pi)), names)
  expect_identical(names(hmm_viterbi(emis, m$init, m$pi)$path), names[[1]])
})

test_that("integers are converted, data frames accepted, inputs left alone", {
  counts <- matrix(c(1L, 2L, 4L, 3L, 1L, 4L), 3, 2)
  expect_identical(hmm_forward(counts, c(1L, 0L), diag(2L)),
                   hmm_forward(counts * 1.0, c(1, 0), diag(2)))
  m <- random_chain(10, 3, seed = 5)
  expect_identical(unname(hmm_forward(as.data.frame(m$emis), m$init, m$pi)),
                   hmm_forward(m$emis, m$init, m$pi))
  kept <- m
  hmm_smooth(m$emis, m$init, m$pi)
  hmm_smooth(m$emis, m$init, m$pi, "plain")
  expect_identical(m, kept)
})

test_that("the library is reached through this package's registered routines", {
  routines <- getDLLRegisteredRoutines("orvanet")
  expect_true(all(c("Forward", "Backward", "orvr_estep", "orvr_mstep") %in% names(routines$.C)))
  expect_true(all(c("orvr_smooth_call", "orvr_viterbi_call", "orvr_fit_call") %in%
                  names(routines$.Call)))
})
