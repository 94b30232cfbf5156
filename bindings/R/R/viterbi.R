# viterbi.R - hmm_viterbi: the most probable state path of a chain whose
# likelihoods, init and pi are known, through the models library's
# orvanet_viterbi (row-major arrays, as in smooth.R).

hmm_viterbi <- function(emis, init, pi) {
  m <- .check_model(emis, init, pi)
  n <- nrow(m$emis)
  k <- ncol(m$emis)
  r <- .C(C_orvr_viterbi, n, k, t(m$emis), m$init, t(m$pi), path = integer(n), log_prob = 0,
          status = 0L, where = 0L)
  if (r$status != 0L) .library_failure(r$status)  # NaN is refused by the checks
  path <- r$path + 1L
  names(path) <- rownames(m$emis)
  list(path = path, log_prob = r$log_prob)
}
