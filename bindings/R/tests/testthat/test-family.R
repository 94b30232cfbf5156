# A family of one's own (hmm_family): a Poisson family written with dpois
# reaches the built-in Poisson fit from the same start; its methods against
# a plain R forward-backward; an error in any of its functions becomes an R
# error with its message, after the library has returned; bad shapes and
# values from loglik are named.

user_poisson <- function(start = NULL, fail = NULL) {
  calls <- new.env()
  calls$n <- 0L
  maybe <- function(name) {
    if (identical(fail$name, name)) {
      calls$n <- calls$n + 1L
      if (calls$n > fail$after) stop("broken ", name)
    }
  }
  hmm_family(
    "user poisson",
    loglik = function(x, rates) {
      maybe("loglik")
      outer(x, rates, function(v, r) dpois(v, r, log = TRUE))
    },
    mstep = function(x, w, rates) {
      maybe("mstep")
      colSums(w * x) / colSums(w)
    },
    init = function(x, k) {
      maybe("init")
      if (!is.null(start)) start else sort(runif(k, min(x), max(x) + 1))
    },
    sample = function(rates, states) rpois(length(states), rates[states]),
    order = function(rates) rates,
    relabel = function(rates, order) {
      maybe("relabel")
      rates[order]
    })
}

counts <- function(n = 500, seed = 4) {
  set.seed(seed)
  state <- 1L
  x <- numeric(n)
  for (t in seq_len(n)) {
    if (runif(1) < 0.08) state <- 3L - state
    x[t] <- rpois(1, c(2, 10)[state])
  }
  x
}

builtin_start <- function(x, k, seed) {
  shape <- orvanet:::.c_shape("poisson", k, 1L)
  observed <- x[!is.na(x)]
  orvanet:::.init_model(shape, as.double(observed), length(observed), seed, 0L)$params
}

plain_forward_backward <- function(logp, init, pi) {
  n <- nrow(logp)
  top <- apply(logp, 1, max)
  e <- exp(logp - top)
  alpha <- matrix(0, n, ncol(logp))
  scale <- numeric(n)
  a <- init * e[1, ]
  for (t in seq_len(n)) {
    if (t > 1) a <- as.vector(alpha[t - 1, ] %*% pi) * e[t, ]
    scale[t] <- sum(a)
    alpha[t, ] <- a / scale[t]
  }
  beta <- matrix(1, n, ncol(logp))
  for (t in rev(seq_len(n - 1))) beta[t, ] <- as.vector(pi %*% (e[t + 1, ] * beta[t + 1, ])) / scale[t + 1]
  list(loglik = sum(log(scale) + top), posterior = alpha * beta)
}

test_that("a user Poisson with dpois reaches the built-in fit from the same start", {
  cases <- list(list(k = 2L, lengths = NULL, gaps = FALSE),
                list(k = 3L, lengths = c(200L, 1L, 299L), gaps = FALSE),
                list(k = 2L, lengths = NULL, gaps = TRUE))
  for (case in cases) {
    x <- counts()
    if (case$gaps) x[c(5, 6, 100, 333)] <- NA
    built <- hmm_fit(x, case$k, family = "poisson", lengths = case$lengths, seed = 3,
                     n_iter = 300, tol = 1e-10)
    user <- hmm_fit(x, case$k, family = user_poisson(builtin_start(x, case$k, 3)),
                    lengths = case$lengths, seed = 3, n_iter = 300, tol = 1e-10)
    expect_equal(user$loglik, built$loglik, tolerance = 1e-8)
    expect_equal(user$params, built$rates, tolerance = 1e-6)
    expect_equal(user$pi, built$pi, tolerance = 1e-6)
    expect_equal(user$n_missing, sum(is.na(x)))
    expect_equal(as.numeric(logLik(user)), user$loglik, tolerance = 1e-12)
  }
})

