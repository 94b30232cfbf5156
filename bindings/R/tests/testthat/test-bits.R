chains <- list(
  list(n = 1, k = 1), list(n = 1, k = 3), list(n = 2, k = 2), list(n = 5, k = 1),
  list(n = 40, k = 3), list(n = 200, k = 2), list(n = 30, k = 7),
  list(n = 30, k = 4, zeros = TRUE), list(n = 50, k = 6, zeros = TRUE))

test_that("results are the bits of the scalar model", {
  for (ch in chains) {
    zeros <- isTRUE(ch$zeros)
    m <- random_chain(ch$n, ch$k, seed = ch$n * 100 + ch$k, zeros = zeros)
    label <- sprintf("n = %d, K = %d, zeros = %s", ch$n, ch$k, zeros)
    f <- ref_forward(m$emis, m$init, m$pi)
    b <- ref_backward(f, m$pi)
    expect_identical(hmm_forward(m$emis, m$init, m$pi), f, label = label)
    expect_identical(hmm_backward(f, m$pi), b, label = label)
    r <- hmm_smooth(m$emis, m$init, m$pi)
    expect_identical(r$filtered, f, label = label)
    expect_identical(r$smoothed, b$smoothed, label = label)
    expect_identical(r$predicted[1, ], m$init, label = label)
    expect_identical(r$predicted[-1, , drop = FALSE], b$predicted[-1, , drop = FALSE], label = label)
    expect_identical(r$loglik, ref_loglik(m$emis, r$predicted), label = label)
  }
})

test_that("the worked examples give their exact doubles", {
  f <- hmm_forward(rbind(c(0.25, 0.75), c(0.5, 0.25)), c(0.5, 0.5),
                   rbind(c(0.75, 0.25), c(0.5, 0.5)))
  expect_identical(f, rbind(c(0.25, 0.75), c(0.72, 0.28)))
  # Product before quotient: the second entry is one unit above 71/198.
  b <- hmm_backward(rbind(c(0.5, 0.5), c(0.75, 0.25)), rbind(c(0.9, 0.1), c(0.2, 0.8)))
  expect_identical(b$smoothed[1, ], c(0.6414141414141414, 0.3585858585858586))
  expect_identical(b$predicted[1, ], c(0, 0))
})

test_that("integers are converted, data frames accepted, inputs left alone", {
  counts <- matrix(c(1L, 2L, 4L, 3L, 1L, 4L), 3, 2)
  expect_identical(hmm_forward(counts, c(1L, 0L), diag(2L)),
                   hmm_forward(counts * 1.0, c(1, 0), diag(2)))
  m <- random_chain(10, 3, seed = 5)
  expect_identical(hmm_forward(as.data.frame(m$emis), m$init, m$pi),
                   hmm_forward(m$emis, m$init, m$pi))
  kept <- m
  hmm_smooth(m$emis, m$init, m$pi)
  expect_identical(m, kept)
})

test_that("the library is called through this package's own symbols", {
  expect_true(is.loaded("Forward", PACKAGE = "orvanet"))
  expect_true(is.loaded("Backward", PACKAGE = "orvanet"))
})
