# Refusals and warnings of the smoothing and decoding functions: each
# names the argument, says what was found and what is expected.
E <- rbind(c(0.5, 0.5), c(0.2, 0.8), c(0.9, 0.1))
I <- c(0.5, 0.5)
P <- rbind(c(0.9, 0.1), c(0.2, 0.8))
with_entry <- function(x, i, v) { x[i] <- v; x }

refusals <- list(
  # list(emis, init, pi, pattern)
  list(c(0.5, 0.5), I, P, "emis: found a vector of length 2; expected a matrix"),
  list(E[1, ], I, P, "emis\\[i, , drop = FALSE\\] to keep it a 1 x K matrix"),
  list(array(1, c(2, 2, 2)), I, P, "emis: found an array of dimensions 2 x 2 x 2; expected a matrix"),
  list(t(E), I, P, "emis: found a 2 x 3 matrix, which looks transposed: init and pi have K = 2 states.*pass t\\(emis\\)"),
  list(E, matrix(I, 1), P, "init: found an array of dimensions 1 x 2; expected a vector of K = 2"),
  list(E, I, c(0.9, 0.1), "pi: found a vector of length 2; expected a 2 x 2 matrix"),
  list(E, c(0.2, 0.3, 0.5), P, "init: found 3 entries, which disagrees with emis, a 3 x 2 matrix with K = 2 states; expected 2"),
  list(E, I, diag(3), "pi: found a 3 x 3 matrix, which disagrees with emis.*expected 2 x 2"),
  list(E, I, matrix(0.5, 1, 2), "pi: found a 1 x 2 matrix"),
  list(matrix(0, 0, 2), I, P, "emis: found 0 rows; expected n >= 1 positions"),
  list(matrix(0, 3, 0), numeric(0), matrix(0, 0, 0), "emis: found 0 columns; expected K >= 1 states"),
  list(matrix("a", 2, 2), I, P, "emis: found type character"),
  list(E > 0.3, I, P, "emis: found type logical"),
  list(E, I, P + 0i, "pi: found type complex"),
  list(E, as.list(I), P, "init: found type list"),
  list(with_entry(E, 2, NA), I, P, "emis\\[2, 1\\]: found NA"),
  list(with_entry(E, 4, NaN), I, P, "emis\\[1, 2\\]: found NaN"),
  list(with_entry(E, 6, Inf), I, P, "emis\\[3, 2\\]: found an infinite value \\(Inf\\)"),
  list(with_entry(E, 1, -0.25), I, P, "emis\\[1, 1\\]: found a negative value \\(-0.25\\)"),
  list(E, c(NaN, 1), P, "init\\[1\\]: found NaN"),
  list(E, c(1.5, -0.5), P, "init\\[2\\]: found a negative value"),
  list(E, I, with_entry(P, 3, Inf), "pi\\[1, 2\\]: found an infinite value"),
  list(E, I, with_entry(P, 2, -0.1), "pi\\[2, 1\\]: found a negative value"))

test_that("hmm_forward, hmm_smooth and hmm_viterbi refuse bad arguments, naming them", {
  calls <- list(forward = function(e, i, p) hmm_forward(e, i, p),
                plain = function(e, i, p) hmm_smooth(e, i, p, method = "plain"),
                smooth = hmm_smooth, viterbi = hmm_viterbi)
  for (case in refusals) for (fn in names(calls)) {
    expect_error(suppressWarnings(calls[[fn]](case[[1]], case[[2]], case[[3]])), case[[4]],
                 label = paste(fn, case[[4]]))
  }
  expect_error(hmm_smooth(E, I, P, method = "quick"),
               "method: found \"quick\"; expected \"fast\" or \"plain\"")
})

test_that("hmm_backward refuses bad arguments, naming them", {
  for (method in c("fast", "plain")) {
    expect_error(hmm_backward(c(0.5, 0.5), P, method), "filtered: found a vector of length 2")
    expect_error(hmm_backward(t(E), P, method),
                 "filtered: found a 2 x 3 matrix, which looks transposed: pi has K = 2 states")
    expect_error(hmm_backward(with_entry(E, 3, NaN), P, method), "filtered\\[3, 1\\]: found NaN")
    expect_error(hmm_backward(E, diag(4), method), "pi: found a 4 x 4 matrix, which disagrees with filtered")
    # State 2 cannot be reached from state 1, yet it holds probability at row 2.
    expect_error(hmm_backward(rbind(c(1, 0), c(0.5, 0.5)), diag(2), method),
                 "filtered: the smoothed probabilities at position 1 are not finite")
  }
})

test_that("a zero normaliser stops with its position, the same on both paths", {
  cases <- list(
    # emis, init, pi, position, what to check
    list(rbind(c(0, 1), c(0.5, 0.5)), c(1, 0), P, 1, "and init"),
    list(rbind(c(0.5, 0.5), c(0.2, 0.8), c(0, 0), c(0.3, 0.3)), I, P, 3, "and pi"),
    list(rbind(c(0, 1), c(1, 0)), c(0, 1), rbind(c(0.5, 0.5), c(0, 1)), 2, "and pi"))
  for (case in cases) {
    messages <- list()
    for (method in c("fast", "plain")) for (fn in list(hmm_forward, hmm_smooth)) {
      e <- tryCatch(fn(case[[1]], case[[2]], case[[3]], method), error = conditionMessage)
      expect_match(e, sprintf(paste0("^emis: the normaliser at position %d is zero: every state ",
                                     "that can be reached at position %d has zero likelihood ",
                                     "there.*Check row %d of emis, %s"),
                              case[[4]], case[[4]], case[[4]], case[[5]]))
      messages[[length(messages) + 1L]] <- e
    }
    expect_length(unique(messages), 1L)
  }
  for (method in c("fast", "plain"))
    expect_error(suppressWarnings(hmm_forward(rbind(c(0.5, 0.5), c(1e308, 1e308)), I,
                                              matrix(2, 2, 2), method)),
                 "emis: the normaliser at position 2 is not finite")
})

test_that("n * K of 2^31 or more is refused before .C is reached", {
  # The matrix itself would take 16 GiB, so the size check is called alone.
  expect_error(orvanet:::.check_size(2^16, 2^15, "emis"),
               "emis: found n \\* K = 2,147,483,648 entries; expected fewer than 2\\^31")
  expect_silent(orvanet:::.check_size(2^16, 2^15 - 1, "emis"))
})

test_that("distributions that do not sum to 1 warn; within the tolerance they do not", {
  expect_warning(hmm_smooth(E, c(0.5, 0.6), P), "init: sums to 1.1; expected 1 within 1e-08")
  expect_warning(hmm_forward(E, I, rbind(c(0.9, 0.1), c(0.2, 0.5))),
                 "pi: row 2 sums to 0.7 \\(1 of 2 rows are off\\)")
  expect_warning(hmm_backward(E, rbind(c(0.9, 0.1), c(0.2, 0.5))), "pi: row 2 sums to 0.7")
  expect_warning(hmm_viterbi(E, c(0.5, 0.6), P), "init: sums to 1.1")
  expect_silent(hmm_smooth(E, c(0.5, 0.5 + 5e-9), rbind(c(0.9, 0.1 - 5e-9), c(0.2, 0.8))))
  # 1e-8, or 2 K eps of the type when that is larger (float32: eps = 2^-23).
  expect_identical(orvanet:::.sum_tolerance(2), 1e-8)
  expect_identical(orvanet:::.sum_tolerance(1e8), 2 * 1e8 * .Machine$double.eps)
  expect_identical(orvanet:::.sum_tolerance(2, eps = 2^-23), 4 * 2^-23)
})
