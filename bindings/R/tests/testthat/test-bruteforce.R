# Posteriors of tiny chains against sums over every state path.
brute_force <- function(emis, init, pi) {
  n <- nrow(emis); k <- ncol(emis)
  paths <- function(len) as.matrix(expand.grid(rep(list(seq_len(k)), len)))
  joint <- function(p) {
    v <- init[p[1]] * emis[1, p[1]]
    for (t in seq_along(p)[-1]) v <- v * pi[p[t - 1], p[t]] * emis[t, p[t]]
    v
  }
  prior <- function(p) {
    v <- init[p[1]]
    for (t in seq_along(p)[-1]) v <- v * pi[p[t - 1], p[t]] * emis[t - 1, p[t - 1]]
    v
  }
  filtered <- predicted <- smoothed <- matrix(0, n, k)
  for (t in seq_len(n)) {
    ps <- paths(t)
    w <- apply(ps, 1, joint); q <- apply(ps, 1, prior)
    filtered[t, ] <- tapply(w, factor(ps[, t], levels = seq_len(k)), sum) / sum(w)
    predicted[t, ] <- tapply(q, factor(ps[, t], levels = seq_len(k)), sum) / sum(q)
  }
  ps <- paths(n)
  w <- apply(ps, 1, joint)
  for (t in seq_len(n))
    smoothed[t, ] <- tapply(w, factor(ps[, t], levels = seq_len(k)), sum) / sum(w)
  list(filtered = filtered, predicted = predicted, smoothed = smoothed, loglik = log(sum(w)))
}

test_that("posteriors of tiny chains match brute force", {
  chains <- list(
    list(emis = rbind(c(0.7, 0.2, 0.1), c(0.1, 0.6, 0.3), c(0.3, 0.3, 0.4), c(0.05, 0.15, 0.8)),
         init = c(0.6, 0.3, 0.1),
         pi = rbind(c(0.8, 0.15, 0.05), c(0.1, 0.7, 0.2), c(0.25, 0.25, 0.5))),
    list(emis = rbind(c(0.9, 0.1, 0.3), c(0.2, 0.8, 0.1), c(0, 0.5, 0.5), c(0.1, 0.1, 0.9)),
         init = c(1, 0, 0),
         pi = rbind(c(0.6, 0.4, 0), c(0, 0.5, 0.5), c(0, 0, 1))))
  for (m in chains) {
    expected <- brute_force(m$emis, m$init, m$pi)
    r <- hmm_smooth(m$emis, m$init, m$pi)
    expect_equal(r, expected, tolerance = 1e-12)
  }
})