test_that("logLik, predict and simulate agree with plain R", {
  x <- counts(300)
  x[c(10, 11)] <- NA
  set.seed(1)
  fit <- hmm_fit(x, 2, family = user_poisson(), n_init = 2)
  expect_true(fit$params[1] <= fit$params[2])  # the ordering hook ran
  logp <- matrix(0, length(x), 2)
  logp[!is.na(x), ] <- outer(x[!is.na(x)], fit$params, function(v, r) dpois(v, r, log = TRUE))
  ref <- plain_forward_backward(logp, fit$init, fit$pi)
  expect_equal(as.numeric(logLik(fit)), ref$loglik, tolerance = 1e-12)
  expect_equal(predict(fit, type = "posterior"), ref$posterior, tolerance = 1e-10)
  path <- predict(fit)
  expect_true(all(path %in% 1:2) && length(path) == length(x))
  # Viterbi against a plain log-space recursion.
  delta <- log(fit$init) + logp[1, ]
  back <- matrix(0L, length(x), 2)
  for (t in 2:length(x)) {
    s <- delta + log(fit$pi)
    back[t, ] <- apply(s, 2, which.max)
    delta <- apply(s, 2, max) + logp[t, ]
  }
  want <- integer(length(x))
  want[length(x)] <- which.max(delta)
  for (t in rev(seq_len(length(x) - 1))) want[t] <- back[t + 1, want[t + 1]]
  expect_equal(as.vector(path), want)
  sim <- simulate(fit, n = 200, seed = 5)
  expect_length(sim$x, 200)
  expect_identical(simulate(fit, n = 200, seed = 5), sim)
})

test_that("an error in a family function is an R error with its message", {
  x <- counts(200)
  for (name in c("init", "loglik", "mstep")) {
    for (after in c(0L, 2L)) {
      expect_error(hmm_fit(x, 2, family = user_poisson(fail = list(name = name, after = after)),
                           n_init = 3, seed = 1),
                   paste0("the family's ", name, " failed: broken ", name))
    }
  }
  backwards <- user_poisson(fail = list(name = "relabel", after = 0L))
  backwards$order <- function(rates) -seq_along(rates)  # always a relabelling
  expect_error(hmm_fit(x, 2, family = backwards, seed = 1),
               "the family's relabel failed: broken relabel")
})

test_that("bad loglik results and bad families are named", {
  x <- counts(100)
  wrong <- hmm_family("wrong", loglik = function(x, p) matrix(0, length(x), 3),
                      mstep = function(x, w, p) p, init = function(x, k) 1)
  expect_error(hmm_fit(x, 2, family = wrong, seed = 1),
               "loglik: returned an array of dimensions 100 x 3; expected an 100 x 2")
  nan <- hmm_family("nan", loglik = function(x, p) cbind(rep(NaN, length(x)), 0),
                    mstep = function(x, w, p) p, init = function(x, k) 1)
  expect_error(hmm_fit(x, 2, family = nan, seed = 1), "NaN, NA or \\+Inf for observed row 1")
  expect_error(hmm_family("f", loglik = 1, mstep = identity, init = identity),
               "loglik: found numeric; expected a function")
  expect_error(hmm_family("f", identity, identity, identity, order = identity),
               "relabel: NULL with order given")
  y <- x
  y[20:41] <- NA
  expect_error(hmm_fit(y, 2, family = user_poisson(), lengths = c(19, 22, 59)),
               "sequence 2 \\(x\\[20:41\\]\\): every observation is missing")
  no_sample <- hmm_family("p", loglik = user_poisson()$loglik, mstep = user_poisson()$mstep,
                          init = user_poisson()$init)
  fit <- hmm_fit(x, 2, family = no_sample, seed = 1)
  expect_error(simulate(fit), "has no sample function")
})

test_that("setTimeLimit stops a long fit of a user family with R's error", {
  # Counts of one rate, fitted with two states: the fit creeps on for long.
  set.seed(1)
  x <- rpois(20000, 3)
  long <- function() hmm_fit(x, 2, family = user_poisson(c(1, 5)), n_iter = 1e6, tol = 0)
  limited <- function(seconds, expr) {
    on.exit(setTimeLimit())
    setTimeLimit(elapsed = seconds, transient = TRUE)
    expr
  }
  expect_error(limited(0.3, long()), "reached elapsed time limit")
  # The session goes on as before.
  set.seed(2)
  a <- hmm_fit(x, 2, family = user_poisson(), seed = 1)
  set.seed(2)
  b <- hmm_fit(x, 2, family = user_poisson(), seed = 1)
  expect_identical(a$loglik, b$loglik)
})
