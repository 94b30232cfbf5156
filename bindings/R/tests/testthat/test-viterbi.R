# hmm_viterbi against the enumeration of every path, in the library's logs.

test_that("the path and its log-probability are those of the best enumerated path", {
  sizes <- list(c(1, 1), c(1, 3), c(2, 2), c(4, 3), c(5, 2), c(3, 4))
  for (nk in sizes) for (zeros in c(FALSE, TRUE)) {
    n <- nk[1]; k <- nk[2]
    m <- random_chain(n, k, seed = 10 * n + k, zeros = zeros && k > 1)
    log_emis <- matrix(orvanet:::.det_log(m$emis), n, k)
    log_init <- orvanet:::.det_log(m$init)
    log_pi <- matrix(orvanet:::.det_log(m$pi), k, k)
    paths <- all_paths(n, k)
    scores <- apply(paths, 1, path_log_prob, log_emis, log_init, log_pi)
    best <- which.max(scores)
    v <- hmm_viterbi(m$emis, m$init, m$pi)
    label <- sprintf("n = %d, K = %d, zeros = %s", n, k, zeros)
    expect_identical(v$path, as.integer(paths[best, ]), label = label)
    expect_identical(v$log_prob, scores[[best]], label = label)
  }
})

test_that("observations that no path can give stop as smoothing stops, at its position", {
  P <- rbind(c(0.9, 0.1), c(0.2, 0.8))
  cases <- list(
    # emis, init, pi
    list(matrix(0, 3, 2), c(0.5, 0.5), P),
    list(rbind(c(0.5, 0.5), c(0.2, 0.8), c(0, 0)), c(0.5, 0.5), P),
    list(rbind(c(0, 1), c(0.5, 0.5)), c(1, 0), P),
    list(rbind(c(1, 1), c(1, 0), c(0, 1)), c(1, 0), rbind(c(1, 0), c(0, 1))))
  for (case in cases) {
    smoothing <- tryCatch(hmm_smooth(case[[1]], case[[2]], case[[3]]), error = conditionMessage)
    expect_match(smoothing, "^emis: the normaliser at position [0-9]+ is zero")
    expect_error(hmm_viterbi(case[[1]], case[[2]], case[[3]]), smoothing, fixed = TRUE)
  }
})

test_that("ties go to the lowest state", {
  v <- hmm_viterbi(matrix(0.5, 2, 3), rep(1 / 3, 3), matrix(1 / 3, 3, 3))
  expect_identical(v$path, c(1L, 1L))
})
